#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace quorvelle
{
// The song's transport: plays its source while started, fades a stop out over 256 samples, stops by
// itself at the source's end, and applies a gain. It replaces JUCE's AudioTransportSource, whose
// callback lock the audio thread took in every block and in every position read, and which the
// message thread took in its own position reads (the tick's, every 16 ms): the audio thread waited
// for the message thread. Here the audio thread never takes a lock nor waits.
//
// Threads: the state (stopped, playing, stopping) is one atomic that a start, a stop and the audio
// thread's end-of-stream move by exchange. The audio thread reads its source under a try-lock that
// only a seek and a source change take (message thread): a block that meets one is silent and leaves
// the position where the seek puts it. The position, the length and the looping flag are published
// after every block and every seek: the message thread reads them from there while a device renders,
// and from the source itself while none does (nothing else reads it then).
//
// A stop with a device behind: the stop asks the audio thread for the fade instead of clearing the
// playing state under a block in flight (a state cleared after that block chose not to fade but before
// it marked the transport stopped cut the music off without a fade, heard as a click): the next block
// renders the music and fades it out, later blocks are silent without reading the source, and the
// transport is then stopped from the calling thread. Without a device (none, or one that stopped
// calling), the stop ends at once, and a seek past the end stops the transport as the next block of a
// running device would.
class SongTransportSource : public juce::PositionableAudioSource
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
    ~SongTransportSource() override { setSource (nullptr); }

    // Message thread: replaces the source (the old one released, the new one prepared when this
    // transport is) and stops the transport. The extra arguments of JUCE's transport are not
    // supported: the song graph gives neither a read-ahead nor a rate to correct for.
    void setSource (juce::PositionableAudioSource* newSource)
    {
        if (newSource == source)
        {
            if (newSource == nullptr)
                return;
            setSource (nullptr);
        }
        if (newSource != nullptr && prepared)
            newSource->prepareToPlay (blockSize, sampleRate.load());
        juce::PositionableAudioSource* old = nullptr;
        {
            const juce::SpinLock::ScopedLockType hold (seekLock);
            old = source.load();
            source = newSource;
            // As JUCE's transport: a transport still sounding fades the new source's first block out.
            // Left without a source it stands: a stop whose fade no block rendered (the song's
            // blocks were no longer asked for) must not sound the next source's first block.
            if (state.load() != stoppedState)
                state = newSource != nullptr ? stoppingState : stoppedState;
            publishFromSource();
        }
        if (old != nullptr)
            old->releaseResources();
    }

    // Starts the transport: the next block plays. Any thread; never waits.
    void start() noexcept
    {
        if (source == nullptr)
            return;
        auto from = state.load();
        while (from != playingState && ! state.compare_exchange_weak (from, playingState))
        {
        }
    }

    // With a device behind, the next block fades the music out and the call waits for it (up to
    // about a second); without one, the transport stops at once. The position is kept.
    void stop()
    {
        if (! isPlaying())
            return;
        if (hasDeviceBehind())
            awaitFadeFromDevice();
        // After the device's fade its blocks are silent until `stopFade` goes back; a device that gave
        // no block for a second meets the stopping state and fades then.
        auto from = playingState;
        if (stopFade.load() == stopFaded || ! hasDeviceBehind())
            state = stoppedState;
        else
            state.compare_exchange_strong (from, stoppingState);
        stopFade = noStop;
    }

    // Stops the transport without waiting: with a device behind, its next block renders the music
    // and fades it out, and that block stops the transport (called by the transport's machine at the
    // top of the audio thread's block, no block is in flight); without one, at once. The position is
    // kept. Any thread; never waits.
    void stopWithoutWaiting() noexcept
    {
        auto from = playingState;
        state.compare_exchange_strong (from, hasDeviceBehind() ? stoppingState : stoppedState);
    }

    // Stops the transport at once, without a fade: for a caller that knows no block is in flight
    // (no device renders, or this thread drives it). Any thread; never waits.
    void stopAtOnce() noexcept
    {
        state = stoppedState;
        stopFade = noStop;
    }

    bool isPlaying() const noexcept { return state.load() == playingState; }
    // A stop's fade is asked and its block has not rendered yet.
    bool isStopping() const noexcept { return state.load() == stoppingState; }

    void setPosition (double seconds)
    {
        const auto r = sampleRate.load();
        if (r > 0.0)
            setNextReadPosition ((juce::int64) (seconds * r));
    }
    // The audio thread's seek at the top of its block: false, and nothing moved, while another
    // thread holds the source (a source change). Never waits.
    bool setPositionIfFree (double seconds) noexcept
    {
        const auto r = sampleRate.load();
        if (! (r > 0.0))
            return true;
        const juce::SpinLock::ScopedTryLockType hold (seekLock);
        if (! hold.isLocked())
            return false;
        if (auto* s = source.load())
        {
            s->setNextReadPosition ((juce::int64) (seconds * r));
            publishFromSource();
        }
        return true;
    }
    double getCurrentPosition() const
    {
        const auto r = sampleRate.load();
        return r > 0.0 ? (double) getNextReadPosition() / r : 0.0;
    }
    double getLengthInSeconds() const
    {
        const auto r = sampleRate.load();
        return r > 0.0 ? (double) getTotalLength() / r : 0.0;
    }
    bool hasStreamFinished() const noexcept { return finished (getNextReadPosition(), getTotalLength(), isLooping()); }

    void setGain (float newGain) noexcept { gain = newGain; }
    float getGain() const noexcept { return gain.load(); }

    // The audio thread's read of the position in seconds: `fallback` while a seek or a source change
    // holds the lock. Never waits.
    double positionSecondsIfFree (double fallback) const noexcept
    {
        const juce::SpinLock::ScopedTryLockType hold (seekLock);
        if (! hold.isLocked())
            return fallback;
        const auto* s = source.load();
        const auto r = sampleRate.load();
        return r > 0.0 && s != nullptr ? (double) s->getNextReadPosition() / r : 0.0;
    }

    // The audio thread's read, before its block, of the source's position and length: false while a
    // seek or a source change holds the lock, or when it loops or has no source. Never waits.
    bool positionAndLengthIfFree (juce::int64& position, juce::int64& length) const noexcept
    {
        const juce::SpinLock::ScopedTryLockType hold (seekLock);
        const auto* s = source.load();
        if (! hold.isLocked() || s == nullptr || s->isLooping())
            return false;
        position = s->getNextReadPosition();
        length = s->getTotalLength();
        return true;
    }

    // True while an audio device has asked for a block within the silence limit.
    bool hasDeviceBehind() const noexcept
    {
        const auto last = lastBlockTicks.load (std::memory_order_relaxed);
        return last != neverTicks && now() - last < silenceTicks;
    }

    //==============================================================================
    void prepareToPlay (int samplesPerBlockExpected, double newSampleRate) override
    {
        const juce::SpinLock::ScopedLockType hold (seekLock);
        sampleRate = newSampleRate;
        blockSize = samplesPerBlockExpected;
        if (auto* s = source.load())
            s->prepareToPlay (samplesPerBlockExpected, newSampleRate);
        prepared = true;
        publishFromSource();
    }

    // Message thread, the transport standing: the source prepared again as this transport was (a
    // song resampler then prepares the chain below it at the ratio in force). Its blocks are silent
    // meanwhile. False (nothing done) while the transport has no source or is not prepared.
    bool prepareSourceAgain()
    {
        const juce::SpinLock::ScopedLockType hold (seekLock);
        auto* s = source.load();
        if (s == nullptr || ! prepared)
            return false;
        s->prepareToPlay (blockSize, sampleRate.load());
        publishFromSource();
        return true;
    }

    void releaseResources() override
    {
        const juce::SpinLock::ScopedLockType hold (seekLock);
        if (auto* s = source.load())
            s->releaseResources();
        prepared = false;
    }

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        lastBlockTicks.store (now(), std::memory_order_relaxed);
        renderThread.store (std::this_thread::get_id(), std::memory_order_relaxed);
        const juce::SpinLock::ScopedTryLockType hold (seekLock);
        if (! hold.isLocked() || stopFade.load() == stopFaded)
        {
            info.clearActiveBufferRegion();
            return;
        }
        auto asked = stopAsked;
        if (stopFade.compare_exchange_strong (asked, stopFading))
        {
            renderSource (info);
            fadeOut (info);
            stopFade = stopFaded;
            return;
        }
        renderSource (info);
    }

    void setNextReadPosition (juce::int64 newPosition) override
    {
        {
            const juce::SpinLock::ScopedLockType hold (seekLock);
            auto* s = source.load();
            if (s == nullptr)
                return;
            s->setNextReadPosition (newPosition);
            publishFromSource();
            // A seek past the end stops the transport, as the next block of a running device would.
            if (! hasDeviceBehind() && finished (publishedPosition.load(), publishedLength.load(), publishedLooping.load()))
            {
                auto from = playingState;
                state.compare_exchange_strong (from, stoppedState);
            }
        }
    }

    juce::int64 getNextReadPosition() const override
    {
        if (readsLive())
        {
            const auto* s = source.load();
            return s != nullptr ? s->getNextReadPosition() : 0;
        }
        return publishedPosition.load();
    }
    juce::int64 getTotalLength() const override
    {
        if (readsLive())
        {
            const auto* s = source.load();
            return s != nullptr ? s->getTotalLength() : 0;
        }
        return publishedLength.load();
    }
    bool isLooping() const override
    {
        if (readsLive())
        {
            const auto* s = source.load();
            return s != nullptr && s->isLooping();
        }
        return publishedLooping.load();
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::rep neverTicks = std::numeric_limits<Clock::rep>::min();
    enum State : uint8_t { stoppedState, playingState, stoppingState };
    // A stop's fade: asked by the calling thread, claimed and done by the audio thread.
    enum StopFade { noStop, stopAsked, stopFading, stopFaded };

    static Clock::rep now() noexcept { return Clock::now().time_since_epoch().count(); }

    static bool finished (juce::int64 position, juce::int64 length, bool looping) noexcept { return position > length + 1 && ! looping; }

    // The source is read where it is: on the thread that renders the blocks, and on any thread while
    // no device renders.
    bool readsLive() const noexcept { return ! hasDeviceBehind() || renderThread.load (std::memory_order_relaxed) == std::this_thread::get_id(); }

    // Under the seek lock (or on the audio thread inside its block).
    void publishFromSource() noexcept
    {
        const auto* s = source.load();
        publishedPosition = s != nullptr ? s->getNextReadPosition() : 0;
        publishedLength = s != nullptr ? s->getTotalLength() : 0;
        publishedLooping = s != nullptr && s->isLooping();
    }

    // The audio thread's block, under the try-lock: the music while playing, the music faded out by
    // the block that first meets a stopping state, nothing while stopped.
    void renderSource (const juce::AudioSourceChannelInfo& info) noexcept
    {
        const auto current = state.load();
        auto* s = source.load();
        if (s == nullptr || current == stoppedState)
        {
            info.clearActiveBufferRegion();
            lastGain = gain.load();
            // Stopped, the source may still be moved by a seek of its own parts: published anyway.
            publishFromSource();
            return;
        }
        s->getNextAudioBlock (info);
        if (current == stoppingState)
        {
            fadeOut (info);
            auto from = stoppingState;
            state.compare_exchange_strong (from, stoppedState);
        }
        publishFromSource();
        if (finished (publishedPosition.load(), publishedLength.load(), publishedLooping.load()))
        {
            auto from = playingState;
            state.compare_exchange_strong (from, stoppedState);
        }
        const auto target = gain.load();
        for (int c = info.buffer->getNumChannels(); --c >= 0;)
            info.buffer->applyGainRamp (c, info.startSample, info.numSamples, lastGain, target);
        lastGain = target;
    }

    // JUCE's own fade of a stop: the first 256 samples ramp down, the rest is silent.
    static void fadeOut (const juce::AudioSourceChannelInfo& info) noexcept
    {
        const auto ramp = juce::jmin (256, info.numSamples);
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            info.buffer->applyGainRamp (c, info.startSample, ramp, 1.0f, 0.0f);
        if (info.numSamples > ramp)
            info.buffer->clear (info.startSample + ramp, info.numSamples - ramp);
    }

    // Asks the device's next block for the fade and waits for it. A device that gives no block
    // within about a second leaves the stop to the stopping state, unless its block has already taken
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

    const Clock::rep silenceTicks = std::chrono::duration_cast<Clock::duration> (deviceSilenceLimit).count();
    mutable juce::SpinLock seekLock;
    // Written under the seek lock; read by the audio thread under its try-lock.
    std::atomic<juce::PositionableAudioSource*> source { nullptr };
    // Until a device prepares it, the rate the engine's graph runs at without a device (as JUCE's
    // transport assumed): a seek and the length still work in seconds then.
    std::atomic<double> sampleRate { 44100.0 };
    int blockSize = 512;
    bool prepared = false;
    std::atomic<State> state { stoppedState };
    std::atomic<float> gain { 1.0f };
    float lastGain = 1.0f; // the audio thread's
    std::atomic<juce::int64> publishedPosition { 0 }, publishedLength { 0 };
    std::atomic<bool> publishedLooping { false };
    std::atomic<Clock::rep> lastBlockTicks { neverTicks };
    std::atomic<std::thread::id> renderThread {};
    std::atomic<StopFade> stopFade { noStop };
};
} // namespace quorvelle
