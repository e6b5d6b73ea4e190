// Creation of every missing directory along an absolute path, one level at
// a time, each level tested by changing into it.  The current directory
// moves while this works and is put back at the end, because the tree walk
// names entries relative to it.  After a failure it is left where the work
// had got to: every caller ends the run then, and changing back first would
// replace the last-error value that the diagnostic of an odd code reports.
//
// Codes (odd: a platform call failed; even: the path is malformed):
//   0  every directory exists now
//   1  the drive's root cannot be entered
//   2  the path is shorter than 3 characters
//   3  a directory cannot be created
//   4  a component is followed by two backslashes
//   5  a created directory cannot be entered
//   6  the path does not begin with a drive, a colon and a backslash
//   7  the current directory cannot be read, or is too long to be saved
//      (ReadCurrentDirectory)
//   8  the path does not fit the 256-character work buffer (256 characters
//      or more); refused rather than cut short into a different path
//   9  the saved directory cannot be entered again
// Characters are counted as the platform counts path lengths.
#include <string>

#include "paths/paths.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kWorkBufferLength = 256;            // terminator included
constexpr platform::DWORD kCurrentDirectoryLength = 254;  // terminator included

// Another process may have made the level since it could not be entered:
// a directory there is as good as one made here.
bool MadeMeanwhile(const std::string& level) {
    if (platform::GetLastError() != platform::ERROR_ALREADY_EXISTS) return false;
    platform::SavedError error = platform::SaveLastError();
    if (platform::SetCurrentDirectoryA(level.c_str())) return true;
    platform::RestoreLastError(error);
    return false;
}

std::string WithoutTrailingSeparator(std::string path) {
    while (!path.empty() && path.back() == '\\') path.pop_back();
    return path;
}

// The counterpart of level in the mirror's source tree; empty where level
// is no directory of the destination tree.
std::string TemplateOf(const std::string& level, const DirectoryMirror* mirror) {
    if (mirror == nullptr) return std::string();
    const std::string root = WithoutTrailingSeparator(mirror->destRoot);
    if (level.compare(0, root.size(), root) != 0 || (level.size() > root.size() && level[root.size()] != '\\'))
        return std::string();
    return WithoutTrailingSeparator(mirror->sourceRoot) + level.substr(root.size());
}

bool CreateLevel(const std::string& level, const DirectoryMirror* mirror) {
    const std::string from = TemplateOf(level, mirror);
    if (from.empty()) return platform::CreateDirectoryA(level.c_str(), nullptr) != 0;
    return platform::CreateDirectoryExA(from.c_str(), level.c_str(), nullptr) != 0;
}

// One level: afterwards it exists and is the current directory.
int EnterOrCreate(const std::string& level, const DirectoryMirror* mirror) {
    if (platform::SetCurrentDirectoryA(level.c_str())) return 0;
    if (!CreateLevel(level, mirror)) return MadeMeanwhile(level) ? 0 : 3;
    if (!platform::SetCurrentDirectoryA(level.c_str())) return 5;
    return 0;
}

// Each level below the root: the components after it, each ending at a
// backslash or at the end of the path; a trailing backslash ends the walk.
int MakeEachLevel(const std::string& path, const DirectoryMirror* mirror) {
    std::size_t start = 3;
    while (start < path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (end + 1 < path.size() && path[end + 1] == '\\') return 4;
        int code = EnterOrCreate(path.substr(0, end), mirror);
        if (code != 0) return code;
        start = end + 1;
    }
    return 0;
}

}  // namespace

bool ReadCurrentDirectory(std::string* directory) {
    char buffer[platform::PathBufferBytes(kCurrentDirectoryLength)];
    platform::DWORD length = platform::GetCurrentDirectoryA(sizeof buffer, buffer);
    bool tooLong =
        length >= sizeof buffer || (length != 0 && platform::PathLength(buffer) >= kCurrentDirectoryLength);
    if (tooLong) platform::SetLastError(platform::ERROR_FILENAME_EXCED_RANGE);
    if (length == 0 || tooLong) return false;
    directory->assign(buffer, length);
    return true;
}

int MakeDirectoryPath(const char* path, const DirectoryMirror* mirror) {
    std::string saved;
    if (!ReadCurrentDirectory(&saved)) return 7;
    const std::string work(path);
    if (platform::PathLength(work) >= kWorkBufferLength) return 8;
    // Only a path that begins at a drive's root (c:\work).
    if (work.size() < 3) return 2;
    if (work[1] != ':' || work[2] != '\\') return 6;
    if (!platform::SetCurrentDirectoryA(work.substr(0, 3).c_str())) return 1;
    int code = MakeEachLevel(work, mirror);
    if (code != 0) return code;
    // The walk names entries relative to the current directory.
    if (!platform::SetCurrentDirectoryA(saved.c_str())) return 9;
    return 0;
}
