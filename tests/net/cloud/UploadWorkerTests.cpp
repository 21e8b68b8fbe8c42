// The upload worker against the mock back end: the three calls and their exact form, how each
// kind of answer ends a job, retries through the clock seam, and a shutdown mid-transfer.
#include "net/cloud/UploadWorker.h"

#include "CloudTestSupport.h"
#include "MockBackEnd.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace quorvelle::test
{
namespace
{
// Each text has the "METHOD /path" form that the mock's script() and setStanding() take, and also
// equals method, space and path of a recorded request, so it serves for setting up and for
// checking.
const std::string claimAudio = "POST /rest/v1/rpc/claim_audio_file";
const std::string claimImage = "POST /rest/v1/rpc/claim_image_file";
const std::string uploadAudio = "POST /functions/v1/audio-upload";
const std::string uploadImage = "POST /functions/v1/image-upload";
const std::string completeAudio = "POST /rest/v1/rpc/complete_audio_upload";
const std::string completeImage = "POST /rest/v1/rpc/complete_image_upload";

// A queue, a worker wired to a recorder, a mock back end and a local file to upload.
struct UploadRig
{
    // Members are built in this order and destroyed in reverse. The folder comes first because the
    // queue and the file lie in it; the worker comes after the queue, the back end and the
    // recorder, so its thread is gone before anything it uses.
    TempFolder dir;
    ManualClock time;
    MockBackEnd backEnd;
    EventRecorder recorder;
    UploadQueue queue { dir / "upload-queue.json", time.clock() };
    // Shares the queue's clock, so the times stored in jobs and the worker's reckoning of when a
    // retry is due move together.
    UploadWorker worker { &queue, time.clock() };
    juce::File file = dir / "stem.wav";

    UploadRig()
    {
        // These are 21 bytes, the size that the claim and progress checks expect.
        file.replaceWithText ("RIFF-some-audio-bytes");
        // Set before configure(), which can start the worker's thread, so no event is missed.
        worker.eventSink = recorder.sink();
    }

    // Takes the token first, while setConfig() wants the key before the token. Both are strings,
    // so a mix-up would compile.
    void configure (const juce::String& token = "tok", const juce::String& key = "key")
    {
        worker.setConfig (backEnd.baseUrl(), key, token);
    }

    juce::String enqueueAudio (const juce::String& workspace = "ws-1")
    {
        UploadJob job;
        job.contentHash = "hash-1";
        job.localPath = file.getFullPathName();
        job.sizeBytes = file.getSize();
        // The fraction is there to show that the claim sends a whole number: 44100.9 goes out as
        // 44100.
        job.sampleRate = 44100.9;
        job.channels = 2;
        job.bitDepth = 24;
        job.duration = 3.5;
        job.workspaceId = workspace;
        job.trackId = "t1";
        job.songId = "s1";
        queue.enqueue (job);
        // The worker is told of the new job explicitly; these tests call wake() after each
        // enqueue().
        worker.wake();
        return queue.snapshot().back().jobId;
    }

    // The result of find() is not checked, so an unknown id gives a job with default fields and
    // the caller's expectations fail on those.
    UploadJob job (const juce::String& id)
    {
        UploadJob found;
        queue.find (id, found);
        return found;
    }
};

void standardAnswers (MockBackEnd& backEnd, const std::string& claim, const std::string& upload, const std::string& complete)
{
    // The status "pending" tells the worker that the back end still lacks the bytes, so it goes on
    // to the upload and the completion call. Standing answers are not used up, so further calls
    // get the same.
    backEnd.setStanding (claim, MockBackEnd::Answer::json (200, R"([{"id": "srv-1", "upload_status": "pending"}])"));
    backEnd.setStanding (upload, MockBackEnd::Answer::json (200, R"({"ok": true})"));
    backEnd.setStanding (complete, MockBackEnd::Answer::json (200, "null"));
}
} // namespace

TEST (UploadWorker, NoThreadBeforeConfigurationAndIdleWithoutKey)
{
    UploadRig rig;
    EXPECT_FALSE (rig.worker.isThreadRunning());
    // The third argument is the token. Without one, setConfig() must not start the thread.
    rig.worker.setConfig (rig.backEnd.baseUrl(), "key", "");
    EXPECT_FALSE (rig.worker.isThreadRunning()) << "no token, no thread";

    standardAnswers (rig.backEnd, claimAudio, uploadAudio, completeAudio);
    rig.configure ("tok", "");
    EXPECT_TRUE (rig.worker.isThreadRunning());
    const auto id = rig.enqueueAudio();
    // Nothing can be waited for when nothing should happen, so the loop runs for 300 ms, in which
    // a wrong request would arrive.
    runMessageLoopFor (300);
    EXPECT_TRUE (rig.backEnd.requests().empty()) << "no key: the worker idles";

    // No wake() follows, so the new configuration alone must get the waiting job taken.
    rig.configure();
    ASSERT_TRUE (rig.recorder.waitFor ("UPLOAD_COMPLETE"));
    EXPECT_EQ (rig.job (id).status, UploadJobStatus::DONE);
}

TEST (UploadWorker, AudioJobMakesThreeCallsInTheirExactForm)
{
    UploadRig rig;
    standardAnswers (rig.backEnd, claimAudio, uploadAudio, completeAudio);
    rig.configure();
    const auto id = rig.enqueueAudio();
    ASSERT_TRUE (rig.recorder.waitFor ("UPLOAD_COMPLETE"));

    const auto requests = rig.backEnd.requests();
    // Exactly three, in the order claim, upload, complete, with no repeats.
    ASSERT_EQ (requests.size(), 3u);
    const auto& claim = requests[0];
    const auto& upload = requests[1];
    const auto& complete = requests[2];
    EXPECT_EQ (claim.method + " " + claim.path, claimAudio);
    EXPECT_EQ (upload.method + " " + upload.path, uploadAudio);
    EXPECT_EQ (complete.method + " " + complete.path, completeAudio);

    for (const auto* r : { &claim, &complete })
    {
        const int a = r->headerIndex ("Authorization: Bearer tok"), k = r->headerIndex ("apikey: key"),
                  c = r->headerIndex ("Content-Type: application/json"), x = r->headerIndex ("Accept: application/json");
        // A missing header has index -1, so the chain checks presence as well as order: if any of
        // the four were absent, one of the comparisons would fail.
        EXPECT_TRUE (a >= 0 && a < k && k < c && c < x) << r->path;
    }
    // Compared as text, so the order of the keys and the spacing are part of what is fixed here.
    // 21 is the file's size, and the sample rate has lost its .9.
    EXPECT_EQ (claim.body, R"({"p_content_hash": "hash-1", "p_size_bytes": 21, "p_duration": 3.5, "p_sample_rate": 44100, )"
                           R"("p_bit_depth": 24, "p_channels": 2, "p_workspace_id": "ws-1"})");
    EXPECT_EQ (complete.body, R"({"p_audio_file_id": "srv-1"})");

    // The file id in the header comes from the claim's answer, so the upload cannot be sent before
    // the claim has been read.
    const int a = upload.headerIndex ("Authorization: Bearer tok"), k = upload.headerIndex ("apikey: key"),
              f = upload.headerIndex ("X-Audio-File-Id: srv-1"), c = upload.headerIndex ("Content-Type: application/octet-stream");
    EXPECT_TRUE (a >= 0 && a < k && k < f && f < c);
    EXPECT_EQ (upload.body, "RIFF-some-audio-bytes");

    const auto progress = rig.recorder.withAction ("UPLOAD_PROGRESS");
    // A file this small gives just the report before the body and the one after it was accepted;
    // the larger file further down shows those in between.
    ASSERT_EQ (progress.size(), 2u);
    EXPECT_EQ ((int) progress[0]["progress"], 0);
    EXPECT_EQ ((juce::int64) progress[0]["totalBytes"], 21);
    EXPECT_EQ ((int) progress[1]["progress"], 100);
    EXPECT_EQ ((juce::int64) progress[1]["bytesUploaded"], 21);

    const auto done = rig.recorder.withAction ("UPLOAD_COMPLETE")[0];
    // Printed on one line, the whole event can be compared at once, including the order of its
    // keys. The pad fields do not apply to this job, but are still present as empty strings.
    EXPECT_EQ (juce::JSON::toString (done, true),
               "{\"action\": \"UPLOAD_COMPLETE\", \"jobId\": \"" + id + "\", \"audioFileId\": \"srv-1\", \"success\": true, \"detail\": \"\", "
               "\"refKind\": \"stem\", \"trackId\": \"t1\", \"songId\": \"s1\", \"padFileId\": \"\", \"padId\": \"\"}");
    const auto job = rig.job (id);
    EXPECT_EQ (job.status, UploadJobStatus::DONE);
    EXPECT_EQ (job.progress, 100);
    EXPECT_EQ (job.audioFileId, "srv-1");
}

TEST (UploadWorker, ImageJobSendsItsMimeTypeAndNoWorkspace)
{
    UploadRig rig;
    standardAnswers (rig.backEnd, claimImage, uploadImage, completeImage);
    rig.configure();
    UploadJob job;
    job.contentHash = "img";
    job.localPath = rig.file.getFullPathName();
    job.sizeBytes = 21;
    job.workspaceId = "ws-1";
    job.kind = "image";
    job.refKind = "song_cover";
    job.songId = "s1";
    job.mimeType = "image/webp";
    // The height is left at its default, and the claim expected below has p_width but no p_height:
    // a size that is not known is left out, not sent as 0.
    job.imageWidth = 640;
    rig.queue.enqueue (job);
    rig.worker.wake();
    ASSERT_TRUE (rig.recorder.waitFor ("UPLOAD_COMPLETE"));

    const auto requests = rig.backEnd.requests();
    ASSERT_EQ (requests.size(), 3u);
    // The workspace was set on the job, but an image claim does not carry it.
    EXPECT_EQ (requests[0].body, R"({"p_content_hash": "img", "p_mime_type": "image/webp", "p_size_bytes": 21, "p_width": 640})");
    EXPECT_EQ (requests[1].header ("Content-Type"), "image/webp");
    // An image upload names its file in a header of its own, X-Image-File-Id, and sends the job's
    // MIME type where audio sends application/octet-stream.
    EXPECT_GE (requests[1].headerIndex ("X-Image-File-Id: srv-1"), 0);
    EXPECT_EQ (requests[2].body, R"({"p_image_file_id": "srv-1"})");
    EXPECT_TRUE ((bool) rig.recorder.withAction ("UPLOAD_COMPLETE")[0]["success"]);
}

TEST (UploadWorker, EachAnswerEndsTheJobAsItShould)
{
    using A = MockBackEnd::Answer;
    // Answers as wide as a front end's messages may be, and one member or element more: past the
    // caps an answer is not read at all.
    const auto objectOf = [] (int members)
    {
        std::string text = R"({"id": "srv-1")";
        // The id is the first member, so counting starts at 1: objectOf (3) gives id, m1 and m2.
        for (int i = 1; i < members; ++i)
            text += ",\"m" + std::to_string (i) + "\":0";
        return text + "}";
    };
    // The first element carries the id and the rest are zeros, so arrayOf (3) has one object and
    // two zeros.
    const auto arrayOf = [] (int elements)
    {
        std::string text = R"([{"id": "srv-1"})";
        for (int i = 1; i < elements; ++i)
            text += ",0";
        return text + "]";
    };
    const struct
    {
        const char* name;
        A claim, upload;
        bool deleteFile;
        bool success;
        // An error body from the claim is parsed and printed again, so {"message":"taken"} gains a
        // space after its colon and an empty body reads as null. An upload's error text is passed
        // on as sent. The "file deleted" case leaves this empty, because its text contains a path
        // that is known only once the rig exists.
        juce::String detail;
        // Shows how far the job got: 1 means it ended at the claim or before the bytes were sent,
        // 2 at the upload, and 3 that all calls were made.
        size_t calls;
    } cases[] = {
        { "already held", A::json (200, R"([{"id": "srv-9", "upload_status": "uploaded"}])"), {}, false, true, "deduped", 1 },
        { "empty array", A::json (200, "[]"), {}, false, false, "claim_failed: unexpected_response_shape", 1 },
        { "bare string", A::json (200, "\"hello\""), {}, false, false, "claim_failed: unexpected_response_shape", 1 },
        { "not json", A::json (200, "<html>oops"), {}, false, false, "claim_failed: unexpected_response_shape", 1 },
        { "401 empty", A::json (401, ""), {}, false, false, "claim_failed: HTTP 401: null", 1 },
        { "claim 409", A::json (409, R"({"message":"taken"})"), {}, false, false, "claim_failed: HTTP 409: {\"message\": \"taken\"}", 1 },
        { "no id", A::json (200, R"({"upload_status": "pending"})"), {}, false, false, "claim_failed: no_audio_file_id_in_response", 1 },
        { "id with a line break", A::json (200, R"({"id": "a\r\nX-Evil: 1"})"), {}, false, false, "claim_failed: no_audio_file_id_in_response", 1 },
        { "upload 204", A::json (200, R"({"id": "srv-1"})"), A::json (204, ""), false, true, "", 3 },
        { "upload 409", A::json (200, R"({"id": "srv-1"})"), A::json (409, "conflict: as sent"), false, false, "edge_upload_failed: HTTP 409: conflict: as sent", 2 },
        { "file deleted", A::json (200, R"({"id": "srv-1"})"), {}, true, false, "", 1 },
        { "object of 10,000 members", A::json (200, objectOf (10'000)), A::json (204, ""), false, true, "", 3 },
        { "object of 10,001 members", A::json (200, objectOf (10'001)), {}, false, false, "claim_failed: unexpected_response_shape", 1 },
        { "array of 131,072 elements", A::json (200, arrayOf (131'072)), A::json (204, ""), false, true, "", 3 },
        { "array of 131,073 elements", A::json (200, arrayOf (131'073)), {}, false, false, "claim_failed: unexpected_response_shape", 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        UploadRig rig;
        // Scripted for a single use. The manual clock stands still during the case, so no retry
        // falls due and the number of calls stays exact.
        rig.backEnd.script (claimAudio, c.claim);
        rig.backEnd.setStanding (uploadAudio, c.upload);
        rig.backEnd.setStanding (completeAudio, A::json (200, "{}"));
        // The claim still goes out without the file. The worker notices the loss when it comes to
        // the upload, which is why this case has one call.
        if (c.deleteFile)
            rig.file.deleteFile();
        rig.configure();
        const auto id = rig.enqueueAudio();
        ASSERT_TRUE (rig.recorder.waitFor ("UPLOAD_COMPLETE"));

        const auto done = rig.recorder.withAction ("UPLOAD_COMPLETE")[0];
        const auto detail = c.deleteFile ? "edge_upload_failed: local_file_missing: " + rig.file.getFullPathName() : c.detail;
        EXPECT_EQ ((bool) done["success"], c.success);
        EXPECT_EQ (done["detail"].toString(), detail);
        EXPECT_EQ (rig.backEnd.requests().size(), c.calls);

        const auto job = rig.job (id);
        EXPECT_EQ (job.status, c.success ? UploadJobStatus::DONE : UploadJobStatus::FAILED);
        EXPECT_EQ (job.attempts, c.success ? 0 : 1);
        if (! c.success)
        {
            EXPECT_EQ (job.lastError, detail);
            // Empty even where the claim did return an id, as in the "upload 409" case.
            EXPECT_EQ (done["audioFileId"].toString(), "");
        }
    }
}

TEST (UploadWorker, BrokenCredentialsCountAsMissing)
{
    // The first pair breaks the token and the second the key. A line break inside either would
    // start a new header line in the request.
    for (const auto& [token, key] : { std::pair<juce::String, juce::String> { "tok\r\nX-Evil: 1", "key" }, { "tok", "key\nX" } })
    {
        SCOPED_TRACE (token + "|" + key);
        UploadRig rig;
        rig.configure (token, key);
        const auto id = rig.enqueueAudio();
        ASSERT_TRUE (rig.recorder.waitFor ("UPLOAD_COMPLETE"));
        // An empty key makes the worker wait, as the first test shows; a broken one fails the job
        // at once, and the back end sees no request.
        EXPECT_EQ (rig.job (id).lastError, "claim_failed: missing_auth");
        EXPECT_TRUE (rig.backEnd.requests().empty());
    }
}

TEST (UploadWorker, RetriesFollowTheBackOffUpToFiveFailuresAndPendingGoesFirst)
{
    UploadRig rig;
    rig.backEnd.setStanding (claimAudio, MockBackEnd::Answer::json (500, R"({"e": 1})"));
    rig.configure();
    const auto failing = rig.enqueueAudio();
    // The number is the count of such events since the start of the test, not of new ones; the
    // later waits for 3 and attempt + 1 build on that.
    ASSERT_TRUE (rig.recorder.waitFor ("UPLOAD_COMPLETE", 1));
    EXPECT_EQ (rig.job (failing).attempts, 1);

    // Not yet due: a wake-up takes nothing.
    rig.time.now += 1999;
    rig.worker.wake();
    runMessageLoopFor (300);
    // The first retry is due 2000 ms after the failure. At 1999 ms the one request is still the
    // original claim.
    EXPECT_EQ (rig.backEnd.requests().size(), 1u);

    // Due, but a PENDING job goes first.
    rig.time.now += 1;
    // The scripted answer goes to whichever claim arrives first. Were the failing job taken first,
    // it would get this success, and the order checked below would come out wrong.
    rig.backEnd.script (claimAudio, MockBackEnd::Answer::json (200, R"({"id": "srv-2", "upload_status": "uploaded"})"));
    const auto fresh = rig.enqueueAudio ("ws-2");
    // Three events by now: the first failure, the fresh job's success and the second failure.
    ASSERT_TRUE (rig.recorder.waitFor ("UPLOAD_COMPLETE", 3));
    const auto completes = rig.recorder.withAction ("UPLOAD_COMPLETE");
    EXPECT_EQ (completes[1]["jobId"].toString(), fresh);
    EXPECT_EQ (completes[2]["jobId"].toString(), failing);
    EXPECT_EQ (rig.job (failing).attempts, 2);

    for (int attempt = 3; attempt <= 5; ++attempt)
    {
        // The wait doubles with each failure: 4000 ms before the third attempt, 8000 before the
        // fourth and 16000 before the fifth.
        rig.time.now += ((juce::int64) 1 << (attempt - 1)) * 1000;
        rig.worker.wake();
        // One more than the number of attempts, because the fresh job's success is among the
        // events.
        ASSERT_TRUE (rig.recorder.waitFor ("UPLOAD_COMPLETE", (size_t) attempt + 1));
        EXPECT_EQ (rig.job (failing).attempts, attempt);
    }

    // A thousand seconds, far beyond the 32 that another doubling would give, so the limit on
    // failures is what holds the job back.
    rig.time.now += 1'000'000;
    rig.worker.wake();
    runMessageLoopFor (300);
    EXPECT_EQ (rig.recorder.withAction ("UPLOAD_COMPLETE").size(), 6u) << "five failures: never taken again";
    EXPECT_EQ (rig.job (failing).status, UploadJobStatus::FAILED);
}

TEST (UploadWorker, AFileIsStreamedWholeWithAProgressReportPerQuarterMebibyte)
{
    UploadRig rig;
    // Distinct bytes, so a block sent twice, skipped or out of place shows in the body received.
    constexpr int size = (1 << 20) + 1000;
    juce::MemoryBlock content ((size_t) size);
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    juce::Random random (7);
    for (int i = 0; i < size; ++i)
        static_cast<char*> (content.getData())[i] = (char) random.nextInt (256);
    ASSERT_TRUE (rig.file.replaceWithData (content.getData(), content.getSize()));
    standardAnswers (rig.backEnd, claimAudio, uploadAudio, completeAudio);
    rig.configure();
    const auto id = rig.enqueueAudio();
    ASSERT_TRUE (rig.recorder.waitFor ("UPLOAD_COMPLETE"));
    EXPECT_TRUE ((bool) rig.recorder.withAction ("UPLOAD_COMPLETE")[0]["success"]);

    const auto uploads = rig.backEnd.requestsTo ("/functions/v1/audio-upload");
    ASSERT_EQ (uploads.size(), 1u);
    // The length is announced up front, 1,049,576 bytes, so the body is sent with a known size and
    // not in chunks.
    EXPECT_EQ (uploads[0].header ("Content-Length"), std::to_string (size));
    EXPECT_FALSE (uploads[0].hasHeader ("Expect"));
    ASSERT_EQ (uploads[0].body.size(), (size_t) size);
    // memcmp inside EXPECT_TRUE keeps a failure from printing a megabyte of bytes. The size was
    // asserted just before, so the comparison stays within both buffers.
    EXPECT_TRUE (std::memcmp (uploads[0].body.data(), content.getData(), (size_t) size) == 0);

    // 0 before the body, then one report at the end of each 64 KiB block that starts a 256 KiB
    // window, and the whole once the back end has accepted the file.
    const std::vector<juce::int64> expected { 0, 262144, 524288, 786432, 1048576, size };
    std::vector<juce::int64> reported;
    for (const auto& event : rig.recorder.withAction ("UPLOAD_PROGRESS"))
    {
        const auto done = (juce::int64) event["bytesUploaded"];
        reported.push_back (done);
        EXPECT_EQ ((juce::int64) event["totalBytes"], size);
        // Whole-number division rounds down: 262144 bytes are 24 percent and 1048576 are 99, so
        // 100 is reached with the final report and not before.
        EXPECT_EQ ((int) event["progress"], (int) (done * 100 / size));
    }
    EXPECT_EQ (reported, expected);
    EXPECT_EQ (rig.job (id).progress, 100);
}

TEST (UploadWorker, RedirectsAndFailingServersOnTheUpload)
{
    using A = MockBackEnd::Answer;
    // A port where nothing listens any more.
    const auto closedPort = [] { MockBackEnd gone; return gone.port(); }();
    // A 307 obliges the client to repeat the same method and body at the new address, which is
    // what makes it send the file again.
    const auto redirect = [] (const std::string& location)
    {
        A answer = A::json (307, "");
        answer.location = location;
        return answer;
    };
    const struct
    {
        const char* name;
        // A function and not a ready answer, because the redirect must name the port of a back end
        // that is created only inside the loop.
        std::function<A (const MockBackEnd&)> upload;
        bool success;
        std::string detail;
        // Counts what this back end received. The refused redirect leaves 1, the original upload;
        // the one that is followed makes 2.
        size_t uploadsReceived;
    } cases[] = {
        { "an error with a text", [] (const MockBackEnd&) { return A::json (500, "boom: disk full"); }, false,
          "edge_upload_failed: HTTP 500: boom: disk full", 1 },
        { "sent again whole after a redirect", [&] (const MockBackEnd& b) { return redirect (b.baseUrl() + "/functions/v1/audio-upload-2"); },
          true, "", 2 },
        { "redirected to a port that refuses", [&] (const MockBackEnd&) { return redirect ("http://127.0.0.1:" + std::to_string (closedPort) + "/x"); },
          false, "edge_upload_failed: edge_connection_failed", 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        UploadRig rig;
        // Larger than one 256 KiB progress window, so the file does not go out as a single small
        // block.
        constexpr int size = 300000;
        ASSERT_TRUE (rig.file.replaceWithText (juce::String::repeatedString ("0123456789", size / 10)));
        standardAnswers (rig.backEnd, claimAudio, uploadAudio, completeAudio);
        // Replaces the upload answer that standardAnswers() has just set, so it must come after
        // that call.
        rig.backEnd.setStanding (uploadAudio, c.upload (rig.backEnd));
        rig.backEnd.setStanding ("POST /functions/v1/audio-upload-2", A::json (200, "{}"));
        rig.configure();
        const auto id = rig.enqueueAudio();
        ASSERT_TRUE (rig.recorder.waitFor ("UPLOAD_COMPLETE"));

        const auto done = rig.recorder.withAction ("UPLOAD_COMPLETE")[0];
        EXPECT_EQ ((bool) done["success"], c.success);
        EXPECT_EQ (done["detail"].toString().toStdString(), c.detail);
        EXPECT_EQ (rig.job (id).status, c.success ? UploadJobStatus::DONE : UploadJobStatus::FAILED);

        std::vector<MockBackEnd::Request> uploads;
        for (const auto& r : rig.backEnd.requests())
            if (r.path.rfind ("/functions/v1/", 0) == 0)
                uploads.push_back (r);
        ASSERT_EQ (uploads.size(), c.uploadsReceived);
        // Both deliveries must be complete: after the redirect the file has to be read again from
        // its start, not from where the first sending ended.
        for (const auto& upload : uploads)
            EXPECT_EQ (upload.body.size(), (size_t) size) << upload.path;
    }
}

TEST (UploadWorker, ShutdownDuringAStalledUploadPutsTheJobBack)
{
    CapturingLogger log;
    TempFolder dir;
    // Declared outside the inner block, so it outlives the worker and keeps the stalled request
    // open while the worker shuts down.
    MockBackEnd backEnd;
    EventRecorder recorder;
    const auto file = dir / "stem.wav";
    ASSERT_TRUE (file.replaceWithText ("bytes"));
    backEnd.setStanding (claimAudio, MockBackEnd::Answer::json (200, R"({"id": "srv-1"})"));
    MockBackEnd::Answer stall;
    // The upload is never answered, which leaves the worker in the middle of a transfer for as
    // long as the test needs.
    stall.stall = true;
    backEnd.setStanding (uploadAudio, stall);

    juce::String id;
    {
        UploadQueue queue (dir / "upload-queue.json");
        // Held by pointer so that the test can destroy the worker at a chosen moment while the
        // queue it points to is still alive.
        auto worker = std::make_unique<UploadWorker> (&queue);
        worker->eventSink = recorder.sink();
        worker->setConfig (backEnd.baseUrl(), "key", "tok");
        UploadJob job;
        job.contentHash = "h";
        job.localPath = file.getFullPathName();
        job.workspaceId = "w";
        job.trackId = "t";
        queue.enqueue (job);
        id = queue.snapshot()[0].jobId;
        worker->wake();
        // Shutdown must meet the job during its upload. Without this wait the worker might be
        // destroyed before it had taken the job, and nothing would be interrupted.
        ASSERT_TRUE (backEnd.waitForStall());

        // A thread that overran the bound would be killed before it logs that it stopped.
        worker.reset();
        EXPECT_EQ (log.count ("[UploadWorker] stopped"), 1) << log.text();
        EXPECT_EQ (log.count ("[UploadWorker] " + id + " interrupted by shutdown; back to PENDING"), 1) << log.text();
    }

    UploadQueue reloaded (dir / "upload-queue.json");
    UploadJob job;
    ASSERT_TRUE (reloaded.find (id, job));
    // Loading turns UPLOADING into PENDING as well, so this check alone would not show that the
    // worker put the job back; the log line checked above does.
    EXPECT_EQ (job.status, UploadJobStatus::PENDING);
    // Being interrupted is not a failure, so it uses up none of the five attempts.
    EXPECT_EQ (job.attempts, 0);
    // An event sent during the shutdown would be delivered within this time; listeners must not be
    // told that the job has ended.
    runMessageLoopFor (100);
    EXPECT_TRUE (recorder.withAction ("UPLOAD_COMPLETE").empty());
}
} // namespace quorvelle::test
