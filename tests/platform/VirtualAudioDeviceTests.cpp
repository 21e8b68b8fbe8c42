// The "Virtual" device type, driven through juce::AudioDeviceManager as the engine drives it.
#include "platform/RealtimeThread.h"
#include "platform/VirtualAudioDevice.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace
{
using quorvelle::platform::createVirtualAudioDeviceType;
using quorvelle::platform::VirtualAudioDevices;
using quorvelle::platform::VirtualDeviceInfo;
using quorvelle::test::runMessageLoopFor;
using quorvelle::test::runMessageLoopUntil;
using DeviceSetup = juce::AudioDeviceManager::AudioDeviceSetup;

// Shorthand for the one shared instance. Its device list, captures, scripted refusals and clock
// outlive a single test, which is why the fixture resets it in SetUp.
VirtualAudioDevices& devices() { return VirtualAudioDevices::instance(); }

// A sample value that depends on the channel and the position: exact in float, and two channels
// never carry the same run, so a swapped, shifted, repeated or dropped block shows.
float pattern (int channel, juce::int64 position)
{
    // The result lies in [-1, 1): channel 0 at position 0 gives -32768 / 32768 = -1, and channel 1
    // at position 0 gives (7919 - 32768) / 32768, about -0.758. The numerator fits in 16 bits and
    // the divisor is a power of two, so nothing is rounded and samples can be compared with ==. A
    // channel's run repeats after 65536 samples.
    return (float) ((channel * 7919 + position) % 65536 - 32768) / 32768.0f;
}

// Sets bit n for channel n, so { 1, 3 } becomes binary 1010. The order of the list is lost:
// channels come back out in ascending order.
juce::BigInteger channelMask (const std::vector<int>& channels)
{
    juce::BigInteger mask;

    for (auto ch : channels)
        mask.setBit (ch);

    return mask;
}

// Mask of channels 0 to count - 1; firstChannels (4) is binary 1111.
juce::BigInteger firstChannels (int count)
{
    juce::BigInteger mask;
    mask.setRange (0, count, true);
    return mask;
}

// Builds a complete setup for AudioDeviceManager::setAudioDeviceSetup, which returns an empty
// string on success and the error text otherwise.
DeviceSetup setupFor (const juce::String& device, const juce::BigInteger& outputs, double rate, int bufferSize,
                const juce::BigInteger& inputs = {})
{
    DeviceSetup setup;
    setup.outputDeviceName = device;
    // An empty input name asks for no input device, so an output-only setup doesn't try to open
    // the device's inputs as well.
    setup.inputDeviceName = inputs.isZero() ? juce::String() : device;
    setup.sampleRate = rate;
    setup.bufferSize = bufferSize;
    // With the default flags on, the manager would choose the channels itself and the masks given
    // here would not count.
    setup.useDefaultOutputChannels = false;
    setup.outputChannels = outputs;
    setup.useDefaultInputChannels = false;
    setup.inputChannels = inputs;
    return setup;
}

// Checks samples [0, size) of `captured` against expected(firstPosition + i), exactly.
testing::AssertionResult carries (const std::vector<float>& captured, size_t expectedSize,
                                  const std::function<float (juce::int64)>& expected, juce::int64 firstPosition = 0)
{
    // The size is checked first: an empty or short capture would otherwise pass the loop below
    // without a mismatch.
    if (captured.size() != expectedSize)
        return testing::AssertionFailure() << "captured " << captured.size() << " samples, expected " << expectedSize;

    // Stops at the first wrong sample and reports its index in the capture, not its position in
    // the source, which is firstPosition higher.
    for (size_t i = 0; i < captured.size(); ++i)
        if (captured[i] != expected (firstPosition + (juce::int64) i))
            return testing::AssertionFailure() << "sample " << i << " is " << captured[i] << ", expected "
                                               << expected (firstPosition + (juce::int64) i);

    return testing::AssertionSuccess();
}

// Writes pattern(channel, position) on each of its channels; restarts at position 0 when prepared.
class PatternSource : public juce::AudioSource
{
public:
    // The player calls this when a device is about to start. Going back to position 0 is what lets
    // a test expect a fresh run after each reopening, and preparedRate shows which rate reached
    // the source.
    void prepareToPlay (int, double sampleRate) override
    {
        preparedRate = sampleRate;
        position = 0;
    }

    void releaseResources() override {}

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        // Channels are numbered by their place in the buffer handed in, not by device output, so
        // buffer channel 0 carries pattern 0 even when it ends up on device output 1.
        for (int ch = 0; ch < info.buffer->getNumChannels(); ++ch)
        {
            auto* out = info.buffer->getWritePointer (ch, info.startSample);

            for (int i = 0; i < info.numSamples; ++i)
                out[i] = pattern (ch, position + i);
        }

        // Advanced once per block, after the channel loop, so that the channels of a block share
        // the same start position.
        position += info.numSamples;
    }

    // Atomic because the test's thread reads it while audio may be running on the clock's thread.
    std::atomic<double> preparedRate { 0.0 };

private:
    juce::int64 position = 0;
};

// Records what a callback sees; optionally copies each active input to the output of the same index.
class RecordingCallback : public juce::AudioIODeviceCallback
{
public:
    explicit RecordingCallback (bool passInputsThrough = false) : passThrough (passInputsThrough) {}

    // Rate and buffer size are stored before the count goes up, so a reader that sees the new
    // start also sees the values that belong to it.
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override
    {
        startRate = device->getCurrentSampleRate();
        startBufferSize = device->getCurrentBufferSizeSamples();
        ++starts;
    }

    void audioDeviceIOCallbackWithContext (const float* const* ins, int numIns, float* const* outs, int numOuts,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        // Between a start and its stop, starts is one ahead of stops. A block that arrives when
        // they are equal came before the first start or after a stop.
        if (starts.load() <= stops.load())
            ++callsWhileStopped;

        lastNumInputs = numIns;
        lastNumOutputs = numOuts;
        lastNumSamples = numSamples;

        for (int ch = 0; ch < numOuts; ++ch)
        {
            // An output without an input of the same index gets silence. Each output is written in
            // full, since a callback may not rely on what the buffer held before.
            if (passThrough && ch < numIns)
                std::copy_n (ins[ch], numSamples, outs[ch]);
            else
                std::fill_n (outs[ch], numSamples, 0.0f);
        }

        // Counted last: a test that waits for blocks to rise can then read the channel and sample
        // counts of a finished call.
        ++blocks;
    }

    void audioDeviceStopped() override { ++stops; }

    const bool passThrough;
    std::atomic<int> starts { 0 }, stops { 0 }, blocks { 0 }, callsWhileStopped { 0 };
    // -1 means that no block has arrived yet, which keeps that state apart from a real count of 0
    // inputs.
    std::atomic<int> lastNumInputs { -1 }, lastNumOutputs { -1 }, lastNumSamples { -1 };
    std::atomic<double> startRate { 0.0 };
    std::atomic<int> startBufferSize { 0 };
};

// What the manager looked like each time it sent a change message.
class ChangeRecorder : public juce::ChangeListener
{
public:
    struct Seen
    {
        juce::String device;  // empty when none was open
        juce::StringArray listed;
    };

    // Listens from construction to destruction, so the manager has to outlive the recorder. In
    // these tests the recorder is a local and the manager belongs to the fixture.
    explicit ChangeRecorder (juce::AudioDeviceManager& m) : manager (m) { manager.addChangeListener (this); }
    ~ChangeRecorder() override { manager.removeChangeListener (this); }

    // Change messages are delivered asynchronously on the message thread, so nothing is recorded
    // until a test runs the message loop. The state is copied at that moment, because the device
    // may be gone by the time the test looks.
    void changeListenerCallback (juce::ChangeBroadcaster*) override
    {
        auto* device = manager.getCurrentAudioDevice();
        auto* type = manager.getCurrentDeviceTypeObject();
        seen.push_back ({ device != nullptr ? device->getName() : juce::String(),
                          type != nullptr ? type->getDeviceNames() : juce::StringArray() });
    }

    // Searches the whole history, so a state the manager passed through still counts after a later
    // message has shown another one.
    bool sawChange (const std::function<bool (const Seen&)>& predicate) const
    {
        return std::any_of (seen.begin(), seen.end(), predicate);
    }

    std::vector<Seen> seen;

private:
    juce::AudioDeviceManager& manager;
};

// Gives each test its own manager, source and player on top of the shared virtual devices. Tests
// add or remove devices first, then select the type, then attach callbacks and choose a setup.
class VirtualAudioDeviceTest : public testing::Test
{
protected:
    void SetUp() override { devices().reset(); }

    void TearDown() override
    {
        // The player leaves the manager before it loses its source, and the device is closed
        // before the clock changes. By the time the clock is set back to manual, no device of this
        // manager is running, and the next test starts without a paced thread.
        manager.removeAudioCallback (&player);
        player.setSource (nullptr);
        manager.closeAudioDevice();
        devices().setClock (VirtualAudioDevices::Clock::manual);
    }

    // Registers the type and selects it, as the engine does (which opens the default device).
    void useVirtualType()
    {
        // The manager takes ownership of the type; virtualType() finds it again by name.
        manager.addAudioDeviceType (createVirtualAudioDeviceType());
        manager.setCurrentAudioDeviceType ("Virtual", true);
        // A failed ASSERT in a helper returns from the helper alone; the calling test goes on.
        ASSERT_EQ (manager.getCurrentAudioDeviceType(), "Virtual");
    }

    // The source is set first, so it is in place when the manager tells the player about the
    // device; the player then prepares it at that device's rate.
    void playSource()
    {
        player.setSource (&source);
        manager.addAudioCallback (&player);
    }

    // Returns a pointer the manager owns, or null when the type was not registered.
    juce::AudioIODeviceType* virtualType()
    {
        for (auto* type : manager.getAvailableDeviceTypes())
            if (type->getTypeName() == "Virtual")
                return type;

        return nullptr;
    }

    // An empty string stands for no open device, which lets tests compare names without a null
    // check.
    juce::String currentDeviceName() const
    {
        auto* device = manager.getCurrentAudioDevice();
        return device != nullptr ? device->getName() : juce::String();
    }

    juce::AudioDeviceManager manager;
    // Declared before the player, so it is destroyed after it and the player's source pointer
    // stays valid to the end.
    PatternSource source;
    juce::AudioSourcePlayer player;
};

//==============================================================================
TEST_F (VirtualAudioDeviceTest, DefaultDevicesAreListedAndOpenWithoutScripting)
{
    useVirtualType();

    auto* type = virtualType();
    ASSERT_NE (type, nullptr);
    EXPECT_EQ (type->getDeviceNames(), juce::StringArray ({ "Virtual 2", "Virtual 4", "Virtual 8", "Virtual 16" }));
    EXPECT_TRUE (type->getDeviceNames (true).isEmpty()) << "the default devices have no inputs";

    // Selecting the type opened its default device, running on the manual clock.
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (currentDeviceName(), "Virtual 2");
    EXPECT_TRUE (devices().isRunning ("Virtual 2"));

    const std::pair<const char*, int> others[] = { { "Virtual 4", 4 }, { "Virtual 8", 8 }, { "Virtual 16", 16 } };

    for (const auto& [name, outputs] : others)
    {
        SCOPED_TRACE (name);
        // This device belongs to the test and is separate from the one the manager holds. It is
        // asked for its capabilities without being opened.
        std::unique_ptr<juce::AudioIODevice> device (type->createDevice (name, {}));
        ASSERT_NE (device, nullptr);
        EXPECT_EQ (device->getOutputChannelNames().size(), outputs);
        EXPECT_EQ (device->getAvailableSampleRates(), juce::Array<double> ({ 44100.0, 48000.0, 96000.0 }));
        EXPECT_EQ (device->getAvailableBufferSizes(), juce::Array<int> ({ 64, 128, 256, 512, 1024, 2048 }));
    }

    EXPECT_EQ (type->createDevice ("No Such Device", {}), nullptr);
}

//==============================================================================
// The device side of the contract JUCE's clients rely on, without the manager in between.
TEST_F (VirtualAudioDeviceTest, FollowsTheAudioIODeviceContract)
{
    auto type = createVirtualAudioDeviceType();
    // JUCE requires a scan before a type is asked for names or devices. The manager does this for
    // registered types; here the test has to do it.
    type->scanForDevices();
    std::unique_ptr<juce::AudioIODevice> device (type->createDevice ("Virtual 4", {}));
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getLastError(), "") << "a new device must not read as failed";

    // Asking for more channels than exist opens the ones that exist.
    ASSERT_EQ (device->open ({}, firstChannels (32), 96000.0, 128), "");
    EXPECT_TRUE (device->isOpen());
    EXPECT_FALSE (device->isPlaying());
    EXPECT_EQ (device->getActiveOutputChannels(), firstChannels (4));
    EXPECT_TRUE (device->getActiveInputChannels().isZero());
    EXPECT_EQ (device->getCurrentSampleRate(), 96000.0);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), 128);
    // renderBlocks returns how many blocks were really rendered, so 0 tells a device that did not
    // run from one that did.
    EXPECT_EQ (devices().renderBlocks (1, "Virtual 4"), 0) << "an open device that is not started renders nothing";

    RecordingCallback callback;
    device->start (&callback);
    EXPECT_TRUE (device->isPlaying());
    // The count is read straight after start(), which shows that the callback is told before
    // start() returns and not with the first block.
    EXPECT_EQ (callback.starts.load(), 1);
    EXPECT_EQ (callback.startRate.load(), 96000.0);
    EXPECT_EQ (callback.startBufferSize.load(), 128);

    EXPECT_EQ (devices().renderBlocks (3, "Virtual 4"), 3);
    EXPECT_EQ (callback.blocks.load(), 3);
    // The callback sees the 4 channels that were opened, not the 32 that were asked for.
    EXPECT_EQ (callback.lastNumOutputs.load(), 4);
    EXPECT_EQ (callback.lastNumInputs.load(), 0);
    EXPECT_EQ (callback.lastNumSamples.load(), 128);

    device->stop();
    // The stop must have been reported by the time stop() returns; the render below then finds
    // nothing running and leaves the block count at 3.
    EXPECT_EQ (callback.stops.load(), 1);
    EXPECT_FALSE (device->isPlaying());
    EXPECT_EQ (devices().renderBlocks (2, "Virtual 4"), 0);
    EXPECT_EQ (callback.blocks.load(), 3);

    // Started again, then closed while running: the callback is stopped on close.
    device->start (&callback);
    EXPECT_EQ (callback.starts.load(), 2);
    EXPECT_EQ (devices().renderBlocks (1), 1);
    device->close();
    // Two starts and two stops now balance: one stop came from stop(), the other from close().
    EXPECT_EQ (callback.stops.load(), 2);
    EXPECT_FALSE (device->isOpen());
    EXPECT_EQ (devices().renderBlocks (1), 0);
    EXPECT_EQ (callback.callsWhileStopped.load(), 0);
}

//==============================================================================
struct RoutingCase
{
    const char* device;
    // Device outputs to switch on, in ascending order. The k-th entry is the output expected to
    // carry source channel k.
    std::vector<int> activeOutputs;
    double rate;
    int bufferSize;
};

// GoogleTest finds this function through the argument's type, so it must stay in the same
// namespace as RoutingCase; without it, a failure would print the case as raw bytes.
void PrintTo (const RoutingCase& c, std::ostream* os)
{
    *os << c.device << ", " << c.activeOutputs.size() << " active outputs, " << c.rate << " Hz, " << c.bufferSize;
}

// Combines the fixture's helpers with a parameter, so TEST_P bodies can use the manager and the
// player directly.
class VirtualAudioDeviceRouting : public VirtualAudioDeviceTest, public testing::WithParamInterface<RoutingCase>
{
};

// The k-th active output carries the source's channel k, sample for sample; inactive outputs are silent.
TEST_P (VirtualAudioDeviceRouting, SourceSamplesArriveUnchangedOnTheActiveOutputs)
{
    const auto& routing = GetParam();
    const auto mask = channelMask (routing.activeOutputs);

    useVirtualType();
    // The player is attached before the setup changes, so opening the routed device prepares the
    // source again, at the new rate and from position 0.
    playSource();
    ASSERT_EQ (manager.setAudioDeviceSetup (setupFor (routing.device, mask, routing.rate, routing.bufferSize), true), "");
    ASSERT_EQ (currentDeviceName(), routing.device);

    auto* device = manager.getCurrentAudioDevice();
    EXPECT_EQ (device->getActiveOutputChannels(), mask);
    EXPECT_EQ (device->getCurrentSampleRate(), routing.rate);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), routing.bufferSize);
    EXPECT_EQ (source.preparedRate.load(), routing.rate);

    // Empties the captures so that their first sample lines up with source position 0.
    devices().clearCaptured();
    const auto numOutputs = devices().getDeviceInfo (routing.device)->numOutputs;

    // Two runs of blocks: the second continues where the first ended.
    ASSERT_EQ (devices().renderBlocks (3), 3);
    ASSERT_EQ (devices().renderBlocks (4, routing.device), 4);

    const auto expectedSize = (size_t) (7 * routing.bufferSize);
    // Inactive outputs are captured too, which is how the loop below can check that they stay
    // silent.
    ASSERT_EQ (devices().getNumCapturedChannels (routing.device), numOutputs);
    EXPECT_EQ (devices().getNumCapturedSamples (routing.device), (juce::int64) expectedSize);

    // Counts the active outputs passed so far. For "Virtual 4" with { 1, 3 }, output 1 takes
    // source channel 0 and output 3 takes channel 1, while outputs 0 and 2 are expected to be
    // silent.
    int sourceChannel = 0;

    for (int ch = 0; ch < numOutputs; ++ch)
    {
        SCOPED_TRACE ("device output " + std::to_string (ch));
        const auto captured = devices().getCaptured (routing.device, ch);

        if (mask[ch])
        {
            const auto k = sourceChannel++;
            EXPECT_TRUE (carries (captured, expectedSize, [k] (juce::int64 pos) { return pattern (k, pos); }));
        }
        else
        {
            EXPECT_TRUE (carries (captured, expectedSize, [] (juce::int64) { return 0.0f; }));
        }
    }

    // Cleared capture starts again at the next block, and the source keeps counting.
    devices().clearCaptured (routing.device);
    ASSERT_EQ (devices().renderBlocks (1), 1);
    // The lowest active output carries source channel 0; for { 1, 3 } that is output 1.
    const auto first = channelMask (routing.activeOutputs).findNextSetBit (0);
    // Clearing the capture does not rewind the source, so the eighth block begins at position 7 *
    // bufferSize: 448 for blocks of 64.
    EXPECT_TRUE (carries (devices().getCaptured (routing.device, first), (size_t) routing.bufferSize,
                          [] (juce::int64 pos) { return pattern (0, pos); }, 7 * routing.bufferSize));
}

INSTANTIATE_TEST_SUITE_P (Devices, VirtualAudioDeviceRouting,
                          testing::Values (RoutingCase { "Virtual 2", { 0, 1 }, 48000.0, 256 },
                                           RoutingCase { "Virtual 4", { 1, 3 }, 44100.0, 64 },
                                           RoutingCase { "Virtual 8", { 2, 3, 4, 5 }, 96000.0, 128 },
                                           RoutingCase { "Virtual 16", { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 },
                                                         48000.0, 2048 }),
                          [] (const testing::TestParamInfo<RoutingCase>& info)
                          {
                              // Test names may hold letters, digits and underscores but no spaces,
                              // so "Virtual 4" with two outputs becomes "Virtual4_2Active".
                              return juce::String (info.param.device).removeCharacters (" ").toStdString() + "_"
                                     + std::to_string (info.param.activeOutputs.size()) + "Active";
                          });

//==============================================================================
TEST_F (VirtualAudioDeviceTest, ReopeningWithMoreOutputsCarriesEveryChannel)
{
    useVirtualType();
    playSource();

    ASSERT_EQ (manager.setAudioDeviceSetup (setupFor ("Virtual 2", firstChannels (2), 48000.0, 512), true), "");
    ASSERT_EQ (devices().renderBlocks (2), 2);
    // Two blocks of 512 give 1024 samples. Output 1 is checked because it tells a true second
    // channel from a copy of the first.
    EXPECT_TRUE (carries (devices().getCaptured ("Virtual 2", 1), 1024, [] (juce::int64 pos) { return pattern (1, pos); }));

    ASSERT_EQ (manager.setAudioDeviceSetup (setupFor ("Virtual 16", firstChannels (16), 48000.0, 512), true), "");
    ASSERT_EQ (currentDeviceName(), "Virtual 16");
    EXPECT_EQ (manager.getCurrentAudioDevice()->getActiveOutputChannels(), firstChannels (16));
    EXPECT_FALSE (devices().isRunning ("Virtual 2"));
    EXPECT_EQ (devices().getRunningDeviceName(), "Virtual 16");

    ASSERT_EQ (devices().renderBlocks (2), 2);

    for (int ch = 0; ch < 16; ++ch)
    {
        SCOPED_TRACE ("output " + std::to_string (ch));
        // Expected from position 0, not 1024: opening the second device prepared the source again.
        EXPECT_TRUE (carries (devices().getCaptured ("Virtual 16", ch), 1024,
                              [ch] (juce::int64 pos) { return pattern (ch, pos); }));
    }

    // A capture stays readable after its device is closed, and its length shows that the new
    // device's blocks went elsewhere.
    EXPECT_EQ (devices().getNumCapturedSamples ("Virtual 2"), 1024) << "the closed device captured nothing more";
}

//==============================================================================
TEST_F (VirtualAudioDeviceTest, InjectedInputReachesTheCallbackOnTheActiveInputs)
{
    VirtualDeviceInfo interfaceInfo;
    interfaceInfo.name = "Stage Interface";
    interfaceInfo.numInputs = 4;
    interfaceInfo.numOutputs = 4;
    devices().addDevice (interfaceInfo);

    useVirtualType();
    // Only a device with inputs is listed as an input device, so the default ones are absent here.
    EXPECT_EQ (virtualType()->getDeviceNames (true), juce::StringArray ("Stage Interface"));

    RecordingCallback passThrough (true);
    manager.addAudioCallback (&passThrough);
    // Outputs 0 and 1 are paired with inputs 1 and 2, so the shift between device channel and
    // callback index is visible: callback input 0 is device input 1.
    ASSERT_EQ (manager.setAudioDeviceSetup (setupFor ("Stage Interface", channelMask ({ 0, 1 }), 48000.0, 64,
                                                      channelMask ({ 1, 2 })),
                                            true),
               "");
    EXPECT_EQ (manager.getCurrentAudioDevice()->getActiveInputChannels(), channelMask ({ 1, 2 }));

    // Two and a half blocks on every input channel; the rest is silence.
    const auto inputOf = [] (int channel, juce::int64 pos) { return pos < 160 ? pattern (100 + channel, pos) : 0.0f; };

    // The inactive inputs 0 and 3 are filled as well; if one of them were passed on by mistake,
    // its own pattern would give it away.
    for (int ch = 0; ch < 4; ++ch)
    {
        std::vector<float> samples (160);

        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = inputOf (ch, (juce::int64) i);

        devices().queueInput ("Stage Interface", ch, samples);
    }

    // Starts the capture at the first queued sample.
    devices().clearCaptured();
    ASSERT_EQ (devices().renderBlocks (4), 4);
    manager.removeAudioCallback (&passThrough);

    EXPECT_EQ (passThrough.lastNumInputs.load(), 2);
    // Output 0 received callback input 0, which is device input 1; output 1 likewise received
    // device input 2.
    EXPECT_TRUE (carries (devices().getCaptured ("Stage Interface", 0), 256,
                          [&] (juce::int64 pos) { return inputOf (1, pos); }));
    EXPECT_TRUE (carries (devices().getCaptured ("Stage Interface", 1), 256,
                          [&] (juce::int64 pos) { return inputOf (2, pos); }));
}

//==============================================================================
TEST_F (VirtualAudioDeviceTest, RefusalTextComesBackFromSetAudioDeviceSetup)
{
    useVirtualType();

    struct Case
    {
        const char* what;
        DeviceSetup first;  // opened before the refusal is scripted
        DeviceSetup refused;
    };

    // The first case moves to another device; the other two reopen the same device with one value
    // changed, which still needs an open that can be refused.
    const Case cases[] = {
        { "opening another device", setupFor ("Virtual 2", firstChannels (2), 48000.0, 256),
          setupFor ("Virtual 8", firstChannels (8), 48000.0, 256) },
        { "changing the open device's block size", setupFor ("Virtual 8", firstChannels (8), 48000.0, 256),
          setupFor ("Virtual 8", firstChannels (8), 48000.0, 1024) },
        { "changing the open device's rate", setupFor ("Virtual 4", firstChannels (4), 48000.0, 256),
          setupFor ("Virtual 4", firstChannels (4), 96000.0, 256) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A device has to be open first, so that the refusal also shows what becomes of it. This
        // also recovers from the refusal that ends the previous case.
        ASSERT_EQ (manager.setAudioDeviceSetup (c.first, true), "");

        const auto device = c.refused.outputDeviceName;
        // Queued before the others and for another device. It has to survive the three attempts
        // below and is used up at the end of the loop body, so the next case begins with nothing
        // pending.
        devices().refuseNextOpen ("Virtual 16", "not this one");
        devices().refuseNextOpen (device, "Device in use by another application");
        devices().refuseNextOpen (device, "Sample rate not supported");

        // The refusal scripted first is the one returned, so the texts come back in the order they
        // were queued.
        EXPECT_EQ (manager.setAudioDeviceSetup (c.refused, true), "Device in use by another application");
        // The manager gives up the old device before it tries the new setup, so a refusal leaves
        // nothing open, even when the same device was running a moment ago.
        EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr);
        EXPECT_EQ (devices().getRunningDeviceName(), "");

        // Refusals queue up, one per open...
        EXPECT_EQ (manager.setAudioDeviceSetup (c.refused, true), "Sample rate not supported");
        // ...and then the device opens.
        EXPECT_EQ (manager.setAudioDeviceSetup (c.refused, true), "");
        EXPECT_EQ (currentDeviceName(), device);
        EXPECT_EQ (manager.getCurrentAudioDevice()->getCurrentSampleRate(), c.refused.sampleRate);
        EXPECT_EQ (manager.getCurrentAudioDevice()->getCurrentBufferSizeSamples(), c.refused.bufferSize);

        // A refusal scripted for one device leaves the others alone.
        EXPECT_EQ (manager.setAudioDeviceSetup (setupFor ("Virtual 16", firstChannels (2), 48000.0, 256), true),
                   "not this one");
    }
}

//==============================================================================
TEST_F (VirtualAudioDeviceTest, DeviceAtAnotherRateReportsTheRateItRuns)
{
    VirtualDeviceInfo locked;
    locked.name = "Clock-Locked 8";
    locked.numOutputs = 8;
    // The rate the device runs at, whatever rate the setup asks for.
    locked.actualSampleRate = 44100.0;
    devices().addDevice (locked);

    useVirtualType();
    playSource();
    RecordingCallback callback;
    manager.addAudioCallback (&callback);

    // Two different requests must both end at 44100, which rules out a device that merely echoes
    // the request.
    for (const double asked : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE (asked);
        ASSERT_EQ (manager.setAudioDeviceSetup (setupFor ("Clock-Locked 8", firstChannels (2), asked, 256), true), "");

        EXPECT_EQ (manager.getCurrentAudioDevice()->getCurrentSampleRate(), 44100.0);
        // The manager's setup has to hold the real rate too, or code that reads the setup would
        // work with a rate the device does not run at.
        EXPECT_EQ (manager.getAudioDeviceSetup().sampleRate, 44100.0);
        EXPECT_EQ (callback.startRate.load(), 44100.0) << "callbacks are prepared at the rate the device runs";
        EXPECT_EQ (source.preparedRate.load(), 44100.0);
    }

    // Scripted on an existing device, it applies from the next open.
    devices().setActualSampleRate ("Virtual 4", 96000.0);
    ASSERT_EQ (manager.setAudioDeviceSetup (setupFor ("Virtual 4", firstChannels (4), 44100.0, 256), true), "");
    EXPECT_EQ (manager.getCurrentAudioDevice()->getCurrentSampleRate(), 96000.0);
    EXPECT_EQ (callback.startRate.load(), 96000.0);

    manager.removeAudioCallback (&callback);
}

// A scripted control panel returns at once; the open device then runs at the panel's rate, and the
// running callbacks (the manager's among them, which takes the rate into its setup) are told.
TEST_F (VirtualAudioDeviceTest, ControlPanelSwitchesTheOpenDeviceToItsRate)
{
    useVirtualType();
    RecordingCallback callback;
    manager.addAudioCallback (&callback);
    ASSERT_EQ (manager.setAudioDeviceSetup (setupFor ("Virtual 2", firstChannels (2), 48000.0, 256), true), "");
    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_FALSE (device->hasControlPanel());

    devices().setControlPanel ("Virtual 2", 44100.0);
    ASSERT_TRUE (device->hasControlPanel());
    // Opening the devices has already started the callback, so the restart is measured as a
    // difference from here.
    const auto startsBefore = callback.starts.load();
    device->showControlPanel();

    // The checks from here on run without the message loop: the new rate and the restart must be
    // in place when showControlPanel() returns.
    EXPECT_EQ (devices().getControlPanelShows ("Virtual 2"), 1);
    EXPECT_EQ (device->getCurrentSampleRate(), 44100.0);
    EXPECT_EQ (manager.getAudioDeviceSetup().sampleRate, 44100.0);
    EXPECT_EQ (callback.starts.load(), startsBefore + 1);
    EXPECT_EQ (callback.startRate.load(), 44100.0);
    EXPECT_EQ (devices().renderBlocks (2), 2);

    // A panel without a rate changes nothing.
    devices().setControlPanel ("Virtual 2", 0.0);
    device->showControlPanel();
    EXPECT_EQ (devices().getControlPanelShows ("Virtual 2"), 2);
    EXPECT_EQ (device->getCurrentSampleRate(), 44100.0);
    EXPECT_EQ (callback.starts.load(), startsBefore + 1);

    manager.removeAudioCallback (&callback);
}

//==============================================================================
TEST_F (VirtualAudioDeviceTest, UnplugClosesTheDeviceThroughTheListenersAndReplugListsItAgain)
{
    useVirtualType();
    RecordingCallback callback;
    manager.addAudioCallback (&callback);
    ASSERT_EQ (manager.setAudioDeviceSetup (setupFor ("Virtual 8", firstChannels (8), 48000.0, 256), true), "");
    ASSERT_EQ (devices().renderBlocks (2), 2);

    ChangeRecorder changes (manager);
    // Taken before the unplug, since switching to "Virtual 8" has already stopped the callback
    // once.
    const auto stopsBefore = callback.stops.load();

    devices().unplug ("Virtual 8");

    // The hardware is gone at once; the program hears of it later, on the message thread.
    EXPECT_EQ (devices().renderBlocks (1, "Virtual 8"), 0);
    EXPECT_FALSE (devices().isPlugged ("Virtual 8"));
    EXPECT_EQ (currentDeviceName(), "Virtual 8");

    // JUCE 7's manager closes the lost device and opens the type's default one, then sends a change message.
    ASSERT_TRUE (runMessageLoopUntil ([&] {
        return changes.sawChange ([] (const ChangeRecorder::Seen& s) { return s.device == "Virtual 2"; });
    }));
    EXPECT_FALSE (virtualType()->getDeviceNames().contains ("Virtual 8"));
    EXPECT_GT (callback.stops.load(), stopsBefore) << "the lost device's callback was stopped";
    EXPECT_EQ (devices().getRunningDeviceName(), "Virtual 2");
    EXPECT_EQ (devices().renderBlocks (1), 1);

    devices().replug ("Virtual 8");
    // A replug changes the list and not the open device, so the wait looks at the listed names.
    ASSERT_TRUE (runMessageLoopUntil ([&] {
        return changes.sawChange ([] (const ChangeRecorder::Seen& s) { return s.listed.contains ("Virtual 8"); });
    }));
    EXPECT_EQ (currentDeviceName(), "Virtual 2") << "a replugged device is not taken back by itself";

    // The replugged device comes back when a setup names it.
    ASSERT_EQ (manager.setAudioDeviceSetup (setupFor ("Virtual 8", firstChannels (8), 48000.0, 256), true), "");
    EXPECT_EQ (devices().renderBlocks (1), 1);
    EXPECT_EQ (callback.callsWhileStopped.load(), 0);

    manager.removeAudioCallback (&callback);
}

TEST_F (VirtualAudioDeviceTest, UnpluggingTheOnlyDeviceLeavesTheManagerWithoutOne)
{
    // Without the default devices there is nothing to fall back on when this one is lost.
    devices().removeAllDevices();
    VirtualDeviceInfo only;
    only.name = "USB Interface";
    only.numOutputs = 4;
    devices().addDevice (only);

    useVirtualType();
    // As the sole device it is also the default, so selecting the type opens it.
    ASSERT_EQ (currentDeviceName(), "USB Interface");

    ChangeRecorder changes (manager);
    devices().unplug ("USB Interface");
    ASSERT_TRUE (runMessageLoopUntil ([&] {
        // Both conditions are needed: the device is closed and the list is empty.
        return changes.sawChange ([] (const ChangeRecorder::Seen& s) { return s.device.isEmpty() && s.listed.isEmpty(); });
    }));
    EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr);

    // Replugged from another thread: still applied on the message thread.
    std::thread ([] { devices().replug ("USB Interface"); }).join();
    ASSERT_TRUE (runMessageLoopUntil ([&] {
        return changes.sawChange ([] (const ChangeRecorder::Seen& s) { return s.listed.contains ("USB Interface"); });
    }));
    EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr) << "JUCE 7 reopens nothing on its own when nothing was open";

    ASSERT_EQ (manager.setAudioDeviceSetup (setupFor ("USB Interface", firstChannels (4), 48000.0, 256), true), "");
    EXPECT_TRUE (devices().isRunning ("USB Interface"));
}

//==============================================================================
TEST_F (VirtualAudioDeviceTest, RealTimeClockDeliversContinuousBlocksUntilStopped)
{
    useVirtualType();
    playSource();
    ASSERT_EQ (manager.setAudioDeviceSetup (setupFor ("Virtual 2", firstChannels (2), 48000.0, 128), true), "");
    devices().clearCaptured();

    // The clock changes while the device is running, with no reopening, so the source is not
    // prepared again and keeps counting.
    devices().setClock (VirtualAudioDevices::Clock::realTime);
    // 40 blocks of 128 samples are 5120 samples, about 107 ms at 48 kHz; the time limit leaves
    // ample room for a slow machine.
    ASSERT_TRUE (runMessageLoopUntil ([] { return devices().getNumCapturedSamples ("Virtual 2") >= 40 * 128; }, 20000));
    EXPECT_EQ (devices().renderBlocks (1), 0) << "the manual clock is idle while the real-time one runs";

    // Back to the manual clock: the paced thread stops, and blocks carry on from where it left off.
    devices().setClock (VirtualAudioDevices::Clock::manual);
    // Read after the switch, when the paced thread adds nothing more. Read earlier, the number
    // could be out of date by the time it is used.
    const auto pacedSamples = devices().getNumCapturedSamples ("Virtual 2");
    ASSERT_EQ (devices().renderBlocks (3), 3);

    // A single run from position 0 spans both clocks, so a block lost or repeated at the switch
    // breaks the comparison. The three manual blocks add 384 samples.
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE (carries (devices().getCaptured ("Virtual 2", ch), (size_t) pacedSamples + 3 * 128,
                              [ch] (juce::int64 pos) { return pattern (ch, pos); }));

    // Started on the real-time clock, then closed: nothing arrives after close returns.
    devices().setClock (VirtualAudioDevices::Clock::realTime);
    // Going past this total proves that the restarted clock has delivered at least one block of
    // its own.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return devices().getNumCapturedSamples ("Virtual 2") > pacedSamples + 3 * 128; },
                                      20000));
    RecordingCallback callback;
    manager.addAudioCallback (&callback);
    // The callback must have been running when the device closes, or the stop count below would
    // say little.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return callback.blocks.load() > 0; }, 20000));
    manager.closeAudioDevice();

    EXPECT_EQ (callback.stops.load(), 1);
    const auto blocksAtClose = devices().getBlocksRendered ("Virtual 2");
    // A block lasts about 2.7 ms, so a thread that was still alive would render around 18 of them
    // in this pause.
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_EQ (devices().getBlocksRendered ("Virtual 2"), blocksAtClose);
    EXPECT_EQ (callback.callsWhileStopped.load(), 0);
    manager.removeAudioCallback (&callback);
}

// The real-time clock plays the part of a sound card's driver thread: it runs in the real-time
// scheduling class wherever this process may put a thread there, so a busy machine does not make it
// late. An observer hears about every block in order, on that thread.
TEST_F (VirtualAudioDeviceTest, RealTimeClockRunsRealtimeWhereAllowedAndTellsItsObserverAboutEveryBlock)
{
    bool systemAllows = false;
    // The attempt is made on a thread of its own, because a raised class would stay with the
    // test's thread and spoil the last check of this test. The join makes the plain bool readable
    // afterwards.
    std::thread probe ([&systemAllows] { systemAllows = quorvelle::platform::tryRaiseToRealtime (10); });
    probe.join();

    struct Observer final : VirtualAudioDevices::ClockObserver
    {
        void blockStarting (TimePoint due, TimePoint woke) noexcept override
        {
            // Counts a fault if the previous block was not ended, or if the clock woke more than 1
            // ms before the block was due. Waking late is no fault, since a loaded machine can
            // cause it.
            if (open.exchange (true) || woke < due - std::chrono::milliseconds (1))
                ++faults;
            // Not atomic: it is written at the start of a block and compared at its end, and both
            // calls are expected on the same thread.
            onClockThread = std::this_thread::get_id();
            realtime = quorvelle::platform::isRealtimeThread();
        }
        void blockEnded() noexcept override
        {
            // A fault here is an end without a start, or an end on a different thread than the
            // start.
            if (! open.exchange (false) || std::this_thread::get_id() != onClockThread)
                ++faults;
            // Counted last, so the wait in the test sees the block's other values already stored.
            ++ended;
        }
        std::atomic<bool> open { false }, realtime { false };
        std::atomic<int> ended { 0 }, faults { 0 };
        std::thread::id onClockThread;
    } observer;

    struct ThreadRecorder final : RecordingCallback
    {
        void audioDeviceIOCallbackWithContext (const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                                               const juce::AudioIODeviceCallbackContext& context) override
        {
            // Asked inside the callback, because the answer concerns the thread that makes the
            // call. It is stored before the base class counts the block.
            realtime = quorvelle::platform::isRealtimeThread();
            RecordingCallback::audioDeviceIOCallbackWithContext (ins, numIns, outs, numOuts, numSamples, context);
        }
        std::atomic<bool> realtime { false };
    } callback;

    useVirtualType();
    manager.addAudioCallback (&callback);
    ASSERT_EQ (manager.setAudioDeviceSetup (setupFor ("Virtual 2", firstChannels (2), 48000.0, 128), true), "");
    // Set while the manual clock is idle, so the first paced block is already observed and the two
    // counts can be compared exactly.
    devices().setClockObserver (&observer);
    devices().setClock (VirtualAudioDevices::Clock::realTime);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return observer.ended.load() >= 20 && callback.blocks.load() >= 20; }, 30000));
    // The clock stops before the observer is detached; the other way round, a block could reach
    // the callback unobserved. The observer is a local, so it has to be detached before the test
    // ends.
    devices().setClock (VirtualAudioDevices::Clock::manual);
    devices().setClockObserver (nullptr);
    manager.removeAudioCallback (&callback);

    // Compared with the probe's result and not with true, so the test holds both where the system
    // grants real-time scheduling and where it refuses it.
    EXPECT_EQ (callback.realtime.load(), systemAllows);
    EXPECT_EQ (observer.realtime.load(), systemAllows);
    EXPECT_EQ (observer.faults.load(), 0) << "each block is announced once, before it starts, and ended on the same thread";
    EXPECT_EQ (observer.ended.load(), callback.blocks.load());

    // The manual clock renders on the caller's thread and leaves its scheduling alone.
    const auto blocks = callback.blocks.load();
    manager.addAudioCallback (&callback);
    ASSERT_EQ (devices().renderBlocks (2), 2);
    EXPECT_EQ (callback.blocks.load(), blocks + 2);
    // Rendering ran the callback on this thread, and the thread must come out of it with its
    // ordinary scheduling.
    EXPECT_FALSE (quorvelle::platform::isRealtimeThread());
    manager.removeAudioCallback (&callback);
}

// A block of this device lasts ten minutes: if stopping had to wait out the clock's pause, close
// would hang past the test's timeout instead of returning.
TEST_F (VirtualAudioDeviceTest, RealTimeClockStopsWithoutWaitingOutTheBlock)
{
    VirtualDeviceInfo slow;
    slow.name = "Slow";
    // 60000 samples at 100 Hz last 600 seconds. The lists offer just this rate and size, so the
    // setup below asks for values the device has.
    slow.sampleRates = { 100.0 };
    slow.bufferSizes = { 60000 };
    slow.defaultBufferSize = 60000;
    devices().addDevice (slow);

    useVirtualType();
    RecordingCallback callback;
    manager.addAudioCallback (&callback);
    // Set before "Slow" is opened, so that the device starts on the paced clock at once.
    devices().setClock (VirtualAudioDevices::Clock::realTime);
    ASSERT_EQ (manager.setAudioDeviceSetup (setupFor ("Slow", firstChannels (2), 100.0, 60000), true), "");

    // Exactly one block can be expected, as the second is due ten minutes later; once it is out,
    // the clock is in its long pause and the close below has to interrupt it.
    ASSERT_TRUE (runMessageLoopUntil ([] { return devices().getBlocksRendered ("Slow") == 1; }, 20000))
        << "the first block goes out at start";
    // Taken just before closing, because changing to "Slow" may have stopped the callback already.
    const auto stopsBefore = callback.stops.load();
    manager.closeAudioDevice();

    EXPECT_EQ (callback.stops.load(), stopsBefore + 1);
    // Closing cuts the pause short without rendering the block that was still to come.
    EXPECT_EQ (devices().getBlocksRendered ("Slow"), 1);
    EXPECT_FALSE (devices().isRunning ("Slow"));
    manager.removeAudioCallback (&callback);
}
} // namespace
