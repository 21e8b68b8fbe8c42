#pragma once

#include <cmath>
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

// The next song's fade-in, one state for everything that plays the next song: its opening (the
// overlay players) and, once it has taken over, its own chain. It is keyed to the next song's first
// sample, where it begins, and runs on the raised cosine from silence to full level over its length
// in device samples, whichever of them sounds, so no takeover, remix or late start can step it.
//
// Threads: the thread that renders, inside the router's block (or the posting thread while no device
// renders elsewhere, as a block boundary). No call blocks or allocates.
class NextSongFade
{
public:
    // A fade of `samples` waits for the next song's first sample (0 or less: none).
    void arm (int64_t samples) noexcept
    {
        length = samples > 0 ? samples : 0;
        elapsed = notBegun;
        songOwned = false;
    }
    void drop() noexcept { arm (0); }
    // The next song's first sample is `offset` samples into the piece being rendered (nothing when
    // no fade waits, or it has begun).
    void begin (int offset) noexcept
    {
        if (length > 0 && elapsed == notBegun)
            elapsed = -(int64_t) offset;
    }
    // The song chain plays the next song from now on: its output fades too.
    void takeSong() noexcept
    {
        if (length > 0)
            songOwned = true;
    }
    bool waiting() const noexcept { return length > 0 && elapsed == notBegun; }
    bool running() const noexcept { return length > 0 && elapsed != notBegun; }
    bool songFades() const noexcept { return running() && songOwned; }

    // The fade's level at sample `i` of the piece being rendered: full level before the next song's
    // first sample (what plays there is not the next song) and once the fade has ended.
    float levelAt (int i) const noexcept
    {
        if (! running())
            return 1.0f;
        const auto t = elapsed + i;
        if (t < 0 || t >= length)
            return 1.0f;
        return shape ((double) t / (double) length);
    }
    // The levels of samples [0, n) of the piece into `gains`; false (nothing written) when the fade
    // does not run in it.
    bool levels (float* gains, int n) const noexcept
    {
        if (! running() || elapsed >= length || elapsed + n <= 0)
            return false;
        for (int i = 0; i < n; ++i)
            gains[i] = levelAt (i);
        return true;
    }
    // The router rendered a piece of `n` samples: the fade moves on, and ends at its length.
    void advance (int n) noexcept
    {
        if (! running())
            return;
        elapsed += n;
        if (elapsed >= length)
            drop();
    }
    // The fade's shape at `x` (0 .. 1 of its length): the music gain's raised cosine.
    static float shape (double x) noexcept
    {
        constexpr double pi = 3.14159265358979323846;
        return (float) (0.5 - 0.5 * std::cos (pi * x));
    }

private:
    static constexpr int64_t notBegun = INT64_MIN;
    int64_t length = 0, elapsed = notBegun;
    bool songOwned = false;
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

    // The next song's fade-in, which the router applies to the next song's opening and chain (null
    // when this block may not touch it).
    virtual NextSongFade* nextSongFade() noexcept { return nullptr; }
};
} // namespace quorvelle
