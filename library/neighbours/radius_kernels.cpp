// The radius search's kernels compiled once per vector level: each body of
// radius_kernel.hpp inlined into a function with the level's target
// attribute, so that the compiler vectorises the same loop for every
// instruction set; the same IEEE operations in the same order on each.
#include "neighbours/radius_kernels.hpp"

#include "neighbours/radius_kernel.hpp"
#include "simd/simd_targets.hpp"

#include <algorithm>
#include <array>

namespace distance_matrix::detail {

namespace {

static_assert(radius_body::block_points == radius_block_points);

// The kernels of one level in namespace set, compiled with the target
// attribute target (empty for the baseline), and their table. An attribute
// cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define PMEDIAN_RADIUS_KERNEL_SET(set, target)                                                     \
    namespace set {                                                                                \
    target void screen(float qx, float qy, const float* xs, const float* ys, float limit,          \
                       float* sums, std::uint64_t* inside, std::size_t blocks)                     \
    {                                                                                              \
        radius_body::screen_blocks(qx, qy, xs, ys, limit, sums, inside, blocks);                   \
    }                                                                                              \
    target void ranks(const std::int64_t* keys, std::uint32_t* ranks, std::size_t count)           \
    {                                                                                              \
        radius_body::key_ranks(keys, ranks, count);                                                \
    }                                                                                              \
    constexpr radius_kernels table{screen, ranks};                                                 \
    }
// NOLINTEND(bugprone-macro-parentheses)

PMEDIAN_RADIUS_KERNEL_SET(baseline, )

#if PMEDIAN_X86_64_DISPATCH
#define PMEDIAN_X86_64_RADIUS_SET(name, features)                                                  \
    PMEDIAN_RADIUS_KERNEL_SET(name, PMEDIAN_TARGET_FEATURES(features))
PMEDIAN_FOR_EACH_X86_64_LEVEL(PMEDIAN_X86_64_RADIUS_SET)
#endif

constexpr std::size_t index_of(simd_level level)
{
    return static_cast<std::size_t>(level);
}

// Every level's table, at the index of its enumerator.
using radius_tables = std::array<radius_kernels, every_simd_level.size()>;
constexpr radius_tables radius_kernels_by_level = [] {
    radius_tables tables{};
    tables[index_of(simd_level::baseline)] = baseline::table;
#if PMEDIAN_X86_64_DISPATCH
#define PMEDIAN_X86_64_RADIUS_TABLE(name, features)                                                \
    tables[index_of(simd_level::name)] = name::table;
    PMEDIAN_FOR_EACH_X86_64_LEVEL(PMEDIAN_X86_64_RADIUS_TABLE)
#endif
    return tables;
}();

constexpr bool complete(const radius_kernels& kernels)
{
    return kernels.screen != nullptr && kernels.ranks != nullptr;
}
static_assert(std::ranges::all_of(radius_kernels_by_level, complete), "a table for every level");

} // namespace

const radius_kernels& radius_kernels_for(simd_level level)
{
    return radius_kernels_by_level[index_of(level)];
}

} // namespace distance_matrix::detail
