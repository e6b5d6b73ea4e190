// How far a file's times can be trusted to show that it was written.
#pragma once

#include "platform/platform.h"

namespace platform {

// Whether a file last written at lastWrite and last changed at changed
// (its change time; the last write again where the system keeps none) may
// have been rewritten after now without either time moving: both lie within
// the grain of its file system's clock before now (or after it).  The grain
// is read off the times themselves: a time with no fraction of a second may
// come from a clock of 2 s (FAT) or 1 s (exFAT through FUSE), one with a
// fraction from a clock no coarser than the kernel's tick.
bool WithinClockGrain(const FILETIME& lastWrite, const FILETIME& changed, const FILETIME& now);

}  // namespace platform
