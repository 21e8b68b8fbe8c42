/*
 * Checks the metrics snapshot, the collector's timer interval, the scan of child processes and the
 * rotation of the JSON lines log. The snapshot tests feed a collector through a view of lambdas,
 * so a test changes a captured local and the next snapshot shows it, while sample rate, buffer
 * size and xruns come from a virtual audio device. The process tests start real shells and compare
 * the scan with what /proc reports for the same pids. The log tests write into a temporary folder
 * and need no device.
 */
#include "app/MetricsCollector.h"
#include "platform/SystemProbes.h"
#include "platform/VirtualAudioDevice.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <utility>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; posix_spawn below passes it on, so children get
// this process's environment.
extern char** environ;

namespace quorvelle::test
{
namespace
{
using platform::VirtualAudioDevices;

// A device manager with the "Virtual 2" device open at 48 kHz / 512.
struct VirtualDevice
{
    // Leaves its outcome in `error` instead of throwing, so a test has to assert that it is empty
    // before it relies on the device.
    VirtualDevice()
    {
        // The virtual devices are one instance for the whole process, so they are reset before
        // this manager opens one.
        VirtualAudioDevices::instance().reset();
        manager.addAudioDeviceType (platform::createVirtualAudioDeviceType());
        manager.setCurrentAudioDeviceType ("Virtual", true);
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.outputDeviceName = "Virtual 2";
        setup.sampleRate = 48000.0;
        setup.bufferSize = 512;
        // No inputs and two outputs; the `false` forbids falling back to another device, so a
        // failure to open "Virtual 2" shows up in `error`.
        error = manager.initialise (0, 2, nullptr, false, "Virtual 2", &setup);
        // The setup is applied again only after a successful start, which keeps the first error
        // from being overwritten.
        if (error.isEmpty())
            error = manager.setAudioDeviceSetup (setup, true);
    }
    ~VirtualDevice() { manager.closeAudioDevice(); }

    juce::AudioDeviceManager manager;
    juce::String error;
};

// Gives the property names in the order they were set, which lets a test compare key order; a
// value that is not an object gives an empty list.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& property : o->getProperties())
            keys.add (property.name.toString());
    return keys;
}

// The VmRSS that /proc/<pid>/status reports, in bytes.
juce::int64 statusResidentBytes (int pid)
{
    const auto lines = juce::StringArray::fromLines (juce::File ("/proc/" + juce::String (pid) + "/status").loadFileAsString());
    // The line reads like "VmRSS: 1234 kB": the number parser stops at the unit, and 1234 * 1024
    // gives 1263616 bytes.
    for (const auto& line : lines)
        if (line.startsWith ("VmRSS:"))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue() * 1024;
    // Reached when the process is gone or its status has no such line, so a caller that sums
    // several pids just adds nothing.
    return 0;
}

// Children of this test started as "sleep" or as a shell that waits on a sleeping grandchild.
class ProcessTree
{
public:
    // The negative pid signals the whole group, which takes a shell's sleeping child along with
    // the shell. Waiting then reaps the direct child; otherwise it would remain a zombie child of
    // the test process and could turn up in a later scan.
    ~ProcessTree()
    {
        for (const int pid : pids)
        {
            ::kill (-pid, SIGKILL);
            int status = 0;
            ::waitpid (pid, &status, 0);
        }
    }

    // A child that runs `command` through the shell, in a process group of its own.
    int start (const char* command)
    {
        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        // Without this flag the group set on the next line is ignored. Group 0 means a new group
        // whose id is the child's own pid, which is what the destructor's kill (-pid) relies on.
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup (&attributes, 0);
        const char* argv[] = { "/bin/sh", "-c", command, nullptr };
        pid_t pid = -1;
        posix_spawn (&pid, "/bin/sh", nullptr, &attributes, const_cast<char**> (argv), environ);
        posix_spawnattr_destroy (&attributes);
        // A pid still at -1 must stay out of the list: the destructor would negate it and signal
        // process 1.
        if (pid > 0)
            pids.push_back (pid);
        return pid;
    }

    std::vector<int> pids;
};

// Waits until every pid has exactly `count` children; true when they do.
bool waitForChildren (const std::vector<int>& parents, size_t count)
{
    // Polls, because a shell forks its child some time after the spawn returns; 2000 rounds of 5
    // ms give it at least ten seconds.
    for (int attempt = 0; attempt < 2000; ++attempt)
    {
        bool all = true;
        for (const int parent : parents)
            all = all && platform::childProcesses (parent).size() == count;
        if (all)
            return true;
        juce::Thread::sleep (5);
    }
    return false;
}
} // namespace

TEST (MetricsCollector, SnapshotCarriesItsKeysInOrderAndOnlyStretchedBuses)
{
    VirtualDevice device;
    ASSERT_EQ (device.error, "");
    VirtualAudioDevices::instance().setXRunCount ("Virtual 2", 3);

    // Only the bass bus ever strays far enough to be listed: 1.0005 and 0.9995 count as
    // unstretched, 1.001 and 0.999 do not.
    const struct
    {
        float drums, bass;
        bool listed;
    } cases[] = { { 1.0005f, 0.9995f, false }, { 1.0005f, 1.001f, true }, { 1.0f, 0.999f, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.drums << " " << c.bass);
        MetricsEngineView view;
        view.currentDevice = [&] { return device.manager.getCurrentAudioDevice(); };
        view.lastCallbackMicros = [] { return (juce::int64) 2000; };
        // The values all differ, so the 7 expected for "memCueBytes" below cannot come from a
        // neighbouring field.
        view.memoryUsage = [] { return EngineMemoryUsage { 1, 2, 3, 4, 5, 6, 7, 8 }; };
        view.busStretchRatios = [&] { return std::vector<BusStretchRatio> { { "drums", c.drums }, { "bass", c.bass } }; };
        view.renderFaults = []
        {
            EngineRenderFaults faults;
            faults.outputGuard = { 12, 2 };
            // Each name becomes part of two keys: "NoStretcher" with { 40, 3 } gives
            // lateSilenceNoStretcherBlocks = 40 and lateSilenceNoStretcherStretches = 3. The
            // all-zero entry checks that a reason without faults keeps its keys.
            faults.lateSilence = { { "NoStretcher", { 40, 3 } }, { "StemNotDecoded", { 0, 0 } } };
            return faults;
        };
        TempFolder temp;
        MetricsCollector collector (view, nullptr, temp / "logs");

        const auto snapshot = collector.buildSnapshot();
        juce::String expected = "action,xruns,sampleRate,bufferSize,callbackMicros,callbackBudgetPct,workingSetBytes,privateBytes,"
                                "pageFaultCount,availPhysBytes,memoryLoadPct,webviewTreeBytes,memTracksBytes,memTracksOrigBytes,"
                                "memPadsBytes,memPadRingBytes,memPreloadBytes,memTranscoderBytes,memCueBytes,memOverlayBytes";
        if (c.listed)
            expected << ",bpmRatios";
        expected << ",outputGuardBlocks,outputGuardStretches,lateSilenceNoStretcherBlocks,lateSilenceNoStretcherStretches,"
                    "lateSilenceStemNotDecodedBlocks,lateSilenceStemNotDecodedStretches";
        EXPECT_EQ (keysOf (snapshot).joinIntoString (","), expected);

        EXPECT_EQ (snapshot["action"].toString(), "METRICS_NATIVE_SNAPSHOT");
        EXPECT_EQ ((int) snapshot["xruns"], 3);
        EXPECT_EQ ((double) snapshot["sampleRate"], 48000.0);
        EXPECT_EQ ((int) snapshot["bufferSize"], 512);
        EXPECT_EQ ((int) snapshot["callbackMicros"], 2000);
        // A block of 512 samples at 48 kHz lasts about 10666.7 microseconds, so 2000 of them are
        // 18.75 percent. The view has no longest-callback source here, so the last callback is
        // what counts.
        EXPECT_NEAR ((double) snapshot["callbackBudgetPct"], 2000.0 / (512.0 / 48000.0 * 1e6) * 100.0, 1e-9);
        EXPECT_GT ((juce::int64) snapshot["workingSetBytes"], 0);
        EXPECT_GT ((juce::int64) snapshot["pageFaultCount"], 0);
        const auto load = (int) snapshot["memoryLoadPct"];
        EXPECT_TRUE (load >= 0 && load <= 100) << load;
        EXPECT_EQ ((juce::int64) snapshot["webviewTreeBytes"], 0); // no children
        EXPECT_EQ ((juce::int64) snapshot["memCueBytes"], 7);
        EXPECT_EQ ((juce::int64) snapshot["outputGuardBlocks"], 12);
        EXPECT_EQ ((juce::int64) snapshot["outputGuardStretches"], 2);
        EXPECT_EQ ((juce::int64) snapshot["lateSilenceNoStretcherBlocks"], 40);
        EXPECT_EQ ((juce::int64) snapshot["lateSilenceNoStretcherStretches"], 3);
        EXPECT_EQ ((juce::int64) snapshot["lateSilenceStemNotDecodedBlocks"], 0);
        if (c.listed)
        {
            ASSERT_EQ (snapshot["bpmRatios"].size(), 1);
            const auto entry = snapshot["bpmRatios"][0];
            EXPECT_EQ (entry["busId"].toString(), "bass");
            EXPECT_NEAR ((double) entry["ratio"], c.bass, 1e-6);
        }
    }
}

TEST (MetricsCollector, MemoryLoadIsTruncatedAsAWhole)
{
    // The used share is worked out first and truncated once: 445 of 1000 available is 55.5 percent
    // used, hence 55. Truncating the available share to 44 and subtracting it from 100 would give
    // 56.
    const struct
    {
        juce::int64 available, total;
        int expected;
    } cases[] = { { 445, 1000, 55 }, { 1000, 1000, 0 }, { 0, 1000, 100 }, { 999, 1000, 0 }, { 1, 1000, 99 }, { 1, 3, 66 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.available << "/" << c.total);
        EXPECT_EQ (MetricsCollector::memoryLoadPercent (c.available, c.total), c.expected);
    }
}

TEST (MetricsCollector, NoDeviceNoSnapshotAndNoCallbackTimeNoBudget)
{
    VirtualDevice device;
    ASSERT_EQ (device.error, "");
    TempFolder temp;
    int sent = 0;
    // Captured by reference in the view, so assigning it later makes a device appear to the same
    // collector.
    juce::AudioIODevice* current = nullptr;
    MetricsEngineView view;
    view.currentDevice = [&] { return current; };
    MetricsCollector collector (view, [&] (const juce::var&) { ++sent; }, temp / "logs");

    // Called directly, so the test needs neither a running timer nor a message loop.
    collector.timerCallback();
    EXPECT_EQ (sent, 0);
    EXPECT_TRUE (collector.buildSnapshot().isVoid());

    current = device.manager.getCurrentAudioDevice();
    collector.timerCallback();
    EXPECT_EQ (sent, 1);
    // Without the engine's figures their keys stay out.
    const auto keys = keysOf (collector.buildSnapshot());
    EXPECT_FALSE (keys.contains ("callbackMicros"));
    EXPECT_FALSE (keys.contains ("callbackBudgetPct"));
    EXPECT_FALSE (keys.contains ("memTracksBytes"));
    EXPECT_FALSE (keys.contains ("bpmRatios"));
}

// The budget is the worst block since the previous snapshot: a block past its period between two
// snapshots shows though the last block was short, and counts once (the next snapshot, with no
// long block since, shows the last block again); "callbackMicros" stays the last block.
TEST (MetricsCollector, TheBudgetIsTheWorstBlockSinceThePreviousSnapshot)
{
    VirtualDevice device;
    ASSERT_EQ (device.error, "");
    TempFolder temp;
    const double budgetMicros = 512.0 / 48000.0 * 1e6;
    juce::int64 last = 300, longest = 0;
    MetricsEngineView view;
    view.currentDevice = [&] { return device.manager.getCurrentAudioDevice(); };
    view.lastCallbackMicros = [&] { return last; };
    // Reads and clears in one step, as the collector expects of this source: a long block is
    // handed to one snapshot only.
    view.takeLongestCallbackMicros = [&] { return std::exchange (longest, 0); };
    MetricsCollector collector (view, nullptr, temp / "logs");

    const struct
    {
        juce::int64 longestSince, last;
        double expectedMicros;
    } snapshots[] = {
        { 14000, 300, 14000 }, // a block past its period, then short ones
        { 0, 300, 300 },       // no block since: the last one
        { 900, 1200, 1200 },   // the last block ended after the longest was taken
    };
    // With a period of about 10666.7 microseconds the rows come to 131.25, 2.8125 and 11.25
    // percent; the first shows that the figure is not capped at 100. In the third, the last block
    // (1200) beats the longest one taken (900).
    for (const auto& s : snapshots)
    {
        SCOPED_TRACE (testing::Message() << s.longestSince << " " << s.last);
        longest = s.longestSince;
        last = s.last;
        const auto snapshot = collector.buildSnapshot();
        EXPECT_EQ ((int) snapshot["callbackMicros"], (int) s.last);
        EXPECT_NEAR ((double) snapshot["callbackBudgetPct"], s.expectedMicros / budgetMicros * 100.0, 1e-9);
        EXPECT_EQ (longest, 0) << "the longest block was not taken";
    }
}

TEST (MetricsCollector, IntervalFollowsTheActiveFlagAndAnEarlyFlagWaitsForTheStart)
{
    TempFolder temp;
    MetricsCollector collector ({}, nullptr, temp / "logs");
    // Set before start(), the flag must not start the timer, yet start() must still pick it up and
    // use the active interval.
    collector.setActive (true);
    EXPECT_FALSE (collector.isTimerRunning());
    collector.start();
    EXPECT_EQ (collector.getTimerInterval(), MetricsCollector::activeIntervalMs);
    collector.setActive (false);
    EXPECT_EQ (collector.getTimerInterval(), 2000);
    collector.setActive (true);
    EXPECT_EQ (collector.getTimerInterval(), 250);

    MetricsCollector idle ({}, nullptr, temp / "logs");
    idle.start();
    EXPECT_EQ (idle.getTimerInterval(), 2000);
}

TEST (MetricsCollector, TreeScanSumsChildrenAndGrandchildren)
{
    ProcessTree tree;
    // exec replaces the shell with sleep, so this pid has no children. In the next command the
    // trailing ":" gives the shell something left to do, so it stays and runs sleep as its child.
    const int sleeper = tree.start ("exec sleep 60");
    const int shell = tree.start ("sleep 60; :");
    ASSERT_GT (sleeper, 0);
    ASSERT_GT (shell, 0);
    // The grandchild must exist before its pid is taken from element 0 below.
    ASSERT_TRUE (waitForChildren ({ shell }, 1));
    ASSERT_TRUE (waitForChildren ({ sleeper }, 0));
    const int grandchild = platform::childProcesses (shell)[0].pid;

    // Sleeping processes keep their resident size; read both sides until they agree.
    juce::int64 expected = 0, scanned = -1;
    for (int attempt = 0; attempt < 50 && scanned != expected; ++attempt)
    {
        expected = statusResidentBytes (sleeper) + statusResidentBytes (shell) + statusResidentBytes (grandchild);
        scanned = platform::descendantResidentBytes ((int) ::getpid());
    }
    // Rules out an agreement of zero with zero, which would also end the loop.
    EXPECT_GT (expected, 0);
    EXPECT_EQ (scanned, expected);
}

TEST (MetricsCollector, TreeScanStopsAfterTheLevelThatReachesTheCap)
{
    ProcessTree tree;
    for (int i = 0; i < 66; ++i)
        ASSERT_GT (tree.start ("sleep 60; :"), 0);
    // Every grandchild must be running first; without them, a scan that wrongly went a level
    // deeper would return the same sum.
    ASSERT_TRUE (waitForChildren (tree.pids, 1));

    juce::int64 firstLevel = 0, scanned = -1;
    for (int attempt = 0; attempt < 50 && scanned != firstLevel; ++attempt)
    {
        firstLevel = 0;
        for (const int pid : tree.pids)
            firstLevel += statusResidentBytes (pid);
        scanned = platform::descendantResidentBytes ((int) ::getpid());
    }
    // The 66 shells alone reach the cap, so they are all counted and none of their sleeping
    // children are.
    EXPECT_EQ (scanned, firstLevel);
}

TEST (MetricsCollector, LogRotatesAfterThirtyTwoLinesAtFiftyMegabytes)
{
    TempFolder temp;
    const auto logs = temp / "logs";
    MetricsCollector collector ({}, nullptr, logs);
    ASSERT_TRUE (collector.getRotatedLogFile().replaceWithText ("older\n", false, false, "\n"));
    {
        const int fd = ::open (collector.getLogFile().getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE (fd, 0);
        // Extends the file to 100 bytes below the limit without writing the content out.
        ASSERT_EQ (::ftruncate (fd, MetricsCollector::rotationBytes - 100), 0);
        ::close (fd);
    }

    juce::int64 written = MetricsCollector::rotationBytes - 100;
    for (int i = 1; i <= 31; ++i)
    {
        const auto line = "{\"n\":" + juce::String (i) + "}";
        collector.appendJsonlLine (line);
        written += line.length() + 1;
    }
    // Flushed after every line, and not yet rotated.
    EXPECT_EQ (collector.getLogFile().getSize(), written);
    EXPECT_EQ (collector.getRotatedLogFile().loadFileAsString(), "older\n");

    // The 32nd line is still written to the full file, which then replaces the "older" one; no new
    // log exists until the next append.
    collector.appendJsonlLine ("{\"n\":32}");
    EXPECT_FALSE (collector.getLogFile().exists());
    const auto rotated = collector.getRotatedLogFile();
    EXPECT_EQ (rotated.getSize(), written + 9);
    juce::FileInputStream in (rotated);
    // The last two lines are 9 bytes each, so 18 bytes from the end skips the large filler.
    ASSERT_TRUE (in.setPosition (rotated.getSize() - 18));
    EXPECT_EQ (in.readEntireStreamAsString(), "{\"n\":31}\n{\"n\":32}\n");

    collector.appendJsonlLine ("{\"n\":33}");
    EXPECT_EQ (collector.getLogFile().loadFileAsString(), "{\"n\":33}\n");
}
} // namespace quorvelle::test
