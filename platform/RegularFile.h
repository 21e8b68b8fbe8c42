#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvelle::platform
{
// Reading files whose path comes from outside (a request, a file in the user's folders). Opening a
// FIFO blocks until some writer appears and a device never ends, so only regular files are read.
// Any thread.

// True when the path (links followed) names a regular file.
bool isRegularFile (const juce::File& file);

// A look at a file's metadata (links followed), made on the calling thread as a look at its medium
// (MediumLook): a watch over the thread's reads judges the wait as it judges an open, so a share
// that hangs at the look is given up on as one that hangs at the read. `found` when something other
// than a folder is there, with its size.
struct FileLook
{
    bool found = false;
    juce::int64 size = 0;
};
FileLook lookAtFile (const juce::File& file);

// The path `file` names with every link resolved, when that lies inside `folder` (also resolved,
// so a folder reached through a link still holds its files): a link inside the folder that leads
// out of it gives nothing, as does a path where nothing is.
std::optional<juce::File> resolvedInside (const juce::File& file, const juce::File& folder);

// Reads a regular file whole into `bytes`, through its descriptor (the open never blocks: a FIFO
// or a device is refused, also one put in place after a check). `size` is the size the open file
// reports; a file over `maxBytes` is not read. A file that reads back shorter or longer than that
// size (it changed meanwhile; a /proc file reports 0) is unreadable. `bytes` is empty unless read.
enum class WholeFileRead
{
    read,
    unreadable, // missing, not a regular file, or not read back as its size
    tooLarge,
    outOfMemory,
};
WholeFileRead readWholeRegularFile (const juce::File& file, juce::int64 maxBytes, std::vector<std::byte>& bytes, juce::int64& size);

// The whole content of a regular file of at most `maxBytes` bytes; nothing for a missing file, a
// file of another kind, a larger file or a failed read. The open never blocks (a FIFO put in place
// after a check is refused too).
std::optional<std::string> readSmallRegularFile (const juce::File& file, std::size_t maxBytes);

// What openRegularFileStream answers for a path where nothing is.
inline constexpr const char* missingFileReason = "missing file";

// A stream over a regular file, read through its descriptor: the open never blocks (a FIFO or a
// device is refused, also one put in place after a check). Null with the reason in `why`
// (`missingFileReason` when nothing is there).
std::unique_ptr<juce::InputStream> openRegularFileStream (const juce::File& file, juce::String& why);

// The identity of the file a stream of openRegularFileStream reads, as it was when opened: its
// device, inode, size and modification time ("dev:ino:size:sec.nsec"). A file replaced at the
// same path has another. Empty for any other stream.
juce::String regularFileIdentity (juce::InputStream& stream);

struct OpenDescriptor;

// A regular file opened once (as openRegularFileStream opens it) and read by any number of
// streams, each with a position of its own, all through the one descriptor: whatever is put at
// the path later, every stream reads the file that was opened. A file cut in place after the open
// reads short; `wasCut` then tells it, since a short read of a format's reader may pass for silence.
// Threads: any; each stream is used by one thread at a time.
class OpenRegularFile
{
public:
    // Null with the reason in `why` (`missingFileReason` when nothing is there).
    static std::unique_ptr<OpenRegularFile> open (const juce::File& file, juce::String& why);
    ~OpenRegularFile();

    // Its size when opened; every stream ends there.
    juce::int64 getSize() const noexcept { return size; }
    // As regularFileIdentity tells it.
    const juce::String& getIdentity() const noexcept { return identity; }
    // A new stream from the file's start. It keeps the file open after this object has gone.
    std::unique_ptr<juce::InputStream> createStream() const;
    // True once a stream found fewer bytes than the file held when opened.
    bool wasCut() const noexcept;

private:
    OpenRegularFile (std::shared_ptr<OpenDescriptor> descriptor, juce::int64 size, juce::String identity);

    const std::shared_ptr<OpenDescriptor> descriptor;
    const juce::int64 size;
    const juce::String identity;
};
} // namespace quorvelle::platform
