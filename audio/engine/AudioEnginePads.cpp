// The engine's side of the pads: the hooks through which the pad bank reaches the engine (readers,
// the message thread while the engine lives, events, the export guard, the solo state and the
// slots' levels), and the pads' share of the memory diagnostics.
#include "audio/engine/AudioEngine.h"

namespace quorvelle
{
PadBank::Client AudioEngine::padClient()
{
    PadBank::Client hooks;
    hooks.createReader = [this] (const juce::String& file) { return createReader (file); };
    hooks.post = [weak = padToken] (std::function<void()> work)
    {
        juce::MessageManager::callAsync ([weak, work = std::move (work)]
        {
            if (weak.lock() != nullptr)
                work();
        });
    };
    hooks.postAfter = [weak = padToken] (int ms, std::function<void()> work)
    {
        juce::Timer::callAfterDelay (ms, [weak, work = std::move (work)]
        {
            if (weak.lock() != nullptr)
                work();
        });
    };
    hooks.sendEvent = [this] (const juce::var& event) { sendEvent (event); };
    hooks.runAfterExport = [this] (std::function<void()> work) { runAfterExport (std::move (work)); };
    hooks.soloSilence = [this] { return mixer.anySolo(); };
    hooks.baseGain = [this] (int slot) -> float& { return slot == 2 ? mixer.pad2BaseGain : mixer.pad1BaseGain; };
    return hooks;
}

void AudioEngine::addPadMemoryUsage (EngineMemoryUsage& usage) const
{
    const auto use = pads.getMemoryUse();
    usage.padsBytes += use.residentBytes;
    usage.padRingBytes += use.ringBytes;
}
} // namespace quorvelle
