// A short song with the click on, through the whole program on jackd's dummy backend (48 kHz, 256
// frames, synchronous, so that the server waits for a late client instead of dropping its cycle),
// recorded from the program's first two JACK outputs by a client of the test's own. However the song stops without
// a STOP or a PAUSE (played to its end, sought past its end, taken by a mix export that closes the
// device and opens it again), the click is heard while the song plays and both outputs are silent
// from its end on, allowing the last click's own decay; a later PLAY plays the song and the click
// again, and that song too falls silent at its end.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedDeviceEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
constexpr double rate = 48000.0;
// The song: one stem, a 1 kHz tone of amplitude 0.08 on both channels for 2.25 s, at 120 bpm. The
// default click peaks at about 0.18 (beats) and 0.35 (downbeats) over it; the tone alone never
// passes 0.08.
constexpr double songSeconds = 2.25, toneHz = 1000.0;
constexpr float toneLevel = 0.08f, clickThreshold = 0.15f;
// After the song's last sample: the last click's decay (its sample lasts 30 ms) and a block.
constexpr double decaySeconds = 0.1;
// What counts as silence on a 32-bit recording of float outputs.
constexpr float silence = 1.0e-5f;

juce::File writeSongStem (const TempFolder& temp)
{
    const auto file = temp / "tone.wav";
    EXPECT_TRUE (writeAudioFile (file, makeSine (2, (int) (songSeconds * rate), rate, toneHz, toneLevel), rate, FixtureFormat::wav16));
    return file;
}

testing::AssertionResult loadSong (ProgramProcess& program, const juce::File& stem)
{
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    const auto from = program.lines().size();
    const auto track = makeObject ({ { "id", "tone" }, { "name", "tone" }, { "url", stem.getFullPathName() }, { "instrumentType", "KEYS" } });
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "short" }, { "bpm", 120 }, { "tracks", juce::Array<juce::var> { track } } }));
    if (! program.waitForAction ("SESSION_LOADED", eventMs, from).has_value())
        return testing::AssertionFailure() << "the song did not load\n" << program.stderrText();
    return testing::AssertionSuccess();
}

void transport (ProgramProcess& program, const char* command)
{
    program.send (makeObject ({ { "action", "TRANSPORT_CONTROL" }, { "command", command } }));
}

// Waits until PLAYBACK_UPDATE says the song plays at `seconds` or later.
bool waitUntilPlayingAt (ProgramProcess& program, double seconds, size_t from)
{
    return program.waitForEvent ([seconds] (const juce::var& e)
                                 {
                                     return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false)
                                            && (double) e.getProperty ("time", -1.0) >= seconds;
                                 },
                                 eventMs, from)
        .has_value();
}

// Whether a recorded output holds the song (the tone for at least `leastSongSeconds`) and, after
// it stopped, its decay and a second and a half more: what the checks below look at.
bool songAndItsAfterRecorded (const std::vector<float>& samples, double leastSongSeconds)
{
    const size_t window = (size_t) (0.01 * rate);
    size_t runLength = 0, bestLength = 0, bestEnd = 0;
    for (size_t w = 0; (w + 1) * window <= samples.size(); ++w)
    {
        const bool tone = toneAmplitude (samples, w * window, window, toneHz, rate) > toneLevel / 2;
        runLength = tone ? runLength + 1 : 0;
        if (runLength > bestLength)
        {
            bestLength = runLength;
            bestEnd = w + 1;
        }
    }
    if ((double) (bestLength * window) / rate < leastSongSeconds || runLength > 0)
        return false;
    return samples.size() >= bestEnd * window + (size_t) ((decaySeconds + 1.5) * rate);
}

// Records the program's first two outputs with a client of the test's own, running `act` once it
// is connected, until the song it plays for at least `leastSongSeconds` has stopped and well over a
// second after its end is in, however late the command lands (with no song to wait for, two
// seconds); the channels as samples from -1 to 1, or nothing when the recording failed.
std::optional<std::vector<std::vector<float>>> record (double leastSongSeconds, const std::function<void()>& act)
{
    JackTap tap (90.0);
    if (! tap.running())
        return std::nullopt;
    act();
    const auto recorded = leastSongSeconds > 0.0
                              ? tap.waitFor ([&] { return songAndItsAfterRecorded (tap.all()[0], leastSongSeconds); })
                              : tap.waitFor ([&] { return tap.recorded() >= (int64_t) (2.0 * rate); });
    tap.stop();
    if (! recorded)
        return std::nullopt;
    return tap.all();
}

float peakOf (const std::vector<float>& samples, size_t from, size_t to)
{
    float peak = 0.0f;
    for (size_t i = from; i < std::min (to, samples.size()); ++i)
        peak = std::max (peak, std::abs (samples[i]));
    return peak;
}

// One output of a recording in which the song plays and stops: the song is the longest run of 10 ms
// windows that carry the tone (a click's windows after it are a few, never a run), the clicks are
// the onsets above the tone's level within it, at least 0.2 s apart.
testing::AssertionResult songThenSilence (const std::vector<float>& samples, double leastSongSeconds, const juce::String& what)
{
    const size_t window = (size_t) (0.01 * rate);
    size_t bestStart = 0, bestLength = 0, runStart = 0, runLength = 0;
    for (size_t w = 0; (w + 1) * window <= samples.size(); ++w)
    {
        const bool tone = toneAmplitude (samples, w * window, window, toneHz, rate) > toneLevel / 2;
        runStart = tone && runLength == 0 ? w : runStart;
        runLength = tone ? runLength + 1 : 0;
        if (runLength > bestLength)
        {
            bestStart = runStart;
            bestLength = runLength;
        }
    }
    const size_t songFrom = bestStart * window, songEnd = (bestStart + bestLength) * window;
    const double heard = (double) (songEnd - songFrom) / rate;
    std::printf ("%s: the song sounds for %.2f s, from %.2f s of the recording\n", what.toRawUTF8(), heard, (double) songFrom / rate);
    if (heard < leastSongSeconds)
        return testing::AssertionFailure() << what << ": the song sounds for " << heard << " s only";

    int clicks = 0;
    for (size_t i = songFrom, last = 0; i < songEnd; ++i)
        if (std::abs (samples[i]) > clickThreshold && (clicks == 0 || i - last > (size_t) (0.2 * rate)))
        {
            ++clicks;
            last = i;
        }
    if (clicks < 2)
        return testing::AssertionFailure() << what << ": " << clicks << " click(s) while the song played";

    const size_t quietFrom = songEnd + (size_t) (decaySeconds * rate);
    if (samples.size() < quietFrom + (size_t) rate)
        return testing::AssertionFailure() << what << ": the recording ends " << (double) (samples.size() - songEnd) / rate
                                           << " s after the song";
    const auto after = peakOf (samples, quietFrom, samples.size());
    std::printf ("%s: %d clicks while it played, peak %.6f over the %.2f s after its end\n", what.toRawUTF8(), clicks, after,
                 (double) (samples.size() - quietFrom) / rate);
    if (after > silence)
        return testing::AssertionFailure() << what << ": the output peaks at " << after << " after the song's end";
    return testing::AssertionSuccess();
}

testing::AssertionResult bothOutputs (const std::optional<std::vector<std::vector<float>>>& sound, double leastSongSeconds,
                                      const juce::String& what)
{
    if (! sound.has_value())
        return testing::AssertionFailure() << what << ": nothing was recorded";
    for (size_t c = 0; c < 2; ++c)
        if (auto checked = songThenSilence ((*sound)[c], leastSongSeconds, what + " output " + juce::String ((int) c + 1)); ! checked)
            return checked;
    return testing::AssertionSuccess();
}

bool isExportEnd (const juce::var& line, bool completeOnly)
{
    using namespace typed_device_events_detail;
    juce::MemoryOutputStream bytes;
    const auto* message = typedMessageOf (line, bytes);
    if (message == nullptr)
        return false;
    if (message->payload_as_ExportMixCompleteEvent() != nullptr)
        return true;
    return ! completeOnly && (message->payload_as_ExportMixErrorEvent() != nullptr || message->payload_as_ExportMixCancelledEvent() != nullptr);
}
} // namespace

TEST (JackSongEndE2E, TheClickFallsSilentWhenTheSongStopsByItselfAndComesBackWithTheNextPlay)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-songend", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    ASSERT_TRUE (waitForJackConnections ({ { "quorvelle:out_1", "system:playback_1" }, { "quorvelle:out_2", "system:playback_2" } }));
    ASSERT_TRUE (loadSong (program, writeSongStem (temp)));

    enum class Road { playedThrough, soughtPastItsEnd, takenByAnExport };
    const struct
    {
        const char* name;
        Road road;
    } rows[] = { { "played-to-its-end", Road::playedThrough },
                 { "sought-past-its-end", Road::soughtPastItsEnd },
                 { "taken-by-an-export", Road::takenByAnExport } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        bool exported = false;
        const auto stopped = record (row.road == Road::playedThrough ? songSeconds - 0.25 : 0.5, [&]
        {
            const auto from = program.lines().size();
            transport (program, "PLAY");
            if (row.road == Road::playedThrough || ! waitUntilPlayingAt (program, 0.8, from))
                return;
            const auto movedFrom = program.lines().size();
            if (row.road == Road::soughtPastItsEnd)
            {
                program.send (makeObject ({ { "action", "TRANSPORT_CONTROL" }, { "command", "SEEK" }, { "position", 30.0 } }));
                return;
            }
            program.send (makeObject ({ { "action", "EXPORT_MIX" }, { "songId", "short" }, { "folder", temp.folder().getFullPathName() },
                                        { "filename", juce::String (row.name) + "-mix" }, { "format", "wav" }, { "sourceStartTimeSec", 0 },
                                        { "sourceEndTimeSec", 1.0 } }));
            const auto end = program.waitForEvent ([] (const juce::var& e) { return isExportEnd (e, false); }, 120000, movedFrom);
            exported = end.has_value() && isExportEnd (program.events()[*end], true);
        });
        // The song is heard with its click up to where it stopped (played through: all of it).
        EXPECT_TRUE (bothOutputs (stopped, row.road == Road::playedThrough ? songSeconds - 0.25 : 0.5, row.name)) << program.stderrText();

        if (row.road == Road::takenByAnExport)
        {
            ASSERT_TRUE (exported) << program.stderrText();
            // The device is back, its ports connected again: the song stays stopped, the click silent.
            ASSERT_TRUE (waitForJackConnections ({ { "quorvelle:out_1", "system:playback_1" }, { "quorvelle:out_2", "system:playback_2" } }));
            const auto quiet = record (0.0, [] {});
            ASSERT_TRUE (quiet.has_value());
            for (size_t c = 0; c < 2; ++c)
                EXPECT_LE (peakOf ((*quiet)[c], 0, (*quiet)[c].size()), silence) << "output " << c + 1 << " after the export";
        }

        // A later PLAY starts the song from the top with its click, and it falls silent at its end too.
        const auto again = record (songSeconds - 0.25, [&] { transport (program, "PLAY"); });
        EXPECT_TRUE (bothOutputs (again, songSeconds - 0.25, juce::String (row.name) + " then PLAY")) << program.stderrText();
    }
}
} // namespace quorvelle::test
