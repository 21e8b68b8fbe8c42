/*
 * Renders a metronome source offline into one buffer, picks out the click onsets and compares
 * their sample positions and first-sample levels with computed ones. The fixture writes the click
 * files, prepares the source and binds the transport flags; a test then chooses the timing
 * (constant tempo, beat map or fixed clock), renders, and passes the result to the onset finder.
 * Position tells when a click was placed, level tells its kind. Log text is a second witness and
 * has to be drained from the shared audio-thread log before it is counted. Two tests render on a
 * thread of their own to count allocations and frees.
 */
#include "tests/support/AllocationCounter.h"
#include "SpokenAndClickFixtures.h"

#include "audio/graph/AudioThreadLog.h"
#include "audio/graph/MetronomeAudioSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
// File amplitude times level gives the first sample of a click: 0.9 x 1.0 = 0.9, 0.5 x 0.8 = 0.4,
// 0.5 x 0.6 = 0.3 and 0.5 x 0.4 = 0.2. Changing a value must keep these products distinct, or two
// kinds can no longer be told apart.
constexpr float highAmplitude = 0.9f, lowAmplitude = 0.5f;
// Far shorter than the closest clicks rendered here (0.05 s is 2205 samples at 44100 Hz), so one
// click has ended before the next begins.
constexpr int clickLength = 40;
// Levels chosen so that the first sample of a click tells its kind.
constexpr float levelAcc = 1.0f, levelQ = 0.8f, level8 = 0.6f, level16 = 0.4f;

enum Kind { ACC, Q, E8, S16, unknown };

// Matches the level within 0.002. The products in the table lie at least 0.1 apart, so at most one
// entry can match and their order does not matter; a click at some other level yields unknown and
// fails the comparison.
Kind kindOf (float firstSample)
{
    const struct { float value; Kind kind; } table[] = {
        { highAmplitude * levelAcc, ACC }, { lowAmplitude * levelQ, Q }, { lowAmplitude * level8, E8 }, { lowAmplitude * level16, S16 }
    };
    for (const auto& entry : table)
        if (std::abs (firstSample - entry.value) < 0.002f)
            return entry.kind;
    return unknown;
}

// A metronome with a click bank loaded from generated files at the device rate, prepared, playing.
struct Metronome
{
    AssetFolders assets;
    MetronomeAudioSource source;
    std::atomic<bool> playing { true }, counting { false };
    juce::StringArray lines;

    // The files are written before they are loaded, and the source is prepared at the same rate
    // they are written at. With subdivisions off the eighth and sixteenth levels are zero, so a
    // test sees onsets on the beats alone.
    explicit Metronome (double rate, bool subdivisions = true)
    {
        AssetFolders::writeTone (assets.clicks, "clic_high.wav", rate, clickLength, highAmplitude);
        AssetFolders::writeTone (assets.clicks, "clic_low.wav", rate, clickLength, lowAmplitude);
        source.transportPlayingFlag = &playing;
        source.countInRunningFlag = &counting;
        source.logCallback = [this] (const juce::String& line) { lines.add (line); };
        source.prepareToPlay (512, rate);
        source.loadClickSamples (assets.clicks, plainDecoder());
        source.accentLevel = levelAcc;
        source.quarterLevel = levelQ;
        source.eighthLevel = subdivisions ? level8 : 0.0f;
        source.sixteenthLevel = subdivisions ? level16 : 0.0f;
    }

    // Renders `total` samples in blocks of `block` into one capture, each block at its own start
    // sample of the capture.
    juce::AudioBuffer<float> render (int total, int block, int channels = 2)
    {
        juce::AudioBuffer<float> out (channels, total);
        out.clear();
        // The last block is cut to what is left: 132236 samples in blocks of 441 end with one of
        // 377. Position and phase carry over between calls, since the source is not reset here.
        for (int start = 0; start < total; start += block)
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, start, juce::jmin (block, total - start)));
        return out;
    }

    // Draining first delivers the lines still queued by the audio path to the callback that fills
    // the list; without it the count could miss them. The match is by prefix, so text after it is
    // ignored.
    int countLines (const juce::String& prefix)
    {
        AudioThreadLog::shared().drain();
        int count = 0;
        for (const auto& line : lines)
            count += line.startsWith (prefix) ? 1 : 0;
        return count;
    }
};

struct GridCase
{
    double rate;
    int block;
};

std::string gridName (const ::testing::TestParamInfo<GridCase>& info)
{
    // Test names may hold only letters, digits and underscores, so the rate is printed as an
    // integer: 44100_441.
    return std::to_string ((int) info.param.rate) + "_" + std::to_string (info.param.block);
}

const GridCase gridCases[] = { { 44100.0, 441 }, { 44100.0, 512 }, { 48000.0, 441 }, { 48000.0, 512 } };

// The grids place a click at time t in the block whose times [s0, s1) hold it, at
// trunc((t - s0) / (s1 - s0) x n). Blocks start at firstBlock + j x block (positions in samples);
// the result is the click's position.
int64_t expectedBeatSample (double t, double rate, double ratio, int block, int64_t firstBlock = 0)
{
    // The loop has no other exit than finding the block, so t must not lie before the first
    // block's start.
    for (int64_t start = firstBlock;; start += block)
    {
        // The ratio converts device time to song time. Example at 44100 Hz, ratio 1, blocks of
        // 512: t = 19.985 s lies at 881338.5, in the block from 881152; the offset 186.5 is
        // truncated to 186, which gives 881338.
        const double s0 = (double) start / rate * ratio, s1 = (double) (start + block) / rate * ratio;
        if (t >= s0 && t < s1)
            return start + (int64_t) std::trunc ((t - s0) / (s1 - s0) * block);
    }
}
} // namespace

class MetronomeGrid : public ::testing::TestWithParam<GridCase>
{
};

TEST_P (MetronomeGrid, ConstantTempoSoundsEveryTickOfItsKindWithinOneSampleOfItsTime)
{
    const auto [rate, block] = GetParam();
    Metronome m (rate);
    m.source.setBpm (120.0); // no beat map: constant grid, 4/4, tick = 0.125 s

    // Stopping 64 samples short of 3 s keeps tick 24, due exactly at 3.0 s, out of the capture
    // even if it came a sample early; tick 23 at 2.875 s is well inside.
    const auto out = m.render ((int) (3.0 * rate) - 64, block);
    const auto onsets = findOnsets (out);
    ASSERT_EQ (onsets.size(), 24u); // ticks 0 .. 23

    for (size_t k = 0; k < onsets.size(); ++k)
    {
        // At 44100 Hz a tick is 5512.5 samples, so odd ticks fall between two samples; hence the
        // tolerance of one.
        const auto expected = k * 0.125 * rate;
        EXPECT_NEAR (onsets[k].sample, expected, 1.0) << "tick " << k;
        // Sixteen ticks make a 4/4 bar of 2 s. Tick 16 is a downbeat, 4 a quarter, 6 an eighth and
        // 7 a sixteenth.
        const Kind kind = k % 16 == 0 ? ACC : (k % 4 == 0 ? Q : (k % 4 == 2 ? E8 : S16));
        EXPECT_EQ (kindOf (onsets[k].value), kind) << "tick " << k;
    }
    // The same clicks on channel 1.
    const auto right = findOnsets (out, 1);
    ASSERT_EQ (right.size(), onsets.size());
    EXPECT_EQ (right[5].sample, onsets[5].sample);
}

TEST_P (MetronomeGrid, BeatMapWithTempoRampPlacesEachBeatByTheBlockFormulaAndDemotesSuppressedDownbeats)
{
    const auto [rate, block] = GetParam();
    Metronome m (rate, false);

    // 3/4, beats accelerating from 0.6 s to 0.35 s apart, played at 90 of a recorded 120 bpm.
    std::vector<double> times;
    std::vector<int32_t> numbers;
    double t = 0.2, gap = 0.6;
    for (int i = 0; i < 14; ++i)
    {
        times.push_back (t);
        numbers.push_back (i % 3 + 1);
        t += gap;
        // The gap shrinks by 25 ms a beat and stops at 0.35 s, so a steady grid could not
        // reproduce these positions.
        gap = std::max (0.35, gap - 0.025);
    }
    m.source.setTimeSignature (3, 4);
    m.source.setOriginalBpm (120.0);
    m.source.setBpm (90.0);
    m.source.setBeatmap (times, numbers);
    // Beat 6 is numbered 1, and the range starts exactly on it. Beat 7 follows 0.45 s later and is
    // inside the range too, but it is no downbeat, so beat 6 alone changes: it still sounds, at
    // quarter level.
    m.source.setAccentSuppressRanges ({ { times[6], times[6] + 0.5 } });
    m.source.setNextReadPosition (0);

    // 90 / 120: beats 0.6 s apart in the song sound 0.8 s apart. The render length divides by the
    // same ratio to reach the last beat.
    const double ratio = 0.75;
    const auto out = m.render ((int) ((times.back() / ratio + 0.3) * rate), block);
    const auto onsets = findOnsets (out);
    ASSERT_EQ (onsets.size(), times.size());
    for (size_t i = 0; i < times.size(); ++i)
    {
        EXPECT_EQ (onsets[i].sample, expectedBeatSample (times[i], rate, ratio, block)) << "beat " << i;
        const bool accented = numbers[i] == 1 && i != 6;
        EXPECT_EQ (kindOf (onsets[i].value), accented ? ACC : Q) << "beat " << i;
    }
}

TEST_P (MetronomeGrid, FixedClockPlaysOneBarUpToItsLimitAndFollowsElapsedCountsTheObserverRewrites)
{
    const auto [rate, block] = GetParam();
    Metronome m (rate, false);
    const int64_t bar = (int64_t) (2.0 * rate); // 4/4 at 120 bpm
    m.source.setFixedClock (true, 120.0, 4, 4, bar, false);

    // After 3 s the observer starts a new iteration 1000 samples from now (a negative elapsed count).
    int64_t rendered = 0, rewriteAt = -1;
    // The observer gets the block's length, and its rewrite takes effect from the next block on.
    // At 48000 Hz with blocks of 512 it acts after 282 blocks, at 144384, so the second bar starts
    // at 145384. The check on rewriteAt makes it act once.
    m.source.blockObserver = [&] (int n)
    {
        rendered += n;
        if (rewriteAt < 0 && rendered >= (int64_t) (3.0 * rate))
        {
            rewriteAt = rendered;
            m.source.fixedElapsedSamples.store (-1000);
            m.source.fixedLimitSamples = bar;
        }
    };

    // The second bar ends a little after 5 s, so the rest of the 6.5 s also shows that the limit
    // stops the clock again.
    const auto out = m.render ((int) (6.5 * rate), block);
    const auto onsets = findOnsets (out);
    ASSERT_GT (rewriteAt, 0);
    ASSERT_EQ (onsets.size(), 8u); // 4 beats in each iteration (no subdivision levels)
    for (size_t k = 0; k < 4; ++k)
    {
        const auto tickTime = (double) k * 0.5;
        // The fixed clock's grid points fall on their exact samples, whatever the block sizes.
        const auto gridSample = (int64_t) (tickTime * rate);
        EXPECT_EQ (onsets[k].sample, gridSample) << "first bar, beat " << k;
        EXPECT_EQ (onsets[k + 4].sample, rewriteAt + 1000 + gridSample) << "second bar, beat " << k;
        EXPECT_EQ (kindOf (onsets[k].value), k == 0 ? ACC : Q);
        EXPECT_EQ (kindOf (onsets[k + 4].value), k == 0 ? ACC : Q);
    }
}

INSTANTIATE_TEST_SUITE_P (RatesAndBlocks, MetronomeGrid, ::testing::ValuesIn (gridCases), gridName);

TEST (Metronome, LoopEndTruncatesClicksWithin10MsBeforeItWithOneBoundaryLine)
{
    for (const auto& [rate, block] : gridCases)
    {
        SCOPED_TRACE (std::to_string ((int) rate) + "/" + std::to_string (block));
        Metronome m (rate, false);
        // Against the loop end at 20.0 s, 19.985 is 15 ms early and sounds; 19.995 is 5 ms early
        // and is dropped, as is the beat on the boundary. The beat at 20.5 is not reached.
        m.source.setBeatmap ({ 19.5, 19.985, 19.995, 20.000, 20.5 }, { 1, 2, 3, 4, 1 });
        m.source.loopEndBoundary = 20.0;
        m.source.seekToTime (19.4);
        const int64_t start = m.source.getNextReadPosition();

        // Render until the block that holds 20.0 s, then wrap back to 19.4 s like the song chain does.
        juce::AudioBuffer<float> out (2, (int) (1.0 * rate));
        out.clear();
        int written = 0;
        while ((double) (start + written) / rate <= 20.0)
        {
            m.source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, written, block));
            written += block;
        }
        m.source.pendingSeekSeconds = 19.4;
        m.source.pendingSeekIsJump = true;
        // One block from 19.4 s ends before the beat at 19.5 s, so the wrap adds no onset.
        m.source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, written, block));

        const auto onsets = findOnsets (out);
        ASSERT_EQ (onsets.size(), 2u);
        // The expected position counts from the song's start, the capture from the seek position,
        // so that is subtracted.
        EXPECT_EQ (onsets[0].sample, expectedBeatSample (19.5, rate, 1.0, block, start) - start);
        EXPECT_EQ (onsets[1].sample, expectedBeatSample (19.985, rate, 1.0, block, start) - start);
        EXPECT_EQ (m.countLines ("[METRO-BOUNDARY] truncate block @ 20.0000s"), 1);
    }
}

TEST (Metronome, JumpLandingOnADownbeatRightAfterOneSilencesItOnlyWithin80Ms)
{
    const struct { double afterDownbeat; bool isJump; bool silent; } cases[] = {
        { 0.05, true, true }, { 0.10, true, false }, { 0.05, false, false }
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.afterDownbeat) + (c.isJump ? " jump" : " plain reposition"));
        const double rate = 48000.0;
        const int block = 512;
        Metronome m (rate, false);
        std::vector<double> times;
        std::vector<int32_t> numbers;
        for (int i = 0; i < 16; ++i)
        {
            times.push_back (i * 0.5);
            numbers.push_back (i % 4 + 1);
        }
        m.source.setBeatmap (times, numbers);
        m.source.seekToTime (1.9);

        juce::AudioBuffer<float> before (2, (int) rate);
        before.clear();
        int written = 0;
        // Whole blocks overshoot the wanted distance: 0.05 s becomes about 60 ms and 0.10 s about
        // 103 ms. Both stay on their side of the 80 ms limit; a larger block could push the first
        // one across.
        while ((double) m.source.getNextReadPosition() / rate < 2.0 + c.afterDownbeat)
        {
            m.source.getNextAudioBlock (juce::AudioSourceChannelInfo (&before, written, block));
            written += block;
        }
        ASSERT_EQ (findOnsets (before).size(), 1u); // the downbeat at 2.0 s sounded

        // 6.0 s is beat 12, numbered 1, so the jump lands exactly on a downbeat. The four blocks
        // rendered next last 43 ms and cannot reach the beat at 6.5 s.
        m.source.pendingSeekSeconds = 6.0;
        m.source.pendingSeekIsJump = c.isJump;
        const auto after = m.render (block * 4, block);
        const auto onsets = findOnsets (after);
        if (c.silent)
        {
            EXPECT_TRUE (onsets.empty());
            EXPECT_EQ (m.countLines ("[CLICK-FIRE-ALL] suppressed (downbeat-to-downbeat boundary jump) beat=#12 bt=6.0000"), 1);
        }
        else
        {
            ASSERT_EQ (onsets.size(), 1u);
            EXPECT_EQ (onsets[0].sample, 0);
            EXPECT_EQ (kindOf (onsets[0].value), ACC);
        }
    }
}

TEST (Metronome, StartOffsetSilencesTheBlockBeforeItAndStartsTheTimelineThere)
{
    const double rate = 48000.0;
    Metronome m (rate, false);
    m.source.setBpm (120.0);
    m.playing = false;
    auto silent = m.render (2048, 512);
    EXPECT_TRUE (findOnsets (silent).empty());
    EXPECT_EQ (m.source.getNextReadPosition(), 0);

    m.playing = true;
    m.source.setStartOffset (300);
    // 100800 samples hold the clicks at 300, 24300, 48300, 72300 and 96300; the next would be at
    // 120300. The read position ends 300 short of the capture because the silent lead-in does not
    // advance it.
    const auto out = m.render ((int) (2.1 * rate), 512);
    const auto onsets = findOnsets (out);
    ASSERT_EQ (onsets.size(), 5u);
    for (size_t k = 0; k < onsets.size(); ++k)
        EXPECT_NEAR (onsets[k].sample, 300 + (int) k * 24000, 1); // the constant grid's accumulated phase
    EXPECT_EQ (m.source.getNextReadPosition(), out.getNumSamples() - 300);
}

TEST (Metronome, LatencyFlagWithoutOffsetChangesNothingAndAnOffsetDelaysEveryGrid)
{
    const double rate = 48000.0;
    for (const bool beatmap : { false, true })
    {
        SCOPED_TRACE (beatmap ? "beat map" : "constant tempo");
        auto run = [&] (bool flag, int offset)
        {
            Metronome m (rate, false);
            if (beatmap)
                m.source.setBeatmap ({ 0.25, 0.75, 1.25 }, { 1, 2, 3 });
            m.source.latencyCompensation = flag;
            m.source.latencyOffsetSamples = offset;
            // The offset is converted by the ratio of the rates: 480 / 24000 is 20 ms, or 960
            // samples at 48000 Hz. The last click still fits into 1.4 s after the delay, so the
            // counts stay equal.
            m.source.latencyOffsetRate = 24000.0; // session-rate samples: 480 of them are 960 device samples
            std::vector<int> samples;
            for (const auto& onset : findOnsets (m.render ((int) (1.4 * rate), 512)))
                samples.push_back (onset.sample);
            return samples;
        };
        const auto plain = run (false, 0);
        ASSERT_EQ (plain.size(), 3u);
        EXPECT_EQ (run (true, 0), plain);
        const auto delayed = run (true, 480);
        ASSERT_EQ (delayed.size(), plain.size());
        for (size_t i = 0; i < plain.size(); ++i)
            EXPECT_NEAR (delayed[i], plain[i] + 960, 1);
    }
}

TEST (Metronome, GatedBlocksAreSilentAndFrozenAndClicksReachOnlyTheFirstTwoChannels)
{
    const double rate = 48000.0;
    Metronome m (rate);
    m.playing = false;
    EXPECT_TRUE (findOnsets (m.render (480, 480)).empty());
    EXPECT_EQ (m.source.getNextReadPosition(), 0);
    m.playing = true;
    m.counting = true;
    EXPECT_TRUE (findOnsets (m.render (480, 480)).empty());
    // A running count-in holds the position as a stopped transport does, so the click at time zero
    // is still due when the gate opens.
    EXPECT_EQ (m.source.getNextReadPosition(), 0);
    m.counting = false;

    const auto four = m.render (480, 480, 4);
    EXPECT_EQ (findOnsets (four, 0).size(), 1u);
    EXPECT_EQ (findOnsets (four, 1).size(), 1u);
    EXPECT_EQ (four.getMagnitude (2, 0, 480), 0.0f);
    EXPECT_EQ (four.getMagnitude (3, 0, 480), 0.0f);

    // Rewinds to the same first click, so the one-channel render has something to find.
    m.source.setNextReadPosition (0);
    const auto mono = m.render (480, 480, 1);
    EXPECT_EQ (findOnsets (mono, 0).size(), 1u);
}

TEST (Metronome, HandOffSwapAppliesSongBTimingOnTheAudioThreadWithoutAllocatingOrFreeing)
{
    const double rate = 48000.0;
    Metronome m (rate, false);
    m.source.setBeatmap ({ 0.1, 0.6, 1.1 }, { 1, 2, 3 });
    m.source.setNextReadPosition (0);
    // Whatever the first blocks set up is done before allocations are counted.
    m.render (4096, 512); // warm up

    SongTimingUpdate songB;
    songB.originalBpm = 100.0;
    songB.bpm = 100.0;
    songB.numerator = 3;
    songB.denominator = 4;
    for (int i = 0; i < 12; ++i)
    {
        songB.beatmap.beatTimes.push_back (0.3 + i * 0.6);
        songB.beatmap.beatNumbers.push_back (i % 3 + 1);
    }
    songB.timeSignatureMap = { { 0.0, 3, 4 }, { 60.0, 4, 4 } };
    m.source.stageSongTiming (std::move (songB));

    juce::AudioBuffer<float> out (2, 512 * 200);
    out.clear();
    // Starts at -1 so that a count never written cannot pass for zero. The join comes before the
    // read, which makes the thread's result visible here.
    long long counted = -1;
    std::thread audio ([&]
    {
        AllocationCounter counter;
        // The staged timing is swapped in before the seek, so the blocks that follow run from zero
        // on song B's beats. The 200 blocks last 2.13 s, just enough for its fourth beat at 2.1 s.
        m.source.applyStagedSongTiming();
        m.source.seekToTime (0.0);
        for (int b = 0; b < 200; ++b)
            m.source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, b * 512, 512));
        counted = counter.allocations() + counter.frees();
    });
    audio.join();
    EXPECT_EQ (counted, 0);
    // The replaced data is collected on this thread after the counted section, so freeing it does
    // not add to the count.
    EXPECT_TRUE (m.source.collectSongTiming()); // song A's vectors are freed here

    const auto onsets = findOnsets (out);
    ASSERT_GE (onsets.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ (onsets[i].sample, expectedBeatSample (0.3 + (double) i * 0.6, rate, 1.0, 512));
        EXPECT_EQ (kindOf (onsets[i].value), i % 3 == 0 ? ACC : Q);
    }
    EXPECT_EQ (m.countLines ("[CLICK-CPP] setBeatmap: 12 entries | useBeatmap=YES | ts=3/4"), 1);
}

TEST (Metronome, HandOffSwapCanKeepTheTimeSignatureMapInForce)
{
    // A map of 2/4 throughout: beat 3 of a bar numbered in fours is a downbeat under it, not under
    // the fixed 4/4. A swap that keeps the map leaves it in force; one that replaces it drops it.
    const double rate = 48000.0;
    for (const bool keep : { true, false })
    {
        Metronome m (rate, false);
        m.source.setTimeSignatureMap ({ { 0.0, 2, 4 }, { 100.0, 2, 4 } });
        SongTimingUpdate songB;
        songB.originalBpm = 120.0;
        songB.beatmap.beatTimes = { 0.1, 0.6, 1.1, 1.6 };
        songB.beatmap.beatNumbers = { 1, 2, 3, 4 };
        songB.replaceTimeSignatureMap = ! keep;
        m.source.stageSongTiming (std::move (songB));
        ASSERT_TRUE (m.source.applyStagedSongTiming());
        m.source.setNextReadPosition (0);

        const auto onsets = findOnsets (m.render (512 * 200, 512));
        ASSERT_EQ (onsets.size(), 4u) << "keep=" << keep;
        EXPECT_EQ (kindOf (onsets[0].value), ACC);
        EXPECT_EQ (kindOf (onsets[2].value), keep ? ACC : Q) << "keep=" << keep;
        // The beat numbered 4 is the second of a 2/4 bar and the last of a 4/4 bar, so it is a
        // plain quarter either way.
        EXPECT_EQ (kindOf (onsets[3].value), Q);
    }
}

TEST (Metronome, SteadyRenderingAllocatesAndFreesNothing)
{
    const double rate = 44100.0;
    Metronome m (rate);
    m.source.setBeatmap ({ 0.0, 0.05, 0.1, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0 }, { 1, 2, 3, 4, 1, 2, 3, 4, 1 });
    m.source.loopEndBoundary = 2.0;
    m.source.setNextReadPosition (0);
    juce::AudioBuffer<float> out (2, 441);
    long long counted = -1;
    std::thread audio ([&]
    {
        AllocationCounter counter;
        for (int b = 0; b < 400; ++b)
        {
            // By block 250, 2.5 s have been rendered and the loop end at 2.0 s has been met. The
            // jump to 0.5 s leaves 1.5 s of blocks, so the count covers the seek and the approach
            // to the boundary again.
            if (b == 250)
            {
                m.source.pendingSeekSeconds = 0.5;
                m.source.pendingSeekIsJump = true;
            }
            m.source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 441));
        }
        // Switches grids inside the counted section, so the change to the fixed clock must not
        // allocate either.
        m.source.setFixedClock (true, 140.0, 7, 8, 0, true);
        for (int b = 0; b < 200; ++b)
            m.source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 441));
        counted = counter.allocations() + counter.frees();
    });
    audio.join();
    EXPECT_EQ (counted, 0);
    EXPECT_GE (m.countLines ("[METRO-BOUNDARY]"), 1); // lines of the audio thread came through the ring
}
