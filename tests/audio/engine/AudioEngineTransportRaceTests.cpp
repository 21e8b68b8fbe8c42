// Stop, pause and reset from the message thread while the device renders on its real-time clock
// (run under ThreadSanitizer as race cases): the chain is taken apart only after the transport has
// let go of it, and every flag the audio thread reads is an atomic.
#include "EngineTransportFixture.h"
#include "ScriptedFormat.h"

#include "audio/engine/EngineGraph.h"
#include "audio/engine/LiveStretch.h"
#include "audio/engine/PadBank.h"
#include "audio/engine/PreloadActivation.h"
#include "audio/engine/PreloadSlot.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/engine/SongLoads.h"
#include "audio/graph/AudioThreadLog.h"
#include "audio/graph/ChainSources.h"
#include "audio/loading/Preloader.h"
#include "audio/loading/StemSamples.h"
#include "audio/transport/ClickSections.h"
#include "audio/transport/Counts.h"
#include "audio/transport/Loops.h"
#include "audio/transport/Overlap.h"
#include "audio/transport/Transport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <chrono>
#include <random>

namespace quorvelle::test
{
namespace
{
// Waits until `condition` holds, for at most 20 s; true when it held.
bool waitFor (const std::function<bool()>& condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::yield();
    }
    return true;
}
} // namespace

class EngineTransportRace : public EngineTransportTest
{
protected:
    void startRealTime()
    {
        openDevice ("Virtual 2", 256, 2);
        devices().setClock (platform::VirtualAudioDevices::Clock::realTime);
    }

    // A song with one stem, playing, and a few blocks rendered by the device's own thread.
    void playSong()
    {
        addStem ("d", "drums", constant (5.0, 0.1f));
        activate();
        engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
        const auto from = devices().getBlocksRendered (deviceName);
        ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) > from + 4; }));
    }

    // One round of a hand-off race: the song plays (again), song B of the round waits in the preload
    // slot, a standalone count defers B's click setup to the hand-off, a count overlay of 10 to 35 ms
    // (as the round varies) drives it, and the first phase has let B's opening wait for A (cut at
    // once: the end time is 0). B's opening begins where the count ends; the tick then makes B active
    // behind it, and B itself takes over a quarter of a second on. Even rounds return around the
    // opening's beginning (up to 4 blocks before or after the count's end), odd ones around B's
    // takeover, once B is active. The events start with the round. Returns whether B was made active.
    bool armOverlayHandOff (int round)
    {
        if (! engine.getTransportSnapshot().playing)
        {
            engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
            const auto from = devices().getBlocksRendered (deviceName);
            EXPECT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) > from + 2; }));
        }
        AudioThreadLog::shared().drain();
        events.clear();
        const auto songId = "song-B" + juce::String (round);
        preloadRampSong (songId, 2.0, 0.6);
        const auto countFrom = devices().getBlocksRendered (deviceName);
        engine.startStandaloneCountIn (240.0, 4, 4, "", true, true, -1.0f, -1.0f);
        engine.scheduleOverlapTransition (songId, 0.0, 0.0, false, 5.0, false);
        engine.startCountOverlay (0.0, 0.01 + 0.005 * (round % 6), true);
        engine.timerCallback(); // the first phase: B's opening waits
        EXPECT_NE (engine.getSessionForTesting().getActiveSongId(), songId) << "B waits behind its opening";

        if (round % 2 == 0)
        {
            const auto countBlocks = (int64_t) std::ceil (engine.getGraphForTesting().getCountIn().getLengthSeconds() * rate / 256.0);
            const auto landAt = countFrom + countBlocks - 4 + round % 8;
            EXPECT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) >= landAt; }));
            return false;
        }
        // The tick that finds the opening playing makes B active behind it.
        EXPECT_TRUE (waitFor ([&]
        {
            engine.timerCallback();
            if (engine.getSessionForTesting().getActiveSongId() == songId)
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            return false;
        }));
        const auto takeoverBlocks = (int64_t) std::ceil (Overlap::takeoverLeadSeconds * rate / 256.0);
        const auto activeAt = devices().getBlocksRendered (deviceName);
        EXPECT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) >= activeAt + takeoverBlocks - 4 + round % 8; }));
        return true;
    }

    // B's opening plays no further on any overlay over a few blocks.
    bool overlaysSilent()
    {
        auto& graph = engine.getGraphForTesting();
        const auto positions = [&]
        {
            std::vector<int> at;
            for (const auto* slot : { &graph.countOverlaySlot(), &graph.countOverlayClickSlot(), &graph.countOverlayGuideSlot() })
                at.push_back (*slot != nullptr ? (*slot)->openingPosition() : 0);
            return at;
        };
        const auto before = positions();
        const auto from = devices().getBlocksRendered (deviceName);
        EXPECT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) > from + 3; }));
        return positions() == before;
    }
};

TEST_F (EngineTransportRace, ResetWhilePlaying)
{
    startRealTime();
    for (int round = 0; round < 5; ++round)
    {
        SCOPED_TRACE (round);
        playSong();
        engine.timerCallback();
        engine.reset();
        EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
        EXPECT_EQ (engine.getGraphForTesting().getGroupBus ("drums")->mixer.numInputs(), 0);
        EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), "");
        const auto from = devices().getBlocksRendered (deviceName);
        ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) > from + 2; })) << "the device renders on";
    }
}

// With a device rendering on its own thread, a play and a resume are carried out by that thread at
// the top of its next block, and the lines that report them come once each, with the tick that takes
// the machine's notice (or at once, had the device been silent).
TEST_F (EngineTransportRace, StartsAreCarriedOutByTheDeviceAndReportedOnce)
{
    startRealTime();
    addStem ("d", "drums", constant (5.0, 0.1f));
    activate();
    const auto from = devices().getBlocksRendered (deviceName);
    ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) > from + 2; }));

    const auto& transport = engine.getGraphForTesting().getMasterTransport();
    // The device thread sets the song playing a moment before it queues its notice: the ticks go
    // on until one has taken it.
    const auto tickUntilReported = [&] (const juce::String& line)
    {
        return waitFor ([&]
        {
            engine.timerCallback();
            if (countDebugLines (line) > 0)
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
            return false;
        });
    };
    engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
    ASSERT_TRUE (waitFor ([&] { return transport.isPlaying(); }));
    ASSERT_TRUE (tickUntilReported ("Play command executed. Is playing: true"));
    engine.timerCallback();
    EXPECT_EQ (countDebugLines ("Play command executed. Is playing: true"), 1);
    EXPECT_EQ (engine.getTransportForTesting().getMachine().state(), TransportState::rolling);

    engine.pause();
    engine.resume();
    ASSERT_TRUE (waitFor ([&] { return transport.isPlaying(); }));
    ASSERT_TRUE (tickUntilReported ("[STRETCH-DIAG] RESUME_POST"));
    engine.timerCallback();
    EXPECT_EQ (countDebugLines ("Resume called"), 1);
    EXPECT_EQ (countDebugLines ("[STRETCH-DIAG] RESUME_POST"), 1);
    engine.timerCallback();
    EXPECT_EQ (countDebugLines ("Play command executed"), 1) << "each start reported once";
    engine.stop();
}

// With a device rendering on its own thread, a seek and a loop seek move the song at the top of the
// device's next block: SEEK_PRE is written when the seek is asked, SEEK_POST once, with the tick that
// takes the machine's notice; loop seeks asked while one is in flight end on the latest target.
TEST_F (EngineTransportRace, SeeksAreCarriedOutByTheDeviceAndReportedWithTheTick)
{
    startRealTime();
    playSong();
    const auto& transport = engine.getGraphForTesting().getMasterTransport();
    const auto tickUntil = [&] (const std::function<bool()>& condition)
    {
        return waitFor ([&]
        {
            engine.timerCallback();
            if (condition())
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
            return false;
        });
    };

    engine.pause();
    engine.seek (2.0);
    EXPECT_EQ (countDebugLines ("[STRETCH-DIAG] SEEK_PRE tgt=2.000"), 1);
    ASSERT_TRUE (waitFor ([&] { return std::abs (transport.getCurrentPosition() - 2.0) < 1.0e-3; })) << "the device's block moved the song";
    ASSERT_TRUE (tickUntil ([&] { return countDebugLines ("[STRETCH-DIAG] SEEK_POST tgt=2.000") > 0; }));
    engine.timerCallback();
    EXPECT_EQ (countDebugLines ("[STRETCH-DIAG] SEEK_POST tgt=2.000"), 1);
    EXPECT_EQ (countDebugLines ("[METRO-SEEK] srcTime="), 1);

    engine.resume();
    ASSERT_TRUE (waitFor ([&] { return transport.isPlaying(); }));
    for (int round = 0; round < 5; ++round)
    {
        SCOPED_TRACE (round);
        events.clear();
        // The second and third may find the first still in flight: the third's target wins.
        engine.loopSeek (0.5);
        engine.loopSeek (4.0);
        engine.loopSeek (1.0 + 0.5 * round);
        ASSERT_TRUE (tickUntil ([&] { return ! engine.getLoopsForTesting().loopSeekPending; })) << "the loop seeks end";
        const auto target = 1.0 + 0.5 * round;
        juce::String lastApply;
        int applied = 0;
        for (const auto& e : events)
            if (const auto line = e.getProperty ("message", {}).toString(); line.startsWith ("[LOOP-AUDIT] loopSeek APPLY"))
            {
                lastApply = line;
                ++applied;
            }
        EXPECT_GE (applied, 2) << "the first, and the latest";
        EXPECT_LE (applied, 3);
        EXPECT_TRUE (lastApply.contains ("src=" + juce::String (target, 4))) << lastApply;
        const auto position = transport.getCurrentPosition();
        EXPECT_GE (position, target - 1.0e-3);
        EXPECT_LT (position, target + 1.0) << "the song plays on from the latest target";
    }
    engine.stop();
}

TEST_F (EngineTransportRace, StopPauseAndResumeWhilePlaying)
{
    startRealTime();
    playSong();
    for (int round = 0; round < 10; ++round)
    {
        SCOPED_TRACE (round);
        engine.pause();
        EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
        engine.timerCallback();
        engine.resume();
        // The device's thread starts the song at the top of its next block.
        EXPECT_TRUE (waitFor ([&] { return engine.getGraphForTesting().getMasterTransport().isPlaying(); }));
        engine.seek (0.5 * round);
        engine.emitFadeDiag (round % 2 == 0, 0.1f);
        engine.timerCallback();
        engine.stop();
        EXPECT_EQ (engine.getGraphForTesting().getMasterTransport().getCurrentPosition(), 0.0);
        engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
    }
    engine.resetFast();
    EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), "song-1");
}
// STOP_COUNT_IN on the message thread while the audio thread starts a count jump, speaks its count
// or ends it: in every order the jump ends once, the music is given back and the count flags clear.
// Routing that needs more outputs re-opens the device while the song plays: the transport's machine
// stops the song and starts it again where it was, so afterwards the machine and the song agree
// (rolling, running, playing on from the kept position), and the restart reports no play or resume.
TEST_F (EngineTransportRace, MoreOutputsWhilePlayingRestartThroughTheMachine)
{
    openDevice ("Virtual 8", 256, 2);
    devices().setClock (platform::VirtualAudioDevices::Clock::realTime);
    playSong();
    engine.timerCallback();
    const auto& song = engine.getGraphForTesting().getMasterTransport();
    auto& machine = engine.getTransportForTesting().getMachine();
    for (int outputs : { 4, 6, 8 })
    {
        SCOPED_TRACE (outputs);
        const auto before = song.getCurrentPosition();
        const auto playsBefore = countDebugLines ("Play command executed"), resumesBefore = countDebugLines ("Resume called");
        engine.getDevicesForTesting().ensureOutputChannels (outputs);
        ASSERT_EQ (engine.getDeviceManager().getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits(), outputs);
        ASSERT_TRUE (waitFor ([&] { return song.isPlaying() && ! machine.startPending(); }));
        EXPECT_EQ (machine.state(), TransportState::rolling);
        EXPECT_TRUE (machine.isRunning());
        EXPECT_GE (song.getCurrentPosition(), before);
        const auto restartedAt = song.getCurrentPosition();
        ASSERT_TRUE (waitFor ([&] { return song.getCurrentPosition() > restartedAt; })) << "the song plays on";
        engine.timerCallback();
        EXPECT_EQ (countDebugLines ("Play command executed"), playsBefore);
        EXPECT_EQ (countDebugLines ("Resume called"), resumesBefore);
    }
    engine.stop();
}

TEST_F (EngineTransportRace, CountStopDuringACountJump)
{
    loadCountSamples();
    startRealTime();
    playSong();
    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE (round);
        engine.setCountJumpTempo (480.0, 4, 4, 0.25 * (1 + round % 4)); // counts of 0.25 s to 1 s
        ASSERT_TRUE (engine.getCountRowsProbeForTesting().countJumpPrimed);
        engine.setBoundaryCountJump (true);
        const auto position = engine.getTransportSnapshot().positionSamples;
        engine.getGraphForTesting().getLoopRegion().setJump (position + 256 * (round % 3), 48000, true);

        // Stop as the count starts, during it, or around its end.
        ASSERT_TRUE (waitFor ([&] { return ! engine.getCountRowsProbeForTesting().boundaryCountJump; })) << "the jump fired";
        const auto from = devices().getBlocksRendered (deviceName);
        ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) >= from + (juce::int64) (round % 4) * 15; }));
        engine.cancelStandaloneCountIn();
        // A jump still starting on the audio thread ends itself there: wait for that side too.
        EXPECT_TRUE (waitFor ([&]
        {
            engine.timerCallback();
            const auto probe = engine.getCountRowsProbeForTesting();
            return ! probe.countJumpActive && ! probe.countJumpFallbackRequested && ! probe.countInRunning && ! probe.standaloneCountInActive
                   && engine.getCountsForTesting().countPhase() == 2;
        })) << "the jump ended and the count flags cleared";
        EXPECT_FALSE (engine.getCountRowsProbeForTesting().countJumpPrimed) << "the stopped count is gone";
        EXPECT_FALSE (engine.getGraphForTesting().getCountIn().isActive()) << "no count left speaking";
        EXPECT_TRUE (waitFor ([&] { return engine.getGraphForTesting().getMusicGain()->getPublishedGain() > 0.999f; })) << "the music is back";
    }
}
// START_CLICK_SECTION over a running section while the audio thread advances it: each start takes
// over at once (its entry, a counter from 0 that moves on) and the clock is on its grid from the
// next block, the replaced section ends without an event, and the last one is the section in force.
TEST_F (EngineTransportRace, ClickSectionStartedOverARunningOne)
{
    startRealTime();
    playSong();
    const auto update = [this]
    {
        engine.timerCallback();
        return lastUpdate();
    };
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE (round);
        const auto id = "e" + juce::String (round);
        engine.startClickSection (id, round % 2 == 0 ? "fixed" : "loop", 120.0 + round, 4, 4, 4, 1.0, {}, {}, {}, {}, {}, false, false);
        EXPECT_EQ (update()["clickSectionEntryId"].toString(), id);
        // Restart at once, after one block, or after a few.
        const auto from = devices().getBlocksRendered (deviceName);
        ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) >= from + round % 4; }));
        const auto sample = (juce::int64) update()["clickSectionSample"];
        EXPECT_LE (sample, (round % 4 + 1) * 256 + 256 * 8) << "the counter restarted with this section";
        // The audio thread puts the section's clock in at the top of its next block.
        EXPECT_TRUE (waitFor ([&] { return engine.getGraphForTesting().getMetronome().isFixedClockActive(); }));
    }
    ASSERT_TRUE (waitFor ([&] { return (juce::int64) update()["clickSectionSample"] > 4096; })) << "the last section advances";
    EXPECT_EQ (countAction ("CLICK_SECTION_COMPLETE"), 0);
    EXPECT_EQ (engine.getClickSectionsForTesting().entryId(), "e19");
    EXPECT_EQ (engine.getClickSectionsForTesting().phase(), ClickSectionPhase::Playing);
    engine.stop();
    EXPECT_TRUE (waitFor ([&] { return ! engine.getGraphForTesting().getMetronome().isFixedClockActive(); }));
}

// SET_CLICK_SECTION_NEXT_SEEK_TARGET while the audio thread advances short sections to their end:
// each section completes once, from the audio thread, seeking to a target that was set for it.
TEST_F (EngineTransportRace, NextSeekTargetChangedWhileTheSectionEnds)
{
    startRealTime();
    playSong();
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE (round);
        events.clear();
        engine.startClickSection ("s", "fixed", 480.0, 4, 4, 1, 0.5, {}, {}, {}, {}, {}, false, false); // 0.5 s
        juce::StringArray targets { "0.500" };
        ASSERT_TRUE (waitFor ([&]
        {
            const double target = 0.25 * (1 + targets.size() % 8);
            engine.setNextSeekTarget ("s", target, "w", "Coro");
            targets.add (juce::String (target, 3));
            engine.timerCallback();
            return ! engine.getClickSectionsForTesting().isActive();
        })) << "the section ends";
        ASSERT_EQ (countAction ("CLICK_SECTION_COMPLETE"), 1);
        const auto line = events[*findDebugLine ("[CLICK-SECTION] COMPLETE entryId=s")]["message"].toString();
        EXPECT_TRUE (line.endsWith (" [audio-thread-fired]")) << line;
        const auto used = line.fromFirstOccurrenceOf (juce::String::fromUTF8 ("seek\xe2\x86\x92"), false, false).upToFirstOccurrenceOf (" ", false, false);
        EXPECT_TRUE (targets.contains (used)) << line;
        EXPECT_TRUE (waitFor ([&] { return engine.getGraphForTesting().getMusicGain()->getPublishedGain() > 0.999f; })) << "the music is back";
    }
}

// SET_BPM and SET_PITCH between pause and resume while the device renders and a short loop wraps:
// the live stretchers flip in and out, the loop is re-armed in samples of each tempo, and the wraps
// go on at the new tempo.
TEST_F (EngineTransportRace, TempoAndPitchChangesWhileTheLoopWraps)
{
    startRealTime();
    playSong();
    engine.setLoopRegion (0.2, 0.5, true);
    const double tempos[] = { 132.0, 120.0, 96.0, 180.0, 120.0 };
    const float pitches[] = { 0.0f, 2.0f, -3.0f, 0.0f, 0.0f };
    for (int round = 0; round < 10; ++round)
    {
        SCOPED_TRACE (round);
        engine.pause();
        engine.setBpm (tempos[round % 5]);
        engine.setPitch (pitches[round % 5]);
        ASSERT_TRUE (liveStretchInForce (engine));
        EXPECT_EQ (engine.getCurrentBpm(), tempos[round % 5]);
        EXPECT_EQ (engine.getLiveStretchForTesting().isStretchBypassed(), tempos[round % 5] == 120.0 && pitches[round % 5] == 0.0f);
        engine.resume();

        events.clear();
        auto& loop = engine.getGraphForTesting().getLoopRegion();
        ASSERT_TRUE (waitFor ([&]
        {
            engine.timerCallback();
            return findAction ("LOOP_TRIGGERED").has_value();
        })) << "the loop wraps at this tempo";
        EXPECT_EQ (loop.lastLoopAt.load(), (int64_t) (0.5 / (tempos[round % 5] / 120.0) * rate));
    }
}

// The sample-accurate jump re-armed from the message thread while the audio thread advances towards
// it: the second arming either replaces the first or, when the first has already fired, fires after
// it (its trigger then lies behind the song, which jumped past it). Never lost, never doubled: the
// last report is the second target, and nothing fires once both are done. Every round arms its
// first trigger a block ahead of where the song is (the seek back to the start that ends a round
// lands at the device's next block, and the next round waits for it).
TEST_F (EngineTransportRace, SampleAccurateJumpReArmedWhileTheAudioThreadAdvances)
{
    startRealTime();
    playSong();
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE (round);
        events.clear();
        const auto now = (double) engine.getTransportSnapshot().positionSamples / rate;
        // A trigger just ahead, replaced by one a little further at once or a block or two later (the
        // audio thread may take either, or fire the first before the second comes).
        engine.setBoundarySeekSA (now + 0.005, 1.0, true);
        const auto firstPosted = devices().getBlocksRendered (deviceName);
        ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) >= firstPosted + (round / 3) % 3; }));
        engine.setBoundarySeekSA (now + 0.002 + 0.01 * (round % 3), 1.0 + 0.1 * round, true);
        const auto second = 1.0 + 0.1 * round;
        std::vector<double> landings;
        const auto collect = [&]
        {
            landings.clear();
            for (const auto& e : events)
                if (actionOf (e) == "BOUNDARY_SEEK_TRIGGERED")
                    landings.push_back ((double) e.getProperty ("newPosition", -1.0));
        };
        ASSERT_TRUE (waitFor ([&]
        {
            engine.timerCallback();
            collect();
            return ! landings.empty() && std::abs (landings.back() - second) < 1.0e-3;
        })) << "the second arming fires | now=" << now << " landings=" << landings.size() << " last=" << (landings.empty() ? -1.0 : landings.back())
             << " pos=" << (double) engine.getTransportSnapshot().positionSamples / rate << " armed=" << engine.getGraphForTesting().getLoopRegion().isJumpArmed()
             << " state=" << nameOf (engine.getTransportForTesting().getMachine().state());
        // Done: nothing fires again.
        const auto from = devices().getBlocksRendered (deviceName);
        ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) > from + 8; }));
        engine.timerCallback();
        collect();
        ASSERT_LE (landings.size(), 2u);
        if (landings.size() == 2)
        {
            EXPECT_NEAR (landings[0], 1.0, 1.0e-3) << "the first fired before it was replaced";
        }
        EXPECT_NEAR (landings.back(), second, 1.0e-3);
        EXPECT_FALSE (engine.getGraphForTesting().getLoopRegion().isJumpArmed());
        for (const auto& [name, bus] : engine.getGraphForTesting().getGroupBuses())
            EXPECT_FALSE (bus->stretch->keepStateOnSeek.load()) << name << ": nothing armed any more";
        const auto landed = engine.getTransportSnapshot().positionSamples;
        engine.seek (0.0);
        ASSERT_TRUE (waitFor ([&] { return engine.getTransportSnapshot().positionSamples < landed; })) << "the song went back to the start";
    }
}

// CANCEL_OVERLAP_TRANSITION while the audio thread begins B's opening or hands off to B (the
// overlay's end and a standalone count lead into it, and the count defers B's click setup to the
// hand-off): in every order the hand-off happens at most once, never after the block in flight when
// the cancel returns, no third phase follows, and the opening falls silent. B, once its opening was
// heard, stays the active song.
TEST_F (EngineTransportRace, OverlapHandOffWhileTheTransitionIsCancelled)
{
    loadCountSamples();
    startRealTime();
    playSong();
    for (int round = 0; round < 16; ++round)
    {
        SCOPED_TRACE (round);
        const auto songId = "song-B" + juce::String (round);
        const bool active = armOverlayHandOff (round);
        if (HasFailure())
            return;
        engine.cancelOverlapTransition();

        const bool committed = engine.getSessionForTesting().getActiveSongId() == songId;
        if (active)
        {
            EXPECT_TRUE (committed) << "B made active stays loaded";
        }
        EXPECT_EQ (countDebugLines ("song B's opening was heard: song B stays active"), committed && ! engine.getTransportSnapshot().playing ? 1 : 0);
        EXPECT_TRUE (overlaysSilent());
        const auto cancelledAt = devices().getBlocksRendered (deviceName);
        ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) > cancelledAt + 2; }));
        const bool started = engine.getTransportSnapshot().playing;
        ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) > cancelledAt + 12; }));
        EXPECT_EQ (engine.getTransportSnapshot().playing, started) << "nothing stays armed after the cancel";
        EXPECT_EQ (engine.getSessionForTesting().getActiveSongId() == songId, committed);
        engine.timerCallback();
        EXPECT_EQ (countDebugLines ("overlap auto-start DONE"), 0);
        engine.cancelStandaloneCountIn();
    }
    engine.stop();
}

// PAUSE while the audio thread may begin B's opening or hand off to B (the overlay's end and a
// standalone count lead into it, the count defers B's click setup to the hand-off): a pause before
// the opening began pauses A and the setup belongs to nobody; once the opening was heard, B is the
// song paused, B's click setup is applied exactly once (by the hand-off, by the pause's fallback, or
// by an activation after the count) and no third phase follows.
TEST_F (EngineTransportRace, OverlapHandOffWhileThePauseSettlesIt)
{
    loadCountSamples();
    startRealTime();
    playSong();
    int committedRounds = 0, uncommittedRounds = 0;
    for (int round = 0; round < 16; ++round)
    {
        SCOPED_TRACE (round);
        const auto songId = "song-B" + juce::String (round);
        const bool active = armOverlayHandOff (round);
        if (HasFailure())
            return;
        engine.pause();
        AudioThreadLog::shared().drain();

        const bool committed = engine.getSessionForTesting().getActiveSongId() == songId;
        (committed ? committedRounds : uncommittedRounds)++;
        if (active)
        {
            EXPECT_TRUE (committed) << "B made active stays the song paused";
        }
        // Deferred while the count spoke (and then fired), or installed by an activation after it.
        EXPECT_EQ (countDebugLines ("[TRANSITION] deferred metronome FIRING (audio thread, overlapStart)")
                       + countDebugLines ("[TRANSITION] deferred metronome FIRING (message thread, FALLBACK path)")
                       + countDebugLines ("activatePreloaded METRONOME SETUP | deferCueSetup=NO"),
                   committed ? 1 : 0)
            << "B's click setup applied once when B is the song paused, else not at all";
        EXPECT_EQ (countDebugLines ("[TRANSITION] pause mid-transition -> count/overlay cancelled | B armed & paused (transition committed)"),
                   committed ? 1 : 0);
        EXPECT_EQ (countDebugLines ("[TRANSITION] pause mid-transition -> count/overlay cancelled"), 1);
        EXPECT_TRUE (overlaysSilent());

        const auto pausedAt = devices().getBlocksRendered (deviceName);
        ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) > pausedAt + 4; }));
        EXPECT_FALSE (engine.getTransportSnapshot().playing) << "the song stays paused";
        engine.timerCallback();
        EXPECT_EQ (countDebugLines ("overlap auto-start DONE"), 0);
        engine.cancelStandaloneCountIn();
    }
    engine.stop();
    // The rounds landed on both sides of the opening's beginning.
    EXPECT_GT (committedRounds, 0);
    EXPECT_GT (uncommittedRounds, 0);
}

// STOP while the audio thread may begin B's opening or hand off to B (the overlay's end and a
// standalone count lead into it): in every order the stop ends the transition, before B's opening or
// behind it, B made active or not: nothing plays after it, no hand-off comes later and no third phase
// follows.
TEST_F (EngineTransportRace, OverlapHandOffWhileTheStopEndsIt)
{
    loadCountSamples();
    startRealTime();
    playSong();
    int activeRounds = 0;
    for (int round = 0; round < 8; ++round)
    {
        SCOPED_TRACE (round);
        activeRounds += armOverlayHandOff (round) ? 1 : 0;
        if (HasFailure())
            return;
        engine.stop();
        AudioThreadLog::shared().drain();
        EXPECT_TRUE (overlaysSilent());

        const auto stoppedAt = devices().getBlocksRendered (deviceName);
        const auto takeoverBlocks = (int64_t) std::ceil (Overlap::takeoverLeadSeconds * rate / 256.0);
        ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) > stoppedAt + takeoverBlocks + 12; }));
        EXPECT_FALSE (engine.getTransportSnapshot().playing) << "nothing plays after the stop";
        engine.timerCallback();
        EXPECT_FALSE (engine.getTransportSnapshot().playing);
        EXPECT_EQ (countDebugLines ("overlap auto-start DONE"), 0);
        engine.cancelStandaloneCountIn();
    }
    EXPECT_GT (activeRounds, 0);
}

// A reset while the complement fill of an activated head-only stem writes into the samples that
// play: the fill ends, the samples go with the last of their holders, and the device renders on.
TEST_F (EngineTransportRace, ResetDuringAComplementFill)
{
    // Ten minutes of a generated mono stem: its fill takes a while.
    TempFolder temp;
    const auto file = temp / "stem.scripted";
    constexpr int64_t length = (int64_t) (600.0 * rate);
    ASSERT_TRUE (file.replaceWithText ("48000 16 " + juce::String (length) + " -1"));
    engine.getFormatManagerForTesting().registerFormat (new ScriptedFormat(), false);
    startRealTime();

    int resetsDuringAFill = 0;
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE (round);
        // Only the first chunk decoded, the rest left to the fill.
        auto session = std::make_shared<PreloadedSession>();
        session->songId = "head-only";
        session->sampleRate = rate;
        PreloadedTrack track;
        track.trackId = "s";
        track.busOverride = "drums";
        track.samples->int16Channels = std::make_unique<std::vector<Int16ChannelData>> (1);
        track.samples->int16Channels->front().allocate (length);
        track.samples->loadMap.reset (length);
        track.samples->loadMap.markLoaded (0);
        track.isHeadOnly = true;
        track.headEndSample = ChunkLoadMap::defaultChunkSize;
        track.totalSamples = length;
        track.complementSource = file.getFullPathName();
        const std::weak_ptr<StemSamples> samples = track.samples;
        session->tracks.push_back (std::move (track));
        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (std::move (session));

        PreloadActivation::Request request;
        request.songId = "head-only";
        request.autoPlay = true;
        ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (request));
        resetsDuringAFill += engine.getSongLoadsForTesting().getLoader()->isBusy() ? 1 : 0;
        engine.reset();

        EXPECT_TRUE (waitFor ([&] { return ! engine.getSongLoadsForTesting().getLoader()->isBusy(); }));
        EXPECT_TRUE (engine.getSessionForTesting().stems().empty());
        // A fill that ended first still has its completion mark queued on the message thread.
        EXPECT_TRUE (runMessageLoopUntil ([&] { return samples.expired(); }, 20000)) << "the samples are freed once the fill has let go";
        const auto from = devices().getBlocksRendered (deviceName);
        ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) > from + 2; })) << "the device renders on";
    }
    EXPECT_GT (resetsDuringAFill, 0) << "no reset met a running fill";
}

// An activation with auto-play asked while the song plays makes the next song ready under it, and
// the device switches to it at the top of a block. What the message thread asks before the tick has
// completed the switch leaves the last asked in force: nothing (the tick completes it), a second
// activation (the first completes, then the second), a reset (the switch completes, then the reset
// ends it) or a stop (the song that took over stands). The buses then hold the stems of the song in
// force alone, the song before's are gone, and no preloaded record outlives its activation.
TEST_F (EngineTransportRace, WhatFollowsAnActivationUnderThePlayingSongWins)
{
    struct Then
    {
        const char* what;
        enum { nothing, secondActivation, reset, stop, takesEngine } act;
    };
    const Then cases[] = { { "nothing", Then::nothing }, { "a second activation", Then::secondActivation },
                           { "a reset", Then::reset }, { "a stop", Then::stop }, { "an action that takes the engine", Then::takesEngine } };

    startRealTime();
    const auto activateWithAutoPlay = [this] (const juce::String& songId)
    {
        PreloadActivation::Request request;
        request.songId = songId;
        request.autoPlay = true;
        return engine.getPreloadActivationForTesting().activatePreloadedSong (request);
    };
    const auto sessionLoaded = [this] (const juce::String& songId)
    {
        const std::lock_guard<std::mutex> hold (eventsLock);
        std::vector<juce::String> order;
        for (const auto& e : events)
            if (actionOf (e) == "SESSION_LOADED" && (bool) e.getProperty ("wasPreloaded", false))
                order.push_back (e.getProperty ("songId", {}).toString());
        return std::find (order.begin(), order.end(), songId) - order.begin();
    };

    int round = 0;
    for (const auto& then : cases)
    {
        SCOPED_TRACE (then.what);
        ++round;
        if (! engine.getSessionForTesting().isReady())
            playSong();
        if (! engine.getTransportSnapshot().playing)
        {
            engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
            const auto from = devices().getBlocksRendered (deviceName);
            ASSERT_TRUE (waitFor ([&] { return devices().getBlocksRendered (deviceName) > from + 2; }));
        }
        engine.timerCallback();
        {
            const std::lock_guard<std::mutex> hold (eventsLock);
            events.clear();
        }
        auto& activation = engine.getPreloadActivationForTesting();
        const auto songB = "song-B" + juce::String (round), songC = "song-C" + juce::String (round);
        const std::weak_ptr<PreloadedSession> recordB = preloadRampSong (songB, 4.0);
        ASSERT_TRUE (activateWithAutoPlay (songB));
        // Made ready under the song before. The device's next block may carry the switch out before
        // the activation returns (it looks once more after posting it): what follows then comes after
        // the switch, and must win all the same.
        ASSERT_EQ (countDebugLines ("activatePreloaded SWITCH posted | songId=" + songB), 1) << "the song before plays while the next is made ready";

        std::weak_ptr<PreloadedSession> recordC;
        juce::String inForce = songB;
        switch (then.act)
        {
            case Then::nothing: break;
            case Then::secondActivation:
                recordC = preloadRampSong (songC, 4.0);
                ASSERT_TRUE (activateWithAutoPlay (songC));
                inForce = songC;
                break;
            case Then::reset: engine.reset(); inForce = {}; break;
            case Then::stop: engine.stop(); break;
            case Then::takesEngine:
                // What the front end asks right after the activation (a seek, a loop, a key) acts on
                // the song it activated: that song is the active one before the action runs.
                engine.settlePendingSongChange();
                EXPECT_FALSE (activation.switchPending());
                EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), songB) << "before any tick";
                break;
        }
        EXPECT_TRUE (waitFor ([&]
        {
            engine.timerCallback();
            return ! activation.switchPending();
        })) << "the tick completes the switch";

        EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), inForce);
        EXPECT_EQ (engine.getGraphForTesting().getGroupBus ("drums")->mixer.numInputs(), inForce.isEmpty() ? 0 : 1);
        EXPECT_EQ (engine.getSessionForTesting().trackCount(), inForce.isEmpty() ? 0 : 1);
        EXPECT_EQ (engine.getSessionForTesting().findTrack ("d"), nullptr) << "the song before's stem is gone";
        EXPECT_EQ (engine.getGraphForTesting().getMasterTransport().isPlaying(),
                   then.act == Then::nothing || then.act == Then::secondActivation || then.act == Then::takesEngine);
        EXPECT_TRUE (recordB.expired());
        EXPECT_TRUE (recordC.expired());
        // Every activation asked is answered, in the order asked.
        EXPECT_EQ (sessionLoaded (songB), 0);
        if (then.act == Then::secondActivation)
            EXPECT_EQ (sessionLoaded (songC), 1);
        EXPECT_EQ (countAction ("ACTIVATE_PRELOADED_FAILED"), 0);
    }
}

// UPDATE_PAD and UPDATE_PAD2 with the continue flag, changing files faster than they decode and
// crossfade, while both slots play on the device's own thread: memory (16-bit and float), streaming
// and resampled chains come and go through the pad mixer. Once the changes stop, each slot plays
// its last file, every old chain has left, and the cache holds only what the slots hold.
TEST_F (EngineTransportRace, PadFilesChangedRapidlyWithTheContinueFlag)
{
    startRealTime();
    playSong();
    TempFolder temp;
    // Under 1,000,000 bytes a pad stays in memory (while the resident total allows); above, it streams.
    engine.getPadBankForTesting().setPadRamThresholdForTesting (1000000);
    const auto write = [&] (const char* name, double seconds, double fileRate, FixtureFormat format, double hz)
    {
        const auto file = temp / name;
        EXPECT_TRUE (writeAudioFile (file, makeSine (2, (int) (seconds * fileRate), fileRate, hz, 0.3f), fileRate, format));
        return file.getFullPathName();
    };
    const juce::String files[] = { write ("int16.wav", 4.0, rate, FixtureFormat::wav16, 220.0),             // 768,000 bytes
                                   write ("float.wav", 2.0, rate, FixtureFormat::wav24, 220.0),             // 768,000
                                   write ("streamed.wav", 8.0, rate, FixtureFormat::wav16, 220.0),          // 1,536,000
                                   write ("resampled.wav", 5.0, 44100.0, FixtureFormat::wav16, 330.0),      // 882,000
                                   write ("resampledStreamed.wav", 4.0, 44100.0, FixtureFormat::wav24, 330.0) }; // 1,411,200
    const float fades[] = { 0.0f, 0.03f, 0.1f, 0.25f };
    const auto update = [&] (int slot, bool enabled, const juce::String& file, float volumeDb, float fade)
    {
        if (slot == 1)
            engine.updatePad (enabled, file, volumeDb, fade);
        else
            engine.updatePad2 (enabled, file, volumeDb, fade);
    };
    const auto waitBlocks = [&] (int blocks)
    {
        const auto from = devices().getBlocksRendered (deviceName);
        return runMessageLoopUntil ([&] { return devices().getBlocksRendered (deviceName) >= from + blocks; });
    };

    std::mt19937 random (15);
    for (int round = 0; round < 60; ++round)
    {
        SCOPED_TRACE (round);
        const int slot = 1 + (int) (random() % 2);
        engine.setContinuePad (true, true);
        // Mostly file changes; now and then a switch-off, which the next file brings back.
        update (slot, random() % 8 != 0, files[random() % std::size (files)], -6.0f + (float) (round % 4), fades[random() % std::size (fades)]);
        // The next change comes at once, after a block, or after a few (answers and fades in between).
        ASSERT_TRUE (waitBlocks ((int) (random() % 6)));
    }

    EXPECT_GT (log.count ("cleanup queued after crossfade."), 0) << "the changes crossfaded";
    EXPECT_GT (log.count ("AudioEngine: Pad STREAMING"), 0) << "streaming chains came and went";
    // The last files: a streamed one on slot 1 and a resampled one in memory on slot 2.
    engine.setContinuePad (true, true);
    update (1, true, files[2], 0.0f, 0.05f);
    update (2, true, files[3], 0.0f, 0.05f);
    const auto playing = [&] (int slot, const juce::String& file)
    {
        const auto chain = engine.getPadBankForTesting().getPadStreamForTesting (slot, false);
        return chain != nullptr && chain->file == file;
    };
    ASSERT_TRUE (runMessageLoopUntil ([&] { return playing (1, files[2]) && playing (2, files[3]); }));
    ASSERT_TRUE (runMessageLoopUntil ([&]
    {
        return engine.getPadBankForTesting().getPadGainForTesting (1, true) == nullptr && engine.getPadBankForTesting().getPadGainForTesting (2, true) == nullptr
               && engine.getPadBankForTesting().getPadCacheSize() == 2;
    })) << "the crossfades end and only the slots' pads stay cached (" << engine.getPadBankForTesting().getPadCacheSize() << " entries)";
    for (int slot : { 1, 2 })
    {
        const auto pad = engine.getPadBankForTesting().findCachedPad (files[slot == 1 ? 2 : 3]);
        ASSERT_NE (pad, nullptr) << "slot " << slot;
        EXPECT_EQ (pad->useCount.load(), 1) << "slot " << slot;
    }

    // Both pads sound at full level once their fades are in: two sines of 0.3 at 220 and 330 Hz
    // peak above either alone.
    const auto padPeak = [&]
    {
        engine.timerCallback();
        const std::scoped_lock sl (eventsLock);
        return (double) lastUpdate()["padPeak"];
    };
    EXPECT_TRUE (runMessageLoopUntil ([&] { return padPeak() > 0.35; })) << padPeak();

    // Removed pads leave the cache once their chains are gone.
    update (1, true, {}, 0.0f, 0.0f);
    update (2, true, {}, 0.0f, 0.0f);
    engine.releaseAllPads();
    EXPECT_EQ (engine.getPadBankForTesting().getPadCacheSize(), 0);
    ASSERT_TRUE (waitBlocks (4)) << "the device renders on";
}
} // namespace quorvelle::test
