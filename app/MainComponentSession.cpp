// The band session server's actions. Start and stop run on a later turn of the message loop;
// admission, removal and messages to devices run at once. None of them is answered directly: the
// server reports through its own events.
#include "app/MainComponent.h"

#include <climits>

namespace quorvelle
{
namespace
{
// "port" as the front end sent it; a number outside int's range reads as 0 (refused by start).
int readPort (const juce::var& message)
{
    // A message that is no object, or one without the key, gets the default port. A port that was
    // sent never falls back to the default, even when it is unusable.
    const auto* object = message.getDynamicObject();
    if (object == nullptr || ! object->hasProperty ("port"))
        return SessionServer::defaultPort;
    const auto value = object->getProperty ("port");
    if (value.isDouble())
    {
        // The range is tested before the cast because converting a double that does not fit an int
        // is undefined in C++. 8080.7 becomes 8080 and 3e9 becomes 0; a NaN fails both comparisons
        // and also gives 0.
        const auto number = (double) value;
        return (number >= INT_MIN && number <= INT_MAX) ? (int) number : 0;
    }
    return (int) value;
}

// An absent key and an empty text both come back as an empty string, so a caller that must tell
// them apart has to test for the key itself.
juce::String readText (const juce::var& message, const char* key)
{
    return message.getProperty (key, {}).toString();
}

// A message for devices as JSON text (multi-line, CR LF).
juce::String deviceMessage (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    return juce::JSON::toString (makeObject (properties));
}
} // namespace

void MainComponent::forgetSeenMessageIds()
{
    dispatcher.forgetSeenMessageIds();
}

void MainComponent::registerSessionActions()
{
    dispatchTable.add ("SESSION_START_SERVER", DispatchMode::posted, [this] (const juce::var& message)
    {
        // "teleprompter" applies only when the key is absent. A "mode" sent as an empty text stays
        // empty, which is why the key is tested instead of the text that was read.
        const auto* object = message.getDynamicObject();
        const auto mode = object != nullptr && object->hasProperty ("mode") ? readText (message, "mode") : juce::String ("teleprompter");
        sessionServer.start (readPort (message), mode);
    });

    dispatchTable.add ("SESSION_STOP_SERVER", DispatchMode::posted, [this] (const juce::var&) { sessionServer.stop(); });

    dispatchTable.add ("SESSION_APPROVE_CLIENT", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        // An absent "approved" reads as false, so a client is approved only by a message that says
        // so.
        sessionServer.approveClient (readText (message, "clientId"), (bool) message.getProperty ("approved", false));
    });

    dispatchTable.add ("SESSION_KICK_CLIENT", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        sessionServer.kickClient (readText (message, "clientId"));
    });

    dispatchTable.add ("SESSION_BROADCAST_SECTION", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        // The payload is nested unchanged under "data": a payload {"id":"a"} goes out as
        // {"type":"SECTION","data":{"id":"a"}}.
        sessionServer.broadcast (deviceMessage ({ { "type", "SECTION" }, { "data", message.getProperty ("payload", {}) } }));
    });

    dispatchTable.add ("SESSION_BROADCAST_TRANSPORT", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        sessionServer.broadcast (deviceMessage ({ { "type", "TRANSPORT" }, { "data", message.getProperty ("payload", {}) } }));
    });

    dispatchTable.add ("SESSION_BROADCAST_RAW", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        // Unlike the two rows above, this adds no "type" or "data" wrapper; the sender supplies
        // the complete message text.
        sessionServer.broadcast (readText (message, "raw"));
    });

    dispatchTable.add ("SESSION_COMMAND_RESULT", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        const auto error = readText (message, "error");
        // The commandId is echoed so that the device can match the answer to its command. An
        // absent "success" counts as false.
        auto result = makeObject ({ { "type", "COMMAND_RESULT" },
                                    { "commandId", readText (message, "commandId") },
                                    { "success", (bool) message.getProperty ("success", false) } });
        // The "error" property exists only when there is a text for it, so a device can test for
        // its presence. The result must hold a DynamicObject here, since the pointer is used
        // without a test.
        if (error.isNotEmpty())
            result.getDynamicObject()->setProperty ("error", error);
        sessionServer.sendToClient (readText (message, "clientId"), juce::JSON::toString (result));
    });

    dispatchTable.add ("SESSION_NOTIFY_CLIENT", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        const auto clientId = readText (message, "clientId");
        const auto notifyType = readText (message, "notifyType");
        // With either field empty nothing is sent and nothing is logged. Otherwise the device gets
        // an object whose only property is "type".
        if (clientId.isNotEmpty() && notifyType.isNotEmpty())
            sessionServer.sendToClient (clientId, deviceMessage ({ { "type", notifyType } }));
    });
}
} // namespace quorvelle
