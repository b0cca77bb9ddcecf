#include "threads/thread_budget.hpp"

#include "base/kept_answer.hpp"
#include "threads/cgroup_cpu_limit.hpp"
#include "threads/thread_platform.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

namespace distance_matrix::detail {

namespace {

// 0: the default.
std::atomic<std::int32_t> process_count{0};

// 0: the process's count. A plain value, constant-initialised: no guard,
// nothing to destroy when a thread ends.
thread_local std::int32_t local_count = 0;

unsigned bounded(std::int64_t count)
{
    return static_cast<unsigned>(std::clamp<std::int64_t>(count, 1, most_threads));
}

// A mask of one processor leaves nothing for a quota to lower, so the
// cgroup's files (some 60 to 100 us of reading) are left unread.
unsigned examine_processors()
{
    unsigned processors = affinity_processor_count();
    if (processors == 0) {
        processors = std::thread::hardware_concurrency();
    }
    if (processors == 1) {
        return 1;
    }
    if (const unsigned quota = cgroup_processor_limit(""); quota != 0) {
        processors = processors == 0 ? quota : std::min(processors, quota);
    }
    return bounded(processors);
}

// One line, written at once, so that other output cannot split it.
void report_ignored_variable(const char* text) noexcept
{
    try {
        std::string message = "distance_matrix: DISTANCE_MATRIX_THREADS=";
        message += text;
        message += " is not a positive integer and is ignored\n";
        (void)std::fputs(message.c_str(), stderr);
    } catch (const std::exception&) {
        (void)std::fputs("distance_matrix: DISTANCE_MATRIX_THREADS is not a positive integer "
                         "and is ignored\n",
                         stderr);
    }
}

// Kept for the process (kept_answer.hpp: a static's guard would hang a
// child forked while another thread looked). A child forked before an
// answer is kept looks again: the same mask, quota and variable.
kept_answer<unsigned> kept_processors;
kept_answer<unsigned> kept_cap;
once_only cap_report;

// DISTANCE_MATRIX_THREADS's cap (0: none), read once (reported once, by the
// first thread to find it no positive integer).
unsigned variable_cap()
{
    return kept_cap.get([] {
        const char* text = std::getenv("DISTANCE_MATRIX_THREADS");
        bool recognised = true;
        const unsigned value = thread_cap_of(text, recognised);
        if (!recognised && cap_report.first()) {
            report_ignored_variable(text);
        }
        return value;
    });
}

} // namespace

unsigned thread_cap_of(const char* text, bool& recognised) noexcept
{
    recognised = true;
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    std::uint64_t value = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            recognised = false;
            return 0;
        }
        // Saturates at the pool's limit, so that no digit string overflows.
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(*digit - '0'),
                                        most_threads);
    }
    recognised = value > 0;
    return static_cast<unsigned>(value);
}

unsigned available_processors()
{
    return kept_processors.get(examine_processors);
}

unsigned default_thread_count()
{
    // A cap of 1 needs no look at the processors.
    const unsigned cap = variable_cap();
    return cap == 1 ? 1
                    : (cap == 0 ? available_processors() : std::min(available_processors(), cap));
}

bool set_process_thread_count(std::int32_t count) noexcept
{
    if (count < 0) {
        return false;
    }
    process_count.store(count, std::memory_order_relaxed);
    return true;
}

bool set_local_thread_count(std::int32_t count) noexcept
{
    if (count < every_processor) {
        return false;
    }
    local_count = count;
    return true;
}

std::int32_t local_thread_count() noexcept
{
    return local_count;
}

unsigned thread_budget()
{
    if (local_count == every_processor) {
        return available_processors();
    }
    if (local_count > 0) {
        return bounded(local_count);
    }
    if (const std::int32_t process = process_count.load(std::memory_order_relaxed); process > 0) {
        return bounded(process);
    }
    return default_thread_count();
}

unsigned threads_for(std::size_t work, std::size_t units_per_thread)
{
    const std::size_t worth = work / std::max<std::size_t>(units_per_thread, 1);
    return static_cast<unsigned>(std::clamp<std::size_t>(worth, 1, thread_budget()));
}

} // namespace distance_matrix::detail
