// Temporary files.  A copy is written into an unnamed file of its
// destination's directory (O_TMPFILE) where the file system offers one: a
// process that dies leaves nothing behind.  Elsewhere (FAT, exFAT) it is a
// hidden file with a name of the program's form (temporary_name.h),
// created exclusively and locked for as long as this run holds it.  A later
// run removes such a leftover only when no live run can hold it: the run
// its name tells of no longer holds its address (an abstract socket named
// after it, which the kernel frees when that process ends, on every file
// system alike) and the file's lock can be taken.  The lock alone does not
// do on FUSE file systems that show one file as two inodes (exfat-fuse,
// for two spellings of its directory); a run never touches a file of its
// own name at all.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/common/temporary_name.h"

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"
#include "text/ascii_case.h"

namespace platform::posix {
namespace {

constexpr int kTemporaryNameTries = 16;
constexpr char kRunAddress[] = "kelvor-run-";  // then the run's part of the names

bool DrawRandom(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = sys.getrandom(bytes + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The abstract socket address of the run whose names carry run.
socklen_t RunAddress(const std::string& run, struct sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::string name = std::string(kRunAddress) + run;
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
}

// Takes the address of run; the socket, or -1 with errno set (EADDRINUSE
// while that run lives).
int TakeRunAddress(const std::string& run) {
    int fd = sys.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un address;
    socklen_t length = RunAddress(run, &address);
    if (sys.bind(fd, reinterpret_cast<const struct sockaddr*>(&address), length) == 0) return fd;
    int err = errno;
    sys.close(fd);
    errno = err;
    return -1;
}

// The first named file of the run takes the run's address, held until the
// process ends.  Without it the locks still keep other runs off this run's
// files on the file systems whose locks hold.
void AnnounceRun() {
    static std::once_flag announced;
    std::call_once(announced, [] { TakeRunAddress(OwnRunTag()); });
}

bool NewName(TemporaryKind kind, std::string* name) {
    if (!NewTemporaryName(kind, DrawRandom, name)) return false;
    AnnounceRun();
    return true;
}

// Whether the run that made a file of this name may still hold it.
bool RunMayLive(const std::string& run) {
    int fd = TakeRunAddress(run);
    if (fd < 0) return true;  // taken, or the address cannot be asked for
    sys.close(fd);
    return false;
}

// The file stays locked until it is closed: while this run holds it.
int CreateNamed(int dir, mode_t mode, std::string* name) {
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        if (!NewName(kTemporaryCopy, name)) return -1;
        int fd = sys.openat(dir, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        if (sys.flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            sys.unlinkat(dir, name->c_str(), 0);
            sys.close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// What open says where the file system or kernel has no unnamed files.
bool NoUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// The seam's "O_TMPFILE" stands for a file system without unnamed files.
int OpenUnnamed(int dir, mode_t mode) {
    long code = 0;
    if (InjectFault("O_TMPFILE", &code) != kFail) return sys.openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    errno = static_cast<int>(code);
    return -1;
}

// Whether the exclusive lock of the leftover open as *fd can be taken.
// NFS makes a lock of flock a lock of a byte range, which a descriptor
// opened only for reading cannot take exclusively (EBADF): the file is
// opened again for writing there.
bool LockedForRemoval(int dir, const std::string& name, int* fd) {
    if (sys.flock(*fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EBADF) return false;
    int writable = sys.openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (writable < 0) return false;
    sys.close(*fd);
    *fd = writable;
    return sys.flock(*fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

int CreateTemporary(int dir, mode_t mode, std::string* name) {
    name->clear();
    int fd = OpenUnnamed(dir, mode & 0777);
    if (fd >= 0 || !NoUnnamedFiles(errno)) return fd;
    // Others can open a named file: until the copy has its owner and its
    // attributes, no one else may read it.
    return CreateNamed(dir, mode & (S_IRUSR | S_IWUSR), name);
}

bool NameTemporary(int fd, int dir, const char* name) {
    static std::atomic<bool> emptyPathWorks = true;
    if (emptyPathWorks) {
        if (sys.linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT) return false;
        // Linking a descriptor itself needs a capability that root has;
        // without it the descriptor is reached through /proc.
        emptyPathWorks = false;
    }
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return sys.linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) == 0;
}

int NameTemporaryAside(int fd, int dir, std::string* name) {
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        if (!NewName(kTemporaryCopy, name)) return -1;
        if (NameTemporary(fd, dir, name->c_str())) return 0;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

bool MakeTemporaryLink(int dir, const std::string& text, std::string* name) {
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        if (!NewName(kTemporaryCopy, name)) return false;
        if (sys.symlinkat(text.c_str(), dir, name->c_str()) == 0) return true;
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

bool SetAside(int dir, const std::string& name, std::string* aside) {
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        if (!NewName(kSetAside, aside)) return false;
        if (RenameIfFree(dir, name, *aside)) return true;
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// The probe is a directory: a share's daemon may upload a new file after
// it was removed (rclone does, for an empty one), and so bring it back,
// but it makes and removes a directory at once.  The probes of killed runs
// go first: no file of a later run may land in their directory.
bool ProbeFolding(int dir, bool* folds) {
    std::string name;
    RemoveLeftovers(dir);
    if (!NewName(kTemporaryCopy, &name)) return false;
    if (sys.mkdirat(dir, name.c_str(), 0700) != 0) return false;
    std::string other = name;
    for (char& c : other) c = ToUpperAscii(c);
    struct stat st;
    *folds = sys.fstatat(dir, other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    sys.unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    return true;
}

namespace {

// A name the file system refuses fails as one that is not there
// (exfat-fuse), one not permitted (fusefat), one that is invalid (vfat) or
// one it cannot spell.
bool NameRefused(int err) { return err == ENOENT || err == EPERM || err == EINVAL || err == EILSEQ; }

}  // namespace

// A plain name is made first: where even that fails, the failures say
// nothing about the characters.
bool ProbeNameCharacters(int dir, const std::string& chars, std::string* refused, std::string* held) {
    std::string name;
    if (!NewName(kTemporaryCopy, &name) || sys.mkdirat(dir, name.c_str(), 0700) != 0) return false;
    int probe = sys.openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    bool plain = probe >= 0 && sys.mkdirat(probe, "kk", 0700) == 0;
    if (plain) sys.unlinkat(probe, "kk", AT_REMOVEDIR);
    for (char c : plain ? chars : std::string()) {
        const char tried[] = {'k', c, 'k', '\0'};
        if (sys.mkdirat(probe, tried, 0700) == 0) {
            held->push_back(c);
            sys.unlinkat(probe, tried, AT_REMOVEDIR);
        } else if (NameRefused(errno)) {
            refused->push_back(c);
        }
    }
    if (probe >= 0) sys.close(probe);
    sys.unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    return plain;
}

bool ProbeLinks(int dir, bool* holds) {
    std::string name;
    *holds = MakeTemporaryLink(dir, "k", &name);
    if (*holds) sys.unlinkat(dir, name.c_str(), 0);
    return *holds || CannotHold(errno) || errno == EPERM;
}

bool ProbeTimes(int dir, bool* keeps) {
    constexpr time_t kProbeTime = 978307200;  // 2001-01-01 UTC, a time no upload has
    std::string name;
    if (!NewName(kTemporaryCopy, &name)) return false;
    int fd = sys.openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const struct timespec times[2] = {{kProbeTime, 0}, {kProbeTime, 0}};
    bool set = sys.write(fd, "t", 1) == 1 && sys.futimens(fd, times) == 0;
    bool closed = sys.close(fd) == 0;
    fd = set && closed ? sys.openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0) : -1;
    struct stat st;
    bool seen = fd >= 0 && sys.fstat(fd, &st) == 0;
    if (fd >= 0) sys.close(fd);
    sys.unlinkat(dir, name.c_str(), 0);
    if (seen) *keeps = st.st_mtim.tv_sec >= kProbeTime - 2 && st.st_mtim.tv_sec <= kProbeTime + 2;
    return seen;
}

void RemoveLeftovers(int dir) {
    int listed = ReopenDirectory(dir);
    if (listed < 0) return;
    const std::string own = OwnRunTag();
    std::vector<std::string> left;
    ReadNames(listed, [&left, &own](std::string_view name) {
        TemporaryKind kind;
        std::string run;
        const std::string named(name);
        if (ReadTemporaryName(named.c_str(), &kind, &run) && kind == kTemporaryCopy && run != own && !RunMayLive(run))
            left.push_back(named);
        return true;
    });
    sys.close(listed);
    for (const std::string& name : left) {
        int fd = sys.openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        // A held link has no lock: its run's address alone told.
        struct stat link;
        if (fd < 0 && errno == ELOOP && sys.fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode))
            sys.unlinkat(dir, name.c_str(), 0);
        if (fd < 0) continue;
        struct stat st;
        // A lock taken means no live run holds the file.  A directory is a
        // folding probe, removed only while empty.
        bool got = sys.fstat(fd, &st) == 0;
        if (got && S_ISREG(st.st_mode) && LockedForRemoval(dir, name, &fd)) sys.unlinkat(dir, name.c_str(), 0);
        if (got && S_ISDIR(st.st_mode)) sys.unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        sys.close(fd);
    }
}

}  // namespace platform::posix
