#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace quorvelle
{
// The song's transport. JUCE's transport moves its source from the calling thread without its
// callback lock, so a seek while playing wrote the source's read position (and the resampler's
// phase and carried samples) while the audio thread was reading them.
//
// Threads: a seek (message thread) waits for the block in flight to end and holds the audio thread
// off while it moves the source; the audio thread never waits: a block that meets a seek in
// progress is silent and leaves the position where the seek puts it.
//
// A stop with a device behind: JUCE's stop() clears its playing flag while a block may be in
// flight, and a flag cleared after that block chose not to fade but before it marked the transport
// stopped cut the music off without a fade (heard as a click). Here the stop asks the audio thread
// for the fade instead: the next block renders the music and fades it out, later blocks are silent
// without reading the source, and the transport is then stopped from the calling thread.
//
// Without a device: JUCE's stop() waits (up to about a second) for an audio block to fade the
// music out, and only a block notices that a seek went past the end. When no block has come for a
// while (no device, or a device that stopped calling), both happen here on the calling thread
// through blocks of no samples, which move nothing and make no sound. That holds for a source given
// without JUCE's rate correction, as the song graph gives it: JUCE's own resampler reads a few
// samples even for a block of none.
class SongTransportSource : public juce::AudioTransportSource
{
public:
    // How long without a block before the transport counts as having no device behind it: longer
    // than any device's block period.
    static constexpr std::chrono::milliseconds deviceSilenceLimit { 250 };

    SongTransportSource() = default;
    // A transport that counts a device as gone after `silenceLimit` without a block.
    explicit SongTransportSource (std::chrono::milliseconds silenceLimit) noexcept
        : silenceTicks (std::chrono::duration_cast<Clock::duration> (silenceLimit).count())
    {
    }

    // Hides JUCE's setSource: the source is replaced under the seek lock, so that a position read
    // under it (positionSecondsIfFree) never meets a source on its way out.
    void setSource (juce::PositionableAudioSource* newSource, int readAheadSize = 0, juce::TimeSliceThread* readAheadThread = nullptr,
                    double sourceSampleRateToCorrectFor = 0.0, int maxNumChannels = 2)
    {
        const juce::SpinLock::ScopedLockType hold (seekLock);
        juce::AudioTransportSource::setSource (newSource, readAheadSize, readAheadThread, sourceSampleRateToCorrectFor, maxNumChannels);
    }

    // The audio thread's read of the position in seconds: `fallback` while a seek or a source change
    // holds the lock. Never waits.
    double positionSecondsIfFree (double fallback) const noexcept
    {
        const juce::SpinLock::ScopedTryLockType hold (seekLock);
        return hold.isLocked() ? getCurrentPosition() : fallback;
    }

    void setNextReadPosition (juce::int64 newPosition) override
    {
        {
            const juce::SpinLock::ScopedLockType hold (seekLock);
            juce::AudioTransportSource::setNextReadPosition (newPosition);
        }
        // A seek past the end stops the transport, as the next block of a running device would.
        if (isPlaying() && ! hasDeviceBehind())
            renderEmptyBlock();
    }

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        lastBlockTicks.store (now(), std::memory_order_relaxed);
        const juce::SpinLock::ScopedTryLockType hold (seekLock);
        if (! hold.isLocked() || stopFade.load() == stopFaded)
        {
            info.clearActiveBufferRegion();
            return;
        }
        auto asked = stopAsked;
        if (stopFade.compare_exchange_strong (asked, stopFading))
        {
            juce::AudioTransportSource::getNextAudioBlock (info);
            fadeOut (info);
            stopFade = stopFaded;
            return;
        }
        juce::AudioTransportSource::getNextAudioBlock (info);
    }

    // Hides JUCE's stop(): with a device behind it the next block fades the music out and the call
    // waits for it (up to about a second, as JUCE's does); without one, blocks of no samples end the
    // wait at once.
    void stop()
    {
        if (! isPlaying())
            return;
        if (hasDeviceBehind())
            awaitFadeFromDevice();
        stopWithEmptyBlocks();
        stopFade = noStop;
    }

    // True while an audio device has asked for a block within the silence limit.
    bool hasDeviceBehind() const noexcept
    {
        const auto last = lastBlockTicks.load (std::memory_order_relaxed);
        return last != neverTicks && now() - last < silenceTicks;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::rep neverTicks = std::numeric_limits<Clock::rep>::min();
    // A stop's fade: asked by the calling thread, claimed and done by the audio thread.
    enum StopFade { noStop, stopAsked, stopFading, stopFaded };

    static Clock::rep now() noexcept { return Clock::now().time_since_epoch().count(); }

    // JUCE's own fade of a stop: the first 256 samples ramp down, the rest is silent.
    static void fadeOut (const juce::AudioSourceChannelInfo& info)
    {
        const auto ramp = juce::jmin (256, info.numSamples);
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            info.buffer->applyGainRamp (c, info.startSample, ramp, 1.0f, 0.0f);
        if (info.numSamples > ramp)
            info.buffer->clear (info.startSample + ramp, info.numSamples - ramp);
    }

    // Asks the device's next block for the fade and waits for it. A device that gives no block
    // within about a second leaves the stop to JUCE's own fade, unless its block has already taken
    // the request, which then ends within that block.
    void awaitFadeFromDevice()
    {
        stopFade = stopAsked;
        for (int n = 500; --n >= 0 && stopFade.load() != stopFaded;)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        auto asked = stopAsked;
        if (stopFade.compare_exchange_strong (asked, noStop))
            return;
        while (stopFade.load() != stopFaded)
            std::this_thread::yield();
    }

    // Stops JUCE's transport with blocks of no samples from this thread: nothing is read or heard.
    // A device's blocks meanwhile are silent when its fade is done; after a device that gave no block
    // for a second they meet JUCE's stop as they always did.
    void stopWithEmptyBlocks()
    {
        std::atomic<bool> stopped { false };
        std::thread pump ([this, &stopped]
        {
            while (! stopped.load())
            {
                renderEmptyBlock();
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });
        juce::AudioTransportSource::stop();
        stopped = true;
        pump.join();
    }

    // JUCE's block with no samples: the source is not read (the song resampler and the sources
    // below it return at once for an empty block), the play state is brought up to date.
    void renderEmptyBlock()
    {
        juce::AudioBuffer<float> none (2, 0);
        juce::AudioTransportSource::getNextAudioBlock (juce::AudioSourceChannelInfo (&none, 0, 0));
    }

    const Clock::rep silenceTicks = std::chrono::duration_cast<Clock::duration> (deviceSilenceLimit).count();
    juce::SpinLock seekLock;
    std::atomic<Clock::rep> lastBlockTicks { neverTicks };
    std::atomic<StopFade> stopFade { noStop };
};
} // namespace quorvelle
