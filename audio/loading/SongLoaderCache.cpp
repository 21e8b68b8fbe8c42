// The song loader's stretch-cache load: the files a LOAD_SONG chose from the stretch cache,
// decoded on the workers and handed back to the message thread. A cached file is used when it
// proves itself against its record (StretchCacheFile) and reads whole through the open that was
// proven; its original is never read for that, only its metadata asked, and one that does not
// answer at once leaves the file to serve. A file of an older build (no record) is measured
// against its original once, and then gains its record: an original whose medium must wake first
// (for the look at its metadata, or for the open and the reads of the measure) is waited for as
// long as any road waits for a waking medium, the front end told meanwhile. Any other stem is stretched again from its original, and a stem that cannot be had
// either way is named with its reasons.
#include "audio/loading/SongLoader.h"

#include "audio/loading/DecodeMemory.h"
#include "audio/loading/StemDescription.h"
#include "audio/loading/OfflineStretch.h"
#include "audio/loading/StretchCache.h"
#include "audio/loading/WatchedWork.h"
#include "platform/EventSink.h"
#include "platform/FileStamp.h"
#include "platform/MediumReads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace quorvelle
{
namespace
{
// A cached file at the song's rate is read in pieces spread over the workers (each with its own
// reader, each writing its own range), so a song of fewer stems than workers, or of one long
// stem, still keeps every worker busy. Pieces are whole decode chunks: no two overlap.
constexpr juce::int64 pieceSamples = (juce::int64) stemDecodeChunk * 256;

// What a stem's original is at the cached rate: its channels and its length, its lead pad included.
struct OriginalShape
{
    int channels = 0;
    juce::int64 length = 0;
};

// A stem's original, when it is a local file, with the lead pad; null with `why` when it cannot be
// had without a fetch. `fetched` holds the bytes of a fetched original for as long as the reader
// reads them; `take` receives the take opened (the file's size and modification time then).
std::unique_ptr<juce::AudioFormatReader> openOriginal (const LoadClient& client, const StretchCacheStem& stem, double leadPadSeconds,
                                                       juce::MemoryBlock& fetched, juce::String& why, const StopCheck& stop,
                                                       platform::FileStamp& take)
{
    take = {};
    if (stem.url.isEmpty())
    {
        why = "the stem names no original";
        return nullptr;
    }
    // An original the load would fetch is not fetched to stretch it again: the cache is there so
    // that a song comes back without its origin.
    if (! stem.url.startsWith ("/") && ! stem.url.startsWith ("file://"))
    {
        why = "the original is not a local file";
        return nullptr;
    }
    StemOpenOptions opened;
    auto reader = openPooledStem (client.formats(), stem.url, { "activateFromStretchCache: ", false, 15000, leadPadSeconds }, fetched, &why,
                                  stop, &opened);
    take = platform::fileStampOfIdentity (opened.fileIdentity);
    if (reader != nullptr && (reader->numChannels < 1 || reader->lengthInSamples < 1))
    {
        why = "the original holds no audio";
        return nullptr;
    }
    if (reader == nullptr && why.isEmpty())
        why = "the original is missing or unreadable (" + stem.url + ")";
    return reader;
}

// The files of every pending track of `activation` at the first rate that has them all (the
// device's, 44.1 kHz, 48 kHz), with that rate; none (rate 0) when no rate has them all. An
// unchanged stem plays from its original: it must be there, looked at within a short bound (one
// that does not answer, a hung share, is left to the decode's watched read).
// What the look for a song's cached files takes, copied from its activation.
struct CacheFilesWanted
{
    explicit CacheFilesWanted (const StretchCacheActivation& a)
        : songId (a.songId), pendingTracks (a.pendingTracks), root (a.root), ratio (a.ratio), deviceRate (a.deviceRate), semitones (a.semitones)
    {
    }
    juce::String songId;
    SongTrackList pendingTracks;
    juce::File root;
    double ratio, deviceRate;
    float semitones;
};

std::vector<StretchCacheStem> findStretchCacheStems (const CacheFilesWanted& activation, double& matchedRate,
                                                     const std::function<void (const juce::String&)>& log)
{
    const auto& pending = activation.pendingTracks;
    const auto ratio = activation.ratio;
    const auto semitones = activation.semitones;
    const double deviceRate = activation.deviceRate > 0.0 ? activation.deviceRate : 44100.0;
    log ("activateFromStretchCache: checking " + activation.songId + " bpmRatio=" + juce::String (ratio) + " semi=" + juce::String (semitones)
         + " deviceSR=" + juce::String (deviceRate) + " tracks=" + juce::String (pending.size()));

    std::map<juce::String, bool> originalThere;
    const auto isOriginalThere = [&originalThere] (const juce::File& original)
    {
        auto known = originalThere.find (original.getFullPathName());
        // A look at the original's medium, bounded here.
        const platform::MediumLook look;
        if (known == originalThere.end())
            known = originalThere.emplace (original.getFullPathName(), platform::fileStampWithin (original, originalStampBoundMs).answer
                                                                           != platform::FileStamp::Answer::missing)
                        .first;
        return known->second;
    };
    std::vector<StretchCacheStem> stems;
    matchedRate = 0.0;
    const double candidates[] = { deviceRate, 44100.0, 48000.0 };
    for (size_t c = 0; c < std::size (candidates) && matchedRate <= 0.0; ++c)
    {
        const double rate = candidates[c];
        const bool logMisses = c == 0;
        stems.clear();
        bool complete = true;
        for (const auto& track : pending)
        {
            StretchCacheStem stem { StemDescription::fromTrack (track) };
            const auto trackSemitones = stem.keyShift (semitones);
            juce::File file;
            if (std::abs (ratio - 1.0) < 1e-9 && std::abs (trackSemitones) < 0.001f)
            {
                stem.unchanged = true;
                file = localOriginalFile (stem.url);
                if (file == juce::File() || ! isOriginalThere (file))
                {
                    if (logMisses)
                        log ("activateFromStretchCache: MISS (original de track no-op ilegible) track=" + stem.trackId);
                    complete = false;
                    break;
                }
            }
            else
            {
                file = stretchCachePath (activation.root, activation.songId, stem.trackId, ratio, trackSemitones, rate);
                if (! isStretchCacheFilePresent (file))
                {
                    if (logMisses)
                        log ("activateFromStretchCache: MISS @" + juce::String ((int) rate) + " track=" + stem.trackId);
                    complete = false;
                    break;
                }
            }
            stem.file = file.getFullPathName();
            stems.push_back (std::move (stem));
            // Each stem looked at is a step of the look's job.
            DecodeWatch::beat();
        }
        if (complete)
            matchedRate = rate;
    }
    return stems;
}

// No complete set, or one of originals only (nothing to gain over the normal load): a miss.
bool isFullStretchCacheHit (const juce::String& songId, const std::vector<StretchCacheStem>& stems, double matchedRate,
                            const std::function<void (const juce::String&)>& log)
{
    if (matchedRate <= 0.0)
    {
        log ("activateFromStretchCache: no cache found at any sample rate");
        return false;
    }
    if (std::all_of (stems.begin(), stems.end(), [] (const StretchCacheStem& s) { return s.unchanged; }))
    {
        log (juce::String::fromUTF8 ("activateFromStretchCache: todos los tracks son no-op \xe2\x86\x92 carga normal"));
        return false;
    }
    log ("activateFromStretchCache: Full HIT for " + songId + " (" + juce::String ((int) stems.size()) + " tracks, sr=" + juce::String (matchedRate)
         + ")");
    return true;
}

OriginalShape shapeAt (const juce::AudioFormatReader& reader, double rate)
{
    const auto length = (juce::int64) reader.lengthInSamples;
    const bool converted = reader.sampleRate > 0.0 && std::abs (reader.sampleRate - rate) >= 1.0e-6;
    return { (int) reader.numChannels, converted ? (juce::int64) resampling::convertedLength (length, reader.sampleRate, rate) : length };
}

// The original of a file of an older build, opened and asked on a thread of its own: a share that
// answers the looks at its files (from its client's cache of their metadata) but never an open or
// a read holds that thread, never the job. The job waits for each answer as a look at the
// original's medium (the watch tells the front end the load waits), each wait bounded as the look
// at the original's metadata is, and past that lets the thread go: the thread is counted as a stuck
// worker until its call returns, and the file serves at its own length.
// Threads: `start`, `waitForOpen`, `soundsFrom` and `release` on the job's thread; the rest on the
// measure's own, which holds the measure for as long as it lives.
class OriginalMeasure
{
public:
    OriginalMeasure (const LoadClient& clientIn, const StretchCacheStem& stemIn, double leadPadSecondsIn, double rateIn)
        : client (clientIn), stem (stemIn), leadPadSeconds (leadPadSecondsIn), rate (rateIn)
    {
    }

    // The original of `stem` opening on a thread of its own; null with `why` when no thread could be had.
    static std::shared_ptr<OriginalMeasure> start (const LoadClient& client, const StretchCacheStem& stem, double leadPadSeconds, double rate,
                                                   juce::String& why)
    {
        auto measure = std::make_shared<OriginalMeasure> (client, stem, leadPadSeconds, rate);
        try
        {
            std::thread ([measure] { measure->run(); }).detach();
        }
        catch (const std::system_error& e)
        {
            why = "no thread to open the original (" + juce::String (e.what()) + ")";
            return nullptr;
        }
        return measure;
    }

    // Waits up to `boundMs` for the open to answer. False when it has not (the thread is let go) or
    // the stop came; else the open's outcome is there: `isOpen`, `why`, `take`, `shape`.
    bool waitForOpen (double boundMs, const StopCheck& stop)
    {
        return waitUntil ([this] { return opened; }, boundMs, stop);
    }
    bool isOpen() const { return reader != nullptr; }
    const juce::String& why() const { return openWhy; }
    const platform::FileStamp& take() const { return openedTake; }
    const OriginalShape& shape() const { return openedShape; }
    // The original's samples at the cached rate, counted in its own.
    double scale() const { return sampleRate > 0.0 && rate > 0.0 ? sampleRate / rate : 1.0; }

    // Whether the original sounds from `fromSample` (in its own samples) on, read within `boundMs`;
    // none when the read has not answered by then (the thread is let go) or the stop came.
    std::optional<bool> soundsFrom (juce::int64 fromSample, double boundMs, const StopCheck& stop)
    {
        {
            const std::scoped_lock guard (lock);
            asked = fromSample;
            answer.reset();
        }
        changed.notify_all();
        if (! waitUntil ([this] { return answer.has_value(); }, boundMs, stop))
            return std::nullopt;
        const std::scoped_lock guard (lock);
        return answer;
    }

    // The job is done with the original: the thread closes it and ends.
    void release()
    {
        {
            const std::scoped_lock guard (lock);
            released = true;
        }
        changed.notify_all();
    }

private:
    enum Life
    {
        running,
        abandoned,
        finished
    };

    // On the job's thread: waits (as a look at the original's medium) until `ready` holds, in
    // short turns so that a stop is seen; past `boundMs` or on the stop the thread is let go.
    bool waitUntil (const std::function<bool()>& ready, double boundMs, const StopCheck& stop)
    {
        const platform::MediumLook look;
        const auto until = juce::Time::getMillisecondCounterHiRes() + boundMs;
        {
            std::unique_lock guard (lock);
            for (;;)
            {
                if (ready())
                    return true;
                const auto left = until - juce::Time::getMillisecondCounterHiRes();
                if (left <= 0.0 || (stop.requested != nullptr && stop.requested()))
                    break;
                changed.wait_for (guard, std::chrono::duration<double, std::milli> (std::min (left, 50.0)));
            }
        }
        if (int expected = running; life.compare_exchange_strong (expected, abandoned))
            abandonStuckWorker (watch, claims);
        release();
        return false;
    }

    void run()
    {
        beginWorkerThread();
        DecodeWatch::attach (&watch);
        DecodeClaimScope::attach (&claims);
        const StopCheck stop { [this]
        {
            const std::scoped_lock guard (lock);
            return released || watch.isAbandoned();
        } };
        juce::MemoryBlock fetched;
        juce::String why;
        platform::FileStamp take;
        auto original = openOriginal (client, stem, leadPadSeconds, fetched, why, stop, take);
        {
            const std::scoped_lock guard (lock);
            reader = std::move (original);
            openWhy = why;
            openedTake = take;
            if (reader != nullptr)
            {
                openedShape = shapeAt (*reader, rate);
                sampleRate = reader->sampleRate;
            }
            opened = true;
        }
        changed.notify_all();
        for (;;)
        {
            std::unique_lock guard (lock);
            changed.wait (guard, [this] { return released || asked.has_value(); });
            if (released || reader == nullptr)
                break;
            const auto from = *asked;
            asked.reset();
            guard.unlock();
            const bool sounds = quorvelle::soundsFrom (*reader, from);
            guard.lock();
            answer = sounds;
            guard.unlock();
            changed.notify_all();
        }
        std::unique_ptr<juce::AudioFormatReader> closing;
        {
            const std::scoped_lock guard (lock);
            closing = std::move (reader);
        }
        closing.reset();
        DecodeWatch::attach (nullptr);
        DecodeClaimScope::attach (nullptr);
        if (int expected = running; ! life.compare_exchange_strong (expected, finished))
            countStuckWorkerOutAtThreadEnd();
    }

    const LoadClient client;
    const StretchCacheStem stem;
    const double leadPadSeconds, rate;
    DecodeWatch watch;
    DecodeClaimScope claims;
    std::atomic<int> life { running };
    std::mutex lock;
    std::condition_variable changed;
    // Under `lock`: the open's outcome, the question asked and its answer, and the job's release.
    bool opened = false, released = false;
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::String openWhy;
    platform::FileStamp openedTake;
    OriginalShape openedShape;
    double sampleRate = 0.0;
    std::optional<juce::int64> asked;
    std::optional<bool> answer;
};
} // namespace

// What the jobs of one stretch-cache load share with its run. Every job holds it, so that a job
// abandoned in a read (its thread may go on after the run, and the loader, have gone) reads and
// writes only what it keeps alive: the inputs, copied from the activation before any job starts;
// the stems' results and the pieces, handed over under `lock` until the run has taken them; the
// samples its own piece writes into; the stem a stretch job makes from its original, handed over
// under `lock` until the run has taken the stretches. Each job writes only its own stem's slot or
// its own piece's range, and once the run has taken them the load holds no stem's samples.
struct SongLoader::CacheLoad
{
    struct Piece
    {
        std::shared_ptr<const StretchCacheFile> file; // the proven open the piece reads
        size_t stem;
        std::shared_ptr<StemSamples> samples; // the stem's, kept alive by the piece while it is written
        juce::int64 start, length;
    };

    CacheLoad (const LoadClient& c, const StretchCacheActivation& activation)
        : client (c), stems (activation.stems), matchedRate (activation.matchedRate), leadPadSeconds (activation.leadPadSeconds),
          ratio (activation.ratio), semitones (activation.semitones), numStems ((int) stems.size()), decoded ((size_t) numStems),
          pieced ((size_t) numStems), proven ((size_t) numStems), unusable ((size_t) numStems), damaged ((size_t) numStems, 0),
          stretched ((size_t) numStems), stretchedTakes ((size_t) numStems), measuredTakes ((size_t) numStems),
          pieceFailed (std::make_unique<std::atomic<bool>[]> ((size_t) numStems))
    {
    }

    // Why stem `i`'s file was not used (and, for a cached file refused for what it holds, that it
    // is to be written again); kept unless the run has gone on without the job.
    void refuse (size_t i, const juce::String& why, bool isDamaged)
    {
        const std::scoped_lock guard (lock);
        if (stemsTaken)
            return;
        unusable[i] = why;
        damaged[i] = isDamaged ? 1 : 0;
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

    // What the metadata of stem `i`'s original answered by `stampsBy`, waited for in short turns
    // so that a stop is not held by a medium that does not answer.
    platform::FileStamp originalStamp (size_t i, const StopCheck& stop) const
    {
        for (;;)
        {
            const auto until = std::min (stampsBy, juce::Time::getMillisecondCounterHiRes() + 50.0);
            const auto stamp = originals[i].answerBy (until);
            if (stamp.answer != platform::FileStamp::Answer::unanswered || until >= stampsBy || stop())
                return stamp;
        }
    }

    // What the metadata of stem `i`'s original answers once its medium is up: waited for as a look
    // at that medium (no beat meanwhile), so that the watch tells the front end the load waits,
    // and ended by the job itself `lookBoundMs` on, before the watch would take it for stalled.
    platform::FileStamp originalStampOnceAwake (size_t i, const StopCheck& stop) const
    {
        const platform::MediumLook look;
        const auto until = juce::Time::getMillisecondCounterHiRes() + lookBoundMs;
        for (;;)
        {
            const auto turn = std::min (until, juce::Time::getMillisecondCounterHiRes() + 50.0);
            const auto stamp = originals[i].answerBy (turn);
            if (stamp.answer != platform::FileStamp::Answer::unanswered || turn >= until || (stop.requested != nullptr && stop.requested()))
                return stamp;
        }
    }

    const LoadClient client;
    const std::vector<StretchCacheStem> stems;
    const double matchedRate, leadPadSeconds, ratio;
    const float semitones;
    const int numStems;
    mutable std::mutex lock;
    bool stemsTaken = false;                           // under `lock`: a stem's job ending later keeps what it read
    std::vector<std::unique_ptr<LoadedTrack>> decoded; // under `lock`, one slot per stem
    std::vector<std::shared_ptr<StemSamples>> pieced;  // under `lock`: the samples of the stems read in pieces
    std::vector<std::shared_ptr<const StretchCacheFile>> proven; // under `lock`: the open files they are read from
    std::vector<juce::String> unusable;                // under `lock`: why a stem's file was not used
    std::vector<char> damaged;                         // under `lock`: its cached file was refused for what it holds
    bool stretchesTaken = false;                       // under `lock`: a stretch ending later keeps what it made
    std::vector<std::unique_ptr<juce::AudioBuffer<float>>> stretched; // under `lock`: stems stretched again from their originals
    std::vector<platform::FileStamp> stretchedTakes;   // under `lock`: the take of the original each was stretched from
    std::vector<platform::FileStamp> measuredTakes;    // under `lock`: the take an older build's file was measured against
    bool piecesTaken = false;                          // under `lock`: a piece's job not started yet reads nothing
    std::vector<std::shared_ptr<const Piece>> pieces;  // under `lock`
    std::unique_ptr<std::atomic<bool>[]> pieceFailed;  // per stem: a piece of it failed; its other pieces are skipped
    // Set before any job starts: the metadata of each stretched stem's original, asked at the start.
    std::vector<platform::PendingFileStamp> originals;
    double stampsBy = 0.0; // when an original that has not answered is taken as not answering
    // How long an older file's original is waited for past that (set before any job starts): as
    // long as a look at a waking medium is given (MediumPace), less a second, in wall time, which
    // never runs behind the running time the watch counts.
    double lookBoundMs = 0.0;
    juce::String songId;   // set before any job starts
};

bool SongLoader::lookUpCacheFiles (StretchCacheActivation& activation, juce::uint64 runGeneration)
{
    // What the job finds, handed over under `lock` unless the run has gone on without it. The job
    // holds its inputs (a copy) and this, never the loader: it may be left in a look that never ends.
    struct Lookup
    {
        std::mutex lock;
        bool taken = false;
        std::vector<StretchCacheStem> stems;
        double matchedRate = 0.0;
    };
    const auto lookup = std::make_shared<Lookup>();
    const auto input = std::make_shared<const CacheFilesWanted> (activation);
    WorkOutcome outcome = WorkOutcome::stopped;
    juce::String why;
    cacheWork.runBatch (1, 1,
        [lookup, input, logTo = client] (int, const StopCheck& stop, juce::String&)
        {
            // The job looks at files, each look on a medium that may have to wake first.
            DecodeWatch::arm();
            double matchedRate = 0.0;
            auto stems = findStretchCacheStems (*input, matchedRate, [&logTo] (const juce::String& line)
            {
                if (! WatchedWork::currentJobAbandoned())
                    logTo.debugLog (line);
            });
            if (stop())
                return WorkOutcome::stopped;
            const std::scoped_lock guard (lookup->lock);
            if (lookup->taken)
                return WorkOutcome::stopped;
            lookup->stems = std::move (stems);
            lookup->matchedRate = matchedRate;
            return WorkOutcome::done;
        },
        [&outcome, &why] (int, WorkOutcome ended, const juce::String& reason)
        {
            outcome = ended;
            why = reason;
        },
        [this, runGeneration] { return runShouldStop (runGeneration); }, {},
        cacheMediumWait (activation.songId, activation.pendingTracks.size(), 1, runGeneration));
    {
        const std::scoped_lock guard (lookup->lock);
        lookup->taken = true;
        activation.stems = std::move (lookup->stems);
        activation.matchedRate = lookup->matchedRate;
    }
    activation.toFind = false;
    if (outcome != WorkOutcome::done)
    {
        if (! runShouldStop (runGeneration))
            client.debugLog ("activateFromStretchCache: the look for the cached files did not end (" + why + "); the normal load follows");
        activation.stems.clear();
        return false;
    }
    return isFullStretchCacheHit (activation.songId, activation.stems, activation.matchedRate,
                                  [this] (const juce::String& line) { client.debugLog (line); });
}

void SongLoader::runCacheLoad (Request& request, juce::uint64 runGeneration)
{
    const auto activation = std::move (request.cacheActivation);
    if (activation->toFind)
    {
        const bool hit = lookUpCacheFiles (*activation, runGeneration);
        if (runShouldStop (runGeneration))
            return;
        const auto ticket = request.ticket;
        client.postToMessageThread ([done = hooks.onCacheLookedUp, hit, ticket] { if (done != nullptr) done (hit, ticket); });
        if (! hit)
            return;
    }
    const auto load = std::make_shared<CacheLoad> (client, *activation);
    load->songId = request.songId;
    const auto numStems = load->numStems;
    const StopCheck stop { [this, runGeneration] { return cacheWork.isStopping() || runShouldStop (runGeneration); } };
    activation->decoded.clear();
    activation->decoded.resize ((size_t) numStems);
    // A stem whose job did not end by itself (a stalled read, no thread) or a piece of which failed,
    // with why. Set by the items' ends, which may run at once on their threads, each for its own stem.
    std::vector<std::atomic<bool>> failed ((size_t) numStems);
    std::vector<juce::String> failedWhy ((size_t) numStems);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    // Whether each stretched stem's original is still the take its file was made from is asked of
    // its metadata only, while the files are read; a medium that has not answered once they are
    // read and the short bound has passed (a hung share, a drive spinning up) leaves them to serve.
    // A file of an older build (no record) waits for its original's answer past that bound, as a
    // look at a waking medium (the front end told), to be measured against it.
    for (const auto& stem : load->stems)
        load->originals.push_back (askOriginalStamp (stem.unchanged ? juce::String() : stem.url));
    load->stampsBy = start + originalStampBoundMs;
    load->lookBoundMs = std::max (0.0, MediumPace::wakeMs (cacheWork.stallLimit()) - 1000.0);
    std::vector<std::shared_ptr<const StretchCacheFile>> provenFiles ((size_t) numStems);
    decodeCacheStems (load, failed, failedWhy, runGeneration);
    std::vector<juce::String> unusable ((size_t) numStems);
    std::vector<char> damaged ((size_t) numStems, 0);
    {
        // From here a job that ends late (abandoned, then its read returned) keeps what it read.
        const std::scoped_lock lock (load->lock);
        load->stemsTaken = true;
        for (size_t i = 0; i < (size_t) numStems; ++i)
        {
            auto track = std::move (load->decoded[i]);
            const auto inPieces = std::move (load->pieced[i]);
            const auto provenFile = std::move (load->proven[i]);
            provenFiles[i] = provenFile;
            unusable[i] = failed[i] ? failedWhy[i] : load->unusable[i];
            damaged[i] = failed[i] ? 0 : load->damaged[i];
            if (failed[i] || track == nullptr)
                continue;
            activation->decoded[i] = std::move (track);
            if (inPieces != nullptr && provenFile != nullptr)
                for (juce::int64 at = 0, length = inPieces->numSamples(); at < length; at += pieceSamples)
                    load->pieces.push_back (std::make_shared<const CacheLoad::Piece> (
                        CacheLoad::Piece { provenFile, i, inPieces, at, std::min (pieceSamples, length - at) }));
        }
    }
    if (stop())
        return; // the decoded stems go with the activation
    readCachePieces (load, failed, failedWhy, runGeneration);
    {
        // A piece abandoned in its read holds its own stem's samples, and no other's.
        const std::scoped_lock lock (load->lock);
        load->piecesTaken = true;
        load->pieces.clear();
    }
    if (stop())
        return;
    dropFailedCacheStems (*activation, failed, failedWhy, unusable);
    for (size_t i = 0; i < (size_t) numStems; ++i)
        if (provenFiles[i] != nullptr && activation->decoded[i] != nullptr)
            if (const auto otherTake = provenFiles[i]->otherTakeThan (load->originalStamp (i, stop)); otherTake.isNotEmpty())
            {
                // Written anew once stretched again from the take its original is now.
                client.debugLog ("activateFromStretchCache: FAILED to open/read (or empty): " + activation->stems[i].file + " (" + otherTake + ")");
                activation->decoded[i].reset();
                unusable[i] = otherTake;
                damaged[i] = 1;
            }
    if (stop())
        return;
    writeRecordsOfOlderFiles (*load, provenFiles, *activation, stop);
    if (stop())
        return;

    // Every stretched stem without its cached file is stretched again from its original.
    const auto restretched = stretchFromOriginals (load, *activation, unusable, damaged, runGeneration);
    if (stop())
        return;
    int loaded = 0;
    for (size_t i = 0; i < (size_t) numStems; ++i)
    {
        if (activation->decoded[i] != nullptr)
        {
            ++loaded;
            continue;
        }
        const auto& stem = activation->stems[i];
        const auto diag = stem.unchanged ? unusable[i] : "cached file not used (" + unusable[i] + "); the original: " + restretched.failures[i];
        juce::Logger::writeToLog ("activateFromStretchCache: FAILED track " + stem.trackId + " (" + stem.name + ") " + diag);
        postTrackLoadError (request.songId, stem.trackId, stem.name, stem.url, diag);
    }
    client.debugLog ("activateFromStretchCache: decoded " + juce::String (loaded) + " of " + juce::String (numStems) + " stems ("
                     + juce::String (restretched.count) + " stretched again from the original) on " + juce::String (workerCount (numStems))
                     + " workers in " + juce::String (juce::Time::getMillisecondCounterHiRes() - start, 0) + "ms");
    const auto ticket = request.ticket;
    client.postToMessageThread ([done = hooks.onCacheLoaded, activation, ticket] { done (activation, ticket); });
}

void SongLoader::decodeCacheStems (const std::shared_ptr<CacheLoad>& load, std::vector<std::atomic<bool>>& failed,
                                   std::vector<juce::String>& failedWhy, juce::uint64 runGeneration)
{
    // Each stem on a watched thread of its own: one whose read stalls is abandoned and its stem
    // taken from the original, and a stop never waits on it. The job holds the load, never the loader.
    cacheWork.runBatch (load->numStems, workerCount (load->numStems),
        [load] (int i, const StopCheck& stop, juce::String&)
        {
            const auto& file = load->stems[(size_t) i].file;
            // A stem that fails (a failed allocation included) is taken from its original.
            try
            {
                return decodeCacheStem (*load, i, stop) ? WorkOutcome::done : WorkOutcome::stopped;
            }
            catch (const std::exception& e)
            {
                load->log ("activateFromStretchCache: FAILED to read " + file + ": " + juce::String (e.what()));
                load->refuse ((size_t) i, "load failed: " + juce::String (e.what()), false);
            }
            catch (...)
            {
                load->log ("activateFromStretchCache: FAILED to read " + file);
                load->refuse ((size_t) i, "load failed: unknown exception", false);
            }
            return WorkOutcome::done;
        },
        [&failed, &failedWhy] (int i, WorkOutcome outcome, const juce::String& why)
        {
            // A job that ended by itself said what became of its stem; any other is taken from the
            // original with why it ended.
            if (outcome != WorkOutcome::done)
            {
                failedWhy[(size_t) i] = why.startsWith ("stalled") ? "read " + why : why;
                failed[(size_t) i] = true;
            }
        },
        [this, runGeneration] { return runShouldStop (runGeneration); }, {}, cacheMediumWait (load->songId, load->numStems, load->numStems, runGeneration));
}

// A batch of the cache load that waits for a medium that has not answered (the cached files' disk
// spinning up, the originals' share down): the front end hears the load waits, and again once it
// goes on, as a load of the stems themselves tells it. `count` items make the whole load.
std::function<void (bool, int)> SongLoader::cacheMediumWait (const juce::String& songId, int numStems, int count, juce::uint64 runGeneration)
{
    return [this, songId, numStems, count, runGeneration] (bool waiting, int itemsEnded)
    {
        if (runShouldStop (runGeneration))
            return;
        const auto done = count > 0 ? std::min (numStems, itemsEnded * numStems / count) : 0;
        juce::Logger::writeToLog ("TrackLoader: song " + songId.substring (0, 8)
                                  + (waiting ? " waits for its medium (stretch cache)" : " goes on: its medium answers (stretch cache)"));
        postEvent (makeObject ({ { "action", "LOAD_PROGRESS" },
                                 { "songId", songId },
                                 { "trackIndex", done },
                                 { "totalTracks", numStems },
                                 { "progress", numStems > 0 ? (int) ((float) done / (float) numStems * 100.0f) : 0 },
                                 { "waitingForMedium", waiting } }));
    };
}

bool SongLoader::decodeCacheStem (CacheLoad& load, int i, const StopCheck& stop)
{
    const auto& stem = load.stems[(size_t) i];
    // The job is a read of a file, its open included: a job that goes quiet is held in it.
    DecodeWatch::arm();
    const auto refuse = [&] (const juce::String& why, bool damaged)
    {
        if (stop())
            return false;
        load.log ("activateFromStretchCache: FAILED to open/read (or empty): " + stem.file + " (" + why + ")");
        load.refuse ((size_t) i, why, damaged);
        return true;
    };

    // An original is read as any stem is; a stretched file is this program's own WAV, used only
    // when it proves itself against its record, and read through the open that was proven.
    juce::String why;
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::shared_ptr<const StretchCacheFile> proven;
    platform::FileStamp take; // of an original read here: the file as it was opened
    if (stem.unchanged)
    {
        StemOpenOptions opened;
        reader = createPaddedReader (openRegularFileReader (load.client.formats(), juce::File (stem.file), &why, stop, &opened), load.leadPadSeconds);
        take = platform::fileStampOfIdentity (opened.fileIdentity);
        if (stop())
            return false;
        if (reader == nullptr || reader->lengthInSamples < 1 || reader->numChannels < 1)
            return refuse (why.isNotEmpty() ? "refused: " + why : "reader=null or empty: " + stem.file, false);
    }
    else
    {
        StretchCacheFile::Expected expected;
        expected.sampleRate = load.matchedRate;
        expected.ratio = load.ratio;
        expected.semitones = stem.keyShift (load.semitones);
        // A file of an older build has no record: it is measured against its original as it
        // always was (its length, and its last samples where the original sounds), or, with no
        // original to measure it by (none there, or none that answered while a waking medium
        // is waited for), used when it reads whole at its own length.
        std::shared_ptr<OriginalMeasure> measure;
        bool measureUnanswered = false;
        platform::FileStamp measuredTake;
        if (! readStretchCacheRecord (juce::File (stem.file)).has_value() && isStretchCacheFilePresent (juce::File (stem.file)))
        {
            auto stamp = load.originalStamp ((size_t) i, stop);
            if (stop())
                return false;
            // Its original's medium may be asleep (a disk spinning up, a share whose server's disk
            // wakes): waited for as any road waits for a waking medium.
            if (stamp.answer == platform::FileStamp::Answer::unanswered)
            {
                load.log ("activateFromStretchCache: waiting for the original of " + stem.file + " to answer (" + stem.url + ")");
                stamp = load.originalStampOnceAwake ((size_t) i, stop);
                if (stop())
                    return false;
            }
            const auto notAnswered = "the original did not answer within " + juce::String (load.lookBoundMs / 1000.0, 0) + " s (" + stem.url + ")";
            if (stamp.answer == platform::FileStamp::Answer::unanswered)
                why = notAnswered;
            else if (stamp.answer == platform::FileStamp::Answer::found)
            {
                // Its metadata answered, so its medium is up: its open (a share may answer the look
                // from its client's cache and never the open or the read) waits as long again, on a
                // thread of its own.
                DecodeWatch::beat();
                measure = OriginalMeasure::start (load.client, stem, load.leadPadSeconds, load.matchedRate, why);
                if (measure != nullptr && ! measure->waitForOpen (load.lookBoundMs, stop))
                {
                    measure.reset();
                    why = notAnswered;
                }
                else if (measure != nullptr && ! measure->isOpen())
                {
                    why = measure->why();
                    measure->release();
                    measure.reset();
                }
                else if (measure != nullptr)
                {
                    measuredTake = measure->take();
                    DecodeWatch::beat();
                }
            }
            else
                why = localOriginalFile (stem.url) == juce::File() ? juce::String ("the original is not a local file")
                                                                    : "the original is missing (" + stem.url + ")";
            if (stop())
                return false;
            if (measure == nullptr)
            {
                load.log ("activateFromStretchCache: " + why + "; " + stem.file + " is used at its own length");
                expected.ownLengthWithoutRecord = true;
            }
            else
            {
                expected.originalLength = measure->shape().length;
                expected.channels = measure->shape().channels;
                // Samples at the cached rate, counted in the original's own; a read of the original
                // that does not answer within the bound leaves the file to serve at its own length.
                expected.originalSoundsFrom = [&measure, &measureUnanswered, &load, &stop] (juce::int64 from)
                {
                    DecodeWatch::beat();
                    const auto sounds = measure->soundsFrom ((juce::int64) std::floor ((double) from * measure->scale()), load.lookBoundMs, stop);
                    DecodeWatch::beat();
                    measureUnanswered = measureUnanswered || ! sounds.has_value();
                    return sounds.value_or (true);
                };
            }
            why.clear();
        }
        proven = StretchCacheFile::open (juce::File (stem.file), expected, why);
        if (measure != nullptr)
            measure->release();
        if (measureUnanswered && ! stop())
        {
            load.log ("activateFromStretchCache: the original did not answer within " + juce::String (load.lookBoundMs / 1000.0, 0) + " s ("
                      + stem.url + "); " + stem.file + " is used at its own length");
            expected.originalLength = -1;
            expected.channels = 0;
            expected.originalSoundsFrom = {};
            expected.ownLengthWithoutRecord = true;
            measuredTake = {};
            why.clear();
            proven = StretchCacheFile::open (juce::File (stem.file), expected, why);
        }
        measure.reset();
        {
            const std::scoped_lock lock (load.lock);
            if (! load.stemsTaken)
                load.measuredTakes[(size_t) i] = measuredTake;
        }
        if (stop())
            return false;
        if (proven == nullptr)
            return refuse (why, true);
        reader = proven->createReader();
        if (reader == nullptr || reader->lengthInSamples < 1 || reader->numChannels < 1)
            return refuse ("not a readable WAV file", true);
    }
    if (reader->lengthInSamples > std::numeric_limits<int>::max())
        return refuse (juce::String (reader->lengthInSamples) + " samples, more than a stem holds", false);

    // Stretched files are at the matched rate already; an original at another rate is converted
    // to it. A 16-bit source that does not read as such is tried as float.
    auto samples = std::make_shared<StemSamples>();
    samples->original = take;
    const bool asInt16 = ! reader->usesFloatingPointData && reader->bitsPerSample >= 1 && reader->bitsPerSample <= 16;
    // The samples are claimed before anything is allocated for them; each block gives its part of
    // the claim back as its pages become resident.
    auto claim = claimDecodeMemory (wholeDecodeBytes (reader->numChannels, reader->lengthInSamples, asInt16, reader->sampleRate, load.matchedRate));
    if (! claim.isAdmitted())
        return refuse ("refused: " + claim.refusal(), false);
    // The result goes to the run unless the run has gone on without this job.
    const auto handOver = [&load, i, &proven] (std::shared_ptr<StemSamples> whole, std::shared_ptr<StemSamples> inPieces)
    {
        const std::scoped_lock lock (load.lock);
        if (load.stemsTaken)
            return;
        load.decoded[(size_t) i] = std::make_unique<LoadedTrack> (std::move (whole));
        load.pieced[(size_t) i] = std::move (inPieces);
        load.proven[(size_t) i] = proven;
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
            return refuse ("refused: " + claim.refusal(), false);
        decoded = samples->decodeWhole (*reader, false, load.matchedRate, stop, &claim);
    }
    if (stop())
        return false;
    if (! decoded)
        return refuse (proven != nullptr && proven->wasCut() ? "cut while it was read" : "read FAILED a mitad de decode", false);
    handOver (std::move (samples), nullptr);
    return true;
}

void SongLoader::writeRecordsOfOlderFiles (const CacheLoad& load, const std::vector<std::shared_ptr<const StretchCacheFile>>& provenFiles,
                                           const StretchCacheActivation& activation, const StopCheck& stop) const
{
    // A file of an older build that was proven against its original and read whole gains its
    // record, so that later loads serve it from the record alone.
    for (size_t i = 0; i < provenFiles.size() && ! stop(); ++i)
    {
        if (provenFiles[i] == nullptr || activation.decoded[i] == nullptr || provenFiles[i]->getProof() != StretchCacheFile::Proof::original)
            continue;
        const auto& stem = activation.stems[i];
        juce::String why;
        // The take of the original it was measured against, as its file was when opened for that.
        platform::FileStamp measured;
        {
            const std::scoped_lock lock (load.lock);
            measured = load.measuredTakes[i];
        }
        if (provenFiles[i]->writeRecord (juce::File (stem.file), { measured, load.ratio, stem.keyShift (load.semitones) }, why))
            client.debugLog ("activateFromStretchCache: record written for " + stem.file + " (a file of an older build, proven against its original)");
        else
            client.debugLog ("activateFromStretchCache: no record written for " + stem.file + " (" + why + ")");
    }
}

void SongLoader::readCachePieces (const std::shared_ptr<CacheLoad>& load, std::vector<std::atomic<bool>>& failed,
                                  std::vector<juce::String>& failedWhy, juce::uint64 runGeneration)
{
    // Each piece on a watched thread of its own, with a reader of its own. A piece abandoned in its
    // read fails its stem, which is taken from its original: the samples the piece may still write
    // into are held by the job, never handed on.
    const auto count = (int) load->pieces.size();
    std::vector<juce::String> pieceWhy ((size_t) count);
    cacheWork.runBatch (count, workerCount (count),
        [load] (int p, const StopCheck& stop, juce::String& why)
        {
            const auto piece = load->pieceToRead (p);
            if (piece == nullptr)
                return WorkOutcome::stopped;
            if (load->pieceFailed[piece->stem].load())
                return WorkOutcome::done; // its stem is taken from its original already
            // The job is a read of a file, its open included: a job that goes quiet is held in it.
            DecodeWatch::arm();
            try
            {
                std::vector<std::vector<int>> scratch;
                // Read through the open that was proven: a file put at the path since is not read,
                // and one cut in place fails the read.
                auto reader = piece->file->createReader();
                if (reader != nullptr && piece->samples->decodeInt16Range (*reader, scratch, piece->start, piece->length, false, stop))
                    return WorkOutcome::done;
            }
            catch (...)
            {
            }
            load->pieceFailed[piece->stem] = true;
            why = piece->file->wasCut() ? "cut while it was read" : "read FAILED a mitad de decode";
            return stop() ? WorkOutcome::stopped : WorkOutcome::failed;
        },
        [&failed, &failedWhy, &load, &pieceWhy] (int p, WorkOutcome outcome, const juce::String& why)
        {
            // Run while the batch waits for its items: the pieces are still there.
            if (outcome != WorkOutcome::done)
            {
                pieceWhy[(size_t) p] = why.startsWith ("stalled") ? "read " + why : why;
                failed[load->pieces[(size_t) p]->stem] = true;
            }
        },
        [this, runGeneration] { return runShouldStop (runGeneration); }, {}, cacheMediumWait (load->songId, load->numStems, count, runGeneration));
    // The first reason of each failed stem.
    for (int p = 0; p < count; ++p)
        if (const auto stem = load->pieces[(size_t) p]->stem; pieceWhy[(size_t) p].isNotEmpty() && failedWhy[stem].isEmpty())
            failedWhy[stem] = pieceWhy[(size_t) p];
}

void SongLoader::dropFailedCacheStems (StretchCacheActivation& activation, const std::vector<std::atomic<bool>>& failed,
                                       const std::vector<juce::String>& failedWhy, std::vector<juce::String>& unusable)
{
    // A stem with a piece that failed is taken from its original whole.
    for (size_t i = 0; i < failed.size(); ++i)
        if (failed[i])
        {
            if (activation.decoded[i] != nullptr)
                unusable[i] = failedWhy[i].isNotEmpty() ? failedWhy[i] : juce::String ("read FAILED a mitad de decode");
            client.debugLog ("activateFromStretchCache: FAILED to open/read (or empty): " + activation.stems[i].file + " (" + unusable[i] + ")");
            activation.decoded[i].reset();
        }
}

SongLoader::Restretched SongLoader::stretchFromOriginals (const std::shared_ptr<CacheLoad>& load, StretchCacheActivation& activation,
                                                          const std::vector<juce::String>& unusable, const std::vector<char>& damaged,
                                                          juce::uint64 runGeneration)
{
    Restretched result;
    result.failures.resize ((size_t) load->numStems);
    std::vector<int> wanted;
    for (int i = 0; i < load->numStems; ++i)
        if (activation.decoded[(size_t) i] == nullptr && ! activation.stems[(size_t) i].unchanged)
            wanted.push_back (i);
    if (wanted.empty())
        return result;

    // Each stem on a watched thread of its own, as its read was: an original whose read stalls
    // fails its stem, and a stop never waits on it. The stretch itself beats at every block.
    const auto count = (int) wanted.size();
    std::vector<juce::String> why ((size_t) count);
    cacheWork.runBatch (count, workerCount (count),
        [load, wanted] (int w, const StopCheck& stop, juce::String& failure)
        {
            const auto i = (size_t) wanted[(size_t) w];
            try
            {
                if (stretchFromOriginal (*load, i, stop, failure))
                    return WorkOutcome::done;
            }
            catch (const std::exception& e)
            {
                failure = "load failed: " + juce::String (e.what());
            }
            catch (...)
            {
                failure = "load failed: unknown exception";
            }
            return stop() ? WorkOutcome::stopped : WorkOutcome::failed;
        },
        [&why] (int w, WorkOutcome outcome, const juce::String& failure)
        {
            if (outcome != WorkOutcome::done)
                why[(size_t) w] = failure.startsWith ("stalled") ? "read " + failure : failure;
        },
        [this, runGeneration] { return runShouldStop (runGeneration); }, {}, cacheMediumWait (load->songId, load->numStems, count, runGeneration));

    std::vector<std::unique_ptr<juce::AudioBuffer<float>>> stretched ((size_t) count);
    std::vector<platform::FileStamp> takes ((size_t) count);
    {
        // From here a stretch that ends late keeps what it made.
        const std::scoped_lock lock (load->lock);
        load->stretchesTaken = true;
        for (int w = 0; w < count; ++w)
        {
            stretched[(size_t) w] = std::move (load->stretched[(size_t) wanted[(size_t) w]]);
            takes[(size_t) w] = load->stretchedTakes[(size_t) wanted[(size_t) w]];
        }
    }
    for (int w = 0; w < count; ++w)
    {
        const auto i = (size_t) wanted[(size_t) w];
        const auto& stem = activation.stems[i];
        auto& buffer = stretched[(size_t) w];
        if (buffer == nullptr)
        {
            result.failures[i] = why[(size_t) w].isNotEmpty() ? why[(size_t) w] : juce::String ("the stretch did not finish");
            continue;
        }
        client.debugLog ("activateFromStretchCache: trk=" + stem.trackId + " stretched again from its original (" + unusable[i] + ") len="
                         + juce::String (buffer->getNumSamples()));
        // A cached file refused for what it holds is written again; one whose read failed or stalled
        // is left alone (its folder may not take a write either).
        if (damaged[i] != 0 && ! runShouldStop (runGeneration))
            writeStretchCacheFile (juce::File (stem.file), stem.trackId, *buffer, load->matchedRate,
                                   [this] (const juce::String& line) { client.debugLog (line); }, false,
                                   { takes[(size_t) w], load->ratio, stem.keyShift (load->semitones) });
        auto samples = std::make_shared<StemSamples>();
        samples->original = takes[(size_t) w];
        samples->holdFloat (std::move (buffer));
        activation.decoded[i] = std::make_unique<LoadedTrack> (std::move (samples));
        ++result.count;
    }
    return result;
}

bool SongLoader::stretchFromOriginal (CacheLoad& load, size_t i, const StopCheck& stop, juce::String& why)
{
    const auto& stem = load.stems[i];
    // The job is a read of a file, its open included: a job that goes quiet is held in it.
    DecodeWatch::arm();
    juce::MemoryBlock fetched;
    platform::FileStamp take;
    auto reader = openOriginal (load.client, stem, load.leadPadSeconds, fetched, why, stop, take);
    if (reader == nullptr || stop())
        return false;
    const auto shape = shapeAt (*reader, load.matchedRate);
    const auto outLength = stretchedLength (shape.length, load.ratio);
    if (shape.length > std::numeric_limits<int>::max() || outLength > std::numeric_limits<int>::max())
    {
        why = juce::String (shape.length) + " samples, more than a stem holds";
        return false;
    }
    // The original as float at the cached rate, and the stretched stem, both claimed first.
    auto claim = claimDecodeMemory (wholeDecodeBytes (shape.channels, reader->lengthInSamples, false, reader->sampleRate, load.matchedRate)
                                    + wholeDecodeBytes (shape.channels, outLength, false, load.matchedRate, load.matchedRate));
    if (! claim.isAdmitted())
    {
        why = "refused: " + claim.refusal();
        return false;
    }
    StemSamples original;
    if (! original.decodeWhole (*reader, false, load.matchedRate, stop, &claim) || original.buffer == nullptr)
    {
        if (! stop())
            why = "read FAILED a mitad de decode";
        return false;
    }
    reader.reset();

    OfflineStretchSettings settings;
    settings.ratio = load.ratio;
    settings.semitones = stem.keyShift (load.semitones);
    settings.sampleRate = load.matchedRate;
    settings.blockSamples = 1024;
    auto rendered = renderOfflineStretch (*original.buffer, settings, [&stop] { return stop(); }, {});
    claim.release();
    if (stop())
        return false;
    if (! rendered.has_value())
    {
        why = "the stretch of the original failed";
        return false;
    }
    const std::scoped_lock lock (load.lock);
    if (! load.stretchesTaken)
    {
        load.stretched[i] = std::make_unique<juce::AudioBuffer<float>> (std::move (*rendered));
        load.stretchedTakes[i] = take;
    }
    return true;
}
} // namespace quorvelle
