// How long a read may wait on its medium before it is stalled, judged from what the medium
// delivers, not from the one read alone.
//
// The kernel reads a file ahead in pieces of up to the medium's read-ahead (4 to 8 MB on many
// disks): a read waits for its whole piece, and sees nothing of it until it is in. On a slow
// medium shared by several reads (a share at 300 KB/s, 8 stems at 3 MB/s) a read may wait tens of
// seconds between pieces while the medium keeps delivering to one read or another, each piece
// after a quiet of its own that grows as the read-ahead grows (it doubles, piece after piece). So
// a read that has been quiet for the stall limit is stalled only once its medium has delivered
// nothing (no byte to any read of this process) for as long as the medium has shown it may be
// quiet and then deliver: the stall limit, or three times the longest quiet of the medium that
// ended in a delivery under this watch, whichever is longer (at most `longestSlowQuietMs`). A
// medium that has delivered nothing since the watch first saw it (a share that stopped answering,
// a read that never got a byte), or whose deliveries came close together before it went quiet,
// is stalled at the stall limit. A read whose medium is not known (bytes in memory, a format's own
// code) is judged alone.
//
// Threads: one watching thread. Owns: what it saw of each medium its watches read from.
#pragma once

#include "platform/MediumReads.h"

#include <cstdint>
#include <map>
#include <vector>

namespace quorvelle
{
class MediumPace
{
public:
    // The longest quiet a medium that has been delivering is allowed ("tens of seconds").
    static constexpr double longestSlowQuietMs = 60000.0;
    // How many times its longest quiet so far a delivering medium may stay quiet.
    static constexpr double quietMargin = 3.0;

    // One turn of the watch: `countedMs` of running time went by, and `media` are the media the
    // watched reads read from now (noMedium entries ignored). Media no read uses any more are
    // forgotten; one seen for the first time starts with nothing delivered.
    void turn (double countedMs, const std::vector<platform::MediumKey>& media);

    // True when a read of `medium` that has been quiet for `readQuietMs` is stalled under `limitMs`.
    bool isStalled (platform::MediumKey medium, double readQuietMs, double limitMs) const;

    // The quiet `medium` is allowed before its waiting reads are stalled (0 for a medium not seen).
    double allowedQuietMs (platform::MediumKey medium, double limitMs) const;

private:
    struct Seen
    {
        std::int64_t bytes = 0;    // its count when last looked at
        double quietMs = 0.0;      // running time since its count last grew (or since first seen)
        double longestGapMs = 0.0; // the longest quiet that ended in a delivery
    };
    std::map<platform::MediumKey, Seen> media;
};
} // namespace quorvelle
