/*
 * Checks which gain each MusicGate call asks of the music's gain stage, how long its ramp lasts
 * and which of the stage's request slots carries it. A harness feeds a constant signal through a
 * real stage, so a ramp is measured by counting rendered samples. The tests call the gate, render,
 * and only then read the samples or the published gain. One table of calls serves both the ramp
 * test and the test without a stage; the others cover the mute a cancel leaves and the scaling of
 * fades.
 */
#include "audio/transport/MusicGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace quorvelle
{
namespace
{
constexpr double rate = 1000.0; // one sample per millisecond: a ramp's length in samples is its ms
// Has to exceed the longest ramp measured, since samplesToReach looks at a single block: the 2 s
// fade takes 2000 of these 2048 samples.
constexpr int blockSize = 2048;

// The music path's gain stage over a constant 1 at 1 kHz: every rendered sample is the gain.
struct Harness
{
    juce::AudioBuffer<float> ones { 1, 4096 };
    // Refers to the buffer without copying it, so the constructor can fill it afterwards. It loops
    // because tests render past its 4096 samples: 16 + 2048 + 2048 is already 4112.
    juce::MemoryAudioSource music { ones, false, true };
    std::unique_ptr<CosineSmoothedGainAudioSource> stage;
    // Built while the stage is still null: the gate gets the unique_ptr itself, so it finds the
    // stage the constructor creates later.
    MusicGate gate { stage };
    juce::AudioBuffer<float> out { 1, blockSize };

    explicit Harness (float startGain)
    {
        for (int i = 0; i < ones.getNumSamples(); ++i)
            ones.setSample (0, i, 1.0f);
        stage = std::make_unique<CosineSmoothedGainAudioSource> (&music);
        stage->prepareToPlay (blockSize, rate);
        stage->setGain (startGain, 0.0f);
        // Settles the start gain, so that the ramp under test begins from it in a later block.
        render (16);
    }

    void render (int samples)
    {
        juce::AudioSourceChannelInfo info (&out, 0, samples);
        stage->getNextAudioBlock (info);
    }

    // Renders a block; the number of samples until the gain stands at `target` (1 when at once),
    // or -1 when it never gets there in the block.
    int samplesToReach (float target)
    {
        // Must be the first render after the call, as the count starts at this block's first
        // sample. A gain that arrives at index 19 gives 20, a 20 ms ramp.
        render (blockSize);
        for (int i = 0; i < blockSize; ++i)
            if (std::abs (out.getSample (0, i) - target) < 1.0e-6f)
                return i + 1;
        return -1;
    }
};

int samplesFor (float seconds) { return std::max (1, (int) std::floor (seconds * (float) rate)); }

struct Call
{
    const char* name;
    float startGain;
    std::function<void (MusicGate&)> call;
    float target;
    float rampSeconds;
    bool audioThreadSlot; // the stage's audio-thread request (applied after the message thread's)
};

// Each row starts away from its target; otherwise samplesToReach would return 1 whatever the ramp.
const Call calls[] = {
    { "openAtOnce", 0.0f, [] (MusicGate& g) { g.openAtOnce(); }, 1.0f, 0.0f, false },
    { "restore", 0.0f, [] (MusicGate& g) { g.restore(); }, 1.0f, 0.02f, false },
    { "reset", 0.0f, [] (MusicGate& g) { g.reset(); }, 1.0f, 0.02f, false },
    { "silenceAtOnce", 1.0f, [] (MusicGate& g) { g.silenceAtOnce(); }, 0.0f, 0.0f, false },
    { "fadeTo 0 over 20 ms", 1.0f, [] (MusicGate& g) { g.fadeTo (0.0f, 0.02f); }, 0.0f, 0.02f, false },
    { "fadeTo 1 over 300 ms", 0.0f, [] (MusicGate& g) { g.fadeTo (1.0f, 0.3f); }, 1.0f, 0.3f, false },
    { "muteForClickSection", 1.0f, [] (MusicGate& g) { g.muteForClickSection (0.0f); }, 0.0f, 0.005f, false },
    { "muteForClickSection to a level", 1.0f, [] (MusicGate& g) { g.muteForClickSection (0.25f); }, 0.25f, 0.005f, false },
    { "restoreAfterClickSectionCancel running", 0.0f, [] (MusicGate& g) { g.restoreAfterClickSectionCancel (true); }, 1.0f, 0.005f, false },
    { "rampUpForClickSection", 0.0f, [] (MusicGate& g) { g.rampUpForClickSection(); }, 1.0f, 0.005f, true },
    { "holdForCount", 1.0f, [] (MusicGate& g) { g.holdForCount (true); }, 0.0f, 0.005f, true },
    { "holdForCount released", 0.0f, [] (MusicGate& g) { g.holdForCount (false); }, 1.0f, 0.005f, true },
    { "fade in", 0.0f, [] (MusicGate& g) { g.fade (false, 0.02f); }, 1.0f, 0.02f, false },
    { "fade out", 1.0f, [] (MusicGate& g) { g.fade (true, 0.02f); }, 0.0f, 0.02f, false },
};

TEST (MusicGate, EachCallSetsItsTargetOverItsRampThroughItsSlot)
{
    for (const auto& row : calls)
    {
        SCOPED_TRACE (row.name);
        {
            Harness h (row.startGain);
            row.call (h.gate);
            EXPECT_EQ (h.samplesToReach (row.target), samplesFor (row.rampSeconds));
            EXPECT_FLOAT_EQ (h.stage->getPublishedGain(), row.target);
        }
        {
            // A message-thread request posted after the call replaces it only in the same slot.
            Harness h (row.startGain);
            row.call (h.gate);
            h.stage->setGain (0.5f, 0.0f);
            h.render (blockSize);
            // For holdForCount (true) the later 0.5 loses and the gain ends at 0; for restore it
            // wins.
            EXPECT_FLOAT_EQ (h.stage->getPublishedGain(), row.audioThreadSlot ? row.target : 0.5f);
        }
    }
}

TEST (MusicGate, ACancelWhileStoppedKeepsTheMusicMutedUntilThePlayThatFollows)
{
    Harness h (0.0f); // a section had muted the music
    h.gate.restoreAfterClickSectionCancel (false);
    h.render (blockSize);
    EXPECT_FLOAT_EQ (h.stage->getPublishedGain(), 0.0f) << "no music while the transport stands";
    EXPECT_TRUE (h.gate.isMutedByClickSectionCancel());

    EXPECT_TRUE (h.gate.releaseClickSectionCancel());
    EXPECT_EQ (h.samplesToReach (1.0f), samplesFor (MusicGate::quickRamp));
    EXPECT_FALSE (h.gate.isMutedByClickSectionCancel());

    // Given back once: a second play changes nothing.
    h.stage->setGain (0.0f, 0.0f);
    // Brings the gain to 0 first, so that a second release that opened the music would show in the
    // next block.
    h.render (16);
    EXPECT_FALSE (h.gate.releaseClickSectionCancel());
    h.render (blockSize);
    EXPECT_FLOAT_EQ (h.stage->getPublishedGain(), 0.0f);
}

TEST (MusicGate, AStopForgetsAMuteACancelLeft)
{
    Harness h (0.0f);
    h.gate.restoreAfterClickSectionCancel (false);
    h.gate.reset();
    EXPECT_FALSE (h.gate.isMutedByClickSectionCancel());
    // Asked before rendering: had this release acted, its quickRamp would stand in for the reset's
    // ramp measured below.
    EXPECT_FALSE (h.gate.releaseClickSectionCancel());
    EXPECT_EQ (h.samplesToReach (1.0f), samplesFor (MusicGate::restoreRamp));
}

TEST (MusicGate, AFadeReportsWhereItStartsAndTheRampTheStageRuns)
{
    struct Row
    {
        float startGain;
        bool fadeOut;
        float seconds;
        float effective;
    };
    // The effective time is the requested one times the distance to the target: 0.75 to 0 over 0.4
    // s takes 0.3 s.
    const Row rows[] = {
        { 1.0f, true, 2.0f, 2.0f },   // the whole way
        { 0.5f, false, 1.0f, 0.5f },  // half the way: half the time
        { 0.75f, true, 0.4f, 0.3f },
        { 0.5f, false, 0.04f, 0.04f }, // short ramps are not scaled
        { 1.0f, false, 1.0f, 1.0f },   // already there
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE ("from " + std::to_string (row.startGain) + (row.fadeOut ? " out" : " in") + " over " + std::to_string (row.seconds));
        Harness h (row.startGain);
        const auto fade = h.gate.fade (row.fadeOut, row.seconds);
        ASSERT_TRUE (fade.has_value());
        EXPECT_FLOAT_EQ (fade->from, row.startGain);
        EXPECT_FLOAT_EQ (fade->target, row.fadeOut ? 0.0f : 1.0f);
        EXPECT_FLOAT_EQ (fade->requested, row.seconds);
        EXPECT_FLOAT_EQ (fade->effective, row.effective);
        // Already at the target, the first sample would match and say nothing about the ramp.
        if (row.startGain != fade->target)
        {
            EXPECT_NEAR (h.samplesToReach (fade->target), samplesFor (row.effective), 1);
        }
    }
}

TEST (MusicGate, BeforeTheGraphIsBuiltEveryCallIsHarmless)
{
    std::unique_ptr<CosineSmoothedGainAudioSource> none;
    MusicGate gate { none };
    for (const auto& row : calls)
        row.call (gate);
    // With no stage there is nothing to mute, so even a cancel while stopped leaves no mute to
    // release.
    gate.restoreAfterClickSectionCancel (false);
    EXPECT_FALSE (gate.isMutedByClickSectionCancel()) << "no music to give back";
    EXPECT_FALSE (gate.fade (true, 1.0f).has_value());
    EXPECT_EQ (gate.publishedGain(), 0.0f);
}
} // namespace
} // namespace quorvelle
