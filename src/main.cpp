// Start-up: the C runtime has already split the command line into the
// argument vector (double quotes group words with spaces on Windows; the
// shell does it on POSIX).
#include "platform/platform.h"
#include "run/run.h"

int main(int argc, char** argv) {
    platform::ExitProcess(RunMain(argc, argv));
}
