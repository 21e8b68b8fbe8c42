// The mix export's engine side: the link through which the hand-over (ExportHandover.h) reaches the
// device, the transport, the loop region and the counts.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
// Answers the hand-over's questions from the engine's parts and passes its orders on to them. It
// holds the engine by reference, so it must not outlive it.
struct EngineWiring::ExportHandoverLink final : ExportHandoverClient
{
    ExportHandoverLink (AudioEngine& owner, EngineWiring::ExportHandoverParts partsToUse) : engine (owner), parts (partsToUse) {}

    // Both outputs are written only when a device is open. On false they keep what the caller had
    // in them, so the result must be tested before they are used.
    bool openDeviceFormat (double& rate, int& blockSize) override
    {
        auto* device = parts.devices.getDeviceManager().getCurrentAudioDevice();
        if (device == nullptr)
            return false;
        rate = device->getCurrentSampleRate();
        blockSize = device->getCurrentBufferSizeSamples();
        return true;
    }
    // Only passes the mark to the devices part; closing the device is the separate call below.
    void setDeviceClosedByExport (bool closed) override { parts.devices.setExportClosedDevice (closed); }
    // The device manager remembers the setup it closes, which is what restartDevice relies on to
    // open the same device again.
    void closeDevice() override { parts.devices.getDeviceManager().closeAudioDevice(); }
    void restartDevice() override { parts.devices.getDeviceManager().restartLastAudioDevice(); }
    void postToMessageThread (std::function<void()> work) override { engine.postToMessageThread (std::move (work)); }

    bool liveStretchBypassed() override { return parts.liveStretch.isStretchBypassed(); }
    int liveStretchLatencySamples() override { return parts.liveStretch.getLiveStretchLatencySamples(); }
    double sessionRate() override { return parts.session.getSampleRate(); }
    // Comes from the devices part, whereas openDeviceFormat asks the open device itself and can
    // say that there is none.
    double deviceRate() override { return parts.devices.getDeviceSampleRate(); }

    double tempoRatio() override { return parts.transport.getTempoRatio(); }
    double songTimeOffset() override { return parts.transport.getSongTimeOffset(); }
    void haltTransport() override { parts.transport.halt(); }
    void publishTransport() override { parts.playback.publishTransportNow(); }

    LoopRegion loopRegion() override
    {
        return { parts.loops.loopRegionStart, parts.loops.loopRegionEnd, parts.loops.loopRegionActive };
    }
    // The region is read straight from the loops' fields but written through the engine's own
    // method, so a change made by the export takes the same path as one made by the engine's other
    // callers.
    void setLoopRegion (double start, double end, bool active) override { engine.setLoopRegion (start, end, active); }

    void setCountParameters (double bpm, int numerator, int denominator, double outputRate) override
    {
        parts.counts.setCountParameters (bpm, numerator, denominator, outputRate);
    }
    void takeOverCountIn (bool completionStartsTransport) override { parts.counts.takeOverCountIn (completionStartsTransport); }
    void startCountRegionVoice (const ExportJob::RegionVoice& voice, double rate) override
    {
        // The voice's fields are laid out in the order the engine's method takes them. The `false`
        // is the same for every export voice, and the rate is the caller's, not part of the voice.
        engine.startCountRegionVoice (voice.bpm, voice.numerator, voice.denominator, voice.regionStartSec, voice.regionEndSec,
                                      voice.voiceDelaySec, voice.voiceSpanSec, false, voice.sectionKey, rate);
    }

    AudioEngine& engine;
    const EngineWiring::ExportHandoverParts parts;
};

// Hands out the link under its interface type. The caller owns it and has to drop it before the
// engine goes.
std::unique_ptr<ExportHandoverClient> EngineWiring::exportHandoverLink (AudioEngine& engine, ExportHandoverParts parts)
{
    return std::make_unique<ExportHandoverLink> (engine, parts);
}
} // namespace quorvelle
