// The thread budget's rules: the variable's texts, the control groups'
// quotas read from trees of files laid out as the kernel shows them, the
// processors the affinity mask holds, and which count a call gets.
#include "threads/cgroup_cpu_limit.hpp"
#include "threads/thread_budget.hpp"
#include "threads/thread_platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__) && !defined(PMEDIAN_NO_CPU_AFFINITY)
#include <sched.h>
#endif

using namespace distance_matrix::detail;

namespace {

// DISTANCE_MATRIX_THREADS: digits of a positive integer, nothing else.
TEST(ThreadBudgetVariable, OnlyThePositiveIntegersCap)
{
    const struct {
        const char* text;
        unsigned cap;
        bool recognised;
    } cases[] = {
        {nullptr, 0, true},                      // unset
        {"", 0, true},                           // set empty: as unset
        {"1", 1, true},                          //
        {"4", 4, true},                          //
        {"0004", 4, true},                       // leading zeros are digits
        {"1024", 1024, true},                    // the pool's limit
        {"1025", 1024, true},                    // more caps nothing more
        {"99999999999999999999999", 1024, true}, // no overflow
        {"0", 0, false},                         // not positive
        {"-2", 0, false},                        // no sign
        {"+3", 0, false},                        //
        {" 3", 0, false},                        // no blanks
        {"3 ", 0, false},                        //
        {"3x", 0, false},                        //
        {"2.5", 0, false},                       //
        {"four", 0, false},                      //
    };
    for (const auto& c : cases) {
        bool recognised = !c.recognised;
        EXPECT_EQ(thread_cap_of(c.text, recognised), c.cap) << (c.text ? c.text : "(unset)");
        EXPECT_EQ(recognised, c.recognised) << (c.text ? c.text : "(unset)");
    }
}

// A quota of q microseconds per period p: q / p processors, rounded up.
TEST(ThreadBudgetQuota, ProcessorsOfTheKernelsTexts)
{
    EXPECT_EQ(processors_of_quota(100000, 100000), 1u);
    EXPECT_EQ(processors_of_quota(150000, 100000), 2u);
    EXPECT_EQ(processors_of_quota(400000, 100000), 4u);
    EXPECT_EQ(processors_of_quota(1000, 100000), 1u); // a hundredth still runs on one
    EXPECT_EQ(processors_of_quota(0, 100000), 0u);
    EXPECT_EQ(processors_of_quota(-1, 100000), 0u);
    EXPECT_EQ(processors_of_quota(100000, 0), 0u);
    EXPECT_EQ(processors_of_quota(0x7FFFFFFFFFFFFFFF, 1), 0xFFFFFFFFu); // no wrap
    const struct {
        const char* text;
        unsigned processors;
    } cpu_max[] = {
        {"max 100000\n", 0},    // the kernel's "no limit"
        {"200000 100000\n", 2}, //
        {"250000 100000", 3},   //
        {"50000 100000\n", 1},  //
        {"", 0},                // no cpu controller in this cgroup
        {"200000\n", 0},        // not the kernel's form
        {"200000 x\n", 0},      //
    };
    for (const auto& c : cpu_max) {
        EXPECT_EQ(processors_of_cpu_max(c.text), c.processors) << '"' << c.text << '"';
    }
    EXPECT_EQ(processors_of_cfs("-1\n", "100000\n"), 0u);
    EXPECT_EQ(processors_of_cfs("300000\n", "100000\n"), 3u);
    EXPECT_EQ(processors_of_cfs("", "100000\n"), 0u);
}

// A folder laid out as / is under Linux: proc/self/cgroup and mountinfo,
// and the cgroup files below the mount points they name.
class fake_root {
  public:
    fake_root()
        : path_(std::filesystem::path(::testing::TempDir()) /
                ("thread_budget_test-" + std::to_string(std::random_device{}())))
    {
        std::filesystem::create_directories(path_);
    }
    fake_root(const fake_root&) = delete;
    fake_root& operator=(const fake_root&) = delete;
    ~fake_root()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    void write(const std::string& name, const std::string& text) const
    {
        const std::filesystem::path file = path_ / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

    [[nodiscard]] std::string root() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

constexpr const char* v2_mountinfo =
    "25 1 0:23 / / rw,relatime - ext4 /dev/root rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

// This machine's layout: the v1 controllers, cgroup v2 beside them.
constexpr const char* hybrid_mountinfo =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "38 36 0:34 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(ThreadBudgetCgroup, TheTightestQuotaOnThePathUpToTheRoot)
{
    fake_root fake;
    fake.write("proc/self/cgroup", "0::/batch/job7/step\n");
    fake.write("proc/self/mountinfo", v2_mountinfo);
    fake.write("sys/fs/cgroup/cpu.max", "max 100000\n");
    fake.write("sys/fs/cgroup/batch/cpu.max", "800000 100000\n");
    fake.write("sys/fs/cgroup/batch/job7/cpu.max", "400000 100000\n");
    fake.write("sys/fs/cgroup/batch/job7/step/cpu.max", "max 100000\n");
    EXPECT_EQ(cgroup_processor_limit(fake.root()), 4u);
    fake.write("sys/fs/cgroup/batch/job7/step/cpu.max", "150000 100000\n");
    EXPECT_EQ(cgroup_processor_limit(fake.root()), 2u);
}

TEST(ThreadBudgetCgroup, NoQuotaAnywhereIsNoLimit)
{
    fake_root fake;
    fake.write("proc/self/cgroup", "0::/user.slice\n");
    fake.write("proc/self/mountinfo", v2_mountinfo);
    fake.write("sys/fs/cgroup/user.slice/cpu.max", "max 100000\n");
    EXPECT_EQ(cgroup_processor_limit(fake.root()), 0u);
    // No cpu controller enabled: no cpu.max at all.
    fake.write("proc/self/cgroup", "0::/other\n");
    EXPECT_EQ(cgroup_processor_limit(fake.root()), 0u);
    // Not Linux, or /proc not mounted.
    const fake_root empty;
    EXPECT_EQ(cgroup_processor_limit(empty.root()), 0u);
}

TEST(ThreadBudgetCgroup, VersionOneCpuControllerInAHybridLayout)
{
    fake_root fake;
    fake.write("proc/self/cgroup", "4:memory:/job\n2:cpuacct:/\n1:cpu:/job\n0::/\n");
    fake.write("proc/self/mountinfo", hybrid_mountinfo);
    fake.write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n");
    fake.write("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
    fake.write("sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "300000\n");
    fake.write("sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(cgroup_processor_limit(fake.root()), 3u);
    // The controllers mounted together, as many distributions do.
    fake.write("proc/self/cgroup", "1:cpu,cpuacct:/job\n0::/\n");
    fake.write("proc/self/mountinfo",
               "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n");
    fake.write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "100000\n");
    fake.write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(cgroup_processor_limit(fake.root()), 1u);
}

// In a container the mount shows the container's own cgroup as its root,
// and the process's path either starts with that root or lies outside the
// mount (then the mount's own folder is the process's cgroup).
TEST(ThreadBudgetCgroup, MountRootsOfContainersAndEscapedPaths)
{
    fake_root fake;
    fake.write("proc/self/cgroup", "1:cpu:/docker/abc/app\n");
    fake.write("proc/self/mountinfo",
               "40 30 0:33 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n");
    fake.write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n");
    fake.write("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
    fake.write("sys/fs/cgroup/cpu/app/cpu.cfs_quota_us", "-1\n");
    fake.write("sys/fs/cgroup/cpu/app/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(cgroup_processor_limit(fake.root()), 2u);
    fake.write("proc/self/cgroup", "1:cpu:/elsewhere\n");
    EXPECT_EQ(cgroup_processor_limit(fake.root()), 2u);
    // A blank in a mount point stands as \040 in mountinfo.
    fake.write("proc/self/cgroup", "0::/\n");
    fake.write("proc/self/mountinfo", "30 25 0:26 / /cg\\040two rw - cgroup2 cgroup2 rw\n");
    fake.write("cg two/cpu.max", "500000 100000\n");
    EXPECT_EQ(cgroup_processor_limit(fake.root()), 5u);
}

// The processors of the mask, counted here from a plain cpu_set_t, lowered to
// the quota; the fallback where the mask is unknown is the processor count.
TEST(ThreadBudgetProcessors, TheAffinityMaskLoweredToTheQuota)
{
    unsigned expected = std::thread::hardware_concurrency();
#if defined(__linux__) && !defined(PMEDIAN_NO_CPU_AFFINITY)
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    expected = static_cast<unsigned>(CPU_COUNT(&mask));
    EXPECT_EQ(affinity_processor_count(), expected);
#elif defined(PMEDIAN_NO_CPU_AFFINITY)
    EXPECT_EQ(affinity_processor_count(), 0u);
#endif
    if (const unsigned quota = cgroup_processor_limit(""); quota != 0) {
        expected = std::min(expected, quota);
    }
    EXPECT_EQ(available_processors(), std::max(expected, 1u));
}

// Which count a call gets: the thread's own, else the process's, else the
// default; set per thread, the count stays with that thread.
TEST(ThreadBudgetCounts, OwnCountThenProcessCountThenDefault)
{
    const unsigned fallback = default_thread_count();
    const struct {
        std::int32_t process;
        std::int32_t local;
        unsigned budget;
    } cases[] = {
        {0, 0, fallback},
        {3, 0, 3},
        {40, 0, 40}, // beyond the processors, as asked
        {100000, 0, most_threads},
        {3, 2, 2},
        {3, 9, 9},
        {0, 5, 5},
        {1, every_processor, available_processors()},
        {0, every_processor, available_processors()},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(set_process_thread_count(c.process));
        ASSERT_TRUE(set_local_thread_count(c.local));
        EXPECT_EQ(thread_budget(), c.budget) << c.process << ", " << c.local;
        EXPECT_EQ(local_thread_count(), c.local);
        unsigned elsewhere = 0; // another thread sees the process's count alone
        std::thread([&] { elsewhere = thread_budget(); }).join();
        EXPECT_EQ(elsewhere,
                  c.process > 0 ? std::min<unsigned>(static_cast<unsigned>(c.process), most_threads)
                                : fallback);
    }
    EXPECT_FALSE(set_process_thread_count(-1));
    EXPECT_FALSE(set_local_thread_count(-2));
    EXPECT_EQ(local_thread_count(), every_processor); // unchanged by the refusal
    ASSERT_TRUE(set_process_thread_count(0));
    ASSERT_TRUE(set_local_thread_count(0));
    EXPECT_EQ(thread_budget(), fallback);
}

TEST(ThreadBudgetCounts, WorkWorthAThreadPerUnits)
{
    ASSERT_TRUE(set_local_thread_count(8));
    EXPECT_EQ(threads_for(0, 100), 1u);
    EXPECT_EQ(threads_for(199, 100), 1u);
    EXPECT_EQ(threads_for(200, 100), 2u);
    EXPECT_EQ(threads_for(799, 100), 7u);
    EXPECT_EQ(threads_for(100000, 100), 8u);
    EXPECT_EQ(threads_for(5, 0), 5u); // no unit given: one a unit
    ASSERT_TRUE(set_local_thread_count(0));
}

} // namespace
