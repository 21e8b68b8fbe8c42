#include "audio/engine/SessionReset.h"
#include "core/LogText.h"

#include "platform/EventSink.h"
#include "platform/HeapReturn.h"

namespace quorvelle
{
namespace
{
bool isRunning (const juce::Thread* thread) { return thread != nullptr && thread->isThreadRunning(); }

void signal (juce::Thread* thread)
{
    if (thread != nullptr)
    {
        thread->signalThreadShouldExit();
        thread->notify();
    }
}

juce::String first8 (const juce::String& id) { return id.substring (0, 8); }

juce::var stretchCancelledEvent() { return makeObject ({ { "action", "STRETCH_COMPLETE" }, { "songId", "cancelled" } }); }
} // namespace

// The track loader's thread outlives its runs: a reset ends the run, never the thread.
bool SessionReset::waitUntilLoaderIdle (int timeoutMs)
{
    for (const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs; client.loaderBusy();)
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;
        juce::Thread::sleep (1);
    }
    return true;
}

void SessionReset::stopSongChain()
{
    operations.stop();
    takeSongChainApart();
}

void SessionReset::takeSongChainApart()
{
    // The transport lets go of the chain first; only then is the chain taken apart. The tracks'
    // taps leave their bus mixers before the tracks are destroyed.
    graph.removeSongResampler();
    for (auto& [name, bus] : graph.getGroupBuses())
        bus->clearTracks();
    client.clearTracks();
    operations.publishTransportNow();
}

void SessionReset::signalWorkersForReset (const juce::String& caller, int retryMs)
{
    client.cancelLoaderRun();
    signal (client.peakThread());
    client.cancelPreloadRun();

    // A head-only activation leaves the loader writing into the tracks this reset frees.
    if (client.headOnlyLoadRunning() && ! waitUntilLoaderIdle (3000))
    {
        client.log ("[TRACK-AUDIT] " + caller + juce::String::fromUTF8 (": trackLoader wait EXPIRED (3s) \xe2\x80\x94 retry ")
                    + juce::String (retryMs / 1000) + "s (guard UAF)");
        waitUntilLoaderIdle (retryMs);
    }
}

void SessionReset::reset()
{
    client.log ("[TRANSITION] reset() ENTER | buffersHaveStftDelay=" + juce::String (logText::trueFalse (client.stemsCarryStftDelay()))
                + " | songId=" + first8 (client.stretchSongId()));

    // The song stops first, as a STOP stops it: its music (or the next song's opening) fades out
    // while the song is still present, which the router renders. Once the session ends the router
    // renders nothing, and the music stopped mid-waveform, its stop's fade left for whatever song
    // came next to sound.
    const bool wasPlaying = graph.getMasterTransport().isPlaying();
    operations.stop();
    client.endSession (false);
    waitOutWorkers (wasPlaying ? " | Song A was playing: stopped before this wait"
                               : juce::String::fromUTF8 (" | (cold load \xe2\x80\x94 no playback during wait)"));

    takeSongChainApart();

    client.resetPadSlot (1);
    client.resetPadSlot (2);

    if (graph.metronomeVolumeGainSlot() != nullptr)
        graph.metronomeVolumeGainSlot()->setGain (0.0f, 0.02f);

    resetPreloadedSession();
    // The song before (and a preload dropped with it) leaves free pages in the heap.
    platform::returnFreeHeapPages();
    juce::Logger::writeToLog ("AudioEngine: Session Reset.");
}

void SessionReset::resetPreloadedSession()
{
    const auto preloadedId = client.hasPreloadedSession() ? first8 (client.preloadedSongId()) : juce::String ("NULL");
    if (client.takePreserveSessionArmed())
    {
        client.log ("[TRACK-AUDIT] reset(): preloadedSession PRESERVED (preservePreloadedSession flag) | songId=" + preloadedId);
    }
    else
    {
        client.log ("[TRACK-AUDIT] reset(): preloadedSession CLEARED | was=" + preloadedId);
        client.dropPreloadedSession();
    }
}

void SessionReset::resetFast()
{
    client.endSession (true);

    signal (client.offlineStretchThread());
    signalWorkersForReset ("resetFast()", 5000);

    stopSongChain();
    // The song before leaves free pages in the heap.
    platform::returnFreeHeapPages();
}

void SessionReset::letWorkersGo (bool fast)
{
    if (fast)
    {
        signal (client.offlineStretchThread());
        signalWorkersForReset ("resetFast()", 5000);
        return;
    }
    waitOutWorkers (" | the song plays on until the next one takes over");
}

void SessionReset::waitOutWorkers (const juce::String& tail)
{
    const auto started = juce::Time::getMillisecondCounterHiRes();
    auto* stretcher = client.offlineStretchThread();
    auto* peaks = client.peakThread();
    const bool stretcherRunning = isRunning (stretcher);
    const bool peaksRunning = isRunning (peaks);
    if (stretcherRunning)
    {
        signal (stretcher);
        stretcher->waitForThreadToExit (2000);
        client.sendEvent (stretchCancelledEvent());
    }
    signalWorkersForReset ("reset()", 10000);
    if (peaksRunning)
        peaks->waitForThreadToExit (2000);
    client.log ("[TRACK-AUDIT] reset() thread waits done | elapsed="
                + juce::String (juce::Time::getMillisecondCounterHiRes() - started, 1) + "ms | stretcher="
                + (stretcherRunning ? "RUNNING" : "idle") + " | peakGen=" + (peaksRunning ? "RUNNING" : "idle") + tail);
}

void SessionReset::retireUnderNextSong (bool fast)
{
    // The song id stays: the next song's replaces it at once, and the router, which renders the
    // song while one is active, must not meet a block without one.
    client.endSession (true);
    client.forEachStem ([this] (const LoadedTrack& track) { graph.detachStem (track); });
    client.clearTracks();
    if (! fast)
    {
        client.resetPadSlot (1);
        client.resetPadSlot (2);
    }
    operations.publishTransportNow();
    // The song before leaves free pages in the heap.
    platform::returnFreeHeapPages();
    if (! fast)
        juce::Logger::writeToLog ("AudioEngine: Session Reset.");
}

void SessionReset::cancelLoad()
{
    client.newLoadTicket();
    if (client.loaderBusy())
    {
        client.cancelLoaderRun();
        juce::Logger::writeToLog ("AudioEngine: Load cancelled (trackLoader).");
    }
    if (auto* peaks = client.peakThread(); isRunning (peaks))
        signal (peaks);
    if (auto* stretcher = client.offlineStretchThread(); isRunning (stretcher))
    {
        signal (stretcher);
        client.sendEvent (stretchCancelledEvent());
    }
    client.clearLoadingSongId();
}
} // namespace quorvelle
