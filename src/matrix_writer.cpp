#include "matrix_writer.hpp"

#include "distance_lines.hpp"
#include "driver.hpp"
#include "newton_sqrt.hpp"
#include "number_text.hpp"

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <thread>

namespace {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "the distances assume IEEE single and double precision");

constexpr const char* matrix_file_name = "pmedian.dat";
constexpr const char* cannot_open_message =
    "\nArquivo da matriz 'pmedian.dat' nao pode ser aberto.\n";
constexpr const char* cannot_write_message =
    "\nArquivo da matriz 'pmedian.dat' nao pode ser gravado.\n";

// The matrix file reaches the system in blocks of this size, not line by line.
// Static: the stream still uses it when the run ends inside newton_sqrt and
// the exit flushes the open file.
constexpr std::size_t stream_buffer_size = 256 * 1024;
[[maybe_unused]] char stream_buffer[stream_buffer_size];

// The one rounding to single before the square root: nearest, ties to even
// (the environment set at start-up), gradual underflow, +inf beyond the range.
float to_single(double value)
{
    return static_cast<float>(value);
}

// Stops writing at the first failure: the stream is closed without looking
// at the outcome, and the run ends. glibc drops a block whose write failed,
// so the close issues no further write; a C library that retried would only
// meet the same failure again.
[[noreturn]] void fail_writing(std::FILE* file)
{
    (void)std::fclose(file);
    fail_with_pause(cannot_write_message);
}

void write_or_fail(std::FILE* file, const char* bytes, std::size_t length)
{
    if (std::fwrite(bytes, 1, length, file) != length) {
        fail_writing(file);
    }
}

// "n p" and CR LF, plain signed decimals (to_chars is locale-free).
void write_header(std::FILE* file, std::int32_t n, std::int32_t p)
{
    // Each integer takes at most 11 characters ("-2147483648").
    char line[32];
    char* end = std::to_chars(line, line + 11, n).ptr;
    *end++ = ' ';
    end = std::to_chars(end, end + 11, p).ptr;
    *end++ = '\r';
    *end++ = '\n';
    write_or_fail(file, line, static_cast<std::size_t>(end - line));
}

// The definition of the distance lines: one pair at a time, in row order.
// The fast build writes the same bytes in blocks; tests hold the two together.
[[maybe_unused]] void write_lines_one_by_one(std::FILE* file, std::int32_t n, const float* cx,
                                             const float* cy)
{
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        for (std::int32_t j = i + 1; j < n; ++j) {
            // The distance comes first: if newton_sqrt ends the run here, no
            // byte of this pair is in the stream.
            const float distance = pair_distance(cx[i], cy[i], cx[j], cy[j]);
            char line[distance_text_max_length + 2];
            std::size_t length = format_distance_text(distance, line);
            line[length++] = '\r';
            line[length++] = '\n';
            write_or_fail(file, line, length);
        }
    }
}

} // namespace

float squared_distance(float xi, float yi, float xj, float yj)
{
    const double dx = static_cast<double>(xi) - static_cast<double>(xj);
    const double dy = static_cast<double>(yi) - static_cast<double>(yj);
    const double square_x = dx * dx;
    const double square_y = dy * dy;
    const double sum = square_x + square_y;
    return to_single(sum);
}

float pair_distance(float xi, float yi, float xj, float yj)
{
    return newton_sqrt(squared_distance(xi, yi, xj, yj));
}

void write_distance_matrix(std::int32_t n, std::int32_t p, const float* cx, const float* cy)
{
    // Binary mode with explicit CR LF: the same bytes on every platform. "wb"
    // creates or truncates like "w", so no old byte survives.
    std::FILE* file = std::fopen(matrix_file_name, "wb");
    if (file == nullptr) {
        fail_with_pause(cannot_open_message);
    }
#if PMEDIAN_FAST_PATHS
    // The block path hands the file whole blocks of lines; a stream buffer
    // would only copy them once more.
    const int buffering = std::setvbuf(file, nullptr, _IONBF, 0);
#else
    const int buffering = std::setvbuf(file, stream_buffer, _IOFBF, stream_buffer_size);
#endif
    if (buffering != 0) {
        fail_writing(file);
    }

    write_header(file, n, p);
#if PMEDIAN_FAST_PATHS
    // n >= 0 here: the reader ends the run for a negative count.
    // A second core formats every other block while this thread writes.
    const unsigned formatting_threads = std::thread::hardware_concurrency() >= 2 ? 2 : 1;
    write_distance_lines(file, static_cast<std::size_t>(n), cx, cy, best_simd_level(),
                         formatting_threads, fail_writing);
#else
    write_lines_one_by_one(file, n, cx, cy);
#endif

    if (std::fclose(file) != 0) {
        fail_with_pause(cannot_write_message);
    }
}
