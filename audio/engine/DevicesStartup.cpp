// The settings file "audio-settings.xml" in the storage root (the device manager's saved state for an
// exact reopening at the next start, the same choice as plain values, and the full-bar announcement
// option) and the device's open at start-up.
#include "audio/engine/Devices.h"

#include "platform/CheckedWrite.h"
#include "platform/EventSink.h"
#include "platform/StorageRoot.h"
#include "platform/VirtualAudioDevice.h"
#include "platform/Utf8Text.h"
#include "platform/VarNumber.h"
#include "platform/XmlText.h"

#include <optional>

namespace quorvelle
{
namespace
{
    const char* const virtualTypeName = "Virtual";

    // Holds the message thread from another thread for as long as it lives. On the message thread,
    // or without a message manager, it holds nothing; it also gives up the wait once the lock is
    // aborted (the owner is ending and waits for this thread on the message thread).
    class MessageThreadHold
    {
    public:
        explicit MessageThreadHold (const juce::MessageManager::Lock& l) : lock (l)
        {
            auto* manager = juce::MessageManager::getInstanceWithoutCreating();
            held = manager != nullptr && ! manager->isThisTheMessageThread() && lock.tryEnter();
        }

        ~MessageThreadHold()
        {
            if (held)
                lock.exit();
        }

        MessageThreadHold (const MessageThreadHold&) = delete;
        MessageThreadHold& operator= (const MessageThreadHold&) = delete;

    private:
        const juce::MessageManager::Lock& lock;
        bool held = false;
    };

    juce::String utf8 (const char* text) { return platform::textFromCString (text); }

    // The type the default path opens on this platform: JACK while a server runs (it lists an
    // output then), else ALSA. Never the virtual type, which is opened only when chosen.
    juce::String defaultDeviceTypeName (juce::AudioDeviceManager& manager)
    {
        for (auto* type : manager.getAvailableDeviceTypes())
            if (type->getTypeName() == "JACK")
            {
                type->scanForDevices();
                if (! type->getDeviceNames (false).isEmpty())
                    return "JACK";
            }
        return "ALSA";
    }

    bool savedStateNamesVirtual (const juce::XmlElement& state)
    {
        return state.hasTagName ("DEVICESETUP") && state.getStringAttribute ("deviceType") == virtualTypeName;
    }

    const char* const settingsFileName = "audio-settings.xml";

    juce::File settingsRoot()
    {
        auto root = getStorageRoot();
        if (root.getFullPathName().isNotEmpty() && ! root.isDirectory())
            root.createDirectory(); // a root that cannot be created leaves a file that neither reads nor saves
        return root;
    }
} // namespace

void Devices::initSettingsFile()
{
    const auto root = settingsRoot();

    juce::PropertiesFile::Options options;
    options.applicationName = "Quorvelle";
    options.filenameSuffix = ".xml";
    options.folderName = root.getFullPathName();
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = 3000;
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.processLock = nullptr;

    settingsFile = std::make_unique<CheckedPropertiesFile> (root.getChildFile (settingsFileName), options);
}

void Devices::saveAudioSettings()
{
    if (settingsFile == nullptr)
        return;

    const auto typeName = deviceManager.getCurrentAudioDeviceType();
    auto* device = deviceManager.getCurrentAudioDevice();

    // A state that opened nothing (no server yet, no card) would pin the next start to it: the
    // saved state stays the last one that opened a device.
    if (device == nullptr || ! device->isOpen())
    {
        debugLog ("[SETTINGS] saveAudioSettings: no device open (driver=" + (typeName.isNotEmpty() ? typeName : juce::String ("null"))
                  + "), the saved device state is kept");
        return;
    }

    if (typeName.isNotEmpty())
        settingsFile->setValue ("driverType", typeName);
    settingsFile->setValue ("deviceName", device->getName());

    const auto setup = deviceManager.getAudioDeviceSetup();
    settingsFile->setValue ("sampleRate", setup.sampleRate);
    settingsFile->setValue ("bufferSize", setup.bufferSize);

    juce::String stateText;
    if (const auto state = deviceManager.createStateXml())
    {
        stateText = state->toString();
        settingsFile->setValue ("deviceManagerState", stateText);
    }

    {
        const juce::ScopedLock sl (settingsFile->getLock());
        settingsFile->saveIfNeeded();
    }

    juce::Logger::writeToLog ("AudioEngine: Settings saved.");
    debugLog ("[SETTINGS] saveAudioSettings: driver=" + (typeName.isNotEmpty() ? typeName : juce::String ("null"))
              + " device=" + device->getName() + " SR=" + juce::String (setup.sampleRate)
              + " buf=" + juce::String (setup.bufferSize)
              + " stateXml=" + (stateText.isNotEmpty() ? juce::String (stateText.length()) + "B" : juce::String ("(null)")));
}

bool Devices::loadAudioSettings()
{
    if (settingsFile == nullptr)
        return false;

    const auto driver = settingsFile->getValue ("driverType");
    const auto deviceName = settingsFile->getValue ("deviceName");
    const auto rate = platform::numberOfText (settingsFile->getValue ("sampleRate", "0"));
    const auto bufferSize = settingsFile->getIntValue ("bufferSize", 0);

    if (driver.isEmpty())
        return false;

    juce::Logger::writeToLog (juce::String (juce::CharPointer_UTF8 ("AudioEngine: Restoring saved settings \xe2\x80\x94 Driver: ")) + driver
                              + " Device: " + deviceName + " SR: " + juce::String (rate) + " Buffer: " + juce::String (bufferSize));

    switchDeviceType (driver);

    auto setup = deviceManager.getAudioDeviceSetup();
    if (deviceName.isNotEmpty())
        setup.outputDeviceName = deviceName;
    // A rate that is not a positive number keeps the type's current one.
    if (rate > 0.0 && std::isfinite (rate))
        setup.sampleRate = rate;
    if (bufferSize > 0)
        setup.bufferSize = bufferSize;

    debugLog ("[INIT-FLOW] loadAudioSettings(): about to call setAudioDeviceSetup(restored)" + transportStateForLog()
              + " | currentSongId=" + songIdForLog()
              + juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 this call WILL TRIGGER prepareToPlay on entire chain (METRO RESET)")));
    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    debugLog ("[INIT-FLOW] loadAudioSettings(): setAudioDeviceSetup RETURNED" + transportStateForLog()
              + " | error=" + (error.isNotEmpty() ? error : juce::String ("none")));

    if (error.isNotEmpty())
    {
        juce::Logger::writeToLog ("AudioEngine: Failed to restore saved settings: " + error);
        return false;
    }
    if (auto* device = deviceManager.getCurrentAudioDevice(); device == nullptr || ! device->isOpen())
    {
        juce::Logger::writeToLog ("AudioEngine: Failed to restore saved settings: " + driver + " opened no device");
        return false;
    }

    const bool fullBar = settingsFile->getBoolValue ("sectionAnnounceFullBar", false);
    client->applySectionAnnounceFullBar (fullBar);
    return true;
}

void Devices::reopenSettingsFile()
{
    juce::File old;
    if (settingsFile != nullptr)
    {
        settingsFile->saveIfNeeded();
        old = settingsFile->getFile();
        settingsFile.reset();
    }

    const auto target = settingsRoot().getChildFile (settingsFileName);

    if (old != juce::File() && old.existsAsFile() && old != target && ! target.existsAsFile())
    {
        if (target.exists())
        {
            // Something other than a file has the name (a folder): it is not ours to remove.
            juce::Logger::writeToLog ("[SETTINGS] reopenSettingsFile: " + target.getFullPathName()
                                      + " exists and is not a file; the settings were not copied there");
        }
        else
        {
            juce::MemoryBlock bytes;
            juce::String error;
            if (! old.loadFileAsData (bytes) || ! platform::replaceFileWithData (target, bytes.getData(), bytes.getSize(), &error))
                juce::Logger::writeToLog ("[SETTINGS] reopenSettingsFile: could not copy " + old.getFullPathName() + " to "
                                          + target.getFullPathName() + (error.isNotEmpty() ? ": " + error : juce::String()));
        }
    }

    initSettingsFile();
}

//==============================================================================
bool Devices::openFromSavedState()
{
    if (settingsFile == nullptr)
    {
        debugLog ("[INIT-FLOW] FAST PATH: skipped (audioSettingsFile null)");
        return false;
    }

    const auto text = settingsFile->getValue ("deviceManagerState");
    if (text.isEmpty())
    {
        debugLog (utf8 ("[INIT-FLOW] FAST PATH: skipped (no deviceManagerState in settings \xe2\x80\x94 first boot post-merge)"));
        return false;
    }

    const auto state = platform::parseXmlText (text);
    if (state == nullptr)
    {
        debugLog ("[INIT-FLOW] FAST PATH: skipped (parseXML returned null) | xmlSize=" + juce::String (text.length()));
        return false;
    }

    debugLog ("[INIT-FLOW] FAST PATH: ATTEMPT initialise(savedState) | xmlSize=" + juce::String (text.length()));
    const auto error = deviceManager.initialise (0, 2, state.get(), true);

    // The manager falls back to the first type that lists devices, which is the virtual one when
    // nothing else does: that is a failed start, not a choice.
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device != nullptr && device->getTypeName() == virtualTypeName && ! savedStateNamesVirtual (*state))
    {
        deviceManager.closeAudioDevice();
        device = nullptr;
    }

    const bool ok = error.isEmpty() && device != nullptr;
    debugLog ("[INIT-FLOW] FAST PATH: " + juce::String (ok ? "OK" : "FAILED") + (error.isNotEmpty() ? " | error=" + error : juce::String())
              + " | currentDevice=" + (device != nullptr ? device->getName() : juce::String ("null")));
    if (ok)
        deviceChoice = "the saved device state";
    client->logStartupStep (ok ? juce::String ("FAST PATH OK") : utf8 ("FAST PATH FAILED \xe2\x80\x94 falling back"));
    return ok;
}

void Devices::openDefaultChoice()
{
    const auto type = defaultDeviceTypeName (deviceManager);
    if (deviceManager.getCurrentAudioDevice() != nullptr)
        deviceManager.closeAudioDevice();
    // Opens the type's default device; with none, the type stays selected and nothing is open.
    deviceManager.setCurrentAudioDeviceType (type, true);
    // When the manager created its types it made the first one that lists devices current;
    // switching to the type it already holds opens nothing, so name the type's default device.
    if (auto* current = deviceManager.getCurrentDeviceTypeObject();
        deviceManager.getCurrentAudioDevice() == nullptr && current != nullptr && current->getTypeName() == type)
    {
        if (const auto names = current->getDeviceNames (false); ! names.isEmpty())
        {
            auto setup = deviceManager.getAudioDeviceSetup();
            setup.outputDeviceName = names[juce::jmax (0, current->getDefaultDeviceIndex (false))];
            deviceManager.setAudioDeviceSetup (setup, true);
        }
    }
    deviceChoice = type == "JACK" ? "the default choice: a JACK server lists an output"
                                  : "the default choice: no JACK server lists an output";
}

void Devices::openDefaultDevice()
{
    openDefaultChoice();
    client->logStartupStep ("initialiseWithDefaultDevices() done");

    const bool hadSavedDriver = settingsFile != nullptr && settingsFile->getValue ("driverType").isNotEmpty();
    const bool restored = loadAudioSettings();
    client->logStartupStep ("loadAudioSettings() done " + utf8 ("\xe2\x80\x94") + " restored=" + (restored ? "true" : "false"));
    if (restored)
    {
        deviceChoice = "the saved device";
        return;
    }
    // The saved choice opened nothing (a type without that device, a server that is not running):
    // the default choice again, not the type the restore left selected.
    if (hadSavedDriver)
        openDefaultChoice();
    applyDefaultSetup();
}

// The rate and size the default path asks of whatever device it opened.
void Devices::applyDefaultSetup()
{
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.bufferSize = 1024;
    setup.sampleRate = 48000.0;
    debugLog ("[INIT-FLOW] initialise(): about to call setAudioDeviceSetup(defaults)" + transportStateForLog() + " | currentSongId=" + songIdForLog()
              + utf8 (" \xe2\x80\x94 this call WILL TRIGGER prepareToPlay on entire chain (METRO RESET)"));
    const auto error = deviceManager.getCurrentAudioDevice() != nullptr ? deviceManager.setAudioDeviceSetup (setup, true) : juce::String();
    client->logStartupStep ("setAudioDeviceSetup (defaults) done");
    debugLog ("[INIT-FLOW] initialise(): setAudioDeviceSetup RETURNED" + transportStateForLog() + " | error="
              + (error.isNotEmpty() ? error : juce::String ("none")));
    if (error.isNotEmpty())
        juce::Logger::writeToLog ("AudioEngine: Failed to set audio device setup: " + error);
}

// One line for the user: the type and device that opened and why, or that none did and why.
void Devices::logDeviceChoice()
{
    if (auto* device = deviceManager.getCurrentAudioDevice(); device != nullptr && device->isOpen())
    {
        juce::Logger::writeToLog ("AudioEngine: Opened " + device->getTypeName() + " device \"" + device->getName() + "\" at "
                                  + juce::String (device->getCurrentSampleRate()) + " Hz, " + juce::String (device->getCurrentBufferSizeSamples())
                                  + " frames (" + deviceChoice + ")");
        return;
    }

    const auto typeName = deviceManager.getCurrentAudioDeviceType();
    juce::String why;
    if (auto* type = deviceManager.getCurrentDeviceTypeObject(); type != nullptr && type->getDeviceNames (false).isEmpty())
        why = typeName + " lists no output device";
    else
        why = (typeName.isNotEmpty() ? typeName : juce::String ("no type")) + " did not open its device";
    if (typeName != "JACK")
        why << "; no JACK server lists an output";
    juce::Logger::writeToLog ("AudioEngine: No audio device opened: " + why);
}

//==============================================================================
void Devices::openAtStartup()
{
    initSettingsFile();
    client->logStartupStep ("initSettingsFile() done");

    // The device work holds the message thread: the manager is not safe against its own updates
    // there, and JACK reports every port connection there, after which the manager rewrites the
    // channel set that an open on this thread is still reading (the open then connects only some
    // of its outputs).
    std::optional<MessageThreadHold> hold (std::in_place, deviceStartLock);

    // libjack's lines (a probe for a server that is not running prints several) go to the front
    // end's debug stream, never to the standard streams.
    platform::setJackMessageSink (client->makeJackMessageSink());

    addDeviceTypes();
    openStartupDevice();
    logDeviceChoice();
    takeStartupDevice();
    attachAtStartup();

    hold.reset();
    client->logStartupStep ("addAudioCallback done");
    debugLog ("[INIT-FLOW] initialise(): addAudioCallback + addChangeListener DONE | masterTransportPlaying="
              + juce::String (songTransportPlaying() ? "Y" : "N")
              + utf8 (" \xe2\x80\x94 ChangeListener can now react to device hot-plug/reinit"));
}

// The system's types (ALSA, and our JACK type) are created while the manager's list is empty; the
// virtual type joins them afterwards when the tests ask for it, listed with the drivers and opened
// only when chosen.
void Devices::addDeviceTypes()
{
    deviceManager.getAvailableDeviceTypes();
    if (platform::virtualAudioDeviceTypeRequested())
        deviceManager.addAudioDeviceType (platform::createVirtualAudioDeviceType());
}

// The saved device state when it opens a device, else the saved values or the default choice.
void Devices::openStartupDevice()
{
    if (openFromSavedState())
        client->applySectionAnnounceFullBar (settingsFile->getBoolValue ("sectionAnnounceFullBar", false));
    else
        openDefaultDevice();
}

// The rate and outputs of the device that opened; with none, a type stays selected for the list.
void Devices::takeStartupDevice()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
    {
        if (deviceManager.getCurrentAudioDeviceType().isEmpty())
            deviceManager.setCurrentAudioDeviceType ("ALSA", false);
        return;
    }

    deviceSampleRate = device->getCurrentSampleRate();
    rememberEngineDevice (*device);
    juce::Logger::writeToLog ("AudioEngine: Audio device Configured. SR: " + juce::String (device->getCurrentSampleRate())
                              + " Hz, Buffer: " + juce::String (device->getCurrentBufferSizeSamples()));
    debugLog ("[SR-DEBUG] initialize: requestedSR=" + juce::String (deviceManager.getAudioDeviceSetup().sampleRate) + " actualSR="
              + juce::String (device->getCurrentSampleRate()) + " deviceSampleRate=" + juce::String (deviceSampleRate.load())
              + " device=" + device->getName() + " driver=" + device->getTypeName());
    juce::String rates;
    for (auto rate : device->getAvailableSampleRates())
        rates << rate << " ";
    debugLog ("[SR-DEBUG] initialize: availableRates=[" + rates.trimEnd() + "]");
    client->setDeviceOutputChannels (device->getActiveOutputChannels().countNumberOfSetBits());
    recalcResamplerRatio ("initialise");
}

void Devices::attachAtStartup()
{
    debugLog ("[INIT-FLOW] initialise(): about to addAudioCallback + addChangeListener" + transportStateForLog());
    deviceManager.addAudioCallback (&player);
    deviceManager.addChangeListener (&listener);
    callbackAdded = true;
}
} // namespace quorvelle
