// Releasing deleted files.  Closing the last reference to a deleted file
// frees its blocks, and on a disk mounted with discard waits for the
// device to drop them: far longer than the unlink itself.  A file with
// blocks is therefore held open across its unlink and closed on the pool's
// closers (threads.h), so the run goes on with the next file meanwhile;
// its name is gone when DeleteCopiedSource returns, as before.  One at a
// time the close is made at once, so that the counts of system calls come
// in the same order in every run.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform::posix {
namespace {

// Deep enough that a batch's deletes rarely wait for the closes of the
// batch before: those then go on while the next copies are made.
constexpr int kReleaseQueue = 1024;

struct Releases {
    std::mutex lock;
    std::condition_variable done;  // a closer took a descriptor, or ended
    int fds[kReleaseQueue];        // descriptors waiting for their close
    int waiting = 0;               // how many fds holds
    int closers = 0;               // closers at work on the pool, closing or about to
};

// Never destroyed: a closer may still end while the process exits.
Releases& releases = *new Releases;

// A closer: the waiting descriptors, until none is left.
void CloseReleasedFiles() {
    std::unique_lock<std::mutex> lock(releases.lock);
    while (releases.waiting > 0) {
        int fd = releases.fds[--releases.waiting];
        lock.unlock();
        sys.close(fd);
        lock.lock();
        releases.done.notify_all();
    }
    --releases.closers;
    releases.done.notify_all();
}

}  // namespace

void CloseLater(int fd) {
    if (OneAtATime()) {
        sys.close(fd);
        return;
    }
    std::unique_lock<std::mutex> lock(releases.lock);
    // The descriptors open for releases stay within their share of the
    // process's limit, those being closed included.
    static const int most =
        std::clamp(static_cast<int>(ReleaseDescriptors()) - static_cast<int>(kCloseThreads), 1, kReleaseQueue);
    releases.done.wait(lock, [] { return releases.waiting < most; });
    releases.fds[releases.waiting++] = fd;
    if (releases.closers < static_cast<int>(std::min<unsigned>(kCloseThreads, releases.waiting))) {
        ++releases.closers;
        lock.unlock();
        RunOnPool(CloseReleasedFiles);
    }
}

bool FinishReleases() {
    std::unique_lock<std::mutex> lock(releases.lock);
    bool pending = releases.closers > 0;
    releases.done.wait(lock, [] { return releases.closers == 0; });
    return pending;
}

}  // namespace platform::posix
