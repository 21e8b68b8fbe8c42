// LOAD_SONG straight from the stretch cache: when every stem of the requested tempo and key is
// cached (at the device rate, 44.1 kHz or 48 kHz), the session is built from those files. Whether
// the cache holds the song is decided on the message thread; the files are decoded on the track
// loader's workers, and the message thread builds the decoded stems into the graph.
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
namespace
{
// One pending track's stem record, before its file is looked for.
StretchCacheStem pendingStem (const SongTrack& track, float semitones, float& trackSemitones)
{
    StretchCacheStem stem { StemDescription::fromTrack (track) };
    trackSemitones = stem.keyShift (semitones);
    return stem;
}
} // namespace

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

    auto activation = std::make_shared<StretchCacheActivation>();
    activation->stems = findStretchCacheStems (songId, *ratio, semitones, activation->matchedRate);
    songTracks = {};
    if (! isFullStretchCacheHit (songId, *activation))
        return false;

    // From here on the old song is gone.
    const auto ticket = ++loadTicket;
    client.setLoadingSongId (songId);
    client.reset();
    client.setActiveSongId (songId);
    installStretchCacheTiming (song.sections, song.beatmap, song.timeSignature, pendingBpm, request.stretchBpm);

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

std::vector<StretchCacheStem> SongLoads::findStretchCacheStems (const juce::String& songId, double ratio, float semitones,
                                                                double& matchedRate)
{
    const auto& pending = songTracks;
    const double deviceRate = client.deviceSampleRate() > 0.0 ? client.deviceSampleRate() : 44100.0;
    client.debugLog ("activateFromStretchCache: checking " + songId + " bpmRatio=" + juce::String (ratio) + " semi=" + juce::String (semitones)
                     + " deviceSR=" + juce::String (deviceRate) + " tracks=" + juce::String (pending.size()));

    const auto root = client.storageRoot();
    // An unchanged stem plays from its original: it must be there. It is looked at once for every
    // rate and only within a short bound, on this thread: one that does not answer (a hung share)
    // is left to the workers' watched read.
    std::map<juce::String, bool> originalThere;
    const auto isOriginalThere = [&originalThere] (const juce::File& original)
    {
        auto known = originalThere.find (original.getFullPathName());
        if (known == originalThere.end())
            known = originalThere.emplace (original.getFullPathName(), platform::fileStampWithin (original, originalStampBoundMs).answer
                                                                           != platform::FileStamp::Answer::missing)
                        .first;
        return known->second;
    };
    std::vector<StretchCacheStem> stems;
    matchedRate = 0.0;
    const double candidates[] = { deviceRate, 44100.0, 48000.0 };
    for (size_t c = 0; c < std::size (candidates) && matchedRate <= 0.0; ++c)
    {
        const double rate = candidates[c];
        const bool logMisses = c == 0;
        stems.clear();
        bool complete = true;
        for (const auto& track : pending)
        {
            float trackSemitones = 0.0f;
            auto stem = pendingStem (track, semitones, trackSemitones);

            juce::File file;
            if (std::abs (ratio - 1.0) < 1e-9 && std::abs (trackSemitones) < 0.001f)
            {
                stem.unchanged = true;
                file = localOriginalFile (stem.url);
                if (file == juce::File() || ! isOriginalThere (file))
                {
                    if (logMisses)
                        client.debugLog ("activateFromStretchCache: MISS (original de track no-op ilegible) track=" + stem.trackId);
                    complete = false;
                    break;
                }
            }
            else
            {
                file = stretchCachePath (root, songId, stem.trackId, ratio, trackSemitones, rate);
                if (! isStretchCacheFilePresent (file))
                {
                    if (logMisses)
                        client.debugLog ("activateFromStretchCache: MISS @" + juce::String ((int) rate) + " track=" + stem.trackId);
                    complete = false;
                    break;
                }
            }
            stem.file = file.getFullPathName();
            stems.push_back (std::move (stem));
        }
        if (complete)
            matchedRate = rate;
    }
    return stems;
}

// No complete set, or one of originals only (nothing to gain over the normal load): a miss.
bool SongLoads::isFullStretchCacheHit (const juce::String& songId, const StretchCacheActivation& activation)
{
    const auto& stems = activation.stems;
    if (activation.matchedRate <= 0.0)
    {
        client.debugLog ("activateFromStretchCache: no cache found at any sample rate");
        return false;
    }
    if (std::all_of (stems.begin(), stems.end(), [] (const StretchCacheStem& s) { return s.unchanged; }))
    {
        client.debugLog (juce::String::fromUTF8 ("activateFromStretchCache: todos los tracks son no-op \xe2\x86\x92 carga normal"));
        return false;
    }
    client.debugLog ("activateFromStretchCache: Full HIT for " + songId + " (" + juce::String ((int) stems.size()) + " tracks, sr="
                     + juce::String (activation.matchedRate) + ")");
    return true;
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
