#pragma once

#include "audio/engine/Assets.h"
#include "audio/engine/CheckedPropertiesFile.h"
#include "audio/engine/ClickSettings.h"
#include "audio/engine/Devices.h"
#include "audio/engine/EngineGraph.h"
#include "audio/engine/EngineOperations.h"
#include "audio/engine/ExportHandover.h"
#include "audio/engine/Imports.h"
#include "audio/engine/LiveStretch.h"
#include "audio/engine/PadBank.h"
#include "audio/engine/Midi.h"
#include "audio/engine/Mixer.h"
#include "audio/engine/PreloadActivation.h"
#include "audio/engine/PreloadSlot.h"
#include "audio/engine/Routing.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/engine/SongLoads.h"
#include "audio/engine/StemStretch.h"
#include "audio/engine/PadWorkers.h"
#include "audio/graph/BusRenderPool.h"
#include "audio/graph/ChainSources.h"
#include "audio/graph/CountIn.h"
#include "audio/graph/CountInAudioSource.h"
#include "audio/graph/CueAudioSource.h"
#include "audio/graph/GainStages.h"
#include "audio/graph/GroupBus.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/MultiBusRouter.h"
#include "audio/graph/OverlaySampleSource.h"
#include "audio/graph/SongTransportSource.h"
#include "audio/graph/SourcePlayer.h"
#include "audio/graph/StretcherBuilder.h"
#include "audio/graph/ZeroLatencyResamplingSource.h"
#include "audio/loading/LoadClient.h"
#include "audio/loading/MixExport.h"
#include "audio/loading/OfflineStretch.h"
#include "audio/loading/PeakGenerator.h"
#include "audio/loading/Preloader.h"
#include "audio/loading/SongLoader.h"
#include "audio/loading/StretchJobs.h"
#include "audio/loading/WaveformPeaks.h"
#include "audio/loading/StemDecodePool.h"
#include "audio/loading/StemReaders.h"
#include "audio/loading/StemSamples.h"
#include "audio/transport/AutomationPlayer.h"
#include "audio/transport/ClickSections.h"
#include "audio/transport/Counts.h"
#include "audio/transport/Loops.h"
#include "audio/transport/Overlap.h"
#include "audio/transport/PlaybackReporter.h"
#include "audio/transport/Playback.h"

#include "audio/transport/Transport.h"
#include "platform/EventSink.h"
#include "platform/JackAudioDevice.h"
#include "platform/MidiPorts.h"
#include "core/Automation.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

namespace quorvelle
{
// The audio engine: owns the devices, the player and the whole playback graph (16 group
// buses, the music path, click, guide, pads, count-in and overlays, all feeding the router), and
// reports to the front end through its EventSink.
//
// Threads: constructed and destroyed on the message thread; `initialise` runs once on the start-up
// thread; every other operation runs on the message thread. The audio thread pulls the graph and
// runs the callbacks the constructor installs; those callbacks store atomics and raise requests
// (no allocation). The one lock among them is JUCE's transport callback lock, taken when the count-in
// completion or the overlap hand-off starts the transport (`Transport::startAt`); the tick's
// position reads hold it briefly, so that start may wait for one of them. Closures the engine
// posts carry a liveness token and are dropped once the engine is gone.
// Owns: the playback graph (`graph`), the workers, the devices (with the settings file) and the asset loader thread.
class AudioEngine final : public EngineOperations,
                          public juce::Timer,
                          public platform::MidiInputHandler,
                          public juce::ChangeListener
{
public:
    // The spoken-cue source of the graph, under the name the engine's callers use.
    using CueAudioSource = ::quorvelle::CueAudioSource;

    // One loaded stem (audio/loading/SongLoader.h); owned by `tracks` or by a preloaded session.
    using LoadedTrack = ::quorvelle::LoadedTrack;

    // Encoded bytes of a stem fetched over HTTP, kept for the waveform peaks.
    using DownloadedSource = ::quorvelle::DownloadedSource;
    // Computes a song's waveform peaks (audio/loading/PeakGenerator.h).
    using PeakGeneratorThread = ::quorvelle::PeakGenerator;
    PeakGenerator& getPeakGeneratorForTesting() { return *loads.peakGenerator; }
    // The song loader's records and the loader itself (audio/loading/SongLoader.h).
    using TrackLoadEntry = ::quorvelle::TrackLoadEntry;
    using TrackLoadResult = ::quorvelle::TrackLoadResult;
    using ComplementFillJob = ::quorvelle::ComplementFillJob;
    using StretchCacheStem = ::quorvelle::StretchCacheStem;
    using StretchCacheActivation = ::quorvelle::StretchCacheActivation;
    using TrackLoaderRequest = ::quorvelle::TrackLoaderRequest;
    using TrackLoaderThread = ::quorvelle::SongLoader;
    void finalizeTrackLoad (std::shared_ptr<TrackLoadResult> result, int ticket) { loads.finalizeTrackLoad (std::move (result), ticket); }
    // The message thread's end of a stretch-cache load: builds the decoded stems into the graph
    // and answers SESSION_LOADED, unless a newer load or a cancel took the ticket meanwhile.
    void finishStretchCacheActivation (std::shared_ptr<StretchCacheActivation> activation, int ticket)
    {
        loads.finishStretchCacheActivation (std::move (activation), ticket);
    }
    TrackLoaderThread& getTrackLoader() { return *loads.trackLoader; }
    int getLoadTicket() const { return loads.loadTicket; }
    SongLoads& getSongLoadsForTesting() { return loads; }
    // The song resampler in force (null before the first load), for tests and diagnostics.
    ZeroLatencyResamplingSource* getSongResampler() const { return graph.songResampler.get(); }
    const std::map<juce::String, std::unique_ptr<LoadedTrack>>& getLoadedTracks() const { return session.tracks; }
    // The preloader's records and the preloader itself (audio/loading/Preloader.h).
    using PreloadedTrack = ::quorvelle::PreloadedTrack;
    using PreloadedSession = ::quorvelle::PreloadedSession;
    using PreloadRequest = ::quorvelle::PreloadRequest;
    using PreloadThread = ::quorvelle::Preloader;
    // Which tracks of a session a count-overlay buffer mixes, and the mix (PreloadSlot.h).
    using OverlayKind = PreloadSlot::OverlayKind;
    static std::unique_ptr<juce::AudioBuffer<float>> buildCountOverlayBuffer (const PreloadedSession& session, double startSec,
                                                                              double endSec, OverlayKind kind)
    {
        return PreloadSlot::buildCountOverlayBuffer (session, startSec, endSec, kind);
    }
    // Message thread: a cache-only session is reported and dropped, any other fills the slot.
    void finalizePreload (std::shared_ptr<PreloadedSession> session) { preloadSlot.finalizePreload (std::move (session)); }
    PreloadThread& getPreloader() { return preloadSlot.getPreloader(); }
    std::shared_ptr<const PreloadedSession> getPreloadedSession() const { return preloadSlot.preloadedSession; }
    bool isHeadOnlyLoadFlagSet() const noexcept { return preloadSlot.headOnlyLoadRunning; }
    PreloadSlot& getPreloadSlotForTesting() { return preloadSlot; }
    using LoadedPad = ::quorvelle::LoadedPad;
    using PadStream = ::quorvelle::PadStream;

    // Bytes of sample storage held by the engine, by owner (diagnostics).
    struct EngineMemoryUsage
    {
        juce::int64 tracksBytes = 0, tracksOrigBytes = 0, padsBytes = 0, padRingBytes = 0, preloadBytes = 0,
                transcoderBytes = 0, cueBytes = 0, overlayBytes = 0;
    };

    struct BusStretchRatio
    {
        juce::String busId;
        float ratio = 1.0f;
    };

    // `sink` carries every event, called from any thread (an empty sink drops them); `storageRoot`
    // answers the storage root in force (the settings file and BACKEND_READY use it).
    AudioEngine (EventSink sink, std::function<juce::File()> storageRoot);
    ~AudioEngine() override;

    //==============================================================================
    // Available physical memory in bytes; all bits set when the query fails. Installed by the
    // owner right after construction.
    std::function<juce::uint64()> memoryProbe;

    //==============================================================================
    // Events and log.
    // Sends DEBUG_LOG {message} through the sink (when set) on the calling thread, then writes the
    // line to the logger. Not for the audio thread: the graph's lines go through AudioThreadLog.
    void debugLog (const juce::String& line) override;
    // Sends `payload` through the sink on the calling thread (when set).
    void sendEvent (const juce::var& payload);
    // Posts `payload` to the message thread; it is sent there while the engine still exists.
    void postEvent (const juce::var& payload);
    // Posts `work` to the message thread; it runs only while the engine still exists.
    void postToMessageThread (std::function<void()> work) const;
    // What the loading workers may ask of the engine: posts guarded by its liveness, its log, its
    // event sink and its formats.
    LoadClient makeLoadClient();

    //==============================================================================
    // Start-up.
    void initialise();
    bool isInitialiseComplete() const { return initialiseComplete.load(); }
    // Lets a start-up that waits for the message thread go on without it; the owner calls it on
    // the message thread before it waits for the start-up thread to end.
    void releaseStartupWait() const noexcept { devices.releaseStartupWait(); }
    double getDeviceSampleRate() const { return deviceSampleRate.load(); }
    void sendBackendReady();
    juce::var makeBackendReadyEvent() const;
    void logStartupStep (const juce::String& step);
    // Loads the cue and click samples (audio/engine/Assets.h); runs on the asset loader thread and
    // stops between folders when the engine is being destroyed.
    void loadAssetFolders() { assets.loadAssetFolders(); }

    // The asset folder `name` under "public" or "frontend" in `start` or one of its nine ancestors.
    // `base` receives the "frontend" folder when the hit is under it, else an empty path.
    static juce::File findAssetFolder (const juce::File& start, const juce::String& name, juce::File& base)
    { return Assets::findAssetFolder (start, name, base); }

    //==============================================================================
    // Graph access (message thread).
    juce::AudioDeviceManager& getDeviceManager() { return devices.deviceManager; }
    juce::AudioFormatManager& getFormatManager() { return formatManager; }
    MultiBusRouter& getRouter() { return *graph.router; }
    MetronomeAudioSource& getMetronome() { return *graph.metronome; }
    CueAudioSource* getCueSource() { return graph.cue.get(); }
    CountInAudioSource& getCountIn() { return *graph.countIn; }
    GroupBus* getGroupBus (const juce::String& name) { return graph.getGroupBus (name); }
    const std::map<juce::String, std::unique_ptr<GroupBus>>& getGroupBuses() const { return graph.groupBuses; }
    juce::AudioTransportSource& getMasterTransport() { return graph.masterTransport; }
    // The music path's end (the song resampler's input at activation) and its loop region.
    juce::PositionableAudioSource& getMusicPathEnd() { return *graph.splitRouter; }
    LoopRegionSource& getLoopRegion() { return *graph.loopRegion; }
    EngineGraph& getGraphForTesting() { return graph; }

    // Live stretch on the buses (LiveStretch): the one writer of the buses' bypass, with the router's
    // delay of the song-locked direct sources by the stretchers' latency in force.
    void setStretchBypass (bool bypass) { liveStretch.setStretchBypass (bypass); }
    bool isStretchBypassed() const noexcept { return liveStretch.isStretchBypassed(); }
    bool liveStretchersReady() const { return liveStretch.liveStretchersReady(); }
    bool isLiveStretchWanted() const noexcept { return liveStretch.isLiveStretchWanted(); }
    int getLiveStretchLatencySamples() const { return liveStretch.getLiveStretchLatencySamples(); }
    void applyLiveStretchRule() { liveStretch.applyLiveStretchRule(); }
    LiveStretch& getLiveStretchForTesting() { return liveStretch; }
    // After the stems or the tempo changed (a load, an activation, an offline stretch, SET_BPM): the
    // armed loop region and sample-accurate boundary seek, kept in song time, are armed again in
    // samples of the stems now playing.
    void rearmAfterStftFlip() { loops.rearmAfterStftFlip(); }

    // The active song, published with the router's session flag. Other threads read the id
    // through `copyActiveSongId` (under a spin lock); the audio thread try-locks.
    void setActiveSongId (const juce::String& songId);
    juce::String getActiveSongId() const { return session.getActiveSongId(); }
    // Copies the id into `out` (NUL-terminated, cut at a character boundary); false when it could
    // not be read now (`tryOnly` and the lock busy) or no song is active.
    bool copyActiveSongId (char* out, size_t capacity, bool tryOnly = false) const noexcept
    {
        return session.copyActiveSongId (out, capacity, tryOnly);
    }

    // Automation, message thread only.
    void setAutomationCues (const core::Json& payload) override { automation.setAutomationCues (payload); }
    void setUseCoreAutomation (bool enabled) override { automation.setUseCoreAutomation (enabled); }
    bool isUsingCoreAutomation() const { return automation.isUsingCoreAutomation(); }
    const std::vector<core::AutomationCue>& getAutomationCues() const { return automation.getAutomationCues(); }
    const std::vector<core::AutomationOverride>& getAutomationOverrides() const { return automation.getAutomationOverrides(); }
    const core::AutomationState& getAutomationBaseState() const { return automation.getAutomationBaseState(); }
    const core::AutomationSongMap& getAutomationSongMap() const { return automation.getAutomationSongMap(); }
    AutomationPlayer& getAutomationPlayerForTesting() { return automation; }

    // Indications: recorded messages that the cue source speaks at song positions. Message thread.
    void loadIndicationToRam (const juce::String& indicationId, const juce::String& filePath, const juce::String& fallbackPath) override;
    void unloadIndicationFromRam (const juce::String& indicationId) override;
    void clearIndications() override;
    void setIndicationSchedule (const juce::var& schedule) override;

    //==============================================================================
    // The bridge's operations (see EngineOperations). Message thread.
    double getCurrentBpm() const override { return transport.currentBpm.load(); }

    // Transport.
    void play (bool fromStart, bool forceCountIn, double startPosition, const juce::String& sectionKey, bool sectionPreRoll,
               double countInBpm, int countInNumerator, int countInDenominator, double countInTruncateSec) override
    {
        playback.play ({ fromStart, forceCountIn, startPosition, sectionKey, sectionPreRoll,
                         { countInBpm, countInNumerator, countInDenominator, countInTruncateSec } });
    }
    void stop() override { playback.stop(); }
    void pause() override { playback.pause(); }
    void resume() override { playback.resume(); }
    void seek (double positionSeconds) override { playback.seek (positionSeconds); }
    void emitFadeDiag (bool fadeOut, float durationSeconds) override { playback.emitFadeDiag (fadeOut, durationSeconds); }
    void fullReset() override { playback.fullReset(); }
    // Ends the active session: workers signalled, transport stopped, tracks destroyed, pads by
    // their continue flags, the preloaded session unless preserved. `resetFast` keeps the active
    // song id and the preloaded slot for a song-to-song activation.
    void reset();
    void resetFast();
    // One pad slot (1 or 2) at a reset: kept playing, faded out or silenced by its flags.
    void resetPadSlot (int slot) { pads.resetPadSlot (slot); }
    // Forgets the pad files that failed to decode (a new song may bring them back).
    void clearFailedPadFiles() { pads.clearFailedPadFiles(); }

    // The transport as other threads see it (the redundancy link's workers): stored once per
    // audio block and wherever the message thread starts, stops or moves the transport.
    using TransportSnapshot = ::quorvelle::TransportSnapshot;
    TransportSnapshot getTransportSnapshot() const noexcept { return transport.snapshot(); }
    // Stores the transport's state for `getTransportSnapshot`. Any thread; no lock, no allocation.
    void publishTransportState (int64_t positionSamples, double sampleRate, bool playing) noexcept
    {
        transport.publish (positionSamples, sampleRate, playing);
    }

    // Readers of stems. The engine's copy of the reader policy (pads, rebuilds of original
    // buffers): fetched bytes are copied into the reader. Any thread; the caller owns the reader.
    using PaddedAudioFormatReader = ::quorvelle::PaddedAudioFormatReader;
    std::unique_ptr<juce::AudioFormatReader> createReader (const juce::String& url) { return loads.createReader (url); }
    // ---- Transport, timer and reset (AudioEngineTransport.cpp, AudioEngineTimer.cpp, AudioEngineReset.cpp) ----
    // Song time is seconds of the song at its recorded tempo; the transport runs in transport time:
    // songTime / tempoRatio + songTimeOffset (the stretcher delay, 0 while the stems carry none).
    double getTempoRatio() const noexcept { return transport.getTempoRatio(); }
    double transportSecondsForSongTime (double songTime) const noexcept { return transport.transportSecondsForSongTime (songTime); }
    double songTimeForTransportSeconds (double seconds) const noexcept { return transport.songTimeForTransportSeconds (seconds); }
    // Moves the click to a song time and the cue source to its transport position.
    void syncMetronomePosition (double songTime) { playback.syncMetronomePosition (songTime); }
    // One debug line of the transport's timing ("[STRETCH-DIAG] " + tag); changes nothing.
    void logStretchDiagnostics (const juce::String& tag) { playback.logStretchDiagnostics (tag); }
    int getCountInPhase() const noexcept { return counts.countInPhase.load(); }
    bool isCountHeld() const noexcept { return graph.flags.countInRunning.load(); }
    bool isPlaybackGateOpen() const noexcept { return graph.flags.playbackGate.load(); }
    bool isSessionReadyNow() const noexcept { return session.isSessionReady; }
    double getPendingStartPosition() const noexcept { return transport.pendingSeekSeconds; }
    const ClickSections& clickSectionsPart() const noexcept { return clickSections; }
    const Counts& countsPart() const noexcept { return counts; }
    CosineSmoothedGainAudioSource* getMusicGain() noexcept { return graph.musicGain.get(); }
    const Transport& transportPart() const noexcept { return transport; }
    Playback& getPlaybackForTesting() { return playback; }
    PlaybackReporter& getPlaybackReporterForTesting() { return playbackReporter; }
    int getStretchTicket() const noexcept { return stemStretch.stretchTicket; }
    float getCurrentSemitones() const noexcept { return liveStretch.getCurrentSemitones(); }
    juce::String getCurrentLoadingSongId() const { return session.currentLoadingSongId; }
    bool hasPreloadedSession() const noexcept { return preloadSlot.preloadedSession != nullptr; }

    // Tests, until the song load builds sessions: turns the stems attached to the buses into the
    // active song (the song resampler over the music path plays through the master transport) at
    // `sessionRate` and `bpm`, ready to play; a song without stems lasts `lengthSeconds`.
    void activateSongForTesting (const juce::String& songId, double sessionRate, double bpm, double lengthSeconds = 0.0);
    void setTempoForTesting (double bpm) { transport.currentBpm = bpm; }
    void setCurrentLoadingSongIdForTesting (const juce::String& songId) { session.currentLoadingSongId = songId; }
    void setPreloadedSessionForTesting (std::shared_ptr<PreloadedSession> session) { preloadSlot.preloadedSession = std::move (session); }
    void armPreserveSessionForTesting() { preloadSlot.armPreserveSession(); }
    // ---- end of transport, timer and reset ----

    // Song load.
    void loadSession (const juce::var& tracks, const juce::var& sections, const juce::var& beatmap, const juce::var& timeSignature,
                      const juce::var& peakTracks, double bpm, int numBars, const juce::String& songId, bool skipPeaks,
                      double audioLeadPadSec) override;
    void cancelLoad() override;
    void setPendingLoad (double bpm, const juce::var& tracks) override;
    void updateMidiCues (const juce::var& cues) override { midi.updateMidiCues (cues); }
    bool activateFromStretchCache (const juce::String& songId, double stretchBpm, double stretchSemitones, const juce::var& sections,
                                   const juce::var& beatmap, int numBars, const juce::var& timeSignature, bool skipPeaks,
                                   const juce::var& peakTracks, double audioLeadPadSec) override;
    void applyStretch (double bpm, float semitones) override;

    // Preload, activation and overlap transitions.
    void startPreload (const juce::var& tracks, const juce::var& sections, double bpm, const juce::var& beatmap, int numBars,
                       const juce::String& songId, const juce::var& timeSignature, double stretchBpm, double stretchSemitones,
                       bool cacheOnly, const juce::var& peakTracks, double countOverlayStartSec, double countOverlayEndSec,
                       double durationSec, bool headOnly, double headStartSec, double headLengthSec, double audioLeadPadSec) override;
    void activatePreloaded (const juce::String& songId, bool autoPlay, double startPosition, bool fastReset, bool countIn,
                            const juce::String& countInSectionKey, double countInStartPosition, double countInBpm,
                            int countInNumerator, int countInDenominator, bool countInRegion, double regionStartPos,
                            double regionEndPos, bool regionVoiceInt, bool countStrip, double countClickVolumeDb,
                            bool countClickMuted, double countGuideVolumeDb, bool countGuideMuted, double regionVoiceDelaySec,
                            double regionVoiceSpanSec) override;
    void evictPreloadedSession (const juce::String& reason) override { preloadSlot.evictPreloadedSession (reason); }
    void cancelPreload() override { preloadSlot.cancelPreload(); }
    void preserveActiveAsPreload() override { preloadSlot.preserveActiveAsPreload(); }
    juce::String getPreloadedSongId() const override { return preloadSlot.getPreloadedSongId(); }
    void armPreserveSession() override;
    void scheduleOverlapTransition (const juce::String& songId, double startPosition, double songEndTime, bool fadeIn,
                                    double fadeDuration, bool startImmediately) override;
    void startCountOverlay (double countOverlayStartSec, double countOverlayEndSec, bool overlayDrivesHandoff) override;
    void cancelOverlapTransition() override;
    void setQueuedIsLinearSongMap (bool linear) override;

    // Loops and seeks, tempo and key.
    void loopSeek (double positionSeconds) override { loops.loopSeek (positionSeconds); }
    void setLoopRegion (double start, double end, bool active) override { loops.setLoopRegion (start, end, active); }
    void setBoundarySeek (double triggerTime, double targetPosition, bool active) override { loops.setBoundarySeek (triggerTime, targetPosition, active); }
    void setBoundarySeekSA (double triggerTime, double targetPosition, bool active) override { loops.setBoundarySeekSA (triggerTime, targetPosition, active); }
    void setBpm (double bpm) override { liveStretch.setBpm (bpm); }
    void setPitch (float semitones) override { liveStretch.setPitch (semitones); }
    void transposeOverride (const juce::String& trackId, bool force) override { liveStretch.transposeOverride (trackId, force); }

    // Click sections.
    void startClickSection (const juce::String& entryId, const juce::String& mode, double bpm, int numerator, int denominator, int bars,
                            double nextSeekTarget, const juce::var& indications, const juce::String& warningIndicationId,
                            const juce::String& warningSectionName, const juce::String& warningSelfIndicationId,
                            const juce::String& warningSelfSectionName, bool repeatOnce, bool suppressFirstFire) override;
    void cancelClickSection() override;
    void deactivateLoop() override;
    void reactivateLoop() override;
    void setRepeat (const juce::String& entryId, bool repeat) override;
    void setLoopFixed (const juce::String& entryId, bool enabled) override;
    void setNextSeekTarget (const juce::String& entryId, double target, const juce::String& warningIndicationId,
                            const juce::String& warningSectionName) override;

    // Counts and count jumps.
    void startStandaloneCountIn (double bpm, int numerator, int denominator, const juce::String& sectionKey, bool renderClicks,
                                 bool renderVoice, float clickGain, float voiceGain) override;
    void startCountRegionVoice (double bpm, int numerator, int denominator, double regionStartSec, double regionEndSec,
                                double voiceDelaySec, double voiceSpanSec, bool armAfterCountIn, const juce::String& sectionKey,
                                double sampleRate) override;
    void cancelStandaloneCountIn() override;
    void setCountInLoopsRemaining (int remaining) override;
    void updateCountInSection (const juce::String& sectionName) override;
    void setBoundaryCountJump (bool active) override;
    void setCountJumpTempo (double bpm, int numerator, int denominator, double truncateSec) override;
    void updateCountJumpSeekTarget (double timeSeconds) override;
    // Pre-builds the count of a boundary count-jump target; deferred while a count runs.
    void primeCountJump (double bpm, int numerator, int denominator, double truncateSec);
    // Audio thread, from the loop-region source's position callback, with the new position and its
    // song time: starts an armed count jump (landing on `position`), then speaks the count-voice
    // overlay again when the song time lands in its window. Atomics only.
    void onCountPosition (int64_t position, double songTime) noexcept;

    // Beat lists of the click and cue sources.
    void setCueBeatmap (const std::vector<double>& times) override;
    void setLiveBeatmap (const std::vector<double>& times, const std::vector<int>& beatNumbers) override;

    // The count-jump and transition state the count rows write, as the tests read it back.
    using CountJumpTempo = ::quorvelle::CountJumpTempo;
    struct CountRowsProbe
    {
        bool boundaryCountJump = false, countJumpPrimed = false, queuedIsLinearSongMap = false, preserveSessionArmed = false;
        bool standaloneCountInActive = false, countInRunning = false;
        CountJumpTempo countJumpTempo;
        bool countJumpActive = false, countJumpFallbackRequested = false, overlayDeferred = false;
        int64_t countJumpLanding = -1;
        double countRegionStart = -1.0, countRegionEnd = -1.0;
    };
    CountRowsProbe getCountRowsProbeForTesting() const;
    // Raises the count flags and the primed flag as a running count and a primed jump leave them.
    void setCountFlagsForTesting (bool standaloneActive, bool running, bool primed);

    // Export guard. `cancelExportAndWait` comes first in every command that changes the graph, the
    // device or the transport: a running export is cancelled, waited for and given back (its
    // EXPORT_MIX_CANCELLED sent) before it returns. `runAfterExport` runs `work` at once, or, while an
    // export runs, right after the engine is given back and before the export's final event.
    void cancelExportAndWait() override;
    void runAfterExport (std::function<void()> work) override;

    //==============================================================================
    // Mix export (audio/loading/MixExport.h, the engine's side in ExportHandover.h): the song
    // rendered offline through the graph into a 16-bit WAV or a 320 kbps MP3 file. The render
    // thread ("ExportMix") only renders and writes; the message thread closes and reopens the
    // device, saves and restores the engine state and sends the final event.
    using ExportJob = ::quorvelle::ExportJob;
    using OfflineMixRenderer = ::quorvelle::OfflineMixRenderer;

    // Message thread. A job that arrives while another is in flight is dropped with a log line.
    void startExportMix (ExportJob job) override;
    // Message thread: asks the render to stop; its end is reported as EXPORT_MIX_CANCELLED.
    void cancelExportMix() override;
    // True from an accepted job until the engine has been given back.
    bool isExportInFlight() const noexcept { return exportHandover.mixExport.isExportInFlight(); }

    //==============================================================================
    // Settings file, device list and device configuration (the devices own them). Message thread,
    // except where noted.

    // Opens "audio-settings.xml" in the storage root (creating the root), replacing the open file.
    // Start-up thread (from initialise) or message thread.
    void initSettingsFile() { devices.initSettingsFile(); }
    // Writes the device keys and saves at once (nothing without a settings file).
    void saveAudioSettings() { devices.saveAudioSettings(); }
    // Applies the saved plain values (driver, device, rate, buffer size). True when a saved setup
    // was applied without error.
    bool loadAudioSettings() { return devices.loadAudioSettings(); }
    void reopenSettingsFile() override { devices.reopenSettingsFile(); }

    void sendAudioDeviceList() override { devices.sendAudioDeviceList(); }
    void setAudioDriver (const juce::String& driver) override { devices.setAudioDriver (driver); }
    void setAudioDevice (const juce::String& device) override { devices.setAudioDevice (device); }
    void setDeviceSampleRate (double rate) override { devices.setDeviceSampleRate (rate); }
    void setDeviceBufferSize (int size) override { devices.setDeviceBufferSize (size); }
    void ensureOutputChannels (int numChannels) { devices.ensureOutputChannels (numChannels); }
    void showDeviceControlPanel() override { devices.showDeviceControlPanel(); }

    void recalcResamplerRatio (const juce::String& reason) { devices.recalcResamplerRatio (reason); }
    void followDeviceRate (const juce::String& reason) { devices.followDeviceRate (reason); }
    void refreshLiveStretchForPreparedRate() { liveStretch.refreshLiveStretchForPreparedRate(); }
    void sendAudioConfigError (const juce::String& operation, const juce::String& error) override
    {
        devices.sendAudioConfigError (operation, error);
    }

    double getSessionSampleRate() const { return session.sessionSampleRate; }
    void setSessionSampleRate (double rate) { session.sessionSampleRate = rate; }
    CheckedPropertiesFile* getSettingsFile() { return devices.settingsFile.get(); }
    Devices& getDevicesForTesting() { return devices; }

    //==============================================================================
    // Imports (message thread, audio/engine/Imports.h): the transcoder is created by the first job
    // and converts into FLAC below the storage root; its events go through the sink. Cancelling
    // drains the queue and flags the running jobs.
    void enqueueTranscode (const juce::String& id, const juce::String& trackId, const juce::String& subfolder, const juce::String& filename,
                           const juce::String& base64Data) override { imports.enqueueTranscode (id, trackId, subfolder, filename, base64Data); }
    void enqueueTranscodeFromPath (const juce::String& id, const juce::String& trackId, const juce::String& subfolder, const juce::String& filename,
                                   const juce::String& sourcePath, bool deleteSourceAfterRead) override
    { imports.enqueueTranscodeFromPath (id, trackId, subfolder, filename, sourcePath, deleteSourceAfterRead); }
    void cancelTranscodes() override { imports.cancelTranscodes(); }

    //==============================================================================
    // Diagnostics.
    std::vector<BusStretchRatio> getBusStretchRatios() const;
    juce::var getNativeStateSnapshot();
    EngineMemoryUsage getMemoryUsage() const;

    //==============================================================================
    // Hand-off callbacks the router runs on the audio thread (installed by the constructor).
    void onCountJumpEnd() noexcept;
    void onOverlapAutoStart() noexcept;
    void onCountInComplete() noexcept { playback.onCountInComplete(); }
    // `samplesFromThere`: the samples at the end of the song chain's block that come from the new
    // position (the click repositions on the same sample).
    void onTransportPosition (int64_t newPosition, double sampleRate, int samplesFromThere) noexcept
    {
        loops.onTransportPosition (newPosition, sampleRate, samplesFromThere);
    }

    //==============================================================================
    // Base classes.
    void timerCallback() override;
    // The MIDI driver's thread: filters the message and queues it for one posted MIDI_INPUT_MESSAGE
    // drain; takes only the input queue's lock.
    void handleIncomingMidiMessage (platform::MidiInputPort* source, const juce::MidiMessage& message) override
    {
        midi.queueIncomingMessage (source, message);
    }
    void changeListenerCallback (juce::ChangeBroadcaster* source) override { devices.changeListenerCallback (source); }

    //==============================================================================
    // Output routing, split monitor, channel overrides; device loss and reconnection.
    // Message thread.

    // The bus a track of this instrument type feeds: the user's per-type override, else the fixed
    // table ("aux" for unknown types).
    juce::String getBusForInstrument (const juce::String& instrumentType) const { return routing.getBusForInstrument (instrumentType); }
    // The track's own override when it is one of the 16 bus names, else getBusForInstrument.
    juce::String resolveTrackBus (const juce::String& busOverride, const juce::String& instrumentType) const
    {
        return routing.resolveTrackBus (busOverride, instrumentType);
    }
    // Replaces the per-type overrides and re-attaches every loaded track to its bus.
    void setChannelOverrides (const juce::var& overrides);
    // Routes buses and direct sources to device outputs; refuses the whole routing (AUDIO_CONFIG_ERROR
    // "setBusRouting") when a channel is invalid or the device has too few outputs.
    void setBusRouting (const juce::var& routes) { routing.setBusRouting (routes); }
    void setSplitMonitor (bool enabled) { routing.setSplitMonitor (enabled); }
    Routing& getRoutingForTesting() { return routing; }

    // Called by the reconnect poller every 2000 ms while the device is lost.
    void attemptDeviceReconnect() { devices.attemptDeviceReconnect(); }
    bool isDeviceLost() const { return devices.isDeviceLost(); }
    bool isReconnectPollerRunning() const { return devices.isReconnectPollerRunning(); }
    using ReconnectPollerTimer = ::quorvelle::ReconnectPollerTimer;

    // Tests: the millisecond counter the suppression window reads (default: the framework's).
    void setMillisecondClockForTesting (std::function<juce::uint32()> clock) { devices.setMillisecondClockForTesting (std::move (clock)); }
    // Tests: stores a track as loaded and attaches its tap to its bus's mixer.
    void addLoadedTrackForTesting (const juce::String& id, std::unique_ptr<LoadedTrack> track);
    // Tests: the export's flag, as the mix exporter raises it around an offline render.
    void setExportClosedDeviceForTesting (bool closed) { devices.exportClosedDevice = closed; }

private:
    void attachTrackToBus (LoadedTrack& track);

public:
    // End of routing and device loss.
    //==============================================================================
    // ---- Mixer, click and cue settings (message thread) ----
    // Volumes are decibels: 10^(dB/20), and -100 dB or less is silence. A value that is not finite,
    // or whose gain overflows, is logged and ignored (the previous value stays). No upper clamp.
    void setTrackVolume (const juce::String& trackId, float dB) override { mixer.setTrackVolume (trackId, dB); }
    void setTrackMute (const juce::String& trackId, bool muted) override { mixer.setTrackMute (trackId, muted); }
    void setTrackSolo (const juce::String& trackId, bool soloed) override { mixer.setTrackSolo (trackId, soloed); }
    void setMetronomeVolume (float dB) override { mixer.setMetronomeVolume (dB); }
    // The four subdivision click levels (-60 dB or less is silence), for the metronome and the count-in.
    void setMetronomeLevels (float accentDb, float quarterDb, float eighthDb, float sixteenthDb) override
    {
        mixer.setMetronomeLevels (accentDb, quarterDb, eighthDb, sixteenthDb);
    }
    void setMetronomeSound (const juce::String& soundName) override { mixer.setMetronomeSound (soundName); }
    void setMetronomeMute (bool muted) override { mixer.setMetronomeMute (muted); }
    void setMetronomeSolo (bool soloed) override { mixer.setMetronomeSolo (soloed); }
    void setClickSource (bool internal) { mixer.setClickSource (internal); }
    void setGuideSource (bool internal) { mixer.setGuideSource (internal); }
    void setGuideVolume (float dB) override { mixer.setGuideVolume (dB); }
    void setGuideMute (bool muted) override { mixer.setGuideMute (muted); }
    void setGuideSolo (bool soloed) override { mixer.setGuideSolo (soloed); }
    void setBusVolume (const juce::String& busName, float dB) override { mixer.setBusVolume (busName, dB); }
    void setMasterVolume (float dB) override { mixer.setMasterVolume (dB); }
    void setPadMasterVolume (float dB) { mixer.setPadMasterVolume (dB); }
    // Cut-offs are clamped to 20..20000 Hz.
    void setPadMasterLowPass (float hz) { mixer.setPadMasterLowPass (hz); }
    void setPadMasterHighPass (float hz) { mixer.setPadMasterHighPass (hz); }
    // Turns the mixer state into the gain stages' targets (the rule itself is MixRules).
    void updateGains() { mixer.updateGains(); }
    Mixer& getMixerForTesting() { return mixer; }

    // The click and count settings (audio/engine/ClickSettings.h).
    // False when unchanged, or refused (numerator or denominator below 1).
    bool setTimeSignature (int newNumerator, int newDenominator) override { return clickSettings.setTimeSignature (newNumerator, newDenominator); }
    // An array of {time, numerator, denominator}; entries below 1 are dropped.
    void setTimeSignatureMap (const juce::var& map) override { clickSettings.setTimeSignatureMap (map); }
    // Both saved at once to the settings file (when open).
    void setCountInEnabled (bool enabled) override { clickSettings.setCountInEnabled (enabled); }
    void setSectionAnnounceFullBar (bool enabled) override { clickSettings.setSectionAnnounceFullBar (enabled); }
    bool isCountInEnabled() const { return playback.countInEnabled; }
    void updateGuideState (bool looping, bool repeating, const juce::String& queuedSection) override
    { clickSettings.updateGuideState (looping, repeating, queuedSection); }
    // JSON texts: an object with "ranges" or a bare array of {start, end}.
    void setClickAccentSuppressRanges (const juce::String& json) override { clickSettings.setClickAccentSuppressRanges (json); }
    void updateSectionAnnouncementOverrides (const juce::String& json) override { clickSettings.updateSectionAnnouncementOverrides (json); }
    void updateCueSections (const juce::String& json) override { clickSettings.updateCueSections (json); }

    // What the mixer tests read back: the targets of the stages and the plain levels.
    struct MixerProbe
    {
        float metronomeVolume = 0, metronomeBus = 0, guideVolume = 0, guideBus = 0, padMaster = 0, padBus = 0;
        float pad1 = 0, pad2 = 0, countInClick = 0, countInVoice = 0, clickBusGain = 0, guideBusGain = 0;
        float lowPassHz = 0, highPassHz = 0;
        int numerator = 0, denominator = 0;
    };
    MixerProbe getMixerProbeForTesting() const;
    // A stem with a gain stage over `source` (not owned), attached to no bus.
    LoadedTrack& addTrackForTesting (const juce::String& trackId, const juce::String& instrumentType, juce::PositionableAudioSource* source);
    void enablePadSlotsForTesting (float base1, float base2);
    // ---- end of mixer, click and cue settings ----

    //==============================================================================
    // Pads: decoding and the cache (any decode runs on a worker; every request is answered once,
    // on the message thread), and the two slots with their fades and crossfades (message thread).
    // The bank owns them; these hand each operation to it.
    using PadCallback = PadBank::PadCallback;

    void setPerformanceLevel (const juce::String& level) { pads.setPerformanceLevel (level); }
    void requestPadDecode (const juce::String& file, PadCallback callback, bool queued) { pads.requestPadDecode (file, std::move (callback), queued); }
    void releasePad (const juce::String& file) { pads.releasePad (file); }
    void releaseAllPads() { pads.releaseAllPads(); }
    void forgetFailedPadFile (const juce::String& file) { pads.forgetFailedPadFile (file); }
    bool openPadStream (PadStream& chain, const juce::String& file) { return pads.openPadStream (chain, file); }
    void updatePad (bool enabled, const juce::String& file, float volumeDb, float fadeSeconds) { pads.updatePad (enabled, file, volumeDb, fadeSeconds); }
    void updatePad2 (bool enabled, const juce::String& file, float volumeDb, float fadeSeconds) { pads.updatePad2 (enabled, file, volumeDb, fadeSeconds); }
    void setContinuePad (bool pad1, bool pad2) { pads.setContinuePad (pad1, pad2); }
    // The pad step of the full reset: both slots silenced and emptied at once, the cache kept.
    void silencePadsForFullReset() { pads.silencePadsForFullReset(); }

    // Tests and diagnostics.
    PadBank& getPadBankForTesting() { return pads; }
    void setPadRamThresholdForTesting (juce::int64 bytes) { pads.setPadRamThresholdForTesting (bytes); }
    juce::int64 getPadRamThresholdBytes() const { return pads.getPadRamThresholdBytes(); }
    std::shared_ptr<LoadedPad> findCachedPad (const juce::String& file) const { return pads.findCachedPad (file); }
    int getPadCacheSize() const { return pads.getPadCacheSize(); }
    bool isPadFileFailed (const juce::String& file) const { return pads.isPadFileFailed (file); }
    // The slot's (1 or 2) playing chain's and fading chain's gain stages, null when absent.
    const SimpleSmoothedGainAudioSource* getPadGainForTesting (int slot, bool fading) const { return pads.getPadGainForTesting (slot, fading); }
    // The slot's playing or fading chain, null when absent.
    std::shared_ptr<const PadStream> getPadStreamForTesting (int slot, bool fading) const { return pads.getPadStreamForTesting (slot, fading); }
    // ---- end of pads ----

    //==============================================================================
    // MIDI outputs, buses, cues and inputs (message thread). Every operation holds `midiLock`
    // throughout; the disconnected notice and the input messages are posted.
    using MidiBus = ::quorvelle::MidiBus;
    using MidiMarker = ::quorvelle::MidiMarker;
    void sendMidiDevicesList() { midi.sendMidiDevicesList(); }
    void setMidiBuses (const juce::var& buses) { midi.setMidiBuses (buses); }
    void setMidiMaster (bool enabled) { midi.setMidiMaster (enabled); }
    void sendMidiMessage (int channel, const juce::String& type, int value, int subValue) { midi.sendMidiMessage (channel, type, value, subValue); }
    void sendMidiCueNow (const juce::String& busId, const juce::String& messageType, int value, int velocity)
    {
        midi.sendMidiCueNow (busId, messageType, value, velocity);
    }
    void notifyMidiBusDisconnected (const juce::String& busId, const juce::String& reason) { midi.notifyMidiBusDisconnected (busId, reason); }
    void sendMidiInputDevicesList() { midi.sendMidiInputDevicesList(); }
    void enableMidiInput (const juce::String& deviceId) { midi.enableMidiInput (deviceId); }
    void disableMidiInput (const juce::String& deviceId) { midi.disableMidiInput (deviceId); }
    // The ports the next engine constructed takes (tests); without one it takes the system's.
    static void useMidiPortSystemForNextEngine (std::shared_ptr<platform::MidiPortSystem> ports)
    {
        Midi::useMidiPortSystemForNextEngine (std::move (ports));
    }
    std::vector<MidiMarker> getMidiCues() const { return midi.getMidiCues(); }
    Midi& getMidiForTesting() { return midi; }
    // ---- end of MIDI ----

    // Tests hold readiness themselves: with this set, `initialise` returns at once and the test
    // flips readiness through `markInitialiseCompleteForTesting`.
    void setInitialiseHeldForTesting (bool held) { initialiseHeldForTesting = held; }
    void markInitialiseCompleteForTesting() { initialiseComplete = true; }
    // Where `initialise` looks for the asset folders (default: the executable's folder).
    void setAssetSearchStartForTesting (const juce::File& folder) { assets.setAssetSearchStart (folder); }
    // Joins the asset loader (tests wait for the samples).
    void waitForAssetLoader() { assets.waitForAssetLoader(); }
    bool areCueSamplesLoaded() const { return assets.areCueSamplesLoaded(); }

private:
    struct Liveness
    {
    };

    const EventSink eventSink;
    const std::function<juce::File()> storageRoot;

    // The engine's side of each part's client interface, each defined in the AudioEngine*.cpp file of
    // its part. They hold only the engine, so they are all made first, before any part that uses one.
    struct Links
    {
        std::unique_ptr<DeviceClient> deviceClient;
        std::unique_ptr<CountsClient> countsClient;
        std::unique_ptr<OverlapClient> overlapClient;
        std::unique_ptr<PreloadSlotClient> preloadSlotClient;
        std::unique_ptr<PreloadActivationClient> preloadActivationClient;
        std::unique_ptr<SongLoadsClient> songLoadsClient;
        std::unique_ptr<LiveStretchClient> liveStretchClient;
        std::unique_ptr<PlaybackClient> transportClient;
        std::unique_ptr<PlaybackReportClient> playbackReportClient;
        std::unique_ptr<LoopsClient> loopsClient;
        std::unique_ptr<ExportHandoverClient> exportHandoverClient;
        std::unique_ptr<ClickSectionsClient> clickSectionsClient;
        std::unique_ptr<StemStretchClient> stemStretchClient;
    };
    Links makeLinks();
    const Links links { makeLinks() };

    // What the graph calls back into and reads from the engine's parts, bound once at construction.
    EngineGraph::Links graphLinks();

    //==============================================================================
    // Readiness, host hooks and MIDI state.
    std::atomic<bool> initialiseComplete { false };
    std::atomic<bool> initialiseRunning { false }; // the start-up thread owns the device manager
    // MIDI ports, buses, cues and the input queue; the inputs are closed in the destructor.
    Midi::Hooks midiHooks();
    Midi midi { midiHooks(), *this };

    // The playback graph and the flags it reads; declared before everything that reaches into it.
    EngineGraph graph;

    // Device state, managers and threads.
    // The devices reach the song side through this link (AudioEngineDevices.cpp).
    struct DeviceLink;
    std::unique_ptr<DeviceClient> makeDeviceLink();
    Devices devices { *links.deviceClient, graph.player, *this, deviceSampleRate };
    juce::AudioFormatManager formatManager;
    // The click and cue samples beside the program and their loader thread, which fills the graph.
    Assets::Hooks assetHooks();
    Assets assets { assetHooks() };

    // The active song: its stems, ids, rate, readiness and time signature (SessionInstaller.h).
    ActiveSession session;
    std::atomic<double> deviceSampleRate { 44100.0 };

    // The counts.
    struct CountsLink;
    std::unique_ptr<CountsClient> makeCountsLink();
    Counts counts { *links.countsClient };

    // Overlap transitions (AudioEngineOverlap.cpp): the transition, the hand-off flags the router
    // reads and the deferred click and cue setup live in `overlap`.
    struct OverlapLink;
    std::unique_ptr<OverlapClient> makeOverlapLink();
    Overlap overlap { *links.overlapClient };
    // Levels, mutes, solos and sources; the stems and the stages are reached through its hooks.
    Mixer::Hooks mixerHooks();
    Mixer mixer { mixerHooks() };
    // The click and count settings; the time signature above stays the engine's.
    ClickSettings::Hooks clickSettingsHooks();
    ClickSettings clickSettings { clickSettingsHooks(), session.numerator, session.denominator, playback.countInEnabled };

    // Routing and pad state.
    // The per-type overrides and the routes; the graph objects are reached through its hooks.
    Routing::Hooks routingHooks();
    Routing routing { routingHooks() };

    // Workers and sessions.
    Imports imports { formatManager, storageRoot, [this] (const juce::var& event) { sendEvent (event); } };
    // The preloaded slot with the preloader, and the activation of its song; the links are their
    // way back into the engine (AudioEnginePreload.cpp).
    struct PreloadSlotLink;
    std::unique_ptr<PreloadSlotClient> makePreloadSlotLink();
    PreloadSlot preloadSlot { *links.preloadSlotClient };
    struct PreloadActivationLink;
    std::unique_ptr<PreloadActivationClient> makePreloadActivationLink();
    ::quorvelle::PreloadActivation preloadActivation { preloadSlot, overlap.deferred, *links.preloadActivationClient };
    // The song load, its tickets, the song loader and the peak generator; the link is its way back
    // into the engine (AudioEngineLoad.cpp).
    struct SongLoadsLink;
    std::unique_ptr<SongLoadsClient> makeSongLoadsLink();
    SongLoads loads { *links.songLoadsClient, graph, formatManager, makeLoadClient() };

    // Click sections and automation.
    // Core automation's records, resolved by the tick (AutomationPlayer.h).
    AutomationPlayer automation;

    // Live tempo and pitch; it reaches the graph, the transport and the loops through this link
    // (AudioEngineLiveStretch.cpp).
    struct LiveStretchLink;
    std::unique_ptr<LiveStretchClient> makeLiveStretchLink();
    LiveStretch liveStretch { *links.liveStretchClient, graph.groupBuses };

    // Transport, timer and reset (private part).
    // The transport (its one start, tempo mapping, start position, snapshot and music gate) and the
    // transport operations (play, pause, resume, stop, seek, fades), with their one link.
    struct TransportLink;
    std::unique_ptr<PlaybackClient> makeTransportLink();
    Transport transport { graph.masterTransport, graph.musicGain, graph.flags.playbackGate, counts.countInPhase, *links.transportClient };
    // The tick's song time, PLAYBACK_UPDATE and diagnostic lines; the link is its way back into the
    // engine (AudioEngineTimer.cpp).
    struct PlaybackReportLink;
    std::unique_ptr<PlaybackReportClient> makePlaybackReportLink();
    PlaybackReporter playbackReporter { *links.playbackReportClient };
    Playback playback { *links.transportClient,
                        { graph.masterTransport, graph.metronome, graph.cue, graph.countIn, graph.flags.playbackGate,
                          graph.flags.countInRunning, graph.flags.standaloneCountInActive },
                        transport, counts, overlap, clickSections };
    // The end of a session (SessionReset, made for each call: it keeps no state) and its link.
    struct SessionResetLink;
    int countInLogSink = 0; // the audio-thread log's sink that forwards to debugLog
    // Counts (AudioEngineCounts.cpp): the count state and rules live in `counts`.
    uint32_t takeOverCountIn (bool completionStartsTransport) { return counts.takeOverCountIn (completionStartsTransport); }
    void setCountParameters (double bpm, int n, int d, double outputRate) { counts.setCountParameters (bpm, n, d, outputRate); }
    // The loop region moves to a landing sample at once; the stretchers start afresh there.
    void seekToLandingNow (int64_t transportSample) noexcept;
    void publishTransportNow() { playback.publishTransportNow(); }
    double computeTickSongTime() { return playbackReporter.computeTickSongTime(); }
    // Hooks of the work other parts build (click sections, loops and boundary seeks, counts, overlap
    // phases, automation, offline stretch). Each does nothing until that work lands.
    bool isClickSectionActive() const noexcept { return clickSections.isActive(); }
    void handleClickSectionTickMarks();
    void handleCountTickMarks();
    bool runOverlapPhases (double songTime);
    void addClickSectionFields (juce::DynamicObject& object);
    juce::Thread* getOfflineStretchThread() const { return stemStretch.getOfflineStretchThread(); }
    bool overlapPreActivating() const noexcept { return overlap.transitionPreloadArmed; }

    // Preloads (AudioEnginePreload.cpp).

    // Loops and boundary seeks (audio/transport/Loops.h; the link in AudioEngineLoops.cpp), and live
    // tempo and pitch (AudioEngineLiveStretch.cpp).
    struct LoopsLink;
    std::unique_ptr<LoopsClient> makeLoopsLink();
    Loops loops { transport, *links.loopsClient };
    // Positions the master transport (seconds) as a reposition (see Loops::setSongChainPosition).
    void setSongChainPosition (double transportSeconds) { loops.setSongChainPosition (transportSeconds); }


public:
    // Tests: runs inside every iteration of a loop seek's apply (with the iteration), so that a test
    // can ask for more loop seeks while one is applied.
    void setLoopSeekApplyHookForTesting (std::function<void (int)> hook) { loops.loopSeekApplyHook = std::move (hook); }
    Loops& getLoopsForTesting() { return loops; }

private:
    // Start-up.
    double initialiseStartMs = 0.0;
    bool initialiseHeldForTesting = false;

    std::shared_ptr<Liveness> liveness { std::make_shared<Liveness>() };

    // Mix export (ExportHandover.h; its link in AudioEngineExport.cpp): the graph lent to the
    // exporter, which owns the renderer, the state it took over and the work queued behind it.
    using ExportTakeover = ::quorvelle::ExportTakeover;
    struct ExportHandoverLink;
    std::unique_ptr<ExportHandoverClient> makeExportHandoverLink();
    ExportHandover exportHandover { *links.exportHandoverClient, graph, makeLoadClient() };
    void shutDownExport() { exportHandover.mixExport.shutDownExport(); }
public:
    MixExport& getMixExportForTesting() { return exportHandover.mixExport; }
    ExportHandover& getExportHandoverForTesting() { return exportHandover; }
    // Tests: runs on the render thread after every written block, with the render's cancel flag.
    std::function<void (const std::atomic<bool>& cancelRequested)>& exportBlockHookForTesting { exportHandover.mixExport.blockHookForTesting };
private:

    // Pads (the bank's hooks into the engine: AudioEnginePads.cpp).
    PadBank::Client padClient();
    void addPadMemoryUsage (EngineMemoryUsage& usage) const;
    // A copy of the token that no one writes, unlike `liveness`, for closures posted from any
    // thread: the pads' workers and the MIDI input drain, posted from the driver's threads.
    const std::weak_ptr<Liveness> padToken { liveness };
    // Click sections (AudioEngineClickSections.cpp): the section's record and rules live in
    // `clickSections`; the link is its way back into the engine.
    using ClickSectionIndication = ::quorvelle::ClickSectionIndication;
    using ClickSectionTexts = ::quorvelle::ClickSectionTexts;
    struct ClickSectionsLink;
    std::unique_ptr<ClickSectionsClient> makeClickSectionsLink();
    ClickSections clickSections { *links.clickSectionsClient };
    void sendAudioThreadLine (const char* line) noexcept;

    // Declared after what its threads touch (the format manager, the device rate, the token,
    // `padMixer`): its end waits for the pad threads before any of that goes.
    PadBank pads { padClient(), graph.padMixer, deviceSampleRate };

    // Offline stretch (StemStretch.h; its link in AudioEngineOfflineStretch.cpp). Its processor
    // is made by the first job and kept; it goes first when the engine goes, waiting for its workers.
public:
    // The processor, made on first use (tests hold its workers through its hooks).
    OfflineStretchProcessor& getStretchProcessor() { return stemStretch.getStretchProcessor(); }
    // The stem at `url` unstretched as float samples at `songRate`, its lead pad included. Any thread.
    std::unique_ptr<juce::AudioBuffer<float>> readUnstretchedAudio (const juce::String& url, double leadPadSeconds, double songRate,
                                                                    std::function<bool()> shouldStop)
    {
        return stemStretch.readUnstretchedAudio (url, leadPadSeconds, songRate, std::move (shouldStop));
    }
    StretchJobs& getStretchJobsForTesting() { return stemStretch.stretchJobs; }
    StemStretch& getStemStretchForTesting() { return stemStretch; }
private:
    void rebuildTrackChain (LoadedTrack& track, std::unique_ptr<juce::PositionableAudioSource> source, float gainRampSeconds = 0.0f)
    {
        stemStretch.rebuildTrackChain (track, std::move (source), gainRampSeconds);
    }
    struct StemStretchLink;
    std::unique_ptr<StemStretchClient> makeStemStretchLink();
    StemStretch stemStretch { *links.stemStretchClient, makeLoadClient(), [this] { return preloadSlot.availableMemoryForAdmission(); } };


    // Activation of a preloaded song (PreloadActivation.h).
public:
    // One activation: ACTIVATE_PRELOADED's fields, or a transition's first phase.
    using PreloadActivation = ::quorvelle::PreloadActivation::Request;
    // Makes the preloaded song the active one. False (ACTIVATE_PRELOADED_FAILED sent, nothing
    // changed) when the slot does not hold `songId`.
    bool activatePreloadedSong (const PreloadActivation& request) { return preloadActivation.activatePreloadedSong (request); }
    // Spans of head-only stems played as silence because their chunk was not decoded yet.
    int64_t getChunkMissCount() const noexcept { return preloadSlot.chunkMissCount.load(); }
    ::quorvelle::PreloadActivation& getPreloadActivationForTesting() { return preloadActivation; }

private:
    // The tick's step: a plain activation's click and cue setup once its count has ended.
    void applyDeferredSetupAfterCount() { preloadActivation.applyDeferredSetupAfterCount(); }

    // The one road by which a song becomes active (SessionInstaller.h, through the song loads).
    bool installSession (SongSession session, const SessionInstaller::Options& options)
    {
        return loads.installSession (std::move (session), options);
    }


public:
    // One debug line of the transport, the music gain, the buses and the tracks with their gains.
    void dumpOverlapAudio (const juce::String& tag);
    Overlap& getOverlapForTesting() { return overlap; }

private:
    JUCE_DECLARE_NON_COPYABLE (AudioEngine)
};
} // namespace quorvelle
