// Stdin lines on through the bridge: what a front end writes to the program's standard input
// reaches, line by line, the real stdio host, the bridge's frame (JsonBridge) and the dispatcher
// with the rows of every engine family (transport, songs, click sections, counts, timing, mixer,
// routing, pads, device, MIDI, stretch cache, export), as the main component wires them. One host
// reads the whole run's inputs from a pipe (the host itself, started and stopped per input, is the
// StdioLines target's). The engine under the rows is the recording engine of the rows' tests, so
// each input is quick and leaves nothing running; the rows of the services beside the engine (files, session server,
// redundancy link, cloud) start threads and servers and are left to their own targets. The engine
// is ready, so the gate lets everything through. Every closure a request posted has run before
// the next input.

#include "FuzzSupport.h"

#include "bridge/Dispatcher.h"
#include "bridge/JsonBridge.h"
#include "bridge/rows/Rows.h"
#include "platform/FrontEndHost.h"
#include "tests/bridge/RecordingEngineOperations.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace
{
using namespace quorvelle;

struct Rows
{
    test::RecordingEngineOperations engine;
    DispatchTable table;
    // Where the rows' events go: the host of the input being run.
    platform::FrontEndHost* host = nullptr;
    const juce::File storageRoot = fuzz::scratchFolder ("dispatcher-fuzz");

    Rows()
    {
        // The stretch-cache and export rows go to the storage root: a folder of this process's own.
        if (! storageRoot.createDirectory() || ::setenv ("HOME", storageRoot.getFullPathName().toRawUTF8(), 1) != 0)
            std::abort();
        ::unsetenv ("XDG_CONFIG_HOME");
        ::unsetenv ("XDG_DATA_HOME");
        const RowServices services { [this] (const juce::String& name, const juce::var& payload) { emit (name, payload); },
                                     [this] { return storageRoot; } };
        addTransportRows (table, engine);
        addSongRows (table, engine, services);
        addClickSectionRows (table, engine);
        addCountRows (table, engine);
        addTimingRows (table, engine, services);
        addMixerRows (table, engine);
        addRoutingRows (table, engine);
        addPadRows (table, engine);
        addDeviceRows (table, engine);
        addMidiRows (table, engine);
        addStretchCacheRows (table, engine);
        addExportRows (table, engine, services.sink);
    }

    void emit (const juce::String& name, const juce::var& payload)
    {
        if (host != nullptr && name.isNotEmpty())
            host->emitEventIfVisible (juce::Identifier (name), payload);
    }
};

// Runs the message loop until a closure posted now has run: every closure posted before it has.
void settle()
{
    auto done = std::make_shared<bool> (false);
    juce::MessageManager::callAsync ([done] { *done = true; });
    const auto deadline = juce::Time::getMillisecondCounter() + 8000;
    while (! *done && juce::Time::getMillisecondCounter() < deadline)
        fuzz::pumpMessages();
    if (! *done)
        std::abort();
}

// One stdio host for the whole run, reading a pipe this thread writes each input to. After the
// input comes a line break (the end of input would hand on a last line without one just so) and a
// line that only the harness knows, which marks where the input's lines end.
struct Stdio
{
    int fds[2] = { -1, -1 };
    juce::String endMarker = "END-" + juce::Uuid().toString();
    std::unique_ptr<platform::StdioFrontEndHost> host;
    std::function<void (const juce::var&)> onLine;
    bool reachedEnd = false;

    Stdio()
    {
        static const int devNull = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);
        if (::pipe2 (fds, O_CLOEXEC) != 0)
            std::abort();
        host = std::make_unique<platform::StdioFrontEndHost> ([] {}, fds[0], devNull);
        host->setToNativeListener ([this] (const juce::var& payload)
        {
            if (payload.getProperty ("action", {}).toString() == endMarker)
                reachedEnd = true;
            else if (onLine)
                onLine (payload);
        });
        host->start();
    }

    void write (const void* data, size_t size)
    {
        for (size_t sent = 0; sent < size;)
        {
            const auto n = ::write (fds[1], static_cast<const char*> (data) + sent, size - sent);
            if (n <= 0)
                std::abort();
            sent += (size_t) n;
        }
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzz::quietProcess();
    static Rows rows;
    static Stdio stdio;

    rows.host = stdio.host.get();
    auto alive = std::make_shared<bool> (true);
    Dispatcher dispatcher (rows.table,
                           DispatcherServices { [] { return true; },
                                                [] (const juce::String& line) { rows.engine.debugLog (line); },
                                                [] (const juce::var& payload) { stdio.host->emitEventIfVisible ("fromNative", payload); },
                                                [weak = std::weak_ptr<bool> (alive)] (std::function<void()> work)
                                                {
                                                    juce::MessageManager::callAsync ([weak, work = std::move (work)]
                                                    {
                                                        if (weak.lock() != nullptr)
                                                            work();
                                                    });
                                                },
                                                [] (std::function<void()> job) { std::thread (std::move (job)).join(); },
                                                [] { rows.engine.cancelExportAndWait(); } });
    JsonBridge bridge (stdio.host.get(), [&dispatcher] (const juce::var& message) { dispatcher.dispatch (message); });
    stdio.onLine = [&bridge] (const juce::var& payload) { bridge.handleMessage (payload); };
    stdio.reachedEnd = false;

    stdio.write (data, size);
    const auto end = "\n{\"action\":\"" + stdio.endMarker.toStdString() + "\"}\n";
    stdio.write (end.data(), end.size());
    const auto deadline = juce::Time::getMillisecondCounter() + 8000;
    while (! stdio.reachedEnd && juce::Time::getMillisecondCounter() < deadline)
        fuzz::pumpMessages();
    if (! stdio.reachedEnd)
        std::abort(); // the host did not hand on every line of the input
    // What the requests posted runs, and what that posted in turn.
    settle();
    settle();
    stdio.onLine = nullptr;
    rows.engine.clear();
    return 0;
}
