// What this process reads from each medium (the device a file lies on: a disk, a share, a stick),
// so that a watch over reads can tell a medium that delivers slowly from one that delivers nothing.
// The regular-file streams count every byte a read returns against the medium of their file, and
// tell the reading thread's sink (when it has one) which medium it reads from as each read begins.
//
// Threads: any. The counters live as long as the process; a read adds to its medium's counter
// without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvelle::platform
{
// A medium's key: its device number plus one, so that 0 stands for none.
using MediumKey = std::uint64_t;
inline constexpr MediumKey noMedium = 0;
// Not a device: the thread is in a look at a file (its lookup, its open, a stat) on a medium not
// known until the look answers. A disk that spins up or a share that wakes answers the look only
// once it is up, so a watch judges such a look as a medium that has delivered nothing yet.
inline constexpr MediumKey lookingAtMedium = ~(MediumKey) 0;
MediumKey mediumKeyOfDevice (std::uint64_t device) noexcept;

// The counter of bytes read from `medium` (never null for a key other than noMedium; null for it).
// Found once per stream: the same key always gives the same counter.
std::atomic<std::int64_t>* mediumCounter (MediumKey medium);
// Bytes this process has read from `medium` so far (0 for one never read).
std::int64_t mediumBytesRead (MediumKey medium);
// Adds `bytes` read from `medium` (a test stands in for a medium of its own this way).
void countMediumBytes (MediumKey medium, std::int64_t bytes);

// Where the calling thread's reads say which medium they read from (null: nowhere). A watch over
// the thread's work sets it; each read of a regular file stores its medium there before it reads.
void setThreadMediumSink (std::atomic<MediumKey>* sink) noexcept;
void noteThreadReadsFrom (MediumKey medium) noexcept;

// For as long as it lives, the calling thread's sink says it looks at a file (lookingAtMedium);
// then it says again what it said before. Nests; does nothing on a thread without a sink.
class MediumLook
{
public:
    MediumLook() noexcept;
    ~MediumLook();
    MediumLook (const MediumLook&) = delete;
    MediumLook& operator= (const MediumLook&) = delete;

private:
    std::atomic<MediumKey>* const sink;
    const MediumKey before;
};
} // namespace quorvelle::platform
