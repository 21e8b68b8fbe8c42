#pragma once

#include "audio/graph/BusRenderPool.h"
#include "audio/graph/ChainSources.h"
#include "audio/graph/GainStages.h"
#include "audio/graph/GraphUtils.h"
#include "audio/graph/StretchAudioSource.h"

#include <array>
#include <atomic>
#include <limits>
#include <memory>

namespace quorvelle
{
// Lets a bus chain render ahead of the device, on the render pool's workers while the audio thread
// is away, so a stretcher's hop-sized bursts and a worker's wake-up no longer fall inside the audio
// thread's deadline.
//
// While it renders ahead (setAheadSamples > 0) the stage is a plain delay of D samples over the chain
// below it: a pull of n samples hands out n samples the chain rendered earlier (D zeros at the
// start) and records "render n" for later; a seek is recorded in order between the renders. So the
// output is exactly the chain's output under the same pulls and seeks, D samples later, whoever
// renders it and whenever. The pool runs the recorded work after each device block (runAhead);
// with D two device blocks long, a block's work has until the block after next to be done, and a
// pull only waits when its samples are not rendered yet: it then runs, itself, the oldest work
// until its samples are there (waiting for a worker that is running it, which lets go after its
// current render), and leaves the rest to the workers. A seek that starts the stretcher afresh
// (not a loop's wrap) drops what the stage holds, as the stretcher drops its own: D zeros follow,
// then the new place.
//
// With 0 ahead samples (live stretch off) it passes everything straight through: no latency.
//
// Threads: setAheadSamples on the message thread; pulls and seeks on the audio thread (seeks also
// on the message thread while the transport stands); runAhead on a pool worker. Two locks: a spin
// lock orders the pulls, seeks and settings (the reading side), and a work lock is held by whoever
// runs the recorded work (the writing side). The ring and the record of work are single-reader
// single-writer queues between the two sides, so a pull whose samples are ready takes no work lock
// and never waits for a worker. No allocation outside setAheadSamples.
class RenderAheadStage final : public PositionableStage, public BusRenderPool::AheadWork
{
public:
    // `stretch` is the bus's stretch stage below `source`: recorded seeks reach it with the choice
    // to keep its state taken when they were asked for.
    RenderAheadStage (juce::PositionableAudioSource* source, StretchAudioSource* stretch);

    // Message thread: samples to render ahead from the next pull or seek on (0: pass through).
    // Allocates when it grows; a new length starts from D zeros.
    void setAheadSamples (int samples);
    // Any thread, the audio thread included: passes through from the next pull or seek on, as
    // setAheadSamples (0), which never allocates or locks.
    void passThroughFromNextPull() noexcept { requested.store (0); }
    // Not owned; set before any device runs. A pull that waits for a worker reports the wait to it.
    void setRenderPool (BusRenderPool* pool) noexcept { renderPool = pool; }
    int getAheadSamples() const noexcept { return requested.load(); }

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    void setNextReadPosition (juce::int64 p) override;
    // The position the device has been handed up to (the chain below may be further on).
    juce::int64 getNextReadPosition() const override;

    bool hasAheadWork() const noexcept override
    {
        return opsHead.load (std::memory_order_acquire) != opsTail.load (std::memory_order_acquire);
    }
    bool runAhead() noexcept override;
    bool rendersAhead() const noexcept override { return applied.load (std::memory_order_relaxed) > 0; }

    // Diagnostics: samples rendered inside a pull because no worker had rendered them yet, and
    // whether a pull waits for the work lock now.
    std::atomic<int64_t> renderedInPull { 0 };
    bool isPullWaiting() const noexcept { return pullWaiting.load(); }

private:
    struct Op
    {
        bool seek = false;
        bool keepState = false;
        int64_t value = 0; // samples to render, or the position to seek to
    };
    static constexpr int maxOps = 32;

    StretchAudioSource* stretch;
    BusRenderPool* renderPool = nullptr;
    juce::SpinLock lock;                // the reading side
    BusRenderPool::WorkLock workLock;   // the writing side
    juce::AudioBuffer<float> ring, scratch;
    // The ring's channels, taken when it is allocated: both sides use these alone, never the
    // buffer's own calls, whose "is clear" flag the two sides would otherwise share.
    float* ringData[2] = {};
    int capacity = 0;      // samples the buffers hold
    int ringLength = 0;    // the applied D: the ring's modulus
    int readPosition = 0;  // in the ring; the reading side's
    int writePosition = 0; // in the ring; the writing side's
    // Samples rendered and not yet handed out: raised by the writing side once they are in the
    // ring, lowered by the reading side once they are out. level + recorded renders == D.
    std::atomic<int> level { 0 };
    // The recorded work: the reading side appends at opsHead, the writing side runs from opsTail.
    std::array<Op, maxOps> ops {};
    std::atomic<uint32_t> opsHead { 0 }, opsTail { 0 };
    std::atomic<int> requested { 0 }, applied { 0 };
    std::atomic<int64_t> position { 0 };
    // Raised by a pull while it waits for the work lock: the worker holding it lets go after the
    // render it is in.
    std::atomic<bool> pullWaiting { false };

    // The reading side (with `lock`).
    // `seeking`: applied by a seek, which moves the chain itself.
    void applyRequest (bool seeking = false);
    void append (const Op& op) noexcept;
    // Both sides held.
    void prime (int samples);
    // The writing side: runs the work recorded so far, in order, until the ring holds `wanted`
    // samples (all of it by default); returns the samples it rendered. A worker also stops between
    // two renders when a pull waits for the stage.
    int64_t runPending (int wanted = std::numeric_limits<int>::max()) noexcept;
    // The reading side's turn at the writing side: takes the work lock (waiting for a worker that
    // holds it, and reporting the wait to the pool), runs the recorded work until the ring holds
    // `wanted` samples and counts them as rendered in a pull. The rest stays for the workers.
    void runPendingInPull (int wanted) noexcept;
    void writeToRing (const juce::AudioBuffer<float>& from, int n) noexcept;
};

// One group's chain: its tracks' mixer -> real-time stretch -> gain -> render-ahead stage -> the bus
// tap the router plays.
struct GroupBus
{
    juce::String name;
    bool pitched = true; // false for click, guide, drums, percussion, loops and fx

    PositionableMixerSource mixer;
    std::unique_ptr<StretchAudioSource> stretch;
    std::unique_ptr<SmoothedGainAudioSource> gain;
    std::unique_ptr<RenderAheadStage> ahead;
    std::unique_ptr<TapAudioSource> tap;

    int firstChannel = 0;
    bool stereo = true;
    juce::SpinLock routeLock; // guards firstChannel and stereo

    // Builds the chain over `mixer` (replacing an earlier one): the stretch stage at ratio 1 (its
    // stretcher configured for 44.1 kHz now, or left to the owner: see StretchAudioSource::Setup),
    // gain 1.0 set with a 0.02 s ramp, the render-ahead stage passing through, the tap last.
    void createChain (const juce::String& groupName, bool isPitched,
                      StretchAudioSource::Setup setup = StretchAudioSource::Setup::atCreation);
    // Drops every track from the mixer.
    void clearTracks();
};
} // namespace quorvelle
