// The song load: the engine's reader copy, LOAD_SONG's session set-up, the completion that builds
// the loaded stems into the graph and answers SESSION_LOADED, the installer's hooks and the peaks.
#include "audio/engine/SongLoads.h"

#include "audio/loading/StemReaders.h"
#include "platform/EventSink.h"
#include "platform/HeapReturn.h"

#include <algorithm>
#include <cmath>

namespace quorvelle
{
namespace
{
// Only whole-number variants pass: 4 is accepted, while 4.0 and the text "4" are refused. The
// value is compared as 64 bits, so a large one is not cut down before the test.
bool isPositiveInt (const juce::var& v) { return (v.isInt() || v.isInt64()) && (juce::int64) v > 0; }

// Each float is widened to double, the floating-point type a juce::var holds. An empty vector
// gives an empty array, so the event's field is still an array.
juce::var toVar (const std::vector<float>& values)
{
    juce::Array<juce::var> list;
    list.ensureStorageAllocated ((int) values.size());
    for (const auto v : values)
        list.add ((double) v);
    return list;
}
} // namespace

// Both workers get callbacks that capture `this`, so the object has to stay at its address and
// outlive them. They are built from the member `loadClient`, since the parameter has been moved
// from by then.
SongLoads::SongLoads (SongLoadsClient& clientToUse, EngineGraph& graphToUse, LoadClient loadClientToUse)
    : client (clientToUse), graph (graphToUse), loadClient (std::move (loadClientToUse))
{
    // The lead silence is passed as a function, not a number, because startSession sets a new
    // value for each load.
    peakGenerator = std::make_unique<PeakGenerator> (loadClient, [this] { return client.leadPadSeconds(); },
                                                     [this] (const WaveformPeaks& peaks, int ticket) { finalizePeaks (peaks, ticket); });
    trackLoader = makeSongLoader();
}

// The workers' callbacks reach into this object, so they are stopped before its members are
// destroyed.
SongLoads::~SongLoads() { stopWorkers(); }

// Stops the loader, then the peak generator, each with its own time limit. A pointer is released
// only when the stop failed and the worker was let go; otherwise it stays owned and is destroyed
// with this object. A released pointer is null, so a second call, such as the destructor's, passes
// over it.
void SongLoads::stopWorkers()
{
    // A worker the end had to let go (the system holds it in a call on a file) is left to itself:
    // its object is never destroyed, since that would wait for it.
    if (trackLoader != nullptr && ! trackLoader->stopWithin (3000) && trackLoader->wasLetGo())
        [[maybe_unused]] auto* leftToItself = trackLoader.release();
    if (peakGenerator != nullptr && ! peakGenerator->stopWithin (2000) && peakGenerator->wasLetGo())
        [[maybe_unused]] auto* leftToItself = peakGenerator.release();
}

// Fills in the settings that openStemReader works by. `options` is passed on as a plain pointer
// and stays the caller's, so it must live at least as long as the call.
std::unique_ptr<juce::AudioFormatReader> SongLoads::createReader (const juce::String& url, std::function<bool()> shouldStop,
                                                                StemOpenOptions* options)
{
    StemReaderCopy copy;
    copy.open = options;
    copy.prefix = "createReader: ";
    copy.fetchLine = "Attempting to open: ";
    copy.log = loadClient.logger();
    copy.shouldStop = std::move (shouldStop); // a fetch sees it while it waits
    return openStemReader (formats, url, copy);
}

// The loader's hooks: the song being loaded, the lead silence, and the three completions it hands
// back on the message thread.
std::unique_ptr<SongLoader> SongLoads::makeSongLoader()
{
    SongLoader::Hooks hooks;
    // The id is asked for when the hook is called, since the one loader serves song after song.
    hooks.loadingSongId = [this] { return client.loadingSongId(); };
    hooks.leadPadSeconds = [this] { return client.leadPadSeconds(); };
    // A completion that lands during an export waits for the engine to be given back.
    hooks.onSongLoaded = [this] (std::shared_ptr<TrackLoadResult> result, int ticket)
    { client.runAfterExport ([this, result, ticket] { finalizeTrackLoad (result, ticket); }); };
    // The ticket travels with the postponed call. A newer load may begin while an export holds the
    // engine, and the ticket is what tells the late answer from the current one.
    hooks.onCacheLookedUp = [this] (bool hit, int ticket) { client.runAfterExport ([this, hit, ticket] { stretchCacheLookedUp (hit, ticket); }); };
    // The lambda holds its own share of the activation, which keeps it alive until the export is
    // over.
    hooks.onCacheLoaded = [this] (std::shared_ptr<StretchCacheActivation> activation, int ticket)
    { client.runAfterExport ([this, activation, ticket] { finishStretchCacheActivation (activation, ticket); }); };
    // Marks the stems that are whole now, if they are still loaded.
    hooks.onStemsCompleted = [this] (const std::vector<std::shared_ptr<StemSamples>>& completed)
    {
        // Stems are matched by the identity of their sample buffer, not by track id: a later song
        // may use the same id with another buffer, and its stem must not be marked by the earlier
        // song's completion.
        for (auto& [id, track] : client.tracks())
            for (const auto& samples : completed)
                if (track->samples == samples)
                    track->isInt16 = true;
    };
    return std::make_unique<SongLoader> (loadClient, std::move (hooks));
}

// Stores the tempo and track list without starting a load or moving the ticket. A tempo of 0 or
// less makes loadedSession fall back to the client's original tempo.
void SongLoads::setPendingLoad (double bpm, const SongTrackList& tracks)
{
    loadedBpm = bpm;
    songTracks = tracks;
}

//==============================================================================
void SongLoads::loadSession (const LoadSongRequest& request) { startSession (request, true); }

// Sets the song's state on the client, takes a new ticket, ends the old song if asked, installs
// the timing and hands the tracks to the loader. It returns while the load is still running; the
// rest happens in finalizeTrackLoad. With `endOldSong` false the reset is left out and the old
// song's session is not ended here.
void SongLoads::startSession (const LoadSongRequest& request, bool endOldSong)
{
    const auto& song = request.song;
    const auto& tracks = song.tracks;
    // Set before the loader starts, because the loader's hook and later loadedSession read the id
    // back from the client.
    client.setLoadingSongId (song.songId);
    // Zero and negative values are stored as 0: a request of -0.5 gives 0, one of 0.25 stays 0.25.
    client.setLeadPadSeconds (request.audioLeadPadSec > 0.0 ? request.audioLeadPadSec : 0.0);
    client.clearFailedPadFiles();
    // The ticket moves before anything else can fail or return, so an earlier load can no longer
    // install itself, even if this song has no track list. If it goes from 4 to 5, a completion
    // still carrying 4 is dropped by finalizeTrackLoad.
    const auto ticket = ++loadTicket;
    if (endOldSong)
        client.reset();

    // Done ahead of the track check, so a song without a track list still gets its sections, beats
    // and tempo.
    installLoadTiming (song.sections, song.beatmap, song.timeSignature, song.bpm);

    // Nothing goes to the loader on this path, so no completion will answer for the song. The
    // answer is sent here instead, with no tracks and no duration.
    if (! tracks.listed)
    {
        juce::Logger::writeToLog ("AudioEngine: loadSession - tracks is not an array");
        client.sendEvent (makeObject ({ { "action", "SESSION_LOADED" },
                                        { "trackCount", 0 },
                                        { "sampleRate", client.deviceSampleRate() },
                                        { "audioDuration", 0.0 },
                                        { "songId", client.loadingSongId() } }));
        return;
    }

    juce::Logger::writeToLog ("AudioEngine: Starting async load of " + juce::String (tracks.size()) + " tracks...");
    // Kept until afterReady reports the load's duration and sets it back to 0.
    loadStartMs = juce::Time::getMillisecondCounterHiRes();
    // These fields wait for the completion: loadedSession reads the tempo and the peak count, and
    // startPeaks reads `skipPeaks`. They describe the newest load only, which is why a completion
    // must pass the ticket check before it uses them.
    loadedBpm = song.bpm;
    numPeaks = song.numBars;
    skipPeaks = request.skipPeaks;
    songTracks = tracks;
    songBeatMap = song.beatmap;
    songSections = song.sections;
    // The result comes back through the onSongLoaded hook with this same ticket.
    trackLoader->startLoad (tracks, client.deviceSampleRate(), ticket, song.peakTracks);
}

// Gives the metronome and the cue source the same song timing. Whatever the song lacks is cleared,
// except the time signature, which stays as the client had it.
void SongLoads::installLoadTiming (const std::vector<CueSection>& sections, const SongBeatMap& beatmap, const juce::var& timeSignature, double bpm)
{
    // A LOAD_SONG carries no time-signature map: an earlier song's map is dropped.
    graph.getMetronome().setTimeSignatureMap ({});
    graph.getCueSource()->setTimeSignatureMap ({});

    // Both numbers must be positive integers or neither is used: [3, 4] sets 3/4, while [3], [0,
    // 4] and [3, "4"] leave the client's signature alone.
    if (const auto* signature = timeSignature.getArray(); signature != nullptr && signature->size() > 1
                                                           && isPositiveInt (signature->getReference (0))
                                                           && isPositiveInt (signature->getReference (1)))
        client.setTimeSignature ((int) signature->getReference (0), (int) signature->getReference (1));

    // Read back after the step above, so it is the signature in force, whether new or kept.
    const auto [numerator, denominator] = client.timeSignature();
    if (! beatmap.empty())
    {
        graph.getMetronome().setOriginalBpm (bpm);
        graph.getMetronome().setBeatmap (beatmap.times, beatmap.numbers);
        graph.getCueSource()->setBeatmap (beatmap.times);
        client.debugLog ("AudioEngine: Loaded beatmap with " + juce::String (beatmap.size()) + " entries" + " | metroTS="
                         + juce::String (numerator) + "/" + juce::String (denominator));
    }
    else
    {
        // Without this the click and the cues would go on following the previous song's beats.
        graph.getMetronome().clearBeatmap();
        graph.getCueSource()->setBeatmap ({});
    }

    // Current and original tempo are the same here, since a load starts at the song's own speed.
    startCueSong (sections, bpm, bpm);
}

// The time signature is taken from the client, so it has to be set there before this call. The cue
// source is rewound last, once its sections and tempo are those of the new song.
void SongLoads::startCueSong (const std::vector<CueSection>& sections, double bpm, double originalBpm)
{
    const auto [numerator, denominator] = client.timeSignature();
    graph.getCueSource()->setSections (sections);
    graph.getCueSource()->setBpm (bpm);
    graph.getCueSource()->setOriginalBpm (originalBpm);
    graph.getCueSource()->setTimeSignature (numerator, denominator);
    graph.getCueSource()->setNextReadPosition (0);
}

//==============================================================================
void SongLoads::installSongChain (double songRate)
{
    // The music path is prepared at the song's rate and the resampler bridges to the device's. A
    // 44100 Hz song on a 48000 Hz device runs its mixers, crossfade and gain at 44100.
    const auto deviceRate = client.deviceSampleRate();
    graph.setRouterSessionRate (songRate);
    graph.getGroupMixer().prepareToPlay (1024, songRate);
    graph.musicCrossfadeSlot()->prepareToPlay (1024, songRate);
    graph.getMusicGain()->prepareToPlay (1024, songRate);
    graph.getMusicMixer().prepareToPlay (1024, songRate);
    graph.getMusicPathEnd().prepareToPlay (1024, songRate);

    // A fresh song resampler; the transport lets go of the old one before it is destroyed.
    graph.installSongResampler (songResamplerRatio (songRate, deviceRate), deviceRate);

    // A length of 0 passes as well, so a chain that has no audio yet is also put back to the
    // start.
    if (graph.getMasterTransport().getLengthInSeconds() >= 0.0)
        client.setSongChainPosition (0.0);
    // Stretchers built for another rate: the buses pass through while the worker builds new ones.
    client.setStretchBypass (! client.isLiveStretchWanted());
}

// Turns a finished load into the active session. It may run well after the loader finished, when
// an export held it back, so the ticket is compared now and not when the result arrived.
void SongLoads::finalizeTrackLoad (std::shared_ptr<TrackLoadResult> result, int ticket)
{
    if (result == nullptr)
        return;
    if (ticket != loadTicket)
    {
        juce::Logger::writeToLog ("finalizeTrackLoad: ABORTING - superseded (ticket " + juce::String (ticket) + " vs "
                                  + juce::String (loadTicket) + ")");
        return;
    }
    installSession (loadedSession (result, ticket), SessionInstaller::Options::forLoad());
    // The load's decode, conversion and fill buffers are freed by now.
    platform::returnFreeHeapPages();
}

// Moves the stems out of `result` into a session for the installer, together with the steps that
// belong to a load. It can be used once per result, as the entries give up their tracks.
SongSession SongLoads::loadedSession (const std::shared_ptr<TrackLoadResult>& result, int ticket)
{
    // Taken before the stems are routed, so the completion time logged in afterReady covers both
    // this method and the installation.
    const auto completionStart = juce::Time::getMillisecondCounterHiRes();

    // Tempo and pitch back to the song's own; the live-stretch rule then lets the stretchers pass
    // the stems through.
    const auto bpm = loadedBpm > 0.0 ? loadedBpm : client.originalBpm();

    struct LoadSteps final : SessionSteps
    {
        // Holds a share of the result, because the peaks need its track lists and downloads after
        // finalizeTrackLoad has handed the session over.
        LoadSteps (SongLoads& owner, std::shared_ptr<TrackLoadResult> loaded, int loadTicket, double startMs)
            : loads (owner), result (std::move (loaded)), ticket (loadTicket), songRate (result->sampleRate), completionStart (startMs)
        {
        }

        // The peaks, unless the front end has them cached.
        void startPeaks() override
        {
            if (loads.skipPeaks)
            {
                juce::Logger::writeToLog ("finalizeTrackLoad: Skipping peak generation (frontend has cached peaks)");
            }
            else
            {
                juce::Logger::writeToLog ("finalizeTrackLoad: Starting ASYNC background waveform generation...");
                // The downloads are moved out of the shared result, so this step is good for one
                // run.
                loads.startSongPeaks (result->peakTracks, result->songTracks, std::move (result->downloads), ticket);
            }
            // The request's wish counts for one load only; it is cleared whether or not the peaks
            // were skipped.
            loads.skipPeaks = false;
        }
        void afterChain() override { loads.logLoadedChain (songRate); }
        // How long the load took, from its request and from the start of its completion.
        void afterReady() override
        {
            // A start of 0 means there is no load to report. With a start at 1000 ms, the
            // completion at 3100 and now at 3250, the line reads 2.25s and a completion of
            // 150.0ms.
            if (loads.loadStartMs > 0.0)
            {
                const auto now = juce::Time::getMillisecondCounterHiRes();
                loads.client.debugLog ("AudioEngine: song load took " + juce::String ((now - loads.loadStartMs) / 1000.0, 2) + "s (completion "
                                       + juce::String (now - completionStart, 1) + "ms)");
                loads.loadStartMs = 0.0;
            }
        }

        SongLoads& loads;
        // Must stay declared ahead of `songRate`: members are initialised in declaration order,
        // and `songRate` is read through this pointer.
        const std::shared_ptr<TrackLoadResult> result;
        const int ticket;
        const double songRate, completionStart;
    };

    SongSession session (client.loadingSongId(), ticket, result->sampleRate, numPeaks, { bpm, bpm, std::nullopt, 0.0f, false },
                         std::make_unique<LoadSteps> (*this, result, ticket, completionStart));
    for (auto& entry : result->tracks)
    {
        auto& track = *entry.track;
        const auto [bus, routed] = client.routeStem (track);
        juce::Logger::writeToLog ("finalizeTrackLoad: Track " + entry.trackId + " (" + track.instrumentType + ") "
                                  + juce::String (juce::CharPointer_UTF8 ("\xe2\x86\x92")) + " bus " + bus
                                  + (routed ? "" : " (fallback)"));
        if (track.instrumentType.startsWith ("GUITAR"))
            client.debugLog ("[TRACK-AUDIT] " + entry.trackId + " type=" + track.instrumentType + " group=" + bus
                             + (routed ? " routed" : " fallback") + " ch=" + juce::String (track.getNumChannels())
                             + " samples=" + juce::String (track.getNumSamples()) + " gain=" + juce::String (track.volume, 3));
        // Ownership of the track passes to the session here, so routing and logging come first.
        session.stems.push_back ({ entry.trackId, std::move (entry.track), false });
    }
    // Each stem that could not be loaded was named with its reasons; a song left with none says so
    // in its answer, as the stretch cache's road does, instead of passing for a silent song.
    if (session.stems.empty() && ! result->songTracks.tracks.empty())
        session.error = "no stem of the song could be loaded";
    return session;
}

void SongLoads::logLoadedChain (double songRate)
{
    const auto deviceRate = client.deviceSampleRate();
    // With no open device there is no rate to compare and the check is skipped. Differences up to
    // 1 Hz are tolerated: 48000 against 48000.5 is silent, 48000 against 44100 is logged.
    if (const auto actual = client.openDeviceRate(); actual.has_value() && std::abs (*actual - deviceRate) > 1.0)
        client.debugLog ("[SR-DEBUG] *** WARNING *** deviceSampleRate(" + juce::String (deviceRate) + ") != actualDeviceSR("
                         + juce::String (*actual) + juce::String (juce::CharPointer_UTF8 (") \xe2\x80\x94 resampler ratio may be WRONG!")));

    juce::Logger::writeToLog ("AudioEngine: Async Session Loaded. File sample rate: " + juce::String (songRate) + " Hz, Device: "
                              + juce::String (deviceRate) + " Hz, Tracks: " + juce::String ((int) client.tracks().size()));
}

//==============================================================================
// The installer's hooks: the load's own state here, the rest of the engine through the client.
struct SongLoads::SessionHooks final : SessionInstallerClient
{
    SongLoads& loads;
    SongLoadsClient& engine;
    EngineGraph& graph;

    explicit SessionHooks (SongLoads& owner) : loads (owner), engine (owner.client), graph (owner.graph) {}

    void log (const juce::String& line) override { juce::Logger::writeToLog (line); }
    void debugLog (const juce::String& line) override { engine.debugLog (line); }

    bool standaloneCountSpeaking() override { return graph.isStandaloneCountActive(); }
    void installTiming (const SongTiming& timing, bool defer, double startPosition) override
    {
        engine.installPreloadedTiming (timing, defer, startPosition);
    }

    bool removeStem (const juce::String& trackId) override
    {
        auto& tracks = engine.tracks();
        const auto existing = tracks.find (trackId);
        if (existing == tracks.end())
            return false;
        // The stem leaves the graph before the erase destroys it; the other way round the graph
        // would be handed a dead track.
        graph.detachStem (*existing->second);
        tracks.erase (existing);
        return true;
    }
    // An unattached stem joins the graph while `track` still owns it. The assignment destroys a
    // stem already stored under the id without detaching it, so that one has to go through
    // removeStem first.
    void addStem (const juce::String& trackId, std::unique_ptr<LoadedTrack> track, bool attached) override
    {
        if (! attached)
            graph.attachStem (*track);
        engine.tracks()[trackId] = std::move (track);
    }
    int stemCount() override { return (int) engine.tracks().size(); }
    // Counted in samples; with no stems the answer is 0.
    int64_t longestStemLength() override
    {
        int64_t longest = 0;
        for (const auto& [id, track] : engine.tracks())
            longest = std::max<int64_t> (longest, track->getNumSamples());
        return longest;
    }

    void setStretchedBuffers (bool stretched) override { engine.setStretchedBuffers (stretched); }
    void setPitch (float semitones) override { engine.setPitch (semitones); }
    void setSemitones (float semitones) override { engine.setSemitones (semitones); }
    void setTempoFields (double original, double current, std::optional<double> pending) override
    {
        engine.setTempoFields (original, current);
        // A pending tempo replaces `loadedBpm`, which loadedSession prefers over the client's
        // original tempo. Without one the stored value stays.
        if (pending.has_value())
            loads.loadedBpm = *pending;
    }
    void setBpm (double bpm) override { engine.setBpm (bpm); }
    void setClickAndCueBpm (double bpm) override
    {
        graph.getMetronome().setBpm (bpm);
        if (graph.getCueSource() != nullptr)
            graph.getCueSource()->setBpm (bpm);
    }
    void applyLiveStretchRule() override { engine.applyLiveStretchRule(); }
    void rearmAfterStftFlip() override { engine.rearmAfterStftFlip(); }

    // The song id and the peaks' ticket change together, so peaks still being made for the song
    // before no longer match in finalizePeaks and are not sent under the new id.
    void setActiveSong (const juce::String& songId, int ticket) override
    {
        loads.currentSongIdForStretch = songId;
        engine.setActiveSongId (songId);
        loads.peaksTicket = ticket;
    }
    void keepSongRecord (int numBars, const std::optional<SongRecord>& record) override
    {
        // The bar count is stored in any case. Without a record, the tracks, sections and beatmap
        // already held are kept, which for a plain load are those startSession stored.
        loads.numPeaks = numBars;
        if (! record.has_value())
            return;
        loads.songTracks = record->tracks;
        loads.songSections = record->sections;
        loads.songBeatMap = record->beatmap;
    }

    void installChain (double sampleRate) override
    {
        // The chain is rebuilt and put back to its start first; the metronome is then synced to
        // that same position 0.
        loads.installSongChain (sampleRate);
        engine.syncMetronomePosition (0.0);
        engine.setSessionSampleRate (sampleRate);
    }
    std::pair<int, int> timeSignature() override { return engine.timeSignature(); }
    void setVirtualLength (int64_t samples) override
    {
        graph.getGroupMixer().setVirtualLength (samples);
        graph.getMusicMixer().setVirtualLength (samples);
    }

    void setMusicGainToUnity() override { engine.openMusicGain(); }
    void updateGains() override { engine.updateGains(); }
    void markReady (bool forgetLastTickPlaying) override { engine.markSessionReady (forgetLastTickPlaying); }

    int64_t musicLength() override { return graph.getMusicMixer().getTotalLength(); }
    double tempoRatio() override { return engine.tempoRatio(); }
    double stretchDelaySeconds() override { return engine.stretchDelaySeconds(); }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    void postEvent (const juce::var& event) override { engine.postEvent (event); }
};

// The hooks live on this call's stack, so they serve the installer only until install returns.
bool SongLoads::installSession (SongSession session, const SessionInstaller::Options& options)
{
    SessionHooks hooks { *this };
    return SessionInstaller (hooks).install (std::move (session), options);
}

//==============================================================================
void SongLoads::finalizePeaks (const WaveformPeaks& peaks, int ticket)
{
    // The peaks carry a ticket but no song id. The id is taken from the active song, and it is the
    // right one only because the tickets are compared before anything is sent.
    const auto songId = currentSongIdForStretch;
    client.debugLog ("[TRANSITION] finalizePeaks | ticket=" + juce::String (ticket) + " | currentTicket=" + juce::String (peaksTicket)
                     + " | match=" + (ticket == peaksTicket ? "YES" : "NO") + " | peaks=" + juce::String ((int) peaks.peaks.size())
                     + " | songId=" + songId);
    if (ticket != peaksTicket)
        return;
    client.debugLog ("Async Peak Generation Complete. Peaks: " + juce::String ((int) peaks.peaks.size()) + " songId=" + songId);
    client.sendEvent (makeObject ({ { "action", "WAVEFORM_UPDATE" },
                                    { "songId", songId },
                                    { "peaks", toVar (peaks.peaks) },
                                    { "peaksMin", toVar (peaks.peaksMin) },
                                    { "peaksMax", toVar (peaks.peaksMax) } }));
    // So are the peaks' decodes.
    platform::returnFreeHeapPages();
}

// Uses the song's dedicated peak tracks when there are any, otherwise its full track list. The
// peak count is whatever `numPeaks` holds at this moment, so it has to be set beforehand.
void SongLoads::startSongPeaks (const SongTrackList& peakTracks, const SongTrackList& fallbackTracks, std::vector<DownloadedSource> downloads,
                                int ticket)
{
    peakGenerator->startFromCache (! peakTracks.empty() ? peakTracks : fallbackTracks, std::move (downloads), numPeaks, ticket);
}
} // namespace quorvelle
