// WAV files that lie about their length or their chunks, as the program's click and spoken-cue
// samples and as an indication recording (LOAD_INDICATION_TO_RAM), through the whole program
// (`--bridge-stdio`, no audio device) under a 4 GiB address-space limit: each is answered (on the
// log: loaded with the audio it holds, or refused), the message thread answers a probe meanwhile,
// the program's memory stays flat, and it ends with status 0 on SIGTERM. A 52-byte WAV whose data
// size says 4 GiB once made the program allocate and clear 8 GiB for it and die.
// Indication loads in bursts: hundreds of loads of one id once started a thread each; the program's
// threads now stay within a few of what it had before, the newest load is the one installed, and
// SIGTERM while long recordings decode ends the program with status 0, the decodes stopped.
#include "DummyJackServer.h"
#include "ProgramProcess.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/PeakMemory.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadClasses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int answerMs = 20000; // each answers at once: this only turns a hang into a failure

// Waits until stderr holds one of `fragments`; returns it, or "" after `timeoutMs`.
std::string waitForOneOf (ProgramProcess& program, const std::vector<std::string>& fragments, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        const auto text = program.stderrText();
        for (const auto& fragment : fragments)
            if (text.find (fragment) != std::string::npos)
                return fragment;
        if (! program.isRunning())
            return {};
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return {};
}

// The message thread answers TEST_CONNECTION.
bool answersAProbe (ProgramProcess& program)
{
    const auto from = program.lines().size();
    program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    return program.waitForEvent ([] (const juce::var& e) { return e.getProperty ("status", {}).toString() == "CONNECTED"; }, answerMs, from)
        .has_value();
}

// The program has started and its sample banks have loaded (they start threads of their own).
void waitUntilSettled (ProgramProcess& program)
{
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    EXPECT_FALSE (waitForOneOf (program, { "click samples loaded from: ", "Clicks directory NOT FOUND" }, startupMs).empty()) << program.stderrText();
}

int threadCount (int pid)
{
    return (int) threadClasses (pid).size();
}

juce::var loadOf (const juce::String& id, const juce::File& file)
{
    return makeObject ({ { "action", "LOAD_INDICATION_TO_RAM" }, { "indicationId", id }, { "filePath", file.getFullPathName() } });
}

// The real binary hard-linked beside a "public" folder whose click and cue samples are `sample`
// (inside the build folder: a hard link cannot cross file systems). Removed with the object.
struct ProgramTree
{
    juce::File folder;

    explicit ProgramTree (const juce::File& sample)
        : folder (juce::File (juce::String (ProgramProcess::programPath())).getParentDirectory().getChildFile ("sample-files-" + juce::String (::getpid())))
    {
        folder.deleteRecursively();
        EXPECT_TRUE (folder.getChildFile ("public/clicks").createDirectory());
        EXPECT_TRUE (folder.getChildFile ("public/cues").createDirectory());
        EXPECT_EQ (::link (ProgramProcess::programPath().c_str(), program().getFullPathName().toRawUTF8()), 0) << std::strerror (errno);
        for (const char* name : { "public/clicks/clic_high", "public/clicks/clic_low", "public/cues/coro" })
            EXPECT_TRUE (sample.copyFileTo (folder.getChildFile (name + sample.getFileExtension()))) << name;
    }
    ~ProgramTree() { folder.deleteRecursively(); }

    juce::File program() const { return folder.getChildFile ("quorvelle"); }
};
} // namespace

TEST (HostileSampleFilesE2E, EachAsAClickACueAndAnIndicationIsAnsweredWithMemoryFlatAndTheProgramEnds)
{
    const auto regressions = juce::File (QUORVELLE_FUZZ_REGRESSIONS).getChildFile ("AudioReaderWav");
    const struct
    {
        const char* name;
        const char* file;
        // Each road loads it with no more samples than this (the audio it holds); -1: loaded or
        // refused, either answers.
        int atMost;
    } rows[] = {
        { "8-bit WAV of 8 samples whose data size says 4 GiB", "wav-52-bytes-data-size-past-the-file", 8 },
        { "8-bit WAV cut while recording", "wav-u8-cut-recording", -1 },
        { "RF64 whose ds64 says no audio, then a list", "rf64-ds64-no-audio-then-list", -1 },
        { "RF64 whose cue chunk claims a gigabyte", "rf64-cue-chunk-past-the-end", -1 },
        { "WAV with a second format chunk", "second-fmt-chunk", -1 },
        { "WAV of nothing but an adtl list of an odd size", "list-adtl-odd-size", -1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        TempFolder temp;
        const auto sample = temp / "sample.wav";
        ASSERT_TRUE (regressions.getChildFile (row.file).copyFileTo (sample));
        ProgramTree tree (sample);

        // Each in a program of its own, so that one that kills the program fails its row only.
        const auto command = "ulimit -v 4194304 && exec '" + tree.program().getFullPathName().toStdString() + "' --bridge-stdio";
        ProgramProcess program ({ "-c", command }, "/bin/sh", ProgramProcess::environmentWith());
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();

        // The banks load at start-up, the cues first.
        const auto clicks = "click samples loaded from: " + tree.folder.getChildFile ("public/clicks").getFullPathName().toStdString();
        EXPECT_TRUE (program.waitForStderr (clicks, answerMs)) << program.stderrText();

        // The indication is decoded while the message thread goes on answering.
        program.send (makeObject ({ { "action", "LOAD_INDICATION_TO_RAM" }, { "indicationId", "probe" }, { "filePath", sample.getFullPathName() } }));
        EXPECT_TRUE (answersAProbe (program)) << "the message thread did not answer";
        const auto answer = waitForOneOf (program, { "Indication loaded: probe", "Indication load FAILED (no reader): probe", "Indication load FAILED (refused): probe" }, answerMs);
        EXPECT_FALSE (answer.empty()) << "no answer; the program " << (program.isRunning() ? "runs" : "ended") << "\n" << program.stderrText();

        if (row.atMost >= 0)
        {
            const juce::String err (program.stderrText());
            for (const auto* loaded : { "Indication loaded: probe (", "MetronomeAudioSource: Loaded clic_high (", "CueAudioSource: Loaded coro (" })
            {
                SCOPED_TRACE (loaded);
                ASSERT_TRUE (err.contains (loaded)) << err;
                const auto samples = err.fromFirstOccurrenceOf (loaded, false, false).getLargeIntValue();
                EXPECT_GT (samples, 0);
                EXPECT_LE (samples, row.atMost);
            }
        }

        // The program goes on, its memory stayed flat, and it ends on SIGTERM.
        EXPECT_TRUE (answersAProbe (program)) << program.stderrText();
        EXPECT_LT (peakResidentMiBOf (program.processId()), 400) << "peak resident memory of the program";
        ASSERT_TRUE (program.isRunning()) << program.stderrText();
        program.signal (SIGTERM);
        const auto status = program.waitForExit (answerMs);
        EXPECT_EQ (status, std::optional<int> (0)) << "the program did not end with status 0 on SIGTERM\n" << program.stderrText();
        if (! status.has_value())
            program.signal (SIGKILL);
    }
}

// An 80 KB FLAC whose 358,476,450 samples at 8 kHz last 12 hours, converted for a 48 kHz device,
// once made a length that wrapped negative: as the click and cue samples of the asset folders the
// program aborted about 10 s after every start, and as an indication it allocated and cleared 8 GiB.
// Each road now refuses it with its reason, the program's memory stays flat, and it ends with
// status 0 on SIGTERM.
TEST (HostileSampleFilesE2E, ASampleOfTwelveHoursIsRefusedAsAClickACueAndAnIndicationOnA48kDevice)
{
    TempFolder temp;
    const auto sample = temp / "long.flac";
    ASSERT_TRUE (juce::File (QUORVELLE_SAMPLE_FIXTURES).getChildFile ("flac-8k-358m-samples.flac").copyFileTo (sample));
    ProgramTree tree (sample);
    DummyJackServer server (temp / "jackd.log", "quorvelle-long-sample");
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    ProgramProcess program ({ "--bridge-stdio" }, tree.program().getFullPathName().toStdString(), ProgramProcess::environmentWith());
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText() << "\njackd:\n" << server.logText();
    ASSERT_TRUE (program.waitForStderr ("CueAudioSource: Prepared. SR: 48000", answerMs)) << program.stderrText();

    // Its header claims far more samples than its bytes could hold, so its length is counted by
    // decoding it, and the count stops at the longest sample the program holds: the open refuses it
    // before any sample is claimed.
    const std::string reason = "it decodes to more than 15 minutes, the longest sample this program holds";
    const auto clicks = "click samples loaded from: " + tree.folder.getChildFile ("public/clicks").getFullPathName().toStdString();
    EXPECT_TRUE (program.waitForStderr (clicks, startupMs)) << program.stderrText();
    for (const auto& line : { "CueAudioSource: refused coro.flac: " + reason, "MetronomeAudioSource: refused clic_high.flac: " + reason,
                              "MetronomeAudioSource: refused clic_low.flac: " + reason })
        EXPECT_NE (program.stderrText().find (line), std::string::npos) << line << "\n" << program.stderrText();

    program.send (makeObject ({ { "action", "LOAD_INDICATION_TO_RAM" }, { "indicationId", "long" }, { "filePath", sample.getFullPathName() } }));
    EXPECT_TRUE (answersAProbe (program)) << "the message thread did not answer";
    EXPECT_TRUE (program.waitForStderr ("Indication load FAILED (no reader): long at " + sample.getFullPathName().toStdString() + " (" + reason + ")",
                                        startupMs))
        << program.stderrText();

    EXPECT_TRUE (answersAProbe (program)) << program.stderrText();
    EXPECT_LT (peakResidentMiBOf (program.processId()), 400) << "peak resident memory of the program";
    ASSERT_TRUE (program.isRunning()) << program.stderrText();
    program.signal (SIGTERM);
    const auto status = program.waitForExit (answerMs);
    EXPECT_EQ (status, std::optional<int> (0)) << "the program did not end with status 0 on SIGTERM\n" << program.stderrText();
    if (! status.has_value())
        program.signal (SIGKILL);
}

TEST (HostileSampleFilesE2E, ABurstOfLoadsOfOneIdKeepsTheThreadsBoundedAndInstallsTheNewest)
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
    // An earlier load may have been installed before the later ones arrived, but the last one
    // installed is the newest, and none was refused for memory that superseded decodes held.
    EXPECT_TRUE (answersAProbe (program));
    const juce::String err (program.stderrText());
    EXPECT_EQ (err.fromLastOccurrenceOf ("Indication loaded: x (", false, false).upToFirstOccurrenceOf (" ", false, false),
               juce::String (25 * 48000));
    EXPECT_FALSE (err.contains ("not enough memory")) << err;

    program.signal (SIGTERM);
    EXPECT_EQ (program.waitForExit (answerMs), std::optional<int> (0));
}

TEST (HostileSampleFilesE2E, SigtermWhileLongRecordingsDecodeEndsTheProgramWithStatusZero)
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
    ASSERT_TRUE (answersAProbe (program));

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
