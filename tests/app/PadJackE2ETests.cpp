// A pad through the whole program on jackd's dummy backend, recorded by a JACK client of the test's
// own: turned on, off once it has played to its end, and on again with the same file, it is heard
// again from its beginning.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
constexpr double rate = 48000.0;
// The pad: half a second of 440 Hz, then half a second of 660 Hz, at 0.25.
constexpr double firstHz = 440.0, secondHz = 660.0;
constexpr float padLevel = 0.25f;
constexpr size_t window = 480; // 10 ms

// The first 10 ms window from `from` on where `hz` sounds at the pad's level or near it; npos when none.
size_t firstWindowOf (const std::vector<float>& samples, size_t from, double hz)
{
    for (size_t at = from; at + window <= samples.size(); at += window)
        if (toneAmplitude (samples, at, window, hz, rate) > padLevel * 0.6)
            return at;
    return std::string::npos;
}

void updatePad (ProgramProcess& program, bool enabled, const juce::File& file)
{
    program.send (makeObject ({ { "action", "UPDATE_PAD" }, { "enabled", enabled }, { "file", file.getFullPathName() }, { "volume", 0 },
                                { "fadeTime", 0 } }));
}
} // namespace

TEST (PadJackE2E, APadTurnedOnAgainAfterItHasPlayedToItsEndSoundsFromItsBeginning)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-pad", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    const auto half = (int) (0.5 * rate);
    juce::AudioBuffer<float> padAudio (2, 2 * half);
    const auto first = makeSine (2, half, rate, firstHz, padLevel), second = makeSine (2, half, rate, secondHz, padLevel);
    for (int c = 0; c < 2; ++c)
    {
        padAudio.copyFrom (c, 0, first, c, 0, half);
        padAudio.copyFrom (c, half, second, c, 0, half);
    }
    const auto pad = temp / "pad.wav";
    ASSERT_TRUE (writeAudioFile (pad, padAudio, rate, FixtureFormat::wav16));
    juce::AudioBuffer<float> silence (2, (int) (4 * rate));
    silence.clear();
    const auto song = temp / "silence.wav";
    ASSERT_TRUE (writeAudioFile (song, silence, rate, FixtureFormat::wav16));

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    // A song in place (silent, standing): the pads sound over a session.
    const auto loadFrom = program.lines().size();
    const auto track = makeObject ({ { "id", "s" }, { "name", "s" }, { "url", song.getFullPathName() }, { "instrumentType", "KEYS" } });
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "pads" }, { "bpm", 120 }, { "tracks", juce::Array<juce::var> { track } } }));
    ASSERT_TRUE (program.waitForAction ("SESSION_LOADED", eventMs, loadFrom).has_value()) << program.stderrText();

    JackTap tap (120.0);
    ASSERT_TRUE (tap.running());
    const auto channel = [&tap] { return tap.all()[0]; };

    // On: heard, to its end (its second half, then silence).
    updatePad (program, true, pad);
    size_t end = std::string::npos;
    ASSERT_TRUE (tap.waitFor ([&]
    {
        const auto samples = channel();
        const auto second = firstWindowOf (samples, 0, secondHz);
        if (second == std::string::npos)
            return false;
        for (size_t at = second; at + window <= samples.size(); at += window)
            if (toneAmplitude (samples, at, window, secondHz, rate) < 1.0e-4 && toneAmplitude (samples, at, window, firstHz, rate) < 1.0e-4)
            {
                end = at;
                return samples.size() >= end + (size_t) rate / 2; // and half a second of silence after it
            }
        return false;
    })) << "the pad was not heard to its end\n" << program.stderrText();

    // Off, then on again with the same file.
    updatePad (program, false, pad);
    const auto offAt = (size_t) tap.recorded();
    ASSERT_TRUE (tap.waitFor ([&] { return (size_t) tap.recorded() >= offAt + (size_t) rate / 4; }));
    const auto onAt = (size_t) tap.recorded();
    updatePad (program, true, pad);

    size_t again = std::string::npos;
    EXPECT_TRUE (tap.waitFor ([&]
    {
        again = firstWindowOf (channel(), onAt, firstHz);
        return again != std::string::npos && (size_t) tap.recorded() >= again + 2 * (size_t) half;
    }, 20000)) << "switched on again, the pad was not heard\n" << program.stderrText();
    if (again == std::string::npos)
        return;
    // From its beginning: its first half, then its second.
    const auto samples = channel();
    const auto secondAgain = firstWindowOf (samples, again, secondHz);
    ASSERT_NE (secondAgain, std::string::npos);
    EXPECT_NEAR ((double) (secondAgain - again) / rate, 0.5, 0.08) << "its first half sounds whole before its second";
    std::printf ("heard again %.3f s after it was switched on\n", (double) (again - onAt) / rate);
}
} // namespace quorvelle::test
