#include "net/session/Placement.h"

#include <algorithm>
#include <map>
#include <set>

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

Decision arrival (const State& state, const Waiting& request, const Limits& limits)
{
    const auto fromAddress = std::count_if (state.waiting.begin(), state.waiting.end(), [&] (const Waiting& w) { return w.address == request.address; });
    const auto oldestGivingWay = [&] (const std::string* fromOnly) -> std::optional<Id>
    {
        for (const auto& w : state.waiting)
            if (mayGiveWay (w) && (fromOnly == nullptr || w.address == *fromOnly))
                return w.id;
        return std::nullopt;
    };
    // The address with the most connections that may give way, and how many.
    std::map<std::string, int> crowds;
    for (const auto& w : state.waiting)
        if (mayGiveWay (w))
            ++crowds[w.address];
    const auto largest = std::max_element (crowds.begin(), crowds.end(), [] (const auto& a, const auto& b) { return a.second < b.second; });
    Decision d;
    if (fromAddress >= limits.maxWaitingPerAddress)
        d.givesWay = oldestGivingWay (&request.address);
    else if ((int) state.waiting.size() >= limits.maxWaiting)
        // A full list gives way from a crowd first: the address holding the most connections that
        // may give way, once it holds crowdWaitingPerAddress of them (a flood from a few hosts
        // pushes out its own heads, never a phone's late one); else from the oldest that may give
        // way, wherever it comes from.
        d.givesWay = largest != crowds.end() && largest->second >= limits.crowdWaitingPerAddress ? oldestGivingWay (&largest->first)
                                                                                                 : oldestGivingWay (nullptr);
    else
        return d; // waits
    if (! d.givesWay)
        d.verdict = Decision::Verdict::close;
    return d;
}

// Room among the links for a link with the code: nothing to do, a link that gives way, or none.
std::optional<std::optional<Id>> linkRoom (const State& state, const std::string& address, const Limits& limits)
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

    const int mine = byAddress[address];
    const int share = std::max (1, limits.maxLinks / (int) byAddress.size()); // the newcomer's address is counted
    const auto most = std::max_element (byAddress.begin(), byAddress.end(), [] (const auto& x, const auto& y) { return x.second < y.second; });
    if (most->first == address || most->second <= share || most->second <= mine + 1)
        return std::nullopt;
    for (const auto& l : state.links)
        if (l.address == most->first && ! l.admitted)
            return std::optional<Id> (l.id);
    return std::nullopt;
}

std::optional<Decision> placeFor (const State& state, const Waiting& request, double answerNowMs, const Limits& limits)
{
    const auto& judged = *request.judged;
    Held all;
    std::map<std::string, Held> byAddress;
    for (const auto& a : state.answers)
    {
        ++all[a.place];
        ++byAddress[a.address][a.place];
    }
    auto& mine = byAddress[request.address];

    Decision d;
    d.verdict = Decision::Verdict::place;
    if (all.ordinary < limits.maxInHttp && mine.ordinary < limits.maxInHttpPerAddress)
        return d;
    if (! judged.privileged())
        return std::nullopt;
    if (all.kept < limits.maxKeptPlaces && mine.kept < limits.maxKeptPlacesPerAddress && mine.total() < limits.maxInHttpPerAddress)
    {
        d.place = Place::kept;
        return d;
    }
    if (judged.letsIn() && all.door < limits.maxDoorPlaces && mine.door < limits.maxDoorPlacesPerAddress)
    {
        d.place = Place::door;
        return d;
    }

    // The place of another's answer: the one of `eligible` that has made the least progress.
    const auto takePlaceOf = [&] (auto&& eligible) -> std::optional<Decision>
    {
        const Answer* least = nullptr;
        for (const auto& a : state.answers)
            if (eligible (a) && (least == nullptr || a.progress < least->progress))
                least = &a;
        if (least == nullptr)
            return std::nullopt;
        d.place = least->place;
        d.givesWay = least->id;
        return d;
    };

    // An address past its ordinary places takes only its own: it would hold more than its share.
    const bool ownOnly = mine.ordinary >= limits.maxInHttpPerAddress;
    if (auto taken = takePlaceOf ([&] (const Answer& a) { return ! a.judged.privileged() && (! ownOnly || a.address == request.address); }))
        return taken;

    // The address holding the most places, when it is another holding more than this one's.
    const auto most = std::max_element (byAddress.begin(), byAddress.end(), [] (const auto& x, const auto& y) { return x.second.total() < y.second.total(); });
    if (most->first == request.address || most->second.total() <= mine.total())
        return std::nullopt;
    // Another phone's page or link is never the one to give way: it is over at once.
    if (judged.letsIn())
        return takePlaceOf ([&] (const Answer& a) { return a.address == most->first && ! a.judged.letsIn(); });

    // A page's own file, when that address holds more than its fair share of the places and more
    // than one beyond this one's, within this address's own share: only an answer that has had its
    // place a while gives way, so the files of phones loading together never cut each other short.
    const int share = std::max (1, (limits.maxInHttp + limits.maxKeptPlaces) / (int) byAddress.size());
    if (most->second.total() <= share || most->second.total() <= mine.total() + 1 || mine.ordinary + mine.kept >= limits.maxInHttpPerAddress)
        return std::nullopt;
    return takePlaceOf ([&] (const Answer& a)
                        { return a.address == most->first && ! a.judged.letsIn() && answerNowMs - a.sinceMs >= limits.heldBeforeGivingWayMs; });
}
} // namespace

Decision decide (const State& state, const Waiting& request, double nowMs, double answerNowMs, const Limits& limits)
{
    const bool newcomer = std::none_of (state.waiting.begin(), state.waiting.end(), [&] (const Waiting& w) { return w.id == request.id; });
    if (newcomer)
        return arrival (state, request, limits);

    Decision d;
    if (request.judged)
    {
        std::optional<std::optional<Id>> room = std::optional<Id>();
        if (request.judged->asks == Asks::link && request.judged->codeMatches)
            room = linkRoom (state, request.address, limits);
        if (! room)
        {
            d.verdict = Decision::Verdict::close; // refused at the links' capacity
            return d;
        }
        if (auto placed = placeFor (state, request, answerNowMs, limits))
        {
            placed->linkGivesWay = *room;
            return *placed;
        }
    }
    if (nowMs - request.sinceMs > (request.judged ? limits.waitForPlaceMs : limits.waitForHeadMs))
        d.verdict = Decision::Verdict::close;
    return d;
}

void apply (State& state, const Waiting& request, const Decision& decision, double answerNowMs)
{
    if (decision.givesWay)
    {
        std::erase_if (state.answers, [&] (const Answer& a) { return a.id == *decision.givesWay; });
        std::erase_if (state.waiting, [&] (const Waiting& w) { return w.id == *decision.givesWay; });
    }
    if (decision.linkGivesWay)
        std::erase_if (state.links, [&] (const Link& l) { return l.id == *decision.linkGivesWay; });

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
