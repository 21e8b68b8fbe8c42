#pragma once

#include "audio/loading/StemReaders.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvelle
{
// Decodes a list of stems on a pool of workers: each worker takes the next stem index until the
// list is done, the caller's stop check turns true, or a stem ends the whole run. What a stem
// decodes into is the caller's (one slot per index, written only by the worker that took it); the
// pool hands out the indices, keeps each stem's outcome, numbers the finished stems for progress,
// and settles the song's sample rate on the first stem that has one.
//
// Threads: `run` is called on the owner's worker thread and returns once every pool thread has
// returned (it blocks for the whole decode). `decodeStem` and `onStemException` run on the pool
// threads; `onProgress` runs on a pool thread under the pool's progress lock, so progress numbers
// leave in order. `songRate` may be called from any pool thread. A stop ends the run as soon as
// each running `decodeStem` has seen it: the pool never kills a thread.
// Owns: the index counter, the finished counter, the abort flag, the per-stem outcomes and the
// settled sample rate of one run at a time.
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

    struct Hooks
    {
        // Decodes stem `index`; the stop check is the run's (the caller's check or an ended run).
        std::function<Outcome (int index, const StopCheck& stop)> decodeStem;
        // A stem that threw: `what` is the exception's text (empty when it was not a
        // std::exception). Returns what becomes of that stem.
        std::function<Outcome (int index, const std::optional<juce::String>& what)> onStemException;
        // The `done`-th finished stem (0-based) of `total`, for every decoded or failed stem.
        std::function<void (int done, int total)> onProgress;
    };

    // min(max(items, 1), max(cpus, 1), 8); `cpus` 0 or less: the machine's logical CPUs.
    static int workerCount (int items, int cpus = 0);

    // Decodes `numStems` stems on `workers` threads (at least one) and returns when all have
    // returned. `defaultRate` is the song's rate until a stem settles it.
    void run (int numStems, int workers, double defaultRate, const Hooks& hooks, const StopCheck& stop);

    // The song's rate: the first positive `readerRate` offered in this run, else the default.
    double songRate (double readerRate);
    double songRate() const;

    // True when a stem ended the run (an `endsRun` outcome).
    bool wasEnded() const noexcept { return ended.load(); }
    int finishedCount() const noexcept { return finished.load(); }
    // One outcome per stem, in request order; valid once `run` has returned.
    const std::vector<Outcome>& outcomes() const noexcept { return stemOutcomes; }

private:
    void worker (const Hooks& hooks, const StopCheck& stop);
    Outcome decodeOne (int index, const Hooks& hooks, const StopCheck& stop);

    int total = 0;
    std::atomic<int> next { 0 }, finished { 0 };
    std::atomic<bool> ended { false };
    std::vector<Outcome> stemOutcomes;
    std::mutex progressLock;
    mutable std::mutex rateLock;
    double rate = 44100.0;
    bool rateTaken = false;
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
std::unique_ptr<juce::AudioFormatReader> openPooledStem (juce::AudioFormatManager& formats, const juce::String& url,
                                                        const PooledStemReader& policy, juce::MemoryBlock& fetched,
                                                        juce::String* why, std::function<bool()> stop);
} // namespace quorvelle
