#include "audio/engine/SampleFiles.h"

#include "audio/loading/DecodeMemory.h"
#include "platform/AssetFiles.h"
#include "platform/RegularFile.h"
#include "platform/Utf8Text.h"

#include <limits>
#include <new>

namespace quorvelle::sampleFiles
{
namespace
{
    // A float buffer's channels lie in one block indexed by int.
    constexpr juce::int64 maxBufferSamples = std::numeric_limits<int>::max() - 64;

    // `buffer` made `channels` × `length` and cleared, once its bytes are admitted; the claim ends
    // as soon as its pages are written. False with `why` set when refused or not to be had.
    bool allocateAdmitted (juce::AudioBuffer<float>& buffer, int channels, juce::int64 length, juce::String& why)
    {
        if (length > maxBufferSamples)
        {
            why = juce::String (length) + " samples, more than a sample buffer holds";
            return false;
        }
        auto claim = claimDecodeMemory (wholeDecodeBytes (channels, length, false, 0.0, 0.0));
        if (! claim.isAdmitted())
        {
            why = "not enough memory: " + claim.refusal();
            return false;
        }
        try
        {
            buffer.setSize (channels, (int) length);
            buffer.clear();
        }
        catch (const std::bad_alloc&)
        {
            buffer.setSize (0, 0);
            why = "out of memory for " + juce::String (length) + " samples";
            return false;
        }
        claim.release();
        return true;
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
    if (! allocateAdmitted (decoded, channels, length, why))
        return false;
    if (channels == 0 || length == 0)
        return true;
    if (! readAllToFloat (&reader, decoded, length, stop))
    {
        decoded.setSize (0, 0);
        why = "read error";
        return false;
    }
    return true;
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

    auto reader = openMemoryReader (formats, bytes.getData(), bytes.getSize(), false, file.getFileName(), &why, stop.requested);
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
                        juce::String& why, const StopCheck& stop)
{
    auto reader = openRegularFileReader (formats, file, &why, stop.requested);
    if (reader == nullptr)
        return false;

    auto decoded = std::make_shared<juce::AudioBuffer<float>>();
    if (! decodeWhole (*reader, *decoded, why, stop))
        return false;
    const auto fileRate = reader->sampleRate;
    reader.reset();

    prepared.decoded = { decoded, fileRate };
    prepared.converted = decoded;
    prepared.convertedRate = deviceRate;
    if (deviceRate <= 0.0 || fileRate <= 0.0 || fileRate == deviceRate)
        return true;

    // The copy at the device rate, admitted like the decode.
    auto converted = std::make_shared<juce::AudioBuffer<float>>();
    const auto length = samples::convertedLength (decoded->getNumSamples(), fileRate, deviceRate);
    if (! allocateAdmitted (*converted, decoded->getNumChannels(), length, why))
        return false;
    samples::convertInto (*decoded, fileRate, deviceRate, *converted);
    prepared.converted = std::move (converted);
    return true;
}
} // namespace quorvelle::sampleFiles
