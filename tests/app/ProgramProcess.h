#pragma once

#include "platform/EventSink.h"

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvelle::test
{
// The "action" of an event or request the program sent, "" when it has none.
inline juce::String actionOf (const juce::var& v) { return v.getProperty ("action", {}).toString(); }

// The real program, started with pipes on stdin, stdout and stderr (it inherits the test's HOME
// and network namespace). Reader threads collect stdout lines and stderr text.
//
// The program is started verbose (QUORVELLE_VERBOSE=1), so that every log line the tests look for
// is on its stderr, and without a display (no DISPLAY), so that no window's web view joins the
// loopback host as a page of its own; `environment` changes that and more: each "NAME=value" sets
// a variable, each "NAME" alone removes it.
class ProgramProcess
{
public:
    explicit ProgramProcess (std::vector<std::string> arguments = { "--bridge-stdio" });
    // Runs the binary at `program` (an absolute path) instead of the built one.
    ProgramProcess (std::vector<std::string> arguments, const std::string& program, std::vector<std::string> environment = {});
    ~ProgramProcess(); // kills a program still running

    static std::string programPath();
    // The test's environment with the program's defaults above and `changes` applied, for every
    // start of the program by a test.
    static std::vector<std::string> environmentWith (const std::vector<std::string>& changes = {});

    bool started() const { return pid > 0; }
    // The program's process id (-1 when it did not start).
    int processId() const { return pid; }

    // Writes one line (a newline is appended). False when the program no longer reads.
    bool send (const std::string& line);
    bool send (const juce::var& payload);
    void closeStdin();

    // Waits for a stdout line (from index `from` on) that parses to JSON satisfying `predicate`;
    // returns its index.
    std::optional<size_t> waitForEvent (const std::function<bool (const juce::var&)>& predicate, int timeoutMs, size_t from = 0);
    std::optional<size_t> waitForAction (const juce::String& action, int timeoutMs, size_t from = 0);
    bool waitForStderr (const std::string& fragment, int timeoutMs);

    std::vector<std::string> lines() const;
    std::vector<juce::var> events() const; // every stdout line, parsed
    // When each stdout line arrived (juce::Time::getMillisecondCounterHiRes), one per line of lines().
    std::vector<double> lineTimesMs() const;
    std::string stderrText() const;

    // The exit status, once the program has ended within `timeoutMs`; -1000 - signal when killed.
    std::optional<int> waitForExit (int timeoutMs);
    bool isRunning();
    void signal (int sig);

private:
    void readStdout();
    void readStderr();

    int pid = -1;
    int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
    std::optional<int> exitStatus;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> outLines;
    std::vector<double> outTimesMs;
    std::string errText;
    std::thread outReader, errReader;
    int readersAtEnd = 0; // under `lock`: readers that reached the end of their stream
};

// The environment of a program whose HOME is `home` and whose storage root is `root`.
inline std::vector<std::string> homeWithRoot (const juce::File& home, const juce::File& root)
{
    for (const auto* folder : { ".config/Quorvelle", ".local/share", ".cache" })
        home.getChildFile (folder).createDirectory();
    home.getChildFile (".config/Quorvelle/storage-root").replaceWithText (root.getFullPathName());
    const auto path = home.getFullPathName().toStdString();
    return { "HOME=" + path, "XDG_CONFIG_HOME=" + path + "/.config", "XDG_DATA_HOME=" + path + "/.local/share",
             "XDG_CACHE_HOME=" + path + "/.cache" };
}

using quorvelle::makeObject;
} // namespace quorvelle::test
