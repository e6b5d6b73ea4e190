// The program's threads, what each may call, and the locks.
//
// Threads
//  - The program's thread (main): the walk, the selection, the comparison,
//    the finishing of each copy, the batch, every line printed and every
//    question.  It alone makes every platform call not named below.
//  - The pool (common/pool.cpp): at most kPoolThreads std::threads, started
//    as work comes and joined at exit; each kind of work takes no more
//    than its share, so the shares never wait for each other:
//      copies in flight  CopyThreads()    CopyToHeld (transfer/flight.cpp)
//      helpers           kHelperThreads   beside the program's thread, which
//                                         waits for them: the looks of a
//                                         listing (POSIX statx, posix/listing.cpp),
//                                         or the deletes of a batch
//                                         (DeleteCopiedSource, GetPathAttributes,
//                                         transfer/pending.cpp), or the flushes
//                                         of a batch's copies (Win32 PublishCopies,
//                                         win32/held.cpp); never two at once
//      closers           kCloseThreads    the close of a deleted file that
//                                         frees its blocks (posix/release.cpp)
//    A copy thread out of copies waits a moment on the flight's condition
//    to be called for the next before it gives its pool thread back, so
//    its share of the pool stays taken meanwhile.
//    A pool thread calls CopyToHeld, GetPathAttributes and
//    DeleteCopiedSource, the back-ends' own helpers beneath them (and the
//    Win32 flushes of a batch that PublishCopies waits for), and of
//    the output only the progress calls of common/output.h (NameNextCopy,
//    Begin/Add/EndCopyProgress, which draw nothing off the program's
//    thread).  The last-error value is each thread's own.
//  - The stops' thread (POSIX console.cpp), and on Windows the console's
//    control thread, which the system runs: they take a stop at any moment
//    of the run, busy pool or not, and a second stop ends the process from
//    there, so the first is never joined and neither is in the pool.  They
//    call AnnounceStop and SayLastWords (common/output.h), the run's last
//    words (MovesListedNotDone), RestoreConsole, and the ends of the
//    process: _exit, and on Windows ExitProcess while the program's
//    thread waits for a key (its work done, the pool idle).
//
// Locks, in their order: a thread that holds one takes only locks below it.
//   deleting           transfer/pending.cpp     a batch's deletes, and a move's lines as it is
//                                               counted; the last words keep it
//   output lock        common/output.cpp        standard output; the last words are counted under
//                                               it, taking deleting by a try only (a try waits for
//                                               nothing, so it breaks no order)
//   flight lock        transfer/flight.cpp      the copy threads' count and their two conditions: a copy
//                                               thread called, the copy waited for done (the copies
//                                               themselves are taken and marked done without it)
//   narrowing          posix/directories.cpp    the directories made to be narrowed at the end: held
//                                               while one is made and noted, and while the end (the
//                                               stops' thread's too) narrows them
//   destinationsLock   posix/held.cpp           the destination directory kept open
//   treesLock          posix/trees.cpp          the directories open below the roots
//   heldLock           win32/held.cpp           the held copies' records
//   releases lock      posix/release.cpp        the descriptors waiting to be closed
//   mountsLock         posix/mounts.cpp         the mounts looked up, by device
//   noticesLock        posix/mounts.cpp         the notices said or waiting to be
//   timesLock          posix/files.cpp          whether each share keeps the times it is given
//   rangeRefused       posix/copy.cpp           the device pairs copy_file_range refused, as added
//   placesLock         win32/trees.cpp          the roots' final paths
//   runLock            common/temporary_name.cpp  the run's tag, drawn once
//   spread lock        common/pool.cpp          a spread's helpers still at work
//   pool lock          common/pool.cpp          the pool's queue
//   faultsLock         fault.cpp                the seam's counts
//
// Shared without a lock, each written by one side and read by the other
// in an order its file explains:
//   the flight's ring, sent, taken and waitedFor, and each job's done      transfer/flight.cpp
//   listedNotDone, the moves listed and not yet done                        transfer/pending.cpp
//   rangeRefused's pairs and count (read by the copy threads)               posix/copy.cpp
//   the trees' changes count, and each open directory's unread              posix/trees.cpp, posix/posix.h
//   a copy's progress (size, done, startedAt, held)                         common/progress.cpp
//   runReady, the run's tag drawn                                           common/temporary_name.cpp
//   emptyPathWorks, linkat's AT_EMPTY_PATH allowed                          posix/temporary.cpp
//   the seam's wait counts                                                  fault.cpp
// Taken once by whichever thread comes first: the run's address, claimed
// with the run's first own name (announced, posix/temporary.cpp).
// Each thread's own (thread_local): the last error (posix/errors.cpp;
// Windows' own), the listing's last entry handed out (posix/listing.cpp),
// the directories found below the roots (posix/trees.cpp), a copy's read
// failure (posix/copy.cpp), the copy and compare buffers (posix/copy.cpp,
// posix/delete.cpp, win32/held.cpp, win32/delete.cpp), and the progress
// line's holder and next name (common/progress.cpp).
// At exit, in the reverse order of their registration: the flight's idle
// copy threads let go (transfer/flight.cpp), the pool joined
// (common/pool.cpp), the terminal's mode put back (posix/console.cpp), the
// held copies removed (win32/held.cpp), the console's code page put back
// (win32/console.cpp), the seam's counts written (fault.cpp).
// Written by the stops' thread (and on Windows the console's control
// thread) and read by the program's: stopSignal and awaitingKey
// (posix/console.cpp), stopSignal and keyWait (win32/console.cpp).  The
// terminal's record, keys.rawWanted and keys.rawMode (posix/console.cpp),
// is read and written by the program's thread, the stops' thread and the
// handlers of SIGTSTP, SIGCONT and the stop signals: lock-free atomics.
#pragma once

#include <functional>

namespace platform {

constexpr unsigned kMostCopyThreads = 4;  // more gain nothing on one disk
constexpr unsigned kHelperThreads = 3;
constexpr unsigned kCloseThreads = 4;
constexpr unsigned kPoolThreads = kMostCopyThreads + kHelperThreads + kCloseThreads;

// The copies' share: one a core, 2 to kMostCopyThreads.
unsigned CopyThreads();

// Runs task on a pool thread, one that is idle or a new one; the caller
// keeps within its share.  Where no thread can be started at all, runs it
// here.
void RunOnPool(std::function<void()> task);
// part(0) on this thread and part(1) .. part(helpers) on the pool's;
// returns once every part has returned.
void RunSpread(unsigned helpers, const std::function<void(unsigned)>& part);

// True in a test build whose fault seam is at work: the pool's work is
// then done one piece at a time in one order (each copy waited for as it
// is sent, looks and deletes on the program's thread, a batch's flushes
// on one helper in turn, closes at once), so that the seam numbers every
// call's uses the same way run after run.
bool OneAtATime();

// The ways a thread waits for another.  The seam's build counts each time
// a thread goes to sleep on one (fault.h: KELVOR_WAIT_COUNTS); the shipped
// programs count nothing.
enum Wait {
    kWaitForCopy,     // the program's thread, for a copy sent
    kWaitForJob,      // an idle copy thread, to be called for the next copies
    kWaitForTask,     // a pool thread, for a task
    kWaitForHelpers,  // the program's thread, for a spread's helpers
    kWaitKinds
};
void CountWait(Wait wait);

bool OnProgramThread();
// For the calls reserved to the program's thread: ends a debug build that
// makes one on another thread.
#ifdef NDEBUG
inline void AssertOnProgramThread() {}
#else
void AssertOnProgramThread();
#endif

}  // namespace platform
