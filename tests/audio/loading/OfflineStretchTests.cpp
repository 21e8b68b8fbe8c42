// The offline render of whole stems (length, alignment, key, channels, cancel, bad input) and the
// processor that renders a song's stems on its workers through the stretch cache.
#include "audio/loading/OfflineStretch.h"

#include "audio/loading/StretchCache.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadGate.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace quorvelle::test
{
namespace
{
// Checks the offline stretch at two levels: direct calls of renderOfflineStretch on synthetic
// stems, then whole jobs run by OfflineStretchProcessor on its own threads. The direct tests set
// the length, pitch, timing and stop rules, and prove the 16-bit path bit-identical to the float
// path, which lets a processor test use the float render as its reference. In the processor tests
// the track builders and job() make the input, and a Recorder collects what the callbacks deliver
// from other threads. A test therefore starts a job, waits on the Recorder, and then looks at the
// outputs, the log lines and the cache files. Tests that depend on a particular interleaving hold
// the processor's threads at a ThreadGate placed in one of its hooks.
constexpr double rate = 48000.0;
// At 48 kHz this is 30 ms. The click test takes it as its tolerance, so a click may land up to one
// interval away from its ideal place.
constexpr int hop = 1440; // the offline render's analysis interval at 48 kHz


// The position of the largest magnitude of channel 0 in [from, to).
int peakAt (const juce::AudioBuffer<float>& buffer, int from, int to)
{
    // Callers pass windows that overhang the buffer: the window of click 0 begins at -1600, and
    // that of the last click ends at 40000 in a result of 38560 samples.
    from = std::max (0, from);
    to = std::min (buffer.getNumSamples(), to);
    int best = from;
    // The comparison is strict, so among equal magnitudes the earliest position wins. Some index
    // comes back even from silence, which is why the caller also checks the level there.
    for (int i = from; i < to; ++i)
        if (std::abs (buffer.getSample (0, i)) > std::abs (buffer.getSample (0, best)))
            best = i;
    return best;
}

// Sets the three values that the tests vary plus the rate. The block size and output length keep
// their defaults unless a test assigns them afterwards.
OfflineStretchSettings settings (double ratio, float semitones)
{
    OfflineStretchSettings s;
    s.ratio = ratio;
    s.semitones = semitones;
    s.sampleRate = rate;
    return s;
}
} // namespace

TEST (OfflineStretchRender, ResultHasTheStretchedLengthAndTheSourceChannels)
{
    // The rows include the accepted extremes, ratios 0.5 and 2.0 and shifts of -12 and 12
    // semitones, as well as a stem of 1000 samples that lasts about 21 ms.
    const struct { int channels; int length; double ratio; float semitones; } rows[] = {
        { 1, 48000, 1.25, 0.0f }, { 2, 48001, 0.8, 2.0f }, { 4, 30000, 2.0, -12.0f }, { 2, 100000, 0.5, 12.0f }, { 1, 1000, 1.1, 0.5f },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.channels) + " ch, r=" + juce::String (row.ratio) + ", st=" + juce::String (row.semitones));
        const auto source = makeSine (row.channels, row.length, rate, 440.0, 0.5f);
        const auto result = renderOfflineStretch (source, settings (row.ratio, row.semitones));
        ASSERT_TRUE (result.has_value());
        EXPECT_EQ (result->getNumChannels(), row.channels);
        // The ratio is a speed, so the length is divided by it and a fraction is raised: 48001
        // samples at 0.8 give 60001.25, hence 60002, and 1000 at 1.1 give 909.09, hence 910.
        EXPECT_EQ (result->getNumSamples(), (int) std::ceil (row.length / row.ratio));
        // Every channel carries the stem, not only the first two.
        for (int c = 0; c < row.channels; ++c)
            EXPECT_GT (result->getRMSLevel (c, 0, result->getNumSamples()), 0.1f) << "channel " << c;
    }
}

TEST (OfflineStretchRender, SmallBlocksHoldAGivenLengthToTheEnd)
{
    // The preloader's render: blocks of 1024 samples and a length rounded rather than raised.
    const struct { int length; double ratio; juce::int64 outputLength; } rows[] = {
        { 48004, 1.25, 38403 }, { 48000, 0.8, 60000 }, { 30001, 1.5, 20001 },
    };
    // The first row is the one that tells rounding from raising: 48004 / 1.25 is 38403.2, which
    // rounds to 38403 but would be raised to 38404. The other two lengths come out the same either
    // way.
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.length) + " at " + juce::String (row.ratio));
        auto s = settings (row.ratio, 2.0f);
        s.blockSamples = 1024;
        // An explicit length takes the place of the one derived from the ratio, and the result
        // must match it exactly.
        s.outputLength = row.outputLength;
        const auto result = renderOfflineStretch (makeSine (1, row.length, rate, 440.0, 0.5f), s);
        ASSERT_TRUE (result.has_value());
        const int n = result->getNumSamples();
        EXPECT_EQ (n, row.outputLength);
        // Two semitones up multiply the frequency by 2^(2/12), about 1.1225, which takes 440 Hz to
        // 493.88 Hz. The measurement starts a quarter of the way in, clear of the onset.
        EXPECT_NEAR (measureFrequency (*result, n / 4, n / 2, rate), 493.88, 1.0);
        // The last 50 ms must still sound. A result padded with silence to reach the requested
        // length would pass the length check and fail here.
        EXPECT_GT (result->getRMSLevel (0, n - 2400, 2400), 0.2f);
    }
}

TEST (OfflineStretchRender, KeyChangeMovesTheToneAndTheEndIsKept)
{
    // Ratio 1.0 is a pure key change and 1.25 adds a tempo change. The expected tone is the same
    // for both, because the tempo must not move the pitch.
    for (const double ratio : { 1.0, 1.25 })
    {
        SCOPED_TRACE (ratio);
        const auto source = makeSine (2, 3 * (int) rate, rate, 440.0, 0.5f);
        const auto result = renderOfflineStretch (source, settings (ratio, 2.0f));
        ASSERT_TRUE (result.has_value());
        const int n = result->getNumSamples();
        // The last argument selects the channel. Both are measured, so a shift applied to just one
        // of them would show.
        EXPECT_NEAR (measureFrequency (*result, n / 4, n / 2, rate, 0), 493.88, 1.0);
        EXPECT_NEAR (measureFrequency (*result, n / 4, n / 2, rate, 1), 493.88, 1.0);
        // The last 0.1 s still holds the tone: the stretcher's delayed output was flushed out.
        EXPECT_GT (result->getRMSLevel (0, n - 4800, 4800), 0.2f);
    }
}

TEST (OfflineStretchRender, ClickTrainLandsOnTheStretchedBeatsFromSampleZeroToTheLast)
{
    constexpr int period = 4800;
    constexpr int clicks = 10;
    constexpr double ratio = 1.25;
    // The last click 200 samples before the end, well inside the stretcher's latency.
    const auto source = makeClickTrain (1, clicks * period + 200, period, 8);
    const auto result = renderOfflineStretch (source, settings (ratio, 0.0f));
    ASSERT_TRUE (result.has_value());
    // The bound is inclusive: a source of 48200 samples with clicks 4800 apart holds eleven of
    // them, from sample 0 to sample 48000.
    for (int k = 0; k <= clicks; ++k)
    {
        // Click 10 is expected at 48000 / 1.25 = 38400. Stretched clicks lie 3840 apart and the
        // search reaches 1600 to either side, so neighbouring windows do not overlap and one click
        // cannot stand in for another.
        const int expected = (int) std::lround (k * period / ratio);
        const int at = peakAt (*result, expected - period / 3, expected + period / 3);
        EXPECT_NEAR (at, expected, hop) << "click " << k;
        // The search returns a position even where the click was lost, so the level at that
        // position proves that a click is there.
        EXPECT_GT (std::abs (result->getSample (0, at)), 0.2f) << "click " << k;
    }
}

// Settings out of range, an empty stem and a stop request end alike, in an empty optional. The
// limits themselves are valid: other tests render at ratio 2.0 and at 12 semitones.
TEST (OfflineStretchRender, BadInputAndStopGiveNoResult)
{
    const auto sine = makeSine (2, 48000, rate, 440.0, 0.5f);
    const struct { const char* name; double ratio; float semitones; } rows[] = {
        { "ratio 0", 0.0, 0.0f }, { "negative ratio", -1.0, 0.0f }, { "ratio above 2", 2.5, 0.0f }, { "13 semitones", 1.0, 13.0f },
        { "infinite ratio", INFINITY, 0.0f }, { "NaN semitones", 1.1, NAN },
    };
    for (const auto& row : rows)
        EXPECT_FALSE (renderOfflineStretch (sine, settings (row.ratio, row.semitones)).has_value()) << row.name;
    EXPECT_FALSE (renderOfflineStretch (juce::AudioBuffer<float>(), settings (1.25, 0.0f)).has_value());

    // The stop callback answers false twice and true on its third call. A final count of exactly 3
    // shows that the render polls it while working and does not ask again once told to stop.
    int blocks = 0;
    EXPECT_FALSE (renderOfflineStretch (makeSine (1, 200000, rate, 440.0, 0.5f), settings (1.25, 0.0f), [&] { return ++blocks > 2; }).has_value());
    EXPECT_EQ (blocks, 3);
}

//==============================================================================
namespace
{
// 16-bit channels of `audio` (the channel `shortChannel` cut to `shortLength` samples).
std::vector<Int16ChannelData> toInt16 (const juce::AudioBuffer<float>& audio, int shortChannel = -1, int shortLength = 0)
{
    std::vector<Int16ChannelData> channels ((size_t) audio.getNumChannels());
    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        // With the default shortChannel of -1 no index matches, and each channel keeps its full
        // length.
        const int length = c == shortChannel ? shortLength : audio.getNumSamples();
        channels[(size_t) c].allocate (length);
        // Scaling by 32767 keeps a sample of 1.0 inside the 16-bit range, where 32768 would
        // overflow. wholeFloat divides by 32768, but both renders under comparison start from
        // these same integers, so the difference in scale cannot separate them.
        for (int i = 0; i < length; ++i)
            channels[(size_t) c].samples[(size_t) i] = (int16_t) std::lround (audio.getSample (c, i) * 32767.0f);
    }
    return channels;
}

// The whole stem converted to float first, as the 16-bit samples play (zeros past a short channel).
juce::AudioBuffer<float> wholeFloat (const std::vector<Int16ChannelData>& channels)
{
    // Takes the length from the first channel, so there must be at least one channel and no later
    // one may be longer. The test rows shorten channel 1 for that reason.
    juce::AudioBuffer<float> buffer ((int) channels.size(), (int) channels.front().numSamples);
    // A new AudioBuffer does not promise zeroed samples. The loop below stops at the end of a
    // short channel, so the silence after it comes from this call.
    buffer.clear();
    for (int c = 0; c < (int) channels.size(); ++c)
        for (int i = 0; i < (int) channels[(size_t) c].numSamples; ++i)
            buffer.setSample (c, i, (float) channels[(size_t) c].samples[(size_t) i] / 32768.0f);
    return buffer;
}

// Compares the raw bytes with no tolerance, so even 0.0 and -0.0 count as different. The shapes
// are compared first, which keeps memcmp inside both buffers.
bool bitIdentical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}
} // namespace

TEST (OfflineStretchRender, SixteenBitStemsRenderedBlockByBlockEqualTheWholeFloatRender)
{
    // Lengths that end inside a block, a block smaller than the stretcher's latency, a second
    // channel shorter than the first, and a stem shorter than one block.
    const struct { int channels; int length; int block; double ratio; float semitones; int shortChannel; int shortLength; } rows[] = {
        { 2, 100003, 32768, 1.25, 2.0f, -1, 0 },   { 1, 70001, 4096, 0.8, 0.0f, -1, 0 },  { 2, 50000, 1000, 1.1, -3.0f, -1, 0 },
        { 2, 90000, 32768, 0.9, 1.0f, 1, 40000 }, { 2, 20000, 32768, 2.0, 12.0f, -1, 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.channels) + " ch, len=" + juce::String (row.length) + ", block=" + juce::String (row.block));
        auto audio = makeSine (row.channels, row.length, rate, 440.0, 0.5f);
        for (int i = 0; i < row.length; i += 997) // clicks, so that any shift of the input shows
            audio.setSample (0, i, 0.9f);
        // In the fourth row the second channel stops at 40000 of 90000 samples. The block-by-block
        // path has to supply the missing samples as zeros to match the float stem.
        const auto channels = toInt16 (audio, row.shortChannel, row.shortLength);
        auto s = settings (row.ratio, row.semitones);
        // Both renders use the same block size, so the form of the source is the one thing that
        // differs between them.
        s.blockSamples = row.block;

        OfflineStretchReport chunkedReport, wholeReport;
        const auto chunked = renderOfflineStretch (channels, s, {}, {}, &chunkedReport);
        const auto whole = renderOfflineStretch (wholeFloat (channels), s, {}, {}, &wholeReport);
        ASSERT_TRUE (chunked.has_value());
        ASSERT_TRUE (whole.has_value());
        // The length follows the full-length first channel: the row with the short channel gives
        // 90000 / 0.9 = 100000 samples, not a length based on 40000.
        EXPECT_EQ (chunked->getNumSamples(), (int) std::ceil (row.length / row.ratio));
        // Two silent results would also be bit-identical, so the comparison below needs proof that
        // there is sound.
        EXPECT_GT (chunked->getRMSLevel (0, 0, chunked->getNumSamples()), 0.1f);
        EXPECT_TRUE (bitIdentical (*chunked, *whole));
        EXPECT_EQ (chunkedReport.inputLatency, wholeReport.inputLatency);
    }

    // No channels or no samples give no result, and a stop ends the render as with a float stem.
    EXPECT_FALSE (renderOfflineStretch (std::vector<Int16ChannelData> {}, settings (1.25, 0.0f)).has_value());
    // Here there are two channels, but neither has been allocated any samples. The line above
    // covers the case of no channels at all.
    EXPECT_FALSE (renderOfflineStretch (std::vector<Int16ChannelData> (2), settings (1.25, 0.0f)).has_value());
    const auto channels = toInt16 (makeSine (1, 48000, rate, 440.0, 0.5f));
    EXPECT_FALSE (renderOfflineStretch (channels, settings (1.25, 0.0f), [] { return true; }).has_value());
}


namespace
{
// A processor whose callbacks record the log, the progress reports and the finished jobs.
struct Recorder
{
    // Guards the three containers below, because the callbacks fill them on the processor's
    // threads while the test thread reads them.
    std::mutex lock;
    juce::StringArray lines;
    std::vector<std::array<int, 3>> progress;
    std::vector<std::shared_ptr<OfflineStretchProcessor::Result>> finished;

    // The lambdas capture this Recorder by pointer, so it must outlive the processor that holds
    // them. The tests declare the Recorder first, so the processor is destroyed before it.
    OfflineStretchProcessor::Callbacks callbacks()
    {
        return { [this] (const juce::String& line)
                 {
                     const std::scoped_lock l (lock);
                     lines.add (line);
                 },
                 [this] (const juce::String&, int done, int total, int percent)
                 {
                     const std::scoped_lock l (lock);
                     progress.push_back ({ done, total, percent });
                 },
                 [this] (std::shared_ptr<OfflineStretchProcessor::Result> result)
                 {
                     const std::scoped_lock l (lock);
                     finished.push_back (std::move (result));
                 } };
    }
    size_t finishedCount()
    {
        const std::scoped_lock l (lock);
        return finished.size();
    }
    bool waitForFinished (size_t count, int timeoutMs = 60000)
    {
        // Polls every 5 ms and holds the lock only inside finishedCount, so callbacks can get in
        // between. The timeout adds up the sleeps requested rather than measuring the clock.
        for (int waited = 0; waited < timeoutMs && finishedCount() < count; waited += 5)
            juce::Thread::sleep (5);
        // Counts once more, so a job that finishes during the last sleep still succeeds. More
        // results than requested also pass, so tests that need an exact number check it
        // separately.
        return finishedCount() >= count;
    }
    // Counts matching lines, not matches within a line, over the whole life of the Recorder. After
    // a second job the number includes the lines of the first.
    int linesContaining (const juce::String& fragment)
    {
        const std::scoped_lock l (lock);
        int n = 0;
        for (const auto& line : lines)
            n += line.contains (fragment) ? 1 : 0;
        return n;
    }
};

// Copies the audio into a stem that plays as float. samplesAreOriginal marks the playing samples
// as unstretched, so the job can work from them without a reload callback.
OfflineStretchProcessor::TrackInput floatTrack (const juce::String& id, const juce::AudioBuffer<float>& audio)
{
    OfflineStretchProcessor::TrackInput input;
    input.trackId = id;
    input.samples = std::make_shared<StemSamples>();
    input.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (audio);
    input.samplesAreOriginal = true;
    input.weight = audio.getNumSamples();
    return input;
}

// The 16-bit counterpart of floatTrack. It rounds as toInt16 does and leaves the float buffer
// unset, so the processor has to take its 16-bit path.
OfflineStretchProcessor::TrackInput int16Track (const juce::String& id, const juce::AudioBuffer<float>& audio)
{
    OfflineStretchProcessor::TrackInput input;
    input.trackId = id;
    input.samples = std::make_shared<StemSamples>();
    input.samples->int16Channels = std::make_unique<std::vector<Int16ChannelData>> ((size_t) audio.getNumChannels());
    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        auto& channel = (*input.samples->int16Channels)[(size_t) c];
        channel.allocate (audio.getNumSamples());
        for (int i = 0; i < audio.getNumSamples(); ++i)
            channel.samples[(size_t) i] = (int16_t) std::lround (audio.getSample (c, i) * 32767.0f);
    }
    input.samplesAreOriginal = true;
    input.weight = audio.getNumSamples();
    return input;
}

// A stem whose playing samples are already stretched: it is read again through its reload.
OfflineStretchProcessor::TrackInput reloadedTrack (const juce::String& id, const juce::AudioBuffer<float>& audio)
{
    OfflineStretchProcessor::TrackInput input;
    input.trackId = id;
    // The lambda keeps its own copy of the audio, since the processor calls it later on another
    // thread. samples stays null, which leaves this callback as the one source of audio.
    input.reloadOriginal = [audio] (platform::FileStamp&) { return std::make_unique<juce::AudioBuffer<float>> (audio); };
    input.weight = audio.getNumSamples();
    return input;
}

// The song id is fixed, so two jobs with the same root, ratio, semitones and track ids refer to
// the same cache files. The ticket is what tells such jobs apart in their results.
OfflineStretchProcessor::Job job (const juce::File& root, double ratio, float semitones, int ticket = 1)
{
    OfflineStretchProcessor::Job j;
    j.songId = "song-1";
    j.ratio = ratio;
    j.semitones = semitones;
    j.ticket = ticket;
    j.sampleRate = rate;
    j.storageRoot = root;
    return j;
}

int wavSamples (const juce::File& file, int* channels = nullptr, int* bits = nullptr)
{
    juce::WavAudioFormat wav;
    // The reader takes over the released stream, and the true flag has the stream deleted if the
    // format cannot open it.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    // A file that is not a readable WAV gives -1, which no length check can mistake for a stem.
    // channels and bits are then left untouched.
    if (reader == nullptr)
        return -1;
    if (channels != nullptr)
        *channels = (int) reader->numChannels;
    if (bits != nullptr)
        *bits = (int) reader->bitsPerSample;
    return (int) reader->lengthInSamples;
}
} // namespace

TEST (OfflineStretchProcessor, SixteenBitTrackOutputsEqualTheWholeFloatRender)
{
    Recorder recorder;
    OfflineStretchProcessor processor (recorder.callbacks());
    processor.hardwareThreads = 3;
    const auto stereo = makeSine (2, 150001, rate, 220.0, 0.5f);
    const auto mono = makeSine (1, 80000, rate, 660.0, 0.4f);
    auto j = job (juce::File(), 1.2, -2.0f);
    j.tracks = { int16Track ("a", stereo), int16Track ("b", mono) };
    // Skipping the transposition does not skip the stretch: this track still renders at ratio 1.2
    // but at 0 semitones, while the other moves down by 2. The reference settings below follow the
    // same split.
    j.tracks[1].skipTranspose = true;
    processor.startJob (j);
    ASSERT_TRUE (recorder.waitForFinished (1));

    const auto& result = *recorder.finished[0];
    ASSERT_EQ (result.outputs.size(), 2u);
    for (int t = 0; t < 2; ++t)
    {
        SCOPED_TRACE (t);
        ASSERT_NE (result.outputs[(size_t) t], nullptr);
        auto s = settings (1.2, t == 1 ? 0.0f : -2.0f);
        // The reference is built from the same integers the processor was given, through the float
        // path already shown to equal the 16-bit one. The outputs are matched to the tracks by
        // index.
        const auto whole = renderOfflineStretch (wholeFloat (*j.tracks[(size_t) t].samples->int16Channels), s);
        ASSERT_TRUE (whole.has_value());
        EXPECT_TRUE (bitIdentical (*result.outputs[(size_t) t], *whole));
    }
    // Both stems arrived as unstretched playing samples, so the job's log line must report no
    // reload.
    EXPECT_EQ (recorder.linesContaining ("lazyReloads=0"), 1);
}

TEST (OfflineStretchProcessor, EveryRoadToTheOriginalIsStretchedCachedAndReadBack)
{
    TempFolder root;
    Recorder recorder;
    OfflineStretchProcessor processor (recorder.callbacks());
    processor.hardwareThreads = 3;

    const auto stereo = makeSine (2, 96000, rate, 440.0, 0.5f);
    const auto mono = makeSine (1, 72000, rate, 330.0, 0.5f);
    auto first = job (root.folder(), 1.25, 2.0f);
    // One track for each source of audio: float samples, 16-bit samples and a reload, plus one
    // with nothing but an id. The last must neither stall the job nor shift the indices of the
    // outputs.
    first.tracks = { floatTrack ("f", stereo), int16Track ("i", stereo), reloadedTrack ("r", mono), OfflineStretchProcessor::TrackInput { "none" } };
    processor.startJob (first);
    ASSERT_TRUE (recorder.waitForFinished (1));

    const auto& result = *recorder.finished[0];
    EXPECT_EQ (result.job.ticket, 1);
    ASSERT_EQ (result.outputs.size(), 4u);
    const struct { int index; const char* id; int channels; int length; } rows[] = { { 0, "f", 2, 96000 }, { 1, "i", 2, 96000 }, { 2, "r", 1, 72000 } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        ASSERT_NE (result.outputs[(size_t) row.index], nullptr);
        const auto stretched = (int) std::ceil (row.length / 1.25);
        EXPECT_EQ (result.outputs[(size_t) row.index]->getNumSamples(), stretched);
        EXPECT_EQ (result.outputs[(size_t) row.index]->getNumChannels(), row.channels);
        // The cache path depends on the song, track, ratio, semitones and sample rate, so the test
        // can find the file the processor wrote without asking it.
        const auto file = stretchCachePath (root.folder(), "song-1", row.id, 1.25, 2.0f, rate);
        int channels = 0, bits = 0;
        EXPECT_EQ (wavSamples (file, &channels, &bits), stretched);
        EXPECT_EQ (channels, row.channels);
        // The cache holds 16-bit audio even for the stem that was supplied as float.
        EXPECT_EQ (bits, 16);
        // No temporary file may remain beside the finished one.
        EXPECT_FALSE (file.getSiblingFile (file.getFileName() + ".tmp").exists());
    }
    EXPECT_EQ (result.outputs[3], nullptr); // a track with no audio is counted done and left out
    // Only the reloaded stem is read again; the 16-bit one is stretched from its playing samples.
    EXPECT_EQ (recorder.linesContaining ("lazyReloads=1"), 1);

    {
        const std::scoped_lock l (recorder.lock);
        ASSERT_FALSE (recorder.progress.empty());
        // The first report comes before any track is done, and its total of 4 includes the track
        // without audio. That track must be counted as done too, or the last report could not
        // reach 4 of 4 and 100 percent.
        EXPECT_EQ (recorder.progress.front(), (std::array<int, 3> { 0, 4, 0 }));
        EXPECT_EQ (recorder.progress.back(), (std::array<int, 3> { 4, 4, 100 }));
    }

    // The same request again reads every stretched stem from the cache.
    auto again = job (root.folder(), 1.25, 2.0f, 2);
    again.tracks = { floatTrack ("f", stereo), int16Track ("i", stereo), reloadedTrack ("r", mono) };
    processor.startJob (again);
    ASSERT_TRUE (recorder.waitForFinished (2));
    // The first job began with an empty folder and could not hit the cache, so the three hits
    // belong to this second job, one per track.
    EXPECT_EQ (recorder.linesContaining ("cache HIT (disco)"), 3);
    EXPECT_EQ (recorder.finished[1]->outputs[2]->getNumSamples(), (int) std::ceil (72000 / 1.25));
}

TEST (OfflineStretchProcessor, BrokenCacheFilesAreRenderedAgainAndRewritten)
{
    TempFolder root;
    Recorder recorder;
    OfflineStretchProcessor processor (recorder.callbacks());
    const auto audio = makeSine (1, 48000, rate, 440.0, 0.5f);
    const auto header = stretchCachePath (root.folder(), "song-1", "header", 1.25, 0.0f, rate);
    const auto empty = stretchCachePath (root.folder(), "song-1", "empty", 1.25, 0.0f, rate);
    const auto folder = stretchCachePath (root.folder(), "song-1", "folder", 1.25, 0.0f, rate);
    // A well-formed file of half the stretched stem (a write cut short, then given a header).
    const auto half = stretchCachePath (root.folder(), "song-1", "half", 1.25, 0.0f, rate);
    // Begins like a WAV file but has no valid header, so no reader can be made from it.
    ASSERT_TRUE (header.replaceWithText ("RIFF????WAVEnot a header"));
    {
        juce::WavAudioFormat wav;
        // A header with no samples after it. The inner scope matters: destroying the writer
        // finishes the header and closes the file before the job looks at it.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (empty.createOutputStream().release(), rate, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
    }
    // 48000 samples at 1.25 should give 38400, and this file holds 19200. It opens without error,
    // so only a check of its length can reject it.
    ASSERT_TRUE (writeAudioFile (half, makeSine (1, 19200, rate, 440.0, 0.5f), rate, FixtureFormat::wav16));
    ASSERT_TRUE (folder.createDirectory());

    auto j = job (root.folder(), 1.25, 0.0f);
    j.tracks = { floatTrack ("header", audio), floatTrack ("empty", audio), floatTrack ("folder", audio), floatTrack ("half", audio) };
    processor.startJob (j);
    ASSERT_TRUE (recorder.waitForFinished (1));
    // None of the four may count as a hit. Each output below must have the full 38400 samples,
    // including the one whose cache file could not be written.
    EXPECT_EQ (recorder.linesContaining ("cache HIT"), 0);
    for (const auto& output : recorder.finished[0]->outputs)
    {
        ASSERT_NE (output, nullptr);
        EXPECT_EQ (output->getNumSamples(), 38400);
    }
    EXPECT_EQ (wavSamples (header), 38400);
    EXPECT_EQ (wavSamples (empty), 38400);
    EXPECT_EQ (wavSamples (half), 38400);
    // A folder at the name cannot be replaced: the write fails, the audio is still used.
    EXPECT_TRUE (folder.isDirectory());
    // The count is exactly one, so the other three rewrites must have succeeded.
    EXPECT_EQ (recorder.linesContaining ("[STRETCH-CACHE] WRITE FAILED"), 1);
}

// Cache files an older build left (no records) are read from the cache, measured against the
// playing stems (float and 16-bit), and gain their records; one whose last 0.1 s are zeros where
// its stem sounds is rendered again and written anew, with a record of its own.
TEST (OfflineStretchProcessor, AnOlderBuildsCacheFilesGainRecordsAndAZeroedTailIsRenderedAgain)
{
    TempFolder root;
    Recorder recorder;
    OfflineStretchProcessor processor (recorder.callbacks());
    const auto audio = makeSine (2, 96000, rate, 440.0, 0.5f);
    const auto original = root / "take.wav";
    // Plain text is enough, because the tracks carry their samples with them. The file provides a
    // stamp, and its size is compared with the records at the end.
    ASSERT_TRUE (original.replaceWithText ("the stems' original"));
    const auto tracks = [&]
    {
        std::vector<OfflineStretchProcessor::TrackInput> made { floatTrack ("f", audio), int16Track ("i", audio), floatTrack ("z", audio) };
        // The playing samples were read from that take of it.
        for (auto& track : made)
        {
            track.originalUrl = "file://" + original.getFullPathName();
            track.original = platform::fileStampWithin (original, 5000);
        }
        return made;
    };
    auto first = job (root.folder(), 1.25, 0.0f);
    first.tracks = tracks();
    processor.startJob (first);
    ASSERT_TRUE (recorder.waitForFinished (1));
    // The first job wrote the cache together with its records. Removing the records leaves audio
    // files such as an older build would have left.
    for (const auto* id : { "f", "i", "z" })
        ASSERT_TRUE (stretchCacheRecordFile (stretchCachePath (root.folder(), "song-1", id, 1.25, 0.0f, rate)).deleteFile()) << id;
    const auto zeroed = stretchCachePath (root.folder(), "song-1", "z", 1.25, 0.0f, rate);
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (zeroed.loadFileAsData (bytes));
        // 0.1 s is 4800 sample frames, and a frame of two 16-bit channels takes 4 bytes, so the
        // last 19200 bytes are cleared. This relies on the sample data running to the end of the
        // file.
        const auto tail = (size_t) (0.1 * rate) * 4;
        std::memset (static_cast<char*> (bytes.getData()) + bytes.getSize() - tail, 0, tail);
        // The size and header stay as they were, so a length check still accepts the file. The
        // silence shows only when the tail is compared with the stem.
        ASSERT_TRUE (zeroed.replaceWithData (bytes.getData(), bytes.getSize()));
    }

    auto again = job (root.folder(), 1.25, 0.0f, 2);
    again.tracks = tracks();
    processor.startJob (again);
    ASSERT_TRUE (recorder.waitForFinished (2));
    EXPECT_EQ (recorder.linesContaining ("cache HIT (disco)"), 2);
    // Covers the records added to the existing files of f and i. The new record of z, checked
    // below, comes with its rendering and does not log this line.
    EXPECT_EQ (recorder.linesContaining ("[STRETCH-CACHE] record written for"), 2);
    EXPECT_EQ (recorder.linesContaining ("s are zeros where its original sounds"), 1);
    const auto stretched = (int) std::ceil (96000 / 1.25);
    for (const auto* id : { "f", "i", "z" })
    {
        SCOPED_TRACE (id);
        const auto file = stretchCachePath (root.folder(), "song-1", id, 1.25, 0.0f, rate);
        const auto record = readStretchCacheRecord (file);
        ASSERT_TRUE (record.has_value());
        // The record must describe the file as it now stands on disk, so for z it has to match the
        // rewritten file.
        EXPECT_EQ (record->fileBytes, file.getSize());
        EXPECT_EQ (record->samples, stretched);
        EXPECT_EQ (record->originalSize, original.getSize());
    }
    // The rendered stem sounds to its end.
    const auto& output = recorder.finished[1]->outputs[2];
    ASSERT_NE (output, nullptr);
    EXPECT_GT (output->getMagnitude (0, stretched - 2400, 2400), 0.1f);
}

TEST (OfflineStretchProcessor, NoOpTracksAreExactCopiesWithoutCacheFiles)
{
    TempFolder root;
    Recorder recorder;
    OfflineStretchProcessor processor (recorder.callbacks());
    // Noise has no regular pattern, so almost any processing would alter its samples and break the
    // byte comparison below.
    const auto audio = makeNoise (2, 20000, 0.5f);
    auto drums = floatTrack ("drums", audio);
    // The job asks for 2 semitones at ratio 1. Without transposition nothing is left to do for
    // this track, while the keys in the same job still need their pitch moved.
    drums.skipTranspose = true;
    auto j = job (root.folder(), 1.0, 2.0f);
    j.tracks = { drums, floatTrack ("keys", makeSine (1, 48000, rate, 440.0, 0.5f)) };
    processor.startJob (j);
    ASSERT_TRUE (recorder.waitForFinished (1));

    const auto& copy = *recorder.finished[0]->outputs[0];
    ASSERT_EQ (copy.getNumSamples(), audio.getNumSamples());
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (std::memcmp (copy.getReadPointer (c), audio.getReadPointer (c), sizeof (float) * (size_t) audio.getNumSamples()), 0);
    EXPECT_EQ (recorder.linesContaining ("trk=drums NO-OP (r=1, st=0)"), 1);
    // Looks under both names the copy could have been cached by: the track's effective 0 semitones
    // and the job's 2.
    EXPECT_FALSE (stretchCachePath (root.folder(), "song-1", "drums", 1.0, 0.0f, rate).exists());
    EXPECT_FALSE (stretchCachePath (root.folder(), "song-1", "drums", 1.0, 2.0f, rate).exists());
    // The pitched stem at ratio 1 is transposed and cached.
    EXPECT_EQ (wavSamples (stretchCachePath (root.folder(), "song-1", "keys", 1.0, 2.0f, rate)), 48000);
}

TEST (OfflineStretchProcessor, OfThreeQuickJobsTheFirstAndTheThirdRun)
{
    TempFolder root;
    Recorder recorder;
    OfflineStretchProcessor processor (recorder.callbacks());
    ThreadGate gate;
    // Holds back the first job's track alone. The later jobs use another id and pass freely.
    processor.beforeTrackHook = [&] (const juce::String& id)
    {
        if (id == "held")
            gate.pass();
    };
    const auto audio = makeSine (1, 24000, rate, 440.0, 0.5f);
    for (int ticket = 1; ticket <= 3; ++ticket)
    {
        // The ratios 1.1, 1.2 and 1.3 give each job its own cache path, so no job can be answered
        // from the file of another.
        auto j = job (root.folder(), 1.0 + ticket * 0.1, 0.0f, ticket);
        j.tracks = { floatTrack (ticket == 1 ? "held" : "t", audio) };
        processor.startJob (j);
        if (ticket == 1)
        {
            // The first job must be running before the second is started. If it were still
            // waiting, a later job could replace it as the third replaces the second.
            ASSERT_TRUE (gate.waitUntilReached());
        }
    }
    gate.open();
    ASSERT_TRUE (recorder.waitForFinished (2));
    // Ends the thread before counting, so no further result can arrive after the check. The
    // tickets then show that the second job was dropped and the third kept.
    processor.cancelAndWait();
    ASSERT_EQ (recorder.finishedCount(), 2u);
    EXPECT_EQ (recorder.finished[0]->job.ticket, 1);
    EXPECT_EQ (recorder.finished[1]->job.ticket, 3);
}

TEST (OfflineStretchProcessor, CancelDuringAJobHandsNothingBack)
{
    TempFolder root;
    Recorder recorder;
    OfflineStretchProcessor processor (recorder.callbacks());
    processor.hardwareThreads = 3;
    ThreadGate gate;
    processor.beforeTrackHook = [&] (const juce::String&) { gate.pass(); };
    auto j = job (root.folder(), 1.25, 0.0f);
    j.tracks = { floatTrack ("a", makeSine (1, 480000, rate, 440.0, 0.5f)), floatTrack ("b", makeSine (1, 480000, rate, 440.0, 0.5f)) };
    processor.startJob (j);
    // Waits until both tracks stand at the hook, so the cancel meets two workers in the middle of
    // a job.
    ASSERT_TRUE (gate.waitUntilReached (2));

    // cancelAndWait blocks until the processor's thread has ended, which cannot happen while the
    // gate holds the workers. Called on the test thread, it would never let the test reach
    // gate.open().
    std::thread canceller ([&] { processor.cancelAndWait(); });
    // The gate opens only once the exit request is visible, so the released tracks meet the cancel
    // instead of racing to finish ahead of it.
    while (! processor.threadShouldExit())
        juce::Thread::yield();
    gate.open();
    canceller.join();
    EXPECT_FALSE (processor.isThreadRunning());
    EXPECT_EQ (recorder.finishedCount(), 0u);
    EXPECT_EQ (recorder.linesContaining ("JOB DONE"), 0);

    // A later job starts the thread again.
    processor.startJob (j);
    EXPECT_TRUE (recorder.waitForFinished (1));
}

TEST (OfflineStretchProcessor, AJobStartedAsTheIdleThreadDecidesToEndStillRuns)
{
    TempFolder root;
    Recorder recorder;
    OfflineStretchProcessor processor (recorder.callbacks());
    // A short idle time brings the thread to its decision to end soon after the first job. The
    // hook then holds it there.
    processor.idleTimeoutMs = 20;
    ThreadGate atExit;
    processor.exitDecisionHook = [&] { atExit.pass(); };
    auto j = job (root.folder(), 1.0, 0.0f);
    j.tracks = { floatTrack ("a", makeSine (1, 1000, rate, 440.0, 0.5f)) };

    processor.startJob (j);
    ASSERT_TRUE (recorder.waitForFinished (1));
    // Without this wait, the second job could arrive while the thread was still idling and would
    // miss the moment under test.
    ASSERT_TRUE (atExit.waitUntilReached());
    processor.startJob (j); // the thread is held at its decision to end
    atExit.open();
    EXPECT_TRUE (recorder.waitForFinished (2));

    // Once it has ended, the next job starts it again.
    processor.waitForExit();
    processor.startJob (j);
    EXPECT_TRUE (recorder.waitForFinished (3));
}
} // namespace quorvelle::test
