/*
 * Gathers reports on the running engine: a property object that covers device, song, tempo, loops,
 * pads, worker threads and machine, a tally of the memory held by samples, and the stretch rate of
 * the group buses that have a stretcher. Each method asks the engine's parts at the time of the
 * call and returns a fresh result, so nothing is kept between calls. The two byte counters at the
 * top serve the memory tally and take a null pointer as zero bytes, which lets the tally add up
 * buffers a track may not have.
 */
#include "audio/engine/EngineWiring.h"
#include "audio/loading/Transcoder.h"

namespace quorvelle
{
namespace
{
    // The cast on the channel count makes the whole product 64-bit, so a long buffer can't
    // overflow an int. Two channels of 48000 samples give 2 * 48000 * 4 = 384000 bytes. Only the
    // samples in use are counted, not spare capacity.
    int64_t floatBytes (const juce::AudioBuffer<float>* buffer)
    {
        return buffer != nullptr ? (int64_t) buffer->getNumChannels() * buffer->getNumSamples() * (int64_t) sizeof (float) : 0;
    }

    // Adds channel by channel because each one carries its own length. Two channels of 48000
    // samples give 2 * 48000 * 2 = 192000 bytes, half of what floatBytes gives for the same audio.
    int64_t int16Bytes (const std::vector<Int16ChannelData>* channels)
    {
        int64_t bytes = 0;
        if (channels != nullptr)
            for (const auto& channel : *channels)
                bytes += channel.numSamples * (int64_t) sizeof (int16_t);
        return bytes;
    }
} // namespace

// A reader must allow for absent keys: a value whose source object doesn't exist is left out, not
// sent as null or zero. The values are read one after another, so they don't form a picture of one
// single instant while other threads run.
juce::var AudioEngine::getNativeStateSnapshot()
{
    auto* state = new juce::DynamicObject();
    // The var takes a counted reference to the object, which keeps the raw pointer in `set` valid
    // until the return. It has to exist before anything else could take and drop a reference.
    juce::var result (state);
    const auto set = [state] (const char* key, const juce::var& value) { state->setProperty (key, value); };

    set ("deviceSampleRate", devices.getDeviceSampleRate());
    set ("sessionSampleRate", session.getSampleRate());
    // The device manager belongs to the start-up thread while it opens the device.
    auto* device = life.running.load() ? nullptr : devices.getDeviceManager().getCurrentAudioDevice();
    // With no open device, or while start-up still runs, the six keys below are missing;
    // deviceSampleRate above is set either way.
    if (device != nullptr)
    {
        set ("currentBufferSize", device->getCurrentBufferSizeSamples());
        set ("currentBitDepth", device->getCurrentBitDepth());
        set ("inputLatencySamples", device->getInputLatencyInSamples());
        set ("outputLatencySamples", device->getOutputLatencyInSamples());
        set ("deviceName", device->getName());
        set ("deviceTypeName", device->getTypeName());
    }
    // A device type can be current while no device is open, so driverName may be present when
    // deviceName is not.
    if (auto* type = life.running.load() ? nullptr : devices.getDeviceManager().getCurrentDeviceTypeObject())
        set ("driverName", type->getTypeName());
    set ("activeSongId", session.getActiveSongId());
    set ("currentLoadingSongId", session.currentLoadingSongId);
    set ("currentSongIdForStretch", loads.getCurrentSongIdForStretch());
    set ("originalBpm", transport.getOriginalBpm());
    set ("currentBpm", transport.getCurrentBpm());
    set ("currentSemitones", (double) liveStretch.getCurrentSemitones());
    set ("numTracksLoaded", (int) session.tracks.size());
    set ("hasPad1", pads.hasPlayingChain (1));
    set ("hasPad2", pads.hasPlayingChain (2));
    set ("continuePadActive", pads.continues (1));
    set ("continuePad2Active", pads.continues (2));
    set ("padCacheSize", pads.getPadCacheSize());
    set ("loopRegionActive", loops.loopRegionActive.load());
    set ("loopRegionStart", loops.loopRegionStart);
    set ("loopRegionEnd", loops.loopRegionEnd);
    set ("loopSeekPending", loops.loopSeekPending.load());
    set ("boundarySeekActive", loops.boundarySeekActive.load());
    set ("boundarySeekTriggerTime", loops.boundarySeekTriggerTime);
    set ("boundarySeekTargetPos", loops.boundarySeekTargetPos);
    set ("groupBusCount", (int) graph.getGroupBuses().size());
    juce::Array<juce::var> ids;
    for (const auto& [name, bus] : graph.getGroupBuses())
        ids.add (name);
    set ("groupBusIds", ids);
    set ("readAheadThreadRunning", graph.getMasterReadAhead().isThreadRunning());
    set ("padReadAheadThreadRunning", pads.isReadAheadRunning());
    // For the transcoder, the loader and the peak generator a missing key means that the object
    // doesn't exist, while false means that it exists and its thread isn't running.
    if (imports.getTranscoder() != nullptr)
        set ("transcoderRunning", imports.getTranscoder()->isThreadRunning());
    if (loads.getLoader() != nullptr)
        set ("trackLoaderRunning", loads.getLoader()->isThreadRunning());
    if (loads.peakGenerator != nullptr)
        set ("peakGeneratorRunning", loads.peakGenerator->isThreadRunning());
    set ("preloaderRunning", preloadSlot.getPreloader().isThreadRunning());
    set ("hasPreloadedSession", preloadSlot.hasPreloadedSession());
    // MemTotal in MiB, as the system reports it.
    set ("totalMemoryMb", juce::SystemStats::getMemorySizeInMegabytes());
    set ("numCpus", juce::SystemStats::getNumCpus());
    set ("cpuVendor", juce::SystemStats::getCpuVendor());
    set ("cpuModel", juce::SystemStats::getCpuModel());
    set ("cpuSpeedMhz", juce::SystemStats::getCpuSpeedInMegahertz());
    set ("osName", juce::SystemStats::getOperatingSystemName());
    return result;
}

// Counts sample data, not the objects around it. A track's `buffer` and 16-bit channels go to one
// total, its original and stretched buffers to another, so the two must be added to get what the
// tracks hold altogether.
AudioEngine::EngineMemoryUsage AudioEngine::getMemoryUsage() const
{
    EngineMemoryUsage usage;
    for (const auto& [id, track] : session.tracks)
    {
        usage.tracksBytes += floatBytes (track->buffer.get()) + int16Bytes (track->int16Channels.get());
        usage.tracksOrigBytes += floatBytes (track->originalBuffer.get()) + floatBytes (track->stretchedBuffer.get());
    }
    // There is one cue source, so its figure is assigned; the three overlays below share one total
    // and are added up, with empty slots skipped.
    if (graph.getCueSource() != nullptr)
        usage.cueBytes = graph.getCueSource()->getMemoryUsage();
    for (auto* overlay : { graph.countOverlaySlot().get(), graph.countOverlayClickSlot().get(), graph.countOverlayGuideSlot().get() })
        if (overlay != nullptr)
            usage.overlayBytes += overlay->getSampleBytes();
    // One query supplies both pad figures, so they belong to the same reading.
    const auto padUse = pads.getMemoryUse();
    usage.padsBytes += padUse.residentBytes;
    usage.padRingBytes += padUse.ringBytes;
    return usage;
}

// Buses without a stretcher are left out, so the result can be shorter than the bus list: match
// entries by name, not by index.
std::vector<AudioEngine::BusStretchRatio> AudioEngine::getBusStretchRatios() const
{
    std::vector<BusStretchRatio> ratios;
    for (const auto& [name, bus] : graph.getGroupBuses())
        if (bus->stretch != nullptr)
            ratios.push_back ({ name, bus->stretch->rate.load() });
    return ratios;
}
} // namespace quorvelle
