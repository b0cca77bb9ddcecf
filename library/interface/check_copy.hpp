// The one copy of a matrix file check's report from one of its three forms
// into another: the checker's matrix_comparison, the C++ interface's
// matrix_check and the C interface's dm_matrix_check hold the same fields
// under the same names, with arrays of the same sizes, integer types that
// differ, and the verdict as a call of the first and a field of the others.
#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace distance_matrix::detail {

// Sets every field of to, one reported line that differs, from from.
template <typename From, typename To> void copy_difference(const From& from, To& to)
{
    static_assert(sizeof(From::expected) == sizeof(To::expected) &&
                      sizeof(From::found) == sizeof(To::found),
                  "the texts of a line have one size in every form");
    to.line = from.line;
    to.i = from.i;
    to.j = from.j;
    to.expected_length = from.expected_length;
    to.found_length = from.found_length;
    std::memcpy(std::data(to.expected), std::data(from.expected), sizeof(To::expected));
    std::memcpy(std::data(to.found), std::data(from.found), sizeof(To::found));
}

// Whether the file checked holds the writer's bytes: the checker's form
// works it out, the interfaces' hold it.
template <typename Check> bool identical_of(const Check& check)
{
    if constexpr (std::is_member_function_pointer_v<decltype(&Check::identical)>) {
        return check.identical();
    } else {
        return check.identical != 0;
    }
}

// Sets every field of to from from; the differences past those reported
// are cleared.
template <typename From, typename To> void copy_check(const From& from, To& to)
{
    to = To{};
    to.expected_lines = from.expected_lines;
    to.difference_count = from.difference_count;
    to.missing_lines = from.missing_lines;
    to.extra_bytes = from.extra_bytes;
    to.lf_line_ends = from.lf_line_ends;
    to.first_lf_line = from.first_lf_line;
    to.unterminated_line = from.unterminated_line;
    to.identical = static_cast<decltype(to.identical)>(identical_of(from));
    to.not_a_number_i = from.not_a_number_i;
    to.not_a_number_j = from.not_a_number_j;
    to.reported = static_cast<decltype(to.reported)>(from.reported);
    for (std::size_t k = 0; k < from.reported; ++k) {
        copy_difference(from.differences[k], to.differences[k]);
    }
}

} // namespace distance_matrix::detail
