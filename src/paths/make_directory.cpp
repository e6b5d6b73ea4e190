// Creation of every missing directory along an absolute path, one level
// at a time.  The deepest level that can be reached is found first, from
// the path's end up (ReachDirectory, which on POSIX finds the directories
// the trees keep open without a system call), and the levels below it are
// made from there down; a level is never reached by changing into it, so
// the current directory, which the walk names entries against, stays
// where it is.
//
// The codes are DirectoryCode (paths.h): a failed platform call or a
// malformed path.  A path that does not fit the 256-character work buffer
// is refused rather than cut short into a different path.  Characters are
// counted as the platform counts path lengths.
#include <string>
#include <vector>

#include "paths/paths.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kWorkBufferLength = 256;            // terminator included
constexpr platform::DWORD kCurrentDirectoryLength = 254;  // terminator included

// Another process may have made the level since it could not be reached:
// a directory there is as good as one made here.
bool MadeMeanwhile(const std::string& level) {
    if (platform::GetLastError() != platform::ERROR_ALREADY_EXISTS) return false;
    platform::SavedError error = platform::SaveLastError();
    if (platform::ReachDirectory(level.c_str())) return true;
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

// One missing level: afterwards it exists and can be reached.  One made
// here, not by another process meanwhile, is added to made.
int Create(const std::string& level, const DirectoryMirror* mirror, std::vector<std::string>* made) {
    if (!CreateLevel(level, mirror)) return MadeMeanwhile(level) ? kDirectoriesMade : kLevelNotCreated;
    if (made != nullptr) made->push_back(level);
    if (!platform::ReachDirectory(level.c_str())) return kCreatedNotEntered;
    return kDirectoriesMade;
}

// Where each level below the root ends: the components after it, each
// ending at a backslash or at the end of the path; a trailing backslash
// ends the walk.  kDoubledBackslash when a component is followed by two
// backslashes: the levels before it are still made, none after.
int LevelEnds(const std::string& path, std::vector<std::size_t>* ends) {
    std::size_t start = 3;
    while (start < path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (end + 1 < path.size() && path[end + 1] == '\\') return kDoubledBackslash;
        ends->push_back(end);
        start = end + 1;
    }
    return kDirectoriesMade;
}

// Makes the levels of path that end at ends: those below the deepest one
// that can be reached, or below the drive's root when none can.
int MakeLevels(const std::string& path, const std::vector<std::size_t>& ends, const DirectoryMirror* mirror,
               std::vector<std::string>* made) {
    std::size_t reached = ends.size();
    while (reached > 0 && !platform::ReachDirectory(path.substr(0, ends[reached - 1]).c_str())) --reached;
    if (reached == 0 && !platform::ReachDirectory(path.substr(0, 3).c_str())) return kRootNotEntered;
    for (std::size_t i = reached; i < ends.size(); ++i) {
        int code = Create(path.substr(0, ends[i]), mirror, made);
        if (code != kDirectoriesMade) return code;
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
        case kCreatedNotEntered: return true;
        default: return false;
    }
}

int MakeDirectoryPath(const char* path, const DirectoryMirror* mirror, std::vector<std::string>* made) {
    const std::string work(path);
    if (platform::PathLength(work) >= kWorkBufferLength) return kPathTooLong;
    // Only a path that begins at a drive's root (c:\work).
    if (work.size() < 3) return kPathTooShort;
    if (work[1] != ':' || work[2] != '\\') return kNoDriveRoot;
    std::vector<std::size_t> ends;
    int form = LevelEnds(work, &ends);
    int code = MakeLevels(work, ends, mirror, made);
    return code != kDirectoriesMade ? code : form;
}
