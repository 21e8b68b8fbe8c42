// Jobs launched on threads of their own: each runs once, short ones included, from several
// launching threads at once.
#include "platform/ThreadLaunch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
