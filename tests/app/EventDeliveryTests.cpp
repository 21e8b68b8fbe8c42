// What a worker hands the component to send reaches the front end whatever becomes of the message
// loop: a post the loop never runs before the component closes (the quit came first), or one the
// quit refuses outright, is sent all the same, once and in the order given.
#include "app/MainComponent.h"
#include "platform/EventSink.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvelle::test
{
namespace
{
// The ids of the recorded events of `action`, in order.
juce::StringArray idsOf (const platform::RecordingFrontEndHost& host, const juce::String& action)
{
    juce::StringArray ids;
    for (const auto& event : host.events())
        if (event.payload.getProperty ("action", {}).toString() == action)
            ids.add (event.payload.getProperty ("id", {}).toString());
    return ids;
}

void sendFromAWorker (MainComponent& component, std::initializer_list<const char*> ids)
{
    std::thread worker ([&]
    {
        for (const auto* id : ids)
            component.sendEvent ("fromNative", makeObject ({ { "action", "TRANSCODE_COMPLETE" }, { "id", id } }));
    });
    worker.join();
}

TEST (ComponentEvents, AWorkersEventReachesTheFrontEndWhenTheLoopNeverRunsItsPost)
{
    TempFolder temp;
    platform::RecordingFrontEndHost host;
    MainComponent::Options options;
    options.holdEngineReadiness = true;
    options.frontendFolder = temp / "frontend";
    {
        // Posted to a loop that never runs again before the component closes.
        MainComponent component (host, options);
        sendFromAWorker (component, { "a1", "a2" });
        EXPECT_TRUE (idsOf (host, "TRANSCODE_COMPLETE").isEmpty()) << "sent before the loop ran it";
    }
    EXPECT_EQ (idsOf (host, "TRANSCODE_COMPLETE").joinIntoString (","), "a1,a2");

    // The quit has stopped the loop: every post is refused, and the event goes out at once.
    host.clearEvents();
    juce::MessageManager::getInstance()->stopDispatchLoop();
    MainComponent component (host, options);
    sendFromAWorker (component, { "b1", "b2" });
    EXPECT_EQ (idsOf (host, "TRANSCODE_COMPLETE").joinIntoString (","), "b1,b2");
}
} // namespace
} // namespace quorvelle::test
