// One pool of threads for every call of the library: its workers are started
// when a call first needs them and kept, and every call shares them.
//
// A call hands the pool a task and the most threads it wants. The calling
// thread runs the task itself as seat 0; each worker that is free meanwhile
// takes the next seat (1, 2, ...) and runs the task beside it. The task
// shares its work among the seats that turn up, each claiming pieces of one
// counter (piece_claims) until none is left, so that it completes on the
// calling thread alone when no worker is free: busy workers, another call
// holding them, a system that refused to start them. A call never waits for
// a worker to arrive, only for those that took a seat to finish their
// pieces. So no call can wait on another call, and no scheduling, however
// slow a worker is to wake, can keep a call from ending.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace distance_matrix::detail {

// A task the pool runs: a reference to a callable object taking the seat
// number (unsigned), called as const, that stays alive while
// run_on_threads() runs it.
class seat_task {
  public:
    template <typename Task>
    seat_task(const Task& task) noexcept
        : object(std::addressof(task)), run([](const void* callable, unsigned seat) {
              (*static_cast<const Task*>(callable))(seat);
          })
    {
    }

    void operator()(unsigned seat) const { run(object, seat); }

  private:
    const void* object;
    void (*run)(const void*, unsigned);
};

// Runs task on the calling thread as seat 0 and on up to threads - 1 of the
// pool's workers that are free while it runs, seats 1, 2, ... in the order
// they join; returns the number of seats taken (1 to threads) once every
// seat has returned. Starts workers up to threads - 1 in all (most_threads
// - 1 at most) when the pool has fewer; a system that cannot start one
// leaves its share to the others. The task must not throw, and must do the
// whole work whatever number of seats take part. Safe from many threads at
// once and from inside a task.
unsigned run_on_threads(unsigned threads, seat_task task) noexcept;

// Pieces of [0, items), piece items each but the last, claimed in turn by
// the seats of one task, each piece by one seat.
class piece_claims {
  public:
    piece_claims(std::size_t items, std::size_t piece) noexcept
        : items_(items), piece_(piece == 0 ? 1 : piece)
    {
    }

    // The next unclaimed piece as [begin, end); false when none is left.
    bool claim(std::size_t& begin, std::size_t& end) noexcept
    {
        begin = next_.fetch_add(piece_, std::memory_order_relaxed);
        if (begin >= items_) {
            return false;
        }
        end = items_ - begin < piece_ ? items_ : begin + piece_;
        return true;
    }

  private:
    std::atomic<std::size_t> next_{0};
    std::size_t items_;
    std::size_t piece_;
};

// Calls work(seat, begin, end) for pieces [begin, end) of [0, items) of
// piece items each, on up to threads threads (run_on_threads); each piece
// once, on one thread. Returns the number of seats taken.
template <typename Work>
unsigned share_pieces(unsigned threads, std::size_t items, std::size_t piece, Work&& work) noexcept
{
    piece_claims claims(items, piece);
    return run_on_threads(threads, [&](unsigned seat) {
        std::size_t begin = 0;
        std::size_t end = 0;
        while (claims.claim(begin, end)) {
            work(seat, begin, end);
        }
    });
}

// The workers the pool of this process holds now: 0 before the first call
// that wanted more than one thread.
unsigned pool_worker_count() noexcept;

} // namespace distance_matrix::detail
