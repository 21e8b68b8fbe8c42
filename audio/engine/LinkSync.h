#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ableton
{
class Link;
}

namespace quorvelle
{
// The program as a peer of an Ableton Link session: joining and leaving, the song's tempo and beat
// published from the audio thread, and the session's peers and tempo reported.
//
// - Joining adopts the session's tempo; ours is published only when it changes afterwards (a play
//   start, a tempo ramp of the beat map, a new live tempo), so a join never takes the session over.
// - At a play start the song's beat at the moment the block is heard is requested on the session's
//   timeline (quantum = the bar, in beats), so phase-aware peers line their bars up with ours where
//   the session lets them; with start/stop sync on, the start and stop are published.
// - With start/stop sync on and a peer in the session, a start waits for the session's next bar
//   (`startAtNextBar`, published as the session's start at that bar), and a start of the session
//   still ahead (a peer's quantized start) is joined on its bar.
// - Following the session's tempo (off unless asked): ours is not published; the engine sets the
//   live tempo to the session's.
//
// Threads: the setters and readers run on the message thread (`enable` builds the session the
// first time); `block` runs on the audio thread and uses Link's audio-thread pair only (no lock,
// no allocation); `onChange` runs on Link's own thread.
class LinkSync
{
public:
    LinkSync();
    ~LinkSync();

    void enable (bool on);
    bool isEnabled() const noexcept { return enabled.load(); }
    // The quantum in beats (quarter notes); 0: the song's bar where it plays.
    void setQuantum (double beats) noexcept { quantum.store (beats > 0.0 ? beats : 0.0); }
    double getQuantum() const noexcept { return quantum.load(); }
    void setStartStopSync (bool on);
    bool isStartStopSync() const noexcept { return startStopSync.load(); }
    void setFollowTempo (bool on) noexcept { followTempo.store (on); }
    bool isFollowingTempo() const noexcept { return followTempo.load(); }
    // Starts wait for the session's bar: start/stop sync on and a peer to share the bar with (alone,
    // the session's timeline moves to our start instead).
    bool holdsStarts() const noexcept { return enabled.load() && startStopSync.load() && peerCount.load() > 0; }

    // The session as its last report gave it (0 peers when not enabled; tempo 0 before the first
    // join). Any thread.
    int peers() const noexcept { return peerCount.load(); }
    double sessionTempo() const noexcept { return tempo.load(); }
    bool sessionPlaying() const noexcept { return sessionIsPlaying.load(); }

    // The session's start/stop state as the app side sees it now: playing or not, and Link's clock
    // of that start or stop. Message thread; nothing when not enabled.
    struct StartStop
    {
        bool playing = false;
        int64_t micros = 0;
    };
    std::optional<StartStop> sessionStartStop() const;
    // Whether `state` is one of the last start/stop states this program published itself (Link's
    // thread passes each on a little later than it was published, so the session may still show one
    // of ours that a later one of ours replaced). Any thread.
    bool publishedByUs (const StartStop& state) const noexcept;

    // The session's beat at `hostMicros` (Link's clock) for `quantum`; 0 when not enabled. Not on the
    // audio thread (it reads the session through Link's other pair).
    double sessionBeatAt (int64_t hostMicros, double quantum) const;

    // Called on Link's thread whenever the peers, the tempo or the start/stop state change.
    void setOnChange (std::function<void()> callback);

    // Audio thread, once per block. `hostMicros`: Link's clock when the block's first sample is
    // heard. `playing`: the song plays in this block; `started`: it started (or located) here;
    // `beat`: its position in beats at that first sample; `bpm`: its tempo there; `barQuantum`: the
    // quantum in force.
    void block (int64_t hostMicros, bool playing, bool started, double beat, double bpm, double barQuantum) noexcept;
    // Audio thread, when a start is asked: Link's clock at the session's first bar (of `barQuantum`
    // beats) at or after `hostMicros` (at or after the session's own start when that is later), with
    // the session's start published there. -1 when starts do not wait.
    int64_t startAtNextBar (int64_t hostMicros, double barQuantum) noexcept;
    // Audio thread: a start that waited was dropped before its bar; the start published for it is
    // taken back at `hostMicros`.
    void dropHeldStart (int64_t hostMicros) noexcept;
    // Link's clock now, and the steady clock's nanoseconds at the same moment (any thread).
    std::pair<int64_t, int64_t> clockPair() const noexcept;

private:
    std::unique_ptr<ableton::Link> link;
    std::atomic<ableton::Link*> live { nullptr };
    std::atomic<bool> enabled { false }, startStopSync { false }, followTempo { false };
    std::atomic<double> quantum { 0.0 };
    std::atomic<int> peerCount { 0 };
    std::atomic<double> tempo { 0.0 };
    std::atomic<bool> sessionIsPlaying { false };
    std::mutex callbackLock;
    std::function<void()> onChange; // under callbackLock

    // Audio thread only.
    double publishedBpm = 0.0;
    bool wasPlaying = false;
    bool wasEnabled = false;
    bool startPublished = false; // a held start's session start, published before the song plays

    // The start/stop states published, newest at `publishedCount - 1`, each as its clock time * 2
    // plus 1 when playing. Written by the audio thread only.
    static constexpr size_t publishedKept = 8;
    std::array<std::atomic<int64_t>, publishedKept> published {};
    std::atomic<uint32_t> publishedCount { 0 };
    void notePublished (bool playing, std::chrono::microseconds at) noexcept;
};
} // namespace quorvelle
