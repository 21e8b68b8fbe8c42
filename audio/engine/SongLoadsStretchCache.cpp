// LOAD_SONG straight from the stretch cache: when every stem of the requested tempo and key is
// cached (at the device rate, 44.1 kHz or 48 kHz), the session is built from those files. Whether
// the cache holds the song is looked up on the track loader's watched job, never on the message
// thread; the files are decoded on its workers, and the message thread builds the decoded stems
// into the graph. A song the cache does not hold is loaded from its stems as any other.
#include "audio/engine/SongLoads.h"

#include "audio/loading/OfflineStretch.h"
#include "audio/loading/StretchCache.h"
#include "audio/loading/StemDescription.h"
#include "platform/EventSink.h"
#include "platform/VarNumber.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace quorvelle
{
bool SongLoads::activateFromStretchCache (const LoadSongRequest& request)
{
    client.cancelExportAndWait();

    const auto& song = request.song;
    const auto& songId = song.songId;
    const double pendingBpm = loadedBpm;
    const auto semitones = (float) request.stretchSemitones;
    const auto ratio = checkStretchCacheRequest (songId, request.stretchBpm, semitones, pendingBpm, request.audioLeadPadSec);
    if (! ratio.has_value())
        return false;

    // Whether the cache holds the song is looked up by the loader, off this thread: the storage
    // root may be a disk or share that must wake first. The song asked for replaces the old one
    // either way, so the old one ends now; the lookup's answer goes on from here
    // (stretchCacheLookedUp).
    auto activation = std::make_shared<StretchCacheActivation>();
    activation->toFind = true;
    activation->pendingTracks = songTracks;
    activation->root = client.storageRoot();
    activation->deviceRate = client.deviceSampleRate() > 0.0 ? client.deviceSampleRate() : 44100.0;
    songTracks = {};

    const auto ticket = ++loadTicket;
    client.setLoadingSongId (songId);
    client.reset();
    cacheLookup = request;
    cacheLookupBpm = pendingBpm;

    activation->songId = songId;
    activation->ratio = *ratio;
    activation->pendingBpm = pendingBpm;
    activation->stretchBpm = request.stretchBpm;
    activation->semitones = semitones;
    activation->leadPadSeconds = client.leadPadSeconds();
    activation->numBars = song.numBars;
    activation->skipPeaks = request.skipPeaks;
    activation->peakTracks = song.peakTracks;
    trackLoader->startCacheLoad (std::move (activation), ticket);
    return true;
}

void SongLoads::stretchCacheLookedUp (bool hit, int ticket)
{
    if (ticket != loadTicket || ! cacheLookup.has_value())
    {
        client.debugLog ("activateFromStretchCache: superseded (ticket " + juce::String (ticket) + " vs " + juce::String (loadTicket) + ")");
        return;
    }
    const auto request = std::move (*cacheLookup);
    cacheLookup.reset();
    if (! hit)
    {
        // The old song ended when the request came: the normal load takes it from there.
        startSession (request, false);
        return;
    }
    const auto& song = request.song;
    client.debugLog ("activateFromStretchCache: the files of " + song.songId + " are decoding");
    client.setActiveSongId (song.songId);
    installStretchCacheTiming (song.sections, song.beatmap, song.timeSignature, cacheLookupBpm, request.stretchBpm);
}

std::optional<double> SongLoads::checkStretchCacheRequest (const juce::String& songId, double stretchBpm, float semitones,
                                                           double pendingBpm, double leadPadSeconds)
{
    if (songId.isEmpty())
    {
        client.debugLog ("activateFromStretchCache: SKIP (empty songId)");
        return std::nullopt;
    }
    if (! (pendingBpm > 0.0))
    {
        client.debugLog ("activateFromStretchCache: SKIP (pendingBpm=" + juce::String (pendingBpm) + ")");
        return std::nullopt;
    }
    client.setLeadPadSeconds (leadPadSeconds > 0.0 ? leadPadSeconds : 0.0);
    if (songTracks.empty())
    {
        client.debugLog ("activateFromStretchCache: SKIP (no pending tracks)");
        return std::nullopt;
    }

    const double ratio = stretchBpm > 0.0 ? stretchBpm / pendingBpm : 1.0;
    // Values the stretcher cannot render would also be no cache name: the normal load follows.
    if (! isValidStretchRequest (ratio, semitones))
    {
        client.debugLog ("activateFromStretchCache: SKIP (invalidArgs) ratio=" + juce::String (ratio) + " semi=" + juce::String (semitones));
        songTracks = {};
        return std::nullopt;
    }
    return ratio;
}

// The song's timing goes in as its stems start decoding: the click and cues at the cached tempo.
void SongLoads::installStretchCacheTiming (const std::vector<CueSection>& sections, const SongBeatMap& beatmap, const juce::var& timeSignature,
                                           double pendingBpm, double stretchBpm)
{
    if (const auto* signature = timeSignature.getArray(); signature != nullptr && signature->size() > 1
                                                           && platform::numberOf (signature->getReference (0)) > 0.0
                                                           && platform::numberOf (signature->getReference (1)) > 0.0)
        client.setTimeSignature ((int) signature->getReference (0), (int) signature->getReference (1));

    graph.getMetronome().setOriginalBpm (pendingBpm);
    if (! beatmap.empty())
    {
        graph.getMetronome().setBeatmap (beatmap.times, beatmap.numbers);
        graph.getMetronome().setBpm (stretchBpm);
    }
    else
    {
        graph.getMetronome().clearBeatmap();
    }
    if (graph.getCueSource() != nullptr)
        startCueSong (sections, stretchBpm, pendingBpm);
}

void SongLoads::finishStretchCacheActivation (std::shared_ptr<StretchCacheActivation> activation, int ticket)
{
    if (activation == nullptr)
        return;
    if (ticket != loadTicket)
    {
        client.debugLog ("activateFromStretchCache: superseded (ticket " + juce::String (ticket) + " vs " + juce::String (loadTicket) + ")");
        return;
    }
    installSession (cachedSession (activation, ticket), SessionInstaller::Options::forStretchCache());
    client.debugLog ("activateFromStretchCache: Session ready (disk cache) for " + activation->songId);
}

SongSession SongLoads::cachedSession (const std::shared_ptr<StretchCacheActivation>& activation, int ticket)
{
    const auto& stems = activation->stems;
    // The stems carry the cached tempo and key: the live stretchers pass them through.
    const auto playBpm = activation->stretchBpm > 0.0 ? activation->stretchBpm : activation->pendingBpm;

    struct CachedSteps final : SessionSteps
    {
        CachedSteps (SongLoads& owner, std::shared_ptr<StretchCacheActivation> cached, int loadTicket)
            : loads (owner), activation (std::move (cached)), ticket (loadTicket)
        {
        }

        void startPeaks() override { loads.startStretchCachePeaks (*activation, ticket); }

        SongLoads& loads;
        const std::shared_ptr<StretchCacheActivation> activation;
        const int ticket;
    };

    SongSession session (activation->songId, ticket, activation->matchedRate, activation->numBars,
                         { activation->pendingBpm, playBpm, std::nullopt, activation->semitones, true },
                         std::make_unique<CachedSteps> (*this, activation, ticket));
    session.wasPreStretched = true;
    session.stemTempoRatio = activation->ratio;
    for (size_t i = 0; i < stems.size(); ++i)
    {
        const auto& stem = stems[i];
        auto& track = activation->decoded[i];
        if (track == nullptr)
            continue;
        // The 16-bit channels hold stretched audio: the track is not marked as a 16-bit original.
        auto source = track->makeSampleSource();

        track->describe (stem);
        client.routeStem (*track);
        client.rebuildTrackChain (*track, std::move (source), 0.02f);
        session.stems.push_back ({ stem.trackId, std::move (track), true });
    }
    // Each stem that could not be had was named with its reasons; a song left with none says so
    // in its answer instead of passing for a silent song that loaded.
    if (session.stems.empty() && ! stems.empty())
        session.error = "no stem of the song could be loaded";
    return session;
}

void SongLoads::startStretchCachePeaks (const StretchCacheActivation& activation, int ticket)
{
    if (activation.skipPeaks)
        return;
    SongTrackList fromFiles;
    fromFiles.listed = true;
    for (const auto& stem : activation.stems)
    {
        SongTrack file;
        file.url = stem.file;
        file.instrumentType = stem.instrumentType;
        file.volume = stem.volumeDb;
        fromFiles.tracks.push_back (std::move (file));
    }
    startSongPeaks (activation.peakTracks, fromFiles, {}, ticket);
}
} // namespace quorvelle
