// The storage root's requests (the library, the song folders, the disk report, an image from a
// path, the metrics log) on a medium that hangs at one call of one file (a look at its metadata,
// its open or its read: the FUSE medium of the test's own, a share that does not answer until told
// to), through the whole program (`--bridge-stdio`, each program with a HOME of its own). While the
// request waits on its medium, a request sent meanwhile is answered; once the medium answers, the
// waiting request is answered (or done) as it would have been at once; a quit while it waits ends
// the program with status 0, the instance lock free for a launch. The rows run side by side.
#include "ProgramProcess.h"

#include "tests/support/SlowMedium.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int answerMs = 30000; // bounds that only turn a hang into a failure

juce::String base64 (const juce::String& text) { return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8()); }

constexpr const char* legacySong = "77777777-7777-7777-7777-777777777777";

// One request whose medium hangs at `call` of `file` (relative to the medium's root), and how it
// is known to be answered: its event `answer` (with `field` reading as `value`), or, for a request
// that answers nothing (no `answer`), what is on the medium afterwards.
struct Row
{
    const char* name;
    const char* call;
    const char* file;
    const char* answer;
    const char* field;
    const char* value;
    bool quit = false; // the program is told to quit while the request waits, in place of the medium answering
};
std::ostream& operator<< (std::ostream& out, const Row& r) { return out << r.name; }

const Row rows[] = {
    { "LoadLibraryAtItsLook", "getattr", "Quorvelle/library.json", "LIBRARY_DATA", "data", "{\"songs\": []}" },
    { "LoadLibraryAtItsOpen", "open", "Quorvelle/library.json", "LIBRARY_DATA", "data", "{\"songs\": []}" },
    { "LoadLibraryAtItsRead", "read", "Quorvelle/library.json", "LIBRARY_DATA", "data", "{\"songs\": []}" },
    { "SaveLibraryAtItsTemporary", "getattr", "Quorvelle/library.tmp", nullptr, nullptr, nullptr },
    { "DiskReportAtABugReport", "getattr", "Quorvelle/bug-reports/one.json", "DISK_FREE_INFO", "bugReportCount", "1" },
    { "MigrationAtItsTarget", "getattr", "Quorvelle/Songs/77777777-7777-7777-7777-777777777777", "MIGRATION_SONGS_FOLDER_RESULT", "requestId", "m1" },
    { "SongDeletionAtItsCache", "getattr", "Quorvelle/stretch_cache/77777777-7777-7777-7777-777777777777_1.wav", nullptr, nullptr, nullptr },
    { "ImageFromPathAtItsLook", "getattr", "source/cover.png", "IMAGE_SAVE_COMPLETE", "success", "1" },
    { "ImageFromPathAtItsRead", "read", "source/cover.png", "IMAGE_SAVE_COMPLETE", "success", "1" },
    { "MetricsLineAtItsOpen", "open", "Quorvelle/logs/metrics.jsonl", nullptr, nullptr, nullptr },
    { "QuitWhileTheLibraryLoadWaits", "getattr", "Quorvelle/library.json", nullptr, nullptr, nullptr, true },
    { "QuitWhileTheDiskReportWaits", "getattr", "Quorvelle/bug-reports/one.json", nullptr, nullptr, nullptr, true },
};

class StorageRequestOnAStalledMedium : public testing::TestWithParam<Row>
{
};

TEST_P (StorageRequestOnAStalledMedium, WaitsOffTheMessageThread)
{
    const auto& row = GetParam();
    const juce::String name (row.name);
    TempFolder temp;
    const auto shown = temp / "medium";
    const auto root = shown.getChildFile ("Quorvelle");
    // What every request finds on the medium.
    const auto write = [] (const juce::File& file, const juce::String& text) { return file.create().wasOk() && file.replaceWithText (text); };
    ASSERT_TRUE (write (root.getChildFile ("library.json"), "{\"songs\": []}"));
    ASSERT_TRUE (write (root.getChildFile ("bug-reports/one.json"), "12345"));
    ASSERT_TRUE (write (root.getChildFile (juce::String (legacySong) + "/take.flac"), "take"));
    ASSERT_TRUE (write (root.getChildFile ("stretch_cache/" + juce::String (legacySong) + "_1.wav"), "cache"));
    ASSERT_TRUE (write (root.getChildFile ("logs/metrics.jsonl"), ""));
    ASSERT_TRUE (write (shown.getChildFile ("source/cover.png"), "not quite a picture"));

    SlowMedium::Options options;
    options.freshLooks = true; // the program's own looks at start never answer the request's
    SlowMedium medium (shown, options);
    if (! medium.mounted())
        GTEST_SKIP() << "no FUSE view: " << medium.whyNot();
    const auto home = temp / "home";
    ProgramProcess program ({ "--bridge-stdio" }, ProgramProcess::programPath(), homeWithRoot (home, medium / "Quorvelle"));
    const EndMediumReadsFirst endReads { medium };
    const auto ready = program.waitForAction ("BACKEND_READY", startupMs);
    ASSERT_TRUE (ready.has_value()) << program.stderrText();
    ASSERT_EQ (program.events()[*ready]["storageRoot"].toString(), (medium / "Quorvelle").getFullPathName());

    // From now on the call hangs until the medium is told to answer.
    ASSERT_TRUE (medium.command (std::string ("stall ") + row.call + " /" + row.file + " -1"));
    const auto from = program.lines().size();
    if (name.startsWith ("LoadLibrary") || name == "QuitWhileTheLibraryLoadWaits")
        program.send (makeObject ({ { "action", "LOAD_LIBRARY" } }));
    else if (name.startsWith ("SaveLibrary"))
        program.send (makeObject ({ { "action", "SAVE_LIBRARY" }, { "data", "{\"songs\": [1]}" } }));
    else if (name.startsWith ("DiskReport") || name == "QuitWhileTheDiskReportWaits")
        program.send (makeObject ({ { "action", "GET_DISK_FREE" }, { "id", "d1" } }));
    else if (name.startsWith ("Migration"))
        program.send (makeObject ({ { "action", "MIGRATE_SONGS_FOLDER" }, { "requestId", "m1" }, { "songIds", juce::Array<juce::var> { legacySong } } }));
    else if (name.startsWith ("SongDeletion"))
        program.send (makeObject ({ { "action", "DELETE_SONG_FILES" }, { "songId", legacySong } }));
    else if (name.startsWith ("ImageFromPath"))
        program.send (makeObject ({ { "action", "SAVE_AND_HASH_IMAGE_FROM_PATH" }, { "id", "i1" },
                                    { "pathB64", base64 ((medium / "source/cover.png").getFullPathName()) },
                                    { "filename", "cover.png" }, { "subfolder", "Songs/s1" }, { "mimeType", "image/png" } }));
    else if (name.startsWith ("MetricsLine"))
        program.send (makeObject ({ { "action", "WRITE_METRICS_JSONL" }, { "line", "{\"n\":1}" } }));
    else
        FAIL() << "no request for " << row.name;

    // The request waits in the medium's call...
    ASSERT_TRUE (waitUntil ([&] { return medium.callsStalled() > 0; }, answerMs, 10)) << medium.log() << program.stderrText();
    // ...and another request is answered meanwhile, while it still waits.
    const auto probeFrom = program.lines().size();
    program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    const auto probe = program.waitForEvent ([] (const juce::var& e) { return e.getProperty ("status", {}).toString() == "CONNECTED"; }, answerMs,
                                             probeFrom);
    EXPECT_TRUE (probe.has_value()) << "the message thread waits on the medium\n" << program.stderrText();
    EXPECT_GT (medium.callsStalled(), 0) << "the request no longer waits: the case shows nothing";
    const auto answered = [&] (int timeoutMs)
    {
        return program.waitForEvent ([&row] (const juce::var& e)
        {
            return actionOf (e) == row.answer && e.getProperty (row.field, {}).toString() == row.value;
        }, timeoutMs, from);
    };
    if (row.answer != nullptr)
        EXPECT_FALSE (answered (0).has_value()) << "answered before its medium answered";

    if (row.quit)
    {
        // The quit's own end is done while the system still holds a thread in the medium's call:
        // the lock goes, and a launch meanwhile starts...
        program.signal (SIGTERM);
        ProgramProcess next ({ "--bridge-stdio" }, ProgramProcess::programPath(), homeWithRoot (home, medium / "Quorvelle"));
        EXPECT_TRUE (next.waitForAction ("BACKEND_READY", startupMs).has_value()) << "a launch after the quit starts\n"
                                                                                     << program.stderrText() << next.stderrText();
        // ...and the process is gone, with status 0 (the quit's alarm gives 1), once the call returns.
        medium.command ("release");
        EXPECT_EQ (program.waitForExit (answerMs), std::optional<int> (0)) << program.stderrText();
        next.signal (SIGTERM);
        EXPECT_EQ (next.waitForExit (answerMs), std::optional<int> (0)) << next.stderrText();
        return;
    }

    ASSERT_TRUE (medium.command ("release"));
    if (row.answer != nullptr)
    {
        EXPECT_TRUE (answered (answerMs).has_value()) << program.stderrText();
    }
    else if (name.startsWith ("SaveLibrary"))
    {
        // A load after the save reads what was saved.
        program.send (makeObject ({ { "action", "LOAD_LIBRARY" } }));
        EXPECT_TRUE (program.waitForEvent ([] (const juce::var& e)
        {
            return actionOf (e) == "LIBRARY_DATA" && e.getProperty ("data", {}).toString() == "{\"songs\": [1]}";
        }, answerMs, from).has_value()) << program.stderrText();
    }
    else if (name.startsWith ("SongDeletion"))
        EXPECT_TRUE (waitUntil ([&] { return ! root.getChildFile (legacySong).exists() && ! root.getChildFile ("stretch_cache/" + juce::String (legacySong) + "_1.wav").exists(); },
                                answerMs, 20))
            << program.stderrText();
    else if (name.startsWith ("MetricsLine"))
        EXPECT_TRUE (waitUntil ([&] { return root.getChildFile ("logs/metrics.jsonl").loadFileAsString() == "{\"n\":1}\n"; }, answerMs, 20))
            << program.stderrText();

    program.signal (SIGTERM);
    EXPECT_EQ (program.waitForExit (answerMs), std::optional<int> (0)) << program.stderrText();
}

INSTANTIATE_TEST_SUITE_P (Requests, StorageRequestOnAStalledMedium, testing::ValuesIn (rows),
                          [] (const testing::TestParamInfo<Row>& info) { return std::string (info.param.name); });
} // namespace
} // namespace quorvelle::test
