// Releasing deleted files.  Closing the last reference to a deleted file
// frees its blocks, and on a disk mounted with discard waits for the
// device to drop them: far longer than the unlink itself.  A file with
// blocks is therefore held open across its unlink and closed by helper
// threads, so the run goes on with the next file meanwhile; its name is
// gone when DeleteCopiedSource returns, as before.  The seam build closes at once,
// so that its counts of system calls come in the same order in every run.
#include <algorithm>
#include <pthread.h>
#include <sys/stat.h>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform::posix {
namespace {

#ifdef KELVOR_FAULT_SEAM
constexpr bool kCloseAtOnce = true;
#else
constexpr bool kCloseAtOnce = false;
#endif
constexpr int kReleaseThreads = 4;
// Deep enough that a batch's deletes rarely wait for the closes of the
// batch before: those then go on while the next copies are made.
constexpr int kReleaseQueue = 1024;

struct Releases {
    int fds[kReleaseQueue];  // descriptors waiting for their close
    int waiting;             // how many fds holds
    int closing;             // descriptors a helper is closing now
    int threads;             // helper threads started
};

pthread_mutex_t releaseLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t releaseQueued = PTHREAD_COND_INITIALIZER;  // a descriptor waits for a helper
pthread_cond_t releaseDone = PTHREAD_COND_INITIALIZER;    // a helper took one or closed one
Releases releases = {{}, 0, 0, 0};

void* CloseReleasedFiles(void*) {
    pthread_mutex_lock(&releaseLock);
    for (;;) {
        while (releases.waiting == 0) pthread_cond_wait(&releaseQueued, &releaseLock);
        int fd = releases.fds[--releases.waiting];
        ++releases.closing;
        pthread_mutex_unlock(&releaseLock);
        sys.close(fd);
        pthread_mutex_lock(&releaseLock);
        --releases.closing;
        pthread_cond_signal(&releaseDone);
    }
}

}  // namespace

void CloseLater(int fd) {
    if (kCloseAtOnce) {
        sys.close(fd);
        return;
    }
    pthread_mutex_lock(&releaseLock);
    pthread_t thread;
    if (releases.threads < kReleaseThreads && pthread_create(&thread, nullptr, CloseReleasedFiles, nullptr) == 0) {
        pthread_detach(thread);
        ++releases.threads;
    }
    if (releases.threads == 0) {
        pthread_mutex_unlock(&releaseLock);
        sys.close(fd);
        return;
    }
    // The descriptors open for releases stay within their share of the
    // process's limit, those being closed included.
    static const int most = std::clamp(static_cast<int>(ReleaseDescriptors()) - kReleaseThreads, 1, kReleaseQueue);
    while (releases.waiting == most) pthread_cond_wait(&releaseDone, &releaseLock);
    releases.fds[releases.waiting++] = fd;
    pthread_cond_signal(&releaseQueued);
    pthread_mutex_unlock(&releaseLock);
}

bool FinishReleases() {
    pthread_mutex_lock(&releaseLock);
    bool pending = releases.waiting > 0 || releases.closing > 0;
    while (releases.waiting > 0 || releases.closing > 0) pthread_cond_wait(&releaseDone, &releaseLock);
    pthread_mutex_unlock(&releaseLock);
    return pending;
}

}  // namespace platform::posix
