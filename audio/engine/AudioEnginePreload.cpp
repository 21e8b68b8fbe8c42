// Preloads: a PRELOAD_SONG handed to the preloader's admission, the preloader's hooks into the
// engine, and the hand-off of its session to the slot.
#include "audio/engine/AudioEngine.h"


#include <cmath>

namespace quorvelle
{
namespace
{
juce::String first8 (const juce::String& id) { return id.substring (0, 8); }
juce::String slotId (const std::shared_ptr<AudioEngine::PreloadedSession>& session)
{
    return session != nullptr ? first8 (session->songId) : juce::String ("NULL");
}
} // namespace

//==============================================================================
juce::int64 AudioEngine::availableMemoryForAdmission() const
{
    return memoryProbe != nullptr ? (juce::int64) memoryProbe() : -1;
}

void AudioEngine::startPreload (const juce::var& tracks, const juce::var& sections, double bpm, const juce::var& beatmap, int numBars,
                                const juce::String& songId, const juce::var& timeSignature, double stretchBpm, double stretchSemitones,
                                bool cacheOnly, const juce::var& peakTracks, double countOverlayStartSec, double countOverlayEndSec,
                                double durationSec, bool headOnly, double headStartSec, double headLengthSec, double audioLeadPadSecIn)
{
    if (preloader == nullptr)
        return;
    if (headOnly)
        headOnlyLoadRunning = true;

    // A tempo of 0, below 0 or not finite would make every ratio of this song infinite or NaN.
    if (! (bpm > 0.0) || ! std::isfinite (bpm))
    {
        debugLog ("PRELOAD_SONG: invalid bpm=" + juce::String (bpm) + " in payload, using 120");
        bpm = 120.0;
    }

    PreloadRequest request;
    request.tracksVar = tracks;
    request.peakTracksVar = peakTracks;
    request.sectionsVar = sections;
    request.bpm = bpm;
    request.beatmapVar = beatmap;
    request.numBars = numBars;
    request.deviceSampleRate = deviceSampleRate.load() > 0.0 ? deviceSampleRate.load() : 44100.0;
    request.songId = songId;
    request.timeSignatureVar = timeSignature;
    request.stretchBpm = stretchBpm;
    request.stretchSemitones = stretchSemitones;
    request.cacheOnly = cacheOnly;
    request.countOverlayStartSec = countOverlayStartSec;
    request.countOverlayEndSec = countOverlayEndSec;
    request.headOnly = headOnly;
    request.headStartSec = headStartSec;
    request.headLengthSec = headLengthSec;
    request.audioLeadPadSec = audioLeadPadSecIn;

    if (preloader->admitAndStart (std::move (request), durationSec, availableMemoryForAdmission()) == Preloader::Admission::degradedToHeadOnly)
        headOnlyLoadRunning = true;
}

void AudioEngine::finalizePreload (std::shared_ptr<PreloadedSession> session)
{
    if (session == nullptr)
        return;
    if (session->cacheOnly)
    {
        debugLog ("[TRACK-AUDIT] finalizePreload SKIP (cacheOnly) | songId=" + first8 (session->songId) + " | wasPreStretched="
                  + (session->wasPreStretched ? "true" : "false") + " | preloadedSession stays=" + slotId (preloadedSession));
        juce::Logger::writeToLog ("AudioEngine: Preload (cacheOnly) completed: " + session->songId);
    }
    else
    {
        debugLog ("[TRACK-AUDIT] preloadedSession SET | songId=" + first8 (session->songId) + " | cacheOnly=false | wasPreStretched="
                  + (session->wasPreStretched ? "true" : "false") + " | prevSession=" + slotId (preloadedSession));
        preloadedSession = session;
    }
    juce::Logger::writeToLog ("AudioEngine: Preload complete for song: " + session->songId + " (" + juce::String ((int) session->tracks.size())
                              + " tracks)" + (session->cacheOnly ? " [cacheOnly]" : ""));
    sendEvent (makeObject ({ { "action", "PRELOAD_COMPLETE" },
                             { "songId", session->songId },
                             { "trackCount", (int) session->tracks.size() },
                             { "sampleRate", session->sampleRate } }));
}

//==============================================================================
std::unique_ptr<Preloader> AudioEngine::makePreloader()
{
    Preloader::Hooks hooks;
    hooks.onSession = [this] (std::shared_ptr<PreloadedSession> session) { finalizePreload (std::move (session)); };
    hooks.storageRoot = storageRoot;
    hooks.musicPremix = [] (const PreloadedSession& session, double startSec, double endSec)
    { return buildCountOverlayBuffer (session, startSec, endSec, OverlayKind::music); };
    return std::make_unique<Preloader> (makeLoadClient(), std::move (hooks));
}
} // namespace quorvelle
