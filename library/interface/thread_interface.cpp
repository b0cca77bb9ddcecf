// The calls that set and tell the thread budget, in C++ and in C: thin
// layers over thread_budget.hpp.
#include <distance_matrix/distance_matrix.h>
#include <distance_matrix/distance_matrix.hpp>

#include "threads/thread_budget.hpp"

namespace distance_matrix {

// Sets and reads the process-wide and the local thread count through the functions of the thread
// budget, turning a refused count into bad_argument. The C calls go through the C++ ones, so both
// languages share the same state and the same rules. The value for every processor is defined in
// three places, which must agree.
static_assert(every_processor == detail::every_processor && DM_EVERY_PROCESSOR == every_processor);

status set_thread_count(std::int32_t count) noexcept
{
    return detail::set_process_thread_count(count) ? status::ok : status::bad_argument;
}

std::int32_t thread_count() noexcept
{
    return static_cast<std::int32_t>(detail::thread_budget());
}

status set_local_thread_count(std::int32_t count) noexcept
{
    return detail::set_local_thread_count(count) ? status::ok : status::bad_argument;
}

std::int32_t local_thread_count() noexcept
{
    return detail::local_thread_count();
}

} // namespace distance_matrix

extern "C" {

dm_status dm_set_thread_count(int32_t count)
{
    // The cast relies on the C statuses having the C++ ones' numbers.
    return static_cast<dm_status>(distance_matrix::set_thread_count(count));
}

int32_t dm_thread_count(void)
{
    return distance_matrix::thread_count();
}

dm_status dm_set_local_thread_count(int32_t count)
{
    return static_cast<dm_status>(distance_matrix::set_local_thread_count(count));
}

int32_t dm_local_thread_count(void)
{
    return distance_matrix::local_thread_count();
}

} // extern "C"
