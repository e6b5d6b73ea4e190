// Drive letters and paths.  KELVOR_DRIVES maps letters to host directories
// ("a=/media/usb;c=/home/me"); z: is the host root unless the list maps it.
// A drive path becomes a host path by replacing "x:" with the drive's
// directory and every backslash with "/"; the current directory is named
// through the mapped drive whose directory is the longest prefix of it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform {
namespace {

struct DriveTable {
    std::string directory[26];  // host directory of each letter, empty when unmapped
};

std::string Canonical(const std::string& dir) {
    char resolved[PATH_MAX];
    std::string result = ::realpath(dir.c_str(), resolved) != nullptr ? std::string(resolved) : dir;
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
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
        if (item.size() < 3 || item[1] != '=') continue;
        char letter = static_cast<char>(item[0] | 0x20);
        if (letter < 'a' || letter > 'z' || item[2] != '/') continue;
        table.directory[letter - 'a'] = Canonical(item.substr(2));
    }
    return table;
}

int DriveIndex(char c) {
    char lower = static_cast<char>(c | 0x20);
    return lower >= 'a' && lower <= 'z' ? lower - 'a' : -1;
}

// Host directory of the drive the current directory lies on.
bool CurrentDriveDirectory(std::string* dir) {
    char buffer[PATH_MAX];
    std::string drive;
    if (posix::sys.getcwd(buffer, sizeof buffer) == nullptr || !posix::ToDrivePath(buffer, &drive)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    *dir = Drives().directory[DriveIndex(drive[0])];
    return true;
}

void AppendSlashed(std::string* host, const char* rest) {
    for (const char* p = rest; *p != '\0'; ++p) host->push_back(*p == '\\' ? '/' : *p);
}

}  // namespace

namespace posix {

bool ToHostPath(const char* path, std::string* host) {
    if ((path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
        SetLastError(ERROR_PATH_NOT_FOUND);  // network paths have no host equivalent here
        return false;
    }
    if (path[0] != '\0' && path[1] == ':') {
        int index = DriveIndex(path[0]);
        if (index < 0 || Drives().directory[index].empty()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        *host = Drives().directory[index];
        if (path[2] != '\\' && path[2] != '/') host->push_back('/');  // "x:name" from the drive's root
        else if (*host == "/") host->clear();
        AppendSlashed(host, path + 2);
        return true;
    }
    host->clear();
    if (path[0] == '\\' || path[0] == '/') {
        if (!CurrentDriveDirectory(host)) return false;
        if (*host == "/") host->clear();
    }
    AppendSlashed(host, path);
    return true;
}

bool ToDrivePath(const std::string& host, std::string* drive) {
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

DWORD GetCurrentDirectoryA(DWORD length, char* buffer) {
    char host[PATH_MAX];
    if (posix::sys.getcwd(host, sizeof host) == nullptr) {
        posix::SetErrorFromErrno(errno);
        return 0;
    }
    std::string drive;
    if (!posix::ToDrivePath(host, &drive)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    // As on Windows: a buffer too small gets nothing and the size it needs.
    if (drive.size() + 1 > length) return static_cast<DWORD>(drive.size() + 1);
    drive.copy(buffer, drive.size());
    buffer[drive.size()] = '\0';
    return static_cast<DWORD>(drive.size());
}

BOOL SetCurrentDirectoryA(const char* path) {
    std::string host;
    if (Faulted("SetCurrentDirectoryA") || !posix::ToHostPath(path, &host)) return 0;
    if (posix::sys.chdir(host.c_str()) != 0) {
        posix::SetErrorFromErrno(errno, host);
        return 0;
    }
    return 1;
}

}  // namespace platform
