// What a source's delete needs, looked at before its copy is made: the
// delete opens the file for delete, sharing everything, and that open
// fails (32, a sharing violation) while another program holds the file
// without sharing delete.  The same open is tried here and closed again.
// Whatever else fails is left for the delete to show.
#include "platform/win32/syscalls.h"
#include "platform/win32/win32.h"

namespace platform {

BOOL SourceDeletable(const char* path) {
    std::wstring wide;
    if (Faulted("SourceDeletable")) return 0;
    if (!win32::WidePath(path, &wide)) return 1;
    ::HANDLE file = win32::Sys().CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        win32::Sys().CloseHandle(file);
        return 1;
    }
    return win32::Sys().GetLastError() == ERROR_SHARING_VIOLATION ? 0 : 1;
}

}  // namespace platform
