// The tick's reports alone, over a scripted client: which bus gives the song time, the two forms of
// PLAYBACK_UPDATE, the automation state at the update's song time, and the lines the tick logs.
#include "audio/graph/GraphUtils.h"
#include "audio/transport/PlaybackReporter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quorvelle
{
namespace
{
using Meter = PlaybackReportClient::Meter;

// Answers from plain fields; song time is transport time times `ratio`.
struct ScriptedClient final : PlaybackReportClient
{
    // Two lists, so that a test can tell where a line went: log() fills the first and
    // logCallbackTiming() the second.
    std::vector<juce::String> logLines, routerLines;
    std::vector<BusPosition> buses;
    // `ratio` serves both songTimeForTransportSeconds() and tempoRatio(), and is not derived from
    // `bpm`. A test that sets bpm to 132 still sees a ratio of 2, not 132 / 120 = 1.1.
    double rate = 48000.0, ratio = 2.0;
    bool songChain = true, playing = false, handoff = false, gate = false, clickSection = false;
    double position = 0.0, length = 0.0, bpm = 120.0;
    // Atomics can be neither copied nor moved; a map builds them in place and keeps their
    // addresses when more are added, so a pointer handed out by meter() stays good.
    std::map<Meter, std::atomic<float>> meters;
    juce::StringArray busNamesInOrder { "drums", "bass" };
    std::map<juce::String, std::atomic<float>> busPeaks, trackPeaks;
    float clickGain = 1.0f, guideGain = 1.0f;
    std::optional<std::pair<double, double>> countIn;
    float countInClick = 0.0f, countInVoice = 0.0f;
    std::optional<CallbackTiming> timing;

    void log (const juce::String& line) override { logLines.push_back (line); }
    std::vector<BusPosition> busPositions() override { return buses; }
    double sessionRate() override { return rate; }
    bool hasSongChain() override { return songChain; }
    double songTimeForTransportSeconds (double seconds) override { return seconds * ratio; }
    std::optional<ZeroLatencyResamplingSource::Stats> takeResamplerStats() override { return std::nullopt; }
    bool transportPlaying() override { return playing; }
    double transportPosition() override { return position; }
    double transportLength() override { return length; }
    double tempoRatio() override { return ratio; }
    double songTimeOffset() override { return 0.0; }
    double currentBpm() override { return bpm; }
    double originalBpm() override { return 120.0; }
    int64_t metronomePosition() override { return 0; }
    bool handoffPending() override { return handoff; }
    bool playbackGateOpen() override { return gate; }
    bool clickSectionActive() override { return clickSection; }
    void addClickSectionFields (juce::DynamicObject& update) override { update.setProperty ("clickSection", true); }
    // Asking for a meter that no test has set creates it at zero, so the reporter gets a pointer
    // for each kind and never null.
    std::atomic<float>* meter (Meter which) override { return &meters[which]; }
    const juce::StringArray& busNames() override { return busNamesInOrder; }
    // Null for a bus without a meter. The count() check comes first because operator[] alone would
    // create the missing entry.
    std::atomic<float>* busMeter (const juce::String& name) override { return busPeaks.count (name) != 0 ? &busPeaks[name] : nullptr; }
    void visitTrackMeters (const std::function<void (const juce::String&, std::atomic<float>*)>& visit) override
    {
        // The binding refers to the stored atomic, so the visitor gets the real meter and can
        // reset it, not a copy.
        for (auto& [id, peak] : trackPeaks)
            visit (id, &peak);
    }
    float clickBusGain() override { return clickGain; }
    float guideBusGain() override { return guideGain; }
    std::optional<std::pair<double, double>> countInPositionAndLength() override { return countIn; }
    float takeCountInClickPeak() override { return std::exchange (countInClick, 0.0f); }
    float takeCountInVoicePeak() override { return std::exchange (countInVoice, 0.0f); }
    // Hands the report over and empties the field, so a second call finds nothing until a test
    // sets `timing` again.
    std::optional<CallbackTiming> takeCallbackTiming() override { return std::exchange (timing, std::nullopt); }
    void logCallbackTiming (const juce::String& line) override { routerLines.push_back (line); }
};

// The client is declared first because the reporter is built over it; the order also makes it
// outlive the reporter.
struct Harness
{
    ScriptedClient client;
    PlaybackReporter reporter { client };
};

// The fallback of -1.0 makes a missing property fail a comparison with 0.0 instead of passing as
// silence.
double number (const juce::var& update, const char* key) { return (double) update.getProperty (key, -1.0); }

// In the first row bass, the first by name, stands at 48000 samples: 48000 / 48000 Hz is 1 s of
// transport and 2.0 s of song. Taking keys, which is listed first, would give 4.0.
TEST (PlaybackReporter, SongTimeComesFromTheFirstBusInNameOrderThatHoldsTracksAndMoved)
{
    using Bus = PlaybackReportClient::BusPosition;
    struct Case
    {
        const char* what;
        std::vector<Bus> buses;
        bool songChain;
        double rate;
        double expectedSongTime; // after the client's mapping (transport seconds x 2)
        // The first bus by name that holds tracks, moved or not, and empty if there is none. It
        // need not be the bus the time came from: in the third row bass is named while drums gave
        // the position.
        const char* expectedBus;
        // The samples of the bus that gave the time, or -1 when no bus did and the transport or 0
        // stood in.
        int64_t expectedRaw;
    };
    const Case cases[] = {
        { "two moved buses, listed out of order", { { "keys", true, 96000 }, { "bass", true, 48000 } }, true, 48000.0, 2.0, "bass", 48000 },
        { "a bus without tracks does not count", { { "aux", false, 24000 }, { "keys", true, 72000 } }, true, 48000.0, 3.0, "keys", 72000 },
        { "an unmoved bus is passed over, yet names the diagnostics", { { "drums", true, 24000 }, { "bass", true, 0 } }, true, 48000.0, 1.0,
          "bass", 24000 },
        { "nothing moved: the transport's position", { { "bass", true, 0 } }, true, 48000.0, 5.0, "bass", -1 },
        { "no session rate: the transport's position", { { "bass", true, 48000 } }, true, 0.0, 5.0, "bass", -1 },
        { "nothing moved and no song chain: 0", { { "bass", true, 0 } }, false, 48000.0, 0.0, "bass", -1 },
        { "no bus holds tracks", { { "bass", false, 0 } }, true, 48000.0, 5.0, "", -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new harness for each row, so that the bus and samples remembered from one row cannot
        // satisfy the next.
        Harness h;
        h.client.buses = c.buses;
        h.client.songChain = c.songChain;
        h.client.rate = c.rate;
        // 2.5 s of transport map to 5.0 s of song, a value that no bus in the table yields, so 5.0
        // shows that the transport was used.
        h.client.position = 2.5;
        // This call must come first: the two fields checked below are what it leaves behind.
        EXPECT_DOUBLE_EQ (h.reporter.computeTickSongTime(), c.expectedSongTime);
        EXPECT_EQ (h.reporter.lastSongTimeBus, juce::String (c.expectedBus));
        EXPECT_EQ (h.reporter.lastSongTimePositionSamples, c.expectedRaw);
    }
}

TEST (PlaybackReporter, WhileACountSpeaksTheUpdateHasTheCountInForm)
{
    Harness h;
    h.client.countIn = std::make_pair (1.5, 4.0);
    h.client.countInClick = 0.75f;
    h.client.countInVoice = 0.25f;
    h.client.meters[Meter::metronome] = 0.9f; // the song's click is not what a count shows
    // Automation is loaded and switched on so that the missing state below comes from the count-in
    // form and not from automation being off.
    h.reporter.automation.setAutomationCues (core::Json::parse (R"({"baseState": {"a:volume": 1}})"));
    h.reporter.automation.setUseCoreAutomation (true);

    const auto update = h.reporter.makeCountInPlaybackUpdate();
    EXPECT_EQ (update.getProperty ("action", {}).toString(), "PLAYBACK_UPDATE");
    EXPECT_EQ (number (update, "time"), 0.0);
    // The client's transport is not playing here; the count-in form reports playing all the same.
    EXPECT_TRUE ((bool) update.getProperty ("isPlaying", false));
    EXPECT_TRUE ((bool) update.getProperty ("isCountingIn", false));
    EXPECT_EQ (number (update, "countInSec"), 1.5);
    EXPECT_EQ (number (update, "countInTotalSec"), 4.0);
    EXPECT_FLOAT_EQ ((float) number (update, "metronomePeak"), 0.75f);
    EXPECT_FLOAT_EQ ((float) number (update, "cuePeak"), 0.25f);
    // getProperty() returns its value by copy, but the copy shares the array that `update` holds,
    // so the pointer is good for as long as `update` keeps it.
    const auto* peaks = update.getProperty ("peaks", {}).getArray();
    ASSERT_NE (peaks, nullptr);
    // The count-in form has 16 silent peaks although the client names only two buses.
    EXPECT_EQ (peaks->size(), 16);
    for (const auto& peak : *peaks)
        EXPECT_EQ ((double) peak, 0.0);
    for (const char* absent : { "coreAutomationState", "trackPeaks", "padPeak" })
        EXPECT_FALSE (update.hasProperty (absent)) << absent;
    // Still 0.9: the count-in update does not read and reset the song's click meter, so that peak
    // is left for a later update.
    EXPECT_FLOAT_EQ (h.client.meters[Meter::metronome].load(), 0.9f);

    // Without a count-in source: no position, silent peaks.
    h.client.countIn.reset();
    const auto bare = h.reporter.makeCountInPlaybackUpdate();
    EXPECT_FALSE (bare.hasProperty ("countInSec"));
    // The first update took the 0.75 out of the client and nothing has set it again.
    EXPECT_EQ (number (bare, "metronomePeak"), 0.0);
}

// Playing means that the transport runs, or a hand-off is pending, or a click section is active
// with the gate open. The last two rows show that neither the click section nor the gate is enough
// alone.
TEST (PlaybackReporter, PlayingCoversTheHandoffAndAClickSectionBehindAnOpenGate)
{
    struct Case
    {
        bool transport, handoff, clickSection, gate, expected;
    };
    const Case cases[] = {
        { false, false, false, false, false }, { true, false, false, false, true }, { false, true, false, false, true },
        { false, false, true, true, true },    { false, false, true, false, false }, { false, false, false, true, false },
    };
    for (const auto& c : cases)
    {
        Harness h;
        h.client.playing = c.transport;
        h.client.handoff = c.handoff;
        h.client.clickSection = c.clickSection;
        h.client.gate = c.gate;
        const auto update = h.reporter.makePlaybackUpdate (1.0);
        // The fallback is the opposite of the expected value, so an update without the property
        // fails in each row.
        EXPECT_EQ ((bool) update.getProperty ("isPlaying", ! c.expected), c.expected)
            << c.transport << c.handoff << c.clickSection << c.gate;
        // The field follows the click section alone: it is there even when the shut gate makes
        // isPlaying false.
        EXPECT_EQ (update.hasProperty ("clickSection"), c.clickSection);
    }
}

TEST (PlaybackReporter, EachPeakIsReportedOnceAndAClickSectionHoldsTheMusicMeters)
{
    Harness h;
    auto& c = h.client;
    c.busPeaks["drums"] = 0.5f;
    c.busPeaks["bass"] = 0.25f;
    c.trackPeaks["kick"] = 0.4f;
    c.meters[Meter::pad] = 0.3f;
    c.meters[Meter::metronome] = 0.2f;
    c.meters[Meter::overlayClick] = 0.5f; // through the click bus at 0.8: the loudest click
    c.meters[Meter::cue] = 0.1f;
    c.meters[Meter::overlayGuide] = 0.5f; // through the guide bus at 0.1: quieter than the cue
    c.clickGain = 0.8f;
    c.guideGain = 0.1f;

    // A click section reports the music silent and leaves its meters as they are; the pads, the
    // click and the cues go on.
    c.clickSection = true;
    auto update = h.reporter.makePlaybackUpdate (1.0);
    EXPECT_EQ ((double) update.getProperty ("peaks", {})[0], 0.0);
    EXPECT_EQ ((double) update.getProperty ("trackPeaks", {}).getProperty ("kick", -1.0), 0.0);
    EXPECT_FLOAT_EQ ((float) number (update, "padPeak"), 0.3f);
    // The overlay click counts as 0.5 x 0.8 = 0.4, which beats the metronome's 0.2. The louder one
    // is reported, not their sum of 0.6.
    EXPECT_FLOAT_EQ ((float) number (update, "metronomePeak"), 0.4f);
    // The overlay guide counts as 0.5 x 0.1 = 0.05, so the cue's own 0.1 wins.
    EXPECT_FLOAT_EQ ((float) number (update, "cuePeak"), 0.1f);

    c.clickSection = false;
    update = h.reporter.makePlaybackUpdate (1.0);
    const auto* peaks = update.getProperty ("peaks", {}).getArray();
    ASSERT_NE (peaks, nullptr);
    ASSERT_EQ (peaks->size(), 2);
    // The client's map sorts bass before drums, so 0.5 in the first place shows that the order
    // comes from busNames(). That the value is here at all shows that the click section's update
    // did not reset it.
    EXPECT_FLOAT_EQ ((float) (double) (*peaks)[0], 0.5f) << "in the order of the bus names";
    EXPECT_FLOAT_EQ ((float) (double) (*peaks)[1], 0.25f);
    EXPECT_FLOAT_EQ ((float) (double) update.getProperty ("trackPeaks", {}).getProperty ("kick", -1.0), 0.4f);
    EXPECT_EQ (number (update, "padPeak"), 0.0) << "read by the click section's update";
    // Zero means that the earlier update reset both sources of this peak, the metronome and the
    // overlay click, and not only the louder one.
    EXPECT_EQ (number (update, "metronomePeak"), 0.0);

    // Read once: the next update finds every meter reset.
    update = h.reporter.makePlaybackUpdate (1.0);
    for (const auto& peak : *update.getProperty ("peaks", {}).getArray())
        EXPECT_EQ ((double) peak, 0.0);
    EXPECT_EQ ((double) update.getProperty ("trackPeaks", {}).getProperty ("kick", -1.0), 0.0);
}

TEST (PlaybackReporter, TheAutomationStateIsTheOneAtTheUpdatesSongTime)
{
    Harness h;
    // The cue turns a:volume from its base of 1 to 0.5 at 2 s, so times of 1.0 and 1.5 lie before
    // it and 3.0 after it.
    h.reporter.automation.setAutomationCues (core::Json::parse (R"({
        "cues": [ { "id": "c", "time": 2, "actions": [ { "targetId": "a", "control": "volume", "value": 0.5 } ] } ],
        "baseState": { "a:volume": 1 } })"));

    EXPECT_FALSE (h.reporter.makePlaybackUpdate (3.0).hasProperty ("coreAutomationState")) << "core automation off";

    h.reporter.automation.setUseCoreAutomation (true);
    // Resolved afresh at each time: a step back before the cue finds the base state again.
    struct Case
    {
        double songTime;
        const char* expected;
    };
    for (const auto& c : { Case { 1.0, R"({"a:volume":1.0})" }, Case { 3.0, R"({"a:volume":0.5})" }, Case { 1.5, R"({"a:volume":1.0})" } })
    {
        const auto state = h.reporter.makePlaybackUpdate (c.songTime).getProperty ("coreAutomationState", {});
        EXPECT_TRUE (state.isString()) << "text, not a nested object";
        // The text is compared exactly, so the way numbers are written, 1.0 and not 1, is part of
        // what is checked.
        EXPECT_EQ (state.toString(), juce::String (c.expected)) << c.songTime;
    }
}

TEST (PlaybackReporter, TheTransportStoppingIsLoggedOnceAndNamedAutopauseNearTheEnd)
{
    struct Case
    {
        double position, length;
        const char* expected;
    };
    // With 0.4 s left the stop counts as the song's end, with 0.6 s left it does not, so the limit
    // lies between them. A length of 0 never names it an autopause here, although the position is
    // past it.
    const Case cases[] = {
        { 9.6, 10.0, "[AUTOPAUSE] pos=9.600 len=10.000 r=2.0000 t=19.200 bpm=132.0/120.0" },
        { 9.4, 10.0, "[PLAY-STOPPED] pos=9.400 len=10.000 r=2.0000 t=18.800 bpm=132.0/120.0" },
        { 3.0, 0.0, "[PLAY-STOPPED] pos=3.000 len=0.000 r=2.0000 t=6.000 bpm=132.0/120.0" },
    };
    for (const auto& c : cases)
    {
        Harness h;
        h.client.bpm = 132.0;
        h.client.position = c.position;
        h.client.length = c.length;
        h.client.playing = true;
        // The tick must see the transport running once, since the line belongs to the change from
        // playing to stopped.
        h.reporter.logTickDiagnostics (c.position * 2.0);
        h.client.playing = false;
        h.reporter.logTickDiagnostics (c.position * 2.0);
        // A further tick with the transport still stopped must add no second line.
        h.reporter.logTickDiagnostics (c.position * 2.0);
        ASSERT_EQ (h.client.logLines.size(), 1u) << c.expected;
        EXPECT_EQ (h.client.logLines[0], juce::String (c.expected));
    }
}

TEST (PlaybackReporter, CallbackTimingIsLoggedOncePerReportOnAMismatchOrWhenVerbose)
{
    struct Case
    {
        // A line is due when there is a report and it has a mismatch or diagnostics are verbose.
        // Without a report the other two do not matter.
        bool report, mismatch, verbose, logged;
    };
    const Case cases[] = {
        { false, true, true, false }, { true, false, false, false }, { true, true, false, true }, { true, false, true, true },
    };
    // The flag is shared by the whole test program, so its value is kept here and put back after
    // the rows.
    const bool verboseBefore = verboseDiagnostics.load();
    for (const auto& c : cases)
    {
        Harness h;
        verboseDiagnostics = c.verbose;
        // The drift fits the rates, (47000 - 48000) / 48000 = -2.083 percent, but it is handed in
        // ready-made: the test checks how it is printed, not how it is worked out.
        if (c.report)
            h.client.timing = PlaybackReportClient::CallbackTiming { 47000.0, 48000.0, -2.083, 256.0, 188, c.mismatch };
        h.reporter.reportCallbackTiming();
        // The first call has taken the report out of the client, so this one has nothing to log.
        h.reporter.reportCallbackTiming();
        ASSERT_EQ (h.client.routerLines.size(), c.logged ? 1u : 0u) << c.report << c.mismatch << c.verbose;
        if (c.logged)
        {
            EXPECT_EQ (h.client.routerLines[0],
                       juce::String ("[SR-DEBUG] CALLBACK TIMING: measuredSR=47000.0 expectedSR=48000.0 drift=-2.083% avgBlockSize=256.0 callbacks=188")
                           + (c.mismatch ? " *** CLOCK MISMATCH *** Device may not be running at reported sample rate!" : ""));
        }
        EXPECT_TRUE (h.client.logLines.empty()) << "the router's own log, not the engine's";
    }
    verboseDiagnostics = verboseBefore;
}
} // namespace
} // namespace quorvelle
