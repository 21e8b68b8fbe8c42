// The band session server's actions. Start and stop run on a later turn of the message loop;
// admission, removal and messages to devices run at once. None of them is answered directly: the
// server reports through its own events.
#include "bridge/rows/ServiceRows.h"

#include "net/session/SessionServer.h"
#include "platform/EventSink.h"

#include <climits>

namespace quorvelle
{
namespace
{
// "port" as the front end sent it; a number outside int's range reads as 0 (refused by start).
int readPort (const juce::var& message)
{
    // A missing "port" key and a message that is not an object both give the server's default
    // port; a port sent as null has the key and reads as 0 instead.
    const auto* object = message.getDynamicObject();
    if (object == nullptr || ! object->hasProperty ("port"))
        return SessionServer::defaultPort;
    const auto value = object->getProperty ("port");
    // Converting a double beyond int's range is undefined behaviour in C++, so the range is tested
    // before the cast. 8080.7 gives 8080, 3e9 gives 0, and NaN fails both comparisons and gives 0
    // as well.
    if (value.isDouble())
    {
        const auto number = (double) value;
        return (number >= INT_MIN && number <= INT_MAX) ? (int) number : 0;
    }
    return (int) value;
}

// A missing key and a message that is not an object both read as the empty text, so a caller that
// must tell "absent" from "empty" has to test for the key itself.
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

void addSessionRows (DispatchTable& table, SessionServer& server)
{
    // Each row copies this plain pointer, so the server must outlive the table and any start or
    // stop still waiting in the message loop.
    auto* const sessions = &server;
    table.add ("SESSION_START_SERVER", DispatchMode::posted, [sessions] (const juce::var& message)
    {
        const auto* object = message.getDynamicObject();
        // The default applies only when the key is absent: a "mode" sent as empty text reaches
        // start as empty text.
        const auto mode = object != nullptr && object->hasProperty ("mode") ? readText (message, "mode") : juce::String ("teleprompter");
        sessions->start (readPort (message), mode);
    });

    table.add ("SESSION_STOP_SERVER", DispatchMode::posted, [sessions] (const juce::var&) { sessions->stop(); });

    table.add ("SESSION_APPROVE_CLIENT", DispatchMode::inlineCall, [sessions] (const juce::var& message)
    {
        // A request without "approved" passes false, so approval has to be sent explicitly.
        sessions->approveClient (readText (message, "clientId"), (bool) message.getProperty ("approved", false));
    });

    table.add ("SESSION_KICK_CLIENT", DispatchMode::inlineCall, [sessions] (const juce::var& message)
    {
        sessions->kickClient (readText (message, "clientId"));
    });

    table.add ("SESSION_BROADCAST_SECTION", DispatchMode::inlineCall, [sessions] (const juce::var& message)
    {
        // The payload is nested under "data" as it came; with no payload the devices get "data":
        // null.
        sessions->broadcast (deviceMessage ({ { "type", "SECTION" }, { "data", message.getProperty ("payload", {}) } }));
    });

    table.add ("SESSION_BROADCAST_TRANSPORT", DispatchMode::inlineCall, [sessions] (const juce::var& message)
    {
        sessions->broadcast (deviceMessage ({ { "type", "TRANSPORT" }, { "data", message.getProperty ("payload", {}) } }));
    });

    table.add ("SESSION_BROADCAST_RAW", DispatchMode::inlineCall, [sessions] (const juce::var& message)
    {
        // The text goes out as sent, without the "type" and "data" wrapping that the other two
        // broadcasts add.
        sessions->broadcast (readText (message, "raw"));
    });

    table.add ("SESSION_COMMAND_RESULT", DispatchMode::inlineCall, [sessions] (const juce::var& message)
    {
        const auto error = readText (message, "error");
        auto result = makeObject ({ { "type", "COMMAND_RESULT" },
                                    { "commandId", readText (message, "commandId") },
                                    { "success", (bool) message.getProperty ("success", false) } });
        // The "error" key exists only when there is text to report. The object is shared with
        // `result` by reference, so the added key shows up in the JSON written below.
        if (error.isNotEmpty())
            result.getDynamicObject()->setProperty ("error", error);
        sessions->sendToClient (readText (message, "clientId"), juce::JSON::toString (result));
    });

    table.add ("SESSION_NOTIFY_CLIENT", DispatchMode::inlineCall, [sessions] (const juce::var& message)
    {
        const auto clientId = readText (message, "clientId");
        const auto notifyType = readText (message, "notifyType");
        // Both fields are needed, one to address the device and one as the message's whole
        // content; if either is empty or absent the request is dropped without a log line.
        if (clientId.isNotEmpty() && notifyType.isNotEmpty())
            sessions->sendToClient (clientId, deviceMessage ({ { "type", notifyType } }));
    });
}
} // namespace quorvelle
