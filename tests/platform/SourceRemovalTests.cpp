// The removal of an import's source in this process, as the remover does it: the take its import
// opened is removed, a take that has grown or been touched since is kept (a recorder still writes
// it), nothing there is told as gone.
#include "platform/FileStamp.h"
#include "platform/SourceRemoval.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

namespace quorvelle::test
{
TEST (SourceRemoval, OnlyTheTakeTheImportOpenedIsRemoved)
{
    TempFolder temp;
    const auto takeOf = [] (const juce::File& file)
    {
        const auto stamp = platform::fileStampWithin (file, 60000);
        return platform::SourceTake { stamp.size, stamp.modifiedNs };
    };

    const auto still = temp / "still.wav";
    ASSERT_TRUE (still.replaceWithText ("recorded"));
    EXPECT_EQ (platform::removeSourceHere (still, takeOf (still)), platform::SourceRemovalOutcome::deleted);
    EXPECT_FALSE (still.exists());
    EXPECT_EQ (platform::removeSourceHere (still, {}), platform::SourceRemovalOutcome::goneAlready);

    const auto growing = temp / "growing.wav";
    ASSERT_TRUE (growing.replaceWithText ("recorded"));
    const auto opened = takeOf (growing);
    ASSERT_TRUE (growing.appendText (" and more"));
    EXPECT_EQ (platform::removeSourceHere (growing, opened), platform::SourceRemovalOutcome::stillWritten);
    EXPECT_EQ (growing.loadFileAsString(), "recorded and more");

    // Written again at the same size: its time tells.
    const auto rewritten = temp / "rewritten.wav";
    ASSERT_TRUE (rewritten.replaceWithText ("recorded"));
    ASSERT_TRUE (rewritten.setLastModificationTime (juce::Time (2026, 0, 2, 3, 4, 5)));
    const auto before = takeOf (rewritten);
    ASSERT_TRUE (rewritten.setLastModificationTime (juce::Time (2026, 0, 2, 3, 4, 6)));
    EXPECT_EQ (platform::removeSourceHere (rewritten, before), platform::SourceRemovalOutcome::stillWritten);
    EXPECT_TRUE (rewritten.existsAsFile());
    EXPECT_EQ (platform::sourceRemovalText (platform::SourceRemovalOutcome::stillWritten),
               "; its source is kept: the take was still being written as it was to be deleted");

    // Without a take to compare with, any take goes.
    EXPECT_EQ (platform::removeSourceHere (rewritten, {}), platform::SourceRemovalOutcome::deleted);
    EXPECT_FALSE (rewritten.exists());
}
} // namespace quorvelle::test
