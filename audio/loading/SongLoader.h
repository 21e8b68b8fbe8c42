#pragma once

#include "audio/graph/ChainSources.h"
#include "audio/graph/GainStages.h"
#include "audio/loading/LoadClient.h"
#include "audio/loading/LoadedTrack.h"
#include "audio/loading/LoadRequestWorker.h"
#include "audio/loading/SongTrackList.h"
#include "audio/loading/StemDecodePool.h"
#include "audio/loading/WatchedWork.h"
#include "audio/loading/StemReaders.h"
#include "audio/loading/StemDescription.h"
#include "audio/loading/StemSamples.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace quorvelle
{
class StretchCacheFile;

// One stem that loaded: its id with the owned record.
struct TrackLoadEntry
{
    juce::String trackId;
    std::unique_ptr<LoadedTrack> track;
};

// What a song load hands back: the stems that loaded in request order, and the request's track
// lists for the song's peaks.
struct TrackLoadResult
{
    std::vector<TrackLoadEntry> tracks;
    double sampleRate = 44100.0;
    std::vector<DownloadedSource> downloads;
    SongTrackList songTracks, peakTracks;
};

// The rest of a head-only stem, decoded into its 16-bit samples while it plays. The job holds
// the samples it writes; the record is looked up again on the message thread to be marked.
struct ComplementFillJob
{
    LoadedTrack* target = nullptr;
    std::shared_ptr<StemSamples> samples;
    juce::String sourceUrl;
    // The stem, for the error a fill that does not fit in memory answers.
    juce::String trackId, trackName;
    juce::int64 fromSample = 0, toSample = 0;
    bool markComplete = false, padded = false;
    // The source's length as the preload found it by decoding (DownloadedSource::countedLength),
    // and the stream it was found for: the fill takes it instead of counting the same file again;
    // -1 when the preload found none.
    juce::int64 countedLength = -1;
    juce::String countedOf;
};

// A LOAD_SONG tried on the stretch cache: its files looked for on the song loader's watched job
// (never on the message thread: the storage root may be a disk that must wake), decoded on its
// watched jobs (one slot per stem, filled by the run from what its job read), then built into the
// graph on the message thread. Carries what each step needs.
struct StretchCacheStem : StemDescription
{
    juce::String file;
    bool unchanged = false;
};
struct StretchCacheActivation
{
    juce::String songId;
    std::vector<StretchCacheStem> stems;
    // The decoded stems in `stems` order; empty where a file did not open or read.
    std::vector<std::unique_ptr<LoadedTrack>> decoded;
    double matchedRate = 44100.0, ratio = 1.0, pendingBpm = 0.0, stretchBpm = 0.0, leadPadSeconds = 0.0;
    float semitones = 0.0f;
    int numBars = 0;
    bool skipPeaks = false;
    SongTrackList peakTracks;
    // What the look for the files takes: the pending tracks, the storage root and the device's
    // rate (the rates tried are it, 44.1 kHz and 48 kHz). `toFind` false: `stems` are chosen.
    bool toFind = false;
    SongTrackList pendingTracks;
    juce::File root;
    double deviceRate = 44100.0;
};

// What the song loader runs: a song load, the stretch-cache files of a song, or the complement
// fill of head-only stems.
struct TrackLoaderRequest
{
    bool complement = false;
    SongTrackList tracks, peakTracks;
    double sampleRate = 44100.0, leadPadSeconds = 0.0;
    int ticket = 0;
    juce::String songId;
    std::vector<ComplementFillJob> jobs;
    std::shared_ptr<StretchCacheActivation> cacheActivation;
};

// Decodes a song's stems on a pool of workers ("TrackLoader"), or a song's stretch-cache files,
// or completes head-only stems, and hands each result to its owner's hook on the message thread.
// Threads: requests come from the message thread and return at once; the thread outlives its runs
// and takes the latest request once the run in progress has seen that it is replaced (per stem,
// per decode chunk, per fetched piece). A replaced or cancelled run posts nothing. The thread is
// never killed: stopping waits until the run has ended. The hooks `loadingSongId` and
// `leadPadSeconds` are asked on the message thread when a request is made; the three result
// hooks run on the message thread through the client's post.
// Owns: the waiting request, the worker-count seam and, during a run, the decoded stems.
class SongLoader : public LoadRequestWorker<TrackLoaderRequest>
{
public:
    struct Hooks
    {
        std::function<juce::String()> loadingSongId;
        std::function<double()> leadPadSeconds;
        // A song load that ended with its stems (none may have loaded).
        std::function<void (std::shared_ptr<TrackLoadResult>, int ticket)> onSongLoaded;
        // A stretch-cache load whose files were looked for: `hit` when every stem is there (the
        // decode goes on), else the normal load is to follow (the run has ended).
        std::function<void (bool hit, int ticket)> onCacheLookedUp;
        // A stretch-cache load whose files are decoded.
        std::function<void (std::shared_ptr<StretchCacheActivation>, int ticket)> onCacheLoaded;
        // Head-only stems that are whole now (the samples of the jobs that asked to be marked).
        std::function<void (const std::vector<std::shared_ptr<StemSamples>>&)> onStemsCompleted;
    };

    SongLoader (LoadClient client, Hooks hooks);
    ~SongLoader() override;

    void startLoad (const SongTrackList& tracks, double deviceRate, int ticket, const SongTrackList& peakTracks);
    void startComplementFill (std::vector<ComplementFillJob> jobs);
    // Looks for the stretch-cache files of `activation` when it asks (`toFind`; `onCacheLookedUp`
    // says what was found), decodes them and hands them to `onCacheLoaded` under `ticket`.
    void startCacheLoad (std::shared_ptr<StretchCacheActivation> activation, int ticket);

    // min(max(items, 1), cpus, 8); `cpus` 0: the machine's logical CPUs (or the test's).
    int workerCount (int items) const;
    void setCpuCountForTesting (int cpus) { cpuCountForTesting = cpus; }
    // For tests: how long a fill's read may go without a sign of life.
    void setFillStallLimitForTesting (double ms) { fillWork.setStallLimitForTesting (ms); }
    // For tests: how long a read of a stretch-cache file may go without a sign of life.
    void setCacheStallLimitForTesting (double ms) { cacheWork.setStallLimitForTesting (ms); }

private:
    using Request = TrackLoaderRequest;
    struct SongLoad;
    struct CacheLoad;
    void runRequest (Request& request, juce::uint64 generation) override;

    // The song load (SongLoader.cpp).
    void runSongLoad (const Request& request, juce::uint64 generation);
    StemDecodePool::Outcome loadStem (SongLoad& load, int index, const StopCheck& stop);
    static TrackLoadEntry makeLoadEntry (std::unique_ptr<LoadedTrack> track, const SongTrack& stem, bool asInt16);
    void logSongLoad (const SongLoad& load, int workers);
    void reportStemFailure (SongLoad& load, const juce::String& id, const juce::String& name, const juce::String& url,
                            const juce::String& diag);
    void reportProgress (SongLoad& load, int done, int total);
    void postEvent (juce::var payload);
    void postTrackLoadError (const juce::String& songId, const juce::String& id, const juce::String& name, const juce::String& url,
                             const juce::String& diag);

    // The complement fill (SongLoader.cpp).
    void runComplementFill (Request& request, juce::uint64 generation);
    // One job of a fill, on a watched thread of its own; true when its rest is filled.
    bool complementFillWorker (const Request& request, int index, const StopCheck& stop);
    void reportFillFailure (const Request& request, const ComplementFillJob& job, const juce::String& diag);

    // The stretch-cache load (SongLoaderCache.cpp): whole stems first, then the pieces of the long
    // 16-bit files, each stem and each piece a job of `cacheWork`. `failed` is the run's: true for
    // each stem whose job did not end by itself (a stalled read, no thread) or a piece of which failed.
    // A stretched stem whose cached file is refused (not the whole stem its original stretches to),
    // fails to read or stalls is stretched again from its original; one that cannot be had either
    // way is named in TRACK_LOAD_ERROR with both reasons. `failedWhy` says why each failed.
    void runCacheLoad (Request& request, juce::uint64 generation);
    // The look for the song's files, on a watched job: the medium rule of every read (a waking
    // storage root waited for, the front end told, one that never answers given up on). True when
    // every stem is there and one at least is stretched; `activation.stems` are then chosen.
    bool lookUpCacheFiles (StretchCacheActivation& activation, juce::uint64 generation);
    void decodeCacheStems (const std::shared_ptr<CacheLoad>& load, std::vector<std::atomic<bool>>& failed,
                           std::vector<juce::String>& failedWhy, juce::uint64 generation);
    // One stem's job; false when it was told to end meanwhile. Touches nothing of the loader's.
    static bool decodeCacheStem (CacheLoad& load, int index, const StopCheck& stop);
    // Tells the front end (LOAD_PROGRESS "waitingForMedium") when a batch of `count` items of the
    // cache load begins or stops waiting for its medium.
    std::function<void (bool waiting, int itemsEnded)> cacheMediumWait (const juce::String& songId, int numStems, int count, juce::uint64 generation);
    void writeRecordsOfOlderFiles (const CacheLoad& load, const std::vector<std::shared_ptr<const StretchCacheFile>>& provenFiles,
                                   const StretchCacheActivation& activation, const StopCheck& stop) const;
    void readCachePieces (const std::shared_ptr<CacheLoad>& load, std::vector<std::atomic<bool>>& failed,
                          std::vector<juce::String>& failedWhy, juce::uint64 generation);
    void dropFailedCacheStems (StretchCacheActivation& activation, const std::vector<std::atomic<bool>>& failed,
                               const std::vector<juce::String>& failedWhy, std::vector<juce::String>& unusable);
    // How many stems were stretched again, and why each of the others could not be (per stem).
    struct Restretched
    {
        int count = 0;
        std::vector<juce::String> failures;
    };
    // Stretches every stretched stem still without samples from its original, each a job of
    // `cacheWork`, into `activation`; writes the cached file again where it was refused for what it held.
    Restretched stretchFromOriginals (const std::shared_ptr<CacheLoad>& load, StretchCacheActivation& activation,
                                      const std::vector<juce::String>& unusable, const std::vector<char>& damaged, juce::uint64 generation);
    // One stem's stretch job; false with `why` when it could not. Touches nothing of the loader's.
    static bool stretchFromOriginal (CacheLoad& load, size_t index, const StopCheck& stop, juce::String& why);

    void refuseRequest (Request& request, const juce::String& why) override;

    const LoadClient client;
    const Hooks hooks;
    int cpuCountForTesting = 0;
    // The fill's jobs: a read that stalls fails its stem by name, and the end never waits on it.
    WatchedWork fillWork { "fill a stem" };
    // The stretch-cache load's reads: one that stalls leaves its stem out, and the end never waits on it.
    WatchedWork cacheWork { "read a cached stem" };
};
} // namespace quorvelle
