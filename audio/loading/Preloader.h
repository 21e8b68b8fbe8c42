#pragma once

#include "audio/graph/SongTiming.h"
#include "audio/loading/LoadClient.h"
#include "audio/loading/LoadRequestWorker.h"
#include "audio/loading/PreloadSongRequest.h"
#include "audio/loading/SongBeatMap.h"
#include "audio/loading/StemDecodePool.h"
#include "audio/loading/StemDescription.h"
#include "audio/loading/StemReaders.h"
#include "audio/loading/StemSamples.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>
#include <vector>

namespace quorvelle
{
struct PreloadAdmissionDecision;

// One stem of a preloaded session: its track entry's description with its samples. The samples are
// held through the shared sample record (`samples->buffer` float, `samples->int16Channels` 16-bit,
// `samples->loadMap` the decoded chunks of a head-only stem), so chains that play them and the
// session let go in any order.
struct PreloadedTrack : StemDescription
{
    std::shared_ptr<StemSamples> samples { std::make_shared<StemSamples>() };
    float overlayVolumeDb = -999.0f; // -999: not given
    bool isHeadOnly = false;
    juce::int64 headEndSample = 0, totalSamples = 0;
    // Where the rest of a head-only stem is read from at activation.
    juce::String complementSource;
    bool complementFromCache = false, servedFromCache = false;
    // The length of the stem's file as its open found it by decoding (its header left it out, or
    // claimed far more than its bytes hold), for the later opens of the same file (the fill, the
    // peaks); -1 when the open found none.
    juce::int64 countedLength = -1;
    juce::String countedOf;
    // The stem's original at the session's rate, its lead pad included: what a stretch cache file
    // of it must hold (the cached file is used only when it holds all of it, stretched).
    int originalChannels = 0;
    juce::int64 originalLength = 0;

    bool holdsAudio() const;
    // A stem decoded up to `headEnd` of its `total` samples; the rest is read at activation from
    // `source`, a stretch cache file when `fromCache`, else the stem's own file (lead pad added).
    void markHeadOnly (juce::int64 headEnd, juce::int64 total, const juce::String& source, bool fromCache);
};

// The next song held in memory, made only with std::make_shared. Filled by its producer, then
// read and changed only on the message thread.
struct PreloadedSession
{
    std::vector<PreloadedTrack> tracks;
    double sampleRate = 44100.0;
    juce::String songId;
    double audioLeadPadSec = 0.0;
    std::vector<DownloadedSource> downloads;
    // The request's track lists, kept for the activation's peaks and a later preserve.
    SongTrackList songTracks, peakTracks;
    std::vector<CueSection> sections;
    SongBeatMap beatmap;
    double bpm = 120.0;
    int numBars = 800;
    juce::var timeSignatureVar;
    double stretchBpm = 0.0, stretchSemitones = 0.0;
    bool wasPreStretched = false, cacheOnly = false;
    // The count overlay's music over [premixStartSec, premixEndSec) of this song, stereo.
    std::unique_ptr<juce::AudioBuffer<float>> premix;
    double premixStartSec = -1.0, premixEndSec = -1.0;
};

// What a PRELOAD_SONG asks of the preloader once admitted: the request as it arrived (its tempo
// made valid), with the device's rate and the number of stretch workers the admission allows.
struct PreloadRequest : PreloadSongRequest
{
    double deviceSampleRate = 44100.0;
    int stretchWorkers = 4;

    bool isStretched() const;
    // stretchBpm / bpm when the tempo changes (stretchBpm above 0 and more than 0.001 away), else 1.
    double stretchRatio() const;
};

// Decodes the next song's stems on a pool of workers ("Preloader", low priority) into a preloaded
// session, pre-stretched when the request asks for another tempo or key, and hands it to
// `onSession` on the message thread.
// Threads: requests come from the message thread and return at once; a new request or a cancel
// ends the run in progress, which then posts nothing more (its posted events and result are
// dropped when they arrive). The thread outlives its runs and is never killed: the owner's
// destructor waits for the run to end. `storageRoot` and `musicPremix` are called on this thread.
// Owns: the waiting request and, during a run, the session being built.
class Preloader : public LoadRequestWorker<PreloadRequest>
{
public:
    struct Hooks
    {
        // Message thread: the session of a run that is still wanted.
        std::function<void (std::shared_ptr<PreloadedSession>)> onSession;
        // The storage root, which holds the stretch cache and "_debug" (none when empty).
        std::function<juce::File()> storageRoot;
        // A stereo mix of the session's music over [startSec, endSec), or null.
        std::function<std::unique_ptr<juce::AudioBuffer<float>> (const PreloadedSession&, double startSec, double endSec)> musicPremix;
    };

    Preloader (LoadClient client, Hooks hooks);
    ~Preloader() override;

    // Replaces the pending request (workers limited to 1..4) and starts it once the run in
    // progress has ended.
    void startPreload (PreloadRequest request);

    // What the admission made of a request.
    enum class Admission
    {
        skipped,            // answered PRELOAD_SKIPPED and dropped
        started,            // started as asked
        degradedToHeadOnly, // started as a head of the fallback length
    };
    // Message thread. Admits `request` against `availableBytes` of free memory (below 0: unknown)
    // and the song's `durationSec`, then starts it with the worker count the admission allows.
    Admission admitAndStart (PreloadRequest request, double durationSec, juce::int64 availableBytes);

    // Seam: the hardware-thread count the pre-stretch sizes its pool by (0: the machine's).
    int stretchHardwareThreads = 0;

    // For tests: how the stem workers' threads are made (see StemDecodePool).
    void setPoolThreadStartForTesting (platform::ThreadStart start) { poolThreadStartForTesting = std::move (start); }

private:
    struct Run;
    void sendSkipped (const PreloadRequest& request, const PreloadAdmissionDecision& decision);
    // The decoded window [start, end) of a head-only stem of `length` samples at `rate` (44100
    // when unknown), in a timeline `ratio` times faster than the recording (1: the stem itself).
    struct HeadWindow
    {
        juce::int64 start = 0, end = 0;
    };
    static HeadWindow headWindow (const PreloadRequest& request, double rate, double ratio, juce::int64 length);
    void runRequest (PreloadRequest& request, juce::uint64 runGeneration) override { runPreload (request, runGeneration); }
    void refuseRequest (PreloadRequest& request, const juce::String& why) override;
    void runPreload (const PreloadRequest& request, juce::uint64 runGeneration);
    std::shared_ptr<PreloadedSession> makeSession (const PreloadRequest& request);
    // Decodes the request's stems on the pool; returns the number of workers it used.
    int decodeStems (Run& run);
    void collectStems (Run& run, PreloadedSession& session, int workers, double startMs);
    StemDecodePool::Outcome preloadStem (Run& run, int index, const StopCheck& stop);
    bool decodePreloadSamples (const PreloadRequest& request, juce::AudioFormatReader& reader, PreloadedTrack& track, double sessionRate,
                               bool& asInt16, juce::String& refused, const StopCheck& stop);
    void postTrackError (Run& run, int index, const juce::String& diag);
    void buildPremix (PreloadedSession& session, const PreloadRequest& request);
    void dumpPremix (const PreloadedSession& session, const juce::AudioBuffer<float>& premix);
    // Hands `session` to `onSession` on the message thread while this run is still wanted.
    void postSession (juce::uint64 runGeneration, std::shared_ptr<PreloadedSession> session);
    // Posts `payload` to the message thread; sent there only while this run is still wanted.
    void postRunEvent (juce::uint64 runGeneration, juce::var payload);

    // The pre-stretch of a stretched request (PreloaderStretch.cpp): the session's stems rendered
    // to its tempo and key, or read from the stretch cache. False when the run was told to end
    // meanwhile or failed.
    struct StretchPhase;
    bool preStretch (PreloadedSession& session, const PreloadRequest& request, juce::uint64 runGeneration);
    void weighStretchTracks (StretchPhase& phase);
    void runStretchWorkers (StretchPhase& phase, int workers);
    void preStretchWorker (StretchPhase& phase);
    // One stem of the pre-stretch: left as it is, read from the cache, or rendered and cached.
    // False when the run was told to end during its render.
    bool stretchTrack (StretchPhase& phase, size_t index);
    // The stem's stretched samples from `cacheFile` (its head window alone when served from the
    // cache); false when the file is missing or does not read.
    bool readStretchCache (StretchPhase& phase, PreloadedTrack& track, const juce::File& cacheFile, double trackStart);
    bool readStretchCacheInt16 (StretchPhase& phase, PreloadedTrack& track, juce::AudioFormatReader& reader, const juce::File& cacheFile);
    // False when the run was told to end during the render.
    bool renderStretch (StretchPhase& phase, size_t index, float semitones, const juce::File& cacheFile, double trackStart);
    void advanceStretchProgress (StretchPhase& phase, size_t track, double fraction);
    void reportStretchProgress (StretchPhase& phase);
    // A cache-only request whose stretch cache is complete at one candidate rate: finalized at
    // once without decoding. False when no rate is complete.
    bool finishFromCompleteCache (const std::shared_ptr<PreloadedSession>& session, const PreloadRequest& request, juce::uint64 runGeneration);
    // The stretch cache file of a stem of the request at `rate` (its key offset 0 when it does
    // not follow the key).
    juce::File stretchCacheFileOf (const PreloadRequest& request, const StemDescription& stem, double rate);

    const LoadClient client;
    const Hooks hooks;
    platform::ThreadStart poolThreadStartForTesting;
};
} // namespace quorvelle
