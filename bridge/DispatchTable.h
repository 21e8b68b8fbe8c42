#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>

namespace quorvelle
{
// How an action is carried out once it passed the frame:
// - inlineCall: inside the dispatcher, on the message thread, before it returns;
// - posted: as a closure on a later turn of the message loop, in posting order;
// - readThenPost: the entry's reader runs inside the dispatcher and takes the fields it needs from
//   the request as it is at dispatch (it may also log or refuse there); the call it returns runs
//   as a posted closure, in posting order. A reader that returns no call refused the request:
//   nothing is posted;
// - job: on a new thread; the job posts its result back to the message thread.
enum class DispatchMode
{
    inlineCall,
    posted,
    readThenPost,
    job
};

// The action names the dispatcher knows, each with its mode and its handler. The families of
// actions register here; a name registered twice keeps its first entry, as the dispatcher runs
// the first that matches.
class DispatchTable
{
public:
    using Handler = std::function<void (const juce::var& message)>;
    // Reads a request at dispatch and returns the call to post, or none to refuse it.
    using Reader = std::function<std::function<void()> (const juce::var& message)>;

    struct Entry
    {
        DispatchMode mode;
        Handler handler; // inlineCall, posted and job
        Reader read;     // readThenPost
    };

    // Registers `handler` for each name (names that share one branch pass several).
    void add (std::initializer_list<const char*> actionNames, DispatchMode mode, Handler handler);
    void add (const juce::String& actionName, DispatchMode mode, Handler handler);
    // Registers a readThenPost entry.
    void addReadThenPost (const juce::String& actionName, Reader read);

    const Entry* find (const juce::String& action) const;
    bool contains (const juce::String& action) const { return find (action) != nullptr; }

private:
    std::map<juce::String, Entry> entries;
};
} // namespace quorvelle
