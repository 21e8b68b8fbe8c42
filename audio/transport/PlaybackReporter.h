#pragma once

#include "audio/graph/ZeroLatencyResamplingSource.h"
#include "audio/transport/AutomationPlayer.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quorvelle
{
// What the tick's reports read from the rest of the engine: the buses' positions, the transport
// and its tempo mapping, the meters, the count-in, the click section, the automation and the
// router's callback timing. Message thread. A `take...` reads and resets what it reads.
struct PlaybackReportClient
{
    virtual ~PlaybackReportClient() = default;

    // The debug log (sent as an event and written to the log).
    virtual void log (const juce::String& line) = 0;

    // One group bus as the song time sees it: whether any track feeds it, and, when one does, the
    // next sample it reads (at the session rate).
    struct BusPosition
    {
        juce::String name;
        bool hasTracks = false;
        int64_t readPosition = 0;
    };
    virtual std::vector<BusPosition> busPositions() = 0;
    virtual double sessionRate() = 0;
    // Whether the master transport has a source (a song chain is in place).
    virtual bool hasSongChain() = 0;
    virtual double songTimeForTransportSeconds (double seconds) = 0;
    // The song resampler's counters since the last read; nothing without a song chain.
    virtual std::optional<ZeroLatencyResamplingSource::Stats> takeResamplerStats() = 0;

    // The master transport (seconds of transport time) and the tempo.
    virtual bool transportPlaying() = 0;
    virtual double transportPosition() = 0;
    virtual double transportLength() = 0;
    virtual double tempoRatio() = 0;
    virtual double songTimeOffset() = 0;
    virtual double currentBpm() = 0;
    virtual double originalBpm() = 0;
    virtual int64_t metronomePosition() = 0;

    // What else counts as playing: B waiting for an overlap hand-off, the gate of a click section.
    virtual bool handoffPending() = 0;
    virtual bool playbackGateOpen() = 0;
    virtual bool clickSectionActive() = 0;
    // The click section's own fields of the update (only called while one is active).
    virtual void addClickSectionFields (juce::DynamicObject& update) = 0;

    // Peak meters, each reset as it is read by the update; null where the graph has none.
    enum class Meter
    {
        pad,
        metronome,
        cue,
        overlayClick,
        overlayGuide,
    };
    virtual std::atomic<float>* meter (Meter which) = 0;
    // The bus names in the order of the update's "peaks", and each one's meter.
    virtual const juce::StringArray& busNames() = 0;
    virtual std::atomic<float>* busMeter (const juce::String& name) = 0;
    // Each loaded track's id (in id order) with its meter.
    virtual void visitTrackMeters (const std::function<void (const juce::String& id, std::atomic<float>* peak)>& visit) = 0;
    // The levels of the click and guide buses, which the count's and the overlays' peaks pass.
    virtual float clickBusGain() = 0;
    virtual float guideBusGain() = 0;

    // The count-in source: its position and length in seconds (nothing when there is none), and
    // its click and voice peaks (0 when there is none).
    virtual std::optional<std::pair<double, double>> countInPositionAndLength() = 0;
    virtual float takeCountInClickPeak() = 0;
    virtual float takeCountInVoicePeak() = 0;

    // The router's measurement of the device callbacks.
    struct CallbackTiming
    {
        double measuredRate = 0.0, expectedRate = 0.0, driftPercent = 0.0, averageBlockSize = 0.0;
        int64_t callbacks = 0;
        bool clockMismatch = false;
    };
    // The router's latest measurement, once per measurement it made (nothing when none is new).
    virtual std::optional<CallbackTiming> takeCallbackTiming() = 0;
    // A line of the router's own log (dropped when the router has none).
    virtual void logCallbackTiming (const juce::String& line) = 0;
};

// The tick's reports: the song time the tick plays at, PLAYBACK_UPDATE in its normal form and in
// its count-in form, and the tick's diagnostic lines (sync, the stretch window after a resume, the
// transport stopping, the router's callback timing).
//
// Threads: message thread only (the engine's timer and the operations that need the song time now).
// Owns: core automation's records (`automation`, read into every update while it is on), the song time's diagnostics (`lastSongTimePositionSamples`, `lastSongTimeBus`), the
// resampler's counters of the tick (`lastResamplerStats`), and the tick's bookkeeping
// (`wasPlayingAtLastTick`, `tickDiagWindowEndMs`, `tickLastLog200Ms`, `tickLastLog1000Ms`).
class PlaybackReporter final
{
public:
    explicit PlaybackReporter (PlaybackReportClient& clientToUse) noexcept : client (clientToUse) {}
    PlaybackReporter (const PlaybackReporter&) = delete;
    PlaybackReporter& operator= (const PlaybackReporter&) = delete;

    // Core automation's records; the updates carry its state at their song time while it is on.
    AutomationPlayer automation;

    // The song resampler's counters of this tick, kept for the sync lines.
    void takeResamplerStats();
    // The song time now: the played position of the first bus, in name order, that holds tracks
    // and has moved; otherwise the transport's own position (0 without a song chain). Records the
    // bus and the raw position behind it.
    double computeTickSongTime();
    // The normal form at `songTime`: playing, peaks (each meter read once), the click section's
    // fields while one runs, and the automation state while core automation is on.
    juce::var makePlaybackUpdate (double songTime);
    // The form while a count speaks: time 0, playing, the count's position and length, its peaks.
    juce::var makeCountInPlaybackUpdate();
    void logTickDiagnostics (double songTime);
    void reportCallbackTiming();

    int64_t lastSongTimePositionSamples = -1; // raw position behind the last tick's song time (diagnostics)
    juce::String lastSongTimeBus;
    ZeroLatencyResamplingSource::Stats lastResamplerStats;
    // Whether the transport played at the last tick (its stop is reported once); the end of the
    // stretch window a resume opens (ms, 0: closed); when the rate-limited lines last went out.
    bool wasPlayingAtLastTick = false;
    int64_t tickDiagWindowEndMs = 0, tickLastLog200Ms = 0, tickLastLog1000Ms = 0;

private:
    juce::var makeBusPeaks (bool clickSection);
    void addClickAndCuePeaks (juce::DynamicObject& update);
    void logSyncLines (double songTime, double transportSeconds, double ratio, int64_t now);
    void logStretchWindow (double songTime, double transportSeconds, bool playing, int64_t now);
    void logStopped (double songTime, double transportSeconds, double ratio);

    PlaybackReportClient& client;
};
} // namespace quorvelle
