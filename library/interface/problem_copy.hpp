// The one copy of a refused file's problem from one of its three forms into
// another: the readers' text_problem, the C++ interface's file_problem and
// the C interface's dm_file_problem hold the same fields under the same
// names, with arrays of the same sizes, in an order and with integer types
// that differ.
#pragma once

#include <cstring>
#include <iterator>

namespace distance_matrix::detail {

// Sets every field of *to from from; nothing when to is null. The kind keeps
// its number (the enumerations of the three forms have the same values).
template <typename From, typename To> void copy_problem(const From& from, To* to)
{
    static_assert(sizeof(From::text) == sizeof(To::text) &&
                      sizeof(From::message) == sizeof(To::message),
                  "the texts of a problem have one size in every form");
    if (to == nullptr) {
        return;
    }
    to->kind = static_cast<decltype(to->kind)>(from.kind);
    to->line = from.line;
    to->column = from.column;
    to->item = from.item;
    to->text_length = from.text_length;
    std::memcpy(std::data(to->text), std::data(from.text), sizeof(To::text));
    std::memcpy(std::data(to->message), std::data(from.message), sizeof(To::message));
}

// Sets *to to no problem (kind none, every field 0); nothing when to is null.
template <typename To> void clear_problem(To* to)
{
    if (to != nullptr) {
        *to = To{};
    }
}

} // namespace distance_matrix::detail
