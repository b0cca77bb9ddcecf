// Program driver: the frame of every run, and the two ways a run ends early.
//
// A run sets up the floating-point environment, writes the title, reads the
// point file, writes the matrix file and ends with exit status 1, whether it
// succeeded or not. The units below the driver report every failure as a
// value; the driver alone turns it into a message and ends the run through
// fail() or fail_with_pause(), neither of which returns.
#pragma once

#include <string_view>

// Prepares the standard streams the same way on every system (platform.hpp:
// on POSIX closed descriptors get the null device and SIGPIPE is ignored, on
// Windows the console is in binary mode) and sets the console's buffering.
// Called first in main.
void init_standard_streams();

// Rounding to nearest with ties to even and every floating-point exception
// masked, so that no operation traps: division by zero and overflow give
// infinities, invalid operations the default not-a-number.
void init_floating_point();

// Writes text to standard output with every '\n' expanded to CR LF. When
// standard output is a terminal the text is on the screen when this returns;
// to a file or pipe it is fully buffered and complete at the end of the process.
void console_write(std::string_view text);

// Writes the message (already formatted, written unchanged) and ends the
// process with exit status 1 after flushing every open output stream.
[[noreturn]] void fail(std::string_view message);

// As fail(), but between the message and the end takes one character from
// standard input and discards it; returns at once at end of input or on error.
[[noreturn]] void fail_with_pause(std::string_view message);

// Ends the process with exit status 1 after flushing every open output stream.
[[noreturn]] void end_process();

// The whole job: reads "pmedian.txt", then writes "pmedian.dat" in the working
// directory; a failure of either ends the run with its message.
void build_distance_matrix();

// The console title, written first in every run.
inline constexpr std::string_view program_title = "Determinacao de Matriz de Distancias\n";
