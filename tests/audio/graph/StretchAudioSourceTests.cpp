#include "GraphTestSources.h"

#include "audio/graph/GroupBus.h"
#include "audio/graph/StretchAudioSource.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
// Plays a buffer as a positionable source (looping), so the stretch can be fed a tone.
struct BufferSource : juce::PositionableAudioSource
{
    juce::AudioBuffer<float> data;
    int64_t position = 0;
    explicit BufferSource (juce::AudioBuffer<float> d) : data (std::move (d)) {}
    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        for (int i = 0; i < info.numSamples; ++i)
        {
            const auto p = (int) ((position + i) % data.getNumSamples());
            for (int c = 0; c < info.buffer->getNumChannels(); ++c)
                info.buffer->setSample (c, info.startSample + i, data.getSample (juce::jmin (c, data.getNumChannels() - 1), p));
        }
        position += info.numSamples;
    }
    void setNextReadPosition (juce::int64 p) override { position = p; }
    juce::int64 getNextReadPosition() const override { return position; }
    juce::int64 getTotalLength() const override { return data.getNumSamples(); }
    bool isLooping() const override { return true; }
    void setLooping (bool) override {}
};
} // namespace

TEST (StretchAudioSource, PullsTheOutputTimesTheRateCarryingTheFraction)
{
    RampSource ramp;
    ramp.recordPulls = true;
    StretchAudioSource stretch (&ramp);
    stretch.prepareToPlay (512, 48000.0);
    stretch.rate = 1.1f;

    renderBlocks (stretch, 2, 512, 10);
    EXPECT_EQ (ramp.pulls, (std::vector<int> { 563, 563, 563, 563, 564, 563, 563, 563, 563, 564 }));
    EXPECT_EQ (ramp.position, 5632);
    EXPECT_EQ (stretch.getNextReadPosition(), 5120);

    // A seek moves the wrapped source to the position times the rate.
    stretch.rate = 1.25f;
    stretch.setNextReadPosition (1000);
    EXPECT_EQ (ramp.position, 1250);
    EXPECT_EQ (stretch.getNextReadPosition(), 1000);
    EXPECT_EQ (stretch.getTotalLength(), (juce::int64) (ramp.length / 1.25));

    // The pull never exceeds the input buffer sized at prepare.
    ramp.pulls.clear();
    stretch.rate = 100.0f;
    renderBlocks (stretch, 2, 512, 1);
    EXPECT_EQ (ramp.pulls, (std::vector<int> { stretch.inputCapacity() }));
    EXPECT_EQ (stretch.inputCapacity(), 8 * 512 + 8192);

    stretch.rate = 0.0f;
    EXPECT_EQ (stretch.getTotalLength(), 0);
}

TEST (StretchAudioSource, BypassPassesTheGroupThroughUnchanged)
{
    RampSource ramp;
    StretchAudioSource stretch (&ramp);
    stretch.prepareToPlay (256, 44100.0);
    stretch.bypass = true;
    stretch.rate = 1.5f;
    stretch.setNextReadPosition (300);
    EXPECT_EQ (ramp.position, 300);
    auto out = renderBlocks (stretch, 2, 256, 2);
    for (int i = 0; i < 512; ++i)
    {
        ASSERT_EQ (out.getSample (0, i), RampSource::valueAt (300 + i));
        ASSERT_EQ (out.getSample (1, i), -RampSource::valueAt (300 + i));
    }
    EXPECT_EQ (stretch.getTotalLength(), ramp.length);
    EXPECT_EQ (stretch.getNextReadPosition(), 812);
}

TEST (StretchAudioSource, SeekRestartsTheStretcherUnlessTheLoopSeekKeepsItsState)
{
    BufferSource tone (makeSine (2, 48000, 48000.0, 440.0, 0.5f));
    StretchAudioSource stretch (&tone);
    stretch.prepareToPlay (256, 48000.0);
    const int latency = stretch.getStretcher()->inputLatency() + stretch.getStretcher()->outputLatency();
    ASSERT_GT (latency, 256);
    renderBlocks (stretch, 2, 256, (latency / 256) + 40); // steady output

    auto levelAfterSeek = [&] (bool keep)
    {
        stretch.keepStateOnSeek = keep;
        stretch.setNextReadPosition (stretch.getNextReadPosition());
        EXPECT_FALSE (stretch.keepStateOnSeek.load()) << "one-shot";
        return renderBlocks (stretch, 2, 256, 1).getRMSLevel (0, 0, 256);
    };

    EXPECT_GT (levelAfterSeek (true), 0.3f);   // the stretcher keeps playing
    EXPECT_LT (levelAfterSeek (false), 0.01f); // restarted: its latency of silence first
}

TEST (StretchAudioSource, AnImpulseComesOutAfterTheLatencySetForTheSetting)
{
    // A click every 4800 input samples: the first comes out `latencySamples()` after its stretched
    // place, at the full range's latency and at the smaller ones settings need, applied from the
    // next block.
    juce::AudioBuffer<float> clicks (2, 48000);
    clicks.clear();
    for (int i = 2400; i < 48000; i += 4800)
        for (int c = 0; c < 2; ++c)
            clicks.setSample (c, i, 1.0f);
    BufferSource source (clicks);
    StretchAudioSource stretch (&source);
    stretch.prepareToPlay (256, 48000.0);

    for (const auto& [ratio, semitones] : { std::pair { -1.0, 0.0f }, std::pair { 1.0, 0.0f }, std::pair { 1.25, 6.0f }, std::pair { 0.8, -6.0f } })
    {
        SCOPED_TRACE (testing::Message() << "setting " << ratio << " / " << semitones);
        const int wanted = ratio < 0.0 ? -1 : stretch.latencyFor (ratio, semitones);
        stretch.setLatencySamples (wanted);
        const int latency = stretch.latencySamples();
        EXPECT_EQ (latency, wanted < 0 ? stretch.getStretcher()->fullRangeLatency() : wanted);
        EXPECT_LE (latency, stretch.getStretcher()->fullRangeLatency());

        stretch.rate = ratio < 0.0 ? 1.0f : (float) ratio;
        stretch.semitones = semitones;
        stretch.setNextReadPosition (0);
        const auto out = renderBlocks (stretch, 2, 256, 100);
        // The first click's onset: the first sample above half the peak.
        float peak = 0.0f;
        for (int i = 0; i < out.getNumSamples(); ++i)
            peak = std::max (peak, std::abs (out.getSample (0, i)));
        int onset = -1;
        for (int i = 0; i < out.getNumSamples() && onset < 0; ++i)
            if (std::abs (out.getSample (0, i)) >= 0.5f * peak)
                onset = i;
        EXPECT_GT (peak, 0.1f);
        EXPECT_NEAR (onset, 2400.0 / stretch.rate.load() + latency, 128);
    }
}

TEST (StretchAudioSource, TranspositionFollowsSemitonesAndSurvivesARateChange)
{
    // 441 whole cycles per 44100 samples: a seamless loop, 441 Hz at 44.1 kHz and 480 Hz at 48 kHz.
    BufferSource tone (makeSine (2, 44100, 44100.0, 441.0, 0.5f));
    StretchAudioSource stretch (&tone);
    stretch.prepareToPlay (512, 44100.0);
    stretch.semitones = 12.0f;
    auto out = renderBlocks (stretch, 2, 512, 200);
    EXPECT_NEAR (measureFrequency (out, 40000, 44100, 44100.0), 882.0, 5.0); // an octave up, not the 441 Hz source

    // A new device rate rebuilds the stretcher; the transposition stays applied.
    stretch.prepareToPlay (512, 48000.0);
    EXPECT_EQ (stretch.getConfiguredRate(), 48000.0);
    out = renderBlocks (stretch, 2, 512, 200);
    EXPECT_NEAR (measureFrequency (out, 40000, 48000, 48000.0), 960.0, 5.0); // still an octave above 480 Hz
}

// A stretch stage whose owner supplies the stretcher: nothing is built with it or by a prepare at a
// new rate; until a stretcher for the prepared rate is handed over it renders silence while its input
// moves on at the rate, and the hand-over keeps the transposition in force.
TEST (StretchAudioSource, AnOwnerSuppliedStretcherIsHandedOverForThePreparedRate)
{
    const auto peak = [] (const juce::AudioBuffer<float>& b, int from)
    { return b.getMagnitude (0, from, b.getNumSamples() - from); };

    BufferSource tone (makeSine (2, 44100, 44100.0, 441.0, 0.5f));
    StretchAudioSource stretch (&tone, StretchAudioSource::Setup::byOwner);
    EXPECT_EQ (stretch.getStretcher(), nullptr);
    stretch.prepareToPlay (512, 44100.0);
    EXPECT_EQ (stretch.getStretcher(), nullptr) << "a prepare builds nothing";
    EXPECT_FALSE (stretch.hasStretcherForPreparedRate());
    stretch.semitones = 12.0f;
    stretch.rate = 1.25f;

    const auto before = stretch.getNextReadPosition();
    auto out = renderBlocks (stretch, 2, 512, 10);
    EXPECT_EQ (peak (out, 0), 0.0f) << "no stretcher: silence";
    EXPECT_EQ (tone.getNextReadPosition(), (juce::int64) (10 * 512 * 1.25)) << "the input still moves on at the rate";
    EXPECT_EQ (stretch.getNextReadPosition(), before + 10 * 512);

    EXPECT_EQ (stretch.installStretcher (StretchAudioSource::buildStretcher (44100.0), 44100.0), nullptr);
    EXPECT_TRUE (stretch.hasStretcherForPreparedRate());
    stretch.rate = 1.0f;
    out = renderBlocks (stretch, 2, 512, 200);
    EXPECT_NEAR (measureFrequency (out, 40000, 44100, 44100.0), 882.0, 5.0);

    // A new rate leaves the old stretcher unusable, not rebuilt: silence until the owner's hand-over.
    stretch.prepareToPlay (512, 48000.0);
    EXPECT_FALSE (stretch.hasStretcherForPreparedRate());
    EXPECT_EQ (stretch.getConfiguredRate(), 44100.0);
    out = renderBlocks (stretch, 2, 512, 10);
    EXPECT_EQ (peak (out, 0), 0.0f);

    auto replaced = stretch.installStretcher (StretchAudioSource::buildStretcher (48000.0), 48000.0);
    EXPECT_NE (replaced, nullptr) << "the old one comes back to be freed by the caller";
    EXPECT_EQ (stretch.getConfiguredRate(), 48000.0);
    out = renderBlocks (stretch, 2, 512, 200);
    EXPECT_NEAR (measureFrequency (out, 40000, 48000, 48000.0), 960.0, 5.0); // the octave survives the hand-over
}

// A bus chain (stretch stage, gain, render-ahead stage) playing a tone bypassed, switched live at
// 1.25 and +2 semitones under the music, as the engine does after a start without its stretchers:
// the stages stay as they were until the seek (a block between the lift of the bypass and the seek
// is still the tone passed through); the seek, placed where the music reaches as the stretcher's
// output begins, hands out the tone as it went on, sample for sample, for the render-ahead's
// samples and the stretcher's latency, and the stretched tone then takes over at the raised pitch,
// with no silence and no step beyond the tone's own. With no render-ahead the stretch stage's own
// seek does the same; a stage that had no stretcher falls back to a restart.
TEST (StretchAudioSource, ASwitchUnderTheMusicGoesOnFromWhereItIs)
{
    constexpr double rate = 48000.0;
    constexpr int block = 256;
    constexpr float ratio = 1.25f, semitones = 2.0f;
    const auto tone = makeSine (2, 20 * 48000, rate, 440.0, 0.5f);
    const float ownStep = 0.5f * (float) (2.0 * juce::MathConstants<double>::pi * 440.0 / rate);

    for (const int aheadSamples : { 2 * block + 16, 0 })
    {
        SCOPED_TRACE ("render-ahead " + std::to_string (aheadSamples));
        BufferSource source (tone);
        StretchAudioSource stretch (&source);
        SmoothedGainAudioSource gain (&stretch);
        RenderAheadStage ahead (&gain, &stretch);
        gain.setGain (1.0f, 0.0f);
        ahead.prepareToPlay (block, rate);
        stretch.bypass = true;
        stretch.rate = ratio;
        stretch.semitones = semitones;
        juce::AudioBuffer<float> out (2, 0);
        const auto play = [&] (int blocks)
        {
            const auto rendered = renderBlocks (ahead, 2, block, blocks);
            juce::AudioBuffer<float> longer (2, out.getNumSamples() + rendered.getNumSamples());
            for (int c = 0; c < 2; ++c)
            {
                longer.copyFrom (c, 0, out, c, 0, out.getNumSamples());
                longer.copyFrom (c, out.getNumSamples(), rendered, c, 0, rendered.getNumSamples());
            }
            out = std::move (longer);
        };
        play (40);

        // The switch as the engine makes it: the stages told first, then the bypass lifted with
        // the latency and the render-ahead set; a block renders before the seek.
        stretch.setLatencySamples (stretch.latencyFor (ratio, semitones));
        stretch.leadInOnSeek = true;
        stretch.bypass = false;
        ahead.setAheadSamples (aheadSamples);
        play (1);
        const auto standing = source.position;
        ASSERT_EQ (standing, (int64_t) out.getNumSamples()) << "the tone passed through until the seek";
        const int lead = aheadSamples + stretch.latencySamples();
        {
            // The seek and the blocks after it run on the audio thread: nothing is allocated.
            constexpr int counted = 40;
            juce::AudioBuffer<float> rendered (2, counted * block), longer (2, out.getNumSamples() + counted * block);
            {
                test::AllocationCounter counter;
                ahead.setNextReadPosition ((juce::int64) std::llround ((double) (standing + lead) / ratio));
                for (int b = 0; b < counted; ++b)
                {
                    juce::AudioBuffer<float> view (rendered.getArrayOfWritePointers(), 2, b * block, block);
                    view.clear();
                    ahead.getNextAudioBlock (juce::AudioSourceChannelInfo (&view, 0, block));
                }
                EXPECT_EQ (counter.allocations(), 0);
            }
            for (int c = 0; c < 2; ++c)
            {
                longer.copyFrom (c, 0, out, c, 0, out.getNumSamples());
                longer.copyFrom (c, out.getNumSamples(), rendered, c, 0, rendered.getNumSamples());
            }
            out = std::move (longer);
        }
        EXPECT_FALSE (stretch.leadInOnSeek.load());
        play (260);

        // The tone as it went on, for the whole lead.
        const int switchedAt = (int) standing;
        for (int i = 0; i < lead; ++i)
            ASSERT_EQ (out.getSample (0, switchedAt + i), tone.getSample (0, switchedAt + i)) << "lead-in sample " << i;
        // No silence and no step anywhere.
        float largest = 0.0f;
        int silent = 0, longestSilent = 0;
        for (int i = 1; i < out.getNumSamples(); ++i)
        {
            largest = std::max (largest, std::abs (out.getSample (0, i) - out.getSample (0, i - 1)));
            silent = std::abs (out.getSample (0, i)) < 1.0e-4f ? silent + 1 : 0;
            longestSilent = std::max (longestSilent, silent);
        }
        EXPECT_LE (longestSilent, 2) << "a run of silence";
        EXPECT_LT (largest, 1.5f * ownStep * (float) std::pow (2.0, 2.0 / 12.0));
        // After the fade the tone is a whole tone up: zero crossings over the last 0.5 s.
        int crossings = 0;
        const int from = out.getNumSamples() - 24000;
        for (int i = from + 1; i < out.getNumSamples(); ++i)
            crossings += (out.getSample (0, i - 1) < 0.0f) != (out.getSample (0, i) < 0.0f) ? 1 : 0;
        EXPECT_NEAR (crossings / 2.0 / 0.5, 440.0 * std::pow (2.0, 2.0 / 12.0), 4.0);
    }
}
