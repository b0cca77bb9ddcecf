// The matrix lines in blocks, formatted by one or two threads and written in
// order by the calling thread.
//
// Blocks are runs of lines_per_block consecutive pairs in row order, numbered
// from 0. With two threads the caller formats the even blocks and a helper the
// odd ones, into two slots it fills alternately; the caller writes every block
// in order, its own as soon as it is formatted and the helper's when the slot
// is full. So the file receives exactly the bytes, in exactly the order, that
// one thread would write. A block stops before a pair whose squared distance
// is not a number; the caller writes the lines before it, stops the helper,
// and only then lets newton_sqrt end the run, so no later line is written. A
// failed write likewise stops the helper before the run ends.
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
// write costs little per byte, small enough that the buffers stay in cache.
constexpr std::size_t lines_per_block = 8192;
constexpr std::size_t block_capacity = lines_per_block * distance_line_max_length + 16;

struct matrix_job {
    std::size_t n;
    const float* cx;
    const float* cy;
    simd_level level;
};

// What formatting one block gave.
struct formatted_block {
    std::size_t length = 0;
    bool stopped_at_not_a_number = false;
    float not_a_number_sum = 0.0f;
};

formatted_block format_block(const matrix_job& job, pair_position& position, char* out)
{
    formatted_block block;
    block.not_a_number_sum = std::numeric_limits<float>::infinity();
    block.length = format_pair_lines(position, lines_per_block, job.n, job.cx, job.cy, job.level,
                                     out, block.not_a_number_sum);
    block.stopped_at_not_a_number = std::isnan(block.not_a_number_sum);
    return block;
}

bool write_block(std::FILE* file, const char* bytes, std::size_t length)
{
    return length == 0 || std::fwrite(bytes, 1, length, file) == length;
}

// A block buffer handed from the helper to the caller.
struct block_slot {
    enum : int { empty, full, stopped };
    std::atomic<int> state{empty};
    formatted_block block;
    char bytes[block_capacity];
};

// The helper: odd blocks 1, 3, 5, ... into slots 0, 1, 0, 1, ...
void format_odd_blocks(const matrix_job& job, std::size_t block_count, block_slot* slots)
{
    pair_position position;
    skip_pairs(position, lines_per_block, job.n);
    for (std::size_t b = 1; b < block_count; b += 2) {
        block_slot& slot = slots[(b / 2) % 2];
        slot.state.wait(block_slot::full);
        if (slot.state.load() == block_slot::stopped) {
            return;
        }
        slot.block = format_block(job, position, slot.bytes);
        slot.state.store(block_slot::full);
        slot.state.notify_one();
        if (slot.block.stopped_at_not_a_number) {
            return;
        }
        skip_pairs(position, lines_per_block, job.n);
    }
}

} // namespace

void write_distance_lines(std::FILE* file, std::size_t n, const float* cx, const float* cy,
                          simd_level level, unsigned formatting_threads,
                          void (*fail_writing)(std::FILE*))
{
    const matrix_job job{n, cx, cy, level};
    const std::size_t pairs = n < 2 ? 0 : n * (n - 1) / 2;
    const std::size_t block_count = (pairs + lines_per_block - 1) / lines_per_block;
    const bool two_threads = formatting_threads >= 2 && block_count >= 2;

    // Heap buffers: touched only as far as lines are written into them.
    const auto own_block = std::make_unique<char[]>(block_capacity);
    std::unique_ptr<block_slot[]> slots;
    std::thread helper;
    if (two_threads) {
        slots = std::make_unique<block_slot[]>(2);
        helper = std::thread(format_odd_blocks, std::cref(job), block_count, slots.get());
    }

    bool write_failed = false;
    bool stopped_at_not_a_number = false;
    float not_a_number_sum = 0.0f;
    pair_position position;
    for (std::size_t b = 0; b < block_count; ++b) {
        formatted_block block;
        const char* bytes = nullptr;
        block_slot* slot = nullptr;
        if (!two_threads || b % 2 == 0) {
            block = format_block(job, position, own_block.get());
            bytes = own_block.get();
            // The helper formats the next block; this thread's next one follows it.
            skip_pairs(position, two_threads ? lines_per_block : 0, n);
        } else {
            slot = &slots[(b / 2) % 2];
            slot->state.wait(block_slot::empty);
            block = slot->block;
            bytes = slot->bytes;
        }
        write_failed = !write_block(file, bytes, block.length);
        if (slot != nullptr) {
            slot->state.store(block_slot::empty);
            slot->state.notify_one();
        }
        if (write_failed || block.stopped_at_not_a_number) {
            stopped_at_not_a_number = block.stopped_at_not_a_number;
            not_a_number_sum = block.not_a_number_sum;
            break;
        }
    }

    if (helper.joinable()) {
        for (std::size_t s = 0; s < 2; ++s) {
            slots[s].state.store(block_slot::stopped);
            slots[s].state.notify_one();
        }
        helper.join();
    }
    if (write_failed) {
        fail_writing(file);
    }
    if (stopped_at_not_a_number) {
        // Ends the run with the square root's own message.
        (void)newton_sqrt(not_a_number_sum);
    }
}
