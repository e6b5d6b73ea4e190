// Shared by the files of the Win32 back-end only.
//
// platform.h declares the Win32 types and constants under their own names,
// and <windows.h> defines many of those names as macros (ERROR_SUCCESS,
// FILE_ATTRIBUTE_*, INVALID_HANDLE_VALUE), so platform.h must be read
// first; the real types are then named with a leading "::", and the real
// calls are made through the table in calls.h.
#pragma once

#include <string>

#include "platform/fault.h"
#include "platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace platform::win32 {

FILETIME FromRealTime(const ::FILETIME& time);
::FILETIME ToRealTime(const FILETIME& time);

// The attributes, times and size of one of the system's records (listing,
// attribute query, handle information) into one of ours.
template <typename Real, typename Ours>
void CopyAttributesTimesAndSize(const Real& real, Ours* out) {
    out->dwFileAttributes = real.dwFileAttributes;
    out->ftCreationTime = FromRealTime(real.ftCreationTime);
    out->ftLastAccessTime = FromRealTime(real.ftLastAccessTime);
    out->ftLastWriteTime = FromRealTime(real.ftLastWriteTime);
    out->nFileSizeHigh = real.nFileSizeHigh;
    out->nFileSizeLow = real.nFileSizeLow;
}

// A path as the "A" calls read it, for the wide calls: in the long form
// ("\\?\" and absolute) when it is too long for the path limit.
std::wstring WidePath(const std::string& path);

// An existing file or directory, opened only to be examined; a link is
// opened itself with FILE_FLAG_OPEN_REPARSE_POINT in flags.
::HANDLE OpenToExamine(const std::wstring& path, ::DWORD flags);
// The handle information of an open file, and who it is.
bool ReadIdentity(::HANDLE file, ::BY_HANDLE_FILE_INFORMATION* info, FileIdentity* identity);
// Closes a handle without touching the last error.
void CloseKeepingError(::HANDLE file);

}  // namespace platform::win32
