#pragma once

#include <cstdint>

namespace quorvelle
{
// Where in the router's block the next song begins.
enum class HandoffCue : uint8_t
{
    overlayEnd, // on the count overlay's last sample (the overlay no longer drives the hand-off)
    countEnd,   // on the standalone count's end sample
    blockStart, // at the block's start: the count had ended before it (no time stamp)
};

// The song-to-song hand-off as the router sees it: whether the next song waits for a count's or the
// count overlay's end, and its start on the exact sample.
//
// Threads: the audio thread only, inside the router's block; none of the calls blocks or allocates.
struct SongHandoff
{
    virtual ~SongHandoff() = default;
    // The next song waits for its hand-off.
    virtual bool waitsForHandoff() const noexcept = 0;
    // The count overlay's end starts it.
    virtual bool overlayEndStartsSong() const noexcept = 0;
    // Starts the next song `offset` samples into this block; the hand-off is disarmed.
    virtual void handOff (int offset, HandoffCue cue) noexcept = 0;

    // The next song's opening waits for the song before it to end, and for the count or the count
    // overlay that leads into it; the router starts it on the sample after (`beginOpening`).
    virtual bool openingWaits() const noexcept = 0;
    // The transport sample at which the song before is cut when it has not ended by then (the
    // largest value: it plays to its own end; 0: it is cut at once).
    virtual int64_t songCutSample() const noexcept = 0;
    // Starts the waiting opening `offset` samples into this block.
    virtual void beginOpening (int offset) noexcept = 0;
};
} // namespace quorvelle
