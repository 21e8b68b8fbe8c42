/*
 * Checks play, pause, resume, stop and full reset with the real transport, counts, overlap and
 * click sections, and only their clients replaced. A request enters through Playback, which drives
 * those parts and asks the engine for the rest through a client that writes each request down, so
 * tests can check both state and order. No device runs: render() moves the song, while the
 * transition tests call runPhases() for the tick and put beginBlock() and endBlock() around what
 * an audio block would do. At 1000 Hz one sample is one millisecond.
 */
#include "audio/transport/Playback.h"
#include "audio/transport/CountStep.h"
#include "ClickSectionFixtures.h"

#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvelle
{
namespace
{
// Records what the transport operations ask of the engine, one short word per request, in order.
struct RecordingClient final : PlaybackClient
{
    // Some of the methods below, such as log() and startRegionVoices(), add nothing here, so an
    // empty list means only that none of the noted requests was made.
    std::vector<std::string> requests;
    bool ready = true;
    double rate = 1000.0;
    // Null until the harness's constructor body sets it; a call made while the members are still
    // being built reads position 0.
    SongTransportSource* source = nullptr;

    void note (const std::string& text) { requests.push_back (text); }

    void alignClickAndCuesAt (int offset) noexcept override { note ("align " + std::to_string (offset)); }
    void startBuiltCount() noexcept override { note ("count starts"); }
    void startRegionVoices() noexcept override {}
    void log (const juce::String&) override {}
    void sendEvent (const juce::var& event) override
    {
        // The word joins the event's action and message with a space, and tests compare the whole
        // text.
        note ("event " + event.getProperty ("action", {}).toString().toStdString() + " "
              + event.getProperty ("message", {}).toString().toStdString());
    }
    bool sessionReady() override { return ready; }
    int trackCount() override { return 0; }
    int numerator() override { return 4; }
    int denominator() override { return 4; }
    bool stemsCarryStftDelay() override { return false; }
    double deviceRate() override { return rate; }
    double sessionRate() noexcept override { return rate; }
    // The fixture's song chain is the transport itself.
    int64_t playedPositionSamples() noexcept override { return source != nullptr ? source->getNextReadPosition() : 0; }
    void auditLine (const char*) noexcept override {}
    // The request is noted and also carried out, so tests can check the real position as well as
    // the word. Times are written with two decimals, so 4 s reads as "position 4.00".
    void setSongChainPosition (double transportSeconds) override
    {
        note ("position " + juce::String (transportSeconds, 2).toStdString());
        if (source != nullptr)
            source->setPosition (transportSeconds);
    }
    void clearSongLockedDelay() override { note ("clear delay"); }
    void setCountInTiming (double, int, int, double) override { note ("count timing"); }
    void setCountInSubdivisionLevels (float, float) override {}
    // Gives transport seconds with no tempo mapping, so it equals song time only where the tempo
    // is unchanged.
    double tickSongTime() override { return source != nullptr ? source->getCurrentPosition() : 0.0; }
    // This word and the next one both start with "deferred", so a search by prefix has to tell
    // them apart.
    void applyPlainDeferredSetupNow (double songPosition) override { note ("deferred now " + juce::String (songPosition, 2).toStdString()); }
    void applyDeferredSetup (double songPosition) override { note ("deferred " + juce::String (songPosition, 2).toStdString()); }
    void transportResumed() override { note ("resumed"); }
    void silenceForFullReset() override { note ("silence"); }
};

// Answers with a fixed 120 bpm in 4/4 at 1 kHz, where song second 1.5 is sample 1500, and drops
// the rest.
struct QuietCounts final : CountsClient
{
    void log (const juce::String&) override {}
    void sendEvent (const juce::var&) override {}
    double deviceRate() override { return 1000.0; }
    double sessionRate() override { return 1000.0; }
    CountJumpTempo songTempo() override { return { 120.0, 4, 4, 0.0 }; }
    int64_t transportSampleForSongTime (double seconds) override { return (int64_t) (seconds * 1000.0); }
    bool transportRunning() override { return false; }
    void shutPlaybackGate() override {}
    // The function is thrown away, so whatever the counts put off for later never runs in these
    // tests.
    void callAfter (int, std::function<void()>) override {}
    void setCountHold (bool) noexcept override {}
    void setStandaloneActive (bool) noexcept override {}
    void seekToLanding (int64_t) noexcept override {}
    void rampMusic (float) noexcept override {}
};

// B's activation succeeds while `songB` is set (the first phase then runs while A plays).
struct QuietOverlap final : OverlapClient
{
    // One switch for two answers: it makes transportPlaying() true and lets activateSong()
    // succeed.
    bool songB = false;
    // B waits in the slot (its windows 0.1 s at 1 kHz) and a device renders elsewhere.
    std::optional<OverlaySession> session;
    bool devicesRender = false;

    void log (const juce::String&) override {}
    void auditLine (const char*) noexcept override {}
    void dumpAudio (const juce::String&) override {}
    double deviceRate() override { return 1000.0; }
    bool transportPlaying() override { return songB; }
    double msSinceSongEnded() override { return -1.0; }
    StandaloneCount standaloneCount() override { return StandaloneCount::none; }
    std::optional<OverlaySession> preloadedSession() override { return session; }
    // Only the answer tells the overlap that the song is active. Nothing is loaded and, with
    // placeSong() empty too, the harness's transport stays where it was.
    bool activateSong (const juce::String&, double) override { return songB; }
    void placeSong (double) override {}
    int64_t transportSampleOf (double) override { return 0; }
    HandoffLevels handoffLevels() override { return {}; }
    void unmuteInternalSources (bool, bool) override {}
    bool takeStandaloneCount() override { return false; }
    void applyDeferredSetup (double) override {}
    // Empty, so a hand-off made in a test does not start the harness's transport.
    void startTransportAt (int) noexcept override {}
    bool deviceRendersElsewhere() override { return devicesRender; }
    // No block renders here: what a block would owe stays owed.
    void waitForDeviceWhile (const std::function<bool()>&) override {}
    void waitForBlockInFlight() override {}
};


// The transport operations over ten seconds of silence at 1 kHz, with the real transport, counts,
// overlap and click sections beside them, no graph sources and no device.
struct Harness
{
    // 10000 samples at 1 kHz are the ten seconds. A new buffer holds undefined samples, which is
    // why the constructor clears it.
    juce::AudioBuffer<float> samples { 2, 10000 };
    // `false` means that the samples are not copied, so the buffer has to be declared first and
    // live longer, and clearing it later still reaches this source.
    juce::MemoryAudioSource memory { samples, false };
    SongTransportSource source;
    // These four stay null, so each test also runs the operations without any graph source.
    std::unique_ptr<CosineSmoothedGainAudioSource> noGain;
    std::unique_ptr<MetronomeAudioSource> noMetronome;
    std::unique_ptr<CueAudioSource> noCue;
    std::unique_ptr<CountInAudioSource> noCountIn;
    // Transport and Playback are given these same flags, so a test can set one before a request
    // and read what the request did to it. They must be declared before both.
    std::atomic<bool> playbackGate { false }, countInRunning { false }, standaloneCountInActive { false };
    RecordingClient client;
    QuietCounts countsClient;
    QuietOverlap overlapClient;
    test::QuietClickSectionsClient clickSectionsClient;
    Counts counts { countsClient };
    // The counts' own source: a count jump's count switches it on (the graph's sources are absent).
    CountInAudioSource jumpCountIn;
    Overlap overlap { overlapClient };
    ClickSections clickSections { clickSectionsClient };
    // Takes the count phase flag out of `counts` and is then passed on to `playback`, so these
    // three have to keep their order.
    Transport transport { source, noGain, playbackGate, counts.countPhaseFlag(), client };
    Playback playback { client,
                        { source, noMetronome, noCue, noCountIn, playbackGate, countInRunning, standaloneCountInActive },
                        transport, counts, overlap, clickSections };

    Harness()
    {
        samples.clear();
        source.setSource (&memory);
        source.prepareToPlay (64, 1000.0);
        client.source = &source;
        counts.attach (&jumpCountIn, nullptr, nullptr);
    }
    // Lets go of the memory source while all members still exist.
    ~Harness() { source.setSource (nullptr); }

    // Renders `count` samples of the transport, as the device would.
    void render (int count)
    {
        // The rendered audio is thrown away; what counts is that the position moves on, so 500
        // samples take the song from 2.0 s to 2.5 s.
        juce::AudioBuffer<float> block (2, count);
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
    }
    // A count jump that holds the music, its count speaking, with its landing at `landing`.
    void armCountJumpAt (int64_t landing)
    {
        // `landing` is a sample position, so 1234 means 1.234 s. It is reported through the
        // counts' step, the way a running count would give it.
        counts.markCountJumpPrimedForTesting (true);
        counts.setBoundaryCountJump (true);
        counts.step().onCountPosition (landing, 0.0);
    }
    // Matches whole requests, so "deferred 0.00" is not found in "deferred now 0.00". It tells
    // that a request was made, not how often or when.
    bool said (const std::string& request) const
    {
        return std::find (client.requests.begin(), client.requests.end(), request) != client.requests.end();
    }
};

// A negative start names no position; the table of refused plays uses -1.0 for that.
Playback::PlayRequest playAt (double startPosition)
{
    Playback::PlayRequest request;
    request.startPosition = startPosition;
    return request;
}

TEST (Playback, APlainPlayStartsAtItsSongTimeInTransportTime)
{
    Harness h;
    // 150 / 120 makes the ratio 1.25, so song time and transport time differ and a missing
    // conversion would show as "position 5.00".
    h.transport.setTempo (120.0, 150.0);

    h.playback.play (playAt (5.0));

    // Five seconds of the song at 1.25 times its tempo lie four seconds into the transport.
    EXPECT_TRUE (h.said ("position 4.00"));
    EXPECT_TRUE (h.source.isPlaying());
    EXPECT_TRUE (h.playbackGate.load());
    EXPECT_FALSE (h.countInRunning.load());
    // The phase is 0 when stopped, 1 while a count speaks and 2 once the song itself plays.
    EXPECT_EQ (h.counts.countPhase(), 2);
    // -1.0 stands for no seek waiting.
    EXPECT_EQ (h.transport.pendingSeekSeconds, -1.0);
    EXPECT_TRUE (h.transport.snapshot().playing);
    EXPECT_TRUE (h.said ("event DEBUG_LOG Play command executed. Is playing: true"));
}

TEST (Playback, APlayWithoutAReadySessionChangesNothing)
{
    Harness h;
    h.client.ready = false;
    h.playback.play (playAt (1.0));
    EXPECT_FALSE (h.source.isPlaying());
    EXPECT_FALSE (h.playbackGate.load());
    EXPECT_EQ (h.counts.countPhase(), 0);
    // The whole list is compared, so the refusal may send its message and nothing else: no stop
    // and no move of the song.
    EXPECT_EQ (h.client.requests, std::vector<std::string> { "event DEBUG_LOG Cannot play: session not ready" });
}

TEST (Playback, APlayWhilePlayingOrCountingIsRefusedUnlessItNamesWhereToStart)
{
    struct Row
    {
        const char* name;
        bool playing;        // the transport runs already
        int phase;           // the count phase before the play (1: play's own count speaks)
        double startPosition;
        bool forceCountIn;
        bool stoppedFirst;
    };
    const Row rows[] = {
        { "counting, plain play", false, 1, -1.0, false, false },
        { "playing, plain play", true, 2, -1.0, false, false },
        { "counting, play at a position", false, 1, 3.0, false, true },
        { "playing, play at a position", true, 2, 3.0, false, true },
        { "playing, play with a count-in", true, 2, -1.0, true, true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Harness h;
        if (row.playing)
        {
            // Starts far from both expected new starts, 3.0 and 0.0, so a position left over from
            // the old play cannot pass for the new one.
            h.playback.play (playAt (7.0));
            h.render (100);
        }
        // In the counting rows the transport stands still, so this phase alone has to make a plain
        // play be refused.
        h.counts.setCountPhase (row.phase);
        h.client.requests.clear();

        auto request = playAt (row.startPosition);
        request.forceCountIn = row.forceCountIn;
        h.playback.play (request);

        // The message of stop() is the sign that the old play was ended before the new one began.
        EXPECT_EQ (h.said ("event DEBUG_LOG Stop called (Position Reset)"), row.stoppedFirst);
        if (row.stoppedFirst)
        {
            // The stale play went first (the song chain back at 0), then the new one started.
            EXPECT_TRUE (h.source.isPlaying());
            EXPECT_EQ (h.counts.countPhase(), 2);
            // The row with a count-in names no position (-1.0) and so starts at 0. Because the
            // harness has no count-in source, the song is already playing when play() returns,
            // even with a count asked for.
            EXPECT_NEAR (h.source.getCurrentPosition(), juce::jmax (row.startPosition, 0.0), 1.0e-9);
        }
        else
        {
            EXPECT_EQ (h.source.isPlaying(), row.playing);
            EXPECT_EQ (h.counts.countPhase(), row.phase);
            // front() is evaluated only when the check fails, and then the list has an entry to
            // show.
            EXPECT_TRUE (h.client.requests.empty()) << h.client.requests.front();
        }
    }
}

TEST (Playback, PauseKeepsThePositionAndResumePlaysOnFromIt)
{
    Harness h;
    h.playback.play (playAt (2.0));
    h.render (500);
    const auto before = h.source.getCurrentPosition();
    ASSERT_NEAR (before, 2.5, 1.0e-9);

    h.playback.pause();
    EXPECT_FALSE (h.source.isPlaying());
    EXPECT_FALSE (h.playbackGate.load());
    EXPECT_EQ (h.counts.countPhase(), 0);
    EXPECT_NEAR (h.source.getCurrentPosition(), before, 1.0e-9);
    EXPECT_FALSE (h.transport.snapshot().playing);
    // 2.5 s at 1 kHz. The published snapshot keeps the paused position, unlike after a stop, where
    // it reads 0.
    EXPECT_EQ (h.transport.snapshot().positionSamples, 2500);
    EXPECT_TRUE (h.said ("deferred now 2.50")) << "a plain activation's setup applies at the paused song time";

    h.playback.resume();
    EXPECT_TRUE (h.source.isPlaying());
    EXPECT_TRUE (h.playbackGate.load());
    EXPECT_EQ (h.counts.countPhase(), 2);
    EXPECT_NEAR (h.source.getCurrentPosition(), before, 1.0e-9);
    EXPECT_TRUE (h.transport.snapshot().playing);
    EXPECT_TRUE (h.said ("resumed"));

    // A second resume while playing does nothing.
    h.client.requests.clear();
    h.playback.resume();
    EXPECT_TRUE (h.client.requests.empty());
}

TEST (Playback, StopEndsEveryCountAndGoesBackToTheTop)
{
    // The end state must be the same from idle, from a speaking count and from a playing song, so
    // each run differs only in the phase and the running flag that goes with it.
    for (const int phase : { 0, 1, 2 })
    {
        SCOPED_TRACE ("phase " + std::to_string (phase));
        Harness h;
        h.playback.play (playAt (4.0));
        h.render (100);
        h.armCountJumpAt (1234);
        // Both marks are set again after arming, so that the view checked below has armed,
        // boundary and primed all true at once.
        h.counts.setBoundaryCountJump (true);
        h.counts.markCountJumpPrimedForTesting (true);
        h.counts.startCountRegionVoice (120.0, 4, 4, 1.0, 2.0, 0.0, -1.0, false, {}, 1000.0);
        h.counts.setCountPhase (phase);
        h.countInRunning = phase == 1;
        h.standaloneCountInActive = true;
        // Set to a real time so that the -1.0 expected later can only come from the stop.
        h.transport.pendingSeekSeconds = 3.0;
        const auto before = h.counts.countJumpView();
        // Makes sure that there is something to clear; otherwise the checks after the stop could
        // pass on values that were never set.
        ASSERT_TRUE (before.armed && before.boundary && before.primed && before.landing == 1234 && before.regionStart == 1.0);

        h.playback.stop();

        EXPECT_FALSE (h.source.isPlaying());
        EXPECT_FALSE (h.playbackGate.load());
        EXPECT_FALSE (h.countInRunning.load());
        EXPECT_FALSE (h.standaloneCountInActive.load());
        EXPECT_EQ (h.counts.countPhase(), 0);
        const auto jump = h.counts.countJumpView();
        EXPECT_FALSE (jump.armed);
        EXPECT_FALSE (jump.boundary);
        EXPECT_FALSE (jump.primed);
        EXPECT_EQ (jump.landing, -1);
        EXPECT_EQ (jump.regionStart, -1.0);
        EXPECT_EQ (jump.regionEnd, -1.0);
        EXPECT_EQ (h.transport.pendingSeekSeconds, -1.0);
        EXPECT_NEAR (h.source.getCurrentPosition(), 0.0, 1.0e-9);
        EXPECT_TRUE (h.said ("clear delay"));
        EXPECT_EQ (h.transport.snapshot().positionSamples, 0);
        EXPECT_FALSE (h.transport.snapshot().playing);
    }
}

TEST (Playback, TheStopInsideTheNextSongsActivationKeepsItsCounts)
{
    Harness h;
    h.playback.play (playAt (1.0));
    h.overlap.transitionPreloadArmed = true;
    // Marks the stop as one made from within the next song's activation. The counts then belong to
    // the song coming in, so they must outlive the stop of the old one.
    h.overlap.activatingSong = true;
    h.armCountJumpAt (0);
    h.counts.setCountPhase (1);
    h.countInRunning = true;

    h.playback.stop();

    EXPECT_FALSE (h.source.isPlaying());
    EXPECT_FALSE (h.playbackGate.load());
    // The transport and the gate have stopped as usual, but the phase, the running count, the
    // armed jump and the preload mark stay as they were set above.
    EXPECT_EQ (h.counts.countPhase(), 1);
    EXPECT_TRUE (h.countInRunning.load());
    EXPECT_TRUE (h.counts.isCountJumpArmed());
    EXPECT_TRUE (h.overlap.transitionPreloadArmed);
    EXPECT_FALSE (h.said ("deferred now 0.00"));
}

TEST (Playback, PauseMidTransitionGivesItUpAndKeepsAnArmedSongsSetup)
{
    struct Row
    {
        const char* name;
        bool armed, handoffDone;
        const char* setupAt; // where the kept setup puts the click, or null for none
    };
    const Row rows[] = {
        { "scheduled only", false, false, nullptr },
        // B stays where its opening was heard (its start), not where it was placed to take over.
        { "armed, waiting for the hand-off", true, false, "deferred 6.00" },
        { "armed and handed off", true, true, "deferred 1.50" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Harness h;
        h.playback.play (playAt (1.0));
        // From 1.0 s, 500 samples bring the song to 1.5 s, the time passed to runPhases() below.
        h.render (500);
        std::array<OverlaySampleSource, 3> overlays;
        h.overlap.attach ({ nullptr, nullptr, nullptr, nullptr, nullptr, { &overlays[0], &overlays[1], &overlays[2] } });
        h.overlap.schedule ("b", 6.0, 0.0, false, 5.0, false);
        auto& step = h.overlap.step();
        if (row.armed)
        {
            // The first phase prepares B's opening; a block starts it; the tick activates B behind
            // it and arms the hand-off where the opening ends (B starts at 6.1 s).
            h.overlapClient.songB = true;
            h.overlapClient.devicesRender = true;
            h.overlapClient.session = OverlaySession { "b", 1000.0, 120.0, 0.0, false, 1, nullptr, [] (OverlayLayer, double, double)
                                                       {
                                                           // 100 samples make an opening of 0.1 s, so it ends
                                                           // at 6.0 + 0.1 = 6.1 s of the next song. The buffer
                                                           // is cleared because a new one holds undefined
                                                           // samples.
                                                           auto window = std::make_unique<juce::AudioBuffer<float>> (2, 100);
                                                           window->clear();
                                                           return window;
                                                       } };
            // The order matters: the first call prepares the opening, a block has to begin it, and
            // only then can the second call activate the song and arm the hand-off. The asserts
            // end the row's test where that chain breaks.
            ASSERT_TRUE (h.overlap.runPhases (1.5));
            step.beginBlock();
            ASSERT_TRUE (step.openingWaits());
            step.beginOpening (0);
            step.endBlock();
            ASSERT_TRUE (h.overlap.runPhases (1.5));
            step.beginBlock(); // takes the plan
            step.endBlock();
        }
        if (row.handoffDone)
        {
            // A router block hands off at the opening's end; its report waits for the tick.
            step.beginBlock();
            ASSERT_TRUE (step.waitsForHandoff());
            // The tick does not run after this, so pause() itself has to deal with a hand-off that
            // no tick has taken in yet.
            step.handOff (0, HandoffCue::overlayEnd);
            step.endBlock();
        }

        h.playback.pause();

        EXPECT_TRUE (h.overlap.transitionSongId.isEmpty());
        EXPECT_FALSE (h.overlap.transitionArmed);
        EXPECT_FALSE (h.overlap.handedOff());
        std::vector<std::string> kept;
        // Leaves out "deferred now", the plain setup, which shares its first word with the setup
        // kept for an armed song.
        for (const auto& request : h.client.requests)
            if (request.rfind ("deferred ", 0) == 0 && request.rfind ("deferred now", 0) != 0)
                kept.push_back (request);
        // Comparing lists also checks the number: one kept setup, or none. After the hand-off it
        // is at 1.50, where the harness's transport still stands because the quiet overlap client
        // moves nothing; before it, at the song's start of 6.00.
        EXPECT_EQ (kept, row.setupAt != nullptr ? std::vector<std::string> { row.setupAt } : std::vector<std::string> {});
        EXPECT_FALSE (h.source.isPlaying());
    }
}

TEST (Playback, TheCountInCompletionStartsTheSongOnlyWhilePlaysCountOwnsIt)
{
    for (const bool open : { true, false })
    {
        SCOPED_TRACE (open ? "play's count" : "a standalone count");
        Harness h;
        // `true` gives the count to play and `false` leaves it standalone. Phase and running flag
        // are the same in both runs, so ownership alone decides the result.
        h.counts.takeOverCountIn (open);
        h.counts.setCountPhase (1);
        h.countInRunning = true;
        // The offset of the count's end has to reach the client unchanged, as "align 37", so that
        // click and cues line up with the sample where the song starts.
        h.counts.countInState.completionOffset = 37;

        h.playback.step().onCountInComplete();

        EXPECT_EQ (h.source.isPlaying(), open);
        EXPECT_EQ (h.playbackGate.load(), open);
        // A standalone count that completes is left alone here: its running flag stays set and its
        // phase stays 1.
        EXPECT_EQ (h.countInRunning.load(), ! open);
        EXPECT_EQ (h.counts.countPhase(), open ? 2 : 1);
        EXPECT_EQ (h.said ("align 37"), open);
    }
}

TEST (Playback, AFullResetStopsThenSilencesTheRest)
{
    Harness h;
    h.playback.play (playAt (1.0));
    h.client.requests.clear();
    h.playback.fullReset();
    EXPECT_FALSE (h.source.isPlaying());
    const auto& r = h.client.requests;
    // A request that is missing gives the list's size as its index. The assert shows that
    // "silence" is there, and the stop's index being smaller then shows that the stop is there
    // too.
    const auto stopAt = std::find (r.begin(), r.end(), "event DEBUG_LOG Stop called (Position Reset)") - r.begin();
    const auto silenceAt = std::find (r.begin(), r.end(), "silence") - r.begin();
    ASSERT_LT (silenceAt, (long) r.size());
    EXPECT_LT (stopAt, silenceAt);
}
} // namespace
} // namespace quorvelle

namespace quorvelle
{
// A request of the user while the next song waits for its hand-off, song A at its end: its opening
// heard and B not made active yet, or B active behind its opening and armed to take over. A stop
// ends the transition there (B, once active, keeps its setup and stands); a play or a resume finds
// the hand-off playing and leaves it be (B's opening is not heard twice).
TEST (Playback, AStopPlayOrResumeWhileTheNextSongWaitsForItsHandOffIsDoneAsAtAnyOtherMoment)
{
    enum class Request { stop, play, resume };
    const struct
    {
        const char* name;
        bool active;
        Request request;
    } rows[] = {
        { "opening heard, stop", false, Request::stop },   { "B armed, stop", true, Request::stop },
        { "opening heard, play", false, Request::play },   { "B armed, play", true, Request::play },
        { "opening heard, resume", false, Request::resume }, { "B armed, resume", true, Request::resume },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Harness h;
        h.playback.play (playAt (1.0));
        h.render (500);
        std::array<OverlaySampleSource, 3> overlays;
        h.overlap.attach ({ nullptr, nullptr, nullptr, nullptr, nullptr, { &overlays[0], &overlays[1], &overlays[2] } });
        h.overlap.schedule ("b", 6.0, 0.0, false, 5.0, false);
        auto& step = h.overlap.step();
        h.overlapClient.songB = true;
        h.overlapClient.devicesRender = true;
        h.overlapClient.session = OverlaySession { "b", 1000.0, 120.0, 0.0, false, 1, nullptr, [] (OverlayLayer, double, double)
                                                   {
                                                       // 1000 samples make this opening a full second,
                                                       // against 0.1 s in the pause test.
                                                       auto window = std::make_unique<juce::AudioBuffer<float>> (2, 1000);
                                                       window->clear();
                                                       return window;
                                                   } };
        // The first phase prepares B's opening; A ends and a block starts the opening.
        ASSERT_TRUE (h.overlap.runPhases (1.5));
        // With the transport stopped, a play or resume cannot be turned away because the song is
        // running; the pending hand-off has to be the reason.
        h.source.stopAtOnce();
        step.beginBlock();
        ASSERT_TRUE (step.openingWaits());
        step.beginOpening (0);
        step.endBlock();
        if (row.active)
        {
            // The tick makes B active behind its opening and arms the hand-off; a block takes it.
            ASSERT_TRUE (h.overlap.runPhases (1.5));
            ASSERT_TRUE (h.overlap.transitionArmed);
            step.beginBlock();
            step.endBlock();
        }
        // Pending in both stages, from the moment the opening is heard until the hand-off, whether
        // or not the next song is active yet.
        ASSERT_TRUE (h.overlap.handoffPending());
        // Drops what the first play asked for, so the searches below see only what this request
        // caused.
        h.client.requests.clear();

        if (row.request == Request::stop)
            h.playback.stop();
        else if (row.request == Request::play)
            h.playback.play ({});
        else
            h.playback.resume();

        // A new block is begun before the step is asked, so that its answers reflect what the
        // request has changed.
        step.beginBlock();
        if (row.request == Request::stop)
        {
            EXPECT_FALSE (h.overlap.handoffPending()) << "the hand-off ends";
            EXPECT_FALSE (h.overlap.transitionArmed);
            EXPECT_FALSE (h.overlap.transitionPreloadArmed);
            EXPECT_FALSE (step.waitsForHandoff()) << "no block hands off";
            EXPECT_FALSE (step.openingWaits());
            // The stop has put the transport back to 0, so the kept setup goes there. Before
            // activation the next song has no setup to keep, and the word must be absent.
            EXPECT_EQ (h.said ("deferred 0.00"), row.active) << "B, once active, keeps its setup where it stands";
        }
        else
        {
            EXPECT_TRUE (h.overlap.handoffPending()) << "the hand-off goes on";
            EXPECT_EQ (h.overlap.transitionArmed, row.active);
            EXPECT_EQ (step.waitsForHandoff(), row.active);
            // Going back to the top would be the trace of a normal start, which must not happen
            // under a waiting hand-off.
            EXPECT_FALSE (h.said ("position 0.00")) << "B is not moved back to its top";
        }
        step.endBlock();
        // No row carries out the hand-off, so the transport must still stand after a play or a
        // resume as well as after a stop.
        EXPECT_FALSE (h.source.isPlaying()) << "nothing starts the song but the hand-off";
    }
}
} // namespace quorvelle
