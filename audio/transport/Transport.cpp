#include "audio/transport/Transport.h"

namespace quorvelle
{
bool Transport::start (StartCause cause)
{
    if (cause == StartCause::play)
        pendingSeekSeconds = -1.0;
    playbackGate = true;
    transportRunning = true;
    transport.start();
    countInPhase = 2;
    return transport.isPlaying();
}

void Transport::startAt (int offset) noexcept
{
    client.alignClickAndCuesAt (offset);
    playbackGate = true;
    transportRunning = true;
    transport.start();
    countInPhase = 2;
}

void Transport::halt()
{
    transportRunning = false;
    transport.stop();
}

double Transport::getTempoRatio() const noexcept
{
    const auto current = currentBpm.load();
    return current > 0.0 && originalBpm > 0.0 ? current / originalBpm : 1.0;
}

double Transport::transportSecondsForSongTime (double songTime) const noexcept
{
    return songTime / getTempoRatio() + songTimeOffset;
}

double Transport::songTimeForTransportSeconds (double seconds) const noexcept
{
    const auto r = getTempoRatio();
    if (songTimeOffset > 0.0 && seconds > songTimeOffset)
        return (seconds - songTimeOffset) * r;
    return r == 1.0 ? seconds : seconds * r;
}
} // namespace quorvelle
