// A blkio control group of a test's own (cgroup v1), made beside the one the test runs in, into
// which the test moves the program it starts; its write or read limit holds what the program writes
// to or reads from one disk to a rate, as storage that is slow would (a USB stick, an SD card, a
// share over Wi-Fi). Its count of bytes written or read shows the limit was in the way. Made and removed by the test; a system
// that gives the test no such group (no v1 blkio hierarchy at /sys/fs/cgroup/blkio, no right to
// make a group there, or a folder on no block device: an overlay, a tmpfs) says why not, for the
// test's skip.
#pragma once

#include "ControlGroupFiles.h"
#include "tests/support/WaitUntil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quorvelle::test
{
namespace blkio_group_detail
{
using control_group::readText;
using control_group::writeText;

inline std::string trimmed (std::string text)
{
    while (! text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}
} // namespace blkio_group_detail

class BlkioGroup
{
public:
    BlkioGroup()
    {
        const auto own = ownGroup();
        if (own.empty())
        {
            why = "no blkio controller among this process's control groups (/proc/self/cgroup)";
            return;
        }
        parent = "/sys/fs/cgroup/blkio" + (own == "/" ? std::string() : own);
        const auto candidate = parent + "/quorvelle-slow-disk-" + std::to_string (::getpid());
        if (::mkdir (candidate.c_str(), 0755) != 0)
        {
            why = "mkdir " + candidate + ": " + std::strerror (errno);
            return;
        }
        path = candidate;
    }
    ~BlkioGroup()
    {
        if (path.empty())
            return;
        // Emptied (the program ends before this), it can be removed; a task still leaving it
        // (being reaped) keeps it busy for a moment.
        waitUntil ([this]
        {
            for (const auto& pid : control_group::lineSet (blkio_group_detail::readText (path + "/cgroup.procs")))
                blkio_group_detail::writeText (parent + "/cgroup.procs", pid);
            return ::rmdir (path.c_str()) == 0 || errno == ENOENT;
        }, 10000, 10);
    }

    bool made() const { return ! path.empty(); }
    const std::string& whyNot() const { return why; }

    // The "major:minor" of the whole disk that holds `folder` (the limit is set on a disk, not on
    // one of its partitions); "" with `whyNot` when the folder is on no block device.
    static std::string diskOf (const std::string& folder, std::string& whyNot)
    {
        struct stat st {};
        if (::stat (folder.c_str(), &st) != 0)
        {
            whyNot = "stat " + folder + ": " + std::strerror (errno);
            return {};
        }
        const auto device = std::to_string (major (st.st_dev)) + ":" + std::to_string (minor (st.st_dev));
        const auto node = "/sys/dev/block/" + device;
        if (::access (node.c_str(), F_OK) != 0)
        {
            whyNot = folder + " is on device " + device + ", no block device (an overlay or a tmpfs?)";
            return {};
        }
        if (::access ((node + "/partition").c_str(), F_OK) != 0)
            return device;
        const auto disk = blkio_group_detail::trimmed (blkio_group_detail::readText (node + "/../dev"));
        if (disk.empty())
            whyNot = "no whole disk found for partition " + device + " (" + node + "/../dev)";
        return disk;
    }

    std::string add (int pid) const { return blkio_group_detail::writeText (path + "/cgroup.procs", std::to_string (pid)); }
    // Holds the group's writes to `disk` ("major:minor") to `bytesPerSecond`.
    std::string limitWrites (const std::string& disk, long long bytesPerSecond) const
    {
        return blkio_group_detail::writeText (path + "/blkio.throttle.write_bps_device", disk + " " + std::to_string (bytesPerSecond));
    }
    // Holds the group's reads from `disk` to `bytesPerSecond`, as a slow share or an old stick does.
    std::string limitReads (const std::string& disk, long long bytesPerSecond) const
    {
        return blkio_group_detail::writeText (path + "/blkio.throttle.read_bps_device", disk + " " + std::to_string (bytesPerSecond));
    }
    // The bytes the group has written to `disk` through the limit's layer.
    long long bytesWritten (const std::string& disk) const { return serviced (disk, "Write"); }
    // The bytes the group has read from `disk` through the limit's layer.
    long long bytesRead (const std::string& disk) const { return serviced (disk, "Read"); }

private:
    long long serviced (const std::string& disk, const std::string& what) const
    {
        std::istringstream in (blkio_group_detail::readText (path + "/blkio.throttle.io_service_bytes"));
        for (std::string device, kind, count; in >> device >> kind;)
        {
            if (! std::getline (in, count))
                break;
            if (device == disk && kind == what)
                return std::atoll (count.c_str());
        }
        return 0;
    }

    static std::string ownGroup() { return control_group::ownGroup ("blkio"); }

    std::string parent, path, why;
};

} // namespace quorvelle::test
