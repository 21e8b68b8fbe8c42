// The asset loader alone, with the graph's loading played by the test's hooks: which folders reach
// the hooks (a packaged front end's before the program's own defaults, each folder on its own),
// and a stop asked for while the cues load ends the loader before the clicks.
#include "audio/engine/Assets.h"

#include "tests/support/TempFolder.h"
#include "tests/support/ThreadGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorvelle;

namespace
{
struct Loaded
{
    juce::String kind;
    juce::File folder, base;
};

struct RecordingHooks
{
    std::mutex lock;
    std::vector<Loaded> loaded;

    Assets::Hooks make (std::function<void()> duringCues = {})
    {
        Assets::Hooks hooks;
        hooks.loadCues = [this, duringCues] (const juce::File& folder, const juce::File& base)
        {
            if (duringCues)
                duringCues();
            record ({ "cues", folder, base });
        };
        hooks.loadClicks = [this] (const juce::File& folder, const juce::File& base) { record ({ "clicks", folder, base }); };
        return hooks;
    }
    void record (Loaded entry)
    {
        const std::scoped_lock guard (lock);
        loaded.push_back (std::move (entry));
    }
};

TEST (Assets, EachFolderReachesItsHookWithItsBase)
{
    test::TempFolder tmp;
    const auto start = tmp / "build/bin";
    ASSERT_TRUE (start.createDirectory());
    // The cues under "frontend" two levels up, the clicks under "public" one level up.
    ASSERT_TRUE ((tmp / "frontend/cues").createDirectory());
    ASSERT_TRUE ((tmp / "build/public/clicks").createDirectory());

    RecordingHooks hooks;
    Assets assets (hooks.make());
    assets.setAssetSearchStart (start);
    assets.start();
    assets.waitForAssetLoader();

    ASSERT_EQ (hooks.loaded.size(), 2u);
    EXPECT_EQ (hooks.loaded[0].kind, "cues");
    EXPECT_EQ (hooks.loaded[0].folder, tmp / "frontend/cues");
    EXPECT_EQ (hooks.loaded[0].base, tmp / "frontend");
    EXPECT_EQ (hooks.loaded[1].kind, "clicks");
    EXPECT_EQ (hooks.loaded[1].folder, tmp / "build/public/clicks");
    EXPECT_EQ (hooks.loaded[1].base, juce::File());
    EXPECT_TRUE (assets.areCueSamplesLoaded());
}

// The program lives in <root>/prefix/bin. Each row makes some folders under <root> and names the
// folders that reach the cue and click hooks ("" when the hook is not called).
struct DefaultSamplesRow
{
    const char* what;
    std::vector<const char*> made;
    const char* cues;
    const char* clicks;
};

TEST (Assets, TheProgramsOwnSamplesSoundWhereNoPackagedFolderIsFound)
{
    const std::vector<DefaultSamplesRow> rows {
        { "build tree: share beside the program", { "prefix/bin/share/quorvelle/cues", "prefix/bin/share/quorvelle/clicks" },
          "prefix/bin/share/quorvelle/cues", "prefix/bin/share/quorvelle/clicks" },
        { "installed: share beside bin", { "prefix/share/quorvelle/cues", "prefix/share/quorvelle/clicks" }, "prefix/share/quorvelle/cues",
          "prefix/share/quorvelle/clicks" },
        { "the build tree's folder before the installed one",
          { "prefix/bin/share/quorvelle/cues", "prefix/share/quorvelle/cues", "prefix/share/quorvelle/clicks" },
          "prefix/bin/share/quorvelle/cues", "prefix/share/quorvelle/clicks" },
        { "a packaged front end's folders win, each folder on its own",
          { "frontend/cues", "prefix/share/quorvelle/cues", "prefix/share/quorvelle/clicks" }, "frontend/cues",
          "prefix/share/quorvelle/clicks" },
        { "public wins too", { "prefix/public/clicks", "prefix/share/quorvelle/clicks" }, "", "prefix/public/clicks" },
        { "a file of that name is no folder", {}, "", "" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        test::TempFolder tmp;
        const auto program = tmp / "prefix/bin";
        ASSERT_TRUE (program.createDirectory());
        for (const auto* folder : row.made)
            ASSERT_TRUE ((tmp / folder).createDirectory());
        if (row.made.empty())
        {
            ASSERT_TRUE ((tmp / "prefix/share/quorvelle").createDirectory());
            ASSERT_TRUE ((tmp / "prefix/share/quorvelle/cues").replaceWithText ("not a folder"));
        }

        RecordingHooks hooks;
        Assets assets (hooks.make());
        assets.setAssetSearchStart (program);
        assets.loadAssetFolders();

        std::vector<Loaded> expected;
        if (*row.cues != 0)
            expected.push_back ({ "cues", tmp / row.cues, juce::String (row.cues).startsWith ("frontend") ? tmp / "frontend" : juce::File() });
        if (*row.clicks != 0)
            expected.push_back ({ "clicks", tmp / row.clicks, juce::File() });
        ASSERT_EQ (hooks.loaded.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ (hooks.loaded[i].kind, expected[i].kind);
            EXPECT_EQ (hooks.loaded[i].folder, expected[i].folder);
            EXPECT_EQ (hooks.loaded[i].base, expected[i].base);
        }
        EXPECT_TRUE (assets.areCueSamplesLoaded());
    }
}

TEST (Assets, MissingFoldersLoadNothingYetTheCuesCountAsDone)
{
    test::TempFolder tmp;
    RecordingHooks hooks;
    Assets assets (hooks.make());
    assets.setAssetSearchStart (tmp.folder());
    assets.loadAssetFolders();

    EXPECT_TRUE (hooks.loaded.empty());
    // Readiness waits for the attempt, not for samples that are not there.
    EXPECT_TRUE (assets.areCueSamplesLoaded());
}

TEST (Assets, AStopWhileTheCuesLoadEndsTheLoaderBeforeTheClicks)
{
    test::TempFolder tmp;
    ASSERT_TRUE ((tmp / "public/cues").createDirectory());
    ASSERT_TRUE ((tmp / "public/clicks").createDirectory());

    test::ThreadGate gate;
    RecordingHooks hooks;
    auto assets = std::make_unique<Assets> (hooks.make ([&gate] { gate.pass(); }));
    assets->setAssetSearchStart (tmp.folder());
    assets->start();
    ASSERT_TRUE (gate.waitUntilReached (1, 30000));

    // The owner goes while the cues load: its destructor flags the loader and joins it, so the
    // object stays alive until the gate opens.
    const auto* going = assets.get();
    std::thread owner ([&assets] { assets.reset(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (! going->stopRequested() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    const bool stopSeen = going->stopRequested();
    gate.open();
    owner.join();

    EXPECT_TRUE (stopSeen);

    ASSERT_EQ (hooks.loaded.size(), 1u);
    EXPECT_EQ (hooks.loaded[0].kind, "cues");
}
} // namespace
