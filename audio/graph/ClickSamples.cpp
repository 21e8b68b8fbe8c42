#include "audio/graph/ClickSamples.h"

#include "platform/ProgramLog.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/SampleRateConversion.h"

#include <cmath>

namespace quorvelle
{
namespace samples
{
juce::String keyOfFile (const juce::File& file)
{
    auto name = file.getFileName();
    const auto dot = name.lastIndexOfChar ('.');
    if (dot > 0)
        name = name.substring (0, dot);
    return name.toLowerCase().trim();
}

juce::Array<juce::File> listSampleFiles (const juce::File& folder, const juce::String& extensions)
{
    const auto wanted = juce::StringArray::fromTokens (extensions.toLowerCase(), ";", "");
    juce::Array<juce::File> result;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*"))
        if (wanted.contains (file.getFileExtension().toLowerCase().trimCharactersAtStart (".")))
            result.add (file);
    return result;
}

int convertedLength (int sourceSamples, double fromRate, double toRate)
{
    const double ratio = fromRate / toRate;
    return (int) std::trunc ((double) sourceSamples / ratio) + 16;
}

void convertInto (const juce::AudioBuffer<float>& source, double fromRate, double toRate, juce::AudioBuffer<float>& result)
{
    // The bank's length is trunc(len / ratio) + 16; the converter fills what the sample yields and
    // the rest stays silent.
    const int channels = source.getNumChannels();
    if (channels == 0 || source.getNumSamples() == 0)
        return;
    if (! resampling::convert (source.getArrayOfReadPointers(), channels, source.getNumSamples(), fromRate, toRate,
                               result.getArrayOfWritePointers(), result.getNumSamples()))
        result.clear();
}

std::unique_ptr<juce::AudioBuffer<float>> convertRate (const juce::AudioBuffer<float>& source, double fromRate, double toRate)
{
    auto result = std::make_unique<juce::AudioBuffer<float>> (source.getNumChannels(), convertedLength (source.getNumSamples(), fromRate, toRate));
    result->clear();
    convertInto (source, fromRate, toRate, *result);
    return result;
}

SharedSampleBuffer convertShared (const SharedSampleBuffer& source, double fromRate, double toRate)
{
    if (source == nullptr || toRate <= 0.0 || fromRate <= 0.0 || fromRate == toRate)
        return source;
    return SharedSampleBuffer (convertRate (*source, fromRate, toRate));
}

} // namespace samples

//==============================================================================
// The click bank of the metronome.

void MetronomeAudioSource::loadClickSamples (const juce::File& clicksFolder, const samples::SampleFileDecoder& decode)
{
    const auto files = samples::listSampleFiles (clicksFolder, "wav;mp3;flac;ogg;aiff;aif;m4a;aac");
    juce::Logger::writeToLog ("MetronomeAudioSource: Loading click samples from " + clicksFolder.getFullPathName());

    ClickSampleMap loaded;
    for (const auto& file : files)
    {
        ClickSample sample;
        bool unreadable = false;
        if (! decode (file, sample.buffer, sample.sampleRate, unreadable))
        {
            if (unreadable)
                juce::Logger::writeToLog ("MetronomeAudioSource: cannot read " + file.getFileName());
            continue;
        }

        const auto key = samples::keyOfFile (file);
        const auto length = sample.buffer.getNumSamples();
        const auto rate = sample.sampleRate;
        loaded[key] = std::move (sample);
        juce::Logger::writeToLog ("MetronomeAudioSource: Loaded " + key + " (" + juce::String (length) + " samples, "
                                  + juce::String (rate, 0) + " Hz)");
    }
    juce::Logger::writeToLog ("MetronomeAudioSource: Total click samples loaded: " + juce::String ((int) loaded.size()));

    // Convert and select outside the render's lock, at the rate in force; prepareToPlay takes
    // bankLock too, so the rate cannot change before the result is installed.
    const std::lock_guard<std::mutex> bank (bankLock);
    clickSamples.swap (loaded);
    bankLoaded = true;
    double rate = 0.0;
    {
        const juce::SpinLock::ScopedLockType lock (stateLock);
        rate = sampleRate;
    }
    auto prepared = prepareClicks (rate);
    {
        const juce::SpinLock::ScopedLockType lock (stateLock);
        installClicks (prepared);
    }
    // The previous bank and its conversion are freed here, on the loader thread.
}

ResampledClickMap MetronomeAudioSource::convertClickSamples (const ClickSampleMap& bank, double rate)
{
    ResampledClickMap result;
    if (rate <= 0.0)
        return result;

    for (const auto& [key, sample] : bank)
    {
        if (sample.sampleRate == rate || sample.sampleRate <= 0.0)
            result[key] = std::make_shared<const juce::AudioBuffer<float>> (sample.buffer);
        else
            result[key] = SharedSampleBuffer (samples::convertRate (sample.buffer, sample.sampleRate, rate));
    }
    return result;
}

MetronomeAudioSource::PreparedClicks MetronomeAudioSource::prepareClicks (double rate) const
{
    PreparedClicks prepared;
    prepared.converted = convertClickSamples (clickSamples, rate);
    if (rate > 0.0)
        prepared.selected = pickClicks (prepared.converted, sound, bankLoaded);
    return prepared;
}

MetronomeAudioSource::ClickPair MetronomeAudioSource::pickClicks (const ResampledClickMap& converted, const juce::String& sound, bool bankLoaded)
{
    const bool standard = sound == "estandar";
    const juce::String highKey = standard ? juce::String ("clic_high") : "clic_" + sound + "_high";
    const juce::String lowKey = standard ? juce::String ("clic_low") : "clic_" + sound + "_low";

    const auto high = converted.find (highKey);
    const auto low = converted.find (lowKey);
    ClickPair pair { high != converted.end() ? high->second : nullptr, low != converted.end() ? low->second : nullptr };

    if (pair.high == nullptr)
    {
        // Before the bank has loaded (a device prepares first at start-up) the sound is only not
        // there yet: the line goes to the log file, not to the user's terminal.
        const auto line = "MetronomeAudioSource: WARNING - Could not find samples for sound: " + sound;
        if (bankLoaded)
            juce::Logger::writeToLog (line);
        else
            platform::writeToLogFileOnly (line);
    }
    return pair;
}

void MetronomeAudioSource::installClicks (PreparedClicks& prepared) noexcept
{
    resampledClicks.swap (prepared.converted);
    std::swap (highClick, prepared.selected.high);
    std::swap (lowClick, prepared.selected.low);
}

void MetronomeAudioSource::setSound (const juce::String& name)
{
    const std::lock_guard<std::mutex> bank (bankLock);
    sound = name.toLowerCase();
    PreparedClicks prepared { {}, pickClicks (resampledClicks, sound, bankLoaded) };
    {
        const juce::SpinLock::ScopedLockType lock (stateLock);
        std::swap (highClick, prepared.selected.high);
        std::swap (lowClick, prepared.selected.low);
    }
}

MetronomeAudioSource::ClickPair MetronomeAudioSource::getSelectedClicks() const
{
    const juce::SpinLock::ScopedLockType lock (stateLock);
    return { highClick, lowClick };
}
} // namespace quorvelle
