/*
 * Turns the bytes of a point file into n, p and single-precision coordinates, refusing the data at
 * the first token that does not fit. Bytes pass through input_window to token_scanner, which cuts
 * them into tokens with their places; strict_reading converts each token into point_pairs or
 * describes it in text_problem. Its steps share one scanner that only moves forward, so they must
 * run as header, coordinates, nothing_after. The two read_whole functions judge a text already cut
 * out, and the TSPLIB reader uses them too.
 */
#include "files/strict_point_reader.hpp"

#include "points/number_forms.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <new>

namespace distance_matrix::detail {

namespace {

constexpr unsigned char end_of_file_mark = 0x1A;

bool is_white_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A token longer than this is no number: a real takes at most 349
// characters after its sign. One more is kept, so that the check sees it.
constexpr std::size_t token_kept = max_real_length + 2;

// When length is above kept the token was cut, and text() is only its beginning, which may look
// like a valid number, so the readers compare the two first. The view from text() points into
// bytes and lasts only until the token is filled again or destroyed.
struct scanned_token {
    std::array<char, token_kept> bytes{};
    std::size_t kept = 0;
    std::uint64_t length = 0;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    [[nodiscard]] std::string_view text() const { return {bytes.data(), kept}; }
};

// The tokens of point data with the line and column where each begins.
// Lines end at LF, at CR LF and at a lone CR.
class token_scanner {
  public:
    explicit token_scanner(input_window& window_of) : window(window_of) {}

    // Skips a UTF-8 byte-order mark that stands first (not counted in the
    // columns).
    void skip_byte_order_mark()
    {
        constexpr std::string_view mark = "\xEF\xBB\xBF";
        if (window.fill(mark.size()) >= mark.size() &&
            std::string_view(window.data(), mark.size()) == mark) {
            window.consume(mark.size());
        }
    }

    // The next token after white space; false when the data end first.
    bool next(scanned_token& token)
    {
        skip_white_space();
        int c = peek();
        if (c < 0) {
            return false;
        }
        token.line = line;
        token.column = column;
        token.kept = 0;
        token.length = 0;
        // Goes on to the token's end even when bytes is full, so that length is the true length
        // and the following token starts in the right place.
        while (c >= 0 && !is_white_space(static_cast<unsigned char>(c))) {
            if (token.kept < token_kept) {
                token.bytes[token.kept++] = static_cast<char>(c);
            }
            ++token.length;
            take(c);
            c = peek();
        }
        return true;
    }

    // Where the data end (after the last token): for a message.
    [[nodiscard]] std::uint64_t current_line() const { return line; }
    [[nodiscard]] std::uint64_t current_column() const { return column; }

  private:
    // The next byte, or -1 at the end of the data (the input's end or 0x1A).
    int peek()
    {
        if (window.available() == 0 && window.fill(1) == 0) {
            return -1;
        }
        // Going through unsigned char keeps a byte 0xFF at 255, apart from the -1 for the end. The
        // mark is not consumed, so a later peek ends there as well.
        const auto c = static_cast<unsigned char>(*window.data());
        return c == end_of_file_mark ? -1 : c;
    }

    void take(int c)
    {
        window.consume(1);
        if (c == '\n' && after_cr) {
            after_cr = false;
            return;
        }
        after_cr = c == '\r';
        if (c == '\n' || c == '\r') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }

    void skip_white_space()
    {
        for (int c = peek(); c >= 0 && is_white_space(static_cast<unsigned char>(c)); c = peek()) {
            take(c);
        }
    }

    input_window& window;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    bool after_cr = false;
};

// What the number at place item of the data is, for a message: "n", "p",
// "the x of point 4", written into out.
std::string_view item_name(std::uint64_t item, std::array<char, 48>& out)
{
    if (item <= 2) {
        return item == 1 ? "n" : "p";
    }
    // Coordinates start at item 3: item 12 gives 9, which is odd, hence y, and 9 / 2 = 4, the y of
    // point 4. The 15 characters of axis and at most 20 digits fit in the 48 of out, into which
    // the returned view points.
    const std::string_view axis = (item - 3) % 2 == 0 ? "the x of point " : "the y of point ";
    std::copy(axis.begin(), axis.end(), out.begin());
    char* end =
        std::to_chars(out.data() + axis.size(), out.data() + out.size(), (item - 3) / 2).ptr;
    return {out.data(), static_cast<std::size_t>(end - out.data())};
}

class strict_reading {
  public:
    strict_reading(token_scanner& tokens_of, text_problem& problem_of)
        : tokens(tokens_of), problem(problem_of)
    {
    }

    bool header(point_pairs& points)
    {
        return header_integer(1, points.n) && header_integer(2, points.p);
    }

    bool coordinates(point_pairs& points)
    {
        // Widened before doubling, as n = 2147483647 needs 4294967294 numbers, too many for a
        // signed 32-bit integer. The caller has already turned away a negative n, which would
        // become a huge count here.
        const auto numbers = static_cast<std::uint64_t>(points.n) * 2;
        // At most 2^21 values are reserved ahead, so a large n over short data does not claim
        // memory for numbers that never come; push_back grows beyond that.
        points.xy.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(numbers, 1U << 21)));
        for (std::uint64_t k = 0; k < numbers; ++k) {
            scanned_token token;
            const std::uint64_t item = k + 3;
            if (!tokens.next(token)) {
                data_end_before(item, points.n);
                return false;
            }
            float value = 0.0F;
            if (token.length > token.kept || !read_whole_real(token.text(), value)) {
                not_a_number(token, item, problem_kind::not_a_real, " is not a real number (");
                return false;
            }
            points.xy.push_back(value);
        }
        return true;
    }

    bool nothing_after(const point_pairs& points)
    {
        scanned_token token;
        if (!tokens.next(token)) {
            return true;
        }
        problem.set(problem_kind::text_after_points, token.line, token.column,
                    2 * static_cast<std::uint64_t>(points.n) + 3, token.text(),
                    {quoted(token), " follows the last pair: the header gives n = ",
                     static_cast<std::uint64_t>(points.n), ", and the program reads no further"});
        return false;
    }

  private:
    bool header_integer(std::uint64_t item, std::int32_t& value)
    {
        scanned_token token;
        if (!tokens.next(token)) {
            data_end_before(item, -1);
            return false;
        }
        if (token.length > token.kept || !read_whole_integer(token.text(), value)) {
            not_a_number(token, item, problem_kind::not_an_integer,
                         " is not an integer of 32 bits (");
            return false;
        }
        return true;
    }

    void not_a_number(const scanned_token& token, std::uint64_t item, problem_kind kind,
                      std::string_view what)
    {
        std::array<char, 48> name_text{};
        const std::string_view name = item_name(item, name_text);
        problem.set(kind, token.line, token.column, item, token.text(),
                    {quoted(token), what, name, ", number ", item, " of the data)"});
    }

    void data_end_before(std::uint64_t item, std::int32_t n)
    {
        std::array<char, 48> name_text{};
        const std::string_view name = item_name(item, name_text);
        // A negative n says that the header itself is incomplete, so no count can be named.
        // Otherwise, with n = 3 and 5 numbers present, item is 6, the y of point 1, and the
        // message asks for 8 numbers.
        if (n < 0) {
            problem.set(problem_kind::too_few_numbers, tokens.current_line(),
                        tokens.current_column(), item, {},
                        {"the data end before ", name, ": a point file begins with n and p"});
            return;
        }
        problem.set(problem_kind::too_few_numbers, tokens.current_line(), tokens.current_column(),
                    item, {},
                    {"the data end before ", name, " (number ", item,
                     "): n = ", static_cast<std::uint64_t>(n), " needs ",
                     2 * static_cast<std::uint64_t>(n) + 2, " numbers"});
    }

    std::string_view quoted(const scanned_token& token)
    {
        return quoted_text(token.text(), quote_space);
    }

    token_scanner& tokens;
    text_problem& problem;
    std::array<char, 64> quote_space{};
};

} // namespace

bool read_whole_real(std::string_view text, float& value)
{
    // The source would end the data at a 0x1A and so take less than text.
    byte_source source(text);
    // The last test demands that read_real has used up the whole text, so a number with anything
    // behind it is refused. It comes after the conversion, so value may have changed even when the
    // result is false.
    return !text.empty() && !is_white_space(static_cast<unsigned char>(text[0])) &&
           text.find(static_cast<char>(end_of_file_mark)) == std::string_view::npos &&
           read_real(source, value) == read_outcome::stored &&
           source.peek() == byte_source::end_of_data;
}

bool read_whole_integer(std::string_view text, std::int32_t& value)
{
    const bool negative = text.starts_with('-');
    const std::string_view digits = text.substr(text.starts_with('+') || negative ? 1 : 0);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
        return false;
    }
    // The magnitude, saturated above 2^31: leading zeros are allowed.
    constexpr std::uint64_t above_range = std::uint64_t{1} << 31;
    std::uint64_t magnitude = 0;
    for (const char c : digits) {
        // Capping at 2^31 + 1 after each digit keeps the next product far below 2^64 however many
        // digits follow, and a capped value stays out of range.
        magnitude = std::min(magnitude * 10 + static_cast<std::uint64_t>(c - '0'), above_range + 1);
    }
    // The negative side reaches one further: -2147483648 passes, 2147483648 does not.
    if (magnitude > (negative ? above_range : above_range - 1)) {
        return false;
    }
    // The reader's own integer read then gives that very value (digits and
    // a sign hold no 0x1A).
    byte_source source(text);
    return read_integer(source, value) == read_outcome::stored;
}

strict_outcome read_points_strictly(byte_input& input, point_pairs& points, text_problem& problem)
{
    points = point_pairs{};
    constexpr std::size_t window_bytes = std::size_t{64} * 1024;
    input_window window(input, window_bytes);
    if (!window.allocated()) {
        return strict_outcome::no_memory;
    }
    token_scanner tokens(window);
    tokens.skip_byte_order_mark();
    strict_reading reading(tokens, problem);
    try {
        strict_outcome outcome = strict_outcome::ok;
        if (!reading.header(points)) {
            outcome = strict_outcome::bad_header;
        } else if (points.n < 0) {
            outcome = strict_outcome::negative_count;
        } else if (!reading.coordinates(points) || !reading.nothing_after(points)) {
            outcome = strict_outcome::bad_text;
        }
        // A failed read looks like the end of the data to the scanner, so the outcome can be too
        // few numbers or even ok. This test therefore comes last and overrides it; points may
        // still hold what was read before.
        if (window.read_failed()) {
            return strict_outcome::cannot_read;
        }
        return outcome;
    } catch (const std::bad_alloc&) {
        return strict_outcome::no_memory;
    }
}

} // namespace distance_matrix::detail
