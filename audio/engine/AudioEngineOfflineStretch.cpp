// APPLY_STRETCH on the engine's side: the link through which the stems' side of an offline stretch
// (StemStretch.h) reaches the stems, the song and the live path.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
// Answers an offline stretch's questions from the engine's parts and carries its results back into
// them. Most calls are plain forwards; the two state changes, to stretched and to unstretched
// stems, set the live stretch bypass, the metronome's latency compensation and the session's delay
// flag together, so that these agree on which stems are playing. It holds the engine by reference,
// so the engine must outlive it.
struct EngineWiring::StemStretchLink final : StemStretchClient
{
    StemStretchLink (AudioEngine& owner, EngineWiring::StemStretchParts partsToUse) : engine (owner), parts (partsToUse) {}

    Stems& stems() override { return parts.session.stems(); }
    // This id comes from the loads, not from the session's active song id, which the state
    // snapshot reports separately.
    juce::String songId() override { return parts.loads.getCurrentSongIdForStretch(); }
    double sessionRate() override { return parts.session.getSampleRate(); }
    double leadSilenceSeconds() override { return parts.session.audioLeadPadSec; }
    // Reads back the flag that stemsUnstretched clears and stemsStretched sets.
    bool stemsCarryStretch() override { return parts.session.stemsCarryStftDelay(); }
    double originalBpm() override { return parts.transport.getOriginalBpm(); }
    bool transportPlaying() override { return parts.graph.getMasterTransport().isPlaying(); }
    juce::File storageRoot() override { return EngineWiring::storageRoot (engine); }
    std::unique_ptr<juce::AudioFormatReader> createReader (const juce::String& url, const std::function<bool()>& shouldStop,
                                                           StemOpenOptions* options) override
    {
        return parts.loads.createReader (url, shouldStop, options);
    }
    bool hasGroupBus (const juce::String& name) override { return parts.graph.getGroupBus (name) != nullptr; }
    void attachStem (const LoadedTrack& track) override { parts.graph.attachStem (track); }
    void detachStem (const LoadedTrack& track) override { parts.graph.detachStem (track); }
    void cancelExportAndWait() override { engine.cancelExportAndWait(); }
    void runAfterExport (std::function<void()> work) override { engine.runAfterExport (std::move (work)); }
    void logStretchDiagnostics (const juce::String& tag) override { parts.playback.logStretchDiagnostics (tag); }
    void setSemitones (float semitones) override { parts.liveStretch.setCurrentSemitones (semitones); }

    void stemsUnstretched (double bpm, float semitones) override
    {
        parts.liveStretch.setStretchBypass (true);
        parts.graph.setMetronomeLatencyCompensation (false);
        parts.session.setStemsCarryStftDelay (false);
        // Tempo and key go through the engine's own setters, after the flags above already
        // describe unstretched stems.
        engine.setBpm (bpm);
        engine.setPitch (semitones);
    }

    void stemsStretched (double ratio) override
    {
        parts.liveStretch.setStretchBypass (true);
        // The stems already contain the new tempo and key, so the buses go to neutral: rate 1 and
        // no semitone shift.
        parts.graph.setBusesStretchRate (1.0f);
        parts.graph.setBusesSemitones (0.0f);
        parts.graph.setMetronomeLatencyCompensation (true);
        parts.session.setStemsCarryStftDelay (true);

        // The ratio is relative to the recorded tempo, not the current one: 1.25 on a 120 BPM song
        // gives 150.
        EngineWiring::setCurrentBpm (engine, ratio * parts.transport.getOriginalBpm());
    }

    void stemsChanged() override
    {
        parts.loops.rearmAfterStftFlip();
        parts.liveStretch.applyLiveStretchRule();
        parts.mixer.updateGains();
    }

    AudioEngine& engine;
    const EngineWiring::StemStretchParts parts;
};

std::unique_ptr<StemStretchClient> EngineWiring::stemStretchLink (AudioEngine& engine, StemStretchParts parts)
{
    return std::make_unique<StemStretchLink> (engine, parts);
}
} // namespace quorvelle
