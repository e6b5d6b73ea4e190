// The delete that ends a move: the source goes only if it is still the
// file whose data was copied, and never by a name that another file may
// have taken since it was checked.
//
// 1. The source is opened (never following a link, never waiting on a
//    FIFO; a symbolic link as the link itself) and checked through that
//    descriptor: the identity, change time, size and last-write time of
//    what was copied.
// 2. It is renamed aside, without replace, to a name of the program's own
//    in its directory.  An editor's save that put a new file at the name
//    after step 1 is found next: the new file goes back under its name,
//    or, where yet another took the name meanwhile, under a visible name
//    of its own that the report gives.  A save after step 2 finds the
//    name free and keeps it.
// 3. The file set aside is checked to be the one of step 1, with the size
//    and last-write time of what was copied (the rename may have moved its
//    change time), and its copy is seen once more under its name at the
//    destination, another file than the one set aside: where the two were
//    one file reached two ways, the name went with the source.  Where its times cannot show a rewrite (it was last
//    written within its file system's clock grain before its copy began:
//    HeldCopy::recent), its data is compared with the copy's at the
//    destination.  Only now: a writer that rewrote it in place under its
//    name did so before step 2, and so before this look.  A file that
//    fails goes back as in step 2.
// 4. The name set aside is removed.  A process killed between 2 and 4
//    leaves the source under that name, which no run removes: its copy may
//    be complete at the destination, but only a person can tell.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "platform/common/temporary_name.h"
#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform {
namespace {

constexpr std::size_t kCompareBlock = 1 << 16;
constexpr int kKeptNameTries = 10;
constexpr char kKeptSuffix[] = ".kept";

// Reads up to size bytes; the count, or -1 with errno set.
ssize_t ReadFully(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = posix::sys.read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

namespace posix {

bool SameBytes(int a, int b) {
    static thread_local std::unique_ptr<char[]> buffers(new char[2 * kCompareBlock]);
    char* x = buffers.get();
    char* y = x + kCompareBlock;
    if (posix::sys.lseek(a, 0, SEEK_SET) != 0 || posix::sys.lseek(b, 0, SEEK_SET) != 0) return false;
    for (;;) {
        ssize_t gotA = ReadFully(a, x, kCompareBlock), gotB = ReadFully(b, y, kCompareBlock);
        if (gotA < 0 || gotB < 0) return false;
        if (gotA != gotB || std::memcmp(x, y, static_cast<std::size_t>(gotA)) != 0) {
            errno = 0;
            return false;
        }
        if (gotA == 0) return true;
    }
}

// As CopyStillThere and DataAsCopied read.
bool DeleteReadsCopy(const HeldCopy& copy) { return copy.share || copy.recent; }

}  // namespace posix

namespace {

// The text of the source link open as source and of its copy at its name
// are the same.
bool TextAsCopied(int source, const HeldCopy& copy) {
    std::string host, was, is;
    posix::Located at;
    if (!posix::ToHostPath(copy.destPath.c_str(), &host)) return false;
    if (!posix::ReadLinkAt(source, "", &was) || !posix::Locate(host, &at) ||
        !posix::ReadLinkAt(at.dir, at.name.c_str(), &is)) {
        posix::SetErrorFromErrno(errno, host);
        return false;
    }
    if (was == is) return true;
    SetLastError(ERROR_FILE_INVALID);
    return false;
}

// Step 3's comparison: false, last error set, when the copy at its name
// differs or cannot be read.
bool DataAsCopied(int source, const struct stat& st, const HeldCopy& copy) {
    if (S_ISLNK(st.st_mode)) return TextAsCopied(source, copy);
    std::string host;
    posix::Located at;
    if (!posix::ToHostPath(copy.destPath.c_str(), &host)) return false;
    int dest = posix::Locate(host, &at)
                   ? posix::sys.openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0)
                   : -1;
    bool same = dest >= 0 && posix::SameBytes(source, dest);
    int err = errno;
    if (dest >= 0) posix::sys.close(dest);
    if (same) return true;
    if (dest < 0 || err != 0) posix::SetErrorFromErrno(err, host);
    else SetLastError(ERROR_FILE_INVALID);
    return false;
}

// Step 1: false, last error set, when the file must stay.
bool StillAsCopied(const struct stat& st, const HeldCopy& copy, DWORD sizeHigh, DWORD sizeLow,
                   const FILETIME& lastWrite) {
    const FileIdentity now = posix::IdentityOf(st);
    const FILETIME written = posix::FileTimeFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Only a regular file has a size of its own (as the listing shows).
    const auto size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (!(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) || !SameIdentity(now, copy.source) ||
        CompareFileTime(&now.changeTime, &copy.source.changeTime) != 0 || (size >> 32) != sizeHigh ||
        static_cast<DWORD>(size) != sizeLow || CompareFileTime(&written, &lastWrite) != 0) {
        SetLastError(ERROR_FILE_INVALID);
        return false;
    }
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// The test seam's other programs, at the moment between the check of a
// source and its setting aside: an editor saving a new version over it by
// rename, or a writer rewriting its first byte in place.
void ActForTest(int dir, const std::string& name) {
    if (SeamActs("RewriteSourceBeforeDelete")) {
        int fd = posix::sys.openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd >= 0) {
            ssize_t written = posix::sys.write(fd, "#", 1);
            (void)written;
            posix::sys.close(fd);
        }
    }
    if (!SeamActs("ReplaceSourceBeforeDelete")) return;
    std::string saved = name + ".saving";
    int fd = posix::sys.openat(dir, saved.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = posix::sys.write(fd, "saved", 5);
    (void)written;
    posix::sys.close(fd);
    posix::sys.renameat2(dir, saved.c_str(), dir, name.c_str(), 0);
}

// The test seam's second mount: at the moment the source is set aside,
// its copy's name goes as well, as it does where source and destination
// are one share's file reached through two mounts.
void AliasForTest(const HeldCopy& copy) {
    std::string host;
    posix::Located at;
    if (!SeamActs("DestinationGoesWithSource") || !posix::ToHostPath(copy.destPath.c_str(), &host) ||
        !posix::Locate(host, &at))
        return;
    posix::sys.unlinkat(at.dir, at.name.c_str(), 0);
}

// The file set aside is not the source: it goes back to its name, or, if
// that was taken too, to a visible name beside it, given in *keptAs.
void PutBack(int dir, const std::string& aside, const std::string& name, const std::string& existing,
             std::string* keptAs) {
    if (posix::RenameIfFree(dir, aside, name)) return;
    std::string left = aside;
    for (int attempt = 0; attempt < kKeptNameTries; ++attempt) {
        // Appended piece by piece: GCC 12 warns falsely on a chain of string additions.
        std::string kept = name;
        kept.append(kKeptSuffix);
        if (attempt != 0) kept.append("-").append(std::to_string(attempt));
        if (!posix::RenameIfFree(dir, aside, kept)) continue;
        left = kept;
        break;
    }
    *keptAs = existing.substr(0, existing.find_last_of("\\/") + 1) + left;
}

// Whether a and b, on two shares, may be one file reached two ways, as
// one server's file shows through two mounts of one client, which may
// answer from what it holds of the file and not see the other's rename:
// the same inode number, size and last-write time.  Only between shares:
// a CIFS client that numbers its files itself can give a copy the number
// of a local source.
bool MayBeOneFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Step 3's look at the destination: with the source set aside, the copy
// still stands under its name and is another file than the one set aside
// (aside, its status now).  Where the two are one file reached two ways
// (a second mount of one share, a bind mount, any alias identities do not
// show), the name at the destination went with the source.  On a share,
// whose lookups may answer from a cache and whose inode numbers may name
// a path, the copy is opened and read: that asks the server.  False,
// last error set, when the copy is not seen so.
bool CopyStillThere(const HeldCopy& copy, int asideDir, const std::string& source, const struct stat& aside) {
    std::string host;
    posix::Located at;
    if (!posix::ToHostPath(copy.destPath.c_str(), &host)) return false;
    if (!posix::Locate(host, &at)) {
        posix::SetErrorFromErrno(errno, host);
        return false;
    }
    // Two mounts of one share by one client may each answer from what it
    // holds (NFS delegations) and never see the other's rename: the mount
    // table tells that the two names are one.
    if (copy.share && posix::SameShareSamePlace(asideDir, source, at.dir, host)) {
        SetLastError(ERROR_FILE_INVALID);
        return false;
    }
    struct stat st;
    bool seen = false;
    if (!copy.share || S_ISLNK(aside.st_mode)) {
        seen = posix::sys.fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    } else {
        int fd = posix::sys.openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        char first;
        seen = fd >= 0 && posix::sys.fstat(fd, &st) == 0 && (st.st_size == 0 || posix::sys.read(fd, &first, 1) == 1);
        int err = errno;
        if (fd >= 0) posix::sys.close(fd);
        errno = err;
    }
    if (!seen) {
        posix::SetErrorFromErrno(errno, host);
        return false;
    }
    if ((st.st_dev == aside.st_dev && st.st_ino == aside.st_ino) ||
        (copy.share && MayBeOneFile(st, aside) && !posix::KnownLocal(asideDir))) {
        SetLastError(ERROR_FILE_INVALID);
        return false;
    }
    return true;
}

// Step 3 for the file open as fd, whose status at step 1 was st: false,
// last error set, when what was set aside is not that file as copied, or
// its copy is not seen at the destination.
bool AsideAsCopied(int dir, const std::string& aside, int fd, const struct stat& st, const HeldCopy& copy,
                   const std::string& source) {
    // The look at the name set aside is a look at the file open as fd too,
    // where it shows the same identity; on a share whose inode numbers name
    // paths (rclone's), the new name has a number of its own, and the size
    // and last-write time tell.
    struct stat now;
    if (posix::sys.fstatat(dir, aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        (now.st_ino != st.st_ino && posix::KnownLocal(dir)) || now.st_size != st.st_size ||
        now.st_mtim.tv_sec != st.st_mtim.tv_sec || now.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
        SetLastError(ERROR_FILE_INVALID);
        return false;
    }
    return CopyStillThere(copy, dir, source, now) && (!copy.recent || DataAsCopied(fd, now, copy));
}

// Steps 2 to 4 for the file open as fd, whose status is st.
bool SetAsideAndDelete(int dir, const std::string& name, int fd, const struct stat& st, const HeldCopy& copy,
                       const char* existing, std::string* keptAs, const std::string& host) {
    ActForTest(dir, name);
    std::string aside;
    if (!posix::SetAside(dir, name, &aside)) {
        posix::SetErrorFromErrno(errno, host);
        return false;
    }
    ActForTest(dir, name);
    AliasForTest(copy);
    if (!AsideAsCopied(dir, aside, fd, st, copy, host)) {
        SavedError error = SaveLastError();
        PutBack(dir, aside, name, existing, keptAs);
        RestoreLastError(error);
        return false;
    }
    if (posix::sys.unlinkat(dir, aside.c_str(), 0) != 0) {
        int err = errno;
        PutBack(dir, aside, name, existing, keptAs);
        posix::SetErrorFromErrno(err, host);
        return false;
    }
    return true;
}

}  // namespace

BOOL DeleteCopiedSource(const char* existing, const HeldCopy& copy, DWORD sizeHigh, DWORD sizeLow,
                        const FILETIME& lastWrite, std::string* keptAs) {
    std::string host;
    posix::Located at;
    if (Faulted("DeleteCopiedSource") || !posix::ToHostPath(existing, &host)) return 0;
    int fd = posix::Locate(host, &at)
                 ? posix::sys.openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0)
                 : -1;
    // A symbolic link, moved as the link itself, is held by a descriptor
    // of the link.
    if (fd < 0 && errno == ELOOP)
        fd = posix::sys.openat(at.dir, at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        posix::SetErrorFromErrno(errno, host);
        return 0;
    }
    struct stat st;
    bool deleted = false;
    if (posix::sys.fstat(fd, &st) != 0) posix::SetErrorFromErrno(errno, host);
    else
        deleted = StillAsCopied(st, copy, sizeHigh, sizeLow, lastWrite) &&
                  SetAsideAndDelete(at.dir, at.name, fd, st, copy, existing, keptAs, host);
    // The blocks of a file deleted are freed at its last close, which may
    // take long: it is left to the closing threads.
    if (deleted && st.st_nlink == 1 && st.st_blocks != 0) posix::CloseLater(fd);
    else {
        SavedError error = SaveLastError();
        posix::sys.close(fd);
        RestoreLastError(error);
    }
    return deleted ? 1 : 0;
}

}  // namespace platform
