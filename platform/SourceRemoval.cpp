#include "platform/SourceRemoval.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvelle::platform
{
namespace
{
// The outcome as the remover sends it: one byte.
constexpr char deletedByte = 'd', goneByte = 'g', keptByte = 'k', writtenByte = 'w';
// The remover's end of the pipe.
constexpr int outcomeFdInRemover = 3;
std::atomic<bool> removerOffered { false };

const char* outcomeText (char outcome)
{
    switch (outcome)
    {
        case deletedByte: return "; its source is deleted";
        case goneByte: return "; its source was gone already";
        case writtenByte: return "; its source is kept: the take was still being written as it was to be deleted";
        default: return "; its source is kept (it could not be deleted)";
    }
}

// Appends one line to the log file, with the local time in front as the program's log has it.
void appendToLog (const char* logPath, const std::string& line)
{
    const int fd = ::open (logPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    timeval now {};
    ::gettimeofday (&now, nullptr);
    tm local {};
    ::localtime_r (&now.tv_sec, &local);
    char stamp[40];
    const auto length = std::strftime (stamp, sizeof (stamp), "%Y-%m-%d %H:%M:%S", &local);
    std::string text (stamp, length);
    char millis[8];
    std::snprintf (millis, sizeof (millis), ".%03d ", (int) (now.tv_usec / 1000));
    text += millis + line + "\n";
    [[maybe_unused]] const auto n = ::write (fd, text.data(), text.size());
    ::close (fd);
}

// Removes the file at `path` unless it has moved from `take` (a size below 0: any take). `held` is
// the caller's hold of it (O_PATH; -1: none), through which it is looked at, so that what is
// compared is what is removed.
char removeUnlessMoved (const char* path, int held, const SourceTake& take)
{
    char outcome = deletedByte;
    // Asked of the medium itself: a share's cache of the file's size may still give the open's.
    struct statx now {};
    struct stat plain {};
    bool looked = take.size >= 0 && held >= 0
                  && ::statx (held, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_SIZE | STATX_MTIME, &now) == 0;
    // A system without statx: the plain look.
    if (! looked && take.size >= 0 && held >= 0 && errno == ENOSYS && ::fstat (held, &plain) == 0)
    {
        looked = true;
        now.stx_mode = (decltype (now.stx_mode)) plain.st_mode;
        now.stx_size = (decltype (now.stx_size)) plain.st_size;
        now.stx_mtime.tv_sec = plain.st_mtim.tv_sec;
        now.stx_mtime.tv_nsec = (decltype (now.stx_mtime.tv_nsec)) plain.st_mtim.tv_nsec;
    }
    if (looked && S_ISREG (now.stx_mode)
        && ((juce::int64) now.stx_size != take.size || (juce::int64) now.stx_mtime.tv_sec * 1000000000 + now.stx_mtime.tv_nsec != take.modifiedNs))
        outcome = writtenByte;
    else if (::unlink (path) != 0)
        outcome = errno == ENOENT || errno == ENOTDIR ? goneByte : keptByte;
    return outcome;
}

SourceRemovalOutcome outcomeOf (char outcome)
{
    switch (outcome)
    {
        case deletedByte: return SourceRemovalOutcome::deleted;
        case goneByte: return SourceRemovalOutcome::goneAlready;
        case writtenByte: return SourceRemovalOutcome::stillWritten;
        default: return SourceRemovalOutcome::kept;
    }
}

char byteOf (SourceRemovalOutcome outcome)
{
    switch (outcome)
    {
        case SourceRemovalOutcome::deleted: return deletedByte;
        case SourceRemovalOutcome::goneAlready: return goneByte;
        case SourceRemovalOutcome::stillWritten: return writtenByte;
        case SourceRemovalOutcome::kept: break;
    }
    return keptByte;
}
} // namespace

int runSourceRemoval (int argc, char* argv[])
{
    if (argc < 5)
        return 2;
    // The process the program started ends at once, so that the program never waits on the
    // removal; the remover goes on as a child of the system's.
    if (const auto child = ::fork(); child > 0)
        ::_exit (0);
    ::signal (SIGPIPE, SIG_IGN);
    const char* source = argv[2];
    SourceTake take;
    if (argc > 5)
    {
        const juce::String text (argv[5]);
        take = { text.upToFirstOccurrenceOf (":", false, false).getLargeIntValue(), text.fromFirstOccurrenceOf (":", false, false).getLargeIntValue() };
    }
    // Held while the name goes: the space is freed only as this hold goes, after the outcome.
    const int held = ::open (source, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const auto outcome = removeUnlessMoved (source, held, take);
    if (::write (outcomeFdInRemover, &outcome, 1) != 1)
        appendToLog (argv[3], std::string (argv[4]) + outcomeText (outcome));
    ::close (outcomeFdInRemover);
    if (held >= 0)
        ::close (held);
    return 0;
}

void offerSourceRemovalProcess() noexcept { removerOffered = true; }

juce::String sourceRemovalText (SourceRemovalOutcome outcome)
{
    return outcomeText (byteOf (outcome));
}

SourceRemovalOutcome removeSourceHere (const juce::File& source, const SourceTake& take)
{
    const auto path = source.getFullPathName();
    const int held = ::open (path.toRawUTF8(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const auto outcome = removeUnlessMoved (path.toRawUTF8(), held, take);
    if (held >= 0)
        ::close (held);
    return outcomeOf (outcome);
}

void appendLineToLogFile (const juce::File& logFile, const juce::String& line)
{
    appendToLog (logFile.getFullPathName().toRawUTF8(), line.toStdString());
}

SourceRemoval::SourceRemoval (const juce::File& sourceIn, const juce::File& logFile, const juce::String& lateLine, const SourceTake& take)
    : source (sourceIn)
{
    if (! removerOffered.load())
        return;
    int ends[2];
    if (::pipe2 (ends, O_CLOEXEC) != 0)
        return;
    // Both ends above the remover's own numbers, so that its end is moved, never left, in place.
    int readEnd = ::fcntl (ends[0], F_DUPFD_CLOEXEC, 10), writeEnd = ::fcntl (ends[1], F_DUPFD_CLOEXEC, 10);
    ::close (ends[0]);
    ::close (ends[1]);
    if (readEnd < 0 || writeEnd < 0)
    {
        if (readEnd >= 0)
            ::close (readEnd);
        if (writeEnd >= 0)
            ::close (writeEnd);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // Nothing of the program's reaches the remover: no terminal or front-end pipe, no lock, no device.
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, writeEnd, outcomeFdInRemover);
    posix_spawn_file_actions_addclosefrom_np (&actions, outcomeFdInRemover + 1);

    std::string program = "/proc/self/exe", name = "quorvelle", argument = sourceRemovalArgument;
    std::string sourcePath = source.getFullPathName().toStdString(), logPath = logFile.getFullPathName().toStdString(), line = lateLine.toStdString();
    std::string expected = std::to_string (take.size) + ":" + std::to_string (take.modifiedNs);
    char* argv[] = { name.data(), argument.data(), sourcePath.data(), logPath.data(), line.data(), expected.data(), nullptr };
    pid_t child = -1;
    const bool spawned = ::posix_spawn (&child, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy (&actions);
    ::close (writeEnd);
    if (! spawned)
    {
        ::close (readEnd);
        return;
    }
    pid = child;
    outcomeFd = readEnd;
    // The started process only hands the work on and ends.
    int status = 0;
    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
}

SourceRemoval::~SourceRemoval() { leave(); }

std::optional<SourceRemovalOutcome> SourceRemoval::waitForOutcome (int ms)
{
    if (outcomeFd < 0)
        return SourceRemovalOutcome::kept;
    pollfd ready { outcomeFd, POLLIN, 0 };
    const int n = ::poll (&ready, 1, ms);
    if (n <= 0)
        return std::nullopt;
    char outcome = 0;
    const auto got = ::read (outcomeFd, &outcome, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return std::nullopt;
    ::close (outcomeFd);
    outcomeFd = -1;
    if (got != 1) // the remover ended without a word: the file says what became of it
        return source.existsAsFile() ? SourceRemovalOutcome::kept : SourceRemovalOutcome::deleted;
    return outcomeOf (outcome);
}

void SourceRemoval::leave()
{
    if (outcomeFd >= 0)
        ::close (outcomeFd);
    outcomeFd = -1;
}
} // namespace quorvelle::platform
