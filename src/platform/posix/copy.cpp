// The copy of one file into an open new file that no other process can
// reach yet: what mv keeps across file systems, in an order that never
// gives the copy more rights than the source has.
//
// 1. The data.  A file with holes (fewer blocks than its size needs) is
//    copied extent by extent (SEEK_DATA, SEEK_HOLE) and given its size at
//    the end, so its holes stay holes; copy_file_range writes zeros where
//    it cannot share blocks.  The bytes move by copy_file_range where the
//    kernel offers it (no user-space buffer, shared blocks where the file
//    system can), else by read and write, in steps of a few MiB at most,
//    each reported to the console (a progress line, the output that has
//    waited).  Where copy_file_range has said that it cannot copy between
//    two devices, the later files of the run between them go straight to
//    read and write.
// 2. The owner and group, where the new file has others and this process
//    may give them; where it may not, set-uid and set-gid are dropped, as
//    cp drops them, and a group other than the source's gets no more than
//    everyone does.
// 3. The extended attributes, the access ACL among them; an ACL the copy
//    inherited from its directory goes when the source has none.
// 4. The mode, last, set-uid and set-gid with it, where the file was not
//    made with it; then the times.
// What the destination's file system cannot hold (an owner, an attribute,
// set-uid on FAT) is left out without a word, as cp -a leaves it out; an
// access ACL it cannot hold narrows the mode instead.  A directory made
// for a source directory gets steps 2 to 4 the same way, the owner's rwx
// kept while the run writes into it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform::posix {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr off_t kRangeStep = 4 << 20;  // the most one copy_file_range is asked for
constexpr off_t kBlockUnit = 512;  // the unit of st_blocks
constexpr std::size_t kDevicePairsKept = 16;
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

// The layout of an access ACL as an attribute: a version word, then
// entries of a tag, permissions and an id (linux/posix_acl_xattr.h).
constexpr std::size_t kAclHeader = 4;
constexpr std::size_t kAclEntry = 8;
constexpr unsigned kAclVersion = 2;
constexpr unsigned kAclUser = 0x02;
constexpr unsigned kAclGroupObj = 0x04;
constexpr unsigned kAclGroup = 0x08;
constexpr unsigned kAclMask = 0x10;
constexpr unsigned kAclOther = 0x20;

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

// Whether the copy's last failure on this thread was the source's: a read
// of it, or a look at its attributes, failed.
thread_local bool sourceFailed = false;

// A source that ends before the size it had when opened was cut while it
// was read: ENODATA, never a short copy.
bool CopyByReadWrite(int in, int out, off_t offset, off_t length) {
    // One per thread: copies are made on several at once.
    static thread_local std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
    if (sys.lseek(in, offset, SEEK_SET) < 0 || sys.lseek(out, offset, SEEK_SET) < 0) return false;
    while (length > 0) {
        ssize_t got = sys.read(in, buffer.get(), static_cast<std::size_t>(std::min<off_t>(length, kCopyBuffer)));
        if (got < 0 && errno == EINTR) continue;
        sourceFailed = got < 0;
        if (got < 0) return false;
        if (got == 0) {
            errno = ENODATA;
            return false;
        }
        if (!WriteAll(out, buffer.get(), static_cast<std::size_t>(got))) return false;
        length -= got;
        AddCopyProgress(got);
    }
    return true;
}

// What copy_file_range says where the kernel or the file systems cannot.
bool RangeUnsupported(int err) {
    return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF;
}

// The devices of a copy's source and of the copy.
struct DevicePair {
    dev_t from;
    dev_t to;
};

// The pairs between which copy_file_range cannot copy, as it said for an
// earlier file of the run.  The copy threads read them without a lock: a
// pair is written before the count that shows it, and never changed.
struct RangeRefused {
    std::mutex adding;
    DevicePair pairs[kDevicePairsKept];
    std::atomic<std::size_t> count{0};
};
RangeRefused rangeRefused;

bool RangeRefusedBetween(const DevicePair& devices) {
    const std::size_t count = rangeRefused.count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i)
        if (rangeRefused.pairs[i].from == devices.from && rangeRefused.pairs[i].to == devices.to) return true;
    return false;
}

// A run between more pairs than are kept asks again for the others.
void NoteRangeRefused(const DevicePair& devices) {
    std::lock_guard<std::mutex> lock(rangeRefused.adding);
    const std::size_t count = rangeRefused.count.load(std::memory_order_relaxed);
    if (count == kDevicePairsKept || RangeRefusedBetween(devices)) return;
    rangeRefused.pairs[count] = devices;
    rangeRefused.count.store(count + 1, std::memory_order_release);
}

// length bytes at offset, to the same offset of out.
bool CopyExtent(int in, int out, off_t offset, off_t length, const DevicePair& devices) {
    if (RangeRefusedBetween(devices)) return CopyByReadWrite(in, out, offset, length);
    off_t from = offset, to = offset, end = offset + length;
    while (from < end) {
        std::size_t step = static_cast<std::size_t>(std::min(end - from, kRangeStep));
        ssize_t n = sys.copy_file_range(in, &from, out, &to, step, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && RangeUnsupported(errno)) {
            NoteRangeRefused(devices);
            return CopyByReadWrite(in, out, from, end - from);
        }
        if (n < 0) return false;
        if (n == 0) {
            errno = ENODATA;
            return false;
        }
        AddCopyProgress(n);
    }
    return true;
}

bool CopyExtents(int in, int out, const struct stat& st, const DevicePair& devices) {
    if (st.st_blocks * kBlockUnit >= st.st_size) return CopyExtent(in, out, 0, st.st_size, devices);
    off_t at = 0;  // how far the copy has come, holes passed over included
    while (at < st.st_size) {
        off_t data = sys.lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole from here to the end
        // A file system that cannot tell its extents copies all of it.
        if (data < 0 && errno == EINVAL && at == 0) return CopyExtent(in, out, 0, st.st_size, devices);
        if (data < 0) return false;
        if (data >= st.st_size) break;
        off_t hole = sys.lseek(in, data, SEEK_HOLE);
        if (hole < 0) return false;
        hole = std::min(hole, st.st_size);
        AddCopyProgress(data - at);
        if (!CopyExtent(in, out, data, hole - data, devices)) return false;
        at = hole;
    }
    AddCopyProgress(st.st_size - at);
    // A source cut meanwhile would end in zeros that it never had.
    struct stat now;
    if (sys.ftruncate(out, st.st_size) != 0 || sys.fstat(in, &now) != 0) return false;
    if (now.st_size == st.st_size) return true;
    errno = ENODATA;
    return false;
}

// Step 1; made is the status of out.
bool CopyData(int in, int out, const struct stat& st, const struct stat& made) {
    BeginCopyProgress(st.st_size);
    StallCopyForTest([] { AddCopyProgress(0); });
    bool copied = CopyExtents(in, out, st, {st.st_dev, made.st_dev});
    EndCopyProgress();
    return copied;
}

// Step 2, for a new file made with another owner or group than the
// source's: false, errno set, when the call fails for another reason.
bool CopyOwner(int out, const struct stat& st, bool* ownerKept, bool* groupKept) {
    *ownerKept = *groupKept = true;
    if (sys.fchown(out, st.st_uid, st.st_gid) == 0) return true;
    if (!CannotOwn(errno)) return false;
    *ownerKept = false;
    if (sys.fchown(out, static_cast<uid_t>(-1), st.st_gid) == 0) return true;
    *groupKept = false;
    return CannotOwn(errno);
}

// Reads an attribute list or value of fd into text, asking again when it
// grew between the two calls; false, errno set, on failure.
template <typename Read>
bool ReadSized(std::string* text, Read read) {
    for (;;) {
        ssize_t size = read(nullptr, 0);
        if (size < 0) return false;
        text->resize(static_cast<std::size_t>(size));
        if (size == 0) return true;
        ssize_t got = read(text->data(), text->size());
        if (got >= 0) {
            text->resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// What an attribute may fail with and be left out (an ACL narrowing the
// mode instead): a file system without it (EOPNOTSUPP, which is ENOTSUP
// on Linux), a namespace this process may not write (security., trusted.),
// a value too large for the destination.
bool LeftOut(int err) { return CannotHold(err) || err == EPERM || err == EACCES || err == E2BIG; }

// A share's daemon may answer an attribute call with an error of its own
// (EIO where it has no such call): as a file system without attributes,
// said once, as mv says it.
bool ShareCannotHold(int fd, int err) {
    if (KnownLocal(fd)) return false;
    NoticeAboutMountOf(fd, "attributes",
                       "answers extended attributes with an error of its own (" + std::string(std::strerror(err)) +
                           "): files are copied there and from there without them.");
    return true;
}

// Step 3: false, errno set, when an attribute the copy must have cannot
// be given; *mode narrowed where the destination cannot hold the ACL.
// *touched when the source has attributes: an ACL set changes the bits.
bool CopyAttributes(int in, int out, bool inherits, mode_t* mode, bool* touched) {
    std::string names, value;
    if (!ReadSized(&names, [in](char* b, std::size_t n) { return sys.flistxattr(in, b, n); })) {
        sourceFailed = !CannotHold(errno) && !ShareCannotHold(in, errno);
        if (sourceFailed) return false;
        names.clear();
    }
    *touched = !names.empty();
    bool acl = false;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        if (!ReadSized(&value, [in, name](void* b, std::size_t n) { return sys.fgetxattr(in, name, b, n); })) {
            if (errno == ENODATA || ShareCannotHold(in, errno)) continue;  // removed since it was listed
            sourceFailed = true;
            return false;
        }
        bool isAcl = std::strcmp(name, kAccessAcl) == 0;
        acl = acl || isAcl;
        if (sys.fsetxattr(out, name, value.data(), value.size(), 0) == 0) continue;
        if (!LeftOut(errno) && !ShareCannotHold(out, errno)) return false;
        if (isAcl) *mode = ModeWithoutAcl(*mode, value);
    }
    if (acl || !inherits || sys.fremovexattr(out, kAccessAcl) == 0) return true;
    return errno == ENODATA || CannotHold(errno) || ShareCannotHold(out, errno);
}

// Step 4.  FAT holds no set-uid, set-gid or sticky bit and refuses a mode
// with one (EPERM): the mode goes on without them.  A file system that
// holds no mode at all keeps the one it gives every file.
bool SetMode(int out, mode_t mode) {
    if (sys.fchmod(out, mode) == 0 || CannotHold(errno)) return true;
    return errno == EPERM && (mode & 07000) != 0 && sys.fchmod(out, mode & 0777) == 0;
}

}  // namespace

void NoteRightsWidened(int fd, mode_t wanted) {
    struct stat st;
    if (sys.fstat(fd, &st) != 0 || (st.st_mode & 0777 & ~wanted) == 0) return;
    char bits[32];
    std::snprintf(bits, sizeof bits, "%04o for %04o", static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<unsigned>(wanted & 07777));
    NoticeAboutMountOf(fd, "rights",
                       std::string("gives more rights than were set (") + bits +
                           "): copies and directories there may be open to more users than their sources.");
}

mode_t ModeWithoutAcl(mode_t mode, const std::string& acl) {
    unsigned group = 7, other = 7, mask = 7, users = 7, groups = 7;
    bool namedUsers = false, namedGroups = false;
    auto byte = [&acl](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(acl[i])); };
    bool wellFormed = acl.size() >= kAclHeader && (acl.size() - kAclHeader) % kAclEntry == 0 &&
                      (byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) == kAclVersion;
    if (!wellFormed) return mode & ~static_cast<mode_t>(077);
    for (std::size_t at = kAclHeader; at < acl.size(); at += kAclEntry) {
        unsigned tag = byte(at) | byte(at + 1) << 8, perm = byte(at + 2) & 7;
        switch (tag) {
            case kAclUser: users &= perm; namedUsers = true; break;
            case kAclGroupObj: group &= perm; break;
            case kAclGroup: groups &= perm; namedGroups = true; break;
            case kAclMask: mask = perm; break;
            case kAclOther: other &= perm; break;
            default: break;  // the owner's entry: the owner bits stay
        }
    }
    // A named user may be in the owning group; anyone may be a named user
    // or in a named group, and without the ACL would fall to the other bits.
    unsigned userBits = namedUsers ? users & mask : 7, groupsBits = namedGroups ? groups & mask : 7;
    unsigned groupBits = group & mask & userBits, otherBits = other & userBits & groupsBits;
    return (mode & 07700) | (mode & (groupBits << 3)) | (mode & otherBits);
}

bool FillDirectory(int in, int out, const struct stat& st, mode_t* mode, struct stat* made) {
    if (sys.fstat(out, made) != 0) return false;
    bool ownerKept = made->st_uid == st.st_uid, groupKept = made->st_gid == st.st_gid;
    if ((!ownerKept || !groupKept) && !CopyOwner(out, st, &ownerKept, &groupKept)) return false;
    *mode = st.st_mode & 07777;
    if (!ownerKept) *mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (!groupKept) *mode &= ~static_cast<mode_t>(070 & ~((*mode & 07) << 3));
    bool touched = false;
    if (!CopyAttributes(in, out, true, mode, &touched)) return false;
    // A default ACL inherited from the parent goes where the source has none.
    if (sys.fgetxattr(in, kDefaultAcl, nullptr, 0) < 0 && errno == ENODATA && sys.fremovexattr(out, kDefaultAcl) != 0 &&
        errno != ENODATA && !CannotHold(errno))
        return false;
    return SetMode(out, *mode | S_IRWXU);
}

bool SourceFailed() { return sourceFailed; }

bool FillCopy(int in, int out, const struct stat& st, bool inherits, bool share) {
    sourceFailed = false;
    // As made: its device, its owner, its group, and the bits CreateTemporary
    // gave it, none of them set-uid or set-gid, so that writing the data
    // changes none of them.
    struct stat made;
    if (sys.fstat(out, &made) != 0 || !CopyData(in, out, st, made)) return false;
    bool ownerKept = made.st_uid == st.st_uid, groupKept = made.st_gid == st.st_gid;
    if ((!ownerKept || !groupKept) && !CopyOwner(out, st, &ownerKept, &groupKept)) return false;
    mode_t mode = st.st_mode & 07777;
    if (!ownerKept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (!groupKept) mode &= ~static_cast<mode_t>(070 & ~((mode & 07) << 3));
    bool touched = false;
    if (!CopyAttributes(in, out, inherits, &mode, &touched)) return false;
    // An ACL set or removed above, or one inherited, gave it other bits.
    bool modeNeeded = touched || inherits || mode != (made.st_mode & 07777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (modeNeeded && !SetMode(out, mode)) return false;
    // A share may take the bits and keep its own.
    if (share) NoteRightsWidened(out, mode);
    return sys.futimens(out, times) == 0;
}

}  // namespace platform::posix
