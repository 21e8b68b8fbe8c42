#include "platform/HeapReturn.h"

#include "platform/ThreadLaunch.h"

#include <atomic>
#include <malloc.h>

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
    if (! launchThread (walkWhileAsked))
        requests.store (0); // no thread now: the next call tries again
}
} // namespace quorvelle::platform
