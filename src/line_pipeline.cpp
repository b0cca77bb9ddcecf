// The matrix lines in blocks, formatted by one or two threads and written in
// order by the calling thread.
//
// Blocks are runs of lines_per_block consecutive pairs in row order, numbered
// from 0; block b is formatted into slot b mod slot_count of a small ring.
// Both threads claim blocks in increasing order from one counter. The caller
// writes the blocks strictly in order, each as soon as it is ready, and in
// between formats blocks itself, claiming only blocks whose slot is free so
// that it never waits for itself. So the file receives exactly the bytes, in
// exactly the order, that one thread would write, while both cores format.
//
// A block stops before a pair whose squared distance is not a number; the
// caller writes the lines before it, stops the helper, and only then lets
// newton_sqrt end the run, so no later line is written. A failed write
// likewise stops the helper before the run ends.
#include "distance_lines.hpp"
#include "newton_sqrt.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

namespace {

// 8192 lines of 13 bytes make blocks of about 104 KiB: large enough that a
// write costs little per byte, small enough that the ring stays in cache.
constexpr std::size_t lines_per_block = 8192;
constexpr std::size_t block_capacity = lines_per_block * distance_line_max_length + 16;
constexpr std::size_t slot_count = 4;

struct matrix_job {
    std::size_t n;
    const float* cx;
    const float* cy;
    simd_level level;
    std::size_t block_count;
};

struct block_slot {
    enum : int { free, busy, ready, stopped };
    std::atomic<int> state{free};
    std::size_t block_index = 0;
    std::size_t length = 0;
    float not_a_number_sum = 0.0f; // a NaN when the block stops at such a pair
    char bytes[block_capacity];
};

// A thread's place in the matrix: the first pair of block next_block.
struct block_cursor {
    std::size_t next_block = 0;
    pair_position position;
};

// Formats block b into slot; cursor moves to the start of block b + 1.
void format_block(const matrix_job& job, block_cursor& cursor, std::size_t b, block_slot& slot)
{
    skip_pairs(cursor.position, (b - cursor.next_block) * lines_per_block, job.n);
    slot.block_index = b;
    slot.not_a_number_sum = 0.0f;
    slot.length = format_pair_lines(cursor.position, lines_per_block, job.n, job.cx, job.cy,
                                    job.level, slot.bytes, slot.not_a_number_sum);
    cursor.next_block = b + 1;
    if (std::isnan(slot.not_a_number_sum)) {
        // The position stopped inside the block; a later claim by this thread
        // is never written, so its place does not matter.
        cursor.position = pair_position{job.n, job.n + 1};
    }
}

void publish(block_slot& slot)
{
    slot.state.store(block_slot::ready, std::memory_order_release);
    slot.state.notify_all();
}

struct block_ring {
    std::unique_ptr<block_slot[]> slots = std::make_unique<block_slot[]>(slot_count);
    std::atomic<std::size_t> next_claim{0};
    std::atomic<bool> stopping{false};

    [[nodiscard]] block_slot& slot_of(std::size_t b) const { return slots[b % slot_count]; }
};

// The helper: claims every block it can and formats it once its slot is free.
void format_claimed_blocks(const matrix_job& job, block_ring& ring)
{
    block_cursor cursor;
    for (;;) {
        const std::size_t b = ring.next_claim.fetch_add(1);
        if (b >= job.block_count) {
            return;
        }
        block_slot& slot = ring.slot_of(b);
        int state = slot.state.load(std::memory_order_acquire);
        while (state != block_slot::free) {
            // The flag first: this thread's own last publication may have
            // replaced the stopped mark of the slot it now waits for.
            if (ring.stopping.load() || state == block_slot::stopped) {
                return;
            }
            slot.state.wait(state);
            state = slot.state.load(std::memory_order_acquire);
        }
        if (!slot.state.compare_exchange_strong(state, block_slot::busy)) {
            return; // stopped meanwhile
        }
        format_block(job, cursor, b, slot);
        publish(slot);
    }
}

// The caller's share: claims block next_claim if its slot is free, that is if
// it lies less than slot_count blocks ahead of the next block to write.
bool claim_and_format(const matrix_job& job, block_ring& ring, block_cursor& cursor,
                      std::size_t next_to_write)
{
    std::size_t b = ring.next_claim.load();
    while (b < job.block_count && b < next_to_write + slot_count) {
        if (ring.next_claim.compare_exchange_weak(b, b + 1)) {
            block_slot& slot = ring.slot_of(b);
            slot.state.store(block_slot::busy);
            format_block(job, cursor, b, slot);
            publish(slot);
            return true;
        }
    }
    return false;
}

} // namespace

void write_distance_lines(std::FILE* file, std::size_t n, const float* cx, const float* cy,
                          simd_level level, unsigned formatting_threads,
                          void (*fail_writing)(std::FILE*))
{
    const std::size_t pairs = n < 2 ? 0 : n * (n - 1) / 2;
    const matrix_job job{n, cx, cy, level, (pairs + lines_per_block - 1) / lines_per_block};
    block_ring ring;
    std::thread helper;
    if (formatting_threads >= 2 && job.block_count >= 2) {
        helper = std::thread(format_claimed_blocks, std::cref(job), std::ref(ring));
    }

    bool write_failed = false;
    float not_a_number_sum = 0.0f;
    block_cursor cursor;
    for (std::size_t next_to_write = 0; next_to_write < job.block_count; ++next_to_write) {
        block_slot& slot = ring.slot_of(next_to_write);
        for (;;) {
            const int state = slot.state.load(std::memory_order_acquire);
            if (state == block_slot::ready && slot.block_index == next_to_write) {
                break;
            }
            if (!claim_and_format(job, ring, cursor, next_to_write)) {
                slot.state.wait(state);
            }
        }
        write_failed =
            slot.length != 0 && std::fwrite(slot.bytes, 1, slot.length, file) != slot.length;
        not_a_number_sum = slot.not_a_number_sum;
        if (write_failed || std::isnan(not_a_number_sum)) {
            break;
        }
        slot.state.store(block_slot::free, std::memory_order_release);
        slot.state.notify_all();
    }

    if (helper.joinable()) {
        // In this order: a helper that looks again finds the flag, a claim
        // finds no block left, and a helper already waiting on a slot is
        // woken by its change.
        ring.stopping.store(true);
        ring.next_claim.store(job.block_count);
        for (std::size_t s = 0; s < slot_count; ++s) {
            ring.slots[s].state.store(block_slot::stopped);
            ring.slots[s].state.notify_all();
        }
        helper.join();
    }
    if (write_failed) {
        fail_writing(file);
    }
    if (std::isnan(not_a_number_sum)) {
        // Ends the run with the square root's own message.
        (void)newton_sqrt(not_a_number_sum);
    }
}
