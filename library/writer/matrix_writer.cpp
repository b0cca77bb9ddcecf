#include "writer/matrix_writer.hpp"

#include "pairs/pair_distance.hpp"
#include "pairs/pair_walk.hpp"
#include "square_root/newton_sqrt.hpp"
#include "text/line_text.hpp"
#include "text/number_text.hpp"
#include "threads/thread_budget.hpp"
#include "writer/line_pipeline.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>

namespace distance_matrix::detail {

namespace {

// The plain build's stream buffer: the matrix file reaches the system in
// blocks of this size, not line by line.
[[maybe_unused]] constexpr std::size_t stream_buffer_size = std::size_t{256} * 1024;

// Stops writing at the first failure: the stream is closed without looking
// at the outcome. glibc drops a block whose write failed, so the close issues
// no further write; a C library that retried would only meet the same failure
// again.
outcome stop_writing(std::FILE* file, outcome status)
{
    (void)std::fclose(file);
    return status;
}

bool write_bytes(std::FILE* file, const char* bytes, std::size_t length)
{
    return std::fwrite(bytes, 1, length, file) == length;
}

// "n p" and CR LF (line_text.hpp).
bool write_header(std::FILE* file, std::int32_t n, std::int32_t p)
{
    char line[header_line_max_length];
    return write_bytes(file, line, format_header_line(n, p, line));
}

// The definition of the distance lines: one pair at a time, in row order,
// each by the defining routines rather than the batched step, so that the
// fast build is held against an independent computation.
[[maybe_unused]] outcome write_lines_one_by_one(std::FILE* file, const point_view& points)
{
    const float* const cx = points.x;
    const float* const cy = points.y;
    outcome outcome = outcome::ok;
    pair_position position;
    walk_pair_runs(position, pairs_of(points.count), points.count, 1,
                   [&](std::size_t i, std::size_t j, std::size_t /*run of one*/) {
                       // The squared distance is looked at first: for a NaN no
                       // byte of this pair goes into the stream.
                       const float sum = squared_distance(cx[i], cy[i], cx[j], cy[j]);
                       if (std::isnan(sum)) {
                           outcome = outcome::not_a_number;
                           return std::size_t{0};
                       }
                       char line[distance_line_max_length];
                       std::size_t length = format_distance_text(newton_sqrt(sum), line);
                       line[length++] = '\r';
                       line[length++] = '\n';
                       if (!write_bytes(file, line, length)) {
                           outcome = outcome::cannot_write_matrix;
                           return std::size_t{0};
                       }
                       return std::size_t{1};
                   });
    return outcome;
}

} // namespace

outcome write_distance_matrix(const char* path, std::int32_t p, const point_view& points)
{
    // Binary mode with explicit CR LF: the same bytes on every platform. "wb"
    // creates or truncates like "w", so no old byte survives.
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return outcome::cannot_open_matrix;
    }
#if PMEDIAN_FAST_PATHS
    // The block path hands the file whole blocks of lines; a stream buffer
    // would only copy them once more.
    const int buffering = std::setvbuf(file, nullptr, _IONBF, 0);
#else
    // Without memory for the buffer stdio chooses one of its own.
    const std::unique_ptr<char[]> stream_buffer(new (std::nothrow) char[stream_buffer_size]);
    const int buffering = std::setvbuf(file, stream_buffer.get(), _IOFBF, stream_buffer_size);
#endif
    // The count came from a 32-bit n, to which it converts back.
    const auto n = static_cast<std::int32_t>(points.count);
    if (buffering != 0 || !write_header(file, n, p)) {
        return stop_writing(file, outcome::cannot_write_matrix);
    }
#if PMEDIAN_FAST_PATHS
    // Above 2^18 lines (n = 724) a second thread formats blocks and writes
    // them in turn with this one, if the caller's budget allows two. The
    // budget is asked only then: finding the processors the process may run
    // on reads a few of the system's files, about 0.1 ms, a fifth of the
    // program's start-up.
    const std::size_t pairs = pairs_of(points.count);
    const unsigned formatting_threads =
        formatting_threads_for(pairs, pairs > single_thread_pairs_max ? thread_budget() : 1);
    const outcome lines = write_distance_lines(file, points, best_simd_level(), formatting_threads);
#else
    const outcome lines = write_lines_one_by_one(file, points);
#endif
    if (lines != outcome::ok) {
        // The close hands every complete line before the failure to the file.
        return stop_writing(file, lines);
    }
    if (std::fclose(file) != 0) {
        return outcome::cannot_write_matrix;
    }
    return outcome::ok;
}

} // namespace distance_matrix::detail
