// The engine's 16 ms tick on the message thread: consumes the audio thread's marks, computes the song
// time and reports PLAYBACK_UPDATE (the normal form, or the count-in form while a count speaks). The
// reports are the playback reporter's; the link below is what it reads of the engine.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
void AudioEngine::timerCallback()
{
    // 1. The mapping the audio thread's position callbacks use.
    transport.tempoRatio = transport.getTempoRatio();
    transport.songTimeOffset = 0.0;

    // 2.-6. The audio thread's marks.
    if (graph.flags.deviceRateChangedDuringClickSection.exchange (false) && clickSections.isActive())
    {
        debugLog (juce::String::fromUTF8 ("[CLICK-SECTION] Device SR changed mid-flight \xe2\x80\x94 cancelling"));
        cancelClickSection();
    }
    clickSections.handleTickMarks();
    counts.handleTickMarks();

    // Per-tick counters of the render.
    graph.router->renderedSamples.exchange (0);
    playbackReporter.takeResamplerStats();

    // 7. An export drives the graph itself.
    if (exportHandover.exportRendering.load())
        return;

    // A song activated under a standalone count takes its click setup once that count has ended.
    preloadActivation.applyDeferredSetupAfterCount();

    // 8. A count speaks and the transport waits.
    if (counts.countInPhase.load() == 1)
    {
        if (host.eventSink)
            sendEvent (playbackReporter.makeCountInPlaybackUpdate());
        return;
    }

    // 9.-10.
    auto songTime = playbackReporter.computeTickSongTime();
    graph.flags.songTimeSeconds.store (songTime);
    playbackReporter.logTickDiagnostics (songTime);

    // 11.-12.
    songTime = loops.handleLoopAndBoundaryBranches (songTime);
    if (overlap.runPhases (songTime))
        return;

    // 13.
    if (host.eventSink)
        sendEvent (playbackReporter.makePlaybackUpdate (songTime));
    playbackReporter.reportCallbackTiming();
}

struct EngineWiring::PlaybackReportLink final : PlaybackReportClient
{
    explicit PlaybackReportLink (AudioEngine& e) : engine (e) {}

    void log (const juce::String& line) override { engine.debugLog (line); }

    std::vector<BusPosition> busPositions() override
    {
        std::vector<BusPosition> buses;
        buses.reserve (engine.graph.groupBuses.size());
        for (const auto& [name, bus] : engine.graph.groupBuses)
        {
            const bool hasTracks = bus->mixer.numInputs() > 0;
            buses.push_back ({ name, hasTracks, hasTracks ? (int64_t) bus->ahead->getNextReadPosition() : 0 });
        }
        return buses;
    }
    double sessionRate() override { return engine.session.sessionSampleRate.load(); }
    bool hasSongChain() override { return engine.graph.songResampler != nullptr; }
    double songTimeForTransportSeconds (double seconds) override { return engine.transport.songTimeForTransportSeconds (seconds); }
    std::optional<ZeroLatencyResamplingSource::Stats> takeResamplerStats() override
    {
        if (engine.graph.songResampler == nullptr)
            return std::nullopt;
        return engine.graph.songResampler->takeStats();
    }

    bool transportPlaying() override { return engine.graph.masterTransport.isPlaying(); }
    double transportPosition() override { return engine.graph.masterTransport.getCurrentPosition(); }
    double transportLength() override { return engine.graph.masterTransport.getLengthInSeconds(); }
    double tempoRatio() override { return engine.transport.getTempoRatio(); }
    double songTimeOffset() override { return engine.transport.songTimeOffset; }
    double currentBpm() override { return engine.transport.currentBpm.load(); }
    double originalBpm() override { return engine.transport.originalBpm; }
    int64_t metronomePosition() override { return engine.graph.metronome->getNextReadPosition(); }

    bool handoffPending() override { return engine.overlap.handoffPending.load(); }
    bool playbackGateOpen() override { return engine.graph.flags.playbackGate.load(); }
    bool clickSectionActive() override { return engine.clickSections.isActive(); }
    void addClickSectionFields (juce::DynamicObject& update) override { engine.clickSections.addFields (update); }

    std::atomic<float>* meter (Meter which) override
    {
        auto& graph = engine.graph;
        switch (which)
        {
            case Meter::pad: return graph.padTap != nullptr ? &graph.padTap->peak : nullptr;
            case Meter::metronome: return graph.metronomeTap != nullptr ? &graph.metronomeTap->peak : nullptr;
            case Meter::cue: return graph.cueTap != nullptr ? &graph.cueTap->peak : nullptr;
            case Meter::overlayClick: return graph.countOverlayClick != nullptr ? &graph.countOverlayClick->peak : nullptr;
            case Meter::overlayGuide: return graph.countOverlayGuide != nullptr ? &graph.countOverlayGuide->peak : nullptr;
        }
        return nullptr;
    }
    const juce::StringArray& busNames() override { return busCategoryNames(); }
    std::atomic<float>* busMeter (const juce::String& name) override
    {
        auto* bus = engine.graph.getGroupBus (name);
        return bus != nullptr && bus->tap != nullptr ? &bus->tap->peak : nullptr;
    }
    void visitTrackMeters (const std::function<void (const juce::String&, std::atomic<float>*)>& visit) override
    {
        for (auto& [id, track] : engine.session.tracks)
            visit (id, track->tap != nullptr ? &track->tap->peak : nullptr);
    }
    float clickBusGain() override { return engine.mixer.clickBusGain; }
    float guideBusGain() override { return engine.mixer.guideBusGain; }

    std::optional<std::pair<double, double>> countInPositionAndLength() override
    {
        if (engine.graph.countIn == nullptr)
            return std::nullopt;
        return std::make_pair (engine.graph.countIn->getPositionSeconds(), engine.graph.countIn->getLengthSeconds());
    }
    float takeCountInClickPeak() override { return engine.graph.countIn != nullptr ? engine.graph.countIn->takeClickPeak() : 0.0f; }
    float takeCountInVoicePeak() override { return engine.graph.countIn != nullptr ? engine.graph.countIn->takeVoicePeak() : 0.0f; }


    std::optional<CallbackTiming> takeCallbackTiming() override
    {
        auto& router = *engine.graph.router;
        if (! router.reportReady.exchange (false))
            return std::nullopt;
        return CallbackTiming { router.measuredSampleRate.load(), router.getDeviceSampleRate(), router.driftPercent.load(),
                                router.averageBlockSize.load(), router.reportCallbacks.load(), router.clockMismatch.load() };
    }
    void logCallbackTiming (const juce::String& line) override
    {
        if (engine.graph.router->logCallback)
            engine.graph.router->logCallback (line);
    }

    AudioEngine& engine;
};

std::unique_ptr<PlaybackReportClient> EngineWiring::playbackReportLink (AudioEngine& engine) { return std::make_unique<PlaybackReportLink> (engine); }
} // namespace quorvelle
