#pragma once

// A load client for the loaders without an engine: posts go to the JUCE message loop, events and
// log lines are kept (with whether each event was sent on the message thread), and the stems are
// written into a temporary folder.
#include "audio/loading/AudioFormats.h"
#include "audio/loading/LoadClient.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace quorvelle::test
{
struct SentEvent
{
    juce::var payload;
    bool onMessageThread = false;
};

class LoaderTestClient
{
public:
    LoaderTestClient() { registerAudioFormats (formats); }

    LoadClient make()
    {
        // Posts are dropped once this client is gone, as the engine drops its posts once it is gone.
        return { [weak = std::weak_ptr<bool> (alive)] (std::function<void()> work)
                 {
                     juce::MessageManager::callAsync ([weak, work = std::move (work)]
                     {
                         if (weak.lock() != nullptr)
                             work();
                     });
                 },
                 [this] (const juce::String& line)
                 {
                     const std::scoped_lock lock (linesLock);
                     lines.add (line);
                 },
                 [this] (const juce::var& payload) { events.push_back ({ payload, juce::MessageManager::getInstance()->isThisTheMessageThread() }); },
                 &formats };
    }

    // Message thread: the events of `action`, in the order they were sent.
    std::vector<juce::var> eventsOf (const juce::String& action) const
    {
        std::vector<juce::var> found;
        for (const auto& event : events)
            if (event.payload.getProperty ("action", "").toString() == action)
                found.push_back (event.payload);
        return found;
    }
    bool everyEventOnMessageThread() const
    {
        return std::all_of (events.begin(), events.end(), [] (const SentEvent& event) { return event.onMessageThread; });
    }
    bool logged (const juce::String& fragment)
    {
        const std::scoped_lock lock (linesLock);
        return std::any_of (lines.begin(), lines.end(), [&] (const juce::String& line) { return line.contains (fragment); });
    }

    // A stem file of a sine at `rate`, `seconds` long, written into the temporary folder.
    juce::String stemFile (const juce::String& name, int channels, double seconds, double rate, FixtureFormat format)
    {
        const auto file = temp / name;
        EXPECT_TRUE (writeAudioFile (file, makeSine (channels, (int) std::lround (seconds * rate), rate, 440.0, 0.5f), rate, format));
        return file.getFullPathName();
    }
    static juce::var stem (const juce::String& id, const juce::String& url, double volumeDb = 0.0)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("id", id);
        object->setProperty ("name", "stem " + id);
        object->setProperty ("url", url);
        object->setProperty ("instrumentType", "MELODIC");
        object->setProperty ("volume", volumeDb);
        return juce::var (object);
    }

    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    TempFolder temp;
    juce::AudioFormatManager formats;
    std::vector<SentEvent> events; // message thread only
    std::mutex linesLock;
    juce::StringArray lines;
};
} // namespace quorvelle::test
