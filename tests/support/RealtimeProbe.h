// Whether this system lets a thread of this process into the real-time class, asked of the system
// itself and not of the code under test: the real-time priority limit (RLIMIT_RTPRIO) or the
// privilege that overrides it, then a raw sched_setscheduler on a scratch thread (a container or a
// control group with no real-time budget refuses it even to root).
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace quorvelle::test
{
struct RealtimeGrant
{
    bool granted = false;
    std::string why; // what the system said, for a skip's message
};

// Whether a thread may run first-in-first-out at `priority` here.
inline RealtimeGrant systemGrantsRealtime (int priority)
{
    RealtimeGrant grant;
    rlimit limit {};
    const bool limitRead = getrlimit (RLIMIT_RTPRIO, &limit) == 0;
    int error = 0;
    std::thread scratch ([&]
    {
        sched_param param {};
        param.sched_priority = priority;
        const auto tid = (pid_t) syscall (SYS_gettid);
        grant.granted = sched_setscheduler (tid, SCHED_FIFO, &param) == 0;
        error = grant.granted ? 0 : errno;
    });
    scratch.join();
    const auto soft = ! limitRead ? std::string ("unread")
                      : limit.rlim_cur == RLIM_INFINITY ? std::string ("unlimited")
                                                        : std::to_string ((unsigned long long) limit.rlim_cur);
    grant.why = "RLIMIT_RTPRIO " + soft
                + ", sched_setscheduler (SCHED_FIFO, " + std::to_string (priority) + ") on a scratch thread: "
                + (grant.granted ? std::string ("granted") : std::string (std::strerror (error)));
    return grant;
}
} // namespace quorvelle::test
