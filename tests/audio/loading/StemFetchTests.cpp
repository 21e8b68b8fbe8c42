// The fetch of a stem's bytes from a loopback server of the test: a stop is seen while a server
// trickles or says nothing, a server under the speed floor ends the fetch with its reason while a
// slow but steady one is fetched whole, the bytes are claimed against free memory (or refused
// past a size) before they are kept, a redirect is followed only to an admitted loopback url (a
// host elsewhere never sees a connection), and an answer in a transfer coding other than chunked
// is refused.
#include "audio/loading/DecodeMemory.h"
#include "audio/loading/StemFetch.h"

#include "tests/support/OffLoopbackHost.h"
#include "tests/support/PacedHttpServer.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>

namespace quorvelle::test
{
namespace
{
constexpr juce::int64 mib = 1 << 20;

juce::MemoryBlock pattern (size_t size)
{
    juce::MemoryBlock bytes (size);
    for (size_t i = 0; i < size; ++i)
        static_cast<char*> (bytes.getData())[i] = (char) (i * 7 + 3);
    return bytes;
}

// What each answer of a server repeating `body` holds in all.
juce::MemoryBlock repeated (const juce::MemoryBlock& body, juce::int64 size)
{
    juce::MemoryBlock bytes ((size_t) size);
    for (juce::int64 i = 0; i < size; ++i)
        static_cast<char*> (bytes.getData())[i] = static_cast<const char*> (body.getData())[(size_t) (i % (juce::int64) body.getSize())];
    return bytes;
}

juce::MemoryBlock gzipped (const juce::MemoryBlock& bytes)
{
    juce::MemoryOutputStream out;
    {
        juce::GZIPCompressorOutputStream gzip (out, 9, 15 + 16); // 15 + 16: the gzip format
        gzip.write (bytes.getData(), bytes.getSize());
    }
    return out.getMemoryBlock();
}

// `bytes` framed as a chunked body, in chunks of at most 64 KiB.
juce::MemoryBlock chunked (const juce::MemoryBlock& bytes)
{
    juce::MemoryOutputStream out;
    for (size_t at = 0; at < bytes.getSize(); at += 65536)
    {
        const auto size = std::min<size_t> (65536, bytes.getSize() - at);
        out << juce::String::toHexString ((juce::int64) size) << "\r\n";
        out.write (static_cast<const char*> (bytes.getData()) + at, size);
        out << "\r\n";
    }
    out << "0\r\n\r\n";
    return out.getMemoryBlock();
}

// The system's memory figures as the claim sees them, for one scope.
struct FreeMemory
{
    explicit FreeMemory (juce::int64 freeBytes)
    {
        setDecodeMemoryProbesForTesting ([freeBytes] { return (int64_t) freeBytes; }, [] { return (int64_t) (4096 * mib - 1); });
    }
    ~FreeMemory() { setDecodeMemoryProbesForTesting (nullptr, nullptr); }
};
} // namespace

// Answers that end at once: whole bodies with and without a length, an error status, and sizes the
// memory claim refuses, whether the server states them (refused on the head, before any byte of the
// body is kept) or not (refused as the bytes arrive).
TEST (StemFetch, AnswersAreKeptWholeOrRefusedBeforeTheyAreHeld)
{
    const auto body = pattern (200 * 1024);
    const struct
    {
        const char* name;
        PacedAnswer answer;
        juce::int64 freeBytes;
        StemFetchResult::End end;
        const char* why; // a part of the reason
    } cases[] = {
        { "whole, with its length", { 200, (juce::int64) body.getSize(), (juce::int64) body.getSize(), (juce::int64) body.getSize(), 0, 100, body },
          4096 * mib, StemFetchResult::End::fetched, "" },
        { "whole, until the server closes", { 200, -1, (juce::int64) body.getSize(), (juce::int64) body.getSize(), 0, 100, body },
          4096 * mib, StemFetchResult::End::fetched, "" },
        { "an error status", { 404, -1, 0, 0, 0, 100, {} }, 4096 * mib, StemFetchResult::End::failed, "the server answered 404" },
        // A redirect that names nowhere to go is no stem, whatever body comes with it.
        { "a redirect without a Location", { 302, (juce::int64) body.getSize(), (juce::int64) body.getSize(), (juce::int64) body.getSize(), 0, 100, body, {}, true },
          4096 * mib, StemFetchResult::End::failed, "the server answered 302 without a Location to follow" },
        { "a redirect with an empty Location",
          { 307, -1, (juce::int64) body.getSize(), (juce::int64) body.getSize(), 0, 100, body, "Location: \r\n", true }, 4096 * mib,
          StemFetchResult::End::failed, "the server answered 307 without a Location to follow" },
        // A head that claims 600 MiB, then a byte a second.
        { "a length past free memory", { 200, 600 * mib, -1, 0, 1, 1000, body }, 1024 * mib, StemFetchResult::End::failed, "not enough memory" },
        { "a length past the most a stem holds", { 200, 3 * 1024 * mib, -1, 0, 1, 1000, body }, 16384 * mib, StemFetchResult::End::failed,
          "a fetched stem may hold" },
        // Without a length, a megabyte every few milliseconds until the claim is refused.
        { "no length, more than free memory", { 200, -1, -1, 0, (int) mib, 2, body }, 620 * mib, StemFetchResult::End::failed, "not enough memory" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const FreeMemory memory (c.freeBytes);
        PacedHttpServer server (c.answer);
        ASSERT_TRUE (server.listening);
        const auto result = fetchStemBytes (server.url(), 15000, {});
        EXPECT_EQ (result.end, c.end) << result.why;
        EXPECT_TRUE (result.why.contains (c.why)) << result.why;
        if (c.end == StemFetchResult::End::fetched)
            EXPECT_EQ (result.bytes, repeated (body, c.answer.bodyBytes));
        else
            EXPECT_EQ (result.bytes.getSize(), 0u);
    }
}

// A stop is seen while the server trickles a few bytes a second, and while it says nothing at all
// (the connection is taken but never answered): the fetch returns and closes its connection. How
// long the return took after the stop is printed, not asserted.
TEST (StemFetch, AStopEndsAFetchWhateverTheServerSends)
{
    PacedHttpServer trickling ({ 200, 230'000'000, -1, 44, 30, 100, pattern (44) });
    ASSERT_TRUE (trickling.listening);
    juce::StreamingSocket silent; // listens, never accepts: the request waits in its queue unanswered
    ASSERT_TRUE (silent.createListener (0, "127.0.0.1"));

    const struct
    {
        const char* name;
        juce::String url;
        std::function<bool()> contacted;
    } cases[] = {
        { "trickling", trickling.url(), [&] { return trickling.requests.load() > 0; } },
        { "silent", "http://127.0.0.1:" + juce::String (silent.getBoundPort()) + "/stem.wav", [] { return true; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::atomic<bool> stop { false };
        std::atomic<double> stoppedAt { 0.0 };
        auto fetch = std::async (std::launch::async, [&]
        {
            auto result = fetchStemBytes (c.url, 15000, [&] { return stop.load(); });
            return std::make_pair (std::move (result), juce::Time::getMillisecondCounterHiRes() - stoppedAt.load());
        });
        ASSERT_TRUE (waitUntil (c.contacted));
        // Let the fetch settle into its wait for the next bytes.
        ASSERT_EQ (fetch.wait_for (std::chrono::milliseconds (1500)), std::future_status::timeout);
        stoppedAt = juce::Time::getMillisecondCounterHiRes();
        stop = true;
        ASSERT_EQ (fetch.wait_for (std::chrono::seconds (10)), std::future_status::ready) << "the fetch did not see its stop";
        const auto [result, afterStopMs] = fetch.get();
        EXPECT_EQ (result.end, StemFetchResult::End::stopped) << result.why;
        std::cout << "[ measured ] " << c.name << ": the fetch returned " << afterStopMs << " ms after its stop" << std::endl;
    }
    // The trickling server saw its client go.
    EXPECT_TRUE (waitUntil ([&] { return trickling.dropped.load() == 1; }));
}

// The speed floor: under 10 KiB in any 10 s of the fetch ends it with its reason, whether the
// server trickles from the start or goes silent after a fast start; a server that keeps just
// above the floor is fetched whole however long it takes. The three run side by side (each takes
// the floor's whole window).
TEST (StemFetch, AFetchUnderTheSpeedFloorEndsAndASteadySlowOneGoesOn)
{
    const auto body = pattern (44);
    const struct
    {
        const char* name;
        PacedAnswer answer;
        bool fetched;
    } cases[] = {
        { "300 bytes a second", { 200, 230'000'000, -1, 44, 30, 100, body }, false },
        { "a fast start, then nothing", { 200, -1, -1, 256 * 1024, 0, 100, body }, false },
        { "2 KiB a second for 13 s", { 200, 26 * 1024, 26 * 1024, 0, 205, 100, body }, true },
    };
    std::vector<std::unique_ptr<PacedHttpServer>> servers;
    std::vector<std::future<StemFetchResult>> fetches;
    for (const auto& c : cases)
    {
        servers.push_back (std::make_unique<PacedHttpServer> (c.answer));
        ASSERT_TRUE (servers.back()->listening);
        fetches.push_back (std::async (std::launch::async, [url = servers.back()->url()] { return fetchStemBytes (url, 15000, {}); }));
    }
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.name);
        ASSERT_EQ (fetches[i].wait_for (std::chrono::seconds (120)), std::future_status::ready);
        const auto result = fetches[i].get();
        if (c.fetched)
        {
            EXPECT_EQ (result.end, StemFetchResult::End::fetched) << result.why;
            EXPECT_EQ (result.bytes, repeated (body, c.answer.bodyBytes));
        }
        else
        {
            EXPECT_EQ (result.end, StemFetchResult::End::failed);
            EXPECT_TRUE (result.why.startsWith ("fetch too slow: ")) << result.why;
            EXPECT_EQ (result.bytes.getSize(), 0u);
        }
    }
}
// Redirects: followed to an admitted loopback url, by name or by a chain, and refused with their
// reason, before anything is sent there, when any hop leads elsewhere: another address of this
// machine over http or https, the IPv6 loopback, the same address written as a number, a user
// part that hides the host. A redirect to itself ends after the most redirects a fetch follows.
// The hosts elsewhere are reachable (shown at the end): they took no connection because none was
// made.
TEST (StemFetch, ARedirectIsFollowedOnlyToAnAdmittedLoopbackUrl)
{
    ASSERT_EQ (addOffLoopbackAddress(), "");
    ConnectionCounter elsewhere (offLoopbackAddress), ipv6 ("::1");
    ASSERT_TRUE (elsewhere.listening() && ipv6.listening());
    const auto body = pattern (100 * 1024);
    const auto size = (juce::int64) body.getSize();
    PacedHttpServer stem ({ 200, size, size, size, 0, 100, body });
    ASSERT_TRUE (stem.listening);
    const auto stemByName = "http://localhost:" + juce::String (stem.port()) + "/stem.wav";
    PacedHttpServer toStem (redirectAnswer (stemByName));
    PacedHttpServer toElsewhere (redirectAnswer ("http://" + elsewhere.authority() + "/remote.wav"));
    PacedHttpServer toSelf (redirectAnswer ("/again.wav"));
    ASSERT_TRUE (toStem.listening && toElsewhere.listening && toSelf.listening);

    const struct
    {
        const char* name;
        juce::String location; // empty: `url` is asked as it is
        juce::String url;
        const char* why;       // the start of the reason; empty: fetched
    } cases[] = {
        { "to another loopback server, by name", stemByName, {}, "" },
        { "through two redirects", toStem.url(), {}, "" },
        { "to another address of this machine", "http://" + elsewhere.authority() + "/remote.wav", {},
          "redirect refused: http://10.77.0.1:" },
        { "to another address, over https", "https://" + elsewhere.authority() + "/remote.wav", {}, "redirect refused: https://10.77.0.1:" },
        { "to the IPv6 loopback", "http://" + ipv6.authority() + "/stem.wav", {}, "redirect refused: http://[::1]:" },
        { "to the other address written as a number", "http://0x0a4d0001:" + juce::String (elsewhere.boundPort()) + "/remote.wav", {},
          "redirect refused: " },
        { "to the other address behind a user part", "http://127.0.0.1@" + elsewhere.authority() + "/remote.wav", {}, "redirect refused: " },
        { "leaving on the second hop", {}, toElsewhere.url(), "redirect refused: http://10.77.0.1:" },
        { "to itself, for ever", {}, toSelf.url(), "redirect refused: more than 5 redirects" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::unique_ptr<PacedHttpServer> first;
        auto url = c.url;
        if (c.location.isNotEmpty())
        {
            first = std::make_unique<PacedHttpServer> (redirectAnswer (c.location));
            ASSERT_TRUE (first->listening);
            url = first->url();
        }
        const auto result = fetchStemBytes (url, 15000, {});
        if (juce::String (c.why).isEmpty())
        {
            EXPECT_EQ (result.end, StemFetchResult::End::fetched) << result.why;
            EXPECT_EQ (result.bytes, body);
        }
        else
        {
            EXPECT_EQ (result.end, StemFetchResult::End::failed);
            EXPECT_TRUE (result.why.startsWith (c.why)) << result.why;
            EXPECT_EQ (result.bytes.getSize(), 0u);
        }
    }
    // The first request and the five redirects it was sent back on.
    EXPECT_EQ (toSelf.requests.load(), 6);

    EXPECT_EQ (elsewhere.accepted.load(), 0);
    EXPECT_EQ (ipv6.accepted.load(), 0);
    EXPECT_TRUE (canConnect (offLoopbackAddress, elsewhere.boundPort()));
    EXPECT_TRUE (canConnect ("::1", ipv6.boundPort()));
    EXPECT_TRUE (waitUntil ([&] { return elsewhere.accepted.load() == 1 && ipv6.accepted.load() == 1; }));
}

// Transfer codings: an answer in any coding but chunked is refused on its head, before the client
// would decode it (16 MiB of zeros travel as 16 KiB of gzip); a chunked answer is fetched, and a
// content coding is kept as it was sent (never asked for, never decoded).
TEST (StemFetch, AnAnswerInATransferCodingOtherThanChunkedIsRefused)
{
    const auto plain = pattern (200 * 1024);
    const auto squeezed = gzipped (juce::MemoryBlock (16 * 1024 * 1024, true));
    ASSERT_LT (squeezed.getSize(), 100u * 1024u);
    const struct
    {
        const char* name;
        juce::MemoryBlock sent;
        juce::String head;
        juce::MemoryBlock fetched; // empty: refused
    } cases[] = {
        { "gzip", squeezed, "Transfer-Encoding: gzip\r\n", {} },
        { "gzip, then chunked", chunked (squeezed), "Transfer-Encoding: gzip, chunked\r\n", {} },
        { "chunked", chunked (plain), "Transfer-Encoding: chunked\r\n", plain },
        { "a content coding", squeezed, "Content-Encoding: gzip\r\n", squeezed },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto size = (juce::int64) c.sent.getSize();
        PacedHttpServer server ({ 200, -1, size, size, 0, 100, c.sent, c.head });
        ASSERT_TRUE (server.listening);
        const auto result = fetchStemBytes (server.url(), 15000, {});
        if (c.fetched.isEmpty())
        {
            EXPECT_EQ (result.end, StemFetchResult::End::failed);
            EXPECT_EQ (result.why, "fetch refused: the answer's transfer coding \"gzip\" is not chunked");
            EXPECT_EQ (result.bytes.getSize(), 0u);
        }
        else
        {
            EXPECT_EQ (result.end, StemFetchResult::End::fetched) << result.why;
            EXPECT_EQ (result.bytes, c.fetched);
        }
    }
}
} // namespace quorvelle::test
