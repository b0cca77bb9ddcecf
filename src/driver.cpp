#include "driver.hpp"

#include "matrix_writer.hpp"
#include "platform.hpp"
#include "point_file_reader.hpp"

#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Terminal output is unbuffered so each text is visible when console_write
// returns (the allocation messages end without a line end, so line buffering
// would not do); files and pipes get full buffering.
void configure_standard_output()
{
    static bool configured = false;
    if (configured) {
        return;
    }
    configured = true;
    if (standard_output_is_terminal()) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    }
}

} // namespace

void init_standard_streams()
{
    prepare_standard_streams();
    configure_standard_output();
}

void init_floating_point()
{
    // x86-64 computes in SSE registers with 53-bit doubles; there is no x87
    // precision control to set. Round to nearest even, and mask every
    // exception (the default, restated so no inherited state can differ).
    std::fesetround(FE_TONEAREST);
#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__i386__))
    fedisableexcept(FE_ALL_EXCEPT);
#endif
}

void console_write(std::string_view text)
{
    configure_standard_output();
    std::string expanded;
    expanded.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n') {
            expanded += "\r\n";
        } else {
            expanded += c;
        }
    }
    // A failed console write changes nothing in the run.
    (void)std::fwrite(expanded.data(), 1, expanded.size(), stdout);
}

void end_process()
{
    // std::exit flushes and closes every stdio stream still open.
    std::exit(1);
}

void fail(std::string_view message)
{
    console_write(message);
    end_process();
}

void fail_with_pause(std::string_view message)
{
    console_write(message);
    std::fflush(stdout);
    (void)std::getchar();
    // The read may have buffered more than the one character. Seeking to the
    // stream's own position gives the rest back to a file or other seekable
    // input, so that whoever reads it next starts right after the character.
    // The GNU C library does so at exit anyway; others (Windows) do not. A
    // pipe or a terminal cannot seek, and the call fails without effect.
    (void)std::fseek(stdin, 0, SEEK_CUR);
    end_process();
}

void build_distance_matrix()
{
    std::int32_t n = 0;
    std::int32_t p = 0;
    // The arrays live until the process ends; static so that they stay
    // reachable (and leak checkers stay quiet) after this returns.
    static float* cx = nullptr;
    static float* cy = nullptr;
    read_point_file(n, p, cx, cy);
    write_distance_matrix(n, p, cx, cy);
}
