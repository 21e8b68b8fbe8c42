// The whole update flow: an installed copy of the program checks a loopback feed, downloads the
// package, quits, and the updater swaps the install and starts the new program; as an ordinary
// user, update after update.
#include "ProgramProcess.h"
#include "UpdateTestSupport.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::test
{
TEST (UpdateFlowE2E, CheckReportsTheReleaseAndApplySwapsTheInstallAndRestarts)
{
    TempFolder temp;
    const auto install = temp / "Quorvelle";
    const auto feed = temp / "feed";
    ASSERT_TRUE (install.createDirectory() && feed.createDirectory());
    const juce::File build (juce::SystemStats::getEnvironmentVariable ("QUORVELLE_BUILD_DIR", "."));
    for (const char* name : { "quorvelle", "quorvelle-update" })
    {
        ASSERT_TRUE (build.getChildFile (name).copyFileTo (install.getChildFile (name))) << name;
        ASSERT_TRUE (install.getChildFile (name).setExecutePermission (true));
    }

    // The new release's program only leaves a marker with its arguments.
    const auto marker = temp / "restarted.txt";
    const auto script = "#!/bin/sh\necho \"started $*\" > '" + marker.getFullPathName() + ".tmp'\nmv '" + marker.getFullPathName()
                        + ".tmp' '" + marker.getFullPathName() + "'\n";
    const auto package = feed.getChildFile ("quorvelle-1.0.1.zip");
    ASSERT_TRUE (writeZip (package, { { "quorvelle", textBlock (script), 0755 }, { "notes.txt", textBlock ("1.0.1"), 0644 } }));
    writeManifest (feed, "1.0.1", package);

    LoopbackFileServer server (feed);
    ::setenv ("QUORVELLE_UPDATE_FEED", server.url().toRawUTF8(), 1);
    ProgramProcess program ({ "--bridge-stdio" }, install.getChildFile ("quorvelle").getFullPathName().toStdString());
    ::unsetenv ("QUORVELLE_UPDATE_FEED");
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", 45000).has_value()) << program.stderrText();

    program.send (makeObject ({ { "action", "CHECK_FOR_UPDATES" } }));
    const auto first = program.waitForAction ("UPDATE_AVAILABLE", 30000);
    ASSERT_TRUE (first.has_value()) << program.stderrText();
    program.send (makeObject ({ { "action", "CHECK_FOR_UPDATES" } }));
    const auto second = program.waitForAction ("UPDATE_AVAILABLE", 30000, *first + 1);
    ASSERT_TRUE (second.has_value());
    EXPECT_EQ (juce::JSON::toString (program.events()[*first], true), R"({"action": "UPDATE_AVAILABLE", "version": "1.0.1"})");
    EXPECT_EQ (program.events()[*second]["version"].toString(), "1.0.1");

    program.send (makeObject ({ { "action", "APPLY_UPDATE" } }));
    EXPECT_EQ (program.waitForExit (60000), std::optional<int> (0)) << program.stderrText();

    for (int i = 0; i < 6000 && ! marker.existsAsFile(); ++i)
        juce::Thread::sleep (5);
    EXPECT_EQ (marker.loadFileAsString(), "started \n");
    EXPECT_EQ (install.getChildFile ("quorvelle").loadFileAsString(), script);
    EXPECT_EQ (install.getChildFile ("notes.txt").loadFileAsString(), "1.0.1");
    const auto old = juce::File (install.getFullPathName() + ".old");
    EXPECT_EQ (old.getChildFile ("quorvelle").getSize(), build.getChildFile ("quorvelle").getSize());
    EXPECT_FALSE (juce::File (install.getFullPathName() + ".staging").exists());
    EXPECT_FALSE (juce::File (install.getFullPathName() + ".staging.zip").exists());
}

// Three updates in a row through a folder feed and APPLY_UPDATE, as an ordinary user (a root test
// runs the program as "nobody": modes do not stop root), of packages whose lib/ folder is
// read-only as a zip of a read-only tree carries it: each is swapped in, the replaced install of
// the one before is removed at the next start, and none blocks the next. Then a swap that cannot
// happen (a folder of the user's own at "<install>.old") is written to the program's log and the
// installed program is started again.
TEST (UpdateFlowE2E, UpdatesInARowAsAnOrdinaryUserEachSwapInAndAFailedSwapIsLogged)
{
    TempFolder temp;
    ASSERT_EQ (::chmod (temp.folder().getFullPathName().toRawUTF8(), 0755), 0);
    std::string why;
    if (! runAsOrdinaryUser ([] { return std::string(); }, why).has_value())
        GTEST_SKIP() << "cannot act as an ordinary user: " << why;

    const auto user = temp / "user";
    const auto home = user.getChildFile ("home");
    const auto install = user.getChildFile ("Quorvelle");
    const auto feed = user.getChildFile ("feed");
    const auto marker = user.getChildFile ("restarted.txt");
    const auto old = juce::File (install.getFullPathName() + ".old");
    const auto staging = juce::File (install.getFullPathName() + ".staging");
    ASSERT_TRUE (home.createDirectory() && install.createDirectory() && feed.createDirectory());
    const juce::File build (juce::SystemStats::getEnvironmentVariable ("QUORVELLE_BUILD_DIR", "."));
    const auto realProgram = build.getChildFile ("quorvelle");
    ASSERT_TRUE (build.getChildFile ("quorvelle-update").copyFileTo (install.getChildFile ("quorvelle-update")));
    ASSERT_EQ (::chmod (install.getChildFile ("quorvelle-update").getFullPathName().toRawUTF8(), 0755), 0);
    ASSERT_TRUE (install.getChildFile ("quorvelle").replaceWithText ("#!/bin/sh\n"));
    juce::MemoryBlock helper;
    ASSERT_TRUE (build.getChildFile ("quorvelle-update").loadFileAsData (helper));
    const auto giveAll = [&]
    {
        bool given = giveToOrdinaryUser (user);
        for (const auto& item : user.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no))
            given = giveToOrdinaryUser (item) && given;
        return given;
    };

    // Each release's program only leaves a marker with its version; the program that takes the
    // request is the built one, placed in the install as the release before would have it.
    const auto release = [&] (const juce::String& version)
    {
        const auto script = "#!/bin/sh\necho \"started " + version + "\" > '" + marker.getFullPathName() + ".tmp'\nmv '" + marker.getFullPathName()
                            + ".tmp' '" + marker.getFullPathName() + "'\n";
        const auto package = feed.getChildFile ("quorvelle-" + version + ".zip");
        EXPECT_TRUE (writeZip (package, { { "quorvelle", textBlock (script), 0755 },
                                          { "quorvelle-update", helper, 0755 },
                                          { "notes.txt", textBlock (version), 0644 },
                                          { "lib/", {}, 0555 },
                                          { "lib/readme.txt", textBlock (version), 0444 } }));
        writeManifest (feed, version, package);
    };
    const auto applyAsUser = [&] (const std::function<void()>& beforeApply)
    {
        marker.deleteFile();
        EXPECT_TRUE (realProgram.copyFileTo (install.getChildFile ("quorvelle-real")));
        EXPECT_EQ (::chmod (install.getChildFile ("quorvelle-real").getFullPathName().toRawUTF8(), 0755), 0);
        EXPECT_TRUE (giveAll());
        std::vector<std::string> arguments { install.getChildFile ("quorvelle-real").getFullPathName().toStdString(), "--bridge-stdio" };
        std::string program = arguments.front();
        if (::geteuid() == 0)
        {
            arguments.insert (arguments.begin(), { "--reuid=65534", "--regid=65534", "--clear-groups", "--" });
            program = "/usr/bin/setpriv";
        }
        const auto h = home.getFullPathName().toStdString();
        ProgramProcess running (arguments, program,
                                { "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config", "XDG_DATA_HOME=" + h + "/.local/share", "XDG_CACHE_HOME=" + h + "/.cache",
                                  "XDG_RUNTIME_DIR=" + h + "/.run", "QUORVELLE_UPDATE_FEED=" + feed.getFullPathName().toStdString() });
        ASSERT_TRUE (running.waitForAction ("BACKEND_READY", 45000).has_value()) << running.stderrText();
        beforeApply();
        running.send (makeObject ({ { "action", "APPLY_UPDATE" } }));
        ASSERT_EQ (running.waitForExit (60000), std::optional<int> (0)) << running.stderrText();
        // The updater starts the program once it is done.
        for (int i = 0; i < 6000 && ! marker.existsAsFile(); ++i)
            juce::Thread::sleep (5);
    };

    for (const juce::String version : { "1.0.1", "1.0.2", "1.0.3" })
    {
        SCOPED_TRACE (version);
        release (version);
        applyAsUser ([] {});
        EXPECT_EQ (marker.loadFileAsString(), "started " + version + "\n");
        EXPECT_EQ (install.getChildFile ("notes.txt").loadFileAsString(), version);
        EXPECT_EQ (install.getChildFile ("lib/readme.txt").loadFileAsString(), version);
        struct stat info {};
        EXPECT_EQ (::stat (install.getChildFile ("lib").getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 07777, 0555u);
        EXPECT_TRUE (old.getChildFile (".quorvelle-replaced").existsAsFile());
        EXPECT_FALSE (staging.exists());
    }

    // A folder of the user's own where the replaced install goes: the swap is refused, the log
    // says so, and the installed program starts again.
    release ("1.0.4");
    const auto foreign = old.getChildFile ("keep.txt");
    applyAsUser ([&]
    {
        ASSERT_FALSE (old.exists()) << "the start removes the replaced install";
        ASSERT_TRUE (old.createDirectory() && foreign.replaceWithText ("the user's"));
        ASSERT_TRUE (giveToOrdinaryUser (old) && giveToOrdinaryUser (foreign));
    });
    EXPECT_EQ (marker.loadFileAsString(), "started 1.0.3\n");
    EXPECT_EQ (install.getChildFile ("notes.txt").loadFileAsString(), "1.0.3");
    EXPECT_EQ (foreign.loadFileAsString(), "the user's");
    const auto logs = home.findChildFiles (juce::File::findFiles, true, "quorvelle.log");
    ASSERT_EQ (logs.size(), 1);
    struct stat logInfo {};
    ASSERT_EQ (::stat (logs[0].getFullPathName().toRawUTF8(), &logInfo), 0);
    EXPECT_EQ (logInfo.st_uid, ordinaryUserId()) << "the program ran as the ordinary user";
    const auto log = logs[0].loadFileAsString();
    EXPECT_TRUE (log.contains ("Update FAILED: the staged install at " + staging.getFullPathName() + " was not swapped in (" + old.getFullPathName()
                               + " exists and is not a replaced install); the installed program is kept"))
        << log.getLastCharacters (3000);
    EXPECT_TRUE (log.contains ("Update: the staged install is swapped in at " + install.getFullPathName())) << log.getLastCharacters (3000);
}
} // namespace quorvelle::test
