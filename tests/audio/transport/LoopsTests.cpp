#include "audio/transport/Loops.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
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
    bool chainReady = true;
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
    bool setTransportPosition (double transportSeconds, bool) noexcept override
    {
        requests.push_back ("position " + number (transportSeconds));
        return true;
    }
    void publishTransport() override { requests.push_back ("publish"); }
    void setKeepStateOnSeek (bool keep) noexcept override { keepState = keep; }
    bool hasCrossfade() override { return true; }
    void clearSongLockedDelay() noexcept override {}
    void takeSongSwitch() noexcept override {}
    void leadSongLockedSources (int) noexcept override {}
    void setLeadInOnSeek (bool) noexcept override {}
    void setClickBpm (double) noexcept override {}
    void triggerCrossfade() noexcept override
    {
        requests.push_back ("crossfade");
        if (duringCrossfade)
            duringCrossfade();
    }
    void setClickLoopEnd (double songTime) override { requests.push_back ("click end " + number (songTime)); }
    void setClickJumpBoundary (double songTime) noexcept override { requests.push_back ("click jump " + number (songTime)); }
    void syncClickTo (double songTime, double) noexcept override { requests.push_back ("click at " + number (songTime)); }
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
    void startBuiltCount() noexcept override {}
    void startRegionVoices() noexcept override {}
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
        region.onPositionJump = [this] (int64_t position, double at, int fromThere) { loops.step().onTransportPosition (position, at, fromThere); };
        region.onMoveReported = [this] (LoopRegionSource::Move move, int64_t from, int64_t to) { loops.step().reportMove (move, from, to); };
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
    EXPECT_FALSE (h.loops.loopSeekPending);
    EXPECT_FALSE (h.loops.loopSeekQueued);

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
        h.loops.step().onTransportPosition (500, Harness::rate, Harness::block);
        EXPECT_EQ (h.client.keepState, row.keepsState) << "after a wrap";
    }
}

// The block-accurate boundary seek is decided at the top of the audio thread's blocks: the first
// block that starts at or past the trigger while the song plays jumps to the target from its first
// sample, under the crossfade; the tick then reports it.
TEST (Loops, ABoundarySeekFiresOnceAtTheFirstBlockFromItsTriggerWhilePlaying)
{
    struct Row
    {
        const char* what;
        double trigger;
        bool active, playing;
        int64_t from;   // where the blocks start (100 samples each)
        int firesAt;    // index of the block that jumps, -1: never
    };
    const Row rows[] = {
        { "a block starting on the trigger", 4.0, true, true, 3800, 2 },
        { "a trigger inside a block: the next block", 4.0, true, true, 3850, 2 },
        { "a trigger already behind the song", 4.0, true, true, 4500, 0 },
        { "stopped", 4.0, true, false, 3800, -1 },
        { "inactive", 4.0, false, true, 3800, -1 },
        { "no trigger time", 0.0, true, true, 0, -1 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        Harness h;
        for (int k = 0; k < h.samples.getNumSamples(); ++k)
            h.samples.setSample (0, k, (float) k / 10000.0f);
        h.source.setSource (&h.region);
        if (row.playing)
            h.source.start();
        h.loops.setBoundarySeek (row.trigger, 1.5, row.active);
        EXPECT_TRUE (h.client.logged ("AudioEngine: setBoundarySeek trigger=" + juce::String (row.trigger, 3) + " target=1.500 active="
                                      + (row.active ? "y" : "n")));
        h.take();
        h.region.setNextReadPosition (row.from);

        for (int i = 0; i < 5; ++i)
        {
            const auto blockStart = h.region.getNextReadPosition();
            h.transport.getMachine().beginBlock();
            h.region.getNextAudioBlock (juce::AudioSourceChannelInfo (h.output));
            const auto songTime = h.loops.handleLoopAndBoundaryBranches ((double) blockStart / Harness::rate);
            const auto requests = h.take();
            if (i == row.firesAt)
            {
                // The block plays from the target, and the click follows; it is no pending seek of a
                // click section.
                EXPECT_FLOAT_EQ (h.output.getSample (0, 0), 0.15f) << "block " << i;
                EXPECT_EQ (requests, (Requests { "jump 1500", "crossfade", "moved 1500 1.500", "publish", "event BOUNDARY_SEEK_TRIGGERED 1.500" }));
                EXPECT_DOUBLE_EQ (songTime, 1.5);
                EXPECT_TRUE (h.client.logged ("[LOOP-AUDIT] loopSeek APPLY iter=0 | src=1.5000 | out=1.5000 | ratio=1.0000 | crossfader=Y"));
                EXPECT_EQ (h.client.keepState, false) << "no loop and no jump left to keep the stretchers' state for";
                EXPECT_FALSE (h.region.seekDone.load());
                // One-shot: back past the trigger, nothing fires again.
                h.region.setNextReadPosition (row.from + 500);
            }
            else
            {
                EXPECT_DOUBLE_EQ (songTime, (double) blockStart / Harness::rate) << "block " << i;
                EXPECT_TRUE (requests.empty()) << "block " << i << ": " << (requests.empty() ? "" : requests.front());
            }
        }
        EXPECT_EQ (h.loops.boundarySeekFired, row.firesAt >= 0);
        EXPECT_EQ (h.loops.boundarySeekActive, row.active && row.firesAt < 0);
        h.source.setSource (nullptr);
    }

    // Set again, a fired seek is armed again.
    Harness h;
    h.source.setSource (&h.region);
    h.source.start();
    h.loops.setBoundarySeek (2.0, 0.5, true);
    h.region.setNextReadPosition (2100);
    h.transport.getMachine().beginBlock();
    h.region.getNextAudioBlock (juce::AudioSourceChannelInfo (h.output));
    EXPECT_DOUBLE_EQ (h.loops.handleLoopAndBoundaryBranches (2.1), 0.5);
    h.loops.setBoundarySeek (2.0, 0.5, true);
    h.region.setNextReadPosition (2200);
    h.transport.getMachine().beginBlock();
    h.region.getNextAudioBlock (juce::AudioSourceChannelInfo (h.output));
    EXPECT_DOUBLE_EQ (h.loops.handleLoopAndBoundaryBranches (2.2), 0.5);
    h.source.setSource (nullptr);
}

TEST (Loops, ASampleAccurateJumpIsArmedInStemSamplesAndDisarmedOnceItFired)
{
    Harness h;
    h.playAt (150.0);
    h.loops.handleLoopAndBoundaryBranches (0.0); // the tick publishes the ratio for the audio thread
    h.loops.setBoundarySeekSA (2.5, 0.625, true);
    EXPECT_TRUE (h.region.isJumpArmed());
    EXPECT_TRUE (h.loops.sampleSeekArmed);
    EXPECT_EQ (h.client.keepState, true);
    EXPECT_EQ (h.take(), (Requests { "click jump 2.500" }));

    ASSERT_TRUE (h.renderUntil (h.region.jumpFired));
    EXPECT_EQ (h.region.lastJumpAt.load(), 2000) << "song time 2.5 at 1.25 times the tempo";
    EXPECT_EQ (h.take(), (Requests { "moved 500 0.625" }));

    EXPECT_DOUBLE_EQ (h.loops.handleLoopAndBoundaryBranches (2.4), 0.625);
    EXPECT_EQ (h.take(), (Requests { "click jump -1.000", "event BOUNDARY_SEEK_TRIGGERED 0.625" }));
    EXPECT_FALSE (h.loops.sampleSeekArmed);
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

// A jump armed again after the last one fired and before the tick took its report stays armed,
// whether the new arming is in the source already or still waits in the machine for the device's
// next block (a device rendering on a thread of its own), and its own cut is reported in its turn.
TEST (Loops, AJumpArmedAgainBeforeTheTickTookTheLastOneStaysArmed)
{
    for (const bool onItsWay : { false, true })
    {
        SCOPED_TRACE (onItsWay ? "the new arming still on its way" : "the new arming in the source");
        Harness h;
        h.loops.setBoundarySeekSA (1.0, 0.5, true);
        ASSERT_TRUE (h.renderUntil (h.region.jumpFired));
        h.region.jumpFired = false;

        // A block begun on another thread: the machine keeps what is posted for that device's next
        // block (unless this thread was held up past the device's silence limit meanwhile).
        if (onItsWay)
            std::thread ([&h] { h.transport.getMachine().beginBlock(); }).join();
        h.loops.setBoundarySeekSA (3.0, 2.0, true);
        h.take();
        EXPECT_DOUBLE_EQ (h.loops.handleLoopAndBoundaryBranches (0.6), 0.5);
        EXPECT_EQ (h.take(), (Requests { "click jump 3.000", "event BOUNDARY_SEEK_TRIGGERED 0.500" }));
        EXPECT_TRUE (h.loops.sampleSeekArmed);
        EXPECT_EQ (h.client.keepState, true);

        h.transport.getMachine().beginBlock(); // the device's next block hands the arming over
        EXPECT_TRUE (h.region.isJumpArmed());
        ASSERT_TRUE (h.renderUntil (h.region.jumpFired));
        h.take();
        EXPECT_DOUBLE_EQ (h.loops.handleLoopAndBoundaryBranches (3.0), 2.0);
        EXPECT_EQ (h.take(), (Requests { "click jump -1.000", "event BOUNDARY_SEEK_TRIGGERED 2.000" }));
        EXPECT_FALSE (h.loops.sampleSeekArmed);
    }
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
