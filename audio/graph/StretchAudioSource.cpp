#include "audio/graph/StretchAudioSource.h"

#include <cmath>

namespace quorvelle
{
namespace
{
// The window and hop the stretcher is asked for, as fractions of a second (Rubber Band only takes
// the window's class from them).
constexpr double windowSeconds = 0.12, hopSeconds = 0.03;
} // namespace

StretchAudioSource::StretchAudioSource (juce::PositionableAudioSource* s, Setup how) : source (s), setup (how)
{
    if (setup == Setup::atCreation)
    {
        stretcher = std::make_unique<TimeStretcher> (TimeStretcher::Engine::live);
        stretcher->configure (2, 5292, 1323, 44100.0);
        configuredRate = 44100.0;
    }
}

std::unique_ptr<TimeStretcher> StretchAudioSource::buildStretcher (double sampleRate)
{
    const double r = (double) (float) sampleRate;
    auto built = std::make_unique<TimeStretcher> (TimeStretcher::Engine::live);
    built->configure (2, (int) (windowSeconds * r), (int) (hopSeconds * r), r);
    return built;
}

std::unique_ptr<TimeStretcher> StretchAudioSource::installStretcher (std::unique_ptr<TimeStretcher> built, double sampleRate)
{
    // Allocated before the lock is taken: the audio thread never waits for it.
    juce::AudioBuffer<float> buffer;
    if (built != nullptr && preparedBlock > 0 && inputBuffer.getNumSamples() != 8 * preparedBlock + 8192)
        buffer.setSize (2, 8 * preparedBlock + 8192, false, true, false);

    const juce::SpinLock::ScopedLockType lock (stretcherLock);
    std::swap (stretcher, built);
    configuredRate = stretcher != nullptr ? sampleRate : 0.0;
    if (buffer.getNumSamples() > 0)
        inputBuffer = std::move (buffer); // the old storage leaves with `buffer`, off the audio thread
    if (stretcher != nullptr)
    {
        // A new processor starts untransposed at the full range's latency: the next block applies
        // the transposition and latency in force, from a fresh start.
        stretcher->setTransposeSemitones (appliedSemitones, 0.0f);
        appliedLatency = -2;
        restartPending = true;
    }
    return built;
}

bool StretchAudioSource::hasStretcherForPreparedRate() const noexcept
{
    // Lock-free: a render that found the lock taken by this check would lose its block.
    const auto configured = configuredRate.load();
    const auto prepared = preparedRate.load();
    return configured > 0.0 && (prepared == 0.0 || configured == prepared);
}

void StretchAudioSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    source->prepareToPlay (samplesPerBlockExpected, sampleRate);

    const juce::SpinLock::ScopedLockType lock (stretcherLock);
    preparedRate = sampleRate;
    preparedBlock = juce::jmax (1, samplesPerBlockExpected);

    if (setup == Setup::atCreation && sampleRate != configuredRate.load())
    {
        stretcher = buildStretcher (sampleRate);
        configuredRate = sampleRate;
        // A new processor starts untransposed and at the full range's latency: keep the
        // transposition and the latency already applied.
        stretcher->setTransposeSemitones (appliedSemitones, 0.0f);
        appliedLatency = -1;
    }
    // Without a stretcher for this rate there is nothing to size yet: the owner's hand-over does it.
    if (! usable())
        return;

    applyLatency (requestedLatency.load());
    stretcher->reset();
    restartPending = false;
    inputBuffer.setSize (2, 8 * preparedBlock + 8192, false, false, true);
    inputBuffer.clear();
    // The position stays: a device change re-prepares the chain under a song that keeps its place,
    // and the wrapped source keeps its own.
}

void StretchAudioSource::restart()
{
    stretcher->reset();
    inputCarry = 0.0;
}

void StretchAudioSource::setNextReadPosition (juce::int64 p)
{
    if (bypass.load())
    {
        outputPosition.store (p);
        source->setNextReadPosition (p);
        return;
    }
    seekTo (p, keepStateOnSeek.exchange (false));
}

void StretchAudioSource::seekTo (juce::int64 p, bool keepState)
{
    outputPosition.store (p);
    if (bypass.load())
    {
        source->setNextReadPosition (p);
        return;
    }

    source->setNextReadPosition ((juce::int64) ((double) p * (double) rate.load()));
    if (! keepState)
    {
        // Seeks come from the audio thread too (loop wraps): it never waits for a hand-over.
        const juce::SpinLock::ScopedTryLockType attempt (stretcherLock);
        if (attempt.isLocked() && stretcher != nullptr)
            restart();
        else
            restartPending = true;
    }
}

int StretchAudioSource::latencyFor (double ratio, float wantedSemitones) const
{
    return stretcher != nullptr ? stretcher->latencyFor (ratio, wantedSemitones) : 0;
}

int StretchAudioSource::latencySamples() const noexcept
{
    if (stretcher == nullptr)
        return 0;
    const int requested = requestedLatency.load();
    const int full = stretcher->fullRangeLatency();
    return requested < 0 ? full : juce::jlimit (stretcher->inputLatency(), full, requested);
}

void StretchAudioSource::applyLatency (int samples)
{
    if (samples == appliedLatency)
        return;
    stretcher->setLatency (samples < 0 ? stretcher->fullRangeLatency() : samples);
    appliedLatency = samples;
}

juce::int64 StretchAudioSource::getTotalLength() const
{
    const auto length = source->getTotalLength();
    if (bypass.load())
        return length;
    const auto r = rate.load();
    return r == 0.0f ? 0 : (juce::int64) ((double) length / (double) r);
}

void StretchAudioSource::renderSilence (const juce::AudioSourceChannelInfo& info, int inputSamples, bool holdsLock)
{
    // The input still moves on at the rate, so the group keeps its place against the others. The
    // stage's own input buffer is used only under the lock: a hand-over or a prepare replaces it
    // under that lock, and a block that found the lock taken must not write into storage that is
    // being freed. Without it, the block itself takes the input, piece by piece, then is cleared.
    if (inputSamples > 0 && holdsLock && inputBuffer.getNumSamples() > 0)
    {
        const int m = juce::jmin (inputSamples, inputBuffer.getNumSamples());
        juce::AudioBuffer<float> input (inputBuffer.getArrayOfWritePointers(), 2, m);
        source->getNextAudioBlock (juce::AudioSourceChannelInfo (&input, 0, m));
    }
    else if (inputSamples > 0)
    {
        for (int done = 0; done < inputSamples;)
        {
            const int part = juce::jmin (info.numSamples, inputSamples - done);
            source->getNextAudioBlock (juce::AudioSourceChannelInfo (info.buffer, info.startSample, part));
            done += part;
        }
    }
    info.clearActiveBufferRegion();
}

void StretchAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const int n = info.numSamples;
    if (n < 1)
        return;

    if (bypass.load())
    {
        source->getNextAudioBlock (info);
        outputPosition.fetch_add (n);
        return;
    }

    const float product = (float) n * rate.load();
    const double x = (double) product + inputCarry;
    int m = x > 0.0 ? (int) x : 0;
    inputCarry = x > 0.0 ? x - m : 0.0;

    const juce::SpinLock::ScopedTryLockType attempt (stretcherLock);
    if (! attempt.isLocked() || ! usable() || inputBuffer.getNumSamples() == 0)
    {
        if (lateSilence != nullptr)
            lateSilence->noteSpan (attempt.isLocked() ? LateSilence::Cause::noStretcher : LateSilence::Cause::stretcherHandOver);
        renderSilence (info, m, attempt.isLocked());
        outputPosition.fetch_add (n);
        return;
    }

    // A new latency takes effect from a fresh start of the stretcher (set only while paused).
    if (const auto latency = requestedLatency.load(); latency != appliedLatency)
    {
        applyLatency (latency);
        restartPending = true;
    }
    if (restartPending.exchange (false))
    {
        // The fraction carried belongs to the old run: this block starts the new one afresh.
        restart();
        m = juce::jmax (0, (int) product);
        inputCarry = (double) product - m;
    }

    if (const auto wanted = semitones.load(); std::abs (wanted - appliedSemitones) > 0.001f)
    {
        stretcher->setTransposeSemitones (wanted, 0.0f);
        appliedSemitones = wanted;
    }

    // The pull never exceeds the input buffer sized at prepare (8 x block + 8192 samples).
    m = juce::jmin (m, inputBuffer.getNumSamples());

    if (m > 0)
    {
        juce::AudioBuffer<float> input (inputBuffer.getArrayOfWritePointers(), 2, m);
        input.clear();
        source->getNextAudioBlock (juce::AudioSourceChannelInfo (&input, 0, m));
    }

    const float* inputs[2] = { inputBuffer.getReadPointer (0), inputBuffer.getReadPointer (1) };
    // The group chain renders in stereo; a one-channel block receives the stretcher's second channel.
    const int last = info.buffer->getNumChannels() - 1;
    float* outputs[2] = { info.buffer->getWritePointer (0, info.startSample),
                          info.buffer->getWritePointer (juce::jmin (1, last), info.startSample) };
    stretcher->process (inputs, m, outputs, n);

    outputPosition.fetch_add (n);
}
} // namespace quorvelle
