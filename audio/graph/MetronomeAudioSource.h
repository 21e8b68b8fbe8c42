#pragma once

#include "audio/graph/AudioLogLine.h"
#include "audio/graph/ClickSamples.h"
#include "audio/graph/OverlaySampleSource.h"
#include "audio/graph/SongTiming.h"
#include "audio/graph/SongTimingUpdate.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace quorvelle
{
// The click track. Each block it decides which clicks fall into the block and where, starts a
// one-shot voice for each and mixes the voices' click samples in. It follows the fixed clock of a
// click section when one is armed, else the song's beat map, else a constant tempo.
//
// Threads: the audio thread renders (and applies a staged song timing at a hand-off; a click
// section's step sets the fixed clock from the block prologue and observer); the message thread
// calls the other setters; the thread that starts the device calls prepareToPlay; the start-up
// loader thread loads the click bank. `stateLock` guards the state; the render holds it for the
// whole block, setters only for swaps and scalar stores: whatever allocates, converts, logs or frees
// happens before or after it. The click bank itself (decoded files, their conversion, the sound
// name) is kept under `bankLock`, which the audio thread never takes; only the selected pair
// crosses into the render state.
class MetronomeAudioSource : public juce::PositionableAudioSource
{
public:
    enum ClickKind { accentClick = 0, quarterClick = 1, eighthClick = 2, sixteenthClick = 3 };

    // One voice per click kind.
    struct ClickVoice
    {
        int32_t remaining = 0;    // samples still to play; 0 = silent
        int32_t length = 0;       // the sample's length when started
        int32_t readPosition = 0; // next sample to read
        bool useHigh = false;     // plays highClick, else lowClick
        float gain = 1.0f;
    };

    // The selected pair, shared with the count-in source when a count starts.
    struct ClickPair
    {
        SharedSampleBuffer high, low;
    };

    MetronomeAudioSource();
    ~MetronomeAudioSource() override;

    //==============================================================================
    // juce::PositionableAudioSource
    void prepareToPlay (int samplesPerBlockExpected, double rate) override;
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    void setNextReadPosition (juce::int64 newPosition) override;
    juce::int64 getNextReadPosition() const override { return currentSamplePosition.load(); }
    juce::int64 getTotalLength() const override { return 0; }
    bool isLooping() const override { return false; }
    void setLooping (bool) override {}

    //==============================================================================
    // Song timing (message thread; each copies its input before the lock and logs after it).
    void setBeatmap (std::vector<double> beatTimes, std::vector<int32_t> beatNumbers);
    void clearBeatmap();
    void setTimeSignature (int32_t numerator, int32_t denominator);
    void setTimeSignatureMap (std::vector<TimeSignatureMapEntry> entries);
    void setAccentSuppressRanges (std::vector<AccentSuppressRange> ranges);

    // Tempo and position (any thread).
    void setBpm (double newBpm);
    void setOriginalBpm (double newOriginalBpm);
    void seekToTime (double songTime);

    // Click sections. The message thread may set the clock directly; a click section's audio-thread
    // step sets it from its block prologue or observer, with stateLock already held.
    void setFixedClock (bool enabled, double bpm, int32_t numerator, int32_t denominator, int64_t limitSamples,
                        bool suppressFirstOnDownbeat);
    void setFixedClockLocked (bool enabled, double newBpm, int32_t newNumerator, int32_t newDenominator, int64_t limitSamples,
                              bool suppressFirstOnDownbeat) noexcept
    {
        applyFixedClock (enabled, newBpm, newNumerator, newDenominator, limitSamples, suppressFirstOnDownbeat);
    }

    // The song-to-song hand-off: the message thread stages song B's timing, the audio thread swaps it
    // in (applyStagedSongTiming: no allocation, no free; the lines go through the audio-thread log),
    // and the message thread frees what came back (collectSongTiming).
    void stageSongTiming (SongTimingUpdate update)
    {
        openingShadow.valid = false;
        stagedTiming.stage (std::move (update));
    }
    bool applyStagedSongTiming() noexcept;
    bool collectSongTiming() { return stagedTiming.takeBack(); }
    // Message thread: a staged update that no hand-off took goes.
    void withdrawSongTiming() { stagedTiming.withdraw(); }

    // One-shot start offset: the next rendered block is silent before sample `offset` and starts the
    // timeline there, without advancing for the skipped part (the song starts inside that block).
    // A click that already runs on the song's timeline (its opening's) keeps it: the start the
    // hand-off asks for right after `endOpening (true)` changes nothing.
    void setStartOffset (int offset) noexcept
    {
        if (! keepsTimelineAtStart.exchange (false))
            pendingStartOffset.store (juce::jmax (0, offset));
    }

    // The next song's opening (the song before has ended; the next one is heard from the opening's
    // players while it is made active): the click sounds the next song's beats from its first
    // sample, as when that song is started on its own.
    // Message thread, when the opening is prepared: the next song's timing and its song time at the
    // opening's first sample.
    void stageOpeningTiming (SongTimingUpdate update, double songStartSeconds);
    // Audio thread, in the block the opening starts in, `offset` samples into it: the staged timing
    // is swapped in (no allocation, no free) and the click starts there at the opening's song time,
    // gate or no gate, for as long as `music`'s opening plays. Meanwhile the click follows the
    // opening alone: a reposition asked by another thread (the next song made active, placed where
    // it takes over) leaves it where it is, on the same timeline, and is kept for an opening that
    // ends without the takeover. Nothing happens when no timing was staged.
    void beginOpening (int offset, OverlaySampleSource* music) noexcept;
    // Audio thread (the hand-off, a disarm) or the message thread: the opening no longer leads the
    // click. `continues`: the song takes over on the opening's timeline in this block, and the
    // click goes on where it is (the start offset the hand-off asks for next is not taken);
    // otherwise it goes to the last place asked while the opening led it.
    void endOpening (bool continues) noexcept;
    bool followsOpening() const noexcept { return openingMusic.load() != nullptr; }
    // Message thread: frees what the opening's swap gave back.
    bool collectOpeningTiming() { return openingTiming.takeBack(); }

    // Latency compensation. While the flag is on, the click grid runs `latencyOffsetSamples` (samples
    // at `latencyOffsetRate`, the session rate; the device rate when not above 0) behind the
    // position. An offset of 0 changes nothing.
    std::atomic<bool> latencyCompensation { false };
    std::atomic<int> latencyOffsetSamples { 0 };
    std::atomic<double> latencyOffsetRate { 0.0 };

    //==============================================================================
    // The click bank (ClickSamples.cpp).
    void loadClickSamples (const juce::File& clicksFolder, const samples::SampleFileDecoder& decode);
    // Stores the lower-cased name and reselects (the engine's sound change).
    void setSound (const juce::String& name);
    // The selected high and low clicks, taken under the lock.
    ClickPair getSelectedClicks() const;

    //==============================================================================
    // Wiring, set by the engine right after construction.
    std::function<void (const juce::String&)> logCallback;
    std::function<void (int)> blockObserver; // audio thread, stateLock held, after every rendered block
    // Audio thread, stateLock not held: at the top of every pull, rendered or gated, before anything
    // of the block is decided.
    std::function<void()> blockPrologue;
    // How the click bank is converted to the device rate (null: the graph's own checked conversion).
    samples::SampleConverter convertSample;
    std::atomic<bool>* deviceRateChangedFlag = nullptr;
    const std::atomic<bool>* transportPlayingFlag = nullptr;
    const std::atomic<bool>* countInRunningFlag = nullptr;

    // Written by the engine without the lock.
    std::atomic<double> pendingSeekSeconds { -1.0 };
    std::atomic<bool> pendingSeekIsJump { false };
    // Where the pending reposition falls inside the next rendered block, counted back from the
    // block's end in seconds: the song chain wrapped or jumped this long before the end of the block
    // it is rendering, so the click plays the old timeline up to that sample and the new one from
    // it. Negative (or longer than the block) repositions at the block's first sample. A block that
    // does not render (the gate shut) drops it: the reposition then waits for the next rendered
    // block and applies from its start.
    std::atomic<double> pendingSeekTailSeconds { -1.0 };
    std::atomic<bool> suppressNextDownbeat { false };
    std::atomic<double> loopEndBoundary { -1.0 };
    std::atomic<double> jumpBoundary { -1.0 };
    std::atomic<bool> fixedClockStopRequest { false };
    std::atomic<bool> suppressFirstFixedAccent { false };
    std::atomic<float> accentLevel { 1.0f }, quarterLevel { 0.708f }, eighthLevel { 0.0f }, sixteenthLevel { 0.0f };

    // The fixed clock. The block observer may rewrite the elapsed count (negative included) and the
    // limit: it runs with stateLock held.
    std::atomic<int64_t> fixedElapsedSamples { 0 };
    int64_t fixedLimitSamples = 0;
    // The grid point the fixed clock last sounded (counted from its position 0, -1 before the first),
    // and a downbeat owed to the next block: the observer that moves the clock to a new bar sets it
    // when the bar's first grid point was not sounded yet and lies before the next block; it sounds at
    // that block's start. Both under stateLock.
    int64_t fixedLastTick = -1;
    bool fixedDownbeatOwed = false;

    juce::SpinLock stateLock;

    // Runs `read (timing, bpm, originalBpm)` under the state lock when no other thread holds it, and
    // returns true; returns false at once, without running `read`, when one does (a setter on the
    // message thread). For the sync outputs on the audio thread after a block: `read` must neither
    // block nor allocate, and keeps no reference past its return.
    template <typename Read>
    bool tryReadSongTiming (Read&& read) noexcept
    {
        const juce::SpinLock::ScopedTryLockType lock (stateLock);
        if (! lock.isLocked())
            return false;
        read (static_cast<const SongTimingRecords&> (timing), bpm, originalBpm);
        return true;
    }

    //==============================================================================
    // State readers for the engine's diagnostics and the tests (take the lock).
    double getSampleRate() const;
    // The rate of the last prepareToPlay, without the lock (any thread).
    double getPreparedRate() const noexcept { return preparedRate.load(); }
    double getBpm() const;
    int32_t getLastBeatmapIdx() const;
    bool isFixedClockActive() const;
    double getTickPhase() const;

private:
    void applyFixedClock (bool enabled, double newBpm, int32_t newNumerator, int32_t newDenominator, int64_t limitSamples,
                          bool suppressFirstOnDownbeat) noexcept; // stateLock held
    void renderBlock (juce::AudioBuffer<float>& buffer, int o0, int n);
    void renderFixedClock (juce::AudioBuffer<float>& buffer, int o0, int n, const float* levels, int64_t delay);
    void renderBeatmap (juce::AudioBuffer<float>& buffer, int o0, int n, const float* levels, int64_t delay);
    void renderConstantTempo (juce::AudioBuffer<float>& buffer, int o0, int n, const float* levels, int64_t delay);
    void fireTick (juce::AudioBuffer<float>& buffer, int o0, int n, int64_t tickIndex, int32_t barNumerator, int offset,
                   const float* levels, bool fixedClock);
    void fireClick (juce::AudioBuffer<float>& buffer, int o0, int n, int voice, int offset, bool high, float gain);
    void renderClickVoice (juce::AudioBuffer<float>& buffer, int o0, int n, int voice, int offset) noexcept;
    void silenceVoices() noexcept;
    void placeCursor (double songTime); // stateLock held
    // The click from output sample `position` on, its beat cursor (or phase) found afresh. stateLock held.
    void placeAt (int64_t position);
    double tempoRatio() const noexcept { return timing::tempoRatio (bpm, originalBpm); }
    double songTimeOf (int64_t position) const noexcept;
    int64_t latencyDelaySamples() const noexcept;
    // The bank at `rate`; a sample whose conversion is refused is left out, with a line saying why.
    ResampledClickMap convertClickSamples (const ClickSampleMap& bank, double rate) const;

    // The bank converted to a rate and the sound's pair picked from it, built under bankLock only.
    struct PreparedClicks
    {
        ResampledClickMap converted;
        ClickPair selected;
    };
    PreparedClicks prepareClicks (double rate) const; // bankLock held
    // `bankLoaded`: whether a missing pair is really missing or only not loaded yet (the log says so).
    static ClickPair pickClicks (const ResampledClickMap& converted, const juce::String& sound, bool bankLoaded);
    // Swaps the prepared clicks in; `prepared` leaves with the previous ones. stateLock and bankLock held.
    void installClicks (PreparedClicks& prepared) noexcept;

    // Guarded by stateLock.
    double bpm = 120.0, originalBpm = 120.0;
    double sampleRate = 0.0;
    std::atomic<int64_t> currentSamplePosition { 0 }; // written under the lock, read without it
    std::atomic<double> preparedRate { 0.0 };         // `sampleRate`, written with it, read without the lock
    double tickPhase = 0.0;
    // The constant-tempo clock's phase at an output position (stateLock held).
    double constantTempoPhaseAt (int64_t position) const noexcept;
    SongTimingRecords timing;
    bool fixedClockActive = false;
    double fixedBpm = 120.0;
    int32_t fixedNumerator = 4, fixedDenominator = 4;
    std::array<ClickVoice, 4> voices {};

    // The last truncation at a boundary: one line per boundary crossed (cleared by a reposition).
    double boundaryLogTime = 0.0, boundaryLogBlockEnd = 0.0;
    bool boundaryLogIsLoop = false;
    bool boundaryLogPending = false;

    // The click pair the render plays (guarded by stateLock).
    SharedSampleBuffer highClick, lowClick;

    // The click bank: loader and message threads only, under bankLock.
    std::mutex bankLock;
    ClickSampleMap clickSamples;
    bool bankLoaded = false; // a bank has been loaded (bankLock)
    ResampledClickMap resampledClicks;
    juce::String sound { "estandar" };

    StagedSongTiming stagedTiming;
    std::atomic<int> pendingStartOffset { 0 };

    // The next song's opening: its staged timing and song time, the player whose opening leads the
    // click (null: none does), and the start the hand-off asks for that the click does not take.
    StagedSongTiming openingTiming;
    std::atomic<double> openingStartSeconds { 0.0 };
    std::atomic<OverlaySampleSource*> openingMusic { nullptr };
    std::atomic<bool> keepsTimelineAtStart { false };
    // The last place another thread asked for while the opening led the click (-1: none).
    std::atomic<double> placementAfterOpening { -1.0 };
    // Message thread only: what the opening's staged timing holds, as far as the setters since have
    // kept it. While the opening leads the click, a setter that would write what the click already
    // has (the next song made active behind its opening sets its own timing again) takes no lock:
    // the render holds it for the whole block, and the audio thread would wait on it.
    struct OpeningShadow
    {
        bool valid = false;
        double bpm = 0.0, originalBpm = 0.0;
        int32_t numerator = 0, denominator = 0;
        Beatmap beatmap;
    };
    OpeningShadow openingShadow;
    bool openingAlreadyHas (const std::function<bool (const OpeningShadow&)>& same) const
    {
        return followsOpening() && openingShadow.valid && same (openingShadow);
    }
    // After a setter's write: kept while the opening leads the click; otherwise the write may land
    // before or after the opening's own, and the shadow is no longer known.
    void keepOpeningShadow (const std::function<void (OpeningShadow&)>& write)
    {
        if (followsOpening())
            write (openingShadow);
        else
            openingShadow.valid = false;
    }

    // Applies `update` as a hand-off does (stateLock held); true when the time signature changed.
    bool applyTimingLocked (SongTimingUpdate& update) noexcept;

    // Diagnostics only.
    int64_t silentBlocks = 0;
    double loggedBpm = -1.0, loggedOriginalBpm = -1.0;
    bool firstBlock = true;

    SourceLog sourceLog { logCallback };
};
} // namespace quorvelle
