// The little the thread budget and the thread pool ask of the system: the
// processors this process may run on, who the process is, and whether its
// threads may be waited for while the library goes away. Each answer has a
// fallback where the system has no such call; PMEDIAN_NO_CPU_AFFINITY gives
// the affinity's fallback on every system, for its tests.
#pragma once

#include <cstdint>

namespace distance_matrix::detail {

// The processors in the process's affinity mask: sched_getaffinity on Linux,
// the process affinity mask on Windows (the processors of its group). 0
// where the system has no such mask or refuses to tell: the caller then
// falls back on std::thread::hardware_concurrency().
unsigned affinity_processor_count() noexcept;

// A number that no process forked from this one shares with it, nor any
// forked from those (the process id, and on POSIX systems the forks that
// led to this process); the same for every call within one process.
std::uint64_t process_identity() noexcept;

// Whether the pool's threads can be ended and waited for by a static
// destructor, as the library unloads or the process exits. POSIX systems
// run those destructors while the other threads still live and hold no
// lock a thread's end needs. Windows runs a DLL's in its detach, under the
// loader lock that every ending thread must take (a wait there would never
// end), and at the process's end only after every other thread is gone;
// there the pool keeps its threads and the DLL stays loaded instead
// (keep_library_loaded).
bool joins_threads_at_unload() noexcept;

// Keeps the code of this library in memory until the process ends, where
// joins_threads_at_unload() is false (Windows: the DLL is pinned, so that a
// FreeLibrary cannot unmap the code its pool's threads run); elsewhere
// nothing. Called before the pool's first thread starts.
void keep_library_loaded() noexcept;

} // namespace distance_matrix::detail
