// Activation of the preloaded song: the session in the slot becomes the active song without touching
// the disk (its samples are handed to new loaded tracks, never copied), and the click and cue setup
// that waits while a standalone count speaks.
#include "audio/engine/AudioEngine.h"

#include <cmath>
#include "core/LogText.h"

namespace quorvelle
{
namespace
{
// A shortened song id for the log lines; an id of eight characters or fewer comes back whole.
juce::String first8 (const juce::String& id) { return id.substring (0, 8); }

// Decibels become an amplitude factor: 0 dB gives 1.0 and -6 dB gives 10^(-0.3), about 0.501. From
// -100 dB down the result is exactly 0 rather than the tiny 0.00001 the formula would give, so a
// fader at the bottom is true silence.
float linearGain (double dB) { return dB <= -100.0 ? 0.0f : (float) std::pow (10.0, dB / 20.0); }

// The two leading numbers of a time-signature value, when it has them and both are above 0.
bool readTimeSignature (const juce::var& value, int& n, int& d)
{
    const auto* array = value.getArray();
    // The size is tested before either element is read, because getReference needs an index that
    // exists. Elements after the second are ignored.
    if (array == nullptr || array->size() < 2)
        return false;
    const auto first = (int) array->getReference (0), second = (int) array->getReference (1);
    if (first <= 0 || second <= 0)
        return false;
    // The outputs are written only once both numbers have passed, so a refused value such as [4,
    // 0] leaves the caller's n and d as they were.
    n = first;
    d = second;
    return true;
}

// The beat map's "time" and "beatNum" of every entry, in order.
void readBeatmap (const juce::var& beatmap, std::vector<double>& times, std::vector<int>& numbers)
{
    // Cleared before the type check, so a value that is not an array ends as two empty lists and
    // not as the beats of an earlier song. storeDeferredSetup relies on this, since it reads into
    // vectors that live on between songs.
    times.clear();
    numbers.clear();
    if (const auto* beats = beatmap.getArray())
    {
        times.reserve ((size_t) beats->size());
        numbers.reserve ((size_t) beats->size());
        for (const auto& beat : *beats)
        {
            // An entry without one of the properties still adds a 0 to that list. Both lists
            // therefore keep the same length, and index i means the same beat in each.
            times.push_back ((double) beat.getProperty ("time", 0.0));
            numbers.push_back ((int) beat.getProperty ("beatNum", 0));
        }
    }
}

// Tells buildPreloadedTracks whether a head-only stem still needs a fill. The scan stops at the
// first chunk that is not loaded; a map with no chunks counts as complete, so it leads to no fill
// job.
bool everyChunkLoaded (const ChunkLoadMap& map)
{
    for (int64_t chunk = 0; chunk < map.numChunks; ++chunk)
        if (! map.isLoaded (chunk))
            return false;
    return true;
}
} // namespace

// Packs the flat argument list into a PreloadActivation and hands it on. The success flag is
// dropped here, so a caller of this form learns of a failed match only from the
// ACTIVATE_PRELOADED_FAILED event. Many neighbouring arguments are doubles or bools that convert
// into each other silently, so their order must be kept with care at each call.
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
    activatePreloadedSong (request);
}

// Matches the slot against the requested song, empties it, resets the engine, installs the session
// and then sets position and playback. The order matters: the match comes before the first change
// of state, so a false return leaves the current song as it was.
bool AudioEngine::activatePreloadedSong (const PreloadActivation& request)
{
    const auto& songId = request.songId;
    if (preloadedSession == nullptr || preloadedSession->songId != songId)
    {
        juce::Logger::writeToLog ("AudioEngine: activatePreloaded - no matching preload for " + songId);
        debugLog ("[TRACK-AUDIT] !! activatePreloaded FAILED | songId=" + songId + " | preloadedSession="
                  + (preloadedSession != nullptr ? "exists(songId=" + first8 (preloadedSession->songId) + ")" : juce::String ("NULL"))
                  + juce::String::fromUTF8 (" | Song A tracks STILL IN BUSES \xe2\x80\x94 avisando al frontend para recargar normal"));
        sendEvent (makeObject ({ { "action", "ACTIVATE_PRELOADED_FAILED" }, { "songId", songId } }));
        return false;
    }

    // The record stays alive here until the end; the slot lets go of it now.
    auto session = preloadedSession;
    debugLog ("[TRACK-AUDIT] preloadedSession CONSUMED by activatePreloaded | songId=" + first8 (songId));
    // From here the preload is used up: a second activation of the same song takes the failure
    // branch unless it has been preloaded again.
    preloadedSession.reset();

    // One new number per activation; the song session and the peak generator both receive this
    // same value.
    const auto ticket = ++loadTicket;
    currentLoadingSongId = songId;
    setActiveSongId (songId);
    audioLeadPadSec = session->audioLeadPadSec;

    // A standalone count that speaks now goes on speaking through the reset (which would drop its
    // flag): the song's click setup then waits for it, and no second count replaces it.
    const bool standaloneCountSpeaking = graph.flags.standaloneCountInActive.load();
    if (request.fastReset)
        resetFast();
    else
        reset();
    // Set a second time so the id holds after the reset, whatever the reset did to it.
    setActiveSongId (songId);
    // The flag is raised again only if the count is still active after the reset. Raising it for a
    // count that has ended would make the click setup wait for an end that has already passed.
    if (standaloneCountSpeaking && graph.countIn != nullptr && graph.countIn->isActive())
        graph.flags.standaloneCountInActive = true;

    // Whatever an earlier activation left waiting belongs to the song that is gone.
    overlap.deferred.drop();

    // The drop has to come before this install, because installPreloadedTiming may store a new
    // deferred setup for this very song. The result says whether the click setup was put off, and
    // finishPreloadedActivation then leaves the click position alone.
    const bool timingDeferred = installSession (preloadedSongSession (session, request, ticket), SessionInstaller::Options::forPreload());
    finishPreloadedActivation (request, timingDeferred);
    return true;
}

// Describes the song for the installer without starting anything: tempo, timing and records are
// plain values, while the work sits in step callbacks. The callbacks hold the session by shared
// pointer, so its samples and downloads stay alive until the last of them is gone, even though the
// slot is already empty.
SongSession AudioEngine::preloadedSongSession (const std::shared_ptr<PreloadedSession>& session, const PreloadActivation& request, int ticket)
{
    SongSession song;
    song.songId = request.songId;
    song.ticket = ticket;
    song.sampleRate = session->sampleRate;
    song.timing = SongTiming { session->beatmapVar, session->timeSignatureVar, session->sectionsVar, session->bpm };
    song.startPosition = request.startPosition;
    song.numBars = session->numBars;
    song.record = SongRecord { session->tracksVar, session->sectionsVar, session->beatmapVar };
    song.wasPreloaded = true;
    song.wasPreStretched = session->wasPreStretched;

    // The stems: the session's samples move into new loaded tracks.
    auto fills = std::make_shared<std::vector<ComplementFillJob>>();
    // The two callbacks share one job list: buildStems writes it and afterStems hands it to the
    // loader. It is held by a shared pointer because both run after this function's locals are
    // gone, and afterStems finds no jobs unless buildStems has run first.
    song.steps.buildStems = [this, session, fills] (std::vector<SessionStem>& stems) { buildPreloadedTracks (*session, stems, *fills); };
    song.steps.afterStems = [this, fills]
    {
        if (! fills->empty() && trackLoader != nullptr)
        {
            // Raised before the loader starts, so the flag already stands when the first fill work
            // runs. With no jobs or no loader it is left unchanged.
            headOnlyLoadRunning = true;
            debugLog ("[F5-FILL] disparando relleno de complemento | jobs=" + juce::String ((int) fills->size()));
            trackLoader->startComplementFill (std::move (*fills));
        }
    };

    // Tempo and key: a pre-stretched session plays at its stretched tempo with the stretchers
    // passing its stems through; a key-only pre-stretch keeps its key at the recorded tempo.
    const bool stretchPath = session->wasPreStretched && session->stretchBpm > 0.0;
    // A session recorded at 120 and stretched to 132 plays at 132 with stretchPath true. One that
    // is pre-stretched but has a stretchBpm of 0 plays at 120 with stretchPath false, and still
    // carries its semitones.
    const auto playBpm = stretchPath ? session->stretchBpm : session->bpm;
    std::optional<float> semitones;
    // The optional stays empty for a session that was not pre-stretched, which is different from a
    // pre-stretched one with a shift of 0 semitones.
    if (session->wasPreStretched)
        semitones = (float) session->stretchSemitones;
    song.tempo = { session->bpm, playBpm, playBpm, semitones, stretchPath };
    song.steps.afterTempo = [this, session] { logPreloadedTempo (*session); };

    // The session is passed as mutable, because this step moves the downloaded bytes out of it.
    song.steps.startPeaks = [this, session, ticket] { startPreloadedPeaks (*session, ticket); };
    // The request is captured by value: the caller's object is only a reference here and may be
    // gone when the callback runs.
    song.steps.afterReady = [this, session, request]
    {
        juce::String trackList;
        for (const auto& [id, track] : tracks)
            trackList << id << "(" << track->instrumentType << ") ";
        // The two counts can differ, because buildPreloadedTracks passes over session tracks that
        // hold no audio.
        debugLog ("[TRANSITION] activatePreloaded DONE | songId=" + request.songId + " | trackCount=" + juce::String ((int) tracks.size())
                  + " | preloadTrackCount=" + juce::String ((int) session->tracks.size()) + " | tracks=[" + trackList + "]"
                  + " | autoPlay=" + (request.autoPlay ? "true" : "false") + " | startPos=" + juce::String (request.startPosition, 3));
        juce::Logger::writeToLog ("AudioEngine: Preloaded session activated for " + request.songId + ". Tracks: "
                                  + juce::String ((int) tracks.size()) + ", SampleRate: " + juce::String (session->sampleRate));
        startPreloadedCounts (request);
    };
    return song;
}

// Logs which tempo route was taken. The condition repeats the one behind stretchPath in
// preloadedSongSession, and the two must change together or the log will name the wrong route. A
// key-only pre-stretch is logged as NORMAL with wasPreStretched=true.
void AudioEngine::logPreloadedTempo (const PreloadedSession& session)
{
    if (session.wasPreStretched && session.stretchBpm > 0.0)
    {
        debugLog ("[TRANSITION] activatePreloaded STRETCH path | buffersHaveStftDelay=true | stretchBpm=" + juce::String (session.stretchBpm)
                  + " | semi=" + juce::String (session.stretchSemitones));
        juce::Logger::writeToLog (juce::String::fromUTF8 ("activatePreloaded: Pre-stretched session \xe2\x80\x94 bypass active, bpm=")
                                  + juce::String (session.stretchBpm) + " semi=" + juce::String (session.stretchSemitones));
        return;
    }
    const auto* beats = session.beatmapVar.getArray();
    const auto* signature = session.timeSignatureVar.getArray();
    const bool hasSignature = signature != nullptr && signature->size() > 1;
    const auto sessionSignature = hasSignature ? juce::String ((int) signature->getReference (0)) + "/" + juce::String ((int) signature->getReference (1))
                                               : juce::String ("NONE");
    // metroTS is the signature the engine holds at this moment and tsInSession the one the song
    // brought, so the line shows whether they agree yet.
    debugLog ("[TRANSITION] activatePreloaded NORMAL path | buffersHaveStftDelay=false | bpm=" + juce::String (session.bpm)
              + " | wasPreStretched=" + (session.wasPreStretched ? "true" : "false") + " | metroTS=" + juce::String (numerator) + "/"
              + juce::String (denominator) + " | beatmapLoaded=" + juce::String (beats != nullptr ? beats->size() : 0)
              + " | tsInSession=" + sessionSignature);
}

// Waveform peaks, from the bytes the preloader fetched where it has them.
void AudioEngine::startPreloadedPeaks (PreloadedSession& session, int ticket)
{
    if (peakGenerator == nullptr)
    {
        debugLog (juce::String::fromUTF8 ("[TRANSITION] peakGenerator NULL \xe2\x80\x94 no peaks will be generated!"));
        return;
    }
    const auto* given = session.peakTracksVar.getArray();
    // A separate peak list takes precedence over the track list, but an empty one counts as not
    // given, so the tracks are used instead.
    const bool usePeakTracks = given != nullptr && ! given->isEmpty();
    const auto& peakInput = usePeakTracks ? session.peakTracksVar : session.tracksVar;
    const int inputSize = peakInput.isArray() ? peakInput.size() : 0;
    // Logged before the start below, since the downloads are moved away there and their number
    // could no longer be read.
    debugLog ("[TRANSITION] peakGenerator START | numBars=" + juce::String (session.numBars) + " | cachedBlocks="
              + juce::String ((int) session.downloads.size()) + " | peakInputSize=" + juce::String (inputSize)
              + " | usingPeakTracksVar=" + logText::yesNo (usePeakTracks) + " | ticket=" + juce::String (ticket));
    // Either input is enough to start: fetched bytes alone will do even when the track list is
    // empty. After the start session.downloads has been moved from and must not be read again.
    if (inputSize > 0 || ! session.downloads.empty())
        peakGenerator->startFromCache (peakInput, std::move (session.downloads), session.numBars, ticket);
    else
        debugLog (juce::String::fromUTF8 ("[TRANSITION] peakGenerator SKIP \xe2\x80\x94 empty tracksVar & cachedBlocks; relying on JS peakCache"));
}

// The strip of levels the count speaks at, then the count or the region count that was asked for.
void AudioEngine::startPreloadedCounts (const PreloadActivation& request)
{
    const auto& songId = request.songId;
    // Applied before either kind of play below, so the first click and the first spoken number
    // already sound at the requested levels.
    if (request.countStrip)
    {
        // The mixer's own setters: -100 dB or less is silence, a level that is not a number is refused.
        setMetronomeVolume ((float) request.countClickVolumeDb);
        setMetronomeMute (request.countClickMuted);
        setGuideVolume ((float) request.countGuideVolumeDb);
        setGuideMute (request.countGuideMuted);
        debugLog ("[COUNT-IN] strip de B aplicado pre-cuenta | click=" + juce::String (request.countClickVolumeDb, 1) + "dB"
                  + (request.countClickMuted ? " (M)" : "") + " | guia=" + juce::String (request.countGuideVolumeDb, 1) + "dB"
                  + (request.countGuideMuted ? " (M)" : ""));
    }

    // A standalone count that still speaks blocks both branches, so two counts never start over
    // each other here. If both kinds are requested the plain count-in wins and the region count is
    // not looked at.
    if (request.countIn && ! graph.flags.standaloneCountInActive.load())
    {
        play (true, true, request.countInStartPosition, request.countInSectionKey, false, request.countInBpm, request.countInNumerator,
              request.countInDenominator, -1.0);
        // Both branches send this same event, and only after play has been called. When neither
        // branch runs nothing is sent, so the receiver cannot take a refused count for a started
        // one.
        sendEvent (makeObject ({ { "action", "COUNT_IN_STARTED_BY_NATIVE" }, { "songId", songId } }));
        juce::Logger::writeToLog ("AudioEngine: activatePreloaded count-in started for " + songId);
    }
    else if (request.countInRegion && ! graph.flags.standaloneCountInActive.load() && request.regionStartPos >= 0.0)
    {
        // The region count plays the song itself from regionStartPos; 0 is a valid start and a
        // negative value means there is no region. The -1 values leave tempo and signature
        // unspecified for this play.
        play (false, false, request.regionStartPos, {}, false, -1.0, -1, -1, -1.0);
        // The voice needs a tempo above 0 to be timed. Without one, or without regionVoiceInt, the
        // region still plays and the event is still sent.
        if (request.regionVoiceInt && request.countInBpm > 0.0)
            startCountRegionVoice (request.countInBpm, request.countInNumerator, request.countInDenominator, request.regionStartPos,
                                   request.regionEndPos, request.regionVoiceDelaySec, request.regionVoiceSpanSec, false,
                                   request.countInSectionKey, -1.0);
        sendEvent (makeObject ({ { "action", "COUNT_IN_STARTED_BY_NATIVE" }, { "songId", songId } }));
        juce::Logger::writeToLog ("AudioEngine: activatePreloaded region count started for " + songId);
    }
}

// After SESSION_LOADED: the start position and the auto-play.
void AudioEngine::finishPreloadedActivation (const PreloadActivation& request, bool timingDeferred)
{
    // A negative start position means the transport stays where the install left it; 0 is a real
    // position and is applied.
    if (request.startPosition >= 0.0)
    {
        // The request is in song time while the chain is positioned in transport seconds, so the
        // value has to be converted first.
        setSongChainPosition (transportSecondsForSongTime (request.startPosition));
        // The click and the cues start where the song starts (unless the count's setup still waits).
        if (! timingDeferred)
            syncMetronomePosition (request.startPosition);
    }

    // Starting comes after the positioning above, otherwise the first audio would come from the
    // old place.
    if (request.autoPlay)
    {
        transport.start (StartCause::autoPlay);
        juce::Logger::writeToLog ("AudioEngine: activatePreloaded auto-play at pos=" + juce::String (std::max (request.startPosition, 0.0)));
    }
    // Published once, after both steps and also without auto-play, so listeners get the final
    // position and play state together.
    publishTransportNow();
}

// Click and cue setup: while a standalone count speaks, its click stays until the count ends.
void AudioEngine::installPreloadedTiming (const SongTiming& timing, bool defer, double startPosition)
{
    const auto* beats = timing.beatmap.getArray();
    const auto* signature = timing.timeSignature.getArray();
    debugLog ("[CLICK-CPP] activatePreloaded METRONOME SETUP | deferCueSetup=" + juce::String (logText::yesNo (defer))
              + " | beatmapVar.isArray=" + logText::YN (beats != nullptr) + " | beatmapVar.size=" + juce::String (beats != nullptr ? beats->size() : 0)
              + " | tsVar.isArray=" + logText::YN (signature != nullptr) + " | tsVar.size=" + juce::String (signature != nullptr ? signature->size() : 0)
              + " | currentTS=" + juce::String (numerator) + "/" + juce::String (denominator));
    if (defer)
    {
        // The deferred path returns before it touches the metronome or the cue, which the speaking
        // count is still using.
        storeDeferredSetup (timing);
        // afterCount marks a setup that waits for nothing but the count. During an overlap
        // pre-activation it is false, and then applyDeferredSetupAfterCount and
        // applyPlainDeferredSetupNow both leave the setup alone.
        overlap.deferred.afterCount = ! overlapPreActivating();
        // Kept for the case where the song is not playing when the count ends; a playing song
        // supplies its own position instead.
        overlap.deferred.startPosition = startPosition;
        return;
    }

    // The click's tempo ratio starts from this song's tempo, with or without a beat map.
    graph.metronome->setOriginalBpm (timing.bpm);
    if (beats != nullptr && ! beats->isEmpty())
    {
        std::vector<double> times;
        std::vector<int> numbers;
        readBeatmap (timing.beatmap, times, numbers);
        graph.metronome->setBeatmap (times, numbers);
        // The new map starts from 0. A start position of 0 or more is applied later by
        // finishPreloadedActivation, once this setup is in place.
        graph.metronome->seekToTime (0.0);
        debugLog ("[CLICK-CPP] setBeatmap DONE | entries=" + juce::String ((int) times.size()));
        // The times are moved only here, at their last use: the metronome and the log line above
        // still need them.
        if (graph.cue != nullptr)
            graph.cue->setBeatmap (std::move (times));
    }
    else
    {
        // Both click and cue lose their map, so the beats of the previous song cannot go on under
        // one that has none.
        graph.metronome->clearBeatmap();
        if (graph.cue != nullptr)
            graph.cue->setBeatmap ({});
        debugLog ("[CLICK-CPP] clearBeatmap (no beatmap data)");
    }

    if (signature != nullptr && signature->size() > 1)
    {
        int n = 0, d = 0;
        // A list with two elements but a value of 0 or less, such as [0, 4], is refused, and the
        // engine keeps the signature it had.
        if (readTimeSignature (timing.timeSignature, n, d))
        {
            setTimeSignature (n, d);
            debugLog ("[CLICK-CPP] setTimeSignature DONE | " + juce::String (n) + "/" + juce::String (d));
        }
    }
    else
    {
        debugLog (juce::String::fromUTF8 ("[CLICK-CPP] !! NO timeSignature in session \xe2\x80\x94 metronome keeps old TS: ")
                  + juce::String (numerator) + "/" + juce::String (denominator));
    }

    // Comes after the signature step because the cue is given the engine's numerator and
    // denominator, not the session's. A song without a usable signature therefore gives the cue
    // the one already in force.
    if (graph.cue != nullptr)
    {
        graph.cue->setSections (juce::JSON::toString (timing.sections, true));
        graph.cue->setBpm (timing.bpm);
        graph.cue->setOriginalBpm (timing.bpm);
        graph.cue->setTimeSignature (numerator, denominator);
        graph.cue->setNextReadPosition (0);
    }
}

// Turns each session track that holds audio into a loaded track with its source, bus and chain,
// and adds it to stems. Head-only tracks with chunks still to come also leave a job in fills,
// which afterStems starts later.
void AudioEngine::buildPreloadedTracks (PreloadedSession& session, std::vector<SessionStem>& stems, std::vector<ComplementFillJob>& fills)
{
    for (auto& preloaded : session.tracks)
    {
        if (! preloaded.holdsAudio())
            continue;

        // The loaded track shares the record the session decoded into: nothing is copied, and a
        // complement fill writes into the samples that play.
        auto track = std::make_unique<LoadedTrack> (preloaded.samples);
        track->url = preloaded.url;
        // The source points straight at the track's samples, and for a head-only stem at its load
        // map too, so it must not outlive the track. The track sits on the heap, so moving its
        // unique_ptr into stems leaves those addresses valid.
        std::unique_ptr<juce::PositionableAudioSource> source;
        if (track->int16Channels != nullptr)
        {
            // Only a head-only stem can be played before all its chunks are there, so its source
            // gets the load map and the miss counter. A complete one is read without that check.
            if (preloaded.isHeadOnly)
                source = std::make_unique<Int16MemoryAudioSource> (track->int16Channels.get(), &track->loadMap, &chunkMissCount);
            else
                source = std::make_unique<Int16MemoryAudioSource> (track->int16Channels.get());
        }
        else
        {
            // Without 16-bit channels the track must hold a float buffer, since it is dereferenced
            // here without a test.
            source = std::make_unique<FloatMemoryAudioSource> (*track->buffer);
        }

        track->volume = linearGain (preloaded.volumeDb);
        track->instrumentType = preloaded.instrumentType;
        track->skipTranspose = preloaded.skipTranspose;
        track->isPercussive = preloaded.isPercussive;
        track->busOverride = preloaded.busOverride;

        track->bus = resolveTrackBus (preloaded.busOverride, preloaded.instrumentType);
        // A resolved name is no proof that the bus exists. If the engine has none by that name the
        // stem goes to "aux", and routed remembers this for the logs.
        const bool routed = getGroupBus (track->bus) != nullptr;
        if (! routed)
            track->bus = "aux";
        juce::Logger::writeToLog ("activatePreloaded: Track " + preloaded.trackId + " (" + preloaded.instrumentType + ") -> bus " + track->bus
                                  + (routed ? "" : " (fallback)"));

        // Runs once volume, instrument type and bus are filled in, because the chain is built from
        // the track as it stands. Ownership of the source passes over here.
        rebuildTrackChain (*track, std::move (source), 0.02f);

        if (preloaded.instrumentType.contains ("GUITAR"))
            debugLog ("[GTR-NATIVE] activatePreloaded id=" + preloaded.trackId + " inst=" + preloaded.instrumentType + " group=" + track->bus
                      + " routed=" + (routed ? "OK" : "AUX-FALLBACK") + " buf=" + juce::String (track->getNumChannels()) + "ch/"
                      + juce::String (track->getNumSamples()) + "smp" + " gain=" + juce::String (track->volume, 3));

        // A head-only stem is completed over its whole length: the window may start after 0, and the
        // decoder skips the chunks that are already there.
        if (preloaded.isHeadOnly && track->int16Channels != nullptr && preloaded.totalSamples > 0 && ! everyChunkLoaded (track->loadMap))
        {
            ComplementFillJob job;
            // A plain pointer that owns nothing: it stays valid when the track moves into stems
            // below, but only for as long as the new owner keeps the track.
            job.target = track.get();
            job.samples = preloaded.samples;
            job.sourceUrl = preloaded.complementSource;
            job.fromSample = 0;
            job.toSample = preloaded.totalSamples;
            // Both marks follow the origin of the complement: from the cache they are false, from
            // any other source they are true.
            job.padded = ! preloaded.complementFromCache;
            job.markComplete = ! preloaded.complementFromCache;
            fills.push_back (std::move (job));
        }

        // Has to be the last step of the loop, as track is empty after the move.
        stems.push_back ({ preloaded.trackId, std::move (track), true });
    }
}

//==============================================================================
// The deferred click and cue setup.

void AudioEngine::storeDeferredSetup (const SongTiming& timing)
{
    // The audio thread reads these only after it has taken the flag; it is down while they change.
    overlap.deferred.pending = false;
    // Two marks with different roles: pending offers the click part to whichever thread takes it
    // first, while stored tells the message thread that signature and cue are still to be applied.
    overlap.deferred.stored = true;
    overlap.deferred.metronomeSetup = timing.beatmap;
    overlap.deferred.cueSetup = timing.sections;
    overlap.deferred.countInSetup = timing.timeSignature;
    overlap.deferred.originalBpm = timing.bpm;
    // Parsed now into plain vectors, so the side that takes the setup needs no work on the JSON
    // values.
    readBeatmap (timing.beatmap, overlap.deferred.beatTimes, overlap.deferred.beatNumbers);
    // On a refused signature the stored numbers may still be those of an earlier setup, so they
    // count only while timeSignatureValid is true.
    overlap.deferred.timeSignatureValid = readTimeSignature (timing.timeSignature, overlap.deferred.numerator, overlap.deferred.denominator);
    // Raised last, when every value the audio thread may read is complete.
    overlap.deferred.pending = true;

    juce::Logger::writeToLog ("activatePreloaded: Deferred cue/metronome setup (standalone count-in active)");
    debugLog ("[TRANSITION] activatePreloaded -> setOriginalBpm DEFERRED to audio thread | deferredBpm=" + juce::String (overlap.deferred.originalBpm, 1)
              + " | deferredBeatmap=" + juce::String ((int) overlap.deferred.beatTimes.size()) + " | deferredHasTs=" + logText::YN (overlap.deferred.timeSignatureValid));
}

// Applies what storeDeferredSetup kept, at the given song position. The click part runs here only
// if it has not been taken yet; the signature and the cue settings are applied in either case.
void AudioEngine::applyDeferredSetup (double songPosition)
{
    if (! overlap.deferred.stored)
        return;
    // Lowered at the start, so a second call returns at once and the setup is applied a single
    // time.
    overlap.deferred.stored = false;
    overlap.deferred.afterCount = false;

    // Taking the flag decides who sets up the click. If the audio thread has taken it already,
    // this block is skipped and the metronome is not set back.
    if (overlap.deferred.take())
    {
        debugLog ("[TRANSITION] deferred metronome FIRING (message thread, FALLBACK path) | bpm=" + juce::String (overlap.deferred.originalBpm, 1)
                  + " | beatmap=" + juce::String ((int) overlap.deferred.beatTimes.size()));
        if (! overlap.deferred.beatTimes.empty())
        {
            graph.metronome->setOriginalBpm (overlap.deferred.originalBpm);
            graph.metronome->setBeatmap (overlap.deferred.beatTimes, overlap.deferred.beatNumbers);
            // The seek follows the new map and goes to the song's present position, not 0, since
            // the song may have been running under the count.
            graph.metronome->seekToTime (songPosition);
            if (graph.cue != nullptr)
                graph.cue->setBeatmap (overlap.deferred.beatTimes);
        }
        else
        {
            graph.metronome->setOriginalBpm (overlap.deferred.originalBpm);
            graph.metronome->clearBeatmap();
            graph.metronome->seekToTime (songPosition);
            if (graph.cue != nullptr)
                graph.cue->setBeatmap ({});
        }
        juce::Logger::writeToLog ("AudioEngine: Deferred metronome applied from message thread (fallback)");
    }

    // Must come before the cue block, which passes on the engine's numerator and denominator.
    if (overlap.deferred.timeSignatureValid)
        setTimeSignature (overlap.deferred.numerator, overlap.deferred.denominator);

    if (graph.cue != nullptr)
    {
        graph.cue->setSections (juce::JSON::toString (overlap.deferred.cueSetup, true));
        graph.cue->setOriginalBpm (overlap.deferred.originalBpm);
        // The cue gets both tempos: for a song recorded at 120 and now playing at 132, the
        // original is 120 and this one 132. While no current tempo is known (0 or less) the
        // original stands in.
        graph.cue->setBpm (transport.currentBpm.load() > 0.0 ? transport.currentBpm.load() : overlap.deferred.originalBpm);
        graph.cue->setTimeSignature (numerator, denominator);
        const auto rate = graph.cue->getSampleRate();
        // The position is counted in samples of transport time: 10 s at a rate of 48000 gives
        // 480000. With a rate of 0 there is nothing to convert with, so reading starts at 0.
        graph.cue->setNextReadPosition (rate > 0.0 ? (juce::int64) (transportSecondsForSongTime (songPosition) * rate) : 0);
    }
    juce::Logger::writeToLog ("AudioEngine: Deferred cue setup applied");
}

// May be called repeatedly: it does nothing until a setup that waits for the count exists and
// nothing holds it back any more.
void AudioEngine::applyDeferredSetupAfterCount()
{
    if (! overlap.deferred.stored || ! overlap.deferred.afterCount)
        return;
    // While a transition, an overlap pre-activation or the count itself is under way, the setup is
    // kept and not dropped, so a later call can still apply it.
    if (overlap.transitionSongId.isNotEmpty() || overlapPreActivating() || graph.flags.standaloneCountInActive.load())
        return;
    // The song may have started under the count (autoPlay): the click joins it where it is now.
    const double position = graph.masterTransport.isPlaying() ? computeTickSongTime() : overlap.deferred.startPosition;
    debugLog ("[TRANSITION] standalone count ended -> deferred setup applied | pos=" + juce::String (position, 3));
    applyDeferredSetup (position);
}

// The immediate counterpart of applyDeferredSetupAfterCount: it does not wait for the count or a
// transition to end, and it takes the position from its caller.
void AudioEngine::applyPlainDeferredSetupNow (double songPosition)
{
    if (! overlap.deferred.stored || ! overlap.deferred.afterCount)
        return;
    if (! isSessionReady)
    {
        // The song it was kept for is being replaced.
        overlap.deferred.drop();
        return;
    }
    applyDeferredSetup (songPosition);
}
} // namespace quorvelle
