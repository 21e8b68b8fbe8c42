// The download worker against the mock back end: where each kind of file lands, the skip rule,
// progress reports, every way a fetch can fail (and that a failure never spoils a previous file
// or leaves one behind), ids that would leave the storage root, and a shutdown mid-transfer.
#include "net/cloud/DownloadWorker.h"

#include "CloudTestSupport.h"
#include "MockBackEnd.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

namespace quorvelle::test
{
namespace
{
// The mock looks answers up by method, one space and path, so these strings must keep exactly that
// form.
const std::string audioUrl = "POST /functions/v1/audio-download-url";
const std::string imageUrl = "POST /functions/v1/image-download-url";

// A worker wired to a mock back end, a manual clock and an event recorder, all over a fresh
// temporary folder. The worker is declared last and so destroyed first, while the folder, clock,
// back end and recorder it uses still exist. Its root callback captures this, so a rig must stay
// where it was built.
struct DownloadRig
{
    TempFolder dir;
    juce::File root = dir / "root";
    ManualClock time;
    MockBackEnd backEnd;
    EventRecorder recorder;
    DownloadWorker worker { [this] { return root; }, time.clock() };

    DownloadRig()
    {
        // The sink is in place before any job can be enqueued, so the recorder misses no event.
        root.createDirectory();
        worker.eventSink = recorder.sink();
        worker.setConfig (backEnd.baseUrl(), "key", "tok");
    }

    std::string fileUrl (const std::string& name) const { return backEnd.baseUrl() + "/files/" + name; }

    // The signed-URL call answers with a URL of the mock's file server, which serves `body`.
    void serve (const std::string& route, const std::string& name, MockBackEnd::Answer file, const std::string& mimeType = {})
    {
        // The signed-URL answer is scripted and serves one call, so each fetch that gets that far
        // needs its own serve(). The file answer is standing and stays until another one is set
        // for the same name.
        backEnd.script (route, MockBackEnd::Answer::json (200, "{\"signedUrl\": \"" + fileUrl (name) + "\", \"mimeType\": \"" + mimeType + "\"}"));
        backEnd.setStanding ("GET /files/" + name, std::move (file));
    }

    // Enqueues one job and pumps the message loop until its DOWNLOAD_COMPLETE arrives, which the
    // worker posts for failures as well as successes. The result is that event, or a void var on
    // timeout, which callers can tell by isObject().
    juce::var fetch (const juce::String& json)
    {
        // The recorder keeps the events of earlier fetches, so the wait is for one more than there
        // were: after one finished fetch, the next waits for two.
        const auto before = recorder.withAction ("DOWNLOAD_COMPLETE").size();
        // The job is filled by hand, not through downloadJobFromRequest and its refusal check, so
        // ids that the check would turn down still reach the worker.
        DownloadJob job;
        const auto request = juce::JSON::parse (json);
        job.audioFileId = "f1";
        job.kind = request.getProperty ("kind", "audio").toString();
        job.refKind = request.getProperty ("refKind", "stem").toString();
        job.songId = request.getProperty ("songId", {}).toString();
        job.trackId = request.getProperty ("trackId", {}).toString();
        job.padId = request.getProperty ("padId", {}).toString();
        job.padFileId = request.getProperty ("padFileId", {}).toString();
        job.indicationId = request.getProperty ("indicationId", {}).toString();
        job.expectedBytes = (juce::int64) request.getProperty ("expectedBytes", 0);
        worker.enqueue (job);
        if (! recorder.waitFor ("DOWNLOAD_COMPLETE", before + 1))
            return {};
        return recorder.withAction ("DOWNLOAD_COMPLETE").back();
    }

    // Lists files only, with paths relative to the temporary folder and not to the storage root,
    // so entries begin with "root/". Sorting makes the result independent of the order in which
    // the directory is read.
    juce::StringArray filesBelow (const juce::File& folder) const
    {
        juce::StringArray names;
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
            names.add (f.getRelativePathFrom (dir.folder()));
        names.sort (false);
        return names;
    }
};
} // namespace

TEST (DownloadWorker, EachKindLandsInItsPlace)
{
    // A cover's extension follows the MIME type of the signed-URL answer, and an empty type gives
    // .jpg. The pad_cover row also carries a songId, which must not affect the folder: the file
    // belongs under p1, not s9.
    const struct { const char* request; const std::string* route; const char* mime; const char* target; } cases[] = {
        { R"({"songId": "s1", "trackId": "t1"})", &audioUrl, "", "Songs/s1/t1.flac" },
        { R"({"refKind": "pad_file", "padId": "p1", "padFileId": "pf"})", &audioUrl, "", "Pads/p1/pf.flac" },
        { R"({"refKind": "song_original", "songId": "s1"})", &audioUrl, "", "Songs/s1/original.flac" },
        { R"({"refKind": "indication", "indicationId": "in1"})", &audioUrl, "", "indications/in1.wav" },
        { R"({"kind": "image", "refKind": "song_cover", "songId": "s1"})", &imageUrl, "image/webp", "Covers/s1/cover.webp" },
        { R"({"kind": "image", "refKind": "song_cover", "songId": "s2"})", &imageUrl, "image/jpeg", "Covers/s2/cover.jpg" },
        { R"({"kind": "image", "refKind": "song_cover", "songId": "s3"})", &imageUrl, "", "Covers/s3/cover.jpg" },
        { R"({"kind": "image", "refKind": "pad_cover", "padId": "p1", "songId": "s9"})", &imageUrl, "image/png", "Covers/p1/cover.png" },
    };
    DownloadRig rig;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        // The body names its own target, so a file that landed in another row's place would fail
        // the content check.
        const std::string body = std::string ("bytes of ") + c.target;
        rig.serve (*c.route, c.target, MockBackEnd::Answer::bytes (body), c.mime);
        const auto done = rig.fetch (c.request);
        ASSERT_TRUE (done.isObject());
        const auto target = rig.root.getChildFile (c.target);
        EXPECT_TRUE ((bool) done["success"]) << done["detail"].toString();
        EXPECT_EQ (target.loadFileAsString(), juce::String (body));
        EXPECT_EQ (done["localUrl"].toString(), "file://" + target.getFullPathName());
        EXPECT_EQ (done["localUrlB64"].toString(), cloud::base64OfUtf8 ("file://" + target.getFullPathName()));
    }

    // The signed-URL request names the file by the key of its kind; the GET carries no credentials.
    const auto requests = rig.backEnd.requests();
    // The first recorded request is the signed-URL call of the first row. Comparing the text, not
    // parsed JSON, also pins the spacing.
    EXPECT_EQ (requests[0].body, R"({"audioFileId": "f1"})");
    EXPECT_GE (requests[0].headerIndex ("Authorization: Bearer tok"), 0);
    EXPECT_EQ (rig.backEnd.requestsTo ("/functions/v1/image-download-url")[0].body, R"({"imageFileId": "f1"})");
    for (const auto& r : requests)
    {
        if (r.method == "GET")
        {
            EXPECT_FALSE (r.hasHeader ("Authorization") || r.hasHeader ("apikey")) << r.path;
        }
    }
    // Comparing text up to localUrl fixes the order of the keys as well as their values. The jobId
    // is copied from the event itself, since the test does not choose it.
    const auto done = rig.recorder.withAction ("DOWNLOAD_COMPLETE")[0];
    EXPECT_EQ (juce::JSON::toString (done, true).upToFirstOccurrenceOf ("\"localUrl\"", false, false),
               "{\"action\": \"DOWNLOAD_COMPLETE\", \"jobId\": \"" + done["jobId"].toString()
                   + "\", \"audioFileId\": \"f1\", \"kind\": \"audio\", \"refKind\": \"stem\", \"songId\": \"s1\", \"trackId\": \"t1\", "
                     "\"padId\": \"\", \"padFileId\": \"\", \"indicationId\": \"\", ");
}

TEST (DownloadWorker, FileOfTheExpectedSizeIsNotFetchedAgain)
{
    DownloadRig rig;
    const auto target = rig.root.getChildFile ("Songs/s1/t1.flac");
    // The file on disk is 5 bytes, equal to expectedBytes in the first fetch, while the served
    // body differs, so an unwanted download would show in the content.
    ASSERT_TRUE (target.create());
    ASSERT_TRUE (target.replaceWithText ("12345"));
    rig.serve (audioUrl, "a", MockBackEnd::Answer::bytes ("new body"));

    CapturingLogger log;
    const auto done = rig.fetch (R"({"songId": "s1", "trackId": "t1", "expectedBytes": 5})");
    EXPECT_TRUE ((bool) done["success"]);
    EXPECT_TRUE (rig.backEnd.requestsTo ("/files/a").empty());
    const auto progress = rig.recorder.withAction ("DOWNLOAD_PROGRESS");
    // A skipped download still reports progress once, at 100, before it completes.
    ASSERT_EQ (progress.size(), 1u);
    EXPECT_EQ ((int) progress[0]["progress"], 100);
    // The log text is matched word for word, so a change of wording in the worker has to be made
    // here too.
    EXPECT_EQ (log.count ("ya presente (5 bytes) -> skip re-descarga"), 1) << log.text();
    EXPECT_EQ (target.loadFileAsString(), "12345");

    // Size unknown: always fetched again, the old content replaced, never extended.
    rig.serve (audioUrl, "a", MockBackEnd::Answer::bytes ("new body"));
    const auto again = rig.fetch (R"({"songId": "s1", "trackId": "t1", "expectedBytes": 0})");
    EXPECT_TRUE ((bool) again["success"]);
    EXPECT_EQ (target.loadFileAsString(), "new body");
    const auto all = rig.recorder.withAction ("DOWNLOAD_PROGRESS");
    // One event comes from the skip and two from the real fetch: the start, where an unknown total
    // must read as 0 percent, and the end with the 8 bytes of "new body".
    ASSERT_EQ (all.size(), 3u);
    EXPECT_EQ ((juce::int64) all[1]["totalBytes"], 0);
    EXPECT_EQ ((int) all[1]["progress"], 0);
    EXPECT_EQ ((juce::int64) all[2]["bytesDownloaded"], 8);
    EXPECT_EQ ((int) all[2]["progress"], 100);
}

TEST (DownloadWorker, ProgressComesEveryQuarterMebibyte)
{
    DownloadRig rig;
    std::string body (1 << 20, 'x');
    rig.serve (audioUrl, "big", MockBackEnd::Answer::bytes (body));
    const auto done = rig.fetch (R"({"songId": "s1", "trackId": "t1", "expectedBytes": 1048576})");
    EXPECT_TRUE ((bool) done["success"]);

    std::vector<juce::int64> reported;
    for (const auto& p : rig.recorder.withAction ("DOWNLOAD_PROGRESS"))
        reported.push_back ((juce::int64) p["bytesDownloaded"]);
    // The steps are 262144 bytes apart after the opening 0. The fourth step lands on the full
    // 1048576, and the closing report repeats it, hence the same value twice.
    const std::vector<juce::int64> expected { 0, 262144, 524288, 786432, 1048576, 1048576 };
    EXPECT_EQ (reported, expected);
    EXPECT_EQ (rig.root.getChildFile ("Songs/s1/t1.flac").getSize(), 1 << 20);
}

TEST (DownloadWorker, FailuresReportTheirStepAndSpoilNothing)
{
    using A = MockBackEnd::Answer;
    // The mock announces 200000 bytes in Content-Length but closes after 100000, which the worker
    // must see as an incomplete body.
    A cut = A::bytes (std::string (200000, 'n'));
    cut.cutAfter = 100000;
    // An empty detail marks the row that should succeed. URL stands for the address of the mock's
    // file, filled in below because its port is known only at run time. The 403 row expects a
    // space after the colon that the served body lacks, so the error JSON is printed anew, not
    // passed through.
    const struct
    {
        const char* name;
        A signedUrl;
        A file;
        const char* detail;
    } cases[] = {
        { "only downloadUrl", A::json (200, R"({"downloadUrl": "URL"})"), A::bytes ("fresh"), "" },
        { "no url", A::json (200, R"({"mimeType": "audio/flac"})"), {}, "signed_url_failed: no_download_url_in_response" },
        { "array of nothing", A::json (200, R"([])"), {}, "signed_url_failed: no_download_url_in_response" },
        { "403", A::json (403, R"({"error":"denied"})"), {}, "signed_url_failed: HTTP 403: {\"error\": \"denied\"}" },
        { "file 404", A::json (200, R"({"signedUrl": "URL"})"), A::json (404, "gone"), "download_failed: HTTP 404" },
        { "empty body", A::json (200, R"({"signedUrl": "URL"})"), A::bytes (""), "download_failed: empty_response_body" },
        { "cut body", A::json (200, R"({"signedUrl": "URL"})"), cut, "download_failed: incomplete_body" },
        { "file url", A::json (200, R"({"signedUrl": "file:///etc/hostname"})"), {}, "signed_url_failed: unsupported_url_scheme" },
        { "ftp url", A::json (200, R"({"signedUrl": "ftp://127.0.0.1/x"})"), {}, "signed_url_failed: unsupported_url_scheme" },
    };

    for (const auto& c : cases)
    {
        // Each row runs twice, each time with a new rig, so no scripted answer, file or waiting
        // retry carries over to the next run.
        for (const bool previousFile : { false, true })
        {
            SCOPED_TRACE (juce::String (c.name) + (previousFile ? " over a previous file" : ""));
            DownloadRig rig;
            auto signedUrl = c.signedUrl;
            // The search is case-sensitive, so the "Url" in signedUrl and downloadUrl does not
            // match; only the placeholder value does.
            const auto at = signedUrl.body.find ("URL");
            if (at != std::string::npos)
                signedUrl.body.replace (at, 3, rig.fileUrl ("f"));
            rig.backEnd.script (audioUrl, signedUrl);
            rig.backEnd.setStanding ("GET /files/f", c.file);
            const auto target = rig.root.getChildFile ("Songs/s1/t1.flac");
            if (previousFile)
            {
                ASSERT_TRUE (target.create() && target.replaceWithText ("previous"));
            }

            // The expected size of 7 differs from the 8 bytes of "previous", so the skip rule
            // cannot hide the failure. It also differs from the 5 bytes of "fresh", which shows
            // that a size mismatch alone does not fail a download.
            const auto done = rig.fetch (R"({"songId": "s1", "trackId": "t1", "expectedBytes": 7})");
            ASSERT_TRUE (done.isObject());
            const bool success = juce::String (c.detail).isEmpty();
            EXPECT_EQ ((bool) done["success"], success);
            EXPECT_EQ (done["detail"].toString(), juce::String (c.detail));
            if (success)
            {
                EXPECT_EQ (target.loadFileAsString(), "fresh");
                continue;
            }
            EXPECT_EQ (done["localUrl"].toString(), "");
            EXPECT_EQ (target.existsAsFile(), previousFile);
            if (previousFile)
            {
                EXPECT_EQ (target.loadFileAsString(), "previous");
            }
            // The whole root is listed, not just the target's folder, so a partial file left under
            // another name would also be found.
            EXPECT_EQ (rig.filesBelow (rig.root).joinIntoString (","), previousFile ? "root/Songs/s1/t1.flac" : "") << "no temporary file left";
        }
    }
}

TEST (DownloadWorker, FailedJobsRetryByTheBackOff)
{
    DownloadRig rig;
    // A standing answer makes every attempt fail at the signed-URL call, so each attempt costs
    // exactly one request.
    rig.backEnd.setStanding (audioUrl, MockBackEnd::Answer::json (500, "{}"));
    rig.fetch (R"({"songId": "s1", "trackId": "t1"})");
    for (int attempt = 2; attempt <= 5; ++attempt)
    {
        // The wait doubles with each failure: 2000 ms before attempt 2, then 4000, 8000 and 16000
        // before attempt 5. Only the manual clock moves, so the test does not wait for real.
        rig.time.now += ((juce::int64) 1 << (attempt - 1)) * 1000;
        rig.worker.setConfig (rig.backEnd.baseUrl(), "key", "tok"); // wakes it
        ASSERT_TRUE (rig.recorder.waitFor ("DOWNLOAD_COMPLETE", (size_t) attempt));
    }
    // Far more time passes than any step of the back-off, and the worker is woken again, yet the
    // count must stay at 5: the fifth failure is final. The short real wait gives a sixth request
    // the chance to appear.
    rig.time.now += 1'000'000;
    rig.worker.setConfig (rig.backEnd.baseUrl(), "key", "tok");
    runMessageLoopFor (300);
    EXPECT_EQ (rig.backEnd.requests().size(), 5u);
}

TEST (DownloadWorker, IdsThatLeaveTheRootWriteNothing)
{
    DownloadRig rig;
    // An id starting with "~" reads as a home folder; one longer than the root's path once sent the
    // comparison with the root into endless recursion.
    const auto home = "~" + juce::String::repeatedString ("q", rig.dir.folder().getFullPathName().length() + 8);
    for (const juce::String request : { juce::String (R"({"songId": "..", "trackId": "escape"})"), juce::String (R"({"songId": "a/b", "trackId": "t"})"),
                                        juce::String (R"({"refKind": "indication", "indicationId": "../../escape"})"),
                                        R"({"songId": "s", "trackId": ")" + home + R"("})", R"({"songId": ")" + home + R"(", "trackId": "t"})" })
    {
        SCOPED_TRACE (request);
        rig.serve (audioUrl, "x", MockBackEnd::Answer::bytes ("evil"));
        const auto done = rig.fetch (request);
        EXPECT_FALSE ((bool) done["success"]);
        EXPECT_EQ (done["detail"].toString(), "download_failed: invalid_target_path");
    }
    // The listing starts one level above the root, because that is where an escape could land:
    // indications/../../escape leads out of the root into the temporary folder.
    EXPECT_EQ (rig.filesBelow (rig.dir.folder()).joinIntoString (","), "");
}

TEST (DownloadWorker, ShutdownDuringAStalledDownloadReportsNoSuccess)
{
    CapturingLogger log;
    TempFolder dir;
    MockBackEnd backEnd;
    EventRecorder recorder;
    MockBackEnd::Answer stall;
    stall.stall = true;
    backEnd.script (audioUrl, MockBackEnd::Answer::json (200, "{\"signedUrl\": \"" + backEnd.baseUrl() + "/files/slow\"}"));
    backEnd.setStanding ("GET /files/slow", stall);
    {
        // Held by pointer so that the test picks the moment of destruction.
        auto worker = std::make_unique<DownloadWorker> ([&dir] { return dir.folder(); });
        worker->eventSink = recorder.sink();
        worker->setConfig (backEnd.baseUrl(), "key", "tok");
        DownloadJob job;
        job.audioFileId = "f";
        job.songId = "s";
        job.trackId = "t";
        worker->enqueue (job);
        // Returns once the mock has received the file request and is holding back its answer, so
        // the shutdown really meets a transfer in flight.
        ASSERT_TRUE (backEnd.waitForStall());
        // Nothing releases the stall first, so the destructor has to abandon the transfer by
        // itself instead of waiting for the server.
        worker.reset();
    }
    EXPECT_EQ (log.count ("[DownloadWorker] stopped"), 1) << log.text();
    // Events are delivered through the message loop, so it must run for a while before their
    // absence means anything.
    runMessageLoopFor (100);
    EXPECT_TRUE (recorder.withAction ("DOWNLOAD_COMPLETE").empty());
    EXPECT_FALSE (dir.folder().getChildFile ("Songs/s/t.flac").exists());
}
} // namespace quorvelle::test
