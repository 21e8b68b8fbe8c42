/*
 * Checks the single stages of the audio chain, each pulled by hand over inputs whose samples are
 * known in advance. The loop tests read a ramp whose sample values give away the position they
 * came from, so a rendered block can be turned back into the path playback took and compared with
 * the callbacks and the flags the stage leaves behind. The mixer, tap and split tests compare
 * exact sums, and the memory source tests compare samples computed from channel and index. Within
 * a test the stage keeps its position, flags and captured audio from one step to the next, so the
 * steps depend on their order.
 */
#include "GraphTestSources.h"

#include "audio/graph/AudioThreadLog.h"
#include "audio/graph/ChainSources.h"

#include <gtest/gtest.h>

#include <string>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
// Renders `total` samples through `source` in blocks of the given sizes (cycled), at a non-zero start
// sample inside a larger buffer, and returns channel 0 of what was rendered.
std::vector<float> renderChannel0 (juce::AudioSource& source, int total, const std::vector<int>& blockSizes)
{
    std::vector<float> out;
    out.reserve ((size_t) total);
    size_t which = 0;
    while ((int) out.size() < total)
    {
        // The sizes repeat in turn and the last block is cut to what is left. With { 64, 100, 333,
        // 1 } one round is 498 samples, so 3000 samples take six rounds and then a block of 12
        // instead of 64.
        const int n = std::min (blockSizes[which++ % blockSizes.size()], total - (int) out.size());
        // Room for 17 samples before the region and 20 after it, so the two neighbours checked
        // below exist even for a block of one sample. They start at zero, which makes a stray
        // write show.
        juce::AudioBuffer<float> buffer (2, n + 37);
        buffer.clear();
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 17, n));
        for (int i = 0; i < n; ++i)
            out.push_back (buffer.getSample (0, 17 + i));
        // Nothing outside the region.
        EXPECT_EQ (buffer.getSample (0, 16), 0.0f);
        EXPECT_EQ (buffer.getSample (0, 17 + n), 0.0f);
    }
    return out;
}

std::vector<int64_t> positionsOf (const std::vector<float>& samples)
{
    // The ramp holds position + 1, so silence comes back as -1 and can't be mistaken for position
    // 0. The positions in these tests are far below 2^24, so a float holds them exactly.
    std::vector<int64_t> positions;
    for (auto v : samples)
        positions.push_back ((int64_t) v - 1);
    return positions;
}
} // namespace

// Each row is compared with a model that moves one sample at a time and knows nothing of blocks,
// so a sample lost or repeated at a block boundary fails at its index.
TEST (LoopRegionSource, LoopWrapsOnTheExactSampleWhateverTheBlocks)
{
    const struct { int64_t start, loopStart, loopEnd; std::vector<int> blocks; } cases[] = {
        { 19800, 10000, 20000, { 512 } },             // the wrap inside a block
        { 19488, 10000, 20000, { 512 } },             // the boundary exactly on a block end: late, no lost sample
        { 0, 300, 1000, { 64, 100, 333, 1 } },        // many wraps, odd block sizes
        { 100, 0, 1024, { 1024 } },                   // the loop as long as a block
    };

    for (const auto& c : cases)
    {
        RampSource ramp;
        LoopRegionSource loop (&ramp);
        loop.prepareToPlay (512, 48000.0);
        std::vector<std::pair<int64_t, double>> jumps;
        std::vector<std::string> events;
        // The third argument, the count of samples from the new position, is left to the next
        // test; here the target and the rate are enough.
        loop.onPositionJump = [&] (int64_t p, double rate, int) { jumps.emplace_back (p, rate); };
        loop.onEvent = [&] (const char* kind) { events.emplace_back (kind); };
        loop.setLoopRegion (c.loopStart, c.loopEnd, true);
        loop.setNextReadPosition (c.start);

        // The first wrap comes after 200, 512, 1000 and 924 samples, which gives 1, 1, 3 and 3
        // wraps in the four rows. None of them ends its 3000 samples exactly on loopEnd: there the
        // model would already have counted a wrap that the source makes at the start of the next
        // block. Keep that in mind when adding a row or changing the total.
        const int total = 3000;
        const auto positions = positionsOf (renderChannel0 (loop, total, c.blocks));

        // Reference: one sample after another, back to loopStart after loopEnd - 1.
        int64_t expected = c.start;
        int wraps = 0;
        for (int i = 0; i < total; ++i)
        {
            ASSERT_EQ (positions[(size_t) i], expected) << "sample " << i << " of loop " << c.loopStart << ".." << c.loopEnd;
            // loopEnd is exclusive: the sample at loopEnd itself is never expected, and loopStart
            // follows loopEnd - 1 directly.
            if (++expected == c.loopEnd)
            {
                expected = c.loopStart;
                ++wraps;
            }
        }
        EXPECT_EQ ((int) jumps.size(), wraps);
        for (const auto& jump : jumps)
            EXPECT_EQ (jump, std::make_pair (c.loopStart, 48000.0));
        EXPECT_EQ (loop.loopFired.load(), wraps > 0);
        EXPECT_EQ (loop.lastLoopStart.load(), wraps > 0 ? c.loopStart : 0);
    }
}

// A wrap inside a block is reported at the loop's end, while a wrap found at the block's start is
// reported at the position where playback stood. The sample count passed to the jump callback
// tells how much of the block comes after the jump.
TEST (LoopRegionSource, SplitAndLateWrapsReportWhereTheyHappened)
{
    RampSource ramp;
    LoopRegionSource loop (&ramp);
    loop.prepareToPlay (512, 44100.0);
    std::vector<std::string> events;
    int jumps = 0;
    std::vector<int> fromThere; // samples of each block that come from the new position
    loop.onEvent = [&] (const char* kind) { events.emplace_back (kind); };
    loop.onPositionJump = [&] (int64_t p, double rate, int samples)
    {
        ++jumps;
        EXPECT_EQ (p, 10000);
        EXPECT_EQ (rate, 44100.0);
        fromThere.push_back (samples);
    };
    loop.setLoopRegion (10000, 20000, true);
    // 200 samples before the loop's end, so a block of 512 holds 200 old samples and 312 from
    // loopStart, the last of them at 10000 + 311.
    loop.setNextReadPosition (19800);

    const auto positions = positionsOf (renderChannel0 (loop, 512, { 512 }));
    EXPECT_EQ (positions[0], 19800);
    EXPECT_EQ (positions[199], 19999);
    EXPECT_EQ (positions[200], 10000);
    EXPECT_EQ (positions[511], 10311);
    EXPECT_EQ (events, std::vector<std::string> { "LOOP-split" });
    EXPECT_EQ (loop.lastLoopAt.load(), 20000);
    EXPECT_EQ (jumps, 1);
    EXPECT_EQ (fromThere, std::vector<int> { 312 });
    // The exchange takes the report and clears it, so the flag does not stay raised from this
    // first wrap.
    EXPECT_TRUE (loop.loopFired.exchange (false));

    // A position already past the end (a seek beyond it) wraps at the block's start.
    loop.setNextReadPosition (25000);
    const auto late = positionsOf (renderChannel0 (loop, 512, { 512 }));
    EXPECT_EQ (late.front(), 10000);
    EXPECT_EQ (events.back(), "LOOP-late");
    // The position found, not the loop's end at 20000: nothing at 20000 was played on the way
    // here.
    EXPECT_EQ (loop.lastLoopAt.load(), 25000);
    EXPECT_EQ (fromThere, (std::vector<int> { 312, 512 }));

    // Deactivating clears a pending report and stops the wraps.
    loop.setLoopRegion (10000, 20000, false);
    EXPECT_FALSE (loop.loopFired.load());
    loop.setNextReadPosition (19900);
    // 100 samples before the old end, so the block runs across 20000 and on to 20411 without a
    // wrap.
    const auto straight = positionsOf (renderChannel0 (loop, 512, { 512 }));
    EXPECT_EQ (straight.back(), 19900 + 511);
}

// The loop's end and the jump's trigger lie in the same block, so the test shows which one the
// stage looks at first.
TEST (LoopRegionSource, JumpFiresOnceOnItsSampleAndTakesPrecedenceOverTheLoop)
{
    RampSource ramp;
    LoopRegionSource loop (&ramp);
    loop.prepareToPlay (256, 48000.0);
    std::vector<std::string> events;
    std::vector<int64_t> jumps;
    std::vector<int> fromThere;
    loop.onEvent = [&] (const char* kind) { events.emplace_back (kind); };
    loop.onPositionJump = [&] (int64_t p, double, int samples)
    {
        jumps.push_back (p);
        fromThere.push_back (samples);
    };

    loop.setLoopRegion (1000, 1500, true);
    loop.setJump (1400, 50000, true);
    // From 1300 the trigger at 1400 is 100 samples away and the loop's end at 1500 is 200 away,
    // both inside the first block of 256. The jump leaves 156 samples from 50000 on, so the second
    // block starts at 50156, far past the loop's end.
    loop.setNextReadPosition (1300);

    // The jump's block does not examine the loop; the next block finds itself past the loop's end
    // and wraps late.
    const auto positions = positionsOf (renderChannel0 (loop, 512, { 256 }));
    EXPECT_EQ (positions[99], 1399);
    for (size_t i = 100; i < 256; ++i)
        ASSERT_EQ (positions[i], 50000 + (int64_t) i - 100) << i;
    for (size_t i = 256; i < 512; ++i)
        ASSERT_EQ (positions[i], 1000 + (int64_t) i - 256) << i;
    EXPECT_EQ ((std::vector<std::string> { "JUMP-split", "LOOP-late" }), events);
    EXPECT_EQ ((std::vector<int64_t> { 50000, 1000 }), jumps);
    EXPECT_EQ ((std::vector<int> { 156, 256 }), fromThere);

    // One-shot: without the loop the stream runs on from the target.
    loop.setLoopRegion (0, 0, false);
    // Passes the trigger at 1400 a second time. Had the jump stayed armed, the stream would end
    // near 50000 instead of 1811, and a third event would have been recorded.
    loop.setNextReadPosition (1300);
    const auto again = positionsOf (renderChannel0 (loop, 512, { 256 }));
    EXPECT_EQ (again.back(), 1300 + 511);
    EXPECT_EQ (events.size(), 2u);
    // These still describe the first jump: neither the new loop region nor the second pass over
    // the trigger has touched the report.
    EXPECT_EQ (loop.lastJumpAt.load(), 1400);
    EXPECT_EQ (loop.lastJumpTarget.load(), 50000);
    EXPECT_TRUE (loop.jumpFired.load());

    // A trigger passed during a seek fires at the next block, late, once.
    loop.setJump (2000, 7000, true);
    loop.setNextReadPosition (2600);
    const auto late = positionsOf (renderChannel0 (loop, 512, { 256 }));
    EXPECT_EQ (late.front(), 7000);
    // 512 samples on from the target over two blocks: the second block did not fire the jump
    // again.
    EXPECT_EQ (late.back(), 7511);
    EXPECT_EQ (events.back(), "JUMP-late");
    // A late jump reports the position where it was noticed, 2600, and not its trigger at 2000,
    // just as a late wrap does.
    EXPECT_EQ (loop.lastJumpAt.load(), 2600);

    // Disarming clears the pending report.
    loop.setJump (0, 0, false);
    EXPECT_FALSE (loop.jumpFired.load());
}

// Three positions compete for one block: the current one, the loop's start and the requested one.
TEST (LoopRegionSource, PendingSeekComesFirstAndTakesTheWholeBlock)
{
    RampSource ramp;
    LoopRegionSource loop (&ramp);
    loop.prepareToPlay (128, 48000.0);
    std::vector<int64_t> jumps;
    int fromThere = 0;
    loop.onPositionJump = [&] (int64_t p, double, int samples)
    {
        jumps.push_back (p);
        fromThere = samples;
    };
    loop.setLoopRegion (0, 100, true); // would wrap in this block

    // From 40 the loop's end is 60 samples away, so without the seek this block would wrap. The
    // target 9000 also lies past the loop's end, and still the block plays on to 9127: the loop is
    // not examined in the block that takes the seek.
    loop.setNextReadPosition (40);
    loop.requestSeek (9000);
    const auto positions = positionsOf (renderChannel0 (loop, 128, { 128 }));
    EXPECT_EQ (positions.front(), 9000);
    EXPECT_EQ (positions.back(), 9127);
    EXPECT_EQ (jumps, std::vector<int64_t> { 9000 });
    EXPECT_EQ (fromThere, 128) << "the seek takes the whole block";
    EXPECT_TRUE (loop.seekDone.exchange (false));
    // The position that was given up, as it stood when the block began.
    EXPECT_EQ (loop.seekFrom.load(), 40);
    EXPECT_EQ (loop.seekTo.load(), 9000);
}

// The inputs are added after the mixer was prepared, so adding one has to prepare it too. The
// second add of the same source must neither prepare it again nor mix it twice.
TEST (PositionableMixerSource, AddsInputsAndMixesPullsLongerThanPrepared)
{
    ConstantSource a (0.25f, -0.5f), b (0.125f, 0.0625f);
    RampSource ramp;
    PositionableMixerSource mixer;
    mixer.prepareToPlay (64, 48000.0);
    mixer.addInputSource (&a);
    mixer.addInputSource (&b);
    mixer.addInputSource (&ramp);
    mixer.addInputSource (&a); // no duplicates
    EXPECT_EQ (mixer.numInputs(), 3);
    EXPECT_EQ (a.prepareCount, 1) << "a late input is prepared once";

    // 300 samples through a mixer prepared for 64: mixed in pieces, each sample exact.
    const auto out = renderBlocks (mixer, 2, 300, 1);
    for (int i = 0; i < 300; ++i)
    {
        // The constants add up to 0.25 + 0.125 = 0.375 on the left and -0.5 + 0.0625 = -0.4375 on
        // the right, where the ramp is negated.
        ASSERT_FLOAT_EQ (out.getSample (0, i), 0.375f + RampSource::valueAt (i)) << i;
        ASSERT_FLOAT_EQ (out.getSample (1, i), -0.4375f - RampSource::valueAt (i)) << i;
    }

    mixer.setNextReadPosition (1000);
    // A seek of the mixer is passed on to its inputs.
    EXPECT_EQ (ramp.position, 1000);
    EXPECT_EQ (mixer.getNextReadPosition(), 1000);
    mixer.removeInputSource (&b);
    EXPECT_EQ (mixer.numInputs(), 2);
    mixer.clearInputs();
    EXPECT_EQ (mixer.numInputs(), 0);
    const auto silent = renderBlocks (mixer, 2, 64, 1);
    EXPECT_EQ (silent.getMagnitude (0, 64), 0.0f);
}

// A mixer without inputs has nothing to take a position from, so it counts the samples itself
// while it plays silence.
TEST (PositionableMixerSource, VirtualLengthRunsTheClockWithoutInputs)
{
    PositionableMixerSource mixer;
    mixer.prepareToPlay (512, 48000.0);
    mixer.setVirtualLength (96000);
    mixer.setNextReadPosition (100);

    const auto out = renderBlocks (mixer, 2, 512, 3);
    EXPECT_EQ (out.getMagnitude (0, out.getNumSamples()), 0.0f);
    EXPECT_EQ (mixer.getNextReadPosition(), 100 + 3 * 512);
    EXPECT_EQ (mixer.getTotalLength(), 96000);

    // With inputs the position is theirs and the length the longest.
    RampSource ramp (200000);
    mixer.addInputSource (&ramp);
    // Set behind the mixer's back: its own count stood at 1636, so the 0 read next can only come
    // from the input.
    ramp.position = 0;
    EXPECT_EQ (mixer.getNextReadPosition(), 0);
    EXPECT_EQ (mixer.getTotalLength(), 200000);
}

// Four pulls of 100 samples against a capture of 256 cover the three states: appending, filled
// part-way through a block, and full when a block starts.
TEST (TapAudioSource, CapturesWhatPassesAccumulatesAndRestartsWhenFull)
{
    RampSource ramp;
    TapAudioSource tap (&ramp);
    tap.prepareToPlay (128, 48000.0); // capture holds 256

    tap.resetCapture();
    renderBlocks (tap, 2, 100, 1);
    renderBlocks (tap, 2, 100, 1);
    EXPECT_EQ (tap.getCaptured(), 200);
    for (int i = 0; i < 200; ++i)
    {
        ASSERT_EQ (tap.getCapture().getSample (0, i), RampSource::valueAt (i));
        ASSERT_EQ (tap.getCapture().getSample (1, i), -RampSource::valueAt (i));
    }
    // The ramp rises, so its last sample is the peak. The exchange also restarts the measurement.
    EXPECT_EQ (tap.peak.exchange (0.0f), RampSource::valueAt (199));

    renderBlocks (tap, 2, 100, 1); // only 56 fit
    EXPECT_EQ (tap.getCaptured(), 256);
    renderBlocks (tap, 2, 100, 1); // full: starts again, keeps the newest
    EXPECT_EQ (tap.getCaptured(), 100);
    // 300 samples had passed before this pull. Samples 256 to 299, the part of the third pull that
    // did not fit, are in no capture.
    EXPECT_EQ (tap.getCapture().getSample (0, 0), RampSource::valueAt (300));

    // A mono block leaves the capture's channel 1 silent.
    tap.resetCapture();
    juce::AudioBuffer<float> mono (1, 64);
    tap.getNextAudioBlock (juce::AudioSourceChannelInfo (&mono, 0, 64));
    EXPECT_EQ (tap.getCaptured(), 64);
    // The stereo pulls above had left non-zero samples at these places, so zeros here mean that
    // channel 1 was cleared and not just skipped.
    EXPECT_EQ (tap.getCapture().getMagnitude (1, 0, 64), 0.0f);
    EXPECT_GT (tap.getCapture().getMagnitude (0, 0, 64), 0.0f);
}

// The click is already summed into the mix when the split stage sees it, so the stage works out
// the music by taking the tapped click away again.
TEST (SplitRouterSource, SeparatesTheMonitorGroupsFromTheMusic)
{
    // Music (0.5, 0.3) plus a click group (0.2, 0.2), all summed upstream of the split stage.
    ConstantSource music (0.5f, 0.3f), click (0.2f, 0.2f);
    TapAudioSource clickTap (&click);
    PositionableMixerSource mix;
    mix.addInputSource (&music);
    mix.addInputSource (&clickTap);
    SplitRouterSource split (&mix);
    split.monitorTaps = { &clickTap };
    split.prepareToPlay (256, 48000.0);

    auto renderOne = [&] (int n)
    {
        // The tap appends from pull to pull. Emptied first, it holds the click of this block from
        // its first sample on.
        clickTap.resetCapture();
        juce::AudioBuffer<float> buffer (4, n);
        buffer.clear();
        split.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, n));
        return buffer;
    };

    auto off = renderOne (256);
    EXPECT_FLOAT_EQ (off.getSample (0, 10), 0.7f);
    EXPECT_FLOAT_EQ (off.getSample (1, 10), 0.5f);

    split.splitActive = true;
    auto on = renderOne (256);
    for (int i : { 0, 100, 255 })
    {
        // The mix averages to (0.7 + 0.5) / 2 = 0.6, and without the click's 0.2 the music is 0.4,
        // the mean of 0.5 and 0.3. A tolerance is needed because these decimals have no exact
        // float value.
        EXPECT_NEAR (on.getSample (0, i), (0.7f + 0.5f) * 0.5f - 0.2f, 1e-6f); // mono music without the click
        EXPECT_NEAR (on.getSample (1, i), 0.2f, 1e-6f);                          // the click alone
        EXPECT_NEAR (on.getSample (2, i), 0.7f, 1e-6f);                          // channels from 2 on untouched
    }

    // A block longer than the monitor buffer (2 x 256 + 16) is split only over the buffer's length,
    // and the overrun is logged once.
    AudioCapturingLogger capture;
    // Both blocks exceed the 528 samples of the monitor buffer, so a stage that logged each
    // overrun would leave two lines.
    renderOne (600);
    renderOne (600);
    // Lines logged while rendering wait in the audio thread log until it is drained, so this has
    // to come before they are read.
    AudioThreadLog::shared().drain();
    const auto lines = capture.lines();
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0], "[F6-OVERRUN] SplitRouterSource.monitorBuffer < block (528 < 600)");
}

// A read that touches a chunk not yet loaded is silent as a whole and counts as one miss, yet the
// position moves on, so playback stays in time.
TEST (Int16MemoryAudioSource, PlaysSixteenBitSamplesAndSilencesChunksNotLoaded)
{
    const int64_t length = 3 * ChunkLoadMap::defaultChunkSize;
    std::vector<Int16ChannelData> channels (1);
    channels[0].allocate (length);
    for (int64_t i = 0; i < length; ++i)
        channels[0].samples[(size_t) i] = (int16_t) ((i % 2000) - 1000);

    ChunkLoadMap map;
    map.reset (length);
    EXPECT_EQ (map.numChunks, 3);
    map.markLoaded (0);
    std::atomic<int64_t> misses { 0 };
    Int16MemoryAudioSource source (&channels, &map, &misses);
    EXPECT_EQ (source.getTotalLength(), length);

    // Dividing a 16-bit value by 32768 is exact in a float, so the samples can be compared without
    // a tolerance.
    auto expectAudio = [&] (const juce::AudioBuffer<float>& out, int64_t from, int n)
    {
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) // mono track: both output channels carry it
                ASSERT_EQ (out.getSample (c, i), (float) ((from + i) % 2000 - 1000) / 32768.0f) << from + i;
    };

    // A 200-sample read crossing into chunk 1 (not loaded): 200 samples of silence, one miss.
    const int64_t from = ChunkLoadMap::defaultChunkSize - 100;
    // The first 100 samples lie in chunk 0, which is loaded, and the other 100 in chunk 1. The
    // silence over all 200 shows that the loaded half is not played alone.
    source.setNextReadPosition (from);
    auto out = renderBlocks (source, 2, 200, 1);
    EXPECT_EQ (out.getMagnitude (0, 200), 0.0f);
    EXPECT_EQ (misses.load(), 1);
    EXPECT_EQ (source.getNextReadPosition(), from + 200);

    map.markLoaded (1);
    source.setNextReadPosition (from);
    out = renderBlocks (source, 2, 200, 1);
    expectAudio (out, from, 200);
    // The same read now plays without adding to the count.
    EXPECT_EQ (misses.load(), 1);

    // Seeks are clamped; the end is silence unless looping.
    source.setNextReadPosition (-5);
    EXPECT_EQ (source.getNextReadPosition(), 0);
    source.setNextReadPosition (length + 10);
    EXPECT_EQ (source.getNextReadPosition(), length);

    // With the last chunk loaded, silence after the end can't be the silence of a missing chunk.
    map.markLoaded (2);
    source.setNextReadPosition (length - 10);
    juce::AudioBuffer<float> tail (2, 32);
    tail.clear();
    // A value left in the part past the end: the source has to overwrite it with silence, not
    // leave the buffer as it was.
    tail.setSample (0, 31, 9.0f);
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&tail, 0, 32));
    EXPECT_EQ (tail.getMagnitude (0, 10, 22), 0.0f);
    source.setLooping (true);
    source.setNextReadPosition (length - 10);
    out = renderBlocks (source, 2, 32, 1);
    // Ten samples are left before the end, so output sample 10 is source sample 0 again and the
    // block stops at position 32 - 10 = 22.
    EXPECT_EQ (out.getSample (0, 10), (float) (0 % 2000 - 1000) / 32768.0f);
    EXPECT_EQ (source.getNextReadPosition(), 22);
}

TEST (Int16MemoryAudioSource, ChunkMapAndChannelDataEdges)
{
    ChunkLoadMap map;
    // The chunk count rounds up: 131072 samples fill one chunk and a single sample more opens a
    // second. A negative length counts as empty.
    const struct { int64_t samples, chunks; } cases[] = { { 0, 0 }, { -4, 0 }, { 1, 1 }, { 131072, 1 }, { 131073, 2 }, { 131072 * 65, 65 } };
    for (const auto& c : cases)
    {
        map.reset (c.samples);
        EXPECT_EQ (map.numChunks, c.chunks) << c.samples;
        EXPECT_EQ (map.totalSamples, std::max<int64_t> (0, c.samples));
        EXPECT_EQ (map.chunkSize, 131072);
        for (int64_t i = 0; i < c.chunks; ++i)
            ASSERT_FALSE (map.isLoaded (i));
        // Chunk 64 marked with chunk 0 still unmarked shows that the index does not fold back to
        // the start after 64 chunks.
        if (c.chunks > 64)
        {
            map.markLoaded (64);
            EXPECT_TRUE (map.isLoaded (64));
            EXPECT_FALSE (map.isLoaded (0));
        }
    }

    Int16ChannelData data;
    data.allocate (0);
    EXPECT_EQ (data.samples, nullptr);
    EXPECT_EQ (data.numSamples, 0);

    std::vector<Int16ChannelData> none;
    Int16MemoryAudioSource empty (&none);
    juce::AudioBuffer<float> out (2, 16);
    out.clear();
    // A leftover in the caller's buffer: a source without channels still has to write its silence.
    out.setSample (1, 3, 1.0f);
    empty.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 16));
    EXPECT_EQ (out.getMagnitude (0, 16), 0.0f);
    EXPECT_EQ (empty.getTotalLength(), 0);
}

TEST (FloatMemoryAudioSource, FillsEveryChannelFromTheLastSourceChannelAndEndsInSilence)
{
    constexpr int length = 1000;
    // Every sample of the source is distinct (channel c, index i), so a wrong channel, a wrong
    // offset or a wrap to the start shows.
    const auto valueAt = [] (int channel, int64_t index) { return (float) (channel * 4096 + index + 1) / 65536.0f; };
    const auto makeSource = [&] (int channels, int samples)
    {
        juce::AudioBuffer<float> audio (channels, samples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                audio.setSample (c, i, valueAt (c, i));
        return audio;
    };

    const struct
    {
        const char* name;
        int sourceChannels, sourceLength, outputChannels;
        int64_t seekTo, expectedStart;
        int blockSize;
        bool askToLoop;
    } rows[] = {
        { "mono on a stereo bus", 1, length, 2, 100, 100, 64, false },
        { "mono on four outputs", 1, length, 4, 0, 0, 64, false },
        { "stereo on three outputs: the third repeats the right", 2, length, 3, 500, 500, 64, false },
        { "a read across the end", 1, length, 2, length - 10, length - 10, 64, false },
        { "a read across the end with looping asked for", 2, length, 2, length - 10, length - 10, 64, true },
        { "a position past the end", 2, length, 2, length + 50, length, 64, false },
        { "a position before the start", 1, length, 2, -20, 0, 16, false },
        { "no samples", 1, 0, 2, 0, 0, 32, false },
        { "no channels", 0, length, 2, 0, 0, 32, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto audio = makeSource (row.sourceChannels, row.sourceLength);
        FloatMemoryAudioSource source (audio);
        // This source does not loop even when asked to, so the row that asks for it expects
        // silence after the end like the others.
        source.setLooping (row.askToLoop);
        EXPECT_FALSE (source.isLooping());
        EXPECT_EQ (source.getTotalLength(), row.sourceLength);
        source.setNextReadPosition (row.seekTo);
        EXPECT_EQ (source.getNextReadPosition(), row.expectedStart);

        // Two blocks at a non-zero start sample in a buffer full of a marker value: every sample of
        // the region is written (source or silence), nothing outside it is.
        constexpr float marker = 7.0f;
        constexpr int offset = 5;
        // Starts from the clamped position: a seek to 1050 in 1000 samples begins at 1000, and one
        // to -20 begins at 0.
        int64_t expectedPosition = row.expectedStart;
        for (int block = 0; block < 2; ++block)
        {
            juce::AudioBuffer<float> out (row.outputChannels, row.blockSize + 2 * offset);
            for (int c = 0; c < out.getNumChannels(); ++c)
                juce::FloatVectorOperations::fill (out.getWritePointer (c), marker, out.getNumSamples());
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, offset, row.blockSize));

            for (int c = 0; c < row.outputChannels; ++c)
            {
                for (int i = 0; i < offset; ++i)
                {
                    ASSERT_EQ (out.getSample (c, i), marker) << "channel " << c;
                    ASSERT_EQ (out.getSample (c, offset + row.blockSize + i), marker) << "channel " << c;
                }
                for (int i = 0; i < row.blockSize; ++i)
                {
                    // Past the source's length the expected value is silence. Before it, output
                    // channels beyond the source's last one repeat that one, so output 2 of a
                    // stereo source carries channel 1.
                    const auto index = expectedPosition + i;
                    const float expected = (row.sourceChannels > 0 && index < row.sourceLength)
                                               ? valueAt (std::min (c, row.sourceChannels - 1), index)
                                               : 0.0f;
                    ASSERT_EQ (out.getSample (c, offset + i), expected) << "block " << block << ", channel " << c << ", sample " << i;
                }
            }
            // The position stops at the end. From 990 a block of 64 plays 10 samples and 54 of
            // silence and leaves it at 1000, not 1054, so the second block is silent throughout.
            // The row without channels still has a length, so its position advances by 32 a block.
            expectedPosition = std::min<int64_t> (expectedPosition + row.blockSize, row.sourceLength);
            EXPECT_EQ (source.getNextReadPosition(), expectedPosition);
        }
    }
}
