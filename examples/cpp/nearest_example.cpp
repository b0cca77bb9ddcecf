// The 16 nearest neighbours of every point of a point file, as a table: one
// line per point, its number, then the neighbours' numbers and distances in
// ascending order (equal distances by number), each distance exactly the
// value the matrix file holds for that pair. With "self", each point is one
// of its own candidates, at 0, as p-median candidate lists want it (a client
// may be served at its own site).
//
//   nearest_example pmedian.txt [k] [self]
#include <distance_matrix/distance_matrix.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: nearest_example POINT_FILE [K] [self]\n");
        return 2;
    }
    const int k = argc > 2 ? std::atoi(argv[2]) : 16;
    const bool include_self = argc > 3 && std::string_view(argv[3]) == "self";
    distance_matrix::point_set points;
    if (const auto read = points.read_file(argv[1]); read != distance_matrix::status::ok) {
        std::fprintf(stderr, "%s: %s\n", argv[1], distance_matrix::status_text(read));
        return 1;
    }
    // The index is built by the first query and kept for later ones.
    const distance_matrix::neighbour_index index(points);
    std::vector<std::int32_t> neighbours;
    std::vector<float> distances;
    const auto found = include_self
                           ? index.nearest_including_self(k, 0, points.n(), neighbours, distances)
                           : index.nearest(k, 0, points.n(), neighbours, distances);
    if (found != distance_matrix::status::ok) {
        std::fprintf(stderr, "nearest: %s\n", distance_matrix::status_text(found));
        return 1;
    }
    char text[distance_matrix::distance_text_max + 1];
    for (std::int32_t i = 0; i < points.n(); ++i) {
        std::printf("%7d", static_cast<int>(i));
        for (int t = 0; t < k; ++t) {
            const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(k) +
                                   static_cast<std::size_t>(t);
            if (neighbours[at] < 0) {
                break; // fewer than k candidates
            }
            // The distance as the matrix file writes it.
            const std::size_t length = distance_matrix::format_distance(distances[at], text);
            text[length] = '\0';
            std::printf(" %7d:%s", static_cast<int>(neighbours[at]), text);
        }
        std::printf("\n");
    }
    return 0;
}
