// A client linked to the static library that defines, for its own use,
// functions with the names and signatures of the library's internal
// routines. The library keeps its routines in its own namespace, so the
// client's never take their place: the distances stay right and the link
// has no duplicate symbol.
#include <distance_matrix/distance_matrix.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The client's own routines, deliberately wrong for the library's purposes.
float squared_distance(float, float, float, float)
{
    return 1.0f;
}
float pair_distance(float, float, float, float)
{
    return 1.0f;
}
float newton_sqrt(float)
{
    return 1.0f;
}
float newton_sqrt_one(float)
{
    return 1.0f;
}
std::size_t first_not_a_number(const float*, std::size_t)
{
    return 0;
}
std::size_t format_distance_text(float, char*)
{
    return 0;
}
int read_integer()
{
    return 0;
}
void skip_white_space() {}
struct byte_source {
    int unused = 0;
};
byte_source make_byte_source()
{
    return {};
}

namespace {

constexpr char three_points[] = "3 1\n0 0\n3 4\n6 8\n";

TEST(StaticClient, DistancesIgnoreTheClientsNamesakes)
{
    dm_points* points = nullptr;
    ASSERT_EQ(dm_read_points_memory(three_points, sizeof three_points - 1, &points), DM_OK);
    EXPECT_EQ(dm_pair_distance(points, 0, 1), 5.0f);
    EXPECT_EQ(dm_pair_distance(points, 0, 2), 10.0f);
    float run[3] = {};
    EXPECT_EQ(dm_distances(points, 0, 3, run), DM_OK);
    EXPECT_EQ(run[0], 5.0f);
    EXPECT_EQ(run[1], 10.0f);
    EXPECT_EQ(run[2], 5.0f);
    char text[DM_DISTANCE_TEXT_MAX];
    EXPECT_EQ(std::string(text, dm_format_distance(run[0], text)), "    5.00000");
    dm_free_points(points);
    // The client's own functions are the ones it calls.
    EXPECT_EQ(squared_distance(0, 0, 3, 4), 1.0f);
    EXPECT_EQ(newton_sqrt(25.0f), 1.0f);
    EXPECT_EQ(read_integer() + make_byte_source().unused, 0);
    skip_white_space();
    EXPECT_EQ(pair_distance(0, 0, 3, 4) + newton_sqrt_one(4.0f), 2.0f);
    EXPECT_EQ(first_not_a_number(nullptr, 0) + format_distance_text(0, nullptr), 0u);
}

} // namespace
