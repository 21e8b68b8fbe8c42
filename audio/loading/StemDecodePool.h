#pragma once

#include "audio/loading/MediumPace.h"
#include "audio/loading/RunningTime.h"
#include "audio/loading/StemReaders.h"
#include "platform/ThreadLaunch.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quorvelle
{
// Decodes a list of stems on a pool of workers: each worker takes the next stem index until the
// list is done, the caller's stop check turns true, or a stem ends the whole run. What a stem
// decodes into is the caller's (one slot per index, written only by the worker that took it); the
// pool hands out the indices, keeps each stem's outcome, numbers the finished stems for progress,
// and settles the song's sample rate on the first stem that has one.
//
// A stem whose open or decode stops showing signs of life (DecodeWatch: no beat for `stallMs` of
// running time once its bytes met a format's code while its medium delivers nothing either
// (MediumPace), or for `stopGraceMs` once the run is told to stop) is stuck in code that may never
// return. Every phase of a stem beats while it advances: the
// reads and the count of an open, the probe of a length, the backing of the samples' pages, the
// decode and the rate conversion; a long stem is slow, not stuck. A stuck stem is abandoned: the
// pool abandons it (`onStemStalled` says what becomes
// of it), leaves its thread behind, and lets a new worker take the stems that remain, so that
// neither the run nor the program waits for it. The abandoned worker's stop check answers true at
// once, so that whenever its code returns it ends without touching the run: `decodeStem` must
// return as soon as a stop check answers true after an open or a decode, before it writes
// anything of the run's.
//
// Threads: `run` is called on the owner's worker thread and returns once every pool thread has
// returned or been abandoned. `decodeStem` and `onStemException` run on the pool threads;
// `onStemStalled` runs on the thread of `run`; `onProgress` runs under the pool's progress lock, so
// progress numbers leave in order. `songRate` may be called from any pool thread. The pool never
// kills a thread.
// Owns: the index counter, the finished counter, the abort flag, the per-stem outcomes, the
// workers' watches and the settled sample rate of one run at a time.
class StemDecodePool
{
public:
    // What became of one stem.
    enum class Outcome
    {
        notRun,    // never taken: the run ended first
        decoded,   // its slot holds the stem; counted for progress
        failed,    // failed alone and was reported; counted for progress, the run goes on
        skipped,   // left out without a count; the run goes on
        endsRun,   // failed or saw the stop: no worker takes another stem
    };

    // Memory an abandoned worker may still read (the fetched bytes its reader reads in place),
    // kept alive for as long as that worker's thread lives.
    using KeptAlive = std::vector<std::shared_ptr<void>>;

    struct Hooks
    {
        // Decodes stem `index`; the stop check is the run's (the caller's check or an ended run),
        // and answers true at once when this worker has been abandoned.
        std::function<Outcome (int index, const StopCheck& stop)> decodeStem;
        // A stem that threw: `what` is the exception's text (empty when it was not a
        // std::exception). Returns what becomes of that stem.
        std::function<Outcome (int index, const std::optional<juce::String>& what)> onStemException;
        // A stem abandoned after `quietMs` without a sign of life (`stopping`: the run had been
        // told to stop). Returns what becomes of it (`failed` or `endsRun`, counted as a decode of
        // that outcome); anything its worker may still read goes into `keep`. Null: `failed`.
        std::function<Outcome (int index, double quietMs, bool stopping, KeptAlive& keep)> onStemStalled;
        // The `done`-th finished stem (0-based) of `total`, for every decoded or failed stem.
        std::function<void (int done, int total)> onProgress;
        // The run begins (true) or stops (false) waiting for a medium that delivers nothing to a
        // stem under way (MediumPace::isWaiting), told within a turn of it. Null: nothing told.
        std::function<void (bool waiting)> onMediumWait;
    };

    // How long a decode may go without a sign of life, and how long once the run is told to stop,
    // in time the program could run (RunningTime: a pause of the whole program is not counted).
    static constexpr double stallMs = 5000.0, stopGraceMs = 1000.0;
    // The stall limit the pools use: `stallMs`, or the shorter one a test of the whole program sets
    // in QUORVELLE_TEST_DECODE_STALL_MS under the test launcher.
    static double stallLimitMs();
    // The wait of one turn of the watch over the workers.
    static constexpr double watchTurnMs = 100.0;

    // The clock the watch reads once per turn, in milliseconds (null: the steady clock). For tests.
    void setClockForTesting (std::function<double()> clockMs) { clockForTesting = std::move (clockMs); }
    // How the workers' threads are made (null: std::thread). For tests of a thread limit.
    void setThreadStartForTesting (platform::ThreadStart start) { threadStartForTesting = std::move (start); }

    // min(max(items, 1), max(cpus, 1), 8); `cpus` 0 or less: the machine's logical CPUs.
    static int workerCount (int items, int cpus = 0);

    // Decodes `numStems` stems on `workers` threads (at least one) and returns when all have
    // returned or been abandoned. `defaultRate` is the song's rate until a stem settles it.
    void run (int numStems, int workers, double defaultRate, const Hooks& hooks, const StopCheck& stop);

    // The song's rate: the first positive `readerRate` offered in this run, else the default.
    double songRate (double readerRate);
    double songRate() const;

    // True when a stem ended the run (an `endsRun` outcome).
    bool wasEnded() const noexcept { return ended.load(); }
    int finishedCount() const noexcept { return finished.load(); }
    // One outcome per stem, in request order; valid once `run` has returned.
    const std::vector<Outcome>& outcomes() const noexcept { return stemOutcomes; }
    // Workers abandoned in this run.
    int abandonedCount() const noexcept { return abandoned; }
    // Why a worker of this run could not be started (empty when every one was). Stems that no
    // worker took then fail through `onStemException` with "no thread to decode it (...)".
    const juce::String& threadRefusal() const noexcept { return threadError; }

    // Workers abandoned by any watch of this process (pools and WatchedWork) whose code has not
    // returned yet. The process must not tear its statics down under them (the quit ends the
    // process without that).
    static int workersStillStuck() noexcept;

private:
    struct Worker;
    // With workersLock held: false, with `threadError` set, when no thread could be had for it.
    bool startWorker (const Hooks& hooks, const StopCheck& stop);
    void work (const std::shared_ptr<Worker>& self, const Hooks& hooks, const StopCheck& stop);
    void settle (int index, Outcome outcome, const Hooks& hooks);
    void abandonStalled (const Hooks& hooks, const StopCheck& stop, double countedMs);

    int total = 0;
    std::atomic<int> next { 0 }, finished { 0 };
    std::atomic<bool> ended { false };
    std::vector<Outcome> stemOutcomes;
    std::mutex progressLock;
    mutable std::mutex rateLock;
    double rate = 44100.0;
    bool rateTaken = false;
    // The workers of the run in progress, and the condition `run` waits on for them.
    std::mutex workersLock;
    std::condition_variable workerEnded;
    std::vector<std::shared_ptr<Worker>> workers;
    int abandoned = 0;
    // Why a worker could not be started in this run (empty: every one was).
    juce::String threadError;
    std::function<double()> clockForTesting;
    platform::ThreadStart threadStartForTesting;
    // What the stems' media delivered in this run, and whether the run was told it waits for one
    // (the thread of `run` only).
    MediumPace pace;
    bool waitTold = false;
};

// The reader a pool worker opens for a stem: the one reader policy (openStemReader) with the
// fetched bytes kept in `fetched`, logged under `prefix`, abandoned when `stop` turns true, and
// `leadPadSeconds` of silence before the first sample.
struct PooledStemReader
{
    juce::String prefix;
    bool logLocalDetails = false;
    int connectionTimeoutMs = 0;
    double leadPadSeconds = 0.0;
};
// `stop` is the worker's stop check; it must outlive any abandoned worker that asks it (the pool's
// checks do).
std::unique_ptr<juce::AudioFormatReader> openPooledStem (juce::AudioFormatManager& formats, const juce::String& url,
                                                        const PooledStemReader& policy, juce::MemoryBlock& fetched,
                                                        juce::String* why, const StopCheck& stop, StemOpenOptions* options = nullptr);
} // namespace quorvelle
