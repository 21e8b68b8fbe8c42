#include "audio/transport/Loops.h"

#include "core/LogText.h"
#include "platform/EventSink.h"


namespace quorvelle
{
namespace
{
const juce::String arrow = juce::String::fromUTF8 (" \xe2\x86\x92 ");
} // namespace

//==============================================================================
// Song time and the loop-region source's samples.

int64_t Loops::sessionSampleForSongTime (double songTime) const noexcept
{
    return (int64_t) (transport.transportSecondsForSongTime (songTime) * client.sessionRate());
}

double Loops::songTimeForSessionSeconds (double seconds) const noexcept
{
    return juce::jmax (0.0, transport.songTimeForTransportSeconds (seconds));
}

void Loops::armStretchKeepStateForLoops() noexcept
{
    if (loopRegionActive.load() || sampleSeekArmed.load())
        setStretchKeepState (true);
}

void Loops::setSongChainPosition (double transportSeconds)
{
    setStretchKeepState (false);
    client.setTransportPosition (transportSeconds);
    armStretchKeepStateForLoops();
}

//==============================================================================
// Requests (message thread).

void Loops::postSpan (TransportCommand::Kind kind, double fromSongTime, double toSongTime, bool active)
{
    if (client.loopRegion() == nullptr || ! (client.sessionRate() > 0.0))
        return;
    TransportCommand command { kind };
    command.from = sessionSampleForSongTime (fromSongTime);
    command.to = sessionSampleForSongTime (toSongTime);
    command.active = active;
    transport.getMachine().post (command);
}

void Loops::postLoopRegion()
{
    postSpan (TransportCommand::Kind::loopRegion, loopRegionStart, loopRegionEnd, loopRegionActive.load());
}

void Loops::setLoopRegion (double start, double end, bool active)
{
    loopRegionStart = start;
    loopRegionEnd = end;
    loopRegionActive = active;
    if (! active)
        loopRegionFired = false;
    postLoopRegion();
    // A wrap keeps the stretchers' state; without a loop or jump the next reposition resets them.
    if (active)
        setStretchKeepState (true);
    else if (! sampleSeekArmed.load())
        setStretchKeepState (false);

    client.log ("AudioEngine: setLoopRegion [" + juce::String (start, 3) + arrow + juce::String (end, 3) + "] active=" + logText::yn (active));
    client.setClickLoopEnd (active ? end : -1.0);
}

void Loops::loopSeek (double target)
{
    if (loopSeekPending.exchange (true))
    {
        queuedLoopSeekTime = target;
        loopSeekQueued = true;
        client.log ("[LOOP-AUDIT] loopSeek QUEUED (in-flight) target=" + juce::String (target, 4) + "s (latest wins)");
        return;
    }

    auto next = target;
    for (int iteration = 0;; ++iteration)
    {
        applyLoopSeek (next, iteration);
        if (! loopSeekQueued.exchange (false))
            break;
        next = queuedLoopSeekTime;
    }

    // Only an armed loop or jump keeps the mark for its next wrap.
    setStretchKeepState (false);
    armStretchKeepStateForLoops();
    client.publishTransport();
    loopSeekPending = false;
}

void Loops::applyLoopSeek (double songTime, int iteration)
{
    const auto r = transport.getTempoRatio();
    const auto out = transport.transportSecondsForSongTime (songTime);
    client.log ("[LOOP-AUDIT] loopSeek APPLY iter=" + juce::String (iteration) + " | src=" + juce::String (songTime, 4) + " | out="
                + juce::String (out, 4) + " | ratio=" + juce::String (r, 4) + " | crossfader=" + logText::YN (client.hasCrossfade()));

    // The crossfade covers the jump: the stretchers keep their state across it.
    setStretchKeepState (true);
    if (client.songChainReady())
        client.setTransportPosition (out);
    client.syncClickTo (songTime);
    client.triggerCrossfade();
    if (loopSeekApplyHook)
        loopSeekApplyHook (iteration);
}

void Loops::postSampleJump()
{
    postSpan (TransportCommand::Kind::sampleJump, sampleSeekTriggerTime, sampleSeekTargetPos, sampleSeekArmed.load());
}

void Loops::armBoundarySeek (BoundarySeekCut cut, double triggerTime, double targetPosition, bool active)
{
    const bool sampleExact = cut == BoundarySeekCut::sampleExact;
    if (sampleExact)
    {
        sampleSeekTriggerTime = triggerTime;
        sampleSeekTargetPos = targetPosition;
        sampleSeekArmed = active;
    }
    else
    {
        boundarySeekTriggerTime = triggerTime;
        boundarySeekTargetPos = targetPosition;
        boundarySeekActive = active;
        boundarySeekFired = false;
    }

    // The sample-exact jump is a wrap of the loop-region source, armed there at once: the
    // stretchers keep their state across it, and the click knows where it cuts. The crossfaded one
    // waits for the tick.
    if (sampleExact)
    {
        postSampleJump();
        if (active)
            setStretchKeepState (true);
        else if (! loopRegionActive.load())
            setStretchKeepState (false);
    }
    client.log (juce::String ("AudioEngine: ") + (sampleExact ? "setBoundarySeekSA" : "setBoundarySeek") + " trigger="
                + juce::String (triggerTime, 3) + " target=" + juce::String (targetPosition, 3) + " active=" + logText::yn (active));
    if (sampleExact)
        client.setClickJumpBoundary (active ? triggerTime : -1.0);
}

void Loops::rearmAfterStftFlip()
{
    auto* region = client.loopRegion();
    const auto rate = client.sessionRate();
    if (region == nullptr || ! (rate > 0.0))
        return;

    if (loopRegionActive.load())
    {
        postLoopRegion();
        client.log (juce::String::fromUTF8 ("AudioEngine: re-armed loop region after STFT flip \xe2\x80\x94 stftDelay=")
                    + juce::String (transport.getSongTimeOffset(), 4));
    }

    if (sampleSeekArmed.load())
    {
        postSampleJump();
        client.log ("AudioEngine: re-armed sample-accurate boundary seek after STFT flip");
    }
    armStretchKeepStateForLoops();
}

//==============================================================================
// The position callback (audio thread: atomics and single-word fields only).

void Loops::onTransportPosition (int64_t position, double rate, int samplesFromThere) noexcept
{
    if (! (rate > 0.0))
        return;

    // The stretcher delay is 0: song time is transport time times the ratio the tick published.
    const auto transportSeconds = (double) position / rate;
    const auto songTime = transportSeconds * transport.getPositionTempoRatio();
    // The click renders after the song chain in the same device block: it moves on the sample where
    // the song moved, counted back from the block's end; an armed jump's boundary is used up.
    client.songMoved (position, songTime, transportSeconds, (double) samplesFromThere / rate);

    // The wrap used the stretchers' keep-state mark: armed again for the next one.
    armStretchKeepStateForLoops();
}

//==============================================================================
// The tick's branches (message thread).

void Loops::sendLoopAudit (const char* what, int64_t from, int64_t to, double newSongTime, bool withRatio)
{
    const auto rate = client.sessionRate();
    const auto q = rate > 0.0 ? (double) from / rate : 0.0;
    const auto p = rate > 0.0 ? (double) to / rate : 0.0;
    auto line = juce::String (what) + " | src " + juce::String (transport.songTimeForTransportSeconds (q), 4) + arrow
                + juce::String (newSongTime, 4) + " | out " + juce::String (q, 4) + arrow + juce::String (p, 4);
    if (withRatio)
        line << " | ratio=" << juce::String (transport.getTempoRatio(), 4) << " | stftDly=" << juce::String (transport.getSongTimeOffset(), 4);
    client.log (line);
}

double Loops::handleLoopAndBoundaryBranches (double songTime)
{
    transport.publishTickRatio();
    auto* region = client.loopRegion();
    const auto rate = client.sessionRate();
    if (region == nullptr || ! (rate > 0.0))
        return songTime;

    songTime = takeLoopWrap (*region, rate, songTime);
    songTime = takeJump (*region, rate, songTime);
    takePendingSeek (*region, rate);
    return fireBoundarySeek (songTime);
}

double Loops::takeLoopWrap (LoopRegionSource& region, double rate, double songTime)
{
    if (! region.loopFired.exchange (false))
        return songTime;

    const auto start = region.lastLoopStart.load();
    const auto newTime = songTimeForSessionSeconds ((double) start / rate);
    loopRegionFired = true;
    sendLoopAudit ("[LOOP-AUDIT] LOOP fired", region.lastLoopAt.load(), start, newTime, true);
    client.sendEvent (makeObject ({ { "action", "LOOP_TRIGGERED" }, { "newPosition", newTime } }));
    return newTime;
}

double Loops::takeJump (LoopRegionSource& region, double rate, double songTime)
{
    if (! region.jumpFired.exchange (false))
        return songTime;

    const auto target = region.lastJumpTarget.load();
    const auto newTime = songTimeForSessionSeconds ((double) target / rate);
    // A jump armed again after this one fired is still to come: its flag, the stretchers'
    // keep-state mark and the click's boundary stay for it.
    const bool another = region.isJumpArmed();
    client.setClickJumpBoundary (another ? sampleSeekTriggerTime : -1.0);
    sampleSeekArmed = another;
    if (! another && ! loopRegionActive.load())
        setStretchKeepState (false);
    sendLoopAudit ("[LOOP-AUDIT] BOUNDARY-SEEK fired", region.lastJumpAt.load(), target, newTime, true);
    client.sendEvent (makeObject ({ { "action", "BOUNDARY_SEEK_TRIGGERED" }, { "newPosition", newTime } }));
    return newTime;
}

void Loops::takePendingSeek (LoopRegionSource& region, double rate)
{
    if (! region.seekDone.exchange (false))
        return;

    const auto to = region.seekTo.load();
    sendLoopAudit ("[LOOP-AUDIT] IMMEDIATE-SEEK fired (click-complete)", region.seekFrom.load(), to,
                   songTimeForSessionSeconds ((double) to / rate), false);
}

double Loops::fireBoundarySeek (double songTime)
{
    if (! (boundarySeekActive && ! boundarySeekFired && client.transportPlaying() && boundarySeekTriggerTime > 0.0
           && songTime >= boundarySeekTriggerTime))
        return songTime;

    boundarySeekFired = true;
    boundarySeekActive = false;
    songTime = boundarySeekTargetPos;
    client.log ("[LOOP-AUDIT] loopSeek APPLY iter=0 | src=" + juce::String (songTime, 4) + " | out="
                + juce::String (transport.transportSecondsForSongTime (songTime), 4) + " | ratio=" + juce::String (transport.getTempoRatio(), 4)
                + " | crossfader=" + logText::YN (client.hasCrossfade()));
    // The machine moves the song chain at the top of the next block, with the stretchers' state kept
    // and the music crossfaded, as the loop seek does; the click, the cues and the counts follow the
    // chain there. Only an armed loop or jump keeps the stretchers' mark for a later wrap.
    if (client.loopRegion() != nullptr && client.sessionRate() > 0.0)
    {
        TransportCommand command { TransportCommand::Kind::crossfadedJump };
        command.to = sessionSampleForSongTime (songTime);
        transport.getMachine().post (command);
    }
    setStretchKeepState (false);
    armStretchKeepStateForLoops();
    client.publishTransport();
    client.sendEvent (makeObject ({ { "action", "BOUNDARY_SEEK_TRIGGERED" }, { "newPosition", songTime } }));
    return songTime;
}
} // namespace quorvelle
