// The pre-stretch of a preload: the stems of a song that is to play at another tempo or key are
// rendered offline (or read from the stretch cache) on the preloader thread and a few workers, so
// that the song starts from buffers that already carry the change. Also the preloader's two other
// uses of the cache: a cache-only request whose cache is complete, and the served-from-cache test.
#include "audio/loading/Preloader.h"

#include "audio/loading/OfflineStretch.h"
#include "audio/loading/StretchCache.h"
#include "audio/loading/StemDescription.h"
#include "platform/EventSink.h"
#include "platform/ThreadLaunch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace quorvelle
{
namespace
{
// Turns a session's decoded stems into stretched ones in place, and answers a cache-only request
// from file presence alone when it can. preStretch builds one shared StretchPhase, weighs the
// stems, then lets the workers take track indices from an atomic counter until none are left. Each
// stem goes through the same ladder: left as it is when nothing changes, read from the cache,
// rendered from its decoded original, or named as lost. New samples are built aside and replace
// the stem's own only once whole, so a failed cache read can still fall back to a render. The
// session's stretch fields are set after the workers are done, and a stopped run leaves them
// unset.
juce::String first8 (const juce::String& id) { return id.substring (0, 8); }

double millisecondsNow() { return juce::Time::getMillisecondCounterHiRes(); }
} // namespace

// Above 1 is faster and gives fewer samples: bpm 120 with stretchBpm 150 gives 1.25, with 90 gives
// 0.75. A stretchBpm of zero or less, or one within 0.001 of bpm, gives exactly 1.0, which the
// no-op test in stretchTrack relies on.
double PreloadRequest::stretchRatio() const
{
    return stretchBpm > 0.0 && std::abs (stretchBpm - bpm) > 0.001 ? stretchBpm / bpm : 1.0;
}

// The path depends on the stem's own key shift, not just the requested semitones, and on the
// sample rate, so a change in either looks for another file. Without a storage root the result is
// an empty File, which callers compare against before they read or write.
juce::File Preloader::stretchCacheFileOf (const PreloadRequest& request, const StemDescription& stem, double rate)
{
    if (hooks.storageRoot == nullptr)
        return {};
    return stretchCachePath (hooks.storageRoot(), request.songId, stem.trackId, request.stretchRatio(),
                             stem.keyShift ((float) request.stretchSemitones), rate);
}

bool Preloader::finishFromCompleteCache (const std::shared_ptr<PreloadedSession>& session, const PreloadRequest& request,
                                         juce::uint64 runGeneration)
{
    const auto& tracks = request.tracks;
    // The test for no tracks matters: std::all_of is true on an empty list, so an empty request
    // would otherwise count as complete.
    if (! request.cacheOnly || ! request.isStretched() || tracks.empty() || runShouldStop (runGeneration))
        return false;

    const double deviceRate = request.deviceSampleRate > 0.0 ? request.deviceSampleRate : 44100.0;
    // The rate the files were written at is not known here, so the device's rate is tried first,
    // then the two others. One rate must have a file for every stem; a mix of rates does not
    // count. With a device rate of 0 the first try is already 44100.
    for (const double rate : { deviceRate, 44100.0, 48000.0 })
    {
        const bool complete = std::all_of (tracks.begin(), tracks.end(), [&] (const SongTrack& track)
        {
            // Only presence is tested; no file is opened and no audio is put in the session here.
            return isStretchCacheFilePresent (stretchCacheFileOf (request, StemDescription::fromTrack (track), rate));
        });
        if (! complete)
            continue;

        // The fields are filled in before postSession hands the session on. Both ratio inputs are
        // kept as requested, not as the derived ratio.
        session->stretchBpm = request.stretchBpm;
        session->stretchSemitones = request.stretchSemitones;
        session->wasPreStretched = true;
        session->cacheOnly = true;
        client.debugLog ("[OFFLINE-STRETCH] preload SKIP (cache complete) song=" + first8 (request.songId) + " tracks=" + juce::String (tracks.size()));
        postSession (runGeneration, session);
        return true;
    }
    return false;
}

//==============================================================================
// What the workers of one pre-stretch share. Each worker writes only the tracks it took.
struct Preloader::StretchPhase
{
    // Holds the session and request by reference, so both must outlive the phase, and the phase
    // must outlive its workers. It lives on preStretch's stack.
    StretchPhase (PreloadedSession& s, const PreloadRequest& r, juce::uint64 g) : session (s), request (r), generation (g) {}

    PreloadedSession& session;
    const PreloadRequest& request;
    const juce::uint64 generation;
    double ratio = 1.0;
    float semitones = 0.0f;
    // `next` hands out track indices and may run past the track count; `finished` counts stems
    // that are through, whatever their outcome; the other three only feed the closing log line.
    std::atomic<int> next { 0 }, finished { 0 }, noop { 0 }, hits { 0 }, rendered { 0 };
    // Both are indexed like session.tracks and get their full size before the workers start.
    // `counted` is how much of a stem's weight is already in doneWeight, and only the worker
    // holding that stem writes it, so it needs no lock.
    std::vector<juce::int64> weights, counted;
    juce::int64 totalWeight = 0;
    std::atomic<juce::int64> doneWeight { 0 };
    // Shared without a lock: a lost update only changes the pacing of the reports.
    std::atomic<double> lastReportMs { 0.0 };
    // Raised by a worker that caught an exception; the first one's text is kept.
    std::atomic<bool> failed { false };
    // Guards the text below while workers run. preStretch reads the text without it, once
    // runStretchWorkers has returned.
    std::mutex failureLock;
    juce::String failure;
};

bool Preloader::preStretch (PreloadedSession& session, const PreloadRequest& request, juce::uint64 runGeneration)
{
    StretchPhase phase (session, request, runGeneration);
    phase.ratio = request.stretchRatio();
    phase.semitones = (float) request.stretchSemitones;
    const auto n = session.tracks.size();

    juce::Logger::writeToLog ("Preloader: Applying pre-stretch bpmRatio=" + juce::String (phase.ratio) + " semitones="
                              + juce::String (request.stretchSemitones));
    client.debugLog ("[PRELOAD-PERF] stretch phase START | song=" + first8 (request.songId) + " tracks=" + juce::String ((int) n) + " r="
                     + juce::String (phase.ratio, 4) + " st=" + juce::String (request.stretchSemitones, 2));
    const auto started = millisecondsNow();
    weighStretchTracks (phase);
    // Starting the clock here holds the first throttled report back until 150 ms into the phase.
    phase.lastReportMs = started;

    // hardware_concurrency may answer 0 when the count is unknown; the clamp below then still
    // gives one worker.
    const int hardware = stretchHardwareThreads > 0 ? stretchHardwareThreads : (int) std::thread::hardware_concurrency();
    // Two hardware threads are left for the rest of the program, and the request is itself held to
    // 1 to 4, which keeps the upper bound from falling below the lower. With 8 threads and 3
    // requested: clamp (6, 1, 3) = 3. With 4 threads and 4 requested: 2. With 2 threads: 1.
    const int workers = std::clamp (hardware - 2, 1, std::clamp (request.stretchWorkers, 1, 4));
    runStretchWorkers (phase, workers);
    // Asked before the failure flag, so a run that was stopped ends quietly instead of announcing
    // PRELOAD_FAILED.
    if (runShouldStop (runGeneration))
        return false;
    if (phase.failed.load())
    {
        juce::Logger::writeToLog ("Preloader: pre-stretch failed for " + request.songId + ": " + phase.failure);
        postRunEvent (runGeneration, makeObject ({ { "action", "PRELOAD_FAILED" }, { "songId", request.songId }, { "reason", "read-failed" } }));
        return false;
    }

    client.debugLog ("[PRELOAD-PERF] stretch phase DONE | song=" + first8 (request.songId) + " tracks=" + juce::String ((int) n) + " (hits="
                     + juce::String (phase.hits.load()) + " noop=" + juce::String (phase.noop.load()) + " procesados="
                     + juce::String (phase.rendered.load()) + ") wall=" + juce::String ((millisecondsNow() - started) / 1000.0, 1)
                     + "s | workers=" + juce::String (workers));

    // Set only when no worker threw and the run was not stopped, since these fields tell the
    // session's reader which tempo and key its buffers carry.
    session.stretchBpm = request.stretchBpm;
    session.stretchSemitones = request.stretchSemitones;
    session.wasPreStretched = true;
    session.cacheOnly = request.cacheOnly;
    juce::Logger::writeToLog ("Preloader: Pre-stretch complete for " + request.songId + (request.cacheOnly ? " (cacheOnly)" : ""));
    return true;
}

// Each stem weighs its length in samples (at least 1), so the progress follows the work.
void Preloader::weighStretchTracks (StretchPhase& phase)
{
    for (const auto& track : phase.session.tracks)
    {
        // The minimum of 1 lets an empty stem still move the progress and keeps the total above
        // zero whenever there is a track.
        phase.weights.push_back (std::max<juce::int64> (track.samples->numSamples(), 1));
        phase.totalWeight += phase.weights.back();
    }
    phase.counted.assign (phase.session.tracks.size(), 0);
}

// Runs the workers, this thread being one of them. Whatever a worker throws (a failed allocation
// included) fails the preload; it never leaves the worker's thread.
void Preloader::runStretchWorkers (StretchPhase& phase, int workers)
{
    const auto guarded = [this, &phase]
    {
        try
        {
            preStretchWorker (phase);
        }
        catch (const std::exception& e)
        {
            const std::scoped_lock lock (phase.failureLock);
            // exchange returns the earlier value, so only the first exception stores its text. The
            // other workers do not look at this flag; they carry on until the tracks run out or
            // the run stops.
            if (! phase.failed.exchange (true))
                phase.failure = e.what();
        }
        catch (...)
        {
            const std::scoped_lock lock (phase.failureLock);
            if (! phase.failed.exchange (true))
                phase.failure = "unknown exception";
        }
    };
    platform::runOnThreads (workers, guarded);
}

void Preloader::preStretchWorker (StretchPhase& phase)
{
    // The floating-point mode belongs to the thread, so each worker sets its own. Denormal values
    // in fading tails would otherwise slow the stretch a great deal.
    const juce::ScopedNoDenormals noDenormals;
    for (;;)
    {
        if (runShouldStop (phase.generation))
            return;
        // The atomic increment gives each index to one worker only, which is what lets
        // stretchTrack change its track without a lock.
        const auto i = (size_t) phase.next.fetch_add (1);
        if (i >= phase.session.tracks.size())
            return;
        if (! stretchTrack (phase, i))
            return; // the run ends without a result: the work of this stem is dropped

        // Adds whatever part of the weight is not yet counted: the whole of it for a no-op or a
        // cache hit, the remainder for a rendered stem.
        advanceStretchProgress (phase, i, 1.0);
        // Counted before the report below, so its "done" includes this stem. That report is sent
        // without regard to the 150 ms spacing, and restarts it.
        ++phase.finished;
        phase.lastReportMs = millisecondsNow();
        reportStretchProgress (phase);
    }
}

// False means only that the run was stopped during a render. A stem that ends without audio still
// answers true, so the worker goes on to the next one.
bool Preloader::stretchTrack (StretchPhase& phase, size_t i)
{
    auto& track = phase.session.tracks[i];
    const float st = track.keyShift (phase.semitones);
    const auto trackStart = millisecondsNow();
    // Decided per stem: at ratio 1 a stem whose own shift comes to 0 keeps its original while the
    // others are shifted. A shift below a thousandth of a semitone counts as none.
    if (std::abs (phase.ratio - 1.0) < 1e-9 && std::abs (st) < 0.001f)
    {
        ++phase.noop;
        client.debugLog ("[PRELOAD-PERF] trk=" + first8 (track.trackId)
                         + juce::String::fromUTF8 (" NO-OP (r=1, st=0) \xe2\x86\x92 buffer original sin procesar"));
        return true;
    }
    const auto cacheFile = stretchCacheFileOf (phase.request, track, phase.session.sampleRate);
    // A file that is present may still be refused by readStretchCache; control then falls to the
    // render below.
    if (cacheFile != juce::File() && isStretchCacheFilePresent (cacheFile) && readStretchCache (phase, track, cacheFile, trackStart))
    {
        ++phase.hits;
        return true;
    }
    // renderStretch dereferences this buffer, so the test is its precondition. Here it also
    // separates stems whose original was decoded from those that have nothing to render from.
    if (track.samples->buffer != nullptr)
        return renderStretch (phase, i, st, cacheFile, trackStart);
    // A stem served from the cache whose file has gone or changed since is left without audio, and
    // named.
    const auto diag = "preload: the stretch cache file " + cacheFile.getFullPathName() + " can no longer be read";
    juce::Logger::writeToLog ("Preloader: FAILED track " + track.trackId + " (" + track.name + ") url=[" + track.url + "] " + diag);
    const auto utf8 = track.url.toRawUTF8();
    postRunEvent (phase.generation, makeObject ({ { "action", "TRACK_LOAD_ERROR" },
                                                  { "songId", phase.request.songId },
                                                  { "trackId", track.trackId },
                                                  { "trackName", track.name },
                                                  { "url", track.url },
                                                  { "urlB64", juce::Base64::toBase64 (utf8, std::strlen (utf8)) },
                                                  { "diag", diag } }));
    return true;
}

bool Preloader::readStretchCache (StretchPhase& phase, PreloadedTrack& track, const juce::File& cacheFile, double trackStart)
{
    const auto id8 = first8 (track.trackId);
    // Used only when it holds the whole stem its original stretches to; else the original is
    // stretched again (and the file written anew). A file of an older build is told by the
    // original's sound where the original is decoded (a stem served from the cache was taken
    // without it, and is again).
    juce::String unusable;
    std::shared_ptr<const StretchCacheFile> proven;
    std::function<bool (juce::int64)> soundsFromSample;
    // The lambda borrows the original by raw pointer, so it must not be called once the stem's
    // samples have been replaced.
    if (const auto* original = track.samples->buffer.get(); original != nullptr && ! track.servedFromCache)
        soundsFromSample = [original] (juce::int64 from) { return soundsFrom (*original, from); };
    auto reader = openWholeStretchCacheFile (cacheFile, track.originalLength, track.originalChannels, phase.ratio,
                                             track.keyShift (phase.semitones), phase.session.sampleRate, track.url, unusable,
                                             soundsFromSample, &proven);
    if (reader == nullptr)
    {
        client.debugLog ("[PRELOAD-PERF] trk=" + id8 + " cache file not used (" + unusable + ")");
        return false;
    }
    // A file of an older build read whole gains its record.
    const auto writeRecordOfOlder = [&]
    {
        if (track.servedFromCache)
            return;
        if (const auto line = writeRecordOfOlderFile (*proven, cacheFile, track.samples->originalStamp(), phase.ratio, track.keyShift (phase.semitones));
            line.isNotEmpty())
            client.debugLog ("[PRELOAD-PERF] trk=" + id8 + " " + line);
    };
    // Integer sources of up to 16 bits stay 16-bit, at half the memory of float. If that read
    // fails, the float read below is tried with the same reader.
    if (! reader->usesFloatingPointData && reader->bitsPerSample >= 1 && reader->bitsPerSample <= 16
        && readStretchCacheInt16 (phase, track, *reader, cacheFile))
    {
        writeRecordOfOlder();
        client.debugLog ("[PRELOAD-PERF] trk=" + id8 + (track.servedFromCache ? " cache HIT (disco, int16, HEAD)" : " cache HIT (disco, int16)")
                         + " | read=" + juce::String (juce::roundToInt (millisecondsNow() - trackStart)) + "ms");
        juce::Logger::writeToLog ("Preloader: Loaded stretched cache (int16) for " + track.trackId);
        return true;
    }
    const auto length = (juce::int64) reader->lengthInSamples;
    // An AudioBuffer is indexed by int, so a longer file cannot be held as float: 2147483647
    // samples are about 13.5 hours at 44100 Hz.
    if (length > std::numeric_limits<int>::max())
        return false;
    auto buffer = std::make_unique<juce::AudioBuffer<float>> ((int) reader->numChannels, (int) length);
    // The read goes into a separate buffer, so a failed or stopped one leaves the original in
    // place for a render.
    if (! readAllToFloat (reader.get(), *buffer, length, StopCheck { [this, &phase] { return runShouldStop (phase.generation); } }))
        return false;
    track.samples->holdFloat (std::move (buffer));
    writeRecordOfOlder();
    client.debugLog ("[PRELOAD-PERF] trk=" + id8 + " cache HIT (disco) | read=" + juce::String (juce::roundToInt (millisecondsNow() - trackStart))
                     + "ms");
    juce::Logger::writeToLog ("Preloader: Loaded stretched cache for " + track.trackId);
    return true;
}

// A 16-bit cache file into 16-bit samples: only the window a count and the transition play for a
// stem served from the cache (the rest is filled at activation), else the whole file.
bool Preloader::readStretchCacheInt16 (StretchPhase& phase, PreloadedTrack& track, juce::AudioFormatReader& reader, const juce::File& cacheFile)
{
    const StopCheck stop { [this, &phase] { return runShouldStop (phase.generation); } };
    const auto length = (juce::int64) reader.lengthInSamples;
    // Read aside: a failed read leaves the stem's float samples for the render.
    StemSamples read;
    if (! track.servedFromCache)
    {
        // The reader's own rate is passed as the target, so no change of rate is asked for.
        if (! read.decodeWhole (reader, true, reader.sampleRate, stop))
            return false;
        track.samples->holdInt16 (std::move (read.int16Channels));
        return true;
    }
    read.allocateInt16 ((int) reader.numChannels, length, true);
    // The window is taken from the stretched file's length and the ratio, as the samples here
    // already run at the new tempo.
    const auto window = headWindow (phase.request, phase.session.sampleRate, phase.ratio, length);
    std::vector<std::vector<int>> scratch;
    // An empty window decodes nothing and is no failure. A failed decode returns before the track
    // is touched.
    if (window.end > window.start && ! read.decodeInt16Range (reader, scratch, window.start, window.end - window.start, true, stop))
        return false;
    // Records where the decoded part ends, the full length and the file the samples came from.
    track.markHeadOnly (window.end, length, cacheFile.getFullPathName(), true);
    track.samples->holdInt16 (std::move (read.int16Channels), std::move (read.loadMap));
    return true;
}

// Needs a decoded original in the track. Returns false only when the run was stopped; true does
// not by itself mean that a render took place.
bool Preloader::renderStretch (StretchPhase& phase, size_t i, float st, const juce::File& cacheFile, double trackStart)
{
    auto& track = phase.session.tracks[i];
    auto& samples = *track.samples;
    const double rate = phase.session.sampleRate;
    const StopCheck stop { [this, &phase] { return runShouldStop (phase.generation); } };
    // A reference into the stem's samples: everything that reads it must come before holdFloat
    // replaces the buffer at the end.
    const auto& source = *samples.buffer;
    const auto inLength = (juce::int64) source.getNumSamples();
    // Ten seconds at 44100 Hz are 441000 samples; at ratio 1.25 they become 352800. An empty
    // source gives 0 and is left as it is.
    const auto outLength = (juce::int64) std::llround ((double) inLength / phase.ratio);
    if (outLength < 1)
        return true;
    OfflineStretchSettings settings;
    settings.ratio = phase.ratio;
    settings.semitones = st;
    settings.sampleRate = rate;
    settings.blockSamples = 1024;
    settings.outputLength = outLength;
    OfflineStretchReport report;
    auto result = renderOfflineStretch (source, settings, stop, [this, &phase, i] (double fraction) { advanceStretchProgress (phase, i, fraction); },
                                        &report);
    // Asked before the result is looked at, so a render cut short by a stop is neither written to
    // the cache nor counted.
    if (stop())
        return false;
    if (! result.has_value())
        return true;
    ++phase.rendered;
    const double seconds = (millisecondsNow() - trackStart) / 1000.0;
    // Size of the source as float, 4 bytes a sample: 441000 samples in 2 channels are about 3.4
    // MB.
    const double megabytes = (double) inLength * source.getNumChannels() * 4.0 / 1048576.0;
    const int trim = report.inputLatency + report.outputLatency;
    client.debugLog ("[OFFLINE-STRETCH] preload trk=" + first8 (track.trackId) + " r=" + juce::String (phase.ratio, 4) + " st=" + juce::String (st, 2)
                     + " iL=" + juce::String (report.inputLatency) + " oL=" + juce::String (report.outputLatency) + " trim=" + (trim > 0 ? "Y" : "N")
                     + " len=" + juce::String (result->getNumSamples()) + " | took=" + juce::String (seconds, 2) + "s ("
                     + juce::String (seconds > 0.0 ? megabytes / seconds : 0.0, 1) + " MB/s, " + juce::String (megabytes, 1) + "MB)");
    // Must come before the result is moved into the stem below, and while the samples still
    // describe the original whose stamp goes into the record.
    if (cacheFile != juce::File())
        writeStretchCacheFile (cacheFile, track.trackId, *result, rate, [this] (const juce::String& line) { client.debugLog (line); }, true,
                               { samples.originalStamp(), phase.ratio, st });
    else if (hooks.storageRoot != nullptr)
        client.debugLog (stretchCacheNotOwnLine (hooks.storageRoot(), phase.request.songId));
    juce::Logger::writeToLog ("Preloader: Processed and cached stretch for " + track.trackId);
    samples.holdFloat (std::make_unique<juce::AudioBuffer<float>> (std::move (*result)));
    return true;
}

// Takes a fraction of one stem's work and adds only the gain since the last call. With weight
// 1000, 0.3 counts 300, a later 0.5 adds 200, and a 0.4 after that adds nothing, so progress never
// runs backwards and a stem cannot count for more than its weight.
void Preloader::advanceStretchProgress (StretchPhase& phase, size_t track, double fraction)
{
    const auto weight = phase.weights[track];
    const auto target = (juce::int64) ((double) weight * std::clamp (fraction, 0.0, 1.0));
    if (target <= phase.counted[track])
        return;
    phase.doneWeight += target - phase.counted[track];
    phase.counted[track] = target;
    const auto now = millisecondsNow();
    // The spacing is shared by all the workers, so more workers do not mean more throttled
    // reports.
    if (now - phase.lastReportMs.load() < 150.0)
        return;
    phase.lastReportMs = now;
    reportStretchProgress (phase);
}

void Preloader::reportStretchProgress (StretchPhase& phase)
{
    // Multiplied before the integer division, which cuts off: 999 of 1000 gives 99, and 100
    // appears only when all the weight is counted. Without tracks the total is 0 and the division
    // is skipped.
    const int percent = phase.totalWeight >= 1 ? (int) (phase.doneWeight.load() * 100 / phase.totalWeight) : 0;
    postRunEvent (phase.generation, makeObject ({ { "action", "PRELOAD_STRETCH_PROGRESS" },
                                                  { "songId", phase.request.songId },
                                                  { "done", phase.finished.load() },
                                                  { "total", (int) phase.session.tracks.size() },
                                                  { "percent", percent } }));
}
} // namespace quorvelle
