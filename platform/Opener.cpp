/*
 * Starts xdg-open as a child process with the target as one of its arguments. openWithDesktop
 * first looks for a test opener set through setOpenerForTesting; without one it searches PATH and
 * spawns the program it finds. A mutex guards the test opener. openWithDesktop takes folders as
 * well as URLs and does not call isOpenableUrl, so the URL rule holds only where a caller asks it
 * first.
 */
#include "platform/Opener.h"
#include "platform/Utf8Text.h"

#include <cstring>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quorvelle::platform
{
namespace
{
    std::mutex openerLock;
    std::function<bool (const juce::StringArray&)> testOpener;

    bool spawnDetached (const juce::File& executable, const juce::StringArray& arguments)
    {
        std::vector<std::string> storage;
        storage.reserve (static_cast<size_t> (arguments.size()));
        for (const auto& argument : arguments)
            storage.emplace_back (argument.toStdString());

        // argv points into the strings of `storage`, so `storage` must neither change nor go away
        // before posix_spawn returns.
        std::vector<char*> argv;
        for (auto& argument : storage)
            argv.push_back (argument.data());
        argv.push_back (nullptr);

        pid_t pid = 0;
        // posix_spawn returns the error number itself and does not report through errno, hence
        // strerror on `failure`.
        if (const int failure = posix_spawn (&pid, executable.getFullPathName().toRawUTF8(), nullptr, nullptr, argv.data(), environ); failure != 0)
        {
            juce::Logger::writeToLog ("[Opener] " + executable.getFullPathName() + ": " + textFromCString (std::strerror (failure)));
            return false;
        }

        // An ended child stays a zombie until it is waited for; waiting here would block the
        // caller for as long as the child runs.
        std::thread ([pid] {
            int status = 0;
            while (waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
        return true;
    }
} // namespace

juce::File findExecutableInPath (const juce::String& name)
{
    const auto path = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/local/bin:/usr/bin:/bin");
    for (const auto& folder : juce::StringArray::fromTokens (path, ":", {}))
    {
        if (folder.isEmpty())
            continue;
        const juce::File candidate = juce::File (folder).getChildFile (name);
        // A folder can carry the execute bit too, so existsAsFile has to rule it out.
        if (candidate.existsAsFile() && ::access (candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
            return candidate;
    }
    return {};
}

bool isOpenableUrl (const juce::String& url)
{
    const auto lower = url.trim().toLowerCase();
    return lower.startsWith ("http://") || lower.startsWith ("https://") || lower.startsWith ("mailto:");
}

bool openWithDesktop (const juce::String& target)
{
    const juce::StringArray arguments { "xdg-open", target };
    {
        // The lock is held while the test opener runs, so that opener must not call
        // setOpenerForTesting or openWithDesktop.
        std::lock_guard<std::mutex> guard (openerLock);
        if (testOpener != nullptr)
            return testOpener (arguments);
    }

    const auto opener = findExecutableInPath ("xdg-open");
    if (opener == juce::File())
    {
        juce::Logger::writeToLog ("[Opener] xdg-open not found; cannot open: " + target);
        return false;
    }
    if (! spawnDetached (opener, arguments))
    {
        juce::Logger::writeToLog ("[Opener] could not start xdg-open for: " + target);
        return false;
    }
    return true;
}

void setOpenerForTesting (std::function<bool (const juce::StringArray&)> opener)
{
    std::lock_guard<std::mutex> guard (openerLock);
    testOpener = std::move (opener);
}
} // namespace quorvelle::platform
