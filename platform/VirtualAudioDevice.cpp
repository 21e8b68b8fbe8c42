/*
 * Stands in for audio hardware under JUCE, with devices whose plugging, refusals, rates, input and
 * captured output are set from code. VirtualAudioDevices holds that scripted state in one entry
 * per device name, while a VirtualDeviceRuntime does the rendering for each juce::AudioIODevice
 * that the device type creates. A block takes queued input from the entry, passes through the JUCE
 * callback and is appended to the entry's capture, driven either by renderBlocks() or by a clock
 * thread. A device has to be opened before it is started. Locks nest in a fixed order: a runtime's
 * lock or the registry lock comes before stateLock.
 */
#include "platform/VirtualAudioDevice.h"

#include "platform/RealtimeThread.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include <pthread.h>

namespace quorvelle::platform
{
namespace
{
// Shared by the device type and its devices, so that both report the same type name to JUCE.
const juce::String virtualTypeName { "Virtual" };
} // namespace

//==============================================================================
// What the script knows about one defined device.
struct VirtualAudioDevices::Entry
{
    // The current description. Unlike the copy a created device keeps, it can change while the
    // device exists, and the next open reads it.
    VirtualDeviceInfo info;
    bool plugged = true;
    // Error texts for coming opens, oldest first. Each refused open uses up one.
    std::deque<juce::String> refusals;
    // Grows by one block per channel for each captured block until it is cleared.
    std::vector<std::vector<float>> capture; // one per output channel
    // Samples waiting to be heard, consumed from the front one block at a time.
    std::vector<std::deque<float>> input;    // one per input channel
    juce::int64 blocksRendered = 0;
    int panelShows = 0;
    int xruns = 0;

    // The channel counts are clamped at zero because a negative one, cast to size_t, would ask for
    // an enormous vector.
    explicit Entry (const VirtualDeviceInfo& i)
        : info (i),
          capture ((size_t) std::max (0, i.numOutputs)),
          input ((size_t) std::max (0, i.numInputs))
    {
    }
};

namespace detail
{
//==============================================================================
// The part of an open device that renders. Shared between the juce::AudioIODevice (owned by
// whoever created it, usually a juce::AudioDeviceManager) and the script, so that renderBlocks()
// never touches a device that is being destroyed: a runtime whose device has gone is closed and
// simply renders nothing.
class VirtualDeviceRuntime
{
public:
    // The device is kept as a plain pointer: the runtime may outlive it in a caller's shared_ptr,
    // and the device's destructor closes the runtime before the pointer goes stale.
    VirtualDeviceRuntime (juce::AudioIODevice& d, const juce::String& n) : device (&d), name (n) {}

    // A std::thread destroyed while still joinable ends the program, so the clock is joined here
    // at the latest.
    ~VirtualDeviceRuntime() { stopClock(); }

    // Returns an empty string on success, otherwise the error text, which is also kept for
    // getLastError(). The script is asked before the runtime's own locks are taken, and the
    // requested settings are then fitted to what the device offers.
    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double requestedRate, int requestedBufferSize)
    {
        // Comes first, so even an open that is then refused leaves the device closed and a
        // previous callback told that it has stopped.
        close();

        auto& script = VirtualAudioDevices::instance();
        const auto info = script.getDeviceInfo (name);

        // Stays empty, meaning success, unless one of the two branches fills it. A device that is
        // not connected fails before takeRefusal() is reached, so its queued refusals wait for an
        // open made while it is plugged in.
        juce::String error;

        if (! info.has_value() || ! script.isPlugged (name))
            error = "The audio device \"" + name + "\" is not connected";
        else
            script.takeRefusal (name, error);

        const std::lock_guard<std::mutex> sl (lock);
        const std::lock_guard<std::mutex> cl (configLock);
        lastError = error;

        if (error.isNotEmpty())
            return error;

        numOutputs = std::max (0, info->numOutputs);
        numInputs = std::max (0, info->numInputs);
        // Channels the caller asks for beyond the device's own are dropped without an error.
        activeOutputs = maskTo (outputChannels, numOutputs);
        activeInputs = maskTo (inputChannels, numInputs);
        sampleRate = chooseRate (*info, requestedRate);
        // A block size that is not in the device's list is replaced by the default, not by the
        // nearest one.
        bufferSize = info->bufferSizes.contains (requestedBufferSize) ? requestedBufferSize
                                                                     : info->defaultBufferSize;
        outputLatency = info->outputLatencySamples;
        inputLatency = info->inputLatencySamples;

        // At least one channel and one sample are allocated, so a device without inputs or outputs
        // still has a valid buffer.
        outputs.setSize (std::max (1, numOutputs), std::max (1, bufferSize));
        inputs.setSize (std::max (1, numInputs), std::max (1, bufferSize));
        outputs.clear();
        inputs.clear();

        // These pointers lead into the two buffers, so they must be rebuilt whenever setSize() may
        // have moved the memory.
        activeOutputPointers.clear();
        activeInputPointers.clear();

        // The list is packed: with channels 0 and 2 active, the callback sees two outputs and its
        // index 1 is the device's channel 2. Inactive channels get no pointer but keep their place
        // in the buffer, and so in the capture.
        for (int ch = 0; ch < numOutputs; ++ch)
            if (activeOutputs[ch])
                activeOutputPointers.push_back (outputs.getWritePointer (ch));

        for (int ch = 0; ch < numInputs; ++ch)
            if (activeInputs[ch])
                activeInputPointers.push_back (inputs.getReadPointer (ch));

        isOpenFlag = true;
        return {};
    }

    void close()
    {
        // Must run before the locks below are taken: stop() takes the same non-recursive mutex and
        // joins a thread that may need it to finish its block.
        stop();

        const std::lock_guard<std::mutex> sl (lock);
        const std::lock_guard<std::mutex> cl (configLock);
        // The error, rate, block size and latencies keep their last values after closing. Only the
        // open state and the channels are reset.
        isOpenFlag = false;
        activeOutputs.clear();
        activeInputs.clear();
        activeOutputPointers.clear();
        activeInputPointers.clear();
    }

    // Does nothing for a null callback, for a closed device or for the callback already running. A
    // different callback replaces the old one, which first receives audioDeviceStopped() through
    // stop().
    void start (juce::AudioIODeviceCallback* newCallback)
    {
        if (newCallback == nullptr)
            return;

        {
            // The check has its own scope because stop() below takes the same lock.
            const std::lock_guard<std::mutex> sl (lock);

            if (! isOpenFlag || callback == newCallback)
                return;
        }

        stop();

        // The callback learns the rate and block size before it is ever called.
        newCallback->audioDeviceAboutToStart (device);

        {
            const std::lock_guard<std::mutex> sl (lock);
            callback = newCallback;
            // The counter starts at 0 and 1 is added, so the first start gets 1 and 0 is left to
            // mean not running. Starting again gives a higher number and makes this device the
            // latest.
            runningOrder = nextStartOrder.fetch_add (1) + 1;
        }

        // Read after the callback is set, while setClock() stores its mode before visiting the
        // runtimes. When a start and a switch to real time overlap, at least one of them therefore
        // sees the other, and startClock() ignores a second request.
        if (VirtualAudioDevices::instance().getClock() == VirtualAudioDevices::Clock::realTime)
            startClock();
    }

    // Must not be called from inside the callback: the rendering thread already holds the lock,
    // and the clock thread cannot join itself.
    void stop()
    {
        juce::AudioIODeviceCallback* old = nullptr;

        {
            // Waits for a block in progress: no call reaches the callback once stop() has returned.
            const std::lock_guard<std::mutex> sl (lock);
            // Taking the pointer out under the lock means that one caller alone gets it, so
            // audioDeviceStopped() is sent once per start even if stop() is called twice.
            std::swap (old, callback);
            runningOrder = 0;
        }

        // After the callback has gone, so that a clock started meanwhile is stopped too.
        stopClock();

        // Called with no lock held, so the callback may query the device from here.
        if (old != nullptr)
            old->audioDeviceStopped();
    }

    // Delivers one block; false when the device is not running or has been unplugged.
    bool renderBlock()
    {
        // Held for the whole block, callback included, so the buffers and pointers cannot change
        // under it. The callback must therefore not ask for isOpen() or isPlaying(), which take
        // the same lock. The script takes stateLock inside this one, so code holding stateLock
        // must not reach for a runtime's lock.
        const std::lock_guard<std::mutex> sl (lock);

        if (callback == nullptr || ! isOpenFlag)
            return false;

        auto& script = VirtualAudioDevices::instance();

        // A device that is unplugged or removed while running stops here, before the callback. The
        // callback stays installed and isPlaying() stays true, so blocks flow again after a replug
        // without a new start.
        if (! script.pullBlock (name, inputs, bufferSize))
            return false;

        outputs.clear();

        const juce::AudioIODeviceCallbackContext context {};
        callback->audioDeviceIOCallbackWithContext (activeInputPointers.data(), (int) activeInputPointers.size(),
                                                    activeOutputPointers.data(), (int) activeOutputPointers.size(),
                                                    bufferSize, context);

        // The script's lock is not held while the callback runs, so the entry may have changed
        // since the input was pulled. storeBlock() looks it up again by name.
        script.storeBlock (name, outputs, bufferSize);
        return true;
    }

    // Called both by start() and by setClock(), in either order. Without a callback, or with a
    // thread already there, it does nothing, so there is at most one clock thread per device.
    void startClock()
    {
        const std::lock_guard<std::mutex> control (clockControlLock);

        {
            const std::lock_guard<std::mutex> sl (lock);

            if (callback == nullptr || clockThread.joinable())
                return;
        }

        {
            const std::lock_guard<std::mutex> cl (clockLock);
            clockStopRequested = false;
        }

        // Set before the thread exists, so renderBlocks() already declines while the thread is
        // starting.
        clockRunning = true;
        clockThread = std::thread ([this] { runClock(); });
    }

    // Waits for a block in progress, because the thread tests the stop request between blocks. The
    // caller must not hold the runtime's lock, which the thread may need to finish that block.
    void stopClock()
    {
        const std::lock_guard<std::mutex> control (clockControlLock);

        if (! clockThread.joinable())
            return;

        {
            // Changed under the mutex the clock waits with. Otherwise the request could fall
            // between the thread's test and its sleep, and the wake-up would be lost until the
            // next block was due.
            const std::lock_guard<std::mutex> cl (clockLock);
            clockStopRequested = true;
        }

        clockWake.notify_all();
        clockThread.join();
        clockRunning = false;
    }

    bool isOpen() const
    {
        const std::lock_guard<std::mutex> sl (lock);
        return isOpenFlag;
    }

    // The control panel switched the open device to `rate`: a running callback learns the new
    // rate through audioDeviceAboutToStart, as after a driver's reset.
    void changeRateFromPanel (double rate)
    {
        juce::AudioIODeviceCallback* running = nullptr;

        {
            const std::lock_guard<std::mutex> sl (lock);
            const std::lock_guard<std::mutex> cl (configLock);

            if (! isOpenFlag)
                return;

            sampleRate = rate;
            running = callback;
        }

        // Called after both locks are released, since the callback is likely to read the device's
        // new settings from here. A device that is open but not running just keeps the new rate.
        if (running != nullptr)
            running->audioDeviceAboutToStart (device);
    }

    bool isPlaying() const
    {
        const std::lock_guard<std::mutex> sl (lock);
        return callback != nullptr;
    }

    // Atomic, so renderBlocks() can ask without waiting for a block in progress.
    bool isClockRunning() const { return clockRunning; }

    // When the device was started, relative to the others (larger is later); 0 when not running.
    // Lock-free, so looking for the running device never waits for a block in progress.
    juce::int64 getStartOrder() const { return runningOrder; }

    juce::String getLastError() const { return underConfigLock (lastError); }
    double getSampleRate() const { return underConfigLock (sampleRate); }
    int getBufferSize() const { return underConfigLock (bufferSize); }
    juce::BigInteger getActiveOutputs() const { return underConfigLock (activeOutputs); }
    juce::BigInteger getActiveInputs() const { return underConfigLock (activeInputs); }
    int getOutputLatency() const { return underConfigLock (outputLatency); }
    int getInputLatency() const { return underConfigLock (inputLatency); }

    const juce::String& getName() const { return name; }

private:
    // A copy of one setting, taken under configLock.
    template <typename Value>
    Value underConfigLock (const Value& setting) const
    {
        // Returning by value matters: the copy is made before the guard lets go, while a returned
        // reference would be read without the lock.
        const std::lock_guard<std::mutex> cl (configLock);
        return setting;
    }

    // With bits 0, 1 and 5 wanted and four channels, the result has bits 0 and 1.
    static juce::BigInteger maskTo (const juce::BigInteger& wanted, int numChannels)
    {
        juce::BigInteger result;

        for (int ch = 0; ch < numChannels; ++ch)
            if (wanted[ch])
                result.setBit (ch);

        return result;
    }

    // A positive actual rate wins over any request, as with hardware fixed to one rate. Otherwise
    // the nearest listed rate is taken: with 44100 and 48000 listed, a request for 47000 gives
    // 48000.
    static double chooseRate (const VirtualDeviceInfo& info, double requested)
    {
        if (info.actualSampleRate > 0.0)
            return info.actualSampleRate;

        // With no list to choose from, a positive request is accepted as it is.
        if (info.sampleRates.isEmpty())
            return requested > 0.0 ? requested : 48000.0;

        if (requested <= 0.0)
            return info.sampleRates.getFirst();

        auto best = info.sampleRates.getFirst();

        // The comparison is strict, so of two equally near rates the one listed first is kept.
        for (auto rate : info.sampleRates)
            if (std::abs (rate - requested) < std::abs (best - requested))
                best = rate;

        return best;
    }

    // The real-time clock: one block per block duration, measured from the start so that the pace
    // does not drift. The first block goes out at once, as hardware asks for its first buffer.
    // Waiting is on a condition variable, so stopClock() returns as soon as a block in progress ends.
    void runClock()
    {
        using clock = std::chrono::steady_clock;

        // 480 samples at 48000 Hz make a period of 10 ms. The floor of 1.0 prevents a division by
        // zero. The period is worked out once, when the thread starts.
        const auto seconds = (double) getBufferSize() / std::max (1.0, getSampleRate());
        const auto period = std::chrono::duration_cast<clock::duration> (std::chrono::duration<double> (seconds));
        auto due = clock::now();

        // On Linux a thread name may have at most 15 characters, and a longer one is refused. This
        // one has 13.
        pthread_setname_np (pthread_self(), "virtual clock");
        tryRaiseToRealtime (VirtualAudioDevices::clockThreadPriority);
        auto& script = VirtualAudioDevices::instance();

        std::unique_lock<std::mutex> cl (clockLock);

        while (! clockStopRequested)
        {
            // Released while the block runs, so stopClock() can leave its request without waiting
            // for the callback.
            cl.unlock();
            // Loaded once per block, so the start and the end of a block are reported to the same
            // observer even if it is exchanged in between.
            auto* observer = script.clockObserver.load();
            if (observer != nullptr)
                observer->blockStarting (due, clock::now());
            // The result is ignored on purpose of pace: while the device is unplugged the clock
            // keeps ticking, and rendering resumes at the next tick after a replug.
            renderBlock();
            if (observer != nullptr)
                observer->blockEnded();
            cl.lock();

            due += period;

            // Far behind (a debugger, a loaded machine): carry on from now rather than burst.
            if (clock::now() - due > period * 8)
                due = clock::now();

            // The predicate covers spurious wake-ups and a stop requested while the block was
            // being rendered.
            clockWake.wait_until (cl, due, [this] { return clockStopRequested; });
        }
    }

    // Used just to be handed to audioDeviceAboutToStart().
    juce::AudioIODevice* device;
    const juce::String name;

    // The settings (error, rate, block size, channel masks, latencies) are read under configLock
    // alone, so a caller that holds the device manager's lock, as audioDeviceAboutToStart does,
    // never waits for a block in progress. Writers hold both, `lock` first.
    mutable std::mutex configLock;
    mutable std::mutex lock; // everything below, and the whole of each rendered block
    // Null means not running. Callers of audioDeviceStopped() and audioDeviceAboutToStart() work
    // on a copy, so that the lock can be released first.
    juce::AudioIODeviceCallback* callback = nullptr;
    bool isOpenFlag = false;
    juce::String lastError;
    int numOutputs = 0, numInputs = 0;
    juce::BigInteger activeOutputs, activeInputs;
    double sampleRate = 0.0;
    int bufferSize = 0;
    int outputLatency = 0, inputLatency = 0;
    juce::AudioBuffer<float> outputs, inputs;
    std::vector<float*> activeOutputPointers;
    std::vector<const float*> activeInputPointers;
    std::atomic<juce::int64> runningOrder { 0 };

    std::mutex clockControlLock; // serialises startClock() and stopClock()
    // Guards clockStopRequested and goes with clockWake.
    std::mutex clockLock;
    std::condition_variable clockWake;
    bool clockStopRequested = false;
    std::atomic<bool> clockRunning { false };
    std::thread clockThread;

    // One counter for all runtimes, which is what makes their start orders comparable.
    static inline std::atomic<juce::int64> nextStartOrder { 0 };
};

//==============================================================================
class VirtualAudioIODevice final : public juce::AudioIODevice
{
public:
    VirtualAudioIODevice (const juce::String& deviceName, const VirtualDeviceInfo& info)
        : juce::AudioIODevice (deviceName, virtualTypeName),
          description (info),
          runtime (std::make_shared<VirtualDeviceRuntime> (*this, deviceName))
    {
        // From here on the script can find the runtime by device name, although it renders nothing
        // until it is opened and started.
        VirtualAudioDevices::instance().registerRuntime (runtime);
    }

    ~VirtualAudioIODevice() override
    {
        // Closing comes first: audioDeviceStopped() goes out while the device still exists, and a
        // script that still holds the runtime finds it closed.
        runtime->close();
        VirtualAudioDevices::instance().unregisterRuntime (runtime.get());
    }

    juce::StringArray getOutputChannelNames() override { return channelNames ("Output", description.numOutputs); }
    juce::StringArray getInputChannelNames() override { return channelNames ("Input", description.numInputs); }

    juce::Array<double> getAvailableSampleRates() override { return description.sampleRates; }
    juce::Array<int> getAvailableBufferSizes() override { return description.bufferSizes; }
    int getDefaultBufferSize() override { return description.defaultBufferSize; }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override
    {
        return runtime->open (inputChannels, outputChannels, sampleRate, bufferSizeSamples);
    }

    void close() override { runtime->close(); }
    bool isOpen() override { return runtime->isOpen(); }
    void start (juce::AudioIODeviceCallback* callback) override { runtime->start (callback); }
    void stop() override { runtime->stop(); }
    bool isPlaying() override { return runtime->isPlaying(); }
    juce::String getLastError() override { return runtime->getLastError(); }

    int getCurrentBufferSizeSamples() override { return runtime->getBufferSize(); }
    double getCurrentSampleRate() override { return runtime->getSampleRate(); }
    int getCurrentBitDepth() override { return 32; }

    juce::BigInteger getActiveOutputChannels() const override { return runtime->getActiveOutputs(); }
    juce::BigInteger getActiveInputChannels() const override { return runtime->getActiveInputs(); }

    int getOutputLatencyInSamples() override { return runtime->getOutputLatency(); }
    int getInputLatencyInSamples() override { return runtime->getInputLatency(); }

    int getXRunCount() const noexcept override { return VirtualAudioDevices::instance().getXRunCount (getName()); }

    bool hasControlPanel() const override
    {
        const auto info = VirtualAudioDevices::instance().getDeviceInfo (getName());
        return info.has_value() && info->hasControlPanel;
    }

    bool showControlPanel() override
    {
        // The show is counted even when the rate is zero or negative, which stands for a panel
        // that was opened without changing anything.
        if (const auto rate = VirtualAudioDevices::instance().takePanelShow (getName()); rate > 0.0)
            runtime->changeRateFromPanel (rate);
        // JUCE reopens a device whose panel returns true. Here the running callback has already
        // been told of the new rate, so no reopening is asked for.
        return false;
    }

private:
    static juce::StringArray channelNames (const juce::String& prefix, int count)
    {
        juce::StringArray names;

        // Names count from 1 while channel indices count from 0: channel 0 is "Output 1".
        for (int i = 0; i < count; ++i)
            names.add (prefix + " " + juce::String (i + 1));

        return names;
    }

    const VirtualDeviceInfo description;
    std::shared_ptr<VirtualDeviceRuntime> runtime;
};

//==============================================================================
// One device has both the inputs and the outputs (hasSeparateInputsAndOutputs() is false): a device
// is opened by its output name, or by its input name when no output name is given.
class VirtualDeviceType final : public juce::AudioIODeviceType
{
public:
    VirtualDeviceType() : juce::AudioIODeviceType (virtualTypeName)
    {
        // Scanning here makes the name lists usable as soon as the type exists. The call is
        // qualified because virtual dispatch does not reach derived classes from a constructor.
        VirtualDeviceType::scanForDevices();
        VirtualAudioDevices::instance().registerType (this);
    }

    // The registry holds a plain pointer, so the type must take itself out. If another thread is
    // notifying the types, this waits until it has finished.
    ~VirtualDeviceType() override { VirtualAudioDevices::instance().unregisterType (this); }

    void scanForDevices() override
    {
        // Both lists are fetched before namesLock is taken, so the script's lock is never
        // requested under it.
        auto& script = VirtualAudioDevices::instance();
        auto outs = script.getDeviceNames();
        auto ins = script.getInputDeviceNames();

        const std::lock_guard<std::mutex> sl (namesLock);
        outputNames = std::move (outs);
        inputNames = std::move (ins);
    }

    juce::StringArray getDeviceNames (bool wantInputNames) const override
    {
        const std::lock_guard<std::mutex> sl (namesLock);
        return wantInputNames ? inputNames : outputNames;
    }

    int getDefaultDeviceIndex (bool forInput) const override
    {
        // The first plugged device is the default, and -1 says that there is none.
        return getDeviceNames (forInput).isEmpty() ? -1 : 0;
    }

    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
    {
        // Also -1 for a device whose name has left the list, such as an unplugged one, or an
        // output-only device looked up as an input.
        return device != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
    }

    bool hasSeparateInputsAndOutputs() const override { return false; }

    // The caller owns the returned device. Null means that no name was given or that the device is
    // unknown or unplugged. A queued refusal does not show here but at open().
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override
    {
        const auto name = outputDeviceName.isNotEmpty() ? outputDeviceName : inputDeviceName;
        auto& script = VirtualAudioDevices::instance();

        if (name.isEmpty() || ! script.isPlugged (name))
            return nullptr;

        if (const auto info = script.getDeviceInfo (name))
            return new VirtualAudioIODevice (name, *info);

        return nullptr;
    }

    // Rescans, then tells the listeners (juce::AudioDeviceManager among them) synchronously.
    void deviceListChanged()
    {
        scanForDevices();
        callDeviceChangeListeners();
    }

private:
    mutable std::mutex namesLock;
    juce::StringArray outputNames, inputNames;
};
} // namespace detail

//==============================================================================
std::unique_ptr<juce::AudioIODeviceType> createVirtualAudioDeviceType()
{
    return std::make_unique<detail::VirtualDeviceType>();
}

bool virtualAudioDeviceTypeRequested()
{
    const auto* value = std::getenv ("QUORVELLE_VIRTUAL_AUDIO");
    // Nothing but the exact text 1 counts. An unset variable or a value such as "true" gives
    // false.
    return value != nullptr && std::string_view (value) == "1";
}

VirtualAudioDevices::VirtualAudioDevices()
{
    for (const auto& info : defaultDevices())
        entries.push_back (std::make_unique<Entry> (info));
}

VirtualAudioDevices& VirtualAudioDevices::instance()
{
    // Built on first use. The language guarantees a single construction even when several threads
    // arrive together.
    static VirtualAudioDevices script;
    return script;
}

std::vector<VirtualDeviceInfo> VirtualAudioDevices::defaultDevices()
{
    std::vector<VirtualDeviceInfo> result;

    // Gives "Virtual 2", "Virtual 4", "Virtual 8" and "Virtual 16". Everything but the name and
    // the output count keeps the defaults of VirtualDeviceInfo.
    for (int outputs : { 2, 4, 8, 16 })
    {
        VirtualDeviceInfo info;
        info.name = "Virtual " + juce::String (outputs);
        info.numOutputs = outputs;
        result.push_back (info);
    }

    return result;
}

void VirtualAudioDevices::reset()
{
    // Done before stateLock is taken, since setClock() takes that lock itself and then waits for
    // the clock threads, whose blocks need it too.
    setClock (Clock::manual);

    {
        const std::lock_guard<std::mutex> sl (stateLock);
        // Runtimes are left alone. One that is still running finds the new entry if its name is
        // among the defaults, and otherwise renders nothing.
        entries.clear();

        for (const auto& info : defaultDevices())
            entries.push_back (std::make_unique<Entry> (info));

        captureEnabled = true;
    }

    postListChange();
}

// The caller must hold stateLock and must not use the pointer after releasing it, because another
// thread may then remove the entry. Names are matched exactly, and null means unknown.
VirtualAudioDevices::Entry* VirtualAudioDevices::findEntry (const juce::String& name)
{
    for (auto& e : entries)
        if (e->info.name == name)
            return e.get();

    return nullptr;
}

const VirtualAudioDevices::Entry* VirtualAudioDevices::findEntry (const juce::String& name) const
{
    for (auto& e : entries)
        if (e->info.name == name)
            return e.get();

    return nullptr;
}

//==============================================================================
void VirtualAudioDevices::addDevice (const VirtualDeviceInfo& info)
{
    jassert (info.name.isNotEmpty());

    {
        const std::lock_guard<std::mutex> sl (stateLock);

        // A known name starts afresh in its old place in the list: plugged in, with no refusals,
        // captures, queued input or counts left.
        if (auto* existing = findEntry (info.name))
            *existing = Entry (info);
        else
            entries.push_back (std::make_unique<Entry> (info));
    }

    // Called outside the scope of stateLock. notifyTypes() holds registryLock and then reads the
    // script under stateLock, so taking registryLock under stateLock here could deadlock.
    postListChange();
}

void VirtualAudioDevices::removeDevice (const juce::String& name)
{
    {
        // An open device of this name is not closed here. Its runtime finds no entry at the next
        // block and renders nothing.
        const std::lock_guard<std::mutex> sl (stateLock);
        entries.erase (std::remove_if (entries.begin(), entries.end(),
                                       [&] (const auto& e) { return e->info.name == name; }),
                       entries.end());
    }

    postListChange();
}

void VirtualAudioDevices::removeAllDevices()
{
    {
        const std::lock_guard<std::mutex> sl (stateLock);
        entries.clear();
    }

    postListChange();
}

juce::StringArray VirtualAudioDevices::getDeviceNames() const
{
    const std::lock_guard<std::mutex> sl (stateLock);
    juce::StringArray names;

    for (auto& e : entries)
        if (e->plugged)
            names.add (e->info.name);

    return names;
}

juce::StringArray VirtualAudioDevices::getInputDeviceNames() const
{
    const std::lock_guard<std::mutex> sl (stateLock);
    juce::StringArray names;

    for (auto& e : entries)
        if (e->plugged && e->info.numInputs > 0)
            names.add (e->info.name);

    return names;
}

std::optional<VirtualDeviceInfo> VirtualAudioDevices::getDeviceInfo (const juce::String& name) const
{
    const std::lock_guard<std::mutex> sl (stateLock);

    if (auto* e = findEntry (name))
        return e->info;

    return std::nullopt;
}

void VirtualAudioDevices::unplug (const juce::String& name)
{
    {
        const std::lock_guard<std::mutex> sl (stateLock);

        // The entry itself stays, so captures, queued input and counts survive until the device is
        // plugged in again.
        if (auto* e = findEntry (name))
            e->plugged = false;
    }

    postListChange();
}

void VirtualAudioDevices::replug (const juce::String& name)
{
    {
        const std::lock_guard<std::mutex> sl (stateLock);

        if (auto* e = findEntry (name))
            e->plugged = true;
    }

    postListChange();
}

bool VirtualAudioDevices::isPlugged (const juce::String& name) const
{
    const std::lock_guard<std::mutex> sl (stateLock);
    auto* e = findEntry (name);
    return e != nullptr && e->plugged;
}

//==============================================================================
void VirtualAudioDevices::refuseNextOpen (const juce::String& name, const juce::String& errorText)
{
    jassert (errorText.isNotEmpty()); // an empty text would read as success

    // Refusals add up: two calls make the next two opens fail, each with its own text and in the
    // order given.
    const std::lock_guard<std::mutex> sl (stateLock);

    if (auto* e = findEntry (name))
        e->refusals.push_back (errorText);
}

void VirtualAudioDevices::setActualSampleRate (const juce::String& name, double rate)
{
    // Read by chooseRate() at the next open, so a device already open keeps its rate. Zero or less
    // returns to choosing from the list.
    const std::lock_guard<std::mutex> sl (stateLock);

    if (auto* e = findEntry (name))
        e->info.actualSampleRate = rate;
}

void VirtualAudioDevices::setControlPanel (const juce::String& name, double rate)
{
    const std::lock_guard<std::mutex> sl (stateLock);

    if (auto* e = findEntry (name))
    {
        e->info.hasControlPanel = true;
        e->info.panelSampleRate = rate;
    }
}

int VirtualAudioDevices::getControlPanelShows (const juce::String& name) const
{
    const std::lock_guard<std::mutex> sl (stateLock);
    auto* e = findEntry (name);
    return e != nullptr ? e->panelShows : 0;
}

double VirtualAudioDevices::takePanelShow (const juce::String& name)
{
    const std::lock_guard<std::mutex> sl (stateLock);
    auto* e = findEntry (name);

    if (e == nullptr || ! e->info.hasControlPanel)
        return 0.0;

    ++e->panelShows;
    return e->info.panelSampleRate;
}

void VirtualAudioDevices::setXRunCount (const juce::String& name, int count)
{
    const std::lock_guard<std::mutex> sl (stateLock);
    if (auto* e = findEntry (name))
        e->xruns = count;
}

int VirtualAudioDevices::getXRunCount (const juce::String& name) const
{
    const std::lock_guard<std::mutex> sl (stateLock);
    const auto* e = findEntry (name);
    return e != nullptr ? e->xruns : 0;
}

bool VirtualAudioDevices::takeRefusal (const juce::String& name, juce::String& errorText)
{
    const std::lock_guard<std::mutex> sl (stateLock);
    auto* e = findEntry (name);

    if (e == nullptr || e->refusals.empty())
        return false;

    // Removed as it is reported, so the following open succeeds unless another text is waiting.
    errorText = e->refusals.front();
    e->refusals.pop_front();
    return true;
}

//==============================================================================
void VirtualAudioDevices::setClock (Clock newClock)
{
    {
        const std::lock_guard<std::mutex> sl (stateLock);
        clock = newClock;
    }

    // Works on a copy of the list with no lock held, because stopClock() may wait for a whole
    // block and that block needs stateLock.
    for (auto& runtime : liveRuntimes())
    {
        if (newClock == Clock::realTime)
            runtime->startClock();
        else
            runtime->stopClock();
    }
}

VirtualAudioDevices::Clock VirtualAudioDevices::getClock() const
{
    const std::lock_guard<std::mutex> sl (stateLock);
    return clock;
}

// Runs the callback on the calling thread and returns how many blocks were delivered. An empty
// name means the device started last. The result is below numBlocks when the device stops or is
// unplugged on the way, and 0 when nothing is running or the clock thread is in charge.
int VirtualAudioDevices::renderBlocks (int numBlocks, const juce::String& deviceName)
{
    // The shared_ptr keeps the runtime alive through the loop, even if its device is destroyed on
    // another thread meanwhile.
    auto runtime = findRunning (deviceName);

    if (runtime == nullptr || runtime->isClockRunning())
        return 0;

    int delivered = 0;

    while (delivered < numBlocks && runtime->renderBlock())
        ++delivered;

    return delivered;
}

juce::String VirtualAudioDevices::getRunningDeviceName() const
{
    auto runtime = findRunning ({});
    return runtime != nullptr ? runtime->getName() : juce::String();
}

bool VirtualAudioDevices::isRunning (const juce::String& name) const
{
    // The empty name is ruled out first because findRunning() would take it to mean any device.
    return name.isNotEmpty() && findRunning (name) != nullptr;
}

juce::int64 VirtualAudioDevices::getBlocksRendered (const juce::String& name) const
{
    const std::lock_guard<std::mutex> sl (stateLock);
    auto* e = findEntry (name);
    return e != nullptr ? e->blocksRendered : 0;
}

//==============================================================================
void VirtualAudioDevices::setCaptureEnabled (bool shouldCapture)
{
    const std::lock_guard<std::mutex> sl (stateLock);
    captureEnabled = shouldCapture;
}

int VirtualAudioDevices::getNumCapturedChannels (const juce::String& name) const
{
    const std::lock_guard<std::mutex> sl (stateLock);
    auto* e = findEntry (name);
    return e != nullptr ? (int) e->capture.size() : 0;
}

std::vector<float> VirtualAudioDevices::getCaptured (const juce::String& name, int channel) const
{
    const std::lock_guard<std::mutex> sl (stateLock);
    auto* e = findEntry (name);

    if (e == nullptr || channel < 0 || channel >= (int) e->capture.size())
        return {};

    return e->capture[(size_t) channel];
}

juce::int64 VirtualAudioDevices::getNumCapturedSamples (const juce::String& name) const
{
    const std::lock_guard<std::mutex> sl (stateLock);
    auto* e = findEntry (name);
    // Measured on channel 0, so a device without outputs gives 0.
    return e != nullptr && ! e->capture.empty() ? (juce::int64) e->capture.front().size() : 0;
}

void VirtualAudioDevices::clearCaptured (const juce::String& name)
{
    const std::lock_guard<std::mutex> sl (stateLock);

    // An empty name clears every device. The channels themselves stay, now empty, and so does the
    // count of rendered blocks.
    for (auto& e : entries)
        if (name.isEmpty() || e->info.name == name)
            for (auto& channel : e->capture)
                channel.clear();
}

// The channel is the device's own index, not its place among the active ones. New samples follow
// those still waiting.
void VirtualAudioDevices::queueInput (const juce::String& name, int channel, const std::vector<float>& samples)
{
    const std::lock_guard<std::mutex> sl (stateLock);
    auto* e = findEntry (name);

    jassert (e != nullptr && channel >= 0 && channel < (int) e->input.size());

    if (e != nullptr && channel >= 0 && channel < (int) e->input.size())
        e->input[(size_t) channel].insert (e->input[(size_t) channel].end(), samples.begin(), samples.end());
}

void VirtualAudioDevices::clearInput (const juce::String& name)
{
    const std::lock_guard<std::mutex> sl (stateLock);

    for (auto& e : entries)
        if (name.isEmpty() || e->info.name == name)
            for (auto& channel : e->input)
                channel.clear();
}

// Fills the start of each channel from its queue and leaves silence where the queue runs short.
// With 700 samples queued and blocks of 512, the first block takes 512 and the second takes 188
// followed by 324 zeros. False means unknown or unplugged, and then nothing is consumed.
bool VirtualAudioDevices::pullBlock (const juce::String& name, juce::AudioBuffer<float>& inputs, int numSamples)
{
    const std::lock_guard<std::mutex> sl (stateLock);
    auto* e = findEntry (name);

    if (e == nullptr || ! e->plugged)
        return false;

    inputs.clear();

    const auto channels = std::min ((int) e->input.size(), inputs.getNumChannels());

    // Inactive channels are drained as well, so all queues advance together whichever channels
    // were opened. The smaller count is used because the entry may have been redefined with other
    // channels since the open.
    for (int ch = 0; ch < channels; ++ch)
    {
        auto& queue = e->input[(size_t) ch];
        const auto available = std::min ((size_t) numSamples, queue.size());
        std::copy_n (queue.begin(), available, inputs.getWritePointer (ch));
        queue.erase (queue.begin(), queue.begin() + (std::ptrdiff_t) available);
    }

    return true;
}

void VirtualAudioDevices::storeBlock (const juce::String& name, const juce::AudioBuffer<float>& outputs, int numSamples)
{
    const std::lock_guard<std::mutex> sl (stateLock);
    auto* e = findEntry (name);

    if (e == nullptr)
        return;

    // Counted before the capture test, so the number goes on rising while capturing is off.
    ++e->blocksRendered;

    if (! captureEnabled)
        return;

    const auto channels = std::min ((int) e->capture.size(), outputs.getNumChannels());

    for (int ch = 0; ch < channels; ++ch)
    {
        const auto* data = outputs.getReadPointer (ch);
        e->capture[(size_t) ch].insert (e->capture[(size_t) ch].end(), data, data + numSamples);
    }
}

//==============================================================================
void VirtualAudioDevices::registerRuntime (const std::shared_ptr<detail::VirtualDeviceRuntime>& runtime)
{
    const std::lock_guard<std::recursive_mutex> rl (registryLock);
    // The registry keeps weak references, so it never prolongs a runtime's life.
    runtimes.push_back (runtime);
}

void VirtualAudioDevices::unregisterRuntime (const detail::VirtualDeviceRuntime* runtime)
{
    const std::lock_guard<std::recursive_mutex> rl (registryLock);
    runtimes.erase (std::remove_if (runtimes.begin(), runtimes.end(),
                                    [runtime] (const auto& weak)
                                    {
                                        // Entries whose runtime has already gone are cleared out
                                        // in the same pass.
                                        auto strong = weak.lock();
                                        return strong == nullptr || strong.get() == runtime;
                                    }),
                    runtimes.end());
}

void VirtualAudioDevices::registerType (detail::VirtualDeviceType* type)
{
    const std::lock_guard<std::recursive_mutex> rl (registryLock);
    types.push_back (type);
}

void VirtualAudioDevices::unregisterType (detail::VirtualDeviceType* type)
{
    const std::lock_guard<std::recursive_mutex> rl (registryLock);
    types.erase (std::remove (types.begin(), types.end(), type), types.end());
}

std::vector<std::shared_ptr<detail::VirtualDeviceRuntime>> VirtualAudioDevices::liveRuntimes() const
{
    const std::lock_guard<std::recursive_mutex> rl (registryLock);
    std::vector<std::shared_ptr<detail::VirtualDeviceRuntime>> result;

    for (auto& weak : runtimes)
        if (auto strong = weak.lock())
            result.push_back (std::move (strong));

    return result;
}

std::shared_ptr<detail::VirtualDeviceRuntime> VirtualAudioDevices::findRunning (const juce::String& name) const
{
    std::shared_ptr<detail::VirtualDeviceRuntime> best;
    // Since idle runtimes report 0 and the comparison below is strict, they can never be chosen.
    // With orders 3, 0 and 5, the runtime with 5 wins.
    juce::int64 bestOrder = 0;

    // Walks the registry in place: the manual clock asks this before every block it renders, and a
    // copy of the list would be an allocation the device's own driver does not make.
    const std::lock_guard<std::recursive_mutex> rl (registryLock);
    for (auto& weak : runtimes)
    {
        const auto runtime = weak.lock();
        if (runtime == nullptr)
            continue;
        if (name.isNotEmpty() && runtime->getName() != name)
            continue;

        const auto order = runtime->getStartOrder();

        if (order > bestOrder)
        {
            best = runtime;
            bestOrder = order;
        }
    }

    return best;
}

// Hardware changes reach the program from the system, later, on the message thread: so do ours.
void VirtualAudioDevices::postListChange()
{
    {
        const std::lock_guard<std::recursive_mutex> rl (registryLock);

        if (types.empty())
            return;
    }

    // The lambda captures nothing and looks the instance up when it runs, so each type rescans the
    // state of that moment, not the state at the time of posting.
    juce::MessageManager::callAsync ([] { VirtualAudioDevices::instance().notifyTypes(); });
}

void VirtualAudioDevices::notifyTypes()
{
    // Held throughout, so that no type can go away on another thread while its listeners run.
    const std::lock_guard<std::recursive_mutex> rl (registryLock);
    // Listeners may create or destroy types on this same thread, which the recursive lock allows.
    // The loop therefore walks a copy and checks that each type is still registered before using
    // its pointer.
    const auto current = types;

    for (auto* type : current)
        if (std::find (types.begin(), types.end(), type) != types.end())
            type->deviceListChanged();
}
} // namespace quorvelle::platform
