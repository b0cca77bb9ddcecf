#include "nearest_index.hpp"

#include "newton_sqrt_batch.hpp"
#include "simd_kernels.hpp"
#include "single_precision.hpp"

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
//    most s(q, p) for every p in the box, exactly, with no margin.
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
//    +inf, and d(+inf) and d(NaN) are NaN. The tests check (R) over a sweep
//    of singles.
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

// The distances of the kept candidates, by newton_sqrt's bits.
void distances_of(search_scratch& scratch, simd_level level)
{
    const std::size_t kept = scratch.candidates.size();
    scratch.sums.resize(std::max(kept, scan_chunk));
    scratch.roots.resize(kept);
    for (std::size_t c = 0; c < kept; ++c) {
        scratch.sums[c] = scratch.candidates[c].sum;
    }
    newton_sqrt_batch(scratch.sums.data(), scratch.roots.data(), kept, level);
}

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
    order_x.resize(staged.size());
    order_y.resize(staged.size());
    order_index.resize(staged.size());
    for (std::size_t i = 0; i < staged.size(); ++i) {
        order_x[i] = staged[i].x;
        order_y[i] = staged[i].y;
        order_index[i] = staged[i].index;
    }
    visit_order.reserve(static_cast<std::size_t>(n));
    visit_order.assign(order_index.begin(), order_index.end());
    visit_order.insert(visit_order.end(), loose_index.begin(), loose_index.end());
}

// Offers every point that may lie within threshold of the finite query
// (qx, qy), in an order that finds near points first: the tree's boxes by
// their bounds, nearer child first, then every loose point. threshold may
// fall while the search runs (offer lowers it).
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

void nearest_index::nearest(float qx, float qy, std::int32_t self, std::int32_t k,
                            search_scratch& scratch, std::int32_t* indices,
                            float* distances) const
{
    auto& kept = scratch.candidates;
    auto& largest = scratch.largest_keys;
    kept.clear();
    largest.clear();
    const auto wanted = static_cast<std::size_t>(k);
    double threshold = infinity;
    const auto offer = [&](float sum, std::int32_t index) {
        // A sum of +inf or NaN has a NaN distance: never a neighbour.
        if (index == self || !(sum < std::numeric_limits<float>::infinity())) {
            return;
        }
        const float key = key_of(sum);
        if (static_cast<double>(key) > threshold) {
            return;
        }
        kept.push_back({sum, index});
        if (largest.size() < wanted) {
            largest.push_back(key);
            std::push_heap(largest.begin(), largest.end());
        } else if (key < largest.front()) {
            std::pop_heap(largest.begin(), largest.end());
            largest.back() = key;
            std::push_heap(largest.begin(), largest.end());
        } else {
            return;
        }
        if (largest.size() == wanted) {
            threshold = threshold_for(largest.front());
        }
    };
    if (finite_point(qx, qy)) {
        search(qx, qy, scratch, threshold, offer);
    } else {
        scan_all(qx, qy, scratch, offer);
    }
    // Only the candidates within the final threshold can rank among the k.
    std::erase_if(kept, [threshold](const candidate& c) {
        return static_cast<double>(key_of(c.sum)) > threshold;
    });
    distances_of(scratch, level);
    auto& order = scratch.order;
    order.resize(kept.size());
    std::iota(order.begin(), order.end(), 0);
    const std::size_t found = std::min(wanted, kept.size());
    const auto by_distance_then_index = [&](std::int32_t a, std::int32_t b) {
        const float distance_a = scratch.roots[static_cast<std::size_t>(a)];
        const float distance_b = scratch.roots[static_cast<std::size_t>(b)];
        if (distance_a != distance_b) {
            return distance_a < distance_b;
        }
        return kept[static_cast<std::size_t>(a)].index < kept[static_cast<std::size_t>(b)].index;
    };
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(found),
                      order.end(), by_distance_then_index);
    for (std::size_t t = 0; t < wanted; ++t) {
        const bool filled = t < found;
        const auto at = filled ? static_cast<std::size_t>(order[t]) : 0;
        indices[t] = filled ? kept[at].index : -1;
        if (distances != nullptr) {
            distances[t] = filled ? scratch.roots[at] : std::numeric_limits<float>::quiet_NaN();
        }
    }
}

void nearest_index::within(float qx, float qy, std::int32_t self, float radius,
                           search_scratch& scratch, std::vector<neighbour>& found) const
{
    auto& kept = scratch.candidates;
    kept.clear();
    found.clear();
    // r^2 is exact in double: a single has 24 significant bits (step 4).
    const double threshold = std::isinf(radius) ? infinity
                                                : static_cast<double>(radius) *
                                                      static_cast<double>(radius) * sum_margin;
    const auto offer = [&](float sum, std::int32_t index) {
        if (index != self && static_cast<double>(sum) <= threshold) {
            kept.push_back({sum, index});
        }
    };
    if (finite_point(qx, qy)) {
        search(qx, qy, scratch, threshold, offer);
    } else {
        scan_all(qx, qy, scratch, offer);
    }
    distances_of(scratch, level);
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
