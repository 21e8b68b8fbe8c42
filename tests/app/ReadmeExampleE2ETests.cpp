// The README's stdio example, read from README.md and run as it stands (only the program's path
// replaced by the built one) on jackd's dummy backend: the song loads, plays and is heard on both
// outputs at the levels its sox lines ask for, and the program ends with status 0.
#include "DummyJackServer.h"
#include "JackRecording.h"
#include "ProgramProcess.h"

#include "platform/FrontEndHost.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvelle::test
{
namespace
{
// The first indented block after `heading`, without its indentation.
juce::String codeBlockAfter (const juce::String& markdown, const juce::String& heading)
{
    const auto lines = juce::StringArray::fromLines (markdown);
    const auto start = lines.indexOf (heading);
    if (start < 0)
        return {};
    juce::StringArray block;
    for (int i = start + 1; i < lines.size(); ++i)
    {
        if (lines[i].startsWith ("    "))
            block.add (lines[i].substring (4));
        else if (! block.isEmpty())
            break;
        else if (lines[i].startsWith ("#"))
            return {};
    }
    return block.joinIntoString ("\n") + "\n";
}

// Every line of `file` parsed as JSON.
std::vector<juce::var> jsonLines (const juce::File& file)
{
    std::vector<juce::var> out;
    juce::StringArray lines;
    file.readLines (lines);
    for (const auto& line : lines)
        if (line.isNotEmpty())
            out.push_back (juce::JSON::parse (line));
    return out;
}

juce::File onlySubfolder (const juce::File& folder)
{
    const auto found = folder.findChildFiles (juce::File::findDirectories, false);
    return found.size() == 1 ? found[0] : juce::File();
}
} // namespace

TEST (ReadmeExample, TheStdioExamplePlaysASongOnJack)
{
    const char* sourceRoot = std::getenv ("QUORVELLE_SOURCE_DIR");
    ASSERT_NE (sourceRoot, nullptr);
    const auto readme = juce::File (sourceRoot).getChildFile ("README.md").loadFileAsString();
    auto script = codeBlockAfter (readme, "### Playing a song over stdio");
    ASSERT_TRUE (script.contains ("build/quorvelle --bridge-stdio")) << script;
    // The example's status is the program's own: it waits for the program by its process id (a bare
    // `wait` always gives 0).
    ASSERT_TRUE (script.trimEnd().endsWith ("wait $!")) << script;
    script = script.replace ("build/quorvelle", juce::String (ProgramProcess::programPath()).quoted ('\''));

    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-readme", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    // The example's mktemp folder lands in the test's own folder.
    const auto scratch = temp / "tmp";
    ASSERT_TRUE (scratch.createDirectory());
    ::setenv ("TMPDIR", scratch.getFullPathName().toRawUTF8(), 1);
    juce::ChildProcess example;
    ASSERT_TRUE (example.start (juce::StringArray { "bash", "-e", "-c", script }, juce::ChildProcess::wantStdErr));

    // Record once the song has loaded (the PLAY line follows it at once, then eight seconds of sound).
    juce::File events;
    for (int waited = 0; waited < 120000 && example.isRunning(); waited += 100)
    {
        events = onlySubfolder (scratch).getChildFile ("events.jsonl");
        if (events.loadFileAsString().contains ("SESSION_LOADED"))
            break;
        juce::Thread::sleep (100);
    }
    ASSERT_TRUE (events.loadFileAsString().contains ("SESSION_LOADED")) << example.readAllProcessOutput()
                                                                        << events.getSiblingFile ("log.txt").loadFileAsString();
    // Recorded until the part checked below (2.1 s from where the sound starts) is in, or the
    // example has ended.
    const double rate = 48000.0;
    const size_t from = (size_t) (0.1 * rate), length = (size_t) (2 * rate);
    JackTap tap (60.0);
    ASSERT_TRUE (tap.running());
    tap.waitFor ([&] { return tap.soundFrames() >= from + length || ! example.isRunning(); });
    tap.stop();

    ASSERT_TRUE (example.waitForProcessToFinish (120000)) << "the example did not end";
    EXPECT_EQ (example.getExitCode(), 0u) << example.readAllProcessOutput();

    const auto lines = jsonLines (events);
    const auto loaded = std::find_if (lines.begin(), lines.end(), [] (const juce::var& v) { return v.getProperty ("action", {}).toString() == "SESSION_LOADED"; });
    ASSERT_NE (loaded, lines.end());
    EXPECT_EQ ((int) loaded->getProperty ("trackCount", 0), 2) << platform::toCompactJson (*loaded);
    EXPECT_EQ (loaded->getProperty ("songId", {}).toString(), "example");
    EXPECT_NEAR ((double) loaded->getProperty ("audioDuration", 0.0), 10.0, 0.01);
    // The song time went well past the start while it played.
    const auto played = std::find_if (loaded, lines.end(), [] (const juce::var& v)
    {
        return v.getProperty ("action", {}).toString() == "PLAYBACK_UPDATE" && (bool) v.getProperty ("isPlaying", false)
               && (double) v.getProperty ("time", 0.0) > 2.0;
    });
    EXPECT_NE (played, lines.end());

    // The outputs while it played. The sox lines make a 55 Hz sine at -10 dB (0.316) and a 2 Hz
    // square at -20 dB (0.1), the same on both channels of each stem; the mixer's defaults (each
    // track, group bus and the master at 0 dB) send their sum as it is to both outputs; the click
    // sounds over them. A wrong gain stage of 1 dB breaks the tolerance.
    const double sineLevel = std::pow (10.0, -10.0 / 20.0), squareLevel = std::pow (10.0, -20.0 / 20.0);
    const auto sound = tap.sound();
    ASSERT_EQ (sound.size(), 2u);
    for (size_t c = 0; c < 2; ++c)
    {
        SCOPED_TRACE (testing::Message() << "output " << c + 1);
        // From 0.1 s after the sound starts: two seconds, whole periods of both waves.
        ASSERT_GE (sound[c].size(), from + length) << "the output sounds for " << sound[c].size() << " samples only";
        // The sine's level by its projection over whole seconds: the square's harmonics (2, 6, 10 Hz
        // and on, all even) are orthogonal to 55 Hz there, and the click is far weaker at 55 Hz.
        const auto sine = toneAmplitude (sound[c], from, length, 55.0, rate);
        // The square's envelope: the mean over 11 periods of the sine (9,600 samples, which leaves
        // nothing of it) follows the square, whose half period (12,000 samples) holds such a window.
        const size_t window = 9600;
        double sum = 0.0, high = -1.0, low = 1.0;
        for (size_t i = from; i < from + length; ++i)
        {
            sum += sound[c][i];
            if (i >= from + window)
                sum -= sound[c][i - window];
            if (i + 1 >= from + window)
            {
                high = std::max (high, sum / (double) window);
                low = std::min (low, sum / (double) window);
            }
        }
        const auto square = (high - low) / 2.0;
        std::printf ("output %d: 55 Hz sine %.4f (asked %.4f), 2 Hz square %.4f (asked %.4f), mean window %.4f..%.4f\n", (int) c + 1, sine,
                     sineLevel, square, squareLevel, low, high);
        EXPECT_NEAR (sine, sineLevel, sineLevel * 0.1);
        EXPECT_NEAR (square, squareLevel, squareLevel * 0.1);
        EXPECT_NEAR (high, -low, squareLevel * 0.1) << "the square is centred on zero";
    }
}
} // namespace quorvelle::test
