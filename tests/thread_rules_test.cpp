// The thread budget as a process meets it: the processors taskset leaves it,
// DISTANCE_MATRIX_THREADS (a cap; anything but a positive integer ignored
// with one line on standard error), and the writer on one thread when the
// budget is one. Each case runs the probe (thread_probe.cpp) or the program
// as a child process. Linux: taskset and /proc.
#include "program_runner.hpp"
#include "threads/thread_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sched.h>

namespace {

using pmtest::run_options;
using pmtest::scratch_directory;

constexpr const char* taskset_path = "/usr/bin/taskset";

// The probe's lines, run with the environment and under the command given.
std::string probe_output(const scratch_directory& directory, std::vector<std::string> prefix,
                         std::vector<std::string> environment,
                         std::vector<std::string> arguments = {},
                         std::string* error_output = nullptr)
{
    run_options options;
    options.environment = std::move(environment);
    if (prefix.empty()) {
        options.program = PMEDIAN_THREAD_PROBE_PATH;
    } else {
        options.program = prefix.front();
        options.arguments.assign(prefix.begin() + 1, prefix.end());
        options.arguments.emplace_back(PMEDIAN_THREAD_PROBE_PATH);
    }
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.timeout_seconds = 120;
    const auto result = directory.run(options);
    EXPECT_EQ(result.exit_status, 0) << result.error_output;
    if (error_output != nullptr) {
        *error_output = result.error_output;
    }
    return result.output;
}

std::string budget_line(unsigned budget)
{
    return "budget " + std::to_string(budget) + "\n";
}

// The processors of this process's mask, in order.
std::vector<int> allowed_processors()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> processors;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) {
                processors.push_back(static_cast<int>(cpu));
            }
        }
    }
    return processors;
}

// The budget follows the mask taskset gives, whatever the machine's
// processor count; the variable never raises it above the mask.
TEST(ThreadRulesTaskset, TheBudgetIsTheProcessorsOfTheMask)
{
    if (!std::filesystem::exists(taskset_path)) {
        GTEST_SKIP() << "no " << taskset_path;
    }
    const std::vector<int> processors = allowed_processors();
    ASSERT_FALSE(processors.empty());
    const scratch_directory directory;
    const std::string first = std::to_string(processors[0]);
    EXPECT_EQ(probe_output(directory, {taskset_path, "-c", first}, {}), budget_line(1));
    EXPECT_EQ(probe_output(directory, {taskset_path, "-c", first}, {"DISTANCE_MATRIX_THREADS=8"}),
              budget_line(1));
    // One processor: the writer formats alone, so no worker is started.
    EXPECT_EQ(probe_output(directory, {taskset_path, "-c", first}, {}, {"1500"}),
              budget_line(1) + "threads 1\n" + budget_line(1));
    if (processors.size() >= 2) {
        const std::string two = first + "," + std::to_string(processors[1]);
        EXPECT_EQ(probe_output(directory, {taskset_path, "-c", two}, {}),
                  budget_line(std::min(2u, distance_matrix::detail::available_processors())));
    }
    EXPECT_EQ(probe_output(directory, {}, {}),
              budget_line(distance_matrix::detail::available_processors()));
}

// The variable caps the default; a value that is not a positive integer is
// reported once, however many calls read the budget, and ignored.
TEST(ThreadRulesVariable, PositiveIntegersCapOthersAreReportedOnce)
{
    const unsigned processors = distance_matrix::detail::available_processors();
    const struct {
        const char* value;
        unsigned budget;
        bool reported;
    } cases[] = {
        {"1", 1, false},
        {"3", std::min(3u, processors), false},
        {"100000", processors, false},
        {"", processors, false},
        {"0", processors, true},
        {"-2", processors, true},
        {"two", processors, true},
        {"2.5", processors, true},
    };
    const scratch_directory directory;
    for (const auto& c : cases) {
        std::string error_output;
        const std::string output =
            probe_output(directory, {}, {std::string("DISTANCE_MATRIX_THREADS=") + c.value},
                         {"800"}, &error_output);
        EXPECT_EQ(output.substr(0, output.find('\n') + 1), budget_line(c.budget)) << c.value;
        EXPECT_EQ(output.substr(output.rfind("budget")), budget_line(c.budget)) << c.value;
        const std::string report = std::string("distance_matrix: DISTANCE_MATRIX_THREADS=") +
                                   c.value + " is not a positive integer and is ignored\n";
        EXPECT_EQ(error_output, c.reported ? report : "") << c.value;
    }
}

// With 1 the writer formats and writes on the calling thread alone, with 2
// a worker of the pool takes part from n = 725 on.
TEST(ThreadRulesVariable, OneMeansTheWriterUsesOneThread)
{
    const scratch_directory directory;
    EXPECT_EQ(probe_output(directory, {}, {"DISTANCE_MATRIX_THREADS=1"}, {"2000"}),
              budget_line(1) + "threads 1\n" + budget_line(1));
    const std::string written_alone = directory.read("probe.dat");
    if (distance_matrix::detail::available_processors() >= 2) {
        EXPECT_EQ(probe_output(directory, {}, {"DISTANCE_MATRIX_THREADS=2"}, {"2000"}),
                  budget_line(2) + "threads 2\n" + budget_line(2));
        EXPECT_TRUE(directory.read("probe.dat") == written_alone);
        EXPECT_EQ(probe_output(directory, {}, {"DISTANCE_MATRIX_THREADS=2"}, {"724"}),
                  budget_line(2) + "threads 1\n" + budget_line(2));
    }
}

// The program reads the same variable: the same matrix file at 1, and one
// line on standard error for a value it ignores.
TEST(ThreadRulesProgram, TheVariableCapsTheProgramToo)
{
    std::string points = "1500 7\n";
    for (int i = 0; i < 1500; ++i) {
        points += std::to_string(i % 41) + "." + std::to_string(i % 7) + " " +
                  std::to_string(i / 41) + "\n";
    }
    scratch_directory directory;
    directory.write("pmedian.txt", points);
    ASSERT_EQ(directory.run().exit_status, 1);
    const std::string expected = directory.read("pmedian.dat");
    run_options options;
    options.timeout_seconds = 120;
    options.environment = {"DISTANCE_MATRIX_THREADS=1"};
    const auto one = directory.run(options);
    EXPECT_EQ(one.exit_status, 1);
    EXPECT_EQ(one.output, pmtest::title_bytes);
    EXPECT_EQ(one.error_output, "");
    EXPECT_TRUE(directory.read("pmedian.dat") == expected);
    options.environment = {"DISTANCE_MATRIX_THREADS=many"};
    const auto ignored = directory.run(options);
    EXPECT_EQ(ignored.exit_status, 1);
    EXPECT_EQ(ignored.output, pmtest::title_bytes);
    EXPECT_EQ(ignored.error_output, "distance_matrix: DISTANCE_MATRIX_THREADS=many is not a "
                                    "positive integer and is ignored\n");
    EXPECT_TRUE(directory.read("pmedian.dat") == expected);
}

} // namespace
