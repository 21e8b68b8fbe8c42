// Which bus each track feeds, which device outputs each bus and direct source reaches, and the
// split monitor.
#include "audio/engine/Routing.h"

#include "audio/loading/LoadedTrack.h"

#include <cmath>
#include <limits>

namespace quorvelle
{
namespace
{
// Instrument types (folded) to bus; anything else goes to "aux".
const std::map<juce::String, juce::String>& instrumentBusTable()
{
    // Built on the first call and kept for the program's life, so later lookups cost one map
    // search and the returned reference stays valid. The initialisation of a function-local static
    // is thread-safe.
    static const std::map<juce::String, juce::String> table = []
    {
        // Bus, then its instrument types separated by spaces.
        const std::pair<const char*, const char*> rows[] = {
            { "click", "CLICK" },
            { "guide", "CUES" },
            { "drums", "DRUMS" },
            { "percussion", "PERC CAJON CONGAS BONGOS DJEMBE TIMBALES TAMBOURINE SHAKER COWBELL GUIRO CLAPS SNAPS STOMPS SLEIGH_BELLS JANGGU BEATBOX" },
            { "loops", "LOOP" },
            { "bass", "BASS SYNTH_BASS DOUBLE_BASS" },
            { "piano", "PIANO" },
            { "keys", "KEYS SYNTH ORGAN RHODES EPIANO CLAVINET MELLOTRON ARP" },
            { "electric_gtr", "GUITAR_EL LAP_STEEL" },
            { "acoustic_gtr", "GUITAR_AC DOBRO" },
            { "strings", "STRINGS VIOLIN CELLO HARP VIOLA ORCHESTRA" },
            { "brass", "HORNS TRUMPET SAXOPHONE FLUTE WOODWINDS TROMBONE TUBA FRENCH_HORN CLARINET OBOE BAGPIPES" },
            { "pad", "PAD" },
            { "vocals", "VOCALS BGV CHOIR VOCAL_FX BGV_FX VOX_CHOP VOCODER VOCAL_LOOP SOPRANO ALTO TENOR BARITONE OOHS KIDS SPOKEN_WORD" },
            { "fx", "FX" },
        };
        // Turns the rows round, from bus to types into type to bus. `emplace` keeps an existing
        // entry, so a type listed in two rows would stay with the earlier one.
        std::map<juce::String, juce::String> map;
        for (const auto& [bus, types] : rows)
            for (const auto& type : juce::StringArray::fromTokens (types, " ", ""))
                map.emplace (type, bus);
        return map;
    }();
    return table;
}

// The highest output channel a route may name; beyond it the route is refused.
constexpr double maxRouteChannel = 1023.0;
} // namespace

// The names a track's own bus override may carry. "aux" has no row in the instrument table because
// it is the fallback for types found nowhere else.
const juce::StringArray& busCategoryNames()
{
    static const juce::StringArray names { "click", "guide", "drums", "percussion", "loops", "bass", "piano", "keys",
                                           "electric_gtr", "acoustic_gtr", "strings", "brass", "pad", "vocals", "fx", "aux" };
    return names;
}

Routing::Routing (Hooks hooksToUse) : hooks (std::move (hooksToUse)) {}

// Folds numbered or named variants first, then asks the channel overrides, then the table.
// "KEYS_2" becomes "KEYS" and lands on "keys"; an unknown or empty type ends on "aux".
juce::String Routing::getBusForInstrument (const juce::String& instrumentType) const
{
    auto folded = instrumentType;
    if (folded.startsWith ("GUITAR_EL_"))
        folded = "GUITAR_EL";
    else if (folded.startsWith ("KEYS_"))
        folded = "KEYS";

    // The lookup uses the folded type, so an override for "GUITAR_EL" also covers "GUITAR_EL_1".
    // Its value is returned unchecked; `trackBus` deals with a name that has no bus.
    if (const auto o = channelOverrides.find (folded); o != channelOverrides.end())
        return o->second;

    const auto& table = instrumentBusTable();
    const auto row = table.find (folded);
    return row != table.end() ? row->second : juce::String ("aux");
}

juce::String Routing::resolveTrackBus (const juce::String& busOverride, const juce::String& instrumentType) const
{
    // The match is case-sensitive: "Drums" is not a bus name, and such an override is ignored in
    // favour of the instrument type.
    if (busOverride.isNotEmpty() && busCategoryNames().contains (busOverride, false))
        return busOverride;
    return getBusForInstrument (instrumentType);
}

// Adds to the name whether a group bus really exists for it. The flag is false only for the
// fallback, taken when the hook is unset or knows no such bus, and the name is then "aux" whatever
// was resolved.
TrackBus Routing::trackBus (const juce::String& busOverride, const juce::String& instrumentType) const
{
    const auto name = resolveTrackBus (busOverride, instrumentType);
    if (hooks.groupBus != nullptr && hooks.groupBus (name) != nullptr)
        return { name, true };
    return { "aux", false };
}

// Also stores the resolved name in the track, so `track.bus` agrees with the returned bus.
TrackBus Routing::routeStem (LoadedTrack& track) const
{
    auto bus = trackBus (track.busOverride, track.instrumentType);
    track.bus = bus.name;
    return bus;
}

void Routing::setChannelOverrides (const juce::var& overrides)
{
    // The new set replaces the old one whole. A value that is not an object therefore leaves no
    // overrides.
    channelOverrides.clear();
    if (auto* object = overrides.getDynamicObject())
        for (const auto& property : object->getProperties())
            channelOverrides[property.name.toString()] = property.value.toString();

    juce::Logger::writeToLog ("AudioEngine: Channel overrides updated (" + juce::String ((int) channelOverrides.size()) + " overrides)");
}

// Only reads the request and touches neither router nor device. The first bad channel refuses the
// whole request, so no part of it is applied.
std::variant<Routing::RoutePlan, Routing::Refusal> Routing::planRoutes (const juce::DynamicObject& routing)
{
    RoutePlan plan;

    // A `var` would convert text or a boolean to a number silently, so only real numeric types
    // pass.
    const auto checkChannel = [] (const juce::var& value) { return value.isInt() || value.isInt64() || value.isDouble(); };

    // The framework offers no const view of an object's properties; they are only read here.
    for (const auto& property : const_cast<juce::DynamicObject&> (routing).getProperties())
    {
        const auto name = property.name.toString();
        const auto& value = property.value;
        const bool mono = value.isObject() && value.getProperty ("mode", {}).toString() == "MONO";
        const auto* channels = value.isObject() ? value.getProperty ("channels", {}).getArray() : nullptr;

        // Without a channel list the first channel stays 0, so a stereo route then plays on 0 and
        // 1. The -1 stands for no second channel.
        double channelValues[2] = { 0.0, -1.0 };
        // A mono route reads only its first channel.
        const int listed = channels != nullptr ? juce::jmin (mono ? 1 : 2, channels->size()) : 0;
        for (int i = 0; i < listed; ++i)
        {
            const auto& channel = channels->getReference (i);
            // A non-numeric entry becomes NaN, so the one range test below refuses it too. The
            // upper limit also keeps the later casts to `int` in range.
            const double v = checkChannel (channel) ? (double) channel : std::numeric_limits<double>::quiet_NaN();
            if (! std::isfinite (v) || v < 0.0 || v > maxRouteChannel)
            {
                const auto shown = channel.isDouble() ? juce::String (v) : channel.toString();
                return Refusal { "[CFG-FIX] setBusRouting REJECTED: invalid channel " + shown + " in " + name,
                                 juce::String (juce::CharPointer_UTF8 ("Routing inv\xc3\xa1lido: canal ")) + shown + " en " + name };
            }
            channelValues[i] = v;
        }

        // The cast drops any fraction. Channels are zero-based and `needed` is a count: mono on 3
        // needs 4 outputs, stereo [4, 5] needs 6, and stereo [2, 7] needs 8 although it plays on 2
        // and 3.
        const int first = (int) channelValues[0];
        // A stereo route plays on first and first + 1; a listed second channel may ask for more.
        int needed = mono ? first + 1 : first + 2;
        if (! mono && listed >= 2)
            needed = juce::jmax (needed, (int) channelValues[1] + 1);
        // The device must satisfy the most demanding route, so the plan keeps the maximum rather
        // than a sum; routes may share outputs.
        plan.neededOutputs = juce::jmax (plan.neededOutputs, needed);

        const Route route { name, first, ! mono };
        plan.routes.push_back (route);
        if (name == "click")
            plan.click = route;
        else if (name == "guide")
            plan.guide = route;
        else if (name == "pad")
            plan.pad = route;
    }
    return plan;
}

// None means the value was not an object. A refused plan still gives a request, which carries its
// refusal to `setBusRouting` for reporting.
std::optional<BusRoutingRequest> readBusRouting (const juce::var& routing)
{
    if (const auto* object = routing.getDynamicObject())
        return BusRoutingRequest { Routing::planRoutes (*object) };
    return std::nullopt;
}

void Routing::setBusRouting (const juce::var& routing)
{
    if (const auto request = readBusRouting (routing))
        setBusRouting (*request);
}

// Every check comes before the first route changes, so a refused request leaves the existing
// routing as it was. Without a router it returns at once, and even a refusal goes unreported.
void Routing::setBusRouting (const BusRoutingRequest& request)
{
    auto* router = hooks.router();
    if (router == nullptr)
        return;

    const auto refuse = [this] (const Refusal& refusal)
    {
        hooks.debugLog (refusal.logLine);
        hooks.sendAudioConfigError ("setBusRouting", refusal.error);
    };

    const auto& planned = request.plan;
    if (const auto* refusal = std::get_if<Refusal> (&planned))
        return refuse (*refusal);
    const auto& plan = std::get<RoutePlan> (planned);
    const int neededOutputs = plan.neededOutputs;

    auto* device = hooks.currentDevice();
    // With no device open a plain stereo pair is assumed, so routes within outputs 0 and 1 can
    // still be set. The count covers all the device's outputs, not just the active ones.
    const int available = device != nullptr ? device->getOutputChannelNames().size() : 2;

    if (available < neededOutputs)
        return refuse ({ "[CFG-FIX] setBusRouting REJECTED: needs " + juce::String (neededOutputs) + " channels, device has " + juce::String (available),
                         "Routing requiere " + juce::String (neededOutputs) + " canales pero el dispositivo solo tiene " + juce::String (available) });

    // Up to two outputs need no reopening. The outputs must be open before `applyRoutes` points
    // buses at them.
    const bool reinit = neededOutputs > 2 && device != nullptr;
    hooks.debugLog ("[BUS-ROUTING] maxChannelNeeded=" + juce::String (neededOutputs) + " | availableChannels=" + juce::String (available)
                    + " | willTriggerReinit=" + (reinit ? "Y" : "N"));

    if (reinit)
    {
        hooks.ensureOutputChannels (neededOutputs);
        // The new routes render on the outputs just opened from the next block on, not only once
        // the manager's notification arrives.
        if (auto* reopened = hooks.currentDevice())
            router->setDeviceOutputChannels (reopened->getActiveOutputChannels().countNumberOfSetBits());
    }

    applyRoutes (plan);
    hooks.debugLog ("AudioEngine: Bus routing updated (16 groups). Max channel: " + juce::String (neededOutputs));
}

// Expects a router, which `setBusRouting` has checked. Each route goes to the router and, where a
// group bus exists, to that bus as well, so the two agree.
void Routing::applyRoutes (const RoutePlan& plan)
{
    auto* router = hooks.router();
    for (const auto& route : plan.routes)
    {
        router->setRouting (route.name, route.first, route.stereo);
        if (auto* bus = hooks.groupBus (route.name))
        {
            // Both fields change under one lock, so a reader holding it cannot pair the new first
            // channel with the old stereo flag.
            const juce::SpinLock::ScopedLockType sl (bus->routeLock);
            bus->firstChannel = route.first;
            bus->stereo = route.stereo;
        }
    }

    // These sources have no entry of their own in the request and follow the click, guide or pad
    // route. With click mono on 4, the metronome and the count-in also play mono on 4.
    router->setRouting ("metronomeTap", plan.click.first, plan.click.stereo);
    router->setRouting ("countIn", plan.click.first, plan.click.stereo);
    router->setRouting ("cueTap", plan.guide.first, plan.guide.stereo);
    router->setRouting ("pads", plan.pad.first, plan.pad.stereo);
    // The next song's click and guide stems, in its count overlay and its opening, reach the click's
    // and the guide's outputs, as its click and guide stems do once it plays.
    router->setRouting ("countOverlayClick", plan.click.first, plan.click.stereo);
    router->setRouting ("countOverlayGuide", plan.guide.first, plan.guide.stereo);
}

// The entry line is logged before either flag changes, so its context shows the state being left.
void Routing::setSplitMonitor (bool enabled)
{
    hooks.debugLog ("[SPLIT-MON] setSplitMonitor(" + juce::String (enabled ? "ON" : "OFF") + ") ENTER" + hooks.splitMonitorContext());

    // The two routers hold separate flags, and either may be absent; the one present is still
    // switched.
    if (auto* splitRouter = hooks.splitRouter())
        splitRouter->splitActive.exchange (enabled);
    if (auto* router = hooks.router())
        router->splitMonitor.exchange (enabled);

    hooks.debugLog ("AudioEngine: Split Monitor " + juce::String (enabled ? "ON" : "OFF"));
}
} // namespace quorvelle
