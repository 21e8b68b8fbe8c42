// A main component whose rows call a recording engine, with a way to wait until every closure a
// request posted has reached it.
#pragma once

#include "tests/bridge/BridgeTestSupport.h"
#include "tests/bridge/RecordingEngineOperations.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvelle::test
{
using Calls = std::vector<std::string>;

class RecordingRowsFixture : public MainComponentFixture
{
protected:
    void SetUp() override { start (true); }
    void TearDown() override { component.reset(); }

    void start (bool engineReady)
    {
        engineOperations = &engine;
        make (engineReady);
        engine.clear();
    }

    // Delivers the request, then a posted marker, and runs the loop until the marker reached the
    // engine: every closure posted before it has run then. The marker's call is dropped.
    void send (const juce::String& json)
    {
        deliver (parseJson (json));
        settle();
    }
    void settle()
    {
        deliver (parseJson (R"({"action": "CANCEL_OVERLAP_TRANSITION"})"));
        ASSERT_TRUE (runMessageLoopUntil ([this] { return ! engine.calls.empty() && engine.calls.back() == "cancelOverlapTransition"; }));
        engine.calls.pop_back();
    }

    static bool contains (const Calls& calls, const std::string& call) { return std::find (calls.begin(), calls.end(), call) != calls.end(); }
    static size_t indexOf (const Calls& calls, const std::string& prefix)
    {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].rfind (prefix, 0) == 0)
                return i;
        return calls.size();
    }

    RecordingEngineOperations engine;
};
} // namespace quorvelle::test
