// The request-head reading every HTTP listener of the program shares (the band session server,
// the front-end host, the sign-in listener): the head is parsed, and each piece a server looks at
// is read the way the servers read it (headers by name, token lists, query parameters, percent
// decoding, the WebSocket handshake checks and answer, the code comparison, the text of a name).

#include "FuzzSupport.h"

#include "platform/Utf8Text.h"
#include "platform/wire/HttpRequest.h"
#include "platform/wire/WebSocket.h"

namespace wire = quorvelle::platform::wire;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    const std::string_view text (reinterpret_cast<const char*> (data), size);
    const auto request = wire::parseRequestHead (text);

    // The target splits into path and query around its first "?".
    if (request.path.size() > request.target.size() || request.target.compare (0, request.path.size(), request.path) != 0)
        __builtin_trap();

    for (const char* name : { "Host", "Origin", "Cookie", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version" })
        if (const auto value = request.header (name))
            juce::ignoreUnused (quorvelle::platform::textFromBytes (*value));
    juce::ignoreUnused (request.headerHasToken ("Connection", "upgrade"), request.headerHasToken ("Upgrade", "websocket"));

    for (const char* name : { "token", "name", "role", "code", "error", "state" })
        if (const auto value = wire::queryParameter (request.query, name))
        {
            const auto decoded = wire::urlDecode (*value, true);
            if (decoded.size() > value->size())
                __builtin_trap();
            juce::ignoreUnused (quorvelle::platform::textFromBytes (decoded), wire::constantTimeEquals (decoded, "ABC234"));
        }
    juce::ignoreUnused (quorvelle::platform::textFromBytes (wire::urlDecode (request.target, false)));

    if (const auto refusal = wire::refuseHandshake (request, { "Access-Control-Allow-Origin: http://127.0.0.1:5173" }))
        juce::ignoreUnused (refusal->size());
    else if (wire::acceptHandshake (request).find ("\r\n\r\n") == std::string::npos)
        __builtin_trap();
    return 0;
}
