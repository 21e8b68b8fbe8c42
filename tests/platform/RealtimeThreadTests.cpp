// Moving a thread into the real-time scheduling class: the priority it gets, and the silent fallback
// where the system refuses.
#include "platform/RealtimeThread.h"
#include "tests/support/RealtimeProbe.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace quorvelle::platform
{
namespace
{
struct Scheduling
{
    int policy = -1;
    int priority = -1;
};

Scheduling schedulingOfThisThread()
{
    Scheduling s;
    sched_param param {};
    if (pthread_getschedparam (pthread_self(), &s.policy, &param) == 0)
        s.priority = param.sched_priority;
    return s;
}

// Runs `body` on a thread of its own, so that no change of class outlives the case.
void onFreshThread (const std::function<void()>& body)
{
    std::thread thread (body);
    thread.join();
}

// Takes the privilege to pick any scheduling class away from the calling thread only (capabilities
// are per thread on Linux). False when it could not.
bool dropSchedulingPrivilegeOfThisThread()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    if (syscall (SYS_capget, &header, data) != 0)
        return false;
    const auto bit = 1u << (CAP_SYS_NICE % 32);
    data[CAP_SYS_NICE / 32].effective &= ~bit;
    data[CAP_SYS_NICE / 32].permitted &= ~bit;
    data[CAP_SYS_NICE / 32].inheritable &= ~bit;
    return syscall (SYS_capset, &header, data) == 0;
}
} // namespace

TEST (RealtimeThread, ARaisedThreadRunsRealtimeAtItsPriorityClampedToTheClassRange)
{
    const int lowest = sched_get_priority_min (SCHED_FIFO);
    const int highest = sched_get_priority_max (SCHED_FIFO);
    // The system's answer for the highest priority asked below, not the answer of the code tested.
    if (const auto grant = test::systemGrantsRealtime (highest); ! grant.granted)
        GTEST_SKIP() << "this system puts no thread of this process into the real-time class: " << grant.why;
    const struct
    {
        int asked, expected;
    } cases[] = { { 50, 50 }, { -7, lowest }, { 0, lowest }, { 1000, highest } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.asked);
        onFreshThread ([&c]
                       {
                           EXPECT_FALSE (isRealtimeThread());
                           EXPECT_TRUE (tryRaiseToRealtime (c.asked));
                           EXPECT_TRUE (isRealtimeThread());
                           const auto now = schedulingOfThisThread();
                           EXPECT_EQ (now.policy, SCHED_FIFO);
                           EXPECT_EQ (now.priority, c.expected);
                       });
    }
    EXPECT_FALSE (isRealtimeThread()) << "only the calling thread changes";
}

TEST (RealtimeThread, ARefusedRaiseReportsFalseAndLeavesTheThreadAsItWas)
{
    rlimit saved {};
    ASSERT_EQ (getrlimit (RLIMIT_RTPRIO, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ (setrlimit (RLIMIT_RTPRIO, &none), 0);

    onFreshThread ([]
                   {
                       if (! dropSchedulingPrivilegeOfThisThread())
                       {
                           ADD_FAILURE() << "could not drop the scheduling privilege of a thread";
                           return;
                       }
                       const auto before = schedulingOfThisThread();
                       EXPECT_FALSE (tryRaiseToRealtime (50));
                       EXPECT_FALSE (isRealtimeThread());
                       const auto after = schedulingOfThisThread();
                       EXPECT_EQ (after.policy, before.policy);
                       EXPECT_EQ (after.priority, before.priority);
                   });

    EXPECT_EQ (setrlimit (RLIMIT_RTPRIO, &saved), 0);
}
} // namespace quorvelle::platform
