// The memory a call's outputs occupy, and whether two of them share a byte:
// a call with several outputs refuses ones that do, before it writes any,
// since it would write one over the other and may read back what it wrote
// (the radius pairs place their columns by the offsets they wrote first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace distance_matrix::detail {

// The bytes [begin, begin + size) of one output; an output of no bytes, or
// a null one, shares memory with nothing.
struct output_range {
    const void* begin = nullptr;
    std::size_t size = 0;
};

// count entries of type T from first; the size saturates where count entries
// would not fit in the address space, which no array the caller holds does.
template <typename T> output_range output_of(const T* first, std::uint64_t count)
{
    constexpr std::uint64_t most = std::numeric_limits<std::size_t>::max() / sizeof(T);
    const std::size_t size = count > most ? std::numeric_limits<std::size_t>::max()
                                          : static_cast<std::size_t>(count) * sizeof(T);
    return {first, first == nullptr ? 0 : size};
}

// Whether a and b share a byte. The addresses are compared as integers:
// the built-in order of pointers is defined only within one array, and the
// outputs are meant to be different ones. The distance from the lower start
// is taken, so no end is computed that could pass the top of the addresses.
inline bool outputs_overlap(output_range a, output_range b)
{
    if (a.size == 0 || b.size == 0) {
        return false;
    }
    const auto a_begin = reinterpret_cast<std::uintptr_t>(a.begin);
    const auto b_begin = reinterpret_cast<std::uintptr_t>(b.begin);
    return a_begin <= b_begin ? b_begin - a_begin < a.size : a_begin - b_begin < b.size;
}

} // namespace distance_matrix::detail
