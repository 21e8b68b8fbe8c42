#pragma once

#include "audio/engine/EngineGraph.h"
#include "audio/engine/EngineRequests.h"
#include "audio/engine/Routing.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/loading/LoadClient.h"
#include "audio/loading/LoadedTrack.h"
#include "audio/loading/PeakGenerator.h"
#include "audio/loading/SongLoader.h"
#include "audio/loading/WaveformPeaks.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvelle
{
// What a song load asks of the rest of the engine: the song state the engine keeps, the stems'
// map, and the parts that own tempo, key, live stretch, the transport and the gains.
// Threads: message thread, except `leadPadSeconds` (also asked on the peak generator's thread at
// each run) and `debugLog` (any thread).
struct SongLoadsClient
{
    virtual ~SongLoadsClient() = default;

    virtual void debugLog (const juce::String& line) = 0;
    virtual void sendEvent (const juce::var& event) = 0;
    virtual void postEvent (const juce::var& event) = 0;
    // A running export is cancelled and waited for; work that lands during one waits for it.
    virtual void cancelExportAndWait() = 0;
    virtual void runAfterExport (std::function<void()> work) = 0;
    virtual juce::File storageRoot() = 0;

    // The song being loaded, the lead silence before every stem, the active song.
    virtual juce::String loadingSongId() = 0;
    virtual void setLoadingSongId (const juce::String& songId) = 0;
    virtual double leadPadSeconds() = 0;
    virtual void setLeadPadSeconds (double seconds) = 0;
    virtual void setActiveSongId (const juce::String& songId) = 0;
    // The active song's stems by track id.
    virtual std::map<juce::String, std::unique_ptr<LoadedTrack>>& tracks() = 0;
    virtual void setSessionSampleRate (double rate) = 0;
    virtual void markSessionReady (bool forgetLastTickPlaying) = 0;
    // Ends the active session; forgets the pad files that failed (a new song may bring them back).
    virtual void reset() = 0;
    virtual void clearFailedPadFiles() = 0;

    // The rate the engine runs the device at, and the open device's own rate (none without one).
    virtual double deviceSampleRate() = 0;
    virtual std::optional<double> openDeviceRate() = 0;
    virtual std::pair<int, int> timeSignature() = 0;
    virtual void setTimeSignature (int numerator, int denominator) = 0;

    // A described stem's bus, recorded in it (Routing::routeStem); its playback chain over `source`.
    virtual TrackBus routeStem (LoadedTrack& track) = 0;
    virtual void rebuildTrackChain (LoadedTrack& track, std::unique_ptr<juce::PositionableAudioSource> source, float gainRampSeconds) = 0;

    // Tempo, key and live stretch.
    virtual double originalBpm() = 0;
    virtual void setTempoFields (double originalBpm, double currentBpm) = 0;
    virtual void setBpm (double bpm) = 0;
    virtual void setPitch (float semitones) = 0;
    virtual void setSemitones (float semitones) = 0;
    virtual void setStretchedBuffers (bool stretched) = 0;
    virtual double tempoRatio() = 0;
    virtual double stretchDelaySeconds() = 0;
    virtual void applyLiveStretchRule() = 0;
    virtual void rearmAfterStftFlip() = 0;
    virtual bool isLiveStretchWanted() = 0;
    virtual void setStretchBypass (bool bypass) = 0;

    // Transport, click and gains.
    virtual void setSongChainPosition (double transportSeconds) = 0;
    virtual void syncMetronomePosition (double songTime) = 0;
    virtual void installPreloadedTiming (const SongTiming& timing, bool defer, double startPosition) = 0;
    virtual void openMusicGain() = 0;
    virtual void updateGains() = 0;
};

// The engine's side of a song load: LOAD_SONG's session set-up and the song loader's result built
// into the graph, LOAD_SONG answered from the stretch cache, the install of every session through
// `SessionInstaller`, and the waveform peaks of the song that became active. A result, a cached
// load or peaks whose ticket is no longer the current one are dropped.
//
// Threads: message thread, except `createReader` (any thread). The song loader and the peak
// generator run their own threads and hand their results back through the load client's post.
// Owns: the load and peak tickets (`loadTicket`, `peaksTicket`), the pending tempo and tracks
// (`loadedBpm`, `songTracks`), the active song's request values (`songSections`, `songBeatMap`,
// `numPeaks`), `skipPeaks`, `loadStartMs`, the id stretch jobs name
// (`currentSongIdForStretch`), the song loader (`trackLoader`), the peak generator (`peakGenerator`) and the
// readers every stem opens through (`formats`).
class SongLoads final
{
public:
    // `loadClient`'s formats may be `formats` below (the engine's are): they are only used once
    // this is built.
    SongLoads (SongLoadsClient& client, EngineGraph& graph, LoadClient loadClient);
    ~SongLoads();

    // The engine's copy of the reader policy: fetched bytes are copied into the reader. Any thread;
    // the caller owns the reader.
    std::unique_ptr<juce::AudioFormatReader> createReader (const juce::String& url, std::function<bool()> shouldStop = {},
                                                           StemOpenOptions* options = nullptr);

    // The tempo and tracks the next stretch-cache check reads.
    void setPendingLoad (double bpm, const SongTrackList& tracks);
    // Ends the active session, sets up the song's click and cues and starts the loader on the
    // request's song.
    void loadSession (const LoadSongRequest& request);
    // True when the request may be served from the stretch cache (a valid stretch of a pending
    // song): the old session ends and the loader looks for the files off this thread; the decode
    // goes on when every pending track is cached at the request's stretch tempo and key (at the
    // device rate, 44.1 kHz or 48 kHz), else the normal load follows (stretchCacheLookedUp).
    // False leaves the active session as it is: the caller's normal load follows.
    bool activateFromStretchCache (const LoadSongRequest& request);

    // The loader's completions, on the message thread.
    // The look for the cached files ended: the song's timing at the cached tempo goes in (a hit),
    // or the normal load of the request starts (a miss, the old song ended already).
    void stretchCacheLookedUp (bool hit, int ticket);
    void finalizeTrackLoad (std::shared_ptr<TrackLoadResult> result, int ticket);
    void finishStretchCacheActivation (std::shared_ptr<StretchCacheActivation> activation, int ticket);
    // The peaks of a generation: WAVEFORM_UPDATE when `ticket` is current.
    void finalizePeaks (const WaveformPeaks& peaks, int ticket);

    // Makes `session` the active song (SessionInstaller.h); true when its timing was deferred.
    bool installSession (SongSession session, const SessionInstaller::Options& options);

    // Ends the loader's and the peak generator's threads (the engine's destructor).
    void stopWorkers();

    // A new load ticket (any answer of an older load is dropped); the peaks' ticket in force.
    int nextLoadTicket() noexcept { return ++loadTicket; }
    int getLoadTicket() const noexcept { return loadTicket; }
    int getPeaksTicket() const noexcept { return peaksTicket; }
    // The song the stretch jobs and the preserved session name.
    const juce::String& getCurrentSongIdForStretch() const noexcept { return currentSongIdForStretch; }
    SongLoader* getLoader() const noexcept { return trackLoader.get(); }
    // The readers every stem, pad, cue and import opens through (the engine registers them).
    juce::AudioFormatManager& getFormats() noexcept { return formats; }

    double loadedBpm = 120.0;
    double loadStartMs = 0.0;
    int numPeaks = 800;
    bool skipPeaks = false;
    // The active song's request values, kept for a preserved session.
    SongTrackList songTracks;
    std::vector<CueSection> songSections;
    SongBeatMap songBeatMap;

    std::unique_ptr<PeakGenerator> peakGenerator;

private:
    int loadTicket = 0, peaksTicket = 0;
    juce::String currentSongIdForStretch;
    std::unique_ptr<SongLoader> trackLoader;
    juce::AudioFormatManager formats;

    struct SessionHooks;

    SongLoadsClient& client;
    EngineGraph& graph;
    const LoadClient loadClient;

    std::unique_ptr<SongLoader> makeSongLoader();

    // LOAD_SONG's click and cue set-up: time signature, beat map, sections and tempo.
    void installLoadTiming (const std::vector<CueSection>& sections, const SongBeatMap& beatmap, const juce::var& timeSignature, double bpm);
    // A session of the loader's stems, with the load road's own steps.
    SongSession loadedSession (const std::shared_ptr<TrackLoadResult>& result, int ticket);
    // The song's playback chain at `songRate` (mixers prepared, a new song resampler, transport at 0).
    void installSongChain (double songRate);
    // The cue source from the song's start: its sections, tempo against the recorded one, and metre.
    void startCueSong (const std::vector<CueSection>& sections, double bpm, double originalBpm);
    // The load road's lines once the chain is in place: a device rate that moved, and the summary.
    void logLoadedChain (double songRate);
    // Starts the peaks of the song just made active, unless the front end has them.
    void startSongPeaks (const SongTrackList& peakTracks, const SongTrackList& fallbackTracks, std::vector<DownloadedSource> downloads, int ticket);

    // LOAD_SONG's session set-up, the old session ended first unless the stretch cache's try ended it.
    void startSession (const LoadSongRequest& request, bool endOldSong);
    // The stretch cache's steps: the request checked (none: skip; the lead silence is taken once the
    // tempo is known), the song's timing at the cached tempo, the decoded stems as a session, and
    // its peaks. The request whose cached files are being looked for, until the look ends.
    std::optional<LoadSongRequest> cacheLookup;
    double cacheLookupBpm = 0.0; // its pending tempo
    std::optional<double> checkStretchCacheRequest (const juce::String& songId, double stretchBpm, float semitones, double pendingBpm,
                                                    double leadPadSeconds);
    void installStretchCacheTiming (const std::vector<CueSection>& sections, const SongBeatMap& beatmap, const juce::var& timeSignature,
                                    double pendingBpm, double stretchBpm);
    SongSession cachedSession (const std::shared_ptr<StretchCacheActivation>& activation, int ticket);
    void startStretchCachePeaks (const StretchCacheActivation& activation, int ticket);

    JUCE_DECLARE_NON_COPYABLE (SongLoads)
};
} // namespace quorvelle
