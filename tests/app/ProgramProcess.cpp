/*
 * Runs the program as a child process for a test and gathers what it prints. The constructor wires
 * three pipes, spawns the child and starts a reader thread for each output stream; the readers
 * append to shared storage under `lock` and signal `changed`, on which the waiting methods sleep.
 * Teardown has a fixed order: kill the group, reap the child, close its stdin, join the readers,
 * then close the descriptors they read from.
 */
#include "ProgramProcess.h"

#include "platform/FrontEndHost.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvelle::test
{
std::string ProgramProcess::programPath()
{
    const char* dir = std::getenv ("QUORVELLE_BUILD_DIR");
    return std::string (dir != nullptr ? dir : ".") + "/quorvelle";
}

ProgramProcess::ProgramProcess (std::vector<std::string> arguments) : ProgramProcess (std::move (arguments), programPath()) {}

std::vector<std::string> ProgramProcess::environmentWith (const std::vector<std::string>& changes)
{
    // Defaults come first so that the caller's changes win: with { "QUORVELLE_VERBOSE" } the
    // default 1 is added in the first round and erased again in the third.
    std::vector<std::string> changed { "QUORVELLE_VERBOSE=1", "DISPLAY" };
    changed.insert (changed.end(), changes.begin(), changes.end());

    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry)
        result.emplace_back (*entry);
    for (const auto& change : changed)
    {
        const auto name = change.substr (0, change.find ('='));
        // The "=" is part of the comparison, so removing DISPLAY leaves a variable such as
        // DISPLAY_NAME alone.
        result.erase (std::remove_if (result.begin(), result.end(), [&] (const std::string& e) { return e.compare (0, name.size() + 1, name + "=") == 0; }),
                      result.end());
        if (change.find ('=') != std::string::npos)
            result.push_back (change);
    }
    return result;
}

ProgramProcess::ProgramProcess (std::vector<std::string> arguments, const std::string& program, std::vector<std::string> environment)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own stdin open and miss the end of input after closeStdin(). The dup2 copies below survive
    // the exec.
    if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0 || ::pipe2 (err, O_CLOEXEC) != 0)
        return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, err[1], 2);

    const auto path = program;
    std::vector<char*> argv { const_cast<char*> (path.c_str()) };
    for (auto& a : arguments)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    // A process group of its own: whatever the program starts in turn (a peer's browser, a
    // decoder) is ended with it, on every path out of the test.
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid the group id, which is why the destructor can address the
    // group as -pid.
    posix_spawnattr_setpgroup (&attributes, 0);

    // envp points into these strings, so they must live until posix_spawn has returned.
    auto variables = environmentWith (environment);
    std::vector<char*> envp;
    for (auto& v : variables)
        envp.push_back (v.data());
    envp.push_back (nullptr);

    pid_t child = -1;
    if (posix_spawn (&child, path.c_str(), &actions, &attributes, argv.data(), envp.data()) == 0)
        pid = child;
    posix_spawn_file_actions_destroy (&actions);
    posix_spawnattr_destroy (&attributes);

    ::close (in[0]);
    ::close (out[1]);
    ::close (err[1]);
    // The parent has closed the child's ends before the readers start: a write end left open here
    // would keep read() from reporting the end of the stream.
    stdinFd = in[1];
    stdoutFd = out[0];
    stderrFd = err[0];
    outReader = std::thread ([this] { readStdout(); });
    errReader = std::thread ([this] { readStderr(); });
}

ProgramProcess::~ProgramProcess()
{
    if (pid > 0)
    {
        // The whole group, also when the program itself has ended and left children behind.
        ::kill (-pid, SIGKILL);
        waitForExit (5000);
    }
    closeStdin();
    if (outReader.joinable())
        outReader.join();
    if (errReader.joinable())
        errReader.join();
    // Closed after the joins, because the readers use these descriptors without a lock.
    for (int fd : { stdoutFd, stderrFd })
        if (fd >= 0)
            ::close (fd);
}

// Bytes after the last newline wait in `pending`: reads of "a\nb" and "c\n" give the lines "a" and
// "bc", the second with the later read's time. An unfinished last line is not recorded.
void ProgramProcess::readStdout()
{
    std::string pending;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read (stdoutFd, buffer, sizeof (buffer))) > 0;)
    {
        const auto arrivedMs = juce::Time::getMillisecondCounterHiRes();
        pending.append (buffer, (size_t) n);
        size_t start = 0;
        for (auto nl = pending.find ('\n'); nl != std::string::npos; nl = pending.find ('\n', start))
        {
            std::scoped_lock sl (lock);
            outLines.push_back (pending.substr (start, nl - start));
            outTimesMs.push_back (arrivedMs);
            start = nl + 1;
        }
        pending.erase (0, start);
        changed.notify_all();
    }
    std::scoped_lock sl (lock);
    ++readersAtEnd;
    changed.notify_all();
}

void ProgramProcess::readStderr()
{
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read (stderrFd, buffer, sizeof (buffer))) > 0;)
    {
        std::scoped_lock sl (lock);
        errText.append (buffer, (size_t) n);
        changed.notify_all();
    }
    std::scoped_lock sl (lock);
    ++readersAtEnd;
    changed.notify_all();
}

bool ProgramProcess::send (const std::string& line)
{
    if (stdinFd < 0)
        return false;
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size())
    {
        // A pipe may take part of the text, so the next write continues at `done`.
        const auto n = ::write (stdinFd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += (size_t) n;
    }
    return true;
}

bool ProgramProcess::send (const juce::var& payload)
{
    return send (platform::toCompactJson (payload));
}

void ProgramProcess::closeStdin()
{
    if (stdinFd >= 0)
        ::close (stdinFd);
    // The -1 makes a second call, such as the destructor's, harmless and lets send() return false.
    stdinFd = -1;
}

std::optional<size_t> ProgramProcess::waitForEvent (const std::function<bool (const juce::var&)>& predicate, int timeoutMs, size_t from)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    size_t next = from;
    std::unique_lock ul (lock);
    for (;;)
    {
        while (next < outLines.size())
        {
            const auto line = outLines[next];
            // The lock is released while parsing and matching, so the readers keep going and the
            // predicate may call lines(). Lines are only appended, so `next` stays valid.
            ul.unlock();
            const bool match = predicate (juce::JSON::parse (juce::String::fromUTF8 (line.data(), (int) line.size())));
            ul.lock();
            if (match)
                return next;
            ++next;
        }
        // Lines that arrived by the deadline are still examined, so a timeout of 0 checks what is
        // already there.
        if (changed.wait_until (ul, deadline) == std::cv_status::timeout && next >= outLines.size())
            return std::nullopt;
    }
}

std::optional<size_t> ProgramProcess::waitForAction (const juce::String& action, int timeoutMs, size_t from)
{
    return waitForEvent ([&] (const juce::var& v) { return v.getProperty ("action", {}).toString() == action; }, timeoutMs, from);
}

bool ProgramProcess::waitForStderr (const std::string& fragment, int timeoutMs)
{
    std::unique_lock ul (lock);
    return changed.wait_for (ul, std::chrono::milliseconds (timeoutMs), [&] { return errText.find (fragment) != std::string::npos; });
}

std::vector<std::string> ProgramProcess::lines() const
{
    std::scoped_lock sl (lock);
    return outLines;
}

std::vector<double> ProgramProcess::lineTimesMs() const
{
    std::scoped_lock sl (lock);
    return outTimesMs;
}

std::vector<juce::var> ProgramProcess::events() const
{
    std::vector<juce::var> parsed;
    for (const auto& line : lines())
        parsed.push_back (juce::JSON::parse (juce::String::fromUTF8 (line.data(), (int) line.size())));
    return parsed;
}

std::string ProgramProcess::stderrText() const
{
    std::scoped_lock sl (lock);
    return errText;
}

std::optional<int> ProgramProcess::waitForExit (int timeoutMs)
{
    if (exitStatus.has_value() || pid <= 0)
        return exitStatus;

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    for (;;)
    {
        int status = 0;
        const auto r = ::waitpid (pid, &status, WNOHANG);
        if (r == pid)
        {
            // An exit with status 3 gives 3; a death by SIGKILL (9) gives -1009. The value is kept
            // because a child can be reaped only once.
            exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : -1000 - WTERMSIG (status);
            // What the program wrote before it ended is read before the caller looks at it (a
            // child it left running may hold the pipes: then give up after a bound).
            std::unique_lock sl (lock);
            changed.wait_for (sl, std::chrono::seconds (10), [this] { return readersAtEnd >= 2; });
            return exitStatus;
        }
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return std::nullopt;
        juce::Thread::sleep (10);
    }
}

// More than a query: it may reap the child, store its status and wait for the readers to finish.
bool ProgramProcess::isRunning()
{
    return pid > 0 && ! waitForExit (0).has_value();
}

// Reaches the program alone, not its group. The check first avoids signalling a pid that was
// reaped and may since belong to another process.
void ProgramProcess::signal (int sig)
{
    if (isRunning())
        ::kill (pid, sig);
}
} // namespace quorvelle::test
