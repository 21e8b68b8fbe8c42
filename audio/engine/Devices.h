#pragma once

#include "audio/engine/CheckedPropertiesFile.h"
#include "audio/graph/SongTransportSource.h"
#include "platform/JackAudioDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <memory>

namespace quorvelle
{
class ZeroLatencyResamplingSource;

// What the devices need of the song side and of the engine around them. The engine implements it;
// tests put a scripted song side in its place.
// Threads: the calls come on the message thread, or on the start-up thread while it opens the
// device (the message thread is held then).
struct DeviceClient
{
    virtual ~DeviceClient() = default;

    // The song transport (playing state, position); null when there is none.
    virtual SongTransportSource* songTransport() = 0;
    // Stops a playing song ahead of a device change and returns it to the start.
    virtual void stopSong() = 0;
    // Pauses where the song is, the click and a count too (the device was lost).
    virtual void pauseSong() = 0;
    // Stops the song's transport where it is, through the transport's machine (nothing else of
    // the song changes), and starts it again there once the device's outputs are open.
    virtual void haltSong() = 0;
    virtual void restartSong() = 0;
    // True while a count-in runs (a count with the song transport stopped counts as playing).
    virtual bool countInRunning() = 0;
    // Puts the song's sources back on the paused transport's position after a device re-prepared
    // them (some rewind on prepare).
    virtual void reseatSong() = 0;
    // The active song's resampler, null while no song is active.
    virtual ZeroLatencyResamplingSource* songResampler() = 0;
    virtual double sessionSampleRate() = 0;
    // The current song's id, for log lines (empty: none).
    virtual juce::String songId() = 0;
    // The saved full-bar announcement, applied to the spoken cues.
    virtual void applySectionAnnounceFullBar (bool fullBar) = 0;
    // Live stretch follows the rate the chain was last prepared at.
    virtual void refreshLiveStretchForPreparedRate() = 0;
    // The router renders to this many device outputs.
    virtual void setDeviceOutputChannels (int count) = 0;

    // A DEBUG_LOG event and the log.
    virtual void log (const juce::String& line) = 0;
    // An event to the front end, now.
    virtual void sendEvent (const juce::var& event) = 0;
    // A start-up step, timed from the start of `initialise`.
    virtual void logStartupStep (const juce::String& step) = 0;
    // The sink for libjack's lines: any thread; what it posts is dropped once the engine is gone.
    virtual std::function<void (const juce::String&)> makeJackMessageSink() = 0;
};

// A message-thread timer that calls one function (empty at construction). Its end drops the
// function and stops the timer.
class ReconnectPollerTimer final : public juce::Timer
{
public:
    ~ReconnectPollerTimer() override
    {
        callback = nullptr;
        stopTimer();
    }
    void timerCallback() override
    {
        if (callback)
            callback();
    }
    std::function<void()> callback;
};

// The engine's audio devices: the device manager and the settings file, the open at start-up (the
// saved state, else the saved values, else the default choice), the four device changes with their
// rollback, more outputs for routing, the device's control panel, the device list, the song
// resampler's ratio that follows the device rate, and the loss and reconnection of the device.
//
// Threads: message thread, except `openAtStartup` (and the settings file it opens), which runs on
// the start-up thread while it holds the message thread through `deviceStartLock`; the owner aborts
// that lock (`releaseStartupWait`) before it waits for the start-up thread. The device callback
// (`player`) runs on the audio thread and is only attached and detached here. The reconnect poller
// and the device watcher are message-thread timers.
// Owns: the device manager, the settings file, the device the engine chose (`lastDeviceName`,
// `lastDeviceSetup`), the loss state (`deviceLost`, `reconnectPoller`, `deviceWatcher`), the list's
// suppression window, the export's closed-device flag, the start-up lock and the device rate
// (`deviceSampleRate`), which many parts read and only the devices write.
class Devices
{
public:
    // `player` is the graph's device callback, `listener` the device manager's change listener
    // (the engine, which hands the notices back to `changeListenerCallback`); neither is used before
    // `openAtStartup`.
    Devices (DeviceClient& client, juce::AudioIODeviceCallback& player, juce::ChangeListener& listener);

    //==============================================================================
    // Start-up thread: the settings file, the device types, the device (saved state, saved values or
    // the default choice), its log line, the rate and outputs it runs at, then the graph attached and
    // the change listener registered. The message thread is held throughout.
    void openAtStartup();
    // Lets a start-up that waits for the message thread go on without it.
    void releaseStartupWait() const noexcept { deviceStartLock.abort(); }
    // The owner's end: the listener and the graph detached, the device closed.
    void shutDown();

    //==============================================================================
    // The settings file "audio-settings.xml" in the storage root. Opens it (creating the root),
    // replacing the open file; start-up thread or message thread.
    void initSettingsFile();
    // Writes the device keys and saves at once (nothing without a settings file or an open device).
    void saveAudioSettings();
    // Applies the saved plain values (driver, device, rate, buffer size). True when a saved setup
    // opened a device without error.
    bool loadAudioSettings();
    // After the storage root moved: flushes and closes the file, copies it to the new root when
    // nothing is there yet, and opens the new root's file.
    void reopenSettingsFile();

    //==============================================================================
    // Sends AUDIO_DEVICES_LIST with the device manager's state.
    void sendAudioDeviceList();
    void sendAudioConfigError (const juce::String& operation, const juce::String& error);

    // Device changes: each stops a playing song, detaches the graph, applies the change and rolls
    // back on refusal (AUDIO_CONFIG_ERROR), then re-reads the rate, re-derives the resampler ratio,
    // re-attaches the graph, saves and sends AUDIO_DEVICES_LIST.
    void setAudioDriver (const juce::String& driver);
    void setAudioDevice (const juce::String& deviceName);
    void setDeviceSampleRate (double rate);
    void setDeviceBufferSize (int size);
    // Re-opens the device with outputs 0 .. numChannels - 1 when fewer are active; a playing song
    // resumes where it was.
    void ensureOutputChannels (int numChannels);
    // Shows the open device's own control panel (when it has one), then takes the device's rate,
    // re-derives the ratio, saves and sends AUDIO_DEVICES_LIST.
    void showDeviceControlPanel();

    // The song resampler's ratio: session rate / device rate, or exactly 1 within 1 Hz.
    void recalcResamplerRatio (const juce::String& reason);
    // The same, for a device that (re)started at its new rate under the running chain: a changed
    // ratio re-prepares the chain at it, and live stretch follows the rate the buses then run at.
    void followDeviceRate (const juce::String& reason);

    //==============================================================================
    // The device manager's notice: a device that closed itself, a fallback the framework opened,
    // a changed rate or outputs, a reconnection, or the loss of the device.
    void changeListenerCallback (juce::ChangeBroadcaster* source);
    // Called by the reconnect poller every 2000 ms while the device is lost.
    void attemptDeviceReconnect();
    bool isDeviceLost() const { return deviceLost; }
    bool isReconnectPollerRunning() const { return reconnectPoller.isTimerRunning(); }

    // " | masterTransportPlaying=Y | masterTransportPos=1.000s", for log lines.
    juce::String transportStateForLog() const;
    // The song side as the log lines show it: its transport playing, its id or "(none)".
    bool songTransportPlaying() const;
    juce::String songIdForLog() const;

    // Tests: the millisecond counter the suppression window reads (default: the framework's).
    void setMillisecondClockForTesting (std::function<juce::uint32()> clock) { millisecondClock = std::move (clock); }
    // Tests: another song side in place of the engine's; null puts the engine's back.
    void setClientForTesting (DeviceClient* replacement) { client = replacement != nullptr ? replacement : &engineClient; }
    DeviceClient& getClient() { return *client; }

    //==============================================================================
    platform::SystemAudioDeviceManager& getDeviceManager() noexcept { return deviceManager; }
    // The settings file (null before `initSettingsFile`).
    CheckedPropertiesFile* getSettingsFile() const noexcept { return settingsFile.get(); }
    // Raised by the mix export while it holds the device closed: its notices are no loss.
    void setExportClosedDevice (bool closed) noexcept { exportClosedDevice = closed; }
    // The rate the device runs at (the last one opened); any thread reads it.
    double getDeviceSampleRate() const noexcept { return deviceSampleRate.load(); }
    const std::atomic<double>& deviceSampleRateFlag() const noexcept { return deviceSampleRate; }

private:
    platform::SystemAudioDeviceManager deviceManager; // ALSA and our JACK type
    std::unique_ptr<CheckedPropertiesFile> settingsFile;
    std::atomic<bool> exportClosedDevice { false };
    std::atomic<double> deviceSampleRate { 44100.0 };

    struct DeviceChange;

    DeviceClient& engineClient;
    DeviceClient* client;
    juce::AudioIODeviceCallback& player;
    juce::ChangeListener& listener;

    // Start-up (DevicesStartup.cpp).
    void addDeviceTypes();
    void openStartupDevice();
    bool openFromSavedState();
    void openDefaultDevice();
    void openDefaultChoice(); // JACK when a server lists an output, else ALSA; its default device
    void applyDefaultSetup();
    void logDeviceChoice();
    void takeStartupDevice();
    void attachAtStartup();

    // Device changes (Devices.cpp).
    void runDeviceChange (const DeviceChange& change);
    juce::String applyDeviceSetup (const juce::AudioDeviceManager::AudioDeviceSetup& setup);
    void switchDeviceType (const juce::String& typeName);
    void debugLog (const juce::String& line) const { client->log (line); }

    // Loss and reconnection (DevicesLoss.cpp).
    void deviceReconnect (juce::AudioIODevice& device, const juce::String& via);
    void handleDeviceLoss();
    void watchDevice();
    // The device the engine chose, reopened as it was after a loss (its rate and outputs, not those
    // of the fallback the framework opened meanwhile).
    void rememberEngineDevice (const juce::AudioIODevice& device);
    juce::uint32 nowMs() const { return millisecondClock ? millisecondClock() : juce::Time::getMillisecondCounter(); }

    juce::AudioDeviceManager::AudioDeviceSetup lastDeviceSetup;
    juce::String lastDeviceName;
    bool deviceLost = false;
    juce::uint32 listSuppressedUntilMs = 0;
    std::function<juce::uint32()> millisecondClock;
    juce::String deviceChoice; // why the device open at start-up was chosen, for its log line
    bool callbackAdded = false;
    juce::MessageManager::Lock deviceStartLock; // held by the start-up thread while it opens the device

    // Declared last: they stop before anything their callbacks touch goes.
    ReconnectPollerTimer reconnectPoller;
    // ALSA and JACK devices that stop without telling the manager are found by this watcher.
    ReconnectPollerTimer deviceWatcher;
};
} // namespace quorvelle
