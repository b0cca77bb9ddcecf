#include "driver.hpp"

#include "platform.hpp"

#include <distance_matrix/distance_matrix.hpp>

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

namespace {

constexpr const char* point_file_name = "pmedian.txt";
constexpr const char* matrix_file_name = "pmedian.dat";

// The allocation failure's message, naming the array and showing n.
std::string allocation_message(std::string_view array_name, std::int32_t n)
{
    std::string message = "\n >>> Memoria insuficiente para ";
    message += array_name;
    message += '[';
    message += std::to_string(n);
    message += "].";
    return message;
}

// Ends the run with the message of a failure of the library: the failures to
// get at either file pause, the others do not. n is the point count read.
[[noreturn]] void fail_on(distance_matrix::status failure, std::int32_t n)
{
    using distance_matrix::status;
    switch (failure) {
    case status::cannot_open_points:
        fail_with_pause("\nArquivo de dados 'pmedian.txt' nao pode ser aberto.\n");
    case status::cannot_read_points:
        fail_with_pause("\nArquivo de dados 'pmedian.txt' nao pode ser lido.\n");
    case status::bad_header:
        fail("\nArquivo de dados 'pmedian.txt' nao tem cabecalho valido.\n");
    case status::negative_count:
    case status::no_memory_for_x:
        fail(allocation_message("cx", n));
    case status::no_memory_for_y:
        fail(allocation_message("cy", n));
    case status::cannot_open_matrix:
        fail_with_pause("\nArquivo da matriz 'pmedian.dat' nao pode ser aberto.\n");
    case status::cannot_write_matrix:
        fail_with_pause("\nArquivo da matriz 'pmedian.dat' nao pode ser gravado.\n");
    case status::not_a_number:
        // The square root's domain failure: the pair has no line.
        fail("\nSqrt of nonpositive number\n");
    case status::no_memory:
        // The writer's blocks (0.1 to 7.3 MB, by n) could not be allocated:
        // the run ends as an allocation failure that nothing catches would
        // end it.
    case status::ok:
    case status::pair_out_of_range:
    case status::null_argument:
    case status::row_out_of_range:
    case status::bad_argument:
    case status::capacity_too_small:
    case status::cannot_read_matrix:
    case status::bad_matrix_file:
    case status::bad_point_text:
    case status::bad_tsplib:
        // Not failures of reading or writing the files: never reported here.
        break;
    }
    std::abort();
}

} // namespace

void build_distance_matrix()
{
    // The points live until the process ends; static so that they stay
    // reachable (and leak checkers stay quiet) when a failure ends the run.
    static distance_matrix::point_set points;
    const distance_matrix::status read = points.read_file(point_file_name);
    if (read != distance_matrix::status::ok) {
        fail_on(read, points.n());
    }
    const distance_matrix::status written = points.write_matrix_file(matrix_file_name);
    if (written != distance_matrix::status::ok) {
        fail_on(written, points.n());
    }
}
