// Memory admission: the decoded-size estimate, the preload check with its reserve, the two stretch
// admissions, and the admission of a preload request with its head-only fallback.
#include "audio/loading/DecodeMemory.h"
#include "audio/loading/MemoryAdmission.h"
#include "platform/ZeroedPages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace quorvelle::test
{
namespace
{
constexpr int64_t mib = 1048576;
constexpr int64_t gib = 1024 * mib;
} // namespace

TEST (MemoryAdmission, EstimateMultipliesInDoubleAndCaps)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct { int tracks; double seconds; int rate, channels; bool asFloat; int64_t expected; } rows[] = {
        { 8, 240.0, 44100, 2, false, 338688000 },
        { 8, 240.0, 44100, 2, true, 677376000 },
        { 1, 0.5, 44100, 1, false, 44100 },
        { 1, 1.0e9, 44100, 2, false, int64_t (1) << 40 },
        { 0, 240.0, 44100, 2, false, 0 },
        { -3, 240.0, 44100, 2, false, 0 },
        { 8, 0.0, 44100, 2, false, 0 },
        { 8, -1.0, 44100, 2, false, 0 },
        { 8, nan, 44100, 2, false, 0 },
        { 8, 240.0, 0, 2, false, 0 },
        { 8, 240.0, 44100, 0, false, 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (::testing::Message() << row.tracks << " tracks, " << row.seconds << " s, float " << row.asFloat);
        EXPECT_EQ (estimateDecodedBytes (row.tracks, row.seconds, row.rate, row.channels, row.asFloat), row.expected);
    }
    EXPECT_EQ (bytesToLogMb (338688000), 322);
    EXPECT_EQ (bytesToLogMb (-1), 0);
}

TEST (MemoryAdmission, TotalPhysicalMemoryIsWholeMebibytesPlusOne)
{
    EXPECT_EQ (admissionTotalPhysicalBytes (16 * gib), 17180917760);
    EXPECT_EQ (admissionTotalPhysicalBytes (16 * gib + mib - 1), 17180917760);
    EXPECT_EQ (admissionTotalPhysicalBytes (0), 0);
    EXPECT_EQ (admissionTotalPhysicalBytes (-1), 0);
}

TEST (MemoryAdmission, PreloadCheckKeepsTheLargerReserve)
{
    const struct { const char* name; PreloadMemoryRequest request; bool admitted, lowMemory; int64_t reserve, remaining; } rows[] = {
        { "16 GiB machine", { 100, 3 * gib, 17180917760 }, true, false, 2061710131, 3 * gib - 100 },
        { "4 GiB machine: the floor", { 100, 3 * gib, admissionTotalPhysicalBytes (4 * gib) }, true, false, 629145600, 3 * gib - 100 },
        { "total unknown", { 100, 3 * gib, 0 }, true, false, 629145600, 3 * gib - 100 },
        { "exactly the reserve left", { 100, 629145700, 0 }, true, false, 629145600, 629145600 },
        { "one byte short", { 101, 629145700, 0 }, false, true, 629145600, 629145599 },
        { "16 GiB machine refuses below its reserve", { 3 * gib / 2, 3 * gib, 17180917760 }, false, true, 2061710131, 3 * gib / 2 },
        { "free memory unknown", { 100 * gib, -1, 0 }, true, false, 629145600, -1 },
        { "nothing needed", { 0, 5000, 0 }, true, false, 629145600, 5000 },
        { "nothing needed, free unknown", { 0, -1, 0 }, true, false, 629145600, -1 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto check = checkPreloadMemory (row.request);
        EXPECT_EQ (check.admitted, row.admitted);
        EXPECT_EQ (check.lowMemory, row.lowMemory);
        EXPECT_EQ (check.reserveBytes, row.reserve);
        EXPECT_EQ (check.remainingBytes, row.remaining);
    }
}

TEST (MemoryAdmission, StretchPreloadFitsTheWorkersThatLeaveTheReserve)
{
    const double ratio = 100.0 / 90.0;
    const struct { int64_t available; bool admitted; int workers; int64_t needed, remaining; } rows[] = {
        { 1610612736, true, 2, 893760000, 716852736 },
        { 1073741824, false, 1, 682080000, 391661824 },
        { -1, true, 4, 470400000 + 4 * 211680000, -1 },
        { 100 * gib, true, 4, 470400000 + 4 * 211680000, 100 * gib - (470400000 + 4 * 211680000) },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.available);
        const auto adm = admitStretchPreload (423360000, 70560000, 4, ratio, row.available);
        EXPECT_EQ (adm.admitted, row.admitted);
        EXPECT_EQ (adm.workers, row.workers);
        EXPECT_EQ (adm.neededBytes, row.needed);
        EXPECT_EQ (adm.remainingBytes, row.remaining);
        EXPECT_EQ (adm.reserveBytes, 629145600);
    }
}

TEST (MemoryAdmission, RatioScaleDiffersBetweenPreloadAndJob)
{
    const struct { double ratio; int64_t preloadNeeded, jobNeeded; } rows[] = {
        { 0.8, 1000000, 800000 },
        { 6.0, 4000000, 4000000 },
        { 2.5, 2500000, 2500000 },
        { 0.0, 1000000, 1000000 },
        { -2.0, 1000000, 1000000 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.ratio);
        EXPECT_EQ (admitStretchPreload (1000000, 0, 2, row.ratio, -1).neededBytes, row.preloadNeeded);
        EXPECT_EQ (admitStretchJob (1000000, 0, 2, row.ratio, -1).neededBytes, row.jobNeeded);
    }
    // Without a per-worker size the worker count is kept, at least one.
    EXPECT_EQ (admitStretchJob (1000000, 0, 3, 1.0, 10 * gib).workers, 3);
    EXPECT_EQ (admitStretchJob (1000000, 0, 0, 1.0, 10 * gib).workers, 1);
}

TEST (MemoryAdmission, PreloadRequestsStartDegradeOrSkip)
{
    const int64_t fourGib = admissionTotalPhysicalBytes (4 * gib);
    const int64_t tenMinutes = 8 * 600 * 44100 * 2 * 2, thirtySeconds = 8 * 30 * 44100 * 2 * 2;
    PreloadAdmissionInput base;
    base.trackCount = 8;
    base.totalPhysicalBytes = fourGib;
    base.hardwareThreads = 8;

    struct Row
    {
        const char* name;
        PreloadAdmissionInput input;
        bool start, degraded;
        int workers;
        int64_t estimated, reserve;
    };
    const auto with = [&base] (auto change)
    {
        auto input = base;
        change (input);
        return input;
    };
    const Row rows[] = {
        { "10 minutes fit", with ([] (auto& i) { i.durationSec = 600; i.availableBytes = 4 * gib; }), true, false, 4, tenMinutes, 629145600 },
        { "10 minutes do not fit, their head does",
          with ([] (auto& i) { i.durationSec = 600; i.availableBytes = 1000000000; }), true, true, 4, tenMinutes, 629145600 },
        { "10 minutes and not even the head fits",
          with ([] (auto& i) { i.durationSec = 600; i.availableBytes = 629145600 + thirtySeconds - 1; }), false, false, 4, tenMinutes, 629145600 },
        { "25 seconds that do not fit", with ([] (auto& i) { i.durationSec = 25; i.availableBytes = 650000000; }), false, false, 4,
          8 * 25 * 44100 * 4, 629145600 },
        { "a head-only request is not degraded again",
          with ([] (auto& i) { i.durationSec = 600; i.headOnly = true; i.headLengthSec = 600; i.availableBytes = 1000000000; }), false,
          false, 4, tenMinutes, 629145600 },
        { "a head-only request counts its head",
          with ([] (auto& i) { i.durationSec = 600; i.headOnly = true; i.headLengthSec = 30; i.availableBytes = 1000000000; }), true,
          false, 4, thirtySeconds, 629145600 },
        { "a head of 1e9 s reaches the cap",
          with ([] (auto& i) { i.trackCount = 1; i.headOnly = true; i.headLengthSec = 1.0e9; i.availableBytes = 8 * gib; }), false, false,
          4, int64_t (1) << 40, 629145600 },
        { "free memory unknown", with ([] (auto& i) { i.durationSec = 1.0e9; i.availableBytes = -1; }), true, false, 4,
          int64_t (1) << 40, 629145600 },
        { "no tracks", with ([] (auto& i) { i.trackCount = 0; i.durationSec = 600; i.availableBytes = 0; }), true, false, 4, 0, 0 },
        { "no duration", with ([] (auto& i) { i.durationSec = 0; i.availableBytes = 0; }), true, false, 4, 0, 0 },
        { "a stretched song counts float",
          with ([] (auto& i) { i.durationSec = 600; i.stretchBpm = 100; i.availableBytes = 4 * gib; }), true, false, 4, 2 * tenMinutes,
          629145600 },
        { "a tempo within 0.001 of the song's is not stretched",
          with ([] (auto& i) { i.durationSec = 600; i.stretchBpm = 120.0005; i.availableBytes = 4 * gib; }), true, false, 4, tenMinutes,
          629145600 },
        { "a cache-only unstretched request is checked as a normal one",
          with ([] (auto& i) { i.durationSec = 600; i.cacheOnly = true; i.availableBytes = 1000000000; }), false, false, 4, tenMinutes,
          629145600 },
        { "a cache-only stretch fits two workers",
          with ([] (auto& i) { i.trackCount = 6; i.durationSec = 200; i.stretchBpm = 108; i.cacheOnly = true; i.availableBytes = 1610612736; }),
          true, false, 2, 423360000, 0 },
        { "a cache-only stretch that does not fit reports what it needs",
          with ([] (auto& i) { i.trackCount = 6; i.durationSec = 200; i.stretchBpm = 108; i.cacheOnly = true; i.availableBytes = 1073741824; }),
          false, false, 4, 682080000, 629145600 },
        { "a cache-only stretch on two hardware threads wants one worker",
          with ([] (auto& i) { i.trackCount = 6; i.durationSec = 200; i.stretchSemitones = 2; i.cacheOnly = true; i.hardwareThreads = 2;
                               i.availableBytes = 100 * gib; }),
          true, false, 1, 423360000, 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto decision = decidePreloadAdmission (row.input);
        EXPECT_EQ (decision.start, row.start);
        EXPECT_EQ (decision.degradedToHeadOnly, row.degraded);
        EXPECT_EQ (decision.stretchWorkers, row.workers);
        EXPECT_EQ (decision.estimatedBytes, row.estimated);
        EXPECT_EQ (decision.availableBytes, row.input.availableBytes);
        if (! row.start)
        {
            EXPECT_EQ (decision.reserveBytes, row.reserve);
        }
    }
}
} // namespace quorvelle::test

// Whole decodes claim their bytes against free memory less what other admitted decodes still
// hold, keeping the preload's reserve; a claim ends when its decode is done. Unknown free memory
// admits, and sizes saturate rather than wrap.
TEST (DecodeMemory, ClaimsAreSummedAgainstFreeMemoryAndTheReserve)
{
    const int64_t mib = 1048576;
    quorvelle::setDecodeMemoryProbesForTesting ([&] { return 1024 * mib; }, [&] { return 4096 * mib - 1; });

    auto first = quorvelle::claimDecodeMemory (300 * mib);
    EXPECT_TRUE (first.isAdmitted()) << first.refusal();
    // 1,024 - 300 - 200 leaves less than the 600 MiB reserve of a 4 GiB machine.
    auto second = quorvelle::claimDecodeMemory (200 * mib);
    EXPECT_FALSE (second.isAdmitted());
    EXPECT_TRUE (second.refusal().contains ("200 MiB")) << second.refusal();
    EXPECT_TRUE (second.refusal().contains ("300 MiB of them claimed by other decodes")) << second.refusal();
    EXPECT_TRUE (second.refusal().contains ("600 MiB are kept in reserve")) << second.refusal();
    // A refused claim holds nothing: once the first is done, the second fits.
    first.release();
    EXPECT_TRUE (quorvelle::claimDecodeMemory (200 * mib).isAdmitted());
    {
        auto moved = quorvelle::claimDecodeMemory (400 * mib);
        auto holder = std::move (moved);
        EXPECT_FALSE (quorvelle::claimDecodeMemory (100 * mib).isAdmitted()); // the moved claim still holds
    }
    EXPECT_TRUE (quorvelle::claimDecodeMemory (400 * mib).isAdmitted());
    EXPECT_TRUE (quorvelle::claimDecodeMemory (0).isAdmitted());

    // 12 % of 16 GiB is the reserve there.
    quorvelle::setDecodeMemoryProbesForTesting ([&] { return 3000 * mib; }, [&] { return 16384 * mib; });
    EXPECT_TRUE (quorvelle::claimDecodeMemory (1000 * mib).isAdmitted());
    EXPECT_FALSE (quorvelle::claimDecodeMemory (1100 * mib).isAdmitted());

    quorvelle::setDecodeMemoryProbesForTesting ([] { return (int64_t) -1; }, [] { return (int64_t) -1; });
    EXPECT_TRUE (quorvelle::claimDecodeMemory (int64_t (1) << 50).isAdmitted());
    quorvelle::setDecodeMemoryProbesForTesting ({}, {});

    const struct
    {
        int64_t channels, length;
        bool asInt16;
        double fileRate, songRate;
        int64_t bytes;
    } sizes[] = {
        { 2, 1000, true, 48000, 48000, 4000 },
        { 2, 1000, false, 48000, 48000, 8000 },
        { 64, 14400000, false, 48000, 48000, 3686400000 },       // five minutes of 64 channels as float
        { 1, 1000, true, 44100, 48000, 2000 + 2 * 1089 },        // the converted copy is held too
        { 0, 1000, false, 48000, 48000, 0 },
        { 64, int64_t (1) << 60, false, 48000, 48000, std::numeric_limits<int64_t>::max() },
    };
    for (const auto& row : sizes)
        EXPECT_EQ (quorvelle::wholeDecodeBytes (row.channels, row.length, row.asInt16, row.fileRate, row.songRate), row.bytes)
            << row.channels << " x " << row.length;
}

namespace quorvelle::test
{
namespace
{
// Free memory of 1,000 MiB on a 4 GiB machine (600 MiB reserve): 400 MiB can be claimed.
struct LedgerOfAFourGibMachine
{
    LedgerOfAFourGibMachine() { setDecodeMemoryProbesForTesting ([] { return 1000 * mib; }, [] { return 4 * gib - 1; }); }
    ~LedgerOfAFourGibMachine() { setDecodeMemoryProbesForTesting ({}, {}); }
};
} // namespace

// A claim gives back the part of it that became resident, so that the same bytes are never
// counted both as claimed and as used; what it gives back is bounded by what it holds, and the
// ledger never counts less than nothing.
TEST (DecodeMemory, PartsGivenBackLeaveOnlyTheRestClaimed)
{
    const LedgerOfAFourGibMachine machine;
    const struct
    {
        const char* name;
        int64_t claim;
        std::vector<int64_t> givenBack;
        int64_t held;
    } rows[] = {
        { "one block resident", 300 * mib, { 100 * mib }, 200 * mib },
        { "every block resident", 300 * mib, { 100 * mib, 200 * mib }, 0 },
        { "more given back than held", 300 * mib, { 250 * mib, 250 * mib }, 0 },
        { "nothing or less given back", 300 * mib, { 0, -40 * mib }, 300 * mib },
        { "a claim of nothing", 0, { 10 * mib }, 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ASSERT_EQ (claimedDecodeBytes(), 0);
        auto claim = claimDecodeMemory (row.claim);
        ASSERT_TRUE (claim.isAdmitted()) << claim.refusal();
        for (const auto part : row.givenBack)
            claim.releasePart (part);
        EXPECT_EQ (claim.heldBytes(), row.held);
        EXPECT_EQ (claimedDecodeBytes(), row.held);
        // What was given back is room for other decodes; what is held is not.
        EXPECT_EQ (claimDecodeMemory (400 * mib - row.held).isAdmitted(), true);
        EXPECT_EQ (claimDecodeMemory (400 * mib - row.held + 1).isAdmitted(), false);
        EXPECT_EQ (largestAdmissibleClaim(), 400 * mib - row.held);
        claim.release();
        claim.release();
        EXPECT_EQ (claim.heldBytes(), 0);
        EXPECT_EQ (claimedDecodeBytes(), 0);
    }

    // A moved claim carries what it still holds; a claim moved onto one that holds ends that one.
    auto partly = claimDecodeMemory (300 * mib);
    partly.releasePart (100 * mib);
    auto carrier = std::move (partly);
    EXPECT_EQ (partly.heldBytes(), 0);
    EXPECT_EQ (carrier.heldBytes(), 200 * mib);
    partly.releasePart (50 * mib); // the moved-from claim gives back nothing of the carrier's
    EXPECT_EQ (claimedDecodeBytes(), 200 * mib);
    auto other = claimDecodeMemory (100 * mib);
    other = std::move (carrier);
    EXPECT_EQ (other.heldBytes(), 200 * mib);
    EXPECT_EQ (claimedDecodeBytes(), 200 * mib);
    other = DecodeClaim {};
    EXPECT_EQ (claimedDecodeBytes(), 0);
}

// A block made resident by the claim's own call keeps what it holds, and its part of the claim goes.
TEST (DecodeMemory, APopulatedBlockGivesBackItsPartAndKeepsItsSamples)
{
    const LedgerOfAFourGibMachine machine;
    const auto bytes = (size_t) 8 * (size_t) mib;
    auto block = platform::makeZeroedArray<int16_t> (bytes / sizeof (int16_t), platform::ZeroedPageUse::sparse);
    for (size_t i = 0; i < bytes / sizeof (int16_t); i += 1000)
        block[i] = (int16_t) (i % 30000);

    auto claim = claimDecodeMemory (10 * mib);
    claim.releasePopulated (block.get(), bytes);
    EXPECT_EQ (claim.heldBytes(), 2 * mib);
    for (size_t i = 0; i < bytes / sizeof (int16_t); i += 1000)
        ASSERT_EQ (block[i], (int16_t) (i % 30000)) << i;
}

// A worker abandoned in a decode that may never return has its claims ended by its owner: they
// refuse no later load, the worker can claim nothing more, and its own releases, whenever its code
// returns, take nothing from the claims of others.
TEST (DecodeMemory, RevokingAnAbandonedWorkersScopeEndsItsClaimsOnce)
{
    const LedgerOfAFourGibMachine machine;
    DecodeClaimScope scope;
    std::mutex lock;
    std::condition_variable changed;
    int step = 0;
    const auto waitForStep = [&] (int wanted)
    {
        std::unique_lock ul (lock);
        return changed.wait_for (ul, std::chrono::seconds (30), [&] { return step >= wanted; });
    };
    const auto goTo = [&] (int next)
    {
        const std::scoped_lock sl (lock);
        step = next;
        changed.notify_all();
    };

    juce::String laterRefusal;
    int64_t heldAfterRevoke = -1;
    std::thread worker ([&]
    {
        DecodeClaimScope::attach (&scope);
        auto samples = claimDecodeMemory (300 * mib);
        samples.releasePart (100 * mib);
        auto copy = claimDecodeMemory (50 * mib);
        goTo (1);
        waitForStep (2); // stuck here until the owner has abandoned it
        heldAfterRevoke = samples.heldBytes() + copy.heldBytes();
        laterRefusal = claimDecodeMemory (mib).refusal();
        samples.release();
        DecodeClaimScope::attach (nullptr);
    });
    ASSERT_TRUE (waitForStep (1));
    EXPECT_EQ (claimedDecodeBytes(), 250 * mib);
    EXPECT_FALSE (claimDecodeMemory (200 * mib).isAdmitted()); // 1,000 - 250 - 200 < 600

    scope.revoke();
    EXPECT_TRUE (scope.isRevoked());
    EXPECT_EQ (claimedDecodeBytes(), 0);
    auto next = claimDecodeMemory (400 * mib);
    EXPECT_TRUE (next.isAdmitted()) << next.refusal();
    next.releasePart (300 * mib);

    goTo (2);
    worker.join();
    EXPECT_EQ (heldAfterRevoke, 0);
    EXPECT_TRUE (laterRefusal.contains ("abandoned")) << laterRefusal;
    EXPECT_EQ (claimedDecodeBytes(), 100 * mib); // the later load's own claim, untouched
    next.release();
    EXPECT_EQ (claimedDecodeBytes(), 0);

    // A claim made on a thread with no scope is not the scope's to end.
    DecodeClaimScope another;
    auto unscoped = claimDecodeMemory (100 * mib);
    another.revoke();
    EXPECT_EQ (unscoped.heldBytes(), 100 * mib);
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A load that replaces another claims while what it replaced may still hold a claim for a moment
// (a preload's fetch until it sees its stop): a claim refused only for another thread's claims
// waits for them to be given back, and is admitted then. One that would not fit even without them
// is refused without waiting for them; one whose room never comes is refused when its wait is over.
TEST (DecodeMemory, AClaimRefusedForAnotherThreadsClaimWaitsForItsRelease)
{
    std::atomic<int> probes { 0 };
    setDecodeMemoryProbesForTesting ([&] { ++probes; return 1000 * mib; }, [] { return 4 * gib - 1; });

    // The superseded work's claim, on a thread of its own.
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    std::atomic<bool> holding { false };
    std::thread superseded ([&]
    {
        auto claim = claimDecodeMemory (300 * mib);
        EXPECT_TRUE (claim.isAdmitted());
        holding = true;
        std::unique_lock ul (lock);
        changed.wait (ul, [&] { return release; });
        claim.release();
    });
    while (! holding)
        std::this_thread::yield();

    // 1,000 - 300 - 200 leaves less than the 600 MiB reserve; without the 300 it fits.
    probes = 0;
    auto replacing = std::async (std::launch::async, [] { return claimDecodeMemory (200 * mib); });
    // Once it has looked at the free memory it is deciding, or waiting: the release comes then.
    while (probes.load() == 0)
        std::this_thread::yield();
    {
        const std::scoped_lock sl (lock);
        release = true;
        changed.notify_all();
    }
    superseded.join();
    const auto admitted = replacing.get();
    EXPECT_TRUE (admitted.isAdmitted()) << admitted.refusal();

    // 500 MiB do not fit even with nothing else claimed.
    auto held = std::async (std::launch::async, [] { return claimDecodeMemory (100 * mib); }).get();
    ASSERT_TRUE (held.isAdmitted());
    const auto tooLarge = claimDecodeMemory (500 * mib);
    EXPECT_FALSE (tooLarge.isAdmitted());
    EXPECT_TRUE (tooLarge.refusal().startsWith ("not enough memory to decode it: it needs 500 MiB")) << tooLarge.refusal();

    // A claim that another thread holds to the end: the wait ends, refused with the reason.
    const auto neverRoom = claimDecodeMemory (250 * mib); // 1,000 - 200 - 100 - 250 < 600
    EXPECT_FALSE (neverRoom.isAdmitted());
    EXPECT_TRUE (neverRoom.refusal().contains ("300 MiB of them claimed by other decodes")) << neverRoom.refusal();
    setDecodeMemoryProbesForTesting ({}, {});
}
} // namespace quorvelle::test
