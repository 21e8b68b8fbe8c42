#pragma once

#include "audio/transport/ClickSections.h"

namespace quorvelle::test
{
// A click section client that answers everything and asks for nothing: no transport, no voice.
struct QuietClickSectionsClient : ClickSectionsClient
{
    void log (const juce::String&) override {}
    void sendEvent (const juce::var&) override {}
    bool transportPlays() override { return false; }
    int64_t transportSampleFor (double) override { return -1; }
    void clearRateChange() override {}
    void setCueClickSectionFlag (bool) override {}
    void setPlaybackGate (bool) override {}
    void setCountHold (bool) override {}
    void setMusicGain (float) override {}
    void restoreMusicAfterCancel (bool) override {}
    void seekQuietly (double) override {}
    bool canSpeak() const noexcept override { return false; }
    bool triggerIndication (const juce::String&, const juce::String&) noexcept override { return false; }
    void triggerCueByName (const juce::String&) noexcept override {}
    void auditLine (const char*) noexcept override {}
    void seekToLanding (int64_t) noexcept override {}
    void rampMusicUp() noexcept override {}
};

// Section "e" at 240 bpm in 4/4 (one bar is 48000 samples at 48 kHz), landing at 12 s, announcing
// "next" ("Next name") one bar before its end; no indications.
inline ClickSectionStart clickSectionRequest (const char* mode, int bars)
{
    ClickSectionStart request;
    request.entryId = "e";
    request.mode = mode;
    request.bpm = 240.0;
    request.numerator = 4;
    request.denominator = 4;
    request.bars = bars;
    request.nextSeekTarget = 12.0;
    request.warningIndicationId = "next";
    request.warningSectionName = "Next name";
    return request;
}
} // namespace quorvelle::test
