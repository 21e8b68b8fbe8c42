/*
 * Tells whether a thread of this process is inside a file-related system call, by reading the call
 * number the kernel shows under /proc and looking it up in a table. The id to ask about is the one
 * currentKernelThreadId returns on that thread. The answer is a snapshot that may be stale at
 * once. Separately, a process-wide atomic counter, which goes up and is not reset here, can be
 * raised and read from different threads.
 */
#include "platform/ThreadsLetGo.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvelle::platform
{
namespace
{
std::atomic<int> letGo { 0 };

// The system calls that work on a file's metadata, its name, its bytes or its folder.
bool isFileCall (long number)
{
    // Architectures differ in the calls they have, so each entry depends on its macro: arm64, for
    // one, has openat but no open.
    static const long calls[] = {
#ifdef SYS_read
        SYS_read,
#endif
#ifdef SYS_write
        SYS_write,
#endif
#ifdef SYS_open
        SYS_open,
#endif
#ifdef SYS_openat
        SYS_openat,
#endif
#ifdef SYS_openat2
        SYS_openat2,
#endif
#ifdef SYS_creat
        SYS_creat,
#endif
#ifdef SYS_close
        SYS_close,
#endif
#ifdef SYS_stat
        SYS_stat,
#endif
#ifdef SYS_lstat
        SYS_lstat,
#endif
#ifdef SYS_fstat
        SYS_fstat,
#endif
#ifdef SYS_newfstatat
        SYS_newfstatat,
#endif
#ifdef SYS_statx
        SYS_statx,
#endif
#ifdef SYS_statfs
        SYS_statfs,
#endif
#ifdef SYS_fstatfs
        SYS_fstatfs,
#endif
#ifdef SYS_access
        SYS_access,
#endif
#ifdef SYS_faccessat
        SYS_faccessat,
#endif
#ifdef SYS_faccessat2
        SYS_faccessat2,
#endif
#ifdef SYS_readlink
        SYS_readlink,
#endif
#ifdef SYS_readlinkat
        SYS_readlinkat,
#endif
#ifdef SYS_pread64
        SYS_pread64,
#endif
#ifdef SYS_pwrite64
        SYS_pwrite64,
#endif
#ifdef SYS_readv
        SYS_readv,
#endif
#ifdef SYS_writev
        SYS_writev,
#endif
#ifdef SYS_preadv
        SYS_preadv,
#endif
#ifdef SYS_pwritev
        SYS_pwritev,
#endif
#ifdef SYS_fsync
        SYS_fsync,
#endif
#ifdef SYS_fdatasync
        SYS_fdatasync,
#endif
#ifdef SYS_sync_file_range
        SYS_sync_file_range,
#endif
#ifdef SYS_ftruncate
        SYS_ftruncate,
#endif
#ifdef SYS_truncate
        SYS_truncate,
#endif
#ifdef SYS_fallocate
        SYS_fallocate,
#endif
#ifdef SYS_rename
        SYS_rename,
#endif
#ifdef SYS_renameat
        SYS_renameat,
#endif
#ifdef SYS_renameat2
        SYS_renameat2,
#endif
#ifdef SYS_unlink
        SYS_unlink,
#endif
#ifdef SYS_unlinkat
        SYS_unlinkat,
#endif
#ifdef SYS_mkdir
        SYS_mkdir,
#endif
#ifdef SYS_mkdirat
        SYS_mkdirat,
#endif
#ifdef SYS_rmdir
        SYS_rmdir,
#endif
#ifdef SYS_getdents
        SYS_getdents,
#endif
#ifdef SYS_getdents64
        SYS_getdents64,
#endif
#ifdef SYS_copy_file_range
        SYS_copy_file_range,
#endif
#ifdef SYS_sendfile
        SYS_sendfile,
#endif
    };
    for (const auto call : calls)
        if (call == number)
            return true;
    return false;
}
} // namespace

int currentKernelThreadId() noexcept
{
    // This kernel id names the folders in /proc/self/task; a pthread or std::thread id would not.
    return (int) ::syscall (SYS_gettid);
}

bool isInFileCall (int kernelThreadId)
{
    if (kernelThreadId <= 0)
        return false;
    const auto path = "/proc/self/task/" + std::to_string (kernelThreadId) + "/syscall";
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    // An id that is not a live thread of this process has no such file. False therefore also means
    // that the state could not be read.
    if (fd < 0)
        return false;
    // Zero-filled, with one byte held back from the read, so strtol finds a terminated string.
    char text[128] {};
    const auto n = ::read (fd, text, sizeof (text) - 1);
    ::close (fd);
    if (n <= 0)
        return false;
    // "<number> <arguments...>" while it waits in a call; "running", or -1 outside of one.
    char* end = nullptr;
    const long number = std::strtol (text, &end, 10);
    // Number 0 is a real call (read on x86-64), so unparsed text such as "running" must be told
    // apart by `end`. There, "0 0x3 ..." gives true, while "202 ..." (futex) and "-1 ..." give
    // false.
    return end != text && number >= 0 && isFileCall (number);
}

void countThreadLetGo() noexcept { ++letGo; }
int threadsLetGo() noexcept { return letGo.load(); }
} // namespace quorvelle::platform
