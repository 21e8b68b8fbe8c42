// APPLY_STRETCH on the engine's side: the link through which the stems' side of an offline stretch
// (StemStretch.h) reaches the stems, the song and the live path.
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
struct EngineWiring::StemStretchLink final : StemStretchClient
{
    explicit StemStretchLink (AudioEngine& owner) : engine (owner) {}

    Stems& stems() override { return engine.session.tracks; }
    juce::String songId() override { return engine.loads.getCurrentSongIdForStretch(); }
    double sessionRate() override { return engine.session.getSampleRate(); }
    double leadSilenceSeconds() override { return engine.session.audioLeadPadSec; }
    bool stemsCarryStretch() override { return engine.session.stemsCarryStftDelay(); }
    double originalBpm() override { return engine.transport.getOriginalBpm(); }
    bool transportPlaying() override { return engine.graph.getMasterTransport().isPlaying(); }
    juce::File storageRoot() override { return EngineWiring::storageRoot (engine); }
    std::unique_ptr<juce::AudioFormatReader> createReader (const juce::String& url) override { return engine.loads.createReader (url); }
    GroupBus* groupBus (const juce::String& name) override { return engine.graph.getGroupBus (name); }
    void cancelExportAndWait() override { engine.cancelExportAndWait(); }
    void runAfterExport (std::function<void()> work) override { engine.runAfterExport (std::move (work)); }
    void logStretchDiagnostics (const juce::String& tag) override { engine.playback.logStretchDiagnostics (tag); }
    void setSemitones (float semitones) override { engine.liveStretch.setCurrentSemitones (semitones); }

    void stemsUnstretched (double bpm, float semitones) override
    {
        engine.liveStretch.setStretchBypass (true);
        engine.graph.setMetronomeLatencyCompensation (false);
        engine.session.setStemsCarryStftDelay (false);
        engine.setBpm (bpm);
        engine.setPitch (semitones);
    }

    void stemsStretched (double ratio) override
    {
        engine.liveStretch.setStretchBypass (true);
        engine.graph.setBusesStretchRate (1.0f);
        engine.graph.setBusesSemitones (0.0f);
        engine.graph.setMetronomeLatencyCompensation (true);
        engine.session.setStemsCarryStftDelay (true);

        EngineWiring::setCurrentBpm (engine, ratio * engine.transport.getOriginalBpm());
    }

    void stemsChanged() override
    {
        engine.loops.rearmAfterStftFlip();
        engine.liveStretch.applyLiveStretchRule();
        engine.mixer.updateGains();
    }

    AudioEngine& engine;
};

std::unique_ptr<StemStretchClient> EngineWiring::stemStretchLink (AudioEngine& engine) { return std::make_unique<StemStretchLink> (engine); }

} // namespace quorvelle
