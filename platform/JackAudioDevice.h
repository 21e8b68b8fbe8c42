#pragma once

// The "JACK" audio device type, in place of the framework's.
//
// Every call libjack makes on its own threads (a server that went away, a port connection made
// from outside) only sets a flag; a timer on the message thread reads the flags and does the work
// (closing the device, telling the device manager). Nothing libjack can still call is destroyed
// before jack_client_close has returned, so a server that stops or restarts while the device is
// open, closing or being deleted never reaches freed memory. A client is closed only when libjack
// cannot be handling a notification on it (its server gone and its notification thread ended, or
// its server still cycling), and the type lists the server through one client of its own that
// stays open while the server runs, rather than one per scan.
//
// libjack's own error and info lines (a probe for a server that is not running prints several)
// never reach the standard streams: they go to the sink set with setJackMessageSink, or nowhere.

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

namespace quorvelle::platform
{
// Makes a new "JACK" device type. Its devices are the clients that have audio ports on the
// running server ("system" for the server's own); the device's ports are named out_N and in_N on
// a client named `clientName` (the server appends a number when the name is taken).
std::unique_ptr<juce::AudioIODeviceType> createJackAudioDeviceType (const juce::String& clientName = "quorvelle");

// A device manager whose system types are ALSA and our JACK type (never the framework's JACK
// type, whose device libjack's threads could still call after it was deleted). libjack's lines
// are quietened before the first probe.
class SystemAudioDeviceManager : public juce::AudioDeviceManager
{
protected:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;
};

// Where libjack's error and info lines go, on whichever thread libjack prints them. The sink must
// not call libjack. An empty sink drops them. Installs libjack's handlers on first use.
void setJackMessageSink (std::function<void (const juce::String&)> sink);

// Installs libjack's handlers (with the current sink) without changing the sink: call it before
// anything in the process probes for a server.
void quietJackMessages();
} // namespace quorvelle::platform
