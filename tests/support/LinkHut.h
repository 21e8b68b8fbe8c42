// Debian's LinkHut driven from a test: a child process on pipes (its keys on stdin, its status
// lines read back from stdout), ended by its own id. LinkHut plays through the JACK server named in
// its environment.
#pragma once

#include "tests/support/WaitUntil.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvelle::test
{
// A child process with its stdin and stdout on pipes; ended by its own id.
struct Child
{
    pid_t pid = -1;
    int in = -1, out = -1;

    static Child spawn (const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
    {
        int toChild[2], fromChild[2];
        if (pipe (toChild) != 0 || pipe (fromChild) != 0)
            return {};
        // Everything the child needs is built before the fork: it only duplicates and executes.
        std::vector<char*> args, env;
        for (const auto& a : argv)
            args.push_back (const_cast<char*> (a.c_str()));
        args.push_back (nullptr);
        for (char** e = environ; *e != nullptr; ++e)
            env.push_back (*e);
        for (const auto& e : extraEnv)
            env.push_back (const_cast<char*> (e.c_str()));
        env.push_back (nullptr);
        Child c;
        c.pid = fork();
        if (c.pid == 0)
        {
            dup2 (toChild[0], 0);
            dup2 (fromChild[1], 1);
            dup2 (fromChild[1], 2);
            close (toChild[1]);
            close (fromChild[0]);
            execvpe (args[0], args.data(), env.data());
            _exit (127);
        }
        close (toChild[0]);
        close (fromChild[1]);
        c.in = toChild[1];
        c.out = fromChild[0];
        return c;
    }

    void send (const std::string& keys) const { [[maybe_unused]] auto n = write (in, keys.data(), keys.size()); }

    void end()
    {
        if (pid <= 0)
            return;
        kill (pid, SIGTERM);
        for (int i = 0; i < 200; ++i)
        {
            if (waitpid (pid, nullptr, WNOHANG) == pid)
            {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        if (pid > 0)
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
            pid = -1;
        }
        close (in);
        close (out);
    }
};

// LinkHut's state line: "enabled | peers | quantum | sync [state] | tempo | beats | metro".
struct HutLine
{
    int peers = -1;
    double tempo = 0.0;
    double beats = 0.0;
    bool playing = false;
};

class LinkHut
{
public:
    explicit LinkHut (const std::string& server)
    {
        child = Child::spawn ({ "LinkHut" }, { "JACK_DEFAULT_SERVER=" + server, "JACK_NO_START_SERVER=1" });
        reader = std::thread ([this]
        {
            std::string pending;
            char buffer[4096];
            for (;;)
            {
                const auto n = read (child.out, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                for (ssize_t i = 0; i < n; ++i)
                {
                    if (buffer[i] == '\r' || buffer[i] == '\n')
                    {
                        parse (pending);
                        pending.clear();
                    }
                    else
                        pending += buffer[i];
                }
            }
        });
    }

    ~LinkHut()
    {
        child.send ("q");
        child.end();
        reader.join();
    }

    void keys (const std::string& k) const { child.send (k); }

    // Waits (bounded: a hang catcher) until LinkHut's latest line satisfies `ok`.
    template <typename Ok>
    bool waitFor (Ok&& ok, int timeoutMs = 20000)
    {
        return waitUntil ([&] { return ok (latest()); }, timeoutMs, 10);
    }

    HutLine latest()
    {
        const std::lock_guard<std::mutex> g (lock);
        return last;
    }

private:
    void parse (const std::string& line)
    {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t bar; (bar = line.find ('|', start)) != std::string::npos; start = bar + 1)
            fields.push_back (line.substr (start, bar - start));
        fields.push_back (line.substr (start));
        if (fields.size() < 6 || (fields[0].find ("yes") == std::string::npos && fields[0].find ("no") == std::string::npos))
            return;
        HutLine parsed;
        parsed.peers = std::atoi (fields[1].c_str());
        parsed.playing = fields[3].find ("[playing]") != std::string::npos;
        parsed.tempo = std::atof (fields[4].c_str());
        parsed.beats = std::atof (fields[5].c_str());
        const std::lock_guard<std::mutex> g (lock);
        last = parsed;
    }

    Child child;
    std::thread reader;
    std::mutex lock;
    HutLine last;
};
} // namespace quorvelle::test
