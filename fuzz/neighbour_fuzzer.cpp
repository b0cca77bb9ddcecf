// Nearest neighbours (each point excluded, and included, among its own
// candidates) and pairs within a radius on small point sets made from
// arbitrary bytes, against brute force: every other point's distance by the
// defining routines, sorted by distance, then index.
//
// Bytes: k, a radius selector, then per coordinate one byte that picks a
// value from a palette of corners (duplicates, grid values, huge, infinite,
// NaN, subnormal, near 2^-75) or, for a selector of 0xFF, four raw bytes of
// a float. The first half of the points are the set, the second half the
// clients of the facilities query.
#include <distance_matrix/distance_matrix.hpp>

#include "pairs/pair_distance.hpp"
#include "square_root/newton_sqrt.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

using namespace distance_matrix::detail;

namespace {

// Enough points for a few leaves of the index, so that queries hand their
// thresholds on from leaf to leaf.
constexpr std::size_t point_cap = 120;

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "neighbour fuzzer: %s\n", what);
    std::abort();
}

// Selectors 0 to 21 index the table, 0xFE gives NaN, and the rest fall on the integers -4 to 4:
// selector 22 gives 22 % 9 - 4 = 0.
float palette(std::uint8_t selector)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    static const float values[] = {
        0.0f,     1.0f,    -1.0f, 2.0f, 3.0f,   0.5f,   1e30f,  -1e30f,
        1e19f,    3.4e38f, inf,   -inf, 1e-45f, 3e-45f, 1e-38f, 1.2f * 0x1p-75f,
        0x1p-74f, 1e-30f,  4.0f,  5.0f, 100.0f, -7.0f};
    constexpr std::size_t palette_size = sizeof values / sizeof values[0];
    if (selector == 0xFE) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (selector < palette_size) {
        return values[selector];
    }
    // Small integers: grids with many equal distances.
    return static_cast<float>(selector % 9) - 4.0f;
}

// A cursor over the input: data and size move together, so size is what remains. Once it is used
// up, byte() yields 0 for ever, and coordinate() then yields palette(0), which is 0.0.
struct reader {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte()
    {
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }
    float coordinate()
    {
        const std::uint8_t selector = byte();
        // The selector is already consumed here, so size counts only the bytes after it. A 0xFF
        // with fewer than four left falls back to the palette, where 255 % 9 - 4 gives -1.
        if (selector != 0xFF || size < 4) {
            return palette(selector);
        }
        std::uint32_t bits = 0;
        std::memcpy(&bits, data, 4);
        data += 4;
        size -= 4;
        return std::bit_cast<float>(bits);
    }
};

struct found_pair {
    float distance;
    std::int32_t index;
};

// The reference answer: distances from (qx, qy) to the points of the set, nearest first. skip
// leaves out the query point itself; -1 matches no index and so leaves out none.
std::vector<found_pair> brute_force(float qx, float qy, const distance_matrix::point_set& set,
                                    std::int32_t skip)
{
    std::vector<found_pair> all;
    for (std::int32_t j = 0; j < set.n(); ++j) {
        const auto at = static_cast<std::size_t>(j);
        const float d = newton_sqrt(squared_distance(qx, qy, set.x()[at], set.y()[at]));
        // NaN distances are never neighbours. They must also stay out of the sort, because a NaN
        // would break the strict ordering its comparison has to provide.
        if (j != skip && !std::isnan(d)) {
            all.push_back({d, j});
        }
    }
    std::sort(all.begin(), all.end(), [](const found_pair& a, const found_pair& b) {
        // The index breaks ties, so no two entries compare equal and the order is unique although
        // std::sort is not stable.
        return a.distance != b.distance ? a.distance < b.distance : a.index < b.index;
    });
    return all;
}

// Stricter than ==, since +0 and -0 differ, but NaNs match whatever their payload.
bool same_bits(float a, float b)
{
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
           (std::isnan(a) && std::isnan(b));
}

// Compares one row of k slots with the reference. With k = 3 and two expected neighbours, slots 0
// and 1 must match them and slot 2 must hold -1 and NaN.
void check_row(const std::vector<found_pair>& expected, std::int32_t k, const std::int32_t* indices,
               const float* distances)
{
    for (std::size_t t = 0; t < static_cast<std::size_t>(k); ++t) {
        const bool filled = t < expected.size();
        if (indices[t] != (filled ? expected[t].index : -1)) {
            fault("nearest: wrong index");
        }
        if (!same_bits(distances[t],
                       filled ? expected[t].distance : std::numeric_limits<float>::quiet_NaN())) {
            fault("nearest: wrong distance");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    reader input{data, size};
    const std::int32_t k = 1 + input.byte() % 12;
    const std::uint8_t radius_selector = input.byte();
    std::vector<float> xs;
    std::vector<float> ys;
    while (input.size > 0 && xs.size() < point_cap) {
        xs.push_back(input.coordinate());
        ys.push_back(input.coordinate());
    }
    const auto n = static_cast<std::int32_t>(xs.size() / 2 + xs.size() % 2);
    const auto m = static_cast<std::int32_t>(xs.size()) - n;
    distance_matrix::point_set set;
    distance_matrix::point_set clients;
    if (set.assign_xy(n, 0, xs.data(), ys.data()) != distance_matrix::status::ok ||
        clients.assign_xy(m, 0, xs.data() + n, ys.data() + n) != distance_matrix::status::ok) {
        fault("points from arrays failed");
    }
    const distance_matrix::neighbour_index index(set);

    std::vector<std::int32_t> indices;
    std::vector<float> distances;
    if (index.nearest(k, 0, n, indices, distances) != distance_matrix::status::ok) {
        fault("nearest failed");
    }
    for (std::int32_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const std::size_t row = at * static_cast<std::size_t>(k);
        check_row(brute_force(set.x()[at], set.y()[at], set, i), k, indices.data() + row,
                  distances.data() + row);
    }
    if (index.nearest_including_self(k, 0, n, indices, distances) != distance_matrix::status::ok) {
        fault("nearest including self failed");
    }
    for (std::int32_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const std::size_t row = at * static_cast<std::size_t>(k);
        check_row(brute_force(set.x()[at], set.y()[at], set, -1), k, indices.data() + row,
                  distances.data() + row);
    }
    if (index.nearest_to(clients, k, 0, m, indices, distances) != distance_matrix::status::ok) {
        fault("nearest facilities failed");
    }
    for (std::int32_t c = 0; c < m; ++c) {
        const auto at = static_cast<std::size_t>(c);
        const std::size_t row = at * static_cast<std::size_t>(k);
        check_row(brute_force(clients.x()[at], clients.y()[at], set, -1), k, indices.data() + row,
                  distances.data() + row);
    }

    // A radius from the palette, or the distance of one of the pairs (a tie
    // at the border).
    float radius = std::fabs(palette(radius_selector));
    if (radius_selector >= 0x80 && n >= 2) {
        radius = set.distance(0, n - 1);
    }
    if (std::isnan(radius)) {
        radius = std::numeric_limits<float>::infinity();
    }
    std::vector<std::uint64_t> offsets;
    std::vector<std::int32_t> columns;
    std::vector<float> found;
    std::uint64_t count = 0;
    if (index.within(radius, 0, n, offsets, columns, found) != distance_matrix::status::ok ||
        index.within_count(radius, 0, n, count) != distance_matrix::status::ok ||
        count != offsets.back()) {
        fault("within failed");
    }
    for (std::int32_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        std::vector<found_pair> expected;
        for (const found_pair& other : brute_force(set.x()[at], set.y()[at], set, i)) {
            if (other.distance <= radius) {
                expected.push_back(other);
            }
        }
        std::sort(expected.begin(), expected.end(),
                  [](const found_pair& a, const found_pair& b) { return a.index < b.index; });
        if (offsets[at + 1] - offsets[at] != expected.size()) {
            fault("within: wrong count");
        }
        for (std::size_t t = 0; t < expected.size(); ++t) {
            const auto entry = static_cast<std::size_t>(offsets[at]) + t;
            if (columns[entry] != expected[t].index ||
                !same_bits(found[entry], expected[t].distance)) {
                fault("within: wrong pair");
            }
        }
    }
    return 0;
}
