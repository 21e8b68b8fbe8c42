// The preloaded slot and the deferred click and cue setup of an activation, without an engine or a
// device: what fills the slot, what empties it, and when a setup kept during a standalone count is
// applied.
#include "audio/engine/PreloadActivation.h"
#include "audio/engine/PreloadSlot.h"

#include "tests/audio/engine/ScriptedFormat.h"
#include "tests/audio/loading/LoaderTestClient.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorvelle;

namespace
{
// Matches by substring, so a fragment may be just the start of a log line, and a line that holds
// it twice still counts once.
int countLines (const juce::StringArray& lines, const juce::String& fragment)
{
    return (int) std::count_if (lines.begin(), lines.end(), [&] (const juce::String& line) { return line.contains (fragment); });
}

// The slot's surroundings reduced to stored values: log lines and events pile up in call order,
// and the other answers come from the fields. The lists have no lock, so one thread must make the
// calls and read them.
struct RecordingSlotClient final : PreloadSlotClient
{
    void debugLog (const juce::String& line) override { lines.add (line); }
    void sendEvent (const juce::var& event) override { events.push_back (event); }
    double deviceRate() override { return 48000.0; }
    juce::File storageRoot() override { return root; }
    ActiveSongState activeSong() override { return song; }
    StemMap& tracks() override { return stems; }

    // Returns copies in the order sent. An event without an "action" property reads as an empty
    // string, so it matches no named action.
    std::vector<juce::var> eventsOf (const juce::String& action) const
    {
        std::vector<juce::var> found;
        for (const auto& event : events)
            if (event["action"].toString() == action)
                found.push_back (event);
        return found;
    }

    juce::StringArray lines;
    std::vector<juce::var> events;
    juce::File root;
    ActiveSongState song;
    StemMap stems;
};

// Builds the smallest session the tests need: one track, which is why PRELOAD_COMPLETE is expected
// to report a trackCount of 1, at the same 48000 rate that deviceRate() answers.
std::shared_ptr<PreloadedSession> sessionOf (const juce::String& songId, bool cacheOnly = false)
{
    auto session = std::make_shared<PreloadedSession>();
    session->songId = songId;
    session->sampleRate = 48000.0;
    session->cacheOnly = cacheOnly;
    session->tracks.emplace_back();
    session->tracks.back().trackId = "a";
    return session;
}

// A cache-only preload only warmed the stretch cache: it is reported and the slot keeps what it
// held; any other session replaces the slot's. Both answer PRELOAD_COMPLETE.
TEST (PreloadSlot, ACacheOnlySessionIsReportedAndDroppedAndAnyOtherFillsTheSlot)
{
    struct Row
    {
        bool cacheOnly;
        const char* heldAfter;
        const char* line;
    };
    // Both rows start with prev-song-id in the slot, so heldAfter shows whether the finished
    // session replaced it. The log shortens song ids to their first eight characters, so
    // next-song-id is expected as next-son.
    for (const auto& row : { Row { false, "next-song-id", "[TRACK-AUDIT] preloadedSession SET | songId=next-son | cacheOnly=false | "
                                                          "wasPreStretched=false | prevSession=prev-son" },
                             Row { true, "prev-song-id", "[TRACK-AUDIT] finalizePreload SKIP (cacheOnly) | songId=next-son | "
                                                         "wasPreStretched=false | preloadedSession stays=prev-son" } })
    {
        SCOPED_TRACE (row.cacheOnly ? "cache only" : "full");
        // A fresh client and slot for each row keep the counts below exact, since nothing logged
        // or sent by the first row carries over to the second.
        RecordingSlotClient client;
        PreloadSlot slot { client };
        // The cast binds before the shift, so 64 << 30 is computed in 64 bits and gives
        // 68719476736; a 32-bit int could not hold it. A fixed figure keeps the outcome
        // independent of the machine that runs the test.
        slot.memoryProbe = [] { return (juce::uint64) 64 << 30; };
        slot.holdPreloadedSessionForTesting (sessionOf ("prev-song-id"));

        slot.finalizePreload (sessionOf ("next-song-id", row.cacheOnly));
        EXPECT_EQ (slot.getPreloadedSongId(), row.heldAfter);
        EXPECT_EQ (countLines (client.lines, row.line), 1);
        const auto complete = client.eventsOf ("PRELOAD_COMPLETE");
        ASSERT_EQ (complete.size(), 1u);
        // The event names the session that just finished even in the cache-only row, where the
        // slot still holds prev-song-id.
        EXPECT_EQ (complete[0]["songId"].toString(), "next-song-id");
        EXPECT_EQ ((int) complete[0]["trackCount"], 1);
        EXPECT_EQ ((double) complete[0]["sampleRate"], 48000.0);

        slot.finalizePreload (nullptr);
        // Counts events of every action, so neither the earlier hold nor the null session may have
        // sent anything at all.
        EXPECT_EQ (client.events.size(), 1u) << "no session, no report";
    }
}

// Adds a real preloader to the slot, fed from a temporary folder. Members are destroyed in reverse
// order, so the slot goes before the client it refers to and before the loader whose formats and
// files the preloader was made with.
class PreloadSlotWithPreloader : public ::testing::Test
{
protected:
    PreloadSlotWithPreloader()
    {
        // The format manager takes ownership of the raw pointer; false leaves the default format
        // as it was.
        loader.formats.registerFormat (new test::ScriptedFormat(), false);
        client.root = loader.temp / "root";
        slot.memoryProbe = [] { return (juce::uint64) 64 << 30; };
        slot.makePreloader (loader.make());
    }
    // The destructor body runs while all the members are still alive, so the preloader gets up to
    // 30 seconds to stop before anything it may be using is torn down.
    ~PreloadSlotWithPreloader() override { slot.getPreloader().stopWithin (30000); }

    test::LoaderTestClient loader;
    RecordingSlotClient client;
    PreloadSlot slot { client };
};

// Evict empties the slot with PRELOAD_EVICTED unless a preserve is armed; cancel leaves a finished
// preload alone and empties the slot only when it stops a run, which then hands back nothing.
TEST_F (PreloadSlotWithPreloader, EvictAndCancel)
{
    slot.holdPreloadedSessionForTesting (sessionOf ("song-long-id-1"));
    slot.cancelPreload();
    EXPECT_EQ (slot.getPreloadedSongId(), "song-long-id-1") << "cancel while idle keeps a finished preload";
    EXPECT_EQ (countLines (client.lines, "[TRACK-AUDIT] cancelPreload NO-OP (preloader not running) | kept session=song-lon"), 1);

    slot.armPreserveSession();
    slot.evictPreloadedSession ("memory");
    EXPECT_EQ (slot.getPreloadedSongId(), "song-long-id-1");
    EXPECT_TRUE (client.eventsOf ("PRELOAD_EVICTED").empty());
    EXPECT_EQ (countLines (client.lines, "[TRACK-AUDIT] evictPreloadedSession SKIP (preserve flag armado) | reason=memory"), 1);

    // The flag is lowered by hand, so the next evict differs from the refused one in more than its
    // reason and must reach the session.
    slot.preserveSessionArmed = false;
    slot.evictPreloadedSession ("ts-request");
    EXPECT_EQ (slot.getPreloadedSession(), nullptr);
    // The event carries the id of the session that was dropped, so the slot has to read it before
    // letting the session go, and it passes the caller's reason on unchanged.
    const auto evicted = client.eventsOf ("PRELOAD_EVICTED");
    ASSERT_EQ (evicted.size(), 1u);
    EXPECT_EQ (evicted[0]["songId"].toString(), "song-long-id-1");
    EXPECT_EQ (evicted[0]["reason"].toString(), "ts-request");
    slot.evictPreloadedSession ("memory");
    EXPECT_EQ (client.eventsOf ("PRELOAD_EVICTED").size(), 1u) << "an empty slot sends nothing";

    // A run long enough to be cancelled in the middle.
    const auto slow = test::writeScriptedStem (loader.temp / "slow.scripted", 48000.0, 16, 40000000, -1);
    // This session sits in the slot before the run starts. The CLEARED line expected below names
    // it, so starting a preload must not empty the slot; the cancel does.
    slot.holdPreloadedSessionForTesting (sessionOf ("song-before"));
    PreloadSongRequest song;
    song.songId = "song-cancelled";
    song.numBars = 8;
    song.tracks = SongTrackList::fromList (juce::Array<juce::var> { test::LoaderTestClient::stem ("s", slow.getFullPathName()) });
    song.durationSec = 10.0;
    song.headLengthSec = -1.0;
    slot.startPreload (song);
    // The run has to be under way here. Were the preloader idle, cancelPreload would take the
    // no-op path tested above and keep song-before.
    ASSERT_TRUE (slot.getPreloader().isBusy());
    slot.cancelPreload();
    // Checked before waiting for the run to end: the slot is empty as soon as cancelPreload
    // returns.
    EXPECT_EQ (slot.getPreloadedSession(), nullptr);
    EXPECT_EQ (countLines (client.lines, "[TRACK-AUDIT] preloadedSession CLEARED by cancelPreload | was=song-bef"), 1);
    ASSERT_TRUE (test::runMessageLoopUntil ([this] { return ! slot.getPreloader().isBusy(); }, 30000));
    // The preloader being idle does not prove that a posted completion has been delivered. Another
    // 200 ms of message loop gives a late one time to arrive and fail the checks below.
    test::runMessageLoopFor (200);
    // The events are not cleared during this test, so this covers the whole of it.
    EXPECT_TRUE (client.eventsOf ("PRELOAD_COMPLETE").empty());
    EXPECT_EQ (slot.getPreloadedSession(), nullptr);
}

//==============================================================================
// The deferred click and cue setup of an activation.

struct RecordingActivationClient final : PreloadActivationClient
{
    void debugLog (const juce::String& line) override { lines.add (line); }
    void sendEvent (const juce::var&) override { calls.add ("sendEvent"); }

    // Increments before returning, so the first ticket is 1 and no two calls get the same one.
    int nextLoadTicket() override { return ++ticket; }
    void setLoadingSongId (const juce::String&) override {}
    void setActiveSongId (const juce::String&) override {}
    void setAudioLeadPadSec (double) override {}
    void reset (bool) override { calls.add ("reset"); }
    // Tests lower this flag to play the moment when the song a setup was kept for is being
    // replaced.
    bool sessionReady() override { return ready; }
    bool install (SongSession) override
    {
        calls.add ("install");
        return false;
    }

    StemMap& tracks() override { return stems; }
    TrackBus routeStem (LoadedTrack& track) override
    {
        track.bus = "aux";
        return { "aux", true };
    }
    void rebuildTrackChain (LoadedTrack&, std::unique_ptr<juce::PositionableAudioSource>, float) override {}
    SongLoader* loader() override { return nullptr; }
    PeakGenerator* peaks() override { return nullptr; }

    // One flag answers for both the standalone count and the count-in source, so a test starts or
    // ends the two together with a single assignment.
    bool standaloneCountActive() override { return countSpeaking; }
    void setStandaloneCountActive() override { countSpeaking = true; }
    bool countInSourceActive() override { return countSpeaking; }
    void setCountStrip (float, bool, float, bool) override { calls.add ("setCountStrip"); }
    void play (bool, bool, double, const juce::String&, bool, double, int, int, double) override { calls.add ("play"); }
    void startCountRegionVoice (double, int, int, double, double, double, double, bool, const juce::String&, double) override
    {
        calls.add ("startCountRegionVoice");
    }

    MetronomeAudioSource& metronome() override { return click; }
    CueAudioSource* cue() override { return &cues; }
    // Every call is recorded, even one that repeats the current signature, so a setup applied
    // twice shows up as a second entry.
    bool setTimeSignature (int n, int d) override
    {
        signaturesSet.push_back ({ n, d });
        signature = { n, d };
        return true;
    }
    std::pair<int, int> timeSignature() override { return signature; }
    // Differs from the 72.0 in the stored timing, so the bpm=72.0 expected in the log can only
    // come from the setup and not from the current tempo.
    double currentBpm() override { return 96.0; }

    // The song plays at twice its recorded tempo: transport seconds are half the song's.
    double transportSecondsForSongTime (double songTime) override { return songTime / 2.0; }
    void setSongChainPosition (double) override {}
    void syncMetronomePosition (double) override {}
    void startTransportForAutoPlay() override { calls.add ("start"); }
    void publishTransport() override {}
    bool transportPlaying() override { return playing; }
    double tickSongTime() override { return tickTime; }

    // Two separate flags: a scheduled transition makes the tick wait, while pre-activation at the
    // time of storing decides whom the setup belongs to.
    bool transitionScheduled() override { return scheduled; }
    bool transitionPreActivating() override { return preActivating; }

    bool canSwitchUnderPlayingSong (const PreloadActivationRequest&, double) override { return false; }
    void letSongWorkersGo (bool) override {}
    void retireSongUnderNext (bool) override {}
    SongGate& songGate() override { return gate; }
    void switchSong (double, double, uint32_t, bool) override {}
    void buildRegionVoicesForSwitch (const PreloadActivationRequest&) override {}
    void dropCountRegion() override {}
    uint32_t countsBegunWithSwitch() override { return 0; }
    std::optional<SwitchCount> buildCountForSwitch (const PreloadActivationRequest&, const PreloadedSession&) override { return std::nullopt; }
    void switchSongWithCount (double, double, uint32_t, bool) override {}
    void announceSwitchedCount (const SwitchCount&) override {}
    void stopLiveStretchAtSwitch() override {}
    void stageRateAtSwitch (double) override {}
    void stageTimingAtSwitch (SongTimingUpdate, SongTimingUpdate) override {}
    void afterSwitch (bool) override {}
    bool rendersBlocks() override { return false; }
    void catchUpTransport() override {}
    void detachStem (const LoadedTrack&) override {}
    bool installTakenOver (SongSession) override { return false; }

    SongGate gate;
    MetronomeAudioSource click;
    CueAudioSource cues;
    StemMap stems;
    juce::StringArray lines, calls;
    std::vector<std::pair<int, int>> signaturesSet;
    std::pair<int, int> signature { 4, 4 };
    bool countSpeaking = false, scheduled = false, preActivating = false, playing = false, ready = true;
    double tickTime = 0.0;
    int ticket = 0;
};

// Joins a real PreloadActivation to a DeferredSetup that the tests can read directly. The
// activation is declared last because it is built from the slot, the setup and the client above
// it.
class DeferredSetupTest : public ::testing::Test
{
protected:
    DeferredSetupTest()
    {
        // Prepares the cue source at 48000 Hz, the rate the expected cue positions are worked out
        // with.
        client.cues.prepareToPlay (512, 48000.0);
        slot.memoryProbe = [] { return (juce::uint64) 64 << 30; };
    }

    // A song's timing in 3/8 with three beats, kept because a standalone count speaks.
    void storeWhileCounting (double startPosition)
    {
        // Must come before the install: the speaking count is what makes installPreloadedTiming
        // keep the setup instead of applying it.
        client.countSpeaking = true;
        const SongTiming timing { SongBeatMap::fromList (juce::JSON::parse (R"([{"time": 0.0, "beatNum": 1}, {"time": 0.5, "beatNum": 2}, {"time": 1.0, "beatNum": 3}])")),
                                  juce::JSON::parse ("[3, 8]"), readCueSections (juce::JSON::parse (R"([{"name": "Intro", "start": 0}])")), 72.0 };
        activation.installPreloadedTiming (timing, true, startPosition);
    }
    // In samples, not seconds: half a second of transport time is 24000.
    juce::int64 cuePosition() const { return client.cues.getNextReadPosition(); }

    RecordingSlotClient slotClient;
    PreloadSlot slot { slotClient };
    DeferredSetup deferred;
    RecordingActivationClient client;
    PreloadActivation activation { slot, deferred, client };
};

// The tick leaves the setup alone while the count speaks or a transition is under way; once the
// count has ended it applies it once: at the start position while the song is still, at the tick's
// song time when it started under the count. The cue goes to that song time's transport position.
TEST_F (DeferredSetupTest, TheTickAppliesItOnceTheCountHasEnded)
{
    struct Row
    {
        const char* name;
        bool playing;
        double expectedSongTime;
    };
    for (const auto& row : { Row { "still", false, 12.5 }, Row { "started under the count", true, 20.25 } })
    {
        SCOPED_TRACE (row.name);
        // Both rows share one fixture, so the records and the cue position are reset; otherwise
        // the second row would also count the first row's signature and log lines.
        client.signaturesSet.clear();
        client.lines.clear();
        client.playing = row.playing;
        // Set in both rows on purpose: the still row must ignore 20.25 and use its start position,
        // 12.5.
        client.tickTime = 20.25;
        client.cues.setNextReadPosition (0);

        storeWhileCounting (12.5);
        ASSERT_TRUE (deferred.stored);
        // Marks the setup as the tick's to apply. The next test stores one during pre-activation
        // and expects this to be false.
        EXPECT_TRUE (deferred.afterCount);
        EXPECT_EQ (deferred.beatTimes.size(), 3u);
        EXPECT_TRUE (client.signaturesSet.empty()) << "the count keeps its own signature while it speaks";

        activation.applyDeferredSetupAfterCount();
        EXPECT_TRUE (deferred.stored) << "the count still speaks";
        client.countSpeaking = false;
        // With the count over, the scheduled transition is now the only thing holding the setup
        // back.
        client.scheduled = true;
        activation.applyDeferredSetupAfterCount();
        EXPECT_TRUE (deferred.stored) << "a transition is scheduled";
        client.scheduled = false;

        activation.applyDeferredSetupAfterCount();
        EXPECT_FALSE (deferred.stored);
        EXPECT_FALSE (deferred.clickWaiting) << "the message thread took the click's part";
        EXPECT_EQ (client.signaturesSet, (std::vector<std::pair<int, int>> { { 3, 8 } }));
        // Worked through: 12.5 s of song is 6.25 s of transport, or sample 300000; 20.25 s is
        // 10.125 s, or sample 486000.
        EXPECT_EQ (cuePosition(), (juce::int64) (row.expectedSongTime / 2.0 * 48000.0));
        EXPECT_EQ (countLines (client.lines, "[TRANSITION] standalone count ended -> deferred setup applied | pos="
                                                 + juce::String (row.expectedSongTime, 3)),
                   1);
        EXPECT_EQ (countLines (client.lines, "deferred metronome FIRING (message thread, FALLBACK path) | bpm=72.0 | beatmap=3"), 1);

        activation.applyDeferredSetupAfterCount();
        EXPECT_EQ (client.signaturesSet.size(), 1u) << "applied once";
    }
}

// A setup kept while a transition pre-activates B is the hand-off's, not the tick's. Pause and stop
// apply a plain one at once, unless the song it was kept for is being replaced: then it is dropped.
TEST_F (DeferredSetupTest, TheHandOffsSetupAndPauseOrStop)
{
    client.preActivating = true;
    storeWhileCounting (0.0);
    // Both conditions are lifted after storing, so what keeps the next two calls from applying the
    // setup is the owner recorded when it was stored, not the present state.
    client.preActivating = false;
    client.countSpeaking = false;
    EXPECT_FALSE (deferred.afterCount);
    activation.applyDeferredSetupAfterCount();
    activation.applyPlainDeferredSetupNow (1.0);
    EXPECT_TRUE (deferred.stored) << "left for the hand-off";
    // The direct call applies the setup whoever owns it. Song time 4.0 is 2.0 s of transport, so
    // the cue lands on sample 96000.
    activation.applyDeferredSetup (4.0);
    EXPECT_FALSE (deferred.stored);
    EXPECT_EQ (cuePosition(), (juce::int64) (2.0 * 48000.0));

    client.signaturesSet.clear();
    // Stored with no pre-activation this time, which makes it a plain setup that pause and stop
    // may handle.
    storeWhileCounting (0.0);
    client.countSpeaking = false;
    client.ready = false;
    activation.applyPlainDeferredSetupNow (1.0);
    EXPECT_FALSE (deferred.stored);
    // The click's part has to be withdrawn together with the rest, or a click from the replaced
    // song would still be waiting.
    EXPECT_FALSE (deferred.clickWaiting);
    EXPECT_TRUE (client.signaturesSet.empty()) << "dropped, not applied";
    // A dropped setup must leave nothing behind for a later tick to apply.
    activation.applyDeferredSetupAfterCount();
    EXPECT_TRUE (client.signaturesSet.empty());

    client.ready = true;
    storeWhileCounting (0.0);
    client.countSpeaking = false;
    // The position passed in wins over the stored start of 0.0: song time 3.0 becomes 1.5 s of
    // transport, sample 72000.
    activation.applyPlainDeferredSetupNow (3.0);
    EXPECT_FALSE (deferred.stored);
    EXPECT_EQ (client.signaturesSet.size(), 1u);
    EXPECT_EQ (cuePosition(), (juce::int64) (1.5 * 48000.0));
}
} // namespace
