// The program's start with hostile files in its application-data folder: it always reports
// BACKEND_READY, or, where the single-instance lock cannot be made, exits 1 saying what failed.
#include "tests/app/ProgramProcess.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
// Starts the real program against a throwaway home folder whose startup files have been replaced
// by something unreadable, endless or malformed, then checks its events, log and exit code.
// FreshHome sets HOME first, the test plants files under appData(), and only then is
// ProgramProcess created, since the child takes its environment at launch. The tests that reach
// BACKEND_READY close stdin to end the program with status 0, while the lock test expects it to
// exit by itself.
constexpr int startupMs = 45000;

// Points HOME at a fresh folder for the program started in its scope.
class FreshHome
{
public:
    FreshHome() : saved (std::getenv ("HOME") != nullptr ? std::getenv ("HOME") : "")
    {
        ::setenv ("HOME", home.folder().getFullPathName().toRawUTF8(), 1);
        appData().createDirectory();
    }
    // The destructor body runs before the members are destroyed, so HOME points away from the
    // temporary folder before that folder goes.
    ~FreshHome() { ::setenv ("HOME", saved.c_str(), 1); }
    juce::File appData() const { return home / ".config/Quorvelle"; }

private:
    TempFolder home;
    std::string saved;
};

TEST (StartupFiles, EachHostileFileStillReachesBackendReady)
{
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain read of such a
    // file would hang the start.
    const auto fifo = [] (const juce::File& f) { return ::mkfifo (f.getFullPathName().toRawUTF8(), 0600) == 0; };
    // The two devices never reach end of file, so reading one whole would not finish. The lambda
    // keeps only the pointer, which is enough for string literals.
    const auto link = [] (const char* target) {
        return [target] (const juce::File& f) { return ::symlink (target, f.getFullPathName().toRawUTF8()) == 0; };
    };
    const struct
    {
        const char* name;
        std::function<bool (const juce::File&)> make;
    } rows[] = {
        { "FIFOs", fifo },
        { "links to /dev/zero", link ("/dev/zero") },
        { "links to /dev/urandom", link ("/dev/urandom") },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        FreshHome home;
        ASSERT_TRUE (row.make (home.appData().getChildFile ("storage-root")));
        ASSERT_TRUE (row.make (home.appData().getChildFile ("device-id")));

        ProgramProcess program;
        const auto index = program.waitForAction ("BACKEND_READY", startupMs);
        ASSERT_TRUE (index.has_value()) << program.stderrText();
        const auto ready = program.events()[*index];
        EXPECT_EQ (ready.getProperty ("deviceId", {}).toString().length(), 36);
        // The default is false, so a missing property fails here too; the nested-file test expects
        // false and therefore defaults to true.
        EXPECT_TRUE (static_cast<bool> (ready.getProperty ("storageRootNeedsChoice", false))) << "as with no saved root";
        program.closeStdin();
        EXPECT_EQ (program.waitForExit (startupMs), 0);
    }
}

TEST (StartupFiles, NestedJsonFilesAreTakenAsCorruptAndTheProgramStarts)
{
    // Two million levels: a parser that recursed once per level ended the program at every start.
    FreshHome home;
    // Two steps up from HOME/.config/Quorvelle is HOME, which gives HOME/Band/Quorvelle as the
    // saved root.
    const auto root = home.appData().getParentDirectory().getParentDirectory().getChildFile ("Band/Quorvelle");
    ASSERT_TRUE (root.createDirectory().wasOk());
    ASSERT_TRUE (home.appData().getChildFile ("storage-root").replaceWithText (root.getFullPathName()));
    const auto nested = std::string (2000000, '[');
    ASSERT_TRUE (root.getChildFile ("upload-queue.json").replaceWithData (nested.data(), nested.size()));
    ASSERT_TRUE (home.appData().getChildFile ("gpu-mode.json").replaceWithData (nested.data(), nested.size()));

    ProgramProcess program;
    const auto index = program.waitForAction ("BACKEND_READY", startupMs);
    ASSERT_TRUE (index.has_value()) << program.stderrText().substr (0, 4000);
    EXPECT_FALSE (static_cast<bool> (program.events()[*index].getProperty ("storageRootNeedsChoice", true)));
    program.closeStdin();
    EXPECT_EQ (program.waitForExit (startupMs), 0);

    EXPECT_NE (program.stderrText().find ("[UploadQueue] Corrupted queue file (not array), starting fresh: "
                                          + root.getChildFile ("upload-queue.json").getFullPathName().toStdString()),
               std::string::npos) << program.stderrText().substr (0, 6000);
    const auto copies = root.findChildFiles (juce::File::findFiles, false, "upload-queue.corrupt-*.json");
    // Stops the test here if there is no copy, as copies[0] is read next.
    ASSERT_EQ (copies.size(), 1);
    juce::MemoryBlock kept;
    ASSERT_TRUE (copies[0].loadFileAsData (kept));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of two million
    // characters.
    EXPECT_TRUE (kept.toString().toStdString() == nested) << "the corrupt file is kept whole";
    // A run on --bridge-stdio starts no web view: the GPU-mode state is neither read nor written
    // (the guard's reading of a nested one is in GpuBootGuardTests).
    juce::MemoryBlock state;
    ASSERT_TRUE (home.appData().getChildFile ("gpu-mode.json").loadFileAsData (state));
    EXPECT_TRUE (state.toString().toStdString() == nested);
}

TEST (StartupFiles, AnUnusableLockExitsWithWhatFailed)
{
    FreshHome home;
    // A directory at the lock's path cannot be opened for writing as a file, whatever the user's
    // permissions.
    ASSERT_TRUE (home.appData().getChildFile ("instance.lock").createDirectory().wasOk());
    ProgramProcess program;
    EXPECT_EQ (program.waitForExit (startupMs), 1);
    EXPECT_NE (program.stderrText().find ("instance.lock: Is a directory"), std::string::npos) << program.stderrText();
    EXPECT_EQ (program.stderrText().find ("does not answer"), std::string::npos);
}
} // namespace
} // namespace quorvelle::test
