#include "audio/transport/Loops.h"

#include "core/LogText.h"
#include "platform/EventSink.h"

#include <utility>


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
    if (loopRegionActive || sampleSeekArmed)
        setStretchKeepState (true);
}

void Loops::setSongChainPosition (double transportSeconds)
{
    transport.getMachine().noteReposition();
    setStretchKeepState (false);
    // A switch of the stretchers under the song that had not reached the song is dropped with its seek.
    client.setLeadInOnSeek (false);
    client.setTransportPosition (transportSeconds, false);
    armStretchKeepStateForLoops();
}

//==============================================================================
// Requests (message thread).

void Loops::postSpan (TransportCommand::Kind kind, double fromSongTime, double toSongTime, bool active, uint32_t sequence)
{
    if (client.loopRegion() == nullptr || ! (client.sessionRate() > 0.0))
        return;
    TransportCommand command { kind };
    command.from = sessionSampleForSongTime (fromSongTime);
    command.to = sessionSampleForSongTime (toSongTime);
    command.active = active;
    command.sequence = sequence;
    transport.getMachine().post (command);
}

void Loops::postLoopRegion()
{
    postSpan (TransportCommand::Kind::loopRegion, loopRegionStart, loopRegionEnd, loopRegionActive);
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
    else if (! sampleSeekArmed)
        setStretchKeepState (false);

    client.log ("AudioEngine: setLoopRegion [" + juce::String (start, 3) + arrow + juce::String (end, 3) + "] active=" + logText::yn (active));
    client.setClickLoopEnd (active ? end : -1.0);
}

void Loops::loopSeek (double target)
{
    // The one in flight is still queued only while a device renders it (or is about to).
    transport.getMachine().catchUp();
    if (loopSeekPending)
    {
        queuedLoopSeekTime = target;
        loopSeekQueued = true;
        client.log ("[LOOP-AUDIT] loopSeek QUEUED (in-flight) target=" + juce::String (target, 4) + "s (latest wins)");
        return;
    }

    loopSeekPending = true;
    applyLoopSeek (target, 0);
    // Carried out at once (nothing renders elsewhere): finished here; else when the tick takes the
    // machine's notice.
    transport.takeNotices();
}

void Loops::applyLoopSeek (double songTime, int iteration)
{
    const auto r = transport.getTempoRatio();
    const auto out = transport.transportSecondsForSongTime (songTime);
    client.log ("[LOOP-AUDIT] loopSeek APPLY iter=" + juce::String (iteration) + " | src=" + juce::String (songTime, 4) + " | out="
                + juce::String (out, 4) + " | ratio=" + juce::String (r, 4) + " | crossfader=" + logText::YN (client.hasCrossfade()));

    // The machine moves the chain, the click and the cues, and starts the crossfade, where its next
    // block begins; the stretchers keep their state across the jump.
    TransportCommand command { TransportCommand::Kind::loopSeek };
    command.seconds = out;
    command.active = client.songChainReady();
    command.songTime = songTime;
    command.sequence = (uint32_t) iteration;
    transport.getMachine().post (command);
    if (loopSeekApplyHook)
        loopSeekApplyHook (iteration);
}

void Loops::loopSeekApplied (const TransportNotice& notice)
{
    if (! loopSeekPending)
        return;
    if (loopSeekQueued)
    {
        loopSeekQueued = false;
        applyLoopSeek (queuedLoopSeekTime, (int) notice.sequence + 1);
        return;
    }
    client.publishTransport();
    loopSeekPending = false;
}

void Loops::postSampleJump()
{
    postSpan (TransportCommand::Kind::sampleJump, sampleSeekTriggerTime, sampleSeekTargetPos, sampleSeekArmed, sampleSeekArmings);
}

void Loops::postBoundarySeek()
{
    // A trigger at song time 0 or before never fires.
    postSpan (TransportCommand::Kind::boundarySeek, boundarySeekTriggerTime, boundarySeekTargetPos,
              boundarySeekActive && boundarySeekTriggerTime > 0.0, boundarySeekArmings);
}

void Loops::armBoundarySeek (BoundarySeekCut cut, double triggerTime, double targetPosition, bool active)
{
    const bool sampleExact = cut == BoundarySeekCut::sampleExact;
    if (sampleExact)
    {
        sampleSeekTriggerTime = triggerTime;
        sampleSeekTargetPos = targetPosition;
        sampleSeekArmed = active;
        ++sampleSeekArmings;
    }
    else
    {
        boundarySeekTriggerTime = triggerTime;
        boundarySeekTargetPos = targetPosition;
        boundarySeekActive = active;
        boundarySeekFired = false;
        ++boundarySeekArmings;
    }

    // The sample-exact jump is a wrap of the loop-region source, armed there at once: the
    // stretchers keep their state across it, and the click knows where it cuts. The crossfaded one
    // is armed in the machine, which watches the song reach its trigger.
    if (sampleExact)
    {
        postSampleJump();
        if (active)
            setStretchKeepState (true);
        else if (! loopRegionActive)
            setStretchKeepState (false);
    }
    else
    {
        postBoundarySeek();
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

    if (loopRegionActive)
    {
        postLoopRegion();
        client.log (juce::String::fromUTF8 ("AudioEngine: re-armed loop region after STFT flip \xe2\x80\x94 stftDelay=")
                    + juce::String (transport.getSongTimeOffset(), 4));
    }

    if (sampleSeekArmed)
    {
        postSampleJump();
        client.log ("AudioEngine: re-armed sample-accurate boundary seek after STFT flip");
    }
    if (boundarySeekActive && ! boundarySeekFired)
        postBoundarySeek();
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

void Loops::takeNotice (const TransportNotice& notice)
{
    const auto keep = [&notice] (Report& report)
    {
        report.due = true;
        report.from = notice.from;
        report.to = notice.to;
        report.sequence = notice.sequence;
    };
    switch (notice.kind)
    {
        case TransportNotice::Kind::looped: keep (wrapReport); return;
        case TransportNotice::Kind::jumped: keep (jumpReport); return;
        case TransportNotice::Kind::pendingSeekDone: keep (pendingSeekReport); return;
        case TransportNotice::Kind::boundarySeekFired: keep (boundaryReport); return;
        case TransportNotice::Kind::loopSeekApplied: loopSeekApplied (notice); return;
        case TransportNotice::Kind::started:
        case TransportNotice::Kind::seeked: return;
    }
}

double Loops::handleLoopAndBoundaryBranches (double songTime)
{
    transport.takeNotices();
    audioStep.setPositionTempoRatio (transport.getTickTempoRatio());
    auto* region = client.loopRegion();
    const auto rate = client.sessionRate();
    if (region == nullptr || ! (rate > 0.0))
        return songTime;

    // The source's own marks are the same reports: taken with them.
    region->loopFired.exchange (false);
    region->jumpFired.exchange (false);
    region->seekDone.exchange (false);
    songTime = takeLoopWrap (rate, songTime);
    songTime = takeJump (*region, rate, songTime);
    takePendingSeek (rate);
    return takeBoundarySeek (songTime);
}

double Loops::takeLoopWrap (double rate, double songTime)
{
    // A loop switched off since its wrap is not reported.
    if (! std::exchange (wrapReport.due, false) || ! loopRegionActive)
        return songTime;

    const auto start = wrapReport.to;
    const auto newTime = songTimeForSessionSeconds ((double) start / rate);
    loopRegionFired = true;
    sendLoopAudit ("[LOOP-AUDIT] LOOP fired", wrapReport.from, start, newTime, true);
    client.sendEvent (makeObject ({ { "action", "LOOP_TRIGGERED" }, { "newPosition", newTime } }));
    return newTime;
}

double Loops::takeJump (LoopRegionSource& region, double rate, double songTime)
{
    // A jump disarmed since it fired is not reported.
    if (! std::exchange (jumpReport.due, false) || ! sampleSeekArmed)
        return songTime;

    const auto target = jumpReport.to;
    const auto newTime = songTimeForSessionSeconds ((double) target / rate);
    // A jump armed again after this one fired is still to come (armed in the source already, or
    // posted and not yet handed to it): its flag, the stretchers' keep-state mark and the click's
    // boundary stay for it.
    const bool another = region.isJumpArmed() || jumpReport.sequence != sampleSeekArmings;
    client.setClickJumpBoundary (another ? sampleSeekTriggerTime : -1.0);
    sampleSeekArmed = another;
    if (! another && ! loopRegionActive)
        setStretchKeepState (false);
    sendLoopAudit ("[LOOP-AUDIT] BOUNDARY-SEEK fired", jumpReport.from, target, newTime, true);
    client.sendEvent (makeObject ({ { "action", "BOUNDARY_SEEK_TRIGGERED" }, { "newPosition", newTime } }));
    return newTime;
}

void Loops::takePendingSeek (double rate)
{
    if (! std::exchange (pendingSeekReport.due, false))
        return;

    const auto to = pendingSeekReport.to;
    sendLoopAudit ("[LOOP-AUDIT] IMMEDIATE-SEEK fired (click-complete)", pendingSeekReport.from, to,
                   songTimeForSessionSeconds ((double) to / rate), false);
}

double Loops::takeBoundarySeek (double songTime)
{
    if (! std::exchange (boundaryReport.due, false))
        return songTime;

    // The machine jumped at the top of a block the song played from the trigger on. The request in
    // force is used up by it (one armed again since stays armed); the song goes on from the target.
    const bool inForce = boundaryReport.sequence == boundarySeekArmings;
    if (inForce)
    {
        boundarySeekFired = true;
        boundarySeekActive = false;
    }
    songTime = inForce ? boundarySeekTargetPos : songTimeForSessionSeconds ((double) boundaryReport.to / client.sessionRate());
    client.log ("[LOOP-AUDIT] loopSeek APPLY iter=0 | src=" + juce::String (songTime, 4) + " | out="
                + juce::String (transport.transportSecondsForSongTime (songTime), 4) + " | ratio=" + juce::String (transport.getTempoRatio(), 4)
                + " | crossfader=" + logText::YN (client.hasCrossfade()));
    client.publishTransport();
    client.sendEvent (makeObject ({ { "action", "BOUNDARY_SEEK_TRIGGERED" }, { "newPosition", songTime } }));
    return songTime;
}
} // namespace quorvelle
