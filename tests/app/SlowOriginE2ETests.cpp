// The message thread against a slow development origin, through the whole program
// (`--bridge-stdio`): a stem or a pad fetched whole once, after which the same url only trickles
// (a server of the test on the same port, a steady 2 KB a second, above the fetch's speed floor,
// for ever). Going back to the song's own tempo after a stretch fetches nothing, a song that came
// stretched from the stretch cache fetches its stems back on a worker, and a streaming pad put on
// the second slot opens its own stream on a worker: meanwhile PLAYBACK_UPDATE goes on, a local song
// is answered, a newer song or RELEASE_ALL_PADS ends the fetch and SIGTERM ends the program. A pad
// released during such a fetch and asked for again is heard (jackd's dummy backend).
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/PacedHttpServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <optional>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
// Bounds that only turn a hang into a failure (the trickle lasts for ever).
constexpr int answerMs = 20000, jobMs = 60000;

// Every answer of `file`'s bytes at once.
PacedAnswer whole (const juce::File& file)
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE (file.loadFileAsData (bytes));
    const auto size = (juce::int64) bytes.getSize();
    return { 200, size, size, size, 0, 100, bytes };
}

// 100 MB announced, 2,050 bytes a second for ever: slow, but above the fetch's speed floor.
PacedAnswer trickle() { return { 200, 100'000'000, -1, 0, 205, 100, {} }; }

juce::var loadSong (const juce::String& songId, const juce::String& url, double semitones = 0.0)
{
    const auto track = makeObject ({ { "id", "t1" }, { "name", "t1" }, { "url", url }, { "instrumentType", "MELODIC" } });
    return makeObject ({ { "action", "LOAD_SONG" }, { "songId", songId }, { "bpm", 120 }, { "stretchSemitones", semitones },
                         { "tracks", juce::Array<juce::var> { track } } });
}

std::function<bool (const juce::var&)> songEvent (const juce::String& action, const juce::String& songId = {})
{
    return [action, songId] (const juce::var& line)
    {
        const auto e = actionOf (line) == "TYPED_BRIDGE_V1" ? typedSongEvent (line) : line;
        return actionOf (e) == action && (songId.isEmpty() || e["songId"].toString() == songId);
    };
}

// The message thread answers while the trickle lasts: PLAYBACK_UPDATE goes on, and a local song
// sent now is loaded.
void expectTheMessageThreadAnswers (ProgramProcess& program, const juce::File& local, const juce::String& songId)
{
    const auto from = program.lines().size();
    EXPECT_TRUE (program.waitForAction ("PLAYBACK_UPDATE", answerMs, from).has_value()) << "no PLAYBACK_UPDATE while the origin trickles";
    const auto sentAt = juce::Time::getMillisecondCounterHiRes();
    program.send (loadSong (songId, "file://" + local.getFullPathName()));
    const auto loaded = program.waitForEvent (songEvent ("SESSION_LOADED", songId), answerMs, from);
    ASSERT_TRUE (loaded.has_value()) << "LOAD_SONG unanswered while the origin trickles\n" << program.stderrText();
    std::cout << "[ measured ] the local song was answered " << program.lineTimesMs()[*loaded] - sentAt << " ms after LOAD_SONG" << std::endl;
}

void expectACleanQuit (ProgramProcess& program)
{
    const auto signalledAt = juce::Time::getMillisecondCounterHiRes();
    program.signal (SIGTERM);
    const auto status = program.waitForExit (30000);
    ASSERT_TRUE (status.has_value()) << "the program did not end on SIGTERM";
    std::cout << "[ measured ] the program ended " << juce::Time::getMillisecondCounterHiRes() - signalledAt << " ms after SIGTERM" << std::endl;
    EXPECT_EQ (*status, 0);
}

struct Fixture
{
    TempFolder temp;
    juce::File local = temp / "local.wav";

    Fixture() { EXPECT_TRUE (writeAudioFile (local, makeSine (2, 48000, 48000.0, 440.0, 0.25f), 48000.0, FixtureFormat::wav16)); }
};
} // namespace

// A stem fetched whole, stretched to 132 BPM, then taken back to its own 120 while its url
// trickles: the stem's own samples were kept, so the origin is not asked at all.
TEST (SlowOriginE2E, BackToTheSongsTempoFetchesNothingAndHoldsNothing)
{
    Fixture fixture;
    const auto stemFile = fixture.temp / "stem.wav";
    ASSERT_TRUE (writeAudioFile (stemFile, makeSine (1, 4 * 44100, 44100.0, 220.0, 0.25f), 44100.0, FixtureFormat::wav16));

    ProgramProcess program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();

    std::optional<PacedHttpServer> origin;
    origin.emplace (whole (stemFile));
    ASSERT_TRUE (origin->listening);
    const auto port = origin->port();
    const auto url = origin->url();
    auto from = program.lines().size();
    program.send (loadSong ("fetched", url));
    ASSERT_TRUE (program.waitForEvent (songEvent ("SESSION_LOADED", "fetched"), jobMs, from).has_value()) << program.stderrText();

    from = program.lines().size();
    program.send (std::string (R"({"action":"APPLY_STRETCH","bpm":132})"));
    ASSERT_TRUE (program.waitForEvent (songEvent ("STRETCH_COMPLETE", "fetched"), jobMs, from).has_value()) << program.stderrText();

    // From now on the origin only trickles.
    origin.reset();
    PacedHttpServer trickling (trickle(), port);
    ASSERT_TRUE (trickling.listening);

    from = program.lines().size();
    program.send (std::string (R"({"action":"APPLY_STRETCH","bpm":120})"));
    EXPECT_TRUE (program.waitForEvent (songEvent ("STRETCH_COMPLETE", "bypass"), answerMs, from).has_value()) << program.stderrText();
    expectTheMessageThreadAnswers (program, fixture.local, "local");
    EXPECT_EQ (trickling.requests.load(), 0) << "the way back to the song's tempo asked the origin again";

    expectACleanQuit (program);
}

// A song loaded two semitones up from the stretch cache (its stem's url not fetched), then taken
// back to its own key while that url trickles: the stem is fetched again, on a worker. A newer song
// ends that fetch; a second one under way does not hold the quit.
TEST (SlowOriginE2E, AStemThatCameStretchedIsFetchedBackOffTheMessageThread)
{
    Fixture fixture;
    PacedHttpServer trickling (trickle());
    ASSERT_TRUE (trickling.listening);

    ProgramProcess program;
    const auto ready = program.waitForAction ("BACKEND_READY", startupMs);
    ASSERT_TRUE (ready.has_value()) << program.stderrText();
    const juce::File root (program.events()[*ready].getProperty ("storageRoot", {}).toString());
    ASSERT_TRUE (root.isDirectory());
    for (const auto rate : { 44100, 48000 })
    {
        const auto cached = root.getChildFile ("Songs/cached/stretched/t1_100000_2000_" + juce::String (rate) + "_v4.wav");
        ASSERT_TRUE (cached.getParentDirectory().createDirectory());
        ASSERT_TRUE (writeAudioFile (cached, makeSine (1, 2 * rate, rate, 330.0, 0.25f), rate, FixtureFormat::wav16));
    }

    for (const juce::String& newer : { "local", "" })
    {
        SCOPED_TRACE (newer.isEmpty() ? "SIGTERM" : "a newer song");
        auto from = program.lines().size();
        program.send (loadSong ("cached", trickling.url(), 2.0));
        const auto loaded = program.waitForEvent (songEvent ("SESSION_LOADED", "cached"), answerMs, from);
        ASSERT_TRUE (loaded.has_value()) << program.stderrText();
        ASSERT_TRUE ((bool) program.events()[*loaded]["wasPreStretched"]) << "the song must come from the stretch cache";
        const int requests = trickling.requests.load();

        program.send (std::string (R"({"action":"APPLY_STRETCH","bpm":120})"));
        ASSERT_TRUE (waitUntil ([&] { return trickling.requests.load() == requests + 1; }, answerMs)) << program.stderrText();
        if (newer.isEmpty())
            return expectACleanQuit (program);

        expectTheMessageThreadAnswers (program, fixture.local, newer);
        EXPECT_TRUE (waitUntil ([&] { return trickling.dropped.load() == 1; }, answerMs)) << "the newer song left the stem's fetch running";
    }
}

// A streaming pad (a 24-bit file past the low level's 50 MiB) fetched whole for slot 1, then put on
// slot 2 while its url trickles: slot 2's stream is fetched on a worker, the program answers, and
// RELEASE_ALL_PADS ends that fetch (the server sees its connection closed). A second such fetch
// under way does not hold the quit.
TEST (SlowOriginE2E, APadsSecondStreamIsFetchedOffTheMessageThreadAndEndsOnRelease)
{
    Fixture fixture;
    const auto padFile = fixture.temp / "pad.wav";
    ASSERT_TRUE (writeAudioFile (padFile, makeSine (2, 140 * 48000, 48000.0, 330.0, 0.25f), 48000.0, FixtureFormat::wav24));

    ProgramProcess program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    program.send (std::string (R"({"action":"SET_PERFORMANCE_LEVEL","level":"low"})"));

    std::optional<PacedHttpServer> origin;
    origin.emplace (whole (padFile));
    ASSERT_TRUE (origin->listening);
    const auto port = origin->port();
    const auto url = origin->url ("/pad.wav");
    const auto updatePad = [&] (const char* action)
    { program.send (makeObject ({ { "action", action }, { "enabled", true }, { "file", url }, { "volume", 0 }, { "fadeTime", 0 } })); };

    updatePad ("UPDATE_PAD");
    ASSERT_TRUE (program.waitForStderr ("AudioEngine: Pad attached from cache " + url.toStdString(), jobMs)) << program.stderrText();
    ASSERT_NE (program.stderrText().find ("AudioEngine: Pad STREAMING"), std::string::npos) << "the pad must stream for this case";

    origin.reset();
    PacedHttpServer trickling (trickle(), port);
    ASSERT_TRUE (trickling.listening);

    updatePad ("UPDATE_PAD2");
    ASSERT_TRUE (waitUntil ([&] { return trickling.requests.load() == 1; }, answerMs)) << program.stderrText();
    expectTheMessageThreadAnswers (program, fixture.local, "local");

    program.send (std::string (R"({"action":"RELEASE_ALL_PADS"})"));
    EXPECT_TRUE (waitUntil ([&] { return trickling.dropped.load() == 1; }, answerMs)) << "RELEASE_ALL_PADS left the pad's fetch running";
    expectTheMessageThreadAnswers (program, fixture.local, "local again");

    // Slot 2 asks again (the release forgot the pad): a new decode fetches, and SIGTERM comes mid-fetch.
    program.send (makeObject ({ { "action", "UPDATE_PAD2" }, { "enabled", false }, { "file", "" }, { "volume", 0 }, { "fadeTime", 0 } }));
    updatePad ("UPDATE_PAD2");
    ASSERT_TRUE (waitUntil ([&] { return trickling.requests.load() == 2; }, answerMs)) << program.stderrText();
    expectACleanQuit (program);
}

// A pad whose origin trickles, released during its fetch (by its file, then with every pad), then
// asked for again by the same UPDATE_PAD once the origin serves the file whole: the release ended
// the fetch, the new update fetches the file again, and the pad plays (its tone recorded from the
// program's JACK outputs at the update's level), with no PAD_LOAD_ERROR and no "known-bad" skip.
TEST (SlowOriginE2E, APadReleasedDuringItsFetchPlaysOnTheSameUpdate)
{
    Fixture fixture;
    DummyJackServer server (fixture.temp / "jackd.log", "quorvelle-pads", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    // Ended by closing its input when the test stops early, so that it leaves the server as a client does.
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    // The outputs sound only with a song in place (it stays paused; its tone is at another pitch).
    program.send (loadSong ("local", "file://" + fixture.local.getFullPathName()));
    ASSERT_TRUE (program.waitForEvent (songEvent ("SESSION_LOADED", "local"), answerMs).has_value()) << program.stderrText();

    const struct
    {
        const char* release;
        double hz;
    } rows[] = { { "RELEASE_PAD", 330.0 }, { "RELEASE_ALL_PADS", 550.0 } };
    constexpr double rate = 48000.0, level = 0.25 * 0.5011872336; // the file's tone at -6 dB
    int port = 0;
    for (const auto& row : rows)
    {
        const juce::String release (row.release);
        SCOPED_TRACE (release);
        const auto padFile = fixture.temp / (release + ".wav");
        ASSERT_TRUE (writeAudioFile (padFile, makeSine (2, 20 * (int) rate, rate, row.hz, 0.25f), rate, FixtureFormat::wav16));
        // The file's own length announced (so that the fetch claims only what the pad needs), 2 KB a second.
        std::optional<PacedHttpServer> origin;
        origin.emplace (PacedAnswer { 200, padFile.getSize(), -1, 0, 205, 100, {} }, port);
        ASSERT_TRUE (origin->listening);
        port = origin->port();
        const auto url = origin->url ("/" + release.toLowerCase() + ".wav");
        const auto updatePad = [&] (bool enabled)
        { program.send (makeObject ({ { "action", "UPDATE_PAD" }, { "enabled", enabled }, { "file", url }, { "volume", -6 }, { "fadeTime", 0.1 } })); };

        const auto from = program.lines().size();
        updatePad (true);
        ASSERT_TRUE (waitUntil ([&] { return origin->requests.load() == 1; }, answerMs)) << program.stderrText();
        program.send (makeObject ({ { "action", release }, { "file", url } }));
        ASSERT_TRUE (waitUntil ([&] { return origin->dropped.load() == 1; }, answerMs)) << "the release left the pad's fetch running";

        origin.reset();
        origin.emplace (whole (padFile), port);
        ASSERT_TRUE (origin->listening);
        updatePad (true);
        ASSERT_TRUE (program.waitForStderr ("AudioEngine: Pad attached from cache " + url.toStdString(), jobMs)) << program.stderrText();
        EXPECT_EQ (origin->requests.load(), 1) << "the same update after the release fetched nothing";
        EXPECT_EQ (program.stderrText().find ("known-bad"), std::string::npos) << "the release marked the pad's file as bad";

        // What the outputs play: the pad's tone at the update's level, past its 0.1 s fade. Recorded
        // until 0.3 s of it are in; the bound is past the pad's 20 s, when it is over anyway.
        JackTap tap (30.0);
        ASSERT_TRUE (tap.running());
        ASSERT_TRUE (tap.waitFor ([&] { return tap.soundFrames() > (size_t) (0.3 * rate); })) << "the pad was not heard";
        tap.stop();
        const auto sound = tap.sound();
        ASSERT_EQ (sound.size(), 2u);
        for (const auto& channel : sound)
        {
            ASSERT_GT (channel.size(), (size_t) (0.3 * rate)) << "the pad was not heard";
            const auto amplitude = toneAmplitude (channel, (size_t) (0.15 * rate), (size_t) (0.1 * rate), row.hz, rate);
            std::cout << "[ measured ] after " << release << " the pad's tone plays at " << amplitude << " (expected " << level << ")" << std::endl;
            EXPECT_NEAR (amplitude, level, 0.2 * level);
        }

        const auto events = program.events();
        for (size_t i = from; i < events.size(); ++i)
            EXPECT_NE (actionOf (events[i]), "PAD_LOAD_ERROR") << "a released load was reported as an error";
        // Silent before the next row, whose pad must be heard on its own.
        updatePad (false);
    }
    expectACleanQuit (program);
}
} // namespace quorvelle::test
