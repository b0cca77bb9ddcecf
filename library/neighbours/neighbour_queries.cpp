// The library's neighbour searches: checks of the arguments, the index built
// once per point set, and the rows shared out among threads.
#include <distance_matrix/distance_matrix.hpp>

#include "base/output_ranges.hpp"
#include "base/row_range.hpp"
#include "neighbours/morton_tree.hpp"
#include "points/point_view.hpp"
#include "threads/thread_budget.hpp"
#include "threads/thread_platform.hpp"
#include "threads/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace distance_matrix::detail {

namespace {

// The lock that one process's threads take to build an index, with the
// process it belongs to.
struct build_lock {
    explicit build_lock(std::uint64_t process) noexcept : owner(process) {}

    const std::uint64_t owner; // process_identity() of the process that made it
    std::mutex mutex;
};

} // namespace

// The index of a point set, built by the first query that needs it.
//
// A process forked while one of its threads builds the index has the state's
// memory but not that thread: the lock it held stays held in the child. So
// the lock belongs to a process, as the thread pool does: a child finds the
// inherited lock made by another process (process_identity()), leaves it
// untouched and makes its own; the index is published only once complete,
// so the child sees either none, and builds its own, or a whole one.
struct neighbour_index_state {
    neighbour_index_state() = default;
    neighbour_index_state(const neighbour_index_state&) = delete;
    neighbour_index_state& operator=(const neighbour_index_state&) = delete;
    ~neighbour_index_state()
    {
        delete index.load(std::memory_order_acquire);
        build_lock* made = lock.load(std::memory_order_acquire);
        if (made != nullptr && made->owner == process_identity()) {
            delete made; // an inherited lock may be held: left as it is
        }
    }

    std::atomic<morton_tree*> index{nullptr}; // owned; set once, complete, never replaced
    std::atomic<build_lock*> lock{nullptr};   // owned when this process made it
};

namespace {

// How items are shared out: the rows of a call that make a thread worth
// handing a share (a seat of the pool wakes in some microseconds; a row's
// search takes about one), and the pieces the threads claim, about
// pieces_per_thread of them per thread, so that a thread slowed by others'
// work leaves its share to the rest, of at most items_per_piece items.
struct item_split {
    std::size_t items_per_piece;
    std::size_t rows_per_thread;
};

// Rows, or leaves of up to 16 rows.
constexpr item_split query_split{64, 128};
// The index build's tasks, each a pass over many points, counted as rows: a
// set of one task is built by the calling thread alone.
constexpr item_split build_split{1, 2};
constexpr std::size_t pieces_per_thread = 16;

bool bad_radius(float radius)
{
    return std::isnan(radius) || radius < 0.0f;
}

// Pieces of [0, items) claimed in turn by the seats of one call, each piece
// by one seat: piece items each, but for the last pieces, threads pieces'
// worth of items, which go in pieces an eighth that size. The seats then
// run out of work within a small piece of each other: with the same pieces
// to the end, the first seats of a call of 16384 rows of 10^6 points on 15
// threads were idle some 100 to 200 us of its 2 to 3 ms while the last
// finished theirs.
class tapered_claims {
  public:
    tapered_claims(std::size_t items, std::size_t piece, unsigned threads) noexcept
        : items_(items), piece_(std::max<std::size_t>(piece, 1)),
          small_piece_(std::max<std::size_t>(piece_ / 8, 1))
    {
        const std::size_t tail = std::min(items, piece_ * threads);
        large_pieces_ = (items - tail) / piece_;
        small_pieces_ = (items - large_pieces_ * piece_ + small_piece_ - 1) / small_piece_;
    }

    // The next unclaimed piece as [begin, end); false when none is left.
    bool claim(std::size_t& begin, std::size_t& end) noexcept
    {
        const std::size_t claimed = next_.fetch_add(1, std::memory_order_relaxed);
        if (claimed < large_pieces_) {
            begin = claimed * piece_;
            end = begin + piece_;
            return true;
        }
        const std::size_t small = claimed - large_pieces_;
        if (small >= small_pieces_) {
            return false;
        }
        begin = large_pieces_ * piece_ + small * small_piece_;
        end = std::min(items_, begin + small_piece_);
        return true;
    }

  private:
    std::atomic<std::size_t> next_{0};
    std::size_t items_;
    std::size_t piece_;
    std::size_t small_piece_;
    std::size_t large_pieces_ = 0;
    std::size_t small_pieces_ = 0;
};

// What a thread does with its scratch after its last item: by default
// nothing.
struct no_finish {
    void operator()(search_scratch& /*scratch*/) const {}
};

// Calls work(item, scratch) for every item of [0, items), which hold rows
// rows in all, on the threads of the caller's budget (as many as the rows
// are worth), each with its own scratch, and then finish(scratch) on each
// thread that took part; consecutive items go to the same thread in pieces.
// Returns false when memory ran out.
template <typename Work, typename Finish = no_finish>
bool for_each_item(std::size_t items, std::size_t rows, Work&& work, Finish&& finish = {},
                   item_split split = query_split)
{
    const unsigned threads = threads_for(rows, split.rows_per_thread);
    const std::size_t piece =
        std::clamp<std::size_t>(items / (threads * pieces_per_thread), 1, split.items_per_piece);
    tapered_claims claims(items, piece, threads);
    std::atomic<bool> out_of_memory{false};
    run_on_threads(threads, [&](unsigned /*seat*/) {
        try {
            search_scratch scratch;
            std::size_t begin = 0;
            std::size_t end = 0;
            while (!out_of_memory.load(std::memory_order_relaxed) && claims.claim(begin, end)) {
                for (std::size_t item = begin; item < end; ++item) {
                    work(item, scratch);
                }
            }
            finish(scratch);
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true, std::memory_order_relaxed);
        }
    });
    return !out_of_memory.load(std::memory_order_relaxed);
}

// Runs the index build's tasks on the threads of the caller's budget.
bool build_tasks_on_threads(std::size_t tasks, const std::function<void(std::size_t)>& task)
{
    return for_each_item(
        tasks, tasks, [&task](std::size_t item, search_scratch& /*scratch*/) { task(item); },
        no_finish{}, build_split);
}

// The build lock of this process for state, made on first use (and anew in
// a forked child); null when there is no memory for it.
build_lock* build_lock_of_this_process(neighbour_index_state& state)
{
    const std::uint64_t process = process_identity();
    build_lock* seen = state.lock.load(std::memory_order_acquire);
    while (seen == nullptr || seen->owner != process) {
        auto* made = new (std::nothrow) build_lock(process);
        if (made == nullptr) {
            return nullptr;
        }
        if (state.lock.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) {
            return made; // an inherited lock, if any, is left as it is
        }
        delete made; // another thread of this process made one first: seen
    }
    return seen;
}

// The index of points, built on first use; null when memory ran out, for the
// state itself (state null), its lock or the index, in which case a later
// call tries again. A plain mutex rather than std::call_once: a call_once
// whose function throws must let the next call try again, and libstdc++
// builds it on the thread library's once routine (winpthreads on Windows),
// which need not be safe to leave by an exception; nor could a forked child
// take a once flag whose call was under way as it forked. Once built, the
// index is found without the lock, and is read-only from then on.
const morton_tree* index_of(neighbour_index_state* state, const point_set& points)
{
    if (state == nullptr) {
        return nullptr;
    }
    if (const morton_tree* built = state->index.load(std::memory_order_acquire)) {
        return built;
    }
    build_lock* lock = build_lock_of_this_process(*state);
    if (lock == nullptr) {
        return nullptr;
    }
    const std::lock_guard<std::mutex> held(lock->mutex);
    if (const morton_tree* built = state->index.load(std::memory_order_acquire)) {
        return built; // another thread built it while this one waited
    }
    try {
        auto built = std::make_unique<morton_tree>(points.x(), points.y(), held_points(points),
                                                   best_simd_level(), build_tasks_on_threads);
        state->index.store(built.get(), std::memory_order_release);
        return built.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Rows of a thin range that share one list of the leaves near them, about.
constexpr std::size_t rows_per_shared_list = 16;

// A row range in the index's order: the leaves that hold rows of the range,
// each once and in the tree's order, and the rows of the range outside the
// tree. Queries taken leaf by leaf touch memory close to the last one, and
// the rows of one leaf can share a walk of the tree. The leaves are marked
// first and counted, and listed only where the range goes leaf by leaf.
struct range_by_leaf {
    std::vector<std::int32_t> leaves; // listed by list_leaves()
    std::vector<std::int32_t> loose_rows;
    std::vector<std::uint64_t> holds_rows; // one bit a leaf of the set
    std::size_t marked = 0;                // the leaves that hold rows
};

// Finding the leaves of a range reads a mark for every leaf of the set: worth
// it when that is at most 16 marks a row. Smaller ranges go in row order.
bool worth_taking_by_leaf(const morton_tree& index, std::int32_t row_count)
{
    return static_cast<std::size_t>(row_count) * 16 >= index.leaf_count();
}

constexpr std::size_t bits_per_word = 64;

// One bit a leaf: the marks of 10^6 points' leaves fit in the first-level
// cache, and the marked leaves come out in order a word at a time. With a
// byte a leaf, whose scan branched unpredictably at every leaf, finding the
// leaves of 16384 rows of 10^6 points took 139 us, then 22 us (measured on
// the k-d tree this index replaced): a tenth of such a call of within_count
// on 15 threads, on the calling thread alone before the others start.
// Throws std::bad_alloc when memory runs out.
range_by_leaf leaves_of_range(const morton_tree& index, std::int32_t first, std::int32_t row_count)
{
    range_by_leaf range;
    range.holds_rows.assign((index.leaf_count() + bits_per_word - 1) / bits_per_word, 0);
    for (std::int32_t row = first; row - first < row_count; ++row) {
        if (const std::int32_t leaf = index.leaf_of(row); leaf >= 0) {
            const auto at = static_cast<std::size_t>(leaf);
            range.holds_rows[at / bits_per_word] |= std::uint64_t{1} << (at % bits_per_word);
        } else {
            range.loose_rows.push_back(row);
        }
    }
    for (const std::uint64_t word : range.holds_rows) {
        range.marked += static_cast<std::size_t>(std::popcount(word));
    }
    return range;
}

// The marked leaves of range in the tree's order, into range.leaves.
// Throws std::bad_alloc when memory runs out.
void list_leaves(range_by_leaf& range)
{
    range.leaves.reserve(range.marked);
    for (std::size_t word = 0; word < range.holds_rows.size(); ++word) {
        for (std::uint64_t bits = range.holds_rows[word]; bits != 0; bits &= bits - 1) {
            range.leaves.push_back(static_cast<std::int32_t>(
                word * bits_per_word + static_cast<std::size_t>(std::countr_zero(bits))));
        }
    }
}

// A range whose rows hold at most six of each leaf they touch, on average,
// leaves most of those leaves with a few rows: a shared walk then serves
// few, and its fixed cost is paid for every leaf the range touches. Its
// queries go in batches instead, those of a square of the plane sharing one
// list of near leaves (spread_rows()). The rows of a range that lie side by
// side in the plane (a file sorted by x, say) fill the leaves they touch and
// keep the shared walks. Measured at n = 4e6, k = 16, one thread, uniform
// points in random order, the rows in calls of equal ranges, ns a row, in
// batches against leaf by leaf: 587 against 997 at 500000 rows a call (2.3
// rows a touched leaf), 595 against 629 at 10^6 (4.1), 556 against 559 at
// 1.5e6 (6.0), 560 against 523 at 2e6 (8.0); a whole call, 513 leaf by
// leaf. At 15 threads, 500000 rows a call: 53 against 97. The batches are
// made on the calling thread, each row's leaf read at random, which costs
// a few ns a row while the leaves' marks stay in cache and far more past
// it: at n = 10^8, 15 threads, calls of 2.4e7 rows (3.9 rows a touched
// leaf) took 16.9 s in batches against 10.0 s leaf by leaf. Past 2^20 rows
// only ranges of at most two rows a leaf go in batches.
bool few_rows_a_leaf(const range_by_leaf& range, std::int32_t row_count)
{
    constexpr std::int32_t rows_batched_in_cache = std::int32_t{1} << 20;
    const std::size_t in_leaves = static_cast<std::size_t>(row_count) - range.loose_rows.size();
    const std::size_t rows_a_leaf = row_count <= rows_batched_in_cache ? 6 : 2;
    return in_leaves <= rows_a_leaf * range.marked;
}

// The rows of a thin range in batches, the batches in the tree's order,
// the rows outside the tree last; starts[b] is where batch b begins, and the
// last entry where the rows outside the tree begin.
struct rows_by_group {
    std::vector<std::int32_t> rows;
    std::vector<std::size_t> starts;
};

// The rows of [first, first + row_count) in batches by the squares of the
// tree's grid (morton_tree::grid_code()): a square of more than twice
// rows_per_shared_list rows, or larger than one would be at the range's mean
// density, is cut into its four quarters, and so on, down to the finest
// squares counted. A square is compact, so the box around a
// batch's rows is small, where the rows of a run of leaves in the tree's
// order (a run of its positions, cut by the counts of points) may straddle
// two squares far apart. The rows are placed by a counting sort over the
// finest squares, about one a row, in row order within one; in the order of
// the codes every coarser square is a run of finer ones, so its rows are a
// run too and the cuts read only the counts. The counts are read at random
// on the calling thread: with four squares a row, calls of 500000 rows of
// 4e6 points cost 95 ns a row at 15 threads, with one 73 (the batches the
// same at 16384 rows). Throws std::bad_alloc when memory runs out.
rows_by_group rows_in_groups(const morton_tree& index, const range_by_leaf& range,
                             std::int32_t first, std::int32_t row_count)
{
    const std::size_t in_tree = static_cast<std::size_t>(row_count) - range.loose_rows.size();
    // 4^finest squares, each of the first 2 finest bits of the codes; at
    // most 4^15, so that no square is numbered outside_tree.
    constexpr int finest_level = 15;
    int finest = 1;
    while (finest < finest_level && (std::size_t{1} << (2 * finest)) < in_tree) {
        ++finest;
    }
    const std::size_t squares = std::size_t{1} << (2 * finest);
    constexpr std::uint32_t outside_tree = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> square_of(static_cast<std::size_t>(row_count), outside_tree);
    // Square s's count, then where its rows end, then where they begin; the
    // entry at squares is in_tree.
    std::vector<std::uint32_t> begin_of(squares + 1, 0);
    for (std::int32_t row = first; row - first < row_count; ++row) {
        if (index.leaf_of(row) >= 0) {
            const std::uint32_t square = index.grid_code(row) >> (32 - 2 * finest);
            square_of[static_cast<std::size_t>(row - first)] = square;
            ++begin_of[square];
        }
    }
    for (std::size_t square = 1; square <= squares; ++square) {
        begin_of[square] += begin_of[square - 1];
    }
    rows_by_group grouped;
    grouped.rows.resize(static_cast<std::size_t>(row_count));
    for (std::int32_t row = first + row_count - 1; row >= first; --row) {
        if (const std::uint32_t square = square_of[static_cast<std::size_t>(row - first)];
            square != outside_tree) {
            grouped.rows[--begin_of[square]] = row;
        }
    }
    // No batch wider than the squares that would hold rows_per_shared_list
    // rows each at the range's mean density, where sparse rows lie far apart.
    const std::size_t even_squares = std::max<std::size_t>(1, in_tree / rows_per_shared_list);
    const int widest = std::min(finest, (static_cast<int>(std::bit_width(even_squares)) - 1) / 2);
    // The square number s of those 4^level, its rows from begin_of.
    const auto cut = [&](auto&& self, int level, std::size_t s) -> void {
        const int finer = 2 * (finest - level);
        const std::size_t begin = begin_of[s << finer];
        const std::size_t end = begin_of[(s + 1) << finer];
        if (begin == end) {
            return;
        }
        if ((end - begin <= 2 * rows_per_shared_list && level >= widest) || level == finest) {
            grouped.starts.push_back(begin);
            return;
        }
        for (std::size_t quarter = 0; quarter < 4; ++quarter) {
            self(self, level + 1, 4 * s + quarter);
        }
    };
    cut(cut, 0, 0);
    grouped.starts.push_back(in_tree);
    std::copy(range.loose_rows.begin(), range.loose_rows.end(),
              grouped.rows.begin() + static_cast<std::ptrdiff_t>(in_tree));
    return grouped;
}

// Calls leaf_work(leaf, scratch) for every leaf that holds rows of [first,
// first + row_count) and row_work(row, scratch) for every row of the range
// outside the tree, on the threads of the caller's budget, then finish(scratch)
// on each thread. Returns false when memory ran out.
template <typename LeafWork, typename RowWork, typename Finish>
bool for_each_leaf_of(const range_by_leaf& range, std::int32_t row_count, LeafWork&& leaf_work,
                      RowWork&& row_work, Finish&& finish)
{
    const std::size_t leaves = range.leaves.size();
    return for_each_item(
        leaves + range.loose_rows.size(), static_cast<std::size_t>(row_count),
        [&](std::size_t item, search_scratch& scratch) {
            if (item < leaves) {
                leaf_work(static_cast<std::size_t>(range.leaves[item]), scratch);
            } else {
                row_work(range.loose_rows[item - leaves], scratch);
            }
        },
        finish);
}

// The range [first, first + row_count) surveyed (leaves_of_range()), and
// either its leaves listed or, where its rows are spread thinly over the set
// (few_rows_a_leaf()), its rows put in groups; grouped.rows stays empty
// otherwise. Throws std::bad_alloc when memory runs out.
void survey_range(const morton_tree& index, std::int32_t first, std::int32_t row_count,
                  range_by_leaf& range, rows_by_group& grouped)
{
    range = leaves_of_range(index, first, row_count);
    if (few_rows_a_leaf(range, row_count)) {
        grouped = rows_in_groups(index, range, first, row_count);
    } else {
        list_leaves(range);
    }
}

} // namespace

} // namespace distance_matrix::detail

namespace distance_matrix {

neighbour_index::neighbour_index(const point_set& points) noexcept
    : indexed(&points), state(new (std::nothrow) detail::neighbour_index_state)
{
}

neighbour_index::~neighbour_index() = default;

namespace {

// Clients that follow each other in the index's order, searched as one batch.
constexpr std::size_t clients_per_batch = 16;

// The k nearest facilities of the clients [first, first + row_count), one
// query per client, the clients taken in the index's order.
status nearest_of_clients(const detail::morton_tree& index, const point_set& clients,
                          std::int32_t k, std::int32_t first, std::int32_t row_count,
                          std::int32_t* indices, float* distances)
{
    const float* x = clients.x() + first;
    const float* y = clients.y() + first;
    std::vector<std::int32_t> order;
    try {
        index.order_clients(x, y, static_cast<std::size_t>(row_count), order,
                            detail::build_tasks_on_threads);
    } catch (const std::bad_alloc&) {
        return status::no_memory;
    }
    // Batches of clients that follow each other in that order share a walk.
    const std::size_t batches = (order.size() + clients_per_batch - 1) / clients_per_batch;
    const bool complete = detail::for_each_item(
        batches, order.size(), [&](std::size_t item, detail::search_scratch& scratch) {
            const std::size_t begin = item * clients_per_batch;
            const std::size_t length = std::min(clients_per_batch, order.size() - begin);
            index.nearest_clients(x, y, std::span<const std::int32_t>(order.data() + begin, length),
                                  k, scratch, indices, distances);
        });
    return complete ? status::ok : status::no_memory;
}

// The nearest of rows spread thinly over the set (few_rows_a_leaf()), in
// batches by squares (rows_in_groups()): the rows of each batch share one
// list of the leaves near them; the rows outside the tree one by one.
status spread_rows(const detail::morton_tree& index, const point_set& points,
                   const detail::rows_by_group& grouped, std::int32_t first, std::int32_t k,
                   bool include_self, std::int32_t* indices, float* distances)
{
    const std::vector<std::int32_t>& rows = grouped.rows;
    const std::vector<std::size_t>& starts = grouped.starts;
    const std::size_t in_tree = starts.back();
    const std::size_t batches = starts.size() - 1;
    const auto wanted = static_cast<std::size_t>(k);
    const bool complete = detail::for_each_item(
        batches + (rows.size() - in_tree), rows.size(),
        [&](std::size_t item, detail::search_scratch& scratch) {
            if (item < batches) {
                index.nearest_of_rows(
                    std::span<const std::int32_t>(rows.data() + starts[item],
                                                  starts[item + 1] - starts[item]),
                    first, k, include_self, scratch, indices, distances);
                return;
            }
            const std::int32_t row = rows[in_tree + (item - batches)];
            const std::size_t out = static_cast<std::size_t>(row - first) * wanted;
            const auto at = static_cast<std::size_t>(row);
            index.nearest(points.x()[at], points.y()[at], row, include_self, k, scratch,
                          indices + out, distances != nullptr ? distances + out : nullptr);
        });
    return complete ? status::ok : status::no_memory;
}

// The k nearest points of the rows [first, first + row_count) of the
// indexed set, each point among its own candidates when include_self: leaf
// by leaf, the queries of a leaf sharing one walk, where the range holds
// more than six rows a leaf; in batches by squares of the plane, each
// sharing one list, where it holds fewer (few_rows_a_leaf); the points
// outside the tree, and the rows of a
// small range, one by one.
status nearest_of_own_rows(const detail::morton_tree& index, const point_set& points,
                           std::int32_t k, bool include_self, std::int32_t first,
                           std::int32_t row_count, std::int32_t* indices, float* distances)
{
    const auto wanted = static_cast<std::size_t>(k);
    const float* x = points.x();
    const float* y = points.y();
    const auto one_row = [&](std::int32_t row, detail::search_scratch& scratch) {
        const auto at = static_cast<std::size_t>(row);
        const std::size_t out = static_cast<std::size_t>(row - first) * wanted;
        index.nearest(x[at], y[at], row, include_self, k, scratch, indices + out,
                      distances != nullptr ? distances + out : nullptr);
    };
    const auto one_by_one = [&](std::size_t rows, auto&& row_at) {
        const bool complete = detail::for_each_item(
            rows, rows, [&](std::size_t item, detail::search_scratch& scratch) {
                one_row(row_at(item), scratch);
            });
        return complete ? status::ok : status::no_memory;
    };
    if (!detail::worth_taking_by_leaf(index, row_count)) {
        return one_by_one(static_cast<std::size_t>(row_count), [first](std::size_t item) {
            return first + static_cast<std::int32_t>(item);
        });
    }
    detail::range_by_leaf range;
    detail::rows_by_group grouped;
    try {
        detail::survey_range(index, first, row_count, range, grouped);
    } catch (const std::bad_alloc&) {
        return status::no_memory;
    }
    if (!grouped.rows.empty()) {
        return spread_rows(index, points, grouped, first, k, include_self, indices, distances);
    }
    const bool complete = detail::for_each_leaf_of(
        range, row_count,
        [&](std::size_t leaf, detail::search_scratch& scratch) {
            index.nearest_in_leaf(leaf, first, row_count, k, include_self, scratch, indices,
                                  distances);
        },
        one_row, detail::no_finish{});
    return complete ? status::ok : status::no_memory;
}

// k and the row range of a nearest call.
status check_nearest(std::int32_t k, std::int32_t n, std::int32_t first, std::int32_t row_count)
{
    if (k <= 0) {
        return status::bad_argument;
    }
    return detail::check_row_range(n, first, row_count);
}

// The same, and the output array where rows are wanted.
status check_nearest(std::int32_t k, std::int32_t n, std::int32_t first, std::int32_t row_count,
                     const std::int32_t* indices)
{
    if (const status checked = check_nearest(k, n, first, row_count); checked != status::ok) {
        return checked;
    }
    if (row_count > 0 && indices == nullptr) {
        return status::null_argument;
    }
    return status::ok;
}

// The outputs of a nearest call given as arrays, k entries per row each;
// distances may be null. The vector forms' outputs are two vectors of their
// own and cannot share memory.
status check_nearest_outputs(std::int32_t k, std::int32_t row_count, const std::int32_t* indices,
                             const float* distances)
{
    const std::uint64_t entries =
        static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(row_count);
    return detail::outputs_overlap(detail::output_of(indices, entries),
                                   detail::output_of(distances, entries))
               ? status::overlapping_outputs
               : status::ok;
}

// Resizes the two outputs of a nearest call; false when memory ran out.
bool size_outputs(std::int32_t k, std::int32_t row_count, std::vector<std::int32_t>& indices,
                  std::vector<float>& distances) noexcept
{
    try {
        const std::size_t entries =
            static_cast<std::size_t>(k) * static_cast<std::size_t>(row_count);
        indices.resize(entries);
        distances.resize(entries);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// A nearest call on the rows of the indexed set, checked.
status nearest_rows(detail::neighbour_index_state* state, const point_set& indexed, std::int32_t k,
                    bool include_self, std::int32_t first_row, std::int32_t row_count,
                    std::int32_t* indices, float* distances) noexcept
{
    if (const status checked =
            check_nearest(k, detail::held_points(indexed), first_row, row_count, indices);
        checked != status::ok || row_count == 0) {
        return checked;
    }
    if (const status outputs = check_nearest_outputs(k, row_count, indices, distances);
        outputs != status::ok) {
        return outputs;
    }
    const detail::morton_tree* index = detail::index_of(state, indexed);
    if (index == nullptr) {
        return status::no_memory;
    }
    return nearest_of_own_rows(*index, indexed, k, include_self, first_row, row_count, indices,
                               distances);
}

// The same into vectors sized here.
status nearest_rows(detail::neighbour_index_state* state, const point_set& indexed, std::int32_t k,
                    bool include_self, std::int32_t first_row, std::int32_t row_count,
                    std::vector<std::int32_t>& indices, std::vector<float>& distances) noexcept
{
    if (const status checked = check_nearest(k, detail::held_points(indexed), first_row, row_count);
        checked != status::ok) {
        return checked;
    }
    if (!size_outputs(k, row_count, indices, distances)) {
        return status::no_memory;
    }
    return nearest_rows(state, indexed, k, include_self, first_row, row_count, indices.data(),
                        distances.data());
}

} // namespace

status neighbour_index::nearest(std::int32_t k, std::int32_t first_row, std::int32_t row_count,
                                std::int32_t* indices, float* distances) const noexcept
{
    return nearest_rows(state.get(), *indexed, k, false, first_row, row_count, indices, distances);
}

status neighbour_index::nearest(std::int32_t k, std::int32_t first_row, std::int32_t row_count,
                                std::vector<std::int32_t>& indices,
                                std::vector<float>& distances) const noexcept
{
    return nearest_rows(state.get(), *indexed, k, false, first_row, row_count, indices, distances);
}

status neighbour_index::nearest_including_self(std::int32_t k, std::int32_t first_row,
                                               std::int32_t row_count, std::int32_t* indices,
                                               float* distances) const noexcept
{
    return nearest_rows(state.get(), *indexed, k, true, first_row, row_count, indices, distances);
}

status neighbour_index::nearest_including_self(std::int32_t k, std::int32_t first_row,
                                               std::int32_t row_count,
                                               std::vector<std::int32_t>& indices,
                                               std::vector<float>& distances) const noexcept
{
    return nearest_rows(state.get(), *indexed, k, true, first_row, row_count, indices, distances);
}

status neighbour_index::nearest_to(const point_set& clients, std::int32_t k,
                                   std::int32_t first_client, std::int32_t client_count,
                                   std::int32_t* indices, float* distances) const noexcept
{
    if (const status checked =
            check_nearest(k, detail::held_points(clients), first_client, client_count, indices);
        checked != status::ok || client_count == 0) {
        return checked;
    }
    if (const status outputs = check_nearest_outputs(k, client_count, indices, distances);
        outputs != status::ok) {
        return outputs;
    }
    const detail::morton_tree* index = detail::index_of(state.get(), *indexed);
    if (index == nullptr) {
        return status::no_memory;
    }
    return nearest_of_clients(*index, clients, k, first_client, client_count, indices, distances);
}

status neighbour_index::nearest_to(const point_set& clients, std::int32_t k,
                                   std::int32_t first_client, std::int32_t client_count,
                                   std::vector<std::int32_t>& indices,
                                   std::vector<float>& distances) const noexcept
{
    if (const status checked =
            check_nearest(k, detail::held_points(clients), first_client, client_count);
        checked != status::ok) {
        return checked;
    }
    if (!size_outputs(k, client_count, indices, distances)) {
        return status::no_memory;
    }
    return nearest_to(clients, k, first_client, client_count, indices.data(), distances.data());
}

namespace {

status check_within(float radius, std::int32_t n, std::int32_t first, std::int32_t row_count)
{
    if (detail::bad_radius(radius)) {
        return status::bad_argument;
    }
    return detail::check_row_range(n, first, row_count);
}

// The three outputs of a radius call given as arrays: row_count + 1 offsets,
// capacity columns and as many distances (distances may be null).
status check_within_outputs(std::int32_t row_count, const std::uint64_t* row_offsets,
                            const std::int32_t* columns, const float* distances,
                            std::uint64_t capacity)
{
    const detail::output_range offsets =
        detail::output_of(row_offsets, static_cast<std::uint64_t>(row_count) + 1);
    const detail::output_range column_entries = detail::output_of(columns, capacity);
    const detail::output_range distance_entries = detail::output_of(distances, capacity);
    const bool shared = detail::outputs_overlap(offsets, column_entries) ||
                        detail::outputs_overlap(offsets, distance_entries) ||
                        detail::outputs_overlap(column_entries, distance_entries);
    return shared ? status::overlapping_outputs : status::ok;
}

// Calls leaf_work(leaf, scratch) for every leaf that holds rows of [first,
// first + row_count), or, where the range is spread thinly over the set
// (few_rows_a_leaf()), rows_work(rows, scratch) for the rows of each batch
// (rows_in_groups()); row_work(row, scratch) for the rows outside
// the tree, or, in a small range, for every row; then finish(scratch) on
// each thread. false when memory ran out.
template <typename LeafWork, typename RowsWork, typename RowWork, typename Finish>
bool for_each_radius_query(const detail::morton_tree& index, std::int32_t first,
                           std::int32_t row_count, LeafWork&& leaf_work, RowsWork&& rows_work,
                           RowWork&& row_work, Finish&& finish)
{
    if (!detail::worth_taking_by_leaf(index, row_count)) {
        return detail::for_each_item(
            static_cast<std::size_t>(row_count), static_cast<std::size_t>(row_count),
            [&](std::size_t item, detail::search_scratch& scratch) {
                row_work(first + static_cast<std::int32_t>(item), scratch);
            },
            finish);
    }
    detail::range_by_leaf range;
    detail::rows_by_group grouped;
    try {
        detail::survey_range(index, first, row_count, range, grouped);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (grouped.rows.empty()) {
        return detail::for_each_leaf_of(range, row_count, leaf_work, row_work, finish);
    }
    const std::vector<std::int32_t>& rows = grouped.rows;
    const std::vector<std::size_t>& starts = grouped.starts;
    const std::size_t in_tree = starts.back();
    const std::size_t batches = starts.size() - 1;
    return detail::for_each_item(
        batches + (rows.size() - in_tree), rows.size(),
        [&](std::size_t item, detail::search_scratch& scratch) {
            if (item < batches) {
                rows_work(std::span<const std::int32_t>(rows.data() + starts[item],
                                                        starts[item + 1] - starts[item]),
                          scratch);
                return;
            }
            row_work(rows[in_tree + (item - batches)], scratch);
        },
        finish);
}

// The pairs of every row of the range within radius, found once: each
// thread keeps the rows it searched, in its own order, and hands them over
// when it is done. Their counts then give the offsets, and the rows are
// copied into place.
class radius_pairs {
  public:
    // false when memory ran out.
    bool search(const detail::morton_tree& index, float radius, std::int32_t first,
                std::int32_t row_count)
    {
        return for_each_radius_query(
            index, first, row_count,
            [&](std::size_t leaf, detail::search_scratch& scratch) {
                index.within_in_leaf(leaf, first, row_count, radius, scratch);
            },
            [&](std::span<const std::int32_t> rows, detail::search_scratch& scratch) {
                index.within_of_rows(rows, radius, scratch);
            },
            [&](std::int32_t row, detail::search_scratch& scratch) {
                index.within_row(row, radius, scratch);
            },
            [&](detail::search_scratch& scratch) {
                const std::lock_guard<std::mutex> held(handing_over);
                threads_rows.push_back(std::move(scratch.radius.found));
            });
    }

    // row_offsets[0, row_count] = the running totals of the rows' pairs,
    // from 0.
    void write_offsets(std::int32_t first, std::int32_t row_count, std::uint64_t* row_offsets) const
    {
        row_offsets[0] = 0;
        for (const detail::radius_rows& rows : threads_rows) {
            for (std::size_t r = 0; r < rows.rows.size(); ++r) {
                row_offsets[rows.rows[r] - first + 1] = rows.counts[r];
            }
        }
        for (std::size_t r = 1; r <= static_cast<std::size_t>(row_count); ++r) {
            row_offsets[r] += row_offsets[r - 1];
        }
    }

    // The pairs of each row at its offset, each thread's rows on a thread
    // of their own; false when memory ran out.
    bool place(std::int32_t first, const std::uint64_t* row_offsets, std::int32_t* columns,
               float* distances) const
    {
        std::size_t pairs = 0;
        for (const detail::radius_rows& rows : threads_rows) {
            pairs += rows.pairs.size();
        }
        return detail::for_each_item(
            threads_rows.size(), pairs, [&](std::size_t item, detail::search_scratch& /*scratch*/) {
                const detail::radius_rows& rows = threads_rows[item];
                const std::uint64_t* pair = rows.pairs.data();
                for (std::size_t r = 0; r < rows.rows.size(); ++r) {
                    std::uint64_t out = row_offsets[rows.rows[r] - first];
                    const std::uint64_t* end = pair + rows.counts[r];
                    for (; pair != end; ++pair, ++out) {
                        columns[out] = static_cast<std::int32_t>(*pair >> 32);
                        if (distances != nullptr) {
                            distances[out] =
                                std::bit_cast<float>(static_cast<std::uint32_t>(*pair));
                        }
                    }
                }
            });
    }

  private:
    std::mutex handing_over;
    std::vector<detail::radius_rows> threads_rows; // guarded by handing_over while searching
};

} // namespace

status neighbour_index::within_count(float radius, std::int32_t first_row, std::int32_t row_count,
                                     std::uint64_t& count) const noexcept
{
    if (const status checked = check_within(radius, indexed->n(), first_row, row_count);
        checked != status::ok) {
        return checked;
    }
    if (row_count == 0) {
        count = 0;
        return status::ok;
    }
    const detail::morton_tree* index = detail::index_of(state.get(), *indexed);
    if (index == nullptr) {
        return status::no_memory;
    }
    // Each thread tallies its own rows and adds its tally once at the end,
    // where one shared counter per row had every thread wait on its line.
    std::atomic<std::uint64_t> total{0};
    const bool complete = for_each_radius_query(
        *index, first_row, row_count,
        [&](std::size_t leaf, detail::search_scratch& scratch) {
            scratch.tally +=
                index->count_within_in_leaf(leaf, first_row, row_count, radius, scratch);
        },
        [&](std::span<const std::int32_t> rows, detail::search_scratch& scratch) {
            scratch.tally += index->count_within_of_rows(rows, radius, scratch);
        },
        [&](std::int32_t row, detail::search_scratch& scratch) {
            scratch.tally += index->count_within_row(row, radius, scratch);
        },
        [&](detail::search_scratch& scratch) {
            total.fetch_add(scratch.tally, std::memory_order_relaxed);
        });
    if (!complete) {
        return status::no_memory;
    }
    count = total.load();
    return status::ok;
}

// One search, its rows held until their offsets are known; the pairs take
// their own size once more while they wait (memory O(n) beyond that and the
// outputs).
status neighbour_index::within(float radius, std::int32_t first_row, std::int32_t row_count,
                               std::uint64_t* row_offsets, std::int32_t* columns, float* distances,
                               std::uint64_t capacity) const noexcept
{
    if (const status checked = check_within(radius, indexed->n(), first_row, row_count);
        checked != status::ok) {
        return checked;
    }
    if (row_offsets == nullptr || (capacity > 0 && columns == nullptr)) {
        return status::null_argument;
    }
    if (const status outputs =
            check_within_outputs(row_count, row_offsets, columns, distances, capacity);
        outputs != status::ok) {
        return outputs;
    }
    if (row_count == 0) {
        row_offsets[0] = 0;
        return status::ok;
    }
    const detail::morton_tree* index = detail::index_of(state.get(), *indexed);
    if (index == nullptr) {
        return status::no_memory;
    }
    try {
        radius_pairs found;
        if (!found.search(*index, radius, first_row, row_count)) {
            return status::no_memory;
        }
        found.write_offsets(first_row, row_count, row_offsets);
        if (row_offsets[row_count] > capacity) {
            return status::capacity_too_small;
        }
        return found.place(first_row, row_offsets, columns, distances) ? status::ok
                                                                       : status::no_memory;
    } catch (const std::bad_alloc&) {
        return status::no_memory;
    }
}

status neighbour_index::within(float radius, std::int32_t first_row, std::int32_t row_count,
                               std::vector<std::uint64_t>& row_offsets,
                               std::vector<std::int32_t>& columns,
                               std::vector<float>& distances) const noexcept
{
    if (const status checked = check_within(radius, indexed->n(), first_row, row_count);
        checked != status::ok) {
        return checked;
    }
    try {
        row_offsets.assign(static_cast<std::size_t>(row_count) + 1, 0);
        if (row_count == 0) {
            columns.clear();
            distances.clear();
            return status::ok;
        }
        const detail::morton_tree* index = detail::index_of(state.get(), *indexed);
        radius_pairs found;
        if (index == nullptr || !found.search(*index, radius, first_row, row_count)) {
            return status::no_memory;
        }
        found.write_offsets(first_row, row_count, row_offsets.data());
        const auto pairs = static_cast<std::size_t>(row_offsets.back());
        columns.resize(pairs);
        distances.resize(pairs);
        return found.place(first_row, row_offsets.data(), columns.data(), distances.data())
                   ? status::ok
                   : status::no_memory;
    } catch (const std::exception&) {
        return status::no_memory;
    }
}

} // namespace distance_matrix
