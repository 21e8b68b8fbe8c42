// Rebuilds and bank replacements racing the render on the Virtual device's real-time clock. The
// assertions check that rendering carried on and the sources still work afterwards; the races
// themselves are judged by ThreadSanitizer (scripts/tsan-audio-graph.sh builds and runs these
// cases with it). Without it they still run as ordinary tests.

#include "RealTimeDevice.h"
#include "SpokenAndClickFixtures.h"

#include "audio/graph/CountInAudioSource.h"
#include "audio/graph/CueAudioSource.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/OverlaySampleSource.h"
#include "audio/graph/ZeroLatencyResamplingSource.h"
#include "platform/VirtualAudioDevice.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

using namespace quorvelle;
using namespace quorvelle::test;
using quorvelle::platform::VirtualAudioDevices;

namespace
{
// The three sources mixed into the device, as the router's direct sources would be.
class GraphSource : public juce::AudioSource
{
public:
    GraphSource (MetronomeAudioSource& m, CountInAudioSource& c, CueAudioSource& q) : sources { &m, &c, &q } {}

    void prepareToPlay (int block, double rate) override
    {
        scratch.setSize (2, juce::jmax (block, 4096));
        for (auto* source : sources)
            source->prepareToPlay (block, rate);
    }
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        info.clearActiveBufferRegion();
        const int n = juce::jmin (info.numSamples, scratch.getNumSamples());
        for (auto* source : sources)
        {
            source->getNextAudioBlock (juce::AudioSourceChannelInfo (&scratch, 0, n));
            for (int c = 0; c < juce::jmin (2, info.buffer->getNumChannels()); ++c)
                info.buffer->addFrom (c, info.startSample, scratch, c, 0, n);
        }
        blocks.fetch_add (1);
    }

    std::atomic<int64_t> blocks { 0 };

private:
    juce::AudioSource* sources[3];
    juce::AudioBuffer<float> scratch;
};

class AudioRace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        devices().reset();
        for (const auto* key : { "clic_high", "clic_low", "clic_madera_high", "clic_madera_low" })
            AssetFolders::writeTone (assets.clicks, juce::String (key) + ".wav", 44100.0, 300, 0.5f);
        for (const auto* key : { "1", "2", "3", "4", "coro", "puente", "cuenta_inicial" })
            AssetFolders::writeTone (assets.cues, juce::String (key) + ".wav", 44100.0, 3000, 0.3f);

        metronome.transportPlayingFlag = &playing;
        metronome.countInRunningFlag = &counting;
        cues.transportPlayingFlag = &playing;
        cues.countInRunningFlag = &counting;
        countIn.countInState = &state;
        countIn.cueSamplesRef = &cues.getCueSampleBank();
        metronome.logCallback = [] (const juce::String&) {};
        cues.logCallback = [] (const juce::String&) {};
        countIn.logCallback = [] (const juce::String&) {};
        metronome.loadClickSamples (assets.clicks, plainDecoder());
        cues.loadCueSamples (assets.cues, plainDecoder());

        device.start (graph, 48000.0, 128);
    }

    void TearDown() override
    {
        device.stop();
        AudioThreadLog::shared().drain();
    }

    static VirtualAudioDevices& devices() { return VirtualAudioDevices::instance(); }

    void open (double rate) { device.open (rate); }

    // Runs `step` on the message thread for `ms`, letting the device render between steps.
    template <typename Step>
    void churn (int ms, Step&& step)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
        for (int i = 0; juce::Time::getMillisecondCounter() < end; ++i)
        {
            step (i);
            runMessageLoopFor (1);
        }
    }

    // The device keeps delivering blocks to the graph.
    void expectRendering()
    {
        const auto before = graph.blocks.load();
        EXPECT_TRUE (runMessageLoopUntil ([&] { return graph.blocks.load() > before + 20; }, 20000));
    }

    void startCount (double bpm)
    {
        const auto clicks = metronome.getSelectedClicks();
        countIn.clickHighRef = clicks.high;
        countIn.clickLowRef = clicks.low;
        countIn.bpm = bpm;
        countIn.voiceSampleRate = 48000.0;
        countIn.startCountIn ("coro", true);
    }

    AssetFolders assets;
    std::atomic<bool> playing { true }, counting { false };
    CountInState state;
    MetronomeAudioSource metronome;
    CountInAudioSource countIn;
    CueAudioSource cues;
    GraphSource graph { metronome, countIn, cues };
    RealTimeDevice device;
};
} // namespace

TEST_F (AudioRace, CountRestartsStopsAndOverlayRebuildsLandBetweenBlocks)
{
    churn (1200, [&] (int i)
    {
        countIn.clickLevels[2] = (i % 3 == 0) ? 0.5f : 0.0f;
        countIn.loopsRemaining = i % 4 == 0 ? -1 : 0;
        switch (i % 6)
        {
            case 0: startCount (400.0 + i % 50); break;
            case 1: countIn.armVoiceSwap ("puente"); break;
            case 2: countIn.setRegionVoiceOverlay ({ { "coro", 0 }, { "2", 3000 } }, 20000, i % 2 == 0); break;
            case 3: countIn.trimLength (500); countIn.truncateAt (0.5); break;
            case 4: countIn.startCountInPreRoll ("puente"); break;
            default: countIn.stop(); countIn.clearRegionOverlay(); break;
        }
        countIn.takeVoicePeak();
        countIn.getPositionSeconds();
    });
    expectRendering();

    // Afterwards a count still runs to its end on the audio thread.
    countIn.stop();
    countIn.clearRegionOverlay();
    startCount (600.0);
    countIn.truncateAt (0.2);
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! countIn.isActive(); }, 20000));
    EXPECT_FALSE (state.counting.load());
    EXPECT_GE (state.completedAtSample.load(), 0);
}

TEST_F (AudioRace, ClickBankReplacementAndRateChangesWhileCountsHoldTheClicks)
{
    metronome.sixteenthLevel = 1.0f;
    metronome.setBpm (180.0);
    churn (1500, [&] (int i)
    {
        if (i % 5 == 0)
            metronome.loadClickSamples (assets.clicks, plainDecoder());
        metronome.setSound (i % 2 == 0 ? "Madera" : "estandar");
        if (i % 3 == 0)
            startCount (500.0);
        if (i % 40 == 39)
            open (i % 80 == 79 ? 48000.0 : 44100.0); // the device restarts: the bank is converted again
    });
    expectRendering();

    // The clicks a count took before the last rebuild are still whole.
    const auto held = countIn.clickHighRef;
    ASSERT_NE (held, nullptr);
    open (96000.0);
    expectRendering();
    EXPECT_GT (held->getMagnitude (0, 0, held->getNumSamples()), 0.4f);
    EXPECT_NE (metronome.getSelectedClicks().high, held);
}

TEST_F (AudioRace, CueBankReplacementAndIndicationUnloadsWhileTheyPlay)
{
    const auto recording = assets.cues.getChildFile ("puente.wav");
    cues.setSectionAnnounceFullBar (true);
    cues.setOriginalBpm (600.0);
    cues.setBpm (600.0);
    cues.setSections (R"([{"name":"Coro","startTime":0.5},{"name":"Puente","startTime":1.0},{"name":"Coro","startTime":1.5}])");
    cues.setIndicationSchedule (juce::JSON::parse (
        R"([{"markerId":"a","indicationId":"warn","playbackPositionSec":0.2,"truncateAtSec":0.25},{"markerId":"b","indicationId":"warn","playbackPositionSec":0.6}])"));
    churn (1500, [&] (int i)
    {
        switch (i % 8)
        {
            case 0: cues.loadCueSamples (assets.cues, plainDecoder()); break;
            case 1: cues.loadIndication ("warn", preparedIndication (recording, cues.getSampleRate())); break;
            case 2: cues.triggerIndication ("warn", "x"); break;
            case 3: cues.unloadIndication ("warn"); break;
            case 4: cues.pendingSeekSeconds = 0.0; break;
            case 5: startCount (700.0); break;
            case 6: cues.updateGuideState (i % 3 == 0, false, i % 2 == 0 ? "Puente" : ""); break;
            default: cues.clearIndications(); cues.getMemoryUsage(); break;
        }
        cues.getFilenameForSection ("Verso 2");
    });
    expectRendering();

    // The bank is whole afterwards and the buffers let go of on the audio thread are released here.
    runMessageLoopFor (50);
    cues.releaseParkedBuffers();
    EXPECT_EQ (cues.getFilenameForSection ("Coro"), "coro");
    cues.loadIndication ("warn", preparedIndication (recording, cues.getSampleRate()));
    EXPECT_TRUE (cues.triggerIndication ("warn", ""));
}

// The count overlay plays its take on the audio thread while the message thread loads new takes
// (each of another length, so each load rebuilds a copy's storage) and, between loads, asks the take
// for its bytes as the memory report does every snapshot. That question is a second reader: its
// scope must not hide the audio thread's own from the loads, which would then rebuild the storage
// the audio thread is still copying from. Every sample played is one a take held (0.5 at most,
// faded), and ThreadSanitizer sees no access to a take's storage that a load does not wait for.
TEST (AudioRaceOverlay, TakesAreRebuiltOnlyOnceNoReaderHoldsThem)
{
    OverlaySampleSource overlay;
    std::atomic<bool> done { false };
    std::atomic<int64_t> blocks { 0 }, foreign { 0 };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, 256);
        while (! done.load())
        {
            overlay.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, block.getNumSamples()));
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block.getNumSamples(); ++i)
                    if (! (std::abs (block.getSample (c, i)) <= 0.5f))
                        foreign.fetch_add (1);
            blocks.fetch_add (1);
        }
    });
    int64_t reported = 0;
    for (int i = 0; i < 4000; ++i)
    {
        reported += overlay.getSampleBytes();
        juce::AudioBuffer<float> take (2, 64 + (i * 37) % 4000);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (take.getWritePointer (c), 0.5f, take.getNumSamples());
        overlay.loadSample (take, 48000.0, 48000.0);
    }
    done = true;
    audio.join();
    EXPECT_GT (blocks.load(), 0);
    EXPECT_GT (reported, 0);
    EXPECT_EQ (foreign.load(), 0) << "samples the overlay played that no take held";
}

// The song's resampler (a 44.1 kHz song on a 48 kHz device) renders on one thread while another
// reads the position it reports, as the playback tick does: each position read lies within a
// block of the output rendered so far, and the last one is where the render ended.
TEST (AudioRaceResampler, ThePositionIsReadWhileTheSongRenders)
{
    // A tone whose position, as the song's own sources keep it, may be read from any thread.
    struct Tone final : juce::PositionableAudioSource
    {
        void prepareToPlay (int, double) override {}
        void releaseResources() override {}
        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
        {
            const auto start = position.load();
            for (int c = 0; c < info.buffer->getNumChannels(); ++c)
                for (int i = 0; i < info.numSamples; ++i)
                    info.buffer->setSample (c, info.startSample + i, (float) std::sin (0.05 * (double) (start + i)));
            position.store (start + info.numSamples);
        }
        void setNextReadPosition (juce::int64 p) override { position.store (p); }
        juce::int64 getNextReadPosition() const override { return position.load(); }
        juce::int64 getTotalLength() const override { return std::numeric_limits<int>::max(); }
        bool isLooping() const override { return false; }
        std::atomic<juce::int64> position { 0 };
    } tone;

    constexpr int block = 256, blocksToRender = 4000;
    ZeroLatencyResamplingSource resampler (&tone, 44100.0 / 48000.0);
    resampler.prepareToPlay (block, 48000.0);

    std::atomic<int64_t> rendered { 0 };
    std::atomic<bool> done { false };
    std::thread render ([&]
    {
        juce::AudioBuffer<float> out (2, block);
        for (int b = 0; b < blocksToRender; ++b)
        {
            resampler.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, block));
            rendered.fetch_add (block);
        }
        done.store (true);
    });

    int64_t reads = 0, outside = 0, lowest = 0, highest = 0;
    while (! done.load())
    {
        const auto before = rendered.load();
        const auto position = resampler.getNextReadPosition();
        const auto after = rendered.load();
        // A read during a block may see part of that block's state: its input taken already (at
        // most a block ahead), or the carried samples updated before the phase (a sample behind).
        if (position < before - 2 || position > after + block + 2)
            ++outside;
        lowest = std::min<int64_t> (lowest, position - before);
        highest = std::max<int64_t> (highest, position - after);
        ++reads;
    }
    render.join();
    EXPECT_GT (reads, 0);
    EXPECT_EQ (outside, 0) << "of " << reads << " reads; from " << lowest << " to " << highest;
    EXPECT_NEAR ((double) resampler.getNextReadPosition(), (double) block * blocksToRender, 1.0);
}
