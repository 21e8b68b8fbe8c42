/*
 * Plays two prepared sounds into the audio block: an overlay take that starts as soon as it is
 * loaded, and an opening that waits to be started at a chosen sample. Loading builds the sound in
 * the take given by beginWrite, publishes it, and only then sets the atomic flags that let a block
 * play it; blocks hold a ReadScope while they read a take. The overlay's cursor lives inside its
 * take, while one opening cursor serves successive takes, so the opening's samples can be swapped
 * in mid-play. A stop passes through stopFade: fadeOut asks, and one block claims, renders and
 * clears it.
 */
#include "audio/graph/OverlaySampleSource.h"

#include <cmath>

namespace quorvelle
{
// Walks the source in steps of a / b and blends the two neighbouring samples. From 24000 to 48000
// the step is 0.5, so 3 samples become 6, read at 0, 0.5, 1, 1.5, 2 and 2.5.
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
            // Both indices are held at the last sample, so the read at 2.5 of a 3-sample source
            // repeats sample 2 instead of reading past the end.
            const int i = juce::jmin ((int) p, length - 1);
            const int next = juce::jmin (i + 1, length - 1);
            y[j] = x[i] + (x[next] - x[i]) * (float) (p - i);
            p += step;
        }
    }
}

void OverlaySampleSource::loadSample (const juce::AudioBuffer<float>& buffer, double a, double b)
{
    dropFadeOut();
    takes.published().cursor.playing.store (false);

    if (buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0)
        return;

    auto& take = takes.beginWrite();
    take.cursor.playing.store (false);
    convert (take, buffer, a, b);
    const int n = take.sample.getNumSamples();
    // 5 ms at the device rate, 240 samples at 48000, but at most half the take so the two edge
    // fades never overlap: a take of 100 samples gets 50.
    take.fadeLength = juce::jmax (0, juce::jmin ((int) std::lround (juce::jmax (b, 1.0) * 0.005), n / 2));
    take.cursor.position.store (0);
    take.cursor.end.store (n);
    // The playing flag is raised after publishing, once the samples, fade length and cursor are
    // complete.
    takes.publish (take);
    take.cursor.playing.store (true);
}

void OverlaySampleSource::loadOpening (const juce::AudioBuffer<float>& buffer, double a, double b)
{
    dropFadeOut();
    openingCursor.playing.store (false);
    openingCursor.waiting.store (false);

    const bool empty = buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0;
    auto& take = openings.beginWrite();
    if (empty)
        take.sample.setSize (0, 0);
    else
        convert (take, buffer, a, b);
    take.fadeLength = 0;
    openings.publish (take);
    // A block that saw the opening playing before it stopped may still be moving its cursor: the
    // cursor is set anew once that block has left the samples it played.
    openings.beginWrite();
    if (empty)
        return;
    // The waiting flag is stored last because startOpeningAt acts on it alone; position, lead-in
    // and end must already be those of the new opening.
    openingCursor.position.store (0);
    openingCursor.leadIn.store (0);
    openingCursor.end.store (take.sample.getNumSamples());
    openingCursor.waiting.store (true);
}

// Leaves openingCursor untouched, which is what keeps the opening's place. The new samples may
// differ in length from the old ones: render stops at the shorter of the cursor's end and the
// take, so a cursor already beyond a shorter take just ends.
void OverlaySampleSource::replaceOpening (const juce::AudioBuffer<float>& buffer, double a, double b)
{
    const int length = openings.published().sample.getNumSamples();
    if (length == 0)
        return;
    auto& take = openings.beginWrite();
    if (buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0)
    {
        // Silence keeps the old length, so the cursor still advances and ends as it would have
        // with sound.
        take.sample.setSize (2, length, false, false, true);
        take.sample.clear();
    }
    else
    {
        convert (take, buffer, a, b);
    }
    take.fadeLength = 0;
    openings.publish (take);
}

bool OverlaySampleSource::fadeOut() noexcept
{
    // A waiting opening stays silent from here on; only what sounds needs its fade.
    openingCursor.waiting.store (false);
    bool sounds = openingCursor.playing.load();
    {
        const PublishedState<Take>::ReadScope take (takes);
        sounds = sounds || take->cursor.playing.load();
    }
    if (sounds)
        stopFade.store (Fade::asked);
    return sounds;
}

// Copies the whole published opening into the take being written before changing the range, since
// a block may be reading the published one.
void OverlaySampleSource::replaceOpeningFrom (int at, int count, const juce::AudioBuffer<float>& part)
{
    const auto& playing = openings.published().sample;
    const int length = playing.getNumSamples();
    if (length == 0)
        return;
    auto& take = openings.beginWrite();
    take.sample.makeCopyOf (playing, true);
    // The range is cut to the opening: with a length of 1000, at 900 and count 300 give from 900
    // and n 100.
    const int from = juce::jlimit (0, length, at), n = juce::jlimit (0, length - from, count);
    for (int c = 0; c < take.sample.getNumChannels(); ++c)
    {
        take.sample.clear (c, from, n);
        // A part with fewer channels repeats its last one in the remaining channels; samples it
        // doesn't cover keep the silence just written.
        if (part.getNumChannels() > 0)
            take.sample.copyFrom (c, from, part, juce::jmin (c, part.getNumChannels() - 1), 0, juce::jmin (n, part.getNumSamples()));
    }
    take.fadeLength = 0;
    openings.publish (take);
}

bool OverlaySampleSource::isPlaying() noexcept
{
    if (openingCursor.playing.load())
        return true;
    const PublishedState<Take>::ReadScope take (takes);
    return take->cursor.playing.load();
}

int OverlaySampleSource::samplesLeft() noexcept
{
    // Counts to the cursor's end rather than the take's length, because endOpeningAt may have cut
    // the opening short.
    if (openingCursor.playing.load())
        return juce::jmax (0, openingCursor.end.load() - openingCursor.position.load());
    const PublishedState<Take>::ReadScope take (takes);
    if (! take->cursor.playing.load())
        return 0;
    return juce::jmax (0, take->sample.getNumSamples() - take->cursor.position.load());
}

bool OverlaySampleSource::openingWaits() noexcept
{
    return openingCursor.waiting.load();
}

void OverlaySampleSource::startOpeningAt (int offset) noexcept
{
    // The exchange lets one waiting opening start only once, and turns the call into a no-op if
    // fadeOut has already cleared the flag.
    if (! openingCursor.waiting.exchange (false))
        return;
    openingCursor.leadIn.store (juce::jmax (0, offset));
    openingCursor.playing.store (true);
}

// Moves the end that render plays up to, capped at the take's length. With the position at 20000,
// an end of 30000 leaves 10000 samples to play, 20000 stops at once, and 19999 returns false.
bool OverlaySampleSource::endOpeningAt (int end) noexcept
{
    const PublishedState<Take>::ReadScope opening (openings);
    if (openingCursor.position.load() > end)
        return false;
    openingCursor.end.store (juce::jmin (end, opening->sample.getNumSamples()));
    if (openingCursor.position.load() >= openingCursor.end.load())
        openingCursor.playing.store (false);
    return true;
}

int OverlaySampleSource::openingPosition() noexcept
{
    return openingCursor.position.load();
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

// Copies or adds as many samples as both the take and the block have left, then moves the cursor
// on. At position 900 of 1000 in a block of 512 that is 100 samples, after which playing is
// cleared.
float OverlaySampleSource::render (Take& take, Cursor& cursor, const juce::AudioSourceChannelInfo& info, int offset, int limit,
                                    bool add) noexcept
{
    const auto& sample = take.sample;
    const int length = juce::jmin (limit, sample.getNumSamples());
    const int position = cursor.position.load();
    const int k = juce::jmax (0, juce::jmin (length - position, info.numSamples - offset));
    float largest = 0.0f;

    // A cleared buffer is not mixed, yet the cursor below still moves, so a silent opening keeps
    // its timing.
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

            // The gains scale the block itself, including anything mixed in earlier, so a take
            // rendered with add must have a fadeLength of 0, as openings do. With a fade of 240
            // the first sample gets 0 and the last 1/240.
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

    cursor.position.store (position + k);
    if (position + k >= length)
        cursor.playing.store (false);
    return largest;
}

void OverlaySampleSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    info.clearActiveBufferRegion();
    auto asked = Fade::asked;
    // Claiming the request here means dropFadeOut can no longer withdraw it; a request made after
    // this line waits for the next block.
    const bool fading = stopFade.compare_exchange_strong (asked, Fade::rendering);

    float largest = 0.0f;
    {
        const PublishedState<Take>::ReadScope take (takes);
        // The overlay is copied over the cleared block and the opening is then added, so this
        // order must stay.
        if (take->cursor.playing.load())
            largest = render (*take, take->cursor, info, 0, take->sample.getNumSamples(), false);
        if (fading)
            take->cursor.playing.store (false);
    }
    {
        const PublishedState<Take>::ReadScope opening (openings);
        if (openingCursor.playing.load())
        {
            // Taking the lead-in resets it to 0, so only the opening's first block is offset and
            // later ones play from their first sample.
            const int offset = juce::jmin (openingCursor.leadIn.exchange (0), info.numSamples);
            largest = juce::jmax (largest, render (*opening, openingCursor, info, offset, openingCursor.end.load(), true));
        }
        if (fading)
        {
            openingCursor.playing.store (false);
            openingCursor.waiting.store (false);
        }
    }
    if (fading)
    {
        // The stop's fade: the block's first samples ramp down to silence, the rest is silent.
        const int ramp = juce::jmin (stopFadeSamples, info.numSamples);
        // A block shorter than stopFadeSamples still reaches silence: one of 128 samples ramps
        // over all 128.
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            info.buffer->applyGainRamp (c, info.startSample, ramp, 1.0f, 0.0f);
        if (info.numSamples > ramp)
            for (int c = 0; c < info.buffer->getNumChannels(); ++c)
                info.buffer->clear (c, info.startSample + ramp, info.numSamples - ramp);
        // Cleared last, so once fadingOut turns false both cursors have already been stopped.
        stopFade.store (Fade::none);
    }
    if (largest > 0.0f)
        raisePeak (peak, largest);
}
} // namespace quorvelle
