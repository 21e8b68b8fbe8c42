#include "audio/graph/StretcherBuilder.h"

#include "audio/graph/StretchAudioSource.h"

#include <chrono>

namespace quorvelle
{
StretcherBuilder::StretcherBuilder (std::function<void()> callback)
    : juce::Thread ("stretcher builder"), onBuilt (std::move (callback))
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

StretcherBuilder::Set StretcherBuilder::waitAndTake (double sampleRate, int timeoutMs)
{
    std::unique_lock guard (lock);
    finishedChanged.wait_for (guard, std::chrono::milliseconds (timeoutMs),
                              [&] { return sampleRate == finishedRate || ! underWay (sampleRate) || threadShouldExit(); });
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

        Set set;
        set.reserve ((size_t) count);
        bool superseded = false;
        while ((int) set.size() < count && ! threadShouldExit() && ! superseded)
        {
            set.push_back (StretchAudioSource::buildStretcher (rate));
            const std::scoped_lock guard (lock);
            superseded = wantedRate > 0.0;
        }

        const bool done = ! superseded && ! threadShouldExit();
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
        finishedChanged.notify_all();
        if (done)
            onBuilt();
    }
    finishedChanged.notify_all();
}
} // namespace quorvelle
