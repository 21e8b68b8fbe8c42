// The watch over jobs that read files: each job is told one outcome, a read that stops showing
// signs of life is let go (failed when it stalls, released when its own stop was raised, stopped
// when the owner ends), work a job does itself is never taken for a held read, a settled outcome
// is never overturned, and a thread limit costs time, never an item.
#include "audio/loading/WatchedWork.h"

#include "tests/support/ManualWatchClock.h"
#include "tests/support/ThreadGate.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace quorvelle::test
{
namespace
{
// The outcomes the jobs were told, by name.
struct Told
{
    void add (const juce::String& name, WorkOutcome outcome, const juce::String& why)
    {
        const std::scoped_lock lock (mutex);
        outcomes[name].push_back ({ outcome, why });
        changed.notify_all();
    }
    // The outcomes of `name` once it was told at least one (bounded wait).
    std::vector<std::pair<WorkOutcome, juce::String>> of (const juce::String& name)
    {
        std::unique_lock lock (mutex);
        changed.wait_for (lock, std::chrono::seconds (20), [&] { return outcomes.count (name) > 0; });
        return outcomes[name];
    }
    WatchedWork::Ended to (const juce::String& name)
    {
        return [this, name] (WorkOutcome outcome, const juce::String& why) { add (name, outcome, why); };
    }
    // What `name` was told so far, without waiting.
    std::vector<std::pair<WorkOutcome, juce::String>> now (const juce::String& name)
    {
        const std::scoped_lock lock (mutex);
        const auto found = outcomes.find (name);
        return found != outcomes.end() ? found->second : std::vector<std::pair<WorkOutcome, juce::String>>();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::map<juce::String, std::vector<std::pair<WorkOutcome, juce::String>>> outcomes;
};

WatchedWork::Job job (WatchedWork::Run run, WatchedWork::Ended ended)
{
    WatchedWork::Job j;
    j.run = std::move (run);
    j.ended = std::move (ended);
    return j;
}

// Waits until the abandoned jobs' code has returned (bounded), so that a test leaves no thread
// behind in its fixtures.
bool stuckCountReturnsTo (int count)
{
    for (int i = 0; i < 2000 && workersStillStuck() != count; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    return workersStillStuck() == count;
}

TEST (WatchedWork, EachJobIsToldWhatItReturnedOnce)
{
    Told told;
    {
        WatchedWork work ("test it");
        const std::vector<std::pair<juce::String, WatchedWork::Run>> runs {
            { "done", [] (const StopCheck&, juce::String&) { return WorkOutcome::done; } },
            { "failed", [] (const StopCheck&, juce::String& why) { why = "read error"; return WorkOutcome::failed; } },
            { "released", [] (const StopCheck&, juce::String&) { return WorkOutcome::released; } },
            { "threw", [] (const StopCheck&, juce::String&) -> WorkOutcome { throw std::runtime_error ("boom"); } },
        };
        for (const auto& [name, run] : runs)
            ASSERT_TRUE (work.launch (job (run, told.to (name))));
    }
    // The owner's end waited for every job and its answer.
    const std::map<juce::String, std::pair<WorkOutcome, juce::String>> expected {
        { "done", { WorkOutcome::done, "" } },
        { "failed", { WorkOutcome::failed, "read error" } },
        { "released", { WorkOutcome::released, "" } },
        { "threw", { WorkOutcome::failed, "failed: boom" } },
    };
    for (const auto& [name, outcome] : expected)
    {
        const auto got = told.of (name);
        ASSERT_EQ (got.size(), 1u) << name;
        EXPECT_EQ (workOutcomeName (got[0].first), juce::String (workOutcomeName (outcome.first))) << name;
        EXPECT_EQ (got[0].second, outcome.second) << name;
    }
}

// A read held after the job's bytes met a format's code, with no sign of life: the job is let go
// as failed ("stalled") while a slow job that keeps beating runs on to its end. Once the held read
// returns, its stop check answers true and nothing more is told.
TEST (WatchedWork, AStalledReadIsLetGoAndASlowOneIsNot)
{
    const auto stuckBefore = workersStillStuck();
    Told told;
    ThreadGate gate;
    std::atomic<bool> stopSeenAfterTheRead { false };
    {
        WatchedWork work ("test it");
        work.setStallLimitForTesting (300.0);
        ASSERT_TRUE (work.launch (job ([&] (const StopCheck& stop, juce::String&)
        {
            DecodeWatch::arm();
            gate.pass();
            stopSeenAfterTheRead = stop();
            return WorkOutcome::done;
        }, told.to ("held"))));
        ASSERT_TRUE (work.launch (job ([] (const StopCheck& stop, juce::String&)
        {
            DecodeWatch::arm();
            // Three times the limit, a sign of life every 20 ms.
            for (int i = 0; i < 45; ++i)
            {
                if (stop())
                    return WorkOutcome::stopped;
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }
            return WorkOutcome::done;
        }, told.to ("slow"))));

        const auto held = told.of ("held");
        ASSERT_EQ (held.size(), 1u);
        EXPECT_EQ (held[0].first, WorkOutcome::failed);
        EXPECT_TRUE (held[0].second.startsWith ("stalled: no progress in")) << held[0].second;
        EXPECT_EQ (told.of ("slow").front().first, WorkOutcome::done);
        EXPECT_EQ (work.abandonedCount(), 1);
        EXPECT_EQ (workersStillStuck(), stuckBefore + 1);
    }
    gate.open();
    ASSERT_TRUE (stuckCountReturnsTo (stuckBefore));
    EXPECT_TRUE (stopSeenAfterTheRead.load());
    EXPECT_EQ (told.of ("held").size(), 1u) << "told once";
}

// The owner's end: a job that sees its stop ends by itself; one held in a read that never beats
// (not even armed: the stall limit alone would never let it go) is let go as stopped, and the end
// returns. A job whose own stop is raised while it is held is let go as released.
TEST (WatchedWork, TheEndAndAJobsOwnStopNeverWaitOnAHeldRead)
{
    const auto stuckBefore = workersStillStuck();
    Told told;
    ThreadGate stopGate, releaseGate;
    std::atomic<bool> released { false };
    {
        WatchedWork work ("test it");
        auto own = job ([&] (const StopCheck&, juce::String&) { releaseGate.pass(); return WorkOutcome::done; }, told.to ("own stop"));
        own.shouldStop = [&] { return released.load(); };
        ASSERT_TRUE (work.launch (std::move (own)));
        ASSERT_TRUE (releaseGate.waitUntilReached());
        released = true;
        const auto let = told.of ("own stop");
        ASSERT_EQ (let.size(), 1u);
        EXPECT_EQ (let[0].first, WorkOutcome::released);

        ASSERT_TRUE (work.launch (job ([&] (const StopCheck&, juce::String&) { stopGate.pass(); return WorkOutcome::done; }, told.to ("held"))));
        ASSERT_TRUE (work.launch (job ([] (const StopCheck& stop, juce::String&)
        {
            while (! stop())
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            return WorkOutcome::stopped;
        }, told.to ("polite"))));
        ASSERT_TRUE (stopGate.waitUntilReached());
        work.stopAndWait();
        EXPECT_EQ (told.of ("held").front().first, WorkOutcome::stopped);
        EXPECT_EQ (told.of ("polite").front().first, WorkOutcome::stopped);
        EXPECT_EQ (work.runningCount(), 0);
        juce::String why;
        EXPECT_FALSE (work.launch (job ([] (const StopCheck&, juce::String&) { return WorkOutcome::done; }, {}), &why));
        EXPECT_TRUE (why.startsWith ("no thread to test it")) << why;
    }
    releaseGate.open();
    stopGate.open();
    EXPECT_TRUE (stuckCountReturnsTo (stuckBefore));
}

// Where a job is held, and what comes while it is: the watch lets go only of a job held in a read
// (stalled, at the stop after the grace, or released once its own stop is raised). A job held in
// its own work after its last read (a long flush) is quiet for longer than the stall limit and
// the grace and ends with its own outcome; at the stop it is let go only after the own-work bound.
// A job that settled its outcome is never let go; a job let go can no longer settle.
TEST (WatchedWork, OnlyAJobHeldInAReadIsLetGoAndASettledOutcomeStands)
{
    enum class Held { inARead, inItsOwnWork, inAFlush, deletingASource, settled };
    enum class Then { nothing, theStop, itsOwnStop };
    struct Case
    {
        const char* name;
        Held held;
        Then then;
        std::optional<WorkOutcome> toldWithinTheStallLimit, toldLongAfter; // empty: nothing told yet
        const char* reason;                                               // what the watch's reason starts with
        bool settles;                                                     // what settle answers once it goes on
    };
    const Case cases[] = {
        { "a read, quiet past the stall limit", Held::inARead, Then::nothing, {}, WorkOutcome::failed, "stalled: no progress in", false },
        { "a read at the stop", Held::inARead, Then::theStop, WorkOutcome::stopped, WorkOutcome::stopped, "stopped: no sign of life", false },
        { "a read when its own stop is raised", Held::inARead, Then::itsOwnStop, WorkOutcome::released, WorkOutcome::released, "released:", false },
        { "its own work, quiet past the stall limit", Held::inItsOwnWork, Then::nothing, {}, {}, "", true },
        { "its own work when its own stop is raised", Held::inItsOwnWork, Then::itsOwnStop, {}, {}, "", true },
        { "its own work at the stop", Held::inItsOwnWork, Then::theStop, {}, WorkOutcome::stopped, "stopped: still in its own work", false },
        // A flush is named as what it finishes.
        { "a flush of its output at the stop", Held::inAFlush, Then::theStop, {}, WorkOutcome::stopped, "stopped: still flushing its output ", false },
        { "a deletion of its source at the stop", Held::deletingASource, Then::theStop, {}, WorkOutcome::stopped, "stopped: still deleting the source ",
          false },
        { "settled, quiet past the stall limit", Held::settled, Then::nothing, {}, {}, "", true },
        { "settled at the stop", Held::settled, Then::theStop, {}, {}, "", true },
    };
    constexpr double stallLimit = 2000.0;
    static_assert (WatchedWork::stopGraceMs < 1500.0 && 1500.0 < stallLimit && WatchedWork::ownWorkStopBoundMs < 8000.0 - stallLimit);
    const auto stuckBefore = workersStillStuck();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Told told;
        ThreadGate gate;
        ManualWatchClock clock;
        std::atomic<bool> ownStop { false }, returned { false };
        std::optional<bool> settled;
        // Whatever way the case ends, the job is let through and has returned before what it uses
        // goes.
        struct LetThrough
        {
            ThreadGate& gate;
            std::atomic<bool>& returned;
            ~LetThrough()
            {
                gate.open();
                for (int i = 0; i < 2000 && ! returned.load(); ++i)
                    std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }
        } letThrough { gate, returned };
        {
            WatchedWork work ("test it");
            work.setClockForTesting (clock.reader());
            work.setStallLimitForTesting (stallLimit);
            auto held = job ([&] (const StopCheck& stop, juce::String&)
            {
                // A read whose bytes met a format's code: the watch is armed, and it beats.
                DecodeWatch::arm();
                stop();
                bool settledFirst = false;
                if (c.held == Held::settled)
                    settledFirst = WatchedWork::settle();
                if (c.held == Held::inItsOwnWork)
                {
                    const WatchedWork::OwnWork own;
                    gate.pass();
                }
                else if (c.held == Held::inAFlush)
                {
                    const WatchedWork::Flush flush;
                    gate.pass();
                }
                else if (c.held == Held::deletingASource)
                {
                    const WatchedWork::Flush deleting ("deleting the source");
                    gate.pass();
                }
                else
                {
                    gate.pass();
                }
                settled = c.held == Held::settled ? settledFirst : WatchedWork::settle();
                returned = true;
                return WorkOutcome::done;
            }, told.to ("job"));
            held.shouldStop = [&] { return ownStop.load(); };
            ASSERT_TRUE (work.launch (std::move (held)));
            ASSERT_TRUE (gate.waitUntilReached());
            if (c.then == Then::theStop)
                work.stop();
            if (c.then == Then::itsOwnStop)
                ownStop = true;

            // Past the grace, short of the stall limit.
            const auto letGo = [&] { return ! told.now ("job").empty(); };
            ASSERT_TRUE (clock.advance (1500.0, letGo));
            auto sofar = told.now ("job");
            ASSERT_EQ (sofar.size(), c.toldWithinTheStallLimit.has_value() ? 1u : 0u);
            if (sofar.empty())
            {
                // Far past the stall limit with the grace, and past the stop's own-work bound.
                ASSERT_TRUE (clock.advance (6500.0, letGo));
                sofar = told.now ("job");
                ASSERT_EQ (sofar.size(), c.toldLongAfter.has_value() ? 1u : 0u);
            }
            if (! sofar.empty())
            {
                EXPECT_EQ (workOutcomeName (sofar[0].first), juce::String (workOutcomeName (*c.toldLongAfter)));
                EXPECT_TRUE (sofar[0].second.startsWith (c.reason)) << sofar[0].second;
                EXPECT_EQ (work.abandonedCount(), 1);
            }
            gate.open();
            for (int i = 0; i < 2000 && ! returned.load(); ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            ASSERT_TRUE (returned.load());
        }
        EXPECT_EQ (settled, std::optional<bool> (c.settles));
        const auto all = told.of ("job");
        ASSERT_EQ (all.size(), 1u) << "told once";
        if (c.settles)
        {
            EXPECT_EQ (all[0].first, WorkOutcome::done) << "the job's own outcome";
        }
        EXPECT_TRUE (stuckCountReturnsTo (stuckBefore));
    }
}

// Reads held in the kernel's read-ahead (no sign of life of their own), judged by what their
// medium delivers, on the test's clock (stall limit 1 s, half-second steps; a medium may take six
// limits to answer, 6 s, and a read may have nothing for twelve, 12 s): a read waiting while its
// medium delivers is slow, not stalled; a medium that answers for the first time after a long wait
// (a disk spinning up), or again after a drop-out, loses nothing; a medium whose last quiet before a
// delivery was long (as read-ahead pieces are) may stay quiet three times that; a medium that
// delivers nothing for as long as a medium may take to answer (a hung share beside a moving one,
// one that delivered before the watch saw it, or once, or a drop-out that does not end) is stalled
// then; a hung read is stalled at its own bound however much its medium delivers to another read;
// a read of no known medium is judged alone; and the stop lets a read of a moving medium go after
// the grace.
TEST (WatchedWork, AReadIsStalledOnlyOnceItsMediumDeliversNothing)
{
    constexpr double limit = 1000.0, step = ManualWatchClock::stepMs;
    constexpr std::int64_t mib = 1 << 20;
    struct Read
    {
        int medium;                     // -1: none known
        std::optional<double> toldAtMs; // when it is told (stalled, or stopped at the stop); empty: never
    };
    struct Case
    {
        const char* name;
        std::vector<Read> reads;
        // Bytes medium `m` delivers at `atMs` (before the step from there), and before the reads start.
        std::function<std::int64_t (int m, double atMs)> delivered;
        std::int64_t deliveredBefore;
        double runMs;
        std::optional<double> stopAtMs;
    };
    const auto every = [] (std::int64_t bytes, double untilMs = 1.0e9, double fromMs = 0.0)
    { return [=] (int m, double at) { return m == 0 && at > fromMs && at <= untilMs ? bytes : (std::int64_t) 0; }; };
    // Medium 0 delivers every step but for the quiet from `fromMs` to `untilMs`.
    const auto quietBetween = [] (double fromMs, double untilMs)
    { return [=] (int m, double at) { return m == 0 && at > 0.0 && (at <= fromMs || at >= untilMs) ? (std::int64_t) (64 << 10) : (std::int64_t) 0; }; };
    static_assert (MediumPace::wakeMs (limit) == 6000.0 && MediumPace::longestReadQuietMs (limit) == 12000.0);
    const Case cases[] = {
        { "two reads wait while their medium delivers", { { 0, {} }, { 0, {} } }, every (64 << 10), 0, 6000.0, {} },
        { "a medium's first delivery after a long wait", { { 0, {} } }, every (64 << 10, 1.0e9, 4500.0), 0, 10000.0, {} },
        { "a drop-out, then the medium delivers again", { { 0, {} } }, quietBetween (2000.0, 7000.0), 0, 10000.0, {} },
        // Its last delivery at 2 s: stalled 6 s later.
        { "a drop-out that does not end", { { 0, 8000.0 } }, quietBetween (2000.0, 1.0e9), 0, 9500.0, {} },
        // One piece after a quiet of 2.5 s: quiet from 2.5 s for 7.5 s, stalled at 10 s.
        { "a medium whose last quiet was long goes quiet", { { 0, 10000.0 } },
          [] (int m, double at) { return m == 0 && at == 2500.0 ? 4 * mib : (std::int64_t) 0; }, 0, 11000.0, {} },
        { "a hung medium and a read of none beside a moving one", { { 0, {} }, { 1, 6000.0 }, { -1, limit } }, every (64 << 10), 0, 7000.0, {} },
        { "a hung read beside a moving one on its medium", { { 0, 12000.0 } }, every (64 << 10), 0, 13000.0, {} },
        { "a medium that delivered before the watch saw it, then nothing", { { 0, 6000.0 } }, every (0), mib, 7000.0, {} },
        { "a medium that delivers once, then nothing", { { 0, 6500.0 } }, every (mib, step), 0, 7500.0, {} },
        { "the stop, a read of a moving medium", { { 0, 1000.0 } }, every (64 << 10), 0, 3000.0, 0.0 },
    };
    static_assert (WatchedWork::stopGraceMs == 1000.0);
    const auto stuckBefore = workersStillStuck();
    for (size_t k = 0; k < std::size (cases); ++k)
    {
        const auto& c = cases[k];
        SCOPED_TRACE (c.name);
        // Media of this case alone: device numbers no system has, so their read-ahead is the default.
        const platform::MediumKey media[] = { platform::mediumKeyOfDevice (makedev (4000 + (unsigned) k, 11)),
                                             platform::mediumKeyOfDevice (makedev (4000 + (unsigned) k, 12)) };
        platform::countMediumBytes (media[0], c.deliveredBefore);
        Told told;
        ThreadGate gate;
        ManualWatchClock clock;
        std::map<size_t, double> toldAt;
        {
            WatchedWork work ("test it");
            work.setClockForTesting (clock.reader());
            work.setStallLimitForTesting (limit);
            for (size_t r = 0; r < c.reads.size(); ++r)
            {
                const auto medium = c.reads[r].medium < 0 ? platform::noMedium : media[c.reads[r].medium];
                ASSERT_TRUE (work.launch (job ([&gate, medium] (const StopCheck&, juce::String&)
                {
                    // A read of a file on the medium, held until the kernel's piece is in.
                    if (medium != platform::noMedium)
                        platform::noteThreadReadsFrom (medium);
                    DecodeWatch::arm();
                    gate.pass();
                    return WorkOutcome::done;
                }, told.to (juce::String ((int) r)))));
            }
            ASSERT_TRUE (gate.waitUntilReached ((int) c.reads.size()));
            ASSERT_TRUE (clock.advance (0.0));
            for (double at = 0.0; at < c.runMs; at += step)
            {
                if (c.stopAtMs == at)
                    work.stop();
                for (int m = 0; m < 2; ++m)
                    platform::countMediumBytes (media[m], c.delivered (m, at));
                ASSERT_TRUE (clock.advance (step, [&] { return work.runningCount() == 0; }));
                for (size_t r = 0; r < c.reads.size(); ++r)
                    if (toldAt.count (r) == 0 && ! told.now (juce::String ((int) r)).empty())
                        toldAt[r] = at + step;
            }
            for (size_t r = 0; r < c.reads.size(); ++r)
            {
                SCOPED_TRACE (r);
                const auto& read = c.reads[r];
                ASSERT_EQ (toldAt.count (r) != 0, read.toldAtMs.has_value()) << (toldAt.count (r) != 0 ? toldAt[r] : -1.0);
                if (! read.toldAtMs.has_value())
                    continue;
                EXPECT_EQ (toldAt[r], *read.toldAtMs);
                const auto outcome = told.now (juce::String ((int) r)).front();
                EXPECT_EQ (outcome.first, c.stopAtMs.has_value() ? WorkOutcome::stopped : WorkOutcome::failed) << outcome.second;
                if (! c.stopAtMs.has_value())
                {
                    EXPECT_TRUE (outcome.second.startsWith ("stalled: no progress in")) << outcome.second;
                }
            }
            gate.open();
        }
        EXPECT_TRUE (stuckCountReturnsTo (stuckBefore));
    }
}

// A batch tells its owner when it begins waiting for a medium that delivers nothing and when it
// goes on: the medium answers, or the waiting item ends (stalled, or let through). Beside the
// waiting read a second item reads a medium that delivers; it never makes the batch wait, and its
// end is counted in what the batch tells.
TEST (WatchedWork, ABatchTellsWhileItWaitsForItsMedium)
{
    constexpr double limit = 2000.0, runMs = 14000.0;
    struct Case
    {
        const char* name;
        bool knownMedium;   // the read has reached its medium (else it waits in its look or open)
        double answersAtMs; // the medium delivers from then on (0: never)
        double letThroughAtMs;
        std::vector<std::pair<bool, int>> told; // (waiting, items ended) in order
        double waitToldAtMs;
    };
    // Told after the notice; a read of a known medium stalled once the medium was quiet for the
    // wake allowance, one of no known medium at the stall limit.
    static_assert (MediumPace::waitNoticeMs == 1000.0 && MediumPace::wakeMs (limit) == 12000.0 && MediumPace::wakeMs (limit) < runMs);
    const Case cases[] = {
        { "a medium that wakes after 3 s", true, 3000.0, 4000.0, { { true, 1 }, { false, 1 } }, 1000.0 },
        { "a medium that never answers", true, 0.0, 1.0e9, { { true, 1 }, { false, 2 } }, 1000.0 },
        { "a read that has reached no medium yet", false, 0.0, 1500.0, { { true, 1 }, { false, 2 } }, 1000.0 },
    };
    const auto stuckBefore = workersStillStuck();
    for (size_t k = 0; k < std::size (cases); ++k)
    {
        const auto& c = cases[k];
        SCOPED_TRACE (c.name);
        const auto quiet = platform::mediumKeyOfDevice (makedev (4100 + (unsigned) k, 11));
        const auto moving = platform::mediumKeyOfDevice (makedev (4100 + (unsigned) k, 12));
        ThreadGate gate;
        ManualWatchClock clock;
        std::mutex toldLock;
        std::vector<std::pair<bool, int>> told;
        std::vector<double> toldAt;
        std::atomic<double> now { 0.0 };
        std::vector<WorkOutcome> outcomes (2, WorkOutcome::released);
        {
            WatchedWork work ("test it");
            work.setClockForTesting (clock.reader());
            work.setStallLimitForTesting (limit);
            std::atomic<bool> batchReturned { false };
            std::thread owner ([&]
            {
                work.runBatch (2, 2, [&] (int index, const StopCheck&, juce::String&)
                {
                    if (index == 1)
                    {
                        // A read of a medium that delivers, done at once.
                        platform::noteThreadReadsFrom (moving);
                        DecodeWatch::arm();
                        return WorkOutcome::done;
                    }
                    if (c.knownMedium)
                        platform::noteThreadReadsFrom (quiet);
                    DecodeWatch::arm();
                    gate.pass();
                    return WorkOutcome::done;
                }, [&] (int index, WorkOutcome outcome, const juce::String&) { outcomes[(size_t) index] = outcome; }, {}, {},
                [&] (bool waiting, int ended)
                {
                    const std::scoped_lock lock (toldLock);
                    EXPECT_FALSE (batchReturned.load()) << "told after the batch";
                    told.emplace_back (waiting, ended);
                    toldAt.push_back (now.load());
                });
                batchReturned = true;
            });
            ASSERT_TRUE (gate.waitUntilReached (1));
            ASSERT_TRUE (clock.advance (0.0));
            for (double at = 0.0; at < runMs && ! batchReturned.load(); at += ManualWatchClock::stepMs)
            {
                if (at >= c.letThroughAtMs)
                    gate.open();
                if (c.answersAtMs > 0.0 && at >= c.answersAtMs)
                    platform::countMediumBytes (quiet, 64 << 10);
                now = at + ManualWatchClock::stepMs;
                clock.advance (ManualWatchClock::stepMs, [&] { return work.runningCount() == 0; });
            }
            gate.open();
            owner.join();
        }
        EXPECT_EQ (told, c.told);
        if (! toldAt.empty())
        {
            EXPECT_EQ (toldAt.front(), c.waitToldAtMs);
        }
        if (c.answersAtMs > 0.0 && toldAt.size() > 1)
        {
            EXPECT_EQ (toldAt[1], c.answersAtMs + ManualWatchClock::stepMs) << "told it goes on as its medium answered";
        }
        EXPECT_EQ (outcomes[0], c.letThroughAtMs > runMs ? WorkOutcome::failed : WorkOutcome::done);
        EXPECT_EQ (outcomes[1], WorkOutcome::done);
        EXPECT_TRUE (stuckCountReturnsTo (stuckBefore));
    }
}

// A batch under a thread limit: with some threads to be had every item runs, at most that many at
// once; with none every item is told why at once; a stop leaves the items not started stopped.
TEST (WatchedWork, ABatchRunsEveryItemOrSaysWhyNot)
{
    for (const int allowed : { 0, 1, 3 })
    {
        SCOPED_TRACE (allowed);
        std::atomic<int> live { 0 }, most { 0 };
        WatchedWork work ("test it", [&] (std::function<void()> body)
        {
            if (live.load() >= allowed)
                return false;
            ++live;
            std::thread ([&live, body = std::move (body)] { body(); --live; }).detach();
            return true;
        });
        constexpr int items = 12;
        std::vector<std::pair<WorkOutcome, juce::String>> outcomes (items, { WorkOutcome::stopped, "untold" });
        std::atomic<int> running { 0 };
        work.runBatch (items, 8, [&] (int, const StopCheck&, juce::String&)
        {
            const auto now = ++running;
            for (int seen = most.load(); now > seen && ! most.compare_exchange_weak (seen, now);)
                ;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            --running;
            return WorkOutcome::done;
        }, [&] (int index, WorkOutcome outcome, const juce::String& why) { outcomes[(size_t) index] = { outcome, why }; });
        for (int i = 0; i < items; ++i)
        {
            if (allowed == 0)
            {
                EXPECT_EQ (outcomes[(size_t) i].first, WorkOutcome::failed) << i;
                EXPECT_TRUE (outcomes[(size_t) i].second.startsWith ("no thread to test it (")) << outcomes[(size_t) i].second;
            }
            else
            {
                EXPECT_EQ (outcomes[(size_t) i].first, WorkOutcome::done) << i << " " << outcomes[(size_t) i].second;
            }
        }
        EXPECT_LE (most.load(), allowed);
        while (live.load() > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    WatchedWork work ("test it");
    std::atomic<bool> stopNow { false };
    std::vector<WorkOutcome> outcomes (6, WorkOutcome::done);
    work.runBatch (6, 1, [&] (int index, const StopCheck&, juce::String&)
    {
        if (index == 1)
            stopNow = true;
        return WorkOutcome::done;
    }, [&] (int index, WorkOutcome outcome, const juce::String&) { outcomes[(size_t) index] = outcome; }, [&] { return stopNow.load(); });
    EXPECT_EQ (outcomes[0], WorkOutcome::done);
    EXPECT_EQ (outcomes[1], WorkOutcome::done);
    for (size_t i = 2; i < outcomes.size(); ++i)
        EXPECT_EQ (outcomes[i], WorkOutcome::stopped) << i;
}

// The FLAC open searches its input for the stream's marker: over 64 MiB of something else that
// search is long. Each of its reads is a sign of life, so a short stall limit does not let it go,
// and it sees its stop: an open told to stop ends without a reader.
TEST (WatchedWork, TheFlacMarkerSearchIsNoStallAndSeesItsStop)
{
    const auto junk = juce::File::createTempFile (".flac");
    {
        juce::FileOutputStream out (junk);
        ASSERT_TRUE (out.openedOk());
    }
    ASSERT_EQ (::truncate (junk.getFullPathName().toRawUTF8(), (off_t) 64 << 20), 0);
    Told told;
    std::atomic<bool> stopNow { false };
    std::atomic<int> reads { 0 };
    {
        WatchedWork work ("open it");
        work.setStallLimitForTesting (150.0);
        ASSERT_TRUE (work.launch (job ([&] (const StopCheck&, juce::String& why)
        {
            auto reader = openRegularFileReader (sharedStemFormats(), junk, &why);
            return reader == nullptr ? WorkOutcome::failed : WorkOutcome::done;
        }, told.to ("whole search"))));
        const auto searched = told.of ("whole search");
        ASSERT_EQ (searched.size(), 1u);
        EXPECT_EQ (searched[0].first, WorkOutcome::failed);
        EXPECT_FALSE (searched[0].second.contains ("stalled")) << searched[0].second;

        auto stopped = job ([&] (const StopCheck&, juce::String& why)
        {
            auto reader = openRegularFileReader (sharedStemFormats(), junk, &why, [&] { return ++reads > 20; });
            return reader == nullptr ? WorkOutcome::failed : WorkOutcome::done;
        }, told.to ("stopped search"));
        ASSERT_TRUE (work.launch (std::move (stopped)));
        const auto ended = told.of ("stopped search");
        ASSERT_EQ (ended.size(), 1u);
        EXPECT_EQ (ended[0].first, WorkOutcome::failed) << "no reader";
        EXPECT_GT (reads.load(), 20) << "the search never asked its stop";
        EXPECT_LT (reads.load(), 200) << "the search went on after its stop";
    }
    junk.deleteFile();
}
} // namespace
} // namespace quorvelle::test

namespace quorvelle::test
{
// A look at a file that has not answered (its lookup, its open, a stat on a disk that must wake
// even for that) waits as a read of a medium that has delivered nothing: told as waiting once quiet
// for the notice, stalled only at the wake bound (six limits), whatever other media deliver. A
// read of no known medium (a format's own code) is still judged alone, at the limit.
TEST (MediumPace, ALookThatHasNotAnsweredIsGivenAsLongAsAWakingMedium)
{
    constexpr double limit = 5000.0;
    MediumPace pace;
    pace.turn (100.0, { platform::lookingAtMedium, platform::noMedium });
    const struct
    {
        const char* name;
        platform::MediumKey medium;
        double quietMs;
        bool waiting, stalled;
    } rows[] = {
        { "a look, quiet under the notice", platform::lookingAtMedium, 900.0, false, false },
        { "a look, quiet for the notice", platform::lookingAtMedium, 1000.0, true, false },
        { "a look, quiet past the limit", platform::lookingAtMedium, 20000.0, true, false },
        { "a look, quiet just under the wake bound", platform::lookingAtMedium, 29900.0, true, false },
        { "a look, quiet for the wake bound", platform::lookingAtMedium, 30000.0, true, true },
        { "no known medium, under the limit", platform::noMedium, 4900.0, false, false },
        { "no known medium, at the limit", platform::noMedium, 5000.0, false, true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (pace.isWaiting (row.medium, row.quietMs, limit), row.waiting);
        EXPECT_EQ (pace.isStalled (row.medium, row.quietMs, limit), row.stalled);
    }
    EXPECT_EQ (pace.allowedQuietMs (platform::lookingAtMedium, limit), MediumPace::wakeMs (limit));
}
} // namespace quorvelle::test
