// The program on a real JACK server without hardware (jackd's dummy backend, 48 kHz, 256 frames, 8
// playback ports): start-up opens it by default, the device list shows it, the program's first two
// ports are connected to the first two playback ports, it plays silence without a session, and the
// next start with the same HOME takes the fast path over the saved device state. When the server
// goes away the program reports the loss, and when a server of the same name comes back it
// reconnects to it and plays through its first two playback ports again, restart after restart. A
// start while no server runs saves no device state, and an old state that names no device gives
// way to the server once it runs.
#include "DummyJackServer.h"
#include "EndedProgram.h"
#include "ProgramProcess.h"
#include "TypedDeviceEvents.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <algorithm>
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

juce::String actionOf (const juce::var& v) { return v.getProperty ("action", {}).toString(); }

// The port lines of `jack_lsp -c`: each port, then its connections indented.
bool connected (const juce::String& lsp, const juce::String& port, const juce::String& to)
{
    juce::StringArray lines;
    lines.addLines (lsp);
    for (int i = 0; i < lines.size(); ++i)
    {
        if (lines[i] != port)
            continue;
        for (int j = i + 1; j < lines.size() && lines[j].startsWithChar (' '); ++j)
            if (lines[j].trim() == to)
                return true;
    }
    return false;
}

std::optional<juce::var> firstDeviceList (const ProgramProcess& program)
{
    for (const auto& line : program.events())
        if (const auto event = typedDeviceEvent (line); actionOf (event) == "AUDIO_DEVICES_LIST")
            return event;
    return std::nullopt;
}

bool bothPortsConnected()
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        if (const auto ports = runTool ({ "jack_lsp", "-c" });
            ports.has_value() && connected (*ports, "quorvelle:out_1", "system:playback_1") && connected (*ports, "quorvelle:out_2", "system:playback_2"))
            return true;
        juce::Thread::sleep (100);
    }
    return false;
}

bool isLost (const juce::var& line) { return actionOf (typedDeviceEvent (line)) == "AUDIO_DEVICE_LOST"; }

bool isReconnectedToSystem (const juce::var& line)
{
    return actionOf (line) == "AUDIO_DEVICE_RECONNECTED" && line.getProperty ("device", {}).toString() == "system";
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
        std::optional<juce::String> ports;
        for (int attempt = 0; attempt < 100; ++attempt)
        {
            ports = runTool ({ "jack_lsp", "-c" });
            if (ports.has_value() && connected (*ports, "quorvelle:out_1", "system:playback_1")
                && connected (*ports, "quorvelle:out_2", "system:playback_2"))
                break;
            juce::Thread::sleep (100);
        }
        ASSERT_TRUE (ports.has_value());
        EXPECT_TRUE (connected (*ports, "quorvelle:out_1", "system:playback_1")) << *ports;
        EXPECT_TRUE (connected (*ports, "quorvelle:out_2", "system:playback_2")) << *ports << program.stderrText() << server.logText();

        // One second of what the program plays without a session: silence.
        const auto recording = temp / "out.wav";
        ASSERT_TRUE (runTool ({ "jack_rec", "-f", recording.getFullPathName(), "-d", "1", "quorvelle:out_1", "quorvelle:out_2" }).has_value());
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
    }

    EndedProgram second;
    ASSERT_TRUE (second.waitForAction ("BACKEND_READY", startupMs).has_value()) << second.stderrText();
    EXPECT_TRUE (waitForLog (second, "[INIT-FLOW] FAST PATH: OK")) << second.stderrText();
}

TEST (JackSmokeE2E, ALostServerIsReportedAndTheProgramReconnectsWhenItComesBack)
{
    TempFolder temp;
    std::optional<DummyJackServer> server (std::in_place, temp / "jackd.log");
    ASSERT_TRUE (server->waitUntilRunning()) << server->logText();

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    ASSERT_TRUE (bothPortsConnected());
    ASSERT_TRUE (waitForLog (program, "[INIT-FLOW] saveAudioSettings() done"));

    const auto before = program.events();
    EXPECT_FALSE (std::any_of (before.begin(), before.end(), isLost));
    server.reset();
    const auto lost = program.waitForEvent (isLost, eventMs);
    ASSERT_TRUE (lost.has_value()) << program.stderrText();

    // The same server name again: the reconnect poller finds "system" and opens it.
    server.emplace (temp / "jackd2.log");
    ASSERT_TRUE (server->waitUntilRunning()) << server->logText();
    const auto reconnected = program.waitForEvent (isReconnectedToSystem, eventMs, *lost);
    ASSERT_TRUE (reconnected.has_value()) << program.stderrText();
    EXPECT_TRUE (bothPortsConnected());
    const auto after = program.events();
    EXPECT_EQ (std::count_if (after.begin(), after.end(), isLost), 1) << "one loss, one report";
}
} // namespace quorvelle::test

namespace quorvelle::test
{
// A start with no server and no card opens nothing, says so in one line, keeps libjack's lines off
// stderr and saves no device state over the file; a
// state an older start saved in that situation (ALSA, no device) gives way to the default choice
// once a server runs.
TEST (JackSmokeE2E, AStartThatOpenedNothingNeverKeepsTheNextStartOffARunningServer)
{
    TempFolder temp;
    ::setenv ("JACK_DEFAULT_SERVER", ("quorvelle-absent-" + std::to_string (::getpid())).c_str(), 1);

    juce::File settings;
    {
        EndedProgram program;
        const auto ready = program.waitForAction ("BACKEND_READY", startupMs);
        ASSERT_TRUE (ready.has_value()) << program.stderrText();
        settings = juce::File (program.events()[*ready]["storageRoot"].toString()).getChildFile ("audio-settings.xml");
        if (program.stderrText().find ("AudioEngine: Opened ") != std::string::npos)
            GTEST_SKIP() << "this machine has a sound card: the start opened it";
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

// The server stopped (SIGTERM) and started again a second later, twenty times in a row: each time
// the program reports the loss once, reconnects, and its first two outputs are connected again;
// it ends normally afterwards.
TEST (JackSmokeE2E, TwentyServerRestartsInARowEachReconnectWithTheOutputsConnected)
{
    TempFolder temp;
    std::optional<DummyJackServer> server (std::in_place, temp / "jackd-0.log");
    ASSERT_TRUE (server->waitUntilRunning()) << server->logText();

    EndedProgram program;
    ASSERT_TRUE (program.waitForAction ("BACKEND_READY", startupMs).has_value()) << program.stderrText();
    ASSERT_TRUE (bothPortsConnected());

    constexpr int restarts = 20;
    size_t from = program.lines().size();
    for (int restart = 1; restart <= restarts; ++restart)
    {
        SCOPED_TRACE (testing::Message() << "restart " << restart);
        server.reset();
        const auto lost = program.waitForEvent (isLost, eventMs, from);
        ASSERT_TRUE (lost.has_value()) << program.stderrText();

        juce::Thread::sleep (1000); // the user starts the server again a second later
        server.emplace (temp / ("jackd-" + juce::String (restart) + ".log"));
        ASSERT_TRUE (server->waitUntilRunning()) << server->logText();
        const auto reconnected = program.waitForEvent (isReconnectedToSystem, eventMs, *lost);
        ASSERT_TRUE (reconnected.has_value()) << program.stderrText();
        ASSERT_TRUE (program.isRunning());
        EXPECT_TRUE (bothPortsConnected());
        from = *reconnected + 1;
    }

    const auto events = program.events();
    EXPECT_EQ (std::count_if (events.begin(), events.end(), isLost), restarts) << "one report per loss";
    EXPECT_EQ (std::count_if (events.begin(), events.end(), isReconnectedToSystem), restarts);
    program.closeStdin();
    EXPECT_EQ (program.waitForExit (30000), std::optional<int> (0)) << program.stderrText();
}
} // namespace quorvelle::test
