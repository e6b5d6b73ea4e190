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
#include <condition_variable>
#include <deque>
#include <mutex>

#include "run/run.h"
#include "transfer/transfer_steps.h"

namespace {

struct Flight {
    std::mutex lock;
    std::condition_variable copied;    // a copy thread finished a copy
    std::deque<CopyJob> jobs;          // in the walk's order, the oldest first
    std::size_t taken = 0;             // jobs[0 .. taken) were taken by copy threads
    unsigned copying = 0;              // copy threads at work on the pool
    bool started = false;              // copies are sent to the pool
    bool finishing = false;            // the program's thread is finishing a copy
};

// Never destroyed: a copy thread may still end while the process exits.
Flight& flight = *new Flight;

void CopyOnPool(CopyJob* job) {
    job->copied = platform::CopyToHeld(job->sourcePath.c_str(), job->failIfExists, &job->copy) != 0;
    job->error = job->copied ? platform::SavedError{} : platform::SaveLastError();
}

// A copy thread: the copies sent, oldest first, until none waits.
void CopySentFiles() {
    std::unique_lock<std::mutex> lock(flight.lock);
    while (flight.taken < flight.jobs.size()) {
        CopyJob* job = &flight.jobs[flight.taken++];
        lock.unlock();
        CopyOnPool(job);
        lock.lock();
        job->done = true;
        flight.copied.notify_all();
    }
    --flight.copying;
}

// Waits for a copy, showing what a copy shows meanwhile.
void WaitFor(const CopyJob& job, std::unique_lock<std::mutex>& lock) {
    while (!flight.copied.wait_for(lock, std::chrono::milliseconds(100), [&job] { return job.done; })) {
        lock.unlock();
        platform::ShowCopyProgress();
        lock.lock();
    }
}

// The oldest copy, finished on this thread.
void FinishOldest() {
    std::unique_lock<std::mutex> lock(flight.lock);
    WaitFor(flight.jobs.front(), lock);
    CopyJob job = std::move(flight.jobs.front());
    flight.jobs.pop_front();
    --flight.taken;
    lock.unlock();
    flight.finishing = true;
    CompleteTransfer(&job);
    flight.finishing = false;
}

bool OldestDone() {
    std::lock_guard<std::mutex> lock(flight.lock);
    return !flight.jobs.empty() && flight.jobs.front().done;
}

}  // namespace

void StartCopiesInFlight() { flight.started = true; }

bool CopiesInFlight() { return flight.started; }

void SendCopy(CopyJob job) {
    platform::AssertOnProgramThread();
    FinishCopiesDone();
    std::unique_lock<std::mutex> lock(flight.lock);
    flight.jobs.push_back(std::move(job));
    if (flight.copying < platform::CopyThreads()) {
        ++flight.copying;
        lock.unlock();
        platform::RunOnPool(CopySentFiles);
        lock.lock();
    }
    if (platform::OneAtATime()) WaitFor(flight.jobs.back(), lock);
    bool full = flight.jobs.size() >= kCopiesInFlight;
    lock.unlock();
    if (full) FinishOldest();
}

bool SentTo(const std::string& destPath) {
    for (const CopyJob& job : flight.jobs)
        if (job.copy.destPath.size() == destPath.size() && SameOrInside(job.copy.destPath, destPath)) return true;
    return false;
}

void FinishCopiesDone() {
    platform::AssertOnProgramThread();
    if (flight.finishing) return;
    while (OldestDone()) FinishOldest();
}

void FinishCopiesSent() {
    platform::AssertOnProgramThread();
    if (flight.finishing) return;
    while (!flight.jobs.empty()) FinishOldest();
}

bool FinishingCopy() { return flight.finishing; }

void DropLaterCopies() {
    platform::AssertOnProgramThread();
    std::unique_lock<std::mutex> lock(flight.lock);
    for (CopyJob& job : flight.jobs) {
        WaitFor(job, lock);
        if (job.copied && !job.redo) platform::DiscardCopy(&job.copy);
        job.redo = true;
    }
}
