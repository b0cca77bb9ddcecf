// The one place that compiles the vector kernels per level and chooses among
// them. Each kernel body (in the *_kernel.hpp headers) is inlined into one
// function per level, compiled with that level's target attribute, so the
// compiler vectorises the same loop once for every instruction set; the
// functions of a level form its table. Other architectures than x86-64 have
// the baseline alone and compile no x86 code.
#include "simd/simd_kernels.hpp"

#include "neighbours/candidate_rank_avx512.hpp"
#include "neighbours/leaf_pack_avx512.hpp"
#include "neighbours/neighbour_kernel.hpp"
#include "pairs/squared_distance_kernel.hpp"
#include "parts/sha256_extensions_kernel.hpp"
#include "simd/simd_targets.hpp"
#include "square_root/lockstep_iteration_kernel.hpp"
#include "square_root/reciprocal_root_estimates.hpp"
#include "square_root/root_candidate_kernel.hpp"
#include "text/short_line_avx2_group_kernel.hpp"
#include "text/short_line_avx512_group_kernel.hpp"
#include "text/short_line_group_kernel.hpp"
#include "text/short_line_kernel.hpp"
#include "text/short_line_sse2_group_kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace distance_matrix::detail {

namespace {

// The kernels of one level in namespace set, compiled with the target
// attribute target (empty for the baseline), and their table; root_kernel
// is the square-root kernel's body for the level, pack_kernel the leaf's
// packing of candidates, rank_kernel, place_kernel and kth_kernel the ranks
// of a short run, the run placed by them and its k-th key. An attribute
// cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define PMEDIAN_KERNEL_SET(set, target, root_kernel, pack_kernel, rank_kernel, place_kernel,       \
                           kth_kernel)                                                             \
    namespace set {                                                                                \
    target void squared_distances(float xi, float yi, const float* xs, const float* ys,            \
                                  float* sums, std::size_t count)                                  \
    {                                                                                              \
        kernel_body::squared_distances_of_run(xi, yi, xs, ys, sums, count);                        \
    }                                                                                              \
    target std::size_t root_candidates(const float* sums, float* roots, std::size_t count)         \
    {                                                                                              \
        return root_kernel(sums, roots, count);                                                    \
    }                                                                                              \
    target void full_roots(const float* sums, float* roots, std::size_t count)                     \
    {                                                                                              \
        kernel_body::full_iterations_in_lockstep(sums, roots, count);                              \
    }                                                                                              \
    target void short_line_words(const float* distances, std::uint64_t* heads,                     \
                                 std::uint64_t* tails, std::uint8_t* fits, std::size_t count)      \
    {                                                                                              \
        kernel_body::short_lines_of_run(distances, heads, tails, fits, count);                     \
    }                                                                                              \
    target void box_bounds(double qx, double qy, const float* min_x, const float* max_x,           \
                           const float* min_y, const float* max_y, float* bounds,                  \
                           std::size_t count)                                                      \
    {                                                                                              \
        kernel_body::box_bounds_of_run(qx, qy, min_x, max_x, min_y, max_y, bounds, count);         \
    }                                                                                              \
    target void box_screen(double qx, double qy, const float* min_x, const float* max_x,           \
                           const float* min_y, const float* max_y, float limit,                    \
                           std::uint32_t* masks, std::size_t count)                                \
    {                                                                                              \
        kernel_body::box_screen_of_run(qx, qy, min_x, max_x, min_y, max_y, limit, masks, count);   \
    }                                                                                              \
    target void box_pair_screen(float home_min_x, float home_max_x, float home_min_y,              \
                                float home_max_y, const float* min_x, const float* max_x,          \
                                const float* min_y, const float* max_y, float limit,               \
                                std::uint32_t* masks, std::size_t count)                           \
    {                                                                                              \
        kernel_body::box_pair_screen_of_run(home_min_x, home_max_x, home_min_y, home_max_y, min_x, \
                                            max_x, min_y, max_y, limit, masks, count);             \
    }                                                                                              \
    target void ranks(const std::int64_t* values, std::uint32_t* ranks, std::size_t count)         \
    {                                                                                              \
        rank_kernel(values, ranks, count);                                                         \
    }                                                                                              \
    target void place_by_ranks(const std::int64_t* values, std::int64_t* placed,                   \
                               std::size_t count)                                                  \
    {                                                                                              \
        place_kernel(values, placed, count);                                                       \
    }                                                                                              \
    target std::uint32_t kth_key(const std::uint64_t* entries, std::size_t count, std::size_t k)   \
    {                                                                                              \
        return kth_kernel(entries, count, k);                                                      \
    }                                                                                              \
    target std::size_t pack_leaf(float xi, float yi, const float* xs, const float* ys,             \
                                 float limit, std::int32_t first, std::int32_t exclude,            \
                                 std::uint64_t* out)                                               \
    {                                                                                              \
        return pack_kernel(xi, yi, xs, ys, limit, first, exclude, out);                            \
    }                                                                                              \
    target std::uint32_t screen(float xi, float yi, const float* xs, const float* ys, float limit, \
                                float* sums, std::size_t count)                                    \
    {                                                                                              \
        return kernel_body::screen_of_run(xi, yi, xs, ys, limit, sums, count);                     \
    }                                                                                              \
    constexpr simd_kernels table{squared_distances,                                                \
                                 root_candidates,                                                  \
                                 full_roots,                                                       \
                                 short_line_words,                                                 \
                                 nullptr,                                                          \
                                 box_bounds,                                                       \
                                 box_screen,                                                       \
                                 box_pair_screen,                                                  \
                                 ranks,                                                            \
                                 place_by_ranks,                                                   \
                                 kth_key,                                                          \
                                 pack_leaf,                                                        \
                                 screen};                                                          \
    }
// NOLINTEND(bugprone-macro-parentheses)

// The baseline has fused multiply-add where the C library says it is as fast
// as a product and a sum (on aarch64, for one); on x86-64 it is a call, and
// there the baseline takes its first estimate of 1 / sqrt(x) from the
// processor, like the levels above it.
#if PMEDIAN_X86_64_DISPATCH
PMEDIAN_KERNEL_SET(baseline, , reciprocal_root_estimates::root_candidates_sse,
                   kernel_body::pack_leaf_of_run, kernel_body::ranks_of_run,
                   kernel_body::place_by_ranks_of_run, kernel_body::kth_key_of_run)
#elif defined(FP_FAST_FMAF)
PMEDIAN_KERNEL_SET(baseline, , kernel_body::root_candidates_of_run<true>,
                   kernel_body::pack_leaf_of_run, kernel_body::ranks_of_run,
                   kernel_body::place_by_ranks_of_run, kernel_body::kth_key_of_run)
#else
PMEDIAN_KERNEL_SET(baseline, , kernel_body::root_candidates_of_run<false>,
                   kernel_body::pack_leaf_of_run, kernel_body::ranks_of_run,
                   kernel_body::place_by_ranks_of_run, kernel_body::kth_key_of_run)
#endif

#if PMEDIAN_X86_64_DISPATCH
// The levels above the baseline take the first estimate of 1 / sqrt(x) from
// the processor's own instruction, AVX's or AVX-512's.
#define PMEDIAN_ROOT_KERNEL_avx2 reciprocal_root_estimates::root_candidates_avx2
#define PMEDIAN_ROOT_KERNEL_avx512 reciprocal_root_estimates::root_candidates_avx512
#define PMEDIAN_ROOT_KERNEL_avx512_vbmi reciprocal_root_estimates::root_candidates_avx512
// AVX-512 places a leaf's candidates side by side with its compress
// instruction; AVX2 has none and takes the plain loop.
#define PMEDIAN_PACK_KERNEL_avx2 kernel_body::pack_leaf_of_run
#define PMEDIAN_PACK_KERNEL_avx512 leaf_pack::pack_leaf_avx512
#define PMEDIAN_PACK_KERNEL_avx512_vbmi leaf_pack::pack_leaf_avx512
// AVX-512 counts the ranks and the k-th key of short runs by masked
// subtractions straight from its compares' masks.
#define PMEDIAN_RANK_KERNEL_avx2 kernel_body::ranks_of_run
#define PMEDIAN_RANK_KERNEL_avx512 candidate_rank::ranks_avx512
#define PMEDIAN_RANK_KERNEL_avx512_vbmi candidate_rank::ranks_avx512
#define PMEDIAN_PLACE_KERNEL_avx2 kernel_body::place_by_ranks_of_run
#define PMEDIAN_PLACE_KERNEL_avx512 candidate_rank::place_by_ranks_avx512
#define PMEDIAN_PLACE_KERNEL_avx512_vbmi candidate_rank::place_by_ranks_avx512
#define PMEDIAN_KTH_KERNEL_avx2 kernel_body::kth_key_of_run
#define PMEDIAN_KTH_KERNEL_avx512 candidate_rank::kth_key_avx512
#define PMEDIAN_KTH_KERNEL_avx512_vbmi candidate_rank::kth_key_avx512
#define PMEDIAN_X86_64_KERNEL_SET(name, features)                                                  \
    PMEDIAN_KERNEL_SET(name, PMEDIAN_TARGET_FEATURES(features), PMEDIAN_ROOT_KERNEL_##name,        \
                       PMEDIAN_PACK_KERNEL_##name, PMEDIAN_RANK_KERNEL_##name,                     \
                       PMEDIAN_PLACE_KERNEL_##name, PMEDIAN_KTH_KERNEL_##name)
PMEDIAN_FOR_EACH_X86_64_LEVEL(PMEDIAN_X86_64_KERNEL_SET)

// The hand-written 16-line text kernels, one per level: the kernel's
// lines_of_short_groups compiled with the level's target attribute.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define PMEDIAN_GROUP_KERNEL(set, target, kernel)                                                  \
    namespace set {                                                                                \
    target std::size_t short_line_groups(const float* distances, std::size_t count, char* out)     \
    {                                                                                              \
        return kernel::lines_of_short_groups(distances, count, out);                               \
    }                                                                                              \
    }                                                                                              \
    static_assert(kernel::lines_per_group == short_line_group_size);
// NOLINTEND(bugprone-macro-parentheses)

// On x86-64 the baseline level, SSE2, has a 16-line kernel of its own; the
// VBMI level places the bytes of many lines with its byte permutes.
PMEDIAN_GROUP_KERNEL(baseline, , sse2_group_kernel)
PMEDIAN_GROUP_KERNEL(avx2, PMEDIAN_AVX2_TARGET, avx2_group_kernel)
PMEDIAN_GROUP_KERNEL(avx512, PMEDIAN_AVX512_TARGET, avx512_group_kernel)
PMEDIAN_GROUP_KERNEL(avx512_vbmi, PMEDIAN_VBMI_TARGET, short_line_group)
#endif

#if PMEDIAN_X86_64_DISPATCH
// The SHA extensions' rounds, compiled with their target attribute.
PMEDIAN_SHA_TARGET void sha256_compress_extensions(sha256_state& state, const unsigned char* blocks,
                                                   std::size_t count)
{
    sha256_extensions_kernel::compress(state, blocks, count);
}
#endif

constexpr std::size_t index_of(simd_level level)
{
    return static_cast<std::size_t>(level);
}

// Every level's table, at the index of its enumerator.
using kernel_tables = std::array<simd_kernels, every_simd_level.size()>;
constexpr kernel_tables kernels_by_level = [] {
    kernel_tables tables{};
    tables[index_of(simd_level::baseline)] = baseline::table;
#if PMEDIAN_X86_64_DISPATCH
#define PMEDIAN_X86_64_TABLE(name, features) tables[index_of(simd_level::name)] = name::table;
    PMEDIAN_FOR_EACH_X86_64_LEVEL(PMEDIAN_X86_64_TABLE)
    tables[index_of(simd_level::baseline)].short_line_groups = baseline::short_line_groups;
    tables[index_of(simd_level::avx2)].short_line_groups = avx2::short_line_groups;
    tables[index_of(simd_level::avx512)].short_line_groups = avx512::short_line_groups;
    tables[index_of(simd_level::avx512_vbmi)].short_line_groups = avx512_vbmi::short_line_groups;
#endif
    return tables;
}();

constexpr bool complete(const simd_kernels& kernels)
{
    return kernels.squared_distances != nullptr && kernels.root_candidates != nullptr &&
           kernels.full_roots != nullptr && kernels.short_line_words != nullptr &&
           kernels.box_bounds != nullptr && kernels.box_screen != nullptr &&
           kernels.box_pair_screen != nullptr && kernels.ranks != nullptr &&
           kernels.kth_key != nullptr && kernels.pack_leaf != nullptr && kernels.screen != nullptr;
}
static_assert(std::ranges::all_of(kernels_by_level, complete), "a table for every level");
static_assert(kernel_body::lockstep_lanes == lockstep_root_lanes);

} // namespace

const simd_kernels& simd_kernels_for(simd_level level)
{
    return kernels_by_level[index_of(level)];
}

sha256_compress_function sha256_compress_for([[maybe_unused]] simd_level level)
{
#if PMEDIAN_X86_64_DISPATCH
    if (level != simd_level::baseline && sha_extensions_supported()) {
        return sha256_compress_extensions;
    }
#endif
    return sha256_compress_portable;
}

} // namespace distance_matrix::detail
