// The level cap: each name caps the choice at its level, never above what the
// processor has; an unknown name caps nothing and is reported.
#include "simd/simd_level.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

using namespace distance_matrix::detail;

namespace {

// Processors of every width, as the answers of simd_level_supported.
bool has_every_level(simd_level)
{
    return true;
}
bool has_baseline_only(simd_level level)
{
    return level == simd_level::baseline;
}
// Supports ranks 0 and 1 alone, so a higher cap has to step down: "avx512" with this processor
// must give the second level.
bool has_levels_to_the_second(simd_level level)
{
    return static_cast<std::size_t>(level) <= 1;
}

TEST(SimdLevel, NamesFollowTheEnumerators)
{
    // The loop ends with every_simd_level, so names in simd_level_cap_names past that rank are not
    // compared.
    for (std::size_t rank = 0; rank < every_simd_level.size(); ++rank) {
        EXPECT_EQ(std::string_view(simd_level_name(every_simd_level[rank])),
                  simd_level_cap_names[rank]);
    }
}

TEST(SimdLevel, CapChoosesTheWidestLevelAtOrBelowIt)
{
    const simd_level widest = every_simd_level.back();
    // With a single entry in every_simd_level there is no index 1; second is then that entry, and
    // the "avx2" case expects it.
    const simd_level second = every_simd_level[every_simd_level.size() > 1 ? 1 : 0];
    const struct {
        const char* cap;
        bool (*supported)(simd_level);
        simd_level expected;
        // Whether the name counts as known: null and the empty string do, while "AVX2" and "avx2 "
        // do not, since case and blanks matter.
        bool recognised;
    } cases[] = {
        {nullptr, has_every_level, widest, true},
        {"", has_every_level, widest, true},
        {"baseline", has_every_level, simd_level::baseline, true},
        {"avx512_vbmi", has_every_level, widest, true},
        {"avx2", has_every_level, second, true},
        {"avx512_vbmi", has_baseline_only, simd_level::baseline, true},
        {"avx512", has_levels_to_the_second, second, true},
        {nullptr, has_baseline_only, simd_level::baseline, true},
        {"AVX2", has_every_level, widest, false},
        {"avx2 ", has_every_level, widest, false},
        {"sse9", has_baseline_only, simd_level::baseline, false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a call that never writes the flag fails
        // the second check.
        bool recognised = !c.recognised;
        EXPECT_EQ(capped_simd_level(c.cap, c.supported, recognised), c.expected)
            << (c.cap != nullptr ? c.cap : "(unset)");
        EXPECT_EQ(recognised, c.recognised) << (c.cap != nullptr ? c.cap : "(unset)");
    }
}

} // namespace
