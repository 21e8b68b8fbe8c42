#pragma once

namespace quorvelle::platform
{
// Moves the calling thread into the system's real-time scheduling class (first-in-first-out, else
// round-robin) at `priority`, clamped to the range the class allows. An audio thread that stays in
// the ordinary class waits behind every busy process on a loaded machine, and a block it misses is
// a dropout. Returns whether the thread now runs real-time; when the system refuses (no privilege,
// no real-time budget), the thread keeps its class and nothing is reported.
bool tryRaiseToRealtime (int priority);

// Whether the calling thread runs in a real-time class.
bool isRealtimeThread();
} // namespace quorvelle::platform
