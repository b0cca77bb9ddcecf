// The reference conversion from decimal to single, for tests: slow and
// obviously correct, and built on nothing of the library's conversion but
// its exact comparison (compare_decimal_with_binary), which the tests check
// by hand on its own.
#pragma once

#include <cstdint>
#include <string_view>

namespace pmtest {

// The single nearest D * 10^E by the rule of decimal_to_single()
// (decimal_to_single.hpp): a binary search over every finite non-negative
// single for the largest one not above the decimal, with an exact
// comparison at every step, then one exact comparison with the rounding
// boundary above it. Beyond the largest finite single that boundary is the
// overflow tie point, and the next single is infinity. Takes what
// compare_decimal_with_binary takes: at most max_decimal_digits digits and
// |E| <= 1100.
float decimal_to_single_reference(bool negative, std::string_view digits, std::int32_t exponent10);

} // namespace pmtest
