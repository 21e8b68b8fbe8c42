// The test hooks: what the engine's tests read back of its parts and the states they set up
// without a device. Message thread.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
// What the count-row tests read back of the counts, the transition and the preloaded slot, and the
// flags they raise. Message thread.
AudioEngine::CountRowsProbe AudioEngine::getCountRowsProbeForTesting() const
{
    CountRowsProbe probe;
    // The jump's fields come from this one view, while the counts' tempo and the flags of the
    // other parts are read separately.
    const auto jump = counts.countJumpView();
    probe.boundaryCountJump = jump.boundary;
    probe.countJumpPrimed = jump.primed;
    probe.queuedIsLinearSongMap = overlap.queuedIsLinearSongMap;
    probe.preserveSessionArmed = preloadSlot.preserveSessionArmed;
    probe.standaloneCountInActive = graph.isStandaloneCountActive();
    probe.countInRunning = graph.isCountHeld();
    probe.countJumpTempo = counts.jumpTempo();
    probe.countJumpActive = jump.armed;
    probe.countJumpFallbackRequested = jump.fallbackRequested;
    // The names differ: the probe's overlayDeferred is the view's regionRearm.
    probe.overlayDeferred = jump.regionRearm;
    probe.countJumpLanding = jump.landing;
    probe.countRegionStart = jump.regionStart;
    probe.countRegionEnd = jump.regionEnd;
    return probe;
}

// Overwrites all three flags on each call, so a test passes the full state it wants and not just
// the change.
void AudioEngine::setCountFlagsForTesting (bool standaloneActive, bool running, bool primed)
{
    graph.setStandaloneCountActive (standaloneActive);
    graph.setCountHold (running);
    counts.markCountJumpPrimedForTesting (primed);
}

AudioEngine::MixerProbe AudioEngine::getMixerProbeForTesting() const
{
    // Reads where the ramp is heading and not where it is, so a test need not wait for the
    // smoothing. A stage that does not exist reads as -1.
    const auto target = [] (const auto& stage) { return stage != nullptr ? stage->getRamp().getTargetValue() : -1.0f; };
    MixerProbe probe;
    probe.metronomeVolume = target (graph.metronomeVolumeGainSlot());
    probe.metronomeBus = target (graph.metronomeBusGainSlot());
    probe.guideVolume = target (graph.cueVolumeGainSlot());
    probe.guideBus = target (graph.cueBusGainSlot());
    probe.padMaster = target (graph.padMasterGainSlot());
    probe.padBus = target (graph.padBusGainSlot());
    probe.pad1 = target (pads.getPadGainForTesting (1, false));
    probe.pad2 = target (pads.getPadGainForTesting (2, false));
    probe.countInClick = graph.getCountIn().clickGain.load();
    probe.countInVoice = graph.getCountIn().voiceGain.load();
    probe.clickBusGain = mixer.clickBusGain;
    probe.guideBusGain = mixer.guideBusGain;
    // The filter is used without a null check, unlike the gain stages above, so the graph must
    // have built it before this probe is taken.
    probe.lowPassHz = graph.padFilterSlot()->lowPassCutoff.load();
    probe.highPassHz = graph.padFilterSlot()->highPassCutoff.load();
    std::tie (probe.numerator, probe.denominator) = session.getTimeSignature();
    return probe;
}

// Adds a bare stem with only a type and a gain stage over the given source. It is not attached to
// a bus; addLoadedTrackForTesting does that.
AudioEngine::LoadedTrack& AudioEngine::addTrackForTesting (const juce::String& trackId, const juce::String& instrumentType,
                                                         juce::PositionableAudioSource* source)
{
    auto track = std::make_unique<LoadedTrack>();
    track->instrumentType = instrumentType;
    track->gain = std::make_unique<SmoothedGainAudioSource> (source);
    // Taken before the move. The object keeps its address when its owner moves into the map, so
    // the reference holds until the stem is removed or replaced.
    auto& added = *track;
    // An id already present loses its former stem, which is destroyed here.
    session.stems()[trackId] = std::move (track);
    return added;
}

// Base gains alone would not make the pads usable in a test, so the slots are enabled along with
// them.
void AudioEngine::enablePadSlotsForTesting (float base1, float base2)
{
    pads.enableSlotsForTesting();
    mixer.pad1BaseGain = base1;
    mixer.pad2BaseGain = base2;
}

void AudioEngine::addLoadedTrackForTesting (const juce::String& id, std::unique_ptr<LoadedTrack> track)
{
    // Attached before it is stored, so a stem found in the map already has its bus.
    EngineWiring::attachTrackToBus (*this, *track);
    session.stems()[id] = std::move (track);
}

// Goes through installSession like a real song, so tests exercise the same steps. Only the tempo
// step and the length are supplied here, in place of what stems would bring.
void AudioEngine::activateSongForTesting (const juce::String& songId, double sessionRate, double bpm, double lengthSeconds)
{
    // A song without stems at `bpm`, running for `lengthSeconds`, on the one road songs take.
    struct TestingSteps final : SessionSteps
    {
        // Keeps a reference to the graph and a copy of the tempo, because the step runs from the
        // installer and not from this constructor.
        TestingSteps (EngineGraph& songGraph, double songBpm) : graph (songGraph), bpm (songBpm) {}

        // The click and cues take `bpm` as the recorded tempo.
        void afterTempo() override
        {
            graph.getMetronome().setOriginalBpm (bpm);
            graph.getCueSource()->setOriginalBpm (bpm);
        }

        EngineGraph& graph;
        const double bpm;
    };

    // This local hides the engine's member of the same name for the rest of the method. It is
    // given the current peaks ticket, not a new one.
    SongSession session (songId, loads.getPeaksTicket(), sessionRate, loads.numPeaks, { bpm, bpm, std::nullopt, std::nullopt, false },
                         std::make_unique<TestingSteps> (graph, bpm));
    // There are no stems to take a length from, so the clock gets a fixed one. It has to be set
    // before the session is moved away below.
    session.fixedClockSeconds = lengthSeconds;
    loads.installSession (std::move (session), SessionInstaller::Options::forTesting());
}
} // namespace quorvelle
