/*
 * Mixes metronome clicks into audio blocks from one of three clocks: a fixed clock, a beatmap in
 * song time, or a constant-tempo grid. Setters change timing and place under `stateLock`; the
 * audio callback picks up requests left in atomics, splits the block where the song moves, and
 * renders each part under the same lock. Positions count output samples, and the ratio of `bpm` to
 * `originalBpm` turns them into song time. Four voices, one per kind of click, carry unfinished
 * clicks from block to block. The spin lock is not re-entrant, so whatever may end in a seek has
 * to be called without it.
 */
#include "audio/graph/MetronomeAudioSource.h"

#include "audio/graph/GraphUtils.h"

#include <cmath>

namespace quorvelle
{
namespace
{
using Lock = juce::SpinLock::ScopedLockType;

const char* kindName (int voice) noexcept
{
    switch (voice)
    {
        case MetronomeAudioSource::accentClick: return "ACC";
        case MetronomeAudioSource::quarterClick: return "Q";
        case MetronomeAudioSource::eighthClick: return "8th";
        default: return "16th";
    }
}

// The remainder in C++ takes the sign of the value, so -1 % 16 is -1, which becomes 15 here. Ticks
// before zero do occur: the latency delay can shift the start of a constant-tempo block below 0.
int64_t positiveModulo (int64_t value, int64_t modulus) noexcept
{
    const auto r = value % modulus;
    return r < 0 ? r + modulus : r;
}
} // namespace

MetronomeAudioSource::MetronomeAudioSource()
{
    AudioThreadLog::shared();
}

MetronomeAudioSource::~MetronomeAudioSource() = default;

//==============================================================================
double MetronomeAudioSource::songTimeOf (int64_t position) const noexcept
{
    return timing::songTimeAt (position, sampleRate, tempoRatio());
}

// How many samples later the clicks sound, at the current rate. The offset belongs to
// `latencyOffsetRate` and is rescaled when that differs: 480 samples at 48000 Hz become 441 at
// 44100 Hz. If the offset's own rate is not known (zero or less), it is used as it is.
int64_t MetronomeAudioSource::latencyDelaySamples() const noexcept
{
    if (! latencyCompensation.load())
        return 0;
    const auto offset = latencyOffsetSamples.load();
    if (offset <= 0 || sampleRate <= 0.0)
        return 0;
    const auto rate = latencyOffsetRate.load();
    if (rate <= 0.0 || rate == sampleRate)
        return offset;
    return (int64_t) std::llround ((double) offset * sampleRate / rate);
}

// `renderClickVoice` skips a voice with nothing remaining, so this cuts each tail at once, with no
// fade. The render reads the same voices, so the callers hold `stateLock`.
void MetronomeAudioSource::silenceVoices() noexcept
{
    for (auto& voice : voices)
        voice.remaining = 0;
}

//==============================================================================
// Setters.

void MetronomeAudioSource::setBeatmap (std::vector<double> beatTimes, std::vector<int32_t> beatNumbers)
{
    Beatmap incoming { std::move (beatTimes), std::move (beatNumbers) };
    if (openingAlreadyHas ([&] (const OpeningShadow& o)
                           { return o.beatmap.beatTimes == incoming.beatTimes && o.beatmap.beatNumbers == incoming.beatNumbers; }))
        return;
    // The copy for the shadow and the count are taken first, because `replaceBeatmap` leaves the
    // previous map in `incoming`.
    keepOpeningShadow ([&] (OpeningShadow& o) { o.beatmap = incoming; });
    const auto count = (int64_t) incoming.beatTimes.size();
    bool use;
    int32_t num, den;
    {
        const Lock lock (stateLock);
        // The previous vectors end up in `incoming` and are freed on return, after the spin lock
        // is released, so the audio thread does not wait on the heap.
        timing.replaceBeatmap (incoming);
        use = timing.useBeatmap;
        num = timing.numerator;
        den = timing.denominator;
    }
    sourceLog.logAndSend (AudioLogLine ("[CLICK-CPP] setBeatmap: ") << count << " entries | useBeatmap=" << (use ? "YES" : "NO")
                                                                     << " | ts=" << num << "/" << den);
}

void MetronomeAudioSource::clearBeatmap()
{
    if (openingAlreadyHas ([] (const OpeningShadow& o) { return o.beatmap.beatTimes.empty(); }))
        return;
    keepOpeningShadow ([] (OpeningShadow& o) { o.beatmap = {}; });
    Beatmap old;
    int32_t num, den;
    {
        const Lock lock (stateLock);
        timing.replaceBeatmap (old); // old takes the previous vectors, freed after the lock
        num = timing.numerator;
        den = timing.denominator;
    }
    sourceLog.logAndSend (AudioLogLine ("[CLICK-CPP] clearBeatmap | ts=") << num << "/" << den);
}

void MetronomeAudioSource::setTimeSignature (int32_t newNumerator, int32_t newDenominator)
{
    if (openingAlreadyHas ([&] (const OpeningShadow& o) { return o.numerator == newNumerator && o.denominator == newDenominator; }))
        return;
    keepOpeningShadow ([&] (OpeningShadow& o)
    {
        o.numerator = newNumerator;
        o.denominator = newDenominator;
    });
    // Carried out of the locked scope so that the log line is built without holding up the render.
    bool changed;
    {
        const Lock lock (stateLock);
        changed = timing.setTimeSignature (newNumerator, newDenominator);
    }
    if (changed)
        sourceLog.logAndSend (AudioLogLine ("[CLICK-CPP] setTimeSignature: ") << newNumerator << "/" << newDenominator);
}

void MetronomeAudioSource::setTimeSignatureMap (std::vector<TimeSignatureMapEntry> entries)
{
    // The parameter outlives this lock, so whatever vector it holds at the end is freed after the
    // release.
    const Lock lock (stateLock);
    timing.replaceTimeSignatureMap (entries);
}

void MetronomeAudioSource::setAccentSuppressRanges (std::vector<AccentSuppressRange> ranges)
{
    // Counted before the exchange, since `ranges` may hold something else afterwards.
    const auto count = (int64_t) ranges.size();
    {
        const Lock lock (stateLock);
        timing.replaceAccentSuppressRanges (ranges);
    }
    sourceLog.logAndSend (AudioLogLine ("[CLICK-CPP] setAccentSuppressRanges: ") << count << " ranges");
}

void MetronomeAudioSource::setBpm (double newBpm)
{
    if (openingAlreadyHas ([&] (const OpeningShadow& o) { return o.bpm == newBpm; }))
        return;
    keepOpeningShadow ([&] (OpeningShadow& o) { o.bpm = newBpm; });
    const Lock lock (stateLock);
    // The position counts output samples, so in beatmap mode a new tempo rescales it to keep the
    // song time. With an original tempo of 120, going from 120 to 60 halves the ratio and turns
    // position 48000 into 96000: at 48000 Hz, one second of the song both times. Without a beatmap
    // nothing is rescaled, as `tickPhase` counts ticks and goes on from where it is.
    if (timing.useBeatmap && sampleRate > 0.0 && originalBpm > 0.0 && newBpm > 0.0)
    {
        const auto oldRatio = bpm / originalBpm;
        const auto newRatio = newBpm / originalBpm;
        currentSamplePosition.store ((int64_t) std::trunc (oldRatio * (double) currentSamplePosition.load() / newRatio));
    }
    // Assigned last, because the conversion above needs the old tempo.
    bpm = newBpm;
}

void MetronomeAudioSource::setOriginalBpm (double newOriginalBpm)
{
    if (openingAlreadyHas ([&] (const OpeningShadow& o) { return o.originalBpm == newOriginalBpm; }))
        return;
    keepOpeningShadow ([&] (OpeningShadow& o) { o.originalBpm = newOriginalBpm; });
    double old;
    {
        const Lock lock (stateLock);
        old = originalBpm;
        // The position is not rescaled here as it is in `setBpm`: the same sample count stands for
        // another song time once the ratio differs.
        originalBpm = newOriginalBpm;
    }
    if (logCallback && std::abs (newOriginalBpm - old) > 0.01)
        sourceLog.send (AudioLogLine ("[CD] BPM-SET origBpm: ").fixed (old, 1) << " -> " << AudioLogLine().fixed (newOriginalBpm, 1).c_str());
}

// Sets the index of the last beat passed, from which `renderBeatmap` goes on with the next one.
// The caller holds `stateLock` and has checked the sample rate. The position is written only if
// the placement moved it.
void MetronomeAudioSource::placeCursor (double songTime)
{
    const auto placement = timing::placeBeatCursor (timing.beatmap, songTime, sampleRate, tempoRatio());
    timing.lastBeatmapIdx = placement.lastBeatmapIdx;
    if (placement.positionMoved)
        currentSamplePosition.store (placement.outputPosition);
}

// Puts the timeline at an output position; the caller holds `stateLock` and knows the sample rate
// to be above zero. The position is stored first because `placeCursor` may correct it, and a later
// store would undo that. Only the clock in use is placed: the beat cursor with a beatmap, the tick
// phase without one.
void MetronomeAudioSource::placeAt (int64_t position)
{
    currentSamplePosition.store (position);
    timing.lastBeatmapIdx = -1;
    if (timing.useBeatmap)
        placeCursor (songTimeOf (position));
    else
        tickPhase = constantTempoPhaseAt (position);
    boundaryLogPending = false;
    firstBlock = true;
}

// Takes `stateLock` itself, so no caller may hold it; the audio callback and `endOpening` both
// call it outside their locked scopes.
void MetronomeAudioSource::seekToTime (double songTime)
{
    // The next song's opening places the click; the song is placed where it takes over, on the
    // same timeline. The last place asked meanwhile is taken if the opening ends without it.
    if (followsOpening())
    {
        // Clamped because a negative value stands for no placement: `endOpening` acts only on
        // values from 0 up.
        placementAfterOpening.store (juce::jmax (0.0, songTime));
        return;
    }
    int64_t oldPosition = 0, newPosition = 0;
    {
        const Lock lock (stateLock);
        // Without a sample rate seconds cannot become samples, so the request is dropped and the
        // voices keep their state.
        if (sampleRate <= 0.0)
            return;
        oldPosition = currentSamplePosition.load();
        silenceVoices();
        placeAt (timing::outputPositionOf (songTime, sampleRate, tempoRatio()));
        // Read back rather than reused, since placing the cursor may have moved the position.
        newPosition = currentSamplePosition.load();
    }
    if (verboseDiagnostics.load())
        sourceLog.send (AudioLogLine ("[CD] seek t=").fixed (songTime, 4) << " oldPos=" << oldPosition << " newPos=" << newPosition);
}

void MetronomeAudioSource::setNextReadPosition (juce::int64 newPosition)
{
    if (followsOpening())
    {
        const Lock lock (stateLock);
        // Kept in seconds of the song, the unit `endOpening` hands on to `seekToTime`.
        if (sampleRate > 0.0)
            placementAfterOpening.store (songTimeOf (juce::jmax ((juce::int64) 0, newPosition)));
        return;
    }
    {
        const Lock lock (stateLock);
        currentSamplePosition.store (newPosition);
        silenceVoices();
    }
    sourceLog.send (AudioLogLine ("[METRO-SETPOS] newPos=") << (int64_t) newPosition);
    {
        const Lock lock (stateLock);
        if (timing.useBeatmap)
        {
            // -1 stands for no beat passed: a scan then starts at the first beat and skips by time
            // those before the block.
            timing.lastBeatmapIdx = -1;
            if (sampleRate > 0.0)
                placeCursor (songTimeOf (newPosition));
        }
        else
        {
            tickPhase = constantTempoPhaseAt (newPosition);
        }
        boundaryLogPending = false;
        firstBlock = true;
    }
}

void MetronomeAudioSource::setFixedClock (bool enabled, double newBpm, int32_t newNumerator, int32_t newDenominator,
                                          int64_t limitSamples, bool suppressFirstOnDownbeat)
{
    const Lock lock (stateLock);
    applyFixedClock (enabled, newBpm, newNumerator, newDenominator, limitSamples, suppressFirstOnDownbeat);
}

// Starts or stops the fixed clock; the caller holds `stateLock`. A start with a tempo or numerator
// of zero or less, or a denominator below 2, is treated as a stop. A start counts from 0 again, so
// the first tick is an accent, later by the latency delay if there is one. A limit of zero or less
// means none.
void MetronomeAudioSource::applyFixedClock (bool enabled, double newBpm, int32_t newNumerator, int32_t newDenominator,
                                            int64_t limitSamples, bool suppressFirstOnDownbeat) noexcept
{
    fixedLastTick = -1;
    fixedDownbeatOwed = false;
    if (enabled && newBpm > 0.0 && newNumerator > 0 && newDenominator >= 2)
    {
        fixedBpm = newBpm;
        fixedNumerator = newNumerator;
        fixedDenominator = newDenominator;
        fixedElapsedSamples.store (0);
        fixedLimitSamples = limitSamples;
        fixedClockActive = true;
        silenceVoices();

        // The clock's first accent is left out if the beatmap has just played a downbeat, which
        // would otherwise be heard twice. The last beat passed must be a downbeat from 10 ms ahead
        // to just under 50 ms behind: with the beat at 10.00, a start at 10.03 drops the accent
        // and one at 10.06 keeps it.
        bool onDownbeat = false;
        const auto i = timing.lastBeatmapIdx;
        if (suppressFirstOnDownbeat && i >= 0 && i < timing.beatmap.size())
        {
            const auto beatTime = timing.beatmap.beatTimes[(size_t) i];
            const auto now = sampleRate > 0.0 ? songTimeOf (currentSamplePosition.load()) : 0.0;
            const auto since = now - beatTime;
            onDownbeat = timing::isDownbeat (timing.beatmap.beatNumbers[(size_t) i], timing.numeratorAt (beatTime))
                         && since >= -0.01 && since < 0.05;
        }
        suppressFirstFixedAccent.store (suppressFirstOnDownbeat && onDownbeat);
    }
    else
    {
        fixedClockActive = false;
        fixedLimitSamples = 0;
        suppressFirstFixedAccent.store (false);
    }
}

// Takes over a song's timing under the caller's `stateLock`. A tempo of zero or less, or a
// signature with such a part, leaves the present value; the beatmap is replaced in each case, so
// an empty one clears it. Returns whether the time signature changed. The position is not rescaled
// as in `setBpm`.
bool MetronomeAudioSource::applyTimingLocked (SongTimingUpdate& update) noexcept
{
    if (update.originalBpm > 0.0)
        originalBpm = update.originalBpm;
    if (update.bpm > 0.0)
        bpm = update.bpm;
    timing.replaceBeatmap (update.beatmap);
    if (update.replaceTimeSignatureMap)
        timing.replaceTimeSignatureMap (update.timeSignatureMap);
    return update.numerator > 0 && update.denominator > 0 && timing.setTimeSignature (update.numerator, update.denominator);
}

// Returns false if no update was waiting. Otherwise the update is applied inside `applyIfStaged`
// with `stateLock` held, and the values for the log are copied out so that the lines are built
// after the lock is released.
bool MetronomeAudioSource::applyStagedSongTiming() noexcept
{
    int64_t count = 0;
    bool use = false;
    int32_t num = 0, den = 0;
    bool tsChanged = false;
    const bool applied = stagedTiming.applyIfStaged ([&] (SongTimingUpdate& update)
    {
        const Lock lock (stateLock);
        tsChanged = applyTimingLocked (update);
        count = (int64_t) timing.beatmap.beatTimes.size();
        use = timing.useBeatmap;
        num = timing.numerator;
        den = timing.denominator;
    });
    if (! applied)
        return false;

    if (use)
        sourceLog.logAndSend (AudioLogLine ("[CLICK-CPP] setBeatmap: ") << count << " entries | useBeatmap=YES | ts=" << num << "/" << den);
    else
        sourceLog.logAndSend (AudioLogLine ("[CLICK-CPP] clearBeatmap | ts=") << num << "/" << den);
    if (tsChanged)
        sourceLog.logAndSend (AudioLogLine ("[CLICK-CPP] setTimeSignature: ") << num << "/" << den);
    return true;
}

void MetronomeAudioSource::stageOpeningTiming (SongTimingUpdate update, double songStartSeconds)
{
    // An opening the click follows now keeps what it has; only an opening still ahead is this one.
    openingShadow.valid = ! followsOpening();
    openingShadow.bpm = update.bpm;
    openingShadow.originalBpm = update.originalBpm;
    openingShadow.numerator = update.numerator;
    openingShadow.denominator = update.denominator;
    // Has to come before the move below, which gives the update's vectors away.
    openingShadow.beatmap = update.beatmap;
    openingTiming.stage (std::move (update));
    openingStartSeconds.store (songStartSeconds);
}

// Switches the click to the staged song at its start. Without music or a staged update nothing
// changes. Without a sample rate the timing is taken but cannot be placed, so the click does not
// follow the opening.
void MetronomeAudioSource::beginOpening (int offset, OverlaySampleSource* music) noexcept
{
    if (music == nullptr)
        return;
    const auto start = openingStartSeconds.load();
    int64_t count = 0;
    bool placed = false;
    const bool applied = openingTiming.applyIfStaged ([&] (SongTimingUpdate& update)
    {
        const Lock lock (stateLock);
        applyTimingLocked (update);
        count = (int64_t) timing.beatmap.beatTimes.size();
        if (sampleRate <= 0.0)
            return;
        // The song's timeline from the opening's first sample: what the song before left pending
        // (a reposition, a downbeat to leave out) belongs to it.
        pendingSeekSeconds.store (-1.0);
        pendingSeekIsJump.store (false);
        suppressNextDownbeat.store (false);
        placeAt (timing::outputPositionOf (start, sampleRate, tempoRatio()));
        placed = true;
    });
    if (! applied || ! placed)
        return;
    // `openingMusic` is stored last: once the audio callback sees it set, it lets the opening
    // lead, so the start offset and the cleared flags have to be in place by then.
    keepsTimelineAtStart.store (false);
    placementAfterOpening.store (-1.0);
    pendingStartOffset.store (juce::jmax (0, offset));
    openingMusic.store (music);
    sourceLog.logAndSend (AudioLogLine ("[CLICK-CPP] the next song's click begins with its opening | t=").fixed (start, 3)
                          << " | beatmap=" << count << " | offset=" << offset);
}

// May seek, so it is called without `stateLock`. The exchange lets one call end the opening: a
// second one finds null and seeks nowhere. If the song continues into the takeover, a placement
// asked for meanwhile is taken out and dropped.
void MetronomeAudioSource::endOpening (bool continues) noexcept
{
    const bool followed = openingMusic.exchange (nullptr) != nullptr;
    keepsTimelineAtStart.store (followed && continues);
    // Ended without the takeover (a pause, a stop, a cancel): the click stands where the song was
    // placed meanwhile, not where the opening went on to.
    const auto placement = placementAfterOpening.exchange (-1.0);
    if (followed && ! continues && placement >= 0.0)
        seekToTime (placement);
}

//==============================================================================
void MetronomeAudioSource::prepareToPlay (int, double rate)
{
    // Before the locks, since it may seek and a seek takes `stateLock`. Any place it sets gives
    // way to position 0 below.
    endOpening (false);
    // The bank is converted to the new rate before the render's lock is taken; bankLock keeps the
    // loader from installing a bank at the old rate meanwhile.
    const std::lock_guard<std::mutex> bank (bankLock);
    double oldRate;
    {
        // `stateLock` is taken inside `bankLock`, here and below. Code that needs both must keep
        // this order, or two threads can wait for each other.
        const Lock lock (stateLock);
        oldRate = sampleRate;
    }
    PreparedClicks prepared;
    if (rate != oldRate)
        prepared = prepareClicks (rate);

    int64_t oldPosition;
    bool useMap;
    {
        const Lock lock (stateLock);
        oldPosition = currentSamplePosition.load();
        if (rate != oldRate)
            installClicks (prepared);
        sampleRate = rate;
        preparedRate.store (rate);
        // A voice's read position and remaining count belong to the bank it started on, so no tail
        // may go on into clicks converted to another rate.
        silenceVoices();
        currentSamplePosition.store (0);
        tickPhase = 0.0;
        firstBlock = true;
        boundaryLogPending = false;
        useMap = timing.useBeatmap;
    }
    // The previous conversion is freed here, off the audio thread.
    prepared = {};

    // The first preparation, coming from a rate of zero, does not count as a change; only a move
    // from one working rate to another raises the flag.
    if (rate != oldRate && oldRate > 0.0 && deviceRateChangedFlag != nullptr)
        deviceRateChangedFlag->store (true);

    sourceLog.send (AudioLogLine ("[METRO-PREPARE] newSR=").plain (rate) << " oldSR=" << AudioLogLine().plain (oldRate).c_str()
                                                                          << " oldPos=" << oldPosition
                                                                          << " useBeatmap=" << (useMap ? "YES" : "NO"));
}

void MetronomeAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    auto& buffer = *info.buffer;
    int o0 = info.startSample;
    int n = info.numSamples;
    // Runs before the requests below are read, so what it stores in them takes effect in this same
    // block.
    if (blockPrologue)
        blockPrologue();
    // Taken before the gate: a position inside this block means nothing to a later one.
    const auto tailSeconds = pendingSeekTailSeconds.exchange (-1.0);
    // The next song's opening leads the click, gate or no gate, until it ends (taken over, or
    // stopped: a pause, a stop, a cancel).
    const auto* gate = transportPlayingFlag;
    // The opening leads while its music plays or the transport runs, and the gate is then passed
    // on as null. When neither holds, it ends here and the transport's gate applies again.
    if (auto* music = openingMusic.load(); music != nullptr)
    {
        if (music->openingPlays() || (gate != nullptr && gate->load()))
            gate = nullptr;
        else
            endOpening (false);
    }
    // A block that ends here leaves the fixed-clock stop and the pending move untouched for a
    // later one.
    if (! beginGuideBlock (buffer, o0, n, gate, countInRunningFlag, pendingStartOffset))
        return;

    // The stop clears the clock's limit and what it still owed or was to leave out. Voices are not
    // silenced, so a click that has begun rings out.
    if (fixedClockStopRequest.exchange (false))
    {
        const Lock lock (stateLock);
        fixedClockActive = false;
        fixedLimitSamples = 0;
        fixedDownbeatOwed = false;
        suppressFirstFixedAccent.store (false);
    }

    const auto target = pendingSeekSeconds.exchange (-1.0);
    // Taken along even when there is no target, so that a leftover flag cannot turn a later plain
    // seek into a jump.
    const auto jump = pendingSeekIsJump.exchange (false);
    if (target < 0.0)
    {
        const Lock lock (stateLock);
        renderBlock (buffer, o0, n);
        return;
    }

    // The song moved inside this block: the samples before its move still play the old timeline
    // (the boundary scan keeps a loop end's last clicks out of it), the rest the new one.
    int before = 0;
    // The tail is the part of the block after the move. At 48000 Hz, 0.005 s is 240 samples, so a
    // block of 512 plays 272 on the old timeline. With no tail, or one as long as the block, the
    // move takes place at the block's first sample.
    if (tailSeconds >= 0.0)
    {
        int64_t tail;
        {
            const Lock lock (stateLock);
            tail = (int64_t) std::llround (tailSeconds * sampleRate);
        }
        if (tail < n)
            before = n - (int) tail;
    }
    if (before > 0)
    {
        const Lock lock (stateLock);
        renderBlock (buffer, o0, before);
    }

    // Worked out before the seek, which overwrites the position and cursor read here. If a
    // downbeat was passed less than 80 ms ago and the jump lands on another, the second would
    // sound as a double hit, so it is marked to be left out.
    bool drop = false;
    if (jump)
    {
        const Lock lock (stateLock);
        const auto i = timing.lastBeatmapIdx;
        if (timing.useBeatmap && sampleRate > 0.0 && i >= 0 && i < timing.beatmap.size())
        {
            const auto beatTime = timing.beatmap.beatTimes[(size_t) i];
            const auto since = songTimeOf (currentSamplePosition.load()) - beatTime;
            const auto landing = timing::beatAtTarget (timing.beatmap, target);
            drop = timing::isDownbeat (timing.beatmap.beatNumbers[(size_t) i], timing.numeratorAt (beatTime))
                   && since >= -0.01 && since < 0.08 && landing >= 0
                   && timing::isDownbeat (timing.beatmap.beatNumbers[(size_t) landing],
                                          timing.numeratorAt (timing.beatmap.beatTimes[(size_t) landing]));
        }
    }
    seekToTime (target);
    if (drop)
        suppressNextDownbeat.store (true);

    if (before < n)
    {
        const Lock lock (stateLock);
        renderBlock (buffer, o0 + before, n - before);
    }
}

// Renders `n` samples from `o0` on, with `stateLock` held by the caller, and then moves the
// position on. A block split by a move calls this twice, so nothing here may assume a whole device
// block.
void MetronomeAudioSource::renderBlock (juce::AudioBuffer<float>& buffer, int o0, int n)
{
    if (sampleRate <= 0.0)
    {
        // Time goes on even without a sample rate. The log gets one line in 1024 such blocks, to
        // keep it from flooding.
        currentSamplePosition.fetch_add (n);
        if (silentBlocks++ % 1024 == 0)
            sourceLog.send (AudioLogLine ("[METRO-SILENT] sampleRate=").plain (sampleRate) << " → block silenced");
        return;
    }

    // Tails go first: a click fired below renders its own beginning, so with the order reversed
    // this loop would add a further piece of it at the start of the block.
    for (int k = 0; k < 4; ++k)
        if (voices[(size_t) k].remaining > 0)
            renderClickVoice (buffer, o0, n, k, 0);

    const float levels[4] = { accentLevel.load(), quarterLevel.load(), eighthLevel.load(), sixteenthLevel.load() };
    const auto delay = latencyDelaySamples();

    // The fixed clock goes before the beatmap, and the beatmap before the constant tempo. While
    // the fixed clock runs the position still advances, but the beat cursor and the tick phase
    // stand still.
    if (fixedClockActive)
        renderFixedClock (buffer, o0, n, levels, delay);
    else if (timing.useBeatmap)
        renderBeatmap (buffer, o0, n, levels, delay);
    else
        renderConstantTempo (buffer, o0, n, levels, delay);

    // Only after the clocks have run, as they read the position as the start of this block.
    currentSamplePosition.fetch_add (n);
    if (blockObserver)
        blockObserver (n);
}

void MetronomeAudioSource::renderFixedClock (juce::AudioBuffer<float>& buffer, int o0, int n, const float* levels, int64_t delay)
{
    // Negative for the first `delay` samples of the clock, which puts tick 0 that many samples
    // after the start.
    const auto elapsed = fixedElapsedSamples.load() - delay;
    // A tick is a quarter of the beat that the denominator names. At 120 bpm and 48000 Hz it is
    // 6000 samples for a denominator of 4, and 3000 for 8.
    const double tickSamples = (4.0 / fixedDenominator) * (60.0 / fixedBpm) / 4.0 * sampleRate;

    if (fixedDownbeatOwed)
    {
        fixedDownbeatOwed = false;
        // An owed downbeat sounds at the block's first sample, but only if tick 0 already lies
        // behind. At zero or below, the loop below still reaches tick 0 and would play it a second
        // time.
        if (elapsed > 0)
        {
            fireTick (buffer, o0, n, 0, fixedNumerator, 0, levels, true);
            fixedLastTick = 0;
        }
    }

    // Each grid point owns one sample of the clock (its exact position, rounded down), so it sounds
    // in exactly one block, whatever the block sizes.
    const auto gridSample = [tickSamples] (int64_t k) { return (int64_t) std::floor ((double) k * tickSamples + 1.0e-6); };
    // Starts one tick early to absorb rounding; ticks already past are skipped by the test on
    // `elapsed`. With 6000 samples a tick and 12100 elapsed it starts at tick 1, skips 6000 and
    // 12000, and stops at 18000 if the block has 512 samples.
    for (auto k = juce::jmax ((int64_t) 0, (int64_t) std::floor ((double) elapsed / tickSamples) - 1);; ++k)
    {
        const auto at = gridSample (k);
        if (at >= elapsed + n)
            break;
        if (at < elapsed)
            continue;
        // Past the limit the ticks are silent, yet the clock stays active and goes on counting
        // until it is stopped.
        if (fixedLimitSamples > 0 && at >= fixedLimitSamples)
            continue;
        fireTick (buffer, o0, n, k, fixedNumerator, (int) (at - elapsed), levels, true);
        fixedLastTick = k;
    }
    fixedElapsedSamples.fetch_add (n);
}

void MetronomeAudioSource::renderBeatmap (juce::AudioBuffer<float>& buffer, int o0, int n, const float* levels, int64_t delay)
{
    // Looking `delay` samples back makes each beat sound that much later. The block then covers
    // the song time from `s0` up to `s1`, which is longer or shorter than its output time by the
    // tempo ratio.
    const auto position = currentSamplePosition.load() - delay;
    const double s0 = songTimeOf (position);
    const double s1 = songTimeOf (position + n);

    if (logCallback && (bpm != loggedBpm || originalBpm != loggedOriginalBpm))
    {
        loggedBpm = bpm;
        loggedOriginalBpm = originalBpm;
        sourceLog.send (AudioLogLine ("[METRO-RATIO] bpm=").fixed (bpm, 2) << " originalBpm=" << AudioLogLine().fixed (originalBpm, 2).c_str()
                                                                           << " ratio=" << AudioLogLine().fixed (tempoRatio(), 4).c_str());
    }
    if (firstBlock)
    {
        firstBlock = false;
        sourceLog.send (AudioLogLine ("[METRO-FIRSTBLOCK] curSamplePos=") << currentSamplePosition.load() << " songTime="
                                                                          << AudioLogLine().fixed (s0, 4).c_str()
                                                                          << " lastBeatmapIdx=" << timing.lastBeatmapIdx);
    }

    // A loop end or jump trigger near this block ends the scan 10 ms before it.
    double boundary = -1.0;
    bool fromLoop = false;
    const auto loopEnd = loopEndBoundary.load();
    const auto jumpAt = jumpBoundary.load();
    if (loopEnd >= 0.0 && loopEnd >= s0 - 0.01 && loopEnd < s1 + 0.01)
    {
        boundary = loopEnd;
        fromLoop = true;
    }
    // If both lie near the block, the earlier one counts: a loop end at 10.000 and a jump at 9.995
    // end the scan at 9.985.
    if (jumpAt >= 0.0 && jumpAt >= s0 - 0.01 && jumpAt < s1 + 0.01 && (boundary < 0.0 || jumpAt < boundary))
    {
        boundary = jumpAt;
        fromLoop = false;
    }
    double scanEnd = s1;
    if (boundary >= 0.0)
    {
        scanEnd = boundary - 0.01;
        // Several blocks in a row can lie near the same boundary; comparing with the last one
        // logged keeps it to one line.
        if (logCallback && ! (boundaryLogPending && boundaryLogTime == boundary && boundaryLogIsLoop == fromLoop))
        {
            boundaryLogTime = boundary;
            boundaryLogBlockEnd = s1;
            boundaryLogIsLoop = fromLoop;
            boundaryLogPending = true;
            sourceLog.send (AudioLogLine ("[METRO-BOUNDARY] truncate block @ ").fixed (boundaryLogTime, 4)
                            << "s (orig blockEnd=" << AudioLogLine().fixed (boundaryLogBlockEnd, 4).c_str() << "s) src="
                            << (boundaryLogIsLoop ? "loop" : "jump"));
        }
    }

    const auto& beats = timing.beatmap;
    const auto count = (int32_t) beats.beatTimes.size();
    const double span = s1 - s0;
    // Starting after the last beat passed keeps a beat from firing twice when rounding makes
    // neighbouring blocks overlap. Beats before `s0` or rounded to the end of the block are
    // skipped without moving the cursor.
    for (int32_t j = juce::jmax (timing.lastBeatmapIdx + 1, 0); j < count && beats.beatTimes[(size_t) j] < scanEnd; ++j)
    {
        const auto t = beats.beatTimes[(size_t) j];
        if (t < s0)
            continue;
        // The beat's share of the block's song time becomes its share of the samples: a quarter of
        // the way through, it lands on sample 128 of 512.
        const int offset = juce::jmax (0, (int) std::trunc ((t - s0) / span * n));
        if (offset >= n)
            continue;

        if (j >= (int32_t) beats.beatNumbers.size())
        {
            timing.lastBeatmapIdx = j; // no beat number: no beat, nothing starts
            continue;
        }

        const auto number = beats.beatNumbers[(size_t) j];
        const bool downbeat = timing::isDownbeat (number, timing.numeratorAt (t));
        // Moved before the checks on suppression and level, so a beat that stays silent still
        // counts as passed and its subdivisions follow from it.
        timing.lastBeatmapIdx = j;

        // The order of the test matters: the flag is taken only by a downbeat, and ordinary beats
        // before it leave it set.
        if (downbeat && suppressNextDownbeat.exchange (false))
        {
            sourceLog.send (AudioLogLine ("[CLICK-FIRE-ALL] suppressed (downbeat-to-downbeat boundary jump) beat=#")
                            << j << " bt=" << AudioLogLine().fixed (t, 4).c_str());
            continue;
        }

        // A downbeat in a suppressed range plays as a quarter click. One whose accent level is
        // zero stays silent instead and does not fall back to the quarter.
        if (downbeat && ! timing::isAccentSuppressed (timing.accentSuppressRanges, t))
        {
            if (levels[accentClick] > 0.0f)
                fireClick (buffer, o0, n, accentClick, offset, true, levels[accentClick]);
        }
        else if (levels[quarterClick] > 0.0f)
        {
            fireClick (buffer, o0, n, quarterClick, offset, false, levels[quarterClick]);
        }
    }

    // Subdivisions of the interval after the last beat passed.
    const auto c = timing.lastBeatmapIdx;
    // Needs a beat on both sides, so nothing sounds before the first beat or after the last.
    // Between beats at 10.0 and 10.5 the sixteenths fall on 10.125 and 10.375, and the eighth on
    // 10.25.
    if (c >= 0 && c + 1 < count)
    {
        const auto p = beats.beatTimes[(size_t) c];
        const auto d = beats.beatTimes[(size_t) c + 1] - p;
        const struct { double fraction; int voice; } subdivisions[] = { { 0.25, sixteenthClick }, { 0.5, eighthClick }, { 0.75, sixteenthClick } };
        for (const auto& sub : subdivisions)
        {
            const auto x = p + sub.fraction * d;
            if (levels[sub.voice] <= 0.0f || x < s0 || x >= scanEnd)
                continue;
            const int offset = (int) std::trunc ((x - s0) / span * n);
            if (offset >= 0 && offset < n)
                fireClick (buffer, o0, n, sub.voice, offset, false, levels[sub.voice]);
        }
    }
}

void MetronomeAudioSource::renderConstantTempo (juce::AudioBuffer<float>& buffer, int o0, int n, const float* levels, int64_t delay)
{
    if (bpm <= 0.0 || timing.denominator < 1)
        return;

    // Length of a tick in seconds: 0.125 at 120 bpm with a denominator of 4. Phases below count in
    // such ticks.
    const double tick = (4.0 / timing.denominator) * (60.0 / bpm) / 4.0;
    const double shift = (double) delay / sampleRate / tick;
    const double q0 = tickPhase - shift;
    const double q1 = q0 + (double) n / sampleRate / tick;
    const auto barNumerator = timing.numeratorAt (q0 * tick);

    // Each whole number from `q0` to `q1` is a tick. One exactly on `q1` gets offset `n` and is
    // left to the next block, which begins there.
    for (auto k = (int64_t) std::ceil (q0); (double) k <= q1; ++k)
    {
        const int offset = juce::jmax (0, (int) std::trunc (((double) k - q0) / (q1 - q0) * n));
        if (offset < n)
            fireTick (buffer, o0, n, k, barNumerator, offset, levels, false);
    }
    // The phase is carried without the delay. If the shift were not added back, each block would
    // take it off once more and the click would fall further behind.
    tickPhase = q1 + shift;
}

// Picks the voice from the tick's place in a bar of four ticks per beat. With a numerator of 3 the
// bar has 12: tick 0 is the accent, 4 and 8 are quarters, 2, 6 and 10 eighths, and the odd ones
// sixteenths.
void MetronomeAudioSource::fireTick (juce::AudioBuffer<float>& buffer, int o0, int n, int64_t k, int32_t barNumerator,
                                     int offset, const float* levels, bool fixedClock)
{
    int voice;
    if (barNumerator >= 1)
    {
        const auto i = positiveModulo (k, 4 * (int64_t) barNumerator);
        voice = i == 0 ? accentClick : (i % 4 == 0 ? quarterClick : (i % 4 == 2 ? eighthClick : sixteenthClick));
    }
    else
    {
        // No bar can be formed: no accent, the beats play as ordinary beats.
        const auto i = positiveModulo (k, 4);
        voice = i == 0 ? quarterClick : (i == 2 ? eighthClick : sixteenthClick);
    }

    // Only an accent of the fixed clock takes the flag, and it takes it once. The tick is then
    // silent, with no quarter click in its place.
    if (voice == accentClick && fixedClock && suppressFirstFixedAccent.exchange (false))
    {
        sourceLog.send (AudioLogLine ("[CLICK-FIRE-ALL] suppressed (first ACC of fixed clock — boundary-seek entry)"));
        return;
    }
    if (levels[voice] > 0.0f)
        fireClick (buffer, o0, n, voice, offset, voice == accentClick, levels[voice]);
}

// Starts a click and renders the part that fits this block; `renderBlock` mixes the rest as a tail
// in the blocks after. Each kind has one voice, so a new click cuts off one of the same kind that
// is still sounding, while other kinds overlap it. If the bank has no such click, the voice is
// left as it was.
void MetronomeAudioSource::fireClick (juce::AudioBuffer<float>& buffer, int o0, int n, int k, int offset, bool high, float gain)
{
    const auto* sample = (high ? highClick : lowClick).get();
    if (sample == nullptr || sample->getNumSamples() == 0)
        return;

    auto& voice = voices[(size_t) k];
    const auto previous = voice.remaining;
    voice.remaining = voice.length = sample->getNumSamples();
    voice.readPosition = 0;
    voice.useHigh = high;
    voice.gain = gain;

    if (logCallback && (verboseDiagnostics.load() || previous > 0))
    {
        AudioLogLine line ("[CLICK-FIRE-ALL] #");
        line << kindName (k) << " abs=" << (currentSamplePosition.load() + offset) << " off=" << offset << " len=" << voice.length
             << " gain=" << AudioLogLine().fixed (gain, 3).c_str() << " prevRemaining=" << previous;
        if (previous > 0)
            line << " ⚠ OVERWRITE";
        sourceLog.send (line);
    }
    renderClickVoice (buffer, o0, n, k, offset);
}

void MetronomeAudioSource::renderClickVoice (juce::AudioBuffer<float>& buffer, int o0, int n, int k, int offset) noexcept
{
    auto& voice = voices[(size_t) k];
    if (voice.remaining <= 0)
        return;
    const auto* sample = (voice.useHigh ? highClick : lowClick).get();
    if (sample == nullptr || sample->getNumChannels() == 0)
        return;

    // Bounded by the room in the block, by what the voice still owes and by what the sample holds.
    // A click of 1000 samples at offset 400 of a 512 block plays 112 now and keeps 888 for later.
    const int count = juce::jmin (n - offset, voice.remaining, sample->getNumSamples() - voice.readPosition);
    if (count <= 0)
        return;

    const auto* source = sample->getReadPointer (0, voice.readPosition);
    // The click's first channel goes to at most two output channels. `addFrom` mixes, so voices
    // and audio already in the buffer add up.
    const int channels = juce::jmin (2, buffer.getNumChannels());
    const bool unity = voice.gain >= 0.999f && voice.gain <= 1.001f;
    for (int c = 0; c < channels; ++c)
    {
        if (unity)
            buffer.addFrom (c, o0 + offset, source, count);
        else
            buffer.addFrom (c, o0 + offset, source, count, voice.gain);
    }
    voice.readPosition += count;
    voice.remaining -= count;
}

//==============================================================================
double MetronomeAudioSource::getSampleRate() const
{
    const Lock lock (stateLock);
    return sampleRate;
}

double MetronomeAudioSource::getBpm() const
{
    const Lock lock (stateLock);
    return bpm;
}

// -1 while no beat has been passed since the last placement.
int32_t MetronomeAudioSource::getLastBeatmapIdx() const
{
    const Lock lock (stateLock);
    return timing.lastBeatmapIdx;
}

bool MetronomeAudioSource::isFixedClockActive() const
{
    const Lock lock (stateLock);
    return fixedClockActive;
}

// Reads tempo, meter and rate without locking, so the callers hold `stateLock`. An unusable tempo,
// denominator or rate gives phase 0 rather than a division by zero.
double MetronomeAudioSource::constantTempoPhaseAt (int64_t position) const noexcept
{
    // The constant-tempo clock counts sixteenths of output time from position 0.
    const double tick = timing.denominator > 0 && bpm > 0.0 ? (4.0 / timing.denominator) * (60.0 / bpm) / 4.0 : 0.0;
    // At 48000 Hz, 120 bpm and a denominator of 4, position 48000 is one second, or 8 ticks of
    // 0.125 s.
    return (sampleRate > 0.0 && tick > 0.0) ? ((double) position / sampleRate) / tick : 0.0;
}

// The phase without the latency delay, which `renderConstantTempo` applies only while it renders.
double MetronomeAudioSource::getTickPhase() const
{
    const Lock lock (stateLock);
    return tickPhase;
}
} // namespace quorvelle
