// The device list and the device changes: driver type, output device, sample rate and buffer size
// (each rolled back when the device manager refuses it), more output channels for routing, the
// device's own control panel, and the song resampler's ratio that follows the device rate.
#include "audio/engine/Devices.h"

#include "audio/graph/ZeroLatencyResamplingSource.h"
#include "platform/EventSink.h"

#include <cmath>

namespace quorvelle
{
namespace
{
using DeviceSetup = juce::AudioDeviceManager::AudioDeviceSetup;

// An empty list gives an empty string, so the log line then shows "[]".
juce::String joinRates (const juce::Array<double>& rates)
{
    juce::StringArray texts;
    for (auto rate : rates)
        texts.add (juce::String (rate));
    return texts.joinIntoString (" ");
}

juce::String nameOrEmpty (juce::AudioIODevice* device) { return device != nullptr ? device->getName() : juce::String(); }
} // namespace

// One device change: how it is applied and what it logs. The frame around it is the same for all four.
struct Devices::DeviceChange
{
    // The callables below may capture the setter's locals by reference, because runDeviceChange
    // calls them before it returns and does not keep them.
    juce::String operation;   // the engine operation, also the AUDIO_CONFIG_ERROR operation
    juce::String errorPrefix; // log line before the device manager's error text
    bool followsRate = true;  // re-reads the device rate and the resampler ratio afterwards
    std::function<juce::String()> apply;
    // Puts the backup back; returns false when there is nothing to roll back to. Empty: the backup
    // setup is applied again.
    std::function<bool (const DeviceSetup& backup, const juce::String& backupType, juce::String& error)> rollback;
    // Called after `rollback`, so it can use what the rollback stored, as setAudioDriver does with
    // the old type's name.
    std::function<juce::String()> rollbackLine; // the text before the result
    std::function<void (juce::AudioIODevice&)> report; // success line and diagnostics, device open
};

//==============================================================================
Devices::Devices (DeviceClient& clientIn, juce::AudioIODeviceCallback& playerIn, juce::ChangeListener& listenerIn)
    : engineClient (clientIn), client (&clientIn), player (playerIn), listener (listenerIn)
{
}

// The order matters: the listener goes first so that closing the device is not reported to it, and
// the player is detached before the device it is fed by is closed.
void Devices::shutDown()
{
    deviceManager.removeChangeListener (&listener);
    if (callbackAdded)
        deviceManager.removeAudioCallback (&player);
    deviceManager.closeAudioDevice();
}

// A missing transport counts as not playing, so a true answer also tells the caller that the
// transport pointer is not null.
bool Devices::songTransportPlaying() const
{
    auto* transport = client->songTransport();
    return transport != nullptr && transport->isPlaying();
}

// A position of 0.000s is also what is logged when there is no transport.
juce::String Devices::transportStateForLog() const
{
    const auto* transport = client->songTransport();
    return " | masterTransportPlaying=" + juce::String (songTransportPlaying() ? "Y" : "N") + " | masterTransportPos="
           + juce::String (transport != nullptr ? transport->getCurrentPosition() : 0.0, 3) + "s";
}

juce::String Devices::songIdForLog() const
{
    const auto id = client->songId();
    return id.isNotEmpty() ? id : juce::String ("(none)");
}

juce::String Devices::applyDeviceSetup (const DeviceSetup& setup)
{
    // The second argument marks the setup as an explicit choice, which the device manager then
    // includes in the state it can save. First attempts and rollbacks both come through here, so
    // the remembered device follows either. An empty error means success.
    auto error = deviceManager.setAudioDeviceSetup (setup, true);
    // The device the engine chose; a notification that later finds another one open is a fallback.
    if (auto* device = deviceManager.getCurrentAudioDevice(); device != nullptr && device->isOpen())
        rememberEngineDevice (*device);
    return error;
}

// The framework closes an open device itself when the type changes, then waits 1.5 s for Windows
// drivers to settle; closing it first skips the wait. A name the manager does not list changes nothing.
void Devices::switchDeviceType (const juce::String& typeName)
{
    if (typeName == deviceManager.getCurrentAudioDeviceType())
        return;

    for (auto* type : deviceManager.getAvailableDeviceTypes())
    {
        if (type->getTypeName() == typeName)
        {
            // Closed only once the name has been found in the list; closing before the search
            // would leave no device open when the name is unknown.
            deviceManager.closeAudioDevice();
            deviceManager.setCurrentAudioDeviceType (typeName, true);
            return;
        }
    }
}

//==============================================================================
void Devices::sendAudioConfigError (const juce::String& operation, const juce::String& error)
{
    client->sendEvent (makeObject ({ { "action", "AUDIO_CONFIG_ERROR" }, { "operation", operation }, { "error", error } }));
}

void Devices::sendAudioDeviceList()
{
    auto* event = new juce::DynamicObject();
    // The var takes the reference count of the new object at once, so it is freed on leaving the
    // method, and `event` stays valid as long as `payload` does.
    const juce::var payload (event);
    event->setProperty ("action", "AUDIO_DEVICES_LIST");

    const auto& types = deviceManager.getAvailableDeviceTypes();
    juce::Array<juce::var> drivers;
    juce::AudioIODeviceType* current = nullptr;
    for (auto* type : types)
    {
        drivers.add (type->getTypeName());
        if (current == nullptr && type->getTypeName() == deviceManager.getCurrentAudioDeviceType())
            current = type;
    }
    // When no listed type matches the manager's current one, the first type stands in, so the
    // driver shown and the device names below belong together.
    if (current == nullptr && ! types.isEmpty())
        current = types.getFirst();

    juce::Array<juce::var> devices;
    // The false argument asks for output devices.
    if (current != nullptr)
        for (const auto& name : current->getDeviceNames (false))
            devices.add (name);

    auto* device = deviceManager.getCurrentAudioDevice();
    juce::Array<juce::var> rates, sizes;
    // Rates and sizes can only be asked of an existing device; without one both lists go out
    // empty.
    if (device != nullptr)
    {
        for (auto rate : device->getAvailableSampleRates())
            rates.add (rate);
        for (auto size : device->getAvailableBufferSizes())
            sizes.add (size);
    }

    const auto setup = deviceManager.getAudioDeviceSetup();
    event->setProperty ("drivers", drivers);
    event->setProperty ("currentDriver", current != nullptr ? current->getTypeName() : juce::String());
    event->setProperty ("devices", devices);
    event->setProperty ("currentDevice", nameOrEmpty (device));
    event->setProperty ("sampleRates", rates);
    event->setProperty ("bufferSizes", sizes);
    event->setProperty ("currentSampleRate", setup.sampleRate);
    event->setProperty ("currentBufferSize", setup.bufferSize);

    const auto actualRate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    // The event carries the rate of the setup, not the one the device runs at, and this log line
    // exposes a difference. A setup of 48000 with a device at 44100 differs by 3900 and is logged;
    // 44100 against 44100.5 is within the 1 Hz tolerance.
    if (device != nullptr && std::abs (setup.sampleRate - actualRate) > 1.0)
        debugLog ("[SR-DEBUG] *** MISMATCH *** sendAudioDeviceList: UI will show " + juce::String (setup.sampleRate)
                  + " Hz but device ACTUALLY runs at " + juce::String (actualRate) + " Hz!" + " deviceSampleRate=" + juce::String (deviceSampleRate.load()));
    debugLog ("[SR-DEBUG] sendAudioDeviceList: setupSR=" + juce::String (setup.sampleRate) + " deviceActualSR=" + juce::String (actualRate)
              + " engineDeviceSR=" + juce::String (deviceSampleRate.load()) + " sessionSR=" + juce::String (client->sessionSampleRate()));

    // Without a device the front end is told two channels, a plain stereo pair.
    event->setProperty ("maxOutputChannels", device != nullptr ? device->getOutputChannelNames().size() : 2);

    client->sendEvent (payload);
}

//==============================================================================
void Devices::recalcResamplerRatio (const juce::String& reason)
{
    auto* resampler = client->songResampler();
    // The atomic is loaded once, so the check, the ratio and the log line all use the same rate.
    const auto deviceRate = deviceSampleRate.load();
    const auto sessionSampleRate = client->sessionSampleRate();
    // Written as "not greater than zero" so that a NaN rate is turned away as well as zero and
    // negative ones. The resampler then keeps the ratio it has.
    if (resampler == nullptr || ! (sessionSampleRate > 0.0) || ! (deviceRate > 0.0))
        return;

    // Rates within 1 Hz are the same rate: the resampler then passes the audio through.
    const double ratio = songResamplerRatio (sessionSampleRate, deviceRate);
    resampler->setRatio (ratio);

    debugLog ("[CFG-FIX] recalcResamplerRatio from=" + reason + " sessionSR=" + juce::String (sessionSampleRate) + " deviceSR="
              + juce::String (deviceRate) + " ratio=" + juce::String (ratio, 6));
}

// For a device that may already have restarted with the player attached. runDeviceChange does not
// need this, because it sets the ratio while the player is detached.
void Devices::followDeviceRate (const juce::String& reason)
{
    auto* resampler = client->songResampler();
    const auto before = resampler != nullptr ? resampler->getRatio() : 0.0;
    recalcResamplerRatio (reason);
    // An exact comparison is enough: any new ratio calls for the restart, and an unchanged one
    // spares the sound an interruption.
    if (resampler != nullptr && resampler->getRatio() != before)
    {
        // The device started the chain at the old ratio, so the buses were prepared at another rate
        // than the session's: a restart of the player prepares them again at the new one.
        deviceManager.removeAudioCallback (&player);
        deviceManager.addAudioCallback (&player);
    }
    // Comes after the possible restart, so it sees the rate the buses were prepared at last.
    client->refreshLiveStretchForPreparedRate();
}

// The player is detached for the whole change and comes back only after the rate and the resampler
// ratio are settled, so the sources are prepared once, with the final values. A refusal does not
// end the method: after the rollback the same steps run for whatever device is then open.
void Devices::runDeviceChange (const DeviceChange& change)
{
    // Done while the player is still attached. The song is not started again here, unlike in
    // ensureOutputChannels.
    if (songTransportPlaying())
        client->stopSong();

    deviceManager.removeAudioCallback (&player);
    // Both must be read before `apply`: the setup alone does not name the driver type, which
    // setAudioDriver needs for its rollback.
    const auto backup = deviceManager.getAudioDeviceSetup();
    const auto backupType = deviceManager.getCurrentAudioDeviceType();
    // The deadline lies 800 ms ahead (10000 gives 10800) and is set before `apply`, so it already
    // stands while the device changes. The list sent at the end of this method does not look at
    // it.
    listSuppressedUntilMs = nowMs() + 800;

    if (const auto error = change.apply(); error.isNotEmpty())
    {
        juce::Logger::writeToLog (change.errorPrefix + error);
        // The front end gets the first error, before the rollback is tried; a rollback that fails
        // as well shows only in the log.
        sendAudioConfigError (change.operation, error);

        juce::String rollbackError;
        bool rolledBack = true;
        if (change.rollback)
            rolledBack = change.rollback (backup, backupType, rollbackError);
        else
            rollbackError = applyDeviceSetup (backup);

        if (rolledBack)
        {
            // An empty error is not proof enough: the manager also reports success for a setup
            // that names no device, hence the second test.
            const bool ok = rollbackError.isEmpty() && deviceManager.getCurrentAudioDevice() != nullptr;
            debugLog (change.rollbackLine() + (ok ? juce::String ("OK") : "FAILED: " + rollbackError));
        }
    }

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        if (change.followsRate)
            deviceSampleRate = device->getCurrentSampleRate();
        change.report (*device);
    }

    if (change.followsRate)
        recalcResamplerRatio (change.operation);

    deviceManager.addAudioCallback (&player);
    if (change.followsRate)
        client->refreshLiveStretchForPreparedRate();

    // After a change that left no device, nothing is saved, so the settings stored earlier stay as
    // they were.
    if (deviceManager.getCurrentAudioDevice() != nullptr)
        saveAudioSettings();

    // Sent after failures too, so the front end returns from the refused choice to what is really
    // in use.
    sendAudioDeviceList();
}

void Devices::setAudioDriver (const juce::String& driver)
{
    // Choosing the driver already in use neither stops the song nor reopens the device; the list
    // is the only answer.
    if (deviceManager.getCurrentDeviceTypeObject() != nullptr && deviceManager.getCurrentAudioDeviceType() == driver)
    {
        sendAudioDeviceList();
        return;
    }

    // Filled by `rollback` and read by `rollbackLine`, both holding it by reference.
    juce::String oldType;
    DeviceChange change;
    change.operation = "setAudioDriver";
    change.errorPrefix = "AudioEngine: Driver switch error: ";
    change.apply = [this, &driver]
    {
        switchDeviceType (driver);
        // Read after the switch, so the setup describes the new type and not the device names of
        // the old one.
        auto setup = deviceManager.getAudioDeviceSetup();
        setup.sampleRate = 48000.0;
        setup.bufferSize = 1024;

        // When the type's default device could not be opened by the switch, the setup names none,
        // and applying it would report success with nothing open: name the default device again,
        // so that a refusal is reported and rolled back.
        if (auto* type = deviceManager.getCurrentDeviceTypeObject(); type != nullptr && setup.outputDeviceName.isEmpty())
        {
            const auto names = type->getDeviceNames (false);
            // An index of -1 becomes 0, the first name. If the type lists no devices, StringArray
            // answers an out-of-range index with an empty string, so the lookup itself cannot
            // fail.
            setup.outputDeviceName = names[juce::jmax (0, type->getDefaultDeviceIndex (false))];
        }
        return applyDeviceSetup (setup);
    };
    change.rollback = [this, &oldType] (const DeviceSetup& backup, const juce::String& backupType, juce::String& error)
    {
        oldType = backupType;
        if (backupType.isEmpty())
            return false;
        // The type goes back first, because the device name in the backup belongs to that type.
        switchDeviceType (backupType);
        error = applyDeviceSetup (backup);
        return true;
    };
    change.rollbackLine = [&oldType] { return "[CFG-FIX] setAudioDriver ROLLBACK a '" + oldType + "' -> "; };
    change.report = [this, &driver] (juce::AudioIODevice& device)
    {
        const auto rate = device.getCurrentSampleRate();
        juce::Logger::writeToLog ("AudioEngine: Switched to driver: " + driver + " Device: " + device.getName() + " SR: " + juce::String (rate));
        debugLog ("[SR-DEBUG] setAudioDriver: requestedSR=48000 actualSR=" + juce::String (rate) + " deviceSampleRate="
                  + juce::String (deviceSampleRate.load()) + " device=" + device.getName() + " driver=" + driver);
        debugLog ("[SR-DEBUG] setAudioDriver: availableRates=[" + joinRates (device.getAvailableSampleRates()) + "]");
        const bool active = client->songResampler() != nullptr;
        debugLog ("[SR-DEBUG] setAudioDriver: sessionSR=" + juce::String (client->sessionSampleRate()) + " resamplerRatio=" + (active ? "active" : "null"));
    };
    runDeviceChange (change);
}

void Devices::setAudioDevice (const juce::String& deviceName)
{
    // The framework takes a setup without a device name as "close the device" and reports success.
    if (deviceName.isEmpty())
    {
        // Answered like a refused change, with an error event and a fresh list, but the song and
        // the open device are left alone.
        const juce::String error ("No such device: ");
        juce::Logger::writeToLog ("AudioEngine: Device switch error: " + error);
        sendAudioConfigError ("setAudioDevice", error);
        sendAudioDeviceList();
        return;
    }

    double requestedRate = 0.0;
    DeviceChange change;
    change.operation = "setAudioDevice";
    change.errorPrefix = "AudioEngine: Device switch error: ";
    change.apply = [this, &deviceName, &requestedRate]
    {
        auto setup = deviceManager.getAudioDeviceSetup();
        setup.outputDeviceName = deviceName;
        // Name aside, the current setup is kept, so the new device is asked for the rate and
        // buffer size now in force. The rate is noted for the report, which runs later.
        requestedRate = setup.sampleRate;
        return applyDeviceSetup (setup);
    };
    change.rollbackLine = [] { return juce::String ("[CFG-FIX] setAudioDevice ROLLBACK -> "); };
    change.report = [this, &requestedRate] (juce::AudioIODevice& device)
    {
        juce::Logger::writeToLog ("AudioEngine: Switched to device: " + device.getName());
        debugLog ("[SR-DEBUG] setAudioDevice: requestedSR=" + juce::String (requestedRate) + " actualSR=" + juce::String (device.getCurrentSampleRate())
                  + " deviceSampleRate=" + juce::String (deviceSampleRate.load()) + " device=" + device.getName());
        debugLog ("[SR-DEBUG] setAudioDevice: availableRates=[" + joinRates (device.getAvailableSampleRates()) + "]");
    };
    runDeviceChange (change);
}

void Devices::setDeviceSampleRate (double rate)
{
    DeviceChange change;
    change.operation = "setDeviceSampleRate";
    change.errorPrefix = "AudioEngine: Sample rate change error: ";
    change.apply = [this, rate]
    {
        auto setup = deviceManager.getAudioDeviceSetup();
        setup.sampleRate = rate;
        return applyDeviceSetup (setup);
    };
    change.rollbackLine = [] { return juce::String ("[CFG-FIX] setDeviceSampleRate ROLLBACK -> "); };
    // The request and the device's answer are compared with the same 1 Hz tolerance as in the
    // device list: 96000 asked and 48000 running logs "YES!".
    change.report = [this, rate] (juce::AudioIODevice& device)
    {
        const auto actual = device.getCurrentSampleRate();
        juce::Logger::writeToLog ("AudioEngine: Sample rate changed to: " + juce::String (actual));
        debugLog ("[SR-DEBUG] setDeviceSampleRate: requestedSR=" + juce::String (rate) + " actualSR=" + juce::String (actual) + " deviceSampleRate="
                  + juce::String (deviceSampleRate.load()) + " sessionSR=" + juce::String (client->sessionSampleRate())
                  + " mismatch=" + (std::abs (rate - actual) > 1.0 ? "YES!" : "no"));
    };
    runDeviceChange (change);
}

void Devices::setDeviceBufferSize (int size)
{
    DeviceChange change;
    change.operation = "setDeviceBufferSize";
    change.errorPrefix = "AudioEngine: Buffer size change error: ";
    // The rate is taken as unchanged, so reading it, computing the ratio and refreshing the live
    // stretch are all skipped.
    change.followsRate = false;
    change.apply = [this, size]
    {
        auto setup = deviceManager.getAudioDeviceSetup();
        setup.bufferSize = size;
        return applyDeviceSetup (setup);
    };
    change.rollbackLine = [] { return juce::String ("[CFG-FIX] setDeviceBufferSize ROLLBACK -> "); };
    change.report = [] (juce::AudioIODevice& device)
    {
        juce::Logger::writeToLog ("AudioEngine: Buffer size changed to: " + juce::String (device.getCurrentBufferSizeSamples()));
    };
    runDeviceChange (change);
}

//==============================================================================
void Devices::ensureOutputChannels (int numChannels)
{
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        // Counts up to the highest active channel, gaps included: channels 0 to 7 give 8, channels
        // 0 and 3 give 4, and none gives -1 + 1 = 0.
        const auto active = device->getActiveOutputChannels().getHighestBit() + 1;
        // Channels are only ever added here: asking for 2 while 8 are active returns at once, and
        // a playing song is not interrupted.
        if (active >= numChannels)
        {
            debugLog ("[DEVICE-REINIT] ensureOutputChannels(" + juce::String (numChannels) + juce::String (juce::CharPointer_UTF8 (") SKIP \xe2\x80\x94 device ya tiene "))
                      + juce::String (active) + " canales activos (sin stop/start)");
            return;
        }
    }

    auto* transport = client->songTransport();
    const bool wasPlaying = songTransportPlaying();
    // getCurrentPosition is 0 while the transport has no positive rate.
    const double savedPos = wasPlaying ? transport->getCurrentPosition() : -1.0;

    debugLog ("[DEVICE-REINIT] ensureOutputChannels(" + juce::String (numChannels) + ") ENTER | wasPlaying=" + (wasPlaying ? "Y" : "N")
              + " | savedPos=" + juce::String (savedPos, 3) + " | currentSongId=" + songIdForLog()
              + juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 will call setAudioDeviceSetup \xe2\x86\x92 triggers prepareToPlay on ALL sources")));

    // The transport's machine stops the song (its fade rendered by the device's next block) and
    // keeps its position; the song starts again through the machine once the outputs are open.
    if (wasPlaying)
        client->haltSong();

    deviceManager.removeAudioCallback (&player);

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.outputChannels.clear();
    // Channels 0 to numChannels - 1 are switched on, so 8 sets bits 0 to 7; a negative count sets
    // none.
    setup.outputChannels.setRange (0, juce::jmax (0, numChannels), true);
    // With the default flag left on, the device manager would choose the channels itself and
    // ignore the mask set above.
    setup.useDefaultOutputChannels = false;

    // A refusal is reported without a rollback of its own; the steps below still put the player
    // back and resume the song.
    if (const auto error = applyDeviceSetup (setup); error.isNotEmpty())
    {
        juce::Logger::writeToLog ("AudioEngine: Multi-channel config error: " + error);
        sendAudioConfigError ("ensureOutputChannels", error);
    }
    else if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        deviceSampleRate = device->getCurrentSampleRate();
        juce::Logger::writeToLog ("AudioEngine: Configured " + juce::String (numChannels) + " output channels. Device: " + device->getName());
    }

    // Before the player returns, for the same reason as in runDeviceChange: the sources are
    // prepared as it is added.
    recalcResamplerRatio ("ensureOutputChannels");
    deviceManager.addAudioCallback (&player);
    client->refreshLiveStretchForPreparedRate();

    if (wasPlaying && savedPos >= 0.0)
    {
        // The position is set before the restart so that the song comes in at the right place:
        // halted at 42.5 s, it resumes at 42.5 s.
        transport->setPosition (savedPos); // only moves while the transport has a positive rate
        client->restartSong();
        debugLog ("[CFG-FIX] ensureOutputChannels resumed playback at " + juce::String (savedPos, 3) + "s");
    }

    debugLog ("[DEVICE-REINIT] ensureOutputChannels EXIT | wasPlaying-resync=" + juce::String (wasPlaying ? "Y" : "N")
              + " | metronome state likely RESET (currentSamplePosition=0); needs setNextReadPosition to resync");
}

void Devices::showDeviceControlPanel()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr || ! device->hasControlPanel())
        return;

    // The song and the player are left as they are while the panel is open.
    device->showControlPanel(); // returns when the panel closes

    // The device is fetched anew, because the user may have changed settings that made the manager
    // replace it, and the earlier pointer could then be stale.
    if (auto* after = deviceManager.getCurrentAudioDevice())
        deviceSampleRate = after->getCurrentSampleRate();
    // The player stayed attached, so the chain may have been prepared at the old ratio; this call
    // restarts it if the ratio moved, which recalcResamplerRatio alone would not do.
    followDeviceRate ("openAsioControlPanel");
    saveAudioSettings();
    sendAudioDeviceList();
}
} // namespace quorvelle
