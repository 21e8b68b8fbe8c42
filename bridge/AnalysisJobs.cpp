/*
 * Runs the slow audio work a front-end message can ask for: fingerprinting a file, measuring a
 * group's loudness, mixing stems into a WAV and subtracting stems from a full mix into a FLAC. A
 * handler turns the message into a request, runs the job on its calling thread and posts the
 * resulting event to the message thread. The jobs keep no state between calls. They read through a
 * reader factory, block by block, into whole-file buffers that are admitted against free memory
 * first; a refused buffer becomes an answer with ok false.
 */
#include "bridge/AnalysisJobs.h"

#include "audio/graph/SampleRateConversion.h"
#include "audio/loading/DecodeMemory.h"
#include "audio/loading/RecordingReaderSource.h"
#include "audio/loading/StemReaders.h"
#include "core/Fingerprint.h"
#include "core/Loudness.h"
#include "platform/CheckedWrite.h"
#include "platform/PathJoin.h"
#include "platform/RegularFile.h"
#include "platform/Utf8Text.h"
#include "platform/VarNumber.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <optional>
#include <variant>
#include <cmath>
#include <vector>

namespace quorvelle
{
namespace
{
    // Frames per read. At 44,100 Hz one block is about 1.5 s, and a stereo block takes 512 KiB as
    // floats.
    constexpr int kBlockSamples = 65536;
    // The subtraction brings the full mix and its stems to this rate before combining them, and
    // writes its FLAC at it.
    constexpr double kWorkRate = 44100.0;

    // Builds an event object with its properties in the given order.
    struct EventBuilder
    {
        // `value` holds the counted reference that keeps the object alive and `object` is a plain
        // pointer to it. The member order matters, because `value` is initialised from `object`.
        explicit EventBuilder (const char* action) : object (new juce::DynamicObject()), value (object)
        {
            object->setProperty ("action", action);
        }
        EventBuilder& set (const char* key, const juce::var& v)
        {
            object->setProperty (key, v);
            return *this;
        }
        juce::DynamicObject* object;
        juce::var value;
    };

    // A missing key gives an empty string, and a value that is not text is converted: the number 5
    // becomes "5".
    juce::String textOf (const juce::var& message, const char* key)
    {
        return message.getProperty (key, {}).toString();
    }

    juce::StringArray textListOf (const juce::var& message, const char* key)
    {
        juce::StringArray list;
        // The temporary var is gone after this line, but the array it shared is still held by
        // `message`, so the pointer stays valid through the loop. A key that is missing or not an
        // array gives an empty list.
        if (const auto* array = message.getProperty (key, {}).getArray())
            for (const auto& element : *array)
                list.add (element.toString());
        return list;
    }

    bool flagOf (const juce::var& message, const char* key)
    {
        const auto value = message.getProperty (key, {});
        // Only a real boolean counts, so 1 or "true" reads as false. One of these flags lets a job
        // delete its source file, which should not follow from a loosely typed value.
        return value.isBool() && static_cast<bool> (value);
    }

    juce::int64 twentyMinutes (const juce::AudioFormatReader& reader)
    {
        // In frames at the reader's own rate: 48,000 Hz gives 57,600,000.
        return static_cast<juce::int64> (reader.sampleRate * 60.0 * 20.0);
    }

    bool isLengthAnEstimate (const juce::AudioFormatReader& reader)
    {
        // An MP3's length can be an estimate, so a failed read in its last block may just be the
        // end of the file. readResampledStereo() uses this to tell that case from damage.
        return reader.getFormatName().containsIgnoreCase ("MP3");
    }

    juce::String base64Of (const juce::String& text)
    {
        return juce::Base64::toBase64 (text);
    }

    // The error of a job whose sample buffers could not be allocated.
    juce::String outOfMemoryText()
    {
        return "memoria insuficiente";
    }

    // Admits `count` floats of a whole-file buffer before they are allocated; what does not fit in
    // free memory is the job's out-of-memory answer (std::bad_alloc).
    quorvelle::DecodeClaim admitFloats (juce::int64 count)
    {
        // Converts frames to bytes, so 1,000 samples claim 4,000. A refusal throws the same
        // exception as a failed allocation, which lets the jobs answer both from one catch.
        auto claim = quorvelle::claimDecodeMemory (count > 0 ? count * (juce::int64) sizeof (float) : 0);
        if (! claim.isAdmitted())
        {
            juce::Logger::writeToLog ("Analysis job: buffer refused: " + claim.refusal());
            throw std::bad_alloc();
        }
        return claim;
    }

    // `count` zeros in `samples`, admitted first when they need new memory. The claim ends as soon
    // as the zeros are written: the system counts those pages from then on, and a byte is never
    // counted both as claimed and as used while the file is read into them.
    void assignAdmitted (std::vector<float>& samples, juce::int64 count)
    {
        quorvelle::DecodeClaim claim;
        // A buffer that already has the capacity is reused without a claim. The claim object lives
        // to the end of the function, so it still covers the assignment below.
        if (static_cast<std::size_t> (count) > samples.capacity())
            claim = admitFloats (count);
        samples.assign (static_cast<std::size_t> (count), 0.0f);
    }

    std::vector<float> admittedZeros (juce::int64 count)
    {
        std::vector<float> samples;
        assignAdmitted (samples, count);
        return samples;
    }

    // Grows `samples` to `count` with zeros (never shrinks), the new part admitted as above.
    void growAdmitted (std::vector<float>& samples, juce::int64 count)
    {
        if (static_cast<std::size_t> (count) <= samples.size())
            return;
        quorvelle::DecodeClaim claim;
        if (static_cast<std::size_t> (count) > samples.capacity())
        {
            // The claim is for the full new length, not for the difference, because a growing
            // vector allocates a new block while the old one still exists. Going from 100 to 150
            // samples claims 600 bytes.
            claim = admitFloats (count);
            samples.reserve (static_cast<std::size_t> (count)); // exactly what was claimed, no more
        }
        samples.resize (static_cast<std::size_t> (count), 0.0f);
    }

    //==========================================================================
    // Output replaces its target only once the whole file was written (platform::CheckedReplacement),
    // so a failed run never destroys what the target held.

    enum class WriteOutcome
    {
        // The only outcome after which the target holds new content. The others are kept apart so
        // that each job can answer with its own error text.
        written,
        cannotOpen,
        noWriter,
        writeFailed
    };

    // Writes `channels` float arrays of `samples` each to `target` through a temporary file.
    WriteOutcome writeAudioReplacing (const juce::File& target, juce::AudioFormat& format, double rate, int channelCount,
                                      const float* const* channels, int samples, int quality)
    {
        // Until commit() succeeds the samples go to a temporary file, so each early return below
        // leaves the target as it was.
        platform::CheckedReplacement replacement (target);
        if (! replacement.isOpen())
            return WriteOutcome::cannotOpen;

        auto stream = replacement.createStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (stream.get(), rate, static_cast<unsigned int> (channelCount), 16, {}, quality));
        // createWriterFor takes the stream over only when it returns a writer. On null the stream
        // still belongs to the local pointer and is freed there, which is why release() must come
        // after this check.
        if (writer == nullptr)
            return WriteOutcome::noWriter;
        stream.release(); // the writer owns it now

        const bool wrote = writer->writeFromFloatArrays (channels, channelCount, samples);
        // Destroying the writer flushes it and completes the header, so this has to happen before
        // commit() puts the file in place. A failed write skips commit() altogether.
        writer.reset(); // finishes the header
        if (! wrote || ! replacement.commit())
            return WriteOutcome::writeFailed;
        return WriteOutcome::written;
    }

    //==========================================================================
    // What a job agrees to open. Rates and channel counts far beyond any audio file the program
    // plays come only from damaged or hostile headers, and would size the job's buffers from them:
    // a 32,767-channel header alone asks for 8.6 GB of block buffer.

    // The bounds every reader is held to; an injected factory's readers are checked here too.
    bool hasPlayableShape (const juce::AudioFormatReader& reader) { return stemShapeRefusal (reader).isEmpty(); }

    // A reader for a regular file (a FIFO would block the open, a device never ends), or null.
    std::unique_ptr<juce::AudioFormatReader> openRegularFile (const juce::File& file, const AudioReaderFactory& readers)
    {
        if (! platform::isRegularFile (file))
            return nullptr;
        return readers (file);
    }

    // A reader whose rate and channel count a job can work with, or null.
    std::unique_ptr<juce::AudioFormatReader> openPlayable (const juce::File& file, const AudioReaderFactory& readers)
    {
        // Null stands for a file that is not regular, cannot be opened or has a refused shape;
        // callers cannot tell these apart. The fingerprint job opens its file without this
        // function, because it answers a zero rate with a different error.
        auto reader = openRegularFile (file, readers);
        if (reader == nullptr || ! hasPlayableShape (*reader))
            return nullptr;
        return reader;
    }

    // The samples a job reads: no more than a PCM file can hold, and at most twenty minutes.
    juce::int64 cappedLength (const juce::AudioFormatReader& reader, const juce::File& file)
    {
        // Both limits are in source frames. If the file's size allows 60,000,000 frames at 48 kHz,
        // the twenty-minute limit cuts them to 57,600,000.
        return std::min (capPcmLengthToFileSize (reader, std::max<juce::int64> (0, file.getSize())), twentyMinutes (reader));
    }

    //==========================================================================
    // Reading at the work rate for the subtraction.

    enum class ReadOutcome
    {
        complete,
        failed
    };

    // Fills left and right with `count` samples of the reader at 44,100 Hz. (Stems are read whole
    // before they are subtracted, so a stem that fails half-way leaves no trace.)
    ReadOutcome readResampledStereo (juce::AudioFormatReader& reader, juce::int64 count, float* left, float* right)
    {
        // At least one channel, so that channel 0 of the buffer exists for the copies at the end
        // of the loop.
        const int channels = static_cast<int> (std::max (1u, reader.numChannels));
        juce::AudioBuffer<float> buffer (channels, kBlockSamples);
        // A rate within 1 Hz of the work rate is read as it is: 44,100.5 Hz is not converted,
        // 48,000 Hz is.
        const bool resample = std::abs (reader.sampleRate - kWorkRate) > 1.0;

        // The converter is fed the source block by block (silence once the file has ended) until
        // it has given each block's outputs; its output starts at the file's first sample.
        RecordingReaderSource source (reader);
        std::optional<resampling::StreamConverter> converter;
        juce::AudioBuffer<float> input;
        std::vector<const float*> in;
        std::vector<float*> outs;
        // Frames from inputUsed up to inputFill have been read but not yet taken by the converter.
        // Both start at 0, so the first pass reads a block.
        int inputFill = 0, inputUsed = 0;
        if (resample)
        {
            converter.emplace (channels, reader.sampleRate, kWorkRate);
            input.setSize (channels, kBlockSamples);
            in.resize (static_cast<size_t> (channels));
            outs.resize (static_cast<size_t> (channels));
        }

        bool ended = false;
        for (juce::int64 pos = 0; pos < count; pos += kBlockSamples)
        {
            // The last block is cut to what remains: 100,000 frames are done as 65,536 and then
            // 34,464.
            const int k = static_cast<int> (std::min<juce::int64> (kBlockSamples, count - pos));
            buffer.clear();
            if (resample)
            {
                // One call may return fewer frames than asked for, so this repeats until the block
                // is full. From 48 kHz, 65,536 output frames need about 71,332 input frames, more
                // than one input block holds.
                for (int made = 0; made < k;)
                {
                    if (inputUsed >= inputFill)
                    {
                        source.getNextAudioBlock ({ &input, 0, kBlockSamples });
                        // getNextAudioBlock returns nothing, so a read error shows only in this
                        // flag and has to be checked before the block is used.
                        if (source.hasFailed())
                            return ReadOutcome::failed;
                        inputFill = kBlockSamples;
                        inputUsed = 0;
                    }
                    // The pointers are set again for each call, past the input already taken and
                    // the output already made. What the converter left over is offered to it
                    // first, or samples would be lost at the block borders.
                    for (int c = 0; c < channels; ++c)
                        in[static_cast<size_t> (c)] = input.getReadPointer (c, inputUsed);
                    for (int c = 0; c < channels; ++c)
                        outs[static_cast<size_t> (c)] = buffer.getWritePointer (c, made);
                    size_t consumed = 0;
                    made += static_cast<int> (converter->process (in.data(), static_cast<size_t> (inputFill - inputUsed), consumed, outs.data(),
                                                                  static_cast<size_t> (k - made)));
                    inputUsed += static_cast<int> (consumed);
                    // Checked after each call, so that a converter which has become invalid ends
                    // the read instead of being asked for more output again and again.
                    if (! converter->isValid())
                        return ReadOutcome::failed;
                }
            }
            else if (! ended && ! reader.read (&buffer, 0, k, pos, true, true))
            {
                // A failed read is accepted only in the last block of a file whose length is an
                // estimate. With 100,000 frames, a failure at position 0 ends the read as failed,
                // while one at 65,536 counts as the end of an MP3.
                if (! (isLengthAnEstimate (reader) && pos + k >= count))
                    return ReadOutcome::failed;
                // Drops whatever the failed read left behind, so the tail of the output is
                // silence.
                buffer.clear();
                ended = true;
            }

            const float* l = buffer.getReadPointer (0);
            // A mono file gives the same samples to both sides; channels after the second are not
            // used.
            const float* r = buffer.getReadPointer (channels > 1 ? 1 : 0);
            juce::FloatVectorOperations::copy (left + pos, l, k);
            juce::FloatVectorOperations::copy (right + pos, r, k);
        }
        return ReadOutcome::complete;
    }

    juce::int64 lengthAtWorkRate (const juce::AudioFormatReader& reader, const juce::File& file)
    {
        const auto trusted = capPcmLengthToFileSize (reader, std::max<juce::int64> (0, file.getSize()));
        // Rounds to the nearest frame: 1,000 frames at 48 kHz come to 918.75 and give 919. The
        // rate is a divisor, so callers pass readers that openPlayable() has accepted. The
        // twenty-minute limit does not apply here.
        return static_cast<juce::int64> (static_cast<double> (trusted) * kWorkRate / reader.sampleRate + 0.5);
    }

    // Reads a file from sample 0 in blocks and hands each block to `add`; a failed block ends it.
    template <typename AddBlock>
    void readCapped (juce::AudioFormatReader& reader, juce::int64 n, AddBlock&& add)
    {
        juce::AudioBuffer<float> block (static_cast<int> (std::max (1u, reader.numChannels)), kBlockSamples);
        for (juce::int64 offset = 0; offset < n; offset += kBlockSamples)
        {
            const int k = static_cast<int> (std::min<juce::int64> (kBlockSamples, n - offset));
            block.clear();
            // The blocks handed over so far stay in the caller's sum and the rest of the range
            // keeps the value it had. The caller is not told that the file ended early.
            if (! reader.read (&block, 0, k, offset, true, true))
                return;
            add (block, offset, k);
        }
    }
} // namespace

//==============================================================================
AudioReaderFactory basicFormatReaders()
{
    return [] (const juce::File& file) { return openRegularFileReader (sharedStemFormats(), file); };
}

juce::File resolveAudioPath (const juce::String& text)
{
    // An empty text gives the default File, which readFullMix() and subtractStems() compare
    // against to recognise a missing path.
    if (text.isEmpty())
        return {};
    if (juce::File::isAbsolutePath (text))
        return juce::File (text);
    if (text.startsWith ("file://"))
    {
        const auto rest = text.substring (7);
        return juce::File::isAbsolutePath (rest) ? juce::File (rest) : juce::File::getCurrentWorkingDirectory().getChildFile (rest);
    }
    return juce::File::getCurrentWorkingDirectory().getChildFile (text);
}

FingerprintJobRequest readFingerprintJobRequest (const juce::var& message)
{
    return { textOf (message, "id"), textOf (message, "path"), flagOf (message, "deleteSourceAfterRead") };
}

LoudnessJobRequest readLoudnessJobRequest (const juce::var& message)
{
    return { textOf (message, "id"), textOf (message, "groupId"), textListOf (message, "paths") };
}

MixForBpmJobRequest readMixForBpmJobRequest (const juce::var& message)
{
    return { textOf (message, "id"), textOf (message, "outPath"), textListOf (message, "paths") };
}

SubtractJobRequest readSubtractJobRequest (const juce::var& message)
{
    // The braces fill the struct by position, so the order here must follow the order of its
    // fields. Several neighbours are strings, and swapping two of them would still compile.
    return { textOf (message, "id"),       textOf (message, "originalPath"), textOf (message, "trackId"),
             textOf (message, "subfolder"), textOf (message, "filename"),    flagOf (message, "computeRms"),
             textListOf (message, "stemPaths") };
}

//==============================================================================
juce::var fingerprintAudioFileJob (const FingerprintJobRequest& request, const AudioReaderFactory& readers)
{
    auto fail = [&request] (const char* code) {
        return EventBuilder ("FINGERPRINT_AUDIO_RESULT").set ("id", request.id).set ("ok", false).set ("error", code).value;
    };

    // This job takes its path as the file class does: no "file://" prefix is removed. Only a
    // regular file is opened (and so only a regular file is ever deleted).
    const auto file = request.path.isEmpty()                      ? juce::File()
                      : juce::File::isAbsolutePath (request.path) ? juce::File (request.path)
                                                                  : juce::File::getCurrentWorkingDirectory().getChildFile (request.path);
    if (request.path.isEmpty() || ! platform::isRegularFile (file))
        return fail ("file_not_found");

    // Each return after the open attempt goes through here, failures included, so a source marked
    // for deletion is also removed after "unsupported_format" or "read_failed". The reader is
    // closed first, so the job no longer holds the file open when it is deleted. "file_not_found"
    // returns before this and deletes nothing.
    auto finish = [&] (juce::var result, std::unique_ptr<juce::AudioFormatReader> reader) {
        reader.reset();
        if (request.deleteSourceAfterRead)
            file.deleteFile();
        return result;
    };

    auto reader = openRegularFile (file, readers);
    // A reader that reports no sample rate is let through this check, so that it is answered with
    // "empty_audio" below and not as an unsupported format.
    if (reader == nullptr || (reader->sampleRate > 0.0 && ! hasPlayableShape (*reader)))
        return finish (fail ("unsupported_format"), std::move (reader));

    const auto count = cappedLength (*reader, file);
    if (count <= 0 || reader->sampleRate <= 0.0)
        return finish (fail ("empty_audio"), std::move (reader));

    try
    {
        auto mono = admittedZeros (count);
        const int channels = static_cast<int> (std::max (1u, reader->numChannels));
        // The channels are averaged rather than summed, which keeps the mono signal within the
        // range of its sources: 0.8 on the left and 0.4 on the right give 0.6.
        const float gain = 1.0f / static_cast<float> (channels);
        juce::AudioBuffer<float> block (channels, kBlockSamples);
        for (juce::int64 offset = 0; offset < count; offset += kBlockSamples)
        {
            const int n = static_cast<int> (std::min<juce::int64> (kBlockSamples, count - offset));
            block.clear();
            if (! reader->read (&block, 0, n, offset, true, true))
                return finish (fail ("read_failed"), std::move (reader));
            for (int c = 0; c < channels; ++c)
                juce::FloatVectorOperations::addWithMultiply (mono.data() + offset, block.getReadPointer (c), gain, n);
        }

        const auto print = core::computeAudioFingerprint (mono.data(), mono.size(), reader->sampleRate, {});
        // Two parallel lists of equal length: the entry at an index of `offsets` is the time of
        // the hash at that same index.
        juce::Array<juce::var> hashes, offsets;
        hashes.ensureStorageAllocated (static_cast<int> (print.hashes.size()));
        offsets.ensureStorageAllocated (static_cast<int> (print.hashes.size()));
        for (const auto& h : print.hashes)
        {
            hashes.add (static_cast<int> (h.hash));
            offsets.add (static_cast<double> (h.time));
        }
        return finish (EventBuilder ("FINGERPRINT_AUDIO_RESULT")
                           .set ("id", request.id)
                           .set ("ok", true)
                           .set ("hashes", hashes)
                           .set ("offsets", offsets)
                           .set ("durationSeconds", print.duration)
                           .value,
                       std::move (reader));
    }
    catch (const std::bad_alloc&)
    {
        // Running out of memory also ends through finish(), so the deletion flag is honoured here
        // as well.
        return finish (fail ("out_of_memory"), std::move (reader));
    }
}

// Reads every readable file of `paths` (at most twenty minutes each) and hands its blocks to `add`,
// which sums them into `out`; `out` grows to the longest file. The rate is the first readable
// file's. Returns how many files were decoded. Throws std::bad_alloc when `out` cannot grow.
template <typename Add>
int sumReadableFiles (const juce::StringArray& paths, const AudioReaderFactory& readers, std::vector<float>& out,
                      double& rate, Add&& add)
{
    int decoded = 0;
    for (const auto& path : paths)
    {
        const auto file = resolveAudioPath (path);
        auto reader = openPlayable (file, readers);
        if (reader == nullptr)
            continue;
        // Set before the length check, so a file that opens but holds no samples still fixes the
        // rate when it comes first.
        if (rate <= 0.0)
            rate = reader->sampleRate;
        const auto n = cappedLength (*reader, file);
        if (n <= 0)
            continue;
        // Has to come before reading, as `add` writes straight into `out`. Growing can move the
        // storage, so the callbacks hold the vector by reference and ask for data() on each block
        // instead of keeping a pointer.
        growAdmitted (out, n);

        // `add` is passed on as it is and not moved, because the same callable serves the next
        // file too.
        readCapped (*reader, n, add);
        ++decoded;
    }
    return decoded;
}

juce::var measureGroupLoudnessJob (const LoudnessJobRequest& request, const AudioReaderFactory& readers)
{
    // `ok` tells whether the job ran and `valid` whether there is a loudness. A group without
    // measurable audio answers ok true, valid false and 0.0, so the number means something only
    // when `valid` is true.
    auto answer = [&request] (bool ok, bool valid, double lufs, int decoded) {
        EventBuilder event ("LOUDNESS_RESULT");
        event.set ("id", request.id).set ("groupId", request.groupId).set ("ok", ok).set ("valid", valid).set ("loudnessLufs", lufs).set ("decoded", decoded);
        if (! ok)
            event.set ("error", outOfMemoryText());
        return event.value;
    };

    try
    {
        std::vector<float> sum;
        double groupRate = 0.0;
        const auto decoded = sumReadableFiles (request.paths, readers, sum, groupRate,
                                               [&sum] (const juce::AudioBuffer<float>& block, juce::int64 offset, int k) {
            // All channels of all files are added at full gain into one mono signal, which is then
            // measured as a single channel. Samples of 0.5 on both sides of a stereo file add up
            // to 1.0.
            for (int c = 0; c < block.getNumChannels(); ++c)
                juce::FloatVectorOperations::add (sum.data() + offset, block.getReadPointer (c), k);
        });

        bool valid = false;
        double lufs = 0.0;
        // The measurement may return no value, in which case `valid` stays false and the answer
        // still counts as a successful job.
        if (decoded > 0 && groupRate > 0.0 && ! sum.empty())
            if (const auto measured = core::measureIntegratedLoudness (sum.data(), sum.size(), 1, groupRate))
            {
                valid = true;
                lufs = *measured;
            }
        return answer (true, valid, lufs, decoded);
    }
    catch (const std::bad_alloc&)
    {
        return answer (false, false, 0.0, 0);
    }
}

juce::var mixStemsForBpmJob (const MixForBpmJobRequest& request, const AudioReaderFactory& readers)
{
    // The path goes back exactly as it was requested, not in its resolved form, so the caller can
    // match it with its own text.
    auto answer = [&request] (bool ok, juce::int64 size, double duration, const juce::String& error) {
        EventBuilder event ("MIX_FOR_BPM_COMPLETE");
        event.set ("id", request.id)
            .set ("ok", ok)
            .set ("outPath", request.outPath)
            .set ("outPathB64", base64Of (request.outPath))
            .set ("sizeBytes", size)
            .set ("durationSeconds", duration);
        if (error.isNotEmpty())
            event.set ("error", error);
        return event.value;
    };
    const auto fail = [&answer] (const char* utf8) { return answer (false, 0, 0.0, platform::textFromCString (utf8)); };

    try
    {
        std::vector<float> mix;
        double mixRate = 0.0;
        const auto decoded = sumReadableFiles (request.paths, readers, mix, mixRate,
                                               [&mix] (const juce::AudioBuffer<float>& block, juce::int64 offset, int k) {
            if (block.getNumChannels() >= 2)
            {
                // Stereo is averaged from its first two channels, while mono is added at full gain
                // below. 0.8 and 0.4 add 0.6, the same as a mono sample of 0.6, so both kinds of
                // stem enter the mix at a comparable level.
                juce::FloatVectorOperations::addWithMultiply (mix.data() + offset, block.getReadPointer (0), 0.5f, k);
                juce::FloatVectorOperations::addWithMultiply (mix.data() + offset, block.getReadPointer (1), 0.5f, k);
            }
            else
            {
                juce::FloatVectorOperations::add (mix.data() + offset, block.getReadPointer (0), k);
            }
        });

        if (decoded == 0 || mixRate <= 0.0 || mix.empty())
            return fail ("sin stems decodificados");

        float peak = 0.0f;
        for (const float v : mix)
            peak = std::max (peak, std::abs (v));
        // Only a mix that exceeds full scale is scaled, as the 16-bit file could not hold it. A
        // peak of 1.9 gives a factor of 0.5 and ends at 0.95; a peak of 0.98 stays as it is.
        if (peak > 1.0f)
            juce::FloatVectorOperations::multiply (mix.data(), 0.95f / peak, static_cast<int> (mix.size()));

        const auto target = resolveAudioPath (request.outPath);
        const float* channels[] = { mix.data() };
        juce::WavAudioFormat wav;
        switch (writeAudioReplacing (target, wav, mixRate, 1, channels, static_cast<int> (mix.size()), 0))
        {
            case WriteOutcome::cannotOpen: return fail ("no se pudo crear el archivo de salida");
            case WriteOutcome::noWriter: return fail ("no se pudo crear el writer WAV");
            case WriteOutcome::writeFailed: return fail ("fallo al escribir el WAV");
            case WriteOutcome::written: break;
        }
        // The size is taken from the finished file and the duration from the mix: 441,000 samples
        // at 44,100 Hz are 10 s.
        return answer (true, std::max<juce::int64> (0, target.getSize()), static_cast<double> (mix.size()) / mixRate, {});
    }
    catch (const std::bad_alloc&)
    {
        return answer (false, 0, 0.0, outOfMemoryText());
    }
}

//==============================================================================
// The subtraction, step by step.
namespace
{
    // For messages with bytes outside ASCII, such as the escaped accents below: juce::String's
    // constructor from a char pointer expects plain ASCII.
    const auto utf8Text = [] (const char* utf8) { return platform::textFromCString (utf8); };

    // The full mix, then the remainder, at the work rate.
    struct StereoSamples
    {
        // Both sides are kept at the same length, which is why size() looks at the left one alone.
        std::vector<float> left, right;
        juce::int64 size() const { return static_cast<juce::int64> (left.size()); }
    };

    // The full mix at the work rate, or the job's error.
    std::variant<StereoSamples, juce::String> readFullMix (const SubtractJobRequest& request, const AudioReaderFactory& readers)
    {
        const auto originalFile = resolveAudioPath (request.originalPath);
        if (originalFile == juce::File() || ! originalFile.existsAsFile())
            return "original no encontrado: " + request.originalPath;

        auto original = openPlayable (originalFile, readers);
        if (original == nullptr)
            return juce::String ("no se pudo leer el original");

        const auto n = lengthAtWorkRate (*original, originalFile);
        // The length is a divisor later, in the length comparison of subtractStems() and in
        // rmsDbFsOf(), so an empty mix has to stop here.
        if (n < 1)
            return utf8Text ("el original tiene duraci\xc3\xb3n 0");

        StereoSamples mix;
        mix.left = admittedZeros (n);
        mix.right = admittedZeros (n);
        // A read error in the full mix ends the job, whereas subtractStems() merely leaves out a
        // stem that cannot be read.
        if (readResampledStereo (*original, n, mix.left.data(), mix.right.data()) != ReadOutcome::complete)
            return juce::String ("no se pudo leer el original");
        return mix;
    }

    // Subtracts each usable stem from the mix; missing, unreadable and mismatching stems are
    // skipped with a log line.
    void subtractStems (const juce::StringArray& stemPaths, const AudioReaderFactory& readers, StereoSamples& mix)
    {
        const auto n = mix.size();
        // Declared outside the loop so that its memory is used again: a later stem claims more
        // only if it is longer than the capacity already there.
        StereoSamples stem;
        for (const auto& s : stemPaths)
        {
            const auto stemFile = resolveAudioPath (s);
            if (stemFile == juce::File() || ! stemFile.existsAsFile())
            {
                juce::Logger::writeToLog ("SUBTRACT_STEMS: stem no encontrado, se omite: " + s);
                continue;
            }
            auto reader = openPlayable (stemFile, readers);
            if (reader == nullptr)
            {
                juce::Logger::writeToLog ("SUBTRACT_STEMS: stem ilegible, se omite: " + s);
                continue;
            }
            const auto m = lengthAtWorkRate (*reader, stemFile);
            // The difference relative to the full mix, in either direction. Against 441,000
            // frames, a stem of 450,000 is 2.04% off and is skipped; one of 445,000 is 0.9% off
            // and is used.
            const double mismatch = std::abs (static_cast<double> (m - n)) / static_cast<double> (n);
            if (mismatch > 0.02)
            {
                juce::Logger::writeToLog ("SUBTRACT_STEMS: stem con desajuste de longitud >2% (" + juce::String (mismatch * 100.0, 1)
                                          + "%), se omite: " + s);
                continue;
            }

            // Read the whole stem first, so a stem that fails half-way leaves no trace.
            const auto count = std::min (m, n);
            assignAdmitted (stem.left, count);
            assignAdmitted (stem.right, count);
            if (readResampledStereo (*reader, count, stem.left.data(), stem.right.data()) != ReadOutcome::complete)
            {
                juce::Logger::writeToLog ("SUBTRACT_STEMS: stem ilegible, se omite: " + s);
                continue;
            }
            // Sample by sample from the first frame on, with no search for an offset, so a stem
            // has to start at the same moment as the full mix.
            juce::FloatVectorOperations::subtract (mix.left.data(), stem.left.data(), static_cast<int> (count));
            juce::FloatVectorOperations::subtract (mix.right.data(), stem.right.data(), static_cast<int> (count));
        }
    }

    double rmsDbFsOf (const StereoSamples& samples)
    {
        double sumSquares = 0.0;
        for (std::size_t i = 0; i < samples.left.size(); ++i)
            sumSquares += static_cast<double> (samples.left[i]) * samples.left[i] + static_cast<double> (samples.right[i]) * samples.right[i];
        // The mean is taken over both channels, hence twice the frame count. A constant 0.5 on
        // both sides gives an RMS of 0.5, about -6.02 dB.
        const double rms = std::sqrt (sumSquares / (2.0 * static_cast<double> (samples.size())));
        // Silence would give minus infinity from the logarithm, so a finite floor takes its place.
        return rms > 0.0 ? 20.0 * std::log10 (rms) : -300.0;
    }

    // The output folder below the storage root, created as needed: legal names only; "." and
    // empty components add nothing, ".." is refused (nothing) so the file always lands below the root.
    std::optional<juce::File> outputFolder (const juce::File& storageRoot, const juce::String& subfolder)
    {
        auto folder = storageRoot;
        if (! folder.isDirectory())
            folder.createDirectory();
        juce::StringArray components;
        // Splits at both kinds of slash, whatever the platform. "songs//abc/" gives songs/abc, and
        // an empty text leaves the storage root itself.
        components.addTokens (subfolder, "/\\", {});
        for (const auto& component : components)
        {
            if (component.isEmpty() || component == ".")
                continue;
            const auto legal = juce::File::createLegalFileName (component);
            // Tested before and after cleaning, because removing illegal characters can produce
            // the forbidden name: "..:" turns into "..".
            if (component == ".." || legal == "..")
                return std::nullopt;
            // A component can also shrink to nothing, as ":" does, or to a single dot, as ".:"
            // does. Neither names a folder of its own.
            if (legal.isEmpty() || legal == ".")
                continue;
            // getChildFile treats some names as absolute paths, for example one starting with "~"
            // on POSIX systems, so the name is first made into one that stays a child of the
            // folder.
            folder = folder.getChildFile (platform::plainChildName (legal));
            if (! folder.isDirectory())
                folder.createDirectory();
        }
        return folder;
    }

    juce::String outputName (const juce::String& filename, const juce::String& trackIdText)
    {
        // Only the last extension is removed: "Mix.final.wav" with track "t1" gives
        // "Mix.final_t1.flac". For ".wav" nothing is left before the dot, and the result is
        // "t1.flac".
        const auto lastDot = filename.lastIndexOfChar ('.');
        const auto base = lastDot >= 0 ? filename.substring (0, lastDot) : filename;
        // At most 64 characters come from the file name. The track id follows in full, so two
        // tracks whose names agree that far still get different files.
        const auto prefix = juce::File::createLegalFileName (base).substring (0, 64);
        const auto trackId = juce::File::createLegalFileName (trackIdText);
        // A plain child of the output folder, whatever the names begin with.
        return platform::plainChildName ((prefix.isEmpty() ? trackId : prefix + "_" + trackId) + ".flac");
    }

    // The answer for a written track: its hash, size and the properties read back from it.
    juce::var describeWrittenTrack (const SubtractJobRequest& request, const juce::File& target, juce::int64 n,
                                    std::optional<double> rmsDbFs)
    {
        // The hash is computed from the finished file on disk. If that cannot be opened the text
        // stays empty, and the event then leaves out "contentHash" instead of sending an empty
        // one.
        juce::String contentHash;
        {
            juce::FileInputStream in (target);
            if (in.openedOk())
                contentHash = juce::SHA256 (in).toHexString();
        }
        const auto sizeBytes = std::max<juce::int64> (0, target.getSize());

        // What the job meant to write, used when the file cannot be opened again for reading;
        // otherwise the values of the reopened file replace these.
        double sampleRate = kWorkRate, durationSeconds = static_cast<double> (n) / kWorkRate;
        int channelCount = 2, bitDepth = 16;
        if (auto back = basicFormatReaders() (target))
        {
            sampleRate = back->sampleRate;
            channelCount = static_cast<int> (back->numChannels);
            bitDepth = static_cast<int> (back->bitsPerSample);
            // Guards the division; without a rate the duration computed from the mix length is
            // kept.
            if (back->sampleRate > 0.0)
                durationSeconds = static_cast<double> (back->lengthInSamples) / back->sampleRate;
        }

        const auto fullPath = target.getFullPathName();
        juce::Logger::writeToLog ("SUBTRACT_STEMS: OK -> " + fullPath + " (" + juce::String (sizeBytes / 1024) + " KB) hash="
                                  + contentHash.substring (0, 12));

        EventBuilder event ("SUBTRACT_COMPLETE");
        event.set ("id", request.id).set ("ok", true);
        // The path follows the scheme without any escaping, which matches resolveAudioPath(),
        // where nothing is decoded.
        event.set ("url", "file://" + fullPath).set ("urlB64", base64Of ("file://" + fullPath));
        event.set ("path", fullPath).set ("pathB64", base64Of (fullPath));
        if (contentHash.isNotEmpty())
            event.set ("contentHash", contentHash);
        event.set ("sizeBytes", sizeBytes)
            .set ("sampleRate", sampleRate)
            .set ("channels", channelCount)
            .set ("bitDepth", bitDepth)
            .set ("durationSeconds", durationSeconds);
        if (rmsDbFs)
            event.set ("rmsDbFs", *rmsDbFs);
        return event.value;
    }
} // namespace

juce::var subtractStemsJob (const SubtractJobRequest& request, const juce::File& storageRoot, const AudioReaderFactory& readers)
{
    // Declared before `fail`, which captures it by reference and so sees the value once it has
    // been computed further down.
    std::optional<double> rmsDbFs;
    auto fail = [&] (const juce::String& error, bool withRms) {
        EventBuilder event ("SUBTRACT_COMPLETE");
        event.set ("id", request.id).set ("ok", false);
        // A failure still carries the numeric fields, as zeros, so a receiver finds them in both
        // kinds of answer.
        event.set ("sizeBytes", 0).set ("sampleRate", 0).set ("channels", 0).set ("bitDepth", 0).set ("durationSeconds", 0);
        if (withRms && rmsDbFs)
            event.set ("rmsDbFs", *rmsDbFs);
        event.set ("error", error);
        return event.value;
    };

    try
    {
        if (request.stemPaths.isEmpty())
            return fail ("sin stems para restar", false);

        auto fullMix = readFullMix (request, readers);
        // The variant holds either the samples or the text of the error, and the get below is
        // valid only because the error case has returned here.
        if (auto* error = std::get_if<juce::String> (&fullMix))
            return fail (*error, false);
        auto& samples = std::get<StereoSamples> (fullMix);

        subtractStems (request.stemPaths, readers, samples);
        // Measured on the float remainder before it is written, so the value is independent of the
        // 16-bit rounding and can still be reported when the write fails.
        if (request.computeRms)
            rmsDbFs = rmsDbFsOf (samples);

        const auto folder = outputFolder (storageRoot, request.subfolder);
        if (! folder)
            return fail (utf8Text ("subcarpeta inv\xc3\xa1lida"), true);
        // The name contains no time or counter, so a second run with the same file name, track and
        // subfolder replaces the earlier result.
        const auto target = folder->getChildFile (outputName (request.filename, request.trackId));

        const float* channels[] = { samples.left.data(), samples.right.data() };
        juce::FlacAudioFormat flac;
        if (! flac.getPossibleBitDepths().contains (16))
            return fail ("no se pudo crear el writer FLAC", true);
        switch (writeAudioReplacing (target, flac, kWorkRate, 2, channels, static_cast<int> (samples.size()), 5))
        {
            case WriteOutcome::cannotOpen: return fail ("no se pudo crear el archivo de salida", true);
            case WriteOutcome::noWriter: return fail ("no se pudo crear el writer FLAC", true);
            case WriteOutcome::writeFailed: return fail ("fallo al escribir el FLAC", true);
            // Reached only when the file is in place, so the description below hashes and reopens
            // a complete track.
            case WriteOutcome::written: break;
        }
        return describeWrittenTrack (request, target, samples.size(), rmsDbFs);
    }
    catch (const std::exception& e)
    {
        // Also receives std::bad_alloc from a refused buffer, so in this job a lack of memory is
        // reported through the exception's own text and not through outOfMemoryText(). The RMS is
        // left out, even if it was already known.
        return fail (utf8Text ("excepci\xc3\xb3n: ") + e.what(), false);
    }
    catch (...)
    {
        return fail (utf8Text ("excepci\xc3\xb3n desconocida"), false);
    }
}

//==============================================================================
namespace
{
    // Runs `body` on the job thread, then sends its result on the message thread and calls
    // `afterSend` there.
    template <typename Body>
    DispatchTable::Handler makeJobHandler (AnalysisJobContext context, Body body,
                                           std::function<void (const juce::var&)> afterSend = {})
    {
        return [context = std::move (context), body, afterSend] (const juce::var& message) {
            // Runs here, on the thread that called the handler, so the message thread is not held
            // up by decoding.
            auto result = body (message, context);
            // The posted function takes copies of the send function, the callback and the result,
            // so it does not depend on the handler or its context still existing when it runs. The
            // event is sent first and `afterSend` follows.
            context.postToMessageThread ([send = context.sendDirect, afterSend, result] {
                send (result);
                if (afterSend)
                    afterSend (result);
            });
        };
    }
} // namespace

DispatchTable::Handler makeFingerprintJobHandler (AnalysisJobContext context)
{
    return makeJobHandler (
        std::move (context),
        [] (const juce::var& message, const AnalysisJobContext&) {
            return fingerprintAudioFileJob (readFingerprintJobRequest (message), basicFormatReaders());
        },
        [] (const juce::var& result) {
            // Writes a log line for successful fingerprints only; a failed one has neither hashes
            // nor a duration.
            if (static_cast<bool> (result.getProperty ("ok", false)))
                juce::Logger::writeToLog ("FINGERPRINT_AUDIO_FILE: " + juce::String (result.getProperty ("hashes", {}).size())
                                          + " hashes, " + juce::String (platform::numberOf (result.getProperty ("durationSeconds", 0.0)), 1)
                                          + "s");
        });
}

DispatchTable::Handler makeLoudnessJobHandler (AnalysisJobContext context)
{
    return makeJobHandler (std::move (context), [] (const juce::var& message, const AnalysisJobContext&) {
        return measureGroupLoudnessJob (readLoudnessJobRequest (message), basicFormatReaders());
    });
}

DispatchTable::Handler makeMixForBpmJobHandler (AnalysisJobContext context)
{
    return makeJobHandler (std::move (context), [] (const juce::var& message, const AnalysisJobContext&) {
        return mixStemsForBpmJob (readMixForBpmJobRequest (message), basicFormatReaders());
    });
}

DispatchTable::Handler makeSubtractJobHandler (AnalysisJobContext context)
{
    return makeJobHandler (std::move (context), [] (const juce::var& message, const AnalysisJobContext& ctx) {
        // The storage root is asked for when a job runs, not when the handler is made, so each job
        // uses the folder that applies at that moment.
        return subtractStemsJob (readSubtractJobRequest (message), ctx.storageRoot(), basicFormatReaders());
    });
}
} // namespace quorvelle
