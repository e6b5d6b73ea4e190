// What a source's delete needs, looked at before its copy is made: the
// file must not be immutable or append-only, nor its directory, and the
// process must be allowed to write in the directory.  Each is what unlink
// would refuse with; a directory is looked at once for all its files in a
// row.  Anything that cannot be looked at is left for the delete to show.
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform {
namespace {

constexpr unsigned long long kKept = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;

// The file or directory at (dir, name) is immutable or append-only.
bool Kept(int dir, const char* name, int flags) {
    struct statx st;
    if (posix::sys.statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) != 0) return false;
    return (st.stx_attributes & st.stx_attributes_mask & kKept) != 0;
}

// The last directory looked at and what it said: errno 0 when its files
// may be deleted.
struct DirectoryLook {
    std::string host;
    int error;
};

DirectoryLook lastDirectory = {{}, 0};

int LookAtDirectory(const posix::Located& at, const std::string& directory) {
    if (lastDirectory.host == directory) return lastDirectory.error;
    int error = 0;
    if (Kept(at.dir, "", AT_EMPTY_PATH)) error = EPERM;
    else if (posix::sys.faccessat(at.dir, ".", W_OK | X_OK, AT_EACCESS) != 0 && errno != ENOSYS) error = errno;
    lastDirectory = {directory, error};
    return error;
}

}  // namespace

BOOL SourceDeletable(const char* path) {
    std::string host;
    if (Faulted("SourceDeletable")) return 0;
    posix::Located at;
    if (!posix::ToHostPath(path, &host) || !posix::Locate(host, &at) || at.dir == AT_FDCWD) return 1;
    int error = Kept(at.dir, at.name.c_str(), 0) ? EPERM : LookAtDirectory(at, posix::ParentOf(host));
    if (error == 0) return 1;
    posix::SetErrorFromErrno(error, host);
    return 0;
}

}  // namespace platform
