#pragma once

#include "audio/graph/GraphUtils.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace quorvelle
{
// A one-shot player of a prepared buffer with 5 ms linear edge fades (the count overlays).
// A new sample is built in a second take while the audio thread plays the first: the overlay stops,
// the built take is published, then it starts. The audio thread never sees a buffer being resized and
// never frees one.
//
// Beside it, the next song's opening: a take of its own, without edge fades, that waits until the
// router starts it on a sample of a block (the sample after the song before it ends), and that the
// hand-off later cuts where the next song itself takes over. Both takes sound at once when both play.
class OverlaySampleSource : public juce::AudioSource
{
public:
    OverlaySampleSource() = default;

    // Message thread. An empty buffer stops the overlay; otherwise the sample is converted from
    // sourceRate to deviceRate by linear interpolation (copied as is when the rates are within 1 Hz or
    // either is not positive) and plays from its start.
    void loadSample (const juce::AudioBuffer<float>& buffer, double sourceRate, double deviceRate);

    // Message thread: loads the next song's opening, converted as `loadSample` converts; it waits
    // for `startOpeningAt`. An empty buffer drops the opening.
    void loadOpening (const juce::AudioBuffer<float>& buffer, double sourceRate, double deviceRate);
    // Message thread: the loaded opening's samples give way to `buffer` (the same window mixed anew),
    // converted as `loadSample` converts; it goes on playing (or waiting) where it was. Nothing
    // happens when no opening is loaded; an empty buffer leaves it silent.
    void replaceOpening (const juce::AudioBuffer<float>& buffer, double sourceRate, double deviceRate);
    // Message thread: the loaded opening's samples [at, at + count) give way to `part` (as it is, no
    // rate converted; silence past its end), the others stay; it goes on playing (or waiting) where it
    // was. Nothing happens when no opening is loaded.
    void replaceOpeningFrom (int at, int count, const juce::AudioBuffer<float>& part);

    // Audio thread (the router, before this source renders). While the opening plays, both ask
    // about it: its end is where the next song takes over.
    bool isPlaying() noexcept;
    // Samples left to play: length - position while playing, else 0.
    int samplesLeft() noexcept;

    // Audio thread: the opening waits for its start.
    bool openingWaits() noexcept;
    // Audio thread, before this source renders the block: the waiting opening starts `offset`
    // samples into the block.
    void startOpeningAt (int offset) noexcept;
    // Audio thread: the opening ends at its sample `end` (false, nothing changed, when it has played
    // past it).
    bool endOpeningAt (int end) noexcept;
    // Any thread: how far the opening has played, and its length (0 when none is loaded).
    int openingPosition() noexcept;
    int openingLength() noexcept;
    // Any thread: the opening has started and not ended.
    bool openingPlays() const noexcept { return openingCursor.playing.load(); }

    // Message thread: what plays (the count's take, the opening) fades out over the next block's first
    // `stopFadeSamples`, as the song's own stop fades it, and stops there; an opening still waiting
    // never starts. False when nothing plays. A load after it takes its place.
    bool fadeOut() noexcept;
    // Any thread: a fade asked that no block has rendered yet.
    bool fadingOut() const noexcept { return stopFade.load() != Fade::none; }
    // Message thread: a fade no block rendered is given up (the overlay is emptied at once after it);
    // false when a block has it, which then ends it within that block.
    bool dropFadeOut() noexcept
    {
        auto asked = Fade::asked;
        return stopFade.compare_exchange_strong (asked, Fade::none) || stopFade.load() == Fade::none;
    }
    static constexpr int stopFadeSamples = 256;

    // Any thread: the loaded take's length and fade, for diagnostics and tests.
    int getLength() noexcept;
    int getFadeLength() noexcept;
    // Bytes of the loaded takes' sample storage (the count's and the opening's).
    int64_t getSampleBytes() noexcept;

    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    std::atomic<float> peak { 0.0f };

private:
    // Where a take plays.
    struct Cursor
    {
        std::atomic<int> position { 0 };
        std::atomic<bool> playing { false };
        // The opening's: it waits for its start, starts `leadIn` samples into its first block, and
        // ends at `end`.
        std::atomic<bool> waiting { false };
        std::atomic<int> leadIn { 0 }, end { 0 };
    };
    struct Take
    {
        juce::AudioBuffer<float> sample;
        int fadeLength = 0;
        Cursor cursor; // the count's; the opening's cursor outlives its samples (`openingCursor`)
    };
    static void convert (Take& take, const juce::AudioBuffer<float>& buffer, double sourceRate, double deviceRate);
    // Plays `take`'s samples at `cursor` into the block (adds when `add`), from `offset` on; returns
    // the block's largest magnitude.
    static float render (Take& take, Cursor& cursor, const juce::AudioSourceChannelInfo& info, int offset, int limit, bool add) noexcept;
    PublishedState<Take> takes, openings;
    Cursor openingCursor;
    // A fade out: asked by the message thread, claimed and rendered by the audio thread's next block.
    enum class Fade : uint8_t { none, asked, rendering };
    std::atomic<Fade> stopFade { Fade::none };
};
} // namespace quorvelle
