#include "app/GpuBootGuard.h"

#include "platform/CheckedWrite.h"
#include "platform/FrontEndHost.h"
#include "platform/RegularFile.h"
#include "platform/StorageRoot.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace quorvelle
{
namespace
{
// The state file is one flat object of seven keys, a few hundred bytes.
constexpr int maxStateDepth = 8, maxStateMembers = 64, maxStateElements = 64;
constexpr std::size_t maxStateBytes = 64 * 1024;

juce::String nowText() { return juce::Time::getCurrentTime().toISO8601 (true); }

bool environmentIsOne (const char* name)
{
    return juce::SystemStats::getEnvironmentVariable (name, "0") == "1";
}

// The stored failure count, held to 0 .. the int range: a number past it (1e308, an edited file)
// counts as the most failures there can be, never as a wrapped or undefined value.
int storedCount (const juce::var& value)
{
    constexpr auto most = std::numeric_limits<int>::max();
    if (value.isInt() || value.isInt64() || value.isBool())
        return (int) std::clamp<juce::int64> ((juce::int64) value, 0, most);
    if (value.isDouble())
    {
        const auto d = (double) value;
        if (std::isnan (d) || d <= 0.0)
            return 0;
        return d >= (double) most ? most : (int) d;
    }
    return 0;
}
} // namespace

GpuBootGuard& GpuBootGuard::instance()
{
    static GpuBootGuard guard (getApplicationDataFolder());
    return guard;
}

GpuBootGuard::GpuBootGuard (const juce::File& applicationDataFolder) : folder (applicationDataFolder) {}

int GpuBootGuard::getConsecutiveFailures() const
{
    const juce::ScopedLock sl (lock);
    return consecutiveFailures;
}

void GpuBootGuard::beginBoot()
{
    const juce::ScopedLock sl (lock);

    juce::String storedMode;
    // Read as the program's other state files are: a regular file only, opened without blocking (a
    // FIFO at its name would hold every start), and no larger than the state ever is (a link to
    // /dev/zero never ends). A file refused here reads as one that does not parse, as does one
    // nested deeper than the state ever is (it would exhaust a recursive parser's stack).
    if (const auto bytes = platform::readSmallRegularFile (getStateFile(), maxStateBytes))
    {
        const auto parsed = platform::parseBoundedJson (*bytes, maxStateDepth, maxStateMembers, maxStateElements).value_or (juce::var());
        if (auto* object = parsed.getDynamicObject())
        {
            storedMode = object->getProperty ("mode").toString();
            lastBootSucceeded = static_cast<bool> (object->getProperty ("lastBootSucceeded"));
            consecutiveFailures = storedCount (object->getProperty ("consecutiveFailures"));
            lastBootAt = object->getProperty ("lastBootAt").toString();
            lastSuccessAt = object->getProperty ("lastSuccessAt").toString();
            legacyAutoMigrated = static_cast<bool> (object->getProperty ("legacyAutoMigrated"));
            cleanupV2Migrated = static_cast<bool> (object->getProperty ("cleanupV2Migrated"));
        }
    }

    if (! cleanupV2Migrated)
    {
        if (storedMode == "force-software" || storedMode == "force-gpu")
            logEvent ("MIGRATED_V2_RESET_MODE", "previous=" + storedMode);
        cleanupV2Migrated = true;
    }

    const bool previousUnconfirmed = ! lastBootSucceeded;
    if (previousUnconfirmed && consecutiveFailures < std::numeric_limits<int>::max())
        ++consecutiveFailures;

    lastBootSucceeded = false;
    lastBootAt = nowText();
    bootStartMs = juce::Time::currentTimeMillis();
    bootBegun = true;
    save();

    if (previousUnconfirmed)
        logEvent ("BOOT_FAILED_DETECTED", "consecutiveFailures=" + juce::String (consecutiveFailures));
    logEvent ("BOOT_START", "consecutiveFailures=" + juce::String (consecutiveFailures));
}

juce::String GpuBootGuard::buildBrowserArguments()
{
    const juce::ScopedLock sl (lock);
    juce::String arguments ("--enable-smooth-scrolling");
    if (environmentIsOne ("QUORVELLE_DEVTOOLS"))
        arguments = "--remote-debugging-port=9222 " + arguments;
    if (environmentIsOne ("QUORVELLE_FORCE_SOFTWARE_GPU") || consecutiveFailures >= 3)
        arguments = "--disable-gpu " + arguments;
    return arguments;
}

void GpuBootGuard::markFrontendReady()
{
    const juce::ScopedLock sl (lock);
    // A front end of a run that started no view says nothing of the view's starts.
    if (! bootBegun)
        return;
    lastBootSucceeded = true;
    consecutiveFailures = 0;
    lastSuccessAt = nowText();
    save();
    const auto elapsed = juce::Time::currentTimeMillis() - bootStartMs;
    logEvent ("FRONTEND_READY_OK", "elapsed_ms=" + juce::String (elapsed));
}

void GpuBootGuard::save()
{
    auto* state = new juce::DynamicObject();
    state->setProperty ("mode", "auto");
    state->setProperty ("lastBootSucceeded", lastBootSucceeded);
    state->setProperty ("consecutiveFailures", consecutiveFailures);
    state->setProperty ("lastBootAt", lastBootAt);
    state->setProperty ("lastSuccessAt", lastSuccessAt);
    state->setProperty ("legacyAutoMigrated", legacyAutoMigrated);
    state->setProperty ("cleanupV2Migrated", cleanupV2Migrated);

    folder.createDirectory();
    platform::replaceFileWithText (getStateFile(), juce::JSON::toString (juce::var (state)));
}

void GpuBootGuard::logEvent (const juce::String& event, const juce::String& details)
{
    const auto logFile = getEventLogFile();
    logFile.getParentDirectory().createDirectory();
    juce::String line = "[" + nowText() + "] " + event;
    if (details.isNotEmpty())
        line << " " << details;
    line << "\r\n";

    juce::FileOutputStream out (logFile);
    if (out.openedOk())
        out.writeText (line, false, false, nullptr);
}

std::vector<EnvironmentSetting> webViewEnvironmentFor (const juce::String& browserArguments)
{
    std::vector<EnvironmentSetting> settings;
    const auto arguments = juce::StringArray::fromTokens (browserArguments, " ", {});
    if (arguments.contains ("--disable-gpu"))
    {
        settings.push_back ({ "LIBGL_ALWAYS_SOFTWARE", "1" });
        settings.push_back ({ "WEBKIT_DISABLE_COMPOSITING_MODE", "1" });
        settings.push_back ({ "WEBKIT_DISABLE_DMABUF_RENDERER", "1" });
        settings.push_back ({ "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1" });
    }
    for (const auto& argument : arguments)
        if (argument.startsWith ("--remote-debugging-port="))
            settings.push_back ({ "WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + argument.fromFirstOccurrenceOf ("=", false, false) });
    return settings;
}

std::vector<EnvironmentSetting> beginWebViewStart()
{
    auto& guard = GpuBootGuard::instance();
    guard.beginBoot();
    const auto arguments = guard.buildBrowserArguments();
    std::vector<EnvironmentSetting> settings { { "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", arguments } };
    for (auto& setting : webViewEnvironmentFor (arguments))
    {
        if (juce::String (setting.name) == "WEBKIT_INSPECTOR_HTTP_SERVER")
            juce::Logger::writeToLog ("Quorvelle: the web view's inspector is at http://" + setting.value + "/ (QUORVELLE_DEVTOOLS)");
        settings.push_back (std::move (setting));
    }
    return settings;
}
} // namespace quorvelle
