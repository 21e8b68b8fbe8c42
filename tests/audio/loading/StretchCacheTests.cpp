// The stretch cache on disk: file names, the write rule with its pruning and failures, which files
// count as the whole stretched stem, and the three folder actions (garbage collection with
// eviction, one song, everything).
#include "audio/loading/StretchCache.h"

#include "audio/loading/OfflineStretch.h"

#include "platform/CheckedWrite.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
juce::String relativeTo (const juce::File& file, const juce::File& root) { return file.getRelativePathFrom (root); }

void touch (const juce::File& file, juce::int64 bytes = 10, juce::int64 modificationMs = 0)
{
    file.getParentDirectory().createDirectory();
    juce::MemoryBlock block ((size_t) bytes, true);
    ASSERT_TRUE (file.replaceWithData (block.getData(), block.getSize()));
    if (modificationMs > 0)
        ASSERT_TRUE (file.setLastModificationTime (juce::Time (modificationMs)));
}

juce::AudioBuffer<float> ramp (int channels, int samples)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, (float) ((i % 200) - 100 + c) / 256.0f);
    return buffer;
}

struct LogLines
{
    juce::StringArray lines;
    std::function<void (const juce::String&)> sink() { return [this] (const juce::String& l) { lines.add (l); }; }
};
} // namespace

TEST (StretchCache, NamesEncodeSongTrackRatioKeyAndRate)
{
    TempFolder root;
    const struct { const char* song; const char* track; double ratio; float semitones; double rate; const char* expected; } rows[] = {
        { "s1", "g1", 1.1, 2.0f, 48000.0, "Songs/s1/stretched/g1_110000_2000_48000_v4.wav" },
        { "s1", "g1", 0.95, -1.5f, 44100.0, "Songs/s1/stretched/g1_95000_-1500_44100_v4.wav" },
        { "s1", "g1", 1.0, 0.0f, 44100.9, "Songs/s1/stretched/g1_100000_0_44100_v4.wav" },
        { "s:1", "a/b", 1.0, 0.0f, 48000.0, "Songs/s%3A1/stretched/a_b_100000_0_48000_v4.wav" },
        { "s1", "x*?\"<>|\\", 1.25, 12.0f, 48000.0, "Songs/s1/stretched/x________125000_12000_48000_v4.wav" },
        { "~", "~t0", 1.1, 0.0f, 44100.0, "Songs/%7E/stretched/%7Et0_110000_0_44100_v4.wav" },
        { "~root", "~/x", 1.1, 0.0f, 44100.0, "Songs/%7Eroot/stretched/%7E_x_110000_0_44100_v4.wav" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.expected);
        const auto path = stretchCachePath (root.folder(), row.song, row.track, row.ratio, row.semitones, row.rate);
        EXPECT_EQ (relativeTo (path, root.folder()), row.expected);
        EXPECT_TRUE (path.getParentDirectory().isDirectory());
    }
}

TEST (StretchCache, AWriteKeepsOneSetPerTrackAndRemovesOlderGenerations)
{
    TempFolder root;
    const auto path = stretchCachePath (root.folder(), "s1", "g1", 1.1, 2.0f, 48000.0);
    const auto folder = path.getParentDirectory();
    for (const auto* name : { "g1_100000_0_48000_v4.wav", "g1_95000_-1500_44100_v4.wav", "g1_2_110000_2000_48000_v4.wav",
                              "g1_110000_2000_48000_v1.wav", "g1_110000_2000_48000_v3.wav", "g1_110000_2000_48000_v4.wav.tmp",
                              "h1_110000_2000_48000_v4.wav", "G1_100000_0_48000_v4.wav", "g1_100000_0_48000_v2.wav" })
        touch (folder.getChildFile (name));

    LogLines log;
    const auto buffer = ramp (2, 5000);
    ASSERT_TRUE (writeStretchCacheFile (path, "g1", buffer, 48000.0, log.sink()));

    juce::StringArray left;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
        left.add (f.getFileName());
    left.sort (false);
    // Other tracks (prefix compared with case) and other generations of other sets stay; the
    // file's record is beside it.
    EXPECT_EQ (left.joinIntoString (","), "G1_100000_0_48000_v4.wav,g1_100000_0_48000_v2.wav,g1_110000_2000_48000_v4.rec,"
                                          "g1_110000_2000_48000_v4.wav,h1_110000_2000_48000_v4.wav");
    EXPECT_EQ (log.lines.joinIntoString ("|"), "[STRETCH-PRUNE] trk=g1 borrados 3 set(s) viejo(s)");

    // The file is 16-bit PCM at the rate, holding the buffer from its first sample.
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (path.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->bitsPerSample, 16u);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    EXPECT_EQ (reader->numChannels, 2u);
    ASSERT_EQ (reader->lengthInSamples, 5000);
    juce::AudioBuffer<float> back (2, 5000);
    ASSERT_TRUE (reader->read (&back, 0, 5000, 0, true, true));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 5000; ++i)
            ASSERT_EQ (back.getSample (c, i), buffer.getSample (c, i)) << c << ":" << i;

    // The pre-stretch's line names the preload.
    LogLines preloadLog;
    touch (folder.getChildFile ("g1_90000_0_48000_v4.wav"));
    ASSERT_TRUE (writeStretchCacheFile (path, "g1", buffer, 48000.0, preloadLog.sink(), true));
    EXPECT_EQ (preloadLog.lines.joinIntoString ("|"), "[STRETCH-PRUNE] preload trk=g1 borrados 1 set(s) viejo(s)");
}

TEST (StretchCache, AFailedWriteLeavesNoFileAndKeepsTheOldOne)
{
    TempFolder root;
    const auto buffer = ramp (1, 48000);

    // No folder can be made: nothing is written.
    const auto blocker = root / "blocker";
    touch (blocker);
    LogLines noFolder;
    const auto unreachable = blocker.getChildFile ("g1_110000_0_48000_v4.wav");
    EXPECT_FALSE (writeStretchCacheFile (unreachable, "g1", buffer, 48000.0, noFolder.sink()));
    ASSERT_EQ (noFolder.lines.size(), 1);
    EXPECT_TRUE (noFolder.lines[0].startsWith ("[STRETCH-CACHE] WRITE FAILED (createOutputStream/writer) "));
    EXPECT_TRUE (noFolder.lines[0].endsWith (" en disco | " + unreachable.getFullPathName()));

    // A write that fails half way leaves the previous cache file and its siblings as they were.
    const auto path = stretchCachePath (root.folder(), "s1", "g1", 1.1, 0.0f, 48000.0);
    touch (path, 1234);
    touch (path.getSiblingFile ("g1_95000_0_48000_v4.wav"));
    platform::setWriteFailureAtByteForTesting (20000);
    LogLines shortWrite;
    const auto ok = writeStretchCacheFile (path, "g1", buffer, 48000.0, shortWrite.sink());
    platform::setWriteFailureAtByteForTesting (-1);
    EXPECT_FALSE (ok);
    EXPECT_EQ (path.getSize(), 1234);
    EXPECT_TRUE (path.getSiblingFile ("g1_95000_0_48000_v4.wav").existsAsFile());
    EXPECT_FALSE (path.getSiblingFile (path.getFileName() + ".tmp").exists());
    ASSERT_EQ (shortWrite.lines.size(), 1);
    EXPECT_TRUE (shortWrite.lines[0].startsWith ("[STRETCH-CACHE] WRITE FAILED"));
}

// A stem of 100000 samples at ratio 1.1 is 90909.09 samples stretched: the offline jobs write
// 90910 (the ceiling), the preload 90909 (the nearest). Only those two are the whole stem, in the
// stem's channels and at its rate; nothing else opens, and nothing blocks.
TEST (StretchCache, OnlyAFileOfTheWholeStretchedStemOpens)
{
    EXPECT_TRUE (isWholeStretchCacheLength (90910, 100000, 1.1));
    EXPECT_TRUE (isWholeStretchCacheLength (90909, 100000, 1.1));
    EXPECT_FALSE (isWholeStretchCacheLength (90908, 100000, 1.1));
    EXPECT_FALSE (isWholeStretchCacheLength (90911, 100000, 1.1));
    EXPECT_TRUE (isWholeStretchCacheLength (80000, 100000, 1.25));
    EXPECT_FALSE (isWholeStretchCacheLength (0, 0, 1.25));

    TempFolder root;
    const auto write = [&] (const juce::String& name, int channels, int samples, double rate)
    {
        const auto file = root / name;
        EXPECT_TRUE (writeStretchCacheFile (file, "t", ramp (channels, samples), rate, {}));
        return file;
    };
    const auto fifo = root / "fifo.wav";
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto headerOnly = root / "none.wav";
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (headerOnly.createOutputStream().release(), 48000.0, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
    }
    const auto garbage = root / "garbage.wav";
    ASSERT_TRUE (garbage.replaceWithText ("RIFF????WAVEnot a header"));
    const struct { const char* name; juce::File file; bool opens; const char* why; } rows[] = {
        { "ceiling", write ("ceil.wav", 2, 90910, 48000.0), true, "" },
        { "nearest", write ("near.wav", 2, 90909, 48000.0), true, "" },
        { "half", write ("half.wav", 2, 45455, 48000.0), false, "45455 samples" },
        { "one more", write ("long.wav", 2, 90911, 48000.0), false, "90911 samples" },
        { "mono", write ("mono.wav", 1, 90910, 48000.0), false, "1 channels" },
        { "other rate", write ("rate.wav", 2, 90910, 44100.0), false, "at 44100 Hz" },
        { "header only", headerOnly, false, "" },
        { "garbage", garbage, false, "" },
        { "fifo", fifo, false, "" },
        { "missing", root / "missing.wav", false, "" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        juce::String why;
        const auto reader = openWholeStretchCacheFile (row.file, 100000, 2, 1.1, 0.0f, 48000.0, {}, why);
        EXPECT_EQ (reader != nullptr, row.opens) << why;
        EXPECT_EQ (why.isEmpty(), row.opens) << why;
        EXPECT_TRUE (why.contains (row.why)) << why;
    }
}

TEST (StretchCache, GarbageCollectionKeepsListedSongsEvictsOldestAboveTheCapAndDropsTheRest)
{
    const juce::String legacyKept = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const juce::String legacyOrphan = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const juce::int64 base = juce::Time (2026, 0, 1, 0, 0).toMilliseconds();

    const auto populate = [&] (const juce::File& root)
    {
        touch (root.getChildFile ("Songs/keep/stretched/old_v4.wav"), 1000, base);
        touch (root.getChildFile ("Songs/keep/stretched/new_v4.wav"), 1000, base + 60000);
        touch (root.getChildFile ("Songs/keep/stretched/half.wav.tmp"), 5);
        touch (root.getChildFile ("Songs/keep/song.json"), 5);
        touch (root.getChildFile ("Songs/orphan/stretched/a_v4.wav"), 1000);
        touch (root.getChildFile ("Songs/orphan/song.json"), 5);
        touch (root.getChildFile (legacyKept + "/stretched/mid_v4.wav"), 1000, base + 30000);
        touch (root.getChildFile (legacyOrphan + "/stretched/b_v4.wav"), 1000);
        touch (root.getChildFile ("not-a-uuid/stretched/c_v4.wav"), 1000);
        touch (root.getChildFile ("stretch_cache/x.wav"), 1000);
    };

    const struct
    {
        const char* name;
        juce::StringArray keep;
        juce::int64 cap;
        juce::StringArray remaining; // of the kept songs' wav files
        int orphans, evicted;
    } rows[] = {
        { "cap above the total", { "keep", legacyKept }, 1LL << 31, { "old_v4.wav", "new_v4.wav", "mid_v4.wav" }, 3, 0 },
        { "cap evicts the oldest", { "keep", legacyKept }, 2000, { "new_v4.wav", "mid_v4.wav" }, 3, 1 },
        { "cap 0 evicts every file", { "keep", legacyKept }, 0, {}, 3, 3 },
        { "nothing kept", {}, 1LL << 31, {}, 5, 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        TempFolder temp;
        const auto root = temp.folder();
        populate (root);

        const auto line = runStretchCacheGc (root, row.keep, row.cap);

        juce::StringArray remaining;
        for (const auto& folder : { root.getChildFile ("Songs/keep/stretched"), root.getChildFile (legacyKept + "/stretched") })
            for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*.wav"))
                remaining.add (f.getFileName());
        juce::StringArray expected (row.remaining);
        remaining.sort (false);
        expected.sort (false);
        EXPECT_EQ (remaining.joinIntoString (","), expected.joinIntoString (","));

        EXPECT_FALSE (root.getChildFile ("Songs/orphan/stretched").exists());
        EXPECT_TRUE (root.getChildFile ("Songs/orphan/song.json").existsAsFile());
        EXPECT_FALSE (root.getChildFile (legacyOrphan + "/stretched").exists());
        EXPECT_TRUE (root.getChildFile ("not-a-uuid/stretched/c_v4.wav").existsAsFile());
        EXPECT_FALSE (root.getChildFile ("stretch_cache").exists());
        EXPECT_FALSE (root.getChildFile ("Songs/keep/stretched/half.wav.tmp").exists());
        EXPECT_EQ (root.getChildFile ("Songs/keep/stretched").isDirectory(), row.keep.contains ("keep"));

        EXPECT_TRUE (line.startsWith ("[STRETCH-GC] boot GC | hu" + juce::String::fromUTF8 ("\xc3\xa9") + "rfanos=" + juce::String (row.orphans)
                                      + " | evictados por tope=" + juce::String (row.evicted) + " | en uso="))
            << line;
        EXPECT_TRUE (line.endsWith ("MB | conservadas=" + juce::String (row.keep.size()) + " canci" + juce::String::fromUTF8 ("\xc3\xb3")
                                    + "n(es) con pref activa"))
            << line;
    }

    // The sizes in the line: what stays after the eviction, and the cap.
    TempFolder temp;
    for (int i = 0; i < 3; ++i)
        touch (temp.folder().getChildFile ("Songs/keep/stretched/" + juce::String (i) + "_v4.wav"), 1 << 20, base + i * 1000);
    const auto line = runStretchCacheGc (temp.folder(), { "keep" }, 5 * (1 << 19));
    EXPECT_TRUE (line.contains ("| evictados por tope=1 | en uso=2.0MB / tope=3MB |")) << line;
    EXPECT_FALSE (temp.folder().getChildFile ("Songs/keep/stretched/0_v4.wav").exists());
}

TEST (StretchCache, ClearingOneSongOrEverything)
{
    TempFolder temp;
    const auto root = temp.folder();
    const juce::String uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    touch (root.getChildFile ("Songs/s1/stretched/a_v4.wav"));
    touch (root.getChildFile ("s1/stretched/b_v4.wav"));
    touch (root.getChildFile ("Songs/s1/song.json"));
    touch (root.getChildFile ("Songs/s2/stretched/c_v4.wav"));
    touch (root.getChildFile (uuid + "/stretched/d_v4.wav"));
    touch (root.getChildFile ("stretch_cache/e.wav"));

    EXPECT_EQ (clearSongStretchCache (root, "s1-very-long-id"), "[STRETCH-GC] cach" + juce::String::fromUTF8 ("\xc3\xa9") + " de canci"
                                                                   + juce::String::fromUTF8 ("\xc3\xb3") + "n borrado | song=s1-very-");
    EXPECT_TRUE (root.getChildFile ("Songs/s1/stretched").isDirectory());
    clearSongStretchCache (root, "s1");
    EXPECT_FALSE (root.getChildFile ("Songs/s1/stretched").exists());
    EXPECT_FALSE (root.getChildFile ("s1/stretched").exists());
    EXPECT_TRUE (root.getChildFile ("Songs/s1/song.json").existsAsFile());
    EXPECT_TRUE (root.getChildFile ("Songs/s2/stretched").isDirectory());

    EXPECT_EQ (clearAllStretchCaches (root), "[STRETCH-CLEAR] borradas 3 carpeta(s) stretched/ en disco");
    EXPECT_FALSE (root.getChildFile ("Songs/s2/stretched").exists());
    EXPECT_FALSE (root.getChildFile (uuid + "/stretched").exists());
    EXPECT_FALSE (root.getChildFile ("stretch_cache").exists());
    EXPECT_EQ (clearAllStretchCaches (root), "[STRETCH-CLEAR] borradas 0 carpeta(s) stretched/ en disco");
}

// A song folder that is a link (out of the storage root, or to another song's folder): the cache
// names no file there, so nothing is written into what it leads to, and a clear of the song says
// that what it leads to was not cleared.
TEST (StretchCache, ASongFolderThatIsALinkGetsNoCacheAndIsNotSaidToBeCleared)
{
    TempFolder temp;
    const auto root = temp.folder().getChildFile ("root");
    const auto outside = temp.folder().getChildFile ("outside");
    touch (outside.getChildFile ("stretched/t_110000_0_44100_v4.wav"));
    touch (root.getChildFile ("Songs/real/take.flac"));
    ASSERT_TRUE (outside.createSymbolicLink (root.getChildFile ("Songs/out"), true));
    ASSERT_TRUE (root.getChildFile ("Songs/real").createSymbolicLink (root.getChildFile ("Songs/alias"), true));

    for (const char* id : { "out", "alias" })
    {
        SCOPED_TRACE (id);
        EXPECT_EQ (stretchCachePath (root, id, "t", 1.1, 0.0f, 44100.0), juce::File());
        const auto line = clearSongStretchCache (root, id);
        EXPECT_TRUE (line.contains ("n no borrado | song=" + juce::String (id) + "; ")) << line;
        EXPECT_TRUE (line.contains ("is reached through a link, and what it leads to is kept")) << line;
    }
    EXPECT_FALSE (root.getChildFile ("Songs/real/stretched").exists());
    EXPECT_TRUE (outside.getChildFile ("stretched/t_110000_0_44100_v4.wav").existsAsFile());

    // The song's own folder: named, created and cleared as before.
    const auto own = stretchCachePath (root, "real", "t", 1.1, 0.0f, 44100.0);
    EXPECT_EQ (own, root.getChildFile ("Songs/real/stretched/t_110000_0_44100_v4.wav"));
    EXPECT_TRUE (own.getParentDirectory().isDirectory());
    EXPECT_TRUE (clearSongStretchCache (root, "real").endsWith ("n borrado | song=real"));
    EXPECT_FALSE (own.getParentDirectory().exists());
}

// A cache file named as its stem's stretch began, whose song folder (or its "stretched" folder) was
// swapped for a link out of the storage root while the stem was stretched: the write puts nothing
// into what the link leads to, and says so. The song's own folders take the file.
TEST (StretchCache, AFolderSwappedForALinkWhileTheStemWasStretchedTakesNoWrite)
{
    const struct
    {
        const char* name;
        const char* swapped; // below the root; empty: nothing swapped
    } rows[] = {
        { "the song's folder swapped for a link", "Songs/s1" },
        { "its stretched folder swapped for a link", "Songs/s1/stretched" },
        { "nothing swapped", "" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        TempFolder temp;
        const auto root = temp.folder().getChildFile ("root");
        const auto outside = temp.folder().getChildFile ("outside");
        ASSERT_TRUE (outside.createDirectory());
        const auto path = stretchCachePath (root, "s1", "g1", 1.1, 0.0f, 48000.0);
        ASSERT_NE (path, juce::File());
        if (*row.swapped != 0)
        {
            const auto swapped = root.getChildFile (row.swapped);
            ASSERT_TRUE (swapped.moveFileTo (temp.folder().getChildFile ("moved-away")));
            ASSERT_TRUE (outside.createSymbolicLink (swapped, true));
            if (juce::String (row.swapped) == "Songs/s1")
                ASSERT_TRUE (outside.getChildFile ("stretched").createDirectory());
        }

        LogLines log;
        const bool written = writeStretchCacheFile (path, "g1", ramp (2, 4800), 48000.0, log.sink());
        EXPECT_EQ (written, *row.swapped == 0);
        juce::StringArray inOutside;
        for (const auto& f : outside.findChildFiles (juce::File::findFiles, true, "*"))
            inOutside.add (f.getRelativePathFrom (outside));
        EXPECT_EQ (inOutside.joinIntoString (","), "") << "written through the link";
        if (*row.swapped != 0)
            EXPECT_EQ (log.lines.joinIntoString ("|"), stretchCacheNotOwnLine (root, "s1"));
        else
            EXPECT_TRUE (path.existsAsFile() && stretchCacheRecordFile (path).existsAsFile());
    }
}

TEST (StretchCache, ClearingASongNamesItsFolderLikeTheWriters)
{
    TempFolder temp;
    const auto root = temp.folder().getChildFile ("root");
    touch (root.getChildFile ("Songs/a_b/stretched/t_v4.wav"));
    touch (root.getChildFile ("Songs/stretched/u_v4.wav"));
    touch (root.getChildFile ("stretched/v_v4.wav"));
    touch (root.getChildFile ("Songs/x/stretched/w_v4.wav"));
    touch (temp.folder().getChildFile ("stretched/outside_v4.wav"));
    touch (temp.folder().getChildFile ("x/stretched/outside_v4.wav"));

    const struct { const char* id; bool answers; } rows[] = { { "", false }, { ".", false }, { "..", false }, { "../x", true } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        EXPECT_EQ (clearSongStretchCache (root, row.id).isNotEmpty(), row.answers);
    }
    for (const char* kept : { "root/Songs/a_b/stretched/t_v4.wav", "root/Songs/stretched/u_v4.wav", "root/stretched/v_v4.wav",
                              "root/Songs/x/stretched/w_v4.wav", "stretched/outside_v4.wav", "x/stretched/outside_v4.wav" })
        EXPECT_TRUE (temp.folder().getChildFile (kept).existsAsFile()) << kept;

    // "a/b" is where the writers put song "a/b": "Songs/a%2Fb"; "Songs/a_b" is song "a_b"'s.
    touch (root.getChildFile ("Songs/a%2Fb/stretched/t_v4.wav"));
    EXPECT_TRUE (clearSongStretchCache (root, "a/b").endsWith ("| song=a/b"));
    EXPECT_FALSE (root.getChildFile ("Songs/a%2Fb/stretched").exists());
    EXPECT_TRUE (root.getChildFile ("Songs/a_b/stretched/t_v4.wav").existsAsFile());
    EXPECT_TRUE (root.getChildFile ("Songs/x/stretched/w_v4.wav").existsAsFile());
}
// Ids that differ only in the characters a file name cannot hold name folders of their own; a
// plain id names its folder itself, as it always did.
TEST (StretchCache, EverySongIdNamesAFolderOfItsOwn)
{
    const struct { const char* id; const char* folder; } rows[] = {
        { "0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e" },
        { "a_b", "a_b" },
        { "a/b", "a%2Fb" },
        { "a:b", "a%3Ab" },
        { "a\\b", "a%5Cb" },
        { "a%2Fb", "a%252Fb" },
        { "*?\"<>|", "%2A%3F%22%3C%3E%7C" },
        { ".", "%2E" },
        { "..", "%2E%2E" },
        { "../x", "..%2Fx" },
    };
    juce::StringArray folders;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        EXPECT_EQ (stretchCacheFolderName (row.id), row.folder);
        folders.addIfNotAlreadyThere (stretchCacheFolderName (row.id));
    }
    EXPECT_EQ (folders.size(), (int) std::size (rows));

    // Two such songs keep their own files, and the garbage collection keeps a listed one's.
    TempFolder root;
    const auto slash = stretchCachePath (root.folder(), "x/y", "t", 1.1, 0.0f, 48000.0);
    const auto colon = stretchCachePath (root.folder(), "x:y", "t", 1.1, 0.0f, 48000.0);
    EXPECT_NE (slash, colon);
    ASSERT_TRUE (writeStretchCacheFile (slash, "t", ramp (1, 1000), 48000.0, {}));
    ASSERT_TRUE (writeStretchCacheFile (colon, "t", ramp (1, 2000), 48000.0, {}));
    runStretchCacheGc (root.folder(), { "x/y" }, 1LL << 31);
    EXPECT_TRUE (slash.existsAsFile());
    EXPECT_FALSE (colon.exists());
}

namespace
{
// A written cache file of a stem stretched at 1.1, with the original `original` it was made from.
struct CachedStem
{
    CachedStem()
    {
        EXPECT_TRUE (original.replaceWithText ("the take the file was made from"));
        EXPECT_TRUE (writeStretchCacheFile (file, "g1", audio, 48000.0, {}, false, { platform::fileStampWithin (original, 5000), 1.1, 2.0f }));
    }

    StretchCacheFile::Expected expected (platform::FileStamp stamp) const
    {
        StretchCacheFile::Expected e;
        e.sampleRate = 48000.0;
        e.ratio = 1.1;
        e.semitones = 2.0f;
        e.channels = 2;
        e.original = stamp;
        return e;
    }
    StretchCacheFile::Expected expected() const { return expected (platform::fileStampWithin (original, 5000)); }

    TempFolder root;
    const juce::File original = root / "take.wav";
    const juce::File file = stretchCachePath (root.folder(), "s1", "g1", 1.1, 2.0f, 48000.0);
    const juce::AudioBuffer<float> audio = ramp (2, 90910);
};

void overwriteBytes (const juce::File& file, juce::int64 at, size_t count, char value)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    ASSERT_LE ((size_t) at + count, bytes.getSize());
    std::memset (static_cast<char*> (bytes.getData()) + at, value, count);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}
} // namespace

// A cache file proves itself against the record written with it, never by reading its original:
// a file of the right size with another tail, a cut one, one without its record, one of another
// tempo, or one whose original is now another take is refused; one whose original does not answer
// (or is gone) serves as it is.
TEST (StretchCache, ACacheFileServesOnlyAsTheRecordWrittenWithItDescribesIt)
{
    const struct
    {
        const char* name;
        std::function<void (CachedStem&, StretchCacheFile::Expected&)> change;
        const char* refusal; // empty: it serves
    } rows[] = {
        { "as written", [] (CachedStem&, StretchCacheFile::Expected&) {}, "" },
        { "its original does not answer", [] (CachedStem& c, StretchCacheFile::Expected& e) { e = c.expected ({}); }, "" },
        { "its original is gone", [] (CachedStem& c, StretchCacheFile::Expected& e)
          {
              ASSERT_TRUE (c.original.deleteFile());
              e = c.expected();
          }, "" },
        { "its tail zeroed", [] (CachedStem& c, StretchCacheFile::Expected&) { overwriteBytes (c.file, c.file.getSize() - 4000, 4000, 0); },
          "its last bytes are not the ones its record describes" },
        { "cut to half", [] (CachedStem& c, StretchCacheFile::Expected&)
          {
              ASSERT_EQ (::truncate (c.file.getFullPathName().toRawUTF8(), c.file.getSize() / 2), 0);
          }, "bytes, its record" },
        { "no record (an older build's)",
          [] (CachedStem& c, StretchCacheFile::Expected&) { ASSERT_TRUE (stretchCacheRecordFile (c.file).deleteFile()); },
          "no record of what it holds" },
        { "no record, measured as before", [] (CachedStem& c, StretchCacheFile::Expected& e)
          {
              ASSERT_TRUE (stretchCacheRecordFile (c.file).deleteFile());
              e.originalLength = 100000;
          }, "" },
        { "no record, measured against another length", [] (CachedStem& c, StretchCacheFile::Expected& e)
          {
              ASSERT_TRUE (stretchCacheRecordFile (c.file).deleteFile());
              e.originalLength = 110000;
          }, "90910 samples, the stretched stem 100000" },
        { "another take of the same size", [] (CachedStem& c, StretchCacheFile::Expected& e)
          {
              ASSERT_TRUE (c.original.replaceWithText ("another take, of the same size!"));
              ASSERT_TRUE (c.original.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (10)));
              e = c.expected();
          }, "another take of its original" },
        { "another tempo", [] (CachedStem&, StretchCacheFile::Expected& e) { e.ratio = 1.25; }, "made at ratio" },
        { "another key", [] (CachedStem&, StretchCacheFile::Expected& e) { e.semitones = 0.0f; }, "made at ratio" },
        { "another rate", [] (CachedStem&, StretchCacheFile::Expected& e) { e.sampleRate = 44100.0; }, "at 44100 Hz" },
        { "another file's record", [] (CachedStem& c, StretchCacheFile::Expected&)
          {
              auto other = ramp (2, 90910);
              other.applyGain (0.5f);
              const auto elsewhere = c.root / "other_v4.wav";
              ASSERT_TRUE (writeStretchCacheFile (elsewhere, "o", other, 48000.0, {}));
              ASSERT_TRUE (elsewhere.copyFileTo (c.file));
          }, "its last bytes" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        CachedStem cached;
        ASSERT_TRUE (stretchCacheRecordFile (cached.file).existsAsFile());
        auto expected = cached.expected();
        row.change (cached, expected);
        juce::String why;
        const auto proven = StretchCacheFile::open (cached.file, expected, why);
        const juce::String refusal (row.refusal);
        EXPECT_EQ (proven != nullptr, refusal.isEmpty()) << why;
        EXPECT_TRUE (why.contains (refusal)) << why;
        if (proven == nullptr)
            continue;
        const auto reader = proven->createReader();
        ASSERT_NE (reader, nullptr);
        juce::AudioBuffer<float> back (2, 90910);
        ASSERT_TRUE (reader->read (&back, 0, 90910, 0, true, true));
        for (int i = 0; i < 90910; i += 97)
            ASSERT_EQ (back.getSample (1, i), cached.audio.getSample (1, i)) << i;
        EXPECT_FALSE (proven->wasCut());
    }
}

// A record whose numbers are out of what their fields hold (or not numbers at all) is no record:
// the file is taken as one of an older build. A time in nanoseconds reads exactly.
TEST (StretchCache, ARecordWithNumbersOutOfRangeIsNoRecord)
{
    const struct
    {
        const char* field;
        const char* value; // as the record's JSON writes it
        bool reads;
    } rows[] = {
        { "fileBytes", "1e+300", false },
        { "fileBytes", "-1e+300", false },
        { "fileBytes", "\"inf\"", false },
        { "fileBytes", "-5", false },
        { "samples", "1e+300", false },
        { "channels", "1e+300", false },
        { "channels", "4294967296", false },
        { "sampleRate", "1e+300", false },
        { "sampleRate", "\"nan\"", false },
        { "originalSize", "1e+300", false },
        { "originalModifiedNs", "-1e+300", false },
        { "ratio", "1e+300", false },
        { "semitones", "1e+300", false },
        { "semitones", "\"1e999999999999\"", false },
        { "originalModifiedNs", "1765432109876543211", true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.field) + " " + row.value);
        CachedStem cached;
        const auto recordFile = stretchCacheRecordFile (cached.file);
        auto parsed = juce::JSON::parse (recordFile.loadFileAsString());
        ASSERT_NE (parsed.getDynamicObject(), nullptr);
        parsed.getDynamicObject()->setProperty (row.field, "@");
        const auto text = juce::JSON::toString (parsed, true).replace ("\"@\"", row.value);
        ASSERT_TRUE (recordFile.replaceWithText (text));
        const auto record = readStretchCacheRecord (cached.file);
        EXPECT_EQ (record.has_value(), row.reads) << text;
        if (record.has_value())
        {
            if (row.reads)
            {
                EXPECT_EQ (record->originalModifiedNs, juce::String (row.value).getLargeIntValue());
            }
            continue;
        }
        juce::String why;
        EXPECT_EQ (StretchCacheFile::open (cached.file, cached.expected(), why), nullptr);
        EXPECT_TRUE (why.contains ("no record of what it holds")) << why;
    }
}

// What is read is the file that was proven: a file put at the path afterwards is not read, and a
// file cut in place afterwards fails the read instead of reading as silence.
TEST (StretchCache, TheProvenOpenIsTheOneRead)
{
    {
        CachedStem cached;
        juce::String why;
        const auto proven = StretchCacheFile::open (cached.file, cached.expected(), why);
        ASSERT_NE (proven, nullptr) << why;
        const auto other = cached.root / "other.wav";
        ASSERT_TRUE (writeStretchCacheFile (other, "o", juce::AudioBuffer<float> (2, 90910), 48000.0, {}));
        ASSERT_TRUE (other.moveFileTo (cached.file));

        const auto reader = proven->createReader();
        juce::AudioBuffer<float> back (2, 90910);
        ASSERT_TRUE (reader->read (&back, 0, 90910, 0, true, true));
        EXPECT_EQ (back.getSample (0, 90000), cached.audio.getSample (0, 90000));
        EXPECT_FALSE (proven->wasCut());
    }
    {
        CachedStem cached;
        juce::String why;
        const auto proven = StretchCacheFile::open (cached.file, cached.expected(), why);
        ASSERT_NE (proven, nullptr) << why;
        const auto head = proven->createReader();
        juce::AudioBuffer<float> back (2, 1000);
        ASSERT_TRUE (head->read (&back, 0, 1000, 0, true, true));
        ASSERT_EQ (::truncate (cached.file.getFullPathName().toRawUTF8(), cached.file.getSize() / 2), 0);

        const auto reader = proven->createReader();
        juce::AudioBuffer<float> whole (2, 90910);
        EXPECT_FALSE (reader->read (&whole, 0, 90910, 0, true, true));
        EXPECT_TRUE (proven->wasCut());
    }
}

namespace
{
// A cache file as an older build left it: no record beside it.
void dropRecord (const CachedStem& cached) { ASSERT_TRUE (stretchCacheRecordFile (cached.file).deleteFile()); }

// Expected values for a file of an older build measured against `original` (the unstretched stem).
StretchCacheFile::Expected measuredAgainst (const CachedStem& cached, const juce::AudioBuffer<float>& original)
{
    auto e = cached.expected();
    e.originalLength = original.getNumSamples();
    e.originalSoundsFrom = [&original] (juce::int64 from) { return soundsFrom (original, from); };
    return e;
}
} // namespace

// A file of an older build is measured against its original as before, and its last samples too:
// zeros where its original sounds (a file whose last bytes were never written) are refused, and so
// are zeros with no original to tell them by; zeros where the original is silent too, or shorter
// than the stretch's fade-out, are taken.
TEST (StretchCache, AFileWithoutARecordIsRefusedWhenItEndsInZerosWhereItsOriginalSounds)
{
    const auto sounding = ramp (2, 100000);
    auto silentEnd = ramp (2, 100000);
    silentEnd.clear (80000, 20000);
    const struct
    {
        const char* name;
        const juce::AudioBuffer<float>* original; // null: none to tell the zeros by
        size_t zeroedBytes;
        const char* refusal; // empty: it is taken
    } rows[] = {
        { "whole, its original sounding to its end", &sounding, 0, "" },
        { "its last 0.1 s zeroed, its original sounding there", &sounding, 19200, "s are zeros where its original sounds" },
        { "its last 0.1 s zeroed, no original to tell them by", nullptr, 19200, "s are zeros, with no original to tell them by" },
        { "its last 0.1 s zeroed, its original silent there", &silentEnd, 19200, "" },
        { "its last 10 ms zeroed (within the fade-out)", &sounding, 1920, "" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        CachedStem cached;
        dropRecord (cached);
        if (row.zeroedBytes > 0)
            overwriteBytes (cached.file, cached.file.getSize() - (juce::int64) row.zeroedBytes, row.zeroedBytes, 0);
        auto expected = row.original != nullptr ? measuredAgainst (cached, *row.original) : cached.expected();
        if (row.original == nullptr)
            expected.originalLength = 100000;
        juce::String why;
        const auto proven = StretchCacheFile::open (cached.file, expected, why);
        const juce::String refusal (row.refusal);
        EXPECT_EQ (proven != nullptr, refusal.isEmpty()) << why;
        EXPECT_TRUE (why.contains (refusal)) << why;
        if (proven != nullptr)
            EXPECT_EQ (proven->getProof(), StretchCacheFile::Proof::original);
    }
}

// Stems stretched as the stretch jobs stretch them (a tone to its last sample, clicks that leave
// the last 0.1 s silent), written without a record, are taken when measured against their
// originals; the same files with their last 40 ms zeroed are refused where the original sounds
// (the tone) and taken where it is silent too (the clicks).
TEST (StretchCache, StretchedStemsOfAnOlderBuildAreTakenAndTheirZeroedTailsRefused)
{
    constexpr double rate = 48000.0;
    for (const double ratio : { 0.8, 1.1, 1.5 })
        for (const bool clicks : { false, true })
        {
            SCOPED_TRACE (juce::String (ratio) + (clicks ? " clicks" : " tone"));
            juce::AudioBuffer<float> original (2, (int) rate);
            for (int i = 0; i < original.getNumSamples(); ++i)
                for (int c = 0; c < 2; ++c)
                    original.setSample (c, i, clicks ? (i % 4800 < 100 ? 0.5f : 0.0f) : 0.25f * std::sin ((float) i * 0.05f));
            OfflineStretchSettings settings;
            settings.ratio = ratio;
            settings.sampleRate = rate;
            settings.blockSamples = 1024;
            const auto stretched = renderOfflineStretch (original, settings);
            ASSERT_TRUE (stretched.has_value());

            TempFolder root;
            const auto file = stretchCachePath (root.folder(), "s", "t", ratio, 0.0f, rate);
            ASSERT_TRUE (writeStretchCacheFile (file, "t", *stretched, rate, {}));
            ASSERT_TRUE (stretchCacheRecordFile (file).deleteFile());
            StretchCacheFile::Expected expected;
            expected.sampleRate = rate;
            expected.ratio = ratio;
            expected.channels = 2;
            expected.originalLength = original.getNumSamples();
            expected.originalSoundsFrom = [&original] (juce::int64 from) { return soundsFrom (original, from); };
            juce::String why;
            EXPECT_NE (StretchCacheFile::open (file, expected, why), nullptr) << why;

            // Zeros twice the fade-out's allowance: inside the clicks' silence, over the tone.
            const auto zeroed = (size_t) (2.0 * stretchCacheZeroTailAllowance * rate) * 4;
            overwriteBytes (file, file.getSize() - (juce::int64) zeroed, zeroed, 0);
            EXPECT_EQ (StretchCacheFile::open (file, expected, why) != nullptr, clicks) << why;
        }
}

// A file of an older build proven against its original gains a record written as a fresh one is,
// with what it was made from as its original's metadata tells it now; from then on it is proven by
// the record alone (and a later take of its original is told). No record is written for a file
// that was not proven against its original, whose original did not answer, that was put in place
// of the proven one, or that has its record.
TEST (StretchCache, AFileProvenAgainstItsOriginalGainsItsRecordAndNoOtherDoes)
{
    const auto original = ramp (2, 100000);
    const struct
    {
        const char* name;
        bool measured;                 // proven against its original (else at its own length, or from its record)
        bool keepRecord;               // the record of the file as written stays
        bool originalAnswers;
        bool replacedSince;            // another file put at the path after the proof
        const char* refusal;           // empty: the record is written
    } rows[] = {
        { "proven against its original", true, false, true, false, "" },
        { "proven at its own length", false, false, true, false, "not measured against its original" },
        { "its original did not answer", true, false, false, false, "did not answer" },
        { "another file put in its place", true, false, true, true, "no longer the one proven" },
        { "proven from its record", false, true, true, false, "opened from its record" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        CachedStem cached;
        if (! row.keepRecord)
            dropRecord (cached);
        auto expected = row.measured ? measuredAgainst (cached, original) : cached.expected();
        expected.ownLengthWithoutRecord = ! row.measured;
        juce::String why;
        const auto proven = StretchCacheFile::open (cached.file, expected, why);
        ASSERT_NE (proven, nullptr) << why;
        if (row.replacedSince)
        {
            const auto other = cached.root / "other.wav";
            ASSERT_TRUE (writeStretchCacheFile (other, "o", ramp (2, 90910), 48000.0, {}));
            ASSERT_TRUE (stretchCacheRecordFile (other).deleteFile());
            ASSERT_TRUE (other.moveFileTo (cached.file));
        }
        const auto stamp = row.originalAnswers ? platform::fileStampWithin (cached.original, 5000) : platform::FileStamp {};
        const bool written = proven->writeRecord (cached.file, { stamp, 1.1, 2.0f }, why);
        const juce::String refusal (row.refusal);
        EXPECT_EQ (written, refusal.isEmpty()) << why;
        EXPECT_TRUE (why.contains (refusal)) << why;
        if (! row.keepRecord)
            EXPECT_EQ (stretchCacheRecordFile (cached.file).existsAsFile(), written);
        if (! written)
            continue;

        // The record alone proves it now: no length to measure it by, its original not asked.
        const auto again = StretchCacheFile::open (cached.file, cached.expected ({}), why);
        ASSERT_NE (again, nullptr) << why;
        EXPECT_EQ (again->getProof(), StretchCacheFile::Proof::record);
        const auto record = readStretchCacheRecord (cached.file);
        ASSERT_TRUE (record.has_value());
        EXPECT_EQ (record->originalSize, stamp.size);
        EXPECT_EQ (record->originalModifiedNs, stamp.modifiedNs);
        EXPECT_EQ (record->samples, 90910);
        EXPECT_EQ (record->fileBytes, cached.file.getSize());
        // A later take of its original is told by the record.
        ASSERT_TRUE (cached.original.replaceWithText ("another take, of the same size!"));
        ASSERT_TRUE (cached.original.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (10)));
        EXPECT_EQ (StretchCacheFile::open (cached.file, cached.expected(), why), nullptr);
        EXPECT_TRUE (why.contains ("another take of its original")) << why;
        // Its tail is held to the record as a fresh file's is.
        overwriteBytes (cached.file, cached.file.getSize() - 100, 100, 0);
        EXPECT_EQ (StretchCacheFile::open (cached.file, cached.expected ({}), why), nullptr);
        EXPECT_TRUE (why.contains ("its last bytes are not the ones its record describes")) << why;
    }
}
} // namespace quorvelle::test
