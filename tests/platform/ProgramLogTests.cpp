// The program's logger: which lines reach the terminal, that the file keeps every line, and that
// the file stays bounded.
#include "platform/ProgramLog.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
struct LineCase
{
    const char* line;
    bool terminal;
};

class TerminalLine : public ::testing::TestWithParam<LineCase>
{
};

TEST_P (TerminalLine, FollowsTheRule)
{
    EXPECT_EQ (platform::isTerminalLogLine (juce::String::fromUTF8 (GetParam().line)), GetParam().terminal) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P (
    Lines, TerminalLine,
    ::testing::Values (
        // What a user needs: the host's lines, the device, the single-instance outcome.
        LineCase { "[FrontEndHost] port 47621 is taken; using 40001", true },
        LineCase { "[FrontEndHost] cannot listen on 127.0.0.1", true },
        LineCase { "[FrontEndHost] No web view in the window: libgtk-3.so: cannot open shared object file", true },
        LineCase { "AudioEngine: Opened JACK device \"system\" at 48000 Hz, 256 frames (running JACK server)", true },
        LineCase { "AudioEngine: No audio device opened: ALSA lists no output device; no JACK server lists an output", true },
        LineCase { "Quorvelle is already running: command line handed over, exiting", true },
        LineCase { "Quorvelle: cannot take the single-instance lock: x; exiting", true },
        // Warnings and errors, wherever the word stands alone.
        LineCase { "AudioEngine: WARNING - Clicks directory NOT FOUND (public/ ni frontend/).", true },
        LineCase { "[STARTUP-BG 0.001s] ERROR - Cues directory NOT FOUND.", true },
        LineCase { "AudioEngine: Device switch error: no such device", true },
        LineCase { "AudioEngine: Pad decode failed (empty) /a.wav", true },
        LineCase { "[Redundancy] FAILOVER \xe2\x80\x94 Promoting to PRIMARY (reason: x)", true },
        LineCase { "Error de escritura al archivo", true },
        LineCase { "[SR-DEBUG] *** WARNING *** deviceSampleRate(44100) != 48000", true },
        // Narration: start-up steps, per-action debug lines, fields and names that hold the words.
        LineCase { "[STARTUP 0.04s] MainComponent constructor START", false },
        LineCase { "[INIT-FLOW] initialise(): setAudioDeviceSetup RETURNED | masterTransportPlaying=N | error=none", false },
        LineCase { "[TRANSITION] generatePeaks readers | ok=2 | failed=0", false },
        LineCase { "[CLICK-SECTION] WARNING_START entryId=3", false },
        LineCase { "AudioEngine: failedPadFiles cleared on song change (0 marks)", false },
        LineCase { "[BRIDGE] sent TRACK_LOAD_ERROR for drums", false },
        LineCase { "AudioEngine: Opened MIDI Input Launchpad", false },
        LineCase { "[SR-DEBUG] sendAudioDeviceList: setupSR=0 deviceActualSR=0", false },
        LineCase { "[FrontEndHost] page behind: dropped 1 superseded events (1 in all)", false },
        LineCase { "[FrontEndHost] refused: too many connections", false },
        LineCase { "  [FrontEndHost] port 1 is taken", false },
        LineCase { "", false }));

// The logger with its terminal on a pipe.
struct LoggerRig
{
    explicit LoggerRig (bool verbose, juce::int64 cap = platform::ProgramLogger::defaultCapBytes)
    {
        EXPECT_EQ (::pipe2 (fds, O_CLOEXEC | O_NONBLOCK), 0);
        logger = std::make_unique<platform::ProgramLogger> (temp / "logs/quorvelle.log", verbose, cap, fds[1]);
    }
    ~LoggerRig()
    {
        logger.reset();
        ::close (fds[0]);
        ::close (fds[1]);
    }
    std::string terminal()
    {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read (fds[0], buffer, sizeof (buffer))) > 0;)
            text.append (buffer, (size_t) n);
        return text;
    }

    TempFolder temp;
    int fds[2] { -1, -1 };
    std::unique_ptr<platform::ProgramLogger> logger;
};

TEST (ProgramLogger, FileKeepsEveryLineTerminalOnlyItsOwnUnlessVerbose)
{
    const std::vector<juce::String> lines { "[STARTUP 0.04s] MainComponent constructor START", "AudioEngine: No audio device opened: none",
                                            "[INIT-FLOW] BG thread DONE", "AudioEngine: WARNING - Clicks directory NOT FOUND" };
    for (const bool verbose : { false, true })
    {
        LoggerRig rig (verbose);
        for (const auto& line : lines)
            rig.logger->logMessage (line);
        ASSERT_TRUE (rig.logger->flush (5000));

        const auto file = rig.logger->getFile().loadFileAsString();
        juce::StringArray fileLines;
        fileLines.addLines (file.trimEnd());
        ASSERT_EQ (fileLines.size(), (int) lines.size()) << file;
        for (size_t i = 0; i < lines.size(); ++i)
        {
            // Local time in front, then the text as it was logged.
            EXPECT_TRUE (fileLines[(int) i].endsWith (" " + lines[i])) << fileLines[(int) i];
            EXPECT_TRUE (juce::String (fileLines[(int) i].substring (0, 4)).containsOnly ("0123456789")) << fileLines[(int) i];
        }

        const std::string expected = verbose ? "[STARTUP 0.04s] MainComponent constructor START\nAudioEngine: No audio device opened: none\n"
                                               "[INIT-FLOW] BG thread DONE\nAudioEngine: WARNING - Clicks directory NOT FOUND\n"
                                             : "AudioEngine: No audio device opened: none\nAudioEngine: WARNING - Clicks directory NOT FOUND\n";
        EXPECT_EQ (rig.terminal(), expected) << "verbose=" << verbose;
    }
}

// A warning about a state about to pass goes to the file; to the terminal only when verbose.
TEST (ProgramLogger, FileOnlyLinesReachTheTerminalOnlyWhenVerbose)
{
    const juce::String line = "MetronomeAudioSource: WARNING - Could not find samples for sound: estandar";
    for (const bool verbose : { false, true })
    {
        LoggerRig rig (verbose);
        rig.logger->logToFileOnly (line);
        ASSERT_TRUE (rig.logger->flush (5000));
        EXPECT_TRUE (rig.logger->getFile().loadFileAsString().trimEnd().endsWith (" " + line));
        EXPECT_EQ (rig.terminal(), verbose ? line.toStdString() + "\n" : std::string()) << "verbose=" << verbose;
    }
}

TEST (ProgramLogger, FileMovesAsideAtItsCapAndKeepsTheLinesBefore)
{
    constexpr juce::int64 cap = 4096;
    LoggerRig rig (false, cap);
    const auto& file = rig.logger->getFile();
    const auto previous = rig.logger->getPreviousFile();
    for (int i = 0; i < 1000; ++i)
    {
        rig.logger->logMessage ("[TRACE] line " + juce::String (i));
        ASSERT_TRUE (rig.logger->flush (5000));
        ASSERT_LE (file.getSize(), cap) << "after line " << i;
        ASSERT_LE (previous.getSize(), cap) << "after line " << i;
    }
    // The newest line is in the file, the lines just before it in the one moved aside, and no
    // line is cut or lost across the move.
    const auto current = file.loadFileAsString(), before = previous.loadFileAsString();
    EXPECT_TRUE (current.contains ("[TRACE] line 999\n"));
    juce::StringArray both;
    both.addLines ((before + current).trimEnd());
    ASSERT_GT (both.size(), 100);
    const int first = both[0].fromLastOccurrenceOf ("line ", false, false).getIntValue();
    for (int i = 0; i < both.size(); ++i)
        EXPECT_TRUE (both[i].endsWith ("[TRACE] line " + juce::String (first + i))) << both[i];
    EXPECT_EQ (rig.terminal(), "");
}

TEST (ProgramLogger, LineTheFileCannotTakeStillReachesTheTerminal)
{
    TempFolder temp;
    int fds[2];
    ASSERT_EQ (::pipe2 (fds, O_CLOEXEC | O_NONBLOCK), 0);
    // A log folder below a regular file cannot be made.
    (temp / "blocker").replaceWithText ("x");
    {
        platform::ProgramLogger logger (temp / "blocker/logs/quorvelle.log", false, platform::ProgramLogger::defaultCapBytes, fds[1]);
        logger.logMessage ("[STARTUP 0.01s] narration");
    }
    char buffer[256];
    const auto n = ::read (fds[0], buffer, sizeof (buffer));
    EXPECT_EQ (std::string (buffer, (size_t) std::max<ssize_t> (n, 0)), "[STARTUP 0.01s] narration\n");
    ::close (fds[0]);
    ::close (fds[1]);
}

// The log file on a medium that does not answer, stood in for by a named pipe no one reads yet: its
// open waits. Every thread that logs meanwhile goes on; past the queue's cap lines are dropped and
// counted, and once the file is taken the lines come in their order, then a line that says how many
// were dropped, then the lines logged after. A logger that goes while its medium still holds the
// writer does not wait for it.
TEST (ProgramLogger, AMediumThatDoesNotAnswerHoldsNoThreadThatLogs)
{
    TempFolder temp;
    (temp / "logs").createDirectory();
    const auto fifo = temp / "logs/quorvelle.log";
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0644), 0);
    int terminal[2];
    ASSERT_EQ (::pipe2 (terminal, O_CLOEXEC | O_NONBLOCK), 0);
    constexpr int logged = (int) platform::ProgramLogger::queuedLinesCap + 5000;

    auto logger = std::make_unique<platform::ProgramLogger> (fifo, false, platform::ProgramLogger::defaultCapBytes, terminal[1]);
    // Opens the pipe's reading end: the writer's open returns, and what it writes can be read.
    std::string read;
    int reader = -1;
    const auto readUntil = [&] (const std::string& text)
    {
        if (reader < 0)
            reader = ::open (fifo.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        while (read.find (text) == std::string::npos)
        {
            const auto n = ::read (reader, buffer, sizeof (buffer));
            if (n <= 0)
                return false;
            read.append (buffer, (size_t) n);
        }
        return true;
    };

    auto logging = std::async (std::launch::async, [&]
    {
        for (int i = 0; i < logged; ++i)
            logger->logMessage ("[TRACE] line " + juce::String (i));
    });
    const bool returned = logging.wait_for (std::chrono::seconds (60)) == std::future_status::ready;
    if (! returned)
        readUntil ("[TRACE] line " + std::to_string (logged - 1) + "\n"); // lets the held logging go
    ASSERT_TRUE (returned) << "a thread that logs waited on the log file's medium";
    logging.get();
    // The queue's cap, and the line the writer took before its medium held it.
    const auto dropped = logger->droppedLines();
    const auto kept = logged - (int) dropped;
    EXPECT_GE (kept, (int) platform::ProgramLogger::queuedLinesCap);
    EXPECT_LE (kept, (int) platform::ProgramLogger::queuedLinesCap + 1);

    ASSERT_TRUE (readUntil ("line(s) before this one were not written here"));
    logger->logMessage ("[TRACE] after");
    ASSERT_TRUE (readUntil ("[TRACE] after\n"));
    juce::StringArray lines;
    lines.addLines (juce::String (read).trimEnd());
    ASSERT_EQ (lines.size(), kept + 2);
    for (int i = 0; i < kept; ++i)
        ASSERT_TRUE (lines[i].endsWith (" [TRACE] line " + juce::String (i))) << lines[i];
    EXPECT_TRUE (lines[lines.size() - 2].contains ("[LOG] " + juce::String (dropped) + " line(s) before this one")) << lines[lines.size() - 2];
    EXPECT_TRUE (lines[lines.size() - 1].endsWith (" [TRACE] after"));

    // A second logger whose medium holds its writer at its end: the end does not wait for it.
    const auto second = temp / "logs/second.log";
    ASSERT_EQ (::mkfifo (second.getFullPathName().toRawUTF8(), 0644), 0);
    auto held = std::make_unique<platform::ProgramLogger> (second, false, platform::ProgramLogger::defaultCapBytes, terminal[1]);
    held->logMessage ("[TRACE] held");
    EXPECT_FALSE (held->flush (200));
    auto ending = std::async (std::launch::async, [&] { held.reset(); });
    const bool ended = ending.wait_for (std::chrono::seconds (30)) == std::future_status::ready;
    // The writer left behind ends once its medium takes the line.
    const int secondReader = ::open (second.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    char buffer[256];
    const auto n = ::read (secondReader, buffer, sizeof (buffer));
    EXPECT_TRUE (ended) << "the logger's end waited on its medium";
    ending.get();
    EXPECT_NE (std::string (buffer, (size_t) std::max<ssize_t> (n, 0)).find ("[TRACE] held\n"), std::string::npos);
    ::close (secondReader);

    logger.reset();
    ::close (reader);
    ::close (terminal[0]);
    ::close (terminal[1]);
}

struct VerboseCase
{
    std::vector<const char*> arguments;
    const char* environment; // nullptr: unset
    bool verbose;
};

class VerboseRequest : public ::testing::TestWithParam<VerboseCase>
{
};

TEST_P (VerboseRequest, ComesFromTheOptionOrTheVariable)
{
    const auto& row = GetParam();
    if (row.environment != nullptr)
        ::setenv ("QUORVELLE_VERBOSE", row.environment, 1);
    else
        ::unsetenv ("QUORVELLE_VERBOSE");
    juce::StringArray arguments;
    for (const auto* a : row.arguments)
        arguments.add (a);
    EXPECT_EQ (platform::verboseLogRequested (arguments), row.verbose);
    ::unsetenv ("QUORVELLE_VERBOSE");
}

INSTANTIATE_TEST_SUITE_P (Requests, VerboseRequest,
                          ::testing::Values (VerboseCase { {}, nullptr, false }, VerboseCase { { "--verbose" }, nullptr, true },
                                             VerboseCase { { "--bridge-stdio" }, "1", true }, VerboseCase { {}, "yes", true },
                                             VerboseCase { {}, "0", false }, VerboseCase { {}, "", false },
                                             VerboseCase { { "--verbose" }, "0", true }));
} // namespace
} // namespace quorvelle::test
