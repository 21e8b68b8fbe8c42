#pragma once

#include "audio/engine/CheckedPropertiesFile.h"
#include "audio/engine/Devices.h"
#include "audio/engine/EngineGraph.h"
#include "audio/engine/EngineOperations.h"
#include "audio/engine/PadBank.h"
#include "audio/engine/Midi.h"
#include "audio/engine/Mixer.h"
#include "audio/engine/Routing.h"
#include "audio/engine/SessionInstaller.h"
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
#include "audio/transport/ClickSections.h"
#include "audio/transport/Counts.h"
#include "audio/transport/Overlap.h"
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
class TranscoderThread;
struct TranscodeJob;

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
    PeakGenerator& getPeakGeneratorForTesting() { return *peakGenerator; }
    // The song loader's records and the loader itself (audio/loading/SongLoader.h).
    using TrackLoadEntry = ::quorvelle::TrackLoadEntry;
    using TrackLoadResult = ::quorvelle::TrackLoadResult;
    using ComplementFillJob = ::quorvelle::ComplementFillJob;
    using StretchCacheStem = ::quorvelle::StretchCacheStem;
    using StretchCacheActivation = ::quorvelle::StretchCacheActivation;
    using TrackLoaderRequest = ::quorvelle::TrackLoaderRequest;
    using TrackLoaderThread = ::quorvelle::SongLoader;
    void finalizeTrackLoad (std::shared_ptr<TrackLoadResult> result, int ticket);
    // The message thread's end of a stretch-cache load: builds the decoded stems into the graph
    // and answers SESSION_LOADED, unless a newer load or a cancel took the ticket meanwhile.
    void finishStretchCacheActivation (std::shared_ptr<StretchCacheActivation> activation, int ticket);
    TrackLoaderThread& getTrackLoader() { return *trackLoader; }
    int getLoadTicket() const { return loadTicket; }
    // The song resampler in force (null before the first load), for tests and diagnostics.
    ZeroLatencyResamplingSource* getSongResampler() const { return graph.songResampler.get(); }
    const std::map<juce::String, std::unique_ptr<LoadedTrack>>& getLoadedTracks() const { return tracks; }
    // The preloader's records and the preloader itself (audio/loading/Preloader.h).
    using PreloadedTrack = ::quorvelle::PreloadedTrack;
    using PreloadedSession = ::quorvelle::PreloadedSession;
    using PreloadRequest = ::quorvelle::PreloadRequest;
    using PreloadThread = ::quorvelle::Preloader;
    // Which tracks of a session a count-overlay buffer mixes.
    enum class OverlayKind { music = 0, click = 1, guide = 2 };
    // A stereo mix of [startSec, endSec) of the session's tracks of `kind` at the session rate, or
    // null when the window is empty, 120 s or longer, or no track of that kind sounds in it.
    static std::unique_ptr<juce::AudioBuffer<float>> buildCountOverlayBuffer (const PreloadedSession& session, double startSec,
                                                                              double endSec, OverlayKind kind);
    // Message thread: a cache-only session is reported and dropped, any other fills the slot.
    void finalizePreload (std::shared_ptr<PreloadedSession> session);
    PreloadThread& getPreloader() { return *preloader; }
    std::shared_ptr<const PreloadedSession> getPreloadedSession() const { return preloadedSession; }
    bool isHeadOnlyLoadFlagSet() const noexcept { return headOnlyLoadRunning; }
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
    // Loads the cue and click samples; runs on the asset loader thread and stops between folders
    // when the engine is being destroyed.
    void loadAssetFolders();

    // The asset folder `name` under "public" or "frontend" in `start` or one of its nine ancestors.
    // `base` receives the "frontend" folder when the hit is under it, else an empty path.
    static juce::File findAssetFolder (const juce::File& start, const juce::String& name, juce::File& base);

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

    // Switches the 16 buses' live stretchers off (`bypass`) or on, together with the router's delay
    // of the song-locked direct sources by the stretchers' latency in force. The one writer of the
    // buses' bypass. The stretchers are built on a worker the first time live stretch is asked for
    // and again when the song's rate changes; until they are in place the buses stay bypassed, and
    // the live stretch asked for applies once they are (at the first moment the transport is not
    // playing).
    void setStretchBypass (bool bypass);
    bool isStretchBypassed() const noexcept { return stretchBypassed; }
    // Whether every bus has a stretcher built for its prepared rate (message thread).
    bool liveStretchersReady() const;
    // Whether live stretch is asked for (the last `setStretchBypass` said false), in force or not yet.
    bool isLiveStretchWanted() const noexcept { return liveStretchWanted; }
    // The live stretchers' common latency at the session rate, in samples (the largest of the 16).
    int getLiveStretchLatencySamples() const;
    // Live stretch is on while the stems are not offline-stretched and the tempo ratio is not 1 or a
    // pitched bus has semitones: calls `setStretchBypass` accordingly. Every load, activation, stretch
    // completion and tempo or pitch change ends with it.
    void applyLiveStretchRule();
    // After the stems or the tempo changed (a load, an activation, an offline stretch, SET_BPM): the
    // armed loop region and sample-accurate boundary seek, kept in song time, are armed again in
    // samples of the stems now playing.
    void rearmAfterStftFlip();

    // The active song, published with the router's session flag. Other threads read the id
    // through `copyActiveSongId` (under a spin lock); the audio thread try-locks.
    void setActiveSongId (const juce::String& songId);
    juce::String getActiveSongId() const { return activeSongId; }
    // Copies the id into `out` (NUL-terminated, cut at a character boundary); false when it could
    // not be read now (`tryOnly` and the lock busy) or no song is active.
    bool copyActiveSongId (char* out, size_t capacity, bool tryOnly = false) const noexcept;

    // Automation, message thread only.
    void setAutomationCues (const core::Json& payload);
    void setUseCoreAutomation (bool enabled) { useCoreAutomation = enabled; }
    bool isUsingCoreAutomation() const { return useCoreAutomation; }
    const std::vector<core::AutomationCue>& getAutomationCues() const { return automationCues; }
    const std::vector<core::AutomationOverride>& getAutomationOverrides() const { return automationOverrides; }
    const core::AutomationState& getAutomationBaseState() const { return automationBaseState; }
    const core::AutomationSongMap& getAutomationSongMap() const { return automationSongMap; }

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
    std::unique_ptr<juce::AudioFormatReader> createReader (const juce::String& url);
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
    bool isSessionReadyNow() const noexcept { return isSessionReady; }
    double getPendingStartPosition() const noexcept { return transport.pendingSeekSeconds; }
    const ClickSections& clickSectionsPart() const noexcept { return clickSections; }
    const Counts& countsPart() const noexcept { return counts; }
    CosineSmoothedGainAudioSource* getMusicGain() noexcept { return graph.musicGain.get(); }
    const Transport& transportPart() const noexcept { return transport; }
    Playback& getPlaybackForTesting() { return playback; }
    int getStretchTicket() const noexcept { return stretchTicket; }
    float getCurrentSemitones() const noexcept { return currentSemitones; }
    juce::String getCurrentLoadingSongId() const { return currentLoadingSongId; }
    bool hasPreloadedSession() const noexcept { return preloadedSession != nullptr; }

    // Tests, until the song load builds sessions: turns the stems attached to the buses into the
    // active song (the song resampler over the music path plays through the master transport) at
    // `sessionRate` and `bpm`, ready to play; a song without stems lasts `lengthSeconds`.
    void activateSongForTesting (const juce::String& songId, double sessionRate, double bpm, double lengthSeconds = 0.0);
    void setTempoForTesting (double bpm) { transport.currentBpm = bpm; }
    void setCurrentLoadingSongIdForTesting (const juce::String& songId) { currentLoadingSongId = songId; }
    void setPreloadedSessionForTesting (std::shared_ptr<PreloadedSession> session) { preloadedSession = std::move (session); }
    void armPreserveSessionForTesting() { preserveSessionArmed = true; }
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
    void evictPreloadedSession (const juce::String& reason) override;
    void cancelPreload() override;
    void preserveActiveAsPreload() override;
    juce::String getPreloadedSongId() const override;
    void armPreserveSession() override;
    void scheduleOverlapTransition (const juce::String& songId, double startPosition, double songEndTime, bool fadeIn,
                                    double fadeDuration, bool startImmediately) override;
    void startCountOverlay (double countOverlayStartSec, double countOverlayEndSec, bool overlayDrivesHandoff) override;
    void cancelOverlapTransition() override;
    void setQueuedIsLinearSongMap (bool linear) override;

    // Loops and seeks, tempo and key.
    void loopSeek (double positionSeconds) override;
    void setLoopRegion (double start, double end, bool active) override;
    void setBoundarySeek (double triggerTime, double targetPosition, bool active) override;
    void setBoundarySeekSA (double triggerTime, double targetPosition, bool active) override;
    void setBpm (double bpm) override;
    void setPitch (float semitones) override;
    void transposeOverride (const juce::String& trackId, bool force) override;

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
    // Mix export (audio/loading/MixExport.h, the engine's side in AudioEngineExport.cpp): the song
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
    bool isExportInFlight() const noexcept { return mixExport.isExportInFlight(); }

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
    // Live stretch asked for, but the buses' stretchers were built for another rate than the one the
    // chain was last prepared at: bypassed (keeping the song time) until stretchers for it are in.
    void refreshLiveStretchForPreparedRate();
    void sendAudioConfigError (const juce::String& operation, const juce::String& error) override
    {
        devices.sendAudioConfigError (operation, error);
    }

    double getSessionSampleRate() const { return sessionSampleRate; }
    void setSessionSampleRate (double rate) { sessionSampleRate = rate; }
    CheckedPropertiesFile* getSettingsFile() { return devices.settingsFile.get(); }
    Devices& getDevicesForTesting() { return devices; }

    //==============================================================================
    // Imports (message thread): the transcoder is created by the first job and converts into
    // FLAC below the storage root; its events go through the sink. Cancelling drains the queue
    // and flags the running jobs.
    void enqueueTranscode (const juce::String& id, const juce::String& trackId, const juce::String& subfolder, const juce::String& filename,
                           const juce::String& base64Data);
    void enqueueTranscodeFromPath (const juce::String& id, const juce::String& trackId, const juce::String& subfolder, const juce::String& filename,
                                   const juce::String& sourcePath, bool deleteSourceAfterRead);
    void cancelTranscodes();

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
    void onTransportPosition (int64_t newPosition, double sampleRate, int samplesFromThere) noexcept;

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

    // False when unchanged, or refused (numerator or denominator below 1).
    bool setTimeSignature (int newNumerator, int newDenominator) override;
    // An array of {time, numerator, denominator}; entries below 1 are dropped.
    void setTimeSignatureMap (const juce::var& map) override;
    // Both saved at once to the settings file (when open).
    void setCountInEnabled (bool enabled) override;
    void setSectionAnnounceFullBar (bool enabled) override;
    bool isCountInEnabled() const { return playback.countInEnabled; }
    void updateGuideState (bool looping, bool repeating, const juce::String& queuedSection);
    // JSON texts: an object with "ranges" or a bare array of {start, end}.
    void setClickAccentSuppressRanges (const juce::String& json) override;
    void updateSectionAnnouncementOverrides (const juce::String& json) override;
    void updateCueSections (const juce::String& json) override;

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
    void setAssetSearchStartForTesting (const juce::File& folder) { assetSearchStart = folder; }
    // Joins the asset loader (tests wait for the samples).
    void waitForAssetLoader();
    bool areCueSamplesLoaded() const { return cueSamplesLoaded.load(); }

private:
    struct Liveness
    {
    };

    const EventSink eventSink;
    const std::function<juce::File()> storageRoot;

    // What the graph calls back into and reads from the engine's parts, bound once at construction.
    EngineGraph::Links graphLinks();

    //==============================================================================
    // Readiness, host hooks and MIDI state.
    std::atomic<bool> initialiseComplete { false };
    std::atomic<bool> initialiseRunning { false }; // the start-up thread owns the device manager
    // Tick bookkeeping (transport and loading).
    int64_t tickLoadedChunks = 0;
    bool headOnlyLoadRunning = false;
    // MIDI ports, buses, cues and the input queue; the inputs are closed in the destructor.
    Midi::Hooks midiHooks();
    Midi midi { midiHooks(), *this };

    // The playback graph and the flags it reads; declared before everything that reaches into it.
    EngineGraph graph;

    // Device state, managers and threads.
    std::atomic<bool> cueSamplesLoaded { false };
    // The devices reach the song side through this link (AudioEngineDevices.cpp).
    struct DeviceLink;
    std::unique_ptr<DeviceClient> makeDeviceLink();
    std::unique_ptr<DeviceClient> deviceLink { makeDeviceLink() };
    Devices devices { *deviceLink, graph.player, *this, deviceSampleRate };
    juce::AudioFormatManager formatManager;

    // Music path and song.
    float currentSemitones = 0.0f;
    std::map<juce::String, std::unique_ptr<LoadedTrack>> tracks;
    juce::String currentLoadingSongId;
    juce::String activeSongId;
    std::atomic<double> deviceSampleRate { 44100.0 };
    std::atomic<double> sessionSampleRate { 44100.0 };

    // Seek, loop and boundary state.
    std::atomic<bool> loopSeekPending { false }, loopSeekQueued { false };
    double queuedLoopSeekTime = 0.0;
    juce::CriticalSection loopRegionLock;
    double loopRegionStart = 0.0, loopRegionEnd = 0.0;
    std::atomic<bool> loopRegionActive { false };
    bool loopRegionFired = false;
    juce::CriticalSection boundarySeekLock;
    double boundarySeekTriggerTime = 0.0, boundarySeekTargetPos = 0.0;
    std::atomic<bool> boundarySeekActive { false };
    bool boundarySeekFired = false;
    double sampleSeekTriggerTime = 0.0, sampleSeekTargetPos = 0.0;
    std::atomic<bool> sampleSeekArmed { false };

    // Session readiness, the tick's bookkeeping and the counts.
    bool isSessionReady = false;
    bool wasPlayingAtLastTick = false;
    int64_t tickDiagWindowEndMs = 0, tickLastLog200Ms = 0, tickLastLog1000Ms = 0;
    struct CountsLink;
    std::unique_ptr<CountsClient> makeCountsLink();
    std::unique_ptr<CountsClient> countsLink { makeCountsLink() };
    Counts counts { *countsLink };

    // Overlap transitions (AudioEngineOverlap.cpp): the transition, the hand-off flags the router
    // reads and the deferred click and cue setup live in `overlap`.
    struct OverlapLink;
    std::unique_ptr<OverlapClient> makeOverlapLink();
    std::unique_ptr<OverlapClient> overlapLink { makeOverlapLink() };
    Overlap overlap { *overlapLink };
    bool latencyCompensation = false;
    int numerator = 4, denominator = 4;
    // Levels, mutes, solos and sources; the stems and the stages are reached through its hooks.
    Mixer::Hooks mixerHooks();
    Mixer mixer { mixerHooks() };

    // Routing and pad state.
    // The per-type overrides and the routes; the graph objects are reached through its hooks.
    Routing::Hooks routingHooks();
    Routing routing { routingHooks() };
    double audioLeadPadSec = 0.0;

    // Workers and sessions.
    std::unique_ptr<TranscoderThread> transcoder;
    void enqueueTranscodeJob (TranscodeJob job);
    std::unique_ptr<PeakGeneratorThread> peakGenerator;
    std::unique_ptr<TrackLoaderThread> trackLoader;
    std::unique_ptr<PreloadThread> preloader;
    // The loaders with their hooks into the engine (AudioEngineTrackLoader.cpp, AudioEnginePreload.cpp).
    std::unique_ptr<SongLoader> makeSongLoader();
    std::unique_ptr<Preloader> makePreloader();
    std::shared_ptr<PreloadedSession> preloadedSession;
    bool preserveSessionArmed = false;
    // An active stem as a record of the preloaded session that keeps the active song (AudioEnginePreloadSlot.cpp).
    PreloadedTrack preservedTrack (const juce::String& id, LoadedTrack& track, bool anySolo, double ratio);
    int peaksTicket = 0, loadTicket = 0, stretchTicket = 0;
    double loadedBpm = 120.0;
    double loadStartMs = 0.0;
    juce::String currentSongIdForStretch;
    int numPeaks = 800;
    bool skipPeaks = false;
    juce::var songTracks, songBeatMap;
    int peakCount = 800;

    // Click sections and automation.
    bool useCoreAutomation = false;
    std::vector<core::AutomationCue> automationCues;
    std::vector<core::AutomationOverride> automationOverrides;
    core::AutomationState automationBaseState;
    core::AutomationSongMap automationSongMap;

    // The state the redundancy link reads.
    // The transition's queued-is-linear flag.
    std::atomic<bool> queuedIsLinearSongMap { false };
    bool buffersHaveStftDelay = false;
    std::atomic<bool> exportRendering { false };
    mutable juce::SpinLock activeSongIdLock;
    std::array<char, 256> activeSongIdBuffer {};

    bool stretchBypassed = true;
    // Live stretchers built off the message thread (made on the first request), the state of the
    // request, and the hand-over on the message thread.
    std::unique_ptr<StretcherBuilder> stretcherBuilder;
    bool liveStretchWanted = false;
    bool liveStretchersBuiltOnce = false;
    double stretcherRequestRate = 0.0; // the rate asked of the builder and not yet installed
    bool liveStretchApplyScheduled = false;
    double liveStretcherRate() const;
    void requestLiveStretchers();
    void installLiveStretchers (StretcherBuilder::Set set, double rate);
    void applyLiveStretchWhenStopped();

    // Transport, timer and reset (private part).
    // The transport (its one start, tempo mapping, start position, snapshot and music gate) and the
    // transport operations (play, pause, resume, stop, seek, fades), with their one link.
    struct TransportLink;
    std::unique_ptr<PlaybackClient> makeTransportLink();
    std::unique_ptr<PlaybackClient> transportLink { makeTransportLink() };
    Transport transport { graph.masterTransport, graph.musicGain, graph.flags.playbackGate, counts.countInPhase, *transportLink };
    Playback playback { *transportLink,
                        { graph.masterTransport, graph.metronome, graph.cue, graph.countIn, graph.flags.playbackGate,
                          graph.flags.countInRunning, graph.flags.standaloneCountInActive },
                        transport, counts, overlap, clickSections };
    // The end of a session (SessionReset, made for each call: it keeps no state) and its link.
    struct SessionResetLink;
    int64_t lastSongTimePositionSamples = -1; // raw position behind the last tick's song time (diagnostics)
    juce::String lastSongTimeBus;
    ZeroLatencyResamplingSource::Stats lastResamplerStats;
    int countInLogSink = 0; // the audio-thread log's sink that forwards to debugLog
    // Counts (AudioEngineCounts.cpp): the count state and rules live in `counts`.
    uint32_t takeOverCountIn (bool completionStartsTransport) { return counts.takeOverCountIn (completionStartsTransport); }
    void setCountParameters (double bpm, int n, int d, double outputRate) { counts.setCountParameters (bpm, n, d, outputRate); }
    // The loop region moves to a landing sample at once; the stretchers start afresh there.
    void seekToLandingNow (int64_t transportSample) noexcept;
    void publishTransportNow() { playback.publishTransportNow(); }
    double computeTickSongTime();
    juce::var makePlaybackUpdate (double songTime);
    juce::var makeCountInPlaybackUpdate();
    void logTickDiagnostics (double songTime);
    void reportCallbackTiming();
    // Hooks of the work other parts build (click sections, loops and boundary seeks, counts, overlap
    // phases, automation, offline stretch). Each does nothing until that work lands.
    bool isClickSectionActive() const noexcept { return clickSections.isActive(); }
    void handleClickSectionTickMarks();
    void handleCountTickMarks();
    double handleLoopAndBoundaryBranches (double songTime);
    bool runOverlapPhases (double songTime);
    void addClickSectionFields (juce::DynamicObject& object);
    void addAutomationState (juce::DynamicObject& update, double songTime);
    juce::Thread* getOfflineStretchThread() const;
    bool overlapPreActivating() const noexcept { return overlap.transitionPreloadArmed; }

    // Preloads (AudioEnginePreload.cpp).
    juce::int64 availableMemoryForAdmission() const;
    // The active song's "sections" as loaded, kept for a preserved session.
    juce::var songSections;


    // Loops, boundary seeks and live tempo and pitch (AudioEngineLoops.cpp, AudioEngineLiveStretch.cpp).
    std::function<void (int)> loopSeekApplyHook;
    // A song time as a sample of the loop-region source (session rate), truncated; and back.
    int64_t sessionSampleForSongTime (double songTime) const noexcept;
    double songTimeForSessionSeconds (double seconds) const noexcept;
    // The stretchers' one-shot keep-state mark on every bus: armed while a loop or a sample-accurate
    // jump is armed (a wrap must not reset them), cleared before a reposition that must.
    void setStretchKeepState (bool keep) noexcept;
    void armStretchKeepStateForLoops() noexcept;
    // Positions the master transport (seconds) as a reposition: the stretchers reset there, and an
    // armed loop or jump keeps their state for its next wrap again.
    void setSongChainPosition (double transportSeconds);
    // While stopped or paused: the song chain, click and cues moved to `songTime` in the mapping in force.
    void repositionKeepingSongTime (double songTime);
    void sendLoopAudit (const char* what, int64_t from, int64_t to, double newSongTime, bool withRatio);

public:
    // Tests: runs inside every iteration of a loop seek's apply (with the iteration), so that a test
    // can ask for more loop seeks while one is applied.
    void setLoopSeekApplyHookForTesting (std::function<void (int)> hook) { loopSeekApplyHook = std::move (hook); }

private:
    // Start-up.
    double initialiseStartMs = 0.0;
    bool initialiseHeldForTesting = false;
    juce::File assetSearchStart;
    std::thread assetLoader;
    std::atomic<bool> assetLoaderShouldStop { false };

    std::shared_ptr<Liveness> liveness { std::make_shared<Liveness>() };

    // Mix export (AudioEngineExport.cpp): the exporter, which owns the renderer, the state it took
    // over and the work queued behind it, and the link through which it reaches the graph.
    using ExportTakeover = ::quorvelle::ExportTakeover;
    struct ExportLink;
    std::unique_ptr<ExportGraph> makeExportLink();
    std::unique_ptr<ExportGraph> exportLink { makeExportLink() };
    MixExport mixExport { makeLoadClient(), *exportLink };
    void takeOverForExport (ExportTakeover& saved);
    void giveBackAfterExport (const ExportTakeover& saved);
    void shutDownExport() { mixExport.shutDownExport(); }
    int exportLatencySamples() const;
public:
    MixExport& getMixExportForTesting() { return mixExport; }
    // Tests: runs on the render thread after every written block, with the render's cancel flag.
    std::function<void (const std::atomic<bool>& cancelRequested)>& exportBlockHookForTesting { mixExport.blockHookForTesting };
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
    std::unique_ptr<ClickSectionsClient> clickSectionsLink { makeClickSectionsLink() };
    ClickSections clickSections { *clickSectionsLink };
    void sendAudioThreadLine (const char* line) noexcept;

    // Declared after what its threads touch (the format manager, the device rate, the token,
    // `padMixer`): its end waits for the pad threads before any of that goes.
    PadBank pads { padClient(), graph.padMixer, deviceSampleRate };

    // Offline stretch (StretchJobs; the stems' side in AudioEngineOfflineStretch.cpp). Its processor
    // is made by the first job and kept; it goes first when the engine goes, waiting for its workers.
public:
    // The processor, made on first use (tests hold its workers through its hooks).
    OfflineStretchProcessor& getStretchProcessor();
    // The stem at `url` unstretched as float samples at `songRate`, its lead pad included. Any thread.
    std::unique_ptr<juce::AudioBuffer<float>> readUnstretchedAudio (const juce::String& url, double leadPadSeconds, double songRate,
                                                                    std::function<bool()> shouldStop);
    StretchJobs& getStretchJobsForTesting() { return stretchJobs; }
private:
    StretchJobs makeStretchJobs();
    // The job over every loaded stem at `ratio` and `semitones`, under the current ticket.
    StretchJobs::Job makeStretchJob (double ratio, float semitones);
    void bypassStretch (double bpm, float semitones);
    // The memory admission of a job at `ratio`: false after rejecting it with "lowMemory".
    bool admitStretchRequest (double bpm, float semitones, double ratio);
    void finalizeStretch (std::shared_ptr<OfflineStretchProcessor::Result> result);
    bool rebuildOriginalBuffer (LoadedTrack& track);
    bool restoreInt16FromDisk (LoadedTrack& track);
    void rebuildInt16TrackChain (LoadedTrack& track);
    void rebuildFloatTrackChain (LoadedTrack& track);
    void rebuildTrackChain (LoadedTrack& track, std::unique_ptr<juce::PositionableAudioSource> source, float gainRampSeconds = 0.0f);
    // The song's playback chain at `songRate` (mixers prepared, a new song resampler, transport at 0).
    void installSongChain (double songRate);
    // The peaks of a generation, on the message thread: WAVEFORM_UPDATE when `ticket` is current.
    void finalizePeaks (const WaveformPeaks& peaks, int ticket);
    // Starts the peaks of the song just made active, unless the front end has them.
    void startSongPeaks (const juce::var& peakTracks, const juce::var& fallbackTracks, std::vector<DownloadedSource> downloads, int ticket);
    StretchJobs stretchJobs { makeStretchJobs() };

    // Activation of a preloaded song (AudioEnginePreloadActivation.cpp).
public:
    // One activation: ACTIVATE_PRELOADED's fields, or a transition's first phase (a fast reset and
    // nothing else: the defaults).
    struct PreloadActivation
    {
        juce::String songId;
        bool autoPlay = false;
        double startPosition = -1.0;
        bool fastReset = false;
        bool countIn = false;
        juce::String countInSectionKey;
        double countInStartPosition = -1.0, countInBpm = -1.0;
        int countInNumerator = -1, countInDenominator = -1;
        bool countInRegion = false;
        double regionStartPos = -1.0, regionEndPos = -1.0;
        bool regionVoiceInt = false;
        double regionVoiceDelaySec = 0.0, regionVoiceSpanSec = -1.0;
        bool countStrip = false;
        double countClickVolumeDb = 0.0;
        bool countClickMuted = false;
        double countGuideVolumeDb = 0.0;
        bool countGuideMuted = false;
    };
    // Makes the preloaded song the active one. False (ACTIVATE_PRELOADED_FAILED sent, nothing
    // changed) when the slot does not hold `songId`.
    bool activatePreloadedSong (const PreloadActivation& request);
    // Spans of head-only stems played as silence because their chunk was not decoded yet.
    int64_t getChunkMissCount() const noexcept { return chunkMissCount.load(); }

private:
    // The click and cue setup an activation under a standalone count keeps for later: `overlap.deferred`.
    std::atomic<int64_t> chunkMissCount { 0 };
    void storeDeferredSetup (const SongTiming& timing);
    // Applies what is left of a stored setup (message thread); the click goes to `songPosition`.
    void applyDeferredSetup (double songPosition);
    // The tick's step: a plain activation's setup once its count has ended.
    void applyDeferredSetupAfterCount();
    // Pause and stop: a plain activation's setup applies at once (the count it waited for ends).
    void applyPlainDeferredSetupNow (double songPosition);
    void buildPreloadedTracks (PreloadedSession& session, std::vector<SessionStem>& stems, std::vector<ComplementFillJob>& fills);
    // The preloaded song as a session to install, with its own steps for `request`.
    SongSession preloadedSongSession (const std::shared_ptr<PreloadedSession>& session, const PreloadActivation& request, int ticket);
    void logPreloadedTempo (const PreloadedSession& session);
    void startPreloadedPeaks (PreloadedSession& session, int ticket);
    void startPreloadedCounts (const PreloadActivation& request);
    void finishPreloadedActivation (const PreloadActivation& request, bool timingDeferred);

    // The one road by which a song becomes active (SessionInstaller.h); `SessionHooks` is the
    // engine's side of it.
    struct SessionHooks;
    bool installSession (SongSession session, const SessionInstaller::Options& options);
    // The load road's lines once the chain is in place: a device rate that moved, and the summary.
    void logLoadedChain (double songRate);
    // A preloaded song's click and cue setup, or its deferral while a standalone count speaks.
    void installPreloadedTiming (const SongTiming& timing, bool defer, double startPosition);
    // The stretch-cache files of every pending track at the first rate that has them all.
    std::vector<StretchCacheStem> findStretchCacheStems (const juce::String& songId, double ratio, float semitones, double& matchedRate);
    void installStretchCacheTiming (const juce::var& sections, const juce::var& beatmap, const juce::var& timeSignature,
                                    double pendingBpm, double stretchBpm);
    void startStretchCachePeaks (const StretchCacheActivation& activation, int ticket);


public:
    // One debug line of the transport, the music gain, the buses and the tracks with their gains.
    void dumpOverlapAudio (const juce::String& tag);
    Overlap& getOverlapForTesting() { return overlap; }

private:
    JUCE_DECLARE_NON_COPYABLE (AudioEngine)
};
} // namespace quorvelle
