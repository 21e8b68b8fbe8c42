// TRANSPORT_CONTROL and its commands, the tempo, the key and the full reset. TRANSPORT_CONTROL is
// read at dispatch (its two arrival lines logged there) and its command posted; a command nobody
// knows posts nothing.
#include "bridge/rows/Rows.h"
#include "platform/VarNumber.h"

#include <algorithm>
#include <iterator>

namespace quorvelle
{
using namespace rows;

// Passes the current value of each member as the default of its own read, so a missing field keeps
// what PlayRequest starts with. A request holding just "countInBpm" changes r.count.bpm and
// nothing else. A new field should follow the same pattern, which keeps the defaults in one place,
// the struct.
PlayRequest readPlayRequest (const RequestFields& f)
{
    PlayRequest r;
    r.fromStart = f.flag ("fromStart", r.fromStart);
    r.forceCountIn = f.flag ("forceCountIn", r.forceCountIn);
    r.startPosition = f.real ("startPosition", r.startPosition);
    r.sectionKey = f.text ("sectionKey", r.sectionKey);
    r.sectionPreRoll = f.flag ("sectionPreRoll", r.sectionPreRoll);
    r.count.bpm = f.real ("countInBpm", r.count.bpm);
    r.count.numerator = f.integer ("countInNumerator", r.count.numerator);
    r.count.denominator = f.integer ("countInDenominator", r.count.denominator);
    r.count.truncateSec = f.real ("countInTruncateSec", r.count.truncateSec);
    return r;
}

namespace
{
// One row of the command table. The work is split in two: read takes the fields out of the request
// at dispatch, and the EngineCall it returns carries those values and meets the engine later.
struct TransportCommand
{
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. The lambdas
    // they return can, and must capture by value, because the request may be gone when they run.
    EngineCall (*read) (const RequestFields& f);
};

// Every command of TRANSPORT_CONTROL (exact, case-sensitive names).
const TransportCommand transportCommands[] = {
    { "PLAY", [] (const RequestFields& f) -> EngineCall { return [r = readPlayRequest (f)] (EngineOperations& e) { e.play (r); }; } },
    { "STOP", [] (const RequestFields&) -> EngineCall { return [] (EngineOperations& e) { e.stop(); }; } },
    { "PAUSE", [] (const RequestFields&) -> EngineCall { return [] (EngineOperations& e) { e.pause(); }; } },
    { "RESUME", [] (const RequestFields&) -> EngineCall { return [] (EngineOperations& e) { e.resume(); }; } },
    { "SET_LOOP_REGION", [] (const RequestFields& f) -> EngineCall
      { return [s = f.real ("start"), t = f.real ("end"), a = f.flag ("active")] (EngineOperations& e) { e.setLoopRegion (s, t, a); }; } },
    { "SET_BOUNDARY_SEEK", [] (const RequestFields& f) -> EngineCall
      {
          // The lambda holds three numbers and flags already converted, not the request. The
          // engine therefore gets trigger, target and active state from one and the same message.
          return [t = f.real ("triggerTime"), p = f.real ("targetPosition"), a = f.flag ("active")] (EngineOperations& e)
          { e.setBoundarySeek (t, p, a); };
      } },
    { "SET_BOUNDARY_SEEK_SA", [] (const RequestFields& f) -> EngineCall
      {
          // Takes the same three fields as SET_BOUNDARY_SEEK and differs in the engine method it
          // calls, so a change to the field names has to be made in both rows.
          return [t = f.real ("triggerTime"), p = f.real ("targetPosition"), a = f.flag ("active")] (EngineOperations& e)
          { e.setBoundarySeekSA (t, p, a); };
      } },
    { "SEEK", [] (const RequestFields& f) -> EngineCall
      { return [p = platform::numberOf (f.value ("position"))] (EngineOperations& e) { e.seek (p); }; } },
    { "LOOP_SEEK", [] (const RequestFields& f) -> EngineCall
      { return [p = platform::numberOf (f.value ("position"))] (EngineOperations& e) { e.loopSeek (p); }; } },
    { "FADE_OUT", [] (const RequestFields& f) -> EngineCall
      { return [d = static_cast<float> (platform::numberOf (f.value ("duration")))] (EngineOperations& e) { e.emitFadeDiag (true, d); }; } },
    { "FADE_IN", [] (const RequestFields& f) -> EngineCall
      { return [d = static_cast<float> (platform::numberOf (f.value ("duration")))] (EngineOperations& e) { e.emitFadeDiag (false, d); }; } },
};
} // namespace

// Returns an empty EngineCall when no name matches, so the caller has to test the result before
// calling it. "PLAY" gives a call, "play" gives the empty one.
EngineCall readTransportCommand (const juce::String& command, const RequestFields& f)
{
    const auto* found = std::find_if (std::begin (transportCommands), std::end (transportCommands),
                                      [&command] (const TransportCommand& c) { return command == c.name; });
    return found == std::end (transportCommands) ? EngineCall() : found->read (f);
}

void addTransportRows (DispatchTable& table, EngineOperations& engine)
{
    auto* const e = &engine;
    table.add (postedRow ("TRANSPORT_CONTROL", gated, takesEngine, [e] (const RequestFields& f) -> std::function<void()>
    {
        const auto command = f.value ("command").toString();
        // Both lines are logged before the command is looked up, so an unknown command still
        // leaves a trace although nothing is posted for it.
        e->debugLog ("Native: TRANSPORT_CONTROL " + command);
        e->debugLog ("[BRIDGE-IN] TRANSPORT_CONTROL " + command
                     + " arrived (correlates with [INIT-FLOW] timestamps to detect race with initialise())");
        // The call is a local of this handler, so it is moved into the posted function, which then
        // owns it together with the values read from the request.
        if (auto call = readTransportCommand (command, f))
            return [e, call = std::move (call)] { call (*e); };
        return {};
    }));
    table.add (inlineRow ("SET_BPM", gated, takesEngine, [e] (const RequestFields& f)
    {
        const auto received = f.value ("bpm");
        const auto bpm = platform::numberOf (received);
        // Logs the value as it arrived, before conversion, beside the tempo the engine still has.
        // This line must stay above setBpm, or both would show the new tempo. With "120" arriving
        // at 100 BPM it reads SET_BPM=120 and engineCurBpm=100.0.
        e->debugLog ("[BPM-INCOMING] frontend SET_BPM=" + received.toString() + " | engineCurBpm=" + juce::String (e->getCurrentBpm(), 1));
        e->debugLog ("Native: SET_BPM " + juce::String (bpm));
        e->setBpm (bpm);
    }));
    table.add (inlineRow ("SET_PITCH", gated, takesEngine, [e] (const RequestFields& f)
    {
        // Narrowed to float before logging, so the log shows the very value the engine receives.
        const auto pitch = static_cast<float> (f.real ("pitch"));
        e->debugLog ("Native: SET_PITCH " + juce::String (pitch));
        e->setPitch (pitch);
    }));
    table.add (inlineRow ("APPLY_STRETCH", ungated, takesEngine, [e] (const RequestFields& f)
    {
        // A missing "bpm" counts as 120 and missing "semitones" as no shift. Both go to the engine
        // in one call, so a request with one of them also sets the other to its default.
        const auto bpm = f.real ("bpm", 120.0);
        const auto semitones = static_cast<float> (f.real ("semitones", 0.0));
        e->debugLog ("Native: APPLY_STRETCH bpm=" + juce::String (bpm) + " semitones=" + juce::String (semitones));
        e->applyStretch (bpm, semitones);
    }));
    table.add (postedRow ("FULL_RESET", ungated, takesEngine, [e] (const RequestFields&) { return [e] { e->fullReset(); }; }));
}
} // namespace quorvelle
