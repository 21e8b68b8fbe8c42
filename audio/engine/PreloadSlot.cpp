// The preloaded slot: a PRELOAD_SONG handed to the preloader's admission, the hand-off of its
// session to the slot, cancelling and evicting, preserving the active song, and the count-overlay
// mix of a window of a preloaded session.
#include "audio/engine/PreloadSlot.h"
#include "core/LogText.h"

#include "audio/loading/StretchCache.h"
#include "platform/EventSink.h"

#include <algorithm>
#include <cmath>

namespace quorvelle
{
namespace
{
juce::String first8 (const juce::String& id) { return id.substring (0, 8); }
juce::String slotId (const std::shared_ptr<PreloadedSession>& session)
{
    return session != nullptr ? first8 (session->songId) : juce::String ("NULL");
}
} // namespace

//==============================================================================
void PreloadSlot::makePreloader (LoadClient loadClient)
{
    Preloader::Hooks hooks;
    hooks.onSession = [this] (std::shared_ptr<PreloadedSession> session) { finalizePreload (std::move (session)); };
    hooks.storageRoot = [this] { return client.storageRoot(); };
    hooks.musicPremix = [] (const PreloadedSession& session, double startSec, double endSec)
    { return buildCountOverlayBuffer (session, startSec, endSec, OverlayKind::music); };
    preloader = std::make_unique<Preloader> (std::move (loadClient), std::move (hooks));
}

juce::int64 PreloadSlot::availableMemoryForAdmission() const
{
    return memoryProbe != nullptr ? (juce::int64) memoryProbe() : -1;
}

void PreloadSlot::startPreload (const PreloadSongRequest& song)
{
    if (preloader == nullptr)
        return;
    if (song.headOnly)
        headOnlyLoadRunning = true;

    // A tempo of 0, below 0 or not finite would make every ratio of this song infinite or NaN.
    auto bpm = song.bpm;
    if (! (bpm > 0.0) || ! std::isfinite (bpm))
    {
        client.debugLog ("PRELOAD_SONG: invalid bpm=" + juce::String (bpm) + " in payload, using 120");
        bpm = 120.0;
    }

    PreloadRequest request { song };
    request.bpm = bpm;
    const auto deviceRate = client.deviceRate();
    request.deviceSampleRate = deviceRate > 0.0 ? deviceRate : 44100.0;

    if (preloader->admitAndStart (std::move (request), song.durationSec, availableMemoryForAdmission()) == Preloader::Admission::degradedToHeadOnly)
        headOnlyLoadRunning = true;
}

void PreloadSlot::finalizePreload (std::shared_ptr<PreloadedSession> session)
{
    if (session == nullptr)
        return;
    if (session->cacheOnly)
    {
        client.debugLog ("[TRACK-AUDIT] finalizePreload SKIP (cacheOnly) | songId=" + first8 (session->songId) + " | wasPreStretched="
                         + logText::trueFalse (session->wasPreStretched) + " | preloadedSession stays=" + slotId (preloadedSession));
        juce::Logger::writeToLog ("AudioEngine: Preload (cacheOnly) completed: " + session->songId);
    }
    else
    {
        client.debugLog ("[TRACK-AUDIT] preloadedSession SET | songId=" + first8 (session->songId) + " | cacheOnly=false | wasPreStretched="
                         + logText::trueFalse (session->wasPreStretched) + " | prevSession=" + slotId (preloadedSession));
        preloadedSession = session;
    }
    juce::Logger::writeToLog ("AudioEngine: Preload complete for song: " + session->songId + " (" + juce::String ((int) session->tracks.size())
                              + " tracks)" + (session->cacheOnly ? " [cacheOnly]" : ""));
    client.sendEvent (makeObject ({ { "action", "PRELOAD_COMPLETE" },
                                    { "songId", session->songId },
                                    { "trackCount", (int) session->tracks.size() },
                                    { "sampleRate", session->sampleRate } }));
}

//==============================================================================
juce::String PreloadSlot::getPreloadedSongId() const
{
    return preloadedSession != nullptr ? preloadedSession->songId : juce::String();
}

void PreloadSlot::cancelPreload()
{
    if (preloader == nullptr || ! preloader->isBusy())
    {
        client.debugLog ("[TRACK-AUDIT] cancelPreload NO-OP (preloader not running) | kept session=" + slotId (preloadedSession));
        return;
    }
    preloader->cancelRun();
    juce::Logger::writeToLog ("AudioEngine: Preload cancelled.");
    client.debugLog ("[TRACK-AUDIT] preloadedSession CLEARED by cancelPreload | was=" + slotId (preloadedSession));
    preloadedSession.reset();
}

void PreloadSlot::evictPreloadedSession (const juce::String& reason)
{
    if (preserveSessionArmed)
    {
        client.debugLog ("[TRACK-AUDIT] evictPreloadedSession SKIP (preserve flag armado) | reason=" + reason);
        return;
    }
    if (preloader != nullptr && preloader->isBusy())
        preloader->cancelRun();
    if (preloadedSession == nullptr)
        return;

    const auto songId = preloadedSession->songId;
    client.debugLog ("[TRACK-AUDIT] preloadedSession EVICTED | song=" + first8 (songId) + " | reason=" + reason);
    preloadedSession.reset();
    client.sendEvent (makeObject ({ { "action", "PRELOAD_EVICTED" }, { "songId", songId }, { "reason", reason } }));
}

void PreloadSlot::preserveActiveAsPreload()
{
    const auto song = client.activeSong();
    if (song.songId.isEmpty())
    {
        juce::Logger::writeToLog ("preserveActiveAsPreload: nothing to preserve (no active session)");
        return;
    }
    if (preloader != nullptr && preloader->isBusy())
    {
        preloader->cancelRun();
        for (const auto end = juce::Time::getMillisecondCounter() + 1000; preloader->isBusy() && juce::Time::getMillisecondCounter() < end;)
            juce::Thread::sleep (1);
    }

    auto session = std::make_shared<PreloadedSession>();
    session->songId = song.songId;
    session->sampleRate = song.sampleRate;
    session->bpm = song.originalBpm;
    session->audioLeadPadSec = song.audioLeadPadSec;

    const double ratio = song.currentBpm > 0.0 && song.originalBpm > 0.0 ? song.currentBpm / song.originalBpm : 1.0;
    for (const auto& [id, loaded] : client.tracks())
        if (auto record = preservedTrack (id, *loaded, song, ratio); record.holdsAudio())
            session->tracks.push_back (std::move (record));

    if (song.stretchedBuffers)
    {
        session->stretchBpm = song.currentBpm;
        session->stretchSemitones = song.semitones;
        session->wasPreStretched = true;
    }
    session->songTracks = song.tracks;
    session->sections = song.sections;
    session->beatmap = song.beatmap;
    session->numBars = song.numBars;
    session->timeSignatureVar = juce::Array<juce::var> { song.numerator, song.denominator };

    client.debugLog ("[TRACK-AUDIT] preloadedSession REPLACED by preserveActiveAsPreload | newSongId=" + first8 (session->songId)
                     + " | prevSession=" + slotId (preloadedSession));
    preloadedSession = session;
    preserveSessionArmed = true;
    juce::Logger::writeToLog ("preserveActiveAsPreload: preserved " + juce::String ((int) session->tracks.size()) + " tracks for song "
                              + session->songId + " (wasPreStretched=" + juce::String (session->wasPreStretched ? 1 : 0)
                              + ", tracksVar=" + juce::String (song.tracks.size())
                              + ", numBars=" + juce::String (session->numBars) + ")");
}

// One active stem as a preloaded record: its mix settings, the samples its chain shares (or its
// unplayed original), and where a head-only stem's rest comes from.
PreloadedTrack PreloadSlot::preservedTrack (const juce::String& id, LoadedTrack& track, const ActiveSongState& song, double ratio)
{
    PreloadedTrack record { track.description (id) };
    const bool audible = track.solo || (! song.anySolo && ! track.mute);
    record.overlayVolumeDb = audible ? record.volumeDb : -100.0f;

    // The chains keep playing the samples they share with the record; an original (unstretched)
    // buffer is not played and moves into a record of its own.
    if (track.originalBuffer != nullptr)
        record.samples->holdFloat (std::move (track.originalBuffer));
    else if (track.samples->holdsAudio())
        record.samples = track.samples;
    if (! record.holdsAudio())
        return record;

    if (record.samples->isDecodedByChunks() && ! track.isInt16)
        record.markHeadOnly (0, std::max<juce::int64> (record.samples->numSamples(), 0),
                             song.stretchedBuffers ? stretchCachePath (client.storageRoot(), song.songId, id, ratio,
                                                                       record.keyShift (song.semitones), song.sampleRate)
                                                         .getFullPathName()
                                                   : track.url,
                             song.stretchedBuffers);
    return record;
}

//==============================================================================
std::optional<OverlaySession> PreloadSlot::overlaySession() const
{
    std::shared_ptr<const PreloadedSession> session = preloadedSession;
    if (session == nullptr)
        return std::nullopt;
    OverlaySession view;
    view.songId = session->songId;
    view.sampleRate = session->sampleRate;
    view.bpm = session->bpm;
    view.stretchBpm = session->stretchBpm;
    view.wasPreStretched = session->wasPreStretched;
    view.trackCount = (int) session->tracks.size();
    // The music plays on the main outputs: each stem at its bus's level there, none of a bus routed
    // elsewhere. The premix, mixed without the buses, serves only while every bus stands at full
    // level on the mains.
    auto& slotClient = client;
    const auto mainsLevel = [&slotClient] (const PreloadedTrack& track) { return slotClient.mainsLevelOfStem (track.busOverride, track.instrumentType); };
    // Each stem plays at the gain the mixer's rules give it (the one function that decides the
    // song's own chain): its preloaded level under the click and guide sources, mutes and solos,
    // and once the song is the active one (behind its opening) the song's own mix. Decided anew at
    // each mix, so a change of source or of the song's mix reaches what is mixed after it.
    const auto* slot = this;
    const auto stemGain = [slot, session] (const PreloadedTrack& track) -> std::optional<float>
    {
        const auto index = (size_t) (&track - session->tracks.data());
        const auto gains = slot->decidedStemGains (*session);
        return index < gains.size() ? gains[index] : std::nullopt;
    };
    view.premix = session->premix.get();
    const auto decidedNow = decidedStemGains (*session);
    for (size_t i = 0; i < session->tracks.size(); ++i)
    {
        const auto& track = session->tracks[i];
        if (track.instrumentType == "CLICK" || track.instrumentType == "CUES")
            continue;
        // The premix was mixed at the preloaded levels on the mains: it serves while the rules and
        // the buses leave every stem of the music there.
        const float level = track.overlayVolumeDb > -900.0f ? track.overlayVolumeDb : track.volumeDb;
        const float premixed = level <= -60.0f ? 0.0f : std::pow (10.0f, level / 20.0f);
        if (mainsLevel (track) != 1.0f || (decidedNow[i].has_value() && std::abs (*decidedNow[i] - premixed) > 1.0e-6f))
            view.premix = nullptr;
    }
    view.build = [session, mainsLevel, stemGain] (OverlayLayer layer, double startSec, double endSec)
    { return buildCountOverlayBuffer (*session, startSec, endSec, (OverlayKind) (int) layer, mainsLevel, stemGain); };

    // The music of buses routed elsewhere plays on their outputs, one part per route.
    const auto routeOf = [&slotClient] (const PreloadedTrack& track) { return slotClient.routeElsewhereOfStem (track.busOverride, track.instrumentType); };
    for (const auto& track : session->tracks)
        if (track.instrumentType != "CLICK" && track.instrumentType != "CUES")
            if (const auto route = routeOf (track); route.has_value() && route->level > 0.0f)
                if (std::none_of (view.musicRoutes.begin(), view.musicRoutes.end(),
                                  [&] (const OverlaySession::Route& known) { return known.first == route->first && known.stereo == route->stereo; }))
                    view.musicRoutes.push_back ({ route->first, route->stereo });
    view.buildRouted = [session, routeOf, stemGain, routes = view.musicRoutes] (size_t index, double startSec, double endSec)
    {
        const auto levelOn = [&] (const PreloadedTrack& track)
        {
            const auto route = routeOf (track);
            return route.has_value() && route->first == routes[index].first && route->stereo == routes[index].stereo ? route->level : 0.0f;
        };
        return index < routes.size() ? buildCountOverlayBuffer (*session, startSec, endSec, OverlayKind::music, levelOn, stemGain) : nullptr;
    };
    // What the music's mix depends on: each stem's decided gain (-1: none yet), its share on the
    // mains and on its route.
    view.mixLevels = [session, mainsLevel, routeOf, slot]
    {
        std::vector<float> levels;
        const auto gains = slot->decidedStemGains (*session);
        for (size_t i = 0; i < session->tracks.size(); ++i)
        {
            const auto& track = session->tracks[i];
            levels.push_back (gains[i].value_or (-1.0f));
            levels.push_back (mainsLevel (track));
            const auto route = routeOf (track);
            levels.push_back (route.has_value() ? route->level : 0.0f);
        }
        return levels;
    };
    return view;
}

std::vector<std::optional<float>> PreloadSlot::decidedStemGains (const PreloadedSession& session) const
{
    std::vector<std::optional<float>> gains (session.tracks.size());
    bool active = false;
    for (size_t i = 0; i < session.tracks.size(); ++i)
        if ((gains[i] = client.activeStemGain (session.songId, session.tracks[i].trackId)).has_value())
            active = true;
    if (active)
        return gains;

    auto state = client.mixerLevels();
    if (! state.has_value())
        return gains;
    state->tracks.clear();
    for (const auto& track : session.tracks)
    {
        const float level = track.overlayVolumeDb > -900.0f ? track.overlayVolumeDb : track.volumeDb;
        state->tracks.push_back (MixRules::track (track.instrumentType, std::pow (10.0f, level / 20.0f), level <= -60.0f));
    }
    const auto decided = MixRules::gains (*state);
    for (size_t i = 0; i < gains.size(); ++i)
        gains[i] = decided.tracks[i].gain;
    return gains;
}

std::unique_ptr<juce::AudioBuffer<float>> PreloadSlot::buildCountOverlayBuffer (
    const PreloadedSession& session, double startSec, double endSec, OverlayKind kind, const std::function<float (const PreloadedTrack&)>& mainsLevel,
    const std::function<std::optional<float> (const PreloadedTrack&)>& stemGain)
{
    if (! (endSec > 0.0) || session.tracks.empty())
        return nullptr;

    const bool stretchedTempo = session.wasPreStretched && session.stretchBpm > 0.0 && std::abs (session.stretchBpm - session.bpm) > 0.001;
    const double q = stretchedTempo ? session.stretchBpm / session.bpm : 1.0;
    const double rate = session.sampleRate;
    const auto first = (juce::int64) (std::max (startSec, 0.0) * rate / q);
    const auto length = (juce::int64) (rate * endSec / q) - first;
    // Windows of 120 s or more are refused.
    if (length <= 0 || length >= (juce::int64) (rate * 120.0))
        return nullptr;

    auto buffer = std::make_unique<juce::AudioBuffer<float>> (2, (int) length);
    buffer->clear();
    bool used = false;
    for (const auto& track : session.tracks)
    {
        const bool isClick = track.instrumentType == "CLICK", isCues = track.instrumentType == "CUES";
        const bool selected = kind == OverlayKind::click ? isClick : kind == OverlayKind::guide ? isCues : ! isClick && ! isCues;
        if (! selected)
            continue;
        // Once the song is active, every stem (its click and guide stems too) plays at its decided gain.
        const auto decided = stemGain ? stemGain (track) : std::nullopt;
        const float level = track.overlayVolumeDb > -900.0f ? track.overlayVolumeDb : track.volumeDb;
        if (decided.has_value() ? ! (*decided > 0.0f) : level <= -60.0f)
            continue;
        const float share = kind == OverlayKind::music && mainsLevel ? mainsLevel (track) : 1.0f;
        if (! (share > 0.0f))
            continue;
        used = true;
        const float gain = (decided.has_value() ? *decided : std::pow (10.0f, level / 20.0f)) * share;

        const auto& samples = *track.samples;
        const auto trackLength = samples.numSamples();
        if (samples.numChannels() <= 0 || trackLength <= 0 || first >= trackLength)
            continue;
        samples.addStereoTo (*buffer, first, (int) std::min (trackLength - first, length), gain);
    }
    return used ? std::move (buffer) : nullptr;
}
} // namespace quorvelle
