// The engine's 16 ms tick on the message thread: consumes the audio thread's marks, computes the song
// time and reports PLAYBACK_UPDATE (the normal form, or the count-in form while a count speaks). The
// reports are the playback reporter's; the link below is what it reads of the engine.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
void AudioEngine::timerCallback()
{
    // 1. The mapping the audio thread's position callbacks use.
    transport.takeTickMapping();

    // 2.-6. The audio thread's marks.
    if (graph.takeDeviceRateChangedDuringClickSection() && clickSections.isActive())
    {
        debugLog (juce::String::fromUTF8 ("[CLICK-SECTION] Device SR changed mid-flight \xe2\x80\x94 cancelling"));
        cancelClickSection();
    }
    clickSections.handleTickMarks();
    counts.handleTickMarks();

    // Per-tick counters of the render.
    graph.getRouter().renderedSamples.exchange (0);
    playbackReporter.takeResamplerStats();

    // 7. An export drives the graph itself.
    if (exportHandover.exportRendering.load())
        return;

    // A song activated under a standalone count takes its click setup once that count has ended.
    preloadActivation.applyDeferredSetupAfterCount();

    // 8. A count speaks and the transport waits.
    if (counts.countSpeaks())
    {
        if (host.eventSink)
            sendEvent (playbackReporter.makeCountInPlaybackUpdate());
        return;
    }

    // 9.-10.
    auto songTime = playbackReporter.computeTickSongTime();
    graph.publishSongTime (songTime);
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
        buses.reserve (engine.graph.getGroupBuses().size());
        for (const auto& [name, bus] : engine.graph.getGroupBuses())
        {
            const bool hasTracks = bus->mixer.numInputs() > 0;
            buses.push_back ({ name, hasTracks, hasTracks ? (int64_t) bus->ahead->getNextReadPosition() : 0 });
        }
        return buses;
    }
    double sessionRate() override { return engine.session.getSampleRate(); }
    bool hasSongChain() override { return engine.graph.getSongResampler() != nullptr; }
    double songTimeForTransportSeconds (double seconds) override { return engine.transport.songTimeForTransportSeconds (seconds); }
    std::optional<ZeroLatencyResamplingSource::Stats> takeResamplerStats() override
    {
        if (engine.graph.getSongResampler() == nullptr)
            return std::nullopt;
        return engine.graph.getSongResampler()->takeStats();
    }

    bool transportPlaying() override { return engine.graph.getMasterTransport().isPlaying(); }
    double transportPosition() override { return engine.graph.getMasterTransport().getCurrentPosition(); }
    double transportLength() override { return engine.graph.getMasterTransport().getLengthInSeconds(); }
    double tempoRatio() override { return engine.transport.getTempoRatio(); }
    double songTimeOffset() override { return engine.transport.getSongTimeOffset(); }
    double currentBpm() override { return engine.transport.getCurrentBpm(); }
    double originalBpm() override { return engine.transport.getOriginalBpm(); }
    int64_t metronomePosition() override { return engine.graph.metronomeSlot()->getNextReadPosition(); }

    bool handoffPending() override { return engine.overlap.handoffPending.load(); }
    bool playbackGateOpen() override { return engine.graph.isPlaybackGateOpen(); }
    bool clickSectionActive() override { return engine.clickSections.isActive(); }
    void addClickSectionFields (juce::DynamicObject& update) override { engine.clickSections.addFields (update); }

    std::atomic<float>* meter (Meter which) override
    {
        auto& graph = engine.graph;
        switch (which)
        {
            case Meter::pad: return graph.padTapSlot() != nullptr ? &graph.padTapSlot()->peak : nullptr;
            case Meter::metronome: return graph.metronomeTapSlot() != nullptr ? &graph.metronomeTapSlot()->peak : nullptr;
            case Meter::cue: return graph.cueTapSlot() != nullptr ? &graph.cueTapSlot()->peak : nullptr;
            case Meter::overlayClick: return graph.countOverlayClickSlot() != nullptr ? &graph.countOverlayClickSlot()->peak : nullptr;
            case Meter::overlayGuide: return graph.countOverlayGuideSlot() != nullptr ? &graph.countOverlayGuideSlot()->peak : nullptr;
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
        if (engine.graph.countInSlot() == nullptr)
            return std::nullopt;
        return std::make_pair (engine.graph.countInSlot()->getPositionSeconds(), engine.graph.countInSlot()->getLengthSeconds());
    }
    float takeCountInClickPeak() override { return engine.graph.countInSlot() != nullptr ? engine.graph.countInSlot()->takeClickPeak() : 0.0f; }
    float takeCountInVoicePeak() override { return engine.graph.countInSlot() != nullptr ? engine.graph.countInSlot()->takeVoicePeak() : 0.0f; }


    std::optional<CallbackTiming> takeCallbackTiming() override
    {
        auto& router = engine.graph.getRouter();
        if (! router.reportReady.exchange (false))
            return std::nullopt;
        return CallbackTiming { router.measuredSampleRate.load(), router.getDeviceSampleRate(), router.driftPercent.load(),
                                router.averageBlockSize.load(), router.reportCallbacks.load(), router.clockMismatch.load() };
    }
    void logCallbackTiming (const juce::String& line) override
    {
        if (engine.graph.getRouter().logCallback)
            engine.graph.getRouter().logCallback (line);
    }

    AudioEngine& engine;
};

std::unique_ptr<PlaybackReportClient> EngineWiring::playbackReportLink (AudioEngine& engine) { return std::make_unique<PlaybackReportLink> (engine); }
} // namespace quorvelle
