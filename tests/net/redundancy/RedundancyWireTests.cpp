/*
 * Pins the wire format and decision rules two paired programs must agree on, using plain function
 * calls with no sockets or threads. The datagram tests encode a packet, compare its bytes at fixed
 * offsets, then decode it again with right and wrong sizes and auth values. The 32-bit auth value
 * derived from a PIN links the parts: discovery, heartbeat, position and control messages each
 * carry it and are refused when it differs. Control messages are JSON texts, and a separate
 * length-prefixed framing is tested on its own. Tests share only the small helpers at the top, so
 * they can run in any order.
 */
#include "net/redundancy/RedundancyWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace quorvelle::redundancy
{
namespace
{
// Stands in for the real hash so that a PIN hashing to 0 can be produced on demand, a case that is
// hard to reach with FNV-1a.
uint32_t zeroHash (const void*, size_t) { return 0; }

// Reads little-endian whatever the host's byte order. Each byte is widened to uint32_t before
// shifting, because a byte of 0x80 or more shifted by 24 as a plain int would run into the sign
// bit.
uint32_t u32At (const uint8_t* p) { return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24); }

// Fills the id field of a discovery packet exactly, bytes 5 to 40, so an id one character longer
// would already reach byte 41.
const juce::String longId = "0123456789abcdef0123456789abcdef0123"; // 36 characters

// Members ,"k0":0 ... ,"k<n-1>":0 to follow the first ones of an object.
std::string members (int n)
{
    // Each member brings its own leading comma, so members (2) gives ,"k0":0,"k1":0. The caller
    // must have written at least one member before it and must add the closing brace.
    std::string text;
    for (int i = 0; i < n; ++i)
        text += ",\"k" + std::to_string (i) + "\":0";
    return text;
}
} // namespace

TEST (RedundancyAuth, HashesThePinAndKeepsZeroForNoPin)
{
    // Published FNV-1a 32-bit vectors.
    const struct { const char* text; uint32_t hash; } vectors[] = {
        { "", 0x811C9DC5u }, { "a", 0xE40C292Cu }, { "foobar", 0xBF9CF968u },
    };
    // The expected hashes come from outside the code under test, so a wrong offset basis, prime or
    // order of xor and multiply shows here.
    for (const auto& v : vectors)
    {
        SCOPED_TRACE (v.text);
        EXPECT_EQ (fnv1a32 (v.text, std::strlen (v.text)), v.hash);
    }
    EXPECT_EQ (authFromPin ({}), 0u);
    EXPECT_EQ (authFromPin ("foobar"), 0xBF9CF968u);
    // UTF-8 bytes, not UTF-16 units.
    const auto pin = juce::String::fromUTF8 ("\xc3\xb1");
    EXPECT_EQ (authFromPin (pin), fnv1a32 ("\xc3\xb1", 2));
    // Auth 0 is reserved for "no PIN". A PIN whose hash comes out as 0 gets this fixed substitute,
    // otherwise it would match a side without a PIN. The empty PIN keeps 0 even with the same
    // hash, as the next line checks.
    EXPECT_EQ (authFromPin ("1234", zeroHash), 0x51564842u);
    EXPECT_EQ (authFromPin ({}, zeroHash), 0u);
}

// Rules are tried from a to g and the first match wins, so rows are set up for a later rule to
// disagree. In row "a" the peer is already primary and has the lower id, yet the preference still
// gives primary. "Primary" with a capital is no preference and falls through to the id comparison,
// where the higher id becomes standby. Ids compare as text: a prefix or an empty id sorts lower
// and wins, and equal ids give standby.
TEST (RedundancyElection, FirstMatchingRuleDecides)
{
    const juce::String low = "aaaa", high = "bbbb";
    const struct { const char* rule; const char* preference; int current, peer; juce::String own, other; int expected; } cases[] = {
        { "a", "primary", standby, primary, high, low, primary },
        { "b", "standby", primary, standby, low, high, standby },
        { "case counts", "Primary", solo, solo, high, low, standby },
        { "c lower", "auto", primary, primary, low, high, primary },
        { "c higher", "auto", primary, primary, high, low, standby },
        { "c equal ids", "auto", primary, primary, low, low, standby },
        { "d", "auto", solo, primary, low, high, standby },
        { "d from standby", "auto", standby, primary, low, high, standby },
        { "e", "auto", primary, solo, high, low, primary },
        { "e over a standby peer", "auto", primary, standby, high, low, primary },
        { "f", "auto", solo, standby, high, low, primary },
        { "g lower", "auto", solo, solo, low, high, primary },
        { "g higher", "auto", solo, solo, high, low, standby },
        { "g equal", "auto", solo, solo, low, low, standby },
        { "g own id empty", "", solo, solo, "", low, primary },
        { "g peer id empty", "", solo, solo, low, "", standby },
        { "g own id a prefix", "auto", solo, solo, "abc", "abcd", primary },
        { "g peer id a prefix", "auto", solo, solo, "abcd", "abc", standby },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rule);
        EXPECT_EQ (electRole (c.preference, c.current, c.peer, c.own, c.other), c.expected);
    }
}

// The layout is fixed at 52 bytes: magic at 0, version at 4, id from 5 with a zero at 41, role at
// 42, a 16-bit number at 44 and the auth at 48, both little-endian. Moving a field breaks pairing
// with a program that still uses these offsets.
TEST (RedundancyDatagrams, DiscoveryIsByteExactAndChecked)
{
    const auto packet = encodeDiscovery (longId, primary, 0xA1B2C3D4u);
    EXPECT_EQ (std::memcmp (packet.data(), "QVRD", 4), 0);
    EXPECT_EQ (packet[4], 1);
    EXPECT_EQ (std::memcmp (packet.data() + 5, longId.toRawUTF8(), 36), 0);
    EXPECT_EQ (packet[41], 0);
    EXPECT_EQ (packet[42], 1);
    // 8771 is 0x2243, so byte 44 holds 0x43 and byte 45 holds 0x22.
    EXPECT_EQ (packet[44] | (packet[45] << 8), 8771);
    EXPECT_EQ (u32At (packet.data() + 48), 0xA1B2C3D4u);

    const auto shortOne = encodeDiscovery ("abc", solo, 0);
    // The explicit length of 4 makes the zero after "abc" part of the comparison; a string built
    // from the bare pointer would stop in front of it.
    EXPECT_EQ (std::string ((const char*) shortOne.data() + 5, 4), std::string ("abc\0", 4));
    // The id has 39 characters here. Without the cut, its 37th, an 'x', would land on byte 41,
    // where the terminator belongs.
    EXPECT_EQ (encodeDiscovery (longId + "xyz", solo, 0)[41], 0) << "longer ids are cut to 36";

    const auto decoded = decodeDiscovery (packet.data(), packet.size(), 0xA1B2C3D4u);
    ASSERT_TRUE (decoded.has_value());
    EXPECT_EQ (decoded->peerId, longId.toStdString());
    EXPECT_EQ (decoded->role, primary);

    // A copy one byte longer than a packet lets the 53-byte row read memory it owns. The 51-byte
    // row uses the same buffer, so only the size differs from the accepted packet.
    std::vector<uint8_t> bytes (packet.begin(), packet.end());
    bytes.resize (53, 0);
    auto versionTwo = packet;
    versionTwo[4] = 2;
    auto otherMagic = packet;
    otherMagic[3] = 'X';
    auto emptyId = encodeDiscovery ({}, standby, 7);
    // Size, magic and auth must match exactly, and the wrong auth differs by one bit. The version
    // byte does not decide: a packet marked version 2 is still accepted, and so is one with an
    // empty id.
    const struct { const char* name; const uint8_t* data; size_t size; uint32_t auth; bool accepted; } cases[] = {
        { "52 bytes", packet.data(), 52, 0xA1B2C3D4u, true },
        { "51 bytes", bytes.data(), 51, 0xA1B2C3D4u, false },
        { "53 bytes", bytes.data(), 53, 0xA1B2C3D4u, false },
        { "another magic", otherMagic.data(), 52, 0xA1B2C3D4u, false },
        { "another auth", packet.data(), 52, 0xA1B2C3D5u, false },
        { "version 2", versionTwo.data(), 52, 0xA1B2C3D4u, true },
        { "empty id", emptyId.data(), 52, 7, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (decodeDiscovery (c.data, c.size, c.auth).has_value(), c.accepted);
    }
    EXPECT_EQ (decodeDiscovery (emptyId.data(), 52, 7)->peerId, "");
}

TEST (RedundancyDatagrams, HeartbeatAndPositionAreByteExact)
{
    const auto beat = encodeHeartbeat (0x01020304u, 5, 0xFFFFFFF0u);
    // Four little-endian 32-bit words: a fixed marker, the auth, then the second and third
    // arguments. 0xFFFFFFF0 checks that a value near the top of the range travels unchanged.
    const uint8_t expectedBeat[16] = { 0x42, 0x48, 0x56, 0x51, 4, 3, 2, 1, 5, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF };
    EXPECT_EQ (std::memcmp (beat.data(), expectedBeat, 16), 0);
    EXPECT_TRUE (isValidHeartbeat (beat.data(), 16, 0x01020304u));
    EXPECT_FALSE (isValidHeartbeat (beat.data(), 16, 0x01020305u));
    EXPECT_FALSE (isValidHeartbeat (beat.data(), 15, 0x01020304u));

    // Tempo travels as hundredths of a BPM in a signed 32-bit integer, cut toward zero instead of
    // rounded: 99.999 becomes 9999.9 and then 9999, and -0.015 becomes -1.5 and then -1. A tempo
    // too large for the integer is sent as 0.
    const struct { double bpm; int32_t travels; } tempos[] = { { 120.0, 12000 }, { 99.999, 9999 }, { -0.015, -1 }, { 1e300, 0 } };
    for (const auto& t : tempos)
    {
        SCOPED_TRACE (t.bpm);
        const auto packet = encodePosition (9, 3, 1.5, t.bpm, true);
        EXPECT_EQ ((int32_t) u32At (packet.data() + 20), t.travels);
    }

    const auto packet = encodePosition (0xCAFEBABEu, 7, 12.25, 120.0, true);
    // Starting from zeros makes the comparison cover the bytes no field fills, such as 16 to 19
    // and 24 to 27, so stray memory in the packet would fail the test.
    uint8_t expected[32] = {};
    const uint8_t head[8] = { 0xBE, 0xBA, 0xFE, 0xCA, 7, 0, 0, 0 };
    std::memcpy (expected, head, 8);
    const double position = 12.25; // 0x4028800000000000
    const uint8_t positionBytes[8] = { 0, 0, 0, 0, 0, 0x80, 0x28, 0x40 };
    std::memcpy (expected + 8, positionBytes, 8);
    expected[20] = 0xE0;
    expected[21] = 0x2E; // 12000
    expected[28] = 1;
    EXPECT_EQ (std::memcmp (packet.data(), expected, 32), 0);

    const auto decoded = decodePosition (packet.data(), 32, 0xCAFEBABEu);
    ASSERT_TRUE (decoded.has_value());
    // Exact equality is right here, since the position travels as the raw eight bytes of the
    // double with no scaling.
    EXPECT_EQ (decoded->positionSeconds, position);
    EXPECT_TRUE (decoded->playing);
    EXPECT_FALSE (decodePosition (packet.data(), 32, 1).has_value());
    EXPECT_FALSE (decodePosition (packet.data(), 31, 0xCAFEBABEu).has_value());
    auto otherBits = packet;
    otherBits[28] = 2; // only bit 0 counts
    EXPECT_FALSE (decodePosition (otherBits.data(), 32, 0xCAFEBABEu)->playing);
}

// The standby seeks its transport to the position a datagram carries: one that is not a finite time
// within a day of the song's start (either way) is dropped, whatever else the datagram holds.
TEST (RedundancyPosition, DropsPositionsNoSongReaches)
{
    // The limit itself is still accepted in both directions and half a second more is not. NaN
    // needs its own row because every ordered comparison with it is false, so a check that only
    // asks whether the value is too large or too small would let it through.
    const struct { double position; bool accepted; } cases[] = {
        { 12.25, true }, { -3.5, true }, { 0.0, true }, { maxPositionSeconds, true }, { -maxPositionSeconds, true },
        { maxPositionSeconds + 0.5, false }, { -1e300, false }, { std::numeric_limits<double>::infinity(), false },
        { -std::numeric_limits<double>::infinity(), false }, { std::numeric_limits<double>::quiet_NaN(), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.position);
        const auto packet = encodePosition (0x51564842u, 1, c.position, 120.0, true);
        const auto decoded = decodePosition (packet.data(), packet.size(), 0x51564842u);
        ASSERT_EQ (decoded.has_value(), c.accepted);
        // A refused row has no value to read, so the position is compared only when one was
        // decoded.
        if (decoded)
        {
            EXPECT_EQ (decoded->positionSeconds, c.position);
        }
    }
}

// A frame is a four-byte length followed by that many bytes of text. Lengths from 1 to 0x400000 (4
// MiB) are valid, both ends included.
TEST (RedundancyFrames, LengthLimitsAndSplitting)
{
    const struct { const char* name; uint32_t length; bool valid; } limits[] = {
        { "zero", 0, false }, { "one", 1, true }, { "largest", 0x400000, true }, { "one over", 0x400001, false }, { "all bits", 0xFFFFFFFF, false },
    };
    for (const auto& c : limits)
    {
        SCOPED_TRACE (c.name);
        FrameDecoder decoder;
        // The length is big-endian, unlike the numbers in the datagrams.
        const uint8_t head[4] = { (uint8_t) (c.length >> 24), (uint8_t) (c.length >> 16), (uint8_t) (c.length >> 8), (uint8_t) c.length };
        decoder.append (head, 4);
        // An invalid length must be refused from the header alone, before a body arrives. This
        // also keeps the "all bits" row from building a string of nearly 4 GiB.
        if (c.length > 0 && c.length <= 0x400000)
            decoder.append (std::string (c.length, 'x').data(), c.length);
        std::string text;
        const auto result = decoder.next (text);
        EXPECT_EQ (result, c.valid ? FrameDecoder::Result::frame : FrameDecoder::Result::invalid);
        if (c.valid)
            EXPECT_EQ (text.size(), (size_t) c.length);
        else
            EXPECT_EQ (decoder.invalidLength, c.length);
    }

    // The first text has 7 bytes, so its frame ends at byte 11 and the second header starts there.
    // The second text is three characters but four bytes, as ñ takes two.
    const auto two = encodeFrame ("{\"a\":1}") + encodeFrame (juce::String::fromUTF8 ("\"\xc3\xb1\""));
    EXPECT_EQ (two.substr (0, 4), std::string ("\0\0\0\x07", 4));
    EXPECT_EQ (two.substr (11, 4), std::string ("\0\0\0\x04", 4)) << "the length counts UTF-8 bytes";

    FrameDecoder together;
    together.append (two.data(), two.size());
    std::vector<std::string> texts;
    std::string text;
    while (together.next (text) == FrameDecoder::Result::frame)
        texts.push_back (text);
    EXPECT_EQ (texts, (std::vector<std::string> { "{\"a\":1}", "\"\xc3\xb1\"" }));

    FrameDecoder byteByByte;
    std::vector<std::string> pieces;
    for (char c : two)
    {
        // Asking for a frame after every single byte forces the decoder to keep a partial header
        // and a partial body between calls, as happens when TCP splits a message.
        byteByByte.append (&c, 1);
        while (byteByByte.next (text) == FrameDecoder::Result::frame)
            pieces.push_back (text);
    }
    EXPECT_EQ (pieces, texts);
}

TEST (RedundancyControlMessages, TokenAndTypeDecide)
{
    using Kind = ControlMessage::Kind;
    // Tokens are compared by their low 32 bits: 4294967301 is 2^32 + 5 and matches 5, and -1
    // matches 0xFFFFFFFF. A missing token counts as 0, which only suits a side without a PIN, but
    // a number too large for an integer is a bad token even then. Of repeated tokens the last
    // counts. The member limit is 256 including type and token, so 254 more pass and 255 do not.
    // Text that is not a single JSON object is ignored, not reported as a bad token.
    const struct { const char* name; std::string text; uint32_t auth; Kind kind; } cases[] = {
        { "shutdown", R"({"type":"SHUTDOWN","token":5})", 5, Kind::shutdown },
        { "song sync", R"({"type":"SONG_SYNC","token":5,"songId":"s"})", 5, Kind::songSync },
        { "manifest", R"({"type":"MANIFEST","token":5})", 5, Kind::manifest },
        { "song nack", R"({"type":"SONG_NACK","token":5})", 5, Kind::songNack },
        { "wrong token", R"({"type":"SHUTDOWN","token":6})", 5, Kind::badToken },
        { "negative token, same bits", R"({"type":"SHUTDOWN","token":-1})", 0xFFFFFFFFu, Kind::shutdown },
        { "token above 32 bits, same low bits", R"({"type":"SHUTDOWN","token":4294967301})", 5, Kind::shutdown },
        { "no token, no PIN", R"({"type":"SHUTDOWN"})", 0, Kind::shutdown },
        { "no token, PIN", R"({"type":"SHUTDOWN"})", 5, Kind::badToken },
        { "fractional token", R"({"type":"SHUTDOWN","token":5.75})", 5, Kind::shutdown },
        { "token no integer holds", R"({"type":"SHUTDOWN","token":1.5e24})", 0, Kind::badToken },
        { "token far below", R"({"type":"SHUTDOWN","token":-1e300})", 0, Kind::badToken },
        { "other case", R"({"type":"song_sync","token":5})", 5, Kind::ignored },
        { "unknown type", R"({"type":"HELLO","token":5})", 5, Kind::ignored },
        { "array", R"([1,2])", 5, Kind::ignored },
        { "number", "42", 5, Kind::ignored },
        { "not JSON", "{{", 5, Kind::ignored },
        { "token as text", R"({"type":"SHUTDOWN","token":"5"})", 5, Kind::shutdown },
        { "token key written with an escape", R"({"type":"SHUTDOWN","\u0074oken":6})", 5, Kind::badToken },
        { "token after values holding brackets and quotes", R"({"type":{"a":[1,"}\"]"]},"token":6})", 5, Kind::badToken },
        { "a repeated token: the last is wrong", R"({"type":"SHUTDOWN","token":5,"token":6})", 5, Kind::badToken },
        { "an object in the token", R"({"type":"SHUTDOWN","token":{"a":1}})", 0, Kind::shutdown },
        { "text after the object", R"({"type":"SHUTDOWN"} x)", 5, Kind::ignored },
        // The token decides before the text is parsed: what follows a wrong one is never read.
        { "wrong token, then 4 MiB that are not JSON", R"({"type":"MANIFEST","token":6,"manifest":)" + std::string (4 << 20, '['), 5, Kind::badToken },
        { "right token, then 4 MiB that are not JSON", R"({"type":"MANIFEST","token":5,"manifest":)" + std::string (4 << 20, '['), 5, Kind::ignored },
        { "wrong token, then 80,000 members", R"({"type":"MANIFEST","token":6)" + members (80000) + "}", 5, Kind::badToken },
        { "right token, then 80,000 members", R"({"type":"MANIFEST","token":5)" + members (80000) + "}", 5, Kind::ignored },
        { "right token, 254 more members", R"({"type":"MANIFEST","token":5)" + members (254) + "}", 5, Kind::manifest },
        { "right token, 255 more members", R"({"type":"MANIFEST","token":5)" + members (255) + "}", 5, Kind::ignored },
        { "ill-formed UTF-8 in a text", "{\"type\":\"MANIFEST\",\"token\":5,\"manifest\":\"\x80\"}", 5, Kind::ignored },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (readControlMessage (c.text, c.auth).kind, c.kind);
    }
}

TEST (RedundancyControlMessages, OutgoingMessagesReadBack)
{
    // Above the signed 32-bit maximum on purpose: sent as a signed int it would appear in the JSON
    // as -2 instead of 4294967294.
    const auto token = 0xFFFFFFFEu;
    const auto sync = juce::JSON::parse (songSyncMessage (token, "song-1", 99.5, 12.5, true));
    EXPECT_EQ (sync.getDynamicObject()->getProperties().getName (0).toString(), "type");
    EXPECT_EQ (sync.getDynamicObject()->getProperties().getName (1).toString(), "token");
    EXPECT_EQ ((juce::int64) sync["token"], (juce::int64) token) << "the token travels as a non-negative number";
    EXPECT_EQ (sync["songId"].toString(), "song-1");
    EXPECT_EQ ((double) sync["bpm"], 99.5);
    EXPECT_EQ ((double) sync["position"], 12.5);
    EXPECT_TRUE ((bool) sync["isPlaying"]);
    EXPECT_TRUE (shutdownMessage (1).contains ("\r\n")) << "JUCE's multi-line layout";

    const struct { juce::String text; ControlMessage::Kind kind; } roundTrips[] = {
        { shutdownMessage (token), ControlMessage::Kind::shutdown },
        { manifestMessage (token, juce::String::fromUTF8 ("m\xc3\xa1s")), ControlMessage::Kind::manifest },
        { songNackMessage (token, "id", "t"), ControlMessage::Kind::songNack },
    };
    // Feeds each builder's output to the reader with the same token, which also shows that the
    // reader copes with the line breaks and spaces of the multi-line layout.
    for (const auto& c : roundTrips)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (readControlMessage (c.text.toStdString(), token).kind, c.kind);
    }
    // The kind alone would not reveal damaged text, so the manifest is compared too, with a
    // two-byte character in it.
    EXPECT_EQ (readControlMessage (manifestMessage (token, juce::String::fromUTF8 ("m\xc3\xa1s")).toStdString(), token).message["manifest"].toString(),
               juce::String::fromUTF8 ("m\xc3\xa1s"));
}
} // namespace quorvelle::redundancy
