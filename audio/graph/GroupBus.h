#pragma once

#include "audio/graph/BusRenderPool.h"
#include "audio/graph/ChainSources.h"
#include "audio/graph/GainStages.h"
#include "audio/graph/GraphUtils.h"
#include "audio/graph/StretchAudioSource.h"

#include <array>
#include <atomic>
#include <memory>

namespace quorvelle
{
// Lets a bus chain render one block ahead of the device, on the render pool's workers between two
// device blocks, so a stretcher's hop-sized bursts and a worker's wake-up no longer fall inside the
// audio thread's deadline.
//
// While it renders ahead (setAheadSamples > 0) the stage is a plain delay of D samples over the chain
// below it: a pull of n samples hands out n samples the chain rendered earlier (D zeros at the
// start) and records "render n" for later; a seek is recorded in order between the renders. So the
// output is exactly the chain's output under the same pulls and seeks, D samples later, whoever
// renders it and whenever. The pool runs the recorded work after each device block (runAhead);
// work nobody ran by the time its samples are needed is run by the pull itself. A seek that starts
// the stretcher afresh (not a loop's wrap) drops what the stage holds, as the stretcher drops its
// own: D zeros follow, then the new place.
//
// With 0 ahead samples (live stretch off) it passes everything straight through: no latency.
//
// Threads: setAheadSamples on the message thread; pulls and seeks on the audio thread (seeks also
// on the message thread while the transport stands); runAhead on a pool worker. A spin lock per
// stage orders them; the audio thread takes it only after the dispatch that holds it is done, so
// it waits at most for the rest of one stage's work. No allocation outside setAheadSamples.
class RenderAheadStage final : public PositionableStage, public BusRenderPool::AheadWork
{
public:
    // `stretch` is the bus's stretch stage below `source`: recorded seeks reach it with the choice
    // to keep its state taken when they were asked for.
    RenderAheadStage (juce::PositionableAudioSource* source, StretchAudioSource* stretch);

    // Message thread: samples to render ahead from the next pull or seek on (0: pass through).
    // Allocates when it grows; a new length starts from D zeros.
    void setAheadSamples (int samples);
    // Not owned; set before any device runs. A pull first completes the pool's dispatch (sleeping on
    // it rather than spinning on a worker that holds the stage).
    void setRenderPool (BusRenderPool* pool) noexcept { renderPool = pool; }
    int getAheadSamples() const noexcept { return requested.load(); }

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    void setNextReadPosition (juce::int64 p) override;
    // The position the device has been handed up to (the chain below may be one block further on).
    juce::int64 getNextReadPosition() const override;

    bool hasAheadWork() const noexcept override { return queued.load (std::memory_order_acquire) > 0; }
    void runAhead() noexcept override;
    bool rendersAhead() const noexcept override { return applied.load (std::memory_order_relaxed) > 0; }

    // Diagnostics: samples rendered inside a pull because no worker had rendered them yet.
    std::atomic<int64_t> renderedInPull { 0 };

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
    juce::SpinLock lock;
    juce::AudioBuffer<float> ring, scratch;
    int capacity = 0;      // samples the buffers hold
    int ringLength = 0;    // the applied D: the ring's modulus
    int readPosition = 0;  // in the ring
    int level = 0;         // samples rendered and not yet handed out; level + pending == D
    std::array<Op, maxOps> ops {};
    int opCount = 0;
    std::atomic<int> queued { 0 };
    std::atomic<int> requested { 0 }, applied { 0 };
    std::atomic<int64_t> position { 0 };

    // All with the lock held.
    void applyRequest();
    void prime (int samples);
    void runPending() noexcept;
    void append (const Op& op) noexcept;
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
