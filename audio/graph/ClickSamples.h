#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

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
    juce::AudioBuffer<float> buffer;
    double sampleRate = 0.0;
};

using ClickSampleMap = std::map<juce::String, ClickSample>;
using ResampledClickMap = std::map<juce::String, SharedSampleBuffer>;

namespace samples
{
// The key of an asset sample file: its name without the extension (the text from the last "." on
// is removed, unless that dot is the name's first character), lower-cased, then trimmed.
juce::String keyOfFile (const juce::File& file);

// Converts `source` from `fromRate` to `toRate`: the result has the source's channel count and
// trunc(length / (fromRate / toRate)) + 16 samples, the last of them carrying the end of the
// converted sound and then silence. Null when `source` is null.
std::unique_ptr<juce::AudioBuffer<float>> convertRate (const juce::AudioBuffer<float>& source, double fromRate, double toRate);

// The length convertRate gives a source of `sourceSamples` (both rates above 0).
int convertedLength (int sourceSamples, double fromRate, double toRate);

// convertRate into `result`, which the caller has made with the source's channel count and
// convertedLength samples, cleared (so that it can admit that memory first).
void convertInto (const juce::AudioBuffer<float>& source, double fromRate, double toRate, juce::AudioBuffer<float>& result);

// The shared form: `source` itself when it is null, either rate is not above 0 or both are equal
// (nothing is copied), else a new converted buffer.
SharedSampleBuffer convertShared (const SharedSampleBuffer& source, double fromRate, double toRate);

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
