#include "threads/helper_placement.hpp"

#include <cstddef>

namespace distance_matrix::detail {

void helper_placement::keep_off_caller(std::thread& helper) noexcept
{
#if PMEDIAN_THREAD_PLACEMENT
    // A processor number the set cannot hold, or a machine with more
    // processors than it holds, leaves the placement to the system.
    const int caller_processor = ::sched_getcpu();
    if (caller_processor < 0 || caller_processor >= CPU_SETSIZE) {
        return;
    }
    const pthread_t handle = helper.native_handle();
    if (::pthread_getaffinity_np(handle, sizeof allowed_, &allowed_) != 0) {
        return;
    }
    cpu_set_t others = allowed_;
    CPU_CLR(static_cast<std::size_t>(caller_processor), &others);
    if (CPU_COUNT(&others) == 0) {
        return;
    }
    kept_off_ = ::pthread_setaffinity_np(handle, sizeof others, &others) == 0;
#else
    (void)helper;
#endif
}

void helper_placement::release() noexcept
{
#if PMEDIAN_THREAD_PLACEMENT
    if (kept_off_) {
        // A refusal leaves the helper on the other processors: still correct.
        (void)::pthread_setaffinity_np(::pthread_self(), sizeof allowed_, &allowed_);
        kept_off_ = false;
    }
#endif
}

} // namespace distance_matrix::detail
