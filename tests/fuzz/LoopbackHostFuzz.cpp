// The front-end host as a browser tab (or another local program) meets it: one connection to a
// running host on 127.0.0.1, carrying an HTTP request and, once upgraded, WebSocket frames. The
// host's secrets are random, so "@TOKEN@", "@COOKIE@" and "@PORT@" in the input stand for its
// start token, its cookie and its port. A resource provider answers "/" and "/app.js", the built-in
// page is set, and every "toNative" payload is echoed back to the page as an event.

#include "FuzzSupport.h"

#include "platform/LoopbackFrontEndHost.h"

namespace
{
struct Harness
{
    quorvelle::platform::LoopbackFrontEndHost host { 0 };
    std::string token, cookie, port;

    Harness()
    {
        host.setBuiltInPage ({ "<!DOCTYPE html><html><head><title>console</title></head><body></body></html>", "console.log(1);", "body{}" });
        host.setResourceProvider ([] (const juce::String& path) -> std::optional<quorvelle::platform::FrontEndResource>
        {
            const auto resource = [] (std::string_view text, const char* type)
            {
                quorvelle::platform::FrontEndResource r;
                r.data.resize (text.size());
                std::memcpy (r.data.data(), text.data(), text.size());
                r.mimeType = type;
                return r;
            };
            if (path == "/index.html" || path.startsWith ("/?"))
                return resource ("<html><head><meta charset=\"utf-8\"></head><body>page</body></html>", "text/html");
            if (path.startsWith ("/app.js"))
                return resource ("window.x = 1;", "text/javascript\nCache-Control: max-age=60");
            return std::nullopt;
        }, {});
        host.setToNativeListener ([this] (const juce::var& payload) { host.emitEventIfVisible ("fromNative", payload); });
        if (! host.start())
            std::abort();

        const auto url = host.getStartUrl().toStdString();
        token = url.substr (url.find ("token=") + 6);
        port = std::to_string (juce::URL (url).getPort());
        const auto answer = quorvelle::fuzz::exchange (std::stoi (port), "GET /?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
        const auto at = answer.find ("quorvelle_host=");
        if (at == std::string::npos)
            std::abort();
        cookie = answer.substr (at + 15, answer.find (';', at) - at - 15);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static Harness harness;
    auto request = std::string (reinterpret_cast<const char*> (data), size);
    request = quorvelle::fuzz::replaceAll (std::move (request), "@TOKEN@", harness.token);
    request = quorvelle::fuzz::replaceAll (std::move (request), "@COOKIE@", harness.cookie);
    request = quorvelle::fuzz::replaceAll (std::move (request), "@PORT@", harness.port);
    juce::ignoreUnused (quorvelle::fuzz::exchange (std::stoi (harness.port), request, 3000, true));
    quorvelle::fuzz::pumpMessages();
    return 0;
}
