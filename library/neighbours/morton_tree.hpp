// Exact neighbour searches over a fixed set of points: the points with
// finite coordinates in Morton order, cut into leaves of 16 consecutive
// points, under a binary tree of the leaves' boxes. Sorting by the Morton
// code of a square grid over the set, and again within any cell that holds
// more than a leaf, makes the leaves small where points crowd and large where
// they are sparse. Every distance is the file's distance of the pair
// (squared_distance(), then newton_sqrt()); every answer equals that of
// sorting every candidate by distance and then index (morton_tree.cpp proves
// each bound the searches prune by).
#pragma once

#include "simd/simd_level.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace distance_matrix::detail {

struct simd_kernels;

// The smallest rectangle around some points.
struct point_box {
    float min_x = 0.0f;
    float max_x = 0.0f;
    float min_y = 0.0f;
    float max_y = 0.0f;
};

// A node of the tree: the box of the leaves [first_leaf, end_leaf); a leaf
// when left is negative, else the children are nodes left and right.
struct tree_node {
    point_box box;
    std::int32_t first_leaf = 0;
    std::int32_t end_leaf = 0;
    std::int32_t left = -1;
    std::int32_t right = -1;
};

// The rows a thread's radius searches found, in the order searched: each
// row's number and how many pairs it has, and the pairs of every row one
// after the other, each column << 32 | the bits of its distance, columns
// ascending within a row.
struct radius_rows {
    std::vector<std::int32_t> rows;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint64_t> pairs;
};

// Working memory of the radius searches of one thread: the leaves near the
// query leaf and their points side by side (padded to whole blocks of the
// screen), the sums and the mask of one query, the candidates of the leaf's
// queries, and what was found.
struct radius_scratch {
    // The leaves near the group of consecutive leaves group (for the tree
    // group_of and the sum limit group_limit), and those of them near the
    // query leaf.
    std::vector<std::int32_t> group_leaves;
    const void* group_of = nullptr;
    std::size_t group = 0;
    float group_limit = 0.0f;
    std::vector<std::int32_t> near_leaves;
    std::vector<std::int32_t> pending_nodes;
    std::vector<float> near_x;
    std::vector<float> near_y;
    std::vector<std::int32_t> near_positions;
    std::vector<float> sums;
    std::vector<std::uint64_t> inside;
    std::vector<float> candidate_sums;
    std::vector<float> candidate_roots;
    std::vector<std::int32_t> candidate_positions;
    std::vector<std::int64_t> row_keys;
    std::vector<std::uint32_t> row_ranks;
    radius_rows found;
};

// Leaves listed for the queries of one leaf, their boxes side by side and
// padded with empty boxes to whole words of masks, and the masks of the
// query at hand: a bit a leaf.
struct listed_leaves {
    std::vector<std::int32_t> leaves;
    std::vector<float> min_x;
    std::vector<float> max_x;
    std::vector<float> min_y;
    std::vector<float> max_y;
    std::vector<std::uint32_t> masks;
};

// Working memory of one thread's searches, kept between its queries. It also
// carries the last full answer of the thread to the next query, whose
// threshold it gives before the search starts; a fresh scratch gives none.
// The answers never depend on what it carries.
struct search_scratch {
    std::vector<std::uint64_t> kept; // candidates: key bits << 32 | position in the tree
    std::vector<std::uint64_t> ranked;
    std::vector<std::int32_t> ranked_positions;
    std::vector<std::int32_t> seeds; // the last full answer, and its query: tree positions
    const void* seeds_of = nullptr;  // the tree whose points they are
    double seeds_threshold = 0.0;    // about the k-th squared distance of their query
    // The largest k-th distance squared among the answers since the near
    // leaves were last listed, for the tree seeds_of; 0 for none.
    double recent_widest = 0.0;
    std::vector<std::int32_t> batch_seeds; // the seeds a batch of queries started from
    std::vector<double> batch_thresholds;
    std::vector<std::int32_t> batch_positions;
    // The leaves near a home (the group of consecutive leaves near_home, or
    // a batch of clients, near_home -1, never taken again): those whose
    // bound from its box is at most near_limit (a single, by its bits), for
    // the tree near_of.
    std::vector<std::int32_t> near_leaves;
    std::vector<float> near_min_x; // their boxes, side by side, padded with
    std::vector<float> near_max_x; // empty boxes to whole words of masks
    std::vector<float> near_min_y;
    std::vector<float> near_max_y;
    std::vector<std::uint32_t> near_masks; // from the query at hand: a bit a leaf
    const void* near_of = nullptr;
    std::int64_t near_home = -1;
    std::uint32_t near_limit = 0;
    // Those of the near leaves whose bound from the box of one query leaf
    // (at most near_limit), or of one batch of a thin range (at most its own
    // limit), is within that limit as well.
    listed_leaves leaf_near;
    std::vector<std::int32_t> pending_nodes;
    std::vector<float> pending_bounds;
    std::vector<float> sums;
    std::vector<float> roots;
    radius_scratch radius;
    std::uint64_t tally = 0; // a count the caller's work keeps across its items
};

// Runs task(t) for every t < tasks, perhaps on several threads at once;
// false when memory ran out in a task.
using build_tasks = std::function<bool(std::size_t tasks, const std::function<void(std::size_t)>&)>;

class morton_tree {
  public:
    // Consecutive leaves (leaf / leaves_per_group alike) whose queries share
    // one list of the leaves near them; the radius searches share theirs by
    // groups of a quarter of these.
    static constexpr std::size_t leaves_per_group = 16;

    // Builds the index of the n points (x[i], y[i]); the arrays must outlive
    // it unchanged. The build's passes over the points run as tasks of run.
    // Time O(n) beyond the sorting of crowded cells, memory about 24 n
    // bytes. Throws std::bad_alloc when memory runs out.
    morton_tree(const float* x, const float* y, std::int32_t n, simd_level level,
                const build_tasks& run);

    // The k nearest points to (qx, qy) by distance then index, into
    // indices[0, k) and distances[0, k) (distances may be null), padded with
    // -1 and NaN. query is the number of the point queried when it is one
    // of the set, else -1; unless include_self, that point is not its own
    // candidate.
    void nearest(float qx, float qy, std::int32_t query, bool include_self, std::int32_t k,
                 search_scratch& scratch, std::int32_t* indices, float* distances) const;

    // The same for every point of leaf number leaf (of leaf_count()) whose
    // number lies in [first, first + row_count), its answer at row (point -
    // first) of indices and distances, k entries per row. The queries of a
    // leaf share one walk of the tree.
    void nearest_in_leaf(std::size_t leaf, std::int32_t first, std::int32_t row_count,
                         std::int32_t k, bool include_self, search_scratch& scratch,
                         std::int32_t* indices, float* distances) const;

    // nearest() for the points rows[j] of the set, each of the tree (leaf_of()
    // not negative), taken in the tree's order from a few neighbouring
    // leaves, the answer of point r at row (r - first) of indices and
    // distances, k entries per row: the rows of a range spread thinly over
    // the set share one list of the leaves near them. The rows come in
    // batches, batch b ending at ends[b] (the last at rows.size()): one
    // walk of the tree lists the leaves near them all, and each batch
    // screens that list for those near its own rows.
    void nearest_of_rows(std::span<const std::int32_t> rows, std::span<const std::size_t> ends,
                         std::int32_t first, std::int32_t k, bool include_self,
                         search_scratch& scratch, std::int32_t* indices, float* distances) const;

    // The pairs within radius of each point of leaf number leaf (of
    // leaf_count()) whose number lies in [first, first + row_count): every
    // other point whose distance from it is at most radius, appended to
    // scratch.radius.found row by row. The queries of a leaf share the
    // leaves near it.
    void within_in_leaf(std::size_t leaf, std::int32_t first, std::int32_t row_count, float radius,
                        search_scratch& scratch) const;

    // The same for the point numbered row alone (no pairs for a point with
    // an infinite or NaN coordinate).
    void within_row(std::int32_t row, float radius, search_scratch& scratch) const;

    // The number of pairs within_in_leaf() and within_row() find, most of
    // them decided without their roots.
    [[nodiscard]] std::uint64_t count_within_in_leaf(std::size_t leaf, std::int32_t first,
                                                     std::int32_t row_count, float radius,
                                                     search_scratch& scratch) const;
    [[nodiscard]] std::uint64_t count_within_row(std::int32_t row, float radius,
                                                 search_scratch& scratch) const;

    // The same for the points rows[j] of the set, each of the tree (leaf_of()
    // not negative), taken from a few neighbouring leaves: the rows of a
    // range spread thinly over the set share one walk of the tree.
    void within_of_rows(std::span<const std::int32_t> rows, float radius,
                        search_scratch& scratch) const;
    [[nodiscard]] std::uint64_t count_within_of_rows(std::span<const std::int32_t> rows,
                                                     float radius, search_scratch& scratch) const;

    // The order in which to query the clients points (x[c], y[c]) from
    // outside the tree (clients) so that consecutive queries lie close
    // together: by their cells in the tree's grid. Runs its passes as tasks
    // of run; throws std::bad_alloc when memory runs out.
    void order_clients(const float* x, const float* y, std::size_t clients,
                       std::vector<std::int32_t>& order, const build_tasks& run) const;

    // nearest() (no point excluded) for the points clients[j] of (x, y), in
    // that order, the answer of client c at row c of indices and distances:
    // the queries of a batch close together (order_clients()) share one walk.
    void nearest_clients(const float* x, const float* y, std::span<const std::int32_t> clients,
                         std::int32_t k, search_scratch& scratch, std::int32_t* indices,
                         float* distances) const;

    // The leaves; the points with an infinite or NaN coordinate lie in none.
    [[nodiscard]] std::size_t leaf_count() const { return leaves; }

    // The leaf (of leaf_count()) that holds point number point, or -1 for a
    // point with an infinite or NaN coordinate.
    [[nodiscard]] std::int32_t leaf_of(std::int32_t point) const;

    // The point numbers of leaf number leaf, in Morton order.
    [[nodiscard]] std::span<const std::int32_t> points_of_leaf(std::size_t leaf) const;

    // The Morton codes of the points numbered first .. first + points - 1
    // into codes: a point's code (for a point of the tree) in the square
    // grid of 2^16 cells a side over the box of the finite points, the grid
    // of the tree's order: the tree's positions follow these codes. The
    // points whose codes share their first 2 m bits lie in one square of
    // 2^(16 - m) cells a side. Any value for a point outside the tree.
    void grid_codes(std::int32_t first, std::size_t points, std::uint32_t* codes) const;

  private:
    class candidate_list;
    void build_order(const build_tasks& run);
    void build_leaves(const build_tasks& run);
    void build_tree();
    std::int32_t build_node(std::int32_t first_leaf, std::int32_t end_leaf);
    void forget_other_seeds(search_scratch& scratch) const;
    [[nodiscard]] double seeded_threshold(float qx, float qy, std::int32_t exclude, std::size_t k,
                                          std::span<const std::int32_t> seeds,
                                          std::size_t home_begin, std::size_t home_end,
                                          search_scratch& scratch) const;
    void scan_leaf(std::int32_t leaf, float qx, float qy, std::int32_t exclude,
                   candidate_list& list) const;
    void search(float qx, float qy, std::int32_t exclude, candidate_list& list,
                search_scratch& scratch) const;
    void scan_near(float qx, float qy, std::int32_t exclude, candidate_list& list,
                   search_scratch& scratch) const;
    void scan_leaf_near(float qx, float qy, std::int32_t exclude, candidate_list& list,
                        search_scratch& scratch) const;
    void scan_listed(float qx, float qy, std::int32_t exclude, candidate_list& list,
                     const std::int32_t* near, const float* min_x, const float* max_x,
                     const float* min_y, const float* max_y, std::uint32_t* masks,
                     std::size_t padded) const;
    void list_near_leaf(std::size_t leaf, search_scratch& scratch) const;
    void list_near_box(const point_box& home, float limit, search_scratch& scratch) const;
    [[nodiscard]] std::uint64_t radius_search(std::size_t leaf, std::uint32_t queries, float radius,
                                              bool fill, radius_scratch& scratch) const;
    [[nodiscard]] std::uint64_t radius_search_near(std::size_t leaf, std::uint32_t queries,
                                                   float radius, bool fill,
                                                   radius_scratch& scratch) const;
    [[nodiscard]] std::uint64_t radius_of_rows(std::span<const std::int32_t> rows, float radius,
                                               bool fill, search_scratch& scratch) const;
    void choose_near_leaves(std::size_t leaf, std::uint32_t queries, float limit,
                            radius_scratch& scratch) const;
    void gather_near_points(radius_scratch& scratch) const;
    [[nodiscard]] std::uint64_t screen_queries(std::size_t leaf, std::uint32_t queries, float limit,
                                               bool count_sure, std::uint32_t sure_key,
                                               radius_scratch& scratch,
                                               std::span<std::uint32_t> query_ends) const;
    std::uint64_t append_rows(std::size_t leaf, std::uint32_t queries, float radius,
                              std::span<const std::uint32_t> query_ends, const float* roots,
                              radius_scratch& scratch) const;
    [[nodiscard]] std::uint32_t rows_of_leaf(std::size_t leaf, std::int32_t first,
                                             std::int32_t row_count) const;
    [[nodiscard]] point_box group_box(std::size_t group) const;
    void pack_near_boxes(search_scratch& scratch) const;
    void find_leaves_near_batch(const point_box& home_box, float limit,
                                search_scratch& scratch) const;
    void find_near_leaves(const point_box& home_box, std::int64_t key, float needed, float widened,
                          search_scratch& scratch) const;
    void nearest_at(float qx, float qy, std::int32_t position, bool include_self, std::int32_t k,
                    search_scratch& scratch, std::int32_t* indices, float* distances) const;
    void answer(candidate_list& list, std::int32_t query, std::size_t k, search_scratch& scratch,
                std::int32_t* indices, float* distances) const;
    void answer_many(std::span<std::uint64_t> kept, std::int32_t query, std::size_t k,
                     search_scratch& scratch, std::int32_t* indices, float* distances) const;
    void keep_seeds(std::span<const std::int32_t> positions, std::int32_t query, std::size_t k,
                    search_scratch& scratch) const;
    void write_answer(const std::uint64_t* ranked, std::size_t candidates, std::size_t k,
                      search_scratch& scratch, std::int32_t* indices, float* distances) const;

    const float* all_x;
    const float* all_y;
    std::int32_t count;
    simd_level level;
    const simd_kernels* kernels_of_level; // the table of level, found once
    std::size_t finite = 0;               // the points in the tree
    std::size_t leaves = 0;
    // The finite points in Morton order: coordinates and point numbers.
    std::vector<float> order_x;
    std::vector<float> order_y;
    std::vector<std::int32_t> order_index;
    std::vector<std::int32_t> position_of; // by point number; -1 outside the tree
    point_box grid_box;                    // the box of the finite points, under the Morton grid
    std::vector<point_box> leaf_boxes;
    std::vector<tree_node> nodes; // the root first
};

} // namespace distance_matrix::detail
