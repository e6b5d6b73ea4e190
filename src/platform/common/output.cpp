// What both back-ends' Print does before it writes: the logic's hook, so
// that what work in flight has to say comes first.
#include "platform/common/output.h"

namespace platform {
namespace {

void (*beforeOutput)() = nullptr;
bool inBeforeOutput = false;

}  // namespace

void SetBeforeOutput(void (*hook)()) { beforeOutput = hook; }

void RunBeforeOutput() {
    if (beforeOutput == nullptr || inBeforeOutput) return;
    SavedError error = SaveLastError();
    inBeforeOutput = true;
    beforeOutput();
    inBeforeOutput = false;
    RestoreLastError(error);
}

}  // namespace platform
