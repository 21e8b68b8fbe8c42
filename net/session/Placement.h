// Where the session server answers a connection: the whole placement policy as one pure function
// of the server's state and of a request whose credentials were judged once, when its head came
// whole. No socket, clock or lock is touched here; the server takes a snapshot, asks, and carries
// the decision out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvelle::placement
{
// A connection's number, unique for the life of the process.
using Id = uint64_t;

// What a request asks for.
enum class Asks
{
    page, // one of the protected paths: the viewer with the code, the access-code page without it
    file, // any other path: a viewer's file, which needs no code
    link  // a WebSocket upgrade
};

// A request's credentials, judged once. A code counts only where it is asked for (a page or a
// link); on a file's path it is neither judged nor counted, and gives nothing.
struct Judgement
{
    Asks asks = Asks::file;
    bool codeMatches = false;   // the right code, on a page or a link
    bool cookieMatches = false; // the session's cookie
    bool wrongCode = false;     // counted toward the lock-out when judged

    // It lets a phone in: its page with the code, or its link with the code.
    bool letsIn() const { return codeMatches && asks != Asks::file; }
    // It may have the places kept for the code: it lets a phone in, or it is a page's own request
    // (the cookie). An upgrade with the cookie alone is answered 401, so it has nothing to gain.
    bool privileged() const { return letsIn() || (cookieMatches && asks != Asks::link); }
};

// Places of the HTTP phase (see the limits below).
enum class Place
{
    ordinary,
    kept,
    door
};

struct Limits
{
    int maxInHttp = 8, maxInHttpPerAddress = 6;
    int maxKeptPlaces = 96, maxKeptPlacesPerAddress = 6;
    // Phones behind one router share its address: past its share, an address's requests with the
    // code or the cookie take further kept places while at least this many stay free for the others.
    int keptPlacesLeftForOthers = 40;
    int maxDoorPlaces = 8, maxDoorPlacesPerAddress = 1;
    int maxLinks = 16;
    // The waiting list holds maxWaiting; of one address, at most maxWaitingPerAddress heads still
    // arriving or requests without code or cookie (its requests with either wait however many
    // they are); requests already judged hold at most maxJudgedWaiting of it, so the rest is always
    // there for heads still arriving, and those with the cookie alone at most maxCookieWaiting, so
    // the rest of the judged part is there for pages and links with the code and for phones without
    // the code yet.
    int maxWaiting = 96, maxWaitingPerAddress = 16, maxJudgedWaiting = 72, maxCookieWaiting = 48;
    // Connections of one address, waiting and free to give way, that make a crowd in a full list.
    int crowdWaitingPerAddress = 8;
    // A request without code or cookie waits waitForPlaceMs for a place; one with the code or the
    // cookie as long as a browser waits for its answer.
    double waitForHeadMs = 2000.0, waitForPlaceMs = 60000.0, waitForPlaceWithCodeMs = 300000.0;
    // A head still arriving gives way to a newcomer only once it has had this long to arrive; of an
    // address whose heads have not been arriving (State::headsNotArriving), once it has had
    // missingHeadGraceMs.
    double headGraceMs = 500.0, missingHeadGraceMs = 50.0;
    // A link not admitted gives way to a new link with the code once it has been up this long:
    // a silent one (not yet identified) sooner, one waiting for the operator later.
    double silentLinkGivesWayAfterMs = 2000.0, waitingLinkGivesWayAfterMs = 20000.0;
};

// A connection in its HTTP phase, holding a place while it is answered.
struct Answer
{
    Id id = 0;
    std::string address;
    Place place = Place::ordinary;
    Judgement judged;
    uint64_t progress = 0; // bytes of its answer taken so far
    double sinceMs = 0.0;  // when it got its place (the server's clock)
};

// An upgraded connection.
struct Link
{
    Id id = 0;
    std::string address;
    bool admitted = false; // admitted links never give way: the operator chose them
    bool identified = false;
    double sinceMs = 0.0; // when it was upgraded (the server's clock)
};

// A connection that holds no place yet: its head is still arriving, or it waits for a place.
struct Waiting
{
    Id id = 0;
    std::string address;
    double sinceMs = 0.0; // when it was accepted (the steady clock)
    std::optional<Judgement> judged;
};

struct State
{
    std::vector<Answer> answers;
    std::vector<Link> links;
    std::vector<Waiting> waiting; // oldest first
    // Addresses whose connections lately gave up their heads unfinished, more than once: hosts that
    // hold connections open without asking anything. A browser sends its head as it connects.
    std::set<std::string> headsNotArriving;
    // Addresses whose link lately gave way to a newcomer's, and when (the answers' clock). Such an
    // address takes a free place among the links, but no other link's place until its own would
    // have had its time again: a link that gave way and comes back at once would otherwise push
    // out the next link that has had its time, and those that came back at once take every place
    // that frees before a phone's next try.
    std::map<std::string, double> linkGaveWay;
};

struct Decision
{
    enum class Verdict
    {
        place, // give it `place` now
        wait,  // leave it waiting (a newcomer joins the waiting list)
        close  // close it unanswered
    };
    Verdict verdict = Verdict::wait;
    Place place = Place::ordinary;
    // The connection that gives way to it: an answer whose place it takes, or, for a newcomer, a
    // connection of the waiting list.
    std::optional<Id> givesWay;
    // A link closed so that its link fits within the links' capacity.
    std::optional<Id> linkGivesWay;

    bool operator== (const Decision&) const = default;
};

// The decision for `request`: a newcomer (not yet in the waiting list, not judged) or a member of
// the waiting list (judged or not). `nowMs` is the steady clock of `Waiting::sinceMs`,
// `answerNowMs` the server's clock of `Answer::sinceMs` and `Link::sinceMs`.
//
// A newcomer waits for its head; when its address has its fill of connections that may give way
// (heads still arriving, requests without code or cookie), its own oldest such connection gives
// way (a head once it has had its grace); when the whole list is full, the oldest such connection
// of a crowd, else of an address whose heads have not been arriving once it has had a short grace,
// else of any address once its head has had its grace, does. So a flood of heads that never end
// is pushed through the list fast, and the phones' connections queued behind it reach their turn
// soon, while a phone's head that comes in pieces still has its full grace. A request with the code
// or the cookie never gives way, and never counts toward its address's fill: a band behind one
// router waits within the list's overall bounds. Only a full list with nothing to give way closes
// the newcomer (the server accepts no newcomer until acceptsNewcomer says there is room).
//
// A request still unjudged waits, and is closed once its head is overdue. A judged one gets the
// first place free to it: an ordinary place (within its address's share, which a link's handshake
// takes none of); with the code or the
// cookie a kept place (within its address's share, or past it while keptPlacesLeftForOthers kept
// places stay free), then, for a page or link with the code, a door place (one per address). Failing that, with the code or the cookie, it may take the place of the
// answer without code or cookie that has made the least progress, within its address's share.
// Otherwise it waits, and is closed once it has waited too long. An answer never gives way for
// being slow: how long an answer may stall is its phone's pace bound, not a place's.
//
// A link with the code also needs room among the links: when they are all held, a link not
// admitted of the address holding the most gives way, when that address holds more than its fair
// share of the links and more than one beyond the newcomer's address; else the oldest link not
// admitted of any address that has had its time (a silent one first, then one left waiting by the
// operator), unless the newcomer's address lost a link that way lately (State::linkGaveWay);
// otherwise the link is refused (closed). Requests other than links are never refused
// for the links.
Decision decide (const State& state, const Waiting& request, double nowMs, double answerNowMs, const Limits& limits = {});

// Whether a newcomer would find room in the waiting list: a free entry, or one that may give way
// to it now.
bool acceptsNewcomer (const State& state, double nowMs, const Limits& limits = {});

// A member of the waiting list whose head has just been judged (`request.judged`): it stays (wait,
// with what gives way to it), or is closed. Judged requests hold at most maxJudgedWaiting of the
// list, those with the cookie alone at most maxCookieWaiting; when a request finds its part full,
// one of a lower rank (without code or cookie, then a page's own
// request with the cookie, below a page or link with the code) gives way, of the address holding
// the most of that rank; of the same rank only when that address holds more than one beyond the
// request's own address and more than maxInHttpPerAddress.
Decision judgedJoins (const State& state, const Waiting& request, const Limits& limits = {});

// The order in which the waiting list is placed: pages and links with the code, then requests with
// the cookie, then the rest, then the heads still arriving; within each, the addresses in turn
// (the oldest request of each address, then the second oldest of each, ...), the oldest first.
std::vector<Id> placingOrder (const State& state);

// The state after `decision` for `request` has been carried out (`answerNowMs` stamps a new answer).
void apply (State& state, const Waiting& request, const Decision& decision, double answerNowMs, const Limits& limits = {});
} // namespace quorvelle::placement
