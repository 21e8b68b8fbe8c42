// From a stem's "url" text to an audio reader (StemReaders.cpp), the lead pad of silence before a
// reader, and the decoders of a reader into float or 16-bit memory (StemDecoders.cpp).
//
// Threads: every function runs on any thread; one reader is used by one thread at a time. The
// format manager is shared and only asked to create readers. `readRangeToInt16` may run while the
// audio thread plays the same channels: it writes only chunks whose bit is clear and sets a
// chunk's bit after its samples are written.
#pragma once

#include "audio/graph/ChainSources.h"
#include "audio/loading/DecodeMemory.h"
#include "audio/graph/SampleRateConversion.h"
#include "platform/MediumReads.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace quorvelle
{
// Samples per decode step: the scratch size and the interval between exit checks. Small, so a
// worker's scratch stays in cache and adds little to a preload's memory.
inline constexpr int stemDecodeChunk = 4096;

// Where relative stem paths are fetched from: the development front end's server.
inline constexpr const char* stemDevelopmentOrigin = "http://127.0.0.1:5173";

// The shapes every reader accepts, whatever road it serves (song stems, preloads, pads, peaks,
// the stretch cache, the transcoder, the analysis jobs): rates a stretcher and the resampler can
// work at, and no more channels than the engine routes.
namespace stemBounds
{
inline constexpr double minSampleRate = 8000.0;
inline constexpr double maxSampleRate = 768000.0;
inline constexpr unsigned int maxChannels = 64;
// A compressed stream that claims more than this many times its own size in 16-bit samples is
// decoded once at open to learn its real length, so that nothing is sized by the claim.
inline constexpr juce::int64 plausibleExpansion = 256;
} // namespace stemBounds

// A reader of a compressed stream that can tell where the stream's own samples end: a decoder
// gives silence past the end of its data, and digital silence inside the data may decode from
// bytes already read, so neither silence nor the input's position can tell it. The length probe
// of a stream whose header claims implausibly much reads it from its start and asks this after
// every read. A reader without it keeps its claim, under the count's limits.
class StreamEndReport
{
public:
    virtual ~StreamEndReport() = default;
    // The samples the decoder took from its input before it had read that input to its end (or
    // could read no further in it), once it has; -1 while it has not.
    virtual juce::int64 samplesBeforeInputEnd() const noexcept = 0;
};

// Why a reader's shape is refused ("sample rate 1 Hz out of [8000, 768000]", ...), or empty.
juce::String stemShapeRefusal (const juce::AudioFormatReader& reader);

// The format manager of the roads that have none of their own, filled by registerAudioFormats.
juce::AudioFormatManager& sharedStemFormats();

// The one way a file or fetched bytes become a reader. A file is opened as a regular file only,
// without blocking (a FIFO, device, socket or folder is refused); the reader is refused when its
// shape is out of bounds; a PCM length is capped by what the bytes can hold and a compressed
// stream's implausible length is replaced by the one it really decodes to; float samples that are
// not finite read as 0 (counted, and logged when the reader goes). On refusal `why` (may be null)
// gets the reason. `shouldStop` may end a long probe (then no reader). `options` (null: the
// defaults) say what the open needs for a length it finds by decoding, and get what it found.
std::unique_ptr<juce::AudioFormatReader> openRegularFileReader (juce::AudioFormatManager& formats, const juce::File& file,
                                                                juce::String* why = nullptr, const std::function<bool()>& shouldStop = {},
                                                                StemOpenOptions* options = nullptr);
// The same, tried by every format in turn whatever the file's name (an imported file).
std::unique_ptr<juce::AudioFormatReader> openRegularFileReaderByContent (juce::AudioFormatManager& formats, const juce::File& file,
                                                                         juce::String* why = nullptr,
                                                                         const std::function<bool()>& shouldStop = {},
                                                                         StemOpenOptions* options = nullptr);
// A WAV file of this program's own (a stretch cache file, a temporary render), whatever its name
// ends in, under the same rules.
std::unique_ptr<juce::AudioFormatReader> openRegularWavReader (const juce::File& file, juce::String* why = nullptr);
// The same for bytes in memory; the block must outlive the reader unless `copyBytes`.
std::unique_ptr<juce::AudioFormatReader> openMemoryReader (juce::AudioFormatManager& formats, const void* data, size_t size, bool copyBytes,
                                                           const juce::String& label, juce::String* why = nullptr,
                                                           const std::function<bool()>& shouldStop = {}, StemOpenOptions* options = nullptr);

// How many non-finite samples a reader from the functions above has replaced so far (0 for any
// other reader).
juce::int64 nonFiniteSamplesReplaced (const juce::AudioFormatReader& reader);

// Where a read of the bytes of a reader from the functions above failed and what the medium
// answered; empty while none has (and for any other reader). Such a reader's reads fail from then on.
juce::String readFailureOf (const juce::AudioFormatReader& reader);
// Lets such a reader of a PCM container (WAV, AIFF) read again after a failed read: its next read
// asks the medium afresh, from the position it is given. False for any other reader (a decoder's
// state may hold what the failed read left half done). On the reader's own thread.
bool clearReadFailure (juce::AudioFormatReader& reader);

// True for exactly http://localhost, https://localhost and http://127.0.0.1, any port, without
// user info, judged on the parsed scheme and host. Everything else is remote.
bool isAdmittedLoopbackUrl (const juce::String& url);

// What the copies of the reader policy differ in. Every line starts with `prefix`.
struct StemReaderCopy
{
    juce::String prefix;
    // Written before a fetch (+ the url); empty: no line.
    juce::String fetchLine;
    bool logFetchFailure = true;
    // The input text and each local path with whether it exists (the track loader's lines).
    bool logLocalDetails = false;
    // 0: the framework's default.
    int connectionTimeoutMs = 0;
    // Where the lines go; empty: nowhere.
    std::function<void (const juce::String&)> log;
    // Asked during a fetch at least every stemFetch::turnMs, and by the open: true abandons it (no reader).
    std::function<bool()> shouldStop;
    // The options of the open (null: the defaults), with what it found.
    StemOpenOptions* open = nullptr;
};

// What a decoder asks before every chunk: true stops it (the decode then fails). A struct, not a
// bare function, so that a null thread argument stays unambiguous.
struct StopCheck
{
    std::function<bool()> requested;
    // Every check is also a sign of life of the decode on this thread (DecodeWatch).
    bool operator()() const;
};

// The sign of life of one decode worker, so that a decode stuck in code that never returns can
// be told from a slow one. The worker attaches its watch to its thread; the open arms it when a
// file's bytes first meet a format's code (a fetch before that has bounds of its own), and from
// then on every stop check and every step of the open beats it. The owner looks at the watch once
// per turn of its own loop and counts the time that passed without a beat: only time in which the
// program could run (RunningTime), so that a pause of the whole program is not taken for a
// stall. A watch quiet for long enough is stalled: its owner may abandon it, and the worker then
// stops at its next check and touches nothing of its run (`StopCheck`s built over `isAbandoned`
// answer true first). Each read of a regular file on the worker's thread tells the watch which
// medium it reads from, so that the owner judges a quiet read by what its medium delivers
// (MediumPace).
// Threads: beats on the worker's thread; `passTime`, `quietMs` and `abandon` on the owner's.
class DecodeWatch
{
public:
    // The watch of the calling thread (null: none; the static calls below then do nothing).
    static void attach (DecodeWatch* watch) noexcept;
    static void arm() noexcept;
    static void beat() noexcept;
    // The stem's bytes are all read (or the read has ended): what the worker does from now on
    // (closing its reader, handing its samples over) is its own work, never a stalled read. A beat.
    static void finishing() noexcept;
    // For a format's code that runs long inside an open (a count of a whole stream, its reads):
    // a beat, then true when the calling thread's watch was abandoned or the stop check of the open
    // running on this thread (openStemReader and the open*Reader functions) answers true.
    static bool openShouldStop();

    // A new stem begins: not armed, beaten now, not abandoned.
    void begin() noexcept;
    bool isArmed() const noexcept { return armed.load(); }
    bool isFinishing() const noexcept { return done.load(); }
    bool isAbandoned() const noexcept { return abandoned.load(); }
    // The medium the worker's last read of a file read from (noMedium: none since `begin`).
    platform::MediumKey medium() const noexcept { return readsFrom.load (std::memory_order_relaxed); }
    // The owner's turn: `countedMs` more of running time went by. The quiet time starts again
    // when the worker has beaten since the last turn, else grows by `countedMs`. Returns it.
    double passTime (double countedMs) noexcept;
    // Milliseconds of running time without a beat, as of the owner's last turn.
    double quietMs() const noexcept { return quiet; }
    void abandon() noexcept { abandoned = true; }

private:
    std::atomic<bool> armed { false }, abandoned { false }, done { false };
    std::atomic<juce::uint64> beats { 0 };
    std::atomic<platform::MediumKey> readsFrom { platform::noMedium };
    // The owner's: the beats seen at its last turn and the quiet time counted since.
    juce::uint64 beatsSeen = 0;
    double quiet = 0.0;
};

// The reader policy: "/..." is a local path, "file://" + path the path, a relative text goes to
// the development origin, an admitted loopback url is fetched (5 redirects) and read from memory;
// anything else is refused with the BLOCKED line and never connects. A fetch that fails (too slow,
// its bytes refused by the memory claim, an error status) puts its reason in `why`. With `fetched` the fetched
// bytes are moved there and the reader reads them in place (the caller keeps the block alive as
// long as the reader); without it the reader keeps its own copy. Files and bytes go through
// openRegularFileReader / openMemoryReader; a refusal is logged and its reason put in `why`.
std::unique_ptr<juce::AudioFormatReader> openStemReader (juce::AudioFormatManager& formats, const juce::String& url,
                                                         const StemReaderCopy& copy, juce::MemoryBlock* fetched = nullptr,
                                                         juce::String* why = nullptr);

// The local file a "file://" url or a plain path names, under the same rules; never fetches, logs
// nothing. On a refusal by the rules `why` (may be null) gets the reason; a missing file or one no
// format reads leaves it as it was.
std::unique_ptr<juce::AudioFormatReader> openLocalReader (juce::AudioFormatManager& formats, const juce::String& url, juce::String* why = nullptr,
                                                          StemOpenOptions* options = nullptr);

// A reader with `padSamples` of silence before its source's first sample. Owns the source.
class PaddedAudioFormatReader final : public juce::AudioFormatReader
{
public:
    PaddedAudioFormatReader (std::unique_ptr<juce::AudioFormatReader> source, juce::int64 padSamples);

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                      int numSamples) override;

    juce::int64 getPadSamples() const noexcept { return padSamples; }

private:
    std::unique_ptr<juce::AudioFormatReader> source;
    const juce::int64 padSamples;
};

// `reader` itself when it is null, `seconds` ≤ 0, its rate ≤ 0 or the pad rounds to no sample;
// else a padded reader around it.
std::unique_ptr<juce::AudioFormatReader> createPaddedReader (std::unique_ptr<juce::AudioFormatReader> reader, double seconds);

// Decodes the first `numSamples` of every channel into `buffer` (at least that many channels and
// samples), in chunks; false on an exit request of `thread` (may be null) or a failed read.
bool readAllToFloat (juce::AudioFormatReader* reader, juce::AudioBuffer<float>& buffer, juce::int64 numSamples, juce::Thread* thread);

// Decodes the whole reader into 16-bit channels (the upper 16 bits of each sample, no dither);
// `channels` is resized and allocated to the reader's shape when it does not match. False for a
// null, floating-point or empty reader, a failed read or an exit request of `thread` (may be null).
bool readAllToInt16 (juce::AudioFormatReader* reader, std::vector<Int16ChannelData>& channels, juce::Thread* thread);

// Decodes [start, start + length) grown to whole chunks into `channels`, which must already hold
// the reader's channels at its full length (they may be playing: they are never reallocated);
// `scratch` gets one buffer per reader channel. Each chunk is marked in `map` once all its samples
// are written; chunks already marked are skipped, never rewritten. False as readAllToInt16, and
// for channels of another shape.
bool readRangeToInt16 (juce::AudioFormatReader* reader, std::vector<Int16ChannelData>& channels, std::vector<std::vector<int>>& scratch,
                       juce::int64 start, juce::int64 length, ChunkLoadMap* map, juce::Thread* thread);

// Sample-rate conversion of decoded stems (libsoxr, very high quality), keeping each form's
// storage: 16-bit channels stay 16-bit, the converted floats rounded once. The length becomes
// ceil(length × to / from); the converter's delay is taken out (sample 0 stays sample 0). The stop
// check is asked between pieces; false on a stop (the stem is then left as it was).
bool convertSampleRate (juce::AudioBuffer<float>& buffer, double fromRate, double toRate, const StopCheck& shouldStop);
bool convertSampleRate (std::vector<Int16ChannelData>& channels, double fromRate, double toRate, const StopCheck& shouldStop);

// The decoders with a stop check in place of a thread (a run of a worker that outlives its runs).
bool readAllToFloat (juce::AudioFormatReader* reader, juce::AudioBuffer<float>& buffer, juce::int64 numSamples, const StopCheck& shouldStop);
bool readAllToInt16 (juce::AudioFormatReader* reader, std::vector<Int16ChannelData>& channels, const StopCheck& shouldStop);
bool readRangeToInt16 (juce::AudioFormatReader* reader, std::vector<Int16ChannelData>& channels, std::vector<std::vector<int>>& scratch,
                       juce::int64 start, juce::int64 length, ChunkLoadMap* map, const StopCheck& shouldStop);
} // namespace quorvelle
