#pragma once

#include "audio/graph/TimeStretcher.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvelle
{
// Builds sets of live stretchers (StretchAudioSource::buildStretcher) on a thread of its own, so
// that neither start-up, nor the message thread, nor the audio thread waits for Rubber Band's
// set-up. A request made while an earlier one is being built for another rate replaces it: the
// earlier set is dropped unfinished and the newer rate built.
class StretcherBuilder : private juce::Thread
{
public:
    using Set = std::vector<std::unique_ptr<TimeStretcher>>;
    // Called on the builder's thread with each finished set and the rate it was built for.
    explicit StretcherBuilder (std::function<void (Set, double)> onBuilt);
    // Stops the thread; it ends after the stretcher it is building (bounded).
    ~StretcherBuilder() override;

    // Asks for `count` stretchers at `sampleRate`; a request for the rate already being built or
    // waiting does nothing.
    void request (int count, double sampleRate);

private:
    void run() override;

    std::function<void (Set, double)> onBuilt;
    std::mutex lock;
    int wantedCount = 0;
    double wantedRate = 0.0;  // 0: nothing asked for
    double buildingRate = 0.0; // the rate of the set under way (0: none)
};
} // namespace quorvelle
