/*
 * Checks the wire layer from the outside: SHA-1 and the WebSocket accept value, frame encoding and
 * reading, the answer to a closing link, writes to slow peers, and request heads. Pure functions
 * are driven by tables of rows, while anything that reads or writes a socket runs over a fresh
 * loopback SocketPair, with one end playing the peer. Frames built by encodeFrame and sent with
 * writeAll are read back by WebSocketReader, so both directions are held to the same bytes. Where
 * a transfer may outgrow the socket buffers and has to finish, one side runs on its own thread,
 * joined before its result is compared. Pace tests use a clock the test moves.
 */
#include "platform/wire/HttpRequest.h"
#include "platform/wire/Sha1.h"
#include "platform/wire/WebSocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

using namespace quorvelle::platform::wire;

namespace
{
// The high half of a byte comes first, so 0xa9 becomes "a9" and the 20 bytes make 40 lower-case
// characters, the form of the expected digests.
std::string hex (const std::array<uint8_t, 20>& digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : digest)
        text += { digits[byte >> 4], digits[byte & 15] };
    return text;
}

// Two connected sockets on 127.0.0.1.
struct SocketPair
{
    // Port 0 lets the system pick a free port, which is then read back for the client. One thread
    // is enough: the system completes the connection while the listener is still waiting to accept
    // it. The listener closes when the constructor returns; the accepted socket lives on in
    // server.
    SocketPair()
    {
        juce::StreamingSocket listener;
        EXPECT_TRUE (listener.createListener (0, "127.0.0.1"));
        EXPECT_TRUE (client.connect ("127.0.0.1", listener.getBoundPort(), 2000));
        server.reset (listener.waitForNextConnection());
        EXPECT_NE (server, nullptr);
    }

    juce::StreamingSocket client;
    std::unique_ptr<juce::StreamingSocket> server;
};

// Four different bytes, so a payload unmasked from the wrong offset comes out wrong instead of
// matching by luck.
const uint8_t testMask[4] = { 0xa1, 0x02, 0xf3, 0x44 };
} // namespace

TEST (Sha1, MatchesTheStandardVectorsAcrossBlockBoundaries)
{
    // The lengths sit on the edges of the 64-byte block. With 56 bytes, the end marker and the
    // 8-byte length no longer fit (56 + 1 + 8 = 65); 64 bytes fill a block and leave the padding a
    // block of its own; a million bytes are exactly 15625 blocks.
    const struct { std::string input, digest; } cases[] = {
        { "", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1" }, // 56 bytes: a second padding block
        { std::string (64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d" },
        { std::string (1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
    };
    for (const auto& c : cases)
    {
        // Cut to 60 characters so that a failure in the last row does not print a million.
        SCOPED_TRACE (c.input.substr (0, 60));
        EXPECT_EQ (hex (sha1 (c.input.data(), c.input.size())), c.digest);
    }
}

TEST (WebSocketHandshake, AcceptValueOfTheRfcExample)
{
    EXPECT_EQ (computeWebSocketAccept ("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST (WebSocketFrames, OutgoingLengthForms)
{
    // 125 is the largest size the second byte holds itself. There, 126 announces two length bytes
    // and 127 announces eight, giving headers of 2, 4 and 10 bytes; 65535 and 65536 stand on
    // either side of the second switch.
    const struct { size_t size; size_t headerSize; uint8_t lengthByte; } cases[] = {
        { 0, 2, 0 }, { 125, 2, 125 }, { 126, 4, 126 }, { 65535, 4, 126 }, { 65536, 10, 127 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.size);
        const auto frame = encodeFrame (opcode::text, std::string (c.size, 'x'));
        // Must stop the test on failure, because the lines below index into the header.
        ASSERT_EQ (frame.size(), c.headerSize + c.size);
        // The final-fragment bit 0x80 together with the text opcode 1.
        EXPECT_EQ ((uint8_t) frame[0], 0x81);
        // Comparing the whole byte also shows that the mask bit 0x80 is clear, as no mask was
        // given.
        EXPECT_EQ ((uint8_t) frame[1], c.lengthByte);
        uint64_t announced = 0;
        // The length is sent high byte first: a size of 126 arrives as 00 7e, and 0 * 256 + 126
        // gives it back.
        for (size_t i = 2; i < c.headerSize; ++i)
            announced = (announced << 8) | (uint8_t) frame[i];
        // A two-byte header has no extra length bytes, so announced stays 0 and would not match a
        // size such as 125.
        if (c.headerSize > 2)
        {
            EXPECT_EQ (announced, c.size);
        }
    }
    // 0x88 is a final close frame, 2 its body length, and 0x03f1 is 3 * 256 + 241 = 1009.
    EXPECT_EQ (encodeCloseFrame (1009), std::string ("\x88\x02\x03\xf1", 4));
}

TEST (WebSocketReader, ReadsMaskedAndUnmaskedFramesOfEveryLengthForm)
{
    // A client's frames come masked, a server's unmasked.
    SocketPair fromClient, fromServer;
    // The 4 MiB cap leaves room for the largest message below, 3 MiB and 7 bytes. Each reader
    // serves all sizes in turn, so a byte too many or too few taken from one frame spoils the
    // next.
    WebSocketReader serverReader (*fromClient.server, 4 << 20, 10000);
    // FrameSender::server makes this reader accept unmasked frames; the default, used by the other
    // one, expects them masked.
    WebSocketReader clientReader (*fromServer.server, 4 << 20, 10000, FrameSender::server);
    // The last size spans several of the reader's pieces and ends inside a mask word.
    for (size_t size : { (size_t) 1, (size_t) 125, (size_t) 126, (size_t) 65536, (size_t) 1048576, (size_t) (3 << 20) + 7 })
        for (bool masked : { true, false })
        {
            SCOPED_TRACE (testing::Message() << size << (masked ? " masked" : " unmasked"));
            std::string text (size, '\0');
            // The alphabet repeats every 26 bytes, which is no multiple of the 4-byte mask, so a
            // shifted or lost piece shows in the comparison.
            for (size_t i = 0; i < size; ++i)
                text[i] = (char) ('a' + i % 26);
            auto& pair = masked ? fromClient : fromServer;
            auto& reader = masked ? serverReader : clientReader;
            // The large frames may not fit in the socket buffers, so a write on this thread could
            // wait for a read that has not begun.
            std::thread writer ([&] { writeAll (pair.client, encodeFrame (opcode::text, text, masked ? testMask : nullptr), nullptr); });
            std::string payload;
            EXPECT_EQ (reader.readNext (payload, nullptr), WebSocketReader::Outcome::message);
            // The thread uses text and pair by reference, so it has to end before this round's
            // variables go.
            writer.join();
            EXPECT_EQ (payload, text);
        }
}

TEST (WebSocketReader, JoinsFragmentsAroundControlFrames)
{
    SocketPair pair;
    WebSocketReader reader (*pair.server, 1048576, 10000);
    // encodeFrame marks its frames final. The first byte is not masked, so the bit can be cleared
    // afterwards: 0x81 becomes 0x01, text with more to come.
    const auto fragment = [] (int op, bool fin, std::string_view text)
    {
        auto frame = encodeFrame (op, text, testMask);
        if (! fin)
            frame[0] = (char) (frame[0] & 0x7f);
        return frame;
    };
    // One write carries five frames: an opening fragment, a ping, two continuations and an empty
    // message. They are small enough to wait in the socket until the reads below take them one by
    // one.
    writeAll (pair.client, fragment (opcode::text, false, "{\"type\":") + fragment (opcode::ping, true, "hi") + fragment (opcode::continuation, false, "\"IDEN")
                               + fragment (opcode::continuation, true, "TIFY\"}") + encodeFrame (opcode::text, "", testMask),
              nullptr);

    std::string payload;
    using Outcome = WebSocketReader::Outcome;
    EXPECT_EQ (reader.readNext (payload, nullptr), Outcome::fragment);
    EXPECT_EQ (reader.readNext (payload, nullptr), Outcome::ping);
    // The ping's body is handed over while a message is half built, so the reader has to keep the
    // fragments apart from payload.
    EXPECT_EQ (payload, "hi");
    EXPECT_EQ (reader.readNext (payload, nullptr), Outcome::fragment);
    EXPECT_EQ (reader.readNext (payload, nullptr), Outcome::message);
    // The final continuation delivers the joined text of all three fragments, without the ping's
    // "hi".
    EXPECT_EQ (payload, "{\"type\":\"IDENTIFY\"}");
    EXPECT_EQ (reader.readNext (payload, nullptr), Outcome::message); // an empty message is a message
    EXPECT_EQ (payload, "");
}

TEST (WebSocketReader, RefusesOversizedAndMalformedFrames)
{
    using Outcome = WebSocketReader::Outcome;
    // Clears the final bit on a copy, turning a complete frame into one that promises more.
    const auto unfinished = [] (std::string frame)
    {
        frame[0] = (char) (frame[0] & 0x7f);
        return frame;
    };
    // Two rows are cut short to show that the length alone decides. The first sends just the 14
    // header bytes (2 + 8 of length + 4 of mask) for 1048577 bytes, one over the cap. The second
    // sends 1048000 bytes, then the first 4 bytes of a header announcing 1000 more; 1049000 is
    // over 1048576, and the reader says so before the mask has arrived.
    const struct { const char* name; std::string bytes; Outcome expected; } cases[] = {
        { "frame over the cap", encodeFrame (opcode::text, std::string (1048577, 'x'), testMask).substr (0, 14), Outcome::tooLarge },
        { "message growing over the cap", unfinished (encodeFrame (opcode::text, std::string (1048000, 'x'), testMask)) + encodeFrame (opcode::continuation, std::string (1000, 'x'), testMask).substr (0, 4), Outcome::tooLarge },
        { "ping over 125 bytes", encodeFrame (opcode::ping, std::string (126, 'x'), testMask), Outcome::protocolError },
        { "fragmented ping", unfinished (encodeFrame (opcode::ping, "x", testMask)), Outcome::protocolError },
        { "continuation with nothing to continue", encodeFrame (opcode::continuation, "x", testMask), Outcome::protocolError },
        // A client that does not mask fails the link on the header alone, whatever its length says.
        { "unmasked text", encodeFrame (opcode::text, "{}"), Outcome::protocolError },
        { "unmasked close", encodeFrame (opcode::close, std::string ("\x03\xe8", 2)), Outcome::protocolError },
        { "unmasked header announcing 1 TiB", std::string ("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10), Outcome::protocolError },
        { "unmasked continuation inside a masked message", unfinished (encodeFrame (opcode::text, "ab", testMask)) + encodeFrame (opcode::continuation, "cd"), Outcome::protocolError },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SocketPair pair;
        WebSocketReader reader (*pair.server, 1048576, 10000);
        // The row with a 1048000-byte fragment may need the reader to drain the socket while it is
        // being written.
        std::thread writer ([&] { writeAll (pair.client, c.bytes, nullptr); });
        std::string payload;
        auto outcome = reader.readNext (payload, nullptr);
        // Rows that open with a valid fragment are refused at their second frame, so the verdict
        // comes from a second read.
        if (outcome == Outcome::fragment)
            outcome = reader.readNext (payload, nullptr);
        writer.join();
        EXPECT_EQ (outcome, c.expected);
    }
}

TEST (WebSocketFrames, CloseFrameAnsweringEachEnd)
{
    using Outcome = WebSocketReader::Outcome;
    const auto closeWith = [] (std::string_view body) { return encodeFrame (opcode::close, body); };
    // A valid close is answered with its code alone, its reason dropped: 0x03e8 is 1000 and 0x0fa0
    // is 4000. Malformed UTF-8 in the reason gives 1007, and a body of one byte, too short for a
    // code, gives 1002. Only a connection that is gone gets no frame. The explicit lengths keep a
    // NUL inside the string, and the split literals stop letters such as "a" from being read as
    // part of the hexadecimal escape before them.
    const struct { const char* name; Outcome outcome; std::string payload; std::optional<std::string> expected; } cases[] = {
        { "code alone", Outcome::close, std::string ("\x03\xe8", 2), closeWith (std::string ("\x03\xe8", 2)) },
        { "code and a UTF-8 reason", Outcome::close, "\x0f\xa0" "adi\xc3\xb3s", closeWith ("\x0f\xa0") },
        { "reason holding a NUL", Outcome::close, std::string ("\x03\xe8" "a\0b", 5), closeWith (std::string ("\x03\xe8", 2)) },
        { "empty close", Outcome::close, "", closeWith ("") },
        { "body of one byte", Outcome::close, "\x03", encodeCloseFrame (1002) },
        { "stray byte in the reason", Outcome::close, "\x03\xe8" "bye\xff", encodeCloseFrame (1007) },
        { "overlong form in the reason", Outcome::close, "\x03\xe8\xc0\xaf", encodeCloseFrame (1007) },
        { "reason cut inside a sequence", Outcome::close, "\x03\xe8\xe2\x82", encodeCloseFrame (1007) },
        { "surrogate in the reason", Outcome::close, "\x03\xe8\xed\xa0\x80", encodeCloseFrame (1007) },
        { "frame over the cap", Outcome::tooLarge, "", encodeCloseFrame (1009) },
        { "protocol error", Outcome::protocolError, "", encodeCloseFrame (1002) },
        { "frame left unfinished", Outcome::unfinished, "", encodeCloseFrame (1008) },
        { "connection gone", Outcome::ended, "", std::nullopt },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (closeFrameAnswering (c.outcome, c.payload), c.expected);
    }
}

TEST (WebSocketReader, AFrameThatStopsHalfWayEndsTheLinkAtItsTimeLimit)
{
    SocketPair pair;
    // 300 ms for a frame to complete, short enough for the test to wait out.
    WebSocketReader reader (*pair.server, 1048576, 300);
    const auto frame = encodeFrame (opcode::text, "hello there", testMask);
    // Seven bytes are the whole header (2 + 4 of mask) and a single byte of the 11-byte text, so
    // the reader knows the length and waits for the rest.
    writeAll (pair.client, frame.substr (0, 7), nullptr);
    std::string payload = "untouched";
    EXPECT_EQ (reader.readNext (payload, nullptr), WebSocketReader::Outcome::unfinished);
    // An unfinished frame must not leave partial data in the caller's string.
    EXPECT_EQ (payload, "untouched");
}

TEST (SocketIo, WriteAllSendsEveryByteToASlowReaderAndGivesUpOnAStalledOne)
{
    SocketPair pair;
    // Chosen to be more than the socket buffers take in, so the write depends on the reader.
    std::string big (9 * 1024 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 4096 makes neighbouring 4096-byte blocks
    // differ (byte 0 is 0, byte 4096 is 1), so a block lost or sent twice is noticed.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (char) (i * 7 + i / 4096);

    std::string received;
    std::thread reader ([&]
    {
        std::vector<char> buffer (4096);
        while (received.size() < big.size())
        {
            // A second without data ends the loop, so the join below returns even when the write
            // fails early.
            if (pair.client.waitUntilReady (true, 1000) <= 0)
                break;
            // With false the read returns what is there instead of waiting for a full buffer.
            const auto got = pair.client.read (buffer.data(), (int) buffer.size(), false);
            if (got <= 0)
                break;
            received.append (buffer.data(), (size_t) got);
        }
    });
    EXPECT_TRUE (writeAll (*pair.server, big, nullptr));
    reader.join();
    // Compared inside EXPECT_TRUE so that a failure does not print 9 MiB.
    EXPECT_TRUE (received == big);

    // Nobody reads now: the buffers fill, and the write gives up once nothing moves for its limit.
    EXPECT_FALSE (writeAll (*pair.server, big, nullptr, 300));

    bool stopAsked = true;
    // The stop callback is already true, so the write reports failure even for one byte.
    EXPECT_FALSE (writeAll (*pair.server, "x", [&] { return stopAsked; }));
}

// A peer's pace, on a clock the test moves: the steps of each row are (milliseconds later, bytes
// the peer accepts then); the row says at which step, if any, the peer is first found too slow.
TEST (PaceWatch, GivesUpOnlyOnAStallOrAPaceUnderTheFloor)
{
    // A stall bound of 10 s, a window of 20 s and a floor of 2048 bytes a second, so a window
    // needs 40960 bytes.
    const PaceLimits limits { 10000.0, 20000.0, 2048.0 };
    struct Step
    {
        double laterMs;
        size_t bytes;
    };
    const std::vector<Step> fiftyKilobytesASecondFor60s (60, Step { 1000.0, 51200 });
    std::vector<Step> burstThenTrickle { { 1000.0, 1000000 } };
    burstThenTrickle.insert (burstThenTrickle.end(), 8, Step { 5000.0, 1 });
    // slowAtStep counts from 0. At 1024 bytes a second, step 19 falls at 20 s with 19 * 1024 =
    // 19456 bytes accepted, under 40960; at 2200 it is 41800, just enough. The burst carries the
    // first window, which closes at 21 s (step 4); the next closes at 41 s (step 8) with a handful
    // of bytes.
    const struct { const char* name; std::vector<Step> steps; int slowAtStep; } rows[] = {
        { "a steady 50 KB/s for a minute", fiftyKilobytesASecondFor60s, -1 },
        { "nothing for exactly the stall bound", { { 10000.0, 0 } }, -1 },
        { "nothing for just over the stall bound", { { 10000.5, 0 } }, 0 },
        { "bytes every 9 s, well above the floor", { { 9000.0, 40000 }, { 9000.0, 40000 }, { 9000.0, 40000 }, { 9000.0, 40000 } }, -1 },
        { "a stall after progress", { { 1000.0, 100000 }, { 5000.0, 0 }, { 5500.0, 0 } }, 2 },
        { "1 KB every second: never stalled, under the floor", std::vector<Step> (25, Step { 1000.0, 1024 }), 19 },
        { "2.2 KB every second: just above the floor", std::vector<Step> (45, Step { 1000.0, 2200 }), -1 },
        { "a burst, then a byte every 5 s: the next window is under the floor", burstThenTrickle, 8 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Starting away from zero shows that time is measured from start(): counted from 0, the
        // row of exactly 10 s would read 15 s and fail.
        double nowMs = 5000.0;
        PaceWatch pace (limits, [&] { return nowMs; });
        pace.start();
        int slowAt = -1;
        uint64_t total = 0;
        for (size_t i = 0; i < row.steps.size() && slowAt < 0; ++i)
        {
            nowMs += row.steps[i].laterMs;
            // Asked before the step's bytes are reported, so bytes arriving after the bound has
            // passed cannot rescue the peer, and they stay out of the total.
            if (pace.tooSlow())
                slowAt = (int) i;
            else if (row.steps[i].bytes > 0)
            {
                pace.accepted (row.steps[i].bytes);
                total += row.steps[i].bytes;
            }
        }
        EXPECT_EQ (slowAt, row.slowAtStep);
        EXPECT_EQ (pace.acceptedBytes(), total);
        EXPECT_EQ (pace.wasTooSlow(), slowAt >= 0);
        if (slowAt >= 0)
        {
            // Further progress does not undo the verdict; only start() does.
            pace.accepted (1);
            EXPECT_TRUE (pace.tooSlow()) << "a peer found too slow stays so for its answer";
        }
        pace.start();
        EXPECT_FALSE (pace.tooSlow()) << "the next answer starts afresh";
        EXPECT_EQ (pace.acceptedBytes(), 0u);
    }
}

// What a peer took over its last seconds, in whole seconds of the clock, the current one included:
// a phone at 50 KB/s, then a reader at 2.4 KB/s, then one that stopped.
TEST (PaceWatch, CountsWhatThePeerTookOverItsLastSeconds)
{
    double nowMs = 5000.0;
    PaceWatch pace ({ 10000.0, 20000.0, 2048.0 }, [&] { return nowMs; });
    pace.start();
    // Each turn moves the clock by 100 ms before reporting bytes, so ten turns make one second.
    const auto take = [&] (int tenths, size_t bytes)
    {
        for (int i = 0; i < tenths; ++i)
        {
            nowMs += 100.0;
            pace.accepted (bytes);
        }
    };
    take (300, 5120); // to 35 s: seconds 26 to 34 whole, and the first tenth of second 35
    // Nine whole seconds of ten turns and one turn of the current second make 91.
    EXPECT_EQ (pace.acceptedWithin (nowMs, 10000.0), 91u * 5120u);
    take (200, 240); // to 55 s
    EXPECT_EQ (pace.acceptedWithin (nowMs, 10000.0), 91u * 240u);
    // A longer span than the watch remembers is cut to maxRecentMs: 15000 / 100 - 9 = 141 turns,
    // that is 14 whole seconds and the first tenth of the current one.
    EXPECT_EQ (pace.acceptedWithin (nowMs, 60000.0), (size_t) (PaceWatch::maxRecentMs / 100.0 - 9.0) * 240u) << "at most the last 15 s";
    // The clock now stands at 65 s, so the span covers seconds 56 to 65, and the last bytes came
    // at 55 s.
    nowMs += 10000.0;
    EXPECT_EQ (pace.acceptedWithin (nowMs, 10000.0), 0u);
    pace.start();
    EXPECT_EQ (pace.acceptedWithin (nowMs, 10000.0), 0u);
}

// Written at the peer's pace, a block larger than every buffer between the two sockets reaches a
// reader that takes it slowly, however long that takes on the pace's clock; a reader that stops is
// given up once the pace's clock has passed the stall bound.
TEST (SocketIo, WriteAllAtAPeersPaceGoesOnWhileItReadsAndStopsWhenItStops)
{
    // Small kernel buffers, so that the writer's progress follows the reader's.
    const auto smallBuffers = [] (SocketPair& pair)
    {
        const int bytes = 65536;
        ::setsockopt (pair.server->getRawSocketHandle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof (bytes));
        ::setsockopt (pair.client.getRawSocketHandle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof (bytes));
    };
    std::string big (9 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (char) (i * 7 + i / 4096);
    // Atomic because the clock is moved on one thread while the write reads it on another. Only
    // one thread moves it at a time, so a separate load and store lose nothing.
    std::atomic<double> clockMs { 0.0 };
    PaceWatch pace ({ 10000.0, 20000.0, 2048.0 }, [&] { return clockMs.load(); });

    SocketPair reading;
    smallBuffers (reading);
    pace.start();
    std::string received;
    // Every time the writer has made progress, the pace's clock moves on by a second: the write
    // lasts far longer than the stall bound and the floor's window on that clock.
    std::thread reader ([&]
    {
        std::vector<char> buffer (65536);
        uint64_t progressSeen = 0;
        while (received.size() < big.size())
        {
            if (reading.client.waitUntilReady (true, 10000) <= 0)
                break;
            const auto got = reading.client.read (buffer.data(), (int) buffer.size(), false);
            if (got <= 0)
                break;
            received.append (buffer.data(), (size_t) got);
            // Moving the clock only on new progress keeps a slow machine from looking like a
            // stalled peer: a second passes per advance seen, against a bound of ten.
            if (pace.acceptedBytes() != progressSeen)
            {
                progressSeen = pace.acceptedBytes();
                clockMs = clockMs + 1000.0;
            }
        }
    });
    EXPECT_TRUE (writeAll (*reading.server, big.data(), big.size(), nullptr, pace));
    reader.join();
    EXPECT_TRUE (received == big);
    // Confirms that the clock really went past the 20 s window, without which the successful write
    // would prove little.
    EXPECT_GT (clockMs.load(), 20000.0);
    EXPECT_EQ (pace.acceptedBytes(), big.size());

    // Nobody reads: the clock moves past the stall bound while the write waits, and it gives up.
    SocketPair stalled;
    smallBuffers (stalled);
    // Clears the count and timing left by the first write before the second uses the same watch.
    pace.start();
    std::atomic<bool> done { false };
    std::thread mover ([&]
    {
        while (! done)
        {
            // One move of 11 s already exceeds the 10 s stall bound.
            clockMs = clockMs + 11000.0;
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    });
    EXPECT_FALSE (writeAll (*stalled.server, big.data(), big.size(), nullptr, pace));
    // Set only once the write has returned, as the mover is what lets it give up.
    done = true;
    mover.join();
    EXPECT_TRUE (pace.wasTooSlow());
    EXPECT_LT (pace.acceptedBytes(), big.size());
}

TEST (HttpRequest, ParsesTheRequestLineHeadersAndQuery)
{
    // Holds the awkward cases together: a repeated query name, a header repeated in another case,
    // a list-valued header and a line without a colon, which must not disturb the others.
    const auto request = parseRequestHead ("GET /a/b.js?token=AB%43&name=J+P%C3%A9rez&token=Z HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
                                           "sec-websocket-key:  k1 \r\nSec-WebSocket-Key: k2\r\nConnection: keep-alive, Upgrade\r\nbroken line\r\n\r\n");
    EXPECT_EQ (request.method, "GET");
    EXPECT_EQ (request.target, "/a/b.js?token=AB%43&name=J+P%C3%A9rez&token=Z");
    EXPECT_EQ (request.path, "/a/b.js");
    EXPECT_EQ (request.version, "HTTP/1.1");
    // Header names match in any case, the later of two wins, and the space after the colon is
    // dropped.
    EXPECT_EQ (request.header ("SEC-WEBSOCKET-KEY"), "k2");
    EXPECT_EQ (request.header ("host"), "127.0.0.1:9");
    EXPECT_FALSE (request.header ("Origin").has_value());
    EXPECT_TRUE (request.headerHasToken ("Connection", "upgrade"));
    // Tokens are compared whole, so a prefix does not count.
    EXPECT_FALSE (request.headerHasToken ("Connection", "upgra"));
    // The last of two equal names wins here too.
    EXPECT_EQ (queryParameter (request.query, "token"), "Z");
    // queryParameter returns the raw text; decoding, with + read as a space, is a separate step
    // for the caller.
    EXPECT_EQ (urlDecode (*queryParameter (request.query, "name"), true), "J P\xc3\xa9rez");
    EXPECT_FALSE (queryParameter (request.query, "Token").has_value());

    // The last cookie of a name wins and the space after a semicolon is optional. An empty value
    // is still a value, distinct from no cookie, and a longer name that merely contains the wanted
    // one does not match.
    const struct { const char* cookieHeader; std::optional<std::string> value; } cookies[] = {
        { "Cookie: quorvelle_session=abc", "abc" },
        { "Cookie: a=1; quorvelle_session=abc;b=2", "abc" },
        { "Cookie: a=1;quorvelle_session=x; quorvelle_session=y", "y" },
        { "Cookie: quorvelle_session=", "" },
        { "Cookie: xquorvelle_session=abc; quorvelle_sessionx=abc", std::nullopt },
        { "Cookie: quorvelle_session abc", std::nullopt },
        { "Set-Cookie: quorvelle_session=abc", std::nullopt },
    };
    for (const auto& row : cookies)
    {
        SCOPED_TRACE (row.cookieHeader);
        EXPECT_EQ (parseRequestHead (std::string ("GET / HTTP/1.1\r\n") + row.cookieHeader + "\r\n\r\n").cookie ("quorvelle_session"), row.value);
    }

    // The target is what lies between the first space and the next, or the end. Two spaces in a
    // row therefore give an empty target, not "/z".
    const struct { const char* text; const char* target; } lines[] = {
        { "GET", "" }, { "GET /x", "/x" }, { "GET /y HTTP/1.1", "/y" }, { "GET  /z", "" },
    };
    for (const auto& line : lines)
    {
        SCOPED_TRACE (line.text);
        EXPECT_EQ (parseRequestHead (line.text).target, line.target);
    }
}

TEST (HttpRequest, UrlDecodingAndConstantTimeComparison)
{
    // The flag decides whether + means a space; percent escapes are decoded either way.
    EXPECT_EQ (urlDecode ("a%20b+c", false), "a b+c");
    EXPECT_EQ (urlDecode ("a%20b+c", true), "a b c");
    EXPECT_EQ (urlDecode ("100%", true), "100%");
    EXPECT_EQ (urlDecode ("%4", true), "%4");
    // A broken escape stays as written, and decoding goes on after it: %41 still becomes A.
    EXPECT_EQ (urlDecode ("%zz%41", true), "%zzA");
    EXPECT_TRUE (constantTimeEquals ("ABC234", "ABC234"));
    EXPECT_FALSE (constantTimeEquals ("abc234", "ABC234"));
    EXPECT_FALSE (constantTimeEquals ("ABC23", "ABC234"));
    // Two empty strings count as unequal, so this is not a plain replacement for ==.
    EXPECT_FALSE (constantTimeEquals ("", ""));
}

TEST (HttpRequest, ReadsAHeadInPiecesAndStopsAtItsEnd)
{
    SocketPair pair;
    // The pause splits the head before its blank line, so the reader has to keep what it has and
    // go on reading.
    std::thread writer ([&]
    {
        writeAll (pair.client, "GET / HTTP/1.1\r\nHost: x\r\n", nullptr);
        juce::Thread::sleep (100);
        writeAll (pair.client, "\r\n", nullptr);
    });
    const auto head = readRequestHead (*pair.server, {}, nullptr);
    writer.join();
    ASSERT_TRUE (head.has_value());
    EXPECT_EQ (*head, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");

    SocketPair silent;
    const auto nothing = readRequestHead (*silent.server, { 3, 20, 2047, 8192 }, nullptr);
    // A peer that sends nothing yields an empty string rather than no value, so callers have to
    // tell the two apart.
    ASSERT_TRUE (nothing.has_value());
    EXPECT_TRUE (nothing->empty());
}

TEST (HttpRequest, AWholeHeadWaitingUnreadIsSeenWithoutTakingIt)
{
    // Written bytes may take a moment to arrive, so this looks up to 200 times, 10 ms apart, for
    // about 2 s in all.
    const auto seenWithin = [] (juce::StreamingSocket& socket, size_t maxBytes)
    {
        for (int i = 0; i < 200; ++i, juce::Thread::sleep (10))
            if (unreadHeadIsWhole (socket, maxBytes))
                return true;
        return false;
    };

    SocketPair pair;
    EXPECT_FALSE (unreadHeadIsWhole (*pair.server, 8192));
    ASSERT_TRUE (writeAll (pair.client, "GET / HTTP/1.1\r\nHost: x\r\n", nullptr));
    // Waits until the first half is there, so that the next check judges half a head and not an
    // empty socket.
    ASSERT_EQ (pair.server->waitUntilReady (true, 5000), 1);
    EXPECT_FALSE (unreadHeadIsWhole (*pair.server, 8192)) << "half a head";
    ASSERT_TRUE (writeAll (pair.client, "\r\n", nullptr));
    EXPECT_TRUE (seenWithin (*pair.server, 8192));
    const auto head = readRequestHead (*pair.server, {}, nullptr);
    ASSERT_TRUE (head.has_value());
    EXPECT_EQ (*head, "GET / HTTP/1.1\r\nHost: x\r\n\r\n") << "looking took nothing";

    // A head that outgrows the cap is as whole as it will get.
    SocketPair big;
    // 5 + 40 = 45 bytes without a line end, over the cap of 32.
    ASSERT_TRUE (writeAll (big.client, "GET /" + std::string (40, 'a'), nullptr));
    EXPECT_TRUE (seenWithin (*big.server, 32));
}

TEST (SecureRandom, FillsEveryByte)
{
    // Zeroed first, so bytes the fill skips are counted as zeros below.
    std::array<uint8_t, 4096> bytes {};
    ASSERT_TRUE (fillSecureRandom (bytes.data(), bytes.size()));
    int zeros = 0;
    for (auto b : bytes)
        zeros += b == 0;
    // 4096 / 256 gives the 16 expected; the bound of four times that leaves room for chance.
    EXPECT_LT (zeros, 64); // about 16 expected; all zeros would mean nothing was written
}
