// The audio settings file ("audio-settings.xml" in the storage root) as the program finds it at
// start: the properties file reads it with the program's options, the saved driver, device, rate
// and buffer size are read as the device start reads them, and the saved device state (XML inside
// a value) is parsed and read for the attributes the device manager restores. Then a value is
// changed and the file saved again, through the checked write.

#include "FuzzSupport.h"

#include "audio/engine/CheckedPropertiesFile.h"
#include "platform/XmlText.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    static const auto folder = quorvelle::fuzz::scratchFolder ("audio-settings-fuzz");
    folder.deleteRecursively();
    if (! folder.createDirectory())
        std::abort();
    const auto file = folder.getChildFile ("audio-settings.xml");
    if (! file.replaceWithData (data, size))
        std::abort();

    juce::PropertiesFile::Options options;
    options.applicationName = "Quorvelle";
    options.filenameSuffix = ".xml";
    options.folderName = folder.getFullPathName();
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = -1;
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.processLock = nullptr;
    {
        quorvelle::CheckedPropertiesFile settings (file, options);
        juce::ignoreUnused (settings.getValue ("driverType"), settings.getValue ("deviceName"),
                            settings.getDoubleValue ("sampleRate", 0.0), settings.getIntValue ("bufferSize", 0),
                            settings.getBoolValue ("sectionAnnounceFullBar", false), settings.getBoolValue ("countInEnabled", true));

        if (const auto state = quorvelle::platform::parseXmlText (settings.getValue ("deviceManagerState")))
        {
            if (state->hasTagName ("DEVICESETUP"))
            {
                juce::ignoreUnused (state->getStringAttribute ("deviceType"), state->getStringAttribute ("audioOutputDeviceName"),
                                    state->getStringAttribute ("audioInputDeviceName"), state->getDoubleAttribute ("audioDeviceRate"),
                                    state->getIntAttribute ("audioDeviceBufferSize"), state->getBoolAttribute ("audioDeviceInChansDefault"));
                juce::BigInteger channels;
                channels.parseString (state->getStringAttribute ("audioDeviceOutChans", "11"), 2);
                for (auto* midi : state->getChildWithTagNameIterator ("MIDIINPUT"))
                    juce::ignoreUnused (midi->getStringAttribute ("name"), midi->getStringAttribute ("identifier"));
            }
        }
        settings.setValue ("deviceName", "Virtual Output");
        juce::ignoreUnused (settings.saveIfNeeded());
    }
    folder.deleteRecursively();
    return 0;
}
