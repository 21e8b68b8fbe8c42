// The engine's mixer (levels, mutes, solos, click and guide sources, bus, master and pad levels).
// Message thread.
#include "audio/engine/Mixer.h"
#include "audio/engine/MixerOrders.h"

#include "core/LogText.h"
#include "platform/VarNumber.h"

#include <array>
#include <cmath>
#include <utility>

namespace quorvelle
{
namespace
{
constexpr float trackRampSeconds = 0.02f;
constexpr float stageRampSeconds = 0.05f;

// 10^(dB/20) above `floorDb`, else exactly 0. Empty when dB is not finite or the gain overflows.
std::optional<float> gainFromDb (float dB, float floorDb)
{
    // This test has to come before the floor test: minus infinity would otherwise pass as "at or
    // below the floor" and return silence instead of being rejected.
    if (! std::isfinite (dB))
        return std::nullopt;
    if (dB <= floorDb)
        return 0.0f;
    // 0 dB gives 1, -20 dB gives 0.1 and 6 dB about 2. A finite level can still overflow: 800 dB
    // would be 10^40, beyond the range of a float, so the result is tested again.
    const auto gain = std::pow (10.0f, dB / 20.0f);
    if (! std::isfinite (gain))
        return std::nullopt;
    return gain;
}
} // namespace

Mixer::Mixer (Hooks hooksToUse) : hooks (std::move (hooksToUse)) {}

// The gate for every dB level the mixer takes. An empty result means the level was logged and
// refused, and the callers then leave the previous gain in force rather than falling back to a
// default.
std::optional<float> Mixer::checkedVolume (const char* operation, float dB, float floorDb) const
{
    const auto gain = gainFromDb (dB, floorDb);
    if (! gain)
        hooks.debugLog ("AudioEngine: " + juce::String (operation) + " ignored a level that is not a finite gain: " + juce::String (dB));
    return gain;
}

//==============================================================================
void Mixer::setTrackVolume (const TrackLevel& level)
{
    const auto& trackId = level.trackId;
    const auto dB = level.dB;
    const auto found = hooks.findTrack (trackId);
    // The diagnostics run before the level is checked, so they also show requests for unknown
    // stems and levels that are refused below. A known guitar stem is logged only when its dB
    // differs from the last logged value by more than 0.001, which keeps repeated messages quiet.
    if (hooks.verboseDiagnostics())
    {
        const auto line = [&] (const juce::String& inst, bool isFound)
        {
            hooks.debugLog ("[GTR-NATIVE] setTrackVolume id=" + trackId + " inst=" + inst + " found=" + (isFound ? "YES" : "NO")
                            + " dB=" + juce::String (dB, 2) + " mapSize=" + juce::String (hooks.trackCount()));
        };
        if (! found)
        {
            if (trackId.containsIgnoreCase ("guitar") || trackId.containsIgnoreCase ("GTR"))
                line ("?", false);
        }
        else if (found->instrumentType.startsWith ("GUITAR") && std::abs (dB - found->lastLoggedDb) > 0.001f)
        {
            found->lastLoggedDb = dB;
            line (found->instrumentType, true);
        }
    }
    if (! found)
        return;
    if (const auto gain = checkedVolume ("setTrackVolume", dB))
    {
        // The new volume is only recorded here. It reaches the stem's stage through updateGains,
        // so changing the level of a muted or solo-silenced stem does not make it sound.
        found->volume = *gain;
        updateGains();
    }
}

void Mixer::setTrackMute (const juce::String& trackId, bool muted)
{
    if (const auto found = hooks.findTrack (trackId))
    {
        found->mute = muted;
        updateGains();
    }
}

void Mixer::setTrackSolo (const juce::String& trackId, bool soloed)
{
    // A solo changes the gains of other stems, the pads, the metronome and the guide as well, so
    // the whole mix is decided again and not just this stem. An unknown id changes nothing and
    // triggers no decision.
    if (const auto found = hooks.findTrack (trackId))
    {
        found->solo = soloed;
        updateGains();
    }
}

void Mixer::setMetronomeVolume (float dB)
{
    if (const auto gain = checkedVolume ("setMetronomeVolume", dB))
    {
        metronomeGain = *gain;
        updateGains();
    }
}

// Writes each level both to the metronome and to the count-in's click, so the two sound alike;
// either may be absent. The levels are not part of MixState, so no new mix decision is needed.
// Here the floor is -60 dB: -60 and below are stored as exactly 0.
void Mixer::setMetronomeLevels (float accentDb, float quarterDb, float eighthDb, float sixteenthDb)
{
    const auto stages = hooks.stages();
    const std::array<float, 4> levels { accentDb, quarterDb, eighthDb, sixteenthDb };
    // The pointers start out null, so without a metronome the loop skips that half and still
    // updates the count-in. Their order must match `levels` and the count-in's `clickLevels`:
    // accent, quarter, eighth, sixteenth.
    std::array<std::atomic<float>*, 4> metronomeLevels {};
    if (auto* metronome = stages.metronome)
        metronomeLevels = { &metronome->accentLevel, &metronome->quarterLevel, &metronome->eighthLevel, &metronome->sixteenthLevel };
    for (size_t i = 0; i < levels.size(); ++i)
    {
        const auto gain = checkedVolume ("setMetronomeLevels", levels[i], -60.0f);
        // Only the refused level is skipped; the remaining ones are still applied.
        if (! gain)
            continue;
        if (metronomeLevels[i] != nullptr)
            metronomeLevels[i]->store (*gain);
        if (stages.countIn != nullptr)
            stages.countIn->clickLevels[i].store (*gain);
    }
}

void Mixer::setMetronomeSound (const juce::String& soundName)
{
    if (auto* metronome = hooks.stages().metronome)
        metronome->setSound (soundName);
}

void Mixer::setMetronomeMute (bool muted)
{
    metronomeMute = muted;
    updateGains();
}

void Mixer::setMetronomeSolo (bool soloed)
{
    metronomeSolo = soloed;
    updateGains();
}

void Mixer::setClickSource (bool internal)
{
    // The source decides whether the song's "CLICK" stems are forced silent and which gain the
    // count-in click gets, so a switch needs a full new decision.
    clickSourceInternal = internal;
    juce::Logger::writeToLog ("AudioEngine: Click Source = " + juce::String (internal ? "INT" : "SEQ"));
    updateGains();
}

void Mixer::setGuideSource (bool internal)
{
    guideSourceInternal = internal;
    juce::Logger::writeToLog ("AudioEngine: Guide Source = " + juce::String (internal ? "INT" : "SEQ"));
    updateGains();
}

void Mixer::setGuideVolume (float dB)
{
    if (const auto gain = checkedVolume ("setGuideVolume", dB))
    {
        guideGain = *gain;
        updateGains();
    }
}

void Mixer::setGuideMute (bool muted)
{
    guideMute = muted;
    updateGains();
}

void Mixer::setGuideSolo (bool soloed)
{
    guideSolo = soloed;
    updateGains();
}

//==============================================================================
void Mixer::setBusVolume (const juce::String& busName, float dB)
{
    const auto checked = checkedVolume ("setBusVolume", dB);
    if (! checked)
        return;
    const auto gain = *checked;
    // A bus plays the song's stems: while the song stands its level is in force from its first block.
    if (auto* bus = hooks.groupBus (busName); bus != nullptr && bus->gain != nullptr)
        bus->gain->setGain (gain, hooks.songStands && hooks.songStands() ? 0.0f : stageRampSeconds);

    // The group bus above carries the song's stems. The names "click", "guide" and "pad" also
    // stand for stages outside it, which get the same gain here; any other name has only its group
    // bus.
    const auto stages = hooks.stages();
    if (busName == "click")
    {
        if (stages.metronomeBus != nullptr)
            stages.metronomeBus->setGain (gain, stageRampSeconds);
        // Kept before the router is tested, so the bus level is remembered even while there is no
        // router to receive it.
        clickBusGain = gain;
        if (stages.router != nullptr)
        {
            stages.router->setDirectGain ("countIn", gain);
            stages.router->setDirectGain ("countOverlayClick", gain);
        }
    }
    else if (busName == "guide")
    {
        if (stages.cueBus != nullptr)
            stages.cueBus->setGain (gain, stageRampSeconds);
        guideBusGain = gain;
        if (stages.router != nullptr)
            stages.router->setDirectGain ("countOverlayGuide", gain);
    }
    else if (busName == "pad")
    {
        if (stages.padBus != nullptr)
            stages.padBus->setGain (gain, stageRampSeconds);
    }
    // Bus gains are not an input of MixRules, so updateGains is not run; the listener to the mix's
    // decisions is still told, because the level changed.
    decided();
}

void Mixer::setMasterVolume (float dB)
{
    // Nothing is stored in the mixer itself: without a router the level is dropped, and is not
    // checked or logged either.
    auto* router = hooks.stages().router;
    if (router == nullptr)
        return;
    if (const auto gain = checkedVolume ("setMasterVolume", dB))
        router->masterGain.store (*gain);
}

void Mixer::setPadMasterVolume (float dB)
{
    auto* padMaster = hooks.stages().padMaster;
    if (padMaster == nullptr)
        return;
    if (const auto gain = checkedVolume ("setPadMasterVolume", dB))
        padMaster->setGain (*gain, stageRampSeconds);
}

// Stores a clamped cut-off and recomputes the filter; a value that is not finite is ignored.
void Mixer::setPadCutoff (std::atomic<float> FilteredAudioSource::*cutoff, const char* operation, float hz)
{
    auto* filter = hooks.stages().padFilter;
    if (filter == nullptr)
        return;
    // Clamping alone would not stop NaN, since its comparisons with both limits are false and it
    // would come through unchanged. Finite values are clamped, so 5 becomes 20 and 30000 becomes
    // 20000.
    if (! std::isfinite (hz))
    {
        hooks.debugLog ("AudioEngine: " + juce::String (operation) + " ignored a frequency that is not finite: " + juce::String (hz));
        return;
    }
    (filter->*cutoff).store (juce::jlimit (20.0f, 20000.0f, hz));
    // Must follow the store, so that the filter is recomputed with the new cut-off and not the
    // previous one.
    filter->updateCoefficients();
}

void Mixer::setPadMasterLowPass (float hz) { setPadCutoff (&FilteredAudioSource::lowPassCutoff, "setPadMasterLowPass", hz); }
void Mixer::setPadMasterHighPass (float hz) { setPadCutoff (&FilteredAudioSource::highPassCutoff, "setPadMasterHighPass", hz); }

//==============================================================================
MixState Mixer::mixState() const
{
    MixState state;
    fillMixState (state);
    return state;
}

void Mixer::fillMixState (MixState& state) const
{
    state.tracks.clear();
    hooks.forEachTrack ([&state] (const juce::String&, const MixerTrack& track)
    {
        state.tracks.push_back (MixRules::track (track.instrumentType, track.volume, track.mute, track.solo));
    });
    fillLevels (state);
}

// Answers from a fresh local state through the same rule as updateGains, without touching the
// stages or the scratch buffers. All stems are collected because a solo on any of them can silence
// this one. The result excludes bus and master levels, and is empty for an unknown id.
std::optional<float> Mixer::decidedGainOf (const juce::String& trackId) const
{
    MixState state;
    std::optional<size_t> index;
    hooks.forEachTrack ([&] (const juce::String& id, const MixerTrack& track)
    {
        // Taken before the push, so it is the position this stem is about to get, and MixRules
        // keeps that order in its results.
        if (id == trackId)
            index = state.tracks.size();
        state.tracks.push_back (MixRules::track (track.instrumentType, track.volume, track.mute, track.solo));
    });
    if (! index.has_value())
        return std::nullopt;
    fillLevels (state);
    return MixRules::gains (state).tracks[*index].gain;
}

// Shared by mixState, decidedGainOf and updateGains, so that all three decide from the same
// inputs. A new level or switch in MixState has to be copied here to count in any of them.
void Mixer::fillLevels (MixState& state) const
{
    state.metronomeGain = metronomeGain;
    state.guideGain = guideGain;
    state.metronomeMute = metronomeMute;
    state.metronomeSolo = metronomeSolo;
    state.guideMute = guideMute;
    state.guideSolo = guideSolo;
    state.clickSourceInternal = clickSourceInternal;
    state.guideSourceInternal = guideSourceInternal;
    state.pad1BaseGain = pad1BaseGain;
    state.pad2BaseGain = pad2BaseGain;
}

// Decides the whole mix from the current state and pushes it to every stage that exists. The
// setters change one value and call this, so no stage gain depends on the order in which mutes and
// solos arrived.
void Mixer::updateGains()
{
    // One walk over the stems: their state for the rule, and their views for the results.
    scratchTracks.clear();
    // Only the address of the id is kept, so the strings must outlive this call and the stems must
    // not be added or removed before applyTrackGains has read them. The entries are not meant to
    // be used after updateGains returns.
    hooks.forEachTrack ([this] (const juce::String& id, const MixerTrack& track) { scratchTracks.push_back ({ &id, track }); });
    scratchState.tracks.clear();
    for (const auto& visited : scratchTracks)
        scratchState.tracks.push_back (
            MixRules::track (visited.track.instrumentType, visited.track.volume, visited.track.mute, visited.track.solo));
    fillLevels (scratchState);
    MixRules::decide (scratchState, scratchGains);
    const auto& gains = scratchGains;
    if (gains.anySolo)
    {
        juce::Logger::writeToLog ("--- updateGains ---");
        juce::Logger::writeToLog (juce::String ("System: AnySolo=true ClickSolo=") + logText::trueFalse (metronomeSolo));
    }

    applyTrackGains (gains);

    const auto stages = hooks.stages();
    // A pad that is present but not enabled keeps the gain it has; the decision is not applied to
    // it.
    if (stages.pad1 != nullptr && stages.pad1Enabled)
    {
        if (gains.anySolo)
            juce::Logger::writeToLog ("Pad: ShouldPlay=false BaseGain=" + juce::String (pad1BaseGain));
        stages.pad1->setGain (gains.pad1, stageRampSeconds);
    }
    if (stages.pad2 != nullptr && stages.pad2Enabled)
        stages.pad2->setGain (gains.pad2, stageRampSeconds);

    if (stages.metronomeVolume != nullptr)
        stages.metronomeVolume->setGain (gains.metronome, stageRampSeconds);
    if (stages.cueVolume != nullptr)
        stages.cueVolume->setGain (gains.guide, stageRampSeconds);

    if (stages.countIn != nullptr)
    {
        stages.countIn->clickGain.store (gains.countInClick);
        stages.countIn->voiceGain.store (gains.countInVoice);
    }
    // Comes last, so that the listener finds every stage already holding its new gain.
    decided();
}

// While decisions are held, any number of calls collapse into one flag; gains are still applied at
// once, and only the notice waits.
void Mixer::decided()
{
    if (decisionsHeld > 0)
        decidedWhileHeld = true;
    else if (hooks.gainsDecided)
        hooks.gainsDecided();
}

void Mixer::releaseDecisionsHook()
{
    // With two holds in force the first release only counts down, and the second reaches 0 and
    // sends one notice if anything was decided meanwhile. The flag is cleared before the call, and
    // a release without a hold does nothing.
    if (decisionsHeld > 0 && --decisionsHeld == 0 && std::exchange (decidedWhileHeld, false))
        decided();
}

// Each stem's decided gain on its stage, with the solo and guitar diagnostics.
void Mixer::applyTrackGains (const MixGains& gains)
{
    const bool anySolo = gains.anySolo;
    const bool verbose = hooks.verboseDiagnostics();
    // While the song stands, the gain is set without a ramp, so playback does not begin with a
    // fade from the old level.
    const float rampSeconds = hooks.songStands && hooks.songStands() ? 0.0f : trackRampSeconds;
    for (size_t index = 0; index < scratchTracks.size(); ++index)
    {
        const auto& id = *scratchTracks[index].id;
        const auto& track = scratchTracks[index].track;
        // Relies on updateGains having filled the scratch stems and the results from the same
        // walk, so that both have the same length and order.
        const auto& decided = gains.tracks[index];
        const bool forceSilenced = decided.forceSilenced;
        const float effective = decided.gain;
        if (track.gain != nullptr)
            track.gain->setGain (effective, rampSeconds);

        if (verbose && track.instrumentType.startsWith ("GUITAR") && std::abs (effective - track.lastLoggedGain) > 0.0001f)
        {
            track.lastLoggedGain = effective;
            hooks.debugLog ("[GTR-NATIVE] updateGains id=" + id + " inst=" + track.instrumentType + " anySolo=" + logText::YN (anySolo)
                            + " solo=" + logText::YN (track.solo) + " mute=" + logText::YN (track.mute) + " forceSil=" + logText::YN (forceSilenced)
                            + " curGain=" + juce::String (track.volume, 3) + juce::String::fromUTF8 (" \xe2\x86\x92 effGain=")
                            + juce::String (effective, 3));
        }
        // "Gain" in this line is the stem's own volume, not the decided gain: a stem silenced by a
        // solo shows its volume together with ShouldPlay=false.
        if (anySolo)
            juce::Logger::writeToLog ("Track " + id + ": Solo=" + logText::trueFalse (track.solo) + " Mute=" + logText::trueFalse (track.mute)
                                      + " ForceSilenced=" + logText::trueFalse (forceSilenced) + " Gain=" + juce::String (track.volume)
                                      + " -> ShouldPlay=" + logText::trueFalse (decided.shouldPlay));
    }
}

//==============================================================================
// The two multi-setter messages in their fixed order.
namespace
{
// A missing key reads as 0 dB, which is unit gain and not silence; a missing flag below reads as
// false. Callers that must leave a value alone have to test for the key first.
float dbOf (const juce::var& part, const char* key) { return static_cast<float> (platform::numberOf (part.getProperty (key, 0.0))); }
bool flagOf (const juce::var& part, const char* key) { return static_cast<bool> (part.getProperty (key, false)); }
// An object that is not an array (the framework counts arrays as objects).
bool isPlainObject (const juce::var& value) { return value.isObject() && ! value.isArray(); }

// Calls `apply` for each element of the array `list` whose `idKey` is a non-empty text.
template <typename Apply>
void forEachWithId (const juce::var& list, const char* idKey, Apply apply)
{
    // Anything but an array is treated as an empty list, and elements that are not objects have no
    // id and are passed over.
    if (const auto* array = list.getArray())
        for (const auto& element : *array)
            if (const auto id = element.getProperty (idKey, {}).toString(); id.isNotEmpty())
                apply (id, element);
}
} // namespace

void applyBatchMixState (MixerSetters& setters, const juce::var& message)
{
    // What follows the mix's decisions runs once, for the whole message.
    const struct Held
    {
        // Tied to the scope, so the release comes after the bus levels at the end and also if a
        // setter throws. A hold left open would keep back every later notice.
        explicit Held (MixerSetters& s) : setters (s) { setters.holdMixDecisions(); }
        ~Held() { setters.releaseMixDecisions(); }
        MixerSetters& setters;
    } held (setters);

    // The volume key is required here, because a master object without it would otherwise set the
    // master to 0 dB.
    if (const auto master = message.getProperty ("master", {}); isPlainObject (master) && master.hasProperty ("volume"))
        setters.setMasterVolume (dbOf (master, "volume"));

    forEachWithId (message.getProperty ("tracks", {}), "id", [&] (const juce::String& id, const juce::var& track)
    {
        // Each listed stem is set in full: an entry with only an id gets 0 dB, unmuted and not
        // soloed. Stems that are not listed keep their state.
        setters.setTrackVolume ({ id, dbOf (track, "volume") });
        setters.setTrackMute (id, flagOf (track, "muted"));
        setters.setTrackSolo (id, flagOf (track, "soloed"));
    });

    if (const auto guide = message.getProperty ("guide", {}); isPlainObject (guide))
    {
        setters.setGuideVolume (dbOf (guide, "volume"));
        setters.setGuideMute (flagOf (guide, "muted"));
        setters.setGuideSolo (flagOf (guide, "soloed"));
    }

    if (const auto metronome = message.getProperty ("metronome", {}); isPlainObject (metronome))
    {
        // Only mute and solo are taken from this message; the metronome's volume comes through
        // applyUpdateMetronome.
        setters.setMetronomeMute (flagOf (metronome, "muted"));
        setters.setMetronomeSolo (flagOf (metronome, "soloed"));
    }

    // Runs after the "tracks" list so that it wins for a stem in both: its volume and mute replace
    // those just set, while the solo from "tracks" stays.
    forEachWithId (message.getProperty ("seqGuideOverrides", {}), "id", [&] (const juce::String& id, const juce::var& track)
    {
        setters.setTrackVolume ({ id, dbOf (track, "volume") });
        setters.setTrackMute (id, flagOf (track, "muted"));
    });

    forEachWithId (message.getProperty ("buses", {}), "groupId", [&] (const juce::String& id, const juce::var& bus)
    {
        setters.setBusVolume (id, dbOf (bus, "volume"));
    });
}

void applyUpdateMetronome (MixerSetters& setters, const juce::var& message)
{
    setters.setMetronomeVolume (dbOf (message, "volume"));
    if (const auto sound = message.getProperty ("sound", {}).toString(); sound.isNotEmpty())
        setters.setMetronomeSound (sound);
    // The accent key stands for the whole group. With it present, any of the other three that is
    // missing is sent as 0 dB; without it, all four levels stay as they are.
    if (message.hasProperty ("accentVol"))
        setters.setMetronomeLevels (dbOf (message, "accentVol"), dbOf (message, "quarterVol"), dbOf (message, "eighthVol"),
                                    dbOf (message, "sixteenthVol"));
}
} // namespace quorvelle
