// Drive letters and paths.  KELVOR_DRIVES maps letters to host directories
// ("a=/media/usb;c=/home/me"); z: is the host root unless the list maps it.
// A drive path becomes a host path by replacing "x:" with the drive's
// directory and every backslash with "/"; the current directory is named
// through the mapped drive whose directory is the longest prefix of it.  A
// malformed entry ends the program, with status 2 and a line naming it,
// the first time the table is read, before any file is looked at.
//
// The components after the drive are resolved here, as Windows resolves
// them: "." and empty ones dropped, ".." taking back the one before it but
// never the drive's directory itself, so that no spelling of a path reaches
// outside the mapped directories.  A relative path is handed to the host as
// it is, unless it holds a "..": then it is resolved the same way from the
// current directory's drive path.  Only the first two characters of a path
// can name a drive; a ":" further on is part of a name.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"
#include "text/ascii_case.h"
#include "text/path_separator.h"

namespace platform {
namespace {

struct DriveTable {
    std::string directory[26];  // host directory of each letter, empty when unmapped
};

// Appends the components of rest to host, each after a "/", resolving "."
// and ".." lexically; ".." never takes back any of host's first rootLength
// characters.  An empty result stands for the host root.
void AppendComponents(std::string* host, std::size_t rootLength, std::string_view rest) {
    std::size_t at = 0;
    while (at < rest.size()) {
        std::size_t end = at;
        while (end < rest.size() && !IsPathSeparator(rest[end])) ++end;
        std::string_view part = rest.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            std::size_t slash = host->find_last_of('/');
            if (slash != std::string::npos && slash >= rootLength) host->resize(slash);
            continue;
        }
        host->push_back('/');
        host->append(part);
    }
}

bool HasParentComponent(std::string_view path) {
    for (std::size_t at = 0; (at = path.find("..", at)) != std::string_view::npos; at += 2) {
        bool starts = at == 0 || IsPathSeparator(path[at - 1]);
        bool ends = at + 2 == path.size() || IsPathSeparator(path[at + 2]);
        if (starts && ends) return true;
    }
    return false;
}

std::string Canonical(const std::string& dir) {
    char resolved[PATH_MAX];
    if (posix::sys.realpath(dir.c_str(), resolved) != nullptr) return resolved;
    std::string result;  // a directory still missing: resolved by its text
    AppendComponents(&result, 0, dir);
    return result.empty() ? "/" : result;
}

// An entry is "letter=directory" with an absolute directory; empty entries
// (";;", a trailing ";") are allowed.  Anything else would silently leave a
// drive unmapped or mapped somewhere unmeant, so the program ends at once.
[[noreturn]] void RefuseDriveEntry(const std::string& entry) {
    Print("KELVOR_DRIVES: the entry \"%s\" is not of the form letter=directory (entries separated by \";\", "
          "each directory absolute: KELVOR_DRIVES='a=/media/usb;c=/home/me').\n",
          entry.c_str());
    ExitProcess(ExitStopped);
}

const DriveTable& Drives() {
    static DriveTable table;
    static bool parsed = false;
    if (parsed) return table;
    parsed = true;
    table.directory['z' - 'a'].assign(1, '/');
    const char* spec = std::getenv("KELVOR_DRIVES");
    std::string all = spec != nullptr ? spec : "";
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        char letter = ToLowerAscii(item[0]);
        if (item.size() < 3 || item[1] != '=' || letter < 'a' || letter > 'z' || item[2] != '/') RefuseDriveEntry(item);
        table.directory[letter - 'a'] = Canonical(item.substr(2));
    }
    return table;
}

int DriveIndex(char c) {
    char lower = ToLowerAscii(c);
    return lower >= 'a' && lower <= 'z' ? lower - 'a' : -1;
}

// The current directory as a drive path.
bool CurrentDrivePath(std::string* drive) {
    char buffer[PATH_MAX];
    if (posix::sys.getcwd(buffer, sizeof buffer) == nullptr || !posix::ToDrivePath(buffer, drive)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

void AppendSlashed(std::string* host, const char* rest) {
    for (const char* p = rest; *p != '\0'; ++p) host->push_back(*p == '\\' ? '/' : *p);
}

// The drive's directory with rest resolved below it; false when the drive
// is not mapped.
bool BelowDrive(int index, std::string_view rest, std::string* host) {
    if (index < 0 || Drives().directory[index].empty()) {
        if (index < 0) SetLastError(ERROR_PATH_NOT_FOUND);
        else posix::SetUnmappedDrive(static_cast<char>('a' + index));
        return false;
    }
    *host = Drives().directory[index];
    if (*host == "/") host->clear();
    AppendComponents(host, host->size(), rest);
    if (host->empty()) host->assign(1, '/');
    return true;
}

}  // namespace

namespace posix {

std::string ParentOf(const std::string& host) {
    std::size_t slash = host.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : host.substr(0, slash);
}

std::string NameOf(const std::string& host) { return host.substr(host.find_last_of('/') + 1); }

bool ToHostPath(const char* path, std::string* host) {
    if (IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
        SetLastError(ERROR_PATH_NOT_FOUND);  // network paths have no host equivalent here
        return false;
    }
    // "x:\dir" and "x:dir" alike from the drive's root.
    if (path[0] != '\0' && path[1] == ':') return BelowDrive(DriveIndex(path[0]), path + 2, host);
    // A rooted path from the current drive's root; a relative one that
    // climbs from the current directory, resolved so that it stops at the
    // drive's root.
    bool rooted = IsPathSeparator(path[0]);
    if (rooted || HasParentComponent(path)) {
        std::string current;
        if (!CurrentDrivePath(&current)) return false;
        std::string rest = rooted ? std::string(path) : current.substr(2) + "\\" + path;
        return BelowDrive(DriveIndex(current[0]), rest, host);
    }
    host->clear();
    AppendSlashed(host, path);
    return true;
}

bool ToDrivePath(const std::string& typed, std::string* drive) {
    std::string host;
    AppendComponents(&host, 0, typed);
    if (host.empty()) host.assign(1, '/');
    int best = -1;
    std::size_t bestLength = 0;
    for (int i = 0; i < 26; ++i) {
        const std::string& dir = Drives().directory[i];
        if (dir.empty()) continue;
        bool covers = dir == "/" || (host.compare(0, dir.size(), dir) == 0 &&
                                     (host.size() == dir.size() || host[dir.size()] == '/'));
        std::size_t length = dir == "/" ? 0 : dir.size();
        if (covers && (best < 0 || length > bestLength)) {
            best = i;
            bestLength = length;
        }
    }
    if (best < 0) return false;
    drive->assign(1, static_cast<char>('a' + best));
    drive->append(":\\");
    for (std::size_t i = bestLength; i < host.size(); ++i) {
        if (i == bestLength && host[i] == '/') continue;
        drive->push_back(host[i] == '/' ? '\\' : host[i]);
    }
    return true;
}

}  // namespace posix

std::string HostPath(const char* path) {
    SavedError error = SaveLastError();
    std::string host;
    bool read = posix::ToHostPath(path, &host);
    RestoreLastError(error);
    return read ? host : std::string(path);
}

}  // namespace platform
