#include "audio/engine/Indications.h"

#include "audio/engine/SampleFiles.h"
#include "audio/loading/StemDecodePool.h"

#include <algorithm>
#include <optional>
#include <system_error>

namespace quorvelle
{
struct Indications::Job
{
    juce::String id, filePath, fallbackPath;
    uint64_t ticket = 0;
    // The rate to convert to (0: none), read on the message thread when the job was made.
    double rate = 0.0;
    // A recording already decoded, converted again because the rate changed before it was installed.
    bool convertOnly = false;
    // Raised by a newer request for the id, its unload, a clear or the end: the decode stops.
    std::atomic<bool> superseded { false };

    // What the job gave: written by its worker once its run has returned, read on the message thread.
    CueAudioSource::PreparedIndication prepared;
    bool ok = false;
    // No thread could be had to decode it (a thread limit).
    bool noThread = false;
};

namespace
{
    void logDropped (const juce::String& indicationId)
    {
        juce::Logger::writeToLog ("Indication load of " + indicationId + " dropped: a later load, unload or clear came first");
    }

    // One decode of a job on a pool thread: its inputs copied and what it writes. The pool keeps it
    // alive for a thread it abandons, which may still write here whenever its code returns.
    struct Attempt
    {
        juce::String id, filePath, fallbackPath;
        double rate = 0.0;
        bool convertOnly = false;
        CueAudioSource::PreparedIndication prepared;
        bool ok = false;
    };

    // Finds the file, decodes and converts it (or only converts a recording already decoded).
    // Failures are logged here; a stop is no failure.
    void decodeAttempt (Attempt& a, juce::AudioFormatManager& formats, const StopCheck& stop)
    {
        juce::String why;
        if (a.convertOnly)
        {
            a.ok = sampleFiles::failureOnThrow ([&] { return sampleFiles::convertIndication (a.prepared, a.rate, why, stop); }, why);
            if (! a.ok && ! stop())
                juce::Logger::writeToLog ("Indication load FAILED (refused): " + a.id + " at " + juce::String (a.rate, 0) + " Hz (" + why + ")");
            return;
        }

        // Even the look for the file happens here: a path on a hung disk holds no other thread.
        const auto isExistingFile = [] (const juce::String& path)
        { return path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile(); };
        juce::File file;
        if (isExistingFile (a.filePath))
        {
            file = juce::File (a.filePath);
        }
        else if (isExistingFile (a.fallbackPath))
        {
            juce::Logger::writeToLog ("Indication load: path not found, using id fallback " + a.fallbackPath);
            file = juce::File (a.fallbackPath);
        }
        else
        {
            juce::Logger::writeToLog ("Indication load FAILED (file not found): " + a.filePath);
            return;
        }

        bool opened = false;
        // Whatever the decode throws is this load's failure; it never leaves the worker.
        a.ok = sampleFiles::failureOnThrow ([&] { return sampleFiles::prepareIndication (formats, file, a.rate, a.prepared, why, opened, stop); },
                                            why);
        if (a.ok || stop())
            return;
        const auto reason = why.isNotEmpty() ? " (" + why + ")" : juce::String();
        juce::Logger::writeToLog ((opened ? "Indication load FAILED (refused): " : "Indication load FAILED (no reader): ") + a.id + " at "
                                  + file.getFullPathName() + reason);
    }
} // namespace

Indications::Indications (juce::AudioFormatManager& formatsIn, Hooks hooksIn) : formats (formatsIn), hooks (std::move (hooksIn)) {}

Indications::~Indications() { stop(); }

void Indications::load (const juce::String& indicationId, const juce::String& filePath, const juce::String& fallbackPath)
{
    auto job = std::make_shared<Job>();
    job->id = indicationId;
    job->filePath = filePath;
    job->fallbackPath = fallbackPath;
    job->ticket = ++nextTicket;
    job->rate = hooks.deviceRate != nullptr ? hooks.deviceRate() : 0.0;
    latest[indicationId] = job->ticket;
    enqueue (std::move (job));
}

void Indications::forget (const juce::String& indicationId)
{
    latest.erase (indicationId);
    const std::lock_guard<std::mutex> g (lock);
    supersede (&indicationId);
}

void Indications::forgetAll()
{
    latest.clear();
    const std::lock_guard<std::mutex> g (lock);
    supersede (nullptr);
}

void Indications::supersede (const juce::String* indicationId)
{
    const auto matches = [indicationId] (const std::shared_ptr<Job>& job) { return indicationId == nullptr || job->id == *indicationId; };
    for (auto it = queue.begin(); it != queue.end();)
    {
        if (matches (*it))
        {
            logDropped ((*it)->id);
            it = queue.erase (it);
        }
        else
        {
            ++it;
        }
    }
    for (auto& job : running)
        if (matches (job))
            job->superseded = true;
}

void Indications::enqueue (std::shared_ptr<Job> job)
{
    const auto id = job->id;
    {
        const std::lock_guard<std::mutex> g (lock);
        if (! stopping)
        {
            // A queued job of the id gives its place to the newer one; a running one is stopped.
            const auto queued = std::find_if (queue.begin(), queue.end(), [&id] (const auto& j) { return j->id == id; });
            if (queued != queue.end())
            {
                logDropped (id);
                *queued = std::move (job);
            }
            else
            {
                queue.push_back (std::move (job));
            }
            for (auto& other : running)
                if (other->id == id)
                    other->superseded = true;

            if (idleWorkers == 0 && (int) workers.size() < workerCount)
            {
                try
                {
                    workers.emplace_back ([this] { work(); });
                }
                catch (const std::system_error&)
                {
                    // The workers there are take it in turn; with none at all it cannot run.
                }
            }
            if (! workers.empty())
            {
                wake.notify_all();
                return;
            }
            queue.clear();
        }
    }
    juce::Logger::writeToLog ((stopping.load() ? "Indication load FAILED (the engine is stopping): " : "Indication load FAILED (no thread to decode it): ")
                              + id);
}

void Indications::work()
{
    std::unique_lock<std::mutex> lk (lock);
    for (;;)
    {
        // The first queued job whose id has no job running: a stopped decode has ended and given
        // its memory back before the newer one of its id starts.
        std::shared_ptr<Job> job;
        const auto takeOne = [this, &job]
        {
            for (auto it = queue.begin(); it != queue.end(); ++it)
            {
                const auto& id = (*it)->id;
                if (std::none_of (running.begin(), running.end(), [&id] (const auto& r) { return r->id == id; }))
                {
                    job = std::move (*it);
                    queue.erase (it);
                    return true;
                }
            }
            return false;
        };
        ++idleWorkers;
        wake.wait (lk, [&] { return stopping.load() || takeOne(); });
        --idleWorkers;
        if (job == nullptr)
            return;
        running.push_back (job);
        lk.unlock();

        run (*job);
        if (! stopping.load())
            hooks.post ([this, job] { finish (job); });

        lk.lock();
        running.erase (std::find (running.begin(), running.end(), job));
        if (job->noThread && ! queue.empty())
        {
            // Under a thread limit the jobs waiting would find no thread either: they fail now,
            // with that reason, rather than wait their turn for it.
            std::deque<std::shared_ptr<Job>> refused;
            refused.swap (queue);
            lk.unlock();
            for (const auto& waiting : refused)
                juce::Logger::writeToLog ("Indication load FAILED (no thread to decode it): " + waiting->id);
            lk.lock();
        }
        wake.notify_all(); // a job that waited for its id may start
    }
}

void Indications::run (Job& job)
{
    auto attempt = std::make_shared<Attempt>();
    attempt->id = job.id;
    attempt->filePath = job.filePath;
    attempt->fallbackPath = job.fallbackPath;
    attempt->rate = job.rate;
    attempt->convertOnly = job.convertOnly;
    attempt->prepared = job.prepared;

    const StopCheck stop { [this, &job] { return stopping.load() || job.superseded.load(); } };
    std::optional<double> stalledMs;
    StemDecodePool::Hooks poolHooks;
    poolHooks.decodeStem = [attempt, &formatsUsed = formats] (int, const StopCheck& stemStop)
    {
        // Both held on this thread's own stack first: an abandoned thread outlives these hooks.
        const auto held = attempt;
        auto& heldFormats = formatsUsed;
        decodeAttempt (*held, heldFormats, stemStop);
        return held->ok ? StemDecodePool::Outcome::decoded : StemDecodePool::Outcome::failed;
    };
    poolHooks.onStemException = [] (int, const std::optional<juce::String>&) { return StemDecodePool::Outcome::failed; };
    poolHooks.onStemStalled = [&stalledMs, attempt] (int, double quietMs, bool, StemDecodePool::KeptAlive& keep)
    {
        keep.push_back (attempt);
        stalledMs = quietMs;
        return StemDecodePool::Outcome::failed;
    };

    StemDecodePool pool;
    pool.run (1, 1, 0.0, poolHooks, stop);
    if (stalledMs.has_value())
    {
        // Its thread is left behind and may still write into the attempt: nothing of it is read.
        if (! stop())
            juce::Logger::writeToLog ("Indication load FAILED (stalled): " + job.id + " at " + job.filePath + " (no sign of life for "
                                      + juce::String (*stalledMs / 1000.0, 1) + " s)");
        return;
    }
    // The pool thread has ended: what it wrote is this thread's to read.
    if (! attempt->ok && pool.threadRefusal().isNotEmpty())
    {
        juce::Logger::writeToLog ("Indication load FAILED (no thread to decode it): " + job.id + " (" + pool.threadRefusal() + ")");
        job.noThread = true;
        return;
    }
    job.ok = attempt->ok;
    if (job.ok)
        job.prepared = std::move (attempt->prepared);
}

void Indications::finish (const std::shared_ptr<Job>& job)
{
    const auto found = latest.find (job->id);
    if (found == latest.end() || found->second != job->ticket)
    {
        logDropped (job->id);
        return;
    }
    if (job->ok && ! hooks.install (job->id, job->prepared))
    {
        // Converted for a rate that changed before it could be installed: converted again on a
        // worker, the decode kept.
        auto again = std::make_shared<Job>();
        again->id = job->id;
        again->filePath = job->filePath;
        again->ticket = job->ticket;
        again->convertOnly = true;
        again->prepared = job->prepared;
        again->rate = hooks.deviceRate != nullptr ? hooks.deviceRate() : 0.0;
        enqueue (std::move (again));
        return;
    }
    latest.erase (found);
}

void Indications::stop()
{
    std::vector<std::thread> ending;
    {
        const std::lock_guard<std::mutex> g (lock);
        stopping = true;
        queue.clear();
        for (auto& job : running)
            job->superseded = true;
        ending.swap (workers);
    }
    wake.notify_all();
    for (auto& worker : ending)
        worker.join();
}
} // namespace quorvelle
