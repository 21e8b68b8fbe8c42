// A LOAD_SONG answered from the stretch cache decodes its files on the track loader's workers: the
// message loop runs other work meanwhile, and a cancel or a newer load during the decode wins.
#include "audio/engine/EngineHandle.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/engine/SongLoads.h"
#include "audio/graph/ChainSources.h"

#include "audio/loading/StretchCache.h"
#include "tests/audio/engine/EngineSongFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ThreadGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace quorvelle::test
{
namespace
{
constexpr double rate = 48000.0;
constexpr int gatedSamples = 4800;

// A test-only format ("*.gated"): a mono 16-bit ramp of `gatedSamples` whose every read first
// passes the gate, so a decode can be held in the middle for as long as the test wants.
class GatedFormat final : public juce::AudioFormat
{
public:
    explicit GatedFormat (std::shared_ptr<ThreadGate> gateIn) : juce::AudioFormat ("Gated", ".gated"), gate (std::move (gateIn)) {}
    juce::Array<int> getPossibleSampleRates() override { return { 48000 }; }
    juce::Array<int> getPossibleBitDepths() override { return { 16 }; }
    bool canDoStereo() override { return false; }
    bool canDoMono() override { return true; }
    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool) override { return new Reader (stream, gate); }
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&, int) override
    {
        return nullptr;
    }

private:
    struct Reader final : juce::AudioFormatReader
    {
        Reader (juce::InputStream* s, std::shared_ptr<ThreadGate> g) : juce::AudioFormatReader (s, "Gated"), gate (std::move (g))
        {
            sampleRate = rate;
            bitsPerSample = 16;
            lengthInSamples = gatedSamples;
            numChannels = 1;
        }
        bool readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int n) override
        {
            gate->pass();
            for (int c = 0; c < numDest; ++c)
                if (dest[c] != nullptr)
                    for (int i = 0; i < n; ++i)
                        dest[c][offset + i] = (int) ((start + i) % 1000) * 65536;
            return true;
        }
        std::shared_ptr<ThreadGate> gate;
    };
    std::shared_ptr<ThreadGate> gate;
};

// Song "cached" for its own tempo, +2 semitones: "keys" from its cache file at the device's rate,
// "drums" (which does not follow the key) from its gated original.
class StretchCacheDecode : public EngineSongTest
{
protected:
    void SetUp() override
    {
        getStorageRoot().getChildFile ("Songs").deleteRecursively();
        EngineSongTest::SetUp();
        engine.getFormatManagerForTesting().registerFormat (new GatedFormat (gate), false);
    }
    void TearDown() override
    {
        // A failed check leaves no worker held at the gate.
        gate->open();
        EngineSongTest::TearDown();
        getStorageRoot().getChildFile ("Songs").deleteRecursively();
    }

    bool activateCached()
    {
        const auto keys = temp / "keys.wav";
        const auto drums = temp / "drums.gated";
        // The original is what the cached file holds the whole of (the ratio is 1).
        EXPECT_TRUE (writeAudioFile (keys, makeSilence (2, 24000), rate, FixtureFormat::wav16));
        EXPECT_TRUE (drums.replaceWithText ("gated"));
        EXPECT_TRUE (writeStretchCacheFile (stretchCachePath (getStorageRoot(), "cached", "keys", 1.0, 2.0f, rate), "keys",
                                            makeSine (2, 24000, rate, 440.0, 0.5f), rate, {}));
        engine.setPendingLoad (120.0, juce::JSON::parse ("[" + stem ("keys", keys) + ", " + stem ("drums", drums, "DRUMS") + "]"));
        return engine.activateFromStretchCache ("cached", 0.0, 2.0, {}, {}, 8, juce::JSON::parse ("[4, 4]"), true, {}, 0.0);
    }

    // The loader has ended its runs and every completion it posted has run.
    void settle()
    {
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! engine.getSongLoadsForTesting().getLoader()->isBusy(); }, 30000));
        drainMessageQueue();
    }

    std::shared_ptr<ThreadGate> gate = std::make_shared<ThreadGate>();
};
} // namespace

TEST_F (StretchCacheDecode, TheMessageLoopRunsOtherWorkWhileTheCachedFilesDecode)
{
    // Should the call itself decode, only this guard would let it return (after 30 s): the check
    // below then fails instead of the test hanging.
    std::atomic<bool> returned { false }, openedByGuard { false };
    std::thread guard ([&]
    {
        for (int i = 0; i < 3000 && ! returned.load(); ++i)
            juce::Thread::sleep (10);
        if (! returned.load())
        {
            openedByGuard = true;
            gate->open();
        }
    });
    const bool hit = activateCached();
    returned = true;
    guard.join();
    ASSERT_TRUE (hit);
    ASSERT_FALSE (openedByGuard.load()) << "the call waited for the decode";

    ASSERT_TRUE (gate->waitUntilReached (1, 30000));
    auto ran = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([ran] { *ran = true; });
    EXPECT_TRUE (runMessageLoopUntil ([ran] { return ran->load(); }, 30000));
    EXPECT_TRUE (eventsOf ("SESSION_LOADED").empty());
    EXPECT_TRUE (engine.getSessionForTesting().stems().empty());

    gate->open();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("SESSION_LOADED").empty(); }, 30000));
    const auto loaded = eventsOf ("SESSION_LOADED")[0];
    EXPECT_EQ (loaded["songId"].toString(), "cached");
    EXPECT_EQ ((int) loaded["trackCount"], 2);
    EXPECT_TRUE ((bool) loaded["wasPreStretched"]);
    ASSERT_EQ (engine.getSessionForTesting().stems().count ("drums"), 1u);
    EXPECT_EQ (engine.getSessionForTesting().stems().at ("drums")->getNumSamples(), gatedSamples);
    EXPECT_EQ (engine.getSessionForTesting().stems().at ("keys")->getNumSamples(), 24000);
    EXPECT_TRUE (engine.getSessionForTesting().isReady());
}

TEST_F (StretchCacheDecode, ACancelOrANewerLoadDuringTheDecodeWins)
{
    const auto other = temp / "other.wav";
    ASSERT_TRUE (writeAudioFile (other, makeSine (1, 9600, rate, 330.0, 0.5f), rate, FixtureFormat::wav16));
    const struct { const char* name; bool newerLoad; } rows[] = { { "cancel", false }, { "newer load", true } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        gate->close();
        clearEvents();
        ASSERT_TRUE (activateCached());
        ASSERT_TRUE (gate->waitUntilReached (1, 30000));

        if (row.newerLoad)
            engine.loadSession (juce::JSON::parse ("[" + stem ("other", other) + "]"), {}, {}, juce::JSON::parse ("[4, 4]"), {}, 100.0, 8,
                                "other", true, 0.0);
        else
            engine.cancelLoad();
        gate->open();
        if (row.newerLoad)
            ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("SESSION_LOADED", "other").empty(); }, 30000));
        settle();

        EXPECT_TRUE (eventsOf ("SESSION_LOADED", "cached").empty());
        EXPECT_EQ (engine.getSessionForTesting().stems().count ("keys"), 0u);
        EXPECT_EQ (engine.getSessionForTesting().stems().count ("drums"), 0u);
        EXPECT_EQ (engine.getSessionForTesting().stems().count ("other"), row.newerLoad ? 1u : 0u);
        EXPECT_EQ (engine.getSessionForTesting().isReady(), row.newerLoad);
        if (row.newerLoad)
            EXPECT_DOUBLE_EQ (engine.getCurrentBpm(), 100.0);
    }
}

TEST_F (StretchCacheDecode, ALongCachedStemReadInPiecesHoldsEverySampleOfItsFile)
{
    // Longer than one piece of the split read and not a whole number of pieces: a piece written
    // twice, skipped or shifted shows as a sample that differs from the file's.
    constexpr int length = 3 * 1048576 + 1234;
    const auto keys = temp / "keys.wav";
    ASSERT_TRUE (writeAudioFile (keys, makeSilence (2, length), rate, FixtureFormat::wav16));
    const auto cacheFile = stretchCachePath (getStorageRoot(), "cached", "keys", 1.0, 2.0f, rate);
    ASSERT_TRUE (writeStretchCacheFile (cacheFile, "keys", makeNoise (2, length, 0.5f, 7), rate, {}));
    engine.setPendingLoad (120.0, juce::JSON::parse ("[" + stem ("keys", keys) + "]"));
    ASSERT_TRUE (engine.activateFromStretchCache ("cached", 0.0, 2.0, {}, {}, 8, juce::JSON::parse ("[4, 4]"), true, {}, 0.0));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("SESSION_LOADED").empty(); }, 30000));
    ASSERT_EQ (engine.getSessionForTesting().stems().count ("keys"), 1u);
    const auto& channels = engine.getSessionForTesting().stems().at ("keys")->samples->int16Channels;
    ASSERT_NE (channels, nullptr);
    ASSERT_EQ (channels->size(), 2u);

    auto reader = openRegularWavReader (cacheFile);
    ASSERT_NE (reader, nullptr);
    std::vector<Int16ChannelData> expected;
    ASSERT_TRUE (readAllToInt16 (reader.get(), expected, (juce::Thread*) nullptr));
    for (size_t c = 0; c < 2; ++c)
    {
        SCOPED_TRACE (c);
        ASSERT_EQ ((*channels)[c].numSamples, length);
        int differing = 0;
        for (int i = 0; i < length; ++i)
            differing += (*channels)[c].samples[(size_t) i] != expected[c].samples[(size_t) i] ? 1 : 0;
        EXPECT_EQ (differing, 0);
    }
}
} // namespace quorvelle::test
