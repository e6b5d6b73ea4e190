// The data copy: the source's bytes, permissions and times into an open
// new file.  The bytes move by copy_file_range where the kernel offers it
// (no user-space buffer, shared blocks where the file system can), else by
// read and write, in steps of a few MiB at most, each reported to the
// console (a progress line, the output that has waited).
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform::posix {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr off_t kRangeStep = 4 << 20;  // the most one copy_file_range is asked for

bool CopyByRange(int in, int out, off_t size) {
    off_t left = size;
    while (left > 0) {
        std::size_t step = static_cast<std::size_t>(std::min(left, kRangeStep));
        ssize_t n = sys.copy_file_range(in, nullptr, out, nullptr, step, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 && left == 0;
        left -= n;
        AddCopyProgress(n);
    }
    return true;
}

bool WriteAll(int out, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        ssize_t put = sys.write(out, data + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// From the start of both files, whatever a failed copy_file_range did.
bool CopyByReadWrite(int in, int out) {
    static char buffer[kCopyBuffer];
    if (sys.lseek(in, 0, SEEK_SET) < 0 || sys.lseek(out, 0, SEEK_SET) < 0 || sys.ftruncate(out, 0) != 0) return false;
    for (;;) {
        ssize_t got = sys.read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!WriteAll(out, buffer, static_cast<std::size_t>(got))) return false;
        AddCopyProgress(got);
    }
}

bool CopyBytes(int in, int out, off_t size) {
    StallCopyForTest([] { AddCopyProgress(0); });
    if (CopyByRange(in, out, size)) return true;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF) return false;
    return CopyByReadWrite(in, out);
}

bool CopyData(int in, int out, off_t size) {
    BeginCopyProgress(size);
    bool copied = CopyBytes(in, out, size);
    EndCopyProgress();
    return copied;
}

// The permission bits a new file does not get from its creation mode.
mode_t CreationMask() {
    static const mode_t mask = [] {
        mode_t m = sys.umask(0);
        sys.umask(m);
        return m;
    }();
    return mask;
}

}  // namespace

bool FillCopy(int in, int out, const struct stat& st) {
    mode_t mode = st.st_mode & 07777;
    bool chmodNeeded = (mode & 07000) != 0 || (mode & CreationMask()) != 0;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    return CopyData(in, out, st.st_size) && (!chmodNeeded || sys.fchmod(out, mode) == 0) &&
           sys.futimens(out, times) == 0;
}

}  // namespace platform::posix
