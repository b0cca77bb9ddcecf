#include "part_file.hpp"

#include "block_storage.hpp"
#include "line_pipeline.hpp"
#include "line_text.hpp"
#include "pair_walk.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace distance_matrix::detail {

namespace {

// Every block is hashed and written as soon as it is formatted; the file
// gets each in one write.
class hashed_file {
  public:
    explicit hashed_file(std::FILE* file) : file_(file) {}

    bool write(const char* bytes, std::size_t length)
    {
        digest_.add(bytes, length);
        size_ += length;
        return length == 0 || std::fwrite(bytes, 1, length, file_) == length;
    }

    part_summary summary() { return {size_, digest_.finish()}; }

  private:
    std::FILE* file_;
    sha256_stream digest_;
    std::uint64_t size_ = 0;
};

// "n p" and CR LF, plain signed decimals (to_chars is locale-free), as the
// matrix writer begins its file.
bool write_header(hashed_file& file, std::int32_t n, std::int32_t p)
{
    // Each integer takes at most 11 characters ("-2147483648").
    char line[32];
    char* end = std::to_chars(line, line + 11, n).ptr;
    *end++ = ' ';
    end = std::to_chars(end, end + 11, p).ptr;
    *end++ = '\r';
    *end++ = '\n';
    return file.write(line, static_cast<std::size_t>(end - line));
}

// The pair lines of the part, block by block through one buffer.
outcome write_pair_lines(hashed_file& file, const matrix_part& part, simd_level level, char* block,
                         std::size_t lines_per_block)
{
    if (part.pair_count == 0) {
        return outcome::ok;
    }
    pair_position position = pair_at(part.n, part.first_pair);
    for (std::uint64_t done = 0; done < part.pair_count; done += lines_per_block) {
        const std::uint64_t left = part.pair_count - done;
        const auto lines =
            static_cast<std::size_t>(left < lines_per_block ? left : lines_per_block);
        float not_a_number_sum = 0.0f;
        const std::size_t length = format_pair_lines(position, lines, part.n, part.cx, part.cy,
                                                     level, block, not_a_number_sum);
        if (!file.write(block, length)) {
            return outcome::cannot_write_matrix;
        }
        if (std::isnan(not_a_number_sum)) {
            return outcome::not_a_number;
        }
    }
    return outcome::ok;
}

} // namespace

outcome write_matrix_part(const char* path, const matrix_part& part, simd_level level,
                          part_summary& summary, std::size_t lines_per_block)
{
    // format_pair_lines writes at most distance_line_max_length bytes a line
    // and may store up to 16 bytes past the last.
    const block_storage block =
        allocate_block_storage(lines_per_block * distance_line_max_length + 16);
    if (!block) {
        return outcome::no_memory;
    }
    // Binary mode with explicit CR LF, as the matrix writer: the same bytes
    // on every platform. Unbuffered: the file gets whole blocks.
    std::FILE* stream = std::fopen(path, "wb");
    if (stream == nullptr) {
        return outcome::cannot_open_matrix;
    }
    hashed_file file(stream);
    outcome written =
        std::setvbuf(stream, nullptr, _IONBF, 0) == 0 ? outcome::ok : outcome::cannot_write_matrix;
    if (written == outcome::ok && part.with_header &&
        !write_header(file, static_cast<std::int32_t>(part.n), part.p)) {
        written = outcome::cannot_write_matrix;
    }
    if (written == outcome::ok) {
        written = write_pair_lines(file, part, level, block.get(), lines_per_block);
    }
    if (std::fclose(stream) != 0 && (written == outcome::ok || written == outcome::not_a_number)) {
        written = outcome::cannot_write_matrix;
    }
    if (written == outcome::ok || written == outcome::not_a_number) {
        summary = file.summary();
    }
    return written;
}

} // namespace distance_matrix::detail
