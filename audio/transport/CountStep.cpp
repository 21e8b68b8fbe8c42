#include "audio/transport/CountStep.h"

#include <utility>

namespace quorvelle
{
//==============================================================================
// The published view.

void PublishedCountJump::publish (const CountJumpView& view) noexcept
{
    const auto before = sequence.load (std::memory_order_relaxed);
    sequence.store (before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    applied.store (view.applied, std::memory_order_relaxed);
    jumpsStarted.store (view.jumpsStarted, std::memory_order_relaxed);
    primedGeneration.store (view.primedGeneration, std::memory_order_relaxed);
    flags.store ((view.boundary ? boundaryFlag : 0u) | (view.primed ? primedFlag : 0u) | (view.armed ? armedFlag : 0u)
                     | (view.fallbackRequested ? fallbackFlag : 0u) | (view.regionRearm ? rearmFlag : 0u),
                 std::memory_order_relaxed);
    landing.store (view.landing, std::memory_order_relaxed);
    regionStart.store (view.regionStart, std::memory_order_relaxed);
    regionEnd.store (view.regionEnd, std::memory_order_relaxed);
    sequence.store (before + 2, std::memory_order_release);
}

CountJumpView PublishedCountJump::read() const noexcept
{
    for (;;)
    {
        const auto before = sequence.load (std::memory_order_acquire);
        CountJumpView view;
        view.applied = applied.load (std::memory_order_relaxed);
        view.jumpsStarted = jumpsStarted.load (std::memory_order_relaxed);
        view.primedGeneration = primedGeneration.load (std::memory_order_relaxed);
        const auto set = flags.load (std::memory_order_relaxed);
        view.boundary = (set & boundaryFlag) != 0;
        view.primed = (set & primedFlag) != 0;
        view.armed = (set & armedFlag) != 0;
        view.fallbackRequested = (set & fallbackFlag) != 0;
        view.regionRearm = (set & rearmFlag) != 0;
        view.landing = landing.load (std::memory_order_relaxed);
        view.regionStart = regionStart.load (std::memory_order_relaxed);
        view.regionEnd = regionEnd.load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);
        if ((before & 1) == 0 && sequence.load (std::memory_order_relaxed) == before)
            return view;
    }
}

//==============================================================================
// The claim, the commands and the notices.

bool CountStep::rendersElsewhere() const noexcept
{
    const auto last = lastBlockTicks.load();
    if (last == 0 || renderThread.load() == std::this_thread::get_id())
        return false;
    const auto limit = std::chrono::duration_cast<Clock::duration> (SongTransportSource::deviceSilenceLimit).count();
    return Clock::now().time_since_epoch().count() - last < limit;
}

void CountStep::beginBlock() noexcept
{
    renderThread.store (std::this_thread::get_id());
    lastBlockTicks.store (Clock::now().time_since_epoch().count());
    carryOutAtOnce();
}

void CountStep::renderingStopped() noexcept
{
    lastBlockTicks.store (0);
    renderThread.store ({});
    carryOutAtOnce();
}

void CountStep::carryOutAtOnce() noexcept
{
    if (! claim())
        return;
    takeCommands();
    unclaim();
}

void CountStep::applyQueued() noexcept
{
    CountCommand command;
    while (channel.commands.pop (command))
        apply (command);
}

void CountStep::takeCommands() noexcept
{
    applyQueued();
    if (parked.exchange (false, std::memory_order_acquire))
        reach (parkedPosition.load (std::memory_order_relaxed), parkedSongTime.load (std::memory_order_relaxed));
    publish();
}

void CountStep::notify (CountNotice::Kind kind, CountNotice::How how) noexcept
{
    // The queue holds far more than the jumps between two ticks.
    channel.notices.push ({ kind, how, stops });
}

void CountStep::publish() noexcept
{
    armedForRouter.store (armed);
    CountJumpView view;
    view.applied = applied;
    view.jumpsStarted = jumpsStarted;
    view.boundary = boundary;
    view.primed = primed;
    view.primedGeneration = primedGeneration;
    view.armed = armed;
    view.fallbackRequested = fallbackRequested;
    view.regionRearm = regionRearm;
    view.landing = landing;
    view.regionStart = regionStart;
    view.regionEnd = regionEnd;
    channel.published.publish (view);
}

void CountStep::apply (const CountCommand& command) noexcept
{
    applied = command.sequence;
    using Kind = CountCommand::Kind;
    switch (command.kind)
    {
        case Kind::boundary:
            boundary = command.on;
            if (! command.on)
                primed = false;
            return;
        case Kind::primed:
            primed = command.on;
            primedGeneration = command.generation;
            return;
        case Kind::landing:
            if (holdsMusic())
                landing = command.sample;
            return;
        case Kind::region:
            regionStart = command.start;
            regionEnd = command.end;
            return;
        case Kind::stop:
        {
            stops = command.stops;
            primed = false;
            // A jump that started after the counts stopped the source switched its count on again:
            // it stays silent and the music comes back on the landing.
            const bool late = armed && jumpsStarted != command.jumpsSeen;
            if (late)
                silenceLateCount();
            if (endJump())
                notify (CountNotice::Kind::jumpEnded, late ? CountNotice::How::stoppedAsItStarted : CountNotice::How::stopped);
            if (late)
                client.setCountHold (false);
            return;
        }
        case Kind::drop:
        {
            stops = command.stops;
            // A jump that started after the pause or stop had let go of the count hold and the
            // music is undone: its count silent, the hold released and the music given back.
            if (holdsMusic() && jumpsStarted != command.jumpsSeen)
            {
                if (armed)
                    silenceLateCount();
                client.setCountHold (false);
                client.rampMusic (1.0f);
                auto counting = 1;
                phase.compare_exchange_strong (counting, 0);
            }
            armed = false;
            regionRearm = false;
            boundary = false;
            primed = false;
            fallbackRequested = false;
            landing = -1;
            return;
        }
        case Kind::fallbackSpeaks:
            // The jump is handed to the router only now that its count speaks (and only when no
            // stop ended it meanwhile).
            if (fallbackRequested && stops == command.stops)
            {
                primed = false;
                armed = true;
                fallbackRequested = false;
            }
            return;
        case Kind::fallbackFailed:
            // No count can speak: the music must not wait for one.
            if (endJump())
                notify (CountNotice::Kind::jumpEnded, CountNotice::How::noCount);
            return;
    }
}

//==============================================================================
// The jump.

void CountStep::onCountPosition (int64_t position, double songTime) noexcept
{
    if (! claim())
    {
        parkedPosition.store (position, std::memory_order_relaxed);
        parkedSongTime.store (songTime, std::memory_order_relaxed);
        parked.store (true, std::memory_order_release);
        return;
    }
    // What was posted before the loop region moved applies first (an arm posted while this block
    // renders starts its jump here, as it would have at the block's top).
    applyQueued();
    reach (position, songTime);
    publish();
    unclaim();
}

void CountStep::reach (int64_t position, double songTime) noexcept
{
    startArmedCountJump (position);

    if (countIn == nullptr || ! (regionStart >= 0.0 && regionEnd > regionStart) || songTime < regionStart - 0.05 || songTime >= regionEnd)
        return;
    if (holdsMusic())
        regionRearm = true; // the jump's hand-off speaks them
    else
        countIn->restartRegionOverlay();
}

void CountStep::startArmedCountJump (int64_t landingAt) noexcept
{
    if (! std::exchange (boundary, false))
        return;

    ++jumpsStarted;
    client.setCountHold (true);
    client.rampMusic (0.0f);
    landing = landingAt;

    if (std::exchange (primed, false) && primedGeneration == generation.load() && countIn != nullptr)
    {
        // The primed count starts now; the router ends the jump when it has ended. The count is
        // live before the router may look at the jump.
        countInState.completedAtSample.store (-1);
        countInState.counting.store (true);
        countIn->active.store (true);
        client.setStandaloneActive (true);
        phase = 1;
        armed = true;
    }
    else
    {
        fallbackRequested = true;
        notify (CountNotice::Kind::fallbackWanted);
    }
}

void CountStep::silenceLateCount() noexcept
{
    countInState.counting.store (false);
    if (countIn != nullptr)
        countIn->active.store (false);
    client.setStandaloneActive (false);
}

void CountStep::finishCountJump() noexcept
{
    // Taken by the message thread carrying commands out: the router asks again at its next block.
    if (! claim())
        return;
    applyQueued();
    endJump();
    publish();
    unclaim();
}

bool CountStep::endJump() noexcept
{
    const bool wasActive = std::exchange (armed, false);
    const bool wasWaiting = std::exchange (fallbackRequested, false);
    if (! wasActive && ! wasWaiting)
        return false;

    client.setCountHold (false);
    if (const auto at = std::exchange (landing, -1); at >= 0)
        client.seekToLanding (at);
    client.rampMusic (1.0f);
    if (std::exchange (regionRearm, false) && countIn != nullptr)
        countIn->restartRegionOverlay();
    phase = 2;
    return true;
}
} // namespace quorvelle
