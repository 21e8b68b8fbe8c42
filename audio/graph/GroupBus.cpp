#include "audio/graph/GroupBus.h"

#include <chrono>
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
    if (samples <= capacity)
    {
        // The buffers hold it: the audio thread takes the new length at its next block, and this
        // thread never holds the lock the audio thread renders under (a bypass switched at a
        // song's hand-off would otherwise make that block wait). `capacity` changes only here.
        requested.store (samples);
        return;
    }

    // Allocated and touched here, so the audio thread and the workers never fault on them.
    juce::AudioBuffer<float> newRing, newScratch;
    newRing.setSize (2, samples, false, true, false);
    newScratch.setSize (2, samples, false, true, false);

    const juce::SpinLock::ScopedLockType sl (lock);
    {
        // What was recorded reaches the chain before the buffers change (the old ones leave with
        // the locals, off the audio thread); the new length starts afresh.
        const BusRenderPool::WorkLock::Scoped work (workLock);
        if (applied.load() > 0)
            runPending();
        std::swap (ring, newRing);
        std::swap (scratch, newScratch);
        for (int c = 0; c < 2; ++c)
            ringData[c] = ring.getWritePointer (c);
        capacity = samples;
        applied.store (0);
        ringLength = 0;
        readPosition = writePosition = 0;
        level.store (0);
    }
    requested.store (samples);
}

void RenderAheadStage::prime (int samples)
{
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::clear (ringData[c], capacity);
    ringLength = samples;
    readPosition = writePosition = 0;
    level.store (samples, std::memory_order_release);
    opsTail.store (opsHead.load (std::memory_order_relaxed), std::memory_order_release);
}

void RenderAheadStage::applyRequest (bool seeking)
{
    const int wanted = juce::jmin (requested.load(), capacity);
    if (wanted == applied.load())
        return;
    // A stretcher that switches in under the music does so at its seek, which starts this stage too
    // (see setNextReadPosition): until then the stage passes through, as the stretch stage does.
    if (applied.load() == 0 && stretch->leadInOnSeek.load())
        return;
    const BusRenderPool::WorkLock::Scoped work (workLock);
    // The chain catches up with what was handed out, so its own position is the stage's. A seek
    // that ends the render-ahead moves the chain anyway (the stretch stage is bypassed by then):
    // what was recorded belongs to the music it leaves, and rendering it would only spend the
    // stems' fades on samples nobody hears.
    if (applied.load() > 0)
    {
        if (seeking && wanted == 0)
            opsTail.store (opsHead.load (std::memory_order_relaxed), std::memory_order_release);
        else
            runPending();
    }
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
    const auto head = opsHead.load (std::memory_order_relaxed);
    if (head - opsTail.load (std::memory_order_acquire) >= (uint32_t) maxOps)
    {
        // Nobody ran the work for a long while: it is run here, in order, to make room.
        runPendingInPull (std::numeric_limits<int>::max());
    }
    ops[(size_t) (head % maxOps)] = op;
    opsHead.store (head + 1, std::memory_order_release);
}

void RenderAheadStage::writeToRing (const juce::AudioBuffer<float>& from, int n) noexcept
{
    // The room is there: a render is recorded only for samples already handed out.
    for (int done = 0; done < n;)
    {
        const int k = juce::jmin (n - done, ringLength - writePosition);
        for (int c = 0; c < 2; ++c)
            std::memcpy (ringData[c] + writePosition, from.getReadPointer (c, done), sizeof (float) * (size_t) k);
        writePosition = (writePosition + k) % ringLength;
        done += k;
    }
    level.fetch_add (n, std::memory_order_release);
}

int64_t RenderAheadStage::runPending (int wanted) noexcept
{
    // The work recorded up to now; what a pull records meanwhile waits for the next dispatch (a
    // worker that took it on would still be running when the device's next block is due).
    if (ringLength == 0)
        return 0; // never rendered ahead: nothing was recorded
    const auto head = opsHead.load (std::memory_order_acquire);
    if (opsTail.load (std::memory_order_relaxed) == head)
        return 0;
    const auto start = std::chrono::steady_clock::now();
    int64_t rendered = 0;
    for (auto tail = opsTail.load (std::memory_order_relaxed);
         tail != head && level.load (std::memory_order_acquire) < wanted && ! pullWaiting.load (std::memory_order_acquire);)
    {
        const Op op = ops[(size_t) (tail % maxOps)];
        if (op.seek)
            stretch->seekTo (op.value, op.keepState);
        else
            for (int64_t left = op.value; left > 0;)
            {
                const int k = (int) juce::jmin<int64_t> (left, capacity);
                juce::AudioBuffer<float> view (scratch.getArrayOfWritePointers(), 2, k);
                source->getNextAudioBlock (juce::AudioSourceChannelInfo (&view, 0, k));
                writeToRing (view, k);
                left -= k;
                rendered += k;
            }
        opsTail.store (++tail, std::memory_order_release);
    }
    if (renderPool != nullptr && rendered > 0)
        renderPool->noteAheadWork (std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count());
    return rendered;
}

bool RenderAheadStage::runAhead() noexcept
{
    if (! workLock.tryLock())
        return false; // another thread is running this stage's work
    runPending();
    workLock.unlock();
    return true;
}

void RenderAheadStage::runPendingInPull (int wanted) noexcept
{
    if (! workLock.tryLock())
    {
        // The holder lets go after its current render; the wait spins as the audio thread's do.
        const auto start = std::chrono::steady_clock::now();
        pullWaiting.store (true, std::memory_order_release);
        workLock.lock (BusRenderPool::audioSpinBeforeSleep);
        pullWaiting.store (false, std::memory_order_relaxed);
        if (renderPool != nullptr)
            renderPool->noteAheadWait (std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count());
    }
    renderedInPull.fetch_add (runPending (wanted), std::memory_order_relaxed);
    workLock.unlock();
}

void RenderAheadStage::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        const BusRenderPool::WorkLock::Scoped work (workLock);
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
        int ready = level.load (std::memory_order_acquire);
        // Samples not rendered yet: the work is run here, all of it, waiting for a worker that is
        // running it. With D >= n this happens only before the pull hands anything out; a shorter
        // D cuts the pull where the ring runs dry.
        if (ready < n - done && (hasAheadWork() || unrecorded > 0))
        {
            if (unrecorded > 0)
                append ({ false, false, unrecorded });
            unrecorded = 0;
            runPendingInPull (n - done);
            ready = level.load (std::memory_order_acquire);
        }
        const int k = juce::jmin (n - done, ready, ringLength - readPosition);
        if (k <= 0)
        {
            info.buffer->clear (info.startSample + done, n - done); // unreachable: level + recorded renders == D > 0
            break;
        }
        const int at = info.startSample + done;
        if (channels == 1)
            juce::FloatVectorOperations::copy (info.buffer->getWritePointer (0, at), ringData[1] + readPosition, k);
        else
            for (int c = 0; c < channels; ++c)
            {
                if (c < 2)
                    juce::FloatVectorOperations::copy (info.buffer->getWritePointer (c, at), ringData[c] + readPosition, k);
                else
                    info.buffer->clear (c, at, k);
            }
        readPosition = (readPosition + k) % ringLength;
        level.fetch_sub (k, std::memory_order_release);
        unrecorded += k;
        done += k;
    }
    if (unrecorded > 0)
        append ({ false, false, unrecorded });
    position.fetch_add (n, std::memory_order_relaxed);
}

void RenderAheadStage::setNextReadPosition (juce::int64 p)
{
    const juce::SpinLock::ScopedLockType sl (lock);
    // A seek that keeps the stretcher's state (a loop's wrap, a seek under the music) leaves a
    // switch waiting for its own seek.
    const bool switchesIn = applied.load() == 0 && ! stretch->keepStateOnSeek.load() && stretch->leadInOnSeek.exchange (false);
    applyRequest (true);
    if (applied.load() == 0)
    {
        if (switchesIn)
            stretch->leadInOnSeek = true; // not live here: the stretch stage takes it with the seek
        source->setNextReadPosition (p);
        return;
    }
    if (switchesIn)
    {
        // The stretcher switches in under the music: in place of the stage's D samples of silence,
        // the music goes on from where it is (the stretch stage's lead-in head, pulled through the
        // chain now), and the chain stands at `p` as it would after D zeros.
        const BusRenderPool::WorkLock::Scoped work (workLock);
        if (! stretch->bypass.load() && stretch->seekWithLeadIn (p, ringLength))
            for (int done = 0; done < ringLength;)
            {
                const int k = juce::jmin (ringLength - done, scratch.getNumSamples());
                juce::AudioBuffer<float> view (scratch.getArrayOfWritePointers(), 2, k);
                source->getNextAudioBlock (juce::AudioSourceChannelInfo (&view, 0, k));
                for (int c = 0; c < 2; ++c)
                    std::memcpy (ringData[c] + done, view.getReadPointer (c), sizeof (float) * (size_t) k);
                done += k;
            }
        else
            stretch->seekTo (p, false);
        position.store (p);
        return;
    }

    // The stretch stage's own rule: a live one uses the flag up, a bypassed one leaves it (and has
    // no state to drop: the stage stays a plain delay across the seek).
    const bool keep = stretch->bypass.load() || stretch->keepStateOnSeek.exchange (false);
    if (! keep)
    {
        // What the stage holds belongs to the music the seek drops.
        const BusRenderPool::WorkLock::Scoped work (workLock);
        prime (ringLength);
    }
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
