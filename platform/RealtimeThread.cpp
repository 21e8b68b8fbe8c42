/*
 * Sets and queries the calling thread's scheduling policy through pthreads, keeping no state
 * between calls.
 */
#include "platform/RealtimeThread.h"

#include <algorithm>

#include <pthread.h>
#include <sched.h>

namespace quorvelle::platform
{
bool tryRaiseToRealtime (int priority)
{
    for (const int policy : { SCHED_FIFO, SCHED_RR })
    {
        const int lowest = sched_get_priority_min (policy);
        const int highest = sched_get_priority_max (policy);
        // Both queries return -1 on failure, and std::clamp below needs lowest <= highest.
        if (lowest < 0 || highest < lowest)
            continue;

        sched_param param {};
        // With Linux's range of 1 to 99, a priority of 120 becomes 99.
        param.sched_priority = std::clamp (priority, lowest, highest);
        if (pthread_setschedparam (pthread_self(), policy, &param) == 0)
            return true;
    }
    return false;
}

bool isRealtimeThread()
{
    int policy = 0;
    sched_param param {};
    // A failed query counts as not real-time.
    if (pthread_getschedparam (pthread_self(), &policy, &param) != 0)
        return false;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}
} // namespace quorvelle::platform
