#include "net/session/Placement.h"

#include <algorithm>
#include <map>

namespace quorvelle::placement
{
namespace
{
struct Held
{
    int ordinary = 0, kept = 0, door = 0;
    int& operator[] (Place p) { return p == Place::ordinary ? ordinary : p == Place::kept ? kept : door; }
    int total() const { return ordinary + kept + door; }
};

// Neither judged nor carrying the code or the cookie: such a waiting connection may give way.
bool mayGiveWay (const Waiting& w)
{
    return ! w.judged || ! w.judged->privileged();
}

bool isLinkBeingAnswered (const Answer& a)
{
    return a.judged.asks == Asks::link && a.judged.codeMatches;
}

// What a request is worth when room is short: a phone being let in, a page's own request (the
// cookie), a request without either.
int rank (const Judgement& j)
{
    return j.letsIn() ? 2 : j.privileged() ? 1 : 0;
}

// The oldest waiting connection that may give way to a newcomer, of `fromOnly` when given: a
// judged one at once, a head still arriving once it has had its grace, so that a phone's head
// that comes in pieces is not pushed out by its own neighbours behind one router. `atOnce`: any
// head of `fromOnly` (a crowd in a full list).
std::optional<Id> oldestGivingWay (const State& state, const std::string* fromOnly, double nowMs, const Limits& limits, bool atOnce = false)
{
    for (const auto& w : state.waiting)
        if (mayGiveWay (w) && (fromOnly == nullptr || w.address == *fromOnly) && (w.judged || atOnce || nowMs - w.sinceMs >= limits.headGraceMs))
            return w.id;
    return std::nullopt;
}

// The address with the most waiting connections that may give way, once it has a crowd of them.
std::optional<std::string> crowd (const State& state, const Limits& limits)
{
    std::map<std::string, int> crowds;
    for (const auto& w : state.waiting)
        if (mayGiveWay (w))
            ++crowds[w.address];
    const auto largest = std::max_element (crowds.begin(), crowds.end(), [] (const auto& a, const auto& b) { return a.second < b.second; });
    if (largest == crowds.end() || largest->second < limits.crowdWaitingPerAddress)
        return std::nullopt;
    return largest->first;
}

// The oldest waiting connection of an address whose heads have not been arriving, once it has had
// the short grace of such an address.
std::optional<Id> oldestOfMissingHeads (const State& state, double nowMs, const Limits& limits)
{
    if (state.headsNotArriving.empty())
        return std::nullopt;
    for (const auto& w : state.waiting)
        if (mayGiveWay (w) && (w.judged || nowMs - w.sinceMs >= limits.missingHeadGraceMs) && state.headsNotArriving.contains (w.address))
            return w.id;
    return std::nullopt;
}

// The connection that gives way to a newcomer in a full list: the oldest of a crowd at once, else
// the oldest of an address whose heads have not been arriving after its short grace, else the
// oldest of any address after its grace.
std::optional<Id> givingWayInAFullList (const State& state, double nowMs, const Limits& limits)
{
    if (const auto crowded = crowd (state, limits))
        if (const auto id = oldestGivingWay (state, &*crowded, nowMs, limits, true))
            return id;
    if (const auto id = oldestOfMissingHeads (state, nowMs, limits))
        return id;
    return oldestGivingWay (state, nullptr, nowMs, limits);
}

Decision arrival (const State& state, const Waiting& request, double nowMs, const Limits& limits)
{
    // Only what may give way fills an address's part: phones behind one router send many
    // requests with the code or the cookie from one address, and each of them waits its turn.
    const auto fromAddress = std::count_if (state.waiting.begin(), state.waiting.end(), [&] (const Waiting& w) { return w.address == request.address && mayGiveWay (w); });
    Decision d;
    if (fromAddress >= limits.maxWaitingPerAddress)
        d.givesWay = oldestGivingWay (state, &request.address, nowMs, limits);
    if (! d.givesWay && (int) state.waiting.size() >= limits.maxWaiting)
    {
        // A full list gives way from a crowd first (a flood from a few hosts pushes out its own
        // heads, never a phone's late one), then from hosts whose heads have not been arriving,
        // else the oldest that may give way, wherever it comes from, once it has had its grace.
        d.givesWay = givingWayInAFullList (state, nowMs, limits);
        if (! d.givesWay)
            d.verdict = Decision::Verdict::close;
    }
    return d;
}

// Room among the links for a link with the code: nothing to do, a link that gives way, or none.
std::optional<std::optional<Id>> linkRoom (const State& state, const std::string& address, double answerNowMs, const Limits& limits)
{
    std::map<std::string, int> byAddress;
    for (const auto& l : state.links)
        ++byAddress[l.address];
    for (const auto& a : state.answers)
        if (isLinkBeingAnswered (a))
            ++byAddress[a.address];
    int all = 0;
    for (const auto& [_, n] : byAddress)
        all += n;
    if (all < limits.maxLinks)
        return std::optional<Id>();

    // The address holding the most, when it holds more than its fair share and more than one
    // beyond the newcomer's: its oldest link not admitted.
    const int mine = byAddress[address];
    const int share = std::max (1, limits.maxLinks / (int) byAddress.size()); // the newcomer's address is counted
    const auto most = std::max_element (byAddress.begin(), byAddress.end(), [] (const auto& x, const auto& y) { return x.second < y.second; });
    if (most->first != address && most->second > share && most->second > mine + 1)
        for (const auto& l : state.links)
            if (l.address == most->first && ! l.admitted)
                return std::optional<Id> (l.id);

    // Otherwise, for a new phone (an address holding no link), wherever it comes from, the oldest
    // link not admitted that has had its time: a silent one first, then one the operator has left
    // waiting.
    if (mine > 0)
        return std::nullopt;
    if (const auto gave = state.linkGaveWay.find (address);
        gave != state.linkGaveWay.end() && answerNowMs - gave->second < limits.waitingLinkGivesWayAfterMs)
        return std::nullopt;
    const Link* oldest = nullptr;
    for (const bool identified : { false, true })
    {
        for (const auto& l : state.links)
            if (! l.admitted && l.identified == identified
                && answerNowMs - l.sinceMs >= (identified ? limits.waitingLinkGivesWayAfterMs : limits.silentLinkGivesWayAfterMs)
                && (oldest == nullptr || l.sinceMs < oldest->sinceMs))
                oldest = &l;
        if (oldest != nullptr)
            return std::optional<Id> (oldest->id);
    }
    return std::nullopt;
}

std::optional<Decision> placeFor (const State& state, const Waiting& request, const Limits& limits)
{
    const auto& judged = *request.judged;
    Held all;
    std::map<std::string, Held> byAddress;
    for (const auto& a : state.answers)
    {
        ++all[a.place];
        // A browser opens its WebSocket beside the requests it makes at once: a link's handshake
        // in an ordinary or kept place takes none of its address's share, or the phone's last file
        // would wait behind its own link, and be turned away from a full waiting list.
        if (! isLinkBeingAnswered (a) || a.place == Place::door)
            ++byAddress[a.address][a.place];
    }
    auto& mine = byAddress[request.address];
    // An address holds at most as many answers as a browser opens to one server at once, beside
    // its door and its links' handshakes.
    const bool withinShare = mine.ordinary + mine.kept < limits.maxInHttpPerAddress;

    Decision d;
    d.verdict = Decision::Verdict::place;
    if (all.ordinary < limits.maxInHttp && withinShare)
        return d;
    // Past its share, an address with the code or the cookie is phones behind one router: it takes
    // further kept places while enough stay free for the phones of other addresses.
    const bool keptFree = all.kept < limits.maxKeptPlaces;
    const bool pastShareWithRoom = ! withinShare && limits.maxKeptPlaces - (all.kept + 1) >= limits.keptPlacesLeftForOthers;
    if (judged.privileged() && keptFree && ((withinShare && mine.kept < limits.maxKeptPlacesPerAddress) || pastShareWithRoom))
    {
        d.place = Place::kept;
        return d;
    }
    if (judged.letsIn() && all.door < limits.maxDoorPlaces && mine.door < limits.maxDoorPlacesPerAddress)
    {
        d.place = Place::door;
        return d;
    }

    // With the code or the cookie: the place of the answer without either that has made the least
    // progress. An address at its share takes only its own: it would hold more than its share.
    if (! judged.privileged())
        return std::nullopt;
    const Answer* chosen = nullptr;
    for (const auto& a : state.answers)
        if (! a.judged.privileged() && (withinShare || a.address == request.address) && (chosen == nullptr || a.progress < chosen->progress))
            chosen = &a;
    if (chosen == nullptr)
        return std::nullopt;
    d.place = chosen->place;
    d.givesWay = chosen->id;
    return d;
}
} // namespace

Decision decide (const State& state, const Waiting& request, double nowMs, double answerNowMs, const Limits& limits)
{
    const bool newcomer = std::none_of (state.waiting.begin(), state.waiting.end(), [&] (const Waiting& w) { return w.id == request.id; });
    if (newcomer)
        return arrival (state, request, nowMs, limits);

    Decision d;
    if (request.judged)
    {
        std::optional<std::optional<Id>> room = std::optional<Id>();
        if (request.judged->asks == Asks::link && request.judged->codeMatches)
            room = linkRoom (state, request.address, answerNowMs, limits);
        if (! room)
        {
            d.verdict = Decision::Verdict::close; // refused at the links' capacity
            return d;
        }
        if (auto placed = placeFor (state, request, limits))
        {
            placed->linkGivesWay = *room;
            return *placed;
        }
    }
    const auto boundMs = ! request.judged ? limits.waitForHeadMs : request.judged->privileged() ? limits.waitForPlaceWithCodeMs : limits.waitForPlaceMs;
    if (nowMs - request.sinceMs > boundMs)
        d.verdict = Decision::Verdict::close;
    return d;
}

bool acceptsNewcomer (const State& state, double nowMs, const Limits& limits)
{
    if ((int) state.waiting.size() < limits.maxWaiting)
        return true;
    return givingWayInAFullList (state, nowMs, limits).has_value();
}

Decision judgedJoins (const State& state, const Waiting& request, const Limits& limits)
{
    Decision d;
    const int mine = rank (*request.judged);
    const auto others = [&] (const Waiting& w) { return w.id != request.id && w.judged.has_value(); };
    const auto judged = std::count_if (state.waiting.begin(), state.waiting.end(), others);
    const auto withCookie = std::count_if (state.waiting.begin(), state.waiting.end(), [&] (const Waiting& w) { return others (w) && rank (*w.judged) == 1; });
    const bool cookieFull = mine == 1 && withCookie >= limits.maxCookieWaiting;
    if (judged < limits.maxJudgedWaiting && ! cookieFull)
        return d;

    // The part is full: the lowest-ranked request gives way, of the address holding the most of
    // that rank; of the request's own rank only when that address holds more than one beyond the
    // request's own address and more than a browser asks for at once. A request with the cookie alone past its part makes room only among
    // its own kind.
    for (int r = cookieFull ? 1 : 0; r <= mine; ++r)
    {
        std::map<std::string, int> byAddress;
        for (const auto& w : state.waiting)
            if (others (w) && rank (*w.judged) == r)
                ++byAddress[w.address];
        const auto most = std::max_element (byAddress.begin(), byAddress.end(), [] (const auto& x, const auto& y) { return x.second < y.second; });
        if (most == byAddress.end() || (r == mine && most->second <= std::max (byAddress[request.address] + 1, limits.maxInHttpPerAddress)))
            continue;
        for (const auto& w : state.waiting)
            if (others (w) && rank (*w.judged) == r && w.address == most->first)
            {
                d.givesWay = w.id;
                return d;
            }
    }
    d.verdict = Decision::Verdict::close;
    return d;
}

std::vector<Id> placingOrder (const State& state)
{
    // Each request's turn within its rank: how many of its address's requests of that rank are older.
    struct Entry
    {
        const Waiting* w;
        int rank, turn;
    };
    std::map<std::pair<int, std::string>, int> seen;
    std::vector<Entry> order;
    for (const auto& w : state.waiting)
    {
        const auto r = w.judged ? rank (*w.judged) : -1;
        order.push_back ({ &w, r, seen[{ r, w.address }]++ });
    }
    std::stable_sort (order.begin(), order.end(), [] (const Entry& a, const Entry& b) { return a.rank != b.rank ? a.rank > b.rank : a.turn < b.turn; });
    std::vector<Id> ids;
    for (const auto& e : order)
        ids.push_back (e.w->id);
    return ids;
}

void apply (State& state, const Waiting& request, const Decision& decision, double answerNowMs, const Limits& limits)
{
    if (decision.givesWay)
    {
        std::erase_if (state.answers, [&] (const Answer& a) { return a.id == *decision.givesWay; });
        std::erase_if (state.waiting, [&] (const Waiting& w) { return w.id == *decision.givesWay; });
    }
    if (decision.linkGivesWay)
    {
        // Kept as long as it counts: at most one entry for each link that gave way meanwhile.
        std::erase_if (state.linkGaveWay, [&] (const auto& entry) { return answerNowMs - entry.second >= limits.waitingLinkGivesWayAfterMs; });
        for (const auto& l : state.links)
            if (l.id == *decision.linkGivesWay)
                state.linkGaveWay[l.address] = answerNowMs;
        std::erase_if (state.links, [&] (const Link& l) { return l.id == *decision.linkGivesWay; });
    }

    const auto inList = std::find_if (state.waiting.begin(), state.waiting.end(), [&] (const Waiting& w) { return w.id == request.id; });
    switch (decision.verdict)
    {
        case Decision::Verdict::wait:
            if (inList == state.waiting.end())
                state.waiting.push_back (request);
            else
                *inList = request;
            break;
        case Decision::Verdict::close:
            if (inList != state.waiting.end())
                state.waiting.erase (inList);
            break;
        case Decision::Verdict::place:
            if (inList != state.waiting.end())
                state.waiting.erase (inList);
            state.answers.push_back ({ request.id, request.address, decision.place, request.judged.value_or (Judgement {}), 0, answerNowMs });
            break;
    }
}
} // namespace quorvelle::placement
