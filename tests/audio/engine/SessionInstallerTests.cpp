// The session installer alone, against a client that records what it is asked: the order of the
// install, and what each road's options change (timing deferral, clock, gains, the answer).
#include "audio/engine/SessionInstaller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace quorvelle::test
{
namespace
{
// Stands in for the engine during an install. Calls that change something append a step name to
// steps, while questions are answered from the fields below and leave no step, so a test can
// compare the list of changes exactly.
struct RecordingClient final : SessionInstallerClient
{
    std::vector<std::string> steps;
    juce::StringArray logLines;
    std::map<juce::String, std::unique_ptr<LoadedTrack>> stems;
    bool countSpeaking = false;
    // The -1 means the clock was never set, which keeps it apart from a clock set to 0, a value
    // one road is expected to give.
    int64_t mixerLength = 0, virtualLength = -1;
    double ratio = 1.0, delay = 0.0;
    juce::var event;
    bool posted = false;

    void note (const std::string& step) { steps.push_back (step); }
    // Finds the first occurrence. A step that was never noted gives steps.size(), so callers test
    // for presence with "less than size" and for absence with "equal to size".
    size_t indexOf (const std::string& step) const
    {
        return (size_t) std::distance (steps.begin(), std::find (steps.begin(), steps.end(), step));
    }

    void log (const juce::String& line) override { logLines.add (line); }
    // Both kinds of log line land in one list, so a test that counts lines counts debug lines too.
    void debugLog (const juce::String& line) override { logLines.add (line); }
    bool standaloneCountSpeaking() override { return countSpeaking; }
    void installTiming (const SongTiming&, bool defer, double) override { note (defer ? "timing deferred" : "timing"); }
    // Answers whether the id was already held, which is how a repeated id shows itself: the second
    // "keys" finds the first one here.
    bool removeStem (const juce::String& id) override
    {
        note ("remove " + id.toStdString());
        return stems.erase (id) > 0;
    }
    void addStem (const juce::String& id, std::unique_ptr<LoadedTrack> track, bool) override
    {
        note ("add " + id.toStdString());
        stems[id] = std::move (track);
    }
    int stemCount() override { return (int) stems.size(); }
    // Fixed whatever stems are held, so a duration taken from the longest stem can be worked out
    // by hand.
    int64_t longestStemLength() override { return 44100; }
    void setStretchedBuffers (bool stretched) override { note (stretched ? "stretched" : "plain"); }
    void setPitch (float) override { note ("pitch"); }
    void setSemitones (float) override { note ("semitones"); }
    void setTempoFields (double, double, std::optional<double>) override { note ("tempo fields"); }
    void setBpm (double) override { note ("bpm"); }
    void setClickAndCueBpm (double) override { note ("click bpm"); }
    void applyLiveStretchRule() override { note ("live rule"); }
    void rearmAfterStftFlip() override { note ("rearm"); }
    void setActiveSong (const juce::String&, int) override { note ("active"); }
    void keepSongRecord (int, const std::optional<SongRecord>&) override { note ("record"); }
    void installChain (double) override { note ("chain"); }
    std::pair<int, int> timeSignature() override { return { 4, 4 }; }
    void setVirtualLength (int64_t samples) override
    {
        note ("clock");
        virtualLength = samples;
    }
    void setMusicGainToUnity() override { note ("music gain"); }
    void updateGains() override { note ("gains"); }
    void markReady (bool forget) override { note (forget ? "ready, tick forgets" : "ready"); }
    int64_t musicLength() override { return mixerLength; }
    double tempoRatio() override { return ratio; }
    double stretchDelaySeconds() override { return delay; }
    void sendEvent (const juce::var& e) override
    {
        note ("event");
        event = e;
    }
    // Goes through sendEvent, so a posted answer is recorded as the same "event" step and only the
    // posted flag tells the two deliveries apart.
    void postEvent (const juce::var& e) override
    {
        sendEvent (e);
        posted = true;
    }
};

// Builds a 48 kHz session at 120 without timing or steps; tests that need those add them
// afterwards. The tracks are empty, since only their ids and count matter here. They are pushed
// one at a time because a unique_ptr cannot be copied out of an initializer list.
SongSession sessionWithStems (std::initializer_list<const char*> ids)
{
    SongSession session ("song", 0, 48000.0, 32, { 120.0, 120.0, std::nullopt, std::nullopt, false });
    for (const auto* id : ids)
        session.stems.push_back ({ id, std::make_unique<LoadedTrack>(), false });
    return session;
}

// Lists the property names in the order they were set, so comparing the joined string checks their
// order as well as their presence. An event that is not an object gives an empty list.
juce::StringArray keysOf (const juce::var& event)
{
    juce::StringArray keys;
    if (auto* object = event.getDynamicObject())
        for (const auto& property : object->getProperties())
            keys.add (property.name.toString());
    return keys;
}
} // namespace

// Each road's options against a song of click and pads (no stems): the clock, the gains, the tick
// and how SESSION_LOADED goes out.
TEST (SessionInstaller, EachRoadInstallsAStemlessSongItsOwnWay)
{
    const struct
    {
        const char* name;
        SessionInstaller::Options options;
        int64_t virtualLength;
        bool musicGain, forgets, posted;
        const char* keys;
    } rows[] = {
        { "load", SessionInstaller::Options::forLoad(), 94 * 48000, true, false, false, "action,trackCount,sampleRate,audioDuration,songId" },
        { "preload", SessionInstaller::Options::forPreload(), 94 * 48000, true, true, false,
          "action,trackCount,sampleRate,audioDuration,wasPreloaded,wasPreStretched,songId" },
        { "stretch cache", SessionInstaller::Options::forStretchCache(), 0, false, false, true,
          "action,trackCount,sampleRate,audioDuration,songId,wasPreloaded,wasPreStretched" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        RecordingClient client;
        // 94 seconds at 48 kHz. The load and preload rows expect this length as the clock. The
        // stretch cache row expects 0 although the same length is on offer, and as the client
        // starts at -1, that road must still set the clock.
        client.mixerLength = 94 * 48000;
        SessionInstaller (client).install (sessionWithStems ({}), row.options);
        EXPECT_EQ (client.virtualLength, row.virtualLength);
        // The comparison is true when the step was noted, so each row checks that a step is
        // missing as well as that it is present.
        EXPECT_EQ (client.indexOf ("music gain") < client.steps.size(), row.musicGain);
        EXPECT_EQ (client.indexOf ("ready, tick forgets") < client.steps.size(), row.forgets);
        EXPECT_EQ (client.posted, row.posted);
        EXPECT_EQ (keysOf (client.event).joinIntoString (","), row.keys);
        EXPECT_EQ ((int) client.event["trackCount"], 0);
    }
}

// The stems and the new tempo ratio are in place before any live-stretch check runs, and the
// road's last steps (the preload's counts) come before the answer.
TEST (SessionInstaller, StepsRunInTheirOrder)
{
    RecordingClient client;
    auto session = sessionWithStems ({ "keys", "bass" });
    session.tempo = { 120.0, 132.0, 132.0, 2.0f, true };
    // A default SongTiming is enough: having one in the session is what brings on the "timing"
    // step.
    session.timing = SongTiming {};
    // Hooks that note when the installer calls them, in the same list as the client's own steps,
    // so the order between the two can be checked.
    struct RecordingSteps final : SessionSteps
    {
        explicit RecordingSteps (RecordingClient& recorder) : client (recorder) {}
        // Notes the moment the hooks are destroyed. The client is declared before the session that
        // owns them, so it is still there to take the note.
        ~RecordingSteps() override { client.note ("steps gone"); }

        void buildStems (std::vector<SessionStem>& stems) override
        {
            client.note ("build stems");
            // Repeats an id the session already has. It is appended after "bass", so the list
            // becomes keys, bass, keys and the last one replaces the first.
            stems.push_back ({ "keys", std::make_unique<LoadedTrack>(), true });
        }
        void afterStems() override { client.note ("after stems"); }
        void afterTempo() override { client.note ("after tempo"); }
        void startPeaks() override { client.note ("peaks"); }
        void afterChain() override { client.note ("after chain"); }
        void afterReady() override { client.note ("counts"); }

        RecordingClient& client;
    };
    session.steps = std::make_unique<RecordingSteps> (client);
    SessionInstaller (client).install (std::move (session), SessionInstaller::Options::forPreload());

    // The steps live as long as the install: what they hold is let go once it has answered.
    const std::vector<std::string> expected { "timing", "build stems", "remove keys", "add keys", "remove bass", "add bass", "remove keys", "add keys",
                                              "after stems", "stretched", "tempo fields", "pitch", "semitones", "click bpm", "bpm", "live rule",
                                              "click bpm", "rearm", "after tempo", "active", "record", "peaks", "chain", "clock", "after chain",
                                              "music gain", "gains", "ready, tick forgets", "counts", "event", "steps gone" };
    // Compares the whole list, so an extra, missing or moved step fails the test. A step added to
    // the installer on purpose needs its place here too; "click bpm" is expected twice, before the
    // tempo is set and after the live rule.
    EXPECT_EQ (client.steps, expected);
    EXPECT_EQ ((int) client.event["trackCount"], 2); // the second "keys" replaced the first
}

TEST (SessionInstaller, TimingWaitsForASpeakingCountOnlyWhereTheRoadAllowsIt)
{
    // All four combinations: timing is deferred only when the option allows it and a count is
    // speaking.
    const struct { bool deferOption, countSpeaking, deferred; } rows[] = {
        { true, true, true }, { true, false, false }, { false, true, false }, { false, false, false }
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String ((int) row.deferOption) + "/" + juce::String ((int) row.countSpeaking));
        RecordingClient client;
        client.countSpeaking = row.countSpeaking;
        auto session = sessionWithStems ({ "keys" });
        session.timing = SongTiming {};
        // Starts from the load road and changes this single option, so the rows differ in nothing
        // else that the road decides.
        auto options = SessionInstaller::Options::forLoad();
        options.deferTimingWhileCountSpeaks = row.deferOption;
        // The value install returns says whether the timing was deferred, and it must agree with
        // the first step the client saw.
        EXPECT_EQ (SessionInstaller (client).install (std::move (session), options), row.deferred);
        EXPECT_EQ (client.steps.front(), row.deferred ? "timing deferred" : "timing");
    }

    // Without timing in the session (the decoding roads set it as their load began) none is installed.
    RecordingClient client;
    // With no timing there is nothing to defer, so the answer is false as well.
    EXPECT_FALSE (SessionInstaller (client).install (sessionWithStems ({ "keys" }), SessionInstaller::Options::forPreload()));
    EXPECT_EQ (client.indexOf ("timing"), client.steps.size());
}

// audioDuration in song seconds at the recorded tempo.
TEST (SessionInstaller, TheAnsweredDurationIsInSongTime)
{
    // The mixer rows follow (samples / 48000 - delay) * ratio: 96000 samples with a delay of 0.5
    // at ratio 2 give (2.0 - 0.5) * 2 = 3.0. The delay is left out at ratio 1, and also when it
    // exceeds the music: 12000 samples are 0.25 s, so the answer is 0.25 * 2 = 0.5 rather than a
    // negative time. The last row has a mixer length of 0, which shows that its rule takes the
    // client's 44100 samples and the session's stem ratio instead.
    const struct
    {
        const char* name;
        SessionInstaller::Options::Duration rule;
        int64_t mixerLength;
        double ratio, delay, stemRatio, seconds;
    } rows[] = {
        { "played at the recorded tempo", SessionInstaller::Options::Duration::mixerLength, 96000, 1.0, 0.5, 1.0, 2.0 },
        { "played faster", SessionInstaller::Options::Duration::mixerLength, 96000, 1.5, 0.0, 1.0, 3.0 },
        { "a stretcher delay comes off first", SessionInstaller::Options::Duration::mixerLength, 96000, 2.0, 0.5, 1.0, 3.0 },
        { "a delay longer than the music", SessionInstaller::Options::Duration::mixerLength, 12000, 2.0, 0.5, 1.0, 0.5 },
        { "the longest stem at the cached ratio", SessionInstaller::Options::Duration::longestStem, 0, 1.0, 0.0, 1.25, 44100.0 * 1.25 / 48000.0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        RecordingClient client;
        client.mixerLength = row.mixerLength;
        client.ratio = row.ratio;
        client.delay = row.delay;
        auto session = sessionWithStems ({ "keys" });
        // This ratio belongs to the session, while client.ratio is what the engine reports as
        // playing; each rule is expected to use its own.
        session.stemTempoRatio = row.stemRatio;
        auto options = SessionInstaller::Options::forLoad();
        options.duration = row.rule;
        SessionInstaller (client).install (std::move (session), options);
        EXPECT_DOUBLE_EQ ((double) client.event["audioDuration"], row.seconds);
    }
}

// Only the load road reports a stem id met twice.
TEST (SessionInstaller, AReplacedStemIsLoggedOnTheLoadRoad)
{
    // The same repeated id on two roads: both end with one stem, and only the number of log lines
    // differs.
    for (const auto& [options, lines] : { std::pair { SessionInstaller::Options::forLoad(), 1 },
                                          std::pair { SessionInstaller::Options::forPreload(), 0 } })
    {
        RecordingClient client;
        SessionInstaller (client).install (sessionWithStems ({ "keys", "keys" }), options);
        EXPECT_EQ (client.logLines.size(), lines);
        EXPECT_EQ (client.stemCount(), 1);
    }
}
} // namespace quorvelle::test

// A reader that may wait gets the id even while a writer holds the lock (it waited for the lock
// and copied, rather than giving up as a try-only reader does).
TEST (ActiveSession, AWaitingReaderAlwaysGetsTheIdWhileItIsRewritten)
{
    quorvelle::ActiveSession session;
    // The accented letters take two bytes each in UTF-8, so the copy is checked on text that is
    // longer in bytes than in characters.
    const auto id = juce::String::fromUTF8 ("song-\xc3\xa9t\xc3\xa9");
    // Set before the writer starts, so even the first read has an id to find.
    session.setActiveSongId (id);
    std::atomic<bool> done { false };
    // Rewrites the same id over and over: the lock stays contended while the right answer never
    // changes, so any other text read is an error.
    std::thread writer ([&]
    {
        while (! done.load())
            session.setActiveSongId (id);
    });

    int failed = 0, wrong = 0;
    char out[64];
    // Failures are counted and checked after the join. Leaving the test early from inside the loop
    // would destroy a thread that is still joinable, which ends the whole program.
    for (int i = 0; i < 200000; ++i)
    {
        if (! session.copyActiveSongId (out, sizeof (out)))
            ++failed;
        else if (juce::String::fromUTF8 (out) != id)
            ++wrong;
    }
    // Must come before the join, or the writer would loop forever and the join would never return.
    done = true;
    writer.join();
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (wrong, 0);
}

// The router's session flag follows the id: raised by a song, lowered by none, whatever came before.
TEST (ActiveSession, ThePresentFlagFollowsTheId)
{
    // Declared before the session, which is given its address, so the flag outlives it.
    std::atomic<bool> present { false };
    quorvelle::ActiveSession session { &present };
    // The steps run on one session, each from the state the last one left: raised, still raised by
    // another song, lowered, lowered again without change, then raised once more.
    const struct
    {
        const char* id;
        bool expected;
    } steps[] = { { "a", true }, { "b", true }, { "", false }, { "", false }, { "c", true } };
    for (const auto& step : steps)
    {
        session.setActiveSongId (step.id);
        EXPECT_EQ (present.load(), step.expected) << "after \"" << step.id << "\"";
        EXPECT_EQ (session.getActiveSongId(), juce::String (step.id));
    }
}
