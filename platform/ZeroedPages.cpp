#include "ZeroedPages.h"

#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace quorvelle::platform
{
namespace
{
// Below this the allocator's own zeroed blocks are cheaper than a mapping of whole pages.
constexpr std::size_t mappedFrom = 256 * 1024;
} // namespace

void* allocateZeroedPages (std::size_t bytes, ZeroedPageUse use)
{
    if (bytes == 0)
        return nullptr;
    if (bytes < mappedFrom)
    {
        if (auto* block = std::calloc (1, bytes))
            return block;
        throw std::bad_alloc();
    }
    // Anonymous private pages read as zero and are only backed once written.
    auto* block = ::mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    if (use == ZeroedPageUse::whole)
        ::madvise (block, bytes, MADV_HUGEPAGE); // a hint: refused, the block keeps small pages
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
