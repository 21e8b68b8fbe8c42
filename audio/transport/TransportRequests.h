// The transport's command records: what a caller hands the transport to start play. The front end's
// PLAY, the redundancy link's play and the engine's own starts build the same record, and its
// defaults are the "not given" values of every field.
#pragma once

#include <juce_core/juce_core.h>

namespace quorvelle
{
// Where and how play starts: the start position (song seconds, < 0: where the transport stands),
// the count-in or the section's pre-roll, and the count's own tempo and metre (unset below 1; the
// truncation unset at 0 and below).
struct PlayRequest
{
    bool fromStart = false;
    bool forceCountIn = false;
    double startPosition = -1.0;
    juce::String sectionKey;
    bool sectionPreRoll = false;
    struct Count
    {
        double bpm = -1.0;
        int numerator = -1, denominator = -1;
        double truncateSec = -1.0;
    } count;
};
} // namespace quorvelle
