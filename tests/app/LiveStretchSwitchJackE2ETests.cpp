// The live stretchers starting under a song that is heard, through the whole program on jackd's dummy
// backend (48 kHz), recorded by a JACK client of the test's own: the switch to the tempo and key asked
// for after a start that went ahead without the stretchers (the thread that builds them held from
// outside), and a seek while the song plays at another tempo. The song never falls silent (a tone
// under hits on every beat, with the click on): the take has no run of silence, no step beyond the
// song's own, and after the switch the beats fall where the song's place at the switch puts them.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "FreezerGroup.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedDebugLog.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
constexpr double rate = 48000.0;
constexpr double toneHz = 440.0, hitHz = 1500.0;
constexpr double beatSeconds = 0.5; // 120 bpm

// A song of `seconds` at `songRate`: a tone that never stops, and a 60 ms hit at the start of every beat.
juce::AudioBuffer<float> toneUnderHits (double seconds, double songRate)
{
    auto song = makeSine (2, (int) (seconds * songRate), songRate, toneHz, 0.2f);
    const auto hit = makeSine (2, (int) (0.06 * songRate), songRate, hitHz, 0.4f);
    for (int beat = 0; (beat + 1) * beatSeconds < seconds; ++beat)
        for (int c = 0; c < 2; ++c)
            song.addFrom (c, (int) std::llround (beat * beatSeconds * songRate), hit, c, 0, hit.getNumSamples());
    return song;
}

std::optional<size_t> waitForLog (ProgramProcess& program, const std::string& text, size_t from)
{
    return program.waitForEvent ([&] (const juce::var& e)
    {
        const auto line = typedDebugLog (e);
        return line.has_value() && line->find (text) != std::string::npos;
    }, eventMs, from);
}

// The longest run, from `from` on, of samples that are exactly zero on both channels.
size_t longestSilence (const std::vector<std::vector<float>>& take, size_t from)
{
    size_t longest = 0, run = 0;
    for (size_t i = from; i < take[0].size(); ++i)
    {
        run = take[0][i] == 0.0f && take[1][i] == 0.0f ? run + 1 : 0;
        longest = std::max (longest, run);
    }
    return longest;
}

// The largest step from one sample to the next on either channel over [from, to).
float largestStep (const std::vector<std::vector<float>>& take, size_t from, size_t to)
{
    float largest = 0.0f;
    for (const auto& channel : take)
        for (size_t i = std::max<size_t> (from, 1); i < std::min (to, channel.size()); ++i)
            largest = std::max (largest, std::abs (channel[i] - channel[i - 1]));
    return largest;
}

// Where each beat begins: the first sample whose step from the one before reaches `threshold` after
// a tenth of a second below it (the tone's own steps stay far below it; a hit's or a click's edge
// does not).
std::vector<size_t> beatOnsets (const std::vector<float>& samples, size_t from, float threshold)
{
    std::vector<size_t> onsets;
    const size_t quiet = (size_t) (0.1 * rate);
    size_t below = quiet;
    for (size_t i = std::max<size_t> (from, 1); i < samples.size(); ++i)
    {
        const bool edge = std::abs (samples[i] - samples[i - 1]) >= threshold;
        if (edge && below >= quiet)
            onsets.push_back (i);
        below = edge ? 0 : below + 1;
    }
    return onsets;
}

// The power of `hz` over `n` samples from `at` (Goertzel).
double powerAt (const std::vector<float>& samples, size_t at, size_t n, double hz)
{
    const double w = 2.0 * std::cos (2.0 * juce::MathConstants<double>::pi * hz / rate);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = at; i < at + n && i < samples.size(); ++i)
    {
        const double s = samples[i] + w * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - w * s1 * s2;
}

// The middle of the first 40 ms window from `from` on where the tone is heard a whole tone up
// (windows a quarter of their length apart); 0 when it never is.
size_t keyChange (const std::vector<float>& samples, size_t from)
{
    const size_t window = (size_t) (0.04 * rate), hop = window / 4;
    const auto raised = toneHz * std::pow (2.0, 2.0 / 12.0);
    for (size_t at = from; at + window < samples.size(); at += hop)
        if (powerAt (samples, at, window, raised) > 4.0 * powerAt (samples, at, window, toneHz))
            return at + window / 2;
    return 0;
}

// The program with the count-in and the guide off (the click on), and the song loaded.
::testing::AssertionResult loadSong (ProgramProcess& program, const juce::File& file)
{
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));
    const auto from = program.lines().size();
    const auto track = makeObject ({ { "id", "keys" }, { "name", "keys" }, { "url", file.getFullPathName() }, { "instrumentType", "KEYS" } });
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "switch" }, { "bpm", 120 }, { "tracks", juce::Array<juce::var> { track } } }));
    if (! waitForSongEvent (program, "SESSION_LOADED", "switch", from).has_value())
        return ::testing::AssertionFailure() << "no SESSION_LOADED\n" << program.stderrText();
    return ::testing::AssertionSuccess();
}
} // namespace

// The builder of the live stretchers held from before the song loads; SET_BPM 150, SET_PITCH 2 and
// PLAY: the start goes ahead at the recorded tempo and key after its 5 s wait; the builder runs
// again 3 s later and the tempo and key asked for switch in under the playing song. The take never
// falls silent, no step around the switch passes the song's own largest by half as much again, and
// the beats after the switch fall where the song's place at the key change puts them at 150 bpm
// (a gap at the switch would put every one of them later by what it held the song).
TEST (LiveStretchSwitchJackE2E, TheSwitchAfterAStartWithoutTheStretchersKeepsTheSongGoing)
{
    FreezerGroup freezer;
    if (! freezer.made())
        GTEST_SKIP() << "no freezer control group for the test: " << freezer.whyNot();

    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-switch", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    // At 44.1 kHz on the 48 kHz device: the stretchers built ahead are for the device's rate, and the
    // song's own are built when the tempo and key are first asked for.
    constexpr double songRate = 44100.0;
    const auto stemFile = temp / "keys.wav";
    ASSERT_TRUE (writeAudioFile (stemFile, toneUnderHits (40.0, songRate), songRate, FixtureFormat::wav16));

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    ASSERT_TRUE (waitForLog (program, "AudioEngine: live stretchers ready at 48000 Hz", 0).has_value()) << program.stderrText();
    int builder = -1;
    ASSERT_TRUE (waitUntil ([&] { return (builder = threadNamed (program.processId(), "stretch builder")) > 0; }, eventMs));
    ASSERT_EQ (freezer.hold (builder), "");
    ASSERT_TRUE (loadSong (program, stemFile));

    JackTap tap (60.0);
    ASSERT_TRUE (tap.running());
    const auto from = program.lines().size();
    program.send (std::string (R"({"action":"SET_BPM","bpm":150})"));
    program.send (std::string (R"({"action":"SET_PITCH","pitch":2})"));
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    const auto wentAhead = waitForLog (program, "AudioEngine: live stretchers not ready after", from);
    ASSERT_TRUE (wentAhead.has_value()) << program.stderrText();
    const auto aheadAt = (size_t) tap.recorded();
    ASSERT_TRUE (tap.waitFor ([&] { return (size_t) tap.recorded() >= aheadAt + (size_t) (3.0 * rate); }));
    const auto releasedAt = (size_t) tap.recorded();
    ASSERT_EQ (freezer.release(), "");
    ASSERT_TRUE (waitForLog (program, "AudioEngine: live stretchers in place", from).has_value()) << program.stderrText();
    const auto inPlaceAt = (size_t) tap.recorded();
    ASSERT_TRUE (tap.waitFor ([&] { return (size_t) tap.recorded() >= inPlaceAt + (size_t) (3.0 * rate); }));
    tap.stop();
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
    EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";

    const auto take = tap.all();
    const auto start = tap.soundStart();
    ASSERT_LT (start + (size_t) (0.5 * rate), releasedAt) << "the song started without the stretchers";
    EXPECT_LT (longestSilence (take, start), (size_t) 48) << "a run of silence in the song";

    const auto change = keyChange (take[0], aheadAt);
    ASSERT_GT (change, aheadAt) << "the key asked for was never heard";
    ASSERT_LT (change + (size_t) (2.0 * rate), take[0].size());

    // The steps around the switch (from where the stretchers start, their latency and more before
    // the key change, to just after it) against the song's own elsewhere in the take.
    const auto around = std::make_pair (change - (size_t) (0.3 * rate), change + (size_t) (0.1 * rate));
    const auto own = std::max (largestStep (take, start + (size_t) (0.05 * rate), around.first), largestStep (take, around.second, take[0].size()));
    const auto atSwitch = largestStep (take, around.first, around.second);
    EXPECT_LE (atSwitch, 1.5f * own) << "the step at the switch against the song's own largest";

    // The beats: a grid at 0.5 s before the key change, then from the song's place there on at 0.4 s.
    const auto onsets = beatOnsets (take[0], start, 0.05f);
    std::vector<double> before, after;
    for (const auto onset : onsets)
    {
        if (onset + (size_t) (0.05 * rate) < change && onset > start + (size_t) (0.2 * rate))
            before.push_back ((double) onset);
        else if (onset > change + (size_t) (0.05 * rate))
            after.push_back ((double) onset);
    }
    ASSERT_GE (before.size(), 6u);
    ASSERT_GE (after.size(), 5u);
    const auto beat = beatSeconds * rate;
    double phase = 0.0;
    for (const auto t : before)
        phase += t - beat * std::round ((t - before[0]) / beat);
    phase /= (double) before.size(); // where beat 0 of the grid falls
    const auto songAtChange = (double) change - phase; // samples of the song at its recorded tempo
    std::string errors;
    for (size_t k = 0; k < 5; ++k)
    {
        // The beat this onset is (the nearest on the grid), and where that beat belongs.
        const auto t = after[k];
        const auto index = std::round (((t - (double) change) * 1.25 + songAtChange) / beat);
        const auto expected = (double) change + (index * beat - songAtChange) / 1.25;
        errors += " " + juce::String ((t - expected) / rate * 1000.0, 1).toStdString();
        EXPECT_NEAR (t, expected, 0.015 * rate) << "beat " << k << " after the switch";
    }
    std::printf ("switch: key change %.3f s into the take; steps: %.4f at the switch, %.4f the song's own; beats after it off by (ms):%s\n",
                 (double) change / rate, atSwitch, own, errors.c_str());
}

// With the stretchers in place, SET_BPM 150 and PLAY, then a SEEK while the song plays: the music goes
// on from the new place with no run of silence, and no step passes the song's own largest by half as
// much again.
TEST (LiveStretchSwitchJackE2E, ASeekAtAnotherTempoKeepsTheSongGoing)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-seek", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    const auto stemFile = temp / "keys.wav";
    ASSERT_TRUE (writeAudioFile (stemFile, toneUnderHits (40.0, rate), rate, FixtureFormat::wav16));

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    ASSERT_TRUE (waitForLog (program, "AudioEngine: live stretchers ready at 48000 Hz", 0).has_value()) << program.stderrText();
    ASSERT_TRUE (loadSong (program, stemFile));

    JackTap tap (30.0);
    ASSERT_TRUE (tap.running());
    program.send (std::string (R"({"action":"SET_BPM","bpm":150})"));
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    ASSERT_TRUE (tap.waitFor ([&] { return tap.soundStart() + (size_t) (2.0 * rate) < (size_t) tap.recorded(); }));
    // Seeks to places inside a beat and on one, each heard for a while.
    std::vector<size_t> sentAt;
    for (const double to : { 10.3, 21.0, 4.77 })
    {
        sentAt.push_back ((size_t) tap.recorded());
        program.send (makeObject ({ { "action", "TRANSPORT_CONTROL" }, { "command", "SEEK" }, { "position", to } }));
        const auto at = sentAt.back();
        ASSERT_TRUE (tap.waitFor ([&] { return (size_t) tap.recorded() >= at + (size_t) (1.5 * rate); }));
    }
    tap.stop();
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
    EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";

    const auto take = tap.all();
    const auto start = tap.soundStart();
    EXPECT_LT (longestSilence (take, start), (size_t) 48) << "a run of silence in the song";
    // The seeks are heard within half a second of being sent (the stretchers' latency and the
    // message's way); the song's own steps are those of the take's first two seconds.
    const auto own = largestStep (take, start + (size_t) (0.05 * rate), start + (size_t) (2.0 * rate));
    for (const auto at : sentAt)
    {
        const auto atSeek = largestStep (take, at, at + (size_t) (0.5 * rate));
        EXPECT_LE (atSeek, 1.5f * own) << "the step at the seek sent " << (double) at / rate << " s into the take";
        std::printf ("seek sent %.3f s into the take: largest step %.4f after it, %.4f the song's own\n", (double) at / rate, atSeek, own);
    }
}
} // namespace quorvelle::test
