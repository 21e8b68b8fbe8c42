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
        return { [] (std::function<void()> work) { juce::MessageManager::callAsync (std::move (work)); },
                 [this] (const juce::String& line)
                 {
                     const std::scoped_lock lock (linesLock);
                     lines.add (line);
                 },
                 [this] (const juce::var& event) { events.push_back (event); }, nullptr };
    }
};
} // namespace quorvelle::test
