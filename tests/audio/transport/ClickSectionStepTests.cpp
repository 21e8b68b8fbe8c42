// The click section's two halves meet only through their queues: the audio thread's step neither
// allocates nor frees (what it lets go of is freed by the tick on the message thread), and steering
// that the full command queue cannot take waits in order on the message thread, none of it lost.
#include "audio/transport/ClickSectionStep.h"
#include "audio/transport/ClickSections.h"
#include "ClickSectionFixtures.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvelle
{
namespace
{
// Notes the landings and speaks; everything else is answered and forgotten.
struct LandingClient final : test::QuietClickSectionsClient
{
    std::vector<int64_t> landings;

    bool transportPlays() override { return true; }
    int64_t transportSampleFor (double songTime) override { return songTime >= 0.0 ? (int64_t) (songTime * 1000.0) : -1; }
    bool canSpeak() const noexcept override { return true; }
    bool triggerIndication (const juce::String&, const juce::String&) noexcept override { return true; }
    void seekToLanding (int64_t transportSample) noexcept override { landings.push_back (transportSample); }
};

// One bar is 48000 samples.
constexpr int bar = 48000;

ClickSectionStart section (const char* mode, int bars)
{
    auto request = test::clickSectionRequest (mode, bars);
    auto* indication = new juce::DynamicObject();
    indication->setProperty ("offsetSamples", 22050.0);
    indication->setProperty ("indicationId", "half of the bar, a name long enough to live on the heap");
    request.indications = juce::Array<juce::var> { juce::var (indication) };
    return request;
}

struct Harness
{
    LandingClient client;
    MetronomeAudioSource metronome;
    ClickSections sections { client };
    // What the audio thread's calls allocated and freed.
    long long audioAllocations = 0, audioFrees = 0;

    Harness()
    {
        client.landings.reserve (16); // the client's own notes take nothing on the audio side
        metronome.prepareToPlay (256, 48000.0);
        sections.attachMetronome (&metronome);
    }

    // One metronome block as the audio thread runs it: the steering at its top, the advance after it.
    void block (int samples)
    {
        const test::AllocationCounter counter;
        sections.step().beginBlock();
        {
            const juce::SpinLock::ScopedLockType lock (metronome.stateLock);
            sections.step().advance (samples);
        }
        audioAllocations += counter.allocations();
        audioFrees += counter.frees();
    }

    // The tick; returns the frees it made.
    long long tick()
    {
        const test::AllocationCounter counter;
        sections.handleTickMarks();
        return counter.frees();
    }
};
} // namespace

TEST (ClickSectionStep, WhatTheStepLetsGoOfIsFreedByTheTick)
{
    Harness h;
    h.sections.start (section ("fixed", 2));
    h.block (12000);
    EXPECT_EQ (h.tick(), 0) << "nothing let go of yet";

    // A section over a section, a new next target, a cancel: each lets go of a plan or texts.
    struct Case
    {
        const char* what;
        std::function<void (ClickSections&)> steer;
    };
    const Case cases[] = {
        { "a start over a running section", [] (ClickSections& s) { s.start (section ("loop", 1)); } },
        { "a new next target", [] (ClickSections& s) { s.setNextSeekTarget ("e", 20.0, "later, a name long enough for the heap", "Later"); } },
        { "a cancel", [] (ClickSections& s) { s.cancel(); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.steer (h.sections);
        h.block (12000);
        EXPECT_GT (h.tick(), 0) << "the tick frees what the step let go of";
    }

    // A section that runs to its end: the step lands, the tick completes it and the step lets go.
    h.sections.start (section ("fixed", 1));
    for (int done = 0; done < bar; done += 12000)
        h.block (12000);
    h.tick();
    EXPECT_FALSE (h.sections.isActive());
    h.block (12000);
    EXPECT_GT (h.tick(), 0);

    EXPECT_EQ (h.audioAllocations, 0);
    EXPECT_EQ (h.audioFrees, 0);
}

TEST (ClickSectionStep, SteeringBeyondTheQueuesRoomWaitsInOrder)
{
    // No block runs (the transport stands) while the rows move the next target far more often than
    // the command queue holds: the blocks and ticks that follow take every change in order, and the
    // landing is the last target asked.
    Harness h;
    h.sections.start (section ("fixed", 1));
    const int changes = 3 * (int) ClickSectionChannel::commandCapacity;
    for (int i = 1; i <= changes; ++i)
        h.sections.setNextSeekTarget ("e", i, "next", "Next name");
    for (int i = 0; i < 4; ++i)
    {
        h.tick();
        h.block (1);
    }
    for (int done = 1; done < bar; done += 12000)
        h.block (std::min (12000, bar - done));
    h.tick();
    EXPECT_FALSE (h.sections.isActive());
    EXPECT_EQ (h.client.landings, (std::vector<int64_t> { (int64_t) changes * 1000 }));
}
} // namespace quorvelle
