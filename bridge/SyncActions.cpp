/*
 * Connects bridge requests to the MIDI sync outputs and the Link session, and reports their state
 * back as events. A setting request is checked completely before the first setter runs, so a
 * refusal leaves the engine as it was. The answer is then built from the live objects, not from
 * the request, and shows what is really in force next to any error. The registered handlers keep
 * references to the SyncOut and its LinkSync, which must therefore outlive the table and the
 * change callback; the sink is copied into them.
 */
#include "bridge/SyncActions.h"

#include <cmath>
#include <functional>

namespace quorvelle
{
namespace
{
// Tests the stored type, because a var would also convert text or a bool to a number: "10" and
// true are refused here.
bool isNumber (const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); }
} // namespace

// The match is exact, so "24.0" gives nothing. "29.97" and "29.97df" share one rate, which
// timecodeRateText writes as "29.97df".
std::optional<MtcGenerator::Rate> timecodeRateFromText (const juce::String& text)
{
    if (text == "24")
        return MtcGenerator::Rate::fps24;
    if (text == "25")
        return MtcGenerator::Rate::fps25;
    if (text == "29.97df" || text == "29.97")
        return MtcGenerator::Rate::fps2997drop;
    if (text == "30")
        return MtcGenerator::Rate::fps30;
    return std::nullopt;
}

juce::String timecodeRateText (MtcGenerator::Rate rate)
{
    switch (rate)
    {
        case MtcGenerator::Rate::fps24: return "24";
        case MtcGenerator::Rate::fps25: return "25";
        case MtcGenerator::Rate::fps2997drop: return "29.97df";
        // Leaves the switch for the return below, which also gives the function a result for a
        // value outside the listed rates.
        case MtcGenerator::Rate::fps30: break;
    }
    return "30";
}

std::optional<std::vector<SyncOut::Output>> readSyncOutputs (const juce::var& outputs, juce::String& error)
{
    // A missing "outputs" field arrives as an empty var and fails here too, while an empty array
    // is valid and yields an empty list.
    const auto* list = outputs.getArray();
    if (list == nullptr)
    {
        error = "outputs must be an array";
        return std::nullopt;
    }
    if (list->size() > platform::TimedMidiSender::maxOutputs)
    {
        error = "at most " + juce::String (platform::TimedMidiSender::maxOutputs) + " outputs";
        return std::nullopt;
    }
    std::vector<SyncOut::Output> read;
    for (const auto& item : *list)
    {
        if (! item.isObject())
        {
            error = "every output must be an object";
            return std::nullopt;
        }
        SyncOut::Output output;
        output.portId = item.getProperty ("portId", {}).toString();
        output.clock = static_cast<bool> (item.getProperty ("clock", false));
        output.timecode = static_cast<bool> (item.getProperty ("timecode", false));
        const auto latency = item.getProperty ("latencyMs", 0.0);
        // The type is tested before the conversions. isfinite is needed because NaN compares false
        // with everything and would pass the range test. Both ends belong to the range: 1000.0 and
        // -1000.0 are accepted, 1000.5 is not. One bad item discards the whole list, including
        // outputs already read.
        if (output.portId.isEmpty() || ! isNumber (latency) || ! std::isfinite ((double) latency) || std::abs ((double) latency) > 1000.0)
        {
            error = "every output needs a portId and a latencyMs within -1000..1000";
            return std::nullopt;
        }
        output.latencyMs = (double) latency;
        read.push_back (output);
    }
    return read;
}

juce::var makeSyncState (const SyncOut& sync, const juce::StringArray& failedPorts, const juce::String& error)
{
    juce::Array<juce::var> outputs;
    for (const auto& output : sync.getOutputs())
        outputs.add (makeObject ({ { "portId", output.portId },
                                   { "clock", output.clock },
                                   { "timecode", output.timecode },
                                   { "latencyMs", output.latencyMs } }));
    juce::Array<juce::var> ports;
    for (const auto& port : sync.availableOutputs())
        ports.add (makeObject ({ { "id", port.identifier }, { "name", port.name } }));

    auto state = makeObject ({ { "action", "SYNC_STATE" },
                               { "outputs", outputs },
                               { "availablePorts", ports },
                               { "frameRate", timecodeRateText (sync.getTimecodeRate()) },
                               { "offsetSeconds", sync.getTimecodeOffset() },
                               { "deviceLatencySamples", sync.getDeviceLatencySamples() },
                               { "droppedMessages", (juce::int64) sync.droppedMessages() } });
    // Left out when empty, so the presence of the field alone tells that a port failed.
    if (! failedPorts.isEmpty())
    {
        juce::Array<juce::var> failed;
        for (const auto& id : failedPorts)
            failed.add (id);
        state.getDynamicObject()->setProperty ("failedPorts", failed);
    }
    if (error.isNotEmpty())
        state.getDynamicObject()->setProperty ("error", error);
    return state;
}

juce::var makeLinkState (const LinkSync& link, const juce::String& error)
{
    // Runs on Link's thread for session changes and on the message thread for requests, so these
    // getters are called from both.
    auto state = makeObject ({ { "action", "LINK_STATE" },
                               { "enabled", link.isEnabled() },
                               { "peers", link.peers() },
                               { "tempo", link.sessionTempo() },
                               { "playing", link.sessionPlaying() },
                               { "quantum", link.getQuantum() },
                               { "startStopSync", link.isStartStopSync() },
                               { "followTempo", link.isFollowingTempo() } });
    if (error.isNotEmpty())
        state.getDynamicObject()->setProperty ("error", error);
    return state;
}

namespace
{
using SyncAnswer = std::function<void (const juce::StringArray& failedPorts, const juce::String& error)>;
using LinkAnswer = std::function<void (const juce::String& error)>;

// SET_TIMECODE_FORMAT: the frame rate and the offset, each only when given; nothing changes when
// either is refused.
void setTimecodeFormat (SyncOut& sync, const juce::var& m, const SyncAnswer& answer)
{
    std::optional<MtcGenerator::Rate> rate;
    if (m.hasProperty ("frameRate"))
    {
        const auto v = m["frameRate"];
        auto text = v.toString();
        if (isNumber (v))
        {
            // A number names the same rates; 29.97 is the drop-frame one.
            const auto d = (double) v;
            // Whole numbers go through int because a double's own text can read "25.0", which
            // matches no rate: 25.0 becomes "25". A fraction such as 23.976 becomes an empty text
            // and is refused below.
            text = std::abs (d - 29.97) < 1.0e-6 ? juce::String ("29.97") : d == std::round (d) ? juce::String ((int) d) : juce::String();
        }
        rate = timecodeRateFromText (text);
        if (! rate.has_value())
        {
            answer ({}, "frameRate must be 24, 25, 29.97df or 30");
            return;
        }
    }
    std::optional<double> offset;
    if (m.hasProperty ("offsetSeconds"))
    {
        const auto v = m["offsetSeconds"];
        if (! isNumber (v) || ! std::isfinite ((double) v) || std::abs ((double) v) > 86400.0)
        {
            answer ({}, "offsetSeconds must be a number within a day");
            return;
        }
        offset = (double) v;
    }
    // Both fields have passed by now. Setting the rate any earlier would leave it changed when the
    // offset is refused.
    if (rate.has_value())
        sync.setTimecodeRate (*rate);
    if (offset.has_value())
        sync.setTimecodeOffset (*offset);
    answer ({}, {});
}

// SET_LINK: the quantum (refused outside 0..64 beats, and then nothing changes), start/stop sync,
// following the session's tempo and joining or leaving, each only when given.
void setLink (LinkSync& link, const juce::var& m, const LinkAnswer& linkAnswer)
{
    std::optional<double> quantum;
    if (m.hasProperty ("quantum"))
    {
        const auto v = m["quantum"];
        if (! isNumber (v) || ! std::isfinite ((double) v) || (double) v < 0.0 || (double) v > 64.0)
        {
            linkAnswer ("quantum must be a number of beats within 0..64 (0: the bar)");
            return;
        }
        quantum = (double) v;
    }
    // The quantum is the one field that can be refused, so its check precedes every setter; the
    // flags below are simply converted to bool.
    if (quantum.has_value())
        link.setQuantum (*quantum);
    if (m.hasProperty ("startStopSync"))
        link.setStartStopSync (static_cast<bool> (m["startStopSync"]));
    if (m.hasProperty ("followTempo"))
        link.setFollowTempo (static_cast<bool> (m["followTempo"]));
    // Joining or leaving comes last, so a request that also carries settings has them in place
    // before the session is joined.
    if (m.hasProperty ("enabled"))
        link.enable (static_cast<bool> (m["enabled"]));
    linkAnswer ({});
}

// The MIDI clock and timecode outputs: each request answers SYNC_STATE.
void addClockAndTimecodeRows (DispatchTable& table, SyncOut& sync, const EventSink& sink)
{
    // The handlers run long after this function returns, so the sink is captured by value. With an
    // empty sink a request still takes effect, only without an answer.
    const SyncAnswer answer = [&sync, sink] (const juce::StringArray& failed, const juce::String& error)
    {
        if (sink)
            sink ("fromNative", makeSyncState (sync, failed, error));
    };

    table.add ("GET_SYNC_STATE", DispatchMode::inlineCall, [answer] (const juce::var&) { answer ({}, {}); });

    table.add ("SET_SYNC_OUTPUTS", DispatchMode::inlineCall, [&sync, answer] (const juce::var& m)
    {
        juce::String error;
        const auto outputs = readSyncOutputs (m.getProperty ("outputs", {}), error);
        if (! outputs.has_value())
        {
            answer ({}, error);
            return;
        }
        // setOutputs runs before the state is built, as its result is an argument of the answer;
        // the event therefore shows the new outputs together with the ports that failed.
        answer (sync.setOutputs (*outputs), {});
    });

    table.add ("SET_TIMECODE_FORMAT", DispatchMode::inlineCall, [&sync, answer] (const juce::var& m) { setTimecodeFormat (sync, m, answer); });
}

// The Link session: each request, and each change of the session, answers LINK_STATE.
void addLinkRows (DispatchTable& table, LinkSync& link, const EventSink& sink)
{
    const LinkAnswer linkAnswer = [&link, sink] (const juce::String& error)
    {
        if (sink)
            sink ("fromNative", makeLinkState (link, error));
    };
    // The session's own changes come on Link's thread; the sink takes events from any thread.
    link.setOnChange ([linkAnswer] { linkAnswer ({}); });

    table.add ("GET_LINK_STATE", DispatchMode::inlineCall, [linkAnswer] (const juce::var&) { linkAnswer ({}); });
    table.add ("SET_LINK", DispatchMode::inlineCall, [&link, linkAnswer] (const juce::var& m) { setLink (link, m, linkAnswer); });
}
} // namespace

void registerSyncActions (DispatchTable& table, SyncOut& sync, EventSink sink)
{
    // Both sets of rows work on one engine: the Link session is the one `sync` owns or refers to,
    // not a separate object.
    addClockAndTimecodeRows (table, sync, sink);
    addLinkRows (table, sync.getLink(), sink);
}
} // namespace quorvelle
