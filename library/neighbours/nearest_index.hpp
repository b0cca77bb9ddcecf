// Exact neighbour searches over a fixed set of points: a k-d tree of the
// points with finite coordinates, the others on a list that every query scans.
// Every distance is the file's distance of the pair (squared_distance(), then
// newton_sqrt()); the answers equal those of sorting every candidate by its
// distance and then its index (nearest_index.cpp proves the pruning safe).
#pragma once

#include "simd/simd_level.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace distance_matrix::detail {

// A box of the tree: the smallest rectangle around the points
// [begin, end) of the tree order; a leaf when left is negative, else the
// children are nodes left and right, which split the range at one place.
struct tree_node {
    float min_x = 0.0f;
    float max_x = 0.0f;
    float min_y = 0.0f;
    float max_y = 0.0f;
    std::int32_t begin = 0;
    std::int32_t end = 0;
    std::int32_t left = -1;
    std::int32_t right = -1;
};

// A candidate found during a search: its squared distance as the file
// computes it, and its index.
struct candidate {
    float sum;
    float key; // the rank of the sum against the others (nearest_index.cpp)
    std::int32_t index;
};

// A neighbour found, with its distance.
struct neighbour {
    float distance;
    std::int32_t index;
};

// One query of a k-nearest search under way: every candidate kept so far
// and the threshold that the k smallest keys among them give.
struct nearest_query {
    float x = 0.0f;
    float y = 0.0f;
    std::int32_t self = -1;        // the point that is not its own neighbour
    std::size_t output_row = 0;    // where the answer goes, in rows of k
    double threshold = 0.0;        // no key above it can rank among the k
    float single_threshold = 0.0f; // the largest single not above threshold
    std::vector<candidate> kept;
    std::size_t room = 0; // kept is tightened once it holds this many

    void start(float qx, float qy, std::int32_t self_index, std::size_t row);
    // Takes the point numbered index, whose squared distance is sum, into
    // account; k is the number of neighbours wanted.
    void offer(float sum, std::int32_t index, std::size_t k);
    // Lowers the threshold to that of the k-th smallest key kept, and drops
    // the candidates above it.
    void tighten(std::size_t k);
};

// Working memory of one thread's searches, kept between queries.
struct search_scratch {
    std::vector<nearest_query> queries;
    std::vector<std::int32_t> pending_nodes;
    std::vector<float> pending_bounds;
    std::vector<float> sums;
    std::vector<float> roots;
    std::vector<std::int32_t> order;
    std::vector<candidate> candidates;
    std::vector<neighbour> found;
    std::uint64_t tally = 0; // a count the caller's work keeps across its items
};

class nearest_index {
  public:
    // Builds the index of the n points (x[i], y[i]); the arrays must outlive
    // it unchanged. Time O(n log n), memory about 24 n bytes. Throws
    // std::bad_alloc when memory runs out.
    nearest_index(const float* x, const float* y, std::int32_t n);

    // The k nearest points to (qx, qy) other than the point numbered self
    // (-1: none), by distance then index, into indices[0, k) and
    // distances[0, k) (distances may be null), padded with -1 and NaN.
    void nearest(float qx, float qy, std::int32_t self, std::int32_t k, search_scratch& scratch,
                 std::int32_t* indices, float* distances) const;

    // The same for every point of leaf number leaf (of leaf_count()) whose
    // number lies in [first, first + row_count), each excluding itself, its
    // answer at row (point - first) of indices and distances, k entries per
    // row. The queries of a leaf share one walk of the tree.
    void nearest_in_leaf(std::size_t leaf, std::int32_t first, std::int32_t row_count,
                         std::int32_t k, search_scratch& scratch, std::int32_t* indices,
                         float* distances) const;

    // The leaves of the tree; the points with an infinite or NaN coordinate
    // lie in none (leaf_of() tells them).
    [[nodiscard]] std::size_t leaf_count() const { return leaves.size(); }

    // Every point other than self whose distance from (qx, qy) is at most
    // radius, in ascending order of index, into found (replacing its
    // contents).
    void within(float qx, float qy, std::int32_t self, float radius, search_scratch& scratch,
                std::vector<neighbour>& found) const;

    // The leaf (of leaf_count()) that holds point number point, or -1 for a
    // point with an infinite or NaN coordinate.
    [[nodiscard]] std::int32_t leaf_of(std::int32_t point) const
    {
        return leaf_of_point[static_cast<std::size_t>(point)];
    }

    // The point numbers of leaf number leaf, in the tree's order.
    [[nodiscard]] std::span<const std::int32_t> points_of_leaf(std::size_t leaf) const
    {
        const tree_node& node = nodes[static_cast<std::size_t>(leaves[leaf])];
        return {order_index.data() + node.begin, static_cast<std::size_t>(node.end - node.begin)};
    }

  private:
    template <typename Offer>
    void search(float qx, float qy, search_scratch& scratch, const double& threshold,
                Offer&& offer) const;
    template <typename Offer>
    void scan_loose(float qx, float qy, search_scratch& scratch, Offer&& offer) const;
    void finish(std::span<nearest_query> queries, std::int32_t k, search_scratch& scratch,
                std::int32_t* indices, float* distances) const;
    template <typename Offer>
    void scan_all(float qx, float qy, search_scratch& scratch, Offer&& offer) const;
    const float* all_x;
    const float* all_y;
    std::int32_t count;
    simd_level level;
    // The finite points in tree order: coordinates and point numbers.
    std::vector<float> order_x;
    std::vector<float> order_y;
    std::vector<std::int32_t> order_index;
    std::vector<tree_node> nodes;
    std::vector<std::int32_t> leaves; // the leaf nodes, in tree order
    // The points with an infinite or NaN coordinate, which no box holds.
    std::vector<float> loose_x;
    std::vector<float> loose_y;
    std::vector<std::int32_t> loose_index;
    std::vector<std::int32_t> leaf_of_point; // by point number; -1 for the loose ones
};

} // namespace distance_matrix::detail
