// A test-only audio format whose open waits at a gate (a read of a hung share, or a job held inside
// its reader's opening for as long as a test wants) and then opens nothing.
#pragma once

#include "tests/support/ThreadGate.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace quorvelle::test
{
class HoldingFormat final : public juce::AudioFormat
{
public:
    // Takes the files ending in `extension` (".hold", ".bin").
    HoldingFormat (std::shared_ptr<ThreadGate> gateIn, const char* extension) : juce::AudioFormat ("Holding", extension), gate (std::move (gateIn)) {}
    juce::Array<int> getPossibleSampleRates() override { return { 44100 }; }
    juce::Array<int> getPossibleBitDepths() override { return { 16 }; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override
    {
        gate->pass();
        if (deleteStreamIfOpeningFails)
            delete stream;
        return nullptr;
    }
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&, int) override
    {
        return nullptr;
    }

private:
    std::shared_ptr<ThreadGate> gate;
};
} // namespace quorvelle::test
