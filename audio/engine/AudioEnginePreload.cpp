// Preloads: the rows forward to the preloaded slot and to the activation of its song, which reach
// back into the engine through the links below.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
// Answers the preloaded slot's questions from the engine's parts at the moment of each call and
// keeps no state of its own. It holds the engine by reference, so the link must not be used once
// the engine is gone.
struct EngineWiring::PreloadSlotLink final : PreloadSlotClient
{
    PreloadSlotLink (AudioEngine& owner, EngineWiring::PreloadSlotParts partsToUse) : engine (owner), parts (partsToUse) {}

    void debugLog (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    double deviceRate() override { return parts.devices.getDeviceSampleRate(); }
    juce::File storageRoot() override { return EngineWiring::storageRoot (engine); }
    // This is the active song's own map, not a copy, so what the slot does to it happens to the
    // song itself.
    StemMap& tracks() override { return parts.session.stems(); }

    // Collects the state from the loader, session, transport, live stretch and mixer into one
    // value. It describes the moment of the call; a caller that needs the state after a change has
    // to ask again.
    ActiveSongState activeSong() override
    {
        ActiveSongState song;
        song.songId = parts.loads.getCurrentSongIdForStretch();
        song.sampleRate = parts.session.getSampleRate();
        song.originalBpm = parts.transport.getOriginalBpm();
        song.currentBpm = parts.transport.getCurrentBpm();
        song.audioLeadPadSec = parts.session.audioLeadPadSec;
        song.semitones = parts.liveStretch.getCurrentSemitones();
        song.stretchedBuffers = parts.session.stemsCarryStftDelay();
        song.anySolo = parts.mixer.anySolo();
        song.tracks = parts.loads.songTracks;
        song.sections = parts.loads.songSections;
        song.beatmap = parts.loads.songBeatMap;
        song.numBars = parts.loads.numPeaks;
        std::tie (song.numerator, song.denominator) = parts.session.getTimeSignature();
        return song;
    }

    // Finds the stem's bus through the routing and returns the level with which it reaches the
    // main outputs. An unknown bus counts as full level, 1.0, and so does a bus without a gain
    // stage.
    float mainsLevelOfStem (const juce::String& busOverride, const juce::String& instrumentType) override
    {
        // The level the mixer asked of its bus's gain stage (taken by the stage at its next block); the
        // main outputs are the first two, where every bus plays unless the routing sends it elsewhere.
        const auto& buses = engine.graph.getGroupBuses();
        const auto found = buses.find (engine.routing.trackBus (busOverride, instrumentType).name);
        if (found == buses.end())
            return 1.0f;
        auto& bus = *found->second;
        const float level = bus.gain != nullptr ? bus.gain->getRamp().getAskedValue() : 1.0f;
        // With the split monitor on, or without custom routing, the bus's own channels are not
        // consulted and its level applies to the mains as it is.
        if (engine.graph.getRouter().splitMonitor.load() || ! engine.graph.getRouter().needsCustomRouting())
            return level;
        int first = 0;
        {
            // The lock is held just long enough to copy the channel, since it is a spin lock and
            // anyone else wanting the route waits busily.
            const juce::SpinLock::ScopedLockType sl (bus.routeLock);
            first = bus.firstChannel;
        }
        // Channels count from zero: a bus starting at 0 or 1 keeps its level here, while one
        // starting at 2 is silent on the mains.
        return first < 2 ? level : 0.0f;
    }

    std::optional<float> activeStemGain (const juce::String& songId, const juce::String& trackId) override
    {
        // The gain is looked up by track id alone, so the song is checked first; otherwise the
        // active song could answer for a stem of another one.
        if (parts.session.getActiveSongId() != songId)
            return std::nullopt;
        return parts.mixer.decidedGainOf (trackId);
    }

    std::optional<MixState> mixerLevels() override { return parts.mixer.mixState(); }

    // The counterpart of mainsLevelOfStem, with the same tests in the same sense: where this
    // returns a route, that one returns 0.0, and where this returns nothing the stem is taken to
    // play on the mains. The conditions must change together, or a stem would be heard twice or
    // not at all.
    std::optional<StemRoute> routeElsewhereOfStem (const juce::String& busOverride, const juce::String& instrumentType) override
    {
        if (engine.graph.getRouter().splitMonitor.load() || ! engine.graph.getRouter().needsCustomRouting())
            return std::nullopt;
        const auto& buses = engine.graph.getGroupBuses();
        const auto found = buses.find (engine.routing.trackBus (busOverride, instrumentType).name);
        if (found == buses.end())
            return std::nullopt;
        auto& bus = *found->second;
        StemRoute route;
        {
            // Both fields are copied under one lock, so the channel and the stereo flag belong to
            // the same routing.
            const juce::SpinLock::ScopedLockType sl (bus.routeLock);
            route.first = bus.firstChannel;
            route.stereo = bus.stereo;
        }
        if (route.first < 2)
            return std::nullopt;
        route.level = bus.gain != nullptr ? bus.gain->getRamp().getAskedValue() : 1.0f;
        return route;
    }

    AudioEngine& engine;
    const EngineWiring::PreloadSlotParts parts;
};

std::unique_ptr<PreloadSlotClient> EngineWiring::preloadSlotLink (AudioEngine& engine, PreloadSlotParts parts)
{
    return std::make_unique<PreloadSlotLink> (engine, parts);
}

// The activation's way into the engine. Most calls pass straight on to one part; those that
// combine several parts or choose a case are commented below. As with the slot's link, the engine
// is held by reference and must outlive it.
struct EngineWiring::PreloadActivationLink final : PreloadActivationClient
{
    PreloadActivationLink (AudioEngine& owner, EngineWiring::PreloadActivationParts partsToUse) : engine (owner), parts (partsToUse) {}

    void debugLog (const juce::String& line) override { engine.debugLog (line); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }

    int nextLoadTicket() override { return parts.loads.nextLoadTicket(); }
    void setLoadingSongId (const juce::String& songId) override { parts.session.currentLoadingSongId = songId; }
    void setActiveSongId (const juce::String& songId) override { parts.session.setActiveSongId (songId); }
    void setAudioLeadPadSec (double seconds) override { parts.session.audioLeadPadSec = seconds; }
    void reset (bool fast) override { fast ? engine.resetFast() : engine.reset(); }
    bool sessionReady() override { return parts.session.isReady(); }
    // Installs with the plain preload options; installTakenOver further down differs from it in
    // keepChain alone.
    bool install (SongSession session) override { return parts.loads.installSession (std::move (session), SessionInstaller::Options::forPreload()); }

    StemMap& tracks() override { return parts.session.stems(); }
    TrackBus routeStem (LoadedTrack& track) override
    {
        return parts.routing.routeStem (track);
    }
    void rebuildTrackChain (LoadedTrack& track, std::unique_ptr<juce::PositionableAudioSource> source, float rampSeconds) override
    {
        parts.stemStretch.rebuildTrackChain (track, std::move (source), rampSeconds);
    }
    SongLoader* loader() override { return parts.loads.getLoader(); }
    // The pointer is null when there is no peak generator, so the caller has to test it.
    PeakGenerator* peaks() override { return parts.loads.peakGenerator.get(); }

    bool standaloneCountActive() override { return parts.graph.isStandaloneCountActive(); }
    void setStandaloneCountActive() override { parts.graph.setStandaloneCountActive (true); }
    // The slot is tested first because a graph without a count-in source has none to ask.
    bool countInSourceActive() override { return parts.graph.countInSlot() != nullptr && parts.graph.countInSlot()->isActive(); }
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

    // The slot is dereferenced without a test, so a metronome must be in place before this is
    // called; cue() returns a pointer instead.
    MetronomeAudioSource& metronome() override { return *parts.graph.metronomeSlot(); }
    CueAudioSource* cue() override { return parts.graph.getCueSource(); }
    bool setTimeSignature (int numerator, int denominator) override { return engine.setTimeSignature (numerator, denominator); }
    std::pair<int, int> timeSignature() override { return parts.session.getTimeSignature(); }
    double currentBpm() override { return parts.transport.getCurrentBpm(); }

    double transportSecondsForSongTime (double songTime) override { return parts.transport.transportSecondsForSongTime (songTime); }
    void setSongChainPosition (double transportSeconds) override { parts.loops.setSongChainPosition (transportSeconds); }
    void syncMetronomePosition (double songTime) override { parts.playback.syncMetronomePosition (songTime); }
    void startTransportForAutoPlay() override { parts.transport.start (StartCause::autoPlay); }
    void publishTransport() override { parts.playback.publishTransportNow(); }
    bool transportPlaying() override { return parts.graph.getMasterTransport().isPlaying(); }
    double tickSongTime() override { return parts.playbackReporter.computeTickSongTime(); }

    bool transitionScheduled() override { return parts.overlap.transitionSongId.isNotEmpty(); }
    bool transitionPreActivating() override { return parts.overlap.transitionPreloadArmed; }

    // True only when every condition holds: the request starts something, the song before is
    // really playing through its resampler, both rates are known, no count is standing or held, no
    // transition is scheduled or armed, the live stretch is bypassed or can stop at the switch,
    // and no click sections are active. The rates matter because stageRateAtSwitch derives a
    // resampler ratio from them.
    bool canSwitchUnderPlayingSong (const PreloadActivationRequest& request, double sessionRate) override
    {
        // A region count plays the next song from the region's start, with or without auto-play.
        auto& live = engine.liveStretch;
        return (request.autoPlay || request.countIn || request.asksRegionCount()) && parts.session.isReady() && parts.graph.getMasterTransport().isPlaying()
               && parts.graph.getSongResampler() != nullptr && sessionRate > 0.0 && engine.devices.getDeviceSampleRate() > 0.0
               && ! parts.graph.isStandaloneCountActive() && ! parts.graph.isCountHeld() && ! transitionScheduled()
               && ! transitionPreActivating() && (live.isStretchBypassed() || live.canStopAtSongSwitch()) && ! engine.clickSections.isActive();
    }
    std::optional<SwitchCount> buildCountForSwitch (const PreloadActivationRequest& request, const PreloadedSession& session) override
    {
        // The next song's tempo and metre, as its install will set them: a stretched song's tempo,
        // its own time signature where it has one.
        const auto bpm = session.wasPreStretched && session.stretchBpm > 0.0 ? session.stretchBpm : session.bpm;
        // The session's present signature is the fallback. It is replaced only by a pair of
        // positive numbers: [6, 8] gives 6/8, while [0, 4] or a single number leaves it as it was.
        auto signature = parts.session.getTimeSignature();
        if (const auto* given = session.timeSignatureVar.getArray(); given != nullptr && given->size() >= 2)
            if (const int n = given->getReference (0), d = given->getReference (1); n > 0 && d > 0)
                signature = { n, d };
        PlayRequest::Count count;
        count.bpm = request.countInBpm;
        count.numerator = request.countInNumerator;
        count.denominator = request.countInDenominator;
        const auto first = firstSectionToCount (session.sections);
        // The request's count values and the next song's tempo and metre are passed side by side.
        // An empty key means that no count was built, which the caller sees as an empty optional.
        auto key = parts.playback.buildCountForSongSwitch (count, bpm, signature, request.countInSectionKey, first);
        if (key.isEmpty())
            return std::nullopt;
        // The section the request names goes before the song's first countable one, so the
        // announcement names the section that was asked for.
        return SwitchCount { key, request.countInSectionKey.isNotEmpty() ? request.countInSectionKey : first };
    }
    void switchSongWithCount (double songTime, double transportSeconds, uint32_t songTag, bool autoPlay) override
    {
        parts.playback.switchSongWithCount (songTime, transportSeconds, songTag, autoPlay);
    }
    void announceSwitchedCount (const SwitchCount& count) override { parts.playback.announceSwitchedCount (count.key, count.section); }
    void stopLiveStretchAtSwitch() override { engine.liveStretch.stopAtSongSwitch(); }
    void stageRateAtSwitch (double songRate) override
    {
        // The comparison is with the rate the session holds now, so this has to run before the
        // next song's session is installed. From 44100 to 48000 a new rate and resampler ratio are
        // staged; between equal rates nothing is.
        if (! sameSampleRate (songRate, parts.session.getSampleRate()))
            parts.graph.stageRateAtSongSwitch (songRate, songResamplerRatio (songRate, engine.devices.getDeviceSampleRate()));
    }
    void stageTimingAtSwitch (SongTimingUpdate click, SongTimingUpdate cues) override
    {
        parts.graph.stageTimingAtSongSwitch (std::move (click), std::move (cues));
    }
    void afterSwitch (bool switched) override
    {
        // When the switch did not take place, the staged rate and timing are withdrawn, so they
        // cannot take effect at a later switch. The rate is withdrawn even where none was staged
        // because the songs share one.
        if (! switched)
        {
            parts.graph.unstageRateAtSongSwitch();
            parts.graph.unstageTimingAtSongSwitch();
        }
        // What the block of the switch gave back of the song before's click and cue timing.
        parts.graph.collectTimingAtSongSwitch();
        // Told in both cases, after the staged values are settled, so the live stretch can act on
        // whether the song really changed.
        engine.liveStretch.afterSongSwitch (switched);
    }
    void letSongWorkersGo (bool fast) override { engine.letSongWorkersGo (fast); }
    void retireSongUnderNext (bool fast) override { engine.retireSongUnderNext (fast); }
    SongGate& songGate() override { return parts.graph.getSongGate(); }
    void switchSong (double songTime, double transportSeconds, uint32_t songTag, bool startsRegionVoices) override
    {
        parts.playback.switchSong (songTime, transportSeconds, songTag, startsRegionVoices);
    }
    // Goes to the counts directly instead of through the engine's startCountRegionVoice used
    // above, and takes the region's bounds, delay and span from the request.
    void buildRegionVoicesForSwitch (const PreloadActivationRequest& r) override
    {
        engine.counts.startCountRegionVoice (r.countInBpm, r.countInNumerator, r.countInDenominator, r.regionStartPos, r.regionEndPos,
                                             r.regionVoiceDelaySec, r.regionVoiceSpanSec, false, r.countInSectionKey, -1.0, true);
    }
    void dropCountRegion() override { parts.playback.dropCountRegion(); }
    uint32_t countsBegunWithSwitch() override { return parts.transport.getMachine().countsBegunWithSwitch(); }
    bool rendersBlocks() override { return parts.transport.getMachine().rendersOnAnotherThread(); }
    void catchUpTransport() override
    {
        // As the tick: an export's render may pause between its blocks longer than a device would.
        if (! engine.exportHandover.exportRendering.load())
            parts.transport.getMachine().catchUp();
    }
    void detachStem (const LoadedTrack& track) override { parts.graph.detachStem (track); }
    bool installTakenOver (SongSession session) override
    {
        auto options = SessionInstaller::Options::forPreload();
        // The one difference from install: the chain is kept, as this session takes over from a
        // song that is already running through it.
        options.keepChain = true;
        return parts.loads.installSession (std::move (session), options);
    }

    AudioEngine& engine;
    const EngineWiring::PreloadActivationParts parts;
};

std::unique_ptr<PreloadActivationClient> EngineWiring::preloadActivationLink (AudioEngine& engine, PreloadActivationParts parts)
{
    return std::make_unique<PreloadActivationLink> (engine, parts);
}
} // namespace quorvelle
