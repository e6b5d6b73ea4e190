// The run's trees on Windows: the system's own calls do not follow a
// junction or link put in place of a file (the attribute query and the
// opens of the back-end examine the link itself), and the walk never
// enters an entry with the reparse-point attribute, so no handles are
// kept here.  The seam still sees one use for each root, as on POSIX.
#include "platform/win32/win32.h"

namespace platform {

TreesOpened OpenTrees(const char* sourceRoot, const char* destRoot) {
    if (sourceRoot != nullptr && Faulted("OpenTrees")) return kSourceTreeUnopened;
    if (destRoot != nullptr && Faulted("OpenTrees")) return kDestinationTreeUnopened;
    return kTreesOpen;
}

}  // namespace platform
