#include "platform/wire/WebSocket.h"

#include "platform/Utf8Text.h"
#include "platform/wire/Sha1.h"

#include <cstring>

namespace quorvelle::platform::wire
{
namespace
{
// A large payload is read in pieces of this size, each unmasked while it is still in the cache; the
// message's storage is reserved once and filled piece by piece.
constexpr size_t readPieceBytes = (size_t) 1 << 20;

// XORs `size` bytes with the masking key, starting at byte `offset` of the payload; eight bytes a
// step.
void applyMask (char* data, size_t size, const uint8_t* maskKey, size_t offset)
{
    uint8_t pattern[8];
    for (size_t i = 0; i < 8; ++i)
        pattern[i] = maskKey[(offset + i) % 4];
    uint64_t word;
    std::memcpy (&word, pattern, 8);
    size_t i = 0;
    for (; i + 8 <= size; i += 8)
    {
        uint64_t value;
        std::memcpy (&value, data + i, 8);
        value ^= word;
        std::memcpy (data + i, &value, 8);
    }
    for (; i < size; ++i)
        data[i] = (char) (data[i] ^ (char) pattern[i % 8]);
}
} // namespace

std::string computeWebSocketAccept (std::string_view key)
{
    std::string text (key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const auto digest = sha1 (text.data(), text.size());
    return juce::Base64::toBase64 (digest.data(), digest.size()).toStdString();
}

std::string emptyAnswer (std::string_view statusLine, const std::vector<std::string>& extraHeaderLines)
{
    std::string answer (statusLine);
    answer += "\r\n";
    for (const auto& line : extraHeaderLines)
        answer += line + "\r\n";
    return answer + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

std::optional<std::string> refuseHandshake (const HttpRequest& request, const std::vector<std::string>& extraHeaderLines)
{
    const auto key = request.header ("Sec-WebSocket-Key");
    const auto version = request.header ("Sec-WebSocket-Version");
    if (request.method != "GET" || ! request.headerHasToken ("Upgrade", "websocket") || ! request.headerHasToken ("Connection", "upgrade")
        || ! key.has_value() || key->empty() || ! version.has_value())
        return emptyAnswer ("HTTP/1.1 400 Bad Request", extraHeaderLines);
    if (*version != "13")
    {
        auto lines = extraHeaderLines;
        lines.insert (lines.begin(), "Sec-WebSocket-Version: 13");
        return emptyAnswer ("HTTP/1.1 426 Upgrade Required", lines);
    }
    return std::nullopt;
}

std::string acceptHandshake (const HttpRequest& request)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
           + computeWebSocketAccept (request.header ("Sec-WebSocket-Key").value_or ("")) + "\r\n\r\n";
}

std::string encodeFrame (int frameOpcode, std::string_view payload, const uint8_t* maskKey)
{
    std::string frame;
    frame.reserve (payload.size() + 14);
    frame += (char) (0x80 | (frameOpcode & 0x0f));
    const auto maskBit = maskKey != nullptr ? 0x80 : 0;
    const auto size = (uint64_t) payload.size();
    if (size <= 125)
        frame += (char) (maskBit | (int) size);
    else if (size <= 65535)
    {
        frame += (char) (maskBit | 126);
        frame += (char) (size >> 8);
        frame += (char) size;
    }
    else
    {
        frame += (char) (maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += (char) (size >> shift);
    }

    if (maskKey == nullptr)
    {
        frame.append (payload);
        return frame;
    }
    frame.append ((const char*) maskKey, 4);
    const auto start = frame.size();
    frame.append (payload);
    applyMask (frame.data() + start, payload.size(), maskKey, 0);
    return frame;
}

std::string encodeCloseFrame (uint16_t code)
{
    const char body[2] = { (char) (code >> 8), (char) (code & 0xff) };
    return encodeFrame (opcode::close, std::string_view (body, 2));
}

WebSocketReader::WebSocketReader (juce::StreamingSocket& s, size_t maxBytes, int timeoutMs, FrameSender sender)
    : socket (s), maxMessageBytes (maxBytes), frameTimeoutMs (timeoutMs), framesMasked (sender == FrameSender::client)
{
}

WebSocketReader::WebSocketReader (juce::StreamingSocket& s, size_t maxBytes, PaceLimits pace, PaceWatch::Clock clock, FrameSender sender)
    : socket (s), maxMessageBytes (maxBytes), frameTimeoutMs (0), framePace (std::in_place, pace, std::move (clock)), framesMasked (sender == FrameSender::client)
{
}

WebSocketReader::Outcome WebSocketReader::readNext (std::string& payload, const ShouldStop& shouldStop)
{
    // Once the first byte is here, the whole frame must follow within one time limit, or at its
    // sender's pace.
    const auto deadlineMs = juce::Time::getMillisecondCounterHiRes() + frameTimeoutMs;
    if (framePace)
        framePace->start();
    ReadResult result = ReadResult::complete;
    const auto read = [&] (void* destination, size_t size)
    {
        if (framePace)
            return (result = readExactly (socket, destination, size, shouldStop, *framePace)) == ReadResult::complete;
        const auto leftMs = (int) std::max (1.0, deadlineMs - juce::Time::getMillisecondCounterHiRes());
        return (result = readExactly (socket, destination, size, shouldStop, leftMs)) == ReadResult::complete;
    };
    // How a frame whose bytes stopped short ends.
    const auto cut = [&] { return result == ReadResult::timedOut ? Outcome::unfinished : Outcome::ended; };

    uint8_t header[2];
    if (! read (header, 2))
        return cut();

    const bool fin = (header[0] & 0x80) != 0;
    const int frameOpcode = header[0] & 0x0f;
    const bool masked = (header[1] & 0x80) != 0;
    if (masked != framesMasked)
        return Outcome::protocolError;
    uint64_t length = header[1] & 0x7f;
    if (length >= 126)
    {
        uint8_t extended[8];
        const size_t count = length == 126 ? 2 : 8;
        if (! read (extended, count))
            return cut();
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | extended[i];
    }

    const bool isControl = (frameOpcode & 0x08) != 0;
    if (isControl && (length > 125 || ! fin))
        return Outcome::protocolError;
    if (! isControl)
    {
        if ((frameOpcode == opcode::continuation) != inMessage)
            return Outcome::protocolError;
        if (length > maxMessageBytes || partial.size() + length > maxMessageBytes)
            return Outcome::tooLarge;
    }

    uint8_t maskKey[4] = {};
    if (masked && ! read (maskKey, 4))
        return cut();

    if (isControl)
    {
        std::string body ((size_t) length, '\0');
        if (length > 0 && ! read (body.data(), body.size()))
            return cut();
        if (masked)
            applyMask (body.data(), body.size(), maskKey, 0);
        payload = std::move (body);
        if (frameOpcode == opcode::close)
            return Outcome::close;
        if (frameOpcode == opcode::ping)
            return Outcome::ping;
        return Outcome::pong;
    }

    // The payload goes straight to the end of the message: no copy of its own, and storage is
    // touched only as bytes arrive (a frame that only announces a large size costs nothing).
    const auto start = partial.size();
    if (partial.capacity() < start + length)
        partial.reserve (std::max ((size_t) (start + length), std::min (2 * partial.capacity(), maxMessageBytes)));
    for (size_t done = 0; done < length;)
    {
        const auto piece = (size_t) std::min<uint64_t> (length - done, readPieceBytes);
        partial.resize (start + done + piece);
        auto* destination = partial.data() + start + done;
        if (! read (destination, piece))
        {
            partial.resize (start);
            return cut();
        }
        if (masked)
            applyMask (destination, piece, maskKey, done);
        done += piece;
    }
    inMessage = ! fin;
    if (! fin)
        return Outcome::fragment;
    payload = std::move (partial);
    partial.clear();
    return Outcome::message;
}
bool endsLink (WebSocketReader::Outcome outcome)
{
    using Outcome = WebSocketReader::Outcome;
    return outcome == Outcome::close || outcome == Outcome::ended || outcome == Outcome::unfinished || outcome == Outcome::tooLarge
           || outcome == Outcome::protocolError;
}

std::optional<std::string> closeFrameAnswering (WebSocketReader::Outcome outcome, std::string_view payload)
{
    using Outcome = WebSocketReader::Outcome;
    if (outcome == Outcome::close)
    {
        // A body of one byte cannot hold a status code.
        if (payload.size() == 1)
            return encodeCloseFrame (closeCode::protocolError);
        if (payload.size() > 2 && ! isWellFormedUtf8 (payload.substr (2)))
            return encodeCloseFrame (closeCode::invalidPayload);
        return encodeFrame (opcode::close, payload.substr (0, 2));
    }
    if (outcome == Outcome::tooLarge)
        return encodeCloseFrame (closeCode::tooBig);
    if (outcome == Outcome::protocolError)
        return encodeCloseFrame (closeCode::protocolError);
    if (outcome == Outcome::unfinished)
        return encodeCloseFrame (closeCode::policyViolation);
    return std::nullopt;
}
} // namespace quorvelle::platform::wire
