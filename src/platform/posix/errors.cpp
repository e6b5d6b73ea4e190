// Last-error value and error texts of the POSIX back-end.  The logic tests
// Win32 codes, so every failed host call comes through SetErrorFromErrno;
// the text shown for a code is the host's own where an errno lies behind it.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "platform/fault.h"
#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform {
namespace {

// Each thread has its own, as on Windows: copies are made on several.
thread_local DWORD lastError = 0;  // the value GetLastError reports
thread_local int lastErrno = 0;    // the errno behind lastError, 0 when set by code; -letter for an unmapped drive

// The look at the parent may change errno; CodeForErrno is unaffected, since it works from the err
// it was handed by value.
bool ParentExists(const std::string& hostPath) { return posix::DirectoryExists(posix::ParentOf(hostPath)); }

DWORD CodeForErrno(int err, const std::string& hostPath) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        // Windows tells a missing file from a missing directory, where the host has one errno for
        // both. For /a/b/c the code is ERROR_FILE_NOT_FOUND while /a/b exists, else
        // ERROR_PATH_NOT_FOUND. Callers with no path to name, such as FlushData, pass an empty one
        // and get the former without a look at the disk.
        case ENOENT: return hostPath.empty() || ParentExists(hostPath) ? ERROR_FILE_NOT_FOUND
                                                                        : ERROR_PATH_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case EBUSY:
        case ETXTBSY: return ERROR_ACCESS_DENIED;
        // RenameIfFree and ReplaceSeen set EEXIST themselves when another file holds the name, so
        // a copy refused for that reason carries this code.
        case EEXIST:
        case ENOTEMPTY: return ERROR_FILE_EXISTS;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EIO: return ERROR_IO_DEVICE;
        // Only the code is coarse here: SetErrorFromErrno keeps the errno too, so ELOOP, for one,
        // still shows its own text.
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

namespace posix {
void SetErrorFromErrno(int err, const std::string& hostPath) {
    lastError = CodeForErrno(err, hostPath);
    lastErrno = err;
}

// Stored negated because errno values are positive, so the sign alone tells the two apart: 'e'
// (101) is kept as -101.
void SetUnmappedDrive(char letter) {
    lastError = ERROR_PATH_NOT_FOUND;
    lastErrno = -letter;
}

}  // namespace posix

DWORD GetLastError() { return lastError; }

// Both halves travel together; with the code alone, a restored error would lose the host's text or
// the drive letter.
SavedError SaveLastError() { return {lastError, lastErrno}; }

void RestoreLastError(const SavedError& error) {
    lastError = error.code;
    lastErrno = error.hostError;
}

// The errno is cleared so that the text of an earlier host failure is not shown for this code.
void SetLastError(DWORD code) {
    lastError = code;
    lastErrno = 0;
}

// The stored errno explains only the current last error, so any other code gets its text from the
// table below.
bool FormatErrorMessage(DWORD code, std::string* text) {
    if (code == lastError && lastErrno < 0) {
        const char letter = static_cast<char>(-lastErrno);
        *text = std::string("Drive ") + letter + ": is not mapped: add " + letter + "=DIRECTORY to KELVOR_DRIVES";
        return true;
    }
    // Errnos that share a code keep their own texts: EROFS and EACCES both give
    // ERROR_ACCESS_DENIED but read differently here.
    if (code == lastError && lastErrno != 0) {
        *text = std::strerror(lastErrno);
        return true;
    }
    switch (code) {
        case ERROR_SUCCESS: *text = "The operation completed successfully."; return true;
        case ERROR_FILE_NOT_FOUND: *text = std::strerror(ENOENT); return true;
        case ERROR_PATH_NOT_FOUND: *text = "No such file or directory (path not found)"; return true;
        case ERROR_ACCESS_DENIED: *text = std::strerror(EACCES); return true;
        case ERROR_FILE_EXISTS: *text = std::strerror(EEXIST); return true;
        case ERROR_INVALID_PARAMETER: *text = "The parameter is incorrect."; return true;
        case ERROR_DISK_FULL: *text = std::strerror(ENOSPC); return true;
        case ERROR_NOT_SUPPORTED: *text = "The request is not supported."; return true;
        case ERROR_INVALID_NAME: *text = "The file system there cannot hold this name."; return true;
        case ERROR_BAD_ARGUMENTS: *text = "One or more arguments are not correct."; return true;
        case ERROR_FILENAME_EXCED_RANGE: *text = std::strerror(ENAMETOOLONG); return true;
        case ERROR_FILE_INVALID: *text = "The file changed after it was listed."; return true;
        case ERROR_TOO_MANY_OPEN_FILES: *text = std::strerror(EMFILE); return true;
        case ERROR_NOT_ENOUGH_MEMORY: *text = std::strerror(ENOMEM); return true;
        case ERROR_NOT_SAME_DEVICE: *text = std::strerror(EXDEV); return true;
        case ERROR_GEN_FAILURE: *text = "A device attached to the system is not functioning."; return true;
        case ERROR_ALREADY_EXISTS: *text = "Cannot create a file when that file already exists."; return true;
        case ERROR_IO_DEVICE: *text = std::strerror(EIO); return true;
        // An unknown code leaves text untouched, so the caller must check the result before using
        // it.
        default: return false;
    }
}

}  // namespace platform
