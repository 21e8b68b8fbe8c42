// The deletion of an import's source in a process of its own. A deletion can take seconds in the
// system (a disk freeing a long take, a share answering late), and a thread of the program in it
// would keep the whole process from ending until it returns, whatever the program's own end does.
// The remover is this program started again with `sourceRemovalArgument`: it holds the file open
// while it removes the name (the name goes at once; the space is freed only as the last hold goes,
// by a process of its own), tells the outcome over a pipe, and, when no one takes it any more (the
// program has ended), appends the line it was given and the outcome to the program's log file.
#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace quorvelle::platform
{
// The first argument that makes the program a remover: the file, the log file, the line to log, and
// the take the file must still be ("<size>:<modified ns>"; "-1:-1" for any).
inline constexpr const char* sourceRemovalArgument = "--remove-kept-source";

// Runs the remover (argv as main has it); its exit status.
int runSourceRemoval (int argc, char* argv[]);
// Called by the program's main, whose executable runs the remover when started with the argument:
// only then is a remover started (elsewhere, a test's executable, the deletion stays in-process).
void offerSourceRemovalProcess() noexcept;

enum class SourceRemovalOutcome
{
    deleted,
    goneAlready,
    kept,        // it could not be deleted
    stillWritten // kept: its size or modification time had moved since the take it was to be
};

// The take a source to remove must still be: its size and modification time (nanoseconds since
// 1970) as its reader first saw them. A size below 0: any take.
struct SourceTake
{
    juce::int64 size = -1;
    juce::int64 modifiedNs = -1;
};

// Removes `source` in this process, as the remover does: only while it is still `take` (a take
// still being recorded is kept).
SourceRemovalOutcome removeSourceHere (const juce::File& source, const SourceTake& take);

// What the log says of the outcome, after the import's own words: "; its source is deleted", ...
juce::String sourceRemovalText (SourceRemovalOutcome outcome);

// Appends `line` to `logFile` with the local time in front, as the program's log has it: for a line
// written where the program's logger may be gone.
void appendLineToLogFile (const juce::File& logFile, const juce::String& line);

// One remover started from the program. Threads: one owner thread.
class SourceRemoval
{
public:
    // Starts the remover of `source`, which removes it only while it is still `take`; `lateLine` is
    // the line it logs (the outcome's text after it) to `logFile` when the program no longer takes
    // its outcome. Not started: `started` is false (no process could be had, or this executable
    // runs no remover).
    SourceRemoval (const juce::File& source, const juce::File& logFile, const juce::String& lateLine, const SourceTake& take = {});
    ~SourceRemoval(); // leaves the remover to itself

    bool started() const noexcept { return pid > 0; }
    // The outcome, waiting at most `ms` for it; empty while the deletion is under way.
    std::optional<SourceRemovalOutcome> waitForOutcome (int ms);
    // The program no longer takes the outcome: the remover logs it itself.
    void leave();

private:
    int pid = -1;
    int outcomeFd = -1;
    juce::File source;

    JUCE_DECLARE_NON_COPYABLE (SourceRemoval)
};
} // namespace quorvelle::platform
