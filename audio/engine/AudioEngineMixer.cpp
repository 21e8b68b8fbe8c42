// The engine's side of the mixer (the hooks its Mixer part reaches the stems and the stages
// through), and the click and cue settings handed to the metronome and the cue source. Message
// thread.
#include "audio/engine/AudioEngine.h"

#include <optional>

namespace quorvelle
{
//==============================================================================
Mixer::Hooks AudioEngine::mixerHooks()
{
    const auto view = [] (LoadedTrack& track)
    {
        return MixerTrack { track.instrumentType, track.volume, track.mute, track.solo, track.gain.get(), track.lastLoggedGain, track.lastLoggedDb };
    };
    Mixer::Hooks hooks;
    hooks.debugLog = [this] (const juce::String& line) { debugLog (line); };
    hooks.verboseDiagnostics = [this] { return verboseDiagnostics.load(); };
    hooks.stages = [this]
    {
        MixerStages stages;
        stages.metronomeVolume = graph.metronomeVolumeGain.get();
        stages.metronomeBus = graph.metronomeBusGain.get();
        stages.cueVolume = graph.cueVolumeGain.get();
        stages.cueBus = graph.cueBusGain.get();
        stages.padMaster = graph.padMasterGain.get();
        stages.padBus = graph.padBusGain.get();
        stages.pad1 = pads.enabledSlotGain (1);
        stages.pad2 = pads.enabledSlotGain (2);
        stages.pad1Enabled = stages.pad1 != nullptr;
        stages.pad2Enabled = stages.pad2 != nullptr;
        stages.padFilter = graph.padFilter.get();
        stages.metronome = graph.metronome.get();
        stages.countIn = graph.countIn.get();
        stages.router = graph.router.get();
        return stages;
    };
    hooks.groupBus = [this] (const juce::String& name) -> GroupBus*
    {
        const auto bus = graph.groupBuses.find (name);
        return bus != graph.groupBuses.end() ? bus->second.get() : nullptr;
    };
    hooks.findTrack = [this, view] (const juce::String& id) -> std::optional<MixerTrack>
    {
        if (const auto found = tracks.find (id); found != tracks.end())
            return view (*found->second);
        return std::nullopt;
    };
    hooks.forEachTrack = [this, view] (const std::function<void (const juce::String&, const MixerTrack&)>& visit)
    {
        for (const auto& [id, track] : tracks) // std::map: track id order
            visit (id, view (*track));
    };
    hooks.trackCount = [this] { return (int) tracks.size(); };
    return hooks;
}

//==============================================================================
bool AudioEngine::setTimeSignature (int newNumerator, int newDenominator)
{
    if (newNumerator == numerator && newDenominator == denominator)
        return false;
    if (newNumerator < 1 || newDenominator < 1)
    {
        debugLog ("[CLICK-CPP] AudioEngine::setTimeSignature ignored " + juce::String (newNumerator) + "/" + juce::String (newDenominator));
        return false;
    }
    numerator = newNumerator;
    denominator = newDenominator;
    if (graph.metronome != nullptr)
        graph.metronome->setTimeSignature (newNumerator, newDenominator);
    if (graph.cue != nullptr)
        graph.cue->setTimeSignature (newNumerator, newDenominator);
    debugLog ("[CLICK-CPP] AudioEngine::setTimeSignature " + juce::String (newNumerator) + "/" + juce::String (newDenominator));
    return true;
}

void AudioEngine::setTimeSignatureMap (const juce::var& map)
{
    std::vector<TimeSignatureMapEntry> entries;
    int dropped = 0;
    if (const auto* array = map.getArray())
        for (const auto& element : *array)
        {
            TimeSignatureMapEntry entry;
            entry.time = static_cast<double> (element.getProperty ("time", 0.0));
            entry.numerator = static_cast<int> (element.getProperty ("numerator", 0));
            entry.denominator = static_cast<int> (element.getProperty ("denominator", 0));
            if (entry.numerator < 1 || entry.denominator < 1)
                ++dropped;
            else
                entries.push_back (entry);
        }

    if (dropped > 0)
        debugLog ("[CLICK-CPP] setTimeSignatureMap dropped " + juce::String (dropped) + " entries below 1");

    auto line = "[CLICK-CPP] setTimeSignatureMap entries=" + juce::String ((int) entries.size());
    if (! entries.empty())
        line << " first=" << entries.front().numerator << "/" << entries.front().denominator << "@"
             << juce::String (entries.front().time, 3) << "s";

    if (graph.metronome != nullptr)
        graph.metronome->setTimeSignatureMap (entries);
    if (graph.cue != nullptr)
        graph.cue->setTimeSignatureMap (std::move (entries));
    debugLog (line);
}

// Writes one boolean key and saves at once (nothing without a settings file).
static void saveSettingNow (CheckedPropertiesFile* file, const char* key, bool value)
{
    if (file == nullptr)
        return;
    file->setValue (key, value);
    file->saveIfNeeded();
}

void AudioEngine::setCountInEnabled (bool enabled)
{
    playback.countInEnabled = enabled;
    saveSettingNow (devices.settingsFile.get(), "countInEnabled", enabled);
    juce::Logger::writeToLog ("AudioEngine: Count-in " + juce::String (enabled ? "enabled" : "disabled"));
}

void AudioEngine::setSectionAnnounceFullBar (bool enabled)
{
    if (graph.cue != nullptr)
        graph.cue->setSectionAnnounceFullBar (enabled);
    saveSettingNow (devices.settingsFile.get(), "sectionAnnounceFullBar", enabled);
    juce::Logger::writeToLog ("AudioEngine: Section Announce Full Bar " + juce::String (enabled ? "enabled" : "disabled"));
}

void AudioEngine::updateGuideState (bool looping, bool repeating, const juce::String& queuedSection)
{
    if (graph.cue != nullptr)
        graph.cue->updateGuideState (looping, repeating, queuedSection);
}

void AudioEngine::setClickAccentSuppressRanges (const juce::String& json)
{
    if (graph.metronome == nullptr)
        return;
    const auto parsed = juce::JSON::parse (json);
    juce::var ranges;
    if (parsed.isArray()) // checked first: the framework counts an array as an object too
        ranges = parsed;
    else if (parsed.isObject())
        ranges = parsed.getProperty ("ranges", {});

    std::vector<AccentSuppressRange> list;
    if (const auto* array = ranges.getArray())
        for (const auto& element : *array)
            if (element.hasProperty ("start") && element.hasProperty ("end"))
                list.push_back ({ static_cast<double> (element["start"]), static_cast<double> (element["end"]) });

    const auto count = (int) list.size();
    graph.metronome->setAccentSuppressRanges (std::move (list));
    juce::Logger::writeToLog ("AudioEngine: Click accent suppress ranges updated (" + juce::String (count) + ").");
}

void AudioEngine::updateSectionAnnouncementOverrides (const juce::String& json)
{
    if (graph.cue == nullptr)
        return;
    graph.cue->setSectionOverrides (json);
    juce::Logger::writeToLog ("AudioEngine: Section announcement overrides updated.");
}

void AudioEngine::updateCueSections (const juce::String& json)
{
    if (graph.cue == nullptr)
        return;
    graph.cue->setSections (json);
    juce::Logger::writeToLog ("AudioEngine: Cue sections updated at runtime.");
}

//==============================================================================
AudioEngine::MixerProbe AudioEngine::getMixerProbeForTesting() const
{
    const auto target = [] (const auto& stage) { return stage != nullptr ? stage->getRamp().getTargetValue() : -1.0f; };
    MixerProbe probe;
    probe.metronomeVolume = target (graph.metronomeVolumeGain);
    probe.metronomeBus = target (graph.metronomeBusGain);
    probe.guideVolume = target (graph.cueVolumeGain);
    probe.guideBus = target (graph.cueBusGain);
    probe.padMaster = target (graph.padMasterGain);
    probe.padBus = target (graph.padBusGain);
    probe.pad1 = target (pads.getPadGainForTesting (1, false));
    probe.pad2 = target (pads.getPadGainForTesting (2, false));
    probe.countInClick = graph.countIn->clickGain.load();
    probe.countInVoice = graph.countIn->voiceGain.load();
    probe.clickBusGain = mixer.clickBusGain;
    probe.guideBusGain = mixer.guideBusGain;
    probe.lowPassHz = graph.padFilter->lowPassCutoff.load();
    probe.highPassHz = graph.padFilter->highPassCutoff.load();
    probe.numerator = numerator;
    probe.denominator = denominator;
    return probe;
}

AudioEngine::LoadedTrack& AudioEngine::addTrackForTesting (const juce::String& trackId, const juce::String& instrumentType,
                                                         juce::PositionableAudioSource* source)
{
    auto track = std::make_unique<LoadedTrack>();
    track->instrumentType = instrumentType;
    track->gain = std::make_unique<SmoothedGainAudioSource> (source);
    auto& added = *track;
    tracks[trackId] = std::move (track);
    return added;
}

void AudioEngine::enablePadSlotsForTesting (float base1, float base2)
{
    pads.enableSlotsForTesting();
    mixer.pad1BaseGain = base1;
    mixer.pad2BaseGain = base2;
}
} // namespace quorvelle
