#include "driver.hpp"

#include "platform.hpp"

#include <distance_matrix/distance_matrix.hpp>

#include <algorithm>
#include <array>
#include <cfenv>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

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
    // Piece by piece into the stream's buffer, with no memory of its own: a
    // message may be the one that there is no memory left. A failed console
    // write changes nothing in the run.
    while (!text.empty()) {
        const std::size_t line_end = std::min(text.find('\n'), text.size());
        (void)std::fwrite(text.data(), 1, line_end, stdout);
        if (line_end == text.size()) {
            break;
        }
        (void)std::fwrite("\r\n", 1, 2, stdout);
        text.remove_prefix(line_end + 1);
    }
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

// Ends the run with the allocation failure's message, naming the array and
// showing n. Composed in place: there is no memory to spare.
[[noreturn]] void fail_on_allocation(std::string_view array_name, std::int32_t n)
{
    constexpr std::string_view opening = "\n >>> Memoria insuficiente para ";
    // The opening, a name of two letters, '[', at most 11 characters of n
    // ("-2147483648") and "].".
    std::array<char, opening.size() + 2 + 1 + 11 + 2> message{};
    char* end = std::copy(opening.begin(), opening.end(), message.data());
    end = std::copy(array_name.begin(), array_name.end(), end);
    *end++ = '[';
    end = std::to_chars(end, message.data() + message.size(), n).ptr;
    *end++ = ']';
    *end++ = '.';
    fail(std::string_view(message.data(), static_cast<std::size_t>(end - message.data())));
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
        fail_on_allocation("cx", n);
    case status::no_memory_for_y:
        fail_on_allocation("cy", n);
    case status::cannot_open_matrix:
        fail_with_pause("\nArquivo da matriz 'pmedian.dat' nao pode ser aberto.\n");
    case status::cannot_write_matrix:
        fail_with_pause("\nArquivo da matriz 'pmedian.dat' nao pode ser gravado.\n");
    case status::not_a_number:
        // The square root's domain failure: the pair has no line.
        fail("\nSqrt of nonpositive number\n");
    case status::no_memory:
        // The writer's blocks of lines (4.2 to 10.5 MB of address space, by
        // n) could not be allocated; the matrix file holds its header.
        fail("\nMemoria insuficiente para gravar a matriz 'pmedian.dat'.\n");
    case status::ok:
    case status::pair_out_of_range:
    case status::null_argument:
    case status::row_out_of_range:
    case status::bad_argument:
    case status::capacity_too_small:
    case status::overlapping_outputs:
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
