#pragma once

#include "audio/graph/BusRenderPool.h"
#include "audio/graph/GraphUtils.h"
#include "platform/ZeroedPages.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorvelle
{
// Mixes its inputs by adding them, like juce::MixerAudioSource, over a work buffer sized at prepare:
// the render never allocates (a pull longer than the prepared block is mixed in pieces). Inputs are
// not owned; a late input is prepared when added.
//
// With a render pool, a pull whose inputs include enough live-stretch chains (BusRenderPool::pays)
// renders them on the pool's threads and sums them in the same order, giving the same samples.
//
// Threads: one thread (the message thread) adds and removes inputs; it builds the new lists outside
// the lock and only swaps them in under it. The audio thread renders under the lock.
class SourceMixer : public juce::AudioSource
{
public:
    // Channels of the work buffer: the widest block the song chain is rendered into.
    static constexpr int maxChannels = 16;

    // `stretchBypass`: the input's stretch bypass flag when the input is a live-stretch chain (the
    // render pool's rule counts the inputs whose flag is clear).
    void addInputSource (juce::AudioSource* input, const std::atomic<bool>* stretchBypass = nullptr);
    // Releases the input's resources after removing it.
    void removeInputSource (juce::AudioSource* input);
    // Removes every input without releasing it.
    void removeAllInputs();
    // Not owned; set before the device starts, never while it runs.
    void setRenderPool (BusRenderPool* pool) noexcept { renderPool = pool; }

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    // The rate of the last prepare (0 before any, or once released), without the lock.
    double getPreparedRate() const noexcept { return currentSampleRate.load(); }

private:
    int liveStretchInputs() const noexcept; // caller holds lock

    juce::SpinLock lock;
    juce::Array<juce::AudioSource*> inputs;
    juce::Array<const std::atomic<bool>*> bypassFlags; // one per input, null for plain inputs
    BusRenderPool* renderPool = nullptr;
    juce::AudioBuffer<float> work;
    std::atomic<double> currentSampleRate { 0.0 }; // written under the lock
    int blockSize = 0;
};

// A mixer of positionable inputs with a position of its own: with no inputs and a virtual length,
// the position still advances (a song with no music tracks).
class PositionableMixerSource : public juce::PositionableAudioSource
{
public:
    // `stretchBypass` as in SourceMixer::addInputSource.
    void addInputSource (juce::PositionableAudioSource* source, const std::atomic<bool>* stretchBypass = nullptr);
    // Renders the inputs through `pool` when it pays (see SourceMixer); before the device starts.
    void setRenderPool (BusRenderPool* pool) noexcept { mixer.setRenderPool (pool); }
    void removeInputSource (juce::PositionableAudioSource* source);
    // Empties the inputs (freeing the list's storage) and removes every input from the mixer.
    void clearInputs();
    void setVirtualLength (int64_t samples) noexcept { virtualLength.store (samples); }
    int numInputs() const;
    // The rate of the last prepare (0 before any).
    double getPreparedRate() const noexcept { return mixer.getPreparedRate(); }

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    void setNextReadPosition (juce::int64 newPosition) override;
    juce::int64 getNextReadPosition() const override;
    juce::int64 getTotalLength() const override;
    bool isLooping() const override { return false; }
    void setLooping (bool) override {}

    // Guards `inputs`, `ownPosition` and the mixer's input changes. The message thread holds it only
    // to swap in a list built outside it; the audio thread's reads of the position and the length
    // only try it.
    mutable juce::SpinLock inputLock;

private:
    juce::Array<juce::PositionableAudioSource*> copyOfInputs() const;

    SourceMixer mixer;
    juce::Array<juce::PositionableAudioSource*> inputs;
    int64_t ownPosition = 0;
    std::atomic<int64_t> virtualLength { 0 };
    // The last position and length read under the lock: the answer while the lock is held elsewhere.
    mutable std::atomic<juce::int64> lastReadPosition { 0 }, lastTotalLength { 0 };
};

// The loop region and the one-shot jump of the song chain, both cut on the exact sample, and the
// pending seek taken at the start of the next block.
class LoopRegionSource : public juce::PositionableAudioSource
{
public:
    explicit LoopRegionSource (juce::PositionableAudioSource* source);

    void setLoopRegion (int64_t start, int64_t end, bool active);
    void setJump (int64_t trigger, int64_t target, bool armed);
    // The next block starts at `position`; `reported`: the move raises `seekDone` for the timer.
    void requestSeek (int64_t position, bool reported = true) noexcept;
    // Any thread: a jump is armed and has not fired.
    bool isJumpArmed() const noexcept { return jumpToken.load() != 0; }

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    // The rate the moves are reported in, from the next move on: the song switched to another rate
    // (audio thread, or the poster while nothing renders).
    void setSampleRate (double rate) noexcept { sampleRate.store (rate); }
    void releaseResources() override { source->releaseResources(); }
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    void setNextReadPosition (juce::int64 p) override { source->setNextReadPosition (p); }
    juce::int64 getNextReadPosition() const override { return source->getNextReadPosition(); }
    juce::int64 getTotalLength() const override { return source->getTotalLength(); }
    bool isLooping() const override { return false; }
    void setLooping (bool) override {}

    // Called on the audio thread with "JUMP-split", "JUMP-late", "LOOP-split" or "LOOP-late".
    std::function<void (const char*)> onEvent;
    // Called on the audio thread after every wrap, jump and pending seek: (new position, sampleRate,
    // the samples at the end of the block being rendered that come from the new position).
    std::function<void (int64_t, double, int)> onPositionJump;

    // Called on the audio thread right after each report below is raised: what moved, from where
    // the song was to where it went (the pending seek's only when it is reported).
    enum class Move : uint8_t
    {
        loop,
        jump,
        seek,
    };
    std::function<void (Move, int64_t, int64_t)> onMoveReported;

    // Reports for the engine timer (taken by exchange).
    std::atomic<bool> loopFired { false };
    std::atomic<int64_t> lastLoopStart { 0 }, lastLoopAt { 0 };
    std::atomic<bool> jumpFired { false };
    std::atomic<int64_t> lastJumpTarget { 0 }, lastJumpAt { 0 };
    std::atomic<bool> seekDone { false };
    std::atomic<int64_t> seekFrom { 0 }, seekTo { 0 };

    juce::SpinLock regionLock;

private:
    struct Region
    {
        int64_t loopStart = 0, loopEnd = 0;
        bool loopActive = false;
        int64_t jumpTrigger = 0, jumpTarget = 0;
        uint32_t jumpToken = 0; // 0: not armed
    };
    // A consistent copy of the settings without a lock (retried while a writer is mid-way).
    Region readRegion() noexcept;
    Region lastRead;
    void moveTo (int64_t position, int samplesFromThere);

    juce::PositionableAudioSource* source;

    // Settings, written under regionLock with an odd `sequence` while the write is in progress.
    std::atomic<uint32_t> sequence { 0 };
    std::atomic<int64_t> loopStart { 0 }, loopEnd { 0 };
    std::atomic<bool> loopActive { false };
    std::atomic<int64_t> jumpTrigger { 0 }, jumpTarget { 0 };
    // The armed jump's token; the render clears it only if it is still the one it fired.
    std::atomic<uint32_t> jumpToken { 0 };
    uint32_t lastToken = 0;

    std::atomic<bool> pendingSeek { false }, pendingSeekReported { true };
    std::atomic<int64_t> pendingSeekPosition { 0 };

    // Written by the prepare, or by the audio thread at a song switch to another rate.
    std::atomic<double> sampleRate { 48000.0 };
};

// Passes its source through and keeps a copy of what passed in this device block (the router resets
// it at the start of each block), for the router's custom routing and the split monitor.
class TapAudioSource : public PositionableStage
{
public:
    explicit TapAudioSource (juce::PositionableAudioSource* source) : PositionableStage (source) {}

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    // Audio thread: the router's reset at the start of a device block. (The counts are atomics: the
    // router resets them on every block, also while the message thread prepares a stopped song's
    // chain again.)
    void resetCapture() noexcept
    {
        captured.store (0, std::memory_order_relaxed);
        writePosition.store (0, std::memory_order_relaxed);
    }
    int getCaptured() const noexcept { return captured.load (std::memory_order_relaxed); }
    const juce::AudioBuffer<float>& getCapture() const noexcept { return capture; }

    // Not heard (its song's tag is not the heard one), a tap leaves its source where it is.
    void setNextReadPosition (juce::int64 newPosition) override
    {
        if (isHeard())
            PositionableStage::setNextReadPosition (newPosition);
    }

    // A stem's tap sounds only while `heard` holds `tag` (SongGate); otherwise it gives silence and
    // leaves its source where it is, except for the first block after its song stopped being the
    // heard one, which plays on from where it was and fades out. The first block after its song
    // became the heard one fades in, so the two songs cross in that block and their sum never passes
    // the louder of them. No gate: it always sounds. Set before the tap joins a mixer.
    void setSongGate (const std::atomic<uint32_t>* heard, uint32_t tag) noexcept
    {
        gateTag.store (tag);
        gateHeard.store (heard);
        // A tap that joins silent fades in when its song takes over, even in its first block.
        silentLastBlock.store (heard != nullptr && heard->load() != tag, std::memory_order_relaxed);
    }
    bool isHeard() const noexcept
    {
        const auto* heard = gateHeard.load (std::memory_order_acquire);
        return heard == nullptr || heard->load (std::memory_order_acquire) == gateTag.load (std::memory_order_relaxed);
    }

    std::atomic<float> peak { 0.0f };

private:
    juce::AudioBuffer<float> capture;
    std::atomic<int> captured { 0 }, writePosition { 0 };
    std::atomic<const std::atomic<uint32_t>*> gateHeard { nullptr };
    std::atomic<uint32_t> gateTag { 0 };
    std::atomic<bool> heardLastBlock { false }, silentLastBlock { false }; // the audio thread's
};

// Passes a plain source through and keeps its peak (the pads' level).
class SimpleTapAudioSource : public juce::AudioSource
{
public:
    explicit SimpleTapAudioSource (juce::AudioSource* source) : source (source) {}

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override { source->prepareToPlay (samplesPerBlockExpected, sampleRate); }
    void releaseResources() override { source->releaseResources(); }
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    std::atomic<float> peak { 0.0f };

private:
    juce::AudioSource* source;
};

// The split monitor: channel 0 becomes the mono music without the monitor groups, channel 1 the
// monitor groups (click and guide) alone.
class SplitRouterSource : public PositionableStage
{
public:
    explicit SplitRouterSource (juce::PositionableAudioSource* source);

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    // Filled by the engine while the graph is built (not while rendering).
    std::vector<TapAudioSource*> monitorTaps;
    std::atomic<bool> splitActive { false };

private:
    juce::AudioBuffer<float> monitorBuffer;
    std::atomic<bool> overrunLogged { false };
};

// One channel of a track in 16-bit memory.
struct Int16ChannelData
{
    platform::ZeroedArray<int16_t> samples;
    int64_t numSamples = 0;

    // Replaces the samples by n zeros (none for n = 0). Pages never written take no memory, so a
    // stem allocated whole but decoded only in a window (`sparse`) costs about the window.
    // `backed` is told of each piece of a block written whole as it is backed.
    void allocate (int64_t n, platform::ZeroedPageUse use = platform::ZeroedPageUse::whole, const platform::BackedPieces& backed = {});
};

// Which 131072-sample chunks of a track are decoded; the loaders set bits while the track plays.
struct ChunkLoadMap
{
    static constexpr int64_t defaultChunkSize = 131072;

    std::unique_ptr<std::atomic<uint64_t>[]> bits;
    int64_t chunkSize = defaultChunkSize;
    int64_t totalSamples = 0;
    int64_t numChunks = 0;

    void reset (int64_t n);
    void markLoaded (int64_t chunk) noexcept;
    bool isLoaded (int64_t chunk) const noexcept;
};

// Plays a track held as 16-bit samples. Spans that touch a chunk not decoded yet play as silence and
// are counted, never stale data.
class Int16MemoryAudioSource : public juce::PositionableAudioSource
{
public:
    Int16MemoryAudioSource (const std::vector<Int16ChannelData>* channels, ChunkLoadMap* chunkMap = nullptr,
                            std::atomic<int64_t>* missCounter = nullptr);

    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    void setNextReadPosition (juce::int64 p) override;
    juce::int64 getNextReadPosition() const override { return position.load(); }
    juce::int64 getTotalLength() const override { return length; }
    bool isLooping() const override { return looping.load(); }
    void setLooping (bool shouldLoop) override { looping.store (shouldLoop); }

private:
    const std::vector<Int16ChannelData>* channels;
    ChunkLoadMap* chunkMap;
    std::atomic<int64_t>* missCounter;
    std::atomic<int64_t> position { 0 };
    int64_t length = 0;
    std::atomic<bool> looping { false };
};

// Plays a track held as a float buffer (not owned) the way Int16MemoryAudioSource plays 16-bit
// samples: output channel c reads source channel min(c, k - 1), so a mono stem fills every channel
// of its bus, and past the end it plays silence. A track never repeats: setLooping is ignored.
class FloatMemoryAudioSource : public juce::PositionableAudioSource
{
public:
    explicit FloatMemoryAudioSource (const juce::AudioBuffer<float>& audio) : audio (audio) {}

    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    void setNextReadPosition (juce::int64 p) override;
    juce::int64 getNextReadPosition() const override { return position.load(); }
    juce::int64 getTotalLength() const override { return audio.getNumSamples(); }
    bool isLooping() const override { return false; }
    void setLooping (bool) override {}

private:
    const juce::AudioBuffer<float>& audio;
    std::atomic<int64_t> position { 0 };
};
} // namespace quorvelle
