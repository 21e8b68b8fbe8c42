#include "audio/loading/PeakGenerator.h"

#include "audio/loading/DecodeMemory.h"
#include "audio/loading/StemReaders.h"

namespace quorvelle
{
PeakGenerator::PeakGenerator (LoadClient clientIn, std::function<double()> leadPadSecondsIn, PeaksReady onPeaksIn)
    : LoadWorkerThread ("PeakGenerator"), client (std::move (clientIn)), leadPadSeconds (std::move (leadPadSecondsIn)),
      onPeaks (std::move (onPeaksIn))
{
}

void PeakGenerator::startFromCache (const SongTrackList& tracks, std::vector<DownloadedSource> cachedBlocks, int numPeaks, int ticket)
{
    client.debugLog ("[TRANSITION] peakGen::startFromCache ENTER | ticket=" + juce::String (ticket) + " | tracksSize="
                     + juce::String (tracks.size()) + " | cacheSize=" + juce::String ((int) cachedBlocks.size()) + " | numPeaks="
                     + juce::String (numPeaks) + " | threadRunning=" + (isThreadRunning() ? "YES" : "NO"));
    signalThreadShouldExit();
    if (isThreadRunning() && ! waitForThreadToExit (2000))
    {
        client.debugLog ("[TRANSITION] peakGen QUEUED (thread still busy after 2s) | ticket=" + juce::String (ticket));
        juce::Logger::writeToLog ("PeakGenerator: Thread busy, queuing request (ticket " + juce::String (ticket) + ")");
        pending = { tracks, std::move (cachedBlocks), numPeaks, ticket };
        hasPending = true;
        return;
    }
    current = { tracks, std::move (cachedBlocks), numPeaks, ticket };
    hasPending = false;
    pending = {};
    if (! startThread())
    {
        // No thread to read them (a thread limit): this song gets no peaks, as when its stems do
        // not open; its fetched bytes go now, and the next request tries again.
        current = {};
        juce::Logger::writeToLog ("PeakGenerator: no thread to read a song's peaks (the system refused a thread) | ticket=" + juce::String (ticket));
        return;
    }
    client.debugLog ("[TRANSITION] peakGen STARTED thread | ticket=" + juce::String (ticket));
}

void PeakGenerator::startPending()
{
    if (! hasPending || isThreadRunning())
        return;
    hasPending = false;
    auto request = std::move (pending);
    pending = {};
    startFromCache (request.tracks, std::move (request.cachedBlocks), request.numPeaks, request.ticket);
}

std::unique_ptr<juce::AudioFormatReader> PeakGenerator::openStem (const Request& request, const juce::String& url, const StopCheck& stop)
{
    auto& formats = client.formats();
    // The peaks read a stem a block at a time: a length counted while it opens claims no memory
    // for a whole decode, so only the longest stem bounds the count. A length the song load found
    // by decoding the stem is not counted again.
    StemOpenOptions streamed;
    streamed.claimsWholeDecode = false;
    for (const auto& block : request.cachedBlocks)
    {
        if (block.url != url)
            continue;
        if (block.countedLength >= 0)
        {
            streamed.knownLength = block.countedLength;
            streamed.knownLengthOf = block.countedOf;
        }
        if (block.data.isEmpty())
            continue;
        if (auto reader = openMemoryReader (formats, block.data.getData(), block.data.getSize(), true, block.countedOf.isNotEmpty() ? block.countedOf : url,
                                            nullptr, [&stop] { return stop(); }, &streamed);
            reader != nullptr)
            return reader;
    }
    StemReaderCopy policy;
    policy.prefix = "PeakReader: ";
    policy.log = [] (const juce::String& line) { juce::Logger::writeToLog (line); };
    policy.shouldStop = [&stop] { return stop(); };
    policy.open = &streamed;
    return openStemReader (formats, url, policy);
}

void PeakGenerator::run()
{
    noteRunningThread();
    const auto ticket = current.ticket;
    // However the run ends, a request parked behind it starts next.
    const auto startParked = [this] { client.postToMessageThread ([this] { startPending(); }); };
    if (threadShouldExit())
    {
        client.debugLog ("[TRANSITION] peakGen::run ABORTED (shouldExit before generate) | ticket=" + juce::String (ticket));
        return startParked();
    }

    client.debugLog ("[TRANSITION] generatePeaks START | tracksData.size=" + juce::String (current.tracks.size()) + " | cachedBlocks="
                     + juce::String ((int) current.cachedBlocks.size()) + " | numPeaks=" + juce::String (current.numPeaks) + " | ticket="
                     + juce::String (ticket));
    // The reads run as a watched job, which owns its copy of the request and its result: a job let
    // go while a read is held may outlive this run.
    struct Reading
    {
        Request request;
        WaveformPeaks result;
        WorkOutcome outcome = WorkOutcome::failed;
        juce::String why;
        juce::WaitableEvent ended;
    };
    auto reading = std::make_shared<Reading>();
    reading->request = std::move (current);
    current = {};
    WatchedWork::Job job;
    job.run = [this, reading] (const StopCheck& stop, juce::String&)
    {
        auto peaks = computePeaks (reading->request, stop);
        if (stop())
            return WorkOutcome::stopped;
        reading->result = std::move (peaks);
        return WorkOutcome::done;
    };
    job.ended = [reading] (WorkOutcome outcome, const juce::String& why)
    {
        reading->outcome = outcome;
        reading->why = why;
        reading->ended.signal();
    };
    job.shouldStop = [this] { return threadShouldExit(); };
    juce::String refused;
    if (! reads.launch (std::move (job), &refused))
    {
        juce::Logger::writeToLog ("PeakGenerator: " + refused + " | ticket=" + juce::String (ticket));
        return startParked();
    }
    // Ends when the job does, or once it is let go (about a second after a stop while it is held).
    reading->ended.wait (-1);
    if (reading->outcome != WorkOutcome::done)
    {
        // A failure here (a failed allocation included) ends this run without peaks; the thread goes on.
        if (reading->why.isNotEmpty())
            juce::Logger::writeToLog ("PeakGenerator: run " + reading->why + " | ticket=" + juce::String (ticket));
        return startParked();
    }
    auto result = std::move (reading->result);

    if (threadShouldExit())
    {
        client.debugLog ("[TRANSITION] peakGen::run ABORTED (shouldExit after generate) | ticket=" + juce::String (ticket)
                         + " | peaksGenerated=" + juce::String ((int) result.peaks.size()));
        return startParked();
    }
    client.debugLog ("[TRANSITION] peakGen::run DONE | ticket=" + juce::String (ticket) + " | peaks=" + juce::String ((int) result.peaks.size())
                     + " | hasPending=" + (hasPending ? "YES" : "NO"));
    client.postToMessageThread ([this, result = std::move (result), ticket]
    {
        onPeaks (result, ticket);
        startPending();
    });
}

WaveformPeaks PeakGenerator::computePeaks (const Request& request, const StopCheck& stop)
{
    const auto& tracks = request.tracks;
    if (tracks.empty())
    {
        client.debugLog (juce::String::fromUTF8 ("[TRANSITION] generatePeaks EMPTY tracksData \xe2\x80\x94 returning 0 peaks"));
        return {};
    }
    std::vector<WaveformPeakSource> sources;
    int failed = 0, skipped = 0;
    juce::int64 maxLength = 0;
    const auto padSeconds = leadPadSeconds != nullptr ? leadPadSeconds() : 0.0;
    for (int i = 0; i < tracks.size() && ! stop(); ++i)
    {
        const auto& track = tracks[i];
        const auto& type = track.instrumentType;
        if (isExcludedFromWaveformPeaks (type))
        {
            ++skipped;
            continue;
        }
        const auto& url = track.url;
        auto opened = openStem (request, url, stop);
        // A stopped job (one let go in a read among them) touches nothing more.
        if (stop())
            return {};
        const bool opens = opened != nullptr;
        auto reader = createPaddedReader (std::move (opened), padSeconds);
        if (reader != nullptr && reader->lengthInSamples > 0)
        {
            maxLength = std::max (maxLength, reader->lengthInSamples);
            sources.push_back ({ std::move (reader), waveformPeakGain (track.volume) });
            continue;
        }
        client.debugLog ("[TRANSITION] generatePeaks READER FAILED | idx=" + juce::String (i) + " | type=" + type + " | url="
                         + url.substring (0, 80) + " | reader=" + (opens ? "non-null(0 samples)" : "NULL"));
        ++failed;
    }
    if (stop())
        return {};
    client.debugLog ("[TRANSITION] generatePeaks readers | ok=" + juce::String ((int) sources.size()) + " | failed=" + juce::String (failed)
                     + " | skippedClickCues=" + juce::String (skipped) + " | maxLength=" + juce::String (maxLength)
                     + " | threadExit=NO");
    if (sources.empty())
        juce::Logger::writeToLog ("PeakGenerator: WARNING - No valid tracks for waveform generation (all readers failed or empty)");
    if (sources.empty())
        return {};
    return computeWaveformPeaks (sources, request.numPeaks, [&stop] { return stop(); });
}
} // namespace quorvelle
