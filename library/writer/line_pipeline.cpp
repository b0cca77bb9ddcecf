// The matrix lines in blocks, formatted by one or two threads and written in
// order. One thread needs no more than one buffer; what follows is how two
// threads share the work.
//
// Blocks are runs of lines_per_block_for(pairs) consecutive pairs in row
// order, numbered from 0, claimed in increasing order from one counter. Each
// thread formats the blocks it claims into slots of its own and writes them
// itself when their turn comes: block b once blocks 0 .. b - 1 have been
// written. So the file receives exactly the bytes, in exactly the order, that
// one thread would write, while both cores format; and a block's bytes are
// only ever touched by the core that formatted them. (When one thread wrote
// every block, the other core had to take back each line of a slot before
// formatting into it again: on the processors measured that doubled the
// cost of the text.)
//
// A thread holds at most slots_per_thread blocks. While its next block is not
// the one to write, it formats another if it has a free slot and a block is
// left, and otherwise waits for the turn to pass. Blocks are claimed and
// written in order, so the blocks claimed and not yet written are always
// [next_to_write, next_claim): the one to write is held by a thread that is
// formatting it (and then writes it) or has formatted it and writes it before
// anything else. No thread waits for a block that nobody will write. The
// second thread may join at any moment, or never (the pool's workers may be
// busy): it claims only blocks that nobody holds, so the run ends with the
// threads that came.
//
// Every change of the counters and of the run's outcome happens under one
// mutex, and a thread waits only on one condition variable, for a condition
// read under that mutex, that is notified whenever the turn passes or the
// run stops: no wake-up can be lost, whatever the scheduling
// and whatever the platform's atomic wait does. Formatting and writing happen
// outside the lock: a slot belongs to its thread, and only the thread that
// holds the block to write writes.
//
// A turn lasts about one block's write, 0.1 to 0.3 ms, and on the virtual
// machines measured putting a thread to sleep and waking it cost about as
// much. So a thread that would wait first polls, for a bounded time and
// without the lock, a count of the turns that changes with them; then it
// takes the lock and checks again, and sleeps only if nothing has changed.
// The count is a hint: every decision is made under the lock. While it
// polls, the thread offers its processor to others every 64 polls: when
// another program keeps one core busy, the system may run both threads on
// the other, and a poll that kept the core would hold up the very thread
// whose turn it waits for (beside a low-priority busy loop, the run at
// n = 3000 took 1.25 times as long without the offer).
//
// The second thread is a worker of the library's pool (thread_pool.hpp),
// when one is free; else the caller formats and writes every block itself.
// A worker starts kept off its creator's processor (helper_placement.hpp):
// on the virtual machines measured a new thread otherwise shared its
// creator's processor for the first milliseconds in most runs, and at
// n = 3000 the program took 1.43 times as long as with the two apart on AVX2,
// 1.15 times on the baseline.
//
// A block stops before a pair whose squared distance is not a number; its
// thread writes the lines before it and stops the run, so no later line is
// written. A failed write stops the run the same way.
#include "writer/line_pipeline.hpp"

#include "base/compiler_extensions.hpp"
#include "pairs/pair_walk.hpp"
#include "text/line_text.hpp"
#include "threads/thread_pool.hpp"
#include "writer/block_storage.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

namespace distance_matrix::detail {

namespace {

constexpr unsigned writer_threads = 2;
constexpr std::size_t slots_per_thread = 2;
constexpr std::size_t slot_count = writer_threads * slots_per_thread;

// The bytes a slot must hold for a block of lines.
constexpr std::size_t block_capacity(std::size_t lines)
{
    return lines_buffer_size(lines);
}

constexpr std::size_t block_memory_of(std::size_t lines_per_block)
{
    return slot_count * block_capacity(lines_per_block);
}

struct matrix_job {
    std::FILE* file;
    point_view points;
    simd_level level;
    std::size_t lines_per_block;
    std::size_t block_count;
};

struct block_slot {
    bool ready = false; // formatted and not yet written
    std::size_t block_index = 0;
    std::size_t length = 0;
    float not_a_number_sum = 0.0f; // a NaN when the block stops at such a pair
    char* bytes = nullptr;         // block_capacity(lines_per_block) bytes
};

// Hands a formatted block to the file: cannot_write_matrix when the write
// fails, else not_a_number when the block stopped before such a pair, else ok.
outcome write_block(std::FILE* file, const char* bytes, std::size_t length, float not_a_number_sum)
{
    if (length != 0 && std::fwrite(bytes, 1, length, file) != length) {
        return outcome::cannot_write_matrix;
    }
    return std::isnan(not_a_number_sum) ? outcome::not_a_number : outcome::ok;
}

// A thread's place in the matrix: the first pair of block next_block.
struct block_cursor {
    std::size_t next_block = 0;
    pair_position position;
};

// Formats block b into slot; cursor moves to the start of block b + 1.
void format_block(const matrix_job& job, block_cursor& cursor, std::size_t b, block_slot& slot)
{
    skip_pairs(cursor.position, (b - cursor.next_block) * job.lines_per_block, job.points.count);
    slot.block_index = b;
    slot.not_a_number_sum = 0.0f;
    slot.length = format_pair_lines(cursor.position, job.lines_per_block, job.points, job.level,
                                    slot.bytes, slot.not_a_number_sum);
    cursor.next_block = b + 1;
    if (std::isnan(slot.not_a_number_sum)) {
        // The position stopped inside the block; a later claim by this thread
        // is never written, so its place does not matter.
        cursor.position = pair_position{job.points.count, job.points.count + 1};
    }
}

// One thread's share: its slots and its place in the matrix, touched by that
// thread alone.
struct formatter {
    std::array<block_slot, slots_per_thread> slots;
    block_cursor cursor;

    [[nodiscard]] block_slot* ready_slot_of(std::size_t b)
    {
        const auto found = std::ranges::find_if(
            slots, [b](const block_slot& slot) { return slot.ready && slot.block_index == b; });
        return found == slots.end() ? nullptr : &*found;
    }

    [[nodiscard]] block_slot* free_slot()
    {
        const auto found =
            std::ranges::find_if(slots, [](const block_slot& slot) { return !slot.ready; });
        return found == slots.end() ? nullptr : &*found;
    }
};

struct block_turns {
    std::array<formatter, writer_threads> formatters;
    // The slots' bytes, one allocation left uninitialised (in huge pages
    // where the system has them: block_storage.hpp).
    block_storage storage;
    std::mutex lock;
    std::condition_variable turn_passed; // next_to_write moved, or the run stopped
    std::size_t next_claim = 0;          // guarded by lock
    std::size_t next_to_write = 0;       // guarded by lock
    outcome ended = outcome::ok;         // guarded by lock: why the run stopped, if it did
    // Changed under lock whenever next_to_write or ended is; read without
    // the lock by a thread that polls before it sleeps.
    std::atomic<std::size_t> turns_passed{0};

    // Gives every slot its bytes; false when there is no memory for them.
    bool allocate(std::size_t lines_per_block)
    {
        const std::size_t capacity = block_capacity(lines_per_block);
        storage = allocate_block_storage(block_memory_of(lines_per_block));
        if (!storage) {
            return false;
        }
        std::size_t k = 0;
        for (formatter& share : formatters) {
            for (block_slot& slot : share.slots) {
                slot.bytes = storage.get() + k++ * capacity;
            }
        }
        return true;
    }

    // Formats the next block into slot with the lock released, then marks
    // it ready. lock must be held.
    void format_next(const matrix_job& job, formatter& me, block_slot& slot,
                     std::unique_lock<std::mutex>& held)
    {
        const std::size_t b = next_claim++;
        held.unlock();
        format_block(job, me.cursor, b, slot);
        held.lock();
        slot.ready = true;
    }

    // Writes the block whose turn it is with the lock released, then passes
    // the turn on, or stops the run where the block failed or ended it. lock
    // must be held.
    void write_in_turn(const matrix_job& job, block_slot& slot, std::unique_lock<std::mutex>& held)
    {
        held.unlock();
        const outcome written =
            write_block(job.file, slot.bytes, slot.length, slot.not_a_number_sum);
        held.lock();
        slot.ready = false;
        if (written == outcome::ok) {
            ++next_to_write;
        } else {
            ended = written;
        }
        turns_passed.fetch_add(1, std::memory_order_release);
        turn_passed.notify_all();
    }

    // Waits until the turn passes or the run stops (or wakes for nothing:
    // the caller checks again). lock must be held.
    void wait_for_turn(std::unique_lock<std::mutex>& held)
    {
        const std::size_t seen = turns_passed.load(std::memory_order_relaxed);
        held.unlock();
        poll_while_unchanged(seen);
        held.lock();
        if (turns_passed.load(std::memory_order_relaxed) == seen) {
            turn_passed.wait(held);
        }
    }

    // Whether a write failed or a block ended the run. lock must be held.
    [[nodiscard]] bool stopped() const { return ended != outcome::ok; }

  private:
    // Polls turns_passed while it equals seen, for at most poll_limit,
    // offering the processor to other threads between rounds of polls.
    void poll_while_unchanged(std::size_t seen) const
    {
        constexpr auto poll_limit = std::chrono::microseconds(200);
        constexpr int polls_per_clock_reading = 64;
        const auto give_up = std::chrono::steady_clock::now() + poll_limit;
        for (;;) {
            for (int k = 0; k < polls_per_clock_reading; ++k) {
                if (turns_passed.load(std::memory_order_acquire) != seen) {
                    return;
                }
                processor_pause_hint();
            }
            std::this_thread::yield();
            if (std::chrono::steady_clock::now() >= give_up) {
                return;
            }
        }
    }
};

// A thread's part of the run, the caller's and the helper's alike: writes
// its block whose turn it is, else formats a new block into a free slot,
// else waits for the turn to pass; until every block is written or the run
// stops.
void take_part(const matrix_job& job, block_turns& turns, formatter& me)
{
    std::unique_lock<std::mutex> held(turns.lock);
    while (!turns.stopped() && turns.next_to_write < job.block_count) {
        if (block_slot* turn = me.ready_slot_of(turns.next_to_write)) {
            turns.write_in_turn(job, *turn, held);
        } else if (block_slot* free = me.free_slot();
                   free != nullptr && turns.next_claim < job.block_count) {
            turns.format_next(job, me, *free, held);
        } else {
            turns.wait_for_turn(held);
        }
    }
}

// One thread, one buffer: each block is formatted and written in turn, into
// the same memory, so no page is touched for the first time after the first
// block.
outcome write_lines_alone(std::FILE* file, const point_view& points, simd_level level,
                          std::size_t pairs, std::size_t lines_per_block)
{
    const block_storage bytes = allocate_block_storage(block_capacity(lines_per_block));
    if (!bytes) {
        return outcome::no_memory;
    }
    pair_position position;
    for (std::size_t done = 0; done < pairs; done += lines_per_block) {
        float not_a_number_sum = 0.0f;
        const std::size_t length = format_pair_lines(position, lines_per_block, points, level,
                                                     bytes.get(), not_a_number_sum);
        if (const outcome written = write_block(file, bytes.get(), length, not_a_number_sum);
            written != outcome::ok) {
            return written;
        }
    }
    return outcome::ok;
}

} // namespace

// Block sizes balance two costs measured on the machines this was tuned on.
// Every block costs a write call, about 8.5 us beyond its bytes (the file
// system's bookkeeping per call), and with two threads a hand-over of the
// turn as well. Every line of a block costs its formatting time, 2 to 5 ns
// by level, twice over at the ends of the run: the first write waits for a
// whole block of text, and the last block is written while nothing else is
// left to do. So the pairs lines cost about pairs / L * c_block +
// 2 L * c_line, least at L = sqrt(pairs * c_block / (2 c_line)): about
// sqrt(4096 pairs) for c_block of 16 to 40 us. (Fresh memory is no longer a
// cost that grows with L page by page: the slots lie in huge pages where the
// system has them, block_storage.hpp.) Rounded down to a multiple of 1024
// within [4096, 65536]: 45056 lines for n = 1000, 65536 from n = 1449 on.
// Against the earlier sqrt(64 pairs) for two threads and sqrt(256 pairs) for
// one, the program's time over cp's for the same bytes fell from 1.25 to 1.12
// at n = 2000 and from 0.91 to 0.75 at n = 3000 on AVX2, from 1.07 to 1.00
// at n = 1000 on the baseline.
std::size_t lines_per_block_for(std::size_t pairs)
{
    constexpr double factor = 4096.0;
    constexpr std::size_t fewest = 4096;
    constexpr std::size_t most = 65536;
    constexpr std::size_t step = 1024;
    const auto balanced = static_cast<std::size_t>(std::sqrt(factor * static_cast<double>(pairs)));
    return std::clamp(balanced / step * step, fewest, most);
}

unsigned formatting_threads_for(std::size_t pairs, unsigned budget)
{
    return pairs > single_thread_pairs_max && budget >= 2 ? 2 : 1;
}

std::size_t block_memory_for(std::size_t pairs, unsigned formatting_threads)
{
    const std::size_t lines = lines_per_block_for(pairs);
    return formatting_threads >= 2 ? block_memory_of(lines) : block_capacity(lines);
}

outcome write_distance_lines(std::FILE* file, const point_view& points, simd_level level,
                             unsigned formatting_threads, std::size_t lines_per_block)
{
    const auto pairs = static_cast<std::size_t>(pairs_of(points.count));
    if (pairs == 0) {
        return outcome::ok;
    }
    if (lines_per_block == 0) {
        lines_per_block = lines_per_block_for(pairs);
    }
    if (formatting_threads < 2) {
        return write_lines_alone(file, points, level, pairs, lines_per_block);
    }
    const matrix_job job{file, points, level, lines_per_block,
                         (pairs + lines_per_block - 1) / lines_per_block};
    block_turns turns;
    if (!turns.allocate(lines_per_block)) {
        return outcome::no_memory;
    }
    if (job.block_count < 2) {
        take_part(job, turns, turns.formatters[0]);
        return turns.ended;
    }
    // The caller takes seat 0 and the first formatter; a worker that joins,
    // seat 1 and the second.
    run_on_threads(writer_threads,
                   [&](unsigned seat) { take_part(job, turns, turns.formatters[seat]); });
    // Every seat has returned: nothing else touches the turns.
    return turns.ended;
}

} // namespace distance_matrix::detail
