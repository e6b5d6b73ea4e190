// The guest's tracer for the crash-state mode of the power-cut matrix:
//
//   marks DEVICE PROGRAM [ARG...]
//
// runs PROGRAM (and every thread and child it starts) under ptrace and,
// while the calling thread is held, writes a mark to the last sector of
// DEVICE, the disk whose writes the emulator logs.  The mark therefore
// lands in that log after every write the disk completed before it and
// before any write that follows from the call, which is what a replay
// needs to tell the steps of a move apart:
//   S  a flush call returned (fsync, fdatasync, syncfs, sync): what it
//      covered is on the disk before this mark;
//   N  a name is about to be given (rename, renameat, renameat2, link,
//      linkat): its effects come after this mark;
//   D  a name is about to be deleted (unlink, unlinkat): likewise.
// A mark is one 512-byte sector of text, "KELVOR-MARK seq kind tid call
// detail" with its paths resolved through /proc.  Exits with PROGRAM's
// status (128 plus the signal's number when a signal ended it) and
// prints "POWERCUT MARKS count" when PROGRAM has ended.
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kSector = 512;

// A call entered and not yet returned.
struct Call {
    long nr;  // its number, -1 when the thread is in none
    long fd;  // its first argument, a descriptor for the flush calls
};

struct Tracer {
    int device;            // the logged disk, opened for direct writes
    off_t markOffset;      // its last sector
    char* sector;          // an aligned buffer of one sector
    unsigned marks;        // marks written so far
    pid_t program;         // the traced program's first process
    int status;            // its exit status once it ended
    std::map<pid_t, Call> calls;  // per thread: the call it is inside
};

Tracer tracer = {-1, 0, nullptr, 0, 0, 0, {}};

// A string of the tracee's memory, read a page piece at a time so that a
// string near the end of a mapping is still read.
std::string ReadString(pid_t tid, unsigned long address) {
    std::string text;
    char chunk[256];
    while (address != 0 && text.size() < 4096) {
        std::size_t want = sizeof chunk - (address % sizeof chunk);
        struct iovec local = {chunk, want};
        struct iovec remote = {reinterpret_cast<void*>(address), want};
        ssize_t got = process_vm_readv(tid, &local, 1, &remote, 1, 0);
        if (got <= 0) break;
        const char* end = static_cast<const char*>(std::memchr(chunk, 0, static_cast<std::size_t>(got)));
        text.append(chunk, end != nullptr ? static_cast<std::size_t>(end - chunk) : static_cast<std::size_t>(got));
        if (end != nullptr) break;
        address += static_cast<unsigned long>(got);
    }
    return text;
}

std::string LinkTarget(const std::string& link) {
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

// The path a call names by a directory descriptor and a name in it.
std::string PathAt(pid_t tid, long dirFd, unsigned long nameAddress) {
    std::string name = ReadString(tid, nameAddress);
    if (!name.empty() && name[0] == '/') return name;
    std::string base = static_cast<int>(dirFd) == AT_FDCWD
                           ? LinkTarget("/proc/" + std::to_string(tid) + "/cwd")
                           : LinkTarget("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(dirFd));
    return name.empty() ? base : base + "/" + name;
}

std::string FdPath(pid_t tid, long fd) {
    return LinkTarget("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd));
}

void WriteMark(pid_t tid, char kind, const std::string& detail) {
    std::memset(tracer.sector, 0, kSector);
    std::snprintf(tracer.sector, kSector, "KELVOR-MARK %u %c %d %.440s\n", tracer.marks, kind, static_cast<int>(tid),
                  detail.c_str());
    if (pwrite(tracer.device, tracer.sector, kSector, tracer.markOffset) != kSector) {
        std::perror("marks: writing a mark");
        std::exit(125);
    }
    ++tracer.marks;
}

// At a call's entry: the names given and deleted.
void OnEntry(pid_t tid, unsigned long nr, const std::uint64_t* a) {
    switch (nr) {
        case SYS_rename:
            WriteMark(tid, 'N', "rename " + PathAt(tid, AT_FDCWD, a[0]) + " -> " + PathAt(tid, AT_FDCWD, a[1]));
            break;
        case SYS_renameat:
        case SYS_renameat2:
            WriteMark(tid, 'N', std::string(nr == SYS_renameat ? "renameat" : "renameat2") + " " +
                                    PathAt(tid, static_cast<long>(a[0]), a[1]) + " -> " +
                                    PathAt(tid, static_cast<long>(a[2]), a[3]) + " flags " +
                                    std::to_string(nr == SYS_renameat2 ? a[4] : 0));
            break;
        case SYS_link:
            WriteMark(tid, 'N', "link " + PathAt(tid, AT_FDCWD, a[0]) + " -> " + PathAt(tid, AT_FDCWD, a[1]));
            break;
        case SYS_linkat:
            WriteMark(tid, 'N', "linkat " + PathAt(tid, static_cast<long>(a[0]), a[1]) + " -> " +
                                    PathAt(tid, static_cast<long>(a[2]), a[3]));
            break;
        case SYS_unlink:
            WriteMark(tid, 'D', "unlink " + PathAt(tid, AT_FDCWD, a[0]));
            break;
        case SYS_unlinkat:
            WriteMark(tid, 'D', "unlinkat " + PathAt(tid, static_cast<long>(a[0]), a[1]));
            break;
        default:
            break;
    }
}

// At a flush call's return; the descriptor still names what it flushed.
void OnExit(pid_t tid, long nr, long long result, long fd) {
    const char* name = nr == SYS_fsync       ? "fsync"
                       : nr == SYS_fdatasync ? "fdatasync"
                       : nr == SYS_syncfs    ? "syncfs"
                       : nr == SYS_sync      ? "sync"
                                             : nullptr;
    if (name == nullptr) return;
    std::string detail = std::string(name) + " " + (nr == SYS_sync ? "-" : FdPath(tid, fd)) + " = " +
                         std::to_string(result);
    WriteMark(tid, 'S', detail);
}

// One syscall stop: an entry, or the exit of the call entered before.
void OnSyscallStop(pid_t tid) {
    struct __ptrace_syscall_info info;
    std::memset(&info, 0, sizeof info);
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0) return;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        tracer.calls[tid] = {static_cast<long>(info.entry.nr), static_cast<long>(info.entry.args[0])};
        OnEntry(tid, static_cast<unsigned long>(info.entry.nr), info.entry.args);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        auto call = tracer.calls.find(tid);
        if (call == tracer.calls.end() || call->second.nr < 0) return;
        OnExit(tid, call->second.nr, info.exit.rval, call->second.fd);
        call->second.nr = -1;
    }
}

void StartProgram(char** argv) {
    tracer.program = fork();
    if (tracer.program < 0) {
        std::perror("marks: fork");
        std::exit(125);
    }
    if (tracer.program == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execv(argv[0], argv);
        std::perror("marks: exec");
        _exit(127);
    }
    int status;
    waitpid(tracer.program, &status, 0);
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    ptrace(PTRACE_SETOPTIONS, tracer.program, nullptr, options);
    ptrace(PTRACE_SYSCALL, tracer.program, nullptr, nullptr);
}

// Until every traced thread has ended.
void Trace() {
    for (;;) {
        int status;
        pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid == tracer.program) tracer.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            tracer.calls.erase(tid);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        int signal = WSTOPSIG(status);
        int deliver = 0;
        if (signal == (SIGTRAP | 0x80)) {
            OnSyscallStop(tid);
        } else if (status >> 16 != 0) {
            // An event stop (a new thread or process, an exec): nothing to deliver.
        } else if (signal != SIGSTOP) {
            // New threads and processes start with a SIGSTOP of their own;
            // every other signal is the program's.
            deliver = signal;
        }
        ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: marks DEVICE PROGRAM [ARG...]\n");
        return 2;
    }
    tracer.device = open(argv[1], O_WRONLY | O_DIRECT);
    unsigned long long size = 0;
    if (tracer.device < 0 || ioctl(tracer.device, BLKGETSIZE64, &size) != 0 || size < kSector) {
        std::perror("marks: opening the device");
        return 125;
    }
    tracer.markOffset = static_cast<off_t>(size - kSector);
    if (posix_memalign(reinterpret_cast<void**>(&tracer.sector), 4096, kSector) != 0) return 125;
    StartProgram(argv + 2);
    Trace();
    std::printf("POWERCUT MARKS %u\n", tracer.marks);
    std::fflush(stdout);
    return tracer.status;
}
