// The fetch of a stem's bytes from a loopback server of the test: a stop is seen while a server
// trickles or says nothing, a server under the speed floor ends the fetch with its reason while a
// slow but steady one is fetched whole, and the bytes are claimed against free memory (or refused
// past a size) before they are kept.
#include "audio/loading/DecodeMemory.h"
#include "audio/loading/StemFetch.h"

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
} // namespace quorvelle::test
