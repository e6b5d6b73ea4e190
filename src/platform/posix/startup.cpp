// The start of a POSIX process.  The shell has already split the command
// line; what is left before the logic runs is to read the two path places, the
// source (argument 1) and the destination (argument 3, in a run), as a
// POSIX user types them, so that the logic sees the drive paths it speaks:
//
//  - A host path there is read through the drive map: an argument that
//    begins with "/", holds no ":", is not a switch of the form /X or /X-,
//    and either has a further "/" or names an existing host directory
//    (/media/usb/backup, /tmp).  Without this the destination place would
//    read it as a switch and turn the run into a test run.  It is resolved
//    (".", "..", doubled "/") and named through the mapped drive with the
//    longest matching directory; when no drive holds it, the run ends here
//    with status 2 and a line naming it.
//  - "/" separates as "\" does: it becomes "\" in both places, so that the
//    checks on the destination and the directory creation see one
//    separator ("z:/tmp/dst" is "z:\tmp\dst").
//
// The Windows build reads its arguments in win32/startup.cpp and keeps the
// Windows rules.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace {

bool IsSwitchForm(const char* argument) {
    return argument[1] != '\0' && (argument[2] == '\0' || (argument[2] == '-' && argument[3] == '\0'));
}

bool IsHostPath(const char* argument) {
    if (argument[0] != '/' || std::strchr(argument, ':') != nullptr || IsSwitchForm(argument)) return false;
    if (std::strchr(argument + 1, '/') != nullptr) return true;
    struct stat st;
    return platform::posix::sys.fstatat(AT_FDCWD, argument, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The argument as the logic is to see it; arguments that are switches stay
// as they are.
std::string PathPlace(const char* argument, bool mayBeSwitch) {
    std::string path;
    if (IsHostPath(argument)) {
        if (!platform::posix::ToDrivePath(argument, &path)) {
            platform::Print("The host path %s lies on no drive: map a drive to it or to a directory above it "
                            "in KELVOR_DRIVES (letter=directory, separated by \";\").\n",
                            argument);
            platform::ExitProcess(ExitStopped);
        }
        return path;
    }
    path = argument;
    if (mayBeSwitch && (path[0] == '/' || path[0] == '-')) return path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

}  // namespace

namespace platform {

char** StartUp(int* argc, char** argv) {
    // Kept for the whole run: RunState's texts point into the arguments.
    static std::vector<std::string> places;
    if (*argc >= 3) {
        places.reserve(2);
        places.push_back(PathPlace(argv[1], false));
        argv[1] = places.back().data();
    }
    if (*argc >= 4) {
        places.push_back(PathPlace(argv[3], true));
        argv[3] = places.back().data();
    }
    return argv;
}

}  // namespace platform
