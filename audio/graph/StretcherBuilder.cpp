#include "audio/graph/StretcherBuilder.h"

#include "audio/graph/StretchAudioSource.h"
#include "platform/ThreadLaunch.h"

#include <atomic>
#include <chrono>

namespace quorvelle
{
// Named within the 15 bytes the kernel keeps of a thread's name (a longer one is refused, and the
// thread goes by its creator's name in the system's tools).
StretcherBuilder::StretcherBuilder (std::function<void()> callback)
    : juce::Thread ("stretch builder"), onBuilt (std::move (callback))
{
}

StretcherBuilder::~StretcherBuilder()
{
    signalThreadShouldExit();
    notify();
    // One stretcher's set-up is the longest step between two checks of the exit flag.
    stopThread (10000);
    // The finished set, if any, is freed here with the builder.
}

void StretcherBuilder::request (int count, double sampleRate)
{
    {
        const std::scoped_lock guard (lock);
        if (count < 1 || sampleRate <= 0.0 || underWay (sampleRate) || (sampleRate == finishedRate && (int) finished.size() == count))
            return;
        wantedCount = count;
        wantedRate = sampleRate;
    }
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::normal);
    notify();
}

int StretcherBuilder::buildThreads()
{
    // Half the machine's cores, at most four: the set is ready in a fraction of the time one thread
    // takes, and the audio thread and the bus workers keep cores of their own.
    return juce::jlimit (1, 4, juce::SystemStats::getNumCpus() / 2);
}

bool StretcherBuilder::underWay (double sampleRate) const
{
    return (sampleRate == buildingRate && wantedRate == 0.0) || sampleRate == wantedRate;
}

StretcherBuilder::Set StretcherBuilder::take (double sampleRate)
{
    const std::scoped_lock guard (lock);
    if (sampleRate <= 0.0 || sampleRate != finishedRate)
        return {};
    finishedRate = 0.0;
    return std::move (finished);
}

void StretcherBuilder::run()
{
    while (! threadShouldExit())
    {
        int count = 0;
        double rate = 0.0;
        {
            const std::scoped_lock guard (lock);
            count = wantedCount;
            rate = wantedRate;
            wantedRate = 0.0;
            buildingRate = rate;
        }
        if (rate <= 0.0)
        {
            wait (-1); // a request or the stop notifies
            continue;
        }

        // The set is built on a few threads at once: a start of the transport may be held for it,
        // and on a busy machine each thread gets only its share of a core.
        Set set ((size_t) count);
        std::atomic<int> next { 0 };
        std::atomic<bool> abandoned { false };
        const auto build = [&]
        {
            for (int i = next++; i < count && ! abandoned.load(); i = next++)
            {
                set[(size_t) i] = StretchAudioSource::buildStretcher (rate);
                const std::scoped_lock guard (lock);
                if (wantedRate > 0.0 || threadShouldExit())
                    abandoned = true; // superseded by a request for another rate, or stopping
            }
        };
        platform::runOnThreads (std::min (count, buildThreads()), build);

        const bool done = ! abandoned.load() && ! threadShouldExit();
        Set replaced;
        {
            const std::scoped_lock guard (lock);
            buildingRate = 0.0;
            if (done)
            {
                // A set nobody took is replaced (and freed below, outside the lock).
                replaced = std::move (finished);
                finished = std::move (set);
                finishedRate = rate;
            }
        }
        if (done)
            onBuilt();
    }
}
} // namespace quorvelle
