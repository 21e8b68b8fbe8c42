#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include "audio/loading/WatchedWork.h"
#include "platform/CheckedWrite.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace quorvelle
{
// One imported file waiting to become a 44,100 Hz 16-bit FLAC file below the storage root.
struct TranscodeJob
{
    juce::String id;
    juce::String trackId;
    juce::String subfolder;      // "/" or "\" separated, below the storage root
    juce::String filename;       // the imported file's name with its extension
    juce::MemoryBlock rawData;   // decoded bytes of a Base64 job
    juce::String base64;         // the Base64 text of a Base64 job; emptied once decoded
    juce::String sourcePath;     // the source file of a path job; empty for Base64 jobs
    bool deleteSourceAfter = false;
    juce::int64 audioBytesNotRead = 0; // of its source, found once its reader opened (audioBytesNotRead)
    bool headerUnfinished = false;      // of its source, found then too (HeaderCounts::unfinished)
    juce::int64 countReadPast = -1;     // of its source, found then too (HeaderCounts::countReadPast)
    // Its source as the import first opened it (platform::regularFileIdentity: its size and time
    // among them); empty until then, and for Base64 jobs.
    juce::String sourceIdentity;
    // Its last progress and message, as told (the watch's thread tells a wait for its medium).
    struct Told
    {
        std::mutex lock;
        int progress = 0;
        juce::String message;
    };
    std::shared_ptr<Told> told = std::make_shared<Told>();
    juce::uint64 cancelGeneration = 0; // the cancels before it was queued; set by `enqueue`
};

// What the transcoder reports about a written file; numbers are 0 where the file gives none.
struct AudioFileInfo
{
    juce::String contentHash; // SHA-256, 64 lower-case hex digits; empty when unreadable
    juce::int64 sizeBytes = 0;
    double sampleRate = 0.0;
    int channels = 0;
    int bitDepth = 0;
    double duration = 0.0;
};

// Size, hash and audio format of a file; nothing for a path that names no file.
AudioFileInfo describeAudioFile (const juce::File& file, juce::AudioFormatManager& formats);

// The import queue ("TranscoderDispatcher"): swaps the queue into a batch and converts it on
// max(1, hardware threads - 1) workers, the dispatcher among them. Every job reports
// TRANSCODE_PROGRESS and ends with one TRANSCODE_COMPLETE: a FLAC file, a raw copy of the
// imported bytes when it cannot be decoded or written, a failure with its reason (no thread for
// it, a read, a flush or a rename that stalled, a source whose header gives no samples to the
// audio bytes it holds: nothing written, the source kept), or a cancellation. Targets are
// replaced only by complete files that reached the disk (the checked write); a failure leaves an
// earlier file as it was.
//
// The last step of every output (the FLAC file's or the raw copy's) is one: flush the temporary
// file to the disk, rename it into place, answer, and only then delete a source to delete after
// reading. Nothing is read back: the answer's hash, size and audio shape are those of the bytes as
// the job wrote them. A quit at any moment of that step leaves either the source and no new file,
// or the new file named by an answer (a file put in place but not yet answered may stay beside a
// kept source; a new import of the same track replaces it), and the log says which.
//
// A cancel applies to the jobs queued or running when it comes (their cancel generation is older),
// never to a later one, and only until the job's file is put in place: a later cancel is too late
// and the job answers its success. The end of the thread (the quit) is no cancel: a job still
// reading ends without an answer, keeps its source and leaves no partial output, and queued jobs
// are dropped the same way; a job past its last read goes on flushing for the watch's own-work
// bound and then ends unanswered, its source kept and its temporary file removed (by the job as its
// flush returns, or by the next start's sweep). The output goes to the disk as it is written, so
// that the flush finds little left on a slow disk.
//
// Every job runs under a WatchedWork watch: a read that stops showing signs of life answers the job
// as failed, and the end never waits on such a read for more than about a second. The flush is
// watched the same way, a piece at a time: a slow disk that takes the pieces is no stall, a flush
// or a rename that never returns is answered as failed with the source kept. Encoding and writing
// into the temporary file is the job's own work, never taken for a stalled read. A temporary file
// that an earlier run left (the program ended in a hung flush or rename) goes when the next import
// into its folder begins, and the sweep the program runs as it starts (`sweepLeftovers`) removes
// those of every folder below the storage root. A source that is gone (or no regular file) when its
// job opens it is answered "Source file not found", naming no file.
//
// A source to delete whose size or modification time moved between the import's open and its
// answer (a take still being recorded) is kept, and the answer says so: the file holds what came
// after what the import read. The deletion looks again as it deletes, and keeps a source that has
// moved since the open (the log says so).
//
// The deletion of a source after its answer (a kept import's, a cancelled one's) runs in a process
// of its own (platform::SourceRemoval), watched from a thread of its own: a share that hangs holds no
// later import and no cancel, and a deletion the system takes long over holds no thread of the
// program, and so not its end. The log line that says what became of the file and the source is
// written once it ends. The end waits for it up to WatchedWork::ownWorkStopBoundMs after the jobs
// have ended, then leaves it to the remover, and the log says "its source's deletion was still under
// way as the program ended: ..."; the remover logs the outcome to the log file once it has it.
//
// Threads: `enqueue` and `cancelAll` on the message thread; the dispatcher and its workers on
// their own. Events are built on the workers (or the watch) and handed to `sink`, which must be
// callable from any thread. Owns: the queue (under a spin lock) and its threads.
class TranscoderThread final : public juce::Thread
{
public:
    using Sink = std::function<void (const juce::var& event)>;

    // `formats` and the callables outlive the thread.
    TranscoderThread (juce::AudioFormatManager& formats, std::function<juce::File()> storageRoot, Sink sink);
    ~TranscoderThread() override;

    void enqueue (TranscodeJob job);
    // Takes every queued job out and reports each "Cancelled"; running jobs stop at their next
    // step. A job enqueued afterwards is not touched.
    void cancelAll();

    // For tests: how the jobs' threads are made (see WatchedWork::Launcher), set before the first
    // job, and a stall limit of their own.
    void setLauncherForTesting (WatchedWork::Launcher launcher);
    void setStallLimitForTesting (double ms) { work->setStallLimitForTesting (ms); }
    // The clock of the watch (see WatchedWork::setClockForTesting), set before the first job.
    void setClockForTesting (std::function<double()> clockMs) { work->setClockForTesting (std::move (clockMs)); }

    // Removes, on a watched thread and returning at once, the temporary files that earlier runs
    // left anywhere below the storage root (names of the imports' own only, links never followed,
    // never the temporary file of a job writing now), logging each, then "Transcoder: swept <root>
    // for temporary files of earlier runs: <n> removed". A hung medium holds only that thread, which
    // the end lets go as it lets go a read.
    void sweepLeftovers();

    // Base64 text and raw bytes of the batch in work.
    juce::int64 getPendingBytes() const { return pendingBytes.load(); }

    void run() override;

private:
    struct SourceFormat;
    struct CopyResult;
    struct Answer;
    struct PartialOutput;
    WorkOutcome transcode (TranscodeJob& job, const StopCheck& stop);
    bool decodeBase64 (TranscodeJob& job);
    std::unique_ptr<juce::AudioFormatReader> openJobReader (TranscodeJob& job, const StopCheck& stop);
    WorkOutcome writeFlac (TranscodeJob& job, juce::AudioFormatReader& reader, const SourceFormat& format, const StopCheck& stop);
    CopyResult copyResampled (const TranscodeJob& job, juce::AudioFormatReader& reader, juce::AudioFormatWriter& writer,
                              const SourceFormat& format, juce::AudioBuffer<float>& buffer, const StopCheck& stop);
    CopyResult copyDirect (const TranscodeJob& job, juce::AudioFormatReader& reader, juce::AudioFormatWriter& writer,
                           const SourceFormat& format, juce::AudioBuffer<float>& buffer, const StopCheck& stop);
    // `format` is the source's shape when a reader took it (the copy's answer reports it).
    WorkOutcome saveRawFallback (TranscodeJob& job, const juce::String& reason, const StopCheck& stop, const SourceFormat* format = nullptr);
    // The temporary file of a job's output beside `target`, with a name of the imports' own; the
    // temporary files of earlier runs in that folder go first (never one of a job running now).
    std::unique_ptr<platform::CheckedReplacement> beginOutput (const TranscodeJob& job, const juce::File& target,
                                                               std::optional<PartialOutput>& partial);
    // The last step of both roads, in this order: flush the temporary file in pieces, rename it
    // into place, answer, delete the source to delete, log what became of the file and the source.
    // A flush or rename that fails gives `notWritten`'s outcome (the temporary file gone).
    WorkOutcome finishOutput (TranscodeJob& job, platform::CheckedReplacement& output, const Answer& answer, const StopCheck& stop,
                              const std::function<WorkOutcome()>& notWritten);
    // Asked between the pieces of a flush: a beat, and false once the job is let go or cancelled,
    // or once the end has waited its own-work bound.
    bool keepFlushing (const TranscodeJob& job, const StopCheck& stop) const;
    // A job that saw its stop: cancelled (answered, its temporary source dropped) or stopped by the
    // end of the thread (no answer; its source kept).
    WorkOutcome endStopped (const TranscodeJob& job);
    bool isCancelled (const TranscodeJob& job) const noexcept { return job.cancelGeneration != cancelGeneration.load(); }
    bool isEnding() const;
    // Answers a job that no thread, a stall or an exception ended (`why`), keeping its source.
    void answerUnfinished (const TranscodeJob& job, WorkOutcome outcome, const juce::String& why);
    // A temporary source goes once every sample of it is kept (its file is in place and answered)
    // or its job was cancelled (and answered); any other outcome keeps it where it was. Called after
    // the answer: deletes the source to delete (unless it is `keptAs`) on a watched thread of its
    // own, which then logs `done` with what became of it (logged at once when there is none to
    // delete). A reader may still hold it open (the system frees it when the reader goes).
    void deleteSourceAfterAnswer (const TranscodeJob& job, const juce::File& keptAs, const juce::String& done);
    // A source gone (or no regular file) when its job opens it: answered as the request for a
    // missing file is, with no file named.
    WorkOutcome answerSourceNotFound (const TranscodeJob& job);
    // A source whose reader gives no samples while it holds `heldBytes` of audio: answered with the
    // reason, no file written, the source kept.
    WorkOutcome refuseWithoutSamples (const TranscodeJob& job, juce::int64 heldBytes);
    juce::File resolveTargetFolder (const TranscodeJob& job);
    void reportCancelled (const TranscodeJob& job);
    void sendProgress (const TranscodeJob& job, int progress, const juce::String& message);
    // The job's last progress again, told that it waits for its medium ("waitingForMedium" true,
    // "Esperando al disco...") or that it goes on (false, its last message).
    void sendMediumWait (const TranscodeJob& job, bool waiting);
    void sendComplete (const TranscodeJob& job, const juce::String& path, bool transcoded, const juce::String& outputFormat,
                       const juce::String& error, const AudioFileInfo& info);

    juce::AudioFormatManager& formats;
    const std::function<juce::File()> storageRoot;
    const Sink sink;

    juce::SpinLock queueLock;
    std::vector<TranscodeJob> queue;
    std::atomic<juce::uint64> cancelGeneration { 0 };
    std::atomic<juce::int64> pendingBytes { 0 };
    juce::CriticalSection folderLock;
    juce::WaitableEvent wake;

    // The temporary output of each job that is writing one: a job let go in a read cannot remove
    // its own, so its answer does. Shared with the sweep of earlier runs' files, which a hung medium
    // may keep past the owner's end. A job in its last step (the flush, the rename) holds its file
    // on the medium: a removal would wait for that step, so the job removes its own file as the
    // step returns, and a step that never returns leaves it to the next start's sweep.
    struct LiveOutputs
    {
        std::mutex lock;
        std::map<const TranscodeJob*, juce::File> files;
        std::set<const TranscodeJob*> inLastStep;
    };
    const std::shared_ptr<LiveOutputs> partials = std::make_shared<LiveOutputs>();
    void removePartialOutput (const TranscodeJob& job);
    // The job's temporary file goes to its flush and its rename: only the job removes it from now on.
    void beginLastStep (const TranscodeJob& job);

    // The jobs' watch; made with the thread, so that a job abandoned in a read never holds its end.
    std::unique_ptr<WatchedWork> work;
    // The deletions of sources after their answers; stopped once the jobs have ended.
    std::unique_ptr<WatchedWork> deletions;
    // When the end began (milliseconds of the system's counter; negative until then).
    std::atomic<double> endBeganMs { -1.0 };

    JUCE_DECLARE_NON_COPYABLE (TranscoderThread)
};
} // namespace quorvelle
