// An answer worked out at its first use and kept for the process: what a
// function-local static does, without the static's guard.
//
// The guard of a static whose initialiser is running is marked as under
// way, and any other thread that needs the static waits for the mark to
// clear. A process forked at that moment inherits the mark but not the
// thread that would clear it, so the child's first thread to need the
// static waits for ever (the thread budget's first look at the processors
// reads the cgroup's files, a wide window for a fork). Here nothing waits:
// each thread that finds no answer kept works one out itself, and the first
// kept is the one every caller gets. So the work must be worth doing twice
// now and then, give the same answer each time (the processor, the
// affinity mask, the environment), and say nothing itself that must be said
// once (once_only below).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace distance_matrix::detail {

// Value: trivially copyable, of 4 bytes at most, kept in one atomic word
// beside a bit that says it is kept. Constant-initialised, so a kept_answer
// at namespace scope needs no initialiser of its own either.
template <typename Value> class kept_answer {
    static_assert(std::is_trivially_copyable_v<Value> && sizeof(Value) <= sizeof(std::uint32_t));
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

  public:
    // The kept answer, or work()'s, kept now, when there is none yet.
    template <typename Work> Value get(Work&& work)
    {
        std::uint64_t seen = word.load(std::memory_order_acquire);
        if (seen == 0) {
            const std::uint64_t found = kept_bit | packed(work());
            if (word.compare_exchange_strong(seen, found, std::memory_order_acq_rel)) {
                return unpacked(found);
            }
        }
        return unpacked(seen); // kept by this thread earlier or another now
    }

  private:
    static constexpr std::uint64_t kept_bit = std::uint64_t{1} << 32;

    static std::uint64_t packed(Value value) noexcept
    {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof value);
        return bits;
    }

    static Value unpacked(std::uint64_t kept) noexcept
    {
        const auto bits = static_cast<std::uint32_t>(kept);
        Value value{};
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    std::atomic<std::uint64_t> word{0}; // 0: nothing kept yet
};

// A thing to be done once in the process, such as a line on standard error,
// by whichever thread comes first; again no thread waits for another.
class once_only {
  public:
    // true for the first caller alone.
    bool first() noexcept { return !done.exchange(true, std::memory_order_relaxed); }

  private:
    std::atomic<bool> done{false};
};

} // namespace distance_matrix::detail
