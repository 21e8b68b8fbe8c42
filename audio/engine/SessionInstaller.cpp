#include "audio/engine/SessionInstaller.h"

#include <cstring>

#include "platform/EventSink.h"

#include <algorithm>

namespace quorvelle
{
SessionInstaller::Options SessionInstaller::Options::forLoad()
{
    return {};
}

SessionInstaller::Options SessionInstaller::Options::forPreload()
{
    Options options;
    options.road = Road::preload;
    options.deferTimingWhileCountSpeaks = true;
    options.forgetLastTickPlaying = true;
    options.originKeys = OriginKeys::beforeSongId;
    return options;
}

// The stretch-cache road leaves the music gain as it is, has no click-and-pad clock, takes its
// duration from the longest stem and answers on a later turn of the message loop.
SessionInstaller::Options SessionInstaller::Options::forStretchCache()
{
    Options options;
    options.road = Road::stretchCache;
    options.clock = Clock::none;
    options.musicGainToUnity = false;
    options.duration = Duration::longestStem;
    options.postEvent = true;
    options.originKeys = OriginKeys::afterSongId;
    return options;
}

// A song made active by a test without stems: a fixed length, the music gain as it is, no answer.
SessionInstaller::Options SessionInstaller::Options::forTesting()
{
    Options options;
    options.road = Road::testing;
    options.clock = Clock::fixed;
    options.musicGainToUnity = false;
    options.announce = false;
    return options;
}

bool SessionInstaller::install (SongSession session, const Options& options)
{
    SessionSteps noSteps;
    auto& steps = session.steps != nullptr ? *session.steps : noSteps;

    const bool deferred = installTiming (session, options);
    steps.buildStems (session.stems);
    attachStems (session, options);
    steps.afterStems();

    installTempo (session.tempo);
    steps.afterTempo();

    client.setActiveSong (session.songId, session.ticket);
    client.keepSongRecord (session.numBars, session.record);
    steps.startPeaks();

    if (! options.keepChain)
        client.installChain (session.sampleRate);
    installClock (session, options);
    steps.afterChain();

    if (options.musicGainToUnity)
        client.setMusicGainToUnity();
    client.updateGains();
    client.markReady (options.forgetLastTickPlaying);
    steps.afterReady();

    if (options.announce)
        announce (session, options);
    return deferred;
}

bool SessionInstaller::installTiming (const SongSession& session, const Options& options)
{
    if (! session.timing.has_value())
        return false;
    const bool defer = options.deferTimingWhileCountSpeaks && client.standaloneCountSpeaking();
    client.installTiming (*session.timing, defer, std::max (0.0, session.startPosition));
    return defer;
}

void SessionInstaller::attachStems (SongSession& session, const Options& options)
{
    // A stem id met twice: the later stem replaces the earlier, whose chain leaves its mixer
    // before it is destroyed.
    for (auto& stem : session.stems)
    {
        if (stem.track == nullptr)
            continue;
        if (client.removeStem (stem.trackId) && options.road == Options::Road::load)
            client.log ("finalizeTrackLoad: Track " + stem.trackId + " appears again; the earlier stem is replaced");
        client.addStem (stem.trackId, std::move (stem.track), stem.attached);
    }
}

void SessionInstaller::installTempo (const SongTempo& tempo)
{
    // The stems' state and the new tempo ratio first: the live-stretch checks inside setPitch and
    // setBpm then never see the old song's ratio or a stretched stem taken for a plain one.
    client.setStretchedBuffers (tempo.stretchedBuffers);
    client.setTempoFields (tempo.originalBpm, tempo.playBpm, tempo.pendingBpm);
    client.setPitch (0.0f);
    if (tempo.semitones.has_value())
        client.setSemitones (*tempo.semitones);
    // The click and the cues take the song's tempo here: `setBpm` leaves a song that plays as it is
    // (a song that took over under the one before plays on), and would keep the tempo of the song
    // before on them. Standing, `setBpm` sets them again, as far as its limits let it.
    client.setClickAndCueBpm (tempo.playBpm);
    client.setBpm (tempo.playBpm);
    client.applyLiveStretchRule();
    if (tempo.stretchedBuffers)
        client.setClickAndCueBpm (tempo.playBpm);
    client.rearmAfterStftFlip();
}

int64_t SessionInstaller::clickPadClockSamples (int numBars, double bpm, int numerator, int denominator, double sampleRate, double& seconds)
{
    seconds = 0.0;
    if (numBars < 1 || ! (bpm > 0.0) || numerator < 1 || denominator < 1)
        return -1;
    seconds = 4.0 / denominator * 60.0 / bpm * numerator * numBars;
    const auto samples = (int64_t) ((seconds + 30.0) * sampleRate);
    return samples > 0 ? samples : 0;
}

void SessionInstaller::installClock (const SongSession& session, const Options& options)
{
    int64_t length = 0;
    if (options.clock == Options::Clock::fixed)
    {
        length = (int64_t) (session.fixedClockSeconds * session.sampleRate);
    }
    else if (options.clock == Options::Clock::clickPad && client.stemCount() == 0)
    {
        // A song of click and pads only runs on its bars plus a 30 s tail.
        const auto [numerator, denominator] = client.timeSignature();
        const auto bpm = session.tempo.originalBpm;
        double seconds = 0.0;
        const auto samples = clickPadClockSamples (session.numBars, bpm, numerator, denominator, session.sampleRate, seconds);
        if (samples >= 0)
        {
            length = samples;
            if (options.road == Options::Road::preload)
            {
                client.debugLog ("[TRANSITION] Click+Pad virtualClock enabled (activatePreloaded) | " + juce::String (seconds, 2) + "s ("
                                 + juce::String (session.numBars) + " bars) + " + juce::String (30) + "s tail");
            }
            else
            {
                client.log (juce::String::fromUTF8 ("AudioEngine: Click+Pad virtual clock enabled \xe2\x80\x94 ") + juce::String (session.numBars)
                            + " bars = " + juce::String (seconds, 2) + "s (" + juce::String (length) + " samples, +30s tail)");
                client.debugLog ("CLICKPAD virtualClock: " + juce::String (seconds, 2) + "s (" + juce::String (session.numBars) + " bars @"
                                 + juce::String (bpm, 1) + " BPM) +30s tail");
            }
        }
    }
    // Every other song runs on its stems: a length an earlier song left is dropped.
    client.setVirtualLength (length);
}

double SessionInstaller::songSecondsOfPlayed (double playedSeconds, double tempoRatio, double delaySeconds)
{
    if (tempoRatio == 1.0)
        return playedSeconds;
    if (delaySeconds > 0.0 && playedSeconds > delaySeconds)
        return (playedSeconds - delaySeconds) * tempoRatio;
    return playedSeconds * tempoRatio;
}

double SessionInstaller::audioDuration (const SongSession& session, const Options& options)
{
    // A song that asked for stems and got none has no audio: its clock may run on its bars, but its
    // answer does not pass that clock off as the song's length.
    if (session.error.isNotEmpty())
        return 0.0;
    const auto rate = session.sampleRate;
    if (options.duration == Options::Duration::longestStem)
        return rate > 0.0 ? session.stemTempoRatio * (double) std::max<int64_t> (0, client.longestStemLength()) / rate : 0.0;
    const double played = rate > 0.0 ? (double) client.musicLength() / rate : 0.0;
    return songSecondsOfPlayed (played, client.tempoRatio(), client.stretchDelaySeconds());
}

void SessionInstaller::announce (const SongSession& session, const Options& options)
{
    const auto duration = audioDuration (session, options);
    juce::var event;
    if (options.originKeys == Options::OriginKeys::beforeSongId)
        event = makeObject ({ { "action", "SESSION_LOADED" }, { "trackCount", client.stemCount() }, { "sampleRate", session.sampleRate },
                           { "audioDuration", duration }, { "wasPreloaded", session.wasPreloaded },
                           { "wasPreStretched", session.wasPreStretched }, { "songId", session.songId } });
    else if (options.originKeys == Options::OriginKeys::afterSongId)
        event = makeObject ({ { "action", "SESSION_LOADED" }, { "trackCount", client.stemCount() }, { "sampleRate", session.sampleRate },
                           { "audioDuration", duration }, { "songId", session.songId }, { "wasPreloaded", session.wasPreloaded },
                           { "wasPreStretched", session.wasPreStretched } });
    else
        event = makeObject ({ { "action", "SESSION_LOADED" }, { "trackCount", client.stemCount() }, { "sampleRate", session.sampleRate },
                           { "audioDuration", duration }, { "songId", session.songId } });
    if (session.error.isNotEmpty())
        event.getDynamicObject()->setProperty ("error", session.error);
    if (options.postEvent)
        client.postEvent (event);
    else
        client.sendEvent (event);
}

//==============================================================================
void ActiveSession::setActiveSongId (const juce::String& songId)
{
    activeSongId = songId;
    const juce::SpinLock::ScopedLockType lock (activeSongIdLock);
    activeSongIdBuffer.fill (0);
    songId.copyToUTF8 (activeSongIdBuffer.data(), activeSongIdBuffer.size());
    if (sessionPresent != nullptr)
        sessionPresent->store (songId.isNotEmpty());
}

bool ActiveSession::copyActiveSongId (char* out, size_t capacity, bool tryOnly) const noexcept
{
    if (out == nullptr || capacity == 0)
        return false;
    out[0] = 0;

    const auto copyHeld = [&]
    {
        size_t length = std::strlen (activeSongIdBuffer.data());
        if (length >= capacity)
        {
            length = capacity - 1;
            // Never end inside a UTF-8 sequence: back up over continuation bytes.
            while (length > 0 && (static_cast<unsigned char> (activeSongIdBuffer[length]) & 0xC0) == 0x80)
                --length;
        }
        std::memcpy (out, activeSongIdBuffer.data(), length);
        out[length] = 0;
        return length > 0;
    };

    if (tryOnly)
    {
        const juce::SpinLock::ScopedTryLockType attempt (activeSongIdLock);
        return attempt.isLocked() && copyHeld();
    }
    const juce::SpinLock::ScopedLockType lock (activeSongIdLock);
    return copyHeld();
}
} // namespace quorvelle
