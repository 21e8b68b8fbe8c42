#include "audio/graph/MultiBusRouter.h"

#include "audio/graph/AudioThreadLog.h"
#include "platform/TimedMidiOutput.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <optional>
#include <vector>

namespace quorvelle
{
namespace
{
bool outsideUnity (float gain) noexcept { return gain < 0.9999f || gain > 1.0001f; }

double nowMs() noexcept { return juce::Time::getMillisecondCounterHiRes(); }

template <typename Flag>
bool isSet (Flag* flag) noexcept { return flag != nullptr && flag->load(); }

template <typename Flag>
void clear (Flag* flag) noexcept
{
    if (flag != nullptr)
        flag->exchange (false);
}
} // namespace

MultiBusRouter::MultiBusRouter()
{
    logSink = AudioThreadLog::shared().addSink ([this] (const juce::String& line)
                                                {
                                                    if (logCallback)
                                                        logCallback (line);
                                                });
}

MultiBusRouter::~MultiBusRouter()
{
    AudioThreadLog::shared().removeSink (logSink);
}

//==============================================================================
void MultiBusRouter::addBus (const juce::String& name, TapAudioSource* tap)
{
    const juce::SpinLock::ScopedLockType sl (routerLock);
    buses[name] = BusRoute { tap, 0, true, false, 1.0f };
    rebuildRouteSnapshot();
}

void MultiBusRouter::addDirectSource (const juce::String& name, juce::AudioSource* source)
{
    const juce::SpinLock::ScopedLockType sl (routerLock);
    directs[name] = BusRoute { source, 0, true, false, 1.0f };
    rebuildRouteSnapshot();
}

void MultiBusRouter::setMonitor (const juce::String& name, bool monitor)
{
    const juce::SpinLock::ScopedLockType sl (routerLock);
    if (auto bus = buses.find (name); bus != buses.end())
        bus->second.monitor = monitor;
    if (auto direct = directs.find (name); direct != directs.end())
        direct->second.monitor = monitor;
    rebuildRouteSnapshot();
}

void MultiBusRouter::setRouting (const juce::String& name, int firstChannel, bool stereo)
{
    const juce::SpinLock::ScopedLockType sl (routerLock);
    for (auto* map : { &buses, &directs })
        if (auto route = map->find (name); route != map->end())
        {
            route->second.firstChannel = firstChannel;
            route->second.stereo = stereo;
        }

    bool custom = false;
    for (auto* map : { &buses, &directs })
        for (const auto& [key, route] : *map)
            custom = custom || route.firstChannel != 0 || ! route.stereo;
    customRouting.store (custom);
    rebuildRouteSnapshot();
}

void MultiBusRouter::setDirectGain (const juce::String& name, float gain)
{
    const juce::SpinLock::ScopedLockType sl (routerLock);
    if (auto direct = directs.find (name); direct != directs.end())
        direct->second.gain = gain;
    if (name == "countIn")
        countInGain.store (gain);
    rebuildRouteSnapshot();
}

void MultiBusRouter::rebuildRouteSnapshot()
{
    auto& snapshot = snapshots.beginWrite();

    int filled = 0;
    // A bus slot reads its group's tap only; a direct slot pulls its source at its own gain.
    const auto place = [&] (const juce::String& name, const BusRoute& route, bool direct)
    {
        auto& slot = snapshot.slots[filled++];
        slot.name = name;
        slot.firstChannel = route.firstChannel;
        slot.stereo = route.stereo;
        slot.monitor = route.monitor;
        slot.tap = dynamic_cast<TapAudioSource*> (route.source);
        slot.source = direct ? route.source : nullptr;
        slot.gain = direct ? route.gain : 1.0f;
        slot.isCountIn = direct && name == "countIn";
        slot.delayLane = direct ? DirectSourceDelay::laneFor (name) : -1;
        slot.nextSong = direct && name.startsWith ("countOverlay");
    };

    for (const auto& [name, route] : buses)
    {
        if (filled >= maxSlots)
            break;
        place (name, route, false);
    }
    snapshot.busCount = filled;

    for (const auto& [name, route] : directs)
    {
        if (filled >= maxSlots)
            break;
        place (name, route, true);
    }
    snapshot.directCount = filled - snapshot.busCount;

    for (int i = filled; i < maxSlots; ++i)
        snapshot.slots[i] = RouteSlot {};

    auto countIn = directs.find ("countIn");
    snapshot.countInSource = countIn != directs.end() ? dynamic_cast<CountInInterface*> (countIn->second.source) : nullptr;
    snapshot.countInDelayLane = DirectSourceDelay::laneFor ("countIn");
    auto overlay = directs.find ("countOverlay");
    snapshot.handoffOverlay = overlay != directs.end() ? dynamic_cast<OverlaySampleSource*> (overlay->second.source) : nullptr;

    snapshots.publish (snapshot);
}

//==============================================================================
std::vector<juce::AudioSource*> MultiBusRouter::directSources() const
{
    std::vector<juce::AudioSource*> sources;
    const juce::SpinLock::ScopedLockType sl (routerLock);
    for (const auto& [name, route] : directs)
        if (route.source != nullptr)
            sources.push_back (route.source);
    return sources;
}

void MultiBusRouter::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    // No worker renders while the chains are prepared (a rate change reconfigures the stretchers).
    if (renderPool != nullptr)
        renderPool->stop();

    const auto sources = directSources();
    if (mainSource != nullptr)
        mainSource->prepareToPlay (samplesPerBlockExpected, sampleRate);
    for (auto* source : sources)
        source->prepareToPlay (samplesPerBlockExpected, sampleRate);

    const int block = juce::jmax (1, samplesPerBlockExpected);
    mainScratch.setSize (2, 2 * block, false, false, true);
    directScratch.setSize (2, 2 * block, false, false, true);
    workBuffer.setSize (maxOutputs, 2 * block + 16, false, false, true);
    fadeGains.assign ((size_t) (2 * block + 16), 1.0f);
    sessionFadeGains.assign ((size_t) (2 * block + 16), 1.0f);
    songLockedDelay.prepare ((int) std::ceil (maxSongLockedDelaySeconds.load() * sampleRate), 2 * block);

    deviceSampleRate = sampleRate;
    expectedSampleRate = sampleRate;
    for (auto& state : srcStates)
        state = SrcState {};
    lastSrcInputCount = 0;
    lastCallbackMs = 0.0;
    accumulatedMs = 0.0;
    accumulatedSamples = 0;
    accumulatedCallbacks = 0;

    // The bus mixer's pulls: a piece of up to two blocks, at most twice as long again at the session
    // rate. An offline render stays serial.
    if (renderPool != nullptr && ! offline.load())
        renderPool->start (4 * block + 64);

    if (logCallback)
    {
        auto callback = logCallback;
        juce::MessageManager::callAsync ([callback, sampleRate, samplesPerBlockExpected]
                                         {
                                             callback ("[SR-DEBUG] MultiBusRouter::prepareToPlay: expectedSR=" + juce::String (sampleRate)
                                                       + " blockSize=" + juce::String (samplesPerBlockExpected)
                                                       + " \xe2\x80\x94 propagated prepareToPlay to ALL transport+direct sources (cascade resets)");
                                         });
    }
}

void MultiBusRouter::releaseResources()
{
    if (renderPool != nullptr)
        renderPool->stop();

    const auto sources = directSources();
    if (mainSource != nullptr)
        mainSource->releaseResources();
    for (auto* source : sources)
        source->releaseResources();
    renderingStopped();
}

//==============================================================================
void MultiBusRouter::updateRateMonitor (int n)
{
    const auto now = nowMs();
    if (lastCallbackMs > 0.0)
    {
        accumulatedMs += now - lastCallbackMs;
        accumulatedSamples += n;
        accumulatedCallbacks += 1;

        if (accumulatedMs > 5000.0 && accumulatedSamples > 0)
        {
            const auto measured = (double) accumulatedSamples / (accumulatedMs / 1000.0);
            const auto drift = expectedSampleRate > 0.0 ? (measured / expectedSampleRate - 1.0) * 100.0 : 0.0;
            measuredSampleRate.store (measured);
            driftPercent.store (drift);
            averageBlockSize.store ((double) accumulatedSamples / accumulatedCallbacks);
            reportCallbacks.store (accumulatedCallbacks);
            clockMismatch.store (std::abs (drift) > 1.0);
            reportReady.store (true);
            accumulatedMs = 0.0;
            accumulatedSamples = 0;
            accumulatedCallbacks = 0;
        }
    }
    lastCallbackMs = now;
}

void MultiBusRouter::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const auto startTicks = juce::Time::getHighResolutionTicks();
    const int n = info.numSamples;

    // The transport's queued commands take effect at the top of the block, before anything renders.
    blockSamples = n;
    heldSongStart = -1;
    if (blockStartCallback)
        blockStartCallback();

    if (logCallback)
        updateRateMonitor (n);
    SongBlockFacts facts;
    renderedSamples.fetch_add (n);
    facts.firstSample = deviceSamples.fetch_add (n);
    facts.startNanos = platform::steadyNanos();
    facts.numSamples = n;
    // A start held for a bar inside the block plays from there, as a count's end does.
    facts.playingBefore = transport != nullptr && transport->isPlaying() && heldSongStart <= 0;
    facts.secondsBefore = songSeconds();
    facts.counting = countInState != nullptr && countInState->counting.load();
    blockSongStart = -1;
    blockHandedOff = false;
    songJumpTail.store (-1);
    songLockedDelay.beginBlock();
    songTicks = 0;
    directTicks = 0;

    // The player copies the device's inputs into the buffer and may hand over more channels than the
    // device has outputs: clear every channel, and render only to the device's outputs.
    auto& buffer = *info.buffer;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        buffer.clear (c, info.startSample, n);

    // The view below stays within the router's output bound: JUCE allocates the channel list of a
    // view of 32 channels or more.
    const int outputs = deviceOutputChannels.load();
    const int channels = juce::jmin (maxOutputs, outputs > 0 ? juce::jmin (outputs, buffer.getNumChannels()) : buffer.getNumChannels());
    const int capacity = mainScratch.getNumSamples();

    if (n > 0 && capacity > 0)
    {
        // A block longer than the scratch buffers (twice the prepared block) renders in pieces.
        std::optional<Path> lastPath;
        bool guarded = false;
        for (int done = 0; done < n;)
        {
            const int k = juce::jmin (capacity, n - done);
            juce::AudioBuffer<float> dest (buffer.getArrayOfWritePointers(), channels, info.startSample + done, k);
            if (const auto path = renderPiece (dest, k))
                lastPath = path;
            // The next song's fade-in moves on with the device's samples, whatever sounded.
            if (songHandoff != nullptr)
                if (auto* fade = songHandoff->nextSongFade())
                    fade->advance (k);
            // The last word before the outputs: a NaN or infinity made anywhere in the graph (a
            // stretcher, a filter, a corrupt stem, memory that is not audio) leaves as silence, and
            // nothing past full scale reaches the device. The block is counted: the tick logs it.
            for (int c = 0; c < channels; ++c)
                guarded = guardOutput (dest.getWritePointer (c), k) || guarded;
            done += k;
        }
        if (guarded)
            outputGuard.add (n);
        if (lastPath.has_value())
            logPostPauseDiag (buffer, info.startSample, n, *lastPath);
        lateSilence.blockRendered (n);
    }

    tellSongBlock (facts);
    if (blockRenderedCallback)
        blockRenderedCallback();

    const auto toMicros = [] (int64_t ticks) { return (int64_t) (juce::Time::highResolutionTicksToSeconds (ticks) * 1.0e6); };
    lastSongMicros.store (toMicros (songTicks));
    lastDirectMicros.store (toMicros (directTicks));
    const auto micros = toMicros (juce::Time::getHighResolutionTicks() - startTicks);
    lastCallbackMicros.store (micros);
    auto largest = maxCallbackMicros.load();
    while (micros > largest && ! maxCallbackMicros.compare_exchange_weak (largest, micros))
    {
    }
}

double MultiBusRouter::songSeconds() noexcept
{
    if (songTransport != nullptr && songBlockObserver.load() != nullptr)
        lastSongSeconds = songTransport->positionSecondsIfFree (lastSongSeconds);
    return lastSongSeconds;
}

void MultiBusRouter::tellSongBlock (SongBlockFacts& facts) noexcept
{
    auto* observer = songBlockObserver.load();
    if (observer == nullptr)
        return;
    facts.deviceRate = deviceSampleRate;
    facts.offline = offline.load();
    facts.playingAfter = transport != nullptr && transport->isPlaying();
    facts.secondsAfter = songSeconds();
    facts.songStart = juce::jlimit (0, facts.numSamples, blockSongStart);
    facts.handedOff = blockHandedOff;
    facts.jumpTail = songJumpTail.exchange (-1);
    facts.songLockedDelay = songLockedDelay.getAppliedDelay();
    observer->songBlockRendered (facts);
}

bool MultiBusRouter::guardOutput (float* samples, int n) noexcept
{
    // On the bits, so that it works under fast-math and never compares a NaN: a magnitude with every
    // exponent bit set is an infinity or a NaN and becomes +0; a magnitude above 1.0f's becomes 1.0f's
    // with the sample's sign. A changed sample shows as a bit that differs from the input's. Four
    // samples at a time in the compiler's vector types (SIMD at -O2, where GCC's vectoriser leaves
    // such a loop scalar), the rest one by one.
    using Lanes = uint32_t __attribute__ ((vector_size (16)));
    using SignedLanes = int32_t __attribute__ ((vector_size (16)));
    constexpr uint32_t fullScale = 0x3f800000u, exponent = 0x7f800000u, sign = 0x80000000u;

    Lanes changedLanes {};
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        Lanes bits;
        std::memcpy (&bits, samples + i, sizeof bits);
        const SignedLanes magnitude = (SignedLanes) (bits & ~sign);
        const Lanes over = (Lanes) (magnitude > (int32_t) fullScale);
        const Lanes broken = (Lanes) (magnitude >= (int32_t) exponent);
        const Lanes held = (bits & sign) | fullScale;
        const Lanes out = ((held & over) | (bits & ~over)) & ~broken;
        changedLanes |= out ^ bits;
        std::memcpy (samples + i, &out, sizeof out);
    }
    uint32_t changed = changedLanes[0] | changedLanes[1] | changedLanes[2] | changedLanes[3];
    for (; i < n; ++i)
    {
        uint32_t bits;
        std::memcpy (&bits, samples + i, sizeof bits);
        const uint32_t magnitude = bits & ~sign;
        uint32_t out = magnitude > fullScale ? (bits & sign) | fullScale : bits;
        out = magnitude >= exponent ? 0u : out;
        changed |= out ^ bits;
        std::memcpy (samples + i, &out, sizeof out);
    }
    return changed != 0;
}

std::optional<MultiBusRouter::Path> MultiBusRouter::renderPiece (juce::AudioBuffer<float>& dest, int n)
{
    // No session in the graph and no standalone count: silence, direct sources included.
    if (sessionPresent != nullptr && ! sessionPresent->load() && ! isSet (standaloneCountActive))
        return std::nullopt;

    const PublishedState<Snapshot>::ReadScope snapshot (snapshots);
    const int slotCount = snapshot->busCount + snapshot->directCount;
    for (int i = 0; i < slotCount; ++i)
        if (auto* tap = snapshot->slots[i].tap)
            tap->resetCapture();

    auto stageStart = juce::Time::getHighResolutionTicks();
    const auto endStage = [&stageStart] (int64_t& total)
    {
        const auto now = juce::Time::getHighResolutionTicks();
        total += now - stageStart;
        stageStart = now;
    };

    bool fired = false, countInRendered = false;
    const bool countWasActive = snapshot->countInSource != nullptr && snapshot->countInSource->isActive();
    int songStart = processHandoff (*snapshot, n, fired, countInRendered);
    // The next song's opening starts where the song before ends (or is cut: `songCut`).
    const int songCut = songHandoff != nullptr && songHandoff->openingWaits() ? startOpening (*snapshot, n, countWasActive) : -1;
    if (heldSongStart >= 0)
    {
        // A start held for a bar: the song begins there (in a later piece when beyond this one).
        songStart = juce::jmax (songStart, juce::jmin (heldSongStart, n));
        heldSongStart = heldSongStart >= n ? heldSongStart - n : -1;
    }
    if (blockSongStart < 0)
        blockSongStart = songStart;
    // The next song's fade-in over this piece, once its first sample is known (the opening begun or
    // the song handed off above): what plays of the next song takes these levels.
    auto* fade = songHandoff != nullptr ? songHandoff->nextSongFade() : nullptr;
    fadeInPiece = fade != nullptr && n <= (int) fadeGains.size() && fade->levels (fadeGains.data(), n);
    const bool songFades = fadeInPiece && fade->songFades();
    endStage (directTicks);
    auto* countIn = snapshot->countInSource;
    const bool countInMix = countInRendered && ! overlayHandedOff && countIn != nullptr
                            && (fired || songStart == n || isSet (standaloneCountActive) || countIn->isRegionOverlayActive());

    // The song renders before the direct sources: a song that stops at its end in this piece has
    // its followers (the click, the cues) shut before they render.
    const bool songWasPlaying = transport != nullptr && transport->isPlaying();
    const auto songRendered = [this, songWasPlaying, songCut]
    {
        // A song cut for the next one's opening ends here, as if at its end.
        if (songCut >= 0 && songTransport != nullptr)
            songTransport->stopAtOnce();
        if (songWasPlaying && ! transport->isPlaying() && songStoppedCallback)
            songStoppedCallback();
    };
    const auto silenceCutSong = [&dest, n, songCut]
    {
        if (songCut >= 0 && songCut < n)
            for (int c = 0; c < dest.getNumChannels(); ++c)
                dest.clear (c, songCut, n - songCut);
    };

    const auto path = choosePath (dest.getNumChannels());
    if (path == Path::custom)
    {
        renderSongForTaps (n, songStart);
        songRendered();
        // What the buses captured is routed when the song played in any part of this piece: a song
        // that stopped inside it (its end, a pause's fade) is heard up to where it stopped.
        routeBuses (*snapshot, dest, n, songStart, songWasPlaying || transport == nullptr || transport->isPlaying(),
                    songFades ? fade : nullptr);
        silenceCutSong();
        endStage (songTicks);
        if (countInMix)
            routeCountIn (*snapshot, dest, n);
        routeDirectSources (*snapshot, dest, n, fadeInPiece);
        endStage (directTicks);
    }
    else
    {
        renderSongStereo (dest, n, songStart);
        if (songFades)
        {
            // SPLIT keeps the monitor side (the song's click and guide) apart: the fade is the
            // audience's; FAST has everything on the mains.
            const int faded = path == Path::split ? 1 : juce::jmin (2, dest.getNumChannels());
            for (int c = 0; c < faded; ++c)
                juce::FloatVectorOperations::multiply (dest.getWritePointer (c, songStart), fadeGains.data() + songStart, n - songStart);
        }
        silenceCutSong();
        songRendered();
        endStage (songTicks);
        if (countInMix)
            mixStereo (dest, n, path, countInGain.load(), true); // SPLIT: the count goes to the monitor side
        for (int s = snapshot->busCount; s < slotCount; ++s)
        {
            const auto& slot = snapshot->slots[s];
            if (slot.source == nullptr || slot.isCountIn)
                continue;
            renderDirect (slot, n);
            if (fadeInPiece)
                fadeNextSongDirect (slot, n, path);
            mixStereo (dest, n, path, slot.gain, slot.monitor);
        }
        endStage (directTicks);
    }

    const float g = masterGain.load() * standbyGain.load();
    if (outsideUnity (g))
        dest.applyGain (0, n, g);
    return path;
}

MultiBusRouter::Path MultiBusRouter::choosePath (int channels) const noexcept
{
    const bool isOffline = offline.load();
    if (splitMonitor.load() && ! isOffline && channels >= 2)
        return Path::split;
    if ((isOffline || ! customRouting.load()) && channels <= 2)
        return Path::fast;
    return Path::custom;
}

void MultiBusRouter::renderSongStereo (juce::AudioBuffer<float>& dest, int n, int songStart)
{
    // The song chain renders in stereo: in SPLIT its channels are the audience and the monitor.
    const int d = n - songStart;
    if (d <= 0 || mainSource == nullptr)
        return;
    const int songChannels = juce::jmin (dest.getNumChannels(), 2);
    if (songStart <= 0)
    {
        juce::AudioBuffer<float> song (dest.getArrayOfWritePointers(), songChannels, n);
        mainSource->getNextAudioBlock (juce::AudioSourceChannelInfo (&song, 0, n));
        return;
    }
    juce::AudioBuffer<float> scratch (mainScratch.getArrayOfWritePointers(), 2, d);
    scratch.clear();
    mainSource->getNextAudioBlock (juce::AudioSourceChannelInfo (&scratch, 0, d));
    for (int i = 0; i < songChannels; ++i)
        dest.addFrom (i, songStart, scratch, i, 0, d);
}

void MultiBusRouter::mixStereo (juce::AudioBuffer<float>& dest, int n, Path path, float gain, bool monitor) noexcept
{
    // directScratch holds the source's block: FAST adds it channel by channel, SPLIT folds both of its
    // channels at half gain onto the audience (0) or the monitor (1) side.
    const int channels = dest.getNumChannels();
    for (int i = 0; i < juce::jmin (2, directScratch.getNumChannels()); ++i)
    {
        if (path == Path::split)
            dest.addFrom (monitor ? 1 : 0, 0, directScratch, i, 0, n, gain * 0.5f);
        else if (i < juce::jmin (channels, 2))
            dest.addFrom (i, 0, directScratch, i, 0, n, gain);
    }
}

void MultiBusRouter::renderSongForTaps (int n, int songStart)
{
    // CUSTOM: the song chain renders only to drive its taps; each bus goes to its own outputs.
    juce::AudioBuffer<float> scratch (mainScratch.getArrayOfWritePointers(), 2, n);
    scratch.clear();
    if (n - songStart > 0 && mainSource != nullptr)
        mainSource->getNextAudioBlock (juce::AudioSourceChannelInfo (&scratch, songStart, n - songStart));
}

void MultiBusRouter::routeBuses (const Snapshot& snapshot, juce::AudioBuffer<float>& dest, int n, int songStart, bool songPlayed,
                                 const NextSongFade* fade)
{
    // The next song's fade-in takes its buses that do not play on the monitor side (its click and
    // guide stay as the opening's do).
    const auto fadedBus = [fade] (const RouteSlot& slot) { return fade != nullptr && ! slot.monitor; };
    // The buses hold the song from `songStart` of this block on (a hand-off inside the block).
    n -= songStart;
    const int channels = dest.getNumChannels();
    if (! songPlayed)
    {
        for (auto& state : srcStates)
            state = SrcState {};
        return;
    }

    const double sessionRate = sessionSampleRate.load();
    if (! (sessionRate > 0.0 && deviceSampleRate > 0.0 && std::abs (sessionRate - deviceSampleRate) > 1.0))
    {
        for (int b = 0; b < snapshot.busCount; ++b)
        {
            const auto& slot = snapshot.slots[b];
            if (slot.tap != nullptr && slot.tap->getCaptured() > 0)
                routeAdd (slot.tap->getCapture(), juce::jmin (slot.tap->getCaptured(), n), dest, songStart, slot.firstChannel, slot.stereo,
                          channels, fadedBus (slot) ? fadeGains.data() + songStart : nullptr);
        }
        return;
    }

    // The session runs at another rate than the device: route at the session rate into the work
    // buffer, then resample each output channel.
    const double ratio = sessionRate / deviceSampleRate;
    const int inputCount = juce::jmin ((int) std::ceil (n * ratio) + 1, workBuffer.getNumSamples());
    if (inputCount != lastSrcInputCount)
    {
        for (auto& state : srcStates)
            state = SrcState {};
        lastSrcInputCount = inputCount;
    }
    const int outputs = juce::jmin (channels, maxOutputs);

    int largestCapture = 0;
    for (int b = 0; b < snapshot.busCount; ++b)
        if (auto* tap = snapshot.slots[b].tap)
            largestCapture = juce::jmax (largestCapture, tap->getCaptured());
    if (n < 1 || inputCount < 1 || outputs < 1 || largestCapture < 1)
        return;

    for (int k = 0; k < outputs; ++k)
        workBuffer.clear (k, 0, inputCount);
    // The fade's levels at the session's rate: input sample j plays at the device's sample j / ratio.
    if (fade != nullptr)
        for (int j = 0; j < inputCount && j < (int) sessionFadeGains.size(); ++j)
            sessionFadeGains[(size_t) j] = fadeGains[(size_t) juce::jlimit (0, n - 1, (int) (j / ratio)) + (size_t) songStart];
    for (int b = 0; b < snapshot.busCount; ++b)
    {
        const auto& slot = snapshot.slots[b];
        if (slot.tap != nullptr && slot.tap->getCaptured() > 0)
            routeAdd (slot.tap->getCapture(), juce::jmin (slot.tap->getCaptured(), inputCount), workBuffer, 0, slot.firstChannel,
                      slot.stereo, outputs, fadedBus (slot) ? sessionFadeGains.data() : nullptr);
    }
    for (int k = 0; k < outputs; ++k)
        resampleLinear (workBuffer.getReadPointer (k), inputCount, dest.getWritePointer (k, songStart), n, ratio, srcStates[k]);
}

void MultiBusRouter::routeCountIn (const Snapshot& snapshot, juce::AudioBuffer<float>& dest, int n)
{
    int first = 0;
    bool stereo = true;
    for (int s = snapshot.busCount; s < snapshot.busCount + snapshot.directCount; ++s)
        if (snapshot.slots[s].isCountIn)
        {
            first = snapshot.slots[s].firstChannel;
            stereo = snapshot.slots[s].stereo;
            break;
        }
    const float countGain = countInGain.load();
    if (outsideUnity (countGain))
        directScratch.applyGain (0, n, countGain);
    routeAdd (directScratch, n, dest, 0, first, stereo, dest.getNumChannels());
}

void MultiBusRouter::fadeNextSongDirect (const RouteSlot& slot, int n, Path path) noexcept
{
    if (! slot.nextSong || (slot.monitor && path != Path::fast))
        return;
    for (int c = 0; c < juce::jmin (2, directScratch.getNumChannels()); ++c)
        juce::FloatVectorOperations::multiply (directScratch.getWritePointer (c), fadeGains.data(), n);
}

void MultiBusRouter::routeDirectSources (const Snapshot& snapshot, juce::AudioBuffer<float>& dest, int n, bool fading)
{
    for (int s = snapshot.busCount; s < snapshot.busCount + snapshot.directCount; ++s)
    {
        const auto& slot = snapshot.slots[s];
        if (slot.source == nullptr || slot.isCountIn)
            continue;
        renderDirect (slot, n);
        if (fading)
            fadeNextSongDirect (slot, n, Path::custom);
        if (outsideUnity (slot.gain))
            directScratch.applyGain (0, n, slot.gain);
        routeAdd (directScratch, n, dest, 0, slot.firstChannel, slot.stereo, dest.getNumChannels());
    }
}

void MultiBusRouter::leadSongLockedSources (int samples) noexcept
{
    songLockedDelay.applyNow();
    const int capacity = directScratch.getNumSamples();
    if (samples <= 0 || capacity <= 0)
        return;
    const PublishedState<Snapshot>::ReadScope snapshot (snapshots);
    for (int s = snapshot->busCount; s < snapshot->busCount + snapshot->directCount; ++s)
    {
        const auto& slot = snapshot->slots[s];
        // The click and the cues: a count or a count overlay keeps its own samples (an overlay's end
        // may start the next song on its exact sample, which rendering ahead would pass).
        if (slot.source == nullptr || (slot.delayLane != DirectSourceDelay::clickLane && slot.delayLane != DirectSourceDelay::cueLane))
            continue;
        for (int done = 0; done < samples;)
        {
            const int k = juce::jmin (capacity, samples - done);
            juce::AudioBuffer<float> scratch (directScratch.getArrayOfWritePointers(), 2, k);
            scratch.clear();
            slot.source->getNextAudioBlock (juce::AudioSourceChannelInfo (&scratch, 0, k));
            songLockedDelay.lead (slot.delayLane, scratch, k);
            done += k;
        }
    }
}

void MultiBusRouter::renderDirect (const RouteSlot& slot, int n)
{
    juce::AudioBuffer<float> scratch (directScratch.getArrayOfWritePointers(), 2, n);
    scratch.clear();
    slot.source->getNextAudioBlock (juce::AudioSourceChannelInfo (&scratch, 0, n));
    songLockedDelay.process (slot.delayLane, scratch, n);
}

int MultiBusRouter::startOpening (const Snapshot& snapshot, int n, bool countWasActive) noexcept
{
    // Song A's last sample in this piece: its own end, or the sample it is cut at (n: later; 0: it
    // stands already). The sample after it is the opening's first.
    int at = 0, cut = -1;
    if (transport != nullptr && transport->isPlaying() && songTransport != nullptr)
    {
        at = n;
        juce::int64 position = 0, length = 0;
        if (songTransport->positionAndLengthIfFree (position, length))
        {
            const auto cutSample = (juce::int64) songHandoff->songCutSample();
            const auto left = juce::jmax ((juce::int64) 0, juce::jmin (length, cutSample) - position);
            if (left < n)
            {
                at = (int) left;
                if (cutSample < length)
                    cut = at;
            }
        }
    }

    // What leads into B ends first: the count overlay that drives the hand-off, a standalone count
    // (its end in this piece, which it has rendered by now).
    auto* overlay = snapshot.handoffOverlay;
    if (overlay != nullptr && songHandoff->overlayEndStartsSong() && overlay->isPlaying())
        at = juce::jmax (at, juce::jmin (n, overlay->samplesLeft()));
    auto* countIn = snapshot.countInSource;
    if (isSet (standaloneCountActive) && countIn != nullptr)
    {
        if (countIn->isActive())
            at = n;
        else if (countWasActive)
        {
            const int ended = countInState != nullptr ? countInState->completedAtSample.load() : -1;
            at = juce::jmax (at, ended >= 0 ? juce::jmin (ended, n) : n);
        }
    }

    if (at < n)
        songHandoff->beginOpening (at);
    return cut;
}

int MultiBusRouter::processHandoff (const Snapshot& snapshot, int n, bool& fired, bool& countInRendered)
{
    overlayHandedOff = false;
    fired = false;
    auto* overlay = snapshot.handoffOverlay;
    auto* countIn = snapshot.countInSource;

    auto renderCountIn = [&]
    {
        juce::AudioBuffer<float> scratch (directScratch.getArrayOfWritePointers(), 2, n);
        scratch.clear();
        countIn->getNextAudioBlock (juce::AudioSourceChannelInfo (&scratch, 0, n));
        songLockedDelay.process (snapshot.countInDelayLane, scratch, n);
        countInRendered = true;
    };
    // Read once: nothing arms or disarms the hand-off while this piece renders.
    const bool armed = songHandoff != nullptr && songHandoff->waitsForHandoff();
    auto handOff = [&] (int offset, HandoffCue cue)
    {
        blockHandedOff = true;
        songHandoff->handOff (offset, cue);
    };

    // The overlay decides: the song starts on the overlay's last sample.
    if (armed && overlay != nullptr && songHandoff->overlayEndStartsSong())
    {
        overlayHandedOff = true;
        int left = 0;
        if (overlay->isPlaying())
        {
            left = overlay->samplesLeft();
            if (left > n)
                return n;
        }
        handOff (left, HandoffCue::overlayEnd);
        return left;
    }

    if (countInState != nullptr && countInState->counting.load() && countIn != nullptr)
    {
        renderCountIn();

        if (isSet (standaloneCountActive))
        {
            if (! armed)
                return 0;

            const auto c = countInState->completedAtSample.exchange (-1);
            if (c >= 0 || ! countIn->isActive())
            {
                clear (standaloneCountActive);
                const int start = juce::jlimit (0, n, (int) c);
                handOff (start, HandoffCue::countEnd);
                fired = true;
                return start;
            }
            return 0;
        }

        // The count before the song: the song starts on the count's end sample.
        const auto c = countInState->completedAtSample.exchange (-1);
        if (c < 0)
            return n;

        fired = true;
        countInState->completionOffset.store (juce::jlimit (0, n, (int) c));
        if (countInState->onComplete)
            countInState->onComplete();

        AudioThreadLog::Record record;
        record.kind = AudioThreadLog::Kind::handoff;
        record.ints[0] = c;
        record.ints[1] = n;
        AudioThreadLog::shared().push (record);
        return juce::jlimit (0, n, (int) c);
    }

    if (countIn == nullptr || ! (isSet (standaloneCountActive) || countIn->isRegionOverlayActive()))
        return 0;

    renderCountIn();

    if (armed && ! countIn->isActive())
    {
        clear (standaloneCountActive);
        handOff (0, HandoffCue::blockStart);
        fired = true;
    }
    if (isSet (countJumpArmed) && ! countIn->isActive())
    {
        clear (standaloneCountActive);
        if (countJumpCallback)
            countJumpCallback();
        fired = true;
    }
    return 0;
}

void MultiBusRouter::logPostPauseDiag (const juce::AudioBuffer<float>& dest, int start, int n, Path path)
{
    if (! logCallback || transport == nullptr || transport->isPlaying())
        return;

    ++postPauseCallbacks;
    if (postPauseCallbacks % 100 != 0 || ! verboseDiagnostics.load())
        return;

    AudioThreadLog::Record record;
    record.kind = AudioThreadLog::Kind::postPauseDiag;
    record.sink = logSink;
    record.ints[0] = postPauseCallbacks;
    record.reals[0] = regionPeak (dest, start, n, dest.getNumChannels());
    record.reals[1] = masterGain.load();
    record.setName (path == Path::split ? "SPLIT" : path == Path::fast ? "FAST" : "CUSTOM");
    AudioThreadLog::shared().push (record);
}

void MultiBusRouter::routeAdd (const juce::AudioBuffer<float>& from, int n, juce::AudioBuffer<float>& dest, int destStart,
                               int firstChannel, bool stereo, int destChannels, const float* gains) noexcept
{
    if (n <= 0 || from.getNumChannels() < 1)
        return;
    const int right = juce::jmin (1, from.getNumChannels() - 1);

    if (gains != nullptr)
    {
        // Each sample at its own level (the next song's fade-in).
        const auto add = [&] (int to, int channel, float scale)
        {
            auto* out = dest.getWritePointer (to, destStart);
            const auto* in = from.getReadPointer (channel);
            for (int i = 0; i < n; ++i)
                out[i] += in[i] * gains[i] * scale;
        };
        if (stereo)
        {
            if (firstChannel >= 0 && firstChannel < destChannels)
                add (firstChannel, 0, 1.0f);
            if (firstChannel + 1 >= 0 && firstChannel + 1 < destChannels)
                add (firstChannel + 1, right, 1.0f);
        }
        else if (firstChannel >= 0 && firstChannel < destChannels)
        {
            add (firstChannel, 0, 0.5f);
            add (firstChannel, right, 0.5f);
        }
        return;
    }

    if (stereo)
    {
        if (firstChannel >= 0 && firstChannel < destChannels)
            dest.addFrom (firstChannel, destStart, from, 0, 0, n);
        if (firstChannel + 1 >= 0 && firstChannel + 1 < destChannels)
            dest.addFrom (firstChannel + 1, destStart, from, right, 0, n);
    }
    else if (firstChannel >= 0 && firstChannel < destChannels)
    {
        dest.addFrom (firstChannel, destStart, from, 0, 0, n, 0.5f);
        dest.addFrom (firstChannel, destStart, from, right, 0, n, 0.5f);
    }
}

void MultiBusRouter::resampleLinear (const float* x, int m, float* y, int n, double r, SrcState& s) noexcept
{
    if (n <= 0)
        return;
    if (m <= 0)
    {
        juce::FloatVectorOperations::clear (y, n);
        return;
    }

    const int offset = s.hasCarry ? 1 : 0;
    const int length = m + offset;
    auto v = [&] (int k) noexcept { return (s.hasCarry && k == 0) ? s.carry : x[k - offset]; };

    double p = s.phase;
    for (int j = 0; j < n; ++j)
    {
        const int i = (int) p;
        const auto f = (float) (p - i);
        if (i + 1 < length)
            y[j] = v (i) + (v (i + 1) - v (i)) * f;
        else if (i < length)
            y[j] = v (i);
        else
            y[j] = 0.0f;
        p += r;
    }

    const double e = n * r + s.phase;
    const int c = (int) std::floor (e);
    s.phase = e - c;
    const int index = c - offset;
    if (index >= 0 && index < m)
    {
        s.carry = x[index];
        s.hasCarry = true;
    }
    else
    {
        s.carry = 0.0f;
        s.hasCarry = false;
    }
}
} // namespace quorvelle
