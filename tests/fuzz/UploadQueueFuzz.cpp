// The upload queue's file as the program finds it at start (written by an older version, cut by a
// crash, edited by hand): the queue loads it, sweeps old finished jobs, lists the jobs, takes one
// more job and saves, which rewrites the file from what was read.

#include "FuzzSupport.h"

#include "net/cloud/UploadQueue.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static const auto folder = quorvelle::fuzz::scratchFolder ("upload-queue-fuzz");
    folder.deleteRecursively();
    if (! folder.createDirectory())
        std::abort();
    const auto file = folder.getChildFile ("upload-queue.json");
    if (! file.replaceWithData (data, size))
        std::abort();

    {
        quorvelle::UploadQueue queue (file, [] { return (juce::int64) 1'765'400'000'000; });
        for (const auto& job : queue.snapshot())
        {
            juce::ignoreUnused (juce::JSON::toString (job.toVar(), true));
            quorvelle::UploadJob copy;
            juce::ignoreUnused (queue.find (job.jobId, copy));
        }
        juce::ignoreUnused (queue.jobsWithStatus (quorvelle::UploadJobStatus::PENDING));
        quorvelle::UploadJob job;
        job.jobId = "fuzz-job";
        job.localPath = "/tmp/stem.wav";
        queue.enqueue (job);
        juce::ignoreUnused (queue.updateStatus ("fuzz-job", quorvelle::UploadJobStatus::UPLOADING, 50, {}));
    }
    folder.deleteRecursively();
    return 0;
}
