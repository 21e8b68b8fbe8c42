// The engine's side of the pads: the hooks through which the pad bank reaches the engine (readers,
// the message thread while the engine lives, events, the export guard, the solo state and the
// slots' levels).
#include "audio/engine/EngineWiring.h"

namespace quorvelle
{
PadBank::Client EngineWiring::padClient (AudioEngine& engine)
{
    PadBank::Client hooks;
    hooks.createReader = [&engine] (const juce::String& file) { return engine.loads.createReader (file); };
    hooks.post = [alive = engine.life.weak] (std::function<void()> work) { post (alive, std::move (work)); };
    hooks.postAfter = [alive = engine.life.weak] (int ms, std::function<void()> work) { callAfter (alive, ms, std::move (work)); };
    hooks.sendEvent = [&engine] (const juce::var& event) { engine.sendEvent (event); };
    hooks.runAfterExport = [&engine] (std::function<void()> work) { engine.runAfterExport (std::move (work)); };
    hooks.soloSilence = [&engine] { return engine.mixer.anySolo(); };
    hooks.baseGain = [&engine] (int slot) -> float& { return slot == 2 ? engine.mixer.pad2BaseGain : engine.mixer.pad1BaseGain; };
    return hooks;
}
} // namespace quorvelle
