// Live stretch alone, over two real bus chains (a pitched and an unpitched one) and a client that
// stands in for the graph, the transport and the message thread: the rule that switches live
// stretch on and off, a request made before the stretchers exist, the rebuild for a new rate, a
// start that waits for the stretchers, a tempo asked while the song waits for its hand-off, and the
// stretchers built ahead.
#include "audio/engine/LiveStretch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvelle::test
{
namespace
{
constexpr double deviceHz = 48000.0, sessionHz = 44100.0;
constexpr int deviceBlock = 512;

// Applies the graph's setters to the buses as the engine's graph does, and records the rest.
struct FakeClient final : LiveStretchClient
{
    explicit FakeClient (const LiveStretch::Buses& busesToUse) : buses (busesToUse) {}

    const LiveStretch::Buses& buses;
    std::mutex postLock;
    std::deque<std::function<void()>> posted; // from the builder's thread
    std::deque<std::function<void()>> delayed;
    juce::StringArray logLines;

    bool playing = false, ready = true, stemsStretched = false;
    double original = 120.0, current = 120.0, positionRatio = 0.0, time = 3.0;
    int aheadSet = -1, delaySet = -1;
    std::vector<double> repositionedTo; // song times
    int loopRearms = 0, keepStateArms = 0;
    std::map<juce::String, LoadedTrack> tracks;

    void log (const juce::String& line) override { logLines.add (line); }
    void post (std::function<void()> work) override
    {
        const std::lock_guard<std::mutex> guard (postLock);
        posted.push_back (std::move (work));
    }
    void postAfter (int, std::function<void()> work) override { delayed.push_back (std::move (work)); }

    void setBusesBypass (bool bypass, int aheadSamples) override
    {
        for (const auto& [name, bus] : buses)
        {
            bus->stretch->bypass = bypass;
            bus->ahead->setAheadSamples (aheadSamples);
        }
        aheadSet = aheadSamples;
        if (! bypass)
            armedWhenLifted = leadInArmed;
    }
    void setBusesStretchRate (float ratio) override
    {
        for (const auto& [name, bus] : buses)
            bus->stretch->rate = ratio;
    }
    void setBusesSemitones (float semitones) override
    {
        for (const auto& [name, bus] : buses)
            bus->stretch->semitones = bus->pitched ? semitones : 0.0f;
    }
    void setSongLockedDelay (int samples) override { delaySet = samples; }
    void stageBypassAtSongSwitch() override { staged = true; }
    bool unstageBypassAtSongSwitch() override { return std::exchange (staged, false); }
    bool staged = false;

    DeviceBlock openDeviceBlock() override { return { deviceHz, deviceBlock }; }
    double deviceRate() override { return deviceHz; }
    double sessionRate() override { return sessionHz; }

    bool transportPlaying() override { return playing; }
    bool sessionReady() override { return ready; }
    bool stemsCarryStretch() override { return stemsStretched; }
    double originalBpm() override { return original; }
    double currentBpm() override { return current; }
    void setCurrentBpm (double bpm) override { current = bpm; }
    double tempoRatio() override { return original > 0.0 ? current / original : 1.0; }
    void setPositionTempoRatio (double ratio) override { positionRatio = ratio; }
    double songTime() override { return time; }
    double transportSecondsForSongTime (double songTime) override { return songTime / tempoRatio(); }
    void repositionSong (double, double songTime) override { repositionedTo.push_back (songTime); }
    // The switches under the playing song: where the song stood, the lead, and whether the stretch
    // stages were told to take the seek as one before their bypass was lifted.
    struct SwitchIn
    {
        double songTime;
        int64_t lead;
        int leadDevice;
        bool armedBeforeLift;
        double clickBpm; // the tempo the click and the cues take with the switch (0: theirs)
    };
    std::vector<SwitchIn> switchIns;
    bool leadInArmed = false, armedWhenLifted = false;
    void switchInUnderSong (double songTime, int64_t lead, int leadDevice, double bpm) override
    {
        switchIns.push_back ({ songTime - (double) lead / sessionHz, lead, leadDevice, armedWhenLifted, bpm });
    }
    void setMappingBpm (double bpm) override { current = bpm; }
    void setLeadInOnSeek (bool leadIn) override { leadInArmed = leadIn; }
    bool handoffWaits = false;
    bool songWaitsForHandoff() override { return handoffWaits; }

    LoadedTrack* findTrack (const juce::String& trackId) override
    {
        const auto found = tracks.find (trackId);
        return found == tracks.end() ? nullptr : &found->second;
    }

    void rearmLoops() override { ++loopRearms; }
    void armKeepStateForLoops() override { ++keepStateArms; }

    // Runs what the builder posted, as the message thread would, until `done` (bounded: a hang).
    bool runPostedUntil (const std::function<bool()>& done)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (! done())
        {
            if (std::chrono::steady_clock::now() > giveUp)
                return false;
            std::function<void()> work;
            {
                const std::lock_guard<std::mutex> guard (postLock);
                if (! posted.empty())
                {
                    work = std::move (posted.front());
                    posted.pop_front();
                }
            }
            if (work)
                work();
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return true;
    }

    bool runDelayed()
    {
        if (delayed.empty())
            return false;
        auto work = std::move (delayed.front());
        delayed.pop_front();
        work();
        return true;
    }
};

class LiveStretchTest : public ::testing::Test
{
protected:
    LiveStretchTest()
    {
        for (const auto& [name, pitched] : { std::pair { "keys", true }, std::pair { "drums", false } })
        {
            auto bus = std::make_unique<GroupBus>();
            bus->createChain (name, pitched, StretchAudioSource::Setup::byOwner);
            buses[name] = std::move (bus);
        }
    }

    GroupBus& bus (const char* name) { return *buses.at (name); }
    bool busesBypassed() { return bus ("keys").stretch->bypass.load() && bus ("drums").stretch->bypass.load(); }
    bool busesLive() { return ! bus ("keys").stretch->bypass.load() && ! bus ("drums").stretch->bypass.load(); }
    void prepareBuses (double rate)
    {
        for (auto& [name, b] : buses)
            b->stretch->prepareToPlay (deviceBlock, rate);
    }
    bool allConfiguredAt (double rate)
    {
        for (auto& [name, b] : buses)
            if (b->stretch->getConfiguredRate() != rate)
                return false;
        return true;
    }
    // The router's delay expected while live: the stretchers' latency and the render-ahead, at the
    // device rate.
    int expectedDelay() const { return juce::roundToInt (stretch.getLiveStretchLatencySamples() * deviceHz / sessionHz); }

    // Builds the stretchers through a first request for live stretch, then passes the stems
    // through again.
    void buildStretchers()
    {
        stretch.setStretchBypass (false);
        ASSERT_TRUE (client.runPostedUntil ([this] { return ! stretch.isStretchBypassed(); }));
        stretch.setStretchBypass (true);
    }

    LiveStretch::Buses buses;
    FakeClient client { buses };
    LiveStretch stretch { client, buses };
};
} // namespace

TEST_F (LiveStretchTest, TheRuleSwitchesLiveStretchByRatioPitchedSemitonesAndOfflineStretchedStems)
{
    buildStretchers();

    struct Row
    {
        const char* what;
        double bpm;
        float keysSemitones, drumsSemitones;
        bool stemsStretched;
        bool live;
    };
    const Row rows[] = {
        { "the recorded tempo and key", 120.0, 0.0f, 0.0f, false, false },
        { "a faster tempo", 150.0, 0.0f, 0.0f, false, true },
        { "a slower tempo", 90.0, 0.0f, 0.0f, false, true },
        { "a pitched bus transposed", 120.0, 3.0f, 0.0f, false, true },
        { "a pitched bus transposed down", 120.0, -2.0f, 0.0f, false, true },
        { "only an unpitched bus transposed", 120.0, 0.0f, 5.0f, false, false },
        { "a tempo on offline-stretched stems", 150.0, 0.0f, 0.0f, true, false },
        { "a key on offline-stretched stems", 120.0, 3.0f, 0.0f, true, false },
        { "back to the recorded tempo and key", 120.0, 0.0f, 0.0f, false, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        client.current = row.bpm;
        client.stemsStretched = row.stemsStretched;
        bus ("keys").stretch->semitones = row.keysSemitones;
        bus ("drums").stretch->semitones = row.drumsSemitones;

        stretch.applyLiveStretchRule();

        EXPECT_DOUBLE_EQ (client.positionRatio, row.bpm / 120.0);
        EXPECT_EQ (stretch.isLiveStretchWanted(), row.live);
        EXPECT_EQ (stretch.isStretchBypassed(), ! row.live);
        EXPECT_TRUE (row.live ? busesLive() : busesBypassed());
        if (row.live)
        {
            // Two device blocks ahead at the song's rate, plus room for the resampler's pulls.
            EXPECT_EQ (client.aheadSet, 2 * (int) std::ceil (deviceBlock * sessionHz / deviceHz) + 16);
            EXPECT_GT (client.delaySet, client.aheadSet);
            EXPECT_EQ (client.delaySet, expectedDelay());
        }
        else
        {
            EXPECT_EQ (client.aheadSet, 0);
            EXPECT_EQ (client.delaySet, 0);
        }
    }
}

TEST_F (LiveStretchTest, ARequestBeforeTheStretchersExistAppliesOnceTheyAreInAndTheTransportStops)
{
    client.playing = true;
    client.current = 150.0;
    stretch.applyLiveStretchRule();
    // Asked for, but nothing to stretch with yet: the stems pass through, the direct sources undelayed.
    EXPECT_TRUE (stretch.isLiveStretchWanted());
    EXPECT_TRUE (stretch.isStretchBypassed());
    EXPECT_TRUE (busesBypassed());
    EXPECT_EQ (client.delaySet, 0);

    // Handed over while playing: they stay out, and one check waits for the transport to stand.
    ASSERT_TRUE (client.runPostedUntil ([this] { return stretch.liveStretchersReady(); }));
    // Never prepared: built for the device's rate, the one a song at that rate prepares them at.
    EXPECT_TRUE (client.logLines.contains ("AudioEngine: live stretchers ready at " + juce::String (deviceHz) + " Hz"));
    EXPECT_TRUE (stretch.isStretchBypassed());
    ASSERT_EQ (client.delayed.size(), 1u);
    ASSERT_TRUE (client.runDelayed());
    EXPECT_TRUE (stretch.isStretchBypassed());
    EXPECT_EQ (client.delayed.size(), 1u);
    EXPECT_TRUE (client.repositionedTo.empty());

    client.playing = false;
    ASSERT_TRUE (client.runDelayed());
    EXPECT_FALSE (stretch.isStretchBypassed());
    EXPECT_TRUE (busesLive());
    EXPECT_EQ (client.delaySet, expectedDelay());
    EXPECT_GT (client.delaySet, 0);
    // The stems are read afresh at the song time they stood at, and the loops hold the state again.
    EXPECT_EQ (client.repositionedTo, std::vector<double> { client.time });
    EXPECT_EQ (client.keepStateArms, 1);
    EXPECT_TRUE (client.delayed.empty());
}

TEST_F (LiveStretchTest, ARequestWithdrawnBeforeTheStretchersArriveLeavesTheStemsPassedThrough)
{
    stretch.setStretchBypass (false);
    stretch.setStretchBypass (true);
    ASSERT_TRUE (client.runPostedUntil ([this] { return stretch.liveStretchersReady(); }));
    EXPECT_FALSE (stretch.isLiveStretchWanted());
    EXPECT_TRUE (stretch.isStretchBypassed());
    EXPECT_TRUE (busesBypassed());
    EXPECT_EQ (client.delaySet, 0);
    EXPECT_TRUE (client.repositionedTo.empty());
}

TEST_F (LiveStretchTest, ANewSongRateRebuildsTheStretchersAndLiveStretchComesBackAtIt)
{
    client.current = 150.0;
    stretch.applyLiveStretchRule();
    ASSERT_TRUE (client.runPostedUntil ([this] { return ! stretch.isStretchBypassed(); }));
    ASSERT_TRUE (allConfiguredAt (deviceHz));

    // The chain is prepared at another rate: the stretchers in place would render silence.
    prepareBuses (44100.0);
    EXPECT_FALSE (stretch.liveStretchersReady());
    client.repositionedTo.clear();
    stretch.refreshLiveStretchForPreparedRate();
    EXPECT_TRUE (stretch.isLiveStretchWanted());
    EXPECT_TRUE (stretch.isStretchBypassed());
    EXPECT_TRUE (busesBypassed());
    EXPECT_EQ (client.delaySet, 0);
    EXPECT_EQ (client.repositionedTo, std::vector<double> { client.time });

    // And again before that set is handed over: the set for the rate no longer prepared is not
    // installed, the one for the new rate is.
    prepareBuses (96000.0);
    ASSERT_TRUE (client.runPostedUntil ([this] { return stretch.liveStretchersReady(); }));
    EXPECT_TRUE (allConfiguredAt (96000.0));
    EXPECT_FALSE (client.logLines.contains ("AudioEngine: live stretchers ready at " + juce::String (44100.0) + " Hz"));
    EXPECT_FALSE (stretch.isStretchBypassed());
    EXPECT_EQ (client.delaySet, expectedDelay());

    // Once used, they are rebuilt for a new rate even while live stretch is not asked for.
    prepareBuses (44100.0);
    stretch.setStretchBypass (true);
    ASSERT_TRUE (client.runPostedUntil ([this] { return stretch.liveStretchersReady(); }));
    EXPECT_TRUE (allConfiguredAt (44100.0));
    EXPECT_TRUE (stretch.isStretchBypassed());
}

// A change of song rate and back before the set built for the other rate arrives: the stretchers
// in place serve the rate prepared again, so the late set is dropped and they stay; none is rebuilt
// or handed over under the song, and a start waiting for them goes.
TEST_F (LiveStretchTest, ASetForARateNoLongerPreparedLeavesTheStretchersThatServeTheRateInPlace)
{
    client.current = 150.0;
    stretch.applyLiveStretchRule();
    ASSERT_TRUE (client.runPostedUntil ([this] { return ! stretch.isStretchBypassed(); }));
    ASSERT_TRUE (allConfiguredAt (deviceHz));
    const auto* keys = bus ("keys").stretch->getStretcher();
    const auto* drums = bus ("drums").stretch->getStretcher();

    int inPlace = 0;
    stretch.whenInPlace = [&] { ++inPlace; };
    // Another song's rate (a set is asked for it), then the first rate again, as two activations do.
    prepareBuses (44100.0);
    stretch.setStretchBypass (false);
    EXPECT_TRUE (busesBypassed());
    prepareBuses (deviceHz);
    stretch.setStretchBypass (false);
    EXPECT_TRUE (busesLive());

    ASSERT_TRUE (client.runPostedUntil ([&] { return inPlace > 0; }));
    EXPECT_EQ (bus ("keys").stretch->getStretcher(), keys);
    EXPECT_EQ (bus ("drums").stretch->getStretcher(), drums);
    EXPECT_TRUE (allConfiguredAt (deviceHz));
    EXPECT_TRUE (busesLive());
    EXPECT_FALSE (client.logLines.contains ("AudioEngine: live stretchers ready at " + juce::String (44100.0) + " Hz"));
}

// Before the transport starts, the live stretch last asked for is put in force: a start that finds
// stretchers still being built is told to wait (nothing blocks) and is called back once they are
// switched in at the song time; a start finds installed stretchers switched in at once; a start with
// nothing asked for, or no song, changes nothing and may go.
TEST_F (LiveStretchTest, AStartPutsTheLiveStretchAskedForInForceHoldingItForStretchersUnderWay)
{
    prepareBuses (sessionHz);
    struct Row
    {
        const char* what;
        bool tempo;          // a tempo asked for before the start
        bool installedFirst; // handed over (while playing) before the start
        bool sessionReady;
        bool liveAfter;
        bool held; // the start must wait for the stretchers in place
    };
    const Row rows[] = {
        { "being built", true, false, true, true, true },
        { "installed, waiting for the transport to stand", true, true, true, true, false },
        { "nothing asked for", false, false, true, false, false },
        { "no song to start", true, false, false, false, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        LiveStretch fresh { client, buses };
        for (auto& [name, b] : buses)
            b->stretch->installStretcher (nullptr, 0.0);
        client.logLines.clear();
        client.repositionedTo.clear();
        client.delayed.clear();
        client.keepStateArms = 0;
        client.ready = row.sessionReady;
        client.current = row.tempo ? 150.0 : 120.0;

        if (row.installedFirst)
            client.playing = true;
        fresh.applyLiveStretchRule();
        if (row.installedFirst)
        {
            ASSERT_TRUE (client.runPostedUntil ([&] { return fresh.liveStretchersReady(); }));
            client.playing = false;
        }
        ASSERT_TRUE (fresh.isStretchBypassed());

        int inPlace = 0;
        fresh.whenInPlace = [&inPlace] { ++inPlace; };
        EXPECT_EQ (fresh.prepareForStart(), ! row.held);
        if (row.held)
        {
            // The builder's set is installed only by its hand-over, which this test runs itself.
            EXPECT_TRUE (fresh.isStretchBypassed()) << "nothing switched in before they are built";
            ASSERT_TRUE (client.runPostedUntil ([&] { return inPlace > 0; }));
            EXPECT_EQ (inPlace, 1);
        }
        EXPECT_EQ (fresh.isStretchBypassed(), ! row.liveAfter);
        EXPECT_TRUE (row.liveAfter ? busesLive() : busesBypassed());
        if (row.liveAfter)
        {
            EXPECT_EQ (client.delaySet, expectedDelay());
            EXPECT_EQ (client.repositionedTo, std::vector<double> { client.time }) << "the stems read afresh where the song stands";
            EXPECT_EQ (client.keepStateArms, 1);
        }
        else
        {
            EXPECT_TRUE (client.repositionedTo.empty());
        }

        // The builder's own hand-over, posted once the set was finished, changes nothing more.
        fresh.stopBuilding();
        const auto lines = client.logLines.size();
        for (;;)
        {
            std::function<void()> work;
            {
                const std::lock_guard<std::mutex> guard (client.postLock);
                if (client.posted.empty())
                    break;
                work = std::move (client.posted.front());
                client.posted.pop_front();
            }
            work();
        }
        EXPECT_EQ (client.logLines.size(), lines);
        EXPECT_EQ (fresh.isStretchBypassed(), ! row.liveAfter);
        client.ready = true;
        client.delayed.clear();
    }
}

// A start that went ahead without the stretchers (the wait for them ran out): the song plays at its
// recorded tempo and key, so the click, the cues and the reported time run at the recorded tempo
// too; once the stretchers are in, the tempo and key asked for switch in where the song has got to,
// while it plays, or at once when it stands by then.
TEST_F (LiveStretchTest, AStartWithoutTheStretchersRunsAtTheRecordedTempoUntilTheAskedOneSwitchesIn)
{
    prepareBuses (sessionHz);
    struct Row
    {
        const char* what;
        double bpm;
        float semitones;
        bool playingWhenIn;
    };
    const Row rows[] = {
        { "tempo and key, in while playing", 150.0, 2.0f, true },
        { "tempo alone, in while playing", 90.0, 0.0f, true },
        { "key alone, in while playing", 120.0, 2.0f, true },
        { "tempo and key, in once paused", 150.0, 2.0f, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        LiveStretch fresh { client, buses };
        for (auto& [name, b] : buses)
            b->stretch->installStretcher (nullptr, 0.0);
        client.logLines.clear();
        client.repositionedTo.clear();
        client.switchIns.clear();
        client.leadInArmed = client.armedWhenLifted = false;
        client.delayed.clear();
        client.keepStateArms = client.loopRearms = 0;
        client.playing = false;
        client.time = 3.0;
        client.current = row.bpm;
        client.setBusesSemitones (row.semitones);
        fresh.applyLiveStretchRule();
        ASSERT_FALSE (fresh.prepareForStart()) << "the start waits for the stretchers";

        fresh.startWithoutStretchers();
        const bool tempoAsked = row.bpm != 120.0;
        EXPECT_DOUBLE_EQ (client.current, 120.0) << "the click and the time follow the recorded tempo";
        EXPECT_DOUBLE_EQ (client.positionRatio, 1.0);
        EXPECT_EQ (client.repositionedTo, tempoAsked ? std::vector<double> { 3.0 } : std::vector<double> {});
        EXPECT_TRUE (busesBypassed());
        EXPECT_TRUE (fresh.isLiveStretchWanted());
        // The rule, asked again meanwhile, keeps the tempo that waits.
        fresh.applyLiveStretchRule();
        EXPECT_TRUE (fresh.isLiveStretchWanted());
        EXPECT_DOUBLE_EQ (client.current, 120.0);

        client.playing = row.playingWhenIn;
        client.time = 7.5;
        const auto repositions = client.repositionedTo.size();
        ASSERT_TRUE (client.runPostedUntil ([&] { return ! fresh.isStretchBypassed(); })) << "the stretchers switched in";
        EXPECT_DOUBLE_EQ (client.current, row.bpm);
        EXPECT_DOUBLE_EQ (client.positionRatio, row.bpm / 120.0);
        EXPECT_TRUE (busesLive());
        EXPECT_EQ (client.delaySet, expectedDelay());
        EXPECT_TRUE (client.delayed.empty()) << "nothing waits for the transport to stand";
        if (row.playingWhenIn)
        {
            // The song goes on from where it has got to, through the stretchers' whole latency (the
            // click, cues and count with it, at the device's rate), the stretch stages told before
            // their bypass was lifted.
            ASSERT_EQ (client.switchIns.size(), 1u);
            const auto& in = client.switchIns[0];
            EXPECT_DOUBLE_EQ (in.songTime, 7.5);
            EXPECT_EQ (in.lead, fresh.getLiveStretchLatencySamples());
            EXPECT_GT (in.lead, 0);
            EXPECT_EQ (in.leadDevice, client.delaySet);
            EXPECT_TRUE (in.armedBeforeLift);
            EXPECT_EQ (in.clickBpm, tempoAsked ? row.bpm : 0.0);
            EXPECT_EQ (client.repositionedTo.size(), repositions);
        }
        else
        {
            EXPECT_TRUE (client.switchIns.empty());
            EXPECT_EQ (client.repositionedTo.back(), 7.5);
        }
        EXPECT_EQ (client.keepStateArms, 1);
        EXPECT_EQ (client.loopRearms, tempoAsked ? 2 : 0) << "the loops follow each change of the mapping";
        fresh.stopBuilding();
        client.posted.clear();
    }
}

// A tempo or a key asked while the song stands behind what leads into it (the next song's opening,
// a count), waiting for the hand-off that starts it: nothing switches in meanwhile (the buses pass
// the stems through and the click, cues and what leads into the song are not delayed), the song,
// the click and the time keep the recorded tempo. Once the hand-off has started the song, the
// stretchers switch in under it, where it has got to, through their whole latency; when the
// transition ends with the song standing instead, they switch in there at once.
TEST_F (LiveStretchTest, ATempoOrKeyAskedWhileTheSongWaitsForItsHandOffSwitchesInOnceItPlays)
{
    prepareBuses (sessionHz);
    buildStretchers();
    struct Row
    {
        const char* what;
        double bpm;
        float semitones;
        bool handedOff; // else the transition ends with the song standing
    };
    const Row rows[] = {
        { "tempo, handed off", 150.0, 0.0f, true },
        { "key, handed off", 120.0, 2.0f, true },
        { "tempo and key, the song left standing", 150.0, 2.0f, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        LiveStretch fresh { client, buses };
        client.setBusesSemitones (0.0f);
        client.setBusesStretchRate (1.0f);
        client.setBusesBypass (true, 0);
        client.current = 120.0;
        client.delaySet = -1;
        client.switchIns.clear();
        client.repositionedTo.clear();
        client.delayed.clear();
        client.leadInArmed = client.armedWhenLifted = false;
        client.playing = false;
        client.handoffWaits = true;
        client.time = 0.3;

        if (row.bpm != 120.0)
            fresh.setBpm (row.bpm);
        if (row.semitones != 0.0f)
            fresh.setPitch (row.semitones);
        EXPECT_TRUE (busesBypassed()) << "nothing switches in while the song waits for its hand-off";
        EXPECT_EQ (client.delaySet, -1) << "the click, the cues and what leads into the song are not delayed";
        EXPECT_TRUE (fresh.isLiveStretchWanted());
        EXPECT_DOUBLE_EQ (client.current, 120.0) << "the click and the time keep the recorded tempo";
        EXPECT_DOUBLE_EQ (client.positionRatio, 1.0);
        // Still waiting at the next turns.
        ASSERT_TRUE (client.runDelayed());
        EXPECT_TRUE (busesBypassed());
        EXPECT_TRUE (client.switchIns.empty());

        client.handoffWaits = false;
        client.playing = row.handedOff;
        client.time = 0.9;
        const auto repositions = client.repositionedTo.size();
        for (int turn = 0; turn < 4 && fresh.isStretchBypassed(); ++turn)
            ASSERT_TRUE (client.runDelayed());
        EXPECT_TRUE (busesLive());
        EXPECT_EQ (client.delaySet, expectedDelay());
        EXPECT_DOUBLE_EQ (client.current, row.bpm);
        if (row.handedOff)
        {
            ASSERT_EQ (client.switchIns.size(), 1u);
            const auto& in = client.switchIns[0];
            EXPECT_DOUBLE_EQ (in.songTime, 0.9);
            EXPECT_EQ (in.lead, fresh.getLiveStretchLatencySamples());
            EXPECT_TRUE (in.armedBeforeLift);
            EXPECT_EQ (in.clickBpm, row.bpm != 120.0 ? row.bpm : 0.0);
            EXPECT_EQ (client.repositionedTo.size(), repositions);
        }
        else
        {
            EXPECT_TRUE (client.switchIns.empty());
            ASSERT_GT (client.repositionedTo.size(), repositions);
            EXPECT_EQ (client.repositionedTo.back(), 0.9);
        }
        client.handoffWaits = false;
    }
}

// Built ahead once the device is open: the stretchers for the device's rate are in place before a
// song prepares the chains at it, and nothing switches in.
TEST_F (LiveStretchTest, StretchersBuiltAheadAreInPlaceForASongAtTheDeviceRate)
{
    stretch.buildAhead();
    ASSERT_TRUE (client.runPostedUntil ([this] { return stretch.liveStretchersReady(); }));
    EXPECT_TRUE (allConfiguredAt (deviceHz));
    EXPECT_FALSE (stretch.isLiveStretchWanted());
    EXPECT_TRUE (stretch.isStretchBypassed());
    EXPECT_EQ (client.aheadSet, -1) << "nothing written to the graph";
    EXPECT_EQ (client.delaySet, -1);
    EXPECT_TRUE (client.repositionedTo.empty());

    prepareBuses (deviceHz);
    EXPECT_TRUE (stretch.liveStretchersReady());
    client.current = 150.0;
    stretch.applyLiveStretchRule();
    EXPECT_FALSE (stretch.isStretchBypassed()) << "a tempo switches live stretch in at once";
    EXPECT_EQ (client.delaySet, juce::roundToInt (stretch.getLiveStretchLatencySamples() * deviceHz / sessionHz));
}

TEST_F (LiveStretchTest, PercussiveStemsSkipTheTranspositionUnlessForced)
{
    client.tracks["kick"].isPercussive = true;
    client.tracks["piano"].isPercussive = false;
    struct Row
    {
        const char* track;
        bool force, skip;
    };
    for (const auto& row : { Row { "kick", false, true }, Row { "kick", true, false }, Row { "piano", false, false }, Row { "piano", true, false } })
    {
        SCOPED_TRACE (juce::String (row.track) + (row.force ? " forced" : ""));
        stretch.transposeOverride (row.track, row.force);
        EXPECT_EQ (client.tracks[row.track].skipTranspose, row.skip);
    }
    // An unknown stem changes nothing and says nothing.
    const auto lines = client.logLines.size();
    stretch.transposeOverride ("missing", true);
    EXPECT_EQ (client.logLines.size(), lines);
}

// The next song taking over under a song that plays through the live stretchers: they stop at the
// block of the switch (staged for it, the song before playing through them until then), or stay in
// force when the switch is dropped. Once switched, what the song before asked of them (its tempo and
// key, a tempo still waiting for stretchers) is gone, though the transport plays on.
TEST_F (LiveStretchTest, StretchersInForceStopAtASongSwitchOrStayWhenItIsDropped)
{
    prepareBuses (sessionHz);
    buildStretchers();
    EXPECT_FALSE (stretch.canStopAtSongSwitch()) << "bypassed: nothing to stop";

    client.current = 150.0;
    stretch.setPitch (2.0f);
    ASSERT_FALSE (stretch.isStretchBypassed());
    client.playing = true;
    const auto liveDelay = client.delaySet;
    ASSERT_GT (liveDelay, 0);
    ASSERT_TRUE (stretch.canStopAtSongSwitch());

    for (const bool switched : { false, true })
    {
        SCOPED_TRACE (switched ? "carried out" : "dropped");
        stretch.stopAtSongSwitch();
        EXPECT_TRUE (client.staged);
        EXPECT_TRUE (stretch.isStretchBypassed());
        EXPECT_TRUE (busesLive()) << "the song before plays through them until the switch";
        EXPECT_EQ (client.delaySet, liveDelay);
        if (switched)
        {
            // The block of the switch takes the staged bypass (EngineGraph::takeBypassAtSongSwitch).
            client.staged = false;
            for (auto& [name, b] : buses)
                b->stretch->bypass = true;
        }
        stretch.afterSongSwitch (switched);
        EXPECT_FALSE (client.staged);
        EXPECT_EQ (stretch.isStretchBypassed(), switched);
        EXPECT_EQ (stretch.isLiveStretchWanted(), ! switched);
        EXPECT_TRUE (switched ? busesBypassed() : busesLive());
        EXPECT_EQ (client.delaySet, switched ? 0 : liveDelay);
    }
    EXPECT_EQ (bus ("keys").stretch->semitones.load(), 0.0f);
    EXPECT_EQ (bus ("keys").stretch->rate.load(), 1.0f);
    EXPECT_EQ (stretch.getCurrentSemitones(), 0.0f);

    // A tempo that waits for stretchers being built leaves with the song that asked for it: they
    // switch nothing in under the next song when they arrive.
    LiveStretch fresh { client, buses };
    for (auto& [name, b] : buses)
        b->stretch->installStretcher (nullptr, 0.0);
    client.playing = false;
    client.current = 150.0;
    fresh.applyLiveStretchRule();
    ASSERT_FALSE (fresh.prepareForStart());
    fresh.startWithoutStretchers();
    client.playing = true;
    EXPECT_FALSE (fresh.canStopAtSongSwitch()) << "a tempo waits for them";
    fresh.afterSongSwitch (true);
    client.switchIns.clear();
    ASSERT_TRUE (client.runPostedUntil ([&] { return fresh.liveStretchersReady(); }));
    client.runPostedUntil ([&] { return client.posted.empty(); });
    EXPECT_TRUE (client.switchIns.empty());
    EXPECT_DOUBLE_EQ (client.current, 120.0) << "the next song keeps the tempo it was installed at";
    fresh.stopBuilding();
    client.posted.clear();
}
} // namespace quorvelle::test
