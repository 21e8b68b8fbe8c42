// The stem-decoding pool on its own: scripted stems decoded on several workers, without an engine
// or a device. Results land in the slot of their stem, a failing stem costs itself or the run as
// its outcome says, a stop ends every worker, and progress numbers leave in order.
#include "audio/loading/StemDecodePool.h"

#include "audio/loading/DecodeMemory.h"

#include "tests/audio/engine/ScriptedFormat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

using namespace quorvelle;
using Outcome = StemDecodePool::Outcome;

namespace
{
// Scripted stems in a temporary folder, decoded through the pool's reader entry point.
class StemDecodePoolTest : public ::testing::Test
{
protected:
    StemDecodePoolTest()
    {
        folder.createDirectory();
        formats.registerFormat (new test::ScriptedFormat(), false);
    }
    ~StemDecodePoolTest() override { folder.deleteRecursively(); }

    juce::String stem (const juce::String& name, double rate, juce::int64 length, juce::int64 failAt = -1)
    {
        return test::writeScriptedStem (folder.getChildFile (name + ".scripted"), rate, 16, length, failAt).getFullPathName();
    }

    // Opens and decodes `url` whole at the pool's song rate: `decoded` with the samples in `slot`,
    // `failed` when it does not open or its read fails.
    Outcome decode (StemDecodePool& pool, const juce::String& url, std::vector<Int16ChannelData>& slot, const StopCheck& stop)
    {
        juce::MemoryBlock fetched;
        auto reader = openPooledStem (formats, url, { "Test: ", false, 0, 0.0 }, fetched, nullptr, stop);
        if (reader == nullptr)
            return Outcome::failed;
        pool.songRate (reader->sampleRate);
        return readAllToInt16 (reader.get(), slot, stop) ? Outcome::decoded : Outcome::failed;
    }

    juce::File folder { juce::File::createTempFile ("stem-pool") };
    juce::AudioFormatManager formats;
};

// Waits until `done` turns true or the bound passes (the bound only catches a hang).
template <typename Condition>
bool waitFor (Condition done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (! done())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}
} // namespace

TEST (StemDecodePoolWorkers, CountIsItemsBoundedByCpusAndEight)
{
    struct Case
    {
        int items, cpus, expected;
    };
    for (const auto& c : std::initializer_list<Case> { { 0, 4, 1 }, { 1, 4, 1 }, { 3, 4, 3 }, { 16, 4, 4 }, { 16, 32, 8 }, { 5, 1, 1 }, { 1, 0, 1 }, { 1, -3, 1 } })
        EXPECT_EQ (StemDecodePool::workerCount (c.items, c.cpus), c.expected) << c.items << " items, " << c.cpus << " cpus";
    EXPECT_GE (StemDecodePool::workerCount (64), 1);
    EXPECT_LE (StemDecodePool::workerCount (64), 8);
}

// Every stem lands in its own slot whatever the worker that took it, each is counted once, and the
// song takes the rate of the first stem that has one (with one worker: the first in the list).
TEST_F (StemDecodePoolTest, ResultsLandInTheirStemsSlotsAndTheRateIsTheFirstStems)
{
    struct Stem
    {
        double rate;
        juce::int64 length;
    };
    const std::vector<Stem> stems { { 48000, 1000 }, { 44100, 3000 }, { 48000, 2500 }, { 44100, 10 }, { 48000, 7000 }, { 44100, 4096 } };
    std::vector<juce::String> urls;
    for (size_t i = 0; i < stems.size(); ++i)
        urls.push_back (stem ("s" + juce::String ((int) i), stems[i].rate, stems[i].length));

    for (const int workers : { 1, 3, 8 })
    {
        StemDecodePool pool;
        std::vector<std::vector<Int16ChannelData>> slots (stems.size());
        std::vector<int> progress;
        StemDecodePool::Hooks hooks;
        hooks.decodeStem = [&] (int i, const StopCheck& stop) { return decode (pool, urls[(size_t) i], slots[(size_t) i], stop); };
        hooks.onProgress = [&] (int done, int total)
        {
            EXPECT_EQ (total, (int) stems.size());
            progress.push_back (done);
        };
        pool.run ((int) stems.size(), workers, 22050.0, hooks, {});

        EXPECT_FALSE (pool.wasEnded());
        EXPECT_EQ (pool.finishedCount(), (int) stems.size());
        EXPECT_EQ (pool.outcomes(), std::vector<Outcome> (stems.size(), Outcome::decoded));
        for (size_t i = 0; i < stems.size(); ++i)
        {
            ASSERT_EQ (slots[i].size(), 1u) << "stem " << i << ", " << workers << " workers";
            EXPECT_EQ (slots[i][0].numSamples, stems[i].length) << "stem " << i << ", " << workers << " workers";
        }
        EXPECT_EQ (progress, (std::vector<int> { 0, 1, 2, 3, 4, 5 })) << workers << " workers";
        if (workers == 1)
            EXPECT_EQ (pool.songRate(), 48000.0);
        else
            EXPECT_TRUE (pool.songRate() == 48000.0 || pool.songRate() == 44100.0);
    }
}

// A stem that fails alone (missing, or its read fails mid-way) is counted and the rest still
// decode; a stem that ends the run stops every worker from taking another; a throwing stem gets
// the outcome its hook gives. The rate falls back to the default when no stem opens.
TEST_F (StemDecodePoolTest, AFailingStemCostsItselfOrTheRunAsItsOutcomeSays)
{
    const auto good = stem ("good", 44100, 2000);
    const auto badRead = stem ("bad", 44100, 50000, 20000);
    const auto missing = folder.getChildFile ("missing.scripted").getFullPathName();

    struct Case
    {
        const char* name;
        std::vector<juce::String> urls;
        Outcome onFailure;
        int throwAt; // -1: none
        std::vector<Outcome> expected;
        int finished;
    };
    const std::vector<Case> cases {
        { "missing stem costs itself", { good, missing, good }, Outcome::failed, -1, { Outcome::decoded, Outcome::failed, Outcome::decoded }, 3 },
        { "failed read costs itself", { badRead, good, good }, Outcome::failed, -1, { Outcome::failed, Outcome::decoded, Outcome::decoded }, 3 },
        { "skipped stem not counted", { good, missing, good }, Outcome::skipped, -1, { Outcome::decoded, Outcome::skipped, Outcome::decoded }, 2 },
        { "failed read ends the run", { good, badRead, good, good }, Outcome::endsRun, -1,
          { Outcome::decoded, Outcome::endsRun, Outcome::notRun, Outcome::notRun }, 1 },
        { "thrown stem costs itself", { good, good, good }, Outcome::failed, 1, { Outcome::decoded, Outcome::failed, Outcome::decoded }, 3 },
        { "thrown stem ends the run", { good, good, good }, Outcome::endsRun, 0, { Outcome::endsRun, Outcome::notRun, Outcome::notRun }, 0 },
    };
    for (const auto& c : cases)
    {
        StemDecodePool pool;
        std::vector<std::vector<Int16ChannelData>> slots (c.urls.size());
        std::vector<std::optional<juce::String>> thrown;
        StemDecodePool::Hooks hooks;
        hooks.decodeStem = [&] (int i, const StopCheck& stop)
        {
            if (i == c.throwAt)
                throw std::runtime_error ("scripted");
            const auto outcome = decode (pool, c.urls[(size_t) i], slots[(size_t) i], stop);
            return outcome == Outcome::failed ? c.onFailure : outcome;
        };
        hooks.onStemException = [&] (int, const std::optional<juce::String>& what)
        {
            thrown.push_back (what);
            return c.onFailure;
        };
        // One worker: the stems are taken in request order, so the stems after an ended run stay untaken.
        pool.run ((int) c.urls.size(), 1, 32000.0, hooks, {});

        EXPECT_EQ (pool.outcomes(), c.expected) << c.name;
        EXPECT_EQ (pool.finishedCount(), c.finished) << c.name;
        EXPECT_EQ (pool.wasEnded(), c.onFailure == Outcome::endsRun) << c.name;
        ASSERT_EQ (thrown.size(), c.throwAt >= 0 ? 1u : 0u) << c.name;
        if (! thrown.empty())
        {
            EXPECT_EQ (thrown[0], std::optional<juce::String> ("scripted")) << c.name;
        }
    }

    // With several workers, a worker busy while another stem ends the run takes no further stem.
    {
        StemDecodePool pool;
        StemDecodePool::Hooks hooks;
        hooks.decodeStem = [&pool] (int i, const StopCheck&)
        {
            if (i == 0)
                return Outcome::endsRun;
            // Stem 1 finishes only once the run has ended (the bound only catches a hang).
            EXPECT_TRUE (waitFor ([&pool] { return pool.wasEnded(); }));
            return Outcome::decoded;
        };
        pool.run (6, 2, 44100.0, hooks, {});
        // Stem 1 is untaken when its worker started only after the end.
        const auto& outcomes = pool.outcomes();
        EXPECT_EQ (outcomes[0], Outcome::endsRun);
        EXPECT_TRUE (outcomes[1] == Outcome::decoded || outcomes[1] == Outcome::notRun);
        EXPECT_EQ (std::vector<Outcome> (outcomes.begin() + 2, outcomes.end()), std::vector<Outcome> (4, Outcome::notRun));
    }

    // A throw that is not a std::exception reaches the hook without a text; with no hook it ends the run.
    for (const bool withHook : { true, false })
    {
        StemDecodePool pool;
        std::optional<juce::String> seen = juce::String ("unset");
        StemDecodePool::Hooks hooks;
        hooks.decodeStem = [] (int, const StopCheck&) -> Outcome { throw 42; };
        if (withHook)
            hooks.onStemException = [&] (int, const std::optional<juce::String>& what)
            {
                seen = what;
                return Outcome::failed;
            };
        pool.run (2, 1, 32000.0, hooks, {});
        EXPECT_EQ (pool.songRate(), 32000.0);
        if (withHook)
        {
            EXPECT_FALSE (seen.has_value());
            EXPECT_EQ (pool.outcomes(), (std::vector<Outcome> { Outcome::failed, Outcome::failed }));
        }
        else
        {
            EXPECT_TRUE (pool.wasEnded());
            EXPECT_EQ (pool.outcomes(), (std::vector<Outcome> { Outcome::endsRun, Outcome::notRun }));
        }
    }
}

// A stop while every worker is inside a decode: each sees it through the run's stop check, the
// run returns (its threads joined) and no stem waiting in the list is taken. Stems that were
// still decoding count as ended runs, never as decoded.
TEST_F (StemDecodePoolTest, AStopInTheMiddleEndsEveryWorkerAndTakesNoMoreStems)
{
    constexpr int numStems = 12, workers = 3;
    std::atomic<bool> stopRequested { false };
    std::atomic<int> inside { 0 }, taken { 0 };
    StemDecodePool pool;
    StemDecodePool::Hooks hooks;
    hooks.decodeStem = [&] (int, const StopCheck& stop)
    {
        ++taken;
        ++inside;
        // A decode that goes on until it is told to stop (the bound only catches a hang).
        waitFor ([&] { return stop(); });
        return stop() ? Outcome::endsRun : Outcome::decoded;
    };
    auto finished = std::async (std::launch::async, [&]
    {
        pool.run (numStems, workers, 44100.0, hooks, StopCheck { [&] { return stopRequested.load(); } });
    });

    ASSERT_TRUE (waitFor ([&] { return inside.load() == workers; }));
    stopRequested = true;
    ASSERT_EQ (finished.wait_for (std::chrono::seconds (30)), std::future_status::ready) << "the pool did not return after its stop";
    finished.get();

    EXPECT_EQ (taken.load(), workers);
    EXPECT_EQ (pool.finishedCount(), 0);
    int ended = 0, notRun = 0;
    for (const auto outcome : pool.outcomes())
    {
        ended += outcome == Outcome::endsRun ? 1 : 0;
        notRun += outcome == Outcome::notRun ? 1 : 0;
    }
    EXPECT_EQ (ended, workers);
    EXPECT_EQ (notRun, numStems - workers);

    // A stop already set before the run: no stem is taken at all.
    StemDecodePool stopped;
    std::atomic<int> calls { 0 };
    StemDecodePool::Hooks counting;
    counting.decodeStem = [&] (int, const StopCheck&)
    {
        ++calls;
        return Outcome::decoded;
    };
    stopped.run (5, 2, 44100.0, counting, StopCheck { [] { return true; } });
    EXPECT_EQ (calls.load(), 0);
    EXPECT_EQ (stopped.outcomes(), std::vector<Outcome> (5, Outcome::notRun));
}

// Progress numbers leave one by one in order while stems finish out of order on several workers:
// each number is given once, under the pool's lock, after its stem's slot was written.
TEST_F (StemDecodePoolTest, ProgressNumbersLeaveInOrderWhileStemsFinishOutOfOrder)
{
    constexpr int numStems = 24;
    std::vector<int> slots (numStems, 0);
    std::vector<int> progress;
    std::atomic<int> insideProgress { 0 };
    bool overlapped = false;
    StemDecodePool pool;
    StemDecodePool::Hooks hooks;
    hooks.decodeStem = [&] (int i, const StopCheck&)
    {
        // Later stems finish first: stem i waits (numStems - i) * 200 us.
        std::this_thread::sleep_for (std::chrono::microseconds ((numStems - i) * 200));
        slots[(size_t) i] = i + 1;
        return i % 5 == 4 ? Outcome::failed : (i % 7 == 6 ? Outcome::skipped : Outcome::decoded);
    };
    hooks.onProgress = [&] (int done, int total)
    {
        overlapped = overlapped || insideProgress.fetch_add (1) != 0;
        EXPECT_EQ (total, numStems);
        progress.push_back (done);
        std::this_thread::sleep_for (std::chrono::microseconds (100));
        --insideProgress;
    };
    pool.run (numStems, 6, 44100.0, hooks, {});

    int counted = 0;
    for (int i = 0; i < numStems; ++i)
    {
        EXPECT_EQ (slots[(size_t) i], i + 1);
        counted += pool.outcomes()[(size_t) i] == Outcome::skipped ? 0 : 1;
    }
    std::vector<int> expected ((size_t) counted);
    std::iota (expected.begin(), expected.end(), 0);
    EXPECT_EQ (progress, expected);
    EXPECT_EQ (pool.finishedCount(), counted);
    EXPECT_FALSE (overlapped);
}

// A pool runs again from a clean state: outcomes, counts, the end flag and the rate are its run's.
TEST_F (StemDecodePoolTest, ASecondRunStartsClean)
{
    StemDecodePool pool;
    StemDecodePool::Hooks ending;
    ending.decodeStem = [&pool] (int, const StopCheck&)
    {
        pool.songRate (96000.0);
        return Outcome::endsRun;
    };
    pool.run (3, 1, 44100.0, ending, {});
    ASSERT_TRUE (pool.wasEnded());
    ASSERT_EQ (pool.songRate(), 96000.0);

    StemDecodePool::Hooks fine;
    fine.decodeStem = [] (int, const StopCheck&) { return Outcome::decoded; };
    pool.run (2, 2, 48000.0, fine, {});
    EXPECT_FALSE (pool.wasEnded());
    EXPECT_EQ (pool.finishedCount(), 2);
    EXPECT_EQ (pool.outcomes(), (std::vector<Outcome> { Outcome::decoded, Outcome::decoded }));
    EXPECT_EQ (pool.songRate(), 48000.0);
    EXPECT_EQ (pool.songRate (22050.0), 22050.0);
    EXPECT_EQ (pool.songRate (32000.0), 22050.0);
}

// A decode stuck in code that never asks its stop check (a decoder looping inside a library) is
// abandoned once it has been quiet for the stall bound: the hook reports its stem, a new worker
// takes the stems that remain, and the run returns while the stuck code still runs; when that code
// returns at last it changes nothing of the run. A stem that is slow before its bytes reach a
// format (a fetch: the watch is not armed) is waited for. Told to stop, the run waits for a stuck
// decode only the stop's grace.
TEST_F (StemDecodePoolTest, AStuckDecodeIsAbandonedAndTheRestOfTheSongDecodes)
{
    struct Gate
    {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        std::atomic<bool> entered { false }, returned { false };
        void release()
        {
            const std::scoped_lock sl (lock);
            open = true;
            opened.notify_all();
        }
    };
    // What the count of stuck workers was while the stuck worker's thread was ending (its
    // thread-locals going, after its function returned): the quit must not count it out before.
    static std::atomic<int> stuckWhileItsThreadEnded { -1 };
    struct EndOfThread
    {
        ~EndOfThread() { stuckWhileItsThreadEnded = StemDecodePool::workersStillStuck(); }
    };
    // Stem 0 arms its watch and then blocks until its gate opens, asking no stop check.
    const auto stuckAt0 = [] (std::shared_ptr<Gate> gate, std::function<Outcome (int, const StopCheck&)> others)
    {
        return [gate, others] (int index, const StopCheck& stop)
        {
            if (index != 0)
                return others (index, stop);
            static thread_local EndOfThread endOfThread;
            (void) endOfThread;
            DecodeWatch::arm();
            gate->entered = true;
            std::unique_lock ul (gate->lock);
            gate->opened.wait (ul, [&] { return gate->open; });
            gate->returned = true;
            return Outcome::decoded;
        };
    };

    {
        auto gate = std::make_shared<Gate>();
        std::atomic<bool> stallReported { false };
        std::vector<int> stalled;
        double quietMs = 0.0;
        bool stopping = true;
        StemDecodePool pool;
        StemDecodePool::Hooks hooks;
        hooks.decodeStem = stuckAt0 (gate, [&stallReported] (int index, const StopCheck& stop)
        {
            // Stem 1 is slow before any format sees its bytes: it asks no check until the stall is out.
            if (index == 1)
                waitFor ([&] { return stallReported.load(); });
            return stop() ? Outcome::endsRun : Outcome::decoded;
        });
        hooks.onStemStalled = [&] (int index, double quiet, bool stoppingNow, StemDecodePool::KeptAlive&)
        {
            stalled.push_back (index);
            quietMs = quiet;
            stopping = stoppingNow;
            stallReported = true;
            return Outcome::failed;
        };
        pool.run (4, 2, 44100.0, hooks, StopCheck { [] { return false; } });

        EXPECT_FALSE (gate->returned.load()) << "the run waited for the stuck decode";
        EXPECT_EQ (stalled, std::vector<int> { 0 });
        EXPECT_GE (quietMs, StemDecodePool::stallMs);
        EXPECT_FALSE (stopping);
        EXPECT_EQ (pool.outcomes(), (std::vector<Outcome> { Outcome::failed, Outcome::decoded, Outcome::decoded, Outcome::decoded }));
        EXPECT_EQ (pool.finishedCount(), 4);
        EXPECT_EQ (pool.abandonedCount(), 1);
        EXPECT_EQ (StemDecodePool::workersStillStuck(), 1);

        stuckWhileItsThreadEnded = -1;
        gate->release();
        ASSERT_TRUE (waitFor ([] { return StemDecodePool::workersStillStuck() == 0; }));
        EXPECT_TRUE (gate->returned.load());
        EXPECT_EQ (stuckWhileItsThreadEnded.load(), 1) << "counted out only once its thread had ended";
        EXPECT_EQ (pool.outcomes()[0], Outcome::failed);
        EXPECT_EQ (pool.finishedCount(), 4);
    }

    {
        auto gate = std::make_shared<Gate>();
        std::atomic<bool> stopRequested { false };
        std::vector<bool> stoppingSeen;
        StemDecodePool pool;
        StemDecodePool::Hooks hooks;
        hooks.decodeStem = stuckAt0 (gate, [] (int, const StopCheck& stop)
        {
            waitFor ([&] { return stop(); });
            return Outcome::endsRun;
        });
        hooks.onStemStalled = [&] (int, double, bool stoppingNow, StemDecodePool::KeptAlive&)
        {
            stoppingSeen.push_back (stoppingNow);
            return Outcome::endsRun;
        };
        auto finished = std::async (std::launch::async, [&]
        {
            pool.run (3, 2, 44100.0, hooks, StopCheck { [&] { return stopRequested.load(); } });
        });
        ASSERT_TRUE (waitFor ([&] { return gate->entered.load(); }));
        stopRequested = true;
        ASSERT_EQ (finished.wait_for (std::chrono::seconds (30)), std::future_status::ready) << "the run waited for the stuck decode";
        finished.get();
        // Abandoned for the stop, not for a stall.
        EXPECT_EQ (stoppingSeen, std::vector<bool> { true });
        EXPECT_FALSE (gate->returned.load());
        gate->release();
        ASSERT_TRUE (waitFor ([] { return StemDecodePool::workersStillStuck() == 0; }));
    }
}

// A stem read whole whose worker is still closing its reader (an MP3 reader's buffers freed on a busy
// machine) well past the stall limit: it finishes its work, no read of it waits, so it is neither
// stalled nor a wait for its medium, and its stem is decoded.
TEST_F (StemDecodePoolTest, AStemReadWholeWhileItsReaderStillClosesIsNoStall)
{
    std::vector<int> stalled;
    std::vector<bool> waits;
    StemDecodePool pool;
    StemDecodePool::Hooks hooks;
    hooks.decodeStem = [] (int index, const StopCheck& stop)
    {
        DecodeWatch::arm();
        if (stop())
            return Outcome::endsRun;
        if (index == 0)
        {
            DecodeWatch::finishing();
            std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (StemDecodePool::stallMs + 2000.0));
        }
        return Outcome::decoded;
    };
    hooks.onStemStalled = [&] (int index, double, bool, StemDecodePool::KeptAlive&)
    {
        stalled.push_back (index);
        return Outcome::failed;
    };
    hooks.onMediumWait = [&] (bool waiting) { waits.push_back (waiting); };
    pool.run (2, 2, 44100.0, hooks, StopCheck { [] { return false; } });

    EXPECT_TRUE (stalled.empty()) << "stem " << stalled[0] << " was judged stalled while it closed";
    EXPECT_EQ (pool.outcomes(), (std::vector<Outcome> { Outcome::decoded, Outcome::decoded }));
    EXPECT_EQ (pool.abandonedCount(), 0);
    EXPECT_TRUE (waits.empty()) << "the load was said to wait for its medium";
}

// The watch counts only time in which the program could run. A turn of its loop that took far
// longer than its wait (the whole program held: stopped by a signal, a suspended machine, heavy
// swapping) counts no more than a normal turn and a little slack, so a decode that was quiet only
// across such a pause is not abandoned; turns that are merely late on a loaded machine count whole,
// and a decode quiet through them is abandoned as before.
TEST_F (StemDecodePoolTest, APauseOfTheWholeProgramIsNoStall)
{
    const struct
    {
        const char* name;
        // How far the watch's clock moves at each of its turns once the stem is armed (the last repeats).
        std::vector<double> turnsMs;
        // The stem stays quiet through the turns of the script, or (false) until it is abandoned.
        bool wakesAfterScript;
        bool abandoned;
    } cases[] = {
        { "held 6 s", { 100, 100, 6000, 100, 100 }, true, false },
        { "held 60 s, then 6 s", { 100, 60000, 100, 100, 6000, 100 }, true, false },
        { "every turn late on a loaded machine", { 300 }, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::mutex clockLock;
        double now = 0.0;
        size_t turnsTaken = 0;
        std::atomic<bool> armed { false }, stalled { false };
        std::atomic<size_t> turnsSeen { 0 };
        StemDecodePool pool;
        pool.setClockForTesting ([&]
        {
            const std::scoped_lock sl (clockLock);
            // Before the stem is armed the clock moves as a normal turn does.
            now += armed ? c.turnsMs[std::min (turnsTaken++, c.turnsMs.size() - 1)] : 100.0;
            turnsSeen = turnsTaken;
            return now;
        });
        double quietMs = 0.0;
        StemDecodePool::Hooks hooks;
        // The stem shows no sign of life (asks no stop check) until the script has been played,
        // as a worker of a stopped program does, or until it has been abandoned.
        hooks.decodeStem = [&] (int, const StopCheck& stop)
        {
            DecodeWatch::arm();
            armed = true;
            EXPECT_TRUE (waitFor ([&] { return stalled.load() || (c.wakesAfterScript && turnsSeen.load() > c.turnsMs.size()); }));
            return stop() ? Outcome::endsRun : Outcome::decoded;
        };
        hooks.onStemStalled = [&] (int, double quiet, bool, StemDecodePool::KeptAlive&)
        {
            quietMs = quiet;
            stalled = true;
            return Outcome::failed;
        };
        pool.run (1, 1, 44100.0, hooks, StopCheck { [] { return false; } });

        EXPECT_EQ (pool.abandonedCount(), c.abandoned ? 1 : 0);
        EXPECT_EQ (pool.outcomes(), std::vector<Outcome> { c.abandoned ? Outcome::failed : Outcome::decoded });
        if (c.abandoned)
        {
            EXPECT_GE (quietMs, StemDecodePool::stallMs);
            ASSERT_TRUE (waitFor ([] { return StemDecodePool::workersStillStuck() == 0; }));
        }
    }
}

// A stem stuck in a read keeps no claim once the pool abandons it: the memory it claimed and never
// made resident refuses no later load, and its own release, when its read returns at last, takes
// nothing from the claims made since.
TEST_F (StemDecodePoolTest, AnAbandonedStemsClaimRefusesNoLaterLoad)
{
    const int64_t mib = 1048576;
    // 1,000 MiB free on a 4 GiB machine: 400 MiB can be claimed over the 600 MiB reserve.
    setDecodeMemoryProbesForTesting ([=] { return 1000 * mib; }, [=] { return 4096 * mib - 1; });
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> returned { false };
    std::atomic<int64_t> claimedWhileStuck { -1 };

    {
        StemDecodePool pool;
        StemDecodePool::Hooks hooks;
        hooks.decodeStem = [&] (int index, const StopCheck& stop)
        {
            if (index != 0)
                return stop() ? Outcome::endsRun : Outcome::decoded;
            // 300 MiB claimed, 100 MiB of it resident, then a read that blocks.
            auto claim = claimDecodeMemory (300 * mib);
            claim.releasePart (100 * mib);
            DecodeWatch::arm();
            claimedWhileStuck = claimedDecodeBytes();
            std::unique_lock ul (lock);
            opened.wait (ul, [&] { return open; });
            returned = true;
            return stop() ? Outcome::endsRun : Outcome::decoded;
        };
        pool.run (2, 2, 44100.0, hooks, StopCheck { [] { return false; } });
        EXPECT_EQ (pool.abandonedCount(), 1);
    }
    EXPECT_EQ (claimedWhileStuck.load(), 200 * mib);
    EXPECT_FALSE (returned.load());
    EXPECT_EQ (claimedDecodeBytes(), 0);
    // The next song's 400 MiB fit as if the stuck stem had claimed nothing.
    auto next = claimDecodeMemory (400 * mib);
    EXPECT_TRUE (next.isAdmitted()) << next.refusal();

    {
        const std::scoped_lock sl (lock);
        open = true;
        opened.notify_all();
    }
    ASSERT_TRUE (waitFor ([] { return StemDecodePool::workersStillStuck() == 0; }));
    EXPECT_TRUE (returned.load());
    EXPECT_EQ (claimedDecodeBytes(), 400 * mib);
    next.release();
    setDecodeMemoryProbesForTesting ({}, {});
}

// Under a thread limit the pool works with the threads it gets: with at least one every stem is
// decoded; with none, every stem fails with that reason through the exception hook, and the run
// still returns (nothing thrown, nothing decoded on the caller's thread). A thread that cannot be
// made is the same whether the system refuses it or the memory for it is lacking.
TEST_F (StemDecodePoolTest, AThreadLimitCostsTimeNeverAStemOrTheProcess)
{
    std::vector<juce::String> urls;
    for (int i = 0; i < 6; ++i)
        urls.push_back (stem ("t" + juce::String (i), 44100, 3000 + i));

    for (const bool outOfMemory : { false, true })
    for (const int threadsAllowed : { 0, 1, 2 })
    {
        SCOPED_TRACE (outOfMemory ? "bad_alloc" : "system_error");
        StemDecodePool pool;
        int started = 0;
        pool.setThreadStartForTesting ([&started, threadsAllowed, outOfMemory] (const std::function<void()>& job)
        {
            if (started >= threadsAllowed)
            {
                if (outOfMemory)
                    throw std::bad_alloc();
                throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));
            }
            ++started;
            return std::thread (job);
        });
        std::vector<std::vector<Int16ChannelData>> slots (urls.size());
        std::vector<juce::String> failures ((size_t) urls.size());
        const auto caller = std::this_thread::get_id();
        StemDecodePool::Hooks hooks;
        hooks.decodeStem = [&] (int i, const StopCheck& stop)
        {
            EXPECT_NE (std::this_thread::get_id(), caller);
            return decode (pool, urls[(size_t) i], slots[(size_t) i], stop);
        };
        hooks.onStemException = [&] (int i, const std::optional<juce::String>& what)
        {
            failures[(size_t) i] = what.value_or ("(none)");
            return Outcome::failed;
        };
        pool.run ((int) urls.size(), 4, 44100.0, hooks, {});

        EXPECT_FALSE (pool.threadRefusal().isEmpty()) << threadsAllowed << " threads";
        EXPECT_EQ (pool.finishedCount(), (int) urls.size()) << threadsAllowed << " threads";
        for (size_t i = 0; i < urls.size(); ++i)
        {
            if (threadsAllowed > 0)
            {
                EXPECT_EQ (pool.outcomes()[i], Outcome::decoded) << "stem " << i << ", " << threadsAllowed << " threads";
                ASSERT_EQ (slots[i].size(), 1u);
                EXPECT_EQ (slots[i][0].numSamples, 3000 + (int) i);
            }
            else
            {
                EXPECT_EQ (pool.outcomes()[i], Outcome::failed) << "stem " << i;
                EXPECT_TRUE (failures[i].startsWith ("no thread to decode it (")) << failures[i];
                EXPECT_TRUE (slots[i].empty());
            }
        }
    }
}
