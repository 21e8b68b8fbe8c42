// Mono stems and stems shorter than the song, heard on the outputs of the Virtual device's manual
// clock on every road that builds a stem's source: the load, the activation of a preloaded song, the
// activation from the stretch cache and the swap of an offline stretch; and mono pads. A mono stem
// fills both channels of its stereo bus; a stem ends in silence at its end and never repeats.
#include "EngineTransportFixture.h"

#include "audio/engine/PadBank.h"
#include "audio/engine/PreloadActivation.h"
#include "audio/engine/PreloadSlot.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/graph/ChainSources.h"
#include "audio/loading/Preloader.h"

#include "audio/loading/StretchCache.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

namespace quorvelle::test
{
namespace
{
// The short stem: a 440 Hz sine at half scale, three seconds long.
constexpr double shortSeconds = 3.0;
// The song around it: a silent stereo stem of six seconds keeps the song playing past the short one.
constexpr double songSeconds = 6.0;

enum class StemFile { wav16, wav24, wavFloat };

const char* nameOf (StemFile format)
{
    switch (format)
    {
        case StemFile::wav16: return "16-bit WAV";
        case StemFile::wav24: return "24-bit WAV";
        case StemFile::wavFloat: return "32-bit float WAV";
    }
    return "";
}

// Writes `audio` as a WAV file of the given sample form.
bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate, StemFile format)
{
    const int bits = format == StemFile::wav16 ? 16 : format == StemFile::wav24 ? 24 : 32;
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int) audio.getNumChannels(), bits, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

juce::AudioBuffer<float> shortMonoSine (double sampleRate, double seconds = shortSeconds)
{
    return makeSine (1, (int) (seconds * sampleRate), sampleRate, 440.0, 0.5f);
}

class StemChannelsAndEnd : public EngineTransportTest
{
protected:
    void SetUp() override
    {
        EngineTransportTest::SetUp();
        getStorageRoot().getChildFile ("Songs").deleteRecursively();
        openDevice ("Virtual 2", 1024, 2);
        // Only the stems are heard: the click would sound on the same two outputs.
        engine.setMetronomeMute (true);
    }
    void TearDown() override
    {
        EngineTransportTest::TearDown();
        getStorageRoot().getChildFile ("Songs").deleteRecursively();
    }

    std::vector<juce::var> eventsNamed (const juce::String& action)
    {
        const std::scoped_lock lock (eventsLock);
        std::vector<juce::var> found;
        for (const auto& e : events)
            if (actionOf (e) == action)
                found.push_back (e);
        return found;
    }

    static juce::String stemJson (const juce::String& id, const juce::File& file, const juce::String& bus, const juce::String& type = "MELODIC")
    {
        return "{\"id\": \"" + id + "\", \"name\": \"" + id + "\", \"instrumentType\": \"" + type + "\", \"busOverride\": \"" + bus
               + "\", \"volume\": 0, \"url\": \"file://" + file.getFullPathName() + "\"}";
    }

    // The short mono stem in `format` and the silent song-long stem, as a LOAD_SONG request's tracks.
    juce::var writeSong (StemFile format)
    {
        const auto shortFile = temp.folder().getChildFile ("short.wav");
        const auto longFile = temp.folder().getChildFile ("long.wav");
        EXPECT_TRUE (writeWav (shortFile, shortMonoSine (rate), rate, format));
        EXPECT_TRUE (writeWav (longFile, makeSilence (2, (int) (songSeconds * rate)), rate, StemFile::wav16));
        return juce::JSON::parse ("[" + stemJson ("short", shortFile, "keys") + ", " + stemJson ("long", longFile, "drums") + "]");
    }

    void loadSong (StemFile format, const juce::String& songId)
    {
        events.clear();
        engine.loadSession (writeSong (format), {}, {}, juce::JSON::parse ("[4, 4]"), {}, 120.0, 8, songId, true, 0.0);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsNamed ("SESSION_LOADED").empty(); }, 30000));
        ASSERT_EQ (engine.getSessionForTesting().stems().size(), 2u);
    }

    void playFromStart()
    {
        devices().clearCaptured (deviceName);
        engine.play (true, false, -1.0, {}, false, -1, -1, -1, -1);
    }

    // Both outputs carry the same loud signal over [from, to) of what was captured.
    void expectBothOutputsLoudAndAlike (int64_t from, int64_t to)
    {
        const auto left = devices().getCaptured (deviceName, 0);
        const auto right = devices().getCaptured (deviceName, 1);
        ASSERT_GE ((int64_t) std::min (left.size(), right.size()), to);
        EXPECT_GT (peak (0, from, to), 0.2f) << "left output";
        EXPECT_GT (peak (1, from, to), 0.2f) << "right output";
        for (auto i = from; i < to; ++i)
            if (std::abs (left[(size_t) i] - right[(size_t) i]) > 1.0e-6f)
            {
                ADD_FAILURE() << "sample " << i << ": left " << left[(size_t) i] << ", right " << right[(size_t) i];
                break;
            }
    }

    // Renders `seconds` of the song and checks what the two outputs carry: the short stem on both
    // channels alike up to `stemEnd` seconds, silence on both from a little after it to the end.
    void expectBothChannelsThenSilence (double stemEnd, double seconds = songSeconds - 0.3)
    {
        render ((int) std::ceil (seconds * rate / 1024.0));
        const auto left = devices().getCaptured (deviceName, 0);
        const auto right = devices().getCaptured (deviceName, 1);
        ASSERT_EQ (left.size(), right.size());
        ASSERT_GE ((double) left.size(), seconds * rate);

        // Past the gain stage's 20 ms ramp, well before the end.
        expectBothOutputsLoudAndAlike ((int64_t) (0.2 * rate), (int64_t) ((stemEnd - 0.2) * rate));

        const auto silentFrom = (int64_t) ((stemEnd + 0.1) * rate);
        EXPECT_EQ (peak (0, silentFrom, (int64_t) left.size()), 0.0f) << "left output after the stem's end";
        EXPECT_EQ (peak (1, silentFrom, (int64_t) right.size()), 0.0f) << "right output after the stem's end";
    }

    TempFolder temp;
};

const StemFile everyForm[] = { StemFile::wav16, StemFile::wav24, StemFile::wavFloat };
} // namespace

TEST_F (StemChannelsAndEnd, LoadedStems)
{
    for (const auto format : everyForm)
    {
        SCOPED_TRACE (nameOf (format));
        loadSong (format, "load-" + juce::String ((int) format));
        ASSERT_FALSE (HasFatalFailure());
        EXPECT_EQ (engine.getSessionForTesting().stems().at ("short")->isInt16, format == StemFile::wav16);
        playFromStart();
        expectBothChannelsThenSilence (shortSeconds);
        whileRendering ([&] { engine.stop(); });
    }
}

TEST_F (StemChannelsAndEnd, PreloadedStemsOnActivation)
{
    // The preloader holds float samples for every stem it does not keep as 16-bit.
    const struct { const char* name; bool int16; } rows[] = { { "float samples", false }, { "16-bit samples", true } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        auto session = std::make_shared<PreloadedSession>();
        session->songId = juce::String ("song-") + (row.int16 ? "int16" : "float");
        session->sampleRate = rate;
        session->bpm = 120.0;
        session->numBars = 8;
        session->timeSignatureVar = juce::JSON::parse ("[4, 4]");

        const auto mono = shortMonoSine (rate);
        PreloadedTrack shortTrack;
        shortTrack.trackId = "short";
        shortTrack.instrumentType = "MELODIC";
        shortTrack.busOverride = "keys";
        shortTrack.volumeDb = 0.0f;
        shortTrack.totalSamples = mono.getNumSamples();
        if (row.int16)
        {
            shortTrack.samples->int16Channels = std::make_unique<std::vector<Int16ChannelData>> (1);
            auto& channel = (*shortTrack.samples->int16Channels)[0];
            channel.allocate (mono.getNumSamples());
            for (int i = 0; i < mono.getNumSamples(); ++i)
                channel.samples[(size_t) i] = (int16_t) std::lrint (mono.getSample (0, i) * 32767.0f);
        }
        else
        {
            shortTrack.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (mono);
        }
        session->tracks.push_back (std::move (shortTrack));

        PreloadedTrack longTrack;
        longTrack.trackId = "long";
        longTrack.instrumentType = "MELODIC";
        longTrack.busOverride = "drums";
        longTrack.volumeDb = 0.0f;
        longTrack.totalSamples = (int64_t) (songSeconds * rate);
        longTrack.samples->buffer = std::make_unique<juce::AudioBuffer<float>> (makeSilence (2, (int) (songSeconds * rate)));
        session->tracks.push_back (std::move (longTrack));

        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (session);
        devices().clearCaptured (deviceName);
        PreloadActivation::Request request;
        request.songId = session->songId;
        request.autoPlay = true;
        request.startPosition = 0.0;
        ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (request));
        ASSERT_EQ (engine.getSessionForTesting().stems().count ("short"), 1u);
        EXPECT_EQ (engine.getSessionForTesting().stems().at ("short")->samples->int16Channels != nullptr, row.int16);
        expectBothChannelsThenSilence (shortSeconds);
        whileRendering ([&] { engine.stop(); });
    }
}

TEST_F (StemChannelsAndEnd, StemsActivatedFromTheStretchCache)
{
    // Song "cached" for its own tempo, +2 semitones, at the device's rate: the song-long stem comes
    // from its (16-bit) cache file; the short stem from its cache file too, or, as a drum stem that
    // does not follow the key, from its original in whatever form that has.
    const auto longOriginal = temp.folder().getChildFile ("long.wav");
    // Each original is what its cached file holds the whole of (the ratio is 1).
    ASSERT_TRUE (writeWav (longOriginal, makeSilence (2, (int) (songSeconds * rate)), rate, StemFile::wav16));
    const auto cachePath = [] (const char* id) { return stretchCachePath (getStorageRoot(), "cached", id, 1.0, 2.0f, rate); };
    ASSERT_TRUE (writeStretchCacheFile (cachePath ("long"), "long", makeSilence (2, (int) (songSeconds * rate)), rate, {}));

    const struct { const char* name; bool cached; StemFile original; } rows[] = {
        { "cached", true, StemFile::wav16 },
        { "24-bit original", false, StemFile::wav24 },
        { "float original", false, StemFile::wavFloat },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto shortOriginal = temp.folder().getChildFile ("short.wav");
        cachePath ("short").deleteFile();
        if (row.cached)
        {
            ASSERT_TRUE (writeWav (shortOriginal, makeSilence (1, shortMonoSine (rate).getNumSamples()), rate, StemFile::wav16));
            ASSERT_TRUE (writeStretchCacheFile (cachePath ("short"), "short", shortMonoSine (rate), rate, {}));
        }
        else
        {
            ASSERT_TRUE (writeWav (shortOriginal, shortMonoSine (rate), rate, row.original));
        }

        events.clear();
        engine.setPendingLoad (120.0, juce::JSON::parse ("[" + stemJson ("short", shortOriginal, "keys", row.cached ? "MELODIC" : "DRUMS") + ", "
                                                         + stemJson ("long", longOriginal, "drums") + "]"));
        ASSERT_TRUE (engine.activateFromStretchCache ("cached", 0.0, 2.0, {}, {}, 8, juce::JSON::parse ("[4, 4]"), true, {}, 0.0));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsNamed ("SESSION_LOADED").empty(); }, 30000));
        ASSERT_EQ (engine.getSessionForTesting().stems().count ("short"), 1u);
        // A 16-bit file plays from 16-bit samples, any other form from float samples.
        EXPECT_EQ (engine.getSessionForTesting().stems().at ("short")->samples->buffer == nullptr, row.cached || row.original == StemFile::wav16);
        EXPECT_EQ (engine.getSessionForTesting().stems().at ("short")->getNumChannels(), 1);

        playFromStart();
        expectBothChannelsThenSilence (shortSeconds);
        whileRendering ([&] { engine.stop(); });
    }
}

TEST_F (StemChannelsAndEnd, StemsSwappedInByAnOfflineStretch)
{
    // 120 to 132 bpm: every stem is 1/1.1 of its length once stretched.
    for (const auto format : { StemFile::wav16, StemFile::wav24 })
    {
        SCOPED_TRACE (nameOf (format));
        // A song id of its own: the first row's stretch is not taken from the cache.
        loadSong (format, "stretch-" + juce::String ((int) format));
        ASSERT_FALSE (HasFatalFailure());
        events.clear();
        engine.applyStretch (132.0, 0.0f);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsNamed ("STRETCH_COMPLETE").empty(); }, 120000));
        const auto& track = *engine.getSessionForTesting().stems().at ("short");
        ASSERT_NE (track.samples->buffer, nullptr);
        EXPECT_EQ (track.samples->buffer->getNumChannels(), 1);
        const double stretchedEnd = track.samples->buffer->getNumSamples() / rate;
        EXPECT_NEAR (stretchedEnd, shortSeconds / 1.1, 0.01);

        playFromStart();
        // The stretcher's tail fades within a few milliseconds of the stem's end.
        expectBothChannelsThenSilence (stretchedEnd, songSeconds / 1.1 - 0.3);
        whileRendering ([&] { engine.stop(); });
        engine.applyStretch (120.0, 0.0f);
    }
}

TEST_F (StemChannelsAndEnd, MonoPadsInMemory)
{
    engine.getSessionForTesting().setActiveSongId ("pads");
    // A pad of another rate than the device's goes through the pad's resampler.
    const struct { const char* name; StemFile format; double rate; } rows[] = {
        { "24-bit", StemFile::wav24, rate }, { "float", StemFile::wavFloat, rate },
        { "16-bit at 44.1 kHz", StemFile::wav16, 44100.0 }, { "float at 44.1 kHz", StemFile::wavFloat, 44100.0 },
    };
    int n = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto file = temp.folder().getChildFile ("pad" + juce::String (++n) + ".wav");
        ASSERT_TRUE (writeWav (file, shortMonoSine (row.rate, 2.0), row.rate, row.format));
        const auto path = file.getFullPathName();
        engine.updatePad (true, path, 0.0f, 0.0f);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return log.count ("AudioEngine: Pad attached from cache " + path) > 0; }));
        ASSERT_NE (engine.getPadBankForTesting().getPadStreamForTesting (1, false), nullptr);
        EXPECT_EQ (engine.getPadBankForTesting().getPadStreamForTesting (1, false)->bufferingSource, nullptr);

        devices().clearCaptured (deviceName);
        render ((int) (1.5 * rate / 1024.0));
        expectBothOutputsLoudAndAlike ((int64_t) (0.2 * rate), (int64_t) (1.4 * rate));
        engine.updatePad (false, path, 0.0f, 0.0f);
        render (4);
    }
}

TEST_F (StemChannelsAndEnd, MonoPadsStreamedFromDisk)
{
    engine.getSessionForTesting().setActiveSongId ("pads");
    // Every pad is over the memory threshold, so it plays through the read-ahead ring.
    engine.getPadBankForTesting().setPadRamThresholdForTesting (1);
    const struct { const char* name; StemFile format; double rate; } rows[] = {
        { "16-bit", StemFile::wav16, rate }, { "float", StemFile::wavFloat, rate }, { "24-bit at 44.1 kHz", StemFile::wav24, 44100.0 },
    };
    int n = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto file = temp.folder().getChildFile ("streamed" + juce::String (++n) + ".wav");
        ASSERT_TRUE (writeWav (file, shortMonoSine (row.rate, 2.0), row.rate, row.format));
        const auto path = file.getFullPathName();
        engine.updatePad (true, path, 0.0f, 0.0f);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return log.count ("AudioEngine: Pad attached from cache " + path) > 0; }));
        const auto stream = engine.getPadBankForTesting().getPadStreamForTesting (1, false);
        ASSERT_NE (stream, nullptr);
        ASSERT_NE (stream->bufferingSource, nullptr);
        // The manual clock renders faster than real time: wait until the ring holds the opening second.
        juce::AudioBuffer<float> probe (2, (int) row.rate);
        ASSERT_TRUE (stream->bufferingSource->waitForNextAudioBlockReady (juce::AudioSourceChannelInfo (probe), 30000));

        devices().clearCaptured (deviceName);
        render ((int) (1.0 * rate / 1024.0));
        expectBothOutputsLoudAndAlike ((int64_t) (0.2 * rate), (int64_t) (0.9 * rate));
        engine.updatePad (false, path, 0.0f, 0.0f);
        render (4);
    }
}
} // namespace quorvelle::test
