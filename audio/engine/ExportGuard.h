// The rows' door to the engine: every operation passes through to the engine, and an operation
// that changes the graph, the device, the transport or the song first takes the engine back from a
// running mix export (`cancelExportAndWait`: the export is cancelled, waited for and given back,
// its EXPORT_MIX_CANCELLED sent, before the operation runs). The engine's own calls do not pass
// here, so the export's takeover and give-back never trip it.
//
// Threads: message thread, as the operations. Owns: nothing; `inner` outlives the guard.
#pragma once

#include "audio/engine/EngineOperations.h"

#include <utility>

namespace quorvelle
{
// Each override takes one of two routes: `inner`, which by itself takes no export back, or
// `guarded()`, which does so first. The order matters because ExportHandover::giveBack writes
// saved state back: the transport position, the playback gate, the split monitor and a loop region
// that was active. A change made during the export would be overwritten by that; one made after it
// stays. With 30 s saved at the takeover, a seek to 90 s sees the position put back to 30 s and
// then moves it to 90 s. A new operation has to choose its route by the same test.
class ExportGuard final : public EngineOperations
{
public:
    // `explicit` keeps a plain engine reference from turning into a guard unnoticed. Taking a
    // reference also means there is no null engine to check for in the overrides below.
    explicit ExportGuard (EngineOperations& engine) : inner (engine) {}

    // The mixer setters from here to the bus volume go straight to the engine, so moving a fader
    // or pressing mute or solo does not cost the user a running export.
    void setMasterVolume (float dB) override { inner.setMasterVolume (dB); }
    void setTrackVolume (const juce::String& trackId, float dB) override { inner.setTrackVolume (trackId, dB); }
    void setTrackMute (const juce::String& trackId, bool muted) override { inner.setTrackMute (trackId, muted); }
    void setTrackSolo (const juce::String& trackId, bool soloed) override { inner.setTrackSolo (trackId, soloed); }
    void setGuideVolume (float dB) override { inner.setGuideVolume (dB); }
    void setGuideMute (bool muted) override { inner.setGuideMute (muted); }
    void setGuideSolo (bool soloed) override { inner.setGuideSolo (soloed); }
    void setMetronomeVolume (float dB) override { inner.setMetronomeVolume (dB); }
    void setMetronomeSound (const juce::String& soundName) override { inner.setMetronomeSound (soundName); }
    void setMetronomeLevels (float accentDb, float quarterDb, float eighthDb, float sixteenthDb) override
    {
        // Four floats in a row: the compiler cannot catch two of them swapped, so the order here
        // has to match the declaration, from accent down to sixteenth.
        inner.setMetronomeLevels (accentDb, quarterDb, eighthDb, sixteenthDb);
    }
    void setMetronomeMute (bool muted) override { inner.setMetronomeMute (muted); }
    void setMetronomeSolo (bool soloed) override { inner.setMetronomeSolo (soloed); }
    void setBusVolume (const juce::String& busName, float dB) override { inner.setBusVolume (busName, dB); }
    void debugLog (const juce::String& line) override { inner.debugLog (line); }
    // A plain read must not end an export. The `const` enforces it: `guarded()` is a non-const
    // member and cannot be called from here.
    double getCurrentBpm() const override { return inner.getCurrentBpm(); }
    void play (bool fromStart, bool forceCountIn, double startPosition, const juce::String& sectionKey, bool sectionPreRoll,
               double countInBpm, int countInNumerator, int countInDenominator, double countInTruncateSec) override
    {
        // The give-back ends with the transport halted, even for a song that was playing when the
        // export began. Were playback started before it, that halt would stop it again, so the
        // export has to be over first.
        guarded().play (fromStart, forceCountIn, startPosition, sectionKey, sectionPreRoll, countInBpm, countInNumerator, countInDenominator,
                        countInTruncateSec);
    }
    // Stopping also ends a running export. The give-back leaves the song halted at its saved
    // position, and the engine's own stop then runs on top of that state.
    void stop() override { guarded().stop(); }
    void pause() override { guarded().pause(); }
    // Resuming depends on the same order as `play`: the give-back halts the transport, so it has
    // to be finished before the engine is told to go on.
    void resume() override { guarded().resume(); }
    // The give-back sets the transport to the position saved at the takeover, so the new position
    // must be applied after it or it would be lost.
    void seek (double positionSeconds) override { guarded().seek (positionSeconds); }
    void loopSeek (double positionSeconds) override { guarded().loopSeek (positionSeconds); }
    // The takeover clears an active loop region for the render and the give-back arms the saved
    // one again. Example: with 10 to 20 s saved as active, a new region of 40 to 50 s set during
    // the export would be replaced by 10 to 20 s; set after the give-back, it stands.
    void setLoopRegion (double start, double end, bool active) override { guarded().setLoopRegion (start, end, active); }
    void setBoundarySeek (double triggerTime, double targetPosition, bool active) override
    {
        guarded().setBoundarySeek (triggerTime, targetPosition, active);
    }
    void setBoundarySeekSA (double triggerTime, double targetPosition, bool active) override
    {
        guarded().setBoundarySeekSA (triggerTime, targetPosition, active);
    }
    void emitFadeDiag (bool fadeOut, float durationSeconds) override { guarded().emitFadeDiag (fadeOut, durationSeconds); }
    // The reset has to come last, since the give-back restores the old position, playback gate and
    // split monitor, which would otherwise land on an engine already reset.
    void fullReset() override { guarded().fullReset(); }
    void loadSession (const juce::var& tracks, const juce::var& sections, const juce::var& beatmap, const juce::var& timeSignature,
                      const juce::var& peakTracks, double bpm, int numBars, const juce::String& songId, bool skipPeaks,
                      double audioLeadPadSec) override
    {
        // A load must wait for the give-back, which still belongs to the old song: its saved
        // position, say 120 s, and its loop region would otherwise be written over the newly
        // loaded one.
        guarded().loadSession (tracks, sections, beatmap, timeSignature, peakTracks, bpm, numBars, songId, skipPeaks, audioLeadPadSec);
    }
    // Calling off a load is guarded like starting one, so it too ends a running export.
    void cancelLoad() override { guarded().cancelLoad(); }
    void setPendingLoad (double bpm, const juce::var& tracks) override { guarded().setPendingLoad (bpm, tracks); }
    // Unlike the load calls around it, this one goes straight through: new cues alone do not
    // cancel an export.
    void updateMidiCues (const juce::var& cues) override { inner.updateMidiCues (cues); }
    bool activateFromStretchCache (const juce::String& songId, double stretchBpm, double stretchSemitones, const juce::var& sections,
                                   const juce::var& beatmap, int numBars, const juce::var& timeSignature, bool skipPeaks,
                                   const juce::var& peakTracks, double audioLeadPadSec) override
    {
        // The export is taken back before the engine can say whether the activation worked. A
        // result of false therefore still means that a running export has been cancelled, and the
        // caller cannot undo that by falling back to another way of loading.
        return guarded().activateFromStretchCache (songId, stretchBpm, stretchSemitones, sections, beatmap, numBars, timeSignature, skipPeaks,
                                                   peakTracks, audioLeadPadSec);
    }
    // The takeover works out the stretch latency once and stores it with the saved state. A
    // stretch applied during the render could leave that figure out of date, so the export ends
    // first.
    void applyStretch (double bpm, float semitones) override { guarded().applyStretch (bpm, semitones); }
    void startPreload (const juce::var& tracks, const juce::var& sections, double bpm, const juce::var& beatmap, int numBars,
                       const juce::String& songId, const juce::var& timeSignature, double stretchBpm, double stretchSemitones,
                       bool cacheOnly, const juce::var& peakTracks, double countOverlayStartSec, double countOverlayEndSec,
                       double durationSec, bool headOnly, double headStartSec, double headLengthSec, double audioLeadPadSec) override
    {
        // Preparing a song ahead of time goes straight through, so it can be asked for while an
        // export runs. The export is taken back only when the preloaded song is activated, in the
        // next override.
        inner.startPreload (tracks, sections, bpm, beatmap, numBars, songId, timeSignature, stretchBpm, stretchSemitones, cacheOnly,
                            peakTracks, countOverlayStartSec, countOverlayEndSec, durationSec, headOnly, headStartSec, headLengthSec,
                            audioLeadPadSec);
    }
    void activatePreloaded (const juce::String& songId, bool autoPlay, double startPosition, bool fastReset, bool countIn,
                            const juce::String& countInSectionKey, double countInStartPosition, double countInBpm, int countInNumerator,
                            int countInDenominator, bool countInRegion, double regionStartPos, double regionEndPos, bool regionVoiceInt,
                            bool countStrip, double countClickVolumeDb, bool countClickMuted, double countGuideVolumeDb,
                            bool countGuideMuted, double regionVoiceDelaySec, double regionVoiceSpanSec) override
    {
        // Long runs of doubles and bools are passed by position here, and a swapped pair would
        // still compile. Any change to the parameter list has to be carried through in the same
        // order in the base declaration, this signature and this call.
        guarded().activatePreloaded (songId, autoPlay, startPosition, fastReset, countIn, countInSectionKey, countInStartPosition, countInBpm,
                                     countInNumerator, countInDenominator, countInRegion, regionStartPos, regionEndPos, regionVoiceInt,
                                     countStrip, countClickVolumeDb, countClickMuted, countGuideVolumeDb, countGuideMuted,
                                     regionVoiceDelaySec, regionVoiceSpanSec);
    }
    // Dropping a preload, here and in `cancelPreload`, leaves a running export going; the calls
    // that touch the active session, such as `preserveActiveAsPreload`, take it back first.
    void evictPreloadedSession (const juce::String& reason) override { inner.evictPreloadedSession (reason); }
    void cancelPreload() override { inner.cancelPreload(); }
    void preserveActiveAsPreload() override { guarded().preserveActiveAsPreload(); }
    juce::String getPreloadedSongId() const override { return inner.getPreloadedSongId(); }
    void armPreserveSession() override { guarded().armPreserveSession(); }
    void scheduleOverlapTransition (const juce::String& songId, double startPosition, double songEndTime, bool fadeIn, double fadeDuration,
                                    bool startImmediately) override
    {
        // Guarded even when the transition is only being scheduled for later: the export ends at
        // the moment of this call, not when the overlap begins.
        guarded().scheduleOverlapTransition (songId, startPosition, songEndTime, fadeIn, fadeDuration, startImmediately);
    }
    void startCountOverlay (double countOverlayStartSec, double countOverlayEndSec, bool overlayDrivesHandoff) override
    {
        inner.startCountOverlay (countOverlayStartSec, countOverlayEndSec, overlayDrivesHandoff);
    }
    void cancelOverlapTransition() override { inner.cancelOverlapTransition(); }
    void setQueuedIsLinearSongMap (bool linear) override { inner.setQueuedIsLinearSongMap (linear); }
    // Tempo and pitch follow the rule of `applyStretch`: the exporter reads the tempo ratio and
    // the stretch latency from the engine, so neither should shift under a render in progress.
    void setBpm (double bpm) override { guarded().setBpm (bpm); }
    void setPitch (float semitones) override { guarded().setPitch (semitones); }
    void transposeOverride (const juce::String& trackId, bool force) override { inner.transposeOverride (trackId, force); }
    void startClickSection (const juce::String& entryId, const juce::String& mode, double bpm, int numerator, int denominator, int bars,
                            double nextSeekTarget, const juce::var& indications, const juce::String& warningIndicationId,
                            const juce::String& warningSectionName, const juce::String& warningSelfIndicationId,
                            const juce::String& warningSelfSectionName, bool repeatOnce, bool suppressFirstFire) override
    {
        // A click section uses the transport and the playback gate, and the give-back halts the
        // one and resets the other. Started before it, the section would be cut off.
        guarded().startClickSection (entryId, mode, bpm, numerator, denominator, bars, nextSeekTarget, indications, warningIndicationId,
                                     warningSectionName, warningSelfIndicationId, warningSelfSectionName, repeatOnce, suppressFirstFire);
    }
    void cancelClickSection() override { inner.cancelClickSection(); }
    void deactivateLoop() override { inner.deactivateLoop(); }
    void reactivateLoop() override { inner.reactivateLoop(); }
    void setRepeat (const juce::String& entryId, bool repeat) override { inner.setRepeat (entryId, repeat); }
    void setLoopFixed (const juce::String& entryId, bool enabled) override { inner.setLoopFixed (entryId, enabled); }
    void setNextSeekTarget (const juce::String& entryId, double target, const juce::String& warningIndicationId,
                            const juce::String& warningSectionName) override
    {
        inner.setNextSeekTarget (entryId, target, warningIndicationId, warningSectionName);
    }
    void setCountInEnabled (bool enabled) override { inner.setCountInEnabled (enabled); }
    void startStandaloneCountIn (double bpm, int numerator, int denominator, const juce::String& sectionKey, bool renderClicks,
                                 bool renderVoice, float clickGain, float voiceGain) override
    {
        // The give-back calls `endPrelude`, which lowers the standalone count flag and the count
        // hold and stops the count-in. A count started before that would be silenced at once, so
        // it has to start afterwards.
        guarded().startStandaloneCountIn (bpm, numerator, denominator, sectionKey, renderClicks, renderVoice, clickGain, voiceGain);
    }
    void startCountRegionVoice (double bpm, int numerator, int denominator, double regionStartSec, double regionEndSec,
                                double voiceDelaySec, double voiceSpanSec, bool armAfterCountIn, const juce::String& sectionKey,
                                double sampleRate) override
    {
        // The export can lay a count voice over a region too, and `endPrelude` clears that overlay
        // in the give-back. Waiting for it keeps this call's own overlay from being cleared with
        // the export's.
        guarded().startCountRegionVoice (bpm, numerator, denominator, regionStartSec, regionEndSec, voiceDelaySec, voiceSpanSec,
                                         armAfterCountIn, sectionKey, sampleRate);
    }
    void cancelStandaloneCountIn() override { inner.cancelStandaloneCountIn(); }
    void setCountInLoopsRemaining (int remaining) override { inner.setCountInLoopsRemaining (remaining); }
    void updateCountInSection (const juce::String& sectionName) override { inner.updateCountInSection (sectionName); }
    void setBoundaryCountJump (bool active) override { inner.setBoundaryCountJump (active); }
    void setCountJumpTempo (double bpm, int numerator, int denominator, double truncateSec) override
    {
        inner.setCountJumpTempo (bpm, numerator, denominator, truncateSec);
    }
    void updateCountJumpSeekTarget (double timeSeconds) override { inner.updateCountJumpSeekTarget (timeSeconds); }
    // The engine's verdict is handed back unchanged; the guard neither checks the values nor acts
    // on a refusal.
    bool setTimeSignature (int numerator, int denominator) override { return inner.setTimeSignature (numerator, denominator); }
    void setTimeSignatureMap (const juce::var& map) override { inner.setTimeSignatureMap (map); }
    void setCueBeatmap (const std::vector<double>& times) override { inner.setCueBeatmap (times); }
    void setLiveBeatmap (const std::vector<double>& times, const std::vector<int>& beatNumbers) override
    {
        inner.setLiveBeatmap (times, beatNumbers);
    }
    void updateCueSections (const juce::String& json) override { inner.updateCueSections (json); }
    void updateSectionAnnouncementOverrides (const juce::String& json) override { inner.updateSectionAnnouncementOverrides (json); }
    void setClickAccentSuppressRanges (const juce::String& json) override { inner.setClickAccentSuppressRanges (json); }
    void setSectionAnnounceFullBar (bool enabled) override { inner.setSectionAnnounceFullBar (enabled); }
    void loadIndicationToRam (const juce::String& indicationId, const juce::String& filePath, const juce::String& fallbackPath) override
    {
        inner.loadIndicationToRam (indicationId, filePath, fallbackPath);
    }
    void unloadIndicationFromRam (const juce::String& indicationId) override { inner.unloadIndicationFromRam (indicationId); }
    void clearIndications() override { inner.clearIndications(); }
    void setIndicationSchedule (const juce::var& schedule) override { inner.setIndicationSchedule (schedule); }
    // Goes to `inner` directly because `guarded()` makes this very call: through it, the request
    // would reach the engine twice.
    void cancelExportAndWait() override { inner.cancelExportAndWait(); }
    // Guarding this would cancel the running export before the work was even handed over. The
    // callable is moved on, so the guard keeps no copy of it or of what it captured.
    void runAfterExport (std::function<void()> work) override { inner.runAfterExport (std::move (work)); }
    // A start request does not take back an export already running; how to answer a second one is
    // left to the engine. The job is taken by value and moved on.
    void startExportMix (ExportJob job) override { inner.startExportMix (std::move (job)); }
    // Passed on as a bare cancel request. Going through `guarded()` would add the wait for the
    // export's end to this call.
    void cancelExportMix() override { inner.cancelExportMix(); }
    void setClickSource (bool internal) override { inner.setClickSource (internal); }
    void setGuideSource (bool internal) override { inner.setGuideSource (internal); }
    void updateGuideState (bool looping, bool repeating, const juce::String& queuedSection) override
    {
        inner.updateGuideState (looping, repeating, queuedSection);
    }
    void setPadMasterVolume (float dB) override { inner.setPadMasterVolume (dB); }
    void setPadMasterLowPass (float hz) override { inner.setPadMasterLowPass (hz); }
    void setPadMasterHighPass (float hz) override { inner.setPadMasterHighPass (hz); }
    void updatePad (bool enabled, const juce::String& file, float volumeDb, float fadeSeconds) override
    {
        // Choosing or switching a pad takes the export back, whereas the pad master volume and
        // filters above go straight through. The same split holds for the second pad.
        guarded().updatePad (enabled, file, volumeDb, fadeSeconds);
    }
    void updatePad2 (bool enabled, const juce::String& file, float volumeDb, float fadeSeconds) override
    {
        guarded().updatePad2 (enabled, file, volumeDb, fadeSeconds);
    }
    void setContinuePad (bool pad1, bool pad2) override { inner.setContinuePad (pad1, pad2); }
    void releasePad (const juce::String& file) override { inner.releasePad (file); }
    void releaseAllPads() override { inner.releaseAllPads(); }
    void forgetFailedPadFile (const juce::String& file) override { inner.forgetFailedPadFile (file); }
    void requestPadDecode (const juce::String& file, std::function<void (std::shared_ptr<LoadedPad>)> callback, bool queued) override
    {
        inner.requestPadDecode (file, std::move (callback), queued);
    }
    void setPerformanceLevel (const juce::String& level) override { inner.setPerformanceLevel (level); }
    void sendAudioDeviceList() override { inner.sendAudioDeviceList(); }
    // The takeover closes the device so that only the render thread pulls the graph, and the
    // give-back restarts it if it was open. A device opened in between would pull the graph from a
    // second thread, so this and the other device setters wait until the engine has its device
    // back.
    void setAudioDriver (const juce::String& driver) override { guarded().setAudioDriver (driver); }
    void setAudioDevice (const juce::String& device) override { guarded().setAudioDevice (device); }
    void setDeviceSampleRate (double rate) override { guarded().setDeviceSampleRate (rate); }
    void setDeviceBufferSize (int size) override { guarded().setDeviceBufferSize (size); }
    // Guarded although it sets nothing itself: a driver's own panel can change the sample rate or
    // buffer size, which the export fixed at its takeover.
    void showDeviceControlPanel() override { guarded().showDeviceControlPanel(); }
    void sendAudioConfigError (const juce::String& operation, const juce::String& error) override
    {
        inner.sendAudioConfigError (operation, error);
    }
    void reopenSettingsFile() override { inner.reopenSettingsFile(); }
    // The export renders through this same router, prepared with the saved block size and rate, so
    // routing is changed only once the render thread has ended.
    void setBusRouting (const juce::var& routing) override { guarded().setBusRouting (routing); }
    void setChannelOverrides (const juce::var& overrides) override { guarded().setChannelOverrides (overrides); }
    // The takeover takes the split monitor setting from the router and the give-back puts it back.
    // If it was off and is switched on during an export, the guard lets the old "off" be restored
    // first and then applies "on".
    void setSplitMonitor (bool enabled) override { guarded().setSplitMonitor (enabled); }
    void sendMidiDevicesList() override { inner.sendMidiDevicesList(); }
    void sendMidiInputDevicesList() override { inner.sendMidiInputDevicesList(); }
    void setMidiMaster (bool enabled) override { inner.setMidiMaster (enabled); }
    void setMidiBuses (const juce::var& buses) override { inner.setMidiBuses (buses); }
    void enableMidiInput (const juce::String& deviceId) override { inner.enableMidiInput (deviceId); }
    void disableMidiInput (const juce::String& deviceId) override { inner.disableMidiInput (deviceId); }
    void sendMidiMessage (int channel, const juce::String& type, int value, int subValue) override
    {
        inner.sendMidiMessage (channel, type, value, subValue);
    }
    void sendMidiCueNow (const juce::String& busId, const juce::String& messageType, int value, int velocity) override
    {
        inner.sendMidiCueNow (busId, messageType, value, velocity);
    }
    void enqueueTranscode (const juce::String& id, const juce::String& trackId, const juce::String& subfolder,
                           const juce::String& filename, const juce::String& base64Data) override
    {
        // Transcoding runs on workers of its own and not on the graph, so imports can be queued
        // while an export goes on.
        inner.enqueueTranscode (id, trackId, subfolder, filename, base64Data);
    }
    void enqueueTranscodeFromPath (const juce::String& id, const juce::String& trackId, const juce::String& subfolder,
                                   const juce::String& filename, const juce::String& sourcePath, bool deleteSourceAfterRead) override
    {
        inner.enqueueTranscodeFromPath (id, trackId, subfolder, filename, sourcePath, deleteSourceAfterRead);
    }
    void cancelTranscodes() override { inner.cancelTranscodes(); }
    void setAutomationCues (const core::Json& payload) override { inner.setAutomationCues (payload); }
    void setUseCoreAutomation (bool enabled) override { inner.setUseCoreAutomation (enabled); }
    // Not `const`, yet sent straight through like the getters, so asking for a snapshot never ends
    // an export.
    juce::var getNativeStateSnapshot() override { return inner.getNativeStateSnapshot(); }

private:
    // The engine, once a held export has been cancelled and given back.
    EngineOperations& guarded()
    {
        // Called every time, with no test here for a running export. When there is one, the
        // message thread waits on this line until it has ended, so a guarded operation can take
        // noticeably longer than a direct one.
        inner.cancelExportAndWait();
        return inner;
    }

    // Calling through this member skips the take-back, so only operations that may run beside an
    // export should use it directly.
    EngineOperations& inner;
};
} // namespace quorvelle
