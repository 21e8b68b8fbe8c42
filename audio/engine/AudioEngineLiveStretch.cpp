// Live tempo and pitch live in LiveStretch; this is its link to the graph, the device, the
// transport, the stems and the loops.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
struct EngineWiring::LiveStretchLink final : LiveStretchClient
{
    explicit LiveStretchLink (AudioEngine& owner) : engine (owner) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void post (std::function<void()> work) override { engine.postToMessageThread (std::move (work)); }
    void postAfter (int delayMs, std::function<void()> work) override { EngineWiring::callAfter (engine, delayMs, std::move (work)); }

    void setBusesBypass (bool bypass, int aheadSamples) override { engine.graph.setBusesBypass (bypass, aheadSamples); }
    void setBusesStretchRate (float ratio) override { engine.graph.setBusesStretchRate (ratio); }
    void setBusesSemitones (float semitones) override { engine.graph.setBusesSemitones (semitones); }
    void setSongLockedDelay (int samples) override { engine.graph.getRouter().setSongLockedDelay (samples); }

    DeviceBlock openDeviceBlock() override
    {
        if (auto* device = engine.devices.getDeviceManager().getCurrentAudioDevice(); device != nullptr)
            return { device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples() };
        return {};
    }
    double deviceRate() override { return engine.devices.getDeviceSampleRate(); }
    double sessionRate() override { return engine.session.getSampleRate(); }

    bool transportPlaying() override { return engine.graph.getMasterTransport().isPlaying(); }
    bool sessionReady() override { return engine.session.isReady(); }
    bool stemsCarryStretch() override { return engine.session.stemsCarryStftDelay(); }
    double originalBpm() override { return engine.transport.getOriginalBpm(); }
    void setCurrentBpm (double bpm) override { EngineWiring::setCurrentBpm (engine, bpm); }
    double tempoRatio() override { return engine.transport.getTempoRatio(); }
    void setPositionTempoRatio (double ratio) override { engine.transport.setPositionTempoRatio (ratio); }
    double songTime() override { return engine.playbackReporter.computeTickSongTime(); }
    double transportSecondsForSongTime (double songTime) override { return engine.transport.transportSecondsForSongTime (songTime); }
    void repositionSong (double transportSeconds, double songTime) override
    {
        engine.loops.setSongChainPosition (transportSeconds);
        engine.playback.syncMetronomePosition (songTime);
        engine.playback.publishTransportNow();
    }

    LoadedTrack* findTrack (const juce::String& trackId) override
    {
        const auto found = engine.session.tracks.find (trackId);
        return found == engine.session.tracks.end() ? nullptr : found->second.get();
    }

    void rearmLoops() override { engine.loops.rearmAfterStftFlip(); }
    void armKeepStateForLoops() override { engine.loops.armStretchKeepStateForLoops(); }

    AudioEngine& engine;
};

std::unique_ptr<LiveStretchClient> EngineWiring::liveStretchLink (AudioEngine& engine) { return std::make_unique<LiveStretchLink> (engine); }
} // namespace quorvelle
