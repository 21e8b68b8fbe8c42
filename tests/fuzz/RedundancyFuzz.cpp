// The redundancy link as the other machine of the pair (or anything else on the LAN) meets it: the
// discovery, heartbeat and position datagrams, and the control connection's byte stream, read by
// the link's own decoders, then looked at as the link's threads look at them.
//
// Input: one byte choosing the road (mod 4: discovery, heartbeat, position, control); for the
// datagrams, one byte choosing whether the own auth is the datagram's (so that it is accepted) or
// a PIN's, then the datagram; for the control stream, four bytes of the own auth, then pieces of
// the stream, each a length byte and that many bytes (the reads of the control thread).

#include "FuzzSupport.h"

#include "net/redundancy/RedundancyWire.h"
#include "platform/Utf8Text.h"
#include "platform/VarNumber.h"

#include <cmath>
#include <cstring>

namespace redundancy = quorvelle::redundancy;

namespace
{
uint32_t u32At (const uint8_t* p)
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

void readControlStream (const uint8_t* data, size_t size)
{
    if (size < 4)
        return;
    const auto auth = u32At (data);
    data += 4;
    size -= 4;
    redundancy::FrameDecoder decoder;
    while (size > 0)
    {
        const size_t piece = std::min<size_t> (size - 1, data[0] == 0 ? 4096 : data[0]);
        decoder.append (data + 1, piece);
        data += 1 + piece;
        size -= 1 + piece;
        for (;;)
        {
            std::string text;
            const auto result = decoder.next (text);
            if (result == redundancy::FrameDecoder::Result::needMore)
                break;
            if (result == redundancy::FrameDecoder::Result::invalid)
                return; // the control thread closes the link
            const auto received = redundancy::readControlMessage (text, auth);
            const auto& m = received.message;
            juce::ignoreUnused (m.getProperty ("songId", {}).toString(), m.getProperty ("title", {}).toString(),
                                m.getProperty ("manifest", {}).toString(), quorvelle::platform::numberOf (m.getProperty ("bpm", 0.0)),
                                quorvelle::platform::numberOf (m.getProperty ("position", 0.0)), (bool) m.getProperty ("isPlaying", false));
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    quorvelle::fuzz::quietProcess();
    if (size < 2)
        return 0;
    const auto road = data[0] % 4;
    if (road == 3)
    {
        readControlStream (data + 1, size - 1);
        return 0;
    }

    const bool ownAuthMatches = (data[1] & 1) != 0;
    const auto* datagram = data + 2;
    const auto length = std::min<size_t> (size - 2, redundancy::datagramReadSize);
    const auto pinAuth = redundancy::authFromPin ("4821");
    const auto authAt = [&] (size_t offset) { return ownAuthMatches && length >= offset + 4 ? u32At (datagram + offset) : pinAuth; };

    if (road == 0)
    {
        if (const auto info = redundancy::decodeDiscovery (datagram, length, authAt (48)))
        {
            const auto peerId = quorvelle::platform::textFromBytes (info->peerId);
            for (const char* preference : { "auto", "primary", "standby" })
                juce::ignoreUnused (redundancy::electRole (preference, redundancy::solo, info->role, "b7e1c2d4-0000-4000-8000-000000000001", peerId));
        }
    }
    else if (road == 1)
        juce::ignoreUnused (redundancy::isValidHeartbeat (datagram, length, authAt (4)));
    else if (const auto position = redundancy::decodePosition (datagram, length, authAt (0)))
    {
        // The standby seeks its transport to an accepted position: it must be a time a song can reach.
        if (! std::isfinite (position->positionSeconds) || std::abs (position->positionSeconds) > redundancy::maxPositionSeconds)
            __builtin_trap();
    }
    return 0;
}
