// The engine's start-up: the devices open on the start-up thread, then the tick, the device list,
// readiness (BACKEND_READY) and the asset loader (Assets) that fills the click and the spoken cues.
#include "audio/engine/EngineWiring.h"

#include "platform/StorageRoot.h"

namespace quorvelle
{
namespace
{
    // Brings the engine up in a fixed order on the calling thread and hands two jobs on. The
    // devices open first, because the device list and the ready event report on them; then the
    // timer starts, the list goes out, and life.complete is set just before BACKEND_READY is sent.
    // Saving the settings is posted to the message thread, and the sample loading starts last
    // through the asset hooks. The state in life tells others how far the start has come.
    juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }
} // namespace

// Counts from life.startMs, which must therefore be set before the first step is logged. A step
// 1250 ms in is logged as 1.250s.
void EngineWiring::logStartupStep (AudioEngine& engine, const juce::String& step)
{
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - engine.life.startMs) / 1000.0;
    juce::Logger::writeToLog ("[STARTUP-AE " + juce::String (seconds, 3) + "s] " + step);
}

void AudioEngine::initialise()
{
    life.startMs = juce::Time::getMillisecondCounterHiRes();
    // A held engine has its start time but opens nothing, and neither running nor complete
    // changes.
    if (life.heldForTesting)
        return;

    life.running = true;
    EngineWiring::logStartupStep (*this, "initialise() START");
    debugLog ("[INIT-FLOW] initialise() ENTER on BG thread" + devices.transportStateForLog() + " | currentSongId="
              + (loads.getCurrentSongIdForStretch().isNotEmpty() ? loads.getCurrentSongIdForStretch() : juce::String ("(none)"))
              + " | deviceSampleRate=" + juce::String (devices.getDeviceSampleRate()));

    devices.openAtStartup();

    // About sixty ticks a second, beginning only once the devices have been opened.
    startTimer (16);

    sendAudioDeviceList();
    EngineWiring::logStartupStep (*this, "sendAudioDeviceList done");
    EngineWiring::logStartupStep (*this, utf8 ("initialise() SYNCHRONOUS PART DONE \xe2\x80\x94 launching async cue/click loader"));

    // Both flags change before the event goes out, so whoever reacts to BACKEND_READY finds the
    // start complete.
    life.running = false;
    life.complete = true;
    debugLog (utf8 ("[INIT-FLOW] initialise(): BACKEND_READY \xe2\x80\x94 bridge gating released"));
    sendEvent (makeBackendReadyEvent());

    // Posted so that writing the file does not hold up the ready event.
    postToMessageThread ([this]
    {
        devices.saveAudioSettings();
        debugLog (utf8 ("[INIT-FLOW] saveAudioSettings() done (deferred post-BACKEND_READY) \xe2\x80\x94 FAST PATH armed for next boot"));
    });

    // Stopped by the destructor, which signals it first: a quit during start-up never destroys the
    // sources under it.
    assets.start();
}

juce::var AudioEngine::makeBackendReadyEvent() const
{
    const auto root = host.storageRoot().getFullPathName();
    // The root goes out twice, as text and as base64 of its UTF-8 bytes, which keeps unusual
    // characters intact. storageRootNeedsChoice is true only when no root is configured and the
    // default one has no library.
    return makeObject ({
        { "action", "BACKEND_READY" },
        { "deviceSampleRate", devices.getDeviceSampleRate() },
        // MemTotal in MiB, as the system reports it.
        { "systemMemoryMB", juce::SystemStats::getMemorySizeInMegabytes() },
        { "deviceId", getDeviceId() },
        { "schemaHash", "dbaf31540c7226f3" },
        { "storageRoot", root },
        { "storageRootB64", juce::Base64::toBase64 (root.toRawUTF8(), root.getNumBytesAsUTF8()) },
        { "storageRootNeedsChoice", ! hasStorageRootConfig() && ! defaultRootHasLibrary() },
    });
}

//==============================================================================
Assets::Hooks EngineWiring::assetHooks (AudioEngine& engine)
{
    Assets::Hooks hooks;
    hooks.loadCues = [&engine] (const juce::File& folder, const juce::File& base)
    {
        // The cue samples must be loaded before the count-in is bound to them on the next line.
        engine.graph.getCueSource()->loadCueSamples (folder, engine.loads.getFormats(), base);
        engine.graph.bindCountInCueSamples();
    };
    hooks.loadClicks = [&engine] (const juce::File& folder, const juce::File& base)
    {
        engine.graph.metronomeSlot()->loadClickSamples (folder, engine.loads.getFormats(), base);
    };
    return hooks;
}
} // namespace quorvelle
