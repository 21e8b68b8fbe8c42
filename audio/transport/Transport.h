#pragma once

#include "audio/graph/SongTransportSource.h"
#include "audio/transport/MusicGate.h"
#include "audio/transport/TransportMachine.h"

#include <atomic>
#include <cstdint>
#include <optional>

namespace quorvelle
{
// The published state of the transport as other threads see it (the redundancy link's workers).
struct TransportSnapshot
{
    int64_t positionSamples = 0;
    double sampleRate = 0.0;
    bool playing = false;
    double bpm = 120.0;
};

// The song's transport as the engine drives it: the mapping between song time and transport time,
// the start position play holds, and the state machine that starts, stops and moves the song
// (`machine`: its one start sets, together, the playback gate, the running flag and the count phase
// 2, "the transport was started").
//
// Threads: the message thread only, except `snapshot`, any thread's read of what the machine
// published (it touches no field of the transport). `start`, `halt` and the seeks post to the
// machine, which carries them out at the top of the next block on the audio thread (at once when no
// other thread renders); the audio thread's calls (a start inside its block, the snapshot it
// publishes) are the machine's, and the music gate's requests from the audio thread go to the gate
// it queues them in (`musicGateForAudio`). `takeNotices` hands the machine's notices to the owner
// each belongs to.
// Owns: the tempo mapping (`originalBpm`, `currentBpm`, `tempoRatio`, `songTimeOffset`),
// `pendingSeekSeconds`, the machine, who takes its notices, and the music gate (`musicGate`, reached
// through the music calls only: the transport is the one writer of the music's gain). The transport
// source, the gain stage, the playback gate and the count phase belong to the graph and the counts;
// they are handed in at construction.
class Transport final
{
public:
    Transport (SongTransportSource& source, const std::unique_ptr<CosineSmoothedGainAudioSource>& musicGain,
               std::atomic<bool>& playbackGateFlag, std::atomic<int>& countPhase, TransportClient& clientToUse) noexcept
        : musicGate (musicGain), transport (source), machine ({ source, playbackGateFlag, countPhase, clientToUse })
    {
    }
    Transport (const Transport&) = delete;
    Transport& operator= (const Transport&) = delete;

    // Message thread: asks the machine to start the transport at the top of the next block (at once
    // when no other thread renders); the machine reports the start as a notice. True when it was
    // carried out at once and the transport reports playing (it may not, while its source waits to
    // be prepared by the audio thread; it then starts rendering when ready).
    bool start (StartCause cause);
    // Message thread: stops the transport (pause and stop), keeping its position; a start still
    // queued is dropped. The machine stops the song at the top of the device's next block, which
    // fades it out, and the call returns once that block has rendered (at once without a device).
    // `closeGate`: the click and the cues stop with the song (a pause; see TransportMachine::halt).
    void halt (bool closeGate = false);
    bool isRunning() const noexcept { return machine.isRunning(); }
    // The transport's state machine (its state, its notices, the starts it has not carried out yet).
    TransportMachine& getMachine() noexcept { return machine; }
    const TransportMachine& getMachine() const noexcept { return machine; }

    // Who takes the machine's notices: the starts and the seeks, and the loop seeks, the boundary
    // seeks and the loop-region source's moves. Set once, by the owners, at construction.
    struct NoticeTaker
    {
        virtual ~NoticeTaker() = default;
        virtual void takeNotice (const TransportNotice& notice) = 0;
    };
    void setNoticeTakers (NoticeTaker* startsAndSeeks, NoticeTaker* loopMoves) noexcept
    {
        if (startsAndSeeks != nullptr)
            playbackNotices = startsAndSeeks;
        if (loopMoves != nullptr)
            loopNotices = loopMoves;
    }
    // The tick, and an operation right after its command (carried out at once when nothing renders
    // elsewhere): hands every notice the machine has for the message thread to its taker. A call
    // made while notices are being handed out leaves them to that call.
    void takeNotices();

    // Song time is seconds of the song at its recorded tempo; the transport runs in transport time:
    // songTime / tempoRatio + songTimeOffset (the stretcher delay, 0 while the stems carry none).
    double getTempoRatio() const noexcept;
    double transportSecondsForSongTime (double songTime) const noexcept;
    double songTimeForTransportSeconds (double seconds) const noexcept;

    // The state the audio thread last published (any thread).
    TransportSnapshot snapshot() const noexcept
    {
        const auto published = machine.snapshot();
        return { published.positionSamples, published.sampleRate, published.playing, published.bpm };
    }

    // The music's level: each reason it is held, muted, faded or let through is a call of its own,
    // with the gate's target and ramp. Message thread; none blocks or allocates.

    // Full level at once: a song was installed.
    void openMusicAtOnce() noexcept { musicGate.openAtOnce(); }
    // Full level over the short restore ramp: the graph is built.
    void restoreMusic() noexcept { musicGate.restore(); }
    // FADE_IN / FADE_OUT: starts the fade and reports it (nothing before the graph is built).
    std::optional<MusicGate::Fade> fadeMusic (bool fadeOut, float seconds) noexcept { return musicGate.fade (fadeOut, seconds); }
    // A stop: full level, and no click-section mute is left to give back.
    void resetMusic() noexcept { musicGate.reset(); }
    // Click sections: the level a section asks for, the music after a cancel, the music a cancel
    // muted while stopped given back by play and resume (true when it was), and the landing's ramp up.
    void muteMusicForClickSection (float level) noexcept { musicGate.muteForClickSection (level); }
    void restoreMusicAfterClickSectionCancel (bool running) noexcept { musicGate.restoreAfterClickSectionCancel (running); }
    bool releaseMusicFromClickSectionCancel() noexcept { return musicGate.releaseClickSectionCancel(); }
    // A count jump holds the music while its count speaks, and lets it go at the end.
    void holdMusicForCount (bool held) noexcept { musicGate.holdForCount (held); }
    // The gate as the audio thread's steps reach it (the count's hold, the click section's landing):
    // its requests from there are queued for the gain stage's next block.
    MusicGate& musicGateForAudio() noexcept { return musicGate; }

    // Tempo of the stems as recorded and as played.
    void setTempo (double original, double current) noexcept
    {
        originalBpm = original;
        setCurrentBpm (current);
    }
    void setCurrentBpm (double bpm) noexcept
    {
        currentBpm = bpm;
        machine.publishBpm (bpm);
    }
    double getOriginalBpm() const noexcept { return originalBpm; }
    double getCurrentBpm() const noexcept { return currentBpm; }
    // The stretcher delay the mapping adds.
    void setSongTimeOffset (double seconds) noexcept { songTimeOffset = seconds; }
    double getSongTimeOffset() const noexcept { return songTimeOffset; }
    // The tick: takes its copy of the ratio, and the offset goes back to 0.
    void takeTickMapping() noexcept
    {
        tempoRatio = getTempoRatio();
        songTimeOffset = 0.0;
    }
    // The tick's copy of the ratio (the audio thread's position callback maps with it).
    double getTickTempoRatio() const noexcept { return tempoRatio; }

    // The start position play holds between its entry and the start of playback (-1: none).
    double pendingSeekSeconds = -1.0;

private:
    // Who may hear the music.
    MusicGate musicGate;

    double originalBpm = 120.0, currentBpm = 120.0;
    // The tick's copy of the mapping.
    double tempoRatio = 1.0;
    double songTimeOffset = 0.0;

    SongTransportSource& transport;
    TransportMachine machine;
    NoticeTaker* playbackNotices = nullptr;
    NoticeTaker* loopNotices = nullptr;
    bool takingNotices = false;
};
} // namespace quorvelle
