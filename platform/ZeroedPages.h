#pragma once

#include <cstddef>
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

// How a block will be written. No block is left for the kernel to merge into large pages later,
// which would stall a player reading it meanwhile.
enum class ZeroedPageUse
{
    // Written whole: backed at once, when it is allocated, by large pages where the system allows
    // (far fewer page faults than filling it page by page).
    whole,
    // Written whole by its owner right after it is allocated: each 2 MiB is backed, by a large page
    // where the system allows, at its first write, on the thread that writes it, so backing the
    // block overlaps filling it instead of coming first, and no thread holds the process's memory
    // lock for more than one page's fault meanwhile. Once it is written the owner settles it
    // (settleZeroedPages), which keeps the kernel from merging what it backed with small pages.
    filled,
    // Written in parts: small pages, so a part written costs about that part.
    sparse
};

// A zero-filled block of `bytes` (none for 0); release it through ZeroedPagesRelease { bytes }.
void* allocateZeroedPages (std::size_t bytes, ZeroedPageUse use);

// A `filled` block that is written: its pages stay as they are. Any thread; changes nothing for
// the other uses (their blocks are settled from the start) or for none.
void settleZeroedPages (void* block, std::size_t bytes) noexcept;

template <typename T>
void settleZeroedArray (const ZeroedArray<T>& array) noexcept
{
    settleZeroedPages (array.get(), array.get_deleter().bytes);
}

template <typename T>
ZeroedArray<T> makeZeroedArray (std::size_t count, ZeroedPageUse use)
{
    const auto bytes = count * sizeof (T);
    if (count != 0 && bytes / count != sizeof (T))
        throw std::bad_alloc();
    return ZeroedArray<T> (static_cast<T*> (allocateZeroedPages (bytes, use)), ZeroedPagesRelease { bytes });
}
} // namespace quorvelle::platform
