#include "audio/engine/LiveStretch.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvelle
{
namespace
{
// The range the live stretchers hold their latency for.
constexpr double minimumRatio = 0.5, maximumRatio = 2.0;
constexpr float maximumSemitones = 12.0f;
} // namespace

//==============================================================================
// The stretchers: built off the message thread, handed over on it.

int LiveStretch::getLiveStretchLatencySamples() const
{
    int latency = 0, ahead = 0;
    for (const auto& [name, bus] : buses)
    {
        latency = std::max (latency, bus->stretch->latencySamples());
        ahead = std::max (ahead, bus->ahead->getAheadSamples());
    }
    return latency + ahead;
}

double LiveStretch::liveStretcherRate() const
{
    // The rate the bus chains were prepared at (the song's); never prepared, the device's (what a
    // song at the device's rate prepares them at), else the stretchers' default.
    for (const auto& [name, bus] : buses)
        if (const auto rate = bus->stretch->getPreparedRate(); rate > 0.0)
            return rate;
    if (const auto device = client.deviceRate(); device > 0.0)
        return device;
    return 44100.0;
}

bool LiveStretch::liveStretchersReady() const
{
    for (const auto& [name, bus] : buses)
        if (! bus->stretch->hasStretcherForPreparedRate())
            return false;
    return true;
}

void LiveStretch::requestLiveStretchers()
{
    const auto rate = liveStretcherRate();
    if (rate == stretcherRequestRate)
        return;
    if (stretcherBuilder == nullptr)
        // This object outlives its builder (stopped first when the engine goes): `this` is valid here.
        stretcherBuilder = std::make_unique<StretcherBuilder> ([this] { client.post ([this] { installFinishedStretchers(); }); });
    stretcherRequestRate = rate;
    stretcherBuilder->request ((int) buses.size(), rate);
}

void LiveStretch::installFinishedStretchers()
{
    // A set for an earlier request of another rate stays with the builder; a start of the
    // transport may have taken this one already.
    if (stretcherBuilder == nullptr || stretcherRequestRate <= 0.0)
        return;
    const auto rate = stretcherRequestRate;
    if (auto set = stretcherBuilder->take (rate); ! set.empty())
        installLiveStretchers (std::move (set), rate);
}

void LiveStretch::buildAhead()
{
    // Nothing asked for yet: the stretchers for the rate the next song most likely plays at (the
    // chains' prepared rate, else the device's), so that a tempo or key set right before the first
    // play finds them in place.
    if (stretcherRequestRate > 0.0 || liveStretchersReady())
        return;
    requestLiveStretchers();
}

bool LiveStretch::prepareForStart()
{
    if (! liveStretchWanted || ! stretchBypassed || client.transportPlaying() || ! client.sessionReady())
        return true;
    if (liveStretchersReady())
    {
        // Installed, but not yet switched in (the hand-over's apply waits for a stopped transport).
        applyLiveStretchWhenStopped();
        return true;
    }

    // Still being built (or not even asked for): the start waits for them, without holding the
    // message thread, rather than play the song at its recorded tempo and key until the next stop.
    requestLiveStretchers();
    return stretcherBuilder == nullptr || stretcherRequestRate <= 0.0;
}

void LiveStretch::installLiveStretchers (StretcherBuilder::Set set, double rate)
{
    stretcherRequestRate = 0.0;
    if (rate != liveStretcherRate() || set.size() != buses.size())
    {
        // The song's rate changed while they were built (the set is freed here). The stretchers in
        // place may serve the new rate already (a change back to theirs): they stay, never restarted
        // under a playing song; otherwise a set is built for it.
        if (! liveStretchersReady())
        {
            requestLiveStretchers();
            return;
        }
        applyLiveStretchWhenStopped();
        if (whenInPlace)
            whenInPlace();
        return;
    }

    size_t i = 0;
    for (const auto& [name, bus] : buses)
    {
        // The stretcher replaced is freed here, on the message thread.
        auto replaced = bus->stretch->installStretcher (std::move (set[i++]), rate);
        juce::ignoreUnused (replaced);
    }
    liveStretchersBuiltOnce = true;
    client.log ("AudioEngine: live stretchers ready at " + juce::String (rate) + " Hz");
    applyLiveStretchWhenStopped();
    if (whenInPlace)
        whenInPlace();
}

void LiveStretch::startWithoutStretchers()
{
    if (! liveStretchWanted || ! stretchBypassed)
        return;
    switchInWhilePlaying = true;
    const auto original = client.originalBpm();
    const auto asked = client.currentBpm();
    if (! (original > 0.0) || asked == original)
        return;
    // The song time the song stands at is kept; the mapping, the click and the cues run at the
    // recorded tempo the stems play at.
    const bool keepSongTime = client.sessionReady();
    const auto songTime = keepSongTime ? client.songTime() : 0.0;
    waitingBpm = asked;
    client.setCurrentBpm (original);
    client.setPositionTempoRatio (client.tempoRatio());
    if (keepSongTime)
        repositionKeepingSongTime (songTime);
    client.rearmLoops();
}

void LiveStretch::applyLater()
{
    if (liveStretchApplyScheduled)
        return;
    liveStretchApplyScheduled = true;
    client.postAfter (50, [this]
    {
        liveStretchApplyScheduled = false;
        applyLiveStretchWhenStopped();
    });
}

void LiveStretch::applyLiveStretchWhenStopped()
{
    if (! liveStretchWanted || ! stretchBypassed || ! liveStretchersReady())
        return;
    if (client.songWaitsForHandoff())
    {
        // Not while what leads into the song is heard: once the hand-off has started it, under it.
        switchInWhilePlaying = true;
        applyLater();
        return;
    }
    if (client.transportPlaying() && switchInWhilePlaying)
    {
        switchInWhilePlaying = false;
        switchInPlaying();
        return;
    }
    if (client.transportPlaying())
    {
        // Live stretch switches in only while the transport stands (like a change of tempo or key).
        applyLater();
        return;
    }

    switchInWhilePlaying = false;
    const bool keepSongTime = client.sessionReady();
    const auto songTime = keepSongTime ? client.songTime() : 0.0;
    // What was asked for last, now that it can be had.
    const bool tempoWaited = takeWaitingTempo();
    setStretchBypass (false);
    // Switching the stretchers in moves where the stems are read: start them afresh there (and
    // keep the armed loop's hold on the stretchers' state, which that seek used up).
    if (keepSongTime && ! stretchBypassed)
    {
        repositionKeepingSongTime (songTime);
        client.armKeepStateForLoops();
    }
    if (tempoWaited)
        client.rearmLoops();
}

bool LiveStretch::takeWaitingTempo()
{
    if (! (waitingBpm > 0.0))
        return false;
    client.setCurrentBpm (std::exchange (waitingBpm, 0.0));
    client.setPositionTempoRatio (client.tempoRatio());
    return true;
}

void LiveStretch::switchInPlaying()
{
    // As a change of tempo and key at a pause: the song goes on from the song time it has reached,
    // now at the tempo and key asked for, the click and the cues with it, from the top of a block.
    const auto songTime = client.songTime();
    // The stretchers start while they are heard: the music goes on from where it is, at its recorded
    // tempo and key, for the latency they need to fill (and the click, cues and count with it), and
    // they take over from there at the same place in the song, at the tempo and key asked. The
    // tempo that waited is the mapping's now; the click and the cues take it at the switch itself.
    const auto waited = std::exchange (waitingBpm, 0.0);
    const bool tempoWaited = waited > 0.0;
    if (tempoWaited)
    {
        client.setMappingBpm (waited);
        client.setPositionTempoRatio (client.tempoRatio());
    }
    client.setLeadInOnSeek (true);
    setStretchBypass (false);
    if (stretchBypassed)
    {
        client.setLeadInOnSeek (false);
        if (tempoWaited)
            client.setCurrentBpm (waited);
        return;
    }
    const auto session = client.sessionRate();
    const auto device = client.deviceRate();
    const int lead = getLiveStretchLatencySamples();
    client.switchInUnderSong (songTime + (session > 0.0 ? lead / session : 0.0), lead,
                              juce::roundToInt (lead * (session > 0.0 ? device / session : 1.0)), waited);
    client.armKeepStateForLoops();
    if (tempoWaited)
        client.rearmLoops();
    client.log ("AudioEngine: live stretchers in place: the tempo and key asked for apply from song time " + juce::String (songTime, 3));
}

//==============================================================================
// The bypass and the rule.

void LiveStretch::setStretchBypass (bool bypass, bool atSongSwitch)
{
    liveStretchWanted = ! bypass;
    // Stretchers are built when live stretch is first asked for, and rebuilt for a new song rate
    // once they have been used, both off the message thread.
    const bool ready = liveStretchersReady();
    if (! ready && (! bypass || liveStretchersBuiltOnce))
        requestLiveStretchers();
    // Until they are in place the buses pass the stems through.
    if (! ready)
        bypass = true;

    stretchBypassed = bypass;
    if (atSongSwitch && bypass)
    {
        client.stageBypassAtSongSwitch();
        return;
    }
    bypassBuses (bypass);
    delaySongLockedSources (bypass);
}

bool LiveStretch::canStopAtSongSwitch() const
{
    if (stretchBypassed || waitingBpm > 0.0 || switchInWhilePlaying || ! liveStretchersReady())
        return false;
    for (const auto& [name, bus] : buses)
        if (bus->stretch->leadInOnSeek.load())
            return false;
    return true;
}

void LiveStretch::stopAtSongSwitch()
{
    if (! stretchBypassed)
        setStretchBypass (true, true);
}

void LiveStretch::afterSongSwitch (bool switched)
{
    if (! switched)
    {
        // The switch never came: the song before plays on through the stretchers it had.
        if (client.unstageBypassAtSongSwitch())
        {
            stretchBypassed = false;
            liveStretchWanted = true;
        }
        return;
    }
    // The song before's tempo, key and anything waiting for the stretchers go with it; the next
    // song's tempo and key are installed after this (with the transport playing, where the setters
    // of a tempo and a key ignore them).
    waitingBpm = 0.0;
    switchInWhilePlaying = false;
    currentSemitones = 0.0f;
    client.setBusesSemitones (0.0f);
    client.setBusesStretchRate (1.0f);
    // The block of the switch bypassed the buses already; this is the same bypass in force.
    client.unstageBypassAtSongSwitch();
    bypassBuses (stretchBypassed);
    delaySongLockedSources (stretchBypassed);
}

void LiveStretch::bypassBuses (bool bypass)
{
    // Live, the buses render two device blocks ahead on the render pool (at the song's rate, with
    // room for the resampler's uneven pulls), so a block's work has the whole next block to finish
    // on the workers before the device needs it; bypassed they add no latency.
    int ahead = 0;
    if (! bypass)
        if (const auto device = client.openDeviceBlock(); device.rate > 0.0)
        {
            const auto session = client.sessionRate();
            const auto scale = session > 0.0 ? session / device.rate : 1.0;
            ahead = 2 * (int) std::ceil (device.samples * scale) + 16;
        }
    client.setBusesBypass (bypass, ahead);
}

void LiveStretch::delaySongLockedSources (bool bypass)
{
    // The song-locked direct sources wait for the stretched music: the stretchers' latency in
    // force, at the device rate.
    int delay = 0;
    if (! bypass)
    {
        // One latency for all buses, the largest their settings need (tempo and key change only
        // while paused, so the stretchers restart with it).
        int latency = 0;
        for (const auto& [name, bus] : buses)
            latency = std::max (latency, bus->stretch->latencyFor (bus->stretch->rate.load(), bus->stretch->semitones.load()));
        for (const auto& [name, bus] : buses)
            bus->stretch->setLatencySamples (latency);
        const auto session = client.sessionRate();
        const auto device = client.deviceRate();
        delay = juce::roundToInt (getLiveStretchLatencySamples() * (session > 0.0 ? device / session : 1.0));
    }
    client.setSongLockedDelay (delay);
}

void LiveStretch::applyLiveStretchRule()
{
    bool transposed = false;
    for (const auto& [name, bus] : buses)
        transposed = transposed || (bus->pitched && std::abs (bus->stretch->semitones.load()) > 0.001f);

    client.setPositionTempoRatio (client.tempoRatio());
    // A tempo asked for that waits for the stretchers counts as asked.
    const auto original = client.originalBpm();
    const auto r = waitingBpm > 0.0 && original > 0.0 ? waitingBpm / original : client.tempoRatio();
    // Offline-stretched stems carry the tempo and key themselves.
    const bool live = ! client.stemsCarryStretch() && (r != 1.0 || transposed);
    if (live && stretchBypassed && client.songWaitsForHandoff())
    {
        switchInAfterHandoff();
        return;
    }
    // Called on every change, not only on a flip: the direct sources' delay follows the latency in force.
    setStretchBypass (! live);
}

void LiveStretch::switchInAfterHandoff()
{
    // The song stands behind what leads into it, which is heard now and starts it on an exact
    // sample. Stretchers switched in now would start afresh with the song, a latency of silence
    // before its music, and hold the click, the cues and what leads into the song back by as much
    // from the next block on, silent meanwhile: the song would lose that much time at once. They
    // switch in under the song once it plays instead, as after a start that went ahead without
    // them (the music goes on at its recorded tempo and key while they fill, the click and the
    // cues led in with it): until then the song, the click and the cues keep the recorded tempo,
    // and the tempo asked waits for them.
    liveStretchWanted = true;
    switchInWhilePlaying = true;
    if (! liveStretchersReady())
        requestLiveStretchers();
    const auto original = client.originalBpm();
    if (const auto asked = client.currentBpm(); original > 0.0 && asked != original)
    {
        waitingBpm = asked;
        client.setCurrentBpm (original);
    }
    client.setPositionTempoRatio (client.tempoRatio());
    client.log ("AudioEngine: live stretch asked while the song waits for its hand-off: the stretchers switch in under it once it plays");
    if (liveStretchersReady())
        applyLiveStretchWhenStopped();
}

void LiveStretch::refreshLiveStretchForPreparedRate()
{
    if (! liveStretchWanted || liveStretchersReady())
        return;
    // Stretchers for another rate leave the buses silent: pass the stems through until the worker
    // has built them for this one (they then switch in as soon as the transport stands).
    const bool wasBypassed = stretchBypassed;
    const bool sessionReady = client.sessionReady();
    const auto songTime = sessionReady ? client.songTime() : 0.0;
    setStretchBypass (false);
    if (sessionReady && wasBypassed != stretchBypassed)
        repositionKeepingSongTime (songTime);
}

void LiveStretch::repositionKeepingSongTime (double songTime)
{
    // The transport truncates the seconds it is given to a whole sample, and the song time is read
    // back from that sample. Truncated, a song time read back and set again (a tempo change, then the
    // stretchers switching in once built) lost up to a sample each time. Aimed at the middle of the
    // nearest sample, the chain lands within half a sample of `songTime`, and setting the time read
    // back from it lands on the same sample.
    auto seconds = client.transportSecondsForSongTime (songTime);
    if (const auto rate = client.deviceRate(); rate > 0.0 && seconds >= 0.0)
        seconds = (std::round (seconds * rate) + 0.5) / rate;
    client.repositionSong (seconds, songTime);
}

//==============================================================================
// Tempo, key and the per-stem transposition switch.

void LiveStretch::setBpm (double bpm)
{
    if (client.transportPlaying())
        return;
    // A tempo set now (or a song installed) replaces one that waited for the stretchers.
    waitingBpm = 0.0;
    switchInWhilePlaying = false;
    if (! std::isfinite (bpm))
    {
        client.log ("AudioEngine: setBpm ignored: the tempo is not a finite number");
        return;
    }
    if (bpm <= 0.0)
        return;
    const auto originalBpm = client.originalBpm();
    if (originalBpm > 0.0)
    {
        const auto clamped = juce::jlimit (minimumRatio * originalBpm, maximumRatio * originalBpm, bpm);
        if (clamped != bpm)
        {
            client.log ("AudioEngine: setBpm " + juce::String (bpm) + " clamped to " + juce::String (clamped) + " (ratio "
                        + juce::String (minimumRatio, 1) + ".." + juce::String (maximumRatio, 1) + " of " + juce::String (originalBpm) + ")");
            bpm = clamped;
        }
    }

    // The song time before the change is where the song stays.
    const bool keepSongTime = client.sessionReady();
    const auto songTime = keepSongTime ? client.songTime() : 0.0;

    client.setCurrentBpm (bpm);
    client.log ("AudioEngine: setBpm " + juce::String (bpm) + " (Orig: " + juce::String (originalBpm) + ") -> Ratio: "
                + juce::String (originalBpm > 0.0 ? bpm / originalBpm : 0.0));

    const auto ratio = originalBpm > 0.0 ? (float) (bpm / originalBpm) : 0.0f;
    if (ratio > 0.0f && std::isfinite (ratio))
        client.setBusesStretchRate (ratio);

    applyLiveStretchRule();
    if (keepSongTime)
        repositionKeepingSongTime (songTime);
    client.rearmLoops();
}

void LiveStretch::setPitch (float semitones)
{
    if (client.transportPlaying())
        return;
    switchInWhilePlaying = false;
    if (! std::isfinite (semitones))
    {
        client.log ("AudioEngine: setPitch ignored: the transposition is not a finite number");
        return;
    }
    if (std::abs (semitones) > maximumSemitones)
    {
        const auto clamped = juce::jlimit (-maximumSemitones, maximumSemitones, semitones);
        client.log ("AudioEngine: setPitch " + juce::String (semitones) + " clamped to " + juce::String (clamped));
        semitones = clamped;
    }

    client.log ("AudioEngine: setPitch " + juce::String (semitones));
    const bool wasBypassed = stretchBypassed;
    const bool sessionReady = client.sessionReady();
    const auto songTime = sessionReady ? client.songTime() : 0.0;
    bool transposed = false;
    for (const auto& [name, bus] : buses)
        transposed = transposed || (bus->pitched && std::abs (bus->stretch->semitones.load() - semitones) > 0.001f);
    client.setBusesSemitones (semitones);

    applyLiveStretchRule();
    // Switching the stretchers in or out moves where the stems are read, and a stretcher that takes a
    // new transposition in mid-run moves the music it holds against the latency the click and the cues
    // are delayed by (by up to tens of milliseconds, for as long as it runs): start them afresh there,
    // as a change of tempo does.
    if (sessionReady && (wasBypassed != stretchBypassed || (transposed && ! stretchBypassed)))
        repositionKeepingSongTime (songTime);
}

void LiveStretch::transposeOverride (const juce::String& trackId, bool force)
{
    auto* track = client.findTrack (trackId);
    if (track == nullptr)
        return;
    track->skipTranspose = track->isPercussive && ! force;
    client.log ("[STRETCH] transposeOverride " + trackId + " force=" + (force ? "true" : "false")
                + juce::String::fromUTF8 (" \xe2\x86\x92 isPercussive=") + (track->skipTranspose ? "true" : "false"));
}
} // namespace quorvelle
