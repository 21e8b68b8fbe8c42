#include "audio/transport/OverlapStep.h"

#include "audio/graph/AudioLogLine.h"
#include "audio/graph/AudioThreadLog.h"

#include <utility>

namespace quorvelle
{
namespace
{
double hiResMs() noexcept { return juce::Time::getMillisecondCounterHiRes(); }
} // namespace

void OverlapStep::beginBlock() noexcept
{
    heldByBlock = ! held.exchange (true, std::memory_order_acquire);
    if (heldByBlock)
        takeCommands();
}

void OverlapStep::endBlock() noexcept
{
    if (std::exchange (heldByBlock, false))
        held.store (false, std::memory_order_release);
}

void OverlapStep::drainAtOnce() noexcept
{
    if (held.exchange (true, std::memory_order_acquire))
        return;
    takeCommands();
    held.store (false, std::memory_order_release);
}

void OverlapStep::takeCommands() noexcept
{
    // Every command first: a start at once followed by a disarm starts nothing.
    OverlapCommand command;
    while (channel.commands.pop (command))
    {
        switch (command.kind)
        {
            case OverlapCommand::Kind::arm:
                plan = command.plan;
                if (plan.takeOverWhenTaken && plan.openingEnd >= 0 && ! plan.atOnce)
                {
                    // The opening ends on the sample it plays now: B starts at the top of this block.
                    // Once B has taken over from this opening there is nothing left to arm.
                    if (tookOver)
                    {
                        armed = false;
                        break;
                    }
                    auto* music = sources.overlays[0];
                    armed = music != nullptr && endOpening (music->openingPosition());
                    if (armed)
                        overlayDrives = true;
                    else
                        channel.notices.push ({ OverlapNotice::Kind::missed });
                    break;
                }
                // B's fade-in, unless its opening already carries it (it waits or runs).
                if (plan.fadeInSamples > 0 && ! fade.waiting() && ! fade.running())
                    fade.arm (plan.fadeInSamples);
                armed = plan.openingEnd < 0 || endOpening (plan.openingEnd);
                if (armed && plan.openingEnd >= 0)
                    overlayDrives = true; // the opening's end starts B
                if (! armed)
                {
                    OverlapNotice notice;
                    notice.kind = OverlapNotice::Kind::missed;
                    channel.notices.push (notice);
                }
                break;
            case OverlapCommand::Kind::open:
                opening = true;
                tookOver = false;
                fade.arm (command.plan.fadeInSamples);
                cutSample = command.plan.songCutSample;
                break;
            case OverlapCommand::Kind::overlayDrives:
                overlayDrives = command.on;
                break;
            case OverlapCommand::Kind::disarm:
                if (sources.metronome != nullptr)
                    sources.metronome->endOpening (false);
                // The next song no longer takes over where its opening was set to end: the opening
                // plays on past that sample until the reset's fade ends it, never stopping short of it.
                if (armed && plan.openingEnd >= 0)
                    endOpening (std::numeric_limits<int>::max());
                armed = false;
                overlayDrives = false;
                opening = false;
                // A fade that has begun runs on under what still sounds of B (its opening's stop
                // fade, B paused or stopped), so nothing jumps; one that waits goes.
                if (fade.waiting())
                    fade.drop();
                break;
        }
    }
    if (armed && plan.atOnce)
        carryOut (0, HandoffCue::blockStart);
}

bool OverlapStep::endOpening (int end) noexcept
{
    auto* music = sources.overlays[0];
    if (music == nullptr || ! music->endOpeningAt (end))
        return false;
    for (size_t i = 1; i < sources.overlays.size(); ++i)
        if (sources.overlays[i] != nullptr)
            sources.overlays[i]->endOpeningAt (end);
    return true;
}

void OverlapStep::beginOpening (int offset) noexcept
{
    if (! std::exchange (opening, false))
        return;
    for (auto* overlay : sources.overlays)
        if (overlay != nullptr)
            overlay->startOpeningAt (offset);
    fade.begin (offset);
    // B's click starts on B's first sample with its music.
    if (sources.metronome != nullptr)
        sources.metronome->beginOpening (offset, sources.overlays[0]);
    OverlapNotice notice;
    notice.kind = OverlapNotice::Kind::opened;
    notice.enteredMs = hiResMs();
    channel.notices.push (notice);
    client.auditLine ("[TRANSITION] song A ended: song B's opening plays while B is made active (audio thread)");
}

void OverlapStep::handOff (int offset, HandoffCue cue) noexcept
{
    if (armed)
        carryOut (offset, cue);
}

void OverlapStep::carryOut (int offset, HandoffCue cue) noexcept
{
    OverlapNotice notice;
    notice.endMs = cue == HandoffCue::blockStart ? 0.0 : hiResMs();
    notice.enteredMs = hiResMs();
    armed = false;
    tookOver = true;
    // A click that followed B's opening goes on where it is as B takes over on the same timeline;
    // one that takes a timing staged for the hand-off starts afresh below, and after a seek (B
    // takes over off the opening's timeline) it goes where B was placed.
    if (sources.metronome != nullptr)
        sources.metronome->endOpening (! plan.timingStaged && ! plan.takeOverWhenTaken);
    if (cue == HandoffCue::overlayEnd)
    {
        overlayDrives = false;
        notice.overlayEnded = true;
    }

    // B's click and cue timing, swapped in without allocating; staged by the first phase.
    if (plan.timingStaged)
    {
        notice.tookTiming = true;
        AudioLogLine line ("[TRANSITION] deferred metronome FIRING (audio thread, overlapStart) | bpm=");
        line.fixed (plan.timingBpm, 1) << " | beatmap=" << plan.timingBeats << " | hasTs=";
        line.yesNo (plan.timingHasSignature);
        client.auditLine (line.c_str());
        if (sources.metronome != nullptr)
        {
            sources.metronome->applyStagedSongTiming();
            sources.metronome->seekToTime (plan.songStartSeconds);
        }
        if (sources.cue != nullptr)
            sources.cue->applyStagedSongTiming();
    }

    // In a block, the levels take the stage's audio-thread slot, which a request the message thread
    // made for the same block does not override. Taken at once by the posting thread (no device
    // renders), they take the message thread's slot: a decision of the mixer made after this one,
    // before the next block, holds over it.
    const auto setLevel = [inBlock = heldByBlock] (SmoothedGainAudioSource* stage, float gain) noexcept
    {
        if (inBlock)
            stage->requestRamp (gain, 0.0f);
        else
            stage->setGain (gain, 0.0f);
    };
    if (plan.clickGain >= 0.0f && sources.clickLevel != nullptr)
        setLevel (sources.clickLevel, plan.clickGain);
    if (plan.guideGain >= 0.0f && sources.guideLevel != nullptr)
        setLevel (sources.guideLevel, plan.guideGain);

    // B's fade-in began with its first sample (its opening's), or begins here: from now on B's own
    // chain follows it too, at the level it has reached.
    fade.begin (offset);
    fade.takeSong();
    notice.fadedIn = fade.songFades();

    // The click and the guide start on B's first sample of this block, not at its start.
    client.startTransportAt (offset);

    notice.doneMs = hiResMs();
    AudioThreadLog::Record record;
    record.setName ("AudioEngine: Overlap auto-start fired from audio thread (sample-accurate, metronome synced)");
    AudioThreadLog::shared().push (record);
    channel.notices.push (notice);
}
} // namespace quorvelle
