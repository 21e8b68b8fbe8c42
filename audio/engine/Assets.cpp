/*
 * Finds the cue and click sample folders and has them loaded through the hooks on a background
 * thread. The loader takes cues first, then clicks, looking for each in a front end's folders
 * before the program's default ones. Two atomic flags are shared with other threads: the stop
 * flag, which the loader reads between steps, and the flag saying that the cue step is over. The
 * destructor stops and joins the loader, so the hooks are not called from that thread afterwards.
 */
#include "audio/engine/Assets.h"

#include <system_error>

namespace quorvelle
{
Assets::Assets (Hooks hooksIn) : hooks (std::move (hooksIn)) {}

Assets::~Assets() { stop(); }

void Assets::start()
{
    try
    {
        assetLoader = std::thread ([this]
        {
            // Whatever a bank's load throws ends the loading, never the program.
            try
            {
                loadAssetFolders();
            }
            catch (const std::exception& e)
            {
                juce::Logger::writeToLog ("AudioEngine: the sample banks' loading ended: " + juce::String (e.what()));
            }
            catch (...)
            {
                juce::Logger::writeToLog ("AudioEngine: the sample banks' loading ended: unknown exception");
            }
        });
    }
    catch (const std::system_error& e)
    {
        // The program goes on without these samples: `assetLoader` stays unjoinable, so a later
        // stop() returns at once, and the cue flag stays false.
        juce::Logger::writeToLog ("AudioEngine: no thread to load the sample banks: " + juce::String (e.what()));
    }
}

void Assets::stop()
{
    // Set before the join so that the loader can see it. A hook already running is not
    // interrupted, so the join can last as long as one folder's load.
    assetLoaderShouldStop = true;
    waitForAssetLoader();
}

void Assets::waitForAssetLoader()
{
    // Makes repeated calls harmless, as when stop() is followed by the destructor, which calls it
    // again.
    if (assetLoader.joinable())
        assetLoader.join();
}

juce::File Assets::findAssetFolder (const juce::File& start, const juce::String& name, juce::File& base)
{
    auto dir = start;
    // Levels 0 to 9 are `start` and up to nine ancestors. A nearer folder wins over a farther one,
    // and at the same level "public" wins over "frontend".
    for (int level = 0; level < 10; ++level)
    {
        if (const auto candidate = dir.getChildFile ("public").getChildFile (name); candidate.isDirectory())
        {
            base = juce::File();
            return candidate;
        }
        if (const auto candidate = dir.getChildFile ("frontend").getChildFile (name); candidate.isDirectory())
        {
            base = dir.getChildFile ("frontend");
            return candidate;
        }
        const auto parent = dir.getParentDirectory();
        // The root folder is its own parent, so the climb ends there even if levels remain.
        if (parent == dir)
            break;
        dir = parent;
    }
    base = juce::File();
    return {};
}

juce::File Assets::findDefaultSampleFolder (const juce::File& programFolder, const juce::String& name)
{
    // With programFolder /opt/app/bin and name "cues", /opt/app/bin/share/quorvelle/cues is tried
    // first, then /opt/app/share/quorvelle/cues.
    for (const auto& root : { programFolder.getChildFile ("share"), programFolder.getParentDirectory().getChildFile ("share") })
        if (const auto candidate = root.getChildFile ("quorvelle").getChildFile (name); candidate.isDirectory())
            return candidate;
    return {};
}

void Assets::loadAssetFolders()
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto step = [start] (const juce::String& text)
    {
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        juce::Logger::writeToLog ("[STARTUP-BG " + juce::String (seconds, 3) + "s] " + text);
    };
    const auto searchStart = assetSearchStart != juce::File() ? assetSearchStart
                                                               : juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();

    step ("background loader START");
    // A packaged front end's samples win; without them the program's own defaults sound.
    const auto find = [&searchStart] (const juce::String& name, juce::File& base)
    {
        if (auto folder = findAssetFolder (searchStart, name, base); folder != juce::File())
            return folder;
        base = juce::File();
        // The search start doubles as the program folder here, so changing it moves the search for
        // the defaults as well.
        return findDefaultSampleFolder (searchStart, name);
    };
    juce::File base;
    const auto cues = find ("cues", base);
    step ("cues dir search done");
    if (assetLoaderShouldStop)
        return;
    if (cues != juce::File() && cues.isDirectory())
    {
        hooks.loadCues (cues, base);
        step ("cues loaded from: " + cues.getFullPathName());
    }
    else
    {
        step ("ERROR - Cues directory NOT FOUND.");
    }
    // Also set when no cue folder was found: it says that the cue step has ended, not that there
    // are samples. It stays false when a stop came first or the hook threw.
    cueSamplesLoaded = true;

    // A stop requested while the cues were loading takes effect here, before the click folder is
    // searched for.
    if (assetLoaderShouldStop)
        return;
    const auto clicks = find ("clicks", base);
    step ("clicks dir search done");
    if (clicks != juce::File() && clicks.isDirectory())
    {
        hooks.loadClicks (clicks, base);
        step ("click samples loaded from: " + clicks.getFullPathName());
    }
    else
    {
        juce::Logger::writeToLog ("AudioEngine: WARNING - Clicks directory NOT FOUND (public/ ni frontend/).");
    }
}
} // namespace quorvelle
