/*
 * Turns the front end's upload and download requests into job records and decides whether each may
 * be queued. Reading and judging are separate steps: the FromRequest functions fill in a job
 * without refusing anything, and the Refusal functions then look only at the finished job. The
 * defaults for kind and refKind are therefore already in place when the rules run. A refusal is
 * returned as text for the log, and an empty text means the job is accepted.
 */
#include "net/cloud/CloudRequests.h"
#include "platform/VarNumber.h"

namespace quorvelle::cloud
{
namespace
{
// A missing key yields a void var, whose text is empty, so the refusal rules treat a missing field
// and an empty one alike.
juce::String text (const juce::var& request, const char* key)
{
    return request.getProperty (key, {}).toString();
}

juce::String orDefault (const juce::String& value, const char* fallback)
{
    return value.isEmpty() ? juce::String (fallback) : value;
}
} // namespace

UploadJob uploadJobFromRequest (const juce::var& request)
{
    UploadJob job;
    job.contentHash = text (request, "contentHash");
    job.localPath = text (request, "localPath");
    job.sizeBytes = (juce::int64) request.getProperty ("sizeBytes", 0);
    job.sampleRate = platform::numberOf (request.getProperty ("sampleRate", 0.0));
    job.channels = (int) request.getProperty ("channels", 0);
    job.bitDepth = (int) request.getProperty ("bitDepth", 0);
    job.duration = platform::numberOf (request.getProperty ("duration", 0.0));
    job.workspaceId = text (request, "workspaceId");
    job.kind = orDefault (text (request, "kind"), "audio");
    job.refKind = orDefault (text (request, "refKind"), "stem");
    job.trackId = text (request, "trackId");
    job.songId = text (request, "songId");
    job.padFileId = text (request, "padFileId");
    job.padId = text (request, "padId");
    job.mimeType = text (request, "mimeType");
    job.imageWidth = (int) request.getProperty ("imageWidth", 0);
    job.imageHeight = (int) request.getProperty ("imageHeight", 0);
    return job;
}

juce::String uploadRequestRefusal (const UploadJob& job)
{
    const auto& k = job.kind;
    const auto& r = job.refKind;
    // Each accepted pair of kind and refKind names the id it needs, and a pair outside this table
    // is refused. An image request without a refKind gets the default "stem", matches no row and
    // so is refused even when it carries a songId.
    const bool referenced = (k == "audio" && r == "stem" && job.trackId.isNotEmpty())
                            || (k == "audio" && r == "pad_file" && job.padFileId.isNotEmpty())
                            || (k == "audio" && r == "song_original" && job.songId.isNotEmpty())
                            || (k == "image" && r == "song_cover" && job.songId.isNotEmpty())
                            || (k == "image" && r == "pad_cover" && job.padId.isNotEmpty());
    // These fields are needed whatever the pair; an image must also state its MIME type, while
    // audio may leave it empty.
    const bool complete = job.contentHash.isNotEmpty() && job.localPath.isNotEmpty() && job.workspaceId.isNotEmpty() && referenced
                          && (k != "image" || job.mimeType.isNotEmpty());
    if (! complete)
        return "[UploadWorker] ENQUEUE_UPLOAD rejected: missing fields (kind=" + k + ", refKind=" + r + ")";

    // The MIME type goes out as a header value of the image upload.
    if (hasLineBreak (job.mimeType))
        return "[UploadWorker] ENQUEUE_UPLOAD rejected: invalid mimeType";
    return {};
}

DownloadJob downloadJobFromRequest (const juce::var& request)
{
    DownloadJob job;
    job.audioFileId = text (request, "audioFileId");
    job.expectedBytes = (juce::int64) request.getProperty ("expectedBytes", 0);
    job.kind = orDefault (text (request, "kind"), "audio");
    job.refKind = orDefault (text (request, "refKind"), "stem");
    job.songId = text (request, "songId");
    job.trackId = text (request, "trackId");
    job.padId = text (request, "padId");
    job.padFileId = text (request, "padFileId");
    job.indicationId = text (request, "indicationId");
    return job;
}

// Only the exact names "." and ".." are refused, so "a..b" passes. An empty text passes too:
// downloadRequestRefusal tests the ids its pair needs for emptiness before it calls this.
bool isSafePathComponent (const juce::String& value)
{
    // A leading "~" would make JUCE's files read the component as a home folder.
    return value != "." && value != ".." && ! value.startsWithChar ('~') && ! value.containsChar ('/') && ! value.containsChar ('\\');
}

juce::String downloadRequestRefusal (const DownloadJob& job)
{
    const auto& k = job.kind;
    const auto& r = job.refKind;
    // Stricter than the upload table for two pairs: a stem needs its songId besides the trackId,
    // and a pad file its padId besides the padFileId. The "indication" pair exists for downloads
    // alone.
    const bool referenced = (k == "audio" && r == "stem" && job.songId.isNotEmpty() && job.trackId.isNotEmpty())
                            || (k == "audio" && r == "pad_file" && job.padId.isNotEmpty() && job.padFileId.isNotEmpty())
                            || (k == "audio" && r == "song_original" && job.songId.isNotEmpty())
                            || (k == "audio" && r == "indication" && job.indicationId.isNotEmpty())
                            || (k == "image" && r == "song_cover" && job.songId.isNotEmpty())
                            || (k == "image" && r == "pad_cover" && job.padId.isNotEmpty());
    if (job.audioFileId.isEmpty() || ! referenced)
        return "[DownloadWorker] ENQUEUE_DOWNLOAD rejected: missing fields (kind=" + k + ", refKind=" + r + ")";

    // Runs after the test for missing fields, so an absent id is reported as missing and not as
    // invalid. The first unfit id ends the loop, and the log line gives the pair but not the id
    // itself.
    for (const auto& id : DownloadWorker::pathIdsOf (job))
        if (! isSafePathComponent (id))
            return "[DownloadWorker] ENQUEUE_DOWNLOAD rejected: invalid id (kind=" + k + ", refKind=" + r + ")";
    return {};
}
} // namespace quorvelle::cloud
