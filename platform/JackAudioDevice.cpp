#include "platform/JackAudioDevice.h"
#include "platform/Utf8Text.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace quorvelle::platform
{
namespace
{
//==============================================================================
// libjack's lines. libjack prints them from whichever thread meets the condition (the probe's,
// its notification thread), so the sink is copied under a lock and called outside it.
std::mutex& sinkLock()
{
    static std::mutex lock;
    return lock;
}

std::function<void (const juce::String&)>& sinkSlot()
{
    static std::function<void (const juce::String&)> sink;
    return sink;
}

void forwardJackLine (const char* text)
{
    std::function<void (const juce::String&)> sink;
    {
        const std::lock_guard<std::mutex> guard (sinkLock());
        sink = sinkSlot();
    }
    if (sink && text != nullptr)
        sink (textFromCString (text));
}

void installJackHandlers()
{
    static std::once_flag once;
    std::call_once (once, []
    {
        jack_set_error_function (forwardJackLine);
        jack_set_info_function (forwardJackLine);
    });
}

//==============================================================================
// The client names of a server's audio ports, for ports of the given direction (JackPortIsInput
// lists the clients one can play to).
juce::StringArray clientsWithPorts (jack_client_t* client, unsigned long flags, const juce::String& ownName)
{
    juce::StringArray names;
    if (const char** ports = jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags))
    {
        for (auto** p = ports; *p != nullptr; ++p)
        {
            const auto client = textFromCString (*p).upToFirstOccurrenceOf (":", false, false);
            // This program's own clients (the server numbers a taken name: "quorvelle-01") are not devices.
            const bool own = client == ownName
                             || (client.startsWith (ownName + "-") && client.substring (ownName.length() + 1).containsOnly ("0123456789"));
            if (! own && ! names.contains (client))
                names.add (client);
        }
        jack_free (ports);
    }
    return names;
}

// The full names of a client's audio ports of one direction, in the server's order.
juce::StringArray portsOf (jack_client_t* client, const juce::String& clientName, unsigned long flags)
{
    juce::StringArray names;
    if (client == nullptr || clientName.isEmpty())
        return names;
    if (const char** ports = jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags))
    {
        for (auto** p = ports; *p != nullptr; ++p)
            if (const auto name = textFromCString (*p); name.upToFirstOccurrenceOf (":", false, false) == clientName)
                names.add (name);
        jack_free (ports);
    }
    return names;
}

//==============================================================================
// What libjack's threads tell the device. It lives until the client is closed, after which
// libjack calls nothing more; the calls only store flags (and which thread made them).
struct ServerSignals
{
    std::atomic<bool> serverGone { false };
    std::atomic<bool> portsChanged { false };
    std::atomic<int> xruns { 0 };
    // The client's process thread and its notification thread (the one that reports connections,
    // xruns and the server's end), as system thread ids; 0 until seen.
    std::atomic<pid_t> processThread { 0 };
    std::atomic<pid_t> notificationThread { 0 };
    // juce::Time::getMillisecondCounter() at the last process cycle (0: none yet).
    std::atomic<juce::uint32> lastCycleMs { 0 };
};

pid_t currentThreadId() { return (pid_t) ::syscall (SYS_gettid); }

// Called from every notification callback: the thread is the notification thread unless it is
// the process thread (libjack reports a failed cycle from there).
void noteNotificationThread (ServerSignals& signals)
{
    const auto self = currentThreadId();
    if (self != signals.processThread.load())
        signals.notificationThread.store (self);
}

void onShutdown (void* arg)
{
    auto& signals = *static_cast<ServerSignals*> (arg);
    noteNotificationThread (signals);
    signals.serverGone.store (true);
}

void onInfoShutdown (jack_status_t, const char*, void* arg)
{
    auto& signals = *static_cast<ServerSignals*> (arg);
    noteNotificationThread (signals);
    signals.serverGone.store (true);
}

void onPortConnect (jack_port_id_t, jack_port_id_t, int, void* arg)
{
    auto& signals = *static_cast<ServerSignals*> (arg);
    noteNotificationThread (signals);
    signals.portsChanged.store (true);
}

void onClientRegistration (const char*, int, void* arg) { noteNotificationThread (*static_cast<ServerSignals*> (arg)); }

int onXrun (void* arg)
{
    auto& signals = *static_cast<ServerSignals*> (arg);
    noteNotificationThread (signals);
    signals.xruns.fetch_add (1);
    return 0;
}

// jack_client_close cancels the client's notification thread at whatever instruction it has
// reached. While that thread handles a client coming or going on the server it holds a lock global
// to libjack; cancelled there, the lock stays held and every later open or close in the process
// waits for ever. A server that goes away closes the thread's socket after its last notification,
// so once the server is gone the thread ends by itself: wait (bounded) for that before closing.
void waitForNotificationThreadEnd (const ServerSignals& signals, int timeoutMs)
{
    const auto thread = signals.notificationThread.load();
    if (thread == 0)
        return;
    const auto task = juce::File ("/proc/self/task").getChildFile (juce::String (thread));
    for (const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs; task.exists() && juce::Time::getMillisecondCounter() < end;)
        juce::Thread::sleep (5);
}

constexpr int signalPollMs = 20;

//==============================================================================
// The client the device type lists the server's ports through, under the program's own client
// name, opened only while no device of the type runs on the server (a running device's client
// lists the ports then). It stays open while its server runs and is closed only once libjack has
// reported that server gone, or it becomes the device's own client (see
// `JackDeviceType::createDevice`).
//
// Why not a client per scan: jack_client_close cancels the client's notification thread
// asynchronously, and that thread holds a lock global to libjack while it handles a client coming
// or going on the server (a server that shuts down removes its clients one by one). A close that
// lands there leaves the lock held for good, and the next open or close in the process waits for
// ever (seen: the message thread stuck in jack_client_close after a server restart). A client
// whose server has gone has no notification thread left: closing it is safe.
struct ListingClient
{
    jack_client_t* client = nullptr;
    ServerSignals signals;
};

class JackDevice;
// The devices of one device type that are alive, so that the type lists the server's ports through
// a device's client rather than opening a second client of this program beside it. Message thread
// only (the type creates and scans there, and the manager deletes its devices there).
using LiveDevices = std::vector<JackDevice*>;

//==============================================================================
class JackDevice final : public juce::AudioIODevice, private juce::Timer
{
public:
    // Opens a client of its own, or takes `listing`'s (never activated, already under the
    // program's client name) as its own.
    JackDevice (const juce::String& clientName, const juce::String& inName, const juce::String& outName, std::function<void()> notify,
                std::shared_ptr<LiveDevices> liveDevices, std::unique_ptr<ListingClient> listing = nullptr)
        : juce::AudioIODevice (outName.isEmpty() ? inName : outName, "JACK"),
          inputName (inName),
          outputName (outName),
          notifyChanged (std::move (notify)),
          live (std::move (liveDevices)),
          adopted (std::move (listing))
    {
        installJackHandlers();
        live->push_back (this);
        if (adopted != nullptr)
        {
            client = adopted->client;
        }
        else
        {
            jack_status_t status {};
            client = jack_client_open (clientName.toRawUTF8(), JackNoStartServer, &status);
        }
        if (client == nullptr)
            return;

        // Callbacks are set before activation and stay for the client's life: libjack never
        // holds a pointer to anything shorter-lived than `signals`.
        jack_set_port_connect_callback (client, onPortConnect, &signals);
        jack_on_shutdown (client, onShutdown, &signals);
        jack_on_info_shutdown (client, onInfoShutdown, &signals);
        jack_set_xrun_callback (client, onXrun, &signals);
        jack_set_client_registration_callback (client, onClientRegistration, &signals);
        jack_set_process_callback (client, onProcess, this);
        // An adopted client's end may have been reported to the listing's flags before these.
        if (adopted != nullptr && adopted->signals.serverGone.load())
            signals.serverGone.store (true);

        const auto inputs = portsOf (client, inputName, JackPortIsOutput);
        for (int i = 0; i < inputs.size(); ++i)
            inputPorts.add (jack_port_register (client, ("in_" + juce::String (i + 1)).toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        const auto outputs = portsOf (client, outputName, JackPortIsInput);
        for (int i = 0; i < outputs.size(); ++i)
            outputPorts.add (jack_port_register (client, ("out_" + juce::String (i + 1)).toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));

        inChans.calloc ((size_t) inputPorts.size() + 2);
        outChans.calloc ((size_t) outputPorts.size() + 2);
    }

    ~JackDevice() override
    {
        live->erase (std::remove (live->begin(), live->end(), this), live->end());
        stopTimer();
        close();
        // Joins libjack's threads: after it returns nothing calls `signals` or this device.
        if (client != nullptr)
        {
            // A server whose cycles stopped is most likely going away (another scan may have
            // noticed before libjack told this client): let libjack say so first.
            const auto lastCycle = signals.lastCycleMs.load();
            if (! signals.serverGone.load() && lastCycle != 0 && juce::Time::getMillisecondCounter() - lastCycle > 500)
                for (int waited = 0; waited < 2000 && ! signals.serverGone.load(); waited += 5)
                    juce::Thread::sleep (5);
            if (signals.serverGone.load())
                waitForNotificationThreadEnd (signals, 2000);
            jack_client_close (client);
        }
    }

    juce::StringArray getOutputChannelNames() override { return channelNames (outputName, JackPortIsInput); }
    juce::StringArray getInputChannelNames() override { return channelNames (inputName, JackPortIsOutput); }

    juce::Array<double> getAvailableSampleRates() override
    {
        if (! serverUsable())
            return {};
        return { (double) jack_get_sample_rate (client) };
    }

    juce::Array<int> getAvailableBufferSizes() override
    {
        if (! serverUsable())
            return {};
        return { (int) jack_get_buffer_size (client) };
    }

    int getDefaultBufferSize() override { return getCurrentBufferSizeSamples(); }
    int getCurrentBufferSizeSamples() override { return serverUsable() ? (int) jack_get_buffer_size (client) : 0; }
    double getCurrentSampleRate() override { return serverUsable() ? (double) jack_get_sample_rate (client) : 0.0; }
    int getCurrentBitDepth() override { return 32; }
    juce::String getLastError() override { return lastError; }
    int getXRunCount() const noexcept override { return signals.xruns.load(); }

    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }

    bool isOpen() override { return deviceIsOpen && ! signals.serverGone.load(); }
    bool isPlaying() override { return callback != nullptr; }

    int getOutputLatencyInSamples() override { return latencyOf (outputPorts, JackPlaybackLatency); }
    int getInputLatencyInSamples() override { return latencyOf (inputPorts, JackCaptureLatency); }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double, int) override
    {
        close();
        lastError.clear();
        if (! serverUsable())
        {
            lastError = client == nullptr ? "No JACK server is running" : "The JACK server went away";
            return lastError;
        }

        if (jack_activate (client) != 0)
        {
            lastError = "The JACK server refused to activate the client";
            return lastError;
        }
        deviceIsOpen = true;

        const auto sources = portsOf (client, inputName, JackPortIsOutput);
        for (int i = 0; i < juce::jmin (sources.size(), inputPorts.size()); ++i)
            if (inputChannels[i])
                jack_connect (client, sources[i].toRawUTF8(), jack_port_name (inputPorts[i]));

        const auto destinations = portsOf (client, outputName, JackPortIsInput);
        for (int i = 0; i < juce::jmin (destinations.size(), outputPorts.size()); ++i)
            if (outputChannels[i])
                jack_connect (client, jack_port_name (outputPorts[i]), destinations[i].toRawUTF8());

        signals.portsChanged.store (false);
        updateActivePorts (false);
        startTimer (signalPollMs);
        return lastError;
    }

    void close() override
    {
        stop();
        stopTimer();
        if (deviceIsOpen && client != nullptr && ! signals.serverGone.load())
            jack_deactivate (client); // waits for a running cycle to end
        deviceIsOpen = false;
    }

    void start (juce::AudioIODeviceCallback* newCallback) override
    {
        if (! isOpen() || newCallback == callback)
            return;
        if (newCallback != nullptr)
            newCallback->audioDeviceAboutToStart (this);
        auto* old = callback;
        {
            const juce::ScopedLock sl (callbackLock);
            callback = newCallback;
        }
        if (old != nullptr)
            old->audioDeviceStopped();
    }

    void stop() override
    {
        auto* old = callback;
        if (old == nullptr)
            return;
        {
            const juce::ScopedLock sl (callbackLock);
            callback = nullptr;
        }
        old->audioDeviceStopped();
    }

    juce::String inputName, outputName;

    // The device's client while its server runs (null otherwise): the type lists ports through it.
    jack_client_t* usableClient() const { return serverUsable() ? client : nullptr; }

private:
    bool serverUsable() const { return client != nullptr && ! signals.serverGone.load(); }

    juce::StringArray channelNames (const juce::String& clientName, unsigned long flags) const
    {
        juce::StringArray names;
        for (const auto& port : portsOf (serverUsable() ? client : nullptr, clientName, flags))
            names.add (port.fromFirstOccurrenceOf (":", false, false));
        return names;
    }

    int latencyOf (const juce::Array<jack_port_t*>& ports, jack_latency_callback_mode_t mode) const
    {
        int latency = 0;
        if (serverUsable())
            for (auto* port : ports)
            {
                jack_latency_range_t range {};
                jack_port_get_latency_range (port, mode, &range);
                latency = juce::jmax (latency, (int) range.max);
            }
        return latency;
    }

    // On the message thread: what libjack's threads flagged since the last tick.
    void timerCallback() override
    {
        if (signals.serverGone.load())
        {
            stopTimer();
            lastError = "The JACK server went away";
            stop();
            deviceIsOpen = false;
            if (notifyChanged)
                notifyChanged();
            return;
        }
        if (signals.portsChanged.exchange (false))
            updateActivePorts (true);
    }

    // The channels that have a connection now. A change restarts the callback around the new set
    // (it renders to what is connected) and tells the manager.
    void updateActivePorts (bool notify)
    {
        juce::BigInteger outputs, inputs;
        for (int i = 0; i < outputPorts.size(); ++i)
            if (jack_port_connected (outputPorts[i]) > 0)
                outputs.setBit (i);
        for (int i = 0; i < inputPorts.size(); ++i)
            if (jack_port_connected (inputPorts[i]) > 0)
                inputs.setBit (i);
        if (outputs == activeOutputs && inputs == activeInputs)
            return;

        auto* old = callback;
        stop();
        {
            const juce::ScopedLock sl (callbackLock);
            activeOutputs = outputs;
            activeInputs = inputs;
        }
        if (old != nullptr)
            start (old);
        if (notify && notifyChanged)
            notifyChanged();
    }

    static int onProcess (jack_nframes_t frames, void* arg)
    {
        auto* device = static_cast<JackDevice*> (arg);
        if (device->signals.processThread.load (std::memory_order_relaxed) == 0)
            device->signals.processThread.store (currentThreadId());
        device->signals.lastCycleMs.store (juce::Time::getMillisecondCounter(), std::memory_order_relaxed);
        device->process ((int) frames);
        return 0;
    }

    void process (int frames)
    {
        const juce::ScopedLock sl (callbackLock);
        int numIns = 0, numOuts = 0;
        for (int i = 0; i < inputPorts.size(); ++i)
            if (activeInputs[i])
                if (auto* in = static_cast<float*> (jack_port_get_buffer (inputPorts.getUnchecked (i), (jack_nframes_t) frames)))
                    inChans[numIns++] = in;
        for (int i = 0; i < outputPorts.size(); ++i)
            if (auto* out = static_cast<float*> (jack_port_get_buffer (outputPorts.getUnchecked (i), (jack_nframes_t) frames)))
            {
                if (activeOutputs[i])
                    outChans[numOuts++] = out;
                else
                    juce::FloatVectorOperations::clear (out, frames); // a port connected later starts silent
            }

        if (callback != nullptr && numIns + numOuts > 0)
            callback->audioDeviceIOCallbackWithContext (const_cast<const float* const*> (inChans.getData()), numIns, outChans.getData(),
                                                        numOuts, frames, {});
        else
            for (int i = 0; i < numOuts; ++i)
                juce::FloatVectorOperations::clear (outChans[i], frames);
    }

    jack_client_t* client = nullptr;
    ServerSignals signals;
    bool deviceIsOpen = false;
    juce::String lastError;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::CriticalSection callbackLock;
    juce::HeapBlock<float*> inChans, outChans;
    juce::Array<jack_port_t*> inputPorts, outputPorts;
    juce::BigInteger activeInputs, activeOutputs;
    std::function<void()> notifyChanged;
    std::shared_ptr<LiveDevices> live;
    // The listing client this device took its client from: libjack may still hold a pointer to its
    // flags from a notification begun before the device's own callbacks replaced it.
    std::unique_ptr<ListingClient> adopted;
};

class JackDeviceType final : public juce::AudioIODeviceType
{
public:
    explicit JackDeviceType (const juce::String& name) : juce::AudioIODeviceType ("JACK"), clientName (name) { installJackHandlers(); }

    ~JackDeviceType() override { closeListing(); }

    void scanForDevices() override
    {
        scanned = true;
        inputNames.clear();
        outputNames.clear();
        if (listing != nullptr && listing->signals.serverGone.load())
            closeListing();
        // While a device of this program runs on the server, its client lists the ports: a listing
        // client opened beside it would be a second client of this program (see `createDevice`).
        jack_client_t* lister = listing != nullptr ? listing->client : deviceClient();
        if (lister == nullptr)
        {
            openListing();
            if (listing != nullptr)
                lister = listing->client;
        }
        if (lister != nullptr)
        {
            inputNames = clientsWithPorts (lister, JackPortIsOutput, clientName);
            outputNames = clientsWithPorts (lister, JackPortIsInput, clientName);
        }
    }

    juce::StringArray getDeviceNames (bool wantInputNames) const override { return wantInputNames ? inputNames : outputNames; }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    bool hasSeparateInputsAndOutputs() const override { return true; }

    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
    {
        if (auto* jack = dynamic_cast<JackDevice*> (device))
            return asInput ? inputNames.indexOf (jack->inputName) : outputNames.indexOf (jack->outputName);
        return -1;
    }

    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override
    {
        if (! scanned)
            scanForDevices();
        if (! inputNames.contains (inputDeviceName) && ! outputNames.contains (outputDeviceName))
            return nullptr;
        // The device takes the listing client as its own when it can (open on a running server under
        // the program's client name), so that it never opens a client next to another of this
        // program's. libjack keeps one table of the server's wake-ups per program, indexed by client
        // number and filled in by every client the program has open as other clients come and go: a
        // client opened next to the listing client could take the number of a client that had just
        // left (the jack_wait that saw a restarted server come up) and find that client's wake-up
        // still in the table. Its process thread then waited on it and never ran a cycle, and the
        // server, waiting for it, took no more clients or connections.
        std::unique_ptr<ListingClient> own;
        if (listing != nullptr && ! listing->signals.serverGone.load() && textFromCString (jack_get_client_name (listing->client)) == clientName)
            own = std::move (listing);
        return new JackDevice (clientName,
                               inputNames.contains (inputDeviceName) ? inputDeviceName : juce::String(),
                               outputNames.contains (outputDeviceName) ? outputDeviceName : juce::String(),
                               [this] { callDeviceChangeListeners(); },
                               live,
                               std::move (own));
    }

private:
    // The client of a device of this type whose server runs, if any.
    jack_client_t* deviceClient() const
    {
        for (auto* device : *live)
            if (auto* client = device->usableClient())
                return client;
        return nullptr;
    }

    void openListing()
    {
        jack_status_t status {};
        // Under the program's name, for the device to take over. No device of this program runs on
        // the server now, so the name is free unless another program holds it (the server then
        // numbers ours, "quorvelle-01", and the device opens a client of its own).
        auto* client = jack_client_open (clientName.toRawUTF8(), JackNoStartServer, &status);
        if (client == nullptr)
            return;
        listing = std::make_unique<ListingClient>();
        listing->client = client;
        // Never activated while it lists: it has no process thread, only the notification thread
        // that reports the server's end.
        jack_on_shutdown (client, onShutdown, &listing->signals);
        jack_on_info_shutdown (client, onInfoShutdown, &listing->signals);
    }

    void closeListing()
    {
        if (listing == nullptr)
            return;
        // Joins libjack's threads: after it returns nothing calls `listing->signals`.
        if (listing->signals.serverGone.load())
            waitForNotificationThreadEnd (listing->signals, 2000);
        jack_client_close (listing->client);
        listing.reset();
    }

    juce::String clientName;
    juce::StringArray inputNames, outputNames;
    std::unique_ptr<ListingClient> listing;
    std::shared_ptr<LiveDevices> live = std::make_shared<LiveDevices>();
    bool scanned = false;
};
} // namespace

std::unique_ptr<juce::AudioIODeviceType> createJackAudioDeviceType (const juce::String& clientName)
{
    return std::make_unique<JackDeviceType> (clientName);
}

void SystemAudioDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    installJackHandlers();
    if (auto* alsa = juce::AudioIODeviceType::createAudioIODeviceType_ALSA())
        types.add (alsa);
    types.add (createJackAudioDeviceType().release());
}

void setJackMessageSink (std::function<void (const juce::String&)> sink)
{
    {
        const std::lock_guard<std::mutex> guard (sinkLock());
        sinkSlot() = std::move (sink);
    }
    installJackHandlers();
}

void quietJackMessages() { installJackHandlers(); }
} // namespace quorvelle::platform
