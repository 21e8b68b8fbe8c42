// A file's metadata asked within a bound: what a file, a folder and nothing answer, a medium that
// does not answer (every stat held by the test setting) leaves its asker at the bound, and a file
// asked for again and again on a disk that is spinning up (a FUSE view of the test's own) is looked
// at once at a time, every asker answered once it wakes.
#include "platform/FileStamp.h"

#include "tests/support/SlowMedium.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace quorvelle::test
{
TEST (FileStamp, AFileAFolderAndNothing)
{
    TempFolder temp;
    const auto file = temp / "take.wav";
    ASSERT_TRUE (file.replaceWithText ("twelve bytes"));
    ASSERT_TRUE (file.setLastModificationTime (juce::Time (2026, 0, 2, 3, 4, 5)));

    const auto stamp = platform::fileStampWithin (file, 60000);
    EXPECT_EQ (stamp.answer, platform::FileStamp::Answer::found);
    EXPECT_EQ (stamp.size, 12);
    EXPECT_EQ (stamp.modifiedNs / 1000000, juce::Time (2026, 0, 2, 3, 4, 5).toMilliseconds());

    // Another take of the same size tells by its modification time.
    ASSERT_TRUE (file.replaceWithText ("twelve BYTES"));
    ASSERT_TRUE (file.setLastModificationTime (juce::Time (2026, 0, 2, 3, 4, 6)));
    const auto other = platform::fileStampWithin (file, 60000);
    EXPECT_EQ (other.size, 12);
    EXPECT_NE (other.modifiedNs, stamp.modifiedNs);

    const struct { const char* name; juce::File file; } nothing[] = {
        { "missing", temp / "missing.wav" }, { "a folder", temp.folder() }, { "no path", juce::File() } };
    for (const auto& row : nothing)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (platform::fileStampWithin (row.file, 60000).answer, platform::FileStamp::Answer::missing);
    }
}

// The medium never answers within the test (each stat is held for a minute): the asker is left
// unanswered at its bound, and one asked now and waited for later is too.
TEST (FileStamp, AMediumThatDoesNotAnswerLeavesItsAskerAtTheBound)
{
    ASSERT_EQ (::setenv ("QUORVELLE_TEST_HELD_STAT_MS", "60000", 1), 0);
    TempFolder temp;
    const auto file = temp / "take.wav";
    ASSERT_TRUE (file.replaceWithText ("twelve bytes"));

    EXPECT_EQ (platform::fileStampWithin (file, 50).answer, platform::FileStamp::Answer::unanswered);
    const platform::PendingFileStamp pending (file);
    EXPECT_EQ (pending.answerBy (juce::Time::getMillisecondCounterHiRes() + 50.0).answer, platform::FileStamp::Answer::unanswered);
    ::unsetenv ("QUORVELLE_TEST_HELD_STAT_MS");
}

int threadsOfThisProcess()
{
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("Threads:", 0) == 0)
            return std::stoi (line.substr (8));
    return -1;
}

// Twenty loads ask for the same original while its disk spins up (its looks wait for it): one
// thread looks, not twenty, and every asker gets the file's answer once the disk has woken.
TEST (FileStamp, AFileIsLookedAtOnceAtATime)
{
    TempFolder temp;
    ASSERT_TRUE ((temp / "take.wav").replaceWithText ("twelve bytes"));
    SlowMedium::Options options;
    options.wakeMs = 3000;
    options.wakeLooks = true;
    SlowMedium disk (temp.folder(), options);
    if (! disk.mounted())
        GTEST_SKIP() << "no FUSE view: " << disk.whyNot();

    const auto before = threadsOfThisProcess();
    std::vector<platform::PendingFileStamp> looks;
    for (int i = 0; i < 20; ++i)
    {
        looks.emplace_back (disk / "take.wav");
        EXPECT_EQ (looks.back().answerBy (juce::Time::getMillisecondCounterHiRes() + 20.0).answer, platform::FileStamp::Answer::unanswered);
    }
    EXPECT_LE (threadsOfThisProcess() - before, 1);
    for (const auto& look : looks)
    {
        const auto stamp = look.answerBy (juce::Time::getMillisecondCounterHiRes() + 60000.0);
        EXPECT_EQ (stamp.answer, platform::FileStamp::Answer::found);
        EXPECT_EQ (stamp.size, 12);
    }
    // Once answered, the file is looked at anew.
    EXPECT_EQ (platform::fileStampWithin (disk / "take.wav", 60000).answer, platform::FileStamp::Answer::found);
}
} // namespace quorvelle::test
