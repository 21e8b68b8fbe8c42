// The open policy of the stem readers: the rules every reader is opened under (regular files only,
// shape bounds, trusted lengths, finite samples) and the "url" texts a stem may name. The padded
// reader and the decoders are in StemDecoders.cpp.
#include "audio/loading/StemReaders.h"

#include "audio/loading/AudioFormats.h"
#include "audio/loading/DecodeMemory.h"
#include "audio/loading/PcmLengthCap.h"
#include "audio/loading/StemFetch.h"
#include "platform/CheckedRead.h"
#include "platform/RegularFile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace quorvelle
{
namespace
{
void writeLine (const StemReaderCopy& copy, const juce::String& text)
{
    if (copy.log)
        copy.log (copy.prefix + text);
}

// A local file for `path`, or none when the text is not an absolute path (juce::File wants one).
std::optional<juce::File> localFile (const juce::String& path)
{
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return std::nullopt;
    return juce::File (path);
}

std::unique_ptr<juce::AudioFormatReader> openFile (juce::AudioFormatManager& formats, const juce::String& path, juce::String* why,
                                                   const std::function<bool()>& shouldStop, StemOpenOptions* options)
{
    const auto file = localFile (path);
    if (! file.has_value())
    {
        if (why != nullptr)
            *why = "not an absolute path";
        return nullptr;
    }
    return openRegularFileReader (formats, *file, why, shouldStop, options);
}

bool isAsciiDigits (const juce::String& text)
{
    return text.isNotEmpty() && text.length() <= 5 && text.containsOnly ("0123456789") && text.getIntValue() <= 65535;
}
} // namespace

//==============================================================================
namespace
{
// The two answers that are not a refusal by the rules: nothing there, or nothing that reads it.
using platform::missingFileReason;
constexpr const char* noFormatReason = "no format reads it";

bool isPcmContainer (const juce::AudioFormatReader& reader)
{
    const auto format = reader.getFormatName();
    return format.containsIgnoreCase ("WAV") || format.containsIgnoreCase ("AIFF");
}

// A reader under the rules: the source's length replaced by the trusted one, float samples that
// are not finite read as 0, and a read whose bytes the medium did not give answered as failed (the
// source fills what it did not get with zeros and answers as if it had read them).
class CheckedStemReader final : public juce::AudioFormatReader
{
public:
    // `readsIn` is the stream the source reads, which the source owns.
    CheckedStemReader (std::unique_ptr<juce::AudioFormatReader> sourceIn, platform::CheckedReadStream& readsIn, juce::int64 trustedLength,
                       juce::String labelIn)
        : juce::AudioFormatReader (nullptr, sourceIn->getFormatName()), source (std::move (sourceIn)), reads (readsIn), label (std::move (labelIn))
    {
        sampleRate = source->sampleRate;
        bitsPerSample = source->bitsPerSample;
        lengthInSamples = trustedLength;
        numChannels = source->numChannels;
        usesFloatingPointData = source->usesFloatingPointData;
        metadataValues = source->metadataValues;
    }

    ~CheckedStemReader() override
    {
        if (const auto n = replaced.load(); n > 0)
            juce::Logger::writeToLog ("StemReader: " + juce::String (n) + " non-finite samples read as 0 in " + label);
    }

    bool readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int n) override
    {
        if (n <= 0)
            return true;
        // Past the trusted length is silence: past a capped length the source would give what its
        // header promised, and a source whose header claimed a negative length is never asked.
        const auto inside = (int) juce::jlimit<juce::int64> (0, n, lengthInSamples - start);
        if (inside < n)
        {
            for (int c = 0; c < numDest; ++c)
                if (dest[c] != nullptr)
                    std::fill_n (dest[c] + offset + inside, n - inside, 0);
            n = inside;
            if (n <= 0)
                return true;
        }
        if (reads.failed() || ! source->readSamples (dest, numDest, offset, start, n) || reads.failed())
            return false;
        if (usesFloatingPointData)
            clearNonFinite (dest, numDest, offset, n);
        return true;
    }

    juce::int64 getReplaced() const noexcept { return replaced.load(); }
    juce::String readFailure() const { return reads.failure(); }
    void clearReadFailure() { reads.clearFailure(); }

private:
    void clearNonFinite (int* const* dest, int numDest, int offset, int n)
    {
        juce::int64 found = 0;
        for (int c = 0; c < std::min (numDest, (int) numChannels); ++c)
        {
            if (dest[c] == nullptr)
                continue;
            auto* samples = reinterpret_cast<float*> (dest[c] + offset);
            for (int i = 0; i < n; ++i)
                if (! std::isfinite (samples[i]))
                {
                    samples[i] = 0.0f;
                    ++found;
                }
        }
        if (found > 0)
            replaced += found;
    }

    std::unique_ptr<juce::AudioFormatReader> source;
    platform::CheckedReadStream& reads;
    const juce::String label;
    std::atomic<juce::int64> replaced { 0 };
};

// The length a compressed stream really decodes to: decoded from its start until its decoder has
// read the input to its end (StreamEndReport), or up to its claim; the claim when a read fails. -1
// when stopped, or (with the reason in `refusal`) once what it decodes to passes its count's limit
// (DecodedLengthCount): the longest stem, and on a whole-decode road what memory could admit. A
// reader that cannot tell where its data ends keeps its claim under the same limit.
juce::int64 probeDecodedLength (juce::AudioFormatReader& reader, const std::function<bool()>& shouldStop, juce::String& refusal)
{
    const auto claimed = reader.lengthInSamples;
    const auto channels = (int) reader.numChannels;
    // Integer sources of at most 16 bits are held as 16-bit samples, the rest as float.
    DecodedLengthCount count (channels, ! reader.usesFloatingPointData && reader.bitsPerSample >= 1 && reader.bitsPerSample <= 16,
                              reader.sampleRate);
    const auto passesLimit = [&] (juce::int64 length)
    {
        if (count.admits (length))
            return false;
        refusal = count.refusal();
        return true;
    };
    const auto* end = dynamic_cast<const StreamEndReport*> (&reader);
    // The decoder's own account: where the input ran out, once it has.
    const auto inputEnd = [end, claimed] { return end != nullptr ? std::min (end->samplesBeforeInputEnd(), claimed) : (juce::int64) -1; };
    if (end == nullptr || inputEnd() >= 0)
    {
        const auto length = end == nullptr ? claimed : inputEnd();
        return passesLimit (length) ? -1 : length;
    }

    std::vector<std::vector<int>> scratch ((size_t) channels, std::vector<int> ((size_t) stemDecodeChunk));
    std::vector<int*> dest ((size_t) channels);
    for (int c = 0; c < channels; ++c)
        dest[(size_t) c] = scratch[(size_t) c].data();

    for (juce::int64 pos = 0; pos < claimed;)
    {
        DecodeWatch::beat();
        if (shouldStop != nullptr && shouldStop())
            return -1;
        if (passesLimit (pos))
            return -1;
        const auto n = (int) std::min<juce::int64> (claimed - pos, stemDecodeChunk);
        // A read that fails is the decode's to report: the claim stands.
        if (! reader.readSamples (dest.data(), channels, 0, pos, n))
            return claimed;
        pos += n;
        if (const auto spentAt = inputEnd(); spentAt >= 0)
            return passesLimit (spentAt) ? -1 : spentAt;
    }
    return passesLimit (claimed) ? -1 : claimed;
}

thread_local const std::function<bool()>* threadOpenStop = nullptr;
thread_local DecodeWatch* threadWatch = nullptr;

// The stop check of the open running on the calling thread, for as long as the scope lives.
class OpenStopScope
{
public:
    explicit OpenStopScope (const std::function<bool()>& stop) noexcept : previous (threadOpenStop) { threadOpenStop = &stop; }
    ~OpenStopScope() { threadOpenStop = previous; }
    OpenStopScope (const OpenStopScope&) = delete;
    OpenStopScope& operator= (const OpenStopScope&) = delete;

private:
    const std::function<bool()>* const previous;
};

// A fresh stream on the same bytes each call, or null when they cannot be opened again.
using StreamSource = std::function<std::unique_ptr<juce::InputStream> (juce::String& why)>;

// The first of `candidates` that reads the bytes, under the rules: shape, length, non-finite
// samples. A compressed stream whose length is implausible is probed (on a second reader of its
// own, since a decoder that has run to the end may not seek back, unless the reader read its whole
// input while it opened).
std::unique_ptr<juce::AudioFormatReader> openChecked (const std::vector<juce::AudioFormat*>& candidates, const StreamSource& newStream,
                                                      const juce::String& label, juce::String* why, const std::function<bool()>& shouldStop,
                                                      StemOpenOptions* options)
{
    StemOpenOptions defaults;
    // The formats' code reads this open's options while it runs (a count of the stream's length).
    OpenInProgress open (options != nullptr ? *options : defaults, label);
    const auto refuse = [why] (const juce::String& reason) -> std::unique_ptr<juce::AudioFormatReader>
    {
        if (why != nullptr)
            *why = reason;
        return nullptr;
    };
    juce::String reason;
    auto stream = newStream (reason);
    if (stream == nullptr)
        return refuse (reason);
    open.identity = platform::regularFileIdentity (*stream);
    if (options != nullptr)
        options->fileIdentity = open.identity;
    const auto byteSize = stream->getTotalLength();
    // The reader's reads are checked through the stream it reads.
    auto checkedStream = std::make_unique<platform::CheckedReadStream> (std::move (stream));
    auto& reads = *checkedStream;
    stream = std::move (checkedStream);
    // From here on the bytes meet the formats' code: a worker that stops beating is stalled there.
    DecodeWatch::arm();

    // The format that takes the stream owns it for the reader's life.
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::AudioFormat* chosen = nullptr;
    takeFormatRefusal();
    // The formats' open code asks this open's stop (DecodeWatch::openShouldStop) while it runs.
    const OpenStopScope openStop (shouldStop);
    for (auto* format : candidates)
    {
        // A stopped or abandoned open tries no other format: its owner may be gone.
        if (DecodeWatch::openShouldStop())
            return refuse ("stopped");
        stream->setPosition (0);
        DecodeWatch::beat();
        reader.reset (format->createReaderFor (stream.get(), false));
        if (reader != nullptr)
        {
            stream.release();
            chosen = format;
            break;
        }
    }
    if (reader == nullptr)
    {
        // A format that took the bytes but whose count of them passed its limit says why first.
        const auto counted = open.countRefusal;
        const auto refusal = takeFormatRefusal();
        return refuse (counted.isNotEmpty() ? counted : refusal.isNotEmpty() ? refusal : juce::String (noFormatReason));
    }
    if (const auto refusal = stemShapeRefusal (*reader); refusal.isNotEmpty())
        return refuse (refusal);
    // The framework's WAV and AIFF readers step through their audio a whole frame at a time: a
    // header whose channels and sample size make a frame of no bytes has nothing to step by.
    if (isPcmContainer (*reader) && reader->numChannels > 0 && (juce::int64) reader->numChannels * reader->bitsPerSample / 8 == 0)
        return refuse (juce::String (reader->bitsPerSample) + " bits a sample");

    // A header may claim a negative count (a signed field, or an unsigned one read as signed): no audio.
    auto length = std::max<juce::int64> (0, reader->lengthInSamples);
    if (isPcmContainer (*reader))
    {
        length = std::max<juce::int64> (0, capPcmLengthToFileSize (*reader, byteSize));
    }
    else if (const bool implausible =
                 byteSize > 0 && length > 0 && (double) length * reader->numChannels * 2.0 > (double) byteSize * (double) stemBounds::plausibleExpansion;
             implausible && open.knownLength() >= 0)
    {
        // Probed already by an earlier open of this stream.
        length = open.knownLength();
    }
    else if (implausible)
    {
        // A reader that read its whole input while it opened knows its end already; any other is
        // probed on a reader of its own.
        const auto* known = dynamic_cast<const StreamEndReport*> (reader.get());
        std::unique_ptr<juce::AudioFormatReader> probe;
        if (known == nullptr || known->samplesBeforeInputEnd() < 0)
        {
            auto probeStream = newStream (reason);
            probe.reset (probeStream != nullptr ? chosen->createReaderFor (probeStream.release(), true) : nullptr);
            if (probe == nullptr)
                return refuse ("cannot be read twice to learn its length");
        }
        // The probe runs inside the open, on the caller's thread: whatever it throws is a refusal.
        juce::int64 probed = -1;
        juce::String tooLarge;
        try
        {
            probed = probeDecodedLength (probe != nullptr ? *probe : *reader, shouldStop, tooLarge);
        }
        catch (const std::exception& e)
        {
            return refuse ("failed while learning its length (" + juce::String (e.what()) + ")");
        }
        catch (...)
        {
            return refuse ("failed while learning its length");
        }
        if (probed < 0)
            return refuse (tooLarge.isNotEmpty() ? tooLarge : juce::String ("stopped"));
        juce::Logger::writeToLog ("StemReader: " + label + " claims " + juce::String (length) + " samples in " + juce::String (byteSize)
                                  + " bytes; it decodes to " + juce::String (probed));
        length = probed;
        open.noteCounted (probed);
    }
    return std::make_unique<CheckedStemReader> (std::move (reader), reads, length, label);
}

std::vector<juce::AudioFormat*> formatsOf (juce::AudioFormatManager& formats, const juce::File* byName)
{
    std::vector<juce::AudioFormat*> list;
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
        if (auto* format = formats.getKnownFormat (i); byName == nullptr || format->canHandleFile (*byName))
            list.push_back (format);
    return list;
}

StreamSource regularFileSource (const juce::File& file)
{
    return [file] (juce::String& why) -> std::unique_ptr<juce::InputStream>
    {
        if (file == juce::File())
        {
            why = "no file";
            return nullptr;
        }
        return platform::openRegularFileStream (file, why);
    };
}
} // namespace

bool StopCheck::operator()() const
{
    DecodeWatch::beat();
    return requested != nullptr && requested();
}

void DecodeWatch::attach (DecodeWatch* watch) noexcept
{
    threadWatch = watch;
    platform::setThreadMediumSink (watch != nullptr ? &watch->readsFrom : nullptr);
}

void DecodeWatch::arm() noexcept
{
    if (threadWatch != nullptr)
    {
        threadWatch->beats.fetch_add (1, std::memory_order_release);
        threadWatch->armed = true;
    }
}

void DecodeWatch::finishing() noexcept
{
    if (threadWatch != nullptr)
    {
        threadWatch->beats.fetch_add (1, std::memory_order_release);
        threadWatch->done = true;
    }
}

void DecodeWatch::beat() noexcept
{
    if (threadWatch != nullptr)
        threadWatch->beats.fetch_add (1, std::memory_order_release);
}

bool DecodeWatch::openShouldStop()
{
    beat();
    if (threadWatch != nullptr && threadWatch->isAbandoned())
        return true;
    return threadOpenStop != nullptr && *threadOpenStop != nullptr && (*threadOpenStop)();
}

void DecodeWatch::begin() noexcept
{
    armed = false;
    abandoned = false;
    done = false;
    readsFrom = platform::noMedium;
    beats.fetch_add (1, std::memory_order_relaxed);
}

double DecodeWatch::passTime (double countedMs) noexcept
{
    // Read with acquire, as a beat is released: what the worker did before its last beat (a look at
    // its owner's stop) comes before what the owner does once it has seen it, its going included
    // when the worker is abandoned.
    const auto now = beats.load (std::memory_order_acquire);
    if (now != beatsSeen)
    {
        beatsSeen = now;
        quiet = 0.0;
    }
    else
    {
        quiet += countedMs;
    }
    return quiet;
}

juce::String stemShapeRefusal (const juce::AudioFormatReader& reader)
{
    if (! (reader.sampleRate >= stemBounds::minSampleRate && reader.sampleRate <= stemBounds::maxSampleRate))
        return "sample rate " + juce::String (reader.sampleRate) + " Hz out of [" + juce::String ((int) stemBounds::minSampleRate) + ", "
               + juce::String ((int) stemBounds::maxSampleRate) + "]";
    // A reader without channels holds no audio and loads as a silent stem.
    if (reader.numChannels > stemBounds::maxChannels)
        return juce::String (reader.numChannels) + " channels, more than the " + juce::String (stemBounds::maxChannels) + " the engine routes";
    return {};
}

juce::AudioFormatManager& sharedStemFormats()
{
    struct Registered
    {
        Registered() { registerAudioFormats (formats); }
        juce::AudioFormatManager formats;
    };
    static Registered shared;
    return shared.formats;
}

std::unique_ptr<juce::AudioFormatReader> openRegularFileReader (juce::AudioFormatManager& formats, const juce::File& file, juce::String* why,
                                                                const std::function<bool()>& shouldStop, StemOpenOptions* options)
{
    // As the manager does for a file: the formats that claim its extension, in order.
    return openChecked (formatsOf (formats, &file), regularFileSource (file), file.getFullPathName(), why, shouldStop, options);
}

std::unique_ptr<juce::AudioFormatReader> openRegularFileReaderByContent (juce::AudioFormatManager& formats, const juce::File& file,
                                                                         juce::String* why, const std::function<bool()>& shouldStop,
                                                                         StemOpenOptions* options)
{
    return openChecked (formatsOf (formats, nullptr), regularFileSource (file), file.getFullPathName(), why, shouldStop, options);
}

std::unique_ptr<juce::AudioFormatReader> openRegularWavReader (const juce::File& file, juce::String* why)
{
    auto* wav = sharedStemFormats().findFormatForFileExtension ("wav");
    if (wav == nullptr)
    {
        if (why != nullptr)
            *why = "no WAV format";
        return nullptr;
    }
    return openChecked ({ wav }, regularFileSource (file), file.getFullPathName(), why, {}, nullptr);
}

std::unique_ptr<juce::AudioFormatReader> openMemoryReader (juce::AudioFormatManager& formats, const void* data, size_t size, bool copyBytes,
                                                           const juce::String& label, juce::String* why,
                                                           const std::function<bool()>& shouldStop, StemOpenOptions* options)
{
    // A copy is made once and shared by the reader and a probe.
    std::shared_ptr<juce::MemoryBlock> copy;
    if (copyBytes)
    {
        copy = std::make_shared<juce::MemoryBlock> (data, size);
        data = copy->getData();
    }
    const StreamSource source = [data, size, copy] (juce::String&) -> std::unique_ptr<juce::InputStream>
    {
        struct Held final : juce::MemoryInputStream
        {
            Held (const void* d, size_t n, std::shared_ptr<juce::MemoryBlock> b) : juce::MemoryInputStream (d, n, false), bytes (std::move (b)) {}
            std::shared_ptr<juce::MemoryBlock> bytes;
        };
        return std::make_unique<Held> (data, size, copy);
    };
    return openChecked (formatsOf (formats, nullptr), source, label, why, shouldStop, options);
}

juce::int64 nonFiniteSamplesReplaced (const juce::AudioFormatReader& reader)
{
    if (const auto* checked = dynamic_cast<const CheckedStemReader*> (&reader))
        return checked->getReplaced();
    return 0;
}

juce::String readFailureOf (const juce::AudioFormatReader& reader)
{
    if (const auto* checked = dynamic_cast<const CheckedStemReader*> (&reader))
        return checked->readFailure();
    return {};
}

bool clearReadFailure (juce::AudioFormatReader& reader)
{
    // Only a PCM container reads each block afresh from its position; a decoder's state may hold
    // what the failed read left half done.
    auto* checked = dynamic_cast<CheckedStemReader*> (&reader);
    if (checked == nullptr || ! isPcmContainer (reader))
        return false;
    checked->clearReadFailure();
    return true;
}

bool isAdmittedLoopbackUrl (const juce::String& url)
{
    const auto schemeEnd = url.indexOf ("://");
    if (schemeEnd <= 0)
        return false;
    const auto scheme = url.substring (0, schemeEnd).toLowerCase();
    if (scheme != "http" && scheme != "https")
        return false;

    // The authority runs to the first "/" (or the end); any "?", "#", "@" or "\" in it is refused
    // rather than guessed at, since another parser could read a different host out of it.
    const auto rest = url.substring (schemeEnd + 3);
    const auto slash = rest.indexOfChar ('/');
    const auto authority = slash < 0 ? rest : rest.substring (0, slash);
    if (authority.containsAnyOf ("?#@\\ \t\r\n") || authority.isEmpty())
        return false;

    auto host = authority;
    if (const auto colon = authority.indexOfChar (':'); colon >= 0)
    {
        if (! isAsciiDigits (authority.substring (colon + 1)))
            return false;
        host = authority.substring (0, colon);
    }
    host = host.toLowerCase();

    if (scheme == "https")
        return host == "localhost";
    return host == "localhost" || host == "127.0.0.1";
}

namespace
{
// Only a refusal by the rules is logged and reported; a missing or unreadable file keeps the
// caller's own account of it.
std::unique_ptr<juce::AudioFormatReader> reportRefusal (std::unique_ptr<juce::AudioFormatReader> reader, const juce::String& reason,
                                                        const StemReaderCopy& copy, juce::String* why)
{
    if (reader == nullptr && reason.isNotEmpty() && reason != missingFileReason && reason != noFormatReason)
    {
        writeLine (copy, "refused: " + reason);
        if (why != nullptr)
            *why = reason;
    }
    return reader;
}

// What a look at the local file `path` names finds, for a log line. The look waits on the file's
// medium as the open does (platform::lookAtFile), so the thread's watch judges it as it judges the
// open; once it has answered the medium is up, so its wait is not counted against the open that
// follows.
platform::FileLook lookForLog (const juce::String& path)
{
    const auto file = localFile (path);
    if (! file.has_value())
        return {};
    const auto look = platform::lookAtFile (*file);
    DecodeWatch::beat();
    return look;
}

// A "/..." text: the local file it names.
std::unique_ptr<juce::AudioFormatReader> openAbsolutePath (juce::AudioFormatManager& formats, const juce::String& path, const StemReaderCopy& copy,
                                                           juce::String& reason)
{
    if (copy.logLocalDetails)
        writeLine (copy, "Absolute path. Exists: " + juce::String (lookForLog (path).found ? "YES" : "NO") + " -> " + path);
    return openFile (formats, path, &reason, copy.shouldStop, copy.open);
}

// A "file://" url: the local file of the path after the scheme.
std::unique_ptr<juce::AudioFormatReader> openFileUrl (juce::AudioFormatManager& formats, const juce::String& url, const StemReaderCopy& copy,
                                                      juce::String& reason)
{
    const auto path = url.substring (7);
    if (copy.logLocalDetails)
    {
        const auto look = lookForLog (path);
        writeLine (copy, "file:// URL. Path: [" + path + "] Exists: " + juce::String (look.found ? "YES" : "NO")
                             + " Size: " + juce::String (look.found ? look.size : 0));
    }
    auto reader = openFile (formats, path, &reason, copy.shouldStop, copy.open);
    if (reader == nullptr && copy.logLocalDetails)
        writeLine (copy, "formatManager.createReaderFor RETURNED NULL for: " + path);
    return reader;
}

// The bytes an admitted url sends (StemFetch: the stop check is seen while a slow server sends,
// a server under the speed floor ends the fetch, the bytes are claimed before they are kept).
// None when no answer came, the caller stopped or the fetch failed (`why` then says why).
std::optional<juce::MemoryBlock> fetchBytes (const juce::String& url, const StemReaderCopy& copy, juce::String& why)
{
    auto fetched = fetchStemBytes (url, copy.connectionTimeoutMs, copy.shouldStop);
    switch (fetched.end)
    {
        case StemFetchResult::End::fetched:
            return std::move (fetched.bytes);
        case StemFetchResult::End::stopped:
            return std::nullopt;
        case StemFetchResult::End::noAnswer:
            if (copy.logFetchFailure)
                writeLine (copy, "Failed to create InputStream for: " + url);
            return std::nullopt;
        case StemFetchResult::End::failed:
            break;
    }
    writeLine (copy, "Fetch failed (" + fetched.why + "): " + url);
    why = fetched.why;
    return std::nullopt;
}
} // namespace

std::unique_ptr<juce::AudioFormatReader> openStemReader (juce::AudioFormatManager& formats, const juce::String& urlText,
                                                         const StemReaderCopy& copy, juce::MemoryBlock* fetched, juce::String* why)
{
    juce::String reason;
    auto s = urlText;
    if (copy.logLocalDetails)
        writeLine (copy, "createReader input URL: [" + s + "]");

    if (s.startsWith ("/"))
        return reportRefusal (openAbsolutePath (formats, s, copy, reason), reason, copy, why);

    if (! s.startsWith ("http") && ! s.startsWith ("file") && ! s.contains ("://"))
        s = juce::String (stemDevelopmentOrigin) + "/" + s;

    if (s.startsWith ("file://"))
        return reportRefusal (openFileUrl (formats, s, copy, reason), reason, copy, why);

    if (! isAdmittedLoopbackUrl (s))
    {
        writeLine (copy, "BLOCKED remote URL (dato corrupto): " + s);
        return nullptr;
    }

    if (copy.fetchLine.isNotEmpty())
        writeLine (copy, copy.fetchLine + s);

    auto bytes = fetchBytes (s, copy, reason);
    if (! bytes.has_value())
    {
        if (why != nullptr && reason.isNotEmpty())
            *why = reason;
        return nullptr;
    }

    if (fetched != nullptr)
    {
        *fetched = std::move (*bytes);
        return reportRefusal (openMemoryReader (formats, fetched->getData(), fetched->getSize(), false, s, &reason, copy.shouldStop, copy.open),
                              reason, copy, why);
    }
    return reportRefusal (openMemoryReader (formats, bytes->getData(), bytes->getSize(), true, s, &reason, copy.shouldStop, copy.open), reason,
                          copy, why);
}

std::unique_ptr<juce::AudioFormatReader> openLocalReader (juce::AudioFormatManager& formats, const juce::String& url, juce::String* why,
                                                          StemOpenOptions* options)
{
    juce::String reason;
    auto reader = openFile (formats, url.startsWith ("file://") ? url.substring (7) : url, &reason, {}, options);
    if (reader == nullptr && why != nullptr && reason != missingFileReason && reason != noFormatReason)
        *why = reason;
    return reader;
}
} // namespace quorvelle
