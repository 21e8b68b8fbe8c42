// What one change of the mix costs the message thread while the next song's opening is loaded: the
// opening's window (10 s of the song's music) mixed anew from its stems, for songs of 8, 32 and 64
// stereo stems at 48 kHz. Counter block_frac: the time of one remix over a 256-frame block period at
// 48 kHz; a remix runs once per mix change that alters the opening's levels, while the opening plays.
#include "audio/engine/PreloadSlot.h"
#include "audio/loading/Preloader.h"
#include "bench/JuceBenchmarkMain.h"

#include <cmath>
#include <memory>

namespace quorvelle::bench
{
namespace
{
constexpr double rate = 48000.0, blockSeconds = 256.0 / 48000.0;
constexpr double windowSeconds = 10.0, songSeconds = 12.0;

std::shared_ptr<PreloadedSession> songOf (int stems)
{
    auto session = std::make_shared<PreloadedSession>();
    session->sampleRate = rate;
    for (int s = 0; s < stems; ++s)
    {
        PreloadedTrack track;
        track.trackId = "stem-" + juce::String (s);
        track.instrumentType = "OTHER";
        track.volumeDb = -0.25f * (float) (s % 20);
        track.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (2, (int) (songSeconds * rate));
        for (int c = 0; c < 2; ++c)
        {
            auto* samples = track.samples->buffer->getWritePointer (c);
            for (int i = 0; i < track.samples->buffer->getNumSamples(); ++i)
                samples[i] = 0.1f * std::sin ((float) i * 0.01f * (float) (s + 1));
        }
        session->tracks.push_back (std::move (track));
    }
    return session;
}
} // namespace

static void openingRemix (benchmark::State& state)
{
    const auto session = songOf ((int) state.range (0));
    float gain = 0.5f;
    // Each stem at a gain the mixer decided, changed at every iteration as a new mix would.
    const auto stemGain = [&gain] (const PreloadedTrack&) { return std::optional<float> (gain); };
    for (auto _ : state)
    {
        gain = gain > 0.9f ? 0.5f : gain + 0.01f;
        auto mixed = PreloadSlot::buildCountOverlayBuffer (*session, 0.0, windowSeconds, PreloadSlot::OverlayKind::music, {}, stemGain);
        benchmark::DoNotOptimize (mixed);
    }
    state.counters["block_frac"] = benchmark::Counter ((double) state.iterations() * blockSeconds,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK (openingRemix)->Arg (8)->Arg (32)->Arg (64)->Unit (benchmark::kMillisecond);
} // namespace quorvelle::bench

int main (int argc, char** argv) { return quorvelle::bench::runWithJuce (argc, argv); }
