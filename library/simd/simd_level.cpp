#include "simd/simd_level.hpp"

#include "base/kept_answer.hpp"
#include "simd/simd_targets.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#if PMEDIAN_X86_64_DISPATCH
#include <cpuid.h>
#endif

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

// The processor is examined once (kept_answer.hpp: a static's guard would
// hang a child forked while another thread looked); every later question is
// answered from here.
kept_answer<level_support> kept_support;

level_support processor_support()
{
    return kept_support.get(examine_processor);
}

#if PMEDIAN_X86_64_DISPATCH
// Asked of the processor itself (CPUID), since not every compiler's
// __builtin_cpu_supports knows the SHA extensions: leaf 7 EBX bit 29 is SHA,
// leaf 1 ECX bit 19 SSE4.1 and bit 9 SSSE3 (the byte shuffle).
bool examine_sha_extensions()
{
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sse41 = (ecx >> 19U & 1U) != 0;
    const bool ssse3 = (ecx >> 9U & 1U) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sha = (ebx >> 29U & 1U) != 0;
    return sha && sse41 && ssse3;
}

kept_answer<bool> kept_sha_support;
#endif

kept_answer<simd_level> kept_best_level;
once_only cap_report;

// The widest level the processor supports and DISTANCE_MATRIX_SIMD allows,
// which reports, once, a value that names no level.
simd_level choose_best_level()
{
    const char* cap = std::getenv("DISTANCE_MATRIX_SIMD");
    bool recognised = true;
    const simd_level chosen = capped_simd_level(cap, simd_level_supported, recognised);
    if (!recognised && cap_report.first()) {
        std::string message = "distance_matrix: DISTANCE_MATRIX_SIMD=";
        message += cap;
        message += " is not a level and is ignored; the levels are";
        for (const std::string_view name : simd_level_cap_names) {
            message += ' ';
            message += name;
        }
        message += '\n';
        (void)std::fputs(message.c_str(), stderr);
    }
    return chosen;
}

} // namespace

#if PMEDIAN_X86_64_DISPATCH
bool sha_extensions_supported()
{
    return kept_sha_support.get(examine_sha_extensions);
}
#endif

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
    return "unknown";
}

bool simd_level_supported(simd_level level)
{
    return processor_support()[index_of(level)];
}

simd_level capped_simd_level(const char* cap, bool (*supported)(simd_level), bool& recognised)
{
    recognised = true;
    std::size_t highest_rank = every_simd_level.size() - 1;
    if (cap != nullptr && *cap != '\0') {
        const auto* named = std::find(simd_level_cap_names.begin(), simd_level_cap_names.end(),
                                      std::string_view(cap));
        recognised = named != simd_level_cap_names.end();
        if (recognised) {
            highest_rank = std::min(highest_rank,
                                    static_cast<std::size_t>(named - simd_level_cap_names.begin()));
        }
    }
    simd_level widest = simd_level::baseline;
    for (std::size_t rank = 0; rank <= highest_rank; ++rank) {
        if (supported(every_simd_level[rank])) {
            widest = every_simd_level[rank];
        }
    }
    return widest;
}

simd_level best_simd_level()
{
    return kept_best_level.get(choose_best_level);
}

} // namespace distance_matrix::detail
