#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include "platform/MediumWork.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvelle
{
// Bytes of sample storage the engine holds, by owner, as the snapshot reports them.
struct EngineMemoryUsage
{
    juce::int64 tracksBytes = 0, tracksOrigBytes = 0, padsBytes = 0, padRingBytes = 0, preloadBytes = 0, transcoderBytes = 0, cueBytes = 0,
                overlayBytes = 0;
};

// One bus's live stretch ratio.
struct BusStretchRatio
{
    juce::String busId;
    float ratio = 1.0f;
};

// The device blocks the router's output guard changed, and those sent silent for lateness by cause
// (its key in the snapshot: "lateSilence<cause>Blocks"), with the stretches of them the engine
// logged; all since the engine started.
struct EngineRenderFaults
{
    struct Count
    {
        juce::int64 blocks = 0, stretches = 0;
    };
    Count outputGuard;
    std::vector<std::pair<juce::String, Count>> lateSilence; // by cause
};

// What the collector reads from the engine, on the message thread. An empty function is a figure
// the engine does not give: its keys are left out of the snapshot.
struct MetricsEngineView
{
    std::function<juce::AudioIODevice*()> currentDevice; // nullptr: no device, no snapshot
    std::function<juce::int64()> lastCallbackMicros;     // the router's last callback; 0 without one
    // The router's longest callback since the previous call (each call starts a new span); 0
    // without one. Read once per snapshot.
    std::function<juce::int64()> takeLongestCallbackMicros;
    std::function<EngineMemoryUsage()> memoryUsage;
    std::function<std::vector<BusStretchRatio>()> busStretchRatios;
    std::function<EngineRenderFaults()> renderFaults;
};

// The metrics log "metrics.jsonl" that the front end writes into, rotated to "metrics.1.jsonl" at
// 50 MiB. It lies under the storage root, on the user's medium: its writes may wait as long as the
// medium takes. Threads: any, one call at a time (a lock keeps them apart).
class MetricsLog
{
public:
    MetricsLog (juce::File logFile, juce::File rotatedLogFile);

    // Appends one line (and "\n"), flushed at once.
    void append (const juce::String& line);
    void close();

    const juce::File logFile, rotatedLogFile;

private:
    std::mutex lock;
    std::unique_ptr<juce::FileOutputStream> stream; // under lock
    int linesSinceSizeCheck = 0;                    // under lock
};

// Reports the native side's health to the front end: one METRICS_NATIVE_SNAPSHOT per timer tick,
// every 250 ms while the front end's diagnostics are active, else every 2000 ms. Also keeps the
// metrics log (MetricsLog), written on work of its own for the front end's lines.
//
// Threads: message thread only (timer, actions, destruction).
class MetricsCollector final : public juce::Timer
{
public:
    using Emitter = std::function<void (const juce::var& snapshot)>;

    static constexpr int activeIntervalMs = 250;
    static constexpr int idleIntervalMs = 2000;
    static constexpr juce::int64 rotationBytes = 52'428'800;

    // `logsFolder` is created when missing. The timer does not start here.
    MetricsCollector (MetricsEngineView engine, Emitter emitter, const juce::File& logsFolder);
    ~MetricsCollector() override;

    // Starts the timer at the interval the active flag asks for.
    void start();
    // Stores the flag; a running timer restarts at the new interval.
    void setActive (bool shouldBeActive);
    bool isActive() const { return active; }

    // Appends one line (and "\n") to the metrics log, flushed at once.
    void appendJsonlLine (const juce::String& line);
    // The same on the log's own work, in the order given, so that a medium that takes its time
    // never holds the caller (the front end's WRITE_METRICS_JSONL).
    void queueJsonlLine (const juce::String& line);
    void closeJsonl();

    // The snapshot of this moment, or a void var without a device.
    juce::var buildSnapshot();

    void timerCallback() override;

    // 100 - 100 x available / total, truncated as a whole.
    static int memoryLoadPercent (juce::int64 available, juce::int64 total)
    {
        return (int) (100.0 - 100.0 * (double) available / (double) total);
    }

    juce::File getLogFile() const { return jsonl->logFile; }
    juce::File getRotatedLogFile() const { return jsonl->rotatedLogFile; }

private:
    int currentInterval() const { return active ? activeIntervalMs : idleIntervalMs; }

    MetricsEngineView engine;
    Emitter emitter;
    const std::shared_ptr<MetricsLog> jsonl;
    std::unique_ptr<platform::OrderedMediumWork> jsonlWork;
    bool active = false;
    int ticksSinceTreeScan = 999;
    juce::int64 cachedWebviewTreeBytes = -1;

    JUCE_DECLARE_NON_COPYABLE (MetricsCollector)
};
} // namespace quorvelle
