// The routing part alone, with no engine and no device: the bus each instrument type feeds, the
// reading and refusal of routing messages, the routes written to the graph and the split monitor.
#include "audio/engine/Routing.h"

#include <gtest/gtest.h>

#include <map>

using namespace quorvelle;

namespace
{
juce::var parse (const char* json) { return juce::JSON::parse (juce::String::fromUTF8 (json)); }

// A router, the named buses and a split source, with the lines and errors the part reports.
struct RoutingRig
{
    MultiBusRouter router;
    SplitRouterSource split { nullptr };
    std::map<juce::String, GroupBus> buses;
    juce::StringArray log, errors;
    bool withRouter = true;
    int ensureCalls = 0;

    explicit RoutingRig (juce::StringArray busNames = { "click", "guide", "drums", "bass" })
    {
        for (const auto& name : busNames)
            buses[name].name = name;
    }

    Routing::Hooks hooks()
    {
        Routing::Hooks h;
        h.debugLog = [this] (const juce::String& line) { log.add (line); };
        h.sendAudioConfigError = [this] (const juce::String& op, const juce::String& error) { errors.add (op + ": " + error); };
        h.router = [this] { return withRouter ? &router : nullptr; };
        h.splitRouter = [this] { return &split; };
        h.groupBus = [this] (const juce::String& name) { return buses.count (name) != 0 ? &buses[name] : nullptr; };
        h.currentDevice = [] { return nullptr; };
        h.ensureOutputChannels = [this] (int) { ++ensureCalls; };
        h.splitMonitorContext = [] { return juce::String (" | ctx"); };
        return h;
    }

    std::pair<int, bool> routeOf (const juce::String& name)
    {
        auto& bus = buses[name];
        const juce::SpinLock::ScopedLockType sl (bus.routeLock);
        return { bus.firstChannel, bus.stereo };
    }
};
} // namespace

// The fixed table with its two folds, the per-type overrides (keyed by the folded type, value as
// given) and the track's own override (one of the 16 names, case-sensitive). The bus a load road
// gives the stem is that one when the graph has the group (this rig has four), else aux.
TEST (Routing, InstrumentTypesOverridesAndTrackOverridesPickTheBus)
{
    const struct
    {
        const char* overrides;
        const char* busOverride;
        const char* type;
        const char* bus;
    } cases[] = {
        { "{}", "", "DRUMS", "drums" },
        { "{}", "", "CAJON", "percussion" },
        { "{}", "", "GUITAR_EL_CLEAN", "electric_gtr" },
        { "{}", "", "KEYS_2", "keys" },
        { "{}", "", "GUITAR_AC", "acoustic_gtr" },
        { "{}", "", "CUES", "guide" },
        { "{}", "", "drums", "aux" },         // types are case-sensitive
        { "{}", "", "UNKNOWN_THING", "aux" },
        { "{}", "", "", "aux" },
        { R"({"GUITAR_EL": "fx"})", "", "GUITAR_EL_DIRTY", "fx" }, // override keyed by the folded type
        { R"({"BASS": "not_a_bus"})", "", "BASS", "not_a_bus" },  // taken as given
        { "{}", "vocals", "DRUMS", "vocals" },
        { "{}", "Vocals", "DRUMS", "drums" }, // not one of the 16 names
        { "{}", "nowhere", "BASS", "bass" },
        { R"({"BASS": "fx"})", "strings", "BASS", "strings" }, // the track's override wins
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.type) + " overrides=" + c.overrides + " busOverride=" + c.busOverride);
        RoutingRig rig;
        Routing routing (rig.hooks());
        routing.setChannelOverrides (parse (c.overrides));
        EXPECT_EQ (routing.resolveTrackBus (c.busOverride, c.type), c.bus);

        const bool inGraph = rig.buses.count (c.bus) != 0;
        const auto bus = routing.trackBus (c.busOverride, c.type);
        EXPECT_EQ (bus.name, inGraph ? juce::String (c.bus) : juce::String ("aux"));
        EXPECT_EQ (bus.routed, inGraph);
    }
}

// What a routing message asks for: the outputs it needs and its routes, or the refusal's texts.
TEST (Routing, RoutingMessagesAreReadOrRefusedWhole)
{
    const struct
    {
        const char* name;
        const char* json;
        int needed;         // -1: refused
        const char* detail; // the refused channel and route, or the click route read
    } cases[] = {
        { "empty", "{}", 1, "" },
        { "stereo pair", R"({"drums": {"channels": [2, 3]}})", 4, "" },
        { "stereo with a wider second channel", R"({"drums": {"channels": [0, 5]}})", 6, "" },
        { "stereo from its first channel alone", R"({"drums": {"channels": [4]}})", 6, "" },
        { "mono reads only its first channel", R"({"click": {"mode": "MONO", "channels": [3, 9]}})", 4, "click 3 mono" },
        { "mono ignores a bad second channel", R"({"click": {"mode": "MONO", "channels": [0, -4]}})", 1, "click 0 mono" },
        { "no channels: channel 0 stereo", R"({"click": {}})", 2, "click 0 stereo" },
        { "highest channel", R"({"fx": {"channels": [1023]}})", 1025, "" },
        { "fraction is cut", R"({"fx": {"channels": [2.7]}})", 4, "" },
        { "negative", R"({"fx": {"channels": [-1]}})", -1, "-1 en fx" },
        { "beyond 1023", R"({"fx": {"channels": [1024]}})", -1, "1024 en fx" },
        { "text", R"({"fx": {"channels": ["2"]}})", -1, "2 en fx" },
        { "bad second channel of a stereo route", R"({"bass": {"channels": [0, 1]}, "fx": {"channels": [0, 1e999]}})", -1, "en fx" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto message = parse (c.json);
        ASSERT_NE (message.getDynamicObject(), nullptr);
        const auto planned = Routing::planRoutes (*message.getDynamicObject());
        if (c.needed < 0)
        {
            const auto* refusal = std::get_if<Routing::Refusal> (&planned);
            ASSERT_NE (refusal, nullptr);
            EXPECT_TRUE (refusal->logLine.startsWith ("[CFG-FIX] setBusRouting REJECTED: invalid channel"));
            EXPECT_TRUE (refusal->error.startsWith (juce::String::fromUTF8 ("Routing inv\xc3\xa1lido: canal "))) << refusal->error;
            EXPECT_TRUE (refusal->error.endsWith (c.detail)) << refusal->error;
            continue;
        }
        const auto* plan = std::get_if<Routing::RoutePlan> (&planned);
        ASSERT_NE (plan, nullptr);
        EXPECT_EQ (plan->neededOutputs, c.needed);
        if (juce::String (c.detail).isNotEmpty())
            EXPECT_EQ (plan->click.name + " " + juce::String (plan->click.first) + (plan->click.stereo ? " stereo" : " mono"), c.detail);
    }
}

// Without a device two outputs exist: a routing within them reaches the buses, one beyond them is
// refused with AUDIO_CONFIG_ERROR and leaves every bus as it was; without a router nothing happens.
TEST (Routing, RoutesReachTheBusesOrNothingChanges)
{
    RoutingRig rig;
    Routing routing (rig.hooks());

    routing.setBusRouting (parse (R"({"drums": {"mode": "MONO", "channels": [1]}, "nobus": {"channels": [0]}})"));
    EXPECT_TRUE (rig.errors.isEmpty()) << rig.errors.joinIntoString ("\n");
    EXPECT_EQ (rig.routeOf ("drums"), std::make_pair (1, false));
    EXPECT_EQ (rig.routeOf ("bass"), std::make_pair (0, true));
    EXPECT_TRUE (rig.log.contains ("[BUS-ROUTING] maxChannelNeeded=2 | availableChannels=2 | willTriggerReinit=N"));
    EXPECT_EQ (rig.ensureCalls, 0);

    rig.log.clear();
    routing.setBusRouting (parse (R"({"drums": {"channels": [0]}, "bass": {"channels": [2, 3]}})"));
    ASSERT_EQ (rig.errors.size(), 1);
    EXPECT_EQ (rig.errors[0], "setBusRouting: Routing requiere 4 canales pero el dispositivo solo tiene 2");
    EXPECT_TRUE (rig.log.contains ("[CFG-FIX] setBusRouting REJECTED: needs 4 channels, device has 2"));
    EXPECT_EQ (rig.routeOf ("drums"), std::make_pair (1, false)); // not half-applied

    routing.setBusRouting (parse (R"({"drums": {"channels": [-3]}})"));
    EXPECT_EQ (rig.errors.size(), 2);
    EXPECT_EQ (rig.routeOf ("drums"), std::make_pair (1, false));

    rig.withRouter = false;
    routing.setBusRouting (parse (R"({"drums": {"channels": [0]}})"));
    EXPECT_EQ (rig.routeOf ("drums"), std::make_pair (1, false));
    routing.setBusRouting (parse ("[1, 2]")); // not an object
    EXPECT_EQ (rig.errors.size(), 2);
}

TEST (Routing, SplitMonitorSwitchesTheSplitSourceAndTheRouterTogether)
{
    RoutingRig rig;
    Routing routing (rig.hooks());
    for (const bool on : { true, false, true })
    {
        routing.setSplitMonitor (on);
        EXPECT_EQ (rig.split.splitActive.load(), on);
        EXPECT_EQ (rig.router.splitMonitor.load(), on);
        EXPECT_EQ (rig.log[rig.log.size() - 2], juce::String ("[SPLIT-MON] setSplitMonitor(") + (on ? "ON" : "OFF") + ") ENTER | ctx");
    }
}
