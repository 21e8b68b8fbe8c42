#pragma once

#include "audio/graph/TimeStretcher.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <vector>

namespace quorvelle
{
// Builds sets of live stretchers (StretchAudioSource::buildStretcher) on a thread of its own, with a
// few helpers while a set is under way, so that neither start-up, nor the message thread, nor the
// audio thread waits for Rubber Band's set-up. A request made while an earlier one is being built
// for another rate replaces it: the earlier set is dropped unfinished and the newer rate built.
//
// A finished set waits in the builder until it is taken by the hand-over that `onBuilt` posts.
//
// Threads: `request`, `take` and the destructor on the owner's thread; the building thread shares
// its state with the builder and holds it alive, so the builder can go while a stretcher is still
// being set up: that thread ends by itself after it, hands nothing over, and is counted until then.
class StretcherBuilder
{
public:
    using Set = std::vector<std::unique_ptr<TimeStretcher>>;
    // Called on the builder's thread each time a set is finished and waits to be taken; never once
    // the destructor has returned.
    explicit StretcherBuilder (std::function<void()> onBuilt);
    // Tells the thread to stop and lets it go: it waits for it a moment only (a stretcher's set-up
    // on a busy machine takes seconds), after which the thread ends by itself.
    ~StretcherBuilder();
    StretcherBuilder (const StretcherBuilder&) = delete;
    StretcherBuilder& operator= (const StretcherBuilder&) = delete;

    // Asks for `count` stretchers at `sampleRate`; a request for the rate already being built,
    // waiting or finished does nothing.
    void request (int count, double sampleRate);

    // The finished set built for `sampleRate`, or an empty one when there is none (not finished,
    // already taken, or built for another rate).
    Set take (double sampleRate);

    // Building threads whose builder has gone and which still set up a stretcher: the process must
    // not tear down what they use (the program then ends without its static destructors).
    static int threadsLetGo() noexcept;

private:
    struct Shared;
    static void run (const std::shared_ptr<Shared>& shared);
    static int buildThreads();

    const std::shared_ptr<Shared> shared;
};
} // namespace quorvelle
