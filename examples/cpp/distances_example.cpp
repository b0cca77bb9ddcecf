// A first program with the library distance_matrix, in C++: the distances of
// a point file held in memory, as a solver takes them, and the same matrix
// file as the program distance_matrix writes.
//
//   distances_example POINT_FILE MATRIX_FILE
//
// 1. reads the points;
// 2. takes the distance of every pair, block by block, into one table;
// 3. checks single pairs, drawn at random, against the table;
// 4. writes the matrix file through the library and checks that each of its
//    lines holds the text of the distance in the table;
// 5. chooses p medians greedily from the table (p from the point file).
//
// Prints what it found; ends with status 1 on any failure or mismatch.
#include <distance_matrix/distance_matrix.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace dm = distance_matrix;

namespace {

// The bits of a float: two distances agree when their bits do (a NaN is not
// equal to itself, but the library gives the same NaN twice).
std::uint32_t bits_of(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The distances of all pairs in row order: table[k] is the distance of pair
// number k, the pair on line k + 2 of the matrix file.
class distance_table {
  public:
    explicit distance_table(const dm::point_set& points) : n(points.n()), table(points.pairs()) {}

    // Fills the table by blocks of consecutive pairs. A solver whose table
    // would not fit in memory takes one block at a time into a buffer of its
    // own and uses it before asking for the next.
    dm::status fill(const dm::point_set& points)
    {
        constexpr std::uint64_t block = 65536;
        for (std::uint64_t first = 0; first < table.size(); first += block) {
            const std::uint64_t count = std::min<std::uint64_t>(block, table.size() - first);
            const dm::status result = points.distances(first, count, table.data() + first);
            if (result != dm::status::ok) {
                return result;
            }
        }
        return dm::status::ok;
    }

    // The distance between points a and b in either order; 0 from a point to
    // itself.
    [[nodiscard]] float between(std::int32_t a, std::int32_t b) const
    {
        if (a == b) {
            return 0.0f;
        }
        std::uint64_t index = 0;
        (void)dm::pair_index(n, {std::min(a, b), std::max(a, b)}, index);
        return table[index];
    }

    [[nodiscard]] const std::vector<float>& in_row_order() const { return table; }

  private:
    std::int32_t n;
    std::vector<float> table;
};

// Step 3: single pairs at random (the same ones in every run) against the
// table. Returns the number of pairs that differ.
int check_single_pairs(const dm::point_set& points, const distance_table& table)
{
    if (points.pairs() == 0) {
        return 0;
    }
    std::mt19937_64 generator(2026);
    std::uniform_int_distribution<std::uint64_t> any_pair(0, points.pairs() - 1);
    int differing = 0;
    for (int draw = 0; draw < 1000; ++draw) {
        dm::point_pair pair;
        const std::uint64_t index = any_pair(generator);
        (void)dm::pair_of_index(points.n(), index, pair);
        const float single = points.distance(pair.i, pair.j);
        if (bits_of(single) != bits_of(table.in_row_order()[index])) {
            std::printf("pair (%d, %d): %.9g alone, %.9g in the table\n", pair.i, pair.j,
                        static_cast<double>(single),
                        static_cast<double>(table.in_row_order()[index]));
            ++differing;
        }
    }
    return differing;
}

// Step 4: the matrix file's lines, CR LF included, against the header and
// the texts of the table's distances. Returns the number of differing lines.
std::uint64_t check_matrix_file(const char* path, const dm::point_set& points,
                                const distance_table& table)
{
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::string expected = std::to_string(points.n()) + " " + std::to_string(points.p()) + "\r\n";
    std::size_t at = 0;
    std::uint64_t line_number = 1; // counting lines from 1, the header first
    std::uint64_t differing = 0;
    const auto compare_line = [&] {
        const bool same = at <= bytes.size() && bytes.compare(at, expected.size(), expected) == 0;
        if (!same) {
            if (differing++ < 5) {
                std::printf("line %llu of %s is not \"%s\"\n",
                            static_cast<unsigned long long>(line_number), path,
                            expected.substr(0, expected.size() - 2).c_str());
            }
        }
        at += expected.size();
        ++line_number;
    };
    compare_line();
    for (const float distance : table.in_row_order()) {
        char text[dm::distance_text_max];
        const std::size_t length = dm::format_distance(distance, text);
        expected.assign(text, length).append("\r\n");
        compare_line();
    }
    if (at != bytes.size()) {
        std::printf("%s has %zu bytes, not %zu\n", path, bytes.size(), at);
        ++differing;
    }
    return differing;
}

// Step 5, a solver's first pass at the p-median problem: add medians one at
// a time, each time the point that most lowers the sum, over all points, of
// the distance to the nearest median. Returns the medians chosen. Takes
// p n^2 look-ups: a second or so for n in the thousands and p = 10.
std::vector<std::int32_t> greedy_medians(std::int32_t n, std::int32_t p,
                                         const distance_table& table)
{
    std::vector<std::int32_t> medians;
    // nearest[v]: distance from point v to its nearest median so far.
    std::vector<double> nearest(static_cast<std::size_t>(n), std::numeric_limits<double>::max());
    while (static_cast<std::int32_t>(medians.size()) < std::min(p, n)) {
        std::int32_t best = -1;
        double best_sum = std::numeric_limits<double>::max();
        for (std::int32_t candidate = 0; candidate < n; ++candidate) {
            double sum = 0.0;
            for (std::int32_t v = 0; v < n; ++v) {
                sum += std::min(nearest[static_cast<std::size_t>(v)],
                                static_cast<double>(table.between(candidate, v)));
            }
            if (sum < best_sum) {
                best = candidate;
                best_sum = sum;
            }
        }
        medians.push_back(best);
        for (std::int32_t v = 0; v < n; ++v) {
            auto& to_nearest = nearest[static_cast<std::size_t>(v)];
            to_nearest = std::min(to_nearest, static_cast<double>(table.between(best, v)));
        }
    }
    return medians;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::printf("usage: distances_example POINT_FILE MATRIX_FILE\n");
        return 2;
    }
    const char* point_file = argv[1];
    const char* matrix_file = argv[2];

    // 1. The points. Every failure comes back as a status value.
    dm::point_set points;
    if (const dm::status result = points.read_file(point_file); result != dm::status::ok) {
        std::printf("%s: %s\n", point_file, dm::status_text(result));
        return 1;
    }
    std::printf("%d points, p = %d, %llu pairs\n", points.n(), points.p(),
                static_cast<unsigned long long>(points.pairs()));

    // 2. All distances in memory: 4 bytes a pair.
    distance_table table(points);
    if (const dm::status result = table.fill(points); result != dm::status::ok) {
        std::printf("distances: %s\n", dm::status_text(result));
        return 1;
    }

    // 3. and 4.
    const int differing_pairs = check_single_pairs(points, table);
    if (const dm::status result = points.write_matrix_file(matrix_file); result != dm::status::ok) {
        std::printf("%s: %s\n", matrix_file, dm::status_text(result));
        return 1;
    }
    const std::uint64_t differing_lines = check_matrix_file(matrix_file, points, table);
    if (differing_pairs != 0 || differing_lines != 0) {
        return 1;
    }
    std::printf("single pairs and every line of %s agree with the table\n", matrix_file);

    // 5.
    std::printf("greedy medians:");
    for (const std::int32_t median : greedy_medians(points.n(), points.p(), table)) {
        std::printf(" %d", median);
    }
    std::printf("\n");
    return 0;
}
