// The engine's start-up: the devices open on the start-up thread, then the tick, the device list,
// readiness (BACKEND_READY) and the asset loader that fills the click and the spoken cues.
#include "audio/engine/AudioEngine.h"

#include "platform/StorageRoot.h"

namespace quorvelle
{
namespace
{
    juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }
} // namespace

void AudioEngine::logStartupStep (const juce::String& step)
{
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - initialiseStartMs) / 1000.0;
    juce::Logger::writeToLog ("[STARTUP-AE " + juce::String (seconds, 3) + "s] " + step);
}

void AudioEngine::initialise()
{
    initialiseStartMs = juce::Time::getMillisecondCounterHiRes();
    if (initialiseHeldForTesting)
        return;

    initialiseRunning = true;
    logStartupStep ("initialise() START");
    debugLog ("[INIT-FLOW] initialise() ENTER on BG thread" + devices.transportStateForLog() + " | currentSongId="
              + (loads.currentSongIdForStretch.isNotEmpty() ? loads.currentSongIdForStretch : juce::String ("(none)"))
              + " | deviceSampleRate=" + juce::String (getDeviceSampleRate()));

    devices.openAtStartup();

    startTimer (16);

    sendAudioDeviceList();
    logStartupStep ("sendAudioDeviceList done");
    logStartupStep (utf8 ("initialise() SYNCHRONOUS PART DONE \xe2\x80\x94 launching async cue/click loader"));

    initialiseRunning = false;
    initialiseComplete = true;
    debugLog (utf8 ("[INIT-FLOW] initialise(): BACKEND_READY \xe2\x80\x94 bridge gating released"));
    sendBackendReady();

    postToMessageThread ([this]
    {
        saveAudioSettings();
        debugLog (utf8 ("[INIT-FLOW] saveAudioSettings() done (deferred post-BACKEND_READY) \xe2\x80\x94 FAST PATH armed for next boot"));
    });

    // Joined by the destructor, which signals it first: a quit during start-up never destroys the
    // sources under it.
    assetLoader = std::thread ([this] { loadAssetFolders(); });
}

juce::var AudioEngine::makeBackendReadyEvent() const
{
    const auto root = storageRoot().getFullPathName();
    return makeObject ({
        { "action", "BACKEND_READY" },
        { "deviceSampleRate", getDeviceSampleRate() },
        // MemTotal in MiB, as the system reports it.
        { "systemMemoryMB", juce::SystemStats::getMemorySizeInMegabytes() },
        { "deviceId", getDeviceId() },
        { "schemaHash", "dbaf31540c7226f3" },
        { "storageRoot", root },
        { "storageRootB64", juce::Base64::toBase64 (root.toRawUTF8(), root.getNumBytesAsUTF8()) },
        { "storageRootNeedsChoice", ! hasStorageRootConfig() && ! defaultRootHasLibrary() },
    });
}

void AudioEngine::sendBackendReady()
{
    sendEvent (makeBackendReadyEvent());
}

//==============================================================================
juce::File AudioEngine::findAssetFolder (const juce::File& start, const juce::String& name, juce::File& base)
{
    auto dir = start;
    for (int level = 0; level < 10; ++level)
    {
        if (const auto candidate = dir.getChildFile ("public").getChildFile (name); candidate.isDirectory())
        {
            base = juce::File();
            return candidate;
        }
        if (const auto candidate = dir.getChildFile ("frontend").getChildFile (name); candidate.isDirectory())
        {
            base = dir.getChildFile ("frontend");
            return candidate;
        }
        const auto parent = dir.getParentDirectory();
        if (parent == dir)
            break;
        dir = parent;
    }
    base = juce::File();
    return {};
}

void AudioEngine::loadAssetFolders()
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto step = [start] (const juce::String& text)
    {
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        juce::Logger::writeToLog ("[STARTUP-BG " + juce::String (seconds, 3) + "s] " + text);
    };
    const auto searchStart = assetSearchStart != juce::File() ? assetSearchStart
                                                               : juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();

    step ("background loader START");
    juce::File base;
    const auto cues = findAssetFolder (searchStart, "cues", base);
    step ("cues dir search done");
    if (assetLoaderShouldStop)
        return;
    if (cues != juce::File() && cues.isDirectory())
    {
        graph.cue->loadCueSamples (cues, formatManager, base);
        step ("cues loaded from: " + cues.getFullPathName());
        graph.bindCountInCueSamples();
    }
    else
    {
        step ("ERROR - Cues directory NOT FOUND.");
    }
    cueSamplesLoaded = true;

    if (assetLoaderShouldStop)
        return;
    const auto clicks = findAssetFolder (searchStart, "clicks", base);
    step ("clicks dir search done");
    if (clicks != juce::File() && clicks.isDirectory())
    {
        graph.metronome->loadClickSamples (clicks, formatManager, base);
        step ("click samples loaded from: " + clicks.getFullPathName());
    }
    else
    {
        juce::Logger::writeToLog ("AudioEngine: WARNING - Clicks directory NOT FOUND (public/ ni frontend/).");
    }
}

void AudioEngine::waitForAssetLoader()
{
    if (assetLoader.joinable())
        assetLoader.join();
}
} // namespace quorvelle
