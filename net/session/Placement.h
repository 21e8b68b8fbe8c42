// Where the session server answers a connection: the whole placement policy as one pure function
// of the server's state and of a request whose credentials were judged once, when its head came
// whole. No socket, clock or lock is touched here; the server takes a snapshot, asks, and carries
// the decision out.
#pragma once

#include <cstdint>
#include <optional>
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
    int maxKeptPlaces = 6, maxKeptPlacesPerAddress = 3;
    int maxDoorPlaces = 8, maxDoorPlacesPerAddress = 1;
    int maxLinks = 16;
    int maxWaiting = 64, maxWaitingPerAddress = 16;
    // Connections of one address, waiting and free to give way, that make a crowd in a full list.
    int crowdWaitingPerAddress = 8;
    double waitForHeadMs = 2000.0, waitForPlaceMs = 60000.0;
    // A file of a phone takes the place of another address's answer only when that answer has
    // had its place this long: an honest phone's files end well within it.
    double heldBeforeGivingWayMs = 10000.0;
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
// `answerNowMs` the server's clock of `Answer::sinceMs`.
//
// A newcomer waits for its head; when its address has its fill of the waiting list, its own oldest
// connection not yet judged or without code or cookie gives way; when the whole list is full, the
// oldest such connection of any address does. A request with the code or the cookie never gives
// way. With nothing to give way the newcomer is closed.
//
// A request still unjudged waits, and is closed once its head is overdue. A judged one gets the
// first place free to it: an ordinary place (within its address's share); with the code or the
// cookie a kept place (within its address's share), then, for a page or link with the code, a door
// place (one per address). Failing that it may take the place of: the answer without code or
// cookie that has made the least progress; then the answer (not a page or link being let in) of
// the address holding the most places when that address holds more than the newcomer's: for a
// page or link at once, for a file only when that address holds more than its fair share of the
// places and the answer has held its place for a while. Otherwise it waits, and is closed once it
// has waited too long.
//
// A link with the code also needs room among the links: when they are all held, a link not
// admitted of the address holding the most gives way, when that address holds more than its fair
// share of the links and more than one beyond the newcomer's address; otherwise the link is
// refused (closed). Requests other than links are never refused for the links.
Decision decide (const State& state, const Waiting& request, double nowMs, double answerNowMs, const Limits& limits = {});

// The state after `decision` for `request` has been carried out (`answerNowMs` stamps a new answer).
void apply (State& state, const Waiting& request, const Decision& decision, double answerNowMs);
} // namespace quorvelle::placement
