// The song load alone, over a bare graph and a recording engine: no engine, no device. The loader's
// completions are queued as the message thread would get them and run by the test, so that a
// newer load can come in between.
#include "audio/engine/SongLoads.h"

#include "audio/loading/StretchCache.h"

#include "tests/audio/engine/QuietGraphLinks.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

using namespace quorvelle;

namespace
{
// A LOAD_SONG of `songId` with `tracks`, eight bars at 120 and no peaks; `stretchBpm` above 0 asks
// for the stretch cache.
LoadSongRequest songRequest (const juce::String& songId, const juce::var& tracks, double stretchBpm = 0.0)
{
    LoadSongRequest request;
    request.song.songId = songId;
    request.song.numBars = 8;
    request.song.tracks = SongTrackList::fromList (tracks);
    request.stretchBpm = stretchBpm;
    request.skipPeaks = true;
    return request;
}

struct RecordingEngine final : SongLoadsClient
{
    std::mutex lock; // the loader's workers log through the load client, on their threads
    juce::StringArray lines;
    std::vector<std::pair<juce::var, bool>> events; // the event and whether it was posted
    int resets = 0, readyMarks = 0;
    juce::String loadingId, activeId;
    std::map<juce::String, std::unique_ptr<LoadedTrack>> stems;
    juce::File root;

    void debugLog (const juce::String& line) override
    {
        const std::scoped_lock hold (lock);
        lines.add (line);
    }
    bool logged (const juce::String& text)
    {
        const std::scoped_lock hold (lock);
        for (const auto& line : lines)
            if (line.contains (text))
                return true;
        return false;
    }
    // The events of `action`, in the order they went out.
    std::vector<std::pair<juce::var, bool>> eventsOf (const juce::String& action) const
    {
        std::vector<std::pair<juce::var, bool>> found;
        for (const auto& event : events)
            if (event.first.getProperty ("action", {}).toString() == action)
                found.push_back (event);
        return found;
    }

    void sendEvent (const juce::var& event) override { events.emplace_back (event, false); }
    void postEvent (const juce::var& event) override { events.emplace_back (event, true); }
    void cancelExportAndWait() override {}
    void runAfterExport (std::function<void()> work) override { work(); }
    juce::File storageRoot() override { return root; }

    juce::String loadingSongId() override { return loadingId; }
    void setLoadingSongId (const juce::String& songId) override { loadingId = songId; }
    double leadPadSeconds() override { return 0.0; }
    void setLeadPadSeconds (double) override {}
    void setActiveSongId (const juce::String& songId) override { activeId = songId; }
    std::map<juce::String, std::unique_ptr<LoadedTrack>>& tracks() override { return stems; }
    void setSessionSampleRate (double) override {}
    void markSessionReady (bool) override { ++readyMarks; }
    void reset() override
    {
        ++resets;
        activeId = {};
    }
    void clearFailedPadFiles() override {}

    double deviceSampleRate() override { return 48000.0; }
    std::optional<double> openDeviceRate() override { return std::nullopt; }
    std::pair<int, int> timeSignature() override { return { 4, 4 }; }
    void setTimeSignature (int, int) override {}

    TrackBus routeStem (LoadedTrack& track) override
    {
        track.bus = "keys";
        return { "keys", true };
    }
    void rebuildTrackChain (LoadedTrack&, std::unique_ptr<juce::PositionableAudioSource>, float) override {}

    double originalBpm() override { return 120.0; }
    void setTempoFields (double, double) override {}
    void setBpm (double) override {}
    void setPitch (float) override {}
    void setSemitones (float) override {}
    void setStretchedBuffers (bool) override {}
    double tempoRatio() override { return 1.0; }
    double stretchDelaySeconds() override { return 0.0; }
    void applyLiveStretchRule() override {}
    void rearmAfterStftFlip() override {}
    bool isLiveStretchWanted() override { return false; }
    void setStretchBypass (bool) override {}

    void setSongChainPosition (double) override {}
    void syncMetronomePosition (double) override {}
    void installPreloadedTiming (const SongTiming&, bool, double) override {}
    void openMusicGain() override {}
    void updateGains() override {}
};

class SongLoadsAlone : public ::testing::Test
{
protected:
    SongLoadsAlone()
    {
        engine.root = root;
        graph.build (test::quietGraphLinks (countInState, countJumpArmed));
    }

    LoadClient loadClient()
    {
        return { [this] (std::function<void()> work)
                 {
                     const std::scoped_lock hold (postedLock);
                     posted.push_back (std::move (work));
                 },
                 [this] (const juce::String& line) { engine.debugLog (line); }, [] (const juce::var&) {}, &loads.getFormats() };
    }

    // The next completion the workers posted, once there is one (false after 30 s without).
    std::function<void()> nextPosted()
    {
        for (int i = 0; i < 3000; ++i)
        {
            {
                const std::scoped_lock hold (postedLock);
                if (! posted.empty())
                {
                    auto work = std::move (posted.front());
                    posted.pop_front();
                    return work;
                }
            }
            juce::Thread::sleep (10);
        }
        return {};
    }

    // Runs what the workers post, in order, until `done` holds (false after 30 s without).
    bool runPostedUntil (const std::function<bool()>& done)
    {
        while (! done())
        {
            const auto work = nextPosted();
            if (work == nullptr)
                return false;
            work();
        }
        return true;
    }

    // Two stems of `songId`, each with a file of the stretch cache at 132 bpm (the song's own is 120)
    // at `rate`. Their originals cannot be read (a remote address): the files are used as they are.
    SongTrackList cachedTracks (double rate, bool bassCached = true, const juce::String& songId = "song")
    {
        juce::AudioBuffer<float> silence (1, 100);
        silence.clear();
        for (const char* id : { "keys", "bass" })
            if (bassCached || juce::String (id) != "bass")
                EXPECT_TRUE (writeStretchCacheFile (stretchCachePath (engine.root, songId, id, 1.1, 0.0f, rate), id,
                                                    silence, rate, {}));
        return SongTrackList::fromList (juce::JSON::parse (R"([{"id": "keys", "instrumentType": "MELODIC", "url": "https://example.invalid/keys.wav"},
                                                             {"id": "bass", "instrumentType": "BASS", "url": "https://example.invalid/bass.wav"}])"));
    }

    // Two stems whose originals are local files.
    SongTrackList localTracks()
    {
        juce::Array<juce::var> list;
        for (const char* id : { "keys", "bass" })
        {
            const auto file = root.getChildFile (juce::String (id) + ".wav");
            EXPECT_TRUE (file.replaceWithText ("original"));
            auto* stem = new juce::DynamicObject();
            stem->setProperty ("id", id);
            stem->setProperty ("instrumentType", "MELODIC");
            stem->setProperty ("url", "file://" + file.getFullPathName());
            list.add (juce::var (stem));
        }
        return SongTrackList::fromList (list);
    }

    // A folder of this process's own: the cases run in parallel processes that share the system's
    // temporary folder.
    test::TempFolder temp;
    const juce::File root { temp / "song-loads" };
    RecordingEngine engine;
    CountInState countInState;
    std::atomic<bool> countJumpArmed { false };
    EngineGraph graph;
    std::mutex postedLock;
    std::deque<std::function<void()>> posted;
    SongLoads loads { engine, graph, loadClient() };
};
} // namespace

// A completion whose ticket a newer load took is dropped (on the stretch cache's road the look for
// its files, first); the same load again is installed and answered, on the song load's road at
// once and on the stretch cache's a turn later.
TEST_F (SongLoadsAlone, ALoadIsInstalledOnlyUnderTheNewestTicket)
{
    ASSERT_TRUE (root.createDirectory());
    const struct
    {
        const char* name;
        std::function<void()> start;
        bool postsAnswer;
        const char* droppedLine;
    } rows[] = {
        { "song load", [this] { loads.loadSession (songRequest ("a", juce::JSON::parse ("[]"))); }, false,
          "" },
        { "stretch cache",
          [this]
          {
              loads.setPendingLoad (120.0, cachedTracks (48000.0, true, "a"));
              ASSERT_TRUE (loads.activateFromStretchCache (songRequest ("a", {}, 132.0)));
          },
          true, "activateFromStretchCache: superseded (ticket " },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        engine.events.clear();
        engine.readyMarks = 0;

        row.start();
        const auto stale = nextPosted();
        ASSERT_TRUE (stale != nullptr);
        // A newer LOAD_SONG without tracks answers at once and takes the ticket.
        loads.loadSession (songRequest ("b", {}));
        ASSERT_EQ (engine.eventsOf ("SESSION_LOADED").size(), 1u);
        stale();
        EXPECT_EQ (engine.readyMarks, 0);
        EXPECT_EQ (engine.eventsOf ("SESSION_LOADED").size(), 1u);
        if (*row.droppedLine != 0)
            EXPECT_TRUE (engine.logged (row.droppedLine));

        row.start();
        ASSERT_TRUE (runPostedUntil ([this] { return engine.readyMarks > 0; }));
        EXPECT_EQ (engine.readyMarks, 1);
        const auto answers = engine.eventsOf ("SESSION_LOADED");
        ASSERT_EQ (answers.size(), 2u);
        EXPECT_EQ (answers[1].first.getProperty ("songId", {}).toString(), "a");
        EXPECT_EQ (answers[1].second, row.postsAnswer);
        EXPECT_EQ (engine.activeId, "a");
        EXPECT_EQ (loads.getCurrentSongIdForStretch(), "a");
        EXPECT_EQ (loads.getPeaksTicket(), loads.getLoadTicket());
    }
}

TEST_F (SongLoadsAlone, PeaksAreSentOnlyForTheSongInstalledLast)
{
    loads.loadSession (songRequest ("a", juce::JSON::parse ("[]")));
    const auto installA = nextPosted();
    ASSERT_TRUE (installA != nullptr);
    installA();
    const auto ticketOfA = loads.getPeaksTicket();
    loads.loadSession (songRequest ("b", juce::JSON::parse ("[]")));
    const auto installB = nextPosted();
    ASSERT_TRUE (installB != nullptr);
    installB();
    ASSERT_NE (loads.getPeaksTicket(), ticketOfA);

    WaveformPeaks peaks;
    peaks.peaks = { 0.5f, 0.25f };
    peaks.peaksMin = { -0.5f, -0.25f };
    peaks.peaksMax = { 0.5f, 0.25f };
    loads.finalizePeaks (peaks, ticketOfA);
    EXPECT_TRUE (engine.eventsOf ("WAVEFORM_UPDATE").empty());
    loads.finalizePeaks (peaks, loads.getPeaksTicket());
    const auto updates = engine.eventsOf ("WAVEFORM_UPDATE");
    ASSERT_EQ (updates.size(), 1u);
    EXPECT_EQ (updates[0].first.getProperty ("songId", {}).toString(), "b");
    EXPECT_EQ (updates[0].first.getProperty ("peaks", {}).size(), 2);
}

// A valid stretch of a pending song ends the active song at once and leaves the look for its files
// to the loader, off the message thread: only a complete set of files, of which at least one is
// stretched, is decoded; anything else is loaded from its stems. A request that cannot be served
// from the cache leaves the active song for the caller's normal load. Once looked up, the pending
// tracks are used up either way.
TEST_F (SongLoadsAlone, TheStretchCacheIsUsedOnlyWhenItHoldsTheWholeSong)
{
    const struct
    {
        const char* name;
        std::function<SongTrackList()> tracks;
        double pendingBpm, stretchBpm;
        bool tried, hit;
        const char* line;
    } rows[] = {
        { "every stem at the device rate", [this] { return cachedTracks (48000.0); }, 120.0, 132.0, true, true, "Full HIT for song (2 tracks, sr=48000)" },
        { "every stem at 44.1 kHz", [this] { return cachedTracks (44100.0); }, 120.0, 132.0, true, true, "Full HIT for song (2 tracks, sr=44100)" },
        { "one stem not cached", [this] { return cachedTracks (48000.0, false); }, 120.0, 132.0, true, false,
          "no cache found at any sample rate" },
        { "the song's own tempo and key", [this] { return localTracks(); }, 120.0, 0.0, true, false, "no-op" },
        { "no pending tempo", [this] { return cachedTracks (48000.0); }, 0.0, 132.0, false, false, "SKIP (pendingBpm=0)" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ASSERT_TRUE (root.deleteRecursively());
        ASSERT_TRUE (root.createDirectory());
        engine.activeId = "playing";
        engine.resets = 0;
        engine.events.clear();
        const auto ticket = loads.getLoadTicket();

        loads.setPendingLoad (row.pendingBpm, row.tracks());
        EXPECT_EQ (loads.activateFromStretchCache (songRequest ("song", {}, row.stretchBpm)), row.tried);
        // Nothing is looked at on this thread: the old song ends at once, or stays for the normal load.
        EXPECT_EQ (engine.resets, row.tried ? 1 : 0);
        EXPECT_EQ (engine.activeId, juce::String (row.tried ? "" : "playing"));
        EXPECT_EQ (loads.getLoadTicket(), row.tried ? ticket + 1 : ticket);
        EXPECT_EQ (! loads.songTracks.listed, row.tried);
        if (! row.tried)
        {
            EXPECT_TRUE (engine.logged (row.line));
            continue;
        }
        // The look's answer, then the cached files' decode or the stems' load, each to its end.
        ASSERT_TRUE (runPostedUntil ([this] { return ! engine.eventsOf ("SESSION_LOADED").empty(); }));
        EXPECT_TRUE (engine.logged (row.line));
        EXPECT_EQ (engine.resets, 1) << "the old song ended once";
        EXPECT_EQ (loads.getLoadTicket(), row.hit ? ticket + 1 : ticket + 2);
        const auto answer = engine.eventsOf ("SESSION_LOADED").front().first;
        EXPECT_EQ (answer.getProperty ("songId", {}).toString(), "song");
        EXPECT_EQ ((bool) answer.getProperty ("wasPreStretched", false), row.hit) << juce::JSON::toString (answer);
    }
}
