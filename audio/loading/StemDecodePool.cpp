#include "audio/loading/StemDecodePool.h"

#include <algorithm>
#include <thread>

namespace quorvelle
{
int StemDecodePool::workerCount (int items, int cpus)
{
    if (cpus <= 0)
        cpus = juce::SystemStats::getNumCpus();
    return std::min (std::max (items, 1), std::min (std::max (cpus, 1), 8));
}

void StemDecodePool::run (int numStems, int workers, double defaultRate, const Hooks& hooks, const StopCheck& stop)
{
    total = std::max (numStems, 0);
    next = 0;
    finished = 0;
    ended = false;
    stemOutcomes.assign ((size_t) total, Outcome::notRun);
    {
        const std::scoped_lock lock (rateLock);
        rate = defaultRate;
        rateTaken = false;
    }

    std::vector<std::thread> pool;
    for (int i = 0; i < std::max (workers, 1); ++i)
        pool.emplace_back ([this, &hooks, &stop] { worker (hooks, stop); });
    for (auto& thread : pool)
        thread.join();
}

void StemDecodePool::worker (const Hooks& hooks, const StopCheck& stop)
{
    for (;;)
    {
        const auto index = next.fetch_add (1);
        if (index >= total || stop() || ended.load())
            return;
        const auto outcome = decodeOne (index, hooks, stop);
        stemOutcomes[(size_t) index] = outcome;
        if (outcome == Outcome::endsRun)
        {
            ended = true;
            return;
        }
        if (outcome == Outcome::decoded || outcome == Outcome::failed)
        {
            const std::scoped_lock lock (progressLock);
            const auto done = finished.fetch_add (1);
            if (hooks.onProgress != nullptr)
                hooks.onProgress (done, total);
        }
    }
}

StemDecodePool::Outcome StemDecodePool::decodeOne (int index, const Hooks& hooks, const StopCheck& stop)
{
    // Whatever a stem throws (a failed allocation included) stays in its worker; the hook says
    // whether it costs the stem or the run.
    std::optional<juce::String> what;
    try
    {
        return hooks.decodeStem (index, stop);
    }
    catch (const std::exception& e)
    {
        what = juce::String (e.what());
    }
    catch (...)
    {
        what.reset();
    }
    return hooks.onStemException != nullptr ? hooks.onStemException (index, what) : Outcome::endsRun;
}

double StemDecodePool::songRate (double readerRate)
{
    const std::scoped_lock lock (rateLock);
    if (! rateTaken && readerRate > 0.0)
    {
        rate = readerRate;
        rateTaken = true;
    }
    return rate;
}

double StemDecodePool::songRate() const
{
    const std::scoped_lock lock (rateLock);
    return rate;
}

std::unique_ptr<juce::AudioFormatReader> openPooledStem (juce::AudioFormatManager& formats, const juce::String& url,
                                                        const PooledStemReader& policy, juce::MemoryBlock& fetched,
                                                        juce::String* why, std::function<bool()> stop)
{
    StemReaderCopy copy;
    copy.prefix = policy.prefix;
    copy.fetchLine = "Downloading: ";
    copy.logLocalDetails = policy.logLocalDetails;
    copy.connectionTimeoutMs = policy.connectionTimeoutMs;
    copy.log = [] (const juce::String& line) { juce::Logger::writeToLog (line); };
    copy.shouldStop = std::move (stop);
    return createPaddedReader (openStemReader (formats, url, copy, &fetched, why), policy.leadPadSeconds);
}
} // namespace quorvelle
