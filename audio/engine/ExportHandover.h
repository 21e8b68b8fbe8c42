#pragma once

#include "audio/engine/EngineGraph.h"
#include "audio/loading/ExportJob.h"
#include "audio/loading/LoadClient.h"
#include "audio/loading/MixExport.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace quorvelle
{
// What the export hand-over asks of the rest of the engine: the device, the transport, the loop
// region, the counts and the live stretch's latency.
// Threads: message thread, except the count and transport-time calls, which the render thread makes
// while the graph is taken over (and nothing else pulls it).
struct ExportHandoverClient
{
    struct LoopRegion
    {
        double start = 0.0, end = 0.0;
        bool active = false;
    };

    virtual ~ExportHandoverClient() = default;

    // The open device's rate and block size; false (nothing written) when none is open.
    virtual bool openDeviceFormat (double& rate, int& blockSize) = 0;
    // Marks the device as closed by an export (or no longer so).
    virtual void setDeviceClosedByExport (bool closed) = 0;
    virtual void closeDevice() = 0;
    virtual void restartDevice() = 0;
    virtual void postToMessageThread (std::function<void()> work) = 0;

    // The live stretch's delay: whether the stretchers are bypassed, their latency at the session
    // rate, and the session and device rates.
    virtual bool liveStretchBypassed() = 0;
    virtual int liveStretchLatencySamples() = 0;
    virtual double sessionRate() = 0;
    virtual double deviceRate() = 0;

    virtual double tempoRatio() = 0;
    virtual double songTimeOffset() = 0;
    // Stops the transport (the music gate, the running flag and the count phase with it).
    virtual void haltTransport() = 0;
    // Publishes the transport's state for the other threads at once.
    virtual void publishTransport() = 0;

    // The loop region as armed now (read under its lock), and a new one.
    virtual LoopRegion loopRegion() = 0;
    virtual void setLoopRegion (double start, double end, bool active) = 0;

    // The count's tempo and metre at `outputRate`, the count-in taken over by this count, and the
    // count voice over a region.
    virtual void setCountParameters (double bpm, int numerator, int denominator, double outputRate) = 0;
    virtual void takeOverCountIn (bool completionStartsTransport) = 0;
    virtual void startCountRegionVoice (const ExportJob::RegionVoice& voice, double rate) = 0;
};

// The graph lent to the mix export (audio/loading/MixExport.h): the take-over that closes the device
// and saves what the render changes, the give-back that restores it, and the render thread's reach
// into the count-in, the song chain and the router.
//
// Threads: `takeOver`, `giveBack` and the exporter's entry points on the message thread; the other
// ExportGraph calls on the render thread, between the two. `exportRendering` is read by the tick.
// Owns: the exporter and the flag that says the graph renders for it.
class ExportHandover final : public ExportGraph
{
public:
    // `graph` outlives this.
    ExportHandover (ExportHandoverClient& client, EngineGraph& graph, LoadClient loadClient);

    // Samples at the device rate that the graph lags while live stretch is on (0 when bypassed).
    int exportLatencySamples();

    // The graph as the exporter sees it.
    void takeOver (ExportTakeover& saved) override;
    void giveBack (const ExportTakeover& saved) override;
    double tempoRatio() override { return client.tempoRatio(); }
    double songTimeOffset() override { return client.songTimeOffset(); }
    double songLengthSeconds() override { return graph.getMasterTransport().getLengthInSeconds(); }
    int64_t startPrelude (const ExportJob::Prelude& prelude, double rate) override;
    void endPrelude() override;
    void startRegionVoice (const ExportJob::RegionVoice& voice, double rate) override { client.startCountRegionVoice (voice, rate); }
    void clearRegionOverlay() override;
    void positionSpan (double songStart, double transportSeconds, const juce::String& nextSectionName) override;
    void renderBlock (juce::AudioBuffer<float>& buffer, int numSamples) override;

    // Raised while the graph renders for an export: the tick leaves the graph alone.
    std::atomic<bool> exportRendering { false };

private:
    void saveRenderFormat (ExportTakeover& saved);
    void saveAndClearLoopRegion (ExportTakeover& saved);

    ExportHandoverClient& client;
    EngineGraph& graph;

public:
    // Declared last: it goes first, and its render thread with it.
    MixExport mixExport;
};
} // namespace quorvelle
