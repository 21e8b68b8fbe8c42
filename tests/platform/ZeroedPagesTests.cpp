// Zeroed arrays: they read as zeros, and a sparse one costs only the pages written.
#include "platform/ZeroedPages.h"

#include "tests/support/PeakMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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

TEST (ZeroedPages, AnImpossibleSizeThrowsBadAlloc)
{
    EXPECT_THROW (makeZeroedArray<int16_t> (~(std::size_t) 0 / 2 + 1, ZeroedPageUse::whole), std::bad_alloc);
    EXPECT_THROW (makeZeroedArray<int16_t> ((std::size_t) 1 << 50, ZeroedPageUse::sparse), std::bad_alloc);
}
} // namespace quorvelle::platform
