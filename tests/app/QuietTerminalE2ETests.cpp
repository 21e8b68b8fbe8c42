// What the program writes to the terminal: without a device and not verbose, its first seconds
// leave only the front end's address, the device line and warnings or errors on stderr, while the
// log file in the storage root holds the start-up's narration; --verbose or QUORVELLE_VERBOSE
// bring every line back to stderr.
#include "ProgramProcess.h"

#include "platform/ProgramLog.h"

#include <gtest/gtest.h>

#include <csignal>

namespace quorvelle::test
{
namespace
{
constexpr int startMs = 45000;

struct TerminalCase
{
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    bool verbose;
};

class QuietTerminal : public ::testing::TestWithParam<TerminalCase>
{
};

// Waits (bounded) until the file holds `fragment`.
bool waitForFileText (const juce::File& file, const juce::String& fragment, int timeoutMs)
{
    for (const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs; juce::Time::getMillisecondCounterHiRes() < end; juce::Thread::sleep (50))
        if (file.loadFileAsString().contains (fragment))
            return true;
    return false;
}

TEST_P (QuietTerminal, StderrCarriesOnlyWhatAUserNeedsUnlessVerbose)
{
    const auto& row = GetParam();
    // No display (the window's lines stay out of this), no JACK server and no ALSA device here.
    ProgramProcess program (row.arguments, ProgramProcess::programPath(), row.environment);
    ASSERT_TRUE (program.started());

    // Start-up is over once the asset loader has looked for the click samples, its last step.
    const auto logFile = platform::logFileOfStorageRoot();
    ASSERT_TRUE (waitForFileText (logFile, "clicks dir search done", startMs)) << logFile.getFullPathName() << "\n" << program.stderrText();
    ASSERT_TRUE (program.waitForStderr ("AudioEngine: No audio device opened: ", startMs)) << program.stderrText();
    const bool stdio = std::find (row.arguments.begin(), row.arguments.end(), "--bridge-stdio") != row.arguments.end();
    if (! stdio)
        ASSERT_TRUE (program.waitForStderr ("[FrontEndHost] Front end at http://127.0.0.1:", startMs)) << program.stderrText();

    const auto err = program.stderrText();
    juce::StringArray errLines;
    errLines.addLines (juce::String::fromUTF8 (err.data(), (int) err.size()));
    errLines.removeEmptyStrings();

    // The log file holds the narration in every case, and the device line too.
    const auto logged = logFile.loadFileAsString();
    for (const char* narration : { "[STARTUP 0.", "MainComponent constructor START", "[INIT-FLOW] BG thread STARTED", "[STARTUP-AE ", "[SR-DEBUG] " })
        EXPECT_TRUE (logged.contains (narration)) << narration;
    EXPECT_TRUE (logged.contains ("AudioEngine: No audio device opened: "));

    if (row.verbose)
    {
        for (const char* narration : { "[STARTUP 0.", "[INIT-FLOW] BG thread STARTED", "[STARTUP-AE " })
            EXPECT_NE (err.find (narration), std::string::npos) << narration;
    }
    else
    {
        for (const auto& line : errLines)
            EXPECT_TRUE (platform::isTerminalLogLine (line)) << "on stderr: " << line;
        for (const char* narration : { "[STARTUP 0.", "[STARTUP-AE ", "background loader START", "[INIT-FLOW]", "[SR-DEBUG]" })
            EXPECT_EQ (err.find (narration), std::string::npos) << narration;
        // A handful of lines: the address, the device, the missing samples of a tree without them.
        EXPECT_LE (errLines.size(), 6) << err;
    }

    // stdout carries events only.
    for (const auto& line : program.lines())
        EXPECT_TRUE (line.rfind ("{", 0) == 0) << line;

    program.signal (SIGTERM);
    const auto status = program.waitForExit (30000);
    ASSERT_TRUE (status.has_value());
    EXPECT_EQ (*status, 0);
}

INSTANTIATE_TEST_SUITE_P (
    Runs, QuietTerminal,
    ::testing::Values (TerminalCase { "Browser", { "--frontend-port=0" }, { "QUORVELLE_VERBOSE" }, false },
                       TerminalCase { "Stdio", { "--bridge-stdio" }, { "QUORVELLE_VERBOSE" }, false },
                       TerminalCase { "VerboseOption", { "--frontend-port=0", "--verbose" }, { "QUORVELLE_VERBOSE" }, true },
                       TerminalCase { "VerboseVariable", { "--bridge-stdio" }, { "QUORVELLE_VERBOSE=1" }, true }),
    [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace quorvelle::test
