#include "audio/transport/Transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorvelle
{
namespace
{
struct RecordingClient final : TransportClient
{
    std::vector<int> offsets;
    // Whether the song already played when the click and cues were aligned.
    std::vector<bool> songPlayingAtAlign;
    SongTransportSource* transport = nullptr;

    void alignClickAndCuesAt (int offset) noexcept override
    {
        offsets.push_back (offset);
        songPlayingAtAlign.push_back (transport != nullptr && transport->isPlaying());
    }
    void startBuiltCount() noexcept override {}
    void startRegionVoices() noexcept override {}
};

// A transport over one second of silence at 1 kHz, with no device behind it, and the flags the
// graph and the counts would own.
struct Harness
{
    juce::AudioBuffer<float> samples { 2, 1000 };
    juce::MemoryAudioSource memory { samples, false };
    SongTransportSource source;
    std::unique_ptr<CosineSmoothedGainAudioSource> noGain;
    std::atomic<bool> playbackGate { false };
    std::atomic<int> countInPhase { 0 };
    RecordingClient client;
    Transport transport { source, noGain, playbackGate, countInPhase, client };

    explicit Harness (bool withSource = true)
    {
        samples.clear();
        client.transport = &source;
        if (withSource)
        {
            source.setSource (&memory);
            source.prepareToPlay (64, 1000.0);
        }
    }
    ~Harness() { source.setSource (nullptr); }
};

TEST (Transport, EveryStartCauseSetsTheGateTheRunningFlagAndTheCountPhaseTogether)
{
    struct Row
    {
        StartCause cause;
        int phaseBefore;
        double pendingAfter; // play uses up the start position it was given; the others keep it
    };
    const Row rows[] = {
        { StartCause::play, 0, -1.0 },   { StartCause::play, 1, -1.0 },    { StartCause::resume, 0, 3.5 },
        { StartCause::resume, 1, 3.5 }, { StartCause::autoPlay, 0, 3.5 }, { StartCause::autoPlay, 1, 3.5 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE ("cause " + std::to_string ((int) row.cause) + ", phase before " + std::to_string (row.phaseBefore));
        Harness h;
        h.countInPhase = row.phaseBefore;
        h.transport.pendingSeekSeconds = 3.5;

        EXPECT_TRUE (h.transport.start (row.cause));

        EXPECT_TRUE (h.source.isPlaying());
        EXPECT_TRUE (h.playbackGate.load());
        EXPECT_TRUE (h.transport.isRunning());
        EXPECT_EQ (h.countInPhase.load(), 2);
        EXPECT_EQ (h.transport.pendingSeekSeconds, row.pendingAfter);
        EXPECT_TRUE (h.client.offsets.empty()) << "a message-thread start aligns no click";
    }
}

TEST (Transport, AStartThatDoesNotPlayYetLeavesTheStateSetAndSaysSo)
{
    // No source behind the transport: JUCE's transport refuses to play until it has one.
    Harness h (false);
    EXPECT_FALSE (h.transport.start (StartCause::play));
    EXPECT_FALSE (h.source.isPlaying());
    EXPECT_TRUE (h.playbackGate.load());
    EXPECT_TRUE (h.transport.isRunning());
    EXPECT_EQ (h.countInPhase.load(), 2);
}

TEST (Transport, StartAtAlignsTheClickAndCuesBeforeTheSongAndStartsLikeTheMessageThread)
{
    for (const int offset : { 0, 17, 255 })
    {
        SCOPED_TRACE ("offset " + std::to_string (offset));
        Harness h;
        h.countInPhase = 1;
        h.transport.pendingSeekSeconds = 2.0;

        h.transport.getMachine().startInBlock (offset);

        EXPECT_EQ (h.client.offsets, std::vector<int> { offset });
        EXPECT_EQ (h.client.songPlayingAtAlign, std::vector<bool> { false });
        EXPECT_TRUE (h.source.isPlaying());
        EXPECT_TRUE (h.playbackGate.load());
        EXPECT_TRUE (h.transport.isRunning());
        EXPECT_EQ (h.countInPhase.load(), 2);
        EXPECT_EQ (h.transport.pendingSeekSeconds, 2.0) << "the audio thread leaves play's start position alone";
    }
}

TEST (Transport, HaltStopsWhereItIsAndClearsOnlyTheRunningFlag)
{
    Harness h;
    h.transport.start (StartCause::play);
    h.source.setPosition (0.25);

    h.transport.halt();

    EXPECT_FALSE (h.source.isPlaying());
    EXPECT_FALSE (h.transport.isRunning());
    EXPECT_NEAR (h.source.getCurrentPosition(), 0.25, 1.0e-9);
    // The gate and the phase are the pause's and the stop's to change.
    EXPECT_TRUE (h.playbackGate.load());
    EXPECT_EQ (h.countInPhase.load(), 2);
}

TEST (Transport, SongTimeAndTransportTimeMapBothWays)
{
    struct Row
    {
        double originalBpm, currentBpm, offset;
        double ratio;
        double songTime, transportSeconds;
    };
    const Row rows[] = {
        { 120.0, 120.0, 0.0, 1.0, 10.0, 10.0 },     // same tempo
        { 120.0, 150.0, 0.0, 1.25, 10.0, 8.0 },     // faster: the transport runs less
        { 120.0, 60.0, 0.0, 0.5, 10.0, 20.0 },      // slower
        { 120.0, 150.0, 0.1, 1.25, 10.0, 8.1 },     // the stretcher delay comes first
        { 0.0, 150.0, 0.0, 1.0, 10.0, 10.0 },       // no recorded tempo: no stretch
        { 120.0, 0.0, 0.0, 1.0, 10.0, 10.0 },       // no tempo played: no stretch
        { 100.0, 133.0, 0.046, 1.33, 0.0, 0.046 },  // the song's start lies at the delay
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE ("bpm " + std::to_string (row.originalBpm) + " -> " + std::to_string (row.currentBpm) + ", D "
                      + std::to_string (row.offset));
        Harness h;
        h.transport.setTempo (row.originalBpm, row.currentBpm);
        h.transport.setSongTimeOffset (row.offset);

        EXPECT_NEAR (h.transport.getTempoRatio(), row.ratio, 1.0e-12);
        EXPECT_NEAR (h.transport.transportSecondsForSongTime (row.songTime), row.transportSeconds, 1.0e-9);
        if (row.songTime > 0.0)
        {
            EXPECT_NEAR (h.transport.songTimeForTransportSeconds (row.transportSeconds), row.songTime, 1.0e-9);
        }
        for (const double song : { 0.5, 3.0, 61.25 })
            EXPECT_NEAR (h.transport.songTimeForTransportSeconds (h.transport.transportSecondsForSongTime (song)), song, 1.0e-9);
    }
}

TEST (Transport, TransportTimeInsideTheStretcherDelayMapsWithoutIt)
{
    // The delay's head holds no song: a position inside it is read as if there were no delay.
    Harness h;
    h.transport.setTempo (120.0, 150.0);
    h.transport.setSongTimeOffset (0.1);
    EXPECT_NEAR (h.transport.songTimeForTransportSeconds (0.08), 0.08 * 1.25, 1.0e-12);
    EXPECT_NEAR (h.transport.songTimeForTransportSeconds (0.1), 0.1 * 1.25, 1.0e-12);
}

TEST (Transport, TheSnapshotCarriesWhatWasPublishedAndTheTempoPlayed)
{
    Harness h;
    h.transport.setCurrentBpm (97.5);
    h.transport.getMachine().publish (48000, 48000.0, true);
    const auto snapshot = h.transport.snapshot();
    EXPECT_EQ (snapshot.positionSamples, 48000);
    EXPECT_EQ (snapshot.sampleRate, 48000.0);
    EXPECT_TRUE (snapshot.playing);
    EXPECT_EQ (snapshot.bpm, 97.5);
}
} // namespace
} // namespace quorvelle
