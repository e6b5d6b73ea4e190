// Creation of every missing directory along an absolute path, one level at
// a time, each level tested by changing into it.  The current directory
// moves while this works and is put back at the end, because the tree walk
// names entries relative to it.  After a failure it is left where the work
// had got to: every caller ends the run then, and changing back first would
// replace the last-error value that the diagnostic of its code reports.
//
// The codes are DirectoryCode (paths.h): a failed platform call or a
// malformed path.  A path that does not fit the 256-character work buffer
// is refused rather than cut short into a different path.  Characters are
// counted as the platform counts path lengths.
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
    if (platform::SetCurrentDirectoryA(level.c_str())) return kDirectoriesMade;
    if (!CreateLevel(level, mirror)) return MadeMeanwhile(level) ? kDirectoriesMade : kLevelNotCreated;
    if (!platform::SetCurrentDirectoryA(level.c_str())) return kCreatedNotEntered;
    return kDirectoriesMade;
}

// Each level below the root: the components after it, each ending at a
// backslash or at the end of the path; a trailing backslash ends the walk.
int MakeEachLevel(const std::string& path, const DirectoryMirror* mirror) {
    std::size_t start = 3;
    while (start < path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (end + 1 < path.size() && path[end + 1] == '\\') return kDoubledBackslash;
        int code = EnterOrCreate(path.substr(0, end), mirror);
        if (code != kDirectoriesMade) return code;
        start = end + 1;
    }
    return kDirectoriesMade;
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

bool DirectoryCallFailed(int code) {
    switch (code) {
        case kRootNotEntered:
        case kLevelNotCreated:
        case kCreatedNotEntered:
        case kCurrentNotRead:
        case kSavedNotEntered: return true;
        default: return false;
    }
}

int MakeDirectoryPath(const char* path, const DirectoryMirror* mirror) {
    std::string saved;
    if (!ReadCurrentDirectory(&saved)) return kCurrentNotRead;
    const std::string work(path);
    if (platform::PathLength(work) >= kWorkBufferLength) return kPathTooLong;
    // Only a path that begins at a drive's root (c:\work).
    if (work.size() < 3) return kPathTooShort;
    if (work[1] != ':' || work[2] != '\\') return kNoDriveRoot;
    if (!platform::SetCurrentDirectoryA(work.substr(0, 3).c_str())) return kRootNotEntered;
    int code = MakeEachLevel(work, mirror);
    if (code != kDirectoriesMade) return code;
    // The walk names entries relative to the current directory.
    if (!platform::SetCurrentDirectoryA(saved.c_str())) return kSavedNotEntered;
    return kDirectoriesMade;
}
