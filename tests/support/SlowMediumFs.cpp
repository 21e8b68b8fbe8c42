// A test filesystem (FUSE) that shows a folder through a mount point as a slow or waking medium
// would: a disk that spins up before its first read, a share whose link drops out for some seconds,
// a file whose read hangs (a bad block, a share that stops answering for one file), a file whose
// reads fail (a disk pulled out, a share mounted soft that lost its server), a link that delivers a
// set number of bytes a second. It takes writes too (files made, written, flushed,
// renamed, deleted; folders made): at a pace of its own (a USB stick, an SD card: the system's
// cache takes the program's writes, and the medium takes the cache's at its rate), or none for a
// while (a medium that stops taking writes); and a deletion may take its time to answer (a slow disk
// freeing a long take, a share).
//
//   quorvelle-slow-medium <folder> <mount point> [options]
//     --wake-ms N            the first read after the mount (or after "sleep") waits N ms, and so
//                            does every read that comes while the medium spins up
//     --wake-looks 1         looks at a file's metadata wait for the medium to wake too (the
//                            system's cache of them answers at once otherwise)
//     --fresh-looks 1        the system keeps no look at a name or its metadata (it answers a
//                            look again from its cache for a second otherwise): each look asks
//                            the medium, so a stall set while the program runs holds the next
//                            look at its file
//     --rate B               the medium delivers B bytes a second, in turn, to all its reads
//     --drop-after BYTES     once BYTES have been delivered, no read is answered for --drop-ms
//     --drop-ms N            (also the length of a drop-out asked through the control file)
//     --hold NAME:MS[:FROM]  reads of the file NAME (its name in the folder) at or past byte FROM
//                            wait MS ms from the first of them; MS -1: until "release"
//     --fail NAME:FROM       reads of the file NAME at or past byte FROM answer EIO (until "mend")
//     --write-rate B         the medium takes B bytes of writes a second (the system caches the
//                            writes before it hands them over, as it does a disk's)
//     --unlink-ms N          a deletion is answered N ms after the file's name is gone
//     --stall CALL:NAME:MS   every CALL (getattr: a look at the file's metadata, open, read) of
//                            the file NAME, or of every file (not folder) when NAME is "*",
//                            waits until MS ms
//                            after the first of them (a medium that wakes only for that call);
//                            MS -1: until "release" (a share that hangs at that call). May repeat.
//
// The control file `.slow-medium` at the mount's root (not listed) takes one command per write:
// "drop MS" (a drop-out of MS ms from now), "sleep" (the next read wakes the medium again),
// "wake" (the medium is up at once: what a program does before the test puts it to sleep),
// "release" (held reads and stalled calls go on), "hold NAME MS FROM", "stall CALL NAME MS",
// "fail NAME FROM", "mend" (failing reads are
// answered again), "stop-writes" (writes and flushes wait until
// "take-writes" or "end"), "take-writes", "end" (every read and write is answered at once from now
// on, so that whoever reads or writes can end); reading it gives "bytes N reads N waiting N
// written N writes-waiting N stalled N" (bytes delivered, reads answered, reads waiting now, bytes
// written, writes waiting now, calls waiting in a stall now).
//
// Runs in the foreground, multithreaded, until unmounted or sent SIGTERM.
#define FUSE_USE_VERSION 31

#include <fuse3/fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;
const char* const controlName = "/.slow-medium";

struct Hold
{
    std::string name; // path under the root, with its leading '/'
    long long ms = 0; // -1: until released
    long long from = 0;
    bool started = false;
    Clock::time_point until {};
};

// Calls `call` ("getattr", "open", "read") of the file `name` (its path under the root; "/*": any
// file) wait `ms` from the first of them (-1: until released).
struct Stall
{
    std::string call, name;
    long long ms = 0;
    bool started = false;
    Clock::time_point until {};
};

bool parseStall (const std::string& call, const std::string& name, const std::string& ms, Stall& stall)
{
    if ((call != "getattr" && call != "open" && call != "read") || name.empty() || ms.empty())
        return false;
    stall.call = call;
    stall.name = name[0] == '/' ? name : "/" + name;
    stall.ms = std::atoll (ms.c_str());
    return true;
}

// Reads of the file `name` (its path under the root) that reach byte `from` answer EIO.
struct Failing
{
    std::string name;
    long long from = 0;
};

bool parseFailing (const std::string& text, Failing& failing)
{
    const auto colon = text.rfind (':');
    if (colon == std::string::npos || colon == 0)
        return false;
    const auto name = text.substr (0, colon);
    failing.name = name[0] == '/' ? name : "/" + name;
    failing.from = std::atoll (text.c_str() + colon + 1);
    return true;
}

struct Medium
{
    std::string root;
    long long wakeMs = 0, rate = 0, dropAfter = -1, dropMs = 0;
    long long writeRate = 0, unlinkMs = 0;
    bool wakeLooks = false;
    bool freshLooks = false;

    std::mutex lock;
    std::condition_variable changed;
    bool asleep = true;
    bool waking = false;
    Clock::time_point awakeAt {};
    Clock::time_point dropUntil {};
    bool dropDone = false;
    Clock::time_point linkFreeAt {};
    std::vector<Hold> holds;
    std::vector<Failing> failing;
    std::vector<Stall> stalls;
    long long stalled = 0; // calls waiting in a stall now
    bool released = false;
    bool ending = false;
    long long bytes = 0, reads = 0, waiting = 0;
    // Writes: the medium's own link for them, and whether it takes any now.
    Clock::time_point writeFreeAt {};
    bool writesStopped = false;
    long long written = 0, writesWaiting = 0;
};

Medium medium;

std::string real (const char* path) { return medium.root + path; }

bool parseHold (const std::string& text, Hold& hold, char sep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in (text);
    while (std::getline (in, part, sep))
        parts.push_back (part);
    if (parts.size() < 2 || parts[0].empty())
        return false;
    hold.name = parts[0][0] == '/' ? parts[0] : "/" + parts[0];
    hold.ms = std::atoll (parts[1].c_str());
    hold.from = parts.size() > 2 ? std::atoll (parts[2].c_str()) : 0;
    return true;
}

// Waits on the medium's lock for what holds a call: until `until`, or a while at a time for a hold
// that lasts until released. False when nothing holds the call any longer.
bool waitForTheMedium (std::unique_lock<std::mutex>& lock, bool forever, Clock::time_point now, Clock::time_point until)
{
    if (! forever && until <= now)
        return false;
    if (forever)
        medium.changed.wait_for (lock, std::chrono::milliseconds (200));
    else
        medium.changed.wait_until (lock, until);
    return true;
}

// Waits (medium.lock held) until the medium may answer a read of `size` bytes of `path` at
// `offset`: awake, out of any drop-out, past the file's hold, and its turn on the link come. A look
// at a file's metadata (`size` 0) waits for the medium to wake and for a drop-out to end.
void waitForTurn (std::unique_lock<std::mutex>& lock, const char* path, long long offset, size_t size)
{
    const bool look = size == 0;
    ++medium.waiting;
    for (; ! medium.ending;)
    {
        const auto now = Clock::now();
        Clock::time_point until = now;
        bool forever = false;
        if (medium.wakeMs > 0 && medium.asleep)
        {
            if (! medium.waking)
            {
                medium.waking = true;
                medium.awakeAt = now + std::chrono::milliseconds (medium.wakeMs);
            }
            if (now >= medium.awakeAt)
            {
                medium.asleep = medium.waking = false;
                medium.changed.notify_all();
            }
            else
                until = std::max (until, medium.awakeAt);
        }
        if (now < medium.dropUntil)
            until = std::max (until, medium.dropUntil);
        for (auto& hold : medium.holds)
            if (! look && hold.name == path && offset + (long long) size > hold.from && ! medium.released)
            {
                if (! hold.started)
                {
                    hold.started = true;
                    hold.until = now + std::chrono::milliseconds (std::max (hold.ms, 0LL));
                }
                if (hold.ms < 0)
                    forever = true;
                else if (now < hold.until)
                    until = std::max (until, hold.until);
            }
        if (! waitForTheMedium (lock, forever, now, until))
            break;
    }
    // The link delivers one read after another at its rate.
    if (medium.rate > 0 && ! look && ! medium.ending)
    {
        const auto start = std::max (Clock::now(), medium.linkFreeAt);
        medium.linkFreeAt = start + std::chrono::microseconds ((long long) ((double) size * 1.0e6 / (double) medium.rate));
        const auto due = medium.linkFreeAt;
        while (Clock::now() < due && ! medium.ending)
            medium.changed.wait_until (lock, due);
        // A drop-out that began meanwhile holds what was under way too.
        while (Clock::now() < medium.dropUntil && ! medium.ending)
            medium.changed.wait_until (lock, medium.dropUntil);
    }
    --medium.waiting;
}

// Waits while a stall holds the call `call` of `path` (a file: not a folder, nor the control file).
// A look held here holds the other looks in its folder too (the system asks one at a time per
// folder, as a hung share's client does): a test keeps its stalled files in a folder of their own,
// so that the control file at the root still answers.
void waitForStall (const char* call, const char* path)
{
    struct stat info {};
    if (std::strcmp (path, controlName) == 0 || (::lstat (real (path).c_str(), &info) == 0 && S_ISDIR (info.st_mode)))
        return;
    std::unique_lock lock (medium.lock);
    ++medium.stalled;
    for (; ! medium.ending;)
    {
        const auto now = Clock::now();
        auto until = now;
        bool forever = false;
        for (auto& stall : medium.stalls)
        {
            if (stall.call != call || (stall.name != "/*" && stall.name != path))
                continue;
            if (! stall.started)
            {
                stall.started = true;
                stall.until = now + std::chrono::milliseconds (std::max (stall.ms, 0LL));
            }
            if (stall.ms < 0)
                forever = forever || ! medium.released;
            else if (now < stall.until)
                until = std::max (until, stall.until);
        }
        if (! waitForTheMedium (lock, forever, now, until))
            break;
    }
    --medium.stalled;
}

void delivered (long long count)
{
    const std::scoped_lock lock (medium.lock);
    medium.bytes += count;
    ++medium.reads;
    if (medium.dropAfter >= 0 && ! medium.dropDone && medium.bytes >= medium.dropAfter)
    {
        medium.dropDone = true;
        medium.dropUntil = Clock::now() + std::chrono::milliseconds (medium.dropMs);
        std::fprintf (stderr, "slow-medium: drop-out of %lld ms after %lld bytes\n", medium.dropMs, medium.bytes);
    }
}

// Waits until the medium takes a write of `size` bytes (0: a flush, which waits only while the
// medium takes no writes): its turn on the medium's write link at its rate.
void waitForWrite (size_t size)
{
    std::unique_lock lock (medium.lock);
    ++medium.writesWaiting;
    while (medium.writesStopped && ! medium.ending)
        medium.changed.wait_for (lock, std::chrono::milliseconds (200));
    if (medium.writeRate > 0 && size > 0 && ! medium.ending)
    {
        const auto start = std::max (Clock::now(), medium.writeFreeAt);
        medium.writeFreeAt = start + std::chrono::microseconds ((long long) ((double) size * 1.0e6 / (double) medium.writeRate));
        const auto due = medium.writeFreeAt;
        while (Clock::now() < due && ! medium.ending)
            medium.changed.wait_until (lock, due);
    }
    --medium.writesWaiting;
}

std::string statusText()
{
    const std::scoped_lock lock (medium.lock);
    return "bytes " + std::to_string (medium.bytes) + " reads " + std::to_string (medium.reads) + " waiting " + std::to_string (medium.waiting)
           + " written " + std::to_string (medium.written) + " writes-waiting " + std::to_string (medium.writesWaiting) + " stalled "
           + std::to_string (medium.stalled) + "\n";
}

int command (const std::string& text)
{
    std::istringstream in (text);
    std::string verb;
    in >> verb;
    const std::scoped_lock lock (medium.lock);
    if (verb == "drop")
    {
        long long ms = medium.dropMs;
        in >> ms;
        medium.dropUntil = Clock::now() + std::chrono::milliseconds (ms);
    }
    else if (verb == "sleep")
        medium.asleep = true, medium.waking = false;
    else if (verb == "wake")
        medium.asleep = medium.waking = false;
    else if (verb == "release")
        medium.released = true;
    else if (verb == "end")
        medium.ending = medium.released = true, medium.writesStopped = false;
    else if (verb == "stop-writes")
        medium.writesStopped = true;
    else if (verb == "take-writes")
        medium.writesStopped = false;
    else if (verb == "fail")
    {
        std::string name, from = "0";
        in >> name >> from;
        Failing failing;
        if (! parseFailing (name + ":" + from, failing))
            return -EINVAL;
        medium.failing.push_back (failing);
    }
    else if (verb == "mend")
        medium.failing.clear();
    else if (verb == "stall")
    {
        std::string call, name, ms;
        in >> call >> name >> ms;
        Stall stall;
        if (! parseStall (call, name, ms, stall))
            return -EINVAL;
        medium.released = false;
        medium.stalls.push_back (stall);
    }
    else if (verb == "hold")
    {
        std::string name, ms, from = "0";
        in >> name >> ms >> from;
        Hold hold;
        if (! parseHold (name + ":" + ms + ":" + from, hold, ':'))
            return -EINVAL;
        medium.released = false;
        medium.holds.push_back (hold);
    }
    else
        return -EINVAL;
    medium.changed.notify_all();
    return 0;
}

int doGetattr (const char* path, struct stat* st, fuse_file_info*)
{
    if (std::strcmp (path, controlName) == 0)
    {
        std::memset (st, 0, sizeof (*st));
        st->st_mode = S_IFREG | 0666;
        st->st_nlink = 1;
        return 0;
    }
    if (medium.wakeLooks && std::strcmp (path, "/") != 0)
    {
        std::unique_lock lock (medium.lock);
        waitForTurn (lock, path, 0, 0);
    }
    waitForStall ("getattr", path);
    return ::lstat (real (path).c_str(), st) == 0 ? 0 : -errno;
}

int doReaddir (const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    DIR* dir = ::opendir (real (path).c_str());
    if (dir == nullptr)
        return -errno;
    while (const auto* entry = ::readdir (dir))
    {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = (mode_t) entry->d_type << 12;
        if (fill (buf, entry->d_name, &st, 0, (fuse_fill_dir_flags) 0) != 0)
            break;
    }
    ::closedir (dir);
    return 0;
}

int doOpen (const char* path, fuse_file_info* fi)
{
    if (std::strcmp (path, controlName) == 0)
    {
        fi->direct_io = 1;
        fi->fh = (uint64_t) -1;
        return 0;
    }
    waitForStall ("open", path);
    // A file opened to write is opened to read too: the system's cache reads what a write leaves
    // of a page.
    const int flags = (fi->flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
    const int fd = ::open (real (path).c_str(), flags | (fi->flags & O_TRUNC));
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t) fd;
    return 0;
}

int doCreate (const char* path, mode_t mode, fuse_file_info* fi)
{
    const int fd = ::open (real (path).c_str(), O_RDWR | O_CREAT | (fi->flags & (O_EXCL | O_TRUNC)), mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t) fd;
    return 0;
}

int doRead (const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    if (fi->fh == (uint64_t) -1)
    {
        const auto text = statusText();
        if ((size_t) offset >= text.size())
            return 0;
        const auto count = std::min (size, text.size() - (size_t) offset);
        std::memcpy (buf, text.data() + offset, count);
        return (int) count;
    }
    waitForStall ("read", path);
    {
        std::unique_lock lock (medium.lock);
        waitForTurn (lock, path, (long long) offset, size);
        // The whole read fails, not only its part past the byte: a read that came back short would
        // tell the system the file ends there.
        for (const auto& failing : medium.failing)
            if (failing.name == path && offset + (long long) size > failing.from && ! medium.ending)
            {
                std::fprintf (stderr, "slow-medium: read of %s at %lld failed (EIO)\n", path, (long long) offset);
                return -EIO;
            }
    }
    const auto count = ::pread ((int) fi->fh, buf, size, offset);
    if (count < 0)
        return -errno;
    delivered (count);
    return (int) count;
}

int doWrite (const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    if (fi->fh == (uint64_t) -1)
    {
        const auto result = command (std::string (buf, size));
        return result == 0 ? (int) size : result;
    }
    waitForWrite (size);
    const auto count = ::pwrite ((int) fi->fh, buf, size, offset);
    if (count < 0)
        return -errno;
    const std::scoped_lock lock (medium.lock);
    medium.written += count;
    return (int) count;
}

int doFsync (const char*, int, fuse_file_info* fi)
{
    if (fi->fh == (uint64_t) -1)
        return 0;
    // The system hands the medium every cached write of the file before it asks for the flush.
    waitForWrite (0);
    return ::fdatasync ((int) fi->fh) == 0 ? 0 : -errno;
}

int doTruncate (const char* path, off_t size, fuse_file_info* fi)
{
    if (std::strcmp (path, controlName) == 0)
        return 0;
    const int result = fi != nullptr && fi->fh != (uint64_t) -1 ? ::ftruncate ((int) fi->fh, size) : ::truncate (real (path).c_str(), size);
    return result == 0 ? 0 : -errno;
}

int doMkdir (const char* path, mode_t mode) { return ::mkdir (real (path).c_str(), mode) == 0 ? 0 : -errno; }
int doRmdir (const char* path) { return ::rmdir (real (path).c_str()) == 0 ? 0 : -errno; }

int doRename (const char* from, const char* to, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;
    return ::rename (real (from).c_str(), real (to).c_str()) == 0 ? 0 : -errno;
}

int doChmod (const char* path, mode_t mode, fuse_file_info*) { return ::chmod (real (path).c_str(), mode) == 0 ? 0 : -errno; }

int doUtimens (const char* path, const struct timespec times[2], fuse_file_info*)
{
    return ::utimensat (AT_FDCWD, real (path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int doRelease (const char*, fuse_file_info* fi)
{
    if (fi->fh != (uint64_t) -1)
        ::close ((int) fi->fh);
    return 0;
}

// The name goes at once; the answer comes once the medium is done with the file.
int doUnlink (const char* path)
{
    if (::unlink (real (path).c_str()) != 0)
        return -errno;
    long long ms = 0;
    {
        const std::scoped_lock lock (medium.lock);
        ms = medium.ending ? 0 : medium.unlinkMs;
    }
    if (ms > 0)
    {
        std::unique_lock lock (medium.lock);
        const auto until = Clock::now() + std::chrono::milliseconds (ms);
        while (Clock::now() < until && ! medium.ending)
            medium.changed.wait_until (lock, until);
    }
    return 0;
}

int doStatfs (const char* path, struct statvfs* st) { return ::statvfs (medium.root.c_str(), st) == 0 ? 0 : -errno; }

void* doInit (fuse_conn_info* connection, fuse_config* config)
{
    // The system caches writes and hands them over later, as it does a disk's.
    if (medium.writeRate > 0 && (connection->capable & FUSE_CAP_WRITEBACK_CACHE) != 0)
        connection->want |= FUSE_CAP_WRITEBACK_CACHE;
    // Every open reads from the medium again: nothing of an earlier open is served from memory.
    config->kernel_cache = 0;
    config->auto_cache = 0;
    config->use_ino = 1;
    if (medium.freshLooks)
    {
        config->entry_timeout = 0.0;
        config->attr_timeout = 0.0;
        config->negative_timeout = 0.0;
    }
    return nullptr;
}

void doDestroy (void*)
{
    const std::scoped_lock lock (medium.lock);
    medium.ending = medium.released = true;
    medium.dropUntil = Clock::now();
    medium.asleep = false;
    medium.writesStopped = false;
    medium.changed.notify_all();
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: %s <folder> <mount point> [--wake-ms N] [--wake-looks 1] [--fresh-looks 1] [--rate B] [--drop-after BYTES] [--drop-ms N] [--hold NAME:MS[:FROM]] [--fail NAME:FROM] [--write-rate B] [--unlink-ms N] [--stall CALL:NAME:MS]\n", argv[0]);
        return 2;
    }
    char resolved[PATH_MAX];
    if (::realpath (argv[1], resolved) == nullptr)
    {
        std::fprintf (stderr, "slow-medium: %s: %s\n", argv[1], std::strerror (errno));
        return 2;
    }
    medium.root = resolved;
    for (int i = 3; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--wake-ms")
            medium.wakeMs = std::atoll (value.c_str());
        else if (option == "--wake-looks")
            medium.wakeLooks = value == "1";
        else if (option == "--fresh-looks")
            medium.freshLooks = value == "1";
        else if (option == "--rate")
            medium.rate = std::atoll (value.c_str());
        else if (option == "--drop-after")
            medium.dropAfter = std::atoll (value.c_str());
        else if (option == "--drop-ms")
            medium.dropMs = std::atoll (value.c_str());
        else if (option == "--write-rate")
            medium.writeRate = std::atoll (value.c_str());
        else if (option == "--unlink-ms")
            medium.unlinkMs = std::atoll (value.c_str());
        else if (option == "--hold")
        {
            Hold hold;
            if (! parseHold (value, hold, ':'))
            {
                std::fprintf (stderr, "slow-medium: bad --hold %s\n", value.c_str());
                return 2;
            }
            medium.holds.push_back (hold);
        }
        else if (option == "--stall")
        {
            std::vector<std::string> parts;
            std::string part;
            std::istringstream in (value);
            while (std::getline (in, part, ':'))
                parts.push_back (part);
            Stall stall;
            if (parts.size() != 3 || ! parseStall (parts[0], parts[1], parts[2], stall))
            {
                std::fprintf (stderr, "slow-medium: bad --stall %s\n", value.c_str());
                return 2;
            }
            medium.stalls.push_back (stall);
        }
        else if (option == "--fail")
        {
            Failing failing;
            if (! parseFailing (value, failing))
            {
                std::fprintf (stderr, "slow-medium: bad --fail %s\n", value.c_str());
                return 2;
            }
            medium.failing.push_back (failing);
        }
        else
        {
            std::fprintf (stderr, "slow-medium: unknown option %s\n", option.c_str());
            return 2;
        }
    }

    fuse_operations ops {};
    ops.getattr = doGetattr;
    ops.readdir = doReaddir;
    ops.open = doOpen;
    ops.read = doRead;
    ops.write = doWrite;
    ops.create = doCreate;
    ops.fsync = doFsync;
    ops.mkdir = doMkdir;
    ops.rmdir = doRmdir;
    ops.rename = doRename;
    ops.chmod = doChmod;
    ops.utimens = doUtimens;
    ops.truncate = doTruncate;
    ops.release = doRelease;
    ops.unlink = doUnlink;
    ops.statfs = doStatfs;
    ops.init = doInit;
    ops.destroy = doDestroy;

    // Foreground, multithreaded: a held read never holds another file's, and writes waiting on the
    // medium (the system hands over many at once) leave threads for the control file.
    std::vector<std::string> args { argv[0], argv[2], "-f", "-o", "fsname=quorvelle-slow-medium,default_permissions,allow_other,max_threads=256" };
    std::vector<char*> raw;
    for (auto& a : args)
        raw.push_back (a.data());
    return fuse_main ((int) raw.size(), raw.data(), &ops, nullptr);
}
