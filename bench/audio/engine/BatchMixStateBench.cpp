// The whole mixer state in one "BATCH_MIX_STATE" message (64 and 128 tracks, the guide and the
// metronome) on the message thread, against the same changes sent one by one as the single-setter
// messages, and against one `updateGains` over the same state. Each includes the parse of the JSON
// text the front end sends. Counter block_frac: the time of one iteration over a 256-frame block
// period at 48 kHz (the target for the batch is below 0.2).
#include "audio/engine/EngineHandle.h"
#include "audio/engine/Mixer.h"
#include "audio/engine/MixerOrders.h"
#include "bench/JuceBenchmarkMain.h"
#include "platform/StorageRoot.h"

#include <functional>
#include <vector>

namespace quorvelle::bench
{
namespace
{
// 256 / 48000 s is about 5.33 ms; both operands are doubles, so nothing is truncated.
constexpr double blockSeconds = 256.0 / 48000.0;

// The engine's tracks, the batch and the single messages all take their ids from here, so a
// message names a track that was added.
juce::String trackId (int i) { return "track-" + juce::String (i); }
// Runs from 0 down to -9.75 in steps of 0.25, then repeats: track 39 gets -9.75, track 40 gets 0
// again.
float volumeOf (int i) { return -0.25f * (float) (i % 40); }

struct MixedEngine
{
    // Each benchmark builds its engine before its timed loop, so filling the mixer and this first
    // gain pass stay out of the figures.
    explicit MixedEngine (int tracks)
    {
        for (int i = 0; i < tracks; ++i)
            engine.addTrackForTesting (trackId (i), i % 2 == 0 ? "KEYS" : "BASS", nullptr);
        engine.getMixerForTesting().updateGains();
    }

    // Must stay declared above `engine`: members are initialised in declaration order, and the
    // reference is bound by dereferencing this pointer. The first callback drops whatever it is
    // handed.
    const std::unique_ptr<EngineHandle> engineOwned = createAudioEngine ([] (const juce::String&, const juce::var&) {}, [] { return getStorageRoot(); });
    EngineHandle& engine = *engineOwned;
};

// Must describe the same state as `singleMessages`, value for value, or the two timings stop being
// comparable.
juce::String batchText (int tracks)
{
    juce::String text ("{\"action\":\"BATCH_MIX_STATE\",\"master\":{\"volume\":-1.5},\"tracks\":[");
    // The comma goes before every entry but the first, which keeps the array valid JSON. Every
    // seventh track is muted from track 0 on: 10 of 64, 19 of 128.
    for (int i = 0; i < tracks; ++i)
        text << (i > 0 ? "," : "") << "{\"id\":\"" << trackId (i) << "\",\"volume\":" << volumeOf (i) << ",\"muted\":" << (i % 7 == 0 ? "true" : "false")
             << ",\"soloed\":false}";
    // The metronome has no volume here, and the single messages send none for it either.
    text << "],\"guide\":{\"volume\":-3,\"muted\":false,\"soloed\":false},\"metronome\":{\"muted\":false,\"soloed\":false}}";
    return text;
}

// The same changes as the single-setter messages, each with the setter its row calls.
struct Single
{
    // Kept unparsed so that the timed loop pays for one parse per message.
    juce::String text;
    // The setter is fixed when the list is built; nothing here looks at "action", so choosing a
    // handler by name is not part of the time.
    std::function<void (EngineHandle&, const juce::var&)> apply;
};

// Yields one master message, three per track, three for the guide and two for the metronome: 198
// for 64 tracks, 390 for 128.
std::vector<Single> singleMessages (int tracks)
{
    // A missing key reads as 0, false or an empty id rather than failing, so a misspelt key would
    // go unnoticed.
    const auto number = [] (const juce::var& m, const char* key) { return (float) (double) m.getProperty (key, 0.0); };
    const auto flag = [] (const juce::var& m, const char* key) { return (bool) m.getProperty (key, false); };
    const auto id = [] (const juce::var& m) { return m.getProperty ("id", {}).toString(); };

    std::vector<Single> messages;
    // `[=]` copies the helper lambdas into the stored function; captured by reference they would
    // dangle once this function returns.
    messages.push_back ({ "{\"action\":\"SET_MASTER_VOLUME\",\"volume\":-1.5}", [=] (EngineHandle& e, const juce::var& m) { e.setMasterVolume (number (m, "volume")); } });
    for (int i = 0; i < tracks; ++i)
    {
        const auto quoted = "\"" + trackId (i) + "\"";
        messages.push_back ({ "{\"action\":\"SET_TRACK_VOLUME\",\"id\":" + quoted + ",\"volume\":" + juce::String (volumeOf (i)) + "}",
                              [=] (EngineHandle& e, const juce::var& m) { e.setTrackVolume (id (m), number (m, "volume")); } });
        messages.push_back ({ "{\"action\":\"SET_TRACK_MUTE\",\"id\":" + quoted + ",\"muted\":" + (i % 7 == 0 ? "true" : "false") + "}",
                              [=] (EngineHandle& e, const juce::var& m) { e.setTrackMute (id (m), flag (m, "muted")); } });
        messages.push_back ({ "{\"action\":\"SET_TRACK_SOLO\",\"id\":" + quoted + ",\"soloed\":false}",
                              [=] (EngineHandle& e, const juce::var& m) { e.setTrackSolo (id (m), flag (m, "soloed")); } });
    }
    messages.push_back ({ "{\"action\":\"SET_GUIDE_VOLUME\",\"volume\":-3}", [=] (EngineHandle& e, const juce::var& m) { e.setGuideVolume (number (m, "volume")); } });
    messages.push_back ({ "{\"action\":\"SET_GUIDE_MUTE\",\"muted\":false}", [=] (EngineHandle& e, const juce::var& m) { e.setGuideMute (flag (m, "muted")); } });
    messages.push_back ({ "{\"action\":\"SET_GUIDE_SOLO\",\"soloed\":false}", [=] (EngineHandle& e, const juce::var& m) { e.setGuideSolo (flag (m, "soloed")); } });
    messages.push_back ({ "{\"action\":\"SET_METRONOME_MUTE\",\"muted\":false}", [=] (EngineHandle& e, const juce::var& m) { e.setMetronomeMute (flag (m, "muted")); } });
    messages.push_back ({ "{\"action\":\"SET_METRONOME_SOLO\",\"soloed\":false}", [=] (EngineHandle& e, const juce::var& m) { e.setMetronomeSolo (flag (m, "soloed")); } });
    return messages;
}

void report (benchmark::State& state)
{
    // The rate divides by the measured seconds and the inversion flips it, giving seconds /
    // (iterations * blockSeconds): 1000 iterations in 0.533 s come to 0.1. Call it after the loop,
    // when the iteration count is final.
    state.counters["block_frac"] = benchmark::Counter ((double) state.iterations() * blockSeconds,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
} // namespace

static void batchMixState (benchmark::State& state)
{
    MixedEngine mixed ((int) state.range (0));
    const auto text = batchText ((int) state.range (0));
    // Every pass after the first sets values the engine was already given.
    for (auto _ : state)
        applyBatchMixState (mixed.engine, juce::JSON::parse (text));
    report (state);
}

static void sameChangesOneByOne (benchmark::State& state)
{
    MixedEngine mixed ((int) state.range (0));
    const auto messages = singleMessages ((int) state.range (0));
    state.counters["messages"] = (double) messages.size();
    // One iteration is the whole list, so its block_frac compares directly with the batch's.
    for (auto _ : state)
        for (const auto& message : messages)
            message.apply (mixed.engine, juce::JSON::parse (message.text));
    report (state);
}

static void oneUpdateGains (benchmark::State& state)
{
    MixedEngine mixed ((int) state.range (0));
    // Applied once, untimed, so the gain pass works on the batch's volumes and mutes instead of a
    // freshly filled mixer.
    applyBatchMixState (mixed.engine, juce::JSON::parse (batchText ((int) state.range (0))));
    for (auto _ : state)
        mixed.engine.getMixerForTesting().updateGains();
    report (state);
}

// `Arg` is the track count read through `state.range (0)`; the unit changes only how times are
// printed, not block_frac.
BENCHMARK (batchMixState)->Arg (64)->Arg (128)->Unit (benchmark::kMicrosecond);
BENCHMARK (sameChangesOneByOne)->Arg (64)->Arg (128)->Unit (benchmark::kMicrosecond);
BENCHMARK (oneUpdateGains)->Arg (64)->Arg (128)->Unit (benchmark::kMicrosecond);
} // namespace quorvelle::bench

int main (int argc, char** argv) { return quorvelle::bench::runWithJuce (argc, argv); }
