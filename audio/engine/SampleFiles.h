// Sample files from outside (the click and spoken-cue banks, indication recordings) decoded whole
// into float buffers at their own rate, through the same road as every other audio file: opened
// only by the checked readers (a regular file, a shape within bounds, a length no longer than the
// audio its bytes hold), their samples claimed against free memory before anything is allocated
// for them, and an allocation that fails answered as a refusal with its reason, never as an
// exception.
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

// The whole of `reader` into `decoded` (its channels by its length): the samples are claimed
// first, the buffer is allocated and cleared, and the claim ends there (the system counts those
// pages from then on). False with `why` set when the memory is refused or cannot be had, the length
// is more than one buffer holds, the read fails or `stop` asks.
bool decodeWhole (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& decoded, juce::String& why, const StopCheck& stop = {});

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
// (when above 0 and not the file's rate) with the converted copy claimed the same way. False with
// `why` set (empty when no format reads the file).
bool prepareIndication (juce::AudioFormatManager& formats, const juce::File& file, double deviceRate, CueAudioSource::PreparedIndication& prepared,
                        juce::String& why, const StopCheck& stop = {});
} // namespace quorvelle::sampleFiles
