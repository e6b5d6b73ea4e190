// The one pool of threads (the table is in platform/threads.h).  Threads
// are started as work comes, while none is idle, up to kPoolThreads, and
// each waits for the next task when done; at exit the queue is run out
// and every thread joined, so no thread outlives the objects it uses.
// Each kind of work keeps within its share itself, and the shares add up
// to the pool: a task never waits behind another kind's.
#include "platform/threads.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {
namespace {

struct Pool {
    std::mutex lock;
    std::condition_variable queued;           // a task waits, or the pool is to stop
    std::deque<std::function<void()>> tasks;  // the oldest first
    std::vector<std::thread> threads;
    unsigned idle = 0;                        // threads waiting for a task
    bool stopping = false;                    // at exit: the queue is run out, then each thread ends
};

// Never destroyed: the exit handler joins its threads.
Pool& pool = *new Pool;

const std::thread::id programThread = std::this_thread::get_id();

void ServeTasks() {
    std::unique_lock<std::mutex> lock(pool.lock);
    for (;;) {
        ++pool.idle;
        if (pool.tasks.empty() && !pool.stopping) CountWait(kWaitForTask);
        pool.queued.wait(lock, [] { return !pool.tasks.empty() || pool.stopping; });
        --pool.idle;
        if (pool.tasks.empty()) return;
        std::function<void()> task = std::move(pool.tasks.front());
        pool.tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void JoinPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(pool.lock);
        pool.stopping = true;
        threads.swap(pool.threads);
    }
    pool.queued.notify_all();
    for (std::thread& thread : threads) thread.join();
}

// Under the pool lock: a thread for a task that no idle one will take.
// False when none can be started and the pool has none.
bool StartThreadIfNeeded() {
    if (pool.idle >= pool.tasks.size() || pool.threads.size() >= kPoolThreads) return true;
    if (pool.threads.empty() && std::atexit(JoinPool) != 0) return false;
    try {
        pool.threads.emplace_back(ServeTasks);
    } catch (const std::system_error&) {
        return !pool.threads.empty();
    }
    return true;
}

}  // namespace

// Learnt once: the library reads the count of cores from a file each time
// it is asked, and each copy sent asks.
unsigned CopyThreads() {
    static const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, kMostCopyThreads);
    return threads;
}

void RunOnPool(std::function<void()> task) {
    {
        std::unique_lock<std::mutex> lock(pool.lock);
        // At exit, once the pool is being joined, the work is done here.
        if (!pool.stopping) {
            pool.tasks.push_back(std::move(task));
            if (StartThreadIfNeeded()) {
                lock.unlock();
                pool.queued.notify_one();
                return;
            }
            task = std::move(pool.tasks.back());
            pool.tasks.pop_back();
        }
    }
    task();
}

void RunSpread(unsigned helpers, const std::function<void(unsigned)>& part) {
    std::mutex lock;
    std::condition_variable done;
    unsigned working = helpers;
    for (unsigned i = 1; i <= helpers; ++i)
        RunOnPool([&, i] {
            part(i);
            // Told under the lock: this frame is gone once the caller sees 0.
            std::lock_guard<std::mutex> hold(lock);
            if (--working == 0) done.notify_all();
        });
    part(0);
    std::unique_lock<std::mutex> hold(lock);
    if (working != 0) CountWait(kWaitForHelpers);
    done.wait(hold, [&working] { return working == 0; });
}

#ifndef KELVOR_FAULT_SEAM
bool OneAtATime() { return false; }
void CountWait(Wait) {}
#endif

bool OnProgramThread() { return std::this_thread::get_id() == programThread; }

#ifndef NDEBUG
void AssertOnProgramThread() { assert(OnProgramThread()); }
#endif

}  // namespace platform
