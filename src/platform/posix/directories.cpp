// The current directory and directory creation.  The current directory
// is named through the drive map (drives.cpp); below the run's trees a
// directory is entered and made through its parent's handle, never
// through a link.  A directory made to mirror a source directory takes no
// more rights than it has.
#include <cerrno>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform {

namespace {

// Below the run's trees a directory is entered by its handle, never
// through a link; false with errno set.
bool Enter(const posix::Located& at, const std::string& host) {
    if (at.dir == AT_FDCWD) return posix::sys.chdir(host.c_str()) == 0;
    int fd = posix::sys.openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    bool entered = fd >= 0 && posix::sys.fchdir(fd) == 0;
    int err = errno;
    if (fd >= 0) posix::sys.close(fd);
    errno = err;
    return entered;
}

}  // namespace

DWORD GetCurrentDirectoryA(DWORD length, char* buffer) {
    char host[PATH_MAX];
    if (posix::sys.getcwd(host, sizeof host) == nullptr) {
        posix::SetErrorFromErrno(errno);
        return 0;
    }
    std::string drive;
    if (!posix::ToDrivePath(host, &drive)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    // As on Windows: a buffer too small gets nothing and the size it needs.
    if (drive.size() + 1 > length) return static_cast<DWORD>(drive.size() + 1);
    drive.copy(buffer, drive.size());
    buffer[drive.size()] = '\0';
    return static_cast<DWORD>(drive.size());
}

BOOL SetCurrentDirectoryA(const char* path) {
    std::string host;
    if (Faulted("SetCurrentDirectoryA") || !posix::ToHostPath(path, &host)) return 0;
    posix::Located at;
    bool entered = posix::Locate(host, &at) && Enter(at, host);
    if (!entered) {
        posix::SetErrorFromErrno(errno, host);
        return 0;
    }
    return 1;
}

BOOL CreateDirectoryA(const char* path, void*) {
    std::string host;
    if (Faulted("CreateDirectoryA") || !posix::ToHostPath(path, &host)) return 0;
    posix::Located at;
    if (!posix::Locate(host, &at) || posix::sys.mkdirat(at.dir, at.name.c_str(), 0777) != 0) {
        posix::SetErrorFromErrno(errno == EEXIST ? 0 : errno, host);
        if (errno == EEXIST) SetLastError(ERROR_ALREADY_EXISTS);
        return 0;
    }
    posix::NoteDirectoryMade(host);
    return 1;
}

namespace posix {
namespace {

// Directories made with the owner's rwx added, by host path, and the bits
// each is to have.
std::vector<std::pair<std::string, mode_t>> narrowedLater;

// The template's descriptor and status; -1 when it cannot be looked at.
int OpenTemplate(const char* path, struct stat* st) {
    std::string host;
    Located at;
    if (!ToHostPath(path, &host) || !Locate(host, &at)) return -1;
    int fd = sys.openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0 && sys.fstat(fd, st) == 0) return fd;
    if (fd >= 0) sys.close(fd);
    return -1;
}

}  // namespace

void NarrowDirectoriesMade() {
    for (const auto& [host, mode] : narrowedLater) {
        Located at;
        int fd = Locate(host, &at) ? sys.openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0)
                                   : -1;
        if (fd < 0) continue;
        sys.fchmod(fd, mode);
        sys.close(fd);
    }
    narrowedLater.clear();
}

}  // namespace posix

// Made with the owner's bits only, so that nobody else can enter it before
// it has the template's owner and rights; a template that cannot be looked
// at leaves it so.
BOOL CreateDirectoryExA(const char* templateDirectory, const char* newDirectory, void*) {
    std::string host;
    if (Faulted("CreateDirectoryExA") || !posix::ToHostPath(newDirectory, &host)) return 0;
    posix::Located at;
    if (!posix::Locate(host, &at) || posix::sys.mkdirat(at.dir, at.name.c_str(), S_IRWXU) != 0) {
        posix::SetErrorFromErrno(errno == EEXIST ? 0 : errno, host);
        if (errno == EEXIST) SetLastError(ERROR_ALREADY_EXISTS);
        return 0;
    }
    posix::NoteDirectoryMade(host);
    struct stat st;
    int in = posix::OpenTemplate(templateDirectory, &st);
    int out = in < 0 ? -1 : posix::sys.openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    mode_t mode = S_IRWXU;
    bool filled = out >= 0 && posix::FillDirectory(in, out, st, &mode);
    int err = errno;
    if (out >= 0) posix::sys.close(out);
    if (in >= 0) posix::sys.close(in);
    if (in >= 0 && !filled) {
        posix::SetErrorFromErrno(err, host);
        return 0;
    }
    if ((mode & S_IRWXU) != S_IRWXU) posix::narrowedLater.emplace_back(host, mode);
    return 1;
}

}  // namespace platform
