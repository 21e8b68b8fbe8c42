// Requests whose sizes a real front end never sends, through the whole program (`--bridge-stdio`,
// no audio device): each is refused or clamped with its "[BRIDGE-LIMIT]" line and the program goes
// on answering; the transport without a device, also right after a mix export; a reader of the
// events that stops reading.
#include "EndedProgram.h"
#include "ProgramProcess.h"
#include "TypedSongEvents.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int answerMs = 30000; // only catches a hang

juce::File writeStem (const TempFolder& temp, const juce::String& name, double seconds)
{
    juce::AudioBuffer<float> buffer (2, (int) (seconds * 48000.0));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, 0.25f * std::sin ((float) i * 0.05f));
    const auto file = temp / name;
    EXPECT_TRUE (writeAudioFile (file, buffer, 48000.0, FixtureFormat::wav16));
    return file;
}

juce::var track (const juce::String& id, const juce::File& file)
{
    return makeObject ({ { "id", id }, { "name", "stem" }, { "url", file.getFullPathName() }, { "instrumentType", "DRUMS" } });
}

juce::Array<juce::var> repeated (int count, const juce::var& element)
{
    juce::Array<juce::var> list;
    list.ensureStorageAllocated (count);
    for (int i = 0; i < count; ++i)
        list.add (element);
    return list;
}

juce::var with (juce::var request, const char* key, const juce::var& value)
{
    auto copy = juce::JSON::parse (juce::JSON::toString (request, true));
    copy.getDynamicObject()->setProperty (key, value);
    return copy;
}

// The peak resident size of the child of this test that runs the program, in MiB; 0 when there is
// none. The test starts one program at a time.
int64_t programPeakMiB()
{
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        if (! entry.getFileName().containsOnly ("0123456789"))
            continue;
        const auto stat = entry.getChildFile ("stat").loadFileAsString();
        const auto ppid = stat.fromLastOccurrenceOf (")", false, false).trim().fromFirstOccurrenceOf (" ", false, false).getIntValue();
        if (ppid != (int) ::getpid() || ! stat.contains ("(quorvelle)"))
            continue;
        for (const auto& line : juce::StringArray::fromLines (entry.getChildFile ("status").loadFileAsString()))
            if (line.startsWith ("VmHWM:"))
                return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue() / 1024;
    }
    return 0;
}

// The SESSION_LOADED events from `from` on, once a marker load sent after everything else has been
// answered: every load before it has answered or never will.
std::vector<juce::var> loadsAnsweredBefore (ProgramProcess& program, size_t from, const juce::String& marker)
{
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", marker }, { "tracks", juce::Array<juce::var>() } }));
    const auto end = program.waitForEvent ([&marker] (const juce::var& e)
                                           { return actionOf (e) == "SESSION_LOADED" && e["songId"].toString() == marker; }, answerMs, from);
    EXPECT_TRUE (end.has_value()) << program.stderrText();
    std::vector<juce::var> loads;
    const auto events = program.events();
    for (size_t i = from; end.has_value() && i < *end; ++i)
        if (actionOf (events[i]) == "SESSION_LOADED")
            loads.push_back (events[i]);
    return loads;
}
} // namespace

// Each row is a one-stem song with one field made hostile: what the program logs, whether the
// song loads (and with how many stems), which track is refused, and the program's peak memory.
TEST (BoundedPayloadsE2E, SongRequestsOverTheirBoundsAreRefusedOrClamped)
{
    TempFolder temp;
    const auto stem = writeStem (temp, "stem.wav", 1.0);
    const auto id256 = juce::String::repeatedString ("i", 256), id257 = juce::String::repeatedString ("i", 257);

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();

    const auto song = makeObject ({ { "action", "LOAD_SONG" }, { "songId", "s" }, { "bpm", 120 }, { "tracks", juce::Array<juce::var> { track ("a", stem) } } });
    const auto twoStems = juce::Array<juce::var> { track ("a", stem), track (id257, stem) };
    const auto beat = makeObject ({ { "time", 0.5 }, { "beatNum", 1 } });

    struct Row
    {
        const char* name;
        juce::var request;
        std::string logged;       // a fragment of the refusal's line on stderr
        int loadedTracks;         // -1: no load
        juce::String refusedTrack; // a track answered with TRACK_LOAD_ERROR
        double duration = 1.0;    // SESSION_LOADED's audioDuration: the stem's second and its lead pad
    };
    const std::vector<Row> rows {
        // 1e9 s of lead pad took every byte it could (and 1e5 s, 3 GB). The lead pad is silence put
        // ahead of every stem, so the song lasts the stem's second and the pad's 60 s cap.
        { "lead pad", with (song, "audioLeadPadSec", 1.0e9), "LOAD_SONG.audioLeadPadSec len=1000000000 cap=60 (clamped)", 1, {}, 61.0 },
        { "lead pad at the cap", with (song, "audioLeadPadSec", 60.0), "", 1, {}, 61.0 },
        // 1e8 bars computed 1e8 waveform peaks.
        { "bars", with (song, "numBars", 100'000'000), "LOAD_SONG.numBars len=100000000 cap=10000", 1, {} },
        { "track id at the cap", with (song, "tracks", juce::Array<juce::var> { track ("a", stem), track (id256, stem) }), "", 2, {} },
        { "track id over the cap", with (song, "tracks", twoStems), "LOAD_SONG.tracks.id len=257 cap=256", 1, id257 },
        { "song id over the cap", with (song, "songId", id257), "LOAD_SONG.songId len=257 cap=256", -1, {} },
        { "beat map", with (song, "beatmap", repeated (100'001, beat)), "LOAD_SONG.beatmap len=100001 cap=100000", -1, {} },
        { "peak tracks", with (song, "peakTracks", repeated (513, track ("a", stem))), "LOAD_SONG.peakTracks len=513 cap=512", -1, {} },
        { "MIDI cues", with (song, "midiCues", repeated (20'001, makeObject ({ { "time", 1.0 } }))), "LOAD_SONG.midiCues len=20001 cap=20000", -1, {} },
    };

    int marker = 0;
    for (const auto& row : rows)
    {
        const auto from = program.lines().size();
        program.send (row.request);
        if (row.loadedTracks < 0)
            EXPECT_TRUE (loadsAnsweredBefore (program, from, "marker-" + juce::String (++marker)).empty()) << row.name;
        else
        {
            // A later load would cancel this one: its answer is awaited first.
            const auto loaded = program.waitForAction ("SESSION_LOADED", answerMs, from);
            ASSERT_TRUE (loaded.has_value()) << row.name << "\n" << program.stderrText();
            EXPECT_EQ ((int) program.events()[*loaded]["trackCount"], row.loadedTracks) << row.name;
            EXPECT_NEAR ((double) program.events()[*loaded]["audioDuration"], row.duration, 1.0e-3) << row.name;
        }
        if (! row.logged.empty())
        {
            EXPECT_TRUE (program.waitForStderr ("[BRIDGE-LIMIT] payload rechazado: " + row.logged, answerMs)) << row.name;
        }

        std::vector<juce::String> refused;
        const auto events = program.events();
        for (size_t i = from; i < events.size(); ++i)
            if (const auto e = typedSongEvent (events[i]); actionOf (e) == "TRACK_LOAD_ERROR")
                refused.push_back (e["trackId"].toString());
        if (row.refusedTrack.isEmpty())
            EXPECT_TRUE (refused.empty()) << row.name;
        else
            EXPECT_EQ (refused, std::vector<juce::String> { row.refusedTrack }) << row.name;

        // A gigabyte is far above one second of stems and a minute of lead pad.
        const auto peak = programPeakMiB();
        ASSERT_GT (peak, 0) << "the program's peak memory could not be read";
        EXPECT_LT (peak, 1024) << row.name;
        std::printf ("%-24s program peak %lld MiB\n", row.name, (long long) peak);
    }

    // A preload with a song id over the cap is refused the same way: no preload starts.
    const auto from = program.lines().size();
    program.send (makeObject ({ { "action", "PRELOAD_SONG" }, { "songId", id257 }, { "tracks", juce::Array<juce::var> { track ("a", stem) } } }));
    EXPECT_TRUE (program.waitForStderr ("[BRIDGE-LIMIT] payload rechazado: PRELOAD_SONG.songId len=257 cap=256", answerMs));
    loadsAnsweredBefore (program, from, "after-preload");
    for (const auto& e : program.events())
        EXPECT_NE (actionOf (typedSongEvent (e)), "PRELOAD_PROGRESS");
}

// Lists past their caps in the requests that carry them are refused at once with their line (and
// SET_BUS_ROUTING with its AUDIO_CONFIG_ERROR); the program answers the next request.
TEST (BoundedPayloadsE2E, ListsOverTheirCapsAreRefused)
{
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();

    auto* routes = new juce::DynamicObject();
    const juce::var routing (routes);
    for (int i = 0; i < 257; ++i)
        routes->setProperty ("route" + juce::String (i), makeObject ({ { "channels", juce::Array<juce::var> { 0, 1 } } }));

    // 100,000 named routes kept the line's parser busy for seconds before the row even ran.
    std::string hugeRouting = R"({"action":"SET_BUS_ROUTING","routing":{"r0":0)";
    for (int i = 1; i < 100'000; ++i)
        hugeRouting += ",\"r" + std::to_string (i) + "\":0";
    hugeRouting += "}}";
    // A million-entry beat map took about five seconds to parse before the row could refuse it.
    std::string hugeBeatmap = R"({"action":"LOAD_SONG","songId":"b","tracks":[],"beatmap":[{"time":0.5,"beatNum":1})";
    for (int i = 1; i < 1'000'000; ++i)
        hugeBeatmap += R"(,{"time":0.5,"beatNum":1})";
    hugeBeatmap += "]}";

    struct Row
    {
        juce::var request; // or, when void, the line
        std::string logged;
        std::string line {};
    };
    const std::vector<Row> rows {
        { makeObject ({ { "action", "SET_BUS_ROUTING" }, { "routing", routing } }), "SET_BUS_ROUTING.routing len=257 cap=256" },
        { {}, "JSON object len>10000 cap=10000", hugeRouting },
        { {}, "JSON array len>131072 cap=131072", hugeBeatmap },
        { makeObject ({ { "action", "UPDATE_MIDI_CUES" }, { "cues", repeated (20'001, makeObject ({ { "time", 1.0 } })) } }),
          "UPDATE_MIDI_CUES.cues len=20001 cap=20000" },
        { makeObject ({ { "action", "SET_TIME_SIGNATURE_MAP" }, { "map", repeated (10'001, makeObject ({ { "time", 0 } })) } }),
          "SET_TIME_SIGNATURE_MAP.map len=10001 cap=10000" },
        { makeObject ({ { "action", "SET_CUE_BEATMAP" }, { "times", repeated (100'001, 0.5) } }), "SET_CUE_BEATMAP.times len=100001 cap=100000" },
        { makeObject ({ { "action", "UPDATE_LIVE_BEATMAP" }, { "beatmap", repeated (100'001, makeObject ({ { "time", 0.5 } })) } }),
          "UPDATE_LIVE_BEATMAP.beatmap len=100001 cap=100000" },
        { makeObject ({ { "action", "UPDATE_SECTIONS" }, { "sections", repeated (10'001, makeObject ({ { "name", "A" } })) } }),
          "UPDATE_SECTIONS.sections len=10001 cap=10000" },
    };
    for (const auto& row : rows)
    {
        const auto from = program.lines().size();
        if (row.request.isVoid())
            program.send (row.line);
        else
            program.send (row.request);
        program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
        EXPECT_TRUE (program.waitForStderr ("[BRIDGE-LIMIT] payload rechazado: " + row.logged, answerMs)) << row.logged;
        EXPECT_TRUE (program.waitForEvent ([] (const juce::var& v) { return v["status"].toString() == "CONNECTED"; }, answerMs, from).has_value());
    }

    const auto error = program.waitForEvent ([] (const juce::var& line)
                                             { return actionOf (typedDeviceEvent (line)) == "AUDIO_CONFIG_ERROR"; }, answerMs);
    ASSERT_TRUE (error.has_value());
    EXPECT_EQ (typedDeviceEvent (program.events()[*error])["operation"].toString(), "setBusRouting");
}

// Without a device, each PAUSE and STOP waited about a second for an audio block that never came;
// a burst of them is now answered at once (the bound only catches that wait: 60 pairs took over a
// minute). A SEEK past the end stops the transport, as it does with a device.
TEST (BoundedPayloadsE2E, TheTransportWaitsForNoDeviceThatIsNotThere)
{
    TempFolder temp;
    const auto stem = writeStem (temp, "stem.wav", 2.0);
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    auto from = program.lines().size();
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "s" }, { "tracks", juce::Array<juce::var> { track ("a", stem) } } }));
    ASSERT_TRUE (program.waitForAction ("SESSION_LOADED", answerMs, from).has_value()) << program.stderrText();

    const auto transport = [] (const char* command, double position = 0.0)
    {
        return makeObject ({ { "action", "TRANSPORT_CONTROL" }, { "command", command }, { "position", position } });
    };
    std::string burst;
    for (int i = 0; i < 60; ++i)
        for (const auto* command : { "PLAY", "PAUSE", "PLAY", "STOP" })
            burst += juce::JSON::toString (transport (command), true).toStdString() + "\n";
    from = program.lines().size();
    program.send (burst + R"({"action":"TEST_CONNECTION"})");
    EXPECT_TRUE (program.waitForEvent ([] (const juce::var& v) { return v["status"].toString() == "CONNECTED"; }, answerMs, from).has_value());

    program.send (transport ("PLAY"));
    ASSERT_TRUE (program.waitForEvent ([] (const juce::var& v) { return actionOf (v) == "PLAYBACK_UPDATE" && (bool) v["isPlaying"]; },
                                       answerMs, program.lines().size()).has_value());
    from = program.lines().size();
    program.send (transport ("SEEK", 100.0));
    EXPECT_TRUE (program.waitForEvent ([] (const juce::var& v) { return actionOf (v) == "PLAYBACK_UPDATE" && ! (bool) v["isPlaying"]; },
                                       answerMs, from).has_value());
}

// Without a device the export's render thread was the last to render: the transport's commands sent
// right after the export's final event are carried out in order, where a PLAY used to wait for a
// block that never came and the song stayed stopped.
TEST (BoundedPayloadsE2E, TheTransportTakesTheCommandsSentRightAfterAnExport)
{
    TempFolder temp;
    const auto stem = writeStem (temp, "stem.wav", 8.0);
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    auto from = program.lines().size();
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "s" }, { "tracks", juce::Array<juce::var> { track ("a", stem) } } }));
    ASSERT_TRUE (program.waitForAction ("SESSION_LOADED", answerMs, from).has_value()) << program.stderrText();

    const auto command = [] (const char* name, double position = 0.0)
    {
        return juce::JSON::toString (makeObject ({ { "action", "TRANSPORT_CONTROL" }, { "command", name }, { "position", position } }), true)
            .toStdString();
    };
    const auto exportEnded = [] (const juce::var& line)
    {
        using namespace typed_device_events_detail;
        juce::MemoryOutputStream bytes;
        const auto* message = typedMessageOf (line, bytes);
        return message != nullptr
            && (message->payload_as_ExportMixCompleteEvent() != nullptr || message->payload_as_ExportMixErrorEvent() != nullptr
                || message->payload_as_ExportMixCancelledEvent() != nullptr);
    };
    const auto update = [] (bool playing, double time)
    {
        return [=] (const juce::var& v)
        {
            return actionOf (v) == "PLAYBACK_UPDATE" && (bool) v["isPlaying"] == playing && std::abs ((double) v["time"] - time) < 1.0e-3;
        };
    };

    const struct
    {
        const char* name;
        std::vector<std::string> commands;
        bool playing;
        double time;
    } cases[] = {
        { "play", { command ("PLAY") }, true, 0.0 },
        { "play, seek", { command ("PLAY"), command ("SEEK", 2.5) }, true, 2.5 },
        { "play, seek, pause", { command ("PLAY"), command ("SEEK", 2.5), command ("PAUSE") }, false, 2.5 },
        { "play, pause, seek, resume", { command ("PLAY"), command ("PAUSE"), command ("SEEK", 2.5), command ("RESUME") }, true, 2.5 },
        { "play, seek, stop, play", { command ("PLAY"), command ("SEEK", 2.5), command ("STOP"), command ("PLAY") }, true, 0.0 },
    };
    int exports = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        from = program.lines().size();
        program.send (makeObject ({ { "action", "EXPORT_MIX" }, { "songId", "s" }, { "folder", temp.folder().getFullPathName() },
                                    { "filename", "mix" + juce::String (++exports) + ".wav" }, { "format", "wav" },
                                    { "sourceStartTimeSec", 0 }, { "sourceEndTimeSec", 2 } }));
        ASSERT_TRUE (program.waitForEvent (exportEnded, answerMs, from).has_value()) << program.stderrText();
        ASSERT_TRUE ((temp / ("mix" + juce::String (exports) + ".wav")).existsAsFile()) << "the export completed";

        std::string burst;
        for (const auto& line : c.commands)
            burst += line + "\n";
        from = program.lines().size();
        program.send (burst.substr (0, burst.size() - 1));
        EXPECT_TRUE (program.waitForEvent (update (c.playing, c.time), answerMs, from).has_value())
            << "the last PLAYBACK_UPDATE: " << juce::JSON::toString (program.events().back(), true);

        from = program.lines().size();
        program.send (command ("STOP"));
        ASSERT_TRUE (program.waitForEvent (update (false, 0.0), answerMs, from).has_value()) << program.stderrText();
    }
}

//==============================================================================
namespace
{
// The program with its event stream on a pipe that the test stops reading when it chooses.
class UnreadProgram
{
public:
    UnreadProgram()
    {
        int in[2], out[2], err[2];
        if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0 || ::pipe2 (err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
        posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
        posix_spawn_file_actions_adddup2 (&actions, err[1], 2);
        auto path = ProgramProcess::programPath();
        std::string flag = "--bridge-stdio";
        char* argv[] = { path.data(), flag.data(), nullptr };
        auto variables = ProgramProcess::environmentWith();
        std::vector<char*> envp;
        for (auto& v : variables)
            envp.push_back (v.data());
        envp.push_back (nullptr);
        if (posix_spawn (&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy (&actions);
        ::close (in[0]);
        ::close (out[1]);
        ::close (err[1]);
        stdinFd = in[1];
        stdoutFd = out[0];
        stderrFd = err[0];
        errReader = std::thread ([this] { collect (stderrFd, errText, nullptr); });
        outReader = std::thread ([this] { collect (stdoutFd, outText, &reading); });
    }

    ~UnreadProgram()
    {
        reading = true;
        if (stdinFd >= 0)
            ::close (stdinFd);
        int status = 0;
        for (int i = 0; i < 3000 && pid > 0 && ::waitpid (pid, &status, WNOHANG) == 0; ++i)
            juce::Thread::sleep (10);
        if (pid > 0 && ::waitpid (pid, &status, WNOHANG) == 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
        }
        errReader.join();
        outReader.join();
        ::close (stdoutFd);
        ::close (stderrFd);
    }

    void send (const juce::var& payload)
    {
        const auto text = juce::JSON::toString (payload, true).toStdString() + "\n";
        for (size_t done = 0; done < text.size();)
        {
            const auto n = ::write (stdinFd, text.data() + done, text.size() - done);
            if (n <= 0)
                return;
            done += (size_t) n;
        }
    }

    // While false, the event stream is not read (a read already waiting takes one more piece).
    std::atomic<bool> reading { true };

    // Waits until `fragment` has come `times` times on the event stream or on stderr.
    bool waitFor (const std::string& fragment, bool inEvents, int timeoutMs, int times = 1)
    {
        for (int waited = 0; waited < timeoutMs; waited += 20)
        {
            if (count (fragment, inEvents) >= times)
                return true;
            juce::Thread::sleep (20);
        }
        return false;
    }

    int count (const std::string& fragment, bool inEvents) const
    {
        const std::scoped_lock sl (lock);
        const auto& text = inEvents ? outText : errText;
        int n = 0;
        for (auto at = text.find (fragment); at != std::string::npos; at = text.find (fragment, at + fragment.size()))
            ++n;
        return n;
    }

    std::string stderrText() const
    {
        const std::scoped_lock sl (lock);
        return errText;
    }

private:
    void collect (int fd, std::string& into, const std::atomic<bool>* gate)
    {
        char buffer[65536];
        for (;;)
        {
            if (gate != nullptr && ! gate->load())
            {
                juce::Thread::sleep (5);
                continue;
            }
            const auto n = ::read (fd, buffer, sizeof (buffer));
            if (n <= 0)
                return;
            const std::scoped_lock sl (lock);
            into.append (buffer, (size_t) n);
        }
    }

    pid_t pid = -1;
    int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
    mutable std::mutex lock;
    std::string outText, errText;
    std::thread outReader, errReader;
};
} // namespace

// A song plays (its transport updates carry sixteen stem ids of 256 bytes, about 270 KB/s) while
// nobody reads the event stream: the program still handles every request (their stderr lines
// come), and once the stream is read again every answer is there and the dropped updates were
// counted. Before, the first write to the full pipe held the message thread.
TEST (BoundedPayloadsE2E, AReaderThatStopsReadingDoesNotStopTheProgram)
{
    TempFolder temp;
    const auto stem = writeStem (temp, "stem.wav", 60.0);
    juce::Array<juce::var> tracks;
    for (int i = 0; i < 16; ++i)
        tracks.add (track (juce::String::repeatedString (juce::String::toHexString (i), 256).substring (0, 256), stem));

    UnreadProgram program;
    ASSERT_TRUE (program.waitFor ("BACKEND_READY", true, startupMs)) << program.stderrText();
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "s" }, { "tracks", tracks } }));
    ASSERT_TRUE (program.waitFor ("SESSION_LOADED", true, answerMs)) << program.stderrText();
    program.send (makeObject ({ { "action", "TRANSPORT_CONTROL" }, { "command", "PLAY" } }));
    ASSERT_TRUE (program.waitFor ("\"isPlaying\":true", true, answerMs)) << program.stderrText();

    program.reading = false;
    juce::Thread::sleep (2000); // the updates fill the pipe's 64 KB many times over
    constexpr int pairs = 20, pings = 5;
    for (int i = 0; i < pairs; ++i)
    {
        program.send (makeObject ({ { "action", "TRANSPORT_CONTROL" }, { "command", "PAUSE" } }));
        program.send (makeObject ({ { "action", "TRANSPORT_CONTROL" }, { "command", "RESUME" } }));
    }
    for (int i = 0; i < pings; ++i)
        program.send (makeObject ({ { "action", "TEST_CONNECTION" } }));
    EXPECT_TRUE (program.waitFor ("AudioEngine: Resume called", false, answerMs, pairs + 0)) << program.stderrText();
    EXPECT_EQ (program.count ("\"status\":\"CONNECTED\"", true), 0) << "the stream was read after all";

    program.reading = true;
    EXPECT_TRUE (program.waitFor ("\"status\":\"CONNECTED\"", true, answerMs, pings));
    EXPECT_TRUE (program.waitFor ("[STDIO-BRIDGE] reader behind: dropped ", false, answerMs)) << program.stderrText();
}
} // namespace quorvelle::test
