#include "pairs/shared_distances.hpp"

#include "pairs/pair_walk.hpp"
#include "square_root/newton_sqrt_batch.hpp"
#include "threads/thread_budget.hpp"
#include "threads/thread_pool.hpp"

#include <atomic>

namespace distance_matrix::detail {

namespace {

// A thread's piece: 256 KB of output, about 50 to 150 us of one thread's
// work by vector level, a few times what handing a piece over costs. The
// least run worth a thread (pairs_per_thread) is two pieces.
constexpr std::uint64_t pairs_per_piece = std::uint64_t{1} << 16;

// The distances of count pairs from position into out, by batches; the
// roots the shortcut did not prove are resolved together at the end.
// Returns whether a squared distance is not a number.
bool distances_of_run(const float* x, const float* y, std::size_t n, pair_position position,
                      std::uint64_t count, simd_level level, float* out)
{
    float sums[pairs_per_batch];
    bool not_a_number_seen = false;
    unproven_roots later(level);
    walk_pair_runs(position, count, n, pairs_per_batch,
                   [&](std::size_t i, std::size_t j, std::size_t run) {
                       const std::size_t complete =
                           distance_batch(x[i], y[i], x + j, y + j, run, level, sums, out, later);
                       not_a_number_seen = not_a_number_seen || complete < run;
                       out += run;
                       return run;
                   });
    later.finish();
    return not_a_number_seen;
}

} // namespace

bool shared_pair_distances(const point_view& points, std::uint64_t first_pair, std::uint64_t count,
                           simd_level level, float* out)
{
    const float* x = points.x;
    const float* y = points.y;
    const std::size_t n = points.count;
    const unsigned threads = threads_for(static_cast<std::size_t>(count), pairs_per_thread);
    if (threads == 1) {
        return distances_of_run(x, y, n, pair_at(n, first_pair), count, level, out);
    }
    std::atomic<bool> not_a_number_seen{false};
    share_pieces(threads, static_cast<std::size_t>(count), pairs_per_piece,
                 [&](unsigned /*seat*/, std::size_t begin, std::size_t end) {
                     if (distances_of_run(x, y, n, pair_at(n, first_pair + begin), end - begin,
                                          level, out + begin)) {
                         not_a_number_seen.store(true, std::memory_order_relaxed);
                     }
                 });
    return not_a_number_seen.load(std::memory_order_relaxed);
}

} // namespace distance_matrix::detail
