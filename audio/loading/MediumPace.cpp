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
        seen.quietMs += countedMs;
        if (const auto bytes = platform::mediumBytesRead (it->first); bytes != seen.bytes)
        {
            seen.bytes = bytes;
            seen.longestGapMs = std::max (seen.longestGapMs, seen.quietMs);
            seen.quietMs = 0.0;
        }
        ++it;
    }
    for (const auto medium : now)
        if (medium != platform::noMedium && medium != platform::lookingAtMedium && media.count (medium) == 0)
        {
            Seen seen;
            seen.bytes = platform::mediumBytesRead (medium);
            media.emplace (medium, seen);
        }
}

double MediumPace::allowedQuietMs (platform::MediumKey medium, double limitMs) const
{
    if (medium == platform::lookingAtMedium)
        return wakeMs (limitMs);
    const auto found = media.find (medium);
    if (found == media.end())
        return 0.0;
    const auto wake = wakeMs (limitMs);
    return std::clamp (quietMargin * found->second.longestGapMs, wake, std::max (wake, longestReadQuietMs (limitMs)));
}

bool MediumPace::isStalled (platform::MediumKey medium, double readQuietMs, double limitMs) const
{
    if (readQuietMs < limitMs)
        return false;
    // A look that has not answered waits on a medium that has delivered nothing to it yet.
    if (medium == platform::lookingAtMedium)
        return readQuietMs >= wakeMs (limitMs);
    const auto found = media.find (medium);
    if (found == media.end())
        return true; // judged alone
    // Its own silence: what other reads of the medium get vouches for it only so long.
    if (readQuietMs >= longestReadQuietMs (limitMs))
        return true;
    return found->second.quietMs >= allowedQuietMs (medium, limitMs);
}

bool MediumPace::isWaiting (platform::MediumKey medium, double readQuietMs, double limitMs) const
{
    const auto notice = std::min (waitNoticeMs, limitMs);
    if (medium == platform::lookingAtMedium)
        return readQuietMs >= notice;
    const auto found = media.find (medium);
    if (found == media.end() || readQuietMs < notice)
        return false;
    // Quiet for longer than twice any quiet it showed before a delivery: not merely a slow share
    // between its pieces.
    return found->second.quietMs >= std::max (notice, 2.0 * found->second.longestGapMs) || readQuietMs >= wakeMs (limitMs);
}
} // namespace quorvelle
