/*
 * Runs the update check and the update itself as jobs that keep their errors to themselves. Each
 * job makes its own UpdateClient on the thread it runs on, and reaches the rest of the program
 * only by posting a callback to the message thread. The Async functions start the same jobs on new
 * threads with the default library and locator.
 */
#include "app/UpdateFlow.h"

#include "platform/ThreadLaunch.h"
#include "platform/Utf8Text.h"

#include <juce_events/juce_events.h>

#ifndef QUORVELLE_UPDATE_FEED
 #define QUORVELLE_UPDATE_FEED ""
#endif

namespace quorvelle
{
juce::String releaseFeedUrl()
{
    const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("QUORVELLE_UPDATE_FEED", {});
    // A variable that is set but empty counts as not set, so the built-in feed is used.
    return fromEnvironment.isNotEmpty() ? fromEnvironment : platform::textFromCString (QUORVELLE_UPDATE_FEED);
}

void checkForUpdatesJob (const juce::String& feedUrl, const UpdateAvailableCallback& callback, const platform::UpdateLibrary& library,
                         const qvu_UpdateLocator* locator)
{
    try
    {
        UpdateClient client (feedUrl, library, locator);
        const auto update = client.checkForUpdates();
        // The callback and the version are copied into the posted message, because the job and its
        // locals may be gone before the message thread runs it.
        if (update.has_value() && update->targetFullRelease.has_value())
            juce::MessageManager::callAsync ([callback, version = update->targetFullRelease->version] { callback (version); });
    }
    catch (const std::exception&)
    {
        // No event and no log line: the front end only sees that no UPDATE_AVAILABLE comes.
    }
}

void applyUpdatesJob (const juce::String& feedUrl, const std::function<void()>& quit, const platform::UpdateLibrary& library,
                      const qvu_UpdateLocator* locator)
{
    try
    {
        UpdateClient client (feedUrl, library, locator);
        const auto update = client.checkForUpdates();
        if (! update.has_value())
            return;
        try
        {
            client.downloadUpdates (*update);
        }
        catch (const std::exception& e)
        {
            // A package the update library refuses (its hash, its size, its entries) is said once.
            const auto version = update->targetFullRelease.has_value() ? update->targetFullRelease->version : juce::String();
            juce::Logger::writeToLog ("Update FAILED: the package of version " + version + " was refused ("
                                      + platform::textFromCString (e.what()) + "); the installed program is kept");
            // Passed on to the outer handler, which skips both the hand-over to the updater and
            // the quit.
            throw;
        }
        // Comes before the quit: the updater waits for this process to end, so the program is
        // asked to leave only once the call has succeeded.
        client.waitExitThenApplyUpdates (update->targetFullRelease, false, true, {});
        juce::MessageManager::callAsync (quit);
    }
    catch (const std::exception&)
    {
        // The program keeps running unchanged.
    }
}

void checkForUpdatesAsync (const juce::String& feedUrl, UpdateAvailableCallback callback)
{
    platform::launchThread ([feedUrl, callback = std::move (callback)] { checkForUpdatesJob (feedUrl, callback); });
}

void applyUpdatesAsync (const juce::String& feedUrl, std::function<void()> quit)
{
    // The feed address is captured by value, since the caller's string may not outlive the
    // thread's start.
    platform::launchThread ([feedUrl, quit = std::move (quit)] { applyUpdatesJob (feedUrl, quit); });
}
} // namespace quorvelle
