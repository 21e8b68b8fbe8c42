// The program installed as a user installs it (cmake --install into a prefix of the test's own),
// then run from there: its help, and a song with a count-in played over stdio on a JACK server
// without hardware. The song's stem is silent, so what the recording holds is the count, from the
// installed cue samples, and then the click, from the installed click samples.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 20000;
constexpr double rate = 48000.0;

// Runs a command to its end; its exit code and output (stdout and stderr).
std::pair<int, juce::String> run (const juce::StringArray& command, int timeoutMs)
{
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return { -1, "could not start " + command.joinIntoString (" ") };
    const auto output = process.readAllProcessOutput();
    if (! process.waitForProcessToFinish (timeoutMs))
    {
        process.kill();
        return { -1, output + "\n(did not end)" };
    }
    return { (int) process.getExitCode(), output };
}

// Where sound (above 0.01) begins on `samples` after at least 80 ms below it, between two times
// (seconds from the recording's start); in seconds.
std::vector<double> onsetsBetween (const std::vector<float>& samples, double fromSec, double toSec)
{
    std::vector<double> onsets;
    const auto from = (size_t) juce::jlimit (0.0, (double) samples.size(), fromSec * rate);
    const auto to = (size_t) juce::jlimit (0.0, (double) samples.size(), toSec * rate);
    const int quiet = (int) (0.08 * rate);
    int below = quiet;
    for (auto i = from; i < to; ++i)
    {
        if (std::abs (samples[i]) > 0.01f)
        {
            if (below >= quiet)
                onsets.push_back ((double) i / rate);
            below = 0;
        }
        else
            ++below;
    }
    return onsets;
}

TEST (Install, PutsProgramSamplesAndDesktopEntryUnderThePrefixAndTheInstalledProgramPlaysACountIn)
{
    const char* build = std::getenv ("QUORVELLE_BUILD_DIR");
    ASSERT_NE (build, nullptr);
    TempFolder temp;
    const auto prefix = temp / "prefix";

    const auto [installed, installOutput] = run ({ "cmake", "--install", build, "--prefix", prefix.getFullPathName() }, 300000);
    ASSERT_EQ (installed, 0) << installOutput;

    const auto program = prefix.getChildFile ("bin/quorvelle");
    ASSERT_TRUE (program.existsAsFile());
    EXPECT_TRUE (prefix.getChildFile ("bin/quorvelle-update").existsAsFile());
    const auto entry = prefix.getChildFile ("share/applications/quorvelle.desktop").loadFileAsString();
    EXPECT_TRUE (entry.contains ("\nExec=" + program.getFullPathName() + "\n")) << entry;
    EXPECT_TRUE (entry.contains ("\nIcon=quorvelle\n")) << entry;
    EXPECT_TRUE (prefix.getChildFile ("share/icons/hicolor/scalable/apps/quorvelle.svg").existsAsFile());
    // The default samples the count and the click play.
    const auto shared = prefix.getChildFile ("share/quorvelle");
    for (const char* folder : { "clicks", "cues" })
        ASSERT_GT (shared.getChildFile (folder).getNumberOfChildFiles (juce::File::findFiles), 0) << shared.getChildFile (folder).getFullPathName();

    const auto [helped, help] = run ({ program.getFullPathName(), "--help" }, 30000);
    EXPECT_EQ (helped, 0);
    EXPECT_TRUE (help.startsWith ("Usage: quorvelle")) << help;
    EXPECT_TRUE (help.contains ("logs/quorvelle.log")) << help;

    DummyJackServer server (temp / "jackd.log", "quorvelle-install", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    const auto stem = temp / "silence.wav";
    ASSERT_TRUE (writeAudioFile (stem, makeSilence (2, (int) (8 * rate)), rate, FixtureFormat::wav16));

    EndedProgram quorvelle ({ "--bridge-stdio" }, program.getFullPathName().toStdString());
    ASSERT_TRUE (quorvelle.waitForAction ("BACKEND_READY", startupMs).has_value()) << quorvelle.stderrText();
    // The installed program found the installed samples.
    ASSERT_TRUE (quorvelle.waitForStderr ("cues loaded from: " + shared.getChildFile ("cues").getFullPathName().toStdString(), startupMs))
        << quorvelle.stderrText();
    ASSERT_TRUE (quorvelle.waitForStderr ("click samples loaded from: " + shared.getChildFile ("clicks").getFullPathName().toStdString(), startupMs))
        << quorvelle.stderrText();

    quorvelle.send (std::string (R"({"action":"SET_COUNT_IN","enabled":true})"));
    quorvelle.send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":false})"));
    quorvelle.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":false})"));
    const auto loadFrom = quorvelle.lines().size();
    juce::Array<juce::var> tracks { makeObject ({ { "id", "silence" }, { "name", "silence" }, { "url", stem.getFullPathName() }, { "instrumentType", "KEYS" } }) };
    quorvelle.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "installed" }, { "name", "Installed" }, { "bpm", 120 }, { "tracks", tracks } }));
    ASSERT_TRUE (quorvelle.waitForAction ("SESSION_LOADED", eventMs, loadFrom).has_value()) << quorvelle.stderrText();

    // The recorder runs before PLAY, so it holds the count's first sample.
    JackTap tap (60.0);
    ASSERT_TRUE (tap.running());
    const auto playFrom = quorvelle.lines().size();
    quorvelle.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY","fromStart":true})"));

    // The count runs first: the song's time starts once it has ended.
    ASSERT_TRUE (quorvelle.waitForStderr ("AudioEngine: Count-in started for section: ", eventMs)) << quorvelle.stderrText();
    EXPECT_EQ (quorvelle.stderrText().find ("count could not be built"), std::string::npos);
    ASSERT_TRUE (quorvelle.waitForEvent ([] (const juce::var& e)
    {
        return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false) && (double) e.getProperty ("time", 0.0) > 1.0;
    }, eventMs, playFrom).has_value()) << quorvelle.stderrText();

    // The count's length is in its log line; recorded until the count and the song's first second
    // are in, however late the sound started.
    const auto err = juce::String (quorvelle.stderrText());
    const double countSeconds = err.fromFirstOccurrenceOf ("[COUNT-IN] section=", false, false).fromFirstOccurrenceOf ("length=", false, false).getDoubleValue();
    ASSERT_GT (countSeconds, 0.5) << err;
    const auto beats = (int) std::lround (countSeconds / 0.5) + 2;
    const auto needed = (size_t) (std::max (countSeconds + 1.0, beats * 0.5) * rate) + 1;
    const auto soundOnTheLeft = [] (const std::vector<float>& left)
    { return (size_t) std::distance (std::find_if (left.begin(), left.end(), [] (float s) { return s != 0.0f; }), left.end()); };
    ASSERT_TRUE (tap.waitFor ([&] { return soundOnTheLeft (tap.all()[0]) > needed; }))
        << "the recording holds " << soundOnTheLeft (tap.all()[0]) << " samples of sound";
    tap.stop();

    // Sound starts with the count.
    const auto left = tap.all()[0];
    const auto first = std::find_if (left.begin(), left.end(), [] (float s) { return s != 0.0f; });
    ASSERT_NE (first, left.end()) << "the recording is silent";
    const double start = (double) std::distance (left.begin(), first) / rate;
    ASSERT_LT (start + countSeconds + 1.0, (double) left.size() / rate) << "the recording ends before the song's first second";

    // The count's shape: a sound on every beat of its length (a cue word or the click, each ending
    // before the next beat) and the click on the beats after it, over the silent song: the sound's
    // onsets fall on the beats at 120 bpm from the first, and nowhere else.
    const auto onsets = onsetsBetween (left, start - 0.1, start + beats * 0.5 - 0.1);
    std::string heard;
    for (const auto t : onsets)
        heard += " " + std::to_string (t - start);
    ASSERT_EQ ((int) onsets.size(), beats) << "onsets (s after the first sound):" << heard;
    for (int k = 0; k < beats; ++k)
        EXPECT_NEAR (onsets[(size_t) k] - start, k * 0.5, 0.005) << "beat " << k << " of " << beats << "; onsets:" << heard;
}
} // namespace
} // namespace quorvelle::test
