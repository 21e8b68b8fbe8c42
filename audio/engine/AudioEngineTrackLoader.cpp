// The song loader's hooks into the engine: the song being loaded, the lead silence, and the three
// completions it hands back on the message thread.
#include "audio/engine/AudioEngine.h"

namespace quorvelle
{
std::unique_ptr<SongLoader> AudioEngine::makeSongLoader()
{
    SongLoader::Hooks hooks;
    hooks.loadingSongId = [this] { return currentLoadingSongId; };
    hooks.leadPadSeconds = [this] { return audioLeadPadSec; };
    // A completion that lands during an export waits for the engine to be given back.
    hooks.onSongLoaded = [this] (std::shared_ptr<TrackLoadResult> result, int ticket)
    { runAfterExport ([this, result, ticket] { finalizeTrackLoad (result, ticket); }); };
    hooks.onCacheLoaded = [this] (std::shared_ptr<StretchCacheActivation> activation, int ticket)
    { runAfterExport ([this, activation, ticket] { finishStretchCacheActivation (activation, ticket); }); };
    // Marks the stems that are whole now, if they are still loaded.
    hooks.onStemsCompleted = [this] (const std::vector<std::shared_ptr<StemSamples>>& completed)
    {
        for (auto& [id, track] : tracks)
            for (const auto& samples : completed)
                if (track->samples == samples)
                    track->isInt16 = true;
    };
    return std::make_unique<SongLoader> (makeLoadClient(), std::move (hooks));
}
} // namespace quorvelle
