// The update library over a loopback feed, the jobs that use it, and the updater's swap.
#include "UpdateTestSupport.h"

#include "app/UpdateFlow.h"
#include "platform/UpdateSwap.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace quorvelle::test
{
namespace
{
// Every file below `folder` with its content, for "unchanged" checks.
std::map<juce::String, juce::String> contentsOf (const juce::File& folder)
{
    std::map<juce::String, juce::String> contents;
    for (const auto& file : folder.findChildFiles (juce::File::findFilesAndDirectories, true))
        contents[file.getRelativePathFrom (folder)] = file.isDirectory() ? "<dir>" : file.loadFileAsString();
    return contents;
}

class LoopbackFeed : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (install.createDirectory());
        ASSERT_TRUE (feed.createDirectory());
        ASSERT_TRUE (install.getChildFile ("quorvelle").replaceWithText ("old program"));
        ASSERT_TRUE (install.getChildFile ("data.txt").replaceWithText ("old data"));
        installPath = install.getFullPathName().toStdString();
        locator = { installPath.c_str(), "1.0.0" };
        before = contentsOf (install);
    }

    juce::File package (const std::vector<ZipItem>& items, const juce::String& name = "quorvelle-1.0.1.zip")
    {
        const auto file = feed.getChildFile (name);
        EXPECT_TRUE (writeZip (file, items));
        return file;
    }

    std::vector<ZipItem> goodItems() const
    {
        return { { "quorvelle", textBlock ("#!/bin/sh\nexit 0\n"), 0755 },
                 { "lib/", {}, 0755 },
                 { "lib/readme.txt", textBlock ("new data"), 0640 },
                 { "tool", textBlock ("tool"), 0700 } };
    }

    std::vector<juce::String> check (const juce::String& feedUrl)
    {
        std::vector<juce::String> versions;
        checkForUpdatesJob (feedUrl, [&versions] (const juce::String& v) { versions.push_back (v); }, platform::systemUpdateLibrary(), &locator);
        runMessageLoopFor (30);
        return versions;
    }

    int apply (const juce::String& feedUrl)
    {
        int quits = 0;
        applyUpdatesJob (feedUrl, [&quits] { ++quits; }, platform::systemUpdateLibrary(), &locator);
        runMessageLoopFor (30);
        return quits;
    }

    TempFolder temp;
    const juce::File install = temp / "app/install";
    const juce::File feed = temp / "feed";
    LoopbackFileServer server { feed };
    std::string installPath;
    qvu_UpdateLocator locator {};
    std::map<juce::String, juce::String> before;
};
} // namespace

TEST (UpdateLibraryRules, VersionsCompareNumericallyPartByPart)
{
    const struct
    {
        const char *a, *b;
        int expected; // 2: not comparable
    } cases[] = { { "1.0.10", "1.0.9", 1 }, { "1.0.9", "1.0.10", -1 }, { "1.0", "1.0.0", 0 }, { "2", "1.99.99", 1 },
                  { "1.0.1", "1.0.0", 1 },  { "01.0", "1.0", 0 },       { "1.x", "1.0", 2 },  { "", "1", 2 },
                  { "1..0", "1", 2 },       { "1.0.", "1", 2 },         { "-1", "1", 2 },     { "99999999999999999999999", "1", 2 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.a << " vs " << c.b);
        int result = 7;
        const bool comparable = platform::compareVersions (c.a, c.b, result);
        EXPECT_EQ (comparable ? result : 2, c.expected);
    }
}

TEST (UpdateLibraryRules, FeedsAreHttpsLoopbackHttpOrAFolder)
{
    const struct
    {
        const char* feed;
        bool accepted;
    } cases[] = { { "https://updates.example/q", true },      { "http://127.0.0.1:8080/feed", true }, { "http://127.9.0.1", true },
                  { "http://localhost:1/x", true },           { "http://[::1]:8/x", true },           { "/srv/feed", true },
                  { "file:///srv/feed", true },               { "http://10.0.0.1/feed", false },      { "http://example.com", false },
                  { "http://127.0.0.1@evil.test/", false },   { "http://128.0.0.1/", false },         { "http://127.0.0.256/", false },
                  { "http://localhost.evil.test/", false },   { "ftp://127.0.0.1/", false },          { "feed", false },
                  { "", false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.feed);
        EXPECT_EQ (platform::isAcceptedFeed (c.feed), c.accepted);
    }
}

TEST_F (LoopbackFeed, CheckReportsOnlyANewerReleaseFromAnAcceptedFeed)
{
    const auto zip = package (goodItems());
    const auto manifest = feed.getChildFile ("release.json");
    const auto writeRaw = [&] (const juce::String& json) { manifest.replaceWithText (json, false, false, "\n"); };

    writeManifest (feed, "1.0.1", zip);
    EXPECT_EQ (check (server.url()), std::vector<juce::String> { "1.0.1" });
    EXPECT_EQ (check (server.url() + "/"), std::vector<juce::String> { "1.0.1" });
    EXPECT_EQ (check (feed.getFullPathName()), std::vector<juce::String> { "1.0.1" });
    // A plain-http feed elsewhere is refused before anything is fetched.
    const auto requests = server.requestCount();
    EXPECT_TRUE (check ("http://192.0.2.1:" + juce::String (server.port())).empty());
    EXPECT_EQ (server.requestCount(), requests);

    const struct
    {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        { "same version", [&] { writeManifest (feed, "1.0.0", zip); } },
        { "older version", [&] { writeManifest (feed, "0.9.9", zip); } },
        { "not JSON", [&] { writeRaw ("{\"version\": \"1.0.1\""); } },
        { "nested a million deep", [&] { writeRaw (juce::String::repeatedString ("[", 1000000)); } },
        { "no version", [&] { writeRaw ("{\"package\": \"quorvelle-1.0.1.zip\", \"size\": 1, \"sha256\": \"" + sha256Of (zip) + "\"}"); } },
        { "version not numeric", [&] { writeRaw ("{\"version\": \"1.0.x\", \"package\": \"p.zip\", \"size\": 1, \"sha256\": \"" + sha256Of (zip) + "\"}"); } },
        { "package with a slash", [&] { writeRaw ("{\"version\": \"1.0.1\", \"package\": \"a/p.zip\", \"size\": 1, \"sha256\": \"" + sha256Of (zip) + "\"}"); } },
        { "package with dots", [&] { writeRaw ("{\"version\": \"1.0.1\", \"package\": \"..p.zip\", \"size\": 1, \"sha256\": \"" + sha256Of (zip) + "\"}"); } },
        { "no manifest", [&] { manifest.deleteFile(); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        c.prepare();
        EXPECT_TRUE (check (server.url()).empty());
    }

    juce::String stoppedUrl;
    {
        LoopbackFileServer stopped (feed);
        stoppedUrl = stopped.url();
    }
    writeManifest (feed, "1.0.1", zip);
    EXPECT_TRUE (check (stoppedUrl).empty());
    EXPECT_EQ (contentsOf (install), before);
}

TEST_F (LoopbackFeed, DownloadUnpacksThePackageBesideTheInstallWithItsModes)
{
    writeManifest (feed, "1.0.1", package (goodItems()));
    UpdateClient client (server.url(), platform::systemUpdateLibrary(), &locator);
    const auto update = client.checkForUpdates();
    ASSERT_TRUE (update.has_value());
    client.downloadUpdates (*update);

    const auto staging = platform::stagedInstallFolder (install);
    EXPECT_EQ (staging.getFullPathName(), install.getFullPathName() + ".staging");
    EXPECT_EQ (staging.getChildFile ("lib/readme.txt").loadFileAsString(), "new data");
    const struct
    {
        const char* name;
        mode_t mode;
    } modes[] = { { "quorvelle", 0755 }, { "lib/readme.txt", 0640 }, { "tool", 0700 } };
    for (const auto& m : modes)
    {
        struct stat info {};
        ASSERT_EQ (::stat (staging.getChildFile (m.name).getFullPathName().toRawUTF8(), &info), 0) << m.name;
        EXPECT_EQ (info.st_mode & 07777, m.mode) << m.name;
    }
    EXPECT_FALSE (juce::File (install.getFullPathName() + ".staging.zip").exists());
    EXPECT_EQ (contentsOf (install), before);
}

TEST_F (LoopbackFeed, BadPackagesAreRefusedWithTheInstallUnchanged)
{
    const auto staging = platform::stagedInstallFolder (install);
    const struct
    {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        { "wrong SHA-256", [&] {
              const auto zip = package (goodItems());
              writeManifest (feed, "1.0.1", zip);
              auto text = feed.getChildFile ("release.json").loadFileAsString();
              feed.getChildFile ("release.json").replaceWithText (text.replace (sha256Of (zip), juce::String::repeatedString ("0", 64)));
          } },
        { "size larger than declared", [&] {
              const auto zip = package (goodItems());
              writeManifest (feed, "1.0.1", zip);
              auto text = feed.getChildFile ("release.json").loadFileAsString();
              feed.getChildFile ("release.json").replaceWithText (text.replace ("\"size\": " + juce::String (zip.getSize()), "\"size\": " + juce::String (zip.getSize() - 1)));
          } },
        { "size smaller than declared", [&] {
              const auto zip = package (goodItems());
              writeManifest (feed, "1.0.1", zip);
              auto text = feed.getChildFile ("release.json").loadFileAsString();
              feed.getChildFile ("release.json").replaceWithText (text.replace ("\"size\": " + juce::String (zip.getSize()), "\"size\": " + juce::String (zip.getSize() + 1)));
          } },
        { "entry outside the staging folder", [&] {
              auto items = goodItems();
              items.push_back ({ "lib/../../evil", textBlock ("x"), 0644 });
              writeManifest (feed, "1.0.1", package (items));
          } },
        { "absolute entry", [&] {
              auto items = goodItems();
              items.push_back ({ "/tmp/evil-absolute", textBlock ("x"), 0644 });
              writeManifest (feed, "1.0.1", package (items));
          } },
        { "entry named from a home folder, longer than the staging path", [&] {
              auto items = goodItems();
              items.push_back ({ "~" + juce::String::repeatedString ("q", staging.getFullPathName().length() + 8), textBlock ("x"), 0644 });
              writeManifest (feed, "1.0.1", package (items));
          } },
        // A name made only of dots is one the folder listing used to remove an install skips:
        // such a file would keep the replaced install from ever being removed.
        { "entry named only with dots", [&] {
              auto items = goodItems();
              items.push_back ({ "lib/.....", textBlock ("x"), 0644 });
              writeManifest (feed, "1.0.1", package (items));
          } },
        // The swap marks the install it moves aside with this name: a package folder of that name
        // would keep the replaced install from ever being removed, and so block later updates.
        { "a top folder named as the swap's marker", [&] {
              auto items = goodItems();
              items.push_back ({ juce::String (platform::replacedMarkerName) + "/", {}, 0755 });
              items.push_back ({ juce::String (platform::replacedMarkerName) + "/x", textBlock ("x"), 0644 });
              writeManifest (feed, "1.0.1", package (items));
          } },
        { "a top file named as the swap's marker", [&] {
              auto items = goodItems();
              items.push_back ({ platform::replacedMarkerName, textBlock ("x"), 0644 });
              writeManifest (feed, "1.0.1", package (items));
          } },
        { "no program in the package", [&] { writeManifest (feed, "1.0.1", package ({ { "tool", textBlock ("tool"), 0755 } })); } },
        // What an entry writes is what its data expands to, whatever it declares.
        { "an entry whose data expands past the size it declares", [&] {
              auto items = goodItems();
              items.push_back ({ "lib/zeros.bin", juce::MemoryBlock (16 << 20, true), 0644, true, 5000 });
              writeManifest (feed, "1.0.1", package (items));
          } },
        { "an entry holding fewer bytes than it declares", [&] {
              auto items = goodItems();
              items.push_back ({ "lib/short.bin", textBlock ("short"), 0644, false, 500 });
              writeManifest (feed, "1.0.1", package (items));
          } },
        { "not a zip", [&] {
              const auto file = feed.getChildFile ("quorvelle-1.0.1.zip");
              file.replaceWithText ("this is not a zip file");
              writeManifest (feed, "1.0.1", file);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        c.prepare();
        CapturingLogger logger;
        EXPECT_EQ (apply (server.url()), 0);
        // The refusal is logged once, with its reason.
        EXPECT_EQ (logger.count ("Update FAILED: the package of version 1.0.1 was refused ("), 1) << logger.text();
        EXPECT_EQ (logger.count ("; the installed program is kept"), 1) << logger.text();
        EXPECT_EQ (contentsOf (install), before);
        EXPECT_FALSE (staging.exists());
        EXPECT_FALSE ((temp / "app/evil").exists());
        EXPECT_FALSE (juce::File ("/tmp/evil-absolute").exists());
        juce::StringArray besideInstall;
        for (const auto& f : install.getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false))
            besideInstall.add (f.getFileName());
        besideInstall.sort (false);
        EXPECT_EQ (besideInstall.joinIntoString (","), "install,install.update.lock");
    }
}

TEST_F (LoopbackFeed, ASecondUpdateWaitsForTheLockAndAnInstallWithoutUpdaterIsNotApplied)
{
    writeManifest (feed, "1.0.1", package (goodItems()));
    const auto lockPath = install.getFullPathName() + ".update.lock";
    const int held = ::open (lockPath.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (held, 0);
    ASSERT_EQ (::flock (held, LOCK_EX), 0);
    UpdateClient client (server.url(), platform::systemUpdateLibrary(), &locator);
    const auto update = client.checkForUpdates();
    ASSERT_TRUE (update.has_value());
    try
    {
        client.downloadUpdates (*update);
        ADD_FAILURE() << "a download ran beside a held lock";
    }
    catch (const UpdateError& e)
    {
        EXPECT_STREQ (e.what(), "another update is in progress");
    }
    ::close (held);

    // Downloaded and staged, but this install has no updater to hand it to: no quit.
    EXPECT_EQ (apply (server.url()), 0);
    EXPECT_TRUE (platform::stagedInstallFolder (install).getChildFile ("quorvelle").existsAsFile());
    EXPECT_EQ (contentsOf (install), before);
}

TEST (UpdateSwap, TwoRenamesWithTheOldInstallKeptAndRolledBackOnFailure)
{
    TempFolder temp;
    const auto install = temp / "install";
    const auto staging = platform::stagedInstallFolder (install);
    ASSERT_TRUE (install.createDirectory() && staging.createDirectory());
    ASSERT_TRUE (install.getChildFile ("quorvelle").replaceWithText ("old"));
    ASSERT_TRUE (staging.getChildFile ("quorvelle").replaceWithText ("new"));

    juce::String error;
    ASSERT_TRUE (platform::swapInInstall (install, staging, error)) << error;
    EXPECT_EQ (install.getChildFile ("quorvelle").loadFileAsString(), "new");
    const auto old = platform::replacedInstallFolder (install);
    EXPECT_EQ (old.getChildFile ("quorvelle").loadFileAsString(), "old");
    EXPECT_FALSE (staging.exists());

    // Nothing staged: the install stays, and the leftover of the last swap is gone, whatever its
    // files are named (a folder listing skips names of dots only), in folders of any mode.
    ASSERT_TRUE (old.getChildFile ("lib").createDirectory() && old.getChildFile ("...").createDirectory());
    ASSERT_TRUE (old.getChildFile ("lib/.....").replaceWithText ("dots"));
    ASSERT_TRUE (old.getChildFile (".../x").replaceWithText ("x"));
    ASSERT_EQ (::chmod (old.getChildFile ("lib").getFullPathName().toRawUTF8(), 0500), 0);
    EXPECT_FALSE (platform::swapInInstall (install, staging, error));
    EXPECT_EQ (install.getChildFile ("quorvelle").loadFileAsString(), "new");
    platform::removeReplacedInstall (install);
    EXPECT_FALSE (old.exists());

    // A folder at "<install>.old" that no swap made is never removed.
    ASSERT_TRUE (old.createDirectory() && staging.createDirectory());
    ASSERT_TRUE (old.getChildFile ("keep").replaceWithText ("user data"));
    ASSERT_TRUE (staging.getChildFile ("quorvelle").replaceWithText ("newer"));
    EXPECT_FALSE (platform::swapInInstall (install, staging, error));
    platform::removeReplacedInstall (install);
    EXPECT_EQ (old.getChildFile ("keep").loadFileAsString(), "user data");
    EXPECT_EQ (install.getChildFile ("quorvelle").loadFileAsString(), "new");

    // A second rename that fails undoes the first: a staged folder on another file system
    // (the test's private /dev/shm) cannot be renamed in.
    ASSERT_TRUE (old.deleteRecursively());
    const auto otherFileSystem = juce::File ("/dev/shm").getChildFile ("quorvelle-swap-" + juce::String (::getpid()));
    ASSERT_TRUE (otherFileSystem.getChildFile ("staging").createDirectory());
    ASSERT_TRUE (otherFileSystem.getChildFile ("staging/quorvelle").replaceWithText ("elsewhere"));
    EXPECT_FALSE (platform::swapInInstall (install, otherFileSystem.getChildFile ("staging"), error));
    EXPECT_TRUE (error.startsWith ("cannot move the staged install in")) << error;
    EXPECT_EQ (install.getChildFile ("quorvelle").loadFileAsString(), "new");
    EXPECT_FALSE (old.exists());
    otherFileSystem.deleteRecursively();
}

// The cap of an unpack counts every byte written, each entry's own and those of entries that
// name one piece of data between them; a package exactly at the cap is unpacked.
TEST (UpdatePackage, WhatIsWrittenCountsAgainstTheCap)
{
    TempFolder temp;
    const auto zip = temp / "package.zip";
    const auto staging = temp / "install.staging";
    const juce::int64 block = 64 * 1024;
    const ZipItem program { "quorvelle", textBlock ("#!/bin/sh\n"), 0755 };
    const auto programBytes = (juce::int64) program.data.getSize();
    const std::vector<ZipItem> two { program, { "a.bin", juce::MemoryBlock ((size_t) block, true) },
                                     { "b.bin", juce::MemoryBlock ((size_t) block, true), 0644, true } };
    std::vector<ZipItem> shared { program, { "d0", juce::MemoryBlock ((size_t) block, true), 0644, true } };
    for (int i = 1; i < 8; ++i)
        shared.push_back ({ "d" + juce::String (i), {}, 0644, false, -1, 1 });

    const struct
    {
        const char* name;
        const std::vector<ZipItem>& items;
        juce::int64 cap;
        bool unpacked;
    } cases[] = {
        { "two entries exactly at the cap", two, programBytes + 2 * block, true },
        { "two entries one byte past the cap", two, programBytes + 2 * block - 1, false },
        { "eight entries sharing one piece of data, at the cap", shared, programBytes + 8 * block, true },
        { "eight entries sharing one piece of data, past the cap", shared, programBytes + 8 * block - 1, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (writeZip (zip, c.items));
        juce::String error;
        EXPECT_EQ (platform::unpackUpdatePackage (zip, staging, c.cap, error), c.unpacked) << error;
        if (! c.unpacked)
        {
            EXPECT_EQ (error, "package unpacks to more than the cap");
            EXPECT_FALSE (staging.exists());
            continue;
        }
        juce::int64 total = 0;
        for (const auto& item : c.items)
        {
            total += staging.getChildFile (item.name).getSize();
            if (item.name != "quorvelle")
            {
                EXPECT_EQ (staging.getChildFile (item.name).getSize(), block) << item.name;
            }
        }
        EXPECT_EQ (total, c.cap);
    }
}

// As an ordinary user, where a folder's mode stops what it does not allow: three packages in a
// row whose folders are read-only (as a zip of a read-only tree carries them) are each unpacked
// (over the staging an earlier unpack left), swapped in, and their replaced install removed at
// the next start, so that none blocks the next.
TEST (UpdateSwap, AsAnOrdinaryUserReadOnlyFoldersBlockNoLaterUpdate)
{
    TempFolder temp;
    ASSERT_EQ (::chmod (temp.folder().getFullPathName().toRawUTF8(), 0755), 0);
    const auto home = temp / "user";
    ASSERT_TRUE (home.createDirectory() && giveToOrdinaryUser (home));

    std::string why;
    const auto answer = runAsOrdinaryUser ([&home]() -> std::string
    {
        std::string failures;
        const auto check = [&failures] (bool held, const juce::String& what)
        {
            if (! held)
                failures += what.toStdString() + "\n";
        };
        const auto install = home.getChildFile ("install");
        const auto staging = platform::stagedInstallFolder (install);
        const auto old = platform::replacedInstallFolder (install);
        check (install.createDirectory() && install.getChildFile ("quorvelle").replaceWithText ("v0"), "no first install");
        for (int round = 1; round <= 3; ++round)
        {
            const auto version = "v" + juce::String (round);
            // The folders come before what they hold, as `zip -r` lists them; in the second
            // package, after it.
            const auto zip = home.getChildFile ("package-" + version + ".zip");
            std::vector<ZipItem> items { { "quorvelle", textBlock (version), 0555 },
                                         { "lib/", {}, 0555 },
                                         { "lib/deep/", {}, 0500 },
                                         { "lib/deep/data.txt", textBlock (version), 0444 },
                                         { "lib/shut/", {}, 0 },
                                         { "lib/readme.txt", textBlock (version), 0444 } };
            if (round == 2)
                std::reverse (items.begin(), items.end());
            check (writeZip (zip, items), version + ": no package");
            // A staged install of the same package is there already: the unpack replaces it.
            for (int unpack = 0; unpack < 2; ++unpack)
            {
                juce::String error;
                const bool unpacked = platform::unpackUpdatePackage (zip, staging, platform::unpackedPackageCap, error);
                check (unpacked, version + ": unpack: " + error);
            }
            check (::chmod (staging.getChildFile ("lib/shut").getFullPathName().toRawUTF8(), 0) == 0, version + ": no shut folder");
            check (platform::removeReplacedInstall (install), version + ": the last replaced install stays at the start");
            check (! old.exists(), version + ": " + old.getFullPathName() + " is left");
            juce::String error;
            const bool swapped = platform::swapInInstall (install, staging, error);
            check (swapped, version + ": not swapped in: " + error);
            check (install.getChildFile ("quorvelle").loadFileAsString() == version, version + ": not the installed program");
            check (install.getChildFile ("lib/deep/data.txt").loadFileAsString() == version, version + ": lib/deep/data.txt");
            check (! staging.exists(), version + ": the staging is left");
            check (old.getChildFile (platform::replacedMarkerName).existsAsFile(), version + ": the replaced install has no marker");
        }
        check (platform::removeReplacedInstall (install) && ! old.exists(), "the last replaced install is left");
        check (platform::removeFolderTree (install) && ! install.exists(), "the install cannot be removed");
        return failures;
    }, why);
    if (! answer.has_value())
        GTEST_SKIP() << "cannot act as an ordinary user: " << why;
    EXPECT_EQ (*answer, "");
}

// A removal that cannot finish (an entry of another owner) leaves the marker of the replaced
// install, so that the next start removes the rest once it can; the swap that finds it there
// removes it first.
TEST (UpdateSwap, AsAnOrdinaryUserAHalfRemovedInstallKeepsItsMarker)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the test runs as an ordinary user: it cannot make an entry of another owner to stop a removal";
    TempFolder temp;
    ASSERT_EQ (::chmod (temp.folder().getFullPathName().toRawUTF8(), 0755), 0);
    const auto install = temp / "install";
    const auto old = platform::replacedInstallFolder (install);
    const auto marker = old.getChildFile (platform::replacedMarkerName);
    const auto stuck = old.getChildFile ("stuck");
    ASSERT_TRUE (install.createDirectory() && install.getChildFile ("quorvelle").replaceWithText ("installed"));
    ASSERT_TRUE (old.getChildFile ("lib").createDirectory() && stuck.createDirectory());
    ASSERT_TRUE (marker.create() && old.getChildFile ("lib/readme.txt").replaceWithText ("old"));
    ASSERT_TRUE (stuck.getChildFile ("file").replaceWithText ("root's"));
    for (const auto& item : old.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no))
        if (! item.isAChildOf (stuck) && item != stuck)
        {
            ASSERT_TRUE (giveToOrdinaryUser (item));
        }
    ASSERT_TRUE (giveToOrdinaryUser (old) && giveToOrdinaryUser (install) && giveToOrdinaryUser (temp.folder()));
    ASSERT_EQ (::chmod (old.getChildFile ("lib").getFullPathName().toRawUTF8(), 0555), 0);

    std::string why;
    const auto remove = [&] { return runAsOrdinaryUser ([&] { return platform::removeReplacedInstall (install) ? "removed" : "left"; }, why); };
    const auto first = remove();
    if (! first.has_value())
        GTEST_SKIP() << "cannot act as an ordinary user: " << why;
    EXPECT_EQ (*first, "left");
    EXPECT_TRUE (marker.existsAsFile());
    EXPECT_FALSE (old.getChildFile ("lib").exists());
    EXPECT_TRUE (stuck.getChildFile ("file").existsAsFile());

    ASSERT_TRUE (giveToOrdinaryUser (stuck) && giveToOrdinaryUser (stuck.getChildFile ("file")));
    const auto second = runAsOrdinaryUser ([&]() -> std::string
    {
        const auto staging = platform::stagedInstallFolder (install);
        juce::String error;
        if (! staging.createDirectory() || ! staging.getChildFile ("quorvelle").replaceWithText ("new"))
            return "no staged install";
        if (! platform::swapInInstall (install, staging, error))
            return ("not swapped in: " + error).toStdString();
        return old.getChildFile ("stuck").exists() ? "the half-removed install is still there" : "";
    }, why);
    ASSERT_TRUE (second.has_value()) << why;
    EXPECT_EQ (*second, "");
    EXPECT_EQ (install.getChildFile ("quorvelle").loadFileAsString(), "new");
    EXPECT_EQ (old.getChildFile ("quorvelle").loadFileAsString(), "installed");
}

TEST (UpdateSwap, WaitingForAProcessSeesItsEndAlsoBeforeItIsReaped)
{
    const auto spawn = [] (const char* seconds)
    {
        const char* argv[] = { "/bin/sleep", seconds, nullptr };
        pid_t pid = -1;
        posix_spawn (&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**> (argv), environ);
        return pid;
    };

    const auto running = spawn ("30");
    ASSERT_GT (running, 0);
    EXPECT_FALSE (platform::waitForProcessEnd (running, 50));
    ::kill (running, SIGKILL);
    EXPECT_TRUE (platform::waitForProcessEnd (running, 20000)); // a zombie until reaped below
    int status = 0;
    ::waitpid (running, &status, 0);
}
} // namespace quorvelle::test
