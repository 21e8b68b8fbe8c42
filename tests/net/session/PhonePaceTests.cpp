// A phone's answers judged together, on a clock the test moves.
#include "net/session/PhonePace.h"

#include <gtest/gtest.h>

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
        retry // an answer's connection sends again what its link lost; TCP's next try within `value` ms
    } kind;
    double value = 0.0; // bytes taken, milliseconds waited, or the retransmission timeout
};
} // namespace

// The bound the README states (nothing for 10 s, or under 1 KiB/s over 20 s), for the phone as a
// whole: however its flows share its link, it is judged by what all of its answers take.
TEST (PhonePace, APhoneIsJudgedByAllOfItsAnswersTogether)
{
    const platform::wire::PaceLimits limits { 10000.0, 20000.0, 1024.0 };
    // 20 KB/s taken in one-second pieces, whichever answer takes them.
    const auto atTwentyKBps = [] (int seconds)
    {
        std::vector<Step> steps;
        for (int s = 0; s < seconds; ++s)
            steps.insert (steps.end(), { { Step::take, 20000.0 }, { Step::wait, 1000.0 } });
        return steps;
    };
    const auto join = [] (std::vector<Step> a, const std::vector<Step>& b)
    {
        a.insert (a.end(), b.begin(), b.end());
        return a;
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
          join ({ { Step::begin }, { Step::take, 50000.0 }, { Step::wait, 200.0 }, { Step::retry, 400.0 }, { Step::wait, 400.0 }, { Step::retry, 800.0 },
                  { Step::wait, 800.0 }, { Step::retry, 1600.0 }, { Step::wait, 1600.0 }, { Step::retry, 3200.0 }, { Step::wait, 3200.0 }, { Step::retry, 6400.0 },
                  { Step::wait, 6390.0 }, { Step::take, 30000.0 } },
                atTwentyKBps (20)),
          false },
        { "a link gone for good: TCP's tries go unanswered, cut once the silence passes the bound and the wait for the next try",
          { { Step::begin }, { Step::take, 50000.0 }, { Step::wait, 6200.0 }, { Step::retry, 6400.0 }, { Step::wait, 6400.0 }, { Step::retry, 12800.0 }, { Step::wait, 10300.0 } },
          true },
        { "the same 12.6 s without a byte and without a retransmission: a reader that stopped",
          { { Step::begin }, { Step::take, 50000.0 }, { Step::wait, 12600.0 } }, true },
        { "1 KB/s for 25 s while the link loses packets: its floor window is not judged",
          [] { std::vector<Step> s { { Step::begin } }; for (int i = 0; i < 25; ++i) s.insert (s.end(), { { Step::take, 1000.0 }, { Step::retry, 1000.0 }, { Step::wait, 1000.0 } }); return s; }(), false },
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
                    phone.linkWaits (step.value);
                    phone.linkLostPackets();
                    break;
            }
            // Looked at after every step, as an answer's writes are.
            slow = phone.tooSlow();
        }
        EXPECT_EQ (slow, row.tooSlow);
        EXPECT_EQ (phone.wasTooSlow(), row.tooSlow);
    }
}

// A connection judged by its own link, from what its socket knows: the cases that come closest to
// the bound on either side. A link of 20 ms (TCP's first try after 200 ms, then 0.6, 1.4, 3, 6.2,
// 12.6 s of silence) unless a row says otherwise; the stall bound is 10 s.
TEST (PhonePace, AConnectionIsGoneOnlyWhenItsLinkAnswersNoTryPastTheBound)
{
    struct Row
    {
        const char* name;
        LinkFigures link;
        bool gone;
    };
    const LinkFigures lan { .rttMs = 20.0, .rttVarMs = 10.0, .retryTimeoutMs = 200.0, .unacknowledged = 10 };
    const auto with = [&] (double heardMs, double triedMs, LinkFigures link)
    {
        link.heardMs = heardMs;
        link.triedMs = triedMs;
        return link;
    };
    const LinkFigures deepQueue { .rttMs = 20000.0, .rttVarMs = 3000.0, .retryTimeoutMs = 32000.0, .unacknowledged = 12 };
    const LinkFigures closedWindow { .retryTimeoutMs = 200.0, .unacknowledged = 0, .probes = 6, .backoff = 6 }; // probes 12.8 s apart
    LinkFigures pausedReader = closedWindow;
    pausedReader.probes = 0; // each probe answered
    const Row rows[] = {
        { "data moving", with (300.0, 10.0, lan), false },
        { "a Wi-Fi drop-out of 9 s: its last try, at 6.2 s of silence, came before the bound", with (9500.0, 3300.0, lan), false },
        { "the try at 12.6 s of silence has just left: the link may answer it", with (12700.0, 100.0, lan), false },
        { "that try unanswered for a second: gone", with (13700.0, 1100.0, lan), true },
        { "a queue 25 s deep: a try past the bound is awaited twice the retransmission timeout", with (40000.0, 20000.0, deepQueue), false },
        { "past that, unanswered: gone", with (100000.0, 70000.0, deepQueue), true },
        { "a paused reader answers the probes of its closed window", with (30000.0, 30000.0, pausedReader), false },
        { "a phone gone with its window closed: its probes unanswered, the next one due", with (22000.0, 22000.0, closedWindow), false },
        { "and past the next probe's interval: gone", with (23000.0, 23000.0, closedWindow), true },
    };
    for (const auto& row : rows)
    {
        const auto why = ownLinkGone (row.link, 10000.0);
        EXPECT_EQ (why.has_value(), row.gone) << row.name;
        if (why)
        {
            EXPECT_NE (why->find ("its link"), std::string::npos) << row.name << ": " << *why;
        }
    }
}
