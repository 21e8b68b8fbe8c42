// The song loader: a song's stems decoded on a pool of workers into loaded tracks with their
// chains, and the complement fill of head-only stems.
#include "audio/loading/SongLoader.h"

#include "audio/loading/DecodeMemory.h"
#include "audio/loading/StemDescription.h"
#include "platform/EventSink.h"
#include "platform/RegularFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvelle
{
// The state one song load shares with its workers. Each worker writes only the slots of the stems
// it took; the pool hands out the stems and settles the song's rate.
struct SongLoader::SongLoad
{
    SongLoad (const Request& r, juce::uint64 g) : request (r), generation (g) {}

    const Request& request;
    const juce::uint64 generation;
    int numStems = 0;
    StemDecodePool pool;
    std::vector<std::optional<TrackLoadEntry>> slots;
    std::vector<juce::MemoryBlock> fetched;
    std::vector<juce::String> urls;
    std::vector<juce::int64> counted; // the lengths found by decoding at the open, -1 none
    std::vector<juce::String> countedOf; // the streams they were found for
    std::vector<double> openMs, decodeMs, decodedMiB, finishMs;
    double startMs = juce::Time::getMillisecondCounterHiRes();
};

SongLoader::SongLoader (LoadClient clientIn, Hooks hooksIn)
    : LoadRequestWorker ("TrackLoader", juce::Thread::Priority::normal), client (std::move (clientIn)), hooks (std::move (hooksIn))
{
}

SongLoader::~SongLoader()
{
    // A fill or a stretch-cache load held in a read is abandoned about a second after this, so the
    // run returns.
    fillWork.stop();
    cacheWork.stop();
    stopWithin (3000);
}

int SongLoader::workerCount (int items) const
{
    return StemDecodePool::workerCount (items, cpuCountForTesting);
}

void SongLoader::startLoad (const SongTrackList& tracks, double deviceRate, int ticket, const SongTrackList& peakTracks)
{
    Request request;
    request.tracks = tracks;
    request.peakTracks = peakTracks;
    request.sampleRate = deviceRate;
    request.ticket = ticket;
    request.songId = hooks.loadingSongId();
    request.leadPadSeconds = hooks.leadPadSeconds();
    submit (std::move (request));
}

void SongLoader::startComplementFill (std::vector<ComplementFillJob> jobs)
{
    Request request;
    request.complement = true;
    request.jobs = std::move (jobs);
    request.songId = hooks.loadingSongId();
    request.leadPadSeconds = hooks.leadPadSeconds();
    submit (std::move (request));
}

void SongLoader::startCacheLoad (std::shared_ptr<StretchCacheActivation> activation, int ticket)
{
    Request request;
    request.ticket = ticket;
    request.songId = activation->songId;
    request.leadPadSeconds = activation->leadPadSeconds;
    request.cacheActivation = std::move (activation);
    submit (std::move (request));
}

void SongLoader::runRequest (Request& request, juce::uint64 runGeneration)
{
    if (request.complement)
        runComplementFill (request, runGeneration);
    else if (request.cacheActivation != nullptr)
        runCacheLoad (request, runGeneration);
    else
        runSongLoad (request, runGeneration);
}

void SongLoader::refuseRequest (Request& request, const juce::String& why)
{
    // Answered as a run answers items that found no thread: each stem or job named with the
    // reason, and the load's result (without them), so that nothing waits for it.
    const auto reason = [&why] (const juce::String& what) { return "no thread to " + what + " (" + why + ")"; };
    if (request.complement)
    {
        for (const auto& job : request.jobs)
            reportFillFailure (request, job, reason ("fill it"));
        return;
    }
    if (request.cacheActivation != nullptr)
    {
        auto activation = std::move (request.cacheActivation);
        juce::Logger::writeToLog ("TrackLoader: " + reason ("read the stretch cache") + " for " + activation->songId);
        if (activation->toFind)
        {
            // Its files were not looked for: each pending stem is named, and the song answered as
            // one from the cache that has none.
            activation->toFind = false;
            activation->stems.clear();
            for (const auto& track : activation->pendingTracks)
                activation->stems.push_back ({ StemDescription::fromTrack (track) });
            client.postToMessageThread ([done = hooks.onCacheLookedUp, ticket = request.ticket] { if (done != nullptr) done (true, ticket); });
        }
        activation->decoded.clear();
        activation->decoded.resize (activation->stems.size());
        for (const auto& stem : activation->stems)
        {
            juce::Logger::writeToLog ("activateFromStretchCache: FAILED track " + stem.trackId + " (" + stem.name + ") " + reason ("load it"));
            postTrackLoadError (activation->songId, stem.trackId, stem.name, stem.url, reason ("load it"));
        }
        client.postToMessageThread ([done = hooks.onCacheLoaded, activation, ticket = request.ticket] { done (activation, ticket); });
        return;
    }
    const auto total = request.tracks.size();
    for (int i = 0; i < total; ++i)
    {
        const auto& stem = request.tracks[i];
        juce::Logger::writeToLog ("TrackLoader: FAILED track " + stem.id + " (" + stem.name + ") url=[" + stem.url + "] " + reason ("load it"));
        postTrackLoadError (request.songId, stem.id, stem.name, stem.url, reason ("load it"));
        postEvent (makeObject ({ { "action", "LOAD_PROGRESS" },
                                 { "songId", request.songId },
                                 { "trackIndex", i },
                                 { "totalTracks", total },
                                 { "progress", (int) ((float) (i + 1) / (float) total * 100.0f) } }));
    }
    auto result = std::make_shared<TrackLoadResult>();
    result->songTracks = request.tracks;
    result->peakTracks = request.peakTracks;
    result->sampleRate = request.sampleRate > 0.0 ? request.sampleRate : 44100.0;
    client.postToMessageThread ([done = hooks.onSongLoaded, result, ticket = request.ticket] { done (result, ticket); });
}

void SongLoader::postEvent (juce::var payload)
{
    client.postToMessageThread ([send = client.sender(), payload = std::move (payload)] { send (payload); });
}

//==============================================================================
void SongLoader::runSongLoad (const Request& request, juce::uint64 runGeneration)
{
    auto result = std::make_shared<TrackLoadResult>();
    result->songTracks = request.tracks;
    result->peakTracks = request.peakTracks;

    SongLoad load (request, runGeneration);
    load.numStems = request.tracks.size();
    const auto n = (size_t) load.numStems;
    load.slots.resize (n);
    load.fetched.resize (n);
    load.urls.resize (n);
    load.counted.assign (n, -1);
    load.countedOf.resize (n);
    load.openMs.assign (n, 0.0);
    load.decodeMs.assign (n, 0.0);
    load.decodedMiB.assign (n, 0.0);
    load.finishMs.assign (n, 0.0);

    StemDecodePool::Hooks poolHooks;
    poolHooks.decodeStem = [this, &load] (int index, const StopCheck& stop) { return loadStem (load, index, stop); };
    poolHooks.onStemException = [this, &load] (int index, const std::optional<juce::String>& what)
    {
        const auto& stem = load.request.tracks[index];
        reportStemFailure (load, stem.id, stem.name, stem.url,
                           what.has_value() ? "load failed: " + *what : juce::String ("load failed: unknown exception"));
        return StemDecodePool::Outcome::failed;
    };
    // A stem stuck in a decoder: reported as a stem that failed, its fetched bytes kept for the
    // reader that may still read them.
    poolHooks.onStemStalled = [this, &load] (int index, double quietMs, bool stopping, StemDecodePool::KeptAlive& keep)
    {
        keep.push_back (std::make_shared<juce::MemoryBlock> (std::move (load.fetched[(size_t) index])));
        if (stopping)
            return StemDecodePool::Outcome::endsRun;
        const auto& stem = load.request.tracks[index];
        reportStemFailure (load, stem.id, stem.name, stem.url,
                           "decode stalled: no progress in " + juce::String (quietMs / 1000.0, 1) + " s; abandoned");
        return StemDecodePool::Outcome::failed;
    };
    poolHooks.onProgress = [this, &load] (int done, int total) { reportProgress (load, done, total); };
    // A stem whose medium has not answered for a second (a disk spinning up, a share's link down):
    // the front end hears the load waits for it, and again once it goes on.
    poolHooks.onMediumWait = [this, &load] (bool waiting)
    {
        if (runShouldStop (load.generation))
            return;
        const auto done = load.pool.finishedCount();
        juce::Logger::writeToLog ("TrackLoader: song " + load.request.songId.substring (0, 8)
                                  + (waiting ? " waits for its medium" : " goes on: its medium answers"));
        postEvent (makeObject ({ { "action", "LOAD_PROGRESS" },
                                 { "songId", load.request.songId },
                                 { "trackIndex", done },
                                 { "totalTracks", load.numStems },
                                 { "progress", (int) ((float) done / (float) load.numStems * 100.0f) },
                                 { "waitingForMedium", waiting } }));
    };
    const auto workers = workerCount (load.numStems);
    load.pool.run (load.numStems, workers, request.sampleRate > 0.0 ? request.sampleRate : 44100.0, poolHooks,
                   StopCheck { [this, runGeneration] { return runShouldStop (runGeneration); } });

    if (runShouldStop (runGeneration) || load.pool.wasEnded())
        return; // the decoded tracks go with `load`

    for (size_t i = 0; i < n; ++i)
    {
        if (load.slots[i].has_value())
            result->tracks.push_back (std::move (*load.slots[i]));
        // The peaks read the fetched bytes, and the lengths counted here, again.
        if (load.fetched[i].getSize() > 0 || load.counted[i] >= 0)
            result->downloads.push_back ({ load.urls[i], std::move (load.fetched[i]), load.counted[i], load.countedOf[i] });
    }
    result->sampleRate = load.pool.songRate();
    logSongLoad (load, workers);

    if (runShouldStop (runGeneration))
        return;
    const auto ticket = request.ticket;
    client.postToMessageThread ([done = hooks.onSongLoaded, result, ticket] { done (result, ticket); });
}

void SongLoader::logSongLoad (const SongLoad& load, int workers)
{
    double openTotal = 0, decodeTotal = 0, mib = 0, firstFinish = 0, lastFinish = 0;
    for (size_t i = 0; i < load.slots.size(); ++i)
    {
        openTotal += load.openMs[i];
        decodeTotal += load.decodeMs[i];
        mib += load.decodedMiB[i];
        if (load.finishMs[i] > 0.0)
        {
            firstFinish = firstFinish > 0.0 ? std::min (firstFinish, load.finishMs[i]) : load.finishMs[i];
            lastFinish = std::max (lastFinish, load.finishMs[i]);
        }
    }
    client.debugLog ("TrackLoader: song " + load.request.songId.substring (0, 8) + " | stems=" + juce::String (load.numStems)
                     + " | open=" + juce::String (openTotal, 0) + "ms decode=" + juce::String (decodeTotal, 0)
                     + "ms | decoded=" + juce::String (mib, 1) + " MiB");
    client.debugLog ("TrackLoader: workers=" + juce::String (workers) + " | songRate=" + juce::String (load.pool.songRate())
                     + " | first done=" + juce::String (firstFinish, 0) + "ms last done=" + juce::String (lastFinish, 0) + "ms");
}

void SongLoader::reportProgress (SongLoad& load, int done, int total)
{
    if (runShouldStop (load.generation))
        return;
    const auto progress = (int) ((float) (done + 1) / (float) total * 100.0f);
    postEvent (makeObject ({ { "action", "LOAD_PROGRESS" },
                                   { "songId", load.request.songId },
                                   { "trackIndex", done },
                                   { "totalTracks", total },
                                   { "progress", progress } }));
}

void SongLoader::reportStemFailure (SongLoad& load, const juce::String& id, const juce::String& name,
                                                       const juce::String& url, const juce::String& diag)
{
    juce::Logger::writeToLog ("TrackLoader: FAILED track " + id + " (" + name + ") url=[" + url + "] " + diag);
    if (! runShouldStop (load.generation))
        postTrackLoadError (load.request.songId, id, name, url, diag);
}

void SongLoader::postTrackLoadError (const juce::String& songId, const juce::String& id, const juce::String& name, const juce::String& url,
                                     const juce::String& diag)
{
    const auto utf8 = url.toRawUTF8();
    postEvent (makeObject ({ { "action", "TRACK_LOAD_ERROR" },
                             { "songId", songId },
                             { "trackId", id },
                             { "trackName", name },
                             { "url", url },
                             { "urlB64", juce::Base64::toBase64 (utf8, std::strlen (utf8)) },
                             { "diag", diag } }));
}

namespace
{
// "exists=YES size=… path=…" or "exists=NO path=…" for a "file://" url; "reader=null" otherwise.
// The look at the file waits on its medium as the open did (platform::lookAtFile), judged by the
// worker's watch.
juce::String openFailureDiag (const juce::String& url)
{
    if (! url.startsWith ("file://"))
        return "reader=null";
    const auto path = url.substring (7);
    const auto file = juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File::getCurrentWorkingDirectory().getChildFile (path);
    if (path.isNotEmpty())
        if (const auto look = platform::lookAtFile (file); look.found)
            return "exists=YES size=" + juce::String (look.size) + " path=" + file.getFullPathName();
    return "exists=NO path=" + file.getFullPathName();
}
} // namespace

// One stem of a song load. Whatever goes wrong with it (a failed allocation included) costs this
// stem only: it answers TRACK_LOAD_ERROR and the worker goes on with the next.
StemDecodePool::Outcome SongLoader::loadStem (SongLoad& load, int i, const StopCheck& stop)
{
    using Outcome = StemDecodePool::Outcome;
    const auto slot = (size_t) i;
    const auto& stem = load.request.tracks[i];
    const auto& id = stem.id;
    const auto& url = stem.url;
    const auto& name = stem.name;
    load.urls[slot] = url;

    const auto openStart = juce::Time::getMillisecondCounterHiRes();
    juce::String why;
    StemOpenOptions opened;
    auto reader = openPooledStem (client.formats(), url, { "TrackLoader: ", true, 15000, load.request.leadPadSeconds }, load.fetched[slot],
                                  &why, stop, &opened);
    // A stop (or an abandoned worker) returns before anything of the run is written.
    if (stop())
        return Outcome::endsRun;
    load.openMs[slot] = juce::Time::getMillisecondCounterHiRes() - openStart;
    if (reader == nullptr)
    {
        const auto diag = openFailureDiag (url);
        // Abandoned in that look: nothing of the run is written.
        if (stop())
            return Outcome::endsRun;
        reportStemFailure (load, id, name, url, (why.isNotEmpty() ? "refused: " + why + " " : juce::String()) + diag);
        return Outcome::failed;
    }
    load.counted[slot] = opened.countedLength;
    load.countedOf[slot] = opened.countedOf;

    const bool hasAudio = reader->numChannels > 0 && reader->lengthInSamples > 0;
    if (! hasAudio)
        juce::Logger::writeToLog ("TrackLoader: Reader for " + id + " has no audio data");
    const double songRate = load.pool.songRate (reader->sampleRate);

    // Sources of at most 16 integer bits are held as 16-bit samples, the rest as float. A reader
    // without audio becomes a silent stem on either road.
    const bool asInt16 = hasAudio && reader->bitsPerSample >= 1 && reader->bitsPerSample <= 16 && ! reader->usesFloatingPointData;
    // Float samples live in one buffer indexed by int: a longer stem is refused, not cut.
    if (hasAudio && ! asInt16 && reader->lengthInSamples > std::numeric_limits<int>::max())
    {
        reportStemFailure (load, id, name, url, "refused: " + juce::String (reader->lengthInSamples) + " samples, more than a float stem holds");
        return Outcome::failed;
    }
    // The samples are claimed before anything is allocated for them: a stem that does not fit in
    // memory is refused alone, and the rest of the song loads.
    auto claim = claimDecodeMemory (hasAudio ? wholeDecodeBytes (reader->numChannels, reader->lengthInSamples, asInt16, reader->sampleRate, songRate) : 0);
    if (! claim.isAdmitted())
    {
        reportStemFailure (load, id, name, url, "refused: " + claim.refusal());
        return Outcome::failed;
    }
    const auto decodeStart = juce::Time::getMillisecondCounterHiRes();
    auto samples = std::make_shared<StemSamples>();
    // The take the samples are of: the file as it was opened for them.
    samples->original = platform::fileStampOfIdentity (opened.fileIdentity);
    const bool decoded = samples->decodeWhole (*reader, asInt16, songRate, stop, &claim);
    if (stop())
        return Outcome::endsRun;
    auto track = std::make_unique<LoadedTrack> (std::move (samples));
    load.decodeMs[slot] = juce::Time::getMillisecondCounterHiRes() - decodeStart;
    load.decodedMiB[slot] = (double) std::max (0, track->getNumChannels()) * std::max (0, track->getNumSamples())
                            * (asInt16 ? 2.0 : 4.0) / 1048576.0;
    load.finishMs[slot] = juce::Time::getMillisecondCounterHiRes() - load.startMs;
    client.debugLog ("TrackLoader: stem " + juce::String (i + 1) + "/" + juce::String (load.numStems) + " " + name
                     + " | open=" + juce::String (load.openMs[slot], 0) + "ms decode=" + juce::String (load.decodeMs[slot], 0)
                     + "ms | " + juce::String (load.decodedMiB[slot], 1) + " MiB " + (asInt16 ? "int16" : "float32")
                     + " | at " + juce::String (load.finishMs[slot], 0) + "ms");
    // The read has ended: closing the reader (an MP3 reader's buffers, on a busy machine) is no stall.
    DecodeWatch::finishing();
    reader.reset();

    if (stop())
        return Outcome::endsRun;
    if (! decoded)
    {
        // A read error costs this stem only; the rest of the song still loads.
        reportStemFailure (load, id, name, url, "read FAILED a mitad de decode");
        return Outcome::failed;
    }
    load.slots[slot] = makeLoadEntry (std::move (track), stem, asInt16);
    return Outcome::decoded;
}

// The decoded stem with its chain (samples, gain at the stem's volume, tap) and its entry.
TrackLoadEntry SongLoader::makeLoadEntry (std::unique_ptr<LoadedTrack> track, const SongTrack& stem,
                                                                          bool asInt16)
{
    const auto description = StemDescription::fromTrack (stem);

    track->isInt16 = asInt16;
    track->describe (description);
    track->makeChain (track->makeSampleSource(), 0.02f, false);
    return { description.trackId, std::move (track) };
}

//==============================================================================
void SongLoader::runComplementFill (Request& request, juce::uint64 runGeneration)
{
    const auto numJobs = (int) request.jobs.size();
    if (numJobs == 0)
        return;

    const auto start = juce::Time::getMillisecondCounterHiRes();
    std::vector<char> filled ((size_t) numJobs, 0); // written only while the run waits for its jobs
    // Each job on a watched thread: one whose read stalls is abandoned and named with its reason,
    // and a stop never waits on it.
    fillWork.runBatch (numJobs, workerCount (numJobs),
        [this, &request, &filled] (int j, const StopCheck& stop, juce::String&)
        {
            const bool done = complementFillWorker (request, j, stop);
            if (stop())
                return WorkOutcome::stopped; // nothing of the run is touched once stopped
            filled[(size_t) j] = done ? 1 : 0;
            return done ? WorkOutcome::done : WorkOutcome::failed;
        },
        [this, &request, runGeneration] (int j, WorkOutcome outcome, const juce::String& why)
        {
            // The job answered its own failures; what ended it without that (a stall, no thread,
            // an exception) is said here.
            if (outcome == WorkOutcome::failed && why.isNotEmpty() && ! runShouldStop (runGeneration))
                reportFillFailure (request, request.jobs[(size_t) j], why.startsWith ("stalled") ? "fill " + why : why);
        },
        [this, runGeneration] { return runShouldStop (runGeneration); });

    // Marks the stems that are whole now, on the message thread, if they are still loaded.
    std::vector<std::shared_ptr<StemSamples>> completed;
    for (size_t j = 0; j < request.jobs.size(); ++j)
        if (filled[j] != 0 && request.jobs[j].markComplete)
            completed.push_back (request.jobs[j].samples);
    if (! completed.empty())
        client.postToMessageThread ([done = hooks.onStemsCompleted, completed] { done (completed); });

    request.jobs.clear();
    // A job refused (by memory, by its file) or cut short is named by its own error; the summary
    // says how many stems are still only their head.
    const auto wall = " | wall=" + juce::String (juce::Time::getMillisecondCounterHiRes() - start, 0) + "ms";
    const auto done = (int) std::count (filled.begin(), filled.end(), 1);
    if (done == numJobs)
        client.debugLog ("[F5-FILL] complemento rellenado | jobs=" + juce::String (numJobs) + wall);
    else
        client.debugLog ("[F5-FILL] complemento NO rellenado | jobs=" + juce::String (numJobs) + " | rellenados=" + juce::String (done)
                         + " | sin rellenar=" + juce::String (numJobs - done) + wall);
}

// A fill that fails (a failed allocation included) leaves the stem head-only, and the stem is
// named with its reason, worded as a song load words it: never skipped in silence.
void SongLoader::reportFillFailure (const Request& request, const ComplementFillJob& job, const juce::String& diag)
{
    juce::Logger::writeToLog ("TrackLoader: FAILED complement of track " + job.trackId + " (" + job.trackName + ") url=[" + job.sourceUrl + "] "
                              + diag);
    postTrackLoadError (request.songId, job.trackId, job.trackName, job.sourceUrl, diag);
}

bool SongLoader::complementFillWorker (const Request& request, int j, const StopCheck& stop)
{
    // What the job reads and writes is its own from here: an abandoned job may outlive the run.
    auto job = request.jobs[(size_t) j];
    const auto leadPadSeconds = request.leadPadSeconds;
    if (job.samples == nullptr || job.samples->int16Channels == nullptr || job.fromSample >= job.toSample)
        return false;
    const auto fail = [&] (const juce::String& diag)
    {
        if (! stop())
            reportFillFailure (request, job, diag);
        return false;
    };
    try
    {
        // The rest of the stem is claimed before a page of it is written: a rest that does not
        // fit is refused with its reason, and the stem keeps its head (silence after it).
        auto claim = claimDecodeMemory (job.samples->missingChunkBytes (job.fromSample, job.toSample - job.fromSample));
        if (! claim.isAdmitted())
            return fail ("refused: " + claim.refusal());
        // The claim above is what the fill admits: a length counted while the file opens is
        // bounded by the longest stem only, not by memory a second time.
        juce::String why;
        StemOpenOptions claimedAbove;
        claimedAbove.claimsWholeDecode = false;
        claimedAbove.knownLength = job.countedLength;
        claimedAbove.knownLengthOf = job.countedOf;
        auto reader = openLocalReader (client.formats(), job.sourceUrl, &why, &claimedAbove);
        if (stop())
            return false;
        if (job.padded)
            reader = createPaddedReader (std::move (reader), leadPadSeconds);
        if (reader == nullptr)
            return fail ((why.isNotEmpty() ? "refused: " + why + " " : juce::String()) + openFailureDiag (job.sourceUrl));

        // A reader of another shape than the stem's head (the file changed since) writes nothing.
        if ((int) reader->numChannels != job.samples->numChannels() || reader->lengthInSamples != job.samples->numSamples())
            return fail ("refused: the file is " + juce::String (reader->numChannels) + " channels of " + juce::String (reader->lengthInSamples)
                         + " samples, the stem loaded from it " + juce::String (job.samples->numChannels()) + " of "
                         + juce::String (job.samples->numSamples()));
        // A file replaced since the head was read fills the rest from another take: the samples no
        // longer vouch for either.
        if (job.samples->original.answer == platform::FileStamp::Answer::found
            && ! platform::isSameTake (platform::fileStampOfIdentity (claimedAbove.fileIdentity), job.samples->original))
            job.samples->originalReplaced = true;
        job.samples->populateMissingChunks (job.fromSample, job.toSample - job.fromSample, claim);
        std::vector<std::vector<int>> scratch ((size_t) reader->numChannels, std::vector<int> ((size_t) stemDecodeChunk));
        if (job.samples->decodeInt16Range (*reader, scratch, job.fromSample, job.toSample - job.fromSample, true, stop))
            return true;
        return fail ("read FAILED a mitad de decode");
    }
    catch (const std::exception& e)
    {
        return fail ("load failed: " + juce::String (e.what()));
    }
    catch (...)
    {
        return fail ("load failed: unknown exception");
    }
}
} // namespace quorvelle
