#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace quorvelle
{
// Sample-rate conversion through libsoxr at its very-high quality (28-bit precision, linear phase,
// flat to about 0.91 of the lower Nyquist frequency: 20.1 kHz between 44.1 and 48 kHz). Output
// sample k is the input at time k / toRate: the filter's delay is taken out, so sample 0 stays
// sample 0.
namespace resampling
{
// The length of `inLength` samples at `fromRate` once converted to `toRate`: ceil(length × to / from).
// 0 for a length or rate that is not positive.
int64_t convertedLength (int64_t inLength, double fromRate, double toRate) noexcept;

// Asked between pieces of a conversion: true abandons it.
using StopRequest = std::function<bool()>;

// Converts `numChannels` channels of `inLength` samples into `outLength` samples each. Outputs
// past what the input yields (the input taken as silence after its end) are zeros; outputs past
// `outLength` are dropped. Works in pieces and asks `stop` (may be empty) before each; false when
// it stopped, a rate is not positive and finite, or the converter could not be built (the output
// is then incomplete).
bool convert (const float* const* input, int numChannels, int64_t inLength, double fromRate, double toRate,
              float* const* output, int64_t outLength, const StopRequest& stop = {});

// The same for 16-bit storage: the input read as x / 32768, each float output rounded once by
// toInt16 (no dither).
bool convert (const int16_t* const* input, int numChannels, int64_t inLength, double fromRate, double toRate,
              int16_t* const* output, int64_t outLength, const StopRequest& stop = {});

// A float sample rounded once to 16 bits (× 32768, nearest, clamped), as the 16-bit stems store it.
int16_t toInt16 (float sample) noexcept;

// A converter fed in blocks, for sources that are read piece by piece (a reader, a job's stream).
// Its output starts at the input's sample 0 and equals `convert`'s; once drained it has given
// round(length × to / from) samples (`convert` goes on to the ceiling with the input continued by
// silence). Builds and frees memory: not for the audio thread.
class StreamConverter
{
public:
    StreamConverter (int numChannels, double fromRate, double toRate);
    ~StreamConverter();
    StreamConverter (const StreamConverter&) = delete;
    StreamConverter& operator= (const StreamConverter&) = delete;

    // False when libsoxr refused the rates or channels, or a process call failed.
    bool isValid() const noexcept;
    int getNumChannels() const noexcept { return channels; }

    // Takes up to `inCount` input frames (null `input`: the input has ended, the converter drains
    // its tail) and writes up to `outCapacity` output frames. Returns the frames written; `consumed`
    // gets the input frames taken. Input not taken must be offered again.
    size_t process (const float* const* input, size_t inCount, size_t& consumed, float* const* output, size_t outCapacity);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    int channels = 0;
};
} // namespace resampling
} // namespace quorvelle
