// Naming held copies, and making a batch of them durable.
//
// A copy gets its name in three steps, each complete for the whole batch
// before the next: (1) the copies' data reaches the device, (2) each copy
// is given its name, (3) the names reach the device.  A power cut at any
// point leaves every name either as it was or over complete data.  Where a
// name was free when the comparison looked, the copy takes it only if it
// is still free; where a file stood there, the copy replaces only that
// file: the two are exchanged atomically and the file swapped out is
// checked, and swapped back when it is not the one seen.  Where the file
// system cannot exchange, the check comes just before the rename, and a
// file put there in between would be replaced.
//
// A copied symbolic link holds no data: it is made durable with the names.
// Up to kFlushOneByOne copies are flushed one by one; a larger batch by
// one syncfs per file system followed by one fdatasync there, because on
// FAT syncfs writes the data but sends the device no flush, and the
// fdatasync does.  The names always get one syncfs and one fsync of a
// directory per file system, however few: on FAT a rename leaves the new
// entry without its file's clusters and size until the file's own entry
// is written back, which a directory's fsync does not do and syncfs does.
// The parents of the directories made for the batch are flushed too: on
// FAT nothing else writes a new directory's entry.
//
// The delete of a source may read its copy at its name (on a share, and
// for a recent source: DeleteReadsCopy), after the last flush.  ntfs-3g
// stamps a file's access time at a read (the copy was given its source's,
// older than its change) and writes the stamp into the copy's entry in its
// directory's index, a block of many names rewritten whole in place: a cut
// may tear it and take those names with it.  So where the destination
// rewrites its directories in place, each copy its delete will read is
// read once between its naming and the names' flush, which then carries
// the stamp; the later read finds the access time past the copy's change
// and writes nothing (relatime, ntfs-3g's default).
//
// On a share (a file system not known to be local: FUSE, NFS, SMB, 9p) a
// batch's syncfs may never reach the daemon or the server, which may send
// writes on as they come and report the one that failed only at the
// file's own flush or close.  There each copy is finished alone before it
// is named, both results checked: a copy that the share did not take
// whole is a failed copy, and never gets its name.
#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform::posix {
namespace {

constexpr std::size_t kFlushOneByOne = 4;

std::vector<std::string> madeDirectories;  // made since the last publish, host paths

void Fail(HeldCopy* copy, int err, const std::string& host) {
    SetErrorFromErrno(err, host);
    copy->error = SaveLastError();
}

bool Failed(const HeldCopy& copy) { return copy.error.code != ERROR_SUCCESS; }

// A held link has no file open and no data: its text is in the entry,
// made durable with the names.
bool HoldsData(const HeldCopy& copy) { return copy.file >= 0; }

// The open destination directory of one copy and the name in it.
struct Place {
    std::string host;  // the destination's host path
    std::string dir;   // its directory
    std::string name;  // its last component
    int dirFd = -1;    // the directory, open; -1 when it cannot be opened
};

// Directories held open while naming one batch, by host path.
struct OpenDirectories {
    std::map<std::string, DirectoryHold> held;
};

int DirectoryFd(OpenDirectories* open, const std::string& dir) {
    auto found = open->held.find(dir);
    if (found != open->held.end()) return found->second->fd;
    DirectoryHold hold = HoldDirectoryAt(dir);
    if (hold == nullptr) return -1;
    int fd = hold->fd;
    open->held.emplace(dir, std::move(hold));
    return fd;
}

void CloseDirectories(OpenDirectories* open) {
    open->held.clear();
}

// False, with the copy's error set unless it has one, when its directory
// cannot be opened.
bool FindPlace(HeldCopy* copy, OpenDirectories* open, Place* place) {
    if (!ToHostPath(copy->destPath.c_str(), &place->host)) {
        if (!Failed(*copy)) copy->error = SaveLastError();
        return false;
    }
    place->dir = ParentOf(place->host);
    place->name = NameOf(place->host);
    place->dirFd = DirectoryFd(open, place->dir);
    if (place->dirFd >= 0) return true;
    if (!Failed(*copy)) Fail(copy, posix::DirectoryErrno(errno), place->host);
    return false;
}

// The file seen: the same inode and, unless the run's own rename has just
// moved it, the same change time, so that an inode number freed and given
// to a new file is told apart.
bool IsSeen(const struct stat& st, const FileIdentity& seen, bool renamedSince) {
    FILETIME changed = FileTimeFromTimespec(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    return st.st_dev == seen.volume && st.st_ino == seen.index &&
           (renamedSince || CompareFileTime(&changed, &seen.changeTime) == 0);
}

// Over the file seen only: false with EEXIST when another stands there.
bool ReplaceSeen(int dirFd, std::string* tempName, const std::string& name, const FileIdentity& seen) {
    const std::string& temp = *tempName;
    struct stat st;
    if (sys.fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // The file seen is gone: the name is free.
        return errno == ENOENT && RenameIfFree(dirFd, temp, name);
    }
    if (!IsSeen(st, seen, false)) {
        errno = EEXIST;
        return false;
    }
    if (sys.renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), RENAME_EXCHANGE) == 0) {
        if (sys.fstatat(dirFd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsSeen(st, seen, true)) {
            sys.unlinkat(dirFd, temp.c_str(), 0);
            return true;
        }
        // Another file: it goes back to its name, the copy to its
        // temporary one, to be removed by the caller.  Should neither
        // rename work, the other file keeps the temporary name rather than
        // be removed with it.
        if (sys.renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), RENAME_EXCHANGE) != 0 &&
            sys.renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), 0) != 0)
            tempName->clear();
        errno = EEXIST;
        return false;
    }
    if (errno == ENOENT) return RenameIfFree(dirFd, temp, name);
    if (errno != EINVAL) return false;
    return sys.renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), 0) == 0;
}

// A copy on a share is finished alone before it is named: its data flushed
// (where durable) and its descriptor closed, each result checked, since
// the daemon or server may report a write that failed only there, and
// some refuse to rename a file still open.  An unnamed copy gets a
// temporary name first, as its descriptor goes.  False, errno set, when
// the copy did not reach the share whole.
bool FinishAlone(HeldCopy* copy, int dirFd, bool durable) {
    if (!copy->share || !HoldsData(*copy)) return true;
    int fd = static_cast<int>(copy->file);
    if (copy->temp.empty() && NameTemporaryAside(fd, dirFd, &copy->temp) != 0) return false;
    copy->file = -1;
    bool flushed = !durable || sys.fdatasync(fd) == 0;
    // Once its data is on the server, its times are given once more: the
    // writes may have moved them there (an SMB server's write time).
    const struct timespec times[2] = {{static_cast<time_t>(copy->times[0]), static_cast<long>(copy->times[1])},
                                      {static_cast<time_t>(copy->times[2]), static_cast<long>(copy->times[3])}};
    if (flushed && (copy->times[2] != 0 || copy->times[3] != 0)) sys.futimens(fd, times);
    int err = errno;
    bool closed = sys.close(fd) == 0;
    if (!flushed) errno = err;
    return flushed && closed;
}

// Step 2 for one copy; an unnamed copy is first linked under a temporary
// name where it is to replace a file, since only names can be exchanged.
bool PutInPlace(HeldCopy* copy, const Place& place) {
    if (copy->temp.empty()) {
        if (!copy->replaces) return NameTemporary(static_cast<int>(copy->file), place.dirFd, place.name.c_str());
        if (NameTemporaryAside(static_cast<int>(copy->file), place.dirFd, &copy->temp) != 0) return false;
    }
    bool named = copy->replaces ? ReplaceSeen(place.dirFd, &copy->temp, place.name, copy->seen)
                                : RenameIfFree(place.dirFd, copy->temp, place.name);
    if (named) copy->temp.clear();
    return named;
}

// Without the advice, pages the copy's own writes left whole would answer
// the read, and the file system would see none.
void ReadOnceThrough(int dirFd, const std::string& name) {
    int fd = sys.openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return;
    sys.posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    char byte;
    ssize_t got = sys.read(fd, &byte, 1);
    (void)got;
    sys.close(fd);
}

// Between steps 2 and 3 where reads rewrite names: a copy that cannot be
// read now fails its delete's reads later, which keep its source.  A
// link's read fails here; its delete reads only its text, which stamps
// nothing.
void ReadOnceBeforeFlush(const HeldCopy* copies, const std::vector<Place>& places) {
    for (std::size_t i = 0; i < places.size(); ++i)
        if (places[i].dirFd >= 0 && !Failed(copies[i]) && DeleteReadsCopy(copies[i]))
            ReadOnceThrough(places[i].dirFd, places[i].name);
}

// One syncfs and one fdatasync on each file system the descriptors lie
// on; false, errno set, for the file systems where either failed.
struct FileSystem {
    int fd;       // one descriptor on it
    bool failed;  // its flush failed
    int err;      // why
};

void FlushFileSystems(std::map<dev_t, FileSystem>* systems, bool directories) {
    for (auto& [dev, fs] : *systems) {
        if (sys.syncfs(fs.fd) == 0 && (directories ? sys.fsync(fs.fd) : sys.fdatasync(fs.fd)) == 0) continue;
        fs.failed = true;
        fs.err = errno;
    }
}

dev_t DeviceOf(int fd) {
    struct stat st;
    return sys.fstat(fd, &st) == 0 ? st.st_dev : 0;
}

// Step 1.
void FlushData(HeldCopy* copies, std::size_t count) {
    if (count <= kFlushOneByOne) {
        for (std::size_t i = 0; i < count; ++i)
            if (!Failed(copies[i]) && HoldsData(copies[i]) && sys.fdatasync(static_cast<int>(copies[i].file)) != 0)
                Fail(&copies[i], errno, std::string());
        return;
    }
    std::vector<dev_t> devices(count);
    std::map<dev_t, FileSystem> systems;
    for (std::size_t i = 0; i < count; ++i) {
        if (Failed(copies[i]) || !HoldsData(copies[i])) continue;
        devices[i] = DeviceOf(static_cast<int>(copies[i].file));
        systems.try_emplace(devices[i], FileSystem{static_cast<int>(copies[i].file), false, 0});
    }
    FlushFileSystems(&systems, false);
    for (std::size_t i = 0; i < count; ++i)
        if (!Failed(copies[i]) && HoldsData(copies[i]) && systems[devices[i]].failed)
            Fail(&copies[i], systems[devices[i]].err, std::string());
}

// The parents of the directories made for this batch: on FAT a new
// directory's entry is written by nothing else.  False, errno set, when
// one cannot be made durable.
bool FlushMadeDirectories(OpenDirectories* open) {
    std::vector<std::string> made = std::move(madeDirectories);
    madeDirectories.clear();
    for (const std::string& dir : made) {
        int fd = DirectoryFd(open, ParentOf(dir));
        if (fd < 0 || sys.fsync(fd) != 0) return false;
    }
    return true;
}

// Step 3.
void FlushNames(HeldCopy* copies, const std::vector<Place>& places, OpenDirectories* open) {
    if (!FlushMadeDirectories(open)) {
        int err = errno;
        for (std::size_t i = 0; i < places.size(); ++i)
            if (!Failed(copies[i])) Fail(&copies[i], err, places[i].host);
        return;
    }
    std::map<std::string, int> dirs;
    for (std::size_t i = 0; i < places.size(); ++i)
        if (!Failed(copies[i])) dirs[places[i].dir] = places[i].dirFd;
    std::map<std::string, int> failures;  // directory -> errno
    std::map<dev_t, FileSystem> systems;
    std::map<std::string, dev_t> deviceOf;
    for (const auto& [dir, fd] : dirs) {
        deviceOf[dir] = DeviceOf(fd);
        systems.try_emplace(deviceOf[dir], FileSystem{fd, false, 0});
    }
    FlushFileSystems(&systems, true);
    for (const auto& [dir, dev] : deviceOf)
        if (systems[dev].failed) failures[dir] = systems[dev].err;
    for (std::size_t i = 0; i < places.size(); ++i) {
        auto failure = failures.find(places[i].dir);
        if (!Failed(copies[i]) && failure != failures.end()) Fail(&copies[i], failure->second, places[i].host);
    }
}

}  // namespace

bool RenameIfFree(int dir, const std::string& from, const std::string& to) {
    if (sys.renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    struct stat st;
    if (sys.fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return errno == ENOENT && sys.renameat2(dir, from.c_str(), dir, to.c_str(), 0) == 0;
}

void NoteDirectoryMade(const std::string& host) { madeDirectories.push_back(host); }

void ForgetDirectoryMade(const std::string& host) {
    std::erase(madeDirectories, host);
}

// A copy run's copy, named with nothing made durable: below the
// destination root its directory is the one kept open there, used before
// any other lookup; elsewhere it is opened for the copy.
void PublishAtOnce(HeldCopy* copy) {
    Place place;
    Located at;
    int opened = -1;
    if (!ToHostPath(copy->destPath.c_str(), &place.host)) {
        copy->error = SaveLastError();
    } else if (!Locate(place.host, &at) ||
               (at.dir == AT_FDCWD && (opened = OpenDirectoryAt(ParentOf(place.host))) < 0)) {
        Fail(copy, posix::DirectoryErrno(errno), place.host);
    } else {
        place.dirFd = opened >= 0 ? opened : at.dir;
        place.name = opened >= 0 ? NameOf(place.host) : at.name;
        if (!FinishAlone(copy, place.dirFd, false) || !PutInPlace(copy, place)) Fail(copy, errno, place.host);
    }
    ReleaseCopy(copy, place.dirFd);
    if (opened >= 0) sys.close(opened);
}

void ReleaseCopy(HeldCopy* copy, int dirFd) {
    if (copy->file >= 0) sys.close(static_cast<int>(copy->file));
    copy->file = -1;
    if (!copy->temp.empty()) sys.unlinkat(dirFd, copy->temp.c_str(), 0);
    copy->temp.clear();
}

}  // namespace platform::posix

namespace platform {

BOOL PublishCopies(HeldCopy* copies, std::size_t count, bool durable, bool readFirst) {
    bool faulted = Faulted("PublishCopies");
    SavedError fault = SaveLastError();
    for (std::size_t i = 0; i < count; ++i) copies[i].error = faulted ? fault : SavedError{ERROR_SUCCESS, 0};
    if (!durable && !faulted) {
        for (std::size_t i = 0; i < count; ++i) posix::PublishAtOnce(&copies[i]);
        posix::madeDirectories.clear();
        return std::all_of(copies, copies + count, [](const HeldCopy& c) { return !posix::Failed(c); }) ? 1 : 0;
    }
    posix::OpenDirectories open;
    std::vector<posix::Place> places(count);
    // Found for a failed copy too: its temporary file is removed there.
    for (std::size_t i = 0; i < count; ++i)
        if (posix::FindPlace(&copies[i], &open, &places[i]) && !faulted && !posix::Failed(copies[i]) &&
            !posix::FinishAlone(&copies[i], places[i].dirFd, durable))
            posix::Fail(&copies[i], errno, places[i].host);
    if (durable && !faulted) posix::FlushData(copies, count);
    for (std::size_t i = 0; i < count; ++i)
        if (places[i].dirFd >= 0 && !posix::Failed(copies[i]) && !posix::PutInPlace(&copies[i], places[i]))
            posix::Fail(&copies[i], errno, places[i].host);
    if (durable && readFirst) posix::ReadOnceBeforeFlush(copies, places);
    if (durable) posix::FlushNames(copies, places, &open);
    else posix::madeDirectories.clear();
    bool all = true;
    for (std::size_t i = 0; i < count; ++i) {
        all = all && !posix::Failed(copies[i]);
        posix::ReleaseCopy(&copies[i], places[i].dirFd);
    }
    posix::CloseDirectories(&open);
    return all ? 1 : 0;
}

}  // namespace platform
