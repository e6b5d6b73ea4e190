// File times: 100-ns units since 1601-01-01 UTC, from host seconds and the
// civil calendar (proleptic Gregorian, as Windows counts; the arithmetic
// both back-ends share is in common/file_time.h).
#include "platform/posix/posix.h"

namespace platform {
namespace {

constexpr long long kSecondsFrom1601To1970 = 11644473600LL;

// Days from 1601-01-01 to the given date (days-from-civil).
long long DaysSince1601(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long long era = y / 400;
    unsigned yearOfEra = static_cast<unsigned>(y - era * 400);
    unsigned dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    long long daysSince0000Mar1 = era * 146097 + dayOfEra;
    return daysSince0000Mar1 - 584694;  // 1601-01-01 counted from 0000-03-01
}

}  // namespace

namespace posix {
FILETIME FileTimeFromTimespec(long long seconds, long nanoseconds) {
    long long since1601 = seconds + kSecondsFrom1601To1970;
    if (since1601 < 0) return FILETIME{0, 0};
    return FileTimeFromUnits(static_cast<std::uint64_t>(since1601) * kFileTimeUnitsPerSecond +
                             static_cast<std::uint64_t>(nanoseconds / 100));
}

}  // namespace posix

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    std::uint64_t x = FileTimeUnits(*a), y = FileTimeUnits(*b);
    return x < y ? -1 : x > y ? 1 : 0;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* t, FILETIME* out) {
    if (t->wYear < 1601 || t->wYear > 30827 || t->wMonth < 1 || t->wMonth > 12 || t->wDay < 1 ||
        t->wDay > DaysInMonth(t->wYear, t->wMonth) || t->wHour > 23 || t->wMinute > 59 ||
        t->wSecond > 59 || t->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    long long seconds = DaysSince1601(t->wYear, t->wMonth, t->wDay) * 86400 + t->wHour * 3600LL +
                        t->wMinute * 60LL + t->wSecond;
    *out = FileTimeFromUnits(static_cast<std::uint64_t>(seconds) * kFileTimeUnitsPerSecond +
                             static_cast<std::uint64_t>(t->wMilliseconds) * 10000);
    return 1;
}

}  // namespace platform
