// Threads the program's end lets go. A thread inside a call on a file whose medium has not answered
// (a look, an open, a read or a write on a disk still waking or a share that hangs) is held by the
// system until the medium answers, and no wait of the program can end it: the end leaves it to
// itself, drops what it would hand back, and ends the process without tearing down what it may
// still reach.
// Threads: any.
#pragma once

namespace quorvelle::platform
{
// The system's id of the calling thread (what /proc/self/task names it by).
int currentKernelThreadId() noexcept;

// True when the thread `kernelThreadId` of this process waits in the system inside a call on a
// file (a look at its metadata, an open, a read or a write, a flush, a rename, a listing) now, as
// /proc/self/task/<id>/syscall tells. False for a thread that runs, waits on a lock or a condition,
// sleeps, has ended, or cannot be asked.
bool isInFileCall (int kernelThreadId);

// The end let a thread go that was still held in such a call; `threadsLetGo` counts them.
void countThreadLetGo() noexcept;
int threadsLetGo() noexcept;
} // namespace quorvelle::platform
