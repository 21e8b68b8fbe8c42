#include "platform/MediumWork.h"

#include "platform/ThreadsLetGo.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvelle::platform
{
struct OrderedMediumWork::State
{
    juce::String name;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue; // under lock
    bool running = false;                    // under lock: a thread runs the queue
    bool letGo = false;                      // under lock: the end left the thread to itself
    int kernelThreadId = 0;                  // under lock: the running thread's

    // Runs the queue until it is empty (or the end let the thread go).
    static void run (const std::shared_ptr<State>& state)
    {
        std::unique_lock guard (state->lock);
        state->kernelThreadId = currentKernelThreadId();
        while (! state->queue.empty() && ! state->letGo)
        {
            auto work = std::move (state->queue.front());
            state->queue.pop_front();
            guard.unlock();
            work();
            work = nullptr; // what it holds goes on this thread, before the next is taken
            guard.lock();
        }
        state->running = false;
        state->changed.notify_all();
    }
};

OrderedMediumWork::OrderedMediumWork (juce::String name) : state (std::make_shared<State>())
{
    state->name = std::move (name);
}

OrderedMediumWork::~OrderedMediumWork()
{
    // One look a tenth of a second: held in a call on a file at ten looks in a row, the thread
    // waits on a medium that has not answered, and no wait of ours ends that.
    constexpr int heldLooks = 10;
    int heldFor = 0;
    std::unique_lock guard (state->lock);
    while (state->running)
    {
        if (state->changed.wait_for (guard, std::chrono::milliseconds (100), [this] { return ! state->running; }))
            break;
        heldFor = isInFileCall (state->kernelThreadId) ? heldFor + 1 : 0;
        if (heldFor >= heldLooks)
        {
            state->letGo = true;
            const auto dropped = state->queue.size();
            state->queue.clear();
            countThreadLetGo();
            juce::Logger::writeToLog (state->name + ": held on a medium that does not answer; let go at the end"
                                      + (dropped > 0 ? " with " + juce::String ((int) dropped) + " piece(s) of work not begun" : juce::String()));
            return;
        }
    }
}

bool OrderedMediumWork::add (std::function<void()> work)
{
    {
        const std::scoped_lock guard (state->lock);
        state->queue.push_back (std::move (work));
        if (state->running)
            return true;
        try
        {
            std::thread ([s = state] { State::run (s); }).detach();
            state->running = true;
            return true;
        }
        catch (const std::system_error&)
        {
            work = std::move (state->queue.back());
            state->queue.pop_back();
        }
    }
    work();
    return false;
}
} // namespace quorvelle::platform
