// Jobs launched on threads of their own: each runs once, short ones included, from several
// launching threads at once. Work shared among threads, some of which cannot be had.
#include "platform/ThreadLaunch.h"

#include "tests/support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvelle::platform
{
TEST (ThreadLaunch, EveryJobRunsOnceAndWhatItOwnsIsReleased)
{
    constexpr int launchers = 4, perLauncher = 50;
    std::atomic<int> ran { 0 };
    auto owned = std::make_shared<int> (7);
    std::vector<std::thread> threads;
    for (int t = 0; t < launchers; ++t)
        threads.emplace_back ([&]
        {
            for (int i = 0; i < perLauncher; ++i)
                EXPECT_TRUE (launchThread ([&ran, owned] { ran.fetch_add (1); }));
        });
    for (auto& t : threads)
        t.join();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while ((ran.load() < launchers * perLauncher || owned.use_count() > 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    EXPECT_EQ (ran.load(), launchers * perLauncher);
    EXPECT_EQ (owned.use_count(), 1) << "each job's captures die with its thread";
}
} // namespace quorvelle::platform

namespace quorvelle::platform
{
// Work shared among threads that are not all to be had: every item is taken exactly once, on the
// caller and the helpers there are, and nothing is thrown for the helpers that could not be made,
// whether the start found no thread (a thread limit) or no memory for the thread's state. The
// helpers started before the failing one are running with work in hand when it fails.
TEST (RunOnThreads, HelpersThatCannotBeMadeLeaveTheOthersMoreToDo)
{
    const struct
    {
        const char* name;
        std::function<void()> fail;
    } failures[] = {
        { "no thread", [] { throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again)); } },
        { "no memory", [] { throw std::bad_alloc(); } },
    };
    for (const auto& failure : failures)
        for (const int helpersAllowed : { 0, 1, 3, 7 })
        {
            SCOPED_TRACE (testing::Message() << failure.name << ", " << helpersAllowed << " helpers allowed");
            constexpr int items = 200;
            std::atomic<int> next { 0 };
            std::vector<std::atomic<int>> taken (items);
            std::atomic<bool> failed { false };
            int made = 0;
            const ThreadStart start = [&] (const std::function<void()>& job)
            {
                if (made >= helpersAllowed)
                {
                    failed = true;
                    failure.fail();
                }
                ++made;
                return std::thread (job);
            };
            const auto ran = runOnThreads (8, [&]
            {
                // The helpers that are running hold on until the failing start has been made.
                while (helpersAllowed < 7 && ! failed.load())
                    std::this_thread::yield();
                for (int i; (i = next.fetch_add (1)) < items;)
                    taken[(size_t) i].fetch_add (1);
            }, start);

            EXPECT_EQ (ran, 1 + std::min (helpersAllowed, 7));
            for (int i = 0; i < items; ++i)
                EXPECT_EQ (taken[(size_t) i].load(), 1) << "item " << i;
        }
}

// A start that fails in a way that says nothing about threads or memory is passed on, but only
// once the helpers already started have returned, their work done.
TEST (RunOnThreads, AnyOtherStartFailureLeavesOnceTheStartedHelpersHaveReturned)
{
    constexpr int items = 200;
    std::atomic<int> next { 0 }, taken { 0 };
    std::atomic<bool> failed { false };
    int made = 0;
    const ThreadStart start = [&] (const std::function<void()>& job)
    {
        if (made == 3)
        {
            failed = true;
            throw std::logic_error ("the fourth start fails");
        }
        ++made;
        return std::thread (job);
    };
    EXPECT_THROW (runOnThreads (8, [&]
    {
        while (! failed.load())
            std::this_thread::yield();
        for (; next.fetch_add (1) < items;)
            taken.fetch_add (1);
    }, start), std::logic_error);
    EXPECT_EQ (taken.load(), items) << "the started helpers had returned, their work done";
}

// A throw out of the caller's share leaves only once every helper has returned.
TEST (RunOnThreads, ACallersThrowWaitsForTheHelpers)
{
    std::atomic<int> finished { 0 };
    const auto caller = std::this_thread::get_id();
    EXPECT_THROW (runOnThreads (4, [&]
    {
        if (std::this_thread::get_id() == caller)
            throw std::runtime_error ("the caller's share failed");
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        finished.fetch_add (1);
    }), std::runtime_error);
    EXPECT_EQ (finished.load(), 3);
}
// A thread told to exit that the machine runs to its end only after the bound (here it takes its
// time on purpose): it is waited for, never ended by force (JUCE's forced end of a thread inside
// its run aborts the process), and the late end is logged.
TEST (EndThreadUnforced, AThreadThatEndsAfterTheBoundIsWaitedForAndLogged)
{
    struct Slow final : juce::Thread
    {
        Slow() : juce::Thread ("slow to end") {}
        void run() override
        {
            while (! threadShouldExit())
                wait (-1);
            juce::Thread::sleep (300);
            ranToItsEnd = true;
        }
        std::atomic<bool> ranToItsEnd { false };
    };
    test::CapturingLogger log;
    for (const int logAfterMs : { 20, 5000 })
    {
        SCOPED_TRACE (logAfterMs);
        Slow thread;
        ASSERT_TRUE (thread.startThread());
        endThreadUnforced (thread, logAfterMs, "Test:");
        EXPECT_FALSE (thread.isThreadRunning());
        EXPECT_TRUE (thread.ranToItsEnd.load()) << "the thread was ended before its run returned";
    }
    EXPECT_EQ (log.count ("Test: slow to end did not end within 20 ms; waiting for it"), 1) << log.text();
    EXPECT_EQ (log.count ("did not end within 5000 ms"), 0) << log.text();
}
} // namespace quorvelle::platform
