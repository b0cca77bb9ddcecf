// The pool's workers and the hand-over of a call's seats.
//
// Every decision is made under the pool's one mutex: which calls have seats
// open, who takes a seat, how many seats are running, whether the pool
// stops. A worker sleeps only on work_posted, for a condition it reads under
// the mutex (an open seat, or the stop); a call sleeps only on its own
// seats_left, for its running count falling to zero, which the worker that
// brings it there signals while it still holds the mutex, so the call
// cannot end (and its condition variable go) before the signal is done. No
// wake-up can be lost whatever the scheduling, and a wake-up that is late
// delays only the seats a call gets, never its end.
//
// Waking a sleeping thread takes tens of microseconds on the virtual
// machines measured: calls one after another of about 20 us of work a
// thread on 15 threads took 171 us each with every worker asleep between
// them, 114 us with the workers polling, 77 us with the lock, too, taken by
// trying for a while before blocking (lock_soon). So a worker that finds no
// seat first polls, for at most poll_limit and without the mutex, a count of
// the jobs opened; a call that must wait for its seats first polls their
// running count the same way; each sleeps only if nothing changed. The
// counts are hints: every decision is made under the mutex once more. While
// it polls, a thread offers its processor to others every 64 polls, so that
// on a machine whose processors are all busy it never holds up the thread it
// waits for. A call that opens seats counts on the workers that poll (each
// looks for a seat under the mutex before it sleeps) and wakes one sleeping
// worker for each seat left (all of them when it wants as many as sleep). A
// worker takes any open seat; one that finds none sleeps, and a seat that
// nobody takes closes when its call ends its own part.
//
// A process forked from one whose pool had started has the pool's memory
// but none of its threads, and perhaps its mutex held by a thread that is
// gone: the child makes a pool of its own on its first call and leaves the
// inherited one untouched (process_identity() tells the two apart).
//
// Where the system allows it (thread_platform.hpp), the pool stops as the
// library unloads or the process exits: a static object's destructor lets
// every worker finish the seat it holds and end, and waits for each. A call
// made after that runs on its calling thread alone.
#include "threads/thread_pool.hpp"

#include "base/compiler_extensions.hpp"
#include "threads/helper_placement.hpp"
#include "threads/thread_budget.hpp"
#include "threads/thread_platform.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace distance_matrix::detail {

namespace {

// How long a thread polls before it sleeps: a few wake-ups' worth, and about
// what a call's first pieces take, so that calls made one after another
// find their workers still polling.
constexpr auto poll_limit = std::chrono::microseconds(200);
constexpr int polls_per_clock_reading = 64;

// Polls changed() for at most poll_limit, offering the processor to other
// threads between rounds of polls; whether it came true.
template <typename Changed> bool poll_for(Changed&& changed)
{
    const auto give_up = std::chrono::steady_clock::now() + poll_limit;
    for (;;) {
        for (int k = 0; k < polls_per_clock_reading; ++k) {
            if (changed()) {
                return true;
            }
            processor_pause_hint();
        }
        std::this_thread::yield();
        if (std::chrono::steady_clock::now() >= give_up) {
            return false;
        }
    }
}

// Takes the lock, trying for a few microseconds before it blocks. The lock
// is held for a few hundred nanoseconds at a time, but when a call opens its
// seats the workers that poll come for it together, and so do the seats
// whose pieces run out together; the standard mutex does not spin, so each
// of them slept and was woken in turn after the last. (A call of about
// 20 us of work a thread on 15 threads took 114 us blocking at once, 77 us
// so.)
void lock_soon(std::unique_lock<std::mutex>& held)
{
    constexpr int tries = 1024;
    for (int k = 0; k < tries; ++k) {
        if (held.try_lock()) {
            return;
        }
        processor_pause_hint();
    }
    held.lock();
}

// One call's seats, on the calling thread's stack while the call runs.
struct pool_job {
    explicit pool_job(seat_task work, unsigned helpers) noexcept : task(work), open_seats(helpers)
    {
    }

    seat_task task;
    unsigned open_seats;      // guarded by the pool's lock: seats workers may still take
    unsigned seats_taken = 1; // guarded by the pool's lock; seat 0 is the calling thread's
    // Workers inside the task: changed under the pool's lock, polled
    // without it by the call.
    std::atomic<unsigned> running{0};
    pool_job* next_open = nullptr;      // the pool's list of jobs with open seats
    std::condition_variable seats_left; // running fell to 0
};

struct pool_worker {
    helper_placement placement;
    std::thread thread;
};

class thread_pool {
  public:
    explicit thread_pool(std::uint64_t process) noexcept : owner(process) {}

    // The process whose pool this is.
    const std::uint64_t owner;

    unsigned run(unsigned threads, seat_task task) noexcept;
    void stop() noexcept;
    unsigned worker_count() noexcept;

  private:
    void serve();
    void wait_for_seat(std::unique_lock<std::mutex>& held);
    void wait_for_seats_left(pool_job& job, std::unique_lock<std::mutex>& held);
    void open(pool_job& job);
    void close(pool_job& job);
    void add_workers(std::size_t wanted);
    void wake(unsigned seats);

    std::mutex lock;
    std::condition_variable work_posted;               // a seat opened, or the pool stops
    pool_job* first_open = nullptr;                    // guarded by lock, and the list behind it
    pool_job* last_open = nullptr;                     // guarded by lock
    std::vector<std::unique_ptr<pool_worker>> workers; // guarded by lock
    // Changed under lock whenever a job opens or the pool stops; polled
    // without it by workers that have no seat.
    std::atomic<std::uint64_t> jobs_opened{0};
    // Guarded by lock: the workers polling for a seat, as polling that no
    // call counts on yet and promised that one does (interchangeable: each
    // looks for a seat under the lock when its poll ends), and those asleep.
    unsigned polling = 0;
    unsigned promised = 0;
    unsigned sleeping = 0;
    bool stopping = false;     // guarded by lock
    bool library_kept = false; // guarded by lock
                               // Orders each new worker's placement: see start_placed_helper().
    std::mutex placing;
};

// Appends job to the list of jobs with open seats. lock must be held.
void thread_pool::open(pool_job& job)
{
    if (last_open == nullptr) {
        first_open = &job;
    } else {
        last_open->next_open = &job;
    }
    last_open = &job;
    jobs_opened.fetch_add(1, std::memory_order_release);
}

// Takes job off the list, where it still is, and closes its seats. lock
// must be held.
void thread_pool::close(pool_job& job)
{
    job.open_seats = 0;
    pool_job* before = nullptr;
    for (pool_job* at = first_open; at != nullptr; before = at, at = at->next_open) {
        if (at == &job) {
            (before == nullptr ? first_open : before->next_open) = job.next_open;
            if (last_open == &job) {
                last_open = before;
            }
            return;
        }
    }
}

// Starts workers until the pool holds wanted of them; fewer when the system
// cannot start one (no memory, no thread), which leaves their share of the
// work to the threads there are. lock must be held: each new worker waits
// for it before it looks for a seat.
void thread_pool::add_workers(std::size_t wanted)
{
    if (workers.size() >= wanted) {
        return;
    }
    if (!library_kept) {
        keep_library_loaded();
        library_kept = true;
    }
    try {
        workers.reserve(wanted);
        while (workers.size() < wanted) {
            auto worker = std::make_unique<pool_worker>();
            pool_worker& placed = *worker;
            // Kept off this thread's processor until it runs
            // (helper_placement.hpp).
            placed.thread = start_placed_helper(placed.placement, placing, [this] { serve(); });
            workers.push_back(std::move(worker));
        }
    } catch (const std::exception&) {
        // Fewer workers: the seats they would have taken stay open until the
        // call ends its part.
    }
}

void thread_pool::wake(unsigned seats)
{
    for (unsigned k = 0; k < seats; ++k) {
        work_posted.notify_one();
    }
}

unsigned thread_pool::run(unsigned threads, seat_task task) noexcept
{
    pool_job job(task, threads - 1);
    unsigned to_wake = 0;
    bool wake_all = false;
    std::unique_lock<std::mutex> held(lock);
    if (stopping) {
        job.open_seats = 0;
    } else {
        open(job);
        // Workers that poll come without a signal, and so do those this
        // call starts; those asleep need one.
        const unsigned counted_on = std::min(polling, job.open_seats);
        polling -= counted_on;
        promised += counted_on;
        to_wake = std::min(sleeping, job.open_seats - counted_on);
        wake_all = to_wake != 0 && to_wake == sleeping;
        add_workers(threads - 1);
    }
    held.unlock();
    if (wake_all) {
        work_posted.notify_all();
    } else {
        wake(to_wake);
    }
    task(0);
    lock_soon(held);
    close(job);
    wait_for_seats_left(job, held);
    return job.seats_taken;
}

// Returns once every worker that took a seat of job has left it: at once
// when none is running, else after polling the running count, or asleep
// until the last one signals. held holds lock on entry and on return, so
// that the worker that signalled has let the lock go, and with it job.
void thread_pool::wait_for_seats_left(pool_job& job, std::unique_lock<std::mutex>& held)
{
    if (job.running.load(std::memory_order_relaxed) == 0) {
        return;
    }
    held.unlock();
    (void)poll_for([&job] { return job.running.load(std::memory_order_acquire) == 0; });
    lock_soon(held);
    job.seats_left.wait(held, [&job] { return job.running.load(std::memory_order_relaxed) == 0; });
}

// Waits, with lock held on entry and on return, until a seat may be open or
// the pool stops: polls the count of jobs opened, then, if no seat is open
// under the lock, sleeps until a call or the stop signals.
void thread_pool::wait_for_seat(std::unique_lock<std::mutex>& held)
{
    const std::uint64_t seen = jobs_opened.load(std::memory_order_relaxed);
    ++polling;
    held.unlock();
    (void)poll_for([&] { return jobs_opened.load(std::memory_order_acquire) != seen; });
    lock_soon(held);
    if (promised > 0) {
        --promised;
    } else {
        --polling;
    }
    if (stopping || first_open != nullptr) {
        return;
    }
    ++sleeping;
    work_posted.wait(held);
    --sleeping;
}

// A worker's life: takes an open seat of the first job that has one, runs
// the task there, and again, waiting while no seat is open; ends when the
// pool stops.
void thread_pool::serve()
{
    std::unique_lock<std::mutex> held(lock);
    while (!stopping) {
        if (first_open == nullptr) {
            wait_for_seat(held);
            continue;
        }
        pool_job& job = *first_open;
        const unsigned seat = job.seats_taken++;
        if (--job.open_seats == 0) {
            first_open = job.next_open;
            if (first_open == nullptr) {
                last_open = nullptr;
            }
        }
        job.running.fetch_add(1, std::memory_order_relaxed);
        held.unlock();
        job.task(seat);
        lock_soon(held);
        if (job.running.fetch_sub(1, std::memory_order_release) == 1) {
            // Under the lock: the call may end, and job with it, as soon as
            // the lock is free.
            job.seats_left.notify_one();
        }
    }
}

void thread_pool::stop() noexcept
{
    std::vector<std::unique_ptr<pool_worker>> ending;
    {
        const std::lock_guard<std::mutex> held(lock);
        stopping = true;
        jobs_opened.fetch_add(1, std::memory_order_release); // ends the polls
        ending.swap(workers);
    }
    work_posted.notify_all();
    for (const std::unique_ptr<pool_worker>& worker : ending) {
        if (worker->thread.get_id() == std::this_thread::get_id()) {
            worker->thread.detach(); // the exit came from inside a task
        } else if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
}

unsigned thread_pool::worker_count() noexcept
{
    const std::lock_guard<std::mutex> held(lock);
    return static_cast<unsigned>(workers.size());
}

// The pool of this process. Never destroyed: a call may still run on
// another thread while the process exits, and a forked child's inherited
// pool must stay untouched.
std::atomic<thread_pool*> current_pool{nullptr};

// The pool of this process, made on first use (and anew in a forked
// child); null when there is no memory for it.
thread_pool* pool_of_this_process() noexcept
{
    const std::uint64_t process = process_identity();
    thread_pool* seen = current_pool.load(std::memory_order_acquire);
    while (seen == nullptr || seen->owner != process) {
        auto* made = new (std::nothrow) thread_pool(process);
        if (made == nullptr) {
            return nullptr;
        }
        if (current_pool.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) {
            return made; // an inherited pool, if any, is left as it is
        }
        delete made; // another thread of this process made one first: seen
    }
    return seen;
}

// Stops the pool of this process as the library unloads or the process
// exits, where the system allows (see the top of this file).
struct pool_stop_at_exit {
    pool_stop_at_exit() = default;
    pool_stop_at_exit(const pool_stop_at_exit&) = delete;
    pool_stop_at_exit& operator=(const pool_stop_at_exit&) = delete;
    ~pool_stop_at_exit()
    {
        thread_pool* pool = current_pool.load(std::memory_order_acquire);
        if (pool != nullptr && pool->owner == process_identity() && joins_threads_at_unload()) {
            pool->stop();
        }
    }
};
const pool_stop_at_exit stop_at_exit;

} // namespace

unsigned run_on_threads(unsigned threads, seat_task task) noexcept
{
    threads = std::min(threads, most_threads);
    thread_pool* pool = threads > 1 ? pool_of_this_process() : nullptr;
    if (pool == nullptr) {
        task(0);
        return 1;
    }
    return pool->run(threads, task);
}

unsigned pool_worker_count() noexcept
{
    thread_pool* pool = current_pool.load(std::memory_order_acquire);
    return pool != nullptr && pool->owner == process_identity() ? pool->worker_count() : 0;
}

} // namespace distance_matrix::detail
