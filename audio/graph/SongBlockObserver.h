#pragma once

#include <cstdint>

namespace quorvelle
{
// What the router knows of the song in the device block it just rendered: where the song's
// transport stood before and after it, whether it played, where inside the block a count handed
// over to the song or the next song began, and where the song chain wrapped or jumped.
struct SongBlockFacts
{
    int64_t firstSample = 0; // the device sample count at the block's first sample
    int64_t startNanos = 0;  // the steady clock when the block began rendering
    int numSamples = 0;
    double deviceRate = 0.0;
    bool offline = false; // an export renders: nothing of it reaches the device
    bool playingBefore = false, playingAfter = false;
    double secondsBefore = 0.0, secondsAfter = 0.0; // the transport's position, transport seconds
    // Where the song began inside the block (a count's end, the next song); 0 when it played from
    // the first sample or did not play.
    int songStart = 0;
    bool handedOff = false; // the next song began at songStart
    bool counting = false;  // a count before the song sounded up to songStart
    // Samples at the block's end that come from a position the song chain moved to inside the
    // block (a loop wrap, a section jump, a seek taken by the loop region); -1: none.
    int jumpTail = -1;
    int songLockedDelay = 0; // the router's delay of the song-locked sources, device samples
};

// Receives the facts once per rendered block, on the audio thread, after the block: must neither
// block nor allocate.
class SongBlockObserver
{
public:
    virtual ~SongBlockObserver() = default;
    virtual void songBlockRendered (const SongBlockFacts& facts) noexcept = 0;
};
} // namespace quorvelle
