// A freezer control group (cgroup v1) of a test's own, made beside the one the test runs in, which
// holds one thread of the program the test started: the thread stops where it is while the group is
// frozen and runs on when it thaws, and the rest of the program runs as shipped. Made and removed by
// the test; a system that gives the test no such group (no v1 freezer hierarchy at
// /sys/fs/cgroup/freezer, or no right to make a group there) says why not, for the test's skip.
#pragma once

#include "ControlGroupFiles.h"
#include "tests/support/WaitUntil.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::test
{
class FreezerGroup
{
public:
    FreezerGroup()
    {
        const auto own = control_group::ownGroup ("freezer");
        if (own.empty())
        {
            why = "no freezer controller among this process's control groups (/proc/self/cgroup)";
            return;
        }
        parent = "/sys/fs/cgroup/freezer" + (own == "/" ? std::string() : own);
        const auto candidate = parent + "/quorvelle-held-thread-" + std::to_string (::getpid());
        if (::mkdir (candidate.c_str(), 0755) != 0)
        {
            why = "mkdir " + candidate + ": " + std::strerror (errno);
            return;
        }
        path = candidate;
    }
    ~FreezerGroup()
    {
        if (path.empty())
            return;
        release();
        // Emptied, it can be removed; a thread still leaving it (being reaped) keeps it busy for a moment.
        waitUntil ([this]
        {
            for (const auto& tid : control_group::lineSet (control_group::readText (path + "/tasks")))
                control_group::writeText (parent + "/tasks", tid);
            return ::rmdir (path.c_str()) == 0 || errno == ENOENT;
        }, 10000, 10);
    }
    FreezerGroup (const FreezerGroup&) = delete;
    FreezerGroup& operator= (const FreezerGroup&) = delete;

    bool made() const { return ! path.empty(); }
    const std::string& whyNot() const { return why; }

    // Stops thread `tid` (of any process) and returns once the kernel reports it frozen; "" when
    // done, else why not.
    std::string hold (int tid)
    {
        if (auto failed = control_group::writeText (path + "/tasks", std::to_string (tid)); ! failed.empty())
            return failed;
        if (auto failed = control_group::writeText (path + "/freezer.state", "FROZEN"); ! failed.empty())
            return failed;
        if (! waitUntil ([this] { return state() == "FROZEN"; }, 10000, 1))
            return "the group did not freeze (state " + state() + ")";
        return {};
    }

    // Lets the held thread run on and moves it back to the test's own group; "" when done.
    std::string release()
    {
        if (auto failed = control_group::writeText (path + "/freezer.state", "THAWED"); ! failed.empty())
            return failed;
        if (! waitUntil ([this] { return state() == "THAWED"; }, 10000, 1))
            return "the group did not thaw (state " + state() + ")";
        for (const auto& tid : control_group::lineSet (control_group::readText (path + "/tasks")))
            control_group::writeText (parent + "/tasks", tid);
        return {};
    }

private:
    std::string state() const
    {
        auto text = control_group::readText (path + "/freezer.state");
        while (! text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    std::string parent, path, why;
};

// The id of the thread of process `pid` whose name (/proc/<pid>/task/<tid>/comm, which keeps a
// name's first 15 bytes) is `name`; -1 when it has none. The main thread's id is the process's own.
inline int threadNamed (int pid, std::string name)
{
    name = name.substr (0, 15);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator ("/proc/" + std::to_string (pid) + "/task", error))
    {
        auto comm = control_group::readText (entry.path().string() + "/comm");
        while (! comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm == name)
            return std::stoi (entry.path().filename().string());
    }
    return -1;
}
} // namespace quorvelle::test
