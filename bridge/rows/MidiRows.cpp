// The MIDI rows: port lists, buses, the master switch, raw and cue messages, the song's cue markers
// and the inputs. All inline; none of them waits for the engine or takes it back from an export.
#include "bridge/rows/Rows.h"

namespace quorvelle
{
using namespace rows;

void addMidiRows (DispatchTable& table, EngineOperations& engine)
{
    auto* const e = &engine;
    const auto midiRow = inlineRowsWith (table, ungated, leavesExport);
    using namespace row_fields;
    const auto integer = [] (const juce::var& message, const char* key) { return static_cast<int> (message.getProperty (key, 0)); };
    midiRow ("GET_MIDI_DEVICES", [e] (const RequestFields&) { e->sendMidiDevicesList(); });
    midiRow ("GET_MIDI_INPUT_DEVICES", [e] (const RequestFields&) { e->sendMidiInputDevicesList(); });
    midiRow ("SET_MIDI_MASTER", [e] (const RequestFields& f) { e->setMidiMaster (static_cast<bool> (f.request.getProperty ("enabled", false))); });
    midiRow ("SET_MIDI_BUSES", [e] (const RequestFields& f)
    {
        if (f.request.hasProperty ("buses"))
            e->setMidiBuses (f.request["buses"]);
    });
    midiRow ("UPDATE_MIDI_CUES", [e] (const RequestFields& f)
    {
        if (f.request.hasProperty ("cues") && ! listExceeds (f.request["cues"], limits::midiCues, "UPDATE_MIDI_CUES.cues"))
            e->updateMidiCues (f.request["cues"]);
    });
    midiRow ("ENABLE_MIDI_INPUT", [e] (const RequestFields& f) { e->enableMidiInput (text (f.request, "deviceId")); });
    midiRow ("DISABLE_MIDI_INPUT", [e] (const RequestFields& f) { e->disableMidiInput (text (f.request, "deviceId")); });
    midiRow ("SEND_MIDI_MESSAGE", [e, integer] (const RequestFields& f)
    {
        e->sendMidiMessage (integer (f.request, "channel"), text (f.request, "type"), integer (f.request, "value"), integer (f.request, "subValue"));
    });
    midiRow ("SEND_MIDI_CUE_NOW", [e, integer] (const RequestFields& f)
    {
        e->sendMidiCueNow (text (f.request, "busId"), text (f.request, "messageType"), integer (f.request, "value"), integer (f.request, "velocity"));
    });
}
} // namespace quorvelle
