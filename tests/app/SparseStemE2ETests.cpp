// A stem of mostly digital silence through the whole program on jackd's dummy backend (48 kHz): 4
// minutes of exact zeros with a 3 s tone at 1:00, as the `flac` tool and as FFmpeg's Opus encoder
// write it (files about 1/400 of what they decode to). On every road that decodes a song's stems
// (the song load, a whole preload and a head-only preload completed by its fill) it loads alone at
// its whole length without an error and plays the tone where the tone is (the Opus stem, held as
// float samples, is preloaded whole on the head-only road); the mix export renders it there too,
// and an indication of the same file holds all of its samples.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedDeviceEvents.h"
#include "TypedSongEvents.h"

#include "tests/audio/loading/SparseStems.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 60000;
constexpr double toneAt = 60.0, toneSeconds = 3.0;
constexpr double stemSeconds = 240.0;

juce::var songRequest (const juce::String& action, const juce::String& songId, const juce::File& stem)
{
    juce::Array<juce::var> tracks { makeObject (
        { { "id", "fx" }, { "name", "fx" }, { "url", "file://" + stem.getFullPathName() }, { "instrumentType", "FX" } }) };
    return makeObject ({ { "action", action }, { "songId", songId }, { "bpm", 120 }, { "tracks", tracks } });
}

// Waits (bounded) until the program's log holds `fragment` `times` times.
bool waitForLogCount (const ProgramProcess& program, const juce::String& fragment, int times)
{
    return waitUntil ([&]
    {
        const auto text = program.stderrText();
        const auto wanted = fragment.toStdString();
        int found = 0;
        for (auto at = text.find (wanted); at != std::string::npos; at = text.find (wanted, at + 1))
            ++found;
        return found >= times;
    }, eventMs, 20);
}

float peakOf (const std::vector<std::vector<float>>& channels)
{
    float peak = 0.0f;
    for (const auto& c : channels)
        for (const auto s : c)
            peak = std::max (peak, std::abs (s));
    return peak;
}

class SparseStemE2E : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
        program = std::make_unique<EndedProgram>();
        ASSERT_TRUE (program->waitForAction ("BACKEND_READY", startupMs).has_value()) << program->stderrText();
        program->send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
        program->send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));
        program->send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));
    }

    // The song in the graph is `songId`, of one stem of the whole length, with no stem error since `from`.
    void expectWholeSong (const juce::var& loaded, const juce::String& songId, size_t from)
    {
        ASSERT_TRUE (loaded.isObject()) << "no SESSION_LOADED for " << songId << "\n" << program->stderrText();
        EXPECT_EQ ((int) loaded["trackCount"], 1);
        EXPECT_NEAR ((double) loaded["audioDuration"], stemSeconds, 0.03);
        const auto errors = songEventsOf (*program, "TRACK_LOAD_ERROR", from);
        EXPECT_TRUE (errors.empty()) << juce::JSON::toString (errors.front());
    }

    juce::var waitForSongLoaded (const juce::String& songId, size_t from)
    {
        const auto at = waitForSongEvent (*program, "SESSION_LOADED", songId, from);
        if (! at.has_value())
            return {};
        const auto e = program->events()[*at];
        return actionOf (e) == "SESSION_LOADED" ? e : typedSongEvent (e);
    }

    // Plays the song from just before the tone and records the program's outputs until half a second
    // past the program's report of the tone's start, and half a second of sound (the song is exact
    // zeros before the tone; the click and the guide are muted), are in: their peak. A tone not
    // heard within its 3 s after that report will not be heard: the recording ends there.
    float playedPeakAroundTheTone()
    {
        JackTap tap (30.0);
        EXPECT_TRUE (tap.running());
        const auto from = program->lines().size();
        program->send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
        program->send (makeObject ({ { "action", "TRANSPORT_CONTROL" }, { "command", "SEEK" }, { "position", toneAt - 0.5 } }));
        EXPECT_TRUE (program->waitForEvent ([] (const juce::var& e)
        {
            return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false) && (double) e.getProperty ("time", 0.0) > toneAt;
        }, eventMs, from).has_value()) << "it plays past the tone's start";
        const auto halfSecond = (int64_t) (0.5 * 48000.0);
        const auto reportedAt = tap.recorded();
        EXPECT_TRUE (tap.waitFor ([&]
        {
            return (tap.recorded() >= reportedAt + halfSecond && tap.soundFrames() >= (size_t) halfSecond)
                   || tap.recorded() >= reportedAt + (int64_t) (toneSeconds * 48000.0);
        }));
        tap.stop();
        const auto stopFrom = program->lines().size();
        program->send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
        EXPECT_TRUE (program->waitForEvent ([] (const juce::var& e)
        {
            return actionOf (e) == "PLAYBACK_UPDATE" && ! (bool) e.getProperty ("isPlaying", true);
        }, eventMs, stopFrom).has_value()) << "it stops";
        return peakOf (tap.sound());
    }

    // `filled`: the stem is held as 16-bit samples, so a head-only preload decodes its head alone
    // and the fill completes it; a float stem (Opus) is preloaded whole on that road too.
    void checkEveryRoad (const juce::File& stem, const juce::String& name, bool filled)
    {
        // The song load, played and exported.
        auto from = program->lines().size();
        program->send (songRequest ("LOAD_SONG", name + "-load", stem));
        expectWholeSong (waitForSongLoaded (name + "-load", from), name + "-load", from);
        EXPECT_GT (playedPeakAroundTheTone(), 0.4f) << "the song load plays the tone";

        from = program->lines().size();
        program->send (makeObject ({ { "action", "EXPORT_MIX" }, { "songId", name + "-load" }, { "folder", temp.folder().getFullPathName() },
                                     { "filename", name + "-mix.wav" }, { "format", "wav" }, { "sourceStartTimeSec", toneAt - 1.0 },
                                     { "sourceEndTimeSec", toneAt + 1.0 } }));
        const auto exported = program->waitForEvent ([] (const juce::var& line) { return exportEnd (line).isNotEmpty(); }, eventMs, from);
        ASSERT_TRUE (exported.has_value()) << program->stderrText();
        ASSERT_EQ (exportEnd (program->events()[*exported]), "EXPORT_MIX_COMPLETE") << program->stderrText();
        double mixRate = 0.0;
        const auto mix = readAudioFile (temp / (name + "-mix.wav"), &mixRate);
        ASSERT_EQ (mixRate, 48000.0);
        ASSERT_EQ (mix.getNumSamples(), 2 * 48000);
        EXPECT_LT (mix.getMagnitude (0, 47000), 0.01f) << "the silence before the tone";
        EXPECT_GT (mix.getMagnitude (49000, 47000), 0.4f) << "the export holds the tone";

        // A whole preload, activated.
        from = program->lines().size();
        program->send (songRequest ("PRELOAD_SONG", name + "-preload", stem));
        ASSERT_TRUE (waitForSongEvent (*program, "PRELOAD_COMPLETE", name + "-preload", from).has_value()) << program->stderrText();
        from = program->lines().size();
        program->send (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", name + "-preload" }, { "autoPlay", false } }));
        expectWholeSong (waitForSongLoaded (name + "-preload", from), name + "-preload", from);
        EXPECT_GT (playedPeakAroundTheTone(), 0.4f) << "the preload plays the tone";

        // A preload of its first 30 s (its stated duration leaves no room for the whole), completed
        // by the fill once it is activated.
        from = program->lines().size();
        auto headOnly = songRequest ("PRELOAD_SONG", name + "-head", stem);
        headOnly.getDynamicObject()->setProperty ("durationSec", 1.0e9);
        program->send (headOnly);
        const auto head = program->waitForEvent ([&] (const juce::var& e)
        {
            const auto action = actionOf (e) == "PRELOAD_SKIPPED" ? actionOf (e) : actionOf (typedSongEvent (e));
            return action == "PRELOAD_COMPLETE" || action == "PRELOAD_SKIPPED";
        }, eventMs, from);
        ASSERT_TRUE (head.has_value()) << program->stderrText();
        ASSERT_NE (actionOf (program->events()[*head]), "PRELOAD_SKIPPED") << "no room for a 30 s head";
        EXPECT_TRUE (program->waitForStderr (("[ADMISSION] PRELOAD degradado a HEAD-ONLY | song=" + (name + "-head").substring (0, 8)).toStdString(), eventMs));
        from = program->lines().size();
        program->send (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", name + "-head" }, { "autoPlay", false } }));
        expectWholeSong (waitForSongLoaded (name + "-head", from), name + "-head", from);
        if (filled)
        {
            EXPECT_TRUE (waitForLogCount (*program, "[F5-FILL] complemento rellenado | jobs=1", ++fills)) << program->stderrText();
        }
        EXPECT_GT (playedPeakAroundTheTone(), 0.4f) << "the filled stem plays the tone";

        // The same file as an indication: all of its samples.
        program->send (makeObject ({ { "action", "LOAD_INDICATION_TO_RAM" }, { "indicationId", name }, { "filePath", stem.getFullPathName() } }));
        EXPECT_TRUE (program->waitForStderr (("Indication loaded: " + name + " (").toStdString(), eventMs)) << program->stderrText();
        const juce::String err (program->stderrText());
        const auto samples = err.fromLastOccurrenceOf ("Indication loaded: " + name + " (", false, false).getLargeIntValue();
        EXPECT_NEAR ((double) samples, stemSeconds * 48000.0, 960.0) << "the indication's samples";
    }

    TempFolder temp;
    DummyJackServer server { temp / "jackd.log", "quorvelle-sparse", true };
    std::unique_ptr<EndedProgram> program; // started once the server runs; ends before it
    int fills = 0;
};
} // namespace

TEST_F (SparseStemE2E, AToneAfterAMinuteOfDigitalSilencePlaysOnEveryRoadAndIsExported)
{
    const SparseStem stem { stemSeconds, toneAt, toneSeconds };
    const auto flac = temp / "fx.flac";
    ASSERT_TRUE (writeSparseStem (flac, stem, SparseEncoder::flacTool));
    const auto opus = temp / "fx.opus";
    ASSERT_TRUE (writeSparseStem (opus, stem, SparseEncoder::ffmpegOpus));

    {
        SCOPED_TRACE ("FLAC");
        checkEveryRoad (flac, "flac", true);
    }
    {
        SCOPED_TRACE ("Opus");
        checkEveryRoad (opus, "opus", false);
    }
}
} // namespace quorvelle::test
