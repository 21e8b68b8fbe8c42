// The sign-in listener as the browser's redirect (or anything else on the machine) meets it: one
// connection to the listening server on its loopback port, carrying the request. A request with a
// code or an error ends the listener, which is then started again for the next input.

#include "FuzzSupport.h"

#include "net/cloud/OAuthLoopbackServer.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static quorvelle::OAuthLoopbackServer server;
    static juce::String lastCallback;
    if (! server.isThreadRunning() && ! server.start ([] (const juce::String& url) { lastCallback = url; }))
        std::abort();
    const auto port = juce::URL (server.getRedirectUri()).getPort();
    const auto answer = quorvelle::fuzz::exchange (port, std::string_view (reinterpret_cast<const char*> (data), size), 6000, true);
    // The success page means the listener has ended (or is ending): wait for it before the next start.
    if (answer.rfind ("HTTP/1.1 200", 0) == 0 && ! server.waitForThreadToExit (2000))
        std::abort();
    quorvelle::fuzz::pumpMessages();
    return 0;
}
