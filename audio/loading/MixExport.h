// The mix export: a song rendered offline through the program's graph into a 16-bit WAV or a
// 320 kbps MP3 file. The message thread takes the graph over (its owner closes the device and saves
// what it changes), the render thread "ExportMix" only renders and writes, and the message thread
// gives the graph back, runs the work queued behind the export and sends the final event.
//
// Threads: `MixExport`'s entry points run on the message thread. The renderer's `run` runs on its
// own thread: it reaches the graph only through `ExportGraph`'s render calls, between the takeover
// and the give-back, and reports its progress and its end through posts to the message thread.
// Owns: the renderer, the state taken over, the work queued behind a running export and the job
// numbers that keep a finished export's late progress out.
#pragma once

#include "audio/loading/ExportJob.h"
#include "audio/loading/LoadClient.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorvelle
{
// What the message thread saved when it took the graph over for an export, with the render's
// format; the message thread restores the rest at the give-back.
struct ExportTakeover
{
    int job = 0;
    bool exportRendering = false, playbackGate = false, splitMonitor = false;
    double transportSeconds = 0.0;
    double loopStart = 0.0, loopEnd = 0.0;
    bool loopActive = false;
    bool deviceWasOpen = false;
    double rate = 44100.0;
    int block = 512;
    int latency = 0; // samples at the render rate that everything lags while live stretch is on
};

// The graph an export renders, as its owner lends it.
// Threads: `takeOver` and `giveBack` on the message thread; the other calls on the render thread,
// only between the two, while nothing else pulls the graph.
struct ExportGraph
{
    virtual ~ExportGraph() = default;

    // Stops the transport, closes the device and prepares the graph for the render alone; writes
    // what `giveBack` restores and the render's format (rate, block, latency) into `saved`.
    virtual void takeOver (ExportTakeover& saved) = 0;
    virtual void giveBack (const ExportTakeover& saved) = 0;

    // The tempo mapping in force: song time = (transport time - songTimeOffset) * tempoRatio.
    virtual double tempoRatio() = 0;
    virtual double songTimeOffset() = 0;
    // The loaded song's length on the transport, in seconds (0 when it has none).
    virtual double songLengthSeconds() = 0;
    // Starts a count-in over the graph's count voice at `rate`: its length in samples, 0 when
    // none started.
    virtual int64_t startPrelude (const ExportJob::Prelude& prelude, double rate) = 0;
    // The count-in's end: its flags lowered, the count stopped, its region overlay cleared.
    virtual void endPrelude() = 0;
    virtual void startRegionVoice (const ExportJob::RegionVoice& voice, double rate) = 0;
    virtual void clearRegionOverlay() = 0;
    // Moves the song chain to `songStart` (the transport to `transportSeconds`), sets the guide's
    // queued section when `nextSectionName` is not empty, and runs the transport.
    virtual void positionSpan (double songStart, double transportSeconds, const juce::String& nextSectionName) = 0;
    // The graph's next `numSamples` into the buffer's first samples.
    virtual void renderBlock (juce::AudioBuffer<float>& buffer, int numSamples) = 0;
};

class OfflineMixRenderer;

// The export's message-thread side: one job in flight at a time, the takeover around it, the work
// queued behind it and the final event.
class MixExport
{
public:
    // `graph` outlives this; the owner stops a running render (`shutDownExport`) before the graph goes.
    MixExport (LoadClient client, ExportGraph& graph);
    ~MixExport();

    // A job that arrives while another is in flight is dropped with a log line.
    void startExportMix (ExportJob job);
    // Asks the render to stop; its end is reported as EXPORT_MIX_CANCELLED.
    void cancelExportMix();
    // A running export is cancelled, waited for and given back (its EXPORT_MIX_CANCELLED sent)
    // before this returns; nothing happens when none runs.
    void cancelExportAndWait();
    // Runs `work` at once, or, while an export runs, right after the graph is given back and
    // before the export's final event.
    void runAfterExport (std::function<void()> work);
    // True from an accepted job until the graph has been given back.
    bool isExportInFlight() const noexcept { return exportTakeover != nullptr; }
    // The owner is going: stops a running render (bounded) and drops the takeover and the queued
    // work without a give-back.
    void shutDownExport();

    // Tests: runs on the render thread after every written block, with the render's cancel flag.
    std::function<void (const std::atomic<bool>& cancelRequested)> blockHookForTesting;

private:
    friend class OfflineMixRenderer;
    // The render thread's end, posted with its job number: the give-back, the queued work, then
    // the final event. Nothing when that job was given back already.
    void finishExport (int job);
    void sendOutcome();
    void sendProgress (int job, double percent);

    const LoadClient client;
    ExportGraph& graph;
    std::unique_ptr<OfflineMixRenderer> exportRenderer;
    std::unique_ptr<ExportTakeover> exportTakeover;
    std::vector<std::function<void()>> workAfterExport;
    std::atomic<int> exportJobsStarted { 0 }, exportJobsEnded { 0 };
};

// "ExportMix": renders one job through the lent graph, writes it to a temporary file beside the
// output path and renames it over the path only when the file is complete. Touches no device and
// no state the give-back restores; reports progress through posted events and its end by posting
// `MixExport::finishExport`.
// Threads: `startJob` on the message thread; `run` on its own thread; the result is read by the
// message thread after the thread has ended. Owns: the waiting job and the render's state.
class OfflineMixRenderer final : public juce::Thread
{
public:
    enum class Outcome
    {
        completed,
        cancelled,
        failed
    };

    explicit OfflineMixRenderer (MixExport& owner);
    ~OfflineMixRenderer() override;

    // False when a job waits or renders. Otherwise stores the job, clears the cancel flag and
    // starts the thread.
    bool startJob (ExportJob job, const ExportTakeover& format);
    void run() override;

    std::atomic<bool> cancelRequested { false };
    Outcome getOutcome() const { return outcome; }
    juce::String getErrorText() const { return errorText; }
    juce::String getOutputPath() const { return outputPath; }

    class Writer;

private:
    void render (const ExportJob& job);
    void openWriter (const ExportJob& job);
    void prepareRender();
    int64_t plannedSamples (const ExportJob& job) const;
    int64_t startPrelude (const ExportJob::Prelude& prelude);
    void renderPrelude (const ExportJob::Prelude& prelude, int64_t samples);
    void renderPlan (const ExportJob& job);
    void renderSpan (double start, double end, const juce::String& nextSectionName);
    // Renders `samples` more samples plus the latency, whose first samples are dropped.
    void renderAndWrite (int64_t samples, const std::function<bool()>& more);
    bool shouldStop() const { return cancelRequested.load() || threadShouldExit(); }
    void reportProgress (bool force);

    MixExport& owner;
    juce::SpinLock slotLock;
    ExportJob slot;
    bool jobPending = false;

    // The render's own state (render thread while it runs).
    ExportTakeover format;
    std::unique_ptr<Writer> writer;
    juce::AudioBuffer<float> work;
    int64_t renderedTotal = 0, lastReported = 0, total = 0, maxSamples = 0, progressInterval = 0;
    double ratio = 1.0, delay = 0.0;
    Outcome outcome = Outcome::completed;
    juce::String errorText, outputPath;
};
} // namespace quorvelle
