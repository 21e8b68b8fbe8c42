// The posted bodies of "PRELOAD_SONG" and "ACTIVATE_PRELOADED", on the dispatch-time copies of
// their requests. The engine answers with its own events; these only read, log and call.
#include "app/MainComponent.h"
#include "app/RowFields.h"

namespace quorvelle
{
using row_fields::RequestFields;

// Runs as the posted half of the "PRELOAD_SONG" row. It reads every field into a local, writes one
// log line and makes a single startPreload call. A request over the limits ends before the engine
// has been given anything.
void MainComponent::executePreloadSong (const juce::var& request)
{
    auto& engine = engineOperations;
    const RequestFields f { request };
    if (! row_fields::songRequestWithinLimits (f, "PRELOAD_SONG"))
        return;
    const auto songId = f.value ("songId").toString();
    // No validity test here: the engine replaces a tempo that is not a positive number.
    const auto bpm = f.real ("bpm", 120.0);
    const auto beatmap = f.value ("beatmap");
    const auto numBars = row_fields::boundedBars (f, "PRELOAD_SONG");
    const auto timeSignature = f.value ("timeSignature");
    const auto stretchBpm = f.real ("stretchBpm", 0.0);
    const auto stretchSemitones = f.real ("stretchSemitones", 0.0);
    const auto cacheOnly = f.flag ("cacheOnly", false);
    const auto peakTracks = f.value ("peakTracks");
    // -1.0 stands for "no overlay": if "countOverlay" is absent or not an object, both ends keep
    // it. Each end also falls back on its own, so an overlay holding only startSec 2 gives 2 and
    // -1.
    double overlayStart = -1.0, overlayEnd = -1.0;
    if (const auto overlay = f.value ("countOverlay"); overlay.isObject())
    {
        const RequestFields o { overlay };
        overlayStart = o.real ("startSec", -1.0);
        overlayEnd = o.real ("endSec", -1.0);
    }

    // The pointer is null when peakTracks is not an array, and the log then prints 0. It points
    // into peakTracks, so that local has to outlive it.
    const auto* peakArray = peakTracks.getArray();
    // The stretch part shows only for a positive stretchBpm and the overlay part only for a
    // positive end. A request with semitones alone is logged without them, though startPreload
    // still receives the value.
    engine.debugLog ("Native: PRELOAD_SONG for " + songId
                     + (stretchBpm > 0.0 ? " (stretch bpm=" + juce::String (stretchBpm) + " semi=" + juce::String (stretchSemitones) + ")"
                                         : juce::String())
                     + (cacheOnly ? " [cacheOnly]" : "") + " peakTracks=" + juce::String (peakArray != nullptr ? peakArray->size() : 0)
                     + (overlayEnd > 0.0 ? " countOverlay=[" + juce::String (overlayStart, 2) + ".." + juce::String (overlayEnd, 2) + "]s"
                                         : juce::String()));

    const auto durationSec = f.real ("durationSec", 0.0);
    const auto headOnly = f.flag ("headOnly", false);
    // The -1.0 for an absent start differs from a requested 0.0. The head values are read and
    // passed on even when headOnly is false.
    const auto headStartSec = f.real ("headStartSec", -1.0);
    const auto headLengthSec = f.real ("headLengthSec", 4.0);
    const auto audioLeadPadSec = row_fields::boundedLeadPad (f.real ("audioLeadPadSec", 0.0), "PRELOAD_SONG");
    // The callback borrows songId by reference, so it must not be kept beyond this function.
    const auto tracks = row_fields::tracksWithBoundedIds (f.value ("tracks"), "PRELOAD_SONG",
                                                          [this, &songId] (const juce::var& track) { refuseTrackId (songId, track); });
    // The arguments go by position and many neighbours are doubles, so a swapped pair compiles
    // without a word. Check the order against the declaration when adding one.
    engine.startPreload (tracks, f.value ("sections"), bpm, beatmap, numBars, songId, timeSignature, stretchBpm, stretchSemitones,
                         cacheOnly, peakTracks, overlayStart, overlayEnd, durationSec, headOnly, headStartSec, headLengthSec, audioLeadPadSec);
}

void MainComponent::executeActivatePreloaded (const juce::var& request)
{
    auto& engine = engineOperations;
    const RequestFields f { request };
    const auto songId = f.value ("songId").toString();
    const auto autoPlay = f.flag ("autoPlay", false);
    // Positions, tempo and meter fall back to -1, which keeps an absent field apart from a real 0:
    // startPosition 0 arrives as 0.0, a missing one as -1.0.
    const auto startPosition = f.real ("startPosition", -1.0);
    const auto fastReset = f.flag ("fastReset", false);
    const auto countIn = f.flag ("countIn", false);
    const auto countInStartPosition = f.real ("countInStartPosition", -1.0);
    const auto countInSectionKey = f.text ("countInSectionKey");
    const auto countInBpm = f.real ("countInBpm", -1.0);
    const auto countInNumerator = f.integer ("countInNumerator", -1);
    const auto countInDenominator = f.integer ("countInDenominator", -1);
    const auto countInRegion = f.flag ("countInRegion", false);
    const auto regionStartPos = f.real ("regionStartPos", -1.0);
    const auto regionEndPos = f.real ("regionEndPos", -1.0);
    const auto regionVoiceInt = f.flag ("regionVoiceInt", false);
    const auto regionVoiceDelaySec = f.real ("regionVoiceDelaySec", 0.0);
    const auto regionVoiceSpanSec = f.real ("regionVoiceSpanSec", -1.0);
    // The presence of the click level marks a count strip.
    const auto countStrip = f.has ("countClickVolumeDb");
    // An absent level and a level sent as 0 both read as 0.0 here, so the value cannot show
    // whether a strip was sent; that is why countStrip tests for the field itself.
    const auto countClickVolumeDb = f.real ("countClickVolumeDb", 0.0);
    const auto countClickMuted = f.flag ("countClickMuted", false);
    const auto countGuideVolumeDb = f.real ("countGuideVolumeDb", 0.0);
    const auto countGuideMuted = f.flag ("countGuideMuted", false);

    engine.debugLog ("Native: ACTIVATE_PRELOADED for " + songId + (autoPlay ? " [autoPlay]" : "") + (fastReset ? " [fastReset]" : "")
                     + (countIn ? " [countIn]" : "") + (countInRegion ? " [countInRegion]" : "") + (countStrip ? " [countStrip]" : ""));
    // The order here is not the order of the reads above: the section key comes before the
    // count-in start position, and the voice delay and span come last, after the count strip's
    // levels and mutes.
    engine.activatePreloaded (songId, autoPlay, startPosition, fastReset, countIn, countInSectionKey, countInStartPosition, countInBpm,
                              countInNumerator, countInDenominator, countInRegion, regionStartPos, regionEndPos, regionVoiceInt, countStrip,
                              countClickVolumeDb, countClickMuted, countGuideVolumeDb, countGuideMuted, regionVoiceDelaySec, regionVoiceSpanSec);
}
} // namespace quorvelle
