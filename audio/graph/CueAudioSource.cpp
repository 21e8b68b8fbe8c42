/*
 * Announces what comes next in a song: the name of the coming section, optionally the numbers of
 * the bar that follows it, and indications placed at song-time markers. Setters prepare their data
 * first and swap it in under `lock`, the spin lock the render holds while it schedules and mixes.
 * `bankLock` guards the decoded banks and is taken before `lock` where both are needed. In a block
 * the render takes a pending seek, decides on cues, starts due numbers and markers, mixes the
 * three voices and advances the position. Buffers that voices and queue slots let go of under
 * `lock` are parked, and releaseParkedBuffers frees them after the lock is dropped.
 */
#include "audio/graph/CueAudioSource.h"

#include "audio/graph/GraphUtils.h"
#include "core/Utf8Text.h"
#include "platform/Utf8Text.h"
#include "platform/VarNumber.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

namespace quorvelle
{
namespace
{
using Lock = juce::SpinLock::ScopedLockType;

// Appends the UTF-8 form of one code point when it fits before the terminator.
int putCodePoint (juce::juce_wchar c, char* out, int used, int size) noexcept
{
    // Four bytes hold the longest UTF-8 form of a code point.
    char bytes[4];
    const auto count = core::encodeUtf8 ((uint32_t) c, bytes);
    // Equality is refused too, which keeps one byte for the terminator: with size 256 and 254
    // bytes used, a two-byte character is dropped, while a one-byte character after it would still
    // go in.
    if (used + count >= size)
        return used;
    std::memcpy (out + used, bytes, (size_t) count);
    return used + count;
}

// The section-name-to-key rule, on UTF-8 text, without allocating: lower-cased, trimmed, spaces to
// "_", then the six accented lower-case letters to their plain forms.
void normaliseSectionKey (const char* name, char* out, int size) noexcept
{
    // A name is cut at 256 code points, so that a long one costs neither an allocation nor an
    // overrun. The output has its own limit, counted in bytes by putCodePoint.
    juce::juce_wchar points[256];
    int count = 0;
    const std::string_view text (name);
    for (std::size_t pos = 0; pos < text.size() && count < 256;)
    {
        const auto c = core::decodeUtf8At (text, pos);
        points[count++] = juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) c.codePoint);
        pos = c.next;
    }
    int start = 0, end = count;
    // Trimming comes before spaces turn into underscores, or the outer ones would end up in the
    // key. "  Canción 2 " becomes "cancion_2".
    while (start < end && juce::CharacterFunctions::isWhitespace (points[start]))
        ++start;
    while (end > start && juce::CharacterFunctions::isWhitespace (points[end - 1]))
        --end;

    int used = 0;
    for (int i = start; i < end; ++i)
    {
        auto c = points[i];
        // Only the plain space becomes an underscore here; other white space inside the name stays
        // as it is and has to match the bank's key as such.
        switch (c)
        {
            case ' ': c = '_'; break;
            case 0xe1: c = 'a'; break; // á
            case 0xe9: c = 'e'; break; // é
            case 0xed: c = 'i'; break; // í
            case 0xf3: c = 'o'; break; // ó
            case 0xfa: c = 'u'; break; // ú
            case 0xf1: c = 'n'; break; // ñ
            default: break;
        }
        used = putCodePoint (c, out, used, size);
    }
    out[used] = 0;
}

// Empty text counts as all digits. A key that ends in an underscore, such as "coro_", therefore
// passes the suffix test too and is looked up again as "coro".
bool isAllDigits (const char* text) noexcept
{
    for (; *text != 0; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

juce::String describeKeysOf (const CueSampleMap& map)
{
    if (map.empty())
        return "(empty)";
    juce::StringArray quoted;
    for (const auto& entry : map)
        quoted.add ("\"" + entry.first + "\"");
    return quoted.joinIntoString (", ");
}
} // namespace

//==============================================================================
class CueAudioSource::ParkedReleaseTimer : public juce::Timer
{
public:
    // A tick every 250 ms limits how long a buffer dropped by the render stays parked when no
    // setter happens to release it sooner.
    explicit ParkedReleaseTimer (CueAudioSource& ownerToUse) : owner (ownerToUse) { startTimer (250); }
    ~ParkedReleaseTimer() override { stopTimer(); }
    void timerCallback() override { owner.releaseParkedBuffers(); }

private:
    // Never outlives its owner, whose destructor resets the timer first.
    CueAudioSource& owner;
};

// Copies into the fixed array without allocating, so the render can record ids with it while it
// holds `lock`. Text that does not fit is cut, with one byte kept for the terminator.
void CueAudioSource::FixedText::set (const juce::String& value) noexcept
{
    const auto* utf8 = value.toRawUTF8();
    const auto length = core::utf8PrefixLength (utf8, std::strlen (utf8), sizeof (text) - 1);
    std::memcpy (text, utf8, length);
    text[length] = 0;
}

CueAudioSource::CueAudioSource()
{
    AudioThreadLog::shared();
    // A juce::Timer calls back on the message thread, so it is made only when the source is built
    // there. A source built on another thread gets no timer: its parked buffers leave through the
    // setters that call releaseParkedBuffers.
    if (juce::MessageManager::existsAndIsCurrentThread())
        releaseTimer = std::make_unique<ParkedReleaseTimer> (*this);
}

CueAudioSource::~CueAudioSource()
{
    // The timer goes before the members its callback uses, whatever their order of declaration.
    releaseTimer.reset();
}

//==============================================================================
// Voices, the queue and the parked buffers (lock held).

void CueAudioSource::park (SharedSampleBuffer& buffer) noexcept
{
    // An empty holder must not use up one of the limited places.
    if (buffer == nullptr)
        return;
    // The move leaves the holder null, and that is how startVoice and pushQueue learn that parking
    // worked. Dropping the reference here instead could free the buffer on the audio thread, under
    // the lock.
    if (parkedCount < parkCapacity)
        parked[(size_t) parkedCount++] = std::move (buffer);
    // Else the holder keeps its reference until a later release finds room: nothing is freed here.
}

// Starts a sound from its first sample in place of whatever the voice was playing; a voice holds
// one sound at a time. The caller holds `lock`.
void CueAudioSource::startVoice (CueVoice& voice, const SharedSampleBuffer& buffer) noexcept
{
    park (voice.buffer);
    if (voice.buffer == nullptr)
        voice.buffer = buffer; // copying a reference: no allocation
    else
        return;               // nowhere to park the old one: the voice stays as it was
    voice.playing = true;
    voice.readPosition = 0;
}

// Clearing `playing` silences the voice even when the park is full and the buffer has to stay. The
// next startVoice then tries to park that leftover again.
void CueAudioSource::stopVoice (CueVoice& voice) noexcept
{
    voice.playing = false;
    voice.readPosition = 0;
    park (voice.buffer);
}

// Drops the numbers still waiting to be spoken. A slot whose buffer finds no room in the park
// keeps it, and pushQueue deals with it when the slot is used again. The head is reset after the
// loop, which still needs it.
void CueAudioSource::clearQueue() noexcept
{
    for (int i = 0; i < queueCount; ++i)
        park (cueQueue[(size_t) ((queueHead + i) % cueQueueCapacity)].buffer);
    queueHead = 0;
    queueCount = 0;
}

// Adds a sound to the ring, to start at an absolute output sample. Entries have to be pushed in
// ascending start order, because the render stops at the first one that lies beyond its block.
// Returns false when the ring is full or the slot's old buffer cannot be parked.
bool CueAudioSource::pushQueue (const SharedSampleBuffer& buffer, int64_t startSample) noexcept
{
    if (queueCount == cueQueueCapacity)
        return false;
    // The tail wraps around: were the capacity 8, a head of 6 with 3 entries waiting would give
    // slot (6 + 3) % 8 = 1.
    auto& slot = cueQueue[(size_t) ((queueHead + queueCount) % cueQueueCapacity)];
    park (slot.buffer);
    if (slot.buffer != nullptr)
        return false;
    slot.buffer = buffer;
    slot.startSample = startSample;
    ++queueCount;
    return true;
}

// Moves the parked references out under `lock` and lets them go after it, so the render never
// waits for memory to be freed. It must not be called with `lock` held, since a juce::SpinLock
// cannot be taken twice by one thread. Returns how many references were taken out.
int CueAudioSource::releaseParkedBuffers()
{
    std::array<SharedSampleBuffer, parkCapacity> released;
    int count;
    {
        const Lock l (lock);
        count = parkedCount;
        for (int i = 0; i < count; ++i)
            released[(size_t) i] = std::move (parked[(size_t) i]);
        parkedCount = 0;
    }
    return count; // `released` frees them here
}

//==============================================================================
// Song data.

double CueAudioSource::barLength() const noexcept
{
    // Seconds of song at the original tempo, regardless of the playback tempo. At 120 a 4/4 bar
    // gives 4 * 1 * 0.5 = 2 s, and a 6/8 bar gives 6 * 0.5 * 0.5 = 1.5 s.
    return numerator * (4.0 / denominator) * (60.0 / originalBpm);
}

double CueAudioSource::effectiveTriggerTime (const CueSection& section) const noexcept
{
    return effectiveCueTrigger (section, barLength());
}

// Points the cursor at the first section whose announcement is still ahead; the section's own
// start is not what counts. After a seek to a place between a section's trigger and its start,
// that section is already passed. With none left the cursor equals the list's size, at which
// scheduleCues stops. The caller holds `lock`.
void CueAudioSource::findNextSection()
{
    const auto t = songTime (position.load());
    sectionCursor = (int) sections.size();
    for (int i = 0; i < (int) sections.size(); ++i)
        if (effectiveTriggerTime (sections[(size_t) i]) > t)
        {
            sectionCursor = i;
            break;
        }
}

// Points the cursor at the first marker no more than 0.05 s behind the position. This margin only
// sets where the render begins to look: its own check, 1 ms before the block, decides whether the
// marker plays. The caller holds `lock`.
void CueAudioSource::findNextIndication()
{
    const auto t = songTime (position.load());
    markerCursor = (int) markers.size();
    for (int i = 0; i < (int) markers.size(); ++i)
        if (markers[(size_t) i].playbackPositionSec >= t - 0.05)
        {
            markerCursor = i;
            break;
        }
}

void CueAudioSource::setBpm (double newBpm)
{
    const Lock l (lock);
    // Keeps the song time unchanged across a tempo change by rescaling the sample count, which
    // needs the old `bpm` and so comes before the assignment. With an original tempo of 100, going
    // from 100 to 200 at sample 48000 gives 48000 * 1 / 2 = 24000. Without a rate or positive
    // tempos the position stays as it is.
    if (sampleRate > 0.0 && originalBpm > 0.0 && newBpm > 0.0)
        position.store ((int64_t) std::trunc ((double) position.load() * (bpm / originalBpm) / (newBpm / originalBpm)));
    bpm = newBpm;
}

void CueAudioSource::setOriginalBpm (double newOriginalBpm)
{
    const Lock l (lock);
    originalBpm = newOriginalBpm;
}

void CueAudioSource::setTimeSignature (int newNumerator, int newDenominator)
{
    const Lock l (lock);
    numerator = newNumerator;
    denominator = newDenominator;
}

void CueAudioSource::setSectionAnnounceFullBar (bool enabled)
{
    {
        const Lock l (lock);
        announceFullBar = enabled;
        // Switching off also drops the numbers already queued and silences the one being spoken.
        // The section's name, on its own voice, plays to its end.
        if (! enabled)
        {
            clearQueue();
            stopVoice (queuedVoice);
        }
    }
    releaseParkedBuffers();
}

void CueAudioSource::setBeatmap (std::vector<double> times)
{
    // Counted before the swap, after which `times` holds the previous beat map. That old vector is
    // freed when the function returns, outside the lock.
    const auto count = (int) times.size();
    {
        const Lock l (lock);
        std::swap (beatTimes, times);
    }
    sourceLog.logAndSend (AudioLogLine ("[CUE-CPP] setBeatmap: ") << count << " entries");
}

void CueAudioSource::setTimeSignatureMap (std::vector<TimeSignatureMapEntry> entries)
{
    const Lock l (lock);
    std::swap (timeSignatureMap, entries);
    // A map with a single entry is not used: signatureAt then answers with the plain numerator and
    // denominator.
    useTimeSignatureMap = timeSignatureMap.size() >= 2;
}

void CueAudioSource::setSections (const juce::String& json)
{
    setSections (readCueSections (juce::JSON::parse (json)));
}

void CueAudioSource::setSections (std::vector<CueSection> parsed)
{
    // Sorted before the lock is taken, so the render does not wait for it. The cursor is an index
    // into this list, hence the search for it under the same lock as the swap.
    orderSectionsByStart (parsed);
    const auto count = (int) parsed.size();
    {
        const Lock l (lock);
        std::swap (sections, parsed);
        findNextSection();
    }
    juce::Logger::writeToLog ("CueAudioSource: Sections set. Count: " + juce::String (count));
}

void CueAudioSource::setSectionOverrides (const juce::String& json)
{
    applySectionOverrides (juce::JSON::parse (json));
}

// Accepts an object with an "overrides" array, or the array itself. Any other value gives an empty
// list, which replaces and so clears the overrides in force.
void CueAudioSource::applySectionOverrides (const juce::var& value)
{
    std::vector<SectionOverride> parsed;
    juce::var taken;
    if (value.isObject() && ! value.isArray())
        taken = value.getProperty ("overrides", {});
    else if (value.isArray())
        taken = value;
    if (const auto* array = taken.getArray())
        for (const auto& element : *array)
        {
            // An entry without a start time is ignored; the other fields have defaults, namely no
            // name, no skip and no forced full bar.
            if (! element.hasProperty ("sectionStartTime"))
                continue;
            parsed.push_back ({ platform::numberOf (element.getProperty ("sectionStartTime", 0.0)), element.getProperty ("sectionName", {}).toString(),
                                (bool) element.getProperty ("skip", false), (bool) element.getProperty ("forceFullBar", false) });
        }

    // The report is put together while `parsed` still holds the new entries, because the swap
    // below leaves the old ones in it. The callback receives it after the lock is released.
    juce::String line = "[SECTION-OVERRIDES] count=" + juce::String ((int) parsed.size());
    for (const auto& o : parsed)
        line << " | \"" << o.sectionName << "\" @" << juce::String (o.sectionStartTime, 3) << "s skip=" << (o.skip ? "Y" : "N")
             << " fullBar=" << (o.forceFullBar ? "Y" : "N");
    const auto count = (int) parsed.size();
    {
        const Lock l (lock);
        std::swap (overrides, parsed);
    }
    juce::Logger::writeToLog ("[SECTION-OVERRIDES] CueAudioSource set, count=" + juce::String (count));
    if (logCallback)
        logCallback (line);
}

void CueAudioSource::setIndicationSchedule (const juce::var& schedule)
{
    std::vector<IndicationMarker> parsed;
    if (const auto* array = schedule.getArray())
        for (const auto& element : *array)
        {
            IndicationMarker marker;
            marker.markerId = element.getProperty ("markerId", {}).toString();
            marker.indicationId = element.getProperty ("indicationId", {}).toString();
            marker.playbackPositionSec = platform::numberOf (element.getProperty ("playbackPositionSec", 0.0));
            const auto truncate = element.getProperty ("truncateAtSec", {});
            // -1 stands for "play to the end" when the field is absent or void, as mixIndication
            // cuts only at times above 0.
            marker.truncateAtSec = element.hasProperty ("truncateAtSec") && ! truncate.isVoid() ? platform::numberOf (truncate) : -1.0;
            parsed.push_back (marker);
        }
    // The render walks the markers in ascending time and stops at the first one beyond its block,
    // so order matters. Markers with equal times keep their order in the schedule: they share one
    // voice, so the last of them with a sound is the one heard.
    std::stable_sort (parsed.begin(), parsed.end(),
                      [] (const IndicationMarker& a, const IndicationMarker& b) { return a.playbackPositionSec < b.playbackPositionSec; });
    {
        const Lock l (lock);
        std::swap (markers, parsed);
        findNextIndication();
    }
}

void CueAudioSource::updateGuideState (bool isLooping, bool isRepeating, const juce::String& queuedSectionName)
{
    const Lock l (lock);
    looping = isLooping;
    repeating = isRepeating;
    // The render clears this name once it has announced the jump; another call with the same name
    // sets it up again.
    queuedSection.set (queuedSectionName);
}

//==============================================================================
// Banks.

void CueAudioSource::loadCueSamples (const juce::File& cuesFolder, const samples::SampleFileDecoder& decode)
{
    // Decoded and converted outside every lock: bankLock is only taken to install, so that the
    // message thread's indication calls never wait for a decode.
    const auto files = samples::listSampleFiles (cuesFolder, "wav;mp3;m4a;flac;ogg;aiff;aif;aac");
    juce::Logger::writeToLog ("CueAudioSource: Loading samples from " + cuesFolder.getFullPathName());

    std::map<juce::String, DecodedSample> decoded;
    for (const auto& file : files)
    {
        juce::AudioBuffer<float> buffer;
        double fileRate = 0.0;
        bool unreadable = false;
        // A file that does not decode is left out and loading goes on with the next one. It is
        // logged only when the decoder reports it as unreadable.
        if (! decode (file, buffer, fileRate, unreadable))
        {
            if (unreadable)
                juce::Logger::writeToLog ("CueAudioSource: cannot read " + file.getFileName());
            continue;
        }
        const auto key = samples::keyOfFile (file);
        // Read before the buffer is moved into its shared holder. When two files give the same
        // key, the later one in the list replaces the earlier.
        const auto length = buffer.getNumSamples();
        decoded[key] = { std::make_shared<const juce::AudioBuffer<float>> (std::move (buffer)), fileRate };
        juce::Logger::writeToLog ("CueAudioSource: Loaded " + key + " (" + juce::String (length) + " samples, " + juce::String (fileRate) + " Hz)");
    }
    juce::Logger::writeToLog ("CueAudioSource: Total samples loaded: " + juce::String ((int) decoded.size()));

    // Converted at the rate in force, and installed only if it still holds (prepareToPlay changes
    // it under bankLock); else converted again at the new one.
    std::shared_ptr<const CueSampleMap> oldConverted;
    // Each pass reads the rate, converts with no lock held, then compares the rate again under
    // bankLock. If prepareToPlay went from 44100 to 48000 in between, the 44100 result is thrown
    // away and the next pass converts at 48000.
    for (;;)
    {
        const auto rate = currentSampleRate();
        auto converted = std::make_shared<CueSampleMap> (convertAll (decoded, rate));
        const std::lock_guard<std::mutex> bank (bankLock);
        if (currentSampleRate() != rate)
            continue;
        // The decoded originals are kept, so that prepareToPlay can convert from them at a later
        // rate change instead of converting an already converted sound again.
        std::swap (decodedCueSamples, decoded);
        // The exchange needs the render's lock because lookUpSection reads the bank through a
        // plain reference while holding it. `oldConverted` is declared outside the loop and so
        // keeps the previous map alive until both locks are released.
        const Lock l (lock);
        oldConverted = cueSamples.exchange (converted);
        // The section name and the numbers come from the replaced bank, so both voices and the
        // queue are stopped. An indication has its own bank and plays on.
        stopVoice (sectionVoice);
        stopVoice (queuedVoice);
        clearQueue();
        break;
    }
    releaseParkedBuffers();
    // The previous maps are released here.
}

CueAudioSource::IndicationMap CueAudioSource::convertAll (const std::map<juce::String, DecodedSample>& decoded, double rate) const
{
    return samples::convertBank (convertSample, decoded, rate, [] (const DecodedSample& sample) { return sample.fileRate; }, "CueAudioSource: ");
}

juce::String CueAudioSource::getFirstSectionNameExcept (const juce::StringArray& skipped) const
{
    const Lock l (const_cast<juce::SpinLock&> (lock));
    return firstSectionNameExcept (sections, skipped);
}

// Takes `lock` itself, so it cannot be called by code that already holds it. The loading methods
// call it with bankLock held, and prepareToPlay cannot change the rate until they let go.
double CueAudioSource::currentSampleRate() const noexcept
{
    const Lock l (const_cast<juce::SpinLock&> (lock));
    return sampleRate;
}

// Swaps the map in and hands the previous one back through `next`, for the caller to free after
// `lock` is released. The caller holds bankLock. With a null `stopIfPlaying`, a sound that is
// playing goes on from the reference its voice holds, even when its entry was replaced.
void CueAudioSource::installIndications (IndicationMap& next, const char* stopIfPlaying) noexcept
{
    const Lock l (lock);
    std::swap (indications, next);
    if (stopIfPlaying != nullptr && std::strcmp (stopIfPlaying, currentIndicationId.text) == 0)
        stopVoice (indicationVoice);
}

// Installs an indication prepared beforehand; the conversion itself is not done here, which keeps
// the time under bankLock short. False means that nothing was changed.
bool CueAudioSource::loadIndication (const juce::String& indicationId, PreparedIndication prepared)
{
    const auto& decoded = prepared.decoded;
    const auto length = decoded.buffer != nullptr ? decoded.buffer->getNumSamples() : 0;
    IndicationMap previous;
    {
        // The new map is built beside the one in force and swapped in whole; the old one (and a
        // replaced buffer) leave after the render's lock.
        const std::lock_guard<std::mutex> bank (bankLock);
        const auto rate = currentSampleRate();
        // The decoded buffer is used directly when there is nothing to convert or a rate is
        // unknown or equal. A 44100 Hz file with a render at 48000 needs a `converted` buffer made
        // for exactly 48000, else the call is refused.
        const bool asDecoded = decoded.buffer == nullptr || rate <= 0.0 || decoded.fileRate <= 0.0 || decoded.fileRate == rate;
        if (! asDecoded && (prepared.convertedRate != rate || prepared.converted == nullptr))
            return false; // converted for another rate than the one in force: its owner converts it again
        auto next = indications;
        // An indication without a decoded buffer is stored as a null entry: hasIndication then
        // reports it, while triggerIndication and the markers pass it over.
        next[indicationId] = asDecoded ? decoded.buffer : prepared.converted;
        decodedIndications[indicationId] = decoded;
        installIndications (next, nullptr);
        previous.swap (next);
    }
    juce::Logger::writeToLog ("Indication loaded: " + indicationId + " (" + juce::String (length) + " samples, "
                              + juce::String (decoded.fileRate) + " Hz)");
    return true;
}

// Forgets the sound in both banks and stops it if it is the one playing. The voice's reference is
// parked by that stop, so the buffer can only be freed by the release at the end.
void CueAudioSource::unloadIndication (const juce::String& indicationId)
{
    {
        const std::lock_guard<std::mutex> bank (bankLock);
        decodedIndications.erase (indicationId);
        auto next = indications;
        next.erase (indicationId);
        installIndications (next, indicationId.toRawUTF8());
    }
    releaseParkedBuffers();
}

void CueAudioSource::clearIndications()
{
    // Declared outside the locked scope, so that the old banks and markers are destroyed after
    // both locks are released.
    std::map<juce::String, DecodedSample> oldDecoded;
    IndicationMap oldConverted;
    std::vector<IndicationMarker> oldMarkers;
    {
        const std::lock_guard<std::mutex> bank (bankLock);
        std::swap (decodedIndications, oldDecoded);
        const Lock l (lock);
        std::swap (indications, oldConverted);
        std::swap (markers, oldMarkers);
        markerCursor = 0;
        stopVoice (indicationVoice);
    }
    releaseParkedBuffers();
}

void CueAudioSource::prepareToPlay (int, double rate)
{
    // Both banks are converted to the new rate before the render's lock is taken.
    const std::lock_guard<std::mutex> bank (bankLock);
    // At an unchanged rate the converted banks remain valid and the conversion is skipped, but the
    // position, voices and queue are still reset below.
    const bool rateChanges = rate != currentSampleRate();
    std::shared_ptr<const CueSampleMap> converted;
    IndicationMap convertedIndications;
    if (rateChanges)
    {
        converted = std::make_shared<CueSampleMap> (convertAll (decodedCueSamples, rate));
        convertedIndications = convertAll (decodedIndications, rate);
    }
    {
        const Lock l (lock);
        // The banks and the rate change under one hold of `lock`, so no block can pair sounds
        // converted for one rate with the other rate. The old banks come back into the local
        // variables and are freed when the function returns.
        if (rateChanges)
        {
            converted = cueSamples.exchange (converted);
            std::swap (indications, convertedIndications);
        }
        sampleRate = rate;
        position.store (0);
        stopVoice (sectionVoice);
        stopVoice (queuedVoice);
        stopVoice (indicationVoice);
        clearQueue();
        markerCursor = 0;
    }
    releaseParkedBuffers();
    juce::Logger::writeToLog ("CueAudioSource: Prepared. SR: " + juce::String (rate));
}

int64_t CueAudioSource::getMemoryUsage() const
{
    // The banks change only under bankLock; the voices and the queue are read under the render's
    // lock into a fixed list, and counted (once per buffer) after it.
    auto& self = const_cast<CueAudioSource&> (*this);
    const std::lock_guard<std::mutex> bank (self.bankLock);
    // A set of addresses, because an indication that needed no conversion has the same buffer in
    // both banks and must count once.
    std::set<const juce::AudioBuffer<float>*> seen;
    auto add = [&] (const juce::AudioBuffer<float>* buffer) { if (buffer != nullptr) seen.insert (buffer); };
    for (const auto& entry : decodedCueSamples) add (entry.second.buffer.get());
    for (const auto& entry : decodedIndications) add (entry.second.buffer.get());
    for (const auto& entry : indications) add (entry.second.get());
    const auto converted = cueSamples.snapshot();
    for (const auto& entry : *converted) add (entry.second.get());

    // Playing buffers stay alive while counted: a buffer a voice lets go of is parked, and only the
    // message thread (this one) releases parked buffers.
    std::array<const juce::AudioBuffer<float>*, 3 + cueQueueCapacity> playing {};
    // Pointers go into a fixed array under the spin lock, sized for three voices and a full queue.
    // Inserting into the set allocates, so that waits until the lock is released.
    int count = 0;
    {
        const Lock l (self.lock);
        for (const auto* voice : { &sectionVoice, &queuedVoice, &indicationVoice })
            playing[(size_t) count++] = voice->buffer.get();
        for (int i = 0; i < queueCount; ++i)
            playing[(size_t) count++] = cueQueue[(size_t) ((queueHead + i) % cueQueueCapacity)].buffer.get();
    }
    for (int i = 0; i < count; ++i)
        add (playing[(size_t) i]);

    int64_t bytes = 0;
    for (const auto* buffer : seen)
        bytes += (int64_t) buffer->getNumChannels() * buffer->getNumSamples() * 4;
    return bytes;
}

juce::String CueAudioSource::describeKeys() const
{
    return describeKeysOf (*cueSamples.snapshot());
}

// Walks the map and compares raw text, because a lookup by juce::String would mean building one,
// with an allocation, on the audio thread. The result points into the map and is valid as long as
// the map is.
const SharedSampleBuffer* CueAudioSource::findKey (const CueSampleMap& map, const char* key) noexcept
{
    for (const auto& entry : map)
        if (std::strcmp (entry.first.toRawUTF8(), key) == 0)
            return &entry.second;
    return nullptr;
}

// Normalises the name into `key`, then tries the whole key and, failing that, the key without its
// numeric suffix. On a base match `key` is rewritten to the entry found, so callers log what is
// really played. "Verso 2" is tried as "verso_2" and then as "verso".
const SharedSampleBuffer* CueAudioSource::lookUpSection (const char* sectionName, char* key, int keySize,
                                                                       bool log) const noexcept
{
    // Reads the bank without a reference: the caller holds `lock`, under which every exchange happens.
    const auto& map = cueSamples.peek();
    normaliseSectionKey (sectionName, key, keySize);
    if (log)
        sourceLog.log (AudioLogLine ("[COUNT-IN] getFilenameForSection(\"") << sectionName << "\") → normalized key=\"" << key
                                                                            << "\" | cueSamples has " << (int64_t) map.size() << " entries");
    if (const auto* found = findKey (map, key))
    {
        if (log)
            sourceLog.log (AudioLogLine ("[COUNT-IN]   → exact match: \"") << key << "\"");
        return found;
    }

    // Just the last underscore is considered, and only with digits after it: "verso_2_3" falls
    // back to "verso_2", while "coro_final" has no fallback. A key that starts with its last
    // underscore, such as "_2", is left alone, as its base would be empty.
    const char* underscore = std::strrchr (key, '_');
    if (underscore != nullptr && underscore > key && isAllDigits (underscore + 1))
    {
        char base[256];
        const auto baseLength = (size_t) std::min<ptrdiff_t> (underscore - key, (ptrdiff_t) sizeof (base) - 1);
        std::memcpy (base, key, baseLength);
        base[baseLength] = 0;
        if (log)
            sourceLog.log (AudioLogLine ("[COUNT-IN]   → trying base without suffix: \"") << base << "\"");
        if (const auto* found = findKey (map, base))
        {
            if (log)
                sourceLog.log (AudioLogLine ("[COUNT-IN]   → base match: \"") << base << "\"");
            // The extra byte copies the terminator. The base is a prefix of `key`, so it fits.
            std::memcpy (key, base, baseLength + 1);
            return found;
        }
    }

    if (log)
    {
        AudioLogLine line ("[COUNT-IN]   → NO MATCH for \"");
        line << key << "\" — available keys: ";
        if (map.empty())
            line << "(empty)";
        bool first = true;
        for (const auto& entry : map)
        {
            line << (first ? "\"" : ", \"") << entry.first << "\"";
            first = false;
        }
        sourceLog.log (line);
    }
    return nullptr;
}

juce::String CueAudioSource::getFilenameForSection (const juce::String& sectionName) const
{
    // Callers off the audio path hold no lock: read a snapshot of the bank.
    const auto map = cueSamples.snapshot();
    char key[256];
    normaliseSectionKey (sectionName.toRawUTF8(), key, sizeof (key));
    const juce::String normalised = platform::textFromCString (key);
    juce::Logger::writeToLog ("[COUNT-IN] getFilenameForSection(\"" + sectionName + juce::String::fromUTF8 ("\") → normalized key=\"") + normalised
                              + "\" | cueSamples has " + juce::String ((int) map->size()) + " entries");
    if (map->count (normalised) > 0)
    {
        juce::Logger::writeToLog (juce::String::fromUTF8 ("[COUNT-IN]   → exact match: \"") + normalised + "\"");
        return normalised;
    }
    // Must follow the same fallback rule as lookUpSection, or the key reported here would differ
    // from the one the render plays. Without a match the result is an empty string.
    const auto underscore = normalised.lastIndexOfChar ('_');
    if (underscore > 0 && isAllDigits (normalised.substring (underscore + 1).toRawUTF8()))
    {
        const auto base = normalised.substring (0, underscore);
        juce::Logger::writeToLog (juce::String::fromUTF8 ("[COUNT-IN]   → trying base without suffix: \"") + base + "\"");
        if (map->count (base) > 0)
        {
            juce::Logger::writeToLog (juce::String::fromUTF8 ("[COUNT-IN]   → base match: \"") + base + "\"");
            return base;
        }
    }
    juce::Logger::writeToLog (juce::String::fromUTF8 ("[COUNT-IN]   → NO MATCH for \"") + normalised + juce::String::fromUTF8 ("\" — available keys: ") + describeKeysOf (*map));
    return {};
}

//==============================================================================
// Triggers.

bool CueAudioSource::triggerIndication (const juce::String& indicationId, const juce::String& markerId)
{
    // Held from the search to the start of the voice, so the entry cannot be swapped away in
    // between. An unknown id or a null entry returns false and leaves the indication that is
    // playing untouched.
    const Lock l (lock);
    const auto found = indications.find (indicationId);
    if (found == indications.end() || found->second == nullptr)
        return false;
    startVoice (indicationVoice, found->second);
    currentIndicationId.set (indicationId);
    currentMarkerId.set (markerId);
    // An indication started by hand has no cut point: 0 turns off the fade and cut in
    // mixIndication, which a marker played earlier may have set.
    truncateAtSec = 0.0;
    return true;
}

bool CueAudioSource::triggerCueByName (const juce::String& sectionName)
{
    char key[256];
    // `found` points into the bank, so the lock has to cover both the lookup and the start. The
    // cue uses the section voice and therefore replaces an announcement in progress; the section
    // cursor does not move.
    const Lock l (lock);
    const auto* found = lookUpSection (sectionName.toRawUTF8(), key, sizeof (key), true);
    if (found == nullptr)
    {
        sourceLog.send (AudioLogLine ("[CLICK-WARN-LEGACY] triggerCueByName(\"") << sectionName << "\") → NO file key");
        return false;
    }
    startVoice (sectionVoice, *found);
    sourceLog.send (AudioLogLine ("[CLICK-WARN-LEGACY] triggerCueByName(\"") << sectionName << "\") fileKey=\"" << key << "\" → FIRED");
    return true;
}

bool CueAudioSource::applyStagedSongTiming() noexcept
{
    // -1 marks that the update brought no new sections, and their count is then not logged.
    int64_t beatCount = 0, sectionCount = -1;
    const bool applied = stagedTiming.applyIfStaged ([&] (SongTimingUpdate& update)
    {
        const Lock l (lock);
        // Values that are not positive mean "keep the current one", for each tempo and for the
        // signature as a pair. The beat times have no such test and are always replaced.
        if (update.originalBpm > 0.0)
            originalBpm = update.originalBpm;
        if (update.bpm > 0.0)
            bpm = update.bpm;
        if (update.numerator > 0 && update.denominator > 0)
        {
            numerator = update.numerator;
            denominator = update.denominator;
        }
        // Swapping sends the old vector back inside `update`, so nothing is freed while the lock
        // is held. The time-signature map and the sections below are exchanged the same way.
        std::swap (beatTimes, update.beatmap.beatTimes);
        if (update.replaceTimeSignatureMap)
        {
            std::swap (timeSignatureMap, update.timeSignatureMap);
            useTimeSignatureMap = timeSignatureMap.size() >= 2;
        }
        if (update.replaceSections)
        {
            std::swap (sections, update.sections);
            sectionCount = (int64_t) sections.size();
        }
        // Needed even when the sections stay the same, since their trigger times depend on the bar
        // length, which the tempo and signature just changed may alter.
        findNextSection();
        beatCount = (int64_t) beatTimes.size();
    });
    if (! applied)
        return false;
    // Logged once the lock is released, from counts saved inside it.
    sourceLog.logAndSend (AudioLogLine ("[CUE-CPP] setBeatmap: ") << beatCount << " entries");
    if (sectionCount >= 0)
        sourceLog.log (AudioLogLine ("CueAudioSource: Sections set. Count: ") << sectionCount);
    return true;
}

//==============================================================================
// The render (audio thread).

void CueAudioSource::setNextReadPosition (juce::int64 newPosition)
{
    const Lock l (lock);
    // Stored first, because both searches below work from it. What was speaking or queued belongs
    // to the old place and is dropped.
    position.store (newPosition);
    findNextSection();
    stopVoice (sectionVoice);
    stopVoice (queuedVoice);
    clearQueue();
    stopVoice (indicationVoice);
    findNextIndication();
}

void CueAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    auto& out = *info.buffer;
    int o0 = info.startSample;
    int n = info.numSamples;
    // When this returns false the block ends here: nothing is scheduled, a pending seek stays
    // pending and the position does not move.
    if (! beginGuideBlock (out, o0, n, transportPlayingFlag, countInRunningFlag, pendingStartOffset))
        return;

    // The exchange takes the request once and leaves -1, meaning none, so a seek to 0 s is still
    // recognised. Of several requests made between two blocks the last one counts.
    const auto seek = pendingSeekSeconds.exchange (-1.0);
    if (seek >= 0.0)
    {
        double rate;
        {
            // The rate is read under a short lock of its own, because setNextReadPosition takes
            // `lock` again and a spin lock held here would never be released. Without a rate the
            // request is dropped.
            const Lock l (lock);
            rate = sampleRate;
        }
        if (rate > 0.0)
            setNextReadPosition ((juce::int64) std::trunc (rate * seek));
    }

    const Lock l (lock);
    const auto p = position.load();
    if (sampleRate > 0.0 && bpm > 0.0)
    {
        // Comes before the queue and the mixing, so that a name decided on in this block is also
        // heard from this block.
        scheduleCues (n);

        // Takes out the queued numbers that fall before the block's end. Those within [p, p + n)
        // start, at the block's first sample, since mixVoice always mixes from there; those before
        // p are discarded unspoken. When two fall into one block, the later replaces the earlier.
        while (queueCount > 0)
        {
            auto& front = cueQueue[(size_t) queueHead];
            if (front.startSample >= p + n)
                break;
            if (front.startSample >= p)
                startVoice (queuedVoice, front.buffer);
            park (front.buffer);
            queueHead = (queueHead + 1) % cueQueueCapacity;
            --queueCount;
        }

        // Name and numbers have separate voices, so the end of a long section name sounds over the
        // number that follows it.
        mixVoice (sectionVoice, out, o0, n);
        mixVoice (queuedVoice, out, o0, n);

        const auto blockStart = songTime (p), blockEnd = songTime (p + n);
        while (markerCursor < (int) markers.size())
        {
            const auto& m = markers[(size_t) markerCursor];
            if (m.playbackPositionSec >= blockEnd)
                break;
            // A marker up to 1 ms before the block still plays; an older one is passed in silence.
            if (m.playbackPositionSec >= blockStart - 0.001)
                if (const auto found = indications.find (m.indicationId); found != indications.end() && found->second != nullptr)
                {
                    startVoice (indicationVoice, found->second);
                    currentIndicationId.set (m.indicationId);
                    currentMarkerId.set (m.markerId);
                    truncateAtSec = m.truncateAtSec;
                }
            // Moves on whether or not a sound was found, or a marker with an unknown id would hold
            // up those after it.
            ++markerCursor;
        }

        // Mixed after the markers, so an indication started in this block is heard in it.
        mixIndication (out, o0, n, blockStart, blockEnd);
    }
    // Counts the samples even when the rate or the tempo is not set and nothing was mixed.
    position.fetch_add (n);
}

void CueAudioSource::mixVoice (CueVoice& voice, juce::AudioBuffer<float>& out, int o0, int n) noexcept
{
    if (! voice.playing || voice.buffer == nullptr)
        return;
    const auto& buffer = *voice.buffer;
    // Limited to what is left of the sound, so the last block mixes only its remaining samples.
    const int count = juce::jmin (n, buffer.getNumSamples() - voice.readPosition);
    if (count > 0 && buffer.getNumChannels() > 0)
    {
        // Outputs beyond the sound's channels repeat its last one, so a mono voice reaches all of
        // them. The samples are added to what the buffer already holds.
        for (int c = 0; c < out.getNumChannels(); ++c)
            out.addFrom (c, o0, buffer, juce::jmin (c, buffer.getNumChannels() - 1), voice.readPosition, count);
        voice.readPosition += count;
    }
    if (voice.readPosition >= buffer.getNumSamples())
        stopVoice (voice);
}

// Mixes like mixVoice, with an optional cut at a song time: full gain up to `fadeAt`, a falling
// ramp up to `cutAt`, then silence. Both are offsets into the block, with -1 when that point lies
// beyond it.
void CueAudioSource::mixIndication (juce::AudioBuffer<float>& out, int o0, int n, double blockStart, double blockEnd) noexcept
{
    auto& voice = indicationVoice;
    if (! voice.playing || voice.buffer == nullptr)
        return;
    const auto& buffer = *voice.buffer;
    const int channels = buffer.getNumChannels();
    const int avail = juce::jmax (0, juce::jmin (n, buffer.getNumSamples() - voice.readPosition));
    const auto ratio = tempoRatio();

    int fadeAt = -1, cutAt = -1;
    // The fade covers the last 0.03 s of song time before the cut, so at a tempo ratio of 2 it
    // lasts 15 ms of output.
    const double fadeStart = truncateAtSec - 0.03;
    if (truncateAtSec > 0.0 && sampleRate > 0.0 && ratio > 0.0)
    {
        // Song seconds divided by the ratio are output seconds. With a block of 512 from 10.0 s, a
        // cut at 10.035, ratio 1 and 48000 Hz, the fade starts at 10.005, about sample 240. The
        // block ends near 10.0107, before the cut, so the ramp fills the rest. A start before the
        // block is clamped to 0.
        if (blockEnd > fadeStart)
            fadeAt = juce::jlimit (0, avail, (int) std::trunc ((fadeStart - blockStart) / ratio * sampleRate));
        if (blockEnd > truncateAtSec)
            cutAt = juce::jlimit (0, avail, (int) std::trunc ((truncateAtSec - blockStart) / ratio * sampleRate));
    }
    const int full = fadeAt >= 0 ? fadeAt : avail;
    const int used = cutAt >= 0 ? cutAt : avail;

    if (full >= 1 && channels > 0)
        for (int c = 0; c < out.getNumChannels(); ++c)
            out.addFrom (c, o0, buffer, juce::jmin (c, channels - 1), voice.readPosition, full);

    if (fadeAt >= 0 && fadeAt < used && channels > 0)
    {
        // The gain comes from the song time and not from the previous block, so a fade that spans
        // several blocks joins up: gainAt (used) here is the value the next one starts with. In
        // the example above it runs from 1 to about 0.81.
        auto gainAt = [&] (int k)
        {
            const auto g = (float) (1.0 - ((blockStart + (double) k / sampleRate * ratio) - fadeStart) / 0.03);
            return juce::jlimit (0.0f, 1.0f, g);
        };
        for (int c = 0; c < out.getNumChannels(); ++c)
            out.addFromWithRamp (c, o0 + fadeAt, buffer.getReadPointer (juce::jmin (c, channels - 1), voice.readPosition + fadeAt),
                                 used - fadeAt, gainAt (fadeAt), gainAt (used));
    }

    voice.readPosition += used;
    // Reaching the cut ends the voice however much of the sound is left. If the cut was already
    // behind the block, `cutAt` is 0 and nothing is mixed.
    if (cutAt >= 0 || voice.readPosition >= buffer.getNumSamples())
    {
        stopVoice (voice);
        currentIndicationId.clear();
    }
}

void CueAudioSource::scheduleCues (int numSamples)
{
    // With no section ahead nothing is decided, not even for a jump or a loop.
    if (sectionCursor >= (int) sections.size())
        return;
    // While this flag is raised no cue is decided and the cursor stays where it is.
    if (clickSectionActiveFlag != nullptr && clickSectionActiveFlag->load())
        return;

    const auto p = position.load();
    // The queued jump target is copied: it is cleared once spoken.
    char jumpName[sizeof (queuedSection.text)];
    std::memcpy (jumpName, queuedSection.text, sizeof (jumpName));
    // Describes the block as the song-time window between its two ends. It is built once, and each
    // pass of the loop below differs only in the cursor.
    const CueScheduleInput input { sections, overrides, barLength(), songTime (p), songTime (p + numSamples), jumpName, looping, repeating };

    for (;;)
    {
        const auto decision = decideCue (input, sectionCursor);
        // Stored before acting, so a section that was played or skipped is not decided again.
        sectionCursor = decision.cursor;
        if (decision.action == CueDecision::Action::wait)
            return;
        logCueDecision (decision, input);
        // A skipped section lets the next one be considered in the same block, whereas a played
        // one ends the search: at most one name starts per block.
        if (decision.action == CueDecision::Action::skip)
            continue;
        if (decision.path == CuePath::jump)
            queuedSection.clear();
        playCue (decision, input);
        return;
    }
}

void CueAudioSource::logCueDecision (const CueDecision& decision, const CueScheduleInput& input) const noexcept
{
    const auto* name = decision.name;
    const auto& next = sections[(size_t) decision.section];
    switch (decision.path)
    {
        case CuePath::jump: sourceLog.log (AudioLogLine ("Cue Trigger: Jump to ") << name); break;
        case CuePath::loop:
        case CuePath::repeat: sourceLog.log (AudioLogLine ("Cue Trigger: Loop/Repeat ") << name); break;
        case CuePath::normal: sourceLog.log (AudioLogLine ("Cue Trigger: Normal Next ") << name); break;
        case CuePath::unnamed: break;
    }
    // The cursor as it stood when the section was reached (it is past the section now).
    sourceLog.send (AudioLogLine ("[LOOP-AUDIT] CUE-TRIGGER path=") << cuePathWord (decision.path) << " | target=\"" << name
                    << "\" | scheduledTrigger=" << AudioLogLine().fixed (decision.trigger, 4).c_str() << "s | nextSectionStart="
                    << AudioLogLine().fixed (next.startTime, 4).c_str() << "s | nextSectionIdx=" << decision.cursor - 1
                    << " | flags loop=" << (input.looping ? "Y" : "N") << " repeat=" << (input.repeating ? "Y" : "N")
                    << " queued=" << (decision.path == CuePath::jump ? "Y" : "N"));

    // The override report concerns normal playback only; jumps, loops and repeats end here.
    if (decision.path != CuePath::normal)
        return;
    const auto* hit = decision.override;
    if (hit == nullptr)
    {
        sourceLog.send (AudioLogLine ("[CUE-OVERRIDE] MISS for \"") << name << "\" @" << AudioLogLine().fixed (next.startTime, 3).c_str()
                        << "s | overrides count=" << (int64_t) overrides.size() << " | global announceFullBar=" << (announceFullBar ? "Y" : "N"));
        return;
    }
    sourceLog.send (AudioLogLine ("[CUE-OVERRIDE] HIT for \"") << name << "\" @" << AudioLogLine().fixed (next.startTime, 3).c_str()
                    << "s skip=" << (hit->skip ? "Y" : "N") << " forceFullBar=" << (hit->forceFullBar ? "Y" : "N")
                    << " | global announceFullBar=" << (announceFullBar ? "Y" : "N"));
    if (hit->skip)
    {
        sourceLog.send (AudioLogLine ("[CUE-OVERRIDE] SKIP cue for \"") << name << "\" (per-entry skipVoiceCue ON in linear playback)");
        sourceLog.log (AudioLogLine ("Cue Skipped (per-entry override): ") << name);
    }
}

// Speaks the section's name and then, if asked for, queues the numbers of the bar. A missing name
// sample is only logged, and the numbers are still queued. Runs under the render's lock, which
// keeps `sample` valid.
void CueAudioSource::playCue (const CueDecision& decision, const CueScheduleInput& input) noexcept
{
    const auto* name = decision.name;
    const auto& next = sections[(size_t) decision.section];
    char key[256];
    const auto* sample = lookUpSection (name, key, sizeof (key), true);
    sourceLog.log (AudioLogLine ("Cue Trigger at ").plain (input.blockEnd) << " (Target: " << AudioLogLine().plain (next.startTime).c_str() << ")");
    if (sample == nullptr)
    {
        sourceLog.log (AudioLogLine ("Cue File NOT FOUND for section: ") << name);
    }
    else
    {
        startVoice (sectionVoice, *sample);
        sourceLog.log (AudioLogLine ("Playing Cue: ") << key);
        if (logCallback && songTimeSource != nullptr && verboseDiagnostics.load())
        {
            // The lead is the song clock minus the trigger: a clock at 10.012 s for a trigger at
            // 10.000 s logs 12.00 ms.
            const auto s = songTimeSource->load();
            sourceLog.send (AudioLogLine ("[SYNC-CUE] cue=\"") << name << "\" | scheduledTrigger=" << AudioLogLine().fixed (decision.trigger, 4).c_str()
                            << "s | cueOwnTime=" << AudioLogLine().fixed (input.blockStart, 4).c_str() << "s | audioMasterSrc="
                            << AudioLogLine().fixed (s, 4).c_str() << "s | cueLead=" << AudioLogLine().fixed ((s - decision.trigger) * 1000.0, 2).c_str()
                            << "ms (audio - trigger; +ve=cue late, -ve=cue early)");
        }
    }

    // Either the global setting or this section's override is enough. A bar with a numerator of 1
    // has nothing to count after the name, and the rate and tempo must be positive for the spacing
    // worked out in queueFullBar.
    const bool forceFullBar = decision.override != nullptr && decision.override->forceFullBar;
    if ((announceFullBar || forceFullBar) && sampleRate > 0.0 && bpm > 0.0 && signatureAt (decision.trigger).numerator > 1)
        queueFullBar (decision.section, decision.trigger, name);
}

CueAudioSource::BarSignature CueAudioSource::signatureAt (double t) const noexcept
{
    // Falls back to the plain signature when the map is not in use or yields no entry for this
    // time.
    const auto* entry = useTimeSignatureMap ? core::signatureEntryAt (timeSignatureMap, t) : nullptr;
    return entry != nullptr ? BarSignature { entry->numerator, entry->denominator } : BarSignature { numerator, denominator };
}

void CueAudioSource::queueFullBar (int, double trigger, const char* name)
{
    // The bar counted is the one the announcement starts: its signature is the one in force at the trigger.
    const auto signature = signatureAt (trigger);
    // The spoken name takes the place of beat 1, so the numbers run from 2 to `count`. `step` is
    // how many denominator units lie between two of them.
    int count = signature.numerator, step = 1;
    // Compound bars are counted in groups of three eighths: 12/8 gives 4 beats with a step of 3,
    // 9/8 gives 3. 6/8 is kept out by the last test and is counted in six.
    if (signature.denominator == 8 && signature.numerator % 3 == 0 && signature.numerator > 6)
    {
        count = signature.numerator / 3;
        step = 3;
    }
    const auto& bank = cueSamples.peek();
    const auto p = position.load();
    // Numbers are looked up under their digits, such as "2". One the bank lacks is not queued and
    // its beat stays silent; the others keep their places.
    auto numberSample = [&] (int k) -> const SharedSampleBuffer*
    {
        char digits[16];
        std::snprintf (digits, sizeof (digits), "%d", k);
        return findKey (bank, digits);
    };

    const char* pathWord = "constant-BPM";
    bool useConstant = true;
    if (! beatTimes.empty() && trigger >= 0.0)
    {
        // The search needs ascending beat times. Its 1 ms margin still finds the beat at the
        // trigger when the two times differ by rounding.
        const auto first = std::lower_bound (beatTimes.begin(), beatTimes.end(), trigger - 0.001);
        const auto j = (size_t) (first - beatTimes.begin());
        double collected[64];
        int found = 0;
        for (int m = 1; m < count && found < 64; ++m)
        {
            const auto index = j + (size_t) (m * step);
            if (index >= beatTimes.size())
                break;
            collected[found++] = beatTimes[index];
        }
        // All or nothing: if the beat map ends inside the bar, the whole bar uses constant spacing
        // instead of mixing both. More than 64 following beats do not fit `collected` and lead
        // there as well.
        if (found == count - 1)
        {
            useConstant = false;
            pathWord = "beatmap";
            // Offsets run from the block's start `p`, where the name begins too. In 4/4 with a
            // trigger at 8.0 s and beats every 0.5 s, the collected times are 8.5, 9.0 and 9.5,
            // which at ratio 1 and 48000 Hz fall 24000, 48000 and 72000 samples after `p`.
            for (int k = 2; k <= count; ++k)
                if (const auto* sample = numberSample (k))
                    pushQueue (*sample, p + (int64_t) std::trunc ((collected[k - 2] - trigger) / tempoRatio() * sampleRate));
            if (logCallback)
            {
                AudioLogLine line ("[FULL-BAR] beatmap-sync ");
                line << (count - 1) << " beats after \"" << name << "\" | triggerTime=" << AudioLogLine().fixed (trigger, 4).c_str() << "s";
                for (int k = 2; k <= count; ++k)
                    line << " | beat" << k << "@" << AudioLogLine().fixed (collected[k - 2], 4).c_str() << "s";
                sourceLog.send (line);
            }
        }
        else
        {
            sourceLog.send (AudioLogLine ("[FULL-BAR] beatmap walk insuficiente (got ") << found << " want " << (count - 1)
                                                                                         << ") → fallback constant-BPM");
        }
    }
    if (useConstant)
    {
        // Uses the playback tempo, so no tempo ratio is applied. At 120 and 48000 Hz a 4/4 beat is
        // 24000 samples; in 12/8 an eighth is 12000 and the step of 3 makes it 36000. The
        // truncation is done per unit, before the step.
        const auto beat = (int64_t) std::trunc (4.0 / signature.denominator * 60.0 / bpm * sampleRate) * step;
        for (int k = 2; k <= count; ++k)
            if (const auto* sample = numberSample (k))
                pushQueue (*sample, p + (int64_t) (k - 1) * beat);
    }
    // `queueCount` is the whole queue, including numbers that were waiting before this call.
    sourceLog.log (AudioLogLine ("[FULL-BAR] Scheduled ") << queueCount << " numeric beats after " << name << " | path=" << pathWord);
}

//==============================================================================
int CueAudioSource::getSectionCursor() const
{
    const Lock l (const_cast<juce::SpinLock&> (lock));
    // Equals the number of sections when none is left to announce.
    return sectionCursor;
}

int CueAudioSource::getMarkerCursor() const
{
    const Lock l (const_cast<juce::SpinLock&> (lock));
    return markerCursor;
}

bool CueAudioSource::hasIndication (const juce::String& indicationId) const
{
    const Lock l (const_cast<juce::SpinLock&> (lock));
    // Tells that the id is in the bank, which includes an entry stored without a buffer.
    return indications.find (indicationId) != indications.end();
}

bool CueAudioSource::isIndicationPlaying() const
{
    const Lock l (const_cast<juce::SpinLock&> (lock));
    return indicationVoice.playing;
}

int CueAudioSource::getQueuedCueCount() const
{
    const Lock l (const_cast<juce::SpinLock&> (lock));
    // Numbers still waiting; the one being spoken has already left the queue.
    return queueCount;
}

juce::String CueAudioSource::getCurrentIndicationId() const
{
    const Lock l (const_cast<juce::SpinLock&> (lock));
    // The id is cleared when the sound reaches its end or its cut, but not by a seek or a prepare,
    // which just stop the voice. isIndicationPlaying tells whether it is still sounding.
    return platform::textFromCString (currentIndicationId.text);
}

} // namespace quorvelle
