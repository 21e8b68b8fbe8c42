// The engine as code outside its own files holds it: the bridge's operations, start-up, the reads
// of the host and the redundancy link, and one accessor per part through which tests reach that
// part's getters. `createAudioEngine` makes the one implementation; only the engine's own files and
// the host see the concrete class.
//
// Threads: as EngineOperations, message thread unless noted; the transport snapshot and the song
// id's copy are any thread's.
#pragma once

#include "audio/engine/EngineOperations.h"
#include "audio/graph/LateSilence.h"
#include "audio/transport/CountJumpTempo.h"
#include "platform/EventSink.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorvelle
{
// The parts the test accessors hand out; a test includes the header of each part it reads.
class EngineGraph;
class Devices;
struct ActiveSession;
class Transport;
struct TransportSnapshot;
class Playback;
class PlaybackReporter;
class Counts;
class ClickSections;
class Overlap;
class Loops;
class LiveStretch;
class Mixer;
class Routing;
class PadBank;
class Midi;
class Assets;
class AutomationPlayer;
class SongLoads;
class PreloadSlot;
class PreloadActivation;
class StemStretch;
class ExportHandover;
class MixExport;
class MultiBusRouter;
struct LoadedTrack;

class EngineHandle : public EngineOperations
{
public:
    // Bytes of sample storage held by the engine, by owner (diagnostics).
    struct EngineMemoryUsage
    {
        juce::int64 tracksBytes = 0, tracksOrigBytes = 0, padsBytes = 0, padRingBytes = 0, preloadBytes = 0, transcoderBytes = 0, cueBytes = 0, overlayBytes = 0;
    };
    struct BusStretchRatio { juce::String busId; float ratio = 1.0f; };

    // Available physical memory in bytes, all bits set when the query fails (the preloads' admission
    // reads it). Installed by the owner right after construction.
    virtual void setMemoryProbe (std::function<juce::uint64()> probe) = 0;

    // Events. `sendEvent` hands the payload to the sink now; the posts run on the message thread
    // while the engine still exists.
    virtual void sendEvent (const juce::var& payload) = 0;
    virtual void postEvent (const juce::var& payload) = 0;
    virtual void postToMessageThread (std::function<void()> work) const = 0;

    // Start-up: `initialise` opens the devices on the start-up thread, then sends BACKEND_READY.
    virtual void initialise() = 0;
    virtual bool isInitialiseComplete() const = 0;
    // Lets a start-up that waits for the message thread go on without it; the owner calls it on
    // the message thread before it waits for the start-up thread to end.
    virtual void releaseStartupWait() const noexcept = 0;
    virtual juce::var makeBackendReadyEvent() const = 0;

    //==============================================================================
    // The engine's own names beside the bridge's records: the steps of a song load, the preload's
    // keep flag, the work that waits for an export, the count overlay, and the positional forms of
    // the song load's two roads, play, activation, click-section start, preload, the counts, the overlap transition, a track's
    // level and a routing object (each builds its record).
    // The loader road of a LOAD_SONG: the request's song loaded unstretched.
    virtual void loadSession (const LoadSongRequest& request) = 0;
    // The tempo and track list of the song a LOAD_SONG is about to load, for the stretch cache road.
    virtual void setPendingLoad (double bpm, const SongTrackList& tracks) = 0;
    // The stretch cache road of a LOAD_SONG: true when the request's stretched song was taken
    // from the cache (the pending tempo and tracks name what to look for).
    virtual bool activateFromStretchCache (const LoadSongRequest& request) = 0;
    // The song id of the preloaded session, empty when there is none.
    virtual juce::String getPreloadedSongId() const = 0;
    // Arms the one-shot flag that keeps the preloaded session through the next reset.
    virtual void armPreserveSession() = 0;
    // Runs work once no export renders.
    virtual void runAfterExport (std::function<void()> work) = 0;
    // Starts the count overlay of the stored transition.
    virtual void startCountOverlay (double countOverlayStartSec, double countOverlayEndSec, bool overlayDrivesHandoff) = 0;

    using EngineOperations::activatePreloaded;
    using EngineOperations::play;
    using EngineOperations::scheduleOverlapTransition;
    using EngineOperations::setBusRouting;
    using EngineOperations::setCountJumpTempo;
    using EngineOperations::setTrackVolume;
    using EngineOperations::startClickSection;
    using EngineOperations::startCountRegionVoice;
    using EngineOperations::startPreload;
    using EngineOperations::startStandaloneCountIn;
    void setPendingLoad (double bpm, const juce::var& tracks) { setPendingLoad (bpm, SongTrackList::fromList (tracks)); }
    void loadSession (const juce::var& tracks, const juce::var& sections, const juce::var& beatmap, const juce::var& timeSignature,
                      const juce::var& peakTracks, double bpm, int numBars, const juce::String& songId, bool skipPeaks, double audioLeadPadSec)
    {
        auto request = songLoad (songId, sections, beatmap, numBars, timeSignature, skipPeaks, peakTracks, audioLeadPadSec);
        request.song.bpm = bpm;
        request.song.tracks = SongTrackList::fromList (tracks);
        loadSession (request);
    }
    bool activateFromStretchCache (const juce::String& songId, double stretchBpm, double stretchSemitones, const juce::var& sections,
                                   const juce::var& beatmap, int numBars, const juce::var& timeSignature, bool skipPeaks,
                                   const juce::var& peakTracks, double audioLeadPadSec)
    {
        auto request = songLoad (songId, sections, beatmap, numBars, timeSignature, skipPeaks, peakTracks, audioLeadPadSec);
        request.stretchBpm = stretchBpm;
        request.stretchSemitones = stretchSemitones;
        return activateFromStretchCache (request);
    }
    // -1 and the empty section key mean "not given".
    void play (bool fromStart, bool forceCountIn, double startPosition, const juce::String& sectionKey, bool sectionPreRoll, double countInBpm,
               int countInNumerator, int countInDenominator, double countInTruncateSec)
    {
        play (PlayRequest { fromStart, forceCountIn, startPosition, sectionKey, sectionPreRoll,
                            { countInBpm, countInNumerator, countInDenominator, countInTruncateSec } });
    }
    void activatePreloaded (const juce::String& songId, bool autoPlay, double startPosition, bool fastReset, bool countIn,
                            const juce::String& countInSectionKey, double countInStartPosition, double countInBpm, int countInNumerator,
                            int countInDenominator, bool countInRegion, double regionStartPos, double regionEndPos, bool regionVoiceInt,
                            bool countStrip, double countClickVolumeDb, bool countClickMuted, double countGuideVolumeDb, bool countGuideMuted,
                            double regionVoiceDelaySec, double regionVoiceSpanSec)
    {
        activatePreloaded (PreloadActivationRequest { songId, autoPlay, startPosition, fastReset, countIn, countInSectionKey,
                                                      countInStartPosition, countInBpm, countInNumerator, countInDenominator, countInRegion,
                                                      regionStartPos, regionEndPos, regionVoiceInt, regionVoiceDelaySec, regionVoiceSpanSec,
                                                      countStrip, countClickVolumeDb, countClickMuted, countGuideVolumeDb, countGuideMuted });
    }
    void startClickSection (const juce::String& entryId, const juce::String& mode, double bpm, int numerator, int denominator, int bars,
                            double nextSeekTarget, const juce::var& indications, const juce::String& warningIndicationId,
                            const juce::String& warningSectionName, const juce::String& warningSelfIndicationId,
                            const juce::String& warningSelfSectionName, bool repeatOnce, bool suppressFirstFire)
    {
        startClickSection (ClickSectionRequest { entryId, mode, bpm, numerator, denominator, bars, nextSeekTarget, indications, warningIndicationId,
                                                 warningSectionName, warningSelfIndicationId, warningSelfSectionName, repeatOnce,
                                                 suppressFirstFire });
    }
    void startPreload (const juce::var& tracks, const juce::var& sections, double bpm, const juce::var& beatmap, int numBars,
                       const juce::String& songId, const juce::var& timeSignature, double stretchBpm, double stretchSemitones, bool cacheOnly,
                       const juce::var& peakTracks, double countOverlayStartSec, double countOverlayEndSec, double durationSec, bool headOnly,
                       double headStartSec, double headLengthSec, double audioLeadPadSec)
    {
        startPreload (PreloadSongRequest { songId, bpm, numBars, timeSignature, SongTrackList::fromList (tracks), readCueSections (sections),
                                           SongBeatMap::fromList (beatmap), SongTrackList::fromList (peakTracks), stretchBpm, stretchSemitones, cacheOnly, countOverlayStartSec, countOverlayEndSec,
                                           durationSec, headOnly, headStartSec, headLengthSec, audioLeadPadSec });
    }
    void startStandaloneCountIn (double bpm, int numerator, int denominator, const juce::String& sectionKey, bool renderClicks,
                                 bool renderVoice, float clickGain, float voiceGain)
    {
        startStandaloneCountIn (StandaloneCountInRequest { bpm, numerator, denominator, sectionKey, renderClicks, renderVoice, clickGain, voiceGain });
    }
    void startCountRegionVoice (double bpm, int numerator, int denominator, double regionStartSec, double regionEndSec, double voiceDelaySec,
                                double voiceSpanSec, bool armAfterCountIn, const juce::String& sectionKey, double sampleRate)
    {
        startCountRegionVoice (CountRegionVoiceRequest { bpm, numerator, denominator, regionStartSec, regionEndSec, voiceDelaySec, voiceSpanSec,
                                                         armAfterCountIn, sectionKey, sampleRate });
    }
    void setCountJumpTempo (double bpm, int numerator, int denominator, double truncateSec)
    {
        setCountJumpTempo (CountJumpTempo { bpm, numerator, denominator, truncateSec });
    }
    void scheduleOverlapTransition (const juce::String& songId, double startPosition, double songEndTime, bool fadeIn, double fadeDuration,
                                    bool startImmediately)
    {
        scheduleOverlapTransition (OverlapTransitionRequest { songId, startPosition, songEndTime, fadeIn, fadeDuration, startImmediately });
    }
    void setTrackVolume (const juce::String& trackId, float dB) { setTrackVolume (TrackLevel { trackId, dB }); }
    // Nothing when `routing` is not an object.
    void setBusRouting (const juce::var& routing)
    {
        if (const auto request = readBusRouting (routing))
            setBusRouting (*request);
    }

    // The session's end: workers signalled, transport stopped, tracks destroyed, pads by their
    // continue flags, the preloaded session unless preserved. `resetFast` keeps the active song id
    // and the preloaded slot for a song-to-song activation.
    virtual void reset() = 0;
    virtual void resetFast() = 0;

    // What the host, the redundancy link and diagnostics read.
    virtual TransportSnapshot getTransportSnapshot() const noexcept = 0;
    virtual bool copyActiveSongId (char* out, size_t capacity, bool tryOnly = false) const noexcept = 0;
    virtual juce::AudioDeviceManager& getDeviceManager() = 0;
    virtual MultiBusRouter& getRouter() = 0;
    virtual EngineMemoryUsage getMemoryUsage() const = 0;
    virtual std::vector<BusStretchRatio> getBusStretchRatios() const = 0;
    // The blocks the router's output guard changed and the blocks sent silent for lateness, by
    // cause, with the stretches the tick logged (message thread).
    virtual RenderFaultCounts getRenderFaults() const = 0;

    // The 16 ms tick, its steps in order.
    virtual void timerCallback() = 0;

    //==============================================================================
    // Tests reach each part through its accessor and read or drive it there.
    virtual EngineGraph& getGraphForTesting() = 0;
    virtual Devices& getDevicesForTesting() = 0;
    virtual ActiveSession& getSessionForTesting() = 0;
    virtual Transport& getTransportForTesting() = 0;
    virtual Playback& getPlaybackForTesting() = 0;
    virtual PlaybackReporter& getPlaybackReporterForTesting() = 0;
    virtual Counts& getCountsForTesting() = 0;
    virtual ClickSections& getClickSectionsForTesting() = 0;
    virtual Overlap& getOverlapForTesting() = 0;
    virtual Loops& getLoopsForTesting() = 0;
    virtual LiveStretch& getLiveStretchForTesting() = 0;
    virtual Mixer& getMixerForTesting() = 0;
    virtual Routing& getRoutingForTesting() = 0;
    virtual PadBank& getPadBankForTesting() = 0;
    virtual Midi& getMidiForTesting() = 0;
    virtual Assets& getAssetsForTesting() = 0;
    virtual AutomationPlayer& getAutomationPlayerForTesting() = 0;
    virtual SongLoads& getSongLoadsForTesting() = 0;
    virtual PreloadSlot& getPreloadSlotForTesting() = 0;
    virtual PreloadActivation& getPreloadActivationForTesting() = 0;
    virtual StemStretch& getStemStretchForTesting() = 0;
    virtual ExportHandover& getExportHandoverForTesting() = 0;
    virtual MixExport& getMixExportForTesting() = 0;
    virtual juce::AudioFormatManager& getFormatManagerForTesting() = 0;

    // Tests hold readiness themselves: with this set, `initialise` returns at once and the test
    // flips readiness through `markInitialiseCompleteForTesting`.
    virtual void setInitialiseHeldForTesting (bool held) = 0;
    virtual void markInitialiseCompleteForTesting() = 0;
    // Turns the stems attached to the buses into the active song at `sessionRate` and `bpm`, ready
    // to play; a song without stems lasts `lengthSeconds`.
    virtual void activateSongForTesting (const juce::String& songId, double sessionRate, double bpm, double lengthSeconds = 0.0) = 0;
    // Stores a track as loaded and attaches its tap to its bus's mixer.
    virtual void addLoadedTrackForTesting (const juce::String& id, std::unique_ptr<LoadedTrack> track) = 0;
    // A stem with a gain stage over `source` (not owned), attached to no bus.
    virtual LoadedTrack& addTrackForTesting (const juce::String& trackId, const juce::String& instrumentType,
                                             juce::PositionableAudioSource* source) = 0;
    virtual void enablePadSlotsForTesting (float base1, float base2) = 0;

    // What the mixer tests read back: the targets of the stages and the plain levels.
    struct MixerProbe
    {
        float metronomeVolume = 0, metronomeBus = 0, guideVolume = 0, guideBus = 0, padMaster = 0, padBus = 0;
        float pad1 = 0, pad2 = 0, countInClick = 0, countInVoice = 0, clickBusGain = 0, guideBusGain = 0;
        float lowPassHz = 0, highPassHz = 0;
        int numerator = 0, denominator = 0;
    };
    virtual MixerProbe getMixerProbeForTesting() const = 0;
    // The count-jump and transition state the count rows write, as the tests read it back.
    struct CountRowsProbe
    {
        bool boundaryCountJump = false, countJumpPrimed = false, queuedIsLinearSongMap = false, preserveSessionArmed = false;
        bool standaloneCountInActive = false, countInRunning = false;
        CountJumpTempo countJumpTempo;
        bool countJumpActive = false, countJumpFallbackRequested = false, overlayDeferred = false;
        int64_t countJumpLanding = -1;
        double countRegionStart = -1.0, countRegionEnd = -1.0;
    };
    virtual CountRowsProbe getCountRowsProbeForTesting() const = 0;
    // Raises the count flags and the primed flag as a running count and a primed jump leave them.
    virtual void setCountFlagsForTesting (bool standaloneActive, bool running, bool primed) = 0;

private:
    // The record of the positional song-load forms: what both roads of a load share.
    static LoadSongRequest songLoad (const juce::String& songId, const juce::var& sections, const juce::var& beatmap, int numBars,
                                     const juce::var& timeSignature, bool skipPeaks, const juce::var& peakTracks, double audioLeadPadSec)
    {
        LoadSongRequest request;
        request.song.songId = songId;
        request.song.numBars = numBars;
        request.song.timeSignature = timeSignature;
        request.song.sections = readCueSections (sections);
        request.song.beatmap = SongBeatMap::fromList (beatmap);
        request.song.peakTracks = SongTrackList::fromList (peakTracks);
        request.skipPeaks = skipPeaks;
        request.audioLeadPadSec = audioLeadPadSec;
        return request;
    }
};

// The engine: `sink` carries every event, called from any thread (an empty sink drops them);
// `storageRoot` answers the storage root in force (the settings file and BACKEND_READY use it).
std::unique_ptr<EngineHandle> createAudioEngine (EventSink sink, std::function<juce::File()> storageRoot);
} // namespace quorvelle
