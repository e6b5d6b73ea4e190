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
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/fault.h"
#include "platform/posix/posix.h"

namespace platform {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::size_t kFlushOneByOne = 4;  // up to this many files, flush each rather than the file system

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

// Writes the source's data, times and permissions into a new temporary
// file in the destination's directory; its name comes back in temp.
bool WriteTemporaryCopy(int in, const struct stat& st, const std::string& dest, std::string* temp) {
    std::string dir = ParentOf(dest);
    struct stat dirStat;
    if (::stat(dir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode)) {
        posix::SetErrorFromErrno(ENOTDIR, dest);  // a missing destination directory: 3
        return false;
    }
    *temp = dir + "/.kelvor-XXXXXX";
    int out = ::mkostemp(temp->data(), O_CLOEXEC);
    if (out < 0) {
        posix::SetErrorFromErrno(errno, dest);
        return false;
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    bool ok = CopyData(in, out, st.st_size) && ::fchmod(out, st.st_mode & 07777) == 0 &&
              ::futimens(out, times) == 0;
    int err = errno;
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp->c_str());
        posix::SetErrorFromErrno(err, dest);
    }
    return ok;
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

bool PutInPlace(const std::string& temp, const std::string& dest, bool failIfExists) {
    int rc = failIfExists ? ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE)
                          : ::rename(temp.c_str(), dest.c_str());
    if (rc == 0) return true;
    int err = errno;
    ::unlink(temp.c_str());
    posix::SetErrorFromErrno(err, dest);
    return false;
}

bool FlushOne(const std::string& host) {
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fdatasync(fd) == 0;
    ::close(fd);
    int dir = ::open(ParentOf(host).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    ok = ::fsync(dir) == 0 && ok;
    ::close(dir);
    return ok;
}

// One syncfs for each file system the files lie on.
bool FlushFileSystems(const std::string* hosts, std::size_t count) {
    std::set<dev_t> done;
    for (std::size_t i = 0; i < count; ++i) {
        struct stat st;
        if (::stat(hosts[i].c_str(), &st) != 0) return false;
        if (!done.insert(st.st_dev).second) continue;
        int fd = ::open(ParentOf(hosts[i]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = ::syncfs(fd) == 0;
        ::close(fd);
        if (!ok) return false;
    }
    return true;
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

BOOL CopyFileA(const char* existing, const char* newFile, BOOL failIfExists) {
    std::string source, dest;
    if (posix::Faulted("CopyFileA") || !posix::ToHostPath(existing, &source) || !posix::ToHostPath(newFile, &dest))
        return 0;
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        posix::SetErrorFromErrno(errno, source);
        return 0;
    }
    struct stat st;
    std::string temp;
    bool ok = ::fstat(in, &st) == 0;
    if (!ok) posix::SetErrorFromErrno(errno, source);
    else if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = false;
    }
    ok = ok && !DestinationRefuses(dest, failIfExists) && WriteTemporaryCopy(in, st, dest, &temp) &&
         PutInPlace(temp, dest, failIfExists);
    ::close(in);
    if (ok) ChangeSourceForTest(source);
    return ok ? 1 : 0;
}

BOOL SetFileAttributesA(const char* path, DWORD attributes) {
    std::string host;
    if (posix::Faulted("SetFileAttributesA") || !posix::ToHostPath(path, &host)) return 0;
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
    if (posix::Faulted("DeleteFileA") || !posix::ToHostPath(path, &host)) return 0;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) {
        posix::SetErrorFromErrno(errno, host);
        return 0;
    }
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && IsReadOnly(st.st_mode))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (::unlink(host.c_str()) != 0) {
        posix::SetErrorFromErrno(errno, host);
        return 0;
    }
    return 1;
}

BOOL GetPathAttributes(const char* path, WIN32_FILE_ATTRIBUTE_DATA* out) {
    std::string host;
    if (posix::Faulted("GetPathAttributes") || !posix::ToHostPath(path, &host)) return 0;
    WIN32_FIND_DATAA record;
    std::size_t slash = host.find_last_of('/');
    std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
    if (!posix::FillRecordFor(host, name, &record)) {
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

BOOL MakeDurable(const std::string* paths, std::size_t count) {
    if (posix::Faulted("MakeDurable")) return 0;
    std::vector<std::string> hosts(count);
    for (std::size_t i = 0; i < count; ++i)
        if (!posix::ToHostPath(paths[i].c_str(), &hosts[i])) return 0;
    bool ok = true;
    if (count <= kFlushOneByOne) {
        for (const std::string& host : hosts) ok = FlushOne(host) && ok;
    } else {
        ok = FlushFileSystems(hosts.data(), count);
    }
    if (!ok) posix::SetErrorFromErrno(errno == 0 ? EIO : errno);
    return ok ? 1 : 0;
}

int SameFile(const char* a, const char* b) {
    std::string x, y;
    if (!posix::ToHostPath(a, &x) || !posix::ToHostPath(b, &y)) return -1;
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
