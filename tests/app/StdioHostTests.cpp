// The stdio host: line parsing, compact event lines, ordering and end of input, over pipes.
#include "platform/EventSink.h"
#include "platform/FrontEndHost.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace quorvelle::test
{
namespace
{
using platform::parseJsonLine;
using platform::toCompactJson;

// The length is passed separately, so an empty string is a valid argument of size 0. The nesting
// and container limits are left at their defaults; the caps test passes its own.
std::optional<juce::var> parse (const std::string& text)
{
    return parseJsonLine (text.data(), text.size());
}

TEST (StdioHost, ParsesAnyStrictJsonValue)
{
    struct Case { std::string line; bool valid; };
    // Brackets inside a string do not count as nesting: 600 opening ones are refused as arrays but
    // accepted as text. The byte 0xff cannot occur in UTF-8, so that line fails although its JSON
    // structure is right.
    const std::vector<Case> cases {
        { R"({"action":"TEST_CONNECTION"})", true }, { "[1,2]", true }, { "12", true }, { "\"text\"", true }, { "null", true },
        { " {} ", true }, { "", false }, { "{", false }, { "not json", false }, { "{'a':1}", false }, { "{} x", false },
        { "{\"a\":1,}", false }, { "{\"a\":\"\xff\"}", false }, { "{\"a\":1} // c", false },
        { std::string (600, '[') + std::string (600, ']'), false },
        { "{\"t\":\"" + std::string (600, '[') + "\"}", true },
    };
    // The message is cut to 40 characters because the nested case is 1200 characters long.
    for (const auto& c : cases)
        EXPECT_EQ (parse (c.line).has_value(), c.valid) << c.line.substr (0, 40);

    // Deep nesting is refused before the parser sees it.
    const std::string deep (5'000'000, '[');
    // A parser that recursed once per bracket could exhaust the stack here, which would kill the
    // whole test program instead of failing one check.
    EXPECT_FALSE (parse (deep).has_value());

    const auto v = *parse (R"({"messageId":"12","n":3000000000,"d":1.5,"s":"caf\u00e9","b":true,"z":null})");
    EXPECT_EQ (v.getProperty ("messageId", {}).toString(), "12");
    // 3000000000 is above 2147483647, the largest 32-bit int, so it must come back as a 64-bit
    // integer, neither wrapped nor turned into a double.
    EXPECT_TRUE (v.getProperty ("n", {}).isInt64());
    EXPECT_EQ ((juce::int64) v.getProperty ("n", {}), 3000000000LL);
    EXPECT_EQ ((double) v.getProperty ("d", {}), 1.5);
    EXPECT_EQ (v.getProperty ("s", {}).toString(), juce::String::fromUTF8 ("caf\xc3\xa9"));
    // The fallback is 1, so a missing "z" would give 1; a void value shows that the member is
    // there and holds null.
    EXPECT_TRUE (v.getProperty ("z", 1).isVoid());
}

// The hosts refuse a line with an object of more members, or an array of more elements, than the
// caps before the parser sees it (an object's cost grows with the square of its size; a
// million-entry beat map took seconds); what is inside strings does not count.
TEST (StdioHost, ContainersPastTheirCapsAreRefused)
{
    // Puts a comma before every element but the first: array (3) gives [0,0,0].
    const auto array = [] (int elements, const std::string& element = "0")
    {
        std::string text = "[";
        for (int i = 0; i < elements; ++i)
            text += (i > 0 ? "," : "") + element;
        return text + "]";
    };
    // Numbers the keys so that no two are equal: object (2) gives {"k0":0,"k1":0}.
    const auto object = [] (int members, const std::string& value = "0")
    {
        std::string text = "{";
        for (int i = 0; i < members; ++i)
            text += (i > 0 ? ",\"k" : "\"k") + std::to_string (i) + "\":" + value;
        return text + "}";
    };
    struct Case { const char* name; std::string line; bool valid; };
    // The caps hold for each container by itself, not for the line as a whole: two objects of
    // 6,000 members pass although they make 12,000 together, and so do two arrays of 100,000
    // elements. An oversized container is refused at any depth, as the object wrapped in an array
    // shows.
    const std::vector<Case> cases {
        { "at the cap", object (10'000), true },
        { "past the cap", object (10'001), false },
        { "nested past the cap", "[" + object (10'001) + "]", false },
        { "many small objects", "[" + object (6'000) + "," + object (6'000) + "]", true },
        { "colons and commas in strings", "{\"a\":\"" + std::string (200'000, ':') + std::string (200'000, ',') + "\"}", true },
        { "array at the cap", array (131'072), true },
        { "array past the cap", array (131'073), false },
        { "array of objects past the cap", "{\"beatmap\":" + array (131'073, "{\"time\":0.5,\"beatNum\":1}") + "}", false },
        { "empty containers", "[[],{},[[]],[{}]]", true },
        { "arrays side by side", "[" + array (100'000) + "," + array (100'000) + "]", true },
    };
    CapturingLogger logger;
    for (const auto& c : cases)
        EXPECT_EQ (platform::parseJsonLine (c.line.data(), c.line.size(), 512, platform::maxJsonObjectMembers, platform::maxJsonArrayElements)
                       .has_value(),
                   c.valid)
            << c.name;
    // Two object cases and two array cases go past a cap, and each refusal logs one line. The text
    // names the cap that was passed, not the real length, so both lines of a pair are identical.
    EXPECT_EQ (logger.count ("[BRIDGE-LIMIT] payload rechazado: JSON object len>10000 cap=10000"), 2);
    EXPECT_EQ (logger.count ("[BRIDGE-LIMIT] payload rechazado: JSON array len>131072 cap=131072"), 2);
    // Other readers (answers of servers) keep no caps.
    const auto large = object (20'000), long_ = array (200'000);
    // Both sizes are over the caps used above (20,000 against 10,000 and 200,000 against 131,072),
    // yet pass with the default arguments.
    EXPECT_TRUE (parse (large).has_value());
    EXPECT_TRUE (parse (long_).has_value());

    // The text is 20 characters long. The outer array has three elements (1, the inner array and
    // the object) and the inner one has three numbers, so the largest is 3; the object has one
    // member, and the empty array adds nothing.
    const auto sizes = platform::largestJsonContainers ("[1,[2,3,4],{\"a\":[]}]", 20, 100, 100);
    EXPECT_EQ (sizes.largestArray, 3);
    EXPECT_EQ (sizes.largestObject, 1);
}

TEST (StdioHost, CompactJsonLines)
{
    // The var shares ownership by reference count, so the raw pointer stays usable for as long as
    // v lives, down to the last check.
    auto* o = new juce::DynamicObject();
    juce::var v (o);
    o->setProperty ("action", "X");
    // A double with a whole value must be printed with neither a fraction nor an exponent, as the
    // expected line shows.
    o->setProperty ("t", 1796948406145.0);
    o->setProperty ("d", 0.1);
    o->setProperty ("s", juce::String::fromUTF8 ("a\"b\\c\nd\x01 \xc3\xa9"));
    o->setProperty ("list", juce::Array<juce::var> { 1, false, juce::var() });
    // JSON has no NaN, so it is written as null and the line stays parseable.
    o->setProperty ("nan", std::nan (""));
    EXPECT_EQ (toCompactJson (v), "{\"action\":\"X\",\"t\":1796948406145,\"d\":0.1,\"s\":\"a\\\"b\\\\c\\nd\\u0001 \xc3\xa9\",\"list\":[1,false,null],\"nan\":null}");
    EXPECT_EQ (toCompactJson (juce::var()), "null");
    EXPECT_EQ (juce::JSON::parse (juce::String::fromUTF8 (toCompactJson (v).c_str())).getProperty ("s", {}).toString(),
               o->getProperty ("s").toString());
}

// Two pipes in place of stdin and stdout: the host gets in[0] and out[1], the test keeps in[1] and
// out[0]. The descriptors belong to this struct, so declare it before the host, which is then
// destroyed first. A value of -1 marks an end as closed.
struct Pipes
{
    int in[2] { -1, -1 }, out[2] { -1, -1 };
    Pipes()
    {
        // Close-on-exec keeps a child process from inheriting a write end, which would hold back
        // the end of input from the reader.
        EXPECT_EQ (::pipe2 (in, O_CLOEXEC), 0);
        EXPECT_EQ (::pipe2 (out, O_CLOEXEC), 0);
    }
    ~Pipes()
    {
        for (int fd : { in[0], in[1], out[0], out[1] })
            if (fd >= 0)
                ::close (fd);
    }
    void closeInput()
    {
        ::close (in[1]);
        // Without this the destructor would close the same number again, which by then may belong
        // to another open descriptor.
        in[1] = -1;
    }
    void writeAll (const std::string& text) const
    {
        size_t done = 0;
        // A write to a pipe can take fewer bytes than asked, so each round goes on from the first
        // byte not yet taken.
        while (done < text.size())
        {
            const auto n = ::write (in[1], text.data() + done, text.size() - done);
            ASSERT_GT (n, 0);
            done += (size_t) n;
        }
    }
    std::string readAvailable() const
    {
        ::fcntl (out[0], F_SETFL, O_NONBLOCK);
        std::string text;
        char buffer[65536];
        for (ssize_t n; (n = ::read (out[0], buffer, sizeof (buffer))) > 0;)
            text.append (buffer, (size_t) n);
        return text;
    }
};

TEST (StdioHost, LinesArriveInOrderAndEndOfInputComesLast)
{
    Pipes pipes;
    std::vector<juce::String> seen;
    bool ended = false;
    size_t seenAtEnd = 0;
    // The end callback notes how many payloads had come by then, which shows its place in the
    // order and not merely that it ran.
    platform::StdioFrontEndHost host ([&] { ended = true; seenAtEnd = seen.size(); }, pipes.in[0], pipes.out[1]);
    host.setToNativeListener ([&] (const juce::var& payload) { seen.push_back (juce::JSON::toString (payload, true)); });
    host.start();

    // A line split across writes, a CRLF line, a bad line, and a last line without a newline.
    std::thread writer ([&]
    {
        // The first write stops inside the second object, and the pause gives the host time to
        // read that fragment alone, so it has to keep it until the rest arrives.
        pipes.writeAll ("{\"n\":1}\n{\"n\"");
        juce::Thread::sleep (50);
        pipes.writeAll (":2}\r\nnot json\n[3]\n\"last\"");
        pipes.closeInput();
    });
    writer.join();

    // The callbacks change plain variables without a lock, so they have to run on this thread,
    // while its message loop runs.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ended; }, 20000));
    // Five lines were written and "not json" yields no payload, which leaves four. The assertion
    // also guards the indexing below.
    ASSERT_EQ (seen.size(), 4u);
    EXPECT_EQ (seen[0], "{\"n\": 1}");
    EXPECT_EQ (seen[1], "{\"n\": 2}");
    EXPECT_EQ (seen[2], "[3]");
    EXPECT_EQ (seen[3], "\"last\"");
    EXPECT_EQ (seenAtEnd, 4u);
}

TEST (StdioHost, HundredMegabyteLineIsReadWhole)
{
    Pipes pipes;
    juce::var received;
    bool ended = false;
    platform::StdioFrontEndHost host ([&] { ended = true; }, pipes.in[0], pipes.out[1]);
    host.setToNativeListener ([&] (const juce::var& payload) { received = payload; });
    host.start();

    const size_t size = 100 * 1024 * 1024;
    std::thread writer ([&]
    {
        pipes.writeAll ("{\"data\":\"" + std::string (size, 'x') + "\"}\n");
        pipes.closeInput();
    });
    // This join comes before the message loop runs. 100 MB do not fit in a pipe, so the writer can
    // finish only if the host reads on a thread of its own.
    writer.join();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ended; }, 90000));
    EXPECT_EQ (received.getProperty ("data", {}).toString().length(), (int) size);
}

TEST (StdioHost, EventsFromManyThreadsComeOutWhole)
{
    Pipes pipes;
    // start() is not called: events are written out without the input being read.
    platform::StdioFrontEndHost host ([] {}, pipes.in[0], pipes.out[1]);
    std::string output;
    std::atomic<bool> done { false };
    // The reader has to run beside the emitters, since 1,600 events of 5,000 characters make 8 MB.
    // The write end stays open, so no end of file comes and the newline count ends the loop.
    std::thread reader ([&]
    {
        char buffer[65536];
        for (ssize_t n; (n = ::read (pipes.out[0], buffer, sizeof (buffer))) > 0;)
        {
            output.append (buffer, (size_t) n);
            if (std::count (output.begin(), output.end(), '\n') == 8 * 200)
                break;
        }
        done = true;
    });

    // Each line is longer than the 4,096 bytes that Linux writes to a pipe in one piece, so
    // unsynchronised writers could mix their lines.
    const juce::String bulk (std::string (5000, 'q'));
    std::vector<std::thread> emitters;
    for (int t = 0; t < 8; ++t)
        emitters.emplace_back ([&, t]
        {
            for (int i = 0; i < 200; ++i)
            {
                auto* o = new juce::DynamicObject();
                juce::var v (o);
                o->setProperty ("action", "E");
                o->setProperty ("thread", t);
                o->setProperty ("bulk", bulk);
                host.emitEventIfVisible ("fromNative", v);
            }
        });
    for (auto& e : emitters)
        e.join();
    reader.join();

    const auto lines = juce::StringArray::fromLines (juce::String (output).trimEnd());
    ASSERT_EQ (lines.size(), 8 * 200);
    // A line mixed with another fails to parse or has the wrong length; a failed parse gives a
    // void var, whose "bulk" has length 0.
    for (const auto& line : lines)
        ASSERT_EQ (juce::JSON::parse (line).getProperty ("bulk", {}).toString().length(), 5000) << line.substring (0, 60);
}

TEST (StdioHost, StopReturnsPromptlyWhileInputStaysOpen)
{
    Pipes pipes;
    auto host = std::make_unique<platform::StdioFrontEndHost> ([] {}, pipes.in[0], pipes.out[1]);
    host->start();
    // Gives the host time to settle into waiting on the empty pipe, the state that stopping must
    // be able to interrupt.
    juce::Thread::sleep (50);
    // Stopping ends without the input closing (a generous bound on a loaded machine); only if it
    // does not is the input closed, so that the test itself ends.
    std::atomic<bool> stopped { false };
    // The host is destroyed on another thread so that this one can keep time, up to 2,000 waits of
    // 10 ms, or about 20 s.
    std::thread stopper ([&] { host.reset(); stopped = true; });
    for (int i = 0; i < 2000 && ! stopped.load(); ++i)
        juce::Thread::sleep (10);
    // Read before the input is closed, because closing it could itself let the stop finish and
    // hide a hang.
    const bool stoppedWhileOpen = stopped.load();
    if (! stoppedWhileOpen)
        pipes.closeInput();
    stopper.join();
    EXPECT_TRUE (stoppedWhileOpen);
}
// Each row pushes events into a queue of 10 bytes, nobody taking any, and names what is left, what
// was dropped and whether the last push overflowed. Events are "<kind letter><n>"; kind "-" must
// arrive, any other letter is a kind a newer event of it supersedes.
TEST (OutgoingEvents, SupersededEventsGoFirstAndOnlyEventsThatMustArriveOverflow)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> pushes;
        std::vector<std::string> left;
        int dropped;
        bool overflowed;
    };
    // Short events take 2 bytes, so five fill the queue. In the third row p1, q1, -1, -2 and -3
    // make 10 bytes; -4 needs room, so p1 goes and q1 stays. In the fifth row nothing may be
    // dropped, so -6 is refused, the queue keeps its five and the drop count stays 0.
    const std::vector<Case> cases {
        { "under the cap nothing is dropped", { "-1", "p1", "-2" }, { "-1", "p1", "-2" }, 0, false },
        { "a newer one of a kind replaces the older one, last", { "p1", "-1", "p2", "q1", "p3" }, { "-1", "q1", "p3" }, 2, false },
        { "at the cap the oldest superseded events go first", { "p1", "q1", "-1", "-2", "-3", "-4" }, { "q1", "-1", "-2", "-3", "-4" }, 1, false },
        { "a superseded event that does not fit is dropped", { "-1", "-2", "-3", "-4", "-5", "p1" }, { "-1", "-2", "-3", "-4", "-5" }, 1, false },
        { "a queue full of events that must arrive overflows", { "-1", "-2", "-3", "-4", "-5", "-6" }, { "-1", "-2", "-3", "-4", "-5" }, 0, true },
        { "one event over the cap is taken into an empty queue", { std::string ("-") + std::string (40, 'x') }, { std::string ("-") + std::string (40, 'x') }, 0, false },
    };
    for (const auto& c : cases)
    {
        platform::OutgoingEvents queue (10);
        auto last = platform::OutgoingEvents::Push::queued;
        // An empty kind marks an event that must arrive; otherwise the first letter is the kind.
        for (const auto& text : c.pushes)
            last = queue.push (text, text[0] == '-' ? std::string() : std::string (1, text[0]));
        std::vector<std::string> left;
        while (! queue.empty())
            left.push_back (queue.pop());
        EXPECT_EQ (left, c.left) << c.name;
        EXPECT_EQ (queue.dropped(), c.dropped) << c.name;
        EXPECT_EQ (last == platform::OutgoingEvents::Push::overflowed, c.overflowed) << c.name;
        // The byte count must be back at zero, which shows that replaced and dropped events gave
        // back their bytes too.
        EXPECT_EQ (queue.bytes(), 0u) << c.name;
    }
}

TEST (OutgoingEvents, PeriodicActionsAreTheSupersededKinds)
{
    const auto event = [] (const char* action) { return makeObject ({ { "action", action } }); };
    EXPECT_EQ (platform::supersededKind ("fromNative", event ("PLAYBACK_UPDATE")), "PLAYBACK_UPDATE");
    EXPECT_EQ (platform::supersededKind ("fromNative", event ("METRICS_NATIVE_SNAPSHOT")), "METRICS_NATIVE_SNAPSHOT");
    EXPECT_EQ (platform::supersededKind ("fromNative", event ("TRANSCODE_PROGRESS")), "TRANSCODE_PROGRESS");
    // An empty kind is what the queue takes as "must arrive", so an unlisted or empty action is
    // not silently superseded.
    for (const auto* action : { "SESSION_LOADED", "TEST_CONNECTION_RESPONSE", "WAVEFORM_UPDATE", "" })
        EXPECT_EQ (platform::supersededKind ("fromNative", event (action)), "") << action;
    // The event name counts as well as the action: the same payload under another name must
    // arrive.
    EXPECT_EQ (platform::supersededKind ("other", event ("PLAYBACK_UPDATE")), "");
}

juce::var numbered (const char* action, int n, const juce::String& bulk = {})
{
    return makeObject ({ { "action", action }, { "n", n }, { "bulk", bulk } });
}

// The output pipe is not read while a stream of periodic events and answers is emitted: every emit
// returns, the periodic events are dropped and counted, and once the pipe is read every answer
// arrives in order, followed by the newest periodic event.
TEST (StdioHost, AReaderThatStopsReadingHoldsUpNoEmitter)
{
    CapturingLogger logger;
    Pipes pipes;
    // The last argument caps the queue at 1 MiB. The host is held by pointer so that the test can
    // destroy it before looking at the output.
    auto host = std::make_unique<platform::StdioFrontEndHost> ([] {}, pipes.in[0], pipes.out[1], "https://juce.backend/", 1 << 20);

    const juce::String bulk (std::string (4000, 'u'));
    constexpr int updates = 20000, answers = 100;
    std::atomic<bool> emitted { false };
    std::thread emitter ([&]
    {
        for (int i = 0; i < updates; ++i)
        {
            host->emitEventIfVisible ("fromNative", numbered ("PLAYBACK_UPDATE", i, bulk));
            // 20000 / 100 is 200, so i = 0, 200, ... 19800 sends the answers numbered 0 to 99.
            if (i % (updates / answers) == 0)
                host->emitEventIfVisible ("fromNative", numbered ("ANSWER", i / (updates / answers)));
        }
        emitted = true;
    });
    // 80 MB of events against a pipe of 64 KB that nobody reads: the emitter finishes anyway.
    for (int i = 0; i < 3000 && ! emitted.load(); ++i)
        juce::Thread::sleep (10);
    // Taken before the reader starts, since reading would free a blocked emitter and hide the
    // wait.
    const bool finishedUnread = emitted.load();
    std::string output;
    std::thread reader ([&]
    {
        char buffer[65536];
        for (ssize_t n; (n = ::read (pipes.out[0], buffer, sizeof (buffer))) > 0;)
            output.append (buffer, (size_t) n);
    });
    emitter.join();
    ASSERT_TRUE (finishedUnread) << "an emit waited for the reader";
    // A newer update replaces the queued one, and a 64 KB pipe holds only about 16 lines of 4 KB,
    // so far more than half of the 20,000 are dropped.
    EXPECT_GT (host->droppedEventCount(), updates / 2);

    // The host goes first because it still writes to out[1]; closing that end afterwards gives the
    // reader its end of file.
    host.reset(); // writes out what is queued
    ::close (pipes.out[1]);
    pipes.out[1] = -1;
    reader.join();

    std::vector<int> answersSeen;
    int lastUpdate = -1, updatesSeen = 0;
    for (const auto& line : juce::StringArray::fromLines (juce::String (output).trimEnd()))
    {
        const auto v = juce::JSON::parse (line);
        if (v["action"].toString() == "ANSWER")
            answersSeen.push_back ((int) v["n"]);
        else
        {
            ASSERT_EQ (v["action"].toString(), "PLAYBACK_UPDATE");
            // Gaps are expected among the updates, but their numbers must still rise.
            EXPECT_GT ((int) v["n"], lastUpdate);
            lastUpdate = (int) v["n"];
            ++updatesSeen;
        }
    }
    ASSERT_EQ ((int) answersSeen.size(), answers);
    for (int i = 0; i < answers; ++i)
        EXPECT_EQ (answersSeen[(size_t) i], i);
    EXPECT_EQ (lastUpdate, updates - 1);
    // Reported at most once a second: the last report counts every update that did not arrive.
    EXPECT_GE (logger.count ("[STDIO-BRIDGE] reader behind: dropped"), 1);
    // The total in the log has to equal the updates missing from the output, so a drop that went
    // uncounted would show here.
    EXPECT_EQ (logger.count (" superseded events (" + juce::String (updates - updatesSeen) + " in all)"), 1);
}

// Answers that pile up unread past the cap end the program through the end-of-input callback,
// with a log line, and the emitter is never held up.
TEST (StdioHost, AnswersFillingTheQueueEndTheProgram)
{
    CapturingLogger logger;
    Pipes pipes;
    bool ended = false;
    platform::StdioFrontEndHost host ([&] { ended = true; }, pipes.in[0], pipes.out[1], "https://juce.backend/", 1 << 20);
    const juce::String bulk (std::string (10000, 'a'));
    for (int i = 0; i < 200; ++i) // 2 MB: the pipe's 64 KB and the 1 MB queue
        host.emitEventIfVisible ("fromNative", numbered ("ANSWER", i, bulk));
    // Answers have no superseded kind, so none can be dropped to make room: the overflow itself
    // has to bring the end callback, though the input is still open.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ended; }, 30000));
    EXPECT_EQ (logger.count ("[STDIO-BRIDGE] the events' reader stopped reading"), 1);
    host.emitEventIfVisible ("fromNative", numbered ("ANSWER", 999, bulk)); // dropped, not queued
    EXPECT_EQ (logger.count ("[STDIO-BRIDGE] the events' reader stopped reading"), 1);
}

// Stopping writes out every event queued before it, in order, to a reader that reads slowly.
TEST (StdioHost, StopWritesOutWhatIsQueued)
{
    Pipes pipes;
    // The queue keeps its default cap, which has to hold about 2 MB of answers, as nobody reads
    // until all are emitted.
    auto host = std::make_unique<platform::StdioFrontEndHost> ([] {}, pipes.in[0], pipes.out[1]);
    const juce::String bulk (std::string (1000, 's'));
    for (int i = 0; i < 2000; ++i)
        host->emitEventIfVisible ("fromNative", numbered ("ANSWER", i, bulk));
    std::string output;
    // With 4,096 bytes and a pause of 1 ms per read, about 500 reads are needed, so much is still
    // queued when the host is destroyed.
    std::thread reader ([&]
    {
        char buffer[4096];
        for (ssize_t n; (n = ::read (pipes.out[0], buffer, sizeof (buffer))) > 0;)
        {
            output.append (buffer, (size_t) n);
            juce::Thread::sleep (1);
        }
    });
    // The destructor has to wait for the queue to drain, which it can do because the reader is
    // already running.
    host.reset();
    ::close (pipes.out[1]);
    pipes.out[1] = -1;
    reader.join();
    const auto lines = juce::StringArray::fromLines (juce::String (output).trimEnd());
    ASSERT_EQ (lines.size(), 2000);
    for (int i = 0; i < lines.size(); ++i)
        ASSERT_EQ ((int) juce::JSON::parse (lines[i])["n"], i);
}
} // namespace
} // namespace quorvelle::test
