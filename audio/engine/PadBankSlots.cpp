// The two pad slots: switching on and off, levels, file changes that ask the cache for a decoded
// pad, the chain built when it arrives (source, resampler to the device rate, gain stage), cuts and
// crossfades, the delayed clean-ups, and the slots' part of the resets. Message thread; the chains
// reach the audio thread only through `padMixer` and their gain stages' targets. A chain leaves
// the mixer before it is destroyed, and chains are destroyed on a counted worker thread. A slot
// that needs a stream of its own (the pad's stream plays in the other slot) has it opened on a
// worker and installs it when it is ready; the message thread opens no file.
#include "audio/engine/PadBank.h"

#include <cmath>

namespace quorvelle
{
PadBank::PadSlot PadBank::padSlot (int slot)
{
    if (slot == 2)
        return { "Pad2", "pad2", pad2Enabled, client.baseGain (2), pad2RequestedFile, pad2Stream, pad2Gain, pad2FadingStream, pad2FadingGain,
                 continuePad2, pad2Last, pad2Request, pad2PendingOpen };
    return { "Pad", "pad", pad1Enabled, client.baseGain (1), pad1RequestedFile, pad1Stream, pad1Gain, pad1FadingStream, pad1FadingGain,
             continuePad1, pad1Last, pad1Request, pad1PendingOpen };
}

void PadBank::abandonPendingOpen (PadSlot& slot)
{
    if (slot.pendingOpen != nullptr)
        slot.pendingOpen->store (true);
    slot.pendingOpen = nullptr;
}

void PadBank::forgetLoad (PadSlot& slot)
{
    slot.requestedFile = {};
    slot.request = nullptr;
    slot.last.file = {};
    abandonPendingOpen (slot);
}

void PadBank::forgetReleasedLoads()
{
    for (int slotNumber : { 1, 2 })
    {
        auto slot = padSlot (slotNumber);
        if (slot.request != nullptr && slot.request->released.load())
        {
            juce::Logger::writeToLog ("AudioEngine: " + juce::String (slot.name) + " load released " + slot.requestedFile);
            forgetLoad (slot);
        }
    }
}

namespace
{
int fadeTimerMs (float fadeSeconds) { return 100 + (int) (fadeSeconds * 1000.0f); }

// How often a slot's streamed pad is looked at for a read-ahead that has run out.
constexpr int streamWatchMs = 250;

// The source the chain's gain stage plays: the resampler when there is one, else the memory or
// the buffering source.
juce::AudioSource* lastSourceOf (PadStream& chain)
{
    if (chain.resampler != nullptr)
        return chain.resampler.get();
    if (chain.memorySource != nullptr)
        return chain.memorySource.get();
    return chain.bufferingSource.get();
}

// The chain has played to its end, or has less left than `fadeSeconds` (at least a second).
bool playedOut (const PadStream& chain, float fadeSeconds)
{
    const juce::PositionableAudioSource* source = chain.memorySource != nullptr ? chain.memorySource.get() : chain.bufferingSource.get();
    if (source == nullptr || chain.pad == nullptr)
        return false;
    const auto length = source->getTotalLength();
    if (length <= 0)
        return false;
    const auto left = length - source->getNextReadPosition();
    return (double) left < std::max (1.0, (double) fadeSeconds) * chain.pad->sampleRate;
}
} // namespace

void PadBank::setContinuePad (bool pad1, bool pad2)
{
    continuePad1 = pad1;
    continuePad2 = pad2;
}

void PadBank::updatePadSlot (int slotNumber, bool enabled, const juce::String& file, float volumeDb, float fadeSeconds)
{
    auto slot = padSlot (slotNumber);
    const juce::String name (slot.name);

    // No cap, but a value that cannot become a finite gain or fade changes nothing.
    const float requestedGain = volumeDb <= -100.0f ? 0.0f : std::pow (10.0f, volumeDb / 20.0f);
    if (! std::isfinite (volumeDb) || ! std::isfinite (fadeSeconds) || ! std::isfinite (requestedGain))
    {
        juce::Logger::writeToLog ("AudioEngine: " + name + " update ignored: volume " + juce::String (volumeDb) + " fade "
                                  + juce::String (fadeSeconds) + " is not finite");
        return;
    }

    if (enabled == slot.last.enabled && file == slot.last.file && std::abs (volumeDb - slot.last.volumeDb) < 0.1f
        && std::abs (fadeSeconds - slot.last.fadeSeconds) < 0.01f)
        return;

    slot.last = { enabled, file, volumeDb, fadeSeconds };
    const float fade = std::max (0.05f, fadeSeconds);

    if (file.isEmpty() || ! enabled)
    {
        // A removed pad stays off until a request with a file arrives, so no mixer change revives it.
        slot.enabled = false;
        if (slot.gain != nullptr)
            slot.gain->setGain (0.0f, fade);
        if (file.isEmpty())
        {
            slot.requestedFile = {};
            slot.request = nullptr;
            abandonPendingOpen (slot);
        }
        return;
    }

    const bool wasOn = slot.enabled;
    slot.enabled = true;
    slot.baseGain = requestedGain;

    // Switched off, the pad's stream played on unheard: switched on again over a stream that has
    // ended (or would end before its fade is done), the pad starts from its beginning, loaded anew.
    // So does a pad reported as having lost its file, at any update that switches it on.
    if (file == slot.requestedFile && slot.stream != nullptr && ((! wasOn && playedOut (*slot.stream, fade)) || slot.stream->lostFileReported))
        slot.requestedFile = {};

    if (file != slot.requestedFile)
    {
        if (failedPadFiles.count (file) != 0)
        {
            juce::Logger::writeToLog ("AudioEngine: " + name + " load skipped (known-bad) " + file);
            return;
        }
        juce::Logger::writeToLog ("AudioEngine: Loading " + name + " " + file);
        slot.requestedFile = file;
        abandonPendingOpen (slot);
        const bool crossfade = slot.continueFlag;
        slot.request = requestPad (file, [this, slotNumber, file, fade, crossfade] (const PadAnswer& answer)
        {
            client.runAfterExport ([this, slotNumber, file, fade, crossfade, answer] { attachPadSlot (slotNumber, file, fade, crossfade, answer); });
        }, false);
        return;
    }

    if (slot.stream == nullptr || slot.gain == nullptr)
        return;
    slot.gain->setGain (client.soloSilence() ? 0.0f : slot.baseGain, fade);
    juce::Logger::writeToLog ("AudioEngine: " + name + " Set Gain Target: " + juce::String (slot.baseGain) + " Fade: " + juce::String (fade));
}

// The answer to a slot's request. Only a failure of the file itself (it could not be opened or
// decoded) marks it as bad; a decode refused for want of a thread or a read that stalled fails the
// request without marking the file, and a request released (or stopped) before it was served is no
// error. Either way the slot forgets the load, so that the same update asks again. An answer to any
// request but the slot's current one is stale.
void PadBank::attachPadSlot (int slotNumber, const juce::String& file, float fade, bool crossfade, const PadAnswer& answer)
{
    auto slot = padSlot (slotNumber);
    const juce::String name (slot.name);
    const bool current = answer.request != nullptr && answer.request == slot.request && file == slot.requestedFile;

    if (answer.outcome == PadOutcome::failed || (answer.outcome == PadOutcome::done && answer.pad == nullptr))
    {
        juce::Logger::writeToLog ("AudioEngine: " + name + " load failed (no buffer) " + file);
        if (answer.fileAtFault || answer.outcome == PadOutcome::done)
            failedPadFiles.insert (file);
        if (current)
        {
            slot.requestedFile = {};
            slot.request = nullptr;
        }
        slot.last.file = {};
        return;
    }
    if (answer.outcome != PadOutcome::done && current)
    {
        juce::Logger::writeToLog ("AudioEngine: " + name + " load released " + file);
        forgetLoad (slot);
        return;
    }
    auto pad = answer.pad;
    if (! current)
    {
        juce::Logger::writeToLog ("AudioEngine: " + name + " load stale, discarding " + file);
        releaseHolder (pad);
        return;
    }

    slot.request = nullptr;
    failedPadFiles.erase (file);
    // A streaming pad whose stream another chain took needs a stream of its own, opened off this thread.
    if (pad->streaming && pad->bufferingSource == nullptr)
        return openSlotStream (slotNumber, file, fade, crossfade, std::move (pad));
    installPadChain (slotNumber, file, fade, crossfade, buildPadChain (file, std::move (pad)));
}

void PadBank::openSlotStream (int slotNumber, const juce::String& file, float fade, bool crossfade, std::shared_ptr<LoadedPad> pad)
{
    auto slot = padSlot (slotNumber);
    abandonPendingOpen (slot);
    auto abandoned = std::make_shared<std::atomic<bool>> (false);
    slot.pendingOpen = abandoned;

    auto chain = std::make_shared<PadStream>();
    chain->pad = std::move (pad);
    chain->file = file;
    // The open (a fetch of a URL, a read of the file's head) ends when the engine goes, the slot
    // moves on or every pad is released, and is let go when its read stalls; the chain comes back
    // to this thread with its reader alone, and the ring is built over it here (no read: the
    // ring's own worker fills it). The job's own code holds only its result: the chain is
    // touched on the job's end alone, which a job that was let go no longer reaches.
    auto result = std::make_shared<JobResult>();
    WatchedWork::Job job;
    job.run = [this, file, result] (const StopCheck& stop, juce::String& why)
    {
        auto reader = client.createReader (file, stop.requested);
        if (stop())
            return WorkOutcome::released;
        if (reader == nullptr)
        {
            why = "reader null";
            result->fileAtFault = true;
            return WorkOutcome::failed;
        }
        result->reader = std::move (reader);
        return WorkOutcome::done;
    };
    job.shouldStop = [abandoned] { return abandoned->load(); };
    job.ended = [this, slotNumber, fade, crossfade, chain, abandoned, result] (WorkOutcome outcome, const juce::String& why)
    {
        if (outcome == WorkOutcome::done)
            chain->reader = std::move (result->reader);
        const bool fileAtFault = outcome != WorkOutcome::failed || result->fileAtFault.load();
        client.post ([this, slotNumber, fade, crossfade, chain, abandoned, why, fileAtFault]
        {
            client.runAfterExport ([this, slotNumber, fade, crossfade, chain, abandoned, why, fileAtFault]
                                   { finishSlotStream (slotNumber, fade, crossfade, chain, abandoned, why, fileAtFault); });
        });
    };
    if (padWorkers.launch (std::move (job)))
        return;
    slot.pendingOpen = nullptr;
    juce::Logger::writeToLog ("AudioEngine: " + juce::String (slot.name) + " streaming open refused (no thread) " + file);
    releaseHolder (chain->pad);
    // Nothing is wrong with the file: the same update asks again.
    forgetLoad (slot);
}

void PadBank::finishSlotStream (int slotNumber, float fade, bool crossfade, std::shared_ptr<PadStream> chain,
                                std::shared_ptr<std::atomic<bool>> abandoned, const juce::String& failure, bool fileAtFault)
{
    auto slot = padSlot (slotNumber);
    const juce::String name (slot.name);
    if (slot.pendingOpen == abandoned)
        slot.pendingOpen = nullptr;
    if (abandoned->load() || chain->file != slot.requestedFile)
    {
        juce::Logger::writeToLog ("AudioEngine: " + name + " streaming open stale, discarding " + chain->file);
        scheduleOldPadCleanup (nullptr, std::move (chain));
        return;
    }
    if (chain->reader == nullptr)
    {
        juce::Logger::writeToLog ("AudioEngine: " + name + " streaming open failed " + chain->file
                                  + (failure.isNotEmpty() ? " (" + failure + ")" : juce::String()));
        if (! fileAtFault)
            forgetLoad (slot);
        scheduleOldPadCleanup (nullptr, std::move (chain));
        return;
    }
    if (! ringOver (*chain, std::move (chain->reader)))
    {
        // Nothing is wrong with the file: the same update asks again.
        forgetLoad (slot);
        scheduleOldPadCleanup (nullptr, std::move (chain));
        return;
    }
    const auto file = chain->file;
    installPadChain (slotNumber, file, fade, crossfade, std::move (chain));
}

void PadBank::installPadChain (int slotNumber, const juce::String& file, float fade, bool crossfade, std::shared_ptr<PadStream> chain)
{
    if (chain == nullptr)
        return;
    auto slot = padSlot (slotNumber);
    const juce::String name (slot.name);
    if (chain->bufferingSource != nullptr)
        chain->bufferingSource->setNextReadPosition (0);
    const auto deviceRate = deviceRateOr48k();
    if (std::abs (chain->pad->sampleRate - deviceRate) > 1.0)
    {
        auto* source = chain->bufferingSource != nullptr ? static_cast<juce::AudioSource*> (chain->bufferingSource.get()) : chain->memorySource.get();
        chain->resampler = std::make_unique<juce::ResamplingAudioSource> (source, false, std::max (2, chain->pad->numChannels));
        chain->resampler->setResamplingRatio (std::max (0.0, chain->pad->sampleRate / deviceRate));
    }
    auto stage = std::make_unique<SimpleSmoothedGainAudioSource> (lastSourceOf (*chain));

    retireOutgoingChain (slotNumber, slot, fade, crossfade);

    stage->setGain (0.0f, 0.02f);
    padMixer.addInputSource (stage.get());
    slot.gain = std::move (stage);
    slot.stream = chain;
    slot.continueFlag = false;
    juce::Logger::writeToLog ("AudioEngine: " + name + " attached from cache " + file);
    slot.gain->setGain (slot.enabled && ! client.soloSilence() ? slot.baseGain : 0.0f, fade);
    if (slot.stream->bufferingSource != nullptr)
        startWatchingStreamedPads();
}

void PadBank::startWatchingStreamedPads()
{
    if (watchingStreamedPads)
        return;
    watchingStreamedPads = true;
    client.postAfter (streamWatchMs, [this] { watchStreamedPads(); });
}

void PadBank::watchStreamedPads()
{
    bool streamed = false;
    for (int slotNumber : { 1, 2 })
    {
        auto slot = padSlot (slotNumber);
        if (slot.stream == nullptr || slot.stream->bufferingSource == nullptr)
            continue;
        streamed = true;
        auto& chain = *slot.stream;
        const auto waitedMs = chain.bufferingSource->dryReadWaitMs();
        const auto waited = juce::String (waitedMs / 1000.0, 1);
        // A read that failed: the pad has lost its file once the play has run past all the ring
        // holds (until then the failure is not heard, and a medium that answers again in time is
        // read on from where it failed).
        const auto failure = chain.bufferingSource->readFailure();
        if (! chain.lostFileReported && failure.isNotEmpty() && chain.bufferingSource->runDry())
        {
            chain.lostFileReported = true;
            juce::Logger::writeToLog ("AudioEngine: " + juce::String (slot.name) + " has lost its file: its read failed (" + failure + ") "
                                      + chain.file);
            sendPadLoadError (chain.file, "read failed: " + failure);
            // The same update asks for it again.
            slot.last.file = {};
        }
        else if (! chain.lostFileReported && waitedMs >= padWorkers.stallLimitMs())
        {
            chain.lostFileReported = true;
            juce::Logger::writeToLog ("AudioEngine: " + juce::String (slot.name) + " has lost its file: its read has waited " + waited
                                      + " s and the read-ahead has run out " + chain.file);
            sendPadLoadError (chain.file, "stalled: no progress in " + waited + " s; its read-ahead has run out");
            // The same update asks for it again.
            slot.last.file = {};
        }
        else if (chain.lostFileReported && waitedMs <= 0.0 && failure.isEmpty())
        {
            chain.lostFileReported = false;
            juce::Logger::writeToLog ("AudioEngine: " + juce::String (slot.name) + " read-ahead reads its file again " + chain.file);
        }
    }
    if (! streamed)
    {
        watchingStreamedPads = false;
        return;
    }
    client.postAfter (streamWatchMs, [this] { watchStreamedPads(); });
}

// The new chain over the pad: the streaming objects it takes from the pad, or a memory source.
std::shared_ptr<PadStream> PadBank::buildPadChain (const juce::String& file, std::shared_ptr<LoadedPad> pad)
{
    auto chain = std::make_shared<PadStream>();
    chain->pad = pad;
    chain->file = file;
    if (pad->streaming)
        chain->bufferingSource = std::move (pad->bufferingSource);
    else if (pad->int16Channels != nullptr)
        chain->memorySource = std::make_unique<Int16MemoryAudioSource> (pad->int16Channels.get());
    else
        chain->memorySource = std::make_unique<FloatMemoryAudioSource> (*pad->floatBuffer);
    return chain;
}

// What happens to the slot's chains as a new one comes in: a fading chain fades on (and a playing
// one is cut, its position being taken), a playing chain moves to the fading position (crossfade)
// or is cut, and a stream left without a gain stage is cleaned up.
void PadBank::retireOutgoingChain (int slotNumber, PadSlot& slot, float fade, bool crossfade)
{
    const auto finishLater = [this, slotNumber, fade]
    {
        client.postAfter (fadeTimerMs (fade), [this, slotNumber] { client.runAfterExport ([this, slotNumber] { finishPadSlotCrossfade (slotNumber); }); });
    };

    if (slot.fadingGain != nullptr && crossfade)
    {
        slot.fadingGain->setGain (0.0f, fade);
        finishLater();
        // The fading position is taken: a chain playing now is cut, out of the mixer first.
        if (slot.gain != nullptr)
            padMixer.removeInputSource (slot.gain.get());
        if (slot.gain != nullptr || slot.stream != nullptr)
            scheduleOldPadCleanup (std::move (slot.gain), std::move (slot.stream));
    }
    else if (slot.gain != nullptr)
    {
        if (slot.stream != nullptr && crossfade)
        {
            slot.fadingStream = std::move (slot.stream);
            slot.fadingGain = std::move (slot.gain);
            slot.fadingGain->setGain (0.0f, fade);
            finishLater();
        }
        else
        {
            padMixer.removeInputSource (slot.gain.get());
            scheduleOldPadCleanup (std::move (slot.gain), std::move (slot.stream));
        }
    }
    else if (slot.stream != nullptr)
    {
        scheduleOldPadCleanup (nullptr, std::move (slot.stream));
    }
}

// Takes the fading chain out of the mixer and hands it to the clean-up; false when there is none.
bool PadBank::retireFadingPad (int slotNumber)
{
    auto slot = padSlot (slotNumber);
    if (slot.fadingGain == nullptr)
        return false;
    padMixer.removeInputSource (slot.fadingGain.get());
    scheduleOldPadCleanup (std::move (slot.fadingGain), std::move (slot.fadingStream));
    return true;
}

void PadBank::finishPadSlotCrossfade (int slotNumber)
{
    if (retireFadingPad (slotNumber))
        juce::Logger::writeToLog ("AudioEngine: Old " + juce::String (padSlot (slotNumber).lowerName) + " cleanup queued after crossfade.");
}

void PadBank::scheduleOldPadCleanup (std::unique_ptr<SimpleSmoothedGainAudioSource> gain, std::shared_ptr<PadStream> chain)
{
    if (chain != nullptr)
        releaseHolder (chain->pad);
    if (gain == nullptr && chain == nullptr)
        return;

    // The job owns both; they die on the worker when it drops the job (stage before chain).
    std::shared_ptr<SimpleSmoothedGainAudioSource> stage (std::move (gain));
    padWorkers.launch ([chain = std::move (chain), stage = std::move (stage)] {});
}

// Gives the chain's cache holder back and destroys it off the message thread, as a crossfade does.
void PadBank::cleanupFadingPadSlotAfterReset (int slotNumber)
{
    if (retireFadingPad (slotNumber))
        juce::Logger::writeToLog ("AudioEngine::reset: Fading " + juce::String (padSlot (slotNumber).lowerName) + " cleaned up after reset.");
}

void PadBank::resetPadSlot (int slotNumber)
{
    auto slot = padSlot (slotNumber);
    if (slot.fadingGain != nullptr)
    {
        // A crossfade in progress finishes by its own timer.
    }
    else if (slot.continueFlag && slot.stream != nullptr && slot.gain != nullptr)
    {
        // Kept sounding from the fading position until the next pad change crossfades it out.
        slot.fadingStream = std::move (slot.stream);
        slot.fadingGain = std::move (slot.gain);
    }
    else if (slot.gain != nullptr && ! slot.enabled)
    {
        slot.fadingStream = std::move (slot.stream);
        slot.fadingGain = std::move (slot.gain);
        const float fade = slot.last.fadeSeconds > 0.05f ? slot.last.fadeSeconds : 0.5f;
        client.postAfter (fadeTimerMs (fade), [this, slotNumber] { cleanupFadingPadSlotAfterReset (slotNumber); });
    }
    else if (slot.gain != nullptr || slot.stream != nullptr)
    {
        if (slot.gain != nullptr)
            padMixer.removeInputSource (slot.gain.get());
        scheduleOldPadCleanup (std::move (slot.gain), std::move (slot.stream));
    }
    // A load under way is given up; the same update asks for it again (a kept pad's stays a no-op).
    if (slot.request != nullptr || slot.pendingOpen != nullptr)
        forgetLoad (slot);
    slot.requestedFile = {};
}

void PadBank::silencePadsForFullReset()
{
    for (int slotNumber : { 1, 2 })
    {
        auto slot = padSlot (slotNumber);
        for (auto* stage : { &slot.gain, &slot.fadingGain })
            if (*stage != nullptr)
            {
                (*stage)->setGain (0.0f, 0.02f);
                padMixer.removeInputSource (stage->get());
            }
        if (slot.gain != nullptr || slot.stream != nullptr)
            scheduleOldPadCleanup (std::move (slot.gain), std::move (slot.stream));
        if (slot.fadingGain != nullptr || slot.fadingStream != nullptr)
            scheduleOldPadCleanup (std::move (slot.fadingGain), std::move (slot.fadingStream));
        slot.requestedFile = {};
        slot.request = nullptr;
        abandonPendingOpen (slot);
        slot.enabled = false;
        slot.continueFlag = false;
        slot.baseGain = 1.0f;
        slot.last = {};
    }
}

SimpleSmoothedGainAudioSource* PadBank::enabledSlotGain (int slot) const
{
    if (slot == 2)
        return pad2Enabled ? pad2Gain.get() : nullptr;
    return pad1Enabled ? pad1Gain.get() : nullptr;
}

const SimpleSmoothedGainAudioSource* PadBank::getPadGainForTesting (int slotNumber, bool fading) const
{
    auto slot = const_cast<PadBank*> (this)->padSlot (slotNumber);
    return fading ? slot.fadingGain.get() : slot.gain.get();
}

std::shared_ptr<const PadStream> PadBank::getPadStreamForTesting (int slotNumber, bool fading) const
{
    auto slot = const_cast<PadBank*> (this)->padSlot (slotNumber);
    return fading ? slot.fadingStream : slot.stream;
}

void PadBank::enableSlotsForTesting()
{
    if (pad1Gain == nullptr)
        pad1Gain = std::make_unique<SimpleSmoothedGainAudioSource> (&padMixer);
    if (pad2Gain == nullptr)
        pad2Gain = std::make_unique<SimpleSmoothedGainAudioSource> (&padMixer);
    pad1Enabled = pad2Enabled = true;
}
} // namespace quorvelle
