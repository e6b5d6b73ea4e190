// Attributes, delete, and the looks at files a move relies on: who a file
// is (volume serial number and file index, with the change time), whether
// two paths reach one file, and where a directory really is.  The copies
// themselves are in held.cpp.
#include <string>

#include "platform/win32/calls.h"
#include "platform/win32/win32.h"

namespace platform {
namespace win32 {

namespace {

constexpr const char kLongPathPrefix[] = "\\\\?\\";

std::wstring Wide(const std::string& text) {
    const ::UINT page = Sys().AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int size = static_cast<int>(text.size());
    const int length = Sys().MultiByteToWideChar(page, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    Sys().MultiByteToWideChar(page, 0, text.data(), size, wide.data(), length);
    return wide;
}

}  // namespace

std::wstring WidePath(const std::string& path) {
    std::wstring wide = Wide(path);
    if (wide.size() < MAX_PATH) return wide;
    // Absolute first, the only form the long prefix takes; should that
    // fail, the system's own refusal of the long name is the answer.
    ::DWORD length = Sys().GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) return wide;
    std::wstring full(length, L'\0');
    length = Sys().GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    if (length == 0 || length >= full.size()) return wide;
    full.resize(length);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

::HANDLE OpenToExamine(const std::wstring& path, ::DWORD flags) {
    return Sys().CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// The change time comes from the basic information, which systems before
// Vista cannot be asked for by handle; there it stays 0, and the size, the
// last-write time and the file index still tell a changed file.
bool ReadIdentity(::HANDLE file, ::BY_HANDLE_FILE_INFORMATION* info, FileIdentity* identity) {
    if (!Sys().GetFileInformationByHandle(file, info)) return false;
    identity->volume = info->dwVolumeSerialNumber;
    identity->index = (std::uint64_t{info->nFileIndexHigh} << 32) | info->nFileIndexLow;
    identity->changeTime = {0, 0};
    if (Sys().GetFileInformationByHandleEx == nullptr) return true;
    ::FILE_BASIC_INFO basic;
    if (!Sys().GetFileInformationByHandleEx(file, ::FileBasicInfo, &basic, sizeof basic)) return false;
    identity->changeTime = {static_cast<DWORD>(basic.ChangeTime.LowPart),
                            static_cast<DWORD>(basic.ChangeTime.HighPart)};
    return true;
}

void CloseKeepingError(::HANDLE file) {
    const ::DWORD error = Sys().GetLastError();
    Sys().CloseHandle(file);
    Sys().SetLastError(error);
}

}  // namespace win32

namespace {

using win32::Sys;

// Attributes and identity from one open, so that both describe one file.
BOOL ReadAttributesByHandle(const char* path, WIN32_FILE_ATTRIBUTE_DATA* out, FileIdentity* identity) {
    // Not following a link, as the attribute query does not.
    ::HANDLE file = win32::OpenToExamine(win32::WidePath(path), FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) return 0;
    ::BY_HANDLE_FILE_INFORMATION info;
    FileIdentity unused;
    const bool read = win32::ReadIdentity(file, &info, identity != nullptr ? identity : &unused);
    if (read) win32::CopyAttributesTimesAndSize(info, out);
    win32::CloseKeepingError(file);
    return read;
}

BOOL ReadAttributesByQuery(const char* path, WIN32_FILE_ATTRIBUTE_DATA* out) {
    ::WIN32_FILE_ATTRIBUTE_DATA real;
    if (!Sys().GetFileAttributesExA(path, ::GetFileExInfoStandard, &real)) return 0;
    win32::CopyAttributesTimesAndSize(real, out);
    return 1;
}

bool Identify(const char* path, FileIdentity* identity) {
    ::HANDLE file = win32::OpenToExamine(win32::WidePath(path), 0);
    if (file == INVALID_HANDLE_VALUE) return false;
    ::BY_HANDLE_FILE_INFORMATION info;
    const bool read = win32::ReadIdentity(file, &info, identity);
    win32::CloseKeepingError(file);
    return read;
}

// Asks for the text of length characters, and again once if the answer
// says it needs more room.
template <typename Ask>
::DWORD AskForText(std::string* text, Ask ask) {
    text->assign(MAX_PATH, '\0');
    ::DWORD length = ask(text->data(), static_cast<::DWORD>(text->size()));
    if (length >= text->size()) {
        text->assign(length, '\0');
        length = ask(text->data(), static_cast<::DWORD>(text->size()));
    }
    return length;
}

// The name the system itself gives the open directory, or, where it
// cannot say, the path made absolute.
bool RealName(const char* path, std::string* name) {
    ::DWORD length = 0;
    if (Sys().GetFinalPathNameByHandleA != nullptr) {
        ::HANDLE dir = win32::OpenToExamine(win32::WidePath(path), 0);
        if (dir == INVALID_HANDLE_VALUE) return false;
        length = AskForText(name, [dir](char* text, ::DWORD size) {
            return Sys().GetFinalPathNameByHandleA(dir, text, size, VOLUME_NAME_DOS);
        });
        win32::CloseKeepingError(dir);
    } else {
        ::WIN32_FILE_ATTRIBUTE_DATA unused;
        if (!Sys().GetFileAttributesExW(win32::WidePath(path).c_str(), ::GetFileExInfoStandard, &unused))
            return false;
        length = AskForText(
            name, [path](char* text, ::DWORD size) { return Sys().GetFullPathNameA(path, size, text, nullptr); });
    }
    if (length == 0 || length >= name->size()) return false;
    name->resize(length);
    return true;
}

}  // namespace

BOOL SetFileAttributesA(const char* path, DWORD attributes) { return Sys().SetFileAttributesA(path, attributes); }

BOOL DeleteFileA(const char* path) { return Sys().DeleteFileA(path); }

BOOL GetPathAttributes(const char* path, WIN32_FILE_ATTRIBUTE_DATA* out, FileIdentity* identity) {
    if (Faulted("GetPathAttributes")) return 0;
    if (identity == nullptr && Sys().GetFileAttributesExA != nullptr) return ReadAttributesByQuery(path, out);
    return ReadAttributesByHandle(path, out, identity);
}

int SameFile(const char* a, const char* b) {
    FileIdentity x, y;
    if (!Identify(a, &x) || !Identify(b, &y)) return -1;
    return SameIdentity(x, y) ? 1 : 0;
}

bool GetLocationKey(const char* path, std::string* key) {
    if (!RealName(path, key)) return false;
    if (key->rfind(win32::kLongPathPrefix, 0) == 0) key->erase(0, sizeof win32::kLongPathPrefix - 1);
    for (char& c : *key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c == '/') c = '\\';
    }
    return true;
}

// Windows folds letter case in every directory of the file systems users
// move files to.
bool NamesFoldCase(const char*) { return true; }

}  // namespace platform
