// The current directory and directory creation, forwarded as they are:
// Windows itself names the current directory by its drive.  The seam
// covers these calls in the table, under the same names.
#include "platform/win32/calls.h"
#include "platform/win32/win32.h"

namespace platform {

using win32::Sys;

DWORD GetCurrentDirectoryA(DWORD length, char* buffer) { return Sys().GetCurrentDirectoryA(length, buffer); }

BOOL SetCurrentDirectoryA(const char* path) { return Sys().SetCurrentDirectoryA(path); }

BOOL CreateDirectoryA(const char* path, void* security) {
    return Sys().CreateDirectoryA(path, static_cast<::SECURITY_ATTRIBUTES*>(security));
}

}  // namespace platform
