#include "platform/UsableCores.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>
#include <vector>

using densora::platform::UsableCores;

namespace {

// The processors of the calling thread's mask, in order.
std::vector<int> MaskCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set))
            cpus.push_back(i);
    return cpus;
}

} // namespace

TEST(UsableCores, CountsTheAffinityMaskNotTheMachine)
{
    const std::vector<int> cpus = MaskCpus();
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(UsableCores(), cpus.size());

    // Pinned to one processor (as taskset does), a pool sized by it has one
    // thread, however many the machine has online. In a thread of its own,
    // so the test's other threads keep their mask.
    std::size_t pinned = 0;
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus.back(), &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0)
            pinned = UsableCores();
    });
    t.join();
    EXPECT_EQ(pinned, 1u);
}
