// The indication recordings the front end loads by id (LOAD_INDICATION_TO_RAM): each load is a job
// in one queue, which a few workers take in turn; a job opens, decodes and converts its file
// through the checked sample-file road (audio/engine/SampleFiles.h) under the stem pool's watch
// (StemDecodePool: a decode without a sign of life is abandoned, its claims ended), and the
// finished recording is handed to the cue source on the message thread.
//
// The last word on an id wins: a newer load of the id replaces its queued job and stops its running
// one, and so do its unload and a clear of every indication; a result that comes back after such a
// request is dropped. A job is not started while an earlier job of its id is still running, so a
// stopped decode has given its memory back before the newer one claims any. A recording converted
// for a rate that changed before it was installed is converted again on a worker, never on the
// message thread. A load that fails is logged (the action answers nothing).
//
// Threads: `load`, `forget`, `forgetAll` on the message thread (they only queue and flag); the jobs
// on the workers, whose results come back through `Hooks::post`. `stop` (and the destructor) stops
// every decode, empties the queue and joins the workers.
#pragma once

#include "audio/graph/CueAudioSource.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvelle
{
class Indications final
{
public:
    struct Hooks
    {
        // Runs `work` on the message thread while the engine lives (dropped after).
        std::function<void (std::function<void()> work)> post;
        // The device rate in force (0 when none), read when a load is asked for and when a
        // recording could not be installed.
        std::function<double()> deviceRate;
        // Stores a finished recording in the cue source; false when it was converted for another
        // rate than the one in force (it is then converted again). Message thread.
        std::function<bool (const juce::String& indicationId, CueAudioSource::PreparedIndication prepared)> install;
    };

    // How many recordings are decoded at once.
    static constexpr int workerCount = 2;

    // `formats` outlives this object.
    Indications (juce::AudioFormatManager& formats, Hooks hooks);
    ~Indications();

    // Decodes `filePath` when it names an existing file, else `fallbackPath` when that does, else
    // logs the failure; the recording replaces the id's earlier one once it is decoded.
    void load (const juce::String& indicationId, const juce::String& filePath, const juce::String& fallbackPath);
    // The id was unloaded: its queued load is dropped, its running one stopped.
    void forget (const juce::String& indicationId);
    // Every indication was cleared: every queued load is dropped, every running one stopped.
    void forgetAll();
    // Stops every decode, drops the queue and joins the workers; later loads are refused.
    void stop();

private:
    struct Job;
    void work();
    void run (Job& job);
    void finish (const std::shared_ptr<Job>& job);
    void enqueue (std::shared_ptr<Job> job);
    // Drops the queued jobs of `indicationId` (every id when null) and stops its running ones; `lock` held.
    void supersede (const juce::String* indicationId);

    juce::AudioFormatManager& formats;
    const Hooks hooks;
    // Message thread: the ticket of the last load asked for each id.
    std::map<juce::String, uint64_t> latest;
    uint64_t nextTicket = 0;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> queue;   // under `lock`
    std::vector<std::shared_ptr<Job>> running; // under `lock`
    std::vector<std::thread> workers;          // under `lock`
    int idleWorkers = 0;                       // under `lock`
    std::atomic<bool> stopping { false };

    JUCE_DECLARE_NON_COPYABLE (Indications)
};
} // namespace quorvelle
