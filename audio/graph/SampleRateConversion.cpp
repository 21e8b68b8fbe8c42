/*
 * Converts audio between sample rates with soxr, either a whole buffer in one call or a stream
 * piece by piece. Both whole-buffer overloads run the same loop, convertPieces, which feeds input,
 * then a short run of zeros, then the end-of-input signal, and fills whatever output remains with
 * silence. The loop always receives floats from soxr; a sink decides whether they land directly in
 * the caller's channels or are first rounded to 16 bits. StreamConverter keeps one soxr converter
 * alive between calls and leaves the feeding to its caller.
 */
#include "audio/graph/SampleRateConversion.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvelle
{
namespace resampling
{
namespace
{
// Input frames per piece of a whole-buffer conversion: a stop request is seen after a few
// milliseconds of work, and the converter's internal buffers stay small.
constexpr int64_t piece = 1 << 16;

// Input and output are split, one pointer per channel, so callers pass a split input type. The
// converter runs on one thread, and the caller must delete it; null means it could not be created.
soxr_t createConverter (soxr_datatype_t inputType, int numChannels, double fromRate, double toRate)
{
    const auto io = soxr_io_spec (inputType, SOXR_FLOAT32_S);
    const auto quality = soxr_quality_spec (SOXR_VHQ, 0);
    const auto runtime = soxr_runtime_spec (1);
    soxr_error_t error = nullptr;
    auto converter = soxr_create (fromRate, toRate, (unsigned) numChannels, &error, &io, &quality, &runtime);
    if (error != nullptr && converter != nullptr)
    {
        soxr_delete (converter);
        return nullptr;
    }
    return converter;
}

bool validRates (double fromRate, double toRate) noexcept
{
    return std::isfinite (fromRate) && std::isfinite (toRate) && fromRate > 0.0 && toRate > 0.0;
}

// Where the converter writes: floats in place, or 16-bit channels through a small float scratch
// that is rounded once.
struct FloatSink
{
    float* const* output;
    int numChannels;
    std::vector<float*> at;

    // Points soxr straight at the output position, so commit has nothing left to do. The at vector
    // must already hold numChannels entries.
    float* const* target (int64_t outPos, size_t)
    {
        for (int c = 0; c < numChannels; ++c)
            at[(size_t) c] = output[c] + outPos;
        return at.data();
    }
    void commit (int64_t, size_t) {}
    void zeroFrom (int64_t from, int64_t outLength)
    {
        for (int c = 0; c < numChannels; ++c)
            std::fill (output[c] + from, output[c] + outLength, 0.0f);
    }
};

struct Int16Sink
{
    int16_t* const* output;
    int numChannels;
    std::vector<std::vector<float>> scratch;
    std::vector<float*> at;

    // The scratch is filled from its start for each piece, so the output position matters only in
    // commit. It grows when needed and is then reused.
    float* const* target (int64_t, size_t room)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            if (scratch[(size_t) c].size() < room)
                scratch[(size_t) c].resize (room);
            at[(size_t) c] = scratch[(size_t) c].data();
        }
        return at.data();
    }
    void commit (int64_t outPos, size_t made)
    {
        for (int c = 0; c < numChannels; ++c)
            for (size_t i = 0; i < made; ++i)
                output[c][outPos + (int64_t) i] = toInt16 (scratch[(size_t) c][i]);
    }
    void zeroFrom (int64_t from, int64_t outLength)
    {
        for (int c = 0; c < numChannels; ++c)
            std::fill (output[c] + from, output[c] + outLength, (int16_t) 0);
    }
};

// Returns false for bad rates, a stop request or a converter failure, and then leaves the output
// only partly written. No channels or no output counts as success, and empty input gives silence.
template <typename Sample, typename Sink>
bool convertPieces (soxr_datatype_t inputType, const Sample* const* input, int numChannels, int64_t inLength, double fromRate,
                    double toRate, Sink& sink, int64_t outLength, const StopRequest& stop)
{
    if (! validRates (fromRate, toRate))
        return false;
    if (numChannels <= 0 || outLength <= 0)
        return true;
    if (inLength <= 0)
    {
        sink.zeroFrom (0, outLength);
        return true;
    }

    auto converter = createConverter (inputType, numChannels, fromRate, toRate);
    if (converter == nullptr)
        return false;

    // The converter's own count rounds to the nearest sample; a few zeros after the input let it
    // compute the samples up to ceil(length × to / from) from the input continued by silence.
    const auto tail = (int64_t) std::ceil (fromRate / toRate) + 4;
    // From 48000 to 44100 the tail is 2 + 4 = 6 zeros, from 44100 to 48000 it is 1 + 4 = 5.
    const std::vector<Sample> zeros ((size_t) tail, Sample {});
    std::vector<const Sample*> in ((size_t) numChannels);
    int64_t inPos = 0, outPos = 0;
    bool ok = true;
    int stalls = 0;
    while (outPos < outLength)
    {
        if (stop && stop())
        {
            ok = false;
            break;
        }
        // The position passes through three phases: real input, the zeros, then a null input that
        // tells soxr to flush what it still holds. It advances only by what soxr took, so input
        // left over is offered again.
        const bool ending = inPos >= inLength + tail;
        const bool inTail = ! ending && inPos >= inLength;
        const auto inCount = ending ? (size_t) 0 : inTail ? (size_t) (inLength + tail - inPos) : (size_t) std::min (piece, inLength - inPos);
        for (int c = 0; c < numChannels; ++c)
            in[(size_t) c] = inTail ? zeros.data() + (inPos - inLength) : input[c] + inPos;
        // Room for the piece's whole output, so a piece is offered once; the converter keeps what
        // does not fit for the next call.
        const auto room = (size_t) std::min<int64_t> (outLength - outPos, (int64_t) std::ceil ((double) piece * toRate / fromRate) + 64);
        // From 44100 to 48000 a full piece of 65536 frames needs room for 71332 + 64 = 71396
        // samples, less near the end of the output.
        size_t taken = 0, made = 0;
        const auto error = soxr_process (converter, ending ? nullptr : (soxr_in_t) in.data(), inCount, &taken,
                                         (soxr_out_t) sink.target (outPos, room), room, &made);
        if (error != nullptr)
        {
            ok = false;
            break;
        }
        sink.commit (outPos, made);
        inPos += (int64_t) taken;
        outPos += (int64_t) made;
        if (ending && made == 0)
            break; // the tail is out: the rest is silence
        // Guards against looping forever: the fifth call in a row that neither takes input nor
        // makes output fails the conversion.
        stalls = (taken == 0 && made == 0) ? stalls + 1 : 0;
        if (stalls > 4)
        {
            ok = false;
            break;
        }
    }
    soxr_delete (converter);
    // Only a successful run is padded, so every output sample is then written even if soxr made
    // fewer than asked.
    if (ok && outPos < outLength)
        sink.zeroFrom (outPos, outLength);
    return ok;
}
} // namespace

// Rounds up so that a partial last sample is kept: 1000 samples from 48000 to 44100 give 918.75,
// hence 919. Bad rates or empty input give 0.
int64_t convertedLength (int64_t inLength, double fromRate, double toRate) noexcept
{
    if (inLength <= 0 || ! validRates (fromRate, toRate))
        return 0;
    return (int64_t) std::ceil ((double) inLength * toRate / fromRate);
}

bool convert (const float* const* input, int numChannels, int64_t inLength, double fromRate, double toRate, float* const* output,
              int64_t outLength, const StopRequest& stop)
{
    // The sink is built before convertPieces checks the channel count, so a negative count is
    // raised to 0 here; cast to size_t it would ask for a huge vector.
    FloatSink sink { output, numChannels, std::vector<float*> ((size_t) std::max (0, numChannels)) };
    return convertPieces (SOXR_FLOAT32_S, input, numChannels, inLength, fromRate, toRate, sink, outLength, stop);
}

bool convert (const int16_t* const* input, int numChannels, int64_t inLength, double fromRate, double toRate, int16_t* const* output,
              int64_t outLength, const StopRequest& stop)
{
    const auto n = (size_t) std::max (0, numChannels);
    Int16Sink sink { output, numChannels, std::vector<std::vector<float>> (n), std::vector<float*> (n) };
    return convertPieces (SOXR_INT16_S, input, numChannels, inLength, fromRate, toRate, sink, outLength, stop);
}

int16_t toInt16 (float sample) noexcept
{
    const auto scaled = (double) sample * 32768.0;
    if (! (scaled > -32768.0)) // NaN too
        return scaled != scaled ? (int16_t) 0 : (int16_t) -32768;
    if (scaled >= 32767.0)
        return 32767;
    return (int16_t) std::lrint (scaled);
}

//==============================================================================
struct StreamConverter::Impl
{
    // Owned here and deleted with Impl; null marks a converter that was never created or has
    // failed.
    soxr_t converter = nullptr;
    ~Impl()
    {
        if (converter != nullptr)
            soxr_delete (converter);
    }
};

StreamConverter::StreamConverter (int numChannels, double fromRate, double toRate)
    : impl (std::make_unique<Impl>()), channels (std::max (0, numChannels))
{
    // Bad rates or no channels leave the converter null, which callers find out through isValid.
    if (channels > 0 && validRates (fromRate, toRate))
        impl->converter = createConverter (SOXR_FLOAT32_S, channels, fromRate, toRate);
}

// Defaulted here because the unique_ptr needs the complete Impl to delete it.
StreamConverter::~StreamConverter() = default;

bool StreamConverter::isValid() const noexcept
{
    return impl->converter != nullptr;
}

// Offers input once and reports in consumed how many frames were taken; the caller must offer the
// rest again. A null input marks the end of the stream and draws out what soxr still holds. A
// return of 0 can also mean failure, which isValid tells apart.
size_t StreamConverter::process (const float* const* input, size_t inCount, size_t& consumed, float* const* output, size_t outCapacity)
{
    consumed = 0;
    if (impl->converter == nullptr)
        return 0;
    size_t made = 0;
    const auto error = soxr_process (impl->converter, input == nullptr ? nullptr : (soxr_in_t) input, input == nullptr ? 0 : inCount,
                                     &consumed, (soxr_out_t) output, outCapacity, &made);
    if (error == nullptr)
        return made;
    // A failed converter stays failed: isValid() answers false from now on.
    soxr_delete (impl->converter);
    impl->converter = nullptr;
    consumed = 0;
    return 0;
}
} // namespace resampling
} // namespace quorvelle
