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
    double songLengthSeconds() override { return engine.masterTransport.getLengthInSeconds(); }

    int64_t startPrelude (const ExportJob::Prelude& prelude, double rate) override
    {
        if (engine.countIn == nullptr || engine.cue == nullptr)
            return 0;
        auto key = engine.cue->getFilenameForSection (prelude.sectionKey);
        if (key.isEmpty())
            key = "1";
        engine.setCountParameters (prelude.bpm, prelude.numerator, prelude.denominator, rate);
        engine.takeOverCountIn (false);
        engine.countInRunning = true;
        engine.standaloneCountInActive = true;
        if (! engine.countIn->startCountIn (key, true))
            return 0;
        engine.countIn->renderClicks = prelude.renderClicks;
        engine.countIn->renderVoice = prelude.renderVoice;
        if (prelude.truncateSec > 0.0)
            engine.countIn->truncateAt (prelude.truncateSec);
        return engine.countIn->getLength();
    }

    void endPrelude() override
    {
        engine.standaloneCountInActive = false;
        engine.countInRunning = false;
        if (engine.countIn != nullptr)
        {
            engine.countIn->stop();
            engine.countIn->clearRegionOverlay();
        }
    }

    void startRegionVoice (const ExportJob::RegionVoice& voice, double rate) override
    {
        engine.startCountRegionVoice (voice.bpm, voice.numerator, voice.denominator, voice.regionStartSec, voice.regionEndSec,
                                      voice.voiceDelaySec, voice.voiceSpanSec, false, voice.sectionKey, rate);
    }

    void clearRegionOverlay() override
    {
        if (engine.countIn != nullptr)
            engine.countIn->clearRegionOverlay();
    }

    void positionSpan (double songStart, double transportSeconds, const juce::String& nextSectionName) override
    {
        auto& transport = engine.masterTransport;
        if (engine.cue != nullptr && nextSectionName.isNotEmpty())
            engine.cue->updateGuideState (false, false, nextSectionName);
        transport.setPosition (transportSeconds);
        if (engine.metronome != nullptr)
            engine.metronome->seekToTime (songStart);
        if (engine.cue != nullptr)
            engine.cue->pendingSeekSeconds = transportSeconds;
        if (! transport.isPlaying())
            transport.start();
    }

    void renderBlock (juce::AudioBuffer<float>& buffer, int numSamples) override
    {
        engine.router->getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, numSamples));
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
    saved.playbackGate = playbackGate.exchange (true);
    saved.transportSeconds = masterTransport.getCurrentPosition();
    if (masterTransport.isPlaying())
        transport.halt();
    saved.splitMonitor = router->splitMonitor.exchange (false);
    router->offline = true;

    // From here on only the render thread pulls the graph.
    devices.exportClosedDevice = true;
    devices.deviceManager.closeAudioDevice();
    router->prepareToPlay (saved.block, saved.rate);

    {
        const juce::ScopedLock lock (loopRegionLock);
        saved.loopStart = loopRegionStart;
        saved.loopEnd = loopRegionEnd;
        saved.loopActive = loopRegionActive.load();
    }
    if (saved.loopActive)
        setLoopRegion (0.0, 0.0, false);
}

void AudioEngine::giveBackAfterExport (const ExportTakeover& saved)
{
    standaloneCountInActive = false;
    countInRunning = false;
    countIn->stop();
    countIn->clearRegionOverlay();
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

    router->offline = false;
    router->splitMonitor = saved.splitMonitor;
    transport.halt();
    masterTransport.setPosition (saved.transportSeconds);
    publishTransportNow();
    playbackGate = saved.playbackGate;
    exportRendering = saved.exportRendering;
}

} // namespace quorvelle
