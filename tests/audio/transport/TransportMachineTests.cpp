#include "audio/transport/TransportMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace quorvelle
{
namespace
{
// Every value pushed on one thread comes out on the other, once, in order; a full queue refuses.
TEST (SpscQueue, CarriesEveryItemInOrderBetweenTwoThreadsAndRefusesWhenFull)
{
    SpscQueue<uint32_t, 8> queue;
    constexpr uint32_t count = 200000;
    std::thread producer ([&]
    {
        for (uint32_t i = 0; i < count;)
            if (queue.push (i))
                ++i;
            else
                std::this_thread::yield();
    });
    std::vector<uint32_t> received;
    received.reserve (count);
    while (received.size() < count)
    {
        uint32_t value = 0;
        if (queue.pop (value))
            received.push_back (value);
        else
            std::this_thread::yield();
    }
    producer.join();
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ (received[i], i);
    EXPECT_TRUE (queue.empty());

    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_TRUE (queue.push (i));
    EXPECT_FALSE (queue.push (8)) << "eight slots";
    uint32_t value = 0;
    EXPECT_TRUE (queue.pop (value));
    EXPECT_EQ (value, 0u);
    EXPECT_TRUE (queue.push (8));
}

struct AlignRecorder final : TransportClient
{
    std::vector<int> offsets;
    int countsStarted = 0, regionVoicesStarted = 0;
    void alignClickAndCuesAt (int offset) noexcept override { offsets.push_back (offset); }
    void startBuiltCount() noexcept override { ++countsStarted; }
    void startRegionVoices() noexcept override { ++regionVoicesStarted; }
};

// A song transport over one second of silence at 1 kHz (or `length` samples at `level`), the flags
// the graph and the counts own, and a "device" whose blocks run on a thread of their own (a new
// thread each block; the device counts as behind the transport for a minute after a block, so no
// test depends on timing).
struct Harness
{
    juce::AudioBuffer<float> samples;
    juce::MemoryAudioSource memory;
    SongTransportSource source { std::chrono::minutes (1) };
    std::atomic<bool> playbackGate { false };
    std::atomic<int> countInPhase { 0 };
    AlignRecorder client;
    TransportMachine machine { { source, playbackGate, countInPhase, client }, std::chrono::minutes (1) };

    explicit Harness (int length = 1000, float level = 0.0f) : samples (makeSamples (length, level)), memory (samples, false)
    {
        source.setSource (&memory);
        source.prepareToPlay (64, 1000.0);
    }
    ~Harness() { source.setSource (nullptr); }
    static juce::AudioBuffer<float> makeSamples (int length, float level)
    {
        juce::AudioBuffer<float> made (2, length);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (made.getWritePointer (c), level, length);
        return made;
    }

    // One block on the device's own thread: the machine's inbox first, then the song.
    void renderElsewhere()
    {
        std::thread device ([this] { renderHere(); });
        device.join();
    }
    void renderHere()
    {
        machine.beginBlock();
        juce::AudioBuffer<float> block (2, 64);
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 64));
    }
    std::vector<TransportNotice> notices()
    {
        std::vector<TransportNotice> taken;
        machine.takeNotices ([&] (const TransportNotice& n) { taken.push_back (n); });
        return taken;
    }
};

TEST (TransportMachine, AStartPostedWhileADeviceRendersElsewhereTakesEffectAtItsNextBlock)
{
    for (const auto cause : { StartCause::play, StartCause::resume, StartCause::autoPlay })
    {
        SCOPED_TRACE ((int) cause);
        Harness h;
        h.renderElsewhere();

        ASSERT_TRUE (h.machine.post ({ TransportCommand::Kind::start, cause }));
        EXPECT_TRUE (h.machine.startPending());
        EXPECT_FALSE (h.source.isPlaying()) << "nothing moves on the posting thread";
        EXPECT_FALSE (h.playbackGate.load());
        EXPECT_EQ (h.machine.state(), TransportState::stopped);
        EXPECT_TRUE (h.notices().empty());

        h.renderElsewhere();
        EXPECT_FALSE (h.machine.startPending());
        EXPECT_TRUE (h.source.isPlaying());
        EXPECT_TRUE (h.playbackGate.load());
        EXPECT_TRUE (h.machine.isRunning());
        EXPECT_EQ (h.countInPhase.load(), 2);
        EXPECT_EQ (h.machine.state(), TransportState::rolling);
        EXPECT_TRUE (h.client.offsets.empty()) << "a start at the block's top aligns nothing";
        const auto notices = h.notices();
        ASSERT_EQ (notices.size(), 1u);
        EXPECT_EQ (notices[0].kind, TransportNotice::Kind::started);
        EXPECT_EQ (notices[0].cause, cause);
        EXPECT_TRUE (notices[0].playing);
    }
}

// With no device behind the transport, or with the device driven from the posting thread itself,
// nothing else would ever carry the command out: it is carried out at once.
TEST (TransportMachine, AStartPostedWhereNoOtherThreadRendersIsCarriedOutAtOnce)
{
    for (const bool deviceOnThisThread : { false, true })
    {
        SCOPED_TRACE (deviceOnThisThread ? "device on this thread" : "no device");
        Harness h;
        if (deviceOnThisThread)
            h.renderHere();
        h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        EXPECT_FALSE (h.machine.startPending());
        EXPECT_TRUE (h.source.isPlaying());
        EXPECT_EQ (h.machine.state(), TransportState::rolling);
        EXPECT_EQ (h.notices().size(), 1u);
    }
}

// The song chain as the machine moves it, one word per move; `busy`: the song's transport is held by
// another thread, so a move at the top of a block is refused.
struct RecordingChain final : SongChainMoves
{
    std::vector<std::string> moves;
    bool busy = false;
    void setLoop (int64_t, int64_t, bool) noexcept override {}
    void setJump (int64_t, int64_t, bool) noexcept override {}
    void jumpUnderCrossfade (int64_t target) noexcept override { moves.push_back ("jump " + std::to_string (target)); }
    bool moveSong (const SongMove& move, bool inBlock) noexcept override
    {
        if (busy && inBlock)
            return false;
        moves.push_back ((move.crossfaded ? "loop seek " : "seek ") + juce::String (move.songTime, 1).toStdString()
                         + (inBlock ? " in block" : " at once"));
        return true;
    }
    int64_t songPosition() noexcept override { return 0; }
};

// A renderer that stops (the device's stop, an export's end) well within the time its silence would
// take: what it left queued is carried out by the thread that says so, in order, and what is posted
// later at once, until a block begins again elsewhere.
TEST (TransportMachine, CommandsARendererLeftAreCarriedOutWhenItStops)
{
    Harness h;
    RecordingChain chain;
    h.machine.setSongChain (&chain);
    h.renderElsewhere();
    TransportCommand seek { TransportCommand::Kind::seek };
    seek.songTime = seek.seconds = 0.5;
    seek.active = true;
    h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
    h.machine.post (seek);
    ASSERT_TRUE (h.machine.startPending()) << "the device counts as rendering";
    ASSERT_TRUE (chain.moves.empty());

    h.machine.renderingStopped();
    EXPECT_FALSE (h.machine.startPending());
    EXPECT_TRUE (h.source.isPlaying());
    EXPECT_EQ (chain.moves, std::vector<std::string> ({ "seek 0.5 at once" }));
    EXPECT_FALSE (h.machine.rendersOnAnotherThread());

    seek.songTime = seek.seconds = 0.7;
    h.machine.post (seek);
    h.machine.halt();
    EXPECT_FALSE (h.source.isPlaying()) << "the halt waits for no block";
    EXPECT_EQ (h.machine.state(), TransportState::stopped);
    EXPECT_EQ (chain.moves.back(), "seek 0.7 at once");

    h.renderElsewhere();
    h.machine.post ({ TransportCommand::Kind::start, StartCause::resume });
    EXPECT_TRUE (h.machine.startPending()) << "a block began elsewhere: the commands wait for the next";
    h.machine.setSongChain (nullptr);
}

// A seek is carried out where the next block begins, in order with the commands around it: one that
// meets the song's transport held elsewhere is kept for the next block and the commands behind it
// wait; one the message thread overtook with a reposition of its own is dropped, and still reported.
TEST (TransportMachine, SeeksMoveTheSongAtTheNextBlockInOrderUnlessARepositionOvertookThem)
{
    struct Row
    {
        const char* what;
        bool deviceElsewhere, busyOnce, overtaken;
        std::vector<std::string> movesAfterPost, movesAfterBlocks;
        bool dropped;
    };
    const Row rows[] = {
        { "no device: at once", false, false, false, { "seek 2.5 at once" }, { "seek 2.5 at once" }, false },
        { "a device elsewhere: its next block", true, false, false, {}, { "seek 2.5 in block" }, false },
        { "the transport busy: the block after", true, true, false, {}, { "seek 2.5 in block" }, false },
        { "overtaken by a reposition", true, false, true, {}, {}, true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        Harness h;
        RecordingChain chain;
        h.machine.setSongChain (&chain);
        if (row.deviceElsewhere)
            h.renderElsewhere();

        TransportCommand seek { TransportCommand::Kind::seek };
        seek.seconds = 2.5;
        seek.songTime = 2.5;
        seek.active = true;
        ASSERT_TRUE (h.machine.post (seek));
        h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        if (row.overtaken)
            h.machine.noteReposition();
        EXPECT_EQ (chain.moves, row.movesAfterPost);

        chain.busy = row.busyOnce;
        if (row.deviceElsewhere)
            h.renderElsewhere();
        if (row.busyOnce)
        {
            EXPECT_TRUE (chain.moves.empty());
            EXPECT_FALSE (h.source.isPlaying()) << "the start behind the kept seek waits";
            chain.busy = false;
            h.renderElsewhere();
        }
        EXPECT_EQ (chain.moves, row.movesAfterBlocks);
        EXPECT_TRUE (h.source.isPlaying());

        const auto notices = h.notices();
        ASSERT_EQ (notices.size(), 2u);
        EXPECT_EQ (notices[0].kind, TransportNotice::Kind::seeked);
        EXPECT_EQ (notices[0].songTime, 2.5);
        EXPECT_EQ (notices[0].dropped, row.dropped);
        EXPECT_EQ (notices[1].kind, TransportNotice::Kind::started);
        h.machine.setSongChain (nullptr);
    }
}

// A song playing from its machine's start, with a song chain and a song gate to switch with; on a
// device rendering on its own thread, or on none.
struct SwitchingHarness : Harness
{
    RecordingChain chain;
    SongGate gate;

    explicit SwitchingHarness (bool device) : Harness (60000, 0.5f)
    {
        machine.setSongChain (&chain);
        machine.setSongGate (&gate);
        if (device)
            renderElsewhere();
        machine.post ({ TransportCommand::Kind::start, StartCause::play });
        if (device)
            renderElsewhere();
    }
    ~SwitchingHarness()
    {
        machine.setSongChain (nullptr);
        machine.setSongGate (nullptr);
    }

    // A switch to a new song at 1.5 s behind a stop of the playing one, with the count built for it;
    // its song's tag.
    uint32_t postSwitchWithCount();
};

// The seek that switches to the song tagged `tag`, at `seconds` of it.
TransportCommand switchTo (uint32_t tag, double seconds)
{
    TransportCommand command { TransportCommand::Kind::seek };
    command.seconds = command.songTime = seconds;
    command.active = true;
    command.songTag = tag;
    return command;
}

uint32_t SwitchingHarness::postSwitchWithCount()
{
    const auto tag = gate.newTag();
    gate.arm (tag);
    machine.postHalt();
    auto command = switchTo (tag, 1.5);
    command.startsCount = true;
    machine.post (command);
    return tag;
}

// The next song made ready under the playing one, with a count before it: the song before fades out
// over the block that takes the stop, and the switch, the count's start and (with auto-play) the
// transport's start come at the block after; where no device renders, all of it at once.
TEST (TransportMachine, ASwitchBehindAStopStartsTheCountAtTheBlockAfterTheFade)
{
    struct Row
    {
        const char* what;
        bool device, autoPlay;
    };
    for (const auto& row : { Row { "a device, auto-play", true, true }, Row { "a device, no auto-play", true, false },
                             Row { "no device, auto-play", false, true } })
    {
        SCOPED_TRACE (row.what);
        SwitchingHarness h (row.device);
        ASSERT_TRUE (h.source.isPlaying());

        const auto tag = h.postSwitchWithCount();
        if (row.autoPlay)
            h.machine.post ({ TransportCommand::Kind::start, StartCause::autoPlay });

        if (row.device)
        {
            EXPECT_EQ (h.client.countsStarted, 0) << "nothing before the device's block";
            h.renderElsewhere();
            EXPECT_EQ (h.machine.state(), TransportState::fadingToStop) << "the song before fades over this block";
            EXPECT_TRUE (h.chain.moves.empty());
            EXPECT_FALSE (h.gate.isHeard (tag));
            EXPECT_EQ (h.client.countsStarted, 0);
            h.renderElsewhere();
        }
        EXPECT_EQ (h.chain.moves, std::vector<std::string> { row.device ? "seek 1.5 in block" : "seek 1.5 at once" });
        EXPECT_TRUE (h.gate.isHeard (tag));
        EXPECT_EQ (h.client.countsStarted, 1);
        EXPECT_TRUE (h.playbackGate.load());
        if (row.autoPlay)
        {
            EXPECT_TRUE (h.source.isPlaying()) << "started behind the count, as a play behind a count's start";
            EXPECT_EQ (h.countInPhase.load(), 2);
        }
        else
        {
            EXPECT_FALSE (h.source.isPlaying());
            EXPECT_EQ (h.machine.state(), TransportState::countingIn);
            EXPECT_EQ (h.countInPhase.load(), 1);
        }
    }

    {
        SCOPED_TRACE ("a plain switch whose region voices begin with it");
        SwitchingHarness h (true);
        const auto tag = h.gate.newTag();
        h.gate.arm (tag);
        auto command = switchTo (tag, 2.0);
        command.startsRegionVoices = true;
        h.machine.post (command);
        EXPECT_EQ (h.client.regionVoicesStarted, 0);
        h.renderElsewhere();
        EXPECT_EQ (h.chain.moves, std::vector<std::string> { "seek 2.0 in block" });
        EXPECT_EQ (h.client.regionVoicesStarted, 1);
        EXPECT_EQ (h.client.countsStarted, 0);
        EXPECT_TRUE (h.source.isPlaying()) << "the song before's transport plays the next song on";
    }

    // A pause asked before the switch's block: the next song takes over, paused, and no count begins.
    SwitchingHarness h (true);
    const auto tag = h.postSwitchWithCount();
    h.machine.post ({ TransportCommand::Kind::start, StartCause::autoPlay });
    h.machine.postHalt();
    h.renderElsewhere();
    h.renderElsewhere();
    EXPECT_TRUE (h.gate.isHeard (tag));
    EXPECT_EQ (h.client.countsStarted, 0);
    EXPECT_FALSE (h.source.isPlaying());
    EXPECT_EQ (h.machine.state(), TransportState::stopped);
}

// A pause or a stop right after a play whose start is still queued: the start never happens.
TEST (TransportMachine, AHaltDropsAStartPostedBeforeIt)
{
    Harness h;
    h.renderElsewhere();
    h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
    EXPECT_TRUE (h.machine.startPending());
    h.machine.beginHalt();
    EXPECT_FALSE (h.machine.isRunning());
    EXPECT_FALSE (h.machine.startPending()) << "a start the halt drops is not waited for";
    h.source.stop();
    h.machine.endHalt();

    h.renderElsewhere();
    EXPECT_FALSE (h.source.isPlaying());
    EXPECT_FALSE (h.machine.isRunning());
    EXPECT_FALSE (h.playbackGate.load());
    EXPECT_EQ (h.machine.state(), TransportState::stopped);
    EXPECT_FALSE (h.machine.startPending());
    EXPECT_TRUE (h.notices().empty());

    // A start posted after the halt goes ahead.
    h.machine.post ({ TransportCommand::Kind::start, StartCause::resume });
    h.renderElsewhere();
    EXPECT_TRUE (h.source.isPlaying());
    EXPECT_TRUE (h.machine.isRunning());
}

// The named states a play walks through: held for the stretchers, a count or a pre-roll speaking,
// the song started inside the block where the count ends (the click and cues aligned there), stopped.
TEST (TransportMachine, NamedStatesFollowThePlayFromTheHoldToTheStop)
{
    Harness h;
    h.renderElsewhere();
    struct Step
    {
        TransportCommand command;
        TransportState after;
    };
    const Step steps[] = {
        { { TransportCommand::Kind::awaitStretchers }, TransportState::awaitingStretchers },
        { { TransportCommand::Kind::countStarted, StartCause::play, true }, TransportState::preRoll },
        { { TransportCommand::Kind::countStarted }, TransportState::countingIn },
    };
    for (const auto& step : steps)
    {
        h.machine.post (step.command);
        EXPECT_NE (h.machine.state(), step.after) << "queued until the next block";
        h.renderElsewhere();
        EXPECT_EQ (h.machine.state(), step.after) << nameOf (step.after);
    }

    std::thread device ([&] { h.machine.startInBlock (37); });
    device.join();
    EXPECT_EQ (h.client.offsets, std::vector<int> { 37 });
    EXPECT_EQ (h.machine.state(), TransportState::rolling);
    EXPECT_TRUE (h.source.isPlaying());
    EXPECT_EQ (h.countInPhase.load(), 2);

    h.machine.beginHalt();
    std::atomic<bool> stopped { false };
    std::thread device2 ([&]
    {
        while (! stopped.load())
            h.renderHere();
    });
    h.source.stop(); // a block of the device fades the song out
    stopped = true;
    device2.join();
    h.machine.endHalt();
    h.renderElsewhere();
    EXPECT_EQ (h.machine.state(), TransportState::stopped);
    EXPECT_STREQ (nameOf (h.machine.state()), "Stopped");
}

// A hold that lands its start at a given block, at a given offset, and records what it was asked.
struct BarHold final : TransportStartHold
{
    bool holds = true;
    int landsAtAsk = 3, offset = 23;
    std::vector<bool> asked; // `first` of every ask
    bool holdsStarts() const noexcept override { return holds; }
    int startOffsetInBlock (bool first) noexcept override
    {
        asked.push_back (first);
        return (int) asked.size() == landsAtAsk ? offset : -1;
    }
};

// A start that waits for an outside bar: nothing moves and the start counts as pending until the
// block the hold lands it in, where the song, the click and the cues begin on the bar's sample; a
// halt while it waits drops it; a hold that does not hold leaves starts alone.
TEST (TransportMachine, AStartHeldForABarBeginsOnItsSampleOrIsDroppedByAHalt)
{
    {
        Harness h;
        BarHold hold;
        h.machine.setStartHold (&hold);
        h.renderElsewhere();
        h.machine.post ({ TransportCommand::Kind::start, StartCause::resume });
        for (int block = 1; block < hold.landsAtAsk; ++block)
        {
            h.renderElsewhere();
            EXPECT_EQ (h.machine.state(), TransportState::awaitingBar);
            EXPECT_STREQ (nameOf (h.machine.state()), "AwaitingBar");
            EXPECT_TRUE (h.machine.startPending()) << "a second play is not taken while the start waits";
            EXPECT_FALSE (h.source.isPlaying());
            EXPECT_FALSE (h.playbackGate.load());
            EXPECT_TRUE (h.notices().empty());
        }
        h.renderElsewhere();
        EXPECT_EQ (hold.asked, (std::vector<bool> { true, false, false }));
        EXPECT_EQ (h.client.offsets, std::vector<int> { 23 });
        EXPECT_EQ (h.machine.state(), TransportState::rolling);
        EXPECT_TRUE (h.source.isPlaying());
        EXPECT_TRUE (h.machine.isRunning());
        EXPECT_FALSE (h.machine.startPending());
        const auto notices = h.notices();
        ASSERT_EQ (notices.size(), 1u);
        EXPECT_EQ (notices[0].cause, StartCause::resume);
        h.renderElsewhere();
        EXPECT_EQ (hold.asked.size(), 3u) << "a landed start asks no more";
    }
    {
        SCOPED_TRACE ("halted while it waits");
        Harness h;
        BarHold hold;
        h.machine.setStartHold (&hold);
        h.renderElsewhere();
        h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        h.renderElsewhere();
        ASSERT_EQ (h.machine.state(), TransportState::awaitingBar);
        h.machine.beginHalt();
        EXPECT_FALSE (h.machine.startPending());
        h.renderElsewhere(); // the halt has begun, its command not posted yet: the start is dropped
        h.machine.endHalt();
        for (int block = 0; block < 4; ++block)
            h.renderElsewhere();
        EXPECT_EQ (hold.asked.size(), 1u);
        EXPECT_EQ (h.machine.state(), TransportState::stopped);
        EXPECT_FALSE (h.source.isPlaying());
        EXPECT_FALSE (h.machine.startPending());
        EXPECT_TRUE (h.notices().empty());
    }
    {
        SCOPED_TRACE ("a hold that does not hold");
        Harness h;
        BarHold hold;
        hold.holds = false;
        h.machine.setStartHold (&hold);
        h.renderElsewhere();
        h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        h.renderElsewhere();
        EXPECT_TRUE (hold.asked.empty());
        EXPECT_TRUE (h.source.isPlaying());
        EXPECT_TRUE (h.client.offsets.empty());
    }
    {
        SCOPED_TRACE ("no device renders: nothing would ever ask the hold");
        Harness h;
        BarHold hold;
        h.machine.setStartHold (&hold);
        h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        EXPECT_TRUE (hold.asked.empty());
        EXPECT_TRUE (h.source.isPlaying());
        EXPECT_FALSE (h.machine.startPending());
    }
}

// A pause or a stop: the machine stops the song at the top of the device's next block, which renders
// the music and fades it out, and the halt returns once it has; the blocks after it are silent and
// the position stays where the fading block left it. With nothing rendering the song stops at once,
// and a device that stops giving blocks leaves the stop to the halting thread, which then does not
// wait for it.
TEST (TransportMachine, AHaltFadesTheSongInTheDevicesNextBlockAndReturnsOnceItRendered)
{
    enum Kind { full, fade, silent, other };
    // Blocks longer than the stop's fade of 256 samples: the fading block ends in silence.
    constexpr int block = 512;
    struct Song : Harness
    {
        Song() : Harness (60000, 0.5f) { source.prepareToPlay (block, 1000.0); }

        Kind render()
        {
            machine.beginBlock();
            juce::AudioBuffer<float> out (2, block);
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (&out, 0, block));
            const auto first = out.getSample (0, 0), late = out.getMagnitude (0, 300, block - 300);
            return first > 0.49f && late > 0.49f ? full : first > 0.49f && late == 0.0f ? fade : out.getMagnitude (0, block) == 0.0f ? silent : other;
        }
    };

    {
        SCOPED_TRACE ("a device renders on its own thread");
        Song song;
        song.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        ASSERT_TRUE (song.source.isPlaying());
        std::atomic<bool> halted { false }, quit { false };
        std::atomic<int> afterHalt { 0 };
        std::vector<Kind> kinds;
        std::thread device ([&]
        {
            while (! quit.load() && afterHalt.load() < 3)
            {
                kinds.push_back (song.render());
                afterHalt += halted.load() ? 1 : 0;
                std::this_thread::sleep_for (std::chrono::microseconds (300));
            }
        });
        while (kinds.size() < 3 && ! quit.load())
            std::this_thread::yield();
        song.machine.halt();
        halted = true;
        EXPECT_FALSE (song.source.isPlaying());
        EXPECT_FALSE (song.machine.isRunning());
        EXPECT_EQ (song.machine.state(), TransportState::stopped);
        device.join();

        std::string shown;
        for (const auto k : kinds)
            shown += "FfS?"[k];
        const auto firstFade = std::find (kinds.begin(), kinds.end(), fade);
        ASSERT_NE (firstFade, kinds.end()) << shown;
        EXPECT_TRUE (std::all_of (kinds.begin(), firstFade, [] (Kind k) { return k == full; })) << shown;
        EXPECT_TRUE (std::all_of (firstFade + 1, kinds.end(), [] (Kind k) { return k == silent; })) << shown;
        EXPECT_EQ (song.source.getNextReadPosition(), (juce::int64) (firstFade - kinds.begin() + 1) * block)
            << "the position is where the fading block left it";
    }
    {
        SCOPED_TRACE ("no device");
        Song song;
        song.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        song.machine.halt();
        EXPECT_FALSE (song.source.isPlaying());
        EXPECT_EQ (song.machine.state(), TransportState::stopped);
        EXPECT_EQ (song.source.getNextReadPosition(), 0);
    }
    {
        SCOPED_TRACE ("the device stopped giving blocks");
        Song song;
        std::thread ([&] { song.render(); }).join();
        song.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        std::thread ([&] { song.render(); }).join();
        ASSERT_TRUE (song.source.isPlaying());
        song.machine.halt(); // no block comes: the halt is carried out here
        EXPECT_FALSE (song.source.isPlaying());
        EXPECT_EQ (song.machine.state(), TransportState::stopped);
        EXPECT_TRUE (song.source.isStopping()) << "a device that comes back fades the music out first";
        std::thread ([&] { EXPECT_EQ (song.render(), fade); }).join();
        EXPECT_FALSE (song.source.isStopping());
    }
}

// The song chain as the router's block moves it: a seek moves the song's transport, in the block
// without waiting, elsewhere at once.
struct SeekingChain final : SongChainMoves
{
    explicit SeekingChain (SongTransportSource& songToMove) : song (songToMove) {}
    void setLoop (int64_t, int64_t, bool) noexcept override {}
    void setJump (int64_t, int64_t, bool) noexcept override {}
    void jumpUnderCrossfade (int64_t) noexcept override {}
    bool moveSong (const SongMove& move, bool inBlock) noexcept override
    {
        if (inBlock)
            return song.setPositionIfFree (move.transportSeconds);
        song.setPosition (move.transportSeconds);
        return true;
    }
    int64_t songPosition() noexcept override { return song.getNextReadPosition(); }
    SongTransportSource& song;
};

// A song of one second at 1 kHz that reads on past its end as silence, as the song chain does: its
// position passes its length, and the song's transport then stops by itself.
struct ReadsOnPastItsEnd final : juce::PositionableAudioSource
{
    juce::int64 position = 0;
    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        info.clearActiveBufferRegion();
        position += info.numSamples;
    }
    void setNextReadPosition (juce::int64 newPosition) override { position = newPosition; }
    juce::int64 getNextReadPosition() const override { return position; }
    juce::int64 getTotalLength() const override { return 1000; }
    bool isLooping() const override { return false; }
    void setLooping (bool) override {}
};

// The harness over that song (declared first: the transport lets go of it as the harness goes).
struct SongToItsEnd
{
    ReadsOnPastItsEnd song;
    Harness h;
    SongToItsEnd() { h.source.setSource (&song); }
};

// One block as the router renders it: the machine's commands, the song, and the machine told when
// the song that played when the block began stands stopped once it has rendered.
void renderAsRouter (Harness& h)
{
    std::thread device ([&h]
    {
        h.machine.beginBlock();
        const bool played = h.source.isPlaying();
        juce::AudioBuffer<float> block (2, 64);
        h.source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 64));
        if (played && ! h.source.isPlaying())
            h.machine.songStopped();
    });
    device.join();
}

TransportCommand seekTo (double seconds)
{
    TransportCommand seek { TransportCommand::Kind::seek };
    seek.seconds = seconds;
    seek.songTime = seconds;
    seek.active = true;
    return seek;
}

// A song that stops by itself at its end (played through, or sought past it in a block or where no
// device renders) leaves the machine standing there as a pause would: the gate shut in that very
// block, the running flag gone and the snapshot saying so. A later start from the top plays the
// song with its gate open again; one from the end stops at once and shuts the gate again.
TEST (TransportMachine, ASongThatStopsAtItsEndShutsTheGateAndStandsTheMachine)
{
    enum class Road { playedThrough, soughtPastTheEndInABlock, soughtPastTheEndWithNoDevice };
    for (const auto road : { Road::playedThrough, Road::soughtPastTheEndInABlock, Road::soughtPastTheEndWithNoDevice })
    {
        SCOPED_TRACE ((int) road);
        SongToItsEnd ending; // 16 blocks of 64 take it past its end
        auto& h = ending.h;
        SeekingChain chain (h.source);
        h.machine.setSongChain (&chain);
        const bool device = road != Road::soughtPastTheEndWithNoDevice;
        if (device)
            renderAsRouter (h);
        h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        if (device)
            renderAsRouter (h);
        ASSERT_TRUE (h.source.isPlaying());
        ASSERT_TRUE (h.playbackGate.load());

        if (road == Road::playedThrough)
        {
            for (int block = 0; block < 14; ++block)
                renderAsRouter (h);
            EXPECT_TRUE (h.playbackGate.load()) << "the song still plays its last samples";
            EXPECT_EQ (h.machine.state(), TransportState::rolling);
            EXPECT_LT (h.machine.msSinceSongEnded(), 0.0);
            renderAsRouter (h);
        }
        else
        {
            h.machine.post (seekTo (5.0));
            if (device)
                renderAsRouter (h);
        }
        EXPECT_FALSE (h.source.isPlaying());
        EXPECT_FALSE (h.playbackGate.load()) << "shut where the song stopped";
        EXPECT_FALSE (h.machine.isRunning());
        EXPECT_EQ (h.machine.state(), TransportState::stopped);
        h.machine.publish (h.source.getNextReadPosition(), 1000.0, h.machine.isRunning());
        EXPECT_FALSE (h.machine.snapshot().playing);
        EXPECT_GE (h.machine.msSinceSongEnded(), 0.0) << "it stands at its end";

        // A start from where it stands: the song's end, which stops it again in its first block.
        if (device)
        {
            h.machine.post ({ TransportCommand::Kind::start, StartCause::resume });
            renderAsRouter (h);
            EXPECT_FALSE (h.playbackGate.load()) << "a resume at the end stops in its first block";
            EXPECT_EQ (h.machine.state(), TransportState::stopped);
        }

        // A play from the top.
        h.source.setPosition (0.0);
        h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        if (device)
            renderAsRouter (h);
        EXPECT_TRUE (h.source.isPlaying());
        EXPECT_TRUE (h.playbackGate.load());
        EXPECT_TRUE (h.machine.isRunning());
        EXPECT_EQ (h.machine.state(), TransportState::rolling);
        EXPECT_LT (h.machine.msSinceSongEnded(), 0.0) << "started again, it no longer stands at its end";

        // Sought back from its end while it stands, or halted there: no longer at its end.
        h.source.stop();
        h.machine.songStopped();
        ASSERT_GE (h.machine.msSinceSongEnded(), 0.0);
        h.machine.post (seekTo (0.5));
        if (device)
            renderAsRouter (h);
        EXPECT_LT (h.machine.msSinceSongEnded(), 0.0) << "sought back";
        h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        if (device)
            renderAsRouter (h);
        h.source.stop();
        h.machine.songStopped();
        ASSERT_GE (h.machine.msSinceSongEnded(), 0.0);
        h.machine.halt();
        EXPECT_LT (h.machine.msSinceSongEnded(), 0.0) << "halted";
    }
}

// The stop the machine is told of is only its own song's end: a song that plays (started again in
// the same block) or a song the machine does not roll (halted, then run by a mix export's spans
// with the export's own gate) keeps the gate as it is; a click section that holds the gate keeps
// it open while the machine stands.
TEST (TransportMachine, AStopThatIsNotItsOwnSongsEndLeavesTheGateAlone)
{
    {
        SCOPED_TRACE ("the song plays");
        Harness h;
        h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        h.machine.songStopped();
        EXPECT_TRUE (h.playbackGate.load());
        EXPECT_TRUE (h.machine.isRunning());
        EXPECT_EQ (h.machine.state(), TransportState::rolling);
    }
    {
        SCOPED_TRACE ("an export's span runs the halted song to its end");
        SongToItsEnd ending;
        auto& h = ending.h;
        h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        h.machine.halt();
        h.playbackGate = true; // the export's
        h.source.start();
        for (int block = 0; block < 17 && h.source.isPlaying(); ++block)
            renderAsRouter (h);
        ASSERT_FALSE (h.source.isPlaying());
        EXPECT_TRUE (h.playbackGate.load());
        EXPECT_EQ (h.machine.state(), TransportState::stopped);
    }
    {
        SCOPED_TRACE ("a click section holds the gate over the song's end");
        Harness h;
        h.machine.post ({ TransportCommand::Kind::start, StartCause::play });
        h.source.stop(); // as its end does: no halt
        h.machine.songStopped (true);
        EXPECT_TRUE (h.playbackGate.load()) << "the section's click goes on";
        EXPECT_FALSE (h.machine.isRunning());
        EXPECT_EQ (h.machine.state(), TransportState::stopped);
    }
}
} // namespace
} // namespace quorvelle
