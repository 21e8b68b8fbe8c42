/*
 * Runs the engine's start-up against the virtual audio devices and checks what it opens, reports,
 * logs and writes to the settings file. StartedEngine registers device types before initialise()
 * runs, then pumps the message loop until the deferred save has been logged, collecting events
 * under a mutex for the tests to query. State passes from one engine to the next through the
 * settings file under the storage root, so the order of the engines within a test matters. The
 * virtual devices are one process-wide instance, which VirtualDevicesReset clears around each
 * test.
 */
#include "audio/engine/Assets.h"
#include "audio/engine/Devices.h"
#include "audio/engine/EngineHandle.h"
#include "platform/StorageRoot.h"
#include "platform/VirtualAudioDevice.h"
#include "tests/audio/engine/RecordedEvents.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

using namespace quorvelle;

namespace
{
// A system device type that lists nothing, as ALSA and JACK do on a machine without a sound card
// or a running server.
class EmptyDeviceType final : public juce::AudioIODeviceType
{
public:
    explicit EmptyDeviceType (const juce::String& name) : juce::AudioIODeviceType (name) {}
    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool) const override { return {}; }
    // Returns -1, the index for "no device", to agree with the empty name list above.
    int getDefaultDeviceIndex (bool) const override { return -1; }
    int getIndexOfDevice (juce::AudioIODevice*, bool) const override { return -1; }
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice (const juce::String&, const juce::String&) override { return nullptr; }
};

// An engine started on the start-up path with the system types replaced by empty ones; records
// its events from any thread.
struct StartedEngine
{
    // The mutex and the list come before the engine because members are destroyed in reverse
    // order: the engine, whose sink is given both, goes first and can still report events while it
    // shuts down.
    std::mutex lock;
    std::vector<juce::var> events;
    const std::unique_ptr<EngineHandle> engineOwned = createAudioEngine (test::appendingSink (lock, events), [] { return getStorageRoot(); });
    EngineHandle& engine = *engineOwned;

    // The types go in before initialise(): JUCE creates the system's own types only while the
    // manager's list is empty, so a real sound card on the test machine stays out of the result.
    StartedEngine()
    {
        auto& manager = engine.getDeviceManager();
        manager.addAudioDeviceType (std::make_unique<EmptyDeviceType> ("ALSA"));
        manager.addAudioDeviceType (std::make_unique<EmptyDeviceType> ("JACK"));
    }

    // Must run on the message thread, since it pumps that thread's loop. The predicate takes the
    // lock on each poll because events can arrive from other threads meanwhile.
    void start()
    {
        engine.initialise();
        // The deferred save runs on the message thread.
        EXPECT_TRUE (test::runMessageLoopUntil ([this]
        {
            const std::scoped_lock sl (lock);
            return std::any_of (events.begin(), events.end(), [] (const juce::var& e)
            {
                return e["action"].toString() == "DEBUG_LOG" && e["message"].toString().startsWith ("[INIT-FLOW] saveAudioSettings() done");
            });
        }));
        // Gives messages still queued behind that log event a chance to run before the test looks
        // at the results.
        test::runMessageLoopFor (20);
    }

    // Copies the names under the lock, so the caller can search the result without holding it. The
    // mutex is not recursive: neither this nor first() may be called with the lock held.
    std::vector<juce::String> actions()
    {
        const std::scoped_lock sl (lock);
        std::vector<juce::String> names;
        for (const auto& event : events)
            names.push_back (event["action"].toString());
        return names;
    }

    // Returns a void var when no such event has arrived; callers use isVoid() on it to wait for
    // one.
    juce::var first (const juce::String& action)
    {
        const std::scoped_lock sl (lock);
        for (const auto& event : events)
            if (event["action"].toString() == action)
                return event;
        return {};
    }

    // Reads the file from disk, not the engine's copy. A missing file gives an empty string.
    static juce::String settingsText() { return getStorageRoot().getChildFile ("audio-settings.xml").loadFileAsString(); }

    juce::String openDeviceName()
    {
        auto* device = engine.getDeviceManager().getCurrentAudioDevice();
        return device != nullptr ? device->getName() : juce::String();
    }
};

// Gives the zero-based position of the first match, or -1. An absent name would therefore sort
// before every present one, so callers check for >= 0 before comparing two positions.
long indexOf (const std::vector<juce::String>& names, const juce::String& name)
{
    const auto found = std::find (names.begin(), names.end(), name);
    return found == names.end() ? -1 : (long) (found - names.begin());
}

// Declared first in each test so that it is destroyed last, after the engines that may still hold
// a virtual device open.
struct VirtualDevicesReset
{
    VirtualDevicesReset() { platform::VirtualAudioDevices::instance().reset(); }
    ~VirtualDevicesReset() { platform::VirtualAudioDevices::instance().reset(); }
};
} // namespace

TEST (AudioEngineStartup, WithNothingListedNothingOpensTwiceAndTheVirtualTypeIsNeverSaved)
{
    VirtualDevicesReset reset;
    test::CapturingLogger log;

    // The second pass starts from the settings the first one left behind, which shows that a start
    // without devices does not change the next.
    for (int start = 0; start < 2; ++start)
    {
        SCOPED_TRACE (start);
        StartedEngine started;
        started.start();

        EXPECT_EQ (started.openDeviceName(), "");
        EXPECT_TRUE (started.engine.isInitialiseComplete());
        EXPECT_EQ (started.engine.getDeviceManager().getCurrentAudioDeviceType(), "ALSA");

        const auto names = started.actions();
        const auto list = indexOf (names, "AUDIO_DEVICES_LIST");
        const auto ready = indexOf (names, "BACKEND_READY");
        ASSERT_GE (list, 0);
        ASSERT_GE (ready, 0);
        EXPECT_LT (list, ready);
        // With no device open the event still carries a usable rate.
        EXPECT_DOUBLE_EQ ((double) started.first ("BACKEND_READY")["deviceSampleRate"], 44100.0);
        EXPECT_EQ ((int) started.first ("BACKEND_READY")["systemMemoryMB"], juce::SystemStats::getMemorySizeInMegabytes());

        // Nothing opened: no device state is saved, so none can hold the next start.
        EXPECT_FALSE (StartedEngine::settingsText().contains ("driverType")) << StartedEngine::settingsText();
        EXPECT_FALSE (StartedEngine::settingsText().contains ("deviceManagerState")) << StartedEngine::settingsText();
        // The log outlives both engines, so its count accumulates: 1 after the first pass, 2 after
        // the second.
        EXPECT_EQ (log.count ("AudioEngine: No audio device opened: ALSA lists no output device; no JACK server lists an output"), start + 1)
            << log.text();
    }
    EXPECT_EQ (log.count ("FAST PATH: OK"), 0);
}

// Four engines run one after another, each in its own scope, so that each has closed its device
// before the next reads the settings. The log spans all four and its counts are running totals.
TEST (AudioEngineStartup, ChosenVirtualDeviceIsReopenedOnTheFastPathAndAGoneDeviceFallsBack)
{
    VirtualDevicesReset reset;
    test::CapturingLogger log;
    {
        StartedEngine first;
        first.start();
        first.engine.setAudioDriver ("Virtual");
        ASSERT_EQ (first.openDeviceName(), "Virtual 2");
        // The deferred save of start() has already run by now, so the driver chosen since then is
        // saved explicitly.
        first.engine.getDevicesForTesting().saveAudioSettings();
    }
    ASSERT_TRUE (StartedEngine::settingsText().contains ("Virtual 2"));

    {
        StartedEngine second;
        second.start();
        EXPECT_EQ (log.count ("[INIT-FLOW] FAST PATH: OK"), 1) << log.text();
        EXPECT_EQ (second.openDeviceName(), "Virtual 2");
        EXPECT_DOUBLE_EQ ((double) second.first ("BACKEND_READY")["deviceSampleRate"], second.engine.getDevicesForTesting().getDeviceSampleRate());

        // The device the saved state opened plays a song: a 440 Hz sine of 0.5 on both channels,
        // the click and the spoken cues muted, reaches the first two outputs at its level.
        const auto rate = second.engine.getDevicesForTesting().getDeviceSampleRate();
        test::TempFolder temp;
        const auto stem = temp / "sine.wav";
        ASSERT_TRUE (test::writeAudioFile (stem, test::makeSine (2, (int) (2 * rate), rate, 440.0, 0.5f), rate, test::FixtureFormat::wav16));
        second.engine.setMetronomeMute (true);
        second.engine.setGuideMute (true);
        // JSON::toString quotes and escapes the path, which keeps the text valid JSON when the
        // path holds backslashes.
        second.engine.loadSession (juce::JSON::parse (R"([{"id": "sine", "instrumentType": "KEYS", "url": )" + juce::JSON::toString (stem.getFullPathName())
                                                      + "}]"),
                                   {}, {}, {}, {}, 120.0, 800, "after-fast-path", true, 0.0);
        // Loading finishes asynchronously, so playback waits for the event.
        ASSERT_TRUE (test::runMessageLoopUntil ([&] { return ! second.first ("SESSION_LOADED").isVoid(); }));
        EXPECT_EQ ((int) second.first ("SESSION_LOADED")["trackCount"], 1);
        second.engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
        auto& devices = platform::VirtualAudioDevices::instance();
        // Drops what was captured earlier, so that only the blocks rendered from here on are
        // measured.
        devices.clearCaptured ("Virtual 2");
        ASSERT_EQ (devices.renderBlocks (60, "Virtual 2"), 60);
        // 88 periods of the sine at the end of what was rendered, by its projection.
        const auto periods = (size_t) std::lround (rate * 88.0 / 440.0);
        for (int channel = 0; channel < 2; ++channel)
        {
            const auto out = devices.getCaptured ("Virtual 2", channel);
            ASSERT_GE (out.size(), periods);
            double re = 0.0, im = 0.0;
            for (size_t i = 0; i < periods; ++i)
            {
                const auto phase = 2.0 * juce::MathConstants<double>::pi * 440.0 * (double) i / rate;
                re += out[out.size() - periods + i] * std::cos (phase);
                im += out[out.size() - periods + i] * std::sin (phase);
            }
            // A sine of amplitude A over N samples projects to a magnitude of A * N / 2, so 2 / N
            // scales it back to A. For 0.5 and 8820 samples the magnitude is 2205, and 2 * 2205 /
            // 8820 = 0.5.
            EXPECT_NEAR (2.0 * std::sqrt (re * re + im * im) / (double) periods, 0.5, 0.01) << "output " << channel;
        }
        second.engine.stop();
    }

    // The saved device is gone: the manager opens the type's default device, still a fast path.
    const auto settingsFile = getStorageRoot().getChildFile ("audio-settings.xml");
    // Replaces every occurrence, so the plain device name and the nested device state both name
    // the missing device.
    ASSERT_TRUE (settingsFile.replaceWithText (settingsFile.loadFileAsString().replace ("Virtual 2", "Unplugged Box")));
    {
        StartedEngine third;
        third.start();
        EXPECT_EQ (log.count ("[INIT-FLOW] FAST PATH: OK"), 2) << log.text();
        EXPECT_EQ (third.openDeviceName(), "Virtual 2");
    }

    // Corrupt saved state: the default path runs, restores the plain values (Virtual 2 opens), and
    // the deferred save rewrites the file.
    {
        StartedEngine fourth;
        // The settings file is opened ahead of start() so that the broken state is already on disk
        // when initialise() looks for it.
        fourth.engine.getDevicesForTesting().initSettingsFile();
        fourth.engine.getDevicesForTesting().getSettingsFile()->setValue ("deviceManagerState", "not a device state {");
        ASSERT_TRUE (fourth.engine.getDevicesForTesting().getSettingsFile()->save());
        fourth.start();
        EXPECT_EQ (log.count ("FAST PATH: skipped (parseXML returned null)"), 1) << log.text();
        EXPECT_NE (log.count ("initialiseWithDefaultDevices() done"), 0);
    }
    // Read by a separate object after the fourth engine is gone, so the check sees what reached
    // the disk.
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    juce::PropertiesFile reread (settingsFile, options);
    const auto state = juce::parseXML (reread.getValue ("deviceManagerState"));
    ASSERT_NE (state, nullptr) << settingsFile.loadFileAsString();
    EXPECT_TRUE (state->hasTagName ("DEVICESETUP"));
}

TEST (AudioEngineStartup, DestructionDuringTheAssetLoadIsSafe)
{
    VirtualDevicesReset reset;
    test::TempFolder tmp;
    const auto cues = tmp.folder().getChildFile ("public/cues");
    const auto clicks = tmp.folder().getChildFile ("public/clicks");
    ASSERT_TRUE (cues.createDirectory());
    ASSERT_TRUE (clicks.createDirectory());
    const auto sine = test::makeSine (1, 22050, 44100.0, 440.0, 0.5f);
    for (const auto* name : { "intro.wav", "verse.wav", "chorus.wav", "bridge.wav", "1.wav", "2.wav", "3.wav", "4.wav" })
        ASSERT_TRUE (test::writeAudioFile (cues.getChildFile (name), sine, 44100.0, test::FixtureFormat::wav16));
    ASSERT_TRUE (test::writeAudioFile (clicks.getChildFile ("click_hi.wav"), sine, 44100.0, test::FixtureFormat::wav16));

    // How far the loader gets before destruction varies from run to run, so it is tried three
    // times. initialise() is called directly because start() would pump the loop and give the
    // loader time to finish.
    for (int round = 0; round < 3; ++round)
    {
        StartedEngine started;
        started.engine.getAssetsForTesting().setAssetSearchStart (tmp.folder());
        started.engine.initialise();
        // Destroyed at once, while the loader may still be decoding.
    }

    // An undisturbed load from the same folder shows that the files can be found and decoded, so
    // the rounds above had real work to interrupt.
    StartedEngine complete;
    complete.engine.getAssetsForTesting().setAssetSearchStart (tmp.folder());
    complete.engine.initialise();
    complete.engine.getAssetsForTesting().waitForAssetLoader();
    EXPECT_TRUE (complete.engine.getAssetsForTesting().areCueSamplesLoaded());
    EXPECT_GT (complete.engine.getMemoryUsage().cueBytes, 0);
}
