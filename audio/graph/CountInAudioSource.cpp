/*
 * Plays a spoken, clicked count before or between song sections, and a second timeline of region
 * voices that takes precedence over it. The message thread builds a complete plan of events,
 * resolved buffers and length, then swaps it in under renderLock; the audio thread holds that lock
 * for a whole block and walks the plan with a sample position and a next-event index. Playing
 * voices are raw pointers into buffers the installed plan, region or swap voices own, so lists are
 * cleared whenever their owner is replaced. Anything that allocates or frees is therefore arranged
 * to happen outside the lock. Setters between blocks talk to the render through atomics.
 */
#include "audio/graph/CountInAudioSource.h"

#include "audio/graph/GraphUtils.h"
#include "core/CountIn.h"
#include "platform/Utf8Text.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace quorvelle
{
namespace
{
using Lock = juce::SpinLock::ScopedLockType;

// The mixer relies on this check: it clamps the source channel to getNumChannels() - 1, which
// needs at least one channel, and reads data[0] without testing for an empty buffer.
bool holdsAudio (const SharedSampleBuffer& buffer) noexcept
{
    return buffer != nullptr && buffer->getNumSamples() > 0 && buffer->getNumChannels() > 0;
}

// The pointer returned is owned by the map's entry, so the caller must keep the map's snapshot for
// as long as the pointer is used. A missing key and an empty buffer both give null.
const juce::AudioBuffer<float>* findCue (const CueSampleMap& cues, const juce::String& key)
{
    const auto found = cues.find (key);
    return found != cues.end() && holdsAudio (found->second) ? found->second.get() : nullptr;
}
} // namespace

// Runs during the render, so it works in the fixed array and never allocates. Entries stay oldest
// first.
void CountInAudioSource::VoiceList::add (const ActiveVoice& voice) noexcept
{
    if (count == maxActiveVoices)
    {
        // A full list loses its oldest sound: the others move down one place and the new one takes
        // the last, so the latest beat is always heard.
        std::move (entries.begin() + 1, entries.end(), entries.begin());
        --count;
    }
    entries[(size_t) count++] = voice;
}

// Compacts in place, keeping the order of the clicks. A new word cuts the previous one this way
// while clicks still ringing carry on.
void CountInAudioSource::VoiceList::removeSpoken() noexcept
{
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (! entries[(size_t) i].isVoice)
            entries[(size_t) kept++] = entries[(size_t) i];
    count = kept;
}

CountInAudioSource::CountInAudioSource()
{
    AudioThreadLog::shared();
}

CountInAudioSource::~CountInAudioSource() = default;

// Takes a built juce::String, so it is meant for the message thread; the render logs through
// sourceLog instead.
void CountInAudioSource::note (const juce::String& line) const
{
    if (logCallback)
        logCallback (line);
    else
        juce::Logger::writeToLog (line);
}

//==============================================================================
// Building a count (message thread), off the render.

void CountInAudioSource::buildVoiceEvents (CountPlan& built, const juce::String& sectionKey)
{
    // Positions are rounded to the nearest sample rather than cut: at 130 bpm a beat of 0.461538 s
    // at 48000 Hz is 22153.85 samples and lands on 22154. The -1 marks a beat, whose click kind
    // the render derives from its downbeat flag.
    const auto pattern = core::buildCountInPattern (bpm, numerator, denominator, sectionKey.toStdString());
    for (const auto& beat : pattern.beats)
        built.events.push_back ({ platform::textFromBytes (beat.label),
                                  (int64_t) (beat.time * outputSampleRate + 0.5), beat.accent, -1 });
    built.length = (int64_t) (pattern.totalDuration * outputSampleRate + 0.5);
}

// Lays the bar out from a whole-sample beat, so the events and the length are exact multiples of
// it. The section key is spoken on beat 1 and the numbers follow from "2".
void CountInAudioSource::buildPreRollEvents (CountPlan& built, const juce::String& sectionKey)
{
    // The beat is the denominator's note and is truncated: at 120 bpm and 48000 Hz a quarter gives
    // 24000 samples, an eighth 12000.
    const auto beat = (int64_t) (60.0 / bpm * (4.0 / denominator) * outputSampleRate);
    built.events.push_back ({ sectionKey, 0, true, -1 });
    // Compound bars are counted in groups of three eighths. 6/8 is not among them, because the
    // numerator must exceed 6, so it is counted 1 to 6.
    const bool compound = denominator == 8 && numerator % 3 == 0 && numerator > 6;
    if (compound)
    {
        // 9/8 at 120 bpm and 48000 Hz: dotted is 3, "2" falls at 36000, "3" at 72000, and the
        // length is 108000.
        const int dotted = numerator / 3;
        for (int i = 2; i <= dotted; ++i)
            built.events.push_back ({ juce::String (i), (int64_t) (i - 1) * 3 * beat, false, -1 });
        built.length = (int64_t) dotted * 3 * beat;
    }
    else
    {
        for (int i = 2; i <= numerator; ++i)
            built.events.push_back ({ juce::String (i), (int64_t) (i - 1) * beat, false, -1 });
        // A numerator below 2 still gives one beat of length, so the section key has room to
        // sound.
        built.length = (numerator < 2 ? 1 : (int64_t) numerator) * beat;
    }
}

// Adds the subdivision clicks to events that already hold the beats, and must run before
// resolveVoiceSamples, whose list matches the events by index. With both subdivision levels at
// zero nothing is added, so raising a level later takes effect from the next count built.
void CountInAudioSource::buildClickEvents (CountPlan& built)
{
    const bool eighths = clickLevels[2].load() > 0.0f, sixteenths = clickLevels[3].load() > 0.0f;
    if (! (eighths || sixteenths) || outputSampleRate <= 0.0 || built.events.empty() || built.length <= 0)
        return;

    // Beat times are taken back from the rounded sample positions, so the subdivisions are placed
    // against the beats as they will be played.
    std::vector<double> beatTimes;
    for (const auto& event : built.events)
        beatTimes.push_back ((double) event.samplePos / outputSampleRate);
    const auto clicks = core::buildSubdivisionClicks (bpm, numerator, denominator, beatTimes,
                                                      (double) built.length / outputSampleRate, eighths, sixteenths);
    for (const auto& click : clicks)
        built.events.push_back ({ {}, (int64_t) (outputSampleRate * click.time + 0.5), false, click.kind });
    // The render walks the events in one pass and needs them in time order. A stable sort keeps a
    // beat ahead of a subdivision click on the same sample, since beats were added first.
    std::stable_sort (built.events.begin(), built.events.end(),
                      [] (const CountInEvent& a, const CountInEvent& b) { return a.samplePos < b.samplePos; });
}

// Looks every sample up once, so the render does no map search. The plan keeps the snapshot
// because eventVoices holds raw pointers into it; the other three are shared references of their
// own.
void CountInAudioSource::resolveVoiceSamples (CountPlan& built)
{
    built.cues = cueSamplesRef != nullptr ? cueSamplesRef->snapshot() : nullptr;
    static const CueSampleMap none;
    const auto& cues = built.cues != nullptr ? *built.cues : none;
    built.eventVoices.clear();
    // One entry is pushed for each event, null included, so eventVoices[i] belongs to events[i].
    // Subdivision clicks have no key and get null.
    for (const auto& event : built.events)
        built.eventVoices.push_back (event.key.isEmpty() ? nullptr : findCue (cues, event.key));
    const auto cuenta = cues.find ("cuenta_inicial");
    built.cuentaInicialVoice = cuenta != cues.end() && holdsAudio (cuenta->second) ? cuenta->second : nullptr;
    built.clickHigh = holdsAudio (clickHighRef) ? clickHighRef : nullptr;
    built.clickLow = holdsAudio (clickLowRef) ? clickLowRef : nullptr;
}

// Returns false before anything is replaced, so a refused start leaves a running count untouched.
// Unlike the pre-roll it does not reset loopsRemaining: repeats set beforehand apply to this
// count.
bool CountInAudioSource::startCountIn (const juce::String& sectionKey, bool start)
{
    double rate;
    {
        const Lock lock (renderLock);
        rate = outputSampleRate;
    }
    const auto cues = cueSamplesRef != nullptr ? cueSamplesRef->snapshot() : nullptr;
    note ("[COUNT-IN] startCountIn(\"" + sectionKey + "\") | bpm=" + juce::String (bpm, 1) + " | outputSR=" + juce::String (rate)
          + " | sourceSR=" + juce::String (voiceSampleRate) + " | timeSig=" + juce::String (numerator) + "/"
          + juce::String (denominator) + " | cueSamplesRef=" + (cueSamplesRef != nullptr ? "yes" : "null")
          + " | cueSamplesCount=" + juce::String (cues != nullptr ? (int) cues->size() : 0));

    if (rate <= 0.0 || bpm <= 0.0 || cueSamplesRef == nullptr)
    {
        note ("[COUNT-IN] ABORTED: outputSR=" + juce::String (rate) + " bpm=" + juce::String (bpm)
              + " cueSamplesRef=" + (cueSamplesRef != nullptr ? "yes" : "null"));
        return false;
    }

    auto built = std::make_unique<CountPlan>();
    {
        const Lock lock (renderLock);
        outputSampleRate = rate;
    }
    buildVoiceEvents (*built, sectionKey);
    buildClickEvents (*built);
    resolveVoiceSamples (*built);
    installCount (built, false, start, sectionKey);
    return true;
}

void CountInAudioSource::startCountInPreRoll (const juce::String& sectionKey)
{
    double rate;
    {
        const Lock lock (renderLock);
        rate = outputSampleRate;
    }
    note ("[PRE-ROLL] startCountInPreRoll(\"" + sectionKey + "\") | bpm=" + juce::String (bpm, 1) + " | timeSig="
          + juce::String (numerator) + "/" + juce::String (denominator));
    if (rate <= 0.0 || bpm <= 0.0 || cueSamplesRef == nullptr)
    {
        note ("[PRE-ROLL] ABORTED: invalid state");
        return;
    }
    // A pre-roll plays once, so repeats left from an earlier count are dropped.
    loopsRemaining.store (0);
    auto built = std::make_unique<CountPlan>();
    buildPreRollEvents (*built, sectionKey);
    buildClickEvents (*built);
    resolveVoiceSamples (*built);
    installCount (built, true, true, sectionKey);
}

// Swaps the finished plan in and rewinds all count state in one locked step, so no block sees the
// new plan with the old position. With start false the count is ready but silent. A region armed
// to follow the count stays armed.
void CountInAudioSource::installCount (std::unique_ptr<CountPlan>& built, bool preRoll, bool start, const juce::String&)
{
    const juce::String tag = preRoll ? "[PRE-ROLL]" : "[COUNT-IN]";
    const auto eventCount = (int) built->events.size();
    const auto builtLength = built->length;
    // The log lines are made before the swap, because afterwards `built` holds the previous count.
    // Subdivision clicks, kinds 2 and up, are left out.
    std::vector<juce::String> beatLines;
    for (int i = 0; i < eventCount; ++i)
    {
        const auto& event = built->events[(size_t) i];
        if (event.clickKind < 2)
            beatLines.push_back (tag + "   beat[" + juce::String (i) + "] key=\"" + event.key + "\" trigger=" + juce::String (event.samplePos)
                                 + " downbeat=" + (event.downbeat ? "Y" : "N") + " cueFile="
                                 + (built->eventVoices[(size_t) i] != nullptr ? "found" : "MISSING"));
    }

    // These locals carry the previous swap voices out of the lock, so their buffers are released
    // when the method returns rather than while a block may be waiting.
    std::vector<SharedSampleBuffer> oldSwaps;
    oldSwaps.reserve (earlierSwapVoices.size() + 1);
    SharedSampleBuffer oldSwap;
    double ratio;
    {
        const Lock lock (renderLock);
        active.store (false);
        std::swap (plan, built); // the previous count leaves with `built`, freed below
        position = 0;
        nextEvent = 0;
        length = builtLength;
        // The playing entries point into the previous plan's buffers, so they must go before that
        // plan is freed.
        activeVoices.clear();
        announcementPassed = false;
        std::swap (swapVoice, oldSwap);
        std::swap (earlierSwapVoices, oldSwaps);
        // Mutes and gain overrides belong to one count. A caller who wants them on the new count
        // sets them after this; -1 means no override.
        renderClicks.store (true);
        renderVoice.store (true);
        clickGainOverride.store (-1.0f);
        voiceGainOverride.store (-1.0f);
        ratio = speedRatio;
    }
    built.reset();

    for (const auto& line : beatLines)
        note (line);
    if (preRoll)
        note ("[PRE-ROLL] Started. " + juce::String (eventCount) + " beats, " + juce::String (builtLength) + " total samples");
    else
        note ("CountInSource: Started. " + juce::String (eventCount) + " beats, " + juce::String (builtLength) + " total samples"
              + ", speedRatio=" + juce::String (ratio, 4) + " (src=" + juce::String (voiceSampleRate) + " -> out="
              + juce::String (outputSampleRate) + ")");

    if (start)
    {
        if (countInState != nullptr)
        {
            // The shared state is set before `active`. In the other order a very short count could
            // end in a block first, and its end would then be overwritten by counting = true.
            countInState->completedAtSample.exchange (-1);
            countInState->counting.exchange (true);
        }
        active.exchange (true);
    }
}

// Ends the count without reporting a completion: completedAtSample goes back to -1. Doing this
// under the lock means no block can be halfway through its own ending. A region waiting for the
// count is disarmed, but a region overlay already playing goes on.
void CountInAudioSource::stop()
{
    std::unique_ptr<CountPlan> oldPlan;
    SharedSampleBuffer oldSwap;
    std::vector<SharedSampleBuffer> oldSwaps;
    {
        const Lock lock (renderLock);
        active.store (false);
        if (countInState != nullptr)
        {
            countInState->counting.store (false);
            countInState->completedAtSample.store (-1);
        }
        std::swap (plan, oldPlan);
        activeVoices.clear();
        position = 0;
        nextEvent = 0;
        std::swap (swapVoice, oldSwap);
        std::swap (earlierSwapVoices, oldSwaps);
        loopsRemaining.store (0);
        clickGainOverride.store (-1.0f);
        voiceGainOverride.store (-1.0f);
        armRegionAfterCount = false;
    }
    // The count's buffers are released here, off the audio thread.
}

// Replaces the region timeline and rewinds it. startNow wins over afterCount; with neither, the
// voices are loaded and wait for restartRegionOverlay. A voice whose key has no usable sample
// keeps a null entry so that the indexes still match.
void CountInAudioSource::setRegionVoiceOverlay (const std::vector<RegionVoiceEvent>& voices, int64_t endSample, bool startNow, bool afterCount)
{
    auto built = std::make_unique<RegionPlan>();
    built->voices = voices;
    built->cues = cueSamplesRef != nullptr ? cueSamplesRef->snapshot() : nullptr;
    for (const auto& voice : voices)
        built->buffers.push_back (built->cues != nullptr ? findCue (*built->cues, voice.key) : nullptr);

    clickGainOverride.store (-1.0f);
    voiceGainOverride.store (-1.0f);
    {
        const Lock lock (renderLock);
        // The old region leaves in `built` and is freed after the lock; activeRegionVoices is
        // cleared below because its entries point into that region's snapshot.
        std::swap (region, built);
        regionNext = 0;
        regionPosition = 0;
        regionEnd = endSample;
        activeRegionVoices.clear();
        armRegionAfterCount = ! startNow && afterCount;
        regionRestartRequested.store (false);
        regionHasVoices.store (! region->voices.empty());
        regionOverlayActive.store (startNow);
    }
}

// Takes no lock and moves no position itself: it leaves a request that the next block carries out
// by rewinding. Without voices it does nothing.
void CountInAudioSource::restartRegionOverlay() noexcept
{
    if (! regionHasVoices.load())
        return;
    regionRestartRequested.store (true);
    regionOverlayActive.store (true);
}

void CountInAudioSource::setRates (double outputRate, double voiceRate)
{
    voiceSampleRate = voiceRate;
    const Lock lock (renderLock);
    outputSampleRate = outputRate;
    // Source samples to advance for each output sample: a 44100 Hz voice on a 48000 Hz device
    // moves 0.91875 at a time. An unusable rate gives 1.0, plain one-to-one reading.
    speedRatio = outputRate > 0.0 && voiceRate > 0.0 ? voiceRate / outputRate : 1.0;
}

// Silences the overlay but keeps the region and its voices, so restartRegionOverlay can play it
// again from the beginning.
void CountInAudioSource::clearRegionOverlay()
{
    const Lock lock (renderLock);
    regionOverlayActive.store (false);
    armRegionAfterCount = false;
    activeRegionVoices.clear();
}

// Replaces the voice of the coming section announcement. Returns false, changing nothing, once the
// announcement has passed or when the key has no audio. In a looped count the flag is cleared each
// round, so a swap can be armed again.
bool CountInAudioSource::armVoiceSwap (const juce::String& key)
{
    bool passed;
    {
        const Lock lock (renderLock);
        passed = announcementPassed;
    }
    if (passed || cueSamplesRef == nullptr || key.isEmpty())
        return false;
    const auto cues = cueSamplesRef->snapshot();
    const auto found = cues->find (key);
    if (found == cues->end() || ! holdsAudio (found->second))
        return false;

    earlierSwapVoices.reserve (earlierSwapVoices.size() + 1); // no allocation under the lock
    bool armed = false;
    {
        const Lock lock (renderLock);
        // Asked a second time because the render may have reached the announcement while the
        // sample was being looked up.
        if (! announcementPassed)
        {
            if (swapVoice != nullptr)
                earlierSwapVoices.push_back (swapVoice); // it may be playing: kept to the next start or stop
            swapVoice = found->second;
            armed = true;
        }
    }
    if (armed)
        note ("[COUNT-VOICE] swap armed -> key=\"" + key + "\" (n=" + juce::String (found->second->getNumSamples()) + ")");
    return armed;
}

// Shortens the count, stopping at zero. If the position is already beyond the new length, the next
// block ends the count at its first sample.
void CountInAudioSource::trimLength (int64_t samples)
{
    const Lock lock (renderLock);
    length = std::max<int64_t> (0, length - samples);
}

void CountInAudioSource::truncateAt (double seconds)
{
    const Lock lock (renderLock);
    // Can shorten but not lengthen: 1.5 s at 48000 Hz is 72000 samples, and a count of 60000 stays
    // at 60000. Zero or negative seconds are ignored.
    if (seconds > 0.0 && outputSampleRate > 0.0)
        length = std::min (length, (int64_t) (outputSampleRate * seconds + 0.5));
}

double CountInAudioSource::getPositionSeconds() const
{
    const Lock lock (const_cast<juce::SpinLock&> (renderLock));
    return outputSampleRate > 0.0 ? (double) position / outputSampleRate : 0.0;
}

double CountInAudioSource::getLengthSeconds() const
{
    const Lock lock (const_cast<juce::SpinLock&> (renderLock));
    return outputSampleRate > 0.0 ? (double) length / outputSampleRate : 0.0;
}

int64_t CountInAudioSource::getLength() const
{
    const Lock lock (const_cast<juce::SpinLock&> (renderLock));
    return length;
}

std::vector<CountInAudioSource::CountInEvent> CountInAudioSource::getEvents() const
{
    // The copy's storage is reserved before the lock (copying the events then only counts string
    // references); a count installed meanwhile with more events takes another round.
    std::vector<CountInEvent> events;
    for (;;)
    {
        size_t needed = 0;
        {
            const Lock lock (const_cast<juce::SpinLock&> (renderLock));
            if (plan == nullptr)
                return {};
            if (plan->events.size() <= events.capacity())
            {
                // Fits in the capacity reserved in the previous round, so the assignment does not
                // allocate while the lock is held.
                events.assign (plan->events.begin(), plan->events.end());
                return events;
            }
            needed = plan->events.size();
        }
        events.reserve (needed);
    }
}

void CountInAudioSource::prepareToPlay (int, double rate)
{
    const Lock lock (renderLock);
    outputSampleRate = rate;
    // Changes the reading speed alone; the events of an installed plan keep the sample positions
    // they were built with. An unusable rate leaves the previous ratio in place.
    if (rate > 0.0 && voiceSampleRate > 0.0)
        speedRatio = voiceSampleRate / rate;
}

//==============================================================================
// The render (audio thread).

float CountInAudioSource::mixVoice (ActiveVoice& voice, juce::AudioBuffer<float>& buffer, int o0, int from, int to, int total,
                                    float startGain, float endGain) noexcept
{
    // Adds one sound to output samples from..to of the block and returns the loudest sample
    // written. The read position is fractional and is kept in the voice, so the sound continues
    // exactly in the next stretch or block.
    const auto* source = voice.buffer;
    const int length = source->getNumSamples();
    const int sourceChannels = source->getNumChannels();
    const int channels = buffer.getNumChannels();
    float peak = 0.0f;
    for (int j = from; voice.position < (double) length && j < to; ++j)
    {
        // Linear interpolation: position 2.25 reads data[2] plus a quarter of the step to data[3].
        // The last sample has no successor and is paired with itself.
        const int i = (int) voice.position;
        const auto fraction = (float) (voice.position - i);
        // The ramp is measured over `total`, not over from..to, so a block mixed in several
        // stretches still has one continuous ramp: from 0.5 to 1.0 over 512 samples, sample 256
        // gets 0.75 in whichever stretch it falls.
        const float gain = voice.gain * (startGain + (endGain - startGain) * (float) j / (float) total);
        for (int c = 0; c < channels; ++c)
        {
            // Output channels beyond the source's last one repeat that last channel, so a mono
            // sample is heard on all of them.
            const auto* data = source->getReadPointer (juce::jmin (c, sourceChannels - 1));
            const float next = i + 1 < length ? data[i + 1] : data[i];
            const float s = (data[i] + (next - data[i]) * fraction) * gain;
            buffer.addSample (c, o0 + j, s);
            peak = juce::jmax (peak, std::abs (s));
        }
        voice.position += speedRatio;
    }
    return peak;
}

void CountInAudioSource::mixPlaying (VoiceList& list, juce::AudioBuffer<float>& buffer, int o0, int from, int to, int total,
                                     float clickGain, float voiceGain) noexcept
{
    // Two events on the same sample leave an empty stretch between them; nothing is mixed and no
    // voice moves.
    if (to <= from)
        return;
    int kept = 0;
    for (int i = 0; i < list.count; ++i)
    {
        auto& entry = list.entries[(size_t) i];
        const auto peak = entry.isVoice ? mixVoice (entry, buffer, o0, from, to, total, lastVoiceGain, voiceGain)
                                        : mixVoice (entry, buffer, o0, from, to, total, lastClickGain, clickGain);
        raisePeak (entry.isVoice ? voicePeak : clickPeak, peak);
        // Finished sounds are dropped while the rest close up in order, without allocation.
        if (entry.position < (double) entry.buffer->getNumSamples())
            list.entries[(size_t) kept++] = entry;
    }
    list.count = kept;
}

void CountInAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    auto& buffer = *info.buffer;
    // Clearing comes first because the mixing below only adds; it also makes an idle source
    // silent.
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        buffer.clear (c, info.startSample, info.numSamples);

    const Lock lock (renderLock);
    // The rewind asked for by restartRegionOverlay is done here, under the lock, where the region
    // position may be changed.
    if (regionRestartRequested.exchange (false))
    {
        regionNext = 0;
        regionPosition = 0;
        activeRegionVoices.clear();
    }
    // The overlay has precedence: while it is active the count neither sounds nor advances.
    if (regionOverlayActive.load())
        renderRegion (buffer, info.startSample, info.numSamples);
    else if (active.load() && cueSamplesRef != nullptr && plan != nullptr)
        renderCount (buffer, info.startSample, info.numSamples);
}

void CountInAudioSource::renderCount (juce::AudioBuffer<float>& buffer, int o0, int n)
{
    auto ended = [this] (int at)
    {
        if (countInState != nullptr)
        {
            // The offset is stored before counting falls, so a reader who sees the count finished
            // finds where it ended.
            countInState->completedAtSample.store (at);
            countInState->counting.store (false);
        }
        active.store (false);
        activeVoices.clear(); // the count's sounds end exactly at its last sample
        if (armRegionAfterCount)
        {
            armRegionAfterCount = false;
            // The choice between count and region was already made for this block, so the armed
            // region begins with the next one.
            regionOverlayActive.store (true);
        }
    };

    // Reached when trimLength or truncateAt has moved the end to or behind the position, or when
    // the count has no length.
    if (position >= length)
    {
        ended (0);
        return;
    }

    // The count's share of this block: with length 24000, position 23808 and 512 samples asked, e
    // is 192. The samples after it stay clear, and a count that ends here reports offset 192.
    const int e = (int) std::min<int64_t> (length - position, n);
    const auto& events = plan->events;
    const auto loops = loopsRemaining.load();
    const auto g = clickGainOverride.load() >= 0.0f ? clickGainOverride.load() : clickGain.load();
    const auto v = voiceGainOverride.load() >= 0.0f ? voiceGainOverride.load() : voiceGain.load();

    // What plays sounds up to each event's sample; the event's sounds start there (one already
    // behind the position starts at the block's first sample).
    int mixed = 0;
    // Each turn mixes what is already playing up to the event, then adds the event's sounds, so
    // they start on their exact sample: position 1024 and an event at 1200 give at = 176.
    while (nextEvent < (int32_t) events.size() && events[(size_t) nextEvent].samplePos < position + e)
    {
        const auto index = nextEvent;
        const auto& event = events[(size_t) index];
        const int at = (int) juce::jlimit<int64_t> (0, e - 1, event.samplePos - position);
        mixPlaying (activeVoices, buffer, o0, mixed, at, e, g, v);
        mixed = juce::jmax (mixed, at);
        const juce::AudioBuffer<float>* voice = nullptr;
        bool usedSwap = false, usedLoopVoice = false;
        // A downbeat after the first event announces the section. The pre-roll has its single
        // downbeat on its first event, so it has no announcement.
        const bool announcement = event.downbeat && index > 0;
        if (announcement)
        {
            announcementPassed = true;
            // While repeats remain, the announcement says "cuenta_inicial" in place of the
            // section; an armed swap voice is used on the last round, or earlier if that cue is
            // absent. Without either, the event's own voice is spoken.
            if (loops != 0 && plan->cuentaInicialVoice != nullptr)
            {
                voice = plan->cuentaInicialVoice.get();
                usedLoopVoice = true;
            }
            else if (swapVoice != nullptr)
            {
                voice = swapVoice.get();
                usedSwap = true;
            }
        }
        if (voice == nullptr)
            voice = plan->eventVoices[(size_t) index];

        // A word cuts the one before it, but an event with no voice leaves the current word
        // sounding.
        if (renderVoice.load() && voice != nullptr)
        {
            activeVoices.removeSpoken();
            activeVoices.add ({ voice, 0.0, true, 1.0f });
        }

        // Kinds index clickLevels: 0 for a downbeat, 1 for another beat, 2 and 3 for subdivisions.
        // Everything but a downbeat uses the low click.
        const int kind = event.clickKind >= 0 ? event.clickKind : (event.downbeat ? 0 : 1);
        const auto* click = event.downbeat ? plan->clickHigh.get() : plan->clickLow.get();
        const float level = clickLevels[(size_t) juce::jmin (kind, 3)].load();
        if (renderClicks.load() && click != nullptr && level > 0.0f)
            activeVoices.add ({ click, 0.0, false, level });

        if (logCallback && event.key.isNotEmpty())
        {
            AudioLogLine line ("[COUNT-VOICE] beatIdx=");
            line << index << " key=" << "\"" << event.key << "\"";
            if (announcement)
                line << " ★SECTION-ANNOUNCE";
            if (usedSwap)
                line << " [OVERRIDE->salto]";
            if (usedLoopVoice)
                line << " [LOOP->\"cuenta_inicial\"]";
            line << " voiceFound=" << (voice != nullptr ? "Y" : "N");
            sourceLog.send (line);
        }
        ++nextEvent;
    }

    // The stretch from the last event to the end of the count's share, or the whole share when no
    // event fell in it.
    mixPlaying (activeVoices, buffer, o0, mixed, e, e, g, v);
    // The gains reached here are where the next block's ramp begins, which avoids a jump when a
    // level changes.
    lastClickGain = g;
    lastVoiceGain = v;

    position += e;
    if (position < length)
        return;

    if (loops != 0)
    {
        // A positive number is used up round by round, so 2 gives three rounds in all; a negative
        // one repeats until it is changed or the count is stopped.
        if (loops > 0)
            loopsRemaining.store (loops - 1);
        repeatFired.store (true);
        position = 0;
        nextEvent = 0;
        activeVoices.clear();
        announcementPassed = false;
        return;
    }
    ended (e);
}

void CountInAudioSource::renderRegion (juce::AudioBuffer<float>& buffer, int o0, int n)
{
    if (region != nullptr && regionPosition < regionEnd)
    {
        const auto& voices = region->voices;
        const auto v = voiceGainOverride.load() >= 0.0f ? voiceGainOverride.load() : voiceGain.load();
        // A voice cuts the one before it on its own sample.
        int mixed = 0;
        // The voices must be in rising order: the walk waits at the first one outside this block,
        // and one behind the position would hold back those after it.
        while (regionNext < (int32_t) voices.size() && voices[(size_t) regionNext].samplePos >= regionPosition
               && voices[(size_t) regionNext].samplePos < regionPosition + n)
        {
            // A voice without a sample is passed over and does not cut the one that is playing.
            if (const auto* sample = region->buffers[(size_t) regionNext])
            {
                const int at = (int) (voices[(size_t) regionNext].samplePos - regionPosition);
                mixPlaying (activeRegionVoices, buffer, o0, mixed, at, n, lastClickGain, v);
                mixed = at;
                activeRegionVoices.clear();
                activeRegionVoices.add ({ sample, 0.0, true, 1.0f });
            }
            ++regionNext;
        }
        // Every entry in this list is a voice, so the click gain passed here has no effect.
        mixPlaying (activeRegionVoices, buffer, o0, mixed, n, n, lastClickGain, v);
        lastVoiceGain = v;
        regionPosition += n;
    }

    // The end is tested after the block is mixed, so the overlay stops at the end of the block
    // that reaches regionEnd, not on that sample.
    if (region == nullptr || regionPosition >= regionEnd)
    {
        regionOverlayActive.store (false);
        activeRegionVoices.clear();
        // Runs on the audio thread with renderLock held. The lock is not re-entrant, so the
        // callback must not call a method of this class that takes it, and it must not block.
        if (onRegionOverlayComplete)
            onRegionOverlayComplete();
    }
}
} // namespace quorvelle
