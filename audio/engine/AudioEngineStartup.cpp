// The engine's start-up: the devices open on the start-up thread, then the tick, the device list,
// readiness (BACKEND_READY) and the asset loader (Assets) that fills the click and the spoken cues.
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

    // Stopped by the destructor, which signals it first: a quit during start-up never destroys the
    // sources under it.
    assets.start();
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
Assets::Hooks AudioEngine::assetHooks()
{
    Assets::Hooks hooks;
    hooks.loadCues = [this] (const juce::File& folder, const juce::File& base)
    {
        graph.cue->loadCueSamples (folder, formatManager, base);
        graph.bindCountInCueSamples();
    };
    hooks.loadClicks = [this] (const juce::File& folder, const juce::File& base)
    {
        graph.metronome->loadClickSamples (folder, formatManager, base);
    };
    return hooks;
}
} // namespace quorvelle
