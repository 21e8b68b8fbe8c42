// Preloading the next song and activating it through the whole program (`--bridge-stdio`) on
// jackd's dummy backend: PRELOAD_SONG while a song plays (typed progress and completion),
// ACTIVATE_PRELOADED, a preload refused by its estimate, PRESERVE_SESSION to come back to a song after
// another one, and a song too long to preload whole, preloaded as its head and completed on activation.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 20000;
constexpr double rate = 48000.0;


// A stereo 16-bit stem of `seconds` holding a tone.
juce::var stem (const TempFolder& temp, const juce::String& id, double seconds, float frequency)
{
    const auto file = temp / (id + ".wav");
    EXPECT_TRUE (writeAudioFile (file, makeSine (2, (int) (seconds * rate), rate, frequency, 0.25f), rate, FixtureFormat::wav16));
    return makeObject ({ { "id", id }, { "name", id }, { "url", "file://" + file.getFullPathName() }, { "instrumentType", "KEYS" } });
}

juce::var songRequest (const juce::String& action, const juce::String& songId, const juce::Array<juce::var>& tracks)
{
    return makeObject ({ { "action", action }, { "songId", songId }, { "bpm", 120 }, { "numBars", 8 },
                         { "timeSignature", juce::Array<juce::var> { 4, 4 } }, { "tracks", tracks } });
}

// SESSION_LOADED of `songId` from `from` on: its event, its keys checked in their sent order.
juce::var expectPreloadedSession (ProgramProcess& program, const juce::String& songId, int trackCount, size_t from)
{
    const auto at = waitForSongEvent (program, "SESSION_LOADED", songId, from);
    if (! at.has_value())
    {
        ADD_FAILURE() << "no SESSION_LOADED for " << songId << "\n" << program.stderrText();
        return {};
    }
    const auto line = juce::String (program.lines()[*at]);
    int previous = -1;
    for (const auto* key : { "action", "trackCount", "sampleRate", "audioDuration", "wasPreloaded", "wasPreStretched", "songId" })
    {
        const auto next = line.indexOf ("\"" + juce::String (key) + "\"");
        EXPECT_GT (next, previous) << key << " in " << line;
        previous = next;
    }
    const auto event = program.events()[*at];
    EXPECT_TRUE ((bool) event.getProperty ("wasPreloaded", false));
    EXPECT_FALSE ((bool) event.getProperty ("wasPreStretched", true));
    EXPECT_EQ ((int) event.getProperty ("trackCount", -1), trackCount);
    EXPECT_EQ ((double) event.getProperty ("sampleRate", 0.0), rate);
    return event;
}

// A PLAYBACK_UPDATE from `from` on that plays past `seconds`.
bool waitUntilPlayingPast (ProgramProcess& program, double seconds, size_t from)
{
    return program.waitForEvent ([&] (const juce::var& e)
    {
        return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false) && (double) e.getProperty ("time", 0.0) > seconds;
    }, eventMs, from).has_value();
}
} // namespace

TEST (PreloadActivationE2E, PreloadActivateSkipPreserveAndHeadOnlyFallback)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-preload", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));

    // Song A plays.
    const juce::Array<juce::var> tracksA { stem (temp, "a1", 6.0, 220.0f), stem (temp, "a2", 6.0, 330.0f) };
    auto from = program.lines().size();
    program.send (songRequest ("LOAD_SONG", "song-a", tracksA));
    ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-a", from).has_value()) << program.stderrText();
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    ASSERT_TRUE (waitUntilPlayingPast (program, 0.1, from)) << program.stderrText();

    // Preload and activate: while A plays, B's three stems arrive with progress and completion.
    const juce::Array<juce::var> tracksB { stem (temp, "b1", 5.0, 440.0f), stem (temp, "b2", 5.0, 550.0f), stem (temp, "b3", 5.0, 660.0f) };
    from = program.lines().size();
    program.send (songRequest ("PRELOAD_SONG", "song-b", tracksB));
    const auto complete = waitForSongEvent (program, "PRELOAD_COMPLETE", "song-b", from);
    ASSERT_TRUE (complete.has_value()) << program.stderrText();
    const auto completion = songEventsOf (program, "PRELOAD_COMPLETE", from).front();
    EXPECT_EQ ((int) completion.getProperty ("trackCount", -1), 3);
    EXPECT_EQ ((int) completion.getProperty ("sampleRate", -1), 48000);
    std::vector<int> indices, percents;
    for (const auto& p : songEventsOf (program, "PRELOAD_PROGRESS", from))
    {
        indices.push_back ((int) p.getProperty ("trackIndex", -1));
        percents.push_back ((int) p.getProperty ("progress", -1));
    }
    EXPECT_EQ (indices, (std::vector<int> { 0, 1, 2 }));
    EXPECT_EQ (percents, (std::vector<int> { 33, 66, 100 }));

    from = program.lines().size();
    program.send (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", "song-b" }, { "autoPlay", true } }));
    const auto sessionB = expectPreloadedSession (program, "song-b", 3, from);
    EXPECT_NEAR ((double) sessionB.getProperty ("audioDuration", 0.0), 5.0, 1.0e-6);
    EXPECT_TRUE (waitUntilPlayingPast (program, 0.2, from)) << "B plays";

    // A skip on any machine: an estimate at the 2^40 cap is refused at once.
    from = program.lines().size();
    auto huge = songRequest ("PRELOAD_SONG", "song-huge", juce::Array<juce::var> { stem (temp, "h1", 0.5, 440.0f) });
    huge.getDynamicObject()->setProperty ("headOnly", true);
    huge.getDynamicObject()->setProperty ("headLengthSec", 1.0e9);
    program.send (huge);
    const auto skipped = waitForSongEvent (program, "PRELOAD_SKIPPED", "song-huge", from);
    ASSERT_TRUE (skipped.has_value()) << program.stderrText();
    EXPECT_EQ ((juce::int64) program.events()[*skipped].getProperty ("estimatedMb", 0), 1048576);

    // Preserve and return: B is kept through the load of A and comes back without a decode.
    from = program.lines().size();
    program.send (std::string (R"({"action":"PRESERVE_SESSION"})"));
    program.send (songRequest ("LOAD_SONG", "song-a", tracksA));
    ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-a", from).has_value()) << program.stderrText();
    EXPECT_TRUE (songEventsOf (program, "PRELOAD_PROGRESS", from).empty());
    from = program.lines().size();
    program.send (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", "song-b" }, { "autoPlay", true } }));
    expectPreloadedSession (program, "song-b", 3, from);
    EXPECT_TRUE (songEventsOf (program, "ACTIVATE_PRELOADED_FAILED", from).empty());
    EXPECT_TRUE (waitUntilPlayingPast (program, 0.2, from)) << "B plays again";

    // Head-only fallback: a song too long to decode whole is preloaded as its first 30 s (when the
    // machine has room for that head), and its activation completes the rest in the background.
    from = program.lines().size();
    auto longSong = songRequest ("PRELOAD_SONG", "song-long", juce::Array<juce::var> { stem (temp, "l1", 40.0, 440.0f) });
    longSong.getDynamicObject()->setProperty ("durationSec", 1.0e9);
    program.send (longSong);
    const auto answered = program.waitForEvent ([] (const juce::var& e)
    {
        const auto typed = typedSongEvent (e);
        const auto action = actionOf (e) == "PRELOAD_SKIPPED" ? actionOf (e) : actionOf (typed);
        return (action == "PRELOAD_COMPLETE" || action == "PRELOAD_SKIPPED") && (actionOf (e) == "PRELOAD_SKIPPED" ? e : typed)["songId"] == "song-long";
    }, eventMs, from);
    ASSERT_TRUE (answered.has_value()) << program.stderrText();
    if (actionOf (program.events()[*answered]) == "PRELOAD_SKIPPED")
    {
        std::cout << "[ NOTE     ] not enough free memory for the 30 s head: the fallback was skipped" << std::endl;
    }
    else
    {
        EXPECT_TRUE (program.waitForStderr ("[ADMISSION] PRELOAD degradado a HEAD-ONLY | song=song-lon", eventMs));
        const auto activateFrom = program.lines().size();
        program.send (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", "song-long" }, { "autoPlay", true } }));
        const auto sessionLong = expectPreloadedSession (program, "song-long", 1, activateFrom);
        EXPECT_NEAR ((double) sessionLong.getProperty ("audioDuration", 0.0), 40.0, 1.0e-6);
        EXPECT_TRUE (program.waitForStderr ("[F5-FILL] disparando relleno de complemento | jobs=1", eventMs)) << program.stderrText();
        EXPECT_TRUE (program.waitForStderr ("[F5-FILL] complemento rellenado | jobs=1", eventMs)) << program.stderrText();
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
namespace
{
// Where a sound starts in `samples` from `from` on: a sample above `threshold` after 20 ms below it.
std::vector<size_t> soundStarts (const std::vector<float>& samples, size_t from, float threshold)
{
    std::vector<size_t> starts;
    const auto quietRun = (size_t) (0.02 * rate);
    size_t quiet = quietRun;
    for (size_t k = from; k < samples.size(); ++k)
    {
        if (std::abs (samples[k]) > threshold)
        {
            if (quiet >= quietRun)
                starts.push_back (k);
            quiet = 0;
        }
        else
        {
            ++quiet;
        }
    }
    return starts;
}
} // namespace

// ACTIVATE_PRELOADED with auto-play while song A (150 bpm, silent, its click every 0.4 s) plays: song
// B (100 bpm, a hit on each of its beats, every 0.6 s from 0.3 s) takes over under it, and its click
// falls on its hits: from B's first beat every sound on the outputs (a hit and its click together) is
// 0.6 s after the one before.
TEST (PreloadActivationE2E, TheClickFollowsTheNextSongsBeatsAfterAnActivationUnderThePlayingSong)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-activation-click", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));

    const auto silentFile = temp / "a.wav";
    ASSERT_TRUE (writeAudioFile (silentFile, juce::AudioBuffer<float> (2, (int) (30.0 * rate)), rate, FixtureFormat::wav16));
    juce::AudioBuffer<float> hits (2, (int) (20.0 * rate));
    hits.clear();
    const auto hit = makeSine (2, (int) (0.06 * rate), rate, 1500.0, 0.5f);
    juce::Array<juce::var> beats;
    for (int beat = 0; 0.3 + 0.6 * beat < 19.0; ++beat)
    {
        const double time = 0.3 + 0.6 * beat;
        beats.add (makeObject ({ { "time", time }, { "beatNum", beat % 4 + 1 } }));
        for (int c = 0; c < 2; ++c)
            hits.copyFrom (c, (int) std::llround (time * rate), hit, c, 0, hit.getNumSamples());
    }
    const auto hitsFile = temp / "b.wav";
    ASSERT_TRUE (writeAudioFile (hitsFile, hits, rate, FixtureFormat::wav16));
    const auto track = [] (const juce::String& id, const juce::File& file)
    {
        return makeObject ({ { "id", id }, { "name", id }, { "url", "file://" + file.getFullPathName() }, { "instrumentType", "KEYS" } });
    };

    const auto loadFrom = program.lines().size();
    auto songA = songRequest ("LOAD_SONG", "song-a", { track ("a", silentFile) });
    songA.getDynamicObject()->setProperty ("bpm", 150);
    program.send (songA);
    ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-a", loadFrom).has_value()) << program.stderrText();
    const auto preloadFrom = program.lines().size();
    auto songB = songRequest ("PRELOAD_SONG", "song-b", { track ("b", hitsFile) });
    songB.getDynamicObject()->setProperty ("bpm", 100);
    songB.getDynamicObject()->setProperty ("beatmap", beats);
    program.send (songB);
    ASSERT_TRUE (waitForSongEvent (program, "PRELOAD_COMPLETE", "song-b", preloadFrom).has_value()) << program.stderrText();

    JackTap tap (30.0);
    ASSERT_TRUE (tap.running());
    const auto playFrom = program.lines().size();
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    ASSERT_TRUE (waitUntilPlayingPast (program, 2.0, playFrom)) << program.stderrText();
    const auto activatedFrom = program.lines().size();
    const auto sentAt = (size_t) tap.recorded();
    program.send (std::string (R"({"action":"ACTIVATE_PRELOADED","songId":"song-b","autoPlay":true,"startPosition":0})"));
    ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-b", activatedFrom).has_value()) << program.stderrText();
    ASSERT_TRUE (tap.waitFor ([&] { return (size_t) tap.recorded() >= sentAt + (size_t) (8.0 * rate); }));
    tap.stop();
    EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));

    // B's first hit: the first sound at 1500 Hz's level and length after the request (A is silent
    // and its clicks are shorter); from there every sound 0.6 s after the one before.
    const auto samples = tap.all()[0];
    const auto starts = soundStarts (samples, sentAt, 0.05f);
    size_t first = 0;
    while (first < starts.size())
    {
        size_t loud = 0;
        for (size_t k = starts[first]; k < std::min (samples.size(), starts[first] + (size_t) (0.05 * rate)); ++k)
            loud += std::abs (samples[k]) > 0.2f ? 1 : 0;
        if (loud > (size_t) (0.02 * rate))
            break;
        ++first;
    }
    ASSERT_LT (first + 8, starts.size()) << "B's hits were not heard";
    std::string intervals;
    size_t off = 0, checked = 0;
    for (size_t k = first + 1; k < starts.size() && starts[k] < sentAt + (size_t) (7.5 * rate); ++k)
    {
        const auto interval = (double) (starts[k] - starts[k - 1]) / rate;
        intervals += " " + juce::String (interval, 3).toStdString();
        off += std::abs (interval - 0.6) > 0.01 ? 1 : 0;
        ++checked;
    }
    EXPECT_GE (checked, 8u) << "B's beats over five seconds";
    EXPECT_EQ (off, 0u) << "sounds between B's beats (seconds between them):" << intervals;
}
} // namespace quorvelle::test
