// Copy, attributes, delete, and the checks a move relies on.
//
// The system's CopyFile writes straight under the destination's name, so a
// failure or a killed process can leave a partial file there, or a damaged
// existing one.  The data therefore goes to a fresh hidden temporary file
// beside the destination, which is renamed into place only when complete.
// Durability is a separate step (MakeDurable), so a copy run that deletes
// nothing flushes nothing.  In a move the temporary file is flushed before
// its rename, written through, so that after a power cut a destination
// name never stands over data that never reached the disk.
#include <cstdio>
#include <string>

#include "platform/fault.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

constexpr int kTemporaryNameTries = 100;  // names left by killed runs of the same process id are passed over
constexpr const char kLongPathPrefix[] = "\\\\?\\";
constexpr const wchar_t kLongPathPrefixWide[] = L"\\\\?\\";

unsigned temporaryCounter = 0;
bool holdCopies = false;

using AttributesQuery = ::BOOL(WINAPI*)(::LPCSTR, ::GET_FILEEX_INFO_LEVELS, ::LPVOID);
using FinalPathQuery = ::DWORD(WINAPI*)(::HANDLE, ::LPSTR, ::DWORD, ::DWORD);

// A call that older systems lack, looked up in the already loaded kernel.
template <typename Call>
Call KernelCall(const char* name) {
    ::HMODULE kernel = ::GetModuleHandleA("Kernel32.dll");
    if (kernel == nullptr) return nullptr;
    // Through the generic function type, which converts to any other.
    return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(::GetProcAddress(kernel, name)));
}

bool IsSeparator(char c) { return c == '\\' || c == '/' || c == ':'; }

// The path as the "A" calls read it.  The temporary file is handled by the
// wide calls, the only ones that take a name longer than the path limit.
std::wstring Wide(const std::string& text) {
    const ::UINT page = ::AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int size = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(page, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(page, 0, text.data(), size, wide.data(), length);
    return wide;
}

// Where the destination's directory ends: the temporary file goes there so
// that the rename stays within one directory.
std::string DirectoryPrefix(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && !IsSeparator(path[end - 1])) --end;
    return path.substr(0, end);
}

// Beside a destination near the path limit the temporary name can be
// longer than the limit; it is then written in the long form, which only
// an absolute path can take.
bool TemporaryName(const std::string& dest, unsigned counter, std::wstring* temp) {
    char name[64];
    std::snprintf(name, sizeof name, ".kelvor-%lu-%u.tmp", ::GetCurrentProcessId(), counter);
    const std::string dir = DirectoryPrefix(dest);
    *temp = Wide(dir + name);
    if (temp->size() < MAX_PATH) return true;
    std::wstring full(MAX_PATH, L'\0');
    const ::DWORD length = ::GetFullPathNameW(Wide(dir).c_str(), MAX_PATH, full.data(), nullptr);
    if (length == 0 || length >= MAX_PATH) return false;
    full.resize(length);
    if (full.back() != L'\\') full += L'\\';
    *temp = kLongPathPrefixWide + full + Wide(name);
    return true;
}

// Removes a temporary copy, keeping the error that made it useless.  It
// carries the source's attributes, read-only perhaps, so those go first.
void Discard(const std::wstring& temp) {
    const ::DWORD error = ::GetLastError();
    ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(temp.c_str());
    ::SetLastError(error);
}

// Windows refuses to replace a read-only file or a directory (Wine's
// rename replaces a read-only file, hence the look first), and with
// failIfExists the look spares copying data that could not be put in place.
bool DestinationRefuses(const char* dest, BOOL failIfExists) {
    const ::DWORD attributes = ::GetFileAttributesA(dest);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (failIfExists) {
        ::SetLastError(ERROR_FILE_EXISTS);
        return true;
    }
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return true;
    }
    return false;
}

// Data, last-write time and attributes into a temporary file of its own,
// never one that was already there.  A failed copy may leave part of it.
bool WriteTemporaryCopy(const char* existing, const std::string& dest, std::wstring* temp) {
    const std::wstring source = Wide(existing);
    for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
        if (!TemporaryName(dest, temporaryCounter++, temp)) return false;
        if (::CopyFileW(source.c_str(), temp->c_str(), TRUE)) return true;
        const ::DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            Discard(*temp);
            return false;
        }
    }
    // Not 80: the destination itself may well be free.
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return false;
}

// Flushes and closes file; the last error is the flush's.
bool FlushAndClose(::HANDLE file) {
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool flushed = ::FlushFileBuffers(file) != 0;
    const ::DWORD error = ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(error);
    return flushed;
}

bool FlushTemporary(const std::wstring& temp) {
    return FlushAndClose(
        ::CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
}

bool PutInPlace(const std::wstring& temp, const char* dest, BOOL failIfExists) {
    if (holdCopies && !FlushTemporary(temp)) {
        Discard(temp);
        return false;
    }
    const ::DWORD flags = (failIfExists ? 0 : MOVEFILE_REPLACE_EXISTING) | (holdCopies ? MOVEFILE_WRITE_THROUGH : 0);
    if (::MoveFileExW(temp.c_str(), Wide(dest).c_str(), flags)) return true;
    // The rename's word for an existing destination is not the copy's.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) ::SetLastError(ERROR_FILE_EXISTS);
    Discard(temp);
    return false;
}

// The test seam's way to change a source after its copy was taken, as a
// user still writing to it would.
void ChangeSourceForTest(const char* source) {
    DWORD unused = 0;
    if (!InjectFault("ChangeSourceAfterCopy", &unused)) return;
    ::HANDLE file = ::CreateFileA(source, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    ::DWORD written = 0;
    ::WriteFile(file, "+", 1, &written, nullptr);
    ::CloseHandle(file);
}

// An existing file or directory, opened only to be examined.
::HANDLE OpenToExamine(const char* path, ::DWORD flags) {
    return ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

BOOL ReadAttributesByHandle(const char* path, WIN32_FILE_ATTRIBUTE_DATA* out) {
    // Not following a link, as the attribute query does not.
    ::HANDLE file = OpenToExamine(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) return 0;
    ::BY_HANDLE_FILE_INFORMATION info;
    const ::BOOL read = ::GetFileInformationByHandle(file, &info);
    if (read) win32::CopyAttributesTimesAndSize(info, out);
    const ::DWORD error = ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(error);
    return read;
}

BOOL ReadAttributesByQuery(AttributesQuery query, const char* path, WIN32_FILE_ATTRIBUTE_DATA* out) {
    ::WIN32_FILE_ATTRIBUTE_DATA real;
    if (!query(path, ::GetFileExInfoStandard, &real)) return 0;
    win32::CopyAttributesTimesAndSize(real, out);
    return 1;
}

bool FlushOne(const std::string& path) {
    return FlushAndClose(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
}

bool Identify(const char* path, ::BY_HANDLE_FILE_INFORMATION* info) {
    ::HANDLE file = OpenToExamine(path, 0);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool read = ::GetFileInformationByHandle(file, info) != 0;
    ::CloseHandle(file);
    return read;
}

// The name the system itself gives the open directory, or, where it
// cannot say, the path made absolute.
bool RealName(const char* path, std::string* name) {
    static const FinalPathQuery query = KernelCall<FinalPathQuery>("GetFinalPathNameByHandleA");
    ::DWORD length = 0;
    if (query != nullptr) {
        ::HANDLE dir = OpenToExamine(path, 0);
        if (dir == INVALID_HANDLE_VALUE) return false;
        name->assign(MAX_PATH, '\0');
        length = query(dir, name->data(), static_cast<::DWORD>(name->size()), VOLUME_NAME_DOS);
        if (length >= name->size()) {
            name->assign(length, '\0');
            length = query(dir, name->data(), static_cast<::DWORD>(name->size()), VOLUME_NAME_DOS);
        }
        const ::DWORD error = ::GetLastError();
        ::CloseHandle(dir);
        ::SetLastError(error);
    } else {
        if (::GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return false;
        name->assign(MAX_PATH, '\0');
        length = ::GetFullPathNameA(path, static_cast<::DWORD>(name->size()), name->data(), nullptr);
        if (length >= name->size()) {
            name->assign(length, '\0');
            length = ::GetFullPathNameA(path, static_cast<::DWORD>(name->size()), name->data(), nullptr);
        }
    }
    if (length == 0 || length >= name->size()) return false;
    name->resize(length);
    return true;
}

}  // namespace

BOOL CopyFileA(const char* existing, const char* newFile, BOOL failIfExists) {
    if (win32::Faulted("CopyFileA") || DestinationRefuses(newFile, failIfExists)) return 0;
    std::wstring temp;
    if (!WriteTemporaryCopy(existing, newFile, &temp) || !PutInPlace(temp, newFile, failIfExists)) return 0;
    ChangeSourceForTest(existing);
    return 1;
}

BOOL SetFileAttributesA(const char* path, DWORD attributes) {
    if (win32::Faulted("SetFileAttributesA")) return 0;
    return ::SetFileAttributesA(path, attributes);
}

BOOL DeleteFileA(const char* path) {
    if (win32::Faulted("DeleteFileA")) return 0;
    return ::DeleteFileA(path);
}

BOOL GetPathAttributes(const char* path, WIN32_FILE_ATTRIBUTE_DATA* out) {
    if (win32::Faulted("GetPathAttributes")) return 0;
    static const AttributesQuery query = KernelCall<AttributesQuery>("GetFileAttributesExA");
    if (query != nullptr) return ReadAttributesByQuery(query, path, out);
    return ReadAttributesByHandle(path, out);
}

void HoldCopiesUntilDurable(bool hold) { holdCopies = hold; }

BOOL MakeDurable(const std::string* paths, std::size_t count) {
    if (win32::Faulted("MakeDurable")) return 0;
    // Each copy of a move was flushed before its write-through rename.
    if (holdCopies) return 1;
    for (std::size_t i = 0; i < count; ++i)
        if (!FlushOne(paths[i])) return 0;
    return 1;
}

int SameFile(const char* a, const char* b) {
    ::BY_HANDLE_FILE_INFORMATION x, y;
    if (!Identify(a, &x) || !Identify(b, &y)) return -1;
    return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
                   x.nFileIndexLow == y.nFileIndexLow
               ? 1
               : 0;
}

bool GetLocationKey(const char* path, std::string* key) {
    if (!RealName(path, key)) return false;
    if (key->rfind(kLongPathPrefix, 0) == 0) key->erase(0, sizeof kLongPathPrefix - 1);
    for (char& c : *key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c == '/') c = '\\';
    }
    return true;
}

bool NamesFoldCase() { return true; }

}  // namespace platform
