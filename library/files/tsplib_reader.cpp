/*
 * Reads the node coordinates of a TSPLIB file into point_pairs, refusing the file at the first
 * line that does not fit. line_scanner cuts the window's bytes into lines; tsplib_reading takes
 * the keyword lines up to NODE_COORD_SECTION, then as many node lines as DIMENSION gave. Both
 * stages draw on the same scanner, so nodes must directly follow a successful keyword_lines.
 * Numbers go through read_whole_integer and read_whole_real, so they obey the same rules as in a
 * strict point file, while p comes from the caller.
 */
#include "files/tsplib_reader.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <string_view>

namespace distance_matrix::detail {

namespace {

constexpr unsigned char end_of_file_mark = 0x1A;

// Bytes of a line kept: far more than a node line or a keyword needs; a
// longer COMMENT is simply cut.
constexpr std::size_t line_kept = 1024;

bool is_white_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// length counts the whole line without its line end, kept only the bytes stored, so length above
// kept marks a cut line. Keywords, values and tokens taken from text() are views into bytes and go
// stale when the next line is read into the same object.
struct text_line {
    std::array<char, line_kept> bytes{};
    std::size_t kept = 0;
    std::uint64_t length = 0;
    std::uint64_t number = 0; // from 1

    [[nodiscard]] std::string_view text() const { return {bytes.data(), kept}; }
};

// The lines of the input, each ending at LF, CR LF, a lone CR or the end of
// the data.
class line_scanner {
  public:
    explicit line_scanner(input_window& window_of) : window(window_of) {}

    // A last line without a line end is still returned, and an empty line comes back with length
    // 0. When the data are over, line stays as it was, so keyword_lines can still report the
    // number of the last line read.
    bool next(text_line& line)
    {
        int c = peek();
        if (c < 0) {
            return false;
        }
        line.number = ++lines;
        line.kept = 0;
        line.length = 0;
        while (c >= 0 && c != '\n' && c != '\r') {
            if (line.kept < line_kept) {
                line.bytes[line.kept++] = static_cast<char>(c);
            }
            ++line.length;
            window.consume(1);
            c = peek();
        }
        if (c >= 0) {
            window.consume(1);
            // The LF of a CR LF pair is swallowed here, or it would come back as an empty line of
            // its own and shift the later line numbers. peek refills the window if the pair is
            // split between two reads.
            if (c == '\r' && peek() == '\n') {
                window.consume(1);
            }
        }
        return true;
    }

  private:
    int peek()
    {
        if (window.available() == 0 && window.fill(1) == 0) {
            return -1;
        }
        const auto c = static_cast<unsigned char>(*window.data());
        return c == end_of_file_mark ? -1 : c;
    }

    input_window& window;
    std::uint64_t lines = 0;
};

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_white_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_white_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool same_word(std::string_view text, std::string_view upper)
{
    // The sizes must be compared first, because std::equal is given no end for upper. Only text is
    // folded to capitals, so upper has to be written in capitals; the folding covers a to z and
    // does not depend on the locale.
    return text.size() == upper.size() &&
           std::equal(text.begin(), text.end(), upper.begin(), [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
           });
}

bool is_any_of(std::string_view text, std::initializer_list<std::string_view> words)
{
    return std::any_of(words.begin(), words.end(),
                       [text](std::string_view word) { return same_word(text, word); });
}

bool ends_with_section(std::string_view keyword)
{
    constexpr std::string_view suffix = "_SECTION";
    // The size test also keeps the subtraction from wrapping below zero for short keywords. A bare
    // _SECTION does not count, as something must stand before the suffix.
    return keyword.size() > suffix.size() &&
           same_word(keyword.substr(keyword.size() - suffix.size()), suffix);
}

// A token of a line and the column (from 1) where it begins.
struct line_token {
    std::string_view text;
    std::uint64_t column = 0;
};

// Up to most tokens of text; count is how many the line has in all.
template <std::size_t most>
std::size_t split_tokens(std::string_view text, std::array<line_token, most>& tokens)
{
    std::size_t count = 0;
    std::size_t k = 0;
    while (k < text.size()) {
        while (k < text.size() && is_white_space(text[k])) {
            ++k;
        }
        const std::size_t start = k;
        while (k < text.size() && !is_white_space(text[k])) {
            ++k;
        }
        if (k > start) {
            // Tokens past the array are counted but not stored: for "1 2 3 4" and three places the
            // result is 4, which lets node tell a line with too many tokens from a right one.
            if (count < most) {
                // The column is right only if text begins at the first byte of the line, so
                // callers pass the line untrimmed.
                tokens[count] = {text.substr(start, k - start), start + 1};
            }
            ++count;
        }
    }
    return count;
}

// A keyword line: the keyword, and the value after the colon (or after the
// keyword when there is no colon).
struct keyword_line {
    std::string_view keyword;
    std::string_view value;
};

keyword_line split_keyword(std::string_view text)
{
    // The first colon divides the line, so a value may hold further colons. "DIMENSION : 52" and
    // "DIMENSION 52" both give DIMENSION and 52; a keyword alone gives an empty value.
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        return {trimmed(text.substr(0, colon)), trimmed(text.substr(colon + 1))};
    }
    const std::string_view line = trimmed(text);
    const auto end = static_cast<std::size_t>(
        std::find_if(line.begin(), line.end(), is_white_space) - line.begin());
    return {line.substr(0, end), trimmed(line.substr(end))};
}

// Looks at the first character after white space only. It tells a row of data from a keyword line
// and does not check the number, so "-x" passes as well.
bool starts_like_a_number(std::string_view text)
{
    const std::string_view line = trimmed(text);
    return !line.empty() && ((line[0] >= '0' && line[0] <= '9') || line[0] == '-' ||
                             line[0] == '+' || line[0] == '.');
}

class tsplib_reading {
  public:
    tsplib_reading(line_scanner& lines_of, text_problem& problem_of)
        : lines(lines_of), problem(problem_of)
    {
    }

    // The keyword lines up to NODE_COORD_SECTION; false on a problem.
    bool keyword_lines(std::int32_t& dimension)
    {
        text_line line;
        // Set by keyword when a section other than the coordinates begins. The rows of that
        // section that start like a number are then skipped, and the first other line that is not
        // blank clears the flag and is read as a keyword line.
        bool in_other_section = false;
        while (lines.next(line)) {
            const std::string_view text = trimmed(line.text());
            if (text.empty() || (in_other_section && starts_like_a_number(text))) {
                continue;
            }
            in_other_section = false;
            const keyword_line entry = split_keyword(line.text());
            if (same_word(entry.keyword, "NODE_COORD_SECTION")) {
                // The caller starts dimension at 0 and keyword lets only positive values through,
                // so 0 here means that no DIMENSION line has come yet.
                if (dimension <= 0) {
                    fail(problem_kind::tsplib_keyword, line, 0, line.text(),
                         {"NODE_COORD_SECTION before DIMENSION, the number of nodes"});
                    return false;
                }
                return true;
            }
            if (!keyword(entry, line, dimension, in_other_section)) {
                return false;
            }
        }
        fail(problem_kind::no_coordinates, line, 0, {},
             {"the file ends without NODE_COORD_SECTION: no coordinates"});
        return false;
    }

    // The dimension lines of NODE_COORD_SECTION, then a look at the next line.
    bool nodes(std::int32_t dimension, point_pairs& points)
    {
        // n is set before any node is read; read_tsplib puts it back to 0 if the nodes turn out
        // bad.
        points.n = dimension;
        const auto count = static_cast<std::size_t>(dimension);
        points.xy.reserve(std::min<std::size_t>(2 * count, std::size_t{1} << 21));
        text_line line;
        std::size_t nodes_read = 0;
        while (nodes_read < count) {
            if (!lines.next(line)) {
                fail(problem_kind::too_few_nodes, line, 0, {},
                     {"the file ends after ", nodes_read, " of the ", count,
                      " nodes that DIMENSION gives"});
                return false;
            }
            if (trimmed(line.text()).empty()) {
                continue;
            }
            // The number handed on is the node's place in the section, from 1, and not the label
            // written in the file. Blank lines do not advance it.
            if (!node(line, nodes_read + 1, count, points)) {
                return false;
            }
            ++nodes_read;
        }
        return no_further_node(count);
    }

  private:
    bool keyword(const keyword_line& entry, const text_line& line, std::int32_t& dimension,
                 bool& in_other_section)
    {
        if (same_word(entry.keyword, "DIMENSION")) {
            // The value must be one whole integer, so "52 nodes" is refused. A later DIMENSION
            // line replaces an earlier one.
            if (!read_whole_integer(entry.value, dimension) || dimension <= 0) {
                fail(problem_kind::tsplib_keyword, line, 0, line.text(),
                     {"DIMENSION is not a number of nodes from 1 to 2147483647"});
                return false;
            }
            return true;
        }
        if (same_word(entry.keyword, "EDGE_WEIGHT_TYPE")) {
            return planar_weight_type(entry.value, line);
        }
        if (same_word(entry.keyword, "NODE_COORD_TYPE")) {
            if (!same_word(entry.value, "TWOD_COORDS")) {
                fail(problem_kind::weight_type, line, 0, line.text(),
                     {"NODE_COORD_TYPE must be TWOD_COORDS: this reader takes points in the "
                      "plane"});
                return false;
            }
            return true;
        }
        // This test must stand before the one for other sections, since the keyword also ends in
        // _SECTION and its weights would otherwise be skipped as rows of no interest.
        if (same_word(entry.keyword, "EDGE_WEIGHT_SECTION")) {
            fail(problem_kind::weight_type, line, 0, line.text(),
                 {"EDGE_WEIGHT_SECTION: the file gives a matrix of weights, not coordinates"});
            return false;
        }
        if (same_word(entry.keyword, "EOF")) {
            fail(problem_kind::no_coordinates, line, 0, line.text(),
                 {"EOF before NODE_COORD_SECTION: the file has no coordinates"});
            return false;
        }
        if (ends_with_section(entry.keyword)) {
            in_other_section = true;
            return true;
        }
        // Other keywords, such as NAME or COMMENT, are passed over unread as long as the line has
        // a colon. Without one the line is refused, even if it holds a word and a value.
        if (line.text().find(':') == std::string_view::npos) {
            fail(problem_kind::tsplib_keyword, line, 0, line.text(),
                 {"not a line \"KEYWORD : value\" of a TSPLIB file"});
            return false;
        }
        return true;
    }

    bool planar_weight_type(std::string_view value, const text_line& line)
    {
        // These types all go with two coordinates a node. The type is only checked and not handed
        // on, and a file without an EDGE_WEIGHT_TYPE line is accepted too.
        if (is_any_of(value, {"EUC_2D", "CEIL_2D", "ATT", "GEO", "MAN_2D", "MAX_2D"})) {
            return true;
        }
        if (same_word(value, "EXPLICIT")) {
            fail(problem_kind::weight_type, line, 0, line.text(),
                 {"EDGE_WEIGHT_TYPE EXPLICIT: the file gives a matrix of weights, not "
                  "coordinates"});
        } else if (is_any_of(value, {"EUC_3D", "MAN_3D", "MAX_3D"})) {
            fail(problem_kind::weight_type, line, 0, line.text(),
                 {"a 3-D EDGE_WEIGHT_TYPE: this reader takes points in the plane"});
        } else {
            fail(problem_kind::weight_type, line, 0, line.text(),
                 {"an EDGE_WEIGHT_TYPE of no planar coordinates (EUC_2D, CEIL_2D, ATT, GEO, "
                  "MAN_2D and MAX_2D are taken)"});
        }
        return false;
    }

    bool node(const text_line& line, std::size_t node_number, std::size_t count,
              point_pairs& points)
    {
        std::array<line_token, 3> tokens;
        const std::size_t token_count = split_tokens(line.text(), tokens);
        // A cut line is refused even with three tokens, as its last one may be incomplete. If the
        // line does not start like a number, the section is taken to have ended early, for example
        // at EOF; otherwise the node line itself is at fault.
        if (line.length > line.kept || token_count != 3) {
            if (!starts_like_a_number(line.text())) {
                fail(problem_kind::too_few_nodes, line, node_number, line.text(),
                     {"NODE_COORD_SECTION ends after ", node_number - 1, " of the ", count,
                      " nodes that DIMENSION gives"});
            } else {
                fail(problem_kind::node_line, line, node_number, line.text(),
                     {"not a node line \"node x y\" of three numbers",
                      token_count == 4 ? " (3-D coordinates?)" : ""});
            }
            return false;
        }
        // The label is checked for form and then dropped. Points keep the order of the lines:
        // nodes labelled 5 and 2 become points 0 and 1.
        std::int32_t node_label = 0;
        if (!read_whole_integer(tokens[0].text, node_label)) {
            fail_at(problem_kind::not_an_integer, line, tokens[0], node_number,
                    " is not a node number (an integer)");
            return false;
        }
        float x = 0.0F;
        float y = 0.0F;
        if (!read_whole_real(tokens[1].text, x)) {
            fail_at(problem_kind::not_a_real, line, tokens[1], node_number,
                    " is not a real number (the x coordinate)");
            return false;
        }
        if (!read_whole_real(tokens[2].text, y)) {
            fail_at(problem_kind::not_a_real, line, tokens[2], node_number,
                    " is not a real number (the y coordinate)");
            return false;
        }
        // Stored only after both numbers have been accepted, so xy always holds whole pairs.
        points.xy.push_back(x);
        points.xy.push_back(y);
        return true;
    }

    bool no_further_node(std::size_t count)
    {
        text_line line;
        // Only the first line that is not blank decides: one that starts like a number is a
        // surplus node, anything else ends the section. What follows that line is not read, so
        // later sections do not matter.
        while (lines.next(line)) {
            if (trimmed(line.text()).empty()) {
                continue;
            }
            if (starts_like_a_number(line.text())) {
                fail(problem_kind::too_many_nodes, line, count + 1, line.text(),
                     {"more node lines than the ", count, " that DIMENSION gives"});
                return false;
            }
            return true;
        }
        return true;
    }

    void fail(problem_kind kind, const text_line& line, std::uint64_t item, std::string_view found,
              std::initializer_list<message_piece> pieces)
    {
        // Column 0 stands for the line as a whole, since real columns count from 1.
        problem.set(kind, line.number, 0, item, found, pieces);
    }

    void fail_at(problem_kind kind, const text_line& line, const line_token& token,
                 std::uint64_t node_number, std::string_view what)
    {
        std::array<char, 64> quote_space{};
        problem.set(kind, line.number, token.column, node_number, token.text,
                    {quoted_text(token.text, quote_space), what, " of node line ", node_number});
    }

    line_scanner& lines;
    text_problem& problem;
};

} // namespace

tsplib_outcome read_tsplib(byte_input& input, std::int32_t p, point_pairs& points,
                           text_problem& problem)
{
    points = point_pairs{};
    points.p = p;
    constexpr std::size_t window_bytes = std::size_t{64} * 1024;
    input_window window(input, window_bytes);
    if (!window.allocated()) {
        return tsplib_outcome::no_memory;
    }
    line_scanner lines(window);
    tsplib_reading reading(lines, problem);
    try {
        std::int32_t dimension = 0;
        const bool read = reading.keyword_lines(dimension) && reading.nodes(dimension, points);
        // A failed read reaches the scanner as the end of the data and can pass for missing nodes,
        // or for success when it comes after the last node. It is therefore tested before the
        // result of the reading is used.
        if (window.read_failed()) {
            return tsplib_outcome::cannot_read;
        }
        if (!read) {
            // Pairs read before the bad line are dropped, so the caller gets no partial set of
            // points; p keeps the value passed in.
            points.n = 0;
            points.xy.clear();
            return tsplib_outcome::bad_file;
        }
        return tsplib_outcome::ok;
    } catch (const std::bad_alloc&) {
        // Growing xy is what can throw here, and n may already be set by then, so points is not to
        // be used after this outcome.
        return tsplib_outcome::no_memory;
    }
}

} // namespace distance_matrix::detail
