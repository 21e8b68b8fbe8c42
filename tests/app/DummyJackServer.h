// A JACK server without hardware for the end-to-end checks (jackd's dummy backend), under a name
// of its own and stopped by its process id on every path, and the JACK tools the checks run.
#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <spawn.h>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quorvelle::test
{
inline constexpr int jackToolMs = 20000;

// A JACK tool run to its end with the test's environment; its standard output, or nothing when it
// could not start, did not end in time or failed. A client of libjack can deadlock inside the
// library (seen with jack_wait while a server was starting), so the run is bounded as a whole: the
// tools' output is a few lines, which the pipe holds until the tool has ended.
inline std::optional<juce::String> runTool (const juce::StringArray& command, int timeoutMs = jackToolMs)
{
    juce::ChildProcess tool;
    if (! tool.start (command, juce::ChildProcess::wantStdOut))
        return std::nullopt;
    if (! tool.waitForProcessToFinish (timeoutMs))
    {
        tool.kill();
        return std::nullopt;
    }
    auto output = tool.readAllProcessOutput();
    if (tool.getExitCode() != 0)
        return std::nullopt;
    return output;
}

// `jackd -d dummy` under a name of its own, stopped by its process id on every path.
class DummyJackServer
{
public:
    // `synchronous` runs the server in its synchronous mode (-S), in which it waits for its clients
    // instead of dropping periods when the machine is loaded. `realtime` runs it, and its clients'
    // process threads, in the real-time scheduling class, as jackd does by default.
    explicit DummyJackServer (const juce::File& logFile, const juce::String& prefix = "quorvelle-smoke", bool synchronous = false,
                              bool realtime = false)
        : name (prefix + "-" + juce::String (::getpid())), log (logFile)
    {
        ::setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        ::setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);

        const std::string path = "/usr/bin/jackd";
        // A long client timeout: on a loaded machine a port connection must not be dropped as late.
        std::vector<std::string> args { path, "-n", name.toStdString(), realtime ? "-R" : "-r", "-t", "10000" };
        if (synchronous)
            args.push_back ("-S");
        for (const char* a : { "-d", "dummy", "-r", "48000", "-p", "256", "-P", "8", "-C", "0" })
            args.push_back (a);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, log.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        pid_t child = -1;
        if (posix_spawn (&child, path.c_str(), &actions, nullptr, argv.data(), environ) == 0)
            pid = child;
        posix_spawn_file_actions_destroy (&actions);
    }

    ~DummyJackServer()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            if (! reaped (10000))
            {
                ::kill (pid, SIGKILL);
                reaped (10000);
            }
        }
        ::unsetenv ("JACK_DEFAULT_SERVER");
    }

    // Waits (bounded) until the server answers. A jack_wait stuck in libjack is ended and asked
    // again, a few times, while the server keeps running.
    bool waitUntilRunning() const
    {
        for (int attempt = 0; attempt < 4 && pid > 0; ++attempt)
            if (runTool ({ "jack_wait", "-s", name, "-w", "-t", "10" }, 15000).has_value())
                return true;
        return false;
    }

    juce::String logText() const { return log.loadFileAsString(); }

    const juce::String name;

private:
    bool reaped (int timeoutMs)
    {
        for (const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs; juce::Time::getMillisecondCounter() < end;)
        {
            if (::waitpid (pid, nullptr, WNOHANG) == pid)
                return true;
            juce::Thread::sleep (20);
        }
        return false;
    }

    juce::File log;
    pid_t pid = -1;
};

// A JACK tool that runs in the background until it ends by itself (killed if still running).
class BackgroundTool
{
public:
    explicit BackgroundTool (const juce::StringArray& command) { started = process.start (command, juce::ChildProcess::wantStdOut); }
    ~BackgroundTool()
    {
        if (process.isRunning())
            process.kill();
    }
    // Waits (bounded) for the tool's end. A recorder's seconds are the server's: a synchronous server
    // on a loaded machine runs slower than the clock, so the bound is a long one that only catches a hang.
    bool waitForEnd (int timeoutMs = 120000) { return started && process.waitForProcessToFinish (timeoutMs) && process.getExitCode() == 0; }
    bool started = false;

private:
    juce::ChildProcess process;
};

// True when `jack_lsp -c`'s text (each port, then its connections indented) shows `port` connected to `to`.
inline bool jackPortConnected (const juce::String& lsp, const juce::String& port, const juce::String& to)
{
    juce::StringArray lines;
    lines.addLines (lsp);
    for (int i = 0; i < lines.size(); ++i)
    {
        if (lines[i] != port)
            continue;
        for (int j = i + 1; j < lines.size() && lines[j].startsWithChar (' '); ++j)
            if (lines[j].trim() == to)
                return true;
    }
    return false;
}

// One listing takes well under a second even on a loaded machine, but `jack_lsp` now and then hangs
// inside libjack for good (seen under load: one listing took all of a 20 s wait). A listing is given
// this long; one that has not ended is killed and the next one asked.
inline constexpr int jackListingMs = 5000;

// Waits (bounded as a whole) until every pair of ports is connected, as `jack_lsp -c` shows them.
// When they are not, the last listing (or why there was none) goes to the test's error output.
inline bool waitForJackConnections (const std::vector<std::pair<juce::String, juce::String>>& pairs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) jackToolMs;
    juce::String last = "no listing was asked for";
    int listings = 0;
    for (auto now = juce::Time::getMillisecondCounter(); now < deadline; now = juce::Time::getMillisecondCounter())
    {
        const auto ports = runTool ({ "jack_lsp", "-c" }, (int) std::min<juce::uint32> (deadline - now, jackListingMs));
        ++listings;
        if (ports.has_value()
            && std::all_of (pairs.begin(), pairs.end(), [&] (const auto& p) { return jackPortConnected (*ports, p.first, p.second); }))
            return true;
        last = ports.has_value() ? *ports : juce::String ("jack_lsp failed or did not end in time");
        juce::Thread::sleep (50);
    }
    std::cerr << "the connections did not come within " << jackToolMs << " ms (" << listings << " listings); the last:\n" << last << std::endl;
    return false;
}

// Waits (bounded) until `jack_lsp -c` lists something holding `fragment`, such as a client's name.
inline bool waitForJackListing (const juce::String& fragment)
{
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        if (const auto ports = runTool ({ "jack_lsp", "-c" }, jackListingMs); ports.has_value() && ports->contains (fragment))
            return true;
        juce::Thread::sleep (50);
    }
    return false;
}
} // namespace quorvelle::test
