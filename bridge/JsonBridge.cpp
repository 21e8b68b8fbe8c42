/*
 * Receives messages from the front end and holds the checks that keep their values within range.
 * handleMessage answers the connection test on the spot and passes other objects to the callback.
 * readMessageId tells an absent id (-1) from an unusable one (no value), a difference the
 * dispatcher relies on to run the first and refuse the second. runCoreInvoke turns an oversized or
 * unparsable payload into an ok=false response, so its caller gets text in the same envelope
 * either way.
 */
#include "bridge/JsonBridge.h"

#include "platform/EventSink.h"
#include "core/CoreService.h"

#include <cmath>
#include <limits>


namespace quorvelle
{
JsonBridge::JsonBridge (platform::FrontEndHost* b, std::function<void (const juce::var&)> handler)
    : onAction (std::move (handler)), browser (b)
{
}

void JsonBridge::handleMessage (const juce::var& message)
{
    if (! message.isObject() || message.isArray())
        return;

    const auto action = message.getProperty ("action", {}).toString();
    juce::Logger::writeToLog ("Received Frontend Action: " + action);

    if (action == "TEST_CONNECTION")
    {
        // Without a visible front end the test goes unanswered, but it still ends here and does
        // not reach onAction.
        if (browser != nullptr && browser->isFrontEndVisible())
            browser->emitEventIfVisible ("fromNative", makeObject ({ { "status", "CONNECTED" },
                                                                     { "serverTime", (double) juce::Time::currentTimeMillis() } }));
        return;
    }

    // With no callback set, the message is dropped after the log line above.
    if (onAction)
        onAction (message);
}

bool exceedsBridgeLimit (const juce::String& text, int cap, const char* label)
{
    const auto length = (juce::int64) text.length();
    if (length <= cap)
        return false;

    juce::Logger::writeToLog ("[BRIDGE-LIMIT] payload rechazado: " + juce::String (label) + " len=" + juce::String (length)
                              + " cap=" + juce::String (cap));
    return true;
}

namespace
{
// JUCE's reading of numeric text (leading white space, an optional "-", the digits up to the first
// other character; no digits read as 0), without its wrap-around past the int range.
std::optional<int> intFromText (const juce::String& text)
{
    auto s = text.getCharPointer().findEndOfWhitespace();
    const bool negative = *s == '-';
    if (negative)
        ++s;

    juce::int64 magnitude = 0;
    for (auto c = s.getAndAdvance(); c >= '0' && c <= '9'; c = s.getAndAdvance())
    {
        magnitude = magnitude * 10 + (c - '0');
        // Checked after each digit, so the 64-bit sum cannot overflow however long the text is.
        // One more than the int maximum is let through because "-2147483648" needs it; the same
        // digits without the sign are refused below.
        if (magnitude > (juce::int64) std::numeric_limits<int>::max() + 1)
            return std::nullopt;
    }
    const auto value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int>::max())
        return std::nullopt;
    return (int) value;
}
} // namespace

std::optional<int> readMessageId (const juce::var& message)
{
    auto* object = message.getDynamicObject();
    if (object == nullptr || ! object->hasProperty ("messageId"))
        return -1;

    const auto& id = object->getProperty ("messageId");
    if (id.isDouble())
    {
        // Truncated toward zero, as the int conversion does, but only where the result is an int.
        const auto value = (double) id;
        // The bounds lie one past the int range because the fraction is cut off afterwards:
        // -2147483648.9 still becomes -2147483648, and 2147483647.9 becomes 2147483647.
        if (! std::isfinite (value) || value <= -2147483649.0 || value >= 2147483648.0)
            return std::nullopt;
        return (int) value;
    }
    if (id.isInt64())
    {
        const auto value = (juce::int64) id;
        // A plain cast could wrap: 4294967297 would become 1 and pass for a repeat of message 1.
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            return std::nullopt;
        return (int) value;
    }
    if (id.isString())
        return intFromText (id.toString());
    if (id.isInt())
        return (int) id;
    // true, null, an array or an object: no number, and a reading of it (1 or 0) would take the
    // request for a repeat of another.
    return std::nullopt;
}

std::string runCoreInvoke (const juce::String& method, const juce::String& payloadJson)
{
    core::Json response;

    if (exceedsBridgeLimit (payloadJson, bridgeLimits::corePayload, "CORE_INVOKE"))
    {
        response = { { "ok", false }, { "error", "payloadJson too large (bridge limit)" } };
        return core::serialiseCoreEnvelope (response);
    }

    core::Json payload;
    try
    {
        // Parse errors surface as exceptions and become a response with the parser's own text; the
        // core is not called then.
        payload = core::Json::parse (payloadJson.toStdString(), nullptr, true, false);
    }
    catch (const core::Json::exception& e)
    {
        response = { { "ok", false }, { "error", std::string ("payloadJson parse error: ") + e.what() } };
        return core::serialiseCoreEnvelope (response);
    }

    return core::invokeCoreMethodToJson (method.toStdString(), payload);
}
} // namespace quorvelle
