#include "audio/graph/OverlaySampleSource.h"

#include <cmath>

namespace quorvelle
{
void OverlaySampleSource::convert (Take& take, const juce::AudioBuffer<float>& buffer, double a, double b)
{
    const int length = buffer.getNumSamples();
    if (a <= 0.0 || b <= 0.0 || std::abs (a - b) < 1.0)
    {
        take.sample.makeCopyOf (buffer);
        return;
    }
    const double step = a / b;
    const int n = (int) std::ceil (length / step);
    take.sample.setSize (buffer.getNumChannels(), n);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        const auto* x = buffer.getReadPointer (c);
        auto* y = take.sample.getWritePointer (c);
        double p = 0.0;
        for (int j = 0; j < n; ++j)
        {
            const int i = juce::jmin ((int) p, length - 1);
            const int next = juce::jmin (i + 1, length - 1);
            y[j] = x[i] + (x[next] - x[i]) * (float) (p - i);
            p += step;
        }
    }
}

void OverlaySampleSource::loadSample (const juce::AudioBuffer<float>& buffer, double a, double b)
{
    takes.published().playing.store (false);

    if (buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0)
        return;

    auto& take = takes.beginWrite();
    take.playing.store (false);
    convert (take, buffer, a, b);
    const int n = take.sample.getNumSamples();
    take.fadeLength = juce::jmax (0, juce::jmin ((int) std::lround (juce::jmax (b, 1.0) * 0.005), n / 2));
    take.position.store (0);
    take.end.store (n);
    takes.publish (take);
    take.playing.store (true);
}

void OverlaySampleSource::loadOpening (const juce::AudioBuffer<float>& buffer, double a, double b)
{
    openings.published().playing.store (false);
    openings.published().waiting.store (false);

    if (buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0)
        return;

    auto& take = openings.beginWrite();
    take.playing.store (false);
    take.waiting.store (false);
    convert (take, buffer, a, b);
    take.fadeLength = 0;
    take.position.store (0);
    take.leadIn.store (0);
    take.end.store (take.sample.getNumSamples());
    openings.publish (take);
    take.waiting.store (true);
}

bool OverlaySampleSource::isPlaying() noexcept
{
    {
        const PublishedState<Take>::ReadScope opening (openings);
        if (opening->playing.load())
            return true;
    }
    const PublishedState<Take>::ReadScope take (takes);
    return take->playing.load();
}

int OverlaySampleSource::samplesLeft() noexcept
{
    {
        const PublishedState<Take>::ReadScope opening (openings);
        if (opening->playing.load())
            return juce::jmax (0, opening->end.load() - opening->position.load());
    }
    const PublishedState<Take>::ReadScope take (takes);
    if (! take->playing.load())
        return 0;
    return juce::jmax (0, take->sample.getNumSamples() - take->position.load());
}

bool OverlaySampleSource::openingWaits() noexcept
{
    const PublishedState<Take>::ReadScope opening (openings);
    return opening->waiting.load();
}

void OverlaySampleSource::startOpeningAt (int offset) noexcept
{
    const PublishedState<Take>::ReadScope opening (openings);
    if (! opening->waiting.exchange (false))
        return;
    opening->leadIn.store (juce::jmax (0, offset));
    opening->playing.store (true);
}

bool OverlaySampleSource::endOpeningAt (int end) noexcept
{
    const PublishedState<Take>::ReadScope opening (openings);
    if (opening->position.load() > end)
        return false;
    opening->end.store (juce::jmin (end, opening->sample.getNumSamples()));
    if (opening->position.load() >= opening->end.load())
        opening->playing.store (false);
    return true;
}

int OverlaySampleSource::openingPosition() noexcept
{
    const PublishedState<Take>::ReadScope opening (openings);
    return opening->position.load();
}

int OverlaySampleSource::openingLength() noexcept
{
    const PublishedState<Take>::ReadScope opening (openings);
    return opening->sample.getNumSamples();
}

int OverlaySampleSource::getLength() noexcept
{
    const PublishedState<Take>::ReadScope take (takes);
    return take->sample.getNumSamples();
}

int64_t OverlaySampleSource::getSampleBytes() noexcept
{
    const PublishedState<Take>::ReadScope take (takes);
    const PublishedState<Take>::ReadScope opening (openings);
    return floatSampleBytes (&take->sample) + floatSampleBytes (&opening->sample);
}

int OverlaySampleSource::getFadeLength() noexcept
{
    const PublishedState<Take>::ReadScope take (takes);
    return take->fadeLength;
}

float OverlaySampleSource::render (Take& take, const juce::AudioSourceChannelInfo& info, int offset, int limit, bool add) noexcept
{
    const auto& sample = take.sample;
    const int length = juce::jmin (limit, sample.getNumSamples());
    const int position = take.position.load();
    const int k = juce::jmax (0, juce::jmin (length - position, info.numSamples - offset));
    float largest = 0.0f;

    if (k > 0 && sample.getNumChannels() > 0 && ! sample.hasBeenCleared())
    {
        const int fade = take.fadeLength;
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
        {
            const auto* in = sample.getReadPointer (juce::jmin (c, sample.getNumChannels() - 1), position);
            auto* out = info.buffer->getWritePointer (c, info.startSample + offset);
            if (add)
                juce::FloatVectorOperations::add (out, in, k);
            else
                juce::FloatVectorOperations::copy (out, in, k);

            if (fade > 0)
            {
                for (int s = position; s < juce::jmin (position + k, fade); ++s)
                    out[s - position] *= (float) s / (float) fade;
                for (int s = juce::jmax (position, length - fade); s < position + k; ++s)
                    out[s - position] *= (float) (length - s) / (float) fade;
            }

            const auto range = juce::FloatVectorOperations::findMinAndMax (out, k);
            largest = juce::jmax (largest, std::abs (range.getStart()), std::abs (range.getEnd()));
        }
    }

    take.position.store (position + k);
    if (position + k >= length)
        take.playing.store (false);
    return largest;
}

void OverlaySampleSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    info.clearActiveBufferRegion();

    float largest = 0.0f;
    {
        const PublishedState<Take>::ReadScope take (takes);
        if (take->playing.load())
            largest = render (*take, info, 0, take->sample.getNumSamples(), false);
    }
    {
        const PublishedState<Take>::ReadScope opening (openings);
        if (opening->playing.load())
        {
            const int offset = juce::jmin (opening->leadIn.exchange (0), info.numSamples);
            largest = juce::jmax (largest, render (*opening, info, offset, opening->end.load(), true));
        }
    }
    if (largest > 0.0f)
        raisePeak (peak, largest);
}
} // namespace quorvelle
