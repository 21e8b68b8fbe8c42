#include "platform/FileStamp.h"

#include "platform/TestLauncherSettings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>

namespace quorvelle::platform
{
namespace
{
// A test of the whole program stands a drive that spins up, or a share that stopped answering, in
// for every file asked here: each stat waits QUORVELLE_TEST_HELD_STAT_MS first (under the test
// launcher only).
void holdForTest()
{
    const auto heldMs = testLauncherNumber ("QUORVELLE_TEST_HELD_STAT_MS");
    if (heldMs.has_value() && *heldMs > 0.0)
        std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (*heldMs));
}

FileStamp statNow (const std::string& path, bool fresh)
{
    holdForTest();
    struct statx info {};
    if (::statx (AT_FDCWD, path.c_str(), fresh ? AT_STATX_FORCE_SYNC : AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE | STATX_MTIME, &info) == 0)
    {
        if (S_ISDIR (info.stx_mode))
            return { FileStamp::Answer::missing };
        return { FileStamp::Answer::found, (juce::int64) info.stx_size,
                 (juce::int64) info.stx_mtime.tv_sec * 1000000000 + (juce::int64) info.stx_mtime.tv_nsec };
    }
    // A system without statx: the plain look.
    struct stat plain {};
    if (errno != ENOSYS || ::stat (path.c_str(), &plain) != 0 || S_ISDIR (plain.st_mode))
        return { FileStamp::Answer::missing };
    return { FileStamp::Answer::found, (juce::int64) plain.st_size,
             (juce::int64) plain.st_mtim.tv_sec * 1000000000 + (juce::int64) plain.st_mtim.tv_nsec };
}
} // namespace

struct PendingFileStamp::Shared
{
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    FileStamp stamp;
};

namespace
{
// The looks under way, one per path: a file whose medium has not answered yet is not asked again
// until it does, so that a hung share holds one thread per file, however often it is asked. Never
// destroyed: a look that the medium answers while the process ends still finds them.
std::mutex& lookLock = *new std::mutex();
std::map<std::string, std::weak_ptr<PendingFileStamp::Shared>>& looks = *new std::map<std::string, std::weak_ptr<PendingFileStamp::Shared>>(); // under lookLock
std::atomic<int> looksWaiting { 0 };
} // namespace

int looksStillWaiting() noexcept { return looksWaiting.load(); }

PendingFileStamp::PendingFileStamp (const juce::File& file, bool fresh)
{
    if (file == juce::File())
    {
        shared = std::make_shared<Shared>();
        shared->stamp = { FileStamp::Answer::missing };
        shared->done = true;
        return;
    }
    const auto path = file.getFullPathName().toStdString();
    // A fresh look shares only another fresh one.
    const auto key = fresh ? path + std::string (1, '\0') + "fresh" : path;
    const std::scoped_lock lock (lookLock);
    if (const auto found = looks.find (key); found != looks.end())
        if ((shared = found->second.lock()) != nullptr)
            return; // answered when that look is
    shared = std::make_shared<Shared>();
    try
    {
        ++looksWaiting;
        std::thread ([state = shared, path, key, fresh]
        {
            const auto stamp = statNow (path, fresh);
            --looksWaiting;
            {
                const std::scoped_lock guard (lookLock);
                if (const auto found = looks.find (key); found != looks.end() && found->second.lock() == state)
                    looks.erase (found);
            }
            const std::scoped_lock guard (state->lock);
            state->stamp = stamp;
            state->done = true;
            state->answered.notify_all();
        }).detach();
        looks[key] = shared;
    }
    catch (const std::system_error&)
    {
        --looksWaiting;
        // No thread to ask with: it stays unanswered.
    }
}

PendingFileStamp::~PendingFileStamp() = default;
PendingFileStamp::PendingFileStamp (PendingFileStamp&&) noexcept = default;
PendingFileStamp& PendingFileStamp::operator= (PendingFileStamp&&) noexcept = default;

FileStamp PendingFileStamp::answerBy (double deadlineMs) const
{
    if (shared == nullptr)
        return {};
    const auto leftMs = std::max (0.0, deadlineMs - juce::Time::getMillisecondCounterHiRes());
    std::unique_lock guard (shared->lock);
    if (! shared->answered.wait_for (guard, std::chrono::duration<double, std::milli> (leftMs), [&] { return shared->done; }))
        return {};
    return shared->stamp;
}

FileStamp fileStampWithin (const juce::File& file, int boundMs, bool fresh)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + std::max (0, boundMs);
    return PendingFileStamp (file, fresh).answerBy (deadline);
}
FileStamp fileStampOfIdentity (const juce::String& identity)
{
    juce::StringArray parts;
    parts.addTokens (identity, ":", {});
    if (parts.size() != 4 || ! parts[2].containsOnly ("0123456789") || parts[2].isEmpty())
        return {};
    const auto seconds = parts[3].upToFirstOccurrenceOf (".", false, false), nanoseconds = parts[3].fromFirstOccurrenceOf (".", false, false);
    if (seconds.isEmpty() || nanoseconds.isEmpty() || ! seconds.trimCharactersAtStart ("-").containsOnly ("0123456789")
        || ! nanoseconds.containsOnly ("0123456789"))
        return {};
    return { FileStamp::Answer::found, parts[2].getLargeIntValue(), seconds.getLargeIntValue() * 1000000000 + nanoseconds.getLargeIntValue() };
}

bool isSameTake (const FileStamp& a, const FileStamp& b)
{
    return a.answer == FileStamp::Answer::found && b.answer == FileStamp::Answer::found && a.size == b.size && a.modifiedNs == b.modifiedNs;
}
} // namespace quorvelle::platform
