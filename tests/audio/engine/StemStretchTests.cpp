// The stems' side of an offline stretch and the export hand-over alone, each over a bare playback
// graph and a recording fake client: no engine, no device. The test's thread stands for the
// message thread: work posted to it waits until the test runs it.
#include "audio/engine/ExportHandover.h"
#include "audio/engine/StemStretch.h"

#include "tests/audio/engine/QuietGraphLinks.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace quorvelle;

namespace
{
struct BareGraph
{
    EngineGraph graph;
    CountInState countInState;
    std::atomic<bool> countJumpArmed { false };

    BareGraph()
    {
        auto links = test::quietGraphLinks (countInState, countJumpArmed);
        links.stretchBypassed = true;
        graph.build (std::move (links));
    }
};

std::unique_ptr<juce::AudioBuffer<float>> constantBuffer (int length, float value)
{
    auto buffer = std::make_unique<juce::AudioBuffer<float>> (1, length);
    juce::FloatVectorOperations::fill (buffer->getWritePointer (0), value, length);
    return buffer;
}

// A mono WAV of `length` samples at `rate` in this process's own temporary folder (the cases run in
// parallel processes), 16-bit or 32-bit float.
juce::File writeWav (const juce::String& name, int length, double rate, int bits)
{
    static const test::TempFolder folder;
    auto file = folder / name;
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, bits, {}, 0));
    EXPECT_NE (writer, nullptr);
    const auto samples = constantBuffer (length, 0.5f);
    writer->writeFromAudioSampleBuffer (*samples, 0, length);
    return file;
}

struct FakeStretchClient final : StemStretchClient
{
    BareGraph bare;
    Stems tracks;
    juce::AudioFormatManager formats;
    double rate = 8000.0, lead = 0.0, bpm = 100.0;
    bool carryStretch = false;
    float semitones = -1.0f;
    std::vector<juce::String> calls;

    FakeStretchClient() { formats.registerBasicFormats(); }
    ~FakeStretchClient() override { heldGate.signal(); }

    Stems& stems() override { return tracks; }
    juce::String songId() override { return "song-1"; }
    double sessionRate() override { return rate; }
    double leadSilenceSeconds() override { return lead; }
    bool stemsCarryStretch() override { return carryStretch; }
    double originalBpm() override { return bpm; }
    bool transportPlaying() override { return false; }
    juce::File storageRoot() override { return {}; }
    std::unique_ptr<juce::AudioFormatReader> createReader (const juce::String& url, const std::function<bool()>&, StemOpenOptions*) override
    {
        {
            const std::scoped_lock sl (openLock);
            openThreads.insert (std::this_thread::get_id());
        }
        ++opens;
        // Raised `holdOpens`: a hung share, whose read returns only once the test opens `heldGate`,
        // whatever the stop check says.
        if (holdOpens)
        {
            ++heldOpens;
            heldGate.wait (120000);
        }
        return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (juce::File (url)));
    }
    std::atomic<int> opens { 0 }, heldOpens { 0 };
    std::atomic<bool> holdOpens { false };
    juce::WaitableEvent heldGate { true };
    std::mutex openLock;
    std::set<std::thread::id> openThreads; // under openLock
    bool hasGroupBus (const juce::String& name) override { return bare.graph.getGroupBus (name) != nullptr; }
    void attachStem (const LoadedTrack& track) override { bare.graph.attachStem (track); }
    void detachStem (const LoadedTrack& track) override { bare.graph.detachStem (track); }
    void cancelExportAndWait() override { calls.push_back ("cancelExport"); }
    void runAfterExport (std::function<void()> work) override { work(); }
    void logStretchDiagnostics (const juce::String&) override {}
    void setSemitones (float value) override { semitones = value; }
    void stemsUnstretched (double newBpm, float newSemitones) override
    {
        carryStretch = false;
        calls.push_back ("unstretched " + juce::String (newBpm, 1) + " " + juce::String (newSemitones, 1));
    }
    void stemsStretched (double ratio) override
    {
        carryStretch = true;
        calls.push_back ("stretched " + juce::String (ratio, 2));
    }
    void stemsChanged() override { calls.push_back ("changed"); }

    LoadedTrack& addTrack (const juce::String& id)
    {
        auto& track = *(tracks[id] = std::make_unique<LoadedTrack>());
        track.bus = "aux";
        return track;
    }
};

struct StemStretchTest : ::testing::Test
{
    FakeStretchClient client;
    std::vector<juce::var> events;
    StemStretch stretch { client, makeLoadClient(), [] { return (juce::int64) -1; } };

    std::mutex postLock;
    std::deque<std::function<void()>> posted; // under postLock
    int postedRuns = 0;

    LoadClient makeLoadClient()
    {
        return { [this] (std::function<void()> work)
                 {
                     const std::scoped_lock sl (postLock);
                     posted.push_back (std::move (work));
                 },
                 [] (const juce::String&) {}, [this] (const juce::var& event) { events.push_back (event); }, &client.formats };
    }

    // Runs posted work on this thread until `done` (bounded only to catch a hang).
    bool pumpUntil (const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (! done())
        {
            std::deque<std::function<void()>> batch;
            {
                const std::scoped_lock sl (postLock);
                batch.swap (posted);
            }
            for (auto& work : batch)
            {
                work();
                ++postedRuns;
            }
            if (batch.empty())
            {
                if (std::chrono::steady_clock::now() > end)
                    return false;
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        }
        return true;
    }

    bool openedOnlyOffThisThread()
    {
        const std::scoped_lock sl (client.openLock);
        return ! client.openThreads.empty() && client.openThreads.count (std::this_thread::get_id()) == 0;
    }

    std::vector<juce::String> completions() const
    {
        std::vector<juce::String> ids;
        for (const auto& event : events)
            if (event["action"].toString() == "STRETCH_COMPLETE")
                ids.push_back (event["songId"].toString());
        return ids;
    }

    int auxInputs() { return client.bare.graph.getGroupBus ("aux")->mixer.numInputs(); }
};

std::shared_ptr<OfflineStretchProcessor::Result> resultFor (const juce::String& trackId, int ticket, double ratio,
                                                            std::unique_ptr<juce::AudioBuffer<float>> output)
{
    auto result = std::make_shared<OfflineStretchProcessor::Result>();
    result->job.songId = "song-1";
    result->job.ticket = ticket;
    result->job.ratio = ratio;
    OfflineStretchProcessor::TrackInput input;
    input.trackId = trackId;
    result->job.tracks.push_back (std::move (input));
    result->outputs.push_back (std::move (output));
    return result;
}
} // namespace

TEST_F (StemStretchTest, AFinishedJobIsSwappedInOnlyUnderTheCurrentTicket)
{
    auto& track = client.addTrack ("drums");
    track.samples->buffer = constantBuffer (800, 0.25f);
    auto* unstretched = track.samples->buffer.get();

    // A job that finished after a newer request (here a bypass) took the ticket: dropped whole.
    auto stale = resultFor ("drums", stretch.stretchTicket, 1.25, constantBuffer (640, 0.5f));
    stretch.applyStretch (client.bpm, 0.0f);
    client.calls.clear();
    events.clear();
    stretch.finalizeStretch (stale);
    EXPECT_EQ (track.samples->buffer.get(), unstretched);
    EXPECT_TRUE (client.calls.empty());
    EXPECT_TRUE (completions().empty());

    // The current ticket's job: its output plays through a new chain in the stem's bus.
    auto current = resultFor ("drums", stretch.stretchTicket, 1.25, constantBuffer (640, 0.5f));
    auto* stretched = current->outputs[0].get();
    stretch.finalizeStretch (current);
    EXPECT_EQ (track.samples->buffer.get(), stretched);
    EXPECT_EQ (track.stretchedBuffer, nullptr);
    ASSERT_NE (track.unstretched, nullptr) << "the stem's own samples are kept beside the copy";
    EXPECT_EQ (track.unstretched->buffer.get(), unstretched);
    ASSERT_NE (track.source, nullptr);
    EXPECT_EQ (track.source->getTotalLength(), 640);
    EXPECT_EQ (auxInputs(), 1);
    EXPECT_EQ (client.calls, (std::vector<juce::String> { "stretched 1.25", "changed" }));
    EXPECT_EQ (completions(), std::vector<juce::String> { "song-1" });
}

// The recorded tempo from stems that carry a stretch: the stem's own samples come back from
// memory where the engine has them, and are read from the file only for a stem that arrived
// stretched; that read runs on a worker, and the bypass completes when its samples are installed.
TEST_F (StemStretchTest, TheRecordedTempoBypassesBackToTheUnstretchedStems)
{
    client.lead = 0.1; // 800 samples of lead silence before each stem read from its file
    struct Case
    {
        const char* name;
        std::function<void (LoadedTrack&)> prepare;
        bool int16, readsFile;
        int length;
    };
    const std::vector<Case> cases {
        { "float original kept in memory",
          [] (LoadedTrack& t) { t.originalBuffer = constantBuffer (800, 0.25f); }, false, false, 800 },
        { "16-bit samples in memory",
          [] (LoadedTrack& t)
          {
              t.samples->int16Channels = std::make_unique<std::vector<Int16ChannelData>> (1);
              t.samples->int16Channels->front().allocate (700);
              t.isInt16 = true;
          },
          true, false, 700 },
        { "16-bit file read again as 16-bit",
          [] (LoadedTrack& t) { t.url = writeWav ("int16.wav", 800, 8000.0, 16).getFullPathName(); }, true, true, 1600 },
        { "float file read again as float",
          [] (LoadedTrack& t) { t.url = writeWav ("float.wav", 800, 8000.0, 32).getFullPathName(); }, false, true, 1600 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        client.tracks.clear();
        client.bare.graph.getGroupBus ("aux")->mixer.clearInputs();
        auto& track = client.addTrack ("keys");
        // The stems play a stretched copy.
        track.samples->buffer = constantBuffer (1000, 0.5f);
        stretch.rebuildTrackChain (track, std::make_unique<FloatMemoryAudioSource> (*track.samples->buffer));
        client.carryStretch = true;
        c.prepare (track);
        client.calls.clear();
        events.clear();
        const int opensBefore = client.opens.load();
        const int ticket = stretch.stretchTicket;

        stretch.applyStretch (client.bpm, 0.0f);

        EXPECT_EQ (stretch.stretchTicket.load(), ticket + 1);
        if (c.readsFile)
        {
            // Nothing is settled before the worker's samples are back.
            EXPECT_EQ (client.calls, std::vector<juce::String> { "cancelExport" });
            EXPECT_EQ (track.source->getTotalLength(), 1000);
            ASSERT_TRUE (pumpUntil ([&] { return ! completions().empty(); }));
            EXPECT_TRUE (openedOnlyOffThisThread()) << "the stem's file was read on the message thread";
        }
        EXPECT_EQ (client.opens.load() - opensBefore, c.readsFile ? 1 : 0);
        EXPECT_EQ (track.isInt16, c.int16);
        EXPECT_EQ (track.samples->buffer == nullptr, c.int16);
        EXPECT_EQ (track.originalBuffer, nullptr);
        ASSERT_NE (track.source, nullptr);
        EXPECT_EQ (track.source->getTotalLength(), c.length);
        EXPECT_EQ (auxInputs(), 1);
        EXPECT_EQ (client.semitones, 0.0f);
        EXPECT_EQ (client.calls, (std::vector<juce::String> { "cancelExport", "unstretched 100.0 0.0", "changed" }));
        EXPECT_EQ (completions(), std::vector<juce::String> { "bypass" });
    }

    // Two stems, one in memory and one to read: both wait for the read, then change together.
    {
        client.tracks.clear();
        client.bare.graph.getGroupBus ("aux")->mixer.clearInputs();
        auto& inMemory = client.addTrack ("a");
        auto& fromFile = client.addTrack ("b");
        for (auto* t : { &inMemory, &fromFile })
        {
            t->samples->buffer = constantBuffer (1000, 0.5f);
            stretch.rebuildTrackChain (*t, std::make_unique<FloatMemoryAudioSource> (*t->samples->buffer));
        }
        inMemory.originalBuffer = constantBuffer (800, 0.25f);
        fromFile.url = writeWav ("int16.wav", 800, 8000.0, 16).getFullPathName();
        client.carryStretch = true;
        events.clear();
        stretch.applyStretch (client.bpm, 0.0f);
        EXPECT_EQ (inMemory.source->getTotalLength(), 1000) << "a stem went back before the others";
        ASSERT_TRUE (pumpUntil ([&] { return ! completions().empty(); }));
        EXPECT_EQ (inMemory.source->getTotalLength(), 800);
        EXPECT_EQ (fromFile.source->getTotalLength(), 1600);
    }

    // A reset while the file is read (it raises the ticket): the read's samples are dropped.
    client.tracks.clear();
    client.bare.graph.getGroupBus ("aux")->mixer.clearInputs();
    auto& track = client.addTrack ("keys");
    track.samples->buffer = constantBuffer (1000, 0.5f);
    stretch.rebuildTrackChain (track, std::make_unique<FloatMemoryAudioSource> (*track.samples->buffer));
    track.url = writeWav ("int16.wav", 800, 8000.0, 16).getFullPathName();
    client.carryStretch = true;
    client.calls.clear();
    events.clear();
    const int runsBefore = postedRuns;
    stretch.applyStretch (client.bpm, 0.0f);
    ++stretch.stretchTicket;
    ASSERT_TRUE (pumpUntil ([&] { return postedRuns > runsBefore; }));
    EXPECT_EQ (track.source->getTotalLength(), 1000);
    EXPECT_EQ (client.calls, std::vector<juce::String> { "cancelExport" });
    EXPECT_TRUE (completions().empty());
}

// A stem stretched from its own 16-bit samples keeps them (counted in its bytes): a job to another
// tempo starts from them, and the recorded tempo plays them again at once; its file is never read.
TEST_F (StemStretchTest, AStretchedStemKeepsItsOwnSamplesAndNeverReadsItsFileAgain)
{
    auto& track = client.addTrack ("bass");
    track.url = writeWav ("kept.wav", 8000, 8000.0, 16).getFullPathName();
    track.samples->int16Channels = std::make_unique<std::vector<Int16ChannelData>> (1);
    track.samples->int16Channels->front().allocate (8000);
    track.isInt16 = true;
    stretch.rebuildTrackChain (track, track.makeSampleSource());
    const auto* own = track.samples->int16Channels.get();
    const auto ownBytes = track.samples->bytes();

    const struct
    {
        double bpm;
        juce::int64 length;
    } tempos[] = { { 120.0, stretchedLength (8000, 1.2) }, { 80.0, stretchedLength (8000, 0.8) } };
    for (const auto& tempo : tempos)
    {
        SCOPED_TRACE (tempo.bpm);
        const auto done = completions().size();
        stretch.applyStretch (tempo.bpm, 0.0f);
        ASSERT_TRUE (pumpUntil ([&] { return completions().size() == done + 1; }));
        EXPECT_EQ (track.samples->int16Channels, nullptr);
        ASSERT_NE (track.samples->buffer, nullptr);
        EXPECT_EQ (track.source->getTotalLength(), tempo.length);
        ASSERT_NE (track.unstretched, nullptr);
        EXPECT_EQ (track.unstretched->int16Channels.get(), own);
        EXPECT_EQ (track.bytes().kept, ownBytes);
    }

    client.calls.clear();
    stretch.applyStretch (client.bpm, 0.0f);
    EXPECT_EQ (client.calls, (std::vector<juce::String> { "cancelExport", "unstretched 100.0 0.0", "changed" }));
    EXPECT_EQ (completions().back(), "bypass");
    EXPECT_EQ (track.samples->int16Channels.get(), own);
    EXPECT_EQ (track.samples->buffer, nullptr);
    EXPECT_TRUE (track.isInt16);
    EXPECT_EQ (track.unstretched, nullptr);
    EXPECT_EQ (track.bytes().kept, 0);
    EXPECT_EQ (track.source->getTotalLength(), 8000);
    EXPECT_EQ (auxInputs(), 1);
    EXPECT_EQ (client.opens.load(), 0);
}

// The restore's read held in a hung share when its owner ends: the read is let go a second after
// the end, and once it returns the job touches nothing of its owner (it posts no samples back). The
// owner lies in storage the test keeps, so a late touch reaches the test's hooks instead of memory
// given back.
TEST_F (StemStretchTest, ARestoreLetGoAtTheEndTouchesNothingOnceItsReadReturns)
{
    auto& track = client.addTrack ("keys");
    track.samples->buffer = constantBuffer (1000, 0.5f);
    stretch.rebuildTrackChain (track, std::make_unique<FloatMemoryAudioSource> (*track.samples->buffer));
    track.url = writeWav ("held.wav", 800, 8000.0, 16).getFullPathName();
    client.carryStretch = true;

    struct Storage
    {
        alignas (StemStretch) unsigned char bytes[sizeof (StemStretch)];
    };
    const auto storage = std::make_unique<Storage>();
    auto* other = new (storage->bytes) StemStretch (client, makeLoadClient(), [] { return (juce::int64) -1; });
    client.holdOpens = true;
    other->applyStretch (client.bpm, 0.0f);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (client.heldOpens.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    ASSERT_EQ (client.heldOpens.load(), 1) << "the restore never read the stem's file";

    const auto stuckBefore = workersStillStuck();
    other->~StemStretch(); // lets the held read go after the grace
    const auto postsAtTheEnd = [this]
    {
        const std::scoped_lock sl (postLock);
        return posted.size();
    }();
    const auto eventsAtTheEnd = events.size();
    ASSERT_EQ (workersStillStuck(), stuckBefore + 1) << "the end did not let the held read go";
    client.heldGate.signal();
    // The let-go worker is counted out once its thread has ended.
    while (workersStillStuck() > stuckBefore && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    ASSERT_EQ (workersStillStuck(), stuckBefore) << "the held read never returned";
    {
        const std::scoped_lock sl (postLock);
        EXPECT_EQ (posted.size(), postsAtTheEnd) << "the restore posted to its owner after its end";
        posted.clear(); // work for the owner that has gone never runs
    }
    EXPECT_EQ (events.size(), eventsAtTheEnd);
    EXPECT_EQ (client.opens.load(), 1) << "the restore read on after its end";
}

namespace
{
struct FakeHandoverClient final : ExportHandoverClient
{
    EngineGraph& graph;
    bool deviceOpen = true, closedByExport = false, bypassed = false;
    int closes = 0, restarts = 0, halts = 0;
    LoopRegion loop { 2.0, 4.0, true };
    std::vector<std::function<void()>> posted;

    explicit FakeHandoverClient (EngineGraph& g) : graph (g) {}

    bool openDeviceFormat (double& rate, int& blockSize) override
    {
        if (! deviceOpen)
            return false;
        rate = 48000.0;
        blockSize = 256;
        return true;
    }
    void setDeviceClosedByExport (bool closed) override { closedByExport = closed; }
    void closeDevice() override { ++closes; deviceOpen = false; }
    void restartDevice() override { ++restarts; deviceOpen = true; }
    void postToMessageThread (std::function<void()> work) override { posted.push_back (std::move (work)); }
    bool liveStretchBypassed() override { return bypassed; }
    int liveStretchLatencySamples() override { return 441; }
    double sessionRate() override { return 44100.0; }
    double deviceRate() override { return 48000.0; }
    double tempoRatio() override { return 1.0; }
    double songTimeOffset() override { return 0.0; }
    void haltTransport() override
    {
        ++halts;
        graph.getMasterTransport().stop();
    }
    void publishTransport() override {}
    LoopRegion loopRegion() override { return loop; }
    void setLoopRegion (double start, double end, bool active) override { loop = { start, end, active }; }
    void setCountParameters (double, int, int, double) override {}
    void takeOverCountIn (bool) override {}
    void startCountRegionVoice (const ExportJob::RegionVoice&, double) override {}
};
} // namespace

TEST (ExportHandover, TakesTheGraphOverAndGivesEverythingBack)
{
    // A 10 s song (declared first: the graph lets go of it as it goes).
    juce::AudioBuffer<float> song (1, 480000);
    song.clear();
    juce::MemoryAudioSource songSource (song, false);
    BareGraph bare;
    auto& graph = bare.graph;
    FakeHandoverClient client (graph);
    const LoadClient load { [] (std::function<void()> work) { work(); }, [] (const juce::String&) {}, [] (const juce::var&) {}, nullptr };
    ExportHandover handover (client, graph, load);

    // Stopped at 1.5 s, with the split monitor on and the gate shut.
    graph.getMasterTransport().setSource (&songSource); // at the device rate: nothing to correct for
    graph.getMasterTransport().prepareToPlay (256, 48000.0);
    graph.getMasterTransport().setPosition (1.5);
    graph.setRouterSplitMonitor (true);
    ASSERT_FALSE (graph.isPlaybackGateOpen());

    ExportGraph& lent = handover;
    ExportTakeover saved;
    lent.takeOver (saved);

    EXPECT_TRUE (saved.deviceWasOpen);
    EXPECT_EQ (saved.rate, 48000.0);
    EXPECT_EQ (saved.block, 256);
    EXPECT_EQ (saved.latency, 480); // 441 samples at 44.1 kHz, as device samples
    EXPECT_EQ (client.closes, 1);
    EXPECT_TRUE (client.closedByExport);
    EXPECT_TRUE (handover.exportRendering.load());
    EXPECT_TRUE (graph.isPlaybackGateOpen());
    EXPECT_TRUE (graph.getRouter().offline.load());
    EXPECT_FALSE (graph.getRouter().splitMonitor.load());
    EXPECT_NEAR (saved.transportSeconds, 1.5, 1e-9);
    // The loop would wrap the render: it is saved and cleared.
    EXPECT_EQ (saved.loopStart, 2.0);
    EXPECT_EQ (saved.loopEnd, 4.0);
    EXPECT_TRUE (saved.loopActive);
    EXPECT_FALSE (client.loop.active);

    // The render moves the song, runs it and speaks a count.
    lent.positionSpan (5.0, 5.0, {});
    EXPECT_TRUE (graph.getMasterTransport().isPlaying());
    graph.setCountHold (true);
    graph.setStandaloneCountActive (true);

    lent.giveBack (saved);

    EXPECT_FALSE (graph.getMasterTransport().isPlaying());
    EXPECT_NEAR (graph.getMasterTransport().getCurrentPosition(), 1.5, 1e-3);
    EXPECT_FALSE (graph.isPlaybackGateOpen());
    EXPECT_FALSE (graph.isCountHeld());
    EXPECT_FALSE (graph.isStandaloneCountActive());
    EXPECT_FALSE (handover.exportRendering.load());
    EXPECT_FALSE (graph.getRouter().offline.load());
    EXPECT_TRUE (graph.getRouter().splitMonitor.load());
    EXPECT_TRUE (client.loop.active);
    EXPECT_EQ (client.loop.start, 2.0);
    EXPECT_EQ (client.loop.end, 4.0);
    EXPECT_EQ (client.restarts, 1);
    // The device's own change notice still sees it closed by the export; the posted step clears it.
    EXPECT_TRUE (client.closedByExport);
    ASSERT_EQ (client.posted.size(), 1u);
    client.posted.front()();
    EXPECT_FALSE (client.closedByExport);
}

TEST (ExportHandover, WithoutADeviceRendersAtTheDefaultFormatAndReopensNothing)
{
    BareGraph bare;
    auto& graph = bare.graph;
    FakeHandoverClient client (graph);
    client.deviceOpen = false;
    client.bypassed = true;
    client.loop = {};
    const LoadClient load { [] (std::function<void()> work) { work(); }, [] (const juce::String&) {}, [] (const juce::var&) {}, nullptr };
    ExportHandover handover (client, graph, load);

    ExportGraph& lent = handover;
    ExportTakeover saved;
    lent.takeOver (saved);
    EXPECT_FALSE (saved.deviceWasOpen);
    EXPECT_EQ (saved.rate, 44100.0);
    EXPECT_EQ (saved.block, 512);
    EXPECT_EQ (saved.latency, 0); // live stretch bypassed: nothing lags
    EXPECT_FALSE (saved.loopActive);

    lent.giveBack (saved);
    EXPECT_EQ (client.restarts, 0);
    EXPECT_FALSE (client.loop.active);
}
