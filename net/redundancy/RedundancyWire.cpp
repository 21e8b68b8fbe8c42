#include "net/redundancy/RedundancyWire.h"

#include "platform/EventSink.h"
#include "platform/FrontEndHost.h"

#include <cmath>
#include <cstring>

namespace quorvelle::redundancy
{
namespace
{
void putU16 (uint8_t* out, uint16_t value)
{
    out[0] = (uint8_t) (value & 0xff);
    out[1] = (uint8_t) (value >> 8);
}

void putU32 (uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = (uint8_t) (value >> (8 * i));
}

void putU64 (uint8_t* out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = (uint8_t) (value >> (8 * i));
}

uint32_t getU32 (const uint8_t* in)
{
    return (uint32_t) in[0] | ((uint32_t) in[1] << 8) | ((uint32_t) in[2] << 16) | ((uint32_t) in[3] << 24);
}

uint64_t getU64 (const uint8_t* in)
{
    return (uint64_t) getU32 (in) | ((uint64_t) getU32 (in + 4) << 32);
}

int32_t tempoTimes100 (double bpm)
{
    const auto scaled = std::trunc (bpm * 100.0);
    if (! std::isfinite (scaled) || scaled > 2147483647.0 || scaled < -2147483648.0)
        return 0;
    return (int32_t) scaled;
}

juce::var tokenValue (uint32_t auth)
{
    return juce::var ((juce::int64) auth);
}

// The low 32 bits of a token as a 64-bit integer (the peer writes a JSON integer); a missing token
// counts as 0, other values convert as the framework converts them. A number no 64-bit integer
// holds has no bits and matches no auth (converting it would be undefined).
std::optional<uint32_t> tokenBits (const juce::var& token)
{
    if (token.isVoid())
        return 0u;
    if (token.isDouble())
    {
        const auto value = (double) token;
        if (! (value >= -9223372036854775808.0 && value < 9223372036854775808.0))
            return std::nullopt;
        return (uint32_t) (uint64_t) (juce::int64) value;
    }
    return (uint32_t) (uint64_t) (juce::int64) token;
}

bool isJsonSpace (char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where a JSON string that opens at `at` (its quote) ends: the index after its closing quote, or
// npos when the text ends first.
size_t endOfString (std::string_view text, size_t at)
{
    for (size_t i = at + 1; i < text.size(); ++i)
    {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// Where the value that starts at `at` ends, without checking what lies inside it: a string to its
// closing quote, an array or object to its matching bracket (brackets inside strings skipped), any
// other value at the next separator. npos when the text ends first or there is no value.
size_t endOfValue (std::string_view text, size_t at)
{
    if (at >= text.size())
        return std::string_view::npos;
    if (text[at] == '"')
        return endOfString (text, at);
    if (text[at] == '{' || text[at] == '[')
    {
        size_t depth = 0;
        for (size_t i = at; i < text.size(); ++i)
        {
            const char c = text[i];
            if (c == '"')
            {
                i = endOfString (text, i);
                if (i == std::string_view::npos)
                    return i;
                --i;
            }
            else if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
        }
        return std::string_view::npos;
    }
    size_t end = at;
    while (end < text.size() && ! isJsonSpace (text[end]) && text[end] != ',' && text[end] != '}' && text[end] != ']')
        ++end;
    return end == at ? std::string_view::npos : end;
}

struct MemberScan
{
    enum Outcome
    {
        notAnObject, // not a JSON object as far as the scan went
        absent,      // a whole object without the member
        found        // `value` is the member's value as written
    } outcome = notAnObject;
    std::string_view value;
};

// The value of the first member named `key` of the object that `text` holds, found by walking its
// top-level members without parsing them: the cost is a pass over the text up to that member.
// Keys written with escapes are decoded before they are compared.
MemberScan firstTopLevelMember (std::string_view text, std::string_view key)
{
    size_t at = 0;
    const auto skipSpace = [&] { while (at < text.size() && isJsonSpace (text[at])) ++at; };
    const auto next = [&] { skipSpace(); return at < text.size() ? text[at] : '\0'; };

    if (next() != '{')
        return {};
    ++at;
    if (next() == '}')
    {
        ++at;
        skipSpace();
        return { at == text.size() ? MemberScan::absent : MemberScan::notAnObject, {} };
    }
    for (;;)
    {
        if (next() != '"')
            return {};
        const auto keyEnd = endOfString (text, at);
        if (keyEnd == std::string_view::npos)
            return {};
        const auto written = text.substr (at + 1, keyEnd - at - 2);
        bool named = written == key;
        if (! named && written.find ('\\') != std::string_view::npos)
        {
            const auto decoded = platform::parseBoundedJson (text.substr (at, keyEnd - at), 1, 0, 0);
            if (! decoded)
                return {};
            named = decoded->toString().toStdString() == key;
        }
        at = keyEnd;
        if (next() != ':')
            return {};
        ++at;
        skipSpace();
        const auto valueEnd = endOfValue (text, at);
        if (valueEnd == std::string_view::npos)
            return {};
        if (named)
            return { MemberScan::found, text.substr (at, valueEnd - at) };
        at = valueEnd;
        const auto separator = next();
        ++at;
        if (separator == '}')
        {
            skipSpace();
            return { at == text.size() ? MemberScan::absent : MemberScan::notAnObject, {} };
        }
        if (separator != ',')
            return {};
    }
}

// A token's value as written, read as the parse of the whole message would read it. An array or
// object reads as 0, as it does there.
juce::var tokenFromLexeme (std::string_view lexeme)
{
    if (lexeme.empty() || lexeme.front() == '{' || lexeme.front() == '[')
        return juce::var (0);
    return platform::parseBoundedJson (lexeme, 1, 0, 0).value_or (juce::var (0));
}
} // namespace

uint32_t fnv1a32 (const void* data, size_t size) noexcept
{
    uint32_t hash = 0x811C9DC5u;
    const auto* bytes = static_cast<const uint8_t*> (data);
    for (size_t i = 0; i < size; ++i)
    {
        hash ^= bytes[i];
        hash *= 0x01000193u;
    }
    return hash;
}

uint32_t authFromPin (const juce::String& pin, HashFunction hash)
{
    if (pin.isEmpty())
        return 0;
    const auto utf8 = pin.toRawUTF8();
    const auto value = hash (utf8, std::strlen (utf8));
    return value == 0 ? zeroHashAuth : value;
}

int electRole (const juce::String& preference, int currentRole, int peerRole, const juce::String& ownId, const juce::String& peerId)
{
    // Byte order of UTF-8 is code point order, and a proper prefix compares lower.
    const auto ownIsLower = [&] { return ownId.toStdString() < peerId.toStdString(); };
    if (preference == "primary")
        return primary;
    if (preference == "standby")
        return standby;
    if (peerRole == primary && currentRole == primary)
        return ownIsLower() ? primary : standby;
    if (peerRole == primary)
        return standby;
    if (currentRole == primary)
        return primary;
    if (peerRole == standby)
        return primary;
    return ownIsLower() ? primary : standby;
}

//==============================================================================
DiscoveryPacket encodeDiscovery (const juce::String& instanceId, int role, uint32_t auth)
{
    DiscoveryPacket packet {};
    std::memcpy (packet.data(), "QVRD", 4);
    packet[4] = 1;
    const auto id = instanceId.toStdString();
    std::memcpy (packet.data() + 5, id.data(), std::min<size_t> (id.size(), 36));
    packet[41] = 0;
    packet[42] = (uint8_t) role;
    putU16 (packet.data() + 44, (uint16_t) controlPort);
    putU32 (packet.data() + 48, auth);
    return packet;
}

std::optional<DiscoveryInfo> decodeDiscovery (const uint8_t* data, size_t size, uint32_t auth)
{
    if (size != discoverySize || std::memcmp (data, "QVRD", 4) != 0 || getU32 (data + 48) != auth)
        return std::nullopt;
    DiscoveryInfo info;
    const auto* id = reinterpret_cast<const char*> (data + 5);
    info.peerId.assign (id, strnlen (id, 36));
    info.role = data[42];
    return info;
}

HeartbeatPacket encodeHeartbeat (uint32_t auth, uint32_t sequence, uint32_t milliseconds)
{
    HeartbeatPacket packet {};
    putU32 (packet.data(), heartbeatMagic);
    putU32 (packet.data() + 4, auth);
    putU32 (packet.data() + 8, sequence);
    putU32 (packet.data() + 12, milliseconds);
    return packet;
}

bool isValidHeartbeat (const uint8_t* data, size_t size, uint32_t auth)
{
    return size == heartbeatSize && getU32 (data) == heartbeatMagic && getU32 (data + 4) == auth;
}

PositionPacket encodePosition (uint32_t auth, uint32_t sequence, double positionSeconds, double bpm, bool playing)
{
    PositionPacket packet {};
    putU32 (packet.data(), auth);
    putU32 (packet.data() + 4, sequence);
    uint64_t bits = 0;
    std::memcpy (&bits, &positionSeconds, sizeof bits);
    putU64 (packet.data() + 8, bits);
    putU32 (packet.data() + 16, 0);
    putU32 (packet.data() + 20, (uint32_t) tempoTimes100 (bpm));
    putU32 (packet.data() + 24, 0);
    putU32 (packet.data() + 28, playing ? 1u : 0u);
    return packet;
}

std::optional<PositionInfo> decodePosition (const uint8_t* data, size_t size, uint32_t auth)
{
    if (size != positionSize || getU32 (data) != auth)
        return std::nullopt;
    PositionInfo info;
    const auto bits = getU64 (data + 8);
    std::memcpy (&info.positionSeconds, &bits, sizeof bits);
    if (! std::isfinite (info.positionSeconds) || std::abs (info.positionSeconds) > maxPositionSeconds)
        return std::nullopt;
    info.playing = (getU32 (data + 28) & 1u) != 0;
    return info;
}

//==============================================================================
std::string encodeFrame (const juce::String& json)
{
    const auto text = json.toStdString();
    const auto length = (uint32_t) text.size();
    std::string frame;
    frame.reserve (4 + text.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back ((char) (uint8_t) (length >> shift));
    frame += text;
    return frame;
}

FrameDecoder::Result FrameDecoder::next (std::string& bytes)
{
    const auto available = buffer.size() - consumed;
    if (available < 4)
        return Result::needMore;
    const auto* head = reinterpret_cast<const uint8_t*> (buffer.data() + consumed);
    const auto length = ((uint32_t) head[0] << 24) | ((uint32_t) head[1] << 16) | ((uint32_t) head[2] << 8) | (uint32_t) head[3];
    if (length == 0 || length > maxFrameLength)
    {
        invalidLength = length;
        return Result::invalid;
    }
    if (available < 4 + (size_t) length)
        return Result::needMore;
    bytes.assign (buffer.data() + consumed + 4, (size_t) length);
    consumed += 4 + (size_t) length;
    // Consumed bytes are dropped once they outweigh what is left, so the buffer stays small.
    if (consumed == buffer.size() || consumed > buffer.size() - consumed)
    {
        buffer.erase (0, consumed);
        consumed = 0;
    }
    return Result::frame;
}

//==============================================================================
ControlMessage readControlMessage (std::string_view text, uint32_t auth)
{
    ControlMessage result;
    const auto scanned = firstTopLevelMember (text, "token");
    if (scanned.outcome == MemberScan::notAnObject)
        return result;
    if (tokenBits (scanned.outcome == MemberScan::found ? tokenFromLexeme (scanned.value) : juce::var()) != auth)
    {
        result.kind = ControlMessage::Kind::badToken;
        return result;
    }

    // Parsed strictly (JUCE's own parser overflows on an integer literal of more than 18 digits)
    // and bounded.
    auto parsed = platform::parseBoundedJson (text, maxControlDepth, maxControlMembers, maxControlElements).value_or (juce::var());
    if (parsed.getDynamicObject() == nullptr) // JUCE counts arrays as objects too
        return result;
    // The parse keeps the last of repeated keys: that token must match too.
    if (tokenBits (parsed.getProperty ("token", juce::var())) != auth)
    {
        result.kind = ControlMessage::Kind::badToken;
        return result;
    }
    const auto type = parsed.getProperty ("type", juce::var()).toString();
    if (type == "SHUTDOWN")
        result.kind = ControlMessage::Kind::shutdown;
    else if (type == "SONG_SYNC")
        result.kind = ControlMessage::Kind::songSync;
    else if (type == "MANIFEST")
        result.kind = ControlMessage::Kind::manifest;
    else if (type == "SONG_NACK")
        result.kind = ControlMessage::Kind::songNack;
    result.message = parsed;
    return result;
}

juce::String shutdownMessage (uint32_t auth)
{
    return juce::JSON::toString (makeObject ({ { "type", "SHUTDOWN" }, { "token", tokenValue (auth) } }));
}

juce::String songSyncMessage (uint32_t auth, const juce::String& songId, double bpm, double positionSeconds, bool playing)
{
    return juce::JSON::toString (makeObject ({ { "type", "SONG_SYNC" }, { "token", tokenValue (auth) }, { "songId", songId },
                                               { "bpm", bpm }, { "position", positionSeconds }, { "isPlaying", playing } }));
}

juce::String manifestMessage (uint32_t auth, const juce::String& manifest)
{
    return juce::JSON::toString (makeObject ({ { "type", "MANIFEST" }, { "token", tokenValue (auth) }, { "manifest", manifest } }));
}

juce::String songNackMessage (uint32_t auth, const juce::String& songId, const juce::String& title)
{
    return juce::JSON::toString (makeObject ({ { "type", "SONG_NACK" }, { "token", tokenValue (auth) }, { "songId", songId }, { "title", title } }));
}
} // namespace quorvelle::redundancy
