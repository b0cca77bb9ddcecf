// Every non-negative single from 0 to 2^64 (the largest distance), plus
// infinity and the default not-a-number: the one-line routine of the block
// path against format_distance_text, and the batched lines of every vector
// level the processor has against the one-line routine. Prints its running
// time; exits non-zero on a mismatch.
#include "exhaustive_sweep.hpp"
#include "text/line_text.hpp"
#include "text/number_text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace distance_matrix::detail;

namespace {

constexpr std::uint32_t last_pattern = 0x5F800000u; // 2^64

// Appends the line of d from format_distance_line to lines; false when it is
// not format_distance_text's text and CR LF.
bool append_checked_line(float d, std::string& lines)
{
    char expected[distance_text_max_length + 2];
    std::size_t expected_length = format_distance_text(d, expected);
    expected[expected_length++] = '\r';
    expected[expected_length++] = '\n';
    char line[distance_line_max_length];
    const std::size_t length = format_distance_line(d, line);
    lines.append(line, length);
    return length == expected_length && std::memcmp(line, expected, length) == 0;
}

void check_chunks(pmtest::exhaustive_sweep& sweep)
{
    std::vector<float> values;
    std::string one_by_one;
    std::vector<char> batched(lines_buffer_size(pmtest::exhaustive_sweep::chunk_size));
    while (const auto chunk = sweep.next_chunk()) {
        values.clear();
        one_by_one.clear();
        for (std::uint64_t bits = chunk->first; bits < chunk->end; ++bits) {
            values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
            if (!append_checked_line(values.back(), one_by_one)) {
                sweep.report("one-line routine", bits);
            }
        }
        for (const simd_level level : sweep.levels()) {
            const std::size_t length =
                format_distance_lines(values.data(), values.size(), batched.data(), level);
            if (std::string_view(batched.data(), length) != one_by_one) {
                sweep.report(simd_level_name(level), chunk->first);
            }
        }
    }
}

} // namespace

int main()
{
    pmtest::exhaustive_sweep sweep(std::uint64_t{last_pattern} + 1);
    for (const std::uint32_t special : {0x7F800000u, 0xFFC00000u}) {
        std::string line;
        if (!append_checked_line(std::bit_cast<float>(special), line)) {
            sweep.report("one-line routine", special);
        }
    }
    return sweep.run(check_chunks);
}
