// The delete that ends a move: the source goes only if it is still the
// file whose data was copied, checked and deleted through one handle.
#include <cstring>
#include <memory>
#include <string>

#include "platform/win32/syscalls.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

using win32::Sys;

constexpr ::DWORD kCompareBlock = 1 << 16;  // bytes compared at a time

// Whether the two open files hold the same bytes; false, last error set
// (1006 where they differ), when not.
bool SameData(::HANDLE a, ::HANDLE b) {
    static thread_local std::unique_ptr<char[]> buffers(new char[2 * kCompareBlock]);
    char* x = buffers.get();
    char* y = x + kCompareBlock;
    for (;;) {
        ::DWORD gotA = 0, gotB = 0;
        if (!Sys().ReadFile(a, x, kCompareBlock, &gotA, nullptr) || !Sys().ReadFile(b, y, kCompareBlock, &gotB, nullptr))
            return false;
        if (gotA != gotB || std::memcmp(x, y, gotA) != 0) {
            Sys().SetLastError(ERROR_FILE_INVALID);
            return false;
        }
        if (gotA == 0) return true;
    }
}

// The source, open at its start, still holds the data of its copy, now
// at the copy's name.
bool DataAsCopied(::HANDLE source, const HeldCopy& copy) {
    std::wstring wide;
    if (!win32::WidePath(copy.destPath, &wide)) return false;
    ::HANDLE dest = Sys().CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (dest == INVALID_HANDLE_VALUE) return false;
    const bool same = SameData(source, dest);
    win32::CloseKeepingError(dest);
    return same;
}

}  // namespace

bool win32::MarkForDelete(::HANDLE* file, const std::wstring& path) {
    if (Sys().SetFileInformationByHandle == nullptr) {
        Sys().CloseHandle(*file);
        *file = INVALID_HANDLE_VALUE;
        return Sys().DeleteFileW(path.c_str()) != 0;
    }
    ::FILE_DISPOSITION_INFO disposition = {TRUE};
    return Sys().SetFileInformationByHandle(*file, ::FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// A delete through the handle that was checked, which shares nothing but
// reading: while it is open no other process can write the file, rename
// another over it or delete it, so what goes is what was checked.  The
// handle must be the file at the source's own name: one opened through a
// link (under Wine, on a host's link's name) is the file it points to.
BOOL DeleteCopiedSource(const char* existing, const HeldCopy& copy, DWORD sizeHigh, DWORD sizeLow,
                        const FILETIME& lastWrite, std::string*) {
    std::wstring wide;
    if (Faulted("DeleteCopiedSource") || !win32::WidePath(existing, &wide)) return 0;
    ::HANDLE file = Sys().CreateFileW(wide.c_str(), DELETE | GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    ::BY_HANDLE_FILE_INFORMATION info;
    FileIdentity now;
    bool deleted = false;
    if (win32::ReadIdentity(file, &info, &now) && win32::PlaceOf(file, existing) == win32::kInPlace) {
        const FILETIME written = win32::FromRealTime(info.ftLastWriteTime);
        if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            !SameIdentity(now, copy.source) || CompareFileTime(&now.changeTime, &copy.source.changeTime) != 0 ||
            info.nFileSizeHigh != sizeHigh || info.nFileSizeLow != sizeLow ||
            CompareFileTime(&written, &lastWrite) != 0)
            Sys().SetLastError(ERROR_FILE_INVALID);
        else if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
            Sys().SetLastError(ERROR_ACCESS_DENIED);
        else
            deleted = (!copy.recent || DataAsCopied(file, copy)) && win32::MarkForDelete(&file, wide);
    }
    if (file != INVALID_HANDLE_VALUE) win32::CloseKeepingError(file);
    return deleted ? 1 : 0;
}

}  // namespace platform
