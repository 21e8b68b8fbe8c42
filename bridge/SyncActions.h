#pragma once

#include "audio/engine/SyncOut.h"
#include "bridge/DispatchTable.h"
#include "platform/EventSink.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace quorvelle
{
// The sync rows of the bridge, all inline on the message thread; each answers with SYNC_STATE:
// - "GET_SYNC_STATE": the state as it is;
// - "SET_SYNC_OUTPUTS" {"outputs": [{"portId", "clock", "timecode", "latencyMs"}]}: the MIDI
//   outputs that carry MIDI clock and/or MIDI timecode (at most 8; "latencyMs", -1000..1000, sends
//   that output's messages earlier by as much); ports that cannot be opened are named in
//   "failedPorts";
// - "SET_TIMECODE_FORMAT" {"frameRate": "24" | "25" | "29.97df" | "30", "offsetSeconds"}: either
//   field may be left out.
// A request that cannot be read changes nothing and SYNC_STATE carries its "error".
// And the Link rows, each answered with LINK_STATE, which also comes whenever the session's peers,
// tempo or start/stop state change:
// - "GET_LINK_STATE";
// - "SET_LINK" {"enabled", "quantum" (beats, 0: the song's bar), "startStopSync", "followTempo"}: any
//   may be left out. With "startStopSync", a start waits for the session's next bar while a peer
//   shares it, and a peer's start and stop start and stop the song; with "followTempo" (off unless
//   asked) the session's tempo becomes the live tempo while the song stands.
void registerSyncActions (DispatchTable& table, SyncOut& sync, EventSink sink);

// LINK_STATE: {"enabled", "peers", "tempo", "playing", "quantum", "startStopSync", "followTempo"}, with
// "error" when given.
juce::var makeLinkState (const LinkSync& link, const juce::String& error = {});

// "24", "25", "29.97df" (also "29.97"), "30"; nothing for anything else.
std::optional<MtcGenerator::Rate> timecodeRateFromText (const juce::String& text);
juce::String timecodeRateText (MtcGenerator::Rate rate);

// SYNC_STATE: {"outputs": [{"portId", "clock", "timecode", "latencyMs"}], "availablePorts": [{"id",
// "name"}], "frameRate", "offsetSeconds", "deviceLatencySamples", "droppedMessages"}, with
// "failedPorts" and "error" when given.
juce::var makeSyncState (const SyncOut& sync, const juce::StringArray& failedPorts = {}, const juce::String& error = {});

// Reads SET_SYNC_OUTPUTS's "outputs"; nothing (and `error` set) when it cannot.
std::optional<std::vector<SyncOut::Output>> readSyncOutputs (const juce::var& outputs, juce::String& error);
} // namespace quorvelle
