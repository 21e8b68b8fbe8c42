// Overlap transitions: the rows forward to `overlap`, which reaches back into the engine through the
// link below (the preloaded session, B's activation, the click and guide levels and mutes, the
// standalone count's flag, the deferred setup's message-thread half, the music gain and the start).
#include "audio/engine/AudioEngine.h"
#include "core/LogText.h"

namespace quorvelle
{
struct AudioEngine::OverlapLink final : OverlapClient
{
    explicit OverlapLink (AudioEngine& owner) : engine (owner) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void auditLine (const char* line) noexcept override { engine.sendAudioThreadLine (line); }
    void dumpAudio (const juce::String& tag) override { engine.dumpOverlapAudio (tag); }
    double deviceRate() override { return engine.deviceSampleRate.load(); }
    bool transportPlaying() override { return engine.graph.masterTransport.isPlaying(); }
    void waitForBlockInFlight() override { engine.graph.player.waitForBlockInFlight(); }

    std::optional<OverlaySession> preloadedSession() override
    {
        std::shared_ptr<const PreloadedSession> session = engine.preloadSlot.preloadedSession;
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
        { return buildCountOverlayBuffer (*session, startSec, endSec, (OverlayKind) (int) layer); };
        return view;
    }

    bool activateSong (const juce::String& songId, double startPosition) override
    {
        PreloadActivation activation;
        activation.songId = songId;
        activation.startPosition = startPosition;
        activation.fastReset = true;
        return engine.activatePreloadedSong (activation);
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

    bool takeStandaloneCount() override { return engine.graph.flags.standaloneCountInActive.exchange (false); }
    void applyDeferredSetup (double songPosition) override { engine.preloadActivation.applyDeferredSetup (songPosition); }

    void setMusicGain (float gain, float seconds) override { engine.transport.musicGate.fadeTo (gain, seconds); }

    void startTransportAt (int offset) noexcept override { engine.transport.startAt (offset); }

    AudioEngine& engine;
};

std::unique_ptr<OverlapClient> AudioEngine::makeOverlapLink() { return std::make_unique<OverlapLink> (*this); }

void AudioEngine::scheduleOverlapTransition (const juce::String& songId, double startPosition, double songEndTime, bool fadeIn,
                                             double fadeDuration, bool startImmediately)
{
    overlap.schedule (songId, startPosition, songEndTime, fadeIn, fadeDuration, startImmediately);
}

void AudioEngine::startCountOverlay (double startSec, double endSec, bool drives) { overlap.startCountOverlay (startSec, endSec, drives); }

void AudioEngine::cancelOverlapTransition() { overlap.cancel(); }

bool AudioEngine::runOverlapPhases (double songTime) { return overlap.runPhases (songTime); }

void AudioEngine::onOverlapAutoStart() noexcept { overlap.handOff (graph.router->handoffOffset.load()); }

void AudioEngine::dumpOverlapAudio (const juce::String& tag)
{
    juce::String buses, trackList;
    for (const auto& [name, bus] : graph.groupBuses)
        if (bus->mixer.numInputs() > 0)
            buses << name << ":" << juce::String (bus->gain != nullptr ? bus->gain->getRamp().getTargetValue() : 0.0f, 3) << " ";
    for (const auto& [id, track] : session.tracks)
        trackList << id << ":" << juce::String (track->gain != nullptr ? track->gain->getRamp().getTargetValue() : 0.0f, 3) << " ";
    debugLog ("[TRANSITION] overlap-audio-dump " + tag + " | masterT=" + juce::String (graph.masterTransport.getCurrentPosition(), 3) + "s"
              + " playing=" + logText::YN (graph.masterTransport.isPlaying())
              + " | musicGain=" + juce::String (graph.musicGain != nullptr ? graph.musicGain->getPublishedGain() : 0.0f, 3)
              + " | activeSong=" + session.getActiveSongId() + " | buses=[" + buses.trimEnd() + "]" + " | tracks=[" + trackList.trimEnd() + "]");
}
} // namespace quorvelle
