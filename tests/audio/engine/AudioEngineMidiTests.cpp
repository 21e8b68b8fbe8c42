// The engine's MIDI on in-memory ports: the bytes of raw and cue messages, buses and their ports,
// the disconnected notices (also for a port that vanishes), the held cue markers, and the inputs'
// filter and hand-off to the message thread.
#include "audio/engine/EngineHandle.h"
#include "audio/engine/Midi.h"
#include "platform/StorageRoot.h"
#include "tests/audio/engine/RecordedEvents.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace quorvelle;
using namespace quorvelle::test;

namespace
{
using Bytes = std::vector<juce::uint8>;

// Installs in-memory ports for the engine built right after it.
struct InstalledPorts
{
    // Default member initialisers run before the constructor body, so ports already points at a
    // live system here although it is declared below.
    InstalledPorts() { Midi::useMidiPortSystemForNextEngine (ports); }
    std::shared_ptr<platform::InMemoryMidiPortSystem> ports = std::make_shared<platform::InMemoryMidiPortSystem>();
};

// Each test gets a new engine, log and recorder, with two outputs and one input plugged in. The
// tests drive the engine through its public calls, then compare the bytes the in-memory ports
// received, the events the sink recorded and the log lines.
class MidiTest : public testing::Test
{
protected:
    // The members are built before this body runs, so the engine already exists when the ports are
    // added. The tests therefore rely on it looking ports up when buses are set, inputs enabled or
    // lists requested, not at construction.
    MidiTest()
    {
        midi.ports->addOutput ("out-a", "Synth A");
        midi.ports->addOutput ("out-b", "Synth B");
        midi.ports->addInput ("in-a", "Keys");
    }

    platform::InMemoryMidiPortSystem& ports() { return *midi.ports; }

    // One enabled bus per (busId, portId, channel).
    static juce::var buses (std::initializer_list<std::tuple<const char*, const char*, int, bool>> rows)
    {
        // The returned juce::var takes a counted reference to this object, so the raw new needs no
        // delete.
        auto* object = new juce::DynamicObject();
        for (const auto& [busId, portId, channel, enabled] : rows)
            object->setProperty (busId, makeObject ({ { "portId", juce::String (portId) }, { "channel", channel }, { "enabled", enabled } }));
        return juce::var (object);
    }



    // Declaration order matters. The ports must be installed before createAudioEngine runs, and
    // because members are destroyed in reverse, the engine goes first while the sink, the ports
    // and the log it may still use are alive.
    CapturingLogger log;
    InstalledPorts midi;
    RecordedEvents recorded;
    std::unique_ptr<EngineHandle> engine = createAudioEngine (
        recorded.sink(),
        [] { return getStorageRoot(); });
};
} // namespace

TEST_F (MidiTest, MessageBytesByTypeChannelAndMaster)
{
    struct Row
    {
        const char* name;
        std::function<void (EngineHandle&)> send;
        std::vector<Bytes> expected;
        // Rows that leave this out run with the master on; the last row is the one that turns it
        // off.
        bool master = true;
    };
    // A status byte is the message kind plus the channel minus one, so bus channel 3 gives 0x92
    // for a note on. Masking keeps the low seven bits: 130 becomes 2, 200 becomes 0x48, 300
    // becomes 0x2C and note 188 becomes 60. Cue velocity is clamped instead, so 200 gives 127 and
    // -5 gives 0.
    const std::vector<Row> rows {
        { "pc on channel 0 goes to channel 1, value masked", [] (EngineHandle& e) { e.sendMidiMessage (0, "pc", 130, 0); }, { { 0xC0, 0x02 } } },
        { "cc on channel 17 goes to 16, both values masked", [] (EngineHandle& e) { e.sendMidiMessage (17, "cc", 200, 300); }, { { 0xBF, 0x48, 0x2C } } },
        { "upper-case CC is not a raw type", [] (EngineHandle& e) { e.sendMidiMessage (1, "CC", 1, 1); }, {} },
        { "unknown raw type", [] (EngineHandle& e) { e.sendMidiMessage (1, "note", 1, 1); }, {} },
        { "cue note on, velocity above 127", [] (EngineHandle& e) { e.sendMidiCueNow ("drums", "NOTE_ON", 60, 200); }, { { 0x92, 60, 127 } } },
        { "cue note on, negative velocity", [] (EngineHandle& e) { e.sendMidiCueNow ("drums", "NOTE_ON", 60, -5); }, { { 0x92, 60, 0 } } },
        { "cue note off masks its note", [] (EngineHandle& e) { e.sendMidiCueNow ("drums", "NOTE_OFF", 188, 64); }, { { 0x82, 60, 64 } } },
        { "cue control change masks its value", [] (EngineHandle& e) { e.sendMidiCueNow ("drums", "CC", 7, 300); }, { { 0xB2, 7, 0x2C } } },
        { "cue program change has two bytes", [] (EngineHandle& e) { e.sendMidiCueNow ("drums", "PC", 5, 99); }, { { 0xC2, 5 } } },
        { "unknown cue type", [] (EngineHandle& e) { e.sendMidiCueNow ("drums", "SYSEX", 5, 99); }, {} },
        { "unknown bus", [] (EngineHandle& e) { e.sendMidiCueNow ("nobody", "PC", 5, 0); }, {} },
        { "master off sends nothing", [] (EngineHandle& e) { e.sendMidiMessage (1, "pc", 1, 0); e.sendMidiCueNow ("drums", "PC", 1, 0); }, {}, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // All rows share one engine, so buses and master are set again for each and no row depends
        // on the one before it.
        engine->setMidiBuses (buses ({ { "drums", "out-a", 3, true } }));
        engine->setMidiMaster (row.master);
        // Clearing has to follow setMidiMaster, because switching the master off itself sends
        // all-notes-off messages that would otherwise count as the row's output.
        ports().clearSent();
        row.send (*engine);
        EXPECT_EQ (ports().sentTo ("out-a"), row.expected);
    }
    // Notices arrive through the message queue, so it is emptied before checking for none. An
    // unknown bus, an unknown type and a cue sent with the master off must all stay silent.
    drainPostedMessages();
    EXPECT_TRUE (recorded.named ("MIDI_BUS_DISCONNECTED").empty());
}

TEST_F (MidiTest, MasterOffSendsAllNotesOffOnEveryChannelOfEveryOpenPort)
{
    engine->setMidiBuses (buses ({ { "drums", "out-a", 1, true }, { "keys", "out-b", 2, true } }));
    engine->setMidiMaster (false); // also when it was already off

    for (const auto* port : { "out-a", "out-b" })
    {
        SCOPED_TRACE (port);
        const auto sent = ports().sentTo (port);
        // A fatal check, since the loop below indexes sixteen entries.
        ASSERT_EQ (sent.size(), 16u);
        // Controller 123 is all notes off. The low nibble carries the channel, so n = 0 expects
        // 0xB0 for channel 1 and n = 15 expects 0xBF for channel 16.
        for (int n = 0; n < 16; ++n)
            EXPECT_EQ (sent[(size_t) n], (Bytes { (juce::uint8) (0xB0 | n), 123, 0 }));
    }
}

TEST_F (MidiTest, PortsOpenOncePerPortAndCloseWhenNoEnabledBusWantsThem)
{
    // Two buses share one port, which must be opened a single time.
    engine->setMidiBuses (buses ({ { "drums", "out-a", 1, true }, { "bass", "out-a", 2, true } }));
    EXPECT_EQ (log.count ("AudioEngine: Opened MIDI Port Synth A"), 1);

    // Disabling one of the two keeps the port open; the bus the payload leaves out keeps its fields.
    engine->setMidiBuses (buses ({ { "drums", "out-a", 1, false } }));
    EXPECT_EQ (log.count ("AudioEngine: Closed unused MIDI Port"), 1) << "no enabled bus of this payload wants out-a";
    engine->setMidiBuses (buses ({ { "drums", "out-a", 1, false }, { "bass", "out-a", 2, true } }));
    // Bass wants out-a again after it was closed, so this is a second real opening and the running
    // count goes from 1 to 2.
    EXPECT_EQ (log.count ("AudioEngine: Opened MIDI Port Synth A"), 2);
    engine->setMidiBuses (buses ({ { "drums", "out-a", 1, false }, { "bass", "out-a", 2, true } }));
    EXPECT_EQ (log.count ("AudioEngine: Opened MIDI Port Synth A"), 2) << "an open port is not opened again";
    EXPECT_EQ (log.count ("AudioEngine: Closed unused MIDI Port"), 1);

    // The cues below need the master on. The sent list is cleared afterwards so that only their
    // bytes are compared.
    engine->setMidiMaster (true);
    ports().clearSent();
    engine->sendMidiCueNow ("bass", "PC", 1, 0);
    engine->sendMidiCueNow ("drums", "PC", 1, 0); // disabled: nothing
    EXPECT_EQ (ports().sentTo ("out-a"), (std::vector<Bytes> { { 0xC1, 1 } }));

    // A raw message goes to every open port, whatever bus it serves.
    engine->setMidiBuses (buses ({ { "bass", "out-a", 2, true }, { "keys", "out-b", 2, true } }));
    ports().clearSent();
    // The raw call's own channel applies, not the bus's: channel 5 gives 0xC4 on both ports
    // although both buses are set to channel 2.
    engine->sendMidiMessage (5, "pc", 9, 0);
    EXPECT_EQ (ports().sentTo ("out-a"), (std::vector<Bytes> { { 0xC4, 9 } }));
    EXPECT_EQ (ports().sentTo ("out-b"), (std::vector<Bytes> { { 0xC4, 9 } }));
}

TEST_F (MidiTest, DisconnectedNoticesComeOncePerBusUntilTheBusesAreSentAgain)
{
    // Three cases side by side: no port assigned, a port id that the system doesn't have, and a
    // working port.
    engine->setMidiBuses (buses ({ { "loose", "", 1, true }, { "ghost", "no-such-port", 1, true }, { "live", "out-a", 1, true } }));
    engine->setMidiMaster (true);

    // The second round shows that a repeated failure isn't reported again. Both sends to live
    // succeed here, so it has no notice yet.
    for (int i = 0; i < 2; ++i)
        for (const auto* bus : { "loose", "ghost", "live" })
            engine->sendMidiCueNow (bus, "NOTE_ON", 60, 100);

    // The vanished port: its first failing send closes it and reports the bus once.
    ports().removeOutput ("out-a");
    // The first send fails and closes the port; the second finds it closed, and the bus has
    // already been reported.
    for (int i = 0; i < 2; ++i)
        engine->sendMidiCueNow ("live", "NOTE_ON", 60, 100);
    engine->sendMidiMessage (1, "pc", 1, 0); // the port is closed: nothing is attempted
    EXPECT_EQ (log.count ("AudioEngine: Closed vanished MIDI Port out-a"), 1);

    drainPostedMessages();
    // Reasons are collected per bus, so comparing with a one-element array checks the number of
    // notices as well as the text.
    std::map<juce::String, juce::StringArray> reasons;
    for (const auto& e : recorded.named ("MIDI_BUS_DISCONNECTED"))
        reasons[e["busId"].toString()].add (e["reason"].toString());
    EXPECT_EQ (reasons["loose"], juce::StringArray ("unassigned"));
    EXPECT_EQ (reasons["ghost"], juce::StringArray ("disconnected"));
    EXPECT_EQ (reasons["live"], juce::StringArray ("disconnected"));

    // New buses: the next failing cue reports again.
    engine->setMidiBuses (buses ({ { "loose", "", 1, true } }));
    engine->sendMidiCueNow ("loose", "NOTE_ON", 60, 100);
    engine->sendMidiCueNow ("loose", "NOTE_ON", 60, 100);
    drainPostedMessages();
    EXPECT_EQ (recorded.named ("MIDI_BUS_DISCONNECTED").size(), 4u);
}

TEST_F (MidiTest, CueMarkersAreHeldSortedAndNeverSent)
{
    engine->setMidiBuses (buses ({ { "drums", "out-a", 1, true } }));
    engine->setMidiMaster (true);
    ports().clearSent();

    juce::Array<juce::var> cues;
    // The times are deliberately out of order, and value and disableOnLoop are left out so that
    // their defaults can be checked below.
    for (double time : { 30.0, 10.0, 20.0 })
        cues.add (makeObject ({ { "id", "c" + juce::String (time) }, { "time", time }, { "busId", "drums" }, { "messageType", "PC" } }));
    cues.add (5); // not an object: skipped
    engine->updateMidiCues (cues);

    const auto held = engine->getMidiForTesting().getMidiCues();
    ASSERT_EQ (held.size(), 3u);
    EXPECT_EQ (held[0].time, 10.0);
    EXPECT_EQ (held[1].time, 20.0);
    EXPECT_EQ (held[2].time, 30.0);
    EXPECT_EQ (held[0].value, 0);
    EXPECT_FALSE (held[0].disableOnLoop);
    // The logged number is that of the markers kept, so the skipped entry isn't counted.
    EXPECT_EQ (log.count ("AudioEngine: Loaded 3 Marcadores MIDI"), 1);
    EXPECT_TRUE (ports().sentTo ("out-a").empty());

    // An update replaces the whole list, so an empty array clears it.
    engine->updateMidiCues (juce::var (juce::Array<juce::var>()));
    EXPECT_TRUE (engine->getMidiForTesting().getMidiCues().empty());
}

TEST_F (MidiTest, DeviceListsNameEveryPortInTheSystemsOrder)
{
    // The lists are read back without draining the message queue, so the engine has to hand them
    // to the sink before these calls return.
    engine->sendMidiDevicesList();
    engine->sendMidiInputDevicesList();
    const auto outputs = recorded.named ("MIDI_DEVICES_LIST");
    const auto inputs = recorded.named ("MIDI_INPUT_DEVICES_LIST");
    ASSERT_EQ (outputs.size(), 1u);
    ASSERT_EQ (inputs.size(), 1u);
    ASSERT_EQ (outputs[0]["devices"].size(), 2);
    EXPECT_EQ (outputs[0]["devices"][0]["id"].toString(), "out-a");
    EXPECT_EQ (outputs[0]["devices"][1]["name"].toString(), "Synth B");
    ASSERT_EQ (inputs[0]["devices"].size(), 1);
    EXPECT_EQ (inputs[0]["devices"][0]["name"].toString(), "Keys");
}

//==============================================================================
TEST_F (MidiTest, InputFilterForwardsFourKindsAsTheyCame)
{
    engine->enableMidiInput ("in-a");
    struct Row
    {
        Bytes bytes;
        bool forwarded;
    };
    // The high nibble decides: 8, 9, B and C pass on any channel, while aftertouch, channel
    // pressure, pitch bend, system exclusive and realtime messages are dropped.
    const std::vector<Row> rows {
        { { 0x83, 60, 0 }, true },   { { 0x9F, 60, 100 }, true }, { { 0x90, 61, 0 }, true }, // velocity 0 stays a note on
        { { 0xB4, 7, 99 }, true },   { { 0xC5, 0x10 }, true },   { { 0xA0, 60, 10 }, false },
        { { 0xD2, 40 }, false },     { { 0xE0, 0, 64 }, false },  { { 0xF8 }, false },
        { { 0xFE }, false },         { { 0xFA }, false },         { { 0xF0, 0x7E, 0xF7 }, false },
    };
    // The pointers stay valid because rows is const and never reallocates.
    std::vector<const Row*> expected;
    for (const auto& row : rows)
    {
        ports().inject ("in-a", juce::MidiMessage (row.bytes.data(), (int) row.bytes.size()));
        if (row.forwarded)
            expected.push_back (&row);
    }
    // Delivery has two stages: the ports hand the message to the engine's input callback, then the
    // message thread passes it to the sink. Draining first could miss messages that are still on
    // their way to the callback.
    ASSERT_TRUE (ports().waitUntilDelivered());
    drainPostedMessages();

    const auto got = recorded.named ("MIDI_INPUT_MESSAGE");
    ASSERT_EQ (got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
    {
        SCOPED_TRACE (i);
        const auto& bytes = expected[i]->bytes;
        EXPECT_EQ (got[i]["deviceId"].toString(), "in-a");
        EXPECT_EQ ((int) got[i]["status"], bytes[0]);
        EXPECT_EQ ((int) got[i]["data1"], bytes[1]);
        // A program change has no second data byte, and the event reports 0 for it.
        EXPECT_EQ ((int) got[i]["data2"], bytes.size() > 2 ? bytes[2] : 0);
    }
}

TEST_F (MidiTest, InputsOpenOnceCloseOnDisableAndBurstsKeepTheirOrder)
{
    // Enabling the same input twice must not open it twice, which would also double every message.
    // The unknown id matches no input.
    engine->enableMidiInput ("in-a");
    engine->enableMidiInput ("in-a");
    engine->enableMidiInput ("not-there");
    EXPECT_EQ (log.count ("AudioEngine: Opened MIDI Input Keys"), 1);

    engine->disableMidiInput ("never-enabled");
    EXPECT_EQ (log.count ("AudioEngine: Closed MIDI Input"), 0);

    // Each message carries its index in its two data bytes: message 300 has data1 2 and data2 44.
    // With 10000 messages data1 reaches only 78, so no pair repeats and any swap shows.
    constexpr int burst = 10000;
    for (int i = 0; i < burst; ++i)
        ports().inject ("in-a", juce::MidiMessage::controllerEvent (1, (i / 128) % 128, i % 128));
    ASSERT_TRUE (ports().waitUntilDelivered (60000));
    drainPostedMessages();
    const auto got = recorded.named ("MIDI_INPUT_MESSAGE");
    ASSERT_EQ ((int) got.size(), burst);
    // A plain comparison that stops at the first mismatch, rather than thousands of separate
    // failures.
    for (int i = 0; i < burst; ++i)
        if ((int) got[(size_t) i]["data1"] != (i / 128) % 128 || (int) got[(size_t) i]["data2"] != i % 128)
            FAIL() << "message " << i << " out of order";

    // After the input is closed, an injected message must leave the recorded count where it was.
    engine->disableMidiInput ("in-a");
    EXPECT_EQ (log.count ("AudioEngine: Closed MIDI Input in-a"), 1);
    ports().inject ("in-a", juce::MidiMessage::controllerEvent (1, 1, 1));
    ASSERT_TRUE (ports().waitUntilDelivered());
    drainPostedMessages();
    EXPECT_EQ ((int) recorded.named ("MIDI_INPUT_MESSAGE").size(), burst);
}

// Messages keep coming while the message thread sends the ones queued so far: each batch is taken
// whole, none is lost or reordered between batches, and a lone message after a quiet moment still
// gets its own delivery.
TEST_F (MidiTest, InputQueuedWhileEarlierMessagesAreSentArrivesWholeAndInOrder)
{
    engine->enableMidiInput ("in-a");
    constexpr int burst = 5000;
    // Injection runs on its own thread while the test thread runs the message loop, so new
    // messages are queued during the sending of earlier ones.
    std::thread injector ([&]
    {
        for (int i = 0; i < burst; ++i)
        {
            ports().inject ("in-a", juce::MidiMessage::controllerEvent (1, (i / 128) % 128, i % 128));
            if (i % 64 == 63)
                ports().waitUntilDelivered(); // the driver's side pauses now and then, so batches vary
        }
    });
    const bool all = runMessageLoopUntil ([&] { return (int) recorded.named ("MIDI_INPUT_MESSAGE").size() >= burst; }, 60000);
    // The thread is joined before the fatal check, because leaving the test with a joinable
    // std::thread would end the process.
    injector.join();
    ASSERT_TRUE (all) << recorded.named ("MIDI_INPUT_MESSAGE").size() << " of " << burst;
    const auto got = recorded.named ("MIDI_INPUT_MESSAGE");
    ASSERT_EQ ((int) got.size(), burst);
    for (int i = 0; i < burst; ++i)
        if ((int) got[(size_t) i]["data1"] != (i / 128) % 128 || (int) got[(size_t) i]["data2"] != i % 128)
            FAIL() << "message " << i << " out of order";

    // Each lone message is awaited before the next is injected, so each has to trigger a delivery
    // by itself. Channel 2 gives status 0x91, and velocity 0 must not turn it into a note off.
    for (int lone = 1; lone <= 3; ++lone)
    {
        ports().inject ("in-a", juce::MidiMessage::noteOn (2, 60 + lone, (juce::uint8) 0));
        ASSERT_TRUE (runMessageLoopUntil ([&] { return (int) recorded.named ("MIDI_INPUT_MESSAGE").size() == burst + lone; })) << "lone " << lone;
        const auto last = recorded.named ("MIDI_INPUT_MESSAGE").back();
        EXPECT_EQ ((int) last["status"], 0x91);
        EXPECT_EQ ((int) last["data1"], 60 + lone);
        EXPECT_EQ (last["deviceId"].toString(), "in-a");
    }
}

TEST_F (MidiTest, InputArrivingWhileTheEngineIsDestroyedIsDroppedSafely)
{
    engine->enableMidiInput ("in-a");
    std::atomic<bool> stop { false };
    std::thread injector ([&]
    {
        // The cap ends the loop even if stop is set late.
        for (int sent = 0; sent < 100000 && ! stop.load(); ++sent)
            ports().inject ("in-a", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
    });
    // Waiting for a first message makes sure input is really flowing when the engine is destroyed.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! recorded.named ("MIDI_INPUT_MESSAGE").empty(); }));

    engine.reset(); // closures still queued find the engine gone
    // The message loop isn't run between the reset and this read, so the count is fixed while
    // injection carries on. The ports belong to the fixture and outlive the engine, which lets the
    // injector keep using them.
    const auto countAtDestruction = recorded.named ("MIDI_INPUT_MESSAGE").size();
    stop = true;
    injector.join();
    ASSERT_TRUE (ports().waitUntilDelivered (60000));
    drainPostedMessages();
    // Draining runs whatever was still queued, and none of it may reach the sink.
    EXPECT_EQ (recorded.named ("MIDI_INPUT_MESSAGE").size(), countAtDestruction);
}
