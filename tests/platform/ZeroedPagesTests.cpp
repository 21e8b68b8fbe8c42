// Zeroed arrays: they read as zeros, and a sparse one costs only the pages written.
#include "platform/ZeroedPages.h"

#include "tests/support/PeakMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quorvelle::platform
{
TEST (ZeroedPages, ReadAsZerosAtEverySize)
{
    for (const std::size_t count : { (std::size_t) 0, (std::size_t) 1, (std::size_t) 1000, (std::size_t) 300000, (std::size_t) 5000000 })
    {
        SCOPED_TRACE (count);
        for (const auto use : { ZeroedPageUse::whole, ZeroedPageUse::sparse })
        {
            auto a = makeZeroedArray<int16_t> (count, use);
            EXPECT_EQ (a == nullptr, count == 0);
            EXPECT_TRUE (std::all_of (a.get(), a.get() + count, [] (int16_t v) { return v == 0; }));
            if (count > 0)
                a[count - 1] = 7; // the last element is writable
        }
    }
}

TEST (ZeroedPages, ASparseArrayCostsThePagesWrittenOnly)
{
    constexpr std::size_t count = 64 * 1024 * 1024 / sizeof (int16_t); // 64 MiB
    const auto residentBefore = test::processStatusKb ("VmRSS");
    auto a = makeZeroedArray<int16_t> (count, ZeroedPageUse::sparse);
    EXPECT_EQ (test::residentBytesOf (a.get(), count * sizeof (int16_t)), 0);

    // A 1 MiB window in the middle is written; the rest stays unbacked. (Whether reading an untouched
    // page backs it depends on the kernel, so the players never read outside what was decoded.)
    std::memset (a.get() + count / 2, 1, 1024 * 1024);
    EXPECT_EQ (a[count / 2], 257);
    EXPECT_EQ (test::residentBytesOf (a.get(), count * sizeof (int16_t)), 1024 * 1024);
    const auto grownKb = test::processStatusKb ("VmRSS") - residentBefore;
    EXPECT_GE (grownKb, 1024);
    EXPECT_LE (grownKb, 8 * 1024);
}


// The players read stems on the audio thread. A block the kernel may still merge into large pages
// in the background gets its page table rewritten under the process's memory lock while a player
// reads it: a stalled audio block. So every block refuses the merger, and a whole block is backed
// at once (its large pages, where there are any, taken while it is filled at allocation).
TEST (ZeroedPages, NoBlockIsLeftForTheKernelToMergeIntoLargePagesLater)
{
    constexpr std::size_t count = 10 * 1024 * 1024 / sizeof (int16_t) + 123; // 10 MiB and a part page
    for (const auto use : { ZeroedPageUse::whole, ZeroedPageUse::sparse })
    {
        SCOPED_TRACE (use == ZeroedPageUse::whole ? "whole" : "sparse");
        auto a = makeZeroedArray<int16_t> (count, use);
        for (const auto* at : { a.get(), a.get() + count / 2, a.get() + count - 1 })
        {
            const auto flags = test::mappingFlagsOf (at);
            ASSERT_FALSE (flags.empty());
            EXPECT_NE (flags.find (" nh "), std::string::npos) << flags;
            EXPECT_EQ (flags.find (" hg "), std::string::npos) << flags;
        }
        const auto resident = test::residentBytesOf (a.get(), count * sizeof (int16_t));
        if (use == ZeroedPageUse::whole)
            EXPECT_GE (resident, (int64_t) (count * sizeof (int16_t)));
        else
            EXPECT_EQ (resident, 0);
        EXPECT_TRUE (std::all_of (a.get(), a.get() + count, [] (int16_t v) { return v == 0; }));
    }
}

// A whole block is backed piece by piece, its stop asked before each piece: a stop ends the
// backing where it answers, telling only the pieces backed, and the block still reads as zeros
// (the pages not backed are backed by their first write).
TEST (ZeroedPages, AStopEndsTheBackingAtThePieceWhereItAnswers)
{
    constexpr std::size_t piece = 2 * 1024 * 1024, bytes = 8 * piece;
    for (const int stopAtAsk : { 1, 3, 100 })
    {
        SCOPED_TRACE (stopAtAsk);
        int asked = 0;
        std::size_t told = 0;
        const auto stop = [&] { return ++asked >= stopAtAsk; };
        auto a = makeZeroedArray<char> (bytes, ZeroedPageUse::whole, [&] (std::size_t n) { told += n; }, stop);
        const auto expected = std::min<std::size_t> (bytes, (std::size_t) (stopAtAsk - 1) * piece);
        EXPECT_EQ (told, expected);
        EXPECT_LE (test::residentBytesOf (a.get(), bytes), (int64_t) (expected + piece));
        EXPECT_TRUE (std::all_of (a.get(), a.get() + bytes, [] (char v) { return v == 0; }));
    }
}

TEST (ZeroedPages, AnImpossibleSizeThrowsBadAlloc)
{
    EXPECT_THROW (makeZeroedArray<int16_t> (~(std::size_t) 0 / 2 + 1, ZeroedPageUse::whole), std::bad_alloc);
    EXPECT_THROW (makeZeroedArray<int16_t> ((std::size_t) 1 << 50, ZeroedPageUse::sparse), std::bad_alloc);
}
} // namespace quorvelle::platform
