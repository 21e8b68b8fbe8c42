#include "ZeroedPages.h"

#include "TestLauncherSettings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

namespace quorvelle::platform
{
namespace
{
// Below this the allocator's own zeroed blocks are cheaper than a mapping of whole pages.
constexpr std::size_t mappedFrom = 256 * 1024;
constexpr std::uintptr_t hugePage = (std::uintptr_t) 2 << 20;

// Maps `bytes` starting on a huge-page boundary (the rest of a larger mapping is given back), so that
// a block's whole 2 MiB pages can be large ones.
void* mapAligned (std::size_t bytes)
{
    if (bytes > SIZE_MAX - hugePage)
        throw std::bad_alloc();
    const auto span = bytes + hugePage;
    auto* raw = ::mmap (nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();

    const auto page = (std::uintptr_t) ::sysconf (_SC_PAGESIZE);
    const auto start = (std::uintptr_t) raw;
    const auto aligned = (start + hugePage - 1) & ~(hugePage - 1);
    const auto used = aligned + ((bytes + page - 1) & ~(page - 1));
    if (aligned > start)
        ::munmap (raw, aligned - start);
    if (start + span > used)
        ::munmap ((void*) used, start + span - used);
    return (void*) aligned;
}

// Before each piece of a backing: false when `stop` ends it (after the tests' pause, if any).
bool mayBackPiece (const BackingStop& stop)
{
    if (const auto delay = pageBackingDelayMs(); delay > 0.0)
        std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (delay));
    return ! (stop && stop());
}

// Backs every page of the block now, on the calling thread (backPages), and where the system
// cannot, writes one byte per page, which does the same for a block of zeros; in pieces, as
// backPages does, each told to `backed`.
void populate (void* block, std::size_t bytes, const BackedPieces& backed, const BackingStop& stop)
{
    auto done = backPages (block, bytes, backed, stop);
    if (done >= bytes || (stop && stop()))
        return;
    const auto page = (std::size_t) ::sysconf (_SC_PAGESIZE);
    auto* bytesOf = static_cast<volatile unsigned char*> (block);
    while (done < bytes && mayBackPiece (stop))
    {
        const auto next = std::min<std::size_t> (done + hugePage, bytes);
        for (auto i = done; i < next; i += page)
            bytesOf[i] = 0;
        if (backed)
            backed (next - done);
        done = next;
    }
}
} // namespace

double pageBackingDelayMs()
{
    static const double delay = std::max (0.0, testLauncherNumber ("QUORVELLE_TEST_PAGE_BACKING_DELAY_MS").value_or (0.0));
    return delay;
}

std::size_t backPages (void* data, std::size_t bytes, const BackedPieces& backed, const BackingStop& stop)
{
#if defined(MADV_POPULATE_WRITE)
    const auto page = (std::uintptr_t) ::sysconf (_SC_PAGESIZE);
    const auto start = (std::uintptr_t) data, end = start + bytes;
    std::size_t told = 0;
    for (auto at = start & ~(page - 1); at < end;)
    {
        if (! mayBackPiece (stop))
            break;
        const auto next = std::min (at + hugePage, end);
        if (::madvise ((void*) at, (std::size_t) (next - at), MADV_POPULATE_WRITE) != 0)
            break;
        const auto piece = (std::size_t) (next - std::max (at, start));
        told += piece;
        if (backed)
            backed (piece);
        at = next;
    }
    return told;
#else
    (void) data;
    (void) bytes;
    (void) backed;
    (void) stop;
    return 0;
#endif
}

// The players read these blocks on the audio thread. The kernel's background merger of small pages
// into large ones rewrites a block's page table under the whole process's memory lock, and a player
// that touches the block meanwhile waits for it (milliseconds on a busy machine, where that merger
// runs at the lowest priority): a missed audio block. So no block is ever left to it. A block
// written whole takes its large pages at once, while it is filled here, and then asks for no more;
// a sparse block never asks (and under a system-wide large-page policy, asking for none also keeps
// a part written from backing a whole 2 MiB page).
void* allocateZeroedPages (std::size_t bytes, ZeroedPageUse use, const BackedPieces& backed, const BackingStop& stop)
{
    if (bytes == 0)
        return nullptr;
    if (bytes < mappedFrom)
    {
        if (auto* block = std::calloc (1, bytes))
        {
            if (backed && use == ZeroedPageUse::whole)
                backed (bytes);
            return block;
        }
        throw std::bad_alloc();
    }
    // Anonymous private pages read as zero and are only backed once written.
    if (use == ZeroedPageUse::sparse)
    {
        auto* block = ::mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            throw std::bad_alloc();
        ::madvise (block, bytes, MADV_NOHUGEPAGE);
        return block;
    }

    auto* block = mapAligned (bytes);
    const auto whole = bytes & ~(std::size_t) (hugePage - 1);
    if (whole > 0)
        ::madvise (block, whole, MADV_HUGEPAGE); // a hint: refused, the block keeps small pages
    populate (block, bytes, backed, stop);
    ::madvise (block, bytes, MADV_NOHUGEPAGE);
    return block;
}

void ZeroedPagesRelease::operator() (void* block) const noexcept
{
    if (block == nullptr)
        return;
    if (bytes < mappedFrom)
        std::free (block);
    else
        ::munmap (block, bytes);
}
} // namespace quorvelle::platform
