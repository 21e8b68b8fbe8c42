// The application and diagnostics actions: metrics, updates, crash dumps, external links, verbose
// diagnostics, the engine's state and the build's facts.
#include "app/MainComponent.h"
#include "app/MetricsCollector.h"

#include "app/UpdateFlow.h"
#include "audio/graph/GraphUtils.h"
#include "platform/CrashDumps.h"
#include "platform/MediumWork.h"
#include "platform/PathLooks.h"
#include "platform/Opener.h"
#include "platform/StorageRoot.h"

#ifndef QUORVELLE_BUILD_CONFIG
 // The build may pass this macro in; the fallback keeps the string entry in the build report
 // compiling when it does not.
 #define QUORVELLE_BUILD_CONFIG ""
#endif

namespace quorvelle
{
namespace
{
// The byte count leaves out the terminating zero, so only the text itself is encoded: "é" is the
// two bytes C3 A9 and becomes "w6k=".
juce::String base64OfUtf8 (const juce::String& text)
{
    return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::var nativeBuildInfo (const juce::String& id)
{
    // On Linux this path is a symbolic link to the running executable. Resolving it first makes
    // the path, size and modification time below describe the binary itself, not the link.
    const auto exe = juce::File ("/proc/self/exe").getLinkedTarget();
    const auto exePath = exe.getFullPathName();
    // The date and time macros are fixed when this source file is compiled, so a build that
    // recompiles only other files keeps the earlier stamp.
    return makeObject ({
        { "action", "NATIVE_BUILD_INFO" },
        { "id", id },
        { "juceVersion", juce::SystemStats::getJUCEVersion() },
        { "compiler", "GCC " + juce::String (__GNUC__) + "." + juce::String (__GNUC_MINOR__) + "." + juce::String (__GNUC_PATCHLEVEL__) },
        { "buildConfig", QUORVELLE_BUILD_CONFIG },
        { "buildDate", juce::String (__DATE__) + " " + juce::String (__TIME__) },
        { "exePath", exePath },
        { "exePathB64", base64OfUtf8 (exePath) },
        { "exeSizeBytes", exe.getSize() },
        { "exeModifiedIso", exe.getLastModificationTime().toISO8601 (true) },
        { "osName", juce::SystemStats::getOperatingSystemName() },
        { "is64Bit", sizeof (void*) == 8 },
        { "computerName", juce::SystemStats::getComputerName() },
        { "logonName", juce::SystemStats::getLogonName() },
        { "displayLanguage", juce::SystemStats::getDisplayLanguage() },
    });
}

// Reads the crash folder and the size of the dumps found, so it belongs on the crash work and not
// on the message thread. With no dumps the answer still goes out, carrying an empty array.
juce::var pendingCrashesResult (const juce::String& requestId)
{
    juce::Array<juce::var> crashes;
    for (const auto& dump : platform::listCrashDumps (platform::crashFolderOfStorageRoot()))
    {
        const auto url = "file://" + dump.getFullPathName();
        crashes.add (makeObject ({ { "name", dump.getFileName() }, { "url", url }, { "urlB64", base64OfUtf8 (url) },
                                   { "sizeBytes", platform::lookAtPath (dump).size } }));
    }
    return makeObject ({ { "action", "PENDING_CRASHES_RESULT" }, { "requestId", requestId }, { "crashes", crashes } });
}

// Deletes crashes/<name> when the name passes the rule; the name is joined as text, never
// interpreted (JUCE would read a leading "~" as a home folder).
void discardCrashDump (const juce::String& name)
{
    // The name comes from a front end message and is joined to the folder as it stands, so this
    // test has to come before the path is built. A refused name ends here without an answer.
    if (! platform::isDiscardableCrashDumpName (name))
        return;
    const juce::File dump (platform::crashFolderOfStorageRoot().getFullPathName() + "/" + name);
    // Something that is neither a file nor a link, such as a folder of that name, is left in
    // place.
    if (const auto look = platform::lookAtPath (dump); look.isFile() || look.link)
        dump.deleteFile();
}

// Only http, https and mailto reach the desktop, as one argument; an address without a scheme
// becomes a mail link, as JUCE's browser launch does.
void openExternalUrl (const juce::String& url)
{
    if (url.isEmpty())
        return;
    auto target = url;
    if (target.containsChar ('@') && ! target.containsChar (':'))
        target = "mailto:" + target;
    if (platform::isOpenableUrl (target))
        platform::openWithDesktop (target);
}
} // namespace

// Creates the metrics collector before adding the rows, because their handlers and
// startMetricsTimer use it without a null check.
void MainComponent::registerHostActions()
{
    metricsCollector = std::make_unique<MetricsCollector> (makeMetricsEngineView(), [this] (const juce::var& snapshot) { emitMetricsSnapshot (snapshot); },
                                                           getStorageRoot().getChildFile ("logs"));

    dispatchTable.add ("WRITE_METRICS_JSONL", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        const auto line = message.getProperty ("line", {}).toString();
        if (line.isNotEmpty())
            metricsCollector->queueJsonlLine (line);
    });

    dispatchTable.add ("METRICS_SET_ACTIVE", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        metricsCollector->setActive (static_cast<bool> (message.getProperty ("active", false)));
    });

    // Neither answers: an update shows up as UPDATE_AVAILABLE, an applied one as the quit.
    dispatchTable.add ("CHECK_FOR_UPDATES", DispatchMode::inlineCall, [this] (const juce::var&)
    {
        // The check can finish after the component is gone; the safe pointer then reads null and
        // the version is dropped.
        checkForUpdatesAsync (releaseFeedUrl(), [safe = juce::Component::SafePointer<MainComponent> (this)] (const juce::String& version)
        {
            if (safe != nullptr)
                safe->notifyUpdateAvailable (version);
        });
    });

    dispatchTable.add ("APPLY_UPDATE", DispatchMode::inlineCall, [this] (const juce::var&)
    {
        applyUpdatesAsync (releaseFeedUrl(), [safe = juce::Component::SafePointer<MainComponent> (this)]
        {
            if (safe != nullptr)
                safe->quitAfterUpdate();
        });
    });

    // The crash folder lies under the storage root, on the user's medium: it is looked at in order
    // on work of its own, and the list answered from the message thread once the medium answered.
    const auto crashWork = std::make_shared<platform::OrderedMediumWork> ("crash dump work");
    dispatchTable.add ("GET_PENDING_CRASHES", DispatchMode::inlineCall, [this, crashWork] (const juce::var& message)
    {
        // The job takes copies of the request id and the poster, so it needs neither the message
        // nor the component while it waits its turn.
        crashWork->add ([poster = makePoster(), safe = juce::Component::SafePointer<MainComponent> (this),
                         requestId = message.getProperty ("requestId", "").toString()]
        {
            // The capture builds the result here, on the crash work, before anything is posted.
            // Moving that call into the body would put the disk reads on the message thread.
            poster ([safe, result = pendingCrashesResult (requestId)]
            {
                if (safe != nullptr)
                    safe->sendDirect (result);
            });
        });
    });

    // Shares its ordered work with GET_PENDING_CRASHES: a list requested after a discard is read
    // once that discard has run. The handler captures the work by shared pointer and never touches
    // the component.
    dispatchTable.add ("DISCARD_CRASH_DUMP", DispatchMode::inlineCall, [crashWork] (const juce::var& message)
    {
        crashWork->add ([name = message.getProperty ("name", "").toString()] { discardCrashDump (name); });
    });

    dispatchTable.add ("OPEN_EXTERNAL_URL", DispatchMode::inlineCall, [] (const juce::var& message)
    {
        openExternalUrl (message.getProperty ("url", {}).toString());
        juce::Logger::writeToLog ("[OAuth] OPEN_EXTERNAL_URL (browser launched)");
    });

    dispatchTable.add ("SET_VERBOSE_DIAG", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        const bool enabled = static_cast<bool> (message.getProperty ("enabled", false));
        verboseDiagnostics.store (enabled);
        engineOperations.debugLog ("[VERBOSE-DIAG] hot-path logs " + juce::String (enabled ? "ON" : "OFF"));
    });

    dispatchTable.add ("DUMP_NATIVE_STATE", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        // Answers within the call, echoing the request's id so that the front end can match the
        // reply. It goes out as JSON only, without passing emitFromNative.
        sendDirect (makeObject ({ { "action", "NATIVE_STATE_DUMP" },
                                  { "id", message.getProperty ("id", {}).toString() },
                                  { "state", engineOperations.getNativeStateSnapshot() } }));
    });

    dispatchTable.add ("GET_NATIVE_BUILD_INFO", DispatchMode::inlineCall, [this] (const juce::var& message)
    {
        sendDirect (nativeBuildInfo (message.getProperty ("id", {}).toString()));
    });
}

void MainComponent::emitMetricsSnapshot (const juce::var& payload)
{
    sendDirect (payload);
}

// Call only after registerHostActions, which creates the collector.
void MainComponent::startMetricsTimer()
{
    metricsCollector->start();
}

void MainComponent::quitAfterUpdate()
{
    // This asks the application to quit and leaves the decision to its own handler; it does not
    // end the process here.
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}
} // namespace quorvelle
