// The engine's side of the pads: the hooks through which the pad bank reaches the engine (readers,
// the message thread while the engine lives, events, the export guard, the solo state and the
// slots' levels).
#include "audio/engine/EngineWiring.h"
#include "audio/loading/DecodeMemory.h"

namespace quorvelle
{
PadBank::Client EngineWiring::padClient (AudioEngine& engine, PadParts parts)
{
    PadBank::Client hooks;
    // A pad's length is counted to its end: whether it is read whole or streamed is decided after
    // the open, by its own claim, so the open claims no whole decode.
    hooks.createReader = [parts] (const juce::String& file, const std::function<bool()>& shouldStop)
    {
        StemOpenOptions streamed;
        streamed.claimsWholeDecode = false;
        return parts.loads.createReader (file, shouldStop, &streamed);
    };
    hooks.post = [alive = parts.alive] (std::function<void()> work) { post (alive, std::move (work)); };
    hooks.postAfter = [alive = parts.alive] (int ms, std::function<void()> work) { callAfter (alive, ms, std::move (work)); };
    hooks.sendEvent = [&engine] (const juce::var& event) { engine.sendEvent (event); };
    hooks.runAfterExport = [&engine] (std::function<void()> work) { engine.runAfterExport (std::move (work)); };
    hooks.soloSilence = [parts] { return parts.mixer.anySolo(); };
    hooks.baseGain = [parts] (int slot) -> float& { return slot == 2 ? parts.mixer.pad2BaseGain : parts.mixer.pad1BaseGain; };
    return hooks;
}
} // namespace quorvelle
