// Copies held until they are named.
//
// A copy is written into a temporary file of its destination's directory
// (unnamed where the file system allows, see temporary.cpp) and is given
// its name only by PublishCopies (durable.cpp), so a destination name never
// holds a partial file and a failed copy leaves an existing destination as
// it was.  The destination's directory stays open from one copy to the
// next: most copies land beside the one before, and working against the
// open directory spares a walk of the whole path.  A later name of a
// source with several names can be held as a link to the earlier copy
// (LinkToHeld): through that copy's held file, or its name once named.
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"
namespace platform {
namespace {

constexpr std::size_t kMostHeldCopies = 1024;
constexpr rlim_t kDescriptorsWanted = 4096;
constexpr std::size_t kDescriptorsSpared = 64;  // for directories, listings and the sources being read
constexpr char kDefaultAcl[] = "system.posix_acl_default";

bool IsReadOnly(mode_t mode) { return (mode & S_IWUSR) == 0; }

using posix::NameOf;
using posix::ParentOf;

using posix::IdentityOf;

// The directory the last copy went to, and the directories this run has
// put copies into (by device and inode), where leftovers were looked for.
// Copies are made on several threads at once: both are used under one
// lock, and each copy holds its directory open for itself.
struct DestinationDirectory {
    std::string path;         // host path of the open directory
    posix::DirectoryHold dir;  // the directory, open; null when none
    bool inherits;            // it may give new files an ACL of its own (a default ACL)
    bool share;               // its file system is not known to be local (KnownLocal)
};

std::mutex destinationsLock;
// Never destroyed, like the trees' directories (trees.cpp).
DestinationDirectory& lastDirectory = *new DestinationDirectory{{}, nullptr, false, false};
std::set<std::pair<dev_t, ino_t>> cleanedDirectories;

// A share that sends copies to its server only after their close, from a
// cache of its own: its promise is the mount's, as a disk's write cache's
// is the disk's, and the person is told once what a move's delete means
// there.
void NoteUploadsAfterClose(int dir) {
    posix::Mount mount;
    if (!posix::MountOf(dir, &mount) || !posix::UploadsAfterClose(mount)) return;
    posix::Notice("uploads:" + mount.point,
                  "Note: " + posix::MountName(mount) +
                      " sends copies to its server after they are closed: a source is deleted once the mount has "
                      "taken its copy, which the server may not hold yet.\n");
}

// The destination's directory, open; dir null, errno set, when it is
// missing.  keptOpen tells that it was kept open from a copy before.
DestinationDirectory OpenDestinationDirectory(const std::string& path, bool* keptOpen = nullptr) {
    std::lock_guard<std::mutex> lock(destinationsLock);
    // One removed since takes no new file: WriteCopy then forgets it.
    bool kept = lastDirectory.dir != nullptr && lastDirectory.path == path;
    if (keptOpen != nullptr) *keptOpen = kept;
    if (kept) return lastDirectory;
    posix::DirectoryHold dir = posix::HoldDirectoryAt(path);
    if (dir == nullptr) return {path, nullptr, false, false};
    // Unless it surely has none, a copy is cleared of what it inherits.
    bool none = posix::sys.fgetxattr(dir->fd, kDefaultAcl, nullptr, 0) < 0 && (errno == ENODATA || posix::CannotHold(errno));
    lastDirectory = {path, dir, !none, !posix::KnownLocal(dir->fd)};
    if (lastDirectory.share) NoteUploadsAfterClose(dir->fd);
    struct stat st;
    if (posix::sys.fstat(dir->fd, &st) == 0 && cleanedDirectories.insert({st.st_dev, st.st_ino}).second)
        posix::RemoveLeftovers(dir->fd);
    return lastDirectory;
}

// Windows refuses to replace a read-only file or a directory.
bool DestinationRefuses(int dir, const std::string& name, bool failIfExists) {
    struct stat st;
    if (posix::sys.fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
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

// The copy's own identity, by which a later name of its source finds it.
bool NoteMade(int out, HeldCopy* copy) {
    struct stat st;
    if (posix::sys.fstat(out, &st) != 0) return false;
    copy->made = IdentityOf(st);
    return true;
}

// The source's data and all FillCopy keeps into a new temporary file of
// dir; false, last error set, when any of it fails (with *uncreated when
// the temporary file could not even be made).
bool WriteCopy(int in, const struct stat& st, const DestinationDirectory& dir, const std::string& dest,
               HeldCopy* copy, bool* uncreated) {
    int out = posix::CreateTemporary(dir.dir->fd, st.st_mode, &copy->temp);
    *uncreated = out < 0;
    if (out < 0) {
        // Perhaps the directory was removed: it is opened anew next time.
        int err = errno;
        posix::ForgetDestinationDirectory();
        posix::SetErrorFromErrno(posix::DirectoryErrno(err), dest);
        return false;
    }
    copy->file = out;
    copy->share = dir.share;
    copy->times[0] = st.st_atim.tv_sec, copy->times[1] = st.st_atim.tv_nsec;
    copy->times[2] = st.st_mtim.tv_sec, copy->times[3] = st.st_mtim.tv_nsec;
    if (posix::FillCopy(in, out, st, dir.inherits, dir.share) && (st.st_nlink == 1 || NoteMade(out, copy)))
        return true;
    // A source that fails to be read is named in the report.
    copy->unreadable = posix::SourceFailed();
    if (errno == ENODATA) SetLastError(ERROR_FILE_INVALID);
    else posix::SetErrorFromErrno(errno, dest);
    SavedError error = SaveLastError();
    posix::ReleaseCopy(copy, dir.dir->fd);
    RestoreLastError(error);
    return false;
}

// The test seam's ways to change the world between a copy and the naming
// of it, as another process could: a user still writing to the source
// (appending, or rewriting it in place with its size and times put back),
// or a file put at the destination's name.
void ActForTest(const std::string& source, int dir, const std::string& name) {
    posix::Located at;
    if (!posix::Locate(source, &at)) return;
    if (SeamActs("ChangeSourceAfterCopy")) {
        int fd = posix::sys.openat(at.dir, at.name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) return;
        ssize_t written = posix::sys.write(fd, "+", 1);
        (void)written;
        posix::sys.close(fd);
    }
    if (SeamActs("RewriteSourceAfterCopy")) {
        int fd = posix::sys.openat(at.dir, at.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        struct stat st;
        if (fd < 0) return;
        if (posix::sys.fstat(fd, &st) == 0 && st.st_size > 0) {
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            ssize_t written = posix::sys.write(fd, "#", 1);
            (void)written;
            posix::sys.futimens(fd, times);
        }
        posix::sys.close(fd);
    }
    if (SeamActs("PutAtDestinationAfterCopy")) {
        posix::sys.unlinkat(dir, name.c_str(), 0);
        int fd = posix::sys.openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return;
        ssize_t written = posix::sys.write(fd, "appeared", 8);
        (void)written;
        posix::sys.close(fd);
    }
}

// The test seam's way to put a FIFO at a source's name after its listing,
// as anyone who may write into the source tree could.
void PutFifoForTest(const posix::Located& at) {
    if (!SeamActs("FifoAtSourceBeforeCopy")) return;
    posix::sys.unlinkat(at.dir, at.name.c_str(), 0);
    posix::sys.mknodat(at.dir, at.name.c_str(), S_IFIFO | 0644, 0);
}

// False, last error set, when the source cannot be read; *isLink when it
// is a symbolic link, which is copied as the link itself.
bool OpenSource(const std::string& source, int* in, struct stat* st, bool* isLink) {
    posix::Located at;
    if (posix::Locate(source, &at)) PutFifoForTest(at);
    // Never waiting for a writer: a FIFO put at the name would hold the run.
    *in = posix::Locate(source, &at) ? posix::sys.openat(at.dir, at.name.c_str(),
                                                         O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0)
                                     : -1;
    *isLink = *in < 0 && errno == ELOOP;
    if (*in < 0) {
        posix::SetErrorFromErrno(errno, source);
        return false;
    }
    if (posix::sys.fstat(*in, st) != 0) posix::SetErrorFromErrno(errno, source);
    else if (!S_ISREG(st->st_mode)) SetLastError(ERROR_FILE_INVALID);  // not the file listed
    else return true;
    posix::sys.close(*in);
    return false;
}

// A symbolic link is copied as the link itself: the text it holds, under a
// temporary name beside its destination, with its owner and times where
// the file system keeps them.  What it points to is never looked at.
bool CopyLink(const std::string& source, const DestinationDirectory& dir, const std::string& dest, HeldCopy* copy) {
    posix::Located at;
    struct stat before, after;
    std::string text;
    if (!posix::Locate(source, &at) || posix::sys.fstatat(at.dir, at.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
        !posix::ReadLinkAt(at.dir, at.name.c_str(), &text) ||
        posix::sys.fstatat(at.dir, at.name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) {
        posix::SetErrorFromErrno(errno, source);
        return false;
    }
    // The text read is the text of the link listed, unchanged meanwhile.
    FileIdentity was = IdentityOf(before), is = IdentityOf(after);
    if (!S_ISLNK(after.st_mode) || !SameIdentity(was, is) || CompareFileTime(&was.changeTime, &is.changeTime) != 0) {
        SetLastError(ERROR_FILE_INVALID);
        return false;
    }
    int fd = dir.dir->fd;
    if (!posix::MakeTemporaryLink(fd, text, &copy->temp)) {
        // Perhaps the directory was removed, as for a file's copy.
        int err = errno;
        posix::ForgetDestinationDirectory();
        posix::SetErrorFromErrno(posix::DirectoryErrno(err), dest);
        return false;
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    bool kept = posix::sys.fchownat(fd, copy->temp.c_str(), before.st_uid, before.st_gid, AT_SYMLINK_NOFOLLOW) == 0 ||
                posix::CannotOwn(errno);
    kept = kept && (posix::sys.utimensat(fd, copy->temp.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ||
                    posix::CannotHold(errno) || errno == EPERM);
    if (!kept) {
        int err = errno;
        posix::ReleaseCopy(copy, fd);
        posix::SetErrorFromErrno(err, dest);
        return false;
    }
    copy->source = was;
    copy->share = dir.share;
    copy->links = 1;
    copy->recent = posix::WrittenWithinClockGrain(before);
    return true;
}

// The earlier copy, open: a new descriptor of its held file, or the file
// at its name if that is still the copy; -1, last error set, when neither.
int OpenEarlierCopy(const HeldCopy& earlier) {
    if (earlier.file >= 0) {
        int fd = posix::sys.dup(static_cast<int>(earlier.file));
        if (fd < 0) posix::SetErrorFromErrno(errno);
        return fd;
    }
    std::string host;
    posix::Located at;
    if (!posix::ToHostPath(earlier.destPath.c_str(), &host)) return -1;
    int fd = posix::Locate(host, &at)
                 ? posix::sys.openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0)
                 : -1;
    if (fd < 0) {
        posix::SetErrorFromErrno(errno, host);
        return -1;
    }
    struct stat st;
    if (posix::sys.fstat(fd, &st) == 0 && SameIdentity(IdentityOf(st), earlier.made)) return fd;
    SetLastError(ERROR_FILE_INVALID);
    posix::sys.close(fd);
    return -1;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Holds file, another descriptor of the earlier copy, as the copy for
// dest in dir.  An unnamed held file is linked when the batch names it;
// any other gets a temporary name of its own in dir now, which shows that
// the file system holds the link.  Its lock is the earlier held copy's,
// or taken here for a copy already named: shared, since several later
// names may be held at once, and enough to keep other runs from taking
// the temporary name for a leftover.
bool HoldLink(int file, int dir, const HeldCopy& earlier, HeldCopy* copy) {
    if (earlier.file >= 0 && earlier.temp.empty()) return true;
    if ((earlier.file < 0 && posix::sys.flock(file, LOCK_SH | LOCK_NB) != 0) ||
        posix::NameTemporaryAside(file, dir, &copy->temp) != 0) {
        if (errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP || errno == EWOULDBLOCK)
            SetLastError(ERROR_NOT_SUPPORTED);
        else posix::SetErrorFromErrno(errno);
        copy->temp.clear();
        return false;
    }
    return true;
}

// Where a held copy or link is made: the two host paths and the
// destination's directory, open.
struct HeldPlace {
    std::string source;        // the source's host path
    std::string dest;          // the destination's host path
    DestinationDirectory dir;  // its directory, open
    bool keptOpen;             // that directory was kept open from the copy before
};

// The start of a held copy or link: false, last error set, when the
// directory cannot be opened or an existing destination refuses.  A name
// that was free at the comparison is taken only if it still is, at the
// publish; only a file to be replaced is looked at now.
bool OpenHeldPlace(const char* call, const char* existing, BOOL failIfExists, HeldCopy* copy, HeldPlace* at) {
    copy->temp.clear();
    copy->file = -1;
    if (Faulted(call) || !posix::ToHostPath(existing, &at->source) ||
        !posix::ToHostPath(copy->destPath.c_str(), &at->dest))
        return false;
    at->dir = OpenDestinationDirectory(ParentOf(at->dest), &at->keptOpen);
    if (at->dir.dir == nullptr) {
        posix::SetErrorFromErrno(posix::DirectoryErrno(errno), at->dest);
        return false;
    }
    return !(copy->replaces && DestinationRefuses(at->dir.dir->fd, NameOf(at->dest), failIfExists));
}

}  // namespace

BOOL CopyToHeld(const char* existing, BOOL failIfExists, HeldCopy* copy) {
    HeldPlace at;
    copy->unreadable = false;
    if (!OpenHeldPlace("CopyToHeld", existing, failIfExists, copy, &at)) return 0;
    const std::string& source = at.source;
    const std::string& dest = at.dest;
    DestinationDirectory dir = at.dir;
    int in = -1;
    struct stat st;
    NameNextCopy(existing);
    bool isLink = false;
    if (!OpenSource(source, &in, &st, &isLink)) {
        if (isLink) return CopyLink(source, dir, dest, copy) ? 1 : 0;
        copy->unreadable = true;
        return 0;
    }
    copy->source = IdentityOf(st);
    copy->links = static_cast<std::uint32_t>(st.st_nlink);
    copy->recent = posix::WrittenWithinClockGrain(st);
    bool uncreated = false;
    bool ok = WriteCopy(in, st, dir, dest, copy, &uncreated);
    // The directory kept open from the copy before may have been removed
    // since, and perhaps made again: one more try in the one there now.
    if (!ok && at.keptOpen && uncreated) {
        dir = OpenDestinationDirectory(ParentOf(dest));
        ok = dir.dir != nullptr && WriteCopy(in, st, dir, dest, copy, &uncreated);
    }
    // Space that deleted files still hold comes back once their closes are done.
    if (!ok && dir.dir != nullptr && GetLastError() == ERROR_DISK_FULL && posix::FinishReleases() &&
        posix::sys.lseek(in, 0, SEEK_SET) == 0)
        ok = WriteCopy(in, st, dir, dest, copy, &uncreated);
    posix::sys.close(in);
    if (ok) ActForTest(source, dir.dir->fd, NameOf(dest));
    return ok ? 1 : 0;
}

BOOL LinkToHeld(const char* existing, BOOL failIfExists, const HeldCopy& earlier, HeldCopy* copy) {
    HeldPlace held;
    if (!OpenHeldPlace("LinkToHeld", existing, failIfExists, copy, &held)) return 0;
    const std::string& source = held.source;
    const std::string& dest = held.dest;
    int dir = held.dir.dir->fd;
    struct stat st, made, at;
    posix::Located place;
    if (!posix::Locate(source, &place) ||
        posix::sys.fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        posix::SetErrorFromErrno(errno, source);
        return 0;
    }
    int file = OpenEarlierCopy(earlier);
    if (file < 0) return 0;
    if (posix::sys.fstat(file, &made) != 0 || posix::sys.fstat(dir, &at) != 0) {
        posix::SetErrorFromErrno(errno, dest);
    } else if (!S_ISREG(st.st_mode) || !SameIdentity(IdentityOf(st), earlier.source) ||
               st.st_size != made.st_size || !SameTime(st.st_mtim, made.st_mtim)) {
        SetLastError(ERROR_FILE_INVALID);
    } else if (made.st_dev != at.st_dev) {
        SetLastError(ERROR_NOT_SAME_DEVICE);
    } else if (HoldLink(file, dir, earlier, copy)) {
        copy->file = file;
        copy->share = held.dir.share;
        copy->source = IdentityOf(st);
        copy->links = static_cast<std::uint32_t>(st.st_nlink);
        copy->recent = posix::WrittenWithinClockGrain(st);
        copy->made = IdentityOf(made);
        return 1;
    }
    posix::sys.close(file);
    return 0;
}

BOOL SetCopyAttributes(HeldCopy* copy, DWORD attributes) {
    if (Faulted("SetCopyAttributes")) return 0;
    if (copy->file < 0) return 1;  // a link, which has no attributes of its own
    int fd = static_cast<int>(copy->file);
    struct stat st;
    if (posix::sys.fstat(fd, &st) != 0) {
        posix::SetErrorFromErrno(errno);
        return 0;
    }
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~static_cast<mode_t>(0222) : mode | S_IWUSR;
    if (posix::sys.fchmod(fd, mode) != 0 && !posix::CannotHold(errno)) {
        posix::SetErrorFromErrno(errno);
        return 0;
    }
    return 1;
}

void DiscardCopy(HeldCopy* copy) {
    std::string dest;
    DestinationDirectory dir = {{}, nullptr, false, false};
    if (!copy->temp.empty() && posix::ToHostPath(copy->destPath.c_str(), &dest))
        dir = OpenDestinationDirectory(ParentOf(dest));
    posix::ReleaseCopy(copy, dir.dir != nullptr ? dir.dir->fd : -1);
}

// The process's descriptors, shared out: held copies, and deleted files
// waiting for their close (a quarter of what is left after the spared).
struct DescriptorShares {
    std::size_t held, released;
};

const DescriptorShares& Shares() {
    static const DescriptorShares shares = [] {
        struct rlimit limit;
        std::size_t usable = 256;
        if (posix::sys.getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            if (limit.rlim_cur < kDescriptorsWanted) {
                struct rlimit raised = {std::min(limit.rlim_max, kDescriptorsWanted), limit.rlim_max};
                if (posix::sys.setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
            }
            usable = limit.rlim_cur > 2 * kDescriptorsSpared ? limit.rlim_cur - kDescriptorsSpared : kDescriptorsSpared;
        }
        std::size_t released = usable / 4;
        return DescriptorShares{std::min(usable - released, kMostHeldCopies), released};
    }();
    return shares;
}

std::size_t MaxHeldCopies() { return Shares().held; }

namespace posix {
std::size_t ReleaseDescriptors() { return Shares().released; }

void ForgetDestinationDirectory() {
    {
        std::lock_guard<std::mutex> lock(destinationsLock);
        lastDirectory = {{}, nullptr, false, false};
    }
    ForgetOpenDirectories();
}

void NoteNoLeftovers(const struct stat& st) {
    std::lock_guard<std::mutex> lock(destinationsLock);
    cleanedDirectories.insert({st.st_dev, st.st_ino});
}
}  // namespace posix
}  // namespace platform
