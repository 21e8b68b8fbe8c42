/*
 * Shapes audio as it is pulled through a chain: linear and raised-cosine gain ramps, a pair of
 * filters and a crossfade after a seek. Each stage lets its source render into the block and then
 * works on the result in place. Once a gain stage is prepared, its requests travel through atomic
 * slots that the render empties, so ramp state changes between blocks and not within one.
 * Preparing comes first, because ramp steps, filter coefficients and buffer sizes all derive from
 * the sample rate or block size.
 */
#include "audio/graph/GainStages.h"

#include <cmath>
#include <cstring>

namespace quorvelle
{
namespace
{
// Copies the bit patterns, target in the upper half and seconds in the lower; a plain cast would
// convert the values to integers and lose the fractions.
uint64_t pack (float target, float seconds) noexcept
{
    uint32_t a, b;
    std::memcpy (&a, &target, sizeof a);
    std::memcpy (&b, &seconds, sizeof b);
    return ((uint64_t) a << 32) | b;
}

void unpack (uint64_t packed, float& target, float& seconds) noexcept
{
    const auto a = (uint32_t) (packed >> 32), b = (uint32_t) packed;
    std::memcpy (&target, &a, sizeof a);
    std::memcpy (&seconds, &b, sizeof b);
}

// Within about 0.001 dB of 1 the multiplication is left out.
bool isUnity (float gain) noexcept { return std::abs (gain - 1.0f) <= 1.0e-4f; }

// Steps of a ramp of `seconds` at `rate`, the product taken in single precision like the seconds
// themselves: 0.02 s at 48 kHz is 960 steps (in double, 0.02f x 48000 is 959.99998).
int rampSteps (float seconds, double rate) noexcept { return (int) std::floor (seconds * (float) rate); }
} // namespace

//==============================================================================
void PendingGain::post (float target, float seconds) noexcept
{
    if (std::isnan (target) || std::isnan (seconds))
        return; // the empty slot is a NaN pattern; a NaN request is not a gain
    // Overwrites a request not yet taken, so of several posts between two blocks only the last
    // takes effect.
    slot.store (pack (target, seconds));
}

bool PendingGain::take (float& target, float& seconds) noexcept
{
    const auto packed = slot.exchange (empty);
    if (packed == empty)
        return false;
    unpack (packed, target, seconds);
    return true;
}

//==============================================================================
LinearGainRamp::LinearGainRamp()
{
    smoother.setCurrentAndTargetValue (1.0f);
}

void LinearGainRamp::setGain (float target, float seconds) noexcept
{
    asked.store (target, std::memory_order_relaxed);
    // Without a rate, seconds cannot be turned into steps, so the gain jumps. Once a rate is
    // stored the smoother is left to the render, and the request goes through the slot.
    if (sampleRate.load() <= 0.0)
    {
        smoother.setCurrentAndTargetValue (target);
        return;
    }
    pending.post (target, seconds);
}

void LinearGainRamp::requestRamp (float target, float seconds) noexcept
{
    if (sampleRate.load() <= 0.0)
    {
        smoother.setCurrentAndTargetValue (target);
        return;
    }
    audioPending.post (target, seconds);
}

void LinearGainRamp::apply (float target, float seconds) noexcept
{
    // Repeating the same gain and time must not restart a ramp under way. The same gain with
    // another time does restart it, from the level reached so far.
    if (std::abs (target - smoother.getTargetValue()) < 1.0e-4f && std::abs (seconds - rampSeconds) < 0.001f)
        return;

    rampSeconds = seconds;
    if (seconds > 0.0f)
    {
        // Read before reset, because reset makes the smoother jump to its old target. Putting this
        // value back lets the new ramp start from the level being heard, without a click.
        const auto present = smoother.getCurrentValue();
        smoother.reset (rampSteps (seconds, sampleRate.load()));
        smoother.setCurrentAndTargetValue (present);
        smoother.setTargetValue (target);
    }
    else
    {
        smoother.setCurrentAndTargetValue (target);
    }
}

void LinearGainRamp::prepare (double rate) noexcept
{
    // Nothing of this stage is heard across a prepare (the stream starts again), so a ramp under
    // way and a request not yet rendered land on their target at once: a mute asked for while the
    // stage was not pulled must not be heard as a fade when the stream starts.
    auto settled = smoother.getTargetValue();
    float target, seconds;
    if (pending.take (target, seconds))
        settled = target;
    // Taken second so that it overrides the other slot, the same precedence as in process.
    if (audioPending.take (target, seconds))
        settled = target;
    sampleRate.store (rate);
    smoother.reset ((int) std::floor (0.05 * rate));
    smoother.setCurrentAndTargetValue (settled);
    // No real request has a negative time, so the first one after a prepare gets past the repeat
    // test in apply.
    rampSeconds = -1.0f;
}

void LinearGainRamp::process (const juce::AudioSourceChannelInfo& info, const std::atomic<bool>* muteFlag) noexcept
{
    float target, seconds;
    if (pending.take (target, seconds))
        apply (target, seconds);
    if (audioPending.take (target, seconds))
        apply (target, seconds);

    auto& buffer = *info.buffer;
    const int channels = buffer.getNumChannels();
    const int n = info.numSamples;

    // Both current and target must be near zero: a fade-in also starts at zero and has to run on.
    // Returning here does not advance the smoother, so a ramp interrupted by the mute flag
    // continues from where it stood.
    if ((muteFlag != nullptr && muteFlag->load()) || (smoother.getCurrentValue() < 1.0e-4f && smoother.getTargetValue() < 1.0e-4f))
    {
        info.clearActiveBufferRegion();
        return;
    }

    int i = 0;
    // The cleared test comes before the write pointers are fetched, as fetching them marks the
    // buffer as no longer cleared.
    if (smoother.isSmoothing() && ! buffer.hasBeenCleared())
    {
        auto* const* data = buffer.getArrayOfWritePointers();
        for (; i < n && smoother.isSmoothing(); ++i)
        {
            // One step per sample, shared by all channels; stepping inside the channel loop would
            // run the ramp too fast and give the channels different gains.
            const auto g = smoother.getNextValue();
            for (int c = 0; c < channels; ++c)
                data[c][info.startSample + i] *= g;
        }
    }
    else if (smoother.isSmoothing())
    {
        smoother.skip (n); // silence stays silence; the ramp still runs its course
        return;
    }

    // Covers what the ramp did not reach. In a block of 512 with 100 steps left, the loop above
    // handles 100 samples and this flat gain the other 412.
    const auto g = smoother.getTargetValue();
    if (i < n && ! isUnity (g))
        for (int c = 0; c < channels; ++c)
            buffer.applyGain (c, info.startSample + i, n - i, g);
}

//==============================================================================
void SmoothedGainAudioSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    source->prepareToPlay (samplesPerBlockExpected, sampleRate);
    ramp.prepare (sampleRate);
}

void SmoothedGainAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    source->getNextAudioBlock (info);
    // Slots are emptied after the source has rendered, so a request posted by a callback during
    // that render already shapes this block from its first sample.
    ramp.process (info, muteFlag);
}

void SimpleSmoothedGainAudioSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    source->prepareToPlay (samplesPerBlockExpected, sampleRate);
    ramp.prepare (sampleRate);
}

void SimpleSmoothedGainAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    source->getNextAudioBlock (info);
    ramp.process (info, nullptr);
}

//==============================================================================
void FilteredAudioSource::updateCoefficients()
{
    const double rate = sampleRate.load();
    // Cut-offs stored before the first prepare are not lost: prepareToPlay calls this again once
    // it has a rate.
    if (rate <= 0.0)
        return;

    const double sqrt2 = std::sqrt (2.0);

    const double low = lowPassCutoff.load();
    // Bilinear-transform design. At a quarter of the sample rate the tangent is 1, so k = 1 and c
    // = 1 / (2 + 1.414) = 0.293; the feedback terms become 0 and 0.172, and the gain at 0 Hz is 4c
    // / 1.172 = 1.
    double k = 1.0 / std::tan (juce::MathConstants<double>::pi * low / rate);
    double c = 1.0 / (1.0 + sqrt2 * k + k * k);
    const juce::IIRCoefficients lowCoefficients (c, 2.0 * c, c, 1.0, 2.0 * c * (1.0 - k * k), c * (1.0 - sqrt2 * k + k * k));

    const double high = highPassCutoff.load();
    // The high-pass uses the tangent itself, not its inverse. The middle feed-forward term is
    // negative, so the three cancel at 0 Hz (c - 2c + c = 0).
    k = std::tan (juce::MathConstants<double>::pi * high / rate);
    c = 1.0 / (1.0 + sqrt2 * k + k * k);
    const juce::IIRCoefficients highCoefficients (c, -2.0 * c, c, 1.0, 2.0 * c * (k * k - 1.0), c * (1.0 - sqrt2 * k + k * k));

    // Each channel needs its own filter, since a filter remembers the preceding samples of its
    // signal.
    lowPass[0].setCoefficients (lowCoefficients);
    highPass[0].setCoefficients (highCoefficients);
    lowPass[1].setCoefficients (lowCoefficients);
    highPass[1].setCoefficients (highCoefficients);
}

void FilteredAudioSource::prepareToPlay (int samplesPerBlockExpected, double rate)
{
    source->prepareToPlay (samplesPerBlockExpected, rate);
    sampleRate.store (rate);
    // Drops the memory of the previous stream, which would otherwise ring into the new one.
    for (auto& filter : lowPass)
        filter.reset();
    for (auto& filter : highPass)
        filter.reset();
    updateCoefficients();
}

void FilteredAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    source->getNextAudioBlock (info);

    const bool runLow = lowPassCutoff.load() < 19999.0f;
    const bool runHigh = highPassCutoff.load() > 21.0f;
    if (! runLow && ! runHigh)
        return;

    // There are filters for two channels; further channels pass unchanged.
    const int channels = juce::jmin (2, info.buffer->getNumChannels());
    for (int c = 0; c < channels; ++c)
    {
        auto* data = info.buffer->getWritePointer (c, info.startSample);
        if (runLow)
            lowPass[c].processSamples (data, info.numSamples);
        if (runHigh)
            highPass[c].processSamples (data, info.numSamples);
    }
}

//==============================================================================
float CosineSmoothedGainAudioSource::gainAt (float t) const noexcept
{
    // Flat at both ends, so a fade starts and stops without a kink. From 1 to 0, t = 0.25 gives
    // 0.854, t = 0.5 gives 0.5 and t = 1 gives 0.
    return fromGain + (toGain - fromGain) * (1.0f - std::cos (juce::MathConstants<float>::pi * t)) * 0.5f;
}

float CosineSmoothedGainAudioSource::currentGain() const noexcept
{
    return gainAt (progress.getCurrentValue());
}

void CosineSmoothedGainAudioSource::setAtOnce (float target) noexcept
{
    // With both ends equal, gainAt yields the target whatever the progress. Publishing it here
    // makes it visible before a block has been rendered.
    fromGain = toGain = target;
    publishedGain.store (target);
    progress.setCurrentAndTargetValue (1.0f);
}

void CosineSmoothedGainAudioSource::setGain (float target, float seconds) noexcept
{
    if (sampleRate.load() <= 0.0)
    {
        setAtOnce (target);
        return;
    }
    messageRequest.post (target, seconds);
}

void CosineSmoothedGainAudioSource::requestRamp (float target, float seconds) noexcept
{
    if (sampleRate.load() <= 0.0)
    {
        setAtOnce (target);
        return;
    }
    audioRequest.post (target, seconds);
}

void CosineSmoothedGainAudioSource::applyGain (float target, float seconds) noexcept
{
    if (std::abs (target - toGain) < 1.0e-4f && std::abs (seconds - rampSeconds) < 0.001f)
        return;

    // Must come before toGain changes: the present gain is computed from both ends and the
    // progress, and a new ramp has to begin at that level.
    fromGain = currentGain();
    toGain = target;
    // Keeps the time as asked, before scaling, since the repeat test compares it with the next
    // request's unscaled time.
    rampSeconds = seconds;

    // Asking for 2 s from 0.5 to 1 covers half the range and takes 1 s. Times of 0.05 s or less
    // are not shortened, so brief anti-click ramps keep their length.
    if (seconds > 0.05f && std::abs (target - fromGain) > 1.0e-4f)
        seconds *= std::abs (target - fromGain);

    if (seconds > 0.0f)
    {
        // The step count has to be set first: reset moves the progress to its target, and only
        // then is it rewound to 0 and sent towards 1.
        progress.reset (rampSteps (seconds, sampleRate.load()));
        progress.setCurrentAndTargetValue (0.0f);
        progress.setTargetValue (1.0f); // at once when the ramp has no steps
    }
    else
    {
        fromGain = target;
        progress.setCurrentAndTargetValue (1.0f);
    }
}

void CosineSmoothedGainAudioSource::prepareToPlay (int samplesPerBlockExpected, double rate)
{
    source->prepareToPlay (samplesPerBlockExpected, rate);
    // Read before the fields below change; the stage restarts steady at this level. Requests
    // waiting in the slots stay there and are taken by the first block.
    const auto g = currentGain();
    sampleRate.store (rate);
    fromGain = toGain = g;
    progress.reset ((int) std::floor (0.05 * rate));
    progress.setCurrentAndTargetValue (1.0f);
    rampSeconds = -1.0f;
    // At least 1, because the ramp loop advances by this many samples and would never end with 0.
    gainBufferSize = juce::jmax (1, samplesPerBlockExpected);
    gainBuffer.realloc ((size_t) gainBufferSize);
}

void CosineSmoothedGainAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    float target, seconds;
    // Taken before the source renders, so a request that a callback posts during that render waits
    // for the next block.
    if (messageRequest.take (target, seconds))
        applyGain (target, seconds);
    if (audioRequest.take (target, seconds))
        applyGain (target, seconds);

    source->getNextAudioBlock (info);

    auto& buffer = *info.buffer;
    const int channels = buffer.getNumChannels();
    const int n = info.numSamples;

    if (! progress.isSmoothing())
    {
        const auto g = toGain;
        publishedGain.store (g);
        // A steady gain this close to zero clears the region outright.
        if (g <= 1.0e-4f)
            info.clearActiveBufferRegion();
        else if (! isUnity (g))
            for (int c = 0; c < channels; ++c)
                buffer.applyGain (c, info.startSample, n, g);
        return;
    }

    // Ramping: in pieces of at most the prepared block, so a longer pull never overruns gainBuffer.
    for (int done = 0; done < n;)
    {
        // Prepared for 512, a pull of 1200 samples runs as pieces of 512, 512 and 176.
        const int k = juce::jmin (gainBufferSize, n - done);
        // The gains are computed once and used for every channel. This happens for a cleared
        // buffer too, so the ramp keeps its timing through silence.
        for (int i = 0; i < k; ++i)
            gainBuffer[i] = gainAt (progress.getNextValue());
        if (! buffer.hasBeenCleared())
            for (int c = 0; c < channels; ++c)
                juce::FloatVectorOperations::multiply (buffer.getWritePointer (c, info.startSample + done), gainBuffer.get(), k);
        done += k;
    }
    publishedGain.store (currentGain());
}

//==============================================================================
void MusicCrossfadeSource::prepareToPlay (int samplesPerBlockExpected, double rate)
{
    source->prepareToPlay (samplesPerBlockExpected, rate);
    sampleRate = rate;
    fadeLength = (int) (0.05 * rate);
    // Room for the whole fade plus one block; at 48 kHz with blocks of 512 that is 2400 + 512 =
    // 2912 samples.
    const int ringSize = juce::jmax (1, samplesPerBlockExpected + fadeLength);
    history.setSize (2, ringSize);
    tail.setSize (2, ringSize);
    history.clear();
    tail.clear();
    historyWrite = historyFill = 0;
    fadeRemaining = 0;
    crossfadeTrigger.store (false);
}

void MusicCrossfadeSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const int ringSize = history.getNumSamples();
    const int n = info.numSamples;

    // Several triggers before one block collapse into a single crossfade.
    if (crossfadeTrigger.exchange (false) && ringSize > 0)
    {
        // No more than has been played: right after a prepare the history is empty, f is 0 and no
        // fade starts.
        const int f = juce::jmin (historyFill, ringSize, fadeLength);
        for (int c = 0; c < history.getNumChannels(); ++c)
        {
            const auto* ring = history.getReadPointer (c);
            auto* frozen = tail.getWritePointer (c);
            // The second modulo handles a start before index 0. With historyWrite at 100, f = 2400
            // and a ring of 2912, the first gives -2300 and the result is 612.
            int index = ((historyWrite - f) % ringSize + ringSize) % ringSize;
            for (int i = 0; i < f; ++i)
            {
                // Copied into its own buffer because the history goes on being overwritten while
                // the fade runs across later blocks.
                frozen[i] = ring[index];
                if (++index == ringSize)
                    index = 0;
            }
        }
        fadeTotal = f;
        fadePosition = 0;
        fadeRemaining = f;
    }

    source->getNextAudioBlock (info);

    const int channels = juce::jmin (2, info.buffer->getNumChannels());

    if (fadeRemaining > 0 && n > 0)
    {
        const int k = juce::jmin (n, fadeRemaining);
        for (int c = 0; c < channels; ++c)
        {
            auto* out = info.buffer->getWritePointer (c, info.startSample);
            const auto* old = tail.getReadPointer (c);
            for (int i = 0; i < k; ++i)
            {
                // The squares of the two weights add up to 1, which holds the power steady for
                // unrelated signals: the fade opens with the old audio alone and has both at 0.707
                // halfway. The position carries over, so 2400 samples in blocks of 512 take four
                // full blocks and 352 samples of a fifth.
                const auto x = (double) (i + fadePosition) / (double) fadeTotal * juce::MathConstants<double>::halfPi;
                out[i] = (float) (std::sin (x) * out[i] + std::cos (x) * old[i + fadePosition]);
            }
        }
        fadePosition += k;
        fadeRemaining -= k;
    }

    // Recorded after the mix, so the history holds what this stage put out. A trigger during a
    // fade therefore freezes the blend being heard and starts from it without a jump.
    if (ringSize > 0 && n > 0)
    {
        for (int c = 0; c < channels; ++c)
        {
            const auto* in = info.buffer->getReadPointer (c, info.startSample);
            auto* ring = history.getWritePointer (c);
            // Only the newest ringSize samples can survive a longer block.
            const int skip = juce::jmax (0, n - ringSize);
            int index = (historyWrite + skip) % ringSize;
            for (int i = skip; i < n; ++i)
            {
                ring[index] = in[i];
                if (++index == ringSize)
                    index = 0;
            }
        }
        // Advances by the full n, skipped samples included, which lands on the index where the
        // loop above stopped.
        historyWrite = (historyWrite + n) % ringSize;
        historyFill = juce::jmin (ringSize, historyFill + n);
    }
}
} // namespace quorvelle
