// The song load's operations, handed to `loads` (SongLoads.h), the link through which it reaches
// the rest of the engine, and what the loading workers may ask of the engine.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
void AudioEngine::loadSession (const juce::var& tracksVar, const juce::var& sections, const juce::var& beatmap,
                               const juce::var& timeSignature, const juce::var& peakTracks, double bpm, int numBars,
                               const juce::String& songId, bool skipPeaksIn, double leadPadSeconds)
{
    loads.loadSession (tracksVar, sections, beatmap, timeSignature, peakTracks, bpm, numBars, songId, skipPeaksIn, leadPadSeconds);
}

bool AudioEngine::activateFromStretchCache (const juce::String& songId, double stretchBpm, double stretchSemitones, const juce::var& sections,
                                            const juce::var& beatmap, int numBarsIn, const juce::var& timeSignature, bool skipPeaksIn,
                                            const juce::var& peakTracks, double leadPadSeconds)
{
    return loads.activateFromStretchCache (songId, stretchBpm, stretchSemitones, sections, beatmap, numBarsIn, timeSignature, skipPeaksIn,
                                           peakTracks, leadPadSeconds);
}

LoadClient EngineWiring::loadClient (AudioEngine& engine)
{
    LoadClient client;
    client.postToMessageThread = [&engine] (std::function<void()> work) { engine.postToMessageThread (std::move (work)); };
    client.debugLog = [&engine] (const juce::String& line) { engine.debugLog (line); };
    client.sendEvent = [&engine] (const juce::var& payload) { engine.sendEvent (payload); };
    client.formats = &engine.loads.getFormats();
    return client;
}

//==============================================================================
// The engine's side of the song load.
struct EngineWiring::SongLoadsLink final : SongLoadsClient
{
    explicit SongLoadsLink (AudioEngine& e) : engine (e) {}
    AudioEngine& engine;

    void debugLog (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    void postEvent (const juce::var& event) override { engine.postEvent (event); }
    void cancelExportAndWait() override { engine.cancelExportAndWait(); }
    void runAfterExport (std::function<void()> work) override { engine.runAfterExport (std::move (work)); }
    juce::File storageRoot() override { return EngineWiring::storageRoot (engine); }

    juce::String loadingSongId() override { return engine.session.currentLoadingSongId; }
    void setLoadingSongId (const juce::String& songId) override { engine.session.currentLoadingSongId = songId; }
    double leadPadSeconds() override { return engine.session.audioLeadPadSec; }
    void setLeadPadSeconds (double seconds) override { engine.session.audioLeadPadSec = seconds; }
    void setActiveSongId (const juce::String& songId) override { engine.session.setActiveSongId (songId); }
    std::map<juce::String, std::unique_ptr<LoadedTrack>>& tracks() override { return engine.session.tracks; }
    void setSessionSampleRate (double rate) override { engine.session.setSampleRate (rate); }
    void markSessionReady (bool forgetLastTickPlaying) override
    {
        engine.session.setReady (true);
        if (forgetLastTickPlaying)
            engine.playbackReporter.wasPlayingAtLastTick = false;
    }
    void reset() override { engine.reset(); }
    void clearFailedPadFiles() override { engine.pads.clearFailedPadFiles(); }

    double deviceSampleRate() override { return engine.devices.getDeviceSampleRate(); }
    std::optional<double> openDeviceRate() override
    {
        if (auto* device = engine.devices.getDeviceManager().getCurrentAudioDevice(); device != nullptr)
            return device->getCurrentSampleRate();
        return std::nullopt;
    }
    std::pair<int, int> timeSignature() override { return { engine.session.numerator, engine.session.denominator }; }
    void setTimeSignature (int n, int d) override { engine.setTimeSignature (n, d); }

    juce::String resolveTrackBus (const juce::String& busOverride, const juce::String& instrumentType) override
    {
        return engine.routing.resolveTrackBus (busOverride, instrumentType);
    }
    void rebuildTrackChain (LoadedTrack& track, std::unique_ptr<juce::PositionableAudioSource> source, float gainRampSeconds) override
    {
        engine.stemStretch.rebuildTrackChain (track, std::move (source), gainRampSeconds);
    }

    double originalBpm() override { return engine.transport.getOriginalBpm(); }
    void setTempoFields (double original, double current) override
    {
        engine.transport.setTempo (original, current);
    }
    void setBpm (double bpm) override { engine.setBpm (bpm); }
    void setPitch (float semitones) override { engine.setPitch (semitones); }
    void setSemitones (float semitones) override { engine.liveStretch.setCurrentSemitones (semitones); }
    void setStretchedBuffers (bool stretched) override
    {
        engine.session.setStemsCarryStftDelay (stretched);
        engine.graph.setMetronomeLatencyCompensation (stretched);
    }
    double tempoRatio() override { return engine.transport.getTempoRatio(); }
    double stretchDelaySeconds() override { return engine.transport.getSongTimeOffset(); }
    void applyLiveStretchRule() override { engine.liveStretch.applyLiveStretchRule(); }
    void rearmAfterStftFlip() override { engine.loops.rearmAfterStftFlip(); }
    bool isLiveStretchWanted() override { return engine.liveStretch.isLiveStretchWanted(); }
    void setStretchBypass (bool bypass) override { engine.liveStretch.setStretchBypass (bypass); }

    void setSongChainPosition (double transportSeconds) override { engine.loops.setSongChainPosition (transportSeconds); }
    void syncMetronomePosition (double songTime) override { engine.playback.syncMetronomePosition (songTime); }
    void installPreloadedTiming (const SongTiming& timing, bool defer, double startPosition) override
    {
        engine.preloadActivation.installPreloadedTiming (timing, defer, startPosition);
    }
    void openMusicGain() override { engine.transport.musicGate.openAtOnce(); }
    void updateGains() override { engine.mixer.updateGains(); }
};

std::unique_ptr<SongLoadsClient> EngineWiring::songLoadsLink (AudioEngine& engine) { return std::make_unique<SongLoadsLink> (engine); }
} // namespace quorvelle
