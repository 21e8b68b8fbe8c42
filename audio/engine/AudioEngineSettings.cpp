// The engine's settings file "audio-settings.xml" in the storage root: the device manager's saved
// state (for an exact reopening at the next start), the same choice as plain values, and the
// full-bar announcement option.
#include "audio/engine/AudioEngine.h"

#include "audio/graph/CueAudioSource.h"
#include "platform/CheckedWrite.h"
#include "platform/StorageRoot.h"

namespace quorvelle
{
namespace
{
// Stores the open audio device and brings it back through one properties file held in
// settingsFile. initSettingsFile has to run first, because saving and loading return at once while
// that pointer is null. Saving writes the values of the device that is open; loading here reads
// only the plain values, switches the driver type and then applies the rest on top of that type's
// setup. When the storage root changes, reopenSettingsFile closes the file, carries it over if the
// new place has none, and opens it there.
const char* const settingsFileName = "audio-settings.xml";

// Creates a missing folder on the way. An empty root path is returned as it is, with no attempt to
// create it.
juce::File settingsRoot()
{
    auto root = getStorageRoot();
    if (root.getFullPathName().isNotEmpty() && ! root.isDirectory())
        root.createDirectory(); // a root that cannot be created leaves a file that neither reads nor saves
    return root;
}
} // namespace

void AudioEngine::initSettingsFile()
{
    const auto root = settingsRoot();

    juce::PropertiesFile::Options options;
    options.applicationName = "Quorvelle";
    options.filenameSuffix = ".xml";
    options.folderName = root.getFullPathName();
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    // Changed values are written about three seconds later on their own; saveAudioSettings does
    // not wait for that and saves at once.
    options.millisecondsBeforeSaving = 3000;
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.processLock = nullptr;

    settingsFile = std::make_unique<CheckedPropertiesFile> (root.getChildFile (settingsFileName), options);
}

void AudioEngine::saveAudioSettings()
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

    // An unknown type leaves the earlier driverType in place, since loadAudioSettings gives up
    // without one.
    if (typeName.isNotEmpty())
        settingsFile->setValue ("driverType", typeName);
    settingsFile->setValue ("deviceName", device->getName());

    const auto setup = deviceManager.getAudioDeviceSetup();
    settingsFile->setValue ("sampleRate", setup.sampleRate);
    settingsFile->setValue ("bufferSize", setup.bufferSize);

    juce::String stateText;
    // The manager can return no state, for instance when no device was ever chosen explicitly. The
    // state saved earlier then stays in the file.
    if (const auto state = deviceManager.createStateXml())
    {
        stateText = state->toString();
        settingsFile->setValue ("deviceManagerState", stateText);
    }

    {
        // Keeps other threads from changing values while they are written. The lock is re-entrant,
        // so the save may take it again.
        const juce::ScopedLock sl (settingsFile->getLock());
        settingsFile->saveIfNeeded();
    }

    juce::Logger::writeToLog ("AudioEngine: Settings saved.");
    debugLog ("[SETTINGS] saveAudioSettings: driver=" + (typeName.isNotEmpty() ? typeName : juce::String ("null"))
              + " device=" + device->getName() + " SR=" + juce::String (setup.sampleRate)
              + " buf=" + juce::String (setup.bufferSize)
              + " stateXml=" + (stateText.isNotEmpty() ? juce::String (stateText.length()) + "B" : juce::String ("(null)")));
}

// True only if a device is open at the end. A missing file, no saved driver, an error from the
// manager or a type that opened nothing gives false, and the announcement option is then not
// applied.
bool AudioEngine::loadAudioSettings()
{
    if (settingsFile == nullptr)
        return false;

    // Missing keys come back as an empty string or 0, which below means keeping what the driver
    // type offers.
    const auto driver = settingsFile->getValue ("driverType");
    const auto deviceName = settingsFile->getValue ("deviceName");
    const auto rate = settingsFile->getDoubleValue ("sampleRate", 0.0);
    const auto bufferSize = settingsFile->getIntValue ("bufferSize", 0);

    if (driver.isEmpty())
        return false;

    juce::Logger::writeToLog (juce::String (juce::CharPointer_UTF8 ("AudioEngine: Restoring saved settings \xe2\x80\x94 Driver: ")) + driver
                              + " Device: " + deviceName + " SR: " + juce::String (rate) + " Buffer: " + juce::String (bufferSize));

    // Has to come before the setup is read: the device name, rate and buffer size belong to this
    // type and are laid over its own setup.
    switchDeviceType (driver);

    auto setup = deviceManager.getAudioDeviceSetup();
    // Only the output side is restored; the input device stays as the setup has it.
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
    // The true marks the device as an explicit choice, which is what lets the manager include it
    // in the state it saves.
    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    debugLog ("[INIT-FLOW] loadAudioSettings(): setAudioDeviceSetup RETURNED" + transportStateForLog()
              + " | error=" + (error.isNotEmpty() ? error : juce::String ("none")));

    if (error.isNotEmpty())
    {
        juce::Logger::writeToLog ("AudioEngine: Failed to restore saved settings: " + error);
        return false;
    }
    // An empty error does not prove that a device opened, so the device itself is checked.
    if (auto* device = deviceManager.getCurrentAudioDevice(); device == nullptr || ! device->isOpen())
    {
        juce::Logger::writeToLog ("AudioEngine: Failed to restore saved settings: " + driver + " opened no device");
        return false;
    }

    const bool fullBar = settingsFile->getBoolValue ("sectionAnnounceFullBar", false);
    // The linked setter goes first; the cue source is set directly only when there is none.
    if (songLinks.setSectionAnnounceFullBar)
        songLinks.setSectionAnnounceFullBar (fullBar);
    else if (graph.cue != nullptr)
        graph.cue->setSectionAnnounceFullBar (fullBar);
    return true;
}

// The old file is flushed and closed before the copy, so the copy has the latest values and no
// delayed save writes to the old place afterwards.
void AudioEngine::reopenSettingsFile()
{
    juce::File old;
    if (settingsFile != nullptr)
    {
        settingsFile->saveIfNeeded();
        old = settingsFile->getFile();
        settingsFile.reset();
    }

    const auto target = settingsRoot().getChildFile (settingsFileName);

    // Copies only when the place really changed and holds no settings yet: a settings file already
    // in the new root wins over the old one.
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
            // A failed copy is logged and nothing more. If reading the old file was what failed,
            // the error text is empty and the log line ends after the path.
            if (! old.loadFileAsData (bytes) || ! platform::replaceFileWithData (target, bytes.getData(), bytes.getSize(), &error))
                juce::Logger::writeToLog ("[SETTINGS] reopenSettingsFile: could not copy " + old.getFullPathName() + " to "
                                          + target.getFullPathName() + (error.isNotEmpty() ? ": " + error : juce::String()));
        }
    }

    // Runs whatever became of the copy, so there is a settings object again on return.
    initSettingsFile();
}
} // namespace quorvelle
