#pragma once

#include "audio/graph/GroupBus.h"
#include "audio/graph/StretcherBuilder.h"
#include "audio/loading/LoadedTrack.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>

namespace quorvelle
{
// What live stretch asks of the rest of the engine: the graph's setters, the device and session
// rates, the transport's tempo mapping and position, the loaded stems, the loops, the message
// thread and the log. Called on the message thread, except `post`, which the stretcher builder
// calls from its own thread.
struct LiveStretchClient
{
    virtual ~LiveStretchClient() = default;

    virtual void log (const juce::String& line) = 0;
    // Runs `work` on the message thread soon, or after `delayMs`; dropped once the engine is gone.
    virtual void post (std::function<void()> work) = 0;
    virtual void postAfter (int delayMs, std::function<void()> work) = 0;

    // The graph: every bus's bypass with its render-ahead, every bus's tempo ratio and (pitched
    // buses) transposition, and the router's delay of the song-locked direct sources (click,
    // cues, count-in and count overlays), in device samples.
    virtual void setBusesBypass (bool bypass, int aheadSamples) = 0;
    virtual void setBusesStretchRate (float ratio) = 0;
    virtual void setBusesSemitones (float semitones) = 0;
    virtual void setSongLockedDelay (int samples) = 0;
    // The buses' bypass and the router's delay of 0 staged for the block that switches to the song
    // made ready under the playing one, and unstaged (true when it was still staged); see
    // EngineGraph::stageBypassAtSongSwitch.
    virtual void stageBypassAtSongSwitch() = 0;
    virtual bool unstageBypassAtSongSwitch() = 0;

    // The open device's rate and block size (rate 0 without a device), the rate the engine
    // follows, and the session's.
    struct DeviceBlock
    {
        double rate = 0.0;
        int samples = 0;
    };
    virtual DeviceBlock openDeviceBlock() = 0;
    virtual double deviceRate() = 0;
    virtual double sessionRate() = 0;

    // The transport and its tempo mapping.
    virtual bool transportPlaying() = 0;
    virtual bool sessionReady() = 0;
    // The stems carry tempo and key themselves (offline stretched).
    virtual bool stemsCarryStretch() = 0;
    virtual double originalBpm() = 0;
    // The tempo in force: the transport's mapping, the click and the cues.
    virtual double currentBpm() = 0;
    virtual void setCurrentBpm (double bpm) = 0;
    // The tempo in force for the transport's mapping alone: the click and the cues keep theirs
    // until a switch under the song gives them this one.
    virtual void setMappingBpm (double bpm) = 0;
    virtual double tempoRatio() = 0;
    virtual void setPositionTempoRatio (double ratio) = 0;
    // The song time the tick would report now.
    virtual double songTime() = 0;
    virtual double transportSecondsForSongTime (double songTime) = 0;
    // Repositions the song chain at `transportSeconds` (the stretchers start afresh there, and the
    // click and cues delayed with the music they held are dropped), moves the click and the cues to
    // `songTime` and publishes the position.
    virtual void repositionSong (double transportSeconds, double songTime) = 0;
    // While the song plays at its recorded tempo and key (bypassed): the live stretchers switch in
    // under it at the device's next block. The song chain, the click and the cues move to where the
    // song stands then, `leadSamples` further on in the mapping in force (`songTime`: the estimate
    // where no block renders); the music and the song-locked sources play on through the lead
    // while the stretchers fill (`leadDeviceSamples` at the device's rate).
    // `clickBpm` > 0: the tempo the click and the cues take with the switch (see setMappingBpm).
    virtual void switchInUnderSong (double songTime, int64_t leadSamples, int leadDeviceSamples, double clickBpm) = 0;
    // The stretch stages take the next seek as the switch under the song (see
    // StretchAudioSource::leadInOnSeek); set before their bypass is lifted.
    virtual void setLeadInOnSeek (bool leadIn) = 0;
    // The song stands, made ready behind what leads into it and is heard meanwhile (the next song's
    // opening, a count), until the hand-off starts it on an exact sample.
    virtual bool songWaitsForHandoff() = 0;

    // A loaded stem by id (null when there is none).
    virtual LoadedTrack* findTrack (const juce::String& trackId) = 0;

    // The armed loop region and boundary seek, kept in song time, armed again in samples of the
    // stems now playing; and the loops' hold on the stretchers' state armed again after a seek.
    virtual void rearmLoops() = 0;
    virtual void armKeepStateForLoops() = 0;
};

// Live tempo and pitch on the buses' real-time stretchers: SET_BPM and SET_PITCH (only while the
// transport stands), the rule that switches live stretch on and off, the bypass of the buses with
// the router's delay of the song-locked direct sources, the stretchers built off the message
// thread and handed over, and the per-stem transposition switch.
//
// Threads: message thread only. The stretcher builder runs on its own thread and reaches back only
// through `LiveStretchClient::post`; the audio thread reads the buses' atomics, never this object.
// Owns: the bypass in force (`stretchBypassed`), the request (`liveStretchWanted`), the builder and
// its request (`stretcherBuilder`, `stretcherRequestRate`, `liveStretchersBuiltOnce`), the pending
// apply (`liveStretchApplyScheduled`) and the song's transposition (`currentSemitones`). The buses
// are the graph's; it reads their stretchers and hands stretchers over to them.
class LiveStretch final
{
public:
    using Buses = std::map<juce::String, std::unique_ptr<GroupBus>>;

    LiveStretch (LiveStretchClient& clientToUse, const Buses& busesToUse) : client (clientToUse), buses (busesToUse) {}
    LiveStretch (const LiveStretch&) = delete;
    LiveStretch& operator= (const LiveStretch&) = delete;

    // Switches the buses' live stretchers off (`bypass`) or on, together with the router's delay of
    // the song-locked direct sources by the stretchers' latency in force. The one writer of the
    // buses' bypass. The stretchers are built on a worker the first time live stretch is asked for
    // and again when the song's rate changes; until they are in place the buses stay bypassed, and
    // the live stretch asked for applies once they are (at the first moment the transport is not
    // playing), or when the transport starts (`prepareForStart`; a start that finds them under way
    // waits for `whenInPlace`).
    // `atSongSwitch` (a bypass only): the buses take it at the block that switches to the song made
    // ready under the playing one, and the song before plays through its stretchers until then.
    void setStretchBypass (bool bypass, bool atSongSwitch = false);
    bool isStretchBypassed() const noexcept { return stretchBypassed; }
    bool isLiveStretchWanted() const noexcept { return liveStretchWanted; }
    // Whether every bus has a stretcher built for its prepared rate.
    bool liveStretchersReady() const;
    // The stretchers' common latency at the session rate with the render-ahead, in samples.
    int getLiveStretchLatencySamples() const;
    // Live stretch is on while the stems are not offline-stretched and the tempo ratio is not 1 or a
    // pitched bus has semitones.
    void applyLiveStretchRule();
    // Live stretch asked for, but the stretchers were built for another rate than the one the
    // chain was last prepared at: bypassed (keeping the song time) until stretchers for it are in.
    void refreshLiveStretchForPreparedRate();

    // SET_BPM and SET_PITCH: ignored while playing, refused when not finite, clamped to the range
    // the stretchers hold their latency for; the song time is kept.
    void setBpm (double bpm);
    void setPitch (float semitones);
    // Whether a percussive stem is transposed anyway (`force`).
    void transposeOverride (const juce::String& trackId, bool force);
    // The song's transposition as installed (a load, an activation, an offline stretch).
    float getCurrentSemitones() const noexcept { return currentSemitones; }
    void setCurrentSemitones (float semitones) noexcept { currentSemitones = semitones; }

    // Before the transport starts (play, resume): the live stretch last asked for is put in force,
    // so that the first block plays at that tempo and key with the click, cues and count delayed to
    // match. False when stretchers are still being built: the start must wait for `whenInPlace`
    // (the engine holds it, at most `startWaitMs`); nothing here waits.
    bool prepareForStart();
    static constexpr int startWaitMs = 5000;
    // The start goes ahead while the stretchers for the tempo and key asked for are still being
    // built: the song plays at its recorded tempo and key, and the click, the cues and the reported
    // time follow that tempo. The tempo and key asked for wait, and are put in force as soon as the
    // stretchers are in place, whether the song plays by then or not.
    void startWithoutStretchers();
    // Called on the message thread each time a set of stretchers has been installed and the live
    // stretch asked for applied with it.
    std::function<void()> whenInPlace;
    // Once the device is open and nothing has asked for them yet: stretchers built ahead for the
    // rate the next song most likely plays at.
    void buildAhead();

    // The next song takes over under the playing one at its own tempo and key. Whether stretchers in
    // force can stop at the block of the switch (none of them switching in, no tempo waiting for
    // them); stopping them there (`stopAtSongSwitch`, before the switch is posted); and after the
    // switch, carried out (`switched`: what the song before asked of the stretchers ends with it,
    // even while the transport plays on) or not (the song before keeps them).
    bool canStopAtSongSwitch() const;
    void stopAtSongSwitch();
    void afterSongSwitch (bool switched);

    // Drops a set of stretchers under way (its hand-over would reach an engine going away).
    void stopBuilding() { stretcherBuilder.reset(); }

private:
    float currentSemitones = 0.0f;

    double liveStretcherRate() const;
    void requestLiveStretchers();
    void installFinishedStretchers();
    void installLiveStretchers (StretcherBuilder::Set set, double rate);
    void applyLiveStretchWhenStopped();
    // applyLiveStretchWhenStopped again in a moment (once pending at a time).
    void applyLater();
    // Live stretch asked for while the song waits for its hand-off: the stretchers switch in under
    // the song once it plays.
    void switchInAfterHandoff();
    // The tempo that waited for the stretchers put in force; false when none waited.
    bool takeWaitingTempo();
    // The stretchers switched in under the playing song, after a start that went ahead without them.
    void switchInPlaying();
    // While stopped or paused: the song chain, click and cues moved to `songTime` in the mapping in force.
    void repositionKeepingSongTime (double songTime);
    // The bypass's two halves: the buses with their render-ahead, and the song-locked delay.
    void bypassBuses (bool bypass);
    void delaySongLockedSources (bool bypass);

    LiveStretchClient& client;
    const Buses& buses;
    bool stretchBypassed = true;
    // Live stretchers built off the message thread (made on the first request), the state of the
    // request, and the hand-over on the message thread.
    std::unique_ptr<StretcherBuilder> stretcherBuilder;
    bool liveStretchWanted = false;
    bool liveStretchersBuiltOnce = false;
    double stretcherRequestRate = 0.0; // the rate asked of the builder and not yet installed
    bool liveStretchApplyScheduled = false;
    // A start went ahead without the stretchers: the tempo asked for that waits for them (0: none,
    // the tempo in force is the one asked), and whether they switch in while the song plays.
    double waitingBpm = 0.0;
    bool switchInWhilePlaying = false;
};
} // namespace quorvelle
