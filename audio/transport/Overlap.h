#pragma once

#include "audio/graph/CountInAudioSource.h"
#include "audio/graph/CueAudioSource.h"
#include "audio/graph/GainStages.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/OverlaySampleSource.h"
#include "audio/transport/OverlapStep.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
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
    // The routes (first output, stereo) of the buses of its music that play elsewhere than on the
    // main outputs, one per route; `buildRouted (i, ...)` mixes a window of the stems of route i at
    // their buses' levels (null when nothing sounds there). The music layer leaves them out.
    struct Route
    {
        int first = 0;
        bool stereo = true;
    };
    std::vector<Route> musicRoutes;
    std::function<std::unique_ptr<juce::AudioBuffer<float>> (size_t route, double startSec, double endSec)> buildRouted;
    // The levels the music's mix depends on now (its stems' gains and shares): the same levels make
    // the same mix.
    std::function<std::vector<float>()> mixLevels;
};

// The click and guide levels the hand-off gives B's internal click and guide (-1: left as they are).
struct HandoffLevels
{
    float click = -1.0f, guide = -1.0f;
};

// What an overlap transition asks of the rest of the engine, on the message thread; the step's two
// hooks (`OverlapStepClient`) run where the step runs and must not block.
struct OverlapClient : OverlapStepClient
{
    // The debug log (sent as an event and written to the log).
    virtual void log (const juce::String& line) = 0;
    // One debug line of the transport, the music gain, the buses and the tracks.
    virtual void dumpAudio (const juce::String& tag) = 0;

    virtual double deviceRate() = 0;
    virtual bool transportPlaying() = 0;
    // How many milliseconds ago song A stopped by itself (its end) and has stood there since;
    // negative while it does not stand so.
    virtual double msSinceSongEnded() = 0;
    // A standalone count set to start the next song where it ends: none, one that still speaks,
    // or one that has ended (its end came before its flag was taken).
    enum class StandaloneCount { none, speaking, ended };
    virtual StandaloneCount standaloneCount() = 0;
    // The song waiting in the preload slot, if any.
    virtual std::optional<OverlaySession> preloadedSession() = 0;
    // The preloaded song's click timing staged for its opening, which begins at song time
    // `songStartSeconds`: the click sounds its beats from the opening's first sample.
    virtual void stageOpeningClick (double songStartSeconds) { juce::ignoreUnused (songStartSeconds); }
    // Makes the preloaded song B active with a fast reset and nothing else; false when B was not
    // the preloaded song.
    virtual bool activateSong (const juce::String& songId, double startPosition) = 0;
    // Moves the active song, standing, and its click to `songTime`.
    virtual void placeSong (double songTime) = 0;
    // The active song's transport sample (at the device's rate) of `songTime`.
    virtual int64_t transportSampleOf (double songTime) = 0;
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

    // The overlay player `player` (one of the routed music players) plays on these outputs.
    virtual void routeOverlayPlayer (size_t /*player*/, int /*firstChannel*/, bool /*stereo*/) {}
    // A device renders the blocks on a thread of its own: what is posted to the step waits for the
    // top of its next block. Otherwise the posting thread carries it out at once.
    virtual bool deviceRendersElsewhere() = 0;
    // Returns once `owed` (what the device's next block still owes) no longer holds, once no device
    // renders elsewhere, or after a second (the transport machine's wait for a stop's block).
    virtual void waitForDeviceWhile (const std::function<bool()>& owed) = 0;
    // Returns once the audio block rendering at the call (if any) has ended.
    virtual void waitForBlockInFlight() = 0;
};

// B's click and cue setup that an activation under a standalone count keeps for later: the sections
// (`cueSetup`), and the beat map and time signature already parsed for the hand-off. `stored` says a
// setup waits; `clickWaiting` that its click and cue timing has not been applied yet (the hand-off
// swaps it in from what the first phase staged, or the message thread's fallback applies it).
// `afterCount` marks a setup stored outside a transition, applied once the count has ended (at
// `startPosition` while the song is still). Message thread only: the audio thread never reads it.
struct DeferredSetup
{
    juce::var cueSetup;
    double originalBpm = 120.0;
    std::vector<double> beatTimes;
    std::vector<int> beatNumbers;
    int numerator = 4, denominator = 4;
    bool timeSignatureValid = false;
    bool stored = false, afterCount = false, clickWaiting = false;
    double startPosition = 0.0;

    // True once, when the click's part was still waiting.
    bool take() noexcept { return std::exchange (clickWaiting, false); }
    // The setup belongs to nobody: its flags drop; the fields stay until the next setup overwrites them.
    void drop() noexcept
    {
        stored = false;
        afterCount = false;
        clickWaiting = false;
    }
};

// Overlap transitions: song B scheduled near song A's end. A plays to its last sample (or to the
// sample where a start at once cuts it); what leads into B, a standalone count or a count overlay
// that drives the hand-off, may end before A's end or after it, and B begins on the sample after
// the later of the two. The count overlays play a window of B's own music, click and guide over the
// end of A.
//
// B cannot be made active while A plays (the graph holds one song): the tick's first phase, shortly
// before A's end, loads B's opening (its first seconds from the preloaded session) into the
// overlays, waiting; the router starts it on B's first sample. The tick then activates B behind it
// and places it a little ahead of where the opening plays; the hand-off starts B itself on that
// sample of the opening, which ends there (and begins B's fade-in), and the tick's third phase
// finishes. This is the planner: it prepares the opening and the hand-off's plan (the levels the
// mixer's rules give, B's start position) and posts them to its step (`OverlapStep`), which carries
// them out inside the router's block and reports them; the tick's phases read the reports.
//
// Threads: the message thread only. It owns the step, which runs on the thread that renders (or at
// once on this thread while no device renders elsewhere); the two meet only through `channel` (two
// single-producer queues). `reset` and `settleHandoff` wait for the audio block in flight, after
// which the step's reports are final.
// Owns: the transition (`transition*`, the overlay's drive `overlayPlaying`), the plan posted last
// and the hand-off as last reported (pending, done, time stamps), the deferred click and cue setup
// (`deferred`), the step and its channel.
class Overlap final
{
public:
    explicit Overlap (OverlapClient& clientToUse);
    ~Overlap();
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
        std::array<OverlaySampleSource*, overlayPlayerCount> overlays {}; // by OverlayLayer, then the routed music
    };
    void attach (const Graph& sources) noexcept;
    // The audio thread's half: the router asks it and hands off through it; its `beginBlock` runs at
    // the top of every router block, its `endBlock` after it.
    OverlapStep& step() noexcept { return *audioStep; }

    void schedule (const juce::String& songId, double startPosition, double songEndTime, bool fadeIn, double fadeDuration,
                   bool startImmediately);
    // Loads the count overlays with [startSec, endSec) of the preloaded song B; `drives` makes the
    // overlay's end start B.
    void startCountOverlay (double startSec, double endSec, bool drives);
    void cancel();
    // Clears the whole transition, the hand-off and the deferred setup, and silences the count
    // overlays, fading out what they play over the device's next block as a stop fades the song.
    // Returns once the audio block in flight has ended (and the fade has rendered, or no block came
    // for it): a hand-off that block began is reported and
    // dropped, and no later block hands off.
    void reset() { reset (false); }
    // The same, after `settleHandoff` returned true: its wait for the block in flight stands for
    // this one's.
    void reset (bool blockSettled);
    // The mixer decided its gains: B's opening, while it is loaded, plays B's music, click and guide mixed anew where
    // those gains changed it (B's own mix once B is active behind it), from where it plays now.
    void remixOpening();
    // The tick's step: the first phase, the third phase or the one-second dump; true when a phase ran.
    // A song A that stopped at its end before the first phase ran (the message thread was held across
    // it) gets B at once, late, with a line that says so.
    bool runPhases (double songTime);
    // A pause's first step: a hand-off still armed is disarmed and the block in flight waited for,
    // so `handedOff` is final (nothing when no hand-off waits; false then).
    bool settleHandoff();
    // After `settleHandoff`, when B's opening has been heard and B itself has not taken over: B is
    // made active (if it is not yet) and placed, standing, where its opening has played to, so a
    // pause or a cancel leaves the song the audience heard begin. Returns B's song time there, or
    // -1 when no opening was heard (or B could not be made active: the transition is then dropped).
    double commitOpening();
    // A seek of the song: asked once song A has ended and before B itself plays (B's opening or what
    // leads into it sounds, or the first phase is late), it is B's: held here, B takes over from
    // there, and true. With B active it moves B (false), and what the hand-off still applies
    // follows it. Otherwise false: the seek is A's.
    bool holdSeek (double songTime);
    // Song A has ended (or was cut by B's activation) and B is what follows without playing yet: its
    // opening or what leads into it sounds, the first phase is late, or B waits, active, to take
    // over. A request that moves the song is B's then.
    bool nextSongFollows();

    // The hand-off as last reported: B waits for it (armed, not reported yet), it happened and the
    // third phase is due; the plan posted last.
    bool handoffPending() const noexcept { return handoffWaiting; }
    bool handedOff() const noexcept { return handoffReported; }
    const HandoffPlan& plan() const noexcept { return handoffPlan; }
    // When the one-second dump is due (ms of the hi-res counter; 0: none).
    double dumpDeadlineMs() const noexcept { return stamps.dumpDue; }

    // The transition, message thread only. `transitionScheduled` B starts at the first phase,
    // `transitionArmed` B was activated for this transition, `transitionFinished` the first phase's
    // copy of the fade-in, `transitionPreloadArmed` the pre-activation mark (from the first phase
    // to the third), `overlayPlaying` the count overlay's end starts B. `activatingSong` holds only
    // while B's activation runs: the stop inside its reset keeps the transition, where a stop the
    // user asks for at any other moment (B's opening heard, B armed) ends it.
    juce::String transitionSongId;
    double transitionStartSeconds = 0.0, transitionEndSeconds = 0.0;
    bool transitionFadeIn = false;
    double transitionFadeSeconds = 5.0;
    bool transitionScheduled = false, transitionArmed = false, overlayPlaying = false, transitionFinished = false;
    double transitionFadeApplied = 5.0;
    bool transitionPreloadArmed = false;
    bool activatingSong = false;
    // Whether the song map queued after this one plays straight on (SET_QUEUED_IS_LINEAR_SONGMAP);
    // a reset leaves it as it is.
    bool queuedIsLinearSongMap = false;
    DeferredSetup deferred;

    // Song A's time at which the first phase lets B's opening wait for A's end: this long before
    // it. The opening itself is prepared when the transition is scheduled (its mix and copies take
    // from tens of milliseconds to most of a second on a busy machine).
    static constexpr double activationMarginSeconds = 0.4;
    // How much of B's opening is prepared: the longest B's activation may take before B itself
    // takes over (a longer one leaves silence between the opening's end and B).
    static constexpr double openingSeconds = 10.0;
    // How far ahead of where the opening plays B itself is placed to take over.
    static constexpr double takeoverLeadSeconds = 0.25;
    // How far past the sample where B takes over a remix of its opening reaches.
    static constexpr double remixSlackSeconds = 0.25;

private:
    struct OverlayMusic;
    OverlayMusic chooseOverlayMusic (const OverlaySession& session, double startSec, double endSec, bool drives);
    void logOverlayStarted (const OverlayMusic& music, bool click, bool guide, double rate, double deviceRate, bool drives);
    // `lateMs`: how long ago A ended when the first phase finds it ended (negative: A plays).
    void runFirstPhase (double lateMs);
    // The parts of B's music routed elsewhere than the mains, [startSec, endSec) of each, loaded into
    // the routed music players (as openings when `asOpening`), each routed as its buses. Players
    // without a route are emptied.
    void loadRoutedMusic (const OverlaySession& session, double startSec, double endSec, bool asOpening);
    // B's opening (its first seconds) loaded into the overlays, waiting for A's end.
    void prepareOpening (const OverlaySession& session, double startPosition);
    // B's fade-in in device samples, when the first phase took one (0: none).
    int64_t fadeInSamples();
    // The opening plays: B is made active behind it.
    void activateBehindOpening();
    // B placed a little ahead of the opening and the hand-off armed on that sample.
    void armTakeover();
    // B made active at once (no overlays to play its opening, or no device to start it), started
    // at once or where what leads into it ends.
    void activateAtOnce (const juce::String& songB, double startPosition, double lateMs, bool scheduledAtOnce);
    // B is active: what the hand-off applies is prepared, then it is armed (or run at once; `late`:
    // because A has ended). `openingEnd`: the opening's sample where B takes over (-1: none);
    // `takeOverWhenTaken`: B takes over at the top of the block that takes the plan instead.
    void armHandoff (const juce::String& songB, double startPosition, bool startImmediately, bool late, int openingEnd = -1,
                     bool takeOverWhenTaken = false);
    // B made active for the transition (false: B was not the preloaded song), its reset's stop
    // marked as its own.
    bool activateSongB (const juce::String& songB, double startPosition);
    void abortFirstPhase();
    void runThirdPhase();
    void logHandoffTimings (double phase1, double handoff);
    // B's deferred click and cue timing staged on the metronome and the cue source.
    void stageDeferredSongTiming();
    void silenceOverlays();
    // Asks every overlay that plays for the stop's fade; true when one plays.
    bool fadeOverlaysOut();
    // Returns once the fades asked have rendered, or no block came for them (a second at most).
    void waitForOverlayFade();
    void setOverlayDrives (bool drives);

    // Posts in order; what the full queue cannot take waits here and goes first at the next post or
    // tick. While no device renders elsewhere the step takes the commands at once.
    void post (const OverlapCommand& command);
    void flushWaiting();
    // Reads the step's reports: a hand-off of the plan armed now is taken, others are dropped.
    void takeReports();

    OverlapClient& client;
    Graph graph;
    const std::unique_ptr<OverlapChannel> channel;
    const std::unique_ptr<OverlapStep> audioStep;
    std::deque<OverlapCommand> waiting;

    HandoffPlan handoffPlan;
    bool handoffWaiting = false, handoffReported = false;
    // B's opening: its song and start, song seconds per device sample, and its state (waiting for
    // A's end, playing while B is not active yet, its takeover missed).
    struct Opening
    {
        juce::String songId;
        double startSeconds = 0.0, songSecondsPerSample = 0.0;
        bool prepared = false, waits = false, begun = false, missed = false;
        // What its music was mixed from: the song's view, the window and the levels of the last mix.
        std::shared_ptr<const OverlaySession> view;
        double windowStart = 0.0, windowEnd = 0.0;
        std::vector<float> mixedLevels;
        // The opening's sample where B takes over, once armed (-1: not yet).
        int takeoverEnd = -1;
        // Where a seek asked once A had ended moves B (-1: none): B takes over from there.
        double seekTo = -1.0;
    } opening;
    // Milliseconds: the first phase (armed), the hand-off's count or overlay end, its entry and end
    // (as reported), and the one-second dump due.
    struct Stamps
    {
        double armed = 0.0, handoff = 0.0, entered = 0.0, done = 0.0, dumpDue = 0.0;
    } stamps;
};
} // namespace quorvelle
