// The Win32 calls the logic is written against, as the system gives them:
// their names, types, constants and error codes, declared here inside
// namespace platform.  The Win32 back-end forwards each to the real call;
// the POSIX back-end emulates it (drive letters from KELVOR_DRIVES,
// attributes and times from lstat/statx, errno turned into these codes in
// one place).  Nothing here is the program's own but the path-length
// helpers, which count as the system counts.  The contracts that hold for
// every call of the platform layer are at the head of platform.h, which
// includes this header; the program's own calls are declared there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using LONG = std::int32_t;
using BOOL = int;
using HANDLE = void*;

constexpr DWORD kMaxPath = 260;  // the platform's path limit, terminator included

// Texts are UTF-8.  Where the system's paths are UTF-16 (the Windows build,
// whose build defines KELVOR_UTF16_PATHS) the path limits count UTF-16
// units, as the system does, and one unit takes up to three bytes of UTF-8
// (a pair of them, four); on POSIX both are bytes.
#ifdef KELVOR_UTF16_PATHS
inline constexpr std::size_t kPathUnitBytes = 3;
#else
inline constexpr std::size_t kPathUnitBytes = 1;
#endif

// The bytes of a buffer for any text of fewer than units units.
constexpr std::size_t PathBufferBytes(std::size_t units) { return (units - 1) * kPathUnitBytes + 1; }

// The length of a path or name as the platform's limits count it.
inline std::size_t PathLength(std::string_view path) {
    if constexpr (kPathUnitBytes == 1) return path.size();
    std::size_t units = 0;
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;  // each character starts with one byte that is no continuation
        if (byte >= 0xF0) ++units;           // and one of four bytes is a surrogate pair
    }
    return units;
}

struct FILETIME {
    DWORD dwLowDateTime;   // low half of 100-ns units since 1601-01-01 UTC
    DWORD dwHighDateTime;  // high half
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// One directory-listing record, shared by the whole walk.
struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;     // FILE_ATTRIBUTE_* bits
    FILETIME ftCreationTime;    // UTC
    FILETIME ftLastAccessTime;  // UTC
    FILETIME ftLastWriteTime;   // UTC
    DWORD nFileSizeHigh;        // size, high 32 bits
    DWORD nFileSizeLow;         // size, low 32 bits
    DWORD dwReserved0;          // reparse tag where the attributes have 0x400
    DWORD dwReserved1;
    char cFileName[PathBufferBytes(kMaxPath)];      // long name
    char cAlternateFileName[PathBufferBytes(14)];   // 8.3 name, empty where there is none
};

// What the attribute query of an existing path returns.
struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x1000;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_BAD_ARGUMENTS = 160;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_FILE_INVALID = 1006;  // the file changed after it was listed
// Codes for failures that have no nearer one.
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_GEN_FAILURE = 31;  // a device attached to the system is not functioning
constexpr DWORD ERROR_IO_DEVICE = 1117;

// The reparse tag of a symbolic link (dwReserved0 of its listing record).
constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Directory listing.  The spec is "dir\*.*" or "*.*"; every entry of the
// directory is listed, "." and ".." included, in ascending order of the
// case-folded names on POSIX (NTFS order).
HANDLE FindFirstFileA(const char* spec, WIN32_FIND_DATAA* record);
BOOL FindNextFileA(HANDLE listing, WIN32_FIND_DATAA* record);
BOOL FindClose(HANDLE listing);

// Current directory, always reported as a drive path ("c:\work").
DWORD GetCurrentDirectoryA(DWORD length, char* buffer);
BOOL SetCurrentDirectoryA(const char* path);
BOOL CreateDirectoryA(const char* path, void* security);
// A new directory that mirrors templateDirectory, an existing one: on POSIX
// with no more rights than it has (its permission bits, the owner's rwx
// added while the run writes into it and taken back before the process
// ends; its owner and group where they can be given; its ACLs and extended
// attributes), on Windows with its attributes.  Fails as CreateDirectoryA.
BOOL CreateDirectoryExA(const char* templateDirectory, const char* newDirectory, void* security);
// Removes an empty directory; fails where anything lies in it.  On POSIX
// below the run's trees by its parent's handle, never through a link.
BOOL RemoveDirectoryA(const char* path);

// Attributes of an existing path.
BOOL SetFileAttributesA(const char* path, DWORD attributes);

// Time.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);
BOOL SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* out);

// The last-error value, each thread's own.
DWORD GetLastError();
void SetLastError(DWORD code);

// Console waits.
void Sleep(DWORD milliseconds);

// The process's end; the statuses are in exit_status.h.
[[noreturn]] void ExitProcess(int status);

}  // namespace platform
