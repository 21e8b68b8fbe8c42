// The stretch cache on disk: one 16-bit WAV file per stretched stem, named after the song, the
// track, the tempo ratio, the key offset and the rate, under storage root/"Songs"/<song>/"stretched".
// Writers (the offline stretch jobs and the preloader's pre-stretch) go through
// `writeStretchCacheFile`, which puts a record beside each file: what the file holds (its bytes,
// length, rate, channels and a hash of its tail) and what it was made from (its original's size
// and modification time, the tempo ratio and the key offset). Readers go through
// `StretchCacheFile::open`, which proves the file against that record without reading the
// original: its metadata only tells whether it is still the take the file was made from, and an
// original that does not answer at once leaves the file to serve. The bridge's three cache actions
// go through the functions at the end.
// Threads: any; the folder actions are meant for the message thread (start-up and user requests).
#pragma once

#include "platform/FileStamp.h"
#include "platform/RegularFile.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quorvelle
{
// A song or track id with the nine characters that file names cannot hold replaced by "_".
juce::String cleanStretchCacheName (const juce::String& id);
// The name of a song's folder: platform::plainChildName of the id with platform::idEscapes, the
// id itself when it holds none of those nine characters nor "%" and does not begin with "~" (else
// each of them written as "%" and its two hexadecimal digits: "a/b" gives "a%2Fb", "~" "%7E"), so
// that no two ids share a folder; "." and ".." are written the same way.
juce::String stretchCacheFolderName (const juce::String& songId);
// The name of a stretched stem's cache file: the cleaned track id, the tempo ratio in 1/100000,
// the key offset in 1/1000 semitone and the rate, "_v4.wav" at the end, as platform::plainChildName
// names it (a track id that begins with "~" begins it with "%7E").
juce::String stretchCacheFileName (const juce::String& trackId, double ratio, float semitones, double sampleRate);

// A song's "stretched" folder under `root`, as the cache names it.
juce::File stretchCacheFolder (const juce::File& root, const juce::String& songId);
// The cache file of one stretched stem under `root`; creates its "stretched" folder. No file (an
// empty juce::File) when the song's folder or its "stretched" folder is a link: the cache writes
// and reads only the song's own folders.
juce::File stretchCachePath (const juce::File& root, const juce::String& songId, const juce::String& trackId, double ratio, float semitones,
                             double sampleRate);
// The line of a writer that found no cache file to write for the song (stretchCachePath gave none).
juce::String stretchCacheNotOwnLine (const juce::File& root, const juce::String& songId);
// The same under the current storage root.
juce::File stretchCachePath (const juce::String& songId, const juce::String& trackId, double ratio, float semitones, double sampleRate);

// How long a look at a stem's original may take. It only tells whether the original is still the
// take a cached file was made from; one that has not answered by then leaves the file to serve.
inline constexpr int originalStampBoundMs = 500;

// The local file a stem's url names (a "file://" url or an absolute path); none otherwise.
juce::File localOriginalFile (const juce::String& url);
// The metadata of the original a stem's url names, asked within originalStampBoundMs; unanswered
// for a url that names no local file.
platform::FileStamp originalStampOf (const juce::String& url);
// The same asked now and waited for later (missing at once for a url that names no local file).
platform::PendingFileStamp askOriginalStamp (const juce::String& url);

// What a cache file was made from.
struct StretchCacheSource
{
    // The take of the original the stretched samples were read from: its file's size and
    // modification time when it was opened for them (StemSamples::originalStamp), never a later
    // look at the file. Unanswered: not known (a fetched original); missing: the samples are of
    // two takes, and no file is written for them.
    platform::FileStamp original;
    double ratio = 0.0;           // 0: not known
    float semitones = 0.0f;
};

// The record written beside a cache file.
struct StretchCacheRecord
{
    juce::int64 fileBytes = 0;
    juce::int64 samples = 0;
    double sampleRate = 0.0;
    int channels = 0;
    juce::String tailHash; // SHA-256 of the file's last stretchCacheTailBytes bytes (all of a smaller file)
    juce::int64 originalSize = -1, originalModifiedNs = -1; // -1: not known when the file was written
    double ratio = 0.0;                                     // 0: not known
    float semitones = 0.0f;
};
inline constexpr juce::int64 stretchCacheTailBytes = 65536;
// The zeros a stretched stem may end with where its original still sounds (the stretch's last
// output fades out), in seconds.
inline constexpr double stretchCacheZeroTailAllowance = 0.02;

// The record file of the cache file `path` (its name with ".rec" for ".wav").
juce::File stretchCacheRecordFile (const juce::File& path);
// The record beside `path`; none when it is missing or does not read as one (a file of an older build).
std::optional<StretchCacheRecord> readStretchCacheRecord (const juce::File& path);

// Writes `buffer` at `sampleRate` as the cache file `path` (through "<name>.tmp", renamed only once
// complete), then its record (written and renamed the same way, after the file is in place), then
// removes the file's older generations and the other cached sets of the track. `debugLog` receives
// the prune line and the failure lines; `preloadWriter` marks the prune line of the preloader.
// False when the cache file or its record could not be written (the audio stays usable from
// memory; a file without its record is never used).
bool writeStretchCacheFile (const juce::File& path, const juce::String& trackId, const juce::AudioBuffer<float>& buffer, double sampleRate,
                            const std::function<void (const juce::String&)>& debugLog, bool preloadWriter = false,
                            const StretchCacheSource& source = {});

// Deletes the "_v1", "_v2" and "_v3" generations of a "_v4.wav" cache file and its ".tmp" file.
void removeLegacyStretchCacheFiles (const juce::File& path);
// Deletes the track's other "*_v4.wav" files (and their records) in the folder of `path`; returns how many.
int pruneStretchCacheSets (const juce::File& path, const juce::String& trackId);

// A cache file counts as present when it exists and is not a folder.
bool isStretchCacheFilePresent (const juce::File& path);

// Whether `fileLength` is the whole length of a stem of `originalLength` samples (at the file's
// rate, its lead pad included) stretched at `ratio`: the offline stretch jobs write
// ceil(length / ratio) samples, the preload's pre-stretch length / ratio rounded to the nearest.
bool isWholeStretchCacheLength (juce::int64 fileLength, juce::int64 originalLength, double ratio);

// A cache file opened once and proven against its record: the file is the one the record was
// written with (its bytes, the hash of its tail, its length, rate and channels) and was made at
// the expected rate, ratio and key from the original as its metadata tells it now. The original is
// never read: when its look does not answer (or it is not a local file) the file serves as it is.
// Every reader of the file reads the open that was proven, so a file put at the path meanwhile is
// never read; a file cut in place reads short, which `wasCut` tells once the reads are done.
// Threads: any; each reader is used by one thread at a time.
class StretchCacheFile
{
public:
    struct Expected
    {
        double sampleRate = 0.0;
        double ratio = 1.0;
        float semitones = 0.0f;
        int channels = 0;                // 0: any
        juce::int64 originalLength = -1; // the unstretched stem's samples at `sampleRate`; -1: not known
        platform::FileStamp original;    // unanswered: not known
        // A file without a record (written by an older build) is taken as before: when it holds
        // the whole stem of `originalLength`, or, with this set, when it reads whole at its own length.
        bool ownLengthWithoutRecord = false;
        // For such a file measured against its original: whether the original sounds anywhere from
        // `fromSample` (at `sampleRate`, as `originalLength` counts) to its end. A file whose last
        // samples are zeros is taken only when its original is silent there too; without this, only
        // when its zeros are shorter than stretchCacheZeroTailAllowance.
        std::function<bool (juce::int64 fromSample)> originalSoundsFrom;
    };

    // Null with the reason in `why` when the file is missing, is not this program's whole file or
    // is not the one its record describes. A file without a record is refused unless `expected`
    // says how it was taken before (`originalLength`, `ownLengthWithoutRecord`).
    static std::unique_ptr<StretchCacheFile> open (const juce::File& path, const Expected& expected, juce::String& why);
    ~StretchCacheFile();

    // A reader of the proven open (16-bit samples), which keeps it open. A read that finds the
    // file cut answers false.
    std::unique_ptr<juce::AudioFormatReader> createReader() const;
    juce::int64 getLengthInSamples() const noexcept { return record.samples; }
    // Why the file is not of the take its original is `now` (its size or modification time differ
    // from the record's); empty when it is, or when either is not known.
    juce::String otherTakeThan (const platform::FileStamp& now) const;
    // True once a read found the file shorter than when it was proven: what was read is not the file.
    bool wasCut() const noexcept;

    // How the file was proven: against its record, or (a file of an older build, without one)
    // against its original's length and sound, or at its own length with no original to measure.
    enum class Proof
    {
        record,
        original,
        ownLength,
    };
    Proof getProof() const noexcept { return proof; }
    // Writes the record of a file proven against its original, once it has been read whole, beside
    // it at `path` (written and renamed as writeStretchCacheFile writes one): what it holds as the
    // proven open tells it, and what it was made from as `source` tells it (the take its original
    // was when read for the samples it was measured against). Only when that take is known, and
    // only while the file at `path` is still the one proven and has no record; false with the
    // reason in `why`.
    bool writeRecord (const juce::File& path, const StretchCacheSource& source, juce::String& why) const;

private:
    StretchCacheFile (std::shared_ptr<const platform::OpenRegularFile> file, StretchCacheRecord record, Proof proof = Proof::record);
    static std::unique_ptr<StretchCacheFile> openWithoutRecord (std::shared_ptr<const platform::OpenRegularFile> file, const juce::File& path,
                                                                const Expected& expected, juce::String& why);

    const std::shared_ptr<const platform::OpenRegularFile> file;
    const StretchCacheRecord record;
    const Proof proof;
};

// Whether the audio of `reader` (or `buffer`) from `fromSample` to its end rises to audibleLevel
// anywhere; a part that does not read counts as sounding.
inline constexpr float audibleLevel = 4.0f / 32768.0f;
bool soundsFrom (juce::AudioFormatReader& reader, juce::int64 fromSample);
bool soundsFrom (const juce::AudioBuffer<float>& buffer, juce::int64 fromSample);

// The reader of the cache file `path` when StretchCacheFile::open proves it against its record
// (the original's metadata asked as `originalUrl` names it) and it holds the whole stem
// stretched: `channels` channels of a length isWholeStretchCacheLength accepts, at `sampleRate`.
// Anything else gives null and its reason in `why`. The reader keeps the proven file open. A file
// of an older build is told by the original's sound as `originalSoundsFrom` gives it (see
// StretchCacheFile::Expected); `proven`, when given, receives the proven file.
std::unique_ptr<juce::AudioFormatReader> openWholeStretchCacheFile (const juce::File& path, juce::int64 originalLength, int channels,
                                                                    double ratio, float semitones, double sampleRate,
                                                                    const juce::String& originalUrl, juce::String& why,
                                                                    std::function<bool (juce::int64)> originalSoundsFrom = {},
                                                                    std::shared_ptr<const StretchCacheFile>* proven = nullptr);

// For a cache file of an older build proven against its original and then read whole: writes its
// record (StretchCacheFile::writeRecord) naming `original`, the take of the original it was
// measured against as its file was when opened for those samples, and returns the line that says
// so (or why not). Empty for a file proven any other way.
juce::String writeRecordOfOlderFile (const StretchCacheFile& file, const juce::File& path, const platform::FileStamp& original, double ratio,
                                     float semitones);

struct StretchCacheEntry
{
    juce::File file;
    juce::int64 modificationMs = 0;
    juce::int64 sizeBytes = 0;
};

struct StretchCacheGcContext
{
    juce::StringArray keepSongIds;
    int deletedFolders = 0;
    std::vector<StretchCacheEntry> entries;
    juce::int64 totalBytes = 0;
};

// One layout of song folders: for each sub-folder of `folder` (in the legacy layout only names of
// 36 characters holding "-") with a "stretched" folder, a kept song's "*.tmp" files are deleted and
// its "*.wav" files listed; any other song's "stretched" folder is deleted (only when it lies
// inside `folder`, links resolved) and counted.
void collectStretchCacheGarbage (const juce::File& folder, bool legacyLayout, StretchCacheGcContext& context);

// "GC_STRETCH_CACHE": both layouts, the old "stretch_cache" folder, then eviction of the oldest
// kept files while the total exceeds `maxTotalBytes`. Returns the summary line.
juce::String runStretchCacheGc (const juce::File& root, const juce::StringArray& keepSongIds, juce::int64 maxTotalBytes);
// "CLEAR_SONG_STRETCH_CACHE": the song's "stretched" folders in both layouts, under the folder
// name the cache gives the id, each only when it lies inside the storage root through no link (the
// legacy layout's "Songs/stretched" is another song's folder, and stays); returns its line, which
// says "no borrado" and why when a folder stays (reached through a link, not a folder, not deleted
// whole). "", "." and ".." clear nothing and give no line.
juce::String clearSongStretchCache (const juce::File& root, const juce::String& songId);
// "CLEAR_STRETCH_CACHE": every "stretched" folder of both layouts and "stretch_cache"; returns its line.
juce::String clearAllStretchCaches (const juce::File& root);
} // namespace quorvelle
