/*
 * Runs one stereo ring per lane, all with the same delay, inside one shared buffer. In each block
 * beginBlock settles the length, then process writes a lane's input at its write position and
 * reads back from the delay behind it. A change of length empties every ring and restarts the
 * positions, and lead can then fill the gap before the lane is processed. Each lane keeps its own
 * write position, so it is meant to pass through process once per block.
 */
#include "audio/graph/DirectSourceDelay.h"

namespace quorvelle
{
int DirectSourceDelay::laneFor (const juce::String& name)
{
    // The position in this table is the lane number, so the first two entries must stay in step
    // with clickLane and cueLane.
    static const char* const songLocked[numLanes] = { "metronomeTap",      "cueTap",
                                                      "countIn",           "countOverlay",
                                                      "countOverlayClick", "countOverlayGuide",
                                                      "countOverlayRouted1", "countOverlayRouted2",
                                                      "countOverlayRouted3" };
    for (int lane = 0; lane < numLanes; ++lane)
        if (name == songLocked[lane])
            return lane;
    return -1;
}

void DirectSourceDelay::prepare (int maxDelaySamples, int maxBlockSamples)
{
    capacity = juce::jmax (0, maxDelaySamples);
    // The extra block is needed because process writes before it reads. With a capacity of 1000
    // and blocks of 512 the ring holds 1512: writing 512 samples at w ends just before w + 512,
    // which is where the read 1000 samples back begins.
    ringLength = capacity > 0 ? capacity + juce::jmax (1, maxBlockSamples) : 0;
    rings.setSize (2 * numLanes, juce::jmax (1, ringLength), false, true, false);
    rings.clear();
    writePositions.fill (0);
    leadWritten.fill (0);
    applied.store (juce::jmin (requested.load(), capacity));
}

void DirectSourceDelay::release()
{
    rings.setSize (0, 0);
    // A zero ring length turns lead and process into no-ops. The requested delay is kept, so the
    // next prepare applies it again.
    ringLength = capacity = 0;
    applied.store (0);
}

void DirectSourceDelay::beginBlock() noexcept
{
    // Returns before the clear request is consumed, so that request stays pending while held.
    if (heldForLead.load (std::memory_order_relaxed))
        return;
    const auto wanted = juce::jmin (requested.load (std::memory_order_relaxed), capacity);
    const bool emptied = clearRequested.exchange (false);
    if (wanted == applied.load (std::memory_order_relaxed) && ! emptied)
        return;
    applied.store (wanted, std::memory_order_relaxed);
    rings.clear();
    writePositions.fill (0);
    leadWritten.fill (0);
}

void DirectSourceDelay::applyNow() noexcept
{
    heldForLead.store (false);
    applied.store (juce::jmin (requested.load (std::memory_order_relaxed), capacity), std::memory_order_relaxed);
    // The rings are emptied here anyway; a clear left pending would make the next beginBlock wipe
    // the samples led in after this call.
    clearRequested.store (false);
    rings.clear();
    writePositions.fill (0);
    leadWritten.fill (0);
}

void DirectSourceDelay::lead (int lane, const juce::AudioBuffer<float>& buffer, int n) noexcept
{
    if (lane < 0 || lane >= numLanes || ringLength <= 0)
        return;
    auto& write = writePositions[(size_t) lane];
    // Never more than the delay: what the lane writes next must not reach what it reads.
    n = juce::jmin (n, applied.load (std::memory_order_relaxed) - leadWritten[(size_t) lane]);
    if (n <= 0)
        return;
    for (int channel = 0; channel < 2; ++channel)
    {
        auto* ring = rings.getWritePointer (2 * lane + channel);
        const auto* samples = buffer.getReadPointer (juce::jmin (channel, buffer.getNumChannels() - 1));
        for (int i = 0; i < n; ++i)
            ring[(write + i) % ringLength] = samples[i];
    }
    // Moving the write position is what places the lead in front of the next block. With a delay
    // of 1000 and 600 samples led in, process first reads 400 zeros and then the lead.
    write = (write + n) % ringLength;
    leadWritten[(size_t) lane] += n;
}

void DirectSourceDelay::process (int lane, juce::AudioBuffer<float>& buffer, int n) noexcept
{
    const auto delay = applied.load (std::memory_order_relaxed);
    // A block longer than the prepared one passes through undelayed, since writing it could
    // overwrite samples still to be read.
    if (delay <= 0 || lane < 0 || lane >= numLanes || ringLength <= 0 || n > ringLength - capacity)
        return;

    auto& write = writePositions[(size_t) lane];
    for (int channel = 0; channel < 2; ++channel)
    {
        auto* ring = rings.getWritePointer (2 * lane + channel);
        auto* samples = buffer.getWritePointer (juce::jmin (channel, buffer.getNumChannels() - 1));
        // In first (the ring holds delay + block samples), then out from `delay` behind.
        for (int i = 0; i < n; ++i)
            ring[(write + i) % ringLength] = samples[i];
        auto read = write - delay;
        if (read < 0)
            read += ringLength;
        for (int i = 0; i < n; ++i)
            samples[i] = ring[(read + i) % ringLength];
        // With one channel, a second pass would delay the already delayed samples again.
        if (buffer.getNumChannels() < 2)
            break;
    }
    write = (write + n) % ringLength;
}
} // namespace quorvelle
