#include "platform/HeapReturn.h"

#include <atomic>
#include <malloc.h>
#include <system_error>
#include <thread>

namespace quorvelle::platform
{
namespace
{
// Calls not yet served by a walk; the walking thread runs while this is above zero.
std::atomic<int> requests { 0 };

void walkWhileAsked()
{
    for (auto served = requests.load();; served = requests.load())
    {
        ::malloc_trim (0);
        // Calls that came during the walk may have freed more after it passed their arena.
        if (requests.fetch_sub (served) == served)
            return;
    }
}
} // namespace

void mapBigBlocksOnTheirOwn()
{
    // A threshold set here also stops malloc from moving it (and the trim threshold) later.
    ::mallopt (M_MMAP_THRESHOLD, (int) mappedBlockBytes);
}

void returnFreeHeapPages()
{
    if (requests.fetch_add (1) != 0)
        return; // the running walk takes this call too
    // A plain thread of the standard library, left to itself: the walk touches nothing but malloc
    // and the counter above, so it may still be running while the program quits (the engine's last
    // reset asks for one) without reaching anything the quit tears down. A framework thread would:
    // its end goes through the framework's statics, which the quit destroys.
    try
    {
        std::thread (walkWhileAsked).detach();
    }
    catch (const std::system_error&)
    {
        requests.store (0); // no thread now: the next call tries again
    }
}
} // namespace quorvelle::platform
