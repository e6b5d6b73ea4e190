// The current directory and directory creation, through the system's wide
// calls with the paths converted as they are: Windows itself names the
// current directory by its drive.  The seam covers the calls that take a
// path by their own names, and the system's calls in the table.
#include <cstring>

#include "platform/win32/syscalls.h"
#include "platform/win32/win32.h"

namespace platform {

using win32::Sys;

// As the system's call counts: the bytes written without the terminator,
// or the room the text needs with it when length is too small.
DWORD GetCurrentDirectoryA(DWORD length, char* buffer) {
    std::wstring wide;
    std::string text;
    if (win32::AskForText(&wide, [](wchar_t* room, ::DWORD size) {
            return Sys().GetCurrentDirectoryW(size, room);
        }) == 0)
        return 0;
    if (!win32::ToUtf8(wide, &text)) return 0;
    if (text.size() >= length) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

BOOL SetCurrentDirectoryA(const char* path) {
    std::wstring wide;
    if (Faulted("SetCurrentDirectoryA") || !win32::ToWide(path, &wide)) return 0;
    return Sys().SetCurrentDirectoryW(wide.c_str());
}

// By its attributes: a junction or link to a directory is reached, as
// the system would enter it.
BOOL ReachDirectory(const char* path) {
    std::wstring wide;
    ::WIN32_FILE_ATTRIBUTE_DATA data;
    if (Faulted("ReachDirectory") || !win32::ToWide(path, &wide) ||
        !Sys().GetFileAttributesExW(wide.c_str(), ::GetFileExInfoStandard, &data))
        return 0;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 1;
    Sys().SetLastError(ERROR_DIRECTORY);
    return 0;
}

// The new directory takes the template's attributes; its security, as
// every new directory's on Windows, comes from its parent.
BOOL CreateDirectoryExA(const char* templateDirectory, const char* newDirectory, void* security) {
    std::wstring from, wide;
    if (Faulted("CreateDirectoryExA") || !win32::ToWide(templateDirectory, &from) || !win32::ToWide(newDirectory, &wide))
        return 0;
    return Sys().CreateDirectoryExW(from.c_str(), wide.c_str(), static_cast<::SECURITY_ATTRIBUTES*>(security));
}

BOOL CreateDirectoryA(const char* path, void* security) {
    std::wstring wide;
    if (Faulted("CreateDirectoryA") || !win32::ToWide(path, &wide)) return 0;
    return Sys().CreateDirectoryW(wide.c_str(), static_cast<::SECURITY_ATTRIBUTES*>(security));
}

BOOL RemoveDirectoryA(const char* path) {
    std::wstring wide;
    if (Faulted("RemoveDirectoryA") || !win32::ToWide(path, &wide)) return 0;
    return Sys().RemoveDirectoryW(wide.c_str());
}

// Windows is given its paths as they are.
std::string HostPath(const char* path) { return path; }

}  // namespace platform
