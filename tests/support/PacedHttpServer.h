// An HTTP server on 127.0.0.1 or another IPv4 address (an ephemeral port unless one is asked for)
// that answers every GET with a head and then a body at a pace: `burstBytes` at once, then
// `stepBytes` every `stepMs` until `bodyBytes` are out, or for ever when `bodyBytes` is negative.
// The bytes repeat `body` (zeros when empty), so a WAV head at the start of `body` makes the answer
// a WAV file that is still arriving. A `status` other than 200 answers with no body unless `bodyWithAnyStatus`. `headLines`
// go into every head as they are (each ending in CRLF): a Location, a Transfer-Encoding.
// Threads: its own accept thread and one thread per connection; the destructor ends them all.
#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvelle::test
{
struct PacedAnswer
{
    int status = 200;
    // -1: no Content-Length (the answer ends when the connection closes).
    juce::int64 contentLength = -1;
    juce::int64 bodyBytes = 0;
    juce::int64 burstBytes = 0;
    int stepBytes = 0;
    int stepMs = 100;
    juce::MemoryBlock body;
    juce::String headLines;
    // The body is sent whatever the status (a redirect that carries the stem's bytes).
    bool bodyWithAnyStatus = false;
};

// An answer that sends every request on to `location` (a 302).
inline PacedAnswer redirectAnswer (const juce::String& location)
{
    return { 302, -1, 0, 0, 0, 100, {}, "Location: " + location + "\r\n" };
}

class PacedHttpServer
{
public:
    explicit PacedHttpServer (PacedAnswer answerIn, int port = 0, const juce::String& addressIn = "127.0.0.1")
        : answer (std::move (answerIn)), address (addressIn)
    {
        listening = listener.createListener (port, address);
        if (listening)
            acceptor = std::thread ([this] { acceptAll(); });
    }

    ~PacedHttpServer()
    {
        stopping = true;
        listener.close();
        if (acceptor.joinable())
            acceptor.join();
        const std::scoped_lock lock (connectionsLock);
        for (auto& c : connections)
            c.join();
    }

    int port() const { return listener.getBoundPort(); }
    juce::String url (const juce::String& path = "/stem.wav") const { return "http://" + address + ":" + juce::String (port()) + path; }

    bool listening = false;
    // Connections taken, whether or not a request came on them.
    std::atomic<int> accepted { 0 };
    std::atomic<int> requests { 0 };
    // Connections whose client went away (a failed write or a read of the end) before the body was out.
    std::atomic<int> dropped { 0 };

private:
    void acceptAll()
    {
        while (! stopping)
        {
            if (listener.waitUntilReady (true, 50) != 1)
                continue;
            std::shared_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());
            if (client == nullptr)
                continue;
            ++accepted;
            const std::scoped_lock lock (connectionsLock);
            connections.emplace_back ([this, client] { serve (*client); });
        }
    }

    void serve (juce::StreamingSocket& client)
    {
        juce::MemoryBlock head;
        char buffer[4096];
        while (! head.toString().contains ("\r\n\r\n"))
        {
            if (stopping || client.waitUntilReady (true, 100) < 0)
                return;
            if (client.waitUntilReady (true, 0) != 1)
                continue;
            const auto got = client.read (buffer, sizeof (buffer), false);
            if (got <= 0)
                return;
            head.append (buffer, (size_t) got);
        }
        ++requests;
        juce::String text = "HTTP/1.1 " + juce::String (answer.status) + (answer.status == 200 ? " OK" : " Error") + "\r\nContent-Type: audio/wav\r\n";
        const bool sendsBody = answer.status == 200 || answer.bodyWithAnyStatus;
        if (! sendsBody)
            text << "Content-Length: 0\r\n";
        else if (answer.contentLength >= 0)
            text << "Content-Length: " << juce::String (answer.contentLength) << "\r\n";
        text << answer.headLines << "Connection: close\r\n\r\n";
        if (! writeAll (client, text.toRawUTF8(), (int) text.getNumBytesAsUTF8()) || ! sendsBody)
            return;

        juce::int64 sent = 0;
        const auto sendUpTo = [&] (juce::int64 bytes)
        {
            while (bytes > 0)
            {
                const auto n = (int) std::min<juce::int64> (bytes, 65536);
                juce::HeapBlock<char> piece ((size_t) n, true);
                if (! answer.body.isEmpty())
                    for (int i = 0; i < n; ++i)
                        piece[i] = static_cast<const char*> (answer.body.getData())[(size_t) ((sent + i) % (juce::int64) answer.body.getSize())];
                if (! writeAll (client, piece.get(), n))
                    return false;
                sent += n;
                bytes -= n;
            }
            return true;
        };
        const auto remaining = [&] { return answer.bodyBytes < 0 ? std::numeric_limits<juce::int64>::max() : answer.bodyBytes - sent; };
        if (! sendUpTo (std::min (answer.burstBytes, remaining())))
            return;
        while (! stopping && remaining() > 0)
        {
            // A client that closed shows as readable with nothing to read.
            if (client.waitUntilReady (true, answer.stepMs) == 1 && client.read (buffer, sizeof (buffer), false) <= 0)
            {
                ++dropped;
                return;
            }
            if (! sendUpTo (std::min<juce::int64> (answer.stepBytes, remaining())))
                return;
        }
    }

    bool writeAll (juce::StreamingSocket& client, const char* data, int size)
    {
        while (size > 0)
        {
            if (stopping)
                return false;
            const auto ready = client.waitUntilReady (false, 100);
            if (ready < 0)
                break;
            if (ready == 0)
                continue;
            const auto n = client.write (data, size);
            if (n <= 0)
                break;
            data += n;
            size -= n;
        }
        if (size > 0)
            ++dropped;
        return size == 0;
    }

    const PacedAnswer answer;
    const juce::String address;
    juce::StreamingSocket listener;
    std::atomic<bool> stopping { false };
    std::thread acceptor;
    std::mutex connectionsLock;
    std::list<std::thread> connections;
};
} // namespace quorvelle::test
