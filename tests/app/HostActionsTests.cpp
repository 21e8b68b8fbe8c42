// The application and diagnostics rows through the dispatcher, in process.
#include "app/MetricsCollector.h"
#include "audio/graph/GraphUtils.h"
#include "platform/Opener.h"
#include "platform/StorageRoot.h"
#include "tests/bridge/BridgeTestSupport.h"

#include <gtest/gtest.h>

namespace quorvelle::test
{
namespace
{
// Drives the dispatcher with JSON-like messages through deliver() and checks what each one leaves
// behind: recorded opener calls, log lines, host events, the metrics file and timer, or a flag.
// SetUp swaps in an opener that stores its argument list and reports success, so no browser
// starts, and only then builds the component. Tests read those calls back from `opened`.
class HostActions : public MainComponentFixture
{
protected:
    void SetUp() override
    {
        platform::setOpenerForTesting ([this] (const juce::StringArray& arguments)
        {
            opened.push_back (arguments);
            return true;
        });
        make();
    }
    // The installed callback captures `this`, so it has to go before the fixture is destroyed.
    void TearDown() override { platform::setOpenerForTesting (nullptr); }

    std::vector<juce::StringArray> opened;
};
} // namespace

TEST_F (HostActions, OpenExternalUrlOpensOnlyWebAndMailLinksAndAlwaysLogs)
{
    // Accepted links must arrive unchanged: `$(id)` and backticks stay literal text and `HTTP`
    // keeps its capitals. A bare address gains `mailto:`, yet the same address followed by `:25`
    // opens nothing.
    const struct
    {
        const char* url;
        const char* opens; // nullptr: nothing is opened
    } cases[] = {
        { "https://a.test/?q=$(id)", "https://a.test/?q=$(id)" },
        { "HTTP://A.test/`id`", "HTTP://A.test/`id`" },
        { "mailto:x@y.test", "mailto:x@y.test" },
        { "x@y.test", "mailto:x@y.test" },
        { "file:///etc/passwd", nullptr },
        { "javascript:x", nullptr },
        { "/usr/bin/xterm", nullptr },
        { "", nullptr },
        { "x@y.test:25", nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.url);
        opened.clear();
        // The logger keeps its lines from row to row, so each row compares with its own starting
        // count. Refused links must add the line as well.
        const auto logged = logger.count ("[OAuth] OPEN_EXTERNAL_URL (browser launched)");
        deliver (makeObject ({ { "action", "OPEN_EXTERNAL_URL" }, { "url", juce::String (c.url) } }));
        EXPECT_EQ (logger.count ("[OAuth] OPEN_EXTERNAL_URL (browser launched)"), logged + 1);
        if (c.opens == nullptr)
            EXPECT_TRUE (opened.empty());
        else
        {
            // Stops here when nothing was recorded, since the next line indexes the first entry.
            ASSERT_EQ (opened.size(), 1u);
            EXPECT_EQ (opened[0], juce::StringArray ({ "xdg-open", c.opens }));
        }
    }
}

TEST_F (HostActions, FrontendReadyForgetsTheSeenIdsOfTheLastSession)
{
    // Tells whether a message id was accepted. Even an unknown method gets a response, so exactly
    // one response means the message ran and none means it was dropped as a repeat.
    const auto runs = [this] (int id)
    {
        host.clearEvents();
        deliver (makeObject ({ { "action", "CORE_INVOKE" }, { "id", "x" }, { "method", "NO_SUCH_METHOD" }, { "payloadJson", "{}" }, { "messageId", id } }));
        int answers = 0;
        for (const auto& e : host.events())
            answers += e.payload["action"].toString() == "CORE_INVOKE_RESPONSE" ? 1 : 0;
        return answers == 1;
    };

    EXPECT_TRUE (runs (7));
    EXPECT_FALSE (runs (7));
    deliver (makeObject ({ { "action", "FRONTEND_READY" }, { "messageId", 8 } }));
    EXPECT_TRUE (runs (7));
    // FRONTEND_READY's own id is forgotten too.
    EXPECT_TRUE (runs (8));
    // The call just before recorded 8 again, which shows that repeats are still caught after the
    // reset.
    EXPECT_FALSE (runs (8));
}

TEST_F (HostActions, MetricsRowsWriteNonEmptyLinesAndSwitchTheInterval)
{
    auto* metrics = component->getMetricsCollector();
    ASSERT_NE (metrics, nullptr);
    const auto log = metrics->getLogFile();
    EXPECT_EQ (log.getParentDirectory(), getStorageRoot().getChildFile ("logs"));

    deliver (makeObject ({ { "action", "WRITE_METRICS_JSONL" }, { "line", "" } }));
    deliver (makeObject ({ { "action", "WRITE_METRICS_JSONL" } }));
    // Writing happens on another thread, so a blank line could still land later; the exact
    // comparison of the whole file below covers that too.
    EXPECT_FALSE (log.exists());
    // The bytes c3 b1 are one non-ASCII character, which must reach the file as the same UTF-8.
    deliver (makeObject ({ { "action", "WRITE_METRICS_JSONL" }, { "line", juce::String::fromUTF8 ("{\"t\":\"\xc3\xb1\"}") } }));
    deliver (makeObject ({ { "action", "WRITE_METRICS_JSONL" }, { "line", "{\"n\":2}" } }));
    // Written off the message thread, in the order given.
    const auto expected = juce::String::fromUTF8 ("{\"t\":\"\xc3\xb1\"}\n{\"n\":2}\n");
    EXPECT_TRUE (runMessageLoopUntil ([&] { return log.loadFileAsString() == expected; }));
    // Repeats the comparison so that a timeout above also prints the differing text.
    EXPECT_EQ (log.loadFileAsString(), expected);

    // The start-up thread has started the timer by now.
    ASSERT_TRUE (runMessageLoopUntil ([metrics] { return metrics->isTimerRunning(); }));
    EXPECT_EQ (metrics->getTimerInterval(), 2000);
    deliver (makeObject ({ { "action", "METRICS_SET_ACTIVE" }, { "active", true } }));
    EXPECT_EQ (metrics->getTimerInterval(), 250);
    // With `active` missing the interval falls back from 250 to 2000 ms, as if false had been
    // sent.
    deliver (makeObject ({ { "action", "METRICS_SET_ACTIVE" } }));
    EXPECT_EQ (metrics->getTimerInterval(), 2000);
}

TEST_F (HostActions, VerboseDiagnosticsFollowsTheFlagAndDefaultsToOff)
{
    deliver (makeObject ({ { "action", "SET_VERBOSE_DIAG" }, { "enabled", true } }));
    EXPECT_TRUE (verboseDiagnostics.load());
    EXPECT_EQ (logger.count ("[VERBOSE-DIAG] hot-path logs ON"), 1);
    // The flag is on at this point, so a message without `enabled` must actively clear it.
    deliver (makeObject ({ { "action", "SET_VERBOSE_DIAG" } }));
    EXPECT_FALSE (verboseDiagnostics.load());
    EXPECT_EQ (logger.count ("[VERBOSE-DIAG] hot-path logs OFF"), 1);
}
} // namespace quorvelle::test
