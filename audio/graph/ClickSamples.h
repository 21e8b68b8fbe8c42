#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace quorvelle
{
// An audio buffer that nobody changes once it is built. Voices, queues and banks share it; whoever
// drops the last reference frees it, which the audio thread never does.
using SharedSampleBuffer = std::shared_ptr<const juce::AudioBuffer<float>>;

// One decoded click file: every channel, its full length, at the file's own rate.
struct ClickSample
{
    SharedSampleBuffer buffer;
    double sampleRate = 0.0;
};

using ClickSampleMap = std::map<juce::String, ClickSample>;
using ResampledClickMap = std::map<juce::String, SharedSampleBuffer>;

namespace samples
{
// The key of an asset sample file: its name without the extension (the text from the last "." on
// is removed, unless that dot is the name's first character), lower-cased, then trimmed.
juce::String keyOfFile (const juce::File& file);

// The longest a click, a spoken cue or an indication may last: 15 minutes. A file that holds more
// is refused before anything is claimed or allocated for it, and so is its conversion: no sample
// of that length is a click, a word or a spoken message, and the bound keeps every length the
// banks compute far inside what a buffer holds at any device rate.
constexpr double maxSampleSeconds = 15.0 * 60.0;

// Why `length` samples at `rate` are no sample (longer than maxSampleSeconds, more than one buffer
// holds, a negative length or a rate that is not positive); empty when they are one.
juce::String lengthRefusal (int64_t length, double rate);

// The length a conversion from `fromRate` to `toRate` gives `sourceSamples`: trunc(length /
// (fromRate / toRate)) + 16, the last samples carrying the end of the converted sound and then
// silence. 64-bit, saturating at the largest value instead of wrapping; the source's length when a
// rate is not positive.
int64_t convertedLength (int64_t sourceSamples, double fromRate, double toRate);

// Makes `buffer` `channels` × `length` samples, cleared; false with `why` set when the memory is
// refused or cannot be had (nothing is then held). The graph's own one admits every allocation and
// answers a failed one; the banks' owner hands them one that claims the memory first.
using SampleAllocator = std::function<bool (juce::AudioBuffer<float>& buffer, int channels, int64_t length, juce::String& why)>;
bool allocateCleared (juce::AudioBuffer<float>& buffer, int channels, int64_t length, juce::String& why);
// The same without clearing, for an owner that clears the buffer itself (a piece at a time).
bool allocateUncleared (juce::AudioBuffer<float>& buffer, int channels, int64_t length, juce::String& why);

// `source` at `toRate`: the source itself when it is null, either rate is not above 0 or both are
// equal (nothing is copied), else a new buffer of the source's channels and convertedLength samples
// made by `allocate` (allocateCleared when empty) and filled by the converter, which asks `stop`
// (may be empty) between pieces. Null with `why` set when the source is no sample (lengthRefusal),
// the memory is refused or cannot be had, or the conversion stopped or failed.
SharedSampleBuffer convertChecked (const SharedSampleBuffer& source, double fromRate, double toRate, juce::String& why,
                                   const SampleAllocator& allocate = {}, const std::function<bool()>& stop = {});

// How a bank converts its samples to the device rate; the owner's converter claims the memory and
// stops with the owner. Null: convertChecked with the graph's allocation.
using SampleConverter = std::function<SharedSampleBuffer (const SharedSampleBuffer& source, double fromRate, double toRate, juce::String& why)>;
SharedSampleBuffer convertWith (const SampleConverter& convert, const SharedSampleBuffer& source, double fromRate, double toRate, juce::String& why);

// Every sample of `bank` (a map from key to a record with `buffer`, at the rate `rateOf` gives)
// converted to `toRate`; a sample whose conversion is refused is left out, and a line that starts
// with `logPrefix` says why.
template <typename Bank, typename RateOf>
std::map<juce::String, SharedSampleBuffer> convertBank (const SampleConverter& convert, const Bank& bank, double toRate, RateOf rateOf,
                                                        const char* logPrefix)
{
    std::map<juce::String, SharedSampleBuffer> converted;
    if (toRate <= 0.0)
        return converted;
    for (const auto& [key, sample] : bank)
    {
        juce::String why;
        if (auto buffer = convertWith (convert, sample.buffer, rateOf (sample), toRate, why); buffer != nullptr)
            converted[key] = std::move (buffer);
        else
            juce::Logger::writeToLog (juce::String (logPrefix) + "refused " + key + " at " + juce::String (toRate, 0) + " Hz: " + why);
    }
    return converted;
}

// The files directly inside `folder` (not recursive) whose extension is one of `extensions`
// ("wav;mp3;..."), compared without regard to case as on the platform the program was designed
// for, in the order the folder listing gives.
juce::Array<juce::File> listSampleFiles (const juce::File& folder, const juce::String& extensions);

// Turns one sample file into its whole audio at the file's own rate. False when it gives none:
// `unreadable` is set when its bytes could not be read at all (the bank logs that), otherwise the
// decoder has said why, if anything. The graph reads no file itself: its owner hands it a decoder
// that opens files only through the program's checked readers and admits their memory first.
using SampleFileDecoder = std::function<bool (const juce::File& file, juce::AudioBuffer<float>& decoded, double& fileRate, bool& unreadable)>;
} // namespace samples
} // namespace quorvelle
