#include "audio/engine/Indications.h"

#include "audio/engine/SampleFiles.h"

namespace quorvelle
{
Indications::Indications (juce::AudioFormatManager& formatsIn, Hooks hooksIn) : formats (formatsIn), hooks (std::move (hooksIn)) {}

void Indications::load (const juce::String& indicationId, const juce::String& filePath, const juce::String& fallbackPath)
{
    const auto ticket = ++nextTicket;
    latest[indicationId] = ticket;
    const auto rate = hooks.deviceRate != nullptr ? hooks.deviceRate() : 0.0;

    // Even the look for the file happens on the worker: a path on a hung disk holds nothing else.
    workers.launch ([this, indicationId, filePath, fallbackPath, ticket, rate]
    {
        const auto isExistingFile = [] (const juce::String& path)
        { return path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile(); };

        juce::File file;
        if (isExistingFile (filePath))
        {
            file = juce::File (filePath);
        }
        else if (isExistingFile (fallbackPath))
        {
            juce::Logger::writeToLog ("Indication load: path not found, using id fallback " + fallbackPath);
            file = juce::File (fallbackPath);
        }
        else
        {
            juce::Logger::writeToLog ("Indication load FAILED (file not found): " + filePath);
            hooks.post ([this, indicationId, ticket] { finish (indicationId, ticket, false, {}); });
            return;
        }

        CueAudioSource::PreparedIndication prepared;
        juce::String why;
        const StopCheck stop { [this] { return workers.stopping.load(); } };
        // Whatever the decode throws is this load's failure; it never leaves the worker.
        const bool ok = sampleFiles::failureOnThrow ([&] { return sampleFiles::prepareIndication (formats, file, rate, prepared, why, stop); }, why);
        if (! ok && ! workers.stopping.load())
            juce::Logger::writeToLog ("Indication load FAILED (no reader): " + indicationId + " at " + file.getFullPathName()
                                      + (why.isNotEmpty() ? " (" + why + ")" : juce::String()));
        hooks.post ([this, indicationId, ticket, ok, prepared = std::move (prepared)]() mutable
                    { finish (indicationId, ticket, ok, std::move (prepared)); });
    });
}

void Indications::finish (const juce::String& indicationId, uint64_t ticket, bool ok, CueAudioSource::PreparedIndication prepared)
{
    const auto found = latest.find (indicationId);
    if (found == latest.end() || found->second != ticket)
    {
        juce::Logger::writeToLog ("Indication load of " + indicationId + " dropped: a later load, unload or clear came first");
        return;
    }
    latest.erase (found);
    if (ok)
        hooks.install (indicationId, std::move (prepared));
}
} // namespace quorvelle
