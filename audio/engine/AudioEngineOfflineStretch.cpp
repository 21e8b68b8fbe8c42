// APPLY_STRETCH on the engine's side: the link through which the stems' side of an offline stretch
// (StemStretch.h) reaches the stems, the song and the live path.
#include "audio/engine/AudioEngine.h"

namespace quorvelle
{
struct AudioEngine::StemStretchLink final : StemStretchClient
{
    explicit StemStretchLink (AudioEngine& owner) : engine (owner) {}

    Stems& stems() override { return engine.session.tracks; }
    juce::String songId() override { return engine.loads.currentSongIdForStretch; }
    double sessionRate() override { return engine.session.sessionSampleRate.load(); }
    double leadSilenceSeconds() override { return engine.session.audioLeadPadSec; }
    bool stemsCarryStretch() override { return engine.session.buffersHaveStftDelay; }
    double originalBpm() override { return engine.transport.originalBpm; }
    bool transportPlaying() override { return engine.graph.masterTransport.isPlaying(); }
    juce::File storageRoot() override { return engine.storageRoot != nullptr ? engine.storageRoot() : juce::File(); }
    std::unique_ptr<juce::AudioFormatReader> createReader (const juce::String& url) override { return engine.createReader (url); }
    GroupBus* groupBus (const juce::String& name) override { return engine.getGroupBus (name); }
    void cancelExportAndWait() override { engine.cancelExportAndWait(); }
    void runAfterExport (std::function<void()> work) override { engine.runAfterExport (std::move (work)); }
    void logStretchDiagnostics (const juce::String& tag) override { engine.logStretchDiagnostics (tag); }
    void setSemitones (float semitones) override { engine.liveStretch.currentSemitones = semitones; }

    void stemsUnstretched (double bpm, float semitones) override
    {
        engine.setStretchBypass (true);
        engine.graph.setMetronomeLatencyCompensation (false);
        engine.session.buffersHaveStftDelay = false;
        engine.setBpm (bpm);
        engine.setPitch (semitones);
    }

    void stemsStretched (double ratio) override
    {
        engine.setStretchBypass (true);
        engine.graph.setBusesStretchRate (1.0f);
        engine.graph.setBusesSemitones (0.0f);
        engine.graph.setMetronomeLatencyCompensation (true);
        engine.session.buffersHaveStftDelay = true;

        engine.transport.currentBpm = ratio * engine.transport.originalBpm;
        engine.graph.metronome->setBpm (engine.transport.currentBpm.load());
        engine.graph.cue->setBpm (engine.transport.currentBpm.load());
    }

    void stemsChanged() override
    {
        engine.rearmAfterStftFlip();
        engine.applyLiveStretchRule();
        engine.updateGains();
    }

    AudioEngine& engine;
};

std::unique_ptr<StemStretchClient> AudioEngine::makeStemStretchLink() { return std::make_unique<StemStretchLink> (*this); }

void AudioEngine::applyStretch (double bpm, float semitones) { stemStretch.applyStretch (bpm, semitones); }
} // namespace quorvelle
