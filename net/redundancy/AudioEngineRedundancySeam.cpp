/*
 * Lets the redundancy engine observe and drive the audio engine. State is read and the standby
 * gain stored directly, while play, pause and seek are handed to the transport runner as closures.
 * Without an engine the state is a default one, the gain call returns false and the commands do
 * nothing.
 */
#include "audio/engine/EngineHandle.h"
#include "audio/graph/MultiBusRouter.h"
#include "audio/transport/Transport.h"
#include "net/redundancy/RedundancyEngine.h"
#include "net/redundancy/RedundancyEngineSeam.h"

namespace quorvelle
{
RedundancyEngine::RedundancyEngine (EngineHandle* engine, TransportRunner runTransport)
    : RedundancyEngine (std::make_unique<AudioEngineRedundancySeam> (engine, std::move (runTransport)))
{
}

RedundancyEngineSeam::State AudioEngineRedundancySeam::readState() const
{
    State state;
    if (engine == nullptr)
        return state;
    // An emptied id makes the control link send no song sync.
    if (! engine->copyActiveSongId (state.songId.data(), state.songId.size()))
        state.songId[0] = 0;
    const auto transport = engine->getTransportSnapshot();
    state.bpm = transport.bpm;
    // 96000 samples at 48000 Hz give 2.0 s; the check avoids dividing by zero.
    state.positionSeconds = transport.sampleRate > 0.0 ? (double) transport.positionSamples / transport.sampleRate : 0.0;
    state.playing = transport.playing;
    return state;
}

bool AudioEngineRedundancySeam::setOutputGain (float gain)
{
    if (engine == nullptr)
        return false;
    engine->getRouter().standbyGain.store (gain);
    return true;
}

void AudioEngineRedundancySeam::play()
{
    // Captures the engine pointer, not this object.
    if (engine != nullptr)
        runTransport ([e = engine] { e->play (PlayRequest {}); });
}

void AudioEngineRedundancySeam::pause()
{
    if (engine != nullptr)
        runTransport ([e = engine] { e->pause(); });
}

void AudioEngineRedundancySeam::seek (double positionSeconds)
{
    if (engine != nullptr)
        runTransport ([e = engine, positionSeconds] { e->seek (positionSeconds); });
}
} // namespace quorvelle
