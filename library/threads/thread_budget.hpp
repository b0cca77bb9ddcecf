// How many threads a call of the library may use: the caller's budget.
//
// By default, the processors the process may run on: its affinity mask,
// lowered to the control group's processor quota where one is set, capped by
// the environment variable DISTANCE_MATRIX_THREADS when that holds a
// positive integer. A count set for the process (dm_set_thread_count) takes
// the default's place; a count set for one thread (dm_set_local_thread_count)
// takes the process's place for the calls that thread makes. A call uses its
// budget or fewer threads: no more than its work is worth (threads_for).
#pragma once

#include <cstddef>
#include <cstdint>

namespace distance_matrix::detail {

// The most threads a call uses, whatever count is set; also the most the
// pool ever holds.
inline constexpr unsigned most_threads = 1024;

// DISTANCE_MATRIX_THREADS's text as a cap on the default: 0 (no cap) for a
// null or empty text; n for the decimal digits of a positive integer n (at
// most most_threads: a larger number caps nothing more); anything else caps
// nothing and sets recognised to false ("0", "-2", "+3", " 3", "3x").
unsigned thread_cap_of(const char* text, bool& recognised) noexcept;

// The processors the process may run on: affinity_processor_count(), or
// std::thread::hardware_concurrency() where that is unknown, lowered to
// cgroup_processor_limit(""); between 1 and most_threads. Examined once, at
// the first call of this or of anything below.
unsigned available_processors();

// available_processors() capped by DISTANCE_MATRIX_THREADS: read once, at
// the first call, which also reports a value that is not a positive integer
// in one line on standard error and then ignores it.
unsigned default_thread_count();

// The process's count: count threads at most (taken as most_threads above
// that), or the default for 0. false, and nothing changed, for a negative
// count.
bool set_process_thread_count(std::int32_t count) noexcept;

// The calling thread's count, for the calls it makes: count threads at
// most for count > 0 (most_threads above that), the process's count for 0,
// every processor the process may run on for every_processor (whatever the
// variable and the process's count say). false, and nothing changed, below
// every_processor. local_thread_count() is the value last set by the
// calling thread (0 when never).
inline constexpr std::int32_t every_processor = -1;
bool set_local_thread_count(std::int32_t count) noexcept;
std::int32_t local_thread_count() noexcept;

// The most threads a call made now by the calling thread may use: its own
// count, else the process's, else the default. At least 1.
unsigned thread_budget();

// The threads for a call's work of work units when a thread is worth its
// hand-over for every units_per_thread of them: work / units_per_thread
// rounded down, between 1 and thread_budget().
unsigned threads_for(std::size_t work, std::size_t units_per_thread);

} // namespace distance_matrix::detail
