// The song loader's stretch-cache load: the files a LOAD_SONG chose from the stretch cache,
// decoded on the workers and handed back to the message thread.
#include "audio/loading/SongLoader.h"

#include "audio/loading/DecodeMemory.h"

#include <limits>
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

// What the workers of one stretch-cache load share. Each worker writes only the stems and the
// pieces it took; `pieces` grows under its lock during the first pass.
struct SongLoader::CacheLoad
{
    struct Piece
    {
        size_t stem;
        StemSamples* samples; // the stem's, held by its decoded track
        juce::int64 start, length;
    };

    CacheLoad (std::shared_ptr<StretchCacheActivation> a, StopCheck s) : activation (std::move (a)), stop (std::move (s)) {}

    const std::shared_ptr<StretchCacheActivation> activation;
    const StopCheck stop;
    int numStems = 0;
    std::atomic<int> next { 0 };
    std::vector<Piece> pieces;
    std::mutex piecesLock;
};

void SongLoader::runCacheLoad (Request& request, juce::uint64 runGeneration)
{
    CacheLoad load (std::move (request.cacheActivation), StopCheck { [this, runGeneration] { return runShouldStop (runGeneration); } });
    auto& activation = *load.activation;
    load.numStems = (int) activation.stems.size();
    activation.decoded.clear();
    activation.decoded.resize ((size_t) load.numStems);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    decodeCacheStems (load);
    if (load.stop())
        return; // the decoded stems go with the activation
    const auto failed = readCachePieces (load);
    if (load.stop())
        return;
    dropFailedCacheStems (load, failed);
    client.debugLog ("activateFromStretchCache: decoded " + juce::String (load.numStems) + " stems on "
                     + juce::String (workerCount (load.numStems)) + " workers in "
                     + juce::String (juce::Time::getMillisecondCounterHiRes() - start, 0) + "ms");
    const auto ticket = request.ticket;
    client.postToMessageThread ([done = hooks.onCacheLoaded, activation = load.activation, ticket] { done (activation, ticket); });
}

void SongLoader::decodeCacheStems (CacheLoad& load)
{
    runOnWorkers (load.numStems, [this, &load]
    {
        for (int i = load.next.fetch_add (1); i < load.numStems && ! load.stop(); i = load.next.fetch_add (1))
        {
            const auto& file = load.activation->stems[(size_t) i].file;
            // A stem that fails (a failed allocation included) is left out; the rest still load.
            try
            {
                if (! decodeCacheStem (load, i))
                    return;
            }
            catch (const std::exception& e)
            {
                client.debugLog ("activateFromStretchCache: FAILED to read " + file + ": " + juce::String (e.what()));
            }
            catch (...)
            {
                client.debugLog ("activateFromStretchCache: FAILED to read " + file);
            }
        }
    });
}

bool SongLoader::decodeCacheStem (CacheLoad& load, int i)
{
    auto& activation = *load.activation;
    const auto& stem = activation.stems[(size_t) i];
    // An original is read as any stem is; a stretched file is this program's own WAV, read under
    // the same rules since the folder could hold anything by now.
    juce::String why;
    auto reader = stem.unchanged ? createPaddedReader (openRegularFileReader (client.formats(), juce::File (stem.file), &why, load.stop),
                                                       activation.leadPadSeconds)
                                 : openRegularWavReader (juce::File (stem.file), &why);
    if (why.isNotEmpty())
        client.debugLog ("activateFromStretchCache: refused " + stem.file + ": " + why);
    if (reader == nullptr || reader->lengthInSamples < 1 || reader->numChannels < 1 || reader->lengthInSamples > std::numeric_limits<int>::max())
    {
        client.debugLog ("activateFromStretchCache: FAILED to open/read (or empty): " + stem.file);
        return true;
    }

    // Stretched files are at the matched rate already; an original at another rate is converted
    // to it. A 16-bit source that does not read as such is tried as float.
    auto samples = std::make_shared<StemSamples>();
    const bool asInt16 = ! reader->usesFloatingPointData && reader->bitsPerSample >= 1 && reader->bitsPerSample <= 16;
    // The samples are claimed before anything is allocated for them; each block gives its part of
    // the claim back as its pages become resident.
    auto claim = claimDecodeMemory (wholeDecodeBytes (reader->numChannels, reader->lengthInSamples, asInt16, reader->sampleRate,
                                                            activation.matchedRate));
    if (! claim.isAdmitted())
    {
        client.debugLog ("activateFromStretchCache: refused " + stem.file + ": " + claim.refusal());
        return true;
    }
    if (asInt16 && ! stem.unchanged && reader->sampleRate == activation.matchedRate && reader->lengthInSamples > pieceSamples)
    {
        const auto length = reader->lengthInSamples;
        samples->allocateInt16 ((int) reader->numChannels, length, claim);
        claim.release();
        auto* filled = samples.get();
        activation.decoded[(size_t) i] = std::make_unique<LoadedTrack> (std::move (samples));
        const std::scoped_lock lock (load.piecesLock);
        for (juce::int64 at = 0; at < length; at += pieceSamples)
            load.pieces.push_back ({ (size_t) i, filled, at, std::min (pieceSamples, length - at) });
        return true;
    }
    bool decoded = asInt16 && samples->decodeWhole (*reader, true, activation.matchedRate, load.stop, &claim);
    if (! decoded && ! load.stop())
    {
        // Tried again as float, which takes twice the bytes: claimed anew.
        samples->holdFloat (nullptr);
        claim.release();
        claim = claimDecodeMemory (wholeDecodeBytes (reader->numChannels, reader->lengthInSamples, false, reader->sampleRate, activation.matchedRate));
        if (! claim.isAdmitted())
        {
            client.debugLog ("activateFromStretchCache: refused " + stem.file + ": " + claim.refusal());
            return true;
        }
        decoded = samples->decodeWhole (*reader, false, activation.matchedRate, load.stop, &claim);
    }
    if (load.stop())
        return false;
    if (! decoded)
    {
        client.debugLog ("activateFromStretchCache: FAILED to open/read (or empty): " + stem.file);
        return true;
    }
    activation.decoded[(size_t) i] = std::make_unique<LoadedTrack> (std::move (samples));
    return true;
}

std::vector<bool> SongLoader::readCachePieces (CacheLoad& load)
{
    auto& activation = *load.activation;
    std::vector<std::atomic<bool>> failed ((size_t) load.numStems); // set by any worker reading a piece of that stem
    std::atomic<size_t> nextPiece { 0 };
    runOnWorkers ((int) load.pieces.size(), [&]
    {
        std::vector<std::vector<int>> scratch;
        std::unique_ptr<juce::AudioFormatReader> reader;
        size_t readerStem = (size_t) load.numStems;
        for (auto p = nextPiece.fetch_add (1); p < load.pieces.size() && ! load.stop(); p = nextPiece.fetch_add (1))
        {
            const auto& piece = load.pieces[p];
            if (failed[piece.stem].load())
                continue;
            try
            {
                if (reader == nullptr || readerStem != piece.stem)
                {
                    reader = openRegularWavReader (juce::File (activation.stems[piece.stem].file));
                    readerStem = piece.stem;
                }
                if (reader == nullptr
                    || ! piece.samples->decodeInt16Range (*reader, scratch, piece.start, piece.length, false, load.stop))
                    failed[piece.stem] = true;
            }
            catch (...)
            {
                failed[piece.stem] = true;
            }
        }
    });
    std::vector<bool> failedStems;
    for (const auto& flag : failed)
        failedStems.push_back (flag.load());
    return failedStems;
}

void SongLoader::dropFailedCacheStems (CacheLoad& load, const std::vector<bool>& failed)
{
    // A stem with a piece that failed is left out whole.
    for (size_t i = 0; i < failed.size(); ++i)
        if (failed[i])
        {
            client.debugLog ("activateFromStretchCache: FAILED to open/read (or empty): " + load.activation->stems[i].file);
            load.activation->decoded[i].reset();
        }
}
} // namespace quorvelle
