// Depth-first, pre-order walk below the current directory.  One relative
// path and one listing record serve every level: the path grows and
// shrinks as the walk goes down and up, and the record is refilled by each
// next-entry call, so a visitor may read it only during its own call.
//
// A path that would not fit the path buffer is refused for that entry with
// a line naming it, and the walk goes on.  A directory that cannot be
// listed (no rights, gone, an I/O error), or whose listing breaks off, is
// passed over and told to the caller's callback; an empty listing (on
// Windows a drive's empty root lists nothing, error 2) is no failure.  An
// entry with the reparse-point attribute (a junction or a link to a
// directory) is never entered, so the walk cannot leave the tree or run in
// a loop.
#include "walk/walk.h"

#include <string>

namespace {

using platform::WIN32_FIND_DATAA;

bool IsDotEntry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool FitsPathBuffer(const std::string& path) { return platform::PathLength(path) < kWalkPathBuffer; }

// What the walk hands on besides the entries.
struct Walk {
    std::intptr_t context;
    EntryVisitor visitor;
    UnreadableDirectory unreadable;
    RefusedPath refused;
};

void RefuseLongPath(const Walk& walk, const std::string& path, const char* name) {
    walk.refused(walk.context, (path + name).c_str());
}

int WalkDirectory(platform::HANDLE listing, const Walk& walk, WIN32_FIND_DATAA* record, std::string& path);

// The directory at path (its relative path, with the backslash after it
// below the top) could not be listed, or not to its end.
void TellUnreadable(const Walk& walk, const std::string& path) {
    if (walk.unreadable == nullptr) return;
    std::string directory = path.empty() ? path : path.substr(0, path.size() - 1);
    walk.unreadable(walk.context, directory.c_str());
}

// Enters a subdirectory whose visit asked for it.  The listing's
// spec starts with ".\", so that a name such as "z:" is listed as the
// directory it is, never read as a drive; the visitor's paths stay bare.
int EnterDirectory(const Walk& walk, WIN32_FIND_DATAA* record, std::string& path, std::size_t end) {
    path.append(record->cFileName);
    path.append("\\*.*");
    if (!FitsPathBuffer(path)) {
        path.resize(end);
        RefuseLongPath(walk, path, record->cFileName);
        return 1;
    }
    platform::HANDLE listing = platform::FindFirstFileA((".\\" + path).c_str(), record);
    path.resize(path.size() - 3);  // keep the backslash after the name
    int result = WalkDirectory(listing, walk, record, path);
    path.resize(end);
    return result;
}

int WalkDirectory(platform::HANDLE listing, const Walk& walk, WIN32_FIND_DATAA* record, std::string& path) {
    if (listing == platform::INVALID_HANDLE_VALUE) {
        if (platform::GetLastError() != platform::ERROR_FILE_NOT_FOUND) TellUnreadable(walk, path);
        return 1;
    }
    int result = 1;
    do {
        std::size_t end = path.size();
        if (IsDotEntry(record->cFileName)) {
            result = 1;
            continue;
        }
        path.append(record->cFileName);
        if (!FitsPathBuffer(path)) {
            path.resize(end);
            RefuseLongPath(walk, path, record->cFileName);
            result = 1;
            continue;
        }
        result = walk.visitor(walk.context, path.c_str(), record);
        path.resize(end);
        bool descend = (record->dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                       (record->dwFileAttributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        if (descend && result > 0) result = EnterDirectory(walk, record, path, end);
    } while (result >= 0 && platform::FindNextFileA(listing, record));
    if (result >= 0 && platform::GetLastError() != platform::ERROR_NO_MORE_FILES) TellUnreadable(walk, path);
    platform::FindClose(listing);
    return result;
}

}  // namespace

void NameRefusedPath(std::intptr_t, const char* relPath) {
    platform::Print("Path %s is too long!! ***********SKIPPING!!\n", relPath);
}

int WalkTree(const char* spec, std::intptr_t context, EntryVisitor visitor, UnreadableDirectory unreadable,
             RefusedPath refused) {
    std::string path(spec);
    path.reserve(kWalkPathBuffer);
    WIN32_FIND_DATAA record;
    platform::HANDLE listing = platform::FindFirstFileA(path.c_str(), &record);
    // The prefix is whatever precedes the spec's file name part.
    std::size_t slash = path.find_last_of('\\');
    path.resize(slash == std::string::npos ? 0 : slash + 1);
    return WalkDirectory(listing, Walk{context, visitor, unreadable, refused}, &record, path);
}
