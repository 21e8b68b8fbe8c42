// What ENQUEUE_UPLOAD and ENQUEUE_DOWNLOAD accept, and the line a refusal logs.
#include "net/cloud/CloudRequests.h"

#include <gtest/gtest.h>

namespace quorvelle::test
{
namespace
{
// A typo in a row's JSON does not stop the test here: the parser returns a void var, which then
// reads as a request with no fields at all.
juce::var request (const juce::String& json)
{
    return juce::JSON::parse (json);
}
} // namespace

// Each row goes through uploadJobFromRequest and then uploadRequestRefusal, so the table pins the
// defaults and the rules together. An empty refusal means the request is accepted; otherwise the
// text must match the log line exactly.
TEST (CloudRequests, UploadAcceptanceTable)
{
    // Holds the members without braces, so that a row can wrap them and add its own. The rows that
    // leave out workspaceId, localPath or contentHash have to spell out the whole object instead.
    const juce::String base = R"("contentHash": "h", "localPath": "/a.wav", "workspaceId": "w")";
    // The kinds in the message are those of the parsed job, after defaults. A row with only
    // refKind "pad_file" therefore expects kind=audio, and one with only kind "video" expects
    // refKind=stem.
    const auto missing = [] (const char* kind, const char* refKind)
    { return "[UploadWorker] ENQUEUE_UPLOAD rejected: missing fields (kind=" + juce::String (kind) + ", refKind=" + refKind + ")"; };

    // Each refKind has its own required id: a stem with a songId but no trackId is refused, and so
    // is a pad_file with a padId but no padFileId. Images also need a mimeType. In the last row
    // the raw string keeps \r\n as JSON escapes, so the parsed mimeType holds a real line break
    // and is refused as invalid, not as missing.
    const struct { juce::String json; juce::String refusal; } cases[] = {
        { "{" + base + R"(, "trackId": "t"})", {} }, // no kind or refKind: audio stem
        { "{" + base + R"(, "kind": "audio", "refKind": "stem", "trackId": "t"})", {} },
        { "{" + base + R"(, "kind": "audio", "refKind": "stem", "songId": "s"})", missing ("audio", "stem") },
        { "{" + base + R"(, "refKind": "pad_file", "padFileId": "p"})", {} },
        { "{" + base + R"(, "refKind": "pad_file", "padId": "p"})", missing ("audio", "pad_file") },
        { "{" + base + R"(, "refKind": "song_original", "songId": "s"})", {} },
        { "{" + base + R"(, "kind": "image", "refKind": "song_cover", "songId": "s", "mimeType": "image/png"})", {} },
        { "{" + base + R"(, "kind": "image", "refKind": "song_cover", "songId": "s"})", missing ("image", "song_cover") },
        { "{" + base + R"(, "kind": "image", "refKind": "pad_cover", "padId": "p", "mimeType": "image/png"})", {} },
        { "{" + base + R"(, "kind": "image", "refKind": "stem", "trackId": "t", "mimeType": "image/png"})", missing ("image", "stem") },
        { "{" + base + R"(, "kind": "video", "trackId": "t"})", missing ("video", "stem") },
        { R"({"contentHash": "h", "localPath": "/a.wav", "trackId": "t"})", missing ("audio", "stem") },
        { R"({"contentHash": "h", "workspaceId": "w", "trackId": "t"})", missing ("audio", "stem") },
        { R"({"localPath": "/a.wav", "workspaceId": "w", "trackId": "t"})", missing ("audio", "stem") },
        { "{" + base + R"(, "kind": "image", "refKind": "song_cover", "songId": "s", "mimeType": "image/png\r\nX-Evil: 1"})",
          "[UploadWorker] ENQUEUE_UPLOAD rejected: invalid mimeType" },
    };
    for (const auto& c : cases)
    {
        // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row
        // failed.
        SCOPED_TRACE (c.json);
        const auto job = cloud::uploadJobFromRequest (request (c.json));
        EXPECT_EQ (cloud::uploadRequestRefusal (job), c.refusal);
    }
}

TEST (CloudRequests, UploadRequestFieldsAndDefaults)
{
    // The request mixes fields that must be copied with ones that must be ignored (jobId, status,
    // attempts, createdAt). The ignored ones carry values unlike the defaults, so reading one by
    // mistake would show.
    const auto job = cloud::uploadJobFromRequest (request (R"({"contentHash": "h", "localPath": "/a", "sizeBytes": 5000000000,
        "sampleRate": 44100.5, "channels": 2, "bitDepth": 24, "duration": 3.25, "workspaceId": "w", "kind": "", "refKind": "",
        "trackId": "t", "imageWidth": 7, "jobId": "mine", "status": "DONE", "attempts": 3, "createdAt": 5})"));
    // The size is above the 32-bit range on purpose: cut to 32 bits, 5000000000 would become
    // 705032704.
    EXPECT_EQ (job.sizeBytes, 5000000000LL);
    EXPECT_DOUBLE_EQ (job.sampleRate, 44100.5);
    EXPECT_EQ (job.channels, 2);
    EXPECT_EQ (job.bitDepth, 24);
    EXPECT_DOUBLE_EQ (job.duration, 3.25);
    // The request sends kind and refKind as empty strings, which must give the same defaults as
    // leaving the keys out.
    EXPECT_EQ (job.kind, "audio");
    EXPECT_EQ (job.refKind, "stem");
    EXPECT_EQ (job.imageWidth, 7);
    EXPECT_TRUE (job.jobId.isEmpty()) << "id, status, counters and times are never read";
    EXPECT_EQ (job.status, UploadJobStatus::PENDING);
    EXPECT_EQ (job.attempts, 0);
    EXPECT_EQ (job.createdAt, 0);
}

TEST (CloudRequests, DownloadAcceptanceTable)
{
    const auto missing = [] (const char* kind, const char* refKind)
    { return "[DownloadWorker] ENQUEUE_DOWNLOAD rejected: missing fields (kind=" + juce::String (kind) + ", refKind=" + refKind + ")"; };
    // This refusal is for ids that are present but cannot serve as a path component, such as "..",
    // ".", a leading "~" or anything with a slash or backslash. An id that is absent gives the
    // missing fields message instead.
    const auto invalid = [] (const char* kind, const char* refKind)
    { return "[DownloadWorker] ENQUEUE_DOWNLOAD rejected: invalid id (kind=" + juce::String (kind) + ", refKind=" + refKind + ")"; };

    // A stem needs both songId and trackId here, while an upload does without the songId. In the
    // backslash row the raw string holds two backslashes, which JSON reads as one, so the id under
    // test has a single backslash between a and b.
    const struct { juce::String json; juce::String refusal; } cases[] = {
        { R"({"audioFileId": "f", "songId": "s", "trackId": "t"})", {} }, // no kind or refKind: audio stem
        { R"({"audioFileId": "f", "kind": "audio", "refKind": "stem", "trackId": "t"})", missing ("audio", "stem") },
        { R"({"audioFileId": "f", "refKind": "pad_file", "padId": "p", "padFileId": "q"})", {} },
        { R"({"audioFileId": "f", "refKind": "pad_file", "padId": "p"})", missing ("audio", "pad_file") },
        { R"({"audioFileId": "f", "refKind": "song_original", "songId": "s"})", {} },
        { R"({"audioFileId": "f", "refKind": "indication", "indicationId": "i"})", {} },
        { R"({"refKind": "indication", "indicationId": "i"})", missing ("audio", "indication") },
        { R"({"audioFileId": "f", "kind": "image", "refKind": "song_cover", "songId": "s"})", {} },
        { R"({"audioFileId": "f", "kind": "image", "refKind": "pad_cover", "padId": "p"})", {} },
        { R"({"audioFileId": "f", "kind": "image", "refKind": "pad_cover", "songId": "s"})", missing ("image", "pad_cover") },
        { R"({"audioFileId": "f", "songId": "..", "trackId": "t"})", invalid ("audio", "stem") },
        { R"({"audioFileId": "f", "songId": "s", "trackId": "a/b"})", invalid ("audio", "stem") },
        { R"({"audioFileId": "f", "songId": "s", "trackId": "a\\b"})", invalid ("audio", "stem") },
        { R"({"audioFileId": "f", "refKind": "pad_file", "padId": ".", "padFileId": "q"})", invalid ("audio", "pad_file") },
        { R"({"audioFileId": "f", "refKind": "indication", "indicationId": "../../x"})", invalid ("audio", "indication") },
        { R"({"audioFileId": "f", "songId": "~s", "trackId": "t"})", invalid ("audio", "stem") },
        { R"({"audioFileId": "f", "kind": "image", "refKind": "pad_cover", "padId": "..", "songId": "s"})", invalid ("image", "pad_cover") },
        // Only the ids that become path components count.
        { R"({"audioFileId": "f", "kind": "image", "refKind": "song_cover", "songId": "s", "padId": ".."})", {} },
        { R"({"audioFileId": "f", "refKind": "song_original", "songId": "s", "trackId": "../x"})", {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        const auto job = cloud::downloadJobFromRequest (request (c.json));
        EXPECT_EQ (cloud::downloadRequestRefusal (job), c.refusal);
    }
}
} // namespace quorvelle::test
