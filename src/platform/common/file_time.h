// FILETIME arithmetic and the civil calendar it counts in (proleptic
// Gregorian, as Windows counts), for both back-ends and the logic, which
// reach it through platform.h.
#pragma once

#include <cstdint>

#include "platform/win32_calls.h"

namespace platform {

constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000;  // FILETIME counts 100 ns

// The 64-bit value of a record's two 32-bit halves (a time, a size, an index).
constexpr std::uint64_t JoinHalves(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

constexpr std::uint64_t FileTimeUnits(const FILETIME& t) { return JoinHalves(t.dwHighDateTime, t.dwLowDateTime); }

constexpr FILETIME FileTimeFromUnits(std::uint64_t units) {
    return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
}

constexpr bool IsLeapYear(std::uint64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The days of month (1 to 12) in year.
constexpr unsigned DaysInMonth(std::uint64_t year, unsigned month) {
    constexpr unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

}  // namespace platform
