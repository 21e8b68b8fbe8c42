// A pids control group of a test's own, made beside the one the test runs in, into which the test
// moves the program it starts; setting its limit to the tasks the program has refuses the program
// any new thread. Made and removed by the test; a system that gives the test no such group (no v1
// pids hierarchy at /sys/fs/cgroup/pids, or no right to make a group there) says why not, for the
// test's skip.
#pragma once

#include "ControlGroupFiles.h"
#include "tests/support/WaitUntil.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace pids_group_detail
{
// How long the group's task count must stay unchanged before the program counts as idle: longer
// than the second a watching thread stays up with no job before it ends by itself.
inline constexpr int idleMs = 2000;

using control_group::lineSet;
using control_group::readText;
using control_group::writeText;
} // namespace pids_group_detail

class PidsGroup
{
public:
    PidsGroup()
    {
        const auto own = ownGroup();
        if (own.empty())
        {
            why = "no pids controller among this process's control groups (/proc/self/cgroup)";
            return;
        }
        parent = "/sys/fs/cgroup/pids" + (own == "/" ? std::string() : own);
        const auto candidate = parent + "/quorvelle-thread-limit-" + std::to_string (::getpid());
        if (::mkdir (candidate.c_str(), 0755) != 0)
        {
            why = "mkdir " + candidate + ": " + std::strerror (errno);
            return;
        }
        path = candidate;
    }
    ~PidsGroup()
    {
        if (path.empty())
            return;
        pids_group_detail::writeText (path + "/pids.max", "max");
        // Emptied (the program ends before this), it can be removed; a task still leaving it
        // (being reaped) keeps it busy for a moment.
        waitUntil ([this]
        {
            for (const auto& pid : pids_group_detail::lineSet (pids_group_detail::readText (path + "/cgroup.procs")))
                pids_group_detail::writeText (parent + "/cgroup.procs", pid);
            return ::rmdir (path.c_str()) == 0 || errno == ENOENT;
        }, 10000, 10);
    }

    bool made() const { return ! path.empty(); }
    const std::string& whyNot() const { return why; }

    std::string add (int pid) const { return pids_group_detail::writeText (path + "/cgroup.procs", std::to_string (pid)); }
    std::string limit (const std::string& max) const { return pids_group_detail::writeText (path + "/pids.max", max); }
    int current() const { return std::atoi (pids_group_detail::readText (path + "/pids.current").c_str()); }
    std::set<std::string> tasks() const { return pids_group_detail::lineSet (pids_group_detail::readText (path + "/tasks")); }
    // How many times the limit has refused a new task in this group.
    int refusals() const
    {
        const auto events = pids_group_detail::readText (path + "/pids.events");
        return events.rfind ("max ", 0) == 0 ? std::atoi (events.c_str() + 4) : -1;
    }

    // Waits until the task count has not changed for `idleMs`; that count, or -1.
    int settled() const
    {
        auto count = current();
        auto since = std::chrono::steady_clock::now();
        const bool stable = waitUntil ([&]
        {
            const auto now = current();
            if (now != count)
            {
                count = now;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since >= std::chrono::milliseconds (pids_group_detail::idleMs);
        }, 60000, 10);
        return stable ? count : -1;
    }

private:
    static std::string ownGroup() { return control_group::ownGroup ("pids"); }

    std::string parent, path, why;
};

} // namespace quorvelle::test
