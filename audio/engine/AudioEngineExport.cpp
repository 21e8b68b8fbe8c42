// The mix export's engine side: the graph lent to the exporter (audio/loading/MixExport.h) with the
// takeover that closes the device and saves what the render changes, the give-back that restores
// it, and the render thread's reach into the count-in, the song chain and the router.
#include "audio/engine/AudioEngine.h"

namespace quorvelle
{
// The exporter's way into the engine's graph. Its render calls run on the render thread while the
// engine is taken over: the device is closed, so nothing else pulls the graph.
struct AudioEngine::ExportLink final : ExportGraph
{
    explicit ExportLink (AudioEngine& owner) : engine (owner) {}

    void takeOver (ExportTakeover& saved) override { engine.takeOverForExport (saved); }
    void giveBack (const ExportTakeover& saved) override { engine.giveBackAfterExport (saved); }
    double tempoRatio() override { return engine.getTempoRatio(); }
    double songTimeOffset() override { return engine.transport.songTimeOffset; }
    double songLengthSeconds() override { return engine.graph.masterTransport.getLengthInSeconds(); }

    int64_t startPrelude (const ExportJob::Prelude& prelude, double rate) override
    {
        if (engine.graph.countIn == nullptr || engine.graph.cue == nullptr)
            return 0;
        auto key = engine.graph.cue->getFilenameForSection (prelude.sectionKey);
        if (key.isEmpty())
            key = "1";
        engine.setCountParameters (prelude.bpm, prelude.numerator, prelude.denominator, rate);
        engine.takeOverCountIn (false);
        engine.graph.flags.countInRunning = true;
        engine.graph.flags.standaloneCountInActive = true;
        if (! engine.graph.countIn->startCountIn (key, true))
            return 0;
        engine.graph.setCountInRendering (prelude.renderClicks, prelude.renderVoice);
        if (prelude.truncateSec > 0.0)
            engine.graph.countIn->truncateAt (prelude.truncateSec);
        return engine.graph.countIn->getLength();
    }

    void endPrelude() override
    {
        engine.graph.flags.standaloneCountInActive = false;
        engine.graph.flags.countInRunning = false;
        if (engine.graph.countIn != nullptr)
        {
            engine.graph.countIn->stop();
            engine.graph.countIn->clearRegionOverlay();
        }
    }

    void startRegionVoice (const ExportJob::RegionVoice& voice, double rate) override
    {
        engine.startCountRegionVoice (voice.bpm, voice.numerator, voice.denominator, voice.regionStartSec, voice.regionEndSec,
                                      voice.voiceDelaySec, voice.voiceSpanSec, false, voice.sectionKey, rate);
    }

    void clearRegionOverlay() override
    {
        if (engine.graph.countIn != nullptr)
            engine.graph.countIn->clearRegionOverlay();
    }

    void positionSpan (double songStart, double transportSeconds, const juce::String& nextSectionName) override
    {
        auto& transport = engine.graph.masterTransport;
        if (engine.graph.cue != nullptr && nextSectionName.isNotEmpty())
            engine.graph.cue->updateGuideState (false, false, nextSectionName);
        transport.setPosition (transportSeconds);
        if (engine.graph.metronome != nullptr)
            engine.graph.metronome->seekToTime (songStart);
        if (engine.graph.cue != nullptr)
            engine.graph.setCuePendingSeek (transportSeconds);
        if (! transport.isPlaying())
            transport.start();
    }

    void renderBlock (juce::AudioBuffer<float>& buffer, int numSamples) override
    {
        engine.graph.router->getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, numSamples));
    }

    AudioEngine& engine;
};

std::unique_ptr<ExportGraph> AudioEngine::makeExportLink() { return std::make_unique<ExportLink> (*this); }

void AudioEngine::startExportMix (ExportJob job) { mixExport.startExportMix (std::move (job)); }

void AudioEngine::cancelExportMix() { mixExport.cancelExportMix(); }

void AudioEngine::cancelExportAndWait() { mixExport.cancelExportAndWait(); }

void AudioEngine::runAfterExport (std::function<void()> work) { mixExport.runAfterExport (std::move (work)); }

int AudioEngine::exportLatencySamples() const
{
    if (stretchBypassed)
        return 0;
    const auto session = sessionSampleRate.load();
    const auto device = deviceSampleRate.load();
    return juce::roundToInt (getLiveStretchLatencySamples() * (session > 0.0 ? device / session : 1.0));
}

void AudioEngine::takeOverForExport (ExportTakeover& saved)
{
    // The render format: the device's, as the graph was last prepared.
    if (auto* device = devices.deviceManager.getCurrentAudioDevice())
    {
        saved.deviceWasOpen = true;
        saved.rate = device->getCurrentSampleRate();
        saved.block = device->getCurrentBufferSizeSamples();
    }
    if (! (saved.rate > 0.0))
        saved.rate = 44100.0;
    if (saved.block < 1)
        saved.block = 512;
    saved.latency = exportLatencySamples();

    saved.exportRendering = exportRendering.exchange (true);
    saved.playbackGate = graph.flags.playbackGate.exchange (true);
    saved.transportSeconds = graph.masterTransport.getCurrentPosition();
    if (graph.masterTransport.isPlaying())
        transport.halt();
    saved.splitMonitor = graph.takeRouterSplitMonitor();
    graph.setRouterOffline (true);

    // From here on only the render thread pulls the graph.
    devices.exportClosedDevice = true;
    devices.deviceManager.closeAudioDevice();
    graph.router->prepareToPlay (saved.block, saved.rate);

    {
        const juce::ScopedLock lock (loops.loopRegionLock);
        saved.loopStart = loops.loopRegionStart;
        saved.loopEnd = loops.loopRegionEnd;
        saved.loopActive = loops.loopRegionActive.load();
    }
    if (saved.loopActive)
        setLoopRegion (0.0, 0.0, false);
}

void AudioEngine::giveBackAfterExport (const ExportTakeover& saved)
{
    graph.flags.standaloneCountInActive = false;
    graph.flags.countInRunning = false;
    graph.countIn->stop();
    graph.countIn->clearRegionOverlay();
    if (saved.loopActive)
        setLoopRegion (saved.loopStart, saved.loopEnd, true);

    if (saved.deviceWasOpen)
        devices.deviceManager.restartLastAudioDevice();
    // The device's own change notice comes first and finds the flag still raised.
    postToMessageThread ([this]
    {
        if (! mixExport.isExportInFlight())
            devices.exportClosedDevice = false;
    });

    graph.setRouterOffline (false);
    graph.setRouterSplitMonitor (saved.splitMonitor);
    transport.halt();
    graph.masterTransport.setPosition (saved.transportSeconds);
    publishTransportNow();
    graph.flags.playbackGate = saved.playbackGate;
    exportRendering = saved.exportRendering;
}

} // namespace quorvelle
