// The test-only fault seam.  A test binary is built with KELVOR_FAULT_SEAM
// and reads KELVOR_FAULTS, a ';'-separated list of "name=code@skip*count":
// name is a platform call ("CopyToHeld") or, on POSIX, a system call of
// the back-end's table ("fdatasync"); code is a Win32 number for a
// platform call, an errno name ("EIO") or number for a system call, or
// "SHORT" to cut a write or copy_file_range short; skip is the uses let
// through before the first failure (default 0); count is the failures
// (default and 0: every use from then on).  "DELAY:MS" as the code holds
// the use for MS milliseconds before it goes ahead, as a preempted thread
// would be held.  Some names are actions rather than calls, done where
// another process could do them: "ChangeSourceAfterCopy=0" appends a byte
// to a source right after its copy was taken, "RewriteSourceAfterCopy"
// rewrites it in place with its size and times put back,
// "PutAtDestinationAfterCopy" puts a file at the destination's name,
// "FifoAtSourceBeforeCopy" puts a FIFO at the source's name, and
// "ReplaceSourceBeforeDelete" saves a new file over the source by rename
// between its check and its delete (and, at its second use, once more
// after it was set aside); "RewriteSourceBeforeDelete" (POSIX) writes its
// first byte over in place at the same moments; "DestinationGoesWithSource"
// (POSIX) removes a copy's name at the destination when its source is set
// aside, as a second mount of one share shows it.  "ShareAtDestination"
// (POSIX) makes every file system count as a share, not known to be local,
// and "StampsOwnTimes" (POSIX) such a share one that keeps no last-write
// times.  "SlowCopy=SECONDS@SKIP", read only
// while KELVOR_RELEASE names a file, holds the copy after SKIP others
// before its data moves, until that file exists or SECONDS have passed.
// KELVOR_COARSE_CLOCK=SECONDS (POSIX) cuts every file time the back-end
// looks at to a whole multiple of SECONDS, as FAT keeps them.
// With KELVOR_FAULT_COUNTS=FILE the uses of
// every name are written to FILE at exit, one "name uses" line each.
// KELVOR_WAIT_COUNTS=FILE writes, the same way, how often a thread went to
// sleep on each of the waits of threads.h ("WaitForCopy" ...); unlike the
// other variables it leaves the pool's work as it is, so that a benchmark
// sees the waits of a real run.  The shipped programs are built without
// the seam.
#pragma once

#include "platform/platform.h"

namespace platform {

enum FaultAction {
    kNoFault = 0,  // the use goes ahead
    kFail = 1,     // the use fails with the code
    kShort = 2,    // the use moves less data than asked
    kDelay = 3,    // the use waits, then goes ahead (never returned by InjectFault)
};

#ifdef KELVOR_FAULT_SEAM
// The seam is at work in a run that asks for faults or counts: it defines
// OneAtATime (threads.h) so.
// Counts one use of the named call and says what happens to it.
FaultAction InjectFault(const char* call, long* code);
// A platform call's seam: true, with the last error set to the code, when
// the call is to fail now.
bool Faulted(const char* call);
// The copies' seam for "SlowCopy": a copy held as a stalled device would
// hold it, its loop calling tick meanwhile as it does between its steps.
void StallCopyForTest(void (*tick)());
#else
inline FaultAction InjectFault(const char*, long*) { return kNoFault; }
inline bool Faulted(const char*) { return false; }
inline void StallCopyForTest(void (*)()) {}
#endif

// Whether the seam asks for the named action ("ChangeSourceAfterCopy")
// now: the back-ends then do it as another process could.
inline bool SeamActs(const char* action) {
    long unused = 0;
    return InjectFault(action, &unused) == kFail;
}

}  // namespace platform
