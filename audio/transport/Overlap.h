#pragma once

#include "audio/graph/CountInAudioSource.h"
#include "audio/graph/CueAudioSource.h"
#include "audio/graph/GainStages.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/OverlaySampleSource.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quorvelle
{
// The three layers of a count overlay, each played by its own overlay source.
enum class OverlayLayer { music = 0, click = 1, guide = 2 };

// The preloaded song as the count overlay sees it. `build` mixes a window of one layer of it (null
// when nothing sounds there) and keeps the session, and with it `premix`, alive while this view is.
struct OverlaySession
{
    juce::String songId;
    double sampleRate = 44100.0;
    double bpm = 120.0, stretchBpm = 0.0;
    bool wasPreStretched = false;
    int trackCount = 0;
    const juce::AudioBuffer<float>* premix = nullptr;
    std::function<std::unique_ptr<juce::AudioBuffer<float>> (OverlayLayer, double startSec, double endSec)> build;
};

// The click and guide levels the hand-off gives B's internal click and guide (-1: left as they are).
struct HandoffLevels
{
    float click = -1.0f, guide = -1.0f;
};

// What an overlap transition asks of the rest of the engine. Only the noexcept hooks are called on
// the audio thread (inside the hand-off) and they must not block.
struct OverlapClient
{
    virtual ~OverlapClient() = default;

    // The debug log (sent as an event and written to the log).
    virtual void log (const juce::String& line) = 0;
    // A line of the audio-thread log.
    virtual void auditLine (const char* line) noexcept = 0;
    // One debug line of the transport, the music gain, the buses and the tracks.
    virtual void dumpAudio (const juce::String& tag) = 0;

    virtual double deviceRate() = 0;
    virtual bool transportPlaying() = 0;
    // The song waiting in the preload slot, if any.
    virtual std::optional<OverlaySession> preloadedSession() = 0;
    // Makes the preloaded song B active with a fast reset and nothing else; false when B was not
    // the preloaded song.
    virtual bool activateSong (const juce::String& songId, double startPosition) = 0;
    // The internal click's and guide's levels at the hand-off (-1: that source is not internal), as
    // the mixer's rules give them with their mutes lifted.
    virtual HandoffLevels handoffLevels() = 0;
    // The hand-off gave the internal click and guide their levels: the mixer lifts their mutes and
    // decides its gains again.
    virtual void unmuteInternalSources (bool click, bool guide) = 0;
    // Clears the standalone count's flag; true when it was set.
    virtual bool takeStandaloneCount() = 0;
    // Applies what is left of the deferred click and cue setup; the click goes to `songPosition`.
    virtual void applyDeferredSetup (double songPosition) = 0;

    // Sets the music gain, reaching `gain` over `seconds`.
    virtual void setMusicGain (float gain, float seconds) = 0;
    // Starts the transport with the click and the guide beginning `offset` samples into the block
    // being rendered (audio thread, inside the router's block).
    virtual void startTransportAt (int offset) noexcept = 0;
    // Returns once the audio block rendering at the call (if any) has ended.
    virtual void waitForBlockInFlight() = 0;
};

// B's click and cue setup that an activation under a standalone count keeps for later: the sections
// (`cueSetup`), and the beat map and time signature already parsed for the hand-off. `stored` is the message thread's pending flag;
// `pending` is the audio thread's, taken by the hand-off or the message thread's fallback, and it is
// down whenever the fields change. `afterCount` marks a setup stored outside a transition, applied
// once the count has ended (at `startPosition` while the song is still).
struct DeferredSetup
{
    juce::var cueSetup;
    double originalBpm = 120.0;
    std::vector<double> beatTimes;
    std::vector<int> beatNumbers;
    int numerator = 4, denominator = 4;
    bool timeSignatureValid = false;
    std::atomic<bool> pending { false };
    bool stored = false, afterCount = false;
    double startPosition = 0.0;

    // Audio thread (or the message thread's fallback): true once, when the setup was waiting.
    bool take() noexcept { return pending.exchange (false); }
    // The setup belongs to nobody: both pending flags and the count mark drop; the fields stay
    // until the next setup overwrites them (the audio thread may still be reading them).
    void drop() noexcept
    {
        stored = false;
        afterCount = false;
        pending = false;
    }
};

// Overlap transitions: song B scheduled near song A's end, activated by the tick's first phase,
// started by the router on the exact sample where a count or the count overlay ends (the hand-off,
// on the audio thread), and finished by the tick's third phase. The count overlays play a window of
// B's own music, click and guide over the end of A.
//
// Threads: everything runs on the message thread except `handOff`, which runs on the audio thread
// inside the router's block (or on the message thread for a start at once) and touches only atomics,
// the deferred setup it has taken, and the graph sources' lock-free entry points.
// Owns: the transition (`transition*`), the hand-off flags the router reads (`overlayPlaying`,
// `handoffPending`, `handoffDone`, `handoffStamps`), what the hand-off applies (`handoff*`), and the
// deferred click and cue setup (`deferred`).
class Overlap final
{
public:
    explicit Overlap (OverlapClient& clientToUse) : client (clientToUse) {}
    Overlap (const Overlap&) = delete;
    Overlap& operator= (const Overlap&) = delete;

    // The graph's sources a transition drives (message thread, before the first transition).
    struct Graph
    {
        MetronomeAudioSource* metronome = nullptr;
        CueAudioSource* cue = nullptr;
        CountInAudioSource* countIn = nullptr;
        SmoothedGainAudioSource* clickLevel = nullptr;
        SmoothedGainAudioSource* guideLevel = nullptr;
        std::array<OverlaySampleSource*, 3> overlays {}; // by OverlayLayer
    };
    void attach (const Graph& sources) noexcept { graph = sources; }

    void schedule (const juce::String& songId, double startPosition, double songEndTime, bool fadeIn, double fadeDuration,
                   bool startImmediately);
    // Loads the count overlays with [startSec, endSec) of the preloaded song B; `drives` makes the
    // overlay's end start B.
    void startCountOverlay (double startSec, double endSec, bool drives);
    void cancel();
    // Clears the whole transition, the hand-off flags and the deferred setup, and silences the count
    // overlays. An activated B waiting for its fade-in would stay silent: it comes back to full level.
    // Returns once the audio block in flight has ended, so a hand-off that block began leaves no flag up.
    void reset();
    // The tick's step: the first phase, the third phase or the one-second dump; true when a phase ran.
    bool runPhases (double songTime);
    // Starts B at `offset` in the block: its click and cue timing, levels, gate and transport.
    void handOff (int offset) noexcept;

    // The transition; the router reads the hand-off flags. `transitionScheduled` B starts at the first
    // phase, `transitionArmed` B was activated for this transition, `transitionFinished` the first
    // phase's copy of the fade-in, `transitionPreloadArmed` the pre-activation mark (a stop inside B's
    // activation keeps the transition). `overlayPlaying` the count overlay's end starts B,
    // `handoffPending` B waits for the hand-off, `handoffDone` the hand-off happened.
    // `handoffStamps`, ms: hand-off (the router), first phase, callback entry, callback end, and the
    // one-second dump due.
    juce::String transitionSongId;
    double transitionStartSeconds = 0.0, transitionEndSeconds = 0.0;
    bool transitionFadeIn = false;
    double transitionFadeSeconds = 5.0;
    std::atomic<bool> transitionScheduled { false }, transitionArmed { false }, overlayPlaying { false },
        handoffPending { false }, handoffDone { false }, transitionFinished { false };
    double transitionFadeApplied = 5.0;
    std::array<std::atomic<double>, 5> handoffStamps {};
    bool transitionPreloadArmed = false;
    // Whether the song map queued after this one plays straight on (SET_QUEUED_IS_LINEAR_SONGMAP);
    // a reset leaves it as it is.
    std::atomic<bool> queuedIsLinearSongMap { false };
    // What the hand-off applies on the audio thread, set by the first phase before it arms: B's
    // start position for the click, and the click and guide levels (-1: left as they are).
    std::atomic<double> handoffSeekSeconds { 0.0 };
    std::atomic<float> handoffClickGain { -1.0f }, handoffGuideGain { -1.0f };
    DeferredSetup deferred;

    // Song A's time at which the first phase activates B: this long before A's end.
    static constexpr double activationMarginSeconds = 0.4;

private:
    struct OverlayMusic;
    OverlayMusic chooseOverlayMusic (const OverlaySession& session, double startSec, double endSec, bool drives);
    void logOverlayStarted (const OverlayMusic& music, bool click, bool guide, double rate, double deviceRate, bool drives);
    void runFirstPhase();
    // B is active: what the hand-off applies is prepared, then it is armed (or run at once).
    void armHandoff (const juce::String& songB, double startPosition, bool startImmediately);
    void abortFirstPhase();
    void runThirdPhase();
    void logHandoffTimings (double phase1, double handoff);
    // B's deferred click and cue timing staged on the metronome and the cue source.
    void stageDeferredSongTiming();
    void silenceOverlays();

    OverlapClient& client;
    Graph graph;
};
} // namespace quorvelle
