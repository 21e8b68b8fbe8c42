// The upload queue's file: its form, what a load makes of bad or odd files, and that a failed
// write or rename never costs the file that was there.
#include "net/cloud/UploadQueue.h"
#include "platform/CheckedWrite.h"

#include "CloudTestSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <sys/resource.h>

namespace quorvelle::test
{
namespace
{
// The time at which ManualClock starts, in milliseconds: a job enqueued before a test moves the
// clock gets it as createdAt, and the kept copy of a bad file carries it in its name.
constexpr juce::int64 t0 = 1'700'000'000'000;

// Leaves jobId and createdAt unset because enqueue() fills them in. Tests tell their jobs apart by
// the path.
UploadJob stemJob (const juce::String& path = "/music/a.wav")
{
    UploadJob job;
    job.contentHash = "hash";
    job.localPath = path;
    job.workspaceId = "ws";
    job.trackId = "t1";
    return job;
}

// Parses with JUCE and not through the queue, so the checks see what is on disk. Text that does
// not parse gives a value that is no array, whose size() is 0.
juce::var readArray (const juce::File& file)
{
    return juce::JSON::parse (file.loadFileAsString());
}

// Bad input gives a marker that equals no path used here, so the comparison fails with a readable
// text.
juce::String fromBase64 (const juce::String& text)
{
    juce::MemoryOutputStream decoded;
    return juce::Base64::convertFromBase64 (decoded, text) ? decoded.toUTF8() : juce::String ("<not base64>");
}

// The names are sorted because a folder listing has no promised order, and the callers compare one
// joined string. Hidden files are left out.
juce::StringArray siblingsOf (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& entry : folder.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false))
        names.add (entry.getFileName());
    names.sort (false);
    return names;
}
} // namespace

TEST (UploadQueue, FileHoldsEveryJobWithItsKeysInOrder)
{
    TempFolder dir;
    ManualClock time;
    const auto file = dir / "upload-queue.json";
    // Accented letters check that a path survives both the JSON text and its Base64 twin. The
    // UTF-8 wrapper is needed because juce::String takes a plain char literal as ASCII.
    const auto path = juce::String (juce::CharPointer_UTF8 ("/música/canción 1.wav"));
    {
        // The block ends this queue before the file is read, so the second queue further down
        // meets the file as a new program run would.
        UploadQueue queue (file, time.clock());
        queue.enqueue (stemJob (path));
    }

    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.contains ("\n")) << "indented, multi-line";
    const auto array = readArray (file);
    ASSERT_TRUE (array.isArray());
    ASSERT_EQ (array.size(), 1);

    auto* object = array[0].getDynamicObject();
    ASSERT_NE (object, nullptr);
    juce::StringArray keys;
    // A DynamicObject keeps its properties in the order they were parsed, so the joined names show
    // the order in the file.
    for (const auto& property : object->getProperties())
        keys.add (property.name.toString());
    // The whole list is compared, so adding, dropping or moving a key fails here until the
    // expectation is changed too.
    EXPECT_EQ (keys.joinIntoString (","),
               "jobId,audioFileId,contentHash,localPath,localPathB64,sizeBytes,sampleRate,channels,bitDepth,duration,workspaceId,kind,"
               "refKind,trackId,songId,padFileId,padId,mimeType,imageWidth,imageHeight,status,progress,attempts,lastError,createdAt,updatedAt");
    EXPECT_EQ (array[0]["localPath"].toString(), path);
    EXPECT_EQ (fromBase64 (array[0]["localPathB64"].toString()), path);
    EXPECT_EQ (array[0]["status"].toString(), "PENDING");
    EXPECT_EQ ((juce::int64) array[0]["createdAt"], t0);
    // Parsing the id and printing it with dashes gives back the same text only when it was a
    // dashed UUID to begin with.
    EXPECT_TRUE (juce::Uuid (array[0]["jobId"].toString()).toDashedString() == array[0]["jobId"].toString());

    // A restart reads the same job back.
    UploadQueue again (file, time.clock());
    const auto jobs = again.snapshot();
    ASSERT_EQ (jobs.size(), 1u);
    EXPECT_EQ (jobs[0].localPath, path);
    EXPECT_EQ (jobs[0].trackId, "t1");
}

TEST (UploadQueue, UnreadableFileStartsEmptyAndIsKeptAside)
{
    // The last two once ended the program at every start: the parser recursed once per level.
    const juce::String cases[] = { "{\"jobId\": \"x\"}", "this is not json [", "\"a string\"", juce::String::repeatedString ("[", 2000000),
                                   "[{\"jobId\": \"x\", \"lastError\": " + juce::String::repeatedString ("[", 2000000) + "}]" };
    for (const auto& content : cases)
    {
        // Shortened because two of the cases are over two million characters long.
        SCOPED_TRACE (content.substring (0, 40));
        TempFolder dir;
        ManualClock time;
        const auto file = dir / "upload-queue.json";
        ASSERT_TRUE (file.replaceWithText (content));
        // The logger must be in place before the queue is built, since the constructor is what
        // loads the file and reports on it.
        CapturingLogger log;

        UploadQueue queue (file, time.clock());
        EXPECT_TRUE (queue.snapshot().empty());
        EXPECT_EQ (log.count ("[UploadQueue] Corrupted queue file (not array), starting fresh: " + file.getFullPathName()), 1) << log.text();

        // The copy's name contains the clock's time, which the manual clock holds at t0, so the
        // test can predict it.
        const auto copy = dir / ("upload-queue.corrupt-" + juce::String (t0) + ".json");
        // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both texts in full.
        EXPECT_TRUE (copy.loadFileAsString() == content);
        EXPECT_EQ (log.count ("[UploadQueue] Corrupted queue file kept as " + copy.getFullPathName()), 1) << log.text();

        // The queue must stay usable after a bad load: this save replaces the unreadable text with
        // an array of the one new job.
        queue.enqueue (stemJob());
        EXPECT_EQ (readArray (file).size(), 1);
        EXPECT_TRUE (copy.loadFileAsString() == content) << "the copy survives the next save";
    }
}

// A number in the file that its field cannot hold reads as 0 (a fraction is cut, a count beyond
// 32 bits stops at the largest), instead of a conversion the language leaves undefined; bytes that
// are not UTF-8 make the file unreadable, kept aside like any other.
TEST (UploadQueue, NumbersNoFieldHoldsReadAsZero)
{
    // whole is the value expected in an integer field and real the one in duration. 4294967297 is
    // 2^32 + 1: cutting it to 32 bits would give 1, but it must stop at 2147483647. -1.5 loses its
    // fraction and becomes -1, and 183.5 in quotes is text, so duration stays 0.
    const struct { const char* member; const char* literal; juce::int64 whole; double real; } cases[] = {
        { "sizeBytes", "5000000000", 5'000'000'000, 0 },
        { "sizeBytes", "123456789012345678901234", 0, 0 },
        { "createdAt", "1e300", 0, 0 },
        { "createdAt", "-1.5", -1, 0 },
        { "channels", "1e300", 0, 0 },
        { "channels", "4294967297", std::numeric_limits<int>::max(), 0 },
        { "progress", "-1e19", 0, 0 },
        { "duration", "183.5", 0, 183.5 },
        { "duration", "\"183.5\"", 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.member) + " " + c.literal);
        TempFolder dir;
        ManualClock time;
        const auto file = dir / "upload-queue.json";
        ASSERT_TRUE (file.replaceWithText (juce::String ("[{\"jobId\": \"j\", \"") + c.member + "\": " + c.literal + "}]"));
        UploadQueue queue (file, time.clock());
        UploadJob job;
        // An unusable number costs its field, not the job: the entry must still load under its id.
        ASSERT_TRUE (queue.find ("j", job));
        const juce::int64 whole[] = { job.sizeBytes, job.createdAt, (juce::int64) job.channels, (juce::int64) job.progress };
        const char* wholeMembers[] = { "sizeBytes", "createdAt", "channels", "progress" };
        // All four integer fields are checked in each case: the one named in the case must hold
        // its value and the rest must be 0. In the duration cases no name matches, so all four
        // must be 0.
        for (size_t i = 0; i < std::size (whole); ++i)
            EXPECT_EQ (whole[i], juce::String (c.member) == wholeMembers[i] ? c.whole : 0) << wholeMembers[i];
        EXPECT_EQ (job.duration, c.real);
    }

    TempFolder dir;
    ManualClock time;
    const auto file = dir / "upload-queue.json";
    // The byte 0xff never occurs in UTF-8. The escape ends at the dot, which is not a hex digit.
    const char bytes[] = "[{\"jobId\": \"j\", \"localPath\": \"/m/\xff.wav\"}]";
    // Written as raw bytes, because a juce::String could not carry the bad byte through unchanged.
    // The minus 1 leaves out the literal's closing null.
    ASSERT_TRUE (file.replaceWithData (bytes, sizeof bytes - 1));
    CapturingLogger log;
    UploadQueue queue (file, time.clock());
    EXPECT_TRUE (queue.snapshot().empty());
    EXPECT_EQ (log.count ("[UploadQueue] Corrupted queue file (not array), starting fresh: " + file.getFullPathName()), 1) << log.text();
}

TEST (UploadQueue, LoadKeepsTheLastOfEachIdAndResetsStatuses)
{
    TempFolder dir;
    ManualClock time;
    const auto file = dir / "upload-queue.json";
    ASSERT_TRUE (file.replaceWithText (R"([
        {"jobId": "a", "localPath": "first"},
        {"jobId": "a", "localPath": "second", "status": "FAILED", "attempts": 2, "lastError": "x"},
        {"jobId": "lower", "status": "done"},
        {"jobId": "number", "status": 4},
        {"jobId": "claiming", "status": "CLAIMING", "attempts": 3},
        {"jobId": "uploading", "status": "UPLOADING"},
        {"jobId": "completing", "status": "COMPLETING"},
        {"jobId": "finished", "status": "DONE", "updatedAt": 1700000000000},
        {"localPath": "no id"},
        42,
        {"jobId": 7, "kind": "", "refKind": ""}
    ])"));
    CapturingLogger log;

    UploadQueue queue (file, time.clock());
    // Eleven entries make eight jobs: the two with id "a" become one, and the object without an id
    // and the bare 42 are dropped.
    EXPECT_EQ (log.count ("[UploadQueue] Loaded 8 jobs from " + file.getFullPathName()), 1) << log.text();

    UploadJob job;
    ASSERT_TRUE (queue.find ("a", job));
    // The later entry wins as a whole. FAILED is kept across a load together with its attempts, so
    // a restart does not start the count of failures anew.
    EXPECT_EQ (job.localPath, "second");
    EXPECT_EQ (job.status, UploadJobStatus::FAILED);
    EXPECT_EQ (job.attempts, 2);

    // A status must match exactly: "done" in lower case and the number 4 both fall back to
    // PENDING. The three in-between statuses go back to PENDING as well, but keep their attempts,
    // 3 for "claiming". "finished" was updated at t0, so its age is zero and the sweep leaves it.
    const struct { const char* id; UploadJobStatus status; int attempts; } expected[] = {
        { "lower", UploadJobStatus::PENDING, 0 },     { "number", UploadJobStatus::PENDING, 0 },
        { "claiming", UploadJobStatus::PENDING, 3 },  { "uploading", UploadJobStatus::PENDING, 0 },
        { "completing", UploadJobStatus::PENDING, 0 }, { "finished", UploadJobStatus::DONE, 0 },
    };
    for (const auto& c : expected)
    {
        SCOPED_TRACE (c.id);
        ASSERT_TRUE (queue.find (c.id, job));
        EXPECT_EQ (job.status, c.status);
        EXPECT_EQ (job.attempts, c.attempts);
    }
    EXPECT_EQ (log.count ("[UploadQueue] claiming was CLAIMING when the queue was saved; back to PENDING"), 1) << log.text();

    ASSERT_TRUE (queue.find ("7", job)) << "a number id reads as its text";
    // Empty kind and refKind in the file are replaced by their defaults, audio and stem.
    EXPECT_EQ (job.kind, "audio");
    EXPECT_EQ (job.refKind, "stem");
}

TEST (UploadQueue, DuplicateIdsLoadAsOneJob)
{
    TempFolder dir;
    ManualClock time;
    const auto file = dir / "upload-queue.json";
    ASSERT_TRUE (file.replaceWithText (R"([{"jobId": "a", "songId": "one"}, {"jobId": "a", "songId": "two"}])"));
    CapturingLogger log;
    UploadQueue queue (file, time.clock());
    ASSERT_EQ (queue.snapshot().size(), 1u);
    EXPECT_EQ (queue.snapshot()[0].songId, "two");
    // The number logged counts jobs after duplicates are merged, not entries in the array.
    EXPECT_EQ (log.count ("[UploadQueue] Loaded 1 jobs from "), 1) << log.text();
}

TEST (UploadQueue, DoneJobsGoAfterThreeDaysToTheMillisecond)
{
    TempFolder dir;
    ManualClock time;
    const auto file = dir / "upload-queue.json";
    // A job updated at this instant is exactly doneRetentionMs old and stays; one updated a
    // millisecond earlier goes.
    const auto limit = t0 - UploadQueue::doneRetentionMs;
    ASSERT_TRUE (file.replaceWithText ("[{\"jobId\": \"exact\", \"status\": \"DONE\", \"updatedAt\": " + juce::String (limit)
                                       + "}, {\"jobId\": \"older\", \"status\": \"DONE\", \"updatedAt\": " + juce::String (limit - 1)
                                       + "}, {\"jobId\": \"failed\", \"status\": \"FAILED\", \"updatedAt\": 0}]"));
    CapturingLogger log;
    UploadQueue queue (file, time.clock());

    UploadJob job;
    EXPECT_TRUE (queue.find ("exact", job));
    EXPECT_FALSE (queue.find ("older", job));
    // Its updatedAt of 0 makes it by far the oldest, yet it stays, because the sweep takes DONE
    // jobs and no others.
    EXPECT_TRUE (queue.find ("failed", job));
    EXPECT_EQ (log.count ("[UploadQueue] Boot sweep: removed 1 DONE job(s) >3d old"), 1) << log.text();
    // Nothing has been enqueued yet, so the file can be down to two entries only if the load
    // itself wrote it.
    EXPECT_EQ (readArray (file).size(), 2) << "the sweep saved";

    // A job newly turned DONE sweeps the others that are now too old.
    time.now += 1;
    queue.enqueue (stemJob());
    // snapshot() lists jobs in the order they were added, so the last one is the job just
    // enqueued.
    const auto id = queue.snapshot().back().jobId;
    EXPECT_TRUE (queue.updateStatus (id, UploadJobStatus::DONE, 100, {}));
    // The clock moved on by 1 ms, so "exact" is now one millisecond past the limit and goes with
    // this update. The job that caused the sweep stays, having been updated just now.
    EXPECT_FALSE (queue.find ("exact", job));
    EXPECT_TRUE (queue.find (id, job));
}

TEST (UploadQueue, StatusUpdatesKeepOrReplaceProgressAndError)
{
    TempFolder dir;
    ManualClock time;
    UploadQueue queue (dir / "upload-queue.json", time.clock());
    queue.enqueue (stemJob());
    const auto id = queue.snapshot()[0].jobId;
    UploadJob job;

    EXPECT_TRUE (queue.updateStatus (id, UploadJobStatus::UPLOADING, 40, {}));
    // A negative progress means "leave it as it is", so the 40 from the call before must survive.
    EXPECT_TRUE (queue.updateStatus (id, UploadJobStatus::UPLOADING, -1, {}));
    ASSERT_TRUE (queue.find (id, job));
    EXPECT_EQ (job.progress, 40);

    // Progress above the range is cut to 100.
    EXPECT_TRUE (queue.updateStatus (id, UploadJobStatus::UPLOADING, 250, {}));
    ASSERT_TRUE (queue.find (id, job));
    EXPECT_EQ (job.progress, 100);

    EXPECT_TRUE (queue.updateStatus (id, UploadJobStatus::FAILED, -1, "claim_failed: x"));
    time.now += 5;
    // Each update to FAILED adds one attempt, which makes two here; the UPLOADING updates before
    // added none. The empty error text leaves the earlier message standing.
    EXPECT_TRUE (queue.updateStatus (id, UploadJobStatus::FAILED, -1, {}));
    ASSERT_TRUE (queue.find (id, job));
    EXPECT_EQ (job.attempts, 2);
    EXPECT_EQ (job.lastError, "claim_failed: x");
    // updatedAt follows the clock at the latest update, five milliseconds after the job was made.
    EXPECT_EQ (job.updatedAt, t0 + 5);

    EXPECT_TRUE (queue.updateStatus (id, UploadJobStatus::DONE, 100, {}));
    ASSERT_TRUE (queue.find (id, job));
    EXPECT_EQ (job.lastError, "claim_failed: x") << "never cleared";

    // An id the queue does not hold is answered with false by both setters.
    EXPECT_FALSE (queue.updateStatus ("nobody", UploadJobStatus::DONE, 100, {}));
    EXPECT_FALSE (queue.setRemoteFileId ("nobody", "x"));
    EXPECT_TRUE (queue.setRemoteFileId (id, "server-1"));
    // Read from disk, not from memory: setRemoteFileId() has to save the id at once, and it is
    // stored under the key audioFileId.
    EXPECT_EQ (readArray (dir / "upload-queue.json")[0]["audioFileId"].toString(), "server-1");
}

TEST (UploadQueue, ListsRunOldestFirstAndEqualRequestsGetTwoIds)
{
    TempFolder dir;
    ManualClock time;
    UploadQueue queue (dir / "upload-queue.json", time.clock());
    // The job added first gets the later time, so the order of adding and the order by time differ
    // and the list below can show which one counts.
    time.now = t0 + 10;
    queue.enqueue (stemJob ("/b"));
    time.now = t0;
    queue.enqueue (stemJob ("/a"));
    queue.enqueue (stemJob ("/a"));

    const auto jobs = queue.jobsWithStatus (UploadJobStatus::PENDING);
    ASSERT_EQ (jobs.size(), 3u);
    // Two requests with identical content are not merged; each gets an id of its own.
    EXPECT_NE (jobs[0].jobId, jobs[1].jobId);
    EXPECT_EQ (jobs[0].localPath, "/a");
    EXPECT_EQ (jobs[1].localPath, "/a");
    // The ids are generated, so the test cannot name them and compares the two with each other.
    EXPECT_LT (jobs[0].jobId, jobs[1].jobId) << "equal times go by id";
    EXPECT_EQ (jobs[2].localPath, "/b");
    EXPECT_TRUE (queue.jobsWithStatus (UploadJobStatus::DONE).empty());
}

TEST (UploadQueue, LeftoverSiblingIsPassedOverAndKept)
{
    TempFolder dir;
    ManualClock time;
    // This is the name a save tries first for its temporary file. A file already there must be
    // neither overwritten nor removed, so the save has to use another name.
    const auto leftover = dir / "upload-queue.tmp.json";
    ASSERT_TRUE (leftover.replaceWithText ("leftover"));
    UploadQueue queue (dir / "upload-queue.json", time.clock());
    queue.enqueue (stemJob());

    EXPECT_EQ (leftover.loadFileAsString(), "leftover");
    EXPECT_EQ (readArray (dir / "upload-queue.json").size(), 1);
    EXPECT_EQ (siblingsOf (dir.folder()).joinIntoString (","), "upload-queue.json,upload-queue.tmp.json") << "tmp2 was renamed away";
}

TEST (UploadQueue, NewFilePathTakesEveryJobAndLeavesTheOldFile)
{
    TempFolder dir;
    ManualClock time;
    const auto oldFile = dir / "old/upload-queue.json";
    const auto newFile = dir / "new/upload-queue.json";
    UploadQueue queue (oldFile, time.clock());
    queue.enqueue (stemJob ("/1"));
    queue.enqueue (stemJob ("/2"));
    const auto oldText = oldFile.loadFileAsString();
    ASSERT_TRUE (newFile.create());
    // Whatever lies at the new path is not merged in: the next save overwrites it with the queue's
    // own jobs.
    ASSERT_TRUE (newFile.replaceWithText ("[{\"jobId\": \"stranger\"}]"));

    queue.setFilePath (newFile);
    EXPECT_EQ (queue.getFilePath(), newFile);
    EXPECT_EQ (newFile.loadFileAsString(), "[{\"jobId\": \"stranger\"}]") << "no save, no load yet";
    queue.enqueue (stemJob ("/3"));

    const auto written = readArray (newFile);
    // Three jobs: /1 and /2 from before the move, carried over in memory, and /3.
    ASSERT_EQ (written.size(), 3);
    for (const auto& job : *written.getArray())
        EXPECT_NE (job["jobId"].toString(), "stranger");
    EXPECT_EQ (oldFile.loadFileAsString(), oldText);
}

TEST (UploadQueue, FailedWriteOrRenameKeepsTheOldFileAndLeavesNoSibling)
{
    TempFolder dir;
    ManualClock time;
    const auto file = dir / "upload-queue.json";
    UploadQueue queue (file, time.clock());
    queue.enqueue (stemJob ("/first"));
    const auto before = file.loadFileAsString();
    CapturingLogger log;

    {
        SCOPED_TRACE ("a write that fails part-way");
        // The write is made to fail at byte 100, before the text is complete. The setting does not
        // belong to this queue, so -1 turns it off again before anything else is written.
        platform::setWriteFailureAtByteForTesting (100);
        queue.enqueue (stemJob ("/second"));
        platform::setWriteFailureAtByteForTesting (-1);
        // The queue writes to a sibling and renames it over the real file once it is whole, so a
        // write that breaks off cannot touch the old content.
        EXPECT_EQ (file.loadFileAsString(), before);
        EXPECT_EQ (log.count ("[UploadQueue] Failed to write tmp file " + (dir / "upload-queue.tmp.json").getFullPathName()), 1) << log.text();
        EXPECT_EQ (queue.snapshot().size(), 2u) << "memory keeps the job";
    }
    {
        SCOPED_TRACE ("a file size limit (RLIMIT_FSIZE)");
        rlimit saved {};
        ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &saved), 0);
        // Going over the size limit raises SIGXFSZ, which by default ends the process. Ignored, it
        // lets the write return an error that the queue can handle, so this must come before the
        // limit is set.
        const auto previousHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Half the length of a file with one job is too small for the three jobs now in memory.
        // Only the soft limit is lowered, so the process may raise it again afterwards.
        small.rlim_cur = (rlim_t) before.length() / 2;
        ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);
        queue.enqueue (stemJob ("/third"));
        // The limit is lifted before the signal handler goes back, so no write can meet the limit
        // with the default handler in place.
        setrlimit (RLIMIT_FSIZE, &saved);
        std::signal (SIGXFSZ, previousHandler);
        EXPECT_EQ (file.loadFileAsString(), before);
        // The same logger has been counting since before the first failure, so this second one
        // brings the count to 2.
        EXPECT_EQ (log.count ("[UploadQueue] Failed to write tmp file"), 2) << log.text();
    }
    EXPECT_EQ (siblingsOf (dir.folder()).joinIntoString (","), "upload-queue.json");

    {
        SCOPED_TRACE ("a rename onto a folder that is not empty");
        const auto blocked = dir / "blocked/upload-queue.json";
        // Creating the inner file also creates a folder at the path where the queue wants its
        // file. Writing the sibling then succeeds, and the rename is the step that fails.
        ASSERT_TRUE (blocked.getChildFile ("inside.txt").create());
        queue.setFilePath (blocked);
        queue.enqueue (stemJob ("/fourth"));
        EXPECT_TRUE (blocked.isDirectory());
        EXPECT_TRUE (blocked.getChildFile ("inside.txt").existsAsFile());
        EXPECT_EQ (log.count ("[UploadQueue] Failed to rename tmp to " + blocked.getFullPathName()), 1) << log.text();
        // The one name left is the blocking folder itself; the temporary file written beside it
        // must be gone.
        EXPECT_EQ (siblingsOf (blocked.getParentDirectory()).joinIntoString (","), "upload-queue.json");
    }

    // The next good save writes everything.
    queue.setFilePath (file);
    queue.enqueue (stemJob ("/fifth"));
    // Three saves failed, but their jobs stayed in memory, so this one writes /first to /fifth.
    EXPECT_EQ (readArray (file).size(), 5);
}

TEST (UploadQueue, FolderOrEmptyFileLoadsEmptyWithoutAWord)
{
    TempFolder dir;
    ManualClock time;
    ASSERT_TRUE ((dir / "folder/upload-queue.json").createDirectory());
    ASSERT_TRUE ((dir / "empty/upload-queue.json").create());
    CapturingLogger log;
    // A folder, an empty file and no file at all count as "nothing saved yet", unlike the
    // unreadable files above.
    for (const auto* path : { "folder/upload-queue.json", "empty/upload-queue.json", "missing/upload-queue.json" })
    {
        SCOPED_TRACE (path);
        UploadQueue queue (dir / path, time.clock());
        EXPECT_TRUE (queue.snapshot().empty());
    }
    // The tag alone is searched for, so even a line about having loaded no jobs would fail the
    // test.
    EXPECT_EQ (log.count ("[UploadQueue]"), 0) << log.text();
}
} // namespace quorvelle::test
