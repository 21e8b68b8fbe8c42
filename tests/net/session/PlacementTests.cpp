// The session server's placement policy, on its own: states built by hand, one decision each.
#include "net/session/Placement.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quorvelle::placement;
using Verdict = Decision::Verdict;

namespace
{
Judgement file (bool cookie = false)
{
    return { Asks::file, false, cookie, false };
}
Judgement pageWithCode()
{
    return { Asks::page, true, false, false };
}
Judgement pageWithWrongCode()
{
    return { Asks::page, false, false, true };
}
Judgement linkWithCode()
{
    return { Asks::link, true, true, false };
}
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
    State state;
    Id next = 1;

    Builder& answers (const std::string& address, int count, Judgement judged, Place place = Place::ordinary, double sinceMs = 0.0, uint64_t progress = 1000)
    {
        for (int i = 0; i < count; ++i)
            state.answers.push_back ({ next++, address, place, judged, progress, sinceMs });
        return *this;
    }
    Builder& links (const std::string& address, int count, bool admitted = false)
    {
        for (int i = 0; i < count; ++i)
            state.links.push_back ({ next++, address, admitted });
        return *this;
    }
    Builder& waiting (const std::string& address, int count, std::optional<Judgement> judged = std::nullopt, double sinceMs = 0.0)
    {
        for (int i = 0; i < count; ++i)
            state.waiting.push_back ({ next++, address, sinceMs, judged });
        return *this;
    }
    // A request of the waiting list, judged, its decision asked now.
    Waiting asks (const std::string& address, Judgement judged, double sinceMs = 0.0)
    {
        state.waiting.push_back ({ next++, address, sinceMs, judged });
        return state.waiting.back();
    }
    // A connection just accepted.
    Waiting arrives (const std::string& address) { return { next++, address, 0.0, std::nullopt }; }
};

Decision placed (Place place, std::optional<Id> givesWay = std::nullopt, std::optional<Id> linkGivesWay = std::nullopt)
{
    return { Verdict::place, place, givesWay, linkGivesWay };
}
Decision waits (std::optional<Id> givesWay = std::nullopt)
{
    return { Verdict::wait, Place::ordinary, givesWay, std::nullopt };
}
Decision closed()
{
    return { Verdict::close, Place::ordinary, std::nullopt, std::nullopt };
}

// The places held by slow readers with the cookie, 6 + 5 + 3 from three addresses: every ordinary
// and kept place, each address within its share.
Builder cookieReaders (double sinceMs)
{
    Builder b;
    b.answers ("10.9.0.1", 6, file (true), Place::ordinary, sinceMs)
        .answers ("10.9.0.2", 2, file (true), Place::ordinary, sinceMs)
        .answers ("10.9.0.2", 3, file (true), Place::kept, sinceMs)
        .answers ("10.9.0.3", 3, file (true), Place::kept, sinceMs);
    return b;
}
} // namespace

TEST (SessionPlacement, AttacksAndHonestCases)
{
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
    const auto row = [&] (const char* name, Builder b, auto&& request, auto&& expected)
    {
        auto r = request (b);
        rows.push_back ({ name, b, r, expected (b) });
    };

    // --- The code cannot be told apart by its place.
    row ("a page with a wrong code has no privilege: it waits for an ordinary place", Builder().answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, pageWithWrongCode()); }, [] (Builder&) { return waits(); });
    row ("a code on a file's path gives nothing: the file waits", Builder().answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, file()); }, [] (Builder&) { return waits(); });
    row ("an upgrade with the cookie alone is no privileged request", Builder().answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, linkWithCookieOnly()); }, [] (Builder&) { return waits(); });

    // --- Links.
    row ("16 phones on 16 addresses: the sixteenth link is placed", [] { Builder b; for (int i = 0; i < 15; ++i) b.links (host (i), 1); return b; }(),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder&) { return placed (Place::ordinary); });
    row ("a link being answered counts among the links", [] { Builder b; for (int i = 0; i < 15; ++i) b.links (host (i), 1); b.answers (host (20), 1, linkWithCode(), Place::door); return b; }(),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder&) { return closed(); });
    row ("16 silent links from one address: a phone's link takes the place of the oldest", Builder().links ("10.9.0.1", 16),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder& b) { return placed (Place::ordinary, std::nullopt, b.state.links.front().id); });
    row ("the address holding every link is refused its seventeenth", Builder().links ("10.9.0.1", 16),
         [&] (Builder& b) { return b.asks ("10.9.0.1", linkWithCode()); }, [] (Builder&) { return closed(); });
    row ("admitted links never give way", Builder().links ("10.9.0.1", 16, true),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder&) { return closed(); });
    row ("16 links of 16 addresses: the seventeenth address is refused", [] { Builder b; for (int i = 0; i < 16; ++i) b.links (host (i), 1); return b; }(),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder&) { return closed(); });
    row ("4 addresses holding 4 links each: a fifth address's link takes one", [] { Builder b; for (int i = 0; i < 4; ++i) b.links (host (i), 4); return b; }(),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder& b) { return placed (Place::ordinary, std::nullopt, b.state.links.front().id); });
    row ("at the links' capacity a page is still answered", Builder().links ("10.9.0.1", 16),
         [&] (Builder& b) { return b.asks (phone, pageWithCode()); }, [] (Builder&) { return placed (Place::ordinary); });
    row ("at the links' capacity a file is still answered", Builder().links ("10.9.0.1", 16),
         [&] (Builder& b) { return b.asks (phone, file()); }, [] (Builder&) { return placed (Place::ordinary); });

    // --- The waiting list.
    row ("64 code-less addresses with one each: the oldest gives way to a newcomer", [] { Builder b; for (int i = 0; i < 64; ++i) b.waiting (host (i), 1); return b; }(),
         [&] (Builder& b) { return b.arrives (phone); }, [] (Builder& b) { return waits (b.state.waiting.front().id); });
    row ("judged requests without code or cookie give way too", [] { Builder b; for (int i = 0; i < 64; ++i) b.waiting (host (i), 1, file()); return b; }(),
         [&] (Builder& b) { return b.arrives (phone); }, [] (Builder& b) { return waits (b.state.waiting.front().id); });
    row ("requests with the code or the cookie never give way", [] { Builder b; b.waiting (host (0), 16, file (true)); b.waiting (host (1), 16, pageWithCode()); b.waiting (host (2), 16, linkWithCode()); b.waiting (host (3), 16, file (true)); b.waiting (host (4), 1); return b; }(),
         [&] (Builder& b) { return b.arrives (phone); }, [] (Builder& b) { return waits (b.state.waiting.back().id); });
    row ("a list full of them closes the newcomer", [] { Builder b; for (int i = 0; i < 4; ++i) b.waiting (host (i), 16, file (true)); return b; }(),
         [&] (Builder& b) { return b.arrives (phone); }, [] (Builder&) { return closed(); });
    row ("a phone's own six unjudged requests are not dropped for each other",
         [&] { Builder b; for (int i = 0; i < 29; ++i) b.waiting (host (i), 2); b.waiting (phone, 6); return b; }(),
         [&] (Builder& b) { return b.arrives (host (40)); }, [] (Builder& b) { return waits (b.state.waiting.front().id); });
    row ("a late head before crowds from a few addresses: the largest crowd gives way, not the head",
         [&] { Builder b; b.waiting (phone, 1); for (int i = 0; i < 3; ++i) b.waiting (host (i), 16); b.waiting (host (3), 15); return b; }(),
         [&] (Builder& b) { return b.arrives (host (4)); }, [] (Builder& b) { return waits (b.state.waiting[1].id); });
    row ("an address at its share of the list gives way from its own", [] { Builder b; b.waiting (host (1), 1); b.waiting (host (0), 16); return b; }(),
         [&] (Builder& b) { return b.arrives (host (0)); }, [] (Builder& b) { return waits (b.state.waiting[1].id); });
    row ("a head not whole within its bound is closed", Builder(), [&] (Builder& b) { b.waiting (phone, 1, std::nullopt, steadyNow - 2001.0); return b.state.waiting.back(); },
         [] (Builder&) { return closed(); });
    row ("a judged request that found no place within its bound is closed", Builder().answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, file(), steadyNow - 60001.0); }, [] (Builder&) { return closed(); });
    row ("one that has waited less waits on", Builder().answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, file(), steadyNow - 59000.0); }, [] (Builder&) { return waits(); });

    // --- Places.
    row ("14 slow cookie readers: a new phone's page gets a door place", cookieReaders (0.0), [&] (Builder& b) { return b.asks (phone, pageWithCode()); },
         [] (Builder&) { return placed (Place::door); });
    row ("14 slow cookie readers: the phone's file takes the place of the address holding the most", cookieReaders (0.0),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder& b) { return placed (Place::ordinary, b.state.answers.front().id); });
    row ("4 phones joining together: no file of another is cut for one", cookieReaders (now - 3000.0),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder&) { return waits(); });
    row ("a phone within its share keeps its answers", [] { Builder b = cookieReaders (0.0); b.state.answers.resize (11); b.answers ("10.9.0.4", 3, file (true), Place::kept); return b; }(),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder& b) { return placed (Place::ordinary, b.state.answers.front().id); });
    row ("every place held with the cookie and every door with pages: a page takes the place of the address holding the most",
         [] { Builder b = cookieReaders (now); for (int i = 0; i < 8; ++i) b.answers (host (i), 1, pageWithCode(), Place::door); return b; }(),
         [&] (Builder& b) { return b.asks (phone, pageWithCode()); }, [] (Builder& b) { return placed (Place::ordinary, b.state.answers.front().id); });
    row ("a flood without code: the phone's file takes the place of the least advanced answer without code",
         [] { Builder b; b.answers ("10.9.0.1", 3, file()).answers ("10.9.0.2", 3, file()).answers ("10.9.0.3", 1, file()); b.answers ("10.9.0.3", 1, file(), Place::ordinary, 0.0, 5); b.answers ("10.9.0.4", 3, file (true), Place::kept).answers ("10.9.0.5", 3, file (true), Place::kept); return b; }(),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder& b) { return placed (Place::ordinary, b.state.answers[7].id); });
    row ("a slow phone at 64 KB/s keeps its answer while answers without code can give way",
         [] { Builder b; b.answers ("10.9.0.7", 1, file (true), Place::ordinary, 0.0, 1 << 20); for (int i = 0; i < 7; ++i) b.answers (host (i), 1, file(), Place::ordinary, 0.0, 1 << 21); b.answers ("10.9.0.4", 3, file (true), Place::kept).answers ("10.9.0.5", 3, file (true), Place::kept); return b; }(),
         [&] (Builder& b) { return b.asks (phone, file (true)); }, [] (Builder& b) { return placed (Place::ordinary, b.state.answers[1].id); });
    row ("a flood without code: the phone's page gets a kept place", Builder().answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, pageWithCode()); }, [] (Builder&) { return placed (Place::kept); });
    row ("a phone reloading its page while its link is up", Builder().links (phone, 1).answers ("10.9.0.1", 6, file()).answers ("10.9.0.2", 2, file()),
         [&] (Builder& b) { return b.asks (phone, pageWithCode()); }, [] (Builder&) { return placed (Place::kept); });
    row ("a phone reconnecting its link while its page's door is held", cookieReaders (now).answers (phone, 1, pageWithCode(), Place::door),
         [&] (Builder& b) { return b.asks (phone, linkWithCode()); }, [] (Builder& b) { return placed (Place::ordinary, b.state.answers.front().id); });
    row ("one address never holds every ordinary place", Builder().answers ("10.9.0.1", 6, file()),
         [&] (Builder& b) { return b.asks ("10.9.0.1", file()); }, [] (Builder&) { return waits(); });

    for (auto& r : rows)
    {
        SCOPED_TRACE (r.name);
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
    constexpr double now = 1000.0;
    for (int p = 0; p < 16; ++p)
    {
        SCOPED_TRACE (p);
        const auto address = host (100 + p);
        for (const auto& judged : { pageWithCode(), linkWithCode() })
        {
            const auto request = b.asks (address, judged);
            auto d = decide (b.state, request, now, now);
            if (d.verdict == Verdict::close)
            {
                // Sixteen addresses hold a link each: the last silent one goes once it has not
                // identified in time, and the phone's viewer tries again.
                EXPECT_EQ (p, 15);
                EXPECT_EQ (std::count_if (b.state.links.begin(), b.state.links.end(), [] (const Link& l) { return l.address == "10.9.0.1"; }), 1);
                std::erase_if (b.state.links, [] (const Link& l) { return l.address == "10.9.0.1"; });
                d = decide (b.state, request, now, now);
            }
            ASSERT_EQ (d.verdict, Verdict::place);
            apply (b.state, request, d, now);
            // The answer ends: a page, or a link upgraded.
            std::erase_if (b.state.answers, [&] (const Answer& a) { return a.id == request.id; });
            if (judged.asks == Asks::link)
                b.state.links.push_back ({ request.id, address, false });
        }
    }
    // Every phone holds its own link, and the silent address none.
    EXPECT_EQ (b.state.links.size(), 16u);
    EXPECT_TRUE (std::none_of (b.state.links.begin(), b.state.links.end(), [] (const Link& l) { return l.address == "10.9.0.1"; }));
}
