#pragma once

#include "audio/engine/PadReadAhead.h"
#include "audio/engine/PadWorkers.h"
#include "audio/graph/ChainSources.h"
#include "audio/graph/GainStages.h"
#include "audio/loading/StemSamples.h"
#include "platform/ThreadLaunch.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace quorvelle
{
struct StopCheck;

// One decoded pad file, shared by the cache, the requester and the slots' chains.
struct LoadedPad
{
    juce::String file;
    bool streaming = false;
    double sampleRate = 44100.0;
    int numChannels = 2;
    std::atomic<int> useCount { 0 };
    std::unique_ptr<juce::AudioBuffer<float>> floatBuffer;
    std::unique_ptr<std::vector<Int16ChannelData>> int16Channels;
    // Streaming: the read-ahead over the pad's reader, until the first chain takes it.
    std::unique_ptr<PadReadAhead> bufferingSource;
};

// How a pad request ended, in the words of every watched file road: served with its pad; failed
// (its file could not be opened or read, no thread could decode it, or its read stalled); released
// before it was served (no error, the file is not marked); stopped because the engine goes.
using PadOutcome = WorkOutcome;

// One request for a pad, from the request to its answer. A release that takes it before it is
// served raises `released`, which ends its fetch and its read; a later request of the same file is
// another request and is not touched.
struct PadRequest
{
    explicit PadRequest (juce::String fileIn) : file (std::move (fileIn)) {}
    const juce::String file;
    std::atomic<bool> released { false };
};

// The answer to one request: the pad only when `outcome` is done. A failure is the file's own
// (`fileAtFault`) only when the file could not be opened or decoded; a decode refused for want of a
// thread or a read that stalled says nothing about the file, and only the file's own failure marks
// it bad.
struct PadAnswer
{
    PadOutcome outcome = PadOutcome::failed;
    std::shared_ptr<LoadedPad> pad;
    std::shared_ptr<const PadRequest> request;
    bool fileAtFault = false;
};

// A slot's playing chain apart from its gain stage; torn down from the resampler back.
struct PadStream
{
    std::shared_ptr<LoadedPad> pad;
    juce::String file;
    // The reader of a stream of the slot's own, until its read-ahead takes it.
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<PadReadAhead> bufferingSource;
    std::unique_ptr<juce::PositionableAudioSource> memorySource;
    std::unique_ptr<juce::ResamplingAudioSource> resampler;
    // Message thread: the front end was told the pad lost its file (its read-ahead's read waited
    // past the stall limit, or failed, with the ring run out), and has not been told otherwise since.
    bool lostFileReported = false;
};

// The pads: decoding into memory (16-bit or float) or a 30 s read-ahead by the memory budget of
// the performance level, the cache of decoded pads with use counts, the serial preload queue,
// PAD_LOAD_ERROR, and the two slots ("Pad" and "Pad2") with their fades, cuts, crossfades, delayed
// clean-ups and their part of the resets.
//
// Threads: the message thread makes every call, except that decodes, the opens of a slot's own
// stream and the read-ahead of every streaming pad (PadReadAhead) run on watched worker threads
// (`padWorkers`) and answer through `Client::post`; the message thread never opens, fetches or
// reads a pad file, and nothing it or the audio thread does waits for a read. A release ends the
// fetches and reads of what it released. A decode or an open whose read stops showing signs of
// life for the stall limit is let go and answered as failed ("stalled: ..."); the preload queue
// goes on with the next request as soon as the decode under way waits in a read
// (WatchedWork::Job::held), and the job's own code, when its read returns, touches nothing of the
// bank's.
// `padCacheLock` guards the cache, the pending counts and the preload queue against those
// workers. The audio thread reaches the slots' chains only through `padMixer` (a graph object the
// engine owns) and their gain stages' targets. A chain leaves the mixer before it is destroyed, and
// chains are destroyed on a worker.
// Owns: the "Pad Read Ahead" thread, the cache and its pending counts and queue, the failed files,
// the memory threshold, both slots' chains, flags, requested files and last updates, and the
// workers (declared last: their end waits for every job before anything a job touches goes).
class PadBank final
{
public:
    // The pad, or null when the request was not served (failed, released or stopped).
    using PadCallback = std::function<void (std::shared_ptr<LoadedPad>)>;
    using PadAnswerCallback = std::function<void (const PadAnswer&)>;

    // What the pads need from the engine.
    struct Client
    {
        // Any thread: a reader over a pad file or URL, null when none can be made; the check ends a
        // fetch of the URL while it waits (may be empty).
        std::function<std::unique_ptr<juce::AudioFormatReader> (const juce::String&, const std::function<bool()>&)> createReader;
        // Any thread: runs `work` on the message thread, unless the engine has gone by then.
        std::function<void (std::function<void()>)> post;
        // Message thread: runs `work` there after `ms`, unless the engine has gone by then.
        std::function<void (int ms, std::function<void()>)> postAfter;
        // Message thread: one event to the front end.
        std::function<void (const juce::var&)> sendEvent;
        // Message thread: runs `work` now, or once a running export has given the graph back.
        std::function<void (std::function<void()>)> runAfterExport;
        // Message thread: a stem, the metronome or the guide is soloed, which silences the pads.
        std::function<bool()> soloSilence;
        // Message thread: the level (linear) of slot 1 or 2, which the mixer keeps.
        std::function<float& (int slot)> baseGain;
    };

    // `padMixer` (the graph's) and `deviceSampleRate` (the devices') outlive this bank; `startThread`
    // starts the workers' threads (empty: platform::launchThread; tests pass one that refuses).
    PadBank (Client client, SourceMixer& padMixer, const std::atomic<double>& deviceSampleRate, PadWorkers::Launcher startThread = {});
    ~PadBank() = default;

    // Where a decode of `bytes` goes, given the resident total and the threshold.
    enum class Form { memory, streamingOverAggregate, streaming };
    static Form chooseForm (juce::uint64 bytes, juce::uint64 residentBytes, juce::uint64 thresholdBytes) noexcept;

    // ---- decoding and the cache (every request is answered once, on the message thread) ----
    void setPerformanceLevel (const juce::String& level);
    void requestPadDecode (const juce::String& file, PadCallback callback, bool queued);
    // The same, answered with the outcome; the request returned is the one the answer names.
    std::shared_ptr<const PadRequest> requestPad (const juce::String& file, PadAnswerCallback callback, bool queued);
    // A holder of the file's cached pad given back, else the oldest of its requests still waiting
    // released (answered released, its fetch ended). A slot whose request that was forgets it.
    void releasePad (const juce::String& file);
    // Every cached pad and every request under way released, the slots' loads included.
    void releaseAllPads();
    void forgetFailedPadFile (const juce::String& file) { failedPadFiles.erase (file); }
    void clearFailedPadFiles();

    // ---- the two slots (1 or 2) ----
    void updatePad (bool enabled, const juce::String& file, float volumeDb, float fadeSeconds) { updatePadSlot (1, enabled, file, volumeDb, fadeSeconds); }
    void updatePad2 (bool enabled, const juce::String& file, float volumeDb, float fadeSeconds) { updatePadSlot (2, enabled, file, volumeDb, fadeSeconds); }
    void setContinuePad (bool pad1, bool pad2);
    // One slot at a song reset: kept playing, faded out or silenced by its flags.
    void resetPadSlot (int slot);
    // The pad step of the full reset: both slots silenced and emptied at once, the cache kept.
    void silencePadsForFullReset();
    // The slot's gain stage when it has one and is switched on (the mixer applies levels to it).
    SimpleSmoothedGainAudioSource* enabledSlotGain (int slot) const;

    // ---- the read-ahead thread (started and stopped by the engine's life) ----
    void startReadAhead() { padReadAhead.startThread (juce::Thread::Priority::normal); }
    void stopReadAhead (int logAfterMs) { platform::endThreadUnforced (padReadAhead, logAfterMs, "AudioEngine:"); }

    // ---- diagnostics and tests ----
    struct MemoryUse
    {
        juce::int64 residentBytes = 0, ringBytes = 0;
    };
    MemoryUse getMemoryUse() const;
    bool isReadAheadRunning() const { return padReadAhead.isThreadRunning(); }
    bool hasPlayingChain (int slot) const { return (slot == 2 ? pad2Stream : pad1Stream) != nullptr; }
    bool continues (int slot) const { return slot == 2 ? continuePad2 : continuePad1; }
    void setPadRamThresholdForTesting (juce::int64 bytes) { padRamThresholdBytes = bytes; }
    // A stall limit of the test's own for the decodes and opens (0: WatchedWork::stallLimitMs()).
    void setStallLimitForTesting (double ms) { padWorkers.setStallLimitForTesting (ms); }
    juce::int64 getPadRamThresholdBytes() const { return padRamThresholdBytes.load(); }
    std::shared_ptr<LoadedPad> findCachedPad (const juce::String& file) const;
    int getPadCacheSize() const;
    bool isPadFileFailed (const juce::String& file) const { return failedPadFiles.count (file) != 0; }
    // The slot's playing chain's and fading chain's gain stages, null when absent.
    const SimpleSmoothedGainAudioSource* getPadGainForTesting (int slot, bool fading) const;
    // The slot's playing or fading chain, null when absent.
    std::shared_ptr<const PadStream> getPadStreamForTesting (int slot, bool fading) const;
    // Both slots switched on with a gain stage each (over the mixer, not in it), for the mixer's tests.
    void enableSlotsForTesting();

private:
    struct PadLastUpdate
    {
        bool enabled = false;
        juce::String file;
        float volumeDb = -100.0f;
        float fadeSeconds = -1.0f;
    };
    struct PadPreloadRequest
    {
        std::shared_ptr<PadRequest> request;
        PadAnswerCallback completion;
    };
    // One slot's members under common names.
    struct PadSlot
    {
        const char* name;      // "Pad" or "Pad2" in log lines
        const char* lowerName; // "pad" or "pad2"
        bool& enabled;
        float& baseGain;
        juce::String& requestedFile;
        std::shared_ptr<PadStream>& stream;
        std::unique_ptr<SimpleSmoothedGainAudioSource>& gain;
        std::shared_ptr<PadStream>& fadingStream;
        std::unique_ptr<SimpleSmoothedGainAudioSource>& fadingGain;
        bool& continueFlag;
        PadLastUpdate& last;
        // The request the slot waits for (null when none): an answer to any other is stale.
        std::shared_ptr<const PadRequest>& request;
        // Raised to end the open of the slot's own stream under way (null when none is).
        std::shared_ptr<std::atomic<bool>>& pendingOpen;
    };
    PadSlot padSlot (int slot);

    // What a pad job's code hands to its end. Read there only once that code has returned (the
    // outcome done, or failed with `fileAtFault` raised by the job): a job that was let go may
    // still be writing it.
    struct JobResult
    {
        std::shared_ptr<LoadedPad> pad;
        std::unique_ptr<juce::AudioFormatReader> reader;
        std::atomic<bool> fileAtFault { false };
    };

    // Decoding (PadBank.cpp).
    // Starts the decode of `request` on a watched worker, answered by its end; false when no thread
    // could be had (nothing answered then). A queued decode's end moves the queue on.
    bool launchDecode (const std::shared_ptr<PadRequest>& request, const PadAnswerCallback& callback, bool queued);
    // The job's code: the open and the read. Once its stop check answers true it returns touching
    // nothing of the bank's, which may be gone if the job was let go.
    WorkOutcome decodePad (const PadRequest& request, const StopCheck& stop, JobResult& result, juce::String& why);
    // The answer to a decode that ended as `outcome` (on the job's thread, or the watch's when it let it go).
    void endDecode (const std::shared_ptr<PadRequest>& request, const PadAnswerCallback& callback, WorkOutcome outcome, const juce::String& why,
                    JobResult& result);
    // Starts the first queued request still wanted, when no queued decode runs; the ones released
    // meanwhile are answered as such. Caller holds padCacheLock.
    void startQueuedDecode();
    // Takes `request` out of the waiting ones; false when a release took it first. Caller holds padCacheLock.
    bool takePending (const PadRequest& request);
    // Why a request that was not served ended: the engine going, else a release.
    PadOutcome unserved() const { return padWorkers.stopping.load() ? PadOutcome::stopped : PadOutcome::released; }
    std::shared_ptr<LoadedPad> readPad (const juce::String& file, std::unique_ptr<juce::AudioFormatReader> reader, const StopCheck& stop,
                                        juce::String& failure);
    bool decodeIntoMemory (LoadedPad& pad, juce::AudioFormatReader& reader, bool int16, juce::int64 length, DecodeClaim& claim,
                           const StopCheck& stop);
    // The pad's read-ahead over `reader`, filled by a watched worker of its own; false when no
    // thread could be had for it.
    bool makeStreaming (LoadedPad& pad, std::unique_ptr<juce::AudioFormatReader> reader);
    // The read-ahead of `chain` over `reader` (a 30 s ring, filled by a watched worker of its own);
    // false when no thread could be had for it.
    bool ringOver (PadStream& chain, std::unique_ptr<juce::AudioFormatReader> reader);
    // How a streaming pad's filler opens `file` anew (the engine's reader, on the filler's worker).
    PadReadAhead::Reopen reopenOf (const juce::String& file) const;
    void failDecode (const std::shared_ptr<PadRequest>& request, const PadAnswerCallback& callback, const juce::String& why, bool fileAtFault);
    void registerDecoded (const std::shared_ptr<PadRequest>& request, std::shared_ptr<LoadedPad> pad, const PadAnswerCallback& callback);
    void answerPad (const PadAnswerCallback& callback, PadOutcome outcome, std::shared_ptr<LoadedPad> pad, std::shared_ptr<const PadRequest> request,
                    bool fileAtFault = false);
    // Gives back the holder a served answer gave: only while the cache still holds this very pad
    // (a release of the file or of everything already took it).
    void releaseHolder (const std::shared_ptr<LoadedPad>& pad);
    // The entry's holder given back, the entry evicted with its last one. Caller holds padCacheLock.
    void dropHolder (std::map<juce::String, std::shared_ptr<LoadedPad>>::iterator cached);
    // `diag`: what failed (the read's failure, "no thread for the decode", "stalled: ...").
    void sendPadLoadError (const juce::String& file, const juce::String& diag);
    juce::int64 residentPadBytes() const; // caller holds padCacheLock
    double deviceRateOr48k() const;

    // Slots (PadBankSlots.cpp).
    void updatePadSlot (int slot, bool enabled, const juce::String& file, float volumeDb, float fadeSeconds);
    void attachPadSlot (int slot, const juce::String& file, float fade, bool crossfade, const PadAnswer& answer);
    // The slot's load under way given up: no request, no open, and the last update forgotten, so
    // that the same update asks again.
    static void forgetLoad (PadSlot& slot);
    // Slots whose request a release took forget their load.
    void forgetReleasedLoads();
    void installPadChain (int slot, const juce::String& file, float fade, bool crossfade, std::shared_ptr<PadStream> chain);
    std::shared_ptr<PadStream> buildPadChain (const juce::String& file, std::shared_ptr<LoadedPad> pad);
    // A streaming pad whose stream another chain plays: a stream of the slot's own, opened on a
    // worker and installed when it is ready, unless the slot moved on or the pad was released.
    void openSlotStream (int slot, const juce::String& file, float fade, bool crossfade, std::shared_ptr<LoadedPad> pad);
    // The open's end: `failure` says why no reader came; an open that failed for no fault of the
    // file (a stalled read) leaves the slot's load forgotten, so that the same update asks again.
    void finishSlotStream (int slot, float fade, bool crossfade, std::shared_ptr<PadStream> chain, std::shared_ptr<std::atomic<bool>> abandoned,
                           const juce::String& failure, bool fileAtFault);
    static void abandonPendingOpen (PadSlot& slot);
    void retireOutgoingChain (int slotNumber, PadSlot& slot, float fade, bool crossfade);
    bool retireFadingPad (int slot);
    void finishPadSlotCrossfade (int slot);
    void scheduleOldPadCleanup (std::unique_ptr<SimpleSmoothedGainAudioSource> gain, std::shared_ptr<PadStream> chain);
    void cleanupFadingPadSlotAfterReset (int slot);
    // While a slot plays a streamed pad, a look at its read-ahead every quarter of a second: a
    // read that has waited past the stall limit, or failed, with the ring run out is a pad that
    // has lost its file, reported once (PAD_LOAD_ERROR) until its read returns, and loaded anew by
    // the next update that switches it on. A failure the ring covers is not heard, and not told.
    void watchStreamedPads();
    void startWatchingStreamedPads();

    const Client client;
    SourceMixer& padMixer;
    const std::atomic<double>& deviceSampleRate;

    // Runs from the engine's start to its end, as the status reports; the streaming pads read ahead
    // on watched workers of their own, so that a read held by a hung share holds no other pad.
    juce::TimeSliceThread padReadAhead { "Pad Read Ahead" };

    // The slots (message thread).
    std::shared_ptr<PadStream> pad1Stream, pad1FadingStream, pad2Stream, pad2FadingStream;
    std::unique_ptr<SimpleSmoothedGainAudioSource> pad1Gain, pad1FadingGain, pad2Gain, pad2FadingGain;
    bool continuePad1 = false, continuePad2 = false;
    bool pad1Enabled = false, pad2Enabled = false;
    juce::String pad1RequestedFile, pad2RequestedFile;
    PadLastUpdate pad1Last, pad2Last;
    std::shared_ptr<std::atomic<bool>> pad1PendingOpen, pad2PendingOpen;
    std::shared_ptr<const PadRequest> pad1Request, pad2Request;
    bool watchingStreamedPads = false;

    // The cache: the four members after the lock are guarded by it.
    juce::CriticalSection padCacheLock;
    std::map<juce::String, std::shared_ptr<LoadedPad>> padCache;
    // Per file, its requests waiting for a decode, oldest first.
    std::map<juce::String, std::deque<std::shared_ptr<PadRequest>>> pendingPadDecodes;
    std::deque<PadPreloadRequest> padPreloadQueue;
    bool padPreloadRunning = false;
    std::set<juce::String> failedPadFiles; // message thread only
    std::atomic<int64_t> padRamThresholdBytes { 104857600 };

    // Last of the members: its end waits for the pad threads before anything they touch goes.
    PadWorkers padWorkers;

    JUCE_DECLARE_NON_COPYABLE (PadBank)
};
} // namespace quorvelle
