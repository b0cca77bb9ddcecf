#include "threads/thread_platform.hpp"

#include <atomic>
#include <bit>
#include <cerrno>

// Each system's calls, chosen here alone.
#if defined(_WIN32)
#define PMEDIAN_WINDOWS_THREADS 1
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#define PMEDIAN_WINDOWS_THREADS 0
#endif

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <unistd.h>
#define PMEDIAN_POSIX_PROCESS 1
#else
#define PMEDIAN_POSIX_PROCESS 0
#endif

#if defined(__linux__) && !defined(PMEDIAN_NO_CPU_AFFINITY)
#include <sched.h>
#if defined(CPU_ALLOC) && defined(CPU_COUNT_S)
#define PMEDIAN_LINUX_AFFINITY 1
#endif
#endif
#ifndef PMEDIAN_LINUX_AFFINITY
#define PMEDIAN_LINUX_AFFINITY 0
#endif

namespace distance_matrix::detail {

namespace {

#if PMEDIAN_LINUX_AFFINITY
// The kernel refuses a set smaller than its own processor count (EINVAL),
// so the set grows until it holds them: 1024 processors first, the size of
// a plain cpu_set_t, then twice as many, up to 2^16.
unsigned linux_affinity_count() noexcept
{
    for (std::size_t processors = 1024; processors <= (std::size_t{1} << 16); processors *= 2) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (set == nullptr) {
            return 0;
        }
        const std::size_t size = CPU_ALLOC_SIZE(processors);
        const int got = ::sched_getaffinity(0, size, set);
        const int error = errno;
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) {
            return count > 0 ? static_cast<unsigned>(count) : 0u;
        }
        if (error != EINVAL) {
            return 0;
        }
    }
    return 0;
}
#endif

#if PMEDIAN_WINDOWS_THREADS && !defined(PMEDIAN_NO_CPU_AFFINITY)
unsigned windows_affinity_count() noexcept
{
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) == 0) {
        return 0;
    }
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
}
#endif

#if PMEDIAN_POSIX_PROCESS
// The forks between the process that loaded the library and this one, each
// counted in the child as fork() returns there. A process id alone tells a
// child from its living parent; once an ancestor has ended, the system may
// give its id again, to a descendant that still holds that ancestor's
// state, untouched. With the count beside it that descendant's identity
// differs still. (A child made by a call that runs no fork handlers still
// has a process id of its own.)
std::atomic<std::uint32_t> forks_counted{0};

void count_fork_in_child() noexcept
{
    forks_counted.fetch_add(1, std::memory_order_relaxed);
}

// Registered as the library is loaded, before any state of a process
// exists; the C library drops the handler when the library unloads.
struct fork_counting {
    fork_counting() noexcept { (void)::pthread_atfork(nullptr, nullptr, count_fork_in_child); }
};
const fork_counting counting_forks;
#endif

} // namespace

unsigned affinity_processor_count() noexcept
{
#if PMEDIAN_LINUX_AFFINITY
    return linux_affinity_count();
#elif PMEDIAN_WINDOWS_THREADS && !defined(PMEDIAN_NO_CPU_AFFINITY)
    return windows_affinity_count();
#else
    return 0;
#endif
}

std::uint64_t process_identity() noexcept
{
#if PMEDIAN_POSIX_PROCESS
    return std::uint64_t{forks_counted.load(std::memory_order_relaxed)} << 32 |
           static_cast<std::uint32_t>(::getpid());
#elif PMEDIAN_WINDOWS_THREADS
    return ::GetCurrentProcessId();
#else
    return 0; // no fork: one process all along
#endif
}

bool joins_threads_at_unload() noexcept
{
    return PMEDIAN_WINDOWS_THREADS == 0;
}

void keep_library_loaded() noexcept
{
#if PMEDIAN_WINDOWS_THREADS
    // Any address inside this module names it; the pin holds it until the
    // process ends (in a program linked statically it pins the program,
    // which changes nothing).
    static const char inside_this_module = 0;
    HMODULE module = nullptr;
    (void)::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_PIN,
                               reinterpret_cast<LPCWSTR>(&inside_this_module), &module);
#endif
}

} // namespace distance_matrix::detail
