// MIDI outputs for engine tests: two ports whose messages are kept with their sample stamps.
#pragma once

#include "audio/engine/Midi.h"
#include "platform/TimedMidiOutput.h"

#include <map>
#include <memory>
#include <mutex>

namespace quorvelle::test
{
// Two outputs whose ports keep every message with its sample stamp.
class RecordingPorts final : public platform::MidiPortSystem
{
public:
    std::vector<platform::MidiPortInfo> getAvailableOutputs() override { return { { "clock-out", "Clock" }, { "mtc-out", "Timecode" } }; }
    std::vector<platform::MidiPortInfo> getAvailableInputs() override { return {}; }
    std::unique_ptr<platform::MidiOutputPort> openOutput (const juce::String& id) override
    {
        if (id != "clock-out" && id != "mtc-out")
            return nullptr;
        auto port = std::make_unique<platform::RecordingMidiOutputPort> (platform::MidiPortInfo { id, id });
        const std::lock_guard<std::mutex> g (lock);
        opened[id] = port.get();
        return port;
    }
    std::unique_ptr<platform::MidiInputPort> openInput (const juce::String&, platform::MidiInputHandler*) override { return nullptr; }

    platform::RecordingMidiOutputPort* port (const juce::String& id)
    {
        const std::lock_guard<std::mutex> g (lock);
        return opened[id];
    }

private:
    std::mutex lock;
    std::map<juce::String, platform::RecordingMidiOutputPort*> opened;
};

// Installed before the fixture builds its engine.
struct RecordingPortsFirst
{
    RecordingPortsFirst() { Midi::useMidiPortSystemForNextEngine (ports); }
    std::shared_ptr<RecordingPorts> ports = std::make_shared<RecordingPorts>();
};
} // namespace quorvelle::test
