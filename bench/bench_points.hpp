// Point sets the benchmarks share: the same points in every run of every
// benchmark that asks for the same n, kind and seed.
#pragma once

#include <distance_matrix/distance_matrix.hpp>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

// n points uniform in [0, 10000), or a mixture of 50 Gaussian clusters of
// widths 5 to 300 in the same square, drawn from seed.
inline distance_matrix::point_set make_points(std::int32_t n, bool clustered,
                                              std::uint64_t seed = 2026)
{
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> square(0.0, 10000.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> width(5.0, 300.0);
    std::vector<double> centres;
    std::vector<double> widths;
    for (int c = 0; c < 50; ++c) {
        centres.push_back(square(engine));
        centres.push_back(square(engine));
        widths.push_back(width(engine));
    }
    std::vector<double> xy;
    xy.reserve(2 * static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        if (!clustered) {
            xy.push_back(square(engine));
            xy.push_back(square(engine));
            continue;
        }
        const auto c = static_cast<std::size_t>(engine() % 50);
        xy.push_back(centres[2 * c] + normal(engine) * widths[c]);
        xy.push_back(centres[2 * c + 1] + normal(engine) * widths[c]);
    }
    distance_matrix::point_set points;
    (void)points.assign_pairs(n, 0, xy.data());
    return points;
}

} // namespace bench
