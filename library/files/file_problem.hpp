// What is wrong with a file the readers refuse, and where: the kind, the
// line and column, the text found there and one English sentence that says
// it all, composed here so that every caller shows the same words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace distance_matrix::detail {

// The values are those of dm_problem_kind in the public C header.
enum class problem_kind : std::int32_t {
    none = 0,
    // Matrix files.
    matrix_header = 1,     // the first line is not "n p" as the writer writes it
    distance_line = 2,     // a line is not a distance line as the writer writes it
    missing_lines = 3,     // the file ends before its last line
    no_line_end = 4,       // the last line present has no line end
    text_after_matrix = 5, // bytes follow the last line
    // Point data read strictly.
    not_an_integer = 6,    // n or p is not an integer text of 32 bits
    not_a_real = 7,        // a coordinate's text is not one real number
    too_few_numbers = 8,   // the data end before the last coordinate
    text_after_points = 9, // text follows the last coordinate
    // TSPLIB files.
    tsplib_keyword = 10, // a keyword line before the nodes is malformed
    weight_type = 11,    // the file holds no planar coordinates (EXPLICIT, 3-D, ...)
    no_coordinates = 12, // no NODE_COORD_SECTION, or no DIMENSION before it
    node_line = 13,      // a line of NODE_COORD_SECTION is not "node x y"
    too_few_nodes = 14,  // the section ends before DIMENSION nodes
    too_many_nodes = 15, // the section holds more nodes than DIMENSION
};

// Most characters of the offending text kept, and of the sentence.
inline constexpr std::size_t problem_text_kept = 40;
inline constexpr std::size_t problem_message_max = 200;

// One piece of a message: a text or an unsigned number.
struct message_piece {
    message_piece(std::string_view text_piece) : text(text_piece) {}
    message_piece(const char* text_piece) : text(text_piece) {}
    message_piece(std::uint64_t number_piece) : number(number_piece), is_number(true) {}

    std::string_view text;
    std::uint64_t number = 0;
    bool is_number = false;
};

struct text_problem {
    problem_kind kind = problem_kind::none;
    std::uint64_t line = 0;                              // from 1; 0 when the problem has no line
    std::uint64_t column = 0;                            // byte of that line, from 1; 0 when none
    std::uint64_t item = 0;                              // the reader's count: see the readers
    std::array<char, problem_text_kept + 1> text{};      // zero-terminated, cut to fit
    std::size_t text_length = 0;                         // bytes of text (it may hold a 0)
    std::array<char, problem_message_max + 1> message{}; // zero-terminated, cut to fit

    // Sets every field: the offending text is kept (at most
    // problem_text_kept bytes), and the message is "line L, column C: "
    // (the parts that are not 0) followed by the pieces.
    void set(problem_kind what, std::uint64_t at_line, std::uint64_t at_column, std::uint64_t count,
             std::string_view found, std::initializer_list<message_piece> pieces);
};

// The found text as a message shows it: between quotes, each byte that is
// not printable ASCII as \xHH, cut to fit in problem_text_kept characters
// (ending in "..." when cut). Writes into out and returns the view of it.
std::string_view quoted_text(std::string_view found, std::array<char, 64>& out);

} // namespace distance_matrix::detail
