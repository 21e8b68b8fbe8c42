// Deleting a tree below a folder of the program's own while another process changes it: a folder
// swapped for a link to another song's folder at any step (before the folder is opened, once it
// is open, inside it, on the way to it) never costs that other folder a file.
#include "platform/FolderRemoval.h"
#include "platform/PathJoin.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
constexpr int filesPerFolder = 40;

// `folder` with `filesPerFolder` files named file-0.flac ... and a folder "sub" holding as many.
void fillSong (const juce::File& folder)
{
    ASSERT_TRUE (folder.getChildFile ("sub").createDirectory());
    for (int i = 0; i < filesPerFolder; ++i)
    {
        ASSERT_TRUE (folder.getChildFile ("file-" + juce::String (i) + ".flac").replaceWithText ("take"));
        ASSERT_TRUE (folder.getChildFile ("sub/file-" + juce::String (i) + ".flac").replaceWithText ("take"));
    }
}

int filesBelow (const juce::File& folder) { return folder.findChildFiles (juce::File::findFiles, true, "*").size(); }

// Puts a link to `target` in `folder`'s place, the folder moved aside to `aside`.
void swapForLink (const juce::File& folder, const juce::File& aside, const juce::File& target)
{
    ASSERT_EQ (std::rename (folder.getFullPathName().toRawUTF8(), aside.getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), folder.getFullPathName().toRawUTF8()), 0);
}

TEST (FolderRemoval, AFolderSwappedForALinkAtAnyStepKeepsWhatTheLinkLeadsTo)
{
    const struct
    {
        const char* step;
        const char* swapped;       // below the song's folder ("" the folder itself)
        const char* swapAt;        // the entry whose step swaps it ("" the folder itself)
        platform::RemovalOutcome outcome;
    } rows[] = {
        { "the folder, before it is opened", "", "", platform::RemovalOutcome::removedLink },
        { "the folder, once it is open", "", "file-0.flac", platform::RemovalOutcome::failed },
        { "a folder inside, listed and not yet opened", "sub", "sub", platform::RemovalOutcome::removed },
        // The link left in the folder's place is removed by the next pass over the song's folder.
        { "a folder inside, once it is open", "sub", "sub/file-0.flac", platform::RemovalOutcome::removed },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.step);
        TempFolder temp;
        const auto songs = temp / "Songs";
        const auto song = songs.getChildFile ("song"), other = songs.getChildFile ("other");
        fillSong (song);
        fillSong (other);
        const auto swapped = juce::String (row.swapped).isEmpty() ? song : song.getChildFile (row.swapped);
        const auto swapAt = juce::String (row.swapAt).isEmpty() ? song : song.getChildFile (row.swapAt);

        bool swappedOnce = false;
        const auto removal = platform::removeFolderInside (song, songs, [&] (const juce::File& entry)
        {
            if (entry == swapAt && ! swappedOnce)
            {
                swappedOnce = true;
                swapForLink (swapped, temp / "aside", other);
            }
        });
        EXPECT_TRUE (swappedOnce);
        EXPECT_EQ (removal.outcome, row.outcome);
        EXPECT_EQ (filesBelow (other), 2 * filesPerFolder) << "the other song's files stay";
        EXPECT_FALSE (song.isDirectory() && ! song.isSymbolicLink()) << "the song's own folder went";
    }
}

// A folder on the way that is a link: nothing below it is the folder asked for.
TEST (FolderRemoval, AFolderOnTheWayThatIsALinkIsNotEntered)
{
    TempFolder temp;
    const auto songs = temp / "Songs";
    fillSong (temp / "outside");
    ASSERT_TRUE ((temp / "outside/stretched").createDirectory());
    ASSERT_TRUE ((temp / "outside/stretched/a_v4.wav").replaceWithText ("x"));
    ASSERT_TRUE (songs.createDirectory());
    ASSERT_TRUE ((temp / "outside").createSymbolicLink (songs.getChildFile ("linked"), true));

    EXPECT_EQ (platform::removeFolderInside (songs.getChildFile ("linked/stretched"), songs).outcome, platform::RemovalOutcome::throughLink);
    EXPECT_FALSE (platform::isOwnFolderInside (songs.getChildFile ("linked/stretched"), songs));
    EXPECT_TRUE ((temp / "outside/stretched/a_v4.wav").existsAsFile());

    // The link itself is the song's folder: it goes, and what it leads to stays.
    const auto removal = platform::removeFolderInside (songs.getChildFile ("linked"), songs);
    EXPECT_EQ (removal.outcome, platform::RemovalOutcome::removedLink);
    EXPECT_EQ (removal.linkTarget, (temp / "outside").getFullPathName());
    EXPECT_EQ (filesBelow (temp / "outside"), 2 * filesPerFolder + 1);

    // Links, a FIFO and names JUCE reads as paths inside a folder are removed as entries, never followed.
    const auto song = songs.getChildFile ("song");
    fillSong (song);
    ASSERT_TRUE ((temp / "outside").createSymbolicLink (song.getChildFile ("sub/to-outside"), true));
    ASSERT_EQ (::mkfifo (song.getChildFile ("fifo").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (juce::File (song.getFullPathName() + "/~").createDirectory());
    ASSERT_TRUE (juce::File (song.getFullPathName() + "/~/x").replaceWithText ("x"));
    EXPECT_EQ (platform::removeFolderInside (song, songs).outcome, platform::RemovalOutcome::removed);
    EXPECT_FALSE (song.exists());
    EXPECT_EQ (filesBelow (temp / "outside"), 2 * filesPerFolder + 1);
}

// The same swap made by a racing thread, the moment the deletion has taken a file of the folder
// inside: what the link leads to keeps every file, round after round.
TEST (FolderRemoval, ARacingSwapNeverCostsTheLinksTargetAFile)
{
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE (round);
        TempFolder temp;
        const auto songs = temp / "Songs";
        const auto song = songs.getChildFile ("song"), other = songs.getChildFile ("other");
        fillSong (song);
        fillSong (other);
        const auto sub = song.getChildFile ("sub");
        struct stat before {};
        ASSERT_EQ (::lstat (sub.getFullPathName().toRawUTF8(), &before), 0);

        std::atomic<bool> done { false };
        std::atomic<bool> swapped { false };
        std::thread swapper ([&]
        {
            // Bounded: the deletion ends the wait, as does a second without it reaching "sub".
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (1);
            while (! done && std::chrono::steady_clock::now() < until)
            {
                struct stat now {};
                if (::lstat (sub.getFullPathName().toRawUTF8(), &now) != 0 || ! S_ISDIR (now.st_mode))
                    return;
                if (now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
                {
                    // A file of "sub" has just gone: "sub" becomes a link to the other song's folder.
                    if (std::rename (sub.getFullPathName().toRawUTF8(), (temp / "aside").getFullPathName().toRawUTF8()) == 0
                        && ::symlink (other.getFullPathName().toRawUTF8(), sub.getFullPathName().toRawUTF8()) == 0)
                        swapped = true;
                    return;
                }
            }
        });
        platform::deleteFolderInside (song, songs);
        done = true;
        swapper.join();
        EXPECT_EQ (filesBelow (other), 2 * filesPerFolder) << (swapped ? "swapped mid-removal" : "not swapped");
    }
}
} // namespace
} // namespace quorvelle::test
