// Depth-first, pre-order walk below the current directory.  One relative
// path and one listing record serve every level: the path grows and
// shrinks as the walk goes down and up, and the record is refilled by each
// next-entry call, so a visitor may read it only during its own call.
//
// A path that would not fit the path buffer is refused for that entry with
// a line naming it, and the walk goes on.  An entry with the reparse-point
// attribute (a junction or a link to a directory) is never entered, so the
// walk cannot leave the tree or run in a loop.
#include "walk/walk.h"

#include <string>

namespace {

using platform::WIN32_FIND_DATAA;

bool IsDotEntry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool FitsPathBuffer(const std::string& path) { return platform::PathLength(path) < kWalkPathBuffer; }

void RefuseLongPath(const std::string& path, const char* name) {
    platform::Print("Path %s%s is too long!! ***********SKIPPING!!\n", path.c_str(), name);
}

int WalkDirectory(platform::HANDLE listing, std::intptr_t context, EntryVisitor visitor,
                  WIN32_FIND_DATAA* record, std::string& path);

// Enters a subdirectory whose visit asked for it.  The listing's
// spec starts with ".\", so that a name such as "z:" is listed as the
// directory it is, never read as a drive; the visitor's paths stay bare.
int EnterDirectory(std::intptr_t context, EntryVisitor visitor, WIN32_FIND_DATAA* record,
                   std::string& path, std::size_t end) {
    path.append(record->cFileName);
    path.append("\\*.*");
    if (!FitsPathBuffer(path)) {
        path.resize(end);
        RefuseLongPath(path, record->cFileName);
        return 1;
    }
    platform::HANDLE listing = platform::FindFirstFileA((".\\" + path).c_str(), record);
    path.resize(path.size() - 3);  // keep the backslash after the name
    int result = WalkDirectory(listing, context, visitor, record, path);
    path.resize(end);
    return result;
}

int WalkDirectory(platform::HANDLE listing, std::intptr_t context, EntryVisitor visitor,
                  WIN32_FIND_DATAA* record, std::string& path) {
    // An unreadable or empty directory is passed over silently.
    if (listing == platform::INVALID_HANDLE_VALUE) return 1;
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
            RefuseLongPath(path, record->cFileName);
            result = 1;
            continue;
        }
        result = visitor(context, path.c_str(), record);
        path.resize(end);
        bool descend = (record->dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                       (record->dwFileAttributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        if (descend && result > 0) result = EnterDirectory(context, visitor, record, path, end);
    } while (result >= 0 && platform::FindNextFileA(listing, record));
    platform::FindClose(listing);
    return result;
}

}  // namespace

int WalkTree(const char* spec, std::intptr_t context, EntryVisitor visitor) {
    std::string path(spec);
    path.reserve(kWalkPathBuffer);
    WIN32_FIND_DATAA record;
    platform::HANDLE listing = platform::FindFirstFileA(path.c_str(), &record);
    // The prefix is whatever precedes the spec's file name part.
    std::size_t slash = path.find_last_of('\\');
    path.resize(slash == std::string::npos ? 0 : slash + 1);
    return WalkDirectory(listing, context, visitor, &record, path);
}
