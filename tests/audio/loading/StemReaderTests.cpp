// The stem readers on generated files: the url policy per form, the lead pad, the 16-bit and
// float decoders, and the range decoder's chunk marks.
#include "audio/loading/StemReaders.h"
#include "audio/loading/AudioFormats.h"
#include "audio/loading/FlacStemFormat.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <ogg/ogg.h>

namespace quorvelle::test
{
namespace
{
// Writes 32-bit left-aligned integer samples (the writer keeps the upper `bits`) to a WAV file.
bool writeIntWav (const juce::File& file, const std::vector<std::vector<int>>& channels, double rate, int bits)
{
    // A juce output stream opened on an existing file starts at its end, so an old file has to go
    // first or the new WAV would be appended to it.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> out (file.createOutputStream());
    if (out == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (out.get(), rate, (unsigned) channels.size(), bits, {}, 0));
    if (writer == nullptr)
        return false;
    // On success the writer owns the stream, so the unique_ptr lets go of it only here. Released
    // earlier, the stream would leak when createWriterFor returns null; released never, it would
    // be deleted twice.
    out.release();
    std::vector<const int*> pointers;
    for (const auto& c : channels)
        pointers.push_back (c.data());
    // The writer reads the pointer array until it meets a null, so the terminator has to follow
    // the last channel. The sample count comes from the first channel alone: there must be at
    // least one channel, and the others must be no shorter.
    pointers.push_back (nullptr);
    return writer->write (pointers.data(), (int) channels.front().size());
}

// A stereo 16-bit ramp of `length` samples: left i, right -i (wrapping), left-aligned in 32 bits.
std::vector<std::vector<int>> rampChannels (int length)
{
    std::vector<std::vector<int>> channels (2, std::vector<int> ((size_t) length));
    for (int i = 0; i < length; ++i)
    {
        // The int16_t cast wraps first and the factor 65536 then moves the value into the upper
        // half. Sample 4682 is 32774, which wraps to -32762. The right channel falls by 3 per
        // sample from 11, so the two channels cannot be swapped without a mismatch.
        channels[0][(size_t) i] = (int) (int16_t) (i * 7) * 65536;
        channels[1][(size_t) i] = (int) (int16_t) (-i * 3 + 11) * 65536;
    }
    return channels;
}

// googletest builds a new fixture for each test, so the format manager and the folder are not
// shared between tests. Only the framework's own formats are registered here; the StemFormats
// tests further down use registerAudioFormats or FlacStemFormat instead.
class StemReaders : public ::testing::Test
{
protected:
    StemReaders() { formats.registerBasicFormats(); }

    std::unique_ptr<juce::AudioFormatReader> open (const juce::File& file)
    {
        // createReaderFor hands over a raw pointer, which is null when no registered format takes
        // the file. The unique_ptr makes the caller its owner.
        return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (file));
    }

    juce::AudioFormatManager formats;
    TempFolder temp;
};
} // namespace

TEST (StemUrlPolicy, AdmitsOnlyTheLoopbackFormsOnTheParsedHost)
{
    const struct
    {
        const char* url;
        bool admitted;
    } cases[] = {
        { "http://localhost/x.wav", true },
        { "http://localhost:5173/stems/x.wav", true },
        { "https://localhost:8443/x.wav", true },
        { "http://127.0.0.1:1/x.wav", true },
        { "http://127.0.0.1", true },
        { "HTTP://LocalHost/x.wav", true },
        { "https://127.0.0.1/x.wav", false },
        { "http://localhost.evil.test/x.wav", false },
        { "http://127.0.0.1.evil.test/x.wav", false },
        { "http://localhost@evil.test/x.wav", false },
        { "http://user:pw@localhost/x.wav", false },
        { "http://localhost:80@evil.test/x.wav", false },
        { "http://localhost#@evil.test/x.wav", false },
        { "http://localhost?@evil.test/x.wav", false },
        { "http://localhost\\@evil.test/x.wav", false },
        { "http://localhost:80abc/x.wav", false },
        { "http://localhost:99999/x.wav", false },
        { "http://[::1]/x.wav", false },
        { "http://127.0.0.2/x.wav", false },
        { "http://evil.test/x.wav", false },
        { "ftp://localhost/x.wav", false },
        { "smb://127.0.0.1/x.wav", false },
        { "file://localhost/x.wav", false },
        { "httpx://localhost/x.wav", false },
        { "localhost/x.wav", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.url);
        EXPECT_EQ (isAdmittedLoopbackUrl (c.url), c.admitted);
    }
}

TEST_F (StemReaders, RefusedUrlsLogBlockedAndNeverFetch)
{
    // The last entry has no scheme, it merely starts with the letters "http". It is refused as a
    // remote url and not resolved as relative text, unlike "stems/a.wav" in the next test.
    const char* refused[] = { "ftp://localhost/x.wav", "https://127.0.0.1/x.wav", "http://localhost.evil.test/x.wav",
                              "http://localhost@evil.test/x.wav", "gopher://127.0.0.1/x.wav", "httpstems/a.wav" };
    for (const auto* url : refused)
    {
        SCOPED_TRACE (url);
        juce::StringArray lines;
        // The fourth field is false here and the refusal is then the only line logged. The next
        // test sets it to true and gets the input url as its first line.
        StemReaderCopy copy { "TrackLoader: ", "Downloading: ", true, false, 15000, [&] (const juce::String& l) { lines.add (l); }, {} };
        juce::MemoryBlock fetched;
        EXPECT_EQ (openStemReader (formats, url, copy, &fetched), nullptr);
        // ASSERT and not EXPECT, because the next line indexes the first entry.
        ASSERT_EQ (lines.size(), 1);
        EXPECT_EQ (lines[0], "TrackLoader: BLOCKED remote URL (dato corrupto): " + juce::String (url));
        // The block passed as the last argument receives the downloaded bytes when a fetch
        // succeeds, so an empty one shows that nothing was stored.
        EXPECT_EQ (fetched.getSize(), 0u);
    }
}

TEST_F (StemReaders, PathsAndRelativeTextGoWhereThePlatformPutsThem)
{
    const auto file = temp / "a.wav";
    ASSERT_TRUE (writeIntWav (file, rampChannels (1000), 44100.0, 16));
    const auto path = file.getFullPathName();

    const struct
    {
        juce::String url;
        bool opens;
        juce::String expectedLine; // a line the copy must have written
    } cases[] = {
        { path, true, "TrackLoader: Absolute path. Exists: YES -> " + path },
        { "file://" + path, true, "TrackLoader: file:// URL. Path: [" + path + "] Exists: YES Size: " + juce::String (file.getSize()) },
        { "file://" + path + ".missing", false, "TrackLoader: formatManager.createReaderFor RETURNED NULL for: " + path + ".missing" },
        { "/no/such/stem.wav", false, "TrackLoader: Absolute path. Exists: NO -> /no/such/stem.wav" },
        // Nothing listens on the development origin inside the test's namespace.
        { "stems/a.wav", false, "TrackLoader: Downloading: http://127.0.0.1:5173/stems/a.wav" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.url);
        juce::StringArray lines;
        StemReaderCopy copy { "TrackLoader: ", "Downloading: ", true, true, 15000, [&] (const juce::String& l) { lines.add (l); }, {} };
        juce::MemoryBlock fetched;
        const auto reader = openStemReader (formats, c.url, copy, &fetched);
        EXPECT_EQ (reader != nullptr, c.opens);
        // The input line has to come first, before any branch is taken. The expected line below
        // may stand anywhere, since each route logs a different number of lines around it.
        EXPECT_EQ (lines[0], "TrackLoader: createReader input URL: [" + c.url + "]");
        EXPECT_TRUE (lines.contains (c.expectedLine)) << lines.joinIntoString ("\n");
        EXPECT_FALSE (lines.joinIntoString ("\n").contains ("BLOCKED"));
    }

    EXPECT_NE (openLocalReader (formats, "file://" + path), nullptr);
    EXPECT_NE (openLocalReader (formats, path), nullptr);
    EXPECT_EQ (openLocalReader (formats, temp.folder().getFullPathName()), nullptr); // a folder
    EXPECT_EQ (openLocalReader (formats, "http://localhost/x.wav"), nullptr);
}

TEST_F (StemReaders, LeadPadIsExactSilenceThenTheSourceBitExact)
{
    const int length = 200000; // the pad's end falls inside the first decode chunk, the source crosses the second
    const auto source = rampChannels (length);
    const auto file = temp / "ramp.wav";
    ASSERT_TRUE (writeIntWav (file, source, 44100.0, 16));

    // 0.5 s at 44100 Hz is 22050 samples, the figure used in the checks below. The padded reader
    // takes ownership of the source and reports the sum of both lengths.
    auto reader = createPaddedReader (open (file), 0.5);
    ASSERT_NE (dynamic_cast<PaddedAudioFormatReader*> (reader.get()), nullptr);
    ASSERT_EQ (reader->lengthInSamples, length + 22050);

    std::vector<Int16ChannelData> channels;
    // The vector goes in empty: readAllToInt16 sets up the channels itself, where readRangeToInt16
    // expects them allocated beforehand.
    ASSERT_TRUE (readAllToInt16 (reader.get(), channels, nullptr));
    ASSERT_EQ (channels.size(), 2u);
    for (size_t c = 0; c < 2; ++c)
    {
        const auto* samples = channels[c].samples.get();
        // The sample loops use ASSERT, so a shifted stem stops at its first wrong sample and does
        // not print hundreds of thousands of failures.
        for (int i = 0; i < 22050; ++i)
            ASSERT_EQ (samples[i], 0) << "channel " << c << " pad sample " << i;
        // Shifting right by 16 undoes the left alignment of rampChannels. Sample 0 of the source
        // must land exactly on index 22050; a pad off by one shows at once because neighbouring
        // ramp values differ.
        for (int i = 0; i < length; ++i)
            ASSERT_EQ (samples[22050 + i], (int16_t) (source[c][(size_t) i] >> 16)) << "channel " << c << " sample " << i;
    }

    // No pad: a zero or negative time, or a reader without a rate.
    for (const double seconds : { 0.0, -1.0, 0.000001 })
    {
        // The smallest time, 0.000001 s, is 0.044 of a sample at 44100 Hz. It comes to no whole
        // sample, so it has to be treated like zero even though it is positive.
        SCOPED_TRACE (seconds);
        auto plain = createPaddedReader (open (file), seconds);
        EXPECT_EQ (dynamic_cast<PaddedAudioFormatReader*> (plain.get()), nullptr);
    }
    auto rateless = open (file);
    // The pad length is seconds times rate, so without a rate there is nothing to compute it from.
    // The field is overwritten on an open reader because the WAV helper would not write such a
    // file.
    rateless->sampleRate = 0.0;
    EXPECT_EQ (dynamic_cast<PaddedAudioFormatReader*> (createPaddedReader (std::move (rateless), 0.5).get()), nullptr);
    EXPECT_EQ (createPaddedReader (nullptr, 0.5), nullptr);
}

TEST_F (StemReaders, SixteenBitDecodeKeepsTheUpperBitsAndRefusesFloatSources)
{
    std::vector<std::vector<int>> deep (1, std::vector<int> (5000));
    // The upper 16 bits carry the ramp and bits 8 to 15 carry a changing remainder. The decode
    // must drop that remainder, not round it: sample 5 is -19935 with a remainder of 185 out of
    // 256, which rounding would turn into -19934.
    for (int i = 0; i < 5000; ++i)
        deep[0][(size_t) i] = (int) (int16_t) (i * 13 - 20000) * 65536 + ((i * 37) & 0xff) * 256; // 24-bit with low bits set
    const auto wav24 = temp / "deep.wav";
    ASSERT_TRUE (writeIntWav (wav24, deep, 48000.0, 24));

    auto reader = open (wav24);
    // Confirms that the file really is 24-bit; with a 16-bit file the low bits would be gone
    // before the decode and the loop below would prove nothing.
    ASSERT_EQ (reader->bitsPerSample, 24u);
    std::vector<Int16ChannelData> channels;
    ASSERT_TRUE (readAllToInt16 (reader.get(), channels, nullptr));
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ (channels[0].samples[(size_t) i], (int16_t) (i * 13 - 20000)) << i;

    const auto floatFile = temp / "float.wav";
    ASSERT_TRUE (writeAudioFile (floatFile, makeSine (1, 4000, 48000.0, 440.0, 0.5f), 48000.0, FixtureFormat::wav16));
    {
        juce::WavAudioFormat wav;
        floatFile.deleteFile();
        std::unique_ptr<juce::OutputStream> out (floatFile.createOutputStream());
        // At 32 bits the framework's WAV writer stores floating point, which the
        // usesFloatingPointData assertion below relies on. The surrounding braces destroy the
        // writer, and so complete the header, before the file is opened for reading.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (out.get(), 48000.0, 1, 32, {}, 0));
        ASSERT_NE (writer, nullptr);
        out.release();
        const auto sine = makeSine (1, 4000, 48000.0, 440.0, 0.5f);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (sine, 0, 4000));
    }
    auto floatReader = open (floatFile);
    ASSERT_TRUE (floatReader->usesFloatingPointData);
    std::vector<Int16ChannelData> refused;
    // Both 16-bit decoders return false for a floating-point source, so a caller has to look at
    // that result and take the float decoder for such a stem.
    EXPECT_FALSE (readAllToInt16 (floatReader.get(), refused, nullptr));
    std::vector<std::vector<int>> scratch;
    EXPECT_FALSE (readRangeToInt16 (floatReader.get(), refused, scratch, 0, 100, nullptr, nullptr));

    // The float road takes it, and a float decode of a 16-bit file is the 16-bit value / 32768.
    juce::AudioBuffer<float> decoded (1, 4000);
    EXPECT_TRUE (readAllToFloat (floatReader.get(), decoded, 4000, nullptr));
    // The tolerance covers peaks that fall between samples. The nearest sample is at most half a
    // step away, 0.029 radians at 440 Hz and 48 kHz, which lowers the peak by about 0.0002.
    EXPECT_NEAR (decoded.getMagnitude (0, 4000), 0.5f, 1.0e-3f);
}

// The decoder works in units of map chunks: a range that touches a chunk decodes all of it and
// then marks it, and a chunk already marked is left alone. The table states both effects
// separately, because a premarked chunk ends up marked without having been written.
TEST_F (StemReaders, RangeDecodeMarksWholeChunksAndSkipsMarkedOnes)
{
    constexpr int chunk = (int) ChunkLoadMap::defaultChunkSize;
    const int total = 3 * chunk + 1000; // the last chunk is partial
    const auto source = rampChannels (total);
    const auto file = temp / "long.wav";
    ASSERT_TRUE (writeIntWav (file, source, 44100.0, 16));

    // Fills the channels beforehand, so a chunk the decoder skipped can be told from one it wrote.
    // Zero would not do, as silence could also come from a decode.
    constexpr int16_t sentinel = 0x5555;
    const struct
    {
        const char* name;
        juce::int64 start, length;
        std::vector<int> premarked;
        std::vector<int> written, marked; // chunks whose samples are decoded; chunks marked after
    } cases[] = {
        { "inside the second to inside the third", chunk + 10, chunk + 20, {}, { 1, 2 }, { 1, 2 } },
        { "to the end marks the partial chunk", 3 * chunk + 5, 10, {}, { 3 }, { 3 } },
        { "whole stem skips a marked chunk", 0, total, { 1 }, { 0, 2, 3 }, { 0, 1, 2, 3 } },
        { "all marked writes nothing", 0, total, { 0, 1, 2, 3 }, {}, { 0, 1, 2, 3 } },
        { "empty range", 500, 0, {}, {}, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto reader = open (file);
        std::vector<Int16ChannelData> channels (2);
        for (auto& channel : channels)
        {
            // Channels must have the stem's full length before a range decode, since samples are
            // stored at their position in the stem and not at their position in the range.
            channel.allocate (total);
            std::fill_n (channel.samples.get(), total, sentinel);
        }
        ChunkLoadMap map;
        // The map has to be reset to the stem's length before any mark, as the number of chunks,
        // four here, follows from it.
        map.reset (total);
        for (const int k : c.premarked)
            map.markLoaded (k);
        std::vector<std::vector<int>> scratch (2, std::vector<int> ((size_t) chunk));

        ASSERT_TRUE (readRangeToInt16 (reader.get(), channels, scratch, c.start, c.length, &map, nullptr));

        for (int k = 0; k < 4; ++k)
        {
            const bool written = std::find (c.written.begin(), c.written.end(), k) != c.written.end();
            const bool marked = std::find (c.marked.begin(), c.marked.end(), k) != c.marked.end();
            EXPECT_EQ (map.isLoaded (k), marked) << "chunk " << k;
            // The upper bound is cut to the stem's length; without that, the comparison for chunk
            // 3 would run past the allocated samples.
            const int from = k * chunk, to = std::min (total, (k + 1) * chunk);
            for (size_t ch = 0; ch < 2; ++ch)
                for (int i = from; i < to; ++i)
                {
                    const auto expected = written ? (int16_t) (source[ch][(size_t) i] >> 16) : sentinel;
                    ASSERT_EQ (channels[ch].samples[(size_t) i], expected) << "chunk " << k << " channel " << ch << " sample " << i;
                }
        }
    }

    // Channels of another shape are refused rather than reallocated under a player.
    auto reader = open (file);
    std::vector<Int16ChannelData> shortChannels (2);
    for (auto& channel : shortChannels)
        channel.allocate (total - 1);
    std::vector<std::vector<int>> scratch;
    EXPECT_FALSE (readRangeToInt16 (reader.get(), shortChannels, scratch, 0, 10, nullptr, nullptr));
}

TEST_F (StemReaders, DecodersStopOnRequest)
{
    const auto file = temp / "ramp.wav";
    ASSERT_TRUE (writeIntWav (file, rampChannels (3 * stemDecodeChunk), 44100.0, 16));
    int checks = 0;
    // The first check lets the decode go on and the second stops it. A count of exactly 2
    // therefore shows that the decoder asks before every chunk and does not ask again once it has
    // been told to stop.
    const StopCheck stopAfterFirstChunk { [&] { return ++checks > 1; } };

    auto reader = open (file);
    std::vector<Int16ChannelData> channels;
    EXPECT_FALSE (readAllToInt16 (reader.get(), channels, stopAfterFirstChunk));
    EXPECT_EQ (checks, 2);

    checks = 0;
    juce::AudioBuffer<float> buffer (2, 3 * stemDecodeChunk);
    // The same reader serves again after the stopped decode: each call names its own start
    // position, so nothing has to be rewound.
    EXPECT_FALSE (readAllToFloat (reader.get(), buffer, 3 * stemDecodeChunk, stopAfterFirstChunk));
    EXPECT_EQ (checks, 2);

    // A range decode checks before every pass; stopped after the passes of one map chunk, that
    // chunk stays marked and nothing after it is.
    const auto mapChunk = ChunkLoadMap::defaultChunkSize;
    const auto file2 = temp / "ramp2.wav";
    ASSERT_TRUE (writeIntWav (file2, rampChannels ((int) (3 * mapChunk)), 44100.0, 16));
    auto reader2 = open (file2);
    std::vector<Int16ChannelData> ranged (2);
    for (auto& channel : ranged)
        channel.allocate (3 * mapChunk);
    checks = 0;
    // This relies on the map chunk being a whole multiple of the decode chunk. The stop then falls
    // on the check after the last pass of chunk 0. With a remainder the division would round down,
    // and the stop would come before that chunk was complete.
    const auto passesPerChunk = (int) (mapChunk / stemDecodeChunk);
    const StopCheck stopAfterOneMapChunk { [&] { return ++checks > passesPerChunk; } };
    ChunkLoadMap map;
    map.reset (3 * mapChunk);
    // Passed empty here, while the range test above passes it already sized. Both must work, so
    // the decoder cannot count on the caller having prepared it.
    std::vector<std::vector<int>> scratch;
    EXPECT_FALSE (readRangeToInt16 (reader2.get(), ranged, scratch, 0, 3 * mapChunk, &map, stopAfterOneMapChunk));
    EXPECT_EQ (checks, passesPerChunk + 1);
    // Chunk 0 keeps its mark although the call as a whole returns false. What was finished before
    // a stop stays usable, and a later call over the same range can skip it.
    EXPECT_TRUE (map.isLoaded (0));
    EXPECT_FALSE (map.isLoaded (1));
}

TEST (StemRateConversion, KeepsDurationAndPitchInBothForms)
{
    // One second of a 1 kHz sine at 48 kHz becomes one second at 44.1 kHz, same phase.
    const auto sine = makeSine (1, 48000, 48000.0, 1000.0, 0.5f);
    // A copy, because the conversion replaces the buffer's contents and length in place and the
    // source is still needed for the 16-bit half.
    juce::AudioBuffer<float> floats (sine);
    ASSERT_TRUE (convertSampleRate (floats, 48000.0, 44100.0, StopCheck {}));
    EXPECT_EQ (floats.getNumSamples(), 44100);

    std::vector<Int16ChannelData> ints (1);
    ints[0].allocate (48000);
    // The peak of 0.5 becomes 16384, far enough from the 16-bit limit that the rounding cannot
    // overflow.
    for (int i = 0; i < 48000; ++i)
        ints[0].samples[(size_t) i] = (int16_t) std::lrint (sine.getSample (0, i) * 32768.0f);
    ASSERT_TRUE (convertSampleRate (ints, 48000.0, 44100.0, StopCheck {}));
    // ASSERT guards the loop below, which indexes up to almost 43000 and would leave the buffer if
    // the conversion had not produced the expected length.
    ASSERT_EQ (ints[0].numSamples, 44100);

    // Away from the edges each output sample is the sine at its own time (the 16-bit form within
    // its rounding); a wrong ratio, a delay of a fraction of a sample or a filter that lets the
    // band edge ripple is off by far more.
    for (int i = 1000; i < 43000; i += 97)
    {
        const auto expected = 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * i / 44100.0);
        // The sine's steepest slope is 0.071 per output sample, so a delay of a hundredth of a
        // sample already gives an error of about 0.0007, seventy times this tolerance.
        ASSERT_NEAR (floats.getSample (0, i), expected, 1.0e-5) << i;
        // The added 1 / 32768 is one 16-bit step: up to half a step from rounding the input above
        // and half from rounding the result.
        ASSERT_NEAR (ints[0].samples[(size_t) i] / 32768.0, expected, 1.0e-5 + 1.0 / 32768.0) << i;
    }
}

TEST (StemRateConversion, AStopBetweenPiecesLeavesTheStemAsItWas)
{
    // Ten seconds take several pieces; a stop at the second check fails the conversion and keeps
    // the stem's length and samples in both forms.
    const auto noise = makeNoise (2, 480000, 0.5f, 3);
    int checks = 0;
    // Captures the counter by reference, so the same check serves both halves as long as the
    // counter is set back to zero in between.
    const StopCheck stopAtSecond { [&checks] { return ++checks >= 2; } };

    juce::AudioBuffer<float> floats (noise);
    EXPECT_FALSE (convertSampleRate (floats, 48000.0, 44100.0, stopAtSecond));
    EXPECT_EQ (checks, 2);
    ASSERT_EQ (floats.getNumSamples(), noise.getNumSamples());
    // Compares the bytes of both channels. If pieces were written into the stem as they were made,
    // or one channel replaced ahead of the other, the stopped conversion would leave a difference
    // here.
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (std::memcmp (floats.getReadPointer (c), noise.getReadPointer (c), sizeof (float) * (size_t) noise.getNumSamples()), 0);

    std::vector<Int16ChannelData> ints (2);
    for (int c = 0; c < 2; ++c)
    {
        ints[(size_t) c].allocate (noise.getNumSamples());
        for (int i = 0; i < noise.getNumSamples(); ++i)
            ints[(size_t) c].samples[(size_t) i] = (int16_t) (i * (c + 1));
    }
    checks = 0;
    EXPECT_FALSE (convertSampleRate (ints, 48000.0, 44100.0, stopAtSecond));
    EXPECT_EQ (checks, 2);
    for (int c = 0; c < 2; ++c)
    {
        ASSERT_EQ (ints[(size_t) c].numSamples, noise.getNumSamples());
        for (int i = 0; i < noise.getNumSamples(); i += 1009)
            ASSERT_EQ (ints[(size_t) c].samples[(size_t) i], (int16_t) (i * (c + 1))) << i;
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
namespace
{
// A one-file HTTP server on one loopback address: counts the connections it accepts and answers
// each request with `body`.
class CountingServer final : public juce::Thread
{
public:
    // Port 0 asks the system for a free port, which port() then reports. The thread starts only
    // once the listener is bound; if binding fails, listening stays false and no thread exists, so
    // tests check that flag before they use the server.
    CountingServer (const juce::String& address, int port, juce::MemoryBlock bodyIn) : juce::Thread ("CountingServer"), body (std::move (bodyIn))
    {
        listening = listener.createListener (port, address);
        if (listening)
            startThread();
    }
    // The order matters: the exit flag is set, then closing the listener ends the blocking accept,
    // then the thread is joined. Joined before the close, the thread would still sit in the accept
    // until the timeout ran out. The thread uses members of this class, so it has to end here and
    // not in the base destructor.
    ~CountingServer() override
    {
        signalThreadShouldExit();
        listener.close(); // wakes the accept
        stopThread (10000);
    }

    int port() const { return listener.getBoundPort(); }
    bool listening = false;
    // Written by the server thread and read by the test, hence atomic. The two counts differ for a
    // connection that never sends a GET.
    std::atomic<int> connections { 0 }, gets { 0 };

    void run() override
    {
        while (! threadShouldExit())
        {
            std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());
            if (client == nullptr)
                return;
            // Counted before a byte is read, so a connection that sends nothing, or something
            // other than HTTP, still shows up.
            ++connections;
            juce::MemoryBlock request;
            char buffer[4096];
            // A request may arrive in several pieces, so the loop gathers them until the blank
            // line that ends the headers. A timeout, an error or a closed connection leaves the
            // loop too, and the server then answers whatever it has.
            while (! request.toString().contains ("\r\n\r\n"))
            {
                if (client->waitUntilReady (true, 10000) != 1)
                    break;
                const auto got = client->read (buffer, sizeof (buffer), false);
                if (got <= 0)
                    break;
                request.append (buffer, (size_t) got);
            }
            // Raised before the answer is written, so a client that has received the whole body
            // can rely on the count being up to date.
            if (request.toString().startsWith ("GET "))
                ++gets;
            // Each connection carries one request. The socket closes when the client pointer goes
            // out of scope at the end of the pass, and Content-Length tells the reader of the body
            // how much to expect before that.
            const auto header = "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " + juce::String ((int) body.getSize())
                                + "\r\nConnection: close\r\n\r\n";
            client->write (header.toRawUTF8(), header.getNumBytesAsUTF8());
            client->write (body.getData(), (int) body.getSize());
        }
    }

private:
    juce::StreamingSocket listener;
    const juce::MemoryBlock body;
};
} // namespace

TEST_F (StemReaders, RefusedFormsNeverConnectAndLoopbackFormsFetchOnce)
{
    const auto file = temp / "served.wav";
    ASSERT_TRUE (writeIntWav (file, rampChannels (4410), 44100.0, 16));
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));

    CountingServer loopback ("127.0.0.1", 0, bytes);
    ASSERT_TRUE (loopback.listening);
    const auto port = juce::String (loopback.port());
    CountingServer other ("127.0.0.2", loopback.port(), bytes); // a reachable address outside the admitted set
    ASSERT_TRUE (other.listening);

    // The log callback is empty here, so both the refusals and the fetches also have to work
    // without a logger.
    const StemReaderCopy copy { "TrackLoader: ", "Downloading: ", true, false, 15000, {}, {} };
    const juce::String refused[] = { "http://127.0.0.2:" + port + "/x.wav", "https://127.0.0.1:" + port + "/x.wav",
                                     "ftp://127.0.0.1:" + port + "/x.wav", "http://localhost@127.0.0.2:" + port + "/x.wav",
                                     "http://127.0.0.1.evil.test:" + port + "/x.wav", "gopher://127.0.0.1:" + port + "/x.wav" };
    for (const auto& url : refused)
    {
        SCOPED_TRACE (url);
        juce::MemoryBlock fetched;
        EXPECT_EQ (openStemReader (formats, url, copy, &fetched), nullptr);
    }
    // The refusals return before any connection is tried: nothing can still be on its way.
    EXPECT_EQ (loopback.connections.load(), 0);
    EXPECT_EQ (other.connections.load(), 0);

    for (const auto* host : { "localhost", "127.0.0.1" })
    {
        SCOPED_TRACE (host);
        // The server lives through both passes, so the count is compared with its value before the
        // open and not with 1.
        const auto before = loopback.gets.load();
        juce::MemoryBlock fetched;
        const auto reader = openStemReader (formats, "http://" + juce::String (host) + ":" + port + "/x.wav", copy, &fetched);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->lengthInSamples, 4410);
        EXPECT_EQ (fetched, bytes);
        EXPECT_EQ (loopback.gets.load(), before + 1);
    }
    EXPECT_EQ (other.connections.load(), 0);
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A single-link Ogg Vorbis stem is read whole, on every road: by its name, by its content and
// from memory. A chained stream (a second link after the first, or a damaged page that looks like
// one), a page of a stream that never began and a stream that goes on after its last page are
// refused on all of them; bytes skipped between pages are not a second link.
TEST (StemFormats, OnlySingleLinkOggVorbisIsRead)
{
    // Encodes a stereo 440 Hz sine to Ogg Vorbis in memory. A string is returned so the rows below
    // can be built by plain concatenation.
    const auto encode = [] (int samples)
    {
        juce::MemoryBlock encoded;
        juce::OggVorbisAudioFormat ogg;
        std::unique_ptr<juce::AudioFormatWriter> writer (ogg.createWriterFor (new juce::MemoryOutputStream (encoded, false), 48000.0, 2, 16, {}, 5));
        juce::AudioBuffer<float> sine (2, samples);
        for (int i = 0; i < samples; ++i)
            for (int c = 0; c < 2; ++c)
                sine.setSample (c, i, 0.5f * std::sin (2.0f * juce::MathConstants<float>::pi * 440.0f * (float) i / 48000.0f));
        EXPECT_TRUE (writer->writeFromAudioSampleBuffer (sine, 0, samples));
        // Destroying the writer finishes the stream with its last page and releases the output
        // stream, which leaves the block at its final size. The bytes must not be read before
        // that.
        writer.reset();
        return std::string ((const char*) encoded.getData(), encoded.getSize());
    };
    // The whole pages of a stream, in order.
    const auto pagesOf = [] (const std::string& bytes)
    {
        std::vector<std::string> pages;
        for (size_t at = 0; at + 27 <= bytes.size();)
        {
            const auto segments = (size_t) (uint8_t) bytes[at + 26];
            size_t size = 27 + segments;
            for (size_t i = 0; i < segments; ++i)
                size += (uint8_t) bytes[at + 27 + i];
            pages.push_back (bytes.substr (at, size));
            at += size;
        }
        return pages;
    };
    // The page under another serial number, its checksum set again.
    const auto withSerial = [] (std::string page, uint32_t serial)
    {
        for (int b = 0; b < 4; ++b)
            page[(size_t) (14 + b)] = (char) ((serial >> (8 * b)) & 0xff);
        ogg_page header {};
        header.header = reinterpret_cast<unsigned char*> (page.data());
        header.header_len = 27 + (uint8_t) page[26];
        header.body = header.header + header.header_len;
        header.body_len = (long) page.size() - header.header_len;
        ogg_page_checksum_set (&header);
        return page;
    };
    const auto join = [] (const std::vector<std::string>& pages, size_t from, size_t to)
    {
        std::string out;
        for (auto i = from; i < to; ++i)
            out += pages[i];
        return out;
    };

    const int length = 3 * 48000;
    const auto single = encode (length);
    const auto pages = pagesOf (single);
    // The rows cut the stream at page 3 and alter a copy of that page. With five pages or more, it
    // is never the last one.
    ASSERT_GE (pages.size(), 5u) << "the heads, at least two pages of audio and the last page";
    const auto n = pages.size();

    juce::AudioFormatManager formats;
    registerAudioFormats (formats);
    TempFolder temp;
    const struct { const char* name; std::string bytes; bool read; } rows[] = {
        { "one link", single, true },
        { "bytes skipped between pages", join (pages, 0, 3) + std::string (300, 'x') + join (pages, 3, n), true },
        { "two links", single + encode (4800), false },
        { "a copy of the first page after the audio", single + pages[0], false },
        { "a page of a stream that never began", join (pages, 0, 3) + withSerial (pages[3], 0x5eed) + join (pages, 3, n), false },
        { "the last page again after the end", single + pages.back(), false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // The same bytes under two names: the content route gets a file whose extension gives no
        // hint of the format, so only the bytes can decide.
        const auto named = temp / "stem.ogg", unnamed = temp / "stem.bin";
        ASSERT_TRUE (named.replaceWithData (row.bytes.data(), row.bytes.size()));
        ASSERT_TRUE (unnamed.replaceWithData (row.bytes.data(), row.bytes.size()));
        juce::String why;
        std::unique_ptr<juce::AudioFormatReader> readers[] = {
            openRegularFileReader (formats, named, &why),
            openRegularFileReaderByContent (formats, unnamed, &why),
            openMemoryReader (formats, row.bytes.data(), row.bytes.size(), false, "a.ogg", &why),
        };
        for (const auto& reader : readers)
        {
            EXPECT_EQ (reader != nullptr, row.read) << (reader != nullptr ? reader->getFormatName() : why);
            // A refused row ends here, as does a reader that failed to open, so the checks below
            // never touch a null pointer.
            if (reader == nullptr || ! row.read)
                continue;
            EXPECT_EQ (reader->getFormatName(), "Ogg-Vorbis file");
            // The length must match to the sample for both readable rows; the skipped bytes may
            // not cost any audio.
            EXPECT_EQ (reader->lengthInSamples, length);
            EXPECT_EQ (reader->numChannels, 2u);
        }
    }
}

// A WAVE_FORMAT_EXTENSIBLE stem's speaker mask never reaches the framework's WAV reader, which
// would number channels the mask does not name past the speaker types it knows: whatever the mask
// names, every channel reads as written.
TEST (StemFormats, WavSpeakerMaskNeverReachesTheReader)
{
    // Builds the WAV by hand to set the mask freely. The RIFF size counts everything after its own
    // field: "WAVE" is 4, the format chunk 8 + 40, the data chunk 8 plus its samples. For stereo
    // that is 480 * 2 * 2 = 1920 bytes of samples and 1980 in all.
    const auto extensibleWav = [] (int channels, juce::uint32 mask)
    {
        juce::MemoryOutputStream out;
        const int frames = 480, bytes = frames * channels * 2;
        out.write ("RIFF", 4);
        out.writeInt (4 + 8 + 40 + 8 + bytes);
        out.write ("WAVEfmt ", 8);
        out.writeInt (40);
        out.writeShort ((short) 0xFFFE);
        out.writeShort ((short) channels);
        out.writeInt (48000);
        out.writeInt (48000 * channels * 2);
        out.writeShort ((short) (channels * 2));
        out.writeShort (16);
        // The size of the extension that follows: 2 bytes of valid bits, 4 of mask and 16 of GUID.
        out.writeShort (22);
        out.writeShort (16);
        out.writeInt ((int) mask);
        const uint8_t pcmGuid[16] = { 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
        out.write (pcmGuid, 16);
        out.write ("data", 4);
        out.writeInt (bytes);
        for (int i = 0; i < frames * channels; ++i)
            out.writeShort ((short) (i * 7));
        return std::string ((const char*) out.getData(), out.getDataSize());
    };

    juce::AudioFormatManager formats;
    registerAudioFormats (formats);
    const struct { const char* name; std::string bytes; bool read; } rows[] = {
        { "stereo, front left and right", extensibleWav (2, 0x3), true },
        { "stereo without a mask", extensibleWav (2, 0), true },
        { "5.1 with its six speakers", extensibleWav (6, 0x3f), true },
        { "three channels without a mask", extensibleWav (3, 0), true },
        { "four channels, two speakers named", extensibleWav (4, 0x3), true },
        { "mono, two speakers named", extensibleWav (1, 0x3), true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        juce::String why;
        const auto reader = openMemoryReader (formats, row.bytes.data(), row.bytes.size(), false, "a.wav", &why);
        // It is not enough that some reader opened the bytes: it must be one that reports the
        // framework's WAV format name.
        const bool wav = reader != nullptr && reader->getFormatName() == juce::WavAudioFormat().getFormatName();
        EXPECT_EQ (wav, row.read) << (reader != nullptr ? reader->getFormatName() : why);
        if (! (row.read && wav))
            continue;
        EXPECT_EQ (reader->lengthInSamples, 480);
        // Sample i of the file (frames interleaved) holds i × 7.
        const int channels = (int) reader->numChannels;
        juce::AudioBuffer<float> block (channels, 480);
        ASSERT_TRUE (reader->read (&block, 0, 480, 0, true, true));
        for (int c = 0; c < channels; ++c)
            for (const int frame : { 0, 1, 479 })
                EXPECT_EQ (block.getSample (c, frame), (float) (short) ((frame * channels + c) * 7) / 32768.0f) << "channel " << c << " frame " << frame;
    }
}
// FLAC frames are taken only in the stream header's shape. The framework's reader copied a frame
// of fewer channels than the header through pointers libFLAC never gave it; here such a frame
// reads as silence of its length, and every frame of the header's shape reads exactly, forward,
// behind and ahead.
TEST (StemFormats, FlacFramesOfAnotherShapeReadAsSilence)
{
    // Gives the value any position must hold, so a read can be checked from any start without
    // keeping the source. Sample 1000 is 1000 on channel 0 and 7000 on channel 1. The range is
    // -10000 to 9999, and FLAC is lossless, so the comparison can be exact.
    const auto valueAt = [] (int channel, juce::int64 i) { return (int) ((i * (channel == 0 ? 11 : 37)) % 20000) - 10000; };
    const auto encode = [&] (int channels, int samples)
    {
        // The inner braces destroy the writer, which completes the stream, before the block is
        // copied into the string.
        juce::MemoryBlock encoded;
        {
            juce::FlacAudioFormat flac;
            std::unique_ptr<juce::AudioFormatWriter> writer (flac.createWriterFor (new juce::MemoryOutputStream (encoded, false), 48000.0,
                                                                                   (unsigned int) channels, 16, {}, 5));
            juce::AudioBuffer<float> pcm (channels, samples);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < samples; ++i)
                    pcm.setSample (c, i, (float) valueAt (c, i) / 32768.0f);
            EXPECT_TRUE (writer->writeFromAudioSampleBuffer (pcm, 0, samples));
        }
        return std::string ((const char*) encoded.getData(), encoded.getSize());
    };
    // Where the frames begin: past "fLaC" and every metadata block.
    const auto framesOf = [] (const std::string& flac)
    {
        // Each metadata block has a 4-byte header: the top bit of the first byte marks the last
        // block, and the next three bytes hold the length, highest byte first. A first block of 34
        // bytes moves the position from 4 to 42.
        size_t at = 4;
        for (bool last = false; ! last && at + 4 <= flac.size();)
        {
            last = ((uint8_t) flac[at] & 0x80) != 0;
            at += 4 + (((size_t) (uint8_t) flac[at + 1] << 16) | ((size_t) (uint8_t) flac[at + 2] << 8) | (uint8_t) flac[at + 3]);
        }
        return flac.substr (at);
    };
    // STREAMINFO's channel count and total samples, rewritten in place.
    const auto withHeader = [] (std::string flac, int channels, juce::int64 total)
    {
        // Byte 20 packs the channel count minus one into bits 1 to 3 between parts of two other
        // fields, which the mask 0xf1 keeps. The total has 36 bits: the low half of byte 21, then
        // bytes 22 to 25, highest first. 20480 samples are 0x5000, stored as 00 00 50 00 with a
        // low half of zero.
        flac[20] = (char) (((uint8_t) flac[20] & 0xf1) | ((channels - 1) << 1));
        flac[21] = (char) (((uint8_t) flac[21] & 0xf0) | (int) ((total >> 32) & 0x0f));
        for (int b = 0; b < 4; ++b)
            flac[(size_t) (22 + b)] = (char) ((total >> (8 * (3 - b))) & 0xff);
        return flac;
    };

    const int stereoSamples = 3 * 4096, monoSamples = 2 * 4096;
    const auto stereo = encode (2, stereoSamples);
    const auto mono = encode (1, monoSamples);
    // Samples below exactUpTo must equal valueAt, and all from there on must be zero. In the third
    // row that border is 12288, where the stereo frames end and the mono ones begin; in the last
    // row it is 0, so the whole stem is silent. A total of 0 in the second row means unknown in
    // FLAC, yet the reader must still report 12288.
    const struct { const char* name; std::string bytes; juce::int64 length; juce::int64 exactUpTo; bool randomAccess; } rows[] = {
        { "frames of the header's shape", stereo, stereoSamples, stereoSamples, true },
        { "a header without its length", withHeader (stereo, 2, 0), stereoSamples, stereoSamples, true },
        { "mono frames after stereo ones", withHeader (stereo + framesOf (mono), 2, stereoSamples + monoSamples), stereoSamples + monoSamples,
          stereoSamples, false },
        { "a stereo header over mono frames", withHeader (mono, 2, monoSamples), monoSamples, 0, false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        CapturingLogger log;
        {
            // The reader lives in its own block, so the log is counted only after it is gone and
            // includes anything written up to then. The memory stream refers to the row's bytes
            // without copying them, and those outlive the reader.
            std::unique_ptr<juce::AudioFormatReader> reader (
                FlacStemFormat().createReaderFor (new juce::MemoryInputStream (row.bytes.data(), row.bytes.size(), false), true));
            ASSERT_NE (reader, nullptr);
            EXPECT_EQ (reader->getFormatName(), juce::FlacAudioFormat().getFormatName());
            ASSERT_EQ (reader->numChannels, 2u);
            ASSERT_EQ (reader->lengthInSamples, row.length);

            // What a read of [start, start + n) must give, sample by sample.
            const auto check = [&] (juce::int64 start, int n)
            {
                // The buffers start at 1, a value that is neither silence nor a left-aligned
                // 16-bit sample. A sample the reader left untouched therefore counts as wrong.
                std::vector<int> left ((size_t) n, 1), right ((size_t) n, 1);
                int* dest[] = { left.data(), right.data() };
                EXPECT_TRUE (reader->readSamples (dest, 2, 0, start, n));
                int wrong = 0;
                for (int i = 0; i < n; ++i)
                    for (int c = 0; c < 2; ++c)
                    {
                        const auto at = start + i;
                        const int expected = at < row.exactUpTo ? valueAt (c, at) * 65536 : 0;
                        // Mistakes are counted and reported once per read, so a bad read gives one
                        // message with its extent.
                        wrong += dest[c][i] != expected ? 1 : 0;
                    }
                EXPECT_EQ (wrong, 0) << "reading " << n << " from " << start;
            };
            // Runs past the end on purpose. With 12288 samples, the read from 12000 holds 288 real
            // samples and then silence, and the read from 13000 lies wholly beyond the end; both
            // must still succeed.
            for (juce::int64 start = 0; start < row.length + 1000; start += 1000)
                check (start, 1000);
            if (row.randomAccess)
                for (const auto start : { 7000, 100, 12000, 4095, 4096, 0, 9000 })
                    check (start, 500);
        }
        const auto silenced = row.length - row.exactUpTo;
        // One line per reader, however many frames were silenced, and none for a stem whose frames
        // all match.
        EXPECT_EQ (log.count ("frames whose shape differs from the stream's read as silence"), silenced > 0 ? 1 : 0);
    }
}

} // namespace quorvelle::test

namespace
{
// A stream that counts the bytes read from it.
struct CountingStream final : juce::MemoryInputStream
{
    // The stream keeps its own copy of the bytes but only a reference to the counter. The counter
    // must therefore outlive the reader that owns the stream, which the test ensures by declaring
    // it first.
    CountingStream (const std::string& bytes, std::atomic<juce::int64>& countIn) : juce::MemoryInputStream (bytes.data(), bytes.size(), true), count (countIn) {}
    int read (void* dest, int n) override
    {
        const auto got = juce::MemoryInputStream::read (dest, n);
        // Counts the bytes actually delivered; a result below zero adds nothing. Changes of
        // position are not counted, only reads.
        count += std::max (0, got);
        return got;
    }
    std::atomic<juce::int64>& count;
};
} // namespace

// A FLAC whose header claims far more samples than its frames hold: a read past the frames gives
// silence, and once a seek there has failed, later reads past it give silence without searching the
// stream again (the length probe of such a file read past the end chunk after chunk, each read a
// search of the whole stream). The frames themselves still read, before and after.
TEST (StemFormats, FlacReadsPastAFailedSeekDoNotSearchAgain)
{
    juce::MemoryBlock encoded;
    {
        juce::FlacAudioFormat flac;
        std::unique_ptr<juce::AudioFormatWriter> writer (flac.createWriterFor (new juce::MemoryOutputStream (encoded, false), 48000.0, 1, 16, {}, 5));
        ASSERT_NE (writer, nullptr);
        const auto sine = quorvelle::test::makeSine (1, 48000, 48000.0, 440.0, 0.5f);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (sine, 0, sine.getNumSamples()));
    }
    std::string bytes ((const char*) encoded.getData(), encoded.getSize());
    // STREAMINFO's total: the low 36 bits of the big-endian word at byte 18 (2^36 - 1 samples).
    ASSERT_EQ (bytes.substr (0, 4), "fLaC");
    // Only the low half of byte 21 belongs to the total, so it is set with an OR that leaves the
    // upper bits, part of the sample size, as they were.
    bytes[21] = (char) (bytes[21] | 0x0f);
    for (int i = 22; i < 26; ++i)
        bytes[(size_t) i] = (char) 0xff;

    std::atomic<juce::int64> readBytes { 0 };
    std::unique_ptr<juce::AudioFormatReader> reader (quorvelle::FlacStemFormat().createReaderFor (new CountingStream (bytes, readBytes), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, (juce::int64 (1) << 36) - 1);

    juce::AudioBuffer<float> block (1, 4096);
    const auto readAt = [&] (juce::int64 start)
    {
        block.clear();
        // Puts a nonzero sample into the cleared block. If a read past the frames returned without
        // writing, the magnitude would be 1 and not 0, so the silence has to come from the reader.
        block.setSample (0, 0, 1.0f);
        EXPECT_TRUE (reader->read (&block, 0, 4096, start, true, true));
    };
    // The frames hold 48000 samples, so this start lies far beyond them but well within the length
    // the header claims. This first read may search the stream; the byte count is taken after it.
    readAt (1000000);
    EXPECT_EQ (block.getMagnitude (0, 4096), 0.0f);
    const auto afterFirst = readBytes.load();
    // All these starts lie past the failed one. The first is the block directly after it, as when
    // a caller walks on in steps of 4096.
    for (const juce::int64 start : { 1004096, 2000000, 123456789 })
    {
        readAt (start);
        EXPECT_EQ (block.getMagnitude (0, 4096), 0.0f) << start;
    }
    // Equality, not a limit: the three reads may not take a single further byte from the stream.
    EXPECT_EQ (readBytes.load(), afterFirst) << "reads past a failed seek searched the stream again";

    // The frames read as written, from the start and near their end.
    for (const juce::int64 start : { (juce::int64) 0, (juce::int64) 40000 })
    {
        readAt (start);
        EXPECT_GT (block.getMagnitude (0, 4096), 0.4f) << start;
    }
}
