#include "audio/transport/Overlap.h"

#include "audio/graph/SongTimingUpdate.h"
#include "core/LogText.h"

#include <chrono>
#include <thread>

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
    audioStep->attach ({ sources.metronome, sources.cue, sources.clickLevel, sources.guideLevel, sources.overlays });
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
        // What a reset overtook (the block in flight did it) is dropped with the transition.
        if (notice.kind == OverlapNotice::Kind::opened)
        {
            if (opening.waits)
            {
                opening.waits = false;
                opening.begun = true;
                stamps.entered = notice.enteredMs;
            }
            continue;
        }
        if (notice.kind == OverlapNotice::Kind::missed)
        {
            opening.missed = handoffWaiting && transitionArmed;
            continue;
        }
        if (! handoffWaiting)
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

bool Overlap::settleHandoff()
{
    if (! handoffWaiting)
        return false;
    post ({ OverlapCommand::Kind::disarm });
    client.waitForBlockInFlight();
    takeReports();
    return true;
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

    // B's opening is made now, while there is time, when B waits in the slot and no earlier
    // transition's opening is under way.
    const auto session = client.preloadedSession();
    if (graph.overlays[music] != nullptr && session.has_value() && session->songId == songId && ! opening.waits && ! opening.begun
        && ! transitionArmed)
    {
        opening = {};
        opening.songId = songId;
        prepareOpening (*session, startPosition);
    }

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
    loadRoutedMusic (*session, startSec, endSec, false);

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
    // The click no longer follows an opening that is dropped.
    if (graph.metronome != nullptr)
        graph.metronome->endOpening (false);
    for (auto* overlay : graph.overlays)
        if (overlay != nullptr)
        {
            overlay->loadSample ({}, 0.0, 0.0);
            overlay->loadOpening ({}, 0.0, 0.0);
        }
}

void Overlap::reset (bool blockSettled)
{
    transitionSongId.clear();
    transitionScheduled = false;
    transitionArmed = false;
    transitionPreloadArmed = false;
    handoffWaiting = false;
    overlayPlaying = false;
    opening = {};
    deferred.drop();
    transitionFinished = false;
    // The step lets go of the plan at the top of its next block. A hand-off the block in flight had
    // already begun ends in that block and is reported: the report is dropped once that block is
    // over, so no third phase follows a reset (a cancel, a pause or a stop mid-transition).
    post ({ OverlapCommand::Kind::disarm });
    if (! blockSettled)
        client.waitForBlockInFlight();
    // What the overlays play (the next song's opening, a count overlay) fades out over the device's
    // next block as the song does when it stops, where emptying them cut it off mid-waveform; an
    // opening still waiting never starts. Asked only now that every block to come has let go of
    // the plan: a block that took the fade before the disarm could still end the opening on B's
    // takeover and start B at full level in the middle of the fade.
    const bool fading = fadeOverlaysOut();
    takeReports();
    if (fading)
        waitForOverlayFade();
    silenceOverlays();
    handoffReported = false;
}

bool Overlap::fadeOverlaysOut()
{
    bool fading = false;
    for (auto* overlay : graph.overlays)
        if (overlay != nullptr && overlay->fadeOut())
            fading = true;
    return fading;
}

void Overlap::waitForOverlayFade()
{
    // The device's next block renders the fade. A device that gives none (it stopped, or no other
    // thread renders) leaves it: the overlays are emptied unheard.
    const auto fadingOut = [this]
    {
        for (auto* overlay : graph.overlays)
            if (overlay != nullptr && overlay->fadingOut())
                return true;
        return false;
    };
    client.waitForDeviceWhile (fadingOut);
    for (auto* overlay : graph.overlays)
        if (overlay != nullptr)
            while (! overlay->dropFadeOut())
                std::this_thread::yield(); // a block has the fade: it ends within that block
}

double Overlap::commitOpening()
{
    const bool heard = opening.begun || (transitionArmed && handoffPlan.openingEnd >= 0);
    if (! heard || handoffReported || graph.overlays[music] == nullptr)
        return -1.0;
    // Where B was heard, or where a seek asked meanwhile.
    const double songTime = opening.seekTo >= 0.0 ? opening.seekTo
                                                  : opening.startSeconds + graph.overlays[music]->openingPosition() * opening.songSecondsPerSample;
    if (! transitionArmed)
    {
        transitionArmed = true;
        transitionPreloadArmed = true;
        opening.begun = false;
        if (! activateSongB (opening.songId, opening.startSeconds))
        {
            abortFirstPhase();
            handoffWaiting = false;
            opening = {};
            return -1.0;
        }
    }
    client.placeSong (songTime);
    handoffPlan.songStartSeconds = songTime;
    client.log ("[TRANSITION] song B's opening was heard: song B stays active, standing at " + juce::String (songTime, 3) + "s | song="
                + opening.songId);
    return songTime;
}

bool Overlap::holdSeek (double songTime)
{
    flushWaiting();
    takeReports();
    if (transitionArmed)
    {
        // B is active: the seek moves B itself. What the hand-off still applies (B's click) and a
        // pause that keeps B where it was heard go there too.
        // The plan is posted again only where B takes over from its opening, and B takes over at
        // the top of the block that takes it (the seek is heard at once, not where the opening was
        // to end): a block that already handed off has ended that opening, so the plan posted
        // again cannot start B twice.
        if (handoffWaiting && handoffPlan.openingEnd >= 0 && ! handoffPlan.atOnce)
        {
            opening.seekTo = songTime;
            handoffPlan.songStartSeconds = songTime;
            handoffPlan.takeOverWhenTaken = true;
            OverlapCommand command;
            command.kind = OverlapCommand::Kind::arm;
            command.plan = handoffPlan;
            post (command);
        }
        return false;
    }
    const bool songAEnded = ! client.transportPlaying();
    if (transitionSongId.isNotEmpty() && songAEnded && client.msSinceSongEnded() >= 0.0 && ! opening.waits && ! opening.begun)
    {
        // A ended before the first phase could run: B starts (late) from there; its opening, not
        // begun, is made anew from there.
        transitionStartSeconds = songTime;
        if (const auto session = client.preloadedSession();
            graph.overlays[music] != nullptr && session.has_value() && session->songId == transitionSongId)
        {
            opening = {};
            opening.songId = transitionSongId;
            prepareOpening (*session, songTime);
        }
        client.log ("[TRANSITION] seek before the first phase: song B starts at " + juce::String (songTime, 3) + "s");
        return true;
    }
    if (opening.begun || (opening.waits && songAEnded))
    {
        // A has ended and B is what follows (its opening plays, or what leads into it): B takes
        // over from there where it takes over from its opening.
        opening.seekTo = songTime;
        client.log ("[TRANSITION] seek while song B's opening leads in: song B takes over at " + juce::String (songTime, 3) + "s");
        return true;
    }
    return false;
}

bool Overlap::nextSongFollows()
{
    flushWaiting();
    takeReports();
    if (transitionArmed)
        return handoffWaiting;
    const bool songAEnded = ! client.transportPlaying();
    if (opening.begun || (opening.waits && songAEnded))
        return true;
    return transitionSongId.isNotEmpty() && songAEnded && client.msSinceSongEnded() >= 0.0;
}

void Overlap::cancel()
{
    // B heard in its opening stays the active song, standing where it was heard.
    const bool settled = settleHandoff();
    commitOpening();
    reset (settled);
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

    // The first phase: B's opening prepared shortly before A's end (or at once), waiting for it. A
    // tick that comes only after A has played to its end (the thread was held across the margin)
    // runs it then: B starts late, never not at all.
    if (transitionSongId.isNotEmpty() && ! transitionArmed && ! opening.waits && ! opening.begun)
    {
        const bool playing = client.transportPlaying();
        const double lateMs = playing ? -1.0 : client.msSinceSongEnded();
        if ((playing && (transitionScheduled || songTime >= transitionEndSeconds - activationMarginSeconds)) || lateMs >= 0.0)
        {
            runFirstPhase (lateMs);
            return true;
        }
    }

    // The second: the opening plays, B is made active behind it (or placed again when the opening
    // had passed the sample asked for).
    if (opening.begun && ! transitionArmed)
    {
        activateBehindOpening();
        return true;
    }
    if (std::exchange (opening.missed, false))
    {
        armTakeover();
        return true;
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
    stamps = {};

    // Without B in the slot the activation refuses it (and tells the front end); without the
    // overlays, or without a device whose blocks would start the opening, B is made active (which
    // stops A) and starts at once.
    const auto session = client.preloadedSession();
    if (graph.overlays[music] == nullptr || ! client.deviceRendersElsewhere() || ! session.has_value() || session->songId != songB)
    {
        activateAtOnce (songB, startPosition, lateMs, scheduledAtOnce);
        return;
    }

    const double started = hiResMs();
    if (! opening.prepared || opening.songId != songB)
    {
        opening = {};
        opening.songId = songB;
        prepareOpening (*session, startPosition);
    }

    // A start at once cuts A where the step takes the command; otherwise A plays to its end, or is
    // cut at the end time given when that comes first. A count or an overlay that leads into B may
    // end later: B waits for it.
    HandoffPlan waiting;
    waiting.songCutSample = scheduledAtOnce ? 0 : client.transportSampleOf (transitionEndSeconds);
    waiting.fadeInSamples = fadeInSamples();
    OverlapCommand command;
    command.kind = OverlapCommand::Kind::open;
    command.plan = waiting;
    opening.waits = true;
    handoffWaiting = true;
    post (command);
    takeReports();

    const double elapsed = hiResMs() - started;
    if (late)
        client.log ("[TRANSITION] late hand-off: song A ended " + juce::String (lateMs, 0)
                    + " ms before the first phase could run | song B starts now | song=" + songB + " | pos="
                    + juce::String (startPosition, 2) + "s");
    else if (scheduledAtOnce)
        client.log ("[TRANSITION] F4 region-as-count: B starts at once | song=" + songB + " | pos=" + juce::String (startPosition, 2) + "s");
    juce::Logger::writeToLog (juce::String::fromUTF8 ("AudioEngine: Overlap opening prepared \xe2\x86\x92 ") + songB
                              + " (starts after song A's last sample, margin=" + juce::String (activationMarginSeconds) + "s, phase1="
                              + juce::String (elapsed, 1) + "ms)");
    client.log ("[TRANSITION] Phase 1 took " + juce::String (elapsed, 1) + "ms | margin=" + juce::String ((int) (activationMarginSeconds * 1000))
                + "ms | song B's opening waits for song A's end");
}

int64_t Overlap::fadeInSamples()
{
    if (! transitionFinished || ! (transitionFadeApplied > 0.0))
        return 0;
    return (int64_t) std::llround (transitionFadeApplied * std::max (client.deviceRate(), 1.0));
}

void Overlap::prepareOpening (const OverlaySession& session, double startPosition)
{
    // B's first seconds, from the same stems the count overlay mixes: its window in song seconds
    // covers `openingSeconds` of playing time at B's tempo.
    const double rate = session.sampleRate, deviceRate = client.deviceRate();
    const bool stretchedTempo = session.wasPreStretched && session.stretchBpm > 0.0 && std::abs (session.stretchBpm - session.bpm) > 0.001;
    const double q = stretchedTempo ? session.stretchBpm / session.bpm : 1.0;
    const double start = std::max (startPosition, 0.0), end = start + openingSeconds * q;
    // The opening's first sample is the stems' sample the window begins on: B takes over on the
    // sample that follows the opening's last, counted from there.
    opening.startSeconds = std::floor (start * rate / q) * q / rate;
    opening.songSecondsPerSample = q / (deviceRate > 0.0 ? deviceRate : rate);

    auto musicBuffer = session.build (OverlayLayer::music, start, end);
    if (musicBuffer == nullptr)
        // Nothing of B's music sounds there: the opening still runs, silent, to time the takeover.
        musicBuffer = std::make_unique<juce::AudioBuffer<float>> (2, (int) (openingSeconds * rate));
    if (musicBuffer->hasBeenCleared())
        musicBuffer->clear();

    // The opening holds B as it sounds: B's fade-in, when one is asked, is laid over it where it
    // plays (the step's one fade, from B's first sample).
    graph.overlays[music]->loadOpening (*musicBuffer, rate, deviceRate);
    loadRoutedMusic (session, start, end, true);
    opening.view = std::make_shared<const OverlaySession> (session);
    opening.windowStart = start;
    opening.windowEnd = end;
    opening.mixedLevels = session.mixLevels ? session.mixLevels() : std::vector<float>();

    for (const auto layer : { OverlayLayer::click, OverlayLayer::guide })
    {
        auto* player = graph.overlays[(size_t) layer];
        if (player == nullptr)
            continue;
        const auto buffer = session.build (layer, start, end);
        player->loadOpening (buffer != nullptr ? *buffer : juce::AudioBuffer<float>(), rate, deviceRate);
    }
    // B's internal click begins with the opening too.
    client.stageOpeningClick (opening.startSeconds);
    opening.prepared = true;
}

void Overlap::remixOpening()
{
    if (! opening.prepared || opening.view == nullptr || ! opening.view->mixLevels)
        return;
    auto levels = opening.view->mixLevels();
    if (levels == opening.mixedLevels)
        return;
    opening.mixedLevels = std::move (levels);

    // The same window mixed at the new levels, with the same fade-in: each player goes on from the
    // sample it plays now. Where the opening plays the stems' samples as they are (no rate to
    // convert) and B's takeover is armed, only what it can still play is mixed anew: from where it
    // plays now up to a little past the sample where B takes over. A mix of several stems (each of
    // its changes remixes) is then in force within milliseconds, where mixing the whole window again
    // at each change took a loaded machine's message thread 0.2-0.3 s.
    const auto& session = *opening.view;
    const double rate = session.sampleRate, deviceRate = client.deviceRate();
    const bool samplesAsTheyAre = ! (rate > 0.0 && deviceRate > 0.0) || std::abs (rate - deviceRate) < 1.0;
    const bool stretchedTempo = session.wasPreStretched && session.stretchBpm > 0.0 && std::abs (session.stretchBpm - session.bpm) > 0.001;
    const double q = stretchedTempo ? session.stretchBpm / session.bpm : 1.0;
    const auto windowFirst = (juce::int64) (std::max (opening.windowStart, 0.0) * rate / q);
    const int takeoverEnd = opening.takeoverEnd;
    const juce::AudioBuffer<float> none;
    const auto remix = [&] (OverlaySampleSource* player, const std::function<std::unique_ptr<juce::AudioBuffer<float>> (double, double)>& build)
    {
        const int length = player->openingLength();
        if (length <= 0)
            return;
        if (samplesAsTheyAre && takeoverEnd >= 0)
        {
            const int from = juce::jlimit (0, length, player->openingPosition());
            const int until = juce::jlimit (from, length, takeoverEnd + (int) (remixSlackSeconds * std::max (rate, 1.0)));
            if (until <= from)
                return;
            // Half a sample in: the window's sample indices read back exactly from these times.
            const auto secondsOf = [&] (juce::int64 index) { return ((double) index + 0.5) * q / rate; };
            auto part = build (secondsOf (windowFirst + from), secondsOf (windowFirst + until));
            player->replaceOpeningFrom (from, until - from, part != nullptr ? *part : none);
            return;
        }
        auto buffer = build (opening.windowStart, opening.windowEnd);
        player->replaceOpening (buffer != nullptr ? *buffer : none, rate, deviceRate);
    };

    if (auto* player = graph.overlays[music]; player != nullptr)
        remix (player, [&] (double a, double b) { return session.build (OverlayLayer::music, a, b); });
    for (size_t player = firstRoutedMusicPlayer; player < graph.overlays.size(); ++player)
    {
        const auto route = player - firstRoutedMusicPlayer;
        if (graph.overlays[player] == nullptr || route >= session.musicRoutes.size() || ! session.buildRouted)
            continue;
        remix (graph.overlays[player], [&] (double a, double b) { return session.buildRouted (route, a, b); });
    }
    // The song's click and guide stems follow its mix as its music does.
    for (const auto layer : { OverlayLayer::click, OverlayLayer::guide })
        if (auto* player = graph.overlays[(size_t) layer]; player != nullptr)
            remix (player, [&] (double a, double b) { return session.build (layer, a, b); });
}

void Overlap::loadRoutedMusic (const OverlaySession& session, double startSec, double endSec, bool asOpening)
{
    const double rate = session.sampleRate, deviceRate = client.deviceRate();
    for (size_t player = firstRoutedMusicPlayer; player < graph.overlays.size(); ++player)
    {
        auto* overlay = graph.overlays[player];
        if (overlay == nullptr)
            continue;
        const auto route = player - firstRoutedMusicPlayer;
        std::unique_ptr<juce::AudioBuffer<float>> buffer;
        if (route < session.musicRoutes.size() && session.buildRouted)
            buffer = session.buildRouted (route, startSec, endSec);
        if (buffer != nullptr)
            client.routeOverlayPlayer (player, session.musicRoutes[route].first, session.musicRoutes[route].stereo);
        // An empty part stops the player (drops its opening); the openings that hold one start and
        // end with the music's.
        const juce::AudioBuffer<float> none;
        const auto& part = buffer != nullptr ? *buffer : none;
        if (asOpening)
            overlay->loadOpening (part, rate, deviceRate);
        else
            overlay->loadSample (part, rate, deviceRate);
    }
    if (session.musicRoutes.size() > graph.overlays.size() - firstRoutedMusicPlayer)
        client.log ("[COUNT-OVERLAY] " + juce::String ((int) session.musicRoutes.size())
                    + " routes of the next song's music besides the mains; the buses of the routes past the first "
                    + juce::String ((int) (graph.overlays.size() - firstRoutedMusicPlayer)) + " are left out");
}

void Overlap::activateBehindOpening()
{
    // B is made active with a fast reset and nothing else; the stop inside it does not end the
    // transition.
    transitionArmed = true;
    transitionPreloadArmed = true;
    opening.begun = false;
    const double started = hiResMs();
    if (! activateSongB (opening.songId, opening.startSeconds))
    {
        abortFirstPhase();
        handoffWaiting = false;
        opening = {};
        return;
    }
    const double elapsed = hiResMs() - started;
    armTakeover();
    juce::Logger::writeToLog (juce::String::fromUTF8 ("AudioEngine: Overlap activated \xe2\x86\x92 ") + opening.songId
                              + " behind its opening (auto-start pending, activation=" + juce::String (elapsed, 1) + "ms)");
}

void Overlap::armTakeover()
{
    // Where the opening plays now, a little ahead: B itself starts on that sample of it.
    auto* player = graph.overlays[music];
    const double deviceRate = client.deviceRate();
    const int length = player->openingLength();
    const int end = std::min (player->openingPosition() + (int) std::ceil (takeoverLeadSeconds * std::max (deviceRate, 1.0)), length);
    // Half a sample on: the song chain's position is that time's sample, rounded down. A seek asked
    // while the opening led in moves B there.
    const double songTime = opening.seekTo >= 0.0 ? opening.seekTo : opening.startSeconds + (end + 0.5) * opening.songSecondsPerSample;
    client.placeSong (songTime);
    opening.takeoverEnd = end;
    // After a seek B's music does not go on from its opening's: B takes over at once.
    armHandoff (opening.songId, songTime, false, false, end, opening.seekTo >= 0.0);
}

void Overlap::activateAtOnce (const juce::String& songB, double startPosition, double lateMs, bool scheduledAtOnce)
{
    const bool late = lateMs >= 0.0;
    transitionPreloadArmed = true;
    transitionArmed = true;
    if (! activateSongB (songB, startPosition))
    {
        abortFirstPhase();
        return;
    }
    // What leads into B, read once B is active: an overlay that drives the hand-off, or a standalone
    // count that still speaks, hands off at its end. A count whose end came while this thread was
    // held asked for B then; with nothing leading into it B starts now.
    using Count = OverlapClient::StandaloneCount;
    const auto count = client.standaloneCount();
    const bool countEnded = ! overlayPlaying && count == Count::ended;
    const bool startImmediately = scheduledAtOnce || countEnded || (! overlayPlaying && count == Count::none);
    armHandoff (songB, startPosition, startImmediately, late || countEnded);
    if (late)
        client.log ("[TRANSITION] late hand-off: song A ended " + juce::String (lateMs, 0)
                    + " ms before the first phase could run | song B starts now | song=" + songB + " | pos="
                    + juce::String (startPosition, 2) + "s");
    else if (countEnded)
        client.log ("[TRANSITION] late hand-off: the count ended before the first phase could run | song B starts now | song=" + songB
                    + " | pos=" + juce::String (startPosition, 2) + "s");
    client.log ("[TRANSITION] song B made active without its opening | song=" + songB
                + (startImmediately ? juce::String (" | song B starts now") : juce::String (" | song B starts where what leads into it ends")));
}

void Overlap::armHandoff (const juce::String& songB, double startPosition, bool startImmediately, bool late, int openingEnd,
                          bool takeOverWhenTaken)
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
    armed.openingEnd = openingEnd;
    armed.takeOverWhenTaken = takeOverWhenTaken;
    // B's fade-in: the one its opening began goes on where B takes over; without an opening it
    // begins on B's first sample, the hand-off's.
    armed.fadeInSamples = fadeInSamples();
    handoffPlan = armed;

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

bool Overlap::activateSongB (const juce::String& songB, double startPosition)
{
    activatingSong = true;
    const bool activated = client.activateSong (songB, startPosition);
    activatingSong = false;
    return activated;
}

void Overlap::abortFirstPhase()
{
    // B was not the preloaded song: A keeps playing (or stands at its end), nothing stays armed.
    transitionArmed = false;
    transitionPreloadArmed = false;
    setOverlayDrives (false);
    // A's music was never touched: only the fade-in's copy goes.
    transitionFinished = false;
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
    opening = {};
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
