// Matrix file check: an existing matrix file against the lines the writer
// makes for the points, line by line.
#pragma once

#include "files/text_input.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

// Differences kept with their texts, and the characters of a found line kept.
inline constexpr std::size_t reported_differences = 10;
inline constexpr std::size_t line_text_kept = 40;

struct differing_line {
    std::uint64_t line = 0; // 1 is the header line
    std::int32_t i = -1;    // the pair of the line; -1 and -1 for the header
    std::int32_t j = -1;
    std::uint64_t expected_length = 0;
    std::uint64_t found_length = 0; // of the whole text; its first line_text_kept in found
    std::array<char, line_text_kept> expected{};
    std::array<char, line_text_kept> found{};
};

struct matrix_comparison {
    std::uint64_t expected_lines = 0;    // what the writer writes, the header included
    std::uint64_t difference_count = 0;  // lines present whose text differs
    std::uint64_t missing_lines = 0;     // expected lines absent at the end
    std::uint64_t extra_bytes = 0;       // bytes after the last expected line
    std::uint64_t lf_line_ends = 0;      // lines ending in LF alone, not CR LF
    std::uint64_t first_lf_line = 0;     // the first of them; 0 when none
    std::uint64_t unterminated_line = 0; // a last line without line end; 0 when none
    // The first pair whose squared distance is not a number, before which
    // the writer stops (so the expected lines end there); -1 when none.
    std::int32_t not_a_number_i = -1;
    std::int32_t not_a_number_j = -1;
    std::size_t reported = 0; // differences[0, reported): the first of them
    std::array<differing_line, reported_differences> differences{};

    [[nodiscard]] bool identical() const
    {
        return difference_count == 0 && missing_lines == 0 && extra_bytes == 0 &&
               lf_line_ends == 0 && unterminated_line == 0;
    }
};

enum class check_outcome {
    checked,     // result holds the comparison
    cannot_read, // a read of the input failed: result is incomplete
    no_memory,   // no memory for the blocks of lines
};

// Compares the bytes of input, taken as a matrix file, with the file the
// writer writes for the n >= 0 points (cx, cy) and header value p: the header
// line, then the line of every pair in row order (ending before the first
// pair whose squared distance is not a number, as the writer does). Line k of
// the input is the bytes after the (k-1)-th LF up to and including the k-th
// (the last line may lack it); its text is the line without the LF and a CR
// before it. Each text is compared with that of expected line k; an LF
// without CR and a last line without line end are counted apart, so a copy
// whose line ends were turned into LF differs in its line ends only. Lines of
// the input beyond the expected ones count as extra bytes, expected lines
// beyond the input's as missing.
//
// The expected lines are made block by block by the writer's own code
// (format_pair_lines and format_header_line), in the writer's block size,
// and a block whose bytes equal the input's next bytes is passed over whole;
// other blocks are compared line by line. Where the writer formats with two
// threads (formatting_threads_for) so does the check: a helper thread takes
// every other block, and each thread compares the blocks it formatted, in
// turn. Memory: a block and a window on the input for each thread and one
// more window, about 8 MB from n = 1449 on, whatever the input's lines.
check_outcome compare_matrix_file(byte_input& input, std::int32_t n, std::int32_t p,
                                  const float* cx, const float* cy, matrix_comparison& result);

} // namespace distance_matrix::detail
