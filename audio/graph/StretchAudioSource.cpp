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

int StretchAudioSource::leadCapacity() const noexcept
{
    // The stretcher's longest lead-in plus a render-ahead head (a few device blocks).
    return stretcher != nullptr ? stretcher->leadInCapacity() + 8 * preparedBlock + 8192 : 0;
}

std::unique_ptr<TimeStretcher> StretchAudioSource::installStretcher (std::unique_ptr<TimeStretcher> built, double sampleRate)
{
    // Allocated before the lock is taken: the audio thread never waits for it.
    juce::AudioBuffer<float> buffer, lead;
    if (built != nullptr && preparedBlock > 0 && inputBuffer.getNumSamples() != 8 * preparedBlock + 8192)
        buffer.setSize (2, 8 * preparedBlock + 8192, false, true, false);
    if (built != nullptr && preparedBlock > 0)
        lead.setSize (2, built->leadInCapacity() + 8 * preparedBlock + 8192, false, true, false);

    const juce::SpinLock::ScopedLockType lock (stretcherLock);
    std::swap (stretcher, built);
    configuredRate = stretcher != nullptr ? sampleRate : 0.0;
    if (buffer.getNumSamples() > 0)
        inputBuffer = std::move (buffer); // the old storage leaves with `buffer`, off the audio thread
    if (lead.getNumSamples() > 0)
        std::swap (leadBuffer, lead);
    headLeft = 0;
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
    leadBuffer.setSize (2, leadCapacity(), false, false, true);
    headLeft = 0;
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

    if (! keepState && leadInOnSeek.exchange (false) && seekWithLeadIn (p, 0))
        return;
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

bool StretchAudioSource::seekWithLeadIn (juce::int64 p, int headSamples)
{
    leadInOnSeek = false;
    const auto inputAt = (juce::int64) ((double) p * (double) rate.load());
    const juce::SpinLock::ScopedTryLockType attempt (stretcherLock);
    const bool ready = attempt.isLocked() && usable() && inputBuffer.getNumSamples() > 0;
    // The latency in force from this start on, which the lead-in covers.
    if (ready)
        applyLatency (requestedLatency.load());
    const int latency = ready ? stretcher->inputLatency() + stretcher->outputLatency() : 0;
    // A short fade: the music at its recorded tempo and key gives way to the stretched music at the
    // same place in the song.
    const int fade = juce::jmin (TimeStretcher::maxLeadInFade, (int) (0.01 * juce::jmax (1.0, preparedRate.load())));
    const int total = juce::jmax (0, headSamples) + latency + fade;
    if (! ready || headSamples < 0 || total > leadBuffer.getNumSamples())
    {
        outputPosition.store (p);
        source->setNextReadPosition (inputAt);
        if (attempt.isLocked() && stretcher != nullptr)
            restart();
        else
            restartPending = true;
        return false;
    }

    // The lead-in: the music from where the stage stands, read as it would have played through.
    for (int done = 0; done < total;)
    {
        const int k = juce::jmin (total - done, juce::jmax (1, preparedBlock));
        juce::AudioBuffer<float> view (leadBuffer.getArrayOfWritePointers(), 2, done, k);
        view.clear();
        source->getNextAudioBlock (juce::AudioSourceChannelInfo (&view, 0, k));
        done += k;
    }
    source->setNextReadPosition (inputAt);
    restart();
    restartPending = false;
    if (const auto wanted = semitones.load(); std::abs (wanted - appliedSemitones) > 0.001f)
    {
        stretcher->setTransposeSemitones (wanted, 0.0f);
        appliedSemitones = wanted;
    }
    const float* lead[2] = { leadBuffer.getReadPointer (0), leadBuffer.getReadPointer (1) };
    stretcher->leadIn (lead, total, fade);
    headLeft = headSamples;
    headServed = 0;
    outputPosition.store (p - headSamples);
    return true;
}

int StretchAudioSource::serveHead (const juce::AudioSourceChannelInfo& info)
{
    const juce::SpinLock::ScopedTryLockType attempt (stretcherLock);
    if (! attempt.isLocked() || headLeft <= 0)
        return 0;
    const int k = juce::jmin (info.numSamples, headLeft);
    const int last = info.buffer->getNumChannels() - 1;
    for (int c = 0; c < 2 && c <= last; ++c)
        info.buffer->copyFrom (c, info.startSample, leadBuffer, c, headServed, k);
    if (last == 0)
        info.buffer->copyFrom (0, info.startSample, leadBuffer, 1, headServed, k);
    headLeft -= k;
    headServed += k;
    outputPosition.fetch_add (k);
    return k;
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

    // Bypassed, or live but waiting for the seek that switches the stretcher in under the music.
    if (bypass.load() || leadInOnSeek.load())
    {
        source->getNextAudioBlock (info);
        outputPosition.fetch_add (n);
        return;
    }

    if (headLeft > 0)
        if (const int served = serveHead (info); served > 0)
        {
            if (served < n)
                getNextAudioBlock (juce::AudioSourceChannelInfo (info.buffer, info.startSample + served, n - served));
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
