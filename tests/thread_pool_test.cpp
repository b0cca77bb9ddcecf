// The pool's hand-overs: every piece of a call's work done once, whatever
// seats turn up; workers started once and kept; a call that finds every
// worker busy ends on its own thread; calls from many threads at once and
// from inside a task, beside a busy thread on every core, all end (a lost
// wake-up hangs the test, which its time limit turns into a failure). And a
// child forked after the pool started gets a pool of its own.
#include "busy_load.hpp"
#include "threads/thread_budget.hpp"
#include "threads/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#if defined(__unix__) && !defined(__SANITIZE_THREAD__)
#include <sys/wait.h>
#include <unistd.h>
#define PMEDIAN_TEST_FORK 1
#else
#define PMEDIAN_TEST_FORK 0
#endif

using namespace distance_matrix::detail;

namespace {

// Runs share_pieces over items and checks that each item was done once and
// that the seats were numbered from 0 without a gap.
void expect_each_item_once(unsigned threads, std::size_t items, std::size_t piece)
{
    std::vector<std::atomic<int>> done(items);
    std::vector<std::atomic<int>> seats_seen(threads);
    const unsigned taken =
        share_pieces(threads, items, piece, [&](unsigned seat, std::size_t begin, std::size_t end) {
            seats_seen[seat].store(1);
            for (std::size_t k = begin; k < end; ++k) {
                done[k].fetch_add(1);
            }
        });
    ASSERT_GE(taken, 1u);
    ASSERT_LE(taken, threads);
    for (std::size_t k = 0; k < items; ++k) {
        ASSERT_EQ(done[k].load(), 1) << "item " << k << " of " << items << ", " << threads;
    }
    for (unsigned seat = taken; seat < threads; ++seat) {
        EXPECT_EQ(seats_seen[seat].load(), 0) << "seat " << seat << " of " << taken;
    }
}

TEST(ThreadPool, EveryPieceOnceWhateverTheSeats)
{
    const struct {
        unsigned threads;
        std::size_t items;
        std::size_t piece;
    } cases[] = {
        {1, 1000, 7},                    // the caller alone
        {2, 0, 1},                       // nothing to do
        {4, 1, 1},                       // fewer pieces than seats
        {4, 1000, 7},                    // a short last piece
        {16, 100000, 64}, {33, 5000, 1}, // more seats than processors
        {3, 10, 0},                      // piece 0 taken as 1
    };
    for (const auto& c : cases) {
        expect_each_item_once(c.threads, c.items, c.piece);
    }
}

// The workers a call starts stay for the calls after it: later calls wake
// the same threads and start none.
TEST(ThreadPool, WorkersAreStartedOnceAndKept)
{
    constexpr unsigned threads = 4;
    (void)run_on_threads(threads, [](unsigned) {});
    const unsigned workers = pool_worker_count();
    ASSERT_GE(workers, threads - 1);
    std::mutex guard;
    std::set<std::thread::id> seen;
    for (int call = 0; call < 200; ++call) {
        std::atomic<int> left{threads};
        (void)run_on_threads(threads, [&](unsigned seat) {
            if (seat != 0) {
                const std::lock_guard<std::mutex> held(guard);
                seen.insert(std::this_thread::get_id());
            }
            // Each seat waits a little for the others, so that most calls
            // get several.
            left.fetch_sub(1);
            for (int spin = 0; spin < 20000 && left.load() > 0; ++spin) {
                std::this_thread::yield();
            }
        });
    }
    EXPECT_EQ(pool_worker_count(), workers);
    EXPECT_LE(seen.size(), workers);
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

// A call never waits for a worker to come: with every worker held by
// another call's task, a call runs its task on its own thread and ends.
TEST(ThreadPool, CallWithEveryWorkerBusyEndsOnItsOwnThread)
{
    constexpr unsigned threads = 3;
    (void)run_on_threads(threads, [](unsigned) {});
    const unsigned workers = pool_worker_count();
    std::mutex guard;
    std::condition_variable changed;
    unsigned holding = 0;
    bool release = false;
    // Every seat of this call, the caller's too, waits until released, so
    // that every worker is woken for it and stays in it.
    std::thread holder([&] {
        (void)run_on_threads(workers + 1, [&](unsigned) {
            std::unique_lock<std::mutex> held(guard);
            ++holding;
            changed.notify_all();
            changed.wait(held, [&] { return release; });
        });
    });
    bool all_held = false;
    {
        std::unique_lock<std::mutex> held(guard);
        all_held = changed.wait_for(held, std::chrono::seconds(20),
                                    [&] { return holding == workers + 1; });
    }
    std::atomic<unsigned> seats{0};
    unsigned taken = 0;
    if (all_held) {
        taken = run_on_threads(threads, [&](unsigned) { seats.fetch_add(1); });
    }
    {
        const std::lock_guard<std::mutex> held(guard);
        release = true;
    }
    changed.notify_all();
    holder.join();
    ASSERT_TRUE(all_held) << holding << " of " << workers + 1
                          << " seats taken: a worker was not woken";
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(seats.load(), 1u);
}

// Many callers at once, each with its own count and items, some calling
// again from inside their tasks, beside a busy thread on every core.
TEST(ThreadPool, ManyCallersBesideBusyCoresAllEnd)
{
    const pmtest::busy_load load;
    constexpr int callers = 6;
    constexpr int calls = 150;
    std::vector<std::thread> running;
    running.reserve(callers);
    std::atomic<int> wrong{0};
    for (int caller = 0; caller < callers; ++caller) {
        running.emplace_back([&, caller] {
            std::mt19937 engine(static_cast<std::uint32_t>(caller) + 1);
            for (int call = 0; call < calls; ++call) {
                const auto threads = static_cast<unsigned>(engine() % 9 + 1);
                const std::size_t items = engine() % 3000;
                std::atomic<std::uint64_t> sum{0};
                std::atomic<std::uint64_t> inner{0};
                share_pieces(threads, items, 16, [&](unsigned, std::size_t begin, std::size_t end) {
                    for (std::size_t k = begin; k < end; ++k) {
                        sum.fetch_add(k + 1);
                    }
                    if (begin == 0) {
                        share_pieces(3, 100, 10, [&](unsigned, std::size_t b, std::size_t e) {
                            inner.fetch_add(e - b);
                        });
                    }
                });
                const std::uint64_t expected = items * (items + 1) / 2;
                if (sum.load() != expected || inner.load() != (items > 0 ? 100u : 0u)) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : running) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

#if PMEDIAN_TEST_FORK
// Runs body in a child forked now; true when it ends within the limit with
// status 0. A child that hangs is killed.
template <typename Body> bool child_succeeds(Body&& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30); // a hang ends the child by SIGALRM
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool call_sums_right()
{
    std::atomic<std::uint64_t> sum{0};
    share_pieces(4, 10000, 8, [&](unsigned, std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            sum.fetch_add(k);
        }
    });
    return sum.load() == std::uint64_t{10000} * 9999 / 2;
}

// The child has the pool's memory but none of its threads: its calls must
// neither hang nor lose work, also when another thread of the parent was
// inside a call as it forked (its pool's lock perhaps held).
TEST(ThreadPoolFork, ChildForkedAfterThePoolStartedGetsAPoolOfItsOwn)
{
#if defined(PMEDIAN_TEST_UNDER_EMULATOR)
    GTEST_SKIP() << "qemu-user fails its own assertions when a child forked from a threaded "
                    "process starts a thread";
#endif
    ASSERT_TRUE(call_sums_right());
    ASSERT_GT(pool_worker_count(), 0u);
    EXPECT_TRUE(child_succeeds([] { return call_sums_right() && pool_worker_count() > 0; }));
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) {
            (void)call_sums_right();
        }
    });
    for (int child = 0; child < 20; ++child) {
        EXPECT_TRUE(child_succeeds([] { return call_sums_right() && call_sums_right(); }))
            << "child " << child;
    }
    stop.store(true);
    busy.join();
}
#endif

} // namespace
