#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace quorvelle::platform
{
// Replaces a file only once its new content is known to be complete.
//
// The content goes to a hidden temporary file in the target's folder; every write, the flush and
// the close are checked, and only then is the temporary file renamed over the target. On any
// failure (or when the replacement is dropped without `commit`) the temporary file is removed and
// the target keeps what it held. Not JUCE 7's `File::replaceWithData`, which renames a partial
// file over the target.
//
// Threads: one object per writer thread; nothing is shared.
class CheckedReplacement final
{
public:
    // `temporaryName` names the temporary file in the target's folder (e.g. "library.tmp");
    // empty picks a hidden unique name.
    explicit CheckedReplacement (const juce::File& target, const juce::String& temporaryName = {});
    ~CheckedReplacement(); // removes the temporary file unless committed

    // False when the temporary file could not be created; `errorText` says why.
    bool isOpen() const noexcept { return fd >= 0; }

    // A stream that writes into the temporary file (buffered) and records every failure. The caller
    // may hand it to an owner that deletes it (an audio format writer); the file stays open until
    // `commit`, which first writes out what a live stream still holds. The stream must not
    // outlive this object.
    std::unique_ptr<juce::OutputStream> createStream();

    // Checks the writes, flushes to disk, closes and renames over the target. False leaves the
    // target as it was and removes the temporary file. `expectedBytes` >= 0 also requires the
    // file to have exactly that size.
    bool commit (juce::int64 expectedBytes = -1);
    // As above, and `verify` reads the closed temporary file before the rename: a non-empty answer
    // is the failure's text (e.g. a WAV whose sample count is not the one written).
    bool commit (juce::int64 expectedBytes, const std::function<juce::String (const juce::File&)>& verify);

    // The first half of `commit`, for a writer that decides between the two halves whether the
    // file goes in place: checks the writes, flushes to disk, closes and verifies. True leaves the
    // complete temporary file for `commit`, which then only renames it (its arguments unused);
    // false removes it.
    // With `progress`, the flush hands the file to the disk a piece (1 MiB) at a time and asks
    // `progress` before each piece and once more before the last flush: each call is a sign that
    // the disk is taking the bytes, and false stops the flush there (the seal fails, "flush
    // stopped"). A disk that stops taking bytes holds the flush inside a piece, with no more calls.
    bool seal (juce::int64 expectedBytes = -1, const std::function<juce::String (const juce::File&)>& verify = {},
               const std::function<bool()>& progress = {});

    // Removes the temporary file; the target stays as it was.
    void abandon();

    // From now on the disk is handed what was written a piece (1 MiB) at a time as the writes go,
    // and a write waits while more than `aheadBytes` of them are not on the disk yet: a long file on
    // a slow disk (a USB stick, an SD card) is written at the disk's pace, and its flush finds at
    // most that much left to take. For a file written front to back once (a stream's output).
    void writeBehind (juce::int64 aheadBytes) noexcept { behindLimit = aheadBytes; }

    bool hasFailed() const noexcept { return failed; }
    // True when the content was complete and only the final rename over the target failed.
    bool failedAtRename() const noexcept { return renameFailed; }
    juce::String errorText() const { return error; }
    juce::File getTemporaryFile() const { return temporary; }
    juce::File getTarget() const { return target; }

private:
    class Stream;
    void fail (const juce::String& what, int errorNumber);
    void flushInPieces (const std::function<bool()>& progress);
    void handOverWritten();

    juce::File target, temporary;
    int fd = -1;
    bool failed = false, committed = false, renameFailed = false, sealed = false;
    juce::int64 furthestByte = 0;
    // Write-behind: off when negative; bytes handed to the disk, and known to be on it.
    juce::int64 behindLimit = -1, handedOver = 0, onDisk = 0;
    Stream* liveStream = nullptr;
    juce::String error;

    JUCE_DECLARE_NON_COPYABLE (CheckedReplacement)
};

// One-shot forms. Each returns false (and fills `error` when given) with the target untouched.
bool replaceFileWithData (const juce::File& target, const void* data, size_t numBytes,
                          juce::String* error = nullptr, const juce::String& temporaryName = {});
// The text is written as its UTF-8 bytes, unchanged.
bool replaceFileWithText (const juce::File& target, const juce::String& text,
                          juce::String* error = nullptr, const juce::String& temporaryName = {});
// `write` fills the stream; returning false abandons the replacement.
bool replaceFileUsing (const juce::File& target, const std::function<bool (juce::OutputStream&)>& write,
                       juce::String* error = nullptr, const juce::String& temporaryName = {});

// Moves `source` to `target`, replacing it. Within one file system this is a rename. Across file
// systems the source is copied into a temporary file beside the target, checked, renamed over the
// target, and only then deleted. Not `File::moveFileTo`, which deletes the destination first.
bool moveFileReplacing (const juce::File& source, const juce::File& target, juce::String* error = nullptr);

// Tests make a write fail at a chosen byte offset of the next replacements (-1 restores).
void setWriteFailureAtByteForTesting (juce::int64 offset);
// Tests hold the flush to disk of the replacements: called with the target and the seal's
// `progress` (null when it has none) on the writer's thread just before each flush (null
// restores). A test of the whole program stands a slow or a stopped medium in the same way: under
// the test launcher, the flush of a replacement whose target's name ends in ".flac" takes
// QUORVELLE_TEST_HELD_FSYNC_MS longer, its progress asked all along (a 50 MB file on a disk that
// writes 8 MB/s), or QUORVELLE_TEST_HUNG_FSYNC_MS longer with no progress at all (a share that has
// stopped answering); its rename into place takes QUORVELLE_TEST_HELD_RENAME_MS longer.
void setFlushHoldForTesting (std::function<void (const juce::File& target, const std::function<bool()>& progress)> hold);
} // namespace quorvelle::platform
