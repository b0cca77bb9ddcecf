// The real point sets of the data folder, for the tests that run whole files.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#ifndef PMEDIAN_DATA_DIR
#error "PMEDIAN_DATA_DIR must name the folder of the real point sets"
#endif

// 1 when a missing point set fails the test instead of skipping it (the
// build option PMEDIAN_REQUIRE_DATA, on in CI).
#ifndef PMEDIAN_REQUIRE_DATA
#define PMEDIAN_REQUIRE_DATA 0
#endif

namespace pmtest {

// The real point sets that the whole-run tests take, smallest first: every
// set of the data folder but usa13509, whose matrix file is 1.25 GB.
inline constexpr std::array<const char*, 9> real_point_sets = {
    "ch150.txt",  "lin318.txt",  "u724.txt",   "u1060.txt", "rl1304.txt",
    "fl1400.txt", "pcb3038.txt", "fl3795.txt", "rl5934.txt"};

// Where a real point set lies: the folder PMEDIAN_DATA_DIR (a cache variable
// of the build).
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

// Whether the point set at path is there. When it is not, the test fails if
// the build requires the data folder and is skipped otherwise; either way the
// caller returns at once.
inline bool have_real_point_set(const std::filesystem::path& path)
{
    if (std::filesystem::exists(path)) {
        return true;
    }
    [&path] {
        if (PMEDIAN_REQUIRE_DATA) {
            FAIL() << "no point set at " << path
                   << " (the build requires the data folder: PMEDIAN_REQUIRE_DATA)";
        }
        GTEST_SKIP() << "no point set at " << path;
    }();
    return false;
}

} // namespace pmtest
