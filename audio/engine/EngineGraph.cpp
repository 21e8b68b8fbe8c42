/*
 * Wires the playback chains into one pull graph that ends at the router, and carries later changes
 * of state into it. The router's main source is the master transport, which reads back through the
 * song resampler, split router, loop region, music mixer, gain and crossfade to the group mixer
 * and the buses. Click, cue, pads and count-in reach the router beside that path as direct
 * sources. The stages hold raw pointers to one another, so build has to run first, and
 * installSongResampler has to follow before the transport has a source. Changes due at a song
 * switch are staged behind atomic flags and taken by exchange.
 */
#include "audio/engine/EngineGraph.h"

#include "audio/graph/AudioThreadLog.h"
#include "audio/loading/LoadedTrack.h"

#include "audio/engine/Routing.h"
#include "core/StemRoles.h"
#include "platform/ThreadLaunch.h"

#include <vector>

namespace quorvelle
{
// The order matters: a stage is constructed on the raw pointer of the one it reads, so that one
// must exist already. The links come by value because bindRouter moves callbacks out of them; the
// steps before it copy what they need, and the steps after it use none.
void EngineGraph::build (Links links)
{
    buildClickChain (links);
    buildCueChain (links);
    buildBuses (links.stretchBypassed);
    buildMusicPath (links);
    buildPadChain();
    buildCountSources (links);
    bindRouter (links);
    addRouterSources();
    player.setSource (router.get());
}

// Builds the first half of the click chain, the metronome and its volume stage. buildMusicPath
// adds the bus gain and the tap on top, so this must run before it.
void EngineGraph::buildClickChain (const Links& links)
{
    metronome = std::make_unique<MetronomeAudioSource>();
    metronome->logCallback = links.log;
    metronome->deviceRateChangedFlag = &flags.deviceRateChangedDuringClickSection;
    metronome->transportPlayingFlag = &flags.playbackGate;
    metronome->countInRunningFlag = &flags.countInRunning;
    metronome->blockObserver = links.clickBlockRendered;
    metronome->blockPrologue = links.clickBlockStarting;
    metronomeVolumeGain = std::make_unique<SmoothedGainAudioSource> (metronome.get());
    metronomeVolumeGain->setGain (links.metronomeGain, 0.02f);
    // The same flag goes to the metronome and to this gain, so a count-in reaches the click at
    // both stages without a call from outside.
    metronomeVolumeGain->setMuteFlag (&flags.countInRunning);
}

// Mirrors the click chain with one difference: the volume stage gets no mute flag, so a count-in
// reaches the cues only through the flag the cue source itself reads.
void EngineGraph::buildCueChain (const Links& links)
{
    cue = std::make_unique<CueAudioSource>();
    cue->logCallback = links.log;
    cue->songTimeSource = &flags.songTimeSeconds;
    cue->clickSectionActiveFlag = &flags.cueClickSectionFlag;
    cue->transportPlayingFlag = &flags.playbackGate;
    cue->countInRunningFlag = &flags.countInRunning;
    cueVolumeGain = std::make_unique<SmoothedGainAudioSource> (cue.get());
    cueVolumeGain->setGain (links.guideGain, 0.02f);
}

void EngineGraph::buildBuses (bool stretchBypassed)
{
    // The map sorts by name, so the buses end up in name order whatever order the categories have.
    for (int i = 0; i < 16; ++i)
    {
        const auto name = busCategoryNames()[i];
        auto bus = std::make_unique<GroupBus>();
        // The stretchers come from the builder when live stretch is first asked for: start-up
        // neither waits for them nor holds their memory.
        bus->createChain (name, ! core::isUnpitchedBusGroup (name.toStdString()), StretchAudioSource::Setup::byOwner);
        bus->stretch->bypass = stretchBypassed;
        groupBuses[name] = std::move (bus);
    }
    // A second pass over the finished map, so mixer inputs and ahead work are registered in the
    // same name order. The pool gets raw pointers into the buses, and these stay valid because no
    // bus is added or replaced after build.
    std::vector<BusRenderPool::AheadWork*> aheadWork;
    for (auto& [name, bus] : groupBuses)
    {
        // The mixer is given the address of the bypass setting, not its present value, so later
        // writes by setBusesBypass and takeBypassAtSongSwitch reach it without another call.
        groupMixer.addInputSource (bus->tap.get(), &bus->stretch->bypass);
        aheadWork.push_back (bus->ahead.get());
        bus->ahead->setRenderPool (&renderPool);
    }
    groupMixer.setRenderPool (&renderPool);
    renderPool.setAheadWork (std::move (aheadWork));
}

// The music from the group mixer to the split router, with the click and cue bus stages and taps.
void EngineGraph::buildMusicPath (const Links& links)
{
    musicCrossfade = std::make_unique<MusicCrossfadeSource> (&groupMixer);
    musicGain = std::make_unique<CosineSmoothedGainAudioSource> (musicCrossfade.get());

    // Click and cue each pass two gains in series: the volume stage, which starts at the level
    // from the links, and this bus stage, which starts at unity. Changing one leaves the other's
    // setting alone.
    metronomeBusGain = std::make_unique<SmoothedGainAudioSource> (metronomeVolumeGain.get());
    metronomeBusGain->setGain (1.0f, 0.02f);
    cueBusGain = std::make_unique<SmoothedGainAudioSource> (cueVolumeGain.get());
    cueBusGain->setGain (1.0f, 0.02f);
    metronomeTap = std::make_unique<TapAudioSource> (metronomeBusGain.get());
    cueTap = std::make_unique<TapAudioSource> (cueBusGain.get());

    musicMixer.addInputSource (musicGain.get());
    // The loop region sits after the music mixer, so a jump moves the whole music path at once.
    // Click and cues lie outside it and have to be moved separately, as setMetronomePendingSeek
    // and setCuePendingSeek do.
    loopRegion = std::make_unique<LoopRegionSource> (&musicMixer);
    // The router learns where inside its block the song moved (the sync outputs locate there).
    loopRegion->onPositionJump = [this, jumped = links.positionJump] (int64_t position, double rate, int samplesFromThere)
    {
        // Converts song samples to device samples: 441 samples at 44100 Hz are 0.01 s, which is
        // 480 samples on a 48000 Hz device. The rate test keeps the division from a zero rate, and
        // the null test covers the time before bindRouter, which creates the router after this
        // callback is set.
        if (router != nullptr && rate > 0.0)
            router->noteSongJump ((int) std::lround (samplesFromThere / rate * router->getDeviceSampleRate()));
        if (jumped)
            jumped (position, rate, samplesFromThere);
    };

    splitRouter = std::make_unique<SplitRouterSource> (loopRegion.get());
    // The split router is told which bus taps are monitored. A name without a bus is skipped, so
    // the lookup needs the buses built first.
    for (const auto* monitored : { "click", "guide" })
        if (auto* bus = getGroupBus (monitored); bus != nullptr && bus->tap != nullptr)
            splitRouter->monitorTaps.push_back (bus->tap.get());
}

// The pads go from their own mixer through filter, master gain and bus gain to a tap, and never
// enter the music mixer. Music gain, loop jumps and the song resampler therefore don't touch them.
void EngineGraph::buildPadChain()
{
    padFilter = std::make_unique<FilteredAudioSource> (&padMixer);
    // The two cutoffs start at the edges of the audible band, 20 kHz and 20 Hz, so the filter
    // leaves the pads practically unchanged until someone moves them.
    padFilter->lowPassCutoff = 20000.0f;
    padFilter->highPassCutoff = 20.0f;
    padMasterGain = std::make_unique<SimpleSmoothedGainAudioSource> (padFilter.get());
    padMasterGain->setGain (1.0f, 0.02f);
    padBusGain = std::make_unique<SimpleSmoothedGainAudioSource> (padMasterGain.get());
    padBusGain->setGain (1.0f, 0.02f);
    padTap = std::make_unique<SimpleTapAudioSource> (padBusGain.get());
}

// These sources have no gain or tap stage of their own; addRouterSources hands them to the router
// directly.
void EngineGraph::buildCountSources (const Links& links)
{
    countIn = std::make_unique<CountInAudioSource>();
    countIn->countInState = links.countInState;
    countIn->logCallback = links.log;
    countOverlay = std::make_unique<OverlaySampleSource>();
    countOverlayClick = std::make_unique<OverlaySampleSource>();
    countOverlayGuide = std::make_unique<OverlaySampleSource>();
    for (auto& player : countOverlayRouted)
        player = std::make_unique<OverlaySampleSource>();
}

// Takes the links by non-const reference because it moves the router's callbacks out of them.
// Nothing may read those callbacks from the links afterwards.
void EngineGraph::bindRouter (Links& links)
{
    router = std::make_unique<MultiBusRouter>();
    router->logCallback = links.log;
    // One transport fills three roles in the router. It has no source yet at this point;
    // installSongResampler supplies it.
    router->mainSource = &masterTransport;
    router->transport = &masterTransport;
    router->songTransport = &masterTransport;
    router->countInState = links.countInState;
    router->sessionPresent = &flags.sessionPresent;
    router->standaloneCountActive = &flags.standaloneCountInActive;
    router->countJumpArmed = links.countJumpArmed;
    router->songHandoff = links.handoff;
    router->renderPool = &renderPool;
    // Set before any device runs and never reassigned: they run on the audio thread.
    router->countJumpCallback = std::move (links.countJumpEnd);
    router->blockStartCallback = std::move (links.blockStart);
    router->renderingStoppedCallback = std::move (links.renderingStopped);
    router->songStoppedCallback = std::move (links.songStopped);
    // The stretch stages tell the router's count of each block they render silent for lateness.
    for (auto& [name, bus] : groupBuses)
        bus->stretch->lateSilence = &router->lateSilence;
    // The links' blockRendered must be set, since the wrapper calls it without the test that
    // positionJump gets.
    router->blockRenderedCallback = [this, rendered = std::move (links.blockRendered)]
    {
        // Runs before the dispatch, so what the engine changes at a block's end is in place when
        // the workers start on the next block.
        rendered();
        // The buses that render ahead get the next block's work while the device plays this one.
        renderPool.dispatchAhead();
    };
}

// Registers sources under the names by which the router is addressed later. The monitor marks use
// the same strings, so renaming a source means changing both lines. Pads, count-in, the main count
// overlay and the routed overlays get no monitor mark here.
void EngineGraph::addRouterSources()
{
    for (auto& [name, bus] : groupBuses)
        router->addBus (name, bus->tap.get());

    router->setMonitor ("click", true);
    router->setMonitor ("guide", true);
    router->addDirectSource ("metronomeTap", metronomeTap.get());
    router->setMonitor ("metronomeTap", true);
    router->addDirectSource ("cueTap", cueTap.get());
    router->setMonitor ("cueTap", true);
    router->addDirectSource ("pads", padTap.get());
    router->addDirectSource ("countIn", countIn.get());
    router->addDirectSource ("countOverlay", countOverlay.get());
    router->addDirectSource ("countOverlayClick", countOverlayClick.get());
    router->setMonitor ("countOverlayClick", true);
    router->addDirectSource ("countOverlayGuide", countOverlayGuide.get());
    router->setMonitor ("countOverlayGuide", true);
    for (size_t i = 0; i < countOverlayRouted.size(); ++i)
        router->addDirectSource (routedOverlayName (i), countOverlayRouted[i].get());
}

// Names count from one while the index counts from zero: index 0 gives countOverlayRouted1 and
// index 2 gives countOverlayRouted3.
juce::String EngineGraph::routedOverlayName (size_t index)
{
    return "countOverlayRouted" + juce::String ((int) index + 1);
}

// Members are destroyed in reverse order of declaration, so the router goes before the player and
// the song resampler before the transport. Both holders must let go here, or they would be left
// with pointers to destroyed objects.
EngineGraph::~EngineGraph()
{
    player.setSource (nullptr);
    platform::endThreadUnforced (masterReadAhead, 1000, "AudioEngine:");
    masterTransport.setSource (nullptr);
}

// Uses find because the map's index operator would insert an empty bus for an unknown name. The
// caller gets null in that case, and otherwise a pointer the graph still owns.
GroupBus* EngineGraph::getGroupBus (const juce::String& name) const
{
    const auto found = groupBuses.find (name);
    return found != groupBuses.end() ? found->second.get() : nullptr;
}

void EngineGraph::attachStem (const LoadedTrack& track)
{
    if (auto* bus = getGroupBus (track.bus); bus != nullptr && track.tap != nullptr)
    {
        // A tag of 0 means none yet. With the gate at 7 the track is given 7 and keeps it, so
        // attaching it again after the gate has moved to 8 still gates it by 7.
        if (track.songTag == 0)
            track.songTag = songGate.heard.load();
        // The gate is set before the tap joins the mixer; the other way round, a block rendered in
        // between could pull the stem ungated.
        track.tap->setSongGate (&songGate.heard, track.songTag);
        bus->mixer.addInputSource (track.tap.get());
    }
}

// Only the mixer input is removed. The track keeps its tag, so a later attachStem puts it back
// under the same song.
void EngineGraph::detachStem (const LoadedTrack& track)
{
    if (auto* bus = getGroupBus (track.bus); bus != nullptr && track.tap != nullptr)
        bus->mixer.removeInputSource (track.tap.get());
}

//==============================================================================
void EngineGraph::setRouterSessionRate (double rate) noexcept { router->sessionSampleRate = rate; }

void EngineGraph::setRouterOffline (bool offline) noexcept { router->offline = offline; }

void EngineGraph::setRouterSplitMonitor (bool enabled) noexcept { router->splitMonitor = enabled; }

// Reads and clears in one atomic step, so an enable arriving from another thread is either
// reported here or left standing, not lost between a load and a store.
bool EngineGraph::takeRouterSplitMonitor() noexcept { return router->splitMonitor.exchange (false); }

void EngineGraph::setMetronomeLatencyCompensation (bool on) noexcept { metronome->latencyCompensation = on; }

void EngineGraph::setMetronomeLoopEndBoundary (double songTime) noexcept { metronome->loopEndBoundary = songTime; }

void EngineGraph::setMetronomeJumpBoundary (double songTime) noexcept { metronome->jumpBoundary = songTime; }

void EngineGraph::setMetronomePendingSeek (double songTime, double tailSeconds) noexcept
{
    metronome->pendingSeekSeconds = songTime;
    metronome->pendingSeekTailSeconds = tailSeconds;
}

void EngineGraph::setCuePendingSeek (double transportSeconds) noexcept { cue->pendingSeekSeconds = transportSeconds; }

void EngineGraph::setCountInTiming (double bpm, int numerator, int denominator, double outputSampleRate, double voiceSampleRate) noexcept
{
    countIn->bpm = bpm;
    countIn->numerator = numerator;
    countIn->denominator = denominator;
    // The speed follows the voice rate: a ratio left from the rate the source was prepared with
    // would play samples already at the device rate slowed down (44.1 kHz against 48 kHz).
    if (outputSampleRate > 0.0)
        countIn->setRates (outputSampleRate, voiceSampleRate);
    else
        countIn->voiceSampleRate = voiceSampleRate;
    // The count clicks with the metronome's selected sound.
    const auto clicks = metronome->getSelectedClicks();
    // The pair is fetched at this call, so another sound selected in the metronome reaches the
    // count-in when the timing is next set.
    countIn->clickHighRef = clicks.high;
    countIn->clickLowRef = clicks.low;
}

void EngineGraph::setCountInRendering (bool clicks, bool voice) noexcept
{
    countIn->renderClicks = clicks;
    countIn->renderVoice = voice;
}

// Binds a pointer into the cue source, so both must have been built. The graph owns the two and
// keeps them until it is destroyed.
void EngineGraph::bindCountInCueSamples() noexcept { countIn->cueSamplesRef = &cue->getCueSampleBank(); }

void EngineGraph::setCountInSubdivisionLevels (float eighth, float sixteenth) noexcept
{
    // Indices 2 and 3 are the eighth and sixteenth levels; the entries below them are left as they
    // are.
    countIn->clickLevels[2].store (eighth);
    countIn->clickLevels[3].store (sixteenth);
}

void EngineGraph::setBusesBypass (bool bypass, int aheadSamples)
{
    for (auto& [name, bus] : groupBuses)
    {
        bus->stretch->bypass = bypass;
        bus->ahead->setAheadSamples (aheadSamples);
    }
}

// The exchange lets exactly one side win: if unstageBypassAtSongSwitch cleared the flag first,
// this does nothing, and if this ran first, the unstage answers false. It can only turn the bypass
// on; turning it off goes through setBusesBypass.
void EngineGraph::takeBypassAtSongSwitch() noexcept
{
    if (! bypassAtSongSwitch.exchange (false))
        return;
    // What the stages hold belongs to the song before; the switch's seek drops it.
    for (auto& [name, bus] : groupBuses)
    {
        bus->stretch->bypass = true;
        bus->ahead->passThroughFromNextPull();
    }
    if (router != nullptr)
        router->setSongLockedDelay (0);
}

// The flag is stored last with release order and pairs with the acquire exchange in
// takeRateAtSongSwitch. A thread that sees it set therefore also sees this rate and ratio; storing
// it earlier could hand over values from a previous staging.
void EngineGraph::stageRateAtSongSwitch (double songRate, double ratio) noexcept
{
    songRateAtSwitch.store (songRate);
    ratioAtSwitch.store (ratio);
    rateAtSongSwitch.store (true, std::memory_order_release);
}

void EngineGraph::stageTimingAtSongSwitch (SongTimingUpdate click, SongTimingUpdate cues)
{
    if (metronome != nullptr)
        metronome->stageSongTiming (std::move (click));
    if (cue != nullptr)
        cue->stageSongTiming (std::move (cues));
    // Raised only after both sources hold their update, so the taker can't find one staged and the
    // other not.
    timingAtSongSwitch.store (true, std::memory_order_release);
}

void EngineGraph::unstageTimingAtSongSwitch()
{
    // If the flag is already down, the switch has taken the timing or none was staged, and the
    // sources must not be told to withdraw it.
    if (! timingAtSongSwitch.exchange (false))
        return;
    if (metronome != nullptr)
        metronome->withdrawSongTiming();
    if (cue != nullptr)
        cue->withdrawSongTiming();
}

// Applies the click's and the cues' timing in the same call, so both change songs at the same
// block. A second call without new staging returns at once.
void EngineGraph::takeTimingAtSongSwitch() noexcept
{
    if (! timingAtSongSwitch.exchange (false, std::memory_order_acquire))
        return;
    if (metronome != nullptr)
        metronome->applyStagedSongTiming();
    if (cue != nullptr)
        cue->applyStagedSongTiming();
}

// Doesn't look at the flag: it clears up after a take, which has already lowered it.
void EngineGraph::collectTimingAtSongSwitch()
{
    if (metronome != nullptr)
        metronome->collectSongTiming();
    if (cue != nullptr)
        cue->collectSongTiming();
}

// Hands the staged rate to the resampler, loop region and router together. With 48000 staged, the
// loop region and router get 48000 and the caller does too; the next call returns 0. Since 0 means
// nothing staged, a staged rate must be positive.
double EngineGraph::takeRateAtSongSwitch() noexcept
{
    if (! rateAtSongSwitch.exchange (false, std::memory_order_acquire))
        return 0.0;
    const auto songRate = songRateAtSwitch.load();
    if (auto* resampler = songResampler.get())
        resampler->setRatio (ratioAtSwitch.load());
    if (loopRegion != nullptr)
        loopRegion->setSampleRate (songRate);
    if (router != nullptr)
        setRouterSessionRate (songRate);
    return songRate;
}

void EngineGraph::setBusesStretchRate (float ratio) noexcept
{
    for (auto& [name, bus] : groupBuses)
        bus->stretch->rate = ratio;
}

// Unpitched buses are pinned to 0: a call with 2 shifts the pitched buses by 2 semitones and
// leaves the others at their own pitch.
void EngineGraph::setBusesSemitones (float semitones) noexcept
{
    for (auto& [name, bus] : groupBuses)
        bus->stretch->semitones = bus->pitched ? semitones : 0.0f;
}

void EngineGraph::setBusesKeepStateOnSeek (bool keep) noexcept
{
    for (auto& [name, bus] : groupBuses)
        if (bus->stretch != nullptr)
            bus->stretch->keepStateOnSeek = keep;
}
void EngineGraph::setBusesLeadInOnSeek (bool leadIn) noexcept
{
    // The song-locked delay the switch brings waits for the lead-in too.
    if (router != nullptr)
        router->holdSongLockedDelayForLead (leadIn);
    for (auto& [name, bus] : groupBuses)
        if (bus->stretch != nullptr)
            bus->stretch->leadInOnSeek = leadIn;
}

void EngineGraph::seekToLanding (int64_t transportSample) noexcept
{
    if (loopRegion == nullptr)
        return;
    // Cleared before the seek is requested, so the stretchers already know to drop their state
    // when the jump reaches them.
    setBusesKeepStateOnSeek (false);
    loopRegion->requestSeek (transportSample);
}

void EngineGraph::auditLine (const char* line) const noexcept
{
    AudioThreadLog::Record record;
    record.sink = auditSink;
    record.setName (line);
    AudioThreadLog::shared().push (record);
}
// The new resampler is prepared before the transport sees it, and the transport is switched before
// the member is reassigned. That assignment destroys the old resampler, which by then nothing in
// the transport points to.
void EngineGraph::installSongResampler (double ratio, double deviceRate)
{
    auto resampler = std::make_unique<ZeroLatencyResamplingSource> (splitRouter.get(), ratio, 2);
    resampler->prepareToPlay (1024, deviceRate);
    masterTransport.setSource (resampler.get()); // no read-ahead, no rate correction, no listener
    songResampler = std::move (resampler);
    // After the first song the player usually holds the router already; the test avoids setting
    // the same source again.
    if (player.getCurrentSource() != router.get())
        player.setSource (router.get());
}

// Detaches before destroying, for the same reason as in installSongResampler. Afterwards
// getSongResampler returns null, and takeRateAtSongSwitch skips the ratio.
void EngineGraph::removeSongResampler()
{
    masterTransport.setSource (nullptr);
    songResampler.reset();
}
} // namespace quorvelle
