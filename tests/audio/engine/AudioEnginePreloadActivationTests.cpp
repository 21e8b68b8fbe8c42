// Activation of a preloaded song on rendered samples (the Virtual device's manual clock, split
// monitoring: the song on output 0, the click and the counts on output 1). Song B is a 16-bit ramp
// (sample i holds i mod 32768), so a gap, a repeat or an offset shows on the output; song A is
// silence.
#include "EngineTransportFixture.h"

#include "audio/engine/EngineGraph.h"
#include "audio/engine/LiveStretch.h"
#include "audio/engine/PreloadActivation.h"
#include "audio/engine/PreloadSlot.h"
#include "audio/engine/SessionInstaller.h"
#include "audio/engine/SongLoads.h"
#include "audio/graph/ChainSources.h"
#include "audio/loading/Preloader.h"
#include "audio/transport/Counts.h"
#include "audio/transport/Transport.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/SongAloneTake.h"
#include "tests/support/TempFolder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <tuple>

namespace quorvelle::test
{
namespace
{
constexpr int musicChannel = 0, clickChannel = 1;

float rampAt (int64_t i) { return (float) (i % 32768) / 32768.0f; }

// How far past B's sample `start` the ramp value `index` (a sample's index modulo the ramp's period)
// lies, for a sample less than one period past it.
int64_t rampSamplesSince (int64_t start, int64_t index) { return ((index - start) % 32768 + 32768) % 32768; }

// B's 16-bit channels: two channels of `samples` ramp values.
std::unique_ptr<std::vector<Int16ChannelData>> rampChannels (int64_t samples)
{
    auto channels = std::make_unique<std::vector<Int16ChannelData>> (2);
    for (auto& channel : *channels)
    {
        channel.allocate (samples);
        for (int64_t i = 0; i < samples; ++i)
            channel.samples[(size_t) i] = (int16_t) (i % 32768);
    }
    return channels;
}

// The ramp as a 16-bit WAV file, written from integers so that it decodes back exactly.
bool writeRampWav (const juce::File& file, double rate, int samples)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 16, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    std::vector<int> values ((size_t) samples);
    for (int i = 0; i < samples; ++i)
        values[(size_t) i] = (i % 32768) << 16;
    const int* channels[] = { values.data(), values.data(), nullptr };
    return writer->write (channels, samples);
}

juce::var beatmapOf (double firstBeat, double period, double seconds)
{
    juce::Array<juce::var> beats;
    int number = 1;
    for (double t = firstBeat; t < seconds; t += period)
    {
        beats.add (makeObject ({ { "time", t }, { "beatNum", number } }));
        number = number % 4 + 1;
    }
    return beats;
}

// A preloaded song without stems: 120 bpm, 64 bars of 4/4 at `songRate`.
std::shared_ptr<PreloadedSession> emptySession (const juce::String& songId, double songRate)
{
    auto session = std::make_shared<PreloadedSession>();
    session->songId = songId;
    session->sampleRate = songRate;
    session->bpm = 120.0;
    session->numBars = 64;
    session->timeSignatureVar = juce::JSON::parse ("[4, 4]");
    return session;
}

// A song held in memory as a preload holds it: 16-bit stems, each a sine at `level`, on "keys", or
// stem t on `buses[t]` when given.
std::shared_ptr<PreloadedSession> sineSession (const juce::String& songId, double songRate, const std::vector<double>& tones, float level,
                                               double seconds, const std::vector<const char*>& buses = {})
{
    auto session = emptySession (songId, songRate);
    const auto length = (int64_t) (seconds * songRate);
    for (size_t t = 0; t < tones.size(); ++t)
    {
        PreloadedTrack track;
        track.trackId = "k" + juce::String ((int) t);
        track.instrumentType = "KEYS";
        track.busOverride = t < buses.size() ? buses[t] : "keys";
        track.volumeDb = 0.0f;
        auto channels = std::make_unique<std::vector<Int16ChannelData>> (2);
        for (auto& channel : *channels)
        {
            channel.allocate (length);
            for (int64_t i = 0; i < length; ++i)
                channel.samples[(size_t) i] = (int16_t) std::lround (32767.0 * level
                                                                     * std::sin (2.0 * juce::MathConstants<double>::pi * tones[t] * (double) i / songRate));
        }
        track.samples->int16Channels = std::move (channels);
        session->tracks.push_back (std::move (track));
    }
    return session;
}
} // namespace

class EngineActivation : public EngineTransportTest
{
protected:
    // Song A (one silent stem) ready and still on the count device at `block`, split monitoring.
    void loadSongA (int block)
    {
        defineCountDevice();
        openDevice (countDevice, block, 8);
        engine.setSplitMonitor (true);
        addStem ("a", "drums", silence);
        activate();
    }

    // Song B held in memory: one ramp stem of `seconds` on "drums" at 0 dB (none when 0).
    static std::shared_ptr<PreloadedSession> rampSession (const juce::String& songId, double seconds)
    {
        auto session = emptySession (songId, rate);
        if (seconds > 0.0)
        {
            PreloadedTrack track;
            track.trackId = "b";
            track.instrumentType = "DRUMS";
            track.busOverride = "drums";
            track.volumeDb = 0.0f;
            track.samples->int16Channels = rampChannels ((int64_t) (seconds * rate));
            session->tracks.push_back (std::move (track));
        }
        return session;
    }

    PreloadActivation::Request activation (const juce::String& songId) const
    {
        PreloadActivation::Request request;
        request.songId = songId;
        return request;
    }

    // `songId` (B's ramp for 10 s) preloaded and activated with auto-play and a bar's count-in
    // (4/4 at 120 bpm).
    bool activateWithACountIn (const juce::String& songId)
    {
        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (rampSession (songId, 10.0));
        auto request = activation (songId);
        request.autoPlay = true;
        request.countIn = true;
        request.countInBpm = 120.0;
        request.countInNumerator = 4;
        request.countInDenominator = 4;
        return engine.getPreloadActivationForTesting().activatePreloadedSong (request);
    }

    // The output from `from` on holds B's samples from `songSample` on, for `count` samples.
    void expectRamp (int64_t from, int64_t songSample, int64_t count) const
    {
        const auto out = devices().getCaptured (deviceName, musicChannel);
        ASSERT_GE ((int64_t) out.size(), from + count);
        for (int64_t j = 0; j < count; ++j)
            if (std::abs (out[(size_t) (from + j)] - rampAt (songSample + j)) > 1.0e-6f)
            {
                ADD_FAILURE() << "output " << from + j << " holds " << out[(size_t) (from + j)] << ", B's sample " << songSample + j
                              << " is " << rampAt (songSample + j);
                return;
            }
    }

    void expectSilence (int64_t from, int64_t to) const
    {
        const auto out = devices().getCaptured (deviceName, musicChannel);
        ASSERT_GE ((int64_t) out.size(), to);
        for (auto i = from; i < to; ++i)
            if (out[(size_t) i] != 0.0f)
            {
                ADD_FAILURE() << "output " << i << " holds " << out[(size_t) i];
                return;
            }
    }

    // The output samples at which a sound starts on `channel`.
    std::vector<int64_t> onsetsOf (int channel) const
    {
        const auto samples = devices().getCaptured (deviceName, channel);
        std::vector<int64_t> found;
        for (const auto& onset : findOnsets (samples.data(), (int) samples.size()))
            found.push_back (onset.sample);
        return found;
    }

    void renderSamples (int64_t samples, int block) { render ((int) ((samples + block - 1) / block)); }

    juce::var lastEvent (const juce::String& action) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (actionOf (*it) == action)
                return *it;
        return {};
    }

    // Runs the message loop, the engine's tick and the device until `condition` holds.
    bool tickUntil (const std::function<bool()>& condition, int timeoutMs = 20000)
    {
        return runMessageLoopUntil ([&]
        {
            devices().renderBlocks (1, deviceName);
            engine.timerCallback();
            return condition();
        }, timeoutMs);
    }

    // The eight-output device at `block` frames, the music on its own output (the split monitor).
    void openSplitMonitoredDevice (int block)
    {
        defineCountDevice();
        openDevice (countDevice, block, 8);
        engine.setSplitMonitor (true);
    }

    // `blocks` device blocks, each followed by the engine's tick.
    void tickRendering (int blocks)
    {
        for (int b = 0; b < blocks; ++b)
        {
            render (1);
            engine.timerCallback();
        }
    }

    // Song A, a 440 Hz sine on the keys bus at `songRate`, plays from an activation; above 0,
    // `liveBpm` is set while paused and played through the live stretchers.
    void playSineSongThroughActivation (const juce::String& songId, double songRate, double liveBpm)
    {
        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (sineSession (songId, songRate, { 440.0 }, 0.2f, 30.0, { "keys" }));
        auto play = activation (songId);
        play.autoPlay = true;
        ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (play));
        if (liveBpm > 0.0)
        {
            auto& live = engine.getLiveStretchForTesting();
            engine.pause();
            engine.setBpm (liveBpm);
            ASSERT_TRUE (tickUntil ([&] { return ! live.isStretchBypassed(); }, 60000)) << "the stretchers switch in";
            engine.resume();
        }
    }

    // The activation of `request` while the device renders on its own thread at a device's pace
    // (about four times real time): from a while before the change (the engine knows the thread
    // that renders by its blocks) and on while the change runs.
    // The take starts afresh with it; `session` is activated with auto-play from `startPosition`,
    // and whatever `more` adds to the request.
    bool activateWhileTheDeviceRenders (std::shared_ptr<PreloadedSession> session, double startPosition, int block,
                                        const std::function<void (PreloadActivation::Request&)>& more = {})
    {
        auto request = activation (session->songId);
        request.autoPlay = true;
        request.startPosition = startPosition;
        if (more)
            more (request);
        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (std::move (session));
        devices().clearCaptured (deviceName);
        std::atomic<bool> done { false };
        std::thread device ([&]
        {
            while (! done.load())
            {
                devices().renderBlocks (1, deviceName);
                std::this_thread::sleep_for (std::chrono::microseconds (2600));
            }
        });
        const auto from = captured();
        const bool warmed = runMessageLoopUntil ([&] { return captured() >= from + 20 * block; }, 60000);
        const bool activated = warmed && engine.getPreloadActivationForTesting().activatePreloadedSong (request);
        done = true;
        device.join();
        return activated;
    }

    // The longest run of `out` below `quietLevel` before sample `end`.
    static int64_t longestQuietBefore (const std::vector<float>& out, int64_t end, float quietLevel)
    {
        int64_t longest = 0, run = 0;
        for (int64_t i = 0; i < end; ++i)
        {
            run = std::abs (out[(size_t) i]) < quietLevel ? run + 1 : 0;
            longest = std::max (longest, run);
        }
        return longest;
    }

    // Stems of a head-only preload of the ramp file: the window [10 s, 14 s) decoded.
    void preloadHeadOnlyRamp (const juce::File& file)
    {
        ASSERT_TRUE (writeRampWav (file, rate, (int) (20.0 * rate)));
        const auto tracks = juce::JSON::parse ("[{\"id\": \"b\", \"name\": \"b\", \"instrumentType\": \"DRUMS\", \"busOverride\": \"drums\", "
                                               "\"volume\": 0, \"url\": \"file://" + file.getFullPathName() + "\"}]");
        engine.startPreload (tracks, juce::var(), 120.0, juce::var(), 64, "song-b", juce::JSON::parse ("[4, 4]"), 0.0, 0.0, false, juce::var(),
                             -1.0, -1.0, 20.0, true, 10.0, 4.0, 0.0);
        ASSERT_TRUE (runMessageLoopUntil ([this] { return engine.getPreloadSlotForTesting().hasPreloadedSession(); }, 30000));
        const auto session = engine.getPreloadSlotForTesting().getPreloadedSession();
        ASSERT_EQ (session->tracks.size(), 1u);
        ASSERT_TRUE (session->tracks[0].isHeadOnly);
    }

    juce::AudioBuffer<float> silence { constant (2.0, 0.0f) };
    TempFolder temp;
};

//==============================================================================
TEST_F (EngineActivation, TheSlotsSamplesPlayFromTheStartPositionWithoutACopy)
{
    loadSongA (441);
    for (const int block : { 441, 512 })
    {
        SCOPED_TRACE (block);
        // The second round replaces the first round's song B.
        engine.setDeviceBufferSize (block);
        auto session = rampSession ("song-b", 10.0);
        const auto samples = session->tracks[0].samples;
        const std::weak_ptr<PreloadedSession> record = session;
        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (std::move (session));
        devices().clearCaptured (deviceName);

        auto request = activation ("song-b");
        request.autoPlay = true;
        request.startPosition = 2.0;
        ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (request));

        const auto loaded = lastEvent ("SESSION_LOADED");
        EXPECT_EQ (keysOf (loaded).joinIntoString (","), "action,trackCount,sampleRate,audioDuration,wasPreloaded,wasPreStretched,songId");
        EXPECT_EQ ((int) loaded["trackCount"], 1);
        EXPECT_EQ ((double) loaded["sampleRate"], rate);
        EXPECT_DOUBLE_EQ ((double) loaded["audioDuration"], 10.0);
        EXPECT_TRUE ((bool) loaded["wasPreloaded"]);
        EXPECT_FALSE ((bool) loaded["wasPreStretched"]);
        EXPECT_EQ (loaded["songId"].toString(), "song-b");
        // Auto-play starts the song as play does: the count phase says the transport was started.
        EXPECT_EQ (engine.getCountsForTesting().countPhase(), 2);

        // The stem plays the very samples the session held; the emptied record is gone with the slot.
        ASSERT_EQ (engine.getSessionForTesting().stems().count ("b"), 1u);
        EXPECT_EQ (engine.getSessionForTesting().stems().at ("b")->samples, samples);
        EXPECT_EQ (engine.getSessionForTesting().stems().count ("a"), 0u);
        EXPECT_FALSE (engine.getPreloadSlotForTesting().hasPreloadedSession());
        EXPECT_TRUE (record.expired());
        EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), "song-b");
        EXPECT_TRUE (engine.getTransportSnapshot().playing);

        // After the stem's 20 ms gain ramp, B from 2 s on, sample for sample.
        renderSamples (40000, block);
        expectRamp (960, (int64_t) (2.0 * rate) + 960, 39000);
    }
}

TEST_F (EngineActivation, AWrongIdFailsAndLeavesSongAAndTheSlot)
{
    const auto slot = playWithAPreloadedSlot();
    ASSERT_FALSE (engine.getPreloadActivationForTesting().activatePreloadedSong (activation ("song-x")));

    const auto failed = lastEvent ("ACTIVATE_PRELOADED_FAILED");
    EXPECT_EQ (failed["songId"].toString(), "song-x");
    EXPECT_EQ (countAction ("SESSION_LOADED"), 0);
    EXPECT_EQ (engine.getPreloadSlotForTesting().getPreloadedSession(), slot);
    EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), "song-1");
    EXPECT_EQ (engine.getSessionForTesting().stems().count ("d"), 1u);

    devices().clearCaptured (deviceName);
    render (2);
    EXPECT_NEAR (devices().getCaptured (deviceName, 0)[700], 0.1f, 1.0e-6f) << "song A still sounds";
}

TEST_F (EngineActivation, StemlessSongsRunOnTheirBarsAndUnknownBusesFallBackToAux)
{
    loadSongA (512);

    // 64 bars of 4/4 at 120 bpm plus the 30 s tail, whatever the session rate.
    auto stemless = rampSession ("click-only", 0.0);
    stemless->sampleRate = 44100.0;
    engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (stemless);
    stemless.reset();
    ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (activation ("click-only")));
    auto loaded = lastEvent ("SESSION_LOADED");
    EXPECT_EQ ((int) loaded["trackCount"], 0);
    EXPECT_EQ ((double) loaded["sampleRate"], 44100.0);
    EXPECT_DOUBLE_EQ ((double) loaded["audioDuration"], 158.0);

    // A guitar whose bus (from the user's overrides) does not exist plays on "aux".
    engine.setChannelOverrides (juce::JSON::parse ("{\"GUITAR\": \"nowhere\"}"));
    auto guitar = rampSession ("guitar", 1.0);
    guitar->tracks[0].instrumentType = "GUITAR";
    guitar->tracks[0].busOverride = "";
    engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (guitar);
    guitar.reset();
    ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (activation ("guitar")));
    ASSERT_EQ (engine.getSessionForTesting().stems().count ("b"), 1u);
    EXPECT_EQ (engine.getSessionForTesting().stems().at ("b")->bus, "aux");
    EXPECT_EQ (engine.getGraphForTesting().getGroupBus ("aux")->mixer.numInputs(), 1);
    const auto line = findDebugLine ("[GTR-NATIVE] activatePreloaded id=b inst=GUITAR group=aux routed=AUX-FALLBACK");
    EXPECT_TRUE (line.has_value());
}

TEST_F (EngineActivation, PreStretchedStemsCarryTheirTempoAndPlainOnesTheSongs)
{
    loadSongA (512);
    // Song A was playing faster live: B's own tempo replaces it.
    engine.setBpm (132.0);

    struct Case
    {
        const char* name;
        bool wasPreStretched;
        double stretchBpm, stretchSemitones;
        double expectedBpm, expectedDuration;
    };
    const Case cases[] = {
        { "pre-stretched to 132 bpm", true, 132.0, 0.0, 132.0, 11.0 },
        { "key only", true, 0.0, 2.0, 120.0, 10.0 },
        { "as recorded", false, 0.0, 0.0, 120.0, 10.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto session = rampSession (c.name, 10.0);
        session->wasPreStretched = c.wasPreStretched;
        session->stretchBpm = c.stretchBpm;
        session->stretchSemitones = c.stretchSemitones;
        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (session);
        session.reset();
        auto request = activation (c.name);
        request.autoPlay = true;
        ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (request));

        const auto loaded = lastEvent ("SESSION_LOADED");
        EXPECT_EQ ((bool) loaded["wasPreStretched"], c.wasPreStretched);
        EXPECT_NEAR ((double) loaded["audioDuration"], c.expectedDuration, 1.0e-9);
        EXPECT_EQ (engine.getCurrentBpm(), c.expectedBpm);
        EXPECT_TRUE (engine.getLiveStretchForTesting().isStretchBypassed()) << "the stems play as they are";

        // One second of stems played is that many seconds of song at the stems' tempo ratio.
        render ((int) rate / 512);
        engine.timerCallback();
        EXPECT_NEAR ((double) lastUpdate()["time"], (double) (((int) rate / 512) * 512) / rate * c.expectedBpm / 120.0, 0.02);
    }
}

TEST_F (EngineActivation, TheClickFollowsBsBeatMapFromTheStartPosition)
{
    loadCountSamples();
    loadSongA (512);
    engine.setMetronomeVolume (0.0f);

    // Beats every 0.7 s from 0.2 s: from 12 s on they fall at 12.1, 12.8, 13.5 s.
    auto session = rampSession ("song-b", 20.0);
    session->beatmap = SongBeatMap::fromList (beatmapOf (0.2, 0.7, 20.0));
    engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (session);
    session.reset();
    devices().clearCaptured (deviceName);

    auto request = activation ("song-b");
    request.autoPlay = true;
    request.startPosition = 12.0;
    ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (request));
    render (200);

    const auto clicks = onsetsOf (clickChannel);
    ASSERT_GE (clicks.size(), 3u);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_NEAR ((double) clicks[k], (0.1 + 0.7 * (double) k) * rate, 2.0) << "click " << k;
}

TEST_F (EngineActivation, CountInAndRegionTogetherRunOnlyTheCountInWithBsStrip)
{
    loadCountSamples();
    loadSongA (512);
    engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (rampSession ("song-b", 4.0));

    auto request = activation ("song-b");
    request.countIn = true;
    request.countInBpm = 120.0;
    request.countInNumerator = 4;
    request.countInDenominator = 4;
    request.countInRegion = true;
    request.regionStartPos = 1.0;
    request.regionEndPos = 3.0;
    request.regionVoiceInt = true;
    request.countStrip = true;
    request.countClickVolumeDb = -6.0;
    request.countGuideVolumeDb = -3.0;
    request.countGuideMuted = true;
    ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (request));

    EXPECT_EQ (countAction ("COUNT_IN_STARTED_BY_NATIVE"), 1);
    EXPECT_EQ (engine.getCountsForTesting().countPhase(), 1);
    EXPECT_LT (engine.getCountRowsProbeForTesting().countRegionStart, 0.0) << "no region count";

    // B's click and guide levels are set before its count (the stages take them at the next block).
    render (1);
    const auto mixer = engine.getMixerProbeForTesting();
    EXPECT_NEAR (mixer.metronomeVolume, std::pow (10.0f, -6.0f / 20.0f), 1.0e-4f);
    EXPECT_EQ (mixer.guideVolume, 0.0f) << "the guide is muted";
}

TEST_F (EngineActivation, ASetupKeptDuringAStandaloneCountAppliesWhenThatCountEnds)
{
    loadCountSamples();
    loadSongA (512);

    // The count ends by itself (the tick applies the setup), or a pause or a stop ends it.
    enum class End { byItself, pause, stop };
    for (const auto end : { End::byItself, End::pause, End::stop })
    {
        SCOPED_TRACE ((int) end);
        engine.setTimeSignature (4, 4);
        events.clear();
        engine.startStandaloneCountIn (120.0, 4, 4, {}, true, true, -1.0f, -1.0f);
        ASSERT_TRUE (engine.getCountRowsProbeForTesting().standaloneCountInActive);

        auto session = rampSession ("song-b", 10.0);
        session->timeSignatureVar = juce::JSON::parse ("[3, 4]");
        session->beatmap = SongBeatMap::fromList (beatmapOf (0.0, 0.5, 10.0));
        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (session);
        session.reset();

        auto request = activation ("song-b");
        request.countIn = true;
        ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (request));
        EXPECT_EQ (countAction ("COUNT_IN_STARTED_BY_NATIVE"), 0) << "the running count is the count";
        EXPECT_TRUE (engine.getCountRowsProbeForTesting().standaloneCountInActive) << "and it goes on";
        EXPECT_EQ (engine.getMixerProbeForTesting().numerator, 4) << "the running count keeps its click";

        if (end == End::byItself)
        {
            render (20);
            engine.timerCallback();
            EXPECT_EQ (engine.getMixerProbeForTesting().numerator, 4) << "not before the count has ended";
            ASSERT_TRUE (tickUntil ([this] { return engine.getMixerProbeForTesting().numerator == 3; }));
            EXPECT_FALSE (engine.getCountRowsProbeForTesting().standaloneCountInActive);
        }
        else
        {
            if (end == End::pause)
                engine.pause();
            else
                engine.stop();
            EXPECT_EQ (engine.getMixerProbeForTesting().numerator, 3);
        }
        EXPECT_EQ (countDebugLines ("deferred metronome FIRING (message thread, FALLBACK path) | bpm=120.0 | beatmap=20"), 1);

        // Once applied, it is gone: the next tick and pause do not apply it again.
        engine.timerCallback();
        engine.pause();
        EXPECT_EQ (countDebugLines ("deferred metronome FIRING"), 1);
    }
}

TEST_F (EngineActivation, AHeadWindowAfterTheStartIsCompletedOverTheWholeStem)
{
    loadSongA (512);
    preloadHeadOnlyRamp (temp / "b.wav");
    ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (activation ("song-b")));

    // The complement fill marks the stem whole once every chunk is decoded.
    ASSERT_TRUE (runMessageLoopUntil ([this] { return engine.getSessionForTesting().stems().at ("b")->isInt16; }, 30000));
    devices().clearCaptured (deviceName);
    engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
    renderSamples ((int64_t) (15.0 * rate), 512);
    expectRamp (960, 960, (int64_t) (15.0 * rate) - 960);
}

TEST_F (EngineActivation, AHeadOnlyStemIsSilentWhereNothingIsDecoded)
{
    loadSongA (512);
    const auto file = temp / "b.wav";
    preloadHeadOnlyRamp (file);
    // Without its file the complement fill reads nothing: only the window's chunks play.
    ASSERT_TRUE (file.deleteFile());
    ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (activation ("song-b")));
    ASSERT_TRUE (runMessageLoopUntil ([this] { return ! engine.getSongLoadsForTesting().getLoader()->isBusy(); }, 30000));

    devices().clearCaptured (deviceName);
    engine.play (false, false, -1.0, {}, false, -1, -1, -1, -1);
    // The engine's tick runs between every two blocks, as it would on a device of 512 samples.
    const int blocks = (int) (((int64_t) (17.0 * rate) + 511) / 512);
    for (int b = 0; b < blocks; b += 2)
    {
        render (2);
        engine.timerCallback();
    }
    engine.timerCallback();

    // The window [10 s, 14 s) lies in chunks 3 to 5 of 131072 samples.
    constexpr int64_t chunk = ChunkLoadMap::defaultChunkSize;
    expectSilence (0, 3 * chunk);
    expectRamp (3 * chunk, 3 * chunk, 3 * chunk);
    expectSilence (6 * chunk, (int64_t) (17.0 * rate));
    EXPECT_GT (engine.getPreloadSlotForTesting().chunkMissCount.load(), 0);
    EXPECT_FALSE (engine.getSessionForTesting().stems().at ("b")->isInt16);

    // Both silences are silence for lateness, each logged once as it begins and once as it ends
    // (768 blocks before the window, 58 after it), and counted for the metrics.
    const juce::String subject = "Silence for lateness (a stem's chunk not decoded yet): ";
    EXPECT_EQ (countDebugLines (subject + "began"), 2);
    EXPECT_EQ (countDebugLines (subject + "ended"), 2);
    EXPECT_EQ (countDebugLines (subject + "ended after 768 blocks (8.192 s)"), 1);
    EXPECT_EQ (countDebugLines (subject + "ended after 58 blocks (0.619 s)"), 1);
    const auto faults = engine.getRenderFaults();
    const auto& late = faults.late[(int) LateSilence::Cause::stemNotDecoded];
    EXPECT_EQ (late.blocks, 768 + 58);
    EXPECT_EQ (late.stretches, 2);
    EXPECT_EQ (faults.late[(int) LateSilence::Cause::noStretcher].blocks, 0) << "the buses play bypassed";
    EXPECT_EQ (faults.outputGuard.blocks, 0);
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// Changes between a 44.1 kHz and a 48 kHz song after live stretch, as a show plays them: each song
// plays faster or slower live (stretchers built for its rate, the buses rendering ahead on the
// pool's workers), then the next one is activated with autoPlay while the device renders. The
// workers are held late across the change (each woke for the old song's work and stalls until the
// next song has played a while), so the change meets work in flight. From the next song's first
// sound on, the music output holds its two sines alone: nothing louder, no silence, no other sound.
TEST_F (EngineActivation, ChangesAcrossRatesAfterLiveStretchPlayOnlyTheNextSong)
{
    struct Song
    {
        const char* id;
        double rate;
        std::vector<double> tones;
    };
    const Song songs[] = { { "song-44k", 44100.0, { 330.0, 550.0 } }, { "song-48k", 48000.0, { 420.0, 740.0 } } };
    constexpr float level = 0.2f;
    constexpr int window = 4800; // a tenth of a second: whole periods of every tone

    // The hold lives as long as the pool's hook that reads it: a worker may still wake for a last
    // dispatch while the device closes after the test's body has returned. A turn that ends early
    // (a failed assertion) lets the held workers go, so that the pool can stop.
    struct Hold
    {
        std::atomic<bool> on { false };
        std::atomic<int> held { 0 };
    };
    const auto hold = std::make_shared<Hold>();
    const auto letGo = std::unique_ptr<Hold, void (*) (Hold*)> (hold.get(), [] (Hold* h) { h->on = false; });
    auto& holdWorkers = hold->on;
    auto& heldWorkers = hold->held;
    auto& pool = engine.getGraphForTesting().getRenderPool();
    pool.onWorkerWake = [hold] (int)
    {
        if (! hold->on.load())
            return;
        ++hold->held;
        while (hold->on.load())
            std::this_thread::yield();
    };
    defineCountDevice();
    openDevice (countDevice, 512, 8);
    engine.setSplitMonitor (true);
    auto& live = engine.getLiveStretchForTesting();

    // The activation while the device renders on a thread of its own, from a few blocks before it
    // on: the engine knows the thread that renders by its blocks, as it knows a device's, and leaves
    // what waits for the top of a block to that thread. (Begun together with the activation, the
    // blocks would come from a thread the engine has not seen yet, while it still takes this one,
    // which rendered the blocks before, for the one that renders.) `switchedAt`: the first captured
    // sample of the block that made the next song the heard one (-1: none did). The activation only
    // posts the switch to the thread that renders, so that thread renders on until a block of its
    // own has carried the switch out.
    auto& gate = engine.getGraphForTesting().getSongGate();
    std::atomic<int64_t> switchedAt { -1 };
    const auto activate = [&] (const Song& song, bool autoPlay)
    {
        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (sineSession (song.id, song.rate, song.tones, level, 30.0));
        auto request = activation (song.id);
        request.autoPlay = autoPlay;
        const auto heardBefore = gate.heard.load();
        switchedAt = -1;
        std::atomic<bool> done { false };
        std::thread device ([&]
        {
            while (! done.load())
            {
                const auto at = captured();
                devices().renderBlocks (1, deviceName);
                if (switchedAt.load() < 0 && gate.heard.load() != heardBefore)
                    switchedAt = at;
            }
        });
        const auto from = captured();
        const bool rendering = runMessageLoopUntil ([&] { return captured() >= from + 4 * 512; }, 60000);
        const bool activated = rendering && engine.getPreloadActivationForTesting().activatePreloadedSong (request);
        const bool switching = engine.getPreloadActivationForTesting().switchPending() || gate.heard.load() != heardBefore;
        const bool switched = activated && (! switching || runMessageLoopUntil ([&] { return switchedAt.load() >= 0; }, 60000));
        done = true;
        device.join();
        return switched;
    };
    ASSERT_TRUE (activate (songs[0], true));

    for (int turn = 0; turn < 6; ++turn)
    {
        const auto& next = songs[(turn + 1) % 2];
        SCOPED_TRACE ("turn " + std::to_string (turn) + " to " + next.id);

        // The current song live-stretched: a tempo set while paused, the stretchers for its rate in.
        whileRendering ([&] { engine.pause(); });
        engine.setBpm (turn % 2 == 0 ? 132.0 : 108.0);
        ASSERT_TRUE (tickUntil ([&] { return ! live.isStretchBypassed(); }, 60000)) << "the stretchers for " << songs[turn % 2].rate;
        engine.resume();
        const auto aheadBefore = pool.aheadRunsByWorkers.load();
        ASSERT_TRUE (tickUntil ([&] { return pool.aheadRunsByWorkers.load() > aheadBefore + 20; }, 60000)) << "the workers render ahead";

        // A worker wakes for the song's work and stalls there; the change comes meanwhile.
        holdWorkers = true;
        ASSERT_TRUE (tickUntil ([&] { return heldWorkers.load() > 0; }, 60000));
        devices().clearCaptured (deviceName);
        ASSERT_TRUE (activate (next, true));
        ASSERT_GE (switchedAt.load(), 0) << "a block of the device's thread switches to the next song";
        renderSamples ((int64_t) (0.5 * rate), 512);
        holdWorkers = false;
        heldWorkers = 0;
        renderSamples ((int64_t) (2.0 * rate), 512);

        // Output 0 carries the music (the left and right halves summed at half each), judged from
        // the block of the switch on: before it the song before plays through its stretchers. The
        // device rendered as fast as it could while the change ran, so the silence before the song
        // is not judged here, only what follows.
        auto music = devices().getCaptured (deviceName, musicChannel);
        music.erase (music.begin(), music.begin() + switchedAt.load());
        const auto take = checkSongAlone ({ music }, rate, window, next.tones,
                                          (double) next.tones.size() * level * level / 2.0, 2.0f * level + 0.01f, 20, std::numeric_limits<int>::max());
        EXPECT_TRUE (take.faults.empty()) << juce::StringArray (take.faults.data(), (int) take.faults.size()).joinIntoString ("; ");
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// The turns of a show as the program meets them, with the device rendering on a thread of its own
// all along (about twice as fast as real time): each song of eight stems, one on each of eight buses,
// plays faster for a moment and back at its own tempo (the stretchers built, switched in and out
// while paused), then the other song, at the other rate or the same one, is activated with autoPlay
// while the device renders, and its stretchers are rebuilt for its rate while it plays. From the next
// song's first sound on the two outputs hold its tones alone. Run under ThreadSanitizer too: every
// buffer the audio thread reads across a change is replaced only once it no longer reads it.
TEST_F (EngineActivation, ChangesWhileTheDeviceRendersPlayOnlyTheNextSong)
{
    struct Song
    {
        const char* id;
        double rate;
        std::vector<double> tones;
    };
    const std::vector<const char*> buses { "drums", "bass", "piano", "keys", "electric_gtr", "strings", "vocals", "pad" };
    constexpr float level = 0.05f;
    constexpr int window = 4800; // a tenth of a second: whole periods of every tone
    const std::vector<double> tonesA { 200.0, 300.0, 400.0, 500.0, 600.0, 700.0, 800.0, 900.0 };
    const std::vector<double> tonesB { 250.0, 350.0, 450.0, 550.0, 650.0, 750.0, 850.0, 950.0 };
    const struct
    {
        double rateA, rateB;
    } cases[] = { { 44100.0, 48000.0 }, { 48000.0, 48000.0 } };

    defineDevice ("Two", 2, rate, { 256, 512 });
    openDevice ("Two", 256, 2);
    auto& live = engine.getLiveStretchForTesting();

    // The device's own thread: blocks at about twice the real-time pace until stopped.
    std::atomic<bool> rendering { false };
    std::thread renderThread;
    const auto stopRendering = [&]
    {
        rendering = false;
        if (renderThread.joinable())
            renderThread.join();
    };
    const auto startRendering = [&]
    {
        rendering = true;
        renderThread = std::thread ([this, &rendering]
        {
            while (rendering.load())
            {
                devices().renderBlocks (1, deviceName);
                std::this_thread::sleep_for (std::chrono::microseconds (2600));
            }
        });
    };
    struct StopsRendering
    {
        std::function<void()> stop;
        ~StopsRendering() { stop(); }
    } stopsRendering { stopRendering };
    // The message thread's side while the device renders: the engine's tick and the posted work.
    const auto runFor = [this] (int ms)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
        runMessageLoopUntil ([&]
        {
            engine.timerCallback();
            return juce::Time::getMillisecondCounter() >= end;
        }, ms + 5000);
    };
    const auto tickUntilLive = [this, &live] (bool wanted)
    {
        return runMessageLoopUntil ([&]
        {
            engine.timerCallback();
            return live.isStretchBypassed() != wanted;
        }, 60000);
    };

    for (const auto& c : cases)
    {
        const Song songs[] = { { "song-a", c.rateA, tonesA }, { "song-b", c.rateB, tonesB } };
        const auto activate = [&] (const Song& song)
        {
            engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (sineSession (song.id, song.rate, song.tones, level, 30.0, buses));
            auto request = activation (song.id);
            request.autoPlay = true;
            return engine.getPreloadActivationForTesting().activatePreloadedSong (request);
        };

        startRendering();
        ASSERT_TRUE (activate (songs[0]));
        runFor (300);
        for (int turn = 0; turn < 4; ++turn)
        {
            const auto& next = songs[(turn + 1) % 2];
            SCOPED_TRACE ("from " + std::to_string (c.rateA) + " Hz to " + std::to_string (c.rateB) + " Hz, turn " + std::to_string (turn));

            // Faster for a moment, then back at the song's own tempo, each set while paused.
            constexpr double bpm = 120.0; // the preloaded sessions' own tempo
            engine.pause();
            engine.setBpm (bpm * 1.04);
            ASSERT_TRUE (tickUntilLive (true)) << "the stretchers switched in";
            engine.resume();
            runFor (300);
            engine.pause();
            engine.setBpm (bpm);
            ASSERT_TRUE (tickUntilLive (false)) << "the stretchers switched out";
            engine.resume();
            runFor (200);

            // The change, judged from the last block before it.
            stopRendering();
            const auto mark = captured();
            startRendering();
            ASSERT_TRUE (activate (next));
            const auto activated = captured();
            runFor (900);
            // However slowly a busy machine renders, the take holds the next song's first second.
            ASSERT_TRUE (runMessageLoopUntil ([&]
            {
                engine.timerCallback();
                return captured() >= activated + (int64_t) rate;
            }, 60000));
            stopRendering();
            std::vector<std::vector<float>> take;
            for (int channel = 0; channel < 2; ++channel)
            {
                const auto all = devices().getCaptured (deviceName, channel);
                take.emplace_back (all.begin() + (std::ptrdiff_t) mark, all.end());
            }
            const auto judged = checkSongAlone (take, rate, window, next.tones, (double) next.tones.size() * level * level / 2.0,
                                                (float) next.tones.size() * level + 0.01f, 5, std::numeric_limits<int>::max());
            EXPECT_TRUE (judged.faults.empty()) << juce::StringArray (judged.faults.data(), (int) judged.faults.size()).joinIntoString ("; ");
            startRendering();
        }
        stopRendering();
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A change under the playing song while the device renders as fast as it can, from a song that plays
// at a tempo of its own through the live stretchers, or to one whose stems were stretched offline:
// the next song (B's ramp) takes over at the top of one block, from the sample its start position
// asks for in its own tempo mapping, with no run of silence longer than a block between the songs,
// and plays on untouched once the change is installed. The stretchers stop with the block that
// switches (B plays its samples as they are, the click undelayed) and the tempo in force is B's.
TEST_F (EngineActivation, ChangesFromALiveTempoOrToAStretchedSongFollowWithinABlock)
{
    constexpr int block = 512;
    constexpr float quietLevel = 1.0e-4f;
    struct Case
    {
        const char* name;
        double liveBpmA;   // 0: A as recorded
        double stretchBpmB; // 0: B as recorded
        double startPosition;
        double expectedBpm;
    };
    const Case cases[] = {
        { "A at 150 bpm live, B as recorded", 150.0, 0.0, 0.0, 120.0 },
        { "A as recorded, B stretched to 132 bpm from 1.1 s", 0.0, 132.0, 1.1, 132.0 },
        { "A at 96 bpm live, B stretched to 132 bpm from the top", 96.0, 132.0, 0.0, 132.0 },
    };
    openSplitMonitoredDevice (block);
    auto& live = engine.getLiveStretchForTesting();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const juce::String songA = juce::String ("a ") + c.name, songB = juce::String ("b ") + c.name;
        playSineSongThroughActivation (songA, rate, c.liveBpmA);
        tickRendering (100);
        ASSERT_EQ (live.isStretchBypassed(), c.liveBpmA <= 0.0);

        auto session = rampSession (songB, 10.0);
        if (c.stretchBpmB > 0.0)
        {
            session->wasPreStretched = true;
            session->stretchBpm = c.stretchBpmB;
        }
        ASSERT_TRUE (activateWhileTheDeviceRenders (std::move (session), c.startPosition, block));
        tickRendering ((int) (1.5 * rate) / block);
        ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), songB);

        // B's first sample past its 20 ms fade-in that the ramp follows exactly for 2048 samples
        // (a ramp value tells its own index), and from it where B's start stands in the take.
        const auto out = devices().getCaptured (deviceName, musicChannel);
        const auto follows = [&] (int64_t at, int64_t index, int64_t count)
        {
            for (int64_t j = 0; j < count; ++j)
                if (at + j >= (int64_t) out.size() || std::abs (out[(size_t) (at + j)] - rampAt (index + j)) > 1.0e-6f)
                    return false;
            return true;
        };
        int64_t clean = -1, cleanIndex = 0;
        for (int64_t at = 0; at + 2048 < (int64_t) out.size() && clean < 0; ++at)
        {
            const auto index = (int64_t) std::lround (out[(size_t) at] * 32768.0f);
            if (index > 0 && follows (at, index, 2048))
            {
                clean = at;
                cleanIndex = index;
            }
        }
        ASSERT_GE (clean, 0) << "B's ramp is nowhere in the take";
        const auto startSample = (int64_t) std::llround (c.startPosition * 120.0 / (c.stretchBpmB > 0.0 ? c.stretchBpmB : 120.0) * rate);
        const auto bStart = clean - rampSamplesSince (startSample, cleanIndex);
        EXPECT_LE (rampSamplesSince (startSample, cleanIndex), 960 + block) << "B's start came in more than its fade-in and a block";
        EXPECT_EQ (bStart % block, 0) << "B starts at the top of a block";
        // A up to B's block, no silence between, and B on untouched for the second after (its install included).
        EXPECT_GT (peak (musicChannel, bStart - block, bStart), 0.1f) << "A sounds in the block before B";
        EXPECT_LE (longestQuietBefore (out, clean, quietLevel), block) << "the change fell silent";
        EXPECT_TRUE (follows (clean, cleanIndex, std::min<int64_t> ((int64_t) rate, (int64_t) out.size() - clean))) << "B plays on in one piece";

        EXPECT_TRUE (live.isStretchBypassed());
        EXPECT_EQ (engine.getGraphForTesting().getRouter().getSongLockedDelay(), 0) << "the click is not delayed";
        EXPECT_DOUBLE_EQ (engine.getCurrentBpm(), c.expectedBpm);
        EXPECT_EQ (countDebugLines ("activatePreloaded SWITCH done | songId=" + songB), 1);
        engine.pause();
        tickRendering (10);
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
namespace
{
// What the song resampler plays of B's ramp at input position x: the two ramp samples around x,
// interpolated as it does.
float rampBetween (double x)
{
    const auto i = (int64_t) std::floor (x);
    const auto f = (float) (x - (double) i);
    const auto a = rampAt (i), b = rampAt (i + 1);
    return a + (b - a) * f;
}

// Whether `out` from `at` holds B's ramp read from input position x at `ratio` input samples per
// output sample, for `count` samples.
bool followsRamp (const std::vector<float>& out, int64_t at, double x, double ratio, int64_t count)
{
    for (int64_t j = 0; j < count; ++j)
        if (at + j >= (int64_t) out.size() || std::abs (out[(size_t) (at + j)] - rampBetween (x + (double) j * ratio)) > 1.0e-5f)
            return false;
    return true;
}

// The first sample of `out` from which it follows the ramp at `ratio` for 2048 samples (-1: none),
// and the ramp's input position there (the value tells it).
int64_t firstRampAt (const std::vector<float>& out, double ratio, double& x)
{
    for (int64_t at = 0; at + 2048 < (int64_t) out.size(); ++at)
        if (x = (double) out[(size_t) at] * 32768.0; x > 0.0 && followsRamp (out, at, x, ratio, 2048))
            return at;
    return -1;
}
} // namespace

// A change under the playing song to a song at another rate (the device at 48 kHz): B takes over at
// the top of one block at its own rate (the ramp read at the ratio of its rate to the device's from
// the sample its start position asks for, in one piece), with no silence longer than a block, also
// from a song played through the live stretchers. Until the transport stands the chain below the
// resampler stays prepared at A's rate; once it stands the chain is prepared again at B's (by the
// tick, or by a tempo asked before any tick), B resumes where it stood, and a tempo set then plays
// through stretchers built for B's rate.
TEST_F (EngineActivation, ChangesToASongAtAnotherRateFollowWithinABlock)
{
    constexpr int block = 512;
    constexpr float quietLevel = 1.0e-4f;
    struct Case
    {
        const char* name;
        double rateA, liveBpmA, rateB, startPosition;
        bool tempoAtTheStop; // B's tempo asked at its stop, before any tick
    };
    const Case cases[] = {
        { "A at 48 kHz, B at 44.1 kHz from the top", 48000.0, 0.0, 44100.0, 0.0, false },
        { "A at 44.1 kHz live at 150 bpm, B at 48 kHz from 1 s", 44100.0, 150.0, 48000.0, 1.0, false },
        { "A at 48 kHz, B at 96 kHz from 0.5 s, its tempo asked at its stop", 48000.0, 0.0, 96000.0, 0.5, true },
    };
    openSplitMonitoredDevice (block);
    auto& live = engine.getLiveStretchForTesting();
    auto& graph = engine.getGraphForTesting();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto ratio = c.rateB / rate;
        const juce::String songA = juce::String ("a ") + c.name, songB = juce::String ("b ") + c.name;
        playSineSongThroughActivation (songA, c.rateA, c.liveBpmA);
        tickRendering (100);

        auto session = rampSession (songB, 10.0);
        session->sampleRate = c.rateB;
        ASSERT_TRUE (activateWhileTheDeviceRenders (std::move (session), c.startPosition, block));
        EXPECT_EQ (countDebugLines ("activatePreloaded SWITCH posted | songId=" + songB), 1) << "made ready under the song before";
        tickRendering ((int) (1.5 * rate) / block);
        ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), songB);
        EXPECT_DOUBLE_EQ (engine.getSessionForTesting().getSampleRate(), c.rateB);

        // B's first sample past its fade-in from which the output follows the ramp read at B's
        // ratio for 2048 samples; the ramp value there is B's input position.
        const auto out = devices().getCaptured (deviceName, musicChannel);
        double cleanX = 0.0;
        const auto clean = firstRampAt (out, ratio, cleanX);
        ASSERT_GE (clean, 0) << "B's ramp at its rate is nowhere in the take";
        const auto startX = c.startPosition * c.rateB;
        const auto bStart = (double) clean - (cleanX - startX) / ratio;
        EXPECT_LE (cleanX - startX, 0.02 * c.rateA + block * ratio + 1.0) << "B's start came in more than its fade-in and a block";
        EXPECT_NEAR (bStart, std::round (bStart / block) * block, 0.05) << "B starts at the top of a block, on its asked sample";
        EXPECT_LE (longestQuietBefore (out, clean, quietLevel), block) << "the change fell silent";
        EXPECT_TRUE (followsRamp (out, clean, cleanX, ratio, std::min<int64_t> ((int64_t) rate, (int64_t) out.size() - clean))) << "B plays on in one piece";
        EXPECT_TRUE (live.isStretchBypassed());
        EXPECT_NEAR (graph.songChainPreparedRate(), c.rateA, 1.0) << "the chain is not prepared while B plays";

        // Standing, the chain is prepared again at B's rate (by the tick, or by a tempo asked before
        // any tick), and B goes on from where it stood.
        engine.pause();
        if (c.tempoAtTheStop)
        {
            render (2);
            engine.setBpm (132.0);
            EXPECT_NEAR (graph.songChainPreparedRate(), c.rateB, 1.0) << "prepared before the stretchers are chosen";
        }
        else
        {
            const auto pausedX = (double) out.back() * 32768.0;
            tickRendering (10);
            EXPECT_NEAR (graph.songChainPreparedRate(), c.rateB, 1.0);
            devices().clearCaptured (deviceName);
            engine.resume();
            tickRendering ((int) (0.5 * rate) / block);
            double againX = 0.0;
            const auto again = firstRampAt (devices().getCaptured (deviceName, musicChannel), ratio, againX);
            ASSERT_GE (again, 0) << "B does not play on at its rate after the stop";
            const auto moved = std::fmod (againX - pausedX + 32768.0, 32768.0);
            EXPECT_LE (moved, (double) (again + 2 * block) * ratio + 0.02 * c.rateB) << "B resumed elsewhere than where it stood";
            // A tempo set at the next stop.
            engine.pause();
            engine.setBpm (132.0);
        }
        EXPECT_EQ (countDebugLines ("song chain prepared again at " + juce::String (c.rateB)), 1);

        // The tempo plays through stretchers built for B's rate.
        ASSERT_TRUE (tickUntil ([&] { return ! live.isStretchBypassed(); }, 60000)) << "the stretchers for " << c.rateB;
        for (const auto& [name, bus] : graph.getGroupBuses())
            EXPECT_NEAR (bus->stretch->getConfiguredRate(), c.rateB, 1.0) << name;
        engine.resume();
        devices().clearCaptured (deviceName);
        tickRendering ((int) (0.5 * rate) / block);
        EXPECT_GT (peak (musicChannel, (int64_t) (0.25 * rate), (int64_t) (0.5 * rate) - block), 0.1f) << "B plays through the stretchers";
        engine.pause();
        tickRendering (10);
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A region count asked with the change under the playing song: B plays from the region's start in
// the block that switches, with no silence between the songs, and the region's voices speak from
// that same block on their beats (120 bpm in 4/4 over a 4 s region: "1" at 0, "2" at 1 s, then
// "2", "3", "4" at 2.5, 3 and 3.5 s), the click muted by B's strip so that the voices are alone on
// their output.
TEST_F (EngineActivation, ARegionCountChangedToUnderThePlayingSongSpeaksFromTheBlockOfTheChange)
{
    constexpr int block = 512;
    constexpr double regionStart = 2.0;
    loadCountSamples();
    openSplitMonitoredDevice (block);
    playSineSongThroughActivation ("song-a", rate, 0.0);
    tickRendering (100);

    ASSERT_TRUE (activateWhileTheDeviceRenders (rampSession ("song-b", 10.0), -1.0, block, [] (PreloadActivation::Request& request)
    {
        request.autoPlay = false; // a region count plays the song either way
        request.countInRegion = true;
        request.regionStartPos = regionStart;
        request.regionEndPos = regionStart + 4.0;
        request.regionVoiceInt = true;
        request.countInBpm = 120.0;
        request.countInNumerator = 4;
        request.countInDenominator = 4;
        request.countStrip = true;
        request.countClickMuted = true;
        request.countGuideVolumeDb = 0.0;
    }));
    EXPECT_EQ (countDebugLines ("activatePreloaded SWITCH posted | songId=song-b"), 1) << "made ready under the song before";
    tickRendering ((int) (5.0 * rate) / block);
    ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), juce::String ("song-b"));
    EXPECT_EQ (countDebugLines ("begins with the song switch"), 1);
    EXPECT_EQ (countAction ("COUNT_IN_STARTED_BY_NATIVE"), 1);

    // B's first sample past its fade-in that follows the ramp, and from it B's start in the take.
    const auto out = devices().getCaptured (deviceName, musicChannel);
    int64_t clean = -1, cleanIndex = 0;
    for (int64_t at = 0; at + 2048 < (int64_t) out.size() && clean < 0; ++at)
    {
        const auto index = (int64_t) std::lround (out[(size_t) at] * 32768.0f);
        bool follows = index > 0;
        for (int64_t j = 0; follows && j < 2048; ++j)
            follows = std::abs (out[(size_t) (at + j)] - rampAt (index + j)) <= 1.0e-6f;
        if (follows)
            std::tie (clean, cleanIndex) = std::pair { at, index };
    }
    ASSERT_GE (clean, 0) << "B's ramp is nowhere in the take";
    const auto startSample = (int64_t) std::llround (regionStart * rate);
    const auto bStart = clean - rampSamplesSince (startSample, cleanIndex);
    EXPECT_EQ (bStart % block, 0) << "B starts at the top of a block";
    EXPECT_LE (rampSamplesSince (startSample, cleanIndex), 960 + block) << "B came in from the region's start";
    EXPECT_GT (peak (musicChannel, bStart - block, bStart), 0.1f) << "A sounds in the block before B";
    EXPECT_LE (longestQuietBefore (out, clean, 1.0e-4f), block) << "the change fell silent";

    std::vector<int64_t> expected;
    for (const auto seconds : { 0.0, 1.0, 2.5, 3.0, 3.5 })
        expected.push_back (bStart + std::llround (seconds * rate));
    std::vector<int64_t> voices;
    for (const auto onset : onsetsOf (clickChannel))
        if (onset >= bStart - block)
            voices.push_back (onset);
    EXPECT_EQ (voices, expected) << "the voices from the block of the change, on their beats";
    engine.pause();
    tickRendering (10);
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A change with a count-in under the playing song, and a pause or a stop asked before the device's
// next block carries it out: the next song takes over standing, its count never sounds and is not
// announced. Without either the count speaks from the block after the song before's fade and is
// announced once.
TEST_F (EngineActivation, ACountInThatAPauseOrAStopCameBeforeStaysSilentAndUnannounced)
{
    constexpr int block = 512;
    loadCountSamples();
    openSplitMonitoredDevice (block);
    enum class Before { nothing, pause, stop };
    for (const auto before : { Before::nothing, Before::pause, Before::stop })
    {
        SCOPED_TRACE ((int) before);
        const auto n = juce::String ((int) before);
        playSineSongThroughActivation ("song-a" + n, rate, 0.0);
        tickRendering (20);
        // The engine learns that another thread renders the blocks, which then stop coming.
        std::thread device ([this] { devices().renderBlocks (4, deviceName); });
        device.join();

        events.clear();
        ASSERT_TRUE (activateWithACountIn ("song-b" + n));
        ASSERT_EQ (countDebugLines ("activatePreloaded SWITCH posted | songId=song-b" + n), 1);
        if (before == Before::pause)
            engine.pause();
        else if (before == Before::stop)
            engine.stop();
        const auto from = captured();
        tickRendering ((int) (1.0 * rate) / block);

        EXPECT_EQ (engine.getSessionForTesting().getActiveSongId(), "song-b" + n);
        const bool counts = before == Before::nothing;
        EXPECT_EQ (countAction ("COUNT_IN_STARTED_BY_NATIVE"), counts ? 1 : 0);
        EXPECT_EQ (countDebugLines ("did not begin: a pause or a stop came first"), counts ? 0 : 1);
        if (counts)
        {
            EXPECT_LE (firstSound (clickChannel, from), from + 2 * block) << "the count speaks from the block after the fade";
        }
        else
        {
            EXPECT_FALSE (engine.getGraphForTesting().getMasterTransport().isPlaying()) << "the next song stands";
            EXPECT_EQ (firstSound (clickChannel, from + block), -1) << "nothing speaks";
        }
        engine.stop();
        tickRendering (4);
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A pause or a stop while the count-in before the next song speaks ends the count there, whether
// the next song was made ready under the song before or after it stood, and the count does not
// come back with the next song played after it.
TEST_F (EngineActivation, APauseOrAStopWhileTheCountInSpeaksEndsIt)
{
    constexpr int block = 512;
    loadCountSamples();
    openSplitMonitoredDevice (block);
    int row = 0;
    for (const bool underSongBefore : { true, false })
        for (const bool pause : { true, false })
        {
            SCOPED_TRACE (std::string (underSongBefore ? "under the song before, " : "after it stood, ") + (pause ? "pause" : "stop"));
            const auto n = juce::String (row++);
            playSineSongThroughActivation ("song-a" + n, rate, 0.0);
            tickRendering (20);
            if (! underSongBefore)
            {
                engine.stop();
                tickRendering (4);
            }
            events.clear();
            ASSERT_TRUE (activateWithACountIn ("song-b" + n));
            EXPECT_EQ (countDebugLines ("activatePreloaded SWITCH posted"), underSongBefore ? 1 : 0);
            tickRendering ((int) (1.2 * rate) / block);
            ASSERT_EQ (countAction ("COUNT_IN_STARTED_BY_NATIVE"), 1);
            ASSERT_TRUE (engine.getGraphForTesting().getCountIn().isActive()) << "the count speaks";

            if (pause)
                engine.pause();
            else
                engine.stop();
            const auto from = captured();
            tickRendering ((int) (4.0 * rate) / block);
            EXPECT_FALSE (engine.getGraphForTesting().getCountIn().isActive());
            EXPECT_EQ (firstSound (clickChannel, from + block), -1) << "the count goes on after it";
            EXPECT_LT (peak (musicChannel, from + block, captured()), 1.0e-6f) << "the next song stands";
            engine.stop();
            tickRendering (4);
        }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// The click after a change under the playing song, on every road that makes one: song A at 150 bpm
// (a click every 0.4 s) plays when song B (100 bpm, its beats every 0.6 s from 0.3 s) is activated
// with auto-play, with a count-in, with a region count, or with a count-in that a pause ended before
// a play. The message thread is held for two seconds after the change (no tick installs B): from
// B's first sample the click falls on B's beats, before B is installed and after.
TEST_F (EngineActivation, TheClickFollowsTheNextSongsBeatsOnEveryRoadUnderThePlayingSong)
{
    constexpr int block = 512;
    constexpr double songStart = 1.0, heldSeconds = 2.0;
    enum class Road { autoPlay, countIn, regionCount, countInPausedThenPlayed };
    const struct
    {
        Road road;
        const char* name;
    } roads[] = {
        { Road::autoPlay, "auto-play" },
        { Road::countIn, "count-in" },
        { Road::regionCount, "region count" },
        { Road::countInPausedThenPlayed, "count-in ended by a pause, then play" },
    };
    loadCountSamples();
    openSplitMonitoredDevice (block);
    engine.setMetronomeVolume (0.0f);

    int row = 0;
    for (const auto& r : roads)
    {
        SCOPED_TRACE (r.name);
        const auto n = juce::String (row++);
        auto songA = sineSession ("song-a" + n, rate, { 440.0 }, 0.2f, 60.0, { "keys" });
        songA->bpm = 150.0;
        engine.getPreloadSlotForTesting().holdPreloadedSessionForTesting (songA);
        songA.reset();
        auto play = activation ("song-a" + n);
        play.autoPlay = true;
        ASSERT_TRUE (engine.getPreloadActivationForTesting().activatePreloadedSong (play));
        tickRendering (100);

        auto songB = rampSession ("song-b" + n, 20.0);
        songB->bpm = 100.0;
        songB->beatmap = SongBeatMap::fromList (beatmapOf (0.3, 0.6, 20.0));
        const bool countIn = r.road == Road::countIn || r.road == Road::countInPausedThenPlayed;
        ASSERT_TRUE (activateWhileTheDeviceRenders (std::move (songB), countIn ? -1.0 : songStart, block, [&] (PreloadActivation::Request& request)
        {
            if (countIn)
            {
                request.countIn = true;
                request.countInStartPosition = songStart;
                request.countInBpm = 100.0;
                request.countInNumerator = 4;
                request.countInDenominator = 4;
            }
            else if (r.road == Road::regionCount)
            {
                request.autoPlay = false;
                request.countInRegion = true;
                request.regionStartPos = songStart;
                request.regionEndPos = songStart + 4.0;
            }
        }));
        ASSERT_EQ (countDebugLines ("activatePreloaded SWITCH posted | songId=song-b" + n), 1) << "made ready under the song before";

        if (r.road == Road::countInPausedThenPlayed)
        {
            ASSERT_TRUE (tickUntil ([&] { return engine.getGraphForTesting().getCountIn().isActive(); }));
            tickRendering (10);
            engine.pause();
            tickRendering (10);
            PlayRequest again;
            again.startPosition = songStart;
            engine.play (again);
        }
        // The message thread held: the device renders on, no tick. Then B's first seconds, after
        // its count of two bars where it has one.
        render ((int) (heldSeconds * rate) / block);
        tickRendering ((int) (8.0 * rate) / block);
        ASSERT_EQ (engine.getSessionForTesting().getActiveSongId(), "song-b" + n);

        // Where B's start stands in the take (its ramp tells its own index past its fade-in).
        const auto out = devices().getCaptured (deviceName, musicChannel);
        int64_t clean = -1, cleanIndex = 0;
        for (int64_t at = 0; at + 2048 < (int64_t) out.size() && clean < 0; ++at)
        {
            const auto index = (int64_t) std::lround (out[(size_t) at] * 32768.0f);
            bool follows = index > 0;
            for (int64_t j = 0; follows && j < 2048; ++j)
                follows = std::abs (out[(size_t) (at + j)] - rampAt (index + j)) <= 1.0e-6f;
            if (follows)
                std::tie (clean, cleanIndex) = std::pair { at, index };
        }
        ASSERT_GE (clean, 0) << "B's ramp is nowhere in the take";
        const auto startSample = (int64_t) std::llround (songStart * rate);
        ASSERT_LE (rampSamplesSince (startSample, cleanIndex), (int64_t) rate / 2) << "B played from its start position";
        const auto bStart = clean - rampSamplesSince (startSample, cleanIndex);

        // B's beats from 1.5 s on (0.5 s after its start), every 0.6 s; the clicks over B's first
        // three seconds, past what a count left ringing.
        std::vector<int64_t> clicks;
        for (const auto onset : onsetsOf (clickChannel))
            if (onset >= bStart + (int64_t) (0.1 * rate) && onset < bStart + (int64_t) (3.0 * rate))
                clicks.push_back (onset);
        EXPECT_EQ (clicks.size(), 5u) << "B's five beats in its first three seconds";
        for (size_t k = 0; k < std::min<size_t> (clicks.size(), 5); ++k)
            EXPECT_NEAR ((double) (clicks[k] - bStart) / rate, 0.5 + 0.6 * (double) k, 0.003) << "click " << k;
        EXPECT_DOUBLE_EQ (engine.getCurrentBpm(), 100.0);

        engine.stop();
        tickRendering (10);
    }
}
} // namespace quorvelle::test
