#pragma once

#include "audio/engine/Assets.h"
#include "audio/engine/ClickSettings.h"
#include "audio/engine/Devices.h"
#include "audio/engine/EngineGraph.h"
#include "audio/engine/EngineHandle.h"
#include "audio/engine/ExportHandover.h"
#include "audio/engine/Imports.h"
#include "audio/engine/Indications.h"
#include "audio/engine/LiveStretch.h"
#include "audio/engine/Midi.h"
#include "audio/engine/Mixer.h"
#include "audio/engine/PadBank.h"
#include "audio/engine/PreloadActivation.h"
#include "audio/engine/PreloadSlot.h"
#include "audio/engine/Routing.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/engine/SongLoads.h"
#include "audio/engine/StemStretch.h"
#include "audio/engine/SyncOut.h"
#include "audio/transport/ClickSections.h"
#include "audio/transport/Counts.h"
#include "audio/transport/Loops.h"
#include "audio/transport/Overlap.h"
#include "audio/transport/Playback.h"
#include "audio/transport/PlaybackReporter.h"
#include "audio/transport/Transport.h"
#include "platform/EventSink.h"
#include "platform/MidiPorts.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace quorvelle
{
struct EngineWiring;
struct EngineLinks;

// The audio engine as its owner and the bridge see it: every operation, each handed to the part
// that owns its state (the parts are the members below; the wiring between them is EngineWiring).
//
// Threads: constructed and destroyed on the message thread; `initialise` runs once on the start-up
// thread; every other operation runs on the message thread. The audio thread pulls the graph and
// runs the callbacks the wiring installs; those callbacks store atomics and raise requests (no
// allocation) and take no lock: the transport's machine starts the song (a queued start at the top
// of a block, the count-in completion, the overlap hand-off) without one. Closures the engine
// posts carry a liveness token and are dropped once the engine is gone.
// Owns: the parts below, in construction order (the graph before everything that reaches into it).
class AudioEngine final : public EngineHandle,
                          public juce::Timer,
                          public platform::MidiInputHandler,
                          public juce::ChangeListener
{
public:
    // The nested names the engine's callers use for the records and workers of its parts.
    using CueAudioSource = ::quorvelle::CueAudioSource;
    using LoadedTrack = ::quorvelle::LoadedTrack;
    using PeakGeneratorThread = ::quorvelle::PeakGenerator;
    using TrackLoadResult = ::quorvelle::TrackLoadResult;
    using TrackLoaderThread = ::quorvelle::SongLoader;
    using PreloadedTrack = ::quorvelle::PreloadedTrack;
    using PreloadedSession = ::quorvelle::PreloadedSession;
    using PreloadThread = ::quorvelle::Preloader;
    using OverlayKind = PreloadSlot::OverlayKind;
    // One activation of the preloaded song: ACTIVATE_PRELOADED's fields, or a transition's first phase.
    using PreloadActivation = ::quorvelle::PreloadActivation::Request;
    using LoadedPad = ::quorvelle::LoadedPad;
    using PadStream = ::quorvelle::PadStream;
    using PadCallback = PadBank::PadCallback;
    using PaddedAudioFormatReader = ::quorvelle::PaddedAudioFormatReader;
    using TransportSnapshot = ::quorvelle::TransportSnapshot;
    using CountJumpTempo = ::quorvelle::CountJumpTempo;
    using ExportJob = ::quorvelle::ExportJob;
    using OfflineMixRenderer = ::quorvelle::OfflineMixRenderer;
    using MidiBus = ::quorvelle::MidiBus;
    using MidiMarker = ::quorvelle::MidiMarker;
    using ReconnectPollerTimer = ::quorvelle::ReconnectPollerTimer;

    // `sink` carries every event, called from any thread (an empty sink drops them); `storageRoot`
    // answers the storage root in force (the settings file and BACKEND_READY use it).
    AudioEngine (EventSink sink, std::function<juce::File()> storageRoot);
    ~AudioEngine() override;

    // EngineHandle and EngineOperations say what each operation does.
    void setMemoryProbe (std::function<juce::uint64()> probe) override { preloadSlot.memoryProbe = std::move (probe); }

    //==============================================================================
    // `debugLog` sends DEBUG_LOG through the sink, then writes the line to the logger (not for the
    // audio thread: the graph's lines go through AudioThreadLog).
    void debugLog (const juce::String& line) override;
    void sendEvent (const juce::var& payload) override;
    void postEvent (const juce::var& payload) override;
    void postToMessageThread (std::function<void()> work) const override;

    void initialise() override;
    bool isInitialiseComplete() const override { return life.complete.load(); }
    void releaseStartupWait() const noexcept override { devices.releaseStartupWait(); }
    juce::var makeBackendReadyEvent() const override;

    //==============================================================================
    // The bridge's operations. Message thread.
    double getCurrentBpm() const override { return transport.getCurrentBpm(); }
    using EngineHandle::activatePreloaded;
    using EngineHandle::play;
    using EngineHandle::scheduleOverlapTransition;
    using EngineHandle::setBusRouting;
    using EngineHandle::setCountJumpTempo;
    using EngineHandle::setTrackVolume;
    using EngineHandle::startClickSection;
    using EngineHandle::startCountRegionVoice;
    using EngineHandle::startPreload;
    using EngineHandle::startStandaloneCountIn;
    void play (const PlayRequest& request) override
    {
        startWhenStretchersAllow ([this, request] { playback.play (request); });
    }
    void stop() override
    {
        dropHeldStart();
        playback.stop();
    }
    void pause() override
    {
        dropHeldStart();
        playback.pause();
    }
    void resume() override
    {
        startWhenStretchersAllow ([this] { playback.resume(); });
    }
    void seek (double positionSeconds) override { playback.seek (positionSeconds); }
    void loopSeek (double positionSeconds) override
    {
        // While a hand-off leads into the next song, which does not play yet, the jump is its seek.
        if (! playback.seekNextSong (positionSeconds))
            loops.loopSeek (positionSeconds);
    }
    void setLoopRegion (double start, double end, bool active) override { loops.setLoopRegion (start, end, active); }
    void setBoundarySeek (double trigger, double target, bool active) override { loops.setBoundarySeek (trigger, target, active); }
    void setBoundarySeekSA (double trigger, double target, bool active) override { loops.setBoundarySeekSA (trigger, target, active); }
    void emitFadeDiag (bool fadeOut, float durationSeconds) override { playback.emitFadeDiag (fadeOut, durationSeconds); }
    void fullReset() override
    {
        dropHeldStart();
        playback.fullReset();
    }

    using EngineHandle::activateFromStretchCache;
    using EngineHandle::loadSession;
    void loadSession (const LoadSongRequest& request) override { loads.loadSession (request); }
    void loadSong (const LoadSongRequest& request) override;
    void cancelLoad() override;
    void setPendingLoad (double bpm, const SongTrackList& tracks) override { loads.setPendingLoad (bpm, tracks); }
    using EngineHandle::setPendingLoad;
    void updateMidiCues (const juce::var& cues) override { midi.updateMidiCues (cues); }
    bool activateFromStretchCache (const LoadSongRequest& request) override { return loads.activateFromStretchCache (request); }
    void applyStretch (double bpm, float semitones) override { stemStretch.applyStretch (bpm, semitones); }

    void startPreload (const PreloadSongRequest& request) override { preloadSlot.startPreload (request); }
    void activatePreloaded (const PreloadActivationRequest& request) override;
    void evictPreloadedSession (const juce::String& reason) override { preloadSlot.evictPreloadedSession (reason); }
    void cancelPreload() override { preloadSlot.cancelPreload(); }
    void preserveActiveAsPreload() override { preloadSlot.preserveActiveAsPreload(); }
    juce::String getPreloadedSongId() const override { return preloadSlot.getPreloadedSongId(); }
    void armPreserveSession() override { preloadSlot.armPreserveSession(); }
    void scheduleOverlapTransition (const OverlapTransitionRequest& r) override
    {
        overlap.schedule (r.songId, r.startPosition, r.songEndTime, r.fadeIn, r.fadeDuration, r.startImmediately);
        if (r.playCountOverlay)
            overlap.startCountOverlay (r.countOverlayStartSec, r.countOverlayEndSec, r.overlayDrivesHandoff);
    }
    void startCountOverlay (double startSec, double endSec, bool drives) override { overlap.startCountOverlay (startSec, endSec, drives); }
    void cancelOverlapTransition() override { overlap.cancel(); }
    void setQueuedIsLinearSongMap (bool linear) override { overlap.queuedIsLinearSongMap = linear; }

    // A tempo or key asked right after a change under the playing song, before the tick that
    // installs the next song, is the next song's: the change, once heard, is installed first, and
    // a chain still prepared at the song before's rate is prepared at the song's before stretchers
    // are chosen for it.
    void setBpm (double bpm) override
    {
        preloadActivation.completeSwitchIfTaken();
        prepareStandingSongChain();
        liveStretch.setBpm (bpm);
    }
    void setPitch (float semitones) override
    {
        preloadActivation.completeSwitchIfTaken();
        prepareStandingSongChain();
        liveStretch.setPitch (semitones);
    }
    void transposeOverride (const juce::String& trackId, bool force) override { liveStretch.transposeOverride (trackId, force); }

    void startClickSection (const ClickSectionRequest& request) override { clickSections.start (request); }
    void cancelClickSection() override { clickSections.cancel(); }
    void deactivateLoop() override { clickSections.deactivateLoop(); }
    void reactivateLoop() override { clickSections.reactivateLoop(); }
    void setRepeat (const juce::String& entryId, bool repeat) override { clickSections.setRepeat (entryId, repeat); }
    void setLoopFixed (const juce::String& entryId, bool enabled) override { clickSections.setLoopFixed (entryId, enabled); }
    void setNextSeekTarget (const juce::String& entryId, double target, const juce::String& warningIndicationId,
                            const juce::String& warningSectionName) override
    {
        clickSections.setNextSeekTarget (entryId, target, warningIndicationId, warningSectionName);
    }

    void setCountInEnabled (bool enabled) override { clickSettings().setCountInEnabled (enabled); }
    void startStandaloneCountIn (const StandaloneCountInRequest& r) override
    {
        counts.beginStandaloneCount (r.bpm, r.numerator, r.denominator, r.sectionKey, r.renderClicks, r.renderVoice, r.clickGain, r.voiceGain);
    }
    void startCountRegionVoice (const CountRegionVoiceRequest& r) override
    {
        counts.startCountRegionVoice (r.bpm, r.numerator, r.denominator, r.regionStartSec, r.regionEndSec, r.voiceDelaySec, r.voiceSpanSec,
                                      r.armAfterCountIn, r.sectionKey, r.sampleRate);
    }
    void cancelStandaloneCountIn() override { counts.cancelStandaloneCountIn(); }
    void setCountInLoopsRemaining (int remaining) override { counts.setCountInLoopsRemaining (remaining); }
    void updateCountInSection (const juce::String& sectionName) override { counts.updateCountInSection (sectionName); }
    void setBoundaryCountJump (bool active) override { counts.setBoundaryCountJump (active); }
    void setCountJumpTempo (const CountJumpTempo& t) override { counts.setCountJumpTempo (t.bpm, t.numerator, t.denominator, t.truncateSec); }
    void updateCountJumpSeekTarget (double timeSeconds) override { counts.updateCountJumpSeekTarget (timeSeconds); }

    bool setTimeSignature (int numerator, int denominator) override { return clickSettings().setTimeSignature (numerator, denominator); }
    void setTimeSignatureMap (const juce::var& map) override { clickSettings().setTimeSignatureMap (map); }
    void setCueBeatmap (const std::vector<double>& times) override;
    void setLiveBeatmap (const std::vector<double>& times, const std::vector<int>& beatNumbers) override;
    void updateCueSections (const juce::var& sections) override { clickSettings().updateCueSections (sections); }
    void updateSectionAnnouncementOverrides (const juce::var& request) override { clickSettings().updateSectionAnnouncementOverrides (request); }
    void setClickAccentSuppressRanges (const juce::var& request) override { clickSettings().setClickAccentSuppressRanges (request); }
    void setSectionAnnounceFullBar (bool enabled) override { clickSettings().setSectionAnnounceFullBar (enabled); }
    void loadIndicationToRam (const juce::String& indicationId, const juce::String& filePath, const juce::String& fallbackPath) override;
    void unloadIndicationFromRam (const juce::String& indicationId) override
    {
        indications.forget (indicationId);
        graph.getCueSource()->unloadIndication (indicationId);
    }
    void clearIndications() override
    {
        indications.forgetAll();
        graph.getCueSource()->clearIndications();
    }
    void setIndicationSchedule (const juce::var& schedule) override { graph.getCueSource()->setIndicationSchedule (schedule); }

    void cancelExportAndWait() override { exportHandover.mixExport.cancelExportAndWait(); }
    void settlePendingSongChange() override { preloadActivation.settleSwitch(); }
    void runAfterExport (std::function<void()> work) override { exportHandover.mixExport.runAfterExport (std::move (work)); }
    void startExportMix (ExportJob job) override { exportHandover.mixExport.startExportMix (std::move (job)); }
    void cancelExportMix() override { exportHandover.mixExport.cancelExportMix(); }

    void setMasterVolume (float dB) override { mixer.setMasterVolume (dB); }
    void setTrackVolume (const TrackLevel& level) override { mixer.setTrackVolume (level); }
    void setTrackMute (const juce::String& trackId, bool muted) override { mixer.setTrackMute (trackId, muted); }
    void setTrackSolo (const juce::String& trackId, bool soloed) override { mixer.setTrackSolo (trackId, soloed); }
    void setGuideVolume (float dB) override { mixer.setGuideVolume (dB); }
    void setGuideMute (bool muted) override { mixer.setGuideMute (muted); }
    void setGuideSolo (bool soloed) override { mixer.setGuideSolo (soloed); }
    void setMetronomeVolume (float dB) override { mixer.setMetronomeVolume (dB); }
    void setMetronomeSound (const juce::String& soundName) override { mixer.setMetronomeSound (soundName); }
    void setMetronomeLevels (float accent, float quarter, float eighth, float sixteenth) override { mixer.setMetronomeLevels (accent, quarter, eighth, sixteenth); }
    void setMetronomeMute (bool muted) override { mixer.setMetronomeMute (muted); }
    void setMetronomeSolo (bool soloed) override { mixer.setMetronomeSolo (soloed); }
    void setBusVolume (const juce::String& busName, float dB) override { mixer.setBusVolume (busName, dB); }
    void holdMixDecisions() override { mixer.holdDecisionsHook(); }
    void releaseMixDecisions() override { mixer.releaseDecisionsHook(); }
    void setClickSource (bool internal) override { mixer.setClickSource (internal); }
    void setGuideSource (bool internal) override { mixer.setGuideSource (internal); }
    void updateGuideState (bool looping, bool repeating, const juce::String& queued) override { clickSettings().updateGuideState (looping, repeating, queued); }
    void setPadMasterVolume (float dB) override { mixer.setPadMasterVolume (dB); }
    void setPadMasterLowPass (float hz) override { mixer.setPadMasterLowPass (hz); }
    void setPadMasterHighPass (float hz) override { mixer.setPadMasterHighPass (hz); }

    void updatePad (bool enabled, const juce::String& file, float dB, float fadeSeconds) override { pads.updatePad (enabled, file, dB, fadeSeconds); }
    void updatePad2 (bool enabled, const juce::String& file, float dB, float fadeSeconds) override { pads.updatePad2 (enabled, file, dB, fadeSeconds); }
    void setContinuePad (bool pad1, bool pad2) override { pads.setContinuePad (pad1, pad2); }
    void releasePad (const juce::String& file) override { pads.releasePad (file); }
    void releaseAllPads() override { pads.releaseAllPads(); }
    void forgetFailedPadFile (const juce::String& file) override { pads.forgetFailedPadFile (file); }
    void requestPadDecode (const juce::String& file, PadCallback done, bool queued) override { pads.requestPadDecode (file, std::move (done), queued); }
    void setPerformanceLevel (const juce::String& level) override { pads.setPerformanceLevel (level); }

    void sendAudioDeviceList() override { devices.sendAudioDeviceList(); }
    void setAudioDriver (const juce::String& driver) override { devices.setAudioDriver (driver); }
    void setAudioDevice (const juce::String& device) override { devices.setAudioDevice (device); }
    void setDeviceSampleRate (double rate) override { devices.setDeviceSampleRate (rate); }
    void setDeviceBufferSize (int size) override { devices.setDeviceBufferSize (size); }
    void showDeviceControlPanel() override { devices.showDeviceControlPanel(); }
    void sendAudioConfigError (const juce::String& operation, const juce::String& error) override { devices.sendAudioConfigError (operation, error); }
    void reopenSettingsFile() override { devices.reopenSettingsFile(); }

    void setBusRouting (const BusRoutingRequest& request) override { routing.setBusRouting (request); }
    // Replaces the per-type overrides and re-attaches every loaded track to its bus.
    void setChannelOverrides (const juce::var& overrides) override;
    void setSplitMonitor (bool enabled) override { routing.setSplitMonitor (enabled); }

    void sendMidiDevicesList() override { midi.sendMidiDevicesList(); }
    void sendMidiInputDevicesList() override { midi.sendMidiInputDevicesList(); }
    void setMidiMaster (bool enabled) override { midi.setMidiMaster (enabled); }
    void setMidiBuses (const juce::var& buses) override { midi.setMidiBuses (buses); }
    void enableMidiInput (const juce::String& deviceId) override { midi.enableMidiInput (deviceId); }
    void disableMidiInput (const juce::String& deviceId) override { midi.disableMidiInput (deviceId); }
    void sendMidiMessage (int channel, const juce::String& type, int value, int sub) override { midi.sendMidiMessage (channel, type, value, sub); }
    void sendMidiCueNow (const juce::String& bus, const juce::String& type, int value, int velocity) override { midi.sendMidiCueNow (bus, type, value, velocity); }

    void enqueueTranscode (const juce::String& id, const juce::String& trackId, const juce::String& subfolder, const juce::String& filename,
                           const juce::String& base64Data) override
    {
        imports.enqueueTranscode (id, trackId, subfolder, filename, base64Data);
    }
    void enqueueTranscodeFromPath (const juce::String& id, const juce::String& trackId, const juce::String& subfolder,
                                   const juce::String& filename, const juce::String& sourcePath, bool deleteSourceAfterRead) override
    {
        imports.enqueueTranscodeFromPath (id, trackId, subfolder, filename, sourcePath, deleteSourceAfterRead);
    }
    void cancelTranscodes() override { imports.cancelTranscodes(); }
    // At the program's start: the temporary files earlier runs' imports left below the storage root
    // go, on a thread of the transcoder's (returns at once).
    void sweepImportLeftovers() { imports.sweepLeftovers(); }

    void setAutomationCues (const core::Json& payload) override { playbackReporter.automation.setAutomationCues (payload); }
    void setUseCoreAutomation (bool enabled) override { playbackReporter.automation.setUseCoreAutomation (enabled); }
    juce::var getNativeStateSnapshot() override;

    //==============================================================================
    void reset() override;
    void resetFast() override;

    // The snapshot reads atomics only; the song id's copy takes no lock with `tryOnly` (the audio thread).
    TransportSnapshot getTransportSnapshot() const noexcept override { return transport.snapshot(); }
    bool copyActiveSongId (char* out, size_t capacity, bool tryOnly = false) const noexcept override { return session.copyActiveSongId (out, capacity, tryOnly); }
    juce::AudioDeviceManager& getDeviceManager() override { return devices.getDeviceManager(); }
    MultiBusRouter& getRouter() override { return graph.getRouter(); }
    EngineMemoryUsage getMemoryUsage() const override;
    std::vector<BusStretchRatio> getBusStretchRatios() const override;
    RenderFaultCounts getRenderFaults() const override;

    // Base classes: the 16 ms tick (its steps in order), the MIDI driver's thread (queues the
    // message for one posted drain, under the input queue's lock only) and the device manager.
    void timerCallback() override;
    void handleIncomingMidiMessage (platform::MidiInputPort* port, const juce::MidiMessage& message) override { midi.queueIncomingMessage (port, message); }
    void changeListenerCallback (juce::ChangeBroadcaster* source) override { devices.changeListenerCallback (source); }

    //==============================================================================
    // The test accessors, one per part.
    EngineGraph& getGraphForTesting() override { return graph; }
    Devices& getDevicesForTesting() override { return devices; }
    ActiveSession& getSessionForTesting() override { return session; }
    Transport& getTransportForTesting() override { return transport; }
    Playback& getPlaybackForTesting() override { return playback; }
    PlaybackReporter& getPlaybackReporterForTesting() override { return playbackReporter; }
    Counts& getCountsForTesting() override { return counts; }
    ClickSections& getClickSectionsForTesting() override { return clickSections; }
    Overlap& getOverlapForTesting() override { return overlap; }
    Loops& getLoopsForTesting() override { return loops; }
    LiveStretch& getLiveStretchForTesting() override { return liveStretch; }
    Mixer& getMixerForTesting() override { return mixer; }
    Routing& getRoutingForTesting() override { return routing; }
    PadBank& getPadBankForTesting() override { return pads; }
    Midi& getMidiForTesting() override { return midi; }
    SyncOut& getSyncOut() noexcept { return syncOut; }
    Assets& getAssetsForTesting() override { return assets; }
    AutomationPlayer& getAutomationPlayerForTesting() override { return playbackReporter.automation; }
    SongLoads& getSongLoadsForTesting() override { return loads; }
    PreloadSlot& getPreloadSlotForTesting() override { return preloadSlot; }
    ::quorvelle::PreloadActivation& getPreloadActivationForTesting() override { return preloadActivation; }
    StemStretch& getStemStretchForTesting() override { return stemStretch; }
    ExportHandover& getExportHandoverForTesting() override { return exportHandover; }
    MixExport& getMixExportForTesting() override { return exportHandover.mixExport; }
    juce::AudioFormatManager& getFormatManagerForTesting() override { return loads.getFormats(); }

    void setInitialiseHeldForTesting (bool held) override { life.heldForTesting = held; }
    void markInitialiseCompleteForTesting() override { life.complete = true; }
    void activateSongForTesting (const juce::String& songId, double sessionRate, double bpm, double lengthSeconds = 0.0) override;
    void addLoadedTrackForTesting (const juce::String& id, std::unique_ptr<LoadedTrack> track) override;
    LoadedTrack& addTrackForTesting (const juce::String& trackId, const juce::String& instrumentType, juce::PositionableAudioSource* source) override;
    void enablePadSlotsForTesting (float base1, float base2) override;

    MixerProbe getMixerProbeForTesting() const override;
    CountRowsProbe getCountRowsProbeForTesting() const override;
    void setCountFlagsForTesting (bool standaloneActive, bool running, bool primed) override;

private:
    friend struct EngineWiring;

    // The click and count settings keep no state of their own: one is made for each call, over the
    // time signature, the count-in switch, the sources and the settings file.
    ClickSettings clickSettings();

    // A play or a resume asked while the live stretchers for the tempo and key asked for are still
    // being built is held, not waited for: it starts once they are in place (or after
    // `LiveStretch::startWaitMs` without them); the last start asked wins, and a pause, a stop or a
    // reset drops it. Message thread.
    void startWhenStretchersAllow (std::function<void()> start);
    void dropHeldStart();
    // The halves of a reset of a song the next one replaces while it plays (SessionReset).
    void letSongWorkersGo (bool fast);
    void retireSongUnderNext (bool fast);
    // A song switched in under the playing one at another rate plays through a chain still prepared
    // at the song before's rate: the tick prepares it again at the song's once the transport stands,
    // where the song stays. Message thread.
    void prepareStandingSongChain();
    void releaseHeldStart (bool inPlace);
    struct HeldStart
    {
        std::function<void()> start;
        double sinceMs = 0.0;
        uint32_t generation = 0;
    } heldStart;

    // With the Link session's start/stop sync on, the song starts when a peer starts the session (on
    // its bar) and stops when a peer stops it; following its tempo, the session's tempo becomes the
    // live tempo while the song stands. Message thread, from the tick.
    void followLinkSession();
    struct LinkFollow
    {
        bool sessionWasPlaying = false;
        double askedTempo = 0.0, tempoAfterAsk = 0.0;
    } linkFollow;

    struct Liveness
    {
    };
    // What the owner gives the engine: the sink of every event and the storage root in force.
    struct Host
    {
        const EventSink eventSink;
        const std::function<juce::File()> storageRoot;
    };
    // The engine's life: the token every posted closure checks (`token` is reset when the engine
    // goes; `weak` is a copy no one writes, for closures posted from any thread: the pads' workers,
    // the MIDI drain), and its start-up (the start-up thread owns the device manager while `running`).
    struct Life
    {
        std::shared_ptr<Liveness> token { std::make_shared<Liveness>() };
        const std::weak_ptr<Liveness> weak { token };
        std::atomic<bool> complete { false }, running { false };
        double startMs = 0.0;
        bool heldForTesting = false;
    };

    const Host host;
    Life life;
    // The engine's side of each part's client interface (EngineWiring.h). They hold only the
    // engine, so they are made first and go last.
    const std::unique_ptr<EngineLinks> links;

    Midi midi;
    // The playback graph and the flags it reads; declared before everything that reaches into it.
    EngineGraph graph;
    // The tick's log of the router's output guard and of the silence for lateness.
    RenderFaultLog renderFaultLog;
    Devices devices;
    // MIDI clock and timecode out, told every block by the router.
    SyncOut syncOut { midi.portSystem(), graph.metronomeSlot(), graph.countInSlot() };
    ActiveSession session { graph.sessionPresentFlag() };
    // The song load, with the readers every stem, pad, cue and import opens through.
    SongLoads loads;
    Assets assets;
    // The indication recordings, decoded on workers of their own (after the formats they read with).
    Indications indications;
    Counts counts;
    Overlap overlap;
    Mixer mixer;
    Routing routing;
    Imports imports;
    PreloadSlot preloadSlot;
    ::quorvelle::PreloadActivation preloadActivation;
    LiveStretch liveStretch;
    Transport transport;
    PlaybackReporter playbackReporter;
    ClickSections clickSections;
    Playback playback;
    Loops loops;
    // The export drives the graph: it goes before what it renders.
    ExportHandover exportHandover;
    // After what its threads touch (the formats, the device rate, the token, the pad mixer): its end
    // waits for the pad threads before any of that goes.
    PadBank pads;
    // Its processor is made by the first job and kept; it goes first, waiting for its workers.
    StemStretch stemStretch;

    JUCE_DECLARE_NON_COPYABLE (AudioEngine)
};
} // namespace quorvelle
