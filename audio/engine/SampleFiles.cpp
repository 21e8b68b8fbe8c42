#include "audio/engine/SampleFiles.h"

#include "audio/loading/DecodeMemory.h"
#include "platform/AssetFiles.h"
#include "platform/RegularFile.h"
#include "platform/Utf8Text.h"

#include <algorithm>
#include <new>

namespace quorvelle::sampleFiles
{
namespace
{
    // Samples cleared at a time: between pieces the stop is asked and the piece's claim given back.
    constexpr int clearPieceSamples = 1 << 18;

    // `buffer` made `channels` × `length` once its bytes are admitted, and cleared a piece at a time:
    // each piece's part of the claim is given back once its pages are written (the system counts
    // them from then on). False with `why` set, and nothing held, when refused, not to be had or
    // stopped between pieces.
    bool allocateAdmitted (juce::AudioBuffer<float>& buffer, int channels, int64_t length, juce::String& why, const StopCheck& stop)
    {
        auto claim = claimDecodeMemory (wholeDecodeBytes (channels, length, false, 0.0, 0.0));
        if (! claim.isAdmitted())
        {
            why = "not enough memory: " + claim.refusal();
            return false;
        }
        juce::AudioBuffer<float> made;
        if (! samples::allocateUncleared (made, channels, length, why))
            return false;
        for (int channel = 0; channel < channels; ++channel)
            for (int start = 0; start < made.getNumSamples(); start += clearPieceSamples)
            {
                if (stop())
                {
                    why = "stopped";
                    return false;
                }
                const auto count = std::min (clearPieceSamples, made.getNumSamples() - start);
                juce::FloatVectorOperations::clear (made.getWritePointer (channel, start), count);
                claim.releasePart ((int64_t) count * (int64_t) sizeof (float));
            }
        buffer = std::move (made);
        return true;
    }

    // A sample's length, when it has to be found by decoding, is counted no further than the
    // longest sample: a length-less stream of an hour is refused at 15 minutes, not counted on.
    StemOpenOptions sampleOpen()
    {
        StemOpenOptions options;
        options.longestSeconds = samples::maxSampleSeconds;
        options.longestOf = "sample";
        return options;
    }

    samples::SampleAllocator admittedAllocator (const StopCheck& stop)
    {
        return [&stop] (juce::AudioBuffer<float>& buffer, int channels, int64_t length, juce::String& why)
        { return allocateAdmitted (buffer, channels, length, why, stop); };
    }
} // namespace

bool failureOnThrow (const std::function<bool()>& decode, juce::String& why)
{
    try
    {
        return decode();
    }
    catch (const std::exception& e)
    {
        why = "exception: " + platform::textFromCString (e.what());
    }
    catch (...)
    {
        why = "unknown exception";
    }
    return false;
}

bool decodeWhole (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& decoded, juce::String& why, const StopCheck& stop)
{
    const auto channels = (int) reader.numChannels;
    const auto length = std::max<juce::int64> (0, reader.lengthInSamples);
    // The length the file says it holds is checked before anything is claimed for it.
    if (auto refusal = samples::lengthRefusal (length, reader.sampleRate); refusal.isNotEmpty())
    {
        why = std::move (refusal);
        return false;
    }
    if (! allocateAdmitted (decoded, channels, length, why, stop))
        return false;
    if (channels == 0 || length == 0)
        return true;
    if (! readAllToFloat (&reader, decoded, length, stop))
    {
        decoded.setSize (0, 0);
        why = stop() ? "stopped" : "read error";
        return false;
    }
    return true;
}

SharedSampleBuffer convertClaimed (const SharedSampleBuffer& source, double fromRate, double toRate, juce::String& why, const StopCheck& stop)
{
    return samples::convertChecked (source, fromRate, toRate, why, admittedAllocator (stop), [&stop] { return stop(); });
}

samples::SampleConverter claimedConverter (StopCheck stop)
{
    return [stop = std::move (stop)] (const SharedSampleBuffer& source, double fromRate, double toRate, juce::String& why)
    { return convertClaimed (source, fromRate, toRate, why, stop); };
}

bool decodeAssetFile (juce::AudioFormatManager& formats, const juce::File& assetRoot, const juce::File& file, juce::AudioBuffer<float>& decoded,
                      double& fileRate, bool& unreadable, juce::String& why, const StopCheck& stop)
{
    unreadable = false;
    // Only a regular file is read whole: a FIFO would block the open and a device never ends.
    if (! platform::isRegularFile (file))
    {
        unreadable = true;
        return false;
    }
    // The bytes are held while they are decoded: admitted like the samples.
    auto claim = claimDecodeMemory (std::max<juce::int64> (0, file.getSize()));
    if (! claim.isAdmitted())
    {
        why = "not enough memory: " + claim.refusal();
        return false;
    }
    juce::MemoryBlock bytes;
    try
    {
        if (! loadAssetFile (assetRoot, file, bytes))
        {
            unreadable = true;
            return false;
        }
    }
    catch (const std::bad_alloc&)
    {
        why = "out of memory for its " + juce::String (file.getSize()) + " bytes";
        return false;
    }
    claim.release();

    auto options = sampleOpen();
    auto reader = openMemoryReader (formats, bytes.getData(), bytes.getSize(), false, file.getFileName(), &why, stop.requested, &options);
    if (reader == nullptr)
        return false;
    fileRate = reader->sampleRate;
    return decodeWhole (*reader, decoded, why, stop);
}

samples::SampleFileDecoder assetDecoder (juce::AudioFormatManager& formats, const juce::File& assetRoot, const juce::String& logPrefix, StopCheck stop)
{
    return [&formats, assetRoot, logPrefix, stop] (const juce::File& file, juce::AudioBuffer<float>& decoded, double& fileRate, bool& unreadable)
    {
        juce::String why;
        // Whatever the decode throws is this file's refusal; it never ends the loader thread.
        const bool ok = failureOnThrow ([&] { return decodeAssetFile (formats, assetRoot, file, decoded, fileRate, unreadable, why, stop); }, why);
        // A file no format knows is passed over silently, as the banks always did; a refusal says why.
        if (! ok && ! unreadable && why.isNotEmpty())
            juce::Logger::writeToLog (logPrefix + "refused " + file.getFileName() + ": " + why);
        return ok;
    };
}

bool prepareIndication (juce::AudioFormatManager& formats, const juce::File& file, double deviceRate, CueAudioSource::PreparedIndication& prepared,
                        juce::String& why, bool& opened, const StopCheck& stop)
{
    opened = false;
    auto options = sampleOpen();
    auto reader = openRegularFileReader (formats, file, &why, stop.requested, &options);
    if (reader == nullptr)
        return false;
    opened = true;

    auto decoded = std::make_shared<juce::AudioBuffer<float>>();
    if (! decodeWhole (*reader, *decoded, why, stop))
        return false;
    const auto fileRate = reader->sampleRate;
    reader.reset();

    prepared.decoded = { decoded, fileRate };
    return convertIndication (prepared, deviceRate, why, stop);
}

bool convertIndication (CueAudioSource::PreparedIndication& prepared, double deviceRate, juce::String& why, const StopCheck& stop)
{
    auto converted = convertClaimed (prepared.decoded.buffer, prepared.decoded.fileRate, deviceRate, why, stop);
    if (converted == nullptr)
        return false;
    prepared.converted = std::move (converted);
    prepared.convertedRate = deviceRate;
    return true;
}
} // namespace quorvelle::sampleFiles
