#include "platform.hpp"

#if defined(_WIN32)
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#elif defined(__unix__) || defined(__APPLE__)
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(_WIN32)

void prepare_standard_streams()
{
    // Binary mode changes only the translation: a console still delivers its
    // input a line at a time, after Enter, and the pause reads it unchanged.
    // A failure leaves text mode, which changes only the bytes of the line
    // ends; nothing else in the run depends on it.
    (void)_setmode(_fileno(stdin), _O_BINARY);
    (void)_setmode(_fileno(stdout), _O_BINARY);
}

bool standard_output_is_terminal()
{
    return _isatty(_fileno(stdout)) != 0;
}

#elif defined(__unix__) || defined(__APPLE__)

void prepare_standard_streams()
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            // Descriptors are handed out lowest first, so this one is taken;
            // the null device reads as an empty input and swallows output, as
            // the closed descriptor would have.
            (void)open("/dev/null", O_RDWR);
        }
    }
    // Writes to the matrix file then fail with an error that the writer
    // reports, not with a signal that kills the process: to a broken pipe
    // (EPIPE), and past the file-size limit (EFBIG, where the system has
    // that limit and its signal).
    (void)std::signal(SIGPIPE, SIG_IGN);
#if defined(SIGXFSZ)
    (void)std::signal(SIGXFSZ, SIG_IGN);
#endif
}

bool standard_output_is_terminal()
{
    return isatty(STDOUT_FILENO) != 0;
}

#else

// The C library alone can neither change the mode of an open stream nor tell
// a terminal from a file: streams stay as they are, and output is taken to
// be a file, fully buffered and complete at the end of the process.
void prepare_standard_streams() {}

bool standard_output_is_terminal()
{
    return false;
}

#endif
