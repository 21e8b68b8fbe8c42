#pragma once

#include "audio/graph/CountIn.h"
#include "audio/graph/CountInAudioSource.h"
#include "audio/graph/CueAudioSource.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/transport/CountJumpTempo.h"
#include "audio/transport/CountPlan.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace quorvelle
{
class CountStep;
struct CountChannel;

// What the counts ask of the rest of the engine. The noexcept hooks (CountStepClient's) are called
// by the count jump's step, on the thread that carries the jump out, and must not block.
struct CountsClient : CountStepClient
{
    virtual void log (const juce::String& line) = 0;
    virtual void sendEvent (const juce::var& event) = 0;
    virtual double deviceRate() = 0;
    virtual double sessionRate() = 0;
    // The song's own tempo and time signature (a count jump without its own tempo counts in them).
    virtual CountJumpTempo songTempo() = 0;
    // The transport sample of a song time at the session rate.
    virtual int64_t transportSampleForSongTime (double seconds) = 0;
    virtual bool transportRunning() = 0;
    virtual void shutPlaybackGate() = 0;
    // Runs `work` on the message thread after `delayMs`, unless the engine is gone by then.
    virtual void callAfter (int delayMs, std::function<void()> work) = 0;
};

// The counts that do not start the transport: the standalone count-in, the count-voice overlay of a
// region and the count jump (a count spoken at a sample-accurate jump while the music waits, which
// resumes on its landing sample when the count ends); and the phase and completion gate of play's
// own count, which the transport reads. This is the planner: it builds the counts (their pattern,
// sample copies, tempo and landing) in the count-in source and posts every steering of the count
// jump to the audio thread's step (`CountStep`), which starts the jump at a wrap, jump or seek of the
// loop region, ends it, re-arms the region's voices and asks for the fallback count; the tick takes
// the step's notices back, builds the fallback count and writes the lines.
//
// Threads: the message thread only, but for the reads of the count phase and the completion gate
// (atomics any thread may read: the count-in completion reads the gate on the audio thread; the
// transport's start and the step move the phase), and `takeOverCountIn` and `setCountParameters`,
// which an export's render thread also calls while it has the graph (the first moves only atomics). It owns the step, which runs on the audio thread
// alone (or on this thread while nothing else renders); the two meet only through `channel` (two
// single-producer queues and the published view of the jump).
// Owns: `countInState` (the graph reads it), the count phase, the completion gate and the count
// generation, the count jump's tempo, the stops posted, the boundary arm and the primed mark as
// last posted.
class Counts final
{
public:
    explicit Counts (CountsClient& clientToUse);
    ~Counts();
    Counts (const Counts&) = delete;
    Counts& operator= (const Counts&) = delete;

    // The graph's sources the counts drive (message thread, before the first count and the audio).
    void attach (CountInAudioSource* countInSource, CueAudioSource* cueSource, MetronomeAudioSource* clock) noexcept;
    // The audio thread's half: its `beginBlock` runs at the top of the router's block, its
    // `onCountPosition` at every wrap, jump or seek of the loop region, its `finishCountJump` when
    // the router sees the armed jump's count end.
    CountStep& step() noexcept { return *audioStep; }

    // A new count takes over the count-in source: the primed count is gone; returns its generation.
    // Also called, with `setCountParameters`, by an export's render thread while it has the graph.
    uint32_t takeOverCountIn (bool completionStartsTransport);
    void setCountParameters (double bpm, int numerator, int denominator, double outputRate);
    bool beginStandaloneCount (double bpm, int numerator, int denominator, const juce::String& sectionKey, bool renderClicks,
                               bool renderVoice, float clickGain, float voiceGain);
    // `startsWithSwitch`: the voices begin with the block of a song switch (the transport machine's
    // `startsRegionVoices`), not at once nor after a count.
    void startCountRegionVoice (double bpm, int numerator, int denominator, double regionStartSec, double regionEndSec,
                                double voiceDelaySec, double voiceSpanSec, bool armAfterCountIn, const juce::String& sectionKey,
                                double sampleRate, bool startsWithSwitch = false);
    void cancelStandaloneCountIn();
    void setCountInLoopsRemaining (int remaining);
    void updateCountInSection (const juce::String& sectionName);
    void setBoundaryCountJump (bool active);
    void setCountJumpTempo (double bpm, int numerator, int denominator, double truncateSec);
    void primeCountJump (double bpm, int numerator, int denominator, double truncateSec);
    void updateCountJumpSeekTarget (double timeSeconds);
    // A pause or a stop of the song: every count-jump mark goes (no hand-off), and with a stop the
    // region whose voices replay.
    void dropCountJump();
    void clearCountRegion();
    // The tick's branch: the step's notices (the fallback count it asked for, the jumps it ended),
    // the repeat of a count.
    void handleTickMarks();
    // The engine's tests: a count counts as primed without being built.
    void markCountJumpPrimedForTesting (bool primed);

    // The count jump as the step last published it; the boundary arm and the primed mark as last
    // posted while the step has not taken them yet.
    CountJumpView countJumpView() const noexcept;
    bool countJumpHoldsMusic() const noexcept { return countJumpView().holdsMusic(); }
    bool isCountJumpArmed() const noexcept { return countJumpView().armed; }
    const CountJumpTempo& jumpTempo() const noexcept { return countJumpTempo; }

    // Any thread: 0 no count, 1 counting before the transport starts, 2 the count has ended.
    int countPhase() const noexcept { return countInPhase.load(); }
    // A count speaks and the transport waits for it (count phase 1).
    bool countSpeaks() const noexcept { return countInPhase.load() == 1; }
    // Message thread: play's count or pre-roll speaks (1), a pause or a stop (0).
    void setCountPhase (int phase) noexcept { countInPhase = phase; }
    // The phase itself, for the transport's start (it moves it to 2).
    std::atomic<int>& countPhaseFlag() noexcept { return countInPhase; }
    // Audio thread: the count-in completion starts the transport (play's count owns the source).
    bool completionStartsTransport() const noexcept { return countInCompletionOpen.load(); }

    // The count-in's state, read and bound by the graph and the transport.
    CountInState countInState;

private:
    void releaseStandaloneCountLater (uint32_t generation, int delayMs);
    juce::String countJumpSection() const;
    void runCountJumpFallback();
    void setPrimed (bool primed);
    // Posts in order (what the full queue cannot take waits here and goes first at the next post or
    // tick) and carries the commands out at once when no other thread renders.
    void post (CountCommand command);
    void postWaiting();
    void takeNotices();

    CountsClient& client;
    CountInAudioSource* countIn = nullptr;
    CueAudioSource* cue = nullptr;
    MetronomeAudioSource* metronome = nullptr;

    std::atomic<int> countInPhase { 0 };
    // The count-in completion starts the transport only while open: a standalone count closes it,
    // play's count path opens it. A standalone count's delayed release acts only while no later
    // count has taken over (the generation has not moved).
    std::atomic<bool> countInCompletionOpen { true };
    std::atomic<uint32_t> countGeneration { 0 };
    CountJumpTempo countJumpTempo;

    const std::unique_ptr<CountChannel> channel;
    const std::unique_ptr<CountStep> audioStep;
    std::deque<CountCommand> waiting;
    uint32_t commandsPosted = 0, stopsPosted = 0;
    // The arm and the primed mark as last posted, and the commands that posted them.
    bool boundaryPosted = false, primedPosted = false;
    uint32_t boundarySequence = 0, primedSequence = 0, primedGenerationPosted = 0;
};
} // namespace quorvelle
