#pragma once

#include <cstddef>

namespace quorvelle::platform
{
// Blocks of this size or more are mapped from the system one by one and unmapped when freed.
constexpr std::size_t mappedBlockBytes = std::size_t (1) << 20;

// Sets the heap up so that a big block goes back to the system when it is freed: from
// `mappedBlockBytes` on, every block is mapped on its own, at every point of the program's life.
// Left alone, malloc raises that threshold to the size of each mapped block freed (up to 32 MiB), so
// after a song's first conversion, stretch or peaks buffer the next ones of that size are carved out
// of the heap's arenas, where they stay when freed, split up by the small blocks that land between
// them: memory a later song cannot have. Call first thing in main, before any thread starts.
void mapBigBlocksOnTheirOwn();

// Gives the system back the free pages the heap's arenas hold, between the blocks still in use and
// not only at their ends. Call where a song's buffers have just been freed: the next song's
// admission reads the system's free memory, which does not count what the heap keeps.
//
// The walk takes from under a millisecond to a few hundred while loads run beside it, so it runs on
// a short-lived thread of its own and this returns at once; calls that arrive while it runs make it
// walk once more when it ends. It holds each arena's lock in turn while it walks that arena (the
// audio thread never allocates, so it never waits for it).
void returnFreeHeapPages();
} // namespace quorvelle::platform
