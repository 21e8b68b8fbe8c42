// The program on the loopback front-end host (no --bridge-stdio), its start URL read from stderr.
#pragma once

#include "ProgramProcess.h"
#include "platform/FrontEndHost.h"
#include "platform/Utf8Text.h"
#include "tests/support/LoopbackClients.h"

#include <functional>
#include <optional>

namespace quorvelle::test
{
// The program on the loopback host, with its port, token and a cookie obtained the way a browser does.
struct LoopbackProgram
{
    // `environment` as ProgramProcess takes it.
    explicit LoopbackProgram (const std::string& program = ProgramProcess::programPath(), std::vector<std::string> environment = {})
        : process ({ "--frontend-port=0" }, program, std::move (environment))
    {
        if (! process.waitForStderr ("[FrontEndHost] Front end at http://127.0.0.1:", 45000))
            return;
        const auto text = process.stderrText();
        const auto at = text.find ("[FrontEndHost] Front end at ");
        const auto line = text.substr (at, text.find ('\n', at) - at);
        url = line.substr (std::string ("[FrontEndHost] Front end at ").size());
        port = std::atoi (url.substr (std::string ("http://127.0.0.1:").size()).c_str());
        token = url.substr (url.find ("?token=") + 7);
        host = "127.0.0.1:" + std::to_string (port);
    }

    std::string get (const std::string& target, const std::string& headers = "", const std::string& method = "GET")
    {
        return httpExchange (port, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n");
    }

    std::string cookieHeader()
    {
        const auto answer = get ("/?token=" + token);
        const auto at = answer.find ("Set-Cookie: ");
        if (at == std::string::npos)
            return {};
        const auto value = answer.substr (at + 12, answer.find (';', at) - at - 12);
        return "Cookie: " + value + "\r\n";
    }

    std::string origin() const { return "http://" + host; }

    // A page's WebSocket, as the bridge script opens it.
    int openPage (WsTestClient& page, const std::string& extraHeaders)
    {
        return page.open (port, "/__host/ws", "Host: " + host + "\r\n" + extraHeaders + WsTestClient::defaultHeaders());
    }

    ProgramProcess process;
    std::string url, token, host;
    int port = 0;
};

// A "toNative" event of the page carrying `payload`, as the host's script sends it.
inline std::string toNative (const juce::var& payload)
{
    return platform::toCompactJson (makeObject ({ { "eventId", "toNative" }, { "payload", payload } }));
}

// The next "fromNative" payload on the page that satisfies `predicate`.
inline std::optional<juce::var> nextEvent (WsTestClient& page, const std::function<bool (const juce::var&)>& predicate, int timeoutMs = 30000)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        const auto text = page.nextText ((int) std::max (1.0, deadline - juce::Time::getMillisecondCounterHiRes()));
        if (! text)
            return std::nullopt;
        const auto message = juce::JSON::parse (platform::textFromBytes (*text));
        if (message.getProperty ("eventId", {}).toString() == "fromNative" && predicate (message.getProperty ("payload", {})))
            return message.getProperty ("payload", {});
    }
    return std::nullopt;
}
} // namespace quorvelle::test
