// Small helpers the test suites share: float bits, the square root's pruning
// margin and matrix lines. Needs nothing but the standard library, so that
// every test can include it; the real point sets are in real_point_sets.hpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace pmtest {

// The bit pattern of a float, so that -0 differs from 0 and NaNs compare.
inline std::uint32_t bits_of(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline std::vector<std::uint32_t> bits_of(const std::vector<float>& values)
{
    std::vector<std::uint32_t> result;
    result.reserve(values.size());
    for (const float value : values) {
        result.push_back(bits_of(value));
    }
    return result;
}

inline float from_bits(std::uint32_t bits)
{
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The bound the nearest-neighbour searches prune by: whether d = newton_sqrt(s)
// keeps d^2 (exact in double) within s (1 +- 2^-20), for s a positive finite
// single but 2^-149; true for every other s.
inline bool within_pruning_margin(float sum, float root)
{
    if (!(sum > 0.0f && sum < std::numeric_limits<float>::infinity()) ||
        sum == std::numeric_limits<float>::denorm_min()) {
        return true;
    }
    const double square = static_cast<double>(root) * static_cast<double>(root);
    const double s = sum;
    return square >= s * (1.0 - 0x1p-20) && square <= s * (1.0 + 0x1p-20);
}

// The texts as lines of a matrix file, each followed by CR LF.
inline std::string crlf_lines(std::initializer_list<std::string_view> texts)
{
    std::string bytes;
    for (const std::string_view text : texts) {
        bytes += text;
        bytes += "\r\n";
    }
    return bytes;
}

} // namespace pmtest
