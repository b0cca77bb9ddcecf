// Point sets and the program's matrix files of them, for the tests that set
// the library's calls beside the program: the bundled example, the named real
// sets of the data folder, the program's file for any points, and a point set
// read by the library. Header only and public interface only, so that the
// client-built library test (C++17, shared library) takes it as the internal
// tests do.
#pragma once

#include <distance_matrix/distance_matrix.hpp>

#include "program_runner.hpp"
#include "real_point_sets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#ifndef PMEDIAN_SOURCE_DIR
#error "PMEDIAN_SOURCE_DIR must name the source tree, for its bundled example"
#endif

namespace pmtest {

// The matrix file the program writes for these points (the program's run
// must succeed: title only).
inline std::string program_matrix(std::string_view points)
{
    const scratch_directory directory;
    directory.write("pmedian.txt", points);
    const run_result result = directory.run();
    EXPECT_EQ(result.output, title_bytes);
    return directory.read("pmedian.dat");
}

// The point set the library reads from these bytes, which it must accept.
inline distance_matrix::point_set points_of(std::string_view bytes)
{
    distance_matrix::point_set points;
    EXPECT_EQ(points.read_bytes(bytes), distance_matrix::status::ok);
    return points;
}

struct point_source {
    std::string what;
    std::string bytes;
};

inline point_source bundled_example()
{
    return {"the bundled example",
            read_file(std::filesystem::path(PMEDIAN_SOURCE_DIR) / "examples" / "pmedian.txt")};
}

// The named real sets the data folder holds, for tests that take other
// sources too: a missing one fails the test when the build requires the data
// folder, and is left out otherwise, so that the other sources still run.
inline std::vector<point_source> real_sources(std::initializer_list<const char*> names)
{
    std::vector<point_source> sources;
    for (const char* name : names) {
        const std::filesystem::path path = real_point_set_path(name);
        if (std::filesystem::exists(path)) {
            sources.push_back({name, read_file(path)});
        } else if (PMEDIAN_REQUIRE_DATA) {
            ADD_FAILURE() << "no point set at " << path
                          << " (the build requires the data folder: PMEDIAN_REQUIRE_DATA)";
        }
    }
    return sources;
}

} // namespace pmtest
