// The writer's helper thread starts off its creator's processor and gets
// back every processor it was allowed once it has started; where processor
// masks are missing or leave no choice, nothing changes.
#include "threads/helper_placement.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace distance_matrix::detail;

namespace {

// A helper parked until the test lets it release its placement, and then
// until the test lets it end, so that its processors can be read at each
// step.
class parked_helper {
  public:
    explicit parked_helper(helper_placement& placement)
        : thread_([this, &placement] {
              go_.get_future().wait();
              placement.release();
              released_.set_value();
              finish_.get_future().wait();
          })
    {
    }

    parked_helper(const parked_helper&) = delete;
    parked_helper& operator=(const parked_helper&) = delete;

    ~parked_helper()
    {
        finish_.set_value();
        thread_.join();
    }

    std::thread& thread() { return thread_; }

    void release_and_wait()
    {
        go_.set_value();
        released_.get_future().wait();
    }

  private:
    std::promise<void> go_;
    std::promise<void> released_;
    std::promise<void> finish_;
    std::thread thread_; // last: it starts once the promises exist
};

#if PMEDIAN_THREAD_PLACEMENT
cpu_set_t processors_of(pthread_t thread)
{
    cpu_set_t processors;
    CPU_ZERO(&processors);
    EXPECT_EQ(pthread_getaffinity_np(thread, sizeof processors, &processors), 0);
    return processors;
}

bool within(const cpu_set_t& part, const cpu_set_t& whole)
{
    cpu_set_t both;
    CPU_AND(&both, &part, &whole);
    return CPU_EQUAL(&both, &part) != 0;
}
#endif

TEST(HelperPlacement, HelperStartsOffTheCallersProcessorAndGetsAllBackOnRelease)
{
    helper_placement placement;
    parked_helper helper(placement);
    placement.keep_off_caller(helper.thread());
#if PMEDIAN_THREAD_PLACEMENT
    // The helper was started with the caller's processors.
    const cpu_set_t allowed = processors_of(pthread_self());
    if (CPU_COUNT(&allowed) >= 2) {
        ASSERT_TRUE(placement.kept_off());
        const cpu_set_t kept = processors_of(helper.thread().native_handle());
        EXPECT_EQ(CPU_COUNT(&kept), CPU_COUNT(&allowed) - 1);
        EXPECT_TRUE(within(kept, allowed));
    } else {
        EXPECT_FALSE(placement.kept_off());
    }
    helper.release_and_wait();
    EXPECT_FALSE(placement.kept_off());
    const cpu_set_t after = processors_of(helper.thread().native_handle());
    EXPECT_TRUE(CPU_EQUAL(&after, &allowed));
#else
    EXPECT_FALSE(placement.kept_off());
    helper.release_and_wait();
    EXPECT_FALSE(placement.kept_off());
#endif
}

#if PMEDIAN_THREAD_PLACEMENT
// A caller bound to one processor (as by taskset) starts a helper bound to
// the same one: there is nowhere else to put it, and it must keep it.
TEST(HelperPlacement, HelperOfACallerBoundToOneProcessorKeepsIt)
{
    const cpu_set_t allowed = processors_of(pthread_self());
    cpu_set_t one;
    CPU_ZERO(&one);
    const int current = sched_getcpu();
    ASSERT_GE(current, 0);
    CPU_SET(static_cast<std::size_t>(current), &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    {
        helper_placement placement;
        parked_helper helper(placement);
        placement.keep_off_caller(helper.thread());
        EXPECT_FALSE(placement.kept_off());
        helper.release_and_wait();
        const cpu_set_t after = processors_of(helper.thread().native_handle());
        EXPECT_TRUE(CPU_EQUAL(&after, &one));
    }
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
}
#endif

} // namespace
