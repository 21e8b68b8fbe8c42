#include "audio/graph/StretcherBuilder.h"

#include "audio/graph/StretchAudioSource.h"

namespace quorvelle
{
StretcherBuilder::StretcherBuilder (std::function<void (Set, double)> callback)
    : juce::Thread ("stretcher builder"), onBuilt (std::move (callback))
{
}

StretcherBuilder::~StretcherBuilder()
{
    signalThreadShouldExit();
    notify();
    // One stretcher's set-up is the longest step between two checks of the exit flag.
    stopThread (10000);
}

void StretcherBuilder::request (int count, double sampleRate)
{
    {
        const std::scoped_lock guard (lock);
        if (count < 1 || sampleRate <= 0.0 || (sampleRate == buildingRate && wantedRate == 0.0) || sampleRate == wantedRate)
            return;
        wantedCount = count;
        wantedRate = sampleRate;
    }
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::normal);
    notify();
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

        {
            const std::scoped_lock guard (lock);
            buildingRate = 0.0;
        }
        if (! superseded && ! threadShouldExit())
            onBuilt (std::move (set), rate);
    }
}
} // namespace quorvelle
