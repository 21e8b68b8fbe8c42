// The program's own default click and spoken cues, heard from outside on jackd's dummy backend (48
// kHz, 256 frames): with no front end's samples beside it, the program loads the ones the build
// made, and a PLAY from the start with a forced count-in at 120 bpm in 4/4 sounds two bars of count
// (eight clicks, accents on the bars; "1" and "2" on the first bar's half notes, the first section's
// name and "2", "3", "4" on the second bar's beats), then the song and the click on the count's end
// sample, and the next section's name a bar before that section.
//
// Where each sound lies is measured against the very samples the build made: the recording is
// fitted as a sum of those sounds, each at its own position and gain (least squares; each position
// is searched on its own with the other sounds taken out), and what is left over must be nothing
// but rounding. Every event is then placed to the sample.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 20000;
constexpr double rate = 48000.0;
constexpr int64_t beat = 24000;          // 120 bpm at 48 kHz
constexpr int64_t countLength = 8 * beat; // two bars of 4/4
// The count source ramps its click and voice levels across each device block (jackd -p 256) from
// the levels of the block before; its first block starts from level 1, so the count's first click
// falls from level 1 to the click's level over that block (the voice's level is 1 throughout).
constexpr int64_t firstBlock = 256;
constexpr double songSeconds = 12.0;
constexpr double coroStart = 8.0;         // the second section, announced a bar (2 s) before

using Signal = std::vector<double>;

juce::File defaultSampleFolder()
{
    const char* build = std::getenv ("QUORVELLE_BUILD_DIR");
    return juce::File (build != nullptr ? build : ".").getChildFile ("share/quorvelle");
}

// The first channel of an audio file, as the program decodes it.
Signal channelOf (const juce::File& file, int channel = 0)
{
    double fileRate = 0.0;
    const auto buffer = readAudioFile (file, &fileRate);
    Signal out;
    if (buffer.getNumSamples() == 0 || fileRate != rate)
        return out;
    const auto* data = buffer.getReadPointer (juce::jmin (channel, buffer.getNumChannels() - 1));
    out.assign (data, data + buffer.getNumSamples());
    return out;
}

// One known sound in the recording: where the program was asked to play it, where the fit puts
// it, over how many of its samples (a spoken beat is cut by the next one) and at what gain.
struct Placed
{
    std::string name;
    const Signal* sound = nullptr;
    int64_t expected = 0;
    int64_t at = 0;
    int64_t length = 0;
    double gain = 0.0;
    std::vector<double> shape = {}; // level over its first samples relative to `gain` (none: 1)

    double sampleAt (int64_t n) const
    {
        const auto k = n - at;
        if (k < 0 || k >= length)
            return 0.0;
        return (*sound)[(size_t) k] * (k < (int64_t) shape.size() ? shape[(size_t) k] : 1.0);
    }
};

// Fits the gains of `sounds` to `recording` over [from, to) by least squares, at their positions.
void fitGains (const Signal& recording, std::vector<Placed>& sounds, int64_t from, int64_t to)
{
    const auto count = sounds.size();
    std::vector<std::vector<double>> a (count, std::vector<double> (count + 1, 0.0));
    for (size_t i = 0; i < count; ++i)
    {
        const auto& s = sounds[i];
        const auto begin = std::max (from, s.at), end = std::min (to, s.at + s.length);
        for (int64_t n = begin; n < end; ++n)
            a[i][count] += s.sampleAt (n) * recording[(size_t) n];
        for (size_t j = i; j < count; ++j)
        {
            const auto& t = sounds[j];
            const auto b = std::max (begin, t.at), e = std::min (end, t.at + t.length);
            double sum = 0.0;
            for (int64_t n = b; n < e; ++n)
                sum += s.sampleAt (n) * t.sampleAt (n);
            a[i][j] = a[j][i] = sum;
        }
    }
    // Gauss-Jordan with partial pivoting.
    for (size_t c = 0; c < count; ++c)
    {
        auto pivot = c;
        for (size_t r = c + 1; r < count; ++r)
            if (std::abs (a[r][c]) > std::abs (a[pivot][c]))
                pivot = r;
        std::swap (a[c], a[pivot]);
        if (a[c][c] == 0.0)
            continue;
        for (size_t r = 0; r < count; ++r)
            if (r != c)
            {
                const auto f = a[r][c] / a[c][c];
                for (size_t k = c; k <= count; ++k)
                    a[r][k] -= f * a[c][k];
            }
    }
    for (size_t i = 0; i < count; ++i)
        sounds[i].gain = a[i][i] != 0.0 ? a[i][count] / a[i][i] : 0.0;
}

// The recording minus every fitted sound, over [from, to).
Signal residualOf (const Signal& recording, const std::vector<Placed>& sounds, int64_t from, int64_t to)
{
    Signal out (recording.begin() + from, recording.begin() + to);
    for (const auto& s : sounds)
        for (int64_t n = std::max (from, s.at); n < std::min (to, s.at + s.length); ++n)
            out[(size_t) (n - from)] -= s.gain * s.sampleAt (n);
    return out;
}

// Moves each sound, in turn, to the position within `reach` samples of its current one where it
// best explains what the other sounds leave over (the least-squares position: the largest
// correlation with that rest), then fits the gains again.
void refinePositions (const Signal& recording, std::vector<Placed>& sounds, int64_t from, int64_t to, int64_t reach)
{
    for (int pass = 0; pass < 3; ++pass)
    {
        fitGains (recording, sounds, from, to);
        for (auto& s : sounds)
        {
            auto rest = residualOf (recording, sounds, from, to);
            for (int64_t n = std::max (from, s.at); n < std::min (to, s.at + s.length); ++n)
                rest[(size_t) (n - from)] += s.gain * s.sampleAt (n);
            const auto base = s.at;
            double best = -1.0e300;
            for (int64_t d = -reach; d <= reach; ++d)
            {
                double sum = 0.0;
                for (int64_t k = 0; k < s.length; ++k)
                {
                    const auto n = base + d + k;
                    if (n >= from && n < to)
                        sum += rest[(size_t) (n - from)] * (*s.sound)[(size_t) k];
                }
                if (sum > best)
                {
                    best = sum;
                    s.at = base + d;
                }
            }
        }
    }
    fitGains (recording, sounds, from, to);
}

double energy (const Signal& x, int64_t from, int64_t to)
{
    double sum = 0.0;
    for (auto n = from; n < to; ++n)
        sum += x[(size_t) n] * x[(size_t) n];
    return sum;
}
} // namespace

TEST (DefaultSamplesE2E, ACountInFromTheBuildsOwnSamplesSpeaksAndClicksOnItsSamplesThenTheSongAndTheAnnouncement)
{
    // The samples the build made: the click pair of the sound "estandar" and the spoken keys.
    const auto folder = defaultSampleFolder();
    std::map<std::string, Signal> sounds;
    for (const auto* name : { "clic_high", "clic_low" })
        sounds[name] = channelOf (folder.getChildFile ("clicks").getChildFile (juce::String (name) + ".wav"));
    for (const auto* key : { "1", "2", "3", "4", "intro", "coro" })
        sounds[key] = channelOf (folder.getChildFile ("cues").getChildFile (juce::String (key) + ".wav"));
    for (const auto& [name, sound] : sounds)
    {
        ASSERT_GT (sound.size(), 100u) << name << " in " << folder.getFullPathName();
        ASSERT_NE (sound.front(), 0.0) << name << " starts with silence";
    }

    TempFolder temp;
    DummyJackServer server (temp / "jackd.log", "quorvelle-samples", true);
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    // The song: reproducible noise on both channels, from its first sample.
    const auto noise = makeNoise (2, (int) (songSeconds * rate), 0.05f, 7);
    const auto stemFile = temp / "song.wav";
    ASSERT_TRUE (writeAudioFile (stemFile, noise, rate, FixtureFormat::wav16));
    const std::array<Signal, 2> stem { channelOf (stemFile, 0), channelOf (stemFile, 1) };

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    // Found where the build put them, with nothing said about missing folders.
    ASSERT_TRUE (program.waitForStderr ("click samples loaded from: " + folder.getChildFile ("clicks").getFullPathName().toStdString(), eventMs))
        << program.stderrText();
    EXPECT_TRUE (program.waitForStderr ("cues loaded from: " + folder.getChildFile ("cues").getFullPathName().toStdString(), eventMs));
    for (const char* line : { "Cues directory NOT FOUND", "Clicks directory NOT FOUND" })
        EXPECT_EQ (program.stderrText().find (line), std::string::npos) << line;

    // Two sections: the count names the first; the second is announced by the guide.
    const auto loadFrom = program.lines().size();
    const juce::Array<juce::var> sections { makeObject ({ { "name", "Intro" }, { "startTime", 0.0 }, { "type", "intro" } }),
                                            makeObject ({ { "name", "Coro" }, { "startTime", coroStart }, { "type", "chorus" } }) };
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "song-default-samples" }, { "name", "Default samples" }, { "bpm", 120 },
                                { "timeSignature", juce::Array<juce::var> { 4, 4 } }, { "sections", sections },
                                { "tracks", juce::Array<juce::var> { makeObject ({ { "id", "a" }, { "name", "a" }, { "url", stemFile.getFullPathName() },
                                                                                    { "instrumentType", "BASS" } }) } } }));
    ASSERT_TRUE (program.waitForAction ("SESSION_LOADED", eventMs, loadFrom).has_value()) << program.stderrText();

    // Recorded until the count and the song's first nine seconds (past the announcement) are in,
    // however late the count starts; a block more for an output that starts after the other.
    JackTap tap (60.0);
    ASSERT_TRUE (tap.running());
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"PLAY","fromStart":true,"forceCountIn":true})"));
    EXPECT_TRUE (tap.waitFor ([&] { return tap.soundFrames() > (size_t) (countLength + (int64_t) ((coroStart + 1.0) * rate) + firstBlock); }))
        << program.stderrText();
    tap.stop();
    program.send (std::string (R"({"action":"TRANSPORT_CONTROL","command":"STOP"})"));
    EXPECT_TRUE (program.waitForStderr ("AudioEngine: Count-in started for section: intro", eventMs)) << program.stderrText();

    const auto channels = tap.all();
    ASSERT_EQ (channels.size(), 2u);
    for (int channel = 0; channel < 2; ++channel)
    {
        SCOPED_TRACE (testing::Message() << "output " << channel + 1);
        const Signal recorded (channels[(size_t) channel].begin(), channels[(size_t) channel].end());

        // The count's first sample: the first one that sounds.
        const auto first = std::find_if (recorded.begin(), recorded.end(), [] (double s) { return s != 0.0; });
        ASSERT_NE (first, recorded.end()) << "the recording is silent";
        const auto t0 = (int64_t) (first - recorded.begin());
        const auto songStart = t0 + countLength;
        const auto end = songStart + (int64_t) ((coroStart + 1.0) * rate);
        ASSERT_LT (end, (int64_t) recorded.size()) << "the recording ends too early";

        // The count: eight clicks, accents on the bars, and the six spoken beats, each cut by the next.
        std::vector<Placed> count;
        for (int64_t b = 0; b < 8; ++b)
        {
            const auto& click = sounds[b % 4 == 0 ? "clic_high" : "clic_low"];
            count.push_back ({ (b % 4 == 0 ? "accent click " : "click ") + std::to_string (b), &click, t0 + b * beat, t0 + b * beat,
                               (int64_t) click.size() });
        }
        const std::vector<std::pair<const char*, int64_t>> spoken { { "1", 0 }, { "2", 2 }, { "intro", 4 }, { "2", 5 }, { "3", 6 }, { "4", 7 } };
        for (size_t i = 0; i < spoken.size(); ++i)
        {
            const auto at = t0 + spoken[i].second * beat;
            const auto cut = t0 + (i + 1 < spoken.size() ? spoken[i + 1].second : 8) * beat;
            const auto& voice = sounds[spoken[i].first];
            count.push_back ({ std::string ("\"") + spoken[i].first + "\" at beat " + std::to_string (spoken[i].second), &voice, at, at,
                               std::min ((int64_t) voice.size(), cut - at) });
        }
        // The count without its first block gives the click's level; then the whole count, with the
        // first click's fall from level 1 over the first block.
        refinePositions (recorded, count, t0 + firstBlock, songStart, 48);
        const auto clickLevel = count[4].gain;
        for (int64_t j = 0; j < firstBlock; ++j)
            count[0].shape.push_back ((1.0 + (clickLevel - 1.0) * (double) j / (double) firstBlock) / clickLevel);
        for (auto& sound : count)
            sound.at = sound.expected;
        refinePositions (recorded, count, t0, songStart, 48);

        // The song and the metronome from the count's end; the guide's "coro", wherever it sounds.
        const auto& stemChannel = stem[(size_t) channel];
        std::vector<Placed> song { { "song", &stemChannel, songStart, songStart, (int64_t) stemChannel.size() } };
        for (int64_t b = 0; b * beat <= end - songStart; ++b)
        {
            const auto& click = sounds[b % 4 == 0 ? "clic_high" : "clic_low"];
            song.push_back ({ "metronome click " + std::to_string (b), &click, songStart + b * beat, songStart + b * beat, (int64_t) click.size() });
        }
        refinePositions (recorded, song, songStart, end, 48);
        const auto rest = residualOf (recorded, song, songStart, end);
        const auto loud = std::find_if (rest.begin(), rest.end(), [] (double s) { return std::abs (s) > 1.0e-3; });
        ASSERT_NE (loud, rest.end()) << "no announcement heard before the second section";
        const auto& coro = sounds["coro"];
        const auto heard = songStart + (int64_t) (loud - rest.begin());
        const auto announcedAt = songStart + (int64_t) ((coroStart - 2.0) * rate);
        song.push_back ({ "\"coro\" announced", &coro, announcedAt, heard, (int64_t) coro.size() });
        refinePositions (recorded, song, songStart, end, 48);

        std::ostringstream figures;
        figures << "output " << channel + 1 << ", count from recording sample " << t0 << ":\n";
        for (const auto* list : { &count, &song })
            for (const auto& s : *list)
            {
                figures << "  " << std::left << std::setw (24) << s.name << " expected at +" << std::setw (7) << s.expected - t0 << " found at +"
                        << std::setw (7) << s.at - t0 << " (" << std::showpos << s.at - s.expected << std::noshowpos << " samples), gain "
                        << s.gain << "\n";
            }
        const auto countLeft = energy (residualOf (recorded, count, t0, songStart), 0, countLength) / energy (recorded, t0, songStart);
        const auto songLeft = energy (residualOf (recorded, song, songStart, end), 0, end - songStart) / energy (recorded, songStart, end);
        figures << "  left over after the fit: " << countLeft << " of the count's energy, " << songLeft << " of the song's";
        std::cout << figures.str() << std::endl;

        // Every sound of the count and of the song's start within one sample of its event, at a gain
        // that sounds, with nothing else in the recording.
        for (const auto* list : { &count, &song })
            for (const auto& s : *list)
            {
                if (s.name == "\"coro\" announced")
                    continue;
                EXPECT_LE (std::abs (s.at - s.expected), 1) << s.name;
                EXPECT_GT (s.gain, 0.01) << s.name;
            }
        EXPECT_LT (countLeft, 1.0e-9);
        EXPECT_LT (songLeft, 1.0e-9);

        // The second section's name is heard a bar before the section (the guide starts it in the
        // device block that reaches that time), whole before the section begins.
        const auto& announcement = song.back();
        EXPECT_GT (announcement.gain, 0.01);
        EXPECT_LT (std::abs (announcement.at - announcedAt), firstBlock);
        EXPECT_LT (announcement.at + (int64_t) coro.size(), songStart + (int64_t) (coroStart * rate));
    }
}
} // namespace quorvelle::test
