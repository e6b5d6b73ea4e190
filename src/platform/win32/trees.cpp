// The run's trees on Windows: the system's own calls do not follow a
// junction or link put in place of a file (the attribute query and the
// opens of the back-end examine the link itself), and the walk never
// enters an entry with the reparse-point attribute, so no handles are
// kept here.
#include "platform/win32/win32.h"

namespace platform {

BOOL OpenTrees(const char*, const char*) { return 1; }

}  // namespace platform
