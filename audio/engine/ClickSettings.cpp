/*
 * Takes click, count and guide settings as plain values or juce::var, turns them into typed values
 * and passes them to the metronome and the cue source. Both sources are fetched through the hooks
 * on each call and not stored, so a source that was replaced or removed is noticed at the next
 * setting. The static readers touch no member: a setter first reads the request with them, then
 * hands the list over. A missing source skips its own step, and the setters that serve a single
 * source and save nothing do no more in that case. The two switches end in a save to the settings
 * file.
 */
#include "audio/engine/ClickSettings.h"
#include "platform/VarNumber.h"

namespace quorvelle
{
namespace
{
    // Writes one boolean key and saves at once (nothing without a settings file).
    void saveSettingNow (CheckedPropertiesFile* file, const char* key, bool value)
    {
        if (file == nullptr)
            return;
        file->setValue (key, value);
        // Setting a changed value only marks the file or starts its delayed save; this call writes
        // it now. It is not virtual, so the CheckedPropertiesFile pointer type is what selects the
        // checked writer.
        file->saveIfNeeded();
    }
} // namespace

ClickSettings::ClickSettings (Hooks hooksIn, int& numeratorIn, int& denominatorIn, bool& countInEnabledIn)
    : countInEnabled (countInEnabledIn), hooks (std::move (hooksIn)), numerator (numeratorIn), denominator (denominatorIn)
{
}

void ClickSettings::debugLog (const juce::String& line) const
{
    if (hooks.debugLog != nullptr)
        hooks.debugLog (line);
}

// From 4/4, a call with 4/4 returns false silently, 0/4 returns false with a log line, and 3/4 is
// stored, passed on and returns true.
bool ClickSettings::setTimeSignature (int newNumerator, int newDenominator)
{
    if (newNumerator == numerator && newDenominator == denominator)
        return false;
    if (newNumerator < 1 || newDenominator < 1)
    {
        debugLog ("[CLICK-CPP] AudioEngine::setTimeSignature ignored " + juce::String (newNumerator) + "/" + juce::String (newDenominator));
        return false;
    }
    numerator = newNumerator;
    denominator = newDenominator;
    // This hook is called untested, so it must be set even if it answers null; calling an empty
    // std::function throws. Only the debug log hook may be left empty.
    if (auto* metronome = hooks.metronome(); metronome != nullptr)
        metronome->setTimeSignature (newNumerator, newDenominator);
    if (auto* cue = hooks.cue(); cue != nullptr)
        cue->setTimeSignature (newNumerator, newDenominator);
    debugLog ("[CLICK-CPP] AudioEngine::setTimeSignature " + juce::String (newNumerator) + "/" + juce::String (newDenominator));
    return true;
}

// A missing numerator or denominator reads as 0 and drops the entry, while a missing time reads as
// 0.0 and keeps it. For [{time 0, 4/4}, {time 10, 0/4}] the result is one entry and `dropped` is
// 1.
std::vector<TimeSignatureMapEntry> ClickSettings::readTimeSignatureMap (const juce::var& map, int& dropped)
{
    std::vector<TimeSignatureMapEntry> entries;
    dropped = 0;
    if (const auto* array = map.getArray())
        for (const auto& element : *array)
        {
            TimeSignatureMapEntry entry;
            entry.time = platform::numberOf (element.getProperty ("time", 0.0));
            entry.numerator = static_cast<int> (element.getProperty ("numerator", 0));
            entry.denominator = static_cast<int> (element.getProperty ("denominator", 0));
            if (entry.numerator < 1 || entry.denominator < 1)
                ++dropped;
            else
                entries.push_back (entry);
        }
    return entries;
}

// Anything but an array still reaches both sources, as an empty map.
void ClickSettings::setTimeSignatureMap (const juce::var& map)
{
    int dropped = 0;
    auto entries = readTimeSignatureMap (map, dropped);
    if (dropped > 0)
        debugLog ("[CLICK-CPP] setTimeSignatureMap dropped " + juce::String (dropped) + " entries below 1");

    auto line = "[CLICK-CPP] setTimeSignatureMap entries=" + juce::String ((int) entries.size());
    if (! entries.empty())
        line << " first=" << entries.front().numerator << "/" << entries.front().denominator << "@"
             << juce::String (entries.front().time, 3) << "s";

    if (auto* metronome = hooks.metronome(); metronome != nullptr)
        metronome->setTimeSignatureMap (entries);
    // The cue source comes last since the move leaves `entries` unusable.
    if (auto* cue = hooks.cue(); cue != nullptr)
        cue->setTimeSignatureMap (std::move (entries));
    debugLog (line);
}

void ClickSettings::setCountInEnabled (bool enabled)
{
    // Takes effect in the bound variable even when no settings file is open to keep it.
    countInEnabled = enabled;
    saveSettingNow (hooks.settingsFile(), "countInEnabled", enabled);
    juce::Logger::writeToLog ("AudioEngine: Count-in " + juce::String (enabled ? "enabled" : "disabled"));
}

// The value has no member here: without a cue source it goes to the settings file alone.
void ClickSettings::setSectionAnnounceFullBar (bool enabled)
{
    if (auto* cue = hooks.cue(); cue != nullptr)
        cue->setSectionAnnounceFullBar (enabled);
    saveSettingNow (hooks.settingsFile(), "sectionAnnounceFullBar", enabled);
    juce::Logger::writeToLog ("AudioEngine: Section Announce Full Bar " + juce::String (enabled ? "enabled" : "disabled"));
}

void ClickSettings::updateGuideState (bool looping, bool repeating, const juce::String& queuedSection)
{
    if (auto* cue = hooks.cue(); cue != nullptr)
        cue->updateGuideState (looping, repeating, queuedSection);
}

// A request that is neither array nor object leaves `ranges` void and gives an empty list.
// Elements lacking a start or an end are passed over without being counted.
std::vector<AccentSuppressRange> ClickSettings::readAccentSuppressRanges (const juce::var& request)
{
    juce::var ranges;
    if (request.isArray()) // checked first: the framework counts an array as an object too
        ranges = request;
    else if (request.isObject())
        ranges = request.getProperty ("ranges", {});

    std::vector<AccentSuppressRange> list;
    if (const auto* array = ranges.getArray())
        for (const auto& element : *array)
            if (element.hasProperty ("start") && element.hasProperty ("end"))
                list.push_back ({ platform::numberOf (element["start"]), platform::numberOf (element["end"]) });
    return list;
}

void ClickSettings::setClickAccentSuppressRanges (const juce::var& request)
{
    auto* metronome = hooks.metronome();
    if (metronome == nullptr)
        return;
    auto list = readAccentSuppressRanges (request);
    // Counted before the move, as the list's size means nothing afterwards.
    const auto count = (int) list.size();
    metronome->setAccentSuppressRanges (std::move (list));
    juce::Logger::writeToLog ("AudioEngine: Click accent suppress ranges updated (" + juce::String (count) + ").");
}

void ClickSettings::updateSectionAnnouncementOverrides (const juce::var& request)
{
    auto* cue = hooks.cue();
    if (cue == nullptr)
        return;
    // The request is passed on unread; its two accepted forms are sorted out by the cue source.
    cue->applySectionOverrides (request);
    juce::Logger::writeToLog ("AudioEngine: Section announcement overrides updated.");
}

void ClickSettings::updateCueSections (const juce::var& sections)
{
    auto* cue = hooks.cue();
    if (cue == nullptr)
        return;
    cue->setSections (readCueSections (sections));
    juce::Logger::writeToLog ("AudioEngine: Cue sections updated at runtime.");
}
} // namespace quorvelle
