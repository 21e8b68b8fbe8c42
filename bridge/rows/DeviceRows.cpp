// The audio device rows: the device list, the driver, device, rate and buffer size changes, and the
// device's own control panel. The changes are held by the engine gate, take the engine back from
// an export and run posted; a rate or size outside its range is refused at dispatch.
#include "bridge/rows/Rows.h"

#include "bridge/DeviceRequests.h"

namespace quorvelle
{
using namespace rows;

namespace
{
// A number in range is posted to the engine; anything else is logged and dropped at dispatch.
template <typename Read, typename Apply>
DispatchTable::Row checkedSetterRow (EngineOperations* e, const char* name, const char* key, Read read, const char* refusal, Apply apply)
{
    return postedRow (name, gated, takesEngine, [e, key, read, refusal, apply] (const RequestFields& f) -> std::function<void()>
    {
        const auto value = f.value (key);
        if (const auto accepted = read (value))
            return [e, apply, v = *accepted] { apply (*e, v); };
        e->debugLog (refusal + value.toString());
        return {};
    });
}
} // namespace

void addDeviceRows (DispatchTable& table, EngineOperations& engine)
{
    auto* const e = &engine;
    table.add (inlineRow ("GET_AUDIO_DEVICES", ungated, leavesExport, [e] (const RequestFields&) { e->sendAudioDeviceList(); }));
    table.add (postedRow ("SET_AUDIO_DRIVER", gated, takesEngine, [e] (const RequestFields& f)
    {
        return [e, driver = f.value ("driver").toString()] { e->setAudioDriver (driver); };
    }));
    table.add (postedRow ("SET_AUDIO_DEVICE", gated, takesEngine, [e] (const RequestFields& f)
    {
        return [e, device = f.value ("device").toString()] { e->setAudioDevice (device); };
    }));
    table.add (checkedSetterRow (e, "SET_SAMPLE_RATE", "sampleRate", readRequestedSampleRate, "[CFG-FIX] SET_SAMPLE_RATE ignorado: rate invalido=",
                                 [] (EngineOperations& engine, double rate) { engine.setDeviceSampleRate (rate); }));
    table.add (checkedSetterRow (e, "SET_BUFFER_SIZE", "bufferSize", readRequestedBufferSize, "[CFG-FIX] SET_BUFFER_SIZE ignorado: size invalido=",
                                 [] (EngineOperations& engine, int size) { engine.setDeviceBufferSize (size); }));
    table.add (postedRow ("OPEN_ASIO_PANEL", gated, takesEngine, [e] (const RequestFields&) { return [e] { e->showDeviceControlPanel(); }; }));
}
} // namespace quorvelle
