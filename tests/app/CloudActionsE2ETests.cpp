// The cloud and sign-in actions of the whole program, driven through `--bridge-stdio` against a
// mock back end on 127.0.0.1: answers and their typed twins, refusals, uploads and downloads end
// to end, the queue across restarts and a shutdown mid-upload, and the browser's sign-in redirect.
#include "EndedProgram.h"

#include "tests/net/cloud/MockBackEnd.h"
#include "tests/support/TempFolder.h"
#include "typedbridge/TypedMessages_generated.h"

#include <gtest/gtest.h>

namespace quorvelle::test
{
namespace
{
// The longer limit goes on a test's first wait when that wait also has to cover the launch of the
// program. Most later answers get the shorter limit.
constexpr int startupMs = 45000;
constexpr int answerMs = 30000;

// The typed event of that payload type on one stdout line, decoded into `storage`.
const bridge::FromNativeMessage* typedOf (const juce::var& event, bridge::FromNativePayload type, juce::MemoryOutputStream& storage)
{
    if (actionOf (event) != "TYPED_BRIDGE_V1")
        return nullptr;
    // The base64 decoder appends to the stream, so the bytes of an earlier decode have to go
    // first. The returned message points into `storage` rather than owning its data: it is valid
    // only until the next call with the same stream.
    storage.reset();
    if (! juce::Base64::convertFromBase64 (storage, event.getProperty ("data", {}).toString()))
        return nullptr;
    // GetRoot checks nothing, so the bytes are verified before a field is read. The nullptr means
    // that no file identifier is expected.
    flatbuffers::Verifier verifier (static_cast<const uint8_t*> (storage.getData()), storage.getDataSize());
    if (! verifier.VerifyBuffer<bridge::FromNativeMessage> (nullptr))
        return nullptr;
    const auto* message = flatbuffers::GetRoot<bridge::FromNativeMessage> (storage.getData());
    // Another payload type counts as no match, so a caller that gets a message can use the
    // matching `payload_as_` accessor without a null check.
    return message->payload_type() == type ? message : nullptr;
}

// The first event with that action, searched from index `from`. On a timeout the result is a void
// var whose properties read as void too, which is why the tests assert isObject() before they look
// inside.
juce::var waitFor (ProgramProcess& program, const juce::String& action, size_t from = 0, int timeoutMs = answerMs)
{
    const auto index = program.waitForAction (action, timeoutMs, from);
    return index.has_value() ? program.events()[*index] : juce::var();
}

void configure (ProgramProcess& program, const MockBackEnd& backEnd)
{
    program.send (makeObject ({ { "action", "SET_CLOUD_CONFIG" },
                                { "supabaseUrl", juce::String (backEnd.baseUrl()) },
                                { "anonKey", "key" },
                                { "authToken", "tok" },
                                { "workspaceId", "ignored" } }));
}

// The size is read from the disk here, so the file has to be written before this call; a missing
// file would give 0.
juce::var uploadRequest (const juce::File& file)
{
    return makeObject ({ { "action", "ENQUEUE_UPLOAD" }, { "contentHash", "h1" }, { "localPath", file.getFullPathName() },
                         { "sizeBytes", file.getSize() }, { "workspaceId", "ws" }, { "trackId", "t1" }, { "songId", "s1" } });
}

// Returns the `jobs` array of a fresh snapshot. If no answer comes the result is void and its
// size() is 0, so a test that expects one job fails there instead of reading a missing element.
juce::var queueJobs (ProgramProcess& program, const juce::String& id)
{
    // Counted before sending: a snapshot already printed cannot satisfy the wait, and a quick
    // answer cannot slip in ahead of the count.
    const auto from = program.lines().size();
    program.send (makeObject ({ { "action", "GET_UPLOAD_QUEUE" }, { "id", id } }));
    return waitFor (program, "UPLOAD_QUEUE_SNAPSHOT", from)["jobs"];
}
} // namespace

TEST (CloudActionsE2E, QueueAndLocalFileAnswersWithTheirTypedTwins)
{
    TempFolder dir;
    // The space matters: in the file URL below it becomes %20, so the "url" item is found only if
    // the program decodes the path.
    const auto file = dir / "a b.wav";
    ASSERT_TRUE (file.replaceWithText ("12345"));
    EndedProgram program;

    program.send (makeObject ({ { "action", "GET_UPLOAD_QUEUE" }, { "id", "q1" } }));
    const auto snapshotAt = program.waitForAction ("UPLOAD_QUEUE_SNAPSHOT", startupMs);
    ASSERT_TRUE (snapshotAt.has_value()) << program.stderrText();
    // Comparing the whole text also pins the order of the keys and the number types, which
    // comparing single fields would not.
    EXPECT_EQ (juce::JSON::toString (program.events()[*snapshotAt], true), "{\"action\": \"UPLOAD_QUEUE_SNAPSHOT\", \"id\": \"q1\", \"jobs\": [], \"count\": 0}");
    juce::MemoryOutputStream storage;
    // The search starts at the plain answer, so the typed twin has to come after it on stdout.
    const auto twin = program.waitForEvent ([&] (const juce::var& v) { return typedOf (v, bridge::FromNativePayload::UploadQueueSnapshotEvent, storage) != nullptr; },
                                            answerMs, *snapshotAt);
    ASSERT_TRUE (twin.has_value());
    // The wait gives back only an index, so the line is decoded once more. `typed` points into
    // `storage` and must not be used after the next typed wait, which refills it.
    const auto* typed = typedOf (program.events()[*twin], bridge::FromNativePayload::UploadQueueSnapshotEvent, storage)->payload_as_UploadQueueSnapshotEvent();
    EXPECT_EQ (typed->id()->str(), "q1");
    EXPECT_EQ (typed->count(), 0);
    // In the typed event the jobs travel as JSON text inside one string field, not as a typed
    // list.
    EXPECT_EQ (juce::JSON::parse (typed->jobs()->str()).size(), 0);

    // One item for each way a path can turn out: a file URL, a plain path, a folder, an empty path
    // and a missing file. Only the first two count as existing, with the 5 bytes of "12345"; a
    // folder is reported as absent with size 0.
    auto items = juce::Array<juce::var> {
        makeObject ({ { "trackId", "url" }, { "path", juce::URL (file).toString (false) } }),
        makeObject ({ { "trackId", "plain" }, { "path", file.getFullPathName() } }),
        makeObject ({ { "trackId", "folder" }, { "path", dir.folder().getFullPathName() } }),
        makeObject ({ { "trackId", "empty" }, { "path", "" } }),
        makeObject ({ { "trackId", "missing" }, { "path", (dir / "nope.wav").getFullPathName() } }),
    };
    const auto from = program.lines().size();
    program.send (makeObject ({ { "action", "CHECK_LOCAL_FILES" }, { "id", "c1" }, { "items", items } }));
    const auto status = waitFor (program, "LOCAL_FILES_STATUS", from);
    ASSERT_TRUE (status.isObject());
    EXPECT_EQ (juce::JSON::toString (status["items"], true),
               "[{\"trackId\": \"url\", \"exists\": true, \"sizeBytes\": 5}, {\"trackId\": \"plain\", \"exists\": true, \"sizeBytes\": 5}, "
               "{\"trackId\": \"folder\", \"exists\": false, \"sizeBytes\": 0}, {\"trackId\": \"empty\", \"exists\": false, \"sizeBytes\": 0}, "
               "{\"trackId\": \"missing\", \"exists\": false, \"sizeBytes\": 0}]");
    const auto filesTwin = program.waitForEvent ([&] (const juce::var& v) { return typedOf (v, bridge::FromNativePayload::LocalFilesStatusEvent, storage) != nullptr; },
                                                 answerMs, from);
    ASSERT_TRUE (filesTwin.has_value());
    const auto* files = typedOf (program.events()[*filesTwin], bridge::FromNativePayload::LocalFilesStatusEvent, storage)->payload_as_LocalFilesStatusEvent();
    // Has to stop the test on a mismatch, since Get() must not be called with an index past the
    // end.
    ASSERT_EQ (files->items()->size(), 5u);
    EXPECT_EQ (files->items()->Get (0)->trackId()->str(), "url");
    EXPECT_TRUE (files->items()->Get (0)->exists());
    EXPECT_EQ (files->items()->Get (0)->sizeBytes(), 5);
    EXPECT_FALSE (files->items()->Get (2)->exists());

    // Refusals answer nothing and say why on the log.
    program.send (makeObject ({ { "action", "ENQUEUE_UPLOAD" }, { "contentHash", "h" }, { "localPath", "/x" }, { "workspaceId", "w" },
                                { "kind", "image" }, { "refKind", "song_cover" }, { "songId", "s" } }));
    // The song and track ids become parts of the local path, as in Songs/s1/t1.flac, so "../.." is
    // refused as an id. The request names no kind, and the log line shows the defaults, audio and
    // stem.
    program.send (makeObject ({ { "action", "ENQUEUE_DOWNLOAD" }, { "audioFileId", "f" }, { "songId", "../.." }, { "trackId", "x" } }));
    EXPECT_TRUE (program.waitForStderr ("[UploadWorker] ENQUEUE_UPLOAD rejected: missing fields (kind=image, refKind=song_cover)", answerMs));
    EXPECT_TRUE (program.waitForStderr ("[DownloadWorker] ENQUEUE_DOWNLOAD rejected: invalid id (kind=audio, refKind=stem)", answerMs));
}

TEST (CloudActionsE2E, UploadAndDownloadEndToEndAndTheQueueSurvivesARestart)
{
    TempFolder dir;
    MockBackEnd backEnd;
    const auto file = dir / "stem.wav";
    ASSERT_TRUE (file.replaceWithText ("stem bytes"));
    // The id from the claim is the one that must come back as `audioFileId` in UPLOAD_COMPLETE.
    backEnd.setStanding ("POST /rest/v1/rpc/claim_audio_file", MockBackEnd::Answer::json (200, R"({"id": "srv-1"})"));
    backEnd.setStanding ("POST /functions/v1/audio-upload", MockBackEnd::Answer::json (200, "{}"));
    backEnd.setStanding ("POST /rest/v1/rpc/complete_audio_upload", MockBackEnd::Answer::json (200, "{}"));
    // The signed address leads back to the mock, so the file itself is also fetched from this
    // test's back end.
    backEnd.setStanding ("POST /functions/v1/audio-download-url",
                         MockBackEnd::Answer::json (200, "{\"signedUrl\": \"" + backEnd.baseUrl() + "/files/x\"}"));
    backEnd.setStanding ("GET /files/x", MockBackEnd::Answer::bytes ("downloaded bytes"));

    // Lives outside the block because the job is compared after the first program has gone and a
    // second one has read the queue.
    juce::String jobId;
    {
        EndedProgram program;
        configure (program, backEnd);
        program.send (uploadRequest (file));
        const auto complete = waitFor (program, "UPLOAD_COMPLETE", 0, startupMs);
        ASSERT_TRUE (complete.isObject()) << program.stderrText();
        EXPECT_TRUE ((bool) complete["success"]);
        EXPECT_EQ (complete["audioFileId"].toString(), "srv-1");
        jobId = complete["jobId"].toString();
        EXPECT_EQ (backEnd.requestsTo ("/functions/v1/audio-upload")[0].body, "stem bytes");

        program.send (makeObject ({ { "action", "ENQUEUE_DOWNLOAD" }, { "audioFileId", "srv-1" }, { "songId", "s1" }, { "trackId", "t1" } }));
        const auto downloaded = waitFor (program, "DOWNLOAD_COMPLETE");
        ASSERT_TRUE (downloaded.isObject()) << program.stderrText();
        EXPECT_TRUE ((bool) downloaded["success"]) << downloaded["detail"].toString();
        const auto path = downloaded["localUrl"].toString().fromFirstOccurrenceOf ("file://", false, false);
        EXPECT_TRUE (path.endsWith ("/Songs/s1/t1.flac"));
        EXPECT_EQ (juce::File (path).loadFileAsString(), "downloaded bytes");
    }

    EndedProgram again;
    const auto jobs = queueJobs (again, "after");
    // Just the upload is listed, since the download is not part of this queue. A finished job
    // stays in it as DONE after a restart.
    ASSERT_EQ (jobs.size(), 1) << again.stderrText();
    EXPECT_EQ (jobs[0]["jobId"].toString(), jobId);
    EXPECT_EQ (jobs[0]["status"].toString(), "DONE");
}

TEST (CloudActionsE2E, ClosingStdinDuringStalledTransfersEndsCleanlyAndTheUploadWaits)
{
    TempFolder dir;
    MockBackEnd backEnd;
    const auto file = dir / "stem.wav";
    ASSERT_TRUE (file.replaceWithText ("stem bytes"));
    MockBackEnd::Answer stall;
    stall.stall = true;
    // The claim is answered so that the upload gets as far as sending the file, and stalls there.
    // The download likewise gets its address and stalls on the file.
    backEnd.setStanding ("POST /rest/v1/rpc/claim_audio_file", MockBackEnd::Answer::json (200, R"({"id": "srv-1"})"));
    backEnd.setStanding ("POST /functions/v1/audio-upload", stall);
    backEnd.setStanding ("POST /functions/v1/audio-download-url",
                         MockBackEnd::Answer::json (200, "{\"signedUrl\": \"" + backEnd.baseUrl() + "/files/slow\"}"));
    backEnd.setStanding ("GET /files/slow", stall);

    {
        ProgramProcess program;
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
        configure (program, backEnd);
        program.send (uploadRequest (file));
        program.send (makeObject ({ { "action", "ENQUEUE_DOWNLOAD" }, { "audioFileId", "f" }, { "songId", "s1" }, { "trackId", "t1" } }));
        // Both transfers must be hanging before stdin closes; otherwise the shutdown could come
        // before they began and the test would prove nothing.
        ASSERT_TRUE (backEnd.waitForStall (2, answerMs)) << program.stderrText();

        program.closeStdin();
        const auto status = program.waitForExit (40000);
        ASSERT_TRUE (status.has_value()) << "the program must end by itself";
        EXPECT_EQ (*status, 0);
        // JUCE logs this text when a thread does not stop in time and is killed, so its absence
        // shows that the workers left their stalled requests by themselves.
        EXPECT_EQ (program.stderrText().find ("killing thread by force"), std::string::npos) << program.stderrText();
        EXPECT_NE (program.stderrText().find ("[UploadWorker] stopped"), std::string::npos);
        EXPECT_NE (program.stderrText().find ("[DownloadWorker] stopped"), std::string::npos);
        // A download cut off by the shutdown is not reported at all, neither as a success nor as a
        // failure.
        for (const auto& e : program.events())
            EXPECT_NE (actionOf (e), "DOWNLOAD_COMPLETE");
    }

    EndedProgram again;
    const auto jobs = queueJobs (again, "after");
    ASSERT_EQ (jobs.size(), 1) << again.stderrText();
    // The interrupted upload goes back to waiting, and the shutdown does not use up one of its
    // attempts.
    EXPECT_EQ (jobs[0]["status"].toString(), "PENDING");
    EXPECT_EQ ((int) jobs[0]["attempts"], 0);
}

TEST (CloudActionsE2E, SignInListenerAnswersAndTheBrowserRedirectArrives)
{
    EndedProgram program;
    program.send (makeObject ({ { "action", "START_OAUTH_LISTENER" }, { "id", "o1" } }));
    const auto started = waitFor (program, "OAUTH_LISTENER_STARTED", 0, startupMs);
    ASSERT_TRUE (started.isObject()) << program.stderrText();
    // Needs port 53682 to be free on the machine, as the address is compared exactly.
    EXPECT_EQ (juce::JSON::toString (started, true), "{\"action\": \"OAUTH_LISTENER_STARTED\", \"id\": \"o1\", \"redirectUri\": \"http://127.0.0.1:53682\"}");
    EXPECT_TRUE (program.waitForStderr ("[OAuth] listener started -> http://127.0.0.1:53682", answerMs));

    // A real browser: the sign-in page of the back end redirects it to the listener.
    const auto chromium = juce::File ("/usr/bin/chromium");
    // Placed after the listener checks, so those still run on a machine without the browser.
    if (! chromium.existsAsFile())
        GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    MockBackEnd backEnd;
    MockBackEnd::Answer redirect { 302, "" };
    redirect.location = "http://127.0.0.1:53682/callback?code=a%20b&state=s";
    backEnd.setStanding ("GET /login", redirect);

    TempFolder profile;
    juce::ChildProcess browser;
    // With --dump-dom the browser prints the loaded page and exits, which lets the read below come
    // to an end. The profile folder is new, so no earlier session or running browser is involved.
    ASSERT_TRUE (browser.start (juce::StringArray { chromium.getFullPathName(), "--headless=new", "--no-sandbox", "--disable-gpu",
                                                    "--no-first-run", "--user-data-dir=" + profile.folder().getFullPathName(), "--dump-dom",
                                                    juce::String (backEnd.baseUrl()) + "/login" },
                                juce::ChildProcess::wantStdOut));
    const auto dom = browser.readAllProcessOutput();
    EXPECT_TRUE (dom.contains ("Listo")) << dom;

    // Searches from the first event, because the callback may have arrived while the browser was
    // still running.
    const auto callback = waitFor (program, "OAUTH_CALLBACK");
    ASSERT_TRUE (callback.isObject()) << program.stderrText();
    // The query is passed on as received: a%20b stays encoded.
    EXPECT_EQ (callback["url"].toString(), "http://127.0.0.1:53682/callback?code=a%20b&state=s");
}

TEST (CloudActionsE2E, NoFreePortAnswersTheSpanishError)
{
    // Declared before the program so that the sockets outlive it and the ports stay taken
    // throughout.
    std::vector<std::unique_ptr<juce::StreamingSocket>> held;
    // Has to cover each port the listener tries; with one left out it could bind there and no
    // error would come.
    for (const auto port : { 53682, 53683, 53684, 49737, 49738, 51877, 51878 })
    {
        held.push_back (std::make_unique<juce::StreamingSocket>());
        ASSERT_TRUE (held.back()->createListener (port, "127.0.0.1"));
    }
    EndedProgram program;
    program.send (makeObject ({ { "action", "START_OAUTH_LISTENER" } }));
    const auto started = waitFor (program, "OAUTH_LISTENER_STARTED", 0, startupMs);
    ASSERT_TRUE (started.isObject()) << program.stderrText();
    EXPECT_EQ (started["id"].toString(), "");
    EXPECT_EQ (started["error"].toString(), "No se pudo abrir un puerto local para el login.");
    // On failure the key is absent, not empty.
    EXPECT_FALSE (started.getDynamicObject()->hasProperty ("redirectUri"));
    EXPECT_TRUE (program.waitForStderr ("[OAuth] FAILED to bind loopback listener", answerMs));
}
} // namespace quorvelle::test
