// Indication loads (LOAD_INDICATION_TO_RAM) through the whole program (`--bridge-stdio`, no audio
// device). A burst of hundreds of loads of one id once started a thread for each: the program's
// threads now stay within a few of what it had before the burst, and the newest load is the one
// installed. SIGTERM while long recordings decode ends the program with status 0, the decodes
// stopped where they were.
#include "ProgramProcess.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadClasses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int answerMs = 60000; // the loads answer within seconds: this only turns a hang into a failure

// The program has started and its sample banks have loaded (they start threads of their own).
void waitUntilSettled (ProgramProcess& program)
{
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + startupMs;
    while (juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        const auto text = program.stderrText();
        if (text.find ("click samples loaded from: ") != std::string::npos || text.find ("Clicks directory NOT FOUND") != std::string::npos)
            return;
        juce::Thread::sleep (20);
    }
    FAIL() << "the sample banks did not load\n" << program.stderrText();
}

int threadCount (int pid)
{
    return (int) threadClasses (pid).size();
}

juce::var loadOf (const juce::String& id, const juce::File& file)
{
    return makeObject ({ { "action", "LOAD_INDICATION_TO_RAM" }, { "indicationId", id }, { "filePath", file.getFullPathName() } });
}
} // namespace

TEST (IndicationLoadsE2E, ABurstOfLoadsOfOneIdKeepsTheThreadsBoundedAndInstallsTheNewest)
{
    TempFolder temp;
    const auto a = temp / "a.wav", b = temp / "b.wav", newest = temp / "newest.wav";
    ASSERT_TRUE (writeAudioFile (a, makeSine (1, 30 * 48000, 48000.0, 440.0, 0.5f), 48000.0, FixtureFormat::wav16));
    ASSERT_TRUE (writeAudioFile (b, makeSine (1, 20 * 48000, 48000.0, 550.0, 0.5f), 48000.0, FixtureFormat::wav16));
    ASSERT_TRUE (writeAudioFile (newest, makeSine (1, 25 * 48000, 48000.0, 660.0, 0.5f), 48000.0, FixtureFormat::wav16));

    ProgramProcess program;
    waitUntilSettled (program);
    const auto pid = program.processId();
    const auto before = threadCount (pid);

    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE (program.send (loadOf ("x", i % 2 == 0 ? a : b)));
    ASSERT_TRUE (program.send (loadOf ("x", newest)));

    // The most threads seen while the loads are answered.
    int most = threadCount (pid);
    const std::string installed = "Indication loaded: x (" + std::to_string (25 * 48000) + " samples";
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + answerMs;
    while (program.stderrText().find (installed) == std::string::npos && program.isRunning()
           && juce::Time::getMillisecondCounterHiRes() < deadline)
        most = std::max (most, threadCount (pid));
    ASSERT_NE (program.stderrText().find (installed), std::string::npos) << program.stderrText();

    // Two workers, each with the pool thread that decodes under its watch, and a little room for
    // the program's own threads that come and go.
    EXPECT_LE (most, before + 6) << "threads before the burst: " << before;
    // Every earlier load was dropped or stopped: the newest is the only one installed.
    const juce::String err (program.stderrText());
    EXPECT_EQ (err.fromFirstOccurrenceOf ("Indication loaded: x (", false, false).upToFirstOccurrenceOf (" ", false, false),
               juce::String (25 * 48000));
    EXPECT_FALSE (err.contains ("not enough memory")) << err;

    program.signal (SIGTERM);
    EXPECT_EQ (program.waitForExit (answerMs), std::optional<int> (0));
}

TEST (IndicationLoadsE2E, SigtermWhileLongRecordingsDecodeEndsTheProgramWithStatusZero)
{
    TempFolder temp;
    // Ten minutes of FLAC: each takes a worker a good while to decode.
    const auto recording = temp / "ten-minutes.flac";
    juce::ChildProcess sox;
    ASSERT_TRUE (sox.start (juce::StringArray { "sox", "-n", "-r", "44100", "-c", "1", "-b", "16", recording.getFullPathName(), "synth", "600",
                                                "sine", "440", "vol", "0.5" }));
    ASSERT_TRUE (sox.waitForProcessToFinish (answerMs));
    ASSERT_EQ (sox.getExitCode(), 0u);

    ProgramProcess program;
    waitUntilSettled (program);
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE (program.send (loadOf ("long" + juce::String (i), recording)));
    // The loads have reached the program and its workers have begun.
    const auto from = program.lines().size();
    program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& e) { return e.getProperty ("status", {}).toString() == "CONNECTED"; }, answerMs, from)
                     .has_value());

    program.signal (SIGTERM);
    const auto status = program.waitForExit (answerMs);
    EXPECT_EQ (status, std::optional<int> (0)) << "the program did not end with status 0 on SIGTERM\n" << program.stderrText();
    if (! status.has_value())
        program.signal (SIGKILL);
    // Some decodes were still under way: they were stopped, not waited for to their end.
    const juce::String err (program.stderrText());
    int loaded = 0;
    for (auto at = err.indexOf ("Indication loaded: long"); at >= 0; at = err.indexOf (at + 1, "Indication loaded: long"))
        ++loaded;
    EXPECT_LT (loaded, 12) << err;
}
} // namespace quorvelle::test
