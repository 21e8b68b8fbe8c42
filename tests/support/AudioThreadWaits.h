#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace quorvelle::test
{
// Counts, on one thread and only while it is armed, every call that can make a real-time thread
// wait or that does work a real-time thread must not do: blocking locks (taken free or found held),
// condition waits, sleeps and yields, futex waits made through syscall(), semaphore waits,
// allocations and frees (the C allocator and operator new/delete), file and socket calls, and the
// contended entries of juce::SpinLock. Wakes (condition signals, futex wakes, semaphore posts) are
// allowed and counted apart.
//
// The counting works by defining these C library functions in the test executable and forwarding
// to the C library's own (dlsym (RTLD_NEXT), the allocator through glibc's __libc_ entry points);
// juce::SpinLock::enter is reached through the linker's --wrap. AudioThreadWaits.cpp must be linked
// into the executable, with -Wl,--wrap=_ZNK4juce8SpinLock5enterEv and -rdynamic (for the stacks).
//
// Two ways to arm:
//  - `armWhileHolding (object, size, thread)`: `thread` is armed while it holds a mutex lying inside
//    `object` (the device manager's callback lock: the whole of the device's callback, nothing of the
//    driver around it);
//  - `ScopedArm`: the calling thread, for the scope.
namespace waits
{
enum Kind : int
{
    lock,            // a blocking mutex or rwlock taken while free
    contendedLock,   // a blocking mutex or rwlock found held by another thread
    contendedSpin,   // juce::SpinLock::enter found the lock held
    conditionWait,   // pthread_cond_wait, timedwait, clockwait
    sleep,           // nanosleep, clock_nanosleep, usleep, sleep
    yield,           // sched_yield
    futexWait,       // syscall (SYS_futex, FUTEX_WAIT...)
    semaphoreWait,   // sem_wait, sem_timedwait, sem_clockwait
    allocation,      // malloc, calloc, realloc, memalign, posix_memalign, aligned_alloc, operator new
    release,         // free, operator delete
    fileOrSocket,    // open, openat, read, write, close, send, recv, poll and their kin
    wake,            // pthread_cond_signal/broadcast, futex wakes, sem_post: allowed
    kindCount
};
const char* nameOf (Kind kind) noexcept;

using Counts = std::array<long long, kindCount>;

// The counts since the last reset, summed over every armed stretch of every thread.
Counts counts() noexcept;
void reset() noexcept;

// Everything but the wakes.
long long waitsAndForbiddenCalls (const Counts& c) noexcept;

// The counted calls made directly by a function whose symbol (its mangled name: a class's name will
// do) contains `fragment` are counted again here: the calls that part of the program owns, told
// apart by where they come from. The function must be among the executable's dynamic symbols
// (-rdynamic). One fragment at a time; null counts nothing apart.
void countApartCallsFrom (const char* fragment) noexcept;
Counts countsApart() noexcept;

// The counted calls' stacks (the first few hundred are kept), grouped, for a failure's message:
// each distinct stack with its kind and how often it came.
std::string report (std::size_t maxStacks = 24);

// Arms `thread` (a pthread_t, by value) while it holds a mutex inside [object, object + size).
// Null disarms.
void armWhileHolding (const void* object, std::size_t size, unsigned long thread) noexcept;

// Mutexes inside these objects are not counted when taken free (found held, they still are).
void acceptLocksInside (const void* object, std::size_t size) noexcept;
void clearAcceptedLocks() noexcept;

class ScopedArm
{
public:
    ScopedArm() noexcept;
    ~ScopedArm();
    ScopedArm (const ScopedArm&) = delete;
    ScopedArm& operator= (const ScopedArm&) = delete;
};
} // namespace waits
} // namespace quorvelle::test
