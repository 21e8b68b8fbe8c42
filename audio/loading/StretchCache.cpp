/*
 * Keeps time-stretched stems on disk as 16-bit WAV files with a small JSON record beside them, and
 * checks a file before its samples are used. A write builds the WAV under a temporary name, reads
 * it back, puts it in place, adds the record and prunes the track's other files. A load opens the
 * file, holds it to its record, or to its length when there is none, and gives out readers that
 * share the open file. The rest deletes by song, by size cap or altogether. Writing, pruning and
 * clearing rebuild the same names, so the naming functions must change together with them.
 */
#include "audio/loading/StretchCache.h"

#include "audio/loading/StemReaders.h"

#include "platform/CheckedWrite.h"
#include "platform/FileHash.h"
#include "platform/FolderRemoval.h"
#include "platform/MediumReads.h"
#include "platform/PathJoin.h"
#include "platform/StorageRoot.h"
#include "platform/Utf8Text.h"
#include "platform/VarNumber.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>

namespace quorvelle
{
namespace
{
// The song folders of one layout that hold a "stretched" folder.
template <typename Visit>
void forEachStretchedFolder (const juce::File& folder, bool legacyLayout, Visit&& visit)
{
    if (! folder.isDirectory())
        return;
    // The listing is a finished array before the first visit, so a visitor may delete the folder
    // it is given without upsetting the walk.
    for (const auto& song : folder.findChildFiles (juce::File::findDirectories, false, "*"))
    {
        // Legacy song folders lie directly in the storage root among unrelated folders, so the
        // name alone decides there. Under "Songs" no name is filtered.
        if (legacyLayout && ! platform::isLegacySongFolderName (song.getFileName()))
            continue;
        // A song folder that is a link leads to another's files, which are not this song's cache.
        if (song.isSymbolicLink())
            continue;
        // The visitor gets the folder's name, which is the escaped form of the song id, not
        // necessarily the id itself.
        if (const auto stretched = song.getChildFile ("stretched"); stretched.isDirectory())
            visit (song.getFileName(), stretched);
    }
}

// Opens the file anew from disk and compares length and channel count, which is enough to show an
// unfinished header or missing data. The sample values are not compared.
bool holdsWholeBuffer (const juce::File& file, const juce::AudioBuffer<float>& buffer)
{
    const auto reader = openRegularWavReader (file);
    return reader != nullptr && reader->lengthInSamples == buffer.getNumSamples() && (int) reader->numChannels == buffer.getNumChannels();
}

// The storage root's old "stretch_cache" folder, never what a link in its place leads to.
bool deleteOldCacheFolder (const juce::File& root)
{
    // True only for a folder really removed; any other outcome, such as a link in its place, does
    // not add to the callers' counts.
    return platform::removeFolderInside (root.getChildFile ("stretch_cache"), root).outcome == platform::RemovalOutcome::removed;
}

// SHA-256 of the last stretchCacheTailBytes bytes of a stream of `size` bytes; empty when they do
// not all read.
juce::String tailHashOf (juce::InputStream& stream, juce::int64 size)
{
    // A file shorter than the tail length is hashed from its first byte, as the start is held at
    // 0.
    const auto from = std::max<juce::int64> (0, size - stretchCacheTailBytes);
    juce::MemoryBlock tail ((size_t) (size - from));
    if (! stream.setPosition (from) || stream.read (tail.getData(), (int) tail.getSize()) != (int) tail.getSize())
        return {};
    // The stream reads `tail` in place without a copy, so `tail` has to outlive it.
    juce::MemoryInputStream bytes (tail, false);
    return platform::sha256Hex (bytes);
}

// Every field goes out by the name readStretchCacheRecord looks up, so a renamed field must be
// renamed in both.
juce::String recordText (const StretchCacheRecord& record)
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty ("fileBytes", record.fileBytes);
    object->setProperty ("samples", record.samples);
    object->setProperty ("sampleRate", record.sampleRate);
    object->setProperty ("channels", record.channels);
    object->setProperty ("tailHash", record.tailHash);
    object->setProperty ("originalSize", record.originalSize);
    object->setProperty ("originalModifiedNs", record.originalModifiedNs);
    object->setProperty ("ratio", record.ratio);
    object->setProperty ("semitones", (double) record.semitones);
    // The var takes over the released object and frees it. The last argument keeps the JSON on one
    // line.
    return juce::JSON::toString (juce::var (object.release()), true);
}

// A reader of a proven cache file: a read that found the file cut answers false, so that no
// decode takes the zeros a short read leaves for the file's samples.
class ProvenCacheReader final : public juce::AudioFormatReader
{
public:
    // The base class gets no stream, since the wrapped reader owns its own. Bases are initialised
    // before members, so `sourceIn` can still be asked for its name here; afterwards it is moved
    // from, and the body has to use `source`.
    ProvenCacheReader (std::unique_ptr<juce::AudioFormatReader> sourceIn, std::shared_ptr<const platform::OpenRegularFile> fileIn)
        : juce::AudioFormatReader (nullptr, sourceIn->getFormatName()), source (std::move (sourceIn)), file (std::move (fileIn))
    {
        // Callers take the format from these public fields, not through virtual calls, so they
        // must be copied from the wrapped reader.
        sampleRate = source->sampleRate;
        bitsPerSample = source->bitsPerSample;
        lengthInSamples = source->lengthInSamples;
        numChannels = source->numChannels;
        usesFloatingPointData = source->usesFloatingPointData;
    }

    bool readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int n) override
    {
        // The cut is asked about after the read, so that one found by this very read already makes
        // it fail.
        return source->readSamples (dest, numDest, offset, start, n) && ! file->wasCut();
    }

private:
    const std::unique_ptr<juce::AudioFormatReader> source;
    // Shared ownership keeps the opened file alive for as long as a reader is in use, even when
    // the StretchCacheFile that made it is gone.
    const std::shared_ptr<const platform::OpenRegularFile> file;
};

// How many samples at the end of a 16-bit file are zeros in every channel.
juce::int64 trailingZeroSamples (juce::AudioFormatReader& reader)
{
    // Walks back from the end in blocks, so that an ordinary file costs one block. With 40000
    // samples of which the last 20000 are zeros, the first block (23616 to 39999) adds 16384, the
    // second (from 7232) adds 3616 and meets a non-zero sample: 20000.
    const auto channels = (int) reader.numChannels;
    constexpr int block = 16384;
    std::vector<std::vector<int>> data ((size_t) channels, std::vector<int> (block));
    std::vector<int*> pointers;
    for (auto& channel : data)
        pointers.push_back (channel.data());
    juce::int64 zeros = 0;
    for (auto end = reader.lengthInSamples; end > 0;)
    {
        const auto n = (int) std::min<juce::int64> (block, end);
        const auto start = end - n;
        // A block that does not read ends the count; only zeros actually seen are reported.
        if (! reader.read (pointers.data(), channels, start, n, false))
            return zeros;
        // Runs from the last sample of the block to the first. One non-zero channel is enough to
        // end the whole count.
        for (int i = n - 1; i >= 0; --i)
        {
            for (int c = 0; c < channels; ++c)
                if (data[(size_t) c][(size_t) i] != 0)
                    return zeros;
            ++zeros;
        }
        end = start;
    }
    return zeros;
}

// Why a file of an older build whose last samples are zeros is not taken: its zeros (beyond what
// the stretch's end explains) fall where its original sounds, as in a file whose last bytes were
// never written; empty when they do not.
juce::String zeroTailRefusal (juce::AudioFormatReader& reader, const StretchCacheFile::Expected& expected)
{
    // Positions in the stretched file times the ratio are positions in the original. Say 1000000
    // samples end in 50000 zeros, 10000 of them are allowed and the ratio is 1.2: the original is
    // asked whether it sounds from (1000000 - 50000 + 10000) * 1.2 = 1152000 on. If it is silent
    // there too, the zeros are genuine.
    const auto zeros = trailingZeroSamples (reader);
    const auto allowed = (juce::int64) std::ceil (stretchCacheZeroTailAllowance * reader.sampleRate);
    if (zeros <= allowed)
        return {};
    // The part of the original the zeros stand for, less the allowance.
    const auto from = (juce::int64) std::floor ((double) (reader.lengthInSamples - zeros + allowed) * expected.ratio);
    // With no original to ask, a zero tail beyond the allowance is refused, since nothing can then
    // explain it.
    if (expected.originalSoundsFrom != nullptr && ! expected.originalSoundsFrom (from))
        return {};
    return "its last " + juce::String ((double) zeros / reader.sampleRate, 2) + " s are zeros"
           + (expected.originalSoundsFrom != nullptr ? " where its original sounds" : ", with no original to tell them by");
}

std::unique_ptr<juce::AudioFormatReader> wavReaderOver (std::unique_ptr<juce::InputStream> stream)
{
    // A null stream is let through as a null reader, so callers can pass the result of
    // createStream() directly and test once.
    if (stream == nullptr)
        return nullptr;
    juce::WavAudioFormat wav;
    // Ownership of the stream is given up either way: the reader keeps it on success, and `true`
    // has the format delete it when no reader can be made.
    return std::unique_ptr<juce::AudioFormatReader> (wav.createReaderFor (stream.release(), true));
}

juce::String notOwnFolderLine (const juce::File& stretched)
{
    // Characters outside ASCII are written as UTF-8 bytes and go through fromUTF8, because a
    // juce::String built from a plain char pointer expects ASCII.
    return "[STRETCH-CACHE] not written " + juce::String::fromUTF8 ("\xe2\x86\x92") + " sin cach" + juce::String::fromUTF8 ("\xc3\xa9")
           + " en disco: the song's folder is a link, or lies through one | " + stretched.getFullPathName();
}

// Whether a cache file's "stretched" folder or the song's folder it is in is a link (one swapped
// in while the stem was stretched leads to files that are not the song's, where no clear reaches
// them).
bool isCacheFolderThroughLink (const juce::File& stretched)
{
    return stretched.isSymbolicLink() || stretched.getParentDirectory().isSymbolicLink();
}
} // namespace

juce::String cleanStretchCacheName (const juce::String& id)
{
    // Each listed character becomes one underscore, so "a/b:c" gives "a_b_c". Pruning finds a
    // track's files by this same form, so both sides have to use it.
    auto clean = id;
    for (const auto c : juce::String ("/\\:*?\"<>|"))
        clean = clean.replaceCharacter (c, '_');
    return clean;
}

// Writing, garbage collection and clearing name a song's folder through this one function. A
// change here would leave the folders already on disk under names that no song id leads to.
juce::String stretchCacheFolderName (const juce::String& songId) { return platform::plainChildName (songId, platform::idEscapes); }

// The name carries all that tells two stretches of a track apart. Track "t1" at ratio 1.05, -2
// semitones and 44100 Hz gives "t1_105000_-2000_44100_v4.wav" before plainChildName. The ratio and
// key steps set the tolerances used in StretchCacheFile::open, and the "_v4.wav" ending is matched
// literally by pruning and by the removal of older versions.
juce::String stretchCacheFileName (const juce::String& trackId, double ratio, float semitones, double sampleRate)
{
    // Halves round to even (the default rounding mode); the key offset is scaled in single precision.
    const auto ratioPart = (juce::int64) std::nearbyint (ratio * 100000.0);
    const auto keyPart = (juce::int64) std::nearbyint (semitones * 1000.0f);
    return platform::plainChildName (cleanStretchCacheName (trackId) + "_" + juce::String (ratioPart) + "_" + juce::String (keyPart) + "_"
                                     + juce::String ((juce::int64) sampleRate) + "_v4.wav");
}

juce::File stretchCacheFolder (const juce::File& root, const juce::String& songId)
{
    // Only composes the path; nothing on disk is looked at or created.
    return root.getChildFile ("Songs").getChildFile (stretchCacheFolderName (songId)).getChildFile ("stretched");
}

// Creates the song's folder as a side effect. An empty File means that this song gets no disk
// cache, so callers must test for it. If the folder cannot be created, the path is still returned
// and the later write fails instead.
juce::File stretchCachePath (const juce::File& root, const juce::String& songId, const juce::String& trackId, double ratio, float semitones,
                             double sampleRate)
{
    const auto folder = stretchCacheFolder (root, songId);
    // The song's folder or its "stretched" as a link leads to files that are not the song's own
    // (another song's, or outside the storage root, where no clear reaches them): no cache there.
    const auto throughLink = [&folder] { return isCacheFolderThroughLink (folder); };
    // A look at the storage root, which may have to wake first.
    const platform::MediumLook look;
    // Asked before anything is created, as creating a folder below a link would create it in the
    // link's target.
    if (throughLink())
        return {};
    // The song's other stems ask at the same time: a creation that lost to another's is looked at again.
    for (int attempt = 0; attempt < 3 && ! folder.isDirectory(); ++attempt)
        folder.createDirectory();
    // Asked again because what stands there now may have been put in place by someone else since
    // the first look.
    if (throughLink())
        return {};
    return folder.getChildFile (stretchCacheFileName (trackId, ratio, semitones, sampleRate));
}

juce::String stretchCacheNotOwnLine (const juce::File& root, const juce::String& songId)
{
    return notOwnFolderLine (stretchCacheFolder (root, songId));
}

juce::File stretchCachePath (const juce::String& songId, const juce::String& trackId, double ratio, float semitones, double sampleRate)
{
    return stretchCachePath (getStorageRoot(), songId, trackId, ratio, semitones, sampleRate);
}

juce::File localOriginalFile (const juce::String& url)
{
    const auto path = url.startsWith ("file://") ? url.substring (7) : url;
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

platform::FileStamp originalStampOf (const juce::String& url)
{
    const auto file = localOriginalFile (url);
    // A url with no local file gets a default stamp, and no file is asked about.
    return file == juce::File() ? platform::FileStamp {} : platform::fileStampWithin (file, originalStampBoundMs);
}

platform::PendingFileStamp askOriginalStamp (const juce::String& url) { return platform::PendingFileStamp (localOriginalFile (url)); }

// "x_v4.wav" has its record in "x_v4.rec". The record does not match the "*.wav" patterns used for
// pruning and garbage collection, so whoever deletes a WAV has to delete its record too.
juce::File stretchCacheRecordFile (const juce::File& path) { return path.withFileExtension ("rec"); }

// A missing, oversized, unparsable or out-of-range record all give nullopt alike, and open() then
// treats the file as one without a record.
std::optional<StretchCacheRecord> readStretchCacheRecord (const juce::File& path)
{
    const auto bytes = platform::readSmallRegularFile (stretchCacheRecordFile (path), 4096);
    if (! bytes.has_value())
        return std::nullopt;
    const auto parsed = juce::JSON::parse (platform::textFromBytes (*bytes));
    const auto* object = parsed.getDynamicObject();
    // These two fields tie the record to its file, so there is no record without them. An absent
    // integer field below takes its fallback instead.
    if (object == nullptr || ! object->hasProperty ("fileBytes") || ! object->hasProperty ("tailHash"))
        return std::nullopt;
    // Every number as platform::numberOf reads it, within what its field can hold: a record with one
    // out of range (1e+300, inf) is not one. An integer is taken as it is (a time in nanoseconds is
    // not exact as a double).
    bool inRange = true;
    // Reads an integer field within [low, high]. Failures are gathered in `inRange` rather than
    // returned, so that all fields can be read in a row and the record judged once at the end.
    const auto whole = [&] (const char* name, juce::int64 low, juce::int64 high, juce::int64 missing)
    {
        const auto value = object->getProperty (name);
        if (value.isVoid())
            return missing;
        // A double holds whole numbers exactly only up to 2^53, about 9.0e15. Near 1.7e18, the
        // size of a present-day time in nanoseconds, neighbouring doubles are 256 apart, and the
        // equality test in otherTakeThan would fail.
        if (value.isInt() || value.isInt64())
        {
            const auto n = (juce::int64) value;
            inRange = inRange && n >= low && n <= high;
            return n;
        }
        const auto n = platform::numberOf (value);
        // The range is tested while the value is still a double, since converting one that does
        // not fit a 64-bit integer is undefined.
        if (! std::isfinite (n) || n < (double) low || n > (double) high)
        {
            inRange = false;
            return missing;
        }
        return (juce::int64) n;
    };
    const auto real = [&] (const char* name, double limit)
    {
        const auto n = platform::numberOf (object->getProperty (name));
        inRange = inRange && std::isfinite (n) && std::abs (n) <= limit;
        // Also gives 0 once an earlier field has failed, which does no harm because such a record
        // is dropped whole.
        return inRange ? n : 0.0;
    };
    // 2^62 is exact as a double, so the bounds compare without rounding, and its negative fits as
    // well.
    constexpr juce::int64 largest = (juce::int64) 1 << 62;
    StretchCacheRecord record;
    record.fileBytes = whole ("fileBytes", 0, largest, 0);
    record.samples = whole ("samples", 0, largest, 0);
    record.sampleRate = real ("sampleRate", 1.0e7);
    record.channels = (int) whole ("channels", 0, 1024, 0);
    record.tailHash = parsed["tailHash"].toString();
    // -1 stands for an unknown original. otherTakeThan goes by the size alone to tell this, as a
    // negative modification time is accepted as a value.
    record.originalSize = whole ("originalSize", -1, largest, -1);
    record.originalModifiedNs = whole ("originalModifiedNs", -largest, largest, -1);
    record.ratio = real ("ratio", 1.0e6);
    record.semitones = (float) real ("semitones", 1.0e6);
    if (! inRange)
        return std::nullopt;
    return record;
}

// Works in stages: write the temporary WAV, read it back and seal it, describe the sealed bytes,
// remove the old record, commit the WAV, write the new record, then prune. A false return has
// logged one line, and a stage that fails before the commit abandons the temporary file.
bool writeStretchCacheFile (const juce::File& path, const juce::String& trackId, const juce::AudioBuffer<float>& buffer, double sampleRate,
                            const std::function<void (const juce::String&)>& debugLog, bool preloadWriter, const StretchCacheSource& source)
{
    const auto log = [&] (const juce::String& line)
    {
        if (debugLog != nullptr)
            debugLog (line);
    };
    // Returns false so that each failure can be logged and returned in one statement.
    const auto failed = [&] (const char* at)
    {
        log ("[STRETCH-CACHE] WRITE FAILED (" + juce::String (at) + ") " + juce::String::fromUTF8 ("\xe2\x86\x92") + " sin cach"
             + juce::String::fromUTF8 ("\xc3\xa9") + " en disco | " + path.getFullPathName());
        return false;
    };

    // Samples of two takes of their original are of neither: no file vouches for them.
    if (source.original.answer == platform::FileStamp::Answer::missing)
    {
        log ("[STRETCH-CACHE] not written: its original was replaced while it was read | " + path.getFullPathName());
        return false;
    }
    // The file was named when its stem's stretch began, which may have been long ago: its folder is
    // looked at again as the write begins, and once more just before the file goes in place.
    const auto notOwn = [&]
    {
        log (notOwnFolderLine (path.getParentDirectory()));
        return false;
    };
    if (isCacheFolderThroughLink (path.getParentDirectory()))
        return notOwn();
    // The temporary name ends in ".tmp": a load does not take it for a cache file, and one left by
    // an interrupted run is swept by the garbage collection or by the next successful write to
    // this path.
    platform::CheckedReplacement replacement (path, path.getFileName() + ".tmp");
    bool written = false;
    if (replacement.isOpen())
    {
        juce::WavAudioFormat wav;
        const auto layout = juce::AudioChannelSet::canonicalChannelSet (buffer.getNumChannels());
        std::unique_ptr<juce::OutputStream> stream = replacement.createStream();
        // The writer takes the stream over only when its creation succeeds. Until then the
        // unique_ptr keeps it, and frees it if no writer comes back.
        auto* rawStream = stream.get();
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (rawStream, sampleRate, layout, 16, {}, 0));
        if (writer != nullptr)
        {
            stream.release(); // the writer owns it now
            written = writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
            // A WAV header gets its final sizes when its writer goes. This must come before the
            // seal, which reads the file back by that header.
            writer.reset(); // finishes the header
            // The writer ignores a failed write while finishing: the file must read back whole.
            written = written && ! replacement.hasFailed()
                      && replacement.seal (-1, [&] (const juce::File& temporary)
                                           { return holdsWholeBuffer (temporary, buffer) ? juce::String() : juce::String ("not whole"); });
        }
    }
    // One flag covers a temporary file that did not open, a writer that was not made, a failed
    // write and a file that did not read back whole.
    if (! written)
    {
        replacement.abandon();
        return failed ("createOutputStream/writer");
    }

    // The record of what the sealed file holds, from its bytes as they will be in place.
    StretchCacheRecord record;
    {
        juce::String why;
        // The surrounding block closes this stream before the commit, since some platforms refuse
        // to rename a file that is still open. If it does not open, the hash stays empty and the
        // write is abandoned below.
        const auto sealed = platform::openRegularFileStream (replacement.getTemporaryFile(), why);
        record.fileBytes = sealed != nullptr ? sealed->getTotalLength() : 0;
        record.tailHash = sealed != nullptr ? tailHashOf (*sealed, record.fileBytes) : juce::String();
    }
    record.samples = buffer.getNumSamples();
    record.sampleRate = sampleRate;
    record.channels = buffer.getNumChannels();
    if (source.original.answer == platform::FileStamp::Answer::found)
    {
        record.originalSize = source.original.size;
        record.originalModifiedNs = source.original.modifiedNs;
    }
    record.ratio = source.ratio;
    record.semitones = source.semitones;
    // Without the hash a later load could not tell these bytes from others of the same size, so
    // the file is given up.
    if (record.tailHash.isEmpty())
    {
        replacement.abandon();
        return failed ("createOutputStream/writer");
    }

    if (isCacheFolderThroughLink (path.getParentDirectory()))
    {
        replacement.abandon();
        return notOwn();
    }
    // The old record goes first: a file is never beside a record that is not its own.
    const auto recordFile = stretchCacheRecordFile (path);
    // If the run ends between this and the commit, the earlier WAV is left with no record, and not
    // with one that describes other bytes.
    recordFile.deleteFile();
    if (! replacement.commit())
        return failed (replacement.failedAtRename() ? "moveFileTo" : "createOutputStream/writer");
    if (! platform::replaceFileWithText (recordFile, recordText (record), nullptr, recordFile.getFileName() + ".tmp"))
    {
        // A file without its record is never used: it goes too.
        path.deleteFile();
        return failed ("record");
    }

    // Older files go only after the new WAV and its record are both in place, so a failed write
    // leaves the track's other sets alone.
    removeLegacyStretchCacheFiles (path);
    if (const auto pruned = pruneStretchCacheSets (path, trackId); pruned >= 1)
        log ("[STRETCH-PRUNE] " + juce::String (preloadWriter ? "preload " : "") + "trk=" + trackId.substring (0, 16) + " borrados "
             + juce::String (pruned) + " set(s) viejo(s)");
    return true;
}

void removeLegacyStretchCacheFiles (const juce::File& path)
{
    const auto name = path.getFileName();
    if (! name.endsWith ("_v4.wav"))
        return;
    // The 7 characters dropped are "_v4.wav", which leaves the part shared by all versions:
    // "t1_105000_0_44100_v4.wav" removes "t1_105000_0_44100_v1.wav" and its v2 and v3. A name with
    // another ending has returned already, as cutting it would point at unrelated files.
    const auto stem = name.dropLastCharacters (7);
    for (const auto* older : { "_v1.wav", "_v2.wav", "_v3.wav" })
        path.getSiblingFile (stem + older).deleteFile();
    // An interrupted earlier write to the same path may have left this behind.
    path.getSiblingFile (name + ".tmp").deleteFile();
}

// Leaves the track with the set at `path` by deleting its other ratios, keys and rates, and
// returns how many WAV files went. The underscore closing the prefix keeps track "t1" from taking
// the files of "t12".
int pruneStretchCacheSets (const juce::File& path, const juce::String& trackId)
{
    // The track's files as stretchCacheFileName names them.
    const auto prefix = platform::plainChildName (cleanStretchCacheName (trackId) + "_");
    int deleted = 0;
    for (const auto& file : path.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*_v4.wav"))
    {
        // Compared without case, because on a file system that ignores case the name on disk may
        // differ in case from `path` and still be the file just written.
        if (file.getFileName().equalsIgnoreCase (path.getFileName()) || ! file.getFileName().startsWith (prefix))
            continue;
        // The record goes only when its WAV did. A WAV that could not be deleted keeps its record,
        // so it can still be proven later.
        if (file.deleteFile())
        {
            stretchCacheRecordFile (file).deleteFile();
            ++deleted;
        }
    }
    return deleted;
}

// Tells only that something other than a folder is there. Whether it can be used is decided by
// StretchCacheFile::open.
bool isStretchCacheFilePresent (const juce::File& path)
{
    const platform::MediumLook look;
    return path.exists() && ! path.isDirectory();
}

bool isWholeStretchCacheLength (juce::int64 fileLength, juce::int64 originalLength, double ratio)
{
    // Written as a negation so that a NaN ratio is refused too.
    if (fileLength < 1 || originalLength < 1 || ! (ratio > 0.0))
        return false;
    const auto exact = (double) originalLength / ratio;
    // Both roundings count as whole: 100001 samples at ratio 1.5 are 66667.33, so 66668 (rounded
    // up) and 66667 (to nearest) pass and 66666 does not.
    return fileLength == (juce::int64) std::ceil (exact) || fileLength == (juce::int64) std::llround (exact);
}

StretchCacheFile::StretchCacheFile (std::shared_ptr<const platform::OpenRegularFile> fileIn, StretchCacheRecord recordIn, Proof proofIn)
    : file (std::move (fileIn)), record (std::move (recordIn)), proof (proofIn)
{
}

StretchCacheFile::~StretchCacheFile() = default;

// Null with the reason in `why`, or a file whose checks all passed. With a record, the checks run
// from what it says of the file itself, through what this load expects, to the take of the
// original. They read through the one opened file, so one put at the path meanwhile is not mixed
// in.
std::unique_ptr<StretchCacheFile> StretchCacheFile::open (const juce::File& path, const Expected& expected, juce::String& why)
{
    why.clear();
    std::shared_ptr<const platform::OpenRegularFile> file = platform::OpenRegularFile::open (path, why);
    if (file == nullptr)
        return nullptr;
    const auto record = readStretchCacheRecord (path);
    // This path proves less, by length and silence instead of by a hash, and the result carries
    // another Proof to say so.
    if (! record.has_value())
        return openWithoutRecord (std::move (file), path, expected, why);
    // The return type is spelled out because a bare nullptr would otherwise give the lambda a type
    // that does not convert to the caller's unique_ptr by itself.
    const auto refuse = [&why] (const juce::String& reason) -> std::unique_ptr<StretchCacheFile>
    {
        why = reason;
        return nullptr;
    };

    // The file is the one its record was written with.
    if (file->getSize() != record->fileBytes)
        return refuse (juce::String (file->getSize()) + " bytes, its record " + juce::String (record->fileBytes));
    auto reader = wavReaderOver (file->createStream());
    if (reader == nullptr)
        return refuse ("not a readable WAV file");
    if (const auto shape = stemShapeRefusal (*reader); shape.isNotEmpty())
        return refuse (shape);
    // The writer here makes 16-bit integer samples, so any other format was not written by it.
    if (reader->usesFloatingPointData || reader->bitsPerSample != 16)
        return refuse (juce::String (reader->bitsPerSample) + "-bit samples, not the cache's 16-bit ones");
    if ((juce::int64) reader->lengthInSamples != record->samples || (int) reader->numChannels != record->channels
        || std::abs (reader->sampleRate - record->sampleRate) > 0.5)
        return refuse (juce::String ((juce::int64) reader->lengthInSamples) + " samples of " + juce::String ((int) reader->numChannels)
                       + " channels at " + juce::String (reader->sampleRate) + " Hz, its record " + juce::String (record->samples) + " of "
                       + juce::String (record->channels) + " at " + juce::String (record->sampleRate) + " Hz");
    // The comparison that has to read sample data, so it comes after those answered by size and
    // header. It uses its own stream and leaves the reader's position alone.
    if (const auto tail = file->createStream(); tail == nullptr || tailHashOf (*tail, file->getSize()) != record->tailHash)
        return refuse ("its last bytes are not the ones its record describes");

    // It was made as this load wants it.
    if (std::abs (record->sampleRate - expected.sampleRate) > 0.5 || (expected.channels > 0 && record->channels != expected.channels))
        return refuse (juce::String (record->channels) + " channels at " + juce::String (record->sampleRate) + " Hz, the stem "
                       + juce::String (expected.channels) + " at " + juce::String (expected.sampleRate) + " Hz");
    // Within what the file's name tells apart (the ratio in 1/100000, the key in 1/1000 semitone).
    if (record->ratio > 0.0 && (std::abs (record->ratio - expected.ratio) >= 1.0e-5 || std::abs (record->semitones - expected.semitones) >= 1.0e-3f))
        return refuse ("made at ratio " + juce::String (record->ratio, 6) + " and " + juce::String (record->semitones, 3) + " semitones");
    // A negative original length means the caller does not know it, and the test is skipped. With
    // 480000 samples at ratio 1.25 the file must hold 384000.
    if (expected.originalLength >= 0 && ! isWholeStretchCacheLength (record->samples, expected.originalLength, expected.ratio))
        return refuse (juce::String (record->samples) + " samples, the stretched stem "
                       + juce::String ((juce::int64) std::ceil ((double) expected.originalLength / expected.ratio)));
    // Asked after all the reads above, so that a cut met by any of them counts.
    if (file->wasCut())
        return refuse ("cut while it was checked");
    auto proven = std::unique_ptr<StretchCacheFile> (new StretchCacheFile (std::move (file), *record));
    // From the take the original is now, as far as its metadata answers.
    if (const auto otherTake = proven->otherTakeThan (expected.original); otherTake.isNotEmpty())
        return refuse (otherTake);
    return proven;
}

// Empty means no evidence of another take, not proof of the same one: a stamp that was not found,
// or a record with no original, cannot contradict anything.
juce::String StretchCacheFile::otherTakeThan (const platform::FileStamp& now) const
{
    if (now.answer != platform::FileStamp::Answer::found || record.originalSize < 0)
        return {};
    if (now.size == record.originalSize && now.modifiedNs == record.originalModifiedNs)
        return {};
    // Nanoseconds divided by 1000000 are milliseconds. The figure is negative when the original is
    // now older than the one recorded.
    return "made from another take of its original (" + juce::String (record.originalSize) + " bytes then, " + juce::String (now.size)
           + " now, modified " + juce::String ((now.modifiedNs - record.originalModifiedNs) / 1000000) + " ms later)";
}

// Takes a file on the strength of its length, measured against the original when that is known. If
// it is not, the caller has to allow the file's own length explicitly.
std::unique_ptr<StretchCacheFile> StretchCacheFile::openWithoutRecord (std::shared_ptr<const platform::OpenRegularFile> file, const juce::File& path,
                                                                      const Expected& expected, juce::String& why)
{
    if (expected.originalLength < 0 && ! expected.ownLengthWithoutRecord)
    {
        why = "no record of what it holds (written by an older build)";
        return nullptr;
    }
    // As such a file was always taken: its header's length, capped by the bytes it holds, is that of
    // the whole stem (or, without one to measure it by, it reads whole at its own length).
    auto checked = openRegularWavReader (path, &why);
    // `checked` opens the path again while `reader` goes over the file already open. Their
    // agreement below shows that both see the same length and channels.
    auto reader = wavReaderOver (file->createStream());
    if (checked == nullptr || reader == nullptr || checked->lengthInSamples < 1 || checked->numChannels < 1)
    {
        // The opening may have given a more exact reason already, which is kept.
        if (why.isEmpty())
            why = "not a readable WAV file";
        return nullptr;
    }
    // From here on `why` is the verdict: empty after the chain below means accepted.
    why.clear();
    const auto length = (juce::int64) checked->lengthInSamples;
    const auto channels = (int) checked->numChannels;
    // The first test that fails gives the reason. The zero-tail test comes last because it decodes
    // samples, and only with a known original length; its empty answer leaves the file accepted.
    if (reader->lengthInSamples != length || (int) reader->numChannels != channels || reader->usesFloatingPointData || reader->bitsPerSample != 16)
        why = "not the file it was when opened, or not the cache's 16-bit samples";
    else if ((expected.channels > 0 && channels != expected.channels) || std::abs (checked->sampleRate - expected.sampleRate) > 0.5)
        why = juce::String (channels) + " channels at " + juce::String (checked->sampleRate) + " Hz, the stem " + juce::String (expected.channels)
              + " at " + juce::String (expected.sampleRate) + " Hz";
    else if (expected.originalLength >= 0 && ! isWholeStretchCacheLength (length, expected.originalLength, expected.ratio))
        why = juce::String (length) + " samples, the stretched stem "
              + juce::String ((juce::int64) std::ceil ((double) expected.originalLength / expected.ratio));
    else if (expected.originalLength >= 0)
        why = zeroTailRefusal (*reader, expected);
    if (why.isNotEmpty())
        return nullptr;

    // Describes what was measured. The tail hash and the original's stamp are not filled in here;
    // writeRecord adds them if the file is to get a record.
    StretchCacheRecord described;
    described.fileBytes = file->getSize();
    described.samples = length;
    described.sampleRate = checked->sampleRate;
    described.channels = channels;
    return std::unique_ptr<StretchCacheFile> (
        new StretchCacheFile (std::move (file), described, expected.originalLength >= 0 ? Proof::original : Proof::ownLength));
}

// Gives a file opened without a record one of its own, so that later loads can check it by hash.
// `why` must come in empty: it is tested as the verdict and not cleared first.
bool StretchCacheFile::writeRecord (const juce::File& path, const StretchCacheSource& source, juce::String& why) const
{
    // Only a length measured against the original vouches for the file; one accepted at its own
    // length must not gain a record by that. The look for an existing record comes last, as it
    // reads the disk.
    if (proof == Proof::record)
        why = "it was opened from its record";
    else if (proof != Proof::original)
        why = "it was not measured against its original";
    else if (source.original.answer != platform::FileStamp::Answer::found)
        why = source.original.answer == platform::FileStamp::Answer::missing ? "its original was replaced while it was read"
                                                                              : "its original's metadata did not answer";
    else if (readStretchCacheRecord (path).has_value())
        why = "it has a record already";
    if (why.isNotEmpty())
        return false;
    // The file at the path is still the one proven (a writer may have put another there since).
    {
        juce::String opened;
        const auto now = platform::OpenRegularFile::open (path, opened);
        // Compares the identity of the two opened files and not their paths, as a replacement has
        // the same path.
        if (now == nullptr || now->getIdentity() != file->getIdentity())
        {
            why = "the file at its path is no longer the one proven";
            return false;
        }
    }
    // A copy, because this method is const: the opened object keeps describing the file as it was
    // proven.
    StretchCacheRecord written = record;
    if (const auto stream = file->createStream(); stream != nullptr)
        written.tailHash = tailHashOf (*stream, file->getSize());
    // The cut is asked about after hashing, since that read may be the one to find it.
    if (written.tailHash.isEmpty() || file->wasCut())
    {
        why = "its last bytes could not be read";
        return false;
    }
    written.originalSize = source.original.size;
    written.originalModifiedNs = source.original.modifiedNs;
    // The WAV does not tell its ratio and key, so they come from the caller and must be the ones
    // its file name was built from.
    written.ratio = source.ratio;
    written.semitones = source.semitones;
    const auto recordFile = stretchCacheRecordFile (path);
    if (! platform::replaceFileWithText (recordFile, recordText (written), nullptr, recordFile.getFileName() + ".tmp"))
    {
        why = "the record could not be written";
        return false;
    }
    return true;
}

// Stops at the first block that reaches the audible level. A start past the end finds nothing and
// answers false; a negative one counts as 0.
bool soundsFrom (juce::AudioFormatReader& reader, juce::int64 fromSample)
{
    const auto channels = (int) std::min<unsigned int> (reader.numChannels, 64);
    constexpr int block = 16384;
    juce::AudioBuffer<float> buffer (std::max (1, channels), block);
    for (auto at = std::max<juce::int64> (0, fromSample); at < reader.lengthInSamples; at += block)
    {
        // The last block may be shorter, so the magnitude below is taken over `n` samples and not
        // over what an earlier block left in the buffer.
        const auto n = (int) std::min<juce::int64> (block, reader.lengthInSamples - at);
        // A part that does not read is taken as sounding: the file is not proven by it.
        if (! reader.read (buffer.getArrayOfWritePointers(), channels, at, n))
            return true;
        for (int c = 0; c < channels; ++c)
            if (buffer.getMagnitude (c, 0, n) >= audibleLevel)
                return true;
    }
    return false;
}

bool soundsFrom (const juce::AudioBuffer<float>& buffer, juce::int64 fromSample)
{
    // A start beyond the end is held at the length, which leaves a range of no samples rather than
    // a negative count.
    const auto from = (int) std::clamp<juce::int64> (fromSample, 0, buffer.getNumSamples());
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        if (buffer.getMagnitude (c, from, buffer.getNumSamples() - from) >= audibleLevel)
            return true;
    return false;
}

// Each call makes a new stream and reader, so several readers can be used side by side, each at
// its own position. Null when the WAV header no longer gives a reader.
std::unique_ptr<juce::AudioFormatReader> StretchCacheFile::createReader() const
{
    auto reader = wavReaderOver (file->createStream());
    return reader != nullptr ? std::make_unique<ProvenCacheReader> (std::move (reader), file) : nullptr;
}

bool StretchCacheFile::wasCut() const noexcept { return file->wasCut(); }

// Gathers the caller's values into an Expected, proves the file and returns a reader over it. The
// reader may outlive the StretchCacheFile, as it shares the opened file.
std::unique_ptr<juce::AudioFormatReader> openWholeStretchCacheFile (const juce::File& path, juce::int64 originalLength, int channels,
                                                                    double ratio, float semitones, double sampleRate,
                                                                    const juce::String& originalUrl, juce::String& why,
                                                                    std::function<bool (juce::int64)> originalSoundsFrom,
                                                                    std::shared_ptr<const StretchCacheFile>* proven)
{
    StretchCacheFile::Expected expected;
    expected.sampleRate = sampleRate;
    expected.ratio = ratio;
    expected.semitones = semitones;
    expected.channels = channels;
    expected.originalLength = originalLength;
    expected.original = originalStampOf (originalUrl);
    expected.originalSoundsFrom = std::move (originalSoundsFrom);
    const std::shared_ptr<const StretchCacheFile> file = StretchCacheFile::open (path, expected, why);
    // Also set when the file was refused, so that the caller does not keep a pointer from an
    // earlier call.
    if (proven != nullptr)
        *proven = file;
    return file != nullptr ? file->createReader() : nullptr;
}

juce::String writeRecordOfOlderFile (const StretchCacheFile& file, const juce::File& path, const platform::FileStamp& original, double ratio,
                                     float semitones)
{
    // Other proofs have nothing to add a record for, and the empty text lets the caller skip its
    // log line.
    if (file.getProof() != StretchCacheFile::Proof::original)
        return {};
    juce::String why;
    if (file.writeRecord (path, { original, ratio, semitones }, why))
        return "record written for " + path.getFullPathName() + " (a file of an older build, proven against its original)";
    return "no record written for " + path.getFullPathName() + " (" + why + ")";
}

// Adds to what `context` already holds, so one context can be carried through both layouts and the
// size cap applied to their sum. It deletes ".tmp" files in kept folders, so it must not run while
// a cache file is being written.
void collectStretchCacheGarbage (const juce::File& folder, bool legacyLayout, StretchCacheGcContext& context)
{
    // A kept id names its folder as the cache names it.
    juce::StringArray keptFolders;
    for (const auto& id : context.keepSongIds)
        keptFolders.add (stretchCacheFolderName (id));
    forEachStretchedFolder (folder, legacyLayout, [&] (const juce::String& songId, const juce::File& stretched)
    {
        // The walk gives folder names, so a kept song is recognised by its bare id as well as by
        // the name the cache gives its folder.
        if (! context.keepSongIds.contains (songId) && ! keptFolders.contains (songId))
        {
            // A folder that could not be deleted is not counted, nor do its files enter the size
            // total.
            if (platform::deleteFolderInside (stretched, folder))
                ++context.deletedFolders;
            return;
        }
        // The files behind a link are not this song's, so they are neither counted nor offered for
        // eviction.
        if (stretched.isSymbolicLink())
            return;
        for (const auto& wav : stretched.findChildFiles (juce::File::findFiles, false, "*.wav"))
        {
            // Sizes are held at 0 or more so that the total cannot shrink. Records are small and
            // do not count towards it.
            const auto size = std::max<juce::int64> (0, wav.getSize());
            context.entries.push_back ({ wav, wav.getLastModificationTime().toMilliseconds(), size });
            context.totalBytes += size;
        }
        for (const auto& tmp : stretched.findChildFiles (juce::File::findFiles, false, "*.tmp"))
            tmp.deleteFile();
    });
}

// Songs not kept go first, in both layouts, and only then is the cap applied to what is left. The
// numbers in the returned line are those after eviction.
juce::String runStretchCacheGc (const juce::File& root, const juce::StringArray& keepSongIds, juce::int64 maxTotalBytes)
{
    StretchCacheGcContext context;
    context.keepSongIds = keepSongIds;
    collectStretchCacheGarbage (root.getChildFile ("Songs"), false, context);
    collectStretchCacheGarbage (root, true, context);
    if (deleteOldCacheFolder (root))
        ++context.deletedFolders;

    int evicted = 0;
    if (context.totalBytes > maxTotalBytes)
    {
        // Oldest first by modification time; files of equal time keep the order they were found
        // in.
        std::stable_sort (context.entries.begin(), context.entries.end(),
                          [] (const StretchCacheEntry& a, const StretchCacheEntry& b) { return a.modificationMs < b.modificationMs; });
        for (const auto& entry : context.entries)
        {
            // Asked before each deletion, so no more goes than is needed. With 300, 200 and 100
            // MB, oldest first, and a cap of 350, the total of 600 falls to 300 after one file and
            // the loop ends.
            if (context.totalBytes <= maxTotalBytes)
                break;
            // A file that cannot be deleted stays in the total, and the next one is tried in its
            // place.
            if (entry.file.deleteFile())
            {
                stretchCacheRecordFile (entry.file).deleteFile();
                context.totalBytes -= entry.sizeBytes;
                ++evicted;
            }
        }
    }

    return "[STRETCH-GC] boot GC | hu" + juce::String::fromUTF8 ("\xc3\xa9") + "rfanos=" + juce::String (context.deletedFolders)
           + " | evictados por tope=" + juce::String (evicted) + " | en uso=" + juce::String ((double) context.totalBytes / 1048576.0, 1)
           + "MB / tope=" + juce::String ((juce::int64) std::llround ((double) maxTotalBytes / 1048576.0)) + "MB | conservadas=" + juce::String (keepSongIds.size())
           + " canci" + juce::String::fromUTF8 ("\xc3\xb3") + "n(es) con pref activa";
}

// Clears one song in both layouts and reports the result as one log line. An empty id and the dot
// names are turned away first, as they do not name a song's own folder.
juce::String clearSongStretchCache (const juce::File& root, const juce::String& songId)
{
    // Named as the writers name it, so the id names the one folder where they put its files.
    if (songId.isEmpty() || songId == "." || songId == "..")
        return {};
    // Only inside the storage root's own folders; in the legacy layout never "Songs" itself, whose
    // "stretched" is the folder of song "stretched".
    const auto folder = stretchCacheFolderName (songId);
    const auto songs = root.getChildFile ("Songs");
    std::vector<std::pair<juce::File, platform::Removal>> removals;
    const auto stretched = stretchCacheFolder (root, songId);
    // The removal is bounded by "Songs" here and by the storage root for the legacy folder, so
    // each outcome is judged from the folder its layout starts in.
    removals.emplace_back (stretched, platform::removeFolderInside (stretched, songs));
    if (folder != "Songs")
    {
        const auto legacy = root.getChildFile (folder).getChildFile ("stretched");
        removals.emplace_back (legacy, platform::removeFolderInside (legacy, root));
    }

    // The line says what went, and never that a cache went when it is still there.
    juce::String kept, links;
    for (const auto& [path, removal] : removals)
    {
        // The outcomes left out, such as a plain removal, need no remark. A removed link is noted
        // apart, because the files it led to are still there.
        if (removal.outcome == platform::RemovalOutcome::throughLink)
            kept << "; " << path.getFullPathName() << " is reached through a link, and what it leads to is kept";
        else if (removal.outcome == platform::RemovalOutcome::notAFolder)
            kept << "; " << path.getFullPathName() << " is not a folder";
        else if (removal.outcome == platform::RemovalOutcome::failed)
            kept << "; " << path.getFullPathName() << " could not be deleted whole";
        else if (removal.outcome == platform::RemovalOutcome::removedLink)
            links << " (the link " << path.getFullPathName() << " removed, its target " << removal.linkTarget << " kept)";
    }
    const auto song = juce::String (" | song=") + songId.substring (0, 8);
    const auto cache = "[STRETCH-GC] cach" + juce::String::fromUTF8 ("\xc3\xa9") + " de canci" + juce::String::fromUTF8 ("\xc3\xb3") + "n ";
    // One folder kept is enough for the whole line to say the cache was not deleted, even if the
    // other one went.
    if (kept.isNotEmpty())
        return cache + "no borrado" + song + kept;
    return cache + "borrado" + song + links;
}

juce::String clearAllStretchCaches (const juce::File& root)
{
    int deleted = 0;
    const auto clearInside = [&] (const juce::File& folder)
    {
        // The visitor holds its own copy of `folder`, so it does not depend on the temporary File
        // it was made from, while `deleted` is shared by both walks.
        return [&deleted, folder] (const juce::String&, const juce::File& stretched)
        {
            if (platform::deleteFolderInside (stretched, folder))
                ++deleted;
        };
    };
    // Only the "stretched" folders go; the song folders around them stay. Unlike the garbage
    // collection, no list of kept songs is consulted.
    forEachStretchedFolder (root.getChildFile ("Songs"), false, clearInside (root.getChildFile ("Songs")));
    forEachStretchedFolder (root, true, clearInside (root));
    if (deleteOldCacheFolder (root))
        ++deleted;
    return "[STRETCH-CLEAR] borradas " + juce::String (deleted) + " carpeta(s) stretched/ en disco";
}
} // namespace quorvelle
