// The engine's mixer and its click and cue settings: the solo and mute rules on the gain stages'
// targets, the two level rules, refused non-finite values (also on rendered samples), bus levels,
// the order of the two multi-setter messages, the time signature guards and the saved options.
#include "audio/engine/Devices.h"
#include "audio/engine/EngineGraph.h"
#include "audio/engine/Mixer.h"
#include "audio/engine/MixerOrders.h"
#include "audio/graph/MultiBusRouter.h"
#include "audio/loading/LoadedTrack.h"
#include "audio/transport/Playback.h"
#include "tests/audio/engine/EngineDeviceFixture.h"

#include <cmath>
#include <limits>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// Reads the ramp's target, not its current gain, so a rule can be checked straight after a setter
// call, with no audio rendered to let the ramp finish.
float targetOf (const LoadedTrack& track) { return track.gain->getRamp().getTargetValue(); }

class MixerTest : public EngineDeviceTest
{
protected:
    // The stem has a null source: it has a gain stage whose target can be read, but no audio of
    // its own. A test that renders passes a real source to addTrackForTesting itself.
    LoadedTrack& stem (const juce::String& id, const juce::String& type = "MELODIC")
    {
        return engine.addTrackForTesting (id, type, nullptr);
    }
};
} // namespace

// One row per mixer situation: the effective gains of two stems, a click stem, the metronome, the
// guide, both pad slots and the count-in's click and voice.
TEST_F (MixerTest, SoloMuteAndSourceRulesOnEveryStage)
{
    // The initialisers are positional, so the columns of each row follow the order of these
    // fields. The expected values are linear gains, not decibels.
    struct Row
    {
        const char* name;
        // Takes the engine as a parameter, because each row acts on an engine built for it in the
        // loop below and not on the fixture's.
        std::function<void (EngineHandle&)> apply;
        float bass, keys, clickStem, metronome, guide, pad1, pad2, countInClick, countInVoice;
    };
    // The first row is the baseline: click stem at 0, metronome at 0.5, and the pads at the 0.8
    // and 0.6 given to enablePadSlotsForTesting. In these rows the count-in click equals the
    // metronome's gain under INT, mute and solo included, and is 1 under SEQ even where the
    // metronome is at 0. The count-in voice follows the guide in the same way. A gain of -6 dB is
    // 10^(-6/20), about 0.501.
    const std::vector<Row> rows {
        { "defaults", [] (EngineHandle&) {}, 1.0f, 1.0f, 0.0f, 0.5f, 1.0f, 0.8f, 0.6f, 0.5f, 1.0f },
        { "soloed metronome silences stems and pads", [] (EngineHandle& e) { e.setMetronomeSolo (true); },
          0.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f },
        { "soloed stem silences metronome, guide and pads", [] (EngineHandle& e) { e.setTrackSolo ("bass", true); },
          1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f },
        { "muted and soloed stem plays", [] (EngineHandle& e) { e.setTrackMute ("bass", true); e.setTrackSolo ("bass", true); },
          1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f },
        { "muted stem alone", [] (EngineHandle& e) { e.setTrackMute ("keys", true); },
          1.0f, 0.0f, 0.0f, 0.5f, 1.0f, 0.8f, 0.6f, 0.5f, 1.0f },
        { "click stem soloed under INT stays silent", [] (EngineHandle& e) { e.setTrackSolo ("click", true); },
          0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f },
        { "click stem soloed under SEQ plays; count-in click at 1", [] (EngineHandle& e) { e.setClickSource (false); e.setTrackSolo ("click", true); },
          0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f },
        { "click stem muted under SEQ", [] (EngineHandle& e) { e.setClickSource (false); e.setTrackMute ("click", true); },
          1.0f, 1.0f, 0.0f, 0.5f, 1.0f, 0.8f, 0.6f, 1.0f, 1.0f },
        { "guide under SEQ gives the count-in voice 1", [] (EngineHandle& e) { e.setGuideSource (false); e.setGuideMute (true); e.setMetronomeMute (true); },
          1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.8f, 0.6f, 0.0f, 1.0f },
        { "soloed guide and metronome both play", [] (EngineHandle& e) { e.setGuideSolo (true); e.setMetronomeSolo (true); e.setGuideVolume (-6.0f); },
          0.0f, 0.0f, 0.0f, 0.5f, std::pow (10.0f, -6.0f / 20.0f), 0.0f, 0.0f, 0.5f, std::pow (10.0f, -6.0f / 20.0f) },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // A new engine for each row, so that a solo, mute or source choice made by one row cannot
        // reach the next.
        const auto freshOwned = createAudioEngine ({}, [] { return juce::File(); });
        auto& fresh = *freshOwned;
        auto& bass = fresh.addTrackForTesting ("bass", "BASS", nullptr);
        auto& keys = fresh.addTrackForTesting ("keys", "KEYS", nullptr);
        auto& click = fresh.addTrackForTesting ("click", "CLICK", nullptr);
        fresh.enablePadSlotsForTesting (0.8f, 0.6f);
        // Tracks and pads were added without going through a mixer setter, and the defaults row
        // calls none either, so the gains are decided here explicitly before the row is applied.
        fresh.getMixerForTesting().updateGains();
        row.apply (fresh);

        // Taken after the row was applied: the probe is a copy of the mixer's values, so one taken
        // earlier would show the state before the setters.
        const auto probe = fresh.getMixerProbeForTesting();
        EXPECT_FLOAT_EQ (targetOf (bass), row.bass);
        EXPECT_FLOAT_EQ (targetOf (keys), row.keys);
        EXPECT_FLOAT_EQ (targetOf (click), row.clickStem);
        EXPECT_FLOAT_EQ (probe.metronomeVolume, row.metronome);
        EXPECT_FLOAT_EQ (probe.guideVolume, row.guide);
        EXPECT_FLOAT_EQ (probe.pad1, row.pad1);
        EXPECT_FLOAT_EQ (probe.pad2, row.pad2);
        EXPECT_FLOAT_EQ (probe.countInClick, row.countInClick);
        EXPECT_FLOAT_EQ (probe.countInVoice, row.countInVoice);
    }
}

TEST_F (MixerTest, VolumeAndClickLevelFloorsAndFrequencyClamp)
{
    auto& bass = stem ("bass");
    // The floor of a track volume is -100 dB, inclusive: there the gain is exactly 0, while -99.9
    // dB still gives about 0.00001.
    engine.setTrackVolume ("bass", -100.0f);
    EXPECT_EQ (targetOf (bass), 0.0f);
    engine.setTrackVolume ("bass", -99.9f);
    EXPECT_GT (targetOf (bass), 0.0f);
    // 12 dB is 10^(12/20) = 10^0.6, a gain of about 3.98.
    engine.setTrackVolume ("bass", 12.0f); // no upper clamp
    EXPECT_NEAR (targetOf (bass), std::pow (10.0f, 0.6f), 1e-5f);
    engine.setTrackVolume ("nobody", 0.0f); // unknown id: nothing
    EXPECT_NEAR (targetOf (bass), std::pow (10.0f, 0.6f), 1e-5f);

    // Click levels have a higher floor than track volumes: -60 dB and below give exactly 0, and
    // -59.9 dB gives about 0.001. The arguments are accent, quarter, eighth and sixteenth, so one
    // call covers full level, the floor itself, just above it and far below it.
    engine.setMetronomeLevels (0.0f, -60.0f, -59.9f, -200.0f);
    auto& metronome = engine.getGraphForTesting().getMetronome();
    EXPECT_EQ (metronome.accentLevel.load(), 1.0f);
    EXPECT_EQ (metronome.quarterLevel.load(), 0.0f);
    EXPECT_GT (metronome.eighthLevel.load(), 0.0f);
    EXPECT_EQ (metronome.sixteenthLevel.load(), 0.0f);
    // The same call also sets the count-in's own click levels: index 1 takes the quarter level and
    // index 2 the eighth, with the same floor.
    EXPECT_EQ (engine.getGraphForTesting().getCountIn().clickLevels[1].load(), 0.0f);
    EXPECT_GT (engine.getGraphForTesting().getCountIn().clickLevels[2].load(), 0.0f);

    // Cutoffs are clamped to 20 to 20,000 Hz, not refused. The two filters swap extremes in the
    // second pair of calls, so each is tested at both ends.
    engine.setPadMasterLowPass (5.0f);
    engine.setPadMasterHighPass (50000.0f);
    EXPECT_EQ (engine.getMixerProbeForTesting().lowPassHz, 20.0f);
    EXPECT_EQ (engine.getMixerProbeForTesting().highPassHz, 20000.0f);
    engine.setPadMasterLowPass (50000.0f);
    engine.setPadMasterHighPass (5.0f);
    EXPECT_EQ (engine.getMixerProbeForTesting().lowPassHz, 20000.0f);
    EXPECT_EQ (engine.getMixerProbeForTesting().highPassHz, 20.0f);
}

// NaN, both infinities and a gain that overflows a float are refused by every setter: the previous
// value stays and a prepared stage keeps rendering finite samples.
TEST_F (MixerTest, NonFiniteValuesAreRefusedAndTheOutputStaysFinite)
{
    // A constant input makes the output level readable as a gain: a settled sample is 0.5 times
    // the stem's gain.
    juce::AudioBuffer<float> constant (1, 512);
    for (int i = 0; i < constant.getNumSamples(); ++i)
        constant.setSample (0, i, 0.5f);
    // The source reads the buffer in place, without a copy, so the buffer has to outlive it. It
    // loops because eight blocks are rendered from this single block of 512 samples.
    juce::MemoryAudioSource memory (constant, false, true);
    auto& bass = engine.addTrackForTesting ("bass", "BASS", &memory);
    bass.gain->prepareToPlay (512, 48000.0);
    // The levels set here differ from 0 dB and from each other, so a setter that fell back to a
    // default on a bad value, or wrote to another stage, would show in the comparisons below.
    engine.setTrackVolume ("bass", -6.0f);
    engine.setMasterVolume (-3.0f);
    engine.setMetronomeVolume (-12.0f);
    engine.setGuideVolume (-9.0f);
    engine.setBusVolume ("click", -4.0f);
    engine.setPadMasterLowPass (8000.0f);
    engine.setPadMasterHighPass (80.0f);
    engine.setMetronomeLevels (-1.0f, -2.0f, -3.0f, -4.0f);
    const auto before = engine.getMixerProbeForTesting();
    const auto trackBefore = targetOf (bass);
    const auto masterBefore = engine.getRouter().masterGain.load();
    const auto accentBefore = engine.getGraphForTesting().getMetronome().accentLevel.load();
    // 1e999 is beyond the range of a double, so this covers a bad number that arrives through the
    // JSON parser and not as a C++ constant.
    const auto overflowDb = static_cast<float> (juce::var (juce::JSON::parse ("[1e999]"))[0]);

    // 800 is finite as a decibel value, but its gain would be 10^(800/20) = 10^40, above the
    // largest float of about 3.4 * 10^38. Checking only the argument for finiteness would let it
    // through.
    for (const float bad : { notANumber, inf, -inf, overflowDb, 800.0f })
    {
        SCOPED_TRACE (bad);
        const auto refusals = countDebugLines ("ignored");
        engine.setTrackVolume ("bass", bad);
        engine.setMasterVolume (bad);
        engine.setMetronomeVolume (bad);
        engine.setGuideVolume (bad);
        engine.setBusVolume ("click", bad);
        engine.setPadMasterVolume (bad);
        engine.setMetronomeLevels (bad, bad, bad, bad);
        // As a frequency 800 is an ordinary value that the filters accept; sending it would
        // replace the 8000 and 80 Hz expected below.
        if (! std::isfinite (bad))
        {
            engine.setPadMasterLowPass (bad);
            engine.setPadMasterHighPass (bad);
        }
        // Six single-value setters and four click levels make ten refused values for 800. The
        // non-finite values add the two cutoffs, hence a lower bound and not an exact count.
        EXPECT_GE (countDebugLines ("ignored") - refusals, 10);

        const auto after = engine.getMixerProbeForTesting();
        EXPECT_EQ (targetOf (bass), trackBefore);
        EXPECT_EQ (engine.getRouter().masterGain.load(), masterBefore);
        EXPECT_EQ (engine.getGraphForTesting().getMetronome().accentLevel.load(), accentBefore);
        EXPECT_EQ (after.metronomeVolume, before.metronomeVolume);
        EXPECT_EQ (after.guideVolume, before.guideVolume);
        EXPECT_EQ (after.metronomeBus, before.metronomeBus);
        EXPECT_EQ (after.clickBusGain, before.clickBusGain);
        EXPECT_EQ (after.padMaster, before.padMaster);
        EXPECT_EQ (after.lowPassHz, 8000.0f);
        EXPECT_EQ (after.highPassHz, 80.0f);
    }

    juce::AudioBuffer<float> out (1, 512);
    // Eight blocks are 4096 samples, about 85 ms at 48 kHz, which gives the ramp time to reach its
    // target. Each block overwrites the last, so the checks below see the final one only.
    for (int block = 0; block < 8; ++block)
        bass.gain->getNextAudioBlock ({ &out, 0, 512 });
    for (int i = 0; i < out.getNumSamples(); ++i)
        ASSERT_TRUE (std::isfinite (out.getSample (0, i)));
    // 0.5 * 0.501 is about 0.251. The master's -3 dB has no part in it, because the stem's gain
    // stage is rendered alone and not through the router.
    EXPECT_NEAR (out.getSample (0, 511), 0.5f * std::pow (10.0f, -6.0f / 20.0f), 1e-4f);
}

TEST_F (MixerTest, ClickBusMovesTheClickLevelsAndNotTheGuideOnes)
{
    // One bus level reaches several places: the metronome's and the click's bus gains, the
    // router's count-in gain and the group bus's own stage. All must agree at about 0.501, while
    // the guide's two stay at 1.
    engine.setBusVolume ("click", -6.0f);
    const auto gain = std::pow (10.0f, -6.0f / 20.0f);
    auto probe = engine.getMixerProbeForTesting();
    EXPECT_FLOAT_EQ (probe.metronomeBus, gain);
    EXPECT_FLOAT_EQ (probe.clickBusGain, gain);
    EXPECT_FLOAT_EQ (engine.getRouter().countInGain.load(), gain);
    EXPECT_FLOAT_EQ (probe.guideBus, 1.0f);
    EXPECT_FLOAT_EQ (probe.guideBusGain, 1.0f);
    EXPECT_FLOAT_EQ (engine.getGraphForTesting().getGroupBus ("click")->gain->getRamp().getTargetValue(), gain);

    engine.setBusVolume ("guide", -100.0f);
    probe = engine.getMixerProbeForTesting();
    EXPECT_EQ (probe.guideBus, 0.0f);
    EXPECT_EQ (probe.guideBusGain, 0.0f);
    // The router's count-in gain belongs to the click bus: taking the guide bus to its floor
    // leaves it where it was.
    EXPECT_FLOAT_EQ (engine.getRouter().countInGain.load(), gain);

    engine.setBusVolume ("pad", -100.0f);
    EXPECT_EQ (engine.getMixerProbeForTesting().padBus, 0.0f);
    engine.setBusVolume ("drums", -100.0f);
    EXPECT_EQ (engine.getGraphForTesting().getGroupBus ("drums")->gain->getRamp().getTargetValue(), 0.0f);
    engine.setBusVolume ("Drums", 0.0f); // names are exact
    // The level is still 0 from the call before. Had "Drums" matched, 0 dB would have raised the
    // target to 1.
    EXPECT_EQ (engine.getGraphForTesting().getGroupBus ("drums")->gain->getRamp().getTargetValue(), 0.0f);
}

namespace
{
// Writes each setter call as one line.
struct RecordingSetters final : MixerSetters
{
    // The calls in the order they came; the order is part of what is tested, not just the values.
    juce::StringArray calls;
    static juce::String b (bool v) { return v ? "1" : "0"; }
    void setMasterVolume (float dB) override { calls.add ("master " + juce::String (dB)); }
    void setTrackVolume (const TrackLevel& l) override { calls.add ("trackVolume " + l.trackId + " " + juce::String (l.dB)); }
    void setTrackMute (const juce::String& id, bool v) override { calls.add ("trackMute " + id + " " + b (v)); }
    void setTrackSolo (const juce::String& id, bool v) override { calls.add ("trackSolo " + id + " " + b (v)); }
    void setGuideVolume (float dB) override { calls.add ("guideVolume " + juce::String (dB)); }
    void setGuideMute (bool v) override { calls.add ("guideMute " + b (v)); }
    void setGuideSolo (bool v) override { calls.add ("guideSolo " + b (v)); }
    void setMetronomeVolume (float dB) override { calls.add ("metronomeVolume " + juce::String (dB)); }
    void setMetronomeSound (const juce::String& s) override { calls.add ("sound " + s); }
    void setMetronomeLevels (float a, float q, float e, float s) override
    {
        calls.add ("levels " + juce::String (a) + " " + juce::String (q) + " " + juce::String (e) + " " + juce::String (s));
    }
    void setMetronomeMute (bool v) override { calls.add ("metronomeMute " + b (v)); }
    void setMetronomeSolo (bool v) override { calls.add ("metronomeSolo " + b (v)); }
    void setBusVolume (const juce::String& id, float dB) override { calls.add ("bus " + id + " " + juce::String (dB)); }
    // Hold and release are recorded like the setters, so a row also shows that they enclose the
    // whole batch.
    void holdMixDecisions() override { calls.add ("hold"); }
    void releaseMixDecisions() override { calls.add ("release"); }
};
} // namespace

TEST (MixerOrders, BatchAndMetronomeMessagesInTheirOrder)
{
    struct Row
    {
        const char* message;
        // Chooses the function under test: true for applyBatchMixState, false for
        // applyUpdateMetronome.
        bool batch;
        juce::StringArray expected;
    };
    // The calls follow a fixed order, whatever the order of the keys: master, tracks, guide,
    // metronome, overrides, buses. The first row's message starts with its buses and ends with its
    // master, yet the master is set first and the bus last. A missing volume becomes 0 and a
    // missing flag false, as for track b; an entry without an id is skipped. An override passes on
    // its volume and mute but not its solo. In the second row, sections of the wrong kind give no
    // call, and hold and release still come.
    const std::vector<Row> rows {
        { R"({"buses":[{"groupId":"bass","volume":-3}],"metronome":{"soloed":true},"guide":{"volume":-2,"muted":true},
              "tracks":[{"id":"a","volume":-1,"soloed":true},{"id":"","volume":-5},{"volume":-5},{"id":"b"}],
              "seqGuideOverrides":[{"id":"c","volume":-4,"muted":true,"soloed":true},{"id":""}],
              "master":{"volume":-7}})",
          true,
          { "hold", "master -7", "trackVolume a -1", "trackMute a 0", "trackSolo a 1", "trackVolume b 0", "trackMute b 0", "trackSolo b 0",
            "guideVolume -2", "guideMute 1", "guideSolo 0", "metronomeMute 0", "metronomeSolo 1", "trackVolume c -4",
            "trackMute c 1", "bus bass -3", "release" } },
        { R"({"master":{},"guide":[1],"metronome":"x","tracks":{},"buses":[{"groupId":"pad"}]})", true, { "hold", "bus pad 0", "release" } },
        { R"({})", false, { "metronomeVolume 0" } },
        { R"({"volume":-6,"sound":"","quarterVol":-20})", false, { "metronomeVolume -6" } },
        { R"({"volume":-6,"sound":"Wood","accentVol":-1,"eighthVol":-30})", false,
          { "metronomeVolume -6", "sound Wood", "levels -1 0 -30 0" } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.message);
        RecordingSetters recorder;
        const auto message = juce::JSON::parse (row.message);
        // The metronome message always sets the volume, 0 if absent. A quarterVol alone brings no
        // levels call; accentVol with eighthVol brings all four levels, the absent ones at 0:
        // "levels -1 0 -30 0".
        if (row.batch)
            applyBatchMixState (recorder, message);
        else
            applyUpdateMetronome (recorder, message);
        // Joined into one string, so that a failure prints both whole sequences and a wrong order
        // shows as clearly as a wrong value.
        EXPECT_EQ (recorder.calls.joinIntoString (" | "), row.expected.joinIntoString (" | "));
    }
}

// What follows the mixer's decisions (the next song's opening mixed anew) hears of every decision and
// of every bus level, and of the parts of one message once, after the last of them.
TEST (MixerDecisions, AreFollowedOnceForTheWholeOfAHeldMessage)
{
    int followed = 0;
    // The mixer runs here on hooks alone, without an engine: no tracks, no group buses and empty
    // stages. The only effect left to observe is the count of gainsDecided calls.
    Mixer::Hooks hooks;
    hooks.debugLog = [] (const juce::String&) {};
    hooks.verboseDiagnostics = [] { return false; };
    hooks.stages = [] { return MixerStages {}; };
    hooks.groupBus = [] (const juce::String&) -> GroupBus* { return nullptr; };
    hooks.findTrack = [] (const juce::String&) -> std::optional<MixerTrack> { return std::nullopt; };
    hooks.forEachTrack = [] (const std::function<void (const juce::String&, const MixerTrack&)>&) {};
    hooks.trackCount = [] { return 0; };
    hooks.gainsDecided = [&followed] { ++followed; };
    Mixer mixer (hooks);

    mixer.setGuideVolume (-3.0f);
    // The groupBus hook returns null for this name, and the bus level is followed all the same.
    mixer.setBusVolume ("keys", -100.0f);
    EXPECT_EQ (followed, 2) << "a decision and a bus level, each followed at once";

    followed = 0;
    // Holds nest: the depth goes 1, 2, then back to 1 and 0 with the two releases, and the hook
    // runs only on reaching 0. Three changes are made meanwhile, which unheld would be followed
    // one by one.
    mixer.holdDecisionsHook();
    mixer.setGuideVolume (-4.0f);
    mixer.setMetronomeMute (true);
    mixer.holdDecisionsHook(); // held twice: the outer release counts
    mixer.setBusVolume ("keys", 0.0f);
    mixer.releaseDecisionsHook();
    EXPECT_EQ (followed, 0) << "nothing while held";
    mixer.releaseDecisionsHook();
    EXPECT_EQ (followed, 1) << "once, at the last release";
    mixer.releaseDecisionsHook(); // a release too many changes nothing
    // A hold and release with no setter between them: the count stays at 1, so the hook depends on
    // a decision having been made and not on the release itself.
    mixer.holdDecisionsHook();
    mixer.releaseDecisionsHook();
    EXPECT_EQ (followed, 1) << "a held message that decided nothing is not followed";
}

TEST_F (MixerTest, TimeSignatureIsRefusedBelowOneAndUnchangedLogsNothing)
{
    // 4/4 is already in force, as the probe below confirms, so the call returns false: the result
    // tells whether the signature changed, not whether it was valid.
    EXPECT_FALSE (engine.setTimeSignature (4, 4));
    EXPECT_EQ (countDebugLines ("setTimeSignature"), 0);

    // Either part below one refuses the whole pair, so a valid 4 or 8 beside a bad value is not
    // taken over on its own.
    for (const auto& [n, d] : std::vector<std::pair<int, int>> { { 0, 0 }, { 4, 0 }, { 0, 4 }, { -3, 8 } })
    {
        SCOPED_TRACE (juce::String (n) + "/" + juce::String (d));
        EXPECT_FALSE (engine.setTimeSignature (n, d));
        EXPECT_EQ (engine.getMixerProbeForTesting().numerator, 4);
        EXPECT_EQ (engine.getMixerProbeForTesting().denominator, 4);
    }
    EXPECT_EQ (countDebugLines ("[CLICK-CPP] AudioEngine::setTimeSignature 0/"), 0);

    EXPECT_TRUE (engine.setTimeSignature (6, 8));
    EXPECT_TRUE (findDebugLine ("[CLICK-CPP] AudioEngine::setTimeSignature 6/8").has_value());
    EXPECT_EQ (engine.getMixerProbeForTesting().numerator, 6);
    EXPECT_FALSE (engine.setTimeSignature (6, 8));

    // Two of the four entries are kept: the first has a numerator of 0 and the third lacks a
    // denominator. That leaves 3/4 at 1.5 s and 7/8 at 12 s, so the log line counts two and names
    // 3/4 as the first.
    engine.setTimeSignatureMap (juce::JSON::parse (R"([{"time":0,"numerator":0,"denominator":4},
        {"time":1.5,"numerator":3,"denominator":4},{"time":9,"numerator":5},{"time":12,"numerator":7,"denominator":8}])"));
    EXPECT_TRUE (findDebugLine ("[CLICK-CPP] setTimeSignatureMap entries=2 first=3/4@1.500s").has_value());
}

TEST_F (MixerTest, AccentRangesTakeOnlyCompleteElements)
{
    struct Row
    {
        const char* json;
        int installed;
    };
    // The ranges may come as a bare array or under "ranges" in an object. The element starting at
    // 20 has no end and is left out, giving 1. An object without ranges and text that does not
    // parse both install 0, and this is logged too.
    for (const auto& row : std::vector<Row> { { R"({"ranges":[{"start":10,"end":12},{"start":20}]})", 1 },
                                              { R"([{"start":1,"end":2},{"start":3,"end":4}])", 2 },
                                              { R"({"action":"SET_CLICK_ACCENT_SUPPRESS_RANGES"})", 0 },
                                              { "not json", 0 } })
    {
        SCOPED_TRACE (row.json);
        const auto line = "AudioEngine: Click accent suppress ranges updated (" + juce::String (row.installed) + ").";
        // The last two rows expect the same line with 0, so the test checks that the count grew by
        // one; the mere presence of the line could stem from the earlier row.
        const auto before = log.count (line);
        engine.setClickAccentSuppressRanges (juce::JSON::parse (row.json));
        EXPECT_EQ (log.count (line), before + 1);
    }
}

TEST_F (MixerTest, CountInAndFullBarAreSavedAtOnce)
{
    // Comes before the setters, so that the settings file is set up when they save their values.
    engine.getDevicesForTesting().initSettingsFile();
    engine.setCountInEnabled (false);
    engine.setSectionAnnounceFullBar (true);
    EXPECT_FALSE (engine.getPlaybackForTesting().countInEnabled);

    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    // A negative delay turns off the timed saving of this reader, which is only here to look at
    // what the engine wrote.
    options.millisecondsBeforeSaving = -1;
    {
        // A PropertiesFile loads its values when constructed, so this reader sees what is on disk
        // now. The later change needs a new one, created after it.
        juce::PropertiesFile reader (settingsPath(), options);
        EXPECT_TRUE (reader.containsKey ("countInEnabled"));
        // The fallback is the opposite of the expected value, here and in the reads below, so a
        // key that was not saved fails the check instead of passing by default.
        EXPECT_FALSE (reader.getBoolValue ("countInEnabled", true));
        EXPECT_TRUE (reader.getBoolValue ("sectionAnnounceFullBar", false));
    }
    EXPECT_EQ (log.count ("AudioEngine: Count-in disabled"), 1);
    EXPECT_EQ (log.count ("AudioEngine: Section Announce Full Bar enabled"), 1);

    engine.setCountInEnabled (true);
    juce::PropertiesFile reader (settingsPath(), options);
    EXPECT_TRUE (reader.getBoolValue ("countInEnabled", false));
}
