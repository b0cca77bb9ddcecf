// A part's blocks pass through a ring of slots. The calling thread formats
// block b into slot b mod slot_count and hands it to the file; a helper
// hashes the blocks in order, reading each slot while the caller writes it
// and formats the next. A slot is formatted again only once its block has
// been both written and hashed. On the machine measured a part's time went
// to hashing (0.044 s of 91 MB at 2.1 GB/s), formatting (0.02 s) and the
// writes (0.025 s): with the hash beside the other two, a part of
// n = 15000 in 16 took 0.05 s where one thread took 0.085 s.
//
// Every count is changed under one mutex and waited for on one condition
// variable, notified at every change; formatting, hashing and writing happen
// outside the lock, on slots that the other thread does not change
// meanwhile (the helper only reads a slot, and only between its formatting
// and its reuse, which waits for the hash). When the helper cannot be
// started, or only one thread is allowed, the caller hashes each block
// itself after writing it.
#include "parts/part_file.hpp"

#include "pairs/pair_walk.hpp"
#include "parts/early_writeback.hpp"
#include "points/point_view.hpp"
#include "simd/simd_kernels.hpp"
#include "text/line_text.hpp"
#include "threads/helper_placement.hpp"
#include "writer/block_storage.hpp"
#include "writer/line_pipeline.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

namespace distance_matrix::detail {

namespace {

constexpr std::size_t slot_count = 3;

// The bytes written before the system is asked to begin writing them to the
// disk (early_writeback.hpp): few calls, and a sync at the end that waits
// for at most this much.
constexpr std::uint64_t writeback_stretch = std::uint64_t{8} << 20;

// The bytes a slot holds: format_pair_lines writes at most
// distance_line_max_length bytes a line and may store up to 16 bytes past
// the last.
constexpr std::size_t slot_capacity(std::size_t lines)
{
    return lines_buffer_size(lines);
}

struct slot {
    char* bytes = nullptr;
    std::size_t length = 0;
};

// The ring, its counts and the run's end, shared by the two threads.
class block_ring {
  public:
    explicit block_ring(char* storage, std::size_t capacity)
    {
        for (std::size_t k = 0; k < slot_count; ++k) {
            slots_[k].bytes = storage + k * capacity;
        }
    }

    slot& slot_of(std::size_t block) { return slots_[block % slot_count]; }

    // Caller: waits until block's slot is free (the block slot_count before
    // it hashed).
    void wait_for_free_slot(std::size_t block)
    {
        std::unique_lock<std::mutex> held(lock_);
        changed_.wait(held, [&] { return block < hashed_ + slot_count; });
    }

    // Caller: block is formatted; last when no block follows it.
    void formatted(bool last)
    {
        const std::lock_guard<std::mutex> held(lock_);
        ++formatted_;
        ended_ = last;
        changed_.notify_all();
    }

    // Caller, after a failed write: no block follows the ones formatted.
    void stop()
    {
        const std::lock_guard<std::mutex> held(lock_);
        ended_ = true;
        changed_.notify_all();
    }

    // Helper: waits for block to be formatted; false when the run ended
    // before it.
    bool wait_for_block(std::size_t block)
    {
        std::unique_lock<std::mutex> held(lock_);
        changed_.wait(held, [&] { return block < formatted_ || ended_; });
        return block < formatted_;
    }

    // Helper: block is hashed; its slot may be formatted again.
    void hashed()
    {
        const std::lock_guard<std::mutex> held(lock_);
        ++hashed_;
        changed_.notify_all();
    }

    std::mutex& lock() { return lock_; }
    helper_placement& placement() { return placement_; }

  private:
    std::array<slot, slot_count> slots_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t formatted_ = 0; // guarded by lock_
    std::size_t hashed_ = 0;    // guarded by lock_
    bool ended_ = false;        // guarded by lock_
    helper_placement placement_;
};

struct part_run {
    const matrix_part& part;
    simd_level level;
    std::size_t lines_per_block;
    std::FILE* file;
};

// The helper: hashes every block in order until the caller has formatted
// its last.
void hash_blocks(block_ring& ring, sha256_stream& digest)
{
    for (std::size_t block = 0; ring.wait_for_block(block); ++block) {
        const slot& formatted = ring.slot_of(block);
        digest.add(formatted.bytes, formatted.length);
        ring.hashed();
    }
}

std::thread start_hasher(block_ring& ring, sha256_stream& digest)
{
    try {
        return start_placed_helper(ring.placement(), ring.lock(),
                                   [&ring, &digest] { hash_blocks(ring, digest); });
    } catch (const std::exception&) {
        return {};
    }
}

bool write_bytes(std::FILE* file, const char* bytes, std::size_t length)
{
    return length == 0 || std::fwrite(bytes, 1, length, file) == length;
}

// The caller's side: the header into block 0's slot, then every block of
// lines formatted and written in turn; each block is hashed by the helper
// or, without one, here. Returns how the run ended; size counts the bytes
// handed to the file.
outcome format_and_write(const part_run& run, block_ring& ring, sha256_stream* hash_here,
                         std::uint64_t& size)
{
    pair_position position{};
    if (run.part.pair_count != 0) {
        position = pair_at(run.part.n, run.part.first_pair);
    }
    std::uint64_t lines_left = run.part.pair_count;
    std::uint64_t writeback_from = 0;
    for (std::size_t block = 0;; ++block) {
        ring.wait_for_free_slot(block);
        slot& next = ring.slot_of(block);
        next.length = 0;
        if (block == 0 && run.part.with_header) {
            next.length =
                format_header_line(static_cast<std::int32_t>(run.part.n), run.part.p, next.bytes);
        }
        const auto lines = static_cast<std::size_t>(
            lines_left < run.lines_per_block ? lines_left : run.lines_per_block);
        float not_a_number_sum = 0.0f;
        next.length += format_pair_lines(position, lines, {run.part.n, run.part.cx, run.part.cy},
                                         run.level, next.bytes + next.length, not_a_number_sum);
        lines_left -= lines;
        const bool stopped_early = std::isnan(not_a_number_sum);
        ring.formatted(stopped_early || lines_left == 0);
        if (!write_bytes(run.file, next.bytes, next.length)) {
            ring.stop();
            return outcome::cannot_write_matrix;
        }
        size += next.length;
        if (size - writeback_from >= writeback_stretch) {
            begin_writeback(run.file, writeback_from, size - writeback_from);
            writeback_from = size;
        }
        if (hash_here != nullptr) {
            hash_here->add(next.bytes, next.length);
            ring.hashed();
        }
        if (stopped_early) {
            return outcome::not_a_number;
        }
        if (lines_left == 0) {
            return outcome::ok;
        }
    }
}

} // namespace

unsigned part_threads_for(unsigned processors)
{
    return processors >= 2 ? 2 : 1;
}

outcome write_matrix_part(const char* path, const matrix_part& part, simd_level level,
                          part_summary& summary, unsigned threads, std::size_t lines_per_block)
{
    // The header shares block 0's slot with its lines.
    constexpr std::size_t header_room = header_line_max_length;
    const std::size_t capacity = slot_capacity(lines_per_block) + header_room;
    const block_storage storage = allocate_block_storage(slot_count * capacity);
    if (!storage) {
        return outcome::no_memory;
    }
    // Binary mode with explicit CR LF, as the matrix writer: the same bytes
    // on every platform. Unbuffered: the file gets whole blocks.
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return outcome::cannot_open_matrix;
    }
    if (std::setvbuf(file, nullptr, _IONBF, 0) != 0) {
        (void)std::fclose(file);
        return outcome::cannot_write_matrix;
    }
    block_ring ring(storage.get(), capacity);
    sha256_stream digest(sha256_compress_for(level));
    std::thread hasher;
    if (threads >= 2) {
        hasher = start_hasher(ring, digest);
    }
    const part_run run{part, level, lines_per_block, file};
    std::uint64_t size = 0;
    outcome written = format_and_write(run, ring, hasher.joinable() ? nullptr : &digest, size);
    if (hasher.joinable()) {
        hasher.join();
    }
    // Both threads have ended: nothing else touches the digest.
    if (std::fclose(file) != 0 && written != outcome::cannot_write_matrix) {
        written = outcome::cannot_write_matrix;
    }
    if (written == outcome::ok || written == outcome::not_a_number) {
        summary = {size, digest.finish()};
    }
    return written;
}

} // namespace distance_matrix::detail
