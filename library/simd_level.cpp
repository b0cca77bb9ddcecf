/*
 * Examines the processor once into a table of supported levels, which answers the support query
 * and feeds the choice of the widest level. Table and choice are function-local statics, so the
 * first call computes each, even when several threads arrive together. Later calls only read them.
 */
#include "simd_level.hpp"

#include "simd_targets.hpp"

#include <cstddef>

namespace distance_matrix::detail {

namespace {

// Whether the running processor supports each level, by enumerator value.
using level_support = std::array<bool, every_simd_level.size()>;

std::size_t index_of(simd_level level)
{
    return static_cast<std::size_t>(level);
}

level_support examine_processor()
{
    // Value-initialised to false, so a level that no line below sets counts as unsupported.
    level_support supported{};
    supported[index_of(simd_level::baseline)] = true;
#if PMEDIAN_X86_64_DISPATCH
#define PMEDIAN_EXAMINE_LEVEL(name, features)                                                      \
    supported[index_of(simd_level::name)] = PMEDIAN_CPU_HAS_FEATURES(features);
    PMEDIAN_FOR_EACH_X86_64_LEVEL(PMEDIAN_EXAMINE_LEVEL)
#undef PMEDIAN_EXAMINE_LEVEL
#endif
    return supported;
}

// The processor is examined once; every later question is answered from here.
const level_support& processor_support()
{
    static const level_support supported = examine_processor();
    return supported;
}

} // namespace

const char* simd_level_name(simd_level level)
{
    switch (level) {
    case simd_level::baseline:
        return "baseline";
#if PMEDIAN_X86_64_DISPATCH
    case simd_level::avx2:
        return "avx2";
    case simd_level::avx512:
        return "avx512";
    case simd_level::avx512_vbmi:
        return "avx512_vbmi";
#endif
    }
    // Reached only by a value that matches no enumerator.
    return "unknown";
}

bool simd_level_supported(simd_level level)
{
    return processor_support()[index_of(level)];
}

simd_level best_simd_level()
{
    // The last supported level wins, so every_simd_level must stay narrowest first: with avx2 and
    // avx512 but not avx512_vbmi, the result is avx512.
    static const simd_level best = [] {
        simd_level widest = simd_level::baseline;
        for (const simd_level level : every_simd_level) {
            if (simd_level_supported(level)) {
                widest = level;
            }
        }
        return widest;
    }();
    return best;
}

} // namespace distance_matrix::detail
