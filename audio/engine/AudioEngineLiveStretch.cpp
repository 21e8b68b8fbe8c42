// Live tempo and pitch live in LiveStretch; this is its link to the graph, the device, the
// transport, the stems and the loops.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
// Most calls go straight to one part. Logging and posting go through the engine, and the delayed
// post and setCurrentBpm through EngineWiring's helpers. The engine is held by reference and must
// outlive the link.
struct EngineWiring::LiveStretchLink final : LiveStretchClient
{
    LiveStretchLink (AudioEngine& owner, EngineWiring::LiveStretchParts partsToUse) : engine (owner), parts (partsToUse) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void post (std::function<void()> work) override { engine.postToMessageThread (std::move (work)); }
    void postAfter (int delayMs, std::function<void()> work) override { EngineWiring::callAfter (engine, delayMs, std::move (work)); }

    void setBusesBypass (bool bypass, int aheadSamples) override { parts.graph.setBusesBypass (bypass, aheadSamples); }
    void setBusesStretchRate (float ratio) override { parts.graph.setBusesStretchRate (ratio); }
    void setBusesSemitones (float semitones) override { parts.graph.setBusesSemitones (semitones); }
    void setSongLockedDelay (int samples) override { parts.graph.getRouter().setSongLockedDelay (samples); }
    // A staged bypass waits for the song switch: takeSongSwitch in the loops' link takes it there,
    // together with the next song's rate and timing. The call below withdraws it before that and
    // returns the graph's answer.
    void stageBypassAtSongSwitch() override { parts.graph.stageBypassAtSongSwitch(); }
    bool unstageBypassAtSongSwitch() override { return parts.graph.unstageBypassAtSongSwitch(); }

    DeviceBlock openDeviceBlock() override
    {
        if (auto* device = parts.devices.getDeviceManager().getCurrentAudioDevice(); device != nullptr)
            return { device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples() };
        // With no open device the caller gets a default DeviceBlock and no other sign of it.
        return {};
    }
    double deviceRate() override { return parts.devices.getDeviceSampleRate(); }
    double sessionRate() override { return parts.session.getSampleRate(); }

    bool transportPlaying() override { return parts.graph.getMasterTransport().isPlaying(); }
    bool sessionReady() override { return parts.session.isReady(); }
    bool stemsCarryStretch() override { return parts.session.stemsCarryStftDelay(); }
    double originalBpm() override { return parts.transport.getOriginalBpm(); }
    double currentBpm() override { return parts.transport.getCurrentBpm(); }
    void setCurrentBpm (double bpm) override { EngineWiring::setCurrentBpm (engine, bpm); }
    // Writes the transport's tempo alone, while setCurrentBpm above takes the way through
    // EngineWiring. currentBpm reads from the same transport, so it is affected by this call too.
    void setMappingBpm (double bpm) override { parts.transport.setCurrentBpm (bpm); }
    double tempoRatio() override { return parts.transport.getTempoRatio(); }
    void setPositionTempoRatio (double ratio) override { parts.loops.step().setPositionTempoRatio (ratio); }
    double songTime() override { return parts.playbackReporter.computeTickSongTime(); }
    double transportSecondsForSongTime (double songTime) override { return parts.transport.transportSecondsForSongTime (songTime); }
    // The two arguments must name the same place, once in transport seconds and once in song time:
    // the song chain moves by the first and the metronome by the second. A pair that doesn't match
    // would set the click apart from the music. transportSecondsForSongTime gives the first from
    // the second.
    void repositionSong (double transportSeconds, double songTime) override
    {
        // The stretchers start afresh and drop the music they held: the click and cues delayed with
        // it go too.
        parts.graph.getRouter().clearSongLockedDelay();
        // The chain and the metronome are both moved before the transport is published, so that
        // what is published describes the new place and not the one just left.
        parts.loops.setSongChainPosition (transportSeconds);
        parts.playback.syncMetronomePosition (songTime);
        parts.playback.publishTransportNow();
    }

    void switchInUnderSong (double songTime, int64_t leadSamples, int leadDeviceSamples, double clickBpm) override
    {
        // The session rate and the tempo ratio are read here, at the call, and not handed in. A
        // new tempo must therefore be stored in the transport first, or the seek is worked out
        // with the old ratio. The click's tempo does come from the caller.
        parts.playback.seekUnderLeadIn (songTime, leadSamples, leadDeviceSamples, parts.session.getSampleRate(), parts.transport.getTempoRatio(),
                                        clickBpm);
    }
    void setLeadInOnSeek (bool leadIn) override { parts.graph.setBusesLeadInOnSeek (leadIn); }
    // Both conditions are needed: a hand-off that is pending while the master transport plays
    // gives false, and so does a standing transport with no hand-off.
    bool songWaitsForHandoff() override { return parts.overlap.handoffPending() && ! parts.graph.getMasterTransport().isPlaying(); }

    LoadedTrack* findTrack (const juce::String& trackId) override
    {
        // The track still belongs to the session, so the pointer is good only as long as the
        // session keeps that track. An id it doesn't know has to be expected.
        return parts.session.findTrack (trackId);
    }

    // The same loops call that the song load makes through its rearmAfterStftFlip, so loops are
    // rearmed alike from either side.
    void rearmLoops() override { parts.loops.rearmAfterStftFlip(); }
    void armKeepStateForLoops() override { parts.loops.armStretchKeepStateForLoops(); }

    AudioEngine& engine;
    const EngineWiring::LiveStretchParts parts;
};

// The caller owns the link and must let it go before the engine.
std::unique_ptr<LiveStretchClient> EngineWiring::liveStretchLink (AudioEngine& engine, LiveStretchParts parts)
{
    return std::make_unique<LiveStretchLink> (engine, parts);
}
} // namespace quorvelle
