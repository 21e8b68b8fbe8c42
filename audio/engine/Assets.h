#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <thread>

namespace quorvelle
{
// The click and spoken-cue samples that ship beside the program: their folders are found under
// "public" or "frontend" in the executable's folder or an ancestor (a packaged front end's
// samples), else among the program's own default samples ("share/quorvelle" beside the
// executable in a build tree, "../share/quorvelle" once installed), and loaded off the start-up
// thread so that readiness does not wait for them.
//
// Threads: `start`, `stop`, `waitForAssetLoader` and the setters on the owner's thread (the
// message or start-up thread); the loader runs `loadAssetFolders` on its own thread (tests may run
// it on theirs), and calls the hooks there. `areCueSamplesLoaded` from any thread.
// Owns: the loader thread (`assetLoader`, joined by `stop` and by the destructor), its stop flag,
// the folder the search starts from and the cue-samples-loaded flag. The samples themselves are
// the graph's, filled through `Hooks`.
class Assets final
{
public:
    struct Hooks
    {
        // Fill the graph's cue (with the count-in's voice) and click samples from `folder`;
        // `base` is the "frontend" folder when the hit is under it, else an empty path.
        std::function<void (const juce::File& folder, const juce::File& base)> loadCues;
        std::function<void (const juce::File& folder, const juce::File& base)> loadClicks;
    };

    explicit Assets (Hooks hooks);
    // Stops the loader (between folders) and joins it.
    ~Assets();

    // Launches the loader thread. Called once.
    void start();
    // Asks the loader to end after the folder it is loading, and joins it.
    void stop();
    // Joins the loader (tests wait for the samples).
    void waitForAssetLoader();

    // Loads the cue and click samples; stops between folders once `stop` was asked for.
    void loadAssetFolders();
    bool areCueSamplesLoaded() const { return cueSamplesLoaded.load(); }
    bool stopRequested() const noexcept { return assetLoaderShouldStop.load(); }

    // Where the search starts (default: the executable's folder).
    void setAssetSearchStart (const juce::File& folder) { assetSearchStart = folder; }

    // The asset folder `name` under "public" or "frontend" in `start` or one of its nine ancestors.
    // `base` receives the "frontend" folder when the hit is under it, else an empty path.
    static juce::File findAssetFolder (const juce::File& start, const juce::String& name, juce::File& base);

    // The program's own default sample folder `name` ("clicks" or "cues"): `programFolder`/share/
    // quorvelle/`name` (the build tree), else `programFolder`/../share/quorvelle/`name` (an
    // installed program); an empty path when neither exists. These files are never scrambled.
    static juce::File findDefaultSampleFolder (const juce::File& programFolder, const juce::String& name);

private:
    const Hooks hooks;
    juce::File assetSearchStart;
    std::thread assetLoader;
    std::atomic<bool> assetLoaderShouldStop { false };
    std::atomic<bool> cueSamplesLoaded { false };

    JUCE_DECLARE_NON_COPYABLE (Assets)
};
} // namespace quorvelle
