// The current directory and directory creation, forwarded as they are:
// Windows itself names the current directory by its drive.
#include "platform/win32/win32.h"

namespace platform {

DWORD GetCurrentDirectoryA(DWORD length, char* buffer) { return ::GetCurrentDirectoryA(length, buffer); }

BOOL SetCurrentDirectoryA(const char* path) {
    if (win32::Faulted("SetCurrentDirectoryA")) return 0;
    return ::SetCurrentDirectoryA(path);
}

BOOL CreateDirectoryA(const char* path, void* security) {
    if (win32::Faulted("CreateDirectoryA")) return 0;
    return ::CreateDirectoryA(path, static_cast<::SECURITY_ATTRIBUTES*>(security));
}

}  // namespace platform
