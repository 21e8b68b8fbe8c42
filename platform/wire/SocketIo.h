#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quorvelle::platform::wire
{
// Checked between waits; true ends the operation at once (a thread's exit signal, a closing flag).
using ShouldStop = std::function<bool()>;

// Sends every byte of a block. JUCE's own write may send part of a buffer (a socket read without
// blocking leaves it non-blocking), so this puts the socket in non-blocking mode and counts partial
// writes as progress. False when `shouldStop` says so, the socket is no longer connected, a write
// fails, or no byte could be sent for `stallTimeoutMs`. Call it on the thread that owns the
// socket's I/O; other threads may only close the socket, which ends the wait.
bool writeAll (juce::StreamingSocket& socket, const void* data, size_t size, const ShouldStop& shouldStop, int stallTimeoutMs = 4000);
bool writeAll (juce::StreamingSocket& socket, const std::string& bytes, const ShouldStop& shouldStop, int stallTimeoutMs = 4000);

// How slowly a peer may take what is written to it: it is given up once it has accepted no byte
// for longer than `stallMs`, or, over any window of `floorWindowMs`, fewer bytes than
// `floorBytesPerSecond` would bring. A peer that keeps taking bytes, however slowly above the
// floor, is never given up, whatever the answer's size.
struct PaceLimits
{
    double stallMs, floorWindowMs, floorBytesPerSecond;
};

// Follows the pace of one answer being written, or of one frame being read, on the caller's
// millisecond clock. The thread doing the I/O calls start, accepted and tooSlow; any thread may
// read acceptedBytes.
class PaceWatch
{
public:
    using Clock = std::function<double()>;

    PaceWatch (PaceLimits limits, Clock clock);

    // An answer begins: its windows start now and nothing is accepted yet.
    void start();
    void accepted (size_t bytes);
    // True once the peer has fallen under the pace; it stays true for the rest of the answer.
    bool tooSlow();
    bool wasTooSlow() const { return slow; }
    // Bytes the peer has accepted since start.
    uint64_t acceptedBytes() const { return total.load(); }
    // Bytes the peer has accepted over the last `windowMs` (at most maxRecentMs) before `nowMs`,
    // counted in whole seconds of the clock, the current one included.
    uint64_t acceptedWithin (double nowMs, double windowMs) const;
    static constexpr double maxRecentMs = 15000.0;

private:
    const PaceLimits limits;
    const Clock clock;
    double lastProgressMs = 0.0, windowStartMs = 0.0;
    uint64_t windowBytes = 0;
    bool slow = false;
    std::atomic<uint64_t> total { 0 };
    // Bytes accepted per second of the clock, the last recentSeconds of them.
    static constexpr int recentSeconds = 16;
    std::array<std::atomic<int64_t>, recentSeconds> recentSecond {};
    std::array<std::atomic<uint64_t>, recentSeconds> recentBytes {};
};

// writeAll at a peer's pace: every byte the socket accepts counts as the peer's progress, and the
// write is given up when `pace` finds the peer too slow (instead of after a fixed stall).
bool writeAll (juce::StreamingSocket& socket, const void* data, size_t size, const ShouldStop& shouldStop, PaceWatch& pace);

enum class ReadResult
{
    complete,
    closed,   // the peer closed, or the read failed
    timedOut, // the bytes did not all arrive within the time limit
    stopped   // `shouldStop` said so
};

// Reads exactly `size` bytes, waiting in slices of at most 50 ms, all of them within `timeoutMs`.
ReadResult readExactly (juce::StreamingSocket& socket, void* destination, size_t size, const ShouldStop& shouldStop, int timeoutMs);
// Reads exactly `size` bytes at the peer's pace: every byte that arrives counts as its progress in
// `pace`, and the read is given up (timedOut) once `pace` finds the peer too slow, however long
// the bytes take while they keep coming. The pace is judged only when every byte that has arrived
// has been taken, so a reader that was held up never counts its own delay against the peer.
ReadResult readExactly (juce::StreamingSocket& socket, void* destination, size_t size, const ShouldStop& shouldStop, PaceWatch& pace);

// After a final message: ends the sending side and reads and drops what the peer still sends,
// until it closes or `boundMs` pass. Closing a socket with unread input resets the connection,
// which can destroy the final message before the peer has read it.
void finishAfterClosing (juce::StreamingSocket& socket, int boundMs, const ShouldStop& shouldStop);

// Bytes from the kernel's random source (getrandom). False when it could not deliver them all.
bool fillSecureRandom (void* destination, size_t size);
// `bytes` from that source as 2 × `bytes` lowercase hexadecimal digits; empty when it fails.
std::string randomHex (size_t bytes);
} // namespace quorvelle::platform::wire
