// The reference conversion from decimal to single, for tests only: the
// library reads numbers with decimal_to_single() (decimal_to_single.hpp).
#pragma once

#include <cstdint>
#include <string_view>

namespace distance_matrix::detail {

// The reference conversion: a binary search over all finite singles with an
// exact comparison at every step. Slow and obviously correct; the tests
// compare the two.
float decimal_to_single_reference(bool negative, std::string_view digits, std::int32_t exponent10);

} // namespace distance_matrix::detail
