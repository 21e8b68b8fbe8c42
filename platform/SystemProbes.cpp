/*
 * Answers questions about memory, processes and drives from Linux's /proc and /sys text files,
 * plus getrusage and statvfs. A figure that cannot be read is given as -1. The process functions
 * take one pass over /proc for pid and parent pairs, then read the chosen processes' own files, so
 * a process may end between the two steps. Drive queries go to a replacement probe if one is set,
 * and otherwise match the path against the mount table. That replacement, guarded by a mutex, is
 * the state kept between calls.
 */
#include "platform/SystemProbes.h"
#include "platform/Utf8Text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fstream>
#include <mutex>

namespace quorvelle::platform
{
namespace
{
// Takes the first line that starts with `key` and scales its number from kB to bytes: "VmRSS:
// 1234 kB" gives 1234 * 1024 = 1263616. No such line, or no digit right after the colon and
// blanks, gives -1.
juce::int64 kilobytesField (const juce::StringArray& lines, const char* key)
{
    for (auto& line : lines)
        if (line.startsWith (key))
        {
            auto rest = line.fromFirstOccurrenceOf (":", false, false).trim();
            auto digits = rest.initialSectionContainingOnly ("0123456789");
            if (digits.isEmpty())
                return -1;
            return digits.getLargeIntValue() * 1024;
        }
    return -1;
}

juce::StringArray readLines (const juce::String& path)
{
    // /proc files report a size of 0, so they are read to their end rather than by length.
    juce::StringArray lines;
    std::ifstream in (path.toStdString());
    std::string line;
    while (std::getline (in, line))
        lines.add (textFromBytes (line));
    return lines;
}

// Reads a small /proc file below `dirFd` whole into `buffer`; the length read, or -1.
ssize_t readSmallFile (int dirFd, const char* path, char* buffer, size_t capacity)
{
    // openat ignores `dirFd` when `path` is absolute, so callers may pass a /proc descriptor with
    // "42/stat" or AT_FDCWD with a full path.
    const int fd = ::openat (dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t total = 0;
    while (total < capacity)
    {
        const auto got = ::read (fd, buffer + total, capacity - total);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file and a read error both end the loop, and what was read so far is returned.
        // The buffer gets no terminating zero, so callers must stay within the returned length.
        if (got <= 0)
            break;
        total += (size_t) got;
    }
    ::close (fd);
    return (ssize_t) total;
}

// The parent pid from the text of /proc/<pid>/stat ("pid (comm) state ppid ..."; comm may hold
// spaces and parentheses, so the fields start after the last ')'), or -1.
int parentPidFromStat (const char* text, size_t length)
{
    const char* close = nullptr;
    for (size_t i = length; i > 0; --i)
        if (text[i - 1] == ')')
        {
            close = text + i - 1;
            break;
        }
    // From the ')' the state letter is 2 characters on and the parent pid 4, which must still lie
    // inside the text. "42 (a) b) S 7 1" has its last ')' after "b", and the field there reads 7.
    if (close == nullptr || close + 4 >= text + length)
        return -1;
    const char* field = close + 4; // ") S ppid"
    int ppid = -1;
    const auto result = std::from_chars (field, text + length, ppid);
    return result.ec == std::errc() ? ppid : -1;
}

// Every process's pid and parent pid, from one pass over /proc. False when /proc cannot be listed.
bool readParentTable (std::vector<std::pair<int, int>>& table)
{
    auto* procDir = ::opendir ("/proc");
    if (procDir == nullptr)
        return false;
    const int procFd = ::dirfd (procDir);
    char path[32], stat[1024];
    while (auto* entry = ::readdir (procDir))
    {
        int pid = 0;
        const auto nameLength = std::strlen (entry->d_name);
        const auto parsed = std::from_chars (entry->d_name, entry->d_name + nameLength, pid);
        // The whole name must be a number: "self" fails to parse, and a name such as "12x" stops
        // before its end.
        if (parsed.ec != std::errc() || parsed.ptr != entry->d_name + nameLength)
            continue;
        std::snprintf (path, sizeof (path), "%d/stat", pid);
        const auto length = readSmallFile (procFd, path, stat, sizeof (stat));
        // The process may have ended since its folder was listed; it is left out and the pass goes
        // on.
        if (length <= 0)
            continue;
        const int ppid = parentPidFromStat (stat, (size_t) length);
        if (ppid >= 0)
            table.emplace_back (pid, ppid);
    }
    ::closedir (procDir);
    return true;
}

// VmRSS of one process from /proc/<pid>/statm (resident pages), or -1.
juce::int64 residentBytesOf (int pid)
{
    char path[32], statm[256];
    std::snprintf (path, sizeof (path), "/proc/%d/statm", pid);
    const auto length = readSmallFile (AT_FDCWD, path, statm, sizeof (statm));
    if (length <= 0)
        return -1;
    const char* end = statm + length;
    // The resident page count is the second field, after the first space. "5000 1200 300" with
    // 4096-byte pages gives 1200 * 4096 = 4915200 bytes.
    const char* space = std::find (static_cast<const char*> (statm), end, ' ');
    long long pages = 0;
    if (space == end || std::from_chars (space + 1, end, pages).ec != std::errc())
        return -1;
    return (juce::int64) pages * (juce::int64) ::sysconf (_SC_PAGESIZE);
}

// Guards `probeOverride`, which one thread may replace while another asks about a drive.
std::mutex probeLock;
std::function<DriveInfo (const juce::File&)> probeOverride;

// Mount table entries from /proc/self/mountinfo: mount point, file system type, source.
struct MountEntry
{
    juce::String mountPoint, fsType, source;
};

// The mount table writes blanks and some other characters as a backslash and three octal digits.
// "/mnt/My\040Disk" becomes "/mnt/My Disk", as 0 * 64 + 4 * 8 + 0 = 32 is a space. Without this,
// such mount points would not match real paths.
juce::String decodeOctalEscapes (const juce::String& s)
{
    juce::String out;
    for (int i = 0; i < s.length(); ++i)
    {
        if (s[i] == '\\' && i + 3 < s.length() && s.substring (i + 1, i + 4).containsOnly ("01234567"))
        {
            auto t = s.substring (i + 1, i + 4);
            int v = (t[0] - '0') * 64 + (t[1] - '0') * 8 + (t[2] - '0');
            out << (juce::juce_wchar) v;
            i += 3;
            continue;
        }
        out << s[i];
    }
    return out;
}

std::vector<MountEntry> readMounts()
{
    std::vector<MountEntry> mounts;
    for (auto& line : readLines ("/proc/self/mountinfo"))
    {
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        auto left = line.upToFirstOccurrenceOf (" - ", false, false);
        auto right = line.fromFirstOccurrenceOf (" - ", false, false);
        auto l = juce::StringArray::fromTokens (left, " ", "");
        auto r = juce::StringArray::fromTokens (right, " ", "");
        // The number of optional fields varies, so the type and source are counted from the " - "
        // separator. The mount point is the fifth field on the left; a line too short for these
        // indexes is skipped.
        if (l.size() < 5 || r.size() < 2)
            continue;
        mounts.push_back ({ decodeOctalEscapes (l[4]), r[0], decodeOctalEscapes (r[1]) });
    }
    return mounts;
}

bool isNetworkFileSystem (const juce::String& fs)
{
    static const char* const names[] = { "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph",
                                         "glusterfs", "9p", "fuse.sshfs", "sshfs", "fuse.davfs", "davfs",
                                         "fuse.rclone", "fuse.glusterfs", "fuse.cephfs", "lustre", "gpfs" };
    for (auto* n : names)
        if (fs == n)
            return true;
    return false;
}

// For a block device path, the /sys/class/block folder of the whole disk.
juce::File sysDiskFolder (const juce::String& devicePath)
{
    auto dev = juce::File (devicePath);
    // Names such as those under /dev/mapper are links to the kernel's device node, and
    // /sys/class/block is keyed by the node's own name.
    if (dev.isSymbolicLink())
        dev = dev.getLinkedTarget();
    auto node = juce::File ("/sys/class/block").getChildFile (dev.getFileName());
    if (! node.exists())
        return {};
    // The entry links into the device tree, where a partition's folder lies inside its disk's:
    // .../sda/sda1 has a "partition" file, so .../sda is returned. The "removable" flag read later
    // belongs to the whole disk.
    auto real = node.getLinkedTarget();
    if (real.getChildFile ("partition").existsAsFile())
        return real.getParentDirectory();
    return real;
}

DriveInfo probeDrive (const juce::File& path)
{
    DriveInfo info;
    auto existing = path;
    // Climbs to the nearest ancestor that exists, since statvfs fails on a missing path. The root
    // is its own parent, which ends the loop.
    while (! existing.exists() && existing.getParentDirectory() != existing)
        existing = existing.getParentDirectory();

    struct statvfs sv {};
    if (statvfs (existing.getFullPathName().toRawUTF8(), &sv) == 0)
    {
        // Both counts are in units of f_frsize. f_bavail leaves out blocks reserved for privileged
        // users, so free space can be less than total minus used.
        info.freeBytes = (juce::int64) sv.f_bavail * (juce::int64) sv.f_frsize;
        info.totalBytes = (juce::int64) sv.f_blocks * (juce::int64) sv.f_frsize;
    }

    // The mount that holds the path: the longest mount point that prefixes it (last one wins for stacked mounts).
    auto full = existing.getFullPathName();
    const MountEntry* best = nullptr;
    auto mounts = readMounts();
    for (auto& m : mounts)
    {
        // The added "/" keeps a mount at "/mnt/a" from covering "/mnt/ab"; the root mount needs
        // its own test because "//" would match nothing.
        const bool covers = m.mountPoint == "/" || full == m.mountPoint || full.startsWith (m.mountPoint + "/");
        if (covers && (best == nullptr || m.mountPoint.length() >= best->mountPoint.length()))
            best = &m;
    }
    // Without a covering mount the type stays unknown, but sizes already found are kept.
    if (best == nullptr)
        return info;

    info.mountPoint = best->mountPoint;
    info.fileSystem = best->fsType;

    // The order matters: network and in-memory file systems are settled by name before a /dev/
    // source is looked up in sysfs. A source like "//server/share" counts as network whatever its
    // type name.
    if (isNetworkFileSystem (best->fsType) || best->source.startsWith ("//"))
        info.type = DriveType::network;
    else if (best->fsType == "iso9660" || best->fsType == "udf")
        info.type = DriveType::optical;
    else if (best->fsType == "tmpfs" || best->fsType == "ramfs")
        info.type = DriveType::ram;
    else if (best->source.startsWith ("/dev/"))
    {
        // An "sr" disk is optical whatever file system it holds. If sysfs has no entry for the
        // device, the empty result falls through to fixed.
        auto disk = sysDiskFolder (best->source);
        if (disk.getFileName().startsWith ("sr"))
            info.type = DriveType::optical;
        else if (disk.exists() && readLines (disk.getChildFile ("removable").getFullPathName()).joinIntoString ("").trim() == "1")
            info.type = DriveType::removable;
        else
            info.type = DriveType::fixed;
    }
    else
        info.type = DriveType::fixed;

    return info;
}
} // namespace

juce::int64 availablePhysicalMemoryBytes()
{
    return kilobytesField (readLines ("/proc/meminfo"), "MemAvailable:");
}

juce::int64 totalPhysicalMemoryBytes()
{
    return kilobytesField (readLines ("/proc/meminfo"), "MemTotal:");
}

juce::int64 pageFaultCount()
{
    rusage usage {};
    if (::getrusage (RUSAGE_SELF, &usage) != 0)
        return -1;
    return (juce::int64) usage.ru_minflt + (juce::int64) usage.ru_majflt;
}

juce::int64 descendantResidentBytes (int rootPid, int cap)
{
    std::vector<std::pair<int, int>> table;
    if (! readParentTable (table))
        return -1;

    std::unordered_multimap<int, int> childrenOf;
    childrenOf.reserve (table.size());
    for (const auto& [pid, ppid] : table)
        childrenOf.emplace (ppid, pid);

    std::vector<int> collected, level { rootPid };
    // Holding the root here keeps it out of its own sum. The set also stops a loop in the parent
    // table, possible because pids can be reused while /proc is being read.
    std::unordered_set<int> seen { rootPid };
    // The cap is tested between levels, so a level is never cut: with a cap of 65 and 60
    // collected, a next level of 10 is taken whole and the search ends at 70.
    while (! level.empty() && (int) collected.size() < cap)
    {
        std::vector<int> next;
        for (const int parent : level)
        {
            const auto [first, last] = childrenOf.equal_range (parent);
            for (auto it = first; it != last; ++it)
                if (seen.insert (it->second).second)
                    next.push_back (it->second);
        }
        collected.insert (collected.end(), next.begin(), next.end());
        level = std::move (next);
    }

    juce::int64 total = 0;
    // An unreadable process gives -1, which must count as 0 and not lower the sum.
    for (const int pid : collected)
        total += std::max<juce::int64> (0, residentBytesOf (pid));
    return total;
}

ProcessMemory currentProcessMemory()
{
    auto lines = readLines ("/proc/self/status");
    ProcessMemory m;
    m.residentBytes = kilobytesField (lines, "VmRSS:");
    m.peakResidentBytes = kilobytesField (lines, "VmHWM:");
    m.virtualBytes = kilobytesField (lines, "VmSize:");
    auto data = kilobytesField (lines, "VmData:");
    auto stack = kilobytesField (lines, "VmStk:");
    // A missing stack figure counts as 0, but without the data figure the sum stays at -1.
    if (data >= 0)
        m.privateBytes = data + std::max<juce::int64> (0, stack);
    return m;
}

std::vector<ChildProcess> childProcesses (int parentPid)
{
    if (parentPid < 0)
        parentPid = (int) getpid();

    std::vector<ChildProcess> result;
    std::vector<std::pair<int, int>> table;
    if (! readParentTable (table))
        return result;

    for (const auto& [pid, ppid] : table)
    {
        if (ppid != parentPid)
            continue;
        ChildProcess child;
        child.pid = pid;
        // A process that has just ended is still listed, with an empty name and a resident size of
        // -1.
        child.name = readLines ("/proc/" + juce::String (pid) + "/comm").joinIntoString ("");
        child.residentBytes = residentBytesOf (pid);
        result.push_back (child);
    }
    return result;
}

DriveInfo driveInfoFor (const juce::File& path)
{
    {
        // The replacement runs with the lock held, so it must not call this function or the
        // setter: the mutex is not recursive. The real probe runs after the lock is released.
        std::lock_guard<std::mutex> g (probeLock);
        if (probeOverride)
            return probeOverride (path);
    }
    return probeDrive (path);
}

void setDriveInfoProbeForTesting (std::function<DriveInfo (const juce::File&)> probe)
{
    std::lock_guard<std::mutex> g (probeLock);
    probeOverride = std::move (probe);
}

const char* driveTypeName (DriveType t)
{
    switch (t)
    {
        case DriveType::fixed:     return "fixed";
        case DriveType::removable: return "removable";
        case DriveType::optical:   return "optical";
        case DriveType::network:   return "network";
        case DriveType::ram:       return "ram";
        case DriveType::unknown:   break;
    }
    return "unknown";
}
} // namespace quorvelle::platform
