// The loopback front-end host in this process, with a WebSocket page over 127.0.0.1.
#include "platform/LoopbackFrontEndHost.h"
#include "tests/support/LoopbackClients.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

namespace quorvelle::test
{
namespace
{
juce::var objectOf (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* object = new juce::DynamicObject();
    const juce::var result (object);
    for (const auto& [name, value] : members)
        object->setProperty (name, value);
    return result;
}
} // namespace

// A page busy sending reads nothing. The host's answers to it fill the page's socket, and must not
// keep the host from taking the page's message; they then all arrive, whole and in order.
TEST (LoopbackHostInProcess, APageThatReadsNothingWhileItSendsHasItsMessageTaken)
{
    platform::LoopbackFrontEndHost host (0);
    juce::String received;
    host.setToNativeListener ([&] (const juce::var& payload) { received = payload.getProperty ("id", {}).toString(); });
    ASSERT_TRUE (host.start());
    const auto url = host.getStartUrl().toStdString();
    const auto port = std::atoi (url.substr (url.find ("127.0.0.1:") + 10).c_str());
    const auto token = url.substr (url.find ("?token=") + 7);

    WsTestClient page;
    const auto hostLine = "Host: 127.0.0.1:" + std::to_string (port) + "\r\nOrigin: http://127.0.0.1:" + std::to_string (port) + "\r\n";
    ASSERT_EQ (page.open (port, "/__host/ws?token=" + token, hostLine + WsTestClient::defaultHeaders()), 101) << page.responseHead;
    ASSERT_TRUE (runMessageLoopUntil ([&] { return host.isFrontEndVisible(); }, 30000));

    // More than the kernel's buffers on both sides hold: a host that waited to write would stop
    // reading here.
    constexpr int answers = 12;
    for (int i = 0; i < answers; ++i)
        host.emitEventIfVisible ("fromNative", objectOf ({ { "action", "ANSWER" }, { "n", i }, { "text", juce::String::repeatedString ("a", 1 << 20) } }));

    const auto message = "{\"eventId\":\"toNative\",\"payload\":{\"id\":\"big\",\"text\":\"" + std::string (4 << 20, 'b') + "\"}}";
    // The bound only catches a hang.
    ASSERT_TRUE (page.send (message, platform::wire::opcode::text, 30000));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return received == "big"; }, 30000));

    for (int i = 0; i < answers; ++i)
    {
        SCOPED_TRACE (i);
        const auto text = page.nextText (30000);
        ASSERT_TRUE (text.has_value());
        const auto answer = juce::JSON::parse (juce::String::fromUTF8 (text->c_str())).getProperty ("payload", {});
        EXPECT_EQ ((int) answer.getProperty ("n", -1), i);
        EXPECT_EQ (answer.getProperty ("text", {}).toString().length(), 1 << 20);
    }
}
} // namespace quorvelle::test
