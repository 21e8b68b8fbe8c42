// The transport: play (plain, with a count-in or a section pre-roll), pause, resume, stop, seek, the
// music fades and the full reset; the song-time mapping; the count-in completion on the audio thread.
#include "audio/engine/AudioEngine.h"

#include "audio/graph/AudioLogLine.h"

#include <cmath>
#include "core/LogText.h"

namespace quorvelle
{
namespace
{
// A line the log already has under its "AudioEngine:" wording goes to the front end alone, so the log
// holds each line once.
juce::var debugEventPayload (const juce::String& line)
{
    return makeObject ({ { "action", "DEBUG_LOG" }, { "message", line } });
}
} // namespace

// The transport's way back into the engine: the click and the cues start with the song.
struct AudioEngine::TransportLink final : TransportClient
{
    explicit TransportLink (AudioEngine& owner) : engine (owner) {}

    void alignClickAndCuesAt (int offset) noexcept override
    {
        if (engine.graph.metronome != nullptr)
            engine.graph.metronome->setStartOffset (offset);
        if (engine.graph.cue != nullptr)
            engine.graph.cue->setStartOffset (offset);
    }

    AudioEngine& engine;
};

std::unique_ptr<TransportClient> AudioEngine::makeTransportLink() { return std::make_unique<TransportLink> (*this); }

//==============================================================================
// Song time and transport time.

void AudioEngine::syncMetronomePosition (double songTime)
{
    if (graph.metronome != nullptr)
        graph.metronome->seekToTime (songTime);
    if (graph.cue != nullptr)
        if (const auto rate = graph.cue->getSampleRate(); rate > 0.0)
            graph.cue->setNextReadPosition ((juce::int64) (transportSecondsForSongTime (songTime) * rate));
}

void AudioEngine::publishTransportNow() { onAudioBlockRendered(); }

void AudioEngine::onAudioBlockRendered() noexcept
{
    // The song chain's played position at the session rate (the buses' stretchers count it).
    // Lock-free: one atomic load per value.
    int64_t position = 0;
    if (! graph.groupBuses.empty())
        position = graph.groupBuses.begin()->second->ahead->getNextReadPosition();
    transport.publish (position, sessionSampleRate.load(), transport.isRunning());
}

void AudioEngine::logStretchDiagnostics (const juce::String& tag)
{
    const auto rate = graph.masterTransport.getCurrentPosition();
    debugLog ("[STRETCH-DIAG] " + tag + " | sessionSR=" + juce::String (sessionSampleRate.load()) + " | ratio="
              + juce::String (getTempoRatio(), 4) + " | originalBpm=" + juce::String (transport.originalBpm, 2) + " | currentBpm="
              + juce::String (transport.currentBpm.load(), 2) + " | D=" + juce::String (transport.songTimeOffset, 4) + " | stftDelay="
              + (buffersHaveStftDelay ? "Y" : "N") + " | transportLen=" + juce::String (graph.masterTransport.getLengthInSeconds(), 3)
              + " | transportPos=" + juce::String (rate, 3));
}

//==============================================================================
// Play.

void AudioEngine::resumeClickSection()
{
    if (isClickSectionActive())
        setClickSectionRunning (true);
    else
        transport.musicGate.releaseClickSectionCancel();
}

bool AudioEngine::startPlainTransport (double songTime)
{
    setSongChainPosition (transportSecondsForSongTime (songTime));
    syncMetronomePosition (songTime);
    const bool playing = transport.start (StartCause::play);
    publishTransportNow();

    juce::Logger::writeToLog ("AudioEngine: Play command executed. Is playing: " + juce::String (playing ? "true" : "false"));
    sendEvent (debugEventPayload ("Play command executed. Is playing: " + juce::String (playing ? "true" : "false")));
    if (! playing)
    {
        juce::Logger::writeToLog ("AudioEngine: WARNING - start() was called but transport is not playing. Source may not be prepared yet.");
        sendEvent (debugEventPayload ("WARNING: Transport did not start. May need to wait for audio thread to prepare."));
    }
    return playing;
}

bool AudioEngine::clearStalePlay (bool forceCountIn, double startPosition)
{
    if (! (graph.masterTransport.isPlaying() || counts.countInPhase.load() == 1))
        return true;
    if (! (forceCountIn || startPosition >= 0.0))
    {
        juce::Logger::writeToLog ("AudioEngine: Already playing or counting in");
        return false;
    }
    juce::Logger::writeToLog (juce::String::fromUTF8 ("AudioEngine: Transition play \xe2\x80\x94 force-stopping stale state"));
    stop();
    return true;
}

void AudioEngine::play (bool fromStart, bool forceCountIn, double startPosition, const juce::String& sectionKey, bool sectionPreRoll,
                        double countInBpm, int countInNumerator, int countInDenominator, double countInTruncateSec)
{
    if (! isSessionReady)
    {
        juce::Logger::writeToLog ("AudioEngine: Cannot play - session not ready (isSessionReady=false, tracks=" + juce::String ((int) tracks.size())
                                  + ")");
        sendEvent (debugEventPayload ("Cannot play: session not ready"));
        return;
    }

    resumeClickSection();
    if (! clearStalePlay (forceCountIn, startPosition))
        return;

    const bool sourcesExist = graph.countIn != nullptr && graph.cue != nullptr;
    const bool runCountIn = fromStart && (countInEnabled || forceCountIn) && sourcesExist;
    const bool runPreRoll = ! runCountIn && sectionPreRoll && sourcesExist;
    graph.flags.countInRunning = runCountIn || runPreRoll;

    transport.pendingSeekSeconds = startPosition;
    debugLog ("[PLAY] pos=" + juce::String (startPosition, 3) + " bpm=" + juce::String (transport.currentBpm.load(), 1) + " fromStart="
              + logText::yn (fromStart) + " preRoll=" + logText::yn (sectionPreRoll) + " section=" + sectionKey);
    if (graph.metronome != nullptr)
        debugLog ("[PLAY-METRO-STATE] metronomePos=" + juce::String ((juce::int64) graph.metronome->getNextReadPosition())
                  + " transportPos=" + juce::String (graph.masterTransport.getCurrentPosition(), 3));

    if (! runCountIn && ! runPreRoll)
    {
        startPlainTransport (juce::jmax (transport.pendingSeekSeconds, 0.0));
        return;
    }

    const double startSongTime = transport.pendingSeekSeconds;
    juce::String sectionUsed = sectionKey;
    const auto key = positionForCount (runCountIn, startSongTime, sectionUsed);
    transport.pendingSeekSeconds = -1.0;
    setPlayCountParameters (countInBpm, countInNumerator, countInDenominator);
    graph.flags.countInRunning = true;
    graph.flags.playbackGate = true;
    takeOverCountIn (true);

    if (runCountIn)
        graph.countIn->startCountIn (key, true);
    else
        graph.countIn->startCountInPreRoll (key);

    // No cue samples or no rate: the source built no count and nothing would ever start the
    // transport. Start it plainly instead.
    if (! graph.countIn->isActive())
    {
        debugLog ("[COUNT-IN] count could not be built (no cue samples or no rate) | plain start");
        graph.flags.countInRunning = false;
        startPlainTransport (juce::jmax (startSongTime, 0.0));
        return;
    }

    if (runCountIn)
        announceCountIn (key, sectionUsed, countInTruncateSec);
    else
        announcePreRoll (key, sectionKey, startSongTime);
    publishTransportNow();
}

juce::String AudioEngine::positionForCount (bool runCountIn, double startSongTime, juce::String& sectionUsed)
{
    const auto r = getTempoRatio();
    juce::String key;
    if (runCountIn)
    {
        if (sectionUsed.isEmpty())
            sectionUsed = graph.cue->getFirstSectionNameExcept ({ "cuenta inicial", "cuenta_inicial" });
        key = graph.cue->getFilenameForSection (sectionUsed.isNotEmpty() ? sectionUsed : juce::String ("1"));
        // The count speaks before the start position: the stretcher delay is not added here.
        setSongChainPosition (juce::jmax (startSongTime, 0.0) / r);
        syncMetronomePosition (juce::jmax (startSongTime, 0.0));
    }
    else
    {
        key = sectionUsed.isNotEmpty() ? graph.cue->getFilenameForSection (sectionUsed) : juce::String();
        if (startSongTime >= 0.0)
        {
            setSongChainPosition (startSongTime / r);
            syncMetronomePosition (startSongTime);
        }
    }
    return key.isEmpty() ? juce::String ("1") : key;
}

void AudioEngine::setPlayCountParameters (double countInBpm, int countInNumerator, int countInDenominator)
{
    const auto deviceRate = deviceSampleRate.load();
    const auto sessionRate = sessionSampleRate.load();
    const auto metronomeRate = graph.metronome != nullptr ? graph.metronome->getSampleRate() : 0.0;
    graph.setCountInTiming (countInBpm > 0.0 ? countInBpm : transport.currentBpm.load(), countInNumerator >= 1 ? countInNumerator : numerator,
                            countInDenominator >= 1 ? countInDenominator : denominator,
                            metronomeRate > 0.0 ? metronomeRate : (sessionRate > 0.0 ? sessionRate : deviceRate));
    if (graph.metronome != nullptr)
    {
        graph.setCountInSubdivisionLevels (graph.metronome->eighthLevel.load(), graph.metronome->sixteenthLevel.load());
    }
}

void AudioEngine::announceCountIn (const juce::String& key, const juce::String& sectionUsed, double countInTruncateSec)
{
    debugLog ("[COUNT-IN] section=" + sectionUsed + " events=" + juce::String ((int) graph.countIn->getEvents().size()) + " length="
              + juce::String (graph.countIn->getLengthSeconds(), 3) + "s");
    if (countInTruncateSec > 0.0)
    {
        graph.countIn->truncateAt (countInTruncateSec);
        debugLog (juce::String::fromUTF8 ("[COUNT-IN] C2 frente sint\xc3\xa9tico: truncado a ") + juce::String (countInTruncateSec, 3)
                  + juce::String::fromUTF8 ("s (handoff \xe2\x86\x92 regi\xc3\xb3n)"));
    }
    counts.countInPhase = 1;
    juce::Logger::writeToLog ("AudioEngine: Count-in started for section: " + key);
}

void AudioEngine::announcePreRoll (const juce::String& key, const juce::String& sectionKey, double startSongTime)
{
    debugLog ("[PRE-ROLL] section=" + sectionKey + " start=" + juce::String (startSongTime, 3) + " events="
              + juce::String ((int) graph.countIn->getEvents().size()) + " length=" + juce::String (graph.countIn->getLengthSeconds(), 3) + "s");
    counts.countInPhase = 1;
    juce::Logger::writeToLog ("AudioEngine: Section pre-roll started for: " + key);
}

void AudioEngine::onCountInComplete() noexcept
{
    // Audio thread, inside the router's block: the song, the click and the cues all start on the
    // count's end sample of this block. A standalone count never starts the transport.
    if (! counts.countInCompletionOpen.load())
        return;
    graph.flags.countInRunning = false;
    transport.startAt (counts.countInState.completionOffset.load());

    // The transport's position in seconds, without its lock: the played position of the chain.
    const auto rate = sessionSampleRate.load();
    const auto position = graph.groupBuses.empty() ? 0 : graph.groupBuses.begin()->second->ahead->getNextReadPosition();
    const double t = rate > 0.0 ? (double) position / rate : 0.0;

    AudioLogLine logged ("AudioEngine: Count-in complete, transport started (audio thread) | transportPos=");
    logged.fixed (t, 3);
    AudioThreadLog::Record record;
    record.setName (logged.c_str());
    AudioThreadLog::shared().push (record);

    AudioLogLine sent ("[COUNT-IN] COMPLETE \xe2\x86\x92 transport started at ");
    sent.fixed (t, 3) << "s";
    record.sink = countInLogSink;
    record.setName (sent.c_str());
    AudioThreadLog::shared().push (record);
}

//==============================================================================
// Pause, resume, stop, seek.

void AudioEngine::clearCountJumpState()
{
    counts.countJumpArmed = false;
    startArmed = false;
    pendingStart = false;
    startSeekPending = false;
    startSeekSample = -1;
    counts.regionVoiceRearm = false;
    counts.boundaryCountJump = false;
    counts.countJumpPrimed = false;
    counts.countJumpFallbackRequested = false;
    counts.countJumpLanding = -1;
}

void AudioEngine::pause()
{
    applyPlainDeferredSetupNow (computeTickSongTime());
    const bool standaloneWasActive = graph.flags.standaloneCountInActive.exchange (false);
    if (standaloneWasActive && graph.countIn != nullptr)
        graph.countIn->stop();

    const bool phase1Done = overlap.transitionArmed.load();
    if (standaloneWasActive || overlap.transitionSongId.isNotEmpty() || phase1Done || overlap.handoffPending.load()
        || overlap.overlayPlaying.load())
    {
        // B stays loaded and paused with its click and cue setup; before B was activated the setup
        // belongs to nobody (the reset drops it). B paused before its fade-in began plays at full
        // level when resumed (the reset restores the music gain).
        if (phase1Done)
            applyDeferredSetup (overlap.handoffDone.load() ? computeTickSongTime() : overlap.handoffSeekSeconds.load());
        overlap.reset();
        debugLog ("[TRANSITION] pause mid-transition -> count/overlay cancelled"
                  + juce::String (phase1Done ? " | B armed & paused (transition committed)" : ""));
    }

    if (graph.countIn != nullptr)
    {
        if (counts.countInPhase.load() == 1)
            graph.countIn->stop();
        graph.countIn->clearRegionOverlay();
    }

    counts.countInPhase = 0;
    graph.flags.countInRunning = false;
    if (countJumpHoldsMusic())
        transport.musicGate.holdForCount (false);
    clearCountJumpState();

    graph.flags.playbackGate = false;
    if (isClickSectionActive())
        setClickSectionRunning (false);

    transport.halt();
    publishTransportNow();
    juce::Logger::writeToLog ("AudioEngine: Pause called (position preserved)");
    sendEvent (debugEventPayload ("Pause called (position preserved)"));
}

void AudioEngine::resume()
{
    if (graph.masterTransport.isPlaying())
        return;

    resumeClickSection();

    logStretchDiagnostics ("RESUME_PRE");
    transport.start (StartCause::resume);
    logStretchDiagnostics ("RESUME_POST");
    tickDiagWindowEndMs = (int64_t) juce::Time::getMillisecondCounter() + 5000;
    publishTransportNow();
    juce::Logger::writeToLog ("AudioEngine: Resume called");
    sendEvent (debugEventPayload ("Resume called"));
}

void AudioEngine::stop()
{
    graph.flags.playbackGate = false;
    setClickSectionRunning (false);
    cancelClickSection();

    if (! overlapPreActivating())
    {
        applyPlainDeferredSetupNow (0.0);
        graph.flags.standaloneCountInActive = false;
        overlap.reset();
        if (graph.countIn != nullptr)
        {
            if (counts.countInPhase.load() == 1)
                graph.countIn->stop();
            graph.countIn->clearRegionOverlay();
        }
        counts.countRegionStart = -1.0;
        counts.countRegionEnd = -1.0;
        counts.countInPhase = 0;
        graph.flags.countInRunning = false;
        clearCountJumpState();
    }

    transport.pendingSeekSeconds = -1.0;
    transport.halt();
    // The stretchers start afresh and drop the music they held: the click, cues and count delayed
    // with it go too (a stop followed by a play sounded the old clicks first).
    graph.router->clearSongLockedDelay();
    setSongChainPosition (0.0);
    syncMetronomePosition (0.0);
    transport.musicGate.reset();

    publishTransportNow();
    juce::Logger::writeToLog ("AudioEngine: Stop called (Position Reset)");
    sendEvent (debugEventPayload ("Stop called (Position Reset)"));
}

void AudioEngine::seek (double songTime)
{
    if (! quietSeek)
        logStretchDiagnostics ("SEEK_PRE tgt=" + juce::String (songTime, 3));
    graph.router->clearSongLockedDelay(); // as at a stop: what the delay holds belongs to the music dropped
    setSongChainPosition (transportSecondsForSongTime (songTime));
    syncMetronomePosition (songTime);
    if (! quietSeek)
        logStretchDiagnostics ("SEEK_POST tgt=" + juce::String (songTime, 3));
    publishTransportNow();

    if (graph.metronome == nullptr)
        return;
    // Beat alignment around the target at the click's tempo.
    const auto bpm = graph.metronome->getBpm();
    if (! (bpm > 0.0))
        return;
    const auto beat = 60.0 / bpm * getTempoRatio();
    const auto index = (int64_t) std::ceil (songTime / beat - 1.0e-9);
    const auto next = (double) index * beat;
    const auto beatInBar = (int) (index % juce::jmax (1, numerator)) + 1;
    debugLog ("[METRO-SEEK] srcTime=" + juce::String (graph.metronome->getNextReadPosition()) + " seek=" + juce::String (songTime, 3)
              + " nextBeat=" + juce::String (index) + "@" + juce::String (next, 3) + " in " + juce::String ((next - songTime) * 1000.0, 1)
              + "ms beat=" + juce::String (beatInBar) + (beatInBar == 1 ? " (DOWNBEAT)" : ""));
    const auto previous = next - beat;
    const auto behind = (songTime - previous) * 1000.0;
    debugLog ("[METRO-SEEK] prevBeat[" + juce::String (index - 1) + "]@" + juce::String (previous, 3) + " behind="
              + juce::String (behind, 1) + "ms" + (behind < 1.0 && index > 0 ? juce::String::fromUTF8 (" \xe2\x9a\xa0 CLOSE \xe2\x80\x94 may skip beat1") : ""));
}

//==============================================================================
// Fades and the full reset.

void AudioEngine::emitFadeDiag (bool fadeOut, float durationSeconds)
{
    const auto fade = transport.musicGate.fade (fadeOut, durationSeconds);
    if (! fade.has_value() || ! eventSink)
        return;

    const auto fromDb = juce::jmax (-120.0, 20.0 * std::log10 (juce::jmax ((double) fade->from, 0.00001)));
    sendEvent (makeObject ({ { "action", "FADE_DIAG" },
                             { "kind", fadeOut ? "fadeOut" : "fadeIn" },
                             { "curve", "cosine-s" },
                             { "requestedDuration", (double) fade->requested },
                             { "effectiveRamp", (double) fade->effective },
                             { "fromGain", (double) fade->from },
                             { "targetGain", (double) fade->target },
                             { "fromDb", fromDb },
                             { "toDb", fadeOut ? -72.0 : 0.0 } }));
}

void AudioEngine::fullReset()
{
    stop();
    // The slots' chains give their cache holders back and are destroyed off the message thread.
    pads.silencePadsForFullReset();
    if (graph.padBusGain != nullptr)
        graph.padBusGain->setGain (1.0f, 0.02f);
    if (graph.metronomeVolumeGain != nullptr)
        graph.metronomeVolumeGain->setGain (0.0f, 0.02f);
    mixer.metronomeMute = false;
    mixer.metronomeSolo = false;
    juce::Logger::writeToLog (juce::String::fromUTF8 ("AudioEngine: fullReset \xe2\x80\x94 all sources silenced"));
    sendEvent (debugEventPayload (juce::String::fromUTF8 ("fullReset \xe2\x80\x94 all sources silenced")));
}

//==============================================================================
void AudioEngine::activateSongForTesting (const juce::String& songId, double sessionRate, double bpm, double lengthSeconds)
{
    // A song without stems at `bpm`, running for `lengthSeconds`, on the one road songs take.
    SongSession session;
    session.songId = songId;
    session.ticket = peaksTicket;
    session.sampleRate = sessionRate;
    session.numBars = numPeaks;
    session.tempo = { bpm, bpm, std::nullopt, std::nullopt, false };
    session.fixedClockSeconds = lengthSeconds;
    session.steps.afterTempo = [this, bpm]
    {
        graph.metronome->setOriginalBpm (bpm);
        graph.cue->setOriginalBpm (bpm);
    };
    installSession (std::move (session), SessionInstaller::Options::forTesting());
}
} // namespace quorvelle
