// Where a helper thread runs (the matrix writer's second thread, the
// neighbour searches' helpers): on another processor than the thread that
// starts it, from its first piece of work on.
//
// Some systems put a new thread on the processor of the thread that created
// it and move it only when they next balance their load. On the virtual
// machines measured that happened in most runs of a fresh process and often
// took longer than 10 ms, during which the two threads took turns on one
// processor while the other stood idle; the whole matrix takes about 15 ms
// at n = 3000. So the starting
// thread keeps the new thread off its own processor until the new thread
// has started elsewhere; the new thread then allows itself every processor
// it was allowed before, so that on a loaded machine no processor is held
// against it. On Linux this is the thread's processor mask; elsewhere, and
// with PMEDIAN_NO_THREAD_PLACEMENT (which the tests use to run this
// fallback on Linux too), the system places the thread as it likes. No
// byte written depends on where a thread runs.
#pragma once

#include <mutex>
#include <thread>
#include <utility>

#if defined(__linux__) && !defined(PMEDIAN_NO_THREAD_PLACEMENT)
#include <pthread.h>
#include <sched.h>
#if defined(CPU_SET) && defined(CPU_COUNT)
#define PMEDIAN_THREAD_PLACEMENT 1
#endif
#endif
#ifndef PMEDIAN_THREAD_PLACEMENT
#define PMEDIAN_THREAD_PLACEMENT 0
#endif

namespace distance_matrix::detail {

class helper_placement {
  public:
    // Keeps helper, just started by the calling thread, off the processor the
    // caller runs on, if the helper may run on others. Call release() from
    // the helper after this has returned (the callers order the two by a
    // lock).
    void keep_off_caller(std::thread& helper) noexcept;

    // Called by the helper: allows it every processor it was allowed before
    // keep_off_caller(), if that narrowed them.
    void release() noexcept;

    // Whether the helper's processors are narrowed: keep_off_caller() narrowed
    // them and release() has not yet widened them again.
    [[nodiscard]] bool kept_off() const noexcept { return kept_off_; }

  private:
    bool kept_off_ = false;
#if PMEDIAN_THREAD_PLACEMENT
    cpu_set_t allowed_{}; // the helper's processors before keep_off_caller()
#endif
};

// Starts a thread that runs work() kept off the calling thread's processor
// until it has started. The caller holds settled while it starts the thread
// and narrows its processors; the thread takes settled before anything else
// and only then widens them again, so the widening always follows the
// narrowing, whatever the scheduling. Callers that share settled with other
// state (the writer's lock) find it free again on return. Throws what
// std::thread throws when no thread can be started.
template <typename Work>
std::thread start_placed_helper(helper_placement& placement, std::mutex& settled, Work work)
{
    const std::lock_guard<std::mutex> starting(settled);
    std::thread helper([&placement, &settled, work = std::move(work)]() mutable {
        {
            const std::lock_guard<std::mutex> started(settled);
            placement.release();
        }
        work();
    });
    placement.keep_off_caller(helper);
    return helper;
}

} // namespace distance_matrix::detail
