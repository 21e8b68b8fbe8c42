/*
 * Runs a real MainComponent against recording doubles, so that bridge tests can send requests in
 * and read back what comes out. The fixture's make() installs the recording typed bridge through
 * the component's options, waits for start-up to end and then clears the host's events and the
 * typed calls. After that a test pushes messages through deliver() and reads the JSON leg from the
 * host's events and the typed leg from typed->calls. The component takes the bridge over, so the
 * fixture's pointer to it is good only while the component lives.
 */
#pragma once

#include "app/MainComponent.h"
#include "platform/EventSink.h"
#include "platform/FrontEndHost.h"
#include "typedbridge/TypedBridge.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace quorvelle::test
{
// A typed bridge that records the sender calls it receives, each as "name|arg|arg...". Each call
// also leaves a {"action": "TYPED:<name>"} marker with the host, so the test sees the order of
// the JSON and typed legs on one timeline (and the host's visibility rule applies to it).
class RecordingTypedBridge final : public TypedBridge
{
public:
    using TypedBridge::TypedBridge;

    // Entries stand in call order. make() empties the list as its last step, so index 0 is the
    // first call after start-up.
    std::vector<std::string> calls;
    // The Base64 text exactly as received, kept whether or not `decodes` is set. make() leaves
    // this list alone, unlike `calls`.
    std::vector<std::string> dispatched;

    // The senders below build one line of text and end here, so the text record and the host's
    // marker stay in step: first the entry in `calls`, then the marker.
    void record (const std::string& call)
    {
        calls.push_back (call);
        // The var takes a counted reference to the raw object, so nothing has to be deleted here.
        // The property set afterwards still shows in the payload, because both refer to the same
        // object.
        auto* marker = new juce::DynamicObject();
        juce::var payload (marker);
        // "sendFileSaved|s0|/a" gives "TYPED:sendFileSaved". A call without arguments has no bar
        // and is used whole, as JUCE returns the full text when the separator is missing.
        marker->setProperty ("action", juce::String ("TYPED:") + juce::String (call).upToFirstOccurrenceOf ("|", false, false));
        // Without a host the call is still kept in `calls`; just the marker is left out.
        if (browser != nullptr)
            browser->emitEventIfVisible ("fromNative", payload);
    }

    // One overload for each scalar type the senders take, so the argument's own type picks the
    // format. The bool overload keeps a flag from being written as 1 or 0.
    static std::string s (double d) { return juce::String (d).toStdString(); }
    static std::string s (int64_t i) { return std::to_string (i); }
    static std::string s (int32_t i) { return std::to_string (i); }
    static std::string s (bool b) { return b ? "true" : "false"; }

    // With `decodes`, a message is also decoded and its requests handed on as the real bridge does.
    bool decodes = false;
    // The text is noted before any decoding, so a message whose requests fail later is on record
    // all the same. With `decodes` off nothing is passed on.
    void dispatchBase64 (const std::string& data) override
    {
        dispatched.push_back (data);
        if (decodes)
            TypedBridge::dispatchBase64 (data);
    }
    void sendAppQuitRequest() override { record ("sendAppQuitRequest"); }
    void sendDebugLog (const std::string& m) override { record ("sendDebugLog|" + m); }
    void sendWaveformUpdate (const std::string& songId, const std::vector<float>& peaks, const std::vector<float>& peaksMin,
                             const std::vector<float>& peaksMax) override
    {
        // Only `peaks` is written out value by value, with a comma after each; the minimum and
        // maximum lists are recorded by length. Three peaks therefore end in "a,b,c,|3|3" when the
        // other lists match.
        std::string text = "sendWaveformUpdate|" + songId + "|";
        for (auto f : peaks) text += s ((double) f) + ",";
        text += "|" + std::to_string (peaksMin.size()) + "|" + std::to_string (peaksMax.size());
        record (text);
    }
    void sendAudioDevicesList (const AudioDevicesListInfo& a) override
    {
        // Sample rates are listed and buffer sizes counted. A test that needs the sizes themselves
        // has to extend this text, and with it the expectations that compare it.
        std::string text = "sendAudioDevicesList|";
        for (auto d : a.sampleRates) text += s (d) + ",";
        text += "|" + std::to_string (a.bufferSizes.size()) + "|" + s (a.maxOutputChannels) + "|" + a.currentDriver;
        record (text);
    }
    void sendTranscodeComplete (const std::string& id, const std::string&, const std::string&, const std::string&, bool, const std::string&,
                                const std::string&, bool hasHash, const std::string& hash, int64_t sizeBytes, double, int32_t, int32_t,
                                double) override
    {
        // The flag is recorded beside the hash, so "no hash" and "an empty hash" read differently.
        // The unnamed parameters do not reach the record and cannot be checked through it.
        record ("sendTranscodeComplete|" + id + "|" + s (hasHash) + "|" + hash + "|" + s (sizeBytes));
    }
    void sendUploadComplete (const std::string& jobId, const std::string&, bool, const std::string&, bool hasRefKind, const std::string& refKind,
                             const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        record ("sendUploadComplete|" + jobId + "|" + s (hasRefKind) + "|" + refKind);
    }
    void sendDownloadComplete (const std::string& jobId, const std::string&, const std::string&, const std::string& refKind, const std::string&,
                               const std::string&, const std::string&, const std::string&, const std::string&, bool success,
                               const std::string&) override
    {
        record ("sendDownloadComplete|" + jobId + "|" + refKind + "|" + s (success));
    }
    void sendLoadProgress (const std::string& songId, int32_t trackIndex, int32_t totalTracks, int32_t progress, bool waitingForMedium) override
    {
        // The last flag adds a field only when it is set: "sendLoadProgress|x|0|4|50" becomes
        // "sendLoadProgress|x|0|4|50|waiting". Expectations for ordinary progress need no extra
        // field.
        record ("sendLoadProgress|" + songId + "|" + s (trackIndex) + "|" + s (totalTracks) + "|" + s (progress) + (waitingForMedium ? "|waiting" : ""));
    }
    void sendClickSectionStarted (const std::string& entryId, const std::string& mode, int64_t total, int64_t perIteration, int64_t perBar) override
    {
        record ("sendClickSectionStarted|" + entryId + "|" + mode + "|" + s (total) + "|" + s (perIteration) + "|" + s (perBar));
    }
    void sendMidiDevicesList (const std::vector<MidiDeviceEntry>& devices) override
    {
        // Two devices read "[id1:name1][id2:name2]", in the order given; an empty list leaves
        // nothing after the bar.
        std::string text = "sendMidiDevicesList|";
        for (auto& d : devices) text += "[" + d.id + ":" + d.name + "]";
        record (text);
    }
    void sendMidiInputDevicesList (const std::vector<MidiDeviceEntry>& devices) override
    {
        record ("sendMidiInputDevicesList|" + std::to_string (devices.size()));
    }
    void sendSessionRemoteCommand (const std::string& clientId, const std::string& commandId, const std::string& command) override
    {
        record ("sendSessionRemoteCommand|" + clientId + "|" + commandId + "|" + command);
    }
    void sendFileSaved (const std::string& id, const std::string& path, const std::string& url) override
    {
        record ("sendFileSaved|" + id + "|" + path + "|" + url);
    }
    void sendImageSaveComplete (const std::string& id, bool success, const std::string& url, const std::string& contentHash, int64_t sizeBytes,
                                const std::string& mimeType, const std::string& error) override
    {
        record ("sendImageSaveComplete|" + id + "|" + s (success) + "|" + url + "|" + contentHash + "|" + s (sizeBytes) + "|" + mimeType + "|" + error);
    }
    void sendExportMixComplete (const std::string& filePath) override { record ("sendExportMixComplete|" + filePath); }
    void sendExportMixError (const std::string& message) override { record ("sendExportMixError|" + message); }
    void sendExportMixCancelled() override { record ("sendExportMixCancelled"); }
    void sendAudioDeviceLost() override { record ("sendAudioDeviceLost"); }
    void sendSessionLoaded (const std::string& songId, double duration, int32_t rate, int32_t count, const std::string& error, bool pre,
                            bool stretched) override
    {
        record ("sendSessionLoaded|" + songId + "|" + s (duration) + "|" + s (rate) + "|" + s (count) + "|" + error + "|" + s (pre) + "|"
                + s (stretched));
    }
};

inline juce::var parseJson (const juce::String& text)
{
    // JUCE gives a void var for text that does not parse, so a slip in a test's JSON shows up as
    // missing properties, not as a parse error.
    return juce::JSON::parse (text);
}
// A main component on a recording front-end host with a recording typed bridge. `make` builds it
// with readiness held by the test (flipped at once when `engineReady`), then forgets what start-up
// sent, so each case sees only its own events.
class MainComponentFixture : public ::testing::Test
{
protected:
    // Call it once `engineOperations` is set, since the options are filled from it here. The order
    // inside matters: build, join the start-up thread, mark the engine ready, pump the loop,
    // clear.
    void make (bool engineReady = true)
    {
        MainComponent::Options options;
        options.holdEngineReadiness = true;
        options.frontendFolder = temp / "frontend";
        options.engineOperations = engineOperations;
        options.makeTypedBridge = [this] (platform::FrontEndHost* browser)
        {
            auto bridge = std::make_unique<RecordingTypedBridge> (browser);
            // Ownership goes to the caller with the return; the fixture keeps a plain pointer to
            // look at the calls.
            typed = bridge.get();
            return bridge;
        };
        component = std::make_unique<MainComponent> (host, options);
        // Once the thread has ended, what it posted is already queued, so the loop below has a
        // last line to find.
        component->waitForStartupThread();
        if (engineReady)
            component->markEngineReadyForTesting();
        // The start-up thread's lines reach the typed bridge through the message loop: the last one
        // must have arrived before the record is cleared.
        runMessageLoopUntil ([this]
        {
            // The wait looks for this wording anywhere in a typed call, so a change to that
            // start-up log line has to be made here too.
            for (const auto& call : typed->calls)
                if (call.find ("BG thread DONE") != std::string::npos)
                    return true;
            return false;
        });
        // Only these two records are emptied. The logger keeps its start-up lines, so a test that
        // counts log lines should look for text that start-up does not write.
        host.clearEvents();
        typed->calls.clear();
    }

    void deliver (const juce::var& message) { host.deliverToNative (message); }

    // Set before `make` to have the engine rows call it instead of the component's engine.
    EngineOperations* engineOperations = nullptr;
    // Members are destroyed in reverse order, so the component goes first, while the host, the
    // logger and the temporary folder it was built with still exist. Keep `component` last.
    TempFolder temp;
    CapturingLogger logger;
    platform::RecordingFrontEndHost host;
    // Null until make() has built the bridge, and no longer usable once `component` is reset.
    RecordingTypedBridge* typed = nullptr;
    std::unique_ptr<MainComponent> component;
};

} // namespace quorvelle::test
