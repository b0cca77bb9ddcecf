// The square root's results are part of the matrix file: these tests pin
// result bits and pass counts, not closeness to the true root.
#include "square_root/newton_sqrt.hpp"

#include "support/newton_sqrt_probes.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace distance_matrix::detail;

namespace {

using pmtest::bits_of;
using pmtest::checked_root;
using pmtest::from_bits;
using pmtest::newton_sqrt_checked;
using pmtest::newton_sqrt_counting_passes;
using pmtest::newton_sqrt_observed;

struct worked_example {
    const char* what;
    float argument;
    float result;
    int passes;
};

// Arguments whose result bits and pass counts are fixed by the file format,
// including the ones that end one unit above the correctly rounded root.
TEST(NewtonSqrtWorkedExamples, ResultBitsAndPassCounts)
{
    const worked_example examples[] = {
        {"one", 1.0f, 1.0f, 5},
        {"two", 2.0f, 1.41421353816986083984375f, 4},
        {"four", 4.0f, 2.0f, 1},
        {"twenty-five", 25.0f, 5.0f, 5},
        {"hundred", 100.0f, 10.0f, 6},
        {"single nearest 1e-6", 9.999999974752427078783512115478515625e-7f,
         0.001000000047497451305389404296875f, 15},
        {"1e10", 1e10f, 100000.0f, 20},
        {"27365, one ulp high", 27365.0f, 165.4237060546875f, 10},
        {"445216.25, one ulp high", 445216.25f, 667.24530029296875f, 12},
        {"6784369664, one ulp high", 6784369664.0f, 82367.2890625f, 19},
        {"largest finite single", std::numeric_limits<float>::max(), 0x1p64f, 67},
        {"smallest normal", 0x1p-126f, 0x1p-63f, 68},
        {"2^-148", 0x1p-148f, 0x1p-74f, 79},
        {"largest subnormal", from_bits(0x007FFFFFu), std::nextafter(0x1p-63f, 0.0f), 68},
    };
    for (const auto& example : examples) {
        int passes = -1;
        const float result = newton_sqrt_counting_passes(example.argument, passes);
        EXPECT_EQ(bits_of(result), bits_of(example.result)) << example.what;
        EXPECT_EQ(passes, example.passes) << example.what;
        EXPECT_EQ(bits_of(newton_sqrt(example.argument)), bits_of(example.result)) << example.what;
    }
}

TEST(NewtonSqrtWorkedExamples, TraceOfTwentyFive)
{
    struct pass {
        float y;
        float e;
    };
    std::vector<pass> trace;
    const float result = newton_sqrt_observed(
        25.0f,
        [](void* context, float y, float e) {
            static_cast<std::vector<pass>*>(context)->push_back({y, e});
        },
        &trace);
    const pass expected[] = {
        {7.25f, 0.4199999868869781494140625f},
        {5.349137783050537109375f, 0.262187898159027099609375f},
        {5.011394023895263671875f, 0.063139848411083221435546875f},
        {5.000012874603271484375f, 0.00227105454541742801666259765625f},
        {5.0f, 0.00000257491410593502223491668701171875f},
    };
    ASSERT_EQ(trace.size(), std::size(expected));
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(bits_of(trace[i].y), bits_of(expected[i].y)) << "pass " << i + 1;
        EXPECT_EQ(bits_of(trace[i].e), bits_of(expected[i].e)) << "pass " << i + 1;
    }
    EXPECT_EQ(result, 5.0f);
}

// Arguments where the iteration meets zero, infinity or underflow.
TEST(NewtonSqrtEdges, ZeroInfinityAndSubnormals)
{
    int passes = -1;
    EXPECT_EQ(bits_of(newton_sqrt_counting_passes(0.0f, passes)), 0u);
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(bits_of(newton_sqrt_counting_passes(-0.0f, passes)), 0u) << "positive zero";
    EXPECT_EQ(passes, 0);

    // inf / inf in the first pass gives the default not-a-number, sign bit set.
    const float from_infinity =
        newton_sqrt_counting_passes(std::numeric_limits<float>::infinity(), passes);
    EXPECT_TRUE(std::isnan(from_infinity));
    EXPECT_TRUE(std::signbit(from_infinity));
    EXPECT_EQ(passes, 1);

    // 2^-149 / 2 ties to the even single zero, so the first quotient is infinite.
    const float from_smallest_subnormal = newton_sqrt_counting_passes(0x1p-149f, passes);
    EXPECT_EQ(bits_of(from_smallest_subnormal), bits_of(std::numeric_limits<float>::infinity()));
    EXPECT_EQ(passes, 2);
}

// Only arguments in [3.9999201297760009765625, 4.000079631805419921875] stop
// after the first pass; their neighbours outside need a second.
TEST(NewtonSqrtEdges, SinglePassWindow)
{
    const float low = 3.9999201297760009765625f;
    const float high = 4.000079631805419921875f;
    struct row {
        float argument;
        int passes;
    };
    const row rows[] = {
        {std::nextafter(low, 0.0f), 2},  {low, 1}, {4.0f, 1}, {high, 1},
        {std::nextafter(high, 8.0f), 2},
    };
    for (const auto& r : rows) {
        int passes = -1;
        (void)newton_sqrt_counting_passes(r.argument, passes);
        EXPECT_EQ(passes, r.passes) << r.argument;
    }
}

// Of the integers 1 to 2,000,000, exactly 85 end one unit above the correctly
// rounded root (the library root is only the judge here), none elsewhere.
TEST(NewtonSqrtPopulation, IntegersUpToTwoMillion)
{
    int one_ulp_high = 0;
    bool saw_27365 = false;
    for (int k = 1; k <= 2'000'000; ++k) {
        const float argument = static_cast<float>(k);
        const float result = newton_sqrt(argument);
        const float judge = std::sqrt(argument);
        if (result == judge) {
            continue;
        }
        ASSERT_EQ(result, std::nextafter(judge, 1e30f)) << k;
        ++one_ulp_high;
        saw_27365 = saw_27365 || k == 27365;
    }
    EXPECT_EQ(one_ulp_high, 85);
    EXPECT_TRUE(saw_27365);
}

// Negative and not-a-number arguments lie outside the domain: the result is
// a NaN and the checked form says so, without printing anything. +inf lies
// inside it, although its root is a NaN as well: only the checked form tells
// the two apart. Inside the domain the root is the iteration's own (see
// NewtonSqrtEdges for how zero and 2^-149 reach theirs); a NaN root is
// checked as any NaN, since its sign and payload are the processor's.
TEST(NewtonSqrtDomain, FailureIsAValue)
{
    const float infinity = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        float argument;
        bool in_domain;
        float root;
    };
    const row rows[] = {
        {-1.0f, false, nan}, {-0x1p-149f, false, nan},    {-infinity, false, nan},
        {nan, false, nan},   {-nan, false, nan},          {0.0f, true, 0.0f},
        {-0.0f, true, 0.0f}, {0x1p-149f, true, infinity}, {infinity, true, nan},
        {4.0f, true, 2.0f},  {2.0f, true, 1.41421354f},
    };
    ::testing::internal::CaptureStdout();
    for (const row& r : rows) {
        const checked_root checked = newton_sqrt_checked(r.argument);
        EXPECT_EQ(checked.in_domain, r.in_domain) << r.argument;
        if (std::isnan(r.root)) {
            EXPECT_TRUE(std::isnan(checked.root)) << r.argument;
        } else {
            EXPECT_EQ(bits_of(checked.root), bits_of(r.root)) << r.argument;
        }
        if (!r.in_domain) {
            int passes = -1;
            EXPECT_TRUE(std::isnan(newton_sqrt_counting_passes(r.argument, passes)));
            EXPECT_EQ(passes, 0) << r.argument;
        }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

} // namespace
