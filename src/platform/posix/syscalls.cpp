// The table of system calls.  In the seam build each entry first asks the
// seam whether this use is to fail (errno set to the code, the call's
// failure value returned, nothing done) or, for the calls that move data,
// to be cut short (half the size asked for).
#include "platform/posix/syscalls.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <type_traits>
#include <unistd.h>

#include "platform/fault.h"

namespace platform::posix {
namespace {

int OpenAt(int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); }
int Ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

#ifdef KELVOR_FAULT_SEAM

// The value a call returns when it fails.
template <typename R>
R Failure() {
    if constexpr (std::is_pointer_v<R>) return nullptr;
    else return static_cast<R>(-1);
}

// Runs real(args) unless the seam fails this use of name.
template <typename R, typename... A>
R Checked(const char* name, R (*real)(A...), A... args) {
    long code = 0;
    if (InjectFault(name, &code) == kFail) {
        errno = static_cast<int>(code);
        return Failure<R>();
    }
    return real(args...);
}

// The seam of a call that moves size bytes: false, errno set, when this
// use fails; a short use moves half of what was asked.
bool SizeAllowed(const char* name, std::size_t* size) {
    long code = 0;
    FaultAction action = InjectFault(name, &code);
    if (action == kFail) {
        errno = static_cast<int>(code);
        return false;
    }
    if (action == kShort && *size > 1) *size /= 2;
    return true;
}

// A close that fails has still released what it closed, as the kernel's
// does: the faulted one closes too, then reports the failure.
template <typename T>
int CheckedClose(const char* name, int (*real)(T), T what) {
    long code = 0;
    FaultAction action = InjectFault(name, &code);
    int result = real(what);
    if (action != kFail) return result;
    errno = static_cast<int>(code);
    return -1;
}

// With KELVOR_TRACE=FILE each call that names a file is written there as
// "call directory name" (directory -100 for the current one), so a test
// can see how the back-end reaches files.  One stream for every call: a
// stream of each Traced instance would each write the file from its start.
std::FILE* TraceFile() {
    static std::FILE* trace = [] {
        const char* file = std::getenv("KELVOR_TRACE");
        return file != nullptr ? std::fopen(file, "w") : nullptr;
    }();
    return trace;
}

template <typename F>
F Traced(const char* name, int dir, const char* path, F call) {
    if (std::FILE* trace = TraceFile()) {
        std::fprintf(trace, "%s %d %s\n", name, dir, path);
        std::fflush(trace);
    }
    return call;
}

// With KELVOR_COARSE_CLOCK=SECONDS every look at a file gives its times cut
// to whole multiples of SECONDS, as a file system with so coarse a clock
// keeps them (FAT: 2), whatever file system the test runs on.
long CoarseClock() {
    static const long grain = [] {
        const char* value = std::getenv("KELVOR_COARSE_CLOCK");
        return value != nullptr ? std::strtol(value, nullptr, 10) : 0L;
    }();
    return grain;
}

template <typename Time>
void Coarsen(Time* time) {
    time->tv_sec -= time->tv_sec % CoarseClock();
    time->tv_nsec = 0;
}

int Looked(int result, struct stat* st) {
    if (result == 0 && CoarseClock() > 0) {
        Coarsen(&st->st_atim);
        Coarsen(&st->st_mtim);
        Coarsen(&st->st_ctim);
    }
    return result;
}

int Looked(int result, struct statx* st) {
    if (result == 0 && CoarseClock() > 0) {
        Coarsen(&st->stx_atime);
        Coarsen(&st->stx_btime);
        Coarsen(&st->stx_ctime);
        Coarsen(&st->stx_mtime);
    }
    return result;
}

ssize_t Read(int fd, void* buffer, size_t size) { return Checked("read", ::read, fd, buffer, size); }

ssize_t Write(int fd, const void* buffer, size_t size) {
    if (!SizeAllowed("write", &size)) return -1;
    return ::write(fd, buffer, size);
}

ssize_t CopyRange(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, unsigned flags) {
    if (!SizeAllowed("copy_file_range", &size)) return -1;
    return ::copy_file_range(in, inOffset, out, outOffset, size, flags);
}

#endif

}  // namespace

#ifndef KELVOR_FAULT_SEAM

const SystemCalls sys = {
    OpenAt, ::close, ::read, ::write, ::lseek, ::ftruncate, ::copy_file_range, ::fstat, ::fstatat, ::statx,
    ::fchmod, ::faccessat, ::fchown, ::flistxattr, ::fgetxattr, ::fsetxattr, ::fremovexattr, ::futimens, ::fdatasync,
    ::fsync, ::syncfs, ::renameat2, ::linkat, ::unlinkat, ::mkdirat, ::flock, ::getrandom, ::dup, ::getdents64,
    ::chdir, ::fchdir, ::getcwd, ::getrlimit, ::setrlimit, ::poll,
    ::isatty, ::tcgetattr, ::tcsetattr, ::nanosleep, ::sigaction, ::clock_gettime, ::sigprocmask, ::sigwaitinfo,
    ::socket, ::bind, Ioctl, ::mknodat, ::readlinkat, ::symlinkat, ::fchownat, ::utimensat, ::fstatfs, ::realpath,
    ::posix_fadvise,
};

#else

const SystemCalls sys = {
    [](int d, const char* p, int f, mode_t m) { return Checked("openat", Traced("openat", d, p, OpenAt), d, p, f, m); },
    [](int fd) { return CheckedClose("close", ::close, fd); },
    Read,
    Write,
    [](int fd, off_t o, int w) { return Checked("lseek", ::lseek, fd, o, w); },
    [](int fd, off_t l) { return Checked("ftruncate", ::ftruncate, fd, l); },
    CopyRange,
    [](int fd, struct stat* st) { return Looked(Checked("fstat", ::fstat, fd, st), st); },
    [](int d, const char* p, struct stat* st, int f) {
        return Looked(Checked("fstatat", Traced("fstatat", d, p, ::fstatat), d, p, st, f), st);
    },
    [](int d, const char* p, int f, unsigned m, struct statx* st) {
        return Looked(Checked("statx", Traced("statx", d, p, ::statx), d, p, f, m, st), st);
    },
    [](int fd, mode_t m) { return Checked("fchmod", ::fchmod, fd, m); },
    [](int d, const char* p, int m, int f) {
        return Checked("faccessat", Traced("faccessat", d, p, ::faccessat), d, p, m, f);
    },
    [](int fd, uid_t u, gid_t g) { return Checked("fchown", ::fchown, fd, u, g); },
    [](int fd, char* n, size_t s) { return Checked("flistxattr", ::flistxattr, fd, n, s); },
    [](int fd, const char* n, void* v, size_t s) { return Checked("fgetxattr", ::fgetxattr, fd, n, v, s); },
    [](int fd, const char* n, const void* v, size_t s, int f) {
        return Checked("fsetxattr", ::fsetxattr, fd, n, v, s, f);
    },
    [](int fd, const char* n) { return Checked("fremovexattr", ::fremovexattr, fd, n); },
    [](int fd, const struct timespec* t) { return Checked("futimens", ::futimens, fd, t); },
    [](int fd) { return Checked("fdatasync", ::fdatasync, fd); },
    [](int fd) { return Checked("fsync", ::fsync, fd); },
    [](int fd) { return Checked("syncfs", ::syncfs, fd); },
    [](int fd1, const char* a, int fd2, const char* b, unsigned f) {
        Traced("renameat2", fd1, a, ::renameat2);
        return Checked("renameat2", Traced("renameat2", fd2, b, ::renameat2), fd1, a, fd2, b, f);
    },
    [](int fd1, const char* a, int fd2, const char* b, int f) {
        if (*a != '\0' && std::strncmp(a, "/proc/self/fd/", 14) != 0) Traced("linkat", fd1, a, ::linkat);
        return Checked("linkat", Traced("linkat", fd2, b, ::linkat), fd1, a, fd2, b, f);
    },
    [](int d, const char* p, int f) { return Checked("unlinkat", Traced("unlinkat", d, p, ::unlinkat), d, p, f); },
    [](int d, const char* p, mode_t m) { return Checked("mkdirat", Traced("mkdirat", d, p, ::mkdirat), d, p, m); },
    [](int fd, int op) { return Checked("flock", ::flock, fd, op); },
    [](void* b, size_t s, unsigned f) { return Checked("getrandom", ::getrandom, b, s, f); },
    [](int fd) { return Checked("dup", ::dup, fd); },
    [](int fd, void* b, size_t s) { return Checked("getdents64", ::getdents64, fd, b, s); },
    [](const char* p) { return Checked("chdir", Traced("chdir", AT_FDCWD, p, ::chdir), p); },
    [](int fd) { return Checked("fchdir", ::fchdir, fd); },
    [](char* b, size_t s) { return Checked("getcwd", ::getcwd, b, s); },
    [](int r, struct rlimit* l) { return Checked("getrlimit", ::getrlimit, r, l); },
    [](int r, const struct rlimit* l) { return Checked("setrlimit", ::setrlimit, r, l); },
    [](struct pollfd* p, nfds_t n, int t) { return Checked("poll", ::poll, p, n, t); },
    ::isatty,
    [](int fd, struct termios* t) { return Checked("tcgetattr", ::tcgetattr, fd, t); },
    [](int fd, int w, const struct termios* t) { return Checked("tcsetattr", ::tcsetattr, fd, w, t); },
    [](const struct timespec* w, struct timespec* l) { return Checked("nanosleep", ::nanosleep, w, l); },
    ::sigaction,
    ::clock_gettime,
    ::sigprocmask,
    ::sigwaitinfo,
    [](int d, int t, int p) { return Checked("socket", ::socket, d, t, p); },
    [](int fd, const struct sockaddr* a, socklen_t l) { return Checked("bind", ::bind, fd, a, l); },
    [](int fd, unsigned long r, void* a) { return Checked("ioctl", Ioctl, fd, r, a); },
    [](int d, const char* p, mode_t m, dev_t v) { return Checked("mknodat", Traced("mknodat", d, p, ::mknodat), d, p, m, v); },
    [](int d, const char* p, char* b, size_t s) {
        return Checked("readlinkat", Traced("readlinkat", d, p, ::readlinkat), d, p, b, s);
    },
    [](const char* t, int d, const char* p) { return Checked("symlinkat", Traced("symlinkat", d, p, ::symlinkat), t, d, p); },
    [](int d, const char* p, uid_t u, gid_t g, int f) {
        return Checked("fchownat", Traced("fchownat", d, p, ::fchownat), d, p, u, g, f);
    },
    [](int d, const char* p, const struct timespec* t, int f) {
        return Checked("utimensat", Traced("utimensat", d, p, ::utimensat), d, p, t, f);
    },
    [](int fd, struct statfs* st) { return Checked("fstatfs", ::fstatfs, fd, st); },
    [](const char* p, char* r) { return Checked("realpath", ::realpath, p, r); },
    [](int fd, off_t o, off_t l, int a) { return Checked("posix_fadvise", ::posix_fadvise, fd, o, l, a); },
};

#endif

}  // namespace platform::posix
