// Strict point reader: the point file by the reader's own number rules,
// with every text checked. Where the point file reader stops at the first
// text that is no number and keeps 0.0 for every coordinate not read, this
// one refuses the file and says which text and where.
//
// Each number is a whole token (the bytes between white space): n and p in
// integer form within 32 bits (no wrap-around), each coordinate one real of
// the real form, read by the reader's read_real, so a file this accepts gives
// the point file reader's bits exactly. The data end, as there, at the end
// of the bytes or at a byte 0x1A; a UTF-8 byte-order mark first is skipped.
// Refused: fewer than 2n + 2 numbers, a token that is not wholly one number
// of its form (a decimal comma, "1.5.2", a word, a real longer than 349
// characters after its sign), and any token after the last pair.
#pragma once

#include "files/file_problem.hpp"
#include "files/text_input.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace distance_matrix::detail {

// True when text is wholly one real of the point file's real form; value
// is then the single the point file reader stores for it.
bool read_whole_real(std::string_view text, float& value);

// True when text is wholly one integer of the integer form whose value lies
// in [-2^31, 2^31 - 1], the range where the reader's wrap-around changes
// nothing; value is then that integer.
bool read_whole_integer(std::string_view text, std::int32_t& value);

// Points as the strict readers hand them on: n, p and the pairs x0 y0 x1 y1.
struct point_pairs {
    std::int32_t n = 0;
    std::int32_t p = 0;
    std::vector<float> xy;
};

enum class strict_outcome {
    ok,
    cannot_read,    // a read of the input failed
    bad_header,     // n or p missing or not an integer of 32 bits
    negative_count, // n < 0
    bad_text,       // too few numbers, a text that is no number, text after them
    no_memory,
};

// Reads the point data of input strictly. On a failure other than
// cannot_read and no_memory, problem says what and where: its item is the
// number's place in the data, 1 for n, 2 for p, 2i + 3 and 2i + 4 for the x
// and y of point i; its line and column (from 1) are where the text begins,
// or where the data end, lines ending at LF, CR LF or a lone CR.
strict_outcome read_points_strictly(byte_input& input, point_pairs& points, text_problem& problem);

} // namespace distance_matrix::detail
