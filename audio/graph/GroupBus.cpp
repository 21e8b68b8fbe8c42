#include "audio/graph/GroupBus.h"

#include <cstring>

namespace quorvelle
{
//==============================================================================
RenderAheadStage::RenderAheadStage (juce::PositionableAudioSource* s, StretchAudioSource* stretchStage)
    : PositionableStage (s), stretch (stretchStage)
{
}

void RenderAheadStage::setAheadSamples (int samples)
{
    samples = juce::jmax (0, samples);
    juce::AudioBuffer<float> newRing, newScratch;
    if (samples > capacity)
    {
        // Allocated and touched here, so the audio thread and the workers never fault on them.
        newRing.setSize (2, samples, false, true, false);
        newScratch.setSize (2, samples, false, true, false);
    }

    const juce::SpinLock::ScopedLockType sl (lock);
    if (newRing.getNumSamples() > 0)
    {
        // What was recorded reaches the chain before the buffers change (the old ones leave with
        // the locals, off the audio thread); the new length starts afresh.
        if (applied.load() > 0)
            runPending();
        std::swap (ring, newRing);
        std::swap (scratch, newScratch);
        capacity = samples;
        applied.store (0);
        ringLength = 0;
        level = 0;
    }
    requested.store (samples);
}

void RenderAheadStage::prime (int samples)
{
    ring.clear();
    ringLength = samples;
    readPosition = 0;
    level = samples;
    opCount = 0;
    queued.store (0, std::memory_order_release);
}

void RenderAheadStage::applyRequest()
{
    const int wanted = juce::jmin (requested.load(), capacity);
    if (wanted == applied.load())
        return;
    // The chain catches up with what was handed out, so its own position is the stage's.
    if (applied.load() > 0)
        runPending();
    applied.store (wanted);
    if (wanted > 0)
    {
        position.store (source->getNextReadPosition());
        prime (wanted);
    }
}

void RenderAheadStage::append (const Op& op) noexcept
{
    // One render per pull, never merged: the chain is pulled in the same pieces as without the
    // stage, so it renders the same samples.
    if (opCount == maxOps)
        runPending();
    ops[(size_t) opCount++] = op;
    queued.store (opCount, std::memory_order_release);
}

void RenderAheadStage::writeToRing (const juce::AudioBuffer<float>& from, int n) noexcept
{
    for (int done = 0; done < n;)
    {
        const int at = (readPosition + level) % ringLength;
        const int k = juce::jmin (n - done, ringLength - at);
        for (int c = 0; c < 2; ++c)
            std::memcpy (ring.getWritePointer (c, at), from.getReadPointer (c, done), sizeof (float) * (size_t) k);
        level += k;
        done += k;
    }
}

void RenderAheadStage::runPending() noexcept
{
    for (int i = 0; i < opCount; ++i)
    {
        const auto& op = ops[(size_t) i];
        if (op.seek)
        {
            stretch->seekTo (op.value, op.keepState);
            continue;
        }
        for (int64_t left = op.value; left > 0;)
        {
            const int k = (int) juce::jmin<int64_t> (left, capacity);
            juce::AudioBuffer<float> view (scratch.getArrayOfWritePointers(), 2, k);
            source->getNextAudioBlock (juce::AudioSourceChannelInfo (&view, 0, k));
            writeToRing (view, k);
            left -= k;
        }
    }
    opCount = 0;
    queued.store (0, std::memory_order_release);
}

void RenderAheadStage::runAhead() noexcept
{
    const juce::SpinLock::ScopedLockType sl (lock);
    runPending();
}

void RenderAheadStage::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        // A device change: the work recorded reaches the chain at the old settings, then the stage
        // starts again from D zeros.
        if (applied.load() > 0)
        {
            runPending();
            prime (applied.load());
        }
    }
    source->prepareToPlay (samplesPerBlockExpected, sampleRate);
}

void RenderAheadStage::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const int n = info.numSamples;
    if (n < 1)
        return;

    if (renderPool != nullptr && applied.load() > 0)
        renderPool->finishAhead();
    const juce::SpinLock::ScopedLockType sl (lock);
    applyRequest();
    if (applied.load() == 0)
    {
        source->getNextAudioBlock (info);
        return;
    }

    // The chain renders in stereo; a one-channel block receives the second channel (as the stretch
    // stage writes it), channels past the second are silent.
    const int channels = info.buffer->getNumChannels();
    // The samples handed out by this pull are recorded as one render of their sum, however the
    // ring cuts them: the chain is then pulled in the same pieces as without the stage. A live
    // stretcher renders other samples when its input and output come in other pieces (its ratio
    // follows the counts of each call), so a render cut at the ring's end would not be the plain
    // render delayed.
    int unrecorded = 0;
    for (int done = 0; done < n;)
    {
        // Work nobody ran yet is run here, all of it before the samples it stands for are needed.
        // With D >= n this happens only before the pull hands anything out; a shorter D cuts the
        // pull where the ring runs dry.
        if (level < n - done && (opCount > 0 || unrecorded > 0))
        {
            if (unrecorded > 0)
                append ({ false, false, unrecorded });
            unrecorded = 0;
            int64_t pending = 0;
            for (int i = 0; i < opCount; ++i)
                pending += ops[(size_t) i].seek ? 0 : ops[(size_t) i].value;
            renderedInPull.fetch_add (pending, std::memory_order_relaxed);
            runPending();
        }
        const int k = juce::jmin (n - done, level, ringLength - readPosition);
        if (k <= 0)
        {
            info.buffer->clear (info.startSample + done, n - done); // unreachable: level + pending == D > 0
            break;
        }
        const int at = info.startSample + done;
        if (channels == 1)
            info.buffer->copyFrom (0, at, ring, 1, readPosition, k);
        else
            for (int c = 0; c < channels; ++c)
            {
                if (c < 2)
                    info.buffer->copyFrom (c, at, ring, c, readPosition, k);
                else
                    info.buffer->clear (c, at, k);
            }
        readPosition = (readPosition + k) % ringLength;
        level -= k;
        unrecorded += k;
        done += k;
    }
    if (unrecorded > 0)
        append ({ false, false, unrecorded });
    position.fetch_add (n, std::memory_order_relaxed);
}

void RenderAheadStage::setNextReadPosition (juce::int64 p)
{
    // A wrap at the start of a block comes before any pull: the dispatch may still hold the stage.
    if (renderPool != nullptr && renderPool->onDispatchingThread())
        renderPool->finishAhead();
    const juce::SpinLock::ScopedLockType sl (lock);
    applyRequest();
    if (applied.load() == 0)
    {
        source->setNextReadPosition (p);
        return;
    }

    // The stretch stage's own rule: a live one uses the flag up, a bypassed one leaves it (and has
    // no state to drop: the stage stays a plain delay across the seek).
    const bool keep = stretch->bypass.load() || stretch->keepStateOnSeek.exchange (false);
    if (! keep)
        prime (ringLength); // what the stage holds belongs to the music the seek drops
    append ({ true, keep, p });
    position.store (p);
}

juce::int64 RenderAheadStage::getNextReadPosition() const
{
    return applied.load() > 0 ? position.load() : source->getNextReadPosition();
}

//==============================================================================
void GroupBus::createChain (const juce::String& groupName, bool isPitched, StretchAudioSource::Setup setup)
{
    name = groupName;
    pitched = isPitched;

    auto newStretch = std::make_unique<StretchAudioSource> (&mixer, setup);
    auto newGain = std::make_unique<SmoothedGainAudioSource> (newStretch.get());
    newGain->setGain (1.0f, 0.02f);
    auto newAhead = std::make_unique<RenderAheadStage> (newGain.get(), newStretch.get());
    auto newTap = std::make_unique<TapAudioSource> (newAhead.get());

    // Outermost first, so no stage outlives what it wraps.
    tap = std::move (newTap);
    ahead = std::move (newAhead);
    gain = std::move (newGain);
    stretch = std::move (newStretch);
}

void GroupBus::clearTracks()
{
    mixer.clearInputs();
}
} // namespace quorvelle
