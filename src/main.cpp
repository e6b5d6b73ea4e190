// Start-up of the Windows build: the Win32 back-end reads the arguments
// from the wide command line, split by the system (double quotes group
// words with spaces), in UTF-8 as the logic reads all text.  The POSIX
// build starts in src/platform/posix/startup.cpp, which also reads host
// paths in the path places.
#include "platform/platform.h"
#include "platform/win32/startup.h"
#include "run/run.h"

int main() {
    int argc = 0;
    char** argv = platform::win32::StartUp(&argc);
    platform::ExitProcess(RunMain(argc, argv));
}
