#include "app/GpuBootGuard.h"
#include "platform/RegularFile.h"
#include "tests/support/PeakMemory.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
// Sets or removes an environment variable for the life of the object.
class ScopedEnvironment
{
public:
    ScopedEnvironment (const char* variable, const char* value) : name (variable)
    {
        if (value != nullptr)
            ::setenv (name, value, 1);
        else
            ::unsetenv (name);
    }
    ~ScopedEnvironment() { ::unsetenv (name); }

private:
    const char* name;
};

juce::var readState (const GpuBootGuard& guard) { return juce::JSON::parse (guard.getStateFile()); }

// A start on `folder` in a child process (a death test's), which exits 0 when the start kept the
// defaults. Its address space is held to 512 MiB above the test's and an alarm ends it after
// 20 s: a start that reads without end or blocks fails its case, not the machine or the run.
[[noreturn]] void startWithinBoundsAndExit (const juce::File& folder)
{
    ::alarm (20);
    const auto bytes = (rlim_t) (processStatusKb ("VmSize") + 512 * 1024) * 1024;
    const rlimit limit { bytes, bytes };
    ::setrlimit (RLIMIT_AS, &limit);
    GpuBootGuard guard (folder);
    guard.beginBoot();
    const bool defaults = guard.getConsecutiveFailures() == 0 && guard.buildBrowserArguments() == "--enable-smooth-scrolling";
    ::_exit (defaults ? 0 : 1);
}
} // namespace

TEST (GpuBootGuard, ArgumentsFollowTheTwoVariablesAndTheFailureCount)
{
    const struct
    {
        const char* devtools;
        const char* forceSoftware;
        int failedStarts;
        const char* expected;
    } cases[] = {
        { nullptr, nullptr, 0, "--enable-smooth-scrolling" },
        { "1", nullptr, 0, "--remote-debugging-port=9222 --enable-smooth-scrolling" },
        { "true", nullptr, 0, "--enable-smooth-scrolling" },
        { nullptr, "1", 0, "--disable-gpu --enable-smooth-scrolling" },
        { nullptr, "true", 0, "--enable-smooth-scrolling" },
        { "1", "1", 0, "--disable-gpu --remote-debugging-port=9222 --enable-smooth-scrolling" },
        { nullptr, nullptr, 2, "--enable-smooth-scrolling" },
        { nullptr, nullptr, 3, "--disable-gpu --enable-smooth-scrolling" },
        { "1", "true", 3, "--disable-gpu --remote-debugging-port=9222 --enable-smooth-scrolling" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "devtools=" << (c.devtools ? c.devtools : "absent") << " force="
                                         << (c.forceSoftware ? c.forceSoftware : "absent") << " failed=" << c.failedStarts);
        TempFolder temp;
        // Each start that never saw a ready front end counts as failed at the next start.
        for (int i = 0; i < c.failedStarts; ++i)
            GpuBootGuard (temp.folder()).beginBoot();

        ScopedEnvironment devtools ("QUORVELLE_DEVTOOLS", c.devtools);
        ScopedEnvironment force ("QUORVELLE_FORCE_SOFTWARE_GPU", c.forceSoftware);
        GpuBootGuard guard (temp.folder());
        guard.beginBoot();
        EXPECT_EQ (guard.getConsecutiveFailures(), c.failedStarts);
        EXPECT_EQ (guard.buildBrowserArguments(), c.expected);
    }
}

TEST (GpuBootGuard, ConfirmedStartResetsTheCountAndTheFileKeepsItsKeyOrder)
{
    TempFolder temp;
    for (int i = 0; i < 4; ++i)
        GpuBootGuard (temp.folder()).beginBoot();

    GpuBootGuard guard (temp.folder());
    guard.beginBoot();
    EXPECT_EQ (guard.getConsecutiveFailures(), 4);
    guard.markFrontendReady();
    guard.markFrontendReady();

    const auto state = readState (guard);
    auto* object = state.getDynamicObject();
    ASSERT_NE (object, nullptr);
    juce::StringArray keys;
    for (const auto& property : object->getProperties())
        keys.add (property.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "mode,lastBootSucceeded,consecutiveFailures,lastBootAt,lastSuccessAt,legacyAutoMigrated,cleanupV2Migrated");
    EXPECT_EQ (state["mode"].toString(), "auto");
    EXPECT_TRUE ((bool) state["lastBootSucceeded"]);
    EXPECT_EQ ((int) state["consecutiveFailures"], 0);
    // Local time with milliseconds and the offset: "2026-12-11T06:13:46.123+00:00" or "...Z".
    const auto success = state["lastSuccessAt"].toString();
    EXPECT_EQ (success[10], 'T');
    EXPECT_EQ (success[19], '.');

    // The next start is a normal one again.
    GpuBootGuard next (temp.folder());
    next.beginBoot();
    EXPECT_EQ (next.getConsecutiveFailures(), 0);
    EXPECT_EQ (next.buildBrowserArguments(), "--enable-smooth-scrolling");

    const auto log = guard.getEventLogFile().loadFileAsString();
    int readyLines = 0;
    for (const auto& line : juce::StringArray::fromTokens (log, "\n", ""))
    {
        if (line.isEmpty())
            continue;
        EXPECT_TRUE (line.endsWith ("\r")) << line;
        EXPECT_TRUE (line.startsWith ("[")) << line;
        readyLines += line.contains ("] FRONTEND_READY_OK elapsed_ms=") ? 1 : 0;
    }
    EXPECT_EQ (readyLines, 2);
    EXPECT_TRUE (log.contains ("] BOOT_FAILED_DETECTED consecutiveFailures=4\r\n"));
}

TEST (GpuBootGuard, StoredForcedModeIsLoggedOnceAndRewrittenAsAuto)
{
    TempFolder temp;
    GpuBootGuard first (temp.folder());
    ASSERT_TRUE (first.getStateFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (first.getStateFile().replaceWithText (R"({"mode": "force-software", "lastBootSucceeded": true, "legacyAutoMigrated": true})"));
    first.beginBoot();
    GpuBootGuard (temp.folder()).beginBoot();

    const auto log = first.getEventLogFile().loadFileAsString();
    EXPECT_EQ (log.indexOf ("MIGRATED_V2_RESET_MODE previous=force-software\r\n"), log.lastIndexOf ("MIGRATED_V2_RESET_MODE"));
    EXPECT_TRUE (log.contains ("MIGRATED_V2_RESET_MODE"));
    const auto state = readState (first);
    EXPECT_EQ (state["mode"].toString(), "auto");
    EXPECT_TRUE ((bool) state["cleanupV2Migrated"]);
    EXPECT_TRUE ((bool) state["legacyAutoMigrated"]);
}

// A count the file holds past what an int holds (an edited file, a damaged one) is the most failures
// there can be, and one more start does not wrap it; nonsense counts read as none.
TEST (GpuBootGuard, StoredCountsOutsideTheIntRangeSaturate)
{
    constexpr int most = std::numeric_limits<int>::max();
    const struct { const char* stored; int expected; } cases[] = {
        { "2147483647", most }, { "2147483646", most }, { "1e308", most }, { "9007199254740993", most },
        { "-5", 1 }, { "-1e308", 1 }, { "2.9", 3 }, { "\"7\"", 1 }, { "null", 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.stored);
        TempFolder temp;
        GpuBootGuard guard (temp.folder());
        ASSERT_TRUE (temp.folder().createDirectory());
        ASSERT_TRUE (guard.getStateFile().replaceWithText (juce::String ("{\"consecutiveFailures\": ") + c.stored + ", \"lastBootSucceeded\": false}"));
        guard.beginBoot();
        EXPECT_EQ (guard.getConsecutiveFailures(), c.expected);
        EXPECT_EQ (guard.buildBrowserArguments().startsWith ("--disable-gpu"), c.expected >= 3);
    }
}

TEST (GpuBootGuard, BadStateOrUnwritableFilesKeepTheDefaultsAndNeverBlock)
{
    const struct
    {
        const char* name;
        std::function<void (const GpuBootGuard&)> prepare;
    } cases[] = {
        { "unparsable state", [] (const GpuBootGuard& g) { g.getStateFile().replaceWithText ("{\"consecutiveFailures\": 7,"); } },
        { "state is an array", [] (const GpuBootGuard& g) { g.getStateFile().replaceWithText ("[1, 2]"); } },
        { "state nested two million deep", [] (const GpuBootGuard& g) {
              g.getStateFile().replaceWithText ("{\"consecutiveFailures\": 7, \"x\": " + juce::String::repeatedString ("[", 2000000));
          } },
        { "folder at the state's name", [] (const GpuBootGuard& g) { g.getStateFile().createDirectory(); } },
        { "file at the log folder's name", [] (const GpuBootGuard& g) { g.getEventLogFile().getParentDirectory().replaceWithText ("x"); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        GpuBootGuard guard (temp.folder());
        ASSERT_TRUE (temp.folder().createDirectory());
        c.prepare (guard);
        guard.beginBoot();
        EXPECT_EQ (guard.getConsecutiveFailures(), 0);
        EXPECT_EQ (guard.buildBrowserArguments(), "--enable-smooth-scrolling");
        guard.markFrontendReady();
        EXPECT_EQ (guard.getConsecutiveFailures(), 0);
    }
}

// The state file is read as the program's other state files are: only a regular file, opened
// without blocking and no larger than the cap. Anything else reads as a file that does not parse,
// and the start writes the state again from the defaults in its place.
TEST (GpuBootGuard, AStateThatIsNoSmallRegularFileReadsAsCorruptWithoutBlocking)
{
    const auto fifo = [] (const juce::File& at) { return ::mkfifo (at.getFullPathName().toRawUTF8(), 0600) == 0; };
    const struct
    {
        const char* name;
        std::function<bool (const juce::File& state, const juce::File& folder)> prepare;
    } cases[] = {
        { "a FIFO", [&] (const juce::File& state, const juce::File&) { return fifo (state); } },
        { "a link to a FIFO", [&] (const juce::File& state, const juce::File& folder)
          { return fifo (folder.getChildFile ("elsewhere")) && folder.getChildFile ("elsewhere").createSymbolicLink (state, true); } },
        { "a link to /dev/zero", [] (const juce::File& state, const juce::File&) { return juce::File ("/dev/zero").createSymbolicLink (state, true); } },
        // Well-formed, and it would count eight failures: only its size refuses it.
        { "a state past the size cap", [] (const juce::File& state, const juce::File&)
          {
              return state.replaceWithText ("{\"consecutiveFailures\": 7, \"lastBootSucceeded\": false"
                                            + juce::String::repeatedString (" ", 70 * 1024) + "}");
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        const GpuBootGuard guard (temp.folder());
        ASSERT_TRUE (temp.folder().createDirectory());
        ASSERT_TRUE (c.prepare (guard.getStateFile(), temp.folder()));

        EXPECT_EXIT (startWithinBoundsAndExit (temp.folder()), ::testing::ExitedWithCode (0), "");
        // Tested before it is read: a FIFO left in place would block the test itself.
        const bool rewritten = platform::isRegularFile (guard.getStateFile());
        EXPECT_TRUE (rewritten);
        if (! rewritten)
            continue;
        EXPECT_EQ ((int) readState (guard)["consecutiveFailures"], 0);
        EXPECT_FALSE ((bool) readState (guard)["lastBootSucceeded"]);
    }
}
} // namespace quorvelle::test
