// Live tempo and pitch: SET_BPM and SET_PITCH on the buses' real-time stretchers (only while stopped
// or paused), the rule that switches live stretch on and off and the per-track transposition switch.
#include "audio/engine/AudioEngine.h"

#include <cmath>

namespace quorvelle
{
namespace
{
// The range the live stretchers hold their latency for.
constexpr double minimumRatio = 0.5, maximumRatio = 2.0;
constexpr float maximumSemitones = 12.0f;
} // namespace

void AudioEngine::applyLiveStretchRule()
{
    bool transposed = false;
    for (const auto& [name, bus] : graph.groupBuses)
        transposed = transposed || (bus->pitched && std::abs (bus->stretch->semitones.load()) > 0.001f);

    const auto r = getTempoRatio();
    transport.positionTempoRatio = r;
    // Offline-stretched stems carry the tempo and key themselves.
    const bool live = ! buffersHaveStftDelay && (r != 1.0 || transposed);
    // Called on every change, not only on a flip: the direct sources' delay follows the latency in force.
    setStretchBypass (! live);
}

void AudioEngine::refreshLiveStretchForPreparedRate()
{
    if (! liveStretchWanted || liveStretchersReady())
        return;
    // Stretchers for another rate leave the buses silent: pass the stems through until the worker
    // has built them for this one (they then switch in as soon as the transport stands).
    const bool wasBypassed = stretchBypassed;
    const auto songTime = isSessionReady ? computeTickSongTime() : 0.0;
    setStretchBypass (false);
    if (isSessionReady && wasBypassed != stretchBypassed)
        repositionKeepingSongTime (songTime);
}

void AudioEngine::repositionKeepingSongTime (double songTime)
{
    // The transport truncates the seconds it is given to a whole sample, and the song time is read
    // back from that sample. Truncated, a song time read back and set again (a tempo change, then the
    // stretchers switching in once built) lost up to a sample each time. Aimed at the middle of the
    // nearest sample, the chain lands within half a sample of `songTime`, and setting the time read
    // back from it lands on the same sample.
    auto seconds = transportSecondsForSongTime (songTime);
    if (const auto rate = deviceSampleRate.load(); rate > 0.0 && seconds >= 0.0)
        seconds = (std::round (seconds * rate) + 0.5) / rate;
    setSongChainPosition (seconds);
    syncMetronomePosition (songTime);
    publishTransportNow();
}

void AudioEngine::setBpm (double bpm)
{
    if (graph.masterTransport.isPlaying())
        return;
    if (! std::isfinite (bpm))
    {
        debugLog ("AudioEngine: setBpm ignored: the tempo is not a finite number");
        return;
    }
    if (bpm <= 0.0)
        return;
    if (transport.originalBpm > 0.0)
    {
        const auto clamped = juce::jlimit (minimumRatio * transport.originalBpm, maximumRatio * transport.originalBpm, bpm);
        if (clamped != bpm)
        {
            debugLog ("AudioEngine: setBpm " + juce::String (bpm) + " clamped to " + juce::String (clamped) + " (ratio "
                      + juce::String (minimumRatio, 1) + ".." + juce::String (maximumRatio, 1) + " of " + juce::String (transport.originalBpm) + ")");
            bpm = clamped;
        }
    }

    // The song time before the change is where the song stays.
    const bool keepSongTime = isSessionReady;
    const auto songTime = keepSongTime ? computeTickSongTime() : 0.0;

    transport.currentBpm = bpm;
    if (graph.metronome != nullptr)
        graph.metronome->setBpm (bpm);
    if (graph.cue != nullptr)
        graph.cue->setBpm (bpm);
    debugLog ("AudioEngine: setBpm " + juce::String (bpm) + " (Orig: " + juce::String (transport.originalBpm) + ") -> Ratio: "
              + juce::String (transport.originalBpm > 0.0 ? bpm / transport.originalBpm : 0.0));

    const auto ratio = transport.originalBpm > 0.0 ? (float) (bpm / transport.originalBpm) : 0.0f;
    if (ratio > 0.0f && std::isfinite (ratio))
        graph.setBusesStretchRate (ratio);

    applyLiveStretchRule();
    if (keepSongTime)
        repositionKeepingSongTime (songTime);
    rearmAfterStftFlip();
}

void AudioEngine::setPitch (float semitones)
{
    if (graph.masterTransport.isPlaying())
        return;
    if (! std::isfinite (semitones))
    {
        debugLog ("AudioEngine: setPitch ignored: the transposition is not a finite number");
        return;
    }
    if (std::abs (semitones) > maximumSemitones)
    {
        const auto clamped = juce::jlimit (-maximumSemitones, maximumSemitones, semitones);
        debugLog ("AudioEngine: setPitch " + juce::String (semitones) + " clamped to " + juce::String (clamped));
        semitones = clamped;
    }

    debugLog ("AudioEngine: setPitch " + juce::String (semitones));
    const bool wasBypassed = stretchBypassed;
    const auto songTime = isSessionReady ? computeTickSongTime() : 0.0;
    graph.setBusesSemitones (semitones);

    applyLiveStretchRule();
    // Switching the stretchers in or out moves where the stems are read: start them afresh there.
    if (isSessionReady && wasBypassed != stretchBypassed)
        repositionKeepingSongTime (songTime);
}

void AudioEngine::transposeOverride (const juce::String& trackId, bool force)
{
    const auto found = tracks.find (trackId);
    if (found == tracks.end())
        return;
    auto& track = *found->second;
    track.skipTranspose = track.isPercussive && ! force;
    debugLog ("[STRETCH] transposeOverride " + trackId + " force=" + (force ? "true" : "false")
              + juce::String::fromUTF8 (" \xe2\x86\x92 isPercussive=") + (track.skipTranspose ? "true" : "false"));
}
} // namespace quorvelle
