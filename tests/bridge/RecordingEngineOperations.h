/*
 * Stands in for the audio engine in bridge tests and turns the calls it gets into text lines that
 * a test can compare with expected strings. An operation hands its arguments to record, which
 * picks a text overload for each by type, joins the parts with '|' and appends the line to the
 * shared vector. Log lines go onto the same vector under a prefix, so filter can split the two
 * kinds later. A song load goes to loadSongThrough, which calls back into this object, so one
 * request leaves several lines. Answers come from public fields that a test sets before it sends
 * its request.
 */
#pragma once

#include "audio/engine/EngineOperations.h"
#include "audio/engine/LoadSongRoad.h"

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace quorvelle::test
{
// An engine that records each operation it receives, in order, as "name|arg|arg...": numbers in
// their shortest form (-1, 12.5), flags as true/false, values as compact JSON ("" for none), lists
// as [a,b]. Log lines are recorded on the same timeline as "log|<line>". The answers of the few
// operations that return something are set by the test.
class RecordingEngineOperations final : public EngineOperations
{
public:
    // The one timeline that the rest of the class writes to and reads from. It has no lock, so an
    // operation and a test's read must not overlap on different threads. Tests compare it whole
    // when the order of an operation and a log line matters, and the fixture pops its own marker
    // off the end.
    std::vector<std::string> calls;
    // setBpm and applyStretch only record their calls and leave this value alone: after a SET_BPM
    // of 128.5 the engine still reports 120 unless the test changes it.
    double currentBpm = 120.0;
    juce::String preloadedSongId;
    // Picks the road of a stretched song load: on true the cache attempt succeeds and no
    // loadSession line follows, on false the load goes on to loadSession.
    bool stretchCacheHit = false;
    // Void until a test assigns it, so the snapshot is an empty var by default.
    juce::var nativeStateSnapshot;

    // The recorded operations without the log lines, and the log lines alone.
    std::vector<std::string> operations() const { return filter (false); }
    std::vector<std::string> logs() const { return filter (true); }
    // Empties the timeline only. The answers set above keep their values, so a test that loops
    // over cases has to assign stretchCacheHit and preloadedSongId again for each one.
    void clear() { calls.clear(); }

    //==============================================================================
    void debugLog (const juce::String& line) override { calls.push_back ("log|" + line.toStdString()); }
    // Leaves no line: record appends to calls and so cannot run in a const method. A query can
    // therefore happen any number of times without disturbing an expected sequence.
    double getCurrentBpm() const override { return currentBpm; }

    void play (const PlayRequest& r) override
    {
        // The order of the arguments here is what the expected strings are written against, so
        // moving one breaks the tests that spell the line out. A bare PLAY gives
        // "play|false|false|-1||false|-1|-1|-1|-1", where the empty part is the section key and
        // the last four are the count's tempo, signature and truncation.
        record ("play", r.fromStart, r.forceCountIn, r.startPosition, r.sectionKey, r.sectionPreRoll, r.count.bpm, r.count.numerator,
                r.count.denominator, r.count.truncateSec);
    }
    void stop() override { record ("stop"); }
    void pause() override { record ("pause"); }
    void resume() override { record ("resume"); }
    void seek (double p) override { record ("seek", p); }
    void loopSeek (double p) override { record ("loopSeek", p); }
    void setLoopRegion (double s, double e, bool a) override { record ("setLoopRegion", s, e, a); }
    void setBoundarySeek (double t, double p, bool a) override { record ("setBoundarySeek", t, p, a); }
    void setBoundarySeekSA (double t, double p, bool a) override { record ("setBoundarySeekSA", t, p, a); }
    void emitFadeDiag (bool fadeOut, float d) override { record ("emitFadeDiag", fadeOut, (double) d); }
    void fullReset() override { record ("fullReset"); }

    void loadSession (const LoadSongRequest& r)
    {
        const auto& song = r.song;
        // The five lists and maps come first, then the numbers. A request with none of them has
        // five empty parts in a row: "loadSession||||||120|800||false|0". Tests also search for
        // the tempo and the bar count as neighbours ("|120|800|"), so these two must stay side by
        // side.
        record ("loadSession", song.tracks, song.sections, song.beatmap, song.timeSignature, song.peakTracks, song.bpm, song.numBars, song.songId,
                r.skipPeaks, r.audioLeadPadSec);
    }
    // The song load's steps, in the order the engine takes them.
    void loadSong (const LoadSongRequest& request) override { loadSongThrough (*this, request); }
    void cancelLoad() override { record ("cancelLoad"); }
    // Takes the tempo and tracks of the song about to load. The transport tests require this line
    // before both the cache attempt and loadSession.
    void setPendingLoad (double bpm, const SongTrackList& tracks) { record ("setPendingLoad", bpm, tracks); }
    void updateMidiCues (const juce::var& cues) override { record ("updateMidiCues", cues); }
    bool activateFromStretchCache (const LoadSongRequest& r)
    {
        const auto& song = r.song;
        // Written before the answer is given, so a miss is visible in the timeline as well as a
        // hit. The field order differs from loadSession: the song id and the stretch values lead
        // here.
        record ("activateFromStretchCache", song.songId, r.stretchBpm, r.stretchSemitones, song.sections, song.beatmap, song.numBars,
                song.timeSignature, r.skipPeaks, song.peakTracks, r.audioLeadPadSec);
        return stretchCacheHit;
    }
    void applyStretch (double bpm, float semitones) override { record ("applyStretch", bpm, (double) semitones); }

    void startPreload (const PreloadSongRequest& r) override
    {
        // Eighteen parts in a fixed order. A request without fields reads
        // "startPreload|||120||800|||0|0|false||-1|-1|0|false|-1|4|0": the two -1 after the empty
        // peak tracks are the count overlay's bounds, and the 4 near the end is the head length.
        record ("startPreload", r.tracks, r.sections, r.bpm, r.beatmap, r.numBars, r.songId, r.timeSignature, r.stretchBpm, r.stretchSemitones,
                r.cacheOnly, r.peakTracks, r.countOverlayStartSec, r.countOverlayEndSec, r.durationSec, r.headOnly, r.headStartSec,
                r.headLengthSec, r.audioLeadPadSec);
    }
    void activatePreloaded (const PreloadActivationRequest& r) override
    {
        // The region voice's delay and span close the line, after the count strip's levels, and do
        // not stand beside the other region fields. Keep that in mind when counting parts in an
        // expected string, which has twenty-one of them after the name.
        record ("activatePreloaded", r.songId, r.autoPlay, r.startPosition, r.fastReset, r.countIn, r.countInSectionKey, r.countInStartPosition,
                r.countInBpm, r.countInNumerator, r.countInDenominator, r.countInRegion, r.regionStartPos, r.regionEndPos, r.regionVoiceInt,
                r.countStrip, r.countClickVolumeDb, r.countClickMuted, r.countGuideVolumeDb, r.countGuideMuted, r.regionVoiceDelaySec,
                r.regionVoiceSpanSec);
    }
    void evictPreloadedSession (const juce::String& reason) override { record ("evictPreloadedSession", reason); }
    void cancelPreload() override { record ("cancelPreload"); }
    void preserveActiveAsPreload() override { record ("preserveActiveAsPreload"); }
    // Read while a song loads with keepPreload set. A test that puts "next" here and loads "s1"
    // gets an armPreserveSession line; an empty id or "s1" itself gives none.
    juce::String getPreloadedSongId() const { return preloadedSongId; }
    void armPreserveSession() { record ("armPreserveSession"); }
    // Recorded as the engine carries it out: the transition, then its overlay when asked for.
    void scheduleOverlapTransition (const OverlapTransitionRequest& r) override
    {
        // One request can leave two lines. The overlay's times and its handoff flag appear only in
        // the second, so a request that carries them without playCountOverlay shows no trace of
        // them.
        record ("scheduleOverlapTransition", r.songId, r.startPosition, r.songEndTime, r.fadeIn, r.fadeDuration, r.startImmediately);
        if (r.playCountOverlay)
            record ("startCountOverlay", r.countOverlayStartSec, r.countOverlayEndSec, r.overlayDrivesHandoff);
    }
    // The fixture uses this operation as its marker: settle waits until the last entry equals this
    // exact text and then removes it. Adding an argument to the line would make that wait run out.
    void cancelOverlapTransition() override { record ("cancelOverlapTransition"); }
    void setQueuedIsLinearSongMap (bool linear) override { record ("setQueuedIsLinearSongMap", linear); }

    void setBpm (double bpm) override { record ("setBpm", bpm); }
    void setPitch (float semitones) override { record ("setPitch", (double) semitones); }
    void transposeOverride (const juce::String& trackId, bool force) override { record ("transposeOverride", trackId, force); }

    void startClickSection (const ClickSectionRequest& r) override
    {
        // An absent indication list and four absent texts give five empty parts between the seek
        // target and the two flags, as in "-1||||||false|false".
        record ("startClickSection", r.entryId, r.mode, r.bpm, r.numerator, r.denominator, r.bars, r.nextSeekTarget, r.indications,
                r.warningIndicationId, r.warningSectionName, r.warningSelfIndicationId, r.warningSelfSectionName, r.repeatOnce,
                r.suppressFirstFire);
    }
    void cancelClickSection() override { record ("cancelClickSection"); }
    void deactivateLoop() override { record ("deactivateLoop"); }
    void reactivateLoop() override { record ("reactivateLoop"); }
    void setRepeat (const juce::String& entryId, bool repeat) override { record ("setRepeat", entryId, repeat); }
    void setLoopFixed (const juce::String& entryId, bool enabled) override { record ("setLoopFixed", entryId, enabled); }
    void setNextSeekTarget (const juce::String& entryId, double target, const juce::String& warningIndicationId,
                            const juce::String& warningSectionName) override
    {
        record ("setNextSeekTarget", entryId, target, warningIndicationId, warningSectionName);
    }

    void setCountInEnabled (bool enabled) override { record ("setCountInEnabled", enabled); }
    void startStandaloneCountIn (const StandaloneCountInRequest& r) override
    {
        record ("startStandaloneCountIn", r.bpm, r.numerator, r.denominator, r.sectionKey, r.renderClicks, r.renderVoice, (double) r.clickGain,
                (double) r.voiceGain);
    }
    void startCountRegionVoice (const CountRegionVoiceRequest& r) override
    {
        record ("startCountRegionVoice", r.bpm, r.numerator, r.denominator, r.regionStartSec, r.regionEndSec, r.voiceDelaySec, r.voiceSpanSec,
                r.armAfterCountIn, r.sectionKey, r.sampleRate);
    }
    void cancelStandaloneCountIn() override { record ("cancelStandaloneCountIn"); }
    void setCountInLoopsRemaining (int remaining) override { record ("setCountInLoopsRemaining", remaining); }
    void updateCountInSection (const juce::String& sectionName) override { record ("updateCountInSection", sectionName); }
    void setBoundaryCountJump (bool active) override { record ("setBoundaryCountJump", active); }
    void setCountJumpTempo (const CountJumpTempo& t) override { record ("setCountJumpTempo", t.bpm, t.numerator, t.denominator, t.truncateSec); }
    void updateCountJumpSeekTarget (double t) override { record ("updateCountJumpSeekTarget", t); }

    bool setTimeSignature (int n, int d) override
    {
        record ("setTimeSignature", n, d);
        // The answer is fixed, so a test cannot make the engine refuse a signature through this
        // class.
        return true;
    }
    void setTimeSignatureMap (const juce::var& map) override { record ("setTimeSignatureMap", map); }
    // Goes through list because text has no overload for a vector of numbers. An empty vector
    // comes out as "[]", unlike a void var, which comes out as "".
    void setCueBeatmap (const std::vector<double>& times) override { record ("setCueBeatmap", list (times)); }
    void setLiveBeatmap (const std::vector<double>& times, const std::vector<int>& beats) override
    {
        record ("setLiveBeatmap", list (times), list (beats));
    }
    void updateCueSections (const juce::var& sections) override { record ("updateCueSections", sections); }
    void updateSectionAnnouncementOverrides (const juce::var& request) override { record ("updateSectionAnnouncementOverrides", request); }
    void setClickAccentSuppressRanges (const juce::var& request) override { record ("setClickAccentSuppressRanges", request); }
    void setSectionAnnounceFullBar (bool enabled) override { record ("setSectionAnnounceFullBar", enabled); }
    void loadIndicationToRam (const juce::String& id, const juce::String& path, const juce::String& fallback) override
    {
        record ("loadIndicationToRam", id, path, fallback);
    }
    void unloadIndicationFromRam (const juce::String& id) override { record ("unloadIndicationFromRam", id); }
    void clearIndications() override { record ("clearIndications"); }
    void setIndicationSchedule (const juce::var& schedule) override { record ("setIndicationSchedule", schedule); }

    void cancelExportAndWait() override { record ("cancelExportAndWait"); }
    void settlePendingSongChange() override { record ("settlePendingSongChange"); }

    // The mixer setters.
    void setMasterVolume (float dB) override { record ("setMasterVolume", (double) dB); }
    void setTrackVolume (const TrackLevel& l) override { record ("setTrackVolume", l.trackId, (double) l.dB); }
    void setTrackMute (const juce::String& id, bool muted) override { record ("setTrackMute", id, muted); }
    void setTrackSolo (const juce::String& id, bool soloed) override { record ("setTrackSolo", id, soloed); }
    void setGuideVolume (float dB) override { record ("setGuideVolume", (double) dB); }
    void setGuideMute (bool muted) override { record ("setGuideMute", muted); }
    void setGuideSolo (bool soloed) override { record ("setGuideSolo", soloed); }
    void setMetronomeVolume (float dB) override { record ("setMetronomeVolume", (double) dB); }
    void setMetronomeSound (const juce::String& name) override { record ("setMetronomeSound", name); }
    void setMetronomeLevels (float a, float q, float e, float s) override { record ("setMetronomeLevels", (double) a, (double) q, (double) e, (double) s); }
    void setMetronomeMute (bool muted) override { record ("setMetronomeMute", muted); }
    void setMetronomeSolo (bool soloed) override { record ("setMetronomeSolo", soloed); }
    void setBusVolume (const juce::String& bus, float dB) override { record ("setBusVolume", bus, (double) dB); }

    void startExportMix (ExportJob job) override
    {
        // Records a summary of the job, with the render plan reduced to its number of entries. The
        // cast to int is needed: a size_t converts equally well to double, int and bool, so the
        // choice of text overload would be ambiguous.
        record ("startExportMix", job.songId, job.format, job.outputPath, job.sourceStartSec, job.sourceEndSec, (int) job.renderPlan.size(),
                job.prelude.enabled, job.regionVoice.enabled);
    }
    void cancelExportMix() override { record ("cancelExportMix"); }

    void setClickSource (bool internal) override { record ("setClickSource", internal); }
    void setGuideSource (bool internal) override { record ("setGuideSource", internal); }
    void updateGuideState (bool looping, bool repeating, const juce::String& section) override
    {
        record ("updateGuideState", looping, repeating, section);
    }
    void setPadMasterVolume (float dB) override { record ("setPadMasterVolume", (double) dB); }
    void setPadMasterLowPass (float hz) override { record ("setPadMasterLowPass", (double) hz); }
    void setPadMasterHighPass (float hz) override { record ("setPadMasterHighPass", (double) hz); }

    void updatePad (bool enabled, const juce::String& file, float db, float fade) override { record ("updatePad", enabled, file, (double) db, (double) fade); }
    void updatePad2 (bool enabled, const juce::String& file, float db, float fade) override
    {
        record ("updatePad2", enabled, file, (double) db, (double) fade);
    }
    void setContinuePad (bool pad1, bool pad2) override { record ("setContinuePad", pad1, pad2); }
    void releasePad (const juce::String& file) override { record ("releasePad", file); }
    void releaseAllPads() override { record ("releaseAllPads"); }
    void forgetFailedPadFile (const juce::String& file) override { record ("forgetFailedPadFile", file); }
    void requestPadDecode (const juce::String& file, std::function<void (std::shared_ptr<LoadedPad>)>, bool queued) override
    {
        // The callback has no name and is dropped uncalled, so code that waits for a decoded pad
        // gets nothing from this engine.
        record ("requestPadDecode", file, queued);
    }
    void setPerformanceLevel (const juce::String& level) override { record ("setPerformanceLevel", level); }

    void sendAudioDeviceList() override { record ("sendAudioDeviceList"); }
    void setAudioDriver (const juce::String& driver) override { record ("setAudioDriver", driver); }
    void setAudioDevice (const juce::String& device) override { record ("setAudioDevice", device); }
    void setDeviceSampleRate (double rate) override { record ("setDeviceSampleRate", rate); }
    void setDeviceBufferSize (int size) override { record ("setDeviceBufferSize", size); }
    void showDeviceControlPanel() override { record ("showDeviceControlPanel"); }
    void sendAudioConfigError (const juce::String& operation, const juce::String& error) override { record ("sendAudioConfigError", operation, error); }
    void reopenSettingsFile() override { record ("reopenSettingsFile"); }

    // A plan as "name@first:stereo|mono,...|needs=N"; a refusal as "refused|<the user's message>".
    void setBusRouting (const BusRoutingRequest& r) override
    {
        // The word is wrapped in std::string on purpose. A bare literal would decay to a pointer,
        // and pointer to bool is a standard conversion that beats the one to std::string, so the
        // line would say "true" in place of "refused".
        if (const auto* refusal = std::get_if<BusRoutingRefusal> (&r.plan))
            return record ("setBusRouting", std::string ("refused"), refusal->error);
        const auto& plan = std::get<OutputRoutePlan> (r.plan);
        // Stays empty for the first route, so the comma is put only between routes. Two routes
        // give "main@0:stereo,click@2:mono"; a plan without routes leaves an empty part before
        // "needs=".
        std::string routes;
        for (const auto& route : plan.routes)
            routes += (routes.empty() ? "" : ",") + route.name.toStdString() + "@" + std::to_string (route.first) + (route.stereo ? ":stereo" : ":mono");
        record ("setBusRouting", routes, "needs=" + std::to_string (plan.neededOutputs));
    }
    void setChannelOverrides (const juce::var& overrides) override { record ("setChannelOverrides", overrides); }
    void setSplitMonitor (bool enabled) override { record ("setSplitMonitor", enabled); }

    void sendMidiDevicesList() override { record ("sendMidiDevicesList"); }
    void sendMidiInputDevicesList() override { record ("sendMidiInputDevicesList"); }
    void setMidiMaster (bool enabled) override { record ("setMidiMaster", enabled); }
    void setMidiBuses (const juce::var& buses) override { record ("setMidiBuses", buses); }
    void enableMidiInput (const juce::String& id) override { record ("enableMidiInput", id); }
    void disableMidiInput (const juce::String& id) override { record ("disableMidiInput", id); }
    void sendMidiMessage (int channel, const juce::String& type, int value, int subValue) override
    {
        record ("sendMidiMessage", channel, type, value, subValue);
    }
    void sendMidiCueNow (const juce::String& busId, const juce::String& type, int value, int velocity) override
    {
        record ("sendMidiCueNow", busId, type, value, velocity);
    }

    void enqueueTranscode (const juce::String& id, const juce::String& trackId, const juce::String& subfolder, const juce::String& filename,
                           const juce::String& base64Data) override
    {
        record ("enqueueTranscode", id, trackId, subfolder, filename, base64Data);
    }
    void enqueueTranscodeFromPath (const juce::String& id, const juce::String& trackId, const juce::String& subfolder, const juce::String& filename,
                                   const juce::String& sourcePath, bool deleteSource) override
    {
        record ("enqueueTranscodeFromPath", id, trackId, subfolder, filename, sourcePath, deleteSource);
    }
    void cancelTranscodes() override { record ("cancelTranscodes"); }

    // The text comes from the payload's own dump and not from juce::JSON, so its spacing need not
    // match that of the juce::var operations.
    void setAutomationCues (const core::Json& payload) override { record ("setAutomationCues", payload.dump()); }
    void setUseCoreAutomation (bool enabled) override { record ("setUseCoreAutomation", enabled); }
    juce::var getNativeStateSnapshot() override
    {
        // Unlike the const getters, this query does leave a line, so a test can see that the
        // snapshot was asked for.
        record ("getNativeStateSnapshot");
        return nativeStateSnapshot;
    }

    //==============================================================================
    static std::string text (double value)
    {
        // Default stream formatting with ten significant digits drops trailing zeros: 120.0
        // becomes "120". Floats are widened first, so their rounding can show: 0.1f prints as
        // 0.1000000015, while 2.5f or 0.25f stay exact. From 1e10 on the output turns to exponent
        // form.
        std::ostringstream out;
        out << std::setprecision (10) << value;
        return out.str();
    }
    // Keeps integers exact. Without this overload an int would convert equally well to double and
    // bool, and the calls would not compile.
    static std::string text (int value) { return std::to_string (value); }
    static std::string text (bool value) { return value ? "true" : "false"; }
    static std::string text (const juce::String& value) { return value.toStdString(); }
    static std::string text (const std::string& value) { return value; }
    // The second argument keeps the JSON on one line. JUCE puts a space after each colon and
    // comma, and a double keeps its decimal point, so a volume of -3 reads "-3.0" inside JSON but
    // "-3" as a plain argument.
    static std::string text (const juce::var& value) { return value.isVoid() ? std::string() : juce::JSON::toString (value, true).toStdString(); }
    // Sections as the list of their fields ("" for none).
    static std::string text (const std::vector<CueSection>& sections) { return sections.empty() ? std::string() : text (cueSectionsList (sections)); }
    // A track list as the list of its entries, each with the fields it sets (a field at its "not
    // given" value is left out); "" when the request had no list.
    static std::string text (const SongTrackList& tracks)
    {
        // An absent list and an empty one stay apart: the first gives "", the second goes on and
        // gives "[]".
        if (! tracks.listed)
            return {};
        juce::Array<juce::var> list;
        for (const auto& track : tracks)
        {
            // Created with a bare new because the juce::var made from it below takes a counted
            // reference and frees the object with the last one.
            auto* entry = new juce::DynamicObject();
            // Holds pointers into the track, so no string is copied. Properties are written in the
            // order they are set, so the order of this table is the order of the keys in the
            // expected JSON.
            const std::pair<const char*, const juce::String*> texts[] = { { "id", &track.id },
                                                                          { "name", &track.name },
                                                                          { "url", &track.url },
                                                                          { "instrumentType", &track.instrumentType },
                                                                          { "busOverride", &track.busOverride } };
            for (const auto& [key, value] : texts)
                if (value->isNotEmpty())
                    entry->setProperty (key, *value);
            // Zero counts as not given, so a track that sets volume 0 looks the same as one that
            // sets none.
            if (track.volume != 0.0)
                entry->setProperty ("volume", track.volume);
            if (track.transposeWithSong)
                entry->setProperty ("transposeWithSong", true);
            // An optional, so here an explicit 0 dB is printed and only an absent value is left
            // out.
            if (track.overlayVolumeDb.has_value())
                entry->setProperty ("overlayVolumeDb", *track.overlayVolumeDb);
            list.add (juce::var (entry));
        }
        return text (juce::var (list));
    }
    // A beat map as the list of its beats ("" when the request had none).
    static std::string text (const SongBeatMap& beats)
    {
        if (! beats.listed)
            return {};
        juce::Array<juce::var> list;
        for (int i = 0; i < beats.size(); ++i)
        {
            auto* beat = new juce::DynamicObject();
            // times and numbers are parallel arrays: entry i of both describes one beat, so both
            // must hold at least size() entries.
            beat->setProperty ("time", beats.times[(size_t) i]);
            beat->setProperty ("beatNum", beats.numbers[(size_t) i]);
            list.add (juce::var (beat));
        }
        return text (juce::var (list));
    }

private:
    template <typename Value>
    static std::string list (const std::vector<Value>& values)
    {
        // Joins without spaces, so {0.5, 1} becomes "[0.5,1]". This differs from the JSON form of
        // a list, which would read "[0.5, 1]".
        std::string out = "[";
        for (size_t i = 0; i < values.size(); ++i)
            out += (i > 0 ? "," : "") + text (values[i]);
        return out + "]";
    }

    template <typename... Args>
    void record (const char* name, const Args&... args)
    {
        // The fold below runs over the comma operator, which evaluates left to right, so the parts
        // keep the order of the arguments. With none the line is the bare name. A '|' inside a
        // value is not escaped and reads like a separator.
        std::string line = name;
        ((line += "|" + text (args)), ...);
        calls.push_back (line);
    }

    std::vector<std::string> filter (bool wantLogs) const
    {
        // Builds a new vector of copies, so a result that a test holds survives a later clear. The
        // search below is limited to position 0, which makes it a "starts with" check, and substr
        // (4) cuts off the four characters of "log|" for the log view only.
        std::vector<std::string> out;
        for (const auto& call : calls)
            if ((call.rfind ("log|", 0) == 0) == wantLogs)
                out.push_back (wantLogs ? call.substr (4) : call);
        return out;
    }
};
} // namespace quorvelle::test
