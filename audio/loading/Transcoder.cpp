#include "audio/loading/Transcoder.h"

#include "audio/loading/AudioFormats.h"
#include "audio/loading/DecodeMemory.h"
#include "audio/loading/ForwardFlacWriter.h"
#include "audio/loading/StemReaders.h"
#include "audio/loading/RecordingReaderSource.h"
#include "audio/graph/SampleRateConversion.h"
#include "platform/EventSink.h"
#include "platform/CheckedWrite.h"
#include "platform/FileHash.h"
#include "platform/FileStamp.h"
#include "platform/StreamHash.h"
#include "platform/PathJoin.h"
#include "platform/ProgramLog.h"
#include "platform/RegularFile.h"
#include "platform/SourceRemoval.h"
#include "platform/TestLauncherSettings.h"
#include "platform/ThreadLaunch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

namespace quorvelle
{
namespace
{
    constexpr double targetRate = 44100.0;
    constexpr int blockSamples = 65536;
    constexpr int rawCopyBlockBytes = 1 << 20;
    // The most of an import's output not yet on the disk while it is written.
    constexpr juce::int64 flushLeftAtTheEndBytes = 8 << 20;

    juce::String base64OfText (const juce::String& text)
    {
        return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    juce::String plainNumber (double value)
    {
        return value == std::floor (value) ? juce::String (static_cast<juce::int64> (value)) : juce::String (value);
    }

    // A write of the job's own output (the encoder's, the disk's pace) inside a copy whose reads
    // are watched.
    template <typename Write>
    bool writeOwn (Write&& write)
    {
        const WatchedWork::OwnWork own;
        return write();
    }

    // A job the program's end leaves unfinished keeps the source it would have deleted once kept.
    void logSourceKeptAtTheEnd (const TranscodeJob& job)
    {
        if (job.deleteSourceAfter && job.sourcePath.isNotEmpty())
            juce::Logger::writeToLog ("Transcoder: " + job.filename + " not imported (the program ends); its source is kept");
    }

    // The imports' own temporary files: hidden, beside their target, "." + target name + "." + 16
    // hexadecimal digits + ".importing". No other writer of the program uses the ending.
    constexpr const char* temporaryEnding = ".importing";

    juce::File importTemporaryFor (const juce::File& target)
    {
        return target.getSiblingFile ("." + target.getFileName() + "." + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()).paddedLeft ('0', 16)
                                      + temporaryEnding);
    }

    bool isImportTemporaryName (const juce::String& name)
    {
        if (! name.startsWithChar ('.') || ! name.endsWith (temporaryEnding))
            return false;
        const auto stem = name.dropLastCharacters ((int) std::strlen (temporaryEnding));
        const auto digits = stem.fromLastOccurrenceOf (".", false, false);
        return digits.length() == 16 && digits.containsOnly ("0123456789abcdef") && stem.length() > 18;
    }

    // The bytes of audio the job's source holds that its reader does not give (audioBytesNotRead);
    // 0 when the source cannot be opened again.
    HeaderCounts headerCountsOfJob (const TranscodeJob& job)
    {
        if (job.sourcePath.isEmpty())
        {
            juce::MemoryInputStream in (job.rawData, false);
            return headerCountsOf (in);
        }
        juce::String why;
        const auto in = platform::openRegularFileStream (juce::File (job.sourcePath), why);
        return in != nullptr ? headerCountsOf (*in) : HeaderCounts {};
    }

    juce::int64 audioBytesNotReadOf (const TranscodeJob& job) { return headerCountsOfJob (job).bytesNotRead; }

    // A deletion on a medium that has stopped answering, for a test of the whole program: it takes
    // QUORVELLE_TEST_HELD_SOURCE_DELETE_MS longer, whatever asks it to stop.
    void holdSourceDeletionForTesting()
    {
        const auto heldMs = platform::testLauncherNumber ("QUORVELLE_TEST_HELD_SOURCE_DELETE_MS");
        if (heldMs.has_value() && *heldMs > 0.0)
            std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (*heldMs));
    }

    // Deletes a source its import has kept, unless it is no longer the take the import opened, and
    // says what became of it (for the import's log line).
    juce::String deleteKeptSource (const juce::File& source, const platform::SourceTake& take)
    {
        holdSourceDeletionForTesting();
        return platform::sourceRemovalText (platform::removeSourceHere (source, take));
    }

    // The take of its source that a job opened (any take when it opened none).
    platform::SourceTake openedTake (const TranscodeJob& job)
    {
        const auto opened = platform::fileStampOfIdentity (job.sourceIdentity);
        if (opened.answer != platform::FileStamp::Answer::found)
            return {};
        return { opened.size, opened.modifiedNs };
    }

    // How long the look at a source before its answer waits for the medium; one that has not answered
    // by then leaves the look to the deletion, which looks again.
    constexpr int sourceLookBoundMs = 1000;

    // Why a source to delete stays because it moved since its import opened it (its size or its
    // modification time are no longer the open's: a take still being recorded), or empty.
    // `now` is the look at it before the answer.
    juce::String sourceMovedSinceOpen (const TranscodeJob& job, const platform::FileStamp& now)
    {
        const auto opened = platform::fileStampOfIdentity (job.sourceIdentity);
        if (opened.answer != platform::FileStamp::Answer::found)
            return {};
        if (now.answer != platform::FileStamp::Answer::found || platform::isSameTake (opened, now))
            return {};
        return "the take was still being written while it was imported (" + juce::String (opened.size) + " bytes when the import opened it, "
               + juce::String (now.size) + " bytes now)";
    }

    // A take whose header its recorder has not gone back to yet, written this recently, may still be
    // recorded: a recorder that writes in bursts (a second's audio at a time, its header at the end)
    // leaves it unchanged for as long as an import of what it holds may take.
    constexpr juce::int64 recentWriteMs = 15000;

    // Why a source to delete stays because its header is unfinished and it was written less than
    // recentWriteMs ago (a take that may still be recorded), or empty. `now` is the look at it before
    // the answer; one the medium did not answer leaves the time it had when the import opened it.
    juce::String sourceMayStillBeRecorded (const TranscodeJob& job, const platform::FileStamp& now)
    {
        if (! job.headerUnfinished)
            return {};
        auto stamp = now;
        if (stamp.answer != platform::FileStamp::Answer::found)
            stamp = platform::fileStampOfIdentity (job.sourceIdentity);
        if (stamp.answer != platform::FileStamp::Answer::found)
            return {};
        const auto agoMs = juce::Time::currentTimeMillis() - stamp.modifiedNs / 1000000;
        if (agoMs >= recentWriteMs)
            return {};
        return "the take may still be being recorded (its header does not count its audio yet, and it was written " + juce::String (std::max<juce::int64> (0, agoMs))
               + " ms ago)";
    }
} // namespace

AudioFileInfo describeAudioFile (const juce::File& file, juce::AudioFormatManager& formats)
{
    AudioFileInfo info;
    if (file.getFullPathName().isEmpty() || ! platform::isRegularFile (file))
        return info;

    info.sizeBytes = file.getSize();
    {
        juce::FileInputStream in (file);
        if (in.openedOk())
            info.contentHash = platform::sha256Hex (in);
    }
    // Only its shape is read: a length that must be counted is counted without a claim on memory.
    StemOpenOptions shapeOnly;
    shapeOnly.claimsWholeDecode = false;
    if (auto reader = openRegularFileReader (formats, file, nullptr, {}, &shapeOnly); reader != nullptr)
    {
        info.sampleRate = reader->sampleRate;
        info.channels = static_cast<int> (reader->numChannels);
        info.bitDepth = static_cast<int> (reader->bitsPerSample);
        if (info.sampleRate > 0.0)
            info.duration = static_cast<double> (reader->lengthInSamples) / info.sampleRate;
    }
    return info;
}

//==============================================================================
TranscoderThread::TranscoderThread (juce::AudioFormatManager& formatsIn, std::function<juce::File()> storageRootIn, Sink sinkIn)
    : juce::Thread ("TranscoderDispatcher"), formats (formatsIn), storageRoot (std::move (storageRootIn)), sink (std::move (sinkIn)),
      work (std::make_unique<WatchedWork> ("transcode it")), deletions (std::make_unique<WatchedWork> ("delete a source"))
{
}

TranscoderThread::~TranscoderThread()
{
    endBeganMs = juce::Time::getMillisecondCounterHiRes();
    signalThreadShouldExit();
    // A job's reads see the stop between blocks; one held in a read is abandoned by the watch about
    // a second after, so the dispatcher returns within that.
    work->stop();
    wake.signal();
    if (! waitForThreadToExit (5000))
    {
        juce::Logger::writeToLog ("Transcoder: still ending its jobs after 5000 ms; waiting");
        waitForThreadToExit (-1);
    }
    // No job answers from here on. A source's deletion still under way is waited for about a
    // second at most (one held since before the end is let go at the watch's next turn).
    deletions.reset();
    work.reset();
    // Queued jobs end with the program: their sources stay where they are.
    for (const auto& job : queue)
        logSourceKeptAtTheEnd (job);
}

void TranscoderThread::setLauncherForTesting (WatchedWork::Launcher launcher)
{
    work = std::make_unique<WatchedWork> ("transcode it", std::move (launcher));
}

void TranscoderThread::enqueue (TranscodeJob job)
{
    {
        const juce::SpinLock::ScopedLockType sl (queueLock);
        job.cancelGeneration = cancelGeneration.load();
        queue.push_back (std::move (job));
    }
    if (! isThreadRunning() && ! startThread (juce::Thread::Priority::normal))
    {
        // No thread for the dispatcher (a thread limit): every job waiting for it is answered with
        // that reason now, never left in a queue that no thread serves. Their sources are kept.
        std::vector<TranscodeJob> refused;
        {
            const juce::SpinLock::ScopedLockType sl (queueLock);
            refused.swap (queue);
        }
        for (const auto& waiting : refused)
            answerUnfinished (waiting, WorkOutcome::failed, "no thread to transcode it (the system refused a thread)");
        return;
    }
    wake.signal();
}

void TranscoderThread::cancelAll()
{
    std::vector<TranscodeJob> drained;
    {
        // Under the queue's lock: a job enqueued from now on carries the new generation.
        const juce::SpinLock::ScopedLockType sl (queueLock);
        drained.swap (queue);
        ++cancelGeneration;
    }
    wake.signal();
    for (const auto& job : drained)
        reportCancelled (job);
}

bool TranscoderThread::isEnding() const { return threadShouldExit() || work->isStopping(); }

void TranscoderThread::run()
{
    const auto workers = (int) std::max (1u, std::thread::hardware_concurrency() - 1u);
    while (! threadShouldExit())
    {
        // Each job is shared with the thread that runs it, which an abandoned read may keep alive.
        std::vector<std::shared_ptr<TranscodeJob>> batch;
        {
            const juce::SpinLock::ScopedLockType sl (queueLock);
            for (auto& job : queue)
                batch.push_back (std::make_shared<TranscodeJob> (std::move (job)));
            queue.clear();
        }

        juce::int64 bytes = 0;
        for (const auto& job : batch)
            bytes += static_cast<juce::int64> (job->rawData.getSize()) + static_cast<juce::int64> (job->base64.getNumBytesAsUTF8());
        pendingBytes = bytes;

        if (batch.empty())
        {
            wake.wait (-1);
            continue;
        }

        work->runBatch ((int) batch.size(), std::min ((int) batch.size(), workers),
            [this, batch] (int index, const StopCheck& stop, juce::String&)
            {
                auto job = batch[(size_t) index];
                // The stop answers true once the job is abandoned, the thread ends or the job is
                // cancelled.
                return transcode (*job, stop);
            },
            [this, &batch] (int index, WorkOutcome outcome, const juce::String& why) { answerUnfinished (*batch[(size_t) index], outcome, why); },
            [this] { return threadShouldExit(); },
            [this, &batch] (int index) { return isCancelled (*batch[(size_t) index]); }, {},
            // A job whose medium is slow to answer (a disk waking) says so while it waits.
            [this, &batch] (int index, bool waiting) { sendMediumWait (*batch[(size_t) index], waiting); });
        pendingBytes = 0;
    }
}

void TranscoderThread::removePartialOutput (const TranscodeJob& job)
{
    juce::File held;
    {
        const std::scoped_lock lock (partials->lock);
        if (const auto partial = partials->files.find (&job); partial != partials->files.end())
        {
            if (partials->inLastStep.count (&job) == 0)
                partial->second.deleteFile();
            else
                held = partial->second;
            partials->files.erase (partial);
        }
        partials->inLastStep.erase (&job);
    }
    if (held == juce::File())
        return;
    // Let go in its flush or its rename, the job may still hold its file on the medium, and a
    // removal waits for that: it runs on a thread of its own, which the end lets go as it lets a
    // read go. A file it could not remove goes with the next start's sweep.
    WatchedWork::Job removal;
    removal.run = [held] (const StopCheck&, juce::String&)
    {
        held.deleteFile();
        return WorkOutcome::done;
    };
    removal.ended = [held] (WorkOutcome outcome, const juce::String& why)
    {
        if (outcome == WorkOutcome::stopped && why.isNotEmpty())
            juce::Logger::writeToLog ("Transcoder: the removal of " + held.getFullPathName()
                                      + " had not returned as the program ended; the next start removes the file");
    };
    removal.abandonWhenStalled = false;
    if (! deletions->launch (std::move (removal)))
        juce::Logger::writeToLog ("Transcoder: " + held.getFullPathName() + " stays until the next start removes it (no thread to remove it now)");
}

void TranscoderThread::beginLastStep (const TranscodeJob& job)
{
    const std::scoped_lock lock (partials->lock);
    if (partials->files.count (&job) != 0)
        partials->inLastStep.insert (&job);
}

void TranscoderThread::answerUnfinished (const TranscodeJob& job, WorkOutcome outcome, const juce::String& why)
{
    // A job let go in a read leaves no partial output behind.
    if (why.isNotEmpty())
        removePartialOutput (job);
    // A cancelled job held in a read (let go by the watch) is answered as the cancel answers.
    if (outcome == WorkOutcome::released && why.isNotEmpty())
        return reportCancelled (job);
    if (outcome == WorkOutcome::stopped)
    {
        // A job that ended by itself has said so; one let go, or never started, is said here.
        if (why.isNotEmpty())
            logSourceKeptAtTheEnd (job);
        return;
    }
    // Answered by the job itself; a failure without a reason never comes from it.
    if (outcome != WorkOutcome::failed || why.isEmpty())
        return;
    juce::Logger::writeToLog ("Transcoder: " + job.filename + " failed: " + why + (job.deleteSourceAfter ? "; its source is kept" : ""));
    sendComplete (job, {}, false, {}, why.startsWith ("stalled") ? "import " + why : why.startsWith ("failed") ? "transcode " + why : why, {});
}

// The source's shape, read once the reader is open: what the conversion and its log line go by.
struct TranscoderThread::SourceFormat
{
    double rate = 0.0;
    int channels = 1;
    juce::int64 samples = 0; // capped by the reader's rules
    bool resample = false;
    int bits = 0;

    // The samples the FLAC file holds: the whole source at 44.1 kHz.
    juce::int64 outputSamples() const
    {
        return resample ? static_cast<juce::int64> (static_cast<double> (samples) * targetRate / rate) : samples;
    }
};

// How a job's output is answered once it is in place: everything the answer says of the file
// comes from what the job wrote.
struct TranscoderThread::Answer
{
    juce::File target;
    bool transcoded = false;
    juce::String outputFormat;
    juce::String reason; // a raw copy's: its answer's error is "Transcode fallback: " + reason
    AudioFileInfo info;
};

// How a copy into the FLAC writer went: every block read and written, and the samples written.
struct TranscoderThread::CopyResult
{
    bool ok = true;
    juce::int64 written = 0;
};

WorkOutcome TranscoderThread::transcode (TranscodeJob& job, const StopCheck& stop)
{
    if (stop())
        return endStopped (job);

    // 2. A reader on the source file, or on the decoded bytes.
    if (job.sourcePath.isEmpty() && ! decodeBase64 (job))
        return WorkOutcome::done;
    auto reader = openJobReader (job, stop);

    // A job stopped while its reader was being made stops here, before any copy.
    if (stop())
        return endStopped (job);
    if (reader == nullptr)
    {
        // A source gone (or never a regular file) by the time its job opens it is no file to keep:
        // the job fails as a request for a missing file does, naming no file.
        if (job.sourcePath.isNotEmpty() && ! platform::isRegularFile (juce::File (job.sourcePath)))
            return answerSourceNotFound (job);
        // No samples from a file that holds audio bytes (its header counts none of them) is no
        // empty recording, and no file to copy raw: the import is refused and its source kept.
        if (const auto held = audioBytesNotReadOf (job); held > 0)
            return refuseWithoutSamples (job, held);
        juce::Logger::writeToLog ("Transcoder: Cannot create reader for " + job.filename + ", saving raw fallback");
        return saveRawFallback (job, "reader_null (formato no soportado o archivo corrupto)", stop);
    }
    sendProgress (job, 25, "Analizando formato...");

    // 5. Format.
    const double srcRate = reader->sampleRate;
    const SourceFormat format { srcRate, static_cast<int> (std::max (1u, reader->numChannels)), reader->lengthInSamples,
                                std::abs (srcRate - targetRate) > 1.0, static_cast<int> (reader->bitsPerSample) };
    juce::Logger::writeToLog ("Transcoder: " + job.filename + " | " + plainNumber (srcRate) + "Hz -> 44100Hz | " + juce::String (reader->bitsPerSample)
                              + "bit -> 16bit | ch=" + juce::String (reader->numChannels) + " | resample=" + (format.resample ? "yes" : "no"));

    // A source to delete that holds bytes its reader leaves (after the audio it gives, no whole
    // chunks) may hold audio: it is imported as read and kept.
    if (job.deleteSourceAfter && job.sourcePath.isNotEmpty())
    {
        const auto counts = headerCountsOfJob (job);
        job.audioBytesNotRead = counts.bytesNotRead;
        job.headerUnfinished = counts.unfinished;
        job.countReadPast = counts.countReadPast;
    }

    return writeFlac (job, *reader, format, stop);
}

WorkOutcome TranscoderThread::refuseWithoutSamples (const TranscodeJob& job, juce::int64 heldBytes)
{
    if (! WatchedWork::settle())
        return WorkOutcome::stopped;
    const auto why = "its header counts no samples in its " + juce::String (heldBytes) + " bytes of audio";
    juce::Logger::writeToLog ("Transcoder: refused " + job.filename + ": " + why + "; no file written"
                              + (job.deleteSourceAfter && job.sourcePath.isNotEmpty() ? "; its source is kept" : ""));
    sendComplete (job, {}, false, {}, "Transcode refused: " + why, {});
    return WorkOutcome::failed;
}

WorkOutcome TranscoderThread::endStopped (const TranscodeJob& job)
{
    // A job abandoned by the watch has had its answer there, and its owner may be gone.
    if (WatchedWork::currentJobAbandoned())
        return WorkOutcome::stopped;
    if (isEnding())
    {
        if (job.deleteSourceAfter && job.sourcePath.isNotEmpty())
            juce::Logger::writeToLog ("Transcoder: " + job.filename + " stopped by the program's end; its source is kept");
        return WorkOutcome::stopped;
    }
    reportCancelled (job);
    return WorkOutcome::released;
}

// Turns the Base64 text of a job into its bytes once. False when the text is no Base64: the job
// has then had its answer.
bool TranscoderThread::decodeBase64 (TranscodeJob& job)
{
    if (! job.rawData.isEmpty() || job.base64.isEmpty())
        return true;
    sendProgress (job, 5, "Decodificando base64...");
    juce::MemoryOutputStream decoded (job.rawData, false);
    if (! juce::Base64::convertFromBase64 (decoded, job.base64))
    {
        juce::Logger::writeToLog ("Transcoder: Base64 decode failed for " + job.filename);
        sendComplete (job, {}, false, {}, "Base64 decode failed", {});
        return false;
    }
    decoded.flush();
    job.base64 = {};
    return true;
}

// A reader on the job's source file, or on its bytes; null when neither format nor rules take it.
std::unique_ptr<juce::AudioFormatReader> TranscoderThread::openJobReader (TranscodeJob& job, const StopCheck& stop)
{
    sendProgress (job, 10, "Decodificando audio...");
    juce::String why;
    // The import streams its source a block at a time: a length counted while it opens claims no
    // memory for a whole decode, so only the longest stem bounds the count.
    StemOpenOptions streamed;
    streamed.claimsWholeDecode = false;
    std::unique_ptr<juce::AudioFormatReader> reader;
    if (job.sourcePath.isNotEmpty())
    {
        reader = openRegularFileReaderByContent (formats, juce::File (job.sourcePath), &why, [&stop] { return stop(); }, &streamed);
        // The first look at the source: what its deletion compares the file with.
        job.sourceIdentity = streamed.fileIdentity;
    }
    else
        reader = openMemoryReader (formats, job.rawData.getData(), job.rawData.getSize(), false, job.filename, &why, [&stop] { return stop(); },
                                   &streamed);
    if (reader == nullptr && why.isNotEmpty())
        juce::Logger::writeToLog ("Transcoder: refused " + job.filename + ": " + why);
    return reader;
}

// The temporary output of a job while it is written: known to the answer of a job let go in a
// read, which removes it. Made before the file itself, under the lock that the clean-up of a
// folder's earlier temporary files takes, so that no clean-up ever removes a live one.
struct TranscoderThread::PartialOutput
{
    TranscoderThread& owner;
    const TranscodeJob& job;
    PartialOutput (TranscoderThread& o, const TranscodeJob& j, const juce::File& file) : owner (o), job (j)
    {
        const std::scoped_lock lock (owner.partials->lock);
        for (const auto& found : file.getParentDirectory().findChildFiles (juce::File::findFiles, false, ".*" + juce::String (temporaryEnding)))
        {
            if (! isImportTemporaryName (found.getFileName()))
                continue;
            const bool live = std::any_of (owner.partials->files.begin(), owner.partials->files.end(), [&] (const auto& p) { return p.second == found; });
            if (! live && found.deleteFile())
                juce::Logger::writeToLog ("Transcoder: removed a temporary file an earlier run left: " + found.getFullPathName());
        }
        owner.partials->files[&job] = file;
    }
    ~PartialOutput()
    {
        if (WatchedWork::currentJobAbandoned())
            return; // the owner may be gone
        const std::scoped_lock lock (owner.partials->lock);
        owner.partials->files.erase (&job);
        owner.partials->inLastStep.erase (&job);
    }
};

std::unique_ptr<platform::CheckedReplacement> TranscoderThread::beginOutput (const TranscodeJob& job, const juce::File& target,
                                                                            std::optional<PartialOutput>& partial)
{
    const auto temporary = importTemporaryFor (target);
    partial.emplace (*this, job, temporary);
    auto output = std::make_unique<platform::CheckedReplacement> (target, temporary.getFileName());
    // The output goes to the disk as it is written, at the disk's pace: however long the import, its
    // last step finds at most this much to flush (about a second on a disk that writes 8 MB/s), so
    // that a quit that comes then lets it finish within the end's bound.
    output->writeBehind (flushLeftAtTheEndBytes);
    return output;
}

bool TranscoderThread::keepFlushing (const TranscodeJob& job, const StopCheck& stop) const
{
    DecodeWatch::beat();
    if (WatchedWork::currentJobAbandoned() || isCancelled (job))
        return false;
    if (! stop())
        return true;
    // The end: a flush that is moving goes on for the bound the watch gives a job's own work.
    const auto began = endBeganMs.load();
    return began >= 0.0 && juce::Time::getMillisecondCounterHiRes() - began < WatchedWork::ownWorkStopBoundMs;
}

WorkOutcome TranscoderThread::finishOutput (TranscodeJob& job, platform::CheckedReplacement& output, const Answer& answer, const StopCheck& stop,
                                            const std::function<WorkOutcome()>& notWritten)
{
    const auto target = answer.target;
    const bool deletesSource = job.deleteSourceAfter && job.sourcePath.isNotEmpty() && juce::File (job.sourcePath) != target;
    // The temporary file and its rename are a medium's work, watched as a read is: a flush that
    // takes the pieces at any pace moves; one that takes nothing, or a rename that never returns,
    // is a stall.
    DecodeWatch::arm();
    beginLastStep (job);
    const bool sealed = [&]
    {
        const WatchedWork::Flush flush;
        return ! output.hasFailed() && output.seal (-1, {}, [&] { return keepFlushing (job, stop); });
    }();
    if (WatchedWork::currentJobAbandoned())
        return WorkOutcome::stopped; // answered by the watch: its temporary file goes with the replacement
    if (isCancelled (job))
    {
        output.abandon();
        return endStopped (job);
    }
    if (! sealed && isEnding())
    {
        output.abandon();
        logSourceKeptAtTheEnd (job);
        return WorkOutcome::stopped;
    }
    if (! sealed)
        return notWritten();

    const bool committed = output.commit();
    if (WatchedWork::currentJobAbandoned())
        return WorkOutcome::stopped; // answered (or ended) by the watch; a file put in place stays beside the kept source
    if (! committed)
    {
        juce::Logger::writeToLog ((answer.transcoded ? "Transcoder: Write failed for " + target.getFullPathName()
                                                     : "Transcoder: Fallback copy failed -> " + target.getFullPathName() + " | reason=" + answer.reason)
                                  + " (" + output.errorText() + ")" + (deletesSource ? "; its source is kept" : ""));
        sendComplete (job, {}, false, {}, answer.transcoded ? "Transcode fallback: write_failed" : "Transcode fallback: " + answer.reason, {});
        return WorkOutcome::failed;
    }
    // The file is in place: the outcome is the job's own from here, and a cancel or the end coming
    // now is too late. A job the watch let go a moment ago keeps its source.
    if (! WatchedWork::settle())
        return WorkOutcome::stopped;
    // A source that holds bytes its reader left (no chunks after the audio it gave) may hold audio
    // the file does not: it is kept, and the answer says why. A raw copy holds every byte. A source
    // that moved since the import opened it (a take still being recorded) holds what came after
    // what was read: it is kept too, and the answer says so. A take whose header is unfinished and that was written a moment ago may still be recorded: it
    // is kept, said so. One whose audio was read on past its header's count holds that count and
    // bytes after it that may be the rest of the take or something else: it is kept, said so.
    const bool keepsUnread = answer.transcoded && deletesSource && job.audioBytesNotRead > 0;
    auto kept = keepsUnread ? juce::String (job.audioBytesNotRead) + " bytes of it after its audio are no chunks and were not imported" : juce::String();
    // Asked of the medium itself: a share's cache of the file's size may still give the open's.
    const auto now = deletesSource && kept.isEmpty() ? platform::fileStampWithin (juce::File (job.sourcePath), sourceLookBoundMs, true)
                                                     : platform::FileStamp {};
    if (deletesSource && kept.isEmpty())
        kept = sourceMovedSinceOpen (job, now);
    if (deletesSource && kept.isEmpty() && answer.transcoded)
        kept = sourceMayStillBeRecorded (job, now);
    if (deletesSource && kept.isEmpty() && answer.transcoded && job.countReadPast > 0)
        kept = "its header counts " + juce::String (job.countReadPast)
               + " bytes of audio, and the bytes after them, imported as the rest of the take, may be something else";
    const auto error = kept.isNotEmpty() ? "Source kept: " + kept : answer.transcoded ? juce::String() : "Transcode fallback: " + answer.reason;
    sendComplete (job, target.getFullPathName(), answer.transcoded, answer.outputFormat, error, answer.info);
    const auto done = answer.transcoded ? "Transcoder: Success -> " + target.getFullPathName() + " (" + juce::String (answer.info.sizeBytes / 1024)
                                              + " KB) hash=" + answer.info.contentHash.substring (0, 12)
                                        : "Transcoder: Fallback saved raw file -> " + target.getFullPathName() + " | reason=" + answer.reason
                                              + " | hash=" + answer.info.contentHash.substring (0, 12);
    if (kept.isNotEmpty())
    {
        juce::Logger::writeToLog (done + "; its source is kept: " + kept);
        return WorkOutcome::done;
    }
    // The answer is out: only now may the source go, on a thread of its own, which logs the outcome.
    deleteSourceAfterAnswer (job, target, done);
    return WorkOutcome::done;
}

// Writes the FLAC file into a temporary file beside the target, hashing its bytes as they go, and
// finishes it (flush, rename, answer, source). A failure on the way stores the raw bytes instead; a
// stop request ends the job cancelled.
WorkOutcome TranscoderThread::writeFlac (TranscodeJob& job, juce::AudioFormatReader& reader, const SourceFormat& format, const StopCheck& stop)
{
    // 6. Target: the cleaned base name (64 characters at most), "_" and the cleaned track id, a
    // plain child of the folder ("~draft.wav" gives "%7Edraft_<track>.flac").
    const auto folder = resolveTargetFolder (job);
    const auto base = job.filename.containsChar ('.') ? job.filename.upToLastOccurrenceOf (".", false, false) : job.filename;
    auto clean = juce::File::createLegalFileName (base).substring (0, 64);
    if (clean.isNotEmpty())
        clean << "_";
    const auto target = folder.getChildFile (platform::plainChildName (clean + juce::File::createLegalFileName (job.trackId) + ".flac"));

    // 7. Write into a temporary file beside the target.
    std::optional<PartialOutput> partial;
    const auto replacement = beginOutput (job, target, partial);
    if (! replacement->isOpen())
    {
        juce::Logger::writeToLog ("Transcoder: Cannot create output stream for " + target.getFullPathName());
        return saveRawFallback (job, "output_stream_null folderExists=" + juce::String (folder.isDirectory() ? "Y" : "N"), stop, &format);
    }

    // The length the file announces is the one the copy writes: the whole source at 44.1 kHz.
    const auto outSamples = format.outputSamples();
    const auto file = replacement->createStream();
    platform::HashingOutputStream hashed (*file);
    auto writer = ForwardFlacWriter::create (&hashed, targetRate, static_cast<unsigned int> (format.channels), 16, 5, outSamples);
    if (writer == nullptr)
    {
        juce::Logger::writeToLog ("Transcoder: Cannot create FLAC writer for " + target.getFullPathName());
        replacement->abandon();
        return saveRawFallback (job, "flac_writer_null", stop, &format);
    }
    const auto dropWriter = [&writer]
    {
        writer->finish();
        writer.reset();
    };
    if (stop())
    {
        dropWriter();
        replacement->abandon();
        return endStopped (job);
    }
    sendProgress (job, 40, "Transcodificando a FLAC...");

    juce::AudioBuffer<float> buffer (format.channels, blockSamples);
    const auto copied = format.resample ? copyResampled (job, reader, *writer, format, buffer, stop)
                                        : copyDirect (job, reader, *writer, format, buffer, stop);
    // A job abandoned in a read touches nothing more (its owner may be gone).
    if (WatchedWork::currentJobAbandoned())
        return WorkOutcome::stopped;

    // A copy cut short by a stop (the end, a cancel) leaves no partial output behind. A whole copy
    // is past its last read: from here only a cancel stops it; the end lets it finish within its bound.
    if ((! copied.ok && stop()) || isCancelled (job))
    {
        dropWriter();
        replacement->abandon();
        return endStopped (job);
    }

    // 8. Outcome: the last step. The stream ends (its last frames written), and what was written
    // is what the answer reports.
    sendProgress (job, 95, "Finalizando...");
    bool written = false;
    {
        const WatchedWork::OwnWork own;
        written = writer->finish() && copied.ok && copied.written == outSamples;
        writer.reset();
        file->flush();
    }
    AudioFileInfo info;
    info.contentHash = hashed.contentHash();
    info.sizeBytes = hashed.bytesWritten();
    info.sampleRate = targetRate;
    info.channels = format.channels;
    info.bitDepth = 16;
    info.duration = static_cast<double> (copied.written) / targetRate;
    const auto writeFailed = [&]
    {
        juce::Logger::writeToLog ("Transcoder: Write failed for " + target.getFullPathName());
        replacement->abandon();
        return saveRawFallback (job, "write_failed", stop, &format);
    };
    if (! written || info.contentHash.isEmpty() || replacement->hasFailed())
        return writeFailed();
    return finishOutput (job, *replacement, { target, true, "flac", {}, info }, stop, writeFailed);
}

// Reads in blocks through the very-high-quality converter; its output starts at the source's
// first sample and the tail is drained once the source has ended.
TranscoderThread::CopyResult TranscoderThread::copyResampled (const TranscodeJob& job, juce::AudioFormatReader& reader, juce::AudioFormatWriter& writer,
                                                              const SourceFormat& format, juce::AudioBuffer<float>& buffer, const StopCheck& stop)
{
    sendProgress (job, 55, "Resampleando...");
    const int channels = format.channels;
    const auto samples = format.samples;
    CopyResult result;
    RecordingReaderSource source (reader);
    resampling::StreamConverter converter (channels, format.rate, targetRate);
    juce::AudioBuffer<float> input (channels, blockSamples);
    std::vector<const float*> in (static_cast<size_t> (channels));
    juce::int64 readPosition = 0;
    int inputFill = 0, inputUsed = 0;
    const auto outSamples = format.outputSamples();
    while (result.ok && converter.isValid() && outSamples >= 1 && ! stop() && result.written < outSamples)
    {
        if (inputUsed >= inputFill && readPosition < samples)
        {
            inputFill = static_cast<int> (std::min<juce::int64> (samples - readPosition, blockSamples));
            inputUsed = 0;
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (&input, 0, inputFill));
            readPosition += inputFill;
            if (source.hasFailed())
            {
                result.ok = false;
                break;
            }
        }
        const bool ended = inputUsed >= inputFill && readPosition >= samples;
        for (int c = 0; c < channels; ++c)
            in[static_cast<size_t> (c)] = input.getReadPointer (c, std::min (inputUsed, blockSamples - 1));
        const int n = static_cast<int> (std::min<juce::int64> (outSamples - result.written, blockSamples));
        size_t consumed = 0;
        auto made = static_cast<int> (converter.process (ended ? nullptr : in.data(), static_cast<size_t> (inputFill - inputUsed), consumed,
                                                         buffer.getArrayOfWritePointers(), static_cast<size_t> (n)));
        inputUsed += static_cast<int> (consumed);
        if (ended && made == 0)
        {
            // The converter is drained: what remains of the length is silence.
            buffer.clear();
            made = n;
        }
        if (made > 0 && ! writeOwn ([&] { return writer.writeFromAudioSampleBuffer (buffer, 0, made); }))
        {
            result.ok = false;
            break;
        }
        result.written += made;
        if (made > 0)
            sendProgress (job, 55 + static_cast<int> (35 * result.written / outSamples), "Transcodificando a FLAC...");
    }
    result.ok = result.ok && converter.isValid() && result.written >= outSamples;
    return result;
}

// Block by block, so a stop request is seen between blocks. Integer sources pass as integers, so
// 16-bit audio at 44,100 Hz comes out bit for bit.
TranscoderThread::CopyResult TranscoderThread::copyDirect (const TranscodeJob& job, juce::AudioFormatReader& reader, juce::AudioFormatWriter& writer,
                                                           const SourceFormat& format, juce::AudioBuffer<float>& buffer, const StopCheck& stop)
{
    const int channels = format.channels;
    const auto samples = format.samples;
    CopyResult result;
    juce::HeapBlock<int> intData ((size_t) channels * blockSamples, true);
    std::vector<int*> intChannels;
    for (int c = 0; c < channels; ++c)
        intChannels.push_back (intData.get() + (size_t) c * blockSamples);
    for (juce::int64 position = 0; position < samples && ! stop(); position += blockSamples)
    {
        const int n = static_cast<int> (std::min<juce::int64> (samples - position, blockSamples));
        bool read = true;
        if (reader.usesFloatingPointData)
        {
            buffer.clear();
            read = reader.read (&buffer, 0, n, position, true, true);
        }
        else
        {
            juce::zeromem (intData.get(), sizeof (int) * (size_t) channels * blockSamples);
            read = reader.read (intChannels.data(), channels, position, n, true);
        }
        if (! read && ! readFailureEndsAudio (reader, position, n))
        {
            result.ok = false;
            break;
        }
        const bool wrote = writeOwn ([&]
        {
            return reader.usesFloatingPointData ? writer.writeFromAudioSampleBuffer (buffer, 0, n)
                                                : writer.write (const_cast<const int**> (intChannels.data()), n);
        });
        if (! wrote)
        {
            result.ok = false;
            break;
        }
        result.written += n;
    }
    result.ok = result.ok && result.written >= samples;
    sendProgress (job, 90, "Transcodificando a FLAC...");
    return result;
}

WorkOutcome TranscoderThread::saveRawFallback (TranscodeJob& job, const juce::String& reason, const StopCheck& stop, const SourceFormat* format)
{
    const auto folder = resolveTargetFolder (job);
    const auto target = folder.getChildFile (platform::plainChildName (juce::File::createLegalFileName (job.trackId + "_" + job.filename)));
    const auto error = "Transcode fallback: " + reason;

    // What the answer says of the copy: its bytes as they were written, and the audio shape a
    // reader found in the same bytes (none when no reader took them).
    Answer answer { target, false, target.getFileExtension().trimCharactersAtStart ("."), reason, {} };
    if (format != nullptr && format->rate > 0.0)
    {
        answer.info.sampleRate = format->rate;
        answer.info.channels = format->channels;
        answer.info.bitDepth = format->bits;
        answer.info.duration = static_cast<double> (format->samples) / format->rate;
    }
    // Nothing was stored: the answer names no file rather than one that was not written, and the
    // partial copy is gone before the answer leaves.
    const auto notCopied = [&]
    {
        if (! WatchedWork::settle())
            return WorkOutcome::stopped;
        juce::Logger::writeToLog ("Transcoder: Fallback copy failed -> " + target.getFullPathName() + " | reason=" + reason
                                  + (job.deleteSourceAfter && job.sourcePath.isNotEmpty() && juce::File (job.sourcePath).exists() ? "; its source is kept" : ""));
        sendComplete (job, {}, false, {}, error, {});
        return WorkOutcome::failed;
    };

    // The copy replaces an earlier file only once it is complete and on the disk.
    std::optional<PartialOutput> partial;
    if (job.sourcePath.isNotEmpty())
    {
        const juce::File source (job.sourcePath);
        if (source == target)
        {
            // Already where its copy would go: nothing is written, the file is answered as it is.
            if (! WatchedWork::settle())
                return WorkOutcome::stopped;
            const auto info = describeAudioFile (target, formats);
            juce::Logger::writeToLog ("Transcoder: Fallback saved raw file -> " + target.getFullPathName() + " | reason=" + reason + " | hash="
                                      + info.contentHash.substring (0, 12));
            sendComplete (job, target.getFullPathName(), false, answer.outputFormat, error, info);
            return WorkOutcome::done;
        }
        if (! source.exists())
        {
            // Gone meanwhile: nothing of it can be kept.
            juce::Logger::writeToLog ("Transcoder: no raw copy of " + job.filename + ": its source is gone");
            return notCopied();
        }
        // Only a regular file is copied: a FIFO or a device would hold the worker (and the
        // program's exit) for good.
        juce::String why;
        auto in = platform::openRegularFileStream (source, why);
        if (in == nullptr)
        {
            juce::Logger::writeToLog ("Transcoder: no raw copy of " + job.filename + ": " + why);
            return notCopied();
        }
        if (job.sourceIdentity.isEmpty())
            job.sourceIdentity = platform::regularFileIdentity (*in);
        // A read of the copy that stops showing signs of life is a stalled job.
        DecodeWatch::arm();
        const auto replacement = beginOutput (job, target, partial);
        if (! replacement->isOpen())
            return notCopied();
        bool copied = true;
        {
            const auto out = replacement->createStream();
            platform::HashingOutputStream hashed (*out);
            // Block by block, each a sign of life, so that a stop is seen between blocks.
            juce::HeapBlock<char> block (rawCopyBlockBytes);
            for (;;)
            {
                if (stop())
                {
                    copied = false;
                    break;
                }
                const auto got = in->read (block.get(), rawCopyBlockBytes);
                if (got <= 0)
                {
                    copied = got == 0 && in->isExhausted() && in->getPosition() == in->getTotalLength();
                    break;
                }
                if (! writeOwn ([&] { return hashed.write (block.get(), (size_t) got); }))
                {
                    copied = false;
                    break;
                }
            }
            // A job let go in the read touches nothing more (its owner may be gone).
            if (WatchedWork::currentJobAbandoned())
                return WorkOutcome::stopped;
            const WatchedWork::OwnWork own;
            out->flush();
            answer.info.contentHash = hashed.contentHash();
            answer.info.sizeBytes = hashed.bytesWritten();
        }
        // A copy cut short by a stop, or a cancelled one, leaves no partial file and keeps the source.
        if ((! copied && stop()) || isCancelled (job))
        {
            replacement->abandon();
            return endStopped (job);
        }
        const auto copyFailed = [&]
        {
            replacement->abandon();
            return notCopied();
        };
        if (! copied || answer.info.contentHash.isEmpty() || replacement->hasFailed())
            return copyFailed();
        sendProgress (job, 95, "Finalizando...");
        return finishOutput (job, *replacement, answer, stop, copyFailed);
    }

    if (job.rawData.isEmpty())
    {
        // No bytes to keep: no earlier file stays under the name either.
        target.deleteFile();
        if (! WatchedWork::settle())
            return WorkOutcome::stopped;
        juce::Logger::writeToLog ("Transcoder: Fallback saved raw file -> " + target.getFullPathName() + " | reason=" + reason + " | hash=");
        sendComplete (job, target.getFullPathName(), false, answer.outputFormat, error, {});
        return WorkOutcome::done;
    }

    const auto replacement = beginOutput (job, target, partial);
    if (! replacement->isOpen())
        return notCopied();
    {
        const WatchedWork::OwnWork own;
        const auto out = replacement->createStream();
        platform::HashingOutputStream hashed (*out);
        hashed.write (job.rawData.getData(), job.rawData.getSize());
        out->flush();
        answer.info.contentHash = hashed.contentHash();
        answer.info.sizeBytes = hashed.bytesWritten();
    }
    const auto copyFailed = [&]
    {
        replacement->abandon();
        return notCopied();
    };
    if (answer.info.contentHash.isEmpty() || replacement->hasFailed())
        return copyFailed();
    return finishOutput (job, *replacement, answer, stop, copyFailed);
}

juce::File TranscoderThread::resolveTargetFolder (const TranscodeJob& job)
{
    const juce::ScopedLock sl (folderLock);
    const auto root = storageRoot();
    if (! root.isDirectory())
        root.createDirectory();
    return platform::resolveRelativeUnder (root, job.subfolder, true);
}

void TranscoderThread::deleteSourceAfterAnswer (const TranscodeJob& job, const juce::File& keptAs, const juce::String& done)
{
    if (job.sourcePath.isEmpty() || ! job.deleteSourceAfter || juce::File (job.sourcePath) == keptAs)
        return juce::Logger::writeToLog (done);
    // The deletion touches nothing of the transcoder: a share that hangs in it may keep its thread
    // past the transcoder's end. It runs in a process of its own (platform::SourceRemoval): a
    // deletion that takes long in the system (a disk freeing a long take, a share answering late)
    // then holds no thread of the program, and so not the program's end.
    WatchedWork::Job deletion;
    // Whether the remover runs: it then logs the outcome itself when the program no longer can.
    auto handedOn = std::make_shared<std::atomic<bool>> (false);
    deletion.run = [source = juce::File (job.sourcePath), take = openedTake (job), done, handedOn] (const StopCheck&, juce::String&)
    {
        // The deletion of a long take on a slow disk takes seconds: the end waits for it as for a
        // flush of the job's own output.
        const WatchedWork::Flush deleting ("deleting the source");
        holdSourceDeletionForTesting();
        if (WatchedWork::currentJobAbandoned())
            return WorkOutcome::stopped; // let go at the end, which has said so
        const auto logFile = platform::logFileOfStorageRoot();
        platform::SourceRemoval removal (source, logFile, done, take);
        if (! removal.started())
        {
            // No process for it: it runs here, as it did before it had one.
            const auto what = deleteKeptSource (source, take);
            if (WatchedWork::currentJobAbandoned())
                return WorkOutcome::stopped;
            juce::Logger::writeToLog (done + what);
            return WorkOutcome::done;
        }
        *handedOn = true;
        for (;;)
        {
            if (const auto outcome = removal.waitForOutcome ((int) WatchedWork::watchTurnMs); outcome.has_value())
            {
                // Told here, unless the end has let the job go meanwhile and said the deletion went on.
                if (WatchedWork::settle())
                {
                    juce::Logger::writeToLog (done + platform::sourceRemovalText (*outcome));
                    return WorkOutcome::done;
                }
                platform::appendLineToLogFile (logFile, done + platform::sourceRemovalText (*outcome));
                return WorkOutcome::stopped;
            }
            if (WatchedWork::currentJobAbandoned())
            {
                // The remover logs its outcome once it has one.
                removal.leave();
                return WorkOutcome::stopped;
            }
        }
    };
    deletion.ended = [done, handedOn] (WorkOutcome outcome, const juce::String& why)
    {
        if (outcome != WorkOutcome::stopped || why.isEmpty())
            return;
        juce::Logger::writeToLog (handedOn->load() ? done + "; its source's deletion was still under way as the program ended: it goes on in a process "
                                                            "of its own, which logs what became of the source"
                                                   : done + "; its source's deletion had not begun as the program ended; its source is kept");
    };
    // Only the end lets it go: a deletion has no answer to give for a stall.
    deletion.abandonWhenStalled = false;
    // No thread for it: it runs here, as it did before it had one.
    if (! deletions->launch (std::move (deletion)))
        juce::Logger::writeToLog (done + deleteKeptSource (juce::File (job.sourcePath), openedTake (job)));
}

void TranscoderThread::sweepLeftovers()
{
    WatchedWork::Job sweep;
    sweep.run = [rootOf = storageRoot, live = partials] (const StopCheck& stop, juce::String&)
    {
        const auto root = rootOf();
        if (root.getFullPathName().isEmpty() || ! root.isDirectory())
            return WorkOutcome::done;
        int removed = 0;
        // Links are never followed: below the root, every folder an import writes into is reached
        // by its own path.
        for (const auto& entry : juce::RangedDirectoryIterator (root, true, ".*" + juce::String (temporaryEnding), juce::File::findFiles,
                                                                juce::File::FollowSymlinks::no))
        {
            // Each entry read is a sign of life; a listing that hangs is let go by the end.
            DecodeWatch::beat();
            if (stop() || WatchedWork::currentJobAbandoned())
                return WorkOutcome::stopped;
            const auto& found = entry.getFile();
            if (! isImportTemporaryName (found.getFileName()) || found.isSymbolicLink() || ! found.existsAsFile())
                continue;
            {
                // A job registers its temporary file before it makes it, under this lock: one seen
                // here that no job holds is an earlier run's, and no later job takes its name.
                const std::scoped_lock lock (live->lock);
                if (std::any_of (live->files.begin(), live->files.end(), [&] (const auto& p) { return p.second == found; }))
                    continue;
            }
            if (found.deleteFile() && ! WatchedWork::currentJobAbandoned())
            {
                ++removed;
                juce::Logger::writeToLog ("Transcoder: removed a temporary file an earlier run left: " + found.getFullPathName());
            }
        }
        if (stop() || WatchedWork::currentJobAbandoned())
            return WorkOutcome::stopped;
        juce::Logger::writeToLog ("Transcoder: swept " + root.getFullPathName() + " for temporary files of earlier runs: " + juce::String (removed)
                                  + " removed");
        return WorkOutcome::done;
    };
    // Only the end lets it go: a sweep has no answer to give for a stall.
    sweep.abandonWhenStalled = false;
    if (! work->launch (std::move (sweep)))
        juce::Logger::writeToLog ("Transcoder: no sweep for temporary files of earlier runs (no thread for it)");
}

void TranscoderThread::reportCancelled (const TranscodeJob& job)
{
    // On a job's thread the answer is claimed first: a job the watch has let go says nothing more.
    if (! WatchedWork::settle())
        return;
    sendComplete (job, {}, false, {}, "Cancelled", {});
    // A cancelled import drops its temporary source, as it asked, once its answer is out.
    deleteSourceAfterAnswer (job, {}, "Transcoder: " + job.filename + " cancelled; no file written");
}

WorkOutcome TranscoderThread::answerSourceNotFound (const TranscodeJob& job)
{
    if (! WatchedWork::settle())
        return WorkOutcome::stopped;
    juce::Logger::writeToLog ("Transcoder: the source of " + job.filename + " is gone or no regular file: " + job.sourcePath + "; no file written");
    if (! WatchedWork::currentJobAbandoned())
        sink (makeObject ({ { "action", "TRANSCODE_COMPLETE" },
                            { "id", job.id },
                            { "trackId", job.trackId },
                            { "transcoded", false },
                            { "error", "Source file not found: " + job.sourcePath } }));
    return WorkOutcome::failed;
}

void TranscoderThread::sendProgress (const TranscodeJob& job, int progress, const juce::String& message)
{
    // A job abandoned by the watch was answered there; it says nothing more.
    if (WatchedWork::currentJobAbandoned())
        return;
    {
        const std::scoped_lock lock (job.told->lock);
        job.told->progress = progress;
        job.told->message = message;
    }
    sink (makeObject ({ { "action", "TRANSCODE_PROGRESS" }, { "id", job.id }, { "trackId", job.trackId }, { "progress", progress }, { "message", message } }));
}

void TranscoderThread::sendMediumWait (const TranscodeJob& job, bool waiting)
{
    int progress = 0;
    juce::String message;
    {
        const std::scoped_lock lock (job.told->lock);
        progress = job.told->progress;
        message = waiting ? juce::String ("Esperando al disco...") : job.told->message;
    }
    sink (makeObject ({ { "action", "TRANSCODE_PROGRESS" }, { "id", job.id }, { "trackId", job.trackId }, { "progress", progress }, { "message", message },
                        { "waitingForMedium", waiting } }));
}

void TranscoderThread::sendComplete (const TranscodeJob& job, const juce::String& path, bool transcoded, const juce::String& outputFormat,
                                     const juce::String& error, const AudioFileInfo& info)
{
    // A job's answer is its outcome: one the watch has told already is never contradicted.
    if (WatchedWork::currentJobAbandoned() || ! WatchedWork::settle())
        return;
    const auto url = path.isEmpty() ? juce::String() : "file://" + path;
    auto event = makeObject ({ { "action", "TRANSCODE_COMPLETE" },
                               { "id", job.id },
                               { "trackId", job.trackId },
                               { "url", url },
                               { "path", path },
                               { "urlB64", base64OfText (url) },
                               { "pathB64", base64OfText (path) },
                               { "transcoded", transcoded },
                               { "outputFormat", outputFormat } });
    auto* object = event.getDynamicObject();
    if (error.isNotEmpty())
        object->setProperty ("error", error);
    if (info.contentHash.isNotEmpty())
    {
        object->setProperty ("contentHash", info.contentHash);
        object->setProperty ("sizeBytes", info.sizeBytes);
        object->setProperty ("sampleRate", info.sampleRate);
        object->setProperty ("channels", info.channels);
        object->setProperty ("bitDepth", info.bitDepth);
        object->setProperty ("duration", info.duration);
    }
    sink (event);
}
} // namespace quorvelle
