// The current directory and directory creation.  The current directory
// is named through the drive map (drives.cpp); below the run's trees a
// directory is reached, entered and made through its parent's handle,
// never through a link, and one reached or made stays open in the trees
// (trees.cpp) for the levels made below it and the copies made into it.
// A directory made to mirror a source directory takes no more rights than
// it has.
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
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

BOOL ReachDirectory(const char* path) {
    std::string host;
    if (Faulted("ReachDirectory") || !posix::ToHostPath(path, &host)) return 0;
    if (posix::HoldDirectoryAt(host) != nullptr) return 1;
    posix::SetErrorFromErrno(errno, host);
    return 0;
}

namespace {

// Makes the directory host, with the bits of mode, in its directory as
// Locate reaches it (*at); false, last error set, when it cannot be made
// (ERROR_ALREADY_EXISTS where anything stands at its name).
bool MakeDirectory(const std::string& host, mode_t mode, posix::Located* at) {
    bool made = posix::Locate(host, at) && posix::sys.mkdirat(at->dir, at->name.c_str(), mode) == 0;
    int err = made ? 0 : errno;
    // Made or found there: where it was found missing before, it is not.
    if (made || err == EEXIST) posix::ForgetMissingDirectories();
    if (made) {
        posix::NoteDirectoryMade(host);
        return true;
    }
    posix::SetErrorFromErrno(err == EEXIST ? 0 : err, host);
    if (err == EEXIST) SetLastError(ERROR_ALREADY_EXISTS);
    return false;
}

// The directory named at at, never followed if it is a link; below the
// roots it stays open for the lookups that follow.  Null, errno set, when
// it cannot be opened as a directory.
posix::DirectoryHold HoldNamed(const posix::Located& at, const std::string& host) {
    if (at.dir != AT_FDCWD) return posix::HoldDirectoryAt(host);
    int fd = posix::sys.openat(AT_FDCWD, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    return fd < 0 ? nullptr : std::make_shared<const posix::OpenDirectory>(fd);
}

}  // namespace

BOOL CreateDirectoryA(const char* path, void*) {
    std::string host;
    if (Faulted("CreateDirectoryA") || !posix::ToHostPath(path, &host)) return 0;
    posix::Located at;
    return MakeDirectory(host, 0777, &at) ? 1 : 0;
}

// The copies and the trees forget what they keep open: a kept handle of
// the directory would take later copies into a name that is gone.
BOOL RemoveDirectoryA(const char* path) {
    std::string host;
    if (Faulted("RemoveDirectoryA") || !posix::ToHostPath(path, &host)) return 0;
    posix::Located at;
    if (!posix::Locate(host, &at) || posix::sys.unlinkat(at.dir, at.name.c_str(), AT_REMOVEDIR) != 0) {
        posix::SetErrorFromErrno(errno, host);
        return 0;
    }
    posix::ForgetDestinationDirectory();
    posix::ForgetDirectoryMade(host);
    return 1;
}

namespace posix {
namespace {

// Directories made with the owner's rwx added, by host path, and the bits
// each is to have.  A second stop narrows them from the stops' thread
// while the program's thread may be making one: each is made and noted
// under the lock, so none is left with the owner's added bits.
std::mutex narrowing;
std::vector<std::pair<std::string, mode_t>> narrowedLater;

// The template, open, and its status; null when it cannot be looked at.
DirectoryHold OpenTemplate(const char* path, struct stat* st) {
    std::string host;
    Located at;
    if (!ToHostPath(path, &host) || !Locate(host, &at)) return nullptr;
    DirectoryHold dir = HoldNamed(at, host);
    return dir != nullptr && sys.fstat(dir->fd, st) == 0 ? dir : nullptr;
}

}  // namespace

void NarrowDirectoriesMade() {
    std::lock_guard<std::mutex> hold(narrowing);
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
    std::lock_guard<std::mutex> hold(posix::narrowing);
    posix::Located at;
    if (!MakeDirectory(host, S_IRWXU, &at)) return 0;
    struct stat st;
    posix::DirectoryHold in = posix::OpenTemplate(templateDirectory, &st);
    posix::DirectoryHold out = in == nullptr ? nullptr : HoldNamed(at, host);
    mode_t mode = S_IRWXU;
    struct stat made;
    if (in != nullptr && (out == nullptr || !posix::FillDirectory(in->fd, out->fd, st, &mode, &made))) {
        posix::SetErrorFromErrno(errno, host);
        return 0;
    }
    if (in != nullptr) posix::NoteNoLeftovers(made);
    if ((mode & S_IRWXU) != S_IRWXU) posix::narrowedLater.emplace_back(host, mode);
    // A share may take the bits and keep its own.
    if (out != nullptr && !posix::KnownLocal(out->fd)) posix::NoteRightsWidened(out->fd, mode | S_IRWXU);
    return 1;
}

}  // namespace platform
