/*
 * Samples the audio device, the engine and the process on a JUCE timer, hands the figures to an
 * emitter as one var, and keeps a line log that rotates by size. Each tick builds a snapshot and
 * emits it if a device was there to describe. Log lines reach the same MetricsLog either directly
 * on the calling thread or through an ordered work queue, and the log's lock covers both paths.
 * Building a snapshot changes state: it advances the tree-scan counter and takes the longest
 * callback, so an extra call alters what the next tick reports.
 */
#include "app/MetricsCollector.h"

#include "platform/CheckedWrite.h"
#include "platform/RegularFile.h"
#include "platform/SystemProbes.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace quorvelle
{
namespace
{
// Counted in snapshots, so the time between scans follows the timer: 2 s at 250 ms, 16 s at 2000
// ms.
constexpr int treeScanEveryTicks = 8;
constexpr int linesPerSizeCheck = 32;
constexpr int logBufferBytes = 16384;

// |ratio - 1| of at least 0.001, with room for the float and double rounding of a ratio given as
// 1.001 (whose distance from 1 is a hair under 0.001 in binary).
bool isStretched (float ratio) { return std::abs ((double) ratio - 1.0) >= 0.001 - 1e-6; }
} // namespace

MetricsLog::MetricsLog (juce::File logFileIn, juce::File rotatedLogFileIn) : logFile (std::move (logFileIn)), rotatedLogFile (std::move (rotatedLogFileIn))
{
}

// The stream opens on first use and again after a rotation or close(), so a line given after
// close() reopens the file. The lock is held through the disk write: a direct caller can wait
// behind a queued line.
void MetricsLog::append (const juce::String& line)
{
    const std::scoped_lock guard (lock);
    if (stream == nullptr)
    {
        auto opened = std::make_unique<juce::FileOutputStream> (logFile, logBufferBytes);
        // JUCE's stream opens at the end of the file; a failed open loses this line only.
        if (! opened->openedOk())
            return;
        stream = std::move (opened);
    }

    // UTF-8 without a byte order mark. Line breaks inside the text are kept, so a caller must pass
    // a single line to get a single record.
    stream->writeText (line, false, false, nullptr);
    stream->writeByte ('\n');

    // The size is looked up on every 32nd line only, so a file just under the limit can take 32
    // more lines before it rotates.
    if (++linesSinceSizeCheck >= linesPerSizeCheck)
    {
        linesSinceSizeCheck = 0;
        // The size is read by path, so buffered bytes must reach the file first or they would not
        // be counted.
        stream->flush();
        if (platform::lookAtFile (logFile).size >= MetricsCollector::rotationBytes)
        {
            // Closed before the rename: an open descriptor follows the renamed file, and later
            // lines would land in the rotated log.
            stream.reset();
            // A failed rename leaves the file in place; the next line continues it.
            platform::moveFileReplacing (logFile, rotatedLogFile);
            return;
        }
    }
    stream->flush();
}

void MetricsLog::close()
{
    const std::scoped_lock guard (lock);
    if (stream != nullptr)
        stream->flush();
    stream.reset();
}

MetricsCollector::MetricsCollector (MetricsEngineView view, Emitter emit, const juce::File& logsFolder)
    : engine (std::move (view)),
      emitter (std::move (emit)),
      jsonl (std::make_shared<MetricsLog> (logsFolder.getChildFile ("metrics.jsonl"), logsFolder.getChildFile ("metrics.1.jsonl"))),
      jsonlWork (std::make_unique<platform::OrderedMediumWork> ("metrics log"))
{
    // No file is open yet; the folder has to exist by the first append, which opens the stream.
    logsFolder.createDirectory();
}

MetricsCollector::~MetricsCollector()
{
    stopTimer();
    // The log is closed after the lines given before it; a write the medium holds is let go with it.
    jsonlWork->add ([log = jsonl] { log->close(); });
    jsonlWork.reset();
    emitter = nullptr;
}

void MetricsCollector::start()
{
    startTimer (currentInterval());
}

// Before start() this only stores the flag. On a running timer each call restarts the countdown,
// even with the flag unchanged.
void MetricsCollector::setActive (bool shouldBeActive)
{
    active = shouldBeActive;
    if (isTimerRunning())
        startTimer (currentInterval());
}

// Figures that cannot be read are left out, not sent as zero. Without a device it returns before
// the longest callback is taken or the scan counter moves.
juce::var MetricsCollector::buildSnapshot()
{
    auto* device = engine.currentDevice ? engine.currentDevice() : nullptr;
    if (device == nullptr)
        return {};

    auto* snapshot = new juce::DynamicObject();
    juce::var result (snapshot);
    snapshot->setProperty ("action", "METRICS_NATIVE_SNAPSHOT");
    snapshot->setProperty ("xruns", device->getXRunCount());
    const double sampleRate = device->getCurrentSampleRate();
    const int bufferSize = device->getCurrentBufferSizeSamples();
    snapshot->setProperty ("sampleRate", sampleRate);
    snapshot->setProperty ("bufferSize", bufferSize);

    const juce::int64 callbackMicros = engine.lastCallbackMicros ? engine.lastCallbackMicros() : 0;
    // The budget is the worst block since the previous snapshot, not the last one: a block past its
    // period between two snapshots shows. The last block counts too, in case it ended after the
    // longest was taken.
    const juce::int64 worstMicros = std::max (callbackMicros, engine.takeLongestCallbackMicros ? engine.takeLongestCallbackMicros() : 0);
    if (sampleRate > 0 && bufferSize > 0 && callbackMicros > 0)
    {
        snapshot->setProperty ("callbackMicros", (int) callbackMicros);
        // One block's period: 480 samples at 48000 Hz give 10000 µs, so a worst block of 12500 µs
        // reports 125. The result is not capped at 100, and it need not match callbackMicros,
        // which is the last block.
        const double budgetMicros = (double) bufferSize / sampleRate * 1'000'000.0;
        snapshot->setProperty ("callbackBudgetPct", (double) worstMicros / budgetMicros * 100.0);
    }

    const auto memory = platform::currentProcessMemory();
    const auto faults = platform::pageFaultCount();
    // A negative figure means no reading; the three go out together or not at all.
    if (memory.residentBytes >= 0 && memory.privateBytes >= 0 && faults >= 0)
    {
        snapshot->setProperty ("workingSetBytes", memory.residentBytes);
        snapshot->setProperty ("privateBytes", memory.privateBytes);
        snapshot->setProperty ("pageFaultCount", faults);
    }

    const auto available = platform::availablePhysicalMemoryBytes();
    const auto total = platform::totalPhysicalMemoryBytes();
    if (available >= 0 && total > 0)
    {
        snapshot->setProperty ("availPhysBytes", available);
        snapshot->setProperty ("memoryLoadPct", memoryLoadPercent (available, total));
    }

    // The counter starts at 999, so the first snapshot scans. The next seven repeat the cached
    // figure and the eighth scans again.
    if (++ticksSinceTreeScan >= treeScanEveryTicks)
    {
        ticksSinceTreeScan = 0;
        cachedWebviewTreeBytes = platform::descendantResidentBytes ((int) ::getpid());
    }
    if (cachedWebviewTreeBytes >= 0)
        snapshot->setProperty ("webviewTreeBytes", cachedWebviewTreeBytes);

    if (engine.memoryUsage)
    {
        const auto usage = engine.memoryUsage();
        snapshot->setProperty ("memTracksBytes", usage.tracksBytes);
        snapshot->setProperty ("memTracksOrigBytes", usage.tracksOrigBytes);
        snapshot->setProperty ("memPadsBytes", usage.padsBytes);
        snapshot->setProperty ("memPadRingBytes", usage.padRingBytes);
        snapshot->setProperty ("memPreloadBytes", usage.preloadBytes);
        snapshot->setProperty ("memTranscoderBytes", usage.transcoderBytes);
        snapshot->setProperty ("memCueBytes", usage.cueBytes);
        snapshot->setProperty ("memOverlayBytes", usage.overlayBytes);
    }

    if (engine.busStretchRatios)
    {
        juce::Array<juce::var> ratios;
        // Only stretched buses are listed: 1.0005 is left out, 1.001 is kept. With none stretched
        // the key is absent, not an empty array.
        for (const auto& bus : engine.busStretchRatios())
            if (isStretched (bus.ratio))
            {
                auto* entry = new juce::DynamicObject();
                entry->setProperty ("busId", bus.busId);
                entry->setProperty ("ratio", (double) bus.ratio);
                ratios.add (juce::var (entry));
            }
        if (! ratios.isEmpty())
            snapshot->setProperty ("bpmRatios", ratios);
    }

    if (engine.renderFaults)
    {
        const auto faults = engine.renderFaults();
        snapshot->setProperty ("outputGuardBlocks", faults.outputGuard.blocks);
        snapshot->setProperty ("outputGuardStretches", faults.outputGuard.stretches);
        // The keys are built from the cause text, so causes must differ: a repeated one would
        // overwrite the earlier counts.
        for (const auto& [cause, count] : faults.lateSilence)
        {
            snapshot->setProperty ("lateSilence" + cause + "Blocks", count.blocks);
            snapshot->setProperty ("lateSilence" + cause + "Stretches", count.stretches);
        }
    }
    return result;
}

void MetricsCollector::timerCallback()
{
    const auto snapshot = buildSnapshot();
    if (snapshot.isObject() && emitter)
        emitter (snapshot);
}

// Does not wait for the queue, so this line can land ahead of lines queued earlier.
void MetricsCollector::appendJsonlLine (const juce::String& line) { jsonl->append (line); }

void MetricsCollector::queueJsonlLine (const juce::String& line)
{
    // The job holds its own copy of the line and a share of the log, not `this`, so it stays valid
    // if it outlives the collector.
    jsonlWork->add ([log = jsonl, line] { log->append (line); });
}

// Closes at once, not in queue order as the destructor does; a line still queued reopens the file.
void MetricsCollector::closeJsonl() { jsonl->close(); }
} // namespace quorvelle
