#pragma once

#include "audio/engine/CheckedPropertiesFile.h"
#include "audio/graph/CueAudioSource.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/SongTiming.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace quorvelle
{
// The click and count settings: the time signature and its map, the accents the click leaves out,
// the guide's sections, announcement overrides and state, the count-in switch and the full-bar
// section announcement. It checks and reads what the front end sends and hands it to the click and
// the spoken-cue sources; the two switches are saved to the settings file at once.
//
// Threads: message thread only. The sources' setters it calls take their own care of the audio
// thread.
// Owns: no state of its own. The time signature (`numerator`, `denominator`) and the count-in switch
// (`countInEnabled`, the play's) are bound at construction; the sources and the settings file are reached through `Hooks`, each of which may
// answer null (then that part of a setting is not applied, or not saved).
class ClickSettings final
{
public:
    struct Hooks
    {
        std::function<MetronomeAudioSource*()> metronome;
        std::function<CueAudioSource*()> cue;
        std::function<CheckedPropertiesFile*()> settingsFile;
        std::function<void (const juce::String&)> debugLog;
    };

    // `numerator`, `denominator` and the count-in switch (the one the play reads) are the engine's
    // and outlive this.
    ClickSettings (Hooks hooks, int& numerator, int& denominator, bool& countInEnabled);

    // False when unchanged, or refused (numerator or denominator below 1).
    bool setTimeSignature (int newNumerator, int newDenominator);
    // An array of {time, numerator, denominator}; entries below 1 are dropped.
    void setTimeSignatureMap (const juce::var& map);
    // Both saved at once to the settings file (when open).
    void setCountInEnabled (bool enabled);
    void setSectionAnnounceFullBar (bool enabled);
    void updateGuideState (bool looping, bool repeating, const juce::String& queuedSection);
    // The request's values as they came: an object with "ranges" or a bare array of {start, end};
    // an object with "overrides" or a bare array of overrides; the list of sections.
    void setClickAccentSuppressRanges (const juce::var& request);
    void updateSectionAnnouncementOverrides (const juce::var& request);
    void updateCueSections (const juce::var& sections);

    // The readers behind the two setters above: the map's entries in order with `dropped` counting
    // those below 1 (anything but an array is no entry); the ranges that have both a start and an end.
    static std::vector<TimeSignatureMapEntry> readTimeSignatureMap (const juce::var& map, int& dropped);
    static std::vector<AccentSuppressRange> readAccentSuppressRanges (const juce::var& request);

    bool& countInEnabled;

private:
    void debugLog (const juce::String& line) const;

    const Hooks hooks;
    int& numerator;
    int& denominator;

    JUCE_DECLARE_NON_COPYABLE (ClickSettings)
};
} // namespace quorvelle
