// The rows of the engine's action families, each family a free function that adds its rows to the
// table. Every row reaches the engine through `engine`; the gate and export columns are the
// dispatcher's to apply. Message thread.
#pragma once

#include "audio/engine/EngineOperations.h"
#include "bridge/DispatchTable.h"
#include "bridge/rows/RowFields.h"
#include "platform/EventSink.h"

#include <functional>

namespace quorvelle
{
// What the rows need beyond the engine: where events go and the storage root in force.
struct RowServices
{
    EventSink sink;
    std::function<juce::File()> storageRoot;
};

// TRANSPORT_CONTROL and its commands, tempo and key, the full reset.
void addTransportRows (DispatchTable& table, EngineOperations& engine);
// LOAD_SONG, the preload and its activation, the load's and the preload's cancels.
void addSongRows (DispatchTable& table, EngineOperations& engine, const RowServices& services);
// Click sections.
void addClickSectionRows (DispatchTable& table, EngineOperations& engine);
// Count-ins, count jumps, count voices and the overlap hand-over.
void addCountRows (DispatchTable& table, EngineOperations& engine);
// Timing data of the click, count-in and cue sources, and the indications.
void addTimingRows (DispatchTable& table, EngineOperations& engine, const RowServices& services);
// Levels, mutes, solos, sources and the guide state.
void addMixerRows (DispatchTable& table, EngineOperations& engine);
// Output routing and the split monitor.
void addRoutingRows (DispatchTable& table, EngineOperations& engine);
// The two pad slots, the pad master stage and the pad cache.
void addPadRows (DispatchTable& table, EngineOperations& engine);
// The audio device: list, driver, device, rate, buffer size, control panel.
void addDeviceRows (DispatchTable& table, EngineOperations& engine);
// MIDI ports, buses, messages, cues and inputs.
void addMidiRows (DispatchTable& table, EngineOperations& engine);
// The stretch cache: start-up garbage collection, one song's cache, every cache.
void addStretchCacheRows (DispatchTable& table, EngineOperations& engine);
// The mix export: EXPORT_MIX reads the job and hands it to the engine (its refusals answer through
// `sink`); EXPORT_MIX_CANCEL asks the running render to stop.
void addExportRows (DispatchTable& table, EngineOperations& engine, const EventSink& sink);

// The records of the actions, read from their JSON requests with the records' own defaults for
// every field the request leaves out.
PlayRequest readPlayRequest (const row_fields::RequestFields& f);
PreloadActivationRequest readPreloadActivation (const row_fields::RequestFields& f);
ClickSectionRequest readClickSection (const row_fields::RequestFields& f);
PreloadSongRequest readPreloadSong (const row_fields::RequestFields& f);
TrackLevel readTrackLevel (const row_fields::RequestFields& f);
StandaloneCountInRequest readStandaloneCountIn (const row_fields::RequestFields& f);
CountRegionVoiceRequest readCountRegionVoice (const row_fields::RequestFields& f);
CountJumpTempo readCountJumpTempo (const row_fields::RequestFields& f);
OverlapTransitionRequest readOverlapTransition (const row_fields::RequestFields& f);

// A command of TRANSPORT_CONTROL read into its engine call; empty for a command nobody knows.
using EngineCall = std::function<void (EngineOperations&)>;
EngineCall readTransportCommand (const juce::String& command, const row_fields::RequestFields& f);

// The words the families write their rows in.
namespace rows
{
using row_fields::RequestFields;
constexpr auto gated = EngineGate::holds;
constexpr auto ungated = EngineGate::open;
constexpr auto takesEngine = ExportRule::takesEngine;
constexpr auto leavesExport = ExportRule::leavesExport;

// A row that runs inside the dispatcher.
inline DispatchTable::Row inlineRow (const char* name, EngineGate gate, ExportRule takeover,
                                     std::function<void (const RequestFields&)> work)
{
    return { name, DispatchMode::inlineCall, gate, takeover, [work = std::move (work)] (const juce::var& m) { work (RequestFields { m }); }, {} };
}

// A row whose reader runs at dispatch and returns the call to post (none: refused).
inline DispatchTable::Row postedRow (const char* name, EngineGate gate, ExportRule takeover,
                                     std::function<std::function<void()> (const RequestFields&)> read)
{
    return { name, DispatchMode::readThenPost, gate, takeover, {}, [read = std::move (read)] (const juce::var& m) { return read (RequestFields { m }); } };
}
// Adds inline rows that share their gate and export columns: `add (name, work)`.
inline auto inlineRowsWith (DispatchTable& table, EngineGate gate, ExportRule takeover)
{
    return [&table, gate, takeover] (const char* name, std::function<void (const RequestFields&)> work)
    { table.add (inlineRow (name, gate, takeover, std::move (work))); };
}
} // namespace rows
} // namespace quorvelle
