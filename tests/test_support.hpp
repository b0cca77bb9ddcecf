// Small helpers the test suites share: float bits, matrix lines, and the
// real point sets.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#ifndef PMEDIAN_DATA_DIR
#error "PMEDIAN_DATA_DIR must name the folder of the real point sets"
#endif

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

// The real point sets that the whole-run tests take, smallest first: every
// set of the data folder but usa13509, whose matrix file is 1.25 GB.
inline constexpr std::array<const char*, 9> real_point_sets = {
    "ch150.txt",  "lin318.txt",  "u724.txt",   "u1060.txt", "rl1304.txt",
    "fl1400.txt", "pcb3038.txt", "fl3795.txt", "rl5934.txt"};

// Where a real point set lies: the folder PMEDIAN_DATA_DIR (a cache variable
// of the build). Tests skip a set the folder does not hold.
inline std::filesystem::path real_point_set_path(std::string_view name)
{
    return std::filesystem::path(PMEDIAN_DATA_DIR) / name;
}

// Test names after the sets, without ".txt".
inline std::string real_point_set_test_name(const ::testing::TestParamInfo<const char*>& info)
{
    const std::string name = info.param;
    return name.substr(0, name.find('.'));
}

} // namespace pmtest
