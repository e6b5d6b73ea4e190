// Copies in flight.  The walk, the selection and the comparison stay on
// the program's thread, in the walk's order; the data of the selected
// files is copied on the pool's copy threads meanwhile (platform/threads.h),
// each copy held under a temporary name.  Each copy is then finished back
// on the program's thread in the order it was sent (its transfer lines
// printed, its name given or its move put in the batch), so everything
// the user sees comes in the walk's order, as it would one file at a time.
// The program's thread finishes them in three ways:
//  - FinishCopiesDone, at every entry of the walk: the oldest ones, as far
//    as they are done, so the output keeps pace with the copies;
//  - FinishCopiesSent, before the transfer prints a line of its own and
//    before its reports and questions: all of them, waiting for each;
//  - DropLaterCopies, for a report or question that comes while a copy is
//    being finished (its own failure, a failure of the batch): the later
//    copies are waited for and dropped: they were never shown, and after
//    the answer each is copied again in its turn, so no later file is
//    taken before the answer.
// At most kCopiesInFlight copies wait at once, each with an open file.  One
// at a time (the test seam at work) the program's thread waits for each
// copy right after sending it (and so finishes it at the next entry), so
// the system calls come in one order, run after run.
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "run/run.h"
#include "transfer/transfer_steps.h"

namespace {

using Clock = std::chrono::steady_clock;

// The threads meet as seldom as the order allows: each meeting costs a
// system call on both sides and a switch of the thread woken.  The jobs
// wait in a ring that copy threads take from without the lock, and a copy
// done is marked without it; the program's thread is woken only for the
// copy it sleeps on.  A job sent is left to the copy threads on their way
// while the jobs not yet taken are few: one more is called (an idle one
// woken, else one started) when they outgrow kJobsPerThread for each
// thread on its way or have waited kLongestDelay, and as many as they
// need when the program's thread waits for one.  So a copy thread called
// takes several jobs one after another.  Out of jobs, it waits kIdleWait
// to be called before it gives its pool thread back.
constexpr std::size_t kJobsPerThread = kCopiesInFlight / 4;
constexpr auto kLongestDelay = std::chrono::microseconds(200);
constexpr auto kIdleWait = std::chrono::milliseconds(20);

struct Flight {
    std::mutex lock;                   // for copying, idle, woken, ending and the waits
    std::condition_variable copied;    // the copy the program's thread sleeps on is done
    std::condition_variable called;    // an idle copy thread was called, or the process ends
    // Job n lives in ring[n % kCopiesInFlight]; finished <= taken <= sent.
    CopyJob ring[kCopiesInFlight];
    std::size_t finished = 0;          // jobs finished by the program's thread, its own
    std::atomic<std::size_t> sent{0};  // jobs put in the ring by the program's thread
    std::atomic<std::size_t> taken{0}; // jobs taken by copy threads
    unsigned copying = 0;              // copy threads at work on the pool, idle ones included
    unsigned idle = 0;                 // of them, waiting to be called
    unsigned woken = 0;                // called and not yet awake
    Clock::time_point calledAt;        // since then some jobs were not taken, or a copy thread was called
    bool ending = false;               // at exit: an idle copy thread leaves at once
    bool endRegistered = false;        // EndIdleWaits runs at exit
    std::atomic<const CopyJob*> waitedFor{nullptr};  // the copy the program's thread sleeps on
    bool started = false;              // copies are sent to the pool
    bool finishing = false;            // the program's thread is finishing a copy
};

// Never destroyed: a copy thread may still end while the process exits.
Flight& flight = *new Flight;

CopyJob& Job(std::size_t n) { return flight.ring[n % kCopiesInFlight]; }

// A job's done is written by its copy thread and read by the program's
// thread without the lock; the rest of the job is the copy thread's until
// done and the program's thread's after.
bool Done(CopyJob& job) { return std::atomic_ref<bool>(job.done).load(); }

// The oldest job not yet taken, taken; null when there is none.
CopyJob* TakeJob() {
    std::size_t n = flight.taken.load();
    while (n < flight.sent.load())
        if (flight.taken.compare_exchange_weak(n, n + 1)) return &Job(n);
    return nullptr;
}

void CopyOnPool(CopyJob* job) {
    job->copied = platform::CopyToHeld(job->sourcePath.c_str(), job->failIfExists, &job->copy) != 0;
    job->error = job->copied ? platform::SavedError{} : platform::SaveLastError();
}

// Each side stores before it looks (the mark here, waitedFor in WaitFor),
// so one of them sees the other's: the program's thread does not sleep,
// or is woken.  The lock, taken and given back, waits until it sleeps.
void MarkDone(CopyJob* job) {
    std::atomic_ref<bool>(job->done).store(true);
    if (flight.waitedFor.load() != job) return;
    { std::lock_guard<std::mutex> hold(flight.lock); }
    flight.copied.notify_one();
}

// With no job to take: true when called (or a job came meanwhile), false
// when no call came in time or the process ends.  Under the lock a job is
// seen here if it was sent before the program's thread last counted the
// idle threads; for one sent later, it calls a thread itself once it
// waits for it, so no job it waits for is left without one.
bool WaitForCall() {
    std::unique_lock<std::mutex> lock(flight.lock);
    if (flight.taken < flight.sent) return true;
    ++flight.idle;
    platform::CountWait(platform::kWaitForJob);
    flight.called.wait_for(lock, kIdleWait, [] { return flight.woken > 0 || flight.ending; });
    if (flight.woken == 0) {
        --flight.idle;
        --flight.copying;
        return false;
    }
    --flight.woken;
    return true;
}

// A copy thread: the jobs sent, oldest first, until no call comes.  Where
// the pool could start no thread it runs here, and returns once it has
// taken every job sent.
void CopySentFiles() {
    for (;;) {
        if (CopyJob* job = TakeJob()) {
            CopyOnPool(job);
            MarkDone(job);
        } else if (platform::OnProgramThread()) {
            std::lock_guard<std::mutex> hold(flight.lock);
            --flight.copying;
            return;
        } else if (!WaitForCall()) {
            return;
        }
    }
}

// At exit, before the pool joins its threads: the idle copy threads leave
// at once rather than when their wait runs out.
void EndIdleWaits() {
    {
        std::lock_guard<std::mutex> hold(flight.lock);
        flight.ending = true;
    }
    flight.called.notify_all();
}

// Under the flight lock: one more copy thread for the jobs not yet taken,
// when they need one (needed: the program's thread waits for them, and
// calls one for each).  True when one was called; the lock is held again.
bool CallCopyThread(std::unique_lock<std::mutex>& lock, bool needed) {
    std::size_t untaken = flight.sent - flight.taken;
    unsigned coming = flight.copying - flight.idle;  // at work, or called
    Clock::time_point now = Clock::now();
    bool wanted = needed ? coming < untaken
                         : untaken >= kJobsPerThread * (coming + 1) ||
                               (untaken > 0 && now - flight.calledAt >= kLongestDelay);
    if (!wanted) return false;
    flight.calledAt = now;
    if (flight.idle > 0) {
        --flight.idle;
        ++flight.woken;
        lock.unlock();
        flight.called.notify_one();
    } else if (flight.copying < platform::CopyThreads()) {
        ++flight.copying;
        lock.unlock();
        platform::RunOnPool(CopySentFiles);
        // Registered after the pool's own handler, so run before it.
        if (!flight.endRegistered) flight.endRegistered = std::atexit(EndIdleWaits) == 0;
    } else {
        return false;
    }
    lock.lock();
    return true;
}

// The program's thread, after it sent a job and at every entry: a copy
// thread called when the jobs not yet taken are due one.  The lock is
// taken only when they may be.
void CallWhenDue() {
    std::size_t untaken = flight.sent - flight.taken;
    if (untaken < kJobsPerThread && (untaken == 0 || Clock::now() - flight.calledAt < kLongestDelay)) return;
    std::unique_lock<std::mutex> lock(flight.lock);
    CallCopyThread(lock, false);
}

// Waits for a copy, showing what a copy shows meanwhile.
void WaitFor(CopyJob& job) {
    if (Done(job)) return;
    platform::CountWait(platform::kWaitForCopy);
    std::unique_lock<std::mutex> lock(flight.lock);
    while (CallCopyThread(lock, true)) continue;
    flight.waitedFor.store(&job);
    while (!flight.copied.wait_for(lock, std::chrono::milliseconds(100), [&job] { return Done(job); })) {
        lock.unlock();
        platform::ShowCopyProgress();
        lock.lock();
    }
    flight.waitedFor.store(nullptr);
}

// The oldest copy, finished on this thread.
void FinishOldest() {
    CopyJob& oldest = Job(flight.finished);
    WaitFor(oldest);
    CopyJob job = std::move(oldest);
    ++flight.finished;
    flight.finishing = true;
    CompleteTransfer(&job);
    flight.finishing = false;
}

bool OldestDone() { return flight.finished < flight.sent && Done(Job(flight.finished)); }

}  // namespace

void StartCopiesInFlight() { flight.started = true; }

bool CopiesInFlight() { return flight.started; }

void SendCopy(CopyJob job) {
    platform::AssertOnProgramThread();
    // The ring has room: at most kCopiesInFlight - 1 jobs are left below.
    assert(flight.sent - flight.finished < kCopiesInFlight);
    Job(flight.sent) = std::move(job);
    // The delay of the jobs not taken counts from the first of them.
    if (flight.sent == flight.taken) flight.calledAt = Clock::now();
    ++flight.sent;
    CallWhenDue();
    if (platform::OneAtATime()) WaitFor(Job(flight.sent - 1));
    if (flight.sent - flight.finished >= kCopiesInFlight) FinishOldest();
}

bool SentTo(const std::string& destPath) {
    for (std::size_t n = flight.finished; n < flight.sent; ++n) {
        const std::string& sentTo = Job(n).copy.destPath;
        if (sentTo.size() == destPath.size() && SameOrInside(sentTo, destPath)) return true;
    }
    return false;
}

void FinishCopiesDone() {
    platform::AssertOnProgramThread();
    if (flight.finishing) return;
    while (OldestDone()) FinishOldest();
    CallWhenDue();
}

void FinishCopiesSent() {
    platform::AssertOnProgramThread();
    if (flight.finishing) return;
    while (flight.finished < flight.sent) FinishOldest();
}

bool FinishingCopy() { return flight.finishing; }

void DropLaterCopies() {
    platform::AssertOnProgramThread();
    for (std::size_t n = flight.finished; n < flight.sent; ++n) {
        CopyJob& job = Job(n);
        WaitFor(job);
        if (job.copied && !job.redo) platform::DiscardCopy(&job.copy);
        job.redo = true;
    }
    // The latest first: a later copy's directories may lie in an earlier one's.
    for (std::size_t n = flight.sent; n-- > flight.finished;) RemoveDirectoriesMadeAhead(&Job(n));
}
