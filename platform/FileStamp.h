// What a file's metadata says of it (its size and modification time), asked without waiting on a
// medium that does not answer: a stat of a file on a hung share or on a drive spinning up blocks
// for as long as the medium takes, so it runs on a thread of its own and its caller waits only a
// short bound for it.
// Threads: any.
#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace quorvelle::platform
{
struct FileStamp
{
    enum class Answer
    {
        found,      // a file is there: `size` and `modifiedNs` tell it
        missing,    // nothing is there, or a folder (or it cannot be asked)
        unanswered, // the medium did not answer within the bound (or no thread could ask it)
    };

    Answer answer = Answer::unanswered;
    juce::int64 size = -1;
    juce::int64 modifiedNs = -1; // since 1970-01-01
};

// A stat of `file` (links followed) asked on a thread of its own from construction on, so that
// its caller can do other work meanwhile and then wait for the answer until a deadline. The
// thread goes on alone when its asker stops waiting, and ends whenever the medium answers. A file
// is looked at once at a time: a stamp asked while a look at the same path is under way (a share
// that has not answered it yet) takes that look's answer, and starts no thread of its own.
class PendingFileStamp
{
public:
    // `fresh`: asked of the medium itself, never of the system's cache of what it said of the file
    // (a share or another filesystem in user space may keep that for a while).
    explicit PendingFileStamp (const juce::File& file, bool fresh = false);
    ~PendingFileStamp();
    PendingFileStamp (PendingFileStamp&&) noexcept;
    PendingFileStamp& operator= (PendingFileStamp&&) noexcept;

    // The answer, waited for until `deadlineMs` (juce::Time::getMillisecondCounterHiRes); unanswered
    // when it has not come by then.
    FileStamp answerBy (double deadlineMs) const;

    // The answer one look at a file gives; every stamp asked of that file while the look is under
    // way shares it.
    struct Shared;

private:
    std::shared_ptr<Shared> shared;
};

// Looks (stats on their own threads) whose medium has not answered yet: a process that ends while
// one waits in the system must not tear its statics down under it.
int looksStillWaiting() noexcept;

// A stat of `file`, waited for at most `boundMs` (`fresh` as for PendingFileStamp).
FileStamp fileStampWithin (const juce::File& file, int boundMs, bool fresh = false);

// The stamp of a file as it was when opened, from its identity ("dev:ino:size:sec.nsec", as
// regularFileIdentity gives it): found with that size and time; unanswered for any other text.
FileStamp fileStampOfIdentity (const juce::String& identity);

// Whether two stamps name one take of a file: both found, with one size and one modification time.
bool isSameTake (const FileStamp& a, const FileStamp& b);
} // namespace quorvelle::platform
