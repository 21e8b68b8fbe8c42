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
//
// The thread of a device type that calls back at an ordinary priority (JUCE's ALSA thread) is moved
// into the real-time scheduling class on its first block, where the system allows it: on a busy
// machine an ordinary thread waits behind every other process, and each wait is a dropout. Other
// types keep their thread as it is (JACK's is real-time at the server's priority already).
class SourcePlayer final : public juce::AudioIODeviceCallback
{
public:
    SourcePlayer() = default;
    ~SourcePlayer() override;

    // Not the audio thread. Prepares the new source when a device runs, swaps it in, then releases
    // the old one once no block renders it any more. Null plays silence.
    void setSource (juce::AudioSource* newSource);
    juce::AudioSource* getCurrentSource() const noexcept { return source.load(); }
    // Not the audio thread. Returns once the block rendering at the call (if any) has ended; a block
    // that begins after the call sees whatever the caller changed before it.
    void waitForBlockInFlight() const noexcept;

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    // The real-time priority a raised device thread gets.
    static constexpr int deviceThreadPriority = 80;
    // Whether the player moves the callback thread of a device of this type into the real-time class.
    static bool raisesThreadOf (const juce::String& deviceTypeName);

private:
    static constexpr int maxChannels = 128;

    std::atomic<juce::AudioSource*> source { nullptr };
    std::atomic<juce::AudioSource*> rendering { nullptr }; // the source a block is rendering now
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<int> blockSize { 0 };
    float* channels[maxChannels] {};

    // Set when a device of a raised type starts; the audio thread raises its thread on the first
    // block it renders and clears it.
    std::atomic<bool> raiseThread { false };
};
} // namespace quorvelle
