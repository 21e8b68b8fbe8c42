// The transport's and the transport operations' ways back into the engine, and the test road to an
// active song.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
// The transport's and the transport operations' way back into the engine: the click and the cues
// start with the song; the session, the graph writes that are not theirs and the engine's steps
// around a pause, a resume and a full reset.
struct EngineWiring::TransportLink final : PlaybackClient
{
    explicit TransportLink (AudioEngine& owner) : engine (owner) {}

    void alignClickAndCuesAt (int offset) noexcept override
    {
        if (engine.graph.metronomeSlot() != nullptr)
            engine.graph.metronomeSlot()->setStartOffset (offset);
        if (engine.graph.getCueSource() != nullptr)
            engine.graph.getCueSource()->setStartOffset (offset);
    }

    void log (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }

    bool sessionReady() override { return engine.session.isReady(); }
    int trackCount() override { return (int) engine.session.tracks.size(); }
    int numerator() override { return engine.session.numerator; }
    int denominator() override { return engine.session.denominator; }
    bool stemsCarryStftDelay() override { return engine.session.stemsCarryStftDelay(); }
    double deviceRate() override { return engine.devices.getDeviceSampleRate(); }
    double sessionRate() noexcept override { return engine.session.getSampleRate(); }
    int64_t playedPositionSamples() noexcept override
    {
        const auto& buses = engine.graph.getGroupBuses();
        return buses.empty() ? 0 : buses.begin()->second->ahead->getNextReadPosition();
    }
    void auditLine (const char* line) noexcept override { engine.graph.auditLine (line); }

    void setSongChainPosition (double transportSeconds) override { engine.loops.setSongChainPosition (transportSeconds); }
    void clearSongLockedDelay() override { engine.graph.getRouter().clearSongLockedDelay(); }
    void setCountInTiming (double bpm, int n, int d, double voiceSampleRate) override { engine.graph.setCountInTiming (bpm, n, d, voiceSampleRate); }
    void setCountInSubdivisionLevels (float eighth, float sixteenth) override { engine.graph.setCountInSubdivisionLevels (eighth, sixteenth); }

    double tickSongTime() override { return engine.playbackReporter.computeTickSongTime(); }
    void applyPlainDeferredSetupNow (double songPosition) override { engine.preloadActivation.applyPlainDeferredSetupNow (songPosition); }
    void applyDeferredSetup (double songPosition) override { engine.preloadActivation.applyDeferredSetup (songPosition); }
    void transportResumed() override { engine.playbackReporter.tickDiagWindowEndMs = (int64_t) juce::Time::getMillisecondCounter() + 5000; }
    void silenceForFullReset() override
    {
        // The slots' chains give their cache holders back and are destroyed off the message thread.
        engine.pads.silencePadsForFullReset();
        if (engine.graph.padBusGainSlot() != nullptr)
            engine.graph.padBusGainSlot()->setGain (1.0f, 0.02f);
        if (engine.graph.metronomeVolumeGainSlot() != nullptr)
            engine.graph.metronomeVolumeGainSlot()->setGain (0.0f, 0.02f);
        engine.mixer.metronomeMute = false;
        engine.mixer.metronomeSolo = false;
    }

    AudioEngine& engine;
};

std::unique_ptr<PlaybackClient> EngineWiring::transportLink (AudioEngine& engine) { return std::make_unique<TransportLink> (engine); }

//==============================================================================
void AudioEngine::activateSongForTesting (const juce::String& songId, double sessionRate, double bpm, double lengthSeconds)
{
    // A song without stems at `bpm`, running for `lengthSeconds`, on the one road songs take.
    SongSession session;
    session.songId = songId;
    session.ticket = loads.getPeaksTicket();
    session.sampleRate = sessionRate;
    session.numBars = loads.numPeaks;
    session.tempo = { bpm, bpm, std::nullopt, std::nullopt, false };
    session.fixedClockSeconds = lengthSeconds;
    session.steps.afterTempo = [this, bpm]
    {
        graph.metronomeSlot()->setOriginalBpm (bpm);
        graph.getCueSource()->setOriginalBpm (bpm);
    };
    loads.installSession (std::move (session), SessionInstaller::Options::forTesting());
}
} // namespace quorvelle
