// The program's start, the same for both builds: the platform layer reads
// the arguments as the logic is to see them (win32/startup.cpp,
// posix/startup.cpp), and the run's status ends the process.
#include "platform/platform.h"
#include "run/run.h"

int main(int argc, char** argv) {
    char** arguments = platform::StartUp(&argc, argv);
    platform::ExitProcess(RunMain(argc, arguments));
}
