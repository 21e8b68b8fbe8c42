/*
 * Fetches queued files one at a time into the storage root. `enqueue` puts a job in `jobs` and
 * wakes the thread; the base loop then calls `processNextJob`, which copies a due job out and
 * takes it through the signed URL request, the transfer and the final event. `jobs` is shared
 * between threads and is touched only under `jobLock`, while network and disk work run on the copy
 * without the lock. A finished job leaves the map; a failed one stays there, with its status and
 * attempts, so that a later pass can pick it up again.
 */
#include "net/cloud/DownloadWorker.h"

#include "net/cloud/CloudRequests.h"
#include "platform/CheckedWrite.h"
#include "platform/PathJoin.h"

#include <algorithm>

namespace quorvelle
{
using namespace cloud;

namespace
{
// Compares the whole string, so a type not listed here, an empty one included, becomes "jpg".
juce::String extensionForMimeType (const juce::String& mimeType)
{
    if (mimeType == "image/png") return "png";
    if (mimeType == "image/webp") return "webp";
    if (mimeType == "image/gif") return "gif";
    return "jpg";
}

bool isHttpUrl (const juce::String& url)
{
    return url.startsWithIgnoreCase ("http://") || url.startsWithIgnoreCase ("https://");
}
} // namespace

DownloadWorker::DownloadWorker (StorageRoot root, Clock c)
    : CloudWorker ("CloudSyncDownloadWorker", "[DownloadWorker]", std::move (c)), storageRoot (std::move (root))
{
}

DownloadWorker::~DownloadWorker()
{
    // The loop calls this class's `processNextJob` and uses its `jobs`, so the thread must end
    // before they are destroyed; the stop in the base destructor would come too late for that.
    stopWorker();
}

bool DownloadWorker::processNextJob()
{
    DownloadJob job;
    if (! takeNextJob (job))
        return false;
    processJob (job);
    return true;
}

void DownloadWorker::enqueue (DownloadJob job)
{
    stampNewJob (job, clock());
    // Whatever status the caller filled in, a new job starts as Pending, the state that
    // `takeNextJob` takes without a retry delay.
    job.status = DownloadJobStatus::Pending;
    {
        const juce::ScopedLock sl (jobLock);
        // The job id is the key: a job enqueued under an id already in the map replaces the
        // earlier entry.
        jobs[job.jobId] = std::move (job);
    }
    wake();
}

// The branches must stay in step with those of `targetFor`: an id used there but not returned here
// would become part of a path without passing the check in `downloadToLibrary`.
std::vector<juce::String> DownloadWorker::pathIdsOf (const DownloadJob& job)
{
    if (job.kind == "image")
        return { job.refKind == "pad_cover" ? job.padId : job.songId };
    if (job.refKind == "pad_file")
        return { job.padId, job.padFileId };
    if (job.refKind == "song_original")
        return { job.songId };
    if (job.refKind == "indication")
        return { job.indicationId };
    return { job.songId, job.trackId };
}

juce::File DownloadWorker::targetFor (const juce::File& root, const DownloadJob& job)
{
    // Each id names a plain child of its folder (an id that begins with "~" is no home folder).
    const auto childOf = [] (const juce::String& name) { return platform::plainChildName (name); };
    if (job.kind == "image")
    {
        // The extension is known only after the signed URL answer gave a MIME type; until then the
        // cover's name falls back to "cover.jpg".
        const auto cover = "cover." + (job.extension.isEmpty() ? juce::String ("jpg") : job.extension);
        return root.getChildFile ("Covers").getChildFile (childOf (job.refKind == "pad_cover" ? job.padId : job.songId)).getChildFile (cover);
    }
    if (job.refKind == "pad_file")
        return root.getChildFile ("Pads").getChildFile (childOf (job.padId)).getChildFile (childOf (job.padFileId + ".flac"));
    if (job.refKind == "song_original")
        return root.getChildFile ("Songs").getChildFile (childOf (job.songId)).getChildFile ("original.flac");
    if (job.refKind == "indication")
        return root.getChildFile ("indications").getChildFile (childOf (job.indicationId + ".wav"));
    // Any other refKind ends here, the default "stem" included: song "s1" with track "t2" gives
    // Songs/s1/t2.flac.
    return root.getChildFile ("Songs").getChildFile (childOf (job.songId)).getChildFile (childOf (job.trackId + ".flac"));
}

bool DownloadWorker::takeNextJob (DownloadJob& job)
{
    const juce::ScopedLock sl (jobLock);
    const auto now = clock();

    // The pointers refer to entries of `jobs` and hold only while the lock does, so the chosen job
    // is copied out before returning.
    std::vector<const DownloadJob*> ordered;
    for (const auto& [id, candidate] : jobs)
        ordered.push_back (&candidate);
    // The map is ordered by job id, so the sort is what makes the oldest job go first; jobs
    // created in the same millisecond keep their id order.
    std::stable_sort (ordered.begin(), ordered.end(), [] (const DownloadJob* a, const DownloadJob* b) { return a->createdAt < b->createdAt; });

    for (const auto* candidate : ordered)
        if (candidate->status == DownloadJobStatus::Pending)
            return (job = *candidate, true);
    // Retries come second: a failed job whose delay has passed still waits while a Pending one
    // exists, even a newer one. The delay is judged from the attempts so far and the time of the
    // last update.
    for (const auto* candidate : ordered)
        if (candidate->status == DownloadJobStatus::Failed && isRetryDue (candidate->attempts, candidate->updatedAt, now))
            return (job = *candidate, true);
    return false;
}

void DownloadWorker::updateJob (const juce::String& jobId, DownloadJobStatus status, int progress, const juce::String& lastError)
{
    const juce::ScopedLock sl (jobLock);
    const auto it = jobs.find (jobId);
    // An id that is no longer in the map is ignored, so an update never creates an entry.
    if (it == jobs.end())
        return;
    applyStatusUpdate (it->second, status, progress, lastError, DownloadJobStatus::Failed, clock());
}

// Works on its own copy, so the lock is not held during the transfer. Status changes go back to
// the map by id through `updateJob`, while the extension found below stays in the copy and is
// worked out again on a retry.
void DownloadWorker::processJob (DownloadJob job)
{
    juce::Logger::writeToLog ("[DownloadWorker] processing " + job.jobId + " (kind=" + job.kind + ", refKind=" + job.refKind
                              + ", attempt=" + juce::String (job.attempts + 1) + ")");
    updateJob (job.jobId, DownloadJobStatus::Started, -1, {});

    // A transfer cut by shutdown reports nothing: the job is dropped with the worker.
    const auto stepFailed = [this, &job] (const juce::String& reason)
    {
        if (threadShouldExit())
            juce::Logger::writeToLog ("[DownloadWorker] " + job.jobId + " interrupted by shutdown");
        else
            failJob (job, reason);
    };

    SignedUrl signedUrl;
    juce::String error;
    if (! requestSignedUrl (job, signedUrl, error))
        return stepFailed ("signed_url_failed: " + error);

    // Must happen before `downloadToLibrary`, which builds the target's name from it: "image/png"
    // turns the cover into cover.png.
    if (job.kind == "image")
        job.extension = extensionForMimeType (signedUrl.mimeType);

    updateJob (job.jobId, DownloadJobStatus::Downloading, 0, {});
    juce::File target;
    if (! downloadToLibrary (signedUrl.url, job, target, error))
        return stepFailed ("download_failed: " + error);

    const auto path = target.getFullPathName();
    updateJob (job.jobId, DownloadJobStatus::Done, 100, {});
    emitComplete (job, "file://" + path, true, {});
    juce::Logger::writeToLog ("[DownloadWorker] " + job.jobId + " downloaded to " + path);

    // The entry goes only after success; the events above were built from the local copy and need
    // nothing from the map.
    const juce::ScopedLock sl (jobLock);
    jobs.erase (job.jobId);
}

// Runs for each failed attempt, so one job can send several DOWNLOAD_COMPLETE events with success
// false, and still one with success true if a retry works.
void DownloadWorker::failJob (const DownloadJob& job, const juce::String& reason)
{
    updateJob (job.jobId, DownloadJobStatus::Failed, -1, reason);
    DownloadJob current;
    {
        const juce::ScopedLock sl (jobLock);
        if (const auto it = jobs.find (job.jobId); it != jobs.end())
            current = it->second;
    }
    // If the entry was not found, `current` holds only defaults; setting the id here still lets
    // the receiver tell which job failed.
    current.jobId = job.jobId;
    emitComplete (current, {}, false, reason);
    juce::Logger::writeToLog ("[DownloadWorker] " + job.jobId + " FAILED: " + reason);
}

bool DownloadWorker::requestSignedUrl (const DownloadJob& job, SignedUrl& result, juce::String& error)
{
    const bool image = job.kind == "image";
    // Images and audio share the job's `audioFileId` field; only the name in the request body and
    // the endpoint differ.
    const auto body = makeObject ({ { image ? "imageFileId" : "audioFileId", job.audioFileId } });
    // One copy serves the whole request, so a `setConfig` during it cannot mix an old base URL
    // with a new key or token.
    const auto cfg = config();
    JsonAnswer answer;
    if (! postJsonExpectingSuccess (cfg, cfg.baseUrl + "/functions/v1" + (image ? "/image-download-url" : "/audio-download-url"), body, answer, error,
                                    canceller))
        return false;

    // Yields an empty string when the body is no JSON object or lacks the key, so both cases end
    // in the empty URL check below.
    const auto field = [&answer] (const char* key) { return answer.body.getDynamicObject() != nullptr ? answer.body.getProperty (key, {}).toString() : juce::String(); };
    result.url = field ("signedUrl");
    if (result.url.isEmpty())
        result.url = field ("downloadUrl");
    result.mimeType = field ("mimeType");

    if (result.url.isEmpty())
    {
        error = "no_download_url_in_response";
        return false;
    }
    // JUCE reads "file:" URLs from the disk and curl speaks many protocols: only the web's two.
    if (! isHttpUrl (result.url))
    {
        error = "unsupported_url_scheme";
        return false;
    }
    return true;
}

bool DownloadWorker::downloadToLibrary (const juce::String& url, const DownloadJob& job, juce::File& target, juce::String& error)
{
    const auto root = storageRoot();
    target = targetFor (root, job);
    // Every id is checked before the target is compared with the root: JUCE's comparison never
    // ends for a path that an id starting with "~" made.
    const auto ids = pathIdsOf (job);
    if (! std::all_of (ids.begin(), ids.end(), isSafePathComponent) || ! target.isAChildOf (root))
    {
        error = "invalid_target_path";
        return false;
    }

    const auto folder = target.getParentDirectory();
    if (! folder.isDirectory())
        folder.createDirectory();

    // Size alone decides that the file is already there. With `expectedBytes` at 0 the size is
    // unknown and the file is fetched anew; a skipped fetch returns true and is reported as
    // complete like a real one.
    if (job.expectedBytes > 0 && target.existsAsFile() && target.getSize() == job.expectedBytes)
    {
        const auto size = target.getSize();
        juce::Logger::writeToLog ("[DownloadWorker] " + job.jobId + " ya presente (" + juce::String (size) + " bytes) -> skip re-descarga");
        emitProgress (job, size, size);
        return true;
    }

    emitProgress (job, 0, job.expectedBytes);

    // The callback returns nothing, so it reports through these two and `error`; `complete` turns
    // true only after the commit, and every early return leaves it false.
    juce::int64 count = 0;
    bool complete = false;
    const bool answered = runRequest (juce::URL (url), false, {}, 300000, canceller, [&] (juce::WebInputStream& stream)
    {
        const auto status = stream.getStatusCode();
        if (status < 200 || status > 299)
        {
            error = "HTTP " + juce::String (status);
            return;
        }

        // The body goes to a temporary file beside the target; the target changes only when the
        // whole body arrived, so a failed fetch leaves a previous file whole.
        platform::CheckedReplacement replacement (target);
        if (! replacement.isOpen())
        {
            error = "cannot_open_output_file: " + target.getFullPathName();
            return;
        }

        {
            // JUCE keeps what curl delivered in one buffer and moves the rest down after every read
            // smaller than it: reads of several MiB drain it whole. The bytes are then handled in
            // 64 KiB blocks, as a stream read block by block would give them.
            constexpr int readBytes = 4 << 20, blockBytes = 65536;
            // `out` lives only in this block, so the stream is destroyed before the replacement is
            // abandoned or committed.
            auto out = replacement.createStream();
            juce::HeapBlock<char> buffer (readBytes);
            for (;;)
            {
                const auto got = stream.read (buffer.get(), readBytes);
                // The end of the body, a read error and a shutdown all leave the loop here; the
                // checks after it tell them apart.
                if (got <= 0 || threadShouldExit())
                    break;
                for (int offset = 0; offset < got; offset += blockBytes)
                {
                    const auto block = juce::jmin (blockBytes, got - offset);
                    out->write (buffer.get() + offset, (size_t) block);
                    count += block;
                    // Reports about once per 256 KiB instead of for every block. With full blocks,
                    // a count of 196608 is silent and 262144 (remainder 0) reports. As a block
                    // adds at most 65536 bytes, no multiple of 262144 is passed without a report;
                    // short blocks can add extra ones.
                    if (job.expectedBytes > 0 && count % 262144 < 65536)
                    {
                        updateJob (job.jobId, DownloadJobStatus::Downloading, percentOf (count, job.expectedBytes), {});
                        emitProgress (job, count, job.expectedBytes);
                    }
                }
            }
        }

        // An empty body counts as a failure even with a 2xx status, so it cannot replace an
        // existing file.
        if (count == 0)
        {
            replacement.abandon();
            error = stream.isError() ? juce::String ("incomplete_body") : juce::String ("empty_response_body");
            return;
        }

        // Complete: curl saw no error, and the count matches Content-Length when one was sent.
        const auto length = stream.getTotalLength();
        // A negative length means that none was announced and the count cannot be compared. With
        // 1000 bytes announced, a count of 900 is rejected.
        if (threadShouldExit() || stream.isError() || (length >= 0 && length != count))
        {
            replacement.abandon();
            error = "incomplete_body";
            return;
        }

        if (! replacement.commit (count))
        {
            error = "write_failed: " + replacement.errorText();
            return;
        }
        complete = true;
    });

    // No answer at all sets its own reason; otherwise `error` already holds the one the callback
    // chose.
    if (! answered)
    {
        error = "r2_connection_failed";
        return false;
    }
    if (! complete)
        return false;

    // The real count serves as the total too, so the last event shows equal figures even if
    // `expectedBytes` was 0 or differed.
    emitProgress (job, count, count);
    return true;
}

void DownloadWorker::emitProgress (const DownloadJob& job, juce::int64 done, juce::int64 total)
{
    post (makeObject ({ { "action", "DOWNLOAD_PROGRESS" },
                                               { "jobId", job.jobId },
                                               { "bytesDownloaded", done },
                                               { "totalBytes", total },
                                               { "progress", percentOf (done, total) } }));
}

// `localUrl` is empty on failure, and its Base64 form then stays empty too; `detail` carries the
// reason and is empty on success.
void DownloadWorker::emitComplete (const DownloadJob& job, const juce::String& localUrl, bool success, const juce::String& detail)
{
    post (makeObject ({ { "action", "DOWNLOAD_COMPLETE" },
                                               { "jobId", job.jobId },
                                               { "audioFileId", job.audioFileId },
                                               { "kind", job.kind },
                                               { "refKind", job.refKind },
                                               { "songId", job.songId },
                                               { "trackId", job.trackId },
                                               { "padId", job.padId },
                                               { "padFileId", job.padFileId },
                                               { "indicationId", job.indicationId },
                                               { "localUrl", localUrl },
                                               { "localUrlB64", localUrl.isEmpty() ? juce::String() : base64OfUtf8 (localUrl) },
                                               { "success", success },
                                               { "detail", detail } }));
}
} // namespace quorvelle
