/*
 * Builds problem reports in fixed-size arrays, allocating nothing. Text goes through bounded_text,
 * which cuts off what does not fit and keeps the array zero-terminated, so an overlong message
 * loses its end and no error is raised. quoted_text makes raw bytes printable in an array of the
 * caller's; text_problem::set fills the record and composes its message.
 */
#include "files/file_problem.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace distance_matrix::detail {

namespace {

// Appends to a zero-terminated array, dropping what does not fit.
template <std::size_t size> class bounded_text {
  public:
    explicit bounded_text(std::array<char, size>& into) : out(into) { out[0] = '\0'; }

    void append(std::string_view piece)
    {
        // Never wraps below zero: length stays at most size - 1, the last byte being held for the
        // terminator.
        const std::size_t room = size - 1 - length;
        const std::size_t taken = std::min(room, piece.size());
        if (taken == 0) {
            return;
        }
        std::memcpy(out.data() + length, piece.data(), taken);
        length += taken;
        out[length] = '\0';
    }

    void append(std::uint64_t number)
    {
        // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, and to_chars
        // writes no terminator.
        char digits[20];
        const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    [[nodiscard]] std::string_view view() const { return {out.data(), length}; }

  private:
    std::array<char, size>& out;
    std::size_t length = 0;
};

bool is_printable(unsigned char c)
{
    return c >= 0x20 && c < 0x7F;
}

} // namespace

// The returned view points into out, so it lasts only as long as that array is left alone.
std::string_view quoted_text(std::string_view found, std::array<char, 64>& out)
{
    constexpr char hex[] = "0123456789ABCDEF";
    bounded_text<64> text(out);
    text.append("'");
    // Room for the closing quote and "..." whatever the bytes shown.
    constexpr std::size_t shown_most = 64 - 1 - 5;
    std::size_t shown = 1;
    for (std::size_t k = 0; k < found.size(); ++k) {
        const auto c = static_cast<unsigned char>(found[k]);
        const std::size_t width = is_printable(c) ? 1 : 4;
        // At worst 58 characters are shown, then "..." and the quote make 62, and the terminator
        // 63 of 64.
        if (shown + width > shown_most || k == problem_text_kept) {
            text.append("...");
            break;
        }
        if (width == 1) {
            text.append(std::string_view(&found[k], 1));
        } else {
            // A newline, byte 10, becomes \x0A.
            const char escaped[4] = {'\\', 'x', hex[c >> 4U], hex[c & 15U]};
            text.append(std::string_view(escaped, 4));
        }
        shown += width;
    }
    text.append("'");
    return text.view();
}

void text_problem::set(problem_kind what, std::uint64_t at_line, std::uint64_t at_column,
                       std::uint64_t count, std::string_view found,
                       std::initializer_list<message_piece> pieces)
{
    kind = what;
    line = at_line;
    column = at_column;
    item = count;
    // found must not point into text, whose first byte is cleared here before the copy.
    bounded_text<problem_text_kept + 1> kept(text);
    kept.append(found);
    text_length = kept.view().size();
    bounded_text<problem_message_max + 1> sentence(message);
    if (line != 0) {
        sentence.append("line ");
        sentence.append(line);
        if (column != 0) {
            sentence.append(", column ");
            sentence.append(column);
        }
        sentence.append(": ");
    }
    for (const message_piece& piece : pieces) {
        if (piece.is_number) {
            sentence.append(piece.number);
        } else {
            sentence.append(piece.text);
        }
    }
}

} // namespace distance_matrix::detail
