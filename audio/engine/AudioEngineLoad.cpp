// The song load: the engine's reader copy, LOAD_SONG's session set-up and the completion that
// builds the loaded stems into the graph and answers SESSION_LOADED.
#include "audio/engine/AudioEngine.h"

namespace quorvelle
{
std::unique_ptr<juce::AudioFormatReader> AudioEngine::createReader (const juce::String& url)
{
    StemReaderCopy copy;
    copy.prefix = "createReader: ";
    copy.fetchLine = "Attempting to open: ";
    copy.log = [this] (const juce::String& line) { debugLog (line); };
    return openStemReader (formatManager, url, copy);
}

void AudioEngine::setPendingLoad (double bpm, const juce::var& tracksVar)
{
    loadedBpm = bpm;
    songTracks = tracksVar;
}

namespace
{
bool isPositiveInt (const juce::var& v) { return (v.isInt() || v.isInt64()) && (juce::int64) v > 0; }
} // namespace

void AudioEngine::loadSession (const juce::var& tracksVar, const juce::var& sections, const juce::var& beatmap,
                               const juce::var& timeSignature, const juce::var& peakTracks, double bpm, int numBars,
                               const juce::String& songId, bool skipPeaksIn, double leadPadSeconds)
{
    currentLoadingSongId = songId;
    audioLeadPadSec = leadPadSeconds > 0.0 ? leadPadSeconds : 0.0;
    clearFailedPadFiles();
    const auto ticket = ++loadTicket;
    reset();

    // A LOAD_SONG carries no time-signature map: an earlier song's map is dropped.
    graph.metronome->setTimeSignatureMap ({});
    graph.cue->setTimeSignatureMap ({});

    if (const auto* signature = timeSignature.getArray(); signature != nullptr && signature->size() > 1
                                                           && isPositiveInt (signature->getReference (0))
                                                           && isPositiveInt (signature->getReference (1)))
        setTimeSignature ((int) signature->getReference (0), (int) signature->getReference (1));

    if (const auto* beats = beatmap.getArray(); beats != nullptr && ! beats->isEmpty())
    {
        std::vector<double> times;
        std::vector<int32_t> numbers;
        times.reserve ((size_t) beats->size());
        numbers.reserve ((size_t) beats->size());
        for (const auto& beat : *beats)
        {
            times.push_back ((double) beat.getProperty ("time", 0.0));
            numbers.push_back ((int) beat.getProperty ("beatNum", 0));
        }
        graph.metronome->setOriginalBpm (bpm);
        graph.metronome->setBeatmap (times, numbers);
        graph.cue->setBeatmap (times);
        debugLog ("AudioEngine: Loaded beatmap with " + juce::String ((int) times.size()) + " entries" + " | metroTS="
                  + juce::String (numerator) + "/" + juce::String (denominator));
    }
    else
    {
        graph.metronome->clearBeatmap();
        graph.cue->setBeatmap ({});
    }

    graph.cue->setSections (juce::JSON::toString (sections, true));
    graph.cue->setBpm (bpm);
    graph.cue->setOriginalBpm (bpm);
    graph.cue->setTimeSignature (numerator, denominator);
    graph.cue->setNextReadPosition (0);

    if (! tracksVar.isArray())
    {
        juce::Logger::writeToLog ("AudioEngine: loadSession - tracks is not an array");
        sendEvent (makeObject ({ { "action", "SESSION_LOADED" },
                                 { "trackCount", 0 },
                                 { "sampleRate", deviceSampleRate.load() },
                                 { "audioDuration", 0.0 },
                                 { "songId", currentLoadingSongId } }));
        return;
    }

    juce::Logger::writeToLog ("AudioEngine: Starting async load of " + juce::String (tracksVar.size()) + " tracks...");
    loadStartMs = juce::Time::getMillisecondCounterHiRes();
    loadedBpm = bpm;
    numPeaks = numBars;
    skipPeaks = skipPeaksIn;
    songTracks = tracksVar;
    songBeatMap = beatmap;
    songSections = sections;
    peakCount = numBars;
    trackLoader->startLoad (tracksVar, deviceSampleRate.load(), ticket, peakTracks);
}

//==============================================================================
void AudioEngine::installSongChain (double songRate)
{
    const auto deviceRate = deviceSampleRate.load();
    graph.setRouterSessionRate (songRate);
    graph.groupMixer.prepareToPlay (1024, songRate);
    graph.musicCrossfade->prepareToPlay (1024, songRate);
    graph.musicGain->prepareToPlay (1024, songRate);
    graph.musicMixer.prepareToPlay (1024, songRate);
    graph.splitRouter->prepareToPlay (1024, songRate);

    // A fresh song resampler; the transport lets go of the old one before it is destroyed.
    const double ratio = songRate > 0.0 && deviceRate > 0.0 && std::abs (songRate - deviceRate) > 1.0 ? songRate / deviceRate : 1.0;
    auto resampler = std::make_unique<ZeroLatencyResamplingSource> (graph.splitRouter.get(), ratio, 2);
    resampler->prepareToPlay (1024, deviceRate);
    graph.masterTransport.setSource (resampler.get()); // no read-ahead, no rate correction, no listener
    graph.songResampler = std::move (resampler);
    if (graph.player.getCurrentSource() != graph.router.get())
        graph.player.setSource (graph.router.get());

    if (graph.masterTransport.getLengthInSeconds() >= 0.0)
        setSongChainPosition (0.0);
    // Stretchers built for another rate: the buses pass through while the worker builds new ones.
    setStretchBypass (! isLiveStretchWanted());
}

void AudioEngine::finalizeTrackLoad (std::shared_ptr<TrackLoadResult> result, int ticket)
{
    if (result == nullptr)
        return;
    if (ticket != loadTicket)
    {
        juce::Logger::writeToLog ("finalizeTrackLoad: ABORTING - superseded (ticket " + juce::String (ticket) + " vs "
                                  + juce::String (loadTicket) + ")");
        return;
    }
    const auto completionStart = juce::Time::getMillisecondCounterHiRes();

    SongSession session;
    session.songId = currentLoadingSongId;
    session.ticket = ticket;
    session.sampleRate = result->sampleRate;
    session.numBars = numPeaks;
    for (auto& entry : result->tracks)
    {
        auto& track = *entry.track;
        track.bus = resolveTrackBus (entry.busOverride, entry.instrumentType);
        const bool routed = getGroupBus (track.bus) != nullptr;
        if (! routed)
            track.bus = "aux";
        juce::Logger::writeToLog ("finalizeTrackLoad: Track " + entry.trackId + " (" + entry.instrumentType + ") "
                                  + juce::String (juce::CharPointer_UTF8 ("\xe2\x86\x92")) + " bus " + track.bus
                                  + (routed ? "" : " (fallback)"));
        if (entry.instrumentType.startsWith ("GUITAR"))
            debugLog ("[TRACK-AUDIT] " + entry.trackId + " type=" + entry.instrumentType + " group=" + track.bus
                      + (routed ? " routed" : " fallback") + " ch=" + juce::String (track.getNumChannels())
                      + " samples=" + juce::String (track.getNumSamples()) + " gain=" + juce::String (track.volume, 3));
        session.stems.push_back ({ entry.trackId, std::move (entry.track), false });
    }

    // Tempo and pitch back to the song's own; the live-stretch rule then lets the stretchers pass
    // the stems through.
    const auto bpm = loadedBpm > 0.0 ? loadedBpm : transport.originalBpm;
    session.tempo = { bpm, bpm, std::nullopt, 0.0f, false };

    session.steps.startPeaks = [this, result, ticket]
    {
        if (skipPeaks)
        {
            juce::Logger::writeToLog ("finalizeTrackLoad: Skipping peak generation (frontend has cached peaks)");
        }
        else
        {
            juce::Logger::writeToLog ("finalizeTrackLoad: Starting ASYNC background waveform generation...");
            startSongPeaks (result->peakTracksVar, result->tracksVar, std::move (result->downloads), ticket);
        }
        skipPeaks = false;
    };
    session.steps.afterChain = [this, songRate = result->sampleRate] { logLoadedChain (songRate); };
    session.steps.afterReady = [this, completionStart]
    {
        if (loadStartMs > 0.0)
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            debugLog ("AudioEngine: song load took " + juce::String ((now - loadStartMs) / 1000.0, 2) + "s (completion "
                      + juce::String (now - completionStart, 1) + "ms)");
            loadStartMs = 0.0;
        }
    };
    installSession (std::move (session), SessionInstaller::Options::forLoad());
}

void AudioEngine::logLoadedChain (double songRate)
{
    const auto deviceRate = deviceSampleRate.load();
    if (auto* device = devices.deviceManager.getCurrentAudioDevice(); device != nullptr && std::abs (device->getCurrentSampleRate() - deviceRate) > 1.0)
        debugLog ("[SR-DEBUG] *** WARNING *** deviceSampleRate(" + juce::String (deviceRate) + ") != actualDeviceSR("
                  + juce::String (device->getCurrentSampleRate()) + juce::String (juce::CharPointer_UTF8 (") \xe2\x80\x94 resampler ratio may be WRONG!")));

    juce::Logger::writeToLog ("AudioEngine: Async Session Loaded. File sample rate: " + juce::String (songRate) + " Hz, Device: "
                              + juce::String (deviceRate) + " Hz, Tracks: " + juce::String ((int) tracks.size()));
}

//==============================================================================
// The engine's side of the session installer.
struct AudioEngine::SessionHooks final : SessionInstallerClient
{
    explicit SessionHooks (AudioEngine& e) : engine (e) {}
    AudioEngine& engine;

    void log (const juce::String& line) override { juce::Logger::writeToLog (line); }
    void debugLog (const juce::String& line) override { engine.debugLog (line); }

    bool standaloneCountSpeaking() override { return engine.graph.flags.standaloneCountInActive.load(); }
    void installTiming (const SongTiming& timing, bool defer, double startPosition) override
    {
        engine.installPreloadedTiming (timing, defer, startPosition);
    }

    bool removeStem (const juce::String& trackId) override
    {
        const auto existing = engine.tracks.find (trackId);
        if (existing == engine.tracks.end())
            return false;
        if (auto* oldBus = engine.getGroupBus (existing->second->bus); oldBus != nullptr && existing->second->tap != nullptr)
            oldBus->mixer.removeInputSource (existing->second->tap.get());
        engine.tracks.erase (existing);
        return true;
    }
    void addStem (const juce::String& trackId, std::unique_ptr<LoadedTrack> track, bool attached) override
    {
        if (! attached && track->tap != nullptr)
            if (auto* bus = engine.getGroupBus (track->bus); bus != nullptr)
                bus->mixer.addInputSource (track->tap.get());
        engine.tracks[trackId] = std::move (track);
    }
    int stemCount() override { return (int) engine.tracks.size(); }
    int64_t firstStemLength() override { return engine.tracks.empty() ? 0 : engine.tracks.begin()->second->getNumSamples(); }

    void setStretchedBuffers (bool stretched) override
    {
        engine.buffersHaveStftDelay = stretched;
        engine.graph.setMetronomeLatencyCompensation (stretched);
    }
    void setPitch (float semitones) override { engine.setPitch (semitones); }
    void setSemitones (float semitones) override { engine.currentSemitones = semitones; }
    void setTempoFields (double original, double current, std::optional<double> pending) override
    {
        engine.transport.originalBpm = original;
        engine.transport.currentBpm = current;
        if (pending.has_value())
            engine.loadedBpm = *pending;
    }
    void setBpm (double bpm) override { engine.setBpm (bpm); }
    void setClickAndCueBpm (double bpm) override
    {
        engine.graph.metronome->setBpm (bpm);
        if (engine.graph.cue != nullptr)
            engine.graph.cue->setBpm (bpm);
    }
    void applyLiveStretchRule() override { engine.applyLiveStretchRule(); }
    void rearmAfterStftFlip() override { engine.rearmAfterStftFlip(); }

    void setActiveSong (const juce::String& songId, int ticket) override
    {
        engine.currentSongIdForStretch = songId;
        engine.setActiveSongId (songId);
        engine.peaksTicket = ticket;
    }
    void keepSongRecord (int numBars, const std::optional<SongRecord>& record) override
    {
        engine.numPeaks = numBars;
        if (! record.has_value())
            return;
        engine.peakCount = numBars;
        engine.songTracks = record->tracks;
        engine.songSections = record->sections;
        engine.songBeatMap = record->beatmap;
    }

    void installChain (double sampleRate) override
    {
        engine.installSongChain (sampleRate);
        engine.syncMetronomePosition (0.0);
        engine.sessionSampleRate = sampleRate;
    }
    std::pair<int, int> timeSignature() override { return { engine.numerator, engine.denominator }; }
    void setVirtualLength (int64_t samples) override
    {
        engine.graph.groupMixer.setVirtualLength (samples);
        engine.graph.musicMixer.setVirtualLength (samples);
    }

    void setMusicGainToUnity() override { engine.transport.musicGate.openAtOnce(); }
    void updateGains() override { engine.updateGains(); }
    void markReady (bool forgetLastTickPlaying) override
    {
        engine.isSessionReady = true;
        if (forgetLastTickPlaying)
            engine.wasPlayingAtLastTick = false;
    }

    int64_t musicLength() override { return engine.graph.musicMixer.getTotalLength(); }
    double tempoRatio() override { return engine.getTempoRatio(); }
    double stretchDelaySeconds() override { return engine.transport.songTimeOffset; }
    void sendEvent (const juce::var& event) override { engine.sendEvent (event); }
    void postEvent (const juce::var& event) override { engine.postEvent (event); }
};

bool AudioEngine::installSession (SongSession session, const SessionInstaller::Options& options)
{
    SessionHooks hooks { *this };
    return SessionInstaller (hooks).install (std::move (session), options);
}
} // namespace quorvelle
