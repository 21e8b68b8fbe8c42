#include "audio/engine/CheckedPropertiesFile.h"

#include "platform/CheckedWrite.h"
#include "platform/Utf8Text.h"
#include "platform/XmlText.h"

namespace quorvelle
{
namespace
{
// True when an element of the tree holds both text and elements.
bool holdsTextBesideElements (const juce::XmlElement& element)
{
    bool text = false, elements = false;
    for (auto* child = element.getFirstChildElement(); child != nullptr; child = child->getNextElement())
    {
        if (child->isTextElement())
            text = true;
        else
        {
            elements = true;
            if (holdsTextBesideElements (*child))
                return true;
        }
    }
    return text && elements;
}

// True when a value of the settings file is held as XML that the framework cannot write back.
bool holdsValueTheFrameworkCannotWrite (const juce::String& text)
{
    const auto document = juce::parseXML (text);
    if (document == nullptr)
        return false;
    for (auto* value : document->getChildWithTagNameIterator ("VALUE"))
        if (auto* nested = value->getFirstChildElement(); nested != nullptr && holdsTextBesideElements (*nested))
            return true;
    return false;
}

// What the framework's reader is not given. A file it could not read safely is kept beside itself
// as "<name>.unreadable", so nothing of it is lost:
// - XML its reader would loop on for ever (platform/XmlText.h), or a value held as XML with an
//   element that holds text and elements side by side (the framework writes such a value back to
//   text with a null line break, and crashes), is moved there whole, and the settings start from
//   their defaults;
// - bytes that are not well-formed UTF-8 (the framework reads them unchecked, and its XML reader
//   then reads past the end of a text that stops inside a cut sequence) are copied there, and the
//   file is replaced by its well-formed text, each ill-formed sequence as U+FFFD, so the settings
//   that are whole still load.
// When neither can be done, the framework gets no file to read (and the settings are not saved).
const juce::File& checkedBeforeLoading (const juce::File& file)
{
    static const juce::File none;
    juce::MemoryBlock bytes;
    if (! file.existsAsFile() || ! file.loadFileAsData (bytes))
        return file;
    const std::string_view text (static_cast<const char*> (bytes.getData()), bytes.getSize());
    const auto kept = file.getSiblingFile (file.getFileName() + ".unreadable");
    juce::String error;

    if (! platform::isXmlTextJuceMayRead (text)
        || holdsValueTheFrameworkCannotWrite (platform::textFromBytes (text)))
    {
        if (! platform::moveFileReplacing (file, kept, &error))
        {
            juce::Logger::writeToLog ("[SETTINGS] " + file.getFileName() + " holds XML this program does not read, and could not be set aside ("
                                      + error + "); starting from defaults");
            return none;
        }
        juce::Logger::writeToLog ("[SETTINGS] " + file.getFileName() + " holds XML this program does not read: kept as "
                                  + kept.getFileName() + ", starting from defaults");
        return file;
    }

    if (platform::isWellFormedUtf8 (text))
        return file;
    const auto repaired = platform::wellFormedUtf8 (text);
    if (! platform::replaceFileWithData (kept, bytes.getData(), bytes.getSize(), &error)
        || ! platform::replaceFileWithData (file, repaired.data(), repaired.size(), &error))
    {
        juce::Logger::writeToLog ("[SETTINGS] " + file.getFileName() + " is not valid UTF-8 and could not be repaired (" + error
                                  + "); starting from defaults");
        return none;
    }
    juce::Logger::writeToLog ("[SETTINGS] " + file.getFileName() + " was not valid UTF-8: kept as " + kept.getFileName()
                              + ", read with the bad bytes replaced");
    return file;
}
} // namespace

CheckedPropertiesFile::CheckedPropertiesFile (const juce::File& file, const Options& options)
    : juce::PropertiesFile (checkedBeforeLoading (file), options), millisecondsBeforeSaving (options.millisecondsBeforeSaving)
{
}

CheckedPropertiesFile::~CheckedPropertiesFile()
{
    delayedSave.stopTimer();
    saveIfNeeded();
    // What could not be written is not handed to the framework's writer either.
    setNeedsToBeSaved (false);
}

void CheckedPropertiesFile::propertyChanged()
{
    sendChangeMessage();
    setNeedsToBeSaved (true);

    if (millisecondsBeforeSaving > 0)
        delayedSave.startTimer (millisecondsBeforeSaving);
    else if (millisecondsBeforeSaving == 0)
        saveIfNeeded();
}

bool CheckedPropertiesFile::saveIfNeeded()
{
    const juce::ScopedLock sl (getLock());
    return ! needsToBeSaved() || save();
}

bool CheckedPropertiesFile::save()
{
    const juce::ScopedLock sl (getLock());

    juce::XmlElement doc ("PROPERTIES");
    const auto& properties = getAllProperties();

    for (int i = 0; i < properties.size(); ++i)
    {
        auto* value = doc.createNewChildElement ("VALUE");
        value->setAttribute ("name", properties.getAllKeys()[i]);

        if (auto nested = platform::parseXmlText (properties.getAllValues()[i]))
            value->addChildElement (nested.release());
        else
            value->setAttribute ("val", properties.getAllValues()[i]);
    }

    juce::String error;
    const bool written = platform::replaceFileUsing (getFile(), [&doc] (juce::OutputStream& out)
    {
        doc.writeTo (out);
        return true;
    }, &error);

    if (! written)
    {
        juce::Logger::writeToLog ("[SETTINGS] could not save " + getFile().getFullPathName() + ": " + error);
        return false;
    }

    setNeedsToBeSaved (false);
    return true;
}
} // namespace quorvelle
