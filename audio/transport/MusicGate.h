#pragma once

#include "audio/graph/GainStages.h"

#include <memory>
#include <optional>

namespace quorvelle
{
// Who may hear the music: the one writer of the music path's gain stage. Each reason the music is
// held, muted, faded or let through is a call of its own, with its target and its ramp.
//
// Threads: message thread, except the calls marked noexcept "audio thread", which post the stage's
// audio-thread request (applied at the start of its next block, after the message thread's) and
// may also be called on the message thread. No call blocks or allocates.
// Owns: the mark of music muted by a cancelled click section while the transport stood still (given
// back at the next play or resume). The gain stage belongs to the graph; the gate only writes it.
class MusicGate final
{
public:
    // Ramps of the gate's named calls, in seconds.
    static constexpr float restoreRamp = 0.02f, quickRamp = 0.005f;

    // `stage` is the graph's slot for the gain stage: empty until the graph is built, when every
    // call does nothing.
    explicit MusicGate (const std::unique_ptr<CosineSmoothedGainAudioSource>& stage) noexcept : gain (stage) {}
    MusicGate (const MusicGate&) = delete;
    MusicGate& operator= (const MusicGate&) = delete;

    // Full level at once: a song was installed (load, activation).
    void openAtOnce() noexcept { fadeTo (1.0f, 0.0f); }
    // Full level over the short restore ramp (the graph is built, a transition is given up).
    void restore() noexcept { fadeTo (1.0f, restoreRamp); }
    // Silent at once: a song that must begin silent (it fades in later).
    void silenceAtOnce() noexcept { fadeTo (0.0f, 0.0f); }
    // Any level over any ramp: the transitions' fades and FADE_IN / FADE_OUT.
    void fadeTo (float target, float seconds) noexcept;

    // A stop: full level over the restore ramp, and no click-section mute is left to give back.
    void reset() noexcept;

    // Click sections: the level a section asks for; the music after a cancel (given back at once
    // while the transport runs, else marked and given back by the next play or resume).
    void muteForClickSection (float level) noexcept { fadeTo (level, quickRamp); }
    void restoreAfterClickSectionCancel (bool transportRunning) noexcept;
    // Play and resume: gives back the music a cancel muted while stopped; true when it did.
    bool releaseClickSectionCancel() noexcept;
    bool isMutedByClickSectionCancel() const noexcept { return mutedByClickSectionCancel; }
    // Audio thread: a section's landing lets the music back in.
    void rampUpForClickSection() noexcept { rampTo (1.0f); }

    // Audio thread: a count jump holds the music while its count speaks, and lets it go at the end.
    void holdForCount (bool held) noexcept { rampTo (held ? 0.0f : 1.0f); }

    // FADE_IN / FADE_OUT: where the fade starts (the level heard at the end of the last block),
    // where it goes, and the ramp the stage will really run (a long ramp is scaled by the distance).
    struct Fade
    {
        float from = 1.0f, target = 1.0f, requested = 0.0f, effective = 0.0f;
    };
    // Starts the fade and reports it; nothing (and an empty result) before the graph is built.
    std::optional<Fade> fade (bool fadeOut, float seconds) noexcept;

    float publishedGain() const noexcept { return gain != nullptr ? gain->getPublishedGain() : 0.0f; }

private:
    void rampTo (float target) noexcept;

    const std::unique_ptr<CosineSmoothedGainAudioSource>& gain;
    bool mutedByClickSectionCancel = false;
};
} // namespace quorvelle
