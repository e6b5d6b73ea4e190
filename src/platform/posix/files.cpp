// Copy, attributes, delete, and the checks a move relies on.
//
// A copy writes into a hidden temporary file beside the destination and
// renames it into place, so a destination name never holds a partial file
// and a failed copy leaves an existing destination as it was.  The data is
// moved by copy_file_range where the kernel offers it (no user-space
// buffer), else by read and write.  Durability is a separate step
// (MakeDurable), so a copy run that deletes nothing flushes nothing and a
// move can make a whole batch durable at once.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unistd.h>
#include <vector>

#include "platform/fault.h"
#include "platform/posix/posix.h"

namespace platform {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::size_t kFlushOneByOne = 4;
constexpr int kTemporaryNameTries = 100;  // names left by killed runs of the same process id are passed over  // up to this many files, flush each rather than the file system

bool IsReadOnly(mode_t mode) { return (mode & S_IWUSR) == 0; }

std::string ParentOf(const std::string& host) {
    std::size_t slash = host.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : host.substr(0, slash);
}

bool CopyByRange(int in, int out, off_t size) {
    off_t left = size;
    while (left > 0) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 && left == 0;
        left -= n;
    }
    return true;
}

bool CopyByReadWrite(int in, int out) {
    static char buffer[kCopyBuffer];
    if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) != 0) return false;
    for (;;) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                if (put == 0) errno = ENOSPC;
                return false;
            }
            done += put;
        }
    }
}

bool CopyData(int in, int out, off_t size) {
    if (CopyByRange(in, out, size)) return true;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF) return false;
    return CopyByReadWrite(in, out);
}

// The permission bits a new file does not get from its creation mode.
mode_t CreationMask() {
    static mode_t mask = 0;
    static bool known = false;
    if (!known) {
        mask = ::umask(0);
        ::umask(mask);
        known = true;
    }
    return mask;
}

// A name for a hidden temporary file in dir.
std::string TemporaryName(const std::string& dir) {
    static const long pid = static_cast<long>(::getpid());
    static unsigned counter = 0;
    char name[48];
    std::snprintf(name, sizeof name, "/.kelvor-%ld-%u", pid, counter++);
    return dir + name;
}

// A new hidden file in dir, created with the source's permissions so that
// most copies need no separate chmod; its name comes back in temp.
int CreateTemporary(const std::string& dir, mode_t mode, std::string* temp) {
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        *temp = TemporaryName(dir);
        int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The source's data, permissions and times into out.
bool FillCopy(int in, int out, const struct stat& st) {
    mode_t mode = st.st_mode & 07777;
    bool chmodNeeded = (mode & 07000) != 0 || (mode & CreationMask()) != 0;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    return CopyData(in, out, st.st_size) && (!chmodNeeded || ::fchmod(out, mode) == 0) && ::futimens(out, times) == 0;
}

// Closes a finished copy; false, with the last error set from err or the
// close, when either failed.
bool CloseCopy(int out, bool ok, int err, const std::string& dest) {
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) posix::SetErrorFromErrno(err, dest);
    return ok;
}

// Writes the source's data, times and permissions into a new temporary
// file in the destination's directory; its name comes back in temp.
bool WriteTemporaryCopy(int in, const struct stat& st, const std::string& dest, std::string* temp) {
    int out = CreateTemporary(ParentOf(dest), st.st_mode, temp);
    if (out < 0) {
        // A missing destination directory is "path not found" (3).
        posix::SetErrorFromErrno(errno == ENOENT ? ENOTDIR : errno, dest);
        return false;
    }
    bool ok = FillCopy(in, out, st);
    if (!CloseCopy(out, ok, errno, dest)) {
        ::unlink(temp->c_str());
        return false;
    }
    return true;
}

// Windows refuses to replace a read-only file or a directory.
bool DestinationRefuses(const std::string& dest, bool failIfExists) {
    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0) return false;
    if (failIfExists) {
        SetLastError(ERROR_FILE_EXISTS);
        return true;
    }
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && IsReadOnly(st.st_mode))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return true;
    }
    return false;
}

// The no-replace rename is tried first, so the common case of a new file
// needs no look at the destination beforehand.
bool PutInPlace(const std::string& temp, const std::string& dest, bool failIfExists) {
    int rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && !failIfExists && (errno == EEXIST || errno == EINVAL)) {
        if (DestinationRefuses(dest, false)) {
            ::unlink(temp.c_str());
            return false;
        }
        rc = ::rename(temp.c_str(), dest.c_str());
    }
    if (rc == 0) return true;
    int err = errno;
    ::unlink(temp.c_str());
    posix::SetErrorFromErrno(err, dest);
    return false;
}

// Gives the unnamed file fd the name "name" in the directory dirFd; false
// with errno set.  Linking the descriptor itself needs a capability that
// root has; without it the descriptor is reached through /proc.
bool LinkIn(int fd, int dirFd, const char* name) {
    static bool emptyPathWorks = true;
    if (emptyPathWorks) {
        if (::linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT) return false;
        emptyPathWorks = false;
    }
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self, dirFd, name, AT_SYMLINK_FOLLOW) == 0;
}

// An existing destination is replaced through a temporary name.
bool ReplaceWithUnnamed(int fd, const std::string& dest) {
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        std::string temp = TemporaryName(ParentOf(dest));
        if (LinkIn(fd, AT_FDCWD, temp.c_str())) return PutInPlace(temp, dest, false);
        if (errno != EEXIST) break;
    }
    posix::SetErrorFromErrno(errno, dest);
    return false;
}

// The directory the last copy went to, kept open: most copies land beside
// the one before, and naming a file against the open directory spares a
// walk of the whole path.  A directory removed meanwhile takes no new
// names, so a copy into it fails rather than vanish.
struct OpenDirectory {
    std::string path;
    int fd;
};

OpenDirectory lastDirectory = {{}, -1};

void ForgetDestinationDirectory() {
    if (lastDirectory.fd >= 0) ::close(lastDirectory.fd);
    lastDirectory = {{}, -1};
}

int OpenDestinationDirectory(const std::string& dir) {
    if (lastDirectory.fd >= 0 && lastDirectory.path == dir) return lastDirectory.fd;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    ForgetDestinationDirectory();
    lastDirectory = {dir, fd};
    return fd;
}

// In a copy run a copy is written into an unnamed file of the destination's
// directory and linked in under its name once complete: no temporary name
// is made for a new file, a killed run leaves none behind, and the link
// never replaces a file that appeared meanwhile.  *done stays false where
// the file system or /proc does not offer this; the named temporary file
// is used then.
bool CopyUnnamed(int in, const struct stat& st, const std::string& dest, bool failIfExists, bool* done) {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    *done = false;
    if (!available) return false;
    int dir = OpenDestinationDirectory(ParentOf(dest));
    if (dir < 0) return false;
    int out = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        // Perhaps the directory was removed: the next copy opens it anew.
        ForgetDestinationDirectory();
        return false;
    }
    *done = true;
    bool ok = FillCopy(in, out, st);
    int err = errno;
    if (ok && !LinkIn(out, dir, dest.c_str() + dest.find_last_of('/') + 1)) {
        err = errno;
        if (err == EEXIST && failIfExists) {
            ::close(out);
            SetLastError(ERROR_FILE_EXISTS);
            return false;
        }
        if (err != EEXIST) ok = false;
        else if (!ReplaceWithUnnamed(out, dest)) {
            ::close(out);
            return false;
        }
    }
    return CloseCopy(out, ok, err, dest);
}

// A copy made while copies are held: complete in temp, its own name given
// only by PublishHeld, after its data is durable.
struct HeldCopy {
    std::string temp;
    bool failIfExists;
};

bool holdCopies = false;
std::unordered_map<std::string, HeldCopy> held;  // by destination host path

// With failIfExists an existing destination is refused before any data is
// copied; other refusals are found when the rename meets one, or for a
// held copy here, so that the copy fails now as it would unheld.
bool CopyOpenFile(int in, const struct stat& st, const std::string& dest, bool failIfExists) {
    std::string temp;
    if ((failIfExists || holdCopies) && DestinationRefuses(dest, failIfExists)) return false;
    bool done = false;
    if (!holdCopies) {
        bool ok = CopyUnnamed(in, st, dest, failIfExists, &done);
        if (done) return ok;
    }
    if (!WriteTemporaryCopy(in, st, dest, &temp)) return false;
    if (!holdCopies) return PutInPlace(temp, dest, failIfExists);
    held[dest] = {temp, failIfExists};
    return true;
}

// fdatasync for a file, fsync for a directory.
bool FlushPath(const std::string& host, bool directory) {
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return false;
    bool ok = (directory ? ::fsync(fd) : ::fdatasync(fd)) == 0;
    ::close(fd);
    return ok;
}

bool FlushOne(const std::string& host) { return FlushPath(host, false) && FlushPath(ParentOf(host), true); }

// One syncfs for each file system the files' directories lie on.
bool FlushFileSystems(const std::string* hosts, std::size_t count) {
    std::set<dev_t> done;
    for (std::size_t i = 0; i < count; ++i) {
        std::string dir = ParentOf(hosts[i]);
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0) return false;
        if (!done.insert(st.st_dev).second) continue;
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = ::syncfs(fd) == 0;
        ::close(fd);
        if (!ok) return false;
    }
    return true;
}

DWORD FlushFailure() {
    posix::SetErrorFromErrno(errno == 0 ? EIO : errno);
    return GetLastError();
}

// Held copies get their names in three steps, each complete before the
// next: their data made durable, the renames, the renames made durable.
// A power cut at any point leaves every name either absent or over
// complete data.  On failure the last error is the first failure's and
// every copy not yet renamed is gone; its source was never deleted.
bool PublishHeld() {
    if (held.empty()) return true;
    std::vector<std::string> dests, temps;
    std::vector<bool> failIfExists;
    for (const auto& [dest, copy] : held) {
        dests.push_back(dest);
        temps.push_back(copy.temp);
        failIfExists.push_back(copy.failIfExists);
    }
    held.clear();
    bool ok = true;
    if (temps.size() <= kFlushOneByOne) {
        for (const std::string& temp : temps) ok = FlushPath(temp, false) && ok;
    } else {
        ok = FlushFileSystems(temps.data(), temps.size());
    }
    DWORD error = ERROR_SUCCESS;
    if (!ok) error = FlushFailure();
    std::set<std::string> dirs;
    for (std::size_t i = 0; i < dests.size(); ++i) {
        if (error != ERROR_SUCCESS) {
            ::unlink(temps[i].c_str());
            continue;
        }
        if (PutInPlace(temps[i], dests[i], failIfExists[i])) dirs.insert(ParentOf(dests[i]));
        else error = GetLastError();
    }
    if (dirs.size() <= kFlushOneByOne) {
        for (const std::string& dir : dirs) ok = FlushPath(dir, true) && ok;
    } else {
        ok = FlushFileSystems(dests.data(), dests.size()) && ok;
    }
    if (error == ERROR_SUCCESS && !ok) error = FlushFailure();
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

// A held copy is given its name before anything else looks at or changes
// that name, so every call sees the destination the copy made.
bool PublishIfHeld(const std::string& host) {
    if (held.find(host) == held.end()) return true;
    return PublishHeld();
}

// Closing the last reference to a deleted file frees its blocks, and on a
// disk mounted with discard waits for the device to drop them: far longer
// than the unlink itself.  A file with blocks is therefore held open across
// its unlink and closed by helper threads, so the run goes on with the next
// file meanwhile; its name is gone when DeleteFileA returns, as before.
constexpr int kReleaseThreads = 4;
constexpr int kReleaseQueue = 64;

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
        ::close(fd);
        pthread_mutex_lock(&releaseLock);
        --releases.closing;
        pthread_cond_signal(&releaseDone);
    }
}

// Hands fd to the helpers; closes it here when no helper can be started.
void CloseLater(int fd) {
    pthread_mutex_lock(&releaseLock);
    pthread_t thread;
    if (releases.threads < kReleaseThreads && pthread_create(&thread, nullptr, CloseReleasedFiles, nullptr) == 0) {
        pthread_detach(thread);
        ++releases.threads;
    }
    if (releases.threads == 0) {
        pthread_mutex_unlock(&releaseLock);
        ::close(fd);
        return;
    }
    while (releases.waiting == kReleaseQueue) pthread_cond_wait(&releaseDone, &releaseLock);
    releases.fds[releases.waiting++] = fd;
    pthread_cond_signal(&releaseQueued);
    pthread_mutex_unlock(&releaseLock);
}

// A deleted file still holding blocks, open for CloseLater; -1 otherwise.
int HoldForRelease(const std::string& host, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_blocks == 0) return -1;
    return ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// The test seam's way to change a source after its copy was taken, as a
// user still writing to it would.
void ChangeSourceForTest(const std::string& source) {
    DWORD unused = 0;
    if (!InjectFault("ChangeSourceAfterCopy", &unused)) return;
    int fd = ::open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t written = ::write(fd, "+", 1);
    (void)written;
    ::close(fd);
}

}  // namespace

namespace posix {
void DiscardHeld() {
    for (const auto& [dest, copy] : held) ::unlink(copy.temp.c_str());
    held.clear();
}

bool FinishReleases() {
    pthread_mutex_lock(&releaseLock);
    bool pending = releases.waiting > 0 || releases.closing > 0;
    while (releases.waiting > 0 || releases.closing > 0) pthread_cond_wait(&releaseDone, &releaseLock);
    pthread_mutex_unlock(&releaseLock);
    return pending;
}
}  // namespace posix

BOOL CopyFileA(const char* existing, const char* newFile, BOOL failIfExists) {
    std::string source, dest;
    if (posix::Faulted("CopyFileA") || !posix::ToHostPath(existing, &source) || !posix::ToHostPath(newFile, &dest) ||
        !PublishIfHeld(dest))
        return 0;
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        posix::SetErrorFromErrno(errno, source);
        return 0;
    }
    struct stat st;
    bool ok = ::fstat(in, &st) == 0;
    if (!ok) posix::SetErrorFromErrno(errno, source);
    else if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = false;
    }
    ok = ok && CopyOpenFile(in, st, dest, failIfExists);
    // Space that deleted files still hold comes back once their closes are done.
    if (!ok && GetLastError() == ERROR_DISK_FULL && posix::FinishReleases() && ::lseek(in, 0, SEEK_SET) == 0)
        ok = CopyOpenFile(in, st, dest, failIfExists);
    ::close(in);
    if (ok) ChangeSourceForTest(source);
    return ok ? 1 : 0;
}

BOOL SetFileAttributesA(const char* path, DWORD attributes) {
    std::string host;
    if (posix::Faulted("SetFileAttributesA") || !posix::ToHostPath(path, &host)) return 0;
    // A held copy takes its permissions with it when it gets its name.
    auto copy = held.find(host);
    if (copy != held.end()) host = copy->second.temp;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) {
        posix::SetErrorFromErrno(errno, host);
        return 0;
    }
    if (S_ISLNK(st.st_mode)) return 1;  // a link has no permissions of its own
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~static_cast<mode_t>(0222) : mode | S_IWUSR;
    if (::chmod(host.c_str(), mode) != 0) {
        posix::SetErrorFromErrno(errno, host);
        return 0;
    }
    return 1;
}

BOOL DeleteFileA(const char* path) {
    std::string host;
    if (posix::Faulted("DeleteFileA") || !posix::ToHostPath(path, &host) || !PublishIfHeld(host)) return 0;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) {
        posix::SetErrorFromErrno(errno, host);
        return 0;
    }
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && IsReadOnly(st.st_mode))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    int held = HoldForRelease(host, st);
    if (::unlink(host.c_str()) != 0) {
        int err = errno;
        if (held >= 0) ::close(held);
        posix::SetErrorFromErrno(err, host);
        return 0;
    }
    if (held >= 0) CloseLater(held);
    return 1;
}

BOOL GetPathAttributes(const char* path, WIN32_FILE_ATTRIBUTE_DATA* out) {
    std::string host;
    if (posix::Faulted("GetPathAttributes") || !posix::ToHostPath(path, &host) || !PublishIfHeld(host)) return 0;
    WIN32_FIND_DATAA record;
    std::size_t slash = host.find_last_of('/');
    std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
    // A destination beside the last copy is looked up in its open directory.
    bool besideLastCopy = slash != std::string::npos && lastDirectory.fd >= 0 &&
                          host.compare(0, slash, lastDirectory.path) == 0 && slash == lastDirectory.path.size();
    bool found = besideLastCopy ? posix::FillRecordAt(lastDirectory.fd, name, &record)
                                : posix::FillRecordFor(host, name, &record);
    if (!found) {
        posix::SetErrorFromErrno(errno, host);
        return 0;
    }
    out->dwFileAttributes = record.dwFileAttributes;
    out->ftCreationTime = record.ftCreationTime;
    out->ftLastAccessTime = record.ftLastAccessTime;
    out->ftLastWriteTime = record.ftLastWriteTime;
    out->nFileSizeHigh = record.nFileSizeHigh;
    out->nFileSizeLow = record.nFileSizeLow;
    return 1;
}

void HoldCopiesUntilDurable(bool hold) { holdCopies = hold; }

BOOL MakeDurable(const std::string* paths, std::size_t count) {
    if (posix::Faulted("MakeDurable")) return 0;
    // While copies are held, every copy is held until here or was given
    // its name durably already.
    if (holdCopies) return PublishHeld() ? 1 : 0;
    std::vector<std::string> hosts(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!posix::ToHostPath(paths[i].c_str(), &hosts[i])) return 0;
    bool ok = true;
    if (count <= kFlushOneByOne) {
        for (const std::string& host : hosts) ok = FlushOne(host) && ok;
    } else {
        ok = FlushFileSystems(hosts.data(), count);
    }
    if (!ok) FlushFailure();
    return ok ? 1 : 0;
}

int SameFile(const char* a, const char* b) {
    std::string x, y;
    if (!posix::ToHostPath(a, &x) || !posix::ToHostPath(b, &y) || !PublishIfHeld(x) || !PublishIfHeld(y)) return -1;
    struct stat sa, sb;
    if (::lstat(x.c_str(), &sa) != 0 || ::lstat(y.c_str(), &sb) != 0) return -1;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
}

bool GetLocationKey(const char* path, std::string* key) {
    std::string host;
    char resolved[PATH_MAX];
    if (!posix::ToHostPath(path, &host)) return false;
    if (::realpath(host.c_str(), resolved) == nullptr) {
        posix::SetErrorFromErrno(errno, host);
        return false;
    }
    key->assign(resolved);
    for (char& c : *key)
        if (c == '/') c = '\\';
    return true;
}

bool NamesFoldCase() { return false; }

}  // namespace platform
