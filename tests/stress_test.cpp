// The program run many times beside a busy thread on every core: every run
// must end, with the same matrix file. A lost wake-up between the formatting
// threads shows as a run that never ends; the time limit of each run turns it
// into a failure instead of a hung test.
#include "busy_load.hpp"
#include "program_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using pmtest::run_options;
using pmtest::scratch_directory;

// Runs from PMEDIAN_STRESS_RUNS, else 40.
int stress_runs()
{
    const char* chosen = std::getenv("PMEDIAN_STRESS_RUNS");
    const int runs = chosen != nullptr ? std::atoi(chosen) : 0;
    return runs > 0 ? runs : 40;
}

std::string generated_points(const char* count)
{
    scratch_directory generator;
    run_options options;
    options.program = PMEDIAN_MAKE_POINTS_PATH;
    options.arguments = {count};
    const auto generated = generator.run(options);
    EXPECT_EQ(generated.exit_status, 0);
    return generated.output;
}

// 1304 points: 849,556 lines in 104 blocks, as in the real set rl1304.
TEST(ProgramStress, EveryRunBesideBusyCoresEndsWithTheSameFile)
{
    const std::string points = generated_points("1304");
    scratch_directory reference;
    reference.write("pmedian.txt", points);
    run_options plain;
    plain.program = PMEDIAN_PLAIN_PROGRAM_PATH;
    ASSERT_EQ(reference.run(plain).exit_status, 1);
    const std::string expected = reference.read("pmedian.dat");

    const pmtest::busy_load load;
    scratch_directory directory;
    directory.write("pmedian.txt", points);
    run_options limited;
    limited.timeout_seconds = 120;
    const int runs = stress_runs();
    for (int run = 0; run < runs; ++run) {
        const auto result = directory.run(limited);
        ASSERT_FALSE(result.timed_out) << "run " << run << " of " << runs << " did not end";
        ASSERT_EQ(result.exit_status, 1) << "run " << run;
        ASSERT_EQ(result.output, pmtest::title_bytes) << "run " << run;
        ASSERT_TRUE(directory.read("pmedian.dat") == expected) << "run " << run;
    }
}

} // namespace
