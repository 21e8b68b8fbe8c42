// Big heap blocks go back to the system when freed, also after a bigger block has been freed before
// them (which, left alone, makes malloc keep every later block up to that size in its arenas); and
// the free pages between the small blocks still in use go back when asked.
#include "platform/HeapReturn.h"

#include "tests/support/PeakMemory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <thread>
#include <utility>
#include <vector>

namespace quorvelle::platform
{
namespace
{
// Bytes of blocks the heap holds mapped on their own, as malloc counts them.
std::size_t mappedBytes() { return ::mallinfo2().hblkhd; }

// A block of `bytes`, written through so that neither the compiler nor the system skips it.
void* writtenBlock (std::size_t bytes)
{
    auto* block = std::malloc (bytes);
    EXPECT_NE (block, nullptr);
    if (block != nullptr)
        std::memset (block, 1, bytes);
    asm volatile ("" : : "r"(block) : "memory");
    return block;
}
} // namespace

TEST (HeapReturn, BigBlocksAreMappedAndUnmappedAfterABiggerOneWasFreed)
{
    mapBigBlocksOnTheirOwn();

    // A song's first big buffer, freed: malloc's own threshold would rise to its size.
    std::free (writtenBlock (30u << 20));

    for (const std::size_t bytes : { mappedBlockBytes, (std::size_t) 3u << 20, (std::size_t) 24u << 20 })
    {
        SCOPED_TRACE (bytes);
        const auto before = mappedBytes();
        auto* block = writtenBlock (bytes);
        EXPECT_GE (mappedBytes(), before + bytes) << "the block was carved out of an arena";
        std::free (block);
        EXPECT_EQ (mappedBytes(), before) << "the freed block stayed with the heap";
    }
}
TEST (HeapReturn, FreePagesBetweenBlocksInUseGoBackWhenAsked)
{
    // 64 MiB of small blocks, of which every 64th stays in use (the last one too, so the heap cannot
    // simply shrink from its end): what a song's many small buffers leave behind them.
    constexpr std::size_t blockBytes = 32 * 1024, count = 2048, kept = 64;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < count; ++i)
        blocks.push_back (writtenBlock (blockBytes));
    for (std::size_t i = 0; i < count; ++i)
        if (i % kept != kept - 1)
            std::free (std::exchange (blocks[i], nullptr));

    const auto residentBeforeKb = test::processStatusKb ("VmRSS");
    const auto freedKb = (int64_t) (blockBytes * (count - count / kept) / 1024);
    returnFreeHeapPages();

    // The pages go back on a thread of its own: wait for them, with a bound that only turns a hang
    // into a failure.
    auto residentKb = residentBeforeKb;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (20);
         residentBeforeKb - residentKb < freedKb * 3 / 4 && std::chrono::steady_clock::now() < end;)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        residentKb = test::processStatusKb ("VmRSS");
    }
    EXPECT_GE (residentBeforeKb - residentKb, freedKb * 3 / 4) << "resident " << residentBeforeKb << " kB, then " << residentKb << " kB";

    // The blocks still in use kept what they hold.
    for (auto* block : blocks)
    {
        if (block != nullptr)
        {
            EXPECT_EQ (static_cast<unsigned char*> (block)[blockBytes - 1], 1);
        }
    }
    for (auto* block : blocks)
        std::free (block);
}
} // namespace quorvelle::platform
