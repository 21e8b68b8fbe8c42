/*
 * Builds what the front end and the log learn about playback on each tick by polling the client,
 * and keeps only diagnostic state between ticks. The song time is computed first, because that
 * step also records the bus name and raw sample position the diagnostic lines print later. The
 * same song time is then passed to the normal update and to the diagnostics. Resampler counters
 * likewise have to be taken before the diagnostics, or the sync line shows those of an earlier
 * read. Reading a meter empties it, so building an update has a side effect: a second one built
 * straight after finds only the peaks that arrived in between.
 */
#include "audio/transport/PlaybackReporter.h"

#include "audio/graph/GraphUtils.h"

namespace quorvelle
{
namespace
{
// Sixteen zeros stand for the bus peaks while a count speaks. The bus meters are not read here, so
// they keep what they hold for the next normal update.
juce::var zeroPeaks()
{
    juce::Array<juce::var> peaks;
    for (int i = 0; i < 16; ++i)
        peaks.add (0.0);
    return peaks;
}

// The exchange reads and clears in one atomic step; with a separate load and store, a peak written
// between the two would be lost. A missing meter counts as silence.
float take (std::atomic<float>* peak) noexcept { return peak != nullptr ? peak->exchange (0.0f) : 0.0f; }
} // namespace

void PlaybackReporter::takeResamplerStats()
{
    // With nothing to take, the previous counters stay in place rather than being zeroed.
    if (auto stats = client.takeResamplerStats())
        lastResamplerStats = *stats;
}

double PlaybackReporter::computeTickSongTime()
{
    // The played position of the first bus (in name order) that holds tracks and has moved; the
    // bus named in the diagnostics is the first that holds tracks.
    lastSongTimeBus.clear();
    // Stays -1 unless a bus has moved, and the stretch window logs nothing while it is negative.
    lastSongTimePositionSamples = -1;
    const auto rate = client.sessionRate();
    const auto buses = client.busPositions();
    const PlaybackReportClient::BusPosition* moved = nullptr;
    for (const auto& bus : buses)
    {
        if (! bus.hasTracks)
            continue;
        if (lastSongTimeBus.isEmpty() || bus.name < lastSongTimeBus)
            lastSongTimeBus = bus.name;
        // The rate test keeps the division below from dividing by zero. The named bus and the
        // chosen bus can differ: with "Drums" at 0 and "Keys" at 96000 samples, at 48000 per
        // second, the name recorded is "Drums" but the time comes from "Keys", 2.0 seconds.
        if (bus.readPosition > 0 && rate > 0.0 && (moved == nullptr || bus.name < moved->name))
            moved = &bus;
    }

    // No bus holding tracks has moved (a click-only song, or the start): the transport's own
    // position whenever it has a source, paused included.
    double seconds = 0.0;
    if (moved != nullptr)
    {
        lastSongTimePositionSamples = moved->readPosition;
        seconds = (double) moved->readPosition / rate;
    }
    else if (client.hasSongChain())
    {
        seconds = client.transportPosition();
    }
    // Both sources give transport seconds, so both pass through the tempo mapping. With neither,
    // the mapping of 0 is returned.
    return client.songTimeForTransportSeconds (seconds);
}

juce::var PlaybackReporter::makePlaybackUpdate (double songTime)
{
    auto* object = new juce::DynamicObject();
    // The var holds a counted reference to the object, so it lives as long as the event does and
    // is never deleted by hand.
    juce::var event (object);
    const bool clickSection = client.clickSectionActive();
    // A click section counts as playing only while the gate is open, since the transport itself
    // may be standing still.
    const bool playing = client.transportPlaying() || client.handoffPending() || (clickSection && client.playbackGateOpen());

    object->setProperty ("action", "PLAYBACK_UPDATE");
    object->setProperty ("time", songTime);
    object->setProperty ("isPlaying", playing);
    if (clickSection)
        client.addClickSectionFields (*object);

    // While a click section runs the music's meters are neither reported nor reset.
    object->setProperty ("peaks", makeBusPeaks (clickSection));
    object->setProperty ("padPeak", (double) take (client.meter (PlaybackReportClient::Meter::pad)));
    addClickAndCuePeaks (*object);

    auto* trackPeaks = new juce::DynamicObject();
    // The meter is taken only on the music branch, so during a click section a track's peak stays
    // in its meter until a later update reads it.
    client.visitTrackMeters ([trackPeaks, clickSection] (const juce::String& id, std::atomic<float>* peak)
                             { trackPeaks->setProperty (id, clickSection ? 0.0 : (double) take (peak)); });
    object->setProperty ("trackPeaks", juce::var (trackPeaks));

    if (automation.isUsingCoreAutomation())
        automation.addAutomationState (*object, songTime, client.currentBpm());
    return event;
}

juce::var PlaybackReporter::makeBusPeaks (bool clickSection)
{
    juce::Array<juce::var> peaks;
    for (const auto& name : client.busNames())
        peaks.add (clickSection ? 0.0 : (double) take (client.busMeter (name)));
    return peaks;
}

void PlaybackReporter::addClickAndCuePeaks (juce::DynamicObject& update)
{
    // The click meter shows the loudest of the click, the count's clicks and the count overlay's
    // click; the cue meter the loudest of the cues, the count's voice and the overlay's guide.
    using Meter = PlaybackReportClient::Meter;
    const float clickGain = client.clickBusGain();
    // All three values are evaluated before the maximum is picked, so the quieter meters are reset
    // as well. The metronome's peak is used as it stands, while the other two are scaled by the
    // bus gain: 0.3, a count click of 0.8 and an overlay of 0.2 at gain 0.5 compare as 0.3, 0.4
    // and 0.1, giving 0.4.
    const float metronomePeak = juce::jmax (take (client.meter (Meter::metronome)), client.takeCountInClickPeak() * clickGain,
                                            take (client.meter (Meter::overlayClick)) * clickGain);
    const float cuePeak = juce::jmax (take (client.meter (Meter::cue)), client.takeCountInVoicePeak() * clickGain,
                                      take (client.meter (Meter::overlayGuide)) * client.guideBusGain());
    update.setProperty ("metronomePeak", (double) metronomePeak);
    update.setProperty ("cuePeak", (double) cuePeak);
}

juce::var PlaybackReporter::makeCountInPlaybackUpdate()
{
    auto* object = new juce::DynamicObject();
    juce::var event (object);
    object->setProperty ("action", "PLAYBACK_UPDATE");
    object->setProperty ("time", 0.0);
    object->setProperty ("isPlaying", true);
    object->setProperty ("isCountingIn", true);
    // Without a count-in source both fields are left out rather than sent as zero.
    if (const auto span = client.countInPositionAndLength())
    {
        object->setProperty ("countInSec", span->first);
        object->setProperty ("countInTotalSec", span->second);
    }
    object->setProperty ("peaks", zeroPeaks());
    object->setProperty ("metronomePeak", (double) client.takeCountInClickPeak());
    object->setProperty ("cuePeak", (double) client.takeCountInVoicePeak());
    return event;
}

void PlaybackReporter::logTickDiagnostics (double songTime)
{
    // The window end and the last-log times are compared with this millisecond counter, so code
    // that opens the window must set its end from the same clock.
    const auto now = (int64_t) juce::Time::getMillisecondCounter();
    const bool playing = client.transportPlaying();
    const auto transportSeconds = client.transportPosition();
    const auto ratio = client.tempoRatio();

    if (playing && verboseDiagnostics.load() && now - tickLastLog1000Ms >= 1000)
        logSyncLines (songTime, transportSeconds, ratio, now);
    if (tickDiagWindowEndMs > 0)
        logStretchWindow (songTime, transportSeconds, playing, now);
    // Needs the previous tick's state, so the flag is updated only afterwards. One stop gives one
    // line, however long the transport then stands still.
    if (wasPlayingAtLastTick && ! playing)
        logStopped (songTime, transportSeconds, ratio);
    wasPlayingAtLastTick = playing;
}

void PlaybackReporter::logSyncLines (double songTime, double transportSeconds, double ratio, int64_t now)
{
    tickLastLog1000Ms = now;
    // The wall figure is transport time multiplied by the tempo ratio: 10 seconds at 1.25 prints
    // 12.500.
    client.log ("[SYNC-AUDIO] wall=" + juce::String (transportSeconds * ratio, 3) + " song=" + juce::String (songTime, 3) + " r="
                + juce::String (ratio, 4) + " D=" + juce::String (client.songTimeOffset(), 4) + " bus=" + lastSongTimeBus + " raw="
                + juce::String (lastSongTimePositionSamples));
    // The counters cover the span between the last two reads, not the whole second since the
    // previous line.
    if (client.hasSongChain())
        client.log ("[SYNC-SENTINEL] dDev=" + juce::String (lastResamplerStats.outputSamples) + " pulled="
                    + juce::String (lastResamplerStats.inputPulled) + " consumed=" + juce::String (lastResamplerStats.inputConsumed)
                    + " metro=" + juce::String ((juce::int64) client.metronomePosition()) + " raw=" + juce::String (lastSongTimePositionSamples));
}

void PlaybackReporter::logStretchWindow (double songTime, double transportSeconds, bool playing, int64_t now)
{
    // The window a resume opens: a line every 200 ms for five seconds.
    if (now > tickDiagWindowEndMs)
    {
        // Zero marks the window closed, so later ticks skip this method until it is opened again.
        tickDiagWindowEndMs = 0;
        return;
    }
    // A skipped tick leaves the last-log time alone, so the first tick that qualifies logs at
    // once.
    if (lastSongTimePositionSamples < 0 || ! verboseDiagnostics.load() || now - tickLastLog200Ms < 200)
        return;
    tickLastLog200Ms = now;
    client.log ("[STRETCH-DIAG] TICK | bus=" + lastSongTimeBus + " raw=" + juce::String (lastSongTimePositionSamples) + " t="
                + juce::String (songTime, 3) + " transportPos=" + juce::String (transportSeconds, 3) + " playing=" + (playing ? "Y" : "N"));
}

void PlaybackReporter::logStopped (double songTime, double transportSeconds, double ratio)
{
    const auto length = client.transportLength();
    // The tag is chosen by position alone: with a length of 180 seconds, a stop from 179.5 on
    // counts as the end, whatever caused it. Without the length test, an empty transport at 0
    // would pass too, as 0 is above -0.5.
    const bool atEnd = length > 0.0 && transportSeconds >= length - 0.5;
    const auto line = juce::String (atEnd ? "[AUTOPAUSE]" : "[PLAY-STOPPED]") + " pos=" + juce::String (transportSeconds, 3) + " len="
                      + juce::String (length, 3) + " r=" + juce::String (ratio, 4) + " t=" + juce::String (songTime, 3) + " bpm="
                      + juce::String (client.currentBpm(), 1) + "/" + juce::String (client.originalBpm(), 1);
    client.log (line); // the log and the front end, once each
}

void PlaybackReporter::reportCallbackTiming()
{
    // Taking the measurement uses it up even when no line follows, so turning verbose logging on
    // later reports only newer ones. A clock mismatch is logged whatever that setting is.
    const auto timing = client.takeCallbackTiming();
    if (! timing || ! (timing->clockMismatch || verboseDiagnostics.load()))
        return;
    client.logCallbackTiming ("[SR-DEBUG] CALLBACK TIMING: measuredSR=" + juce::String (timing->measuredRate, 1) + " expectedSR="
                              + juce::String (timing->expectedRate, 1) + " drift=" + juce::String (timing->driftPercent, 3) + "%"
                              + " avgBlockSize=" + juce::String (timing->averageBlockSize, 1) + " callbacks="
                              + juce::String (timing->callbacks)
                              + (timing->clockMismatch ? " *** CLOCK MISMATCH *** Device may not be running at reported sample rate!" : ""));
}
} // namespace quorvelle
