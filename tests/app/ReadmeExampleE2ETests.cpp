// The README's stdio example, read from README.md and run as it stands (only the program's path
// replaced by the built one) on jackd's dummy backend: the song loads, plays and is heard.
#include "DummyJackServer.h"
#include "JackRecording.h"
#include "ProgramProcess.h"

#include "platform/FrontEndHost.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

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
    const auto recording = temp / "out.wav";
    BackgroundTool recorder = startJackRecorder (recording, 3);
    ASSERT_TRUE (recorder.started);
    ASSERT_TRUE (recorder.waitForEnd());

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

    // Three seconds of the outputs while it played: the stems are heard.
    const auto channels = readRecording (recording);
    ASSERT_EQ (channels.size(), 2u);
    const auto nonZero = std::count_if (channels[0].begin(), channels[0].end(), [] (int s) { return s != 0; });
    EXPECT_GT (nonZero, (long) (48000 * 2)) << "of " << channels[0].size() << " samples";
}
} // namespace quorvelle::test
