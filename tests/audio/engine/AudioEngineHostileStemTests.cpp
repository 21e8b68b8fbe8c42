// Hostile stem files beside a good stem through the song load and the preload: each gets its
// TRACK_LOAD_ERROR or loads at its real size, the good stem loads, the song keeps the good stem's
// rate, and nothing a reader throws leaves a worker.
#include "audio/engine/PadBank.h"
#include "audio/engine/PreloadSlot.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/engine/SongLoads.h"
#include "audio/loading/LoadedTrack.h"
#include "tests/audio/engine/EngineSongFixture.h"
#include "tests/audio/loading/HostileStemFiles.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/PeakMemory.h"

#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
using namespace hostile;

// A test-only format ("*.throwing") whose reads throw std::bad_alloc, as a failed allocation
// inside a decoder would.
class ThrowingFormat final : public juce::AudioFormat
{
public:
    ThrowingFormat() : juce::AudioFormat ("Throwing", ".throwing") {}
    juce::Array<int> getPossibleSampleRates() override { return { 48000 }; }
    juce::Array<int> getPossibleBitDepths() override { return { 16 }; }
    bool canDoStereo() override { return false; }
    bool canDoMono() override { return true; }
    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool) override { return new Reader (stream); }
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&, int) override
    {
        return nullptr;
    }

private:
    struct Reader final : juce::AudioFormatReader
    {
        explicit Reader (juce::InputStream* s) : juce::AudioFormatReader (s, "Throwing")
        {
            sampleRate = 48000.0;
            bitsPerSample = 16;
            lengthInSamples = 48000;
            numChannels = 1;
        }
        bool readSamples (int* const*, int, int, juce::int64, int) override { throw std::bad_alloc(); }
    };
};

class EngineHostileStems : public EngineSongTest
{
protected:
    void SetUp() override
    {
        EngineSongTest::SetUp();
        engine.getFormatManagerForTesting().registerFormat (new ThrowingFormat(), false);
        engine.getSongLoadsForTesting().getLoader()->setCpuCountForTesting (1); // the stems open in request order
        good = temp / "good.wav";
        ASSERT_TRUE (writeAudioFile (good, makeSine (2, 48000, 48000.0, 440.0, 0.5f), 48000.0, FixtureFormat::wav16));
    }

    // The hostile files, each as small as the fault it shows; `refused` rows must answer
    // TRACK_LOAD_ERROR, the others load no longer than their bytes hold.
    struct Row
    {
        juce::String name;
        bool refused;
        juce::int64 maxFrames = 0;
    };
    std::vector<Row> writeRows()
    {
        std::vector<Row> rows;
        const auto add = [&] (const juce::String& name, const std::string& bytes, bool refused, juce::int64 frameBytes)
        {
            EXPECT_TRUE (writeBytes (temp / name, bytes));
            rows.push_back ({ name, refused, refused ? 0 : (juce::int64) bytes.size() / frameBytes });
        };
        add ("rf64.wav", hugeRf64(), false, 4);
        add ("oversize16.wav", oversizeWav (1, 2, 48000, 16, 192000), false, 4);
        add ("oversize-float.wav", oversizeWav (3, 1, 48000, 32, 192000), false, 4);
        add ("oversize24.wav", oversizeWav (1, 1, 48000, 24, 192000), false, 3);
        add ("channels.wav", honestWav (1, 32767, 48000, 8, 3), true, 1);
        add ("rate-1.wav", honestWav (3, 1, 1, 32, 1000), true, 1);
        add ("rate-max.wav", honestWav (3, 1, 0x7FFFFFFF, 32, 1000), true, 1);
        EXPECT_TRUE (writeLyingFlac (temp / "lying.flac", 48000));
        rows.push_back ({ "lying.flac", false, 3 * 48000 });
        EXPECT_EQ (::mkfifo ((temp / "fifo.wav").getFullPathName().toRawUTF8(), 0600), 0);
        rows.push_back ({ "fifo.wav", true });
        EXPECT_TRUE ((temp / "folder.wav").createDirectory());
        rows.push_back ({ "folder.wav", true });
        EXPECT_EQ (::symlink ("/dev/zero", (temp / "zero.wav").getFullPathName().toRawUTF8()), 0);
        rows.push_back ({ "zero.wav", true });
        return rows;
    }

    juce::String tracks (const juce::File& first, const juce::File& second)
    {
        return "[" + stem ("bad", first) + "," + stem ("good", second) + "]";
    }

    static juce::int64 lengthOf (const LoadedTrack& track) { return track.getNumSamples(); }

    juce::File good;
};
} // namespace

TEST_F (EngineHostileStems, SongLoadAnswersEachHostileStemAndTheGoodStemBesideItLoads)
{
    int loads = 0;
    for (const auto& row : writeRows())
    {
        SCOPED_TRACE (row.name);
        clearEvents();
        const auto songId = "song-" + juce::String (++loads);
        clearPeakResident();
        const auto before = peakResidentMiB();
        // The hostile stem comes first, so that it would be the one to set the song's rate.
        engine.loadSession (juce::JSON::parse (tracks (temp / row.name, good)), juce::var(), juce::var(), juce::JSON::parse ("[4, 4]"), juce::var(),
                            120.0, 800, songId, true, 0.0);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("SESSION_LOADED", songId).empty(); }, 30000)) << "no answer";
        EXPECT_LT (peakResidentMiB() - before, 200) << "the file claims gigabytes";

        const auto loaded = eventsOf ("SESSION_LOADED", songId).front();
        EXPECT_EQ ((double) loaded["sampleRate"], 48000.0) << "only an accepted stem sets the song's rate";
        const auto errors = eventsOf ("TRACK_LOAD_ERROR", songId);
        const auto& loadedTracks = engine.getSessionForTesting().stems();
        ASSERT_EQ (loadedTracks.count ("good"), 1u);
        EXPECT_EQ (lengthOf (*loadedTracks.at ("good")), 48000);
        if (row.refused)
        {
            ASSERT_EQ (errors.size(), 1u);
            EXPECT_EQ (errors[0]["trackId"].toString(), "bad");
            EXPECT_TRUE (errors[0]["diag"].toString().startsWith ("refused: ")) << errors[0]["diag"].toString();
            EXPECT_EQ (loadedTracks.count ("bad"), 0u);
        }
        else
        {
            EXPECT_TRUE (errors.empty()) << (errors.empty() ? juce::String() : errors[0]["diag"].toString());
            ASSERT_EQ (loadedTracks.count ("bad"), 1u);
            EXPECT_GT (lengthOf (*loadedTracks.at ("bad")), 0);
            EXPECT_LE (lengthOf (*loadedTracks.at ("bad")), row.maxFrames);
        }
    }
}

// A song's length comes from the stems that loaded, at the length they decoded to: a stem that
// failed adds nothing, a header's claim adds nothing, and a song where no stem loaded answers no
// length (its clock runs on its bars plus the 30 s tail, but that is not the song's audio).
TEST_F (EngineHostileStems, SessionLengthComesOnlyFromTheStemsThatLoaded)
{
    ASSERT_TRUE (writeIntensityStereoMp3 (temp / "intensity.mp3", 1)); // FFmpeg decodes nothing of one such frame
    ASSERT_TRUE (writeBytes (temp / "rate-1.wav", honestWav (3, 1, 1, 32, 1000)));
    ASSERT_TRUE (writeBytes (temp / "oversize16.wav", oversizeWav (1, 2, 48000, 16, 192000))); // claims 0xFFFFFFFF bytes

    // audioDuration -1: the length the stem loaded at, which its bytes bound.
    const struct
    {
        const char* file;
        int numBars;
        int trackCount;
        double audioDuration;
    } rows[] = {
        { "intensity.mp3", 800, 0, 0.0 }, // not the 1630 s of 800 bars at 120 bpm and the tail
        { "intensity.mp3", 0, 0, 0.0 },
        { "rate-1.wav", 0, 0, 0.0 },
        { "oversize16.wav", 800, 1, -1.0 },
    };
    int loads = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.file) + ", " + juce::String (row.numBars) + " bars");
        clearEvents();
        const auto songId = "alone-" + juce::String (++loads);
        engine.loadSession (juce::JSON::parse ("[" + stem ("only", temp / row.file) + "]"), juce::var(), juce::var(), juce::JSON::parse ("[4, 4]"),
                            juce::var(), 120.0, row.numBars, songId, true, 0.0);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("SESSION_LOADED", songId).empty(); }, 30000)) << "no answer";
        const auto loaded = eventsOf ("SESSION_LOADED", songId).front();
        EXPECT_EQ ((int) loaded["trackCount"], row.trackCount);
        EXPECT_EQ (eventsOf ("TRACK_LOAD_ERROR", songId).size(), row.trackCount == 0 ? 1u : 0u);
        if (row.audioDuration >= 0.0)
        {
            EXPECT_DOUBLE_EQ ((double) loaded["audioDuration"], row.audioDuration);
            continue;
        }
        const auto& stems = engine.getSessionForTesting().stems();
        ASSERT_EQ (stems.count ("only"), 1u);
        const auto length = lengthOf (*stems.at ("only"));
        EXPECT_LE (length, (juce::int64) (temp / row.file).getSize() / 4) << "16-bit stereo: 4 bytes a frame";
        EXPECT_DOUBLE_EQ ((double) loaded["audioDuration"], (double) length / 48000.0);
    }
}

TEST_F (EngineHostileStems, PreloadAnswersEachRefusedStemAndCompletesWithTheGoodOne)
{
    int preloads = 0;
    for (const auto& row : writeRows())
    {
        if (! row.refused && ! row.name.startsWith ("rf64"))
            continue; // the capped rows load as in the song load; the RF64 row stands for them here
        SCOPED_TRACE (row.name);
        clearEvents();
        const auto songId = "pre-" + juce::String (++preloads);
        clearPeakResident();
        const auto before = peakResidentMiB();
        engine.startPreload (juce::JSON::parse (tracks (temp / row.name, good)), juce::var(), 120.0, juce::var(), 64, songId,
                             juce::JSON::parse ("[4, 4]"), 0.0, 0.0, false, juce::var(), -1.0, -1.0, 0.0, false, -1.0, 4.0, 0.0);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("PRELOAD_COMPLETE", songId).empty() || ! eventsOf ("PRELOAD_FAILED", songId).empty(); },
                                          30000))
            << "no answer";
        EXPECT_LT (peakResidentMiB() - before, 200);
        ASSERT_EQ (eventsOf ("PRELOAD_COMPLETE", songId).size(), 1u);
        const auto session = engine.getPreloadSlotForTesting().getPreloadedSession();
        ASSERT_NE (session, nullptr);
        EXPECT_EQ (session->sampleRate, 48000.0);
        const auto errors = eventsOf ("TRACK_LOAD_ERROR", songId);
        EXPECT_EQ (errors.size(), row.refused ? 1u : 0u);
        EXPECT_EQ (session->tracks.size(), row.refused ? 1u : 2u);
    }
}

// Pads go through the same reader: a shape out of bounds, a FIFO and a decode that throws each
// answer an empty pad and one PAD_LOAD_ERROR, at once and without memory growth.
TEST_F (EngineHostileStems, PadsAnswerHostileFilesWithTheirFailure)
{
    ASSERT_TRUE (writeBytes (temp / "pad-channels.wav", honestWav (1, 32767, 48000, 16, 100)));
    ASSERT_TRUE (writeBytes (temp / "pad-rate.wav", honestWav (3, 1, 1, 32, 1000)));
    ASSERT_EQ (::mkfifo ((temp / "pad-fifo.wav").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE ((temp / "pad.throwing").replaceWithText (juce::String::repeatedString ("x", 4096)));

    for (const auto* name : { "pad-channels.wav", "pad-rate.wav", "pad-fifo.wav", "pad.throwing" })
    {
        SCOPED_TRACE (name);
        clearEvents();
        const auto file = (temp / name).getFullPathName();
        auto answered = std::make_shared<std::atomic<bool>> (false);
        auto gotPad = std::make_shared<std::atomic<bool>> (false);
        clearPeakResident();
        const auto before = peakResidentMiB();
        engine.requestPadDecode (file, [answered, gotPad] (std::shared_ptr<LoadedPad> pad)
        {
            *gotPad = pad != nullptr;
            *answered = true;
        }, false);
        ASSERT_TRUE (runMessageLoopUntil ([&] { return answered->load() && ! eventsOf ("PAD_LOAD_ERROR").empty(); }, 30000)) << "no answer";
        EXPECT_FALSE (gotPad->load());
        EXPECT_LT (peakResidentMiB() - before, 64);
        const auto errors = eventsOf ("PAD_LOAD_ERROR");
        ASSERT_EQ (errors.size(), 1u);
        EXPECT_EQ (errors[0]["file"].toString(), file);
    }
}

// A FIFO among the peak tracks is refused at once: the overview of the other stems arrives, and
// the engine ends without waiting on it.
TEST_F (EngineHostileStems, AFifoAmongThePeakTracksDoesNotHoldTheOverview)
{
    const auto fifo = temp / "peaks-fifo.wav";
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto peakTracks = juce::JSON::parse ("[" + stem ("fifo", fifo) + "," + stem ("good", good) + "]");
    engine.loadSession (juce::JSON::parse ("[" + stem ("good", good) + "]"), juce::var(), juce::var(), juce::JSON::parse ("[4, 4]"), peakTracks,
                        120.0, 100, "song-p", false, 0.0);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("WAVEFORM_UPDATE").empty(); }, 30000)) << "no overview";
    const auto peaks = eventsOf ("WAVEFORM_UPDATE").front()["peaks"];
    ASSERT_TRUE (peaks.isArray());
    float loudest = 0.0f;
    for (const auto& p : *peaks.getArray())
        loudest = std::max (loudest, (float) p);
    EXPECT_GT (loudest, 0.0f) << "the good stem's overview";
}

// A reader that throws (std::bad_alloc here) costs its stem only in the song load, and fails the
// preload with the stem's error; the program lives on to answer both.
TEST_F (EngineHostileStems, AnExceptionInAWorkerBecomesTheStemsError)
{
    // Big enough for its claimed second to be plausible, so the throw comes in the decode.
    const auto throwing = temp / "bad.throwing";
    ASSERT_TRUE (throwing.replaceWithText (juce::String::repeatedString ("x", 4096)));

    engine.loadSession (juce::JSON::parse (tracks (throwing, good)), juce::var(), juce::var(), juce::JSON::parse ("[4, 4]"), juce::var(), 120.0,
                        800, "song-t", true, 0.0);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("SESSION_LOADED", "song-t").empty(); }, 30000));
    auto errors = eventsOf ("TRACK_LOAD_ERROR", "song-t");
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0]["trackId"].toString(), "bad");
    EXPECT_TRUE (errors[0]["diag"].toString().contains ("bad_alloc")) << errors[0]["diag"].toString();
    EXPECT_EQ (engine.getSessionForTesting().stems().count ("good"), 1u);

    engine.startPreload (juce::JSON::parse (tracks (throwing, good)), juce::var(), 120.0, juce::var(), 64, "pre-t", juce::JSON::parse ("[4, 4]"),
                         0.0, 0.0, false, juce::var(), -1.0, -1.0, 0.0, false, -1.0, 4.0, 0.0);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! eventsOf ("PRELOAD_FAILED", "pre-t").empty(); }, 30000));
    errors = eventsOf ("TRACK_LOAD_ERROR", "pre-t");
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_TRUE (errors[0]["diag"].toString().contains ("bad_alloc")) << errors[0]["diag"].toString();
}
} // namespace quorvelle::test
