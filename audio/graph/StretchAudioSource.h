#pragma once

#include "audio/graph/LateSilence.h"
#include "audio/graph/TimeStretcher.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace quorvelle
{
// Plays a group at a tempo ratio and a transposition in real time, or passes it through unchanged
// (bypass: the song's audio was stretched offline). Each block pulls n x rate input samples for n
// output samples, carrying the fraction, so the input consumed follows the output exactly.
//
// Its stretcher is either built with the source and rebuilt by a prepare at another rate
// (Setup::atCreation: a source of its own), or handed over by the owner (Setup::byOwner: the engine
// builds stretchers on a worker when live stretch is first asked for, and again when the rate
// changes, so no thread it answers on waits for Rubber Band's set-up). Without a stretcher built
// for the prepared rate the source must stay bypassed; if it is not, it keeps pulling its input at
// the rate and renders silence.
class StretchAudioSource : public juce::PositionableAudioSource
{
public:
    enum class Setup
    {
        atCreation,
        byOwner
    };

    explicit StretchAudioSource (juce::PositionableAudioSource* source, Setup setup = Setup::atCreation);

    // A live stretcher configured for `sampleRate` (allocates for a while: never on the audio
    // thread, and best not on the message thread).
    static std::unique_ptr<TimeStretcher> buildStretcher (double sampleRate);

    // Not the audio thread: hands over a stretcher built for `sampleRate` (by buildStretcher) and
    // returns the one it replaces, for the caller to free. The audio thread picks it up at its next
    // block with the transposition and latency in force, from a fresh start.
    std::unique_ptr<TimeStretcher> installStretcher (std::unique_ptr<TimeStretcher> built, double sampleRate);
    // True when the stretcher in place was built for the rate the source was last prepared at (or,
    // never prepared, when there is one).
    bool hasStretcherForPreparedRate() const noexcept;
    // The rate of the last prepare (0 before the first).
    double getPreparedRate() const noexcept { return preparedRate.load(); }

    // Written by the engine (atomic exchanges).
    std::atomic<float> rate { 1.0f };      // input samples per output sample
    std::atomic<float> semitones { 0.0f };
    std::atomic<bool> keepStateOnSeek { false }; // one-shot: the next seek keeps the stretcher's state
    // One-shot: the stretcher switches in under music that is heard, at the next seek (a seek that
    // keeps the stretcher's state, or a bypassed one, leaves it). Until that seek the stage passes
    // its input through as if bypassed; the seek then starts the stretcher under a lead-in (see
    // seekWithLeadIn).
    std::atomic<bool> leadInOnSeek { false };
    std::atomic<bool> bypass { false };
    // Told of each block a live stage renders silent because its stretcher is not there (taken by a
    // hand-over, or none for the prepared rate). Not owned; null: nobody. Set before the device runs.
    LateSilence* lateSilence = nullptr;

    // The latency the stretcher needs at a tempo ratio and transposition (see TimeStretcher); 0
    // without a stretcher.
    int latencyFor (double ratio, float semitones) const;
    // Message thread, while the transport is paused: the stretcher's latency from the next block on
    // (the audio thread applies it with a restart of the stretcher). -1: the full range's.
    void setLatencySamples (int samples) noexcept { requestedLatency.store (samples); }
    // The latency set (or the full range's): what the song-locked direct sources are delayed by; 0
    // without a stretcher.
    int latencySamples() const noexcept;

    // The stretcher in place (null before one is installed). Not for the audio thread.
    const TimeStretcher* getStretcher() const noexcept { return stretcher.get(); }
    double getConfiguredRate() const noexcept { return configuredRate.load(); }
    int inputCapacity() const noexcept { return inputBuffer.getNumSamples(); }

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override { source->releaseResources(); }
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    // A live stage's seek uses up `keepStateOnSeek` (seekTo with it); a bypassed one leaves it.
    void setNextReadPosition (juce::int64 p) override;
    // Moves to output position `p`; live, the stretcher keeps its state (a loop's wrap) or starts
    // afresh. For a caller that took the choice earlier (the render-ahead stage records seeks).
    void seekTo (juce::int64 p, bool keepState);
    // A live stage's seek to output position `p` under music that is heard: the music the stage
    // passes through goes on at its recorded tempo and key from where it is, for `headSamples`
    // samples that the next pulls hand out (output positions p - headSamples .. p) and then for the
    // stretcher's latency, from the stretcher's own output, which fades in over it; the stretcher
    // starts at p, primed with the music before it. The caller places p so that the music handed
    // out reaches p's input as the stretcher's output begins. False (a plain restart at p) when
    // the stretcher is not there or the lead-in does not fit.
    bool seekWithLeadIn (juce::int64 p, int headSamples);
    juce::int64 getNextReadPosition() const override { return outputPosition.load(); }
    juce::int64 getTotalLength() const override;
    bool isLooping() const override { return source->isLooping(); }
    void setLooping (bool looping) override { source->setLooping (looping); }

private:
    juce::PositionableAudioSource* source;
    const Setup setup;
    // Guards `stretcher`, `configuredRate` and the input buffer against a hand-over: the audio
    // thread only tries it (a block that finds it taken renders silence), the others take it.
    juce::SpinLock stretcherLock;
    std::unique_ptr<TimeStretcher> stretcher;
    // The rate the stretcher in place was built for (0: none), written under the lock and read
    // without it: the message thread's readiness checks never make a block miss the lock.
    std::atomic<double> configuredRate { 0.0 };
    std::atomic<double> preparedRate { 0.0 };
    int preparedBlock = 0;
    juce::AudioBuffer<float> inputBuffer;
    // The lead-in read at a seekWithLeadIn (sized with the input buffer), and its head still to be
    // handed out (audio side, under the lock).
    juce::AudioBuffer<float> leadBuffer;
    int headLeft = 0, headServed = 0;
    float appliedSemitones = 0.0f;
    std::atomic<int64_t> outputPosition { 0 };
    double inputCarry = 0.0;
    std::atomic<int> requestedLatency { -1 };
    int appliedLatency = -1; // audio thread
    std::atomic<bool> restartPending { false }; // a seek that found the stretcher taken
    bool usable() const noexcept { return stretcher != nullptr && configuredRate.load() == preparedRate.load(); }
    void applyLatency (int samples);
    void sizeInputBuffer();
    int leadCapacity() const noexcept;
    // Hands out what is left of a lead-in's head; returns the samples written at the block's start.
    int serveHead (const juce::AudioSourceChannelInfo& info);
    void restart();
    // `holdsLock`: the caller holds `stretcherLock` (the input buffer may then be used).
    void renderSilence (const juce::AudioSourceChannelInfo& info, int inputSamples, bool holdsLock);
};
} // namespace quorvelle
