// Copies in flight.  The walk, the selection and the comparison stay on
// the program's thread, in the walk's order; the data of the selected
// files is copied on a few worker threads meanwhile, each copy held under
// a temporary name.  Each copy is then finished back on the program's
// thread in the order it was sent (its transfer lines printed, its name
// given or its move put in the batch), so everything the user sees comes
// in the walk's order, as it would one file at a time:
//  - before anything else is printed, the copies sent earlier are
//    finished (the output hook), and so before every question and report
//    of the walk;
//  - a report or question that comes while a copy is being finished (its
//    own failure, a failure of the batch) waits until the later copies are
//    done and drops them: they were never shown, and after the answer each
//    is copied again in its turn, so no later file is taken before the
//    answer.
// The copies already done are finished at every entry of the walk, so the
// output keeps pace with the copies.  At most kCopiesInFlight copies wait
// at once, each with an open file.  While the test seam is at work the
// program's thread waits for each copy right after sending it (and so
// finishes it at the next entry), so the system calls come in one order,
// run after run.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "run/run.h"
#include "transfer/transfer_steps.h"

namespace {

constexpr unsigned kMostCopyThreads = 4;  // more gain nothing on one disk

struct Flight {
    std::mutex lock;
    std::condition_variable sent;      // a copy waits for a worker
    std::condition_variable copied;    // a worker finished a copy
    std::deque<CopyJob> jobs;          // in the walk's order, the oldest first
    std::size_t taken = 0;             // jobs[0 .. taken) were taken by workers
    bool started = false;              // the workers run
    bool oneAtATime = false;           // the seam is at work
    bool finishing = false;            // the program's thread is finishing a copy
};

// Never destroyed: idle workers wait on it until the process ends.
Flight& flight = *new Flight;

void CopyOnWorker(CopyJob* job) {
    job->copied = platform::CopyToHeld(job->sourcePath.c_str(), job->failIfExists, &job->copy) != 0;
    job->error = job->copied ? platform::SavedError{} : platform::SaveLastError();
}

void Work() {
    std::unique_lock<std::mutex> lock(flight.lock);
    for (;;) {
        flight.sent.wait(lock, [] { return flight.taken < flight.jobs.size(); });
        CopyJob* job = &flight.jobs[flight.taken++];
        lock.unlock();
        CopyOnWorker(job);
        lock.lock();
        job->done = true;
        flight.copied.notify_all();
    }
}

// Waits for the oldest copy, showing what a copy shows meanwhile.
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
    FinishCopy(&job);
    flight.finishing = false;
}

void FinishAll() {
    while (!flight.jobs.empty()) FinishOldest();
}

bool OldestDone() {
    std::lock_guard<std::mutex> lock(flight.lock);
    return !flight.jobs.empty() && flight.jobs.front().done;
}

}  // namespace

void StartCopiesInFlight() {
    if (flight.started) return;
    flight.started = true;
    flight.oneAtATime = platform::CopiesOneAtATime();
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, kMostCopyThreads);
    for (unsigned i = 0; i < threads; ++i) std::thread(Work).detach();
    platform::SetBeforeOutput(CatchUpWithCopies);
}

bool CopiesInFlight() { return flight.started; }

void FinishCopiesDone() {
    if (flight.finishing) return;
    while (OldestDone()) FinishOldest();
}

void SendCopy(CopyJob job) {
    FinishCopiesDone();
    std::unique_lock<std::mutex> lock(flight.lock);
    flight.jobs.push_back(std::move(job));
    flight.sent.notify_one();
    if (flight.oneAtATime) WaitFor(flight.jobs.back(), lock);
    bool full = flight.jobs.size() >= kCopiesInFlight;
    lock.unlock();
    if (full) FinishOldest();
}

bool SentTo(const std::string& destPath) {
    for (const CopyJob& job : flight.jobs)
        if (job.copy.destPath.size() == destPath.size() && SameOrInside(job.copy.destPath, destPath)) return true;
    return false;
}

void CatchUpWithCopies() {
    if (!flight.finishing) FinishAll();
}

void SettleCopiesInFlight() {
    if (!flight.finishing) {
        FinishAll();
        return;
    }
    std::unique_lock<std::mutex> lock(flight.lock);
    for (CopyJob& job : flight.jobs) {
        WaitFor(job, lock);
        if (job.copied && !job.redo) platform::DiscardCopy(&job.copy);
        job.redo = true;
    }
}
