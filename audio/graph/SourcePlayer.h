#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

namespace quorvelle
{
// Plays an AudioSource on a device, like juce::AudioSourcePlayer, without a lock in the device
// callback: JUCE's player takes a lock every block that the message thread also takes to change the
// source. Here the source is an atomic pointer; the callback announces the source it is rendering,
// and a change of source waits (at most one block) until the callback has left the old one before
// releasing it. Input channels are copied onto the outputs of the same index before the source
// renders, as JUCE's player does for the channels both sides have.
class SourcePlayer final : public juce::AudioIODeviceCallback
{
public:
    SourcePlayer() = default;
    ~SourcePlayer() override;

    // Not the audio thread. Prepares the new source when a device runs, swaps it in, then releases
    // the old one once no block renders it any more. Null plays silence.
    void setSource (juce::AudioSource* newSource);
    juce::AudioSource* getCurrentSource() const noexcept { return source.load(); }

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

private:
    static constexpr int maxChannels = 128;

    std::atomic<juce::AudioSource*> source { nullptr };
    std::atomic<juce::AudioSource*> rendering { nullptr }; // the source a block is rendering now
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<int> blockSize { 0 };
    float* channels[maxChannels] {};
};
} // namespace quorvelle
