// A corrupt float stem through the whole program on jackd's dummy backend (48 kHz, 256 frames): a
// KEYS stem whose every frame is (NaN, +Inf) beside a clean 0.5-amplitude sine as DRUMS. What the
// program plays, recorded from its JACK ports, is the clean stem alone: no full-scale sample on
// either output and the sine's level unchanged.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/audio/loading/HostileStemFiles.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 20000;
constexpr double rate = 48000.0;
constexpr int stemSamples = 8 * 48000;

juce::var stemObject (const juce::String& id, const juce::File& file, const juce::String& type)
{
    return makeObject ({ { "id", id }, { "name", id }, { "url", "file://" + file.getFullPathName() }, { "instrumentType", type } });
}
} // namespace

TEST (HostileStemE2E, NonFiniteSamplesInOneStemNeverReachTheOutputsAndTheCleanStemKeepsItsLevel)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-hostile", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    const auto drums = temp / "drums.wav";
    ASSERT_TRUE (writeAudioFile (drums, makeSine (2, stemSamples, rate, 440.0, 0.5f), rate, FixtureFormat::wav16));
    std::vector<float> frames ((size_t) stemSamples * 2);
    for (size_t i = 0; i < frames.size(); ++i)
        frames[i] = i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    const auto keys = temp / "keys.wav";
    ASSERT_TRUE (hostile::writeBytes (keys, hostile::floatWav (2, (uint32_t) rate, frames)));

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));
    program.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));

    const auto loadFrom = program.lines().size();
    juce::Array<juce::var> tracks { stemObject ("keys", keys, "KEYS"), stemObject ("drums", drums, "DRUMS") };
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "song-nan" }, { "name", "NaN" }, { "bpm", 120 }, { "tracks", tracks } }));
    const auto loaded = program.waitForAction ("SESSION_LOADED", eventMs, loadFrom);
    ASSERT_TRUE (loaded.has_value()) << program.stderrText();
    EXPECT_EQ ((int) program.events()[*loaded].getProperty ("trackCount", {}), 2);

    JackTap tap (30.0);
    ASSERT_TRUE (tap.running());
    const auto playFrom = program.lines().size();
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e)
                                       { return e.getProperty ("action", {}).toString() == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false); },
                                       eventMs, playFrom)
                     .has_value());
    // Three seconds of the song, however late it starts.
    EXPECT_TRUE (tap.waitFor ([&] { return tap.soundFrames() >= (size_t) (3.0 * rate); })) << program.stderrText();
    tap.stop();

    const auto recorded = tap.all();
    ASSERT_EQ (recorded.size(), 2u);
    for (int channel = 0; channel < 2; ++channel)
    {
        SCOPED_TRACE (channel);
        const auto& samples = recorded[(size_t) channel];
        const auto first = std::find_if (samples.begin(), samples.end(), [] (float s) { return s != 0.0f; });
        ASSERT_NE (first, samples.end()) << "the song was not heard";
        const auto count = (size_t) std::distance (first, samples.end());
        ASSERT_GT (count, (size_t) rate) << "less than a second of the song was recorded";

        // Once the song has started: no full-scale sample (nor one that is not a number), and the
        // level of a 0.5 sine.
        double peak = 0.0, sumSquares = 0.0;
        for (auto it = first; it != samples.end(); ++it)
        {
            const double v = (double) *it;
            peak = std::isfinite (v) ? std::max (peak, std::abs (v)) : std::numeric_limits<double>::infinity();
            sumSquares += v * v;
        }
        EXPECT_LT (peak, 0.51);
        EXPECT_NEAR (std::sqrt (sumSquares / (double) count), 0.5 / std::sqrt (2.0), 0.01);
    }
}
} // namespace quorvelle::test
