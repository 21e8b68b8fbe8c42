#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>

namespace quorvelle::platform
{
// Releases a block from allocateZeroedPages; it remembers the block's size, which the large-block
// road needs to give the pages back.
struct ZeroedPagesRelease
{
    std::size_t bytes = 0;
    void operator() (void* block) const noexcept;
};

// A zero-filled array whose untouched pages cost no memory: large blocks are mapped straight from
// the system, so only the pages written to become resident. That is what lets a stem allocated at
// full length but decoded only in part take no more than the part. Throws std::bad_alloc.
template <typename T>
using ZeroedArray = std::unique_ptr<T[], ZeroedPagesRelease>;

// How a block will be written. A block written whole is backed at once, when it is allocated, by
// large pages where the system allows (far fewer page faults than filling it page by page); a
// sparse one keeps small pages, so a part written costs about that part. Neither is left for the
// kernel to merge into large pages later, which would stall a player reading it meanwhile.
enum class ZeroedPageUse
{
    whole,
    sparse
};

// Told of each piece of a block (its bytes) once the piece is backed, while a block written whole
// is being backed; the pieces add up to the block. A sparse block is not backed when allocated and
// tells nothing.
using BackedPieces = std::function<void (std::size_t)>;
// Asked before each piece of a backing: true ends the backing there. The block stays whole and
// zero-filled; only its pages not backed yet are left for its first writes to make resident.
using BackingStop = std::function<bool()>;

// Makes the pages holding [data, data + bytes) resident without changing what they hold, 2 MiB at
// a time (a populate holds the process's memory lock while it runs, and a whole block at once would
// keep every other thread that maps or unmaps memory waiting that long), telling `backed` each
// piece's bytes of the range as soon as it is resident. The bytes told: all of them, or fewer when
// the system stopped backing (none where it cannot) or `stop` answered true.
std::size_t backPages (void* data, std::size_t bytes, const BackedPieces& backed, const BackingStop& stop = {});

// A zero-filled block of `bytes` (none for 0); release it through ZeroedPagesRelease { bytes }.
void* allocateZeroedPages (std::size_t bytes, ZeroedPageUse use, const BackedPieces& backed = {}, const BackingStop& stop = {});

template <typename T>
ZeroedArray<T> makeZeroedArray (std::size_t count, ZeroedPageUse use, const BackedPieces& backed = {}, const BackingStop& stop = {})
{
    const auto bytes = count * sizeof (T);
    if (count != 0 && bytes / count != sizeof (T))
        throw std::bad_alloc();
    return ZeroedArray<T> (static_cast<T*> (allocateZeroedPages (bytes, use, backed, stop)), ZeroedPagesRelease { bytes });
}

// For tests of the whole program: the pause added before each 2 MiB piece a backing makes resident,
// in milliseconds (0: none), taken once from QUORVELLE_TEST_PAGE_BACKING_DELAY_MS under the test
// launcher; a backing on a machine busy compacting memory for large pages is that slow.
double pageBackingDelayMs();
} // namespace quorvelle::platform
