#pragma once

#include "audio/graph/CountIn.h"
#include "audio/graph/CountInAudioSource.h"
#include "audio/graph/CueAudioSource.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/transport/CountJumpTempo.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace quorvelle
{
// What the counts ask of the rest of the engine. The noexcept hooks are also called on the audio
// thread (a count jump starts and ends there) and must not block.
struct CountsClient
{
    virtual ~CountsClient() = default;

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

    virtual void setCountHold (bool held) noexcept = 0;
    virtual void setStandaloneActive (bool active) noexcept = 0;
    virtual void seekToLanding (int64_t transportSample) noexcept = 0;
    virtual void rampMusic (float target) noexcept = 0;
};

// The counts that do not start the transport: the standalone count-in, the count-voice overlay of a
// region and the count jump (a count spoken at a sample-accurate jump while the music waits, which
// resumes on its landing sample when the count ends); and the phase and completion gate of play's
// own count, which the transport reads.
//
// Threads: the rows, the tick and the delayed release run on the message thread; `onCountPosition`,
// `startArmedCountJump` and `finishCountJump` also run on the audio thread and touch only atomics,
// the count-in source's atomics and the gain stage's pending requests.
// Owns: `countInState` (the graph reads it), `countInPhase`, the completion gate and the count
// generation, the stop sequence, every count-jump flag with its tempo and landing, the count
// region and the deferred re-arm of its voices.
class Counts final
{
public:
    explicit Counts (CountsClient& clientToUse) : client (clientToUse) {}
    Counts (const Counts&) = delete;
    Counts& operator= (const Counts&) = delete;

    // The graph's sources the counts drive (message thread, before the first count).
    void attach (CountInAudioSource* countInSource, CueAudioSource* cueSource, MetronomeAudioSource* clock) noexcept
    {
        countIn = countInSource;
        cue = cueSource;
        metronome = clock;
    }

    // A new count takes over the count-in source: the primed count is gone; returns its generation.
    uint32_t takeOverCountIn (bool completionStartsTransport);
    void setCountParameters (double bpm, int numerator, int denominator, double outputRate);
    bool beginStandaloneCount (double bpm, int numerator, int denominator, const juce::String& sectionKey, bool renderClicks,
                               bool renderVoice, float clickGain, float voiceGain);
    void startCountRegionVoice (double bpm, int numerator, int denominator, double regionStartSec, double regionEndSec,
                                double voiceDelaySec, double voiceSpanSec, bool armAfterCountIn, const juce::String& sectionKey,
                                double sampleRate);
    void cancelStandaloneCountIn();
    void setCountInLoopsRemaining (int remaining);
    void updateCountInSection (const juce::String& sectionName);
    void setBoundaryCountJump (bool active);
    void setCountJumpTempo (double bpm, int numerator, int denominator, double truncateSec);
    void primeCountJump (double bpm, int numerator, int denominator, double truncateSec);
    void updateCountJumpSeekTarget (double timeSeconds);
    // The tick's branch: the fallback count the audio thread asked for, the repeat of a count.
    void handleTickMarks();

    // Audio thread: a wrap, jump or seek of the loop region reached `position` (song time `songTime`).
    void onCountPosition (int64_t position, double songTime) noexcept;
    void startArmedCountJump (int64_t landing) noexcept;
    // Ends an active count jump: the music back on its landing, the count phase 2. False when no
    // jump was active (the other thread ended it). Any thread.
    bool finishCountJump() noexcept;
    bool countJumpHoldsMusic() const noexcept { return countJumpArmed.load() || countJumpFallbackRequested.load(); }
    bool isCountJumpArmed() const noexcept { return countJumpArmed.load(); }
    // A count speaks and the transport waits for it (count phase 1).
    bool countSpeaks() const noexcept { return countInPhase.load() == 1; }

    // The count-in's state, read and bound by the graph and the transport.
    CountInState countInState;
    // 0 no count, 1 counting before the transport starts, 2 the count has ended.
    std::atomic<int> countInPhase { 0 };
    // The count-in completion starts the transport only while open: a standalone count closes it,
    // play's count path opens it. A standalone count's delayed release acts only while no later
    // count has taken over (the generation has not moved).
    std::atomic<bool> countInCompletionOpen { true };
    std::atomic<uint32_t> countGeneration { 0 };
    // Count stops against count-jump starts: every STOP_COUNT_IN moves the sequence first, and a
    // jump whose start saw it move ends itself on the audio thread (the stop may have run before the
    // jump's count was switched on).
    std::atomic<uint32_t> countStopSequence { 0 };
    // The count jump holds the music (the router watches it and ends the jump when its count ends).
    std::atomic<bool> countJumpArmed { false };
    // Count jumps at a boundary (the rows set them; the primed flag is set by primeCountJump). The
    // next wrap, jump or seek of the loop-region source takes `boundaryCountJump` (the arm) and the
    // primed count on the audio thread.
    std::atomic<bool> boundaryCountJump { false }, countJumpPrimed { false };
    CountJumpTempo countJumpTempo;
    // The sample the music resumes from when the jump's count ends (-1: where it has run to), and
    // the audio thread's request for a count when none was primed.
    std::atomic<int64_t> countJumpLanding { -1 };
    std::atomic<bool> countJumpFallbackRequested { false };
    // The region whose count voices replay when the song time lands in it, and the jump's hand-off
    // that replays them when a jump holds the music.
    std::atomic<double> countRegionStart { -1.0 }, countRegionEnd { -1.0 };
    std::atomic<bool> regionVoiceRearm { false };

private:
    void releaseStandaloneCountLater (uint32_t generation, int delayMs);
    juce::String countJumpSection() const;
    void runCountJumpFallback();
    void endCountJumpStartedDuringAStop() noexcept;

    CountsClient& client;
    CountInAudioSource* countIn = nullptr;
    CueAudioSource* cue = nullptr;
    MetronomeAudioSource* metronome = nullptr;
};
} // namespace quorvelle
