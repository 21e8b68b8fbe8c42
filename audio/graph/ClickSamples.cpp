/*
 * Reads the metronome's click samples from a folder, converts them to the playback rate and hands
 * the metronome the high and low click of its current sound. The helpers at the top check lengths
 * and allocate before any conversion, and report a refusal as text instead of throwing on lack of
 * memory. Two locks divide the work: bankLock covers the bank, the sound name and changes of rate,
 * while stateLock is held just long enough to read or swap what is in use. Where both are needed,
 * bankLock is taken first. Decoding and conversion at load time happen before either is held.
 */
#include "audio/graph/ClickSamples.h"

#include "platform/ProgramLog.h"
#include "audio/graph/MetronomeAudioSource.h"
#include "audio/graph/SampleRateConversion.h"

#include <cmath>
#include <limits>
#include <new>

namespace quorvelle
{
namespace samples
{
// The key a sample is looked up by: "Clic_High.WAV" gives "clic_high". Lookups are exact, so the
// sound names they are built from must be lower case too.
juce::String keyOfFile (const juce::File& file)
{
    auto name = file.getFileName();
    const auto dot = name.lastIndexOfChar ('.');
    // A dot in first place does not count as an extension, so ".wav" keeps its whole name instead
    // of giving an empty key.
    if (dot > 0)
        name = name.substring (0, dot);
    return name.toLowerCase().trim();
}

// Takes extensions without dots, separated by semicolons, and compares them without regard to
// case. Subfolders are not searched.
juce::Array<juce::File> listSampleFiles (const juce::File& folder, const juce::String& extensions)
{
    const auto wanted = juce::StringArray::fromTokens (extensions.toLowerCase(), ";", "");
    juce::Array<juce::File> result;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*"))
        if (wanted.contains (file.getFileExtension().toLowerCase().trimCharactersAtStart (".")))
            result.add (file);
    return result;
}

namespace
{
    // A float buffer's channels lie in one block indexed by int.
    constexpr int64_t maxBufferSamples = std::numeric_limits<int>::max() - 64;
} // namespace

// An empty string means the length is accepted, and zero samples are accepted too. The rate is
// tested first because the duration is a division by it.
juce::String lengthRefusal (int64_t length, double rate)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (! (rate > 0.0) || ! std::isfinite (rate))
        return "no sample rate";
    if (length < 0)
        return "a negative length";
    if (const auto seconds = (double) length / rate; seconds > maxSampleSeconds)
        return juce::String (length) + " samples at " + juce::String (rate) + " Hz last " + juce::String ((juce::int64) std::llround (seconds))
               + " s, longer than the " + juce::String ((int) maxSampleSeconds) + " s a sample may last";
    if (length > maxBufferSamples)
        return juce::String (length) + " samples, more than a sample buffer holds";
    return {};
}

// The length to allocate for a conversion: the scaled length cut to a whole number, plus 16
// samples. For example, 1001 samples from 48000 to 24000 Hz give 500.5, cut to 500, so 516.
// Without two positive rates the length comes back unchanged.
int64_t convertedLength (int64_t sourceSamples, double fromRate, double toRate)
{
    if (! (fromRate > 0.0) || ! (toRate > 0.0))
        return sourceSamples;
    constexpr auto top = std::numeric_limits<int64_t>::max();
    const double ratio = fromRate / toRate;
    const double scaled = std::trunc ((double) std::max<int64_t> (0, sourceSamples) / ratio);
    // 2^63 as a double: anything from there on (an infinity too) saturates.
    if (! (scaled < 9223372036854775808.0))
        return top;
    const auto length = (int64_t) scaled;
    // The addition itself could overflow just below the top of the range, so it saturates there as
    // well.
    return length > top - 16 ? top : length + 16;
}

// Sets `why` only on failure. A refused size leaves the buffer as it was, while running out of
// memory leaves it empty. On success the contents are unspecified, so the caller must write every
// sample or use allocateCleared.
bool allocateUncleared (juce::AudioBuffer<float>& buffer, int channels, int64_t length, juce::String& why)
{
    if (channels < 0 || length < 0 || length > maxBufferSamples)
    {
        why = juce::String (length) + " samples, more than a sample buffer holds";
        return false;
    }
    try
    {
        buffer.setSize (channels, (int) length);
    }
    catch (const std::bad_alloc&)
    {
        buffer.setSize (0, 0);
        why = "out of memory for " + juce::String (length) + " samples";
        return false;
    }
    return true;
}

bool allocateCleared (juce::AudioBuffer<float>& buffer, int channels, int64_t length, juce::String& why)
{
    if (! allocateUncleared (buffer, channels, length, why))
        return false;
    buffer.clear();
    return true;
}

// Returns the source itself, not a copy, when there is nothing to convert: equal rates, a rate
// that is not positive, or no source. A null source therefore gives null with `why` untouched;
// otherwise null comes with a reason.
SharedSampleBuffer convertChecked (const SharedSampleBuffer& source, double fromRate, double toRate, juce::String& why,
                                   const SampleAllocator& allocate, const std::function<bool()>& stop)
{
    if (source == nullptr || toRate <= 0.0 || fromRate <= 0.0 || fromRate == toRate)
        return source;
    if (auto refusal = lengthRefusal (source->getNumSamples(), fromRate); refusal.isNotEmpty())
    {
        why = std::move (refusal);
        return nullptr;
    }
    const auto channels = source->getNumChannels();
    const auto length = convertedLength (source->getNumSamples(), fromRate, toRate);
    // Checked here as well as in allocateUncleared, since a caller may pass its own allocator; it
    // also catches a length that convertedLength saturated.
    if (length > maxBufferSamples)
    {
        why = juce::String (length) + " samples at " + juce::String (toRate) + " Hz, more than a sample buffer holds";
        return nullptr;
    }
    // The converter builds its own tables: whatever it cannot have is this sample's refusal.
    try
    {
        auto result = std::make_shared<juce::AudioBuffer<float>>();
        // The allocator fills in `why` itself when it fails. An empty source skips the converter
        // below, so its 16 samples stay as the allocator left them, silent with allocateCleared.
        if (! (allocate != nullptr ? allocate : allocateCleared) (*result, channels, length, why))
            return nullptr;
        // The converter writes every sample: what the sample yields, then silence.
        if (channels > 0 && source->getNumSamples() > 0
            && ! resampling::convert (source->getArrayOfReadPointers(), channels, source->getNumSamples(), fromRate, toRate,
                                      result->getArrayOfWritePointers(), result->getNumSamples(), stop))
        {
            // The converter reports a stop and a failure alike, so `stop` is asked again to tell
            // them apart.
            why = stop != nullptr && stop() ? "stopped" : "the rate converter failed";
            return nullptr;
        }
        return result;
    }
    catch (const std::bad_alloc&)
    {
        why = "out of memory for its conversion to " + juce::String (toRate) + " Hz";
    }
    return nullptr;
}

SharedSampleBuffer convertWith (const SampleConverter& convert, const SharedSampleBuffer& source, double fromRate, double toRate, juce::String& why)
{
    return convert != nullptr ? convert (source, fromRate, toRate, why) : convertChecked (source, fromRate, toRate, why);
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
        juce::AudioBuffer<float> buffer;
        double rate = 0.0;
        bool unreadable = false;
        if (! decode (file, buffer, rate, unreadable))
        {
            if (unreadable)
                juce::Logger::writeToLog ("MetronomeAudioSource: cannot read " + file.getFileName());
            continue;
        }

        const auto key = samples::keyOfFile (file);
        // Read before the buffer is moved into the bank on the next line.
        const auto length = buffer.getNumSamples();
        // Files that differ only in extension or case share a key, and the one listed later
        // replaces the earlier.
        loaded[key] = { std::make_shared<const juce::AudioBuffer<float>> (std::move (buffer)), rate };
        juce::Logger::writeToLog ("MetronomeAudioSource: Loaded " + key + " (" + juce::String (length) + " samples, "
                                  + juce::String (rate, 0) + " Hz)");
    }
    juce::Logger::writeToLog ("MetronomeAudioSource: Total click samples loaded: " + juce::String ((int) loaded.size()));

    // Converted at the rate in force outside every lock; installed under bankLock only if that rate
    // still holds (prepareToPlay takes bankLock to change it), else converted again at the new one.
    const auto rateNow = [this]
    {
        const juce::SpinLock::ScopedLockType lock (stateLock);
        return sampleRate;
    };
    for (;;)
    {
        const auto rate = rateNow();
        // Declared before the bankLock guard, so it is destroyed after the guard: the old
        // conversion swapped into it is freed with bankLock already released.
        PreparedClicks prepared { convertClickSamples (loaded, rate), {} };
        const std::lock_guard<std::mutex> bank (bankLock);
        // Retrying drops this conversion and releases bankLock, so a rate change is never held up
        // by the next conversion.
        if (rateNow() != rate)
            continue;
        clickSamples.swap (loaded);
        // Set before the pick, so that a sound missing from now on is reported in the normal log.
        bankLoaded = true;
        if (rate > 0.0)
            prepared.selected = pickClicks (prepared.converted, sound, bankLoaded);
        {
            const juce::SpinLock::ScopedLockType lock (stateLock);
            installClicks (prepared);
        }
        break;
    }
    // The previous bank and its conversion are freed here, on the loader thread.
}

// Takes no lock: the loader passes its own private map, while prepareClicks passes the shared
// bank. The lambda supplies the rate each click was decoded at.
ResampledClickMap MetronomeAudioSource::convertClickSamples (const ClickSampleMap& bank, double rate) const
{
    return samples::convertBank (convertSample, bank, rate, [] (const ClickSample& sample) { return sample.sampleRate; }, "MetronomeAudioSource: ");
}

// Reads the bank, the sound and bankLoaded without locking, so the caller must hold bankLock. With
// no rate yet, the selected pair stays empty.
MetronomeAudioSource::PreparedClicks MetronomeAudioSource::prepareClicks (double rate) const
{
    PreparedClicks prepared;
    prepared.converted = convertClickSamples (clickSamples, rate);
    if (rate > 0.0)
        prepared.selected = pickClicks (prepared.converted, sound, bankLoaded);
    return prepared;
}

// The sound "estandar" maps to "clic_high" and "clic_low"; another name goes in the middle, so
// "wood" gives "clic_wood_high" and "clic_wood_low". A click that is not found is null in the
// pair.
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

// The caller holds stateLock. Swapping leaves the previous clicks in `prepared`, so they are
// released by the caller after the lock and not under it.
void MetronomeAudioSource::installClicks (PreparedClicks& prepared) noexcept
{
    resampledClicks.swap (prepared.converted);
    std::swap (highClick, prepared.selected.high);
    std::swap (lowClick, prepared.selected.low);
}

void MetronomeAudioSource::setSound (const juce::String& name)
{
    // Holding bankLock is enough to read resampledClicks, because the loader replaces it with both
    // locks held. The new sound is picked from clicks already converted, so nothing is converted
    // here.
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
    // Both clicks are copied under one hold of the lock, so the pair cannot mix the high click of
    // one sound with the low click of another.
    const juce::SpinLock::ScopedLockType lock (stateLock);
    return { highClick, lowClick };
}
} // namespace quorvelle
