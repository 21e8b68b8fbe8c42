#pragma once

#include "audio/graph/CueAudioSource.h"
#include "audio/graph/GainStages.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/OverlaySampleSource.h"
#include "audio/graph/SongHandoff.h"
#include "audio/transport/TransportInbox.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

namespace quorvelle
{
// What the song-to-song hand-off carries out, prepared whole on the message thread by the first
// phase of a transition and never changed once posted (a plain record, copied through the queue).
struct HandoffPlan
{
    // B's start position, song seconds: where B's click starts.
    double songStartSeconds = 0.0;
    // The levels the mixer's rules give B's internal click and guide with their mutes lifted (-1:
    // that source is not internal and keeps its level).
    float clickGain = -1.0f, guideGain = -1.0f;
    // B's deferred click and cue timing waits staged on the metronome and the cue source, to be
    // swapped in by the hand-off; its tempo, beat count and time signature go into the hand-off's line.
    bool timingStaged = false;
    double timingBpm = 0.0;
    int64_t timingBeats = 0;
    bool timingHasSignature = false;
    // B starts at the top of the next block without waiting for a count (a start at once).
    bool atOnce = false;
    // B fades in from silence over this many device samples from its first sample on (0: none): its
    // opening and its own chain both follow that one fade.
    int64_t fadeInSamples = 0;
    // B's opening (played by the overlays while B is made active) ends on this sample of it, where
    // B itself takes over (-1: no opening leads into B).
    int openingEnd = -1;
    // A seek asked while B stood behind its opening: B, placed there, takes over from the top of
    // the block that takes this plan, wherever its opening plays then (`openingEnd` aside). An
    // opening that no longer plays (B took over already) arms nothing.
    bool takeOverWhenTaken = false;
    // An opening that waits: the transport sample at which A is cut when it has not ended by then.
    int64_t songCutSample = std::numeric_limits<int64_t>::max();
};

// What the step asks of the engine, where the step runs; neither call blocks or allocates.
struct OverlapStepClient
{
    virtual ~OverlapStepClient() = default;
    // A line of the audio-thread log.
    virtual void auditLine (const char* line) noexcept = 0;
    // Starts the song through the transport machine's one start, the click and the guide beginning
    // `offset` samples into the block being rendered.
    virtual void startTransportAt (int offset) noexcept = 0;
};

// A steering of the hand-off, posted by the message thread in the order it was decided.
struct OverlapCommand
{
    enum class Kind : uint8_t
    {
        arm,           // `plan` waits for its hand-off (or is carried out at once)
        overlayDrives, // the count overlay's end starts the next song (`on`)
        open,          // the next song's opening waits for A's end (`plan.songCutSample`)
        disarm,        // nothing waits any more, and the overlay drives nothing
    };
    Kind kind = Kind::disarm;
    HandoffPlan plan;
    bool on = false;
};

// What the step did, for the message thread's tick.
struct OverlapNotice
{
    enum class Kind : uint8_t
    {
        handedOff, // the next song was started
        opened,    // the next song's opening began (after A's last sample)
        missed,    // the opening had played past the end the plan asked for: nothing was armed
    };
    Kind kind = Kind::handedOff;
    // Milliseconds: the count's or the overlay's end (0 for a start at a block's start), and the
    // hand-off's entry and end.
    double endMs = 0.0, enteredMs = 0.0, doneMs = 0.0;
    bool tookTiming = false;   // the staged click and cue timing was swapped in
    bool overlayEnded = false; // the overlay's end started the song: it drives nothing any more
    bool fadedIn = false;      // B's own chain plays under its fade-in
};

// The two queues between the planner and the step. The step sends at most one notice per plan,
// and the planner takes every notice before it arms again.
struct OverlapChannel
{
    SpscQueue<OverlapCommand, 64> commands;
    SpscQueue<OverlapNotice, 16> notices;
};

// The hand-off on the thread that renders: it holds the plan the planner armed, answers the router
// whether the next song waits and whether the overlay's end starts it, and carries the hand-off out
// on the router's sample: B's staged click and cue timing swapped in, the click and guide levels
// applied, the song started through the transport machine's one start. It reports each hand-off on
// the notice queue. It never allocates, frees or waits.
//
// Threads: the audio thread, which holds the step from the top of the router's block to its end
// (`beginBlock` ... `endBlock`) and takes the commands there; while no device renders on a thread of
// its own, the message thread takes them at once instead (`drainAtOnce`), as a block boundary. The
// hold is one exchange: whoever finds the step held leaves the commands to the holder (the router's
// queries then answer no for that block). The planner constructs it and owns it.
// Owns: the armed plan, the overlay's drive, and the hold.
// The players of a count overlay and of the next song's opening: its music on the main outputs, its
// click and guide stems, then the parts of its music whose buses are routed to other outputs (one
// player per route).
constexpr size_t overlayPlayerCount = 6;
constexpr size_t firstRoutedMusicPlayer = 3;

class OverlapStep final : public SongHandoff
{
public:
    OverlapStep (OverlapStepClient& clientToUse, OverlapChannel& channelToUse) noexcept : client (clientToUse), channel (channelToUse) {}
    OverlapStep (const OverlapStep&) = delete;
    OverlapStep& operator= (const OverlapStep&) = delete;

    // The graph's sources the hand-off drives (message thread, before the audio starts).
    struct Sources
    {
        MetronomeAudioSource* metronome = nullptr;
        CueAudioSource* cue = nullptr;
        SmoothedGainAudioSource* clickLevel = nullptr;
        SmoothedGainAudioSource* guideLevel = nullptr;
        // The count overlays, which also play the next song's opening (music first).
        std::array<OverlaySampleSource*, overlayPlayerCount> overlays {};
    };
    void attach (const Sources& graphSources) noexcept { sources = graphSources; }

    // Audio thread, at the top of the router's block: holds the step for the block, takes the
    // commands and carries out a start at once.
    void beginBlock() noexcept;
    // Audio thread, after the router's block: lets the step go.
    void endBlock() noexcept;
    // The posting thread, while no device renders elsewhere: takes the commands at once (nothing
    // while a block holds the step).
    void drainAtOnce() noexcept;

    // The router's queries and the hand-off (audio thread, inside the block that holds the step).
    bool waitsForHandoff() const noexcept override { return heldByBlock && armed; }
    bool overlayEndStartsSong() const noexcept override { return heldByBlock && overlayDrives; }
    void handOff (int offset, HandoffCue cue) noexcept override;
    bool openingWaits() const noexcept override { return heldByBlock && opening; }
    int64_t songCutSample() const noexcept override { return cutSample; }
    void beginOpening (int offset) noexcept override;
    NextSongFade* nextSongFade() noexcept override { return heldByBlock ? &fade : nullptr; }

private:
    void takeCommands() noexcept;
    void carryOut (int offset, HandoffCue cue) noexcept;

    OverlapStepClient& client;
    OverlapChannel& channel;
    Sources sources;

    std::atomic<bool> held { false };
    bool heldByBlock = false; // the audio thread's own: its block holds the step
    bool armed = false, overlayDrives = false, opening = false;
    // B has taken over (from the opening under way, if any): reset when an opening is posted.
    bool tookOver = false;
    int64_t cutSample = std::numeric_limits<int64_t>::max();
    HandoffPlan plan;
    // B's fade-in: armed with the opening or the plan, begun on B's first sample.
    NextSongFade fade;
    // The plan's opening end set on every overlay; false when the music's opening was past it.
    bool endOpening (int end) noexcept;
};
} // namespace quorvelle
