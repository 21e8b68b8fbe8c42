// The engine's 16 ms tick on the message thread: consumes the audio thread's marks, computes the song
// time and reports PLAYBACK_UPDATE (the normal form, or the count-in form while a count speaks).
#include "audio/engine/AudioEngine.h"

namespace quorvelle
{
namespace
{
juce::var zeroPeaks()
{
    juce::Array<juce::var> peaks;
    for (int i = 0; i < 16; ++i)
        peaks.add (0.0);
    return peaks;
}
} // namespace

void AudioEngine::timerCallback()
{
    // 1. The mapping the audio thread's position callbacks use.
    transport.tempoRatio = getTempoRatio();
    transport.songTimeOffset = 0.0;

    // 2.-6. The audio thread's marks.
    if (graph.flags.deviceRateChangedDuringClickSection.exchange (false) && isClickSectionActive())
    {
        debugLog (juce::String::fromUTF8 ("[CLICK-SECTION] Device SR changed mid-flight \xe2\x80\x94 cancelling"));
        cancelClickSection();
    }
    handleClickSectionTickMarks();
    handleCountTickMarks();

    // Per-tick counters of the render.
    graph.router->renderedSamples.exchange (0);
    if (graph.songResampler != nullptr)
        lastResamplerStats = graph.songResampler->takeStats();

    // 7. An export drives the graph itself.
    if (exportRendering.load())
        return;

    // A song activated under a standalone count takes its click setup once that count has ended.
    applyDeferredSetupAfterCount();

    // 8. A count speaks and the transport waits.
    if (counts.countInPhase.load() == 1)
    {
        if (eventSink)
            sendEvent (makeCountInPlaybackUpdate());
        return;
    }

    // 9.-10.
    auto songTime = computeTickSongTime();
    graph.flags.songTimeSeconds.store (songTime);
    logTickDiagnostics (songTime);

    // 11.-12.
    songTime = loops.handleLoopAndBoundaryBranches (songTime);
    if (runOverlapPhases (songTime))
        return;

    // 13.
    if (eventSink)
        sendEvent (makePlaybackUpdate (songTime));
    reportCallbackTiming();
}

double AudioEngine::computeTickSongTime()
{
    // The played position of the first bus (in name order) that holds tracks and has moved.
    double seconds = -1.0;
    lastSongTimeBus.clear();
    lastSongTimePositionSamples = -1;
    const auto rate = sessionSampleRate.load();
    for (const auto& [name, bus] : graph.groupBuses)
    {
        if (bus->mixer.numInputs() == 0)
            continue;
        if (lastSongTimeBus.isEmpty())
            lastSongTimeBus = name;
        const auto position = bus->ahead->getNextReadPosition();
        if (position > 0 && rate > 0.0)
        {
            lastSongTimePositionSamples = position;
            seconds = (double) position / rate;
            break;
        }
    }

    // No bus holding tracks has moved (a click-only song, or the start): the transport's own
    // position whenever it has a source, paused included.
    if (seconds < 0.0)
        seconds = graph.songResampler != nullptr ? graph.masterTransport.getCurrentPosition() : 0.0;

    return songTimeForTransportSeconds (seconds);
}

juce::var AudioEngine::makePlaybackUpdate (double songTime)
{
    auto* object = new juce::DynamicObject();
    juce::var event (object);
    const bool clickSection = isClickSectionActive();
    const bool playing = graph.masterTransport.isPlaying() || overlap.handoffPending.load() || (clickSection && graph.flags.playbackGate.load());

    object->setProperty ("action", "PLAYBACK_UPDATE");
    object->setProperty ("time", songTime);
    object->setProperty ("isPlaying", playing);
    if (clickSection)
        addClickSectionFields (*object);

    juce::Array<juce::var> peaks;
    for (const auto& name : busCategoryNames())
    {
        float peak = 0.0f;
        if (! clickSection)
            if (auto* bus = getGroupBus (name); bus != nullptr && bus->tap != nullptr)
                peak = bus->tap->peak.exchange (0.0f);
        peaks.add ((double) peak);
    }
    object->setProperty ("peaks", peaks);
    object->setProperty ("padPeak", graph.padTap != nullptr ? (double) graph.padTap->peak.exchange (0.0f) : 0.0);

    const auto take = [] (std::atomic<float>* peak) { return peak != nullptr ? peak->exchange (0.0f) : 0.0f; };
    const float metronomePeak = juce::jmax (take (graph.metronomeTap != nullptr ? &graph.metronomeTap->peak : nullptr),
                                            (graph.countIn != nullptr ? graph.countIn->takeClickPeak() : 0.0f) * mixer.clickBusGain,
                                            take (graph.countOverlayClick != nullptr ? &graph.countOverlayClick->peak : nullptr) * mixer.clickBusGain);
    const float cuePeak = juce::jmax (take (graph.cueTap != nullptr ? &graph.cueTap->peak : nullptr),
                                      (graph.countIn != nullptr ? graph.countIn->takeVoicePeak() : 0.0f) * mixer.clickBusGain,
                                      take (graph.countOverlayGuide != nullptr ? &graph.countOverlayGuide->peak : nullptr) * mixer.guideBusGain);
    object->setProperty ("metronomePeak", (double) metronomePeak);
    object->setProperty ("cuePeak", (double) cuePeak);

    auto* trackPeaks = new juce::DynamicObject();
    for (auto& [id, track] : tracks)
        trackPeaks->setProperty (id, ! clickSection && track->tap != nullptr ? (double) track->tap->peak.exchange (0.0f) : 0.0);
    object->setProperty ("trackPeaks", juce::var (trackPeaks));

    if (useCoreAutomation)
        addAutomationState (*object, songTime);
    return event;
}

juce::var AudioEngine::makeCountInPlaybackUpdate()
{
    auto* object = new juce::DynamicObject();
    juce::var event (object);
    object->setProperty ("action", "PLAYBACK_UPDATE");
    object->setProperty ("time", 0.0);
    object->setProperty ("isPlaying", true);
    object->setProperty ("isCountingIn", true);
    if (graph.countIn != nullptr)
    {
        object->setProperty ("countInSec", graph.countIn->getPositionSeconds());
        object->setProperty ("countInTotalSec", graph.countIn->getLengthSeconds());
    }
    object->setProperty ("peaks", zeroPeaks());
    object->setProperty ("metronomePeak", graph.countIn != nullptr ? (double) graph.countIn->takeClickPeak() : 0.0);
    object->setProperty ("cuePeak", graph.countIn != nullptr ? (double) graph.countIn->takeVoicePeak() : 0.0);
    return event;
}

void AudioEngine::logTickDiagnostics (double songTime)
{
    const auto now = (int64_t) juce::Time::getMillisecondCounter();
    const bool playing = graph.masterTransport.isPlaying();
    const auto transportSeconds = graph.masterTransport.getCurrentPosition();
    const auto r = getTempoRatio();

    if (playing && verboseDiagnostics.load() && now - tickLastLog1000Ms >= 1000)
    {
        tickLastLog1000Ms = now;
        debugLog ("[SYNC-AUDIO] wall=" + juce::String (transportSeconds * r, 3) + " song=" + juce::String (songTime, 3) + " r="
                  + juce::String (r, 4) + " D=" + juce::String (transport.songTimeOffset, 4) + " bus=" + lastSongTimeBus + " raw="
                  + juce::String (lastSongTimePositionSamples));
        if (graph.songResampler != nullptr)
            debugLog ("[SYNC-SENTINEL] dDev=" + juce::String (lastResamplerStats.outputSamples) + " pulled="
                      + juce::String (lastResamplerStats.inputPulled) + " consumed=" + juce::String (lastResamplerStats.inputConsumed)
                      + " metro=" + juce::String ((juce::int64) graph.metronome->getNextReadPosition()) + " raw="
                      + juce::String (lastSongTimePositionSamples));
    }

    if (tickDiagWindowEndMs > 0)
    {
        if (now > tickDiagWindowEndMs)
            tickDiagWindowEndMs = 0;
        else if (lastSongTimePositionSamples >= 0 && verboseDiagnostics.load() && now - tickLastLog200Ms >= 200)
        {
            tickLastLog200Ms = now;
            debugLog ("[STRETCH-DIAG] TICK | bus=" + lastSongTimeBus + " raw=" + juce::String (lastSongTimePositionSamples) + " t="
                      + juce::String (songTime, 3) + " transportPos=" + juce::String (transportSeconds, 3) + " playing="
                      + (playing ? "Y" : "N"));
        }
    }

    if (wasPlayingAtLastTick && ! playing)
    {
        const auto length = graph.masterTransport.getLengthInSeconds();
        const bool atEnd = length > 0.0 && transportSeconds >= length - 0.5;
        const auto line = juce::String (atEnd ? "[AUTOPAUSE]" : "[PLAY-STOPPED]") + " pos=" + juce::String (transportSeconds, 3)
                          + " len=" + juce::String (length, 3) + " r=" + juce::String (r, 4) + " t=" + juce::String (songTime, 3)
                          + " bpm=" + juce::String (transport.currentBpm.load(), 1) + "/" + juce::String (transport.originalBpm, 1);
        debugLog (line); // the log and the front end, once each
    }
    wasPlayingAtLastTick = playing;
}

void AudioEngine::reportCallbackTiming()
{
    if (! graph.router->reportReady.exchange (false))
        return;
    const bool mismatch = graph.router->clockMismatch.load();
    if (! (mismatch || verboseDiagnostics.load()) || ! graph.router->logCallback)
        return;
    graph.router->logCallback ("[SR-DEBUG] CALLBACK TIMING: measuredSR=" + juce::String (graph.router->measuredSampleRate.load(), 1) + " expectedSR="
                         + juce::String (graph.router->getDeviceSampleRate(), 1) + " drift=" + juce::String (graph.router->driftPercent.load(), 3)
                         + "%" + " avgBlockSize=" + juce::String (graph.router->averageBlockSize.load(), 1) + " callbacks="
                         + juce::String (graph.router->reportCallbacks.load())
                         + (mismatch ? " *** CLOCK MISMATCH *** Device may not be running at reported sample rate!" : ""));
}
} // namespace quorvelle
