#pragma once

#include "audio/engine/EngineRequests.h"
#include "audio/engine/MixRules.h"
#include "audio/loading/LoadClient.h"
#include "audio/loading/LoadedTrack.h"
#include "audio/loading/Preloader.h"
#include "audio/transport/Overlap.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quorvelle
{
// The loaded stems of the active song by track id.
using StemMap = std::map<juce::String, std::unique_ptr<LoadedTrack>>;

// The active song as a preserve turns it into the preloaded one.
struct ActiveSongState
{
    juce::String songId; // empty: no active song
    double sampleRate = 44100.0;
    double originalBpm = 120.0, currentBpm = 120.0;
    double audioLeadPadSec = 0.0;
    float semitones = 0.0f;
    bool stretchedBuffers = false; // the stems carry the stretcher's tempo and key
    bool anySolo = false;
    SongTrackList tracks;
    std::vector<CueSection> sections;
    SongBeatMap beatmap;
    int numBars = 0;
    int numerator = 4, denominator = 4;
};

// What the preloaded slot asks of the engine.
struct PreloadSlotClient
{
    virtual ~PreloadSlotClient() = default;

    virtual void debugLog (const juce::String& line) = 0; // the engine's debug log
    virtual void sendEvent (const juce::var& event) = 0;
    virtual double deviceRate() = 0;
    // The storage root in force. Called on the preloader's thread as well.
    virtual juce::File storageRoot() = 0;
    virtual ActiveSongState activeSong() = 0;
    // The active song's stems; a preserve moves their unplayed originals into its records.
    virtual StemMap& tracks() = 0;
    // How much of a stem on the bus its override and type choose reaches the main outputs, where
    // the count overlay's music and the next song's opening play: its bus's level, 0 when the bus is
    // routed to other outputs.
    virtual float mainsLevelOfStem (const juce::String& /*busOverride*/, const juce::String& /*instrumentType*/) { return 1.0f; }
    // The gain the mixer's rules give stem `trackId` of song `songId` once that song is the active
    // one (none before).
    virtual std::optional<float> activeStemGain (const juce::String& /*songId*/, const juce::String& /*trackId*/) { return std::nullopt; }
    // The mixer's state besides the stems (click and guide sources, their levels, mutes and solos),
    // from which its rules decide the stems' gains (none: no mixer).
    virtual std::optional<MixState> mixerLevels() { return std::nullopt; }
    // Where such a stem plays when its bus is routed away from the main outputs: the bus's route and
    // level; none when it plays on the mains.
    struct StemRoute
    {
        int first = 0;
        bool stereo = true;
        float level = 1.0f;
    };
    virtual std::optional<StemRoute> routeElsewhereOfStem (const juce::String& /*busOverride*/, const juce::String& /*instrumentType*/)
    {
        return std::nullopt;
    }
};

// The preloaded slot: the preloader that decodes the next song, its admission, and the one session
// held ready for an activation (filled by a finished preload or by preserving the active song,
// emptied by a cancel, an evict, a reset or the activation that consumes it).
//
// Threads: message thread, except where noted. The preloader runs on its own thread and calls
// `finalizePreload` on the message thread through its client's post; `buildCountOverlayBuffer` is
// pure and runs on the preloader's thread for the premix. The audio thread only increments
// `chunkMissCount`, through the head-only sources an activation builds.
// Owns: the preloader (`preloader`), the slot (`preloadedSession`), the flag that keeps the slot
// through the next reset (`preserveSessionArmed`), the head-only load flag (`headOnlyLoadRunning`),
// the count of silent spans of head-only stems (`chunkMissCount`) and the owner's memory probe the
// admission reads (`memoryProbe`).
class PreloadSlot final
{
public:
    // Which tracks of a session a count-overlay buffer mixes.
    enum class OverlayKind { music = 0, click = 1, guide = 2 };

    explicit PreloadSlot (PreloadSlotClient& clientToUse) : client (clientToUse) {}

    // Makes the preloader, reporting through `loadClient`; once, before the first request.
    void makePreloader (LoadClient loadClient);

    // A PRELOAD_SONG handed to the preloader's admission.
    void startPreload (const PreloadSongRequest& song);
    // A cache-only session is reported and dropped, any other fills the slot; PRELOAD_COMPLETE either way.
    void finalizePreload (std::shared_ptr<PreloadedSession> session);
    // Available physical memory in bytes, -1 without a probe.
    juce::int64 availableMemoryForAdmission() const;

    // A running preload is stopped and the slot emptied; nothing while no preload runs.
    void cancelPreload();
    // Stops any preload and empties the slot (PRELOAD_EVICTED when it held a song), unless a
    // preserve is armed.
    void evictPreloadedSession (const juce::String& reason);
    juce::String getPreloadedSongId() const;
    // The active song becomes the preloaded one (its stems shared, not copied) and the slot
    // survives the next reset.
    void preserveActiveAsPreload();
    void armPreserveSession() { preserveSessionArmed = true; }

    // A stereo mix of [startSec, endSec) of the session's tracks of `kind` at the session rate, or
    // null when the window is empty, 120 s or longer, or no track of that kind sounds in it.
    // `mainsLevel` (music only): each track's share on the outputs the mix plays on (0: left out);
    // `stemGain`: the track's own gain where the mixer has decided one, in place of its preloaded
    // level.
    static std::unique_ptr<juce::AudioBuffer<float>> buildCountOverlayBuffer (
        const PreloadedSession& session, double startSec, double endSec, OverlayKind kind,
        const std::function<float (const PreloadedTrack&)>& mainsLevel = {},
        const std::function<std::optional<float> (const PreloadedTrack&)>& stemGain = {});

    // The preloaded song as a count overlay sees it (none without one); its view keeps it alive.
    std::optional<OverlaySession> overlaySession() const;
    // The gain the mixer's rules give each track of `session` now (in its order; none where no
    // mixer decides): the song's own decisions once it is the active one, and before that its
    // preloaded levels (a level at -60 dB or below silent) under the mixer's sources, mutes and
    // solos, so its opening and count overlay play what the song itself plays.
    std::vector<std::optional<float>> decidedStemGains (const PreloadedSession& session) const;

    Preloader& getPreloader() { return *preloader; }

    // The program's end: the preloader's thread stops within `timeoutMs`; one the end had to let go
    // (the system holds it in a call on a file) is left to itself, its object never destroyed.
    void stopPreloaderForTheEnd (int timeoutMs)
    {
        if (preloader != nullptr && ! preloader->stopWithin (timeoutMs) && preloader->wasLetGo())
            [[maybe_unused]] auto* leftToItself = preloader.release();
    }

    // The preloaded song the slot holds (null when none); an activation takes it, a reset drops it.
    const std::shared_ptr<PreloadedSession>& getPreloadedSession() const noexcept { return preloadedSession; }
    bool hasPreloadedSession() const noexcept { return preloadedSession != nullptr; }
    std::shared_ptr<PreloadedSession> takePreloadedSession() noexcept { return std::move (preloadedSession); }
    void dropPreloadedSession() noexcept { preloadedSession.reset(); }
    // Tests and benchmarks: a preloaded song put in the slot as a finished preload would.
    void holdPreloadedSessionForTesting (std::shared_ptr<PreloadedSession> session) { preloadedSession = std::move (session); }

    // The owner's probe of available physical memory (may be empty: the admission then knows none).
    std::function<juce::uint64()> memoryProbe;
    bool preserveSessionArmed = false;
    bool headOnlyLoadRunning = false;
    std::atomic<int64_t> chunkMissCount { 0 };

private:
    std::unique_ptr<Preloader> preloader;
    std::shared_ptr<PreloadedSession> preloadedSession;
    PreloadSlotClient& client;

    // One active stem as a preloaded record.
    PreloadedTrack preservedTrack (const juce::String& id, LoadedTrack& track, const ActiveSongState& song, double ratio);
};
} // namespace quorvelle
