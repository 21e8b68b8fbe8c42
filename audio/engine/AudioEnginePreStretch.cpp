// The pre-stretch of a preload: the stems of a song that is to play at another tempo or key are
// rendered offline (or read from the stretch cache) on the preloader thread and a few workers, so
// that the song starts from buffers that already carry the change. Also the preloader's two other
// uses of the cache: a cache-only request whose cache is complete, and the served-from-cache test.
#include "audio/engine/AudioEngine.h"

#include "audio/loading/OfflineStretch.h"
#include "audio/loading/StretchCache.h"
#include "core/StemRoles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace quorvelle
{
namespace
{
juce::String first8 (const juce::String& id) { return id.substring (0, 8); }

double millisecondsNow() { return juce::Time::getMillisecondCounterHiRes(); }
} // namespace

// The ratio is target tempo over own tempo: 120 stretched to 132 gives 1.1, so the rendered stem
// is shorter by that factor. An unset target, or one within 0.001 BPM of the song's own, gives
// exactly 1.0.
double AudioEngine::PreloadRequest::stretchRatio() const
{
    return stretchBpm > 0.0 && std::abs (stretchBpm - bpm) > 0.001 ? stretchBpm / bpm : 1.0;
}

// The complete-cache test and the workers both build their paths here, so a file written by one is
// found by the other. Ratio, semitones and rate are all part of the path; change what goes in and
// existing files are no longer matched. Without a storage root the result is an empty File, which
// the workers test for.
juce::File AudioEngine::PreloadThread::stretchCacheFileOf (const PreloadRequest& request, const juce::String& trackId, bool skipTranspose,
                                                           double rate)
{
    auto& owner = getEngine();
    if (owner.storageRoot == nullptr)
        return {};
    // A stem that is not transposed is filed under 0 semitones, so the same file serves it at the
    // same ratio whatever key the song is asked in.
    const auto semitones = skipTranspose ? 0.0f : (float) request.stretchSemitones;
    return stretchCachePath (owner.storageRoot(), request.songId, trackId, request.stretchRatio(), semitones, rate);
}

// Finishes a cache-only preload without loading any audio. True means the session was marked and
// its finalizing posted. False covers a request that does not qualify, a stopped run and an
// incomplete cache, and in those cases the session is left untouched.
bool AudioEngine::PreloadThread::finishFromCompleteCache (const std::shared_ptr<PreloadedSession>& session, const PreloadRequest& request,
                                                          juce::uint64 runGeneration)
{
    const auto* tracks = request.tracksVar.getArray();
    if (! request.cacheOnly || ! request.isStretched() || tracks == nullptr || tracks->isEmpty() || runShouldStop (runGeneration))
        return false;

    const double deviceRate = request.deviceSampleRate > 0.0 ? request.deviceSampleRate : 44100.0;
    // All tracks must be found at one and the same rate; a set spread over two rates does not
    // count as complete. For a 48000 device the order is 48000, 44100 and 48000 again, where the
    // repeat merely costs a second look.
    for (const double rate : { deviceRate, 44100.0, 48000.0 })
    {
        const bool complete = std::all_of (tracks->begin(), tracks->end(), [&] (const juce::var& track)
        {
            auto instrumentType = track.getProperty ("instrumentType", "MELODIC").toString();
            // The default given to getProperty covers only an absent property; one that is present
            // but empty is caught here.
            if (instrumentType.isEmpty())
                instrumentType = "MELODIC";
            const auto name = track.getProperty ("name", "").toString();
            // This answer goes into the file path just as the worker's track.skipTranspose does.
            // If the two disagreed for a track, the test would look for another file than the one
            // the worker writes.
            const bool skipTranspose = core::isUnpitchedTrack (instrumentType.toStdString(), name.toStdString())
                                       && ! (bool) track.getProperty ("transposeWithSong", false);
            return isStretchCacheFilePresent (stretchCacheFileOf (request, track.getProperty ("id", "").toString(), skipTranspose, rate));
        });
        if (! complete)
            continue;

        auto& owner = getEngine();
        session->stretchBpm = request.stretchBpm;
        session->stretchSemitones = request.stretchSemitones;
        session->wasPreStretched = true;
        session->cacheOnly = true;
        owner.debugLog ("[OFFLINE-STRETCH] preload SKIP (cache complete) song=" + first8 (request.songId) + " tracks=" + juce::String (tracks->size()));
        // By the time the message thread runs this, another run may have replaced this one, so the
        // generation is compared again before finalizing. The captured shared pointer keeps the
        // session alive until then.
        owner.postToMessageThread ([&owner, runGeneration, session]
        {
            if (owner.preloader != nullptr && owner.preloader->isCurrent (runGeneration))
                owner.finalizePreload (session);
        });
        return true;
    }
    return false;
}

//==============================================================================
// What the workers of one pre-stretch share. Each worker writes only the tracks it took.
struct AudioEngine::PreloadThread::StretchPhase
{
    StretchPhase (PreloadedSession& s, const PreloadRequest& r, juce::uint64 g) : session (s), request (r), generation (g) {}

    // Plain references suffice because the phase lives on the stack of preStretch, which joins its
    // workers before returning.
    PreloadedSession& session;
    const PreloadRequest& request;
    const juce::uint64 generation;
    double ratio = 1.0;
    float semitones = 0.0f;
    // next hands out track indices, so no two workers take the same one. noop, hits and rendered
    // tell how a track was dealt with; finished also counts a track that fits none of the three.
    std::atomic<int> next { 0 }, finished { 0 }, noop { 0 }, hits { 0 }, rendered { 0 };
    // Both vectors get their full size before any worker starts and are not resized afterwards.
    // weights is then only read, and an entry of counted is touched just for the track its worker
    // took, so neither needs a lock.
    std::vector<juce::int64> weights, counted;
    juce::int64 totalWeight = 0;
    // Workers add to this at the same time, hence the atomic; it is the sum of the counted
    // entries, in the same unit as totalWeight.
    std::atomic<juce::int64> doneWeight { 0 };
    // Shared without a lock: a lost update only changes the pacing of the reports.
    std::atomic<double> lastReportMs { 0.0 };
    // Raised by a worker that caught an exception; the first one's text is kept.
    std::atomic<bool> failed { false };
    std::mutex failureLock;
    juce::String failure;
};

// Runs the workers over the session's tracks and waits for them. The session is marked as
// stretched only on success. A stopped run returns false silently, a failed one returns false
// after posting PRELOAD_FAILED.
bool AudioEngine::PreloadThread::preStretch (PreloadedSession& session, const PreloadRequest& request, juce::uint64 runGeneration)
{
    auto& owner = getEngine();
    StretchPhase phase (session, request, runGeneration);
    phase.ratio = request.stretchRatio();
    phase.semitones = (float) request.stretchSemitones;
    const auto n = session.tracks.size();

    juce::Logger::writeToLog ("Preloader: Applying pre-stretch bpmRatio=" + juce::String (phase.ratio) + " semitones="
                              + juce::String (request.stretchSemitones));
    owner.debugLog ("[PRELOAD-PERF] stretch phase START | song=" + first8 (request.songId) + " tracks=" + juce::String ((int) n) + " r="
                    + juce::String (phase.ratio, 4) + " st=" + juce::String (request.stretchSemitones, 2));
    const auto started = millisecondsNow();

    for (const auto& track : session.tracks)
    {
        const auto& samples = *track.samples;
        // A stem weighs as many samples as it holds, so long stems move the percentage more: of
        // two stems with 9,000,000 and 1,000,000 samples, finishing the first gives 90 percent. A
        // stem without audio still weighs 1, which keeps the total above zero whenever there are
        // tracks.
        juce::int64 weight = 1;
        if (samples.buffer != nullptr)
            weight = samples.buffer->getNumSamples();
        else if (samples.int16Channels != nullptr && ! samples.int16Channels->empty())
            weight = samples.int16Channels->front().numSamples;
        phase.weights.push_back (std::max<juce::int64> (weight, 1));
        phase.totalWeight += phase.weights.back();
    }
    phase.counted.assign (n, 0);
    phase.lastReportMs = started;

    const int hardware = stretchHardwareThreads > 0 ? stretchHardwareThreads : (int) std::thread::hardware_concurrency();
    // Two hardware threads are left free, within the request's limit, itself held to 1 to 4. With
    // 8 threads a request for 6 workers gets 4 and one for 3 gets 3. With 2 threads, or when the
    // count is unknown and reported as 0, one worker remains.
    const int workers = std::clamp (hardware - 2, 1, std::clamp (request.stretchWorkers, 1, 4));
    {
        // Whatever a worker throws (a failed allocation included) fails the preload; it never
        // leaves the worker's thread.
        const auto guarded = [this, &phase]
        {
            try
            {
                preStretchWorker (phase);
            }
            catch (const std::exception& e)
            {
                // The lock keeps the flag and its text together, and the exchange lets only the
                // first failure write the text. After the join it is read without the lock.
                const std::scoped_lock lock (phase.failureLock);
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
        std::vector<std::thread> extra;
        // Counting starts at 1 because the calling thread is itself a worker, so a single worker
        // starts no extra thread.
        for (int w = 1; w < workers; ++w)
            extra.emplace_back (guarded);
        guarded();
        // The threads use phase and guarded by reference, so they must have ended before this
        // scope closes.
        for (auto& worker : extra)
            worker.join();
    }
    // The stop is tested before the failure, so a run that was given up reports no PRELOAD_FAILED
    // for its song.
    if (runShouldStop (runGeneration))
        return false;
    // A failure in one worker does not stop the others; they go on through the remaining tracks,
    // and the failure is acted on here after the join.
    if (phase.failed.load())
    {
        juce::Logger::writeToLog ("Preloader: pre-stretch failed for " + request.songId + ": " + phase.failure);
        postRunEvent (runGeneration, makeObject ({ { "action", "PRELOAD_FAILED" }, { "songId", request.songId }, { "reason", "read-failed" } }));
        return false;
    }

    owner.debugLog ("[PRELOAD-PERF] stretch phase DONE | song=" + first8 (request.songId) + " tracks=" + juce::String ((int) n) + " (hits="
                    + juce::String (phase.hits.load()) + " noop=" + juce::String (phase.noop.load()) + " procesados="
                    + juce::String (phase.rendered.load()) + ") wall=" + juce::String ((millisecondsNow() - started) / 1000.0, 1)
                    + "s | workers=" + juce::String (workers));

    session.stretchBpm = request.stretchBpm;
    session.stretchSemitones = request.stretchSemitones;
    session.wasPreStretched = true;
    session.cacheOnly = request.cacheOnly;
    juce::Logger::writeToLog ("Preloader: Pre-stretch complete for " + request.songId + (request.cacheOnly ? " (cacheOnly)" : ""));
    return true;
}

// Takes tracks until none are left or the run stops. A track needing no change is left alone;
// otherwise its cached file is tried first, and on a miss its float buffer is rendered, cached and
// replaced.
void AudioEngine::PreloadThread::preStretchWorker (StretchPhase& phase)
{
    // The flush-to-zero state belongs to the thread, so each worker sets it for itself.
    const juce::ScopedNoDenormals noDenormals;
    auto& owner = getEngine();
    const auto& request = phase.request;
    const double rate = phase.session.sampleRate;
    const StopCheck stop { [this, &phase] { return runShouldStop (phase.generation); } };
    const auto log = [&owner] (const juce::String& line) { owner.debugLog (line); };

    for (;;)
    {
        if (stop())
            return;
        // The index may run past the end: with 5 tracks and 3 workers the counter can reach 8,
        // each worker leaving at its first index beyond the last track.
        const auto i = (size_t) phase.next.fetch_add (1);
        if (i >= phase.session.tracks.size())
            return;
        auto& track = phase.session.tracks[i];
        auto& samples = *track.samples;
        const auto id8 = first8 (track.trackId);
        const float st = track.skipTranspose ? 0.0f : phase.semitones;
        const auto trackStart = millisecondsNow();

        // This also catches single stems of a song that only changes key: at ratio 1.0 and +2
        // semitones, a stem with skipTranspose has st 0 and keeps its buffer.
        if (std::abs (phase.ratio - 1.0) < 1e-9 && std::abs (st) < 0.001f)
        {
            ++phase.noop;
            owner.debugLog ("[PRELOAD-PERF] trk=" + id8 + juce::String::fromUTF8 (" NO-OP (r=1, st=0) \xe2\x86\x92 buffer original sin procesar"));
        }
        else
        {
            const auto cacheFile = stretchCacheFileOf (request, track.trackId, track.skipTranspose, rate);
            bool hit = false;
            if (cacheFile != juce::File() && isStretchCacheFilePresent (cacheFile))
            {
                auto reader = openRegularWavReader (cacheFile);
                if (reader != nullptr && reader->lengthInSamples > 0 && reader->numChannels > 0)
                {
                    const auto length = (juce::int64) reader->lengthInSamples;
                    // Integer files of up to 16 bits stay in 16-bit form in memory; float files
                    // and deeper integers go to the float read below.
                    if (! reader->usesFloatingPointData && reader->bitsPerSample >= 1 && reader->bitsPerSample <= 16)
                    {
                        const bool head = track.servedFromCache;
                        auto channels = std::make_unique<std::vector<Int16ChannelData>> ((size_t) reader->numChannels);
                        // Even a head gets channels of the full stretched length, although only
                        // its window is read now.
                        for (auto& channel : *channels)
                            channel.allocate (length, head ? platform::ZeroedPageUse::sparse : platform::ZeroedPageUse::whole);
                        bool read = false;
                        if (head)
                        {
                            // Only the window a count and the transition play; the rest is filled at activation.
                            ChunkLoadMap map;
                            map.reset (length);
                            const auto window = headWindow (request, rate, phase.ratio, length);
                            std::vector<std::vector<int>> scratch;
                            // An empty window counts as a successful read: the stem is then a head
                            // with nothing loaded yet.
                            read = window.end <= window.start
                                   || readRangeToInt16 (reader.get(), *channels, scratch, window.start, window.end - window.start, &map, stop);
                            if (read)
                            {
                                // The track is marked as a head only once the window has been
                                // read, so a failed read leaves these fields as they were.
                                // complementSource names the same cache file, from which the rest
                                // can be taken.
                                samples.loadMap = std::move (map);
                                track.isHeadOnly = true;
                                track.headEndSample = window.end;
                                track.totalSamples = length;
                                track.complementSource = cacheFile.getFullPathName();
                                track.complementFromCache = true;
                            }
                        }
                        else
                        {
                            read = readAllToInt16 (reader.get(), *channels, stop);
                        }
                        if (read)
                        {
                            samples.int16Channels = std::move (channels);
                            // The unstretched float audio must go, or the stem would hold two
                            // versions of different length.
                            samples.buffer.reset();
                            hit = true;
                            owner.debugLog ("[PRELOAD-PERF] trk=" + id8 + (head ? " cache HIT (disco, int16, HEAD)" : " cache HIT (disco, int16)")
                                            + " | read=" + juce::String (juce::roundToInt (millisecondsNow() - trackStart)) + "ms");
                            juce::Logger::writeToLog ("Preloader: Loaded stretched cache (int16) for " + track.trackId);
                        }
                    }
                    // Reached for files of other formats and also when the 16-bit read failed. The
                    // length must fit an int because AudioBuffer counts its samples in one.
                    if (! hit && length <= std::numeric_limits<int>::max())
                    {
                        auto buffer = std::make_unique<juce::AudioBuffer<float>> ((int) reader->numChannels, (int) length);
                        if (readAllToFloat (reader.get(), *buffer, length, stop))
                        {
                            samples.buffer = std::move (buffer);
                            hit = true;
                            owner.debugLog ("[PRELOAD-PERF] trk=" + id8 + " cache HIT (disco) | read="
                                            + juce::String (juce::roundToInt (millisecondsNow() - trackStart)) + "ms");
                            juce::Logger::writeToLog ("Preloader: Loaded stretched cache for " + track.trackId);
                        }
                    }
                }
            }
            if (hit)
            {
                ++phase.hits;
            }
            else if (samples.buffer != nullptr)
            {
                const auto& source = *samples.buffer;
                const auto inLength = (juce::int64) source.getNumSamples();
                // The output length follows from the ratio: 4,410,000 samples at 1.1 give
                // 4,009,091. A result that rounds to zero is not rendered and the stem stays as it
                // is.
                const auto outLength = (juce::int64) std::llround ((double) inLength / phase.ratio);
                if (outLength >= 1)
                {
                    OfflineStretchSettings settings;
                    settings.ratio = phase.ratio;
                    settings.semitones = st;
                    settings.sampleRate = rate;
                    settings.blockSamples = 1024;
                    settings.outputLength = outLength;
                    OfflineStretchReport report;
                    auto result = renderOfflineStretch (source, settings, stop,
                                                        [this, &phase, i] (double fraction) { advanceStretchProgress (phase, i, fraction); }, &report);
                    // Tested before the result is looked at, so a render cut short by a stop
                    // reaches neither the cache nor the track.
                    if (stop())
                        return; // the run ends without a result: the work of this stem is dropped
                    if (result.has_value())
                    {
                        ++phase.rendered;
                        const double seconds = (millisecondsNow() - trackStart) / 1000.0;
                        const double megabytes = (double) inLength * source.getNumChannels() * 4.0 / 1048576.0;
                        const int trim = report.inputLatency + report.outputLatency;
                        owner.debugLog ("[OFFLINE-STRETCH] preload trk=" + id8 + " r=" + juce::String (phase.ratio, 4) + " st=" + juce::String (st, 2)
                                        + " iL=" + juce::String (report.inputLatency) + " oL=" + juce::String (report.outputLatency)
                                        + " trim=" + (trim > 0 ? "Y" : "N") + " len=" + juce::String (result->getNumSamples()) + " | took="
                                        + juce::String (seconds, 2) + "s (" + juce::String (seconds > 0.0 ? megabytes / seconds : 0.0, 1)
                                        + " MB/s, " + juce::String (megabytes, 1) + "MB)");
                        // The file has to be written before the buffer is moved into the track
                        // below, as the move empties the result.
                        if (cacheFile != juce::File())
                            writeStretchCacheFile (cacheFile, track.trackId, *result, rate, log, true);
                        juce::Logger::writeToLog ("Preloader: Processed and cached stretch for " + track.trackId);
                        // This frees the buffer that source refers to, so source must not be used
                        // from here on.
                        samples.buffer = std::make_unique<juce::AudioBuffer<float>> (std::move (*result));
                    }
                }
            }
            // A stem served from the cache whose file has gone since is left without audio.
        }

        // Brings the track to its full weight however it was handled; for an untouched or cached
        // stem this is its whole progress.
        advanceStretchProgress (phase, i, 1.0);
        ++phase.finished;
        // The end of a stem is reported regardless of the pacing, and setting the time here makes
        // the next partial report wait its 150 ms.
        phase.lastReportMs = millisecondsNow();
        reportStretchProgress (phase);
    }
}

void AudioEngine::PreloadThread::advanceStretchProgress (StretchPhase& phase, size_t track, double fraction)
{
    const auto weight = phase.weights[track];
    const auto target = (juce::int64) ((double) weight * std::clamp (fraction, 0.0, 1.0));
    if (target <= phase.counted[track])
        return;
    phase.doneWeight += target - phase.counted[track];
    phase.counted[track] = target;
    const auto now = millisecondsNow();
    if (now - phase.lastReportMs.load() < 150.0)
        return;
    phase.lastReportMs = now;
    reportStretchProgress (phase);
}

void AudioEngine::PreloadThread::reportStretchProgress (StretchPhase& phase)
{
    // The multiplication comes first and in 64 bits, so the division keeps whole percents: 999 of
    // 1000 gives 99, and 100 appears only when the full weight is done.
    const int percent = phase.totalWeight >= 1 ? (int) (phase.doneWeight.load() * 100 / phase.totalWeight) : 0;
    postRunEvent (phase.generation, makeObject ({ { "action", "PRELOAD_STRETCH_PROGRESS" },
                                                  { "songId", phase.request.songId },
                                                  { "done", phase.finished.load() },
                                                  { "total", (int) phase.session.tracks.size() },
                                                  { "percent", percent } }));
}
} // namespace quorvelle
