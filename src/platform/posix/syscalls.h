// Every system call the POSIX back-end makes goes through this one table.
// The shipped program's table holds the calls themselves; the test build
// with the fault seam holds wrappers that can fail any entry by its name
// (KELVOR_FAULTS="fdatasync=EIO@2*1", "write=SHORT@3"), so that a test
// reaches every failure path of the back-end.  Nothing in the back-end
// calls the system another way; ./test checks the objects for it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>

namespace platform::posix {

// Holds one plain function pointer per call, and callers reach them through the single constant
// sys. Both tables in syscalls.cpp fill this struct by position, so a new member needs an entry at
// the same place in each. Swapping two members of the same signature, such as fdatasync and fsync,
// would still compile and silently call the wrong one. The seam's lambdas fit here only because
// they capture nothing.
struct SystemCalls {
    // The mode is a fixed parameter here though the C function is variadic, hence the OpenAt
    // wrapper; callers that create nothing pass 0.
    int (*openat)(int dir, const char* path, int flags, mode_t mode);
    // Even when this returns -1 under the seam the descriptor is gone, so a retry could close a
    // number already reused.
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    // May move less than asked: a short use in the seam turns 8 bytes into 4, but leaves a size of
    // 1 whole.
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*ftruncate)(int fd, off_t length);
    ssize_t (*copy_file_range)(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, unsigned flags);
    // With a coarse clock of 2 in the seam build, a time of 101.5 s is reported as 100 s.
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int dir, const char* path, struct stat* st, int flags);
    int (*statx)(int dir, const char* path, int flags, unsigned mask, struct statx* st);
    int (*fchmod)(int fd, mode_t mode);
    int (*faccessat)(int dir, const char* path, int mode, int flags);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    ssize_t (*flistxattr)(int fd, char* names, size_t size);
    ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
    int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
    int (*fremovexattr)(int fd, const char* name);
    int (*futimens)(int fd, const struct timespec times[2]);
    int (*fdatasync)(int fd);
    int (*fsync)(int fd);
    int (*syncfs)(int fd);
    int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
    // An empty source with AT_EMPTY_PATH links the descriptor fromDir itself, which is how
    // NameTemporary names an unnamed file.
    int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
    int (*unlinkat)(int dir, const char* path, int flags);
    int (*mkdirat)(int dir, const char* path, mode_t mode);
    int (*flock)(int fd, int operation);
    // Can return fewer bytes than asked or stop with EINTR, so DrawRandom loops until its buffer
    // is full.
    ssize_t (*getrandom)(void* buffer, size_t size, unsigned flags);
    int (*dup)(int fd);
    ssize_t (*getdents64)(int fd, void* buffer, size_t size);
    int (*chdir)(const char* path);
    int (*fchdir)(int fd);
    char* (*getcwd)(char* buffer, size_t size);
    int (*getrlimit)(int resource, struct rlimit* limit);
    int (*setrlimit)(int resource, const struct rlimit* limit);
    int (*poll)(struct pollfd* fds, nfds_t count, int timeout);
    // Stands as the bare call in both tables, so the seam is never asked about it.
    int (*isatty)(int fd);
    int (*tcgetattr)(int fd, struct termios* mode);
    int (*tcsetattr)(int fd, int when, const struct termios* mode);
    int (*nanosleep)(const struct timespec* wait, struct timespec* left);
    int (*sigaction)(int signal, const struct sigaction* action, struct sigaction* old);
    int (*clock_gettime)(clockid_t clock, struct timespec* now);
    int (*sigprocmask)(int how, const sigset_t* set, sigset_t* old);
    int (*sigwaitinfo)(const sigset_t* set, siginfo_t* info);
    int (*socket)(int domain, int type, int protocol);
    int (*bind)(int fd, const struct sockaddr* address, socklen_t length);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    int (*mknodat)(int dir, const char* path, mode_t mode, dev_t device);
    ssize_t (*readlinkat)(int dir, const char* path, char* buffer, size_t size);
    int (*symlinkat)(const char* target, int dir, const char* path);
    int (*fchownat)(int dir, const char* path, uid_t owner, gid_t group, int flags);
    int (*utimensat)(int dir, const char* path, const struct timespec times[2], int flags);
    int (*fstatfs)(int fd, struct statfs* st);
    char* (*realpath)(const char* path, char* resolved);
    // The system's own call returns the error number itself, not -1 with errno, so a caller tests
    // for non-zero.
    int (*posix_fadvise)(int fd, off_t offset, off_t length, int advice);
};

extern const SystemCalls sys;

}  // namespace platform::posix
