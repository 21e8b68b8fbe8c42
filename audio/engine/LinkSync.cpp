/*
 * Joins, leaves and feeds an Ableton Link session. The first `enable` builds the Link object,
 * hooks its callbacks and only then publishes it through `live`, the pointer the other methods
 * load before touching the session. From there `block` compares each audio block with what was
 * last published and commits only differences in tempo, beat or start/stop. A start that must wait
 * goes through `startAtNextBar`, which `dropHeldStart` can take back. Start/stop states sent out
 * are kept in a small ring, so `publishedByUs` can tell our own echoes from a peer's action.
 */
#include "audio/engine/LinkSync.h"

#include <ableton/Link.hpp>

#include <algorithm>
#include <cmath>

namespace quorvelle
{
namespace
{
// Tempos closer than this are the same tempo: the beat map's local tempo wobbles by less.
constexpr double sameTempo = 0.01;
// A start/stop time comes back from the session through its beats and its host-to-session clock
// mapping: within this of the time it was published with, it is that state.
constexpr int64_t sameStartStopMicros = 500;
} // namespace

LinkSync::LinkSync() = default;

LinkSync::~LinkSync()
{
    // Cleared first, so a call that loads the pointer from now on finds no session.
    live.store (nullptr);
    if (link != nullptr)
        link->enable (false);
}

void LinkSync::enable (bool on)
{
    // Built once and kept: leaving only disables it, and joining again reuses the same object and
    // callbacks.
    if (on && link == nullptr)
    {
        link = std::make_unique<ableton::Link> (120.0);
        const auto changed = [this]
        {
            std::function<void()> callback;
            {
                // The callback is copied under the lock and called outside it, so it may call
                // `setOnChange` itself without deadlock. One replaced in between can still run
                // once.
                const std::lock_guard<std::mutex> g (callbackLock);
                callback = onChange;
            }
            if (callback)
                callback();
        };
        link->setNumPeersCallback ([this, changed] (std::size_t n)
                                   {
                                       // The value is stored before the notice goes out, so the
                                       // callback reads the new one.
                                       peerCount.store ((int) n);
                                       changed();
                                   });
        link->setTempoCallback ([this, changed] (double bpm)
                                {
                                    tempo.store (bpm);
                                    changed();
                                });
        link->setStartStopCallback ([this, changed] (bool isPlaying)
                                    {
                                        sessionIsPlaying.store (isPlaying);
                                        changed();
                                    });
        // The switch may have been set before there was a Link to pass it to, when only the flag
        // was stored.
        link->enableStartStopSync (startStopSync.load());
        live.store (link.get());
    }
    if (link != nullptr)
    {
        link->enable (on);
        // The callbacks report changes only, so the readers get their starting values here.
        const auto state = link->captureAppSessionState();
        tempo.store (state.tempo());
        sessionIsPlaying.store (state.isPlaying());
    }
    enabled.store (on);
    if (! on)
        peerCount.store (0);
}

void LinkSync::setStartStopSync (bool on)
{
    startStopSync.store (on);
    if (link != nullptr)
        link->enableStartStopSync (on);
}

double LinkSync::sessionBeatAt (int64_t hostMicros, double quantum) const
{
    auto* session = live.load();
    if (session == nullptr || ! enabled.load())
        return 0.0;
    return session->captureAppSessionState().beatAtTime (std::chrono::microseconds (hostMicros), quantum);
}

void LinkSync::setOnChange (std::function<void()> callback)
{
    const std::lock_guard<std::mutex> g (callbackLock);
    onChange = std::move (callback);
}

std::pair<int64_t, int64_t> LinkSync::clockPair() const noexcept
{
    const ableton::link::platform::Clock clock;
    const auto micros = clock.micros().count();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
    return { micros, nanos };
}

void LinkSync::block (int64_t hostMicros, bool playing, bool started, double beat, double bpm, double barQuantum) noexcept
{
    auto* session = live.load();
    const bool on = session != nullptr && enabled.load();
    if (! on)
    {
        // Forgetting the join makes the next enabled block adopt the session's tempo again.
        // `wasPlaying` keeps up meanwhile, so joining in mid-song is not taken for a start.
        wasEnabled = false;
        wasPlaying = playing;
        return;
    }

    const std::chrono::microseconds at (hostMicros);
    auto state = session->captureAudioSessionState();
    bool commit = false;

    // A join takes the session's tempo: ours counts as published until it changes.
    if (! wasEnabled)
    {
        publishedBpm = bpm;
        wasEnabled = true;
    }

    // Following the session's tempo: the live tempo comes from it, and ours is not published.
    if (followTempo.load())
        publishedBpm = bpm;
    else if (playing && bpm > 0.0 && (started || std::abs (bpm - publishedBpm) > sameTempo))
    {
        state.setTempo (bpm, at);
        publishedBpm = bpm;
        commit = true;
    }
    if (playing && started)
    {
        state.requestBeatAtTime (beat, at, barQuantum);
        commit = true;
    }
    // A held start is already in the session when the song begins, so the states agree and it is
    // not published twice.
    if (startStopSync.load() && playing != wasPlaying && state.isPlaying() != playing)
    {
        state.setIsPlaying (playing, at);
        notePublished (playing, at);
        commit = true;
    }
    wasPlaying = playing;
    // Once the song plays, the held start is used up and `dropHeldStart` no longer takes it back.
    if (playing)
        startPublished = false;

    if (commit)
        session->commitAudioSessionState (state);
}

int64_t LinkSync::startAtNextBar (int64_t hostMicros, double barQuantum) noexcept
{
    auto* session = live.load();
    // Written as a negation so that a NaN quantum is refused too.
    if (session == nullptr || ! holdsStarts() || ! (barQuantum > 0.0))
        return -1;
    auto state = session->captureAudioSessionState();
    auto from = std::chrono::microseconds (hostMicros);
    // The session starts later (a peer's start published for its bar): ours joins it there.
    if (state.isPlaying() && state.timeForIsPlaying() > from)
        from = state.timeForIsPlaying();
    // With a bar of 4 beats and a phase of 2.5, the wait is 1.5 beats: 0.75 s at 120 BPM.
    const auto phase = state.phaseAtTime (from, barQuantum);
    // On the bar within a microsecond's worth of beat: that bar; else the next.
    const auto wait = phase < 1.0e-6 * state.tempo() / 60.0 ? 0.0 : barQuantum - phase;
    const auto at = state.timeAtBeat (state.beatAtTime (from, barQuantum) + wait, barQuantum);
    if (startStopSync.load() && ! state.isPlaying())
    {
        state.setIsPlaying (true, at);
        notePublished (true, at);
        session->commitAudioSessionState (state);
        startPublished = true;
    }
    return at.count();
}

void LinkSync::dropHeldStart (int64_t hostMicros) noexcept
{
    auto* session = live.load();
    // Only a start that `startAtNextBar` published itself is withdrawn; a peer's start that ours
    // merely joined stays.
    if (! startPublished || session == nullptr || ! enabled.load())
    {
        startPublished = false;
        return;
    }
    startPublished = false;
    auto state = session->captureAudioSessionState();
    if (state.isPlaying())
    {
        state.setIsPlaying (false, std::chrono::microseconds (hostMicros));
        notePublished (false, std::chrono::microseconds (hostMicros));
        session->commitAudioSessionState (state);
    }
}

void LinkSync::notePublished (bool playing, std::chrono::microseconds at) noexcept
{
    const auto n = publishedCount.load (std::memory_order_relaxed);
    published[n % publishedKept].store (at.count() * 2 + (playing ? 1 : 0), std::memory_order_relaxed);
    // Released after the slot is written, so a reader that acquires this count sees the entry it
    // covers.
    publishedCount.store (n + 1, std::memory_order_release);
}

std::optional<LinkSync::StartStop> LinkSync::sessionStartStop() const
{
    auto* session = live.load();
    if (session == nullptr || ! enabled.load())
        return std::nullopt;
    const auto state = session->captureAppSessionState();
    return StartStop { state.isPlaying(), state.timeForIsPlaying().count() };
}

bool LinkSync::publishedByUs (const StartStop& state) const noexcept
{
    const auto n = publishedCount.load (std::memory_order_acquire);
    // Newest first, at most eight back: with 10 published, slots 1, 0, then 7 down to 2.
    for (uint32_t back = 1; back <= std::min<uint32_t> (n, (uint32_t) publishedKept); ++back)
    {
        const auto packed = published[(n - back) % publishedKept].load (std::memory_order_relaxed);
        const bool playing = (packed & 1) != 0;
        // Undoes the packing: 2001 is a start at 1000, 2000 a stop at 1000.
        const auto micros = (packed - (playing ? 1 : 0)) / 2;
        if (playing == state.playing && std::abs (micros - state.micros) <= sameStartStopMicros)
            return true;
    }
    return false;
}
} // namespace quorvelle
