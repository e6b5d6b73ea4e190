// The grain of file times (clock_grain.h).
#include "platform/common/clock_grain.h"

#include <algorithm>
#include <cstdint>

namespace platform {
namespace {

constexpr std::uint64_t kUnitsPerSecond = 10000000;  // FILETIME counts 100 ns
// FAT's 2 s, and a second for a clock that rounds rather than cuts.
constexpr std::uint64_t kCoarseWindow = 3 * kUnitsPerSecond;
// A kernel tick is 10 ms at most; a clock read just before the tick moved
// may lag by as much again, and the margin covers the rest.
constexpr std::uint64_t kFineWindow = kUnitsPerSecond / 20;

std::uint64_t Units(const FILETIME& t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

}  // namespace

bool WithinClockGrain(const FILETIME& lastWrite, const FILETIME& changed, const FILETIME& now) {
    const std::uint64_t written = Units(lastWrite), change = Units(changed);
    const bool fine = written % kUnitsPerSecond != 0 || change % kUnitsPerSecond != 0;
    const std::uint64_t latest = std::max(written, change);
    return latest + (fine ? kFineWindow : kCoarseWindow) > Units(now);
}

}  // namespace platform
