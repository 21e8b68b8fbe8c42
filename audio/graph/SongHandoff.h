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
};
} // namespace quorvelle
