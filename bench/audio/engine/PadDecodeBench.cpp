// Pad decoding through the engine's pad cache (request, decode on the worker, answer on the message
// thread) against the command-line decoders on the same files in the same run: `flac -d -c` for
// FLAC, `sox <file> -t raw /dev/null` for WAV 16 and 24 bit and Ogg Vorbis, and ffmpeg to raw PCM
// for MP3 (Debian's sox has no MP3 reader). Rates are MB/s of decoded 16-bit stereo PCM (the same
// figure for every decoder), best of three runs each (five for the decoders). A decoder's own start-up is measured on a
// 50 ms file of the same format and taken off its time, so that the ratio compares decoding, not
// a process start (peer_startup_ms reports it).
#include "audio/engine/EngineHandle.h"
#include "audio/engine/PadBank.h"
#include "bench/JuceBenchmarkMain.h"
#include "platform/StorageRoot.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MessageLoop.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

using namespace quorvelle;

namespace
{
using Clock = std::chrono::steady_clock;
double secondsSince (Clock::time_point start) { return std::chrono::duration<double> (Clock::now() - start).count(); }

constexpr double seconds = 120.0;
constexpr double rate = 48000.0;
const double pcmMegabytes = seconds * rate * 2 * 2 / 1048576.0;

juce::File folder()
{
    static const auto dir = []
    {
        auto d = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quorvelle-pad-bench");
        d.createDirectory();
        return d;
    }();
    return dir;
}

// One set of fixture files, `prefix` + "16.wav", "24.wav", ".flac", ".ogg", ".mp3", made once: a
// sine with some noise so that the lossy encoders have work.
void makeFixtures (const juce::String& prefix, double length)
{
    const auto wav16 = folder().getChildFile (prefix + "16.wav");
    if (wav16.existsAsFile())
        return;
    auto audio = test::makeSine (2, (int) (length * rate), rate, 440.0, 0.4f);
    const auto noise = test::makeNoise (2, audio.getNumSamples(), 0.05f);
    for (int c = 0; c < 2; ++c)
        audio.addFrom (c, 0, noise, c, 0, audio.getNumSamples());
    test::writeAudioFile (wav16, audio, rate, test::FixtureFormat::wav16);
    test::writeAudioFile (folder().getChildFile (prefix + "24.wav"), audio, rate, test::FixtureFormat::wav24);
    test::writeAudioFile (folder().getChildFile (prefix + ".flac"), audio, rate, test::FixtureFormat::flac16);
    const auto in = wav16.getFullPathName().quoted();
    std::system (("sox " + in + " " + folder().getChildFile (prefix + ".ogg").getFullPathName().quoted() + " 2>/dev/null").toRawUTF8());
    std::system (("ffmpeg -loglevel error -y -i " + in + " -c:a libmp3lame -b:a 192k " + folder().getChildFile (prefix + ".mp3").getFullPathName().quoted())
                     .toRawUTF8());
}

// The pad-length file of a format (`suffix`), and a 50 ms one for the decoders' start-up.
juce::File fixture (const juce::String& suffix)
{
    makeFixtures ("pad", seconds);
    return folder().getChildFile ("pad" + suffix);
}

juce::File startupFixture (const juce::String& suffix)
{
    makeFixtures ("blip", 0.05);
    return folder().getChildFile ("blip" + suffix);
}

// The best of five runs of a decoder command on `file`, or a negative time when it failed.
double bestPeerSeconds (const char* peerCommand, const juce::File& file)
{
    double best = 1e9;
    const auto command = juce::String (peerCommand).replace ("{}", file.getFullPathName().quoted());
    for (int run = 0; run < 5; ++run)
    {
        const auto start = Clock::now();
        if (std::system (command.toRawUTF8()) != 0)
            return -1.0;
        best = std::min (best, secondsSince (start));
    }
    return best;
}

void padDecode (benchmark::State& state, const char* suffix, const char* peerCommand)
{
    const auto path = fixture (suffix);
    const auto blip = startupFixture (suffix);
    if (! path.existsAsFile() || ! blip.existsAsFile())
    {
        state.SkipWithError ("fixture could not be made");
        return;
    }
    const auto engineOwned = createAudioEngine ({}, [] { return getStorageRoot(); });
    auto& engine = *engineOwned;
    engine.getPadBankForTesting().setPadRamThresholdForTesting ((juce::int64) 1 << 40);

    double ours = 1e9;
    for (auto _ : state)
    {
        for (int run = 0; run < 3; ++run)
        {
            bool answered = false;
            std::shared_ptr<LoadedPad> pad;
            const auto start = Clock::now();
            engine.requestPadDecode (path.getFullPathName(), [&] (std::shared_ptr<LoadedPad> p) { pad = p; answered = true; }, false);
            test::runMessageLoopUntil ([&] { return answered; }, 120000);
            ours = std::min (ours, secondsSince (start));
            if (pad == nullptr)
                state.SkipWithError ("decode failed");
            engine.releasePad (path.getFullPathName());
        }
        state.SetIterationTime (ours);
    }
    const auto whole = bestPeerSeconds (peerCommand, path);
    const auto startup = bestPeerSeconds (peerCommand, blip);
    if (whole < 0.0 || startup < 0.0)
    {
        state.SkipWithError ("peer decoder failed");
        return;
    }
    // On a busy machine the start-up can measure longer than the whole run: no figure then.
    if (whole - startup < whole * 0.05)
    {
        state.SkipWithError ("the decoder's start-up took most of its run: the machine is too busy to tell");
        return;
    }
    const auto peer = whole - startup;
    state.counters["ours_MBps"] = pcmMegabytes / ours;
    state.counters["peer_MBps"] = pcmMegabytes / peer;
    state.counters["peer_startup_ms"] = startup * 1e3;
    state.counters["ratio"] = peer / ours;
}

const char* soxRaw = "sox {} -t raw /dev/null";
const char* flacDecode = "flac -d -s -c {} > /dev/null";
const char* ffmpegRaw = "ffmpeg -loglevel error -i {} -f s16le -y /dev/null";
} // namespace

BENCHMARK_CAPTURE (padDecode, wav16_vs_sox, "16.wav", soxRaw)->UseManualTime()->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (padDecode, wav24_vs_sox, "24.wav", soxRaw)->UseManualTime()->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (padDecode, flac_vs_flac, ".flac", flacDecode)->UseManualTime()->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (padDecode, ogg_vs_sox, ".ogg", soxRaw)->UseManualTime()->Iterations (1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (padDecode, mp3_vs_ffmpeg, ".mp3", ffmpegRaw)->UseManualTime()->Iterations (1)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv) { return bench::runWithJuce (argc, argv); }
