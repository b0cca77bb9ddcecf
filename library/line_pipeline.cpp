// The matrix lines in blocks, formatted by one or two threads and written in
// order by the calling thread. One thread needs no more than one buffer; what
// follows is the ring that two threads share.
//
// Blocks are runs of lines_per_block_for(pairs, 2) consecutive pairs in row
// order, numbered from 0; block b is formatted into slot b mod slot_count of
// a small ring.
// Blocks are claimed in increasing order from one counter, and only when
// their slot is free, that is when the block slot_count places earlier has
// been written. The caller writes the blocks strictly in order, each as soon
// as it is ready, and in between formats blocks itself. So the file receives
// exactly the bytes, in exactly the order, that one thread would write, while
// both cores format.
//
// Every change of a slot's state, of the claim counter and of the stop flag
// happens under one mutex, and every wait is on one condition variable for a
// condition read under that mutex: no wake-up can be lost, whatever the
// scheduling and whatever the platform's atomic wait does. A thread waits at
// most once per block of thousands of lines, so the lock costs nothing
// measurable.
// Formatting and writing happen outside the lock: a slot in state busy
// belongs to the thread that claimed it, a slot in state ready to the caller.
//
// A block stops before a pair whose squared distance is not a number; the
// caller writes the lines before it, stops the helper, and only then reports
// the pair, so no later line is written. A failed write likewise stops the
// helper before it is reported.
#include "line_pipeline.hpp"

#include "block_storage.hpp"
#include "line_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace distance_matrix::detail {

namespace {

constexpr std::size_t slot_count = 4;

// The bytes a slot must hold for a block of lines.
constexpr std::size_t block_capacity(std::size_t lines)
{
    return lines * distance_line_max_length + 16;
}

constexpr std::size_t block_memory_of(std::size_t lines_per_block)
{
    return slot_count * block_capacity(lines_per_block);
}

struct matrix_job {
    std::size_t n;
    const float* cx;
    const float* cy;
    simd_level level;
    std::size_t lines_per_block;
    std::size_t block_count;
};

enum class slot_state { free, busy, ready };

struct block_slot {
    slot_state state = slot_state::free; // guarded by block_ring::lock
    std::size_t block_index = 0;
    std::size_t length = 0;
    float not_a_number_sum = 0.0f; // a NaN when the block stops at such a pair
    char* bytes = nullptr;         // block_capacity(lines_per_block) bytes
};

// A thread's place in the matrix: the first pair of block next_block.
struct block_cursor {
    std::size_t next_block = 0;
    pair_position position;
};

// Formats block b into slot; cursor moves to the start of block b + 1.
void format_block(const matrix_job& job, block_cursor& cursor, std::size_t b, block_slot& slot)
{
    skip_pairs(cursor.position, (b - cursor.next_block) * job.lines_per_block, job.n);
    slot.block_index = b;
    slot.not_a_number_sum = 0.0f;
    slot.length = format_pair_lines(cursor.position, job.lines_per_block, job.n, job.cx, job.cy,
                                    job.level, slot.bytes, slot.not_a_number_sum);
    cursor.next_block = b + 1;
    if (std::isnan(slot.not_a_number_sum)) {
        // The position stopped inside the block; a later claim by this thread
        // is never written, so its place does not matter.
        cursor.position = pair_position{job.n, job.n + 1};
    }
}

struct block_ring {
    std::array<block_slot, slot_count> slots;
    // The slots' bytes, one allocation left uninitialised (in huge pages
    // where the system has them: block_storage.hpp).
    block_storage storage;
    std::mutex lock;
    std::condition_variable changed; // any slot's state, or stopping
    std::size_t next_claim = 0;      // guarded by lock
    bool stopping = false;           // guarded by lock

    // Gives every slot its bytes; false when there is no memory for them.
    bool allocate(std::size_t lines_per_block)
    {
        const std::size_t capacity = block_capacity(lines_per_block);
        storage = allocate_block_storage(block_memory_of(lines_per_block));
        if (!storage) {
            return false;
        }
        for (std::size_t k = 0; k < slot_count; ++k) {
            slots[k].bytes = storage.get() + k * capacity;
        }
        return true;
    }

    [[nodiscard]] block_slot& slot_of(std::size_t b) { return slots[b % slot_count]; }

    // Claims block next_claim if there is one and its slot is free; returns
    // its slot, now busy, or nullptr. lock must be held.
    block_slot* try_claim(std::size_t block_count, std::size_t& claimed)
    {
        if (stopping || next_claim >= block_count) {
            return nullptr;
        }
        block_slot& slot = slot_of(next_claim);
        if (slot.state != slot_state::free) {
            return nullptr;
        }
        slot.state = slot_state::busy;
        claimed = next_claim++;
        return &slot;
    }

    // Formats the claimed block with the lock released, then publishes it.
    void format_claimed(const matrix_job& job, block_cursor& cursor, std::size_t b,
                        block_slot& slot, std::unique_lock<std::mutex>& held)
    {
        held.unlock();
        format_block(job, cursor, b, slot);
        held.lock();
        slot.state = slot_state::ready;
        changed.notify_all();
    }
};

// The helper: formats every block it can claim, waiting while the next
// block's slot is still to be written, until the blocks run out or it is
// told to stop.
void format_claimed_blocks(const matrix_job& job, block_ring& ring)
{
    block_cursor cursor;
    std::unique_lock<std::mutex> held(ring.lock);
    for (;;) {
        if (ring.stopping || ring.next_claim >= job.block_count) {
            return;
        }
        std::size_t b = 0;
        if (block_slot* slot = ring.try_claim(job.block_count, b)) {
            ring.format_claimed(job, cursor, b, *slot, held);
        } else {
            ring.changed.wait(held);
        }
    }
}

// The helper thread, or none when the system cannot start one (no thread or
// no memory for it): the caller then formats every block itself.
std::thread start_helper(const matrix_job& job, block_ring& ring)
{
    try {
        return std::thread(format_claimed_blocks, std::cref(job), std::ref(ring));
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

std::size_t format_pair_lines(pair_position& position, std::size_t count, std::size_t n,
                              const float* cx, const float* cy, simd_level level, char* out,
                              float& not_a_number_sum)
{
    float sums[pairs_per_batch];
    float roots[pairs_per_batch];
    std::size_t length = 0;
    walk_pair_runs(position, count, n, pairs_per_batch,
                   [&](std::size_t i, std::size_t j, std::size_t run) {
                       const std::size_t complete =
                           distance_batch(cx[i], cy[i], cx + j, cy + j, run, level, sums, roots);
                       length += format_distance_lines(roots, complete, out + length, level);
                       if (complete < run) {
                           not_a_number_sum = sums[complete];
                       }
                       return complete;
                   });
    return length;
}

namespace {

// Block sizes balance two costs measured on the machines this was tuned on:
// a write call costs about 8.5 us beyond its bytes (the file system's
// bookkeeping per call), and the first touch of each fresh 4 KiB page about
// 10 us. With lines of 13 bytes and B buffers of L lines each, the pairs
// lines cost about pairs / L * 8.5 us in calls and B * 13 L / 4096 * 10 us
// in pages, least at L = sqrt(268 pairs / B): about sqrt(64 pairs) for the
// ring's four slots, sqrt(256 pairs) for one buffer. Rounded down to a
// multiple of 1024 within [4096, 65536].
std::size_t balanced_block_lines(std::size_t pairs, double factor)
{
    constexpr std::size_t fewest = 4096;
    constexpr std::size_t most = 65536;
    constexpr std::size_t step = 1024;
    const auto balanced = static_cast<std::size_t>(std::sqrt(factor * static_cast<double>(pairs)));
    return std::clamp(balanced / step * step, fewest, most);
}

// One thread, one buffer: each block is formatted and written in turn, into
// the same memory, so no page is touched for the first time after the first
// block.
outcome write_lines_alone(std::FILE* file, std::size_t n, const float* cx, const float* cy,
                          simd_level level, std::size_t pairs)
{
    const std::size_t lines_per_block = lines_per_block_for(pairs, 1);
    const block_storage bytes = allocate_block_storage(block_capacity(lines_per_block));
    if (!bytes) {
        return outcome::no_memory;
    }
    pair_position position;
    for (std::size_t done = 0; done < pairs; done += lines_per_block) {
        float not_a_number_sum = 0.0f;
        const std::size_t length = format_pair_lines(position, lines_per_block, n, cx, cy, level,
                                                     bytes.get(), not_a_number_sum);
        if (length != 0 && std::fwrite(bytes.get(), 1, length, file) != length) {
            return outcome::cannot_write_matrix;
        }
        if (std::isnan(not_a_number_sum)) {
            return outcome::not_a_number;
        }
    }
    return outcome::ok;
}

} // namespace

std::size_t lines_per_block_for(std::size_t pairs, unsigned formatting_threads)
{
    // Two threads share a ring of slot_count slots (5120 lines for n = 1000,
    // 56320 for n = 10000); one thread reuses one buffer (11264 for
    // n = 1000).
    static_assert(slot_count == 4);
    return balanced_block_lines(pairs, formatting_threads >= 2 ? 64.0 : 256.0);
}

unsigned formatting_threads_for(std::size_t pairs, unsigned processors)
{
    return pairs > single_thread_pairs_max && processors >= 2 ? 2 : 1;
}

std::size_t block_memory_for(std::size_t pairs, unsigned formatting_threads)
{
    const std::size_t lines = lines_per_block_for(pairs, formatting_threads);
    return formatting_threads >= 2 ? block_memory_of(lines) : block_capacity(lines);
}

outcome write_distance_lines(std::FILE* file, std::size_t n, const float* cx, const float* cy,
                             simd_level level, unsigned formatting_threads)
{
    const auto pairs = static_cast<std::size_t>(pairs_of(n));
    if (pairs == 0) {
        return outcome::ok;
    }
    if (formatting_threads < 2) {
        return write_lines_alone(file, n, cx, cy, level, pairs);
    }
    const std::size_t lines_per_block = lines_per_block_for(pairs, formatting_threads);
    const matrix_job job{
        n, cx, cy, level, lines_per_block, (pairs + lines_per_block - 1) / lines_per_block};
    block_ring ring;
    if (!ring.allocate(lines_per_block)) {
        return outcome::no_memory;
    }
    std::thread helper;
    if (job.block_count >= 2) {
        helper = start_helper(job, ring);
    }

    bool write_failed = false;
    float not_a_number_sum = 0.0f;
    block_cursor cursor;
    std::unique_lock<std::mutex> held(ring.lock);
    for (std::size_t next_to_write = 0; next_to_write < job.block_count; ++next_to_write) {
        block_slot& slot = ring.slot_of(next_to_write);
        // Formats blocks itself while the one to write is not ready.
        while (slot.state != slot_state::ready || slot.block_index != next_to_write) {
            std::size_t b = 0;
            if (block_slot* claimed = ring.try_claim(job.block_count, b)) {
                ring.format_claimed(job, cursor, b, *claimed, held);
            } else {
                ring.changed.wait(held);
            }
        }
        held.unlock();
        write_failed =
            slot.length != 0 && std::fwrite(slot.bytes, 1, slot.length, file) != slot.length;
        not_a_number_sum = slot.not_a_number_sum;
        held.lock();
        if (write_failed || std::isnan(not_a_number_sum)) {
            break;
        }
        slot.state = slot_state::free;
        ring.changed.notify_all();
    }
    // A helper busy with a block finishes it and then finds the flag.
    ring.stopping = true;
    ring.changed.notify_all();
    held.unlock();
    if (helper.joinable()) {
        helper.join();
    }
    if (write_failed) {
        return outcome::cannot_write_matrix;
    }
    return std::isnan(not_a_number_sum) ? outcome::not_a_number : outcome::ok;
}

} // namespace distance_matrix::detail
