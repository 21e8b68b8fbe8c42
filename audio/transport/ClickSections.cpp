#include "audio/transport/ClickSections.h"

#include "audio/graph/AudioLogLine.h"
#include "core/LogText.h"
#include "platform/Utf8Text.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvelle
{
namespace
{
constexpr int inactivePhase = 0, playingPhase = 1, exitPendingPhase = 2, exitWarningPhase = 3;
using SpinLock = juce::SpinLock::ScopedLockType;

juce::String utf8 (const char* text) { return platform::textFromCString (text); }

juce::var makeEvent (std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [name, value] : fields)
        object->setProperty (name, value);
    return juce::var (object);
}

// Speaks the way out of a section: the indication, or the section's name when there is no such
// indication; false when there is nothing to say (or no voice to say it).
bool speakWayOut (ClickSectionsClient& client, AudioLogLine& line, const juce::String& id, const juce::String& name) noexcept
{
    if (! client.canSpeak() || (id.isEmpty() && name.isEmpty()))
        return false;
    const bool fired = id.isNotEmpty() && client.triggerIndication (id, juce::String());
    if (! fired && name.isNotEmpty())
        client.triggerCueByName (name);
    line << " tsFired=" << (fired ? "Y" : "N") << " name=" << name;
    client.auditLine (line.c_str());
    return true;
}

// The entry and its mode as the message thread sees them (under the entry's lock).
std::pair<juce::String, bool> readEntry (juce::SpinLock& lock, const juce::String& id, const bool& loop)
{
    const SpinLock held (lock);
    return { id, loop };
}

// Moves the phase from `from` to `to` under the metronome's lock; false when it was elsewhere.
bool movePhase (juce::SpinLock& lock, std::atomic<int>& phase, int from, int to)
{
    const SpinLock held (lock);
    if (phase.load() != from)
        return false;
    phase = to;
    return true;
}

const char* updatePhaseName (int phase)
{
    static constexpr const char* names[] { "inactive", "playing", "exit-pending", "exit-warning" };
    return phase >= playingPhase && phase <= exitWarningPhase ? names[phase] : names[inactivePhase];
}
} // namespace

//==============================================================================
// Message thread: start and steering.

void ClickSections::start (const ClickSectionStart& request)
{
    // The lengths below are taken at the rate in force: a rate change reported before this start
    // does not concern the new section.
    client.clearRateChange();
    const double sr = metronome != nullptr ? metronome->getSampleRate() : 0.0;
    const auto& bpm = request.bpm;
    const auto& bars = request.bars;
    const bool loop = request.mode == "loop";
    const int barsPerPass = loop ? 2 : bars;

    // A bar shorter than one sample, or a pass too long to count, is refused like the other invalid
    // values: such a section would never reach its end.
    const double barLength = sr > 0.0 && bpm > 0.0 && request.denominator >= 2
                                 ? 4.0 / request.denominator * 60.0 / bpm * request.numerator * sr
                                 : 0.0;
    const bool countable = std::isfinite (barLength) && barLength >= 1.0 && barLength * (double) juce::jmax (1, barsPerPass) < 9.0e18;
    if (! (sr > 0.0) || ! (bpm > 0.0) || request.numerator <= 0 || request.denominator < 2 || bars <= 0 || ! countable)
    {
        client.log ("[CLICK-SECTION] startClickSection: invalid args bpm=" + juce::String (bpm) + " ts=" + juce::String (request.numerator)
                    + "/" + juce::String (request.denominator) + " bars=" + juce::String (bars) + " effSR=" + juce::String (sr));
        return;
    }

    const auto samplesPerBar = (int64_t) std::trunc (barLength);
    const auto totalSamples = (int64_t) barsPerPass * samplesPerBar;
    std::unique_ptr<const ClickSectionTexts> fresh (makeTexts (request, sr, totalSamples));

    {
        const SpinLock lock (clickSectionLock);
        clickSectionEntryId = request.entryId;
        clickSectionIsLoop = loop;
        clickSectionNextSeekTarget = request.nextSeekTarget;
    }
    client.log ("[CLICK-WARN] startClickSection | next=ind=" + request.warningIndicationId + " name=" + request.warningSectionName
                + " | self=ind=" + request.warningSelfIndicationId + " name=" + request.warningSelfSectionName);

    const int repeat = request.repeatOnce && ! loop ? 1 : 0;
    const bool transportPlays = client.transportPlays();
    installSection (request, fresh, loop, barsPerPass, samplesPerBar, repeat, transportPlays);
    fresh.reset();

    client.setMusicGain (0.0f);
    client.setCueClickSectionFlag (true);

    client.setPlaybackGate (true);
    if (! transportPlays)
    {
        // The click waits for play: the count hold keeps the metronome silent until then.
        client.setCountHold (true);
        holdsCount = true;
    }
    announceStart (request, samplesPerBar, totalSamples, repeat);
}

std::unique_ptr<ClickSectionTexts> ClickSections::makeTexts (const ClickSectionStart& request, double rate, int64_t totalSamples) const
{
    auto made = std::make_unique<ClickSectionTexts>();
    if (const auto* list = request.indications.getArray())
    {
        for (const auto& element : *list)
        {
            if (element.getDynamicObject() == nullptr)
                continue;
            const auto offset = std::trunc ((double) element.getProperty ("offsetSamples", 0.0) * rate / 44100.0);
            const auto id = element.getProperty ("indicationId", {}).toString();
            if (offset >= 0.0 && offset < (double) totalSamples && id.isNotEmpty())
                made->indications.push_back ({ (int64_t) offset, id, element.getProperty ("markerId", {}).toString() });
        }
    }
    std::stable_sort (made->indications.begin(), made->indications.end(),
                      [] (const ClickSectionIndication& a, const ClickSectionIndication& b) { return a.offsetSamples < b.offsetSamples; });
    made->warningIndicationId = request.warningIndicationId;
    made->warningSectionName = request.warningSectionName;
    made->warningSelfIndicationId = request.warningSelfIndicationId;
    made->warningSelfSectionName = request.warningSelfSectionName;
    return made;
}

void ClickSections::installSection (const ClickSectionStart& request, std::unique_ptr<const ClickSectionTexts>& fresh, bool loop,
                                    int barsPerPass, int64_t samplesPerBar, int repeat, bool transportPlays)
{
    const auto totalSamples = (int64_t) barsPerPass * samplesPerBar;
    const auto seekSample = client.transportSampleFor (request.nextSeekTarget);

    // The clock, the section counter and the texts change together: a section started over a
    // running one never advances the new counter on the old clock or the other way round. `fresh`
    // leaves with the texts of the section replaced, to be freed after the lock.
    metronome->setFixedClockAnd (true, request.bpm, request.numerator, request.denominator, totalSamples, request.suppressFirstFire, [&]
    {
        std::swap (texts, fresh);
        clickSectionIndicationCursor = 0;
        clickSectionWarningFired = false;
        loopMode = loop;
        clickSectionTotalSamples = totalSamples;
        clickSectionSamplesPerIteration = totalSamples;
        clickSectionSamplesPerBar = samplesPerBar;
        ticksPerPass = (int64_t) barsPerPass * request.numerator * 4;
        clickSectionSample = 0;
        clickSectionCompletePending = false;
        clickSectionWarningPending = false;
        clickSectionRepeatFiredPending = false;
        clickSectionLoopIteration = 0;
        clickSectionRepeatRemaining = repeat;
        // A new section does not inherit the loop switch of the one it replaces.
        clickSectionLoopFixed = false;
        clickSectionTransportRunning = transportPlays;
        restoreMusicOnComplete = transportPlays;
        clickSectionAudioCompleted = false;
        clickSectionSeekSample = seekSample;
        // A clock-off request that a finished section left unconsumed (its transport paused) would
        // end this clock at its first block.
        metronome->fixedClockStopRequest = false;
        clickSectionPhase = playingPhase;
    });
}

void ClickSections::announceStart (const ClickSectionStart& request, int64_t samplesPerBar, int64_t totalSamples, int repeat)
{
    client.sendEvent (makeEvent ({ { "action", "CLICK_SECTION_STARTED" },
                                   { "entryId", request.entryId },
                                   { "mode", request.mode },
                                   { "totalSamples", (juce::int64) totalSamples },
                                   { "samplesPerIteration", (juce::int64) totalSamples },
                                   { "samplesPerBar", (juce::int64) samplesPerBar } }));

    client.log ("[CLICK-SECTION] START entryId=" + request.entryId + " mode=" + request.mode + " bpm=" + juce::String (request.bpm, 1)
                + " ts=" + juce::String (request.numerator) + "/" + juce::String (request.denominator) + " bars=" + juce::String (request.bars)
                + " spb=" + juce::String (samplesPerBar) + " spi=" + juce::String (totalSamples) + " warn="
                + (request.warningIndicationId.isNotEmpty() ? request.warningIndicationId : juce::String ("(none)"))
                + " repeat=" + logText::YN (repeat > 0) + " seek=" + juce::String (request.nextSeekTarget, 3));
}

juce::String ClickSections::entryId() const
{
    const SpinLock lock (clickSectionLock);
    return clickSectionEntryId;
}

// A repeat or loop switch applies to the running Fixed section it names; otherwise it logs why not.
bool ClickSections::steersFixedSection (const char* row, const juce::String& entryId)
{
    const auto [active, loop] = readEntry (clickSectionLock, clickSectionEntryId, clickSectionIsLoop);
    const bool named = isActive() && entryId == active;
    if (! named || loop)
        client.log ("[CLICK-SECTION] " + juce::String (row)
                    + (named ? utf8 (" ignored \xe2\x80\x94 Loop mode entryId=") + entryId
                             : utf8 (" skipped \xe2\x80\x94 active=") + active + " requested=" + entryId));
    return named && ! loop;
}

void ClickSections::setRepeat (const juce::String& entryId, bool repeat)
{
    if (! steersFixedSection ("SET_REPEAT", entryId))
        return;
    clickSectionRepeatRemaining = repeat ? 1 : 0;
    client.log ("[CLICK-SECTION] SET_REPEAT entryId=" + entryId + " value=" + logText::YN (repeat));
}

void ClickSections::setLoopFixed (const juce::String& entryId, bool enabled)
{
    if (! steersFixedSection ("SET_LOOP", entryId))
        return;
    clickSectionLoopFixed = enabled;
    client.log ("[CLICK-SECTION] SET_LOOP entryId=" + entryId + " value=" + logText::YN (enabled));
}

void ClickSections::setNextSeekTarget (const juce::String& entryId, double target, const juce::String& warningIndicationId,
                                       const juce::String& warningSectionName)
{
    juce::String active;
    double oldTarget = -1.0;
    bool matches = false;
    const bool activeNow = isActive();
    {
        const SpinLock lock (clickSectionLock);
        active = clickSectionEntryId;
        matches = activeNow && entryId == active;
        if (matches)
        {
            oldTarget = clickSectionNextSeekTarget;
            clickSectionNextSeekTarget = target;
        }
    }
    if (! matches)
    {
        client.log (activeNow ? utf8 ("[CLICK-SECTION] SET_NEXT_SEEK skipped \xe2\x80\x94 active=") + active + " requested=" + entryId
                              : utf8 ("[CLICK-SECTION] SET_NEXT_SEEK skipped \xe2\x80\x94 phase=Inactive entryId=") + entryId);
        return;
    }

    // Only the message thread replaces the texts, so it reads them here without the lock.
    auto fresh = std::make_unique<ClickSectionTexts> (texts != nullptr ? *texts : ClickSectionTexts {});
    const auto oldName = fresh->warningSectionName;
    fresh->warningIndicationId = warningIndicationId;
    fresh->warningSectionName = warningSectionName;
    const auto seekSample = client.transportSampleFor (target);

    std::unique_ptr<const ClickSectionTexts> previous (std::move (fresh));
    {
        const SpinLock lock (metronome->stateLock);
        std::swap (texts, previous);
        clickSectionSeekSample = seekSample;
    }
    previous.reset();

    client.log ("[CLICK-SECTION] SET_NEXT_SEEK entryId=" + entryId + " target=" + juce::String (oldTarget, 3) + utf8 ("\xe2\x86\x92")
                + juce::String (target, 3) + " name=" + oldName + utf8 ("\xe2\x86\x92") + warningSectionName
                + " | atomicSample=" + juce::String (seekSample));
}

void ClickSections::deactivateLoop()
{
    const auto [id, loop] = readEntry (clickSectionLock, clickSectionEntryId, clickSectionIsLoop);
    if (loop && movePhase (metronome->stateLock, clickSectionPhase, playingPhase, exitPendingPhase))
        client.log ("[CLICK-SECTION] DEACTIVATE_LOOP entryId=" + id + utf8 (" (Playing \xe2\x86\x92 ExitPending)"));
}

void ClickSections::reactivateLoop()
{
    if (movePhase (metronome->stateLock, clickSectionPhase, exitPendingPhase, playingPhase))
        client.log ("[CLICK-SECTION] REACTIVATE_LOOP entryId=" + entryId() + utf8 (" (ExitPending \xe2\x86\x92 Playing)"));
}

void ClickSections::setRunning (bool running)
{
    clickSectionTransportRunning = running;
    restoreMusicOnComplete = running;
    if (running)
        releaseCountHold();
}

void ClickSections::releaseCountHold()
{
    if (std::exchange (holdsCount, false))
        client.setCountHold (false);
}

//==============================================================================
// Both ends of a section: completion and cancel.

juce::String ClickSections::clearState (bool turnClockOff)
{
    juce::String id;
    {
        const SpinLock lock (clickSectionLock);
        id = clickSectionEntryId;
        clickSectionEntryId.clear();
        clickSectionIsLoop = false;
    }

    std::unique_ptr<const ClickSectionTexts> previous;
    const auto clearAudioState = [&]
    {
        previous = std::move (texts);
        clickSectionIndicationCursor = 0;
        clickSectionWarningFired = false;
        clickSectionPhase = inactivePhase;
        clickSectionSample = 0;
        clickSectionCompletePending = false;
        clickSectionWarningPending = false;
        clickSectionLoopIteration = 0;
        clickSectionRepeatRemaining = 0;
        clickSectionRepeatFiredPending = false;
        clickSectionLoopFixed = false;
    };
    if (turnClockOff)
    {
        metronome->setFixedClockAnd (false, 0.0, 0, 0, 0, false, clearAudioState);
    }
    else
    {
        const SpinLock lock (metronome->stateLock);
        clearAudioState();
    }
    previous.reset();
    client.setCueClickSectionFlag (false);
    releaseCountHold();
    return id;
}

// The gate follows the transport the section saw; the section's own flags go.
void ClickSections::finishEnd()
{
    client.setPlaybackGate (clickSectionTransportRunning.load());
    clickSectionTransportRunning = false;
    restoreMusicOnComplete = false;
    clickSectionSeekSample = -1;
}

void ClickSections::cancel()
{
    if (! isActive())
        return;
    const auto id = clearState (true);
    client.restoreMusicAfterCancel (clickSectionTransportRunning.load());
    clickSectionAudioCompleted = false;
    finishEnd();
    client.log ("[CLICK-SECTION] CANCEL entryId=" + id);
}

void ClickSections::complete()
{
    if (! isActive())
        return;
    double target;
    {
        const SpinLock lock (clickSectionLock);
        target = clickSectionNextSeekTarget;
    }
    const auto id = clearState (false);

    juce::String suffix;
    if (clickSectionAudioCompleted.exchange (false))
    {
        suffix = " [audio-thread-fired]";
    }
    else
    {
        metronome->setFixedClock (false, 0.0, 0, 0, 0, false);
        if (target >= 0.0)
            client.seekQuietly (target);
        if (clickSectionTransportRunning.load())
            client.setMusicGain (1.0f);
        suffix = " [msg-thread-fallback]";
    }

    client.log ("[CLICK-SECTION] COMPLETE entryId=" + id
                + (target >= 0.0 ? utf8 (" seek\xe2\x86\x92") + juce::String (target, 3) : juce::String (" (no seek target)")) + suffix);
    finishEnd();
    client.sendEvent (makeEvent ({ { "action", "CLICK_SECTION_COMPLETE" }, { "entryId", id } }));
}

void ClickSections::startWarning()
{
    const auto id = entryId();
    client.sendEvent (makeEvent ({ { "action", "CLICK_SECTION_WARNING_START" }, { "entryId", id } }));
    client.log ("[CLICK-SECTION] WARNING_START entryId=" + id);
}

//==============================================================================
// The tick's branches and PLAYBACK_UPDATE.

void ClickSections::handleTickMarks()
{
    if (clickSectionWarningPending.exchange (false))
        startWarning();
    if (clickSectionCompletePending.exchange (false))
        complete();
    if (clickSectionRepeatFiredPending.exchange (false))
    {
        const auto id = entryId();
        if (id.isNotEmpty())
            client.sendEvent (makeEvent ({ { "action", "CLICK_SECTION_REPEAT_FIRED" }, { "entryId", id } }));
        client.log ("[CLICK-SECTION] REPEAT_FIRED entryId=" + id);
    }
}

void ClickSections::addFields (juce::DynamicObject& object) const
{
    const auto position = clickSectionSample.load();
    const auto rate = metronome != nullptr ? metronome->getSampleRate() : 0.0;
    object.setProperty ("clickSectionEntryId", entryId());
    object.setProperty ("clickSectionSample", (juce::int64) position);
    object.setProperty ("clickSectionSec", rate > 0.0 ? (double) position / rate : 0.0);
    object.setProperty ("clickSectionPhase", updatePhaseName (clickSectionPhase.load()));
    object.setProperty ("clickSectionLoopIteration", (juce::int64) clickSectionLoopIteration.load());
}

//==============================================================================
// Audio thread: the advance after every metronome block (the metronome's lock is held).

void ClickSections::speakIndications (const ClickSectionTexts& spoken, int64_t from, int64_t to) noexcept
{
    if (! client.canSpeak())
        return;
    auto& cursor = clickSectionIndicationCursor;
    const auto& list = spoken.indications;
    for (; cursor < (int) list.size() && list[(size_t) cursor].offsetSamples < to; ++cursor)
    {
        const auto& indication = list[(size_t) cursor];
        if (indication.offsetSamples >= from)
            client.triggerIndication (indication.indicationId, indication.markerId);
    }
}

void ClickSections::announceFixedPassEnd (const ClickSectionTexts& spoken) noexcept
{
    const bool self = clickSectionRepeatRemaining.load() > 0 || clickSectionLoopFixed.load();
    const auto& id = self ? spoken.warningSelfIndicationId : spoken.warningIndicationId;
    AudioLogLine line ("[CLICK-WARN] Fixed | path=");
    line << (self ? "self(repeat)" : "next") << " ind=" << id;
    if (speakWayOut (client, line, id, self ? spoken.warningSelfSectionName : spoken.warningSectionName))
        clickSectionWarningFired = true;
}

void ClickSections::announceLoopExit (const ClickSectionTexts& spoken) noexcept
{
    AudioLogLine line ("[CLICK-WARN] Loop | indId=");
    line << spoken.warningIndicationId;
    if (speakWayOut (client, line, spoken.warningIndicationId, spoken.warningSectionName))
        clickSectionWarningFired = true;
}

void ClickSections::realignFixedClock (int64_t overshoot, int64_t limit) noexcept
{
    // The crossing block played the old grid to its end. The new bar's first grid point is the old
    // grid's point `ticksPerPass`: it sounded there at its grid position (the clock then moves on
    // from the overshoot without sounding it again), or it still lies ahead (a pass that is not a
    // whole number of samples, or a limit that held it back) and is owed to the next block's start.
    auto& clock = *metronome;
    const auto firstOfNewBar = ticksPerPass.load();
    const bool sounded = clock.fixedLastTick >= firstOfNewBar;
    clock.fixedLastTick = sounded ? clock.fixedLastTick - firstOfNewBar : -1;
    clock.fixedDownbeatOwed = ! sounded && overshoot > 0;
    clock.fixedElapsedSamples.store (overshoot);
    clock.fixedLimitSamples = limit;
}

void ClickSections::completeFromAudio() noexcept
{
    clickSectionAudioCompleted = true;
    if (const auto target = clickSectionSeekSample.load(); target >= 0)
        client.seekToLanding (target);
    metronome->fixedClockStopRequest = true;
    if (restoreMusicOnComplete.load())
        client.rampMusicUp();
    clickSectionCompletePending = true;
}

void ClickSections::advance (int numSamples) noexcept
{
    const auto current = clickSectionPhase.load();
    if (current == inactivePhase || numSamples <= 0)
        return;

    const int64_t old = clickSectionSample.fetch_add (numSamples);
    const int64_t f = old + numSamples;
    const auto* spoken = texts.get();

    if (current == playingPhase)
        advancePlaying (old, f, spoken);
    else if (current == exitPendingPhase)
        advanceExitPending (f, spoken);
    else if (current == exitWarningPhase && clickSectionSamplesPerBar.load() > 0 && clickSectionSamplesPerBar.load() <= f
             && ! clickSectionAudioCompleted.load())
        completeFromAudio();
}

void ClickSections::advancePlaying (int64_t old, int64_t f, const ClickSectionTexts* spoken) noexcept
{
    const auto total = clickSectionTotalSamples.load();
    const auto perPass = clickSectionSamplesPerIteration.load();
    const auto perBar = clickSectionSamplesPerBar.load();
    if (spoken != nullptr)
        speakIndications (*spoken, old, f);

    int64_t overshoot = -1;
    if (loopMode.load())
    {
        if (perPass > 0 && f >= perPass)
        {
            overshoot = f - perPass;
            clickSectionLoopIteration.fetch_add (1);
        }
    }
    else
    {
        if (spoken != nullptr && ! clickSectionWarningFired && perPass > 0 && perBar > 0 && old < perPass - perBar && perPass - perBar <= f)
            announceFixedPassEnd (*spoken);

        // f - total may still hold a whole pass when a block is longer than the pass: the end is
        // taken as soon as the counter reaches it, once.
        if (total <= f && ! clickSectionAudioCompleted.load())
        {
            const bool fixedLoop = clickSectionLoopFixed.load();
            if (! fixedLoop && clickSectionRepeatRemaining.load() < 1)
            {
                completeFromAudio();
                return;
            }
            if (! fixedLoop)
            {
                clickSectionRepeatRemaining.fetch_sub (1);
                clickSectionRepeatFiredPending = true;
            }
            overshoot = f - total;
            clickSectionWarningFired = false;
        }
    }

    if (overshoot >= 0)
    {
        clickSectionSample = overshoot;
        clickSectionIndicationCursor = 0;
        realignFixedClock (overshoot, 0);
        // The new pass's indications that fall inside this block's overshoot speak now: the next
        // block starts past them.
        if (spoken != nullptr)
            speakIndications (*spoken, 0, overshoot);
    }

    // The limit for the next block: none while another pass follows this one (its downbeat
    // sounds at the boundary), the pass length when this pass ends the section.
    const bool anotherPass = loopMode.load() || clickSectionLoopFixed.load() || clickSectionRepeatRemaining.load() > 0;
    metronome->fixedLimitSamples = anotherPass ? 0 : total;
}

void ClickSections::advanceExitPending (int64_t f, const ClickSectionTexts* spoken) noexcept
{
    const auto perPass = clickSectionSamplesPerIteration.load();
    if (perPass > 0 && f >= perPass)
    {
        const auto overshoot = f - perPass;
        clickSectionSample = overshoot;
        realignFixedClock (overshoot, clickSectionSamplesPerBar.load());
        clickSectionPhase = exitWarningPhase;
        clickSectionWarningPending = true;
        if (spoken != nullptr)
        {
            clickSectionIndicationCursor = (int) spoken->indications.size();
            if (! clickSectionWarningFired)
                announceLoopExit (*spoken);
        }
        return;
    }
    metronome->fixedLimitSamples = 0; // the warning bar follows this pass
}
} // namespace quorvelle
