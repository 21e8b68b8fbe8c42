// The platform's looks at paths and folders on a medium, and the work that runs them in order off
// the thread that asks: what a path holds (links followed, a link that leads nowhere), a folder's
// files as JUCE listed them (links to files and dangling ones included, folders and names that
// are no text left out, "~" names kept in the folder), and work that keeps its order, runs on a
// thread of its own and is done before its end returns.
#include "platform/MediumWork.h"
#include "platform/PathLooks.h"

#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
TEST (PathLooks, APathIsSeenAsWhatItHoldsThroughItsLinks)
{
    TempFolder temp;
    const auto folder = temp / "folder";
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE ((temp / "file.json").replaceWithText ("12345"));
    ASSERT_EQ (::symlink ((temp / "file.json").getFullPathName().toRawUTF8(), (temp / "to-file").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink (folder.getFullPathName().toRawUTF8(), (temp / "to-folder").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ((temp / "gone").getFullPathName().toRawUTF8(), (temp / "dangling").getFullPathName().toRawUTF8()), 0);

    using Kind = platform::PathLook::Kind;
    const struct
    {
        const char* name;
        Kind kind;
        bool link;
        juce::int64 size;
    } cases[] = {
        { "file.json", Kind::file, false, 5 },   { "folder", Kind::folder, false, 0 },   { "missing", Kind::nothing, false, 0 },
        { "to-file", Kind::file, true, 5 },      { "to-folder", Kind::folder, true, 0 }, { "dangling", Kind::nothing, true, 0 },
        { "file.json/below", Kind::nothing, false, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto look = platform::lookAtPath (temp / c.name);
        EXPECT_EQ (look.kind, c.kind);
        EXPECT_EQ (look.link, c.link);
        EXPECT_EQ (look.size, c.size);
        EXPECT_EQ (look.found(), c.kind != Kind::nothing);
    }
    EXPECT_FALSE (platform::lookAtPath (juce::File()).found());
}

TEST (PathLooks, AFolderListsItsFilesAsJuceListedThem)
{
    TempFolder temp;
    const auto folder = temp / "reports";
    ASSERT_TRUE (folder.getChildFile ("sub.json").createDirectory());
    // Joined as text: JUCE's child of "~home.json" would be in the home folder.
    for (const char* name : { "one.json", "~home.json", ".hidden.json", "two.JSON", "notes.txt" })
        ASSERT_TRUE (juce::File (folder.getFullPathName() + "/" + name).replaceWithText ("123")) << name;
    ASSERT_EQ (::symlink ((folder.getFullPathName() + "/one.json").toRawUTF8(), (folder.getFullPathName() + "/link.json").toRawUTF8()), 0);
    ASSERT_EQ (::symlink ((temp / "gone").getFullPathName().toRawUTF8(), (folder.getFullPathName() + "/dangling.json").toRawUTF8()), 0);
    // A name that is no UTF-8 text: no path of ours names it.
    const std::string odd = folder.getFullPathName().toStdString() + "/bad\xff.json";
    ASSERT_TRUE (juce::File (folder.getFullPathName() + "/x").replaceWithText (""));
    ASSERT_EQ (std::rename ((folder.getFullPathName() + "/x").toRawUTF8(), odd.c_str()), 0);

    std::vector<std::string> listed;
    for (const auto& entry : platform::filesInFolder (folder, "*.json"))
    {
        EXPECT_EQ (entry.file.getParentDirectory(), folder) << entry.file.getFullPathName();
        listed.push_back (entry.file.getFileName().toStdString() + "=" + std::to_string (entry.size));
    }
    std::sort (listed.begin(), listed.end());
    EXPECT_EQ (listed, (std::vector<std::string> { ".hidden.json=3", "dangling.json=0", "link.json=3", "one.json=3", "~home.json=3" }));

    EXPECT_EQ (platform::filesInFolder (folder, "*").size(), 7u);
    EXPECT_TRUE (platform::filesInFolder (temp / "missing", "*").empty());
    EXPECT_TRUE (platform::filesInFolder (folder.getChildFile ("one.json"), "*").empty());
}

TEST (OrderedMediumWork, RunsInOrderOffTheAskingThreadAndIsDoneByItsEnd)
{
    std::mutex lock;
    std::vector<int> done;
    std::vector<std::thread::id> threads;
    {
        platform::OrderedMediumWork work ("test work");
        juce::WaitableEvent gate;
        // The first piece waits, so that the others queue behind it.
        EXPECT_TRUE (work.add ([&] { gate.wait (20000); }));
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE (work.add ([&, i]
            {
                const std::scoped_lock guard (lock);
                done.push_back (i);
                threads.push_back (std::this_thread::get_id());
            }));
        {
            const std::scoped_lock guard (lock);
            EXPECT_TRUE (done.empty()) << "work ran on the thread that gave it";
        }
        gate.signal();
        // The end waits for what was given.
    }
    ASSERT_EQ (done.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ (done[(size_t) i], i);
    for (const auto& id : threads)
        EXPECT_NE (id, std::this_thread::get_id());

    // Work given after the queue emptied starts a thread again.
    platform::OrderedMediumWork work ("test work");
    std::atomic<int> later { 0 };
    for (int round = 0; round < 3; ++round)
    {
        work.add ([&] { ++later; });
        EXPECT_TRUE (waitUntil ([&] { return later.load() == round + 1; }, 20000, 1));
    }
}
} // namespace
} // namespace quorvelle::test
