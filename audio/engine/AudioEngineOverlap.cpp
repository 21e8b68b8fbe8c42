// Overlap transitions: the rows forward to `overlap`, which reaches back into the engine through the
// link below (the preloaded session, B's activation, the click and guide levels and mutes, the
// standalone count's flag, the deferred setup's message-thread half, the music gain and the start).
#include "audio/engine/EngineWiring.h"
#include "core/LogText.h"

namespace quorvelle
{
struct EngineWiring::OverlapLink final : OverlapClient
{
    explicit OverlapLink (AudioEngine& owner) : engine (owner) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void auditLine (const char* line) noexcept override { engine.graph.auditLine (line); }
    void dumpAudio (const juce::String& tag) override { EngineWiring::dumpOverlapAudio (engine, tag); }
    double deviceRate() override { return engine.devices.getDeviceSampleRate(); }
    bool transportPlaying() override { return engine.graph.getMasterTransport().isPlaying(); }
    void waitForBlockInFlight() override { engine.graph.getPlayer().waitForBlockInFlight(); }

    std::optional<OverlaySession> preloadedSession() override
    {
        std::shared_ptr<const PreloadedSession> session = engine.preloadSlot.getPreloadedSession();
        if (session == nullptr)
            return std::nullopt;
        OverlaySession view;
        view.songId = session->songId;
        view.sampleRate = session->sampleRate;
        view.bpm = session->bpm;
        view.stretchBpm = session->stretchBpm;
        view.wasPreStretched = session->wasPreStretched;
        view.trackCount = (int) session->tracks.size();
        view.premix = session->premix.get();
        view.build = [session] (OverlayLayer layer, double startSec, double endSec)
        { return PreloadSlot::buildCountOverlayBuffer (*session, startSec, endSec, (AudioEngine::OverlayKind) (int) layer); };
        return view;
    }

    bool activateSong (const juce::String& songId, double startPosition) override
    {
        AudioEngine::PreloadActivation activation;
        activation.songId = songId;
        activation.startPosition = startPosition;
        activation.fastReset = true;
        return engine.preloadActivation.activatePreloadedSong (activation);
    }

    HandoffLevels handoffLevels() override
    {
        const auto& mixer = engine.mixer;
        return { mixer.clickSourceInternal ? mixer.metronomeGain : -1.0f, mixer.guideSourceInternal ? mixer.guideGain : -1.0f };
    }

    void releaseInternalMutes (bool click, bool guide) override
    {
        if (click)
            engine.mixer.metronomeMute = false;
        if (guide)
            engine.mixer.guideMute = false;
    }

    bool takeStandaloneCount() override { return engine.graph.endStandaloneCount(); }
    void applyDeferredSetup (double songPosition) override { engine.preloadActivation.applyDeferredSetup (songPosition); }

    void setMusicGain (float gain, float seconds) override { engine.transport.musicGate.fadeTo (gain, seconds); }

    void startTransportAt (int offset) noexcept override { engine.transport.startAt (offset); }

    AudioEngine& engine;
};

std::unique_ptr<OverlapClient> EngineWiring::overlapLink (AudioEngine& engine) { return std::make_unique<OverlapLink> (engine); }



void EngineWiring::dumpOverlapAudio (AudioEngine& engine, const juce::String& tag)
{
    juce::String buses, trackList;
    for (const auto& [name, bus] : engine.graph.getGroupBuses())
        if (bus->mixer.numInputs() > 0)
            buses << name << ":" << juce::String (bus->gain != nullptr ? bus->gain->getRamp().getTargetValue() : 0.0f, 3) << " ";
    for (const auto& [id, track] : engine.session.tracks)
        trackList << id << ":" << juce::String (track->gain != nullptr ? track->gain->getRamp().getTargetValue() : 0.0f, 3) << " ";
    engine.debugLog ("[TRANSITION] overlap-audio-dump " + tag + " | masterT=" + juce::String (engine.graph.getMasterTransport().getCurrentPosition(), 3) + "s"
              + " playing=" + logText::YN (engine.graph.getMasterTransport().isPlaying())
              + " | musicGain=" + juce::String (engine.graph.getMusicGain() != nullptr ? engine.graph.getMusicGain()->getPublishedGain() : 0.0f, 3)
              + " | activeSong=" + engine.session.getActiveSongId() + " | buses=[" + buses.trimEnd() + "]" + " | tracks=[" + trackList.trimEnd() + "]");
}
} // namespace quorvelle
