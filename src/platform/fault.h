// The test-only fault seam.  A test binary is built with KELVOR_FAULT_SEAM
// and reads KELVOR_FAULTS, a ';'-separated list of "Call=code" or
// "Call=code*count" (fail the first count calls, default every call) or
// "Call=code@skip" / "Call=code@skip*count" (let skip calls through first).
// A faulted call fails with that last-error code and does nothing.  One
// name is an action rather than a call: "ChangeSourceAfterCopy=0" appends
// a byte to a source right after its copy was taken.  The
// shipped programs are built without the seam: InjectFault is then false.
#pragma once

#include "platform/platform.h"

namespace platform {

#ifdef KELVOR_FAULT_SEAM
// True when the named call is to fail now; the code is then the last error.
bool InjectFault(const char* call, DWORD* code);
#else
inline bool InjectFault(const char*, DWORD*) { return false; }
#endif

}  // namespace platform
