#pragma once

#include "audio/graph/TimeStretcher.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvelle
{
// Builds sets of live stretchers (StretchAudioSource::buildStretcher) on a thread of its own, with a
// few helpers while a set is under way, so that neither start-up, nor the message thread, nor the
// audio thread waits for Rubber Band's set-up. A request made while an earlier one is being built
// for another rate replaces it: the earlier set is dropped unfinished and the newer rate built.
//
// A finished set waits in the builder until it is taken by the hand-over that `onBuilt` posts.
class StretcherBuilder : private juce::Thread
{
public:
    using Set = std::vector<std::unique_ptr<TimeStretcher>>;
    // Called on the builder's thread each time a set is finished and waits to be taken.
    explicit StretcherBuilder (std::function<void()> onBuilt);
    // Stops the thread; it ends after the stretcher it is building (bounded).
    ~StretcherBuilder() override;

    // Asks for `count` stretchers at `sampleRate`; a request for the rate already being built,
    // waiting or finished does nothing.
    void request (int count, double sampleRate);

    // The finished set built for `sampleRate`, or an empty one when there is none (not finished,
    // already taken, or built for another rate).
    Set take (double sampleRate);

private:
    void run() override;
    bool underWay (double sampleRate) const;
    static int buildThreads();

    std::function<void()> onBuilt;
    mutable std::mutex lock;
    int wantedCount = 0;
    double wantedRate = 0.0;   // 0: nothing asked for
    double buildingRate = 0.0; // the rate of the set under way (0: none)
    Set finished;              // the last set built, until taken
    double finishedRate = 0.0; // its rate (0: none waiting)
};
} // namespace quorvelle
