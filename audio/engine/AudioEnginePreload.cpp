// Preloads: the rows forward to the preloaded slot and to the activation of its song, which reach
// back into the engine through the links below.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
struct EngineWiring::PreloadSlotLink final : PreloadSlotClient
{
    explicit PreloadSlotLink (AudioEngine& owner) : engine (owner) {}

    void debugLog (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    double deviceRate() override { return engine.devices.getDeviceSampleRate(); }
    juce::File storageRoot() override { return EngineWiring::storageRoot (engine); }
    StemMap& tracks() override { return engine.session.tracks; }

    ActiveSongState activeSong() override
    {
        ActiveSongState song;
        song.songId = engine.loads.getCurrentSongIdForStretch();
        song.sampleRate = engine.session.getSampleRate();
        song.originalBpm = engine.transport.getOriginalBpm();
        song.currentBpm = engine.transport.getCurrentBpm();
        song.audioLeadPadSec = engine.session.audioLeadPadSec;
        song.semitones = engine.liveStretch.getCurrentSemitones();
        song.stretchedBuffers = engine.session.stemsCarryStftDelay();
        song.anySolo = engine.mixer.anySolo();
        song.tracks = engine.loads.songTracks;
        song.sections = engine.loads.songSections;
        song.beatmap = engine.loads.songBeatMap;
        song.numBars = engine.loads.numPeaks;
        song.numerator = engine.session.numerator;
        song.denominator = engine.session.denominator;
        return song;
    }

    AudioEngine& engine;
};

std::unique_ptr<PreloadSlotClient> EngineWiring::preloadSlotLink (AudioEngine& engine) { return std::make_unique<PreloadSlotLink> (engine); }

struct EngineWiring::PreloadActivationLink final : PreloadActivationClient
{
    explicit PreloadActivationLink (AudioEngine& owner) : engine (owner) {}

    void debugLog (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }

    int nextLoadTicket() override { return engine.loads.nextLoadTicket(); }
    void setLoadingSongId (const juce::String& songId) override { engine.session.currentLoadingSongId = songId; }
    void setActiveSongId (const juce::String& songId) override { engine.session.setActiveSongId (songId); }
    void setAudioLeadPadSec (double seconds) override { engine.session.audioLeadPadSec = seconds; }
    void reset (bool fast) override { fast ? engine.resetFast() : engine.reset(); }
    bool sessionReady() override { return engine.session.isReady(); }
    bool install (SongSession session) override { return engine.loads.installSession (std::move (session), SessionInstaller::Options::forPreload()); }

    StemMap& tracks() override { return engine.session.tracks; }
    juce::String resolveTrackBus (const juce::String& busOverride, const juce::String& instrumentType) override
    {
        return engine.routing.resolveTrackBus (busOverride, instrumentType);
    }
    bool hasBus (const juce::String& bus) override { return engine.graph.getGroupBus (bus) != nullptr; }
    void rebuildTrackChain (LoadedTrack& track, std::unique_ptr<juce::PositionableAudioSource> source, float rampSeconds) override
    {
        engine.stemStretch.rebuildTrackChain (track, std::move (source), rampSeconds);
    }
    SongLoader* loader() override { return engine.loads.getLoader(); }
    PeakGenerator* peaks() override { return engine.loads.peakGenerator.get(); }

    bool standaloneCountActive() override { return engine.graph.isStandaloneCountActive(); }
    void setStandaloneCountActive() override { engine.graph.setStandaloneCountActive (true); }
    bool countInSourceActive() override { return engine.graph.countInSlot() != nullptr && engine.graph.countInSlot()->isActive(); }
    void setCountStrip (float clickDb, bool clickMuted, float guideDb, bool guideMuted) override
    {
        engine.setMetronomeVolume (clickDb);
        engine.setMetronomeMute (clickMuted);
        engine.setGuideVolume (guideDb);
        engine.setGuideMute (guideMuted);
    }
    void play (bool fromStart, bool forceCountIn, double startPosition, const juce::String& sectionKey, bool sectionPreRoll,
               double countInBpm, int countInNumerator, int countInDenominator, double countInTruncateSec) override
    {
        engine.play (fromStart, forceCountIn, startPosition, sectionKey, sectionPreRoll, countInBpm, countInNumerator, countInDenominator,
                     countInTruncateSec);
    }
    void startCountRegionVoice (double bpm, int numerator, int denominator, double regionStartSec, double regionEndSec, double voiceDelaySec,
                                double voiceSpanSec, bool armAfterCountIn, const juce::String& sectionKey, double sampleRate) override
    {
        engine.startCountRegionVoice (bpm, numerator, denominator, regionStartSec, regionEndSec, voiceDelaySec, voiceSpanSec, armAfterCountIn,
                                      sectionKey, sampleRate);
    }

    MetronomeAudioSource& metronome() override { return *engine.graph.metronomeSlot(); }
    CueAudioSource* cue() override { return engine.graph.getCueSource(); }
    bool setTimeSignature (int numerator, int denominator) override { return engine.setTimeSignature (numerator, denominator); }
    std::pair<int, int> timeSignature() override { return { engine.session.numerator, engine.session.denominator }; }
    double currentBpm() override { return engine.transport.getCurrentBpm(); }

    double transportSecondsForSongTime (double songTime) override { return engine.transport.transportSecondsForSongTime (songTime); }
    void setSongChainPosition (double transportSeconds) override { engine.loops.setSongChainPosition (transportSeconds); }
    void syncMetronomePosition (double songTime) override { engine.playback.syncMetronomePosition (songTime); }
    void startTransportForAutoPlay() override { engine.transport.start (StartCause::autoPlay); }
    void publishTransport() override { engine.playback.publishTransportNow(); }
    bool transportPlaying() override { return engine.graph.getMasterTransport().isPlaying(); }
    double tickSongTime() override { return engine.playbackReporter.computeTickSongTime(); }

    bool transitionScheduled() override { return engine.overlap.transitionSongId.isNotEmpty(); }
    bool transitionPreActivating() override { return engine.overlap.transitionPreloadArmed; }

    AudioEngine& engine;
};

std::unique_ptr<PreloadActivationClient> EngineWiring::preloadActivationLink (AudioEngine& engine) { return std::make_unique<PreloadActivationLink> (engine); }

//==============================================================================
void AudioEngine::startPreload (const juce::var& tracks, const juce::var& sections, double bpm, const juce::var& beatmap, int numBars,
                                const juce::String& songId, const juce::var& timeSignature, double stretchBpm, double stretchSemitones,
                                bool cacheOnly, const juce::var& peakTracks, double countOverlayStartSec, double countOverlayEndSec,
                                double durationSec, bool headOnly, double headStartSec, double headLengthSec, double audioLeadPadSecIn)
{
    preloadSlot.startPreload (tracks, sections, bpm, beatmap, numBars, songId, timeSignature, stretchBpm, stretchSemitones, cacheOnly, peakTracks,
                              countOverlayStartSec, countOverlayEndSec, durationSec, headOnly, headStartSec, headLengthSec, audioLeadPadSecIn);
}

void AudioEngine::activatePreloaded (const juce::String& songId, bool autoPlay, double startPosition, bool fastReset, bool countIn,
                                     const juce::String& countInSectionKey, double countInStartPosition, double countInBpm,
                                     int countInNumerator, int countInDenominator, bool countInRegion, double regionStartPos,
                                     double regionEndPos, bool regionVoiceInt, bool countStrip, double countClickVolumeDb,
                                     bool countClickMuted, double countGuideVolumeDb, bool countGuideMuted, double regionVoiceDelaySec,
                                     double regionVoiceSpanSec)
{
    PreloadActivation request;
    request.songId = songId;
    request.autoPlay = autoPlay;
    request.startPosition = startPosition;
    request.fastReset = fastReset;
    request.countIn = countIn;
    request.countInSectionKey = countInSectionKey;
    request.countInStartPosition = countInStartPosition;
    request.countInBpm = countInBpm;
    request.countInNumerator = countInNumerator;
    request.countInDenominator = countInDenominator;
    request.countInRegion = countInRegion;
    request.regionStartPos = regionStartPos;
    request.regionEndPos = regionEndPos;
    request.regionVoiceInt = regionVoiceInt;
    request.regionVoiceDelaySec = regionVoiceDelaySec;
    request.regionVoiceSpanSec = regionVoiceSpanSec;
    request.countStrip = countStrip;
    request.countClickVolumeDb = countClickVolumeDb;
    request.countClickMuted = countClickMuted;
    request.countGuideVolumeDb = countGuideVolumeDb;
    request.countGuideMuted = countGuideMuted;
    preloadActivation.activatePreloadedSong (request);
}
} // namespace quorvelle
