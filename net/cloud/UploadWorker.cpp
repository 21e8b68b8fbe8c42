/*
 * Carries one upload job at a time through three steps: claiming a file id, sending the bytes and
 * confirming completion. processJob() writes the matching status to the queue before each step,
 * while the steps themselves return false with an error text and leave it to processJob() to
 * decide what the failure means. The worker passes its own copy of the job along; the queue's
 * entry is the shared state, updated by job id and read again where current values matter.
 * Progress and completion events are posted only when an event sink is set.
 */
#include "net/cloud/UploadWorker.h"


namespace quorvelle
{
using namespace cloud;

namespace
{
// The file goes to the transfer in blocks of this size, through the transfer's one buffer; the
// progress is reported once per `reportEveryBytes` (when a block ends in the first block of each
// such window).
constexpr int uploadBlockBytes = 65536;
// Four blocks make one window. A window no larger than a block would make every block report.
constexpr juce::int64 reportEveryBytes = 262144;
} // namespace

UploadWorker::UploadWorker (UploadQueue* q, Clock c) : CloudWorker ("CloudSyncUploadWorker", "[UploadWorker]", std::move (c)), queue (q) {}

UploadWorker::~UploadWorker()
{
    // Stopped here and not left to the base class: the thread calls the overrides of this class
    // and uses its members, which are gone once this destructor has finished.
    stopWorker();
}

// True means a job was handled, not that it succeeded: its outcome is in the queue. False means
// there is nothing to do right now.
bool UploadWorker::processNextJob()
{
    UploadJob job;
    if (! takeNextJob (job))
        return false;
    processJob (job);
    return true;
}

// New jobs go before retries: a FAILED job is considered only when none is PENDING. Within each
// group the oldest comes first, and a failed job whose wait is not over is passed over for a
// younger one that is due. The job is only copied here; processJob() marks it as taken.
bool UploadWorker::takeNextJob (UploadJob& job)
{
    const auto pending = queue->jobsWithStatus (UploadJobStatus::PENDING);
    if (! pending.empty())
    {
        job = pending.front();
        return true;
    }

    const auto now = clock();
    for (const auto& failed : queue->jobsWithStatus (UploadJobStatus::FAILED))
    {
        if (isRetryDue (failed.attempts, failed.updatedAt, now))
        {
            job = failed;
            return true;
        }
    }
    return false;
}

void UploadWorker::processJob (UploadJob job)
{
    // `attempts` counts the failures so far, hence the + 1 for the current try.
    juce::Logger::writeToLog ("[UploadWorker] processing " + job.jobId + " (kind=" + job.kind + ", refKind=" + job.refKind
                              + ", attempt=" + juce::String (job.attempts + 1) + ")");
    // The -1 and the empty text keep the stored progress and last error.
    queue->updateStatus (job.jobId, UploadJobStatus::CLAIMING, -1, {});

    // A step that fails because the owner is shutting down is no failure of the job: it goes
    // back to PENDING, attempts unchanged, and is taken up at the next start.
    const auto stepFailed = [this, &job] (const juce::String& reason)
    {
        // Asked only after a step has failed, because a transfer cancelled by the shutdown comes
        // back as an ordinary failure.
        if (threadShouldExit())
        {
            queue->updateStatus (job.jobId, UploadJobStatus::PENDING, -1, {});
            juce::Logger::writeToLog ("[UploadWorker] " + job.jobId + " interrupted by shutdown; back to PENDING");
            return;
        }
        failJob (job, reason);
    };

    ClaimResult claim;
    juce::String error;
    if (! claimFile (job, claim, error))
        return stepFailed ("claim_failed: " + error);
    job.audioFileId = claim.serverId;

    // The back end already has content with this hash, so nothing is sent and the local file is
    // not even opened.
    if (claim.uploadStatus == "uploaded")
    {
        // The queue is updated before the event goes out, so whoever reacts to the event finds the
        // job DONE.
        queue->updateStatus (job.jobId, UploadJobStatus::DONE, 100, {});
        emitComplete (job, claim.serverId, true, "deduped");
        return;
    }

    // Sets the progress back to 0, since claiming kept whatever percent an earlier attempt had
    // reached.
    queue->updateStatus (job.jobId, UploadJobStatus::UPLOADING, 0, {});
    if (! uploadFile (job, claim.serverId, error))
        return stepFailed ("edge_upload_failed: " + error);

    queue->updateStatus (job.jobId, UploadJobStatus::COMPLETING, 100, {});
    if (! completeUpload (job, claim.serverId, error))
        return stepFailed ("complete_failed: " + error);

    queue->updateStatus (job.jobId, UploadJobStatus::DONE, 100, {});
    emitComplete (job, claim.serverId, true, {});
    juce::Logger::writeToLog ("[UploadWorker] " + job.jobId + " uploaded successfully");
}

void UploadWorker::failJob (const UploadJob& job, const juce::String& reason)
{
    // Storing FAILED is what adds an attempt, and the new count and time decide when takeNextJob()
    // offers the job again.
    queue->updateStatus (job.jobId, UploadJobStatus::FAILED, -1, reason);
    emitComplete (job, {}, false, reason);
    juce::Logger::writeToLog ("[UploadWorker] " + job.jobId + " FAILED: " + reason);
}

bool UploadWorker::claimFile (const UploadJob& job, ClaimResult& result, juce::String& error)
{
    const bool image = job.kind == "image";
    auto* body = new juce::DynamicObject();
    // Owns the object from here on, so the early returns below need no cleanup.
    const juce::var bodyVar (body);
    body->setProperty ("p_content_hash", job.contentHash);
    if (image)
    {
        body->setProperty ("p_mime_type", job.mimeType);
        body->setProperty ("p_size_bytes", job.sizeBytes);
        // A size of 0 means the dimension is not known; the key is then left out rather than sent
        // as 0.
        if (job.imageWidth > 0)
            body->setProperty ("p_width", job.imageWidth);
        if (job.imageHeight > 0)
            body->setProperty ("p_height", job.imageHeight);
    }
    else
    {
        body->setProperty ("p_size_bytes", job.sizeBytes);
        body->setProperty ("p_duration", job.duration);
        // Sent as a whole number: 44100.0 goes out as 44100, and zero or a negative rate as 0.
        body->setProperty ("p_sample_rate", job.sampleRate > 0 ? (juce::int64) job.sampleRate : (juce::int64) 0);
        body->setProperty ("p_bit_depth", juce::jmax (0, job.bitDepth));
        body->setProperty ("p_channels", juce::jmax (0, job.channels));
        if (job.workspaceId.isNotEmpty())
            body->setProperty ("p_workspace_id", job.workspaceId);
    }

    const auto cfg = config();
    JsonAnswer answer;
    if (! postJsonExpectingSuccess (cfg, cfg.baseUrl + "/rest/v1" + (image ? "/rpc/claim_image_file" : "/rpc/claim_audio_file"), bodyVar, answer, error, canceller))
        return false;
    // A successful answer can still be JSON of another shape, such as an array, which holds no id
    // to read.
    if (answer.body.getDynamicObject() == nullptr)
    {
        error = "unexpected_response_shape";
        return false;
    }

    result.serverId = answer.body.getProperty ("id", {}).toString();
    result.uploadStatus = answer.body.getProperty ("upload_status", {}).toString();
    // The id goes out as a header value of the upload: one with a line break counts as none.
    if (result.serverId.isEmpty() || hasLineBreak (result.serverId))
    {
        error = image ? "no_image_file_id_in_response" : "no_audio_file_id_in_response";
        return false;
    }
    // Stored at once, so the queue knows the id even if the upload then fails. A retry still
    // claims afresh.
    queue->setRemoteFileId (job.jobId, result.serverId);
    return true;
}

bool UploadWorker::uploadFile (const UploadJob& job, const juce::String& serverId, juce::String& error)
{
    const bool image = job.kind == "image";
    // juce::File expects an absolute path. A relative one becomes an empty File, which does not
    // exist and so ends as "local_file_missing".
    const juce::File file (juce::File::isAbsolutePath (job.localPath) ? juce::File (job.localPath) : juce::File());
    if (job.localPath.isEmpty() || ! file.existsAsFile())
    {
        error = "local_file_missing: " + job.localPath;
        return false;
    }

    // The bytes are streamed from disk while they go out: the file is never held in memory.
    juce::FileInputStream in (file);
    if (! in.openedOk())
    {
        error = "local_file_unreadable";
        return false;
    }
    const auto total = in.getTotalLength();

    emitProgress (job, 0, total);

    const auto cfg = config();
    if (! cfg.hasUsableAuth())
    {
        error = "missing_auth";
        return false;
    }
    const auto headers = cfg.authHeaders()
                         + (image ? "X-Image-File-Id: " + serverId + "\r\nContent-Type: " + job.mimeType + "\r\n"
                                  : "X-Audio-File-Id: " + serverId + "\r\nContent-Type: application/octet-stream\r\n");

    // Reports while the body is on its way stay below the whole: 100 % comes once the back end
    // has accepted the file.
    const auto onBlock = [&] (juce::int64 sent)
    {
        // With full blocks, 262144 bytes leave a remainder of 0 and are reported; 327680 leave
        // 65536, which is not below the block size, and are not. The next report comes at 524288.
        if (sent < total && sent % reportEveryBytes < uploadBlockBytes)
            emitProgress (job, sent, total);
    };

    int status = 0;
    juce::String answerText;
    const auto outcome = postStream (cfg.baseUrl + "/functions/v1" + (image ? "/image-upload" : "/audio-upload"), headers, in, total, 300000,
                                     canceller, uploadBlockBytes, onBlock, status, answerText);
    // Trouble reading the local file is told apart from a connection that gave no answer, so that
    // lastError names the right side.
    if (outcome == StreamedPost::unreadable)
    {
        error = "local_file_unreadable";
        return false;
    }
    if (outcome == StreamedPost::noAnswer)
    {
        error = "edge_connection_failed";
        return false;
    }

    // Any 2xx status counts as accepted; otherwise the answer's text goes into the error along
    // with the code.
    if (status < 200 || status > 299)
    {
        error = "HTTP " + juce::String (status) + ": " + answerText;
        return false;
    }

    const auto size = file.getSize();
    // The report of the whole that onBlock holds back.
    emitProgress (job, size, size);
    return true;
}

// Success of the call is all that counts; the body of the answer is not examined.
bool UploadWorker::completeUpload (const UploadJob& job, const juce::String& serverId, juce::String& error)
{
    const bool image = job.kind == "image";
    const auto body = makeObject ({ { image ? "p_image_file_id" : "p_audio_file_id", serverId } });
    const auto cfg = config();
    JsonAnswer answer;
    return postJsonExpectingSuccess (cfg, cfg.baseUrl + "/rest/v1" + (image ? "/rpc/complete_image_upload" : "/rpc/complete_audio_upload"), body,
                                     answer, error, canceller);
}

void UploadWorker::emitProgress (const UploadJob& job, juce::int64 done, juce::int64 total)
{
    // Without a sink the percent is not stored either; the queue then shows only the steps set by
    // processJob().
    if (! eventSink)
        return;
    const auto percent = percentOf (done, total);
    // The queue rewrites its file on each change: a report that leaves the percent as it was
    // changes nothing there.
    UploadJob current;
    // A 1 GiB file gives 4096 windows but only about a hundred different percents, so this spares
    // thousands of rewrites of the queue file. The event below still goes out each time, as its
    // byte counts have moved.
    if (! queue->find (job.jobId, current) || current.status != UploadJobStatus::UPLOADING || current.progress != percent)
        queue->updateStatus (job.jobId, UploadJobStatus::UPLOADING, percent, {});
    post (makeObject ({ { "action", "UPLOAD_PROGRESS" },
                        { "jobId", job.jobId },
                        { "bytesUploaded", done },
                        { "totalBytes", total },
                        { "progress", percent } }));
}

void UploadWorker::emitComplete (const UploadJob& job, const juce::String& serverId, bool success, const juce::String& detail)
{
    if (! eventSink)
        return;
    auto event = makeObject ({ { "action", "UPLOAD_COMPLETE" },
                               { "jobId", job.jobId },
                               { "audioFileId", serverId },
                               { "success", success },
                               { "detail", detail } });
    // The references come from the queue's present entry, not from the copy taken when the job
    // started; if the entry is gone, the event goes out without them.
    UploadJob current;
    if (queue->find (job.jobId, current))
    {
        auto* o = event.getDynamicObject();
        o->setProperty ("refKind", current.refKind);
        o->setProperty ("trackId", current.trackId);
        o->setProperty ("songId", current.songId);
        o->setProperty ("padFileId", current.padFileId);
        o->setProperty ("padId", current.padId);
    }
    post (std::move (event));
}
} // namespace quorvelle
