// An overlap transition through the whole program (`--bridge-stdio`) on jackd's dummy backend, heard
// from outside with jack_rec: song A (silence) plays, song B (a 16-bit ramp) is preloaded, and
// SCHEDULE_OVERLAP_TRANSITION plays B's count overlay over A's end and hands off to B where it ends.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "ValueStems.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 20000;
constexpr double rate = 48000.0;

} // namespace

TEST (OverlapTransitionE2E, OverlayDrivenHandOffIsGaplessFromOutside)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-overlap", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    // The output is the music alone: no count-in, the click and the guide at silence (the hand-off
    // gives them their levels, not a mute).
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"UPDATE_METRONOME","volume":-100})"));
    program.send (std::string (R"({"action":"SET_GUIDE_VOLUME","volume":-100})"));

    const auto loadFrom = program.lines().size();
    program.send (oneTrackSongRequest ("LOAD_SONG", "song-a", valueStem (temp, "a", 20.0, rate, [] (int) { return 0; })));
    ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-a", loadFrom).has_value()) << program.stderrText();

    const auto preloadFrom = program.lines().size();
    program.send (oneTrackSongRequest ("PRELOAD_SONG", "song-b", valueStem (temp, "b", 6.0, rate, [] (int i) { return i % 32768; })));
    ASSERT_TRUE (waitForSongEvent (program, "PRELOAD_COMPLETE", "song-b", preloadFrom).has_value()) << program.stderrText();

    JackTap tap (60.0);
    ASSERT_TRUE (tap.running());

    const auto playFrom = program.lines().size();
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e)
    {
        return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false) && (double) e.getProperty ("time", 0.0) > 0.1;
    }, eventMs, playFrom).has_value());

    // A's end is already behind: the next tick activates B; the overlay (B's 1.0 .. 2.0 s) hands off
    // to B at 2.0 s.
    const auto transitionFrom = program.lines().size();
    program.send (makeObject ({ { "action", "SCHEDULE_OVERLAP_TRANSITION" }, { "songId", "song-b" }, { "startPosition", 2.0 },
                                { "songEndTime", 0.0 }, { "playCountOverlay", true }, { "countOverlayStartSec", 1.0 },
                                { "countOverlayEndSec", 2.0 }, { "overlayDrivesHandoff", true } }));
    ASSERT_TRUE (waitForSongEvent (program, "SESSION_LOADED", "song-b", transitionFrom).has_value()) << program.stderrText();

    // Outside the overlay's 5 ms edge fades, B's ramp runs on without a missing or repeated value:
    // from 240 samples into the overlay (B's sample 48240) to well after the hand-off at 96000.
    const int fade = 240, first = 48000, handOff = 96000;
    // The overlay's fade-in ends on B's sample 48240: the first place that value and the next one
    // stand (the faded samples before it are smaller).
    const auto overlayStartIn = [&] (const std::vector<float>& samples)
    {
        const auto value = [&] (size_t k) { return (int) std::lround ((double) samples[k] * 32768.0); };
        for (size_t k = (size_t) fade + 1; k + 1 < samples.size(); ++k)
            if (value (k) == (first + fade) % 32768 && value (k + 1) == (first + fade + 1) % 32768)
                return k - (size_t) fade;
        return (size_t) 0;
    };
    // Recorded until a second of B after the hand-off is in, however late the overlay began.
    ASSERT_TRUE (tap.waitFor ([&]
    {
        const auto start = overlayStartIn (tap.all()[0]);
        return start > 0 && (size_t) tap.recorded() > start + (size_t) (handOff - first + 48000);
    })) << program.stderrText();
    tap.stop();
    const auto recorded = tap.all();
    ASSERT_EQ (recorded.size(), 2u);
    EXPECT_EQ (tap.gaps(), 0) << "the recorder missed cycles";
    for (int channel = 0; channel < 2; ++channel)
    {
        SCOPED_TRACE (channel);
        const auto& samples = recorded[(size_t) channel];
        const auto value = [&] (size_t k) { return (int) std::lround ((double) samples[k] * 32768.0); };
        const auto overlayStart = overlayStartIn (samples);
        ASSERT_GT (overlayStart, 0u) << "the overlay was heard";
        ASSERT_LT (overlayStart + (size_t) (handOff - first + 48000), samples.size()) << "a second of B after the hand-off was recorded";

        size_t mismatches = 0, firstMismatch = 0;
        const auto expect = [&] (size_t k, int bSample)
        {
            if (value (k) != bSample % 32768 && mismatches++ == 0)
                firstMismatch = k;
        };
        for (int j = fade; j < handOff - first - fade; ++j)
            expect (overlayStart + (size_t) j, first + j);
        for (int j = 0; j < 48000; ++j)
            expect (overlayStart + (size_t) (handOff - first + j), handOff + j);
        EXPECT_EQ (mismatches, 0u) << "first at output " << firstMismatch - overlayStart << " after the overlay's start";
        // Inside the fades the ramp is only attenuated.
        for (int j = 0; j < fade; ++j)
        {
            EXPECT_LE (std::abs (value (overlayStart + (size_t) j)), (first + j) % 32768);
            EXPECT_LE (std::abs (value (overlayStart + (size_t) (handOff - first - 1 - j))), (handOff - 1 - j) % 32768);
        }
    }
}
} // namespace quorvelle::test
