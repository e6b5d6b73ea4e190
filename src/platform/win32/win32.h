// Shared by the files of the Win32 back-end only.
//
// platform.h declares the Win32 types and constants under their own names,
// and <windows.h> defines many of those names as macros (ERROR_SUCCESS,
// FILE_ATTRIBUTE_*, INVALID_HANDLE_VALUE), so platform.h must be read
// first; the real types and calls are then named with a leading "::".
#pragma once

#include "platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace platform::win32 {

// True, with the last error set, when the test seam fails this call now.
bool Faulted(const char* call);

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

}  // namespace platform::win32
