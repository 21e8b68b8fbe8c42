/*
 * Drives `Counts` on one thread through the calls the audio thread, the tick and the front end
 * would make, and checks the exact order of what it asks of its client. The client writes each
 * request down as a word, and a test drains that list after an action and compares it with the
 * words expected. Table-driven scripts cover the plain sequences. The later tests cover overlaps:
 * a hook inside the hold request lets a stop or a drop arrive in the middle of a jump's start, and
 * `beginBlock` then delivers what was posted.
 */
#include "audio/transport/CountStep.h"
#include "audio/transport/Counts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvelle
{
namespace
{
// Records what the counts ask of the engine, one short word per request, in order.
struct RecordingClient final : CountsClient
{
    std::vector<std::string> requests;
    // Kept apart from the requests, so the wording of a log line can't upset a comparison of
    // requests.
    std::vector<std::string> lines;
    // Set by the test alone: no request changes it, so the transport stays as the script put it
    // even after a stop.
    bool running = false;
    // Runs inside the audio thread's jump start, where another thread's stop may land.
    std::function<void()> duringHold;

    void log (const juce::String& line) override { lines.push_back (line.toStdString()); }
    void sendEvent (const juce::var& event) override { requests.push_back ("event " + event.getProperty ("action", {}).toString().toStdString()); }
    double deviceRate() override { return 48000.0; }
    double sessionRate() override { return 48000.0; }
    CountJumpTempo songTempo() override { return { 120.0, 4, 4, 0.0 }; }
    // Counts 1000 samples per second, whatever the 48000 rates above say, so a target of 3.0
    // seconds shows up as "land 3000".
    int64_t transportSampleForSongTime (double seconds) override { return (int64_t) (seconds * 1000.0); }
    bool transportRunning() override { return running; }
    void shutPlaybackGate() override { requests.push_back ("gate shut"); }
    // The callback is dropped, not run; a deferred call leaves just its word in the list.
    void callAfter (int, std::function<void()>) override { requests.push_back ("later"); }

    // The word goes in before the hook runs, so whatever the hook causes is listed after "hold". A
    // release skips the hook, which lets a stop made inside it release the hold without running it
    // again. The method is noexcept, so a hook that throws ends the program.
    void setCountHold (bool held) noexcept override
    {
        requests.push_back (held ? "hold" : "release");
        if (held && duringHold)
            duringHold();
    }
    void setStandaloneActive (bool active) noexcept override { requests.push_back (active ? "standalone on" : "standalone off"); }
    void seekToLanding (int64_t transportSample) noexcept override { requests.push_back ("land " + std::to_string (transportSample)); }
    // Reduces the gain to a direction around 0.5; the exact target is not checked.
    void rampMusic (float target) noexcept override { requests.push_back (target > 0.5f ? "music up" : "music down"); }
};

struct Harness
{
    // Declared before `counts`, which is built from it: members are constructed in the order they
    // are declared.
    RecordingClient client;
    CountInAudioSource countIn;
    Counts counts { client };

    Harness()
    {
        // The source shares the state held by `counts`, so a test can look at one count from both
        // sides.
        countIn.countInState = &counts.countInState;
        // No cue source: no count can be built, as on an engine without cue samples.
        counts.attach (&countIn, nullptr, nullptr);
    }

    // Empties the list as it returns it, so each call yields what was asked since the last one.
    std::vector<std::string> take() { return std::exchange (client.requests, {}); }
};

using Requests = std::vector<std::string>;

// One action and what must hold right after it. `requests` lists what this action alone caused,
// while `phase` and `holdsMusic` are the standing state, carried over from earlier steps.
struct Step
{
    const char* what;
    std::function<void (Harness&)> run;
    int phase;
    Requests requests;
    bool holdsMusic;
};

// `primed` picks the path at the boundary: true starts the count there, false leaves the jump
// waiting for the tick.
const auto arm = [] (bool primed)
{
    return [=] (Harness& h)
    {
        h.counts.setBoundaryCountJump (true);
        h.counts.markCountJumpPrimedForTesting (primed); // as a primed count leaves it
    };
};
// The position reached is also where the music lands unless a later target moves it: 5000 here
// gives "land 5000" at the end.
const auto reach = [] (int64_t position, double songTime = 0.0) { return [=] (Harness& h) { h.counts.step().onCountPosition (position, songTime); }; };
const auto tick = [] (Harness& h) { h.counts.handleTickMarks(); };
const auto routerEnds = [] (Harness& h) { h.counts.step().finishCountJump(); };
const auto stopCount = [] (Harness& h) { h.counts.cancelStandaloneCountIn(); };
const auto target = [] (double seconds) { return [=] (Harness& h) { h.counts.updateCountJumpSeekTarget (seconds); }; };
// Sets the phase with no jump behind it, for the stops of a count that holds no music.
const auto phaseIs = [] (int phase) { return [=] (Harness& h) { h.counts.setCountPhase (phase); }; };

const Requests jumpStarts { "hold", "music down", "standalone on" };
// No "standalone on" here, as there is no count to switch on yet.
const Requests fallbackAsked { "hold", "music down" };

struct Script
{
    const char* name;
    bool transportRunning;
    std::vector<Step> steps;
};

void runScripts (std::initializer_list<Script> scripts)
{
    for (const auto& script : scripts)
    {
        // A fresh harness per script, but one for all its steps: a second arm in the same script
        // still sees phase 2 from the first jump.
        Harness h;
        h.client.running = script.transportRunning;
        for (const auto& step : script.steps)
        {
            SCOPED_TRACE (testing::Message() << script.name << ": " << step.what);
            step.run (h);
            EXPECT_EQ (h.counts.countPhase(), step.phase);
            EXPECT_EQ (h.take(), step.requests);
            EXPECT_EQ (h.counts.countJumpHoldsMusic(), step.holdsMusic);
        }
    }
}
} // namespace

// A jump whose count can't be built ends in phase 2, just like one whose count was played. In the
// last script "release" comes twice: once as the jump ends, once from the stop itself.
TEST (Counts, CountJumps)
{
    runScripts ({
        { "a primed jump holds the music until the router ends its count",
          true,
          { { "arm", arm (true), 0, {}, false },
            { "the boundary", reach (5000), 1, jumpStarts, true },
            { "a second boundary finds no arm", reach (9000), 1, {}, true },
            { "the count ends", routerEnds, 2, { "release", "land 5000", "music up" }, false },
            { "the router again", routerEnds, 2, {}, false } } },
        { "an unprimed jump asks the tick for a count; none can be built, so the music comes back at once",
          true,
          { { "arm", arm (false), 0, {}, false },
            { "the boundary", reach (7000), 0, fallbackAsked, true },
            { "the tick", tick, 2, { "release", "land 7000", "music up" }, false } } },
        { "disarming drops the primed count",
          true,
          { { "arm", arm (true), 0, {}, false },
            { "disarm", [] (Harness& h) { h.counts.setBoundaryCountJump (false); }, 0, {}, false },
            { "the boundary", reach (5000), 0, {}, false } } },
        { "a new target moves the landing while the jump waits; a negative one keeps the music where it runs",
          true,
          { { "a target before any jump", target (3.0), 0, {}, false },
            { "arm", arm (false), 0, {}, false },
            { "the boundary", reach (7000), 0, fallbackAsked, true },
            { "target", target (3.0), 0, {}, true },
            { "the tick lands there", tick, 2, { "release", "land 3000", "music up" }, false },
            { "arm again", arm (false), 2, {}, false },
            { "the boundary", reach (8000), 2, fallbackAsked, true },
            { "no target", target (-1.0), 2, {}, true },
            { "the tick", tick, 2, { "release", "music up" }, false } } },
        { "a stop during a jump gives the music back on its landing",
          true,
          { { "arm", arm (true), 0, {}, false },
            { "the boundary", reach (5000), 1, jumpStarts, true },
            { "stop", stopCount, 2, { "release", "land 5000", "music up", "standalone off", "release" }, false } } },
    });
}

// What a stop does beyond its two usual requests depends on phase and transport: phase 1 with the
// transport stopped goes back to 0 and shuts the gate, while the other two cases keep their phase.
TEST (Counts, StopOfPlaysOwnCount)
{
    runScripts ({
        { "stopped: play is called off and the gate shuts",
          false,
          { { "counting", phaseIs (1), 1, {}, false },
            { "stop", stopCount, 0, { "standalone off", "release", "gate shut" }, false } } },
        { "the transport already runs: the count's end has started it",
          true,
          { { "counting", phaseIs (1), 1, {}, false }, { "stop", stopCount, 1, { "standalone off", "release" }, false } } },
        { "the count has ended",
          false,
          { { "ended", phaseIs (2), 2, {}, false }, { "stop", stopCount, 2, { "standalone off", "release" }, false } } },
    });
}

namespace
{
// Starts a primed jump at sample 5000 and runs `during` after the jump took its arm and before it
// switched its count on: the step holds its claim, so what `during` posts waits for the next block.
void startPrimedJumpWhile (Harness& h, std::function<void()> during)
{
    h.counts.setBoundaryCountJump (true);
    h.counts.markCountJumpPrimedForTesting (true);
    // Set just for this one boundary and cleared after it, so a later hold in the same test
    // doesn't run it again.
    h.client.duringHold = during;
    h.counts.step().onCountPosition (5000, 0.0);
    h.client.duringHold = nullptr;
}
} // namespace

TEST (Counts, AStopThatLandsWhileAJumpStartsEndsThatJump)
{
    Harness h;
    // The stop's own half (the source stopped, the flags let go) runs after the jump took its arm and
    // before it switched its count on; the stop's command waits for the next block.
    startPrimedJumpWhile (h, [&] { h.counts.cancelStandaloneCountIn(); });
    // The stop's pair sits between "hold" and "music down" because it ran inside the hold request;
    // the jump then went on and switched its count on regardless.
    EXPECT_EQ (h.take(), (Requests { "hold", "standalone off", "release", "music down", "standalone on" }));
    ASSERT_TRUE (h.counts.countJumpHoldsMusic());

    h.counts.step().beginBlock();
    // The jump still lands on 5000 before the music returns, unlike a dropped jump. The last
    // "release" is the stop's own.
    EXPECT_EQ (h.take(), (Requests { "standalone off", "release", "land 5000", "music up", "release" }));
    EXPECT_FALSE (h.counts.countInState.counting.load()) << "the count stays silent";
    EXPECT_FALSE (h.countIn.isActive());
    EXPECT_FALSE (h.counts.countJumpHoldsMusic());
    EXPECT_FALSE (h.counts.countJumpView().primed);
    EXPECT_EQ (h.counts.countPhase(), 2);
}

TEST (Counts, APauseOrStopPostedAsAJumpStartsUndoesThatJump)
{
    Harness h;
    // The pause or stop let go of the count hold and the music before the jump took its arm; its
    // drop reaches the step at the next block.
    startPrimedJumpWhile (h, [&]
    {
        h.counts.setCountPhase (0);
        h.counts.dropCountJump();
    });
    // The drop has been posted but not taken, so the jump still counts as armed.
    ASSERT_TRUE (h.counts.isCountJumpArmed());
    // Throws away the words of the jump's start, so the next comparison holds just what the drop
    // causes.
    h.take();

    h.counts.step().beginBlock();
    // No "land" request: the music comes back without a seek, matching the landing of -1 below.
    EXPECT_EQ (h.take(), (Requests { "standalone off", "release", "music up" }));
    EXPECT_FALSE (h.counts.countInState.counting.load()) << "the jump's count stays silent";
    EXPECT_FALSE (h.countIn.isActive());
    EXPECT_FALSE (h.counts.countJumpHoldsMusic());
    EXPECT_EQ (h.counts.countJumpView().landing, -1);
    EXPECT_EQ (h.counts.countPhase(), 0) << "as the pause or stop left it";
}

TEST (Counts, AFallbackAskedForBeforeAStopOrADropIsNotBuilt)
{
    for (const bool drop : { false, true })
    {
        SCOPED_TRACE (drop ? "a pause or stop" : "STOP_COUNT_IN");
        Harness h;
        h.counts.setBoundaryCountJump (true);
        // The arm was never marked as primed, so this boundary asks for a fallback instead of
        // starting a count.
        h.counts.step().onCountPosition (7000, 0.0);
        ASSERT_TRUE (h.counts.countJumpView().fallbackRequested);
        if (drop)
            h.counts.dropCountJump();
        else
            h.counts.cancelStandaloneCountIn();
        // Clears earlier log lines, so an empty log after the tick shows that it didn't try to
        // build the count. No block begins in between: the tick itself must see that the request
        // is void.
        h.client.lines.clear();

        h.counts.handleTickMarks();
        // `front()` is evaluated just when the check fails, and then the log has a line to show.
        EXPECT_TRUE (h.client.lines.empty()) << h.client.lines.front();
        EXPECT_FALSE (h.counts.countJumpHoldsMusic());
    }
}

TEST (Counts, RegionVoicesWaitForTheJumpThatHoldsTheMusic)
{
    Harness h;
    h.counts.startCountRegionVoice (120.0, 4, 4, 10.0, 20.0, 0.0, -1.0, false, {}, 48000.0);

    struct Case
    {
        double songTime;
        bool inRegion;
    };
    // The region runs from 10 to 20 with its end left out: 19.99 is inside, 20.0 is not. Its start
    // has a small tolerance, as 9.96 counts as inside and 9.94 doesn't.
    for (const auto c : { Case { 9.96, true }, Case { 10.0, true }, Case { 19.99, true }, Case { 9.94, false }, Case { 20.0, false } })
    {
        SCOPED_TRACE (c.songTime);
        h.counts.setBoundaryCountJump (true);
        h.counts.step().onCountPosition (1000, c.songTime);
        EXPECT_EQ (h.counts.countJumpView().regionRearm, c.inRegion);
        // Ending the jump also clears the mark for the next case, since all cases share one
        // harness.
        h.counts.step().finishCountJump();
        EXPECT_FALSE (h.counts.countJumpView().regionRearm) << "the jump's end replays them";
    }
}

TEST (Counts, ANewCountTakesOverTheSource)
{
    Harness h;
    h.counts.markCountJumpPrimedForTesting (true);
    // The returned number goes up with each takeover, 1 and then 2. The flag passed in decides
    // whether this count's end starts the transport, and a count primed earlier is lost.
    EXPECT_EQ (h.counts.takeOverCountIn (false), 1u);
    EXPECT_FALSE (h.counts.countJumpView().primed);
    EXPECT_FALSE (h.counts.completionStartsTransport()) << "a standalone count never starts the transport";
    EXPECT_TRUE (h.take().empty());

    EXPECT_EQ (h.counts.takeOverCountIn (true), 2u);
    EXPECT_TRUE (h.counts.completionStartsTransport());
    EXPECT_EQ (h.take(), (Requests { "standalone off" }));
}
} // namespace quorvelle
