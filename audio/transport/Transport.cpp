/*
 * Maps song time to transport time and back by the tempo ratio, and passes commands to the machine
 * and its notices to their takers.
 */
#include "audio/transport/Transport.h"

namespace quorvelle
{
bool Transport::start (StartCause cause)
{
    if (cause == StartCause::play)
        pendingSeekSeconds = -1.0;
    machine.post ({ TransportCommand::Kind::start, cause });
    // False while the start still waits in the machine, even if the song already plays.
    return ! machine.startPending() && transport.isPlaying();
}

void Transport::halt (bool closeGate)
{
    machine.halt (closeGate);
}

void Transport::takeNotices()
{
    // A taker may call back in here; returning at once lets it finish its notice before the next.
    if (takingNotices)
        return;
    takingNotices = true;
    machine.takeNotices ([this] (const TransportNotice& notice)
    {
        const bool startOrSeek = notice.kind == TransportNotice::Kind::started || notice.kind == TransportNotice::Kind::seeked;
        // With no taker set, the notice is already popped and is lost.
        if (auto* taker = startOrSeek ? playbackNotices : loopNotices)
            taker->takeNotice (notice);
    });
    takingNotices = false;
}

double Transport::getTempoRatio() const noexcept
{
    const auto current = currentBpm;
    return current > 0.0 && originalBpm > 0.0 ? current / originalBpm : 1.0;
}

double Transport::transportSecondsForSongTime (double songTime) const noexcept
{
    return songTime / getTempoRatio() + songTimeOffset;
}

double Transport::songTimeForTransportSeconds (double seconds) const noexcept
{
    const auto r = getTempoRatio();
    // At ratio 0.75 and offset 0.1, song second 3 is transport 4.1, and (4.1 - 0.1) * 0.75 gives 3
    // again.
    if (songTimeOffset > 0.0 && seconds > songTimeOffset)
        return (seconds - songTimeOffset) * r;
    return r == 1.0 ? seconds : seconds * r;
}
} // namespace quorvelle
