// Upload and download throughput and memory of the cloud workers against a mock back end on
// 127.0.0.1, each beside curl moving the same bytes to the same mock in the same run; and the cost
// of one queue update (a whole-file rewrite) beside `jq . upload-queue.json > out`.
// Run it inside the test launcher (own network namespace): scripts/test-launcher.sh build/bench/quorvelle_cloud_bench
#include "net/cloud/DownloadWorker.h"
#include "net/cloud/UploadQueue.h"
#include "net/cloud/UploadWorker.h"
#include "tests/support/PeakMemory.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <thread>
#include "bench/JuceBenchmarkMain.h"

namespace
{
using namespace quorvelle;
using Clock = std::chrono::steady_clock;

// The benchmark's files (up to a gibibyte each), removed when it exits.
juce::File scratch()
{
    // A function-local static of this type creates the folder on the first call of scratch() and
    // deletes it with all its contents at normal program exit. createTempFile only picks an unused
    // name, so the constructor has to make the directory itself.
    struct Folder
    {
        Folder() { folder.createDirectory(); }
        ~Folder() { folder.deleteRecursively(); }
        const juce::File folder = juce::File::createTempFile ("cloud-bench");
    };
    static const Folder scratchFolder;
    return scratchFolder.folder;
}

// The Python mock, started once and ended when the benchmark exits; its port.
struct MockProcess
{
    juce::ChildProcess process;
    ~MockProcess() { process.kill(); }
};

int mockPort()
{
    // Constructed before `port`, whose initialiser starts the process held here. Both are static,
    // so the first call pays for the start and later calls return the stored number, which is 0 if
    // python3 could not be started.
    static MockProcess mock;
    static int port = [] {
        auto& process = mock.process;
        const juce::File script (QUORVELLE_CLOUD_BENCH_MOCK);
        if (! process.start (juce::StringArray { "python3", script.getFullPathName() }, juce::ChildProcess::wantStdOut))
            return 0;
        juce::String line;
        char c;
        // The script prints its port as the first line. Reading byte by byte returns as soon as
        // that line ends, where a larger read could wait for output that a running server has no
        // reason to write. The text "43127" and a newline give 43127.
        while (process.readProcessOutput (&c, 1) == 1 && c != '\n')
            line += c;
        return line.getIntValue();
    }();
    return port;
}

juce::String baseUrl() { return "http://127.0.0.1:" + juce::String (mockPort()); }

// Makes a file of exactly this many bytes, all 'u'. The size is part of the name, so a later call
// finds the finished file and writes nothing; a file of another length under that name is written
// afresh.
juce::File fileOfSize (juce::int64 bytes)
{
    const auto file = scratch().getChildFile ("upload-" + juce::String (bytes) + ".bin");
    if (file.getSize() != bytes)
    {
        juce::FileOutputStream out (file);
        // FileOutputStream opens an existing file at its end, so without the seek and the
        // truncation the new bytes would be appended to a partial file.
        out.setPosition (0);
        out.truncate();
        juce::HeapBlock<char> block (1 << 20);
        std::fill (block.get(), block.get() + (1 << 20), 'u');
        // Whole mebibytes, then whatever is left: for 2.5 MiB the writes are 1 MiB, 1 MiB and 512
        // KiB.
        for (juce::int64 left = bytes; left > 0; left -= 1 << 20)
            out.write (block.get(), (size_t) std::min<juce::int64> (left, 1 << 20));
    }
    return file;
}

// Runs a command (curl, or a shell line holding curl or jq) and returns its wall time in seconds,
// process start and exit included, or -1 if it could not be started. The wait ends after ten
// minutes at the latest.
double runCurl (const juce::StringArray& args)
{
    const auto start = Clock::now();
    juce::ChildProcess curl;
    if (! curl.start (args, 0))
        return -1;
    curl.waitForProcessToFinish (600000);
    return std::chrono::duration<double> (Clock::now() - start).count();
}

// Polls every 2 ms and returns silently after five minutes even if the condition never held, so
// both callers look at the result again before they trust it. The poll adds roughly 2 ms at most
// to a measured time.
void waitUntil (const std::function<bool()>& condition)
{
    const auto deadline = Clock::now() + std::chrono::minutes (5);
    while (! condition() && Clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
}

// Our rate, curl's, their ratio (above 1: we are faster) and how far the peak RSS rose.
void reportTransfer (benchmark::State& state, juce::int64 bytes, double ourSeconds, double curlSeconds, double rssGrowthMb)
{
    // Mebibytes, despite the counter names. 256 MiB in 2 s against curl's 3 s gives 128 for ours,
    // 85.3 for curl and a ratio of 1.5.
    const auto mb = (double) bytes / (1 << 20);
    state.counters["ours_MBps"] = mb / ourSeconds;
    state.counters["curl_MBps"] = mb / curlSeconds;
    state.counters["ratio_vs_curl"] = curlSeconds / ourSeconds;
    state.counters["peak_rss_growth_MB"] = rssGrowthMb;
}

void BM_Upload (benchmark::State& state)
{
    // The benchmark argument is in MiB: 64 becomes 67,108,864 bytes.
    const auto bytes = state.range (0) << 20;
    const auto file = fileOfSize (bytes);
    double ours = 0, theirs = 0, rssGrowthMb = 0;
    double theirsStreaming = 0;
    for (auto _ : state)
    {
        // The arguments, and with them baseUrl(), are evaluated before runCurl reads its clock, so
        // starting the mock on first use is not counted as curl's time.
        theirs = runCurl ({ "curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/octet-stream", "--data-binary",
                            "@" + file.getFullPathName(), baseUrl() + "/functions/v1/audio-upload" });
        // curl streaming the file from disk as it sends it, as the worker does ("--data-binary @"
        // reads the whole file into memory first).
        theirsStreaming = runCurl ({ "curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/octet-stream", "-X", "POST", "-T",
                                     file.getFullPathName(), baseUrl() + "/functions/v1/audio-upload" });

        const auto folder = scratch().getChildFile ("queue-" + juce::String (bytes));
        // Removes the queue file of an earlier run of this size. The queue has to start empty,
        // because snapshot()[0] below is taken to be the job just enqueued.
        folder.deleteRecursively();
        UploadQueue queue (folder.getChildFile ("upload-queue.json"));
        UploadWorker worker (&queue);
        UploadJob job;
        job.contentHash = "h";
        job.localPath = file.getFullPathName();
        job.workspaceId = "w";
        job.trackId = "t";
        queue.enqueue (job);
        // No jobId was set on the job above, so the id to wait for is read back from the queue.
        const auto id = queue.snapshot()[0].jobId;

        // The baseline is the memory in use now, and the recorded peak is reset so that an
        // earlier, higher one does not count. A baseline of 51,200 KB and a later peak of 61,440
        // KB report 10 MB.
        const auto rssBefore = test::processStatusKb ("VmRSS");
        test::clearPeakResident();
        // The job is already queued and the worker has no address until setConfig, so the clock
        // covers the whole way from configuration to the job's final status.
        const auto start = Clock::now();
        worker.setConfig (baseUrl(), "key", "tok");
        // FAILED ends the wait too; otherwise a refused upload would hold the benchmark for the
        // full five minutes. The check after the loop body's timing then tells DONE from a failure
        // or a timeout.
        waitUntil ([&] { UploadJob j; return queue.find (id, j) && (j.status == UploadJobStatus::DONE || j.status == UploadJobStatus::FAILED); });
        ours = std::chrono::duration<double> (Clock::now() - start).count();
        rssGrowthMb = (double) (test::processStatusKb ("VmHWM") - rssBefore) / 1024.0;
        UploadJob j;
        if (! queue.find (id, j) || j.status != UploadJobStatus::DONE)
            state.SkipWithError ("upload failed");
    }
    reportTransfer (state, bytes, ours, theirs, rssGrowthMb);
    state.counters["curl_stream_MBps"] = (double) bytes / (1 << 20) / theirsStreaming;
    state.counters["ratio_vs_curl_stream"] = theirsStreaming / ours;
}
// One iteration per size, since each holds three complete transfers. The time the library prints
// covers the curl runs and the setup as well, so the counters are the figures to compare.
BENCHMARK (BM_Upload)->Arg (64)->Arg (256)->Arg (1024)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();

void BM_Download (benchmark::State& state)
{
    const auto bytes = state.range (0) << 20;
    double ours = 0, theirs = 0, theirsSynced = 0, rssGrowthMb = 0;
    for (auto _ : state)
    {
        const auto curlTarget = scratch().getChildFile ("curl-download.bin");
        theirs = runCurl ({ "curl", "-s", "-o", curlTarget.getFullPathName(), baseUrl() + "/files/" + juce::String (bytes) });
        if (curlTarget.getSize() != bytes)
            state.SkipWithError ("curl download incomplete");
        // Deleted so that the second curl run creates a new file, as the first did, instead of
        // overwriting one.
        curlTarget.deleteFile();
        // The worker flushes the file to disk before it renames it into place; curl -o does not.
        theirsSynced = runCurl ({ "sh", "-c", "curl -s -o '" + curlTarget.getFullPathName() + "' '" + baseUrl() + "/files/" + juce::String (bytes)
                                                 + "' && sync '" + curlTarget.getFullPathName() + "'" });
        curlTarget.deleteFile();

        const auto root = scratch().getChildFile ("root");
        // A file left by an earlier run would already have the expected size and end the wait at
        // once.
        root.deleteRecursively();
        root.createDirectory();
        DownloadWorker worker ([root] { return root; });
        DownloadJob job;
        // The mock is asked for a file by its length: curl fetches /files/268435456 for 256 MiB,
        // and the job carries the same number as its audio id.
        job.audioFileId = juce::String (bytes);
        job.songId = "s";
        job.trackId = "t";
        job.expectedBytes = bytes;
        // Has to match the place where the worker puts song "s", track "t"; with any other path
        // the wait would run to its deadline.
        const auto target = root.getChildFile ("Songs/s/t.flac");

        const auto rssBefore = test::processStatusKb ("VmRSS");
        test::clearPeakResident();
        const auto start = Clock::now();
        worker.setConfig (baseUrl(), "key", "tok");
        worker.enqueue (job);
        // A missing file has size 0, so this turns true once the complete file stands under its
        // final name.
        waitUntil ([&] { return target.getSize() == bytes; });
        ours = std::chrono::duration<double> (Clock::now() - start).count();
        rssGrowthMb = (double) (test::processStatusKb ("VmHWM") - rssBefore) / 1024.0;
        if (target.getSize() != bytes)
            state.SkipWithError ("download incomplete");
    }
    reportTransfer (state, bytes, ours, theirs, rssGrowthMb);
    state.counters["curl_fsync_MBps"] = (double) bytes / (1 << 20) / theirsSynced;
    state.counters["ratio_vs_curl_fsync"] = theirsSynced / ours;
}
BENCHMARK (BM_Download)->Arg (256)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();

// One status update rewrites the whole file; beside it, jq reading and re-printing that file.
void BM_QueueUpdate (benchmark::State& state)
{
    const auto count = (int) state.range (0);
    const auto folder = scratch().getChildFile ("bench-queue-" + juce::String (count));
    folder.deleteRecursively();
    // The jobs are written as one file and loaded: enqueuing them one by one would rewrite it each time.
    juce::Array<juce::var> jobs;
    for (int i = 0; i < count; ++i)
    {
        UploadJob job;
        job.jobId = juce::Uuid().toDashedString();
        job.contentHash = "hash-" + juce::String (i);
        job.localPath = "/home/user/Music/Quorvelle/Songs/song-" + juce::String (i) + "/stem.flac";
        job.workspaceId = "workspace";
        job.trackId = "track-" + juce::String (i);
        job.sizeBytes = 12345678;
        job.createdAt = job.updatedAt = 1'700'000'000'000 + i;
        jobs.add (job.toVar());
    }
    // The folder was deleted above, and the text file cannot be written without its parent
    // directory.
    folder.createDirectory();
    folder.getChildFile ("upload-queue.json").replaceWithText (juce::JSON::toString (juce::var (jobs)));
    UploadQueue queue (folder.getChildFile ("upload-queue.json"));
    const auto id = queue.snapshot()[0].jobId;

    int progress = 0;
    // The percentage runs 0 to 99 and starts again, so each update differs from the one before it.
    for (auto _ : state)
        queue.updateStatus (id, UploadJobStatus::UPLOADING, (progress++) % 100, {});

    const auto out = folder.getChildFile ("out.json");
    double jqSeconds = 0;
    const int jqRuns = 5;
    // jq reads the file as the last update left it. The mean of five runs includes starting the
    // shell and jq: 0.25 s in all is reported as 50 ms.
    for (int i = 0; i < jqRuns; ++i)
        jqSeconds += runCurl ({ "sh", "-c", "jq . '" + folder.getChildFile ("upload-queue.json").getFullPathName() + "' > '" + out.getFullPathName() + "'" });
    state.counters["jq_ms"] = jqSeconds / jqRuns * 1000.0;
    state.counters["file_KB"] = (double) folder.getChildFile ("upload-queue.json").getSize() / 1024.0;
}
BENCHMARK (BM_QueueUpdate)->Arg (10)->Arg (1000)->Arg (10000)->Unit (benchmark::kMillisecond)->UseRealTime();
} // namespace

int main (int argc, char** argv)
{
    return quorvelle::bench::runWithJuce (argc, argv);
}
