// File times: the system's own FILETIME, converted field by field since
// our DWORD is a fixed 32-bit type and Windows' is unsigned long.
#include "platform/win32/syscalls.h"
#include "platform/win32/win32.h"

namespace platform {

namespace win32 {
FILETIME FromRealTime(const ::FILETIME& time) { return FILETIME{time.dwLowDateTime, time.dwHighDateTime}; }

::FILETIME ToRealTime(const FILETIME& time) { return ::FILETIME{time.dwLowDateTime, time.dwHighDateTime}; }
}  // namespace win32

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    const ::FILETIME x = win32::ToRealTime(*a), y = win32::ToRealTime(*b);
    return win32::Sys().CompareFileTime(&x, &y);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* out) {
    const ::SYSTEMTIME real = {time->wYear,   time->wMonth,  time->wDayOfWeek, time->wDay,
                               time->wHour,   time->wMinute, time->wSecond,    time->wMilliseconds};
    ::FILETIME result;
    if (!win32::Sys().SystemTimeToFileTime(&real, &result)) return 0;
    *out = win32::FromRealTime(result);
    return 1;
}

}  // namespace platform
