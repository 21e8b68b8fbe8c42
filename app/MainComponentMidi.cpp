// The MIDI rows of the dispatcher: port lists, buses, the master switch, raw and cue messages, the
// song's cue markers and the inputs. All inline; none of them waits for the engine.
#include "app/MainComponent.h"
#include "app/RowFields.h"

namespace quorvelle
{
// Each row unpacks its request and makes at most one engineOperations call. The table keeps the
// lambdas after this function returns, and they hold `this`, so no row may run once the component
// is gone.
void MainComponent::registerMidiActions()
{
    using namespace row_fields;
    // A missing key reads as 0 and a fraction is cut, so 64.9 gives 64. No range is tested here.
    const auto integer = [] (const juce::var& message, const char* key) { return static_cast<int> (message.getProperty (key, 0)); };
    const auto inlineRow = [this] (const char* action, std::function<void (const juce::var&)> work)
    {
        dispatchTable.add (action, DispatchMode::inlineCall, std::move (work));
    };

    inlineRow ("GET_MIDI_DEVICES", [this] (const juce::var&) { engineOperations.sendMidiDevicesList(); });
    inlineRow ("GET_MIDI_INPUT_DEVICES", [this] (const juce::var&) { engineOperations.sendMidiInputDevicesList(); });
    inlineRow ("SET_MIDI_MASTER", [this] (const juce::var& m) { engineOperations.setMidiMaster (static_cast<bool> (m.getProperty ("enabled", false))); });
    inlineRow ("SET_MIDI_BUSES", [this] (const juce::var& m)
    {
        // Without "buses" no call is made, so a request that lacks the field cannot clear the
        // list; an empty list that is present does go through.
        if (m.hasProperty ("buses"))
            engineOperations.setMidiBuses (m["buses"]);
    });
    inlineRow ("UPDATE_MIDI_CUES", [this] (const juce::var& m)
    {
        // An over-long list is dropped whole, not cut to the cap.
        if (m.hasProperty ("cues") && ! listExceeds (m["cues"], limits::midiCues, "UPDATE_MIDI_CUES.cues"))
            engineOperations.updateMidiCues (m["cues"]);
    });
    inlineRow ("ENABLE_MIDI_INPUT", [=, this] (const juce::var& m) { engineOperations.enableMidiInput (text (m, "deviceId")); });
    inlineRow ("DISABLE_MIDI_INPUT", [=, this] (const juce::var& m) { engineOperations.disableMidiInput (text (m, "deviceId")); });
    inlineRow ("SEND_MIDI_MESSAGE", [=, this] (const juce::var& m)
    {
        // The three integers share a type, so swapping two of them would still compile.
        engineOperations.sendMidiMessage (integer (m, "channel"), text (m, "type"), integer (m, "value"), integer (m, "subValue"));
    });
    inlineRow ("SEND_MIDI_CUE_NOW", [=, this] (const juce::var& m)
    {
        engineOperations.sendMidiCueNow (text (m, "busId"), text (m, "messageType"), integer (m, "value"), integer (m, "velocity"));
    });
}
} // namespace quorvelle
