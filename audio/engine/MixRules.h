#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvelle
{
// One stem as the mixer's rule sees it (made by `MixRules::track`).
struct MixTrackState
{
    bool clickStem = false, guideStem = false; // instrument type "CLICK" / "CUES"
    float volume = 1.0f;                       // linear
    bool mute = false, solo = false;
};

// Every level, mute, solo and source choice the gains depend on.
struct MixState
{
    std::vector<MixTrackState> tracks;
    float metronomeGain = 0.5f, guideGain = 1.0f;
    bool metronomeMute = false, metronomeSolo = false;
    bool guideMute = false, guideSolo = false;
    // The internal click (guide) source silences the song's own click ("CLICK") and guide ("CUES")
    // stems; the sequence source lets them play and hands the count-in's click (voice) a unit gain.
    bool clickSourceInternal = true, guideSourceInternal = true;
    float pad1BaseGain = 1.0f, pad2BaseGain = 1.0f;
};

struct MixTrackGain
{
    bool forceSilenced = false; // a click or guide stem replaced by the internal source
    bool shouldPlay = false;
    float gain = 0.0f;
};

// The gain of every stage, decided from a `MixState` alone.
struct MixGains
{
    bool anySolo = false;
    std::vector<MixTrackGain> tracks; // in the order of `MixState::tracks`
    bool metronomePlays = false, guidePlays = false;
    float metronome = 0.0f, guide = 0.0f;
    float pad1 = 0.0f, pad2 = 0.0f;
    float countInClick = 0.0f, countInVoice = 0.0f;
};

// The solo and mute rule: any solo (a stem's, the metronome's or the guide's) silences everything
// not soloed, pads included; a soloed stem plays even when muted; a stem replaced by an internal
// source stays silent even when soloed.
//
// Threads: none of its own; a pure function, callable from any thread.
// Owns: nothing.
struct MixRules
{
    static MixGains gains (const MixState& state);
    // The same into `out`, whose storage is reused (the mixer decides on every level change).
    static void decide (const MixState& state, MixGains& out);
    // A stem of this instrument type: only the exact types "CLICK" and "CUES" are the song's click
    // and guide stems.
    static MixTrackState track (const juce::String& instrumentType, float volume = 1.0f, bool mute = false, bool solo = false);
    // Whether anything is soloed: a stem (even one its source silences), the metronome or the guide.
    static bool anySolo (const MixState& state);
};
} // namespace quorvelle
