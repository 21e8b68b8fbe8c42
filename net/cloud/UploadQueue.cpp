/*
 * Holds the upload jobs in a map keyed by job id and mirrors that map to a JSON file. Construction
 * loads the file, puts interrupted jobs back to PENDING and sweeps old finished ones; after that
 * every change to a job is made in the map under the lock and then written out by save(), which
 * serialises the whole map again. UploadWorker picks its work with jobsWithStatus() and reports
 * each step through updateStatus(), so the queue is the one record of how far a job has got.
 * Readers get copies and hold no reference into the map.
 */
#include "net/cloud/UploadQueue.h"

#include "platform/CheckedWrite.h"
#include "platform/FrontEndHost.h"

#include <algorithm>
#include <limits>

namespace quorvelle
{
namespace
{
// The queue file is an array of flat job objects of a few keys each.
constexpr int maxQueueFileDepth = 16, maxQueueFileMembers = 256;

// Indexed by the value of UploadJobStatus, so the order must match the enum. The names are also
// what the queue file stores: after a rename, jobs saved under the former name load as PENDING.
constexpr const char* statusNames[] = { "PENDING", "CLAIMING", "UPLOADING", "COMPLETING", "DONE", "FAILED" };

// An unknown or empty name gives PENDING, so a job with an unreadable status is uploaded again
// rather than lost.
UploadJobStatus statusFromName (const juce::String& name)
{
    // Starts at 1 because index 0 is PENDING, the fallback below.
    for (int i = 1; i < (int) std::size (statusNames); ++i)
        if (name == statusNames[i])
            return (UploadJobStatus) i;
    return UploadJobStatus::PENDING;
}

// The states a job passes through while the worker has it. The worker picks only PENDING and
// FAILED jobs, so one left in any of these would never be taken up again.
bool isInFlight (UploadJobStatus status)
{
    return status == UploadJobStatus::CLAIMING || status == UploadJobStatus::UPLOADING || status == UploadJobStatus::COMPLETING;
}

// A number of the queue file as a whole number: a fraction is cut toward zero; a number no 64-bit
// integer holds, or a value that is not a number, reads as 0 (converting it would be undefined).
juce::int64 wholeNumber (const juce::var& v)
{
    if (v.isInt() || v.isInt64() || v.isBool())
        return (juce::int64) v;
    if (v.isDouble())
    {
        const auto d = (double) v;
        // The upper bound is exclusive because 2^63 is one more than the largest 64-bit integer,
        // while -2^63 still fits. NaN fails both comparisons. So 12.9 gives 12, and 1e19 gives 0.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return (juce::int64) d;
    }
    return 0;
}
} // namespace

const char* uploadJobStatusName (UploadJobStatus status)
{
    const auto index = (int) status;
    // A value outside the enum reads as "PENDING" instead of indexing past the table.
    return index >= 0 && index < (int) std::size (statusNames) ? statusNames[index] : statusNames[0];
}

//==============================================================================
juce::var UploadJob::toVar() const
{
    auto* o = new juce::DynamicObject();
    // The var takes the reference-counted ownership at once; `o` stays valid as long as `v` does.
    juce::var v (o);
    o->setProperty ("jobId", jobId);
    o->setProperty ("audioFileId", audioFileId);
    o->setProperty ("contentHash", contentHash);
    o->setProperty ("localPath", localPath);
    // Written only: fromVar() restores the path from "localPath" and does not look at this key.
    o->setProperty ("localPathB64", cloud::base64OfUtf8 (localPath));
    o->setProperty ("sizeBytes", sizeBytes);
    o->setProperty ("sampleRate", sampleRate);
    o->setProperty ("channels", channels);
    o->setProperty ("bitDepth", bitDepth);
    o->setProperty ("duration", duration);
    o->setProperty ("workspaceId", workspaceId);
    o->setProperty ("kind", kind);
    o->setProperty ("refKind", refKind);
    o->setProperty ("trackId", trackId);
    o->setProperty ("songId", songId);
    o->setProperty ("padFileId", padFileId);
    o->setProperty ("padId", padId);
    o->setProperty ("mimeType", mimeType);
    o->setProperty ("imageWidth", imageWidth);
    o->setProperty ("imageHeight", imageHeight);
    o->setProperty ("status", uploadJobStatusName (status));
    o->setProperty ("progress", progress);
    o->setProperty ("attempts", attempts);
    o->setProperty ("lastError", lastError);
    o->setProperty ("createdAt", createdAt);
    o->setProperty ("updatedAt", updatedAt);
    return v;
}

UploadJob UploadJob::fromVar (const juce::var& value)
{
    UploadJob job;
    // The default job has an empty jobId, which is how load() recognises and drops it.
    if (value.getDynamicObject() == nullptr)
        return job;

    const auto text = [&value] (const char* key) { return value.getProperty (key, {}).toString(); };
    const auto int64 = [&value] (const char* key) { return wholeNumber (value.getProperty (key, 0)); };
    // Clamped, not truncated: 5000000000 becomes 2147483647 rather than some wrapped value.
    const auto int32 = [&int64] (const char* key)
    { return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(), (juce::int64) std::numeric_limits<int>::max(), int64 (key)); };
    const auto real = [&value] (const char* key)
    {
        const auto v = value.getProperty (key, 0.0);
        // A number written as a string, such as "48000", is not converted and reads as 0.0.
        return v.isInt() || v.isInt64() || v.isDouble() || v.isBool() ? (double) v : 0.0;
    };

    job.jobId = text ("jobId");
    job.audioFileId = text ("audioFileId");
    job.contentHash = text ("contentHash");
    job.localPath = text ("localPath");
    job.sizeBytes = int64 ("sizeBytes");
    job.sampleRate = real ("sampleRate");
    job.channels = int32 ("channels");
    job.bitDepth = int32 ("bitDepth");
    job.duration = real ("duration");
    job.workspaceId = text ("workspaceId");
    job.kind = text ("kind");
    // The assignment above has overwritten the member's default with an empty string when the key
    // is absent, so the default is put back here; refKind below is treated the same way.
    if (job.kind.isEmpty())
        job.kind = "audio";
    job.refKind = text ("refKind");
    if (job.refKind.isEmpty())
        job.refKind = "stem";
    job.trackId = text ("trackId");
    job.songId = text ("songId");
    job.padFileId = text ("padFileId");
    job.padId = text ("padId");
    job.mimeType = text ("mimeType");
    job.imageWidth = int32 ("imageWidth");
    job.imageHeight = int32 ("imageHeight");
    job.status = statusFromName (text ("status"));
    job.progress = int32 ("progress");
    job.attempts = int32 ("attempts");
    job.lastError = text ("lastError");
    job.createdAt = int64 ("createdAt");
    job.updatedAt = int64 ("updatedAt");
    return job;
}

//==============================================================================
UploadQueue::UploadQueue (juce::File queueFile, cloud::Clock c) : clock (std::move (c)), file (std::move (queueFile))
{
    // Loading comes first because the sweep works on the jobs in memory.
    load();
    if (const auto removed = sweepDoneJobs(); removed > 0)
        juce::Logger::writeToLog ("[UploadQueue] Boot sweep: removed " + juce::String (removed) + " DONE job(s) >3d old");
}

void UploadQueue::setFilePath (const juce::File& newFile)
{
    const juce::ScopedLock sl (lock);
    file = newFile;
}

juce::File UploadQueue::getFilePath() const
{
    const juce::ScopedLock sl (lock);
    return file;
}

void UploadQueue::load()
{
    const juce::ScopedLock sl (lock);
    jobs.clear();

    // No file yet is the normal first start and leaves an empty queue.
    if (file == juce::File() || ! file.existsAsFile())
        return;

    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes) || bytes.isEmpty())
        return;

    // Parsed strictly and bounded: the parser recurses per level, so a file nested deeper than a
    // queue ever is would exhaust the stack at every start; such a file is as corrupt as any other.
    const auto parsed = platform::parseBoundedJson (std::string_view (static_cast<const char*> (bytes.getData()), bytes.getSize()),
                                                    maxQueueFileDepth, maxQueueFileMembers, std::numeric_limits<int>::max())
                            .value_or (juce::var());
    // A parse error, a file past the depth or member limits and valid JSON of another shape all
    // arrive here, since the first two were turned into a void var.
    if (! parsed.isArray())
    {
        juce::Logger::writeToLog ("[UploadQueue] Corrupted queue file (not array), starting fresh: " + file.getFullPathName());
        keepCorruptCopy();
        return;
    }

    for (const auto& element : *parsed.getArray())
    {
        auto job = UploadJob::fromVar (element);
        // An element without an id is dropped. When two elements share an id, the later one wins.
        if (job.jobId.isNotEmpty())
            jobs[job.jobId] = std::move (job);
    }

    // A job saved mid-way (the program ended during its upload) is taken up again from the start.
    for (auto& [id, job] : jobs)
    {
        if (isInFlight (job.status))
        {
            juce::Logger::writeToLog ("[UploadQueue] " + id + " was " + uploadJobStatusName (job.status) + " when the queue was saved; back to PENDING");
            // Changed in memory only; the file shows the old status until the next save, and
            // loading it again before then gives the same result. The attempts stay as they were.
            job.status = UploadJobStatus::PENDING;
        }
    }

    juce::Logger::writeToLog ("[UploadQueue] Loaded " + juce::String ((int) jobs.size()) + " jobs from " + file.getFullPathName());
}

// The next save replaces the unreadable file: keep its bytes beside it first.
void UploadQueue::keepCorruptCopy()
{
    // The clock value in the name keeps copies made at different times apart.
    const auto copy = file.getSiblingFile ("upload-queue.corrupt-" + juce::String (clock()) + ".json");
    juce::MemoryBlock bytes;
    juce::String error;
    // The bytes are read from disk again, so the copy is exact and not a rewrite of what was
    // parsed.
    if (file.loadFileAsData (bytes) && platform::replaceFileWithData (copy, bytes.getData(), bytes.getSize(), &error))
        juce::Logger::writeToLog ("[UploadQueue] Corrupted queue file kept as " + copy.getFullPathName());
    else
        juce::Logger::writeToLog ("[UploadQueue] Could not keep a copy of the corrupted queue file at " + copy.getFullPathName() + ": " + error);
}

// Takes no lock itself: the caller must hold it. The map iterates by jobId and the sort is stable,
// so jobs with equal createdAt stay in jobId order: b at 5, a at 5 and c at 3 come out as c, a, b.
std::vector<UploadJob> UploadQueue::ordered() const
{
    std::vector<UploadJob> list;
    list.reserve (jobs.size());
    for (const auto& [id, job] : jobs)
        list.push_back (job);
    std::stable_sort (list.begin(), list.end(), [] (const UploadJob& a, const UploadJob& b) { return a.createdAt < b.createdAt; });
    return list;
}

void UploadQueue::save()
{
    // Usually held by the caller already; the lock is re-entrant, so taking it again is harmless.
    const juce::ScopedLock sl (lock);

    juce::Array<juce::var> array;
    array.ensureStorageAllocated ((int) jobs.size());
    for (const auto& job : ordered())
        array.add (job.toVar());
    const auto text = juce::JSON::toString (juce::var (array), false);

    const auto folder = file.getParentDirectory();
    if (! folder.isDirectory())
        folder.createDirectory();

    const auto stem = file.getFileNameWithoutExtension() + ".tmp";
    auto sibling = file.getSiblingFile (stem + ".json");
    // Takes the first free name and never overwrites an existing sibling: for "upload-queue.json"
    // it tries "upload-queue.tmp.json", then "upload-queue.tmp2.json", "upload-queue.tmp3.json"
    // and so on.
    for (int n = 2; sibling.exists(); ++n)
        sibling = file.getSiblingFile (stem + juce::String (n) + ".json");

    if (! platform::replaceFileWithText (sibling, text))
    {
        juce::Logger::writeToLog ("[UploadQueue] Failed to write tmp file " + sibling.getFullPathName());
        // The queue file is still the previous one and the map keeps the change, so the next
        // successful save brings the file up to date.
        return;
    }

    if (! platform::moveFileReplacing (sibling, file))
    {
        juce::Logger::writeToLog ("[UploadQueue] Failed to rename tmp to " + file.getFullPathName());
        // Removed so that failed renames do not pile up siblings, each pushing the next save to a
        // higher number.
        sibling.deleteFile();
    }
}

void UploadQueue::enqueue (UploadJob job)
{
    // Stamped before the insertion, so the map key is the id as it stands after stamping.
    cloud::stampNewJob (job, clock());

    const juce::ScopedLock sl (lock);
    // A job with an id already in the queue is replaced whole. operator[] copies the key before
    // the assignment moves the job's strings away.
    jobs[job.jobId] = std::move (job);
    save();
}

bool UploadQueue::updateStatus (const juce::String& jobId, UploadJobStatus status, int progress, const juce::String& lastError)
{
    bool turnedDone = false;
    {
        const juce::ScopedLock sl (lock);
        const auto it = jobs.find (jobId);
        if (it == jobs.end())
            return false;

        auto& job = it->second;
        // Worked out before the update overwrites the old status. Only the step into DONE counts;
        // reporting DONE again starts no further sweep.
        turnedDone = status == UploadJobStatus::DONE && job.status != UploadJobStatus::DONE;
        cloud::applyStatusUpdate (job, status, progress, lastError, UploadJobStatus::FAILED, clock());
        save();
    }

    if (turnedDone)
        sweepDoneJobs();
    // True means the job was found; a failed write shows only in the log.
    return true;
}

bool UploadQueue::setRemoteFileId (const juce::String& jobId, const juce::String& serverId)
{
    const juce::ScopedLock sl (lock);
    const auto it = jobs.find (jobId);
    if (it == jobs.end())
        return false;
    it->second.audioFileId = serverId;
    it->second.updatedAt = clock();
    save();
    return true;
}

// Three days are 3 * 86400000 = 259200000 ms. The comparison is strict: with now at 1000000000 the
// limit is 740800000, so a job updated at 740799999 goes and one updated at 740800000 stays.
// FAILED jobs are kept whatever their age.
int UploadQueue::sweepDoneJobs()
{
    const auto now = clock();
    const juce::ScopedLock sl (lock);
    int removed = 0;
    for (auto it = jobs.begin(); it != jobs.end();)
    {
        if (it->second.status == UploadJobStatus::DONE && it->second.updatedAt < now - doneRetentionMs)
        {
            // erase() returns the next element; advancing the erased iterator would be undefined.
            it = jobs.erase (it);
            ++removed;
        }
        else
        {
            ++it;
        }
    }
    // One write for the whole sweep, and none when nothing was removed.
    if (removed > 0)
        save();
    return removed;
}

std::vector<UploadJob> UploadQueue::snapshot() const
{
    const juce::ScopedLock sl (lock);
    return ordered();
}

std::vector<UploadJob> UploadQueue::jobsWithStatus (UploadJobStatus status) const
{
    const juce::ScopedLock sl (lock);
    auto list = ordered();
    // remove_if keeps the relative order, so the front of the result is still the oldest job.
    list.erase (std::remove_if (list.begin(), list.end(), [status] (const UploadJob& job) { return job.status != status; }), list.end());
    return list;
}

// `out` is left untouched when the job is not found.
bool UploadQueue::find (const juce::String& jobId, UploadJob& out) const
{
    const juce::ScopedLock sl (lock);
    const auto it = jobs.find (jobId);
    if (it == jobs.end())
        return false;
    out = it->second;
    return true;
}
} // namespace quorvelle
