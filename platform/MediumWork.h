// Work on a user's medium (the storage root's library and song folders, its logs, a file a request
// names) that must never hold the message thread: a look, an open, a read or a write there waits
// as long as the medium takes to wake, and for good on a share that hangs. The work is run in the
// order it was given, one piece at a time, on a thread of its own (made when work comes, gone when
// none is left), and each piece hands its answer back itself (a post to the message thread) once
// its medium has answered.
// Threads: `add` from any thread; the end (destruction) from the owner's.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace quorvelle::platform
{
class OrderedMediumWork
{
public:
    // `name` names the work in the log (the end's line about work let go).
    explicit OrderedMediumWork (juce::String name);
    // The end waits for the work given so far, so that a write asked before the quit is done;
    // work whose thread the system holds in a call on a file for a second (a medium that has not
    // answered) is let go (platform::countThreadLetGo) with what was given after it.
    ~OrderedMediumWork();
    OrderedMediumWork (const OrderedMediumWork&) = delete;
    OrderedMediumWork& operator= (const OrderedMediumWork&) = delete;

    // Runs `work` after everything given before it. Without a thread to be had (a thread limit)
    // it runs on the calling thread at once, as it would have without this, and false says so.
    bool add (std::function<void()> work);

    struct State;

private:
    const std::shared_ptr<State> state;
};
} // namespace quorvelle::platform
