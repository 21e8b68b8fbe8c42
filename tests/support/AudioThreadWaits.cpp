// The C library's own declarations of open() and read() may be wrappers under fortification: this
// file defines the functions themselves.
#undef _FORTIFY_SOURCE
#ifndef _GNU_SOURCE
// Makes the system headers declare the GNU extensions used below, such as dladdr1, dlvsym and
// RTLD_NEXT, so it has to come before the first of them.
#define _GNU_SOURCE 1
#endif

#include "tests/support/AudioThreadWaits.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <map>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern "C"
{
// The allocator hooks forward to these directly. Looking malloc up with dlsym, as the other hooks
// do for their functions, could allocate and so come back into the hook.
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void __libc_free (void*);
void* __libc_memalign (std::size_t, std::size_t);
}

namespace quorvelle::test::waits
{
namespace
{
// Plain thread-locals of the executable: static TLS, usable inside the allocator.
thread_local int armedDepth = 0;
// Set while record or warmUp works, whose own calls (backtrace, dladdr1) may allocate or lock: it
// keeps them from being counted and record from calling itself without end.
thread_local bool inHook = false;

std::atomic<long long> totals[kindCount] {};
// The calls of the functions named by `apartFragment`.
std::atomic<long long> apartTotals[kindCount] {};
// Holds the caller's pointer, not a copy, so the string has to outlive the counting.
std::atomic<const char*> apartFragment { nullptr };

// Arming by a held lock.
std::atomic<const char*> armBegin { nullptr };
std::atomic<std::size_t> armSize { 0 };
// The switch of the three: 0 stands for no thread, and isArmLock then answers false whatever the
// other two hold.
std::atomic<unsigned long> armThread { 0 };

constexpr int maxAccepted = 8;
// Fixed slots, read inside the lock hooks, where a container could allocate or need a lock. A null
// begin marks a free slot.
std::atomic<const char*> acceptedBegin[maxAccepted] {};
std::atomic<std::size_t> acceptedSize[maxAccepted] {};

// The first calls' stacks.
constexpr int maxFrames = 14;
struct Stack
{
    Kind kind;
    int depth;
    void* frames[maxFrames];
    long long calls;
};
// Distinct stacks, each with its number of calls; a call whose stack finds no room is counted apart.
constexpr int maxStacks = 512;
Stack stacks[maxStacks];
std::atomic<int> stacksTaken { 0 };
std::atomic<long long> callsWithoutStack { 0 };
// One recorder at a time keeps the stacks (armed threads are rare: this is a test's lock).
std::atomic<bool> stacksBusy { false };

inline bool counting() noexcept { return armedDepth > 0 && ! inHook; }

// Half-open range: an address at begin + size is outside, a size of 0 holds nothing, and a null
// begin (a free slot or no arm lock) matches nothing.
bool inside (const void* address, const char* begin, std::size_t size) noexcept
{
    const auto* a = static_cast<const char*> (address);
    return begin != nullptr && a >= begin && a < begin + size;
}

bool accepted (const void* lockAddress) noexcept
{
    for (int i = 0; i < maxAccepted; ++i)
        if (inside (lockAddress, acceptedBegin[i].load(), acceptedSize[i].load()))
            return true;
    return false;
}

// The thread is part of the test: the same lock taken by another thread neither arms it nor is
// left out of its counts.
bool isArmLock (const void* lockAddress) noexcept
{
    return armThread.load() == (unsigned long) pthread_self() && inside (lockAddress, armBegin.load(), armSize.load());
}

// Whether the call that returns to `returnAddress` lies inside a function whose symbol contains
// `fragment` (the symbol's size bounds it: an address past a function's end that no symbol of its
// own covers belongs to none).
bool calledFrom (void* returnAddress, const char* fragment) noexcept
{
    // The call instruction ends at the return address.
    const auto* address = static_cast<const char*> (returnAddress) - 1;
    Dl_info info {};
    void* entry = nullptr;
    // RTLD_DL_SYMENT makes dladdr1 hand back the ELF symbol itself, whose st_size gives the
    // function's end. Without a named symbol the answer is no.
    if (dladdr1 (address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr
        || info.dli_sname == nullptr || info.dli_saddr == nullptr)
        return false;
    const auto* symbol = static_cast<const ElfW (Sym)*> (entry);
    const auto* begin = static_cast<const char*> (info.dli_saddr);
    return address >= begin && address < begin + symbol->st_size && std::strstr (info.dli_sname, fragment) != nullptr;
}

// Counts one call and keeps its stack while there is room. Not inlined: the stack's first two
// frames are this function and the hook (dropped from the report), the third the hook's caller.
__attribute__ ((noinline)) void record (Kind kind) noexcept
{
    inHook = true;
    // Every recorded call goes into totals, including those also counted apart below.
    totals[kind].fetch_add (1, std::memory_order_relaxed);
    void* frames[maxFrames];
    const int depth = backtrace (frames, maxFrames);
    if (const char* fragment = apartFragment.load(); fragment != nullptr && depth > 2 && calledFrom (frames[2], fragment))
        apartTotals[kind].fetch_add (1, std::memory_order_relaxed);
    // Spins rather than take a mutex, which would be another hooked lock. The entries of stacks
    // are written only while this flag is held.
    while (stacksBusy.exchange (true, std::memory_order_acquire))
    {
    }
    const int taken = stacksTaken.load (std::memory_order_relaxed);
    bool found = false;
    // Same kind, same depth and same return addresses make the same stack: a thousand allocations
    // from one place take one entry with calls at 1000.
    for (int i = 0; i < taken && ! found; ++i)
        if (stacks[i].kind == kind && stacks[i].depth == depth && std::memcmp (stacks[i].frames, frames, sizeof (void*) * (size_t) depth) == 0)
        {
            ++stacks[i].calls;
            found = true;
        }
    // A full table still counts calls of the stacks it holds; only a new stack goes to
    // callsWithoutStack.
    if (! found && taken < maxStacks)
    {
        auto& stack = stacks[taken];
        stack.kind = kind;
        stack.depth = depth;
        std::memcpy (stack.frames, frames, sizeof (void*) * (size_t) depth);
        stack.calls = 1;
        stacksTaken.store (taken + 1, std::memory_order_relaxed);
    }
    else if (! found)
    {
        callsWithoutStack.fetch_add (1, std::memory_order_relaxed);
    }
    stacksBusy.store (false, std::memory_order_release);
    inHook = false;
}

// The first call of backtrace loads the unwinder (an allocation and a file read): done once, here,
// off the audio thread.
void warmUp() noexcept
{
    static std::atomic<bool> done { false };
    if (done.exchange (true))
        return;
    inHook = true;
    void* frames[4];
    backtrace (frames, 4);
    inHook = false;
}

// The next definition of a C library function: the C library's own.
template <typename Function>
Function next (std::atomic<void*>& slot, const char* name, const char* version = nullptr) noexcept
{
    // Looked up on first use and cached. Two threads that find the slot empty both look up the
    // same function and store the same pointer, so no lock is needed.
    auto* p = slot.load (std::memory_order_acquire);
    if (p == nullptr)
    {
        // RTLD_NEXT skips the executable, whose own hook of that name a plain lookup would find,
        // and the hook would then call itself for ever.
        p = version != nullptr ? dlvsym (RTLD_NEXT, name, version) : dlsym (RTLD_NEXT, name);
        slot.store (p, std::memory_order_release);
    }
    return reinterpret_cast<Function> (p);
}

// name gives the function whose type is taken, the text that is looked up and the slot: QV_NEXT
// (read) uses slot_read and asks for the symbol read.
#define QV_NEXT(name) next<decltype (&::name)> (slot_##name, #name)
#define QV_NEXT_VERSION(name, version) next<decltype (&::name)> (slot_##name, #name, version)
#define QV_SLOT(name) std::atomic<void*> slot_##name { nullptr }

// The slots are constant-initialised, so a hook called before this file's constructors run finds
// null and looks its function up. The try functions have slots but no hooks: they serve the lock
// hooks.
QV_SLOT (pthread_mutex_lock);
QV_SLOT (pthread_mutex_trylock);
QV_SLOT (pthread_mutex_timedlock);
QV_SLOT (pthread_mutex_unlock);
QV_SLOT (pthread_rwlock_rdlock);
QV_SLOT (pthread_rwlock_tryrdlock);
QV_SLOT (pthread_rwlock_wrlock);
QV_SLOT (pthread_rwlock_trywrlock);
QV_SLOT (pthread_cond_wait);
QV_SLOT (pthread_cond_timedwait);
QV_SLOT (pthread_cond_clockwait);
QV_SLOT (pthread_cond_signal);
QV_SLOT (pthread_cond_broadcast);
QV_SLOT (nanosleep);
QV_SLOT (clock_nanosleep);
QV_SLOT (usleep);
QV_SLOT (sleep);
QV_SLOT (sched_yield);
QV_SLOT (sem_wait);
QV_SLOT (sem_timedwait);
QV_SLOT (sem_clockwait);
QV_SLOT (sem_post);
QV_SLOT (syscall);
QV_SLOT (open);
QV_SLOT (open64);
QV_SLOT (openat);
QV_SLOT (read);
QV_SLOT (write);
QV_SLOT (close);
QV_SLOT (fopen);
QV_SLOT (send);
QV_SLOT (sendto);
QV_SLOT (sendmsg);
QV_SLOT (recv);
QV_SLOT (recvfrom);
QV_SLOT (recvmsg);
QV_SLOT (poll);

// O_TMPFILE includes the bits of O_DIRECTORY, so all its bits have to match: testing for any of
// them would take a plain directory open for one that carries a mode.
bool needsMode (int flags) noexcept { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// An armed thread's blocking lock: tried first, so that a lock found held counts as contended; true
// when the try took it (counted unless the lock lies in an accepted object).
template <typename Lock, typename TryLock>
bool takenByTry (Lock* lock, TryLock tryLock) noexcept
{
    // A zero result means the lock is now held, so the caller must not lock again.
    if (tryLock (lock) == 0)
    {
        // Being accepted excuses only an uncontended lock: a failed try is recorded below even for
        // an accepted object.
        if (! accepted (lock))
            record (Kind::lock);
        return true;
    }
    record (Kind::contendedLock);
    return false;
}

std::string symbolOf (void* frame)
{
    char** names = backtrace_symbols (&frame, 1);
    if (names == nullptr)
        return "?";
    std::string text = names[0];
    std::free (names);
    // "executable(_ZN...+0x1f) [0x...]": demangle the part between '(' and '+'.
    const auto open = text.find ('('), plus = text.find ('+', open == std::string::npos ? 0 : open);
    // In app(_Z3foov+0x1f) the bracket is at 3 and the plus at 11, so the seven characters from 4
    // are demangled to foo(). For app(+0x1f) there is no name between them and the whole text
    // stays.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1)
    {
        const auto mangled = text.substr (open + 1, plus - open - 1);
        int status = 0;
        if (char* plain = abi::__cxa_demangle (mangled.c_str(), nullptr, nullptr, &status); status == 0 && plain != nullptr)
        {
            text = plain;
            std::free (plain);
        }
        else
        {
            text = mangled;
        }
    }
    if (text.size() > 160)
        text = text.substr (0, 160) + "...";
    return text;
}
} // namespace

const char* nameOf (Kind kind) noexcept
{
    switch (kind)
    {
        case lock: return "lock";
        case contendedLock: return "contended lock";
        case contendedSpin: return "contended spin lock";
        case conditionWait: return "condition wait";
        case sleep: return "sleep";
        case yield: return "yield";
        case futexWait: return "futex wait";
        case semaphoreWait: return "semaphore wait";
        case allocation: return "allocation";
        case release: return "free";
        case fileOrSocket: return "file or socket call";
        case wake: return "wake";
        case kindCount: break;
    }
    return "?";
}

Counts counts() noexcept
{
    Counts c {};
    for (int k = 0; k < kindCount; ++k)
        c[(size_t) k] = totals[k].load();
    return c;
}

Counts countsApart() noexcept
{
    Counts c {};
    for (int k = 0; k < kindCount; ++k)
        c[(size_t) k] = apartTotals[k].load();
    return c;
}

// Null turns the separate count off. The fragment is matched against the symbol as the linker
// knows it: mangled for C++, so without parentheses or ::.
void countApartCallsFrom (const char* fragment) noexcept { apartFragment = fragment; }

void reset() noexcept
{
    for (auto& t : totals)
        t = 0;
    for (auto& t : apartTotals)
        t = 0;
    // The entries in stacks are not wiped: with stacksTaken at 0 none is read, and record rewrites
    // each as it takes it.
    stacksTaken = 0;
    callsWithoutStack = 0;
}

long long waitsAndForbiddenCalls (const Counts& c) noexcept
{
    long long n = 0;
    for (int k = 0; k < kindCount; ++k)
        if (k != wake)
            n += c[(size_t) k];
    return n;
}

// Call it once the armed threads are done, from a thread that is not armed: it reads stacks
// without taking stacksBusy, and its strings and map allocate through the hooks.
std::string report (std::size_t maxShown)
{
    const int taken = stacksTaken.load();
    std::map<std::string, long long> grouped;
    for (int i = 0; i < taken; ++i)
    {
        std::ostringstream text;
        text << nameOf (stacks[i].kind) << ":";
        // Frames 0 and 1 are the recorder and the hook.
        for (int f = 2; f < stacks[i].depth && f < 12; ++f)
            text << "\n      " << symbolOf (stacks[i].frames[f]);
        // symbolOf drops the offset within a named function, so calls from two places in the same
        // function merge here when the rest of the stack reads the same.
        grouped[text.str()] += stacks[i].calls;
    }
    std::ostringstream out;
    std::size_t shown = 0;
    for (const auto& [stack, n] : grouped)
    {
        // With maxShown 3 and 5 groups, the fourth round finds shown at 3, prints 2 more and
        // stops. Groups come in the order of their text, not by count.
        if (shown++ == maxShown)
        {
            out << "  ... " << grouped.size() - maxShown << " more\n";
            break;
        }
        out << "  " << n << " x " << stack << "\n";
    }
    if (callsWithoutStack.load() > 0)
        out << "  (" << callsWithoutStack.load() << " more calls without their stack)\n";
    return out.str();
}

void armWhileHolding (const void* object, std::size_t size, unsigned long thread) noexcept
{
    warmUp();
    // Off first, on last: a hook that reads the new thread then finds begin and size already in
    // place. A null object leaves arming off.
    armThread = 0;
    armSize = size;
    armBegin = static_cast<const char*> (object);
    armThread = object != nullptr ? thread : 0;
}

void acceptLocksInside (const void* object, std::size_t size) noexcept
{
    for (int i = 0; i < maxAccepted; ++i)
        if (acceptedBegin[i].load() == nullptr)
        {
            // The size goes in before begin, since begin is what marks the slot as taken; a hook
            // that sees it also sees the size. With all eight slots taken the call changes
            // nothing.
            acceptedSize[i] = size;
            acceptedBegin[i] = static_cast<const char*> (object);
            return;
        }
}

void clearAcceptedLocks() noexcept
{
    for (int i = 0; i < maxAccepted; ++i)
    {
        acceptedBegin[i] = nullptr;
        acceptedSize[i] = 0;
    }
}

ScopedArm::ScopedArm() noexcept
{
    warmUp();
    ++armedDepth;
}

// Arming is per thread: the object has to end on the thread that made it. Depths add up, so scopes
// may nest with each other and with a held arm lock.
ScopedArm::~ScopedArm() { --armedDepth; }
} // namespace quorvelle::test::waits

using namespace quorvelle::test::waits;
using quorvelle::test::waits::Kind;

// These definitions take the place of the C library's for the whole executable.
// AllocationCounter.cpp defines several of the same functions, so one executable can link only one
// of the two.
extern "C"
{
//==============================================================================
// Locks.
int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    // The arm lock is kept out of the counts, also when an armed thread takes it again; it goes to
    // the plain call below.
    if (counting() && ! isArmLock (mutex))
        return takenByTry (mutex, QV_NEXT (pthread_mutex_trylock)) ? 0 : QV_NEXT (pthread_mutex_lock) (mutex);
    const int result = QV_NEXT (pthread_mutex_lock) (mutex);
    // Only a lock that was really taken arms the thread. From depth 0 the arm lock gives 1, a
    // recursive second entry 2, and the unlocks bring it back to 0.
    if (result == 0 && ! inHook && isArmLock (mutex))
        ++armedDepth;
    return result;
}

int pthread_mutex_timedlock (pthread_mutex_t* mutex, const struct timespec* until)
{
    if (counting())
        record (QV_NEXT (pthread_mutex_trylock) (mutex) == 0 ? Kind::lock : Kind::contendedLock);
    return QV_NEXT (pthread_mutex_timedlock) (mutex, until);
}

int pthread_mutex_unlock (pthread_mutex_t* mutex)
{
    // The depth test keeps an otherwise unarmed thread from going below 0 when it took the arm
    // lock before armWhileHolding named it.
    if (! inHook && armedDepth > 0 && isArmLock (mutex))
        --armedDepth;
    return QV_NEXT (pthread_mutex_unlock) (mutex);
}

int pthread_rwlock_rdlock (pthread_rwlock_t* rwlock)
{
    if (counting() && takenByTry (rwlock, QV_NEXT (pthread_rwlock_tryrdlock)))
        return 0;
    // Not armed, or the try failed: either way the blocking call is the one that takes the lock.
    return QV_NEXT (pthread_rwlock_rdlock) (rwlock);
}

int pthread_rwlock_wrlock (pthread_rwlock_t* rwlock)
{
    if (counting() && takenByTry (rwlock, QV_NEXT (pthread_rwlock_trywrlock)))
        return 0;
    return QV_NEXT (pthread_rwlock_wrlock) (rwlock);
}

//==============================================================================
// Conditions (the current symbol version: the default one that programs link against).
int pthread_cond_wait (pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    // Recorded before the wait, once per call, however soon it returns.
    if (counting())
        record (Kind::conditionWait);
    // A lookup without a version could give an older pthread_cond_wait that reads pthread_cond_t
    // differently, so the version is named.
    return QV_NEXT_VERSION (pthread_cond_wait, "GLIBC_2.3.2") (cond, mutex);
}

int pthread_cond_timedwait (pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* until)
{
    if (counting())
        record (Kind::conditionWait);
    return QV_NEXT_VERSION (pthread_cond_timedwait, "GLIBC_2.3.2") (cond, mutex, until);
}

int pthread_cond_clockwait (pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* until)
{
    if (counting())
        record (Kind::conditionWait);
    return QV_NEXT (pthread_cond_clockwait) (cond, mutex, clock, until);
}

int pthread_cond_signal (pthread_cond_t* cond)
{
    if (counting())
        record (Kind::wake);
    return QV_NEXT_VERSION (pthread_cond_signal, "GLIBC_2.3.2") (cond);
}

int pthread_cond_broadcast (pthread_cond_t* cond)
{
    if (counting())
        record (Kind::wake);
    return QV_NEXT_VERSION (pthread_cond_broadcast, "GLIBC_2.3.2") (cond);
}

//==============================================================================
// Sleeps and yields.
int nanosleep (const struct timespec* duration, struct timespec* left)
{
    if (counting())
        record (Kind::sleep);
    return QV_NEXT (nanosleep) (duration, left);
}

int clock_nanosleep (clockid_t clock, int flags, const struct timespec* duration, struct timespec* left)
{
    if (counting())
        record (Kind::sleep);
    return QV_NEXT (clock_nanosleep) (clock, flags, duration, left);
}

int usleep (useconds_t microseconds)
{
    if (counting())
        record (Kind::sleep);
    return QV_NEXT (usleep) (microseconds);
}

unsigned int sleep (unsigned int seconds)
{
    if (counting())
        record (Kind::sleep);
    return QV_NEXT (sleep) (seconds);
}

int sched_yield() noexcept
{
    if (counting())
        record (Kind::yield);
    return QV_NEXT (sched_yield)();
}

//==============================================================================
// Semaphores.
int sem_wait (sem_t* semaphore)
{
    // Counted on every armed call, also when the semaphore is above zero and nothing waits.
    if (counting())
        record (Kind::semaphoreWait);
    return QV_NEXT (sem_wait) (semaphore);
}

int sem_timedwait (sem_t* semaphore, const struct timespec* until)
{
    if (counting())
        record (Kind::semaphoreWait);
    return QV_NEXT (sem_timedwait) (semaphore, until);
}

int sem_clockwait (sem_t* semaphore, clockid_t clock, const struct timespec* until)
{
    if (counting())
        record (Kind::semaphoreWait);
    return QV_NEXT (sem_clockwait) (semaphore, clock, until);
}

int sem_post (sem_t* semaphore)
{
    if (counting())
        record (Kind::wake);
    return QV_NEXT (sem_post) (semaphore);
}

//==============================================================================
// Raw futex calls (libstdc++'s atomic waits, our own locks).
long syscall (long number, ...)
{
    va_list args;
    va_start (args, number);
    long a[6];
    // Six is the most a Linux system call takes. The number passed is not known here, so all six
    // are read and handed on; the kernel ignores those a call does not use.
    for (auto& v : a)
        v = va_arg (args, long);
    va_end (args);
    if (number == SYS_futex && counting())
    {
        // The mask strips flag bits such as FUTEX_PRIVATE_FLAG, so that a private wait still
        // matches FUTEX_WAIT.
        switch (a[1] & FUTEX_CMD_MASK)
        {
            case FUTEX_WAIT:
            case FUTEX_WAIT_BITSET:
            case FUTEX_LOCK_PI:
            case FUTEX_WAIT_REQUEUE_PI:
                record (Kind::futexWait);
                break;
            default:
                record (Kind::wake);
                break;
        }
    }
    return QV_NEXT (syscall) (number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

//==============================================================================
// Files and sockets.

// The mode argument of an open that creates a file.
#define QV_MODE_ARGUMENT(flags)                      \
    mode_t mode = 0;                                 \
    if (needsMode (flags))                           \
    {                                                \
        va_list args;                                \
        va_start (args, flags);                      \
        mode = (mode_t) va_arg (args, int);          \
        va_end (args);                               \
    }
int open (const char* path, int flags, ...)
{
    // Declares mode in this function. The argument is read only if the flags say one was passed;
    // otherwise 0 goes on, which the call ignores.
    QV_MODE_ARGUMENT (flags);
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (open) (path, flags, mode);
}

int open64 (const char* path, int flags, ...)
{
    QV_MODE_ARGUMENT (flags);
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (open64) (path, flags, mode);
}

int openat (int directory, const char* path, int flags, ...)
{
    QV_MODE_ARGUMENT (flags);
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (openat) (directory, path, flags, mode);
}

FILE* fopen (const char* path, const char* mode)
{
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (fopen) (path, mode);
}

ssize_t read (int fd, void* buffer, size_t size)
{
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (read) (fd, buffer, size);
}

ssize_t write (int fd, const void* buffer, size_t size)
{
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (write) (fd, buffer, size);
}

int close (int fd)
{
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (close) (fd);
}

ssize_t send (int fd, const void* buffer, size_t size, int flags)
{
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (send) (fd, buffer, size, flags);
}

ssize_t sendto (int fd, const void* buffer, size_t size, int flags, const struct sockaddr* to, socklen_t length)
{
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (sendto) (fd, buffer, size, flags, to, length);
}

ssize_t sendmsg (int fd, const struct msghdr* message, int flags)
{
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (sendmsg) (fd, message, flags);
}

ssize_t recv (int fd, void* buffer, size_t size, int flags)
{
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (recv) (fd, buffer, size, flags);
}

ssize_t recvfrom (int fd, void* buffer, size_t size, int flags, struct sockaddr* from, socklen_t* length)
{
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (recvfrom) (fd, buffer, size, flags, from, length);
}

ssize_t recvmsg (int fd, struct msghdr* message, int flags)
{
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (recvmsg) (fd, message, flags);
}

int poll (struct pollfd* fds, nfds_t count, int timeout)
{
    if (counting())
        record (Kind::fileOrSocket);
    return QV_NEXT (poll) (fds, count, timeout);
}

//==============================================================================
// The allocator.
void* malloc (std::size_t size)
{
    if (counting())
        record (Kind::allocation);
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size)
{
    if (counting())
        record (Kind::allocation);
    return __libc_calloc (count, size);
}

void* realloc (void* p, std::size_t size)
{
    // One allocation per call, also when the block shrinks or is freed.
    if (counting())
        record (Kind::allocation);
    return __libc_realloc (p, size);
}

void free (void* p)
{
    if (p != nullptr && counting())
        record (Kind::release);
    __libc_free (p);
}

int posix_memalign (void** out, std::size_t alignment, std::size_t size)
{
    // Counted before the checks, so a rejected call shows up too.
    if (counting())
        record (Kind::allocation);
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof (void*) != 0)
        return EINVAL;
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void* aligned_alloc (std::size_t alignment, std::size_t size)
{
    if (counting())
        record (Kind::allocation);
    return __libc_memalign (alignment, size);
}

void* memalign (std::size_t alignment, std::size_t size)
{
    if (counting())
        record (Kind::allocation);
    return __libc_memalign (alignment, size);
}

//==============================================================================
// juce::SpinLock::enter, through -Wl,--wrap: a first try that fails is a contended entry.
void __real__ZNK4juce8SpinLock5enterEv (const juce::SpinLock* lock) noexcept;
// With --wrap the linker sends calls of enter from other object files here and binds the __real_
// name to JUCE's own. The member function is declared as a C function whose first parameter is the
// object, which matches how the Itanium C++ ABI passes this.
void __wrap__ZNK4juce8SpinLock5enterEv (const juce::SpinLock* lock) noexcept
{
    if (counting())
    {
        // A spin lock taken at the first try is held and not counted at all, unlike a mutex.
        if (lock->tryEnter())
            return;
        record (Kind::contendedSpin);
    }
    __real__ZNK4juce8SpinLock5enterEv (lock);
}
}

//==============================================================================
// operator new and delete, onto the counted allocator.
namespace
{
void* allocateOrThrow (std::size_t size)
{
    // malloc (0) may return null, while new must return a usable non-null pointer, so zero is
    // raised to one byte.
    if (void* p = malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow (std::size_t size, std::align_val_t alignment)
{
    // posix_memalign takes no alignment below a pointer's size: with 8-byte pointers 4 becomes 8,
    // and 64 stays.
    const auto a = std::max<std::size_t> ((std::size_t) alignment, sizeof (void*));
    void* p = nullptr;
    if (posix_memalign (&p, a, size == 0 ? 1 : size) == 0)
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return allocateOrThrow (size); }
void* operator new[] (std::size_t size) { return allocateOrThrow (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return malloc (size == 0 ? 1 : size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return malloc (size == 0 ? 1 : size); }
void* operator new (std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow (size, alignment); }
// Blocks from malloc and posix_memalign are both released with free, so every form of delete can
// ignore the size and alignment it is given. Deleting null is not counted, since the free hook
// tests for it.
void operator delete (void* p) noexcept { free (p); }
void operator delete[] (void* p) noexcept { free (p); }
void operator delete (void* p, std::size_t) noexcept { free (p); }
void operator delete[] (void* p, std::size_t) noexcept { free (p); }
void operator delete (void* p, std::align_val_t) noexcept { free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { free (p); }
