#include "audio/graph/StretcherBuilder.h"

#include "audio/graph/StretchAudioSource.h"
#include "platform/ThreadLaunch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvelle
{
namespace
{
std::atomic<int> letGo { 0 };
} // namespace

// What the builder and its thread share; the thread holds it alive for as long as it runs.
struct StretcherBuilder::Shared
{
    explicit Shared (std::function<void()> callback) : onBuilt (std::move (callback)) {}

    const std::function<void()> onBuilt;
    // Held while `onBuilt` runs: the destructor takes it, so that none runs once it has returned.
    std::mutex handOver;

    std::mutex lock; // everything below
    std::condition_variable wake;
    bool stopping = false, running = false, abandoned = false;
    int wantedCount = 0;
    double wantedRate = 0.0;   // 0: nothing asked for
    double buildingRate = 0.0; // the rate of the set under way (0: none)
    Set finished;              // the last set built, until taken
    double finishedRate = 0.0; // its rate (0: none waiting)

    bool underWay (double sampleRate) const { return (sampleRate == buildingRate && wantedRate == 0.0) || sampleRate == wantedRate; }
};

StretcherBuilder::StretcherBuilder (std::function<void()> callback) : shared (std::make_shared<Shared> (std::move (callback))) {}

StretcherBuilder::~StretcherBuilder()
{
    {
        const std::scoped_lock handOver (shared->handOver);
        const std::scoped_lock guard (shared->lock);
        shared->stopping = true;
    }
    shared->wake.notify_all();
    // A moment for a thread between two stretchers; one in a stretcher's set-up is let go.
    std::unique_lock guard (shared->lock);
    if (! shared->wake.wait_for (guard, std::chrono::milliseconds (100), [this] { return ! shared->running; }))
    {
        shared->abandoned = true;
        letGo.fetch_add (1);
    }
}

int StretcherBuilder::threadsLetGo() noexcept { return letGo.load(); }

void StretcherBuilder::request (int count, double sampleRate)
{
    bool start = false;
    {
        const std::scoped_lock guard (shared->lock);
        if (count < 1 || sampleRate <= 0.0 || shared->underWay (sampleRate) || (sampleRate == shared->finishedRate && (int) shared->finished.size() == count))
            return;
        shared->wantedCount = count;
        shared->wantedRate = sampleRate;
        start = ! shared->running;
        shared->running = true;
    }
    // Named within the 15 bytes the kernel keeps of a thread's name (a longer one is refused, and
    // the thread goes by its creator's name in the system's tools).
    if (start && ! platform::launchThread ([held = shared]
    {
        juce::Thread::setCurrentThreadName ("stretch builder");
        run (held);
    }))
    {
        const std::scoped_lock guard (shared->lock);
        shared->running = false;
        shared->wantedRate = 0.0;
        juce::Logger::writeToLog ("StretcherBuilder: no thread to build the live stretchers");
        return;
    }
    shared->wake.notify_all();
}

int StretcherBuilder::buildThreads()
{
    // Half the machine's cores, at most four: the set is ready in a fraction of the time one thread
    // takes, and the audio thread and the bus workers keep cores of their own.
    return juce::jlimit (1, 4, juce::SystemStats::getNumCpus() / 2);
}

StretcherBuilder::Set StretcherBuilder::take (double sampleRate)
{
    const std::scoped_lock guard (shared->lock);
    if (sampleRate <= 0.0 || sampleRate != shared->finishedRate)
        return {};
    shared->finishedRate = 0.0;
    return std::move (shared->finished);
}

void StretcherBuilder::run (const std::shared_ptr<Shared>& shared)
{
    std::unique_lock guard (shared->lock);
    while (! shared->stopping)
    {
        if (shared->wantedRate <= 0.0)
        {
            shared->wake.wait (guard); // a request or the stop notifies
            continue;
        }
        const int count = shared->wantedCount;
        const double rate = shared->wantedRate;
        shared->wantedRate = 0.0;
        shared->buildingRate = rate;
        guard.unlock();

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
                const std::scoped_lock check (shared->lock);
                if (shared->wantedRate > 0.0 || shared->stopping)
                    abandoned = true; // superseded by a request for another rate, or stopping
            }
        };
        platform::runOnThreads (std::min (count, buildThreads()), build);

        Set replaced;
        guard.lock();
        shared->buildingRate = 0.0;
        const bool done = ! abandoned.load() && ! shared->stopping;
        if (done)
        {
            // A set nobody took is replaced (and freed below, outside the lock).
            replaced = std::move (shared->finished);
            shared->finished = std::move (set);
            shared->finishedRate = rate;
        }
        guard.unlock();
        replaced.clear();
        set.clear();
        if (done)
        {
            const std::scoped_lock handOver (shared->handOver);
            bool stopping = false;
            {
                const std::scoped_lock check (shared->lock);
                stopping = shared->stopping;
            }
            if (! stopping && shared->onBuilt)
                shared->onBuilt();
        }
        guard.lock();
    }
    shared->running = false;
    if (shared->abandoned)
        letGo.fetch_sub (1);
    guard.unlock();
    shared->wake.notify_all();
}
} // namespace quorvelle
