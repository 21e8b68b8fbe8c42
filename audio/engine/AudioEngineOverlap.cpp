// Overlap transitions: the rows forward to `overlap`, which reaches back into the engine through the
// link below (the preloaded session, B's activation, the click and guide levels and mutes, the
// standalone count's flag, the deferred setup's message-thread half, the music gain, whether a
// device renders elsewhere, and for its step the audio-thread log and the machine's one start).
#include "audio/engine/EngineWiring.h"
#include "audio/engine/MixRules.h"
#include "core/LogText.h"

#include <cmath>

namespace quorvelle
{
struct EngineWiring::OverlapLink final : OverlapClient
{
    OverlapLink (AudioEngine& owner, EngineWiring::OverlapParts partsToUse) : engine (owner), parts (partsToUse) {}

    void log (const juce::String& line) override { engine.debugLog (line); }
    void auditLine (const char* line) noexcept override { parts.graph.auditLine (line); }
    double deviceRate() override { return parts.devices.getDeviceSampleRate(); }
    bool transportPlaying() override { return parts.graph.getMasterTransport().isPlaying(); }
    double msSinceSongEnded() override { return parts.transport.getMachine().msSinceSongEnded(); }
    StandaloneCount standaloneCount() override
    {
        if (! parts.graph.isStandaloneCountActive())
            return StandaloneCount::none;
        const auto& countIn = parts.graph.countInSlot();
        return countIn != nullptr && countIn->isActive() ? StandaloneCount::speaking : StandaloneCount::ended;
    }
    bool deviceRendersElsewhere() override { return parts.transport.getMachine().rendersOnAnotherThread(); }
    void waitForDeviceWhile (const std::function<bool()>& owed) override { parts.transport.getMachine().waitForDeviceWhile (owed); }
    void waitForBlockInFlight() override { parts.graph.getPlayer().waitForBlockInFlight(); }

    std::optional<OverlaySession> preloadedSession() override { return parts.preloadSlot.overlaySession(); }

    void stageOpeningClick (double songStartSeconds) override
    {
        auto* metronome = parts.graph.metronomeSlot().get();
        const auto& session = parts.preloadSlot.getPreloadedSession();
        if (metronome == nullptr || session == nullptr)
            return;
        // As the hand-off and the activation set it: the recorded tempo as the click's original, the
        // tempo the stems play at as its tempo, the song's own time signature where it has one.
        SongTimingUpdate click;
        click.originalBpm = session->bpm;
        click.bpm = session->wasPreStretched && session->stretchBpm > 0.0 ? session->stretchBpm : session->bpm;
        click.beatmap.beatTimes = session->beatmap.times;
        click.beatmap.beatNumbers.assign (session->beatmap.numbers.begin(), session->beatmap.numbers.end());
        if (const auto* signature = session->timeSignatureVar.getArray(); signature != nullptr && signature->size() >= 2)
        {
            const int n = (int) signature->getReference (0), d = (int) signature->getReference (1);
            if (n > 0 && d > 0)
            {
                click.numerator = n;
                click.denominator = d;
            }
        }
        click.replaceTimeSignatureMap = false;
        metronome->collectOpeningTiming();
        metronome->stageOpeningTiming (std::move (click), songStartSeconds);
    }
    void routeOverlayPlayer (size_t player, int firstChannel, bool stereo) override
    {
        parts.graph.getRouter().setRouting (EngineGraph::routedOverlayName (player - firstRoutedMusicPlayer), firstChannel, stereo);
    }

    bool activateSong (const juce::String& songId, double startPosition) override
    {
        AudioEngine::PreloadActivation activation;
        activation.songId = songId;
        activation.startPosition = startPosition;
        activation.fastReset = true;
        return parts.preloadActivation.activatePreloadedSong (activation);
    }

    void placeSong (double songTime) override
    {
        parts.loops.setSongChainPosition (parts.transport.transportSecondsForSongTime (songTime));
        parts.playback.syncMetronomePosition (songTime);
    }

    int64_t transportSampleOf (double songTime) override
    {
        return (int64_t) std::llround (parts.transport.transportSecondsForSongTime (songTime) * parts.devices.getDeviceSampleRate());
    }

    HandoffLevels handoffLevels() override
    {
        // The hand-off lifts the internal click's and guide's mutes: their levels are what the
        // mixer's rules give with those mutes lifted (a solo elsewhere still silences them).
        auto state = parts.mixer.mixState();
        state.metronomeMute = state.metronomeMute && ! state.clickSourceInternal;
        state.guideMute = state.guideMute && ! state.guideSourceInternal;
        const auto gains = MixRules::gains (state);
        return { state.clickSourceInternal ? gains.metronome : -1.0f, state.guideSourceInternal ? gains.guide : -1.0f };
    }

    void unmuteInternalSources (bool click, bool guide) override
    {
        // Through the mixer, which decides every gain again by its rules.
        if (click)
            parts.mixer.setMetronomeMute (false);
        if (guide)
            parts.mixer.setGuideMute (false);
    }

    bool takeStandaloneCount() override { return parts.graph.endStandaloneCount(); }
    void applyDeferredSetup (double songPosition) override { parts.preloadActivation.applyDeferredSetup (songPosition); }

    void startTransportAt (int offset) noexcept override { parts.transport.getMachine().startInBlock (offset); }

    // One debug line of the transport, the music gain, the buses and the tracks with their gains.
    void dumpAudio (const juce::String& tag) override
    {
        juce::String buses, trackList;
        for (const auto& [name, bus] : parts.graph.getGroupBuses())
            if (bus->mixer.numInputs() > 0)
                buses << name << ":" << juce::String (bus->gain != nullptr ? bus->gain->getRamp().getTargetValue() : 0.0f, 3) << " ";
        parts.session.forEachTrack ([&] (const juce::String& id, const LoadedTrack& track)
        { trackList << id << ":" << juce::String (track.gainTarget(), 3) << " "; });
        engine.debugLog ("[TRANSITION] overlap-audio-dump " + tag + " | masterT=" + juce::String (parts.graph.getMasterTransport().getCurrentPosition(), 3) + "s"
                  + " playing=" + logText::YN (parts.graph.getMasterTransport().isPlaying())
                  + " | musicGain=" + juce::String (parts.graph.getMusicGain() != nullptr ? parts.graph.getMusicGain()->getPublishedGain() : 0.0f, 3)
                  + " | activeSong=" + parts.session.getActiveSongId() + " | buses=[" + buses.trimEnd() + "]" + " | tracks=[" + trackList.trimEnd() + "]");
    }

    AudioEngine& engine;
    const EngineWiring::OverlapParts parts;
};

std::unique_ptr<OverlapClient> EngineWiring::overlapLink (AudioEngine& engine, OverlapParts parts)
{
    return std::make_unique<OverlapLink> (engine, parts);
}
} // namespace quorvelle
