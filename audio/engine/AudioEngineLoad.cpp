// The link through which the song load (SongLoads.h) reaches the rest of the engine.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
//==============================================================================
// The engine's side of the song load.
struct EngineWiring::SongLoadsLink final : SongLoadsClient
{
    // Song loading changes more of the engine than the other links do, so note which way a call
    // goes: some setters write one part's field, others run the engine's full method of a similar
    // name.
    SongLoadsLink (AudioEngine& owner, EngineWiring::SongLoadsParts partsToUse) : engine (owner), parts (partsToUse) {}
    AudioEngine& engine;
    const EngineWiring::SongLoadsParts parts;

    void debugLog (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    void postEvent (const juce::var& event) override { engine.postEvent (event); }
    void cancelExportAndWait() override { engine.cancelExportAndWait(); }
    void runAfterExport (std::function<void()> work) override { engine.runAfterExport (std::move (work)); }
    juce::File storageRoot() override { return EngineWiring::storageRoot (engine); }

    juce::String loadingSongId() override { return parts.session.currentLoadingSongId; }
    // Writes the session's field directly; the diagnostics snapshot reports this same field.
    void setLoadingSongId (const juce::String& songId) override { parts.session.currentLoadingSongId = songId; }
    double leadPadSeconds() override { return parts.session.audioLeadPadSec; }
    void setLeadPadSeconds (double seconds) override { parts.session.audioLeadPadSec = seconds; }
    void setActiveSongId (const juce::String& songId) override { parts.session.setActiveSongId (songId); }
    // This is the session's own map, not a copy. Its unique_ptrs own the tracks, so erasing or
    // replacing an entry destroys the track and leaves pointers got from findTrack dangling.
    std::map<juce::String, std::unique_ptr<LoadedTrack>>& tracks() override { return parts.session.stems(); }
    void setSessionSampleRate (double rate) override { parts.session.setSampleRate (rate); }
    // From here on the checks of session.isReady() pass, such as those that let a Link peer start
    // the song or set its tempo, so the song has to be in place before this call.
    void markSessionReady (bool forgetLastTickPlaying) override
    {
        parts.session.setReady (true);
        // Clears what the reporter remembers of the last tick, so that the next tick doesn't
        // compare the new song with the playing state of the one before it.
        if (forgetLastTickPlaying)
            parts.playbackReporter.wasPlayingAtLastTick = false;
    }
    void reset() override { engine.reset(); }
    void clearFailedPadFiles() override { parts.pads.clearFailedPadFiles(); }

    double deviceSampleRate() override { return parts.devices.getDeviceSampleRate(); }
    // An empty optional means that no device is open; deviceSampleRate above has no such answer,
    // since it returns the devices part's plain number.
    std::optional<double> openDeviceRate() override
    {
        if (auto* device = parts.devices.getDeviceManager().getCurrentAudioDevice(); device != nullptr)
            return device->getCurrentSampleRate();
        return std::nullopt;
    }
    std::pair<int, int> timeSignature() override { return parts.session.getTimeSignature(); }
    // Reading goes to the session but writing goes through the engine, unlike the plain session
    // setters above.
    void setTimeSignature (int n, int d) override { engine.setTimeSignature (n, d); }

    TrackBus routeStem (LoadedTrack& track) override
    {
        return parts.routing.routeStem (track);
    }
    // Ownership of the source moves through to the stem's chain, so the caller's pointer is empty
    // afterwards.
    void rebuildTrackChain (LoadedTrack& track, std::unique_ptr<juce::PositionableAudioSource> source, float gainRampSeconds) override
    {
        parts.stemStretch.rebuildTrackChain (track, std::move (source), gainRampSeconds);
    }

    double originalBpm() override { return parts.transport.getOriginalBpm(); }
    // Puts both tempos into the transport in one call, for example 120 as the original and 90 as
    // the current one. It doesn't run the engine's setBpm, which the method below is for.
    void setTempoFields (double original, double current) override
    {
        parts.transport.setTempo (original, current);
    }
    void setBpm (double bpm) override { engine.setBpm (bpm); }
    void setPitch (float semitones) override { engine.setPitch (semitones); }
    // Hands the number to the live stretch part only; setPitch above runs the engine's full pitch
    // change.
    void setSemitones (float semitones) override { parts.liveStretch.setCurrentSemitones (semitones); }
    // The session's mark and the metronome's compensation have to change together. The first says
    // whether the stems carry the stretch delay and the second lets the click allow for it, so
    // changing just one would put the click and the stems apart.
    void setStretchedBuffers (bool stretched) override
    {
        parts.session.setStemsCarryStftDelay (stretched);
        parts.graph.setMetronomeLatencyCompensation (stretched);
    }
    double tempoRatio() override { return parts.transport.getTempoRatio(); }
    // The transport's song time offset, the same value that the export's link returns as
    // songTimeOffset.
    double stretchDelaySeconds() override { return parts.transport.getSongTimeOffset(); }
    void applyLiveStretchRule() override { parts.liveStretch.applyLiveStretchRule(); }
    void rearmAfterStftFlip() override { parts.loops.rearmAfterStftFlip(); }
    bool isLiveStretchWanted() override { return parts.liveStretch.isLiveStretchWanted(); }
    void setStretchBypass (bool bypass) override { parts.liveStretch.setStretchBypass (bypass); }

    // Takes transport seconds, while syncMetronomePosition below takes song time. The two scales
    // can differ, so one value must not be passed to both without converting it.
    void setSongChainPosition (double transportSeconds) override { parts.loops.setSongChainPosition (transportSeconds); }
    void syncMetronomePosition (double songTime) override { parts.playback.syncMetronomePosition (songTime); }
    void installPreloadedTiming (const SongTiming& timing, bool defer, double startPosition) override
    {
        parts.preloadActivation.installPreloadedTiming (timing, defer, startPosition);
    }
    void openMusicGain() override { parts.transport.openMusicAtOnce(); }
    void updateGains() override { parts.mixer.updateGains(); }
};

// The caller owns the link, which refers to the engine and so must be gone before it.
std::unique_ptr<SongLoadsClient> EngineWiring::songLoadsLink (AudioEngine& engine, SongLoadsParts parts)
{
    return std::make_unique<SongLoadsLink> (engine, parts);
}
} // namespace quorvelle
