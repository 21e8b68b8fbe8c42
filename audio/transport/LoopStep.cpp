#include "audio/transport/LoopStep.h"

#include "audio/transport/Loops.h"

namespace quorvelle
{
void LoopStep::keepStretchStateForArmedMoves() noexcept
{
    auto* region = client.loopRegion();
    client.setKeepStateOnSeek (loopArmed.load() || (region != nullptr && region->isJumpArmed()));
}

void LoopStep::setLoop (int64_t start, int64_t end, bool active) noexcept
{
    client.setLoop (start, end, active);
    loopArmed = active;
    keepStretchStateForArmedMoves();
}

void LoopStep::setJump (int64_t trigger, int64_t target, bool armed) noexcept
{
    client.setJump (trigger, target, armed);
    keepStretchStateForArmedMoves();
}

void LoopStep::jumpUnderCrossfade (int64_t target) noexcept
{
    client.jumpUnderCrossfade (target);
}

int64_t LoopStep::songPosition() noexcept
{
    auto* region = client.loopRegion();
    return region != nullptr ? (int64_t) region->getNextReadPosition() : 0;
}

bool LoopStep::moveSong (const SongMove& move, bool inBlock) noexcept
{
    if (move.crossfaded)
    {
        // The crossfade covers the jump: the stretchers keep their state across it.
        client.setKeepStateOnSeek (true);
        if (move.moveTransport && ! client.setTransportPosition (move.transportSeconds, inBlock))
            return false;
        client.syncClickTo (move.songTime, move.transportSeconds);
        client.triggerCrossfade();
    }
    else if (move.leadIn)
    {
        // The live stretchers switch in under the playing song: the stretch stages take the seek
        // with a lead-in (the music goes on from where it is while the stretchers fill), and the
        // click, cues and count are led in likewise before they move to the new place.
        client.setKeepStateOnSeek (false);
        client.setLeadInOnSeek (true);
        if (move.moveTransport && ! client.setTransportPosition (move.transportSeconds, inBlock))
            return false;
        client.leadSongLockedSources (move.leadDeviceSamples);
        setClickTempo (move);
        client.syncClickTo (move.songTime, move.transportSeconds);
    }
    else if (move.heard)
    {
        // A seek while the song is heard: as a loop's wrap, the stretchers keep their state and
        // what the router delays with the music plays out, so the music goes on from the new place
        // with no gap.
        client.setKeepStateOnSeek (true);
        if (move.moveTransport && ! client.setTransportPosition (move.transportSeconds, inBlock))
            return false;
        setClickTempo (move);
        client.syncClickTo (move.songTime, move.transportSeconds);
    }
    else
    {
        // A reposition: the stretchers start afresh there, and what the router delays with the
        // music (the click, cues and count) belongs to the music dropped. A switch of the
        // stretchers that waited for this seek is no longer heard: they simply start afresh.
        client.setKeepStateOnSeek (false);
        client.setLeadInOnSeek (false);
        // The next song that takes over here may play at another rate, and without the stretchers
        // the song before played through: both change with this seek, before the chain moves.
        if (move.songSwitch)
            client.takeSongSwitch();
        if (move.moveTransport && ! client.setTransportPosition (move.transportSeconds, inBlock))
            return false;
        client.clearSongLockedDelay();
        setClickTempo (move);
        client.syncClickTo (move.songTime, move.transportSeconds);
    }
    keepStretchStateForArmedMoves();
    return true;
}

void LoopStep::setClickTempo (const SongMove& move) noexcept
{
    if (move.clickBpm > 0.0)
        client.setClickBpm (move.clickBpm);
}

void LoopStep::onTransportPosition (int64_t position, double rate, int samplesFromThere) noexcept
{
    if (! (rate > 0.0))
        return;

    // The stretcher delay is 0: song time is transport time times the ratio the tick published.
    const auto transportSeconds = (double) position / rate;
    const auto songTime = transportSeconds * positionTempoRatio.load();
    // The click renders after the song chain in the same device block: it moves on the sample where
    // the song moved, counted back from the block's end; an armed jump's boundary is used up.
    client.songMoved (position, songTime, transportSeconds, (double) samplesFromThere / rate);

    // The move used the stretchers' keep-state mark: armed again for the next wrap or jump.
    keepStretchStateForArmedMoves();
}

void LoopStep::reportMove (LoopRegionSource::Move move, int64_t from, int64_t to) noexcept
{
    TransportNotice notice { move == LoopRegionSource::Move::loop   ? TransportNotice::Kind::looped
                             : move == LoopRegionSource::Move::jump ? TransportNotice::Kind::jumped
                                                                    : TransportNotice::Kind::pendingSeekDone };
    notice.from = from;
    notice.to = to;
    if (move == LoopRegionSource::Move::jump)
        notice.sequence = machine.jumpArmingInForce();
    machine.report (notice);
}
} // namespace quorvelle
