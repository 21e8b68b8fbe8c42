#include "audio/engine/ExportHandover.h"

namespace quorvelle
{
ExportHandover::ExportHandover (ExportHandoverClient& clientIn, EngineGraph& graphIn, LoadClient loadClient)
    : client (clientIn), graph (graphIn), mixExport (std::move (loadClient), *this)
{
}

int ExportHandover::exportLatencySamples()
{
    if (client.liveStretchBypassed())
        return 0;
    const auto session = client.sessionRate();
    const auto device = client.deviceRate();
    return juce::roundToInt (client.liveStretchLatencySamples() * (session > 0.0 ? device / session : 1.0));
}

//==============================================================================
void ExportHandover::takeOver (ExportTakeover& saved)
{
    saveRenderFormat (saved);

    saved.exportRendering = exportRendering.exchange (true);
    // The song the export stops stays stopped when it is given back, as after a pause there: the
    // gate that let its click and cues sound goes back shut with it. An open gate over a song that
    // did not play (a click section waiting for play) goes back as it was.
    const bool songPlayed = graph.getMasterTransport().isPlaying();
    saved.playbackGate = graph.openPlaybackGate() && ! songPlayed;
    saved.transportSeconds = graph.getMasterTransport().getCurrentPosition();
    if (songPlayed)
        client.haltTransport();
    saved.splitMonitor = graph.takeRouterSplitMonitor();
    graph.setRouterOffline (true);

    // From here on only the render thread pulls the graph.
    client.setDeviceClosedByExport (true);
    client.closeDevice();
    graph.getRouter().prepareToPlay (saved.block, saved.rate);

    saveAndClearLoopRegion (saved);
}

void ExportHandover::saveRenderFormat (ExportTakeover& saved)
{
    // The render format: the device's, as the graph was last prepared.
    double rate = 0.0;
    int block = 0;
    if (client.openDeviceFormat (rate, block))
    {
        saved.deviceWasOpen = true;
        saved.rate = rate;
        saved.block = block;
    }
    if (! (saved.rate > 0.0))
        saved.rate = 44100.0;
    if (saved.block < 1)
        saved.block = 512;
    saved.latency = exportLatencySamples();
}

void ExportHandover::saveAndClearLoopRegion (ExportTakeover& saved)
{
    const auto loop = client.loopRegion();
    saved.loopStart = loop.start;
    saved.loopEnd = loop.end;
    saved.loopActive = loop.active;
    if (saved.loopActive)
        client.setLoopRegion (0.0, 0.0, false);
}

void ExportHandover::giveBack (const ExportTakeover& saved)
{
    // The render thread has ended: nothing waits for its next block any more.
    graph.getRouter().renderingStopped();
    endPrelude();
    if (saved.loopActive)
        client.setLoopRegion (saved.loopStart, saved.loopEnd, true);

    if (saved.deviceWasOpen)
        client.restartDevice();
    // The device's own change notice comes first and finds the flag still raised.
    client.postToMessageThread ([this]
    {
        if (! mixExport.isExportInFlight())
            client.setDeviceClosedByExport (false);
    });

    graph.setRouterOffline (false);
    graph.setRouterSplitMonitor (saved.splitMonitor);
    client.haltTransport();
    graph.getMasterTransport().setPosition (saved.transportSeconds);
    client.publishTransport();
    graph.setPlaybackGate (saved.playbackGate);
    exportRendering = saved.exportRendering;
}

//==============================================================================
int64_t ExportHandover::startPrelude (const ExportJob::Prelude& prelude, double rate)
{
    if (graph.countInSlot() == nullptr || graph.getCueSource() == nullptr)
        return 0;
    auto key = graph.getCueSource()->getFilenameForSection (prelude.sectionKey);
    if (key.isEmpty())
        key = "1";
    client.setCountParameters (prelude.bpm, prelude.numerator, prelude.denominator, rate);
    client.takeOverCountIn (false);
    graph.setCountHold (true);
    graph.setStandaloneCountActive (true);
    if (! graph.getCountIn().startCountIn (key, true))
        return 0;
    graph.setCountInRendering (prelude.renderClicks, prelude.renderVoice);
    if (prelude.truncateSec > 0.0)
        graph.getCountIn().truncateAt (prelude.truncateSec);
    return graph.getCountIn().getLength();
}

void ExportHandover::endPrelude()
{
    graph.setStandaloneCountActive (false);
    graph.setCountHold (false);
    if (graph.countInSlot() != nullptr)
    {
        graph.countInSlot()->stop();
        graph.countInSlot()->clearRegionOverlay();
    }
}

void ExportHandover::clearRegionOverlay()
{
    if (graph.countInSlot() != nullptr)
        graph.countInSlot()->clearRegionOverlay();
}

void ExportHandover::positionSpan (double songStart, double transportSeconds, const juce::String& nextSectionName)
{
    auto& master = graph.getMasterTransport();
    if (graph.getCueSource() != nullptr && nextSectionName.isNotEmpty())
        graph.getCueSource()->updateGuideState (false, false, nextSectionName);
    master.setPosition (transportSeconds);
    if (graph.metronomeSlot() != nullptr)
        graph.metronomeSlot()->seekToTime (songStart);
    if (graph.getCueSource() != nullptr)
        graph.setCuePendingSeek (transportSeconds);
    if (! master.isPlaying())
        master.start();
}

void ExportHandover::renderBlock (juce::AudioBuffer<float>& buffer, int numSamples)
{
    graph.getRouter().getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, numSamples));
}
} // namespace quorvelle
