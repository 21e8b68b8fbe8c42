// A phone's answers judged together, on a clock the test moves.
#include "net/session/PhonePace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

using namespace quorvelle;

namespace
{
// What happens to the phone: answers begin or end, bytes are taken, time passes.
struct Step
{
    enum Kind
    {
        begin,
        end,
        take,
        wait,
        retry,    // an answer's connection sends again what its link lost (on its way for `value` ms), and waits on its link
        handOver, // an answer ends, its last `value` bytes left in its socket for the kernel
        inFlight  // `value` ms pass while an answer's connection waits on its link, as its looks on either side find
    } kind;
    double value = 0.0; // bytes taken, or milliseconds waited
};
} // namespace

// The bound the README states (nothing for 10 s, or under 1 KiB/s over 20 s), for the phone as a
// whole: however its flows share its link, it is judged by what all of its answers take.
TEST (PhonePace, APhoneIsJudgedByAllOfItsAnswersTogether)
{
    const platform::wire::PaceLimits limits { 10000.0, 20000.0, 1024.0 };
    // 20 KB/s taken in one-second pieces, whichever answer takes them.
    const auto atPace = [] (double bytesPerSecond, int seconds)
    {
        std::vector<Step> steps;
        for (int s = 0; s < seconds; ++s)
            steps.insert (steps.end(), { { Step::take, bytesPerSecond }, { Step::wait, 1000.0 } });
        return steps;
    };
    const auto atTwentyKBps = [&] (int seconds) { return atPace (20000.0, seconds); };
    const auto join = [] (std::vector<Step> a, const std::vector<Step>& b)
    {
        a.insert (a.end(), b.begin(), b.end());
        return a;
    };
    // Nothing happens for `ms`, looked at every 50 ms as an answer's writes do.
    const auto quiet = [] (double ms)
    {
        std::vector<Step> steps;
        for (double waited = 0.0; waited < ms; waited += 50.0)
            steps.push_back ({ Step::wait, 50.0 });
        return steps;
    };
    // A connection of the phone waits on its link (data in flight) for `ms`, seen at every look.
    const auto onLink = [] (double ms)
    {
        std::vector<Step> steps;
        for (double waited = 0.0; waited < ms; waited += 50.0)
            steps.insert (steps.end(), { { Step::retry }, { Step::wait, 50.0 } });
        return steps;
    };
    // `bytesPerSecond` taken while a connection of the phone has data in flight throughout, as on
    // a link slower than the phone reads.
    const auto inFlightAtPace = [] (double bytesPerSecond, int seconds)
    {
        std::vector<Step> steps;
        for (int s = 0; s < seconds; ++s)
            steps.insert (steps.end(), { { Step::take, bytesPerSecond }, { Step::inFlight, 1000.0 } });
        return steps;
    };
    const struct
    {
        const char* name;
        std::vector<Step> steps;
        bool tooSlow;
    } rows[] = {
        { "six answers at 20 KB/s together for 60 s", join ({ { Step::begin }, { Step::begin }, { Step::begin }, { Step::begin }, { Step::begin }, { Step::begin } }, atTwentyKBps (60)),
          false },
        { "one answer that takes nothing for 10 s", { { Step::begin }, { Step::take, 5000.0 }, { Step::wait, 10001.0 } }, true },
        { "a pause of 9 s between bytes", join ({ { Step::begin }, { Step::take, 50000.0 }, { Step::wait, 9000.0 } }, atTwentyKBps (20)), false },
        { "1 KB/s for 25 s: under the floor, never stalled",
          [] { std::vector<Step> s { { Step::begin } }; for (int i = 0; i < 25; ++i) s.insert (s.end(), { { Step::take, 1000.0 }, { Step::wait, 1000.0 } }); return s; }(), true },
        { "an answer begun after the phone was idle for a minute starts its windows afresh",
          join ({ { Step::begin }, { Step::take, 1000.0 }, { Step::end }, { Step::wait, 60000.0 }, { Step::begin } }, atTwentyKBps (5)), false },
        { "a phone found too slow stays so for an answer begun beside those still under way",
          { { Step::begin }, { Step::begin }, { Step::wait, 10001.0 }, { Step::end }, { Step::begin }, { Step::take, 1000.0 } }, true },
        { "once every answer has ended, the next begins afresh",
          { { Step::begin }, { Step::wait, 10001.0 }, { Step::end }, { Step::begin }, { Step::take, 1000.0 } }, false },
        // A Wi-Fi drop-out of 9 s: TCP tries again 0.2, 0.6, 1.4, 3.0, 6.2 and 12.6 s after the
        // loss, each wait twice the one before; the link is back for the last.
        { "a drop-out of 9 s: nothing taken for 12.6 s while TCP backs off, then the phone moves on",
          join ({ { Step::begin }, { Step::take, 50000.0 }, { Step::wait, 200.0 }, { Step::retry }, { Step::wait, 400.0 }, { Step::retry },
                  { Step::wait, 800.0 }, { Step::retry }, { Step::wait, 1600.0 }, { Step::retry }, { Step::wait, 3200.0 }, { Step::retry },
                  { Step::wait, 6390.0 }, { Step::take, 30000.0 } },
                atTwentyKBps (20)),
          false },
        // Two drop-outs of 8 s, 5 s apart: TCP's try after the first came 15.75 s after the loss,
        // inside the second; the next comes at 31.75 s. The silence is the link's throughout.
        { "two drop-outs 5 s apart: nothing taken for 31.75 s while the link waits, then the phone moves on",
          join (join ({ { Step::begin }, { Step::take, 50000.0 } }, onLink (31750.0)), join ({ { Step::take, 30000.0 } }, atTwentyKBps (20))), false },
        { "once its link no longer waits, a silence past the bound is the phone's own",
          join (join ({ { Step::begin }, { Step::take, 50000.0 } }, onLink (12600.0)), { { Step::wait, 10001.0 } }), true },
        { "the same 12.6 s without a byte and without a retransmission: a reader that stopped",
          { { Step::begin }, { Step::take, 50000.0 }, { Step::wait, 12600.0 } }, true },
        // A 1.5 KB/s link: three answers end together just before a window ends, each leaving
        // 4 KB in its socket, which the link then carries for 8 s, into the next window, while the
        // answers under way take nothing.
        { "tails handed to the kernel take the link, into the next window too",
          join (join ({ { Step::begin }, { Step::begin }, { Step::begin }, { Step::begin }, { Step::begin }, { Step::begin } }, atPace (1536.0, 19)),
                join (join ({ { Step::end }, { Step::handOver, 4096.0 }, { Step::end }, { Step::handOver, 4096.0 }, { Step::end }, { Step::handOver, 4096.0 } }, quiet (8000.0)),
                      atPace (1536.0, 20))),
          false },
        { "a phone that takes nothing past the time its tails take is stalled",
          join (join ({ { Step::begin }, { Step::take, 5000.0 }, { Step::end }, { Step::handOver, 4096.0 }, { Step::begin } }, quiet (14100.0)), {}), true },
        // A queue 30 s deep: what TCP sent again late in one window takes the link well into the
        // next, where the answers take 700 B/s; on a quick link the next window is judged.
        { "packets sent again in a deep queue take the link into the next window",
          join (join ({ { Step::begin } }, atPace (1536.0, 18)), join ({ { Step::retry, 30000.0 } }, atPace (700.0, 22))), false },
        { "packets sent again on a quick link: the next window is judged",
          join (join ({ { Step::begin } }, atPace (1536.0, 18)), join ({ { Step::retry, 300.0 } }, atPace (700.0, 22))), true },
        // A 1.5 KB/s link with a queue 30 packets deep: its flows' tails were lost, and TCP waits
        // for its timer to send them again, a deep queue's round trip later. The link carries
        // nothing for 10 s while every byte sent waits on it, and nothing is sent again yet.
        { "a slow link idle for 10 s while what it was sent waits on TCP's timer is not held to the floor for that time",
          join (join ({ { Step::begin }, { Step::begin }, { Step::begin } }, inFlightAtPace (1430.0, 10)), join (inFlightAtPace (0.0, 10), inFlightAtPace (1430.0, 20))), false },
        { "a reader on a sound link taking 800 B/s, each piece in flight for 40 ms, is held to the floor",
          [] { std::vector<Step> s { { Step::begin } }; for (int i = 0; i < 25; ++i) s.insert (s.end(), { { Step::take, 800.0 }, { Step::inFlight, 40.0 }, { Step::wait, 960.0 } }); return s; }(), true },
        { "10 s waiting on the link, then 500 B/s with nothing in flight: the rest of the window is held to the floor",
          join (join ({ { Step::begin } }, inFlightAtPace (0.0, 10)), atPace (500.0, 12)), true },
        { "tails that take the link while it waits count once: 10 s of both, then 500 B/s with nothing in flight, is held to the floor",
          join (join ({ { Step::begin }, { Step::begin }, { Step::end }, { Step::handOver, 10240.0 } }, inFlightAtPace (0.0, 10)), atPace (500.0, 12)), true },
        { "1 KB/s for 25 s while the link loses packets: its floor window is not judged",
          [] { std::vector<Step> s { { Step::begin } }; for (int i = 0; i < 25; ++i) s.insert (s.end(), { { Step::take, 1000.0 }, { Step::retry }, { Step::wait, 1000.0 } }); return s; }(), false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        double nowMs = 1.0e6;
        PhonePace phone (limits, [&] { return nowMs; });
        bool slow = false;
        for (const auto& step : row.steps)
        {
            switch (step.kind)
            {
                case Step::begin: phone.begin(); break;
                case Step::end: phone.end(); break;
                case Step::take: phone.accepted ((size_t) step.value); break;
                case Step::wait: nowMs += step.value; break;
                case Step::retry:
                    phone.linkWaits (nowMs);
                    phone.linkLostPackets (step.value);
                    break;
                case Step::handOver: phone.handedOver ((size_t) step.value); break;
                case Step::inFlight:
                    nowMs += step.value;
                    phone.linkWaits (nowMs - step.value);
                    break;
            }
            // Looked at after every step, as an answer's writes are.
            slow = phone.tooSlow();
        }
        EXPECT_EQ (slow, row.tooSlow);
        EXPECT_EQ (phone.wasTooSlow(), row.tooSlow);
    }
}

// A link that drops out and comes back, as a TCP sender sees it: while the link is up, data moves
// and is acknowledged; when it drops, TCP tries again after its retransmission timeout, doubling the
// wait at each try left unanswered (at most `longestTimeoutMs`), and the first try the link is up
// for is answered one round trip later, after which data moves again. The watch looks every 50 ms,
// as a connection's writes do, but never while the program is held (`heldMsOf400`: held that many
// milliseconds of every 400, as on a busy machine).
struct DropOuts
{
    std::vector<std::pair<double, double>> down; // [from, to) in seconds after the data began
    double firstTimeoutMs = 200.0;
    double rttMs = 20.0;
    double longestTimeoutMs = 120000.0;
    double heldMsOf400 = 0.0;
};

// What TCP_INFO reports at `nowMs` (milliseconds after the device's request came) of a connection
// last answered at `heardAtMs` and last tried at `triedAtMs`, `acked` bytes acknowledged in all.
LinkFigures figuresAt (double nowMs, double heardAtMs, double triedAtMs, uint64_t acked, LinkFigures link = { .rttMs = 20.0, .rttVarMs = 10.0, .unacknowledged = 10 })
{
    link.heardMs = nowMs - heardAtMs;
    link.triedMs = nowMs - triedAtMs;
    link.receivedMs = nowMs;
    link.bytesReceived = 400;
    link.bytesAcked = acked;
    return link;
}

// When the watch took the link for gone, in seconds after the data began; nothing within `untilS`.
std::optional<double> goneAfter (const DropOuts& link, double untilS = 120.0)
{
    const auto isDown = [&] (double ms)
    {
        return std::any_of (link.down.begin(), link.down.end(), [&] (const auto& d) { return ms >= d.first * 1000.0 && ms < d.second * 1000.0; });
    };
    LinkWatch watch (10000.0);
    double heardAt = 0.0, triedAt = 0.0, timeoutMs = link.firstTimeoutMs, nextTryAt = -1.0, answerAt = -1.0;
    uint64_t acked = 0;
    for (double now = 0.0; now <= untilS * 1000.0; now += 10.0)
    {
        if (answerAt >= 0.0 && now >= answerAt)
        {
            heardAt = answerAt;
            acked += 1448;
            answerAt = nextTryAt = -1.0;
            timeoutMs = link.firstTimeoutMs;
        }
        const bool waiting = nextTryAt >= 0.0 || answerAt >= 0.0;
        if (! waiting)
        {
            if (isDown (now))
                nextTryAt = now + timeoutMs; // what was sent last is lost
            else
            {
                heardAt = triedAt = now; // data moves
                acked += 1448;
            }
        }
        else if (nextTryAt >= 0.0 && now >= nextTryAt)
        {
            triedAt = now;
            if (! isDown (now) && ! isDown (now + link.rttMs))
            {
                answerAt = now + link.rttMs;
                nextTryAt = -1.0;
            }
            else
                nextTryAt = now + (timeoutMs = std::min (2.0 * timeoutMs, link.longestTimeoutMs));
        }
        const bool held = std::fmod (now, 400.0) < link.heldMsOf400;
        if ((int) now % 50 == 0 && ! held)
            if (watch.look (figuresAt (now, heardAt, triedAt, acked, { .rttMs = link.rttMs, .rttVarMs = link.rttMs / 2.0, .unacknowledged = 10 })))
                return now / 1000.0;
    }
    return std::nullopt;
}

// The honest drop-outs (one of 5 to 10 s; two within half a minute with the link back 5 s between
// them; one and a fade 7 s later) never make a link gone, whenever TCP's first timeout puts its
// tries; a link gone for good is, within the bound the README states (45 s). With TCP's tries kept
// close (TcpTries), so are drop-outs of 12 s with the link back 3 s between them, two or three. The
// program held 150 ms of every 400 ms, its looks late or missing, changes no verdict.
TEST (PhonePace, ALinkIsGoneOnlyWhenItLetsTwoTriesPastTheBoundGoUnanswered)
{
    const struct
    {
        const char* name;
        std::vector<std::pair<double, double>> down;
        bool onlyWithTriesKeptClose = false;
    } honest[] = {
        { "one drop-out of 8 s", { { 5.0, 13.0 } } },
        { "one drop-out of 10 s", { { 5.0, 15.0 } } },
        { "8 s, back 5 s, 8 s", { { 5.0, 13.0 }, { 18.0, 26.0 } } },
        { "9 s, back 5 s, 9 s", { { 5.0, 14.0 }, { 19.0, 28.0 } } },
        { "8 s, back 7 s, a fade of 2 s", { { 5.0, 13.0 }, { 20.0, 22.0 } } },
        { "8 s, back 7 s, a fade of 1 s", { { 5.0, 13.0 }, { 20.0, 21.0 } } },
        { "one drop-out of 12 s", { { 5.0, 17.0 } }, true },
        { "12 s, back 3 s, 12 s", { { 5.0, 17.0 }, { 20.0, 32.0 } }, true },
        { "12 s, back 3 s, 12 s, back 3 s, 12 s", { { 5.0, 17.0 }, { 20.0, 32.0 }, { 35.0, 47.0 } }, true },
    };
    for (const double longestTimeoutMs : { 120000.0, TcpTries::longestWaitMs })
        for (const double heldMsOf400 : { 0.0, 150.0 })
            for (const double firstTimeoutMs : { 200.0, 220.0, 250.0, 300.0, 330.0, 370.0, 400.0 })
            {
                SCOPED_TRACE ("TCP's first timeout " + std::to_string (firstTimeoutMs) + " ms, its longest " + std::to_string (longestTimeoutMs) + " ms, held "
                              + std::to_string (heldMsOf400) + " ms of 400");
                for (const auto& row : honest)
                    if (longestTimeoutMs < 120000.0 || ! row.onlyWithTriesKeptClose)
                    {
                        const auto gone = goneAfter ({ row.down, firstTimeoutMs, 20.0, longestTimeoutMs, heldMsOf400 });
                        EXPECT_FALSE (gone.has_value()) << row.name << ": gone at " << gone.value_or (0.0) << " s";
                    }
                const auto gone = goneAfter ({ { { 5.0, 1000.0 } }, firstTimeoutMs, 20.0, longestTimeoutMs, heldMsOf400 });
                ASSERT_TRUE (gone.has_value()) << "a link gone for good";
                EXPECT_GT (*gone - 5.0, 20.0);
                EXPECT_LT (*gone - 5.0, 45.0);
            }
}

// One look at a time, the cases that come closest to the rule on either side: a link of 20 ms; the
// stall bound is 10 s. Times are the kernel's, after the device's request.
TEST (PhonePace, ALinkWatchCountsOnlyTriesPastTheBoundSinceItsLastAnswer)
{
    const LinkFigures lan { .rttMs = 20.0, .rttVarMs = 10.0, .unacknowledged = 10 };
    const auto at = [&] (LinkWatch& watch, double nowMs, double heardAtMs, double triedAtMs, std::optional<LinkFigures> figures = std::nullopt)
    { return watch.look (figuresAt (nowMs, heardAtMs, triedAtMs, 1000, figures.value_or (lan))).has_value(); };
    {
        SCOPED_TRACE ("two tries past the bound, each unanswered for a second");
        LinkWatch watch (10000.0);
        EXPECT_FALSE (at (watch, 0.0, 0.0, 0.0));
        EXPECT_FALSE (at (watch, 9900.0, 0.0, 9900.0)); // before the bound
        EXPECT_FALSE (at (watch, 12600.0, 0.0, 12600.0));
        EXPECT_FALSE (at (watch, 25400.0, 0.0, 25400.0)); // the first unanswered, the second just left
        EXPECT_FALSE (at (watch, 26350.0, 0.0, 25400.0));
        EXPECT_TRUE (at (watch, 26450.0, 0.0, 25400.0));
        EXPECT_TRUE (at (watch, 26500.0, 26500.0, 26500.0)) << "once gone, it stays so";
    }
    {
        SCOPED_TRACE ("tries past the bound closer together than the bound count as one drop-out's");
        LinkWatch watch (10000.0);
        EXPECT_FALSE (at (watch, 0.0, 0.0, 0.0));
        for (double tried = 10500.0; tried < 20000.0; tried += 2500.0)
            EXPECT_FALSE (at (watch, tried + 1500.0, 0.0, tried)) << tried;
        EXPECT_FALSE (at (watch, 20500.0, 0.0, 20500.0));
        EXPECT_TRUE (at (watch, 21600.0, 0.0, 20500.0)) << "10 s after the first past the bound";
    }
    {
        SCOPED_TRACE ("an answer between them starts the count afresh");
        LinkWatch watch (10000.0);
        EXPECT_FALSE (at (watch, 0.0, 0.0, 0.0));
        EXPECT_FALSE (at (watch, 12600.0, 0.0, 12600.0));
        EXPECT_FALSE (at (watch, 14000.0, 12620.0, 14000.0));
        EXPECT_FALSE (at (watch, 25400.0, 12620.0, 25400.0)); // 12.8 s after the answer
        EXPECT_FALSE (at (watch, 27000.0, 12620.0, 25400.0)) << "one try past the bound since the answer";
    }
    {
        SCOPED_TRACE ("data of the device's own is heard from it, its request's mark moved");
        LinkWatch watch (10000.0);
        EXPECT_FALSE (at (watch, 0.0, 0.0, 0.0));
        EXPECT_FALSE (at (watch, 12600.0, 0.0, 12600.0));
        // From here on the times count from the frame, which carried its acknowledgement.
        const auto framed = [&] (double nowMs, double heardAtMs, double triedAtMs)
        {
            auto link = figuresAt (nowMs, heardAtMs, triedAtMs, 1000, lan);
            link.bytesReceived = 500;
            return watch.look (link).has_value();
        };
        EXPECT_FALSE (framed (3000.0, 0.0, 0.0));
        EXPECT_FALSE (framed (14000.0, 0.0, 14000.0));
        EXPECT_FALSE (framed (16000.0, 0.0, 14000.0)) << "one try past the bound since the frame";
    }
    {
        SCOPED_TRACE ("a queue 25 s deep: each try is awaited twice the estimate of its round trip");
        LinkWatch watch (10000.0);
        const LinkFigures deepQueue { .rttMs = 20000.0, .rttVarMs = 3000.0, .unacknowledged = 12 };
        EXPECT_FALSE (at (watch, 0.0, 0.0, 0.0, deepQueue));
        EXPECT_FALSE (at (watch, 11000.0, 0.0, 11000.0, deepQueue));
        EXPECT_FALSE (at (watch, 43000.0, 0.0, 43000.0, deepQueue));
        EXPECT_FALSE (at (watch, 100000.0, 0.0, 43000.0, deepQueue));
        EXPECT_TRUE (at (watch, 107100.0, 0.0, 43000.0, deepQueue));
    }
    {
        SCOPED_TRACE ("probes of a closed window: a paused reader answers each, a phone gone lets them pass");
        // TCP's probes back off as its tries do, or stay TcpTries' longest apart; the kernel gives
        // the connection up once 15 have gone unanswered, and the watch must have cut it before.
        for (const double longestMs : { TcpTries::tcpLongestWaitMs, TcpTries::longestProbeWaitMs })
        {
            LinkWatch paused (10000.0), gone (10000.0);
            LinkFigures window { .unacknowledged = 0 };
            double probe = 200.0;
            for (double now = 0.0; now <= 60000.0; now += 50.0)
            {
                if (now >= probe)
                {
                    ++window.probes;
                    probe = now + std::min (longestMs, 200.0 * (double) (1u << window.probes));
                }
                EXPECT_FALSE (at (paused, now, std::floor (now / 1000.0) * 1000.0, 0.0, LinkFigures { .unacknowledged = 0, .probes = 1 })) << now;
                EXPECT_FALSE (paused.waitsOnLink()) << now;
                if (at (gone, now, 0.0, 0.0, window))
                {
                    EXPECT_GT (now, 20000.0);
                    EXPECT_LT (now, 45000.0);
                    EXPECT_LT (window.probes, 15u) << "cut before the kernel gives the connection up";
                    break;
                }
                ASSERT_LT (now, 60000.0) << "never gone";
            }
        }
    }
}

// A connection waits on its link while what it sent goes unanswered; a device that answers TCP's
// tries yet takes nothing (its receive buffer full, never read) is silent on its own account, and
// is then judged by what it takes.
TEST (PhonePace, ADeviceThatAnswersTriesWithoutTakingDoesNotWaitOnItsLink)
{
    const LinkFigures lan { .rttMs = 20.0, .rttVarMs = 10.0, .unacknowledged = 1 };
    LinkWatch refuses (10000.0), dropsOut (10000.0);
    EXPECT_FALSE (refuses.look (figuresAt (1000.0, 1000.0, 1000.0, 32768, lan)));
    EXPECT_FALSE (dropsOut.look (figuresAt (1000.0, 1000.0, 1000.0, 32768, lan)));
    EXPECT_TRUE (refuses.waitsOnLink()) << "data in flight, not yet tried again";
    // TCP's tries, 200 ms, then 400, 800 ... apart: one answered at once, nothing taken; the other lost.
    double tried = 1000.0;
    for (double wait = 200.0; tried + wait < 60000.0; wait = std::min (2.0 * wait, TcpTries::longestWaitMs))
    {
        tried += wait;
        EXPECT_FALSE (refuses.look (figuresAt (tried + 25.0, tried + 20.0, tried, 32768, lan))) << "its link answers: " << tried;
        EXPECT_FALSE (refuses.waitsOnLink()) << tried;
        if (tried + 25.0 < 20000.0)
        {
            EXPECT_FALSE (dropsOut.look (figuresAt (tried + 25.0, 1000.0, tried, 32768, lan))) << tried;
            EXPECT_TRUE (dropsOut.waitsOnLink()) << tried;
        }
    }
    EXPECT_FALSE (refuses.look (figuresAt (tried + 100.0, tried + 90.0, tried + 80.0, 40960, lan)));
    EXPECT_TRUE (refuses.waitsOnLink()) << "it took more: what is in flight waits on the link again";
}
