// How long a read may wait on its medium before it is stalled, judged from what the medium
// delivers and from what the read itself got, never from the one or the other alone.
//
// A medium may take a while to answer at all: a disk spinning up takes 3 to 20 s before its first
// read, and a share whose link drops out for 5 to 9 s answers again only once its TCP has backed
// off, so that the reader sees up to twice the drop-out. So a medium is given `wakeFactor` times the
// stall limit (30 s with the shipped 5 s) of quiet, delivering nothing to any read of this process,
// before the reads waiting on it are stalled: a medium seen for the first time, one that delivered
// nothing yet, and one whose deliveries came close together alike.
//
// The kernel reads a file ahead in pieces of up to the medium's read-ahead (4 to 8 MB on many
// disks): a read waits for its whole piece, and sees nothing of it until it is in. On a slow
// medium shared by several reads (a share at 300 KB/s, 8 stems at 3 MB/s) a read may wait tens of
// seconds between pieces while the medium keeps delivering to one read or another, each piece
// after a quiet of its own that grows as the read-ahead grows. So a medium whose quiets before a
// delivery grew long may stay quiet three times its longest such quiet under this watch, up to
// `readQuietFactor` times the stall limit (60 s).
//
// Whatever other reads of the medium get (a pad streamed from the same disk), a read that has had
// nothing itself for `readQuietFactor` times the stall limit (60 s) is stalled: no other file's
// reads vouch for it past the longest quiet its medium may show. A read quiet for less than the
// stall limit is never stalled, and a read whose medium is not known (bytes in memory, a format's
// own code) is judged alone, at the stall limit.
//
// A look at a file (its lookup, its open, a stat: platform::lookingAtMedium) that has not answered
// waits on a medium that has delivered nothing to it: a disk or share that must wake even to say
// what its files are answers the look only once it is up. It waits once quiet for the notice and is
// stalled once quiet for as long as a medium may take to wake (30 s), alone, whatever other media do.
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
    // How many stall limits a medium may take to answer, delivering nothing at all (30 s).
    static constexpr double wakeFactor = 6.0;
    // How many stall limits a read may have nothing while its medium delivers to others, and the
    // longest quiet a delivering medium is allowed (60 s).
    static constexpr double readQuietFactor = 12.0;
    // How many times its longest quiet so far a delivering medium may stay quiet.
    static constexpr double quietMargin = 3.0;
    // A read waits for its medium (its owner may say so) once it has been quiet this long and its
    // medium too, and longer than twice any quiet the medium showed before a delivery (a slow share
    // between its pieces does not wait), or once it alone has been quiet as long as a medium may
    // take to wake.
    static constexpr double waitNoticeMs = 1000.0;

    static constexpr double wakeMs (double limitMs) { return wakeFactor * limitMs; }
    static constexpr double longestReadQuietMs (double limitMs) { return readQuietFactor * limitMs; }

    // One turn of the watch: `countedMs` of running time went by, and `media` are the media the
    // watched reads read from now (noMedium entries ignored). Media no read uses any more are
    // forgotten; one seen for the first time starts with nothing delivered.
    void turn (double countedMs, const std::vector<platform::MediumKey>& media);

    // True when a read of `medium` that has been quiet for `readQuietMs` is stalled under `limitMs`.
    bool isStalled (platform::MediumKey medium, double readQuietMs, double limitMs) const;

    // True when a read of `medium` quiet for `readQuietMs` waits for its medium (see waitNoticeMs);
    // false for a read of no known medium.
    bool isWaiting (platform::MediumKey medium, double readQuietMs, double limitMs) const;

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
