#include "points/point_file_reader.hpp"

#include "points/number_forms.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

namespace distance_matrix::detail {

namespace {

// The UTF-8 byte-order mark, which editors on Windows often put first in a
// text file.
constexpr std::array<unsigned char, 3> byte_order_mark = {0xEF, 0xBB, 0xBF};

// Takes a byte-order mark that stands first in the data. False when the data
// begin with only part of one: those bytes begin no number, so the header is
// not valid, as it would not be without this step.
bool skip_byte_order_mark(byte_source& source)
{
    for (const unsigned char expected : byte_order_mark) {
        if (source.peek() != expected) {
            // Nothing taken yet means no mark at all.
            return expected == byte_order_mark.front();
        }
        source.advance();
    }
    return true;
}

} // namespace

bool read_point_header(byte_source& source, std::int32_t& n, std::int32_t& p)
{
    if (!skip_byte_order_mark(source)) {
        return false;
    }
    if (read_integer(source, n) != read_outcome::stored) {
        return false;
    }
    skip_white_space(source);
    return read_integer(source, p) == read_outcome::stored;
}

// Once a read is stuck, every later read would stop at the same byte (or at
// the end of the data) without taking anything, so the remaining passes
// would change nothing and are skipped.
void read_point_pairs(byte_source& source, std::span<float> cx, std::span<float> cy)
{
    for (std::size_t i = 0; i < cx.size(); ++i) {
        const read_outcome first = read_real(source, cx[i]);
        if (first == read_outcome::stuck) {
            return;
        }
        if (first != read_outcome::stored) {
            continue;
        }
        skip_white_space(source);
        if (read_real(source, cy[i]) == read_outcome::stuck) {
            return;
        }
    }
}

namespace {

// The point file in chunks of a fixed buffer, so memory does not grow with
// the file. A short fread means end of file or a failed read; after a failed
// read the data end there and read_failed tells the reader to report it.
// 16 KiB: on the virtual machines measured the first touch of each fresh
// 4 KiB page of the buffer costs about 14 us, a read call about 1.5 us, so a
// small buffer filled again is cheaper than a large one filled once (reading
// 3000 points took 0.45 ms with 16 KiB against 0.77 ms with 64 KiB). Left
// uninitialised: only the bytes a read has filled are handed on.
struct file_chunks {
    std::FILE* file = nullptr;
    bool read_failed = false;
    std::array<unsigned char, std::size_t{16} * 1024> buffer;
};

void refill_from_file(byte_source& source, void* context)
{
    auto& chunks = *static_cast<file_chunks*>(context);
    const std::size_t got = std::fread(chunks.buffer.data(), 1, chunks.buffer.size(), chunks.file);
    if (got < chunks.buffer.size() && std::ferror(chunks.file) != 0) {
        chunks.read_failed = true;
        source.finish();
        return;
    }
    source.supply(chunks.buffer.data(), got);
    if (got < chunks.buffer.size()) {
        source.finish();
    }
}

// n >= 0 zero-filled singles, or null when there is no memory for them.
// calloc computes the byte count n * 4 itself and refuses one that overflows;
// for n below 2^31 it is below 2^33 anyway. calloc(0, ...) may give null,
// which is no failure.
bool allocate_coordinates(std::int32_t n, coordinate_array& array)
{
    array.reset(static_cast<float*>(std::calloc(static_cast<std::size_t>(n), sizeof(float))));
    return array != nullptr || n == 0;
}

// The outcome of a failure: nothing stays allocated, and n and p keep the
// header only when the failure concerns the count.
point_read give_up(outcome status, owned_points& points)
{
    const bool keeps_header = status == outcome::negative_count ||
                              status == outcome::no_memory_for_x ||
                              status == outcome::no_memory_for_y;
    return {status, {keeps_header ? points.n : 0, keeps_header ? points.p : 0, nullptr, nullptr}};
}

// Steps 2 to 5 on the bytes of source: the header, the arrays (x first),
// then n pairs. read_failed turns true when reading the file failed.
point_read read_source(byte_source& source, const bool& read_failed)
{
    owned_points points;
    const bool header_valid = read_point_header(source, points.n, points.p);
    if (read_failed) {
        return give_up(outcome::cannot_read_points, points);
    }
    if (!header_valid) {
        return give_up(outcome::bad_header, points);
    }
    if (points.n < 0) {
        return give_up(outcome::negative_count, points);
    }
    if (!allocate_coordinates(points.n, points.x)) {
        return give_up(outcome::no_memory_for_x, points);
    }
    if (!allocate_coordinates(points.n, points.y)) {
        return give_up(outcome::no_memory_for_y, points);
    }
    const auto count = static_cast<std::size_t>(points.n);
    read_point_pairs(source, std::span<float>(points.x.get(), count),
                     std::span<float>(points.y.get(), count));
    if (read_failed) {
        return give_up(outcome::cannot_read_points, points);
    }
    return {outcome::ok, std::move(points)};
}

} // namespace

point_read read_point_file(const char* path)
{
    // Step 1: open. fopen succeeds on a directory on some systems; a
    // directory is no point file either.
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return {outcome::cannot_open_points, {}};
    }
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
        (void)std::fclose(file);
        return {outcome::cannot_open_points, {}};
    }
    // The chunk buffer is the only buffer; stdio's own would copy it twice.
    (void)std::setvbuf(file, nullptr, _IONBF, 0);
    file_chunks chunks;
    chunks.file = file;
    byte_source source(refill_from_file, &chunks);

    // Steps 2 to 5; step 6: close, outcome ignored.
    point_read read = read_source(source, chunks.read_failed);
    (void)std::fclose(file);
    return read;
}

point_read read_point_bytes(std::string_view bytes)
{
    byte_source source(bytes);
    constexpr bool never_fails = false;
    return read_source(source, never_fails);
}

} // namespace distance_matrix::detail
