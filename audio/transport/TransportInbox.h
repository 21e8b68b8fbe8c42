#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quorvelle
{
// A bounded queue between exactly one producing thread and one consuming thread, without locks and
// without allocation after construction: the slots are a fixed array and each side moves only its own
// index. `push` fails (returns false) when the queue is full; `pop` fails when it is empty.
//
// Threads: one thread pushes, one (other or the same) pops; a second consumer must be kept out by the
// caller (the transport machine's drain claim does that).
template <typename T, size_t Capacity>
class SpscQueue final
{
    static_assert (std::is_trivially_copyable_v<T>, "items are copied into preallocated slots");
    static_assert (Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "a power of two");

public:
    bool push (const T& item) noexcept
    {
        const auto tail = writeIndex.load (std::memory_order_relaxed);
        if (tail - readIndex.load (std::memory_order_acquire) >= Capacity)
            return false;
        slots[tail & (Capacity - 1)] = item;
        writeIndex.store (tail + 1, std::memory_order_release);
        return true;
    }

    bool pop (T& item) noexcept
    {
        const auto head = readIndex.load (std::memory_order_relaxed);
        if (head == writeIndex.load (std::memory_order_acquire))
            return false;
        item = slots[head & (Capacity - 1)];
        readIndex.store (head + 1, std::memory_order_release);
        return true;
    }

    bool empty() const noexcept { return readIndex.load (std::memory_order_acquire) == writeIndex.load (std::memory_order_acquire); }

private:
    std::array<T, Capacity> slots {};
    alignas (64) std::atomic<uint64_t> writeIndex { 0 };
    alignas (64) std::atomic<uint64_t> readIndex { 0 };
};

// Why the transport is started.
enum class StartCause : uint8_t
{
    play,     // play without a count (or a count that could not be built): its start position is used up
    resume,   // resume at the kept position
    autoPlay, // a preloaded song activated with auto-play
    outputsChanged, // the song started again where it was stopped for the device's outputs to change
};

// A change of the transport asked by the message thread, carried to the thread that renders.
struct TransportCommand
{
    enum class Kind : uint8_t
    {
        start,              // start the song where it stands (the click and cues at the block's start)
        halted,             // a pause or a stop (`stopSong`: the song is stopped here too): the machine stands
        awaitStretchers,    // a play waits for the live stretchers being built
        countStarted,       // a count-in or a pre-roll speaks before the song
        loopRegion,         // the loop region armed or cleared (`from` its start, `to` its end)
        sampleJump,         // the sample-exact boundary seek armed or cleared (`from` its trigger, `to` its target)
        crossfadedJump,     // a boundary seek fired: the song jumps to `to` under the music crossfade
        seek,               // the song moves to `seconds` (transport time) and the click to `songTime`
        loopSeek,           // as `seek`, under the music crossfade with the stretchers' state kept
        boundarySeek,       // the block-accurate boundary seek armed or cleared (`from` its trigger, `to` its target)
    };
    Kind kind = Kind::start;
    StartCause cause = StartCause::play;
    bool preRoll = false;
    // The halts begun before this command (a start posted before a halt is dropped by it), and the
    // number of the start.
    uint32_t haltGeneration = 0;
    uint32_t sequence = 0;
    // The loop region and the boundary seeks: session-rate samples of the song chain, and whether
    // they are armed.
    int64_t from = 0, to = 0;
    bool active = false;
    bool stopSong = false;
    // A halt that stops the click and the cues with the song (a pause): their gate closes once the
    // block that fades the song out has rendered, so that they play every block the song plays and
    // keep their place against it; at once when no fade follows.
    bool closesGate = false;
    // The seeks: where the song goes in transport seconds and song time, whether the song's
    // transport moves (`active`; else the click and cues alone), the loop seek's iteration
    // (`sequence`), whether the seek writes no diagnostics (`quiet`), and the repositions made on the
    // posting thread before it (a later one there replaces it: it is dropped).
    double seconds = 0.0, songTime = 0.0;
    bool quiet = false;
    uint32_t repositionGeneration = 0;
    // A seek that switches the live stretchers in under the playing song (`leadSamples` > 0): the
    // place is taken where the song stands at the block, `leadSamples` (session-rate samples at the
    // recorded tempo, at `sessionRate`) further on, mapped at `tempoRatio`; the router's song-locked
    // sources are led in by `leadDeviceSamples`.
    int64_t leadSamples = 0;
    int leadDeviceSamples = 0;
    double sessionRate = 0.0, tempoRatio = 1.0;
    // The click's and the cues' tempo from this seek on (0: as they are).
    double clickBpm = 0.0;
    // A seek that switches to the song made ready under the playing one (SongGate): its stems
    // become the heard ones in the block the song chain moves to its start (0: a plain seek).
    uint32_t songTag = 0;
    // A switch behind a stop of the song before: it waits for the block after the stop's fade, and
    // the count-in built for the next song begins with that block (the song holds until its end).
    bool startsCount = false;
    // A switch to a song whose region count speaks from its start: the voices built for it begin
    // with the block of the switch.
    bool startsRegionVoices = false;
};

// What the machine did, carried back to the message thread's tick.
struct TransportNotice
{
    enum class Kind : uint8_t
    {
        started,          // a start asked by the message thread was carried out
        seeked,           // a seek was carried out (or dropped: `dropped`)
        loopSeekApplied,  // one iteration of a loop seek was carried out (or dropped)
        boundarySeekFired, // the block-accurate boundary seek reached its trigger: the song jumped to `to`
        // The loop-region source's moves, reported by the thread that renders: a wrap of the loop, the
        // sample-exact jump, a pending immediate seek (`from` where the song was, `to` where it went).
        looped,
        jumped,
        pendingSeekDone,
    };
    Kind kind = Kind::started;
    StartCause cause = StartCause::play;
    bool playing = false; // the song reported playing right after the start
    // The seeks: the command's song time, iteration (`sequence`) and quiet mark, and whether it was
    // dropped for a later reposition; the moves: session-rate samples of the song chain.
    double songTime = 0.0;
    uint32_t sequence = 0;
    bool quiet = false, dropped = false;
    int64_t from = 0, to = 0;
};
} // namespace quorvelle
