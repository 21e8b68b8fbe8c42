// The preloader: the stems of the next song decoded on a pool of workers into a preloaded
// session, the count-overlay premix, and the session posted to the message thread.
#include "audio/loading/Preloader.h"

#include "audio/graph/GraphUtils.h"
#include "audio/loading/MemoryAdmission.h"
#include "audio/loading/DecodeMemory.h"
#include "audio/loading/OfflineStretch.h"
#include "audio/loading/StemDecodePool.h"
#include "audio/loading/StretchCache.h"
#include "audio/loading/StemDescription.h"
#include "platform/CheckedWrite.h"
#include "platform/EventSink.h"
#include "platform/SystemProbes.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace quorvelle
{
namespace
{
juce::String first8 (const juce::String& id) { return id.substring (0, 8); }

// `buffer` as a 16-bit WAV file at `rate`, replacing `file` only once it is complete.
bool writeWav16 (const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate)
{
    platform::CheckedReplacement replacement (file);
    if (! replacement.isOpen())
        return false;
    juce::WavAudioFormat wav;
    auto stream = replacement.createStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rate, juce::AudioChannelSet::canonicalChannelSet (buffer.getNumChannels()), 16, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns it now
    const bool written = writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    writer.reset();
    return written && replacement.commit();
}
} // namespace

bool PreloadRequest::isStretched() const
{
    return (stretchBpm > 0.0 && std::abs (stretchBpm - bpm) > 0.001) || std::abs (stretchSemitones) > 0.001;
}

Preloader::Preloader (LoadClient clientIn, Hooks hooksIn)
    : LoadRequestWorker ("Preloader", juce::Thread::Priority::low), client (std::move (clientIn)), hooks (std::move (hooksIn))
{
}

Preloader::~Preloader() { stopWithin (5000); }

void Preloader::startPreload (PreloadRequest request)
{
    request.stretchWorkers = juce::jlimit (1, 4, request.stretchWorkers);
    submit (std::move (request));
}

Preloader::Admission Preloader::admitAndStart (PreloadRequest request, double durationSec, juce::int64 availableBytes)
{
    PreloadAdmissionInput input;
    input.trackCount = request.tracks.size();
    input.durationSec = durationSec;
    input.bpm = request.bpm;
    input.stretchBpm = request.stretchBpm;
    input.stretchSemitones = request.stretchSemitones;
    input.cacheOnly = request.cacheOnly;
    input.headOnly = request.headOnly;
    input.headLengthSec = request.headLengthSec;
    input.availableBytes = availableBytes;
    input.totalPhysicalBytes = admissionTotalPhysicalBytes (platform::totalPhysicalMemoryBytes());
    input.hardwareThreads = (int) std::thread::hardware_concurrency();
    const auto decision = decidePreloadAdmission (input);
    if (! decision.start)
    {
        sendSkipped (request, decision);
        return Admission::skipped;
    }
    if (decision.degradedToHeadOnly)
    {
        request.headOnly = true;
        request.headStartSec = -1.0;
        request.headLengthSec = admission::headOnlyFallbackSeconds;
        client.debugLog ("[ADMISSION] PRELOAD degradado a HEAD-ONLY | song=" + first8 (request.songId) + " | fullEst="
                         + juce::String (bytesToLogMb (decision.estimatedBytes)) + "MB headEst=" + juce::String (bytesToLogMb (decision.headBytes))
                         + "MB avail=" + juce::String (bytesToLogMb (decision.availableBytes))
                         + "MB | head=30s (cuenta+overlap preservados; el resto se rellena al activar)");
    }
    request.stretchWorkers = decision.stretchWorkers;

    juce::Logger::writeToLog ("AudioEngine: Starting preload for song: " + request.songId
                              + (request.stretchBpm > 0.0 ? " (with stretch bpm=" + juce::String (request.stretchBpm) + " semi="
                                                                + juce::String (request.stretchSemitones) + ")"
                                                          : juce::String())
                              + (request.cacheOnly ? " [cacheOnly]" : ""));
    startPreload (std::move (request));
    return decision.degradedToHeadOnly ? Admission::degradedToHeadOnly : Admission::started;
}

void Preloader::sendSkipped (const PreloadRequest& request, const PreloadAdmissionDecision& decision)
{
    const auto estimatedMb = (juce::int64) bytesToLogMb (decision.estimatedBytes), availableMb = (juce::int64) bytesToLogMb (decision.availableBytes),
               reserveMb = (juce::int64) bytesToLogMb (decision.reserveBytes);
    client.debugLog ("[ADMISSION] PRELOAD_SKIPPED song=" + first8 (request.songId) + " | est=" + juce::String (estimatedMb) + "MB avail="
                     + juce::String (availableMb) + "MB reserve=" + juce::String (reserveMb) + "MB" + (request.cacheOnly ? " [cacheOnly]" : ""));
    client.sendEvent (makeObject ({ { "action", "PRELOAD_SKIPPED" },
                                    { "songId", request.songId },
                                    { "cacheOnly", request.cacheOnly },
                                    { "estimatedMb", estimatedMb },
                                    { "availableMb", availableMb },
                                    { "reserveMb", reserveMb } }));
}

void Preloader::refuseRequest (PreloadRequest& request, const juce::String& why)
{
    // No thread for the preloader itself: the preload fails with that reason at once.
    juce::Logger::writeToLog ("Preloader: PRELOAD_FAILED song " + first8 (request.songId) + " reason=no-thread (no thread to preload it (" + why + "))");
    client.postToMessageThread ([send = client.sender(), songId = request.songId]
    { send (makeObject ({ { "action", "PRELOAD_FAILED" }, { "songId", songId }, { "reason", "no-thread" } })); });
}

void Preloader::postRunEvent (juce::uint64 runGeneration, juce::var payload)
{
    if (runShouldStop (runGeneration))
        return;
    client.postToMessageThread ([this, send = client.sender(), runGeneration, payload = std::move (payload)]
    {
        if (isCurrent (runGeneration))
            send (payload);
    });
}

void Preloader::postSession (juce::uint64 runGeneration, std::shared_ptr<PreloadedSession> session)
{
    client.postToMessageThread ([this, done = hooks.onSession, runGeneration, session = std::move (session)]
    {
        if (isCurrent (runGeneration))
            done (session);
    });
}

Preloader::HeadWindow Preloader::headWindow (const PreloadRequest& request, double rate, double ratio, juce::int64 length)
{
    rate = rate > 0.0 ? rate : 44100.0;
    ratio = ratio > 0.0 ? ratio : 1.0;
    double start = std::max (request.headStartSec, 0.0);
    double end = start + (request.headLengthSec > 0.0 ? request.headLengthSec : 4.0);
    if (request.countOverlayEndSec > 0.0)
    {
        start = std::min (std::max (request.countOverlayStartSec, 0.0), start);
        end = std::max (request.countOverlayEndSec, end);
    }
    HeadWindow window;
    window.start = std::max<juce::int64> ((juce::int64) (start * rate / ratio), 0);
    window.end = std::min ((juce::int64) (end * rate / ratio + 0.5), length);
    if (window.end <= window.start)
        window.end = std::min (window.start + (juce::int64) (4.0 * rate / ratio), length);
    return window;
}

// The state one run shares with its stem workers. Each worker writes only the slots of the stems
// it took; the pool hands out the stems and settles the session's rate.
struct Preloader::Run
{
    Run (const PreloadRequest& r, juce::uint64 g) : request (r), generation (g) {}

    const PreloadRequest& request;
    const juce::uint64 generation;
    int numStems = 0;
    StemDecodePool pool;
    std::vector<std::optional<PreloadedTrack>> slots;
    std::vector<juce::MemoryBlock> fetched;
    std::vector<juce::String> urls;
    std::vector<double> openMs, readMs, decodedMb;
    // A stem was abandoned as stalled: the preload fails for that reason, not for a failed read.
    std::atomic<bool> stalled { false };
    // A stem found no thread to decode it: the preload fails for that reason.
    std::atomic<bool> noThread { false };
};

std::shared_ptr<PreloadedSession> Preloader::makeSession (const PreloadRequest& request)
{
    auto session = std::make_shared<PreloadedSession>();
    session->songId = request.songId;
    session->bpm = request.bpm;
    session->audioLeadPadSec = request.audioLeadPadSec;
    session->sections = request.sections;
    session->beatmap = request.beatmap;
    session->numBars = request.numBars;
    session->cacheOnly = request.cacheOnly;
    session->songTracks = request.tracks;
    session->peakTracks = request.peakTracks;
    session->timeSignatureVar = request.timeSignature;
    return session;
}

void Preloader::runPreload (const PreloadRequest& request, juce::uint64 runGeneration)
{
    if (runShouldStop (runGeneration))
        return;
    const auto startMs = juce::Time::getMillisecondCounterHiRes();

    auto session = makeSession (request);
    // Tempo and key changes the stretcher cannot render (or values that are not finite) end here.
    if (! isValidStretchRequest (request.stretchRatio(), request.stretchSemitones))
    {
        client.debugLog ("Preloader: stretch out of range for " + first8 (request.songId) + " | bpm=" + juce::String (request.bpm)
                         + " stretchBpm=" + juce::String (request.stretchBpm) + " semi=" + juce::String (request.stretchSemitones));
        postRunEvent (runGeneration, makeObject ({ { "action", "PRELOAD_FAILED" }, { "songId", request.songId }, { "reason", "invalidArgs" } }));
        return;
    }
    if (finishFromCompleteCache (session, request, runGeneration))
        return;

    Run run (request, runGeneration);
    const auto workers = decodeStems (run);
    if (runShouldStop (runGeneration))
        return;
    if (run.pool.wasEnded())
    {
        const juce::String reason = run.stalled.load() ? "decode-stalled" : run.noThread.load() ? "no-thread" : "read-failed";
        juce::Logger::writeToLog ("Preloader: PRELOAD_FAILED song " + first8 (request.songId) + " reason=" + reason);
        postRunEvent (runGeneration, makeObject ({ { "action", "PRELOAD_FAILED" }, { "songId", request.songId }, { "reason", reason } }));
        return;
    }
    collectStems (run, *session, workers, startMs);

    if (! runShouldStop (runGeneration) && request.isStretched() && ! session->tracks.empty() && ! preStretch (*session, request, runGeneration))
        return;

    if (! runShouldStop (runGeneration) && request.countOverlayEndSec > 0.0 && ! session->tracks.empty())
        buildPremix (*session, request);

    if (runShouldStop (runGeneration))
        return;
    postSession (runGeneration, std::move (session));
}

int Preloader::decodeStems (Run& run)
{
    const auto& request = run.request;
    run.numStems = request.tracks.size();
    const auto n = (size_t) run.numStems;
    run.slots.resize (n);
    run.fetched.resize (n);
    run.urls.resize (n);
    run.openMs.assign (n, 0.0);
    run.readMs.assign (n, 0.0);
    run.decodedMb.assign (n, 0.0);

    StemDecodePool::Hooks poolHooks;
    poolHooks.decodeStem = [this, &run] (int index, const StopCheck& stop) { return preloadStem (run, index, stop); };
    // Whatever a stem throws (a failed allocation included) answers TRACK_LOAD_ERROR and fails the
    // preload, as a failed read does.
    poolHooks.onStemException = [this, &run] (int index, const std::optional<juce::String>& what)
    {
        if (what.has_value() && what->startsWith ("no thread"))
            run.noThread = true;
        if (! runShouldStop (run.generation))
            postTrackError (run, index, what.has_value() ? "preload: failed (" + *what + ")" : juce::String ("preload: failed (unknown exception)"));
        return StemDecodePool::Outcome::endsRun;
    };
    // A stem stuck in a decoder fails the preload, which says so in its reason; its fetched bytes
    // are kept for the reader that may still read them.
    poolHooks.onStemStalled = [this, &run] (int index, double quietMs, bool stopping, StemDecodePool::KeptAlive& keep)
    {
        keep.push_back (std::make_shared<juce::MemoryBlock> (std::move (run.fetched[(size_t) index])));
        if (! stopping && ! runShouldStop (run.generation))
        {
            run.stalled = true;
            postTrackError (run, index, "preload: decode stalled: no progress in " + juce::String (quietMs / 1000.0, 1) + " s; abandoned");
        }
        return StemDecodePool::Outcome::endsRun;
    };
    poolHooks.onProgress = [this, &run] (int done, int total)
    {
        postRunEvent (run.generation, makeObject ({ { "action", "PRELOAD_PROGRESS" },
                                                    { "songId", run.request.songId },
                                                    { "trackIndex", done },
                                                    { "totalTracks", total },
                                                    { "progress", (int) ((float) (done + 1) / (float) total * 100.0f) } }));
    };
    poolHooks.onMediumWait = [this, &run] (bool waiting)
    {
        const auto done = run.pool.finishedCount();
        postRunEvent (run.generation, makeObject ({ { "action", "PRELOAD_PROGRESS" },
                                                    { "songId", run.request.songId },
                                                    { "trackIndex", done },
                                                    { "totalTracks", run.numStems },
                                                    { "progress", (int) ((float) done / (float) run.numStems * 100.0f) },
                                                    { "waitingForMedium", waiting } }));
    };
    const auto workers = StemDecodePool::workerCount (run.numStems);
    if (poolThreadStartForTesting != nullptr)
        run.pool.setThreadStartForTesting (poolThreadStartForTesting);
    run.pool.run (run.numStems, workers, request.deviceSampleRate > 0.0 ? request.deviceSampleRate : 44100.0, poolHooks,
                  StopCheck { [this, &run] { return runShouldStop (run.generation); } });
    return workers;
}

void Preloader::collectStems (Run& run, PreloadedSession& session, int workers, double startMs)
{
    double sumOpen = 0.0, sumRead = 0.0, sumMb = 0.0;
    for (size_t i = 0; i < run.slots.size(); ++i)
    {
        if (run.slots[i].has_value())
        {
            session.tracks.push_back (std::move (*run.slots[i]));
            sumOpen += run.openMs[i];
            sumRead += run.readMs[i];
            sumMb += run.decodedMb[i];
        }
        // The peaks read the fetched bytes, and the lengths counted here, again.
        const auto* track = run.slots[i].has_value() ? &session.tracks.back() : nullptr;
        const auto counted = track != nullptr ? track->countedLength : (juce::int64) -1;
        if (run.fetched[i].getSize() > 0 || counted >= 0)
            session.downloads.push_back ({ run.urls[i], std::move (run.fetched[i]), counted, track != nullptr ? track->countedOf : juce::String() });
    }
    session.sampleRate = run.pool.songRate();

    client.debugLog ("[PRELOAD-TIMING] TOTAL song=" + first8 (run.request.songId) + " stems=" + juce::String ((int) session.tracks.size())
                     + " total=" + juce::String (juce::Time::getMillisecondCounterHiRes() - startMs, 1) + "ms sumOpen="
                     + juce::String (sumOpen, 1) + "ms sumRead=" + juce::String (sumRead, 1) + "ms pcm=" + juce::String (sumMb, 1)
                     + "MB workers=" + juce::String (workers) + " sr=" + juce::String ((int) session.sampleRate));
}

void Preloader::postTrackError (Run& run, int index, const juce::String& diag)
{
    const auto& stem = run.request.tracks[index];
    const auto& url = stem.url;
    juce::Logger::writeToLog ("Preloader: FAILED track " + stem.id + " (" + stem.name + ") url=[" + url + "] " + diag);
    const auto utf8 = url.toRawUTF8();
    postRunEvent (run.generation, makeObject ({ { "action", "TRACK_LOAD_ERROR" },
                                                { "songId", run.request.songId },
                                                { "trackId", stem.id },
                                                { "trackName", stem.name },
                                                { "url", url },
                                                { "urlB64", juce::Base64::toBase64 (utf8, std::strlen (utf8)) },
                                                { "diag", diag } }));
}

// One stem of a preload. A stem that does not open answers TRACK_LOAD_ERROR and is left out; one
// that fails to decode answers it too and fails the preload.
StemDecodePool::Outcome Preloader::preloadStem (Run& run, int i, const StopCheck& stop)
{
    using Outcome = StemDecodePool::Outcome;
    const auto& request = run.request;
    const auto slot = (size_t) i;
    const auto& stem = request.tracks[i];
    const auto description = StemDescription::fromTrack (stem);
    const auto& url = description.url;
    const auto& name = description.name;
    run.urls[slot] = url;

    const auto openStart = juce::Time::getMillisecondCounterHiRes();
    juce::String why;
    StemOpenOptions opened;
    auto reader = openPooledStem (client.formats(), url, { "Preloader: ", false, 0, request.audioLeadPadSec }, run.fetched[slot],
                                  &why, stop, &opened);
    // A stop (or an abandoned worker) returns before anything of the run is written.
    if (stop())
        return Outcome::endsRun;
    run.openMs[slot] = juce::Time::getMillisecondCounterHiRes() - openStart;
    if (reader == nullptr)
    {
        postTrackError (run, i, why.isNotEmpty() ? "preload: refused: " + why : juce::String ("preload: reader=null (archivo faltante o ilegible)"));
        return Outcome::skipped;
    }
    const double sessionRate = run.pool.songRate (reader->sampleRate);

    PreloadedTrack track { description };
    // The take the samples are of: the file as it was opened for them.
    track.samples->original = platform::fileStampOfIdentity (opened.fileIdentity);
    track.countedLength = opened.countedLength;
    track.countedOf = opened.countedOf;
    if (stem.overlayVolumeDb.has_value())
        track.overlayVolumeDb = (float) *stem.overlayVolumeDb;

    const auto readStart = juce::Time::getMillisecondCounterHiRes();
    bool asInt16 = false;
    juce::String refused;
    const bool decoded = decodePreloadSamples (request, *reader, track, sessionRate, asInt16, refused, stop);
    if (stop())
        return Outcome::endsRun;
    if (refused.isNotEmpty())
    {
        // Nothing was allocated for it: it is left out as a stem that does not open.
        postTrackError (run, i, "preload: refused: " + refused);
        return Outcome::skipped;
    }
    run.readMs[slot] = juce::Time::getMillisecondCounterHiRes() - readStart;
    const auto length = reader->numChannels > 0 && reader->lengthInSamples > 0 ? (juce::int64) reader->lengthInSamples : 0;
    run.decodedMb[slot] = (double) length * (double) reader->numChannels * (asInt16 ? 2.0 : 4.0) / 1048576.0;
    client.debugLog ("[PRELOAD-TIMING] stem " + juce::String (i + 1) + "/" + juce::String (run.numStems) + " \"" + name + "\" open="
                     + juce::String (run.openMs[slot], 1) + "ms read=" + juce::String (run.readMs[slot], 1) + "ms pcm="
                     + juce::String (run.decodedMb[slot], 2) + "MB fmt=" + (asInt16 ? "int16" : "float32"));
    // The read has ended: closing the reader (an MP3 reader's buffers, on a busy machine) is no stall.
    DecodeWatch::finishing();
    reader.reset();

    if (! decoded)
    {
        if (! stop())
            postTrackError (run, i, "preload: read FAILED a mitad de decode");
        return Outcome::endsRun;
    }
    if (stop())
        return Outcome::endsRun;
    run.slots[slot] = std::move (track);
    return Outcome::decoded;
}

// Decodes `reader` into `track`'s samples: the head window alone of a head-only 16-bit stem, a
// whole 16-bit stem, or float (converted to `sessionRate` when it is at another rate). A head-only
// stretched stem whose stretched file is cached decodes nothing (the pre-stretch reads the file).
bool Preloader::decodePreloadSamples (const PreloadRequest& request, juce::AudioFormatReader& reader, PreloadedTrack& track,
                                                       double sessionRate, bool& asInt16, juce::String& refused, const StopCheck& stop)
{
    // A stem at another rate than the session is converted to it, as the song load does, and is
    // decoded whole: a chunk map in file samples would not fit the converted stem.
    const bool stretched = request.isStretched();
    const bool hasAudio = reader.numChannels > 0 && reader.lengthInSamples > 0;
    const bool offRate = hasAudio && reader.sampleRate > 0.0 && std::abs (reader.sampleRate - sessionRate) > 0.5;
    asInt16 = hasAudio && ! stretched && ! offRate && ! reader.usesFloatingPointData && reader.bitsPerSample >= 1 && reader.bitsPerSample <= 16;
    const auto length = hasAudio ? (juce::int64) reader.lengthInSamples : 0;
    auto& samples = *track.samples;

    track.originalChannels = hasAudio ? (int) reader.numChannels : 0;
    track.originalLength = offRate ? (juce::int64) resampling::convertedLength (length, reader.sampleRate, sessionRate) : length;
    // The pre-stretch reads the cache file of the session's rate: a file at the stem's own rate
    // (written when the session had that rate) is no reason to leave the stem undecoded, and nor is
    // a file that does not hold the whole stretched stem (the original is stretched again).
    juce::String unusable;
    track.servedFromCache = hasAudio && request.headOnly && stretched
                            && isStretchCacheFilePresent (stretchCacheFileOf (request, track, sessionRate))
                            && openWholeStretchCacheFile (stretchCacheFileOf (request, track, sessionRate), track.originalLength,
                                                          track.originalChannels, request.stretchRatio(),
                                                          track.keyShift ((float) request.stretchSemitones), sessionRate, track.url, unusable)
                                   != nullptr;
    if (track.servedFromCache)
        return true; // nothing to decode here
    // The samples are claimed before anything is allocated for them.
    const auto headOnly16 = asInt16 && request.headOnly;
    const auto window = headOnly16 ? headWindow (request, reader.sampleRate, 1.0, length) : HeadWindow {};
    if (! asInt16 && length > std::numeric_limits<int>::max())
    {
        refused = juce::String (length) + " samples, more than a float stem holds";
        return false;
    }
    // A head window is decoded in whole chunks.
    const auto chunk = ChunkLoadMap::defaultChunkSize;
    const auto headStart = window.start / chunk * chunk, headEnd = std::min (length, (window.end + chunk - 1) / chunk * chunk);
    auto claim = claimDecodeMemory (headOnly16 ? wholeDecodeBytes (reader.numChannels, std::max<juce::int64> (0, headEnd - headStart), true, 0.0, 0.0)
                                               : wholeDecodeBytes (hasAudio ? reader.numChannels : 0, length, asInt16, reader.sampleRate,
                                                                   offRate ? sessionRate : reader.sampleRate));
    if (! claim.isAdmitted())
    {
        refused = claim.refusal();
        return false;
    }
    if (headOnly16)
    {
        samples.allocateInt16 ((int) reader.numChannels, length, true);
        track.markHeadOnly (window.end, length, track.url, false);
        if (window.end <= window.start)
            return true;
        // The window's pages are made resident at once, and counted by the system from then on.
        samples.populateMissingChunks (window.start, window.end - window.start, claim);
        std::vector<std::vector<int>> scratch;
        return samples.decodeInt16Range (reader, scratch, window.start, window.end - window.start, true, stop);
    }
    // A 16-bit stem is at the session's rate already; a float one is converted only when off-rate.
    return samples.decodeWhole (reader, asInt16, offRate ? sessionRate : reader.sampleRate, stop, &claim);
}

bool PreloadedTrack::holdsAudio() const { return samples->holdsAudio(); }

void PreloadedTrack::markHeadOnly (juce::int64 headEnd, juce::int64 total, const juce::String& source, bool fromCache)
{
    isHeadOnly = true;
    headEndSample = headEnd;
    totalSamples = total;
    complementSource = source;
    complementFromCache = fromCache;
}

void Preloader::buildPremix (PreloadedSession& session, const PreloadRequest& request)
{
    const auto id8 = first8 (session.songId);
    const auto region = juce::String (request.countOverlayStartSec, 2) + ".." + juce::String (request.countOverlayEndSec, 2);
    auto premix = hooks.musicPremix (session, request.countOverlayStartSec, request.countOverlayEndSec);
    if (premix == nullptr)
    {
        client.debugLog ("[COUNT-OVERLAY] SKIP song=" + id8 + juce::String::fromUTF8 (" \xe2\x80\x94 buildCountOverlayBuffer returned null (region=[")
                         + region + "]s)");
        return;
    }

    const auto length = premix->getNumSamples();
    double peak = 0.0, sumSquares = 0.0;
    for (int c = 0; c < premix->getNumChannels(); ++c)
        for (int s = 0; s < length; ++s)
        {
            const double v = premix->getSample (c, s);
            peak = std::max (peak, std::abs (v));
            sumSquares += v * v;
        }
    const auto rms = std::sqrt (sumSquares / (double) std::max (1, premix->getNumChannels() * length));
    client.debugLog ("[COUNT-OVERLAY] pre-mixed song=" + id8 + " region=[" + region + "]s samples=" + juce::String (length) + " dur="
                     + juce::String ((double) length / session.sampleRate, 2) + "s tracks=" + juce::String ((int) session.tracks.size())
                     + " peak=" + juce::String (peak, 4) + " rms=" + juce::String (rms, 4));

    if (verboseDiagnostics.load())
        dumpPremix (session, *premix);

    session.premix = std::move (premix);
    session.premixStartSec = request.countOverlayStartSec;
    session.premixEndSec = request.countOverlayEndSec;
}

// The premix as a WAV file under "_debug", for listening to what the count overlay will play.
void Preloader::dumpPremix (const PreloadedSession& session, const juce::AudioBuffer<float>& premix)
{
    // The song id names a file: it must stay a single legal name inside "_debug".
    const auto name = juce::File::createLegalFileName (session.songId);
    if (hooks.storageRoot == nullptr || name.isEmpty() || name == "." || name == "..")
        return;
    const auto folder = hooks.storageRoot().getChildFile ("_debug");
    folder.createDirectory();
    const auto file = folder.getChildFile ("countoverlay_" + name + ".wav");
    if (writeWav16 (file, premix, session.sampleRate))
        client.debugLog (juce::String::fromUTF8 ("[COUNT-OVERLAY] dumped WAV \xe2\x86\x92 ") + file.getFullPathName());
}
} // namespace quorvelle
