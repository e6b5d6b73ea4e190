// Attributes, and the looks at files a move relies on: who a file is
// (volume serial number and file index, with the change time), whether
// two paths reach one file, and where a directory really is.  The copies
// themselves are in held.cpp, the delete that ends a move in delete.cpp.
#include <cstring>
#include <memory>
#include <string>

#include "platform/win32/syscalls.h"
#include "platform/win32/win32.h"
#include "text/ascii_case.h"

namespace platform {
namespace win32 {

namespace {

constexpr const char kLongPathPrefix[] = "\\\\?\\";
constexpr std::size_t kHostNameBytes = 255;  // the most of a name Wine keeps

}  // namespace

bool NameStandsWhole(const std::string& path) {
    const std::size_t start = path.find_last_of("\\/:") + 1;  // 0 when there is no directory part
    if (path.size() - start <= kHostNameBytes) return true;
    std::wstring wide, name;
    if (!WidePath(path, &wide) || !ToWide(std::string_view(path).substr(start), &name)) return false;
    ::WIN32_FIND_DATAW entry;
    ::HANDLE listing = Sys().FindFirstFileW(wide.c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE) return false;
    Sys().FindClose(listing);
    return std::wstring_view(entry.cFileName).size() == name.size();
}

::HANDLE OpenToExamine(const std::wstring& path, ::DWORD flags) {
    return Sys().CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

bool FinalPath(::HANDLE file, std::wstring* path) {
    if (Sys().GetFinalPathNameByHandleW == nullptr) {
        Sys().SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    return AskForText(path, [file](wchar_t* room, ::DWORD size) {
               return Sys().GetFinalPathNameByHandleW(file, room, size, VOLUME_NAME_DOS);
           }) != 0;
}

// The change time comes from the basic information, which systems before
// Vista cannot be asked for by handle; there it stays 0, and the size, the
// last-write time and the file index still tell a changed file.
bool ReadIdentity(::HANDLE file, ::BY_HANDLE_FILE_INFORMATION* info, FileIdentity* identity) {
    if (!Sys().GetFileInformationByHandle(file, info)) return false;
    identity->volume = info->dwVolumeSerialNumber;
    identity->index = JoinHalves(info->nFileIndexHigh, info->nFileIndexLow);
    identity->changeTime = {0, 0};
    if (Sys().GetFileInformationByHandleEx == nullptr) return true;
    ::FILE_BASIC_INFO basic;
    if (!Sys().GetFileInformationByHandleEx(file, ::FileBasicInfo, &basic, sizeof basic)) return false;
    identity->changeTime = {static_cast<DWORD>(basic.ChangeTime.LowPart),
                            static_cast<DWORD>(basic.ChangeTime.HighPart)};
    return true;
}

bool IdentifyOpened(const std::wstring& path, ::DWORD flags, FileIdentity* identity) {
    ::HANDLE file = OpenToExamine(path, flags);
    if (file == INVALID_HANDLE_VALUE) return false;
    ::BY_HANDLE_FILE_INFORMATION info;
    const bool read = ReadIdentity(file, &info, identity);
    CloseKeepingError(file);
    return read;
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
    std::wstring wide;
    if (!win32::WidePath(path, &wide)) return 0;
    // Not following a link, as the attribute query does not.
    ::HANDLE file = win32::OpenToExamine(wide, FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) return 0;
    ::BY_HANDLE_FILE_INFORMATION info;
    FileIdentity unused;
    const bool read = win32::ReadIdentity(file, &info, identity != nullptr ? identity : &unused);
    if (read) win32::CopyAttributesTimesAndSize(info, out);
    win32::CloseKeepingError(file);
    return read;
}

BOOL ReadAttributesByQuery(const char* path, WIN32_FILE_ATTRIBUTE_DATA* out) {
    std::wstring wide;
    ::WIN32_FILE_ATTRIBUTE_DATA real;
    if (!win32::ToWide(path, &wide) || !Sys().GetFileAttributesExW(wide.c_str(), ::GetFileExInfoStandard, &real))
        return 0;
    win32::CopyAttributesTimesAndSize(real, out);
    return 1;
}

bool Identify(const char* path, FileIdentity* identity) {
    std::wstring wide;
    return win32::WidePath(path, &wide) && win32::IdentifyOpened(wide, 0, identity);
}

// The name the system itself gives the open directory, or, where it
// cannot say, the path made absolute.
bool RealName(const char* path, std::string* name) {
    std::wstring wide, real;
    if (!win32::WidePath(path, &wide)) return false;
    if (Sys().GetFinalPathNameByHandleW != nullptr) {
        ::HANDLE dir = win32::OpenToExamine(wide, 0);
        if (dir == INVALID_HANDLE_VALUE) return false;
        const bool known = win32::FinalPath(dir, &real);
        win32::CloseKeepingError(dir);
        if (!known) return false;
    } else {
        ::WIN32_FILE_ATTRIBUTE_DATA unused;
        if (!Sys().GetFileAttributesExW(wide.c_str(), ::GetFileExInfoStandard, &unused)) return false;
        if (win32::AskForText(&real, [&wide](wchar_t* room, ::DWORD size) {
                return Sys().GetFullPathNameW(wide.c_str(), size, room, nullptr);
            }) == 0)
            return false;
    }
    return win32::ToUtf8(real, name);
}

}  // namespace

BOOL SetFileAttributesA(const char* path, DWORD attributes) {
    std::wstring wide;
    if (Faulted("SetFileAttributesA") || !win32::ToWide(path, &wide)) return 0;
    return Sys().SetFileAttributesW(wide.c_str(), attributes);
}

BOOL GetPathAttributes(const char* path, WIN32_FILE_ATTRIBUTE_DATA* out, FileIdentity* identity) {
    if (Faulted("GetPathAttributes")) return 0;
    const BOOL read =
        identity == nullptr ? ReadAttributesByQuery(path, out) : ReadAttributesByHandle(path, out, identity);
    if (!read || win32::NameStandsWhole(path)) return read;
    Sys().SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

int SameFile(const char* source, const WIN32_FIND_DATAA*, const char* dest, const FileIdentity&) {
    // The listing does not say who the source is; both are opened, a link
    // followed.
    FileIdentity x, y;
    if (!Identify(source, &x) || !Identify(dest, &y)) return -1;
    return SameIdentity(x, y) ? 1 : 0;
}

int SameLinkTarget(const char*, const char*) { return 1; }

bool GetLocationKey(const char* path, std::string* key) {
    if (!RealName(path, key)) return false;
    if (key->rfind(win32::kLongPathPrefix, 0) == 0) key->erase(0, sizeof win32::kLongPathPrefix - 1);
    for (char& c : *key) {
        c = ToLowerAscii(c);
        if (c == '/') c = '\\';
    }
    return true;
}

// Windows folds letter case in every directory of the file systems users
// move files to.
bool NamesFoldCase(const char*, bool) { return true; }

int CanHoldNames(const char*, std::size_t, bool) { return 1; }

int CanHoldLinks(const char*, bool) { return 1; }

bool NamesRewrittenInPlace(const char*) { return false; }

bool TakeNotice(std::string*) { return false; }

int CompareDataWhereTimesNotKept(const char*, const char*, bool, bool) { return -1; }

}  // namespace platform
