// The engine as a follower of the Link session: a peer's start and stop, and the session's tempo.
#include "audio/engine/AudioEngine.h"

#include <cmath>

namespace quorvelle
{
void AudioEngine::followLinkSession()
{
    auto& link = syncOut.getLink();
    // The session's start/stop as Link's app side shows it now; nothing when not enabled.
    const auto startStop = link.sessionStartStop();
    const bool sessionPlaying = startStop.has_value() && startStop->playing;
    const bool ours = graph.getMasterTransport().isPlaying() || transport.getMachine().startPending() || counts.countSpeaks()
                      || heldStart.start != nullptr;

    // Our own starts and stops reach the session too: only a change that finds the song the other
    // way is a peer's. Link passes ours on a little later than we published them, so the session may
    // still show one of ours that a later one replaced (a stop, then the next song's start): a state
    // we published is never a peer's. A peer's start plays the song plainly (no count), on the
    // session's bar.
    if (link.isStartStopSync() && sessionPlaying != linkFollow.sessionWasPlaying && startStop.has_value() && ! link.publishedByUs (*startStop))
    {
        if (sessionPlaying && ! ours && session.isReady())
        {
            debugLog ("[LINK] a peer started the session: the song starts on its bar");
            play (PlayRequest {});
        }
        else if (! sessionPlaying && ours)
        {
            debugLog ("[LINK] a peer stopped the session: the song stops");
            stop();
        }
    }
    linkFollow.sessionWasPlaying = sessionPlaying;

    // The live tempo changes only while the song stands: the session's tempo is taken then, once for
    // each change of it or of ours.
    if (! link.isFollowingTempo() || link.peers() == 0 || ours || ! session.isReady())
        return;
    const auto tempo = link.sessionTempo();
    const auto current = transport.getCurrentBpm();
    if (! (tempo > 0.0) || std::abs (tempo - current) <= 0.01 || (tempo == linkFollow.askedTempo && current == linkFollow.tempoAfterAsk))
        return;
    linkFollow.askedTempo = tempo;
    debugLog ("[LINK] the live tempo follows the session's: " + juce::String (tempo, 2));
    setBpm (tempo);
    linkFollow.tempoAfterAsk = transport.getCurrentBpm();
}
} // namespace quorvelle
