#pragma once

#include "bridge/DispatchTable.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <set>

namespace quorvelle
{
// What the dispatcher asks of its owner. Message thread.
struct DispatcherServices
{
    // True once the engine has started: the gate lets held actions through from then on.
    std::function<bool()> engineReady;
    // The engine's debug log (the gate's lines).
    std::function<void (const juce::String& line)> log;
    // Hands an object straight to the front end as JSON (the acknowledgements).
    std::function<void (const juce::var& payload)> sendDirect;
    // Runs work on a later turn of the message loop while the owner lives.
    std::function<void (std::function<void()> work)> post;
    // Runs work on a thread of its own.
    std::function<void (std::function<void()> work)> launchJob;
    // Takes the engine for a row that says so (the export column): back from a running mix export,
    // and from a song change still under way.
    std::function<void()> takeEngineFromExport;
};

// The road of every request from the frame to its row: the acknowledgement and deduplication of
// its "messageId", the engine gate's hold-and-retry, then the row in its mode, with the engine
// taken back from an export first when its row says so. Message thread.
class Dispatcher
{
public:
    Dispatcher (const DispatchTable& table, DispatcherServices services);
    ~Dispatcher();

    // A request of the front end (JSON or the typed road's re-entry).
    void dispatch (const juce::var& message);
    // Runs `work` under the columns of `action`'s row, at once: held by the gate (and retried)
    // while the engine starts, after the export's takeover when the row takes the engine. For the
    // program's own roads to an action's owner (the redundancy link's transport).
    void runAs (const juce::String& action, std::function<void()> work);
    // Clears the message ids seen so far: a new page numbers its messages from the start again.
    void forgetSeenMessageIds() { seenMessageIds.clear(); }

private:
    void dispatch (const juce::var& message, bool isGateRepost);
    // True (after logging and scheduling `retry`) when the gate holds `action` now.
    bool gateHolds (const juce::String& action, std::function<void()> retry);
    std::function<void()> underTakeover (const DispatchTable::Entry& entry, std::function<void()> work) const;

    const DispatchTable& table;
    const DispatcherServices services;
    std::set<int> seenMessageIds;
    int gateDeferralCount = 0;
    // The gate's retries run only while the dispatcher exists.
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
};
} // namespace quorvelle
