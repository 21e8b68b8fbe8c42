// The preloaded slot: cancelling a preload, evicting the preloaded song, and the count-overlay
// mix of a window of a preloaded session.
#include "audio/engine/AudioEngine.h"

#include "audio/loading/StretchCache.h"

#include <cmath>

namespace quorvelle
{
namespace
{
// Holds one song ready in preloadedSession, a shared session that can be filled from the active
// song and dropped by a cancel or an eviction. preserveActiveAsPreload fills it through
// preservedTrack, one record per stem, and raises preserveSessionArmed; while that flag is up,
// evictPreloadedSession leaves the slot alone. A replacement or a clearing is logged with the
// first eight characters of the song id, so the slot's life can be followed in the debug log.
// buildCountOverlayBuffer stands apart: it reads only the session it is given and touches no
// engine state.
juce::String slotId8 (const std::shared_ptr<AudioEngine::PreloadedSession>& session)
{
    return session != nullptr ? session->songId.substring (0, 8) : juce::String ("NULL");
}
} // namespace

juce::String AudioEngine::getPreloadedSongId() const
{
    return preloadedSession != nullptr ? preloadedSession->songId : juce::String();
}

// A preloader at rest means the slot holds a finished session, which is kept. Only a run in
// progress is cancelled, and the slot is then cleared with it.
void AudioEngine::cancelPreload()
{
    if (preloader == nullptr || ! preloader->isBusy())
    {
        debugLog ("[TRACK-AUDIT] cancelPreload NO-OP (preloader not running) | kept session=" + slotId8 (preloadedSession));
        return;
    }
    preloader->cancelRun();
    juce::Logger::writeToLog ("AudioEngine: Preload cancelled.");
    debugLog ("[TRACK-AUDIT] preloadedSession CLEARED by cancelPreload | was=" + slotId8 (preloadedSession));
    preloadedSession.reset();
}

// The armed flag wins over everything here, so even a running preload goes on. Without it a run is
// cancelled although the slot may be empty, but PRELOAD_EVICTED is sent only when a session was
// really dropped.
void AudioEngine::evictPreloadedSession (const juce::String& reason)
{
    if (preserveSessionArmed)
    {
        debugLog ("[TRACK-AUDIT] evictPreloadedSession SKIP (preserve flag armado) | reason=" + reason);
        return;
    }
    if (preloader != nullptr && preloader->isBusy())
        preloader->cancelRun();
    if (preloadedSession == nullptr)
        return;

    // A copy, because the reset below may free the session while the event still needs its id.
    const auto songId = preloadedSession->songId;
    debugLog ("[TRACK-AUDIT] preloadedSession EVICTED | song=" + songId.substring (0, 8) + " | reason=" + reason);
    preloadedSession.reset();
    sendEvent (makeObject ({ { "action", "PRELOAD_EVICTED" }, { "songId", songId }, { "reason", reason } }));
}

// Must run while the tracks and the song's variables still describe the active song. It also
// changes those tracks: unplayed originals move out of them into the session.
void AudioEngine::preserveActiveAsPreload()
{
    if (currentSongIdForStretch.isEmpty())
    {
        juce::Logger::writeToLog ("preserveActiveAsPreload: nothing to preserve (no active session)");
        return;
    }
    if (preloader != nullptr && preloader->isBusy())
    {
        preloader->cancelRun();
        // Gives the cancelled run up to one second to wind down, looking every millisecond, and
        // then goes on in either case.
        for (const auto end = juce::Time::getMillisecondCounter() + 1000; preloader->isBusy() && juce::Time::getMillisecondCounter() < end;)
            juce::Thread::sleep (1);
    }

    auto session = std::make_shared<PreloadedSession>();
    session->songId = currentSongIdForStretch;
    session->sampleRate = sessionSampleRate;
    // The recorded tempo. The tempo being played goes into stretchBpm below, and the overlay mix
    // needs both to find its window.
    session->bpm = transport.originalBpm;
    session->audioLeadPadSec = audioLeadPadSec;

    const bool anySolo = mixer.anySolo();

    const auto bpmNow = transport.currentBpm.load();
    // Playing 120 BPM material at 132 gives 1.1. A tempo that is zero or negative gives 1.0 and so
    // avoids a division by zero. The ratio serves only to name the stretch cache file of a
    // head-only stem.
    const double ratio = bpmNow > 0.0 && transport.originalBpm > 0.0 ? bpmNow / transport.originalBpm : 1.0;
    // Stems without audio are left out, so the session can hold fewer tracks than the song.
    for (const auto& [id, loaded] : tracks)
        if (auto record = preservedTrack (id, *loaded, anySolo, ratio); record.holdsAudio())
            session->tracks.push_back (std::move (record));

    if (buffersHaveStftDelay)
    {
        session->stretchBpm = bpmNow;
        session->stretchSemitones = getCurrentSemitones();
        session->wasPreStretched = true;
    }
    session->tracksVar = songTracks;
    session->sectionsVar = songSections;
    session->beatmapVar = songBeatMap;
    session->numBars = numPeaks;
    session->timeSignatureVar = juce::Array<juce::var> { numerator, denominator };

    debugLog ("[TRACK-AUDIT] preloadedSession REPLACED by preserveActiveAsPreload | newSongId=" + session->songId.substring (0, 8)
              + " | prevSession=" + slotId8 (preloadedSession));
    preloadedSession = session;
    // Raised once the slot holds the new session. Evictions are refused until the session reset
    // takes the flag down through takePreserveSessionArmed.
    preserveSessionArmed = true;
    juce::Logger::writeToLog ("preserveActiveAsPreload: preserved " + juce::String ((int) session->tracks.size()) + " tracks for song "
                              + session->songId + " (wasPreStretched=" + juce::String (session->wasPreStretched ? 1 : 0)
                              + ", tracksVar=" + juce::String (songTracks.isArray() ? songTracks.size() : 0)
                              + ", numBars=" + juce::String (session->numBars) + ")");
}

// One active stem as a preloaded record: its mix settings, the samples its chain shares (or its
// unplayed original), and where a head-only stem's rest comes from.
AudioEngine::PreloadedTrack AudioEngine::preservedTrack (const juce::String& id, LoadedTrack& track, bool anySolo, double ratio)
{
    PreloadedTrack record;
    record.trackId = id;
    record.instrumentType = track.instrumentType;
    record.url = track.url;
    record.skipTranspose = track.skipTranspose;
    record.isPercussive = track.isPercussive;
    record.busOverride = track.busOverride;
    // Linear gain to decibels with a floor: 0.5 becomes about -6 dB, and 0 becomes -100 dB, where
    // the logarithm would give minus infinity.
    record.volumeDb = track.volume > 0.0f ? std::max (20.0f * std::log10 (track.volume), -100.0f) : -100.0f;
    // Solo beats mute: a soloed stem is heard even when muted, and any solo silences the stems
    // without one.
    const bool audible = track.solo || (! anySolo && ! track.mute);
    // Mute and solo are folded into this level alone; volumeDb keeps the fader's own value. At
    // -100 dB the stem falls under the -60 dB limit of buildCountOverlayBuffer and adds nothing
    // there.
    record.overlayVolumeDb = audible ? record.volumeDb : -100.0f;

    // The chains keep playing the samples they share with the record; an original (unstretched)
    // buffer is not played and moves into a record of its own.
    if (track.originalBuffer != nullptr)
        record.samples->buffer = std::move (track.originalBuffer);
    else if (track.buffer != nullptr || track.int16Channels != nullptr)
        record.samples = track.samples;
    if (! record.holdsAudio())
        return record;

    // Samples with a load map and no float buffer, on a stem not marked as 16-bit, count as a head
    // only, so the record must say where the rest can be read.
    if (record.samples->buffer == nullptr && record.samples->loadMap.numChunks > 0 && ! track.isInt16)
    {
        record.isHeadOnly = true;
        record.headEndSample = 0;
        record.totalSamples = record.samples->int16Channels->empty() ? 0 : record.samples->int16Channels->front().numSamples;
        record.complementFromCache = buffersHaveStftDelay;
        // A stretched song's rest has to match what is playing, so it comes from the cache file
        // with the same ratio, semitones and rate. Stems that skip transposing are looked up with
        // 0 semitones. An unstretched song reads on from the stem's url.
        record.complementSource = buffersHaveStftDelay
                                      ? stretchCachePath (storageRoot(), currentSongIdForStretch, id, ratio,
                                                          record.skipTranspose ? 0.0f : getCurrentSemitones(), sessionSampleRate)
                                            .getFullPathName()
                                      : track.url;
    }
    return record;
}

// Returns a stereo mix of the window, or null when the window is empty or refused or when no stem
// of this kind is loud enough. The times are in the song's recorded tempo.
std::unique_ptr<juce::AudioBuffer<float>> AudioEngine::buildCountOverlayBuffer (const PreloadedSession& session, double startSec,
                                                                               double endSec, OverlayKind kind)
{
    // Written as a negation so that a NaN end is refused as well.
    if (! (endSec > 0.0) || session.tracks.empty())
        return nullptr;

    const bool stretchedTempo = session.wasPreStretched && session.stretchBpm > 0.0 && std::abs (session.stretchBpm - session.bpm) > 0.001;
    // Stretched samples run q times faster than the recorded time line. With 120 BPM stretched to
    // 150, q is 1.25, and second 10 at 48000 Hz lies at frame 384000 instead of 480000.
    const double q = stretchedTempo ? session.stretchBpm / session.bpm : 1.0;
    const double rate = session.sampleRate;
    const auto first = (juce::int64) (std::max (startSec, 0.0) * rate / q);
    // The end is rounded down like the start and the start is then subtracted, so two windows that
    // meet in time neither overlap nor leave a gap.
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
        // A kind other than click or guide takes the musical stems, which here means whatever is
        // neither CLICK nor CUES.
        const bool selected = kind == OverlayKind::click ? isClick : kind == OverlayKind::guide ? isCues : ! isClick && ! isCues;
        if (! selected)
            continue;
        // An overlay level of -900 dB or less means none was set, and the fader level is used. The
        // -100 dB that preservedTrack writes lies above that and counts as set.
        const float level = track.overlayVolumeDb > -900.0f ? track.overlayVolumeDb : track.volumeDb;
        if (level <= -60.0f)
            continue;
        // Set before the length is known: a stem that ends before the window still yields a
        // buffer, a silent one, instead of null.
        used = true;
        const float gain = std::pow (10.0f, level / 20.0f);

        const auto& samples = *track.samples;
        int channels = 0;
        juce::int64 trackLength = 0;
        if (samples.buffer != nullptr)
        {
            channels = samples.buffer->getNumChannels();
            trackLength = samples.buffer->getNumSamples();
        }
        else if (samples.int16Channels != nullptr && ! samples.int16Channels->empty())
        {
            channels = (int) samples.int16Channels->size();
            trackLength = samples.int16Channels->front().numSamples;
        }
        if (channels == 0 || trackLength == 0 || first >= trackLength)
            continue;

        // A stem that ends inside the window fills only the front; the rest keeps the zeros from
        // clear().
        const auto n = (int) std::min (trackLength - first, length);
        for (int out = 0; out < 2; ++out)
        {
            // A mono stem feeds both sides, and channels past the second are not mixed.
            const int source = std::min (out, channels - 1);
            auto* dest = buffer->getWritePointer (out);
            if (samples.buffer != nullptr)
            {
                buffer->addFrom (out, 0, *samples.buffer, source, (int) first, n, gain);
            }
            else
            {
                const auto* in = (*samples.int16Channels)[(size_t) source].samples.get() + first;
                // Brings 16-bit samples to the range -1 to 1 and applies the gain in the same
                // multiplication: 16384 at gain 1 becomes 0.5.
                const float scale = gain / 32768.0f;
                for (int i = 0; i < n; ++i)
                    dest[i] += (float) in[i] * scale;
            }
        }
    }
    return used ? std::move (buffer) : nullptr;
}
} // namespace quorvelle
