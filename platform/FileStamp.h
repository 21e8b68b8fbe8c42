// What a file's metadata says of it (its size and modification time), asked without waiting on a
// medium that does not answer: a stat of a file on a hung share or on a drive spinning up blocks
// for as long as the medium takes, so it runs on a thread of its own and its caller waits only a
// short bound for it.
// Threads: any.
#pragma once

#include <juce_core/juce_core.h>

namespace quorvelle::platform
{
struct FileStamp
{
    enum class Answer
    {
        found,      // a file is there: `size` and `modifiedNs` tell it
        missing,    // nothing is there (or it cannot be asked)
        unanswered, // the medium did not answer within the bound (or no thread could ask it)
    };

    Answer answer = Answer::unanswered;
    juce::int64 size = -1;
    juce::int64 modifiedNs = -1; // since 1970-01-01
};

// A stat of `file` (links followed), waited for at most `boundMs`. The thread that asks goes on
// alone when the bound passes and ends whenever the medium answers.
FileStamp fileStampWithin (const juce::File& file, int boundMs);
} // namespace quorvelle::platform
