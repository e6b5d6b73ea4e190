// Shared by the two back-ends' output.
#pragma once

#include "platform/platform.h"

namespace platform {

// Runs the hook SetBeforeOutput set, keeping the last error; not again
// while it runs.
void RunBeforeOutput();

}  // namespace platform
