#pragma once

#include "audio/graph/SongTiming.h"
#include "audio/loading/LoadedTrack.h"
#include "audio/loading/SongBeatMap.h"
#include "audio/loading/SongTrackList.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvelle
{
// The click and cue timing of a song as it arrived: beat map, time signature, sections and tempo.
struct SongTiming
{
    SongBeatMap beatmap;
    juce::var timeSignature;
    std::vector<CueSection> sections;
    double bpm = 0.0;
};

// The tempo and key a song is installed at.
struct SongTempo
{
    double originalBpm = 0.0; // the recorded tempo
    double playBpm = 0.0;     // the tempo it plays at
    // The pending tempo the next stretch-cache check reads; left as it is when absent.
    std::optional<double> pendingBpm;
    // The key the song plays in; left as it is when absent.
    std::optional<float> semitones;
    // The stems already carry tempo and key (offline stretched): the live stretchers pass them
    // through and the click allows for the stretcher's delay.
    bool stretchedBuffers = false;
};

// One stem on its way in: its playback chain is built (`attached` when the tap already sits in
// its bus's mixer).
struct SessionStem
{
    juce::String trackId;
    std::unique_ptr<LoadedTrack> track;
    bool attached = false;
};

// A producer's own steps, each run at its place in the install; a producer overrides the ones it
// needs and the others do nothing.
struct SessionSteps
{
    virtual ~SessionSteps() = default;
    // Adds stems after the timing is in place, for a producer whose stem building follows the
    // song's click setup.
    virtual void buildStems (std::vector<SessionStem>& stems) {}
    // The stems are in their buses.
    virtual void afterStems() {}
    // The tempo and key are installed.
    virtual void afterTempo() {}
    // The song is active and its record kept: its waveform peaks start here.
    virtual void startPeaks() {}
    // The playback chain and the clock are in place.
    virtual void afterChain() {}
    // The session is ready; runs before the answer.
    virtual void afterReady() {}
};

// The song's request values a later preserve of the active song reads back.
struct SongRecord
{
    SongTrackList tracks;
    std::vector<CueSection> sections;
    SongBeatMap beatmap;
};

// A song ready to become the active one, built by one of three producers: the song loader's
// result, the preloaded session or the decoded stretch-cache files. Every producer names the song,
// its ticket, rate, bar count and tempo, and gives its own steps, as it makes one.
struct SongSession
{
    SongSession (juce::String id, int ticketOfLoad, double rate, int bars, SongTempo tempoToInstall,
                 std::unique_ptr<SessionSteps> producerSteps = nullptr)
        : songId (std::move (id)), ticket (ticketOfLoad), sampleRate (rate), tempo (std::move (tempoToInstall)), numBars (bars),
          steps (std::move (producerSteps))
    {
    }

    juce::String songId;
    int ticket = 0;
    double sampleRate = 0.0;
    std::vector<SessionStem> stems;
    SongTempo tempo;
    // Absent when the producer installed the timing itself as its load began.
    std::optional<SongTiming> timing;
    // Where the song will start (song seconds, < 0: the top); a deferred click setup starts there.
    double startPosition = -1.0;
    int numBars = 0;
    std::optional<SongRecord> record;
    bool wasPreloaded = false, wasPreStretched = false;
    // The stems' tempo ratio against the recorded tempo (read by the longest-stem duration rule).
    double stemTempoRatio = 1.0;
    // Why the song has no stem although it asked for some; SESSION_LOADED carries it as "error".
    juce::String error;
    // Seconds of the fixed clock (Options::Clock::fixed).
    double fixedClockSeconds = 0.0;

    // The producer's own steps (none: the install runs only its own). The session carries them: a
    // producer builds the session and hands it on, and what its steps hold lives until the install
    // is over.
    std::unique_ptr<SessionSteps> steps;
};

// What the installer asks of the engine.
struct SessionInstallerClient
{
    virtual ~SessionInstallerClient() = default;

    virtual void log (const juce::String& line) = 0;      // the logger alone
    virtual void debugLog (const juce::String& line) = 0; // the engine's debug log

    virtual bool standaloneCountSpeaking() = 0;
    // The click and cue setup from `timing`, or its deferral until the running count ends.
    virtual void installTiming (const SongTiming& timing, bool defer, double startPosition) = 0;

    // Takes the stem of `trackId` out of its bus and the loaded-track map; false when none.
    virtual bool removeStem (const juce::String& trackId) = 0;
    // Stores `track` under `trackId`; its tap joins its bus unless it is `attached` already.
    virtual void addStem (const juce::String& trackId, std::unique_ptr<LoadedTrack> track, bool attached) = 0;
    virtual int stemCount() = 0;
    // Samples of the longest stem (0 with none).
    virtual int64_t longestStemLength() = 0;

    virtual void setStretchedBuffers (bool stretched) = 0;
    virtual void setPitch (float semitones) = 0;
    virtual void setSemitones (float semitones) = 0;
    virtual void setTempoFields (double originalBpm, double currentBpm, std::optional<double> pendingBpm) = 0;
    virtual void setBpm (double bpm) = 0;
    virtual void setClickAndCueBpm (double bpm) = 0;
    virtual void applyLiveStretchRule() = 0;
    virtual void rearmAfterStftFlip() = 0;

    virtual void setActiveSong (const juce::String& songId, int ticket) = 0;
    virtual void keepSongRecord (int numBars, const std::optional<SongRecord>& record) = 0;

    // The song's playback chain at `sampleRate`, the click and cues at 0, the session rate.
    virtual void installChain (double sampleRate) = 0;
    virtual std::pair<int, int> timeSignature() = 0;
    virtual void setVirtualLength (int64_t samples) = 0;

    virtual void setMusicGainToUnity() = 0;
    virtual void updateGains() = 0;
    virtual void markReady (bool forgetLastTickPlaying) = 0;

    virtual int64_t musicLength() = 0;
    virtual double tempoRatio() = 0;
    virtual double stretchDelaySeconds() = 0;
    virtual void sendEvent (const juce::var& event) = 0;
    virtual void postEvent (const juce::var& event) = 0;
};

// The one road by which a song becomes active: `install` puts a SongSession into the engine in
// one fixed order (timing or its deferral, stems, tempo and key with the live-stretch rule, peaks,
// playback chain, virtual clock, gains, ready) and answers SESSION_LOADED. What the roads must do
// differently is an Options field.
//
// Threads: message thread only; `install` runs to its end before it returns.
// Owns: nothing between installs; the session state it writes is the engine's, reached through
// SessionInstallerClient.
class SessionInstaller final
{
public:
    struct Options
    {
        // Which road's log lines are written.
        enum class Road { load, preload, stretchCache, testing };
        Road road = Road::load;
        // A standalone count that speaks keeps its click: the song's timing waits for it.
        bool deferTimingWhileCountSpeaks = false;
        // clickPad: a song without stems runs on its bars plus a 30 s tail; none: no own length;
        // fixed: the session's fixedClockSeconds.
        enum class Clock { none, clickPad, fixed };
        Clock clock = Clock::clickPad;
        bool musicGainToUnity = true;
        // The tick forgets that the old song played (its stop report is not sent for it).
        bool forgetLastTickPlaying = false;
        // mixerLength: the music mixer's length in song time; longestStem: the longest stem's length
        // times the stems' tempo ratio.
        enum class Duration { mixerLength, longestStem };
        Duration duration = Duration::mixerLength;
        // The playback chain stays as it is (no new resampler, the click and cues where they
        // are): the song took it over while it played, at the rate of the song before.
        bool keepChain = false;
        bool announce = true;   // SESSION_LOADED at all
        bool postEvent = false; // posted to a later turn of the message loop instead of sent at once
        // Where "wasPreloaded" and "wasPreStretched" go in SESSION_LOADED (none: left out).
        enum class OriginKeys { none, beforeSongId, afterSongId };
        OriginKeys originKeys = OriginKeys::none;

        static Options forLoad();
        static Options forPreload();
        static Options forStretchCache();
        static Options forTesting();
    };

    explicit SessionInstaller (SessionInstallerClient& clientToUse) : client (clientToUse) {}

    // Installs `session`; true when its timing was deferred.
    bool install (SongSession session, const Options& options);

    // Song seconds at the recorded tempo of `playedSeconds` of played music, given the tempo
    // ratio and the stretcher delay in force.
    static double songSecondsOfPlayed (double playedSeconds, double tempoRatio, double delaySeconds);
    // Samples of the click-and-pad clock of a song without stems (0 when it has none).
    static int64_t clickPadClockSamples (int numBars, double bpm, int numerator, int denominator, double sampleRate, double& seconds);

private:
    SessionInstallerClient& client;

    bool installTiming (const SongSession& session, const Options& options);
    void attachStems (SongSession& session, const Options& options);
    void installTempo (const SongTempo& tempo);
    void installClock (const SongSession& session, const Options& options);
    void announce (const SongSession& session, const Options& options);
    double audioDuration (const SongSession& session, const Options& options);
};

// The song that is active: its stems, ids, rate, readiness, time signature and what its stems carry.
// The installer's road writes it (through the engine's link); the engine's parts read it.
//
// Threads: message thread, except `sessionSampleRate`, which the audio thread and the workers read,
// and the song id's copy, which any thread takes (`copyActiveSongId`, under a spin lock; the audio
// thread only try-locks).
// Owns: `tracks` (behind its methods), `activeSongId` (with its lock and copy), `currentLoadingSongId`,
// `numerator`/`denominator`, `audioLeadPadSec`, and behind its methods `sessionSampleRate`,
// `isSessionReady` and `buffersHaveStftDelay`.
struct ActiveSession
{
    // `present`, when given, is raised while a song is active (the router reads it).
    explicit ActiveSession (std::atomic<bool>* present = nullptr) noexcept : sessionPresent (present) {}

    using StemMap = std::map<juce::String, std::unique_ptr<LoadedTrack>>;

    // The stems by track id. The roads that install, replace or rebuild them (the load, the
    // preloaded song's activation, the offline stretch) take the map; everyone else finds, visits
    // (in track id order), counts or clears them.
    StemMap& stems() noexcept { return tracks; }
    LoadedTrack* findTrack (const juce::String& trackId) const
    {
        const auto found = tracks.find (trackId);
        return found == tracks.end() ? nullptr : found->second.get();
    }
    template <typename Visit>
    void forEachTrack (Visit&& visit) const
    {
        for (const auto& [id, track] : tracks)
            visit (id, *track);
    }
    int trackCount() const noexcept { return (int) tracks.size(); }
    void clearTracks() { tracks.clear(); }

    juce::String currentLoadingSongId;
    // The time signature; ClickSettings writes it through the references the engine hands it.
    int numerator = 4, denominator = 4;
    std::pair<int, int> getTimeSignature() const noexcept { return { numerator, denominator }; }

    // The rate the song's stems are at; any thread reads it.
    double getSampleRate() const noexcept { return sessionSampleRate.load(); }
    void setSampleRate (double rate) noexcept { sessionSampleRate = rate; }
    bool isReady() const noexcept { return isSessionReady; }
    void setReady (bool ready) noexcept { isSessionReady = ready; }
    // The stems carry the tempo and key themselves (offline stretched).
    bool stemsCarryStftDelay() const noexcept { return buffersHaveStftDelay; }
    void setStemsCarryStftDelay (bool carry) noexcept { buffersHaveStftDelay = carry; }
    // Seconds of silence before the stems' first sample (the song's lead).
    double audioLeadPadSec = 0.0;

    const juce::String& getActiveSongId() const noexcept { return activeSongId; }
    // Stores the id and its copy for other threads, and raises or lowers the present flag.
    void setActiveSongId (const juce::String& songId);
    // Copies the id into `out` (NUL-terminated, cut at a character boundary); false when it could
    // not be read now (`tryOnly` and the lock busy) or no song is active.
    bool copyActiveSongId (char* out, size_t capacity, bool tryOnly = false) const noexcept;

private:
    StemMap tracks;
    std::atomic<double> sessionSampleRate { 44100.0 };
    bool isSessionReady = false;
    bool buffersHaveStftDelay = false;
    std::atomic<bool>* const sessionPresent;
    juce::String activeSongId;
    mutable juce::SpinLock activeSongIdLock;
    std::array<char, 256> activeSongIdBuffer {};
};
} // namespace quorvelle
