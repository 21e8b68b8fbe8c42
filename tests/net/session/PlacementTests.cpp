// The session server's placement policy, on its own: states built by hand, one decision each.
#include "net/session/Placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace quorvelle::placement;
using Verdict = Decision::Verdict;

namespace
{
// A Judgement is filled by position: what is asked for, then whether the right code, the cookie
// and a wrong code came with it. The last three are all bools, so swapping them would compile and
// change what the rows mean.
Judgement file (bool cookie = false)
{
    return { Asks::file, false, cookie, false };
}
Judgement pageWithCode()
{
    return { Asks::page, true, false, false };
}
// A wrong code sets the last flag and leaves the code's own false, which tells it from a page with
// no code, written out below as { Asks::page, false, false, false }.
Judgement pageWithWrongCode()
{
    return { Asks::page, false, false, true };
}
Judgement linkWithCode()
{
    return { Asks::link, true, true, false };
}
// Differs from linkWithCode() in the code alone, so a different verdict can only come from the
// code.
Judgement linkWithCookieOnly()
{
    return { Asks::link, false, true, false };
}

std::string host (int n)
{
    return "10.0." + std::to_string (n / 250) + "." + std::to_string (1 + n % 250);
}

// Builds states: every connection gets the next id.
struct Builder
{
    // Order in its lists matters: rows name the entry expected to give way by index, front or
    // back, and between equals they expect the earlier one.
    State state;
    // One counter serves answers, links and waiting requests, so an id names one connection across
    // the three lists. It starts at 1, so after 48 requests the next added is 49.
    Id next = 1;

    // Answers that have taken `progress` bytes so far.
    Builder& answers (const std::string& address, int count, Judgement judged, Place place = Place::ordinary, double sinceMs = 0.0, uint64_t progress = 1000)
    {
        for (int i = 0; i < count; ++i)
            state.answers.push_back ({ next++, address, place, judged, progress, sinceMs });
        return *this;
    }
    // Left at 0, `sinceMs` makes a link as old as the test's clock. The rows let an identified
    // link stand longer than a silent one before it gives way.
    Builder& links (const std::string& address, int count, bool admitted = false, bool identified = false, double sinceMs = 0.0)
    {
        for (int i = 0; i < count; ++i)
            state.links.push_back ({ next++, address, admitted, identified, sinceMs });
        return *this;
    }
    // An empty `judged` stands for a head still arriving. `sinceMs` counts on the steady clock,
    // not on the one answers and links use.
    Builder& waiting (const std::string& address, int count, std::optional<Judgement> judged = std::nullopt, double sinceMs = 0.0)
    {
        for (int i = 0; i < count; ++i)
            state.waiting.push_back ({ next++, address, sinceMs, judged });
        return *this;
    }
    // A request of the waiting list, judged, its decision asked now.
    Waiting asks (const std::string& address, Judgement judged, double sinceMs = 0.0)
    {
        // The request goes into the list and comes back as a copy, so changing the copy leaves the
        // list's entry as it was.
        state.waiting.push_back ({ next++, address, sinceMs, judged });
        return state.waiting.back();
    }
    // A connection just accepted.
    Waiting arrives (const std::string& address) { return { next++, address, 0.0, std::nullopt }; }
    // Answers with the cookie from `address` in the places free first: ordinary, then kept.
    Builder& loads (const std::string& address, int count, double sinceMs = 0.0, uint64_t progress = 1000)
    {
        for (int i = 0; i < count; ++i)
        {
            // Counted afresh for each answer, over all addresses, since the one just added may
            // have taken the last ordinary place.
            const auto ordinary = std::count_if (state.answers.begin(), state.answers.end(), [] (const Answer& a) { return a.place == Place::ordinary; });
            answers (address, 1, file (true), ordinary < Limits {}.maxInHttp ? Place::ordinary : Place::kept, sinceMs, progress);
        }
        return *this;
    }
};

// An id left out is a demand too: the rows compare it, so nothing may be cut. `givesWay` names an
// answer or a waiting request, `linkGivesWay` a link.
Decision placed (Place place, std::optional<Id> givesWay = std::nullopt, std::optional<Id> linkGivesWay = std::nullopt)
{
    return { Verdict::place, place, givesWay, linkGivesWay };
}
// The place has no use for a request that waits, but the rows compare it, so it must be the
// ordinary one decide() is expected to leave there.
Decision waits (std::optional<Id> givesWay = std::nullopt)
{
    return { Verdict::wait, Place::ordinary, givesWay, std::nullopt };
}
Decision closed()
{
    return { Verdict::close, Place::ordinary, std::nullopt, std::nullopt };
}

// The places held by readers with the cookie, 6 + 5 + 3 from three addresses, each address within
// its share: every ordinary place and 6 kept ones.
Builder cookieReaders (double sinceMs)
{
    Builder b;
    b.answers ("10.9.0.1", 6, file (true), Place::ordinary, sinceMs)
        .answers ("10.9.0.2", 2, file (true), Place::ordinary, sinceMs)
        .answers ("10.9.0.2", 3, file (true), Place::kept, sinceMs)
        .answers ("10.9.0.3", 3, file (true), Place::kept, sinceMs);
    return b;
}

// Four phones joining together, 127.0.0.11 to .14 standing for them, their files in every ordinary
// place and 6 kept ones, answers held since `sinceMs`.
Builder phonesLoading (double sinceMs)
{
    Builder b;
    for (int p = 0; p < 4; ++p)
        b.answers ("10.1.1." + std::to_string (11 + p), 2, file (true), Place::ordinary, sinceMs, 1500000);
    b.answers ("10.1.1.11", 2, file (true), Place::kept, sinceMs, 1500000).answers ("10.1.1.12", 2, file (true), Place::kept, sinceMs, 1500000);
    b.answers ("10.1.1.13", 2, file (true), Place::kept, sinceMs, 1500000);
    return b;
}

// A band of 16 phones, each loading its 6 files with the cookie (8 ordinary places, 88 kept), and
// a code holder's 8 readers with the cookie from 8 more addresses that have taken nothing for 30 s:
// every ordinary and kept place is held.
Builder bandBesideStuckReaders (double now)
{
    // The phones go in first because loads() fills ordinary places as it goes: the first phone
    // takes 6, the second 2 and then 4 kept ones.
    Builder b;
    for (int p = 0; p < 16; ++p)
        b.loads ("10.1.1." + std::to_string (11 + p), 6, now - 30000.0, 1500000);
    // The phones' 88 kept places and these 8 make 96. A progress of 0 lets the rows show that even
    // readers which took nothing are not cut.
    for (int i = 0; i < 8; ++i)
        b.answers (host (100 + i), 1, file (true), Place::kept, now - 30000.0, 0);
    return b;
}

// One code holder: 14 readers with the cookie from 14 addresses, one each, in every ordinary place
// and 6 kept ones, for 30 s, and 32 requests with the cookie waiting from 4 more addresses, 8 each.
Builder codeHolder (double now)
{
    // One answer per address keeps each reader far below its share, so the share cannot be what
    // decides a row. 90 kept places stay free.
    Builder b;
    for (int i = 0; i < 14; ++i)
        b.answers (host (100 + i), 1, file (true), i < 8 ? Place::ordinary : Place::kept, now - 30000.0, 70000);
    for (int a = 0; a < 4; ++a)
        b.waiting (host (200 + a), 8, file (true));
    return b;
}
} // namespace

// Rows are built first and judged in one loop at the end. Many stand in pairs on either side of a
// limit, so moving the limit fails its neighbour; the numbers in a row are chosen to fill a
// capacity exactly or to miss it by one.
TEST (SessionPlacement, AttacksAndHonestCases)
{
    // Holds nothing unless a row adds it. The two clocks differ, so a `sinceMs` of 0 means 100 s
    // for an answer or a link but 1 s for a waiting request, which is past a head's grace and
    // within its bound.
    const std::string phone = "10.1.1.1";
    // The server's clock (of the answers) and the steady one (of the waiting list).
    constexpr double now = 100000.0, steadyNow = 1000.0;
    struct Row
    {
        const char* name;
        Builder b;
        Waiting request;
        Decision expected;
    };
    std::vector<Row> rows;
    // The order counts: `request` changes the builder before it is copied and before `expected`
    // reads it. After asks() the request itself is the list's back(); after arrives() back() is
    // still an older entry.
    const auto row = [&] (const char* name, Builder b, auto&& request, auto&& expected)
    {
        auto r = request (b);
        rows.push_back ({ name, b, r, expected (b) });
    };

    // --- The code cannot be told apart by its place.
    row ("a page with a wrong code has no privilege: it waits for an ordinary place", Builder().answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, pageWithWrongCode()); }, [] (Builder&) { return waits(); });
    // 6 + 2 answers hold the 8 ordinary places. file() carries no flag, so the 96 free kept places
    // are not open to it.
    row ("a code on a file's path gives nothing: the file waits", Builder().answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, file()); }, [] (Builder&) { return waits(); });
    // The same cookie would win a file a kept place; it wins an upgrade none.
    row ("an upgrade with the cookie alone is no privileged request", Builder().answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, linkWithCookieOnly()); }, [] (Builder&) { return waits(); });

    // --- Links.
    row ("16 phones on 16 addresses: the sixteenth link is placed", [] { Builder b; for (int i = 0; i < 15; ++i) b.links (host (i), 1); return b; }(),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder&) { return placed (Place::ordinary); });
    // 15 open links and one in its handshake make 16. Left out of the count, upgrades answered
    // together could pass the capacity. The 15 date from `now`, so none is old enough to give way.
    row ("a link being answered counts among the links", [] { Builder b; for (int i = 0; i < 15; ++i) b.links (host (i), 1, false, true, now); b.answers (host (20), 1, linkWithCode(), Place::door); return b; }(),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder&) { return closed(); });
    // All 16 are equally old, so the tie goes to the front, and one address's crowd makes room for
    // an address with no link.
    row ("16 silent links from one address: a phone's link takes the place of the oldest", Builder().links ("10.9.0.1", 16),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder& b) { return placed (Place::ordinary, std::nullopt, b.state.links.front().id); });
    // The same state, asked by the crowd itself: it may not trade an old link for a new one.
    row ("the address holding every link is refused its seventeenth", Builder().links ("10.9.0.1", 16),
         [&] (Builder& b) { return b.asks ("10.9.0.1", linkWithCode()); }, [] (Builder&) { return closed(); });
    // Only `admitted` differs from the silent links above, and it outweighs both age and crowding.
    row ("admitted links never give way", Builder().links ("10.9.0.1", 16, true),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder&) { return closed(); });
    // At 1.5 s a silent link still has time to identify, and with one per address there is no
    // crowd to take from.
    row ("16 links of 16 addresses, each just opened: the seventeenth address is refused", [] { Builder b; for (int i = 0; i < 16; ++i) b.links (host (i), 1, false, false, now - 1500.0); return b; }(),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder&) { return closed(); });
    // Ages run from 0 to 15 x 300 = 4500 ms, so the oldest is links[15] and not the front: age
    // decides, not position. A silent link's time thus ends between 1.5 and 4.5 s.
    row ("16 silent links from 16 addresses, reopened on their close: a new phone's link takes the oldest's place",
         [] { Builder b; for (int i = 0; i < 16; ++i) b.links (host (i), 1, false, false, now - 300.0 * (i % 16)); return b; }(),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder& b) { return placed (Place::ordinary, std::nullopt, b.state.links[15].id); });
    // The silent links are at most 14 x 120 = 1680 ms old and the identified one 3 s, so each is
    // within its own time.
    row ("16 silent links from 16 addresses: one reopened pushes out no phone's link, nor another just opened",
         [] { Builder b; for (int i = 0; i < 15; ++i) b.links (host (i), 1, false, false, now - 120.0 * i); b.links ("10.1.1.2", 1, false, true, now - 3000.0); return b; }(),
         [&] (Builder& b) { return b.asks (host (15), linkWithCode()); }, [] (Builder&) { return closed(); });
    // Ages fall from 30 s at the front to 28.5 s at the back. Identifying buys a link time, not a
    // lasting place.
    row ("16 identified links from 16 addresses never admitted: a new phone's link takes the oldest's place",
         [] { Builder b; for (int i = 0; i < 16; ++i) b.links (host (i), 1, false, true, now - 30000.0 + 100.0 * i); return b; }(),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder& b) { return placed (Place::ordinary, std::nullopt, b.state.links.front().id); });
    // 10 s is within an identified link's time, though a silent one of 4.5 s gives way above.
    row ("a phone's link waiting 10 s for the operator is not pushed out, and an admitted one never",
         [] { Builder b; b.links (host (0), 1, false, true, now - 10000.0); for (int i = 1; i < 16; ++i) b.links (host (i), 1, true, true, 0.0); return b; }(),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder&) { return closed(); });
    // 4 x 4 fills the 16. The four addresses tie, so the earliest link goes, from an address that
    // has more than the newcomer's none.
    row ("4 addresses holding 4 links each: a fifth address's link takes one", [] { Builder b; for (int i = 0; i < 4; ++i) b.links (host (i), 4); return b; }(),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder& b) { return placed (Place::ordinary, std::nullopt, b.state.links.front().id); });
    // The links' capacity is held against upgrades alone, and with no answers under way an
    // ordinary place is free.
    row ("at the links' capacity a page is still answered", Builder().links ("10.9.0.1", 16),
         [&] (Builder& b) { return b.asks (phone, pageWithCode()); }, [] (Builder&) { return placed (Place::ordinary); });
    row ("at the links' capacity a file is still answered", Builder().links ("10.9.0.1", 16),
         [&] (Builder& b) { return b.asks (phone, file()); }, [] (Builder&) { return placed (Place::ordinary); });

    // --- The waiting list.
    row ("an address's requests with the code or the cookie fill no part of its own: its 17th waits",
         [] { Builder b; b.waiting ("10.1.1.1", 16, file (true)); return b; }(),
         [&] (Builder& b) { return b.arrives ("10.1.1.1"); }, [] (Builder&) { return waits(); });
    // 8 + 32 = 40 is far past an address's fill of 16, which counts only requests with neither
    // code nor cookie.
    row ("nor with 40 of them",
         [] { Builder b; b.waiting ("10.1.1.1", 8, pageWithCode()); b.waiting ("10.1.1.1", 32, file (true)); return b; }(),
         [&] (Builder& b) { return b.arrives ("10.1.1.1"); }, [] (Builder&) { return waits(); });
    // At 100 ms these heads are too fresh to cut, and the list has 80 entries free, so the
    // newcomer is let in past the fill.
    row ("an address at its fill of heads just begun: a newcomer of it waits beside them",
         [&] { Builder b; b.waiting ("10.1.1.1", 16, std::nullopt, steadyNow - 100.0); return b; }(),
         [&] (Builder& b) { return b.arrives ("10.1.1.1"); }, [] (Builder&) { return waits(); });
    // The newcomer is not in the list, which is full at 96 without it. All entries are 1 s old,
    // one per address, so the earliest goes.
    row ("96 code-less addresses with one each: the oldest gives way to a newcomer", [] { Builder b; for (int i = 0; i < 96; ++i) b.waiting (host (i), 1); return b; }(),
         [&] (Builder& b) { return b.arrives (phone); }, [] (Builder& b) { return waits (b.state.waiting.front().id); });
    // Being judged protects nothing by itself; the code or the cookie does.
    row ("judged requests without code or cookie give way too", [] { Builder b; for (int i = 0; i < 96; ++i) b.waiting (host (i), 1, file()); return b; }(),
         [&] (Builder& b) { return b.arrives (phone); }, [] (Builder& b) { return waits (b.state.waiting.front().id); });
    // 5 x 16 + 15 + 1 = 96. The one entry without code or cookie goes, though it stands last.
    row ("requests with the code or the cookie never give way", [] { Builder b; b.waiting (host (0), 16, file (true)); b.waiting (host (1), 16, pageWithCode()); b.waiting (host (2), 16, linkWithCode()); for (int i = 3; i < 5; ++i) b.waiting (host (i), 16, file (true)); b.waiting (host (5), 15, file (true)); b.waiting (host (6), 1); return b; }(),
         [&] (Builder& b) { return b.arrives (phone); }, [] (Builder& b) { return waits (b.state.waiting.back().id); });
    // 6 x 16 = 96 entries that may not be cut, so the newcomer is the one to go.
    row ("a list full of them closes the newcomer", [] { Builder b; for (int i = 0; i < 6; ++i) b.waiting (host (i), 16, file (true)); return b; }(),
         [&] (Builder& b) { return b.arrives (phone); }, [] (Builder&) { return closed(); });
    // 45 x 2 + 6 = 96. The phone holds more entries than any other address, but a browser's six
    // make no crowd, so the earliest entry goes instead.
    row ("a phone's own six unjudged requests are not dropped for each other",
         [&] { Builder b; for (int i = 0; i < 45; ++i) b.waiting (host (i), 2); b.waiting (phone, 6); return b; }(),
         [&] (Builder& b) { return b.arrives (host (60)); }, [] (Builder& b) { return waits (b.state.waiting.front().id); });
    // 1 + 5 x 16 + 15 = 96. Age or position alone would cut index 0, the phone's; index 1 is the
    // first of a crowd of 16.
    row ("a late head before crowds from a few addresses: the largest crowd gives way, not the head",
         [&] { Builder b; b.waiting (phone, 1); for (int i = 0; i < 5; ++i) b.waiting (host (i), 16); b.waiting (host (5), 15); return b; }(),
         [&] (Builder& b) { return b.arrives (host (6)); }, [] (Builder& b) { return waits (b.state.waiting[1].id); });
    // 40 of the others are 600 ms old and 55 are 100 ms. Those 55 and the phone's 50 ms lie within
    // the grace, so the choice falls on index 1, the first of the 40.
    row ("a phone's head arriving in two pieces under a flood of heads from 100 addresses: only one past its grace gives way",
         [&] { Builder b; b.waiting (phone, 1, std::nullopt, steadyNow - 50.0); for (int i = 0; i < 95; ++i) b.waiting (host (i), 1, std::nullopt, steadyNow - (i < 40 ? 600.0 : 100.0)); return b; }(),
         [&] (Builder& b) { return b.arrives (host (100)); }, [] (Builder& b) { return waits (b.state.waiting[1].id); });
    // The phone's head is the oldest here, so cutting the oldest regardless of grace would take
    // it.
    row ("a flood of fresh heads: the newcomer finds no room, the phone's head stays",
         [&] { Builder b; b.waiting (phone, 1, std::nullopt, steadyNow - 50.0); for (int i = 0; i < 95; ++i) b.waiting (host (i), 1, std::nullopt, steadyNow - 40.0); return b; }(),
         [&] (Builder& b) { return b.arrives (host (100)); }, [] (Builder&) { return closed(); });
    // Hosts whose heads have not been arriving (1,000 connections from 50 addresses, reopened as
    // soon as they are closed) and a phone's head that comes in pieces.
    const auto headsNotArriving = [&] (double floodAgeMs, double phoneAgeMs)
    {
        // 95 heads over 50 hosts give two to hosts 0 to 44 and one to the rest, so no host is a
        // crowd. The phone's head makes 96 and stands last, where back() finds it.
        Builder b;
        for (int i = 0; i < 95; ++i)
        {
            b.waiting (host (i % 50), 1, std::nullopt, steadyNow - floodAgeMs);
            // Kept by address and not by id, so the mark does not go with a connection that
            // closes.
            b.state.headsNotArriving.insert (host (i % 50));
        }
        b.waiting (phone, 1, std::nullopt, steadyNow - phoneAgeMs);
        return b;
    };
    // 60 ms is past the short grace, while heads of 100 ms from unmarked hosts were spared above.
    row ("a list full of heads of hosts whose heads have not been arriving: their oldest gives way after its short grace",
         headsNotArriving (60.0, 10.0), [&] (Builder& b) { return b.arrives (host (7)); }, [] (Builder& b) { return waits (b.state.waiting.front().id); });
    // 40 ms is within the short grace and 400 ms within the ordinary one. The phone's head is the
    // oldest, so a rule on age alone would cut it.
    row ("before it, they stay, and so does a phone's head older than it but within its own grace",
         headsNotArriving (40.0, 400.0), [&] (Builder& b) { return b.arrives (host (7)); }, [] (Builder&) { return closed(); });
    // Only the phone's age has changed: the ordinary grace ends between 400 and 600 ms, the short
    // one between 40 and 60 ms.
    row ("a phone's head past its own grace gives way before theirs within their short grace",
         headsNotArriving (40.0, 600.0), [&] (Builder& b) { return b.arrives (host (7)); }, [] (Builder& b) { return waits (b.state.waiting.back().id); });
    // 90 + 1 + 5 = 96, and index 90 is the one head. The mark shortens the grace of heads and
    // takes nothing from judged requests.
    row ("such an address's requests with the cookie never give way: only its unfinished head does",
         [&] { Builder b; b.waiting (phone, 90, file (true)); b.waiting (phone, 1, std::nullopt, steadyNow - 60.0); b.waiting (phone, 5, pageWithCode()); b.state.headsNotArriving.insert (phone); return b; }(),
         [&] (Builder& b) { return b.arrives (host (1)); }, [] (Builder& b) { return waits (b.state.waiting[90].id); });
    // With 17 of 96 entries held, it is the address's fill of 16 that forces this and not a full
    // list. These heads are 1 s old, past the grace, unlike the fresh ones that stayed beside a
    // newcomer above.
    row ("an address at its share of the list gives way from its own", [] { Builder b; b.waiting (host (1), 1); b.waiting (host (0), 16); return b; }(),
         [&] (Builder& b) { return b.arrives (host (0)); }, [] (Builder& b) { return waits (b.state.waiting[1].id); });
    // 1 ms past a bound of 2 s. The entry is added through waiting() because asks() needs a
    // judgement, and this head has none yet.
    row ("a head not whole within its bound is closed", Builder(), [&] (Builder& b) { b.waiting (phone, 1, std::nullopt, steadyNow - 2001.0); return b.state.waiting.back(); },
         [] (Builder&) { return closed(); });
    // 1 ms past 60 s, with the 8 ordinary places held and no right to cut an answer or to use a
    // kept place.
    row ("a judged request that found no place within its bound is closed", Builder().answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, file(), steadyNow - 60001.0); }, [] (Builder&) { return closed(); });
    row ("one that has waited less waits on", Builder().answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, file(), steadyNow - 59000.0); }, [] (Builder&) { return waits(); });

    // 6 + 90 fill the 96 kept places. The 60 s that close a bare file do not bind one with the
    // cookie.
    row ("a file with the cookie that waited 61 s behind answers that move waits on", cookieReaders (now).answers ("10.9.0.4", 96 - 6, file (true), Place::kept),
         [&] (Builder& b) { return b.asks (phone, file (true), steadyNow - 61000.0); }, [] (Builder&) { return waits(); });
    // 8 ordinary, 96 kept and 8 door places are held. The bound for a page with the code is 300 s,
    // five times that of a bare file.
    row ("a page with the code waits as long as a browser waits, and no longer", bandBesideStuckReaders (now).answers (host (40), 8, pageWithCode(), Place::door),
         [&] (Builder& b) { return b.asks (phone, pageWithCode(), steadyNow - 300001.0); }, [] (Builder&) { return closed(); });

    // --- Places.
    row ("14 slow cookie readers: a new phone's page gets a kept place", cookieReaders (0.0), [&] (Builder& b) { return b.asks (phone, pageWithCode()); },
         [] (Builder&) { return placed (Place::kept); });
    // 30 s under way is no reason to cut an answer, and with 90 kept places free nobody has to
    // make room.
    row ("14 cookie readers for 30 s: the phone's file gets a kept place and cuts none", cookieReaders (now - 30000.0),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder&) { return placed (Place::kept); });
    row ("4 phones joining together, answers held 30 s: a file of the fourth gets a kept place", phonesLoading (now - 30000.0),
         [&] (Builder& b) { return b.asks ("10.1.1.14", file (true)); }, [] (Builder&) { return placed (Place::kept); });
    // 7 x 6 + 5 = 47 answers, 8 ordinary and 39 kept, so the last file takes the 40th kept place
    // of 96.
    row ("8 phones loading 6 files each at 50 KB/s for 40 s: every place a phone's file needs is free to the eighth's last",
         [] { Builder b; for (int p = 0; p < 7; ++p) b.loads (host (p), 6, now - 40000.0, 2000000); b.loads (host (7), 5, now - 40000.0, 2000000); return b; }(),
         [&] (Builder& b) { return b.asks (host (7), file (true)); }, [] (Builder&) { return placed (Place::kept); });
    // 15 x 6 + 5 = 95 answers, 8 ordinary and 87 kept, so the last file takes the 88th kept place.
    row ("16 phones loading 6 files each at 20 KB/s for 20 s: the sixteenth's last gets a kept place",
         [] { Builder b; for (int p = 0; p < 15; ++p) b.loads (host (p), 6, now - 20000.0, 400000); b.loads (host (15), 5, now - 20000.0, 400000); return b; }(),
         [&] (Builder& b) { return b.asks (host (15), file (true)); }, [] (Builder&) { return placed (Place::kept); });
    // The 8 + 96 places are gone, and the code is what lets the page fall through to a door.
    row ("a band and stuck readers hold every place: a new phone's page gets a door place", bandBesideStuckReaders (now),
         [&] (Builder& b) { return b.asks (phone, pageWithCode()); }, [] (Builder&) { return placed (Place::door); });
    row ("a band and stuck readers hold every place: a new phone's link gets a door place", bandBesideStuckReaders (now),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder&) { return placed (Place::door); });
    // The 8 doors are free, but the cookie does not open them to a file. Neither 30 s nor a
    // progress of 0 gets an answer with the cookie cut.
    row ("a band and readers that took nothing for 30 s: a new phone's file waits, the readers give way to no one", bandBesideStuckReaders (now),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder&) { return waits(); });
    row ("a band and stuck readers: a page without the code waits", bandBesideStuckReaders (now),
         [&] (Builder& b) { return b.asks (phone, { Asks::page, false, false, false }); }, [] (Builder&) { return waits(); });
    row ("a band phone past its six waits for its own answers", bandBesideStuckReaders (now),
         [&] (Builder& b) { return b.asks ("10.1.1.11", file (true)); }, [] (Builder&) { return waits(); });
    // One of 8 doors is held, so it is the limit of one door per address that makes the page wait,
    // not a lack of doors.
    row ("a page with the code of an address holding a door waits for it", bandBesideStuckReaders (now).answers (phone, 1, pageWithCode(), Place::door, now - 100.0, 0),
         [&] (Builder& b) { return b.asks (phone, pageWithCode()); }, [] (Builder&) { return waits(); });
    row ("every place and every door held: a code holder's page waits, cutting no file",
         [] { Builder b = bandBesideStuckReaders (now); for (int i = 0; i < 8; ++i) b.answers (host (i), 1, pageWithCode(), Place::door, now - 1000.0, 5000); return b; }(),
         [&] (Builder& b) { return b.asks (host (3), pageWithCode()); }, [] (Builder&) { return waits(); });
    // The page's door counts against the link too: an address has one door, whatever it uses it
    // for.
    row ("a phone's link while its page's door is held and every other place too waits for it", bandBesideStuckReaders (now).answers (phone, 1, pageWithCode(), Place::door),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder&) { return waits(); });
    row ("a phone moving within its share gets a kept place",
         [] { Builder b = cookieReaders (0.0); b.state.answers.resize (11); b.answers ("10.9.0.4", 3, file (true), Place::kept); return b; }(),
         [&] (Builder& b) { return b.asks ("10.9.0.4", file (true)); }, [] (Builder&) { return placed (Place::kept); });
    // --- Phones behind one router: one address past its share.
    row ("an address at its share gets a kept place for its next file with the cookie", cookieReaders (now - 30000.0),
         [&] (Builder& b) { return b.asks ("10.9.0.1", file (true)); }, [] (Builder&) { return placed (Place::kept); });
    // 5 ordinary places are free. The share of 6 counts ordinary and kept together, and past it
    // the cookie opens kept places only.
    row ("an address holding 3 ordinary and 3 kept places gets no seventh ordinary one, but a kept one",
         Builder().answers (phone, 3, file (true), Place::ordinary).answers (phone, 3, file (true), Place::kept),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder&) { return placed (Place::kept); });
    // The same 3 + 3 with 5 ordinary places free, but nothing here opens a kept one.
    row ("past its share, without code or cookie, an address waits", Builder().answers (phone, 3, file(), Place::ordinary).answers (phone, 3, file (true), Place::kept),
         [&] (Builder& b) { return b.asks (phone, file()); }, [] (Builder&) { return waits(); });
    // An address past its share may add kept places up to 96 - 40 = 56 held; 55 are, so this file
    // takes the last of them.
    row ("an address past its share takes the kept places while 40 stay free for the others",
         Builder().answers (phone, 6, file (true), Place::ordinary).answers (phone, 55, file (true), Place::kept),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder&) { return placed (Place::kept); });
    // One more is held than above: a 57th would leave 39 for the others.
    row ("and then waits for its own answers, the 40 left for phones of other addresses",
         Builder().answers (phone, 6, file (true), Place::ordinary).answers (phone, 56, file (true), Place::kept),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder&) { return waits(); });
    row ("a phone of another address takes one of them",
         Builder().answers (phone, 6, file (true), Place::ordinary).answers (host (50), 2, file(), Place::ordinary).answers (phone, 56, file (true), Place::kept),
         [&] (Builder& b) { return b.asks ("10.1.1.2", file (true)); }, [] (Builder&) { return placed (Place::kept); });
    // 20 + 6 x 6 = 56: the limit counts the kept places of all addresses, not just the 20 of the
    // one asking.
    row ("phones of other addresses holding kept places leave less to an address past its share",
         [] { Builder b; b.answers ("10.1.1.1", 6, file (true), Place::ordinary).answers ("10.1.1.1", 20, file (true), Place::kept); for (int p = 0; p < 6; ++p) b.answers (host (p), 6, file (true), Place::kept); return b; }(),
         [&] (Builder& b) { return b.asks ("10.1.1.1", file (true)); }, [] (Builder&) { return waits(); });
    // The 32 requests already waiting do not hold this one back: decide() weighs a single request
    // against the places, and whose turn it is comes from placingOrder().
    row ("the code holder's 14 readers: a new phone's page gets a kept place", codeHolder (now),
         [&] (Builder& b) { return b.asks (phone, pageWithCode()); }, [] (Builder&) { return placed (Place::kept); });
    row ("the code holder's 14 readers: a new phone's link gets a kept place", codeHolder (now),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder&) { return placed (Place::kept); });
    row ("the code holder's 14 readers: a new phone's file gets a kept place", codeHolder (now),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder&) { return placed (Place::kept); });
    // Without code or cookie only an ordinary place will do. All 8 are held by answers with the
    // cookie, which a bare page cannot cut, and the 90 free kept ones do not help it.
    row ("the code holder's 14 readers: a phone's page without the code waits for an ordinary place", codeHolder (now),
         [&] (Builder& b) { return b.asks (phone, { Asks::page, false, false, false }); }, [] (Builder&) { return waits(); });
    // 3 + 3 + 1 + 1 fill the ordinary places and 16 x 6 the kept ones. Index 7 has taken 5 bytes
    // against 1000 for the rest, so cutting it loses the least.
    row ("a flood without code and every kept place held: the phone's file takes the place of the least advanced answer without code",
         [] { Builder b; b.answers ("10.9.0.1", 3, file()).answers ("10.9.0.2", 3, file()).answers ("10.9.0.3", 1, file()); b.answers ("10.9.0.3", 1, file(), Place::ordinary, 0.0, 5); for (int i = 0; i < 16; ++i) b.answers (host (i), 6, file (true), Place::kept); return b; }(),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder& b) { return placed (Place::ordinary, b.state.answers[7].id); });
    // The phone's 1 << 20 bytes are half of what the other seven took, so progress alone would cut
    // index 0. The cookie is weighed first, and index 1 is the first of seven equals.
    row ("a slow phone at 64 KB/s keeps its answer while answers without code can give way",
         [] { Builder b; b.answers ("10.9.0.7", 1, file (true), Place::ordinary, 0.0, 1 << 20); for (int i = 0; i < 7; ++i) b.answers (host (i), 1, file(), Place::ordinary, 0.0, 1 << 21); for (int i = 0; i < 16; ++i) b.answers (host (50 + i), 6, file (true), Place::kept); return b; }(),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder& b) { return placed (Place::ordinary, b.state.answers[1].id); });
    row ("an address at its share takes the place of its own answer without code, never another's",
         [] { Builder b; b.answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file(), Place::ordinary, 0.0, 1); for (int i = 0; i < 16; ++i) b.answers (host (i), 6, file (true), Place::kept); return b; }(),
         [&] (Builder& b) { return b.asks ("10.9.0.1", file (true)); }, [] (Builder& b) { return placed (Place::ordinary, b.state.answers[0].id); });
    // A free kept place is used before anyone is cut, even though these 8 answers carry no code.
    row ("a flood without code: the phone's page gets a kept place", Builder().answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, pageWithCode()); }, [] (Builder&) { return placed (Place::kept); });
    // An open link is no answer and takes nothing from the places its phone may have.
    row ("a phone reloading its page while its link is up", Builder().links (phone, 1).answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, pageWithCode()); }, [] (Builder&) { return placed (Place::kept); });
    // 2 of the 8 are free, and the share of 6 keeps them for other addresses.
    row ("one address never holds every ordinary place", Builder().answers ("10.9.0.1", 6, file()),
         [&] (Builder& b) { return b.asks ("10.9.0.1", file()); }, [] (Builder&) { return waits(); });

    for (auto& r : rows)
    {
        SCOPED_TRACE (r.name);
        // The steady clock goes first, the answers' second. Both are doubles, so a swap would
        // compile, and waiting requests would seem 99 s older than they are.
        const auto d = decide (r.b.state, r.request, steadyNow, now);
        EXPECT_EQ ((int) d.verdict, (int) r.expected.verdict);
        EXPECT_EQ ((int) d.place, (int) r.expected.place);
        EXPECT_EQ (d.givesWay, r.expected.givesWay);
        EXPECT_EQ (d.linkGivesWay, r.expected.linkGivesWay);
    }
}

// Decisions carried out one after another: a band of 16 phones, each on its own address, joins
// while one address holds 16 silent links, and every phone gets its page and its link.
TEST (SessionPlacement, ABandOfSixteenGetsInPastSixteenSilentLinks)
{
    Builder b;
    b.links ("10.9.0.1", 16);
    // The clock stands still, so the silent links stay 1 s old: they give way because one address
    // holds so many, not because of their age.
    constexpr double now = 1000.0;
    for (int p = 0; p < 16; ++p)
    {
        SCOPED_TRACE (p);
        const auto address = host (100 + p);
        for (const auto& judged : { pageWithCode(), linkWithCode() })
        {
            const auto request = b.asks (address, judged);
            auto d = decide (b.state, request, now, now);
            // Fifteen phones have displaced fifteen silent links, so at p = 15 the 16 links belong
            // to 16 addresses. No crowd is left, and at 1 s the last silent one is too young to
            // go.
            if (d.verdict == Verdict::close)
            {
                // Sixteen addresses hold a link each: the last silent one goes once it has not
                // identified in time, and the phone's viewer tries again.
                EXPECT_EQ (p, 15);
                EXPECT_EQ (std::count_if (b.state.links.begin(), b.state.links.end(), [] (const Link& l) { return l.address == "10.9.0.1"; }), 1);
                std::erase_if (b.state.links, [] (const Link& l) { return l.address == "10.9.0.1"; });
                // The refused decision was not applied, so the request still stands in the waiting
                // list and can be decided again as it is.
                d = decide (b.state, request, now, now);
            }
            // Stops the test here, so that a wrong decision is not applied and carried into the
            // phones that follow.
            ASSERT_EQ (d.verdict, Verdict::place);
            apply (b.state, request, d, now);
            // The answer ends: a page, or a link upgraded.
            std::erase_if (b.state.answers, [&] (const Answer& a) { return a.id == request.id; });
            // The link has left the answers by now. In both lists it would count twice against the
            // 16, since a link being answered counts too.
            if (judged.asks == Asks::link)
                b.state.links.push_back ({ request.id, address, false });
        }
    }
    // Every phone holds its own link, and the silent address none.
    EXPECT_EQ (b.state.links.size(), 16u);
    // Holds only if apply() dropped the link each decision named: fifteen went that way and the
    // sixteenth was erased above.
    EXPECT_TRUE (std::none_of (b.state.links.begin(), b.state.links.end(), [] (const Link& l) { return l.address == "10.9.0.1"; }));
}

// Decisions carried out one after another: sixteen addresses hold a link each that identified and
// was never admitted, each opened again as soon as it is closed. Four phones try their links in
// turn once those links have had their time: each takes the oldest one's place, and the link that
// gave way, back at once, takes no other's (it pushed out the next oldest, that one the next, and
// every place was new again before the next phone's try). It takes a free place, and 20 s later
// it is a newcomer like any other.
TEST (SessionPlacement, LinksThatGaveWayAndCameBackAtOnceLeaveTheRestToPhones)
{
    Builder b;
    constexpr double now = 100000.0;
    for (int i = 0; i < 16; ++i)
        b.links (host (i), 1, false, true, now - 30000.0 + 100.0 * i);
    // One try of a link from request to open link, dated `at`. A placed link joins the end of the
    // list, so front() stays the oldest. Refusals are applied too.
    const auto tries = [&b] (const std::string& address, double at)
    {
        const auto request = b.asks (address, linkWithCode());
        const auto d = decide (b.state, request, at, at);
        apply (b.state, request, d, at);
        std::erase_if (b.state.answers, [&] (const Answer& a) { return a.id == request.id; });
        if (d.verdict == Verdict::place)
            b.state.links.push_back ({ request.id, address, false, true, at });
        return d;
    };

    for (int p = 0; p < 4; ++p)
    {
        SCOPED_TRACE (p);
        // A copy, since apply() takes this entry out of the list and its address is still needed.
        // At try p it is the link of host (p).
        const auto oldest = b.state.links.front();
        const auto phone = tries ("10.1.1." + std::to_string (11 + p), now + p);
        ASSERT_EQ (phone.verdict, Verdict::place);
        EXPECT_EQ (phone.linkGivesWay, oldest.id);
        // The next oldest link is past its time and would give way to a newcomer. Having just
        // given way is what refuses this address, 20 ms later.
        EXPECT_EQ (tries (oldest.address, now + p + 0.02).verdict, Verdict::close) << "back at once";
    }
    // Four links out, four in, and four refusals that changed nothing: host (4) to host (15) and
    // the four phones are left.
    EXPECT_EQ (b.state.links.size(), 16u);

    // A place frees (a phone leaves): one back at once takes it.
    std::erase_if (b.state.links, [] (const Link& l) { return l.address == "10.1.1.14"; });
    // host (3) gave way at now + 3, only 7 ms earlier. What it is denied is another's place, so
    // with 15 links held it gets the free one.
    EXPECT_EQ (tries (host (3), now + 10.0).verdict, Verdict::place);
    // 20 s after it gave way, an address is a newcomer again: its link takes the oldest one's place.
    const auto oldest = b.state.links.front();
    // host (0) gave way at `now`, exactly 20 s earlier, so the bound itself is enough. The return
    // of host (3) has filled the 16 places again, and the front is now the link of host (4).
    const auto back = tries (host (0), now + 20000.0);
    EXPECT_EQ (back.verdict, Verdict::place);
    EXPECT_EQ (back.linkGivesWay, oldest.id);
    // host (0) to host (4) gave way. Entries whose time is over may be gone, but the repeated
    // tries must not have added any.
    EXPECT_LE (b.state.linkGaveWay.size(), 5u);
}

// A head judged when the judged part of the waiting list is full: the code holder's requests with
// the cookie hold at most their part, and a phone's requests take the entries of the address
// holding the most.
TEST (SessionPlacement, JudgedRequestsShareTheWaitingList)
{
    const std::string phone = "10.1.1.1";
    // 12 per address make 48 requests, the whole part open to the cookie; 6 make 24. Each call
    // numbers its requests from 1, so an id read from one flood holds for another of the same
    // size.
    const auto cookieFlood = [] (int perAddress)
    {
        Builder b;
        for (int a = 0; a < 4; ++a)
            b.waiting (host (200 + a), perAddress, file (true));
        return b;
    };
    struct Row
    {
        const char* name;
        Builder b;
        std::string address;
        Judgement judged;
        Decision expected;
    };
    // The address must be in the list, or the end of it would be dereferenced.
    const auto firstOf = [] (const Builder& b, const std::string& address)
    {
        return std::find_if (b.state.waiting.begin(), b.state.waiting.end(), [&] (const Waiting& w) { return w.address == address; })->id;
    };
    // In the first row four addresses tie at 12 and the earliest entry, id 1, goes. host (204) is
    // closed at 24 + 24 = 48 because no address there is above six. The last two rows have 72
    // judged requests, 48 + 24 and 24 + 48, so the first bare files have ids 49 and 25.
    std::vector<Row> rows {
        { "the code holder's cookie requests fill their part: a phone's file takes an entry of the address holding the most", cookieFlood (12), phone, file (true),
          waits (firstOf (cookieFlood (12), host (200))) },
        { "the code holder's next one is turned away", cookieFlood (12), host (201), file (true), closed() },
        { "a phone holding a browser's six is not pushed out by the code holder's",
          [&] { Builder b = cookieFlood (6); for (int p = 1; p <= 4; ++p) b.waiting ("10.1.1." + std::to_string (p), 6, file (true)); return b; }(), host (204), file (true),
          closed() },
        { "a phone's page with the code finds room beside them", cookieFlood (12), phone, pageWithCode(), waits() },
        { "a phone's page without the code finds room beside them", cookieFlood (12), phone, { Asks::page, false, false, false }, waits() },
        { "a full judged part: a phone's page with the code takes the entry of one without code or cookie",
          [&] { Builder b = cookieFlood (12); for (int i = 0; i < 24; ++i) b.waiting (host (i), 1, file()); return b; }(), phone, pageWithCode(),
          waits ((Id) 49) },
        { "a full judged part: a phone's file takes the entry of one without code or cookie",
          [&] { Builder b = cookieFlood (6); for (int i = 0; i < 48; ++i) b.waiting (host (i), 1, file()); return b; }(), phone, file (true),
          waits ((Id) 25) },
    };
    for (auto& r : rows)
    {
        SCOPED_TRACE (r.name);
        // The list gets the request unjudged, and only the copy is given its judgement:
        // judgedJoins() is asked before the request counts among the judged ones.
        auto request = r.b.arrives (r.address);
        r.b.state.waiting.push_back (request);
        request.judged = r.judged;
        const auto d = judgedJoins (r.b.state, request);
        EXPECT_EQ ((int) d.verdict, (int) r.expected.verdict);
        EXPECT_EQ (d.givesWay, r.expected.givesWay);
    }
}

// A code holder's requests with the cookie from 8 addresses hold every ordinary place and kept ones
// past their share down to the kept places left for others, and fill the waiting list's part for
// the cookie, 6 from each. A phone's link is answered (its handshake) while its files are judged:
// a browser opens its six beside its WebSocket, so no file of the phone waits behind its own link,
// where the full list turned it away.
TEST (SessionPlacement, APhonesLinkBeingAnsweredTakesNoneOfItsFilesShare)
{
    const std::string phone = "10.1.1.13";
    // Holds the kept places at 56 or more, where an address past its share gets no further one. So
    // the phone's file is placed only if the phone counts as within its share.
    const auto besideACodeHolder = [&] (int filesPlaced, Place linkPlace)
    {
        Builder b;
        // Six answers for each of 8 addresses: 8 ordinary places and 40 kept. The 14 single
        // readers that follow bring the kept ones to 54.
        for (int a = 0; a < 8; ++a)
            b.answers (host (200 + a), 1, file (true), Place::ordinary).answers (host (200 + a), 5, file (true), Place::kept);
        for (int i = 0; i < 14; ++i)
            b.answers (host (100 + i), 1, file (true), Place::kept);
        b.answers (phone, 1, linkWithCode(), linkPlace).answers (phone, filesPlaced, file (true), Place::kept);
        // Read once, before the loop adds to it; `a` counts what the loop adds. In the third row
        // 54 + 1 = 55, so one more is added to reach 56. The other rows stand at 60, 59 and 61 and
        // get none.
        const auto keptHeld = std::count_if (b.state.answers.begin(), b.state.answers.end(), [] (const Answer& a) { return a.place == Place::kept; });
        for (int a = 0; (int) keptHeld + a + 1 <= Limits {}.maxKeptPlaces - Limits {}.keptPlacesLeftForOthers; ++a)
            b.answers (host (200 + a % 8), 1, file (true), Place::kept);
        // 8 x 6 = 48 fills the cookie's part with no address above six, so judgedJoins() finds no
        // entry to take for the phone.
        for (int a = 0; a < 8; ++a)
            b.waiting (host (200 + a), 6, file (true));
        return b;
    };
    // `filesPlaced` leaves the link out. Were the link counted as a file, 5 + 1 would be the whole
    // share and the sixth file would be turned away.
    const struct
    {
        const char* name;
        int filesPlaced;
        Place linkPlace;
        Verdict expected;
    } rows[] = {
        { "its sixth file beside its link in a kept place", 5, Place::kept, Verdict::place },
        { "its sixth file beside its link in a door place", 5, Place::door, Verdict::place },
        { "its first file beside its link", 0, Place::kept, Verdict::place },
        { "a seventh file past a browser's six is still turned away", 6, Place::kept, Verdict::close },
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.name);
        auto b = besideACodeHolder (r.filesPlaced, r.linkPlace);
        const auto request = b.asks (phone, file (true), 0.0);
        // As the server carries it out: placed now, or the waiting list's judged part takes it.
        auto d = decide (b.state, request, 100.0, 100.0);
        // A verdict to wait is not the last word, since the request must also fit the judged part.
        // That step turns the seventh file's wait into a close.
        if (d.verdict == Verdict::wait)
            d = judgedJoins (b.state, request);
        EXPECT_EQ ((int) d.verdict, (int) r.expected);
        if (d.verdict == Verdict::place)
            EXPECT_EQ ((int) d.place, (int) Place::kept);
    }
}

// Pages and links with the code are placed first, then requests with the cookie, then the rest,
// then heads still arriving; in each, the addresses in turn, the oldest first.
TEST (SessionPlacement, PlacingOrder)
{
    Builder b;
    // Ids 1 and 2 are answers and so do not appear in the order. Holding them does not put host
    // (200) behind: its request 3 still comes before 5.
    b.answers (host (200), 2, file (true));
    b.waiting (host (200), 1, file (true));                // 3
    b.waiting ("10.1.1.2", 1, Judgement { Asks::page, false, false, false }); // 4
    b.waiting ("10.1.1.1", 1, file (true));                // 5
    b.waiting ("10.1.1.3", 1);                             // 6: still arriving
    b.waiting ("10.1.1.4", 1, linkWithCode());             // 7
    EXPECT_EQ (placingOrder (b.state), (std::vector<Id> { 7, 3, 5, 4, 6 }));

    // A phone that asked for its six files first does not have them all placed before the next
    // phone's first.
    Builder band;
    band.waiting ("10.1.1.1", 3, file (true));  // 1, 2, 3
    band.waiting ("10.1.1.2", 2, file (true));  // 4, 5
    band.waiting ("10.1.1.3", 1, file (true));  // 6
    band.waiting ("10.1.1.1", 1, pageWithCode()); // 7
    // 7 leads by its code. Then come the first requests of the three addresses, 1, 4 and 6, their
    // second ones, 2 and 5, and last 3. By age alone, 2 and 3 would come before 4.
    EXPECT_EQ (placingOrder (band.state), (std::vector<Id> { 7, 1, 4, 6, 2, 5, 3 }));
}

// Decisions carried out over time, with the durations a band's files really take: phones join,
// each its page, then its six files read at a phone's pace and its link. Every request is placed
// as soon as it is asked for (a phone waits only for its own bandwidth); none is closed and no answer of a phone is cut, also beside 14 readers with the
// cookie that have stopped moving, where the files finding no place wait for the first to end.
TEST (SessionPlacement, ABandJoiningGetsEveryFileAtOnce)
{
    // A wait of 100 ms is one step of the clock below. The 16 phones beside stuck readers may wait
    // 20 s: 8 + 96 places less 14 leave 90 for 96 files, so at least six wait until the first
    // files end.
    const struct
    {
        const char* name;
        int phones;
        double arrivalGapMs, fileMs; // between two phones' pages; a file at the phone's pace
        bool besideStuckReaders;
        double longestWaitMs; // for a place, of any request of a phone
        bool oneAddress = false; // the phones behind one router
    } bands[] = {
        { "4 phones, 2 MB at 50 KB/s", 4, 0.0, 40000.0, false, 100.0 },
        { "4 phones beside 14 stuck readers", 4, 0.0, 40000.0, true, 100.0 },
        { "8 phones, 2 MB at 50 KB/s", 8, 0.0, 40000.0, false, 100.0 },
        { "16 phones, 400 KB at 20 KB/s", 16, 0.0, 20000.0, false, 100.0 },
        { "8 phones arriving 5 s apart, 2 MB at 50 KB/s", 8, 5000.0, 40000.0, false, 100.0 },
        { "16 phones beside 14 stuck readers, 400 KB at 20 KB/s", 16, 0.0, 20000.0, true, 20000.0 },
        { "8 phones behind one address, 2 MB at 50 KB/s", 8, 0.0, 40000.0, false, 100.0, true },
        { "8 phones behind one address arriving 5 s apart", 8, 5000.0, 40000.0, false, 100.0, true },
        { "8 phones behind one address beside 14 stuck readers", 8, 0.0, 40000.0, true, 100.0, true },
    };
    for (const auto& band : bands)
    {
        SCOPED_TRACE (band.name);
        Builder b;
        constexpr double stepMs = 100.0;
        double now = 100000.0;
        if (band.besideStuckReaders)
            for (int i = 0; i < 14; ++i)
                b.answers (host (100 + i), 1, file (true), i < 8 ? Place::ordinary : Place::kept, now - 30000.0, 70000);
        // The stuck readers have host() addresses, so this prefix keeps them out of the progress
        // made and out of the count of phones' answers cut.
        const auto isPhone = [] (const std::string& address) { return address.rfind ("10.1.1.", 0) == 0; };
        // Keyed by request id, which an answer keeps from its time in the waiting list. Stuck
        // readers get no entry in `endsAt`, so nothing here ends them.
        std::map<Id, double> endsAt, askedAt; // the phones' answers: page and link at once, files after fileMs
        int filesDone = 0, links = 0, phoneAnswersCut = 0, pagesAsked = 0;
        double longestWaitMs = 0.0;
        const double startMs = now;
        // 4000 steps of 100 ms are 400 s: a file that finds no place ends the loop there and fails
        // the counts after it.
        for (int step = 0; step < 4000 && (filesDone < 6 * band.phones || links < band.phones); ++step, now += stepMs)
        {
            // With no gap all phones ask at step 0; with 5000 ms they ask at 0, 5, 10 s and so on.
            // Behind one address 8 phones have 48 files, which with the stuck readers' 6 make 54
            // kept places, within the 56 open to an address past its share.
            for (; pagesAsked < band.phones && now - startMs >= pagesAsked * band.arrivalGapMs; ++pagesAsked)
                askedAt[b.asks ("10.1.1." + std::to_string (band.oneAddress ? 11 : 11 + pagesAsked), pageWithCode(), now).id] = now;
            // Answers that end; a page's end brings its phone's files and link.
            for (auto& a : b.state.answers)
                if (isPhone (a.address))
                    a.progress = (uint64_t) ((now - a.sinceMs) * 50.0);
            std::vector<Answer> ended;
            // count() must come first: endsAt[a.id] would add an entry of 0 for a stuck reader and
            // end it at once. Ended answers are copied out here because they are removed before
            // what they bring is asked for.
            std::erase_if (b.state.answers, [&] (const Answer& a) { return endsAt.count (a.id) > 0 && endsAt[a.id] <= now && (ended.push_back (a), true); });
            for (const auto& a : ended)
            {
                if (a.judged.asks == Asks::page)
                {
                    for (int f = 0; f < 6; ++f)
                        askedAt[b.asks (a.address, file (true), now).id] = now;
                    askedAt[b.asks (a.address, linkWithCode(), now).id] = now;
                }
                else if (a.judged.asks == Asks::link)
                {
                    b.state.links.push_back ({ a.id, a.address, false, true, now });
                    ++links;
                }
                else
                    ++filesDone;
            }
            // The order is worked out once per step as ids, since apply() changes the waiting list
            // during the loop. Each request is found again by its id and copied, because it is
            // still read after apply().
            for (const auto id : placingOrder (b.state))
            {
                const auto request = *std::find_if (b.state.waiting.begin(), b.state.waiting.end(), [&] (const Waiting& w) { return w.id == id; });
                const auto d = decide (b.state, request, now, now);
                ASSERT_NE (d.verdict, Verdict::close) << "request " << id << " at " << now;
                // Looked up before apply(), which may take the answer out of the list.
                if (d.givesWay)
                    phoneAnswersCut += isPhone (std::find_if (b.state.answers.begin(), b.state.answers.end(), [&] (const Answer& a) { return a.id == *d.givesWay; })->address) ? 1 : 0;
                apply (b.state, request, d, now);
                if (d.verdict == Verdict::place)
                {
                    longestWaitMs = std::max (longestWaitMs, now - askedAt[request.id]);
                    // A page or a link ends at the next step, so files asked for along with their
                    // link may find its place free 100 ms later. A file holds its place for the
                    // band's `fileMs`.
                    endsAt[request.id] = now + (request.judged->asks == Asks::file ? band.fileMs : stepMs);
                }
            }
        }
        EXPECT_EQ (filesDone, 6 * band.phones);
        EXPECT_EQ (links, band.phones);
        EXPECT_EQ (phoneAnswersCut, 0);
        EXPECT_LE (longestWaitMs, band.longestWaitMs);
    }
}
