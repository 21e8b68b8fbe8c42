/*
 * Lets a device callback render a source that another thread may replace, using two atomics:
 * `source` holds what should play, `rendering` what a block is using. The swapping thread does the
 * waiting; the callback only repeats its announcement when a swap crosses it. A device start
 * stores the rate and block size and prepares the source in place, and later swaps prepare
 * newcomers from those values. A device stop zeroes them, so a source set afterwards stays
 * unprepared until the next start.
 */
#include "audio/graph/SourcePlayer.h"

#include "platform/RealtimeThread.h"

#include <thread>

namespace quorvelle
{
SourcePlayer::~SourcePlayer() { setSource (nullptr); }

void SourcePlayer::setSource (juce::AudioSource* newSource)
{
    auto* old = source.load();
    if (old == newSource)
        return;
    // Done before the swap, so the first block to pick up the new source finds it prepared.
    if (newSource != nullptr && sampleRate.load() > 0.0)
        newSource->prepareToPlay (blockSize.load(), sampleRate.load());

    source.store (newSource);
    // A block that picked up the old source before the swap finishes with it first.
    while (old != nullptr && rendering.load() == old)
        std::this_thread::yield();
    if (old != nullptr)
        old->releaseResources();
}

void SourcePlayer::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                                     int numOutputs, int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    if (raiseThread.load (std::memory_order_relaxed))
    {
        raiseThread.store (false, std::memory_order_relaxed);
        if (! platform::isRealtimeThread())
            platform::tryRaiseToRealtime (deviceThreadPriority);
    }

    // Announce the source before using it, and use it only if it is still the one in place: a
    // swap either sees the announcement and waits, or this block sees the swap and takes the new one.
    juce::AudioSource* current = nullptr;
    // If a block loads A and a swap stores B before A is announced, the second load differs and
    // the loop announces B instead.
    do
    {
        current = source.load();
        rendering.store (current);
    } while (current != source.load());

    int count = 0;
    // Null outputs are skipped and the rest packed: with only outputs 0 and 2 present, the
    // source's channel 1 is output 2, carrying input 2.
    for (int c = 0; c < numOutputs && count < maxChannels; ++c)
        if (outputs[c] != nullptr)
        {
            auto* out = outputs[c];
            const float* in = c < numInputs ? inputs[c] : nullptr;
            if (in != nullptr)
                juce::FloatVectorOperations::copy (out, in, numSamples);
            else
                juce::FloatVectorOperations::clear (out, numSamples);
            channels[count++] = out;
        }

    if (current != nullptr && count > 0)
    {
        juce::AudioBuffer<float> buffer (channels, count, numSamples);
        current->getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, numSamples));
    }
    else
    {
        // Without a source, the input copied above is wiped rather than heard.
        for (int c = 0; c < count; ++c)
            juce::FloatVectorOperations::clear (channels[c], numSamples);
    }
    // Must follow the source's last write: a waiting `setSource` releases the old source once this
    // changes.
    rendering.store (nullptr);
}

void SourcePlayer::waitForBlockInFlight() const noexcept
{
    while (rendering.load() != nullptr)
        std::this_thread::yield();
}

bool SourcePlayer::raisesThreadOf (const juce::String& deviceTypeName) { return deviceTypeName == "ALSA"; }

void SourcePlayer::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    raiseThread = raisesThreadOf (device->getTypeName());
    sampleRate = device->getCurrentSampleRate();
    blockSize = device->getCurrentBufferSizeSamples();
    if (auto* current = source.load())
        current->prepareToPlay (blockSize.load(), sampleRate.load());
}

void SourcePlayer::audioDeviceStopped()
{
    if (auto* current = source.load())
        current->releaseResources();
    sampleRate = 0.0;
    blockSize = 0;
}
} // namespace quorvelle
