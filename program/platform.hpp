// The operating-system side of the console: the only calls whose form differs
// between Windows and POSIX systems. Each has a Windows branch, a POSIX branch
// and, for any other system, a branch that uses the C library alone.
#pragma once

// Makes the standard streams behave the same on every system, before the
// first byte is written or read.
//   POSIX: each of the descriptors 0, 1 and 2 that the caller left closed gets
//     the null device, so that no file the program opens takes its place and
//     the console text never lands in a file; SIGPIPE is ignored, so that a
//     console that is a broken pipe does not end the run (the failed writes
//     change nothing), and so is SIGXFSZ, so that a write past the file-size
//     limit fails like a write to a full disk instead of ending the run.
//   Windows: standard input and output in binary mode. In the C runtime's
//     default text mode every LF written would gain a CR before it (CR LF
//     would become CR CR LF) and reading would drop CRs; the program writes
//     its own CR LF line ends.
void prepare_standard_streams();

// Whether standard output is a terminal: a character device (on Windows a
// console, or the NUL device).
bool standard_output_is_terminal();
