// The player's device thread: a device type whose thread calls back at an ordinary priority has it
// moved into the real-time class on the first block; other types keep their thread as it is.
#include "audio/graph/SourcePlayer.h"
#include "platform/RealtimeThread.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvelle
{
namespace
{
// A stand-in for an open device of a given type: the player asks it for its type, rate and block.
class TypedDevice final : public juce::AudioIODevice
{
public:
    explicit TypedDevice (const juce::String& type) : juce::AudioIODevice ("device", type) {}

    juce::StringArray getOutputChannelNames() override { return { "1", "2" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 64 }; }
    int getDefaultBufferSize() override { return 64; }
    juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start (juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return 64; }
    double getCurrentSampleRate() override { return 48000.0; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 0; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
};

class ConstantSource final : public juce::AudioSource
{
public:
    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (info.buffer->getWritePointer (c, info.startSample), 0.25f, info.numSamples);
    }
};

bool systemAllowsRealtime()
{
    bool allowed = false;
    std::thread probe ([&allowed] { allowed = platform::tryRaiseToRealtime (1); });
    probe.join();
    return allowed;
}
} // namespace

TEST (SourcePlayer, TheThreadOfADeviceTypeThatCallsBackAtAnOrdinaryPriorityIsRaisedOnItsFirstBlock)
{
    const bool allowed = systemAllowsRealtime();
    const struct
    {
        const char* type;
        bool raised;
    } cases[] = { { "ALSA", true }, { "JACK", false }, { "Virtual", false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.type);
        TypedDevice device (c.type);
        ConstantSource source;
        SourcePlayer player;
        player.setSource (&source);
        player.audioDeviceAboutToStart (&device);

        std::vector<float> left (64), right (64);
        float* outputs[] { left.data(), right.data() };
        bool realtimeAfterFirst = true, realtimeAfterSecond = true;
        std::thread deviceThread ([&]
                                  {
                                      player.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 64, {});
                                      realtimeAfterFirst = platform::isRealtimeThread();
                                      player.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 64, {});
                                      realtimeAfterSecond = platform::isRealtimeThread();
                                  });
        deviceThread.join();

        EXPECT_EQ (realtimeAfterFirst, c.raised && allowed);
        EXPECT_EQ (realtimeAfterSecond, c.raised && allowed);
        EXPECT_EQ (left[63], 0.25f) << "the block still renders";
        EXPECT_EQ (right[0], 0.25f);
        player.audioDeviceStopped();
        player.setSource (nullptr);
    }
    EXPECT_FALSE (platform::isRealtimeThread()) << "the thread that started the device is left alone";
}
} // namespace quorvelle
