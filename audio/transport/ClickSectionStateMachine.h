#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorvelle
{
// One phase for the whole life of a section: Playing runs passes (a fixed section ends after its
// last, a loop wraps), ExitPending lets a loop finish its pass, ExitWarning plays the one bar that
// announces the way out. The state machine below knows the first three: ExitWarning is the audio
// thread's alone (the machine has no clock to enter it by), so a check made in that bar finds the
// two apart.
enum class ClickSectionPhase : uint8_t { Inactive = 0, Playing = 1, ExitPending = 2, ExitWarning = 3 };

enum class ClickSectionMode : uint8_t { Fixed = 0, Loop = 1 };

// "loop" is Loop; every other text (any other spelling included) is Fixed.
ClickSectionMode clickSectionModeFromString (const std::string& mode);

struct ClickSectionStartArgs
{
    std::string entryId;
    ClickSectionMode mode = ClickSectionMode::Fixed;
    uint64_t totalSamples = 0, samplesPerBar = 0, samplesPerIteration = 0;
    bool loopFixed = false;
    int32_t repeat = 0;
    bool running = false;
};

// What every operation returns. `cancelled` and the four reserved flags are one-shot events: the
// snapshot that carries them took them out of the machine.
struct ClickSectionSnapshot
{
    ClickSectionPhase phase = ClickSectionPhase::Inactive;
    std::string entryId;
    uint64_t sample = 0;
    uint32_t loopIteration = 0;
    uint32_t repeat = 0;
    bool loopFixed = false;
    bool active = false;
    bool cancelled = false;
    std::array<bool, 4> reservedEvents {};
};

// The life of one click section as a plain record: which entry is active, whether it loops or was
// asked to leave its loop, whether the transport runs, and the one-shot cancel event (held back
// while the transport does not run, delivered by the next resume). The engine's click sections
// drive it beside their own state and check their phase against it. No clock, no thread, no events
// of its own: each operation is a state change followed by a snapshot; an operation whose condition
// does not hold changes nothing and still returns one.
//
// Threads: the message thread only; not thread-safe and needs no lock.
class ClickSectionStateMachine final
{
public:
    ClickSectionSnapshot start (const ClickSectionStartArgs& args);
    ClickSectionSnapshot cancel();
    // Loop sections only: Playing -> ExitPending and back.
    ClickSectionSnapshot deactivateLoop();
    ClickSectionSnapshot reactivateLoop();
    ClickSectionSnapshot pause();
    ClickSectionSnapshot resume();
    // Fixed sections only.
    ClickSectionSnapshot setRepeat (uint32_t value);
    ClickSectionSnapshot setLoopFixed (bool value);
    // Back to the state of a new machine; no event.
    ClickSectionSnapshot reset();

    // The state with the pending events, which it clears.
    ClickSectionSnapshot takeSnapshot();
    // The state with every event reported as false; changes nothing.
    ClickSectionSnapshot peekSnapshot() const;

    // What a snapshot does not carry.
    ClickSectionMode getMode() const noexcept { return mode; }
    bool isRunning() const noexcept { return running; }
    bool isCancelHeld() const noexcept { return cancelHeld; }
    uint64_t getTotalSamples() const noexcept { return totalSamples; }
    uint64_t getSamplesPerBar() const noexcept { return samplesPerBar; }
    uint64_t getSamplesPerIteration() const noexcept { return samplesPerIteration; }

private:
    ClickSectionPhase phase = ClickSectionPhase::Inactive;
    ClickSectionMode mode = ClickSectionMode::Fixed;
    std::string entryId;
    uint64_t sample = 0;
    uint32_t loopIteration = 0;
    uint32_t repeat = 0;
    uint64_t totalSamples = 0;
    uint64_t samplesPerBar = 0;
    uint64_t samplesPerIteration = 0;
    bool loopFixed = false;
    bool running = false;
    bool cancelHeld = false;
    bool cancelled = false;
    std::array<bool, 4> reservedEvents {};
};
} // namespace quorvelle
