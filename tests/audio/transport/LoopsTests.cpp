#include "audio/transport/Loops.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvelle
{
namespace
{
// Records what the loops ask of the engine, one short word per request, in order. The log lines go
// apart, the events go in with their new position.
struct RecordingClient final : LoopsClient
{
    std::vector<std::string> requests;
    std::vector<juce::String> lines;
    LoopRegionSource* region = nullptr;
    double rate = 1000.0;
    bool chainReady = true, playing = false;
    std::optional<bool> keepState;
    // Runs inside a loop seek's crossfade, where the next request from the front end may land.
    std::function<void()> duringCrossfade;

    static std::string number (double value) { return juce::String (value, 3).toStdString(); }

    void log (const juce::String& line) override { lines.push_back (line); }
    void sendEvent (const juce::var& payload) override
    {
        requests.push_back ("event " + payload.getProperty ("action", {}).toString().toStdString() + " "
                            + number (payload.getProperty ("newPosition", {})));
    }
    LoopRegionSource* loopRegion() noexcept override { return region; }
    double sessionRate() noexcept override { return rate; }
    bool songChainReady() override { return chainReady; }
    void setTransportPosition (double transportSeconds) override { requests.push_back ("position " + number (transportSeconds)); }
    bool transportPlaying() override { return playing; }
    void publishTransport() override { requests.push_back ("publish"); }
    void setKeepStateOnSeek (bool keep) noexcept override { keepState = keep; }
    bool hasCrossfade() override { return true; }
    void triggerCrossfade() override
    {
        requests.push_back ("crossfade");
        if (duringCrossfade)
            duringCrossfade();
    }
    void setClickLoopEnd (double songTime) override { requests.push_back ("click end " + number (songTime)); }
    void setClickJumpBoundary (double songTime) noexcept override { requests.push_back ("click jump " + number (songTime)); }
    void syncClickTo (double songTime) override { requests.push_back ("click at " + number (songTime)); }
    void songMoved (int64_t position, double songTime, double, double) noexcept override
    {
        requests.push_back ("moved " + std::to_string (position) + " " + number (songTime));
    }
    // The song chain as the transport's machine moves it: the loop-region source itself.
    void setLoop (int64_t start, int64_t end, bool active) noexcept override { region->setLoopRegion (start, end, active); }
    void setJump (int64_t trigger, int64_t target, bool armed) noexcept override { region->setJump (trigger, target, armed); }
    void jumpUnderCrossfade (int64_t target) noexcept override
    {
        requests.push_back ("jump " + std::to_string (target));
        keepState = true;
        region->requestSeek (target, false);
        triggerCrossfade();
    }

    bool logged (const juce::String& start) const
    {
        for (const auto& line : lines)
            if (line.startsWith (start))
                return true;
        return false;
    }
};

struct NoTransportClient final : TransportClient
{
    void alignClickAndCuesAt (int) noexcept override {}
};

using Requests = std::vector<std::string>;

// Ten seconds of silence at 1 kHz behind a loop-region source whose moves reach the loops as the
// engine's position callback does, and a transport that holds the tempo mapping.
struct Harness
{
    static constexpr double rate = 1000.0;
    static constexpr int block = 100;

    juce::AudioBuffer<float> samples { 2, 10000 };
    juce::MemoryAudioSource memory { samples, false };
    LoopRegionSource region { &memory };
    juce::AudioBuffer<float> output { 2, block };

    SongTransportSource source;
    std::unique_ptr<CosineSmoothedGainAudioSource> noGain;
    std::atomic<bool> playbackGate { false };
    std::atomic<int> countInPhase { 0 };
    NoTransportClient transportClient;
    Transport transport { source, noGain, playbackGate, countInPhase, transportClient };

    RecordingClient client;
    Loops loops { transport, client };

    Harness()
    {
        samples.clear();
        client.region = &region;
        region.prepareToPlay (block, rate);
        region.onPositionJump = [this] (int64_t position, double at, int fromThere) { loops.onTransportPosition (position, at, fromThere); };
    }

    // The stems play at `bpm`, recorded at 120; the tick's copy of the ratio follows, as the tick makes it.
    void playAt (double bpm)
    {
        transport.setCurrentBpm (bpm);
        transport.takeTickMapping();
    }

    // Renders blocks until the loop-region source reports `flag` (false after a bound far past it).
    bool renderUntil (const std::atomic<bool>& flag)
    {
        for (int i = 0; i < 200 && ! flag.load(); ++i)
            region.getNextAudioBlock (juce::AudioSourceChannelInfo (output));
        return flag.load();
    }

    Requests take() { return std::exchange (client.requests, {}); }

};

TEST (Loops, LoopSeeksAskedDuringAnApplyRunOnceMoreWithTheLatestTarget)
{
    Harness h;
    h.playAt (150.0); // song time 2.5 is transport second 2
    int asked = 0;
    h.client.duringCrossfade = [&]
    {
        if (asked++ == 0)
        {
            h.loops.loopSeek (5.0);
            h.loops.loopSeek (7.5);
        }
    };
    std::vector<int> iterations;
    h.loops.loopSeekApplyHook = [&] (int iteration) { iterations.push_back (iteration); };

    h.loops.loopSeek (2.5);

    EXPECT_EQ (h.take(), (Requests { "position 2.000", "click at 2.500", "crossfade", "position 6.000", "click at 7.500", "crossfade",
                                     "publish" }))
        << "the queued target 5 was replaced by 7.5, not applied";
    EXPECT_EQ (iterations, (std::vector<int> { 0, 1 }));
    EXPECT_TRUE (h.client.logged ("[LOOP-AUDIT] loopSeek QUEUED (in-flight) target=5.0000s"));
    EXPECT_TRUE (h.client.logged ("[LOOP-AUDIT] loopSeek APPLY iter=1 | src=7.5000 | out=6.0000 | ratio=1.2500 | crossfader=Y"));
    EXPECT_FALSE (h.loops.loopSeekPending.load());
    EXPECT_FALSE (h.loops.loopSeekQueued.load());

    // Nothing is left queued: the next seek applies once.
    h.loops.loopSeek (1.25);
    EXPECT_EQ (h.take(), (Requests { "position 1.000", "click at 1.250", "crossfade", "publish" }));
    EXPECT_EQ (iterations, (std::vector<int> { 0, 1, 0 }));
}

TEST (Loops, ARepositionResetsTheStretchersUnlessALoopOrAJumpIsArmed)
{
    struct Row
    {
        const char* what;
        bool loop, jump;
        bool keepsState;
    };
    const Row rows[] = {
        { "nothing armed", false, false, false },
        { "a loop", true, false, true },
        { "a sample-accurate jump", false, true, true },
        { "both", true, true, true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        Harness h;
        h.loops.setLoopRegion (2.0, 4.0, row.loop);
        h.loops.setBoundarySeekSA (3.0, 1.0, row.jump);

        h.loops.loopSeek (1.0);
        EXPECT_EQ (h.client.keepState, row.keepsState) << "after a loop seek";

        h.client.keepState.reset();
        h.loops.setSongChainPosition (0.5);
        EXPECT_EQ (h.client.keepState, row.keepsState) << "after a reposition";

        // The wrap or jump used up the mark: the position callback arms it again.
        h.client.keepState = false;
        h.loops.onTransportPosition (500, Harness::rate, Harness::block);
        EXPECT_EQ (h.client.keepState, row.keepsState) << "after a wrap";
    }
}

TEST (Loops, ABoundarySeekFiresOnceAtItsFirstTickPastTheTriggerWhilePlaying)
{
    struct Row
    {
        const char* what;
        double trigger;
        bool active, playing;
        std::vector<double> ticks;
        int firesAt; // index into ticks, -1: never
    };
    const Row rows[] = {
        { "fires at the first tick past its trigger", 4.0, true, true, { 3.9, 4.1, 4.5, 1.2, 4.2 }, 1 },
        { "a tick on the trigger fires", 4.0, true, true, { 4.0, 4.1 }, 0 },
        { "stopped", 4.0, true, false, { 3.9, 4.1, 5.0 }, -1 },
        { "inactive", 4.0, false, true, { 3.9, 4.1, 5.0 }, -1 },
        { "no trigger time", 0.0, true, true, { 0.0, 1.0 }, -1 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        Harness h;
        h.client.playing = row.playing;
        for (int k = 0; k < h.samples.getNumSamples(); ++k)
            h.samples.setSample (0, k, (float) k / 10000.0f);
        h.loops.setBoundarySeek (row.trigger, 1.5, row.active);
        EXPECT_TRUE (h.client.logged ("AudioEngine: setBoundarySeek trigger=" + juce::String (row.trigger, 3) + " target=1.500 active="
                                      + (row.active ? "y" : "n")));
        h.take();

        for (size_t i = 0; i < row.ticks.size(); ++i)
        {
            const auto songTime = h.loops.handleLoopAndBoundaryBranches (row.ticks[i]);
            const auto requests = h.take();
            if ((int) i == row.firesAt)
            {
                EXPECT_DOUBLE_EQ (songTime, 1.5) << "tick " << i;
                // Nothing renders elsewhere: the machine moves the chain at once, under the crossfade.
                EXPECT_EQ (requests, (Requests { "jump 1500", "crossfade", "publish", "event BOUNDARY_SEEK_TRIGGERED 1.500" }));
                EXPECT_TRUE (h.client.logged ("[LOOP-AUDIT] loopSeek APPLY iter=0 | src=1.5000 | out=1.5000 | ratio=1.0000 | crossfader=Y"));
                EXPECT_EQ (h.client.keepState, false) << "no loop and no jump left to keep the stretchers' state for";

                // The next block plays from the target, and the click follows; it is no pending seek of
                // a click section.
                h.region.getNextAudioBlock (juce::AudioSourceChannelInfo (h.output));
                EXPECT_FLOAT_EQ (h.output.getSample (0, 0), 0.15f);
                EXPECT_EQ (h.take(), (Requests { "moved 1500 1.500" }));
                EXPECT_FALSE (h.region.seekDone.load());
            }
            else
            {
                EXPECT_DOUBLE_EQ (songTime, row.ticks[i]) << "tick " << i;
                EXPECT_TRUE (requests.empty()) << "tick " << i << ": " << (requests.empty() ? "" : requests.front());
            }
        }
        EXPECT_EQ (h.loops.boundarySeekFired, row.firesAt >= 0);
    }

    // Set again, a fired seek is armed again.
    Harness h;
    h.client.playing = true;
    h.loops.setBoundarySeek (2.0, 0.5, true);
    h.loops.handleLoopAndBoundaryBranches (2.1);
    h.loops.setBoundarySeek (2.0, 0.5, true);
    EXPECT_DOUBLE_EQ (h.loops.handleLoopAndBoundaryBranches (2.2), 0.5);
}

TEST (Loops, ASampleAccurateJumpIsArmedInStemSamplesAndDisarmedOnceItFired)
{
    Harness h;
    h.playAt (150.0);
    h.loops.handleLoopAndBoundaryBranches (0.0); // the tick publishes the ratio for the audio thread
    h.loops.setBoundarySeekSA (2.5, 0.625, true);
    EXPECT_TRUE (h.region.isJumpArmed());
    EXPECT_TRUE (h.loops.sampleSeekArmed.load());
    EXPECT_EQ (h.client.keepState, true);
    EXPECT_EQ (h.take(), (Requests { "click jump 2.500" }));

    ASSERT_TRUE (h.renderUntil (h.region.jumpFired));
    EXPECT_EQ (h.region.lastJumpAt.load(), 2000) << "song time 2.5 at 1.25 times the tempo";
    EXPECT_EQ (h.take(), (Requests { "moved 500 0.625" }));

    EXPECT_DOUBLE_EQ (h.loops.handleLoopAndBoundaryBranches (2.4), 0.625);
    EXPECT_EQ (h.take(), (Requests { "click jump -1.000", "event BOUNDARY_SEEK_TRIGGERED 0.625" }));
    EXPECT_FALSE (h.loops.sampleSeekArmed.load());
    EXPECT_EQ (h.client.keepState, false) << "no loop and no jump left to keep the stretchers' state for";
    EXPECT_TRUE (h.client.logged (juce::String::fromUTF8 ("[LOOP-AUDIT] BOUNDARY-SEEK fired | src 2.5000 \xe2\x86\x92 0.6250 | out 2.0000 "
                                                          "\xe2\x86\x92 0.5000 | ratio=1.2500")));

    // Disarmed before it fires, it never cuts.
    h.loops.setBoundarySeekSA (2.0, 0.5, true);
    h.loops.setBoundarySeekSA (2.0, 0.5, false);
    EXPECT_FALSE (h.region.isJumpArmed());
    EXPECT_EQ (h.client.keepState, false);
    EXPECT_FALSE (h.renderUntil (h.region.jumpFired));
}

TEST (Loops, AJumpArmedAgainBeforeTheTickTookTheLastOneStaysArmed)
{
    Harness h;
    h.loops.setBoundarySeekSA (1.0, 0.5, true);
    ASSERT_TRUE (h.renderUntil (h.region.jumpFired));

    h.loops.setBoundarySeekSA (3.0, 2.0, true);
    h.take();
    EXPECT_DOUBLE_EQ (h.loops.handleLoopAndBoundaryBranches (0.6), 0.5);
    EXPECT_EQ (h.take(), (Requests { "click jump 3.000", "event BOUNDARY_SEEK_TRIGGERED 0.500" }));
    EXPECT_TRUE (h.loops.sampleSeekArmed.load());
    EXPECT_TRUE (h.region.isJumpArmed());
    EXPECT_EQ (h.client.keepState, true);
}

TEST (Loops, AnArmedLoopIsArmedAgainInSamplesOfANewTempo)
{
    Harness h;
    h.loops.setLoopRegion (2.5, 5.0, true);
    EXPECT_EQ (h.take(), (Requests { "click end 5.000" }));
    EXPECT_EQ (h.client.keepState, true);

    // SET_BPM while stopped: song time 5 is now transport second 4.
    h.playAt (150.0);
    h.loops.rearmAfterStftFlip();
    EXPECT_TRUE (h.client.logged ("AudioEngine: re-armed loop region after STFT flip"));
    h.loops.handleLoopAndBoundaryBranches (0.0); // the tick publishes the ratio for the audio thread

    ASSERT_TRUE (h.renderUntil (h.region.loopFired));
    EXPECT_EQ (h.region.lastLoopAt.load(), 4000);
    EXPECT_EQ (h.take(), (Requests { "moved 2000 2.500" }));

    EXPECT_DOUBLE_EQ (h.loops.handleLoopAndBoundaryBranches (4.9), 2.5);
    EXPECT_EQ (h.take(), (Requests { "event LOOP_TRIGGERED 2.500" }));
    EXPECT_TRUE (h.loops.loopRegionFired);
    EXPECT_TRUE (h.client.logged (juce::String::fromUTF8 ("[LOOP-AUDIT] LOOP fired | src 5.0000 \xe2\x86\x92 2.5000 | out 4.0000 "
                                                          "\xe2\x86\x92 2.0000 | ratio=1.2500 | stftDly=0.0000")));

    // Switched off: the wrap's mark goes, and the click's loop end with it.
    h.loops.setLoopRegion (2.5, 5.0, false);
    EXPECT_FALSE (h.loops.loopRegionFired);
    EXPECT_EQ (h.client.keepState, false);
    EXPECT_EQ (h.take(), (Requests { "click end -1.000" }));
}
} // namespace
} // namespace quorvelle
