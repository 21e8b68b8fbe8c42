#pragma once

#include <atomic>
#include <cstdint>

namespace quorvelle
{
// Which song's stems sound. Every stem's tap carries the tag of the song it belongs to and sounds
// only while that tag is the heard one. A song made ready under a playing one gets a tag of its own:
// its stems sit in their buses silent, and one exchange at the top of a device block makes them the
// heard ones, which silences the stems of the song before in the same block.
//
// Threads: `newTag`, `arm` and `disarm` on the message thread; `takeArmed` on the thread that renders
// (the audio thread at the top of its block, or the poster while no device renders); `heard` read by
// the taps on the audio thread. Lock-free; nothing allocates.
struct SongGate
{
    // The tag of the stems that sound.
    std::atomic<uint32_t> heard { 1 };
    // The tag a posted switch may make heard (0: none armed).
    std::atomic<uint32_t> armed { 0 };

    // Message thread: a tag no stem has yet.
    uint32_t newTag() noexcept
    {
        lastTag = lastTag + 1 == 0 ? 2 : lastTag + 1;
        return lastTag;
    }
    void arm (uint32_t tag) noexcept { armed.store (tag); }
    // Message thread: true when the switch to `tag` had not happened (it never will now); false
    // when its stems are the heard ones already.
    bool disarm (uint32_t tag) noexcept
    {
        auto expected = tag;
        if (armed.compare_exchange_strong (expected, 0))
            return true;
        // The renderer took it: its stems are heard (made sure of here, for the exchange just seen).
        heard.store (tag);
        return false;
    }
    // The renderer: true, with `tag` heard from now on, when `tag` is still armed.
    bool takeArmed (uint32_t tag) noexcept
    {
        auto expected = tag;
        if (! armed.compare_exchange_strong (expected, 0))
            return false;
        heard.store (tag);
        return true;
    }
    bool isHeard (uint32_t tag) const noexcept { return heard.load() == tag; }

private:
    uint32_t lastTag = 1;
};
} // namespace quorvelle
