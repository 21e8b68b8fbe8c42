#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace quorvelle
{
// Detects starts of the window's web view whose front end never came up and, after three in a row,
// starts the view without the GPU. Each such start is marked unconfirmed ("gpu-mode.json" in the
// application-data folder) before the view is created; FRONTEND_READY confirms it. A run that
// starts no view (--bridge-stdio, no display) neither marks nor confirms a start. Events go to
// "logs/gpu-events.log" (CRLF lines). Failed writes are ignored: the guard never blocks a start.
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
    // Confirms the start this guard marked: the failure count goes back to 0. Without a start
    // marked (a run that starts no view) it does nothing.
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
    bool bootBegun = false;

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

// A start of the window's web view, before the view is created: runs the guard's `beginBoot` and
// returns the variables the view's process is to be started with, WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS
// (the guard's arguments) and those of `webViewEnvironmentFor`; logs the inspector's address when
// it is served. The program's own environment is not changed: its other children (an update's
// restart, the desktop's opener) do not draw without the GPU or serve an inspector.
std::vector<EnvironmentSetting> beginWebViewStart();
} // namespace quorvelle
