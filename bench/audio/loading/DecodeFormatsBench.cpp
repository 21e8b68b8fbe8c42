// Decoding a whole file of each compressed format through the program's readers, against the
// reference decoders on the same file in the same run.
//
// The file: the corpus recording (tests/corpus, installed by scripts/setup-peer.sh) repeated 30
// times as a stereo 44.1 kHz track of 6 min 8 s, encoded by ffmpeg, lame and flac into a temporary
// folder. Ours: a reader from registerAudioFormats read from start to end in 65,536-sample blocks
// into float, on one thread: into one reused block (ours_s), and into one buffer of the whole
// length as a stem loads (ours_load_s, which includes the first touch of that memory). The FFmpeg
// reader decodes the whole file once when it opens, to count its samples, and keeps those samples
// for the reads unless the file is long or plain PCM (then it decodes again). Peers, one thread each, writing float to
// /dev/null: `ffmpeg -threads 1 -i f -f f32le`, and `flac -d` and `sox` where they read the format.
// Counters: ours_s, <peer>_s and ratio_<peer> = peer seconds over ours (above 1: ours is faster);
// ffmpeg_start_s is ffmpeg on the first 0.1 s of the same format (start-up and opening), and
// ratio_ffmpeg_net = (ffmpeg_s - ffmpeg_start_s) / ours_s, the decode alone (ratio_ffmpeg_net_load
// the same against ours_load_s).
#include "audio/loading/AudioFormats.h"

#include "bench/PeerCommand.h"

#include <benchmark/benchmark.h>


using namespace quorvelle;

namespace
{
struct Format
{
    const char* extension;
    const char* encode; // shell command from $SRC (WAV) to $DST
    bool flacPeer, soxPeer;
};

const Format formats[] = {
    { "flac", "flac -s -5 -f -o \"$DST\" \"$SRC\"", true, true },
    { "ogg", "ffmpeg -v error -y -i \"$SRC\" -c:a libvorbis -q:a 5 \"$DST\"", false, true },
    { "mp3", "lame --quiet -V 2 \"$SRC\" \"$DST\"", false, false },
    { "m4a", "ffmpeg -v error -y -i \"$SRC\" -c:a aac -b:a 192k \"$DST\"", false, false },
    { "aac", "ffmpeg -v error -y -i \"$SRC\" -c:a aac -b:a 192k -f adts \"$DST\"", false, false },
    { "opus", "ffmpeg -v error -y -i \"$SRC\" -c:a libopus -b:a 128k \"$DST\"", false, false },
    { "webm", "ffmpeg -v error -y -i \"$SRC\" -c:a libopus -b:a 128k \"$DST\"", false, false },
    { "wma", "ffmpeg -v error -y -i \"$SRC\" -c:a wmav2 -b:a 192k \"$DST\"", false, false },
    { "caf", "ffmpeg -v error -y -i \"$SRC\" -c:a pcm_s16le \"$DST\"", false, false },
};

juce::File benchFolder()
{
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quorvelle-decode-formats-bench");
    folder.createDirectory();
    return folder;
}

// The long track, or with `tiny` its first 0.1 s (for the peers' start-up time).
juce::File sourceTrack (bool tiny)
{
    const auto folder = benchFolder();
    const auto wav = folder.getChildFile (tiny ? "tiny.wav" : "source.wav");
    if (! wav.existsAsFile())
    {
        const auto lena = juce::File (QUORVELLE_CORPUS_DIR).getChildFile ("lena.wav");
        bench::runShell ("sox '" + lena.getFullPathName() + "' -c 2 '" + wav.getFullPathName() + (tiny ? "' trim 0 0.1" : "' repeat 29"));
    }
    return wav;
}

bool encode (const Format& format, const juce::File& wav, const juce::File& file)
{
    return wav.existsAsFile()
           && bench::runShell ("SRC='" + wav.getFullPathName() + "' DST='" + file.getFullPathName() + "' sh -c '"
                               + juce::String (format.encode).replace ("'", "'\\''") + "'")
                  >= 0;
}

// With `whole`, into one buffer of the whole length allocated in the timing, as a stem loads;
// else into one reused 65,536-sample buffer.
double decodeOurs (const juce::File& file, juce::int64& samples, bool whole)
{
    juce::AudioFormatManager manager;
    registerAudioFormats (manager);
    const auto start = bench::Clock::now();
    std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));
    if (reader == nullptr)
        return -1.0;
    constexpr int block = 65536;
    const auto length = reader->lengthInSamples;
    juce::AudioBuffer<float> buffer (static_cast<int> (reader->numChannels), whole ? static_cast<int> (length) : block);
    for (juce::int64 at = 0; at < length; at += block)
        reader->read (&buffer, whole ? static_cast<int> (at) : 0, static_cast<int> (std::min<juce::int64> (block, length - at)), at, true, true);
    samples = length;
    return bench::secondsSince (start);
}

void decode (benchmark::State& state)
{
    const auto& format = formats[state.range (0)];
    state.SetLabel (format.extension);
    const auto file = benchFolder().getChildFile (juce::String ("track.") + format.extension);
    const auto tiny = benchFolder().getChildFile (juce::String ("tiny.") + format.extension);
    if (! encode (format, sourceTrack (false), file) || ! encode (format, sourceTrack (true), tiny))
    {
        state.SkipWithError ("the file was not made (is the corpus installed?)");
        return;
    }
    const auto quoted = "'" + file.getFullPathName() + "'";
    const auto tinyQuoted = "'" + tiny.getFullPathName() + "'";

    double ours = 0, oursWhole = 0, ffmpeg = 0, ffmpegStart = 0, flac = 0, sox = 0;
    juce::int64 samples = 0;
    for (auto _ : state)
    {
        const auto seconds = decodeOurs (file, samples, false);
        const auto wholeSeconds = decodeOurs (file, samples, true);
        if (seconds < 0 || wholeSeconds < 0)
        {
            state.SkipWithError ("no reader");
            return;
        }
        ours += seconds;
        oursWhole += wholeSeconds;
        ffmpeg += bench::runShell ("ffmpeg -v error -threads 1 -i " + quoted + " -f f32le -y /dev/null");
        ffmpegStart += bench::runShell ("ffmpeg -v error -threads 1 -i " + tinyQuoted + " -f f32le -y /dev/null");
        if (format.flacPeer)
            flac += bench::runShell ("flac -s -d -c " + quoted + " > /dev/null");
        if (format.soxPeer)
            sox += bench::runShell ("sox " + quoted + " -t f32 /dev/null");
        state.SetIterationTime (seconds);
    }
    state.counters["samples"] = static_cast<double> (samples);
    state.counters["ours_s"] = ours / static_cast<double> (state.iterations());
    state.counters["ffmpeg_s"] = ffmpeg / static_cast<double> (state.iterations());
    state.counters["ffmpeg_start_s"] = ffmpegStart / static_cast<double> (state.iterations());
    state.counters["ratio_ffmpeg"] = ffmpeg / ours;
    state.counters["ratio_ffmpeg_net"] = (ffmpeg - ffmpegStart) / ours;
    state.counters["ours_load_s"] = oursWhole / static_cast<double> (state.iterations());
    state.counters["ratio_ffmpeg_net_load"] = (ffmpeg - ffmpegStart) / oursWhole;
    if (format.flacPeer)
        state.counters["ratio_flac"] = flac / ours;
    if (format.soxPeer)
        state.counters["ratio_sox"] = sox / ours;
}
} // namespace

BENCHMARK (decode)->DenseRange (0, static_cast<int> (std::size (formats)) - 1)->UseManualTime()->Iterations (3)->Unit (benchmark::kMillisecond);
BENCHMARK_MAIN();
