// Temporary files.  A copy is written into an unnamed file of its
// destination's directory (O_TMPFILE) where the file system offers one: a
// process that dies leaves nothing behind.  Elsewhere (FAT, exFAT) it is a
// hidden file with an unpredictable name, created exclusively and locked
// for as long as this run holds it; a later run removes those whose lock it
// can take, so leftovers of a killed run do not pile up.  A name of that
// form is never taken for a user's file.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/file.h>
#include <sys/random.h>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform::posix {
namespace {

constexpr int kTemporaryNameTries = 16;
constexpr std::size_t kRandomDigits = 16;
constexpr char kTemporarySuffix[] = ".tmp";

// kTemporaryPrefix, 16 random hexadecimal digits, kTemporarySuffix.
bool NewTemporaryName(std::string* name) {
    unsigned char random[kRandomDigits / 2];
    std::size_t got = 0;
    while (got < sizeof random) {
        ssize_t n = sys.getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    *name = kTemporaryPrefix;
    for (unsigned char byte : random) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        name->append(digits);
    }
    name->append(kTemporarySuffix);
    return true;
}

// The file stays locked until it is closed: while this run holds it.
int CreateNamed(int dir, mode_t mode, std::string* name) {
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        if (!NewTemporaryName(name)) return -1;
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

}  // namespace

bool IsTemporaryName(const char* name) {
    std::size_t prefix = sizeof kTemporaryPrefix - 1, suffix = sizeof kTemporarySuffix - 1;
    if (std::strlen(name) != prefix + kRandomDigits + suffix || std::strncmp(name, kTemporaryPrefix, prefix) != 0 ||
        std::strcmp(name + prefix + kRandomDigits, kTemporarySuffix) != 0)
        return false;
    for (std::size_t i = prefix; i < prefix + kRandomDigits; ++i)
        if (std::strchr("0123456789abcdef", name[i]) == nullptr) return false;
    return true;
}

int CreateTemporary(int dir, mode_t mode, std::string* name) {
    name->clear();
    int fd = sys.openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode & 0777);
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
        if (!NewTemporaryName(name)) return -1;
        if (NameTemporary(fd, dir, name->c_str())) return 0;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

void RemoveLeftovers(int dir) {
    int listed = sys.dup(dir);
    if (listed < 0) return;
    DIR* stream = sys.fdopendir(listed);
    if (stream == nullptr) {
        sys.close(listed);
        return;
    }
    while (struct dirent* entry = sys.readdir(stream)) {
        if (!IsTemporaryName(entry->d_name)) continue;
        int fd = sys.openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd < 0) continue;
        struct stat st;
        // A lock taken means no live run holds the file.
        if (sys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && sys.flock(fd, LOCK_EX | LOCK_NB) == 0)
            sys.unlinkat(dir, entry->d_name, 0);
        sys.close(fd);
    }
    sys.closedir(stream);
}

}  // namespace platform::posix
