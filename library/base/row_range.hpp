// The one check of a row range [first, first + row_count) of a set of n
// points, for every call that takes one.
#pragma once

#include <distance_matrix/distance_matrix.hpp>

#include <cstdint>

namespace distance_matrix::detail {

// row_out_of_range unless 0 <= first, 0 <= row_count and first + row_count
// <= n (written so that nothing overflows).
inline status check_row_range(std::int32_t n, std::int32_t first, std::int32_t row_count)
{
    if (first < 0 || row_count < 0 || first > n - row_count) {
        return status::row_out_of_range;
    }
    return status::ok;
}

} // namespace distance_matrix::detail
