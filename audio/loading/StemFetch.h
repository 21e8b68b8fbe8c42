// The fetch of a stem's bytes from an admitted loopback url (the development front end's server).
//
// A fetch never holds its caller: its stop check is asked at least every `stemFetch::turnMs`
// whatever the server sends (nothing, a byte now and then, or a steady stream), so that a
// cancelled load, a new one and the program's quit end it at once. A server that brings too little
// for too long (under `floorBytes` in the last `floorWindowMs` of running time, RunningTime) ends
// it with its reason; a slow but steady one goes on. The bytes are claimed like a decode
// (claimDecodeMemory) before they are kept: the whole Content-Length when the server gives one,
// else in growing steps as they arrive; a claim that is refused, or a size past `maxBytes`, ends
// the fetch before the bytes are held.
//
// Threads: any; one fetch runs on its caller's thread.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace quorvelle
{
namespace stemFetch
{
// The longest wait between two stop checks.
inline constexpr int turnMs = 50;
// The speed floor: at least this many bytes in every window of this much running time.
inline constexpr double floorWindowMs = 10000.0;
inline constexpr juce::int64 floorBytes = 10 * 1024;
// The most a fetched stem may hold.
inline constexpr juce::int64 maxBytes = juce::int64 (2) << 30;
// The most redirects one fetch follows.
inline constexpr int maxRedirects = 5;
// The smallest step a claim grows by when the size is not known beforehand.
inline constexpr juce::int64 claimStepBytes = juce::int64 (4) << 20;
} // namespace stemFetch

struct StemFetchResult
{
    enum class End
    {
        fetched,     // `bytes` holds the whole answer
        stopped,     // the caller's stop check turned true
        noAnswer,    // no connection, or the server closed it before any answer
        failed,      // `why` says why: an error status, too slow, a refused claim, a broken transfer
    };
    End end = End::noAnswer;
    juce::MemoryBlock bytes;
    juce::String why;
};

// Fetches `url`, which must be an admitted loopback url (isAdmittedLoopbackUrl), following
// `stemFetch::maxRedirects` redirects at most, each only when its target is admitted too: a
// redirect anywhere else ends the fetch with its reason before anything is sent there. An answer
// whose transfer coding is anything but chunked is refused; no content coding is asked for or
// decoded. `connectionTimeoutMs` 0: the library's default. `shouldStop` may be null.
StemFetchResult fetchStemBytes (const juce::String& url, int connectionTimeoutMs, const std::function<bool()>& shouldStop);
} // namespace quorvelle
