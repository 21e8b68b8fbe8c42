// The mix export: the message thread's takeover, give-back and final event, and the "ExportMix"
// render of a range or a plan with its count-in prelude and region voices into a checked file.
#include "audio/loading/MixExport.h"

#include "audio/loading/Mp3FileWriter.h"
#include "platform/CheckedWrite.h"
#include "platform/EventSink.h"
#include "platform/Utf8Text.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace quorvelle
{
namespace
{
const char* const mp3WriterFailed = "No se pudo crear el MP3 writer";
const char* const destinationFailed = "No se pudo crear el archivo de destino";
const char* const wavWriterFailed = "No se pudo crear el WAV writer";
// The literal is split because the `d` of "disco" is a hex digit and would be read as part of the
// escape before it.
const char* const writeFailed = "Error de escritura al archivo (\xc2\xbf" "disco lleno?)";

// The exception unwinds render up to the catch in run, which drops the writer and keeps the text
// for EXPORT_MIX_ERROR.
[[noreturn]] void fail (const char* utf8Text)
{
    throw std::runtime_error (utf8Text);
}

// What stands at `file` when it is there and is not a regular file, else null. A symlink counts
// as itself: the export replaces neither it nor what it points to.
const char* nonRegularKind (const juce::File& file)
{
    struct stat info {};
    // lstat does not follow links, which is what lets a symlink be told apart from its target. A
    // failing lstat counts as nothing there, and opening the file then decides.
    if (::lstat (file.getFullPathName().toRawUTF8(), &info) != 0 || S_ISREG (info.st_mode))
        return nullptr;
    if (S_ISDIR (info.st_mode))
        return "directory";
    if (S_ISLNK (info.st_mode))
        return "symlink";
    if (S_ISFIFO (info.st_mode))
        return "FIFO";
    if (S_ISSOCK (info.st_mode))
        return "socket";
    if (S_ISCHR (info.st_mode) || S_ISBLK (info.st_mode))
        return "device";
    return "special file";
}

// Only a regular file (or nothing) at the path may be replaced: anything else is refused and left
// as it is. Checked before the temporary file is made and again before it is renamed over the path.
void requireReplaceable (const juce::File& file)
{
    if (const auto* kind = nonRegularKind (file))
        throw std::runtime_error (std::string ("El destino no es un archivo regular (") + kind + "): "
                                  + file.getFullPathName().toStdString());
}
} // namespace

//==============================================================================
// The output file. Both kinds write into a temporary file beside the path and replace the path
// only when the file is complete and checked; dropping a writer unfinished leaves the path as it
// was.
class OfflineMixRenderer::Writer
{
public:
    virtual ~Writer() = default;
    virtual bool write (const float* left, const float* right, int numSamples) = 0;
    // Closes, checks and renames over the path; false leaves the path as it was.
    virtual bool finish() = 0;
};

namespace
{
class Mp3MixWriter final : public OfflineMixRenderer::Writer
{
public:
    Mp3MixWriter (const juce::File& file, double rate) : target (file), mp3 (file, rate, 2, 320)
    {
        if (! mp3.isOpen())
            fail (mp3WriterFailed);
    }
    bool write (const float* left, const float* right, int numSamples) override { return mp3.write (left, right, numSamples); }
    bool finish() override
    {
        requireReplaceable (target);
        return mp3.finish();
    }

private:
    const juce::File target;
    Mp3FileWriter mp3;
};

class WavMixWriter final : public OfflineMixRenderer::Writer
{
public:
    WavMixWriter (const juce::File& file, double rate) : replacement (file)
    {
        if (! replacement.isOpen())
            fail (destinationFailed);
        auto stream = replacement.createStream();
        juce::WavAudioFormat wav;
        // The JUCE format takes the stream over only when it returns a writer, so the local
        // pointer keeps it until then and frees it on failure.
        writer.reset (wav.createWriterFor (stream.get(), rate, juce::AudioChannelSet::stereo(), 16, {}, 0));
        if (writer == nullptr)
            fail (wavWriterFailed);
        stream.release(); // the writer owns it now
    }

    ~WavMixWriter() override
    {
        // The writer owns a stream onto the temporary file, so it is closed before that file is
        // abandoned.
        writer.reset();
        replacement.abandon();
    }

    bool write (const float* left, const float* right, int numSamples) override
    {
        const float* channels[] = { left, right };
        // Both the writer's answer and the replacement's own error state are tested for each
        // block, so `written` counts only blocks that passed both; finish compares the file's
        // length with it.
        if (writer == nullptr || ! writer->writeFromFloatArrays (channels, 2, numSamples) || replacement.hasFailed())
            return false;
        written += numSamples;
        return true;
    }

    bool finish() override
    {
        // finish resets the writer, so a second call ends here with false.
        if (writer == nullptr)
            return false;
        writer.reset(); // writes the header's sizes and hands the stream back
        requireReplaceable (replacement.getTarget());
        // JUCE's writer ignores errors when it closes: the file is read back before it replaces
        // the path.
        const auto expected = written;
        // The check returns an empty string when the file reads back with two channels and the
        // expected length, otherwise the reason. The length is captured by value, so the check
        // does not depend on this object.
        return replacement.commit (-1, [expected] (const juce::File& temporary) -> juce::String
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (temporary.createInputStream().release(), true));
            if (reader == nullptr)
                return "the written WAV cannot be read back";
            if (reader->lengthInSamples != expected || reader->numChannels != 2)
                return "the written WAV holds " + juce::String (reader->lengthInSamples) + " samples, expected " + juce::String (expected);
            return {};
        });
    }

private:
    platform::CheckedReplacement replacement;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::int64 written = 0;
};
} // namespace

//==============================================================================
OfflineMixRenderer::OfflineMixRenderer (MixExport& ownerIn) : juce::Thread ("ExportMix"), owner (ownerIn) {}

// run uses this object's members, so the thread is asked to end and given up to 5 s before they
// are destroyed. The flag is seen between two blocks.
OfflineMixRenderer::~OfflineMixRenderer()
{
    cancelRequested = true;
    stopThread (5000);
}

bool OfflineMixRenderer::startJob (ExportJob job, const ExportTakeover& formatIn)
{
    {
        const juce::SpinLock::ScopedLockType lock (slotLock);
        // A job counts as pending from here until run takes it out of the slot, which covers the
        // gap before the thread is seen running.
        if (jobPending || isThreadRunning())
            return false;
        slot = std::move (job);
        jobPending = true;
        format = formatIn;
        // A cancel left over from an earlier job would otherwise end this one before its first
        // block.
        cancelRequested = false;
    }
    startThread();
    return true;
}

void OfflineMixRenderer::run()
{
    ExportJob job;
    {
        const juce::SpinLock::ScopedLockType lock (slotLock);
        if (! jobPending)
            return;
        // The job is moved out under the lock and rendered from a local copy, so the lock is not
        // held during the render.
        job = std::move (slot);
        jobPending = false;
    }

    outcome = Outcome::completed;
    errorText.clear();
    outputPath = job.outputPath;
    try
    {
        render (job);
    }
    catch (const std::exception& e)
    {
        // Dropping the unfinished writer gives up its temporary file, so a failed export leaves
        // the path as it was.
        writer.reset();
        outcome = Outcome::failed;
        errorText = platform::textFromCString (e.what());
    }
    writer.reset();
    work.setSize (0, 0);

    // Posted as the last step because finishExport waits for this thread to end. The job number
    // lets the message thread ignore the post when that export has already been given back.
    owner.client.postToMessageThread ([export_ = &owner, number = format.job] { export_->finishExport (number); });
}

// The order matters. Opening the writer first makes a bad destination fail before anything is
// rendered, prepareRender sets the ratio that plannedSamples divides by, and the prelude's length
// must be known before the total that progress is measured against.
void OfflineMixRenderer::render (const ExportJob& job)
{
    openWriter (job);
    prepareRender();
    const auto mainSamples = plannedSamples (job);
    const auto preludeSamples = startPrelude (job.prelude);

    total = preludeSamples + mainSamples;
    reportProgress (true);

    renderPrelude (job.prelude, preludeSamples);
    renderPlan (job);

    // Tested before finish, so a render stopped halfway does not replace the path. A cancel that
    // arrives after this test no longer changes the outcome.
    if (shouldStop())
    {
        writer.reset(); // the path keeps what it held
        outcome = Outcome::cancelled;
        return;
    }
    if (! writer->finish())
        fail (writeFailed);
    writer.reset();
}

void OfflineMixRenderer::openWriter (const ExportJob& job)
{
    // Whatever is not "mp3" in some letter case, an empty format included, is written as WAV.
    const bool mp3 = job.format.equalsIgnoreCase ("mp3");
    // juce::File expects an absolute path, so a relative one is refused before a File is built
    // from it.
    if (! juce::File::isAbsolutePath (job.outputPath))
        fail (mp3 ? mp3WriterFailed : destinationFailed);
    const juce::File output (job.outputPath);
    requireReplaceable (output);
    output.getParentDirectory().createDirectory(); // a failure shows when the file is opened

    if (mp3)
        writer = std::make_unique<Mp3MixWriter> (output, format.rate);
    else
        writer = std::make_unique<WavMixWriter> (output, format.rate);
}

void OfflineMixRenderer::prepareRender()
{
    const auto rate = format.rate;
    work.setSize (2, format.block);
    work.clear();
    // Progress is posted at most once per quarter second of rendered audio, 11025 samples at 44100
    // Hz. The cap below is one hour, 158760000 samples at that rate, count-in included.
    progressInterval = (int64_t) (rate * 0.25);
    maxSamples = (int64_t) (rate * 60.0 * 60.0);
    renderedTotal = lastReported = 0;
    ratio = owner.graph.tempoRatio();
    // The ratio is a divisor in the length and position formulas below, so a value at or near
    // zero, or a negative one, is replaced by 1.
    if (ratio <= 0.0001)
        ratio = 1.0;
    delay = owner.graph.songTimeOffset();
}

// Serves the progress percentage only; renderSpan works out its own lengths. A plan counts the
// durations of its steps, an empty plan the source range. At ratio 1.2, 120 s of song become 100
// s, or 4410000 samples at 44100 Hz.
int64_t OfflineMixRenderer::plannedSamples (const ExportJob& job) const
{
    double length = 0.0;
    for (const auto& step : job.renderPlan)
        length += step.durationSec;
    if (job.renderPlan.empty())
        length = job.sourceEndSec - job.sourceStartSec;
    return (int64_t) (length / ratio * format.rate);
}

int64_t OfflineMixRenderer::startPrelude (const ExportJob::Prelude& prelude)
{
    // The count-in needs a positive tempo, time signature and rate; otherwise the graph is not
    // asked and the prelude has no samples.
    if (prelude.enabled && prelude.bpm > 0.0 && prelude.numerator > 0 && prelude.denominator > 0 && format.rate > 0.0)
        return owner.graph.startPrelude (prelude, format.rate);
    return 0;
}

void OfflineMixRenderer::renderPrelude (const ExportJob::Prelude& prelude, int64_t samples)
{
    if (samples > 0)
    {
        owner.client.debugLog ("[EXPORT] count-in prelude | " + juce::String (samples) + " samples ("
                               + juce::String ((double) samples / format.rate, 2) + "s) | bpm=" + juce::String (prelude.bpm, 1) + " ts="
                               + juce::String (prelude.numerator) + "/" + juce::String (prelude.denominator)
                               + (prelude.truncateSec > 0.0 ? " (frente C2)" : ""));
        // The condition adds no limit of its own: the hour cap and the cancel test in
        // renderAndWrite still apply.
        renderAndWrite (samples, [] { return true; });
    }
    // Called even when no count-in was rendered, so the plan starts with the prelude's state
    // lowered.
    owner.graph.endPrelude();
}

void OfflineMixRenderer::renderPlan (const ExportJob& job)
{
    if (job.renderPlan.empty())
        return renderSpan (job.sourceStartSec, job.sourceEndSec, {});

    const auto& voice = job.regionVoice;
    for (size_t i = 0; i < job.renderPlan.size() && ! shouldStop(); ++i)
    {
        const auto& step = job.renderPlan[i];
        // The region voice belongs to steps that start within 0.05 s of its region, so a section
        // that the plan repeats gets it again each time. The overlay is cleared after the step so
        // that it does not sound in the next one.
        const bool voiceHere = voice.enabled && std::abs (step.sourceStart - voice.regionStartSec) < 0.05;
        if (voiceHere)
            owner.graph.startRegionVoice (voice, format.rate);
        // The last step has no successor and passes an empty name, which queues no section.
        const auto next = i + 1 < job.renderPlan.size() ? job.renderPlan[i + 1].sectionName : juce::String();
        renderSpan (step.sourceStart, step.sourceEnd, next);
        if (voiceHere)
            owner.graph.clearRegionOverlay();
    }
}

void OfflineMixRenderer::renderSpan (double start, double end, const juce::String& nextSectionName)
{
    const auto lengthSeconds = owner.graph.songLengthSeconds();
    if (lengthSeconds > 0.0)
    {
        // Turns the song's end on the transport into song time. A length of 200 s with an offset
        // of 2 s and a ratio of 1.2 gives (200 - 2) * 1.2 = 237.6 s.
        const auto maxEnd = (lengthSeconds - delay) * ratio;
        if (maxEnd > 0.0 && end > maxEnd)
            end = maxEnd; // a span never runs past the loaded song
    }
    // Also catches a reversed span and one that starts beyond the end just clamped; neither
    // positions the graph nor writes anything.
    if (end - start <= 0.0)
        return;

    const auto spanSamples = (int64_t) ((end - start) / ratio * format.rate);
    // The transport position is the inverse of that mapping: at ratio 1.2 and offset 2 s, song
    // time 60 s lies at 60 / 1.2 + 2 = 52 s.
    owner.graph.positionSpan (start, start / ratio + delay, nextSectionName);
    renderAndWrite (spanSamples, [this] { return renderedTotal < maxSamples; });
}

// Writes `samples` samples unless stopped early. With blocks of 512, a latency of 1000 and 2000
// samples wanted, 3000 are rendered: the first block is dropped whole, the second loses 488 and
// keeps 24, and the rest is written. The caller positions the graph first, since rendering
// continues from where it stands.
void OfflineMixRenderer::renderAndWrite (int64_t samples, const std::function<bool()>& more)
{
    // While live stretch is on, everything the graph renders lags by the latency: it is rendered
    // and dropped before the span's first sample.
    auto toDrop = (int64_t) format.latency;
    auto remaining = samples + toDrop;
    // The cap is tested before a block, so the output can pass it by less than one block.
    while (remaining > 0 && more() && renderedTotal < maxSamples && ! shouldStop())
    {
        const auto n = (int) std::min<int64_t> (format.block, remaining);
        // The buffer is reused and would otherwise still hold the previous block when the graph is
        // called.
        work.clear (0, n);
        owner.graph.renderBlock (work, n);
        remaining -= n;

        const auto dropped = (int) std::min<int64_t> (toDrop, n);
        toDrop -= dropped;
        const auto kept = n - dropped;
        if (kept <= 0)
            continue;
        // Reading starts behind the dropped samples, so a block that is partly latency contributes
        // only its tail.
        if (! writer->write (work.getReadPointer (0, dropped), work.getReadPointer (1, dropped), kept))
            fail (writeFailed);
        renderedTotal += kept;
        reportProgress (false);
        if (owner.blockHookForTesting)
            owner.blockHookForTesting (cancelRequested);
    }
}

void OfflineMixRenderer::reportProgress (bool force)
{
    if (! force && renderedTotal - lastReported < progressInterval)
        return;
    lastReported = renderedTotal;
    // A total below 1 would divide by zero and shows as 100. The total is planned ahead and can
    // differ from what is rendered, hence the clamp.
    const auto percent = total < 1 ? 100.0 : (double) juce::jlimit (0.0f, 100.0f, (float) renderedTotal / (float) total * 100.0f);
    owner.client.postToMessageThread ([export_ = &owner, number = format.job, percent] { export_->sendProgress (number, percent); });
}

//==============================================================================
// The message thread's side.

MixExport::MixExport (LoadClient clientIn, ExportGraph& graphIn) : client (std::move (clientIn)), graph (graphIn) {}

// Defined here because destroying the renderer through its unique_ptr needs the complete class,
// which the header only declares ahead of MixExport.
MixExport::~MixExport() = default;

// Runs on the message thread from a post of the render thread. Job numbers start at 1 and the
// ended counter at 0, so job 3 reports while the counter holds 2 and is silenced once finishExport
// stores 3.
void MixExport::sendProgress (int job, double percent)
{
    // Progress that arrives after the export's final event is dropped.
    if (exportJobsEnded.load() < job)
        client.sendEvent (makeObject ({ { "action", "EXPORT_MIX_PROGRESS" }, { "percent", percent } }));
}

void MixExport::startExportMix (ExportJob job)
{
    if (exportTakeover != nullptr || (exportRenderer != nullptr && exportRenderer->isThreadRunning()))
    {
        client.debugLog (juce::String::fromUTF8 ("[EXPORT] startJob rejected \xe2\x80\x94 already running"));
        return;
    }
    if (exportRenderer == nullptr)
        exportRenderer = std::make_unique<OfflineMixRenderer> (*this);

    auto saved = std::make_unique<ExportTakeover>();
    saved->job = exportJobsStarted.fetch_add (1) + 1;
    // The graph is taken over before the thread starts, because the render needs it alone and
    // copies its rate, block and latency from what is saved here.
    graph.takeOver (*saved);
    exportTakeover = std::move (saved);
    if (! exportRenderer->startJob (std::move (job), *exportTakeover))
    {
        // A refused start undoes the takeover at once; no render ran, so no final event is sent.
        graph.giveBack (*exportTakeover);
        exportTakeover.reset();
        client.debugLog (juce::String::fromUTF8 ("[EXPORT] startJob rejected \xe2\x80\x94 already running"));
    }
}

void MixExport::cancelExportMix()
{
    // Only raises the flag. The render notices it between blocks and ends through its usual post;
    // with nothing running, the next startJob clears it.
    if (exportRenderer != nullptr)
        exportRenderer->cancelRequested = true;
}

void MixExport::finishExport (int job)
{
    if (exportTakeover == nullptr || exportTakeover->job != job)
        return; // already given back (the guard waited for it)

    // The post is made from inside run, so the thread may still be ending. The wait has no time
    // limit, and it is what makes the graph and the renderer's result free to use below.
    exportRenderer->waitForThreadToExit (-1);
    // Clearing the takeover first means the export no longer counts as in flight, so a
    // runAfterExport call made from the give-back or the queued work runs at once.
    const auto saved = std::move (exportTakeover);
    exportJobsEnded = job;
    graph.giveBack (*saved);

    // The queue is moved to a local before it runs, so work that queues more work does not change
    // the vector being walked.
    auto queued = std::move (workAfterExport);
    workAfterExport.clear();
    for (auto& work : queued)
        work();

    sendOutcome();
}

void MixExport::sendOutcome()
{
    switch (exportRenderer->getOutcome())
    {
        case OfflineMixRenderer::Outcome::completed:
        {
            const auto path = exportRenderer->getOutputPath();
            // Throttled progress can stop short of the end, so completion sends its own 100.
            client.sendEvent (makeObject ({ { "action", "EXPORT_MIX_PROGRESS" }, { "percent", 100.0 } }));
            // The path goes out both as text and as Base64 of its UTF-8 bytes, which keeps the
            // exact bytes whatever happens to the text.
            client.sendEvent (makeObject ({ { "action", "EXPORT_MIX_COMPLETE" },
                                            { "filePath", path },
                                            { "filePathB64", juce::Base64::toBase64 (path.toRawUTF8(), path.getNumBytesAsUTF8()) } }));
            break;
        }
        case OfflineMixRenderer::Outcome::cancelled:
            client.debugLog ("[EXPORT] cancelled");
            client.sendEvent (makeObject ({ { "action", "EXPORT_MIX_CANCELLED" } }));
            break;
        case OfflineMixRenderer::Outcome::failed:
            client.debugLog ("[EXPORT] ERROR: " + exportRenderer->getErrorText());
            client.sendEvent (makeObject ({ { "action", "EXPORT_MIX_ERROR" }, { "message", exportRenderer->getErrorText() } }));
            break;
    }
}

void MixExport::cancelExportAndWait()
{
    if (exportTakeover == nullptr)
        return;
    client.debugLog ("[EXPORT] a command changes the graph: the running export is cancelled");
    exportRenderer->cancelRequested = true;
    // Gives back right here instead of waiting for the render's post. That post arrives later,
    // finds the takeover gone or a different job number, and does nothing.
    finishExport (exportTakeover->job);
}

void MixExport::runAfterExport (std::function<void()> work)
{
    if (work == nullptr)
        return;
    if (exportTakeover == nullptr)
        work();
    else
        workAfterExport.push_back (std::move (work));
}

void MixExport::shutDownExport()
{
    if (exportRenderer == nullptr)
        return;
    exportRenderer->cancelRequested = true;
    // The thread is stopped before the takeover is dropped. A finishExport post still waiting in
    // the message queue then finds no takeover and returns.
    exportRenderer->stopThread (5000);
    exportTakeover.reset();
    workAfterExport.clear();
}
} // namespace quorvelle
