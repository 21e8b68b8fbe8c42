#include "audio/transport/Counts.h"

#include "audio/transport/CountStep.h"

#include "core/CountIn.h"
#include "platform/Utf8Text.h"

#include <cmath>

namespace quorvelle
{
namespace
{
juce::String noDecimals (double value) { return juce::String::formatted ("%.0f", value); }

juce::String timeSignatureText (int numerator, int denominator) { return juce::String (numerator) + "/" + juce::String (denominator); }

bool isCountNumber (const juce::String& label) { return label.isNotEmpty() && label.containsOnly ("0123456789"); }

CountCommand commandOf (CountCommand::Kind kind, bool on = false)
{
    CountCommand command;
    command.kind = kind;
    command.on = on;
    return command;
}

juce::var makeEvent (const char* action)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("action", action);
    return juce::var (object);
}
} // namespace

Counts::Counts (CountsClient& clientToUse)
    : client (clientToUse), channel (std::make_unique<CountChannel>()),
      audioStep (std::make_unique<CountStep> (clientToUse, *channel, countInState, countInPhase, countGeneration))
{
}

Counts::~Counts() = default;

void Counts::attach (CountInAudioSource* countInSource, CueAudioSource* cueSource, MetronomeAudioSource* clock) noexcept
{
    countIn = countInSource;
    cue = cueSource;
    metronome = clock;
    audioStep->attach (countInSource);
}

//==============================================================================
// The queues to and from the step.

void Counts::post (CountCommand command)
{
    command.sequence = ++commandsPosted;
    postWaiting();
    if (! waiting.empty() || ! channel->commands.push (command))
        waiting.push_back (command);
    if (! audioStep->rendersElsewhere())
        audioStep->carryOutAtOnce();
}

void Counts::postWaiting()
{
    while (! waiting.empty() && channel->commands.push (waiting.front()))
        waiting.pop_front();
}

CountJumpView Counts::countJumpView() const noexcept
{
    auto view = channel->published.read();
    // An arm or a primed mark the step has not taken yet is as posted; a primed count stays primed
    // while no other count took the source over.
    if (view.applied < boundarySequence)
        view.boundary = boundaryPosted;
    if (view.applied < primedSequence)
    {
        view.primed = primedPosted;
        view.primedGeneration = primedGenerationPosted;
    }
    view.primed = view.primed && view.primedGeneration == countGeneration.load();
    return view;
}

void Counts::setPrimed (bool primed)
{
    auto command = commandOf (CountCommand::Kind::primed, primed);
    command.generation = countGeneration.load();
    post (command);
    primedPosted = primed;
    primedGenerationPosted = command.generation;
    primedSequence = commandsPosted;
}

void Counts::markCountJumpPrimedForTesting (bool primed) { setPrimed (primed); }

void Counts::takeNotices()
{
    CountNotice notice;
    while (channel->notices.pop (notice))
    {
        switch (notice.kind)
        {
            case CountNotice::Kind::fallbackWanted:
                // A stop or a drop posted since has ended that jump (or will, before any count).
                if (notice.stops == stopsPosted)
                    runCountJumpFallback();
                break;
            case CountNotice::Kind::jumpEnded:
                if (notice.how == CountNotice::How::stopped)
                    client.log ("[COUNT-JUMP] count stopped | music resumes at the landing now");
                else if (notice.how == CountNotice::How::noCount)
                    client.log ("[COUNT-JUMP] count could not be built (no cue samples or invalid values) | music resumes at the landing now");
                break;
        }
    }
}

//==============================================================================
// Shared set-up of a count.

uint32_t Counts::takeOverCountIn (bool completionStartsTransport)
{
    // Whatever count was built for a jump, or spoken on its own, is replaced by this one: an
    // earlier standalone count's pending release no longer applies.
    // (The step sees the generation move and no longer takes the primed count.)
    if (completionStartsTransport)
        client.setStandaloneActive (false);
    countInCompletionOpen = completionStartsTransport;
    return countGeneration.fetch_add (1) + 1;
}

void Counts::setCountParameters (double bpm, int newNumerator, int newDenominator, double outputRate)
{
    const auto metronomeRate = metronome != nullptr ? metronome->getSampleRate() : 0.0;
    const auto voiceRate = metronomeRate > 0.0 ? metronomeRate : client.deviceRate();
    countIn->bpm = bpm;
    countIn->numerator = newNumerator;
    countIn->denominator = newDenominator;
    countIn->setRates (outputRate, voiceRate);
    client.log ("[COUNT-IN] standalone setParams | bpm=" + juce::String (bpm, 1) + " | deviceSR=" + juce::String (outputRate)
                + " | bufferSR=" + juce::String (voiceRate) + " | speedRatio="
                + juce::String (outputRate > 0.0 && voiceRate > 0.0 ? voiceRate / outputRate : 1.0, 4) + " (1.0 = pitch correcto)");
    if (metronome != nullptr)
    {
        countIn->clickLevels[2].store (metronome->eighthLevel.load());
        countIn->clickLevels[3].store (metronome->sixteenthLevel.load());
        const auto clicks = metronome->getSelectedClicks();
        countIn->clickHighRef = clicks.high;
        countIn->clickLowRef = clicks.low;
    }
}

juce::String Counts::countJumpSection() const
{
    return cue != nullptr ? cue->getFirstSectionNameExcept (countIntroSectionNames()) : juce::String();
}

//==============================================================================
// The standalone count-in.

bool Counts::beginStandaloneCount (double bpm, int newNumerator, int newDenominator, const juce::String& sectionKey, bool renderClicks,
                                   bool renderVoice, float clickGain, float voiceGain)
{
    if (countIn == nullptr || cue == nullptr)
        return false;
    if (! (bpm > 0.0) || newNumerator < 1 || newDenominator < 1)
    {
        client.log ("[COUNT-IN] ABORTED: invalid musical metadata bpm=" + noDecimals (bpm) + " ts=" + timeSignatureText (newNumerator, newDenominator));
        return false;
    }

    auto key = cue->getFilenameForSection (sectionKey);
    if (key.isEmpty())
        key = "1";
    const auto outputRate = client.deviceRate();
    setCountParameters (bpm, newNumerator, newDenominator, outputRate);

    // This count must not start the transport: the completion stays shut until its release.
    const auto generation = takeOverCountIn (false);
    client.setStandaloneActive (true);
    if (! countIn->startCountIn (key, true))
    {
        client.setStandaloneActive (false);
        return false;
    }
    countIn->renderClicks = renderClicks;
    countIn->renderVoice = renderVoice;
    countIn->clickGainOverride = clickGain;
    countIn->voiceGainOverride = voiceGain;

    const auto lengthSeconds = outputRate > 0.0 ? (double) countIn->getLength() / outputRate : 0.0;
    releaseStandaloneCountLater (generation, 200 + (int) (lengthSeconds * 1000.0));

    client.log ("AudioEngine: Standalone count-in started at BPM " + noDecimals (bpm) + " (" + timeSignatureText (newNumerator, newDenominator)
                + ") section: " + sectionKey);
    return true;
}

void Counts::releaseStandaloneCountLater (uint32_t generation, int delayMs)
{
    client.callAfter (delayMs, [this, generation]
    {
        if (countGeneration.load() != generation)
            return; // a later count owns the flags now
        // A count that repeats, or a device that renders late, is still speaking: look again.
        if (countIn != nullptr && countIn->isActive())
        {
            releaseStandaloneCountLater (generation, 200);
            return;
        }
        client.setStandaloneActive (false);
        countInCompletionOpen = true;
    });
}

void Counts::cancelStandaloneCountIn()
{
    // First: the jumps seen started so far. One that starts after this (its count switched on after
    // the source is stopped below) ends silent when the step takes the stop.
    const auto seen = channel->published.read();
    // The source stops first, so the router never sees a running count without its standalone
    // flag (it would take it for the count before the song).
    if (countIn != nullptr)
    {
        countIn->stop();
        countIn->clearRegionOverlay();
    }
    // The stopped count was the primed one, if any; a count jump whose count is stopped gives the
    // music back now, on its landing.
    auto stop = commandOf (CountCommand::Kind::stop);
    stop.stops = ++stopsPosted;
    stop.jumpsSeen = seen.jumpsStarted;
    post (stop);
    primedPosted = false;
    primedSequence = commandsPosted;
    const bool jumpEnded = seen.holdsMusic();
    client.setStandaloneActive (false);
    client.setCountHold (false);
    // Play's own count (or pre-roll) was what spoke: nothing will start the transport now, so play
    // is called off and the engine stands where that play had put the song. A count that ended in
    // the meantime has already started the transport (phase 2) and is left alone.
    // (A count jump counts while the transport runs.)
    auto counting = 1;
    if (! jumpEnded && ! client.transportRunning() && countInPhase.compare_exchange_strong (counting, 0))
        client.shutPlaybackGate();
    client.log ("AudioEngine: Standalone count-in cancelled");
    // The step's line on the jump it ended: now when it took the stop at once, else at the tick.
    takeNotices();
}

void Counts::setCountInLoopsRemaining (int remaining)
{
    if (countIn != nullptr)
        countIn->loopsRemaining.store (remaining);
}

void Counts::updateCountInSection (const juce::String& sectionName)
{
    if (countIn == nullptr || cue == nullptr)
        return;
    if (const auto key = cue->getFilenameForSection (sectionName); key.isNotEmpty())
        countIn->armVoiceSwap (key);
}

//==============================================================================
// The count-voice overlay of a region.

void Counts::startCountRegionVoice (double bpm, int newNumerator, int newDenominator, double regionStartSec, double regionEndSec,
                                    double voiceDelaySec, double voiceSpanSec, bool armAfterCountIn, const juce::String& sectionKey,
                                    double sampleRate, bool startsWithSwitch)
{
    const auto outputRate = sampleRate > 0.0 ? sampleRate : client.deviceRate();
    if (countIn == nullptr || ! (outputRate > 0.0) || ! (bpm > 0.0))
        return;

    auto region = commandOf (CountCommand::Kind::region);
    region.start = regionStartSec;
    region.end = regionEndSec;
    post (region);

    const auto announcement = cue != nullptr && sectionKey.isNotEmpty() ? cue->getFilenameForSection (sectionKey) : juce::String();
    const auto pattern = core::buildCountInPattern (bpm, newNumerator, newDenominator, announcement.toStdString());

    std::vector<CountInAudioSource::RegionVoiceEvent> voices;
    for (const auto& beat : pattern.beats)
    {
        const auto label = platform::textFromBytes (beat.label);
        if (label.isEmpty())
            continue;
        const auto at = voiceDelaySec + beat.time;
        const bool spoken = isCountNumber (label) || label == announcement;
        if (spoken && at >= -0.05 && (voiceSpanSec <= 0.0 || at < voiceSpanSec - 0.0001))
            voices.push_back ({ label, (int64_t) std::llround (std::max (at, 0.0) * outputRate) });
    }

    auto end = std::max (pattern.totalDuration + voiceDelaySec, 0.0);
    if (voiceSpanSec > 0.0 && voiceSpanSec < end)
        end = voiceSpanSec;

    const auto metronomeRate = metronome != nullptr ? metronome->getSampleRate() : 0.0;
    const auto sessionRate = client.sessionRate();
    countIn->bpm = bpm;
    countIn->numerator = newNumerator;
    countIn->denominator = newDenominator;
    countIn->setRates (outputRate, metronomeRate > 0.0 ? metronomeRate : (sessionRate > 0.0 ? sessionRate : outputRate));
    countIn->setRegionVoiceOverlay (voices, (int64_t) std::llround (end * outputRate), ! armAfterCountIn && ! startsWithSwitch, ! startsWithSwitch);

    client.log ("[COUNT-VOICE] region voice overlay (designed) | voices=" + juce::String ((int) voices.size()) + " | bpm=" + juce::String (bpm, 1)
                + " | ts=" + timeSignatureText (newNumerator, newDenominator) + " | totalSec=" + juce::String (pattern.totalDuration, 3)
                + " | delaySec=" + juce::String (voiceDelaySec, 3) + " | spanSec=" + juce::String (voiceSpanSec, 3) + " | announce=\""
                + announcement + "\"" + (armAfterCountIn ? " | ARMADO (activa en handoff del frente C2)" : "")
                + (startsWithSwitch ? " | begins with the song switch" : ""));
}

//==============================================================================
// The count jump.

void Counts::setBoundaryCountJump (bool active)
{
    post (commandOf (CountCommand::Kind::boundary, active));
    boundaryPosted = active;
    boundarySequence = commandsPosted;
    if (! active)
    {
        primedPosted = false;
        primedSequence = commandsPosted;
    }
}

void Counts::dropCountJump()
{
    auto command = commandOf (CountCommand::Kind::drop);
    command.stops = ++stopsPosted;
    command.jumpsSeen = channel->published.read().jumpsStarted;
    post (command);
    boundaryPosted = primedPosted = false;
    boundarySequence = primedSequence = commandsPosted;
}

void Counts::clearCountRegion()
{
    post (commandOf (CountCommand::Kind::region));
}

void Counts::setCountJumpTempo (double bpm, int newNumerator, int newDenominator, double truncateSec)
{
    countJumpTempo = { bpm, newNumerator, newDenominator, truncateSec };
    primeCountJump (bpm, newNumerator, newDenominator, truncateSec);
}

void Counts::primeCountJump (double bpm, int newNumerator, int newDenominator, double truncateSec)
{
    if (countIn == nullptr || cue == nullptr)
        return;
    if (! (bpm > 0.0) || newNumerator <= 0 || newDenominator <= 0)
    {
        client.log ("[COUNT-JUMP] prime ABORTED: invalid musical metadata bpm=" + noDecimals (bpm) + " ts="
                    + timeSignatureText (newNumerator, newDenominator));
        return;
    }
    // Building replaces the source's count: never under one that speaks.
    if (countSpeaks() || countIn->isActive())
    {
        client.log (juce::String::fromUTF8 ("[COUNT-JUMP] prime DEFERRED: conteo activo (fallback cubrir\xc3\xa1 si el boundary llega antes)"));
        return;
    }

    const auto section = countJumpSection();
    auto key = cue->getFilenameForSection (section);
    if (key.isEmpty())
        key = "1";
    setCountParameters (bpm, newNumerator, newDenominator, client.deviceRate());
    // Without cue samples or a rate no count is built: nothing is primed, and the jump counts
    // through the fallback (which hands off at once when it cannot count either).
    if (! countIn->startCountIn (key, false))
        return;
    countIn->renderClicks = true;
    countIn->renderVoice = true;
    countIn->loopsRemaining = 0;

    if (truncateSec > 0.0)
    {
        countIn->truncateAt (truncateSec);
        client.log (juce::String::fromUTF8 ("[COUNT-JUMP] C2 frente sint\xc3\xa9tico: primed truncado a ") + juce::String (truncateSec, 3)
                    + juce::String::fromUTF8 ("s (landing \xe2\x86\x92 regi\xc3\xb3n)"));
    }
    setPrimed (true);
    client.log ("[COUNT-JUMP] PRIMED (pre-built) | section=\"" + section + "\" | bpm=" + juce::String (bpm, 1) + " ts="
                + timeSignatureText (newNumerator, newDenominator));
}

void Counts::runCountJumpFallback()
{
    const auto song = client.songTempo();
    const auto bpm = countJumpTempo.bpm > 0.0 ? countJumpTempo.bpm : song.bpm;
    const auto jumpNumerator = countJumpTempo.numerator >= 1 ? countJumpTempo.numerator : song.numerator;
    const auto jumpDenominator = countJumpTempo.denominator >= 1 ? countJumpTempo.denominator : song.denominator;
    const auto section = countJumpSection();
    client.log (juce::String::fromUTF8 ("[COUNT-JUMP] FALLBACK standalone (prime no alcanz\xc3\xb3) | section=\"") + section + "\" | bpm="
                + juce::String (bpm, 1));

    CountCommand outcome;
    outcome.stops = stopsPosted;
    if (! beginStandaloneCount (bpm, jumpNumerator, jumpDenominator, section, true, true, -1.0f, -1.0f))
    {
        // No count can speak: the music must not wait for one (the step reports the hand-off).
        outcome.kind = CountCommand::Kind::fallbackFailed;
        post (outcome);
        return;
    }
    if (countJumpTempo.truncateSec > 0.0)
        countIn->truncateAt (countJumpTempo.truncateSec);
    countInPhase = 1;
    // The jump is handed to the router only now that its count speaks.
    outcome.kind = CountCommand::Kind::fallbackSpeaks;
    post (outcome);
}

void Counts::updateCountJumpSeekTarget (double timeSeconds)
{
    const auto rate = client.sessionRate();
    if (! countJumpHoldsMusic() || ! (rate > 0.0))
        return;
    // A negative time keeps the music where it has run to.
    const auto landing = timeSeconds < 0.0 ? (int64_t) -1 : client.transportSampleForSongTime (timeSeconds);
    auto command = commandOf (CountCommand::Kind::landing);
    command.sample = landing;
    post (command);
    client.log ("AudioEngine: updateCountJumpSeekTarget -> " + juce::String (timeSeconds, 3) + "s (sample=" + juce::String (landing) + ")");
}

//==============================================================================
// The tick's count branches.

void Counts::handleTickMarks()
{
    // Commands the full queue held back, and those left queued by a device that stopped since.
    postWaiting();
    if (! audioStep->rendersElsewhere())
        audioStep->carryOutAtOnce();
    takeNotices();

    if (countIn != nullptr && countIn->repeatFired.exchange (false))
    {
        client.log ("[COUNT-IN] REPEAT_FIRED (wrap)");
        client.sendEvent (makeEvent ("COUNT_IN_REPEAT_FIRED"));
    }
}
} // namespace quorvelle
