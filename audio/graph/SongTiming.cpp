/*
 * Converts between song seconds and output samples, finds a song's place among its beats, and
 * decides which beats are accented. The free functions in `timing` hold no state;
 * `SongTimingRecords` feeds them its own maps and ranges and keeps the beat cursor, which goes
 * back to -1 whenever the beat map is replaced or cleared. The rest turns cue sections from
 * request JSON into records and back, and picks the section a count announces by sorting a copy
 * and skipping the count's own names.
 */
#include "audio/graph/SongTiming.h"
#include "platform/VarNumber.h"

#include <cmath>
#include <algorithm>

namespace quorvelle
{
namespace timing
{
double songTimeAt (int64_t outputPosition, double sampleRate, double ratio) noexcept
{
    return ((double) outputPosition / sampleRate) * ratio;
}

int64_t outputPositionOf (double songTime, double sampleRate, double ratio) noexcept
{
    // At 48000 Hz and ratio 1.25, song time 10 s gives 10 x 48000 / 1.25 = sample 384000. The
    // ratio must not be 0.
    return (int64_t) std::trunc (songTime * sampleRate / ratio);
}

int32_t numeratorAt (const std::vector<TimeSignatureMapEntry>& map, bool useMap, int32_t fixedNumerator, double t) noexcept
{
    const auto* entry = useMap ? core::signatureEntryAt (map, t) : nullptr;
    return entry != nullptr ? entry->numerator : fixedNumerator;
}

bool isDownbeat (int32_t beatNumber, int32_t numerator) noexcept
{
    // The first test also keeps the remainder from dividing by 0. Under numerator 4, beats 1 and 5
    // are downbeats; beat 0 is not, as -1 % 4 is -1.
    return numerator >= 1 && (beatNumber - 1) % numerator == 0;
}

bool isAccentSuppressed (const std::vector<AccentSuppressRange>& ranges, double t) noexcept
{
    // Both edges sit 1 ms early, so a range of 8 to 10 s covers a beat at 7.9995 but leaves one at
    // 10.0 accented.
    for (const auto& range : ranges)
        if (range.start - 0.001 <= t && t < range.end - 0.001)
            return true;
    return false;
}

CursorPlacement placeBeatCursor (const Beatmap& beatmap, double s, double sampleRate, double ratio) noexcept
{
    CursorPlacement placement;
    placement.songTime = s;

    // Scanning from the end makes the first hit the latest beat at or before `s`; later beats fail
    // both tests. This relies on ascending times.
    for (int32_t i = beatmap.size() - 1; i >= 0; --i)
    {
        const auto t = beatmap.beatTimes[(size_t) i];
        // With beats at 1.0 and 1.5, `s` = 1.51 has passed beat 1, while `s` = 1.503 snaps back to
        // 1.5 and leaves the index at 0, so beat 1 is still to sound.
        if (s - 0.005 > t)
        {
            placement.lastBeatmapIdx = i;
            return placement;
        }
        if (s >= t)
        {
            placement.snapped = true;
            placement.lastBeatmapIdx = i - 1;
            placement.songTime = t;
            if (sampleRate > 0.0)
            {
                placement.outputPosition = (int64_t) std::trunc (t / ratio * sampleRate);
                placement.positionMoved = true;
            }
            return placement;
        }
    }
    return placement;
}

int32_t beatAtTarget (const Beatmap& beatmap, double target) noexcept
{
    const auto size = beatmap.size();
    for (int32_t i = 0; i < size; ++i)
    {
        const auto t = beatmap.beatTimes[(size_t) i];
        // Ascending times let the scan stop here. Of two beats within reach the earlier wins, even
        // if the later is nearer.
        if (t > target + 0.01)
            break;
        if (std::abs (t - target) < 0.01)
            return i;
    }
    return -1;
}
} // namespace timing

void SongTimingRecords::replaceBeatmap (Beatmap& incoming) noexcept
{
    std::swap (beatmap, incoming);
    useBeatmap = ! beatmap.beatTimes.empty();
    // The old index means nothing in the new map.
    lastBeatmapIdx = -1;
}

void SongTimingRecords::clearBeatmap() noexcept
{
    // Clearing keeps the vectors' capacity, so nothing is freed here.
    beatmap.beatTimes.clear();
    beatmap.beatNumbers.clear();
    useBeatmap = false;
    lastBeatmapIdx = -1;
}

void SongTimingRecords::replaceTimeSignatureMap (std::vector<TimeSignatureMapEntry>& incoming) noexcept
{
    std::swap (timeSignatureMap, incoming);
    // A map with a single entry is stored but not used; the fixed numerator then applies.
    useTimeSignatureMap = timeSignatureMap.size() >= 2;
}

bool SongTimingRecords::setTimeSignature (int32_t newNumerator, int32_t newDenominator) noexcept
{
    if (newNumerator == numerator && newDenominator == denominator)
        return false;
    numerator = newNumerator;
    denominator = newDenominator;
    return true;
}

void SongTimingRecords::replaceAccentSuppressRanges (std::vector<AccentSuppressRange>& incoming) noexcept
{
    std::swap (accentSuppressRanges, incoming);
}

int32_t SongTimingRecords::numeratorAt (double t) const noexcept
{
    return timing::numeratorAt (timeSignatureMap, useTimeSignatureMap, numerator, t);
}

bool SongTimingRecords::isAccentedBeat (int32_t beatNumber, double t) const noexcept
{
    return timing::isDownbeat (beatNumber, numeratorAt (t)) && ! timing::isAccentSuppressed (accentSuppressRanges, t);
}
juce::StringArray countIntroSectionNames()
{
    // Entries must be lower case and trimmed, since section names are compared in that form.
    return { "cuenta inicial", "cuenta_inicial" };
}

void orderSectionsByStart (std::vector<CueSection>& sections)
{
    std::stable_sort (sections.begin(), sections.end(), [] (const CueSection& a, const CueSection& b) { return a.startTime < b.startTime; });
}

juce::String firstSectionNameExcept (const std::vector<CueSection>& ordered, const juce::StringArray& skipped)
{
    for (const auto& section : ordered)
        if (! skipped.contains (section.name.toLowerCase().trim()))
            return section.name;
    return {};
}

juce::String firstSectionToCount (std::vector<CueSection> sections)
{
    // `sections` is a copy, so the caller's order stays as it was.
    orderSectionsByStart (sections);
    return firstSectionNameExcept (sections, countIntroSectionNames());
}

std::vector<CueSection> readCueSections (const juce::var& sections)
{
    std::vector<CueSection> parsed;
    if (const auto* array = sections.getArray())
    {
        parsed.reserve ((size_t) array->size());
        // An element that is not an object still adds a section, with empty names and zero times,
        // so the indexes match the list's.
        for (const auto& element : *array)
        {
            CueSection section;
            section.name = element.getProperty ("name", {}).toString();
            section.startTime = platform::numberOf (element.getProperty ("startTime", 0.0));
            section.type = element.getProperty ("type", {}).toString();
            section.triggerTime = element.hasProperty ("triggerTime") ? platform::numberOf (element.getProperty ("triggerTime", 0.0)) : 0.0;
            parsed.push_back (section);
        }
    }
    return parsed;
}

juce::var cueSectionsList (const std::vector<CueSection>& sections)
{
    juce::Array<juce::var> list;
    for (const auto& section : sections)
    {
        // The `juce::var` made below takes a counted reference, which then owns the object.
        auto* object = new juce::DynamicObject();
        object->setProperty ("name", section.name);
        object->setProperty ("startTime", section.startTime);
        object->setProperty ("type", section.type);
        object->setProperty ("triggerTime", section.triggerTime);
        list.add (juce::var (object));
    }
    return list;
}
} // namespace quorvelle
