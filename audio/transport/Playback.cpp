#include "audio/transport/Playback.h"

#include "core/LogText.h"
#include "platform/EventSink.h"

#include <cmath>

namespace quorvelle
{
namespace
{
juce::var debugEventPayload (const juce::String& line)
{
    return makeObject ({ { "action", "DEBUG_LOG" }, { "message", line } });
}
} // namespace

void Playback::logAndSend (const juce::String& line)
{
    juce::Logger::writeToLog ("AudioEngine: " + line);
    client.sendEvent (debugEventPayload (line));
}

//==============================================================================
// Song time and transport time.

void Playback::syncMetronomePosition (double songTime)
{
    if (graph.metronome != nullptr)
        graph.metronome->seekToTime (songTime);
    if (graph.cue != nullptr)
        if (const auto rate = graph.cue->getSampleRate(); rate > 0.0)
            graph.cue->setNextReadPosition ((juce::int64) (transport.transportSecondsForSongTime (songTime) * rate));
}

void Playback::syncMetronomeToSong()
{
    syncMetronomePosition (transport.songTimeForTransportSeconds (graph.masterTransport.getCurrentPosition()));
}

void Playback::publishTransportNow()
{
    // The song chain's played position at the session rate, as the step publishes it after a block.
    transport.getMachine().publish (client.playedPositionSamples(), client.sessionRate(), transport.isRunning());
}

void Playback::logStretchDiagnostics (const juce::String& tag)
{
    const auto rate = graph.masterTransport.getCurrentPosition();
    client.log ("[STRETCH-DIAG] " + tag + " | sessionSR=" + juce::String (client.sessionRate()) + " | ratio="
                + juce::String (transport.getTempoRatio(), 4) + " | originalBpm=" + juce::String (transport.getOriginalBpm(), 2)
                + " | currentBpm=" + juce::String (transport.getCurrentBpm(), 2) + " | D=" + juce::String (transport.getSongTimeOffset(), 4)
                + " | stftDelay=" + (client.stemsCarryStftDelay() ? "Y" : "N") + " | transportLen="
                + juce::String (graph.masterTransport.getLengthInSeconds(), 3) + " | transportPos=" + juce::String (rate, 3));
}

//==============================================================================
// Play.

void Playback::resumeClickSection (const char* tag)
{
    if (clickSections.isActive())
        clickSections.setRunning (true);
    else
        transport.releaseMusicFromClickSectionCancel();
    clickSections.transportStarted (tag);
}

void Playback::startPlainTransport (double songTime)
{
    client.setSongChainPosition (transport.transportSecondsForSongTime (songTime));
    syncMetronomePosition (songTime);
    transport.start (StartCause::play);
    publishTransportNow();
    // Carried out at once (no other thread renders): reported now; else the tick reports it.
    takeTransportNotices();
}

void Playback::takeNotice (const TransportNotice& notice)
{
    if (notice.kind == TransportNotice::Kind::seeked)
        reportSeek (notice);
    else if (notice.kind == TransportNotice::Kind::started)
        reportStart (notice);
}

void Playback::reportStart (const TransportNotice& notice)
{
    publishTransportNow();
    switch (notice.cause)
    {
        case StartCause::play:
            logAndSend ("Play command executed. Is playing: " + juce::String (notice.playing ? "true" : "false"));
            if (! notice.playing)
            {
                juce::Logger::writeToLog ("AudioEngine: WARNING - start() was called but transport is not playing. Source may not be prepared yet.");
                client.sendEvent (debugEventPayload ("WARNING: Transport did not start. May need to wait for audio thread to prepare."));
            }
            return;
        case StartCause::resume:
            logStretchDiagnostics ("RESUME_POST");
            client.transportResumed();
            logAndSend ("Resume called");
            return;
        case StartCause::autoPlay:
        case StartCause::outputsChanged:
            return;
    }
}

bool Playback::clearStalePlay (bool forceCountIn, double startPosition)
{
    // A hand-off under way plays (the next song's opening, or the song before up to its end).
    if (! (graph.masterTransport.isPlaying() || counts.countSpeaks() || transport.getMachine().startPending() || overlap.handoffPending()))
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

void Playback::play (const PlayRequest& request)
{
    if (! client.sessionReady())
    {
        juce::Logger::writeToLog ("AudioEngine: Cannot play - session not ready (isSessionReady=false, tracks="
                                  + juce::String (client.trackCount()) + ")");
        client.sendEvent (debugEventPayload ("Cannot play: session not ready"));
        return;
    }

    // A play from a position while a hand-off leads into the next song plays that song from there:
    // it is the next song's seek. Stopping would end the hand-off and play the song before again.
    const bool countAsked = request.forceCountIn || request.sectionPreRoll || (request.fromStart && countInEnabled);
    if (request.startPosition >= 0.0 && ! countAsked && seekNextSong (request.startPosition))
    {
        client.log ("[PLAY] pos=" + juce::String (request.startPosition, 3) + " | the next song's hand-off is under way: it plays from there");
        return;
    }

    resumeClickSection ("play");
    if (! clearStalePlay (request.forceCountIn, request.startPosition))
        return;

    const bool sourcesExist = graph.countIn != nullptr && graph.cue != nullptr;
    const bool runCountIn = request.fromStart && (countInEnabled || request.forceCountIn) && sourcesExist;
    const bool runPreRoll = ! runCountIn && request.sectionPreRoll && sourcesExist;
    graph.countInRunning = runCountIn || runPreRoll;

    transport.pendingSeekSeconds = request.startPosition;
    client.log ("[PLAY] pos=" + juce::String (request.startPosition, 3) + " bpm=" + juce::String (transport.getCurrentBpm(), 1)
                + " fromStart=" + logText::yn (request.fromStart) + " preRoll=" + logText::yn (request.sectionPreRoll)
                + " section=" + request.sectionKey);
    if (graph.metronome != nullptr)
        client.log ("[PLAY-METRO-STATE] metronomePos=" + juce::String ((juce::int64) graph.metronome->getNextReadPosition())
                    + " transportPos=" + juce::String (graph.masterTransport.getCurrentPosition(), 3));

    if (! runCountIn && ! runPreRoll)
    {
        startPlainTransport (juce::jmax (transport.pendingSeekSeconds, 0.0));
        return;
    }
    startCount (request, runCountIn);
}

void Playback::startCount (const PlayRequest& request, bool runCountIn)
{
    const double startSongTime = transport.pendingSeekSeconds;
    juce::String sectionUsed = request.sectionKey;
    const auto key = positionForCount (runCountIn, startSongTime, sectionUsed);
    transport.pendingSeekSeconds = -1.0;
    setPlayCountParameters (request.count, transport.getCurrentBpm(), { client.numerator(), client.denominator() });
    graph.countInRunning = true;
    graph.playbackGate = true;
    counts.takeOverCountIn (true);

    if (runCountIn)
        graph.countIn->startCountIn (key, true);
    else
        graph.countIn->startCountInPreRoll (key);

    // No cue samples or no rate: the source built no count and nothing would ever start the
    // transport. Start it plainly instead.
    if (! graph.countIn->isActive())
    {
        client.log ("[COUNT-IN] count could not be built (no cue samples or no rate) | plain start");
        graph.countInRunning = false;
        startPlainTransport (juce::jmax (startSongTime, 0.0));
        return;
    }

    if (runCountIn)
        announceCountIn (key, sectionUsed, request.count.truncateSec);
    else
        announcePreRoll (key, request.sectionKey, startSongTime);
    publishTransportNow();
}

juce::String Playback::positionForCount (bool runCountIn, double startSongTime, juce::String& sectionUsed)
{
    const auto r = transport.getTempoRatio();
    juce::String key;
    if (runCountIn)
    {
        if (sectionUsed.isEmpty())
            sectionUsed = graph.cue->getFirstSectionNameExcept (countIntroSectionNames());
        key = graph.cue->getFilenameForSection (sectionUsed.isNotEmpty() ? sectionUsed : juce::String ("1"));
        // The count speaks before the start position: the stretcher delay is not added here.
        client.setSongChainPosition (juce::jmax (startSongTime, 0.0) / r);
        syncMetronomePosition (juce::jmax (startSongTime, 0.0));
    }
    else
    {
        key = sectionUsed.isNotEmpty() ? graph.cue->getFilenameForSection (sectionUsed) : juce::String();
        if (startSongTime >= 0.0)
        {
            client.setSongChainPosition (startSongTime / r);
            syncMetronomePosition (startSongTime);
        }
    }
    return key.isEmpty() ? juce::String ("1") : key;
}

void Playback::setPlayCountParameters (const PlayRequest::Count& count, double songBpm, std::pair<int, int> songSignature)
{
    const auto deviceRate = client.deviceRate();
    const auto sessionRate = client.sessionRate();
    const auto metronomeRate = graph.metronome != nullptr ? graph.metronome->getSampleRate() : 0.0;
    client.setCountInTiming (count.bpm > 0.0 ? count.bpm : songBpm,
                             count.numerator >= 1 ? count.numerator : songSignature.first,
                             count.denominator >= 1 ? count.denominator : songSignature.second,
                             metronomeRate > 0.0 ? metronomeRate : (sessionRate > 0.0 ? sessionRate : deviceRate));
    if (graph.metronome != nullptr)
        client.setCountInSubdivisionLevels (graph.metronome->eighthLevel.load(), graph.metronome->sixteenthLevel.load());
}

void Playback::announceCountIn (const juce::String& key, const juce::String& sectionUsed, double countInTruncateSec)
{
    logCountBuilt (sectionUsed);
    if (countInTruncateSec > 0.0)
    {
        graph.countIn->truncateAt (countInTruncateSec);
        client.log (juce::String::fromUTF8 ("[COUNT-IN] C2 frente sint\xc3\xa9tico: truncado a ") + juce::String (countInTruncateSec, 3)
                    + juce::String::fromUTF8 ("s (handoff \xe2\x86\x92 regi\xc3\xb3n)"));
    }
    counts.setCountPhase (1);
    transport.getMachine().post ({ TransportCommand::Kind::countStarted });
    juce::Logger::writeToLog ("AudioEngine: Count-in started for section: " + key);
}

void Playback::announcePreRoll (const juce::String& key, const juce::String& sectionKey, double startSongTime)
{
    client.log ("[PRE-ROLL] section=" + sectionKey + " start=" + juce::String (startSongTime, 3) + " events="
                + juce::String ((int) graph.countIn->getEvents().size()) + " length=" + juce::String (graph.countIn->getLengthSeconds(), 3)
                + "s");
    counts.setCountPhase (1);
    transport.getMachine().post ({ TransportCommand::Kind::countStarted, StartCause::play, true });
    juce::Logger::writeToLog ("AudioEngine: Section pre-roll started for: " + key);
}

//==============================================================================
// Pause, resume, stop, seek.

void Playback::cancelTransitionForPause (double songTime)
{
    const bool standaloneWasActive = graph.standaloneCountInActive.exchange (false);
    if (standaloneWasActive && graph.countIn != nullptr)
        graph.countIn->stop();

    // A hand-off still armed is disarmed first: whether B was started (and took its click setup
    // there) is then final.
    const bool settled = overlap.settleHandoff();
    // B heard in its opening is committed: it stays paused where it was heard.
    overlap.commitOpening();
    const bool phase1Done = overlap.transitionArmed;
    if (standaloneWasActive || overlap.transitionSongId.isNotEmpty() || phase1Done || overlap.handoffPending() || overlap.overlayPlaying)
    {
        // B stays loaded and paused with its click and cue setup; before B was activated the setup
        // belongs to nobody (the reset drops it). B paused before its fade-in began plays at full
        // level when resumed (the reset restores the music gain).
        if (phase1Done)
            client.applyDeferredSetup (overlap.handedOff() ? songTime : overlap.plan().songStartSeconds);
        overlap.reset (settled);
        client.log ("[TRANSITION] pause mid-transition -> count/overlay cancelled"
                    + juce::String (phase1Done ? " | B armed & paused (transition committed)" : ""));
    }
}

void Playback::pause()
{
    const auto songTime = client.tickSongTime();
    client.applyPlainDeferredSetupNow (songTime);
    cancelTransitionForPause (songTime);

    // The count that runs ends here.
    if (graph.countIn != nullptr)
    {
        if (countRuns())
            graph.countIn->stop();
        graph.countIn->clearRegionOverlay();
    }

    // The click and the cues that play with the song stop with it: their gate closes once the block
    // that fades the song out has rendered, so that they stand where the song stands. Anything else
    // the gate lets through (a count, a click over a song that does not play) stops here.
    const bool clickPlaysWithSong = graph.masterTransport.isPlaying() && ! graph.countInRunning.load();
    counts.setCountPhase (0);
    graph.countInRunning = false;
    if (counts.countJumpHoldsMusic())
        transport.holdMusicForCount (false);
    counts.dropCountJump();

    if (! clickPlaysWithSong)
        graph.playbackGate = false;
    if (clickSections.isActive())
        clickSections.setRunning (false);
    clickSections.transportPaused();

    transport.halt (true);
    publishTransportNow();
    logAndSend ("Pause called (position preserved)");
}

void Playback::resume()
{
    if (graph.masterTransport.isPlaying() || transport.getMachine().startPending() || overlap.handoffPending())
        return;

    resumeClickSection ("resume");

    logStretchDiagnostics ("RESUME_PRE");
    syncMetronomeToSong();
    transport.start (StartCause::resume);
    publishTransportNow();
    // RESUME_POST and "Resume called" follow the start: now when it was carried out at once, else
    // at the tick that takes the machine's notice.
    takeTransportNotices();
}

void Playback::stop()
{
    graph.playbackGate = false;
    clickSections.setRunning (false);
    clickSections.cancel();

    // The stop inside B's activation (its reset) keeps the transition and its counts. Any other
    // stop ends it, whenever it comes (B's opening heard, B armed behind it, A just ended): B, once
    // made active, stays loaded and standing with its click and cue setup.
    if (! overlap.activatingSong)
    {
        if (overlap.transitionArmed)
            client.applyDeferredSetup (0.0);
        client.applyPlainDeferredSetupNow (0.0);
        graph.standaloneCountInActive = false;
        overlap.reset();
        if (graph.countIn != nullptr)
        {
            if (countRuns())
                graph.countIn->stop();
            graph.countIn->clearRegionOverlay();
        }
        counts.clearCountRegion();
        counts.setCountPhase (0);
        graph.countInRunning = false;
        counts.dropCountJump();
    }

    transport.pendingSeekSeconds = -1.0;
    transport.halt();
    // The stretchers start afresh and drop the music they held: the click, cues and count delayed
    // with it go too (a stop followed by a play sounded the old clicks first).
    client.clearSongLockedDelay();
    client.setSongChainPosition (0.0);
    syncMetronomePosition (0.0);
    transport.resetMusic();

    publishTransportNow();
    clickSections.transportStopped();
    logAndSend ("Stop called (Position Reset)");
}

void Playback::seek (double songTime)
{
    // Once the song before has ended in a hand-off, the seek is the next song's, whatever step the
    // hand-off is at.
    if (overlap.holdSeek (songTime))
    {
        logAndSend ("Seek held for the next song: " + juce::String (songTime, 3) + "s");
        return;
    }
    // The machine moves the song chain, the click and the cues where its next block begins (the
    // stretchers start afresh, and what the router delays with the music goes with it).
    postSeek (seekCommand (songTime));
}

bool Playback::seekNextSong (double songTime)
{
    if (! overlap.nextSongFollows())
        return false;
    seek (songTime);
    return true;
}

void Playback::seekUnderLeadIn (double songTime, int64_t leadSamples, int leadDeviceSamples, double sessionRate, double tempoRatio, double clickBpm)
{
    auto command = seekCommand (songTime);
    command.leadSamples = leadSamples;
    command.leadDeviceSamples = leadDeviceSamples;
    command.sessionRate = sessionRate;
    command.tempoRatio = tempoRatio;
    command.clickBpm = clickBpm;
    postSeek (command);
}

TransportCommand Playback::seekCommand (double songTime)
{
    if (! quietSeek)
        logStretchDiagnostics ("SEEK_PRE tgt=" + juce::String (songTime, 3));
    TransportCommand command { TransportCommand::Kind::seek };
    command.seconds = transport.transportSecondsForSongTime (songTime);
    command.songTime = songTime;
    command.active = true;
    command.quiet = quietSeek;
    return command;
}

TransportCommand Playback::switchCommand (double songTime, double transportSeconds, uint32_t songTag)
{
    TransportCommand command { TransportCommand::Kind::seek };
    command.seconds = transportSeconds;
    command.songTime = songTime;
    command.active = true;
    command.quiet = true;
    command.songTag = songTag;
    return command;
}

void Playback::switchSong (double songTime, double transportSeconds, uint32_t songTag, bool startsRegionVoices)
{
    auto command = switchCommand (songTime, transportSeconds, songTag);
    command.startsRegionVoices = startsRegionVoices;
    postSeek (command);
}

void Playback::dropCountRegion()
{
    if (graph.countIn != nullptr)
        graph.countIn->clearRegionOverlay();
    counts.clearCountRegion();
}

juce::String Playback::buildCountForSongSwitch (const PlayRequest::Count& count, double songBpm, std::pair<int, int> songSignature,
                                               const juce::String& sectionKey, const juce::String& firstSection)
{
    // Building replaces the source's count: never under one that speaks or waits.
    if (graph.countIn == nullptr || graph.cue == nullptr || countRuns() || graph.countIn->isActive())
        return {};
    const auto section = sectionKey.isNotEmpty() ? sectionKey : firstSection;
    auto key = graph.cue->getFilenameForSection (section.isNotEmpty() ? section : juce::String ("1"));
    if (key.isEmpty())
        key = "1";
    setPlayCountParameters (count, songBpm, songSignature);
    counts.takeOverCountIn (true);
    return graph.countIn->startCountIn (key, false) ? key : juce::String();
}

void Playback::switchSongWithCount (double songTime, double transportSeconds, uint32_t songTag, bool autoPlay)
{
    transport.pendingSeekSeconds = -1.0;
    auto& machine = transport.getMachine();
    machine.postHalt();
    auto command = switchCommand (songTime, transportSeconds, songTag);
    command.startsCount = true;
    machine.post (command);
    if (autoPlay)
        transport.start (StartCause::autoPlay);
    publishTransportNow();
    takeTransportNotices();
}

void Playback::announceSwitchedCount (const juce::String& key, const juce::String& sectionUsed)
{
    logCountBuilt (sectionUsed);
    juce::Logger::writeToLog ("AudioEngine: Count-in started for section: " + key);
}

void Playback::logCountBuilt (const juce::String& sectionUsed)
{
    client.log ("[COUNT-IN] section=" + sectionUsed + " events=" + juce::String ((int) graph.countIn->getEvents().size()) + " length="
                + juce::String (graph.countIn->getLengthSeconds(), 3) + "s");
}

void Playback::postSeek (const TransportCommand& command)
{
    transport.getMachine().post (command);
    // SEEK_POST follows the move: now when it was carried out at once, else at the tick that takes
    // the machine's notice.
    takeTransportNotices();
}

void Playback::reportSeek (const TransportNotice& notice)
{
    if (! notice.quiet)
        logStretchDiagnostics ("SEEK_POST tgt=" + juce::String (notice.songTime, 3));
    publishTransportNow();
    logSeekBeats (notice.songTime);
}

void Playback::logSeekBeats (double songTime)
{
    if (graph.metronome == nullptr)
        return;
    // Beat alignment around the target at the click's tempo.
    const auto bpm = graph.metronome->getBpm();
    if (! (bpm > 0.0))
        return;
    const auto beat = 60.0 / bpm * transport.getTempoRatio();
    const auto index = (int64_t) std::ceil (songTime / beat - 1.0e-9);
    const auto next = (double) index * beat;
    const auto beatInBar = (int) (index % juce::jmax (1, client.numerator())) + 1;
    client.log ("[METRO-SEEK] srcTime=" + juce::String (graph.metronome->getNextReadPosition()) + " seek=" + juce::String (songTime, 3)
                + " nextBeat=" + juce::String (index) + "@" + juce::String (next, 3) + " in " + juce::String ((next - songTime) * 1000.0, 1)
                + "ms beat=" + juce::String (beatInBar) + (beatInBar == 1 ? " (DOWNBEAT)" : ""));
    const auto previous = next - beat;
    const auto behind = (songTime - previous) * 1000.0;
    client.log ("[METRO-SEEK] prevBeat[" + juce::String (index - 1) + "]@" + juce::String (previous, 3) + " behind="
                + juce::String (behind, 1) + "ms"
                + (behind < 1.0 && index > 0 ? juce::String::fromUTF8 (" \xe2\x9a\xa0 CLOSE \xe2\x80\x94 may skip beat1") : ""));
}

//==============================================================================
// Fades and the full reset.

void Playback::emitFadeDiag (bool fadeOut, float durationSeconds)
{
    const auto fade = transport.fadeMusic (fadeOut, durationSeconds);
    if (! fade.has_value())
        return;

    const auto fromDb = juce::jmax (-120.0, 20.0 * std::log10 (juce::jmax ((double) fade->from, 0.00001)));
    client.sendEvent (makeObject ({ { "action", "FADE_DIAG" },
                                    { "kind", fadeOut ? "fadeOut" : "fadeIn" },
                                    { "curve", "cosine-s" },
                                    { "requestedDuration", (double) fade->requested },
                                    { "effectiveRamp", (double) fade->effective },
                                    { "fromGain", (double) fade->from },
                                    { "targetGain", (double) fade->target },
                                    { "fromDb", fromDb },
                                    { "toDb", fadeOut ? -72.0 : 0.0 } }));
}

void Playback::fullReset()
{
    stop();
    client.silenceForFullReset();
    logAndSend (juce::String::fromUTF8 ("fullReset \xe2\x80\x94 all sources silenced"));
}
} // namespace quorvelle
