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

// Whether the engine gate holds an action until the engine has started (and retries it then).
enum class EngineGate
{
    open,
    holds
};

// Whether an action takes the engine back from a running mix export before it runs (the export
// is cancelled, waited for and given back, its EXPORT_MIX_CANCELLED sent): every action that
// changes the graph, the device, the transport or the song does.
enum class ExportRule
{
    leavesExport,
    takesEngine
};

// Every action the dispatcher knows, one row each: its name, its mode, whether the engine gate
// holds it, whether it takes the engine back from an export, and its handler (or reader). The
// families of actions add their rows here; a name added twice keeps its first row, as the
// dispatcher runs the first that matches. The dispatcher applies the gate and export columns
// itself, so no handler calls the export's takeover and no action passes the gate by name.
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
        EngineGate gate = EngineGate::open;
        ExportRule takeover = ExportRule::leavesExport;
    };

    // One row as the families write it.
    struct Row
    {
        const char* name;
        DispatchMode mode;
        EngineGate gate;
        ExportRule takeover;
        Handler handler; // inlineCall, posted and job
        Reader read;     // readThenPost
    };

    void add (Row row);
    // Rows the gate lets through at once and that leave a running export alone (names that share
    // one branch pass several).
    void add (std::initializer_list<const char*> actionNames, DispatchMode mode, Handler handler);
    void add (const juce::String& actionName, DispatchMode mode, Handler handler);
    void addReadThenPost (const juce::String& actionName, Reader read);

    const Entry* find (const juce::String& action) const;
    bool contains (const juce::String& action) const { return find (action) != nullptr; }
    // The gate column of `action` (exact, case-sensitive name); an unknown action is not held.
    bool isGated (const juce::String& action) const;
    // The export column of `action`; an unknown action takes nothing.
    bool takesEngineFromExport (const juce::String& action) const;

private:
    std::map<juce::String, Entry> entries;
};
} // namespace quorvelle
