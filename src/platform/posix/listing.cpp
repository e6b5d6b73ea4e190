// Directory listing.  A listing reads the names of one directory, sorts
// them by their case-folded form as NTFS orders them, and fills the record
// for each name (lstat-style: links are never followed) shortly before it
// is handed out: the names are looked at kLookAhead at a time, on a few
// threads at once, since looking at each entry is most of a listing's
// time (the pool's helpers, threads.h).  A walk holds one directory's
// names at a time, and the looks of at most kLookAhead of them.  One at a
// time the looks are made on the calling thread, in order.  "." and ".."
// are dropped by name, never looked at.  Who the entry last handed out on
// a thread is stays known there, so that the comparison's question
// whether its destination is that very file needs no look of its own.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"
#include "text/ascii_case.h"

namespace platform {
namespace {

constexpr std::size_t kLookAhead = 256;
// Fewer looks are made here alone: waking the helpers takes longer than
// looking at a few cached entries.
constexpr std::size_t kLooksSpread = 32;

// One entry as looked at: its status, or the errno of the look.
struct Look {
    struct statx st;
    int error;
};

// The entry last handed out on this thread: the record as filled, where
// it was filled, and who the entry is.
struct HandedOut {
    const WIN32_FIND_DATAA* at;  // null when the last one had no status
    WIN32_FIND_DATAA record;
    FileIdentity identity;
};
thread_local HandedOut handedOut = {nullptr, {}, {}};

struct Listing {
    int directory;                   // descriptor of the listed directory
    posix::DirectoryHold kept;       // holds directory when it is the kept one
    std::vector<std::string> names;  // every entry, in listing order
    std::size_t next;                // index of the next name to hand out
    std::vector<Look> looks;         // names[lookedFrom + i] is looks[i]
    std::size_t lookedFrom;
};

// Upper-cased, as NTFS lists names: "_x" and "[q" come after "Z", not
// before "a" as they would folded to lower case.
bool ListingOrder(const std::string& a, const std::string& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(ToUpperAscii(a[i]));
        unsigned char y = static_cast<unsigned char>(ToUpperAscii(b[i]));
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;  // names that differ only in case keep a fixed order
}

DWORD AttributesOf(const struct statx& st, const std::string& name) {
    DWORD attributes = 0;
    if (S_ISDIR(st.stx_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else if (S_ISLNK(st.stx_mode)) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;  // moved as the link itself
    else if (!S_ISREG(st.stx_mode)) attributes |= FILE_ATTRIBUTE_SYSTEM;
    if ((st.stx_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    if (name[0] == '.' && name != "." && name != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
    // A name Windows cannot hold is skipped as a system file.
    if (name.find('\\') != std::string::npos) attributes |= FILE_ATTRIBUTE_SYSTEM;
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

int LookAt(int directory, const char* pathname, struct statx* st) {
    return posix::sys.statx(directory, pathname, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, st) == 0
               ? 0
               : errno;
}

// The record of one entry from its status.
void FillFrom(const struct statx& st, const std::string& name, WIN32_FIND_DATAA* record, FileIdentity* identity) {
    if (identity != nullptr)
        *identity = {makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino,
                     posix::FileTimeFromTimespec(st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec)};
    std::memset(record, 0, sizeof *record);
    record->dwFileAttributes = AttributesOf(st, name);
    const struct statx_timestamp& birth = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
    record->ftCreationTime = posix::FileTimeFromTimespec(birth.tv_sec, birth.tv_nsec);
    record->ftLastAccessTime = posix::FileTimeFromTimespec(st.stx_atime.tv_sec, st.stx_atime.tv_nsec);
    record->ftLastWriteTime = posix::FileTimeFromTimespec(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    if (S_ISREG(st.stx_mode)) {
        record->nFileSizeHigh = static_cast<DWORD>(st.stx_size >> 32);
        record->nFileSizeLow = static_cast<DWORD>(st.stx_size);
    }
    if (S_ISLNK(st.stx_mode)) record->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
    // Host names are at most 255 bytes, so every name fits the record.
    std::size_t length = std::min(name.size(), sizeof record->cFileName - 1);
    std::memcpy(record->cFileName, name.data(), length);
}

void FillUnavailable(const std::string& name, WIN32_FIND_DATAA* record) {
    std::memset(record, 0, sizeof *record);
    record->dwFileAttributes = FILE_ATTRIBUTE_OFFLINE;
    std::memcpy(record->cFileName, name.data(), std::min(name.size(), sizeof record->cFileName - 1));
}

// Fills the record for one entry, pathname relative to the directory
// descriptor; false, errno set, when the entry is not there.
bool FillRecord(int directory, const char* pathname, const std::string& name, WIN32_FIND_DATAA* record,
                FileIdentity* identity) {
    struct statx st;
    int error = LookAt(directory, pathname, &st);
    if (error != 0) {
        errno = error;
        return false;
    }
    FillFrom(st, name, record, identity);
    return true;
}

// The looks of one listing, shared with the pool's helpers: each takes
// the next index until none is left.
void TakeLooks(Listing* listing, std::size_t count, std::atomic<std::size_t>* next) {
    for (std::size_t i; (i = (*next)++) < count;) {
        const std::string& name = listing->names[listing->lookedFrom + i];
        Look& look = listing->looks[i];
        look.error = LookAt(listing->directory, name.c_str(), &look.st);
    }
}

// The next names from listing->next on, looked at.
void LookAhead(Listing* listing) {
    std::size_t count = std::min(kLookAhead, listing->names.size() - listing->next);
    listing->lookedFrom = listing->next;
    listing->looks.resize(count);
    unsigned helpers = OneAtATime() || count < kLooksSpread ? 0 : kHelperThreads;
    std::atomic<std::size_t> next{0};
    RunSpread(helpers, [listing, count, &next](unsigned) { TakeLooks(listing, count, &next); });
}

bool HandOutNext(Listing* listing, WIN32_FIND_DATAA* record) {
    while (listing->next < listing->names.size()) {
        if (listing->next >= listing->lookedFrom + listing->looks.size()) LookAhead(listing);
        const Look& look = listing->looks[listing->next - listing->lookedFrom];
        const std::string& name = listing->names[listing->next++];
        if (look.error == 0) {
            FillFrom(look.st, name, record, &handedOut.identity);
            handedOut.at = record;
            std::memcpy(&handedOut.record, record, sizeof *record);
            return true;
        }
        // One gone meanwhile is passed over; one whose status cannot be
        // read is handed out as a file whose data is unavailable (offline),
        // which the run names and leaves where it is.
        if (look.error != ENOENT) {
            handedOut.at = nullptr;
            FillUnavailable(name, record);
            return true;
        }
    }
    return false;
}

}  // namespace

namespace posix {
bool FillRecordAt(int dir, const std::string& path, WIN32_FIND_DATAA* record, FileIdentity* identity) {
    return FillRecord(dir, path.c_str(), NameOf(path), record, identity);
}

bool ListedIdentity(const WIN32_FIND_DATAA* record, FileIdentity* identity) {
    if (record == nullptr || record != handedOut.at || std::memcmp(record, &handedOut.record, sizeof *record) != 0)
        return false;
    *identity = handedOut.identity;
    return true;
}
}  // namespace posix

HANDLE FindFirstFileA(const char* spec, WIN32_FIND_DATAA* record) {
    std::string host;
    if (Faulted("FindFirstFileA") || !posix::ToHostPath(spec, &host)) return INVALID_HANDLE_VALUE;
    // The listed directory is what precedes the last separator; this
    // program always lists every name in it.
    std::string dir = posix::ParentOf(host);
    posix::DirectoryHold kept;
    int fd = posix::OpenDirectoryToList(dir, &kept);
    if (fd < 0) {
        posix::SetErrorFromErrno(posix::DirectoryErrno(errno), dir);
        return INVALID_HANDLE_VALUE;
    }
    Listing* listing = new Listing{fd, std::move(kept), {}, 0, {}, 0};
    // A listing that breaks off is no listing: the directory cannot be read.
    if (!posix::ReadNames(fd, [listing](std::string_view name) {
            listing->names.emplace_back(name);
            return true;
        })) {
        int readError = errno;
        FindClose(listing);
        posix::SetErrorFromErrno(readError, dir);
        return INVALID_HANDLE_VALUE;
    }
    std::sort(listing->names.begin(), listing->names.end(), ListingOrder);
    if (!HandOutNext(listing, record)) {
        FindClose(listing);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return listing;
}

BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA* record) {
    Listing* listing = static_cast<Listing*>(handle);
    if (HandOutNext(listing, record)) return 1;
    SetLastError(ERROR_NO_MORE_FILES);
    return 0;
}

BOOL FindClose(HANDLE handle) {
    Listing* listing = static_cast<Listing*>(handle);
    if (listing->kept == nullptr) posix::sys.close(listing->directory);
    delete listing;
    return 1;
}

}  // namespace platform
