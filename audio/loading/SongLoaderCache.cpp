// The song loader's stretch-cache load: the files a LOAD_SONG chose from the stretch cache,
// decoded on the workers and handed back to the message thread.
#include "audio/loading/SongLoader.h"

#include "audio/loading/DecodeMemory.h"
#include "audio/loading/WatchedWork.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

namespace quorvelle
{
namespace
{
// A cached file at the song's rate is read in pieces spread over the workers (each with its own
// reader, each writing its own range), so a song of fewer stems than workers, or of one long
// stem, still keeps every worker busy. Pieces are whole decode chunks: no two overlap.
constexpr juce::int64 pieceSamples = (juce::int64) stemDecodeChunk * 256;
} // namespace

// What the jobs of one stretch-cache load share with its run. Every job holds it, so that a job
// abandoned in a read (its thread may go on after the run, and the loader, have gone) reads and
// writes only what it keeps alive: the inputs, copied from the activation before any job starts;
// the stems' results and the pieces, handed over under `lock` until the run has taken them; the
// samples its own piece writes into. Each job writes only its own stem's slot or its own piece's
// range, and once the run has taken them the load holds no stem's samples.
struct SongLoader::CacheLoad
{
    struct Piece
    {
        juce::String file;
        size_t stem;
        std::shared_ptr<StemSamples> samples; // the stem's, kept alive by the piece while it is written
        juce::int64 start, length;
    };

    CacheLoad (const LoadClient& c, const StretchCacheActivation& activation)
        : client (c), stems (activation.stems), matchedRate (activation.matchedRate), leadPadSeconds (activation.leadPadSeconds),
          numStems ((int) stems.size()), decoded ((size_t) numStems), pieced ((size_t) numStems),
          pieceFailed (std::make_unique<std::atomic<bool>[]> ((size_t) numStems))
    {
    }

    // A job's line, unless the job has been abandoned: its owner may be gone by then.
    void log (const juce::String& line) const
    {
        if (! WatchedWork::currentJobAbandoned())
            client.debugLog (line);
    }

    // The piece a job is to read; null once the run has gone on without it.
    std::shared_ptr<const Piece> pieceToRead (int p)
    {
        const std::scoped_lock guard (lock);
        return piecesTaken ? nullptr : pieces[(size_t) p];
    }

    const LoadClient client;
    const std::vector<StretchCacheStem> stems;
    const double matchedRate, leadPadSeconds;
    const int numStems;
    std::mutex lock;
    bool stemsTaken = false;                           // under `lock`: a stem's job ending later keeps what it read
    std::vector<std::unique_ptr<LoadedTrack>> decoded; // under `lock`, one slot per stem
    std::vector<std::shared_ptr<StemSamples>> pieced;  // under `lock`: the samples of the stems read in pieces
    bool piecesTaken = false;                          // under `lock`: a piece's job not started yet reads nothing
    std::vector<std::shared_ptr<const Piece>> pieces;  // under `lock`
    std::unique_ptr<std::atomic<bool>[]> pieceFailed;  // per stem: a piece of it failed; its other pieces are skipped
};

void SongLoader::runCacheLoad (Request& request, juce::uint64 runGeneration)
{
    const auto activation = std::move (request.cacheActivation);
    const auto load = std::make_shared<CacheLoad> (client, *activation);
    const auto numStems = load->numStems;
    const StopCheck stop { [this, runGeneration] { return cacheWork.isStopping() || runShouldStop (runGeneration); } };
    activation->decoded.clear();
    activation->decoded.resize ((size_t) numStems);
    // A stem whose job did not end by itself (a stalled read, no thread) or a piece of which failed.
    // Set by the items' ends, which may run at once on their threads.
    std::vector<std::atomic<bool>> failed ((size_t) numStems);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    decodeCacheStems (load, failed, runGeneration);
    {
        // From here a job that ends late (abandoned, then its read returned) keeps what it read.
        const std::scoped_lock lock (load->lock);
        load->stemsTaken = true;
        for (size_t i = 0; i < (size_t) numStems; ++i)
        {
            auto track = std::move (load->decoded[i]);
            const auto inPieces = std::move (load->pieced[i]);
            if (failed[i])
                continue;
            activation->decoded[i] = std::move (track);
            if (inPieces != nullptr)
                for (juce::int64 at = 0, length = inPieces->numSamples(); at < length; at += pieceSamples)
                    load->pieces.push_back (std::make_shared<const CacheLoad::Piece> (
                        CacheLoad::Piece { load->stems[i].file, i, inPieces, at, std::min (pieceSamples, length - at) }));
        }
    }
    if (stop())
        return; // the decoded stems go with the activation
    readCachePieces (load, failed, runGeneration);
    {
        // A piece abandoned in its read holds its own stem's samples, and no other's.
        const std::scoped_lock lock (load->lock);
        load->piecesTaken = true;
        load->pieces.clear();
    }
    if (stop())
        return;
    dropFailedCacheStems (*activation, failed);
    client.debugLog ("activateFromStretchCache: decoded " + juce::String (numStems) + " stems on " + juce::String (workerCount (numStems))
                     + " workers in " + juce::String (juce::Time::getMillisecondCounterHiRes() - start, 0) + "ms");
    const auto ticket = request.ticket;
    client.postToMessageThread ([done = hooks.onCacheLoaded, activation, ticket] { done (activation, ticket); });
}

void SongLoader::decodeCacheStems (const std::shared_ptr<CacheLoad>& load, std::vector<std::atomic<bool>>& failed, juce::uint64 runGeneration)
{
    // Each stem on a watched thread of its own: one whose read stalls is abandoned and left out,
    // and a stop never waits on it. The job holds the load, never the loader.
    cacheWork.runBatch (load->numStems, workerCount (load->numStems),
        [load] (int i, const StopCheck& stop, juce::String&)
        {
            const auto& file = load->stems[(size_t) i].file;
            // A stem that fails (a failed allocation included) is left out; the rest still load.
            try
            {
                return decodeCacheStem (*load, i, stop) ? WorkOutcome::done : WorkOutcome::stopped;
            }
            catch (const std::exception& e)
            {
                load->log ("activateFromStretchCache: FAILED to read " + file + ": " + juce::String (e.what()));
            }
            catch (...)
            {
                load->log ("activateFromStretchCache: FAILED to read " + file);
            }
            return WorkOutcome::done;
        },
        [&failed] (int i, WorkOutcome outcome, const juce::String&)
        {
            // A job that ended by itself said what became of its stem; any other is left out.
            if (outcome != WorkOutcome::done)
                failed[(size_t) i] = true;
        },
        [this, runGeneration] { return runShouldStop (runGeneration); });
}

bool SongLoader::decodeCacheStem (CacheLoad& load, int i, const StopCheck& stop)
{
    const auto& stem = load.stems[(size_t) i];
    // The job is a read of a file, its open included: a job that goes quiet is held in it.
    DecodeWatch::arm();
    // An original is read as any stem is; a stretched file is this program's own WAV, read under
    // the same rules since the folder could hold anything by now.
    juce::String why;
    auto reader = stem.unchanged ? createPaddedReader (openRegularFileReader (load.client.formats(), juce::File (stem.file), &why, stop),
                                                       load.leadPadSeconds)
                                 : openRegularWavReader (juce::File (stem.file), &why);
    if (why.isNotEmpty())
        load.log ("activateFromStretchCache: refused " + stem.file + ": " + why);
    if (reader == nullptr || reader->lengthInSamples < 1 || reader->numChannels < 1 || reader->lengthInSamples > std::numeric_limits<int>::max())
    {
        load.log ("activateFromStretchCache: FAILED to open/read (or empty): " + stem.file);
        return true;
    }

    // Stretched files are at the matched rate already; an original at another rate is converted
    // to it. A 16-bit source that does not read as such is tried as float.
    auto samples = std::make_shared<StemSamples>();
    const bool asInt16 = ! reader->usesFloatingPointData && reader->bitsPerSample >= 1 && reader->bitsPerSample <= 16;
    // The samples are claimed before anything is allocated for them; each block gives its part of
    // the claim back as its pages become resident.
    auto claim = claimDecodeMemory (wholeDecodeBytes (reader->numChannels, reader->lengthInSamples, asInt16, reader->sampleRate, load.matchedRate));
    if (! claim.isAdmitted())
    {
        load.log ("activateFromStretchCache: refused " + stem.file + ": " + claim.refusal());
        return true;
    }
    // The result goes to the run unless the run has gone on without this job.
    const auto handOver = [&load, i] (std::shared_ptr<StemSamples> whole, std::shared_ptr<StemSamples> inPieces)
    {
        const std::scoped_lock lock (load.lock);
        if (load.stemsTaken)
            return;
        load.decoded[(size_t) i] = std::make_unique<LoadedTrack> (std::move (whole));
        load.pieced[(size_t) i] = std::move (inPieces);
    };
    if (asInt16 && ! stem.unchanged && reader->sampleRate == load.matchedRate && reader->lengthInSamples > pieceSamples)
    {
        samples->allocateInt16 ((int) reader->numChannels, reader->lengthInSamples, claim);
        claim.release();
        handOver (samples, samples);
        return true;
    }
    bool decoded = asInt16 && samples->decodeWhole (*reader, true, load.matchedRate, stop, &claim);
    if (! decoded && ! stop())
    {
        // Tried again as float, which takes twice the bytes: claimed anew.
        samples->holdFloat (nullptr);
        claim.release();
        claim = claimDecodeMemory (wholeDecodeBytes (reader->numChannels, reader->lengthInSamples, false, reader->sampleRate, load.matchedRate));
        if (! claim.isAdmitted())
        {
            load.log ("activateFromStretchCache: refused " + stem.file + ": " + claim.refusal());
            return true;
        }
        decoded = samples->decodeWhole (*reader, false, load.matchedRate, stop, &claim);
    }
    if (stop())
        return false;
    if (! decoded)
    {
        load.log ("activateFromStretchCache: FAILED to open/read (or empty): " + stem.file);
        return true;
    }
    handOver (std::move (samples), nullptr);
    return true;
}

void SongLoader::readCachePieces (const std::shared_ptr<CacheLoad>& load, std::vector<std::atomic<bool>>& failed, juce::uint64 runGeneration)
{
    // Each piece on a watched thread of its own, with a reader of its own. A piece abandoned in its
    // read fails its stem, which is left out whole: the samples it may still write into are held
    // by the job, never handed on.
    const auto count = (int) load->pieces.size();
    cacheWork.runBatch (count, workerCount (count),
        [load] (int p, const StopCheck& stop, juce::String&)
        {
            const auto piece = load->pieceToRead (p);
            if (piece == nullptr)
                return WorkOutcome::stopped;
            if (load->pieceFailed[piece->stem].load())
                return WorkOutcome::done; // its stem is left out already
            // The job is a read of a file, its open included: a job that goes quiet is held in it.
            DecodeWatch::arm();
            try
            {
                std::vector<std::vector<int>> scratch;
                auto reader = openRegularWavReader (juce::File (piece->file));
                if (reader != nullptr && piece->samples->decodeInt16Range (*reader, scratch, piece->start, piece->length, false, stop))
                    return WorkOutcome::done;
            }
            catch (...)
            {
            }
            load->pieceFailed[piece->stem] = true;
            return stop() ? WorkOutcome::stopped : WorkOutcome::failed;
        },
        [&failed, &load] (int p, WorkOutcome outcome, const juce::String&)
        {
            // Run while the batch waits for its items: the pieces are still there.
            if (outcome != WorkOutcome::done)
                failed[load->pieces[(size_t) p]->stem] = true;
        },
        [this, runGeneration] { return runShouldStop (runGeneration); });
}

void SongLoader::dropFailedCacheStems (StretchCacheActivation& activation, const std::vector<std::atomic<bool>>& failed)
{
    // A stem with a piece that failed is left out whole.
    for (size_t i = 0; i < failed.size(); ++i)
        if (failed[i])
        {
            client.debugLog ("activateFromStretchCache: FAILED to open/read (or empty): " + activation.stems[i].file);
            activation.decoded[i].reset();
        }
}
} // namespace quorvelle
