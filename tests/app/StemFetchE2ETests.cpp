// Stems fetched over HTTP from a server of the test, through the whole program
// (`--bridge-stdio`): a server that sends a WAV head with a large length and then a few bytes a
// second holds neither the loader (CANCEL_LOAD ends the fetch, the next local song is answered at
// once) nor the program's quit (SIGTERM ends it cleanly); a fetch under the speed floor ends with
// TRACK_LOAD_ERROR and its reason while a slow but steady stem of the same song loads; a stem
// redirected off the loopback fails with its reason, the host it was sent to taking no connection,
// while one redirected to another loopback server loads.
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/OffLoopbackHost.h"
#include "tests/support/PacedHttpServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
// Bounds that only turn a hang into a failure.
constexpr int answerMs = 5000, slowFetchMs = 60000;

juce::var track (const juce::String& id, const juce::String& url)
{
    return makeObject ({ { "id", id }, { "name", id }, { "url", url }, { "instrumentType", "DRUMS" } });
}

juce::var loadSong (const juce::String& songId, juce::Array<juce::var> tracks)
{
    return makeObject ({ { "action", "LOAD_SONG" }, { "songId", songId }, { "bpm", 120 }, { "tracks", std::move (tracks) } });
}

std::function<bool (const juce::var&)> sessionLoaded (const juce::String& songId)
{
    return [songId] (const juce::var& e) { return actionOf (e) == "SESSION_LOADED" && e["songId"].toString() == songId; };
}

// The 44-byte head of a 16-bit mono WAV at 8 kHz whose audio claims `dataBytes`.
juce::MemoryBlock wavHead (juce::uint32 dataBytes)
{
    juce::MemoryOutputStream head;
    head.write ("RIFF", 4);
    head.writeInt ((int) (dataBytes + 36));
    head.write ("WAVEfmt ", 8);
    head.writeInt (16);
    head.writeShort (1);
    head.writeShort (1);
    head.writeInt (8000);
    head.writeInt (16000);
    head.writeShort (2);
    head.writeShort (16);
    head.write ("data", 4);
    head.writeInt ((int) dataBytes);
    return head.getMemoryBlock();
}

// A WAV head claiming 230 MB, then 300 bytes a second for ever.
PacedAnswer trickle()
{
    const auto head = wavHead (230'000'000);
    return { 200, 230'000'044, -1, (juce::int64) head.getSize(), 30, 100, head };
}

const char* const quitDeadlineLine = "the shutdown did not end within 10 s";
} // namespace

TEST (StemFetchE2E, ATricklingStemHoldsNeitherTheLoaderNorTheQuit)
{
    TempFolder temp;
    const auto local = temp / "local.wav";
    ASSERT_TRUE (writeAudioFile (local, makeSine (2, 96000, 48000.0, 440.0, 0.25f), 48000.0, FixtureFormat::wav16));

    ProgramProcess program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();

    // A song whose only stem trickles; once its fetch is under way, CANCEL_LOAD and a local song.
    PacedHttpServer first (trickle());
    ASSERT_TRUE (first.listening);
    const auto from = program.lines().size();
    program.send (loadSong ("trickling", { track ("slow", first.url()) }));
    ASSERT_TRUE (waitUntil ([&] { return first.requests.load() == 1; })) << program.stderrText();
    juce::Thread::sleep (1000); // the fetch settles into the trickle

    const auto cancelledAt = juce::Time::getMillisecondCounterHiRes();
    program.send (std::string (R"({"action":"CANCEL_LOAD"})"));
    program.send (loadSong ("local", { track ("local", "file://" + local.getFullPathName()) }));
    const auto loaded = program.waitForEvent (sessionLoaded ("local"), answerMs, from);
    ASSERT_TRUE (loaded.has_value()) << program.stderrText();
    std::cout << "[ measured ] the local song was answered " << program.lineTimesMs()[*loaded] - cancelledAt
              << " ms after CANCEL_LOAD" << std::endl;
    EXPECT_EQ ((int) program.events()[*loaded]["trackCount"], 1);
    EXPECT_FALSE (program.waitForEvent (sessionLoaded ("trickling"), 0, from).has_value());
    // The fetch ended: its connection was closed, not left to trickle.
    EXPECT_TRUE (waitUntil ([&] { return first.dropped.load() == 1; }, answerMs));

    // Another trickling fetch under way, then SIGTERM: the program ends by itself, cleanly.
    PacedHttpServer second (trickle());
    ASSERT_TRUE (second.listening);
    program.send (loadSong ("trickling again", { track ("slow", second.url()) }));
    ASSERT_TRUE (waitUntil ([&] { return second.requests.load() == 1; })) << program.stderrText();
    juce::Thread::sleep (1000);
    const auto signalledAt = juce::Time::getMillisecondCounterHiRes();
    program.signal (SIGTERM);
    const auto status = program.waitForExit (30000);
    ASSERT_TRUE (status.has_value()) << "the program did not end on SIGTERM";
    std::cout << "[ measured ] the program ended " << juce::Time::getMillisecondCounterHiRes() - signalledAt << " ms after SIGTERM"
              << std::endl;
    EXPECT_EQ (*status, 0);
    EXPECT_EQ (program.stderrText().find (quitDeadlineLine), std::string::npos) << program.stderrText();
}

// One song of two fetched stems: one trickles under the floor, one keeps just above it for longer
// than the floor's window. The first ends with TRACK_LOAD_ERROR naming the reason; the second
// loads, and the song is answered with it.
TEST (StemFetchE2E, AStemUnderTheSpeedFloorFailsWithItsReasonAndASteadySlowOneLoads)
{
    TempFolder temp;
    const auto steadyFile = temp / "steady.wav";
    // 1.6 s of 16-bit mono at 8 kHz: 25.6 KB, sent at 2 KiB a second.
    ASSERT_TRUE (writeAudioFile (steadyFile, makeSine (1, 12800, 8000.0, 440.0, 0.25f), 8000.0, FixtureFormat::wav16));
    juce::MemoryBlock steadyBytes;
    ASSERT_TRUE (steadyFile.loadFileAsData (steadyBytes));
    const auto size = (juce::int64) steadyBytes.getSize();

    PacedHttpServer slow (trickle()), steady ({ 200, size, size, 0, 205, 100, steadyBytes });
    ASSERT_TRUE (slow.listening && steady.listening);

    ProgramProcess program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    const auto from = program.lines().size();
    program.send (loadSong ("mixed", { track ("slow", slow.url()), track ("steady", steady.url()) }));
    const auto loaded = program.waitForEvent (sessionLoaded ("mixed"), slowFetchMs, from);
    ASSERT_TRUE (loaded.has_value()) << program.stderrText();
    EXPECT_EQ ((int) program.events()[*loaded]["trackCount"], 1);

    const auto errors = songEventsOf (program, "TRACK_LOAD_ERROR", from);
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0]["trackId"].toString(), "slow");
    EXPECT_TRUE (errors[0]["diag"].toString().contains ("fetch too slow: ")) << errors[0]["diag"].toString();

    program.signal (SIGTERM);
    EXPECT_EQ (program.waitForExit (30000), std::optional<int> (0));
}

// One song of two stems behind redirects: the one sent to another address of this machine (which
// would serve a whole WAV) ends with TRACK_LOAD_ERROR naming the refused redirect, and that host
// takes no connection (it can be reached: shown at the end); the one sent to another loopback
// server by name loads, and the song is answered with it.
TEST (StemFetchE2E, AStemRedirectedOffTheLoopbackIsRefusedAndOneThatStaysLoads)
{
    ASSERT_EQ (addOffLoopbackAddress(), "");
    TempFolder temp;
    const auto file = temp / "stem.wav";
    ASSERT_TRUE (writeAudioFile (file, makeSine (1, 4000, 8000.0, 440.0, 0.25f), 8000.0, FixtureFormat::wav16));
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    const auto size = (juce::int64) bytes.getSize();

    const PacedAnswer whole { 200, size, size, size, 0, 100, bytes };
    PacedHttpServer remote (whole, 0, offLoopbackAddress), stem (whole);
    ASSERT_TRUE (remote.listening && stem.listening);
    PacedHttpServer away (redirectAnswer (remote.url ("/remote.wav")));
    PacedHttpServer stays (redirectAnswer ("http://localhost:" + juce::String (stem.port()) + "/stem.wav"));
    ASSERT_TRUE (away.listening && stays.listening);

    ProgramProcess program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    const auto from = program.lines().size();
    program.send (loadSong ("redirected", { track ("away", away.url()), track ("stays", stays.url()) }));
    const auto loaded = program.waitForEvent (sessionLoaded ("redirected"), slowFetchMs, from);
    ASSERT_TRUE (loaded.has_value()) << program.stderrText();
    EXPECT_EQ ((int) program.events()[*loaded]["trackCount"], 1);

    const auto errors = songEventsOf (program, "TRACK_LOAD_ERROR", from);
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0]["trackId"].toString(), "away");
    const auto diag = errors[0]["diag"].toString();
    EXPECT_TRUE (diag.contains ("redirect refused: " + remote.url ("/remote.wav") + " is not")) << diag;
    EXPECT_GE (stem.requests.load(), 1);

    EXPECT_EQ (remote.accepted.load(), 0);
    EXPECT_TRUE (canConnect (offLoopbackAddress, remote.port()));
    EXPECT_TRUE (waitUntil ([&] { return remote.accepted.load() == 1; }));

    program.signal (SIGTERM);
    EXPECT_EQ (program.waitForExit (30000), std::optional<int> (0));
}
} // namespace quorvelle::test
