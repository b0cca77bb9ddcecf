#include "neighbours/nearest_index.hpp"

#include "base/single_precision.hpp"
#include "simd/simd_kernels.hpp"
#include "square_root/newton_sqrt_batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

// Why the searches are exact
// --------------------------
// The distance of a pair is d(s) = newton_sqrt(s) of the squared distance
// s = squared_distance(q, p), a single. d is not monotonic in s: two sums
// whose roots round to the same single may come out one unit apart in either
// order, and the smallest subnormal sum 2^-149 gives +inf. So neither s nor
// a geometric distance may decide a rank; the search only uses s to rule out
// points, and ranks the survivors by d itself, then by index.
//
// 1. Lower bound of a box. For q outside a box [x0, x1] x [y0, y1] on the
//    left (q.x < x0), every point p of the box has p.x - q.x >= x0 - q.x > 0
//    in the reals, and rounding to nearest is monotonic, so the rounded
//    difference of the pair is at least fl(x0 - q.x); likewise on the other
//    sides, and 0 bounds a side that q lies within. Squaring a non-negative
//    double, adding two of them and rounding the sum to single are each
//    monotonic too. So box_bound(), the same operations on the gaps, is at
//    most s(q, p) for every p in the box, exactly, with no margin. The same
//    holds between two boxes: for q in a box A and p in a box B with
//    A.max_x < B.min_x, p.x - q.x >= B.min_x - A.max_x, so the operations
//    on the gaps between the boxes bound s(q, p) for every such pair.
//
// 2. The root against the sum. For every single s with 0 < s < +inf other
//    than 2^-149,
//        s (1 - 2^-20) <= d(s)^2 <= s (1 + 2^-20),               (R)
//    where d(s)^2 is exact in double (24-bit significand, and d(s) lies in
//    [2^-75, 2^64]). Proof: root_candidate_kernel.hpp shows that the last
//    pass of the iteration leaves t with sqrt(s) (1 - 2^-51) < t <
//    sqrt(s) (1 + 5.1e-11); its argument uses only the stopping test, which
//    reads the same for every argument from 2^-148 up, since e is then a
//    normal single. d(s) is t rounded to single, a normal value, within
//    2^-24 relative, so d(s) = sqrt(s) (1 + u) with |u| < 2^-23.9 and
//    d(s)^2 = s (1 + v) with |v| < 2^-22.8 < 2^-20. d(0) = 0, d(2^-149) =
//    +inf, and d(+inf) and d(NaN) are NaN. The exhaustive square-root test
//    checks (R) for every single.
//
// 3. Nearest. Let the key of a candidate be s, or +inf for s = 2^-149;
//    candidates with s = +inf or NaN have a NaN distance and are dropped.
//    Once k keys have been seen, let s_k be the largest of the k smallest.
//    Those k points have d <= sqrt(s_k (1 + 2^-20)) by (R), so the k-th
//    distance D of the answer is at most that. A point of the answer has
//    d(s) <= D, and by (R) s (1 - 2^-20) <= d(s)^2 <= s_k (1 + 2^-20), so
//        s <= s_k (1 + 2^-20) / (1 - 2^-20) < s_k (1 + 2^-19 + 2^-38),
//    which the double product fl(s_k (1 + 2^-18)) exceeds even after its
//    rounding of 2^-53. That product is the threshold T; a box whose bound
//    exceeds T, and a point whose key exceeds T, cannot be in the answer
//    (for a key +inf, s_k is +inf and so is T; for s_k = 0, T = 0 and every
//    s > 0 has d(s) > 0 = D). T only falls as the search goes on, so a
//    point dropped early stays out. Every candidate kept whose key is at
//    most the final T gets its distance by newton_sqrt's own bits, and the
//    k smallest by (distance, index) are the answer.
//
// 4. Radius r. d(s) <= r needs s (1 - 2^-20) <= r^2 by (R) (r^2 exact in
//    double), so s <= fl(r^2 (1 + 2^-18)) by the same margin; every point
//    below that threshold is decided by its distance. For r = +inf the
//    threshold is +inf and nothing is pruned.

namespace distance_matrix::detail {

namespace {

// Points per leaf: the squared distances of a leaf are one kernel call.
constexpr std::int32_t leaf_capacity = 16;

// Squared distances computed by one kernel call when scanning.
constexpr std::size_t scan_chunk = 1024;

// The margin of (R) turned into a threshold on sums: 1 + 2^-18.
constexpr double sum_margin = 1.0 + 0x1p-18;

constexpr float smallest_subnormal = std::numeric_limits<float>::denorm_min();
constexpr double infinity = std::numeric_limits<double>::infinity();

struct staged_point {
    float x;
    float y;
    std::int32_t index;
};

bool finite_point(float x, float y)
{
    return std::isfinite(x) && std::isfinite(y);
}

// The gap between q and the interval [low, high] on one axis: 0 inside,
// else the rounded difference to the nearer end (step 1 of the proof).
double axis_gap(double q, float low, float high)
{
    if (q < low) {
        return static_cast<double>(low) - q;
    }
    if (q > high) {
        return q - static_cast<double>(high);
    }
    return 0.0;
}

// A lower bound of squared_distance(q, p) over the points p of the node.
float box_bound(const tree_node& node, double qx, double qy)
{
    const double gap_x = axis_gap(qx, node.min_x, node.max_x);
    const double gap_y = axis_gap(qy, node.min_y, node.max_y);
    const double square_x = gap_x * gap_x;
    const double square_y = gap_y * gap_y;
    return to_single(square_x + square_y);
}

// A lower bound of squared_distance(q, p) for every q in box a and p in
// box b.
float box_pair_bound(const tree_node& a, const tree_node& b)
{
    const auto gap = [](float low_a, float high_a, float low_b, float high_b) {
        if (high_a < low_b) {
            return static_cast<double>(low_b) - static_cast<double>(high_a);
        }
        if (high_b < low_a) {
            return static_cast<double>(low_a) - static_cast<double>(high_b);
        }
        return 0.0;
    };
    const double gap_x = gap(a.min_x, a.max_x, b.min_x, b.max_x);
    const double gap_y = gap(a.min_y, a.max_y, b.min_y, b.max_y);
    const double square_x = gap_x * gap_x;
    const double square_y = gap_y * gap_y;
    return to_single(square_x + square_y);
}

// The key that ranks a sum against the k smallest seen: the sum, or +inf
// for 2^-149, whose distance is +inf.
float key_of(float sum)
{
    return sum == smallest_subnormal ? std::numeric_limits<float>::infinity() : sum;
}

// T for the k-th smallest key (step 3).
double threshold_for(float key)
{
    return static_cast<double>(key) * sum_margin;
}

// Builds the tree over staged points in place: each node's range is split
// at its middle along the wider side of its box.
class tree_builder {
  public:
    tree_builder(std::vector<staged_point>& staged, std::vector<tree_node>& built)
        : points(staged), nodes(built)
    {
    }

    std::int32_t build(std::int32_t begin, std::int32_t end)
    {
        const auto at = static_cast<std::int32_t>(nodes.size());
        nodes.push_back(box_of(begin, end));
        if (end - begin <= leaf_capacity) {
            return at;
        }
        const tree_node box = nodes[static_cast<std::size_t>(at)];
        const bool along_x = static_cast<double>(box.max_x) - box.min_x >=
                             static_cast<double>(box.max_y) - box.min_y;
        const std::int32_t middle = begin + (end - begin) / 2;
        const auto first = points.begin();
        std::nth_element(first + begin, first + middle, first + end,
                         [along_x](const staged_point& a, const staged_point& b) {
                             return along_x ? a.x < b.x : a.y < b.y;
                         });
        const std::int32_t left = build(begin, middle);
        const std::int32_t right = build(middle, end);
        nodes[static_cast<std::size_t>(at)].left = left;
        nodes[static_cast<std::size_t>(at)].right = right;
        return at;
    }

  private:
    tree_node box_of(std::int32_t begin, std::int32_t end) const
    {
        tree_node node;
        node.begin = begin;
        node.end = end;
        const staged_point& first = points[static_cast<std::size_t>(begin)];
        node.min_x = node.max_x = first.x;
        node.min_y = node.max_y = first.y;
        for (std::int32_t i = begin + 1; i < end; ++i) {
            const staged_point& point = points[static_cast<std::size_t>(i)];
            node.min_x = std::min(node.min_x, point.x);
            node.max_x = std::max(node.max_x, point.x);
            node.min_y = std::min(node.min_y, point.y);
            node.max_y = std::max(node.max_y, point.y);
        }
        return node;
    }

    std::vector<staged_point>& points;
    std::vector<tree_node>& nodes;
};

} // namespace

nearest_index::nearest_index(const float* x, const float* y, std::int32_t n)
    : all_x(x), all_y(y), count(n), level(best_simd_level())
{
    std::vector<staged_point> staged;
    staged.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (finite_point(x[at], y[at])) {
            staged.push_back({x[at], y[at], i});
        } else {
            loose_x.push_back(x[at]);
            loose_y.push_back(y[at]);
            loose_index.push_back(i);
        }
    }
    const auto finite_count = static_cast<std::int32_t>(staged.size());
    if (finite_count > 0) {
        // A tree of m points with at most 16 per leaf has fewer than m / 4
        // nodes (leaves hold at least 8 points).
        nodes.reserve(staged.size() / 4 + 1);
        tree_builder(staged, nodes).build(0, finite_count);
    }
    for (std::size_t node = 0; node < nodes.size(); ++node) {
        if (nodes[node].left < 0) {
            leaves.push_back(static_cast<std::int32_t>(node));
        }
    }
    order_x.resize(staged.size());
    order_y.resize(staged.size());
    order_index.resize(staged.size());
    for (std::size_t i = 0; i < staged.size(); ++i) {
        order_x[i] = staged[i].x;
        order_y[i] = staged[i].y;
        order_index[i] = staged[i].index;
    }
    leaf_of_point.assign(static_cast<std::size_t>(n), -1);
    for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
        for (const std::int32_t point : points_of_leaf(leaf)) {
            leaf_of_point[static_cast<std::size_t>(point)] = static_cast<std::int32_t>(leaf);
        }
    }
}

// Offers every point of the tree that may lie within threshold of the
// finite query (qx, qy), in an order that finds near points first: the
// boxes by their bounds, nearer child first. threshold may fall while the
// search runs (offer lowers it).
template <typename Offer>
void nearest_index::search(float qx, float qy, search_scratch& scratch, const double& threshold,
                           Offer&& offer) const
{
    const auto squared_distances = simd_kernels_for(level).squared_distances;
    scratch.sums.resize(scan_chunk);
    float* sums = scratch.sums.data();
    const double query_x = qx;
    const double query_y = qy;
    if (!nodes.empty()) {
        auto& pending = scratch.pending_nodes;
        auto& bounds = scratch.pending_bounds;
        pending.assign(1, 0);
        bounds.assign(1, box_bound(nodes[0], query_x, query_y));
        while (!pending.empty()) {
            const tree_node& node = nodes[static_cast<std::size_t>(pending.back())];
            const float bound = bounds.back();
            pending.pop_back();
            bounds.pop_back();
            if (static_cast<double>(bound) > threshold) {
                continue;
            }
            if (node.left < 0) {
                const auto begin = static_cast<std::size_t>(node.begin);
                const auto length = static_cast<std::size_t>(node.end - node.begin);
                squared_distances(qx, qy, order_x.data() + begin, order_y.data() + begin, sums,
                                  length);
                for (std::size_t t = 0; t < length; ++t) {
                    offer(sums[t], order_index[begin + t]);
                }
                continue;
            }
            const tree_node& left = nodes[static_cast<std::size_t>(node.left)];
            const tree_node& right = nodes[static_cast<std::size_t>(node.right)];
            const float left_bound = box_bound(left, query_x, query_y);
            const float right_bound = box_bound(right, query_x, query_y);
            // The nearer child is taken next: pushed last.
            const bool left_first = left_bound <= right_bound;
            pending.push_back(left_first ? node.right : node.left);
            bounds.push_back(left_first ? right_bound : left_bound);
            pending.push_back(left_first ? node.left : node.right);
            bounds.push_back(left_first ? left_bound : right_bound);
        }
    }
}

// Offers every loose point, those with an infinite or NaN coordinate.
template <typename Offer>
void nearest_index::scan_loose(float qx, float qy, search_scratch& scratch, Offer&& offer) const
{
    const auto squared_distances = simd_kernels_for(level).squared_distances;
    scratch.sums.resize(scan_chunk);
    float* sums = scratch.sums.data();
    for (std::size_t start = 0; start < loose_index.size(); start += scan_chunk) {
        const std::size_t length = std::min(scan_chunk, loose_index.size() - start);
        squared_distances(qx, qy, loose_x.data() + start, loose_y.data() + start, sums, length);
        for (std::size_t t = 0; t < length; ++t) {
            offer(sums[t], loose_index[start + t]);
        }
    }
}

// Offers every point, in index order: for a query with an infinite or NaN
// coordinate, which no box bound covers.
template <typename Offer>
void nearest_index::scan_all(float qx, float qy, search_scratch& scratch, Offer&& offer) const
{
    const auto squared_distances = simd_kernels_for(level).squared_distances;
    scratch.sums.resize(scan_chunk);
    float* sums = scratch.sums.data();
    const auto n = static_cast<std::size_t>(count);
    for (std::size_t start = 0; start < n; start += scan_chunk) {
        const std::size_t length = std::min(scan_chunk, n - start);
        squared_distances(qx, qy, all_x + start, all_y + start, sums, length);
        for (std::size_t t = 0; t < length; ++t) {
            offer(sums[t], static_cast<std::int32_t>(start + t));
        }
    }
}

void nearest_query::start(float qx, float qy, std::int32_t self_index, std::size_t row)
{
    x = qx;
    y = qy;
    self = self_index;
    output_row = row;
    threshold = infinity;
    single_threshold = std::numeric_limits<float>::infinity();
    kept.clear();
    room = 0;
}

void nearest_query::offer(float sum, std::int32_t index, std::size_t k)
{
    // A sum of +inf or NaN has a NaN distance: never a neighbour.
    if (index == self || !(sum < std::numeric_limits<float>::infinity())) {
        return;
    }
    kept.push_back({sum, key_of(sum), index});
    if (kept.size() >= std::max(room, 2 * k)) {
        tighten(k);
    }
}

void nearest_query::tighten(std::size_t k)
{
    if (kept.size() >= k) {
        const auto kth = kept.begin() + static_cast<std::ptrdiff_t>(k - 1);
        std::nth_element(kept.begin(), kth, kept.end(),
                         [](const candidate& a, const candidate& b) { return a.key < b.key; });
        threshold = threshold_for(kth->key);
        single_threshold = largest_single_at_most(threshold);
        std::erase_if(
            kept, [this](const candidate& c) { return static_cast<double>(c.key) > threshold; });
    }
    // Many keys tied within the margin stay; room grows past them.
    room = std::max(room, 2 * kept.size());
}

// Ranks the candidates each query kept within its final threshold by
// distance (newton_sqrt's bits, one batch for all the queries), then index,
// and writes the first k of each, padded.
void nearest_index::finish(std::span<nearest_query> queries, std::int32_t k,
                           search_scratch& scratch, std::int32_t* indices, float* distances) const
{
    std::size_t total = 0;
    for (nearest_query& query : queries) {
        query.tighten(static_cast<std::size_t>(k));
        total += query.kept.size();
    }
    scratch.sums.resize(std::max(total, scan_chunk));
    scratch.roots.resize(total);
    std::size_t at = 0;
    for (const nearest_query& query : queries) {
        for (const candidate& c : query.kept) {
            scratch.sums[at++] = c.sum;
        }
    }
    newton_sqrt_batch(scratch.sums.data(), scratch.roots.data(), total, level);
    const auto wanted = static_cast<std::size_t>(k);
    const float* roots = scratch.roots.data();
    auto& ranked = scratch.found;
    for (const nearest_query& query : queries) {
        const std::vector<candidate>& kept = query.kept;
        ranked.resize(kept.size());
        for (std::size_t c = 0; c < kept.size(); ++c) {
            ranked[c] = {roots[c], kept[c].index};
        }
        roots += kept.size();
        // Ties within the margin aside, about k remain: sorted whole.
        std::sort(ranked.begin(), ranked.end(), [](const neighbour& a, const neighbour& b) {
            return a.distance != b.distance ? a.distance < b.distance : a.index < b.index;
        });
        const std::size_t found = std::min(wanted, ranked.size());
        std::int32_t* row_indices = indices + query.output_row * wanted;
        for (std::size_t t = 0; t < wanted; ++t) {
            row_indices[t] = t < found ? ranked[t].index : -1;
        }
        if (distances != nullptr) {
            float* row_distances = distances + query.output_row * wanted;
            for (std::size_t t = 0; t < wanted; ++t) {
                row_distances[t] =
                    t < found ? ranked[t].distance : std::numeric_limits<float>::quiet_NaN();
            }
        }
    }
}

void nearest_index::nearest(float qx, float qy, std::int32_t self, std::int32_t k,
                            search_scratch& scratch, std::int32_t* indices, float* distances) const
{
    scratch.queries.resize(std::max<std::size_t>(scratch.queries.size(), 1));
    nearest_query& query = scratch.queries.front();
    query.start(qx, qy, self, 0);
    const auto wanted = static_cast<std::size_t>(k);
    const auto offer = [&query, wanted](float sum, std::int32_t index) {
        if (sum <= query.single_threshold) {
            query.offer(sum, index, wanted);
        }
    };
    if (finite_point(qx, qy)) {
        search(qx, qy, scratch, query.threshold, offer);
        scan_loose(qx, qy, scratch, offer);
    } else {
        scan_all(qx, qy, scratch, offer);
    }
    finish(std::span<nearest_query>(&query, 1), k, scratch, indices, distances);
}

void nearest_index::nearest_in_leaf(std::size_t leaf, std::int32_t first, std::int32_t row_count,
                                    std::int32_t k, search_scratch& scratch, std::int32_t* indices,
                                    float* distances) const
{
    const auto home_node = leaves[leaf];
    const tree_node& home = nodes[static_cast<std::size_t>(home_node)];
    auto& queries = scratch.queries;
    queries.resize(std::max<std::size_t>(queries.size(), leaf_capacity));
    std::size_t active = 0;
    for (auto p = static_cast<std::size_t>(home.begin); p < static_cast<std::size_t>(home.end);
         ++p) {
        const std::int32_t row = order_index[p];
        if (row >= first && row - first < row_count) {
            queries[active++].start(order_x[p], order_y[p], row,
                                    static_cast<std::size_t>(row - first));
        }
    }
    if (active == 0) {
        return;
    }
    const std::span<nearest_query> batch(queries.data(), active);
    const auto wanted = static_cast<std::size_t>(k);
    const auto squared_distances = simd_kernels_for(level).squared_distances;
    scratch.sums.resize(std::max(scratch.sums.size(), scan_chunk));
    float* sums = scratch.sums.data();
    // Every query against the points of one leaf, unless its own bound rules
    // the leaf out; returns the widest threshold of the batch afterwards.
    const auto visit_leaf = [&](const tree_node& leaf_node) {
        const auto begin = static_cast<std::size_t>(leaf_node.begin);
        const auto length = static_cast<std::size_t>(leaf_node.end - leaf_node.begin);
        double widest = 0.0;
        for (nearest_query& query : batch) {
            if (static_cast<double>(box_bound(leaf_node, query.x, query.y)) <= query.threshold) {
                squared_distances(query.x, query.y, order_x.data() + begin, order_y.data() + begin,
                                  sums, length);
                for (std::size_t t = 0; t < length; ++t) {
                    if (sums[t] <= query.single_threshold) {
                        query.offer(sums[t], order_index[begin + t], wanted);
                    }
                }
                // A first threshold as soon as k candidates are in hand.
                if (query.threshold == infinity && query.kept.size() >= wanted) {
                    query.tighten(wanted);
                }
            }
            widest = std::max(widest, query.threshold);
        }
        return widest;
    };
    double widest = visit_leaf(home);
    const double centre_x = (static_cast<double>(home.min_x) + home.max_x) / 2;
    const double centre_y = (static_cast<double>(home.min_y) + home.max_y) / 2;
    // One walk for the whole batch, by the bound between the leaf's box and
    // each node's: no point of a node beyond the widest threshold can rank
    // for any query of the batch.
    auto& pending = scratch.pending_nodes;
    auto& bounds = scratch.pending_bounds;
    pending.assign(1, 0);
    bounds.assign(1, 0.0f);
    while (!pending.empty()) {
        const std::int32_t at = pending.back();
        const float bound = bounds.back();
        pending.pop_back();
        bounds.pop_back();
        if (static_cast<double>(bound) > widest || at == home_node) {
            continue;
        }
        const tree_node& node = nodes[static_cast<std::size_t>(at)];
        if (node.left < 0) {
            widest = visit_leaf(node);
            continue;
        }
        const tree_node& left = nodes[static_cast<std::size_t>(node.left)];
        const tree_node& right = nodes[static_cast<std::size_t>(node.right)];
        const float left_bound = box_pair_bound(home, left);
        const float right_bound = box_pair_bound(home, right);
        // Many boxes touch the leaf's (bound 0): the child nearer the
        // leaf's centre goes first, so that thresholds tighten early.
        const bool left_first =
            box_bound(left, centre_x, centre_y) <= box_bound(right, centre_x, centre_y);
        pending.push_back(left_first ? node.right : node.left);
        bounds.push_back(left_first ? right_bound : left_bound);
        pending.push_back(left_first ? node.left : node.right);
        bounds.push_back(left_first ? left_bound : right_bound);
    }
    for (nearest_query& query : batch) {
        scan_loose(query.x, query.y, scratch, [&query, wanted](float sum, std::int32_t index) {
            if (sum <= query.single_threshold) {
                query.offer(sum, index, wanted);
            }
        });
    }
    finish(batch, k, scratch, indices, distances);
}

void nearest_index::within(float qx, float qy, std::int32_t self, float radius,
                           search_scratch& scratch, std::vector<neighbour>& found) const
{
    auto& kept = scratch.candidates;
    kept.clear();
    found.clear();
    // r^2 is exact in double: a single has 24 significant bits (step 4).
    const double threshold =
        std::isinf(radius) ? infinity
                           : static_cast<double>(radius) * static_cast<double>(radius) * sum_margin;
    const auto offer = [&](float sum, std::int32_t index) {
        if (index != self && static_cast<double>(sum) <= threshold) {
            kept.push_back({sum, sum, index});
        }
    };
    if (finite_point(qx, qy)) {
        search(qx, qy, scratch, threshold, offer);
        scan_loose(qx, qy, scratch, offer);
    } else {
        scan_all(qx, qy, scratch, offer);
    }
    const std::size_t candidates = kept.size();
    scratch.sums.resize(std::max(candidates, scan_chunk));
    scratch.roots.resize(candidates);
    for (std::size_t c = 0; c < candidates; ++c) {
        scratch.sums[c] = kept[c].sum;
    }
    newton_sqrt_batch(scratch.sums.data(), scratch.roots.data(), candidates, level);
    for (std::size_t c = 0; c < kept.size(); ++c) {
        // A NaN distance is at most nothing.
        if (scratch.roots[c] <= radius) {
            found.push_back({scratch.roots[c], kept[c].index});
        }
    }
    std::sort(found.begin(), found.end(),
              [](const neighbour& a, const neighbour& b) { return a.index < b.index; });
}

} // namespace distance_matrix::detail
