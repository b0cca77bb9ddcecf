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
#include <array>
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

// Rows, or leaves of up to 16 rows; groups of up to 16 such leaves.
constexpr item_split query_split{64, 128};
constexpr item_split group_split{4, 128};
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

// Rows of a thin range that share one list of the leaves near them, about,
// and the batches of such rows, neighbouring squares, that share one walk
// of the tree (morton_tree::nearest_of_rows()).
constexpr std::size_t rows_per_shared_list = 16;
constexpr std::size_t batches_a_walk = 4;

// A row range in the index's order: the leaves that hold rows of the range,
// each once and in the tree's order, and the rows of the range outside the
// tree. Queries taken leaf by leaf touch memory close to the last one, and
// the rows of one leaf can share a walk of the tree. The leaves are marked
// first and counted, and listed only where the range goes leaf by leaf.
struct range_by_leaf {
    std::vector<std::int32_t> leaves; // listed by list_leaves()
    // Where the leaves of each group of the tree (morton_tree::leaves_per_group)
    // begin in leaves, and leaves.size() last; listed by list_leaves().
    std::vector<std::size_t> group_starts;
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

// The survey of a range (leaves_of_range(), rows_in_groups()) goes over its
// rows in pieces, each on one thread: pieces of 1024 rows, a few us each,
// but no more than 256 pieces, so that the counts each piece keeps
// (rows_in_blocks()) stay small; a thread for every 32 pieces, so at most
// 8 (a thread for every 16 made no difference). On the calling thread
// alone, the survey of 500000 rows of 4e6 points took 2 ms of a call of 25
// ms on 15 threads, the others waiting, and long enough for them to fall
// asleep: they joined the search 130 us late on average. A survey of 16384
// rows (some 30 to 140 us) costs less on the calling thread: shared, its
// hand-overs made the calls slower.
struct survey_pieces {
    std::size_t rows;  // rows a piece, all but the last
    std::size_t count; // pieces
    unsigned threads;  // threads to share them

    explicit survey_pieces(std::size_t range_rows)
        : rows(std::max<std::size_t>(1024, (range_rows + 255) / 256)),
          count((range_rows + rows - 1) / rows), threads(threads_for(count, 32))
    {
    }

    [[nodiscard]] std::size_t begin(std::size_t piece) const { return piece * rows; }
    [[nodiscard]] std::size_t end(std::size_t piece, std::size_t range_rows) const
    {
        return std::min(range_rows, (piece + 1) * rows);
    }
};

// Calls work(item, seat) for every item of [0, items), on at most threads
// seats (numbered below threads), each item on one of them. Throws
// std::bad_alloc when memory ran out in an item.
template <typename ItemWork> void share_survey(unsigned threads, std::size_t items, ItemWork&& work)
{
    std::atomic<bool> out_of_memory{false};
    share_pieces(threads, items, 1, [&](unsigned seat, std::size_t begin, std::size_t end) {
        try {
            for (std::size_t item = begin; item < end; ++item) {
                if (!out_of_memory.load(std::memory_order_relaxed)) {
                    work(item, seat);
                }
            }
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true, std::memory_order_relaxed);
        }
    });
    if (out_of_memory.load(std::memory_order_relaxed)) {
        throw std::bad_alloc();
    }
}

// One bit a leaf: the marks of 10^6 points' leaves fit in the first-level
// cache, and the marked leaves come out in order a word at a time. With a
// byte a leaf, whose scan branched unpredictably at every leaf, finding the
// leaves of 16384 rows of 10^6 points took 139 us, then 22 us (measured on
// the k-d tree this index replaced). Each thread marks its pieces' leaves
// in marks of its own, ORed together at the end: with one set of marks for
// all, set by atomic ORs, its few lines went from thread to thread at every
// mark and the survey took longer on 15 threads than on one. The rows
// outside the tree are kept a list a piece, joined in row order.
// Throws std::bad_alloc when memory runs out.
range_by_leaf leaves_of_range(const morton_tree& index, std::int32_t first, std::int32_t row_count)
{
    const auto count = static_cast<std::size_t>(row_count);
    const std::size_t words = (index.leaf_count() + bits_per_word - 1) / bits_per_word;
    const survey_pieces pieces(count);
    std::vector<std::vector<std::uint64_t>> marks_of_seat(pieces.threads);
    std::vector<std::vector<std::int32_t>> loose_of_piece(pieces.count);
    share_survey(pieces.threads, pieces.count, [&](std::size_t piece, unsigned seat) {
        std::vector<std::uint64_t>& marks = marks_of_seat[seat];
        if (marks.empty()) {
            marks.assign(words, 0);
        }
        for (std::size_t r = pieces.begin(piece); r < pieces.end(piece, count); ++r) {
            const std::int32_t row = first + static_cast<std::int32_t>(r);
            if (const std::int32_t leaf = index.leaf_of(row); leaf >= 0) {
                const auto at = static_cast<std::size_t>(leaf);
                marks[at / bits_per_word] |= std::uint64_t{1} << (at % bits_per_word);
            } else {
                loose_of_piece[piece].push_back(row);
            }
        }
    });
    range_by_leaf range;
    range.holds_rows.assign(words, 0);
    for (const std::vector<std::uint64_t>& marks : marks_of_seat) {
        for (std::size_t word = 0; word < marks.size(); ++word) {
            range.holds_rows[word] |= marks[word];
        }
    }
    for (const std::vector<std::int32_t>& loose : loose_of_piece) {
        range.loose_rows.insert(range.loose_rows.end(), loose.begin(), loose.end());
    }
    for (const std::uint64_t word : range.holds_rows) {
        range.marked += static_cast<std::size_t>(std::popcount(word));
    }
    return range;
}

// The marked leaves of range in the tree's order, into range.leaves, and
// where each group's begin. Throws std::bad_alloc when memory runs out.
void list_leaves(range_by_leaf& range)
{
    range.leaves.reserve(range.marked);
    std::size_t last_group = std::numeric_limits<std::size_t>::max();
    for (std::size_t word = 0; word < range.holds_rows.size(); ++word) {
        for (std::uint64_t bits = range.holds_rows[word]; bits != 0; bits &= bits - 1) {
            const std::size_t leaf =
                word * bits_per_word + static_cast<std::size_t>(std::countr_zero(bits));
            if (const std::size_t group = leaf / morton_tree::leaves_per_group;
                group != last_group) {
                range.group_starts.push_back(range.leaves.size());
                last_group = group;
            }
            range.leaves.push_back(static_cast<std::int32_t>(leaf));
        }
    }
    range.group_starts.push_back(range.leaves.size());
}

// A range whose rows hold at most six of each leaf they touch, on average,
// leaves most of those leaves with a few rows: a shared walk then serves
// few, and its fixed cost is paid for every leaf the range touches. Its
// queries go in batches instead, those of a square of the plane sharing one
// list of near leaves (for_each_batch_of()). The rows of a range that lie side by
// side in the plane (a file sorted by x, say) fill the leaves they touch and
// keep the shared walks. Measured at n = 4e6, k = 16, one thread, uniform
// points in random order, the rows in calls of equal ranges, ns a row, in
// batches against leaf by leaf: 587 against 997 at 500000 rows a call (2.3
// rows a touched leaf), 595 against 629 at 10^6 (4.1), 556 against 559 at
// 1.5e6 (6.0), 560 against 523 at 2e6 (8.0); a whole call, 513 leaf by
// leaf. At 15 threads, 500000 rows a call: 53 against 97. At n = 10^8, 15
// threads, calls of 2.4e7 rows (3.9 rows a touched leaf): 16.9 s in
// batches against 10.0 s leaf by leaf while the batches were made on the
// calling thread alone, 8.0 s against 8.1 s since they are made on every
// thread (rows_in_groups()).
bool few_rows_a_leaf(const range_by_leaf& range, std::int32_t row_count)
{
    const std::size_t in_leaves = static_cast<std::size_t>(row_count) - range.loose_rows.size();
    return in_leaves <= 6 * range.marked;
}

// The rows of a thin range in batches, the batches in the tree's order,
// the rows outside the tree last; starts[b] is where batch b begins, and the
// last entry where the rows outside the tree begin.
struct rows_by_group {
    std::vector<std::int32_t> rows;
    std::vector<std::size_t> starts;
};

// The rows of the range in the tree, each with its finest square, in the
// order of their squares' blocks (square >> block_shift), in row order
// within a block; starts[b] is where block b begins, the last entry the
// number of rows.
struct rows_by_block {
    std::vector<std::uint64_t> rows; // square << 32 | (row - first)
    std::vector<std::size_t> starts;
};

// The rows of [first, first + row_count) in the tree, each with its finest
// square (the first 2 finest bits of its code), sorted by blocks of squares
// as rows_by_block says: each piece of rows counts its rows of each block,
// the counts give every piece its slots in every block, and each piece puts
// its rows into its slots, in row order. Throws std::bad_alloc when memory
// runs out.
rows_by_block rows_in_blocks(const morton_tree& index, std::int32_t first, std::int32_t row_count,
                             int finest, int block_shift)
{
    const auto count = static_cast<std::size_t>(row_count);
    const survey_pieces pieces(count);
    const std::size_t blocks = (std::size_t{1} << (2 * finest)) >> block_shift;
    constexpr std::uint32_t outside_tree = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> square_of(count);
    // Piece p's rows in block b at [p * blocks + b]: a count, then where the
    // piece's rows of the block go.
    std::vector<std::uint32_t> slots(pieces.count * blocks, 0);
    share_survey(pieces.threads, pieces.count, [&](std::size_t piece, unsigned /*seat*/) {
        std::uint32_t* counts = slots.data() + piece * blocks;
        const std::size_t begin = pieces.begin(piece);
        const std::size_t end = pieces.end(piece, count);
        index.grid_codes(first + static_cast<std::int32_t>(begin), end - begin,
                         square_of.data() + begin);
        for (std::size_t r = begin; r < end; ++r) {
            std::uint32_t square = outside_tree;
            if (index.leaf_of(first + static_cast<std::int32_t>(r)) >= 0) {
                square = square_of[r] >> (32 - 2 * finest);
                ++counts[square >> block_shift];
            }
            square_of[r] = square;
        }
    });
    rows_by_block sorted;
    sorted.starts.resize(blocks + 1);
    std::uint32_t placed = 0;
    for (std::size_t block = 0; block < blocks; ++block) {
        sorted.starts[block] = placed;
        for (std::size_t piece = 0; piece < pieces.count; ++piece) {
            const std::uint32_t rows_here = slots[piece * blocks + block];
            slots[piece * blocks + block] = placed;
            placed += rows_here;
        }
    }
    sorted.starts[blocks] = placed;
    sorted.rows.resize(placed);
    share_survey(pieces.threads, pieces.count, [&](std::size_t piece, unsigned /*seat*/) {
        std::uint32_t* next = slots.data() + piece * blocks;
        for (std::size_t r = pieces.begin(piece); r < pieces.end(piece, count); ++r) {
            if (const std::uint32_t square = square_of[r]; square != outside_tree) {
                sorted.rows[next[square >> block_shift]++] = std::uint64_t{square} << 32 | r;
            }
        }
    });
    return sorted;
}

// The rows of [first, first + row_count) in batches by the squares of the
// tree's grid (morton_tree::grid_codes()): a square of more than twice
// rows_per_shared_list rows, or larger than one would be at the range's mean
// density, is cut into its four quarters, and so on, down to the finest
// squares counted. A square is compact, so the box around a
// batch's rows is small, where the rows of a run of leaves in the tree's
// order (a run of its positions, cut by the counts of points) may straddle
// two squares far apart. The rows are placed by a counting sort over the
// finest squares, about one a row, in row order within one; in the order of
// the codes every coarser square is a run of finer ones, so its rows are a
// run too and the cuts read only the counts. The sort goes in two steps,
// each on the threads of the caller's budget: the rows by blocks of
// squares (rows_in_blocks()), then each block's rows by their squares, a
// block on one thread, its counts (a quarter of a megabyte at most) in its
// cache. With four squares a row and the counts read at random on the
// calling thread, calls of 500000 rows of 4e6 points cost 95 ns a row at
// 15 threads, with one 73. Throws std::bad_alloc when memory runs out.
rows_by_group rows_in_groups(const morton_tree& index, const range_by_leaf& range,
                             std::int32_t first, std::int32_t row_count)
{
    const std::size_t in_tree = static_cast<std::size_t>(row_count) - range.loose_rows.size();
    // 4^finest squares, each of the first 2 finest bits of the codes; at
    // most 4^15.
    constexpr int finest_level = 15;
    int finest = 1;
    while (finest < finest_level && (std::size_t{1} << (2 * finest)) < in_tree) {
        ++finest;
    }
    const std::size_t squares = std::size_t{1} << (2 * finest);
    // Blocks of at most 4^8 squares, whose counts fit in a second-level
    // cache, and at least four blocks a thread where there are squares
    // enough.
    const unsigned threads = survey_pieces(static_cast<std::size_t>(row_count)).threads;
    int block_level = 0;
    while (threads > 1 && (std::size_t{1} << (2 * block_level)) < 4 * std::size_t{threads}) {
        ++block_level;
    }
    block_level = std::min(finest, std::max(block_level, finest - 8));
    const int block_shift = 2 * (finest - block_level);
    const std::size_t squares_a_block = std::size_t{1} << block_shift;
    const rows_by_block blocked = rows_in_blocks(index, first, row_count, finest, block_shift);
    // Square s's count, then where its rows end, then where they begin; the
    // entry at squares is in_tree. Each block's squares are its own.
    std::vector<std::uint32_t> begin_of(squares + 1, 0);
    begin_of[squares] = static_cast<std::uint32_t>(in_tree);
    rows_by_group grouped;
    grouped.rows.resize(static_cast<std::size_t>(row_count));
    share_survey(threads, blocked.starts.size() - 1, [&](std::size_t block, unsigned /*seat*/) {
        const std::size_t begin = blocked.starts[block];
        const std::size_t end = blocked.starts[block + 1];
        std::uint32_t* counts = begin_of.data() + block * squares_a_block;
        const std::uint32_t block_begin = static_cast<std::uint32_t>(begin);
        for (std::size_t j = begin; j < end; ++j) {
            ++counts[(blocked.rows[j] >> 32) & (squares_a_block - 1)];
        }
        counts[0] += block_begin;
        for (std::size_t square = 1; square < squares_a_block; ++square) {
            counts[square] += counts[square - 1];
        }
        for (std::size_t j = end; j > begin; --j) {
            const std::uint64_t entry = blocked.rows[j - 1];
            const std::size_t square = (entry >> 32) & (squares_a_block - 1);
            grouped.rows[--counts[square]] = first + static_cast<std::int32_t>(entry & 0xffffffffu);
        }
    });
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

// Where the items of a range's leaves begin in range.leaves, and its size
// last: the leaves of a group make one item, but for those of the last
// groups, each an item of its own, so that the threads run out of work
// within a leaf of each other. Throws std::bad_alloc when memory runs out.
std::vector<std::size_t> leaf_items(const range_by_leaf& range, unsigned threads)
{
    const std::size_t groups = range.group_starts.size() - 1;
    const std::size_t whole_groups = groups - std::min(groups, std::size_t{2} * threads);
    std::vector<std::size_t> starts(range.group_starts.begin(),
                                    range.group_starts.begin() +
                                        static_cast<std::ptrdiff_t>(whole_groups));
    for (std::size_t at = range.group_starts[whole_groups]; at <= range.leaves.size(); ++at) {
        starts.push_back(at);
    }
    return starts;
}

// Calls leaf_work(leaf, scratch) for every leaf that holds rows of [first,
// first + row_count) and row_work(row, scratch) for every row of the range
// outside the tree, on the threads of the caller's budget, then finish(scratch)
// on each thread. Returns false when memory ran out. The leaves of a group go
// to one thread, in one piece (leaf_items()): the group's first leaf makes
// the list of the leaves near the group, the others share it. With pieces of
// leaves, calls of 16384 rows of 10^6 points sorted by x (a strip of the
// plane, about six rows a leaf in a few leaves of each group) split many
// groups between two threads, and the lists of near leaves took 15 % of the
// call's work on 15 threads against 4 % in a whole call.
template <typename LeafWork, typename RowWork, typename Finish>
bool for_each_leaf_of(const range_by_leaf& range, std::int32_t row_count, LeafWork&& leaf_work,
                      RowWork&& row_work, Finish&& finish)
{
    const auto rows = static_cast<std::size_t>(row_count);
    std::vector<std::size_t> starts;
    try {
        starts = leaf_items(range, threads_for(rows, group_split.rows_per_thread));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const std::size_t leaf_items_count = starts.size() - 1;
    return for_each_item(
        leaf_items_count + range.loose_rows.size(), rows,
        [&](std::size_t item, search_scratch& scratch) {
            if (item >= leaf_items_count) {
                row_work(range.loose_rows[item - leaf_items_count], scratch);
                return;
            }
            for (std::size_t at = starts[item]; at < starts[item + 1]; ++at) {
                leaf_work(static_cast<std::size_t>(range.leaves[at]), scratch);
            }
        },
        finish, group_split);
}

// Calls batches_work(rows, ends, scratch) for the rows of each run of up to
// batches_a_run consecutive batches of grouped (at most batches_a_walk),
// batch b of a run ending at ends[b] of its rows, and row_work(row,
// scratch) for the rows outside the tree, on the threads of the caller's
// budget, then finish(scratch) on each thread. Returns false when memory
// ran out.
template <typename BatchesWork, typename RowWork, typename Finish>
bool for_each_batch_of(const rows_by_group& grouped, std::size_t batches_a_run,
                       BatchesWork&& batches_work, RowWork&& row_work, Finish&& finish)
{
    const std::vector<std::int32_t>& rows = grouped.rows;
    const std::vector<std::size_t>& starts = grouped.starts;
    const std::size_t in_tree = starts.back();
    const std::size_t batches = starts.size() - 1;
    const std::size_t runs = (batches + batches_a_run - 1) / batches_a_run;
    return for_each_item(
        runs + (rows.size() - in_tree), rows.size(),
        [&](std::size_t item, search_scratch& scratch) {
            if (item >= runs) {
                row_work(rows[in_tree + (item - runs)], scratch);
                return;
            }
            const std::size_t first_batch = item * batches_a_run;
            const std::size_t end_batch = std::min(batches, first_batch + batches_a_run);
            std::array<std::size_t, batches_a_walk> ends{};
            for (std::size_t b = first_batch; b < end_batch; ++b) {
                ends[b - first_batch] = starts[b + 1] - starts[first_batch];
            }
            batches_work(std::span<const std::int32_t>(rows.data() + starts[first_batch],
                                                       starts[end_batch] - starts[first_batch]),
                         std::span<const std::size_t>(ends.data(), end_batch - first_batch),
                         scratch);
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
    // Rows spread thinly over the set: the batches of a run share one walk.
    if (!grouped.rows.empty()) {
        const bool complete = detail::for_each_batch_of(
            grouped, detail::batches_a_walk,
            [&](std::span<const std::int32_t> rows, std::span<const std::size_t> ends,
                detail::search_scratch& scratch) {
                index.nearest_of_rows(rows, ends, first, k, include_self, scratch, indices,
                                      distances);
            },
            one_row, detail::no_finish{});
        return complete ? status::ok : status::no_memory;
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
    return detail::for_each_batch_of(
        grouped, 1,
        [&](std::span<const std::int32_t> rows, std::span<const std::size_t> /*ends*/,
            detail::search_scratch& scratch) { rows_work(rows, scratch); },
        row_work, finish);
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
