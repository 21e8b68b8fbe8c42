#include "audio/transport/PlaybackStep.h"

#include "audio/graph/AudioLogLine.h"
#include "audio/graph/AudioThreadLog.h"
#include "audio/transport/Playback.h"

namespace quorvelle
{
void PlaybackStep::onAudioBlockRendered() noexcept
{
    // The song chain's played position at the session rate (the buses' stretchers count it).
    // Lock-free: one atomic load per value.
    machine.publish (client.playedPositionSamples(), client.sessionRate(), machine.isRunning());
}

void PlaybackStep::onCountInComplete() noexcept
{
    // Inside the router's block: the song, the click and the cues all start on the count's end
    // sample of this block. A standalone count never starts the transport.
    if (! counts.completionStartsTransport())
        return;
    countInRunning = false;
    machine.startInBlock (counts.countInState.completionOffset.load());

    // The transport's position in seconds, without its lock: the played position of the chain.
    const auto rate = client.sessionRate();
    const auto position = client.playedPositionSamples();
    const double t = rate > 0.0 ? (double) position / rate : 0.0;

    AudioLogLine logged ("AudioEngine: Count-in complete, transport started (audio thread) | transportPos=");
    logged.fixed (t, 3);
    AudioThreadLog::Record record;
    record.setName (logged.c_str());
    AudioThreadLog::shared().push (record);

    AudioLogLine sent ("[COUNT-IN] COMPLETE \xe2\x86\x92 transport started at ");
    sent.fixed (t, 3) << "s";
    client.auditLine (sent.c_str());
}
} // namespace quorvelle
