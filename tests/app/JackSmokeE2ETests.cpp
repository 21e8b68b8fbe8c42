// The program on a real JACK server without hardware (jackd's dummy backend, 48 kHz, 256 frames, 8
// playback ports): start-up opens it by default, the device list shows it, the program's first two
// ports are connected to the first two playback ports, it plays silence without a session, and the
// next start with the same HOME takes the fast path over the saved device state and plays a song
// through it. When the server goes away the program reports the loss and pauses the song, and when
// a server of the same name comes back it reconnects to it and the song is heard through its first
// two playback ports again, restart after restart. A
// start while no server runs saves no device state, and an old state that names no device gives
// way to the server once it runs.
#include "BusyLoad.h"
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "JackRecording.h"
#include "ProgramProcess.h"
#include "TypedDeviceEvents.h"

#include "platform/Utf8Text.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <optional>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_data_structures/juce_data_structures.h>

namespace quorvelle::test
{
namespace
{
constexpr int startupMs = 45000;
constexpr int eventMs = 30000;
// A reconnect, from the moment the server answers to AUDIO_DEVICE_RECONNECTED: the reconnect poller
// looks every 2 s, and its reopen of the device then takes about 0.1 s; the bound gives the reopen
// 10 s, so it only catches a hang.
constexpr double reconnectBoundMs = 2000.0 + 10000.0;

std::optional<juce::var> firstDeviceList (const ProgramProcess& program)
{
    for (const auto& line : program.events())
        if (const auto event = typedDeviceEvent (line); actionOf (event) == "AUDIO_DEVICES_LIST")
            return event;
    return std::nullopt;
}

bool bothPortsConnected()
{
    return waitForJackConnections ({ { "quorvelle:out_1", "system:playback_1" }, { "quorvelle:out_2", "system:playback_2" } });
}

bool isLost (const juce::var& line) { return actionOf (typedDeviceEvent (line)) == "AUDIO_DEVICE_LOST"; }

bool isReconnectedToSystem (const juce::var& line)
{
    return actionOf (line) == "AUDIO_DEVICE_RECONNECTED" && line.getProperty ("device", {}).toString() == "system";
}

// The song the sound checks play: one stereo stem, a 1 kHz sine of amplitude 0.25 on both channels
// for two minutes, which the mixer's defaults (every gain at 0 dB) send as it is to both outputs.
constexpr double rate = 48000.0, toneHz = 1000.0, toneLevel = 0.25;

juce::File writeToneStem (const TempFolder& temp)
{
    const auto file = temp / "tone.wav";
    EXPECT_TRUE (writeAudioFile (file, makeSine (2, (int) (120 * rate), rate, toneHz, (float) toneLevel), rate, FixtureFormat::wav16));
    return file;
}

double latestSongTime (const ProgramProcess& program, size_t from, bool playing)
{
    double time = -1.0;
    const auto events = program.events();
    for (size_t i = from; i < events.size(); ++i)
        if (actionOf (events[i]) == "PLAYBACK_UPDATE" && (bool) events[i].getProperty ("isPlaying", false) == playing)
            time = (double) events[i].getProperty ("time", -1.0);
    return time;
}

// Loads the tone stem with the count-in, the click and the spoken cues off: the outputs carry the stem alone.
testing::AssertionResult loadTone (ProgramProcess& program, const juce::File& stem)
{
    program.send (std::string (R"({"action":"SET_COUNT_IN","enabled":false})"));
    program.send (std::string (R"({"action":"SET_METRONOME_MUTE","muted":true})"));
    program.send (std::string (R"({"action":"SET_GUIDE_MUTE","muted":true})"));
    const auto from = program.lines().size();
    const auto track = makeObject ({ { "id", "tone" }, { "name", "tone" }, { "url", stem.getFullPathName() }, { "instrumentType", "KEYS" } });
    program.send (makeObject ({ { "action", "LOAD_SONG" }, { "songId", "tone" }, { "bpm", 120 }, { "tracks", juce::Array<juce::var> { track } } }));
    if (! program.waitForAction ("SESSION_LOADED", eventMs, from).has_value())
        return testing::AssertionFailure() << "the tone song did not load\n" << program.stderrText();
    return testing::AssertionSuccess();
}

// Sends `command` (PLAY or RESUME), waits until the song time moves, records the program's first
// two outputs until they have sounded for two seconds and checks that both carry the tone at its
// level and nothing else, while the song time went on by the recording's length. A device opened
// without being started, or a client made without its process callback, connects its ports and
// plays silence.
testing::AssertionResult toneHeard (ProgramProcess& program, const char* command, const juce::String& name)
{
    const auto from = program.lines().size();
    program.send (makeObject ({ { "action", "TRANSPORT_CONTROL" }, { "command", command } }));
    const auto moving = program.waitForEvent ([] (const juce::var& e)
                                              { return actionOf (e) == "PLAYBACK_UPDATE" && (bool) e.getProperty ("isPlaying", false); },
                                              eventMs, from);
    if (! moving.has_value())
        return testing::AssertionFailure() << command << " did not start the song\n" << program.stderrText();
    const auto startTime = (double) program.events()[*moving].getProperty ("time", -1.0);

    JackTap tap (30.0);
    if (! tap.running())
        return testing::AssertionFailure() << "no recorder on the server for " << name;
    if (! tap.waitFor ([&] { return tap.soundFrames() >= (size_t) (2.0 * rate); }))
        return testing::AssertionFailure() << "the outputs did not sound for two seconds in " << name << ": " << tap.soundFrames()
                                           << " frames of " << tap.recorded();
    tap.stop();
    const auto recordedFrom = program.lines().size();
    if (! program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE"; }, eventMs, recordedFrom).has_value())
        return testing::AssertionFailure() << "no playback update after the recording";
    const auto endTime = latestSongTime (program, recordedFrom, true);
    if (endTime < startTime + 1.0)
        return testing::AssertionFailure() << "the song time went from " << startTime << " s to " << endTime << " s over a two-second recording";

    const auto sound = tap.sound();
    if (sound.size() != 2)
        return testing::AssertionFailure() << "the recording of " << name << " has " << sound.size() << " channels";
    // Half a second from 50 ms after the sound starts, in windows of 10 ms (ten periods): the tone's
    // level in the middle window of them. A period the server dropped on a loaded machine breaks the
    // tone's phase within one window only.
    const size_t start = (size_t) (0.05 * rate), window = (size_t) (0.01 * rate), windows = 50;
    for (size_t c = 0; c < 2; ++c)
    {
        if (sound[c].size() < start + windows * window)
            return testing::AssertionFailure() << "output " << c + 1 << " sounds for " << sound[c].size() << " samples only";
        std::vector<double> levels;
        for (size_t w = 0; w < windows; ++w)
            levels.push_back (toneAmplitude (sound[c], start + w * window, window, toneHz, rate));
        std::sort (levels.begin(), levels.end());
        const auto amplitude = levels[windows / 2], rms = rmsOf (sound[c], start, windows * window);
        std::printf ("%s: output %d tone %.4f (windows %.4f..%.4f), rms %.4f\n", name.toRawUTF8(), (int) c + 1, amplitude, levels.front(),
                     levels.back(), rms);
        if (std::abs (amplitude - toneLevel) > 0.01 || std::abs (rms - toneLevel / std::sqrt (2.0)) > 0.01)
            return testing::AssertionFailure() << "output " << c + 1 << " carries the tone at " << amplitude << " (rms " << rms << "), not "
                                               << toneLevel;
    }
    return testing::AssertionSuccess();
}

// Whether a client of this name is on the server (clients without ports included), asked through a
// client of the test's own; nullopt when that client could not open.
std::optional<bool> clientOnServer (const char* name)
{
    jack_status_t status {};
    auto* probe = jack_client_open ("smoke-probe", JackNoStartServer, &status);
    if (probe == nullptr)
        return std::nullopt;
    char* uuid = jack_get_uuid_for_client_name (probe, name);
    const bool found = uuid != nullptr;
    if (uuid != nullptr)
        jack_free (uuid);
    jack_client_close (probe);
    return found;
}

// The sound cards the system lists in `cardsFile` (the kernel's /proc/asound/cards): one line
// " N [ID             ]: driver - name" for each card, followed by a line of its long name, or the
// one line "--- no soundcards ---". A missing file, as on a machine without the kernel's sound
// drivers, lists none. The file is read to its end as bytes: /proc reports a size of 0.
std::vector<juce::String> soundCardsIn (const std::string& cardsFile)
{
    std::vector<juce::String> cards;
    std::ifstream in (cardsFile);
    for (std::string line; std::getline (in, line);)
    {
        const auto first = line.find_first_not_of (' ');
        if (first == std::string::npos || ! std::isdigit ((unsigned char) line[first]))
            continue;
        const auto index = line.find_first_not_of ("0123456789", first);
        if (index != std::string::npos && line.compare (index, 2, " [") == 0)
            cards.push_back (platform::textFromBytes (line).trim());
    }
    return cards;
}

// Waits for a typed DEBUG_LOG line that starts with `start`.
bool waitForLog (ProgramProcess& program, const juce::String& start)
{
    return program.waitForEvent ([&] (const juce::var& line)
    {
        const auto event = typedDeviceEvent (line);
        return actionOf (event) == "DEBUG_LOG" && event.getProperty ("message", {}).toString().startsWith (start);
    }, eventMs).has_value();
}
} // namespace

TEST (JackSmokeE2E, DefaultStartOpensTheServerConnectsTwoPortsPlaysSilenceAndTheNextStartTakesTheFastPath)
{
    TempFolder temp;
    DummyJackServer server (temp / "jackd.log");
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();

    {
        EndedProgram program;
        const auto readyIndex = program.waitForAction ("BACKEND_READY", startupMs);
        ASSERT_TRUE (readyIndex.has_value()) << program.stderrText();
        EXPECT_EQ ((double) program.events()[*readyIndex].getProperty ("deviceSampleRate", {}), 48000.0);

        const auto list = firstDeviceList (program);
        ASSERT_TRUE (list.has_value());
        EXPECT_EQ (list->getProperty ("currentDriver", {}).toString(), "JACK");
        EXPECT_EQ (list->getProperty ("currentDevice", {}).toString(), "system");
        EXPECT_EQ (juce::JSON::toString (list->getProperty ("sampleRates", {}), true), "[48000.0]");
        EXPECT_EQ (juce::JSON::toString (list->getProperty ("bufferSizes", {}), true), "[256]");
        EXPECT_EQ ((int) list->getProperty ("maxOutputChannels", {}), 8);

        // The engine connects its ports as it opens the device; the check waits (bounded) for the
        // connections to show.
        EXPECT_TRUE (bothPortsConnected()) << runTool ({ "jack_lsp", "-c" }).value_or ("jack_lsp failed") << program.stderrText() << server.logText();

        // One second of what the program plays without a session: silence. A window of time is what
        // is asked here, so jack_rec takes it, with a ring of 2^20 frames that a busy machine cannot
        // overrun.
        const auto recording = temp / "out.wav";
        ASSERT_TRUE (runTool ({ "jack_rec", "-B", "1048576", "-f", recording.getFullPathName(), "-d", "1", "quorvelle:out_1", "quorvelle:out_2" }).has_value());
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (recording));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->numChannels, 2u);
        EXPECT_GE (reader->lengthInSamples, 40000);
        juce::AudioBuffer<float> samples ((int) reader->numChannels, (int) reader->lengthInSamples);
        ASSERT_TRUE (reader->read (&samples, 0, samples.getNumSamples(), 0, true, true));
        for (int c = 0; c < samples.getNumChannels(); ++c)
            EXPECT_EQ (samples.getMagnitude (c, 0, samples.getNumSamples()), 0.0f) << "channel " << c;

        // The device state is saved after start-up; the program ends once it is.
        EXPECT_TRUE (waitForLog (program, "[INIT-FLOW] saveAudioSettings() done"));

        // The device's watcher lists the server's devices every second while the device runs: the
        // lists go through the device's own client, so the program never has a second client on
        // the server (one beside the device's shares libjack's table of wake-ups with it, and a
        // later device change could open a client that finds a departed client's wake-up there).
        EXPECT_EQ (clientOnServer ("quorvelle"), std::optional<bool> (true));
        for (int look = 0; look < 30; ++look)
        {
            ASSERT_EQ (clientOnServer ("quorvelle-01"), std::optional<bool> (false)) << "a second client after " << look * 100 << " ms";
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
    }

    // The start users make every day after the first: over the saved device state, the same device,
    // its ports connected, and a song heard through it.
    EndedProgram second;
    ASSERT_TRUE (second.waitForAction ("BACKEND_READY", startupMs).has_value()) << second.stderrText();
    EXPECT_TRUE (waitForLog (second, "[INIT-FLOW] FAST PATH: OK")) << second.stderrText();
    const auto secondList = firstDeviceList (second);
    ASSERT_TRUE (secondList.has_value());
    EXPECT_EQ (secondList->getProperty ("currentDriver", {}).toString(), "JACK");
    EXPECT_EQ (secondList->getProperty ("currentDevice", {}).toString(), "system");
    EXPECT_EQ ((int) secondList->getProperty ("maxOutputChannels", {}), 8);
    EXPECT_TRUE (bothPortsConnected()) << runTool ({ "jack_lsp", "-c" }).value_or ("jack_lsp failed");
    ASSERT_TRUE (loadTone (second, writeToneStem (temp)));
    EXPECT_TRUE (toneHeard (second, "PLAY", "second-start"));
}

} // namespace quorvelle::test

namespace quorvelle::test
{
// The cards listed as the kernel lists them, and nothing for a listing of none or a missing file.
TEST (JackSmokeSoundCards, TheSystemsListOfCardsSaysWhetherTheMachineHasOne)
{
    TempFolder temp;
    const struct
    {
        const char* name;
        const char* listing; // nullptr: no file
        std::vector<juce::String> cards;
    } rows[] = {
        { "one card", " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n                      HDA Intel PCH at 0xf7f10000 irq 32\n",
          { "0 [PCH            ]: HDA-Intel - HDA Intel PCH" } },
        { "two cards", " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n                      HDA Intel PCH at 0xf7f10000 irq 32\n"
                       "10 [Device         ]: USB-Audio - USB Audio Device\n                      C-Media USB Audio Device at usb-0000:00:14.0-2\n",
          { "0 [PCH            ]: HDA-Intel - HDA Intel PCH", "10 [Device         ]: USB-Audio - USB Audio Device" } },
        { "no cards", "--- no soundcards ---\n", {} },
        { "an empty listing", "", {} },
        { "no file", nullptr, {} },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto file = temp / (juce::String (row.name).replace (" ", "-") + ".cards");
        if (row.listing != nullptr)
        {
            ASSERT_TRUE (file.replaceWithText (row.listing));
        }
        EXPECT_EQ (soundCardsIn (file.getFullPathName().toStdString()), row.cards);
    }
}

// A start with no server and no card opens nothing, says so in one line, keeps libjack's lines off
// stderr and saves no device state over the file; a
// state an older start saved in that situation (ALSA, no device) gives way to the default choice
// once a server runs. A machine whose system lists a sound card cannot make such a start: the card
// is there to be opened.
TEST (JackSmokeE2E, AStartThatOpenedNothingNeverKeepsTheNextStartOffARunningServer)
{
    if (const auto cards = soundCardsIn ("/proc/asound/cards"); ! cards.empty())
    {
        GTEST_SKIP() << "this machine has a sound card: /proc/asound/cards lists " << cards.front();
    }
    TempFolder temp;
    ::setenv ("JACK_DEFAULT_SERVER", ("quorvelle-absent-" + std::to_string (::getpid())).c_str(), 1);

    juce::File settings;
    {
        EndedProgram program;
        const auto ready = program.waitForAction ("BACKEND_READY", startupMs);
        ASSERT_TRUE (ready.has_value()) << program.stderrText();
        settings = juce::File (program.events()[*ready]["storageRoot"].toString()).getChildFile ("audio-settings.xml");
        EXPECT_TRUE (program.waitForStderr ("AudioEngine: No audio device opened: ALSA lists no output device; no JACK server lists an output",
                                            eventMs))
            << program.stderrText();
        EXPECT_TRUE (waitForLog (program, "[SETTINGS] saveAudioSettings: no device open")) << program.stderrText();
        // The probes for the missing server print nothing of libjack's; its lines go to the debug log.
        for (const char* line : { "Cannot connect to server", "jack server is not running" })
            EXPECT_EQ (program.stderrText().find (line), std::string::npos) << program.stderrText();
        EXPECT_TRUE (waitForLog (program, "[JACK] ")) << "libjack's lines reach the debug log";
    }
    ::unsetenv ("JACK_DEFAULT_SERVER");
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile reader (settings, options);
        EXPECT_FALSE (reader.containsKey ("driverType")) << settings.loadFileAsString();
        EXPECT_FALSE (reader.containsKey ("deviceManagerState")) << settings.loadFileAsString();

        // What such a start used to save.
        reader.setValue ("driverType", "ALSA");
        reader.setValue ("deviceName", "");
        reader.setValue ("sampleRate", 44100.0);
        reader.setValue ("bufferSize", 512);
        reader.setValue ("deviceManagerState", R"(<DEVICESETUP deviceType="ALSA" audioOutputDeviceName="" audioInputDeviceName=""/>)");
        ASSERT_TRUE (reader.save());
    }

    DummyJackServer server (temp / "jackd.log");
    ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    const auto list = firstDeviceList (program);
    ASSERT_TRUE (list.has_value());
    EXPECT_EQ (list->getProperty ("currentDriver", {}).toString(), "JACK") << program.stderrText();
    EXPECT_EQ (list->getProperty ("currentDevice", {}).toString(), "system");
    EXPECT_TRUE (program.waitForStderr ("AudioEngine: Opened JACK device \"system\" at 48000 Hz, 256 frames", eventMs)) << program.stderrText();
    EXPECT_TRUE (bothPortsConnected());
}

// The server goes away and comes back under the same name: each loss is reported once and pauses
// the song where it was; each return reconnects with the first two outputs connected, within a
// bound that only catches a hang; after the first, a middle and the last return the song resumed
// from the front end is heard on both outputs while its time moves on; the program ends normally
// afterwards. Rows: one loss with the server back at once, and twenty restarts in a row, the server
// stopped (SIGTERM) and started again a second later each time.
TEST (JackSmokeE2E, ALostServerIsReportedAndEveryReturnReconnectsAndIsHeard)
{
    const struct
    {
        const char* name;
        int restarts;
        int downMs; // how long the server stays away
    } rows[] = { { "one loss", 1, 0 }, { "twenty restarts a second apart", 20, 1000 } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        TempFolder temp;
        std::optional<DummyJackServer> server (std::in_place, temp / "jackd-0.log");
        ASSERT_TRUE (server->waitUntilRunning()) << server->logText();

        EndedProgram program;
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
        ASSERT_TRUE (bothPortsConnected());
        ASSERT_TRUE (waitForLog (program, "[INIT-FLOW] saveAudioSettings() done"));
        ASSERT_TRUE (loadTone (program, writeToneStem (temp)));
        ASSERT_TRUE (toneHeard (program, "PLAY", "before-the-first-loss"));
        bool playing = true;

        const auto heardAfter = [&row] (int restart) { return restart == 1 || restart == row.restarts / 2 || restart == row.restarts; };
        double slowestReconnectMs = 0.0;
        size_t from = program.lines().size();
        for (int restart = 1; restart <= row.restarts; ++restart)
        {
            SCOPED_TRACE (testing::Message() << "restart " << restart);
            // Each step is printed as it passes: a run cut by its time limit shows where it stood.
            const auto step = [&] (const char* what)
            {
                std::printf ("%s: restart %d: %s\n", row.name, restart, what);
                std::fflush (stdout);
            };
            server.reset();
            step ("server stopped");
            const auto lost = program.waitForEvent (isLost, eventMs, from);
            ASSERT_TRUE (lost.has_value()) << program.stderrText();
            step ("loss reported");
            if (playing)
            {
                EXPECT_TRUE (program.waitForEvent ([] (const juce::var& e) { return actionOf (e) == "PLAYBACK_UPDATE" && ! (bool) e["isPlaying"]; },
                                                   eventMs, *lost)
                                 .has_value())
                    << "the loss pauses the song";
                playing = false;
            }

            if (row.downMs > 0)
                juce::Thread::sleep (row.downMs); // the user starts the server again a while later
            server.emplace (temp / ("jackd-" + juce::String (restart) + ".log"));
            ASSERT_TRUE (server->waitUntilRunning()) << server->logText();
            step ("server running");
            const auto runningMs = juce::Time::getMillisecondCounterHiRes();
            const auto reconnected = program.waitForEvent (isReconnectedToSystem, eventMs, *lost);
            ASSERT_TRUE (reconnected.has_value()) << program.stderrText();
            step ("reconnected");
            slowestReconnectMs = std::max (slowestReconnectMs, program.lineTimesMs()[*reconnected] - runningMs);
            ASSERT_TRUE (program.isRunning());
            EXPECT_TRUE (bothPortsConnected());
            if (heardAfter (restart))
            {
                EXPECT_TRUE (toneHeard (program, "RESUME", "after-return-" + juce::String (restart)));
                step ("tone heard");
                playing = true;
            }
            from = program.lines().size();
        }
        std::printf ("%s: slowest reconnect after the server answered: %.0f ms\n", row.name, slowestReconnectMs);
        EXPECT_LT (slowestReconnectMs, reconnectBoundMs);

        const auto events = program.events();
        EXPECT_EQ (std::count_if (events.begin(), events.end(), isLost), row.restarts) << "one report per loss";
        EXPECT_EQ (std::count_if (events.begin(), events.end(), isReconnectedToSystem), row.restarts);
        program.closeStdin();
        EXPECT_EQ (program.waitForExit (30000), std::optional<int> (0)) << program.stderrText();
    }
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A quit right after the start while the start's own work still runs beside busy loops (the sample
// banks loading, the live stretchers being built ahead, each with its share of a busy core): the
// quit lets that work go and the program exits 0, within the shutdown's bound (past it, it ends with
// exit 1). The time each quit took is printed.
TEST (JackSmokeE2E, AQuitRightAfterTheStartOnABusyMachineLetsTheStartsWorkGo)
{
    for (const int quitAfterMs : { 0, 500, 3000 })
    {
        SCOPED_TRACE ("quit " + std::to_string (quitAfterMs) + " ms after BACKEND_READY");
        TempFolder temp;
        DummyJackServer server (temp / "jackd.log", "quorvelle-quit", true);
        ASSERT_TRUE (server.waitUntilRunning()) << server.logText();
        const BusyLoad load (3 * (int) std::thread::hardware_concurrency());

        ASSERT_TRUE ((temp / "home").createDirectory());
        ProgramProcess program ({ "--bridge-stdio" }, ProgramProcess::programPath(), { "HOME=" + (temp / "home").getFullPathName().toStdString() });
        ASSERT_TRUE (program.waitForAction ("BACKEND_READY", 90000).has_value()) << program.stderrText();
        // The moment of the quit is the point of the case: it is placed in time, not waited for.
        std::this_thread::sleep_for (std::chrono::milliseconds (quitAfterMs));
        const auto quitAt = std::chrono::steady_clock::now();
        program.closeStdin();
        const auto status = program.waitForExit (30000);
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - quitAt).count();
        std::printf ("quit %d ms after BACKEND_READY beside %zu busy loops: exit %d after %.2f s\n", quitAfterMs, load.size(),
                     status.value_or (-1), seconds);
        EXPECT_EQ (status, std::optional<int> (0)) << program.stderrText();
    }
}
} // namespace quorvelle::test
