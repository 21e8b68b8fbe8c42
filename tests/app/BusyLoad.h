// Processes that keep cores busy for an end-to-end test that needs a loaded machine.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

namespace quorvelle::test
{
// `processes` copies of `yes` writing into /dev/null, killed by their ids when this ends.
class BusyLoad
{
public:
    explicit BusyLoad (int processes)
    {
        for (int i = 0; i < processes; ++i)
        {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
            char path[] = "/usr/bin/yes";
            char* argv[] = { path, nullptr };
            pid_t child = -1;
            if (posix_spawn (&child, path, &actions, nullptr, argv, environ) == 0)
                pids.push_back (child);
            posix_spawn_file_actions_destroy (&actions);
        }
    }
    ~BusyLoad()
    {
        for (const auto pid : pids)
            ::kill (pid, SIGKILL);
        for (const auto pid : pids)
            ::waitpid (pid, nullptr, 0);
    }
    BusyLoad (const BusyLoad&) = delete;
    BusyLoad& operator= (const BusyLoad&) = delete;
    size_t size() const { return pids.size(); }

private:
    std::vector<pid_t> pids;
};
} // namespace quorvelle::test
