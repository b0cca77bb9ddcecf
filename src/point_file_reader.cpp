#include "point_file_reader.hpp"

#include "driver.hpp"
#include "number_forms.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace {

constexpr const char* point_file_name = "pmedian.txt";
constexpr std::string_view cannot_open_message =
    "\nArquivo de dados 'pmedian.txt' nao pode ser aberto.\n";
constexpr std::string_view cannot_read_message =
    "\nArquivo de dados 'pmedian.txt' nao pode ser lido.\n";
constexpr std::string_view bad_header_message =
    "\nArquivo de dados 'pmedian.txt' nao tem cabecalho valido.\n";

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

// An optional byte-order mark, then "%d %d": an integer, white space, an
// integer. False when either integer is missing.
bool read_header(byte_source& source, std::int32_t& n, std::int32_t& p)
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

// One pass per point, "%f %f" each: a pass ends at its first read that stores
// nothing. Once a read is stuck, every later read would stop at the same byte
// (or at the end of the data) without taking anything, so the remaining
// passes would change nothing and are skipped.
void read_points(byte_source& source, std::span<float> cx, std::span<float> cy)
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

// The point file in chunks of a fixed buffer, so memory does not grow with
// the file. A short fread means end of file or a failed read; the second is
// no end of data but ends the run.
struct file_chunks {
    std::FILE* file = nullptr;
    std::array<unsigned char, std::size_t{64} * 1024> buffer{};
};

void refill_from_file(byte_source& source, void* context)
{
    auto& chunks = *static_cast<file_chunks*>(context);
    const std::size_t got = std::fread(chunks.buffer.data(), 1, chunks.buffer.size(), chunks.file);
    if (got < chunks.buffer.size() && std::ferror(chunks.file) != 0) {
        fail_with_pause(cannot_read_message);
    }
    source.supply(chunks.buffer.data(), got);
    if (got < chunks.buffer.size()) {
        source.finish();
    }
}

// n zero-filled singles. calloc computes the byte count n * 4 itself and
// refuses one that overflows; for n below 2^31 it is below 2^33 anyway.
// calloc(0, ...) may give null, which is no failure.
float* allocate_coordinates(std::int32_t n, std::string_view array_name)
{
    void* block = nullptr;
    if (n >= 0) {
        block = std::calloc(static_cast<std::size_t>(n), sizeof(float));
    }
    if (n < 0 || (block == nullptr && n != 0)) {
        std::string message = "\n >>> Memoria insuficiente para ";
        message += array_name;
        message += '[';
        message += std::to_string(n);
        message += "].";
        fail(message);
    }
    return static_cast<float*>(block);
}

} // namespace

void read_point_file(std::int32_t& n, std::int32_t& p, float*& cx, float*& cy)
{
    // Step 1: open. fopen succeeds on a directory on some systems; a
    // directory is no point file either.
    std::FILE* file = std::fopen(point_file_name, "r");
    if (file == nullptr) {
        fail_with_pause(cannot_open_message);
    }
    std::error_code ignored;
    if (std::filesystem::is_directory(point_file_name, ignored)) {
        (void)std::fclose(file);
        fail_with_pause(cannot_open_message);
    }
    // The chunk buffer is the only buffer; stdio's own would copy it twice.
    (void)std::setvbuf(file, nullptr, _IONBF, 0);
    file_chunks chunks;
    chunks.file = file;
    byte_source source(refill_from_file, &chunks);

    // Step 2: the header.
    n = 0;
    p = 0;
    if (!read_header(source, n, p)) {
        (void)std::fclose(file);
        fail(bad_header_message);
    }

    // Steps 3 and 4: the arrays, cx first; a failure leaves the file open.
    cx = allocate_coordinates(n, "cx");
    cy = allocate_coordinates(n, "cy");

    // Step 5: n pairs; step 6: close, outcome ignored.
    const auto count = static_cast<std::size_t>(n);
    read_points(source, std::span<float>(cx, count), std::span<float>(cy, count));
    (void)std::fclose(file);
}

point_data parse_point_data(std::string_view bytes, std::size_t point_cap)
{
    point_data result;
    byte_source source(bytes);
    result.header_valid = read_header(source, result.n, result.p);
    if (!result.header_valid || result.n < 0) {
        return result;
    }
    const std::size_t count = std::min(static_cast<std::size_t>(result.n), point_cap);
    result.cx.assign(count, 0.0F);
    result.cy.assign(count, 0.0F);
    read_points(source, result.cx, result.cy);
    return result;
}
