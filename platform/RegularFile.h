#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quorvelle::platform
{
// Reading files whose path comes from outside (a request, a file in the user's folders). Opening a
// FIFO blocks until some writer appears and a device never ends, so only regular files are read.
// Any thread.

// True when the path (links followed) names a regular file.
bool isRegularFile (const juce::File& file);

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
} // namespace quorvelle::platform
