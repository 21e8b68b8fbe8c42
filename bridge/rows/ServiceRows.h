// The rows of the program's services beside the engine: the band session server, the redundancy
// link and the cloud (sign-in listener, uploads, downloads, local file checks). Each family adds
// its rows to the table over the service it drives. Message thread.
#pragma once

#include "bridge/DispatchTable.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace quorvelle
{
class SessionServer;
class RedundancyEngine;
class OAuthLoopbackServer;
class UploadQueue;
class UploadWorker;
class DownloadWorker;
class TypedBridge;

// Start and stop are posted; admission, removal and messages to devices run at once. None is
// answered directly: the server reports through its own events.
void addSessionRows (DispatchTable& table, SessionServer& server);

// All posted and none answered: the link reports through its own events.
void addRedundancyRows (DispatchTable& table, RedundancyEngine& redundancy);

// What the cloud rows drive and where they answer.
struct CloudRowServices
{
    OAuthLoopbackServer& oauth;
    UploadQueue& uploads;
    UploadWorker& uploader;
    DownloadWorker& downloader;
    TypedBridge& typed;
    // Hands an object straight to the front end as JSON.
    std::function<void (const juce::var& payload)> sendDirect;
    // Routes one "fromNative" event to its JSON and typed forms.
    std::function<void (const juce::var& payload)> emit;
    // Hands the sign-in redirect's URL to the front end (any thread; dropped once the owner is gone).
    std::function<void (const juce::String& url)> oauthCallback;
    // Runs work on the message thread while the owner lives (job threads may keep and call it).
    std::function<void (std::function<void()> work)> post;
};

// The sign-in listener and the cloud actions. None is gated; all run inline.
void addCloudRows (DispatchTable& table, const CloudRowServices& services);
} // namespace quorvelle
