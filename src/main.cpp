// Start-up of the Windows build: the C runtime has already split the
// command line into the argument vector (double quotes group words with
// spaces).  The POSIX build starts in src/platform/posix/startup.cpp, which
// also reads host paths in the path places.
#include "platform/platform.h"
#include "run/run.h"

int main(int argc, char** argv) {
    platform::ExitProcess(RunMain(argc, argv));
}
