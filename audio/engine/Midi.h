#pragma once

#include "platform/MidiPorts.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace quorvelle
{
// One MIDI output bus as the front end sends it.
struct MidiBus
{
    juce::String busId, portId; // an empty portId: unassigned
    int channel = 0;            // 1-16 as the front end sends it
    bool enabled = false;
};

// One cue marker of the song (held for the front end, never played here).
struct MidiMarker
{
    juce::String id;
    double time = 0.0;
    juce::String busId, messageType;
    int value = 0, velocity = 0;
    bool disableOnLoop = false;
};

// The engine's MIDI: the output ports and buses, the master switch, raw and cue messages, the
// song's cue markers, the input ports and the queue that carries input messages from the drivers'
// threads to the message thread.
//
// Threads: every operation runs on the message thread under `midiLock`, except
// `queueIncomingMessage`, which runs on a driver's thread, takes only `midiInputQueueLock` and posts
// at most one drain at a time. The disconnected notice and the drain are posted, never sent under
// `midiLock`.
// Owns: the port system, the open outputs and inputs, the buses, the markers, the master switch and
// the input queue.
class Midi
{
public:
    // How the part reaches its engine.
    struct Hooks
    {
        std::function<void (const juce::var&)> sendEvent; // message thread, now
        std::function<void (const juce::var&)> postEvent; // message thread, later
        // Any thread: posts `work` to the message thread, dropped once the engine is gone; false
        // when there is no message loop.
        std::function<bool (std::function<void()>)> postGuarded;
        bool hasEventSink = false;
    };

    // `inputHandler` receives the open inputs' messages (the engine, which hands them back here).
    Midi (Hooks hooks, platform::MidiInputHandler& inputHandler);

    void sendMidiDevicesList();
    void setMidiBuses (const juce::var& buses);
    void setMidiMaster (bool enabled);
    void sendMidiMessage (int channel, const juce::String& type, int value, int subValue);
    void sendMidiCueNow (const juce::String& busId, const juce::String& messageType, int value, int velocity);
    void notifyMidiBusDisconnected (const juce::String& busId, const juce::String& reason);
    void updateMidiCues (const juce::var& cues);
    std::vector<MidiMarker> getMidiCues() const;

    void sendMidiInputDevicesList();
    void enableMidiInput (const juce::String& deviceId);
    void disableMidiInput (const juce::String& deviceId);
    // Stops and closes every input, so that no driver callback runs after it returns.
    void closeAllInputs();
    // A driver's thread: filters the message and queues it for the posted drain.
    void queueIncomingMessage (platform::MidiInputPort* source, const juce::MidiMessage& message);

    // The port system every MIDI output of the engine opens from (the sync outputs share it).
    std::shared_ptr<platform::MidiPortSystem> portSystem() const { return midiPorts; }

    // The ports the next engine constructed takes (tests); without one it takes the system's.
    static void useMidiPortSystemForNextEngine (std::shared_ptr<platform::MidiPortSystem> ports);

private:
    struct MidiInputMessage
    {
        juce::String deviceId;
        int status = 0, data1 = 0, data2 = 0;
    };
    static std::shared_ptr<platform::MidiPortSystem> takeMidiPortSystem();
    void drainMidiInput();

    const Hooks hooks;
    platform::MidiInputHandler& inputHandler;

    juce::CriticalSection midiLock;
    bool midiMasterEnabled = false;
    // The ports come from this system; the inputs are closed before it goes.
    std::shared_ptr<platform::MidiPortSystem> midiPorts { takeMidiPortSystem() };
    std::map<juce::String, std::unique_ptr<platform::MidiOutputPort>> midiOutputs;
    std::unordered_set<std::string> notifiedDisconnectedBuses;
    std::map<juce::String, std::unique_ptr<platform::MidiInputPort>> midiInputs;
    std::map<juce::String, MidiBus> midiBuses;
    std::vector<MidiMarker> midiCues;

    std::mutex midiInputQueueLock;
    std::vector<MidiInputMessage> midiInputQueue; // under midiInputQueueLock
    bool midiInputDrainPosted = false;            // under midiInputQueueLock

    JUCE_DECLARE_NON_COPYABLE (Midi)
};
} // namespace quorvelle
