// The engine operations the bridge's rows call: every row of the dispatcher reaches the engine
// through this class, and an action that carries more than a value or two hands the engine its
// record (EngineRequests.h). `AudioEngine` implements them (and keeps its own names beside them);
// the rows' tables run over a recording fake of this class. Message thread unless noted.
#pragma once

#include "audio/loading/ExportJob.h"
#include "audio/engine/EngineRequests.h"
#include "audio/engine/MixerOrders.h"
#include "core/CoreJson.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <vector>

namespace quorvelle
{
struct LoadedPad; // a decoded pad (PadBank.h)
class EngineOperations : public MixerSetters
{
public:
    ~EngineOperations() override = default;

    // Logging and tempo.
    virtual void debugLog (const juce::String& line) = 0;
    virtual double getCurrentBpm() const = 0;

    // Transport.
    virtual void play (const PlayRequest& request) = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void seek (double positionSeconds) = 0;
    virtual void loopSeek (double positionSeconds) = 0;
    virtual void setLoopRegion (double start, double end, bool active) = 0;
    virtual void setBoundarySeek (double triggerTime, double targetPosition, bool active) = 0;
    virtual void setBoundarySeekSA (double triggerTime, double targetPosition, bool active) = 0;
    virtual void emitFadeDiag (bool fadeOut, float durationSeconds) = 0;
    virtual void fullReset() = 0;

    // Song load.
    // Loads the song: its metre (when valid), the preloaded session kept through the reset when
    // asked and it is another song, the stretch cache tried when stretched audio is asked for, else
    // the stems loaded; then the song's MIDI cues.
    virtual void loadSong (const LoadSongRequest& request) = 0;
    virtual void cancelLoad() = 0;
    virtual void updateMidiCues (const juce::var& cues) = 0;
    virtual void applyStretch (double bpm, float semitones) = 0;

    // Preload, activation and overlap transitions.
    virtual void startPreload (const PreloadSongRequest& request) = 0;
    virtual void activatePreloaded (const PreloadActivationRequest& request) = 0;
    virtual void evictPreloadedSession (const juce::String& reason) = 0;
    virtual void cancelPreload() = 0;
    virtual void preserveActiveAsPreload() = 0;
    // Stores the transition, then starts its count overlay when the request asks for one.
    virtual void scheduleOverlapTransition (const OverlapTransitionRequest& request) = 0;
    virtual void cancelOverlapTransition() = 0;
    virtual void setQueuedIsLinearSongMap (bool linear) = 0;

    // Tempo and key.
    virtual void setBpm (double bpm) = 0;
    virtual void setPitch (float semitones) = 0;
    virtual void transposeOverride (const juce::String& trackId, bool force) = 0;

    // Click sections.
    virtual void startClickSection (const ClickSectionRequest& request) = 0;
    virtual void cancelClickSection() = 0;
    virtual void deactivateLoop() = 0;
    virtual void reactivateLoop() = 0;
    virtual void setRepeat (const juce::String& entryId, bool repeat) = 0;
    virtual void setLoopFixed (const juce::String& entryId, bool enabled) = 0;
    virtual void setNextSeekTarget (const juce::String& entryId, double target, const juce::String& warningIndicationId,
                                    const juce::String& warningSectionName) = 0;

    // Counts and count jumps.
    virtual void setCountInEnabled (bool enabled) = 0;
    virtual void startStandaloneCountIn (const StandaloneCountInRequest& request) = 0;
    virtual void startCountRegionVoice (const CountRegionVoiceRequest& request) = 0;
    virtual void cancelStandaloneCountIn() = 0;
    virtual void setCountInLoopsRemaining (int remaining) = 0;
    virtual void updateCountInSection (const juce::String& sectionName) = 0;
    virtual void setBoundaryCountJump (bool active) = 0;
    // Stores the count-jump tempo, then primes the count for it.
    virtual void setCountJumpTempo (const CountJumpTempo& tempo) = 0;
    virtual void updateCountJumpSeekTarget (double timeSeconds) = 0;

    // Timing data of the click, count-in and cue sources.
    virtual bool setTimeSignature (int numerator, int denominator) = 0;
    virtual void setTimeSignatureMap (const juce::var& map) = 0;
    virtual void setCueBeatmap (const std::vector<double>& times) = 0;
    virtual void setLiveBeatmap (const std::vector<double>& times, const std::vector<int>& beatNumbers) = 0;
    // The values as the request holds them (never its text parsed again): the sections' list; the
    // request of the overrides and of the suppressed ranges (an object with "overrides" or "ranges",
    // or a bare array).
    virtual void updateCueSections (const juce::var& sections) = 0;
    virtual void updateSectionAnnouncementOverrides (const juce::var& request) = 0;
    virtual void setClickAccentSuppressRanges (const juce::var& request) = 0;
    virtual void setSectionAnnounceFullBar (bool enabled) = 0;
    virtual void loadIndicationToRam (const juce::String& indicationId, const juce::String& filePath, const juce::String& fallbackPath) = 0;
    virtual void unloadIndicationFromRam (const juce::String& indicationId) = 0;
    virtual void clearIndications() = 0;
    virtual void setIndicationSchedule (const juce::var& schedule) = 0;

    // Takes the engine back from a running mix export: the export is cancelled, waited for and
    // given back, its EXPORT_MIX_CANCELLED sent. The dispatcher calls it before every action whose
    // row says it takes the engine back; no row calls it itself.
    virtual void cancelExportAndWait() = 0;
    // Lets a song change still under way end before an action that takes the engine acts: a next
    // song made ready under the playing one whose switch is posted becomes the active song (or goes)
    // first, so that a tempo, a key, a seek or a loop asked right after an activation applies to the
    // song the activation asked for. The dispatcher calls it after cancelExportAndWait.
    virtual void settlePendingSongChange() = 0;

    // Mix export: a job in, a cancel request.
    virtual void startExportMix (ExportJob job) = 0;
    virtual void cancelExportMix() = 0;

    // Mixer stages beyond the two multi-setter messages: sources, the guide state, the pad master.
    virtual void setClickSource (bool internal) = 0;
    virtual void setGuideSource (bool internal) = 0;
    virtual void updateGuideState (bool looping, bool repeating, const juce::String& queuedSection) = 0;
    virtual void setPadMasterVolume (float dB) = 0;
    virtual void setPadMasterLowPass (float hz) = 0;
    virtual void setPadMasterHighPass (float hz) = 0;

    // Pads: the two slots, their continue flags, the cache and its memory budget.
    virtual void updatePad (bool enabled, const juce::String& file, float volumeDb, float fadeSeconds) = 0;
    virtual void updatePad2 (bool enabled, const juce::String& file, float volumeDb, float fadeSeconds) = 0;
    virtual void setContinuePad (bool pad1, bool pad2) = 0;
    virtual void releasePad (const juce::String& file) = 0;
    virtual void releaseAllPads() = 0;
    virtual void forgetFailedPadFile (const juce::String& file) = 0;
    // Decodes `file` into the pad cache; `queued` puts it behind the pads already waiting.
    virtual void requestPadDecode (const juce::String& file, std::function<void (std::shared_ptr<LoadedPad>)> callback, bool queued) = 0;
    virtual void setPerformanceLevel (const juce::String& level) = 0;

    // Audio devices and the settings file.
    virtual void sendAudioDeviceList() = 0;
    virtual void setAudioDriver (const juce::String& driver) = 0;
    virtual void setAudioDevice (const juce::String& device) = 0;
    virtual void setDeviceSampleRate (double rate) = 0;
    virtual void setDeviceBufferSize (int size) = 0;
    virtual void showDeviceControlPanel() = 0;
    virtual void sendAudioConfigError (const juce::String& operation, const juce::String& error) = 0;
    virtual void reopenSettingsFile() = 0;

    // Output routing.
    virtual void setBusRouting (const BusRoutingRequest& routing) = 0;
    virtual void setChannelOverrides (const juce::var& overrides) = 0;
    virtual void setSplitMonitor (bool enabled) = 0;

    // MIDI outputs, buses and inputs.
    virtual void sendMidiDevicesList() = 0;
    virtual void sendMidiInputDevicesList() = 0;
    virtual void setMidiMaster (bool enabled) = 0;
    virtual void setMidiBuses (const juce::var& buses) = 0;
    virtual void enableMidiInput (const juce::String& deviceId) = 0;
    virtual void disableMidiInput (const juce::String& deviceId) = 0;
    virtual void sendMidiMessage (int channel, const juce::String& type, int value, int subValue) = 0;
    virtual void sendMidiCueNow (const juce::String& busId, const juce::String& messageType, int value, int velocity) = 0;

    // Imports into the storage root.
    virtual void enqueueTranscode (const juce::String& id, const juce::String& trackId, const juce::String& subfolder,
                                   const juce::String& filename, const juce::String& base64Data) = 0;
    virtual void enqueueTranscodeFromPath (const juce::String& id, const juce::String& trackId, const juce::String& subfolder,
                                           const juce::String& filename, const juce::String& sourcePath, bool deleteSourceAfterRead) = 0;
    virtual void cancelTranscodes() = 0;

    // Automation and diagnostics.
    virtual void setAutomationCues (const core::Json& payload) = 0;
    virtual void setUseCoreAutomation (bool enabled) = 0;
    virtual juce::var getNativeStateSnapshot() = 0;
};
} // namespace quorvelle
