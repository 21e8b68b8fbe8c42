#include "audio/transport/ClickSectionStep.h"
#include "audio/transport/ClickSections.h"
#include "ClickSectionFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvelle
{
namespace
{
using Phase = ClickSectionPhase;

// Records what a section asks of the engine, one short word per request, in order.
struct RecordingClient final : ClickSectionsClient
{
    std::vector<std::string> requests;
    std::vector<std::string> driftLines;
    bool playing = true;
    bool cue = true;

    void note (const juce::String& text) { requests.push_back (text.toStdString()); }

    void log (const juce::String& line) override
    {
        if (line.startsWith ("[CLICK-SM-DRIFT]"))
            driftLines.push_back (line.toStdString());
    }
    void sendEvent (const juce::var& event) override { note ("event " + event.getProperty ("action", {}).toString()); }
    bool transportPlays() override { return playing; }
    // One second of song time is 1000 transport samples here.
    int64_t transportSampleFor (double songTime) override { return songTime >= 0.0 ? (int64_t) (songTime * 1000.0) : -1; }
    void clearRateChange() override {}
    void setCueClickSectionFlag (bool on) override { note (on ? "cue-flag on" : "cue-flag off"); }
    void setPlaybackGate (bool open) override { note (open ? "gate open" : "gate shut"); }
    void setCountHold (bool held) override { note (held ? "hold" : "release"); }
    void setMusicGain (float gain) override { note (gain > 0.5f ? "unmute" : "mute"); }
    void restoreMusicAfterCancel (bool transportRunning) override { note (transportRunning ? "unmute" : "unmute later"); }
    void seekQuietly (double songTime) override { note ("seek " + juce::String (songTime, 1)); }

    bool canSpeak() const noexcept override { return cue; }
    bool triggerIndication (const juce::String& indicationId, const juce::String&) noexcept override
    {
        // An id beginning with '?' is unknown to the cue voice: the name is spoken instead.
        requests.push_back ("say " + indicationId.toStdString());
        return ! indicationId.startsWithChar ('?');
    }
    void triggerCueByName (const juce::String& name) noexcept override { requests.push_back ("name " + name.toStdString()); }
    void auditLine (const char*) noexcept override {}
    void seekToLanding (int64_t transportSample) noexcept override { requests.push_back ("land " + std::to_string (transportSample)); }
    void rampMusicUp() noexcept override { requests.push_back ("ramp up"); }
};

// 240 bpm in 4/4 at 48 kHz: one bar is 48000 samples; the offsets of the indications are given at
// 44.1 kHz, as the rows send them.
constexpr int64_t bar = 48000;

juce::var indication (double offsetAt44k, const char* id)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("offsetSamples", offsetAt44k);
    object->setProperty ("indicationId", id);
    return juce::var (object);
}

ClickSectionStart section (const char* mode, int bars, bool repeatOnce = false)
{
    auto request = test::clickSectionRequest (mode, bars);
    request.indications = juce::Array<juce::var> { indication (22050.0, "half"), indication (-1.0, "before"),
                                                   indication (44100.0 * 2 * 4, "past-end") };
    request.warningSelfIndicationId = "again";
    request.warningSelfSectionName = "Again name";
    request.repeatOnce = repeatOnce;
    return request;
}

struct Harness
{
    RecordingClient client;
    MetronomeAudioSource metronome;
    ClickSections sections { client };

    Harness()
    {
        metronome.prepareToPlay (256, 48000.0);
        sections.attachMetronome (&metronome);
    }

    // What the audio thread does around a metronome block (the steering taken at its top, the
    // advance after it), then the tick.
    void play (int64_t samples, int block = 12000)
    {
        for (int64_t done = 0; done < samples; done += block)
        {
            sections.step().beginBlock();
            finishBlock ((int) std::min<int64_t> (block, samples - done));
        }
        sections.handleTickMarks();
    }

    // The end of a block that was rendering when the message thread steered: the advance alone.
    void finishBlock (int samples)
    {
        const juce::SpinLock::ScopedLockType lock (metronome.stateLock);
        sections.step().advance (samples);
    }

    std::vector<std::string> take() { return std::exchange (client.requests, {}); }
};

using Requests = std::vector<std::string>;

struct Step
{
    const char* what;
    std::function<void (Harness&)> run;
    Phase phase;
    Requests requests;
};

const auto start = [] (const char* mode, int bars, bool repeatOnce = false)
{ return [=] (Harness& h) { h.sections.start (section (mode, bars, repeatOnce)); }; };
const auto play = [] (int64_t samples) { return [=] (Harness& h) { h.play (samples); }; };
const auto op = [] (void (ClickSections::*member)()) { return [=] (Harness& h) { (h.sections.*member)(); }; };
const auto cancel = op (&ClickSections::cancel);
const auto deactivate = op (&ClickSections::deactivateLoop);
const auto reactivate = op (&ClickSections::reactivateLoop);
const auto repeat = [] (const char* id, bool on) { return [=] (Harness& h) { h.sections.setRepeat (id, on); }; };
const auto loopFixed = [] (const char* id, bool on) { return [=] (Harness& h) { h.sections.setLoopFixed (id, on); }; };
const auto running = [] (bool on) { return [=] (Harness& h) { h.sections.setRunning (on); }; };
// The song under the section reaches its end and stops by itself (no pause, no stop).
const auto songEnds = [] (Harness& h) { h.client.playing = false; };

const Requests started { "mute", "cue-flag on", "gate open", "event CLICK_SECTION_STARTED" };
const Requests startedStopped { "mute", "cue-flag on", "gate open", "hold", "event CLICK_SECTION_STARTED" };
// The audio thread lands on the next target and gives the music back; the tick reports the end.
const Requests completed { "land 12000", "ramp up", "cue-flag off", "gate open", "event CLICK_SECTION_COMPLETE" };

struct Script
{
    const char* name;
    bool transportPlays;
    std::vector<Step> steps;
};

void runScripts (std::initializer_list<Script> scripts)
{
    for (const auto& script : scripts)
    {
        Harness h;
        h.client.playing = script.transportPlays;
        for (const auto& step : script.steps)
        {
            SCOPED_TRACE (testing::Message() << script.name << ": " << step.what);
            step.run (h);
            EXPECT_EQ (h.sections.phase(), step.phase);
            EXPECT_EQ (h.take(), step.requests);
            EXPECT_EQ (h.sections.entryId(), step.phase != Phase::Inactive ? "e" : "");
        }
        EXPECT_TRUE (h.client.driftLines.empty()) << script.name << ": " << h.client.driftLines.front();
    }
}
} // namespace

TEST (ClickSections, FixedSections)
{
    runScripts ({
        { "two bars end after the second, the warning one bar before",
          true,
          { { "start", start ("fixed", 2), Phase::Playing, started },
            { "first half bar", play (bar / 2), Phase::Playing, {} },
            { "indication at half a bar", play (bar / 2), Phase::Playing, { "say half", "say next" } },
            { "last bar", play (bar - 12000), Phase::Playing, {} },
            { "end", play (12000), Phase::Inactive, completed },
            { "nothing after the end", play (bar), Phase::Inactive, {} } } },
        { "a repeat plays the pass again and announces itself",
          true,
          { { "start", start ("fixed", 2, true), Phase::Playing, started },
            { "first pass", play (2 * bar), Phase::Playing, { "say half", "say again", "event CLICK_SECTION_REPEAT_FIRED" } },
            { "second pass", play (2 * bar), Phase::Inactive,
              { "say half", "say next", "land 12000", "ramp up", "cue-flag off", "gate open", "event CLICK_SECTION_COMPLETE" } } } },
        { "the repeat and the loop switch steer only the named fixed section",
          true,
          { { "start", start ("fixed", 1), Phase::Playing, started },
            { "repeat on another entry", repeat ("other", true), Phase::Playing, {} },
            { "loop on", loopFixed ("e", true), Phase::Playing, {} },
            { "three passes wrap", play (3 * bar), Phase::Playing, { "say half", "say half", "say half" } },
            { "loop off", loopFixed ("e", false), Phase::Playing, {} },
            { "the pass ends it", play (bar), Phase::Inactive,
              { "say half", "land 12000", "ramp up", "cue-flag off", "gate open", "event CLICK_SECTION_COMPLETE" } } } },
        { "repeat switched on and off between two blocks ends the section",
          true,
          { { "start", start ("fixed", 1), Phase::Playing, started },
            { "into the pass", play (bar / 4), Phase::Playing, {} },
            { "repeat on", repeat ("e", true), Phase::Playing, {} },
            { "repeat off", repeat ("e", false), Phase::Playing, {} },
            { "the pass ends it", play (3 * bar / 4), Phase::Inactive,
              { "say half", "land 12000", "ramp up", "cue-flag off", "gate open", "event CLICK_SECTION_COMPLETE" } } } },
        { "a section started while stopped holds the count until the transport runs",
          false,
          { { "start", start ("fixed", 1), Phase::Playing, startedStopped },
            { "run", running (true), Phase::Playing, { "release" } },
            { "run again", running (true), Phase::Playing, {} },
            { "pause", running (false), Phase::Playing, {} },
            // Paused at the end: the landing happens, the music waits for the next start.
            { "end", play (bar), Phase::Inactive, { "say half", "land 12000", "cue-flag off", "gate shut", "event CLICK_SECTION_COMPLETE" } } } },
        { "the section's click goes on over a song that stopped at its end, and its end shuts the gate",
          true,
          { { "start", start ("fixed", 1), Phase::Playing, started },
            { "the song stops", songEnds, Phase::Playing, {} },
            { "end", play (bar), Phase::Inactive,
              { "say half", "land 12000", "ramp up", "cue-flag off", "gate shut", "event CLICK_SECTION_COMPLETE" } } } },
    });
}

TEST (ClickSections, LoopSections)
{
    runScripts ({
        { "a loop wraps until it is asked out, then plays the warning bar",
          true,
          { { "start", start ("loop", 7), Phase::Playing, started },
            { "two passes", play (4 * bar), Phase::Playing, { "say half", "say half" } },
            { "repeat is refused", repeat ("e", true), Phase::Playing, {} },
            { "deactivate", deactivate, Phase::ExitPending, {} },
            { "deactivate again", deactivate, Phase::ExitPending, {} },
            // The pass that leads out speaks no indications, only the way out at its end.
            { "the pass ends", play (2 * bar), Phase::ExitWarning, { "say next", "event CLICK_SECTION_WARNING_START" } },
            { "reactivate is too late", reactivate, Phase::ExitWarning, {} },
            { "the warning bar ends it", play (bar), Phase::Inactive, completed } } },
        // The steering waits in the queue until the audio thread's next block and is taken there in
        // the order it was asked: out and back in twice leaves the loop wrapping.
        { "steering asked between two blocks of a pass is taken in order",
          true,
          { { "start", start ("loop", 1), Phase::Playing, started },
            { "into the pass", play (bar), Phase::Playing, { "say half" } },
            { "deactivate", deactivate, Phase::ExitPending, {} },
            { "reactivate", reactivate, Phase::Playing, {} },
            { "deactivate again", deactivate, Phase::ExitPending, {} },
            { "reactivate again", reactivate, Phase::Playing, {} },
            { "the pass wraps", play (bar), Phase::Playing, {} },
            { "the next pass", play (bar), Phase::Playing, { "say half" } } } },
        { "a loop asked back in keeps wrapping",
          true,
          { { "start", start ("loop", 1), Phase::Playing, started },
            { "deactivate", deactivate, Phase::ExitPending, {} },
            { "reactivate", reactivate, Phase::Playing, {} },
            { "passes", play (4 * bar), Phase::Playing, { "say half", "say half" } } } },
    });
}

TEST (ClickSections, CancelGivesTheMusicBackAfterTheTransport)
{
    runScripts ({
        { "running",
          true,
          { { "start", start ("loop", 1), Phase::Playing, started },
            { "cancel", cancel, Phase::Inactive, { "cue-flag off", "unmute", "gate open" } },
            { "cancel again", cancel, Phase::Inactive, {} } } },
        { "stopped",
          false,
          { { "start", start ("fixed", 2), Phase::Playing, startedStopped },
            { "cancel", cancel, Phase::Inactive, { "cue-flag off", "release", "unmute later", "gate shut" } } } },
        { "the song stopped at its end under it",
          true,
          { { "start", start ("loop", 1), Phase::Playing, started },
            { "the song stops", songEnds, Phase::Playing, {} },
            { "cancel", cancel, Phase::Inactive, { "cue-flag off", "unmute", "gate shut" } } } },
        { "a section over a section replaces it without an end",
          true,
          { { "start", start ("fixed", 2), Phase::Playing, started },
            { "into the first pass", play (bar), Phase::Playing, { "say half", "say next" } },
            { "start again", start ("loop", 1), Phase::Playing, started },
            { "the new pass counts from zero", play (bar), Phase::Playing, { "say half" } } } },
    });
}

TEST (ClickSections, TheFallbackNameSpeaksWhenTheIndicationIsUnknown)
{
    Harness h;
    auto request = section ("fixed", 2);
    request.indications = juce::var();
    request.warningIndicationId = "?gone";
    h.sections.start (request);
    h.take();
    h.play (bar);
    EXPECT_EQ (h.take(), (Requests { "say ?gone", "name Next name" }));

    // Without a cue voice nothing is spoken, and the section still ends.
    Harness silent;
    silent.client.cue = false;
    silent.sections.start (section ("fixed", 1));
    silent.take();
    silent.play (bar);
    EXPECT_EQ (silent.take(), (Requests { "land 12000", "ramp up", "cue-flag off", "gate open", "event CLICK_SECTION_COMPLETE" }));
}

TEST (ClickSections, TheNextTargetMovesTheLandingOfTheNamedSection)
{
    Harness h;
    h.sections.start (section ("fixed", 2));
    h.sections.setNextSeekTarget ("other", 30.0, "x", "X");
    h.sections.setNextSeekTarget ("e", 20.0, "later", "Later");
    h.take();
    h.play (2 * bar);
    EXPECT_EQ (h.take(), (Requests { "say half", "say later", "land 20000", "ramp up", "cue-flag off", "gate open", "event CLICK_SECTION_COMPLETE" }));
}

// A stream of new targets far faster than the audio takes them (a front end that sends one per
// frame of a drag, or a flood): the section still lands on the last one at its own end, and what is
// steered after them is not held behind them.
TEST (ClickSections, AStreamOfTargetsLandsOnTheLastAndHoldsNothingBack)
{
    Harness h;
    h.sections.start (section ("fixed", 2));
    for (int i = 0; i < 100000; ++i)
        h.sections.setNextSeekTarget ("e", 1.0 + i % 7, "x", "X");
    h.sections.setNextSeekTarget ("e", 20.0, "later", "Later");
    h.take();
    // The audio thread's blocks with the tick between them.
    for (int64_t done = 0; done < 2 * bar; done += 256)
    {
        h.sections.step().beginBlock();
        h.finishBlock (256);
        h.sections.handleTickMarks();
    }
    EXPECT_EQ (h.take(), (Requests { "say half", "say later", "land 20000", "ramp up", "cue-flag off", "gate open", "event CLICK_SECTION_COMPLETE" }));

    // Behind another stream, a cancel is taken within two blocks (the first takes a full queue).
    h.sections.start (section ("fixed", 2));
    for (int i = 0; i < 100000; ++i)
        h.sections.setNextSeekTarget ("e", 1.0 + i % 7, "x", "X");
    h.sections.cancel();
    h.take();
    for (int block = 0; block < 2; ++block)
    {
        h.sections.step().beginBlock();
        h.finishBlock (256);
        h.sections.handleTickMarks();
    }
    EXPECT_FALSE (h.metronome.isFixedClockActive()) << "the cancel stopped the section's clock";
}

TEST (ClickSections, InvalidStartsChangeNothing)
{
    struct Case
    {
        const char* what;
        std::function<void (ClickSectionStart&)> spoil;
    };
    const Case cases[] = {
        { "no tempo", [] (ClickSectionStart& r) { r.bpm = 0.0; } },
        { "tempo not a number", [] (ClickSectionStart& r) { r.bpm = std::nan (""); } },
        { "no beats", [] (ClickSectionStart& r) { r.numerator = 0; } },
        { "denominator 1", [] (ClickSectionStart& r) { r.denominator = 1; } },
        { "no bars", [] (ClickSectionStart& r) { r.bars = 0; } },
        { "a bar under one sample", [] (ClickSectionStart& r) { r.bpm = 1.0e9; } },
        { "a pass too long to count", [] (ClickSectionStart& r) { r.bpm = 1.0e-13; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Harness h;
        auto request = section ("fixed", 2);
        c.spoil (request);
        h.sections.start (request);
        EXPECT_EQ (h.sections.phase(), Phase::Inactive);
        EXPECT_TRUE (h.take().empty());
    }

    Harness unprepared;
    MetronomeAudioSource idle;
    unprepared.sections.attachMetronome (&idle);
    unprepared.sections.start (section ("fixed", 2));
    EXPECT_FALSE (unprepared.sections.isActive()) << "a clock without a rate starts no section";
}
//==============================================================================
// The drift check: every steering and every turn of the transport asks the step for its phase at
// that point, and the tick that takes the answer logs a difference from the state machine, once.

TEST (ClickSections, TheStateMachineDriftIsLoggedOncePerCheck)
{
    using Action = std::function<void (Harness&)>;
    const Action pause = [] (Harness& h)
    {
        h.sections.setRunning (false);
        h.sections.transportPaused();
    };
    const Action resume = [] (Harness& h)
    {
        h.sections.setRunning (true);
        h.sections.transportStarted ("resume");
    };
    const Action stop = [] (Harness& h)
    {
        h.sections.setRunning (false);
        h.sections.cancel();
        h.sections.transportStopped();
    };
    const Action outOfStep = [] (Harness& h) { h.sections.stateMachineForTesting().reset(); };
    const Action tick = [] (Harness& h) { h.sections.handleTickMarks(); };
    const Action blockInFlight = [] (Harness& h) { h.finishBlock (12000); };
    const Action noLineYet = [] (Harness& h) { EXPECT_TRUE (h.client.driftLines.empty()); };

    struct Script
    {
        const char* name;
        std::vector<Action> steps;
        std::vector<std::string> lines;
        Phase end = Phase::Inactive;
    };
    const Script scripts[] = {
        { "a loop paused, resumed and asked out, to its end",
          { start ("loop", 1), play (bar / 2), pause, play (bar), resume, play (bar), deactivate, play (bar), play (bar / 2), play (bar),
            play (12000) },
          {} },
        { "a fixed section repeated, looped, then stopped",
          { start ("fixed", 1, true), play (bar), loopFixed ("e", true), play (2 * bar), loopFixed ("e", false), repeat ("e", true),
            play (bar / 2), stop, play (12000) },
          {} },
        { "sections replaced, cancelled and started while stopped",
          { start ("fixed", 2), play (bar), start ("loop", 1), deactivate, play (bar / 2), cancel, start ("fixed", 1), pause, play (bar),
            resume, play (2 * bar) },
          {} },
        // The machine has no warning bar: each check made during it finds the two apart.
        { "a pause and a resume in the warning bar",
          { start ("loop", 1), play (bar / 2), deactivate, play (3 * bar / 2), pause, play (12000), play (12000), resume, play (bar),
            play (12000) },
          { "[CLICK-SM-DRIFT] at=pause legacy=ExitWarning sm=ExitPending",
            "[CLICK-SM-DRIFT] at=resume legacy=ExitWarning sm=ExitPending" } },
        // The reactivation was taken while the block that ends the pass was rendering: the step
        // is in its warning bar when the request reaches it.
        { "a reactivation that comes one block too late for the audio thread",
          { start ("loop", 1), play (bar / 2), deactivate, play (3 * bar / 2 - 12000), reactivate, blockInFlight, play (12000),
            play (bar), play (12000) },
          { "[CLICK-SM-DRIFT] at=reactivateLoop legacy=ExitWarning sm=Playing" } },
        // Answered only once the audio thread runs again, and logged by that one tick alone.
        { "a machine put out of step on purpose",
          { start ("fixed", 2), play (bar / 2), outOfStep, repeat ("e", true), tick, tick, noLineYet, play (12000), play (12000),
            play (bar) },
          { "[CLICK-SM-DRIFT] at=setRepeat legacy=Playing sm=Inactive" },
          Phase::Playing },
    };
    for (const auto& script : scripts)
    {
        SCOPED_TRACE (script.name);
        Harness h;
        for (const auto& step : script.steps)
            step (h);
        EXPECT_EQ (h.client.driftLines, script.lines);
        EXPECT_EQ (h.sections.phase(), script.end);
    }
}

// With no audio running nothing answers the drift checks: a few wait for the step and the rest are
// not asked, so the queue to the step stays short. The steering asked behind them reaches the step
// at its next block, the waiting checks are answered and logged there, and checks go on after.
TEST (ClickSections, DriftChecksWithoutAudioWaitBoundedAndHoldNoSteeringBack)
{
    Harness h;
    h.sections.start (section ("fixed", 2));
    h.play (bar / 2);
    // From here every answer differs from the machine.
    h.sections.stateMachineForTesting().reset();
    h.take();

    // The audio stops; the transport turns and the timer ticks, many times.
    for (int check = 0; check < 20000; ++check)
    {
        h.sections.checkClickSectionDrift ("probe");
        if (check % 100 == 0)
            h.sections.handleTickMarks();
    }
    EXPECT_TRUE (h.client.driftLines.empty());

    h.sections.setNextSeekTarget ("e", 20.0, "later", "Later");
    h.play (3 * bar / 2);
    EXPECT_EQ (h.take(), (Requests { "say half", "say later", "land 20000", "ramp up", "cue-flag off", "gate open", "event CLICK_SECTION_COMPLETE" }));
    const std::vector<std::string> probes (ClickSections::driftQuestionsAtMost, "[CLICK-SM-DRIFT] at=probe legacy=Playing sm=Inactive");
    EXPECT_EQ (h.client.driftLines, probes);

    // The audio runs: the next section's checks are asked and answered again.
    h.sections.start (section ("fixed", 2));
    h.play (bar / 2);
    h.sections.stateMachineForTesting().reset();
    h.sections.setRepeat ("e", true);
    h.play (12000);
    auto expected = probes;
    expected.push_back ("[CLICK-SM-DRIFT] at=setRepeat legacy=Playing sm=Inactive");
    EXPECT_EQ (h.client.driftLines, expected);
}
} // namespace quorvelle
