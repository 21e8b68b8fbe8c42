#pragma once

#include "audio/engine/MixRules.h"
#include "audio/engine/MixerOrders.h"
#include "audio/graph/CountInAudioSource.h"
#include "audio/graph/GainStages.h"
#include "audio/graph/GroupBus.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/MultiBusRouter.h"

#include <functional>
#include <optional>

namespace quorvelle
{
// The graph's stages the mixer writes (the engine's objects; any may be null).
struct MixerStages
{
    SmoothedGainAudioSource *metronomeVolume = nullptr, *metronomeBus = nullptr;
    SmoothedGainAudioSource *cueVolume = nullptr, *cueBus = nullptr;
    SimpleSmoothedGainAudioSource *padMaster = nullptr, *padBus = nullptr, *pad1 = nullptr, *pad2 = nullptr;
    bool pad1Enabled = false, pad2Enabled = false;
    FilteredAudioSource* padFilter = nullptr;
    MetronomeAudioSource* metronome = nullptr;
    CountInAudioSource* countIn = nullptr;
    MultiBusRouter* router = nullptr;
};

// One stem's mixer fields, seen through references into the engine's record of the stem.
struct MixerTrack
{
    const juce::String& instrumentType;
    float& volume;
    bool& mute;
    bool& solo;
    SmoothedGainAudioSource* gain;
    float& lastLoggedGain;
    float& lastLoggedDb;
};

// The engine's mixer: levels, mutes and solos of the stems, the metronome and the guide, the click
// and guide sources, the bus, master and pad levels and the pad filter. The decision of every gain
// is `MixRules`; this part gathers its state and writes the results to the stages.
//
// Threads: message thread only. It writes the stages' ramps and the router's and count-in's
// atomics, which the audio thread reads.
// Owns: the mixer state below (`metronomeGain`, `guideGain`, mutes, solos, sources, the click and
// guide bus levels, `pad*BaseGain`). The stems themselves are the loaded song's, reached through
// `Hooks` (as are the graph's stages).
class Mixer
{
public:
    struct Hooks
    {
        std::function<void (const juce::String&)> debugLog;
        std::function<bool()> verboseDiagnostics;
        std::function<MixerStages()> stages;
        std::function<GroupBus*(const juce::String&)> groupBus;
        std::function<std::optional<MixerTrack> (const juce::String&)> findTrack;
        // Every stem in track id order.
        std::function<void (const std::function<void (const juce::String&, const MixerTrack&)>&)> forEachTrack;
        std::function<int()> trackCount;
        // Whether the song's transport stands (no block plays its stems): a stem's gain then moves at
        // once, so the song's first block plays the mix decided while it stood (may be empty).
        std::function<bool()> songStands;
        // After every decision of the gains and every change of a bus's level (may be empty); once,
        // after the last part, for the parts of one message (`holdDecisionsHook`).
        std::function<void()> gainsDecided;
    };

    explicit Mixer (Hooks hooks);

    // The gain the mixer's rules give stem `trackId` now (none when no such stem is loaded).
    std::optional<float> decidedGainOf (const juce::String& trackId) const;

    // Volumes are decibels: 10^(dB/20), and -100 dB or less is silence. A value that is not finite,
    // or whose gain overflows, is logged and ignored (the previous value stays). No upper clamp.
    void setTrackVolume (const TrackLevel& level);
    void setTrackMute (const juce::String& trackId, bool muted);
    void setTrackSolo (const juce::String& trackId, bool soloed);
    void setMetronomeVolume (float dB);
    // The four subdivision click levels (-60 dB or less is silence), for the metronome and the count-in.
    void setMetronomeLevels (float accentDb, float quarterDb, float eighthDb, float sixteenthDb);
    void setMetronomeSound (const juce::String& soundName);
    void setMetronomeMute (bool muted);
    void setMetronomeSolo (bool soloed);
    void setClickSource (bool internal);
    void setGuideSource (bool internal);
    void setGuideVolume (float dB);
    void setGuideMute (bool muted);
    void setGuideSolo (bool soloed);
    void setBusVolume (const juce::String& busName, float dB);
    void setMasterVolume (float dB);
    void setPadMasterVolume (float dB);
    // Cut-offs are clamped to 20..20000 Hz.
    void setPadMasterLowPass (float hz);
    void setPadMasterHighPass (float hz);
    // Turns the mixer state into the gain stages' targets.
    void updateGains();
    // While held, the decisions of several setters (the parts of one message) reach `gainsDecided`
    // once, when the last hold is released.
    void holdDecisionsHook() noexcept { ++decisionsHeld; }
    void releaseDecisionsHook();
    // The state `MixRules` decides from, the stems in track id order.
    MixState mixState() const;
    // Whether a stem, the metronome or the guide is soloed (pads and the preload's premix go silent).
    bool anySolo() const { return MixRules::anySolo (mixState()); }

    float metronomeGain = 0.5f, guideGain = 1.0f;
    bool metronomeMute = false, metronomeSolo = false;
    bool guideMute = false, guideSolo = false;
    bool clickSourceInternal = true, guideSourceInternal = true;
    float clickBusGain = 1.0f, guideBusGain = 1.0f;
    float pad1BaseGain = 1.0f, pad2BaseGain = 1.0f;

private:
    // The gain of `dB`, or empty (logged) when it is not a finite gain.
    std::optional<float> checkedVolume (const char* operation, float dB, float floorDb = -100.0f) const;
    void setPadCutoff (std::atomic<float> FilteredAudioSource::*cutoff, const char* operation, float hz);
    void applyTrackGains (const MixGains& gains);
    void decided();
    void fillMixState (MixState& state) const;
    void fillLevels (MixState& state) const; // everything but the stems
    struct VisitedTrack
    {
        const juce::String* id;
        MixerTrack track;
    };

    const Hooks hooks;
    int decisionsHeld = 0;
    bool decidedWhileHeld = false;
    // Reused by every `updateGains`, so that a level change allocates nothing once they have grown.
    MixState scratchState;
    MixGains scratchGains;
    std::vector<VisitedTrack> scratchTracks; // the stems of the last `updateGains`, in its order

    JUCE_DECLARE_NON_COPYABLE (Mixer)
};
} // namespace quorvelle
