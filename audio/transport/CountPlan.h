#pragma once

#include <cstdint>

// What the counts (message thread) and the count jump's step (audio thread) hand each other: plain
// records, built on one thread and read on the other after they crossed a queue.
namespace quorvelle
{
// What the count jump's audio-thread half asks of the engine. Called on the thread that carries the
// jump out (the audio thread, or the message thread while nothing renders); none may block.
struct CountStepClient
{
    virtual ~CountStepClient() = default;

    virtual void setCountHold (bool held) noexcept = 0;
    virtual void setStandaloneActive (bool active) noexcept = 0;
    virtual void seekToLanding (int64_t transportSample) noexcept = 0;
    virtual void rampMusic (float target) noexcept = 0;
};

// A steering of the count jump, posted by the counts on the message thread in the order asked.
struct CountCommand
{
    enum class Kind : uint8_t
    {
        boundary,       // the next wrap, jump or seek of the loop region starts a jump (`on`); off drops the primed count
        primed,         // a count is built in the source for the next jump (`on`), for as long as no other count
                        // takes the source over (the count generation is still `generation`)
        landing,        // the music of the jump that holds it resumes from `sample` (-1: where it has run to)
        region,         // the region whose count voices replay (`start`, `end` in song seconds; -1 for none)
        stop,           // STOP_COUNT_IN: the primed count is gone and a jump that holds the music ends
        drop,           // a pause or a stop of the song: every count-jump mark goes, without a hand-off
        fallbackSpeaks, // the fallback's count speaks: the waiting jump is handed to the router
        fallbackFailed, // no fallback count could be built: the waiting jump ends at once
    };
    Kind kind = Kind::boundary;
    uint32_t sequence = 0; // numbered by the counts, from 1
    bool on = false;
    int64_t sample = -1;
    double start = -1.0, end = -1.0;
    // stop, drop, fallbackSpeaks: the stops and drops posted so far (this one included); stop, drop:
    // the jumps the counts had seen start when they posted it.
    uint32_t stops = 0, jumpsSeen = 0;
    uint32_t generation = 0;
};

// What the step did that the counts' tick acts on or reports.
struct CountNotice
{
    enum class Kind : uint8_t
    {
        fallbackWanted, // a jump started with no primed count: the tick builds one
        jumpEnded,      // a jump ended on a stop or without a count (`how`)
    };
    enum class How : uint8_t
    {
        stopped,            // STOP_COUNT_IN ended it
        stoppedAsItStarted, // it started after STOP_COUNT_IN had stopped the source: it ended silent
        noCount,            // its fallback count could not be built
    };
    Kind kind = Kind::fallbackWanted;
    How how = How::stopped;
    uint32_t stops = 0; // the stops and drops the step had taken
};

// The count jump as the step last left it.
struct CountJumpView
{
    uint32_t applied = 0;      // the last command carried out
    uint32_t jumpsStarted = 0; // every jump started so far
    bool boundary = false, primed = false;
    uint32_t primedGeneration = 0; // the count generation the primed count was built in
    bool armed = false;             // the jump's count speaks and the router ends the jump when it ends
    bool fallbackRequested = false; // the jump waits for the tick's fallback count
    bool regionRearm = false;       // the region's voices replay at the jump's hand-off
    int64_t landing = -1;
    double regionStart = -1.0, regionEnd = -1.0;

    bool holdsMusic() const noexcept { return armed || fallbackRequested; }
};
} // namespace quorvelle
