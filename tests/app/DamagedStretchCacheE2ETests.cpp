// The stretch cache when a stem's cached file cannot be trusted, through the whole program
// (`--bridge-stdio`, each program with a HOME of its own). A song of three stems, each a tone of
// its own and of its own length (the longest not first by id), is stretched to 132 bpm by
// APPLY_STRETCH, which writes the cache; then LOAD_SONG at 132 bpm takes it from the cache. When
// one stem's file is damaged (half its bytes, a bare header, empty, random bytes, a FIFO), its read
// stalls, or no thread can be had, no stem is lost in silence: the stem is stretched again from its
// original (and a damaged file written anew), or named in TRACK_LOAD_ERROR with its reason, and a
// song left without stems says so in its SESSION_LOADED. The mix export holds every stem's tone
// over that stem's whole length, and the song's length is its longest stem's. The honest cases
// beside the limits: an intact file, read slowly, is used and not stretched again. A cached song
// comes from its cached files alone when its originals hang or answer late (none is opened); a
// file cut during the load, one whose tail is zeros, and one made from an earlier take of its
// original are never played; songs whose ids differ only in "/" or ":" keep caches of their own.
// A take replaced between the load and the stretch is never vouched for by the record of the
// stretch made from the samples of the load. Ids that JUCE would read as paths ("~", "~name",
// "~/x") name folders and files inside the storage root, and nothing outside it is written or
// deleted. Each id's deletion takes what its stretch wrote, and the id spelled as that folder's
// name takes nothing of it; a song folder that is a link out of the storage root gets no cache.
// A cache left by an older build (files without records) is served once it has been measured
// against its originals, gains its records then, and is served without its originals from then on,
// also when its originals are on a disk that spins up 6 or 20 s before it answers even a look at a
// file's metadata (a FUSE view of the test's own); an older file with a zero tail or of another
// length is stretched again.
#include "PidsGroup.h"
#include "ProgramProcess.h"
#include "TypedDeviceEvents.h"
#include "TypedSongEvents.h"

#include "platform/Utf8Text.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/SlowMedium.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <iterator>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int answerMs = 180000; // bounds that only turn a hang into a failure
// A log line written before the answer it goes with: it reaches its pipe apart from the events.
constexpr int logMs = 20000;
constexpr double rate = 44100.0;
constexpr double ratio = 132.0 / 120.0;

struct Stem
{
    const char* id;
    double seconds, frequency;
};
// "b" is the longest and its cached file the one put to the test.
const Stem stems[] = { { "a", 8.0, 440.0 }, { "b", 30.0, 660.0 }, { "c", 12.0, 990.0 } };
constexpr double songSeconds = 30.0;

// The storage root's requests run in order, off the message thread: true once a disk report asked
// now is answered, every one sent before it being done.
bool storageRequestsDone (ProgramProcess& program)
{
    static int asked = 0;
    const auto id = "done" + juce::String (++asked);
    const auto from = program.lines().size();
    program.send (makeObject ({ { "action", "GET_DISK_FREE" }, { "id", id } }));
    return program.waitForEvent ([&id] (const juce::var& e) { return actionOf (e) == "DISK_FREE_INFO" && e["id"].toString() == id; }, answerMs, from)
        .has_value();
}

// The environment of a program with its own HOME under `home`, and `more` settings.
std::vector<std::string> ownHome (const juce::File& home, std::vector<std::string> more = {})
{
    for (const auto* folder : { ".config", ".local/share", ".cache" })
        home.getChildFile (folder).createDirectory();
    const auto path = home.getFullPathName().toStdString();
    more.push_back ("HOME=" + path);
    more.push_back ("XDG_CONFIG_HOME=" + path + "/.config");
    more.push_back ("XDG_DATA_HOME=" + path + "/.local/share");
    more.push_back ("XDG_CACHE_HOME=" + path + "/.cache");
    return more;
}

// The amplitude of `frequency` in channel 0 over [from, from + n): a single-bin DFT, so the other
// stems' tones (hundreds of hertz away over a window of a tenth of a second and more) stay out.
double toneLevel (const juce::AudioBuffer<float>& audio, int from, int n, double frequency, double sampleRate)
{
    double re = 0.0, im = 0.0;
    const auto* x = audio.getReadPointer (0);
    for (int i = 0; i < n; ++i)
    {
        const auto phase = 2.0 * juce::MathConstants<double>::pi * frequency * (double) i / sampleRate;
        re += x[from + i] * std::cos (phase);
        im -= x[from + i] * std::sin (phase);
    }
    return 2.0 * std::sqrt (re * re + im * im) / n;
}

class Program
{
public:
    Program (const TempFolder& temp, const juce::String& name, std::vector<std::string> more = {})
        : process ({ "--bridge-stdio" }, ProgramProcess::programPath(), ownHome (temp / ("home-" + name), std::move (more))), exports (temp / ("mix-" + name))
    {
        if (const auto ready = process.waitForAction ("BACKEND_READY", startupMs))
            root = juce::File (process.events()[*ready]["storageRoot"].toString());
        exports.createDirectory();
        process.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
        process.send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));
        process.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));
    }
    ~Program()
    {
        if (process.isRunning())
            process.signal (SIGKILL);
    }

    // The answer to `request` about `songId`: the first event named in `actions` after it is sent.
    juce::var ask (const juce::var& request, const juce::String& songId, juce::StringArray actions)
    {
        sentFrom = process.lines().size();
        process.send (request);
        const auto at = process.waitForEvent ([&] (const juce::var& e)
        {
            const auto typed = actions.contains (actionOf (e)) ? e : typedSongEvent (e);
            return actions.contains (actionOf (typed)) && typed["songId"].toString() == songId;
        }, answerMs, sentFrom);
        if (! at.has_value())
            return {};
        const auto e = process.events()[*at];
        return actions.contains (actionOf (e)) ? e : typedSongEvent (e);
    }

    juce::var load (const juce::String& songId, const juce::Array<juce::var>& tracks, double stretchBpm = 0.0)
    {
        auto request = makeObject ({ { "action", "LOAD_SONG" }, { "songId", songId }, { "bpm", 120 }, { "tracks", tracks } });
        if (stretchBpm > 0.0)
            request.getDynamicObject()->setProperty ("stretchBpm", stretchBpm);
        return ask (request, songId, { "SESSION_LOADED" });
    }

    std::vector<juce::var> errorsSinceSent() const { return songEventsOf (process, "TRACK_LOAD_ERROR", sentFrom); }

    // The loaded song's mix over its whole length, read back; empty when the export failed.
    juce::AudioBuffer<float> exportSong (const juce::String& songId, const juce::String& name)
    {
        const auto from = process.lines().size();
        process.send (makeObject ({ { "action", "EXPORT_MIX" }, { "songId", songId }, { "folder", exports.getFullPathName() },
                                    { "filename", name + ".wav" }, { "format", "wav" }, { "sourceStartTimeSec", 0.0 },
                                    { "sourceEndTimeSec", songSeconds } }));
        const auto done = process.waitForEvent ([] (const juce::var& line) { return exportEnd (line).isNotEmpty(); }, answerMs, from);
        if (! done.has_value() || exportEnd (process.events()[*done]) != "EXPORT_MIX_COMPLETE")
        {
            ADD_FAILURE() << "the export of " << songId << " did not complete\n" << process.stderrText();
            return {};
        }
        return readAudioFile (exports.getChildFile (name + ".wav"), &exportRate);
    }

    // How many log lines hold `fragment` so far.
    int logCount (const juce::String& fragment) const
    {
        const auto text = process.stderrText();
        const auto wanted = fragment.toStdString();
        int found = 0;
        for (auto at = text.find (wanted); at != std::string::npos; at = text.find (wanted, at + 1))
            ++found;
        return found;
    }

    ProgramProcess process;
    juce::File root, exports;
    size_t sentFrom = 0;
    double exportRate = 0.0;
};

// The stems of `song` as WAV files in `folder`, and the song's tracks.
juce::Array<juce::var> writeStems (const juce::File& folder, const std::vector<Stem>& song)
{
    folder.createDirectory();
    juce::Array<juce::var> tracks;
    for (const auto& stem : song)
    {
        const auto file = folder.getChildFile (juce::String (stem.id) + ".wav");
        EXPECT_TRUE (writeAudioFile (file, makeSine (2, (int) (stem.seconds * rate), rate, stem.frequency, 0.25f), rate, FixtureFormat::wav16));
        tracks.add (makeObject ({ { "id", stem.id }, { "name", juce::String ("stem ") + stem.id }, { "url", "file://" + file.getFullPathName() },
                                  { "instrumentType", "MELODIC" } }));
    }
    return tracks;
}

// The three stems as WAV files in `temp`, and the song's tracks.
juce::Array<juce::var> writeStems (const TempFolder& temp) { return writeStems (temp.folder(), { std::begin (stems), std::end (stems) }); }

juce::Array<juce::var> otherSong (const TempFolder& temp)
{
    const auto file = temp / "other.wav";
    EXPECT_TRUE (writeAudioFile (file, makeSine (2, (int) (2.0 * rate), rate, 220.0, 0.25f), rate, FixtureFormat::wav16));
    return { makeObject ({ { "id", "o" }, { "name", "other" }, { "url", "file://" + file.getFullPathName() }, { "instrumentType", "MELODIC" } }) };
}

juce::File cacheFileOf (const juce::File& root, const juce::String& id, const juce::String& songFolder = "song")
{
    return root.getChildFile ("Songs/" + songFolder + "/stretched/" + id + "_110000_0_44100_v4.wav");
}

// The samples a stem's cached file holds: its original stretched, as the stretch job writes it.
juce::int64 stretchedSamples (const Stem& stem) { return (juce::int64) std::ceil (stem.seconds * rate / ratio); }

// Loads the song in `program` (at its own tempo: its length is its longest stem's) and stretches it
// to 132 bpm, which writes the cache (under `songFolder`, unless empty); true once done.
bool stretchIntoTheCache (Program& program, const juce::Array<juce::var>& tracks, const juce::String& songId = "song",
                          double seconds = songSeconds, const juce::String& songFolder = "song")
{
    const auto loaded = program.load (songId, tracks);
    EXPECT_TRUE (loaded.isObject()) << program.process.stderrText();
    EXPECT_EQ ((int) loaded["trackCount"], 3);
    EXPECT_NEAR ((double) loaded["audioDuration"], seconds, 0.01) << "the plain load's length is its longest stem's";
    const auto stretched = program.ask (makeObject ({ { "action", "APPLY_STRETCH" }, { "bpm", 132 } }), songId,
                                        { "STRETCH_COMPLETE", "STRETCH_REJECTED" });
    EXPECT_EQ (actionOf (stretched), "STRETCH_COMPLETE") << program.process.stderrText();
    for (const auto& stem : stems)
        if (songFolder.isNotEmpty() && ! cacheFileOf (program.root, stem.id, songFolder).existsAsFile())
            return false;
    return actionOf (stretched) == "STRETCH_COMPLETE";
}

// A program of its own that stretches the song into its cache; the cached files, copied to `into`.
bool makeCacheFiles (const TempFolder& temp, const juce::Array<juce::var>& tracks, const juce::File& into)
{
    Program maker (temp, "maker");
    if (! maker.root.isDirectory() || ! stretchIntoTheCache (maker, tracks))
        return false;
    into.createDirectory();
    for (const auto& stem : stems)
        if (! cacheFileOf (maker.root, stem.id).copyFileTo (into.getChildFile (cacheFileOf (maker.root, stem.id).getFileName())))
            return false;
    return true;
}

bool placeCacheFiles (const juce::File& from, const juce::File& root)
{
    const auto folder = cacheFileOf (root, "a").getParentDirectory();
    folder.createDirectory();
    for (const auto& stem : stems)
        if (! from.getChildFile (cacheFileOf (root, stem.id).getFileName()).copyFileTo (folder.getChildFile (cacheFileOf (root, stem.id).getFileName())))
            return false;
    return true;
}

// The song as SESSION_LOADED answered it: all three stems, no stem error, the longest stem's length.
void expectWholeSong (const Program& program, const juce::var& loaded, double seconds = songSeconds)
{
    ASSERT_TRUE (loaded.isObject()) << "no SESSION_LOADED\n" << program.process.stderrText();
    EXPECT_EQ ((int) loaded["trackCount"], 3) << juce::JSON::toString (loaded, true);
    EXPECT_NEAR ((double) loaded["audioDuration"], seconds, 0.01) << "the longest stem's length";
    EXPECT_FALSE (loaded.hasProperty ("error")) << juce::JSON::toString (loaded, true);
    const auto errors = program.errorsSinceSent();
    EXPECT_TRUE (errors.empty()) << juce::JSON::toString (errors.front());
}

// Every stem's tone sounds in the mix over the whole of that stem (in windows of 0.1 s), and no
// longer: the stems play stretched, so each lasts its length / ratio.
void expectEveryStemWhole (const juce::AudioBuffer<float>& mix, double mixRate,
                           const std::vector<Stem>& song = { std::begin (stems), std::end (stems) })
{
    ASSERT_GT (mix.getNumSamples(), 0);
    ASSERT_GT (mixRate, 0.0);
    const int window = (int) (0.1 * mixRate);
    std::cout << "the mix: " << (double) mix.getNumSamples() / mixRate << " s at " << mixRate << " Hz" << std::endl;
    for (const auto& stem : song)
    {
        SCOPED_TRACE (stem.id);
        const auto end = (int) (stem.seconds / ratio * mixRate);
        int quiet = 0, firstQuiet = -1;
        // A window past the mix's end (a mix shorter than the stem) has no tone either.
        for (int at = window; at + 2 * window < end; at += window)
            if (at + window > mix.getNumSamples() || toneLevel (mix, at, window, stem.frequency, mixRate) < 0.15)
            {
                ++quiet;
                if (firstQuiet < 0)
                    firstQuiet = at;
            }
        EXPECT_EQ (quiet, 0) << "windows without the stem's tone, the first at " << (double) firstQuiet / mixRate << " s of "
                             << (double) end / mixRate << " s";
        if (end + 2 * window < mix.getNumSamples())
        {
            EXPECT_LT (toneLevel (mix, end + window, window, stem.frequency, mixRate), 0.02) << "the tone ends with its stem";
        }
    }
}
// The names of the files in a folder that were opened or read (`events`) since the watch began (inotify).
class FolderOpens
{
public:
    explicit FolderOpens (const juce::File& folder, uint32_t events = IN_OPEN | IN_ACCESS)
        : fd (::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC)),
          watch (fd >= 0 ? ::inotify_add_watch (fd, folder.getFullPathName().toRawUTF8(), events) : -1)
    {
    }
    ~FolderOpens()
    {
        if (fd >= 0)
            ::close (fd);
    }

    bool watching() const { return watch >= 0; }

    // Every name seen so far, and those that come within `waitMs`.
    juce::StringArray names (int waitMs = 0)
    {
        const auto until = juce::Time::getMillisecondCounterHiRes() + waitMs;
        do
        {
            alignas (struct inotify_event) char buffer[8192];
            for (;;)
            {
                const auto n = ::read (fd, buffer, sizeof (buffer));
                if (n <= 0)
                    break;
                for (ssize_t at = 0; at < n;)
                {
                    const auto* event = reinterpret_cast<const struct inotify_event*> (buffer + at);
                    if (event->len > 0)
                        seen.addIfNotAlreadyThere (platform::textFromCString (event->name));
                    at += (ssize_t) (sizeof (struct inotify_event) + event->len);
                }
            }
            if (juce::Time::getMillisecondCounterHiRes() >= until)
                break;
            struct pollfd ready { fd, POLLIN, 0 };
            ::poll (&ready, 1, 5);
        } while (true);
        return seen;
    }

private:
    const int fd, watch;
    juce::StringArray seen;
};

// The record beside a cached file, as the program wrote it; void when there is none.
juce::var recordOf (const juce::File& cached)
{
    juce::MemoryBlock bytes;
    if (! cached.withFileExtension ("rec").loadFileAsData (bytes))
        return {};
    return juce::JSON::parse (platform::textFromBytes ({ static_cast<const char*> (bytes.getData()), bytes.getSize() }));
}

// The tones of a song of three stems of one length (so that one size names every original), each
// original's size unlike any cached file's.
const std::vector<Stem> evenStems = { { "a", 12.0, 440.0 }, { "b", 12.0, 660.0 }, { "c", 12.0, 990.0 } };

// A program of its own stretches the song of `tracks` (evenStems) into its cache; its files, with
// their records or (as an older build left them) without, copied to `into`.
bool cacheEvenStems (const TempFolder& temp, const juce::Array<juce::var>& tracks, const juce::File& into, bool withRecords)
{
    Program maker (temp, "maker");
    EXPECT_TRUE (maker.root.isDirectory()) << maker.process.stderrText();
    if (! stretchIntoTheCache (maker, tracks, "song", evenStems[0].seconds))
        return false;
    into.createDirectory();
    for (const auto& made : cacheFileOf (maker.root, "a").getParentDirectory().findChildFiles (juce::File::findFiles, false, withRecords ? "*" : "*.wav"))
        if (! made.copyFileTo (into.getChildFile (made.getFileName())))
            return false;
    return true;
}

// The settings of a program whose originals (files of `originalSize` bytes) sit on a share whose
// reads and metadata never answer.
std::vector<std::string> hungOriginals (juce::int64 originalSize)
{
    return { "QUORVELLE_TEST_HUNG_READ_SIZE=" + std::to_string (originalSize), "QUORVELLE_TEST_HUNG_READ_FROM=0", "QUORVELLE_TEST_HELD_STAT_MS=3600000",
             "QUORVELLE_TEST_DECODE_STALL_MS=2000" };
}

// A program of its own with `settings`, given the cache files in `cache`, loads the song of
// `tracks` (evenStems, in `originals`) at 132 bpm: it is whole from the cache, nothing is
// stretched again, and no original is opened or read.
void expectServedWithoutOriginals (const TempFolder& temp, const juce::String& name, const std::vector<std::string>& settings,
                                   const juce::File& cache, const juce::File& originals, const juce::Array<juce::var>& tracks)
{
    Program program (temp, name.replaceCharacter (' ', '-'), settings);
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    const auto folder = cacheFileOf (program.root, "a").getParentDirectory();
    folder.createDirectory();
    for (const auto& file : cache.findChildFiles (juce::File::findFiles, false, "*"))
        ASSERT_TRUE (file.copyFileTo (folder.getChildFile (file.getFileName())));

    FolderOpens opens (originals);
    ASSERT_TRUE (opens.watching());
    const auto sentAt = juce::Time::getMillisecondCounterHiRes();
    const auto loaded = program.load ("song", tracks, 132.0);
    std::cout << "[ measured ] " << name << ": SESSION_LOADED " << juce::Time::getMillisecondCounterHiRes() - sentAt << " ms after LOAD_SONG"
              << std::endl;
    expectWholeSong (program, loaded, evenStems[0].seconds);
    EXPECT_TRUE ((bool) loaded["wasPreStretched"]);
    EXPECT_TRUE (program.process.waitForStderr ("activateFromStretchCache: decoded 3 of 3 stems (0 stretched again from the original)", logMs))
        << program.process.stderrText();
    const auto mix = program.exportSong ("song", "mix");
    expectEveryStemWhole (mix, program.exportRate, evenStems);
    EXPECT_TRUE (opens.names().isEmpty()) << "opened or read: " << opens.names().joinIntoString (", ");
    EXPECT_EQ (program.logCount ("RegularFile: a read hangs"), 0);
}

// The size and modification time (in nanoseconds) of a file, as its metadata tells them now.
std::pair<juce::int64, juce::int64> stampOf (const juce::File& file)
{
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return { -1, -1 };
    return { (juce::int64) info.st_size, (juce::int64) info.st_mtim.tv_sec * 1000000000 + (juce::int64) info.st_mtim.tv_nsec };
}

// A song of one stem, "c1", a take of `frequency` of `seconds`, at `file`.
juce::Array<juce::var> takeSong (const juce::File& file, double seconds, double frequency)
{
    EXPECT_TRUE (writeAudioFile (file, makeSine (2, (int) (seconds * rate), rate, frequency, 0.25f), rate, FixtureFormat::wav16));
    return { makeObject ({ { "id", "c1" }, { "name", "c1" }, { "url", "file://" + file.getFullPathName() }, { "instrumentType", "MELODIC" } }) };
}

// Every file below `folder` with its size and modification time, the folders in `skipped` (and
// what lies below them) left out.
std::set<std::string> filesBelow (const juce::File& folder, const std::vector<juce::File>& skipped)
{
    std::set<std::string> files;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles))
    {
        const auto file = entry.getFile();
        if (std::any_of (skipped.begin(), skipped.end(), [&] (const juce::File& s) { return file == s || file.isAChildOf (s); }))
            continue;
        const auto [size, modified] = stampOf (file);
        files.insert ((file.getRelativePathFrom (folder) + " " + juce::String (size) + " " + juce::String (modified)).toStdString());
    }
    return files;
}
} // namespace

// Each damaged file of the table in place of the longest stem's: the song comes whole from the
// cache road, the stem stretched again from its original and its file written anew, whole. The
// intact file (the first row) is used as it is.
TEST (DamagedStretchCacheE2E, EachDamagedCacheFileIsReplacedByTheStemStretchedAgain)
{
    TempFolder temp;
    const auto tracks = writeStems (temp);
    const auto other = otherSong (temp);
    Program program (temp, "table");
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    ASSERT_TRUE (stretchIntoTheCache (program, tracks)) << program.process.stderrText();
    const auto cached = cacheFileOf (program.root, "b");
    juce::MemoryBlock whole;
    ASSERT_TRUE (cached.loadFileAsData (whole));

    const auto replaceWith = [&] (const void* data, size_t size) { return cached.deleteFile() && cached.replaceWithData (data, size); };
    const struct
    {
        const char* name;
        std::function<bool()> damage;
    } rows[] = {
        { "intact", [&] { return replaceWith (whole.getData(), whole.getSize()); } },
        { "half its bytes", [&] { return replaceWith (whole.getData(), whole.getSize() / 2); } },
        { "its last two seconds zeroed, its size kept", [&]
          {
              juce::MemoryBlock zeroed (whole);
              const auto tail = (size_t) (2.0 * rate) * 4;
              std::memset (static_cast<char*> (zeroed.getData()) + zeroed.getSize() - tail, 0, tail);
              return replaceWith (zeroed.getData(), zeroed.getSize());
          } },
        { "a bare header", [&] { return replaceWith (whole.getData(), 44); } },
        { "empty", [&] { return cached.deleteFile() && cached.create().wasOk(); } },
        { "random bytes", [&]
          {
              juce::MemoryBlock noise (whole.getSize());
              juce::Random random (85);
              for (size_t i = 0; i < noise.getSize(); ++i)
                  noise[i] = (char) random.nextInt (256);
              return replaceWith (noise.getData(), noise.getSize());
          } },
        { "a FIFO", [&] { return cached.deleteFile() && ::mkfifo (cached.getFullPathName().toRawUTF8(), 0600) == 0; } },
    };
    int restretched = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const bool damaged = juce::String (row.name) != "intact";
        ASSERT_TRUE (program.load ("other", other).isObject()) << program.process.stderrText();
        ASSERT_TRUE (row.damage());

        const auto loaded = program.load ("song", tracks, 132.0);
        expectWholeSong (program, loaded);
        EXPECT_TRUE ((bool) loaded["wasPreStretched"]);
        EXPECT_TRUE (program.process.waitForStderr ("activateFromStretchCache: decoded 3 of 3 stems (" + std::string (damaged ? "1" : "0")
                                                        + " stretched again from the original)", logMs))
            << program.process.stderrText();
        restretched += damaged ? 1 : 0;
        EXPECT_EQ (program.logCount ("activateFromStretchCache: trk=b stretched again from its original"), restretched);

        const auto mix = program.exportSong ("song", juce::String (row.name).replaceCharacter (' ', '-'));
        expectEveryStemWhole (mix, program.exportRate);

        // What was damaged is a whole cached file again, which the next load uses as it is.
        struct stat info {};
        ASSERT_EQ (::stat (cached.getFullPathName().toRawUTF8(), &info), 0);
        ASSERT_TRUE (S_ISREG (info.st_mode)) << "a FIFO is never read: it would block";
        const auto reread = readAudioFile (cached);
        EXPECT_EQ (reread.getNumSamples(), stretchedSamples (stems[1]));
        EXPECT_EQ (reread.getNumChannels(), 2);
    }
}

// A read of the longest stem's cached file that hangs (a file on a share whose server went away)
// is abandoned within the stall limit and the stem stretched from its original; its file is left
// alone. The same file read slowly (each 2 MiB of its pages taking most of the limit to back, the
// whole read longer than it) is used as it is.
TEST (DamagedStretchCacheE2E, AStalledCacheReadFallsBackToTheOriginalAndASlowOneIsUsed)
{
    TempFolder temp;
    const auto tracks = writeStems (temp);
    const auto files = temp / "cached";
    ASSERT_TRUE (makeCacheFiles (temp, tracks, files));
    const auto hungSize = files.getChildFile (cacheFileOf (temp.folder(), "b").getFileName()).getSize();
    const struct
    {
        const char* name;
        std::vector<std::string> settings;
        int restretched;
    } rows[] = {
        { "a hung read", { "QUORVELLE_TEST_DECODE_STALL_MS=1000", "QUORVELLE_TEST_HUNG_READ_SIZE=" + std::to_string (hungSize),
                           "QUORVELLE_TEST_HUNG_READ_FROM=65536" }, 1 },
        { "a slow read", { "QUORVELLE_TEST_DECODE_STALL_MS=1000", "QUORVELLE_TEST_PAGE_BACKING_DELAY_MS=600" }, 0 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Program program (temp, juce::String (row.name).replaceCharacter (' ', '-'), row.settings);
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        ASSERT_TRUE (placeCacheFiles (files, program.root));

        const auto loaded = program.load ("song", tracks, 132.0);
        expectWholeSong (program, loaded);
        EXPECT_TRUE (program.process.waitForStderr ("activateFromStretchCache: decoded 3 of 3 stems (" + std::to_string (row.restretched)
                                                        + " stretched again from the original)", logMs))
            << program.process.stderrText();
        if (row.restretched > 0)
        {
            EXPECT_TRUE (program.process.waitForStderr ("stalled", logMs)) << program.process.stderrText();
        }
        const auto mix = program.exportSong ("song", "mix");
        expectEveryStemWhole (mix, program.exportRate);
        // The file whose read hung was not written again.
        EXPECT_EQ (cacheFileOf (program.root, "b").getSize(), hungSize);
    }
}

// PRELOAD_SONG at 132 bpm with half the longest stem's cached file: the preload stretches that
// stem again, and the activated song is whole, of its longest stem's length.
TEST (DamagedStretchCacheE2E, APreloadWithAHalfCacheFileStretchesTheStemAgain)
{
    TempFolder temp;
    const auto tracks = writeStems (temp);
    Program program (temp, "preload");
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    ASSERT_TRUE (stretchIntoTheCache (program, tracks)) << program.process.stderrText();
    ASSERT_TRUE (program.load ("other", otherSong (temp)).isObject());
    const auto cached = cacheFileOf (program.root, "b");
    juce::MemoryBlock whole;
    ASSERT_TRUE (cached.loadFileAsData (whole));
    ASSERT_TRUE (cached.replaceWithData (whole.getData(), whole.getSize() / 2));

    const auto preloaded = program.ask (makeObject ({ { "action", "PRELOAD_SONG" }, { "songId", "song" }, { "bpm", 120 }, { "stretchBpm", 132 },
                                                      { "tracks", tracks } }),
                                        "song", { "PRELOAD_COMPLETE", "PRELOAD_FAILED" });
    ASSERT_EQ (actionOf (preloaded), "PRELOAD_COMPLETE") << juce::JSON::toString (preloaded) << program.process.stderrText();
    EXPECT_TRUE (program.errorsSinceSent().empty());
    EXPECT_TRUE (program.process.waitForStderr ("[PRELOAD-PERF] trk=b cache file not used", logMs)) << program.process.stderrText();
    EXPECT_TRUE (program.process.waitForStderr ("[OFFLINE-STRETCH] preload trk=b ", logMs)) << program.process.stderrText();
    EXPECT_TRUE (program.process.waitForStderr ("[PRELOAD-PERF] trk=a cache HIT", logMs)) << "the intact files are used";
    EXPECT_TRUE (program.process.waitForStderr ("[PRELOAD-PERF] trk=c cache HIT", logMs));

    const auto activated = program.ask (makeObject ({ { "action", "ACTIVATE_PRELOADED" }, { "songId", "song" }, { "autoPlay", false } }), "song",
                                        { "SESSION_LOADED" });
    expectWholeSong (program, activated);
    const auto mix = program.exportSong ("song", "mix");
        expectEveryStemWhole (mix, program.exportRate);
    EXPECT_EQ (readAudioFile (cached).getNumSamples(), (int) std::llround (stems[1].seconds * rate / ratio)) << "written anew, whole";
}

// A thread limit (a pids control group of the test's own, set once the program is idle): the cache
// road's LOAD_SONG names every stem with the reason in TRACK_LOAD_ERROR and its SESSION_LOADED says
// the song has no stem, before the loading threads ever ran and after; once the limit is lifted
// the same request loads the song whole from the cache.
TEST (DamagedStretchCacheE2E, UnderAThreadLimitEveryStemIsNamedAndTheSongSaysItHasNone)
{
    const PidsGroup group;
    if (! group.made())
        GTEST_SKIP() << "no pids control group to limit the program's threads in: " << group.whyNot();

    TempFolder temp;
    const auto tracks = writeStems (temp);
    const auto files = temp / "cached";
    ASSERT_TRUE (makeCacheFiles (temp, tracks, files));
    Program program (temp, "limited");
    ASSERT_TRUE (program.process.started());
    ASSERT_EQ (group.add (program.process.processId()), "");
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    ASSERT_TRUE (program.process.waitForStderr ("AudioEngine: live stretchers ready at ", startupMs)) << program.process.stderrText();
    ASSERT_TRUE (placeCacheFiles (files, program.root));

    for (const auto* round : { "the loading threads never ran", "the loading threads ran once" })
    {
        SCOPED_TRACE (round);
        const auto tasks = group.settled();
        ASSERT_GT (tasks, 0) << "the program's task count never settled";
        ASSERT_EQ (group.limit (std::to_string (tasks)), "");
        const auto refusedBefore = group.refusals();

        const auto refused = program.load ("song", tracks, 132.0);
        ASSERT_TRUE (refused.isObject()) << program.process.stderrText();
        EXPECT_EQ ((int) refused["trackCount"], 0);
        EXPECT_EQ (refused["error"].toString(), "no stem of the song could be loaded") << juce::JSON::toString (refused, true);
        // The errors are posted before the answer.
        const auto errors = program.errorsSinceSent();
        ASSERT_EQ (errors.size(), 3u) << program.process.stderrText();
        for (size_t i = 0; i < errors.size(); ++i)
        {
            std::cout << round << ": " << errors[i]["trackId"].toString() << ": " << errors[i]["diag"].toString() << std::endl;
            EXPECT_EQ (errors[i]["trackId"].toString(), stems[i].id);
            EXPECT_EQ (errors[i]["songId"].toString(), "song");
            EXPECT_TRUE (errors[i]["diag"].toString().contains ("no thread to ")) << errors[i]["diag"].toString();
        }
        EXPECT_GT (group.refusals(), refusedBefore);

        ASSERT_EQ (group.limit ("max"), "");
        const auto loaded = program.load ("song", tracks, 132.0);
        expectWholeSong (program, loaded);
        EXPECT_TRUE (program.process.waitForStderr ("activateFromStretchCache: decoded 3 of 3 stems (0 stretched again", logMs))
            << program.process.stderrText();
    }
}

// A cached song comes from its cached files alone, whatever its originals do: on a share whose
// reads and metadata never answer, and on a drive whose metadata answers only after 6 s, the song
// is whole from the cache at once, no original is opened or read, and nothing is stretched again.
TEST (DamagedStretchCacheE2E, ACachedSongIsServedWithoutItsOriginals)
{
    TempFolder temp;
    const auto originals = temp / "originals";
    const auto tracks = writeStems (originals, evenStems);
    const auto originalSize = originals.getChildFile ("a.wav").getSize();
    const auto files = temp / "cached";
    // The cache as the program leaves it: each file with its record.
    ASSERT_TRUE (cacheEvenStems (temp, tracks, files, true));
    ASSERT_NE (files.getChildFile ("a_110000_0_44100_v4.wav").getSize(), originalSize);

    const struct
    {
        const char* name;
        std::vector<std::string> settings;
    } rows[] = {
        { "a share that never answers", hungOriginals (originalSize) },
        { "a drive that answers after 6 s", { "QUORVELLE_TEST_HELD_STAT_MS=6000" } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        expectServedWithoutOriginals (temp, row.name, row.settings, files, originals, tracks);
    }
}

// The cache an older build left (files without records): the first load measures each file
// against its original, serves the song from the cache and writes each file's record; a program
// whose originals then hang (a share that never answers) serves the song from those files and
// records alone, opening no original.
TEST (DamagedStretchCacheE2E, AnOlderBuildsCacheGainsItsRecordsAndThenServesWithoutItsOriginals)
{
    TempFolder temp;
    const auto originals = temp / "originals";
    const auto tracks = writeStems (originals, evenStems);
    const auto originalSize = originals.getChildFile ("a.wav").getSize();
    const auto files = temp / "cached";
    ASSERT_TRUE (cacheEvenStems (temp, tracks, files, false));

    const auto recorded = temp / "recorded";
    {
        Program program (temp, "older-cache");
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        ASSERT_TRUE (placeCacheFiles (files, program.root));
        const auto folder = cacheFileOf (program.root, "a").getParentDirectory();
        ASSERT_TRUE (folder.findChildFiles (juce::File::findFiles, false, "*.rec").isEmpty());

        const auto loaded = program.load ("song", tracks, 132.0);
        expectWholeSong (program, loaded, evenStems[0].seconds);
        EXPECT_TRUE (program.process.waitForStderr ("activateFromStretchCache: decoded 3 of 3 stems (0 stretched again from the original)", logMs))
            << program.process.stderrText();
        for (const auto& stem : evenStems)
        {
            SCOPED_TRACE (stem.id);
            const auto file = cacheFileOf (program.root, stem.id);
            EXPECT_TRUE (program.process.waitForStderr ("activateFromStretchCache: record written for " + file.getFullPathName().toStdString(), logMs))
                << program.process.stderrText();
            const auto record = recordOf (file);
            ASSERT_TRUE (record.isObject());
            EXPECT_EQ ((juce::int64) record["originalSize"], originalSize);
            EXPECT_EQ ((juce::int64) record["fileBytes"], file.getSize());
        }
        const auto mix = program.exportSong ("song", "mix");
        expectEveryStemWhole (mix, program.exportRate, evenStems);
        recorded.createDirectory();
        for (const auto& made : folder.findChildFiles (juce::File::findFiles, false, "*"))
            ASSERT_TRUE (made.copyFileTo (recorded.getChildFile (made.getFileName())));
    }

    expectServedWithoutOriginals (temp, "originals hung", hungOriginals (originalSize), recorded, originals, tracks);
}

// The cache an older build left, its originals on a disk that must spin up before it answers
// anything, the first look at a file's metadata included (6 s, and 20 s: the slowest an honest disk
// takes): the first load after the upgrade waits for them, the front end told, measures each file
// against its original, serves the song whole from the cache and writes each file's record. The
// two disks wake side by side, each read by a program of its own.
TEST (DamagedStretchCacheE2E, AnOlderBuildsCacheWhoseOriginalsSpinUpIsServedWhole)
{
    TempFolder temp;
    const auto originals = temp / "originals";
    const auto tracks = writeStems (originals, evenStems);
    const auto files = temp / "cached";
    ASSERT_TRUE (cacheEvenStems (temp, tracks, files, false));

    const auto serveThroughWakingDisk = [&] (int wakeMs)
    {
        SCOPED_TRACE (testing::Message() << "a disk that wakes in " << wakeMs << " ms");
        SlowMedium::Options asleep;
        asleep.wakeMs = wakeMs;
        asleep.wakeLooks = true;
        SlowMedium disk (originals, asleep);
        if (! disk.mounted())
        {
            ADD_FAILURE() << "no FUSE view for the originals: " << disk.whyNot();
            return;
        }
        juce::Array<juce::var> throughDisk;
        for (const auto& track : tracks)
        {
            const auto name = juce::File (track["url"].toString().fromFirstOccurrenceOf ("file://", false, false)).getFileName();
            throughDisk.add (makeObject ({ { "id", track["id"] }, { "name", track["name"] }, { "url", "file://" + (disk / name).getFullPathName() },
                                           { "instrumentType", track["instrumentType"] } }));
        }

        Program program (temp, "older-cache-asleep-" + juce::String (wakeMs));
        const EndMediumReadsFirst endReads { disk };
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        ASSERT_TRUE (placeCacheFiles (files, program.root));
        const auto sentAt = juce::Time::getMillisecondCounterHiRes();
        const auto loaded = program.load ("song", throughDisk, 132.0);
        std::cout << "[ measured ] wake " << wakeMs << " ms: SESSION_LOADED " << juce::Time::getMillisecondCounterHiRes() - sentAt
                  << " ms after LOAD_SONG" << std::endl;
        expectWholeSong (program, loaded, evenStems[0].seconds);
        EXPECT_TRUE ((bool) loaded["wasPreStretched"]);
        // Meanwhile the front end heard the load wait for the disk, and go on once it answered.
        std::vector<bool> told;
        const auto lines = program.process.events();
        const auto times = program.process.lineTimesMs();
        for (size_t i = program.sentFrom; i < lines.size() && i < times.size(); ++i)
            if (const auto progress = typedSongEvent (lines[i]); actionOf (progress) == "LOAD_PROGRESS" && progress["songId"].toString() == "song")
            {
                if (told.empty())
                    std::cout << "[ measured ] wake " << wakeMs << " ms: told the load waits " << (int) (times[i] - sentAt) << " ms after LOAD_SONG"
                              << std::endl;
                told.push_back ((bool) progress["waitingForMedium"]);
            }
        ASSERT_FALSE (told.empty()) << "the front end never heard the load wait\n" << program.process.stderrText();
        EXPECT_TRUE (told.front()) << "its first progress says the load waits";
        EXPECT_FALSE (told.back()) << "its last progress says the load goes on";
        EXPECT_TRUE (program.process.waitForStderr ("activateFromStretchCache: decoded 3 of 3 stems (0 stretched again from the original)", logMs))
            << program.process.stderrText();
        for (const auto& stem : evenStems)
            EXPECT_TRUE (program.process.waitForStderr (
                "activateFromStretchCache: record written for " + cacheFileOf (program.root, stem.id).getFullPathName().toStdString(), logMs))
                << stem.id << " was measured against its original and gained its record\n" << program.process.stderrText();
        EXPECT_GT (disk.bytesDelivered(), 0) << "the originals were measured through the waking disk";
    };
    // A quit while the load waits for the disk (its looks held in the system until it wakes): the
    // program's own end frees its instance lock at once and a new launch runs; the process ends
    // with status 0 once the system lets its looks go.
    const auto quitDuringTheWake = [&]
    {
        SCOPED_TRACE ("a quit during the wake");
        SlowMedium::Options asleep;
        asleep.wakeMs = 20000;
        asleep.wakeLooks = true;
        SlowMedium disk (originals, asleep);
        if (! disk.mounted())
        {
            ADD_FAILURE() << "no FUSE view for the originals: " << disk.whyNot();
            return;
        }
        juce::Array<juce::var> throughDisk;
        for (const auto& track : tracks)
        {
            const auto name = juce::File (track["url"].toString().fromFirstOccurrenceOf ("file://", false, false)).getFileName();
            throughDisk.add (makeObject ({ { "id", track["id"] }, { "name", track["name"] }, { "url", "file://" + (disk / name).getFullPathName() },
                                           { "instrumentType", track["instrumentType"] } }));
        }
        Program program (temp, "older-cache-quit");
        const EndMediumReadsFirst endReads { disk };
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        ASSERT_TRUE (placeCacheFiles (files, program.root));
        const auto from = program.process.lines().size();
        program.process.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "song" }, { "bpm", 120 }, { "tracks", throughDisk }, { "stretchBpm", 132.0 } }));
        EXPECT_TRUE (waitForSongEvent (program.process, "LOAD_PROGRESS", "song", from, 10000).has_value()) << program.process.stderrText();
        const auto lockFile = (temp / "home-older-cache-quit").getChildFile (".config/Quorvelle/instance.lock");
        const auto held = [&lockFile]
        {
            const int fd = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
            const bool taken = fd >= 0 && ::flock (fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0)
                ::close (fd);
            return taken;
        };
        ASSERT_TRUE (held());
        const auto quitAt = juce::Time::getMillisecondCounterHiRes();
        program.process.closeStdin();
        EXPECT_TRUE (waitUntil ([&] { return ! held(); }, 9000, 20)) << program.process.stderrText();
        std::cout << "[ measured ] the instance lock free " << juce::Time::getMillisecondCounterHiRes() - quitAt << " ms after the quit began"
                  << std::endl;
        {
            Program next (temp, "older-cache-quit");
            EXPECT_TRUE (next.root.isDirectory()) << "a new launch runs\n" << next.process.stderrText();
            next.process.closeStdin();
            EXPECT_EQ (next.process.waitForExit (9000), std::optional<int> (0));
        }
        EXPECT_EQ (program.process.waitForExit (answerMs), std::optional<int> (0)) << program.process.stderrText();
    };
    if (const SlowMedium probe (temp / "originals", {}); ! probe.mounted())
        GTEST_SKIP() << "no FUSE view for the originals: " << probe.whyNot();
    auto slowest = std::async (std::launch::async, serveThroughWakingDisk, 20000);
    auto quit = std::async (std::launch::async, quitDuringTheWake);
    serveThroughWakingDisk (6000);
    slowest.get();
    quit.get();
}

// The cache an older build left, its originals on a share whose client answers the looks at them
// (from its cache of their metadata) but whose server answers neither their open nor their reads,
// or a disk that wakes only 35 s after that open or first read: the measure of each file against
// its original waits for the original as long as the look at it may wait (29 s), and then the song
// is served whole from the cache, each file at its own length, nothing stretched again and no
// record written. The four run side by side, each read by a program of its own.
TEST (DamagedStretchCacheE2E, AnOlderBuildsCacheWhoseOriginalsAnswerOnlyTheirLooksIsServed)
{
    TempFolder temp;
    const auto originals = temp / "originals";
    const auto tracks = writeStems (originals, evenStems);
    const auto files = temp / "cached";
    if (const SlowMedium probe (originals, {}); ! probe.mounted())
        GTEST_SKIP() << "no FUSE view for the originals: " << probe.whyNot();
    ASSERT_TRUE (cacheEvenStems (temp, tracks, files, false));

    struct Row
    {
        const char* name;
        const char* call;
        int ms;
    };
    const auto serve = [&] (const Row& row)
    {
        SCOPED_TRACE (row.name);
        SlowMedium::Options options;
        options.stalls.push_back ({ row.call, "*", row.ms });
        SlowMedium share (originals, options);
        if (! share.mounted())
        {
            ADD_FAILURE() << "no FUSE view for the originals: " << share.whyNot();
            return;
        }
        juce::Array<juce::var> throughShare;
        for (const auto& track : tracks)
        {
            const auto name = juce::File (track["url"].toString().fromFirstOccurrenceOf ("file://", false, false)).getFileName();
            throughShare.add (makeObject ({ { "id", track["id"] }, { "name", track["name"] }, { "url", "file://" + (share / name).getFullPathName() },
                                            { "instrumentType", track["instrumentType"] } }));
        }
        Program program (temp, juce::String (row.name).replaceCharacter (' ', '-'));
        const EndMediumReadsFirst endReads { share };
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        ASSERT_TRUE (placeCacheFiles (files, program.root));
        const auto sentAt = juce::Time::getMillisecondCounterHiRes();
        const auto loaded = program.load ("song", throughShare, 132.0);
        const auto tookMs = juce::Time::getMillisecondCounterHiRes() - sentAt;
        std::cout << "[ measured ] " << row.name << ": SESSION_LOADED " << (int) tookMs << " ms after LOAD_SONG" << std::endl;
        expectWholeSong (program, loaded, evenStems[0].seconds);
        EXPECT_TRUE ((bool) loaded["wasPreStretched"]);
        EXPECT_LT (tookMs, 45000.0) << "served once the original was waited for as long as its look may be";
        EXPECT_TRUE (program.process.waitForStderr ("activateFromStretchCache: decoded 3 of 3 stems (0 stretched again from the original)", logMs))
            << program.process.stderrText();
        for (const auto& stem : evenStems)
        {
            const auto file = cacheFileOf (program.root, stem.id);
            EXPECT_TRUE (program.process.waitForStderr (file.getFullPathName().toStdString() + " is used at its own length", logMs))
                << stem.id << "\n" << program.process.stderrText();
            EXPECT_FALSE (recordOf (file).isObject()) << stem.id << ": not measured, so no record";
        }
    };
    const Row rows[] = { { "originals whose open hangs", "open", -1 }, { "originals whose read hangs", "read", -1 },
                         { "originals whose open wakes in 35 s", "open", 35000 }, { "originals whose first read wakes in 35 s", "read", 35000 } };
    std::vector<std::future<void>> others;
    for (size_t i = 1; i < std::size (rows); ++i)
        others.push_back (std::async (std::launch::async, serve, rows[i]));
    serve (rows[0]);
    for (auto& other : others)
        other.get();
}

// An older build's file (no record) of the longest stem whose last two seconds are zeros, or which
// holds another length, is refused by the measure against its original, gets no record and is
// stretched again (and written anew, with its record); the other two files gain theirs.
TEST (DamagedStretchCacheE2E, AnOlderBuildsFileWithAZeroTailOrAnotherLengthIsStretchedAgain)
{
    TempFolder temp;
    const auto tracks = writeStems (temp);
    const auto files = temp / "cached";
    ASSERT_TRUE (makeCacheFiles (temp, tracks, files));
    const auto name = [] (const char* id) { return cacheFileOf (juce::File(), id).getFileName(); };
    juce::MemoryBlock whole;
    ASSERT_TRUE (files.getChildFile (name ("b")).loadFileAsData (whole));

    Program program (temp, "older-damaged");
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    const auto other = otherSong (temp);
    const struct
    {
        const char* name;
        std::function<bool (const juce::File&)> damage;
    } rows[] = {
        { "its last two seconds zeroed, its size kept", [&] (const juce::File& file)
          {
              juce::MemoryBlock zeroed (whole);
              const auto tail = (size_t) (2.0 * rate) * 4;
              std::memset (static_cast<char*> (zeroed.getData()) + zeroed.getSize() - tail, 0, tail);
              return file.replaceWithData (zeroed.getData(), zeroed.getSize());
          } },
        { "another stem's length", [&] (const juce::File& file) { return files.getChildFile (name ("c")).copyFileTo (file); } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ASSERT_TRUE (program.load ("other", other).isObject()) << program.process.stderrText();
        const auto cached = cacheFileOf (program.root, "b");
        const auto folder = cached.getParentDirectory();
        folder.deleteRecursively();
        ASSERT_TRUE (placeCacheFiles (files, program.root));
        ASSERT_TRUE (row.damage (cached));
        const auto damagedSize = cached.getSize();
        const auto restretched = program.logCount ("activateFromStretchCache: trk=b stretched again from its original");
        const auto recordLine = [&] (const char* id)
        { return "activateFromStretchCache: record written for " + cacheFileOf (program.root, id).getFullPathName(); };
        const auto recordsOfA = program.logCount (recordLine ("a")), recordsOfC = program.logCount (recordLine ("c"));

        const auto loaded = program.load ("song", tracks, 132.0);
        expectWholeSong (program, loaded);
        EXPECT_TRUE (program.process.waitForStderr ("activateFromStretchCache: decoded 3 of 3 stems (1 stretched again from the original)", logMs))
            << program.process.stderrText();
        EXPECT_EQ (program.logCount ("activateFromStretchCache: trk=b stretched again from its original"), restretched + 1);
        EXPECT_TRUE (waitUntil ([&] { return program.logCount (recordLine ("a")) > recordsOfA && program.logCount (recordLine ("c")) > recordsOfC; },
                                logMs))
            << program.process.stderrText();
        EXPECT_EQ (program.logCount (recordLine ("b")), 0);
        const auto mix = program.exportSong ("song", juce::String (row.name).replaceCharacter (' ', '-'));
        expectEveryStemWhole (mix, program.exportRate);

        // The file there now is the stem written anew, and its record is its own.
        const auto record = recordOf (cached);
        ASSERT_TRUE (record.isObject());
        EXPECT_EQ ((juce::int64) record["fileBytes"], cached.getSize());
        EXPECT_EQ ((juce::int64) record["samples"], stretchedSamples (stems[1]));
        EXPECT_EQ (readAudioFile (cached).getNumSamples(), stretchedSamples (stems[1]));
        if (juce::String (row.name).startsWith ("another"))
            EXPECT_NE (cached.getSize(), damagedSize);
    }
}

// A cached file cut in place while the song loads (once its first bytes were read) never plays as
// silence from the cut: its stem is stretched again from the original and the song is whole.
TEST (DamagedStretchCacheE2E, ACacheFileCutDuringTheLoadIsNotPlayedAsSilence)
{
    TempFolder temp;
    const auto tracks = writeStems (temp);
    const auto other = otherSong (temp);
    // Pages back slowly: the load's steps after the first read of the file take long enough for
    // the cut to land between them.
    Program program (temp, "cut", { "QUORVELLE_TEST_PAGE_BACKING_DELAY_MS=300" });
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    ASSERT_TRUE (stretchIntoTheCache (program, tracks)) << program.process.stderrText();
    ASSERT_TRUE (program.load ("other", other).isObject()) << program.process.stderrText();
    const auto cached = cacheFileOf (program.root, "b");
    const auto wholeSize = cached.getSize();

    // The first read of the file comes after its open has taken its size.
    FolderOpens reads (cached.getParentDirectory(), IN_ACCESS);
    ASSERT_TRUE (reads.watching());
    program.sentFrom = program.process.lines().size();
    program.process.send (
        makeObject ({ { "action", "LOAD_SONG" }, { "songId", "song" }, { "bpm", 120 }, { "tracks", tracks }, { "stretchBpm", 132.0 } }));
    ASSERT_TRUE (waitUntil ([&] { return reads.names (5).contains (cached.getFileName()); }, answerMs)) << program.process.stderrText();
    ASSERT_EQ (::truncate (cached.getFullPathName().toRawUTF8(), wholeSize / 2), 0);

    const auto at = program.process.waitForEvent ([] (const juce::var& e)
    {
        const auto typed = actionOf (e) == "SESSION_LOADED" ? e : typedSongEvent (e);
        return actionOf (typed) == "SESSION_LOADED" && typed["songId"].toString() == "song";
    }, answerMs, program.sentFrom);
    ASSERT_TRUE (at.has_value()) << program.process.stderrText();
    const auto event = program.process.events()[*at];
    expectWholeSong (program, actionOf (event) == "SESSION_LOADED" ? event : typedSongEvent (event));
    // Stretched again, unless (on a machine slow to cut) the whole file was read before the cut.
    EXPECT_TRUE (program.process.waitForStderr ("activateFromStretchCache: decoded 3 of 3 stems (", logMs)) << program.process.stderrText();
    for (const auto& line : juce::StringArray::fromLines (juce::String (program.process.stderrText())))
        if (line.contains ("activateFromStretchCache: FAILED to open/read") || line.contains ("activateFromStretchCache: decoded"))
            std::cout << line << std::endl;
    const auto mix = program.exportSong ("song", "mix");
    expectEveryStemWhole (mix, program.exportRate);
}

// A stem replaced by another take of the same length (and size) after the song was cached: the
// stretched load plays the new take, stretched again from it, and never the old one.
TEST (DamagedStretchCacheE2E, AReplacedTakeIsNotPlayedFromTheOldTakesCache)
{
    TempFolder temp;
    const auto tracks = writeStems (temp);
    Program program (temp, "take");
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    ASSERT_TRUE (stretchIntoTheCache (program, tracks)) << program.process.stderrText();
    ASSERT_TRUE (program.load ("other", otherSong (temp)).isObject());

    // Stem "b" again: the same length, another tone.
    const auto original = temp / "b.wav";
    const auto oldSize = original.getSize();
    const Stem newTake { "b", stems[1].seconds, 550.0 };
    ASSERT_TRUE (writeAudioFile (original, makeSine (2, (int) (newTake.seconds * rate), rate, newTake.frequency, 0.25f), rate, FixtureFormat::wav16));
    ASSERT_EQ (original.getSize(), oldSize);
    ASSERT_TRUE (original.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (10)));

    const auto loaded = program.load ("song", tracks, 132.0);
    expectWholeSong (program, loaded);
    EXPECT_TRUE (program.process.waitForStderr ("activateFromStretchCache: decoded 3 of 3 stems (1 stretched again from the original)", logMs))
        << program.process.stderrText();
    const auto mix = program.exportSong ("song", "mix");
    expectEveryStemWhole (mix, program.exportRate, { stems[0], newTake, stems[2] });
    ASSERT_GT (mix.getNumSamples(), (int) (program.exportRate * 20.0));
    EXPECT_LT (toneLevel (mix, (int) (program.exportRate * 10.0), (int) (program.exportRate * 0.1), stems[1].frequency, program.exportRate), 0.02)
        << "the old take sounds";
}

// Songs "x/y" and "x:y", with the same track ids and other tones, each stretched into the cache:
// each comes back from the cache with its own stems.
TEST (DamagedStretchCacheE2E, SongIdsThatDifferInSlashOrColonKeepTheirOwnCache)
{
    TempFolder temp;
    const std::vector<Stem> slashStems (std::begin (stems), std::end (stems));
    const std::vector<Stem> colonStems = { { "a", 8.0, 495.0 }, { "b", 30.0, 770.0 }, { "c", 12.0, 1100.0 } };
    const auto slashTracks = writeStems (temp / "slash", slashStems);
    const auto colonTracks = writeStems (temp / "colon", colonStems);
    Program program (temp, "ids");
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    ASSERT_TRUE (stretchIntoTheCache (program, slashTracks, "x/y", songSeconds, {})) << program.process.stderrText();
    ASSERT_TRUE (stretchIntoTheCache (program, colonTracks, "x:y", songSeconds, {})) << program.process.stderrText();

    const struct
    {
        const char* songId;
        const juce::Array<juce::var>& tracks;
        const std::vector<Stem>& song;
    } rows[] = { { "x/y", slashTracks, slashStems }, { "x:y", colonTracks, colonStems } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.songId);
        ASSERT_TRUE (program.load ("other", otherSong (temp)).isObject());
        const auto servedLine = "activateFromStretchCache: decoded 3 of 3 stems (0 stretched again from the original)";
        const auto served = program.logCount (servedLine);
        const auto loaded = program.load (row.songId, row.tracks, 132.0);
        expectWholeSong (program, loaded);
        EXPECT_TRUE (waitUntil ([&] { return program.logCount (servedLine) > served; }, logMs))
            << program.process.stderrText();
        const auto mix = program.exportSong (row.songId, juce::String (row.songId).replaceCharacter ('/', '-').replaceCharacter (':', '-'));
        expectEveryStemWhole (mix, program.exportRate, row.song);
    }
    for (const auto* folder : { "x%2Fy", "x%3Ay" })
        EXPECT_TRUE (cacheFileOf (program.root, "b", folder).existsAsFile()) << folder;
}
// A take replaced over its file while the song is open (a re-export of the same length): the
// stretch of the loaded samples is of the old take and its record says so, so the next load at
// that tempo stretches the new take and plays it. The same when the cache held a file of an older
// build (without a record) made from the old take, which the stretch measures and then records.
TEST (DamagedStretchCacheE2E, ATakeReplacedAfterTheLoadIsNotVouchedForByTheStretchOfTheLoad)
{
    constexpr double seconds = 6.0, oldTone = 190.0, newTone = 600.0;
    for (const bool olderFileInTheCache : { false, true })
    {
        SCOPED_TRACE (olderFileInTheCache ? "an older build's file in the cache" : "no file in the cache");
        TempFolder temp;
        const auto original = temp / "c1.wav";
        auto tracks = takeSong (original, seconds, oldTone);
        const auto cached = [] (const juce::File& root) { return cacheFileOf (root, "c1"); };

        juce::File olderFile;
        if (olderFileInTheCache)
        {
            // A program of its own stretches the old take; its file, without the record.
            Program maker (temp, "maker");
            ASSERT_TRUE (maker.load ("song", tracks).isObject()) << maker.process.stderrText();
            const auto made = maker.ask (makeObject ({ { "action", "APPLY_STRETCH" }, { "bpm", 132 } }), "song", { "STRETCH_COMPLETE", "STRETCH_REJECTED" });
            ASSERT_EQ (actionOf (made), "STRETCH_COMPLETE") << maker.process.stderrText();
            olderFile = temp / "older.wav";
            ASSERT_TRUE (cached (maker.root).copyFileTo (olderFile));
        }

        Program program (temp, "take");
        ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
        ASSERT_TRUE (program.load ("song", tracks).isObject()) << program.process.stderrText();
        if (olderFileInTheCache)
        {
            cached (program.root).getParentDirectory().createDirectory();
            ASSERT_TRUE (olderFile.copyFileTo (cached (program.root)));
        }

        // The new take over the same file, the song still open.
        const auto oldTake = stampOf (original);
        ASSERT_TRUE (writeAudioFile (original, makeSine (2, (int) (seconds * rate), rate, newTone, 0.25f), rate, FixtureFormat::wav16));
        const auto newTake = stampOf (original);
        ASSERT_EQ (newTake.first, oldTake.first) << "the takes have one size";
        ASSERT_NE (newTake.second, oldTake.second) << "the new take is a later one";

        // The loaded session still holds the old take: its stretch is of that take, and says so.
        const auto stretched = program.ask (makeObject ({ { "action", "APPLY_STRETCH" }, { "bpm", 132 } }), "song", { "STRETCH_COMPLETE", "STRETCH_REJECTED" });
        ASSERT_EQ (actionOf (stretched), "STRETCH_COMPLETE") << program.process.stderrText();
        ASSERT_TRUE (waitUntil ([&] { return recordOf (cached (program.root)).isObject(); }, logMs)) << program.process.stderrText();
        const auto record = recordOf (cached (program.root));
        EXPECT_EQ ((juce::int64) record["originalSize"], oldTake.first);
        EXPECT_EQ ((juce::int64) record["originalModifiedNs"], oldTake.second) << "the record names the take that was stretched";

        ASSERT_TRUE (program.load ("other", otherSong (temp)).isObject());
        const auto loaded = program.load ("song", tracks, 132.0);
        ASSERT_TRUE (loaded.isObject()) << program.process.stderrText();
        EXPECT_TRUE (program.process.waitForStderr ("activateFromStretchCache: decoded 1 of 1 stems (1 stretched again from the original)", logMs))
            << program.process.stderrText();
        const auto mix = program.exportSong ("song", "mix");
        ASSERT_GT (mix.getNumSamples(), (int) (program.exportRate * 4.0));
        const auto at = (int) (program.exportRate * 2.0), window = (int) (program.exportRate * 0.1);
        EXPECT_GT (toneLevel (mix, at, window, newTone, program.exportRate), 0.15) << "the new take plays";
        EXPECT_LT (toneLevel (mix, at, window, oldTone, program.exportRate), 0.02) << "the old take plays";
    }
}

// Song and track ids that JUCE reads as paths of their own ("~" the home folder, "~name" that
// user's, "~/x" a file in the home folder) in a HOME holding files of its own: the stretch writes
// its files and records inside the storage root, a load at that tempo is served from them, the
// song's cache and files are cleared and deleted there, and an import of "~draft.wav" (into the
// folder of song "~") is transcoded like any other. The home's own files all survive, and nothing
// is written outside the storage root (the program's settings and logs aside), nor in the working folder.
TEST (DamagedStretchCacheE2E, IdsThatReadAsPathsStayInsideTheStorageRoot)
{
    TempFolder temp;
    const auto home = temp / "home-ids";
    const char* const ownFiles[] = { "Documents/setlist.txt", "stretched/mine.txt", "keep.txt" };
    for (const auto* name : ownFiles)
    {
        home.getChildFile (name).getParentDirectory().createDirectory();
        ASSERT_TRUE (home.getChildFile (name).replaceWithText (juce::String ("the user's own ") + name));
    }
    const auto stem = temp / "stem.wav";
    ASSERT_TRUE (writeAudioFile (stem, makeSine (2, (int) (3.0 * rate), rate, 440.0, 0.25f), rate, FixtureFormat::wav16));
    const auto draft = temp / "~draft.wav";
    ASSERT_TRUE (writeAudioFile (draft, makeSine (2, (int) (1.0 * rate), rate, 330.0, 0.25f), rate, FixtureFormat::wav16));
    const auto workingFolder = juce::File::getCurrentWorkingDirectory();
    const auto tildeNamesInWorkingFolder = [&]
    {
        std::set<std::string> names;
        for (const auto& file : workingFolder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            if (file.getFileName().startsWithChar ('~') || file.getFileName().startsWith ("%7E"))
                names.insert (file.getFileName().toStdString());
        return names;
    };
    const auto inWorkingFolderBefore = tildeNamesInWorkingFolder();

    Program program (temp, "ids");
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    ASSERT_TRUE (program.root.isAChildOf (home));
    const std::vector<juce::File> programsOwn { program.root, home.getChildFile (".config"), home.getChildFile (".local"), home.getChildFile (".cache") };
    const auto homeBefore = filesBelow (home, programsOwn);
    ASSERT_TRUE (program.root.getChildFile ("library.json").replaceWithText ("{}"));

    const struct
    {
        const char* id;      // the song's and its track's
        const char* folder;  // the song's folder in "Songs", as the stretch cache names it
        const char* cached;  // the track's cache file
    } rows[] = {
        { "~", "%7E", "%7E_110000_0_44100_v4.wav" },
        { "~nobody", "%7Enobody", "%7Enobody_110000_0_44100_v4.wav" },
        { "~/x", "%7E%2Fx", "%7E_x_110000_0_44100_v4.wav" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        const juce::Array<juce::var> tracks { makeObject ({ { "id", row.id }, { "name", "stem" }, { "url", "file://" + stem.getFullPathName() },
                                                            { "instrumentType", "MELODIC" } }) };
        const auto cacheFile = program.root.getChildFile ("Songs").getChildFile (row.folder).getChildFile ("stretched").getChildFile (row.cached);

        ASSERT_TRUE (program.load (row.id, tracks).isObject()) << program.process.stderrText();
        const auto stretched = program.ask (makeObject ({ { "action", "APPLY_STRETCH" }, { "bpm", 132 } }), row.id, { "STRETCH_COMPLETE", "STRETCH_REJECTED" });
        ASSERT_EQ (actionOf (stretched), "STRETCH_COMPLETE") << program.process.stderrText();
        EXPECT_TRUE (waitUntil ([&] { return cacheFile.existsAsFile() && recordOf (cacheFile).isObject(); }, logMs)) << cacheFile.getFullPathName();

        // Served from those files at that tempo.
        ASSERT_TRUE (program.load ("other", otherSong (temp)).isObject());
        const auto servedLine = "activateFromStretchCache: decoded 1 of 1 stems (0 stretched again from the original)";
        const auto served = program.logCount (servedLine);
        const auto loaded = program.load (row.id, tracks, 132.0);
        ASSERT_TRUE (loaded.isObject()) << program.process.stderrText();
        EXPECT_TRUE ((bool) loaded["wasPreStretched"]);
        EXPECT_TRUE (waitUntil ([&] { return program.logCount (servedLine) > served; }, logMs)) << program.process.stderrText();

        ASSERT_TRUE (program.load ("other", otherSong (temp)).isObject());
        const auto cleared = program.logCount ("n borrado | song=");
        program.process.send (makeObject ({ { "action", "CLEAR_SONG_STRETCH_CACHE" }, { "songId", row.id } }));
        EXPECT_TRUE (waitUntil ([&] { return program.logCount ("n borrado | song=") > cleared; }, logMs));
        EXPECT_FALSE (cacheFile.getParentDirectory().exists());

        program.process.send (makeObject ({ { "action", "DELETE_SONG_FILES" }, { "songId", row.id } }));
        // The storage root's requests run in order: a disk report after it is answered once it has run.
        EXPECT_TRUE (storageRequestsDone (program.process));
        EXPECT_FALSE (program.root.getChildFile ("Songs").getChildFile (row.folder).exists());
    }

    // An import of "~draft.wav" into the folder of song "~".
    const auto sentFrom = program.process.lines().size();
    program.process.send (makeObject ({ { "action", "SAVE_AND_TRANSCODE_FROM_PATH" }, { "id", "draft" }, { "path", draft.getFullPathName() },
                                        { "trackId", "t0" }, { "subfolder", "Songs/~" } }));
    const auto done = program.process.waitForEvent ([] (const juce::var& v) { return actionOf (v) == "TRANSCODE_COMPLETE" && v["id"].toString() == "draft"; },
                                                    answerMs, sentFrom);
    ASSERT_TRUE (done.has_value()) << program.process.stderrText();
    const auto imported = program.process.events()[*done];
    EXPECT_TRUE ((bool) imported["transcoded"]) << juce::JSON::toString (imported, true);
    const auto flac = program.root.getChildFile ("Songs/%7E/%7Edraft_t0.flac");
    EXPECT_EQ (imported["path"].toString(), flac.getFullPathName());
    EXPECT_TRUE (flac.existsAsFile());
    EXPECT_NEAR ((double) imported["duration"], 1.0, 0.01);

    EXPECT_TRUE (program.root.getChildFile ("library.json").existsAsFile());
    for (const auto* name : ownFiles)
        EXPECT_EQ (home.getChildFile (name).loadFileAsString(), juce::String ("the user's own ") + name) << name;
    const auto homeAfter = filesBelow (home, programsOwn);
    std::vector<std::string> changed;
    std::set_symmetric_difference (homeBefore.begin(), homeBefore.end(), homeAfter.begin(), homeAfter.end(), std::back_inserter (changed));
    for (const auto& file : changed)
        ADD_FAILURE() << "written or deleted outside the storage root: " << file;
    EXPECT_EQ (tildeNamesInWorkingFolder(), inWorkingFolderBefore) << "written in the working folder";
}

// Every song id names one folder of its own: what its stretch writes for it (its folder in
// "Songs", named with the ids' escapes), DELETE_SONG_FILES of that id deletes, and the id spelled
// as that folder's name (another id: "a%2Fb" for "a/b") deletes its own folder and nothing of the
// first. The ids: a plain one, with "/" (a title as the id), "\", "%", a leading "~", "." and
// "..", ":" and the ids older builds took that hold an escape themselves ("a%3Ab", "100%25",
// "%7Edraft").
TEST (DamagedStretchCacheE2E, EachIdDeletesWhatItsStretchWroteAndNoOtherIdsFiles)
{
    TempFolder temp;
    const auto stem = temp / "stem.wav";
    ASSERT_TRUE (writeAudioFile (stem, makeSine (2, (int) (2.0 * rate), rate, 440.0, 0.25f), rate, FixtureFormat::wav16));
    Program program (temp, "own-folders");
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    const auto songs = program.root.getChildFile ("Songs");
    const auto keep = program.root.getChildFile ("library.json");
    ASSERT_TRUE (keep.replaceWithText ("{}"));

    const juce::Array<juce::var> tracks { makeObject ({ { "id", "t" }, { "name", "stem" }, { "url", "file://" + stem.getFullPathName() },
                                                        { "instrumentType", "MELODIC" } }) };
    const auto cacheOf = [&] (const juce::String& folder) { return songs.getChildFile (folder).getChildFile ("stretched/t_110000_0_44100_v4.wav"); };
    // Loads `id` and stretches it: its cache file, with its record, is in `folder`.
    const auto stretch = [&] (const juce::String& id, const juce::String& folder)
    {
        if (! program.load (id, tracks).isObject())
            return false;
        const auto stretched = program.ask (makeObject ({ { "action", "APPLY_STRETCH" }, { "bpm", 132 } }), id, { "STRETCH_COMPLETE", "STRETCH_REJECTED" });
        return actionOf (stretched) == "STRETCH_COMPLETE"
               && waitUntil ([&] { return cacheOf (folder).existsAsFile() && recordOf (cacheOf (folder)).isObject(); }, logMs);
    };
    // Deletes `id`'s files; done once a disk report asked after it is answered (both run in order).
    const auto deleteSong = [&] (const juce::String& id)
    {
        program.process.send (makeObject ({ { "action", "DELETE_SONG_FILES" }, { "songId", id } }));
        return storageRequestsDone (program.process);
    };

    const struct
    {
        const char* id;
        const char* folder;   // where its stretch writes: the id with the ids' escapes
        const char* spelled;  // "folder" as an id (none when it is the id itself), and its own folder
        const char* spelledFolder;
    } rows[] = {
        { "4f3c2b1a-0000-4000-8000-00000000abcd", "4f3c2b1a-0000-4000-8000-00000000abcd", nullptr, nullptr },
        { "AC/DC - Back in Black", "AC%2FDC - Back in Black", "AC%2FDC - Back in Black", "AC%252FDC - Back in Black" },
        { "a\\b", "a%5Cb", "a%5Cb", "a%255Cb" },
        { "100%", "100%25", "100%25", "100%2525" },
        { "~draft", "%7Edraft", "%7Edraft", "%257Edraft" },
        { ".", "%2E", "%2E", "%252E" },
        { "..", "%2E%2E", "%2E%2E", "%252E%252E" },
        { "a:b", "a%3Ab", "a%3Ab", "a%253Ab" },
        { "a%3Ab", "a%253Ab", "a%253Ab", "a%25253Ab" },
        { "%7Edraft", "%257Edraft", "%257Edraft", "%25257Edraft" },
    };
    for (const auto& row : rows)
    {
        const auto id = juce::String::fromUTF8 (row.id);
        SCOPED_TRACE (row.id);
        ASSERT_TRUE (stretch (id, row.folder)) << program.process.stderrText();
        if (row.spelled != nullptr)
        {
            // The spelled id has a cache of its own, and its deletion takes that alone.
            ASSERT_TRUE (stretch (row.spelled, row.spelledFolder)) << program.process.stderrText();
            ASSERT_TRUE (deleteSong (row.spelled));
            EXPECT_FALSE (songs.getChildFile (row.spelledFolder).exists()) << "the spelled id's own folder stays";
            EXPECT_TRUE (cacheOf (row.folder).existsAsFile()) << "the spelled id deleted " << row.id << "'s files";
            EXPECT_TRUE (recordOf (cacheOf (row.folder)).isObject());
        }
        ASSERT_TRUE (deleteSong (id));
        EXPECT_FALSE (songs.getChildFile (row.folder).exists()) << "its own folder stays";
    }
    EXPECT_TRUE (songs.isDirectory());
    EXPECT_TRUE (keep.existsAsFile());
    EXPECT_EQ (program.logCount ("DELETE_SONG_FILES: refused"), 0);
}

// A song folder that is a link out of the storage root: its stretch writes no cache into what the
// link leads to (where no clear or cap would reach it) and says so, a clear of its cache says that
// nothing was cleared there, and its deletion removes the link and keeps the files it leads to.
TEST (DamagedStretchCacheE2E, ASongFolderLinkedOutOfTheRootGetsNoCacheThere)
{
    TempFolder temp;
    const auto stem = temp / "stem.wav";
    ASSERT_TRUE (writeAudioFile (stem, makeSine (2, (int) (2.0 * rate), rate, 440.0, 0.25f), rate, FixtureFormat::wav16));
    const auto outside = temp / "the-users-folder";
    ASSERT_TRUE (outside.createDirectory());
    ASSERT_TRUE (outside.getChildFile ("own.flac").replaceWithText ("the user's own"));
    Program program (temp, "linked-out");
    ASSERT_TRUE (program.root.isDirectory()) << program.process.stderrText();
    const auto linked = program.root.getChildFile ("Songs/linked");
    ASSERT_TRUE (linked.getParentDirectory().createDirectory());
    ASSERT_TRUE (outside.createSymbolicLink (linked, true));

    const juce::Array<juce::var> tracks { makeObject ({ { "id", "t" }, { "name", "stem" }, { "url", "file://" + stem.getFullPathName() },
                                                        { "instrumentType", "MELODIC" } }) };
    ASSERT_TRUE (program.load ("linked", tracks).isObject()) << program.process.stderrText();
    const auto stretched = program.ask (makeObject ({ { "action", "APPLY_STRETCH" }, { "bpm", 132 } }), "linked", { "STRETCH_COMPLETE", "STRETCH_REJECTED" });
    ASSERT_EQ (actionOf (stretched), "STRETCH_COMPLETE") << program.process.stderrText();
    EXPECT_TRUE (program.process.waitForStderr ("[STRETCH-CACHE] not written", logMs)) << program.process.stderrText();
    EXPECT_FALSE (outside.getChildFile ("stretched").exists()) << "the cache was written into the link's target";

    program.process.send (makeObject ({ { "action", "CLEAR_SONG_STRETCH_CACHE" }, { "songId", "linked" } }));
    EXPECT_TRUE (program.process.waitForStderr ("de canci\xc3\xb3n no borrado | song=linked", logMs)) << program.process.stderrText();
    EXPECT_EQ (program.logCount (juce::String::fromUTF8 ("de canci\xc3\xb3n borrado | song=linked")), 0) << "the log says a cache was cleared that is still there";

    program.process.send (makeObject ({ { "action", "DELETE_SONG_FILES" }, { "songId", "linked" } }));
    EXPECT_TRUE (program.process.waitForStderr ("DELETE_SONG_FILES: Deleted the link " + linked.getFullPathName().toStdString(), logMs));
    EXPECT_FALSE (linked.isSymbolicLink());
    EXPECT_EQ (outside.getChildFile ("own.flac").loadFileAsString(), "the user's own");
}
} // namespace quorvelle::test
