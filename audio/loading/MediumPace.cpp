#include "audio/loading/MediumPace.h"

#include <algorithm>
#include <set>

namespace quorvelle
{
void MediumPace::turn (double countedMs, const std::vector<platform::MediumKey>& used)
{
    const std::set<platform::MediumKey> now (used.begin(), used.end());
    for (auto it = media.begin(); it != media.end();)
    {
        if (now.count (it->first) == 0)
        {
            it = media.erase (it);
            continue;
        }
        auto& seen = it->second;
        seen.seenMs += countedMs;
        const auto bytes = platform::mediumBytesRead (it->first);
        if (bytes != seen.bytes)
        {
            seen.delivered += std::max<std::int64_t> (0, bytes - seen.bytes);
            seen.bytes = bytes;
            seen.quietMs = 0.0;
            seen.deliveringMs = seen.seenMs;
        }
        else
        {
            seen.quietMs += countedMs;
        }
        ++it;
    }
    for (const auto medium : now)
        if (medium != platform::noMedium && media.count (medium) == 0)
        {
            Seen seen;
            seen.bytes = platform::mediumBytesRead (medium);
            seen.readAhead = platform::mediumReadAheadBytes (medium);
            media.emplace (medium, seen);
        }
}

double MediumPace::allowedQuietMs (platform::MediumKey medium, double limitMs) const
{
    const auto found = media.find (medium);
    if (found == media.end())
        return 0.0;
    const auto& seen = found->second;
    if (seen.delivered <= 0 || seen.deliveringMs <= 0.0)
        return limitMs;
    const auto bytesPerMs = (double) seen.delivered / seen.deliveringMs;
    const auto piecesMs = 2.0 * (double) seen.readAhead / bytesPerMs;
    return std::clamp (piecesMs, limitMs, std::max (limitMs, longestSlowQuietMs));
}

double MediumPace::quietMs (platform::MediumKey medium) const
{
    const auto found = media.find (medium);
    return found != media.end() ? found->second.quietMs : 0.0;
}

bool MediumPace::isStalled (platform::MediumKey medium, double readQuietMs, double limitMs) const
{
    if (readQuietMs < limitMs)
        return false;
    const auto found = media.find (medium);
    if (found == media.end())
        return true; // judged alone
    return found->second.quietMs >= allowedQuietMs (medium, limitMs);
}
} // namespace quorvelle
