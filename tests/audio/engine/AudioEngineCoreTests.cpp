/*
 * Exercises the engine from the outside: the tests build one with createAudioEngine, drive it
 * through its public calls and its ForTesting accessors, and read back the graph, router, log
 * lines and events. No test here opens an audio device; where audio has to flow, the test pulls
 * blocks from the router itself. Work that the engine finishes on a worker or on the message
 * thread shows up only after the test has pumped the message loop, so the order of call, pump and
 * check matters. Whatever a sink or folder callback captures is declared before the engine,
 * because the engine can still call its sink while it is being destroyed.
 */
#include "audio/engine/Assets.h"
#include "audio/engine/Devices.h"
#include "audio/engine/EngineGraph.h"
#include "audio/engine/EngineHandle.h"
#include "audio/engine/LiveStretch.h"
#include "audio/engine/Routing.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/graph/ChainSources.h"
#include "audio/graph/MultiBusRouter.h"
#include "audio/loading/LoadedTrack.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

using namespace quorvelle;

namespace
{
// Records every event the engine sends, from any thread.
struct RecordingSink
{
    mutable std::mutex lock;
    std::vector<juce::var> events;

    EventSink make()
    {
        return [this] (const juce::String& name, const juce::var& payload)
        {
            EXPECT_EQ (name, "fromNative");
            const std::scoped_lock sl (lock);
            events.push_back (payload);
        };
    }

    std::vector<juce::String> actions() const
    {
        const std::scoped_lock sl (lock);
        std::vector<juce::String> names;
        for (const auto& event : events)
            names.push_back (event["action"].toString());
        return names;
    }
};

// A value that is not an object gives an empty list. Properties come out in the order they were
// set, which lets the snapshot test check positions as well as presence.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    if (auto* dynamic = object.getDynamicObject())
        for (const auto& property : dynamic->getProperties())
            keys.add (property.name.toString());
    return keys;
}
} // namespace

TEST (AudioEngineGraph, SixteenBusesTenDirectSourcesAndTheMonitorSet)
{
    const auto engineOwned = createAudioEngine ({}, [] { return juce::File(); });
    auto& engine = *engineOwned;

    // These six buses are the ones expected with pitched false; a category name missing from this
    // list must have pitched true, so a new unpitched bus has to be added here too.
    const juce::StringArray unpitched { "click", "guide", "drums", "percussion", "loops", "fx" };
    ASSERT_EQ (engine.getGraphForTesting().getGroupBuses().size(), 16u);
    for (const auto& name : busCategoryNames())
    {
        SCOPED_TRACE (name);
        auto* bus = engine.getGraphForTesting().getGroupBus (name);
        // The fatal form stops the test here, since the lines below dereference the bus.
        ASSERT_NE (bus, nullptr);
        EXPECT_EQ (bus->pitched, ! unpitched.contains (name));
        EXPECT_TRUE (bus->stretch->bypass.load()); // no live stretch until the transport asks
        EXPECT_EQ (bus->stretch->getStretcher(), nullptr) << "stretchers are built when live stretch is first asked for";
    }

    juce::StringArray buses, directs, monitored;
    // The slots arrive as one array with the buses first and the direct sources after them. With
    // 16 buses and 10 direct sources, indices 0 to 15 are buses and 16 to 25 are direct. Names are
    // copied out so that nothing refers to the slots after the visit.
    engine.getRouter().visitSnapshot ([&] (const RouteSlot* slots, int busCount, int directCount)
    {
        for (int i = 0; i < busCount + directCount; ++i)
        {
            (i < busCount ? buses : directs).add (slots[i].name);
            if (slots[i].monitor)
                monitored.add (slots[i].name);
        }
    });
    EXPECT_EQ (buses.size(), 16);
    // Sorting frees the check from slot order. The argument false makes the sort case-sensitive,
    // so capitals come before small letters and the expected strings must be written in that
    // order.
    directs.sort (false);
    EXPECT_EQ (directs.joinIntoString (","), "countIn,countOverlay,countOverlayClick,countOverlayGuide,countOverlayRouted1,countOverlayRouted2,countOverlayRouted3,cueTap,metronomeTap,pads");
    monitored.sort (false);
    // Of these six, click and guide are buses and the other four are direct sources, so the
    // monitor flag has to be read on both parts of the array.
    EXPECT_EQ (monitored.joinIntoString (","), "click,countOverlayClick,countOverlayGuide,cueTap,guide,metronomeTap");
}

TEST (AudioEngineGraph, LoadedTrackCountsChannelsAndSamplesOfWhateverItHolds)
{
    LoadedTrack empty;
    // -1 means nothing is held, which keeps it apart from a holder that exists but has 0 channels,
    // tested further down.
    EXPECT_EQ (empty.getNumChannels(), -1);
    EXPECT_EQ (empty.getNumSamples(), -1);

    LoadedTrack int16;
    int16.samples->int16Channels = std::make_unique<std::vector<Int16ChannelData>> (3);
    (*int16.samples->int16Channels)[0].allocate (1234);
    EXPECT_EQ (int16.getNumChannels(), 3);
    EXPECT_EQ (int16.getNumSamples(), 1234);

    LoadedTrack noChannels;
    noChannels.samples->int16Channels = std::make_unique<std::vector<Int16ChannelData>>();
    EXPECT_EQ (noChannels.getNumChannels(), 0);
    // The holder exists, so the channel count is a real 0, but there is no first channel to take a
    // length from and the length falls back to -1.
    EXPECT_EQ (noChannels.getNumSamples(), -1);

    // When both forms are present the float buffer wins: 2 channels and 99 samples, not the 5
    // channels of the 16-bit holder.
    LoadedTrack floats;
    floats.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (2, 99);
    floats.samples->int16Channels = std::make_unique<std::vector<Int16ChannelData>> (5);
    EXPECT_EQ (floats.getNumChannels(), 2);
    EXPECT_EQ (floats.getNumSamples(), 99);
}

TEST (AudioEngineEvents, DebugLogGoesToTheSinkFirstAndPostsDieWithTheEngine)
{
    test::CapturingLogger log;
    {
        // An empty sink is allowed: the line must still reach the logger, and the engine must not
        // call the empty function.
        const auto silentOwned = createAudioEngine ({}, [] { return juce::File(); });
        auto& silent = *silentOwned;
        silent.debugLog ("[TEST] without a sink");
        EXPECT_EQ (log.count ("[TEST] without a sink"), 1);
    }

    // Lives outside the engine's scope because the sink may append during destruction and the
    // checks read it afterwards.
    std::vector<juce::String> order;
    {
        const auto engineOwned = createAudioEngine ([&] (const juce::String&, const juce::var& payload)
                                                    {
                                                        const auto message = payload["message"].toString();
                                                        // Each entry ends with how often the logger held the
                                                        // message at the moment the sink ran. A final 0
                                                        // therefore proves that the sink came first; if the
                                                        // logger came first the entry would end in 1.
                                                        order.push_back (payload["action"].toString() + ":" + message + ":" + juce::String (log.count (message)));
                                                    },
                                                    [] { return juce::File(); });
        auto& engine = *engineOwned;
        engine.debugLog ("[TEST] with the sink");
        ASSERT_EQ (order.size(), 1u);
        EXPECT_EQ (order[0], "DEBUG_LOG:[TEST] with the sink:0"); // the logger had not seen it yet
        EXPECT_EQ (log.count ("[TEST] with the sink"), 1);

        // Queued while the engine lives, run after it is gone: nothing happens.
        engine.postEvent (makeObject ({ { "action", "LATE" } }));
        // The closure refers to a local of the test, which is still alive when the loop is pumped,
        // so a late run would show up as an entry instead of touching a dead object.
        engine.postToMessageThread ([&order] { order.push_back ("late work"); });
    }
    // Gives anything still queued the chance to run; without pumping, the checks below would pass
    // even if the posts outlived the engine.
    test::runMessageLoopFor (50);
    // The destructor's own reset may log through the sink while it runs; nothing queued runs after.
    for (const auto& entry : order)
    {
        EXPECT_NE (entry, "late work");
        // The posted event has no message, so had it reached the sink its entry would start with
        // the action and a colon. Matching the prefix makes the rest of the entry irrelevant.
        EXPECT_FALSE (entry.startsWith ("LATE:")) << entry;
    }
    EXPECT_EQ (order[0], "DEBUG_LOG:[TEST] with the sink:0");
}

// A transport line reaches the log once, under its "AudioEngine:" wording, and the front end once.
TEST (AudioEngineEvents, TransportLinesAreLoggedOnceAndSentOnce)
{
    // The two texts differ only by the prefix: logged is the wording expected in the log, sent the
    // wording expected in the DEBUG_LOG event.
    struct Case
    {
        const char* name;
        std::function<void (EngineHandle&)> act;
        const char* logged;
        const char* sent;
    };
    const std::vector<Case> cases {
        { "pause", [] (EngineHandle& e) { e.pause(); }, "AudioEngine: Pause called (position preserved)", "Pause called (position preserved)" },
        { "resume", [] (EngineHandle& e) { e.resume(); }, "AudioEngine: Resume called", "Resume called" },
        { "stop", [] (EngineHandle& e) { e.stop(); }, "AudioEngine: Stop called (Position Reset)", "Stop called (Position Reset)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new logger and engine for each case keep the lines of one transport call out of the
        // next case's counts.
        test::CapturingLogger log;
        std::vector<juce::String> sent;
        const auto engineOwned = createAudioEngine ([&] (const juce::String&, const juce::var& payload)
                                                    {
                                                        if (payload["action"].toString() == "DEBUG_LOG")
                                                            sent.push_back (payload["message"].toString());
                                                    },
                                                    [] { return juce::File(); });
        auto& engine = *engineOwned;
        c.act (engine);
        const auto lines = log.lines();
        // Whole lines are compared, so the prefixed line does not count as the bare one. That is
        // what lets the next check catch the same words arriving a second time without the prefix.
        EXPECT_EQ (std::count (lines.begin(), lines.end(), juce::String (c.logged)), 1);
        EXPECT_EQ (std::count (lines.begin(), lines.end(), juce::String (c.sent)), 0) << "the same words logged twice";
        EXPECT_EQ (std::count (sent.begin(), sent.end(), juce::String (c.sent)), 1);
    }
}

TEST (AudioEngineLifecycle, NeverInitialisedEngineOpensNoDeviceAndStopsItsThreads)
{
    const auto engineOwned = createAudioEngine ({}, [] { return juce::File(); });
    auto& engine = *engineOwned;
    EXPECT_EQ (engine.getDeviceManager().getCurrentAudioDevice(), nullptr);
    EXPECT_FALSE (engine.isInitialiseComplete());
    // With no device to ask, the engine still reports a usable rate, and 44100 is the value it
    // must start from.
    EXPECT_DOUBLE_EQ (engine.getDevicesForTesting().getDeviceSampleRate(), 44100.0);
    // The destructor runs at the end of the scope: it must return with no device touched.
}

TEST (AudioEngineStartup, AssetFoldersAreFoundNineLevelsUpAndPublicWins)
{
    test::TempFolder tmp;
    auto deep = tmp.folder();
    // levels[0] is the temp folder and each later entry is one folder deeper, ending with
    // levels[10] as the start. Entry k therefore lies 10 - k levels above the start: levels[0] is
    // ten up, levels[1] nine.
    std::vector<juce::File> levels { deep };
    for (int i = 0; i < 10; ++i)
        levels.push_back (levels.back().getChildFile ("l" + juce::String (i)));
    const auto start = levels.back();
    ASSERT_TRUE (start.createDirectory());

    juce::File base;
    // Ten levels above the start: out of reach.
    ASSERT_TRUE (levels[0].getChildFile ("frontend/cues").createDirectory());
    // A search that finds nothing returns a default File. The folder created here stays in place
    // for the later calls, so those also show that the nearer level is the one found.
    EXPECT_EQ (Assets::findAssetFolder (start, "cues", base), juce::File());

    // Nine levels above: found, with the "frontend" folder as base.
    ASSERT_TRUE (levels[1].getChildFile ("frontend/cues").createDirectory());
    EXPECT_EQ (Assets::findAssetFolder (start, "cues", base), levels[1].getChildFile ("frontend/cues"));
    EXPECT_EQ (base, levels[1].getChildFile ("frontend"));

    // "public" beside "frontend" at the same level is taken first, with no base.
    ASSERT_TRUE (levels[1].getChildFile ("public/cues").createDirectory());
    EXPECT_EQ (Assets::findAssetFolder (start, "cues", base), levels[1].getChildFile ("public/cues"));
    // The previous call left the frontend folder in base, so an empty value here proves that the
    // search overwrites it and does not leave the old result standing.
    EXPECT_EQ (base, juce::File());
}

TEST (AudioEngineLiveStretch, BypassSwitchesEveryBusAndTheDirectSourceDelayTogether)
{
    const auto engineOwned = createAudioEngine ({}, [] { return juce::File(); });
    auto& engine = *engineOwned;
    auto& router = engine.getRouter();
    // The router is driven by hand here, so it has to be prepared before the first block is
    // pulled, with the same block size of 256 that render uses.
    router.prepareToPlay (256, 44100.0);

    // The samples are thrown away; the block is pulled so that a switch may take effect in the
    // audio callback. The first two switches are followed by a block before the bus flags and the
    // delay are read.
    const auto render = [&router]
    {
        juce::AudioBuffer<float> out (2, 256);
        router.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, 256));
    };

    // Asked for before the stretchers exist: the call returns at once, the buses stay bypassed
    // with no delay, and the stretchers come from the worker through the message loop.
    engine.getLiveStretchForTesting().setStretchBypass (false);
    // Wanted and bypassed are separate states: the request is remembered at once, while the bypass
    // stays on until there are stretchers to switch in.
    EXPECT_TRUE (engine.getLiveStretchForTesting().isLiveStretchWanted());
    // The worker may already have finished, so the in-between state is checked only while it is
    // still building. Without this guard the result would depend on thread timing.
    if (! engine.getLiveStretchForTesting().liveStretchersReady())
    {
        EXPECT_TRUE (engine.getLiveStretchForTesting().isStretchBypassed());
        for (const auto& [name, bus] : engine.getGraphForTesting().getGroupBuses())
            EXPECT_TRUE (bus->stretch->bypass.load()) << name;
        EXPECT_EQ (router.getSongLockedDelay(), 0);
    }
    // The switch-in arrives through the message loop, so waiting without pumping it would never
    // succeed. The fatal form is used because the rest of the test needs the stretchers.
    ASSERT_TRUE (test::runMessageLoopUntil ([&engine] { return ! engine.getLiveStretchForTesting().isStretchBypassed(); }, 30000));
    EXPECT_TRUE (engine.getLiveStretchForTesting().liveStretchersReady());

    render();
    for (const auto& [name, bus] : engine.getGraphForTesting().getGroupBuses())
    {
        EXPECT_FALSE (bus->stretch->bypass.load()) << name;
        ASSERT_NE (bus->stretch->getStretcher(), nullptr) << name;
    }
    // The latency follows the setting in force (ratio 1, no transposition), below the full range's.
    const auto latency = engine.getLiveStretchForTesting().getLiveStretchLatencySamples();
    // A latency of 0 would let the delay comparison below pass without any compensation at work,
    // so it is ruled out first.
    ASSERT_GT (latency, 0);
    EXPECT_LT (latency, engine.getGraphForTesting().getGroupBuses().begin()->second->stretch->getStretcher()->fullRangeLatency());
    // Session and device both at 44.1 kHz: the delay is the stretchers' latency itself.
    EXPECT_EQ (router.getSongLockedDelay(), latency);

    engine.getLiveStretchForTesting().setStretchBypass (true);
    render();
    for (const auto& [name, bus] : engine.getGraphForTesting().getGroupBuses())
        EXPECT_TRUE (bus->stretch->bypass.load()) << name;
    // The delay must fall back together with the buses: left at the old latency, the direct
    // sources would play late against a song that is no longer stretched.
    EXPECT_EQ (router.getSongLockedDelay(), 0);

    // Built once, they switch in again at once.
    engine.getLiveStretchForTesting().setStretchBypass (false);
    // No message loop runs between the request and this check, so the setter itself must do the
    // switch, using the stretchers kept from the first time.
    EXPECT_FALSE (engine.getLiveStretchForTesting().isStretchBypassed());
    router.releaseResources();
}

// A song at another rate than the stretchers were built for: the load neither waits for new ones nor
// plays through the old ones; they are rebuilt on the worker and live stretch then switches in at
// once. A song loaded while live stretch was never used builds none.
TEST (AudioEngineLiveStretch, ASongAtAnotherRateRebuildsTheStretchersOffTheLoad)
{
    test::TempFolder temp;
    // Atomic because the sink may be called from a thread other than the one that waits on the
    // count.
    std::atomic<int> loaded { 0 };
    const auto engineOwned = createAudioEngine ([&loaded] (const juce::String&, const juce::var& e)
                                                { loaded += e.getProperty ("action", {}).toString() == "SESSION_LOADED" ? 1 : 0; },
                                                [&temp] { return temp.folder().getChildFile ("root"); });
    auto& engine = *engineOwned;
    const auto load = [&] (double rate)
    {
        juce::Array<juce::var> stems;
        for (int i = 0; i < 2; ++i)
        {
            // The rate is part of the name, for example s0-44100.wav and s0-48000.wav, so the
            // second load does not overwrite files belonging to the song already loaded.
            const auto file = temp.folder().getChildFile ("s" + juce::String (i) + "-" + juce::String ((int) rate) + ".wav");
            EXPECT_TRUE (test::writeAudioFile (file, test::makeNoise (2, (int) rate, 0.2f, i + 1), rate, test::FixtureFormat::wav16));
            auto* stem = new juce::DynamicObject();
            stem->setProperty ("id", "s" + juce::String (i));
            stem->setProperty ("url", "file://" + file.getFullPathName());
            // The var takes shared ownership of the raw object, so it must not be deleted by hand.
            stems.add (juce::var (stem));
        }
        // Read before the call, so that a SESSION_LOADED sent while loadSession is still running
        // is counted too. Comparing with the earlier count lets the helper serve several loads.
        const auto before = loaded.load();
        engine.loadSession (juce::var (stems), {}, {}, {}, {}, 120.0, 8, "song-" + juce::String ((int) rate), true, 0.0);
        return test::runMessageLoopUntil ([&] { return loaded.load() > before; }, 30000);
    };
    // Collects one rate per bus into a set, with 0 standing for a bus that has no stretcher. A
    // single element means that the buses agree; a half-finished rebuild would give two, such as
    // 44100 and 48000.
    const auto configuredRates = [&engine]
    {
        std::set<double> rates;
        for (const auto& [name, bus] : engine.getGraphForTesting().getGroupBuses())
            rates.insert (bus->stretch->getStretcher() != nullptr ? bus->stretch->getConfiguredRate() : 0.0);
        return rates;
    };

    ASSERT_TRUE (load (44100.0));
    EXPECT_EQ (configuredRates(), std::set<double> { 0.0 }) << "never asked for: none built";

    // 132 differs from the 120.0 given to loadSession, and this change is what asks for live
    // stretch for the first time. The stretchers do not exist yet, hence the wait on the next
    // line.
    engine.setBpm (132.0);
    ASSERT_TRUE (test::runMessageLoopUntil ([&engine] { return ! engine.getLiveStretchForTesting().isStretchBypassed(); }, 30000));
    EXPECT_EQ (configuredRates(), std::set<double> { 44100.0 });

    ASSERT_TRUE (load (48000.0));
    EXPECT_TRUE (engine.getLiveStretchForTesting().isStretchBypassed()) << "the new song starts at its own tempo";
    // Only the load has happened since the last tempo change, so the rebuild must follow from live
    // stretch having been used before.
    ASSERT_TRUE (test::runMessageLoopUntil ([&engine] { return engine.getLiveStretchForTesting().liveStretchersReady(); }, 30000)) << "rebuilt without being asked";
    const auto rebuilt = configuredRates();
    // Checked before the value is read, since dereferencing the start of an empty set is
    // undefined.
    ASSERT_EQ (rebuilt.size(), 1u);
    EXPECT_NEAR (*rebuilt.begin(), 48000.0, 1.0e-6);
    // Finishing the rebuild must not switch live stretch in by itself; only the next tempo change
    // does that.
    EXPECT_TRUE (engine.getLiveStretchForTesting().isStretchBypassed());

    engine.setBpm (132.0);
    // Unlike after the first setBpm, no message loop is pumped here, so the switch has to happen
    // inside the call.
    EXPECT_FALSE (engine.getLiveStretchForTesting().isStretchBypassed()) << "ready: live stretch switches in at once";
    EXPECT_GT (engine.getLiveStretchForTesting().getLiveStretchLatencySamples(), 0);
}

TEST (AudioEngineState, ActiveSongIdIsPublishedWithTheSessionFlagAndCutOnACharacter)
{
    const auto engineOwned = createAudioEngine ({}, [] { return juce::File(); });
    auto& engine = *engineOwned;
    char out[8] {};
    // With no song active the call reports false, which is how a caller tells a missing id from a
    // copied one.
    EXPECT_FALSE (engine.copyActiveSongId (out, sizeof (out)));

    engine.getSessionForTesting().setActiveSongId (juce::String::fromUTF8 ("abc\xc3\xa9\xc3\xa9z")); // 3 + 2 + 2 + 1 bytes
    // The id needs 8 bytes and only 7 fit beside the terminator, yet the result is still true: the
    // return value tells that a song is active, not that the whole id was copied.
    EXPECT_TRUE (engine.copyActiveSongId (out, sizeof (out)));
    EXPECT_STREQ (out, "abc\xc3\xa9\xc3\xa9"); // 7 bytes fit beside the terminator
    char small[6] {};
    EXPECT_TRUE (engine.copyActiveSongId (small, sizeof (small)));
    EXPECT_STREQ (small, "abc\xc3\xa9"); // the second accent would be cut in half

    engine.getSessionForTesting().setActiveSongId ({});
    // The buffer still holds text from the earlier copy, so a caller has to go by the return value
    // and not by the contents.
    EXPECT_FALSE (engine.copyActiveSongId (out, sizeof (out)));
}

TEST (AudioEngineDiagnostics, SnapshotKeysInOrderWithoutADevice)
{
    const auto engineOwned = createAudioEngine ({}, [] { return juce::File(); });
    auto& engine = *engineOwned;
    const auto state = engine.getNativeStateSnapshot();
    const auto keys = keysOf (state);
    // Without a device these keys are left out altogether, not sent with an empty value, so a
    // reader has to test for their presence.
    EXPECT_FALSE (keys.contains ("currentBufferSize"));
    EXPECT_FALSE (keys.contains ("deviceName"));
    EXPECT_FALSE (keys.contains ("transcoderRunning"));
    EXPECT_EQ (keys[0], "deviceSampleRate");
    // Together with the check above this fixes both ends of the key order; the keys between them
    // may change without failing the test.
    EXPECT_EQ (keys[keys.size() - 1], "osName");

    const auto ids = state["groupBusIds"];
    ASSERT_EQ (ids.size(), 16);
    EXPECT_EQ (ids[0].toString(), "acoustic_gtr");
    EXPECT_EQ (ids[15].toString(), "vocals");
    // Compared with what JUCE reports on the machine running the test, since a fixed number would
    // hold on one machine only.
    EXPECT_EQ ((int) state["totalMemoryMb"], juce::SystemStats::getMemorySizeInMegabytes());

    for (const auto& ratio : engine.getBusStretchRatios())
        EXPECT_FLOAT_EQ (ratio.ratio, 1.0f) << ratio.busId;
    const auto usage = engine.getMemoryUsage();
    EXPECT_EQ (usage.tracksBytes + usage.overlayBytes + usage.preloadBytes, 0);
}
