// One mix export as the exporter takes it: the song's range or render plan, the count-in to render
// before it, and where and in which format the file goes.
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvelle
{
struct ExportJob
{
    struct Step
    {
        double sourceStart = 0.0, sourceEnd = 0.0, durationSec = 0.0;
        juce::String sectionName;
    };
    struct Prelude
    {
        bool enabled = false;
        double bpm = 0.0;
        int numerator = 0, denominator = 0;
        juce::String sectionKey;
        bool renderClicks = true, renderVoice = true;
        double truncateSec = 0.0;
    };
    struct RegionVoice
    {
        bool enabled = false;
        double bpm = 0.0;
        int numerator = 0, denominator = 0;
        double regionStartSec = 0.0, regionEndSec = 0.0, voiceDelaySec = 0.0, voiceSpanSec = 0.0;
        juce::String sectionKey;
    };

    juce::String songId, outputPath, format;
    double sourceStartSec = 0.0, sourceEndSec = 0.0;
    std::vector<Step> renderPlan;
    Prelude prelude;
    RegionVoice regionVoice;
};
} // namespace quorvelle
