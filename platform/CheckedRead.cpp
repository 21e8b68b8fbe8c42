#include "platform/CheckedRead.h"

#include "platform/Utf8Text.h"

#include <cerrno>
#include <cstring>

namespace quorvelle::platform
{
CheckedReadStream::CheckedReadStream (std::unique_ptr<juce::InputStream> sourceIn) : source (std::move (sourceIn)) {}

int CheckedReadStream::read (void* dest, int maxBytes)
{
    if (maxBytes <= 0 || failed())
        return 0;
    const auto start = source->getPosition();
    const auto total = source->getTotalLength();
    // What the source holds from here: all that was asked, or what is left before its end (all
    // that was asked when it does not know its end).
    const auto wanted = total >= 0 ? (int) juce::jlimit<juce::int64> (0, maxBytes, total - start) : maxBytes;
    int got = 0;
    int error = 0;
    while (got < wanted)
    {
        // The error of a read that gives nothing is the system's last one, set by that read alone.
        errno = 0;
        const auto n = source->read (static_cast<char*> (dest) + got, maxBytes - got);
        if (n <= 0)
        {
            error = errno;
            break;
        }
        got += n;
    }
    if (got < wanted && error != 0)
    {
        {
            const std::scoped_lock lock (failureLock);
            failureText = "at byte " + juce::String (start + got) + " of " + juce::String (total) + " (" + textFromCString (std::strerror (error)) + ")";
        }
        failedFlag.store (true, std::memory_order_release);
    }
    return got;
}

void CheckedReadStream::clearFailure() { failedFlag.store (false, std::memory_order_release); }

juce::String CheckedReadStream::failure() const
{
    if (! failed())
        return {};
    const std::scoped_lock lock (failureLock);
    return failureText;
}
} // namespace quorvelle::platform
