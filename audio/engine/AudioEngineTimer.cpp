// What the 16 ms tick's reports (PLAYBACK_UPDATE, the count-in form, the callback timing) read of
// the engine: the playback reporter's link. The tick itself is AudioEngine::timerCallback.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
// The reporter's questions are answered by reading the engine's parts at the moment of each call:
// this link caches nothing, so two answers within one tick may come from slightly different
// moments. Parts that can be absent (song resampler, tap slots, count-in) are tested on each call
// and answered with null, nullopt or 0, so the reporter needs no knowledge of how the graph is
// built.
struct EngineWiring::PlaybackReportLink final : PlaybackReportClient
{
    PlaybackReportLink (AudioEngine& owner, EngineWiring::PlaybackReportParts partsToUse) : engine (owner), parts (partsToUse) {}

    void log (const juce::String& line) override { engine.debugLog (line); }

    std::vector<BusPosition> busPositions() override
    {
        std::vector<BusPosition> buses;
        buses.reserve (parts.graph.getGroupBuses().size());
        for (const auto& [name, bus] : parts.graph.getGroupBuses())
        {
            // A bus without mixer inputs gets position 0 together with a false flag, so a reader
            // must test the flag before it takes the 0 for a real position.
            const bool hasTracks = bus->mixer.numInputs() > 0;
            buses.push_back ({ name, hasTracks, hasTracks ? (int64_t) bus->ahead->getNextReadPosition() : 0 });
        }
        return buses;
    }
    double sessionRate() override { return parts.session.getSampleRate(); }
    bool hasSongChain() override { return parts.graph.getSongResampler() != nullptr; }
    double songTimeForTransportSeconds (double seconds) override { return parts.transport.songTimeForTransportSeconds (seconds); }
    // An absent resampler gives nullopt, which keeps "no song chain" apart from stats that happen
    // to be zero.
    std::optional<ZeroLatencyResamplingSource::Stats> takeResamplerStats() override
    {
        if (parts.graph.getSongResampler() == nullptr)
            return std::nullopt;
        return parts.graph.getSongResampler()->takeStats();
    }

    // Playing state, position and length come from the graph's master transport; tempo ratio, song
    // offset and tempo come from the transport part, a different object.
    bool transportPlaying() override { return parts.graph.getMasterTransport().isPlaying(); }
    double transportPosition() override { return parts.graph.getMasterTransport().getCurrentPosition(); }
    double transportLength() override { return parts.graph.getMasterTransport().getLengthInSeconds(); }
    double tempoRatio() override { return parts.transport.getTempoRatio(); }
    double songTimeOffset() override { return parts.transport.getSongTimeOffset(); }
    double currentBpm() override { return parts.transport.getCurrentBpm(); }
    double originalBpm() override { return parts.transport.getOriginalBpm(); }
    int64_t metronomePosition() override { return parts.graph.getMetronome().getNextReadPosition(); }

    bool handoffPending() override { return parts.overlap.handoffPending(); }
    bool playbackGateOpen() override { return parts.graph.isPlaybackGateOpen(); }
    bool clickSectionActive() override { return parts.clickSections.isActive(); }
    void addClickSectionFields (juce::DynamicObject& update) override { parts.clickSections.addFields (update); }

    // Hands out the atomic itself, not a copy of its value. The pointer carries no ownership and
    // points into the tap slot, so it must not be kept beyond the slot's life.
    std::atomic<float>* meter (Meter which) override
    {
        auto& graph = parts.graph;
        switch (which)
        {
            case Meter::pad: return graph.padTapSlot() != nullptr ? &graph.padTapSlot()->peak : nullptr;
            case Meter::metronome: return graph.metronomeTapSlot() != nullptr ? &graph.metronomeTapSlot()->peak : nullptr;
            case Meter::cue: return graph.cueTapSlot() != nullptr ? &graph.cueTapSlot()->peak : nullptr;
            case Meter::overlayClick: return graph.countOverlayClickSlot() != nullptr ? &graph.countOverlayClickSlot()->peak : nullptr;
            case Meter::overlayGuide: return graph.countOverlayGuideSlot() != nullptr ? &graph.countOverlayGuideSlot()->peak : nullptr;
        }
        // Reached by a value of `which` that has no case above; a new meter needs its own case or
        // it reads as absent.
        return nullptr;
    }
    const juce::StringArray& busNames() override { return busCategoryNames(); }
    // An unknown name and a bus without a tap both answer null.
    std::atomic<float>* busMeter (const juce::String& name) override
    {
        auto* bus = parts.graph.getGroupBus (name);
        return bus != nullptr && bus->tap != nullptr ? &bus->tap->peak : nullptr;
    }
    // Tracks without a tap are visited too, with a null meter, so the visitor must test the
    // pointer.
    void visitTrackMeters (const std::function<void (const juce::String&, std::atomic<float>*)>& visit) override
    {
        parts.session.forEachTrack ([&] (const juce::String& id, LoadedTrack& track)
                                    { visit (id, track.tap != nullptr ? &track.tap->peak : nullptr); });
    }
    float clickBusGain() override { return parts.mixer.clickBusGain; }
    float guideBusGain() override { return parts.mixer.guideBusGain; }

    // The position comes first and the length second, both in seconds.
    std::optional<std::pair<double, double>> countInPositionAndLength() override
    {
        if (parts.graph.countInSlot() == nullptr)
            return std::nullopt;
        return std::make_pair (parts.graph.countInSlot()->getPositionSeconds(), parts.graph.countInSlot()->getLengthSeconds());
    }
    float takeCountInClickPeak() override { return parts.graph.countInSlot() != nullptr ? parts.graph.countInSlot()->takeClickPeak() : 0.0f; }
    float takeCountInVoicePeak() override { return parts.graph.countInSlot() != nullptr ? parts.graph.countInSlot()->takeVoicePeak() : 0.0f; }

    std::optional<CallbackTiming> takeCallbackTiming() override
    {
        auto& router = parts.graph.getRouter();
        // The exchange reads and clears the flag in one step, so a raised report is handed out
        // once. With a separate read and clear, a report raised between the two would be lost.
        if (! router.reportReady.exchange (false))
            return std::nullopt;
        // The values fill the members of CallbackTiming by position, so their order here must
        // follow its declaration.
        return CallbackTiming { router.measuredSampleRate.load(), router.getDeviceSampleRate(), router.driftPercent.load(),
                                router.averageBlockSize.load(), router.reportCallbacks.load(), router.clockMismatch.load() };
    }
    // Goes to the router's own callback, not to the engine's debug log as `log` does; without a
    // callback the line is dropped.
    void logCallbackTiming (const juce::String& line) override
    {
        if (parts.graph.getRouter().logCallback)
            parts.graph.getRouter().logCallback (line);
    }

    // Held by reference, so the engine must outlive the link, while `parts` is the link's own copy
    // of the struct.
    AudioEngine& engine;
    const EngineWiring::PlaybackReportParts parts;
};

// The caller gets sole ownership through the interface type.
std::unique_ptr<PlaybackReportClient> EngineWiring::playbackReportLink (AudioEngine& engine, PlaybackReportParts parts)
{
    return std::make_unique<PlaybackReportLink> (engine, parts);
}
} // namespace quorvelle
