// The check of a matrix file runs the writer's scheme backwards. The
// expected lines are formatted in the writer's blocks by the writer's code;
// where the writer formats with two threads, so does the check, each thread
// taking every other block. Each thread compares the blocks it formatted
// itself, in turn: block b once blocks 0 .. b - 1 have been compared, since
// the file is read front to back. It reads the file's next bytes into a
// buffer of its own and compares them there, so a block's bytes, expected
// and found, are only ever touched by the core that formatted them (when
// one thread compared the blocks another had formatted, the formatting
// core had to take back each line of its slot before formatting into it
// again, and the check took 1.2 to 1.35 times the program's time on
// usa13509, against 0.82 now: bench/matrix_files_bench.cpp).
//
// What passes from turn to turn lies under the turn: the result, and the
// bytes the last thread read beyond what it compared (none while blocks
// match, as a thread then reads exactly the bytes of its block). Turns pass
// under one mutex, as the writer's do; a thread that waits polls first, for
// a bounded time, since a turn lasts about one block's comparison.
#include "files/matrix_file_check.hpp"

#include "base/compiler_extensions.hpp"
#include "pairs/pair_walk.hpp"
#include "points/point_view.hpp"
#include "simd/simd_level.hpp"
#include "text/line_text.hpp"
#include "threads/helper_placement.hpp"
#include "threads/thread_budget.hpp"
#include "writer/block_storage.hpp"
#include "writer/line_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace distance_matrix::detail {

namespace {

// A block of expected lines: the lines of lines_per_block consecutive pairs
// (fewer at the end), and whether it stops before a pair whose squared
// distance is not a number, as the writer does.
struct expected_block {
    std::size_t length = 0;
    std::uint64_t lines = 0;
    bool stopped = false;
    pair_position stop_pair;
    char* bytes = nullptr; // block_capacity(lines_per_block) bytes
};

constexpr std::size_t block_capacity(std::size_t lines_per_block)
{
    return lines_buffer_size(lines_per_block);
}

// Formats the blocks one thread takes, in increasing order, with the
// writer's code (format_pair_lines), from its own place in the matrix.
class block_formatter {
  public:
    block_formatter(std::size_t n_of, const float* x, const float* y, std::size_t lines)
        : n(n_of), points{n_of, x, y}, lines_per_block(lines), pairs(pairs_of(n_of)),
          level(best_simd_level())
    {
    }

    void format(std::size_t b, expected_block& out)
    {
        skip_pairs(position, (b - next_block) * lines_per_block, n);
        const std::uint64_t first = std::uint64_t{b} * lines_per_block;
        float not_a_number_sum = 0.0F;
        out.length = format_pair_lines(position, lines_per_block, points, level, out.bytes,
                                       not_a_number_sum);
        out.stopped = std::isnan(not_a_number_sum);
        out.stop_pair = position;
        out.lines = out.stopped ? pair_number(position) - first
                                : std::min<std::uint64_t>(lines_per_block, pairs - first);
        next_block = b + 1;
        if (out.stopped) {
            // Nothing after this block is compared.
            position = pair_position{n, n + 1};
        }
    }

  private:
    [[nodiscard]] std::uint64_t pair_number(pair_position at) const
    {
        return row_start(n, at.i) + (at.j - at.i - 1);
    }

    std::size_t n;
    point_view points;
    std::size_t lines_per_block;
    std::uint64_t pairs;
    simd_level level;
    std::size_t next_block = 0;
    pair_position position;
};

// The input as the thread holding the turn sees it: the bytes read by an
// earlier turn and not yet compared (the carry), then the rest of the input.
struct found_stream {
    found_stream(byte_input& input_of, char* carry_bytes) : input(input_of), carry(carry_bytes) {}

    byte_input& input;
    char* carry;
    std::size_t carry_size = 0;
    bool ended = false; // the input has no byte left to read
};

// A thread's own buffer for the found bytes: during its turn, the window
// on the stream. take_turn() starts it with the carry, end_turn() leaves
// what it did not compare as the carry.
class turn_window {
  public:
    turn_window(found_stream& stream_of, char* buffer_of, std::size_t capacity_of)
        : stream(stream_of), buffer(buffer_of), capacity(capacity_of)
    {
    }

    void take_turn()
    {
        std::memcpy(buffer, stream.carry, stream.carry_size);
        begin = 0;
        end = stream.carry_size;
        stream.carry_size = 0;
    }

    void end_turn()
    {
        std::memcpy(stream.carry, buffer + begin, available());
        stream.carry_size = available();
        begin = 0;
        end = 0;
    }

    // At least want bytes available (want <= capacity) unless the input
    // ends first; reads ask for at least 64 KiB where there is room, as for
    // lines taken one at a time.
    std::size_t fill(std::size_t want) { return fill_reading(want, std::size_t{64} << 10); }

    // The same, reading no byte beyond want: a block that matches then
    // leaves nothing to carry.
    std::size_t fill_exactly(std::size_t want) { return fill_reading(want, 0); }

    [[nodiscard]] const char* data() const { return buffer + begin; }
    [[nodiscard]] std::size_t available() const { return end - begin; }
    void consume(std::size_t count) { begin += count; }

  private:
    std::size_t fill_reading(std::size_t want, std::size_t min_read)
    {
        while (available() < want && !stream.ended) {
            if (capacity - begin < want) {
                std::memmove(buffer, buffer + begin, available());
                end -= begin;
                begin = 0;
            }
            const std::size_t missing = want - available();
            const std::size_t asked = std::min(capacity - end, std::max(missing, min_read));
            const std::size_t got = stream.input.read(buffer + end, asked);
            if (got == 0) {
                stream.ended = true;
            }
            end += got;
        }
        return available();
    }

    found_stream& stream;
    char* buffer;
    std::size_t capacity;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// How a line of the input ends.
enum class line_end { cr_lf, lf_alone, none };

// A line of the input: its text (the bytes before the line end), of which
// the first line_text_kept are kept, and how it ends.
struct found_line {
    std::array<char, line_text_kept> kept{};
    std::uint64_t length = 0;
    line_end end = line_end::none;

    [[nodiscard]] bool has_text(std::string_view expected) const
    {
        return length == expected.size() &&
               std::memcmp(kept.data(), expected.data(), expected.size()) == 0;
    }
};

// Reads the next line of the window into line, however long it is (only its
// first bytes are kept); false when no byte is left.
bool read_found_line(turn_window& window, found_line& line)
{
    if (window.fill(1) == 0) {
        return false;
    }
    // Bytes of the line so far, and its last byte, to tell CR LF from LF.
    std::uint64_t taken = 0;
    char last = '\0';
    for (;;) {
        const std::size_t available = window.fill(1);
        if (available == 0) {
            line.end = line_end::none;
            break;
        }
        const char* bytes = window.data();
        const void* lf = std::memchr(bytes, '\n', available);
        const std::size_t piece =
            lf == nullptr ? available
                          : static_cast<std::size_t>(static_cast<const char*>(lf) - bytes);
        if (taken < line_text_kept) {
            const auto room = static_cast<std::size_t>(line_text_kept - taken);
            std::memcpy(line.kept.data() + taken, bytes, std::min(room, piece));
        }
        if (piece != 0) {
            last = bytes[piece - 1];
        }
        taken += piece;
        if (lf != nullptr) {
            window.consume(piece + 1);
            line.end = last == '\r' && taken != 0 ? line_end::cr_lf : line_end::lf_alone;
            break;
        }
        window.consume(piece);
    }
    line.length = line.end == line_end::cr_lf ? taken - 1 : taken;
    return true;
}

// The comparison as it grows, touched only by the thread holding the turn.
class matrix_checker {
  public:
    matrix_checker(std::int32_t n_of, matrix_comparison& result_of) : n(n_of), result(result_of) {}

    // The header line, line 1.
    void check_header(turn_window& window, std::int32_t p)
    {
        char header[header_line_max_length];
        const std::size_t length = format_header_line(n, p, header) - 2;
        check_line(window, std::string_view(header, length));
    }

    // The lines of one block: passed over whole when the input's next bytes
    // are the same, else one by one.
    void check_block(turn_window& window, const expected_block& block)
    {
        if (block.stopped) {
            result.not_a_number_i = static_cast<std::int32_t>(block.stop_pair.i);
            result.not_a_number_j = static_cast<std::int32_t>(block.stop_pair.j);
        }
        std::string_view expected(block.bytes, block.length);
        if (lines_ended) {
            result.expected_lines += block.lines;
            result.missing_lines += block.lines;
            return;
        }
        if (window.fill_exactly(expected.size()) >= expected.size() &&
            std::memcmp(window.data(), expected.data(), expected.size()) == 0) {
            window.consume(expected.size());
            result.expected_lines += block.lines;
            return;
        }
        while (!expected.empty()) {
            const std::size_t end = expected.find('\n');
            check_line(window, expected.substr(0, end - 1));
            expected.remove_prefix(end + 1);
        }
    }

    // The bytes after the last expected line.
    void count_extra_bytes(turn_window& window)
    {
        if (lines_ended) {
            return;
        }
        while (window.fill(1) != 0) {
            result.extra_bytes += window.available();
            window.consume(window.available());
        }
    }

  private:
    // The next expected line against the input's next line, if it has one.
    void check_line(turn_window& window, std::string_view expected)
    {
        const std::uint64_t line = ++result.expected_lines;
        found_line found;
        if (lines_ended || !read_found_line(window, found)) {
            lines_ended = true;
            ++result.missing_lines;
            return;
        }
        note_line_end(found.end, line);
        if (!found.has_text(expected)) {
            note_difference(line, expected, found);
        }
    }

    void note_line_end(line_end end, std::uint64_t line)
    {
        if (end == line_end::lf_alone) {
            if (result.lf_line_ends++ == 0) {
                result.first_lf_line = line;
            }
        } else if (end == line_end::none) {
            result.unterminated_line = line;
        }
    }

    void note_difference(std::uint64_t line, std::string_view expected, const found_line& found)
    {
        ++result.difference_count;
        if (result.reported == result.differences.size()) {
            return;
        }
        differing_line& entry = result.differences[result.reported++];
        entry.line = line;
        if (line >= 2) {
            const pair_position pair = pair_at(static_cast<std::uint64_t>(n), line - 2);
            entry.i = static_cast<std::int32_t>(pair.i);
            entry.j = static_cast<std::int32_t>(pair.j);
        }
        entry.expected_length = expected.size();
        std::memcpy(entry.expected.data(), expected.data(), expected.size());
        entry.found_length = found.length;
        entry.found = found.kept;
    }

    std::int32_t n;
    matrix_comparison& result;
    bool lines_ended = false; // the input has no byte left for the next line
};

// Whose turn it is to compare: block next_block's, until the run stops.
class block_turns {
  public:
    // Waits for block b's turn; false when the run stopped first.
    bool wait_for(std::size_t b)
    {
        poll_while_before(b);
        std::unique_lock<std::mutex> held(lock);
        passed.wait(held, [&] { return stopped || next_block == b; });
        return !stopped;
    }

    // Passes the turn on from the block just compared, or stops the run.
    void pass(bool stop)
    {
        {
            const std::lock_guard<std::mutex> held(lock);
            ++next_block;
            stopped = stopped || stop;
            turns_passed.fetch_add(1, std::memory_order_release);
        }
        passed.notify_all();
    }

    std::mutex lock;
    helper_placement placement;

  private:
    // A turn lasts about one block's comparison, 0.1 to 0.3 ms, about what
    // a sleep and a wake-up cost: so a thread waits polling at first, for at
    // most 200 us, offering its processor to others between rounds of polls
    // (as the writer's threads do). The count is a hint; the decision is made
    // under the lock.
    void poll_while_before(std::size_t b) const
    {
        constexpr auto poll_limit = std::chrono::microseconds(200);
        constexpr int polls_per_clock_reading = 64;
        const auto give_up = std::chrono::steady_clock::now() + poll_limit;
        for (;;) {
            for (int k = 0; k < polls_per_clock_reading; ++k) {
                if (turns_passed.load(std::memory_order_acquire) >= b) {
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

    std::condition_variable passed;
    std::size_t next_block = 0; // guarded by lock
    bool stopped = false;       // guarded by lock
    std::atomic<std::size_t> turns_passed{0};
};

// One thread's part: its formatter, its block and its found bytes.
struct thread_part {
    block_formatter formatter;
    expected_block block;
    turn_window window;
};

// Formats the blocks first, first + step, ... and compares each in its turn.
void take_part(thread_part& me, matrix_checker& checker, block_turns& turns,
               std::size_t block_count, std::size_t first, std::size_t step)
{
    for (std::size_t b = first; b < block_count; b += step) {
        me.formatter.format(b, me.block);
        if (!turns.wait_for(b)) {
            return;
        }
        me.window.take_turn();
        checker.check_block(me.window, me.block);
        me.window.end_turn();
        turns.pass(me.block.stopped);
        if (me.block.stopped) {
            return;
        }
    }
}

// The helper, kept off the caller's processor until it runs, as the
// writer's is; none when the system cannot start one.
std::thread start_helper(thread_part& part, matrix_checker& checker, block_turns& turns,
                         std::size_t block_count)
{
    try {
        return start_placed_helper(turns.placement, turns.lock,
                                   [&part, &checker, &turns, block_count] {
                                       take_part(part, checker, turns, block_count, 1, 2);
                                   });
    } catch (const std::exception&) {
        return {};
    }
}

// A thread's buffer for found bytes: a block of the longest lines and a
// read's worth beyond it.
std::size_t window_capacity(std::size_t lines_per_block)
{
    return block_capacity(lines_per_block) + (std::size_t{64} << 10);
}

} // namespace

check_outcome compare_matrix_file(byte_input& input, std::int32_t n, std::int32_t p,
                                  const float* cx, const float* cy, matrix_comparison& result)
{
    result = matrix_comparison{};
    const auto points = static_cast<std::size_t>(n);
    const auto pairs = static_cast<std::size_t>(pairs_of(points));
    const std::size_t lines_per_block = lines_per_block_for(pairs);
    const std::size_t block_count = (pairs + lines_per_block - 1) / lines_per_block;
    const bool two_threads =
        block_count >= 2 && formatting_threads_for(pairs, thread_budget()) >= 2;

    // Each thread's block and window, and the carry between turns.
    const std::size_t block_bytes = block_capacity(lines_per_block);
    const std::size_t window_bytes = window_capacity(lines_per_block);
    const std::size_t share = block_bytes + window_bytes;
    const block_storage storage =
        allocate_block_storage((two_threads ? 2 : 1) * share + window_bytes);
    if (!storage) {
        return check_outcome::no_memory;
    }
    char* const carry = storage.get() + (two_threads ? 2 : 1) * share;
    found_stream stream(input, carry);
    const block_formatter formatter(points, cx, cy, lines_per_block);
    std::array<thread_part, 2> parts = {
        thread_part{formatter, {}, turn_window(stream, storage.get() + block_bytes, window_bytes)},
        thread_part{
            formatter, {}, turn_window(stream, storage.get() + share + block_bytes, window_bytes)}};
    parts[0].block.bytes = storage.get();
    parts[1].block.bytes = storage.get() + share;

    matrix_checker checker(n, result);
    parts[0].window.take_turn();
    checker.check_header(parts[0].window, p);
    parts[0].window.end_turn();

    block_turns turns;
    std::thread helper;
    if (two_threads) {
        helper = start_helper(parts[1], checker, turns, block_count);
    }
    const std::size_t step = helper.joinable() ? 2 : 1;
    take_part(parts[0], checker, turns, block_count, 0, step);
    if (helper.joinable()) {
        helper.join();
    }
    // Both threads have ended: nothing else touches the stream or result.
    parts[0].window.take_turn();
    checker.count_extra_bytes(parts[0].window);
    return input.read_failed() ? check_outcome::cannot_read : check_outcome::checked;
}

} // namespace distance_matrix::detail
