// A gapless change between songs of different sample rates after live stretch, through the whole
// program on jackd's dummy backend (48 kHz, 256 frames) on a loaded machine: two songs of eight sine
// stems on eight buses (so that the live buses render on the render pool and ahead of the device),
// one at 44.1 kHz and one at 48 kHz, take turns, each preloaded whole or, every other pair of turns,
// as its head alone with the rest filled in while it plays. Each turn plays the current song
// live-stretched (PAUSE, SET_BPM, RESUME), then ACTIVATE_PRELOADED with autoPlay changes to the
// other one while jack_rec records the outputs; from the next song's first sound on, the take must
// hold that song's sines alone (nothing above their level, no silence, no other sound), and the
// change must leave no more than a short gap.
#include "BusyLoad.h"
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/SongAloneTake.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
constexpr double deviceRate = 48000.0;
constexpr float stemLevel = 0.05f; // each sine's amplitude: eight of them peak at 0.4
constexpr double stemSeconds = 20.0;
constexpr int turns = 16;
// Windows of a tenth of a second: every tone below is a whole number of periods long in one.
constexpr int window = 4800;

struct Song
{
    const char* id;
    double rate;
    std::array<double, 8> tones;
};

const Song songs[] = { { "song-44k", 44100.0, { 220.0, 330.0, 440.0, 550.0, 660.0, 770.0, 880.0, 990.0 } },
                       { "song-48k", 48000.0, { 260.0, 370.0, 480.0, 590.0, 610.0, 720.0, 830.0, 940.0 } } };

// One stem on each of eight buses.
const char* const instruments[] = { "DRUMS", "BASS", "PIANO", "KEYS", "GUITAR_EL", "STRINGS", "VOCALS", "PAD" };

juce::var songRequest (const char* action, const Song& song, const TempFolder& temp, bool headOnly = false)
{
    juce::Array<juce::var> tracks;
    for (size_t i = 0; i < song.tones.size(); ++i)
    {
        const auto id = juce::String (song.id) + "-" + juce::String ((int) i);
        const auto file = temp / (id + ".wav");
        if (! file.existsAsFile())
        {
            EXPECT_TRUE (writeAudioFile (file, makeSine (2, (int) (stemSeconds * song.rate), song.rate, song.tones[i], stemLevel), song.rate,
                                         FixtureFormat::wav16));
        }
        tracks.add (makeObject ({ { "id", id }, { "name", id }, { "url", "file://" + file.getFullPathName() }, { "instrumentType", instruments[i] } }));
    }
    auto request = makeObject ({ { "action", action }, { "songId", song.id }, { "bpm", 120 }, { "numBars", 10 },
                                 { "timeSignature", juce::Array<juce::var> { 4, 4 } }, { "tracks", tracks } });
    // The head's two chunks hold more than the song plays in a take: the take never waits for the fill.
    if (headOnly)
        request.getDynamicObject()->setProperty ("headOnly", true);
    return request;
}

// A PLAYBACK_UPDATE from `from` on that plays past `seconds`.
bool waitUntilPlayingPast (ProgramProcess& program, double seconds, size_t from)
{
    return program.waitForEvent ([&] (const juce::var& e)
    {
        return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false) && (double) e.getProperty ("time", 0.0) > seconds;
    }, eventMs, from).has_value();
}

double playingTime (ProgramProcess& program, size_t from)
{
    const auto at = program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false); },
                                          eventMs, from);
    return at.has_value() ? (double) program.events()[*at].getProperty ("time", 0.0) : -1.0;
}

// The take after the change to `next`: its sines alone from their first window on, at most a
// second of silence before them, two seconds of them heard.
SongAloneTake checkTake (const std::vector<std::vector<float>>& take, const Song& next)
{
    const std::vector<double> tones (next.tones.begin(), next.tones.end());
    return checkSongAlone (take, deviceRate, window, tones, (double) tones.size() * stemLevel * stemLevel / 2.0, 0.45f, 20, 10);
}
} // namespace

TEST (GaplessRateChangeE2E, EachTakeAfterLiveStretchIsTheNextSongAlone)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-rates", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));
    program.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));

    auto from = program.lines().size();
    program.send (songRequest ("LOAD_SONG", songs[0], temp));
    ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", songs[0].id, from, eventMs).has_value()) << program.stderrText();
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    ASSERT_TRUE (waitUntilPlayingPast (program, 0.1, from)) << program.stderrText();

    const BusyLoad load (10);
    int bad = 0;
    for (int turn = 0; turn < turns; ++turn)
    {
        const auto& next = songs[(turn + 1) % 2];
        from = program.lines().size();
        program.send (songRequest ("PRELOAD_SONG", next, temp, (turn / 2) % 2 == 1));
        ASSERT_TRUE (waitForSongEvent (program, "PRELOAD_COMPLETE", next.id, from, eventMs).has_value()) << program.stderrText();

        // The current song live-stretched, as a tempo change between two parts of it.
        from = program.lines().size();
        // The tempo is taken only once the pause has stopped the transport (a SET_BPM that meets a
        // playing transport is dropped), and each turn's tempo is its own, so that its log line
        // shows that this turn plays live-stretched.
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PAUSE"})"));
        ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && ! (bool) e.getProperty ("isPlaying", true); },
                                           eventMs, from)
                         .has_value())
            << program.stderrText();
        const int bpm = turn % 2 == 0 ? 140 - turn : 100 - turn;
        program.send (makeObject ({ { "action", "SET_BPM" }, { "bpm", bpm } }));
        ASSERT_TRUE (program.waitForStderr ("AudioEngine: setBpm " + std::to_string (bpm) + " (Orig: 120)", eventMs)) << program.stderrText();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"RESUME"})"));
        const auto resumedAt = playingTime (program, program.lines().size());
        ASSERT_GE (resumedAt, 0.0) << program.stderrText();

        JackTap tap (60.0);
        ASSERT_TRUE (tap.running());
        // A second of the stretched song in the take, then the change.
        ASSERT_TRUE (waitUntilPlayingPast (program, resumedAt + 1.0, program.lines().size())) << program.stderrText();
        from = program.lines().size();
        program.send (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", next.id }, { "autoPlay", true } }));
        ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", next.id, from, eventMs).has_value()) << program.stderrText();
        // Recorded until the next song has been heard long enough to judge, however late it came.
        size_t judgedAt = 0; // judged again each time half a second more is in
        ASSERT_TRUE (tap.waitFor ([&]
        {
            if (tap.soundFrames() < judgedAt + (size_t) (deviceRate / 2))
                return false;
            judgedAt = tap.soundFrames();
            const auto take = checkTake (tap.sound(), next);
            return take.firstSongWindow >= 0 && (int) (tap.soundFrames() / (size_t) window) - take.firstSongWindow > 20;
        })) << program.stderrText();
        tap.stop();

        const auto check = checkTake (tap.sound(), next);
        std::printf ("  turn %d -> %s: song from %.1f s, %.1f s silent before, peak %.3f%s\n", turn, next.id, check.firstSongWindow * 0.1,
                     check.silentBefore * 0.1, check.peak, check.faults.empty() ? "" : " BAD");
        if (! check.faults.empty())
        {
            ++bad;
            ADD_FAILURE() << "turn " << turn << " to " << next.id << ": " << juce::StringArray (check.faults.data(), (int) check.faults.size())
                                                                                     .joinIntoString ("; ");
        }
    }
    EXPECT_EQ (bad, 0) << "takes that were not the next song alone, of " << turns;
}
} // namespace quorvelle::test
