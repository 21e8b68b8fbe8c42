// MIDI clock and MIDI timecode out of the engine's own blocks, on the Virtual device's manual clock
// with odd blocks: a ramp stem tells, sample by sample, which song sample the device played, so
// every pulse and every timecode is checked against what was heard at its stamp, through a tempo
// ramp of the beat map and loop wraps inside blocks. And the audio thread's part neither allocates
// nor waits.
#include "EngineTransportFixture.h"

#include "audio/engine/AudioEngine.h"
#include "audio/engine/Midi.h"
#include "audio/engine/SyncOut.h"
#include "RecordingMidiPorts.h"
#include "audio/graph/MultiBusRouter.h"
#include "platform/TimedMidiOutput.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/WaitUntil.h"

#include <ableton/Link.hpp>

#include <cmath>
#include <iostream>
#include <map>
#include <mutex>

namespace quorvelle::test
{
namespace
{
// Beats speeding up from 100 to 140 bpm over 16 beats, then steady, numbered in 4/4.
std::vector<double> rampBeats (double seconds)
{
    std::vector<double> beats;
    double t = 0.0;
    for (int i = 0; t < seconds; ++i)
    {
        beats.push_back (t);
        t += 60.0 / (i < 16 ? 100.0 + 40.0 * i / 16 : 140.0);
    }
    return beats;
}

// Pulse `pulse` (24ths of a quarter from the first beat) in song seconds, from the beats alone.
double pulseTime (const std::vector<double>& beats, int64_t pulse)
{
    const auto b = std::clamp<int64_t> (pulse / 24, 0, (int64_t) beats.size() - 2);
    return beats[(size_t) b] + (double) (pulse - b * 24) / 24.0 * (beats[(size_t) b + 1] - beats[(size_t) b]);
}
} // namespace

class EngineSync : protected RecordingPortsFirst, public EngineTransportTest
{
protected:
    static constexpr int musicChannel = 2;
    static constexpr int rampLength = 12 * 48000;

    SyncOut& syncOut() { return dynamic_cast<AudioEngine&> (engine).getSyncOut(); }

    // The count device at `block`, the click silenced, "drums" alone on output 2 playing a ramp,
    // the beat map of `beats`, clock on one output and 29.97 drop-frame timecode on the other.
    void setUpSong (int block, const std::vector<double>& beats)
    {
        defineCountDevice();
        openDevice (countDevice, block, 8);
        engine.setMetronomeVolume (-100.0f);
        engine.getRouter().setRouting ("drums", musicChannel, false);
        ramp.setSize (2, rampLength);
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < rampLength; ++k)
                ramp.setSample (c, k, (float) (k + 1) / (float) rampLength);
        addStem ("d", "drums", ramp);
        engine.activateSongForTesting ("song-1", rate, 120.0, 40.0);
        std::vector<int32_t> numbers;
        for (size_t i = 0; i < beats.size(); ++i)
            numbers.push_back ((int32_t) (i % 4) + 1);
        engine.getGraphForTesting().getMetronome().setBeatmap (beats, numbers);

        ASSERT_TRUE (syncOut().setOutputs ({ { "clock-out", true, false, 0.0 }, { "mtc-out", false, true, 0.0 } }).isEmpty());
        syncOut().setTimecodeRate (MtcGenerator::Rate::fps2997drop);
        // Due at once: the manual clock renders far faster than the device would play.
        syncOut().setDeviceLatencySamples (-1000 * (int) rate);
        devices().clearCaptured (deviceName);
        base = engine.getRouter().deviceSamples.load();
        blockSize = block;
    }

    void renderTo (int64_t samples) { render ((int) ((samples - captured() + blockSize - 1) / blockSize)); }

    // The song sample the device played at stamp `sample`.
    double songSampleAt (int64_t sample) const
    {
        const auto y = devices().getCaptured (deviceName, musicChannel);
        const auto i = (size_t) (sample - base);
        return i < y.size() ? std::round ((double) y[i] * rampLength) - 1.0 : -1.0;
    }

    std::vector<platform::RecordingMidiOutputPort::Sent> sentTo (const juce::String& id, size_t atLeast)
    {
        auto* port = ports->port (id);
        EXPECT_NE (port, nullptr);
        if (port == nullptr)
            return {};
        EXPECT_TRUE (port->waitForCount (atLeast, 20000));
        EXPECT_TRUE (syncOut().getSender().waitUntilSent (20000));
        return port->sent();
    }

    // 29.97 drop-frame timecode against the song second heard at each stamp (`heardAt`; by default
    // the song's ramp): every full frame names the frame heard, every complete cycle of quarter
    // frames is within a quarter frame of it.
    void expectTimecodeOnWhatWasHeard (const std::vector<platform::RecordingMidiOutputPort::Sent>& timecode, int& fullFrames, int& cycles,
                                       std::function<double (int64_t)> heardAt = {})
    {
        if (! heardAt)
            heardAt = [this] (int64_t sample) { return songSampleAt (sample) / rate; };
        const double fps = 30000.0 / 1001.0;
        int pieces[8] {}, inOrder = 0;
        for (const auto& m : timecode)
        {
            if (m.bytes[0] == 0xf0)
            {
                ++fullFrames;
                inOrder = 0;
                const int minutes = (m.bytes[5] & 0x1f) * 60 + m.bytes[6];
                const auto frame = ((int64_t) minutes * 60 + m.bytes[7]) * 30 + m.bytes[8] - 2 * (minutes - minutes / 10);
                EXPECT_EQ (frame, (int64_t) std::floor (heardAt (m.sample) * fps + 1.0e-6)) << "full frame at " << m.sample;
                continue;
            }
            ASSERT_EQ (m.bytes[0], 0xf1);
            const int piece = m.bytes[1] >> 4;
            pieces[piece] = m.bytes[1] & 0x0f;
            inOrder = piece == 0 ? 1 : (inOrder == piece ? inOrder + 1 : 0);
            if (piece != 7 || inOrder != 8)
                continue;
            const int minutes = (pieces[6] | ((pieces[7] & 1) << 4)) * 60 + (pieces[4] | (pieces[5] << 4));
            const auto frame = ((int64_t) minutes * 60 + (pieces[2] | (pieces[3] << 4))) * 30 + (pieces[0] | (pieces[1] << 4)) - 2 * (minutes - minutes / 10);
            EXPECT_EQ ((pieces[7] >> 1) & 3, 2) << "29.97 drop-frame";
            const auto heard = heardAt (m.sample);
            EXPECT_LE (std::abs ((double) (frame + 2) / fps - heard) * fps, 0.25 + fps / rate * 1.5) << "cycle ending at " << m.sample;
            ++cycles;
        }
    }

    juce::AudioBuffer<float> ramp;
    int blockSize = 512;
    int64_t base = 0;
};

TEST_F (EngineSync, ClockPulsesAndTimecodeMatchWhatTheDevicePlayedThroughARampAndLoopWraps)
{
    const auto beats = rampBeats (14.0);
    setUpSong (441, beats);
    engine.setLoopRegion (3.0, 5.0, true);
    engine.play (false, false, 0.0, {}, false, -1, -1, -1, -1);
    renderTo (8 * 48000 + 24000);

    // The clock as a follower reads it.
    const auto clock = sentTo ("clock-out", 300);
    bool running = false;
    int64_t position = 0;
    int pulses = 0, starts = 0, continues = 0, stops = 0;
    for (const auto& m : clock)
    {
        ASSERT_GE (m.sample, base);
        switch (m.bytes[0])
        {
            case MidiClockGenerator::start: running = true; position = 0; ++starts; break;
            case MidiClockGenerator::continueMessage: running = true; ++continues; break;
            case MidiClockGenerator::stop: running = false; ++stops; break;
            case MidiClockGenerator::songPosition: position = 6 * (m.bytes[1] | (m.bytes[2] << 7)); break;
            case MidiClockGenerator::clock:
                if (running)
                {
                    const auto heard = songSampleAt (m.sample);
                    ASSERT_GE (heard, 0.0) << "pulse beyond the capture";
                    EXPECT_NEAR (heard, pulseTime (beats, position) * rate, 1.5) << "pulse " << position << " at " << m.sample;
                    ++position;
                    ++pulses;
                }
                break;
            default: ADD_FAILURE() << "unexpected status " << (int) m.bytes[0];
        }
    }
    EXPECT_EQ (starts, 1);
    // 0-5 s, then 3-5 s twice in the 8.5 s rendered: two wraps, each Stop, Song Position, Continue.
    EXPECT_EQ (stops, 2);
    EXPECT_EQ (continues, 2);
    EXPECT_GT (pulses, 8 * 40);

    // The timecode: each cycle names the frame a follower holds when its last piece arrives.
    int fullFrames = 0, cycles = 0;
    expectTimecodeOnWhatWasHeard (sentTo ("mtc-out", 100), fullFrames, cycles);
    EXPECT_EQ (fullFrames, 3) << "the start and each wrap";
    EXPECT_GT (cycles, 100);
}

// A count-in before the song: pulses at the count's tempo from the count's first sample, no Start
// until the song's first sample is heard, then Start and the song's pulses on its beats, the grid
// running on without a gap (count and song at 120 bpm); the timecode starts with the song.
TEST_F (EngineSync, TheClockCountsInAtTheCountsTempoAndStartsOnTheSongsFirstSample)
{
    std::vector<double> beats;
    for (int i = 0; i < 28; ++i)
        beats.push_back (i * 0.5);
    setUpSong (441, beats);
    loadCountSamples();
    engine.play (true, true, 0.0, {}, false, 120.0, 4, 4, -1.0);
    const auto length = engine.getGraphForTesting().getCountIn().getLength();
    ASSERT_GT (length, 0) << "no count was built";
    renderTo (length + 3 * 48000);

    const auto songStart = firstSound (musicChannel);
    ASSERT_GT (songStart, length - 441) << "the song waits for the count";
    const auto countStart = songStart - length;
    const auto clock = sentTo ("clock-out", (size_t) (length / 1000 + 100));
    int64_t counted = 0, songPulses = 0;
    bool started = false;
    for (const auto& m : clock)
    {
        const auto at = m.sample - base;
        if (m.bytes[0] == MidiClockGenerator::start)
        {
            EXPECT_FALSE (started);
            EXPECT_NEAR ((double) at, (double) songStart, 1.0) << "Start on the song's first sample";
            started = true;
            continue;
        }
        ASSERT_EQ (m.bytes[0], MidiClockGenerator::clock) << "only Start and pulses";
        if (! started)
        {
            // 24 a quarter at 120 bpm: one every 1000 samples from the count's first.
            EXPECT_NEAR ((double) at, (double) (countStart + counted * 1000), 1.0) << "count pulse " << counted;
            ++counted;
            continue;
        }
        const auto heard = songSampleAt (m.sample);
        ASSERT_GE (heard, 0.0) << "pulse beyond the capture";
        EXPECT_NEAR (heard, pulseTime (beats, songPulses) * rate, 1.5) << "song pulse " << songPulses;
        ++songPulses;
    }
    EXPECT_TRUE (started);
    EXPECT_EQ (counted * 1000, length) << "every pulse of the count, none of the song's before it";
    EXPECT_GT (songPulses, 2 * 48);

    int fullFrames = 0, cycles = 0;
    const auto timecode = sentTo ("mtc-out", 50);
    ASSERT_FALSE (timecode.empty());
    EXPECT_GE (timecode.front().sample - base, songStart - 1) << "no timecode while the count speaks";
    expectTimecodeOnWhatWasHeard (timecode, fullFrames, cycles);
    EXPECT_EQ (fullFrames, 1);
    EXPECT_GT (cycles, 40);
}

// A gapless hand-off to the next song, its transport starting inside a block on the sample the
// count before it ends: a standalone count leads B from its start (Start), B's count overlay (B's
// 0.6 .. 1.2 s over A's end) leads it from 1.2 s (Song Position Pointer and Continue). From the
// hand-off sample on, the clock is B's (pulses on B's beats, a beat every 0.6 s) and the timecode
// B's song time, with a full frame there.
class EngineSyncHandOff : public EngineSync, public testing::WithParamInterface<bool>
{
};

TEST_P (EngineSyncHandOff, LocatesTheClockAndTimecodeOnTheNextSongsFirstSample)
{
    std::vector<double> beats;
    for (int i = 0; i < 28; ++i)
        beats.push_back (i * 0.5);
    loadCountSamples();
    const bool countLeads = GetParam();
    {
        setUpSong (441, beats);
        engine.play (false, false, 0.0, {}, false, -1, -1, -1, -1);
        renderTo (48000);
        preloadRampSong ("song-B", 8.0, 0.6);
        const double bStart = countLeads ? 0.0 : 1.2;
        int64_t handOff = 0;
        engine.scheduleOverlapTransition ("song-B", bStart, 0.0, false, 5.0, false);
        if (countLeads)
        {
            const auto countStart = captured();
            engine.startStandaloneCountIn (240.0, 4, 4, "", true, false, -1.0f, -1.0f);
            handOff = countStart + engine.getGraphForTesting().getCountIn().getLength();
        }
        else
        {
            handOff = captured() + (int64_t) (0.6 * rate);
            engine.startCountOverlay (0.6, 1.2, true);
        }
        // The tick's first phase stops A.
        tickRenderingTheStopBlock();
        renderTo (handOff + 2 * 48000);
        ASSERT_NE (handOff % 441, 0) << "the hand-off falls inside a block";

        // B plays on from the hand-off sample (its ramp holds its sample number mod 32768).
        const auto music = devices().getCaptured (deviceName, musicChannel);
        const auto bFirst = (int64_t) std::llround (bStart * rate);
        for (const int64_t j : { 0, 1, 441, 30000 })
            EXPECT_EQ (std::llround (music[(size_t) (handOff + j)] * 32768.0), (bFirst + j) % 32768) << "B's sample at hand-off + " << j;
        // The messages' stamps count the device's samples; the capture began at `base`.
        const auto handOffStamp = base + handOff;
        const auto bHeard = [&] (int64_t sample) { return bStart + (double) (sample - handOffStamp) / rate; };

        const auto clock = sentTo ("clock-out", 100);
        bool located = false;
        int64_t pulse = -1;
        int afterStop = 0;
        bool stopped = false;
        for (const auto& m : clock)
        {
            if (m.sample < handOffStamp - 1)
            {
                // A's clock: it stops before the hand-off, and nothing restarts it there.
                if (m.bytes[0] == MidiClockGenerator::stop)
                    stopped = true;
                else if (stopped && m.bytes[0] != MidiClockGenerator::clock)
                    ++afterStop;
                continue;
            }
            switch (m.bytes[0])
            {
                case MidiClockGenerator::start:
                    EXPECT_TRUE (countLeads);
                    EXPECT_NEAR ((double) m.sample, (double) handOffStamp, 1.0);
                    located = true;
                    pulse = 0;
                    break;
                case MidiClockGenerator::songPosition:
                    pulse = 6 * (m.bytes[1] | (m.bytes[2] << 7));
                    EXPECT_NEAR ((double) m.sample, (double) handOffStamp, 1.0);
                    break;
                case MidiClockGenerator::continueMessage:
                    EXPECT_FALSE (countLeads);
                    EXPECT_NEAR ((double) m.sample, (double) handOffStamp, 1.0);
                    located = true;
                    break;
                case MidiClockGenerator::clock:
                    ASSERT_TRUE (located) << "a pulse of B before B's Start or Continue, at " << m.sample - handOffStamp;
                    // Pulse p of B: quarter p / 24, B's beats 0.6 s apart.
                    EXPECT_NEAR (bHeard (m.sample), pulse / 24.0 * 0.6, 1.0 / rate) << "B's pulse " << pulse;
                    ++pulse;
                    break;
                default: ADD_FAILURE() << "unexpected status " << (int) m.bytes[0] << " after the hand-off";
            }
        }
        EXPECT_TRUE (stopped) << "A's clock stopped";
        EXPECT_EQ (afterStop, 0);
        EXPECT_TRUE (located);
        EXPECT_GT (pulse, (int64_t) (bStart / 0.6 * 24) + 60);

        std::vector<platform::RecordingMidiOutputPort::Sent> bTimecode;
        for (const auto& m : sentTo ("mtc-out", 50))
            if (m.sample >= handOffStamp - 1)
                bTimecode.push_back (m);
        ASSERT_FALSE (bTimecode.empty());
        EXPECT_EQ (bTimecode.front().bytes[0], 0xf0) << "a full frame first";
        EXPECT_NEAR ((double) bTimecode.front().sample, (double) handOffStamp, 1.0);
        int fullFrames = 0, cycles = 0;
        expectTimecodeOnWhatWasHeard (bTimecode, fullFrames, cycles, bHeard);
        EXPECT_EQ (fullFrames, 1);
        EXPECT_GT (cycles, 20);
        whileRendering ([this] { engine.stop(); });
    }
}

INSTANTIATE_TEST_SUITE_P (Leads, EngineSyncHandOff, testing::Bool(),
                          [] (const testing::TestParamInfo<bool>& info) { return info.param ? "StandaloneCount" : "CountOverlay"; });

TEST_F (EngineSync, PauseSendsStopAndResumeSendsTheSongPositionAndContinue)
{
    setUpSong (512, rampBeats (14.0));
    engine.play (false, false, 1.0, {}, false, -1, -1, -1, -1);
    renderTo (48000);
    whileRendering ([&] { engine.pause(); });
    render (10);
    const auto pausedAt = captured();
    engine.resume();
    renderTo (pausedAt + 48000);

    const auto clock = sentTo ("clock-out", 80);
    std::vector<uint8_t> transport;
    for (const auto& m : clock)
        if (m.bytes[0] != MidiClockGenerator::clock)
            transport.push_back (m.bytes[0]);
    // Started past the first beat: a pointer and Continue; the pause: Stop; the resume: again.
    const std::vector<uint8_t> expected { MidiClockGenerator::songPosition, MidiClockGenerator::continueMessage, MidiClockGenerator::stop,
                                          MidiClockGenerator::songPosition, MidiClockGenerator::continueMessage };
    EXPECT_EQ (transport, expected);
}

//==============================================================================
// Starts held for a Link session's bar, against a peer of the test's own on the namespace's
// loopback. The Virtual device renders at the pace of the clock (a block once its time has come), and
// Link's clock is read before and after each block: the song's first sample must be heard on the
// session's bar, within the span those two reads leave (and a sample).
class EngineLinkStart : public EngineSync
{
protected:
    void SetUp() override
    {
        EngineSync::SetUp();
        // Link finds its peers by multicast: routed on the namespace's loopback.
        ASSERT_EQ (std::system ("ip link set lo multicast on && ip route replace 224.0.0.0/4 dev lo"), 0);
        std::vector<double> beats;
        for (int i = 0; i < 80; ++i)
            beats.push_back (i * 0.5);
        setUpSong (512, beats);
        syncOut().setDeviceLatencySamples (0);
        peer.enableStartStopSync (true);
        peer.enable (true);
        auto& link = syncOut().getLink();
        link.setStartStopSync (true);
        link.enable (true);
        ASSERT_TRUE (waitUntil ([&] { return link.peers() == 1 && peer.numPeers() == 1; }));
    }

    void TearDown() override
    {
        syncOut().getLink().enable (false);
        peer.enable (false);
        EngineSync::TearDown();
    }

    // One block once the clock has reached its time, less a quarter block, with Link's clock around
    // it. The engine takes a block to begin when it reads the clock; a block paced to begin exactly
    // a block after the last would leave, with every late wake of this thread, a sliver of time that
    // no block rendered, and a bar falling there can only be heard with the next block. Begun a
    // little early, the blocks overlap instead: only a wake later than the quarter block leaves time
    // unrendered.
    void paceBlock()
    {
        const auto blockMicros = (int64_t) (blockSize / rate * 1.0e6);
        const auto due = lastBlockMicros + blockMicros - blockMicros / 4;
        while (peer.clock().micros().count() < due)
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        const auto before = peer.clock().micros().count();
        render (1);
        lastBlockMicros = before;
        around.push_back ({ before, peer.clock().micros().count() });
    }

    // Blocks at the clock's pace until the song sounds (bounded: a few bars at 120 bpm); the first
    // sample it sounds on.
    int64_t paceUntilTheSongSounds()
    {
        around.clear();
        devices().clearCaptured (deviceName);
        for (int block = 0; block < 1000; ++block)
        {
            paceBlock();
            const auto s = firstSound (musicChannel);
            if (s >= 0)
                return s;
        }
        return -1;
    }

    // The song's first sample `s` (of the capture since the last pacing began) was heard on a bar of
    // the session; Link's clock of that bar.
    int64_t expectOnABar (int64_t s)
    {
        const auto block = (size_t) (s / blockSize);
        EXPECT_LT (block, around.size());
        if (block >= around.size())
            return -1;
        const auto state = peer.captureAppSessionState();
        const auto barAtOrBefore = [&] (int64_t micros)
        { return state.timeAtBeat (std::floor (state.beatAtTime (std::chrono::microseconds (micros), 4.0) / 4.0) * 4.0, 4.0).count(); };

        // Heard from the first sample of a block while the bar lies before that block began: the bar
        // fell either in the block before, which should have started the song (a fault of ours), or
        // in time no block rendered (this thread woke late: the engine's block before ended when
        // it began plus a block, and the next began later), where the next block is the earliest
        // the song can sound.
        if (s % blockSize == 0 && block > 0)
        {
            const auto began = around[block].first;
            const auto bar = barAtOrBefore (began - 21);
            const auto previousBegan = around[block - 1].first;
            const auto previousEnded = previousBegan + (int64_t) (blockSize / rate * 1.0e6);
            if (bar > previousBegan)
            {
                if (bar >= previousEnded - 21)
                {
                    RecordProperty ("unrenderedMicrosAtTheBar", (int) (began - previousEnded));
                    std::cout << "the session's bar fell in the " << (began - previousEnded)
                              << " us between two blocks that no block rendered (the pacing thread woke late): heard with the next block\n";
                    return bar;
                }
                ADD_FAILURE() << "the song was heard a block late: its bar fell " << (bar - previousBegan)
                              << " us into the block before, which ended " << (previousEnded - bar) << " us after it";
                return bar;
            }
        }

        const auto offset = (double) (s % blockSize) / rate * 1.0e6;
        const auto earliest = around[block].first + (int64_t) offset - 21, latest = around[block].second + (int64_t) offset + 21;
        const auto beat = state.beatAtTime (std::chrono::microseconds (earliest), 4.0);
        const auto bar = state.timeAtBeat (std::ceil (beat / 4.0 - 1.0e-9) * 4.0, 4.0).count();
        // Where the song was heard and what the blocks around it saw, for a failure's reader.
        std::string blocks;
        for (size_t k = block >= 2 ? block - 2 : 0; k <= block; ++k)
            blocks += " [" + std::to_string (around[k].first) + ", " + std::to_string (around[k].second) + "]";
        const auto seen = " (sample " + std::to_string (s) + ", " + std::to_string (s % blockSize) + " into its block; the blocks up to it began and ended at"
                          + blocks + "; the session's start is at " + std::to_string (state.timeForIsPlaying().count()) + ")";
        EXPECT_GE (bar, earliest) << "the song was heard " << (latest - bar) << " us after the session's bar" << seen;
        EXPECT_LE (bar, latest) << "the song was heard " << (bar - earliest) << " us before the session's bar" << seen;
        return bar;
    }

    ableton::Link peer { 120.0 };
    int64_t lastBlockMicros = 0;
    std::vector<std::pair<int64_t, int64_t>> around;
};

TEST_F (EngineLinkStart, APlayStartsOnTheSessionsNextBarAndPublishesItsStartThere)
{
    for (int i = 0; i < 4; ++i)
        paceBlock();
    const auto asked = peer.clock().micros().count();
    engine.play (false, false, 0.0, {}, false, -1, -1, -1, -1);
    EXPECT_STREQ (nameOf (engine.getTransportForTesting().getMachine().state()), "AwaitingBar");
    const auto s = paceUntilTheSongSounds();
    ASSERT_GE (s, 0) << "the song never started";
    const auto bar = expectOnABar (s);
    EXPECT_LE (bar - asked, 2000000 + 20000) << "the next bar, not a later one (a bar is 2 s at 120 bpm)";

    // The session's start is ours, at that bar.
    ASSERT_TRUE (waitUntil ([&] { return peer.captureAppSessionState().isPlaying(); }));
    EXPECT_NEAR ((double) peer.captureAppSessionState().timeForIsPlaying().count(), (double) bar, 2.0);
}

// A peer's start plays the song on the session's bar, and a peer's stop stops it (the engine's tick
// reads the session).
TEST_F (EngineLinkStart, APeersStartAndStopStartAndStopTheSong)
{
    for (int i = 0; i < 4; ++i)
        paceBlock();
    auto state = peer.captureAppSessionState();
    state.setIsPlayingAndRequestBeatAtTime (true, peer.clock().micros(), 0.0, 4.0);
    peer.commitAppSessionState (state);
    ASSERT_TRUE (waitUntil ([&] { return syncOut().getLink().sessionPlaying(); }));
    engine.timerCallback();
    const auto s = paceUntilTheSongSounds();
    ASSERT_GE (s, 0) << "the song never started";
    expectOnABar (s);
    EXPECT_TRUE (engine.getTransportForTesting().isRunning());

    state = peer.captureAppSessionState();
    state.setIsPlaying (false, peer.clock().micros());
    peer.commitAppSessionState (state);
    ASSERT_TRUE (waitUntil ([&] { return ! syncOut().getLink().sessionPlaying(); }));
    engine.timerCallback();
    for (int i = 0; i < 40; ++i)
        paceBlock();
    EXPECT_FALSE (engine.getTransportForTesting().isRunning());
    EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying());
}

// Link passes our own start and stop on a little after we publish them: a session that has not yet
// passed on our next start still shows our stop (a stop, then the next song's start). That state is
// known as ours, and stops nothing; a peer's stop is not ours.
TEST_F (EngineLinkStart, OurOwnStopShownLateIsKnownAsOursAndAPeersIsNot)
{
    auto& link = syncOut().getLink();
    const auto sessionShows = [&] (bool playing)
    {
        return waitUntil ([&]
        {
            const auto now = link.sessionStartStop();
            return now.has_value() && now->playing == playing;
        });
    };
    for (int i = 0; i < 4; ++i)
        paceBlock();
    engine.play (false, false, 0.0, {}, false, -1, -1, -1, -1);
    ASSERT_GE (paceUntilTheSongSounds(), 0) << "the song never started";
    ASSERT_TRUE (sessionShows (true));
    EXPECT_TRUE (link.publishedByUs (*link.sessionStartStop())) << "our start";
    engine.timerCallback();

    whileRendering ([this] { engine.stop(); });
    for (int i = 0; i < 4; ++i)
        paceBlock();
    ASSERT_TRUE (sessionShows (false));
    const auto ourStop = *link.sessionStartStop();
    EXPECT_TRUE (link.publishedByUs (ourStop)) << "our stop";

    engine.play (false, false, 0.0, {}, false, -1, -1, -1, -1);
    ASSERT_GE (paceUntilTheSongSounds(), 0) << "the song never started again";
    ASSERT_TRUE (sessionShows (true));
    EXPECT_TRUE (link.publishedByUs (ourStop)) << "our stop, shown by a session that had not passed on our start yet";
    engine.timerCallback();
    EXPECT_TRUE (engine.getTransportForTesting().isRunning());

    auto state = peer.captureAppSessionState();
    state.setIsPlaying (false, peer.clock().micros());
    peer.commitAppSessionState (state);
    ASSERT_TRUE (sessionShows (false));
    EXPECT_FALSE (link.publishedByUs (*link.sessionStartStop())) << "the peer's stop";
}

// Following the session's tempo: off, the session's tempo leaves the live tempo alone; on, the
// stopped song takes it as its live tempo at the next tick, and a change of it follows.
TEST_F (EngineLinkStart, FollowingTheSessionsTempoSetsTheLiveTempoWhileTheSongStands)
{
    const auto setPeerTempo = [&] (double bpm)
    {
        auto state = peer.captureAppSessionState();
        state.setTempo (bpm, peer.clock().micros());
        peer.commitAppSessionState (state);
        // Link carries a tempo as a beat's length in microseconds: within a thousandth.
        ASSERT_TRUE (waitUntil ([&] { return std::abs (syncOut().getLink().sessionTempo() - bpm) < 1.0e-3; })) << syncOut().getLink().sessionTempo();
    };
    const auto before = engine.getCurrentBpm();
    setPeerTempo (before + 9.0);
    engine.timerCallback();
    EXPECT_EQ (engine.getCurrentBpm(), before) << "off unless asked";

    syncOut().getLink().setFollowTempo (true);
    engine.timerCallback();
    EXPECT_NEAR (engine.getCurrentBpm(), before + 9.0, 1.0e-3);
    setPeerTempo (before - 6.0);
    engine.timerCallback();
    EXPECT_NEAR (engine.getCurrentBpm(), before - 6.0, 1.0e-3);
}

//==============================================================================
// The audio thread's part on its own: every block of a song with clock, timecode and a Link session
// on, a start, wraps and a stop, without one allocation or one blocking lock.
TEST (SyncOutBlocks, NeitherAllocateNorWait)
{
    auto ports = std::make_shared<RecordingPorts>();
    std::unique_ptr<MetronomeAudioSource> click = std::make_unique<MetronomeAudioSource>();
    std::unique_ptr<CountInAudioSource> count = std::make_unique<CountInAudioSource>();
    const auto beats = rampBeats (30.0);
    std::vector<int32_t> numbers (beats.size(), 1);
    click->setBeatmap (beats, numbers);

    SyncOut sync (ports, click, count);
    ASSERT_TRUE (sync.setOutputs ({ { "clock-out", true, true, 2.0 }, { "mtc-out", false, true, 0.0 } }).isEmpty());
    sync.setTimecodeRate (MtcGenerator::Rate::fps30);
    sync.getLink().setStartStopSync (true);
    sync.getLink().enable (true);

    SongBlockFacts facts;
    facts.deviceRate = 48000.0;
    facts.numSamples = 480;
    double seconds = 0.0;
    long long allocations = 0, locks = 0;
    for (int block = 0; block < 2000; ++block)
    {
        facts.firstSample = (int64_t) block * facts.numSamples;
        facts.startNanos = platform::steadyNanos();
        facts.playingBefore = block >= 10 && block < 1900;
        facts.playingAfter = block >= 10 && block < 1899;
        facts.secondsBefore = seconds;
        facts.jumpTail = block % 400 == 399 ? 123 : -1;
        seconds = facts.playingAfter ? (facts.jumpTail > 0 ? 2.0 + 123 / 48000.0 : seconds + 0.01) : seconds;
        facts.secondsAfter = seconds;
        AllocationCounter counter;
        sync.songBlockRendered (facts);
        allocations += counter.allocations();
        locks += counter.locks();
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (locks, 0);
    EXPECT_EQ (sync.droppedMessages(), 0);
    EXPECT_GT (ports->port ("clock-out")->waitForCount (1000, 20000) ? 1 : 0, 0);
}

// A block that ends while a setter on the message thread holds the click's lock is not waited for:
// its messages are made with the next block's, with their own stamps, so a follower sees exactly
// what it would have seen. A run of blocks longer than the list that keeps them loses the oldest,
// counted as dropped.
TEST (SyncOutBlocks, ABlockThatFindsTheClicksLockHeldIsMadeWithTheNext)
{
    struct Run
    {
        std::shared_ptr<RecordingPorts> ports = std::make_shared<RecordingPorts>();
        std::unique_ptr<MetronomeAudioSource> click = std::make_unique<MetronomeAudioSource>();
        std::unique_ptr<CountInAudioSource> count = std::make_unique<CountInAudioSource>();
        SyncOut sync { ports, click, count };
        std::vector<platform::RecordingMidiOutputPort::Sent> clock, timecode;
    };
    constexpr int blocks = 300, blockSize = 480;
    const auto beats = rampBeats (10.0);
    const std::vector<int32_t> numbers (beats.size(), 1);

    // Plays from block 10 to block 280 with a jump back at block 150; the click's lock is held by
    // this thread (the spin lock does not re-enter) through the blocks `held` names.
    const auto play = [&] (Run& run, const std::function<bool (int)>& held)
    {
        run.click->setBeatmap (beats, numbers);
        ASSERT_TRUE (run.sync.setOutputs ({ { "clock-out", true, false, 0.0 }, { "mtc-out", false, true, 0.0 } }).isEmpty());
        run.sync.setTimecodeRate (MtcGenerator::Rate::fps25);
        run.sync.setDeviceLatencySamples (-1000 * 48000); // due at once
        SongBlockFacts facts;
        facts.deviceRate = 48000.0;
        facts.numSamples = blockSize;
        double seconds = 0.0;
        for (int block = 0; block < blocks; ++block)
        {
            facts.firstSample = (int64_t) block * blockSize;
            facts.startNanos = platform::steadyNanos();
            facts.playingBefore = block >= 10 && block < 281;
            facts.playingAfter = block >= 10 && block < 280;
            facts.secondsBefore = seconds;
            facts.jumpTail = block == 150 ? 100 : -1;
            seconds = facts.playingAfter ? (facts.jumpTail > 0 ? 1.0 + 100 / 48000.0 : seconds + 0.01) : seconds;
            facts.secondsAfter = seconds;
            if (held (block))
            {
                const juce::SpinLock::ScopedLockType lock (run.click->stateLock);
                run.sync.songBlockRendered (facts);
            }
            else
                run.sync.songBlockRendered (facts);
        }
        ASSERT_TRUE (run.sync.getSender().waitUntilSent (20000));
        run.clock = run.ports->port ("clock-out")->sent();
        run.timecode = run.ports->port ("mtc-out")->sent();
    };
    const auto same = [] (const std::vector<platform::RecordingMidiOutputPort::Sent>& a,
                          const std::vector<platform::RecordingMidiOutputPort::Sent>& b)
    {
        if (a.size() != b.size())
            return testing::AssertionFailure() << a.size() << " messages against " << b.size();
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].sample != b[i].sample || a[i].bytes != b[i].bytes)
                return testing::AssertionFailure() << "message " << i << " at " << a[i].sample << " against " << b[i].sample;
        return testing::AssertionSuccess();
    };

    Run free, briefly;
    play (free, [] (int) { return false; });
    // Held at the song's start, in the middle, across the jump and at the stop.
    play (briefly, [] (int b) { return (b >= 9 && b <= 11) || (b >= 100 && b <= 106) || b == 150 || b == 151 || b == 280; });
    ASSERT_GT (free.clock.size(), 100u) << "2.7 s of a ramp from 40 bpm";
    ASSERT_GT (free.timecode.size(), 200u);
    EXPECT_TRUE (same (free.clock, briefly.clock));
    EXPECT_TRUE (same (free.timecode, briefly.timecode));
    EXPECT_EQ (briefly.sync.droppedMessages(), 0);

    // Ten blocks in a row: the two oldest are lost and counted; nothing is stamped inside them.
    Run long_;
    play (long_, [] (int b) { return b >= 100 && b < 110; });
    EXPECT_EQ (long_.sync.droppedMessages(), 2) << "sender " << long_.sync.getSender().droppedMessages();
    for (const auto& m : long_.clock)
        EXPECT_FALSE (m.sample >= 100 * blockSize && m.sample < 102 * blockSize) << "a lost block's message at " << m.sample;
    EXPECT_GT (long_.clock.back().sample, 200 * blockSize);
}
} // namespace quorvelle::test
