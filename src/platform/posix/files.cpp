// Attributes, and the looks at files a move relies on: who a file is,
// whether two paths reach one file, where a directory really is, and
// whether names fold case.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/common/clock_grain.h"
#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"
#include "text/ascii_case.h"

namespace platform {
namespace {

constexpr int kCasefoldFlag = 0x40000000;       // FS_CASEFOLD_FL: a directory of its own folding (ext4, f2fs)
constexpr std::size_t kNamesLookedAt = 64;       // in a directory that is only read

using posix::ParentOf;

}  // namespace

BOOL SetFileAttributesA(const char* path, DWORD attributes) {
    std::string host;
    if (Faulted("SetFileAttributesA") || !posix::ToHostPath(path, &host)) return 0;
    // Opened, not followed: the permissions changed are the entry's own.
    posix::Located at;
    int fd = posix::Locate(host, &at)
                 ? posix::sys.openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0)
                 : -1;
    if (fd < 0 && errno == ELOOP) return 1;  // a link has no permissions of its own
    struct stat st;
    bool ok = fd >= 0 && posix::sys.fstat(fd, &st) == 0;
    if (ok) {
        mode_t mode = st.st_mode & 07777;
        mode = (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~static_cast<mode_t>(0222) : mode | S_IWUSR;
        ok = posix::sys.fchmod(fd, mode) == 0 || posix::CannotHold(errno);
    }
    int err = errno;
    if (fd >= 0) posix::sys.close(fd);
    if (!ok) posix::SetErrorFromErrno(err, host);
    return ok ? 1 : 0;
}

BOOL GetPathAttributes(const char* path, WIN32_FILE_ATTRIBUTE_DATA* out, FileIdentity* identity) {
    std::string host;
    if (Faulted("GetPathAttributes") || !posix::ToHostPath(path, &host)) return 0;
    WIN32_FIND_DATAA record;
    posix::Located at;
    bool found = posix::Locate(host, &at) && posix::FillRecordAt(at.dir, at.name, &record, identity);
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

int SameFile(const char* source, const WIN32_FIND_DATAA* listed, const char*, const FileIdentity& destination) {
    // The listing has just looked at the source; a record it did not hand
    // out here is looked up again.
    FileIdentity identity;
    if (!posix::ListedIdentity(listed, &identity)) {
        std::string host;
        posix::Located at;
        struct stat st;
        if (!posix::ToHostPath(source, &host) || !posix::Locate(host, &at) ||
            posix::sys.fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        identity = posix::IdentityOf(st);
    }
    return SameIdentity(identity, destination) ? 1 : 0;
}

// A FUSE daemon may number its inodes by the name looked up (exfat-fuse):
// there one entry found under two spellings shows two numbers, and only
// the directory's own names tell whether the second spelling is an entry
// of its own.
int SpellingReaches(const char* path, const char* spelling) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    FileIdentity entry, other;
    if (!GetPathAttributes(path, &data, &entry)) return -1;
    if (!GetPathAttributes(spelling, &data, &other)) return 0;
    if (SameIdentity(entry, other)) return 1;
    std::string host;
    if (!posix::ToHostPath(spelling, &host)) return -1;
    int fd = posix::OpenDirectoryAt(ParentOf(host));
    if (fd < 0) return -1;
    const std::string name = host.substr(host.find_last_of('/') + 1);
    bool listed = false;
    bool read = posix::ReadNames(fd, [&name, &listed](std::string_view each) {
        listed = each == name;
        return !listed;
    });
    posix::sys.close(fd);
    if (!read && !listed) return -1;
    return listed ? 0 : 1;
}

bool ListNames(const char* directory, std::vector<std::string>* names) {
    std::string host;
    if (!posix::ToHostPath(directory, &host)) return false;
    int fd = posix::OpenDirectoryAt(host);
    if (fd < 0) {
        posix::SetErrorFromErrno(errno, host);
        return false;
    }
    bool read = posix::ReadNames(fd, [names](std::string_view name) {
        names->emplace_back(name);
        return true;
    });
    if (!read) posix::SetErrorFromErrno(errno, host);
    posix::sys.close(fd);
    return read;
}

int SameLinkTarget(const char* a, const char* b) {
    std::string x, y, textX, textY;
    posix::Located at;
    if (!posix::ToHostPath(a, &x) || !posix::ToHostPath(b, &y) || !posix::Locate(x, &at) ||
        !posix::ReadLinkAt(at.dir, at.name.c_str(), &textX) || !posix::Locate(y, &at) ||
        !posix::ReadLinkAt(at.dir, at.name.c_str(), &textY))
        return -1;
    return textX == textY ? 1 : 0;
}

bool GetLocationKey(const char* path, std::string* key) {
    std::string host;
    char resolved[PATH_MAX];
    if (!posix::ToHostPath(path, &host)) return false;
    if (posix::sys.realpath(host.c_str(), resolved) == nullptr) {
        posix::SetErrorFromErrno(errno, host);
        return false;
    }
    key->assign(resolved);
    for (char& c : *key)
        if (c == '/') c = '\\';
    return true;
}

// Without writing: an entry of dir with a letter, looked up by its name in
// the other letter case, unless that name is listed too.  False when dir
// has no such entry to tell by.
bool LookUpFolding(int dir, bool* folds) {
    int listed = posix::ReopenDirectory(dir);
    if (listed < 0) return false;
    std::set<std::string> names;
    posix::ReadNames(listed, [&names](std::string_view name) {
        names.emplace(name);
        return names.size() < kNamesLookedAt;
    });
    posix::sys.close(listed);
    for (const std::string& name : names) {
        std::string other = name;
        for (char& c : other) c = OtherAsciiCase(c);
        if (other == name || names.count(other) != 0) continue;
        struct stat st;
        *folds = posix::sys.fstatat(dir, other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        return true;
    }
    return false;
}

// What has been seen, by device and whether the directory carries a
// folding flag of its own: one look per file system, and one per kind of
// directory where folding is set per directory.
std::map<std::pair<dev_t, bool>, bool> foldingSeen;

namespace {

// The directory, open; one still to be made is on the file system of the
// nearest existing one it would be made in, which is opened instead.  Null
// when there is none.
posix::DirectoryHold HoldNearestDirectory(const char* directory) {
    std::string host;
    if (!posix::ToHostPath(directory, &host)) return nullptr;
    while (!posix::DirectoryExists(host) && host != ParentOf(host)) host = ParentOf(host);
    return posix::HoldDirectoryAt(host);
}

}  // namespace

bool NamesFoldCase(const char* directory, bool mayWrite) {
    // A directory still to be made folds as the one it is made in does.
    posix::DirectoryHold dir = HoldNearestDirectory(directory);
    struct stat st;
    if (dir == nullptr || posix::sys.fstat(dir->fd, &st) != 0) return false;
    int flags = 0;
    bool flagged = posix::sys.ioctl(dir->fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & kCasefoldFlag) != 0;
    auto seen = foldingSeen.find({st.st_dev, flagged});
    if (seen != foldingSeen.end()) return seen->second;
    bool folds = false;
    if ((mayWrite && posix::ProbeFolding(dir->fd, &folds)) || LookUpFolding(dir->fd, &folds))
        foldingSeen[{st.st_dev, flagged}] = folds;
    return folds;
}

namespace {

// What each file system, by device, has been seen to hold: links (-1 not
// yet seen), and which of the characters Windows refuses in names.
struct Holds {
    int links = -1;
    std::string refused;
    std::string held;
};
std::map<dev_t, Holds> holdsSeen;

constexpr char kDoubtful[] = "\"*:<>?|";

bool Doubtful(char c) {
    return (c > 0 && c < 32) || std::char_traits<char>::find(kDoubtful, sizeof kDoubtful - 1, c) != nullptr;
}

// The file system where the file at path lands (its directory, or the
// nearest existing one it would be made in), and what it has been seen to
// hold; null when there is none.
Holds* HoldsAt(const std::string& directory, posix::DirectoryHold* dir) {
    *dir = HoldNearestDirectory(directory.c_str());
    struct stat st;
    if (*dir == nullptr || posix::sys.fstat((*dir)->fd, &st) != 0) return nullptr;
    return &holdsSeen[st.st_dev];
}

std::string DirectoryOf(const char* path) {
    const char* slash = std::strrchr(path, '\\');
    return slash == nullptr ? std::string(path) : std::string(path, static_cast<std::size_t>(slash - path));
}

}  // namespace

int CanHoldNames(const char* path, std::size_t below, bool mayWrite) {
    std::string unseen;
    for (const char* c = path + std::min(below, std::strlen(path)); *c != '\0'; ++c)
        if (Doubtful(*c) && unseen.find(*c) == std::string::npos) unseen.push_back(*c);
    if (unseen.empty()) return 1;
    const std::string directory = DirectoryOf(path);
    posix::DirectoryHold dir;
    Holds* holds = HoldsAt(directory, &dir);
    if (holds == nullptr) return 1;
    std::erase_if(unseen, [holds](char c) { return holds->held.find(c) != std::string::npos; });
    std::string untried;
    for (char c : unseen)
        if (holds->refused.find(c) == std::string::npos) untried.push_back(c);
    if (!untried.empty() && mayWrite) posix::ProbeNameCharacters(dir->fd, untried, &holds->refused, &holds->held);
    bool refused = std::any_of(unseen.begin(), unseen.end(),
                               [holds](char c) { return holds->refused.find(c) != std::string::npos; });
    // Without writing, a destination whose names fold is one of Windows'
    // file systems, which refuse them all.
    if (!refused && !mayWrite && !unseen.empty()) refused = NamesFoldCase(directory.c_str(), false);
    if (!refused) return 1;
    SetLastError(ERROR_INVALID_NAME);
    return 0;
}

int CanHoldLinks(const char* path, bool mayWrite) {
    posix::DirectoryHold dir;
    Holds* holds = HoldsAt(DirectoryOf(path), &dir);
    if (holds == nullptr) return 1;
    bool made = false;
    if (holds->links < 0 && mayWrite && posix::ProbeLinks(dir->fd, &made)) holds->links = made ? 1 : 0;
    if (holds->links != 0) return 1;
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

namespace {

// Whether each share, by device, keeps the last-write times it is given.
std::mutex timesLock;
std::map<dev_t, bool> timesKept;

// davfs2's cache shows the time set until the mount is made again, when
// the server's own time comes: its look would not tell.
bool KeepsTimes(int dir, bool mayWrite, bool* keeps) {
    if (SeamActs("StampsOwnTimes")) {
        *keeps = false;
        return true;
    }
    posix::Mount mount;
    bool dav = posix::MountOf(dir, &mount) && posix::UploadsAfterClose(mount) && mount.type != "fuse.rclone";
    if (dav) *keeps = false;
    return dav || (mayWrite && posix::ProbeTimes(dir, keeps));
}

// The file at path, open for reading; -1 when it cannot be.
int OpenToCompare(const char* path) {
    std::string host;
    posix::Located at;
    if (!posix::ToHostPath(path, &host) || !posix::Locate(host, &at)) return -1;
    return posix::sys.openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
}

}  // namespace

int CompareDataWhereTimesNotKept(const char* source, const char* dest, bool sameSize, bool mayWrite) {
    std::string directory(dest);
    directory.erase(std::min(directory.size(), directory.find_last_of('\\')));
    posix::DirectoryHold dir = HoldNearestDirectory(directory.c_str());
    struct stat st;
    if (dir == nullptr || posix::KnownLocal(dir->fd) || posix::sys.fstat(dir->fd, &st) != 0) return -1;
    bool keeps = true, known = false;
    {
        std::lock_guard<std::mutex> lock(timesLock);
        auto seen = timesKept.find(st.st_dev);
        known = seen != timesKept.end();
        if (known) keeps = seen->second;
    }
    if (!known && KeepsTimes(dir->fd, mayWrite, &keeps)) {
        std::lock_guard<std::mutex> lock(timesLock);
        timesKept[st.st_dev] = keeps;
        if (!keeps)
            posix::NoticeAboutMountOf(dir->fd, "times",
                                      "does not keep the last-write times it is given: with /e, files there are "
                                      "compared by size and data.");
    }
    if (keeps) return -1;
    if (!sameSize) return 0;
    int a = OpenToCompare(source), b = a >= 0 ? OpenToCompare(dest) : -1;
    bool same = b >= 0 && posix::SameBytes(a, b);
    if (a >= 0) posix::sys.close(a);
    if (b >= 0) posix::sys.close(b);
    return same ? 1 : 0;
}

bool NamesRewrittenInPlace(const char* directory) {
    // The magic numbers of the kernel's own NTFS drivers, and of FUSE.
    constexpr long kNtfs = 0x5346544e, kNtfs3 = 0x7366746e, kFuse = 0x65735546;
    posix::DirectoryHold dir = HoldNearestDirectory(directory);
    struct statfs st;
    if (dir == nullptr || posix::sys.fstatfs(dir->fd, &st) != 0) return true;
    const long type = static_cast<long>(st.f_type);
    return type == kNtfs || type == kNtfs3 || type == kFuse;
}

}  // namespace platform

namespace platform::posix {

bool KnownLocal(int fd) {
    // The magic numbers of the file systems the kernel drives on a disk of
    // its own, or in memory.
    static constexpr unsigned long kLocal[] = {
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // xfs
        0x9123683E,  // btrfs
        0x01021994,  // tmpfs
        0x858458F6,  // ramfs
        0xF2F52010,  // f2fs
        0x4d44,      // vfat, msdos
        0x2011BAB0,  // exfat
        0x7366746e,  // ntfs3
        0x5346544e,  // ntfs
        0x3153464a,  // jfs
        0x52654973,  // reiserfs
        0x2fc12fc1,  // zfs
        0xca451a4e,  // bcachefs
        0x794c7630,  // overlayfs, whose upper layer is one of these
    };
    if (SeamActs("ShareAtDestination")) return false;
    struct statfs st;
    if (sys.fstatfs(fd, &st) != 0) return false;
    const auto type = static_cast<unsigned long>(st.f_type) & 0xffffffffUL;
    for (unsigned long local : kLocal)
        if (type == local) return true;
    return false;
}

bool WrittenWithinClockGrain(const struct stat& st) {
    struct timespec now;
    if (sys.clock_gettime(CLOCK_REALTIME, &now) != 0) return true;  // without a clock, nothing is trusted
    return WithinClockGrain(FileTimeFromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                            FileTimeFromTimespec(st.st_ctim.tv_sec, st.st_ctim.tv_nsec),
                            FileTimeFromTimespec(now.tv_sec, now.tv_nsec));
}

bool ReadLinkAt(int dir, const char* name, std::string* text) {
    char buffer[PATH_MAX + 1];
    ssize_t n = sys.readlinkat(dir, name, buffer, sizeof buffer);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) == sizeof buffer) {
        errno = ENAMETOOLONG;
        return false;
    }
    text->assign(buffer, static_cast<std::size_t>(n));
    return true;
}

FileIdentity IdentityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            FileTimeFromTimespec(st.st_ctim.tv_sec, st.st_ctim.tv_nsec)};
}

}  // namespace platform::posix
