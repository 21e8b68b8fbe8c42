/*
 * Takes a request through a fixed order of steps: its id is read, acknowledged and checked for a
 * repeat, the gate may hold it, and then its table row decides how it runs. A held request comes
 * back through the private dispatch, flagged so that its id is not checked twice. runAs joins the
 * same road at the gate, without a message or an id.
 */
#include "bridge/Dispatcher.h"

#include "bridge/JsonBridge.h"
#include "platform/EventSink.h"

namespace quorvelle
{
Dispatcher::Dispatcher (const DispatchTable& tableToUse, DispatcherServices servicesToUse)
    : table (tableToUse), services (std::move (servicesToUse))
{
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::dispatch (const juce::var& message)
{
    dispatch (message, false);
}

bool Dispatcher::gateHolds (const juce::String& action, std::function<void()> retry)
{
    if (! services.engineReady() && table.isGated (action))
    {
        ++gateDeferralCount;
        // Retries count too: one action held for a second adds about 20, so the log takes the
        // first deferral and then each fiftieth.
        if (gateDeferralCount == 1 || gateDeferralCount % 50 == 0)
            services.log ("[BRIDGE-GATE] DEFERRING action=" + action
                          + juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 engine not ready (initialise() en curso) | deferidos="))
                          + juce::String (gateDeferralCount));

        juce::Timer::callAfterDelay (50, [weak = std::weak_ptr<bool> (alive), retry = std::move (retry)]
        {
            if (weak.lock() != nullptr)
                retry();
        });
        return true;
    }

    if (gateDeferralCount > 0 && services.engineReady())
    {
        services.log (juce::String (juce::CharPointer_UTF8 ("[BRIDGE-GATE] gate liberado \xe2\x80\x94 ")) + juce::String (gateDeferralCount)
                      + " deferral(s) durante initialise() (re-encolados y procesados)");
        gateDeferralCount = 0;
    }
    return false;
}

std::function<void()> Dispatcher::underTakeover (const DispatchTable::Entry& entry, std::function<void()> work) const
{
    if (entry.takeover == ExportRule::leavesExport)
        return work;
    // The takeover runs when the closure does, not when it is built, so posted work also meets an
    // export begun in between.
    return [take = services.takeEngineFromExport, work = std::move (work)]
    {
        take();
        work();
    };
}

void Dispatcher::dispatch (const juce::var& message, bool isGateRepost)
{
    const auto action = message.getProperty ("action", {}).toString();
    const auto readId = readMessageId (message);
    if (! readId.has_value())
    {
        // An id that cannot be read cannot be acknowledged or told from a repeat: the request is
        // not run, so a front end that sends it again does not run it twice.
        juce::Logger::writeToLog ("[BRIDGE] request refused: messageId out of range (action=" + action
                                  + " messageId=" + message.getProperty ("messageId", {}).toString().substring (0, 40) + ")");
        return;
    }
    const auto messageId = *readId;

    // A gate repost has its id in the set already and would be dropped as a repeat. A negative id,
    // such as the -1 of an absent one, is neither acknowledged nor remembered.
    if (messageId >= 0 && ! isGateRepost)
    {
        const auto ack = makeObject ({ { "action", "MESSAGE_ACK" }, { "messageId", messageId } });
        if (seenMessageIds.count (messageId) != 0)
        {
            services.sendDirect (ack);
            return;
        }

        seenMessageIds.insert (messageId);
        // The set is ordered by value, so the smallest id goes: with 1 to 100 held, adding 101
        // drops 1.
        if (seenMessageIds.size() > 100)
            seenMessageIds.erase (seenMessageIds.begin());
        services.sendDirect (ack);
    }

    if (gateHolds (action, [this, copy = message] { dispatch (copy, true); }))
        return;

    const auto* entry = table.find (action);
    if (entry == nullptr)
        return;

    switch (entry->mode)
    {
        case DispatchMode::inlineCall:
            underTakeover (*entry, [&] { entry->handler (message); })();
            break;

        case DispatchMode::posted:
            // Handler and message are captured by value because the closure outlives this call;
            // the inline case may capture by reference as it runs before returning.
            services.post (underTakeover (*entry, [handler = entry->handler, message] { handler (message); }));
            break;

        case DispatchMode::readThenPost:
            if (auto call = entry->read (message))
                services.post (underTakeover (*entry, std::move (call)));
            break;

        case DispatchMode::job:
            services.launchJob ([handler = entry->handler, message] { handler (message); });
            break;
    }
}

void Dispatcher::runAs (const juce::String& action, std::function<void()> work)
{
    // The retry gets a copy of the work, which is still needed below when the gate lets the action
    // through.
    if (gateHolds (action, [this, action, work] { runAs (action, work); }))
        return;
    if (const auto* entry = table.find (action))
        underTakeover (*entry, std::move (work))();
    else
        work();
}
} // namespace quorvelle
