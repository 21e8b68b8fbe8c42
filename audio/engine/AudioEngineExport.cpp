// The mix export's engine side: the link through which the hand-over (ExportHandover.h) reaches the
// device, the transport, the loop region and the counts, and the export operations' forwards.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
struct EngineWiring::ExportHandoverLink final : ExportHandoverClient
{
    explicit ExportHandoverLink (AudioEngine& owner) : engine (owner) {}

    bool openDeviceFormat (double& rate, int& blockSize) override
    {
        auto* device = engine.devices.getDeviceManager().getCurrentAudioDevice();
        if (device == nullptr)
            return false;
        rate = device->getCurrentSampleRate();
        blockSize = device->getCurrentBufferSizeSamples();
        return true;
    }
    void setDeviceClosedByExport (bool closed) override { engine.devices.setExportClosedDevice (closed); }
    void closeDevice() override { engine.devices.getDeviceManager().closeAudioDevice(); }
    void restartDevice() override { engine.devices.getDeviceManager().restartLastAudioDevice(); }
    void postToMessageThread (std::function<void()> work) override { engine.postToMessageThread (std::move (work)); }

    bool liveStretchBypassed() override { return engine.liveStretch.isStretchBypassed(); }
    int liveStretchLatencySamples() override { return engine.liveStretch.getLiveStretchLatencySamples(); }
    double sessionRate() override { return engine.session.getSampleRate(); }
    double deviceRate() override { return engine.devices.getDeviceSampleRate(); }

    double tempoRatio() override { return engine.transport.getTempoRatio(); }
    double songTimeOffset() override { return engine.transport.getSongTimeOffset(); }
    void haltTransport() override { engine.transport.halt(); }
    void publishTransport() override { engine.playback.publishTransportNow(); }

    LoopRegion loopRegion() override
    {
        const juce::ScopedLock lock (engine.loops.loopRegionLock);
        return { engine.loops.loopRegionStart, engine.loops.loopRegionEnd, engine.loops.loopRegionActive.load() };
    }
    void setLoopRegion (double start, double end, bool active) override { engine.setLoopRegion (start, end, active); }

    void setCountParameters (double bpm, int numerator, int denominator, double outputRate) override
    {
        engine.counts.setCountParameters (bpm, numerator, denominator, outputRate);
    }
    void takeOverCountIn (bool completionStartsTransport) override { engine.counts.takeOverCountIn (completionStartsTransport); }
    void startCountRegionVoice (const ExportJob::RegionVoice& voice, double rate) override
    {
        engine.startCountRegionVoice (voice.bpm, voice.numerator, voice.denominator, voice.regionStartSec, voice.regionEndSec,
                                      voice.voiceDelaySec, voice.voiceSpanSec, false, voice.sectionKey, rate);
    }

    AudioEngine& engine;
};

std::unique_ptr<ExportHandoverClient> EngineWiring::exportHandoverLink (AudioEngine& engine) { return std::make_unique<ExportHandoverLink> (engine); }



} // namespace quorvelle
