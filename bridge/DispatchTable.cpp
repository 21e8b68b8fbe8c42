/*
 * Keeps a map from action names to entries and answers lookups on it. The ways of adding a row all
 * insert with try_emplace, which leaves an existing name's entry alone. The two column queries go
 * through find, whose null for an unknown name makes both answer false.
 */
#include "bridge/DispatchTable.h"

namespace quorvelle
{
void DispatchTable::add (Row row)
{
    // A takeover needs the message thread: a job runs on a thread of its own.
    jassert (row.takeover == ExportRule::leavesExport || row.mode != DispatchMode::job);
    entries.try_emplace (juce::String (row.name), Entry { row.mode, std::move (row.handler), std::move (row.read), row.gate, row.takeover });
}

void DispatchTable::add (std::initializer_list<const char*> actionNames, DispatchMode mode, Handler handler)
{
    // The handler is copied for each name: moving it would leave it empty for the names after the
    // first.
    for (auto* name : actionNames)
        add (juce::String (name), mode, handler);
}

void DispatchTable::add (const juce::String& actionName, DispatchMode mode, Handler handler)
{
    entries.try_emplace (actionName, Entry { mode, std::move (handler), {} });
}

void DispatchTable::addReadThenPost (const juce::String& actionName, Reader read)
{
    entries.try_emplace (actionName, Entry { DispatchMode::readThenPost, {}, std::move (read) });
}

const DispatchTable::Entry* DispatchTable::find (const juce::String& action) const
{
    const auto it = entries.find (action);
    return it == entries.end() ? nullptr : &it->second;
}

bool DispatchTable::isGated (const juce::String& action) const
{
    const auto* entry = find (action);
    return entry != nullptr && entry->gate == EngineGate::holds;
}

bool DispatchTable::takesEngineFromExport (const juce::String& action) const
{
    const auto* entry = find (action);
    return entry != nullptr && entry->takeover == ExportRule::takesEngine;
}
} // namespace quorvelle
