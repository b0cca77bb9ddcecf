#include "files/matrix_file_reader.hpp"

#include "pairs/pair_walk.hpp"
#include "text/line_text.hpp"
#include "text/number_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

namespace distance_matrix::detail {

namespace {

// The bytes a valid line may take: the longest text and CR LF. A line is
// judged from at most this many bytes.
constexpr std::size_t line_bytes_most = distance_line_max_length;

// The window: large reads, as the file is taken once from front to back.
constexpr std::size_t window_bytes = std::size_t{1} << 20;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The bytes of the line at text up to its line end (or the end), for a
// message.
std::string_view line_for_message(const char* text, std::size_t available)
{
    const std::string_view rest(text, std::min(available, problem_text_kept + 1));
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

// One integer as format_header_line writes it: "0", or an optional '-' and
// digits without a leading zero, within 32 bits. Moves at past it.
bool parse_header_integer(std::string_view text, std::size_t& at, std::int32_t& value)
{
    const std::size_t start = at;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) {
        ++at;
    }
    const std::size_t digits_start = at;
    while (at < text.size() && is_digit(text[at])) {
        ++at;
    }
    const std::size_t digits = at - digits_start;
    if (digits == 0 || (text[digits_start] == '0' && (digits > 1 || negative))) {
        return false;
    }
    const auto parsed = std::from_chars(text.data() + start, text.data() + at, value);
    return parsed.ec == std::errc{};
}

// "n p" and its line end, from the window; n >= 0.
matrix_read_outcome parse_header(input_window& window, std::int32_t& n, std::int32_t& p,
                                 text_problem& problem)
{
    const std::size_t available = window.fill(header_line_max_length);
    const std::string_view text(window.data(), available);
    std::size_t at = 0;
    bool valid = parse_header_integer(text, at, n) && at < text.size() && text[at++] == ' ' &&
                 parse_header_integer(text, at, p) && n >= 0;
    if (valid && text.substr(at).starts_with("\r\n")) {
        at += 2;
    } else if (valid && text.substr(at).starts_with("\n")) {
        at += 1;
    } else {
        valid = false;
    }
    if (!valid) {
        if (window.read_failed()) {
            return matrix_read_outcome::cannot_read;
        }
        const std::string_view found = line_for_message(window.data(), available);
        std::array<char, 64> quoted{};
        if (available == 0) {
            problem.set(problem_kind::matrix_header, 1, 0, 0, found,
                        {"the file is empty, not a matrix file"});
        } else {
            problem.set(problem_kind::matrix_header, 1, 0, 0, found,
                        {quoted_text(found, quoted),
                         " is not the header of a matrix file (n and p, n >= 0, as the writer "
                         "writes them)"});
        }
        return matrix_read_outcome::bad_file;
    }
    window.consume(at);
    return matrix_read_outcome::ok;
}

// Scaled values of 10 integer digits and 5 decimals stay below 10^15 < 2^53.
constexpr std::size_t exact_integer_digits = 10;
constexpr double decimal_scale = 100000.0;

// One distance line at bytes[0, available): its value and its length with
// the line end; false when the bytes there are no such line. available is at
// least line_bytes_most unless the input ends sooner; nothing beyond
// line_bytes_most bytes is looked at.
bool parse_distance_line(const char* bytes, std::size_t available, double& value,
                         std::size_t& length)
{
    const std::size_t limit = std::min(available, line_bytes_most);
    std::size_t k = 0;
    while (k < limit && bytes[k] == ' ') {
        ++k;
    }
    const std::size_t blanks = k;
    const std::string_view rest(bytes + k, limit - k);
    // "1.#INF0" begins with a digit: it is looked for first.
    if (rest.starts_with("1.#INF0")) {
        value = std::numeric_limits<double>::infinity();
        k += 7;
    } else if (rest.starts_with("-1.#IND0")) {
        value = std::numeric_limits<double>::quiet_NaN();
        k += 8;
    } else if (!rest.empty() && is_digit(rest[0])) {
        // Digits, '.', five digits.
        std::uint64_t integer = 0;
        std::size_t digits = 0;
        while (k < limit && is_digit(bytes[k])) {
            integer = integer * 10 + static_cast<std::uint64_t>(bytes[k] - '0');
            ++digits;
            ++k;
            if (digits > exact_integer_digits) {
                break;
            }
        }
        while (k < limit && is_digit(bytes[k])) {
            ++digits;
            ++k;
        }
        if ((digits > 1 && bytes[blanks] == '0') || k + 6 > limit || bytes[k] != '.') {
            return false;
        }
        std::uint64_t fraction = 0;
        for (std::size_t d = 1; d <= 5; ++d) {
            if (!is_digit(bytes[k + d])) {
                return false;
            }
            fraction = fraction * 10 + static_cast<std::uint64_t>(bytes[k + d] - '0');
        }
        k += 6;
        if (digits <= exact_integer_digits) {
            value = static_cast<double>(integer * 100000 + fraction) / decimal_scale;
        } else {
            (void)std::from_chars(bytes + blanks, bytes + k, value);
        }
    } else {
        return false;
    }
    const std::size_t text_length = k - blanks;
    const bool aligned = text_length >= distance_field_width
                             ? blanks == 0
                             : blanks + text_length == distance_field_width;
    if (!aligned) {
        return false;
    }
    if (k < limit && bytes[k] == '\n') {
        length = k + 1;
        return true;
    }
    if (k + 1 < limit && bytes[k] == '\r' && bytes[k + 1] == '\n') {
        length = k + 2;
        return true;
    }
    return false;
}

// What is wrong with line (counted from 1) at the window's place: a line
// the input ends inside, without line end, was cut short; any other is no
// distance line.
void describe_bad_line(const input_window& window, std::uint64_t line, text_problem& problem)
{
    const std::size_t available = window.available();
    const std::string_view found = line_for_message(window.data(), available);
    const bool cut_short =
        available < line_bytes_most && std::memchr(window.data(), '\n', available) == nullptr;
    std::array<char, 64> quoted{};
    if (cut_short) {
        problem.set(problem_kind::no_line_end, line, 0, 0, found,
                    {"the file ends inside ", quoted_text(found, quoted),
                     ", which has no line end: it was cut short"});
        return;
    }
    problem.set(problem_kind::distance_line, line, 0, 0, found,
                {quoted_text(found, quoted),
                 " is not a distance line as the writer writes it (a five-decimal text, "
                 "1.#INF0 or -1.#IND0, right-aligned in 11 columns)"});
}

// The distance lines of the pairs pairs into out, then the end of the file.
matrix_read_outcome parse_distance_lines(input_window& window, std::uint64_t pairs, double* out,
                                         text_problem& problem)
{
    for (std::uint64_t k = 0; k < pairs; ++k) {
        if (window.available() < line_bytes_most) {
            window.fill(line_bytes_most);
        }
        const std::uint64_t line = k + 2;
        if (window.available() == 0) {
            if (window.read_failed()) {
                return matrix_read_outcome::cannot_read;
            }
            problem.set(
                problem_kind::missing_lines, line, 0, pairs + 1, {},
                {"the file ends before this line, but its header asks for ", pairs + 1, " lines"});
            return matrix_read_outcome::bad_file;
        }
        std::size_t length = 0;
        if (!parse_distance_line(window.data(), window.available(), out[k], length)) {
            if (window.read_failed()) {
                return matrix_read_outcome::cannot_read;
            }
            describe_bad_line(window, line, problem);
            return matrix_read_outcome::bad_file;
        }
        window.consume(length);
    }
    if (window.fill(1) != 0) {
        const std::string_view found = line_for_message(window.data(), window.available());
        std::array<char, 64> quoted{};
        problem.set(problem_kind::text_after_matrix, pairs + 2, 0, 0, found,
                    {quoted_text(found, quoted),
                     " follows the last line of the matrix (its header asks for ", pairs + 1,
                     " lines)"});
        return matrix_read_outcome::bad_file;
    }
    return window.read_failed() ? matrix_read_outcome::cannot_read : matrix_read_outcome::ok;
}

} // namespace

matrix_read_outcome read_matrix_header(byte_input& input, std::int32_t& n, std::int32_t& p,
                                       text_problem& problem)
{
    n = 0;
    p = 0;
    input_window window(input, header_line_max_length);
    if (!window.allocated()) {
        return matrix_read_outcome::no_memory;
    }
    return parse_header(window, n, p, problem);
}

matrix_read_outcome read_matrix_values(byte_input& input, double* out, std::uint64_t capacity,
                                       std::int32_t& n, std::int32_t& p, text_problem& problem)
{
    n = 0;
    p = 0;
    input_window window(input, window_bytes);
    if (!window.allocated()) {
        return matrix_read_outcome::no_memory;
    }
    if (const matrix_read_outcome header = parse_header(window, n, p, problem);
        header != matrix_read_outcome::ok) {
        return header;
    }
    const std::uint64_t pairs = pairs_of(static_cast<std::uint64_t>(n));
    if (capacity < pairs) {
        return matrix_read_outcome::too_small;
    }
    return parse_distance_lines(window, pairs, out, problem);
}

} // namespace distance_matrix::detail
