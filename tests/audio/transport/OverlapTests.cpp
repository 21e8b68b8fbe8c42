#include "audio/transport/Overlap.h"

#include "audio/graph/GainStages.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quorvelle
{
namespace
{
using Requests = std::vector<std::string>;

std::string number (double value) { return juce::String (value, 2).toStdString(); }

// The step's line when B's opening begins.
const std::string opened = "audit [TRANSITION] song A ended: song B's opening plays while B is made active (audio thread)";

// Records what a transition asks of the engine, one short line per request, in order; the debug log
// goes to its own list.
struct RecordingClient final : OverlapClient
{
    Requests requests;
    std::vector<juce::String> logLines;
    bool playing = true;
    bool activationSucceeds = true;
    // The standalone count's flag is set, and whether the count still speaks.
    bool standaloneCountFlag = false, countSpeaks = true;
    // A device renders on a thread of its own: what the planner posts waits for a block's top.
    bool devicesRender = false;
    HandoffLevels levels { 0.8f, -1.0f };
    std::optional<OverlaySession> session;
    // Runs inside B's activation, where the real activation stores B's deferred click setup.
    std::function<void()> duringActivation;

    void log (const juce::String& line) override { logLines.push_back (line); }
    void auditLine (const char* line) noexcept override { requests.push_back (std::string ("audit ") + line); }
    void dumpAudio (const juce::String& tag) override { requests.push_back ("dump " + tag.toStdString()); }
    double deviceRate() override { return 48000.0; }
    bool transportPlaying() override { return playing; }
    // Song A stood at its end for this long (negative: it does not).
    double endedMs = -1.0;
    double msSinceSongEnded() override { return endedMs; }
    StandaloneCount standaloneCount() override
    {
        return ! standaloneCountFlag ? StandaloneCount::none : countSpeaks ? StandaloneCount::speaking : StandaloneCount::ended;
    }
    std::optional<OverlaySession> preloadedSession() override { return session; }
    bool activateSong (const juce::String& songId, double startPosition) override
    {
        requests.push_back ("activate " + songId.toStdString() + " at " + number (startPosition));
        if (duringActivation)
            duringActivation();
        return activationSucceeds;
    }
    void placeSong (double songTime) override { requests.push_back ("place at " + number (songTime)); }
    int64_t transportSampleOf (double songTime) override { return (int64_t) (songTime * 48000.0); }
    HandoffLevels handoffLevels() override { return levels; }
    void unmuteInternalSources (bool click, bool guide) override
    {
        requests.push_back (std::string ("unmute") + (click ? " click" : "") + (guide ? " guide" : ""));
    }
    bool takeStandaloneCount() override
    {
        requests.push_back ("standalone taken");
        return std::exchange (standaloneCountFlag, false);
    }
    void applyDeferredSetup (double songPosition) override { requests.push_back ("apply setup at " + number (songPosition)); }
    int startOffset = -1;
    void startTransportAt (int offset) noexcept override
    {
        requests.push_back ("start");
        startOffset = offset;
    }
    bool deviceRendersElsewhere() override { return devicesRender; }
    // No block renders here: what a block would owe stays owed.
    void waitForDeviceWhile (const std::function<bool()>&) override {}
    // What the audio block rendering while the engine waits for it does before it ends.
    std::function<void()> blockInFlight;
    void waitForBlockInFlight() override
    {
        requests.push_back ("wait for block");
        if (blockInFlight)
            std::exchange (blockInFlight, {}) ();
    }

    bool logged (const char* text) const
    {
        for (const auto& line : logLines)
            if (line.contains (text))
                return true;
        return false;
    }
};

juce::AudioBuffer<float> filled (int samples)
{
    juce::AudioBuffer<float> buffer (2, samples);
    buffer.clear();
    for (int i = 0; i < samples; ++i)
        buffer.setSample (0, i, 0.5f);
    return buffer;
}

struct Harness
{
    RecordingClient client;
    std::array<OverlaySampleSource, 3> overlays;
    Overlap overlap { client };

    Harness() { overlap.attach ({ nullptr, nullptr, nullptr, nullptr, nullptr, { &overlays[0], &overlays[1], &overlays[2] } }); }

    Requests take() { return std::exchange (client.requests, {}); }

    bool anyOverlayPlaying()
    {
        for (auto& overlay : overlays)
            if (overlay.isPlaying())
                return true;
        return false;
    }

    // What B's activation leaves when a standalone count speaks: its click setup kept for the hand-off.
    void storeSetupDuringActivation()
    {
        client.duringActivation = [this]
        {
            auto& setup = overlap.deferred;
            setup.originalBpm = 96.0;
            setup.beatTimes = { 0.0, 0.625, 1.25 };
            setup.beatNumbers = { 1, 2, 3 };
            setup.timeSignatureValid = true;
            setup.stored = true;
            setup.clickWaiting = true;
        };
    }

    // Song B waits in the slot: each of its layers' windows is 0.1 s of a constant (an opening of
    // 4800 samples), and a device renders on its own thread.
    void preloadB()
    {
        client.devicesRender = true;
        client.session = OverlaySession { "songB", 48000.0, 120.0, 0.0, false, 1, nullptr, [] (OverlayLayer, double, double)
                                          { return std::make_unique<juce::AudioBuffer<float>> (filled (4800)); } };
    }
    // A router block in which song A ends: B's opening, when it waits, begins `offset` samples in.
    void openInBlock (int offset)
    {
        auto& step = overlap.step();
        step.beginBlock();
        if (step.openingWaits())
            step.beginOpening (offset);
        step.endBlock();
    }
    // A router block in which B takes over from its opening when the hand-off is armed on it.
    void takeOverInBlock()
    {
        auto& step = overlap.step();
        step.beginBlock();
        if (step.waitsForHandoff() && step.overlayEndStartsSong())
            step.handOff (overlays[0].samplesLeft(), HandoffCue::overlayEnd);
        step.endBlock();
    }

    // A router block: the step takes what was posted at its top, then the router hands off at
    // `offset` (a count's end) when the next song waits; the block ends.
    void beginBlock() { overlap.step().beginBlock(); }
    void handOffAndEndBlock (int offset)
    {
        auto& step = overlap.step();
        if (step.waitsForHandoff())
            step.handOff (offset, HandoffCue::countEnd);
        step.endBlock();
    }
    void handOffInBlock (int offset)
    {
        beginBlock();
        handOffAndEndBlock (offset);
    }
};

void expectIdle (const Overlap& overlap)
{
    EXPECT_TRUE (overlap.transitionSongId.isEmpty());
    EXPECT_FALSE (overlap.transitionScheduled);
    EXPECT_FALSE (overlap.transitionArmed);
    EXPECT_FALSE (overlap.transitionPreloadArmed);
    EXPECT_FALSE (overlap.transitionFinished);
    EXPECT_FALSE (overlap.handoffPending());
    EXPECT_FALSE (overlap.handedOff());
    EXPECT_FALSE (overlap.overlayPlaying);
    EXPECT_FALSE (overlap.deferred.stored);
    EXPECT_FALSE (overlap.deferred.afterCount);
    EXPECT_FALSE (overlap.deferred.clickWaiting);
}

TEST (Overlap, ATransitionPlaysBsOpeningAfterAActivatesBBehindItAndHandsOffWhereItTakesOver)
{
    Harness h;
    h.preloadB();
    h.storeSetupDuringActivation();
    h.overlap.schedule ("songB", 12.0, 100.0, true, 3.0, false);

    // Song A far from its end: nothing yet.
    EXPECT_FALSE (h.overlap.runPhases (50.0));
    EXPECT_TRUE (h.take().empty());

    // The first phase, within the margin of A's end: B's opening waits in the overlays; A is left
    // alone (no activation, no fade).
    EXPECT_TRUE (h.overlap.runPhases (100.0 - Overlap::activationMarginSeconds + 0.01));
    EXPECT_TRUE (h.take().empty());
    EXPECT_TRUE (h.overlap.handoffPending());
    EXPECT_FALSE (h.overlap.transitionArmed);
    EXPECT_FALSE (h.overlap.transitionPreloadArmed) << "a stop before A's end ends the transition";
    EXPECT_TRUE (h.overlap.transitionSongId.isEmpty());
    EXPECT_EQ (h.overlays[0].openingLength(), 4800);
    EXPECT_TRUE (h.overlays[0].openingWaits());
    EXPECT_FALSE (h.overlays[0].isPlaying());
    // Until A ends the tick waits.
    EXPECT_FALSE (h.overlap.runPhases (99.8));
    EXPECT_TRUE (h.take().empty());

    // A ends: the opening begins; the next tick activates B behind it, places it a quarter of a
    // second ahead (the opening's end here) and arms the hand-off there, with the fade-in reached.
    h.openInBlock (100);
    EXPECT_TRUE (h.overlays[0].isPlaying());
    EXPECT_TRUE (h.overlap.runPhases (100.0));
    EXPECT_EQ (h.take(), (Requests { opened, "activate songB at 12.00", "place at 12.10" }));
    EXPECT_TRUE (h.overlap.transitionArmed);
    EXPECT_TRUE (h.overlap.transitionPreloadArmed);
    EXPECT_NEAR (h.overlap.plan().songStartSeconds, 12.1, 1.0 / 48000.0);
    EXPECT_EQ (h.overlap.plan().openingEnd, 4800);
    EXPECT_FLOAT_EQ (h.overlap.plan().clickGain, 0.8f);
    EXPECT_FLOAT_EQ (h.overlap.plan().guideGain, -1.0f);
    EXPECT_FALSE (h.overlap.runPhases (100.1));

    // The hand-off on the opening's end: the deferred setup once, the start.
    h.takeOverInBlock();
    auto handOff = h.take();
    ASSERT_EQ (handOff.size(), 2u);
    EXPECT_EQ (handOff[0], "audit [TRANSITION] deferred metronome FIRING (audio thread, overlapStart) | bpm=96.0 | beatmap=3 | hasTs=Y");
    EXPECT_EQ (handOff[1], "start");
    {
        // One fade, begun on B's first sample (100 samples into A's last block), now B's own chain's
        // too: its 3 s run on from there, half way 1.5 s after B's first sample.
        auto& step = h.overlap.step();
        step.beginBlock();
        auto* fade = step.nextSongFade();
        ASSERT_NE (fade, nullptr);
        EXPECT_TRUE (fade->songFades());
        EXPECT_FLOAT_EQ (fade->levelAt (100), 0.0f);
        EXPECT_NEAR (fade->levelAt (100 + 72000), 0.5f, 1.0e-5f);
        EXPECT_FLOAT_EQ (fade->levelAt (100 + 144000), 1.0f);
        EXPECT_FLOAT_EQ (fade->levelAt (99), 1.0f) << "before B's first sample nothing of B fades";
        step.endBlock();
    }

    // The third phase: the count stops, the internal click's mute follows its level, and the rest of
    // the setup applies where B took over; the fade under way is left alone.
    EXPECT_TRUE (h.overlap.runPhases (12.2));
    EXPECT_EQ (h.take(), (Requests { "dump at-start(Phase3)", "standalone taken", "unmute click", "apply setup at 12.10" }));
    EXPECT_FALSE (h.overlap.deferred.clickWaiting);
    EXPECT_TRUE (h.client.logged ("[TRANSITION] overlap auto-start DONE -> Song B transport running"));
    EXPECT_FALSE (h.overlap.transitionArmed);
    EXPECT_FALSE (h.overlap.transitionPreloadArmed);
    EXPECT_FALSE (h.overlap.transitionFinished);
    EXPECT_FALSE (h.overlap.handedOff());
    EXPECT_GT (h.overlap.dumpDeadlineMs(), 0.0); // the one-second dump is due
}

// B never starts on a sample of its opening that has already played: an opening that has played
// past the takeover asked for (the block that takes the plan came late) arms nothing, and the
// tick places B again ahead of where the opening plays now.
TEST (Overlap, ATakeoverTheOpeningHasPlayedPastIsPlacedAgain)
{
    Harness h;
    h.preloadB();
    h.client.session->build = [] (OverlayLayer, double, double) { return std::make_unique<juce::AudioBuffer<float>> (filled (48000)); };
    h.overlap.schedule ("songB", 0.0, 10.0, false, 5.0, false);
    ASSERT_TRUE (h.overlap.runPhases (9.9));
    h.openInBlock (0);
    ASSERT_TRUE (h.overlap.runPhases (10.0));
    EXPECT_EQ (h.take(), (Requests { opened, "activate songB at 0.00", "place at 0.25" }));

    // The opening plays 0.3 s before the block that takes the plan.
    juce::AudioBuffer<float> block (2, 14400);
    h.overlays[0].getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 14400));
    h.takeOverInBlock();
    EXPECT_TRUE (h.take().empty()) << "no start on a sample already played";
    EXPECT_TRUE (h.overlap.runPhases (10.3));
    EXPECT_EQ (h.take(), (Requests { "place at 0.55" }));
    h.takeOverInBlock();
    EXPECT_EQ (h.take(), (Requests { "start" }));
    EXPECT_TRUE (h.overlap.runPhases (10.6));
    EXPECT_TRUE (h.client.logged ("[TRANSITION] overlap auto-start DONE -> Song B transport running"));
}

// A seek is A's while A plays. Once A has ended it is B's: held while B's opening leads in, B is
// placed there where it takes over (not where its opening plays); with B armed behind the opening it
// moves B, and the plan the hand-off carries out (B's click) follows it.
TEST (Overlap, ASeekOnceSongAHasEndedIsSongBs)
{
    Harness h;
    h.preloadB();
    h.overlap.schedule ("songB", 12.0, 100.0, false, 3.0, false);
    EXPECT_TRUE (h.overlap.runPhases (100.0 - Overlap::activationMarginSeconds + 0.01));
    EXPECT_FALSE (h.overlap.holdSeek (5.0)) << "A plays: the seek is A's";

    h.openInBlock (100);
    h.client.playing = false;
    h.take();
    EXPECT_TRUE (h.overlap.holdSeek (5.0));
    EXPECT_TRUE (h.overlap.runPhases (100.0));
    EXPECT_EQ (h.take(), (Requests { "activate songB at 12.00", "place at 5.00" }));
    EXPECT_DOUBLE_EQ (h.overlap.plan().songStartSeconds, 5.0);

    EXPECT_FALSE (h.overlap.holdSeek (7.0)) << "B is active: the seek moves B itself";
    EXPECT_DOUBLE_EQ (h.overlap.plan().songStartSeconds, 7.0);
    h.takeOverInBlock();
    EXPECT_EQ (h.take(), (Requests { "start" }));
    EXPECT_TRUE (h.overlap.runPhases (7.1));
    EXPECT_FALSE (h.overlap.handoffPending());
}

// A seek asked while B stands active behind its opening is heard at once: B, placed there, takes
// over on the first sample of the next block, wherever its opening plays then, not where the
// opening was to end.
TEST (Overlap, ASeekWhileBStandsBehindItsOpeningTakesOverAtTheNextBlock)
{
    Harness h;
    h.preloadB();
    h.overlap.schedule ("songB", 12.0, 100.0, false, 3.0, false);
    EXPECT_TRUE (h.overlap.runPhases (100.0 - Overlap::activationMarginSeconds + 0.01));
    h.openInBlock (0);
    h.client.playing = false;
    EXPECT_TRUE (h.overlap.runPhases (100.0));
    EXPECT_EQ (h.overlap.plan().openingEnd, 4800);
    h.take();

    // 1000 samples of the opening played, 3800 left before the end the plan asked.
    juce::AudioBuffer<float> block (2, 1000);
    h.overlays[0].getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 1000));
    ASSERT_EQ (h.overlays[0].openingPosition(), 1000);

    EXPECT_FALSE (h.overlap.holdSeek (5.0)) << "B is active: the seek moves B itself";
    EXPECT_DOUBLE_EQ (h.overlap.plan().songStartSeconds, 5.0);
    h.takeOverInBlock();
    EXPECT_EQ (h.take(), (Requests { "start" }));
    EXPECT_EQ (h.client.startOffset, 0) << "B starts on the block's first sample";
    EXPECT_FALSE (h.overlays[0].isPlaying()) << "the opening ended where it played";
    EXPECT_EQ (h.overlays[0].openingPosition(), 1000);

    // Nothing starts B again.
    h.takeOverInBlock();
    EXPECT_TRUE (h.take().empty());
    EXPECT_TRUE (h.overlap.runPhases (5.1));
    EXPECT_FALSE (h.overlap.handoffPending());
}

TEST (Overlap, TheFirstPhasePreparesBsOpeningWhileAPlaysOrOnceItHasEnded)
{
    // What leads into B when the tick comes (the router waits for it, not the planner): a count
    // overlay that drives the hand-off, a standalone count that speaks or has ended.
    enum class Lead { none, overlay, count, countEnded };
    constexpr int64_t atTheEndTime = 100 * 48000;
    struct Case
    {
        const char* name;
        bool startImmediately, playing, preloaded, device;
        double songTime, endedMs;
        Lead lead;
        Requests expected;
        bool opens;
        int64_t cutSample; // where A is cut for the opening (when it opens)
        const char* line;  // a line that says how B starts (null: none)
    };
    const char* aEnded = "[TRANSITION] late hand-off: song A ended";
    const char* atOnce = "[TRANSITION] F4 region-as-count: B starts at once";
    const char* withoutOpening = "[TRANSITION] song B made active without its opening";
    const Case cases[] = {
        { "before the margin", false, true, true, true, 10.0, -1.0, Lead::none, {}, false, 0, nullptr },
        { "transport stopped", false, false, true, true, 99.9, -1.0, Lead::none, {}, false, 0, nullptr },
        { "at once, mid-song: A is cut", true, true, true, true, 10.0, -1.0, Lead::none, {}, true, 0, atOnce },
        { "at once, but stopped", true, false, true, true, 10.0, -1.0, Lead::none, {}, false, 0, nullptr },
        { "in the margin, nothing leads", false, true, true, true, 99.7, -1.0, Lead::none, {}, true, atTheEndTime, nullptr },
        { "in the margin, an overlay leads", false, true, true, true, 99.7, -1.0, Lead::overlay, {}, true, atTheEndTime, nullptr },
        { "in the margin, a count leads", false, true, true, true, 99.7, -1.0, Lead::count, {}, true, atTheEndTime, nullptr },
        { "in the margin, the count has ended", false, true, true, true, 99.7, -1.0, Lead::countEnded, {}, true, atTheEndTime, nullptr },
        // The tick was held across the margin and A's end: the first tick after it prepares B's
        // opening, which starts at once.
        { "A ended before the tick", false, false, true, true, 100.0, 800.0, Lead::none, {}, true, atTheEndTime, aEnded },
        { "A ended short of the end time given", false, false, true, true, 60.0, 3000.0, Lead::none, {}, true, atTheEndTime, aEnded },
        { "A ended, a count leads", false, false, true, true, 100.0, 800.0, Lead::count, {}, true, atTheEndTime, aEnded },
        // Without a device that renders the blocks B is made active and starts at once; without
        // B in the slot the activation is asked, and refuses it.
        { "no device renders", false, true, true, false, 99.7, -1.0, Lead::none, { "activate songB at 4.00", "start" }, false, 0,
          withoutOpening },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Harness h;
        if (c.preloaded)
            h.preloadB();
        h.client.devicesRender = c.device;
        h.client.playing = c.playing;
        h.client.endedMs = c.endedMs;
        h.client.standaloneCountFlag = c.lead == Lead::count || c.lead == Lead::countEnded;
        h.client.countSpeaks = c.lead == Lead::count;
        h.overlap.schedule ("songB", 4.0, 100.0, false, 5.0, c.startImmediately);
        if (c.lead == Lead::overlay)
            h.overlap.startCountOverlay (2.0, 4.0, true);
        h.take();
        h.overlap.runPhases (c.songTime);
        EXPECT_EQ (h.take(), c.expected);
        EXPECT_EQ (h.overlap.transitionArmed, ! c.expected.empty()) << "B is made active only once its opening plays";
        auto& step = h.overlap.step();
        step.beginBlock();
        EXPECT_EQ (step.openingWaits(), c.opens);
        if (c.opens)
            EXPECT_EQ (step.songCutSample(), c.cutSample);
        step.endBlock();
        EXPECT_EQ (h.client.logged ("[TRANSITION] late hand-off"), c.line == aEnded);
        if (c.line != nullptr)
            EXPECT_TRUE (h.client.logged (c.line));
    }
}

TEST (Overlap, AFailedActivationDisarmsEverythingAndLeavesNothingSounding)
{
    // Without B in the slot, and with B taken from the slot while its opening played.
    for (const bool behindOpening : { false, true })
    {
        SCOPED_TRACE (behindOpening ? "behind the opening" : "B not preloaded");
        Harness h;
        if (behindOpening)
            h.preloadB();
        h.client.activationSucceeds = false;
        h.client.standaloneCountFlag = true;
        h.overlap.schedule ("songB", 0.0, 30.0, true, 2.0, false);
        h.overlap.startCountOverlay (0.0, 1.0, true);

        EXPECT_TRUE (h.overlap.runPhases (29.9));
        if (behindOpening)
        {
            EXPECT_TRUE (h.take().empty());
            h.openInBlock (0);
            EXPECT_TRUE (h.overlap.runPhases (30.0));
        }
        const Requests expected = behindOpening ? Requests { opened, "activate songB at 0.00", "standalone taken" }
                                                : Requests { "activate songB at 0.00", "standalone taken" };
        EXPECT_EQ (h.take(), expected);
        EXPECT_TRUE (h.client.logged ("[TRANSITION] GUARD Phase 1 ABORT"));
        expectIdle (h.overlap);
        EXPECT_FALSE (h.anyOverlayPlaying());
        EXPECT_FALSE (h.overlays[0].openingWaits());
        EXPECT_FALSE (h.overlap.runPhases (30.1));
    }
}

TEST (Overlap, AResetAtAnyStepLeavesNothingArmedOrSounding)
{
    enum class Step { scheduled, overlayPlaying, openingWaits, openingPlays, armed, handedOff };
    struct Case
    {
        const char* name;
        Step step;
        Requests expected;
    };
    const Case cases[] = {
        { "scheduled", Step::scheduled, { "wait for block" } },
        { "overlay playing", Step::overlayPlaying, { "wait for block" } },
        { "opening waits", Step::openingWaits, { "wait for block" } },
        { "opening plays", Step::openingPlays, { "wait for block" } },
        { "armed, fade pending", Step::armed, { "wait for block" } },
        { "handed off", Step::handedOff, { "wait for block" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Harness h;
        h.preloadB();
        h.storeSetupDuringActivation();
        h.overlap.schedule ("songB", 2.0, 60.0, true, 4.0, false);
        if (c.step != Step::scheduled)
        {
            h.overlap.startCountOverlay (58.0, 60.0, true);
            ASSERT_TRUE (h.anyOverlayPlaying());
        }
        if (c.step >= Step::openingWaits)
            ASSERT_TRUE (h.overlap.runPhases (59.8));
        if (c.step >= Step::openingPlays)
            h.openInBlock (0);
        if (c.step >= Step::armed)
            ASSERT_TRUE (h.overlap.runPhases (60.0));
        if (c.step == Step::handedOff)
            h.takeOverInBlock();
        h.take();

        h.overlap.reset();
        EXPECT_EQ (h.take(), c.expected);
        expectIdle (h.overlap);
        EXPECT_FALSE (h.anyOverlayPlaying());
        EXPECT_FALSE (h.overlays[0].openingWaits());
        if (c.step == Step::armed)
        {
            // The setup's fields stay for whoever reads them; only its flags dropped.
            EXPECT_DOUBLE_EQ (h.overlap.deferred.originalBpm, 96.0);
        }

        // Nothing runs afterwards: no phase, no fade, and no block opens or hands off.
        EXPECT_FALSE (h.overlap.runPhases (60.1));
        h.openInBlock (0);
        h.takeOverInBlock();
        EXPECT_FALSE (h.overlap.runPhases (60.2));
        EXPECT_TRUE (h.take().empty());
    }
}

// A cancel that lands while the block in flight runs the hand-off: that block starts B and reports it
// after the cancel cleared everything. The reset under the cancel (and under a pause or a stop)
// waits for the block and drops its report, so the tick that follows runs no third phase.
TEST (Overlap, ACancelDuringTheHandOffsBlockLeavesNoThirdPhase)
{
    Harness h;
    h.preloadB();
    h.overlap.schedule ("songB", 0.0, 10.0, false, 5.0, false);
    ASSERT_TRUE (h.overlap.runPhases (10.0));
    h.openInBlock (0);
    ASSERT_TRUE (h.overlap.runPhases (10.0));
    ASSERT_TRUE (h.overlap.handoffPending());
    h.take();

    // The block began (and took the plan) before the cancel.
    h.beginBlock();
    h.client.blockInFlight = [&]
    {
        auto& step = h.overlap.step();
        step.handOff (0, HandoffCue::overlayEnd);
        step.endBlock();
    };
    h.overlap.cancel();
    EXPECT_EQ (h.take(), (Requests { "wait for block", "start" }));

    EXPECT_FALSE (h.overlap.runPhases (0.5));
    EXPECT_FALSE (h.client.logged ("overlap auto-start DONE"));
    expectIdle (h.overlap);
}

// Without a device that renders elsewhere a start at once is carried out by the planner's thread
// at once; its report reaches the tick after, which runs the third phase (once).
TEST (Overlap, AStartWithoutADeviceRunsAtOnceAndItsReportEndsTheTransition)
{
    Harness h;
    h.overlap.schedule ("songB", 4.0, 100.0, false, 5.0, true);
    EXPECT_TRUE (h.overlap.runPhases (10.0));
    EXPECT_TRUE (h.client.logged ("[TRANSITION] F4 region-as-count: B transport started immediately at trigger | song=songB | pos=4.00s"));
    EXPECT_EQ (h.take(), (Requests { "activate songB at 4.00", "start" }));
    EXPECT_TRUE (h.overlap.handedOff());

    EXPECT_TRUE (h.overlap.runPhases (10.2));
    EXPECT_TRUE (h.client.logged ("[TRANSITION] overlap auto-start DONE -> Song B transport running"));
    EXPECT_FALSE (h.overlap.handoffPending());
    h.take();
    EXPECT_FALSE (h.overlap.runPhases (10.3)) << "the third phase runs once";
    EXPECT_TRUE (h.take().empty());
}

// A pause settles the hand-off before it decides who applies B's click setup: a hand-off the block
// in flight carries out is reported with the setup taken there; otherwise the setup still waits for
// the message thread. Either way no later block hands off.
TEST (Overlap, SettlingTheHandOffMakesItsOutcomeFinal)
{
    for (const bool inFlight : { false, true })
    {
        SCOPED_TRACE (inFlight ? "the block in flight hands off" : "no hand-off");
        Harness h;
        h.preloadB();
        h.storeSetupDuringActivation();
        h.overlap.schedule ("songB", 12.0, 100.0, false, 5.0, false);
        ASSERT_TRUE (h.overlap.runPhases (99.9));
        h.openInBlock (0);
        ASSERT_TRUE (h.overlap.runPhases (100.0));
        h.beginBlock(); // this block took the plan before the pause
        h.take();

        h.client.blockInFlight = [&]
        {
            auto& step = h.overlap.step();
            if (inFlight)
                step.handOff (0, HandoffCue::overlayEnd);
            step.endBlock();
        };
        h.overlap.settleHandoff();
        EXPECT_EQ (h.overlap.handedOff(), inFlight);
        EXPECT_EQ (h.overlap.handoffPending(), ! inFlight) << "the planner's view stays until the reset";
        EXPECT_EQ (h.overlap.deferred.clickWaiting, ! inFlight);

        h.takeOverInBlock();
        const Requests expected = inFlight ? Requests { "wait for block",
                                                        "audit [TRANSITION] deferred metronome FIRING (audio thread, overlapStart) | bpm=96.0 | beatmap=3 | hasTs=Y",
                                                        "start" }
                                           : Requests { "wait for block" };
        EXPECT_EQ (h.take(), expected);
    }
}

// The step's side, alone: it hands off once per plan with the plan's levels (an internal source
// only), and reports where the song began: a count's or the overlay's end is stamped, the overlay's
// end also ends its drive.
TEST (OverlapStep, HandsOffOncePerPlanAndReportsWhereTheSongBegan)
{
    struct Case
    {
        const char* name;
        HandoffCue cue;
        bool stamped, overlayEnded;
    };
    const Case cases[] = {
        { "the overlay's end", HandoffCue::overlayEnd, true, true },
        { "a count's end", HandoffCue::countEnd, true, false },
        { "a block's start", HandoffCue::blockStart, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecordingClient client;
        OverlapChannel channel;
        OverlapStep step { client, channel };
        SmoothedGainAudioSource clickLevel { nullptr }, guideLevel { nullptr };
        clickLevel.setGain (0.2f, 0.0f);
        guideLevel.setGain (0.3f, 0.0f);
        step.attach ({ nullptr, nullptr, &clickLevel, &guideLevel });

        HandoffPlan plan;
        plan.clickGain = 0.7f; // the guide is not internal: it keeps its level
        OverlapCommand drives { OverlapCommand::Kind::overlayDrives };
        drives.on = true;
        OverlapCommand arm { OverlapCommand::Kind::arm };
        arm.plan = plan;
        ASSERT_TRUE (channel.commands.push (drives));
        ASSERT_TRUE (channel.commands.push (arm));

        EXPECT_FALSE (step.waitsForHandoff()) << "the router asks inside a block only";
        step.beginBlock();
        ASSERT_TRUE (step.waitsForHandoff());
        EXPECT_TRUE (step.overlayEndStartsSong());
        step.handOff (37, c.cue);
        step.handOff (37, c.cue);
        step.endBlock();
        EXPECT_EQ (client.requests, (Requests { "start" }));
        EXPECT_EQ (client.startOffset, 37);
        EXPECT_FLOAT_EQ (clickLevel.getRamp().getTargetValue(), 0.7f);
        EXPECT_FLOAT_EQ (guideLevel.getRamp().getTargetValue(), 0.3f);

        OverlapNotice notice, another;
        ASSERT_TRUE (channel.notices.pop (notice));
        EXPECT_FALSE (channel.notices.pop (another)) << "one report";
        EXPECT_EQ (notice.endMs > 0.0, c.stamped);
        EXPECT_GT (notice.enteredMs, 0.0);
        EXPECT_GE (notice.doneMs, notice.enteredMs);
        EXPECT_EQ (notice.overlayEnded, c.overlayEnded);
        EXPECT_FALSE (notice.tookTiming);

        step.beginBlock();
        EXPECT_FALSE (step.waitsForHandoff());
        EXPECT_EQ (step.overlayEndStartsSong(), ! c.overlayEnded);
        step.endBlock();
    }
}

// The commands are taken by whoever holds the step: a block from its top to its end, or the
// planner's thread at once when no block holds it. Every command is taken before anything is
// carried out, so a start at once followed by a disarm starts nothing.
TEST (OverlapStep, OnlyTheHolderTakesTheCommandsAndAStartAtOnceCanBeWithdrawn)
{
    RecordingClient client;
    OverlapChannel channel;
    OverlapStep step { client, channel };
    OverlapCommand arm { OverlapCommand::Kind::arm };

    step.beginBlock();
    ASSERT_TRUE (channel.commands.push (arm));
    step.drainAtOnce(); // the block holds the step: the commands wait for it
    EXPECT_FALSE (step.waitsForHandoff());
    step.endBlock();

    step.drainAtOnce();
    step.beginBlock();
    EXPECT_TRUE (step.waitsForHandoff());
    step.endBlock();

    arm.plan.atOnce = true;
    ASSERT_TRUE (channel.commands.push (arm));
    ASSERT_TRUE (channel.commands.push ({ OverlapCommand::Kind::disarm }));
    step.beginBlock();
    EXPECT_FALSE (step.waitsForHandoff());
    step.endBlock();
    EXPECT_TRUE (client.requests.empty());
    OverlapNotice notice;
    EXPECT_FALSE (channel.notices.pop (notice));
}

TEST (Overlap, TheCountOverlayPlaysTheWindowOfTheRightSongAndBuildsItWhenThePremixIsTooLong)
{
    constexpr double rate = 48000.0;
    const auto premix = filled (96000); // 2 s of the preloaded song
    struct Case
    {
        const char* name;
        bool hasSession;
        juce::String sessionSong;
        bool withPremix;
        double startSec, endSec;
        int musicLength; // 0: the music overlay stays silent
        bool clickPlays;
        const char* logged;
    };
    const Case cases[] = {
        { "no session", false, "songB", true, 0.0, 2.0, 0, false, "sin preloaded session" },
        { "another song", true, "songC", true, 0.0, 2.0, 0, false, "GUARD SKIP" },
        { "premix fits", true, "songB", true, 0.0, 1.9, 96000, true, "(pre-mixed music)" },
        { "premix too long", true, "songB", true, 0.0, 1.0, 48000, true, "(on-demand music)" },
        { "no premix", true, "songB", false, 0.5, 1.5, 48000, true, "(on-demand music)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Harness h;
        if (c.hasSession)
            h.client.session = OverlaySession { c.sessionSong, rate, 120.0, 0.0, false, 2, c.withPremix ? &premix : nullptr,
                                                [] (OverlayLayer layer, double startSec, double endSec)
                                                {
                                                    // The guide has nothing in the window.
                                                    if (layer == OverlayLayer::guide)
                                                        return std::unique_ptr<juce::AudioBuffer<float>>();
                                                    return std::make_unique<juce::AudioBuffer<float>> (filled ((int) ((endSec - startSec) * rate)));
                                                } };
        h.overlap.schedule ("songB", 0.0, 30.0, false, 5.0, false);
        h.overlap.startCountOverlay (c.startSec, c.endSec, true);

        EXPECT_TRUE (h.overlap.overlayPlaying); // set even when the overlay gives up
        EXPECT_EQ (h.overlays[0].isPlaying(), c.musicLength > 0);
        if (c.musicLength > 0)
        {
            EXPECT_EQ (h.overlays[0].getLength(), c.musicLength);
        }
        EXPECT_EQ (h.overlays[1].isPlaying(), c.clickPlays);
        EXPECT_FALSE (h.overlays[2].isPlaying());
        EXPECT_TRUE (h.client.logged (c.logged));
        EXPECT_TRUE (h.take().empty());
    }
}
} // namespace
} // namespace quorvelle
