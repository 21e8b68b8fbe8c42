// Pad decoding and the pad cache: the memory budget of the performance level, the decision
// between memory (16-bit or float) and streaming through a 30 s read-ahead, the serial preload
// queue, use counts, releases, and PAD_LOAD_ERROR. Requests and releases come on the message
// thread; decodes run on watched worker threads and answer through posted closures, and a
// release ends the fetch or the read of a decode nobody waits for any more. A decode whose read
// stalls is let go and answered as failed by the watch, and the queue goes on without it.
#include "audio/engine/PadBank.h"
#include "audio/engine/PadMemory.h"
#include "audio/loading/DecodeMemory.h"
#include "audio/loading/StemReaders.h"
#include "platform/EventSink.h"
#include "platform/TestLauncherSettings.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvelle
{
namespace
{
constexpr juce::int64 mebibyte = 1048576;
// 30 s, or the shorter ring a test of the whole program sets (QUORVELLE_TEST_PAD_RING_SECONDS) to
// reach a ring's end in a test's time.
int padRingSeconds()
{
    static const int seconds = [] {
        const auto forTest = platform::testLauncherNumber ("QUORVELLE_TEST_PAD_RING_SECONDS");
        return forTest.has_value() && *forTest >= 1.0 && *forTest <= 30.0 ? (int) *forTest : 30;
    }();
    return seconds;
}

juce::String megabytes (juce::int64 bytes) { return juce::String (bytes / mebibyte); }

juce::int64 ringBytes (const PadReadAhead* ring, int numChannels, double sampleRate)
{
    return ring != nullptr ? (juce::int64) numChannels * (juce::int64) (sampleRate * padRingSeconds()) * 4 : 0;
}

// The read-ahead over `reader`: 30 s of the file's rate, at least two channels (the reader copies
// a mono file into both, so a mono pad fills its stereo bus), its filler started on `workers`.
// Null when no thread could be had for the filler. `reopen` opens the file anew for a filler
// whose reader cannot read on after a failed read.
std::unique_ptr<PadReadAhead> makeRing (std::unique_ptr<juce::AudioFormatReader> reader, PadWorkers& workers, const juce::String& file,
                                        PadReadAhead::Reopen reopen)
{
    const auto capacity = (int) (reader->sampleRate * padRingSeconds());
    const auto channels = (int) reader->numChannels;
    auto ring = std::make_unique<PadReadAhead> (std::move (reader), capacity, channels);
    // Starting the filler is the decode's first step on the bank's workers: from here on the watch
    // waits for this job, and a job it let go already (the engine may be going) touches nothing.
    if (! WatchedWork::settle() || ! ring->start (workers, file, std::move (reopen)))
        return nullptr;
    return ring;
}

// Why a streaming pad was not served when its read-ahead got no thread: nothing about the file.
constexpr const char* noReadAheadThread = "no thread for the read-ahead";
constexpr const char* mediumReadFailed = "read failed: ";

// Gives back each backed piece's part of `claim`; every piece is a sign of life of the decode, however
// slowly the system backs it (a machine busy compacting memory), so that the watch never takes a
// slow backing for a stalled read.
platform::BackedPieces releasingWithBeats (DecodeClaim& claim)
{
    return [&claim] (std::size_t piece)
    {
        DecodeWatch::beat();
        claim.releasePart ((int64_t) piece);
    };
}
} // namespace

PadBank::PadBank (Client clientIn, SourceMixer& mixer, const std::atomic<double>& deviceRate, PadWorkers::Launcher startThread)
    : client (std::move (clientIn)), padMixer (mixer), deviceSampleRate (deviceRate), padWorkers (std::move (startThread))
{
}

PadBank::Form PadBank::chooseForm (juce::uint64 bytes, juce::uint64 residentBytes, juce::uint64 thresholdBytes) noexcept
{
    if (bytes >= thresholdBytes)
        return Form::streaming;
    return bytes + residentBytes <= 2 * thresholdBytes ? Form::memory : Form::streamingOverAggregate;
}

double PadBank::deviceRateOr48k() const
{
    const auto rate = deviceSampleRate.load();
    return rate > 0.0 ? rate : 48000.0;
}

void PadBank::setPerformanceLevel (const juce::String& level)
{
    const juce::int64 threshold = level == "low" ? 50 * mebibyte : level == "high" ? 200 * mebibyte : 100 * mebibyte;
    padRamThresholdBytes = threshold;
    juce::Logger::writeToLog ("AudioEngine: Performance level set to " + level + " (pad RAM threshold: " + megabytes (threshold) + " MB)");
}

// Posts the answer to the message thread; the closure holds the pad.
void PadBank::answerPad (const PadAnswerCallback& callback, PadOutcome outcome, std::shared_ptr<LoadedPad> pad,
                         std::shared_ptr<const PadRequest> request, bool fileAtFault)
{
    client.post ([callback, answer = PadAnswer { outcome, std::move (pad), std::move (request), fileAtFault }] { callback (answer); });
}

// The front end shows `reason`, always the same text; `diag` says what failed, as a stem's load
// error does.
void PadBank::sendPadLoadError (const juce::String& file, const juce::String& diag)
{
    const auto utf8 = file.toRawUTF8();
    client.sendEvent (makeObject ({ { "action", "PAD_LOAD_ERROR" },
                                    { "file", file },
                                    { "fileB64", juce::Base64::toBase64 (utf8, std::strlen (utf8)) },
                                    { "reason", juce::String::fromUTF8 ("No se pudo abrir el archivo del pad") },
                                    { "diag", diag } }));
}

void PadBank::requestPadDecode (const juce::String& file, PadCallback callback, bool queued)
{
    requestPad (file, [callback = std::move (callback)] (const PadAnswer& answer) { callback (answer.pad); }, queued);
}

std::shared_ptr<const PadRequest> PadBank::requestPad (const juce::String& file, PadAnswerCallback callback, bool queued)
{
    auto request = std::make_shared<PadRequest> (file);
    if (file.isEmpty())
    {
        answerPad (callback, PadOutcome::failed, nullptr, request);
        return request;
    }

    const juce::ScopedLock lock (padCacheLock);
    if (const auto cached = padCache.find (file); cached != padCache.end())
    {
        ++cached->second->useCount;
        answerPad (callback, PadOutcome::done, cached->second, request);
        return request;
    }
    pendingPadDecodes[file].push_back (request);

    if (queued)
    {
        padPreloadQueue.push_back ({ request, std::move (callback) });
        startQueuedDecode();
        return request;
    }
    // A refusal says nothing about the file: it is not marked, and the same request asks again.
    if (! launchDecode (request, callback, false))
        failDecode (request, callback, "no thread for the decode", false);
    return request;
}

bool PadBank::launchDecode (const std::shared_ptr<PadRequest>& request, const PadAnswerCallback& callback, bool queued)
{
    auto result = std::make_shared<JobResult>();
    // The queue goes on from the message thread once, whether the decode ended, was let go, or
    // waits in a read (a hung share holds no pad queued behind it).
    auto queueMoved = std::make_shared<std::atomic<bool>> (false);
    const auto moveQueueOn = [this, queueMoved]
    {
        if (queueMoved->exchange (true))
            return;
        const juce::ScopedLock lock (padCacheLock);
        padPreloadRunning = false;
        client.post ([this]
        {
            const juce::ScopedLock relock (padCacheLock);
            startQueuedDecode();
        });
    };
    WatchedWork::Job job;
    job.run = [this, request, result] (const StopCheck& stop, juce::String& why) { return decodePad (*request, stop, *result, why); };
    job.ended = [this, request, callback, result, queued, moveQueueOn] (WorkOutcome outcome, const juce::String& why)
    {
        endDecode (request, callback, outcome, why, *result);
        if (queued)
            moveQueueOn();
    };
    if (queued)
        job.held = [request, moveQueueOn]
        {
            juce::Logger::writeToLog ("AudioEngine: Pad decode waits in a read; the queue goes on " + request->file);
            moveQueueOn();
        };
    // A release ends the fetch and the read; a read held past it is let go after the grace.
    job.shouldStop = [request] { return request->released.load(); };
    return padWorkers.launch (std::move (job));
}

void PadBank::endDecode (const std::shared_ptr<PadRequest>& request, const PadAnswerCallback& callback, WorkOutcome outcome, const juce::String& why,
                         JobResult& result)
{
    switch (outcome)
    {
        case WorkOutcome::done: return registerDecoded (request, std::move (result.pad), callback);
        case WorkOutcome::failed: return failDecode (request, callback, why, result.fileAtFault.load());
        case WorkOutcome::released:
        case WorkOutcome::stopped: break;
    }
    juce::Logger::writeToLog ("AudioEngine: Pad decode ended (released) " + request->file);
    answerPad (callback, unserved(), nullptr, request);
}

bool PadBank::takePending (const PadRequest& request)
{
    const auto pending = pendingPadDecodes.find (request.file);
    if (pending == pendingPadDecodes.end())
        return false;
    auto& waiting = pending->second;
    const auto it = std::find_if (waiting.begin(), waiting.end(), [&request] (const auto& r) { return r.get() == &request; });
    if (it == waiting.end())
        return false;
    waiting.erase (it);
    if (waiting.empty())
        pendingPadDecodes.erase (pending);
    return true;
}

void PadBank::startQueuedDecode()
{
    while (! padPreloadRunning && ! padPreloadQueue.empty())
    {
        auto item = std::move (padPreloadQueue.front());
        padPreloadQueue.pop_front();
        if (item.request->released.load() || padWorkers.stopping.load())
        {
            answerPad (item.completion, unserved(), nullptr, item.request);
            continue;
        }
        padPreloadRunning = true;
        if (launchDecode (item.request, item.completion, true))
            return;
        // No worker for it: it fails (none is decoded here), and the next one tries again.
        padPreloadRunning = false;
        failDecode (item.request, item.completion, "no thread for the decode", false);
    }
}

juce::int64 PadBank::residentPadBytes() const
{
    juce::int64 total = 0;
    for (const auto& [file, pad] : padCache)
    {
        if (pad->streaming)
            continue;
        if (pad->floatBuffer != nullptr)
            total += (juce::int64) pad->floatBuffer->getNumChannels() * pad->floatBuffer->getNumSamples() * 4;
        if (pad->int16Channels != nullptr)
            for (const auto& channel : *pad->int16Channels)
                total += channel.numSamples * 2;
    }
    return total;
}

// A failed open or read, a refused thread or a stalled read: the request leaves the waiting ones,
// one PAD_LOAD_ERROR, a failed answer (the file's own failure only when `fileAtFault`). A decode
// that ended because its request was released (or the engine goes) is no failure: it is answered
// as such, sends no error, and touches no other request of the file.
void PadBank::failDecode (const std::shared_ptr<PadRequest>& request, const PadAnswerCallback& callback, const juce::String& why, bool fileAtFault)
{
    const auto& file = request->file;
    bool taken;
    {
        const juce::ScopedLock lock (padCacheLock);
        taken = ! padWorkers.stopping.load() && takePending (*request);
    }
    if (! taken)
    {
        juce::Logger::writeToLog ("AudioEngine: Pad decode ended (released) " + file);
        answerPad (callback, unserved(), nullptr, request);
        return;
    }
    juce::Logger::writeToLog ("AudioEngine: Pad decode failed (" + why + ") " + file);
    client.post ([this, file, why] { sendPadLoadError (file, why); });
    answerPad (callback, PadOutcome::failed, nullptr, request, fileAtFault);
}

WorkOutcome PadBank::decodePad (const PadRequest& request, const StopCheck& stop, JobResult& result, juce::String& why)
{
    const auto& file = request.file;
    // The open and the decode: whatever goes wrong there (a failed allocation included) is this
    // pad's failure, answered as a failed open is.
    try
    {
        // The fetch and the decode end when the engine goes or the pad is released. The open may
        // have been held (a hung share, a slow origin): a job let go meanwhile ends here.
        auto reader = client.createReader (file, stop.requested);
        if (stop())
            return WorkOutcome::released;
        if (reader == nullptr)
        {
            why = "reader null";
            result.fileAtFault = true;
            return WorkOutcome::failed;
        }
        auto pad = readPad (file, std::move (reader), stop, why);
        if (stop())
            return WorkOutcome::released;
        if (pad == nullptr)
        {
            // A refused thread, or a medium that failed the read, says nothing about the file.
            result.fileAtFault = why != noReadAheadThread && ! why.startsWith (mediumReadFailed);
            return WorkOutcome::failed;
        }
        result.pad = std::move (pad);
        return WorkOutcome::done;
    }
    catch (const std::exception& e)
    {
        why = "exception: " + juce::String (e.what());
    }
    catch (...)
    {
        why = "unknown exception";
    }
    result.fileAtFault = true;
    return WorkOutcome::failed;
}

// The pad read whole into memory or left streaming, by its size against the threshold and the
// resident total; null (with `failure` set) when its data cannot be read, or when `stop` answered
// true after the read (the job may have been let go: nothing of the bank's is touched then).
std::shared_ptr<LoadedPad> PadBank::readPad (const juce::String& file, std::unique_ptr<juce::AudioFormatReader> reader, const StopCheck& stop,
                                             juce::String& failure)
{
    auto pad = std::make_shared<LoadedPad>();
    pad->file = file;
    pad->sampleRate = reader->sampleRate;
    pad->numChannels = (int) reader->numChannels;
    const bool int16 = reader->bitsPerSample >= 1 && reader->bitsPerSample <= 16 && ! reader->usesFloatingPointData;
    const auto length = std::max<juce::int64> (0, reader->lengthInSamples);
    const auto size = (juce::uint64) length * (juce::uint64) pad->numChannels * (int16 ? 2u : 4u);

    const auto threshold = (juce::uint64) padRamThresholdBytes.load();
    juce::uint64 resident;
    {
        const juce::ScopedLock lock (padCacheLock);
        resident = (juce::uint64) residentPadBytes();
    }

    auto form = chooseForm (size, resident, threshold);
    // A pad is read whole only when its samples fit in free memory; else it streams.
    auto claim = form == Form::memory ? claimDecodeMemory ((int64_t) std::min<juce::uint64> (size, (juce::uint64) std::numeric_limits<int64_t>::max()))
                                      : DecodeClaim {};
    if (form == Form::memory && ! claim.isAdmitted())
    {
        juce::Logger::writeToLog ("AudioEngine: Pad STREAMING: " + claim.refusal() + juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 ")) + file);
        form = Form::streaming;
    }
    if (form == Form::memory)
    {
        if (! decodeIntoMemory (*pad, *reader, int16, length, claim, stop))
        {
            // A read the medium answered with an error (a disk pulled out, a share gone) says
            // nothing of the file: the next update that switches the pad on reads it again.
            const auto mediumFailure = readFailureOf (*reader);
            failure = mediumFailure.isNotEmpty() ? mediumReadFailed + mediumFailure : juce::String ("read error");
            return nullptr;
        }
        reader.reset();
        juce::Logger::writeToLog ("AudioEngine: Pad RAM " + megabytes ((juce::int64) size) + "MB < threshold " + megabytes ((juce::int64) threshold)
                                  + "MB fmt=" + (int16 ? "int16" : "float32") + juce::String::fromUTF8 (" \xe2\x80\x94 ") + file);
        return pad;
    }

    // The ring's filler reads on a watched worker of its own.
    if (stop())
        return nullptr;
    if (form == Form::streamingOverAggregate)
        juce::Logger::writeToLog (juce::String::fromUTF8 ("AudioEngine: Pad \xe2\x86\x92 STREAMING por tope agregado (") + megabytes ((juce::int64) resident)
                                  + "MB residentes + " + megabytes ((juce::int64) size) + "MB > " + megabytes ((juce::int64) (2 * threshold))
                                  + juce::String::fromUTF8 ("MB) \xe2\x80\x94 ") + file);
    if (! makeStreaming (*pad, std::move (reader)))
    {
        failure = noReadAheadThread;
        return nullptr;
    }
    juce::Logger::writeToLog ("AudioEngine: Pad STREAMING " + megabytes ((juce::int64) size) + "MB >= threshold " + megabytes ((juce::int64) threshold)
                              + "MB, ring " + juce::String (padRingSeconds()) + juce::String::fromUTF8 ("s \xe2\x80\x94 ") + file);
    return pad;
}

// The 16-bit form when the file holds such samples and they read back; else the float form,
// whose read is checked: a file whose data cannot be read is a failed load.
bool PadBank::decodeIntoMemory (LoadedPad& pad, juce::AudioFormatReader& reader, bool int16, juce::int64 length, DecodeClaim& claim,
                                const StopCheck& stopping)
{
    // Each block gives its part of the claim back once its pages are resident; the rest goes here.
    struct ReleaseAtEnd
    {
        DecodeClaim& claim;
        ~ReleaseAtEnd() { claim.release(); }
    } releaseAtEnd { claim };
    if (int16)
    {
        auto channels = std::make_unique<std::vector<Int16ChannelData>> ((size_t) pad.numChannels);
        for (auto& channel : *channels)
            channel.allocate (length, platform::ZeroedPageUse::whole, releasingWithBeats (claim));
        if (readAllToInt16 (&reader, *channels, stopping))
        {
            pad.int16Channels = std::move (channels);
            return true;
        }
    }
    auto buffer = std::make_unique<juce::AudioBuffer<float>> (pad.numChannels, (int) length);
    if (pad.numChannels > 0) // the channels lie one after another in one block
    {
        const auto bytes = (size_t) length * (size_t) pad.numChannels * sizeof (float);
        adviseHugePages (buffer->getWritePointer (0), bytes);
        // Made resident now, as DecodeClaim::releasePopulated does, each piece a sign of life.
        if (claim.heldBytes() > 0 && bytes > 0)
            platform::backPages (buffer->getWritePointer (0), bytes, releasingWithBeats (claim));
    }
    if (! readAllToFloat (&reader, *buffer, length, stopping))
        return false;
    if (pad.numChannels > 0)
        settleHugePages (buffer->getWritePointer (0), (size_t) length * (size_t) pad.numChannels * sizeof (float));
    pad.floatBuffer = std::move (buffer);
    return true;
}

PadReadAhead::Reopen PadBank::reopenOf (const juce::String& file) const
{
    return [open = client.createReader, file] (const std::function<bool()>& shouldStop) { return open (file, shouldStop); };
}

bool PadBank::makeStreaming (LoadedPad& pad, std::unique_ptr<juce::AudioFormatReader> reader)
{
    pad.streaming = true;
    pad.bufferingSource = makeRing (std::move (reader), padWorkers, pad.file, reopenOf (pad.file));
    return pad.bufferingSource != nullptr;
}

bool PadBank::ringOver (PadStream& chain, std::unique_ptr<juce::AudioFormatReader> reader)
{
    chain.bufferingSource = makeRing (std::move (reader), padWorkers, chain.file, reopenOf (chain.file));
    return chain.bufferingSource != nullptr;
}

// A finished decode: dropped when its request was released meanwhile, else cached (or, when
// another decode of the file got there first, that one answered).
void PadBank::registerDecoded (const std::shared_ptr<PadRequest>& request, std::shared_ptr<LoadedPad> pad, const PadAnswerCallback& callback)
{
    const auto& file = request->file;
    const juce::ScopedLock lock (padCacheLock);
    if (padWorkers.stopping.load() || ! takePending (*request))
    {
        juce::Logger::writeToLog ("AudioEngine: Pad decode discarded (cancelled) " + file);
        answerPad (callback, unserved(), nullptr, request);
        return;
    }

    if (const auto cached = padCache.find (file); cached != padCache.end())
    {
        ++cached->second->useCount;
        answerPad (callback, PadOutcome::done, cached->second, request);
        return;
    }
    pad->useCount = 1;
    padCache[file] = pad;
    juce::Logger::writeToLog ("AudioEngine: Pad cache insert " + file + " (entries=" + juce::String ((int) padCache.size()) + ")");
    answerPad (callback, PadOutcome::done, pad, request);
}

void PadBank::dropHolder (std::map<juce::String, std::shared_ptr<LoadedPad>>::iterator cached)
{
    if (cached->second->useCount.fetch_sub (1) <= 1)
    {
        cached->second->useCount = 0;
        juce::Logger::writeToLog ("AudioEngine: Pad cache evict " + cached->first + " (remaining=" + juce::String ((int) padCache.size() - 1) + ")");
        padCache.erase (cached);
    }
}

void PadBank::releasePad (const juce::String& file)
{
    if (file.isEmpty())
        return;

    {
        const juce::ScopedLock lock (padCacheLock);
        if (const auto cached = padCache.find (file); cached != padCache.end())
            return dropHolder (cached);
        const auto pending = pendingPadDecodes.find (file);
        if (pending == pendingPadDecodes.end())
            return;
        // The oldest request of the file; the others keep waiting.
        pending->second.front()->released = true;
        pending->second.pop_front();
        if (pending->second.empty())
            pendingPadDecodes.erase (pending);
        juce::Logger::writeToLog ("AudioEngine: Pad pending decode cancelled " + file);
    }
    forgetReleasedLoads();
}

void PadBank::releaseHolder (const std::shared_ptr<LoadedPad>& pad)
{
    if (pad == nullptr)
        return;
    const juce::ScopedLock lock (padCacheLock);
    if (const auto cached = padCache.find (pad->file); cached != padCache.end() && cached->second == pad)
        dropHolder (cached);
}

void PadBank::releaseAllPads()
{
    // Every decode and every open of a slot's own stream under way ends: nobody waits for them. A
    // slot that was loading forgets it, served or not, so that its next update asks again.
    for (int slotNumber : { 1, 2 })
    {
        auto slot = padSlot (slotNumber);
        if (slot.request != nullptr || slot.pendingOpen != nullptr)
        {
            juce::Logger::writeToLog ("AudioEngine: " + juce::String (slot.name) + " load released " + slot.requestedFile);
            forgetLoad (slot);
        }
    }
    const juce::ScopedLock lock (padCacheLock);
    if (! padCache.empty())
    {
        juce::Logger::writeToLog ("AudioEngine: Pad cache clear (" + juce::String ((int) padCache.size()) + " entries)");
        padCache.clear();
    }
    if (! pendingPadDecodes.empty())
    {
        juce::Logger::writeToLog ("AudioEngine: Pad pending decodes cancelled (" + juce::String ((int) pendingPadDecodes.size()) + " files)");
        for (const auto& [file, waiting] : pendingPadDecodes)
            for (const auto& request : waiting)
                request->released = true;
        pendingPadDecodes.clear();
    }
    failedPadFiles.clear();
}

void PadBank::clearFailedPadFiles()
{
    if (failedPadFiles.empty())
        return;
    juce::Logger::writeToLog ("AudioEngine: failedPadFiles cleared on song change (" + juce::String ((int) failedPadFiles.size()) + " marks)");
    failedPadFiles.clear();
}

std::shared_ptr<LoadedPad> PadBank::findCachedPad (const juce::String& file) const
{
    const juce::ScopedLock lock (padCacheLock);
    const auto found = padCache.find (file);
    return found != padCache.end() ? found->second : nullptr;
}

int PadBank::getPadCacheSize() const
{
    const juce::ScopedLock lock (padCacheLock);
    return (int) padCache.size();
}

PadBank::MemoryUse PadBank::getMemoryUse() const
{
    MemoryUse use;
    const juce::ScopedLock lock (padCacheLock);
    use.residentBytes = residentPadBytes();
    for (const auto& [file, pad] : padCache)
        use.ringBytes += ringBytes (pad->bufferingSource.get(), pad->numChannels, pad->sampleRate);
    for (const auto* chain : { pad1Stream.get(), pad1FadingStream.get(), pad2Stream.get(), pad2FadingStream.get() })
        if (chain != nullptr && chain->pad != nullptr)
            use.ringBytes += ringBytes (chain->bufferingSource.get(), chain->pad->numChannels, chain->pad->sampleRate);
    return use;
}
} // namespace quorvelle
