// A thread of the program held from outside for a moment, as a busy or short-of-memory machine holds
// it: the program runs as shipped on jackd's dummy backend (synchronous, 48 kHz), one of its threads
// stopped by a freezer control group of the test's own, and its outputs recorded by a JACK client of
// the test's. What was due while the thread stood happens, late when it must wait for that thread,
// never not at all.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "FreezerGroup.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "ValueStems.h"
#include "TypedDebugLog.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
constexpr double rate = 48000.0;


// Waits for a PLAYBACK_UPDATE that plays at `seconds` or later.
bool waitUntilPlayingAt (ProgramProcess& program, double seconds, size_t from)
{
    return program.waitForEvent ([seconds] (const juce::var& e)
    {
        return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false) && (double) e.getProperty ("time", -1.0) >= seconds;
    }, eventMs, from).has_value();
}

// Waits for a DEBUG_LOG line that contains `text`.
std::optional<size_t> waitForLog (ProgramProcess& program, const std::string& text, size_t from)
{
    return program.waitForEvent ([&] (const juce::var& e)
    {
        const auto line = typedDebugLog (e);
        return line.has_value() && line->find (text) != std::string::npos;
    }, eventMs, from);
}

// A recorded channel as the 16-bit values the stems hold.
std::vector<int> valuesOf (const std::vector<float>& samples)
{
    std::vector<int> values;
    values.reserve (samples.size());
    for (const auto s : samples)
        values.push_back ((int) std::lround ((double) s * 32768.0));
    return values;
}

// The first place from `from` on where `length` samples run as value(first), value(first + 1), ...;
// npos when there is none.
size_t runOf (const std::vector<int>& values, size_t from, int first, int length, const std::function<int (int)>& value)
{
    for (size_t k = from; k + (size_t) length <= values.size(); ++k)
    {
        if (values[k] != value (first))
            continue;
        int j = 1;
        while (j < length && values[k + (size_t) j] == value (first + j))
            ++j;
        if (j == length)
            return k;
    }
    return std::string::npos;
}
// The last place before `before` where `length` samples run as value(first), value(first + 1), ...;
// npos when there is none.
size_t lastRunBefore (const std::vector<int>& values, size_t before, int first, int length, const std::function<int (int)>& value)
{
    for (size_t k = std::min (before, values.size()); k-- > 0;)
    {
        if (k + (size_t) length > values.size() || values[k] != value (first))
            continue;
        int j = 1;
        while (j < length && values[k + (size_t) j] == value (first + j))
            ++j;
        if (j == length)
            return k;
    }
    return std::string::npos;
}

// Onsets on a recorded channel: where the magnitude first reaches `threshold` after a tenth of a
// second below it.
std::vector<size_t> onsetsOf (const std::vector<float>& samples, size_t from, float threshold)
{
    std::vector<size_t> onsets;
    const size_t quiet = (size_t) (0.1 * rate);
    size_t below = quiet;
    for (size_t i = from; i < samples.size(); ++i)
    {
        const bool loud = std::abs (samples[i]) >= threshold;
        if (loud && below >= quiet)
            onsets.push_back (i);
        below = loud ? 0 : below + 1;
    }
    return onsets;
}

// The hand-off cases' first steps: count-in, click and guide silent; song A (4 s of silence)
// loaded and song B (8 s of `bValue`'s values) preloaded. A step that does not come fails with
// the program's log.
::testing::AssertionResult loadSilentAAndPreloadB (EndedProgram& program, const TempFolder& temp, const std::function<int (int)>& bValue)
{
    if (! program.waitForAction ("BACKEND_READY", startupMs).has_value())
        return ::testing::AssertionFailure() << "no BACKEND_READY\n" << program.stderrText();
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"UPDATE_METRONOME","volume":-100})"));
    program.send (std::string (R"({"action":"SET_GUIDE_VOLUME","volume":-100})"));
    const auto loadFrom = program.lines().size();
    program.send (oneTrackSongRequest ("LOAD_SONG", "song-a", valueStem (temp, "a", 4.0, rate, [] (int) { return 0; })));
    if (! waitForSongEvent (program, "SESSION_LOADED", "song-a", loadFrom).has_value())
        return ::testing::AssertionFailure() << "song A not loaded\n" << program.stderrText();
    const auto preloadFrom = program.lines().size();
    program.send (oneTrackSongRequest ("PRELOAD_SONG", "song-b", valueStem (temp, "b", 8.0, rate, bValue)));
    if (! waitForSongEvent (program, "PRELOAD_COMPLETE", "song-b", preloadFrom).has_value())
        return ::testing::AssertionFailure() << "song B not preloaded\n" << program.stderrText();
    return ::testing::AssertionSuccess();
}
} // namespace

// Song A (4 s of silence) plays; song B (a ramp whose samples name their position) is preloaded; the
// front end schedules the transition at A's end with B's count overlay (B's 1 .. 2 s) driving the
// hand-off. The message thread is held from before the tick that would activate B until after A's
// end: B is heard once the thread runs again, from its start position on, every sample in place,
// with nothing but silence between the overlay and B, and a line says the hand-off came late.
static void nextSongStartsAfterTheSongsEnd (FreezerGroup& freezer)
{
    const auto ramp = [] (int i) { return i % 32768; };
    for (const double heldSeconds : { 0.8, 3.0 })
    {
        SCOPED_TRACE ("held " + std::to_string (heldSeconds) + " s");
        TempFolder temp;
        DummyJackServer server (temp / "jackd.log", "quorvelle-held", true);
        ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

        EndedProgram program;
        ASSERT_TRUE (loadSilentAAndPreloadB (program, temp, ramp));

        JackTap tap (90.0);
        ASSERT_TRUE (tap.running());
        const auto playFrom = program.lines().size();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
        ASSERT_TRUE (waitUntilPlayingAt (program, 2.8, playFrom)) << program.stderrText();

        const auto transitionFrom = program.lines().size();
        program.send (makeObject ({ { "action", "SCHEDULE_OVERLAP_TRANSITION" }, { "songId", "song-b" }, { "startPosition", 2.0 },
                                    { "songEndTime", 4.0 }, { "playCountOverlay", true }, { "countOverlayStartSec", 1.0 },
                                    { "countOverlayEndSec", 2.0 }, { "overlayDrivesHandoff", true } }));
        // Held after the scheduling was taken and before the tick that activates B (0.4 s before A's end).
        ASSERT_TRUE (waitUntilPlayingAt (program, 3.25, transitionFrom)) << program.stderrText();
        const auto heldFrom = program.lines().size();
        ASSERT_EQ (freezer.hold (program.processId()), "");
        const auto heldAt = tap.recorded();
        // The hold is measured in the frames the server plays, the clock the song plays by: A's end
        // (at most 0.75 s of song after the hold began) passes while the thread stands.
        ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() >= heldAt + (int64_t) (heldSeconds * rate); }));
        ASSERT_EQ (freezer.release(), "");
        const auto releasedAt = tap.recorded();

        ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-b", heldFrom).has_value()) << "B never came\n" << program.stderrText();
        EXPECT_TRUE (waitForLog (program, "[TRANSITION] late hand-off", heldFrom).has_value()) << program.stderrText();

        // A second of B from its start position (2.0 s: its sample 96000; past its first 10 ms, which
        // a start may ramp) after the hold, every sample in place on both outputs.
        const int bFirst = 96000 + 480, bLength = (int) rate;
        ASSERT_TRUE (tap.waitFor ([&] { return runOf (valuesOf (tap.all()[0]), (size_t) heldAt, bFirst, bLength, ramp) != std::string::npos; }))
            << program.stderrText();
        tap.stop();
        const auto recorded = tap.all();
        for (size_t channel = 0; channel < 2; ++channel)
        {
            SCOPED_TRACE (channel);
            const auto values = valuesOf (recorded[channel]);
            const auto bRun = runOf (values, (size_t) heldAt, bFirst, bLength, ramp);
            ASSERT_NE (bRun, std::string::npos) << "a second of B, its samples in place";
            const auto bStart = bRun - 480;
            // Before B: the overlay (B's samples before its start position, faded at its edges)
            // and silence; nothing else.
            const auto overlayEnd = lastRunBefore (values, bStart, 96000 - 480, 240, ramp);
            ASSERT_NE (overlayEnd, std::string::npos) << "the overlay was heard";
            size_t loud = 0;
            for (size_t k = overlayEnd + 480; k < bStart; ++k)
                loud += values[k] != 0 ? 1 : 0;
            EXPECT_EQ (loud, 0u) << "samples between the overlay's end and B";
            std::printf ("held %.1f s: B begins %.3f s after the overlay's end, %.3f s after the thread ran again\n", heldSeconds,
                         (double) (bStart - (overlayEnd + 480)) / rate, ((double) bStart - (double) releasedAt) / rate);
        }
        EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";
    }
}

// Song A (4 s of silence) plays; song B (a ramp whose samples name their position) is preloaded; the
// front end schedules the transition at A's end and starts a count of its own (its clicks alone, two
// bars at 180 bpm) before A's end, whose end leads B in. The message thread is held from before the
// tick that would activate B until after A's end: held 0.8 s, the count still speaks when the thread
// runs again and B starts on the count's last sample; held 3 s, the count ends while the thread
// stands and B starts once it runs again. Each time B is heard from its start position on, every
// sample in place, with nothing but silence between the count's end and B, and a line says the
// hand-off came late.
static void nextSongAfterItsCountStartsAfterTheSongsEnd (FreezerGroup& freezer)
{
    const auto ramp = [] (int i) { return i % 32768; };
    const struct
    {
        double heldSeconds;
        bool countEndsWhileHeld;
    } rows[] = { { 0.8, false }, { 3.0, true } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE ("held " + std::to_string (row.heldSeconds) + " s");
        TempFolder temp;
        DummyJackServer server (temp / "jackd.log", "quorvelle-held-count", true);
        ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

        EndedProgram program;
        ASSERT_TRUE (loadSilentAAndPreloadB (program, temp, ramp));

        JackTap tap (90.0);
        ASSERT_TRUE (tap.running());
        const auto playFrom = program.lines().size();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
        ASSERT_TRUE (waitUntilPlayingAt (program, 2.6, playFrom)) << program.stderrText();

        // The count (eight beats at 180 bpm: 2.67 s) begins before A's 3 s and ends more than a
        // second after A's end.
        const auto transitionFrom = program.lines().size();
        program.send (makeObject ({ { "action", "SCHEDULE_OVERLAP_TRANSITION" }, { "songId", "song-b" }, { "startPosition", 2.0 },
                                    { "songEndTime", 4.0 } }));
        program.send (std::string (R"({"action":"START_COUNT_IN","bpm":180,"numerator":4,"denominator":4,"renderVoice":false,"clickGain":1})"));
        const auto countStarted = waitForLog (program, "CountInSource: Started.", transitionFrom);
        ASSERT_TRUE (countStarted.has_value()) << program.stderrText();
        // The count's length in samples, as the count tells it ("... beats, N total samples").
        const auto startedLine = *typedDebugLog (program.events()[*countStarted]);
        const auto countLength = juce::String (startedLine).fromFirstOccurrenceOf ("beats, ", false, false).getLargeIntValue();
        ASSERT_GT (countLength, 0) << startedLine;
        // Held after the count began and before the tick that activates B (0.4 s before A's end).
        ASSERT_TRUE (waitUntilPlayingAt (program, 3.25, transitionFrom)) << program.stderrText();
        const auto heldFrom = program.lines().size();
        ASSERT_EQ (freezer.hold (program.processId()), "");
        const auto heldAt = tap.recorded();
        ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() >= heldAt + (int64_t) (row.heldSeconds * rate); }));
        // Every frame recorded so far was played while the thread stood.
        const auto releasedAt = tap.recorded();
        ASSERT_EQ (freezer.release(), "");

        ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-b", heldFrom).has_value()) << "B never came\n" << program.stderrText();
        EXPECT_TRUE (waitForLog (program, "[TRANSITION] late hand-off", heldFrom).has_value()) << program.stderrText();

        // A second of B from its start position (2.0 s: its sample 96000; past its first 10 ms,
        // which a start may ramp).
        const int bFirst = 96000 + 480, bLength = (int) rate;
        ASSERT_TRUE (tap.waitFor ([&] { return runOf (valuesOf (tap.all()[0]), (size_t) heldAt, bFirst, bLength, ramp) != std::string::npos; },
                                  30000))
            << "B was not heard\n" << program.stderrText();
        tap.stop();
        const auto recorded = tap.all();
        // The count's first click (on its first sample: A is silent) tells where it ends.
        const auto clicks = onsetsOf (recorded[0], 0, 0.05f);
        ASSERT_FALSE (clicks.empty()) << "the count was heard";
        const auto countEnd = (int64_t) clicks[0] + countLength;
        EXPECT_EQ (countEnd < releasedAt, row.countEndsWhileHeld) << "the count ended at " << (double) countEnd / rate << " s, the thread ran again at "
                                                                  << (double) releasedAt / rate << " s";
        for (size_t channel = 0; channel < 2; ++channel)
        {
            SCOPED_TRACE (channel);
            const auto values = valuesOf (recorded[channel]);
            const auto bRun = runOf (values, (size_t) heldAt, bFirst, bLength, ramp);
            ASSERT_NE (bRun, std::string::npos) << "a second of B, its samples in place";
            const auto bStart = (int64_t) bRun - 480;
            if (row.countEndsWhileHeld)
            {
                EXPECT_GE (bStart, releasedAt) << "B began while the thread stood";
            }
            else
            {
                EXPECT_EQ (bStart, countEnd) << "B on the count's last sample";
            }
            size_t loud = 0;
            for (auto k = countEnd; k < bStart; ++k)
                loud += values[(size_t) k] != 0 ? 1 : 0;
            EXPECT_EQ (loud, 0u) << "samples between the count's end and B";
            std::printf ("count, held %.1f s: the count ends %.3f s after the thread ran again; B begins %.3f s after the count's end, "
                         "%.3f s after the thread ran again\n",
                         row.heldSeconds, (double) (countEnd - releasedAt) / rate, (double) (bStart - countEnd) / rate,
                         (double) (bStart - releasedAt) / rate);
        }
        EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";
    }
}

// A 44.1 kHz song at 120 bpm on the 48 kHz device, its hits (60 ms of 1500 Hz) on every beat under
// the click; the thread that builds the live stretchers is held from before the song loads, then
// SET_BPM 150, SET_PITCH 2 and PLAY, and the thread runs again some seconds after PLAY. The start
// waits for the stretchers, at most 5 s. Held 3 s after PLAY, the stretchers come within the wait
// (built once the thread runs again, the start waits about 4 s): the song starts once they are in,
// at the tempo and key asked for from its first beat, song and click together every 0.4 s, the hits
// a whole tone up. Held 8 s, the start goes ahead at the
// song's recorded tempo and key: the click keeps with the song's hits (one onset every 0.5 s); once
// the thread runs again and the stretchers are in, the tempo and key asked for switch in under the
// playing song: song and click together every 0.4 s, the hits a whole tone up.
TEST (HeldThreadJackE2E, ASongStartedWithoutItsStretchersKeepsItsClickAndTakesTheTempoAskedOnceTheyAreIn)
{
    FreezerGroup freezer;
    if (! freezer.made())
        GTEST_SKIP() << "no freezer control group for the test: " << freezer.whyNot();

    constexpr double songRate = 44100.0, hitHz = 1500.0;
    const auto transposedHz = hitHz * std::pow (2.0, 2.0 / 12.0);
    juce::AudioBuffer<float> hits (2, (int) (40.0 * songRate));
    hits.clear();
    const auto hit = makeSine (2, (int) (0.06 * songRate), songRate, hitHz, 0.5f);
    for (int beat = 0; (beat + 1) * 0.5 < 40.0; ++beat)
        for (int c = 0; c < 2; ++c)
            hits.copyFrom (c, (int) std::llround (beat * 0.5 * songRate), hit, c, 0, hit.getNumSamples());

    const struct
    {
        double heldAfterPlaySeconds;
        bool startsWithout; // the start goes ahead without the stretchers
    } rows[] = { { 3.0, false }, { 8.0, true } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE ("held " + std::to_string (row.heldAfterPlaySeconds) + " s after PLAY");
        TempFolder temp;
        DummyJackServer server (temp / "jackd.log", "quorvelle-held-stretch", true);
        ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
        const auto stemFile = temp / "keys.wav";
        ASSERT_TRUE (writeAudioFile (stemFile, hits, songRate, FixtureFormat::wav16));

        EndedProgram program;
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
        program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
        program.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));
        // The stretchers built ahead for the device's rate are in: the builder waits for its next request.
        ASSERT_TRUE (waitForLog (program, "AudioEngine: live stretchers ready at 48000 Hz", 0).has_value()) << program.stderrText();
        int builder = -1;
        ASSERT_TRUE (waitUntil ([&] { return (builder = threadNamed (program.processId(), "stretch builder")) > 0; }, eventMs));

        JackTap tap (120.0);
        ASSERT_TRUE (tap.running());
        ASSERT_EQ (freezer.hold (builder), "");
        const auto heldAt = tap.recorded();

        const auto from = program.lines().size();
        const auto track = makeObject ({ { "id", "keys" }, { "name", "keys" }, { "url", stemFile.getFullPathName() }, { "instrumentType", "KEYS" } });
        program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "held-stretch" }, { "bpm", 120 }, { "tracks", juce::Array<juce::var> { track } } }));
        ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "held-stretch", from).has_value()) << program.stderrText();
        program.send (std::string (R"({"action":"SET_BPM","bpm":150})"));
        program.send (std::string (R"({"action":"SET_PITCH","pitch":2})"));
        // The hold is measured on the clock the start's wait keeps (a busy machine may run the
        // server's frames behind it).
        const auto playMs = juce::Time::getMillisecondCounterHiRes();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
        if (row.startsWithout)
        {
            ASSERT_TRUE (waitForLog (program, "AudioEngine: live stretchers not ready after", from).has_value()) << program.stderrText();
        }

        ASSERT_TRUE (waitUntil ([&] { return juce::Time::getMillisecondCounterHiRes() >= playMs + row.heldAfterPlaySeconds * 1000.0; }, 20000, 5));
        // Every frame recorded so far was played while the thread stood.
        const auto releasedAt = (size_t) tap.recorded();
        ASSERT_EQ (freezer.release(), "");
        if (row.startsWithout)
        {
            EXPECT_TRUE (waitForLog (program, "AudioEngine: live stretchers in place", from).has_value())
                << "the tempo and key asked for never reached the song";
        }
        else
        {
            const auto waited = waitForLog (program, "AudioEngine: start waited", from);
            ASSERT_TRUE (waited.has_value()) << "the start did not wait for the stretchers\n" << program.stderrText();
            std::printf ("held %.0f s after PLAY: %s\n", row.heldAfterPlaySeconds, typedDebugLog (program.events()[*waited])->c_str());
        }
        // The switch, or the start at the tempo asked.
        const auto switchedAt = (size_t) tap.recorded();
        ASSERT_TRUE (tap.waitFor ([&] { return (size_t) tap.recorded() >= switchedAt + (size_t) (4.0 * rate); }));
        tap.stop();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
        // Held within the wait, the start never went ahead without the stretchers.
        if (! row.startsWithout)
        {
            const auto events = program.events();
            for (size_t e = from; e < events.size(); ++e)
            {
                const auto line = typedDebugLog (events[e]);
                EXPECT_FALSE (line.has_value() && line->find ("AudioEngine: live stretchers not ready after") != std::string::npos) << *line;
            }
        }

        // Song and click on one grid: every onset (a hit, a click, or both together) a beat after
        // the one before, at the recorded tempo before the switch and at the asked tempo after it;
        // around the switch the stretchers start afresh, so the grid may break there once. Without
        // a switch, the first onset comes only once the stretchers are in.
        const auto samples = tap.all()[0];
        const auto onsets = onsetsOf (samples, (size_t) heldAt, 0.12f);
        ASSERT_GE (onsets.size(), 10u);
        if (! row.startsWithout)
        {
            EXPECT_GE (onsets[0], releasedAt) << "the song started before the stretchers were in";
        }
        const auto near = [] (size_t interval, double seconds) { return std::abs ((double) interval / rate - seconds) < 0.02; };
        size_t k = 1, before = 0, after = 0, breaks = 0;
        std::string intervals;
        for (; row.startsWithout && k < onsets.size() && onsets[k] < switchedAt; ++k)
        {
            const auto interval = onsets[k] - onsets[k - 1];
            intervals += " " + juce::String ((double) interval / rate, 3).toStdString();
            if (near (interval, 0.5))
                ++before;
            else if (onsets[k] + (size_t) rate < switchedAt)
                ADD_FAILURE() << "at the recorded tempo, an onset " << (double) interval / rate << " s after the one before, at "
                              << (double) onsets[k] / rate << " s";
            else
                ++breaks;
        }
        for (; k < onsets.size(); ++k)
        {
            const auto interval = onsets[k] - onsets[k - 1];
            intervals += " " + juce::String ((double) interval / rate, 3).toStdString();
            if (near (interval, 0.4))
                ++after;
            else
                ++breaks;
        }
        std::printf ("held %.0f s after PLAY: first onset %.3f s after the thread ran again; onset intervals (s):%s\n", row.heldAfterPlaySeconds,
                     ((double) onsets[0] - (double) releasedAt) / rate, intervals.c_str());
        EXPECT_GE (before, row.startsWithout ? 4u : 0u) << "beats at the recorded tempo";
        EXPECT_GE (after, 8u) << "beats at the tempo asked";
        EXPECT_LE (breaks, row.startsWithout ? 2u : 0u) << "the grid broke";

        // The hits' key: recorded before the switch, a whole tone up after it (past the click's 30 ms).
        const auto keyAt = [&] (size_t onset)
        {
            const auto from = onset + (size_t) (0.035 * rate);
            return toneAmplitude (samples, from, 1024, transposedHz, rate) > toneAmplitude (samples, from, 1024, hitHz, rate);
        };
        // The last onset with a tenth of a second recorded after it.
        auto last = onsets.size() - 1;
        while (last > 1 && onsets[last] + (size_t) (0.1 * rate) > samples.size())
            --last;
        if (row.startsWithout)
        {
            EXPECT_FALSE (keyAt (onsets[1])) << "the first hits at the recorded key";
        }
        else
        {
            EXPECT_TRUE (keyAt (onsets[0])) << "the first hit a whole tone up";
        }
        EXPECT_TRUE (keyAt (onsets[last])) << "the last hits a whole tone up";
    }
}

// Song B fades in over half a second from its hand-off at the end of its count overlay: with the
// message thread held from after the tick that activated B until well after the hand-off, B is
// heard at its full level, every sample in place, half a second after the hand-off while the thread
// still stands.
static void nextSongFadesInFromItsHandOff (FreezerGroup& freezer)
{
    // A slow ramp (each value four samples long): no stretch of it comes again within the overlay
    // and the seconds after it.
    const auto ramp = [] (int i) { return (i / 4) % 32768; };
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-held-fade", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    EndedProgram program;
    ASSERT_TRUE (loadSilentAAndPreloadB (program, temp, ramp));

    JackTap tap (90.0);
    ASSERT_TRUE (tap.running());
    const auto playFrom = program.lines().size();
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    ASSERT_TRUE (waitUntilPlayingAt (program, 3.3, playFrom)) << program.stderrText();
    // The overlay (two seconds of B) begins now and hands off to B where it ends, well past A's
    // activation margin.
    const auto transitionFrom = program.lines().size();
    program.send (makeObject ({ { "action", "SCHEDULE_OVERLAP_TRANSITION" }, { "songId", "song-b" }, { "startPosition", 2.0 },
                                { "songEndTime", 4.0 }, { "fadeIn", true }, { "fadeDuration", 0.5 }, { "playCountOverlay", true },
                                { "countOverlayStartSec", 0.0 }, { "countOverlayEndSec", 2.0 }, { "overlayDrivesHandoff", true } }));
    ASSERT_TRUE (waitForLog (program, "[TRANSITION] Phase 1 took", transitionFrom).has_value()) << program.stderrText();
    ASSERT_EQ (freezer.hold (program.processId()), "");
    const auto heldAt = tap.recorded();
    const auto heldUntil = heldAt + (int64_t) (3.5 * rate);
    ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() >= heldUntil; }));
    ASSERT_EQ (freezer.release(), "");
    tap.stop();

    const auto recorded = tap.all();
    for (size_t channel = 0; channel < 2; ++channel)
    {
        SCOPED_TRACE (channel);
        const auto values = valuesOf (recorded[channel]);
        // The overlay's last samples at full level (B's 95520 on), then B from 96000 on.
        const auto overlayEnd = runOf (values, (size_t) std::max<int64_t> (0, heldAt - (int64_t) (2.0 * rate)), 96000 - 480, 240, ramp);
        ASSERT_NE (overlayEnd, std::string::npos) << "the overlay was heard";
        const auto handOff = overlayEnd + 480;
        ASSERT_GT ((int64_t) handOff, heldAt) << "the hand-off came inside the hold";
        ASSERT_LT ((int64_t) handOff + (int64_t) rate, heldUntil) << "the hand-off came well inside the hold";
        const auto full = runOf (values, handOff, 96000 + 28800, 24000, ramp);
        EXPECT_EQ (full, handOff + 28800) << "B at its full level 0.6 s after the hand-off, in place";
        std::printf ("fade-in: the hand-off %.3f s into the hold; B at full level from %.3f s after it\n",
                     ((double) handOff - (double) heldAt) / rate,
                     full == std::string::npos ? -1.0 : ((double) full - (double) handOff) / rate);
    }
}

// The song's own moments, which the audio thread keeps: a song (a ramp whose samples name their
// position in a 30,000-sample cycle, never zero) with the message thread held across the moment.
// Each lands on its sample while the thread stands, and the tick reports it once the thread runs
// again.
static void songsOwnMomentsLandOnTheirSample (FreezerGroup& freezer)
{
    const auto value = [] (int i) { return (i % 30000) + 1; };
    enum class Moment { loopEnd, sectionJump, countInEnd, clickSectionEnd };
    const struct
    {
        const char* name;
        Moment moment;
        const char* reported; // the event the tick sends for it once it runs again ("" none)
    } rows[] = {
        { "three wraps of a loop", Moment::loopEnd, "LOOP_TRIGGERED" },
        { "a sample-exact section jump", Moment::sectionJump, "BOUNDARY_SEEK_TRIGGERED" },
        { "the end of a count-in", Moment::countInEnd, "" },
        { "the end of a click section", Moment::clickSectionEnd, "CLICK_SECTION_COMPLETE" },
    };
    // The click section: one bar of half a second, then the song goes on from 3 s (its sample 144000).
    constexpr int64_t sectionTarget = 144000;
    constexpr int64_t loopStart = 48000, loopEnd = 72000, jumpFrom = 72000, jumpTo = 144000;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        TempFolder temp;
        DummyJackServer server (temp / "jackd.log", "quorvelle-held-moment", true);
        ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

        EndedProgram program;
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
        program.send (makeObject ({ { "action", "SET_COUNT_IN" }, { "enabled", row.moment == Moment::countInEnd } }));
        program.send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));
        program.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));
        const auto loadFrom = program.lines().size();
        program.send (oneTrackSongRequest ("LOAD_SONG", "song-moment", valueStem (temp, "ramp", 8.0, rate, value)));
        ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-moment", loadFrom).has_value()) << program.stderrText();
        if (row.moment == Moment::loopEnd)
            program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"SET_LOOP_REGION","start":1.0,"end":1.5,"active":true})"));
        if (row.moment == Moment::sectionJump)
            program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"SET_BOUNDARY_SEEK_SA","triggerTime":1.5,"targetPosition":3.0,"active":true})"));

        JackTap tap (90.0);
        ASSERT_TRUE (tap.running());
        const auto playFrom = program.lines().size();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY","fromStart":true})"));
        // Held while the song (or its count) plays, before the moment, for longer than the moment
        // is away: three wraps of the loop, the jump at 1.5 s, the count's end.
        double heldSeconds = 3.0;
        if (row.moment == Moment::countInEnd)
        {
            const auto counting = program.waitForEvent ([] (const juce::var& e)
            {
                return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isCountingIn", false)
                       && (double) e.getProperty ("countInTotalSec", 0.0) > 0.0;
            }, eventMs, playFrom);
            ASSERT_TRUE (counting.has_value()) << program.stderrText();
            heldSeconds = (double) program.events()[*counting].getProperty ("countInTotalSec", 0.0) + 1.0;
        }
        else
        {
            ASSERT_TRUE (waitUntilPlayingAt (program, 0.3, playFrom)) << program.stderrText();
        }
        if (row.moment == Moment::clickSectionEnd)
        {
            const auto sectionFrom = program.lines().size();
            program.send (std::string (R"({"action":"START_CLICK_SECTION","entryId":"e","mode":"fixed","bpm":480,"numerator":4,)"
                                       R"("denominator":4,"bars":1,"nextSeekTarget":3.0})"));
            ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e)
            {
                return actionOf (e) == "PLAYBACK_UPDATE" && e.getProperty ("clickSectionPhase", {}).toString() == "playing";
            }, eventMs, sectionFrom).has_value()) << program.stderrText();
        }
        const auto heldFrom = program.lines().size();
        ASSERT_EQ (freezer.hold (program.processId()), "");
        const auto heldAt = tap.recorded();
        const auto heldUntil = heldAt + (int64_t) (heldSeconds * rate);
        ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() >= heldUntil; }));
        ASSERT_EQ (freezer.release(), "");
        if (*row.reported != 0)
        {
            EXPECT_TRUE (program.waitForEvent ([&] (const juce::var& e) { return actionOf (typedSongEvent (e)) == row.reported; }, eventMs, heldFrom)
                             .has_value())
                << "the tick did not report it once it ran again";
        }
        const auto releasedAt = tap.recorded();
        ASSERT_TRUE (tap.waitFor ([&] { return tap.recorded() >= releasedAt + (int64_t) (2.0 * rate); }));
        tap.stop();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));

        const auto recorded = tap.all();
        for (size_t channel = 0; channel < 2; ++channel)
        {
            SCOPED_TRACE (channel);
            const auto values = valuesOf (recorded[channel]);
            if (row.moment == Moment::clickSectionEnd)
            {
                // The music back at the section's target while the thread stood (past the first
                // 100 ms, over which it may be faded in), a second of it in place.
                const auto back = runOf (values, (size_t) heldAt, (int) sectionTarget + 4800, (int) rate, value);
                ASSERT_NE (back, std::string::npos) << "the song did not go on from the section's target";
                std::printf ("%s: the song goes on %.3f s after the hold began (held %.1f s)\n", row.name,
                             ((double) back - 4800.0 - (double) heldAt) / rate, heldSeconds);
                EXPECT_LT ((int64_t) back + (int64_t) rate, heldUntil) << "the song went on while the thread stood";
                continue;
            }
            // Where the song's first sample sounds (a count, when there is one, sounds before it).
            const auto songRun = runOf (values, 0, 480, 4800, value);
            ASSERT_NE (songRun, std::string::npos) << "the song was heard";
            const auto songStart = songRun - 480;
            std::printf ("%s: the song begins %.3f s after the hold began (held %.1f s)\n", row.name, ((double) songStart - (double) heldAt) / rate,
                         heldSeconds);
            ASSERT_LT ((int64_t) songStart, heldUntil) << "the song began while the thread stood";
            // The output walks the song from its first sample, and the moment moves it on its sample.
            int64_t position = 0, wraps = 0, jumps = 0, mismatches = 0, firstMismatch = -1;
            const auto end = std::min (values.size(), (size_t) heldUntil);
            for (size_t i = songStart; i < end; ++i, ++position)
            {
                if (row.moment == Moment::loopEnd && position == loopEnd)
                {
                    position = loopStart;
                    ++wraps;
                }
                if (row.moment == Moment::sectionJump && position == jumpFrom && jumps == 0)
                {
                    position = jumpTo;
                    ++jumps;
                }
                if (values[i] != value ((int) position) && mismatches++ == 0)
                    firstMismatch = (int64_t) (i - songStart);
            }
            EXPECT_EQ (mismatches, 0) << "first at song sample " << firstMismatch << " of the output";
            EXPECT_GE (wraps, row.moment == Moment::loopEnd ? 3 : 0);
            EXPECT_EQ (jumps, row.moment == Moment::sectionJump ? 1 : 0);
        }
    }
}

// The message thread held from outside across a moment of the song. The song's own moments (a
// loop's wraps, a sample-exact jump, the end of a count-in or a click section) and the next song's
// fade-in from its hand-off land on their sample while it stands; the next song, which the tick
// activates shortly before the song's end, starts once it runs again when the song ended first, or
// on the last sample of the count that leads it in when that count still speaks.
TEST (HeldThreadJackE2E, WhatIsDueAtAMomentOfTheSongHappensWithTheMessageThreadHeldAcrossIt)
{
    FreezerGroup freezer;
    if (! freezer.made())
        GTEST_SKIP() << "no freezer control group for the test: " << freezer.whyNot();
    {
        SCOPED_TRACE ("the song's own moments");
        songsOwnMomentsLandOnTheirSample (freezer);
    }
    {
        SCOPED_TRACE ("the next song after the song's end");
        nextSongStartsAfterTheSongsEnd (freezer);
    }
    {
        SCOPED_TRACE ("the next song after its count, after the song's end");
        nextSongAfterItsCountStartsAfterTheSongsEnd (freezer);
    }
    {
        SCOPED_TRACE ("the next song's fade-in from its hand-off");
        nextSongFadesInFromItsHandOff (freezer);
    }
}

// A quit right after the start while the live stretchers' builder, started by the start itself, is
// held from outside (as a busy machine holds it in a stretcher's set-up for seconds): the quit lets
// the builder go and the program ends with exit 0, not at the shutdown's deadline (10 s, exit 1).
// The held thread keeps the process from being reaped until it thaws: it is released once the
// program has said how it ends, or after 6 s. A hold that catches the builder inside the allocator,
// or in the moment it hands a finished set over, holds whatever else frees its memory or stops it
// until it thaws, as a preempted thread would for a moment: the quit then waits for the thaw, and
// the builder, free again, may see the stop and end in time, so that nothing is let go. Such a start
// is tried again, up to three in all: each ends with exit 0, and one must end while its builder is
// held.
TEST (HeldThreadJackE2E, AQuitWithTheStretcherBuilderHeldLetsItGo)
{
    FreezerGroup freezer;
    if (! freezer.made())
        GTEST_SKIP() << "no freezer control group for the test: " << freezer.whyNot();
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-held-quit", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    const char* letGo = "live stretchers' builder(s) let go still running; ending the process without tearing down";
    const char* deadline = "the shutdown did not end within 10 s";
    bool endedWhileHeld = false;
    for (int start = 1; start <= 3 && ! endedWhileHeld && ! ::testing::Test::HasFailure(); ++start)
    {
        SCOPED_TRACE ("start " + std::to_string (start));
        ProgramProcess program;
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
        int builder = -1;
        ASSERT_TRUE (waitUntil ([&] { return (builder = threadNamed (program.processId(), "stretch builder")) > 0; }, eventMs));
        ASSERT_EQ (freezer.hold (builder), "");

        const auto quitMs = juce::Time::getMillisecondCounterHiRes();
        program.closeStdin();
        const auto ends = [&] (const char* line) { return program.stderrText().find (line) != std::string::npos; };
        endedWhileHeld = waitUntil ([&] { return ends (letGo) || ends (deadline); }, 6000);
        const auto saidMs = juce::Time::getMillisecondCounterHiRes();
        ASSERT_EQ (freezer.release(), "");
        EXPECT_EQ (program.waitForExit (30000), std::optional<int> (0)) << program.stderrText();
        EXPECT_FALSE (ends (deadline)) << program.stderrText();
        if (endedWhileHeld)
        {
            EXPECT_TRUE (ends (letGo)) << program.stderrText();
            std::printf ("start %d: the quit said how it ends %.2f s after it was asked\n", start, (saidMs - quitMs) / 1000.0);
        }
        else
        {
            std::printf ("start %d: the quit ended only once the builder thawed (%s)\n", start, ends (letGo) ? "let go" : "it stopped in time");
        }
    }
    EXPECT_TRUE (endedWhileHeld) << "no quit ended while its builder was held";
}
} // namespace quorvelle::test
