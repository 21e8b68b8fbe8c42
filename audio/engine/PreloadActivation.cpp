// Activation of the preloaded song: the session in the slot becomes the active song without touching
// the disk (its samples are handed to new loaded tracks, never copied), and the click and cue setup
// that waits while a standalone count speaks.
#include "audio/engine/PreloadActivation.h"

#include "audio/graph/ChainSources.h"
#include "audio/loading/StemDescription.h"
#include "core/LogText.h"
#include "platform/EventSink.h"

#include <cmath>

namespace quorvelle
{
namespace
{
juce::String first8 (const juce::String& id) { return id.substring (0, 8); }


// The two leading numbers of a time-signature value, when it has them and both are above 0.
bool readTimeSignature (const juce::var& value, int& n, int& d)
{
    const auto* array = value.getArray();
    if (array == nullptr || array->size() < 2)
        return false;
    const auto first = (int) array->getReference (0), second = (int) array->getReference (1);
    if (first <= 0 || second <= 0)
        return false;
    n = first;
    d = second;
    return true;
}

juce::String signatureText (std::pair<int, int> signature)
{
    return juce::String (signature.first) + "/" + juce::String (signature.second);
}
} // namespace

bool PreloadActivation::activatePreloadedSong (const Request& request)
{
    const auto& songId = request.songId;
    if (refuseUnlessPreloaded (songId))
        return false;
    // A song made ready before this one takes over first: the last activation asked wins.
    settleSwitch();

    if (switchUnderPlayingSong (request))
        return true;

    // The record stays alive here until the end; the slot lets go of it now.
    auto session = slot.takePreloadedSession();
    client.debugLog ("[TRACK-AUDIT] preloadedSession CONSUMED by activatePreloaded | songId=" + first8 (songId));

    const auto ticket = client.nextLoadTicket();
    client.setLoadingSongId (songId);
    client.setActiveSongId (songId);
    client.setAudioLeadPadSec (session->audioLeadPadSec);
    resetForActivation (request);

    const bool timingDeferred = client.install (preloadedSongSession (session, request, ticket));
    finishPreloadedActivation (request, timingDeferred);
    return true;
}

// The next song made ready while the song before plays; false (nothing done) when the change
// cannot be carried out in one block.
bool PreloadActivation::switchUnderPlayingSong (const Request& request)
{
    const auto& held = slot.getPreloadedSession();
    if (held == nullptr || ! client.canSwitchUnderPlayingSong (request, held->sampleRate))
        return false;

    // A count-in is built before anything else changes: where none can be, the song before stops
    // first (the count then starts as it always did, or the song plainly). The song before's region
    // count ends with it.
    client.dropCountRegion();
    std::optional<PreloadActivationClient::SwitchCount> count;
    const bool regionCount = request.asksRegionCount();
    const bool regionVoices = request.asksRegionVoices();
    if (request.countIn)
    {
        count = client.buildCountForSwitch (request, *held);
        if (! count.has_value())
            return false;
        count->begins = true;
    }
    else if (regionCount)
    {
        count = PreloadActivationClient::SwitchCount { {}, {}, true, regionVoices };
    }
    const bool countIn = count.has_value() && ! count->region;

    auto session = slot.takePreloadedSession();
    client.debugLog ("[TRACK-AUDIT] preloadedSession CONSUMED by activatePreloaded | songId=" + first8 (request.songId));
    const auto ticket = client.nextLoadTicket();
    // Stems stretched offline play in the mapping of the tempo they were stretched to. A count
    // speaks before the start position, or before the count's own start when none is given.
    // A region count plays the song from the region's start.
    const auto songTime = std::max (0.0, request.startPosition >= 0.0 || ! count.has_value() ? request.startPosition
                                         : regionCount                                       ? request.regionStartPos
                                                                                             : request.countInStartPosition);
    const bool stretched = session->wasPreStretched && session->stretchBpm > 0.0 && session->bpm > 0.0;
    const auto transportSeconds = stretched ? songTime * session->bpm / session->stretchBpm : songTime;

    // What takes time happens while the song before plays on.
    client.letSongWorkersGo (request.fastReset);
    auto& gate = client.songGate();
    PendingSwitch next { session, request, ticket, gate.newTag(), {}, {}, count, client.countsBegunWithSwitch() };
    buildPreloadedTracks (*session, next.stems, next.fills, next.songTag);
    const auto tag = next.songTag;
    pending = std::move (next);

    // The next song plays at its own tempo, key and rate: live stretchers the song before plays
    // through stop at the same block, where the chain takes the next song's rate.
    client.stopLiveStretchAtSwitch();
    client.stageRateAtSwitch (session->sampleRate);
    stageSongTimingForSwitch (*session);
    gate.arm (tag);
    // The count's levels are the next song's from its first beat.
    if (count.has_value())
        applyCountStrip (request);
    if (regionVoices)
        client.buildRegionVoicesForSwitch (request);
    if (countIn)
        client.switchSongWithCount (songTime, transportSeconds, tag, request.autoPlay);
    else
        client.switchSong (songTime, transportSeconds, tag, regionVoices);
    client.debugLog ("[TRANSITION] activatePreloaded SWITCH posted | songId=" + request.songId + " | stems="
                     + juce::String ((int) pending->stems.size())
                     + (countIn ? " | the song before stops at the next block, and the count begins at the one after"
                                : " | the song before plays until the next block"));
    // Carried out at once where no device renders.
    completeSwitchIfTaken();
    return true;
}

void PreloadActivation::stageSongTimingForSwitch (const PreloadedSession& session)
{
    // As the install sets them: the recorded tempo as the click's original, the tempo the stems play
    // at (a stretched song's) as its tempo, the song's own time signature where it has one.
    const bool stretchPath = session.wasPreStretched && session.stretchBpm > 0.0;
    const auto playBpm = stretchPath ? session.stretchBpm : session.bpm;
    SongTimingUpdate click;
    click.originalBpm = session.bpm;
    click.bpm = playBpm;
    click.beatmap.beatTimes = session.beatmap.times;
    click.beatmap.beatNumbers.assign (session.beatmap.numbers.begin(), session.beatmap.numbers.end());
    int n = 0, d = 0;
    if (readTimeSignature (session.timeSignatureVar, n, d))
    {
        click.numerator = n;
        click.denominator = d;
    }
    click.replaceTimeSignatureMap = false;

    SongTimingUpdate cues;
    cues.originalBpm = session.bpm;
    cues.bpm = playBpm;
    cues.numerator = click.numerator;
    cues.denominator = click.denominator;
    cues.beatmap.beatTimes = session.beatmap.times;
    cues.replaceTimeSignatureMap = false;
    client.stageTimingAtSwitch (std::move (click), std::move (cues));
}

void PreloadActivation::completeSwitchIfTaken()
{
    if (pending.has_value() && client.songGate().isHeard (pending->songTag))
        completeSwitch();
}

void PreloadActivation::settleSwitch()
{
    if (! pending.has_value())
        return;
    const auto tag = pending->songTag;
    auto& gate = client.songGate();
    for (const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) settleWaitMs;
         ! gate.isHeard (tag) && client.rendersBlocks() && juce::Time::getMillisecondCounter() < end;)
        juce::Thread::sleep (1);
    if (! gate.isHeard (tag))
        client.catchUpTransport();
    if (gate.disarm (tag))
        dropSwitch();
    else
        completeSwitch();
}

// No block carried the switch out: the stems leave their buses unheard and the song before plays on.
void PreloadActivation::dropSwitch()
{
    auto dropped = std::move (*pending);
    pending.reset();
    client.afterSwitch (false);
    for (auto& stem : dropped.stems)
        if (stem.track != nullptr)
            client.detachStem (*stem.track);
    dropped.stems.clear();
    juce::Logger::writeToLog ("AudioEngine: activatePreloaded - the switch to " + dropped.request.songId + " was not carried out");
    client.debugLog ("[TRANSITION] activatePreloaded SWITCH dropped | songId=" + dropped.request.songId + " | no device block carried it out; "
                     + (dropped.count.has_value() && ! dropped.count->region ? "the song before was stopped for its count" : "the song before plays on"));
    client.sendEvent (makeObject ({ { "action", "ACTIVATE_PRELOADED_FAILED" }, { "songId", dropped.request.songId } }));
}

// The next song's stems are the heard ones: it becomes the active song, and the song before goes.
void PreloadActivation::completeSwitch()
{
    auto taken = std::move (*pending);
    pending.reset();
    const auto& request = taken.request;

    client.setLoadingSongId (request.songId);
    client.setActiveSongId (request.songId);
    client.setAudioLeadPadSec (taken.session->audioLeadPadSec);
    client.retireSongUnderNext (request.fastReset);
    client.afterSwitch (true);
    deferred.drop();

    // A count that began with the switch is announced where the install would start one; one that a
    // pause or a stop asked before the switch kept silent is not.
    if (taken.count.has_value() && taken.count->begins && client.countsBegunWithSwitch() == taken.countsBegunBefore)
    {
        client.debugLog ("[TRANSITION] activatePreloaded SWITCH | songId=" + request.songId + " | its "
                         + (taken.count->region ? "region voices" : "count-in") + " did not begin: a pause or a stop came first");
        taken.count->silenced = true;
    }
    switchedCount = taken.count;
    auto song = preloadedSongSession (taken.session, request, taken.ticket, std::move (taken.fills));
    song.stems = std::move (taken.stems);
    for (auto& stem : song.stems)
        stem.attached = true;
    client.installTakenOver (std::move (song));
    switchedCount.reset();
    // The click and the cues go where the song is now (their setup put them at the top).
    client.syncMetronomePosition (client.tickSongTime());
    client.debugLog ("[TRANSITION] activatePreloaded SWITCH done | songId=" + request.songId);
    client.publishTransport();
}

// True (ACTIVATE_PRELOADED_FAILED sent) when the slot does not hold `songId`.
bool PreloadActivation::refuseUnlessPreloaded (const juce::String& songId)
{
    const auto& held = slot.getPreloadedSession();
    if (held != nullptr && held->songId == songId)
        return false;
    juce::Logger::writeToLog ("AudioEngine: activatePreloaded - no matching preload for " + songId);
    client.debugLog ("[TRACK-AUDIT] !! activatePreloaded FAILED | songId=" + songId + " | preloadedSession="
                     + (held != nullptr ? "exists(songId=" + first8 (held->songId) + ")" : juce::String ("NULL"))
                     + juce::String::fromUTF8 (" | Song A tracks STILL IN BUSES \xe2\x80\x94 avisando al frontend para recargar normal"));
    client.sendEvent (makeObject ({ { "action", "ACTIVATE_PRELOADED_FAILED" }, { "songId", songId } }));
    return true;
}

// The song before goes. A standalone count that speaks now goes on speaking through the reset (which
// would drop its flag): the song's click setup then waits for it, and no second count replaces it.
void PreloadActivation::resetForActivation (const Request& request)
{
    const bool standaloneCountSpeaking = client.standaloneCountActive();
    client.reset (request.fastReset);
    client.setActiveSongId (request.songId);
    if (standaloneCountSpeaking && client.countInSourceActive())
        client.setStandaloneCountActive();

    // Whatever an earlier activation left waiting belongs to the song that is gone.
    deferred.drop();
}

SongSession PreloadActivation::preloadedSongSession (const std::shared_ptr<PreloadedSession>& session, const Request& request, int ticket,
                                                     std::optional<std::vector<ComplementFillJob>> builtFills)
{
    // Tempo and key: a pre-stretched session plays at its stretched tempo with the stretchers
    // passing its stems through; a key-only pre-stretch keeps its key at the recorded tempo.
    const bool stretchPath = session->wasPreStretched && session->stretchBpm > 0.0;
    const auto playBpm = stretchPath ? session->stretchBpm : session->bpm;
    std::optional<float> semitones;
    if (session->wasPreStretched)
        semitones = (float) session->stretchSemitones;

    struct PreloadedSteps final : SessionSteps
    {
        PreloadedSteps (PreloadActivation& owner, std::shared_ptr<PreloadedSession> preloaded, Request requested, int loadTicket)
            : activation (owner), session (std::move (preloaded)), request (std::move (requested)), ticket (loadTicket)
        {
        }

        // The stems: the session's samples move into new loaded tracks; the loader fills in what a
        // head-only stem lacks once the stems are in their buses.
        void buildStems (std::vector<SessionStem>& stems) override
        {
            if (! stemsBuilt)
                activation.buildPreloadedTracks (*session, stems, fills);
        }
        void afterStems() override { activation.startComplementFill (fills); }
        void afterTempo() override { activation.logPreloadedTempo (*session); }
        void startPeaks() override { activation.startPreloadedPeaks (*session, ticket); }
        void afterReady() override
        {
            activation.logActivated (*session, request);
            activation.startPreloadedCounts (request);
        }

        PreloadActivation& activation;
        const std::shared_ptr<PreloadedSession> session;
        const Request request;
        const int ticket;
        std::vector<ComplementFillJob> fills;
        bool stemsBuilt = false;
    };

    auto steps = std::make_unique<PreloadedSteps> (*this, session, request, ticket);
    if (builtFills.has_value())
    {
        steps->stemsBuilt = true;
        steps->fills = std::move (*builtFills);
    }
    SongSession song (request.songId, ticket, session->sampleRate, session->numBars,
                      { session->bpm, playBpm, playBpm, semitones, stretchPath }, std::move (steps));
    song.timing = SongTiming { session->beatmap, session->timeSignatureVar, session->sections, session->bpm };
    song.startPosition = request.startPosition;
    song.record = SongRecord { session->songTracks, session->sections, session->beatmap };
    song.wasPreloaded = true;
    song.wasPreStretched = session->wasPreStretched;
    return song;
}

void PreloadActivation::startComplementFill (std::vector<ComplementFillJob>& fills)
{
    auto* loader = client.loader();
    if (fills.empty() || loader == nullptr)
        return;
    slot.headOnlyLoadRunning = true;
    client.debugLog ("[F5-FILL] disparando relleno de complemento | jobs=" + juce::String ((int) fills.size()));
    loader->startComplementFill (std::move (fills));
}

void PreloadActivation::logActivated (const PreloadedSession& session, const Request& request)
{
    const auto& tracks = client.tracks();
    juce::String trackList;
    for (const auto& [id, track] : tracks)
        trackList << id << "(" << track->instrumentType << ") ";
    client.debugLog ("[TRANSITION] activatePreloaded DONE | songId=" + request.songId + " | trackCount=" + juce::String ((int) tracks.size())
                     + " | preloadTrackCount=" + juce::String ((int) session.tracks.size()) + " | tracks=[" + trackList + "]"
                     + " | autoPlay=" + logText::trueFalse (request.autoPlay) + " | startPos=" + juce::String (request.startPosition, 3));
    juce::Logger::writeToLog ("AudioEngine: Preloaded session activated for " + request.songId + ". Tracks: "
                              + juce::String ((int) tracks.size()) + ", SampleRate: " + juce::String (session.sampleRate));
}

void PreloadActivation::logPreloadedTempo (const PreloadedSession& session)
{
    if (session.wasPreStretched && session.stretchBpm > 0.0)
    {
        client.debugLog ("[TRANSITION] activatePreloaded STRETCH path | buffersHaveStftDelay=true | stretchBpm=" + juce::String (session.stretchBpm)
                         + " | semi=" + juce::String (session.stretchSemitones));
        juce::Logger::writeToLog (juce::String::fromUTF8 ("activatePreloaded: Pre-stretched session \xe2\x80\x94 bypass active, bpm=")
                                  + juce::String (session.stretchBpm) + " semi=" + juce::String (session.stretchSemitones));
        return;
    }
    const auto* signature = session.timeSignatureVar.getArray();
    const bool hasSignature = signature != nullptr && signature->size() > 1;
    const auto sessionSignature = hasSignature ? juce::String ((int) signature->getReference (0)) + "/" + juce::String ((int) signature->getReference (1))
                                               : juce::String ("NONE");
    client.debugLog ("[TRANSITION] activatePreloaded NORMAL path | buffersHaveStftDelay=false | bpm=" + juce::String (session.bpm)
                     + " | wasPreStretched=" + logText::trueFalse (session.wasPreStretched) + " | metroTS=" + signatureText (client.timeSignature())
                     + " | beatmapLoaded=" + juce::String (session.beatmap.size()) + " | tsInSession=" + sessionSignature);
}

// Waveform peaks, from the bytes the preloader fetched where it has them.
void PreloadActivation::startPreloadedPeaks (PreloadedSession& session, int ticket)
{
    auto* peaks = client.peaks();
    if (peaks == nullptr)
    {
        client.debugLog (juce::String::fromUTF8 ("[TRANSITION] peakGenerator NULL \xe2\x80\x94 no peaks will be generated!"));
        return;
    }
    const bool usePeakTracks = ! session.peakTracks.empty();
    const auto& peakInput = usePeakTracks ? session.peakTracks : session.songTracks;
    const int inputSize = peakInput.size();
    client.debugLog ("[TRANSITION] peakGenerator START | numBars=" + juce::String (session.numBars) + " | cachedBlocks="
                     + juce::String ((int) session.downloads.size()) + " | peakInputSize=" + juce::String (inputSize)
                     + " | usingPeakTracksVar=" + logText::yesNo (usePeakTracks) + " | ticket=" + juce::String (ticket));
    if (inputSize > 0 || ! session.downloads.empty())
        peaks->startFromCache (peakInput, std::move (session.downloads), session.numBars, ticket);
    else
        client.debugLog (juce::String::fromUTF8 ("[TRANSITION] peakGenerator SKIP \xe2\x80\x94 empty tracksVar & cachedBlocks; relying on JS peakCache"));
}

void PreloadActivation::applyCountStrip (const Request& request)
{
    if (! request.countStrip)
        return;
    // The mixer's own setters: -100 dB or less is silence, a level that is not a number is refused.
    client.setCountStrip ((float) request.countClickVolumeDb, request.countClickMuted, (float) request.countGuideVolumeDb, request.countGuideMuted);
    client.debugLog ("[COUNT-IN] strip de B aplicado pre-cuenta | click=" + juce::String (request.countClickVolumeDb, 1) + "dB"
                     + (request.countClickMuted ? " (M)" : "") + " | guia=" + juce::String (request.countGuideVolumeDb, 1) + "dB"
                     + (request.countGuideMuted ? " (M)" : ""));
}

// The strip of levels the count speaks at, then the count or the region count that was asked for.
void PreloadActivation::startPreloadedCounts (const Request& request)
{
    const auto& songId = request.songId;
    if (switchedCount.has_value() && switchedCount->silenced)
        return; // the pause or the stop asked after the activation stands
    if (switchedCount.has_value())
    {
        // The count or the region's voices began with the switch, at the strip applied before it.
        if (! switchedCount->region)
            client.announceSwitchedCount (*switchedCount);
        client.sendEvent (makeObject ({ { "action", "COUNT_IN_STARTED_BY_NATIVE" }, { "songId", songId } }));
        juce::Logger::writeToLog ("AudioEngine: activatePreloaded " + juce::String (switchedCount->region ? "region count" : "count-in")
                                  + " started for " + songId);
        return;
    }
    applyCountStrip (request);

    if (request.countIn && ! client.standaloneCountActive())
    {
        client.play (true, true, request.countInStartPosition, request.countInSectionKey, false, request.countInBpm, request.countInNumerator,
                     request.countInDenominator, -1.0);
        client.sendEvent (makeObject ({ { "action", "COUNT_IN_STARTED_BY_NATIVE" }, { "songId", songId } }));
        juce::Logger::writeToLog ("AudioEngine: activatePreloaded count-in started for " + songId);
    }
    else if (request.countInRegion && ! client.standaloneCountActive() && request.regionStartPos >= 0.0)
    {
        client.play (false, false, request.regionStartPos, {}, false, -1.0, -1, -1, -1.0);
        if (request.regionVoiceInt && request.countInBpm > 0.0)
            client.startCountRegionVoice (request.countInBpm, request.countInNumerator, request.countInDenominator, request.regionStartPos,
                                          request.regionEndPos, request.regionVoiceDelaySec, request.regionVoiceSpanSec, false,
                                          request.countInSectionKey, -1.0);
        client.sendEvent (makeObject ({ { "action", "COUNT_IN_STARTED_BY_NATIVE" }, { "songId", songId } }));
        juce::Logger::writeToLog ("AudioEngine: activatePreloaded region count started for " + songId);
    }
}

// After SESSION_LOADED: the start position and the auto-play.
void PreloadActivation::finishPreloadedActivation (const Request& request, bool timingDeferred)
{
    if (request.startPosition >= 0.0)
    {
        client.setSongChainPosition (client.transportSecondsForSongTime (request.startPosition));
        // The click and the cues start where the song starts (unless the count's setup still waits).
        if (! timingDeferred)
            client.syncMetronomePosition (request.startPosition);
    }

    if (request.autoPlay)
    {
        client.startTransportForAutoPlay();
        juce::Logger::writeToLog ("AudioEngine: activatePreloaded auto-play at pos=" + juce::String (std::max (request.startPosition, 0.0)));
    }
    client.publishTransport();
}

void PreloadActivation::buildPreloadedTracks (PreloadedSession& session, std::vector<SessionStem>& stems, std::vector<ComplementFillJob>& fills,
                                              uint32_t songTag)
{
    // What the mixer's rules silence (a click or guide stem the internal source replaces) joins
    // silent, and stays so until the mixer decides: a switch under the playing song can come before.
    const auto ruled = slot.decidedStemGains (session);
    for (auto& preloaded : session.tracks)
    {
        if (! preloaded.holdsAudio())
            continue;
        const auto index = (size_t) (&preloaded - session.tracks.data());
        const bool ruledSilent = index < ruled.size() && ruled[index].has_value() && ! (*ruled[index] > 0.0f);

        // The loaded track shares the record the session decoded into: nothing is copied, and a
        // complement fill writes into the samples that play.
        auto track = std::make_unique<LoadedTrack> (preloaded.samples);
        track->describe (preloaded);
        // A stem the preload marks silent (muted in the song's saved mix) starts muted: it is not
        // heard before the front end gives the song's mix, as it is not in the song's opening.
        track->mute = preloaded.overlayVolumeDb > -900.0f && preloaded.overlayVolumeDb <= -100.0f;
        // A head-only stem plays its undecoded chunks as silence and counts them.
        auto source = track->makeSampleSource (preloaded.isHeadOnly ? &slot.chunkMissCount : nullptr);

        track->songTag = songTag;
        const auto [bus, routed] = client.routeStem (*track);
        juce::Logger::writeToLog ("activatePreloaded: Track " + preloaded.trackId + " (" + track->instrumentType + ") -> bus " + bus
                                  + (routed ? "" : " (fallback)"));

        client.rebuildTrackChain (*track, std::move (source), 0.02f);
        if (ruledSilent && track->gain != nullptr)
            track->gain->setGain (0.0f, 0.0f);

        if (track->instrumentType.contains ("GUITAR"))
            client.debugLog ("[GTR-NATIVE] activatePreloaded id=" + preloaded.trackId + " inst=" + track->instrumentType + " group=" + bus
                             + " routed=" + (routed ? "OK" : "AUX-FALLBACK") + " buf=" + juce::String (track->getNumChannels()) + "ch/"
                             + juce::String (track->getNumSamples()) + "smp" + " gain=" + juce::String (track->volume, 3));

        // A head-only stem is completed over its whole length: the window may start after 0, and the
        // decoder skips the chunks that are already there.
        if (preloaded.isHeadOnly && preloaded.totalSamples > 0 && preloaded.samples->lacksChunks())
        {
            ComplementFillJob job;
            job.target = track.get();
            job.samples = preloaded.samples;
            job.sourceUrl = preloaded.complementSource;
            job.trackId = preloaded.trackId;
            job.trackName = preloaded.name;
            job.fromSample = 0;
            job.toSample = preloaded.totalSamples;
            job.padded = ! preloaded.complementFromCache;
            job.markComplete = ! preloaded.complementFromCache;
            // The stem's own file was counted by the preload already; a cache file never needs it.
            job.countedLength = preloaded.complementFromCache ? -1 : preloaded.countedLength;
            job.countedOf = preloaded.countedOf;
            fills.push_back (std::move (job));
        }

        stems.push_back ({ preloaded.trackId, std::move (track), true });
    }
}

//==============================================================================
// The click and cue setup.

// While a standalone count speaks, its click stays until the count ends.
void PreloadActivation::installPreloadedTiming (const SongTiming& timing, bool defer, double startPosition)
{
    const auto& beats = timing.beatmap;
    const auto* signature = timing.timeSignature.getArray();
    client.debugLog ("[CLICK-CPP] activatePreloaded METRONOME SETUP | deferCueSetup=" + juce::String (logText::yesNo (defer))
                     + " | beatmapVar.isArray=" + logText::YN (beats.listed) + " | beatmapVar.size=" + juce::String (beats.size())
                     + " | tsVar.isArray=" + logText::YN (signature != nullptr) + " | tsVar.size=" + juce::String (signature != nullptr ? signature->size() : 0)
                     + " | currentTS=" + signatureText (client.timeSignature()));
    if (defer)
    {
        storeDeferredSetup (timing);
        deferred.afterCount = ! client.transitionPreActivating();
        deferred.startPosition = startPosition;
        return;
    }

    installClickBeatmap (timing);

    if (signature != nullptr && signature->size() > 1)
    {
        int n = 0, d = 0;
        if (readTimeSignature (timing.timeSignature, n, d))
        {
            client.setTimeSignature (n, d);
            client.debugLog ("[CLICK-CPP] setTimeSignature DONE | " + juce::String (n) + "/" + juce::String (d));
        }
    }
    else
    {
        client.debugLog (juce::String::fromUTF8 ("[CLICK-CPP] !! NO timeSignature in session \xe2\x80\x94 metronome keeps old TS: ")
                         + signatureText (client.timeSignature()));
    }

    installCueTiming (timing);
}

// The click's tempo ratio starts from this song's tempo, with or without a beat map.
void PreloadActivation::installClickBeatmap (const SongTiming& timing)
{
    auto& metronome = client.metronome();
    auto* cue = client.cue();
    metronome.setOriginalBpm (timing.bpm);
    if (! timing.beatmap.empty())
    {
        auto times = timing.beatmap.times;
        metronome.setBeatmap (times, timing.beatmap.numbers);
        metronome.seekToTime (0.0);
        client.debugLog ("[CLICK-CPP] setBeatmap DONE | entries=" + juce::String ((int) times.size()));
        if (cue != nullptr)
            cue->setBeatmap (std::move (times));
    }
    else
    {
        metronome.clearBeatmap();
        if (cue != nullptr)
            cue->setBeatmap ({});
        client.debugLog ("[CLICK-CPP] clearBeatmap (no beatmap data)");
    }
}

void PreloadActivation::installCueTiming (const SongTiming& timing)
{
    auto* cue = client.cue();
    if (cue == nullptr)
        return;
    const auto [n, d] = client.timeSignature();
    cue->setSections (timing.sections);
    cue->setBpm (timing.bpm);
    cue->setOriginalBpm (timing.bpm);
    cue->setTimeSignature (n, d);
    cue->setNextReadPosition (0);
}

void PreloadActivation::storeDeferredSetup (const SongTiming& timing)
{
    // The click's part waits for the hand-off (the first phase stages it) or the fallback below.
    deferred.stored = true;
    deferred.cueSetup = cueSectionsList (timing.sections);
    deferred.originalBpm = timing.bpm;
    deferred.beatTimes = timing.beatmap.times;
    deferred.beatNumbers = timing.beatmap.numbers;
    deferred.timeSignatureValid = readTimeSignature (timing.timeSignature, deferred.numerator, deferred.denominator);
    deferred.clickWaiting = true;

    juce::Logger::writeToLog ("activatePreloaded: Deferred cue/metronome setup (standalone count-in active)");
    client.debugLog ("[TRANSITION] activatePreloaded -> setOriginalBpm DEFERRED to audio thread | deferredBpm=" + juce::String (deferred.originalBpm, 1)
                     + " | deferredBeatmap=" + juce::String ((int) deferred.beatTimes.size())
                     + " | deferredHasTs=" + logText::YN (deferred.timeSignatureValid));
}

void PreloadActivation::applyDeferredSetup (double songPosition)
{
    if (! deferred.stored)
        return;
    deferred.stored = false;
    deferred.afterCount = false;

    if (deferred.take())
        applyDeferredClick (songPosition);

    if (deferred.timeSignatureValid)
        client.setTimeSignature (deferred.numerator, deferred.denominator);

    if (auto* cue = client.cue())
    {
        const auto [n, d] = client.timeSignature();
        const auto bpm = client.currentBpm();
        cue->setSections (readCueSections (deferred.cueSetup));
        cue->setOriginalBpm (deferred.originalBpm);
        cue->setBpm (bpm > 0.0 ? bpm : deferred.originalBpm);
        cue->setTimeSignature (n, d);
        const auto rate = cue->getSampleRate();
        cue->setNextReadPosition (rate > 0.0 ? (juce::int64) (client.transportSecondsForSongTime (songPosition) * rate) : 0);
    }
    juce::Logger::writeToLog ("AudioEngine: Deferred cue setup applied");
}

// The message thread's fallback for a setup no hand-off took: the click's tempo and beat map.
void PreloadActivation::applyDeferredClick (double songPosition)
{
    auto& metronome = client.metronome();
    auto* cue = client.cue();
    client.debugLog ("[TRANSITION] deferred metronome FIRING (message thread, FALLBACK path) | bpm=" + juce::String (deferred.originalBpm, 1)
                     + " | beatmap=" + juce::String ((int) deferred.beatTimes.size()));
    if (! deferred.beatTimes.empty())
    {
        metronome.setOriginalBpm (deferred.originalBpm);
        metronome.setBeatmap (deferred.beatTimes, deferred.beatNumbers);
        metronome.seekToTime (songPosition);
        if (cue != nullptr)
            cue->setBeatmap (deferred.beatTimes);
    }
    else
    {
        metronome.setOriginalBpm (deferred.originalBpm);
        metronome.clearBeatmap();
        metronome.seekToTime (songPosition);
        if (cue != nullptr)
            cue->setBeatmap ({});
    }
    juce::Logger::writeToLog ("AudioEngine: Deferred metronome applied from message thread (fallback)");
}

void PreloadActivation::applyDeferredSetupAfterCount()
{
    if (! deferred.stored || ! deferred.afterCount)
        return;
    if (client.transitionScheduled() || client.transitionPreActivating() || client.standaloneCountActive())
        return;
    // The song may have started under the count (autoPlay): the click joins it where it is now.
    const double position = client.transportPlaying() ? client.tickSongTime() : deferred.startPosition;
    client.debugLog ("[TRANSITION] standalone count ended -> deferred setup applied | pos=" + juce::String (position, 3));
    applyDeferredSetup (position);
}

void PreloadActivation::applyPlainDeferredSetupNow (double songPosition)
{
    if (! deferred.stored || ! deferred.afterCount)
        return;
    if (! client.sessionReady())
    {
        // The song it was kept for is being replaced.
        deferred.drop();
        return;
    }
    applyDeferredSetup (songPosition);
}
} // namespace quorvelle
