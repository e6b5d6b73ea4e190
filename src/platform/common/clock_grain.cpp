// The grain of file times (clock_grain.h).
#include "platform/common/clock_grain.h"

#include <algorithm>
#include <cstdint>

namespace platform {
namespace {

// FAT's 2 s, and a second for a clock that rounds rather than cuts.
constexpr std::uint64_t kCoarseWindow = 3 * kFileTimeUnitsPerSecond;
// A kernel tick is 10 ms at most; a clock read just before the tick moved
// may lag by as much again, and the margin covers the rest.
constexpr std::uint64_t kFineWindow = kFileTimeUnitsPerSecond / 20;

}  // namespace

bool WithinClockGrain(const FILETIME& lastWrite, const FILETIME& changed, const FILETIME& now) {
    const std::uint64_t written = FileTimeUnits(lastWrite), change = FileTimeUnits(changed);
    const bool fine = written % kFileTimeUnitsPerSecond != 0 || change % kFileTimeUnitsPerSecond != 0;
    const std::uint64_t latest = std::max(written, change);
    return latest + (fine ? kFineWindow : kCoarseWindow) > FileTimeUnits(now);
}

}  // namespace platform
