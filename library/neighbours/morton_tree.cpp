#include "neighbours/morton_tree.hpp"

#include "base/compiler_extensions.hpp"
#include "base/single_precision.hpp"
#include "neighbours/neighbour_kernel.hpp"
#include "neighbours/radius_kernels.hpp"
#include "simd/simd_kernels.hpp"
#include "square_root/newton_sqrt_batch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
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
// 0. Points outside the tree. A difference with an infinite or NaN operand
//    is infinite or NaN, its square +inf or NaN, and so is the sum and its
//    rounding: every pair with an infinite or NaN coordinate has s = +inf
//    or NaN, whose distance is NaN, never a neighbour. So the tree holds the
//    finite points only, a query with such a coordinate has no neighbour at
//    all, and a finite query never meets the other points.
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
//    Let s_k be the k-th smallest key of all candidates. Those k points
//    have d <= sqrt(s_k (1 + 2^-20)) by (R), so the k-th distance D of the
//    answer is at most that. A point of the answer has d(s) <= D, and by
//    (R) s (1 - 2^-20) <= d(s)^2 <= s_k (1 + 2^-20), so
//        s <= s_k (1 + 2^-20) / (1 - 2^-20) < s_k (1 + 2^-19 + 2^-38),
//    which the double product fl(s_k (1 + 2^-18)) exceeds even after its
//    rounding of 2^-53. That product is the threshold T(s_k); a box whose
//    bound exceeds it, and a point whose key exceeds it, cannot be in the
//    answer (for a key +inf, T is +inf; for s_k = 0, T = 0 and every s > 0
//    has d(s) > 0 = D). T is monotonic in its argument (a product by a
//    constant above 1, rounded), so the k-th smallest key of any k
//    candidates seen so far, which is at least s_k, gives a T that is at
//    least T(s_k) and may prune as well. Every point whose sum is at most
//    the current T is kept, so the candidates kept hold the whole answer;
//    each gets its distance by newton_sqrt's own bits, and the k smallest of
//    them by (distance, index) are the answer, as they would be among all
//    points.
//
// 4. A threshold before the search. Any set of k distinct candidates of the
//    query (points other than the one excluded, with s < +inf) has a k-th
//    smallest key of at least s_k, so step 3 may start from it. The search
//    takes k distinct candidates of the last full answer of its thread (the
//    first k of those within its final T, which hold that answer) and that
//    answer's query unless among them: k + 1 distinct points, of which at
//    most one is the point the next query excludes, or k where that query
//    was its own candidate (a search including itself, as the next one of
//    the same call, which excludes none). Either way at least k remain. Their sums from the new
//    query are computed exactly, those with s = +inf or NaN are left out, and when k remain the
//    k-th smallest key among them gives the first T. A query of a point of the tree that takes a
//    walk of its own adds the points around it in the tree's order (its leaf, and k positions on
//    either side: at least k others wherever the tree holds k + 1 points, so that seeds from far
//    away cannot decide its T), a seed among them counted once. Consecutive queries lie close
//    together in the tree's order, so that T is near the final one and few
//    points are taken in only to be dropped; where the order jumps and the
//    seeds' T comes out far above their own query's, the points around the
//    query are added to them, before the batch's T decides its near leaves
//    (step 5). Each of two such T holds, so the smaller may be taken. The
//    rows of a range spread thinly over the set lie leaves apart, so the
//    last answer is no better than any far seed: each takes the points
//    around it alone, which hold at least k others as above.
//
// 5. The leaves near a batch. The queries of a few consecutive leaves lie
//    in the smallest box around theirs, and a batch of clients in the
//    smallest box around them (the home), and so do the rows of a thin
//    range taken a batch at a time (nearest_of_rows()), so by step 1 the bound
//    between the home box and a leaf's box is at most s(q, p) for every
//    query q of the home and every point p of that leaf. Given any W, the leaves whose bound is at
//    most W hold every point p with s(q, p) <= W for every query q of the home, and so does any
//    list of leaves that holds them (the walk for a batch of clients or of a thin range's rows
//    takes every leaf of a small node within W at once, some beyond W). A query whose first
//    T (step 4) is at most W finds its whole answer among them; a query whose T is larger takes the
//    walk of its own. W is chosen from the widest answer of the home before, or else from the
//    first leaf's thresholds, widened so that the home's other leaves mostly fit; it is a choice
//    of speed only.
//
// 6. Radius r. d(s) <= r needs s (1 - 2^-20) <= r^2 by (R) (r^2 exact in
//    double), so s <= fl(r^2 (1 + 2^-18)) by the same margin; every point
//    below that threshold is decided by its distance. For r = +inf the
//    threshold is +inf and nothing is pruned. The queries of a leaf screen
//    the points of the leaves whose box bound (step 1) from the leaf's box
//    is at most the threshold (choose_near_leaves()), and a count takes the
//    sums at most fl(r^2 (1 - 2^-18)) without their roots (sure_key_of()).

namespace distance_matrix::detail {

namespace {

// Points per leaf: the squared distances of a leaf are one kernel call.
constexpr std::size_t leaf_size = 16;
static_assert(leaf_size <= kernel_body::screened_points);

// The factor by which the first leaf of a group (leaves_per_group) widens
// the threshold it needs, so that the others find theirs within it.
constexpr double group_slack = 1.5;

// The factor by which the widest k-th distance squared of the last group's
// answers is taken for the next group's first thresholds.
constexpr double recent_slack = 4.0;

// The nodes of at most this many leaves whose leaves the walk for a batch of
// clients or of a thin range's rows takes at once.
constexpr std::int32_t batch_whole_leaves = 4;

// The fewest rows of a leaf for which the leaves near its group are listed.
constexpr std::size_t rows_worth_a_list = 4;

// A threshold from the seeds this many times their own query's is taken
// for a sign that the query lies far from the last one.
constexpr double far_seeds = 3.0;

// The longest run of keys sorted by their ranks (neighbour_kernel.hpp);
// longer ones, from ties within the margin or a large k, by std::sort.
constexpr std::size_t most_ranked = 64;
static_assert(most_ranked <= kernel_body::most_placed);

// The longest run whose k-th smallest key the kernel finds (kth_key).
constexpr std::size_t most_counted_keys = 64;

// Points per task of the build.
constexpr std::size_t build_chunk = std::size_t{1} << 15;

// Cells per axis of the Morton grid: 2^16, codes of 32 bits.
constexpr int grid_bits = 16;
constexpr double grid_last_cell = 65535.0;

// The radix sort of the codes: digits of 11 bits, three passes.
constexpr int digit_bits = 11;
constexpr std::size_t digit_values = std::size_t{1} << digit_bits;
constexpr int code_bits = 2 * grid_bits;

// How often a crowded cell is cut into a finer grid of its own.
constexpr int most_refinements = 4;

// The margin of (R) turned into a threshold on sums: 1 + 2^-18; and below
// r^2 (1 - 2^-18), a sum whose distance is surely within r.
constexpr double sum_margin = 1.0 + 0x1p-18;
constexpr double inner_margin = 1.0 - 0x1p-18;

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr float largest_single = std::numeric_limits<float>::max();
// +inf's pattern: the exponent field all ones, the fraction zero.
constexpr std::uint32_t infinite_key = single_exponent_mask;
// Above every key, +inf's included, and below 2^31, so that entries made
// of it stay below 2^63: the key of a point that is no candidate.
constexpr std::uint32_t no_candidate_key = 0x7FFFFFFFu;

bool finite_point(float x, float y)
{
    return std::isfinite(x) && std::isfinite(y);
}

float bound_of_gaps(double gap_x, double gap_y)
{
    const double square_x = gap_x * gap_x;
    const double square_y = gap_y * gap_y;
    return to_single(square_x + square_y);
}

// Positions [begin, end) of the tree.
struct position_span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The positions around position (-1: a query from outside the tree, none)
// whose points give a query of the tree's own a first T (step 4): its leaf,
// and k positions on either side, within the finite points.
position_span span_around(std::int32_t position, std::size_t k, std::size_t finite)
{
    if (position < 0) {
        return {};
    }
    const auto at = static_cast<std::size_t>(position);
    const std::size_t leaf_begin = at / leaf_size * leaf_size;
    const std::size_t before = at >= k ? at - k : 0;
    const std::size_t after = std::min(finite, std::max(leaf_begin + leaf_size, at + k + 1));
    return {std::min(leaf_begin, before), after};
}

// A lower bound of squared_distance(q, p) over the points p of the box: the
// gaps to its sides as step 1 of the proof has them, the same operations as
// the vector kernel of many boxes (neighbour_kernel.hpp).
float box_bound(const point_box& box, double qx, double qy)
{
    return bound_of_gaps(kernel_body::gap_to_interval(qx, box.min_x, box.max_x),
                         kernel_body::gap_to_interval(qy, box.min_y, box.max_y));
}

// The gap between two intervals on one axis, max(low_b - high_a, low_a -
// high_b, 0): positive only where they are apart, as for a point and an
// interval (neighbour_kernel.hpp).
double interval_gap(float low_a, float high_a, float low_b, float high_b)
{
    return kernel_body::gap_between_intervals(low_a, high_a, low_b, high_b);
}

// A lower bound of squared_distance(q, p) for every q in box a and p in
// box b.
float box_pair_bound(const point_box& a, const point_box& b)
{
    return bound_of_gaps(interval_gap(a.min_x, a.max_x, b.min_x, b.max_x),
                         interval_gap(a.min_y, a.max_y, b.min_y, b.max_y));
}

point_box union_of(const point_box& a, const point_box& b)
{
    return {std::min(a.min_x, b.min_x), std::max(a.max_x, b.max_x), std::min(a.min_y, b.min_y),
            std::max(a.max_y, b.max_y)};
}

// T for the k-th smallest key (step 3).
double threshold_for(float key)
{
    return static_cast<double>(key) * sum_margin;
}

// The key of a non-negative sum as bits: the sum's own, or those of +inf for
// 2^-149, whose distance is +inf. Non-negative singles order as their bits.
std::uint32_t key_bits(float sum)
{
    return kernel_body::key_of_sum(sum);
}

float sum_of_key(std::uint32_t key)
{
    return key == infinite_key ? std::numeric_limits<float>::denorm_min()
                               : std::bit_cast<float>(key);
}

std::uint64_t packed(std::uint32_t high, std::int32_t index)
{
    return (static_cast<std::uint64_t>(high) << 32) | static_cast<std::uint32_t>(index);
}

std::uint32_t high_of(std::uint64_t entry)
{
    return static_cast<std::uint32_t>(entry >> 32);
}

std::int32_t index_of(std::uint64_t entry)
{
    return static_cast<std::int32_t>(entry & 0xFFFFFFFFu);
}

// Bits 0..15 of v at the even places 0, 2, ..., 30.
std::uint32_t spread_bits(std::uint32_t v)
{
    v &= 0xFFFFu;
    v = (v | (v << 8)) & 0x00FF00FFu;
    v = (v | (v << 4)) & 0x0F0F0F0Fu;
    v = (v | (v << 2)) & 0x33333333u;
    v = (v | (v << 1)) & 0x55555555u;
    return v;
}

// A square grid of 2^16 cells a side over a box: the cell of a point and
// its Morton code. Only the order of the points depends on it, never an
// answer.
struct morton_grid {
    double origin_x = 0.0;
    double origin_y = 0.0;
    double scale = 0.0; // cells per unit

    explicit morton_grid(const point_box& box) : origin_x(box.min_x), origin_y(box.min_y)
    {
        const double extent = std::max(static_cast<double>(box.max_x) - box.min_x,
                                       static_cast<double>(box.max_y) - box.min_y);
        scale = extent > 0.0 ? grid_last_cell / extent : 0.0;
    }

    // The cell of an offset from the origin, clamped to the grid (a point
    // from outside the set, or a NaN, falls on an edge cell).
    [[nodiscard]] std::uint32_t cell(double offset) const
    {
        const double at = offset * scale;
        if (!(at > 0.0)) {
            return 0;
        }
        return at >= grid_last_cell ? static_cast<std::uint32_t>(grid_last_cell)
                                    : static_cast<std::uint32_t>(at);
    }

    [[nodiscard]] std::uint32_t code(float x, float y) const
    {
        return spread_bits(cell(static_cast<double>(x) - origin_x)) |
               (spread_bits(cell(static_cast<double>(y) - origin_y)) << 1);
    }
};

// The finite points of a task's chunk: their count and box.
struct chunk_summary {
    std::size_t finite = 0;
    point_box box{largest_single, -largest_single, largest_single, -largest_single};
};

void run_or_throw(const build_tasks& run, std::size_t tasks,
                  const std::function<void(std::size_t)>& task)
{
    if (!run(tasks, task)) {
        throw std::bad_alloc();
    }
}

std::size_t chunks_of(std::size_t items)
{
    return (items + build_chunk - 1) / build_chunk;
}

// The stable sort of entries (code << 32 | index) by their codes, least
// significant digit first, each pass counting per chunk so that the chunks
// are counted and placed as tasks. spare has the size of entries.
void sort_by_code(std::vector<std::uint64_t>& entries, std::vector<std::uint64_t>& spare,
                  const build_tasks& run)
{
    const std::size_t total = entries.size();
    const std::size_t chunks = chunks_of(total);
    std::vector<std::size_t> places(chunks * digit_values);
    for (int shift = 32; shift < 32 + code_bits; shift += digit_bits) {
        const auto digit = [shift](std::uint64_t entry) {
            return static_cast<std::size_t>(entry >> shift) & (digit_values - 1);
        };
        run_or_throw(run, chunks, [&](std::size_t c) {
            std::size_t* counts = places.data() + c * digit_values;
            std::fill(counts, counts + digit_values, std::size_t{0});
            const std::size_t end = std::min(total, (c + 1) * build_chunk);
            for (std::size_t i = c * build_chunk; i < end; ++i) {
                ++counts[digit(entries[i])];
            }
        });
        // Digit by digit, chunk by chunk: where each chunk's first entry of
        // each digit goes.
        std::size_t next = 0;
        for (std::size_t d = 0; d < digit_values; ++d) {
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::size_t counted = places[c * digit_values + d];
                places[c * digit_values + d] = next;
                next += counted;
            }
        }
        run_or_throw(run, chunks, [&](std::size_t c) {
            std::size_t* place = places.data() + c * digit_values;
            const std::size_t end = std::min(total, (c + 1) * build_chunk);
            for (std::size_t i = c * build_chunk; i < end; ++i) {
                spare[place[digit(entries[i])]++] = entries[i];
            }
        });
        entries.swap(spare);
    }
}

// Sorts the distinct entries values[0, count), each below 2^63, ascending,
// and payload[0, count) (may be null) along with them: a short run by the
// ranks of its entries, without a branch on the data.
void sort_entries(std::uint64_t* values, std::int32_t* payload, std::size_t count,
                  const simd_kernels& kernels)
{
    if (count > most_ranked) {
        std::vector<std::pair<std::uint64_t, std::int32_t>> pairs(count);
        for (std::size_t i = 0; i < count; ++i) {
            pairs[i] = {values[i], payload != nullptr ? payload[i] : 0};
        }
        std::sort(pairs.begin(), pairs.end());
        for (std::size_t i = 0; i < count; ++i) {
            values[i] = pairs[i].first;
            if (payload != nullptr) {
                payload[i] = pairs[i].second;
            }
        }
        return;
    }
    // Entries below 2^63 order as their signed twins, which may alias them.
    std::uint32_t ranks[most_ranked];
    kernels.ranks(reinterpret_cast<const std::int64_t*>(values), ranks, count);
    std::uint64_t copy[most_ranked];
    std::int32_t carried[most_ranked];
    for (std::size_t i = 0; i < count; ++i) {
        copy[i] = values[i];
        carried[i] = payload != nullptr ? payload[i] : 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
        values[ranks[i]] = copy[i];
        if (payload != nullptr) {
            payload[ranks[i]] = carried[i];
        }
    }
}

// The k-th smallest of the distinct entries values[0, count), k <= count,
// which it may reorder: one pass for the largest or the second largest (the
// seeds of a query are k or k + 1 points), else by sorting.
std::uint64_t kth_smallest(std::uint64_t* values, std::size_t count, std::size_t k,
                           const simd_kernels& kernels)
{
    if (count == k || count == k + 1) {
        std::uint64_t largest = 0;
        std::uint64_t second = 0;
        for (std::size_t i = 0; i < count; ++i) {
            second = std::max(second, std::min(largest, values[i]));
            largest = std::max(largest, values[i]);
        }
        return count == k ? largest : second;
    }
    sort_entries(values, nullptr, count, kernels);
    return values[k - 1];
}

} // namespace

// The candidates of one query: every point offered whose sum is at most the
// current limit, kept as key bits << 32 | its position in the tree, and the threshold that the
// k-th smallest key gives (step 3), which only falls.
class morton_tree::candidate_list {
  public:
    // k = 0 keeps every candidate below threshold and never tightens; the
    // level's kernels find the k-th key.
    candidate_list(std::vector<std::uint64_t>& storage, std::size_t k, double threshold,
                   const simd_kernels& kernels)
        : storage_(storage), kernels_(kernels), wanted_(k),
          room_(k == 0 ? std::numeric_limits<std::size_t>::max()
                       : std::max<std::size_t>(4 * k, most_ranked))
    {
        set_threshold(threshold);
    }

    // The largest sum still taken, never above the largest finite single: a
    // box whose bound exceeds it holds no candidate.
    [[nodiscard]] float limit() const { return sum_limit_; }

    // Takes the points at the tree's positions first + t for the bits t of
    // within (their sums[t] at most the limit), but the one at exclude.
    void offer(const float* sums, std::uint32_t within, std::int32_t first, std::int32_t exclude)
    {
        if (storage_.size() < count_ + leaf_size) {
            storage_.resize(std::max(2 * storage_.size(), count_ + leaf_size));
        }
        std::uint64_t* out = storage_.data();
        while (within != 0) {
            const auto t = static_cast<std::size_t>(std::countr_zero(within));
            within &= within - 1;
            const auto position = first + static_cast<std::int32_t>(t);
            out[count_] = packed(key_bits(sums[t]), position);
            count_ += position != exclude ? 1u : 0u;
        }
        if (count_ >= room_) {
            tighten();
        }
    }

    // Room for a leaf's candidates past those kept, for a kernel to write
    // (take() then keeps those it placed).
    [[nodiscard]] std::uint64_t* room_for_leaf()
    {
        if (storage_.size() < count_ + leaf_size) {
            storage_.resize(std::max(2 * storage_.size(), count_ + leaf_size));
        }
        return storage_.data() + count_;
    }

    // Keeps the first placed entries written at room_for_leaf(), each a
    // candidate within the limit.
    void take(std::size_t placed)
    {
        count_ += placed;
        if (count_ >= room_) {
            tighten();
        }
    }

    // Lowers the threshold to that of the k-th smallest key, when k are in
    // hand, and keeps only the candidates at most it. For k up to
    // most_counted_keys, the key is the k-th smallest of the first
    // most_counted_keys candidates alone, by the level's kernel: k of those
    // have keys at most it, so the k-th smallest of all is at most it too,
    // and its threshold, never below that of the k-th smallest of all
    // (threshold_for() grows with the key), keeps every candidate the
    // answer may need; the fewer the candidates kept, the sooner the list
    // fills and tightens again. On rows spread thinly over the set, whose
    // first thresholds come from the points around them alone, the
    // std::nth_element over every candidate took 6 % of the search.
    void tighten()
    {
        std::uint64_t* first = storage_.data();
        if (wanted_ > 0 && count_ >= wanted_) {
            std::uint32_t kth_key = 0;
            if (wanted_ <= most_counted_keys) {
                kth_key = kernels_.kth_key(first, std::min(count_, most_counted_keys), wanted_);
            } else {
                std::uint64_t* kth = first + (wanted_ - 1);
                std::nth_element(first, kth, first + count_);
                kth_key = high_of(*kth);
            }
            const double lowered = threshold_for(std::bit_cast<float>(kth_key));
            if (lowered < threshold_) {
                set_threshold(lowered);
            }
        }
        const std::uint32_t most = key_limit_;
        count_ = static_cast<std::size_t>(
            std::remove_if(first, first + count_,
                           [most](std::uint64_t entry) { return high_of(entry) > most; }) -
            first);
        // Many keys tied within the margin stay; room grows past them.
        room_ = std::max(room_, 2 * count_);
    }

    [[nodiscard]] std::span<std::uint64_t> kept() { return {storage_.data(), count_}; }

    // The highest key bits a candidate may have to stay, and the threshold
    // they come from.
    [[nodiscard]] std::uint32_t key_limit() const { return key_limit_; }
    [[nodiscard]] double threshold() const { return threshold_; }

  private:
    void set_threshold(double threshold)
    {
        threshold_ = threshold;
        const float most = largest_single_at_most(threshold);
        key_limit_ = std::bit_cast<std::uint32_t>(most);
        sum_limit_ = std::min(most, largest_single);
    }

    std::vector<std::uint64_t>& storage_;
    const simd_kernels& kernels_;
    std::size_t wanted_;
    std::size_t room_;
    std::size_t count_ = 0;
    double threshold_ = infinity;
    std::uint32_t key_limit_ = infinite_key;
    float sum_limit_ = largest_single;
};

morton_tree::morton_tree(const float* x, const float* y, std::int32_t n, simd_level simd,
                         const build_tasks& run)
    : all_x(x), all_y(y), count(n), level(simd), kernels_of_level(&simd_kernels_for(simd))
{
    build_order(run);
    build_leaves(run);
    build_tree();
}

// The finite points in Morton order of the grid over their box; the points
// of a cell that holds more than a leaf again by a grid over the cell's
// points, and so on, so that points that crowd still fall into small leaves.
void morton_tree::build_order(const build_tasks& run)
{
    const auto n = static_cast<std::size_t>(count);
    const std::size_t chunks = chunks_of(n);
    std::vector<chunk_summary> summaries(chunks);
    run_or_throw(run, chunks, [&](std::size_t c) {
        chunk_summary& summary = summaries[c];
        const std::size_t end = std::min(n, (c + 1) * build_chunk);
        for (std::size_t i = c * build_chunk; i < end; ++i) {
            if (finite_point(all_x[i], all_y[i])) {
                ++summary.finite;
                summary.box = union_of(summary.box, {all_x[i], all_x[i], all_y[i], all_y[i]});
            }
        }
    });
    chunk_summary whole;
    std::vector<std::size_t> starts(chunks);
    for (std::size_t c = 0; c < chunks; ++c) {
        starts[c] = whole.finite;
        whole.finite += summaries[c].finite;
        whole.box = union_of(whole.box, summaries[c].box);
    }
    finite = whole.finite;
    std::vector<std::uint64_t> entries(finite);
    const morton_grid grid(whole.box);
    grid_box = whole.box;
    run_or_throw(run, chunks, [&](std::size_t c) {
        std::size_t at = starts[c];
        const std::size_t end = std::min(n, (c + 1) * build_chunk);
        for (std::size_t i = c * build_chunk; i < end; ++i) {
            if (finite_point(all_x[i], all_y[i])) {
                entries[at++] = packed(grid.code(all_x[i], all_y[i]), static_cast<std::int32_t>(i));
            }
        }
    });
    {
        std::vector<std::uint64_t> spare(finite);
        sort_by_code(entries, spare, run);
    }
    // A cell of more than a leaf's points, each of its own: sorted again by a
    // grid over the cell's points, and so on while they crowd.
    const auto refine = [&](auto&& self, std::size_t begin, std::size_t end, int depth) -> void {
        std::size_t run_start = begin;
        for (std::size_t i = begin + 1; i <= end; ++i) {
            if (i < end && high_of(entries[i]) == high_of(entries[run_start])) {
                continue;
            }
            if (i - run_start > leaf_size && depth < most_refinements) {
                point_box box{largest_single, -largest_single, largest_single, -largest_single};
                for (std::size_t j = run_start; j < i; ++j) {
                    const auto point = static_cast<std::size_t>(index_of(entries[j]));
                    box = union_of(box, {all_x[point], all_x[point], all_y[point], all_y[point]});
                }
                if (box.min_x < box.max_x || box.min_y < box.max_y) {
                    const morton_grid cell_grid(box);
                    for (std::size_t j = run_start; j < i; ++j) {
                        const std::int32_t point = index_of(entries[j]);
                        const auto at = static_cast<std::size_t>(point);
                        entries[j] = packed(cell_grid.code(all_x[at], all_y[at]), point);
                    }
                    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(run_start),
                              entries.begin() + static_cast<std::ptrdiff_t>(i));
                    self(self, run_start, i, depth + 1);
                }
            }
            run_start = i;
        }
    };
    if (finite > 0) {
        refine(refine, 0, finite, 0);
    }
    order_x.resize(finite);
    order_y.resize(finite);
    order_index.resize(finite);
    position_of.assign(n, -1);
    run_or_throw(run, chunks_of(finite), [&](std::size_t c) {
        const std::size_t end = std::min(finite, (c + 1) * build_chunk);
        for (std::size_t p = c * build_chunk; p < end; ++p) {
            const std::int32_t point = index_of(entries[p]);
            const auto at = static_cast<std::size_t>(point);
            order_x[p] = all_x[at];
            order_y[p] = all_y[at];
            order_index[p] = point;
            position_of[at] = static_cast<std::int32_t>(p);
        }
    });
}

void morton_tree::build_leaves(const build_tasks& run)
{
    leaves = (finite + leaf_size - 1) / leaf_size;
    leaf_boxes.resize(leaves);
    const std::size_t leaves_per_task = build_chunk / leaf_size;
    run_or_throw(run, (leaves + leaves_per_task - 1) / leaves_per_task, [&](std::size_t c) {
        const std::size_t end = std::min(leaves, (c + 1) * leaves_per_task);
        for (std::size_t leaf = c * leaves_per_task; leaf < end; ++leaf) {
            const std::size_t begin = leaf * leaf_size;
            const std::size_t stop = std::min(finite, begin + leaf_size);
            point_box box{order_x[begin], order_x[begin], order_y[begin], order_y[begin]};
            for (std::size_t p = begin + 1; p < stop; ++p) {
                box = union_of(box, {order_x[p], order_x[p], order_y[p], order_y[p]});
            }
            leaf_boxes[leaf] = box;
        }
    });
}

void morton_tree::build_tree()
{
    nodes.reserve(2 * leaves);
    if (leaves > 0) {
        build_node(0, static_cast<std::int32_t>(leaves));
    }
}

// The node of the leaves [first_leaf, end_leaf), split at the middle: the
// leaves lie in Morton order, so each half is a compact part of the plane.
std::int32_t morton_tree::build_node(std::int32_t first_leaf, std::int32_t end_leaf)
{
    const auto at = static_cast<std::int32_t>(nodes.size());
    nodes.emplace_back();
    nodes.back().first_leaf = first_leaf;
    nodes.back().end_leaf = end_leaf;
    if (end_leaf - first_leaf == 1) {
        nodes.back().box = leaf_boxes[static_cast<std::size_t>(first_leaf)];
        return at;
    }
    const std::int32_t middle = first_leaf + (end_leaf - first_leaf) / 2;
    const std::int32_t left = build_node(first_leaf, middle);
    const std::int32_t right = build_node(middle, end_leaf);
    tree_node& node = nodes[static_cast<std::size_t>(at)];
    node.left = left;
    node.right = right;
    node.box = union_of(nodes[static_cast<std::size_t>(left)].box,
                        nodes[static_cast<std::size_t>(right)].box);
    return at;
}

void morton_tree::order_clients(const float* x, const float* y, std::size_t clients,
                                std::vector<std::int32_t>& order, const build_tasks& run) const
{
    const morton_grid grid(grid_box);
    std::vector<std::uint64_t> entries(clients);
    run_or_throw(run, chunks_of(clients), [&](std::size_t c) {
        const std::size_t end = std::min(clients, (c + 1) * build_chunk);
        for (std::size_t i = c * build_chunk; i < end; ++i) {
            entries[i] = packed(grid.code(x[i], y[i]), static_cast<std::int32_t>(i));
        }
    });
    {
        std::vector<std::uint64_t> spare(clients);
        sort_by_code(entries, spare, run);
    }
    order.resize(clients);
    for (std::size_t i = 0; i < clients; ++i) {
        order[i] = index_of(entries[i]);
    }
}

std::int32_t morton_tree::leaf_of(std::int32_t point) const
{
    const std::int32_t position = position_of[static_cast<std::size_t>(point)];
    return position < 0 ? -1 : position / static_cast<std::int32_t>(leaf_size);
}

std::span<const std::int32_t> morton_tree::points_of_leaf(std::size_t leaf) const
{
    const std::size_t begin = leaf * leaf_size;
    return {order_index.data() + begin, std::min(finite, begin + leaf_size) - begin};
}

void morton_tree::grid_codes(std::int32_t first, std::size_t points, std::uint32_t* codes) const
{
    const morton_grid grid(grid_box);
    const auto begin = static_cast<std::size_t>(first);
    for (std::size_t j = 0; j < points; ++j) {
        codes[j] = grid.code(all_x[begin + j], all_y[begin + j]);
    }
}

namespace {

// Visits every node of the tree whose bound is at most limit() when it is
// taken, the children in the order of rank_of(box, bound) (smaller first),
// calling visit_leaf(leaf) for the leaves.
template <typename Bound, typename Rank, typename Limit, typename Visit>
void walk_tree(std::span<const tree_node> nodes, search_scratch& scratch, Bound&& bound_of,
               Rank&& rank_of, Limit&& limit, Visit&& visit_leaf)
{
    if (nodes.empty()) {
        return;
    }
    auto& pending = scratch.pending_nodes;
    auto& bounds = scratch.pending_bounds;
    pending.assign(1, 0);
    bounds.assign(1, bound_of(nodes[0].box));
    while (!pending.empty()) {
        const tree_node& node = nodes[static_cast<std::size_t>(pending.back())];
        const float bound = bounds.back();
        pending.pop_back();
        bounds.pop_back();
        if (bound > limit()) {
            continue;
        }
        if (node.left < 0) {
            visit_leaf(node.first_leaf);
            continue;
        }
        const tree_node& left = nodes[static_cast<std::size_t>(node.left)];
        const tree_node& right = nodes[static_cast<std::size_t>(node.right)];
        const float left_bound = bound_of(left.box);
        const float right_bound = bound_of(right.box);
        // The nearer child is taken next: pushed last.
        const bool left_first = rank_of(left.box, left_bound) <= rank_of(right.box, right_bound);
        pending.push_back(left_first ? node.right : node.left);
        bounds.push_back(left_first ? right_bound : left_bound);
        pending.push_back(left_first ? node.left : node.right);
        bounds.push_back(left_first ? left_bound : right_bound);
    }
}

// The leaves under the nodes (the root first) whose bound from home (step 1,
// box to box) is at most limit, into found in the tree's order, passing over
// every node whose bound exceeds it; a node of at most whole leaves within
// the limit gives all its leaves at once, some of which may lie beyond it.
// pending is the walk's stack.
void leaves_near_box(std::span<const tree_node> nodes, const point_box& home, float limit,
                     std::int32_t whole, std::vector<std::int32_t>& pending,
                     std::vector<std::int32_t>& found)
{
    found.clear();
    if (nodes.empty()) {
        return;
    }
    pending.assign(1, 0);
    while (!pending.empty()) {
        const tree_node& node = nodes[static_cast<std::size_t>(pending.back())];
        pending.pop_back();
        if (box_pair_bound(home, node.box) > limit) {
            continue;
        }
        if (node.left < 0 || node.end_leaf - node.first_leaf <= whole) {
            for (std::int32_t leaf = node.first_leaf; leaf < node.end_leaf; ++leaf) {
                found.push_back(leaf);
            }
            continue;
        }
        pending.push_back(node.right);
        pending.push_back(node.left);
    }
}

void pad_row(std::size_t from, std::size_t k, std::int32_t* indices, float* distances)
{
    for (std::size_t t = from; t < k; ++t) {
        indices[t] = -1;
        if (distances != nullptr) {
            distances[t] = std::numeric_limits<float>::quiet_NaN();
        }
    }
}

} // namespace

// Seeds name points of the tree that left them.
void morton_tree::forget_other_seeds(search_scratch& scratch) const
{
    if (scratch.seeds_of != this) {
        scratch.seeds.clear();
        scratch.seeds_of = this;
        scratch.recent_widest = 0.0;
    }
}

// The first T of a query (step 4): the k-th smallest key, among the points
// at positions [home_begin, home_end) of the tree and the seeds outside
// them, of those other than exclude whose sums are finite; +inf when fewer
// than k.
double morton_tree::seeded_threshold(float qx, float qy, std::int32_t exclude, std::size_t k,
                                     std::span<const std::int32_t> seeds, std::size_t home_begin,
                                     std::size_t home_end, search_scratch& scratch) const
{
    const std::size_t most = seeds.size() + (home_end - home_begin);
    if (most < k || k == 0) {
        return infinity;
    }
    scratch.sums.resize(std::max(scratch.sums.size(), most));
    float* sums = scratch.sums.data();
    // The points around the query lie side by side in the tree's arrays:
    // their sums at once by the level's kernel, the query's own (exclude)
    // then made NaN, no candidate. The seeds outside them one at a time,
    // straight from the tree's arrays: a vector pass over seeds just stored
    // one by one would wait for the stores.
    const std::size_t home_length = home_end - home_begin;
    kernels_of_level->squared_distances(qx, qy, order_x.data() + home_begin,
                                        order_y.data() + home_begin, sums, home_length);
    if (exclude >= 0 && static_cast<std::size_t>(exclude) >= home_begin &&
        static_cast<std::size_t>(exclude) < home_end) {
        sums[static_cast<std::size_t>(exclude) - home_begin] =
            std::numeric_limits<float>::quiet_NaN();
    }
    std::size_t others = home_length;
    for (const std::int32_t seed : seeds) {
        const auto at = static_cast<std::size_t>(seed);
        const bool at_home = at >= home_begin && at < home_end;
        if (seed != exclude && !at_home) {
            kernel_body::squared_distances_of_run(qx, qy, order_x.data() + at, order_y.data() + at,
                                                  sums + others, 1);
            ++others;
        }
    }
    // The keys as bits, those of no candidate (a sum +inf or NaN) above
    // every key, with the count of candidates and the two largest keys
    // (repeats counted) in integers, free of the chains of float maxima.
    auto& entries = scratch.ranked;
    entries.resize(std::max(entries.size(), others));
    std::size_t valid = 0;
    std::uint32_t largest = 0;
    std::uint32_t second = 0;
    for (std::size_t s = 0; s < others; ++s) {
        const bool candidate = sums[s] < std::numeric_limits<float>::infinity();
        const std::uint32_t key = candidate ? key_bits(sums[s]) : 0u;
        entries[s] = packed(candidate ? key : no_candidate_key, static_cast<std::int32_t>(s));
        valid += candidate ? 1u : 0u;
        second = std::max(second, std::min(largest, key));
        largest = std::max(largest, key);
    }
    if (valid < k) {
        return infinity;
    }
    // k or k + 1 candidates: the k-th smallest is the largest, or the
    // second largest.
    if (valid == others && (others == k || others == k + 1)) {
        return threshold_for(std::bit_cast<float>(others == k ? largest : second));
    }
    // With at least k candidates the k-th smallest key is a candidate's:
    // those of the others lie above every candidate's.
    const std::uint32_t kth =
        others <= most_counted_keys
            ? kernels_of_level->kth_key(entries.data(), others, k)
            : high_of(kth_smallest(entries.data(), others, k, *kernels_of_level));
    return threshold_for(std::bit_cast<float>(kth));
}

void morton_tree::scan_leaf(std::int32_t leaf, float qx, float qy, std::int32_t exclude,
                            candidate_list& list) const
{
    const std::size_t begin = static_cast<std::size_t>(leaf) * leaf_size;
    const std::size_t length = std::min(finite, begin + leaf_size) - begin;
    const simd_kernels& kernels = *kernels_of_level;
    if (length == leaf_size) {
        list.take(kernels.pack_leaf(qx, qy, order_x.data() + begin, order_y.data() + begin,
                                    list.limit(), static_cast<std::int32_t>(begin), exclude,
                                    list.room_for_leaf()));
        return;
    }
    float sums[leaf_size];
    const std::uint32_t within = kernels.screen(qx, qy, order_x.data() + begin,
                                                order_y.data() + begin, list.limit(), sums, length);
    list.offer(sums, within, static_cast<std::int32_t>(begin), exclude);
}

// Offers every point of the tree that may lie within the limit of the list
// from the finite query (qx, qy): the boxes by their bounds, nearer child
// first, while the limit falls.
void morton_tree::search(float qx, float qy, std::int32_t exclude, candidate_list& list,
                         search_scratch& scratch) const
{
    const double query_x = qx;
    const double query_y = qy;
    walk_tree(
        nodes, scratch, [&](const point_box& box) { return box_bound(box, query_x, query_y); },
        [](const point_box& /*box*/, float bound) { return bound; },
        [&list] { return list.limit(); },
        [&](std::int32_t leaf) { scan_leaf(leaf, qx, qy, exclude, list); });
}

// The smallest box around the leaves of a group.
point_box morton_tree::group_box(std::size_t group) const
{
    point_box box = leaf_boxes[group * leaves_per_group];
    for (std::size_t leaf = group * leaves_per_group + 1;
         leaf < std::min(leaves, (group + 1) * leaves_per_group); ++leaf) {
        box = union_of(box, leaf_boxes[leaf]);
    }
    return box;
}

// The leaves whose bound from the home box is at most needed (step 5), into
// scratch.near_leaves, unless the leaves of the same home (key, when not
// negative) for a limit at least as high are there already; else those of
// the limit widened (at least needed), so that the next queries of the home
// may share them.
void morton_tree::find_near_leaves(const point_box& home_box, std::int64_t key, float needed,
                                   float widened, search_scratch& scratch) const
{
    if (key >= 0 && scratch.near_of == this && scratch.near_home == key &&
        std::bit_cast<std::uint32_t>(needed) <= scratch.near_limit) {
        return;
    }
    scratch.near_of = nullptr;
    scratch.near_leaves.clear();
    // The queries start from thresholds near their final ones, so the order
    // of the leaves matters little: the tree's own.
    walk_tree(
        nodes, scratch, [&](const point_box& box) { return box_pair_bound(home_box, box); },
        [](const point_box& /*box*/, float /*bound*/) { return 0.0f; },
        [widened] { return widened; },
        [&](std::int32_t leaf) { scratch.near_leaves.push_back(leaf); });
    pack_near_boxes(scratch);
    scratch.near_of = this;
    scratch.near_home = key;
    scratch.near_limit = std::bit_cast<std::uint32_t>(widened);
}

namespace {

// Four arrays of box sides and their screen's masks sized for count boxes
// in whole words of the box screens, every slot an empty box, [+inf, -inf]
// on both axes: a finite query's gap to such an interval is +inf, so is the
// bound, and no limit (at most the largest finite single) takes the pads.
void pad_with_empty_boxes(std::size_t count, std::vector<float>& min_x, std::vector<float>& max_x,
                          std::vector<float>& min_y, std::vector<float>& max_y,
                          std::vector<std::uint32_t>& masks)
{
    const std::size_t words =
        (count + kernel_body::screened_boxes - 1) / kernel_body::screened_boxes;
    const std::size_t padded = words * kernel_body::screened_boxes;
    constexpr float inf = std::numeric_limits<float>::infinity();
    min_x.assign(padded, inf);
    max_x.assign(padded, -inf);
    min_y.assign(padded, inf);
    max_y.assign(padded, -inf);
    masks.resize(words);
}

} // namespace

// The boxes of the near leaves of scratch side by side, for box_screen().
void morton_tree::pack_near_boxes(search_scratch& scratch) const
{
    const std::size_t near = scratch.near_leaves.size();
    pad_with_empty_boxes(near, scratch.near_min_x, scratch.near_max_x, scratch.near_min_y,
                         scratch.near_max_y, scratch.near_masks);
    for (std::size_t l = 0; l < near; ++l) {
        const point_box& box = leaf_boxes[static_cast<std::size_t>(scratch.near_leaves[l])];
        scratch.near_min_x[l] = box.min_x;
        scratch.near_max_x[l] = box.max_x;
        scratch.near_min_y[l] = box.min_y;
        scratch.near_max_y[l] = box.max_y;
    }
}

// The leaves near the home box of a batch of clients or of a thin range's
// rows, those within limit of it and perhaps others (leaves_near_box()),
// into scratch as find_near_leaves() puts them, for no home that may be
// taken again. Such a batch may spread over many leaves, so that its walk
// finds many: the nodes of a few leaves give theirs at once, where a walk to
// each of them cost as much as the screens of the leaves it passed over.
void morton_tree::find_leaves_near_batch(const point_box& home_box, float limit,
                                         search_scratch& scratch) const
{
    scratch.near_of = nullptr;
    leaves_near_box(nodes, home_box, limit, batch_whole_leaves, scratch.pending_nodes,
                    scratch.near_leaves);
    pack_near_boxes(scratch);
    scratch.near_of = this;
    scratch.near_home = -1;
    scratch.near_limit = std::bit_cast<std::uint32_t>(limit);
}

// Offers the points of the near leaves of scratch whose boxes lie within the
// list's limit from (qx, qy), in the list's order.
void morton_tree::scan_near(float qx, float qy, std::int32_t exclude, candidate_list& list,
                            search_scratch& scratch) const
{
    scan_listed(qx, qy, exclude, list, scratch.near_leaves.data(), scratch.near_min_x.data(),
                scratch.near_max_x.data(), scratch.near_min_y.data(), scratch.near_max_y.data(),
                scratch.near_masks.data(), scratch.near_min_x.size());
}

// The same for the near leaves that list_near_leaf() or list_near_box() took
// into scratch.leaf_near.
void morton_tree::scan_leaf_near(float qx, float qy, std::int32_t exclude, candidate_list& list,
                                 search_scratch& scratch) const
{
    listed_leaves& near = scratch.leaf_near;
    scan_listed(qx, qy, exclude, list, near.leaves.data(), near.min_x.data(), near.max_x.data(),
                near.min_y.data(), near.max_y.data(), near.masks.data(), near.min_x.size());
}

// The same for the leaves near[l] with boxes l of the arrays, padded to whole
// words of masks (padded boxes, masks a word each 32).
void morton_tree::scan_listed(float qx, float qy, std::int32_t exclude, candidate_list& list,
                              const std::int32_t* near, const float* min_x, const float* max_x,
                              const float* min_y, const float* max_y, std::uint32_t* masks,
                              std::size_t padded) const
{
    // The leaves within the limit first, a bit each; the limit may fall
    // while they are scanned.
    kernels_of_level->box_screen(qx, qy, min_x, max_x, min_y, max_y, list.limit(), masks, padded);
    for (std::size_t w = 0; w < padded / kernel_body::screened_boxes; ++w) {
        for (std::uint32_t mask = masks[w]; mask != 0; mask &= mask - 1) {
            const auto l =
                w * kernel_body::screened_boxes + static_cast<std::size_t>(std::countr_zero(mask));
            scan_leaf(near[l], qx, qy, exclude, list);
        }
    }
}

// Those of the near leaves of scratch whose bound from the box of leaf is at
// most their limit, into scratch.leaf_near in the same order: the queries of
// the leaf lie in its box, which lies in the group's, so by step 5 (the
// gaps from a box within another are no smaller, and the bound's operations
// are monotonic) these are all the leaves within that limit of its queries,
// a part of the group's near leaves, and a query of the leaf whose first T
// is within the limit finds its answer among them.
void morton_tree::list_near_leaf(std::size_t leaf, search_scratch& scratch) const
{
    list_near_box(leaf_boxes[leaf], std::bit_cast<float>(scratch.near_limit), scratch);
}

// The same for any home box within the one the near leaves were listed for,
// and a limit at most theirs: the near leaves hold every leaf within that
// limit of it, for the same reasons.
void morton_tree::list_near_box(const point_box& home, float limit, search_scratch& scratch) const
{
    const std::size_t padded = scratch.near_min_x.size();
    scratch.near_masks.resize(padded / kernel_body::screened_boxes);
    kernels_of_level->box_pair_screen(home.min_x, home.max_x, home.min_y, home.max_y,
                                      scratch.near_min_x.data(), scratch.near_max_x.data(),
                                      scratch.near_min_y.data(), scratch.near_max_y.data(), limit,
                                      scratch.near_masks.data(), padded);
    listed_leaves& listed = scratch.leaf_near;
    listed.leaves.clear();
    for (std::size_t w = 0; w < scratch.near_masks.size(); ++w) {
        for (std::uint32_t mask = scratch.near_masks[w]; mask != 0; mask &= mask - 1) {
            const auto l =
                w * kernel_body::screened_boxes + static_cast<std::size_t>(std::countr_zero(mask));
            listed.leaves.push_back(static_cast<std::int32_t>(l));
        }
    }
    // The places in the group's list become leaves, their boxes copied; the
    // pads as find_near_leaves() has them.
    const std::size_t near = listed.leaves.size();
    pad_with_empty_boxes(near, listed.min_x, listed.max_x, listed.min_y, listed.max_y,
                         listed.masks);
    for (std::size_t t = 0; t < near; ++t) {
        const auto l = static_cast<std::size_t>(listed.leaves[t]);
        listed.min_x[t] = scratch.near_min_x[l];
        listed.max_x[t] = scratch.near_max_x[l];
        listed.min_y[t] = scratch.near_min_y[l];
        listed.max_y[t] = scratch.near_max_y[l];
        listed.leaves[t] = scratch.near_leaves[l];
    }
}

namespace {

// The candidates kept whose keys are at most the threshold of the k-th
// smallest key among them (all, when at most k are kept): their positions
// and sums, in their order, into positions and sums, in the one pass that
// screens them; their count. That threshold is the final T of step 3: every candidate above it
// is outside the answer, so none of its root and rank is needed. The
// searches tighten only when the list fills, so of the 20 to 30 candidates
// a query of k = 16 keeps this leaves k but for keys tied within the
// margin.
std::size_t cut_to_final_threshold(std::span<const std::uint64_t> kept, std::size_t k,
                                   const simd_kernels& kernels, std::int32_t* positions,
                                   float* sums)
{
    auto most = std::numeric_limits<std::uint32_t>::max();
    if (k != 0 && kept.size() > k) {
        const float kth = std::bit_cast<float>(kernels.kth_key(kept.data(), kept.size(), k));
        most = std::bit_cast<std::uint32_t>(largest_single_at_most(threshold_for(kth)));
    }
    std::size_t taken = 0;
    for (const std::uint64_t entry : kept) {
        positions[taken] = index_of(entry);
        sums[taken] = sum_of_key(high_of(entry));
        taken += high_of(entry) <= most ? 1u : 0u;
    }
    return taken;
}

} // namespace

// Ranks the candidates kept within the final threshold by distance
// (newton_sqrt's bits), then index, and writes the first k, padded; the
// answer, when full, and the query's position (-1: none) become the seeds
// of the next query.
void morton_tree::answer(candidate_list& list, std::int32_t query, std::size_t k,
                         search_scratch& scratch, std::int32_t* indices, float* distances) const
{
    const std::span<std::uint64_t> kept = list.kept();
    if (kept.size() > most_ranked) {
        answer_many(kept, query, k, scratch, indices, distances);
        return;
    }
    // Every candidate kept is one of the query's and the answer is among
    // them (step 3): the first k of them by (distance, index) are the
    // answer, however many more were kept. A short run on the stack: its
    // roots proven by the vector kernel, those it leaves by the full
    // iteration of newton_sqrt_batch; by (distance, index) through the
    // ranks, each entry put at its rank.
    const simd_kernels& kernels = *kernels_of_level;
    std::int32_t cut_positions[most_ranked];
    float sums[most_ranked];
    const std::size_t candidates = cut_to_final_threshold(kept, k, kernels, cut_positions, sums);
    // The seeds of the next query from the candidates cut, before their
    // roots and ranks, so that its search need not wait for them.
    keep_seeds({cut_positions, candidates}, query, k, scratch);
    float roots[most_ranked];
    if (kernels.root_candidates(sums, roots, candidates) != 0) {
        newton_sqrt_batch(sums, roots, candidates, level);
    }
    // A root is +0, a positive single or +inf: its bits order as its value.
    // Entries below 2^63 order as their signed twins, which may alias them.
    std::uint64_t entries[most_ranked];
    for (std::size_t c = 0; c < candidates; ++c) {
        const auto position = static_cast<std::size_t>(cut_positions[c]);
        entries[c] = packed(std::bit_cast<std::uint32_t>(roots[c]), order_index[position]);
    }
    std::uint64_t ranked[most_ranked];
    kernels.place_by_ranks(reinterpret_cast<const std::int64_t*>(entries),
                           reinterpret_cast<std::int64_t*>(ranked), candidates);
    write_answer(ranked, candidates, k, scratch, indices, distances);
}

// answer() for more candidates than a run of ranks holds, through the
// scratch and a sort.
void morton_tree::answer_many(std::span<std::uint64_t> kept, std::int32_t query, std::size_t k,
                              search_scratch& scratch, std::int32_t* indices,
                              float* distances) const
{
    const std::size_t candidates = kept.size();
    scratch.sums.resize(std::max(scratch.sums.size(), candidates));
    scratch.roots.resize(std::max(scratch.roots.size(), candidates));
    for (std::size_t c = 0; c < candidates; ++c) {
        scratch.sums[c] = sum_of_key(high_of(kept[c]));
    }
    newton_sqrt_batch(scratch.sums.data(), scratch.roots.data(), candidates, level);
    auto& ranked = scratch.ranked;
    auto& positions = scratch.ranked_positions;
    ranked.resize(candidates);
    positions.resize(candidates);
    for (std::size_t c = 0; c < candidates; ++c) {
        const std::int32_t position = index_of(kept[c]);
        positions[c] = position;
        ranked[c] = packed(std::bit_cast<std::uint32_t>(scratch.roots[c]),
                           order_index[static_cast<std::size_t>(position)]);
    }
    sort_entries(ranked.data(), positions.data(), candidates, *kernels_of_level);
    keep_seeds({positions.data(), std::min(k, candidates)}, query, k, scratch);
    write_answer(ranked.data(), candidates, k, scratch, indices, distances);
}

// The seeds of the next query (step 4): the first k of the distinct
// candidates of this one at positions, and its own position (-1: none)
// unless among them; none when fewer than k are given.
void morton_tree::keep_seeds(std::span<const std::int32_t> positions, std::int32_t query,
                             std::size_t k, search_scratch& scratch) const
{
    auto& seeds = scratch.seeds;
    seeds.clear();
    scratch.seeds_of = this;
    if (positions.size() < k) {
        return;
    }
    seeds.resize(k + 1);
    bool query_among = false;
    for (std::size_t t = 0; t < k; ++t) {
        seeds[t] = positions[t];
        query_among = query_among || seeds[t] == query;
    }
    seeds[k] = query;
    seeds.resize(query >= 0 && !query_among ? k + 1 : k);
}

// Writes the first k of the candidates ranked by (distance, index), their
// entries distance bits << 32 | index, padded; a full answer's k-th
// distance squared is kept for the next query.
void morton_tree::write_answer(const std::uint64_t* ranked, std::size_t candidates, std::size_t k,
                               search_scratch& scratch, std::int32_t* indices,
                               float* distances) const
{
    const std::size_t found = std::min(k, candidates);
    for (std::size_t t = 0; t < found; ++t) {
        indices[t] = index_of(ranked[t]);
        if (distances != nullptr) {
            distances[t] = std::bit_cast<float>(high_of(ranked[t]));
        }
    }
    pad_row(found, k, indices, distances);
    if (found == k) {
        const float kth_distance = std::bit_cast<float>(high_of(ranked[k - 1]));
        scratch.seeds_threshold = static_cast<double>(kth_distance) * kth_distance;
    }
}

void morton_tree::nearest(float qx, float qy, std::int32_t query, bool include_self, std::int32_t k,
                          search_scratch& scratch, std::int32_t* indices, float* distances) const
{
    const std::int32_t position = query >= 0 ? position_of[static_cast<std::size_t>(query)] : -1;
    nearest_at(qx, qy, position, include_self, k, scratch, indices, distances);
}

// nearest() for the query at the tree's position (-1: a query from outside
// the tree), by a walk of its own.
void morton_tree::nearest_at(float qx, float qy, std::int32_t position, bool include_self,
                             std::int32_t k, search_scratch& scratch, std::int32_t* indices,
                             float* distances) const
{
    const auto wanted = static_cast<std::size_t>(k);
    forget_other_seeds(scratch);
    if (!finite_point(qx, qy)) {
        pad_row(0, wanted, indices, distances);
        scratch.seeds.clear();
        return;
    }
    const std::int32_t exclude = include_self ? -1 : position;
    const position_span home = span_around(position, wanted, finite);
    candidate_list list(
        scratch.kept, wanted,
        seeded_threshold(qx, qy, exclude, wanted, scratch.seeds, home.begin, home.end, scratch),
        *kernels_of_level);
    search(qx, qy, exclude, list, scratch);
    answer(list, position, wanted, scratch, indices, distances);
}

void morton_tree::nearest_in_leaf(std::size_t leaf, std::int32_t first, std::int32_t row_count,
                                  std::int32_t k, bool include_self, search_scratch& scratch,
                                  std::int32_t* indices, float* distances) const
{
    const auto wanted = static_cast<std::size_t>(k);
    forget_other_seeds(scratch);
    auto& positions = scratch.batch_positions;
    positions.clear();
    const std::size_t home_begin = leaf * leaf_size;
    const std::size_t home_end = std::min(finite, home_begin + leaf_size);
    for (std::size_t p = home_begin; p < home_end; ++p) {
        const std::int32_t row = order_index[p];
        if (row >= first && row - first < row_count) {
            positions.push_back(static_cast<std::int32_t>(p));
        }
    }
    if (positions.empty()) {
        return;
    }
    const auto row_of = [&](std::int32_t position, auto* out) {
        const std::int32_t row = order_index[static_cast<std::size_t>(position)] - first;
        return out != nullptr ? out + static_cast<std::size_t>(row) * wanted : nullptr;
    };
    const auto answer_alone = [&](std::int32_t position) {
        const auto p = static_cast<std::size_t>(position);
        nearest_at(order_x[p], order_y[p], position, include_self, k, scratch,
                   row_of(position, indices), row_of(position, distances));
    };
    // The rows lie far apart in the output: their lines are fetched while
    // the batch is searched.
    for (const std::int32_t position : positions) {
        prefetch_for_writing(row_of(position, indices));
        if (distances != nullptr) {
            prefetch_for_writing(row_of(position, distances));
        }
    }
    // A leaf with few of the rows (a part of rows spread over the set) is
    // not worth the list of the leaves near its group, unless that is in
    // hand: each query takes the walk of its own, from the threshold of the
    // points around it.
    const std::size_t group = leaf / leaves_per_group;
    const bool group_listed =
        scratch.near_of == this && scratch.near_home == static_cast<std::int32_t>(group);
    if (positions.size() < rows_worth_a_list && !group_listed) {
        for (const std::int32_t position : positions) {
            answer_alone(position);
        }
        return;
    }
    // The first query of a thread has no seeds: it takes the walk of its own.
    std::size_t start = 0;
    if (scratch.seeds.size() < wanted) {
        answer_alone(positions[0]);
        start = 1;
    }
    if (start == positions.size()) {
        return;
    }
    const auto threshold_of = [&](std::int32_t position, std::span<const std::int32_t> seeds) {
        const auto p = static_cast<std::size_t>(position);
        return seeded_threshold(order_x[p], order_y[p], include_self ? -1 : position, wanted, seeds,
                                0, 0, scratch);
    };
    // Far from the last query (the tree's order jumps), the seeds give a
    // loose threshold: the points around the query may give a lower one.
    const auto closer_if_far = [&](std::int32_t position, double threshold,
                                   std::span<const std::int32_t> seeds) {
        if (!(threshold > far_seeds * scratch.seeds_threshold)) {
            return threshold;
        }
        const auto p = static_cast<std::size_t>(position);
        const position_span around = span_around(position, wanted, finite);
        return std::min(threshold,
                        seeded_threshold(order_x[p], order_y[p], include_self ? -1 : position,
                                         wanted, seeds, around.begin, around.end, scratch));
    };
    auto& thresholds = scratch.batch_thresholds;
    thresholds.assign(positions.size(), infinity);
    bool from_batch = false;
    if (!group_listed) {
        // The widest answer of the last group, widened, gives the near leaves
        // (step 5): the density of points changes little from one group to
        // the next. Without one, every query's first T from the same seeds,
        // or from the points around it where the seeds lie far; the widest
        // that is finite, widened for the group's other leaves.
        double widest = scratch.recent_widest * recent_slack;
        scratch.recent_widest = 0.0;
        if (!(widest > 0.0)) {
            widest = -1.0;
            from_batch = true;
            scratch.batch_seeds = scratch.seeds;
            for (std::size_t j = start; j < positions.size(); ++j) {
                thresholds[j] =
                    closer_if_far(positions[j], threshold_of(positions[j], scratch.batch_seeds),
                                  scratch.batch_seeds);
                if (thresholds[j] < infinity) {
                    widest = std::max(widest, thresholds[j]);
                }
            }
        }
        if (widest >= 0.0) {
            find_near_leaves(group_box(group), static_cast<std::int64_t>(group),
                             std::min(largest_single_at_most(widest), largest_single),
                             std::min(largest_single_at_most(widest * group_slack), largest_single),
                             scratch);
        }
    }
    const bool listed =
        scratch.near_of == this && scratch.near_home == static_cast<std::int32_t>(group);
    const float near_limit = listed ? std::bit_cast<float>(scratch.near_limit) : -1.0f;
    // Where the group's list holds more than a word of leaves, the queries
    // screen those of them near the leaf's own box alone.
    const bool own_list = listed && scratch.near_min_x.size() > kernel_body::screened_boxes;
    if (own_list) {
        list_near_leaf(leaf, scratch);
    }
    const auto scan_for_leaf = [&](std::size_t p, candidate_list& list) {
        const std::int32_t exclude = include_self ? -1 : static_cast<std::int32_t>(p);
        if (own_list) {
            scan_leaf_near(order_x[p], order_y[p], exclude, list, scratch);
        } else {
            scan_near(order_x[p], order_y[p], exclude, list, scratch);
        }
    };
    for (std::size_t j = start; j < positions.size(); ++j) {
        const std::int32_t position = positions[j];
        // The previous query's answer, close by, may give a lower T than the
        // batch's seeds; either holds (step 4).
        const double threshold =
            j == start && from_batch
                ? thresholds[j]
                : std::min(thresholds[j],
                           closer_if_far(position, threshold_of(position, scratch.seeds),
                                         scratch.seeds));
        // A query whose threshold the near leaves do not cover takes the walk
        // of its own.
        if (!(threshold < infinity) ||
            !(std::min(largest_single_at_most(threshold), largest_single) <= near_limit)) {
            answer_alone(position);
            continue;
        }
        const auto p = static_cast<std::size_t>(position);
        candidate_list list(scratch.kept, wanted, threshold, *kernels_of_level);
        scan_for_leaf(p, list);
        answer(list, position, wanted, scratch, row_of(position, indices),
               row_of(position, distances));
        scratch.recent_widest = std::max(scratch.recent_widest, scratch.seeds_threshold);
    }
}

// The queries of a batch lie in the smallest box around their points, the
// home of step 5; each first T from the points around it (step 4), whose
// widest decides the near leaves. A query with fewer than k candidates
// there takes the walk of its own. The batches of one call share one walk:
// its home is the box around all their rows, its limit the widest T of
// them all; each batch then takes those of its leaves within its own
// widest T of its own home (list_near_box(): its home lies within the
// walk's, its limit is at most the walk's). The batches of a thin range
// are neighbouring squares of the grid, so the walk's list is not much
// longer than one batch's would be: with a walk a batch of about 16 rows,
// the walks took 16 % of such a range's search on one thread.
void morton_tree::nearest_of_rows(std::span<const std::int32_t> rows,
                                  std::span<const std::size_t> ends, std::int32_t first,
                                  std::int32_t k, bool include_self, search_scratch& scratch,
                                  std::int32_t* indices, float* distances) const
{
    const auto wanted = static_cast<std::size_t>(k);
    forget_other_seeds(scratch);
    const auto row_of = [&](std::int32_t row, auto* out) {
        return out != nullptr ? out + static_cast<std::size_t>(row - first) * wanted : nullptr;
    };
    // The rows lie far apart in the output: their lines are fetched while
    // the batch is searched.
    for (const std::int32_t row : rows) {
        prefetch_for_writing(row_of(row, indices));
        if (distances != nullptr) {
            prefetch_for_writing(row_of(row, distances));
        }
    }
    auto& thresholds = scratch.batch_thresholds;
    thresholds.assign(rows.size(), infinity);
    constexpr point_box no_box{largest_single, -largest_single, largest_single, -largest_single};
    point_box walk_home = no_box;
    double walk_widest = -1.0;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const std::int32_t position = position_of[static_cast<std::size_t>(rows[j])];
        const auto p = static_cast<std::size_t>(position);
        const position_span around = span_around(position, wanted, finite);
        thresholds[j] = seeded_threshold(order_x[p], order_y[p], include_self ? -1 : position,
                                         wanted, {}, around.begin, around.end, scratch);
        walk_home = union_of(walk_home, {order_x[p], order_x[p], order_y[p], order_y[p]});
        if (thresholds[j] < infinity) {
            walk_widest = std::max(walk_widest, thresholds[j]);
        }
    }
    if (walk_widest >= 0.0) {
        find_leaves_near_batch(
            walk_home, std::min(largest_single_at_most(walk_widest), largest_single), scratch);
    }
    const bool one_batch = ends.size() == 1;
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
        point_box home = no_box;
        double widest = -1.0;
        for (std::size_t j = begin; j < end; ++j) {
            const auto p = static_cast<std::size_t>(position_of[static_cast<std::size_t>(rows[j])]);
            home = union_of(home, {order_x[p], order_x[p], order_y[p], order_y[p]});
            if (thresholds[j] < infinity) {
                widest = std::max(widest, thresholds[j]);
            }
        }
        if (!one_batch && widest >= 0.0) {
            list_near_box(home, std::min(largest_single_at_most(widest), largest_single), scratch);
        }
        for (std::size_t j = begin; j < end; ++j) {
            const std::int32_t row = rows[j];
            const std::int32_t position = position_of[static_cast<std::size_t>(row)];
            const auto p = static_cast<std::size_t>(position);
            if (!(thresholds[j] < infinity)) {
                nearest_at(order_x[p], order_y[p], position, include_self, k, scratch,
                           row_of(row, indices), row_of(row, distances));
                continue;
            }
            const std::int32_t exclude = include_self ? -1 : position;
            candidate_list list(scratch.kept, wanted, thresholds[j], *kernels_of_level);
            if (one_batch) {
                scan_near(order_x[p], order_y[p], exclude, list, scratch);
            } else {
                scan_leaf_near(order_x[p], order_y[p], exclude, list, scratch);
            }
            answer(list, position, wanted, scratch, row_of(row, indices), row_of(row, distances));
        }
        begin = end;
    }
}

namespace {

// T for a radius (step 6); r^2 is exact in double, a single having 24
// significant bits.
double radius_threshold(float radius)
{
    return std::isinf(radius)
               ? infinity
               : static_cast<double>(radius) * static_cast<double>(radius) * sum_margin;
}

} // namespace

void morton_tree::nearest_clients(const float* x, const float* y,
                                  std::span<const std::int32_t> clients, std::int32_t k,
                                  search_scratch& scratch, std::int32_t* indices,
                                  float* distances) const
{
    const auto wanted = static_cast<std::size_t>(k);
    forget_other_seeds(scratch);
    const auto row_of = [&](std::int32_t client, auto* out) {
        return out != nullptr ? out + static_cast<std::size_t>(client) * wanted : nullptr;
    };
    const auto answer_alone = [&](std::int32_t client) {
        const auto c = static_cast<std::size_t>(client);
        nearest_at(x[c], y[c], -1, false, k, scratch, row_of(client, indices),
                   row_of(client, distances));
    };
    // A thread's first batch has no seeds, and a batch far from the last one
    // (where the thread's work goes on at another piece of the order) has
    // seeds that give a loose first T, and so near leaves far too many: its
    // first client with finite coordinates takes the walk of its own, whose
    // answer gives the others their seeds.
    std::size_t start = 0;
    while (start < clients.size()) {
        const auto c = static_cast<std::size_t>(clients[start]);
        const bool finite_client = finite_point(x[c], y[c]);
        if (finite_client && scratch.seeds.size() >= wanted &&
            seeded_threshold(x[c], y[c], -1, wanted, scratch.seeds, 0, 0, scratch) <=
                far_seeds * scratch.seeds_threshold) {
            break;
        }
        answer_alone(clients[start++]);
        if (finite_client) {
            break;
        }
    }
    clients = clients.subspan(start);
    // The batch's box and every query's first T from the same seeds, the
    // widest deciding the near leaves (step 5); clients with an infinite or
    // NaN coordinate, and all of them without seeds, alone.
    auto& thresholds = scratch.batch_thresholds;
    thresholds.assign(clients.size(), infinity);
    scratch.batch_seeds = scratch.seeds;
    point_box box{largest_single, -largest_single, largest_single, -largest_single};
    double widest = -1.0;
    for (std::size_t j = 0; j < clients.size(); ++j) {
        const auto c = static_cast<std::size_t>(clients[j]);
        if (finite_point(x[c], y[c])) {
            thresholds[j] =
                seeded_threshold(x[c], y[c], -1, wanted, scratch.batch_seeds, 0, 0, scratch);
            box = union_of(box, {x[c], x[c], y[c], y[c]});
        }
        if (thresholds[j] < infinity) {
            widest = std::max(widest, thresholds[j]);
        }
    }
    const float near_limit = std::min(largest_single_at_most(widest), largest_single);
    if (widest >= 0.0) {
        find_leaves_near_batch(box, near_limit, scratch);
    }
    for (std::size_t j = 0; j < clients.size(); ++j) {
        const std::int32_t client = clients[j];
        if (!(thresholds[j] < infinity)) {
            answer_alone(client);
            continue;
        }
        const auto c = static_cast<std::size_t>(client);
        const double threshold = std::min(
            thresholds[j], seeded_threshold(x[c], y[c], -1, wanted, scratch.seeds, 0, 0, scratch));
        candidate_list list(scratch.kept, wanted, threshold, *kernels_of_level);
        scan_near(x[c], y[c], -1, list, scratch);
        answer(list, -1, wanted, scratch, row_of(client, indices), row_of(client, distances));
    }
}

namespace {

// The largest single a sum may have to be kept under the threshold T: a
// single s is at most T exactly when it is at most largest_single_at_most(T);
// the largest finite single for T = +inf, whose sum +inf has a NaN distance.
float sum_limit_of(double threshold)
{
    return std::min(largest_single_at_most(threshold), largest_single);
}

// The highest key a sum may have for its distance to be surely within r,
// without its root: for 0 < s < +inf other than 2^-149, (R) gives d(s)^2 <=
// s (1 + 2^-20), so s <= fl(r^2 (1 - 2^-18)) (in double, within 2^-53 of
// the product) gives d(s)^2 <= r^2 (1 - 2^-18) (1 + 2^-53) (1 + 2^-20) <
// r^2: d(s) < r. A sum of 0 has d = 0 <= r; 2^-149, whose key is +inf's
// (d = +inf), passes only for r = +inf, where every key counts.
std::uint32_t sure_key_of(float radius)
{
    return std::isinf(radius)
               ? infinite_key
               : std::bit_cast<std::uint32_t>(largest_single_at_most(
                     static_cast<double>(radius) * static_cast<double>(radius) * inner_margin));
}

// Room for count more entries past used, growing by doubling.
template <typename Value>
Value* room_for(std::vector<Value>& values, std::size_t used, std::size_t count)
{
    if (values.size() < used + count) {
        values.resize(std::max(2 * values.size(), used + count));
    }
    return values.data() + used;
}

// The keys of one row (column << 32 | the distance's bits, distinct
// columns) ascending, appended to pairs: a short row by the ranks of its
// keys, without a branch on the data, a long one by std::sort.
void append_sorted(std::vector<std::int64_t>& keys, std::size_t count,
                   std::vector<std::uint32_t>& ranks, const radius_kernels& kernels,
                   std::vector<std::uint64_t>& pairs)
{
    const std::size_t used = pairs.size();
    pairs.resize(used + count);
    std::uint64_t* out = pairs.data() + used;
    if (count > most_ranked) {
        std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = static_cast<std::uint64_t>(keys[i]);
        }
        return;
    }
    ranks.resize(std::max(ranks.size(), count));
    kernels.ranks(keys.data(), ranks.data(), count);
    for (std::size_t i = 0; i < count; ++i) {
        out[ranks[i]] = static_cast<std::uint64_t>(keys[i]);
    }
}

} // namespace

// Consecutive leaves whose radius searches share one walk of the tree.
constexpr std::size_t radius_group_leaves = morton_tree::leaves_per_group / 4;

// The leaves whose bound from the box of leaf (step 1, box to box) is at
// most limit, into scratch.near_leaves: from those that a walk of the tree
// found near the box of the leaf's group (kept for the group's next leaves),
// a node whose bound from the group's box exceeds the limit passed over.
// A lone query of a group not walked for takes the leaves near its own point
// instead, the box of that one point. Every point p with s(q, p) <= limit
// for a query q of the leaf is in one of them: step 1 bounds s(q, p) from
// below by the bound between any box around q (the group's, the leaf's, q's
// own) and any box around p (the nodes above p's leaf, its leaf), so the
// walk reaches p's leaf and the leaf's own bound keeps it.
void morton_tree::choose_near_leaves(std::size_t leaf, std::uint32_t queries, float limit,
                                     radius_scratch& scratch) const
{
    const std::size_t group = leaf / radius_group_leaves;
    const bool walked =
        scratch.group_of == this && scratch.group == group &&
        std::bit_cast<std::uint32_t>(scratch.group_limit) == std::bit_cast<std::uint32_t>(limit);
    if (!walked && std::has_single_bit(queries)) {
        const std::size_t p =
            leaf * leaf_size + static_cast<std::size_t>(std::countr_zero(queries));
        leaves_near_box(nodes, {order_x[p], order_x[p], order_y[p], order_y[p]}, limit, 1,
                        scratch.pending_nodes, scratch.near_leaves);
        return;
    }
    if (!walked) {
        point_box home = leaf_boxes[group * radius_group_leaves];
        for (std::size_t l = group * radius_group_leaves + 1;
             l < std::min(leaves, (group + 1) * radius_group_leaves); ++l) {
            home = union_of(home, leaf_boxes[l]);
        }
        leaves_near_box(nodes, home, limit, 1, scratch.pending_nodes, scratch.group_leaves);
        scratch.group_of = this;
        scratch.group = group;
        scratch.group_limit = limit;
    }
    const point_box& own = leaf_boxes[leaf];
    auto& near = scratch.near_leaves;
    near.resize(scratch.group_leaves.size());
    std::size_t kept = 0;
    for (const std::int32_t l : scratch.group_leaves) {
        near[kept] = l;
        kept += box_pair_bound(own, leaf_boxes[static_cast<std::size_t>(l)]) <= limit ? 1u : 0u;
    }
    near.resize(kept);
}

// The points of the near leaves of scratch side by side with their
// positions in the tree, padded to whole blocks of the screen by points at
// NaN (whose sums are NaN, at most nothing) at position -1.
void morton_tree::gather_near_points(radius_scratch& scratch) const
{
    const auto& near = scratch.near_leaves;
    std::size_t points = 0;
    for (const std::int32_t l : near) {
        const std::size_t begin = static_cast<std::size_t>(l) * leaf_size;
        points += std::min(finite, begin + leaf_size) - begin;
    }
    const std::size_t padded =
        (points + radius_block_points - 1) / radius_block_points * radius_block_points;
    scratch.near_x.resize(padded);
    scratch.near_y.resize(padded);
    scratch.near_positions.resize(padded);
    std::size_t at = 0;
    for (const std::int32_t l : near) {
        const std::size_t begin = static_cast<std::size_t>(l) * leaf_size;
        const std::size_t end = std::min(finite, begin + leaf_size);
        for (std::size_t p = begin; p < end; ++p, ++at) {
            scratch.near_x[at] = order_x[p];
            scratch.near_y[at] = order_y[p];
            scratch.near_positions[at] = static_cast<std::int32_t>(p);
        }
    }
    for (; at < padded; ++at) {
        scratch.near_x[at] = std::numeric_limits<float>::quiet_NaN();
        scratch.near_y[at] = std::numeric_limits<float>::quiet_NaN();
        scratch.near_positions[at] = -1;
    }
    scratch.sums.resize(padded);
    scratch.inside.resize(padded / radius_block_points);
}

// The slots of leaf (bit t for its t-th point) whose point numbers lie in
// [first, first + row_count).
std::uint32_t morton_tree::rows_of_leaf(std::size_t leaf, std::int32_t first,
                                        std::int32_t row_count) const
{
    const std::span<const std::int32_t> points = points_of_leaf(leaf);
    std::uint32_t slots = 0;
    for (std::size_t t = 0; t < points.size(); ++t) {
        const bool wanted = points[t] >= first && points[t] - first < row_count;
        slots |= (wanted ? 1u : 0u) << t;
    }
    return slots;
}

// Screens the slots queries of leaf against the near points of scratch:
// every other point whose sum is at most limit is a candidate, its sum and
// position kept, those of the query in slot t ending at query_ends[t].
// With count_sure, the candidates whose keys are at most sure_key are only
// counted, and that count is returned.
std::uint64_t morton_tree::screen_queries(std::size_t leaf, std::uint32_t queries, float limit,
                                          bool count_sure, std::uint32_t sure_key,
                                          radius_scratch& scratch,
                                          std::span<std::uint32_t> query_ends) const
{
    const radius_kernels& kernels = radius_kernels_for(level);
    const std::size_t blocks = scratch.inside.size();
    const std::size_t begin = leaf * leaf_size;
    std::size_t candidates = 0;
    std::uint64_t sure = 0;
    for (std::uint32_t slots = queries; slots != 0; slots &= slots - 1) {
        const auto slot = static_cast<std::size_t>(std::countr_zero(slots));
        const auto query = static_cast<std::int32_t>(begin + slot);
        kernels.screen(order_x[begin + slot], order_y[begin + slot], scratch.near_x.data(),
                       scratch.near_y.data(), limit, scratch.sums.data(), scratch.inside.data(),
                       blocks);
        for (std::size_t b = 0; b < blocks; ++b) {
            float* sums = room_for(scratch.candidate_sums, candidates, radius_block_points);
            std::int32_t* positions =
                room_for(scratch.candidate_positions, candidates, radius_block_points);
            std::size_t taken = 0;
            for (std::uint64_t word = scratch.inside[b]; word != 0; word &= word - 1) {
                const std::size_t t =
                    b * radius_block_points + static_cast<std::size_t>(std::countr_zero(word));
                const std::int32_t position = scratch.near_positions[t];
                const float sum = scratch.sums[t];
                const bool counted = count_sure && key_bits(sum) <= sure_key;
                sums[taken] = sum;
                positions[taken] = position;
                const bool other = position != query;
                sure += other && counted ? 1u : 0u;
                taken += other && !counted ? 1u : 0u;
            }
            candidates += taken;
        }
        query_ends[slot] = static_cast<std::uint32_t>(candidates);
    }
    return sure;
}

// The pairs of the slots queries of leaf from their candidates (screen_queries())
// and the candidates' distances, roots: those at most radius, by column,
// appended to scratch.found. Returns the number of pairs.
std::uint64_t morton_tree::append_rows(std::size_t leaf, std::uint32_t queries, float radius,
                                       std::span<const std::uint32_t> query_ends,
                                       const float* roots, radius_scratch& scratch) const
{
    const radius_kernels& kernels = radius_kernels_for(level);
    const std::size_t begin = leaf * leaf_size;
    radius_rows& found = scratch.found;
    auto& keys = scratch.row_keys;
    std::uint64_t pairs = 0;
    std::size_t start = 0;
    for (std::uint32_t slots = queries; slots != 0; slots &= slots - 1) {
        const auto slot = static_cast<std::size_t>(std::countr_zero(slots));
        const std::size_t end = query_ends[slot];
        keys.resize(std::max(keys.size(), end - start));
        std::size_t taken = 0;
        for (std::size_t c = start; c < end; ++c) {
            const auto column =
                order_index[static_cast<std::size_t>(scratch.candidate_positions[c])];
            keys[taken] = static_cast<std::int64_t>(packed(static_cast<std::uint32_t>(column), 0) |
                                                    std::bit_cast<std::uint32_t>(roots[c]));
            // A NaN distance is at most nothing.
            taken += roots[c] <= radius ? 1u : 0u;
        }
        append_sorted(keys, taken, scratch.row_ranks, kernels, found.pairs);
        found.rows.push_back(order_index[begin + slot]);
        found.counts.push_back(static_cast<std::uint32_t>(taken));
        pairs += taken;
        start = end;
    }
    return pairs;
}

// The radius search of the slots queries of leaf: every other point whose
// sum from the query is at most T(r) (step 6) is a candidate, among the near
// points of the leaf. With fill, each query's candidates get their
// distances (newton_sqrt's bits), those at most r are its pairs, appended by
// column to scratch.found, and the number of pairs is returned; without, the
// pairs are only counted, the sure ones by their keys.
std::uint64_t morton_tree::radius_search(std::size_t leaf, std::uint32_t queries, float radius,
                                         bool fill, radius_scratch& scratch) const
{
    if (queries == 0) {
        return 0;
    }
    choose_near_leaves(leaf, queries, sum_limit_of(radius_threshold(radius)), scratch);
    return radius_search_near(leaf, queries, radius, fill, scratch);
}

// radius_search() from the near leaves of scratch, chosen for the queries.
std::uint64_t morton_tree::radius_search_near(std::size_t leaf, std::uint32_t queries, float radius,
                                              bool fill, radius_scratch& scratch) const
{
    const float limit = sum_limit_of(radius_threshold(radius));
    gather_near_points(scratch);
    std::array<std::uint32_t, leaf_size> query_ends{};
    const std::uint64_t sure =
        screen_queries(leaf, queries, limit, !fill, sure_key_of(radius), scratch, query_ends);
    const std::size_t candidates =
        query_ends[static_cast<std::size_t>(31 - std::countl_zero(queries))];
    scratch.candidate_roots.resize(std::max(scratch.candidate_roots.size(), candidates));
    newton_sqrt_batch(scratch.candidate_sums.data(), scratch.candidate_roots.data(), candidates,
                      level);
    const float* roots = scratch.candidate_roots.data();
    if (fill) {
        return append_rows(leaf, queries, radius, query_ends, roots, scratch);
    }
    std::uint64_t inside = sure;
    for (std::size_t c = 0; c < candidates; ++c) {
        inside += roots[c] <= radius ? 1u : 0u;
    }
    return inside;
}

void morton_tree::within_in_leaf(std::size_t leaf, std::int32_t first, std::int32_t row_count,
                                 float radius, search_scratch& scratch) const
{
    (void)radius_search(leaf, rows_of_leaf(leaf, first, row_count), radius, true, scratch.radius);
}

void morton_tree::within_row(std::int32_t row, float radius, search_scratch& scratch) const
{
    const std::int32_t position = position_of[static_cast<std::size_t>(row)];
    if (position < 0) {
        scratch.radius.found.rows.push_back(row);
        scratch.radius.found.counts.push_back(0);
        return;
    }
    const auto at = static_cast<std::size_t>(position);
    (void)radius_search(at / leaf_size, 1u << (at % leaf_size), radius, true, scratch.radius);
}

std::uint64_t morton_tree::count_within_in_leaf(std::size_t leaf, std::int32_t first,
                                                std::int32_t row_count, float radius,
                                                search_scratch& scratch) const
{
    return radius_search(leaf, rows_of_leaf(leaf, first, row_count), radius, false, scratch.radius);
}

std::uint64_t morton_tree::count_within_row(std::int32_t row, float radius,
                                            search_scratch& scratch) const
{
    const std::int32_t position = position_of[static_cast<std::size_t>(row)];
    if (position < 0) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(position);
    return radius_search(at / leaf_size, 1u << (at % leaf_size), radius, false, scratch.radius);
}

// The rows lie in the smallest box around their points, the home of step 5
// (and step 6): the leaves whose bound from it is at most T(r), and perhaps
// others (find_leaves_near_batch()), hold every point within T(r) of each
// row, and of them each row screens those whose
// bound from the row itself is at most T(r), as choose_near_leaves() does
// for the rows of a leaf.
std::uint64_t morton_tree::radius_of_rows(std::span<const std::int32_t> rows, float radius,
                                          bool fill, search_scratch& scratch) const
{
    if (rows.empty()) {
        return 0;
    }
    const float limit = sum_limit_of(radius_threshold(radius));
    point_box home{largest_single, -largest_single, largest_single, -largest_single};
    for (const std::int32_t row : rows) {
        const auto p = static_cast<std::size_t>(position_of[static_cast<std::size_t>(row)]);
        home = union_of(home, {order_x[p], order_x[p], order_y[p], order_y[p]});
    }
    find_leaves_near_batch(home, limit, scratch);
    const simd_kernels& kernels = simd_kernels_for(level);
    std::uint32_t* masks = scratch.near_masks.data();
    auto& near = scratch.radius.near_leaves;
    std::uint64_t found = 0;
    for (const std::int32_t row : rows) {
        const auto p = static_cast<std::size_t>(position_of[static_cast<std::size_t>(row)]);
        kernels.box_screen(order_x[p], order_y[p], scratch.near_min_x.data(),
                           scratch.near_max_x.data(), scratch.near_min_y.data(),
                           scratch.near_max_y.data(), limit, masks, scratch.near_min_x.size());
        near.clear();
        for (std::size_t w = 0; w < scratch.near_masks.size(); ++w) {
            for (std::uint32_t mask = masks[w]; mask != 0; mask &= mask - 1) {
                near.push_back(
                    scratch.near_leaves[w * kernel_body::screened_boxes +
                                        static_cast<std::size_t>(std::countr_zero(mask))]);
            }
        }
        found +=
            radius_search_near(p / leaf_size, 1u << (p % leaf_size), radius, fill, scratch.radius);
    }
    return found;
}

void morton_tree::within_of_rows(std::span<const std::int32_t> rows, float radius,
                                 search_scratch& scratch) const
{
    (void)radius_of_rows(rows, radius, true, scratch);
}

std::uint64_t morton_tree::count_within_of_rows(std::span<const std::int32_t> rows, float radius,
                                                search_scratch& scratch) const
{
    return radius_of_rows(rows, radius, false, scratch);
}

} // namespace distance_matrix::detail
