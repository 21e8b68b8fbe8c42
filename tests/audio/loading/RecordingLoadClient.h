#pragma once

#include "audio/loading/LoadClient.h"

#include <juce_events/juce_events.h>

#include <mutex>
#include <vector>

namespace quorvelle::test
{
// A worker's load client for a test: posts go through the message loop, log lines (from any thread)
// and events are recorded.
struct RecordingLoadClient
{
    std::mutex linesLock;
    juce::StringArray lines;
    std::vector<juce::var> events;

    LoadClient recordingClient()
    {
        LoadClient client;
        client.postToMessageThread = [] (std::function<void()> work) { juce::MessageManager::callAsync (std::move (work)); };
        client.debugLog = [this] (const juce::String& line)
        {
            const std::scoped_lock lock (linesLock);
            lines.add (line);
        };
        client.sendEvent = [this] (const juce::var& event) { events.push_back (event); };
        return client;
    }
};
} // namespace quorvelle::test
