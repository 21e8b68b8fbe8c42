/*
 * Checks how the program settles its storage root and its device id, and what it makes of the
 * files both are kept in. A candidate path is first judged by validation, then resolution turns
 * the config file into a root or falls back to the default, and cached getters hand out the
 * result. Since those caches outlive edits on disk, a case that rewrites a file must reset them
 * before it can see the new content. Later cases check the same answers from a second process,
 * from eight threads at once and with start-up files that are not plain text.
 */
#include "platform/StorageRoot.h"
#include "platform/SystemProbes.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

using namespace quorvelle;
using quorvelle::test::CapturingLogger;
using quorvelle::test::TempFolder;

namespace
{
// Every case starts unresolved, with no configuration and no device id on disk (HOME is the
// test's own temporary folder).
class HostIdentity : public ::testing::Test
{
protected:
    // Emptying the disk is not enough: when cases share a process, a root or id cached by an
    // earlier one would still be answered, so the caches are dropped too.
    void SetUp() override
    {
        getApplicationDataFolder().deleteRecursively();
        getDefaultStorageRoot().deleteRecursively();
        resetHostIdentityCachesForTesting();
    }

    // A probe set by a case may capture that case's locals by reference, so it must be gone before
    // another case validates a path. The variables belong to the whole process and would mark
    // folders as synced in later cases.
    void TearDown() override
    {
        platform::setDriveInfoProbeForTesting (nullptr);
        unsetenv ("OneDrive");
        unsetenv ("OneDriveCommercial");
    }

    // Writes the text exactly as given, so cases can pass stray blanks and line ends. The folder
    // has to be made first because SetUp deletes it. A failed ASSERT here leaves only this helper;
    // the calling test runs on.
    void writeConfig (const juce::String& text)
    {
        getApplicationDataFolder().createDirectory();
        ASSERT_TRUE (getStorageRootConfigFile().replaceWithText (text));
    }

    // Collects what has been logged since the case began, not since the last call, so a case with
    // several resolutions has to reckon with the earlier lines. Other log lines are filtered out
    // by the prefix.
    juce::StringArray storageLogLines()
    {
        juce::StringArray out;
        for (auto& l : logger.lines())
            if (l.startsWith ("[STORAGE-ROOT]"))
                out.add (l);
        return out;
    }

    // Built anew with the fixture for each case, so line counts start from zero.
    CapturingLogger logger;
    TempFolder tmp;
};
} // namespace

TEST_F (HostIdentity, FoldersFollowTheUsersHome)
{
    const auto home = juce::File ("~").getFullPathName();
    EXPECT_EQ (getApplicationDataFolder().getFullPathName(), home + "/.config/Quorvelle");
    EXPECT_EQ (getDefaultStorageRoot().getFullPathName(), home + "/Music/Quorvelle");
    EXPECT_EQ (getStorageRootConfigFile().getFileName(), "storage-root");
}

TEST_F (HostIdentity, ValidateReportsEveryOutcome)
{
    auto regularFile = tmp / "plain.txt";
    ASSERT_TRUE (regularFile.replaceWithText ("x"));

    struct Case
    {
        juce::String path;
        StorageRootStatus expected;
    };
    // The double slash is judged as a network share although POSIX would accept it as an absolute
    // local path. The synced rows are found by a folder name further up, at any of the depths
    // tried here. The last row holds only while the temporary folder itself lies on a drive that
    // is neither removable nor network.
    const Case cases[] = {
        { "Music/Quorvelle", StorageRootStatus::notAbsolute },
        { "", StorageRootStatus::notAbsolute },
        { "//server/share/Quorvelle", StorageRootStatus::networkDrive },
        { regularFile.getChildFile ("Quorvelle").getFullPathName(), StorageRootStatus::notCreatable },
        // Even root cannot create a file in a /proc folder.
        { "/proc/self", StorageRootStatus::notWritable },
        { (tmp / "Dropbox/Quorvelle").getFullPathName(), StorageRootStatus::syncedFolderWarning },
        { (tmp / "stuff/Google Drive/Quorvelle").getFullPathName(), StorageRootStatus::syncedFolderWarning },
        { (tmp / "plain/Quorvelle").getFullPathName(), StorageRootStatus::ok },
    };

    for (auto& c : cases)
        EXPECT_EQ (validateStorageRoot (c.path), c.expected) << c.path;

    // The write probe is gone afterwards, and the folder it made stays.
    EXPECT_TRUE ((tmp / "plain/Quorvelle").isDirectory());
    EXPECT_FALSE ((tmp / "plain/Quorvelle/.quorvelle-write-test").exists());
}

TEST_F (HostIdentity, ValidateAsksTheDriveType)
{
    // Captured by reference, so assigning a new type changes what the installed probe answers at
    // the next validation.
    platform::DriveType type = platform::DriveType::removable;
    platform::setDriveInfoProbeForTesting ([&] (const juce::File&) {
        platform::DriveInfo d;
        d.type = type;
        return d;
    });

    const auto path = (tmp / "stick/Quorvelle").getFullPathName();
    EXPECT_EQ (validateStorageRoot (path), StorageRootStatus::removableDrive);
    EXPECT_FALSE ((tmp / "stick").exists()) << "a refused drive is not written to";
    type = platform::DriveType::optical;
    EXPECT_EQ (validateStorageRoot (path), StorageRootStatus::removableDrive);
    type = platform::DriveType::network;
    EXPECT_EQ (validateStorageRoot (path), StorageRootStatus::networkDrive);
    // Fixed comes last because a path that passes is created on disk, while the refused types must
    // leave nothing behind.
    type = platform::DriveType::fixed;
    EXPECT_EQ (validateStorageRoot (path), StorageRootStatus::ok);
}

TEST_F (HostIdentity, OneDriveVariablesMarkSyncedFolders)
{
    auto cloud = tmp / "Cloud Files";
    setenv ("OneDrive", "", 1);
    EXPECT_EQ (validateStorageRoot (cloud.getChildFile ("Quorvelle").getFullPathName()), StorageRootStatus::ok)
        << "an empty variable marks nothing";

    // The upper-cased value differs from the real path in case only, so this passes only if the
    // comparison ignores case. The first variable is still set but empty, so the match has to come
    // from this one.
    setenv ("OneDriveCommercial", cloud.getFullPathName().toUpperCase().toRawUTF8(), 1);
    EXPECT_EQ (validateStorageRoot (cloud.getChildFile ("Quorvelle").getFullPathName()),
               StorageRootStatus::syncedFolderWarning);
    // A sibling of the synced folder shares its parent but is not below it, and stays unmarked.
    EXPECT_EQ (validateStorageRoot ((tmp / "Elsewhere/Quorvelle").getFullPathName()), StorageRootStatus::ok);
}

TEST_F (HostIdentity, ResolveUsesAWritableConfiguredRoot)
{
    auto chosen = tmp / "Band/Quorvelle";
    // The blanks in front and the line end behind must be trimmed, or the path would be neither
    // absolute nor equal to the chosen one.
    writeConfig ("  " + chosen.getFullPathName() + "\n");
    EXPECT_TRUE (hasStorageRootConfig());
    EXPECT_EQ (resolveStorageRoot(), chosen);
    EXPECT_TRUE (chosen.isDirectory()) << "a missing configured root is created";
    EXPECT_EQ (getStorageRoot(), chosen);
    EXPECT_TRUE (storageLogLines().isEmpty());
}

TEST_F (HostIdentity, ResolveFallsBackToTheDefault)
{
    // Another last component: ignored silently.
    writeConfig ((tmp / "Band/Songs").getFullPathName());
    EXPECT_EQ (resolveStorageRoot(), getDefaultStorageRoot());
    EXPECT_TRUE (storageLogLines().isEmpty());

    // A root that cannot be made (below a regular file): logged, then the default.
    auto regularFile = tmp / "plain.txt";
    ASSERT_TRUE (regularFile.replaceWithText ("x"));
    const auto unusable = regularFile.getChildFile ("Quorvelle").getFullPathName();
    writeConfig (unusable);
    EXPECT_EQ (resolveStorageRoot(), getDefaultStorageRoot());
    // One line after two resolutions: the wrongly named root before added none.
    ASSERT_EQ (storageLogLines().size(), 1);
    // The whole text is compared, so any change to the wording of the log message has to be made
    // here as well.
    EXPECT_EQ (storageLogLines()[0],
               "[STORAGE-ROOT] config apunta a raiz inaccesible (" + unusable + ") -> fallback al default");
    EXPECT_FALSE (getDefaultStorageRoot().exists()) << "the default is returned without being created";

    // Empty and blank files count as no configuration.
    for (auto text : { "", "   \n\t " })
    {
        writeConfig (text);
        EXPECT_FALSE (hasStorageRootConfig());
        EXPECT_EQ (resolveStorageRoot(), getDefaultStorageRoot());
    }
}

TEST_F (HostIdentity, CachedRootChangesOnlyThroughPersist)
{
    auto first = tmp / "A/Quorvelle";
    writeConfig (first.getFullPathName());
    // This first call fills the cache that the rest of the case relies on.
    EXPECT_EQ (getStorageRoot(), first);

    // Editing the file is not seen by the cache.
    writeConfig ((tmp / "B/Quorvelle").getFullPathName());
    EXPECT_EQ (getStorageRoot(), first);

    // The name ends in the right word but is not equal to it: the whole last component has to
    // match. A refusal leaves the file as it was, still naming B, while the cache still holds A.
    EXPECT_FALSE (persistStorageRoot (tmp / "C/NotQuorvelle"));
    EXPECT_EQ (getStorageRootConfigFile().loadFileAsString(), (tmp / "B/Quorvelle").getFullPathName());

    auto chosen = tmp / "C/Quorvelle";
    EXPECT_TRUE (persistStorageRoot (chosen));
    // No cache reset in between: persisting has to update the cache together with the file.
    EXPECT_EQ (getStorageRoot(), chosen);
    EXPECT_EQ (getStorageRootConfigFile().loadFileAsString(), chosen.getFullPathName()) << "no line end";
}

TEST_F (HostIdentity, DefaultRootLibraryDetection)
{
    EXPECT_FALSE (defaultRootHasLibrary());
    auto root = getDefaultStorageRoot();
    // Creating the file also creates the missing root above it, so the check below sees an
    // existing root without a library.
    root.getChildFile ("Songs").create(); // a file named Songs is not a library
    EXPECT_FALSE (defaultRootHasLibrary());
    root.getChildFile ("Songs").deleteFile();
    root.getChildFile ("Pads").createDirectory();
    EXPECT_TRUE (defaultRootHasLibrary());
    // Removed before the next marker is tried, so that library.json is shown to be enough on its
    // own.
    root.getChildFile ("Pads").deleteRecursively();
    root.getChildFile ("library.json").replaceWithText ("{}");
    EXPECT_TRUE (defaultRootHasLibrary());
}

TEST_F (HostIdentity, DeviceIdIsCreatedStoredAndTrimmed)
{
    const auto id = getDeviceId();
    EXPECT_EQ (id.length(), 36);
    EXPECT_TRUE (id.containsOnly ("0123456789abcdef-"));
    // In the 8-4-4-4-12 layout, eight digits, a dash, four digits and a dash come first, which
    // puts the version digit at index 14.
    EXPECT_EQ (id[14], '4') << "version 4";
    EXPECT_EQ (getDeviceIdFile().loadFileAsString(), id);
    EXPECT_EQ (getDeviceId(), id);

    // An edited file holding another well-formed id is used, trimmed; any other text is replaced.
    ASSERT_TRUE (getDeviceIdFile().replaceWithText ("  0123abcd-0000-4000-8000-00000000beef \n"));
    // Without the reset the id cached above would be returned and the edited file never read.
    resetHostIdentityCachesForTesting();
    EXPECT_EQ (getDeviceId(), "0123abcd-0000-4000-8000-00000000beef");
    ASSERT_TRUE (getDeviceIdFile().replaceWithText ("my-own id"));
    resetHostIdentityCachesForTesting();
    // The text written has 9 characters, so a length of 36 shows that it was replaced.
    EXPECT_EQ (getDeviceId().length(), 36);

    // Blank or missing files give a new id.
    ASSERT_TRUE (getDeviceIdFile().replaceWithText (" \n"));
    resetHostIdentityCachesForTesting();
    const auto fresh = getDeviceId();
    EXPECT_EQ (fresh.length(), 36);
    EXPECT_NE (fresh, id);
}

TEST_F (HostIdentity, DeviceIdAndRootSurviveARestart)
{
    auto chosen = tmp / "Live/Quorvelle";
    ASSERT_TRUE (persistStorageRoot (chosen));
    const auto id = getDeviceId();

    // A fresh process on the same HOME: what it resolves, one a line.
    auto runChild = [&]() -> juce::StringArray {
        juce::ChildProcess child;
        // The helper program is looked for beside the test binary and has to be built into the
        // same folder.
        const auto exe = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("platform_host_identity_child");
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda returns
        // one.
        EXPECT_TRUE (child.start (exe.getFullPathName(), juce::ChildProcess::wantStdOut));
        // Reads until the child closes its output, and only then waits for its exit; waiting first
        // could stall a child whose pipe is full.
        const auto out = child.readAllProcessOutput();
        EXPECT_TRUE (child.waitForProcessToFinish (30000));
        EXPECT_EQ (child.getExitCode(), 0u);
        return juce::StringArray::fromLines (out.trimEnd());
    };

    auto lines = runChild();
    // The child prints the device id first and the root second.
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (lines[0], id);
    EXPECT_EQ (lines[1], chosen.getFullPathName());

    // Deleting the file gives a new id at the next start.
    getDeviceIdFile().deleteFile();
    lines = runChild();
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (lines[0].length(), 36);
    EXPECT_NE (lines[0], id);
}

TEST_F (HostIdentity, FirstResolutionRaceGivesOneAnswer)
{
    writeConfig ((tmp / "Race/Quorvelle").getFullPathName());

    constexpr int threads = 8;
    std::vector<juce::String> ids (threads), roots (threads);
    std::atomic<int> ready { 0 };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back ([&, t] {
            ++ready;
            // Holds every thread until all eight are running, so that their first calls overlap.
            // Otherwise an early thread could fill the caches before the last had started.
            while (ready.load() < threads) {}
            // Each thread writes only its own slot, so the vectors need no lock; they are read
            // after the joins.
            ids[(size_t) t] = getDeviceId();
            roots[(size_t) t] = getStorageRoot().getFullPathName();
        });
    for (auto& th : pool)
        th.join();

    for (int t = 1; t < threads; ++t)
    {
        EXPECT_EQ (ids[(size_t) t], ids[0]);
        EXPECT_EQ (roots[(size_t) t], roots[0]);
    }
    // The stored id must be the one that every thread was given, or the next start would come up
    // with another.
    EXPECT_EQ (getDeviceIdFile().loadFileAsString(), ids[0]);
    EXPECT_EQ (roots[0], (tmp / "Race/Quorvelle").getFullPathName());
}

// Start-up files put in place by hand or by another program: none may block the start, none may be
// read without bound, and what is not a usable text counts as no file.
TEST_F (HostIdentity, HostileStartupFilesCountAsNone)
{
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    const auto makeFifo = [] (const juce::File& f) { return ::mkfifo (f.getFullPathName().toRawUTF8(), 0600) == 0; };
    const auto linkTo = [] (const char* target) {
        return [target] (const juce::File& f) { return ::symlink (target, f.getFullPathName().toRawUTF8()) == 0; };
    };
    const auto holding = [] (std::string bytes) {
        return [bytes] (const juce::File& f) { return f.replaceWithData (bytes.data(), bytes.size()); };
    };
    const auto configured = (tmp / "elsewhere/Quorvelle").getFullPathName().toStdString();
    std::string randomBytes (2048, '\0');
    // The fixed seed gives the same bytes on every run.
    juce::Random (7).fillBitsRandomly (randomBytes.data(), randomBytes.size());

    // The padded row would be a valid path once trimmed, so only its size can rule it out. In the
    // last row the byte e9 followed by a slash is not valid UTF-8.
    const struct
    {
        const char* name;
        std::function<bool (const juce::File&)> make;
    } rows[] = {
        { "a FIFO", makeFifo },
        { "a link to /dev/zero", linkTo ("/dev/zero") },
        { "a link to /dev/urandom", linkTo ("/dev/urandom") },
        { "2 KB of random bytes", holding (randomBytes) },
        { "a valid path padded to 20 MB", holding (configured + std::string (20 * 1024 * 1024, ' ')) },
        { "a valid path in Latin-1", holding ((tmp / "caf").getFullPathName().toStdString() + "\xe9/Quorvelle") },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Clears the FIFO or link of the row before, since mkfifo and symlink fail on a name that
        // exists.
        getApplicationDataFolder().deleteRecursively();
        getApplicationDataFolder().createDirectory();
        resetHostIdentityCachesForTesting();
        ASSERT_TRUE (row.make (getStorageRootConfigFile()));
        ASSERT_TRUE (row.make (getDeviceIdFile()));

        EXPECT_FALSE (hasStorageRootConfig());
        EXPECT_EQ (getStorageRoot(), getDefaultStorageRoot()) << "as when no root is configured";
        // Nothing is logged, unlike for a readable path that cannot be used.
        EXPECT_TRUE (storageLogLines().isEmpty());

        const auto id = getDeviceId();
        EXPECT_EQ (id.length(), 36);
        EXPECT_TRUE (id.containsOnly ("0123456789abcdef-"));
        // This load ends only because a regular file is there by now; on the FIFO or the device
        // links it would not return.
        EXPECT_EQ (getDeviceIdFile().loadFileAsString(), id) << "the file is replaced by a regular one";
        // The Latin-1 byte must not be taken for the accented letter either, which would have made
        // a folder under its UTF-8 name.
        EXPECT_FALSE ((tmp / juce::String::fromUTF8 ("caf\xc3\xa9")).exists());
    }
}

// A Music folder where nothing can be made counts as missing: the root goes below ~/Music.
TEST_F (HostIdentity, UnusableMusicFolderFallsBackToTheHomeMusicFolder)
{
    const auto dirs = juce::File ("~/.config/user-dirs.dirs");
    dirs.getParentDirectory().createDirectory();
    ASSERT_TRUE (dirs.replaceWithText ("XDG_MUSIC_DIR=\"/proc\"\n"));
    const auto root = getDefaultStorageRoot();
    // SetUp does not remove this file, so it is deleted here, before the check, to keep it from
    // steering the default root of later cases.
    dirs.deleteFile();
    EXPECT_EQ (root.getFullPathName(), juce::File ("~").getFullPathName() + "/Music/Quorvelle");
}
