#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvelle
{
// Detects starts whose front end never came up and, after three in a row, starts the front end's
// browser without the GPU. Each start is marked unconfirmed ("gpu-mode.json" in the
// application-data folder) before the front end is created; FRONTEND_READY confirms it. Events go
// to "logs/gpu-events.log" (CRLF lines). Failed writes are ignored: the guard never blocks a start.
//
// Threads: every operation takes the guard's lock (message thread in the program).
class GpuBootGuard final
{
public:
    // The process-wide guard on the application-data folder.
    static GpuBootGuard& instance();

    // A guard on `folder` (tests use a temporary one).
    explicit GpuBootGuard (const juce::File& applicationDataFolder);

    // Marks this start unconfirmed, counting an unconfirmed previous start as failed.
    void beginBoot();
    // The browser's extra arguments (GPU and remote-debugging switches, then smooth scrolling).
    juce::String buildBrowserArguments();
    // Confirms the start: the failure count goes back to 0.
    void markFrontendReady();

    int getConsecutiveFailures() const;
    juce::File getStateFile() const { return folder.getChildFile ("gpu-mode.json"); }
    juce::File getEventLogFile() const { return folder.getChildFile ("logs").getChildFile ("gpu-events.log"); }

private:
    void load(); // caller holds the lock
    void save(); // caller holds the lock
    void logEvent (const juce::String& event, const juce::String& details); // caller holds the lock

    const juce::File folder;
    mutable juce::CriticalSection lock;
    bool lastBootSucceeded = true;
    int consecutiveFailures = 0;
    juce::String lastBootAt, lastSuccessAt;
    bool legacyAutoMigrated = false;
    bool cleanupV2Migrated = false;
    juce::int64 bootStartMs = 0;

    JUCE_DECLARE_NON_COPYABLE (GpuBootGuard)
};

// One environment variable and its value.
struct EnvironmentSetting
{
    const char* name;
    juce::String value;
};

// What the browser arguments mean to the window's web view (WebKitGTK), which reads them from its
// environment: "--disable-gpu" draws and composites on the CPU (Mesa's software GL, no compositing,
// no DMA-BUF renderer, Skia on the CPU); "--remote-debugging-port=<n>" serves WebKit's inspector
// over HTTP on 127.0.0.1:<n>. Other arguments have no WebKitGTK meaning.
std::vector<EnvironmentSetting> webViewEnvironmentFor (const juce::String& browserArguments);

// Runs the guard's `beginBoot`, sets WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS to its arguments and
// the variables of `webViewEnvironmentFor` (the web view's process, started later by the program,
// inherits them); logs the inspector's address when it is served. Always true (it runs as an
// initialiser of the main component).
bool setWebViewBrowserArguments();
} // namespace quorvelle
