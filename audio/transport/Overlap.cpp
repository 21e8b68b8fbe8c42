#include "audio/transport/Overlap.h"

#include "audio/graph/SongTimingUpdate.h"
#include "core/LogText.h"

namespace quorvelle
{
namespace
{
double hiResMs() { return juce::Time::getMillisecondCounterHiRes(); }

constexpr auto music = (size_t) OverlayLayer::music;
constexpr auto click = (size_t) OverlayLayer::click;
constexpr auto guide = (size_t) OverlayLayer::guide;
} // namespace

// The music an overlay plays: the preloaded premix as it is, or a window built now.
struct Overlap::OverlayMusic
{
    const juce::AudioBuffer<float>* buffer = nullptr;
    std::unique_ptr<juce::AudioBuffer<float>> built;
    bool wholePremix = false;
};

Overlap::Overlap (OverlapClient& clientToUse)
    : client (clientToUse), channel (std::make_unique<OverlapChannel>()), audioStep (std::make_unique<OverlapStep> (clientToUse, *channel))
{
}

Overlap::~Overlap() = default;

void Overlap::attach (const Graph& sources) noexcept
{
    graph = sources;
    audioStep->attach ({ sources.metronome, sources.cue, sources.clickLevel, sources.guideLevel });
}

//==============================================================================
// The queues to and from the step.

void Overlap::post (const OverlapCommand& command)
{
    waiting.push_back (command);
    flushWaiting();
}

void Overlap::flushWaiting()
{
    while (! waiting.empty() && channel->commands.push (waiting.front()))
        waiting.pop_front();
    // No block comes meanwhile: this thread takes the commands, as a block boundary.
    if (! client.deviceRendersElsewhere())
        audioStep->drainAtOnce();
}

void Overlap::takeReports()
{
    OverlapNotice notice;
    while (channel->notices.pop (notice))
    {
        // A hand-off a reset overtook (the block in flight began it) is dropped with the transition.
        if (notice.kind != OverlapNotice::Kind::handedOff || ! handoffWaiting)
            continue;
        handoffWaiting = false;
        handoffReported = true;
        stamps.handoff = notice.endMs;
        stamps.entered = notice.enteredMs;
        stamps.done = notice.doneMs;
        // The hand-off applied B's click timing: the message thread's fallback must not again.
        if (notice.tookTiming)
            deferred.take();
        if (notice.overlayEnded)
            overlayPlaying = false;
        // B's fade-in is under way: neither the third phase nor a reset gives the music back again.
        if (notice.fadedIn)
            transitionFinished = false;
    }
}

void Overlap::setOverlayDrives (bool drives)
{
    overlayPlaying = drives;
    OverlapCommand command;
    command.kind = OverlapCommand::Kind::overlayDrives;
    command.on = drives;
    post (command);
}

void Overlap::settleHandoff()
{
    if (! handoffWaiting)
        return;
    post ({ OverlapCommand::Kind::disarm });
    client.waitForBlockInFlight();
    takeReports();
}

//==============================================================================
// Scheduling and the count overlay (message thread).

void Overlap::schedule (const juce::String& songId, double startPosition, double songEndTime, bool fadeIn, double fadeDuration,
                        bool startImmediately)
{
    transitionSongId = songId;
    transitionStartSeconds = startPosition;
    transitionEndSeconds = songEndTime;
    transitionFadeIn = fadeIn;
    transitionFadeSeconds = fadeDuration;
    transitionScheduled = startImmediately;
    // A count overlay started after this scheduling sets it again.
    setOverlayDrives (false);

    juce::Logger::writeToLog (juce::String::fromUTF8 ("AudioEngine: Overlap scheduled \xe2\x86\x92 ") + songId + " endTime="
                              + juce::String (songEndTime) + " pos=" + juce::String (startPosition)
                              + (startImmediately ? " [F4 region-as-count: start NOW]" : ""));
}

void Overlap::startCountOverlay (double startSec, double endSec, bool drives)
{
    if (graph.overlays[music] == nullptr)
    {
        client.log (juce::String::fromUTF8 ("[COUNT-OVERLAY] startCountOverlay SKIP \xe2\x80\x94 no overlay source"));
        return;
    }
    // Stays set even when the overlay gives up below: B then starts as soon as the first phase arms it.
    setOverlayDrives (drives);

    const auto session = client.preloadedSession();
    if (! session.has_value())
    {
        client.log (juce::String::fromUTF8 ("[COUNT-OVERLAY] startCountOverlay \xe2\x80\x94 sin preloaded session")
                    + (drives ? juce::String::fromUTF8 ("; B arrancar\xc3\xa1 en Phase 1 (sin cuenta)") : juce::String()));
        return;
    }
    if (transitionSongId.isNotEmpty() && transitionSongId != session->songId)
    {
        client.log ("[COUNT-OVERLAY] GUARD SKIP -- preloadedSession de otra cancion (session=" + session->songId.substring (0, 8)
                    + " esperada=" + transitionSongId.substring (0, 8) + ")"
                    + (drives ? "; B arrancara en Phase 1 (sin overlay)" : "; sigue la cuenta sintetica sola"));
        return;
    }

    const double rate = session->sampleRate;
    const double deviceRate = client.deviceRate();
    const auto chosen = chooseOverlayMusic (*session, startSec, endSec, drives);
    if (chosen.buffer != nullptr)
        graph.overlays[music]->loadSample (*chosen.buffer, rate, deviceRate);

    const auto clickBuffer = session->build (OverlayLayer::click, startSec, endSec);
    if (clickBuffer != nullptr && graph.overlays[click] != nullptr)
        graph.overlays[click]->loadSample (*clickBuffer, rate, deviceRate);
    const auto guideBuffer = session->build (OverlayLayer::guide, startSec, endSec);
    if (guideBuffer != nullptr && graph.overlays[guide] != nullptr)
        graph.overlays[guide]->loadSample (*guideBuffer, rate, deviceRate);

    logOverlayStarted (chosen, clickBuffer != nullptr, guideBuffer != nullptr, rate, deviceRate, drives);
}

Overlap::OverlayMusic Overlap::chooseOverlayMusic (const OverlaySession& session, double startSec, double endSec, bool drives)
{
    OverlayMusic chosen;
    const double rate = session.sampleRate;
    if (session.premix != nullptr && startSec < endSec)
    {
        const bool stretchedTempo = session.wasPreStretched && session.stretchBpm > 0.0 && std::abs (session.stretchBpm - session.bpm) > 0.001;
        const double q = stretchedTempo ? session.stretchBpm / session.bpm : 1.0;
        const auto requested = (juce::int64) ((endSec - startSec) * rate / q);
        const auto premixLength = (juce::int64) session.premix->getNumSamples();
        chosen.buffer = session.premix;
        chosen.wholePremix = true;
        if (requested + (juce::int64) (0.25 * rate) < premixLength)
        {
            // The premix holds more than the window asked for: the window alone, built now.
            chosen.built = session.build (OverlayLayer::music, startSec, endSec);
            if (chosen.built != nullptr)
            {
                client.log ("[COUNT-OVERLAY] pre-mixed excede el lead (" + juce::String ((double) premixLength / rate, 2) + "s > "
                            + juce::String ((double) requested / rate, 2) + "s pedidos) -> re-fabricado on-demand con bordes recortados");
                chosen.buffer = chosen.built.get();
                chosen.wholePremix = false;
            }
        }
    }
    else if (session.premix != nullptr)
    {
        chosen.buffer = session.premix;
        chosen.wholePremix = true;
    }
    else
    {
        chosen.built = session.build (OverlayLayer::music, startSec, endSec);
        chosen.buffer = chosen.built.get();
        if (chosen.buffer == nullptr)
            client.log (juce::String::fromUTF8 ("[COUNT-OVERLAY] startCountOverlay \xe2\x80\x94 sin buffer de m\xc3\xbasica (region=[")
                        + juce::String (startSec, 2) + ".." + juce::String (endSec, 2) + "]s, tracks=" + juce::String (session.trackCount) + ")"
                        + (drives ? juce::String::fromUTF8 (" \xe2\x80\x94 SEQ: B arrancar\xc3\xa1 en Phase 1")
                                  : juce::String::fromUTF8 (" \xe2\x80\x94 INT: la sint\xc3\xa9tica arranca B")));
    }
    return chosen;
}

void Overlap::logOverlayStarted (const OverlayMusic& chosen, bool clickBuilt, bool guideBuilt, double rate, double deviceRate, bool drives)
{
    client.log (juce::String ("[COUNT-OVERLAY] playback started ") + (chosen.wholePremix ? "(pre-mixed music)" : "(on-demand music)")
                + (drives ? juce::String (" [SEQ: overlay arranca B]") : juce::String::fromUTF8 (" [INT/mixto: sint\xc3\xa9tica arranca B]"))
                + " | music=" + logText::YN (chosen.buffer != nullptr) + " clickSEQ=" + logText::YN (clickBuilt)
                + " guideSEQ=" + logText::YN (guideBuilt) + " | srcRate=" + juce::String (rate) + " devRate=" + juce::String (deviceRate)
                + " dur=" + juce::String ((chosen.buffer != nullptr ? chosen.buffer->getNumSamples() : 0) / std::max (rate, 1.0), 2) + "s");
}

void Overlap::silenceOverlays()
{
    for (auto* overlay : graph.overlays)
        if (overlay != nullptr)
            overlay->loadSample ({}, 0.0, 0.0);
}

void Overlap::reset()
{
    transitionSongId.clear();
    transitionScheduled = false;
    transitionArmed = false;
    transitionPreloadArmed = false;
    handoffWaiting = false;
    overlayPlaying = false;
    deferred.drop();
    if (std::exchange (transitionFinished, false))
        client.setMusicGain (1.0f, 0.02f);
    silenceOverlays();
    // The step lets go of the plan at the top of its next block. A hand-off the block in flight had
    // already begun ends in that block and is reported: the report is dropped once that block is
    // over, so no third phase follows a reset (a cancel, a pause or a stop mid-transition).
    post ({ OverlapCommand::Kind::disarm });
    client.waitForBlockInFlight();
    takeReports();
    handoffReported = false;
}

void Overlap::cancel()
{
    reset();
    juce::Logger::writeToLog ("AudioEngine: Overlap transition cancelled");
}

//==============================================================================
// The tick's phases (message thread).

bool Overlap::runPhases (double songTime)
{
    // What waits is posted, and taken here when no device renders any more (one that stopped right
    // after a post leaves its commands queued).
    flushWaiting();
    takeReports();

    // The first phase: B activated shortly before A's end (or at once), the hand-off armed. A tick
    // that comes only after A has played to its end (the thread was held across the margin) runs
    // it then: B starts late, never not at all.
    if (transitionSongId.isNotEmpty() && ! transitionArmed)
    {
        const bool playing = client.transportPlaying();
        const double lateMs = playing ? -1.0 : client.msSinceSongEnded();
        if ((playing && (transitionScheduled || songTime >= transitionEndSeconds - activationMarginSeconds)) || lateMs >= 0.0)
        {
            runFirstPhase (lateMs);
            return true;
        }
    }

    if (handoffReported)
    {
        runThirdPhase();
        return true;
    }

    if (stamps.dumpDue > 0.0 && hiResMs() >= stamps.dumpDue)
    {
        stamps.dumpDue = 0.0;
        client.dumpAudio ("t+1s");
    }
    return false;
}

void Overlap::runFirstPhase (double lateMs)
{
    const auto songB = transitionSongId;
    const double startPosition = transitionStartSeconds;
    transitionFinished = transitionFadeIn; // the fade-in copy for the third phase
    transitionFadeApplied = transitionFadeSeconds;
    const bool late = lateMs >= 0.0;
    const bool scheduledAtOnce = transitionScheduled;

    transitionSongId.clear();
    transitionScheduled = false;
    transitionPreloadArmed = true;
    transitionArmed = true;

    if (transitionFinished)
        client.setMusicGain (0.0f, 0.02f);

    stamps = {};
    const double started = hiResMs();

    // A fast reset and nothing else: no count, region or strip. The reset inside it stops A's
    // transport, and the pre-activation mark keeps that stop from ending the transition.
    if (! client.activateSong (songB, startPosition))
    {
        abortFirstPhase();
        return;
    }
    // What leads into B, read once B is active: an overlay that drives the hand-off, or a standalone
    // count that still speaks, hands off at its end. A count whose end came while this thread was
    // held (its flag is cleared by this thread, after this phase) asked for B then: B starts now.
    // Late, A at its end, B starts now too when nothing leads into it.
    using Count = OverlapClient::StandaloneCount;
    const auto count = client.standaloneCount();
    const bool countEnded = ! overlayPlaying && count == Count::ended;
    const bool startImmediately = scheduledAtOnce || countEnded || (late && ! overlayPlaying && count == Count::none);
    armHandoff (songB, startPosition, startImmediately, late || countEnded);
    if (late)
        client.log ("[TRANSITION] late hand-off: song A ended " + juce::String (lateMs, 0)
                    + " ms before the first phase could run | song B starts now | song=" + songB + " | pos="
                    + juce::String (startPosition, 2) + "s");
    else if (countEnded)
        client.log ("[TRANSITION] late hand-off: the count ended before the first phase could run | song B starts now | song=" + songB
                    + " | pos=" + juce::String (startPosition, 2) + "s");

    const double elapsed = hiResMs() - started;
    juce::Logger::writeToLog (juce::String::fromUTF8 ("AudioEngine: Overlap pre-activated \xe2\x86\x92 ") + songB
                              + " (auto-start pending, margin=" + juce::String (activationMarginSeconds) + "s, phase1="
                              + juce::String (elapsed, 1) + "ms)");
    client.log ("[TRANSITION] Phase 1 took " + juce::String (elapsed, 1) + "ms | margin=" + juce::String ((int) (activationMarginSeconds * 1000))
                + "ms | overrun=" + juce::String (std::max (elapsed - activationMarginSeconds * 1000.0, 0.0), 1) + "ms");
}

void Overlap::armHandoff (const juce::String& songB, double startPosition, bool startImmediately, bool late)
{
    // What the hand-off applies on the thread that renders, prepared here: B's start position, the
    // click and guide levels, and the deferred click and cue timing staged.
    HandoffPlan armed;
    armed.songStartSeconds = startPosition;
    const auto levels = client.handoffLevels();
    armed.clickGain = levels.click;
    armed.guideGain = levels.guide;
    if (deferred.clickWaiting)
    {
        stageDeferredSongTiming();
        armed.timingStaged = true;
        armed.timingBpm = deferred.originalBpm;
        armed.timingBeats = (int64_t) deferred.beatTimes.size();
        armed.timingHasSignature = deferred.timeSignatureValid;
    }
    armed.atOnce = startImmediately;
    if (transitionFinished)
        armed.fadeInSeconds = (float) transitionFadeApplied;
    handoffPlan = armed;

    if (transitionFinished)
        client.setMusicGain (0.0f, 0.0f); // B begins silent (the activation set the music gain to 1)

    // The first phase's stamp is the moment the plan is posted (a start at once has none).
    handoffWaiting = true;
    if (! startImmediately)
        stamps.armed = hiResMs();
    OverlapCommand command;
    command.kind = OverlapCommand::Kind::arm;
    command.plan = armed;
    post (command);

    if (startImmediately)
    {
        // Carried out already when no device renders elsewhere, else at the top of its next block.
        takeReports();
        if (! late)
            client.log ("[TRANSITION] F4 region-as-count: B transport started immediately at trigger | song=" + songB + " | pos="
                        + juce::String (startPosition, 2) + "s");
    }
}

void Overlap::abortFirstPhase()
{
    // B was not the preloaded song: A keeps playing, nothing stays armed.
    transitionArmed = false;
    transitionPreloadArmed = false;
    setOverlayDrives (false);
    // A was faded out for B's fade-in: it comes back.
    if (std::exchange (transitionFinished, false))
        client.setMusicGain (1.0f, 0.02f);
    if (client.takeStandaloneCount() && graph.countIn != nullptr)
        graph.countIn->stop();
    if (graph.countIn != nullptr)
        graph.countIn->clearRegionOverlay();
    silenceOverlays();
    client.log ("[TRANSITION] GUARD Phase 1 ABORT -- activatePreloaded fallo (preload desincronizado, condicion del bug de stems "
                "colados). Cuenta/overlays cancelados, sin auto-start huerfano. B carga por el camino normal.");
}

void Overlap::stageDeferredSongTiming()
{
    // The click: B's original tempo, beat map and fixed time signature; the signature map stays.
    SongTimingUpdate clickTiming;
    clickTiming.originalBpm = deferred.originalBpm;
    clickTiming.beatmap.beatTimes = deferred.beatTimes;
    clickTiming.beatmap.beatNumbers.assign (deferred.beatNumbers.begin(), deferred.beatNumbers.end());
    if (deferred.timeSignatureValid)
    {
        clickTiming.numerator = deferred.numerator;
        clickTiming.denominator = deferred.denominator;
    }
    clickTiming.replaceTimeSignatureMap = false;
    if (graph.metronome != nullptr)
        graph.metronome->stageSongTiming (std::move (clickTiming));

    // The cues: B's beat times only (the sections follow on the message thread).
    SongTimingUpdate cues;
    cues.beatmap.beatTimes = deferred.beatTimes;
    cues.replaceTimeSignatureMap = false;
    if (graph.cue != nullptr)
        graph.cue->stageSongTiming (std::move (cues));
}

void Overlap::runThirdPhase()
{
    handoffReported = false;
    transitionArmed = false;
    transitionPreloadArmed = false;

    const double phase1 = stamps.armed, handoff = stamps.handoff;
    client.log ("[TRANSITION] overlap auto-start DONE -> Song B transport running"
                + (phase1 > 0.0 && handoff > 0.0 ? " | flag->countEnd=" + juce::String (handoff - phase1, 1) + "ms" : juce::String()));

    client.dumpAudio ("at-start(Phase3)");
    stamps.dumpDue = hiResMs() + 1000.0;

    client.takeStandaloneCount();
    if (graph.countIn != nullptr)
        graph.countIn->stop();
    // The hand-off gave the internal click and guide their levels; their mutes follow here.
    client.unmuteInternalSources (handoffPlan.clickGain >= 0.0f, handoffPlan.guideGain >= 0.0f);

    client.applyDeferredSetup (handoffPlan.songStartSeconds);
    // What the hand-off's swap gave back is freed here, off the audio thread.
    if (graph.metronome != nullptr)
        graph.metronome->collectSongTiming();
    if (graph.cue != nullptr)
        graph.cue->collectSongTiming();

    // B's fade-in, when it has one, began with the hand-off.
    transitionFinished = false;

    juce::Logger::writeToLog ("AudioEngine: Overlap cleanup complete (sample-accurate start)");
    logHandoffTimings (phase1, handoff);
}

void Overlap::logHandoffTimings (double phase1, double handoff)
{
    const double entered = stamps.entered, ended = stamps.done;
    if (phase1 > 0.0 && handoff > 0.0 && entered > 0.0 && ended > 0.0)
        client.log ("[TRANSITION] overlap-diag flagSet->ciEnd=" + juce::String (handoff - phase1, 1) + "ms | ciEnd->cbEnter="
                    + juce::String (entered - handoff, 1) + "ms | cbEnter->transStart=" + juce::String (ended - entered, 1)
                    + "ms | total(flagSet->transStart)=" + juce::String (ended - phase1, 1) + "ms");
}

} // namespace quorvelle
