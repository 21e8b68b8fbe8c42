#include "audio/transport/TransportMachine.h"

#include <algorithm>

namespace quorvelle
{
const char* nameOf (TransportState state) noexcept
{
    switch (state)
    {
        case TransportState::stopped: return "Stopped";
        case TransportState::awaitingStretchers: return "AwaitingStretchers";
        case TransportState::awaitingBar: return "AwaitingBar";
        case TransportState::countingIn: return "CountingIn";
        case TransportState::preRoll: return "PreRoll";
        case TransportState::rolling: return "Rolling";
        case TransportState::fadingToStop: return "FadingToStop";
    }
    return "?";
}

bool TransportMachine::rendersElsewhere (Clock::rep limit) const noexcept
{
    // A device renders on a thread of its own: its next block carries the command out. No device
    // (or one that stopped calling), or a device driven by this very thread: nothing renders
    // meanwhile, and the command is carried out here, between two blocks.
    const auto last = lastBlockTicks.load();
    if (last == 0 || renderThread.load() == std::this_thread::get_id())
        return false;
    return Clock::now().time_since_epoch().count() - last < limit;
}

bool TransportMachine::deviceGone() const noexcept
{
    // The device's blocks come every period: four of them missing (and at least 20 ms) and the
    // device counts as gone for the wait.
    const auto floor = std::chrono::duration_cast<Clock::duration> (std::chrono::milliseconds (20)).count();
    return ! rendersElsewhere (std::min (silenceTicks, std::max (floor, 4 * blockPeriodTicks.load())));
}

void TransportMachine::postHalt (bool closeGate)
{
    beginHalt();
    TransportCommand command { TransportCommand::Kind::halted };
    command.stopSong = true;
    command.closesGate = closeGate;
    while (! post (command))
        if (deviceGone())
            drain (Where::atOnce);
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

void TransportMachine::halt (bool closeGate)
{
    postHalt (closeGate);
    while (! halted())
    {
        if (! deviceGone())
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            continue;
        }
        // No block comes: the halt is carried out here, and a fade still asked stays with the song
        // (a device that comes back renders it).
        if (draining.exchange (true, std::memory_order_acquire))
        {
            std::this_thread::yield();
            continue;
        }
        if (seekKept)
            seekKept = ! carryOutSeek (keptSeek, Where::takingOver);
        TransportCommand queued;
        while (inbox.pop (queued))
            carryOut (queued, Where::takingOver);
        closeGateOnceFaded();
        if (current.load() == TransportState::fadingToStop)
            current = TransportState::stopped;
        draining.store (false, std::memory_order_release);
    }
    // A device only late (it gave a block within the silence limit) still owes the song's fade,
    // left to its next block above. Whatever follows a halt (the song moved back to its start, the
    // stretchers emptied, the session ended) comes after that block, or the music stops
    // mid-waveform when the device comes back.
    waitForDeviceWhile ([this] { return actions.song.isStopping(); });
}

void TransportMachine::waitForDeviceWhile (const std::function<bool()>& owed) const
{
    // At most a second: a device that gives blocks without the sources in them leaves what they owe.
    const auto until = Clock::now() + std::chrono::seconds (1);
    while (owed() && rendersElsewhere() && Clock::now() < until)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

bool TransportMachine::post (TransportCommand command)
{
    command.haltGeneration = halts.load();
    command.repositionGeneration = repositions.load();
    const bool start = command.kind == TransportCommand::Kind::start;
    if (start)
        command.sequence = lastStart + 1;
    if (! inbox.push (command))
        return false;
    if (start)
    {
        lastStart = command.sequence;
        lastStartHalts = command.haltGeneration;
    }
    std::atomic_thread_fence (std::memory_order_seq_cst);
    if (! rendersElsewhere())
        drain (Where::atOnce);
    return true;
}

void TransportMachine::renderingStopped() noexcept
{
    lastBlockTicks.store (0);
    blockPeriodTicks.store (0);
    renderThread.store ({});
    // A command posted meanwhile either finds no renderer and is carried out by its poster, or is
    // in the queue when the drain below looks (the poster's push and its look at the renderer, and
    // this store and the drain's look at the queue, each in one order).
    std::atomic_thread_fence (std::memory_order_seq_cst);
    // The last block rendered the fade asked at its top.
    if (! draining.exchange (true, std::memory_order_acquire))
    {
        closeGateOnceFaded();
        if (current.load() == TransportState::fadingToStop)
            current = TransportState::stopped;
        draining.store (false, std::memory_order_release);
    }
    drain (Where::atOnce);
}

void TransportMachine::takeNotices (const std::function<void (const TransportNotice&)>& take)
{
    TransportNotice notice;
    while (notices.pop (notice))
        take (notice);
    while (reports.pop (notice))
        take (notice);
}

void TransportMachine::beginBlock() noexcept
{
    renderThread.store (std::this_thread::get_id());
    const auto now = Clock::now().time_since_epoch().count();
    if (const auto last = lastBlockTicks.exchange (now); last != 0)
        blockPeriodTicks.store (now - last);
    drain (Where::inBlock);
}

void TransportMachine::drain (Where where) noexcept
{
    // One consumer at a time: a thread that finds the drain claimed leaves the commands to the
    // claimant (or to the next block) and does not wait.
    if (draining.exchange (true, std::memory_order_acquire))
        return;
    // A fade asked at the top of the last block has rendered with it: the song stands. (A song the
    // block did not render, its chain taken away meanwhile, keeps its fade for its next block.)
    closeGateOnceFaded();
    if (current.load() == TransportState::fadingToStop && where == Where::inBlock)
        current = TransportState::stopped;
    // A seek kept from the last block goes first; while it cannot, the commands behind it wait.
    bool free = ! seekKept;
    if (seekKept && carryOutSeek (keptSeek, where))
    {
        seekKept = false;
        free = true;
    }
    TransportCommand command;
    while (free && inbox.pop (command))
        if (! carryOut (command, where))
        {
            keptSeek = command;
            seekKept = true;
            free = false;
        }
    if (holding && where == Where::inBlock)
        releaseHeldStart();
    if (where == Where::inBlock)
        fireBoundarySeekIfDue();
    draining.store (false, std::memory_order_release);
}

bool TransportMachine::carryOutSeek (const TransportCommand& command, Where where) noexcept
{
    const bool crossfaded = command.kind == TransportCommand::Kind::loopSeek;
    TransportNotice notice { crossfaded ? TransportNotice::Kind::loopSeekApplied : TransportNotice::Kind::seeked };
    notice.songTime = command.songTime;
    notice.sequence = command.sequence;
    notice.quiet = command.quiet;
    // The song was positioned on the message thread after this seek was posted: that position stands.
    // A song switch is never dropped for that, but goes when it was disarmed before its block. Its
    // stems become the heard ones before the chain moves: the song before's stems keep their place
    // and fade out over this block, while the next song's move to its start.
    const bool songSwitch = command.songTag != 0;
    // Behind a stop: the song before fades out over the block that took the stop, and the switch
    // (with the count it starts) comes at the next.
    if (command.startsCount && where == Where::inBlock && current.load() == TransportState::fadingToStop)
        return false;
    auto* gate = songGate.load();
    if (songSwitch)
        notice.dropped = gate == nullptr || ! (gate->takeArmed (command.songTag) || gate->isHeard (command.songTag));
    else
        notice.dropped = command.repositionGeneration != repositions.load();
    // Carried out where no block renders, a seek past the song's end stops the song's transport
    // at once, as the next block of a device would: the machine stands there as it would then.
    const bool songPlayed = actions.song.isPlaying();
    if (! notice.dropped)
        if (auto* chain = songChain.load())
        {
            SongChainMoves::SongMove move { command.seconds, command.songTime, crossfaded, command.active };
            // The next song starts afresh at its place: nothing of the song before plays on.
            move.heard = songPlayed && where == Where::inBlock && ! songSwitch;
            move.songSwitch = songSwitch;
            move.clickBpm = command.clickBpm;
            if (command.leadSamples > 0 && command.sessionRate > 0.0 && command.tempoRatio > 0.0 && move.heard)
            {
                // Where the song stands now, at its recorded tempo, and the lead on from there.
                move.songTime = (double) (chain->songPosition() + command.leadSamples) / command.sessionRate;
                move.transportSeconds = move.songTime / command.tempoRatio;
                move.leadIn = true;
                move.leadDeviceSamples = command.leadDeviceSamples;
                notice.songTime = move.songTime;
            }
            if (! chain->moveSong (move, where == Where::inBlock))
                return false;
            // Moved, the song no longer stands at its end.
            songEndedMs.store (0.0);
        }
    if (songPlayed && where != Where::inBlock && ! actions.song.isPlaying())
        songStopped();
    // The count built for the next song begins with the block that switched to it; the song holds
    // at its place until the count's end starts it. A pause or a stop asked since keeps it silent.
    const bool noHaltSince = command.haltGeneration == halts.load();
    if (command.startsCount && ! notice.dropped && noHaltSince)
    {
        actions.client.startBuiltCount();
        actions.playbackGate = true;
        actions.countInPhase = 1;
        current = TransportState::countingIn;
        switchCountsBegun.fetch_add (1);
    }
    if (command.startsRegionVoices && ! notice.dropped && noHaltSince)
    {
        actions.client.startRegionVoices();
        switchCountsBegun.fetch_add (1);
    }
    notices.push (notice);
    return true;
}

void TransportMachine::fireBoundarySeekIfDue() noexcept
{
    // Whether the jump lands in this block: the song plays and its position has reached the trigger
    // (a trigger at sample 0 never fires); where: the target, from this block's first sample.
    auto* chain = songChain.load();
    if (! boundaryArmed || chain == nullptr || ! actions.song.isPlaying() || boundaryTrigger <= 0)
        return;
    if (chain->songPosition() < boundaryTrigger)
        return;
    boundaryArmed = false;
    chain->jumpUnderCrossfade (boundaryTarget);
    TransportNotice notice { TransportNotice::Kind::boundarySeekFired };
    notice.to = boundaryTarget;
    notice.sequence = boundaryArming;
    notices.push (notice);
}

bool TransportMachine::carryOut (const TransportCommand& command, Where where) noexcept
{
    switch (command.kind)
    {
        case TransportCommand::Kind::start:
        {
            // A halt began after this start was posted: the start is dropped.
            if (command.haltGeneration != halts.load())
            {
                lastStartDone.store (command.sequence);
                return true;
            }
            // A start that waits for an outside bar: the blocks ask the hold until it lands (only
            // while a device renders them).
            const auto last = lastBlockTicks.load();
            const bool rendering = last != 0 && Clock::now().time_since_epoch().count() - last < silenceTicks;
            if (auto* hold = startHold.load(); hold != nullptr && rendering && hold->holdsStarts())
            {
                heldStart = command;
                holding = true;
                holdAsked = false;
                current = TransportState::awaitingBar;
                return true;
            }
            lastStartDone.store (command.sequence);
            // At the top of a block: the click and the cues start with the block, as the song does.
            roll (0, false);
            notices.push ({ TransportNotice::Kind::started, command.cause, actions.song.isPlaying() });
            return true;
        }
        case TransportCommand::Kind::halted:
            songEndedMs.store (0.0);
            if (holding)
                lastStartDone.store (heldStart.sequence);
            holding = false;
            running = false;
            // At the top of a block, no block is in flight: this block fades the song out. With no
            // other thread rendering (or the device driven by this one) the song stops at once. A
            // device that stopped giving blocks may still have one in flight: its next block fades.
            current = TransportState::stopped;
            if (command.stopSong && actions.song.isPlaying())
            {
                if (where == Where::atOnce)
                {
                    actions.song.stopAtOnce();
                }
                else
                {
                    actions.song.stopWithoutWaiting();
                    if (where == Where::inBlock)
                        current = TransportState::fadingToStop;
                }
            }
            // The click and the cues play the block that fades the song out with it, as they play
            // every block the song plays: closed here, they would stand a block behind it from then on.
            if (command.closesGate)
            {
                gateClosesAfterFade = true;
                closeGateOnceFaded();
            }
            // Last: from here on the halting thread takes the halt as carried out.
            haltsSeen = command.haltGeneration;
            return true;
        case TransportCommand::Kind::awaitStretchers:
            current = TransportState::awaitingStretchers;
            return true;
        case TransportCommand::Kind::countStarted:
            current = command.preRoll ? TransportState::preRoll : TransportState::countingIn;
            return true;
        case TransportCommand::Kind::loopRegion:
            if (auto* chain = songChain.load())
                chain->setLoop (command.from, command.to, command.active);
            return true;
        case TransportCommand::Kind::sampleJump:
            jumpArming.store (command.sequence, std::memory_order_relaxed);
            if (auto* chain = songChain.load())
                chain->setJump (command.from, command.to, command.active);
            return true;
        case TransportCommand::Kind::crossfadedJump:
            if (auto* chain = songChain.load())
                chain->jumpUnderCrossfade (command.to);
            return true;
        case TransportCommand::Kind::seek:
        case TransportCommand::Kind::loopSeek:
            return carryOutSeek (command, where);
        case TransportCommand::Kind::boundarySeek:
            boundaryTrigger = command.from;
            boundaryTarget = command.to;
            boundaryArmed = command.active;
            boundaryArming = command.sequence;
            return true;
    }
    return true;
}

void TransportMachine::releaseHeldStart() noexcept
{
    // A halt began while it waited: the start is dropped (the halt's command stands the machine).
    if (heldStart.haltGeneration != halts.load())
    {
        holding = false;
        lastStartDone.store (heldStart.sequence);
        return;
    }
    auto* hold = startHold.load();
    const int offset = hold != nullptr ? hold->startOffsetInBlock (! holdAsked) : 0;
    holdAsked = true;
    if (offset < 0)
        return;
    holding = false;
    lastStartDone.store (heldStart.sequence);
    // The song, the click and the cues begin together on the bar's sample of this block.
    roll (offset, true);
    notices.push ({ TransportNotice::Kind::started, heldStart.cause, actions.song.isPlaying() });
}

void TransportMachine::startInBlock (int offset) noexcept
{
    roll (offset, true);
}

void TransportMachine::songStopped (bool gateHeldOpen) noexcept
{
    // Only the song this machine rolls, and only while it stands stopped: a halt, or the song
    // started again meanwhile, leaves the state to whoever did it.
    auto rolling = TransportState::rolling;
    if (actions.song.isPlaying() || ! current.compare_exchange_strong (rolling, TransportState::stopped))
        return;
    running = false;
    songEndedMs.store (std::max (juce::Time::getMillisecondCounterHiRes(), 1.0));
    if (! gateHeldOpen)
        actions.playbackGate = false;
}

double TransportMachine::msSinceSongEnded() const noexcept
{
    const auto ended = songEndedMs.load();
    if (ended <= 0.0 || current.load() != TransportState::stopped)
        return -1.0;
    return juce::Time::getMillisecondCounterHiRes() - ended;
}

void TransportMachine::closeGateOnceFaded() noexcept
{
    // Before the machine counts the fade as rendered: a halt that returns finds the gate closed.
    if (gateClosesAfterFade && ! actions.song.isPlaying() && ! actions.song.isStopping())
    {
        gateClosesAfterFade = false;
        actions.playbackGate = false;
    }
}

void TransportMachine::roll (int offset, bool alignInBlock) noexcept
{
    // The one start: the click and cues where the song begins in this block, the gate open, the song
    // started, and the count phase "the transport was started". A pause's fade still to render is
    // taken back with it.
    gateClosesAfterFade = false;
    if (alignInBlock)
        actions.client.alignClickAndCuesAt (offset);
    actions.playbackGate = true;
    running = true;
    songEndedMs.store (0.0);
    actions.song.start();
    actions.countInPhase = 2;
    current = TransportState::rolling;
}
} // namespace quorvelle
