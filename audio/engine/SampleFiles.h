// Sample files from outside (the click and spoken-cue banks, indication recordings) decoded whole
// into float buffers at their own rate, through the same road as every other audio file: opened
// only by the checked readers (a regular file, a shape within bounds, a length no longer than the
// audio its bytes hold), refused when they would last longer than a sample may
// (samples::maxSampleSeconds), their samples claimed against free memory before anything is
// allocated for them, and an allocation that fails answered as a refusal with its reason, never as
// an exception. Their conversions to the device rate are claimed the same way.
//
// Threads: any thread but the message thread (they read files and decode); one call uses its own
// reader. The format manager is only asked to create readers.
#pragma once

#include "audio/graph/ClickSamples.h"
#include "audio/graph/CueAudioSource.h"
#include "audio/loading/StemReaders.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>

namespace quorvelle::sampleFiles
{
// Runs `decode` and gives its answer; whatever it throws is its failure instead, with `why` saying
// what, so that no decode ends the thread it runs on.
bool failureOnThrow (const std::function<bool()>& decode, juce::String& why);

// The whole of `reader` into `decoded` (its channels by its length): the length it says it holds is
// checked first (samples::lengthRefusal), then the samples are claimed, the buffer is allocated and
// cleared a piece at a time (each piece's claim given back once written), and the file is read
// into it. False with `why` set when the length is refused, the memory is refused or cannot be
// had, the read fails or `stop` asks (between pieces of the clearing and of the read).
bool decodeWhole (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& decoded, juce::String& why, const StopCheck& stop = {});

// `source` converted to `toRate` as the banks and the indications are (samples::convertChecked),
// its memory claimed and cleared like a decode's and the conversion stopped when `stop` asks.
SharedSampleBuffer convertClaimed (const SharedSampleBuffer& source, double fromRate, double toRate, juce::String& why, const StopCheck& stop = {});
// The same as the converter a bank of the graph is handed.
samples::SampleConverter claimedConverter (StopCheck stop = {});

// A sample file of an asset folder: its bytes read through loadAssetFile (which unscrambles a
// scrambled asset root) once their size is admitted, then opened from memory and decoded whole.
// False when it gives no audio: `unreadable` when its bytes could not be read, else `why` says
// what refused it (empty when no format knows the bytes).
bool decodeAssetFile (juce::AudioFormatManager& formats, const juce::File& assetRoot, const juce::File& file, juce::AudioBuffer<float>& decoded,
                      double& fileRate, bool& unreadable, juce::String& why, const StopCheck& stop = {});

// The decoder the banks of the graph are handed: decodeAssetFile under `assetRoot`, its refusals
// logged with `logPrefix` ("MetronomeAudioSource: ", "CueAudioSource: ").
samples::SampleFileDecoder assetDecoder (juce::AudioFormatManager& formats, const juce::File& assetRoot, const juce::String& logPrefix,
                                         StopCheck stop = {});

// An indication recording: opened from its file, decoded whole, and converted to `deviceRate`
// (when above 0 and not the file's rate) by convertIndication. False with `why` set (empty when no
// format reads the file); `opened` says whether a reader was had.
bool prepareIndication (juce::AudioFormatManager& formats, const juce::File& file, double deviceRate, CueAudioSource::PreparedIndication& prepared,
                        juce::String& why, bool& opened, const StopCheck& stop = {});

// The decoded recording of `prepared` converted to `deviceRate` into its `converted` and
// `convertedRate` (the decoded buffer itself when no conversion is needed), claimed like a decode.
bool convertIndication (CueAudioSource::PreparedIndication& prepared, double deviceRate, juce::String& why, const StopCheck& stop = {});
} // namespace quorvelle::sampleFiles
