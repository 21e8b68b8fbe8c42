/*
 * Implements the stages a playback chain is pulled through: mixers that sum inputs, a stage that
 * moves the read position at seeks, jumps and loop ends, taps that record what passes, a router
 * that splits music from monitored signal, and players of samples held in memory. A pull runs from
 * the outermost stage inwards: the stages that wrap a source let it fill the caller's buffer, then
 * work on that buffer in place. prepareToPlay has to come before the pulls, since it sizes the
 * work, capture and monitor buffers. Control calls reach a running block through atomics, a
 * sequence counter or spin locks, and the mixers' input lists are rebuilt outside the lock and
 * swapped in.
 */
#include "audio/graph/ChainSources.h"

#include "audio/graph/AudioThreadLog.h"
#include "audio/graph/GraphUtils.h"

namespace quorvelle
{
//==============================================================================
void SourceMixer::addInputSource (juce::AudioSource* input, const std::atomic<bool>* stretchBypass)
{
    if (input == nullptr)
        return;

    double rate;
    int block;
    {
        // The lock covers just the duplicate check and the copy of the settings. Preparing an
        // input can take long, and the audio thread's block takes this same lock.
        const juce::SpinLock::ScopedLockType sl (lock);
        if (inputs.contains (input))
            return;
        rate = currentSampleRate;
        block = blockSize;
    }

    // A rate of 0 means the mixer is not prepared; its own prepareToPlay then prepares the input
    // later. Otherwise the input is prepared here, before the swap below lets a block pull it.
    if (rate > 0.0)
        input->prepareToPlay (block, rate);

    // The lists grow outside the lock (the calling thread is their one writer) and are swapped in:
    // the audio thread's block never meets an allocation under the lock.
    auto grownInputs = inputs;
    // The two lists run in parallel: entry i of the flags belongs to input i. Both have to change
    // together, under one lock. A null flag is kept as an entry and does not count as live
    // stretch.
    auto grownFlags = bypassFlags;
    if (! grownInputs.addIfNotAlreadyThere (input))
        return;
    grownFlags.add (stretchBypass);
    // Declared after the grown lists, so it is destroyed first: the old storage, now in those
    // locals, is freed once the lock is released.
    const juce::SpinLock::ScopedLockType sl (lock);
    inputs.swapWith (grownInputs);
    bypassFlags.swapWith (grownFlags);
}

// Takes the input out of both lists and then releases it. An unknown or null input changes nothing
// and is not released.
void SourceMixer::removeInputSource (juce::AudioSource* input)
{
    if (input == nullptr)
        return;

    const int index = inputs.indexOf (input);
    if (index < 0)
        return;
    auto fewerInputs = inputs;
    auto fewerFlags = bypassFlags;
    fewerInputs.remove (index);
    fewerFlags.remove (index);
    {
        // The inner scope ends the lock before the input is released and before the old lists are
        // freed.
        const juce::SpinLock::ScopedLockType sl (lock);
        inputs.swapWith (fewerInputs);
        bypassFlags.swapWith (fewerFlags);
    }
    // A block holds the lock from start to end, so once the swap is done no block of this mixer is
    // still pulling the input.
    input->releaseResources();
}

// Empties both lists in one step. Unlike removeInputSource it does not call releaseResources on
// the inputs, so that is left to the caller. The old storage is freed after the lock, when the
// outer locals go.
void SourceMixer::removeAllInputs()
{
    juce::Array<juce::AudioSource*> old;
    juce::Array<const std::atomic<bool>*> oldFlags;
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        old.swapWith (inputs);
        oldFlags.swapWith (bypassFlags);
    }
}

// Counts the inputs whose bypass flag exists and is false; flags of null, true, false, false give
// 2, which is enough for BusRenderPool::pays. It takes no lock itself: getNextAudioBlock calls it
// while holding the mixer's lock.
int SourceMixer::liveStretchInputs() const noexcept
{
    int live = 0;
    for (const auto* flag : bypassFlags)
        if (flag != nullptr && ! flag->load())
            ++live;
    return live;
}

void SourceMixer::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    // Held while the inputs are prepared too, so a block waits until the whole mixer is consistent
    // with the new rate and size.
    const juce::SpinLock::ScopedLockType sl (lock);
    currentSampleRate = sampleRate;
    blockSize = samplesPerBlockExpected;
    // At least one sample, so the piecewise loop in getNextAudioBlock can advance. The last
    // argument keeps the existing storage when it is already large enough.
    work.setSize (maxChannels, juce::jmax (1, samplesPerBlockExpected), false, false, true);

    for (auto* input : inputs)
        input->prepareToPlay (samplesPerBlockExpected, sampleRate);
}

void SourceMixer::releaseResources()
{
    const juce::SpinLock::ScopedLockType sl (lock);
    for (auto* input : inputs)
        input->releaseResources();

    work.setSize (maxChannels, 0);
    // Back to the unprepared state: an input added from now on is not prepared until the next
    // prepareToPlay.
    currentSampleRate = 0.0;
    blockSize = 0;
}

// Sums the inputs into the caller's buffer, through the pool when it pays and accepts the pull,
// otherwise one after another in list order. The lock is held throughout, which is what lets the
// removing methods rely on an input being idle after their swap.
void SourceMixer::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const juce::SpinLock::ScopedLockType sl (lock);

    if (inputs.isEmpty())
    {
        info.clearActiveBufferRegion();
        return;
    }

    // The added inputs reach only the channels that both buffers have.
    const int channels = juce::jmin (info.buffer->getNumChannels(), work.getNumChannels());
    const int capacity = work.getNumSamples();

    // The pool renders each input in one piece, as below when the pull fits the work buffer.
    if (renderPool != nullptr && inputs.size() > 1 && info.numSamples <= capacity && BusRenderPool::pays (liveStretchInputs())
        && renderPool->renderAndSum (inputs.getRawDataPointer(), inputs.size(), info))
        return;

    // The first input renders straight into the output and overwrites what was there, so no
    // clearing is needed before the others are added.
    inputs.getUnchecked (0)->getNextAudioBlock (info);

    // With no work space there is nowhere to render a second input, and a piece length of 0 would
    // keep the loop below from ever ending.
    if (inputs.size() < 2 || capacity <= 0)
        return;

    for (int i = 1; i < inputs.size(); ++i)
    {
        for (int done = 0; done < info.numSamples;)
        {
            // A pull longer than the work buffer is rendered in pieces: with a capacity of 512, a
            // pull of 1200 samples goes as 512, 512 and 176. The piece only refers to the work
            // buffer's memory.
            const int k = juce::jmin (capacity, info.numSamples - done);
            juce::AudioBuffer<float> piece (work.getArrayOfWritePointers(), channels, k);
            inputs.getUnchecked (i)->getNextAudioBlock (juce::AudioSourceChannelInfo (&piece, 0, k));

            for (int c = 0; c < channels; ++c)
                info.buffer->addFrom (c, info.startSample + done, piece, c, 0, k);
            done += k;
        }
    }
}

//==============================================================================
void PositionableMixerSource::addInputSource (juce::PositionableAudioSource* source, const std::atomic<bool>* stretchBypass)
{
    if (source == nullptr)
        return;
    {
        // The list grows outside the lock: the audio thread's reads never meet an allocation.
        auto grown = copyOfInputs();
        // A duplicate ends the call here, before the mixer is touched, so this list and the
        // mixer's keep the same inputs. This list serves positions and lengths; the mixer's serves
        // the audio.
        if (grown.contains (source))
            return;
        grown.add (source);
        const juce::SpinLock::ScopedLockType sl (inputLock);
        inputs.swapWith (grown);
    }
    mixer.addInputSource (source, stretchBypass);
}

void PositionableMixerSource::removeInputSource (juce::PositionableAudioSource* source)
{
    {
        auto fewer = copyOfInputs();
        fewer.removeFirstMatchingValue (source);
        const juce::SpinLock::ScopedLockType sl (inputLock);
        inputs.swapWith (fewer);
    }
    mixer.removeInputSource (source);
}

void PositionableMixerSource::clearInputs()
{
    // Declared outside the scope so the old list is freed after the lock is released.
    juce::Array<juce::PositionableAudioSource*> old;
    {
        const juce::SpinLock::ScopedLockType sl (inputLock);
        old.swapWith (inputs);
        // Lock order: inputLock first, the mixer's own lock inside it, as in prepareToPlay and
        // releaseResources. getNextAudioBlock takes them one after the other, never the mixer's
        // around inputLock, so the two cannot deadlock.
        mixer.removeAllInputs();
    }
}

int PositionableMixerSource::numInputs() const
{
    const juce::SpinLock::ScopedLockType sl (inputLock);
    return inputs.size();
}

void PositionableMixerSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    const juce::SpinLock::ScopedLockType sl (inputLock);
    mixer.prepareToPlay (samplesPerBlockExpected, sampleRate);
}

void PositionableMixerSource::releaseResources()
{
    const juce::SpinLock::ScopedLockType sl (inputLock);
    mixer.releaseResources();
}

void PositionableMixerSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    mixer.getNextAudioBlock (info);

    // With a virtual length set, a mixer without inputs still behaves like a running source: it
    // plays silence and its own position advances by the block.
    if (virtualLength.load() > 0)
    {
        // A block that meets an input change of the message thread counts as having inputs.
        const juce::SpinLock::ScopedTryLockType sl (inputLock);
        if (sl.isLocked() && inputs.isEmpty())
        {
            info.clearActiveBufferRegion();
            ownPosition += info.numSamples;
        }
    }
}

void PositionableMixerSource::setNextReadPosition (juce::int64 newPosition)
{
    const juce::SpinLock::ScopedLockType sl (inputLock);
    // Kept even when there are inputs, so a position exists to report once the list is empty.
    ownPosition = newPosition;
    for (auto* input : inputs)
        input->setNextReadPosition (newPosition);
}

// Reports the first input position of at least 1, falling back to the first input's own. Inputs at
// 0 and 48000 give 48000; inputs all at 0 give 0. Without inputs it is the mixer's own position.
juce::int64 PositionableMixerSource::getNextReadPosition() const
{
    // Met by another thread's input change (or the audio thread's block): the position read last.
    const juce::SpinLock::ScopedTryLockType sl (inputLock);
    if (! sl.isLocked())
        return lastReadPosition.load();
    juce::int64 position = ownPosition;
    if (! inputs.isEmpty())
    {
        position = -1;
        for (auto* input : inputs)
            if (const auto p = input->getNextReadPosition(); p >= 1)
            {
                position = p;
                break;
            }
        if (position < 0)
            position = inputs.getFirst()->getNextReadPosition();
    }
    // Remembered for the next caller that fails to get the lock.
    lastReadPosition = position;
    return position;
}

juce::int64 PositionableMixerSource::getTotalLength() const
{
    const juce::SpinLock::ScopedTryLockType sl (inputLock);
    if (! sl.isLocked())
        return lastTotalLength.load();
    // The virtual length is a lower bound: at 3000, inputs of 1000 and 5000 samples give 5000,
    // while an empty mixer gives 3000.
    juce::int64 longest = virtualLength.load();
    for (auto* input : inputs)
        longest = juce::jmax (longest, input->getTotalLength());
    lastTotalLength = longest;
    return longest;
}

juce::Array<juce::PositionableAudioSource*> PositionableMixerSource::copyOfInputs() const
{
    // The message thread is the list's one writer: its own read needs no lock.
    return inputs;
}

//==============================================================================
LoopRegionSource::LoopRegionSource (juce::PositionableAudioSource* s) : source (s) {}

// Publishes the three loop settings as one set. The sequence is odd between the two increments,
// which tells readRegion to discard what it read; regionLock keeps two writers from overlapping
// and making the count even midway.
void LoopRegionSource::setLoopRegion (int64_t start, int64_t end, bool active)
{
    const juce::SpinLock::ScopedLockType sl (regionLock);
    sequence.fetch_add (1);
    loopStart.store (start);
    loopEnd.store (end);
    loopActive.store (active);
    sequence.fetch_add (1);
    // Turning the loop off also drops a loop report nobody has collected yet.
    if (! active)
        loopFired.store (false);
}

void LoopRegionSource::setJump (int64_t trigger, int64_t target, bool armed)
{
    const juce::SpinLock::ScopedLockType sl (regionLock);
    sequence.fetch_add (1);
    jumpTrigger.store (trigger);
    jumpTarget.store (target);
    if (armed)
    {
        // Each arming gets a new token, and 0 is skipped on wrap-around because it means disarmed.
        // The audio thread clears the token by comparing it, so finishing an old jump cannot
        // disarm a newer one.
        if (++lastToken == 0)
            ++lastToken;
        jumpToken.store (lastToken);
    }
    else
    {
        jumpToken.store (0);
    }
    sequence.fetch_add (1);
    if (! armed)
        jumpFired.store (false);
}

void LoopRegionSource::requestSeek (int64_t position, bool reported) noexcept
{
    // The flag goes last: once the audio thread takes it, the position and the reporting choice
    // are already in place.
    pendingSeekPosition.store (position);
    pendingSeekReported.store (reported);
    pendingSeek.store (true);
}

void LoopRegionSource::prepareToPlay (int samplesPerBlockExpected, double rate)
{
    source->prepareToPlay (samplesPerBlockExpected, rate);
    sampleRate = rate;
}

// Reads the settings without locking. A copy counts only if the sequence was even before and is
// unchanged after: 6 then 6 is accepted, 7 or a change from 6 to 8 means another attempt, up to
// four. An accepted copy also becomes the fallback for later blocks.
LoopRegionSource::Region LoopRegionSource::readRegion() noexcept
{
    Region region;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const auto before = sequence.load();
        if ((before & 1u) == 0)
        {
            region.loopStart = loopStart.load();
            region.loopEnd = loopEnd.load();
            region.loopActive = loopActive.load();
            region.jumpTrigger = jumpTrigger.load();
            region.jumpTarget = jumpTarget.load();
            region.jumpToken = jumpToken.load();
            if (sequence.load() == before)
                return lastRead = region;
        }
    }
    // A writer is between its two increments (a handful of stores): never wait for it, use the
    // settings of the previous block; the new ones apply from the next.
    return lastRead;
}

// Moves the source and tells the listener how many samples of the current block will be played
// from the new position.
void LoopRegionSource::moveTo (int64_t position, int samplesFromThere)
{
    source->setNextReadPosition (position);
    if (onPositionJump)
        onPositionJump (position, sampleRate.load(), samplesFromThere);
}

// Renders one block with at most one move in it. A pending seek comes first, then an armed jump,
// then the loop; whichever applies ends the call, so the others are looked at again in the next
// block, from the new position.
void LoopRegionSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const int n = info.numSamples;
    if (n <= 0)
        return;

    // Read before any move, because the cut and the reports need the position the block started
    // at.
    const int64_t pos = source->getNextReadPosition();

    // The exchange takes the request once, so a seek requested after this point stays pending for
    // a later block.
    if (pendingSeek.exchange (false))
    {
        const auto target = pendingSeekPosition.load();
        moveTo (target, n);
        source->getNextAudioBlock (info);
        if (pendingSeekReported.load())
        {
            seekFrom.store (pos);
            seekTo.store (target);
            // Stored after both positions, so a thread that sees the flag finds the values that
            // belong to it.
            seekDone.store (true);
            if (onMoveReported)
                onMoveReported (Move::seek, pos, target);
        }
        return;
    }

    const auto region = readRegion();

    // Leaves the timeline at the boundary and continues at the target. At position 1000 with 512
    // samples and a boundary of 1200, it plays 200 samples, moves, and fills the other 312 from
    // the target. If the position is already at or past the boundary, the whole block comes from
    // the target. It returns the position that was left: the boundary, or the block's start when
    // late.
    auto renderCut = [&] (int64_t boundary, int64_t target, const char* splitKind, const char* lateKind) -> int64_t
    {
        if (pos < boundary)
        {
            if (onEvent)
                onEvent (splitKind);
            const int k = (int) (boundary - pos);
            source->getNextAudioBlock (juce::AudioSourceChannelInfo (info.buffer, info.startSample, k));
            moveTo (target, n - k);
            source->getNextAudioBlock (juce::AudioSourceChannelInfo (info.buffer, info.startSample + k, n - k));
            return boundary;
        }

        if (onEvent)
            onEvent (lateKind);
        moveTo (target, n);
        source->getNextAudioBlock (info);
        return pos;
    };

    // The comparison is strict: a trigger exactly at the block's end, 1512 for a block of 512 at
    // 1000, is left to the next block, which starts there and plays entirely from the target. A
    // trigger already passed fires at once; one of 0 or less is ignored.
    if (region.jumpToken != 0 && region.jumpTrigger > 0 && region.jumpTrigger < pos + n)
    {
        const auto at = renderCut (region.jumpTrigger, region.jumpTarget, "JUMP-split", "JUMP-late");
        lastJumpAt.store (at);
        auto token = region.jumpToken;
        jumpToken.compare_exchange_strong (token, 0); // a jump armed again meanwhile stays armed
        lastJumpTarget.store (region.jumpTarget);
        jumpFired.store (true);
        if (onMoveReported)
            onMoveReported (Move::jump, at, region.jumpTarget);
        return;
    }

    // Same edge rule as the jump. A position already beyond the loop's end also returns to its
    // start, through the late branch.
    if (region.loopActive && region.loopEnd > 0 && region.loopEnd < pos + n)
    {
        const auto at = renderCut (region.loopEnd, region.loopStart, "LOOP-split", "LOOP-late");
        lastLoopAt.store (at);
        lastLoopStart.store (region.loopStart);
        loopFired.store (true);
        if (onMoveReported)
            onMoveReported (Move::loop, at, region.loopStart);
        return;
    }

    source->getNextAudioBlock (info);
}

//==============================================================================
void TapAudioSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    source->prepareToPlay (samplesPerBlockExpected, sampleRate);
    // Grown only: preparing at a smaller block keeps the storage.
    capture.setSize (2, 2 * juce::jmax (1, samplesPerBlockExpected), false, false, true);
    capture.clear();
    resetCapture();
}

// Passes its source through while heard, fades over one block when that changes, and appends the
// result to the capture. The capture and peak are taken after the fade, so they hold what this
// stage puts out.
void TapAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const bool heard = isHeard();
    if (heard)
    {
        source->getNextAudioBlock (info);
        // Its song took over at the top of this block: it fades in as the song before fades out.
        if (silentLastBlock.load (std::memory_order_relaxed))
            for (int c = 0; c < info.buffer->getNumChannels(); ++c)
                info.buffer->applyGainRamp (c, info.startSample, info.numSamples, 0.0f, 1.0f);
    }
    else if (heardLastBlock.load (std::memory_order_relaxed))
    {
        // The next song took over at the top of this block: this one fades out under its start.
        source->getNextAudioBlock (info);
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            info.buffer->applyGainRamp (c, info.startSample, info.numSamples, 1.0f, 0.0f);
    }
    else
    {
        // The source is not pulled here, so this stage does not advance it while it is silent.
        info.clearActiveBufferRegion();
    }
    // Has to run before heardLastBlock is overwritten, since it needs the previous value. For
    // heard, unheard, unheard, heard: the second block fades out and does not count as silent, the
    // third does, and the fourth therefore fades in.
    silentLastBlock.store (! heard && ! heardLastBlock.load (std::memory_order_relaxed), std::memory_order_relaxed);
    heardLastBlock.store (heard, std::memory_order_relaxed);

    const int n = info.numSamples;
    if (n <= 0)
        return;

    const int size = capture.getNumSamples();
    int position = writePosition.load (std::memory_order_relaxed);
    // Successive pulls are appended until the capture is full, and the next one then starts again
    // at 0. With room for 1024 samples, pulls of 512 end at 512, 1024 and then 512 again. A pull
    // that fits only in part keeps its first samples.
    int k = juce::jmin (size - position, n);
    if (k < n && k <= 0)
    {
        position = 0;
        k = juce::jmin (n, size); // a pull longer than the capture keeps its first samples
    }
    if (k <= 0)
        return;

    // A buffer marked as cleared is known to be silent, so it is neither copied nor scanned and
    // the peak candidate stays 0.
    const bool clear = info.buffer->hasBeenCleared();
    const int channels = juce::jmin (2, info.buffer->getNumChannels());
    float largest = 0.0f;

    for (int c = 0; c < channels; ++c)
    {
        if (clear)
        {
            juce::FloatVectorOperations::clear (capture.getWritePointer (c, position), k);
        }
        else
        {
            const auto* in = info.buffer->getReadPointer (c, info.startSample);
            juce::FloatVectorOperations::copy (capture.getWritePointer (c, position), in, k);
            const auto range = juce::FloatVectorOperations::findMinAndMax (in, k);
            largest = juce::jmax (largest, std::abs (range.getStart()), std::abs (range.getEnd()));
        }
    }
    // A mono block leaves the second capture channel silent instead of holding samples from an
    // earlier pull.
    for (int c = channels; c < 2; ++c)
        juce::FloatVectorOperations::clear (capture.getWritePointer (c, position), k);

    raisePeak (peak, largest);
    position += k;
    writePosition.store (position, std::memory_order_relaxed);
    // The count of valid samples from the start of the capture. SplitRouterSource reads it, so it
    // follows the samples it covers.
    captured.store (position, std::memory_order_relaxed);
}

//==============================================================================
void SimpleTapAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    source->getNextAudioBlock (info);
    raisePeak (peak, regionPeak (*info.buffer, info.startSample, info.numSamples, 2));
}

//==============================================================================
SplitRouterSource::SplitRouterSource (juce::PositionableAudioSource* s) : PositionableStage (s)
{
    // Reaches the shared log at construction, so the call made from getNextAudioBlock is not the
    // first one.
    AudioThreadLog::shared();
}

void SplitRouterSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    source->prepareToPlay (samplesPerBlockExpected, sampleRate);
    monitorBuffer.setSize (1, 2 * juce::jmax (1, samplesPerBlockExpected) + 16);
    monitorBuffer.clear();
    // Allows one new overrun record after each preparation.
    overrunLogged.store (false);
}

// Turns a stereo block into a split pair: the right channel gets the sum of the monitor taps, the
// left the mono mix minus that sum. The source is pulled before the captures are read. Inactive
// routing or a mono buffer leaves the block as rendered.
void SplitRouterSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    source->getNextAudioBlock (info);

    const int n = info.numSamples;
    if (! splitActive.load() || info.buffer->getNumChannels() < 2 || n <= 0)
        return;

    const int size = monitorBuffer.getNumSamples();
    const int d = juce::jmin (n, size);
    // The exchange lets only the first overrun through, so a condition that repeats on each block
    // does not flood the log.
    if (size < n && ! overrunLogged.exchange (true))
    {
        AudioThreadLog::Record record;
        record.kind = AudioThreadLog::Kind::splitMonitorOverrun;
        record.ints[0] = size;
        record.ints[1] = n;
        AudioThreadLog::shared().push (record);
    }
    if (d <= 0)
        return;

    // The taps are added onto this buffer, so it has to start from zero in each block.
    monitorBuffer.clear();
    auto* m = monitorBuffer.getWritePointer (0);

    for (auto* tap : monitorTaps)
    {
        // A capture longer than the block is skipped: the bound d keeps the additions inside the
        // monitor buffer and the part that is written out below.
        const int captured = tap != nullptr ? tap->getCaptured() : 0;
        if (captured <= 0 || captured > d)
            continue;

        const auto& capture = tap->getCapture();
        const int channels = juce::jmin (2, capture.getNumChannels());
        // Averages a tap's channels to mono: samples of 0.5 and 0.3 add 0.4.
        const float scale = 1.0f / (float) channels;
        for (int c = 0; c < channels; ++c)
        {
            const auto* x = capture.getReadPointer (c);
            for (int i = 0; i < captured; ++i)
                m[i] += x[i] * scale;
        }
    }

    auto* left = info.buffer->getWritePointer (0, info.startSample);
    auto* right = info.buffer->getWritePointer (1, info.startSample);
    for (int i = 0; i < d; ++i)
    {
        // Both inputs are read before either is overwritten. Left 0.6, right 0.4 and monitor 0.2
        // give a mix of 0.5, so left becomes 0.3 and right 0.2.
        const float music = (left[i] + right[i]) * 0.5f;
        left[i] = music - m[i];
        right[i] = m[i];
    }
}

//==============================================================================
void Int16ChannelData::allocate (int64_t n, platform::ZeroedPageUse use, const platform::BackedPieces& backed)
{
    samples = platform::makeZeroedArray<int16_t> (n > 0 ? (size_t) n : 0, use, backed);
    numSamples = juce::jmax ((int64_t) 0, n);
}

// Sizes the map for n samples with no chunk loaded. It replaces the storage, so it must not run
// while another thread marks or queries chunks.
void ChunkLoadMap::reset (int64_t n)
{
    chunkSize = defaultChunkSize;
    totalSamples = juce::jmax ((int64_t) 0, n);
    // Rounded up so a partial last chunk counts: 2500 samples in chunks of 1000 would make 3.
    numChunks = n < 1 ? 0 : (n + chunkSize - 1) / chunkSize;
    // One bit per chunk, 64 to a word: 65 chunks need 2 words. An empty map still gets one.
    const auto words = juce::jmax ((int64_t) 1, (numChunks + 63) / 64);
    bits.reset (new std::atomic<uint64_t>[(size_t) words]);
    for (int64_t i = 0; i < words; ++i)
        bits[(size_t) i].store (0);
}

void ChunkLoadMap::markLoaded (int64_t chunk) noexcept
{
    // Chunk 70 is bit 6 of word 1. The samples must be written before this call: the atomic update
    // pairs with the acquire load in isLoaded, so a thread that sees the bit also sees them.
    if (bits != nullptr && chunk >= 0 && chunk < numChunks)
        bits[(size_t) (chunk / 64)].fetch_or ((uint64_t) 1 << (chunk % 64));
}

bool ChunkLoadMap::isLoaded (int64_t chunk) const noexcept
{
    return bits != nullptr && chunk >= 0 && chunk < numChunks
           && (bits[(size_t) (chunk / 64)].load (std::memory_order_acquire) & ((uint64_t) 1 << (chunk % 64))) != 0;
}

//==============================================================================
Int16MemoryAudioSource::Int16MemoryAudioSource (const std::vector<Int16ChannelData>* c, ChunkLoadMap* map,
                                                std::atomic<int64_t>* misses)
    : channels (c), chunkMap (map), missCounter (misses)
{
    // Taken once, from channel 0, so the channels have to be allocated before this source is
    // constructed.
    length = (channels != nullptr && ! channels->empty()) ? (*channels)[0].numSamples : 0;
}

void Int16MemoryAudioSource::setNextReadPosition (juce::int64 p)
{
    // Kept within 0 and length, so the samples left, length minus position, cannot be negative.
    position.store (p < 0 ? 0 : juce::jmin ((int64_t) p, length));
}

// Fills the block in runs, each ending at the block's end or the audio's end. A run is either
// converted from 16-bit samples or, if part of it is not loaded, played as silence.
void Int16MemoryAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const int k = channels != nullptr ? (int) channels->size() : 0;
    auto& buffer = *info.buffer;

    if (k == 0 || length == 0)
    {
        info.clearActiveBufferRegion();
        return;
    }

    const int outChannels = buffer.getNumChannels();
    int64_t pos = position.load();
    int done = 0;
    // Maps -32768 to exactly -1.0 and 32767 to just below 1.0.
    constexpr float scale = 1.0f / 32768.0f;

    while (done < info.numSamples)
    {
        const int remaining = info.numSamples - done;
        const auto count = (int) juce::jmin ((int64_t) remaining, length - pos);

        if (count > 0)
        {
            bool missing = false;
            if (chunkMap != nullptr && chunkMap->numChunks > 0)
            {
                // Finds the chunks the run touches. With chunks of 1000, 200 samples from 900
                // touch chunks 0 and 1; if either is missing, the whole run is silent.
                const auto first = juce::jmax ((int64_t) 0, pos / chunkMap->chunkSize);
                const auto last = juce::jmin (chunkMap->numChunks - 1, (pos + count - 1) / chunkMap->chunkSize);
                for (auto chunk = first; chunk <= last && ! missing; ++chunk)
                    missing = ! chunkMap->isLoaded (chunk);
            }

            if (missing)
            {
                // A buffer already marked as cleared needs no second clearing. Asking for a write
                // pointer removes that mark, so a silent run after a converted one is cleared
                // here.
                if (! buffer.hasBeenCleared())
                    for (int c = 0; c < outChannels; ++c)
                        buffer.clear (c, info.startSample + done, count);
                // Counts silent runs, not missing chunks.
                if (missCounter != nullptr)
                    missCounter->fetch_add (1);
            }
            else
            {
                for (int c = 0; c < outChannels; ++c)
                {
                    // Outputs beyond the stored channels repeat the last one, so mono audio plays
                    // on each output.
                    const auto& data = (*channels)[(size_t) juce::jmin (c, k - 1)];
                    float* out = buffer.getWritePointer (c, info.startSample + done);
                    // A channel shorter than channel 0 plays silence past its end.
                    const auto available = (int) juce::jlimit ((int64_t) 0, (int64_t) count,
                                                               data.samples != nullptr ? data.numSamples - pos : 0);
                    const int16_t* in = data.samples.get() + pos;
                    for (int i = 0; i < available; ++i)
                        out[i] = (float) in[i] * scale;
                    if (available < count)
                        juce::FloatVectorOperations::clear (out + available, count - available);
                }
            }
            // The position advances over a missing run too, so playback stays in time and resumes
            // where it should once the chunks are loaded.
            pos += count;
            done += count;
        }
        else if (looping.load() && length >= 1)
        {
            // Reached with the position at the end. A length of at least 1 guarantees that the
            // next pass makes progress: with 1000 samples at position 900, a block of 256 plays
            // 100, wraps, and plays 156.
            pos = 0;
        }
        else
        {
            // End without looping: the rest of the block is silent and the position stays at the
            // end.
            if (! buffer.hasBeenCleared())
                for (int c = 0; c < outChannels; ++c)
                    buffer.clear (c, info.startSample + done, remaining);
            break;
        }
    }

    position.store (pos);
}

//==============================================================================
void FloatMemoryAudioSource::setNextReadPosition (juce::int64 p)
{
    position.store (juce::jlimit ((int64_t) 0, (int64_t) audio.getNumSamples(), (int64_t) p));
}

void FloatMemoryAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const int k = audio.getNumChannels();
    const int64_t length = audio.getNumSamples();
    const int64_t pos = position.load();
    // Samples left to play in this block; a buffer without channels plays silence.
    const auto count = k > 0 ? (int) juce::jlimit ((int64_t) 0, (int64_t) info.numSamples, length - pos) : 0;

    // Outputs beyond the stored channels repeat the last one.
    for (int c = 0; c < info.buffer->getNumChannels() && count > 0; ++c)
        info.buffer->copyFrom (c, info.startSample, audio, juce::jmin (c, k - 1), (int) pos, count);

    if (count < info.numSamples && ! info.buffer->hasBeenCleared())
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            info.buffer->clear (c, info.startSample + count, info.numSamples - count);

    // Stops at the end: with 1000 samples at position 900, a block of 256 copies 100, clears 156
    // and leaves the position at 1000.
    position.store (pos + info.numSamples < length ? pos + info.numSamples : length);
}
} // namespace quorvelle
