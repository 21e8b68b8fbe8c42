// The facade's operations that are more than a forward: the 16 ms tick, the start-up, the reset,
// the indications and beatmaps, the re-routing of the stems and the diagnostics. Message thread
// (`initialise` on the start-up thread). The engine's parts are named here, in AudioEngine.h, in
// AudioEngine.cpp (which makes them and hands each link the parts it reaches) and in
// AudioEngineTesting.cpp; every other file of the engine reaches them through a link.
#include "audio/engine/EngineWiring.h"
#include "audio/engine/LoadSongRoad.h"
#include "audio/engine/SessionReset.h"
#include "audio/loading/Transcoder.h"
#include "platform/StorageRoot.h"
#include "platform/Utf8Text.h"

namespace quorvelle
{
namespace
{
    juce::String utf8 (const char* text) { return platform::textFromCString (text); }
} // namespace

// Decoded off the message thread; the recording reaches the cue source once it is ready.
void AudioEngine::loadIndicationToRam (const juce::String& indicationId, const juce::String& filePath,
                                       const juce::String& fallbackPath)
{
    if (graph.getCueSource() != nullptr)
        indications.load (indicationId, filePath, fallbackPath);
}

void AudioEngine::setCueBeatmap (const std::vector<double>& times)
{
    if (graph.getCueSource() != nullptr)
        graph.getCueSource()->setBeatmap (times);
}

void AudioEngine::setLiveBeatmap (const std::vector<double>& times, const std::vector<int>& beatNumbers)
{
    if (graph.metronomeSlot() != nullptr)
    {
        if (times.empty() && beatNumbers.empty())
            graph.metronomeSlot()->clearBeatmap();
        else
            graph.metronomeSlot()->setBeatmap (times, std::vector<int32_t> (beatNumbers.begin(), beatNumbers.end()));
    }
    if (graph.getCueSource() != nullptr)
        graph.getCueSource()->setBeatmap (times);
}

void AudioEngine::loadSong (const LoadSongRequest& request)
{
    loadSongThrough (*this, request);
}

void AudioEngine::activatePreloaded (const PreloadActivationRequest& request)
{
    preloadActivation.activatePreloadedSong (request);
}

ClickSettings AudioEngine::clickSettings()
{
    return { EngineWiring::clickSettingsHooks (*this, { graph, devices }), session.numerator, session.denominator, playback.countInEnabled };
}

// The track's tap joins the mixer of its bus, or of "aux" when no group has that name, and the
// track records it: a later chain rebuild or removal takes the tap from the mixer it is in. The
// mixer takes the change under its own spin lock, so this is safe while the song plays.
void EngineWiring::attachTrackToBus (AudioEngine& engine, LoadedTrack& track)
{
    if (track.tap == nullptr)
        return;
    engine.routing.routeStem (track);
    engine.graph.attachStem (track);
}

void AudioEngine::setChannelOverrides (const juce::var& overrides)
{
    routing.setChannelOverrides (overrides);
    if (session.trackCount() == 0)
        return;

    for (auto& [name, bus] : graph.getGroupBuses())
        bus->clearTracks();
    session.forEachTrack ([this] (const juce::String&, LoadedTrack& track) { EngineWiring::attachTrackToBus (*this, track); });

    debugLog ("AudioEngine: Tracks re-routed after channel override change");
}

void AudioEngine::reset()
{
    // A song being made ready under the playing one takes over first (or goes): this reset ends it.
    preloadActivation.settleSwitch();
    // A start held for the live stretchers belonged to the song that goes.
    dropHeldStart();
    SessionReset (*links->sessionResetClient, graph, playback).reset();
}

void AudioEngine::resetFast()
{
    preloadActivation.settleSwitch();
    dropHeldStart();
    SessionReset (*links->sessionResetClient, graph, playback).resetFast();
}

void AudioEngine::letSongWorkersGo (bool fast)
{
    SessionReset (*links->sessionResetClient, graph, playback).letWorkersGo (fast);
}

void AudioEngine::retireSongUnderNext (bool fast)
{
    dropHeldStart();
    SessionReset (*links->sessionResetClient, graph, playback).retireUnderNextSong (fast);
}

void AudioEngine::prepareStandingSongChain()
{
    auto& master = graph.getMasterTransport();
    const auto rate = session.getSampleRate();
    if (exportHandover.exportRendering.load() || graph.getSongResampler() == nullptr || master.isPlaying() || master.isStopping()
        || ! (rate > 0.0))
        return;
    const auto prepared = graph.songChainPreparedRate();
    if (! (prepared > 0.0) || sameSampleRate (prepared, rate))
        return;
    // The chain comes back where it stood (a prepare may move its stages to their start).
    const auto seconds = master.getCurrentPosition();
    if (! graph.prepareStoppedSongChain())
        return;
    loops.setSongChainPosition (seconds);
    debugLog ("[SR-DEBUG] song chain prepared again at " + juce::String (rate) + " Hz (was " + juce::String (prepared)
              + " Hz) | transportPos=" + juce::String (seconds, 3));
    liveStretch.refreshLiveStretchForPreparedRate();
}

void AudioEngine::cancelLoad()
{
    SessionReset (*links->sessionResetClient, graph, playback).cancelLoad();
}

// The 16 ms tick on the message thread: consumes the audio thread's marks, computes the song time
// and reports PLAYBACK_UPDATE (the normal form, or the count-in form while a count speaks).
void AudioEngine::timerCallback()
{
    // 1. The mapping the audio thread's position callbacks use.
    transport.takeTickMapping();
    // Commands left queued by a device that stopped giving blocks without a word; an export's
    // render may pause longer than that between its blocks.
    if (! exportHandover.exportRendering.load())
        transport.getMachine().catchUp();
    // The starts the transport's machine carried out on the audio thread since the last tick.
    playback.takeTransportNotices();
    // A song made ready under the playing one that has taken over becomes the active song.
    preloadActivation.completeSwitchIfTaken();
    prepareStandingSongChain();
    followLinkSession();

    // 2.-6. The audio thread's marks.
    if (graph.takeDeviceRateChangedDuringClickSection() && clickSections.isActive())
    {
        debugLog (juce::String::fromUTF8 ("[CLICK-SECTION] Device SR changed mid-flight \xe2\x80\x94 cancelling"));
        cancelClickSection();
    }
    clickSections.handleTickMarks();
    counts.handleTickMarks();

    // Per-tick counters of the render; the output guard's blocks and the silence for lateness,
    // logged a stretch at a time.
    graph.getRouter().renderedSamples.exchange (0);
    renderFaultLog.tick (graph.getRouter().outputGuard, graph.getRouter().lateSilence, devices.getDeviceSampleRate(),
                         [this] (const juce::String& line) { debugLog (line); });
    playbackReporter.takeResamplerStats();

    // 7. An export drives the graph itself.
    if (exportHandover.exportRendering.load())
        return;

    // A song activated under a standalone count takes its click setup once that count has ended.
    preloadActivation.applyDeferredSetupAfterCount();

    // 8. A count speaks and the transport waits.
    if (counts.countSpeaks())
    {
        if (host.eventSink)
            sendEvent (playbackReporter.makeCountInPlaybackUpdate());
        return;
    }

    // 9.-10.
    auto songTime = playbackReporter.computeTickSongTime();
    graph.publishSongTime (songTime);
    playbackReporter.logTickDiagnostics (songTime);

    // 11.-12.
    songTime = loops.handleLoopAndBoundaryBranches (songTime);
    if (overlap.runPhases (songTime))
        return;

    // 13.
    if (host.eventSink)
        sendEvent (playbackReporter.makePlaybackUpdate (songTime));
    playbackReporter.reportCallbackTiming();
}

void EngineWiring::logStartupStep (AudioEngine& engine, const juce::String& step)
{
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - engine.life.startMs) / 1000.0;
    juce::Logger::writeToLog ("[STARTUP-AE " + juce::String (seconds, 3) + "s] " + step);
}

void AudioEngine::initialise()
{
    life.startMs = juce::Time::getMillisecondCounterHiRes();
    if (life.heldForTesting)
        return;

    life.running = true;
    EngineWiring::logStartupStep (*this, "initialise() START");
    debugLog ("[INIT-FLOW] initialise() ENTER on BG thread" + devices.transportStateForLog() + " | currentSongId="
              + (loads.getCurrentSongIdForStretch().isNotEmpty() ? loads.getCurrentSongIdForStretch() : juce::String ("(none)"))
              + " | deviceSampleRate=" + juce::String (devices.getDeviceSampleRate()));

    devices.openAtStartup();

    startTimer (16);

    sendAudioDeviceList();
    EngineWiring::logStartupStep (*this, "sendAudioDeviceList done");
    EngineWiring::logStartupStep (*this, utf8 ("initialise() SYNCHRONOUS PART DONE \xe2\x80\x94 launching async cue/click loader"));

    life.running = false;
    life.complete = true;
    debugLog (utf8 ("[INIT-FLOW] initialise(): BACKEND_READY \xe2\x80\x94 bridge gating released"));
    sendEvent (makeBackendReadyEvent());

    postToMessageThread ([this]
    {
        devices.saveAudioSettings();
        debugLog (utf8 ("[INIT-FLOW] saveAudioSettings() done (deferred post-BACKEND_READY) \xe2\x80\x94 FAST PATH armed for next boot"));
        // After start-up, on the builder's own thread: the live stretchers are there before a song
        // that asks for a tempo or key at once.
        liveStretch.buildAhead();
    });

    // Stopped by the destructor, which signals it first: a quit during start-up never destroys the
    // sources under it.
    assets.start();
}

juce::var AudioEngine::makeBackendReadyEvent() const
{
    const auto root = host.storageRoot().getFullPathName();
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

juce::var AudioEngine::getNativeStateSnapshot()
{
    auto* state = new juce::DynamicObject();
    juce::var result (state);
    const auto set = [state] (const char* key, const juce::var& value) { state->setProperty (key, value); };

    set ("deviceSampleRate", devices.getDeviceSampleRate());
    set ("sessionSampleRate", session.getSampleRate());
    // The device manager belongs to the start-up thread while it opens the device.
    auto* device = life.running.load() ? nullptr : devices.getDeviceManager().getCurrentAudioDevice();
    if (device != nullptr)
    {
        set ("currentBufferSize", device->getCurrentBufferSizeSamples());
        set ("currentBitDepth", device->getCurrentBitDepth());
        set ("inputLatencySamples", device->getInputLatencyInSamples());
        set ("outputLatencySamples", device->getOutputLatencyInSamples());
        set ("deviceName", device->getName());
        set ("deviceTypeName", device->getTypeName());
    }
    if (auto* type = life.running.load() ? nullptr : devices.getDeviceManager().getCurrentDeviceTypeObject())
        set ("driverName", type->getTypeName());
    set ("activeSongId", session.getActiveSongId());
    set ("currentLoadingSongId", session.currentLoadingSongId);
    set ("currentSongIdForStretch", loads.getCurrentSongIdForStretch());
    set ("originalBpm", transport.getOriginalBpm());
    set ("currentBpm", transport.getCurrentBpm());
    set ("currentSemitones", (double) liveStretch.getCurrentSemitones());
    set ("numTracksLoaded", session.trackCount());
    set ("hasPad1", pads.hasPlayingChain (1));
    set ("hasPad2", pads.hasPlayingChain (2));
    set ("continuePadActive", pads.continues (1));
    set ("continuePad2Active", pads.continues (2));
    set ("padCacheSize", pads.getPadCacheSize());
    set ("loopRegionActive", loops.loopRegionActive);
    set ("loopRegionStart", loops.loopRegionStart);
    set ("loopRegionEnd", loops.loopRegionEnd);
    set ("loopSeekPending", loops.loopSeekPending);
    set ("boundarySeekActive", loops.boundarySeekActive);
    set ("boundarySeekTriggerTime", loops.boundarySeekTriggerTime);
    set ("boundarySeekTargetPos", loops.boundarySeekTargetPos);
    set ("groupBusCount", (int) graph.getGroupBuses().size());
    juce::Array<juce::var> ids;
    for (const auto& [name, bus] : graph.getGroupBuses())
        ids.add (name);
    set ("groupBusIds", ids);
    set ("readAheadThreadRunning", graph.getMasterReadAhead().isThreadRunning());
    set ("padReadAheadThreadRunning", pads.isReadAheadRunning());
    if (imports.getTranscoder() != nullptr)
        set ("transcoderRunning", imports.getTranscoder()->isThreadRunning());
    if (loads.getLoader() != nullptr)
        set ("trackLoaderRunning", loads.getLoader()->isThreadRunning());
    if (loads.peakGenerator != nullptr)
        set ("peakGeneratorRunning", loads.peakGenerator->isThreadRunning());
    set ("preloaderRunning", preloadSlot.getPreloader().isThreadRunning());
    set ("hasPreloadedSession", preloadSlot.hasPreloadedSession());
    // MemTotal in MiB, as the system reports it.
    set ("totalMemoryMb", juce::SystemStats::getMemorySizeInMegabytes());
    set ("numCpus", juce::SystemStats::getNumCpus());
    set ("cpuVendor", juce::SystemStats::getCpuVendor());
    set ("cpuModel", juce::SystemStats::getCpuModel());
    set ("cpuSpeedMhz", juce::SystemStats::getCpuSpeedInMegahertz());
    set ("osName", juce::SystemStats::getOperatingSystemName());
    return result;
}

AudioEngine::EngineMemoryUsage AudioEngine::getMemoryUsage() const
{
    EngineMemoryUsage usage;
    session.forEachTrack ([&usage] (const juce::String&, const LoadedTrack& track)
    {
        const auto bytes = track.bytes();
        usage.tracksBytes += bytes.playing;
        usage.tracksOrigBytes += bytes.kept;
    });
    if (graph.getCueSource() != nullptr)
        usage.cueBytes = graph.getCueSource()->getMemoryUsage();
    for (auto* overlay : { graph.countOverlaySlot().get(), graph.countOverlayClickSlot().get(), graph.countOverlayGuideSlot().get() })
        if (overlay != nullptr)
            usage.overlayBytes += overlay->getSampleBytes();
    for (const auto& overlay : graph.countOverlayRoutedSlots())
        usage.overlayBytes += overlay->getSampleBytes();
    const auto padUse = pads.getMemoryUse();
    usage.padsBytes += padUse.residentBytes;
    usage.padRingBytes += padUse.ringBytes;
    return usage;
}

RenderFaultCounts AudioEngine::getRenderFaults() const
{
    return renderFaultLog.counts (graph.getRouter().outputGuard, graph.getRouter().lateSilence);
}

std::vector<AudioEngine::BusStretchRatio> AudioEngine::getBusStretchRatios() const
{
    std::vector<BusStretchRatio> ratios;
    for (const auto& [name, bus] : graph.getGroupBuses())
        if (bus->stretch != nullptr)
            ratios.push_back ({ name, bus->stretch->rate.load() });
    return ratios;
}
} // namespace quorvelle
