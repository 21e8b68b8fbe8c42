#pragma once

#include "audio/transport/Counts.h"
#include "audio/transport/TransportMachine.h"

#include <atomic>

namespace quorvelle
{
struct PlaybackClient;

// The transport operations' audio half: the count-in's end starts the song inside the router's
// block, and every rendered block publishes the song's position for the other threads.
//
// Threads: the audio thread only, inside the router's block (the message thread constructs it). It
// touches atomics, the machine's start inside the block and the preallocated audio-thread log; it
// never waits and never allocates.
// Owns: nothing of its own; the counts' completion flags, the graph's count-running flag, the
// machine and the client are handed in.
class PlaybackStep final
{
public:
    PlaybackStep (PlaybackClient& clientToUse, TransportMachine& machineToUse, Counts& countsToUse, std::atomic<bool>& countInRunningFlag) noexcept
        : client (clientToUse), machine (machineToUse), counts (countsToUse), countInRunning (countInRunningFlag)
    {
    }
    PlaybackStep (const PlaybackStep&) = delete;
    PlaybackStep& operator= (const PlaybackStep&) = delete;

    // The count-in ended: the song, the click and the cues start on its end sample, unless the count
    // was a standalone one.
    void onCountInComplete() noexcept;
    // After every block: the snapshot follows the song chain.
    void onAudioBlockRendered() noexcept;

private:
    PlaybackClient& client;
    TransportMachine& machine;
    Counts& counts;
    std::atomic<bool>& countInRunning;
};
} // namespace quorvelle
