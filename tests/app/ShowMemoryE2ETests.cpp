// Memory through a show: the program (`--bridge-stdio`, the virtual device at 48 kHz) plays the same
// setlist over and over (songs with stems at 48 and 44.1 kHz with their peaks, preloads activated
// with and without a fast reset, a live tempo change, a song without stems) and its resident memory,
// read at the same moment of each pass, stays where the second pass left it: the heap hands back
// what each song frees instead of keeping it from the songs after.
#include "EndedProgram.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/PeakMemory.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 60000; // bounds that only turn a hang into a failure
constexpr int passes = 6;
constexpr double stemSeconds = 40.0;
constexpr int stemsPerSong = 6;

juce::Array<juce::var> writeStems (const TempFolder& temp, const juce::String& song, double rate)
{
    juce::Array<juce::var> tracks;
    for (int i = 0; i < stemsPerSong; ++i)
    {
        const auto id = song + "-" + juce::String (i);
        const auto file = temp / (id + ".flac");
        EXPECT_TRUE (writeAudioFile (file, makeSine (2, (int) (stemSeconds * rate), rate, 110.0f * (float) (i + 1), 0.2f), rate, FixtureFormat::flac16));
        tracks.add (makeObject ({ { "id", id }, { "name", id }, { "url", "file://" + file.getFullPathName() }, { "instrumentType", "KEYS" } }));
    }
    return tracks;
}

juce::var songRequest (const juce::String& action, const juce::String& songId, const juce::Array<juce::var>& tracks)
{
    return makeObject ({ { "action", action }, { "songId", songId }, { "bpm", 120 }, { "numBars", 32 },
                         { "timeSignature", juce::Array<juce::var> { 4, 4 } }, { "tracks", tracks } });
}

class Show
{
public:
    explicit Show (EndedProgram& p) : program (p) {}

    // Played past `seconds` in an update from line `from` on. The song before plays on until the
    // next song is loaded: its updates count only from the next song's SESSION_LOADED on.
    bool playingPast (double seconds, size_t from)
    {
        return program.waitForEvent ([&] (const juce::var& e)
        { return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false) && (double) e.getProperty ("time", 0.0) > seconds; },
                                     eventMs, from).has_value();
    }

    bool loadAndPlay (const juce::String& songId, const juce::Array<juce::var>& tracks)
    {
        const auto from = program.lines().size();
        program.send (songRequest ("LOAD_SONG", songId, tracks));
        const auto loaded = waitForSongEvent (program, "SESSION_LOADED", songId, from, eventMs);
        if (! loaded.has_value())
            return false;
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY"})"));
        return playingPast (0.5, *loaded + 1);
    }

    bool preloadAndActivate (const juce::String& songId, const juce::Array<juce::var>& tracks, bool fastReset)
    {
        auto from = program.lines().size();
        program.send (songRequest ("PRELOAD_SONG", songId, tracks));
        if (! waitForSongEvent (program, "PRELOAD_COMPLETE", songId, from, eventMs).has_value())
            return false;
        from = program.lines().size();
        program.send (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", songId }, { "autoPlay", true }, { "fastReset", fastReset } }));
        const auto loaded = waitForSongEvent (program, "SESSION_LOADED", songId, from, eventMs);
        return loaded.has_value() && playingPast (0.5, *loaded + 1);
    }

    // A live tempo change as a musician makes it: the pause first (a tempo that meets a playing
    // transport is dropped), then the tempo, then the song goes on.
    bool liveTempo (int bpm)
    {
        const auto from = program.lines().size();
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PAUSE"})"));
        if (! program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && ! (bool) e.getProperty ("isPlaying", true); },
                                    eventMs, from))
            return false;
        program.send (makeObject ({ { "action", "SET_BPM" }, { "bpm", bpm } }));
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"RESUME"})"));
        return playingPast (0.0, program.lines().size());
    }

    EndedProgram& program;
};

// The resident size once it has stopped moving (the heap's free pages go back on a thread of their
// own): four reads half a second apart within 1 MiB of the first, or the last read after a bound
// that only turns a hang into a failure.
int64_t settledResidentKb (int pid)
{
    auto first = processStatusKb ("VmRSS", pid);
    int steady = 0;
    for (int i = 0; i < 60 && steady < 3; ++i)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        const auto now = processStatusKb ("VmRSS", pid);
        steady = std::llabs (now - first) < 1024 ? steady + 1 : 0;
        if (steady == 0)
            first = now;
    }
    return first;
}
} // namespace

TEST (ShowMemoryE2E, ResidentMemoryAtTheSameMomentOfEachPassStaysFlat)
{
    // No audio server under this name: the virtual device is chosen below.
    const auto serverName = "quorvelle-no-server-" + std::to_string (::getpid());
    ::setenv ("JACK_DEFAULT_SERVER", serverName.c_str(), 1);

    TempFolder temp;
    const auto stems48 = writeStems (temp, "a", 48000.0);
    const auto stems44 = writeStems (temp, "b", 44100.0);
    const auto stems48b = writeStems (temp, "c", 48000.0);

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    program.send (makeObject ({ { "action", "SET_AUDIO_DRIVER" }, { "driver", "Virtual" } }));
    ASSERT_TRUE (program.waitForStderr ("saveAudioSettings: driver=Virtual", eventMs)) << program.stderrText();
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));

    Show show (program);
    std::vector<int64_t> residentKb;
    for (int pass = 1; pass <= passes; ++pass)
    {
        SCOPED_TRACE (pass);
        ASSERT_TRUE (show.loadAndPlay ("song-a", stems48)) << program.stderrText();
        ASSERT_TRUE (show.preloadAndActivate ("song-b", stems44, false)) << program.stderrText();
        ASSERT_TRUE (show.liveTempo (132)) << program.stderrText();
        ASSERT_TRUE (show.playingPast (1.5, program.lines().size()));
        ASSERT_TRUE (show.liveTempo (120)) << program.stderrText();
        ASSERT_TRUE (show.loadAndPlay ("song-none", {})) << program.stderrText();

        // The last song of the pass: preloaded, changed to with a fast reset, its peaks made, stopped.
        const auto from = program.lines().size();
        ASSERT_TRUE (show.preloadAndActivate ("song-c", stems48b, true)) << program.stderrText();
        ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "WAVEFORM_UPDATE" && e["songId"] == "song-c"; },
                                           eventMs, from)
                         .has_value());
        program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
        residentKb.push_back (settledResidentKb (program.processId()));
        std::printf ("  pass %d: VmRSS %.1f MiB\n", pass, (double) residentKb.back() / 1024.0);
    }

    // Each pass loads some 140 MiB of stems. While the heap kept what the songs freed, every pass
    // after the second left 7 to 34 MiB more behind it (40 to 80 MiB by the last three passes);
    // handed back, the passes stay within a few MiB of each other. The lowest of the last three
    // passes is what is kept: on a busy machine a worker may free the pass's last buffers after the
    // walk that followed them (about 30 MiB, given back at the next song change), but a heap that
    // keeps memory is higher at every pass.
    // Every pass played live-stretched for a moment.
    const auto log = program.stderrText();
    int tempoChanges = 0;
    for (auto at = log.find ("AudioEngine: setBpm 132 ("); at != std::string::npos; at = log.find ("AudioEngine: setBpm 132 (", at + 1))
        ++tempoChanges;
    EXPECT_EQ (tempoChanges, passes);

    const auto lowestLastKb = *std::min_element (residentKb.end() - 3, residentKb.end());
    EXPECT_LT (lowestLastKb - residentKb[1], 16 * 1024) << "the last three passes over pass 2";
}
} // namespace quorvelle::test
